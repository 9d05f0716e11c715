#include "monitor/dashboard.h"

#include <array>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::monitor {
namespace {

struct StartupText {
    StartupSetting setting;
    std::string_view key;  // as "startWithSystem" appears in the status JSON
    std::string_view label;
    std::string_view hint;
    std::string_view tone;  // CSS class of the value
};

constexpr std::array<StartupText, 3> kStartupTexts{{
    {StartupSetting::enabled, "true", "Ativado", "O agente inicia junto com a sua sessão.", "on"},
    {StartupSetting::disabled, "false", "Desativado", "Abra o Corvane Monitor quando quiser monitorar.",
     "off"},
    {StartupSetting::notConfigured, "null", "Não configurado",
     "O instalador ainda não registrou essa preferência.", "unset"},
}};

const StartupText& startupText(StartupSetting setting) {
    for (const StartupText& text : kStartupTexts) {
        if (text.setting == setting) return text;
    }
    return kStartupTexts.back();
}

std::string escapeHtml(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Replaces every "{{name}}" in `page`; values are inserted as given.
void fill(std::string& page, std::string_view name, std::string_view value) {
    const std::string marker = "{{" + std::string(name) + "}}";
    for (std::size_t at = page.find(marker); at != std::string::npos;
         at = page.find(marker, at + value.size())) {
        page.replace(at, marker.size(), value);
    }
}

// The page's script formats uptime the same way as formatUptime.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark">
<title>Corvane Monitor</title>
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 120 120'%3E%3Crect x='2' y='2' width='116' height='116' rx='26' fill='%231d1d1d'/%3E%3Ccircle cx='60' cy='60' r='40' fill='none' stroke='%23e8b92a' stroke-width='9'/%3E%3Cpath d='M22 64h22l8-18 8 36 8-44 8 26h22' fill='none' stroke='%23f5f5f5' stroke-width='6.4' stroke-linecap='round' stroke-linejoin='round'/%3E%3C/svg%3E">
<style>
:root {
  --canvas: #111111;
  --surface: #1a1a1a;
  --raised: #222222;
  --hairline: rgba(255, 255, 255, 0.08);
  --hairline-soft: rgba(255, 255, 255, 0.04);
  --title: #f5f5f5;
  --text: #b0b0b0;
  --muted: #909090;
  --accent: #e8b92a;
  --accent-deep: #e5a800;
  --success: #5db872;
  --error: #c64545;
  --ease: cubic-bezier(0.22, 1, 0.36, 1);
  color-scheme: dark;
}
* { box-sizing: border-box; }
html, body { margin: 0; min-height: 100%; }
body {
  min-height: 100vh;
  color: var(--text);
  font-family: "Segoe UI", "Inter", system-ui, sans-serif;
  font-size: 15px;
  line-height: 1.5;
  background:
    radial-gradient(circle at 88% 0%, rgba(232, 185, 42, 0.10), transparent 42%),
    radial-gradient(circle at 0% 100%, rgba(255, 255, 255, 0.04), transparent 40%),
    linear-gradient(180deg, #111111, #0d0d0d);
  background-attachment: fixed;
  -webkit-font-smoothing: antialiased;
}
body::before {
  content: "";
  position: fixed;
  inset: 0;
  pointer-events: none;
  background-image:
    linear-gradient(var(--hairline-soft) 1px, transparent 1px),
    linear-gradient(90deg, var(--hairline-soft) 1px, transparent 1px);
  background-size: 40px 40px;
  -webkit-mask-image: linear-gradient(180deg, #000, transparent 75%);
  mask-image: linear-gradient(180deg, #000, transparent 75%);
}
main {
  position: relative;
  width: min(880px, calc(100vw - 48px));
  margin: 0 auto;
  padding: 40px 0 32px;
  animation: rise 420ms var(--ease) both;
}
@keyframes rise { from { opacity: 0; transform: translateY(10px); } }
header {
  display: flex;
  align-items: center;
  justify-content: space-between;
  gap: 16px;
  flex-wrap: wrap;
  margin-bottom: 28px;
}
.brand { display: flex; align-items: center; gap: 14px; }
.brand svg { width: 44px; height: 44px; border-radius: 12px; flex: none; }
h1 { margin: 0; color: var(--title); font-size: 22px; font-weight: 600; letter-spacing: -0.01em; }
h1 small { color: var(--muted); font-size: 14px; font-weight: 400; }
.pill {
  display: inline-flex;
  align-items: center;
  gap: 8px;
  padding: 6px 14px;
  border: 1px solid var(--hairline);
  border-radius: 999px;
  background: var(--surface);
  color: var(--title);
  font-size: 13px;
}
.pill .dot {
  width: 8px; height: 8px; border-radius: 50%;
  background: var(--success);
  box-shadow: 0 0 0 0 rgba(93, 184, 114, 0.5);
  animation: pulse 2.4s var(--ease) infinite;
}
.pill.offline .dot { background: var(--error); animation: none; }
@keyframes pulse { 70% { box-shadow: 0 0 0 7px rgba(93, 184, 114, 0); } 100% { box-shadow: 0 0 0 0 rgba(93, 184, 114, 0); } }
.cards { display: grid; grid-template-columns: repeat(3, minmax(0, 1fr)); gap: 16px; margin-bottom: 16px; }
.card {
  padding: 22px 24px;
  border: 1px solid var(--hairline);
  border-radius: 16px;
  background: linear-gradient(180deg, var(--raised), var(--surface));
}
.label { margin: 0 0 6px; color: var(--muted); font-size: 12px; font-weight: 600; letter-spacing: 0.06em; text-transform: uppercase; }
.value { margin: 0; color: var(--title); font-size: 24px; font-weight: 600; font-variant-numeric: tabular-nums; }
.value.on { color: var(--success); }
.value.off { color: var(--text); }
.value.unset { color: var(--accent); }
.hint { margin: 6px 0 0; color: var(--muted); font-size: 13px; }
.devices-head { display: flex; align-items: center; justify-content: space-between; margin-bottom: 14px; }
h2 { margin: 0; color: var(--title); font-size: 17px; font-weight: 600; }
.count {
  min-width: 28px; padding: 2px 10px; border-radius: 999px;
  background: rgba(232, 185, 42, 0.14); color: var(--accent);
  font-size: 13px; font-weight: 700; text-align: center; font-variant-numeric: tabular-nums;
}
.empty {
  display: flex; flex-direction: column; align-items: center; gap: 6px;
  padding: 36px 16px 28px;
  border: 1px dashed var(--hairline);
  border-radius: 12px;
  text-align: center;
}
.empty svg { width: 44px; height: 44px; margin-bottom: 6px; color: var(--accent); opacity: 0.85; }
.empty strong { color: var(--title); font-weight: 600; }
.empty span { max-width: 420px; color: var(--muted); font-size: 14px; }
.device-list { list-style: none; margin: 0; padding: 0; }
.device-list li {
  display: flex; justify-content: space-between; gap: 12px;
  padding: 12px 14px; border-radius: 12px; background: var(--surface);
  border: 1px solid var(--hairline-soft); margin-bottom: 8px; color: var(--title);
}
.device-list li span { color: var(--muted); }
.device-list li.offline span { color: var(--error); }
.state-error {
  margin: 12px 0 0; padding: 10px 14px; border-radius: 12px;
  border: 1px solid rgba(198, 69, 69, 0.4); background: rgba(198, 69, 69, 0.08); color: var(--title); font-size: 14px;
}
.details { display: grid; grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 16px; margin-top: 16px; }
.details p.value { font-size: 15px; font-weight: 500; }
footer {
  display: flex; justify-content: space-between; gap: 12px; flex-wrap: wrap;
  margin-top: 28px; color: var(--muted); font-size: 12px;
}
footer code { color: var(--text); font-family: inherit; }
[hidden] { display: none !important; }
@media (max-width: 720px) {
  .cards, .details { grid-template-columns: 1fr; }
  h1 small { display: block; }
}
@media (prefers-reduced-motion: reduce) {
  main, .pill .dot { animation: none; }
}
</style>
</head>
<body>
<main>
  <header>
    <div class="brand">
      <svg viewBox="0 0 120 120" aria-hidden="true">
        <defs><linearGradient id="tile" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#262626"/><stop offset="1" stop-color="#141414"/></linearGradient></defs>
        <rect x="2" y="2" width="116" height="116" rx="26" fill="url(#tile)"/>
        <circle cx="60" cy="60" r="40" fill="none" stroke="#e8b92a" stroke-width="9"/>
        <path d="M22 64h22l8-18 8 36 8-44 8 26h22" fill="none" stroke="#f5f5f5" stroke-width="6.4" stroke-linecap="round" stroke-linejoin="round"/>
      </svg>
      <h1>Corvane Monitor <small>· Painel do agente</small></h1>
    </div>
    <div class="pill" id="agent-state" role="status"><span class="dot"></span><span id="agent-state-text">Agente ativo</span></div>
  </header>

  <section class="cards">
    <div class="card">
      <p class="label">Versão do agente</p>
      <p class="value" id="version">{{VERSION}}</p>
      <p class="hint">Corvane Monitor para Linux</p>
    </div>
    <div class="card">
      <p class="label">Tempo em execução</p>
      <p class="value" id="uptime" data-seconds="{{UPTIME_SECONDS}}">{{UPTIME}}</p>
      <p class="hint">Desde que o agente foi iniciado</p>
    </div>
    <div class="card">
      <p class="label">Iniciar com o sistema</p>
      <p class="value {{STARTUP_TONE}}" id="start-with-system">{{STARTUP_LABEL}}</p>
      <p class="hint" id="start-with-system-hint">{{STARTUP_HINT}}</p>
    </div>
  </section>

  <section class="card">
    <div class="devices-head">
      <h2>Equipamentos</h2>
      <span class="count" id="device-count">0</span>
    </div>
    <div class="empty" id="devices-empty">
      <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect x="3" y="4" width="18" height="12" rx="2"/><path d="M7 20h10M12 16v4M7 10h2l1.5-3 2 6 1.5-3h3"/></svg>
      <strong>Nenhum equipamento encontrado ainda.</strong>
      <span>Seus equipamentos ASIC aparecerão aqui assim que forem detectados na sua rede.</span>
    </div>
    <ul class="device-list" id="device-list" hidden></ul>
    <p class="state-error" id="state-error" role="alert"{{STATE_ERROR_HIDDEN}}>{{STATE_ERROR}}</p>
  </section>

  <section class="details">
    <div class="card">
      <p class="label">Início</p>
      <p class="value">{{LAUNCH}}</p>
    </div>
    <div class="card">
      <p class="label">Ícone na bandeja</p>
      <p class="value">{{TRAY}}</p>
    </div>
  </section>

  <footer>
    <span>Corvane Monitor · painel local em <code>http://127.0.0.1:8844</code></span>
    <span>Versão <span id="footer-version">{{VERSION}}</span></span>
  </footer>
</main>
<script>
(function () {
  "use strict";
  var STARTUP = {{STARTUP_TEXTS}};
  var uptimeEl = document.getElementById("uptime");
  var seconds = Number(uptimeEl.dataset.seconds) || 0;
  var base = Date.now() - seconds * 1000;

  function two(n) { return (n < 10 ? "0" : "") + n; }
  function formatUptime(s) {
    if (s < 60) return s + " s";
    if (s < 3600) return Math.floor(s / 60) + " min " + two(s % 60) + " s";
    if (s < 86400) return Math.floor(s / 3600) + " h " + two(Math.floor(s % 3600 / 60)) + " min";
    return Math.floor(s / 86400) + " d " + two(Math.floor(s % 86400 / 3600)) + " h";
  }
  function tick() {
    uptimeEl.textContent = formatUptime(Math.max(0, Math.floor((Date.now() - base) / 1000)));
  }
  function setOnline(online) {
    document.getElementById("agent-state").classList.toggle("offline", !online);
    document.getElementById("agent-state-text").textContent = online ? "Agente ativo" : "Sem conexão com o agente";
  }
  function formatHashrate(h) {
    var units = ["H/s", "kH/s", "MH/s", "GH/s", "TH/s", "PH/s"];
    var i = 0;
    while (h >= 1000 && i < units.length - 1) { h /= 1000; i++; }
    return h.toFixed(i === 0 ? 0 : 2).replace(".", ",") + " " + units[i];
  }
  function deviceDetail(device) {
    if (!device.online) return "offline" + (device.error ? " · " + device.error : "");
    var parts = ["online"];
    if (device.model) parts.push(device.model);
    if (typeof device.hashrate === "number") parts.push(formatHashrate(device.hashrate));
    if (typeof device.temperatureChip === "number") parts.push(Math.round(device.temperatureChip) + " °C");
    return parts.join(" · ");
  }
  function showDevices(list) {
    var devices = Array.isArray(list.devices) ? list.devices : [];
    var items = document.getElementById("device-list");
    document.getElementById("device-count").textContent = String(devices.length);
    document.getElementById("devices-empty").hidden = devices.length > 0;
    items.hidden = devices.length === 0;
    items.replaceChildren();
    devices.forEach(function (device) {
      var item = document.createElement("li");
      var name = document.createElement("strong");
      var detail = document.createElement("span");
      item.className = device.online ? "online" : "offline";
      name.textContent = String(device.name || device.id);
      detail.textContent = deviceDetail(device);
      item.append(name, detail);
      items.append(item);
    });
    var error = document.getElementById("state-error");
    error.hidden = !list.stateError;
    error.textContent = list.stateError ? "Lista de equipamentos ignorada: " + list.stateError : "";
  }
  function refresh() {
    fetch("/api/status", { cache: "no-store" })
      .then(function (response) {
        if (!response.ok) throw new Error(String(response.status));
        return response.json();
      })
      .then(function (status) {
        setOnline(true);
        base = Date.now() - status.uptimeSeconds * 1000;
        tick();
        var startup = STARTUP[String(status.startWithSystem)] || STARTUP["null"];
        var value = document.getElementById("start-with-system");
        value.textContent = startup.label;
        value.className = "value " + startup.tone;
        document.getElementById("start-with-system-hint").textContent = startup.hint;
        return fetch("/api/devices", { cache: "no-store" });
      })
      .then(function (response) {
        if (!response.ok) throw new Error(String(response.status));
        return response.json();
      })
      .then(showDevices)
      .catch(function () { setOnline(false); });
  }
  tick();
  refresh();
  setInterval(tick, 1000);
  setInterval(refresh, 5000);
})();
</script>
</body>
</html>
)html";

}  // namespace

std::string formatUptime(std::chrono::seconds uptime) {
    const long long s = uptime.count() < 0 ? 0 : static_cast<long long>(uptime.count());
    char buffer[64];
    if (s < 60) {
        std::snprintf(buffer, sizeof buffer, "%lld s", s);
    } else if (s < 3600) {
        std::snprintf(buffer, sizeof buffer, "%lld min %02lld s", s / 60, s % 60);
    } else if (s < 86400) {
        std::snprintf(buffer, sizeof buffer, "%lld h %02lld min", s / 3600, s % 3600 / 60);
    } else {
        std::snprintf(buffer, sizeof buffer, "%lld d %02lld h", s / 86400, s % 86400 / 3600);
    }
    return buffer;
}

std::string statusJson(const AgentStatus& status) {
    nlohmann::ordered_json json;
    json["app"] = "corvane-monitor";
    json["version"] = status.version;
    json["uptimeSeconds"] = status.uptime.count() < 0 ? 0 : status.uptime.count();
    switch (status.startWithSystem) {
        case StartupSetting::enabled: json["startWithSystem"] = true; break;
        case StartupSetting::disabled: json["startWithSystem"] = false; break;
        case StartupSetting::notConfigured: json["startWithSystem"] = nullptr; break;
    }
    json["devices"] = status.devices;
    json["online"] = status.online;
    json["tray"] = status.tray;
    json["startup"] = status.startup;
    json["trayIcon"] = status.trayIcon;
    return json.dump();
}

std::string dashboardPage(const AgentStatus& status) {
    nlohmann::ordered_json texts = nlohmann::ordered_json::object();
    for (const StartupText& text : kStartupTexts) {
        texts[std::string(text.key)] = {{"label", text.label}, {"hint", text.hint}, {"tone", text.tone}};
    }
    const StartupText& startup = startupText(status.startWithSystem);
    const long long seconds = status.uptime.count() < 0 ? 0 : static_cast<long long>(status.uptime.count());

    std::string page(kPage);
    fill(page, "VERSION", escapeHtml(status.version));
    fill(page, "UPTIME_SECONDS", std::to_string(seconds));
    fill(page, "UPTIME", escapeHtml(formatUptime(status.uptime)));
    fill(page, "STARTUP_TONE", startup.tone);
    fill(page, "STARTUP_LABEL", escapeHtml(startup.label));
    fill(page, "STARTUP_HINT", escapeHtml(startup.hint));
    fill(page, "LAUNCH", status.startup ? "Com a sessão do sistema" : "Aberto manualmente");
    fill(page, "TRAY", status.tray ? "Sem ícone nesta versão: use este painel" : "Não solicitado");
    fill(page, "STARTUP_TEXTS", texts.dump());
    fill(page, "STATE_ERROR_HIDDEN", status.stateError ? "" : " hidden");
    fill(page, "STATE_ERROR",
         status.stateError ? escapeHtml("Lista de equipamentos ignorada: " + *status.stateError) : "");
    return page;
}

}  // namespace corvane::monitor
