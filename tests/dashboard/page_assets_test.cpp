/*
 * Compares the dashboard files that findAsset serves with the files in the source tree. One test
 * goes from known URLs to files and types, one from the page folder to URLs, and one from the
 * references inside the page to URLs; the last lists paths that must be refused. Together they
 * catch a file that was left out, is out of date or is named wrongly in the page.
 */
#include "monitor/web/page_assets.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using corvane::monitor::web::Asset;
using corvane::monitor::web::findAsset;

namespace {

// The macro has to be defined by the build. The files are read when the test runs, so the source
// tree must still be there.
const fs::path kSource = CORVANE_SOURCE_DIR;
const fs::path kPage = kSource / "resources" / "dashboard";

// Read in binary so that images compare byte for byte. An unreadable file records a failure and
// the test goes on with an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A view into the asset's own bytes, not a copy; it must not outlive them.
std::string_view bytesOf(const Asset& asset) {
    return {reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size()};
}

TEST(PageAssets, ServesEachPathWithItsFileAndType) {
    struct Case {
        std::string_view path;
        fs::path file;
        std::string_view contentType;
    };
    const fs::path uplot = kPage / "vendor" / "node_modules" / "uplot" / "dist";
    // Two URLs may share one file, as "/" and "/index.html" do. Vendor files are served under a
    // short flat name, not under their path in node_modules.
    const Case cases[] = {
        {"/", kPage / "index.html", "text/html; charset=utf-8"},
        {"/index.html", kPage / "index.html", "text/html; charset=utf-8"},
        {"/assets/app.css", kPage / "app.css", "text/css; charset=utf-8"},
        {"/assets/js/app.js", kPage / "js" / "app.js", "text/javascript; charset=utf-8"},
        {"/assets/vendor/uPlot.iife.min.js", uplot / "uPlot.iife.min.js", "text/javascript; charset=utf-8"},
        {"/assets/vendor/uPlot.min.css", uplot / "uPlot.min.css", "text/css; charset=utf-8"},
        {"/assets/logo.png", kSource / "resources" / "logo.png", "image/png"},
        {"/favicon.ico", kSource / "resources" / "logo.png", "image/png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        const auto asset = findAsset(c.path);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->contentType, c.contentType);
        EXPECT_EQ(bytesOf(*asset), readFile(c.file));
    }
}

// A file added to the page folder must reach the agent without a build edit.
TEST(PageAssets, EveryPageFileIsEmbeddedAsItIsOnDisk) {
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kPage)) {
        const fs::path rel = fs::relative(entry.path(), kPage);
        // Vendor files and index.html are skipped because their URLs do not follow the "/assets/"
        // plus relative path rule used below.
        if (!entry.is_regular_file() || *rel.begin() == "vendor" || rel == "index.html") continue;
        SCOPED_TRACE(rel.string());
        const auto asset = findAsset("/assets/" + rel.generic_string());
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(bytesOf(*asset), readFile(entry.path()));
        ++files;
    }
    // Guards against a loop that matched nothing and so would pass without checking a file.
    EXPECT_GE(files, 3);  // the style sheet and at least the entry script and one module
}

// The page loads what index.html names and what its modules import: each
// such path must be one the agent serves.
TEST(PageAssets, EveryReferenceOfThePageResolves) {
    // A set, so a path named twice counts once towards the minimum checked below.
    std::set<std::string> references;
    const std::string html = readFile(kPage / "index.html");
    // The captured value starts with a slash, so a relative reference or one with a scheme is not
    // collected.
    const std::regex attribute(R"re((?:src|href)="(/[^"]*)")re");
    for (std::sregex_iterator it(html.begin(), html.end(), attribute), end; it != end; ++it) {
        references.insert((*it)[1]);
    }
    // Matches imports written as from './name.js' in single quotes, with lower-case letters and
    // underscores in the name. './some_part.js' becomes "/assets/js/some_part.js".
    const std::regex import(R"re(\bfrom '\./([a-z_]+\.js)')re");
    for (const auto& entry : fs::directory_iterator(kPage / "js")) {
        const std::string script = readFile(entry.path());
        for (std::sregex_iterator it(script.begin(), script.end(), import), end; it != end; ++it) {
            references.insert("/assets/js/" + (*it)[1].str());
        }
    }
    ASSERT_GE(references.size(), 8u);
    for (const std::string& path : references) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(findAsset(path).has_value());
    }
}

TEST(PageAssets, OtherPathsAreNotFound) {
    // The lookup is an exact match: letter case, a query string, a doubled or trailing slash and
    // dot-dot each make a path unknown, because nothing is normalised first.
    const std::string_view paths[] = {
        "", "/assets", "/assets/", "/assets/index.html", "/index.htm", "/ASSETS/app.css",
        "/assets/app.css?v=1", "/assets/../CMakeLists.txt", "/assets/vendor/package.json",
        "/assets/vendor/node_modules/uplot/dist/uPlot.iife.min.js", "/api/devices", "/assets/js/",
        "//assets/app.css", "/assets/app.css/",
    };
    for (std::string_view path : paths) {
        SCOPED_TRACE(std::string(path));
        EXPECT_FALSE(findAsset(path).has_value());
    }
}

}  // namespace
