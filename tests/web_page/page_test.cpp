/*
 * Checks the HTML that renderInstallerHTML produces, and the copy to which a bridge script is
 * added before the body's end. Small text-search helpers do the work of an HTML parser: they find
 * an element by its id, cut out its tag, attribute or text, or reduce the body to what a reader
 * sees. The fixture renders the plain page for its tests, while the bridge tests compare results
 * piece by piece. The helpers look for exact spellings, so the tests depend on double-quoted
 * attributes and a bare body tag.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "installer/resources.h"
#include "installer/site_urls.h"
#include "installer/web/page.h"

namespace corvane::installer::web {
namespace {

// Counts matches that do not overlap, since each search resumes behind the last match: "aa" occurs
// once in "aaa". The needle must not be empty, or the position would never advance.
std::size_t countOf(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Collects six bits per character and emits a byte whenever eight are waiting. For "TW" the values
// 19 and 22 give 1238 with 12 bits pending; shifting right by 4 yields 77, which is 'M', and 4
// bits wait for the next character.
std::string base64Decode(std::string_view text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int pending = 0;
    for (char c : text) {
        if (c == '=') break;
        const std::size_t value = kAlphabet.find(c);
        if (value == std::string_view::npos) {
            // ADD_FAILURE records the error without returning, which suits a helper with a return
            // value; the fatal ASSERT macros need a void function.
            ADD_FAILURE() << "not a base64 character: " << c;
            return {};
        }
        // Used bits are not cleared: they shift off the top of the unsigned value, and the mask
        // below keeps them out of the output byte.
        bits = bits << 6 | static_cast<unsigned>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<char>(bits >> pending & 0xFF));
        }
    }
    return out;
}

// The opening tag of the element with `id`, or "" when there is none.
std::string_view openingTag(std::string_view page, std::string_view id) {
    // The quotes on both sides make the whole id match, so "view" would not find "view-done". The
    // first match in the page wins.
    const std::size_t at = page.find("id=\"" + std::string(id) + "\"");
    if (at == std::string_view::npos) return {};
    // Searching backwards gives the tag's start wherever the id stands among the attributes. The
    // tag is taken to end at the next '>', so a '>' in a later attribute value would cut it short.
    const std::size_t begin = page.rfind('<', at);
    const std::size_t end = page.find('>', at);
    return page.substr(begin, end - begin + 1);
}

std::string attribute(std::string_view tag, std::string_view name) {
    // The leading space keeps "href" from matching the end of a longer name such as "data-href".
    std::string key = " ";
    key.append(name).append("=\"");
    const std::size_t at = tag.find(key);
    // A missing attribute and an empty one both give "", so callers compare with a non-empty
    // value.
    if (at == std::string_view::npos) return {};
    const std::size_t begin = at + key.size();
    return std::string(tag.substr(begin, tag.find('"', begin) - begin));
}

// The text right after the element's opening tag, up to the next tag.
std::string_view ownText(std::string_view page, std::string_view id) {
    const std::size_t at = page.find("id=\"" + std::string(id) + "\"");
    if (at == std::string_view::npos) return {};
    const std::size_t begin = page.find('>', at) + 1;
    return page.substr(begin, page.find('<', begin) - begin);
}

// The visible text of the body: tags removed, white space collapsed.
std::string visibleText(std::string_view page) {
    const std::size_t body = page.find("<body>");
    const std::size_t script = page.find("<script>", body);
    // Without a later script the length is clamped to the end of the page. Without a body tag
    // substr throws std::out_of_range and the test fails.
    std::string_view markup = page.substr(body, script - body);
    std::string out;
    bool inTag = false;
    bool space = false;
    for (char c : markup) {
        if (c == '<') inTag = true;
        if (!inTag) {
            if (c == ' ' || c == '\n' || c == '\t') {
                space = true;
            } else {
                // A run of white space is only remembered, and written as one space when another
                // visible character follows, so leading and trailing space vanish. A tag adds no
                // space itself: words in adjacent elements join unless white space stands between
                // the tags.
                if (space && !out.empty()) out.push_back(' ');
                space = false;
                out.push_back(c);
            }
        }
        if (c == '>') inTag = false;
    }
    return out;
}

class RenderedPageTest : public ::testing::Test {
protected:
    const std::string page = renderInstallerHTML();
};

TEST_F(RenderedPageTest, ReplacesEveryMarker) {
    EXPECT_EQ(countOf(page, "{{"), 0u);
    EXPECT_EQ(countOf(page, "}}"), 0u);
    EXPECT_EQ(countOf(page, "Windows"), 0u);
    // The two hits are the visible label and the start of the aria-label, checked one by one
    // below; a third would be a stray copy.
    EXPECT_EQ(countOf(page, "Iniciar com o Linux"), 2u);
    EXPECT_NE(page.find(">Iniciar com o Linux<"), std::string::npos);
    EXPECT_EQ(attribute(openingTag(page, "opt-startup"), "aria-label"), "Iniciar com o Linux ativado");
    EXPECT_EQ(countOf(page, "</body>"), 1u);
}

TEST_F(RenderedPageTest, LogoIsTheEmbeddedImageInBase64) {
    constexpr std::string_view kPrefix = "src=\"data:image/png;base64,";
    ASSERT_EQ(countOf(page, kPrefix), 1u);
    const std::size_t begin = page.find(kPrefix) + kPrefix.size();
    const std::string_view encoded = std::string_view(page).substr(begin, page.find('"', begin) - begin);
    EXPECT_EQ(encoded.size() % 4, 0u) << "padding missing";
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string_view::npos);
    EXPECT_EQ(base64Decode(encoded), resources::uiLogo());
    // Base64 text holds no angle brackets, so searching outwards from the data finds the brackets
    // of the img tag itself.
    const std::size_t tagBegin = page.rfind('<', begin);
    const std::string_view img = std::string_view(page).substr(tagBegin, page.find('>', begin) - tagBegin + 1);
    EXPECT_TRUE(img.starts_with("<img "));
    EXPECT_EQ(attribute(img, "alt"), "Corvane");
}

TEST_F(RenderedPageTest, ShowsTheInstallerVersion) {
    // A new version number has to be entered here and in the text list of
    // CarriesTheTextsOfEveryView.
    EXPECT_EQ(resources::installerVersion, "1.0.9");
    EXPECT_NE(page.find("Versão 1.0.9<"), std::string::npos);
}

TEST_F(RenderedPageTest, LegalLinksAreExactlyThePermittedAddresses) {
    EXPECT_EQ(termsURL(), "https://" CORVANE_WEBSITE_HOST "/termos");
    EXPECT_EQ(privacyURL(), "https://" CORVANE_WEBSITE_HOST "/privacidade");

    // Every element of the markup (scripts excluded) that leaves the window.
    const std::string_view markup = std::string_view(page).substr(0, page.find("<script>"));
    std::vector<std::string> hrefs;
    for (std::size_t at = markup.find("data-external-url"); at != std::string::npos;
         at = markup.find("data-external-url", at + 1)) {
        const std::size_t begin = markup.rfind('<', at);
        const std::string_view tag = markup.substr(begin, markup.find('>', at) - begin + 1);
        hrefs.push_back(attribute(tag, "href"));
    }
    // Comparing whole vectors also fixes the count and the order: terms first, then privacy, and
    // no third link.
    EXPECT_EQ(hrefs, (std::vector<std::string>{std::string(termsURL()), std::string(privacyURL())}));
    EXPECT_NE(page.find("data-external-url draggable=\"false\">Termos de Uso</a>"), std::string::npos);
    EXPECT_NE(page.find("data-external-url draggable=\"false\">Política de Privacidade</a>"), std::string::npos);
    EXPECT_NE(page.find(CORVANE_WEBSITE_HOST "</span>"), std::string::npos) << "footer names the website";
}

TEST_F(RenderedPageTest, HasTheFourViewsAndTheirControls) {
    struct Element {
        std::string_view id;
        std::string_view text;  // the element's own text; empty: not checked
    };
    const Element elements[] = {
        {"view-welcome", ""},
        {"btn-install", "Instalar agora"},
        {"btn-cancel", "Agora não"},
        {"view-progress", ""},
        {"progress-fill", ""},
        {"progress-text", "Preparando a instalação…"},
        {"progress-pct", "0%"},
        {"view-done", ""},
        {"opt-launch", ""},
        {"btn-finish", "Concluir"},
        {"view-error", ""},
        {"error-detail", ""},
        {"btn-retry", "Tentar novamente"},
        {"btn-close-error", "Fechar"},
    };
    for (const Element& e : elements) {
        SCOPED_TRACE(std::string(e.id));
        // The lookup helpers take the first match, so a repeated id would leave the second element
        // unchecked.
        EXPECT_EQ(countOf(page, "id=\"" + std::string(e.id) + "\""), 1u);
        if (!e.text.empty()) {
            EXPECT_EQ(ownText(page, e.id), e.text);
        }
    }
    EXPECT_EQ(attribute(openingTag(page, "progress-fill"), "style"), "width: 0%");
    EXPECT_NE(openingTag(page, "opt-launch").find(" checked"), std::string_view::npos);
    for (std::string_view id : {"opt-startup", "opt-shortcut"}) {
        SCOPED_TRACE(std::string(id));
        const std::string_view tag = openingTag(page, id);
        EXPECT_NE(tag.find(" checked"), std::string_view::npos);
        EXPECT_NE(tag.find(" disabled"), std::string_view::npos);
    }
    EXPECT_EQ(attribute(openingTag(page, "opt-shortcut"), "aria-label"), "Atalho na Área de Trabalho ativado");
}

TEST_F(RenderedPageTest, OnlyTheWelcomeViewIsActiveAtLoad) {
    EXPECT_EQ(attribute(openingTag(page, "view-welcome"), "class"), "view active");
    for (std::string_view id : {"view-progress", "view-done", "view-error"}) {
        SCOPED_TRACE(std::string(id));
        EXPECT_EQ(attribute(openingTag(page, id), "class"), "view");
    }
}

TEST_F(RenderedPageTest, CarriesTheTextsOfEveryView) {
    // Tags are gone here, so an expected text may run across elements, as where a label and its
    // description are joined by one space.
    const std::string text = visibleText(page);
    const std::string_view expected[] = {
        "Corvane Monitor · Aplicativo oficial",
        "Seu monitoramento começa aqui",
        "Instale o Corvane Monitor e mantenha suas ASICs conectadas ao painel. Seus dados existentes são "
        "preservados.",
        "Iniciar com o Linux Configurado para manter o monitoramento ativo após reiniciar.",
        "Atalho na Área de Trabalho Criado para dar acesso rápido ao painel do Corvane.",
        "Ao continuar, você concorda com os Termos de Uso e pode consultar nossa Política de Privacidade.",
        "Instalando o Corvane Monitor",
        "Não feche esta janela. Isso leva apenas alguns instantes.",
        "Instalação concluída",
        "O Corvane está pronto para monitorar seus equipamentos.",
        "Abrir o Corvane Monitor Na primeira execução, o painel será aberto no seu navegador.",
        "Não foi possível concluir",
        "Versão 1.0.9",
    };
    for (std::string_view t : expected) {
        SCOPED_TRACE(std::string(t));
        EXPECT_NE(text.find(t), std::string::npos);
    }
}

// The page's look and its scripts are checked by what they do: in Chromium
// (tests/browser/installer_browser_test.js, with screenshots of every view)
// and, for the bridge script, against fake browser APIs (page_harness.js).
TEST_F(RenderedPageTest, DocumentHead) {
    const std::string_view expected[] = {
        "<!DOCTYPE html>\n<html lang=\"pt-BR\" translate=\"no\">",
        "<meta charset=\"utf-8\">",
        "<meta name=\"google\" content=\"notranslate\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        "<title>Corvane Monitor</title>",
    };
    for (std::string_view t : expected) {
        SCOPED_TRACE(std::string(t));
        EXPECT_NE(page.find(t), std::string::npos);
    }
    // The search above accepts the doctype anywhere; this pins it to the very first byte.
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
}

TEST(BridgePageTest, ScriptStandsRightBeforeTheBodyEnd) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string plain = renderInstallerHTML();
    const std::string bridged = renderInstallerWebBridgeHTML(token);

    const std::size_t bodyEnd = plain.find("</body>");
    ASSERT_NE(bodyEnd, std::string::npos);
    ASSERT_GT(bridged.size(), plain.size());
    EXPECT_EQ(bridged.substr(0, bodyEnd), plain.substr(0, bodyEnd));
    const std::string tail = plain.substr(bodyEnd + std::string_view("</body>").size());
    EXPECT_TRUE(bridged.ends_with("</script>\n</body>" + tail));

    // This slice runs from the old body end up to the tail, so it holds the added script and the
    // closing body tag.
    const std::string script = bridged.substr(bodyEnd, bridged.size() - bodyEnd - tail.size());
    EXPECT_TRUE(script.starts_with("<script>\n"));
    EXPECT_EQ(countOf(script, "<script>"), 1u);
    EXPECT_NE(script.find("var token = \"" + token + "\";"), std::string::npos);

    std::string_view end = bridged;
    if (end.ends_with('\n')) end.remove_suffix(1);
    EXPECT_TRUE(end.ends_with("</body>\n</html>"));
}

TEST(BridgePageTest, HostileTokenCannotLeaveItsLiteral) {
    const std::string token = "\"</script><script>alert(1)</script><!--";
    const std::string plain = renderInstallerHTML();
    const std::string bridged = renderInstallerWebBridgeHTML(token);
    // Exactly one more of each tag than in the plain page: the bridge script's own pair. Tags from
    // the token would raise the counts.
    EXPECT_EQ(countOf(bridged, "</script>"), countOf(plain, "</script>") + 1);
    EXPECT_EQ(countOf(bridged, "<script>"), countOf(plain, "<script>") + 1);
    EXPECT_EQ(bridged.find("<!--"), std::string::npos);
    EXPECT_NE(bridged.find("var token = " + jsString(token) + ";"), std::string::npos);
}

TEST(BridgePageTest, InjectsOnlyBeforeTheFirstBodyEnd) {
    struct Case {
        const char* name;
        std::string page;
        std::size_t scripts;       // bridge scripts expected in the result
        std::string_view prefix;   // kept as is before the script
        std::string_view suffix;   // kept as is after the script
    };
    // The newline that opens each suffix belongs to the inserted text, not to the page.
    const Case cases[] = {
        {"no body end", "<html><body><p>x</p></html>", 0, "<html><body><p>x</p></html>", ""},
        {"other case is not the body end", "<body></BODY>", 0, "<body></BODY>", ""},
        {"one body end", "<body>x</body></html>", 1, "<body>x", "\n</body></html>"},
        {"two body ends", "<body>a</body>b</body>", 1, "<body>a", "\n</body>b</body>"},
        {"body end only", "</body>", 1, "", "\n</body>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string result = injectBridgeScript(c.page, "t0k3n");
        EXPECT_EQ(countOf(result, "var token = \"t0k3n\";"), c.scripts);
        // With no exact lower-case body end there is nowhere to insert, and the page must come
        // back unchanged.
        if (c.scripts == 0) {
            EXPECT_EQ(result, c.page);
            continue;
        }
        EXPECT_TRUE(result.starts_with(std::string(c.prefix) + "<script>\n"));
        EXPECT_TRUE(result.ends_with("</script>" + std::string(c.suffix)));
    }
}

}  // namespace
}  // namespace corvane::installer::web
