/*
 * Builds the installer page as one string and adds the script that connects it to the HTTP API.
 * The template is filled by plain text replacement; then two constant script halves, with the
 * token literal between them, go in before the closing body tag. In the browser the script sends
 * the token as a header with its requests, polls the status once an install was started, and hands
 * progress, error or completion to functions on the page's window object.
 */
#include "installer/web/page.h"


#include "common/json_string.h"
#include "common/text.h"
#include "installer/resources.h"
#include "installer/site_urls.h"
#include "installer/web/base64.h"

namespace corvane::installer::web {
namespace {

// The bridge script around its token literal. Everything it needs stays
// inside its own function; only the four installer* functions become global.
// Polls that were in flight when polling stopped are ignored, so a late
// answer of an earlier run cannot bring back its view.
constexpr std::string_view kBridgeHead = R"(<script>
(function () {
  'use strict';
  var token = )";

// Two timers run here. The one-second timer starts with the page and keeps the session's heartbeat
// within its default 4000 ms limit; the 150 ms timer exists only between a start and its outcome.
// Clearing pollTimer on an outcome lets a later installerStart poll again. Close and finish shut
// the window even when their request fails.
constexpr std::string_view kBridgeTail = R"(;
  var pollTimer = null;
  var pollRun = 0;

  function tokenHeaders(extra) {
    var headers = { 'X-Corvane-Installer-Token': token };
    if (extra) {
      Object.keys(extra).forEach(function (name) { headers[name] = extra[name]; });
    }
    return headers;
  }

  function request(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: tokenHeaders({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(body === undefined || body === null ? {} : body),
      cache: 'no-store'
    });
  }

  function getStatus() {
    return fetch('/api/status', { method: 'GET', headers: tokenHeaders(), cache: 'no-store' });
  }

  function stopPolling() {
    if (pollTimer !== null) {
      clearInterval(pollTimer);
      pollTimer = null;
    }
    pollRun += 1;
  }

  function poll() {
    var run = pollRun;
    getStatus()
      .then(function (response) { return response.json(); })
      .then(function (status) {
        if (run !== pollRun || !status || typeof status !== 'object') return;
        if (typeof status.percent === 'number') {
          window.corvaneProgress(status.percent, status.detail ? String(status.detail) : '');
        }
        if (status.error) {
          stopPolling();
          window.corvaneError(String(status.error));
        } else if (status.done === true) {
          stopPolling();
          window.corvaneDone();
        }
      })
      .catch(function () {});
  }

  function closeWindow() {
    window.close();
  }

  window.installerStart = function () {
    request('/api/start').then(function () {
      if (pollTimer === null) pollTimer = setInterval(poll, 150);
    }, function () {});
  };

  window.installerClose = function () {
    request('/api/close').then(closeWindow, closeWindow);
  };

  window.installerFinish = function (launch) {
    request('/api/finish', { launch: Boolean(launch) }).then(closeWindow, closeWindow);
  };

  window.installerOpenURL = function (url) {
    request('/api/open-url', { url: url === undefined || url === null ? '' : String(url) })
      .catch(function () {});
  };

  setInterval(function () {
    getStatus().catch(function () {});
  }, 1000);
})();
</script>)";

void replaceAll(std::string& text, std::string_view marker, std::string_view value) {
    // The search resumes behind the inserted value, so a value containing its own marker cannot
    // loop. The marker must not be empty, as an empty one is found at every position.
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
}

// "corvane.example" out of "https://corvane.example/termos".
std::string_view websiteHost() {
    std::string_view url = termsURL();
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    // Without a path, find returns npos and substr keeps the whole rest.
    return url.substr(0, url.find('/'));
}

}  // namespace

std::string renderInstallerHTML() {
    std::string page(resources::uiTemplate());
    // Later replacements also scan text inserted earlier; base64 has no braces or spaces, so the
    // logo cannot contain one of their markers.
    replaceAll(page, "{{LOGO}}", base64Encode(resources::uiLogo()));
    replaceAll(page, "{{VERSION}}", resources::installerVersion);
    replaceAll(page, "Iniciar com o Windows", "Iniciar com o Linux");
    replaceAll(page, "{{TERMS_URL}}", termsURL());
    replaceAll(page, "{{PRIVACY_URL}}", privacyURL());
    replaceAll(page, "{{WEBSITE_HOST}}", websiteHost());
    return page;
}

std::string injectBridgeScript(std::string page, std::string_view token) {
    constexpr std::string_view kBodyEnd = "</body>";
    const std::size_t at = page.find(kBodyEnd);
    if (at == std::string::npos) return page;
    std::string script;
    // The 16 covers two quotes and the 8 characters of the line break and closing tag; only
    // escapes in the token could exceed it.
    script.reserve(kBridgeHead.size() + kBridgeTail.size() + token.size() + 16);
    script += kBridgeHead;
    script += jsString(token);
    script += kBridgeTail;
    // Puts back the tag that the replacement below consumes.
    script += "\n</body>";
    page.replace(at, kBodyEnd.size(), script);
    return page;
}

std::string renderInstallerWebBridgeHTML(std::string_view token) {
    return injectBridgeScript(renderInstallerHTML(), token);
}

std::string jsString(std::string_view value) {
    // Checks the whole value before quoting: a single invalid UTF-8 sequence anywhere gives the
    // empty literal, not a shortened one.
    for (std::size_t at = 0; at < value.size();) {
        const text::Decoded d = text::decodeUtf8(value, at);
        if (!d.valid) return "\"\"";
        at += d.length;
    }
    return json_text::quoted(value);
}

}  // namespace corvane::installer::web
