// The embedded page assets against the pages folder they were built from.

#include "assets/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
namespace assets = quillmorne::assets;

namespace {

// The source folder is read when the tests run, so it must still exist then and match what was
// embedded at build time.
const fs::path kPagesDir = QM_PAGES_DIR;

// Binary mode keeps the bytes exact for the comparisons below. A file that cannot be opened yields
// an empty string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::map<std::string, fs::path> source_files() {
    std::map<std::string, fs::path> files;
    for (const auto& item : fs::recursive_directory_iterator(kPagesDir)) {
        if (!item.is_regular_file()) continue;
        auto rel = fs::relative(item.path(), kPagesDir).generic_string();
        // Leaves out anything hidden, whether the dot begins the first part of the path or a later
        // one.
        if (rel.front() == '.' || rel.find("/.") != std::string::npos) continue;
        files["/" + rel] = item.path();
    }
    return files;
}

}  // namespace

TEST(EmbeddedAssets, EveryPageAndEverySourceFileIsServed) {
    auto store = assets::embedded_assets();
    for (const char* page : {"/index.html", "/overlay.html", "/meeting.html", "/tray-menu.html",
                             "/placement.html", "/assets/js/bridge.js", "/favicon.png"}) {
        EXPECT_NE(store.find(page), nullptr) << page;
    }
    auto sources = source_files();
    // Equal counts, together with every source being found below, leave no room for an embedded
    // entry without a source file.
    EXPECT_EQ(store.files.size(), sources.size());
    for (const auto& [path, _] : sources) EXPECT_NE(store.find(path), nullptr) << path;
    // The five pages have a (empty) page hash list each; no inline scripts today.
    EXPECT_EQ(store.page_hashes.size(), 5u);
    for (const auto& [page, hashes] : store.page_hashes) EXPECT_TRUE(hashes.empty()) << page;
    EXPECT_TRUE(store.script_hashes.empty());
}

TEST(EmbeddedAssets, DecompressToTheSourceBytes) {
    auto store = assets::embedded_assets();
    for (const auto& [path, file] : source_files()) {
        auto bytes = store.read(path);
        ASSERT_TRUE(bytes.has_value()) << path;
        EXPECT_EQ(*bytes, read_file(file)) << path;
        // Stored compressed, not as plain bytes.
        EXPECT_NE(std::string(store.find(path)->brotli.begin(), store.find(path)->brotli.end()),
                  *bytes)
            << path;
    }
    EXPECT_FALSE(store.read("/missing.html").has_value());
    for (const auto& file : store.files) EXPECT_EQ(file.path.front(), '/') << file.path;
}

// An extension outside this table fails the test, so a new kind of file in the pages folder needs
// an entry here.
TEST(EmbeddedAssets, MimeTypes) {
    auto store = assets::embedded_assets();
    const std::map<std::string, std::string> by_extension = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".png", "image/png"},  {".ico", "image/x-icon"},
    };
    for (const auto& file : store.files) {
        auto ext = fs::path(std::string(file.path)).extension().string();
        ASSERT_TRUE(by_extension.count(ext)) << file.path;
        EXPECT_EQ(file.mime_type, by_extension.at(ext)) << file.path;
    }
}

// The policy allows scripts from 'self' only: no inline scripts, inline event
// handlers or javascript: URLs in any page.
TEST(EmbeddedAssets, PagesHaveNoInlineScript) {
    auto store = assets::embedded_assets();
    // Group 1 captures the tag's attributes for the src check. The word boundary keeps longer
    // names such as <scripts> from matching.
    const std::regex script_tag(R"(<script\b([^>]*)>)", std::regex::icase);
    // Requiring a blank or the start before src stops data-src from passing as a source.
    const std::regex src_attr(R"((^|\s)src\s*=)", std::regex::icase);
    // This is searched in the whole page and not only inside tags, so visible text such as " one
    // =" would fail the test too.
    const std::regex handler(R"(\son[a-z]+\s*=)", std::regex::icase);
    for (const auto& file : store.files) {
        if (file.mime_type != "text/html") continue;
        auto html = store.read(file.path);
        ASSERT_TRUE(html.has_value());
        std::size_t scripts = 0;
        // The iterator refers to the text held by html, which must stay alive and unchanged during
        // the loop.
        for (std::sregex_iterator it(html->begin(), html->end(), script_tag), end; it != end;
             ++it) {
            ++scripts;
            EXPECT_TRUE(std::regex_search((*it)[1].str(), src_attr))
                << file.path << ": " << it->str();
        }
        // One module of its own, which imports the bridge module.
        EXPECT_EQ(scripts, 1u) << file.path;
        EXPECT_FALSE(std::regex_search(*html, handler)) << file.path;
        EXPECT_EQ(html->find("javascript:"), std::string::npos) << file.path;
        EXPECT_NE(html->find(R"(<script type="module" src="/assets/js/)"), std::string::npos)
            << file.path;
    }
}

TEST(EmbeddedAssets, IconsDecodedRaw) {
    auto tray = assets::tray_template_png();
    // The 8-byte PNG signature and the 25-byte IHDR chunk make 33 bytes, so the fixed offsets read
    // below are in range.
    ASSERT_GT(tray.size(), 33u);
    EXPECT_EQ(std::string(tray.begin(), tray.begin() + 8), "\x89PNG\r\n\x1a\n");
    // IHDR: 36 x 36, 8-bit, colour type 6 (RGBA).
    auto be32 = [&](std::size_t at) {
        return (tray[at] << 24) | (tray[at + 1] << 16) | (tray[at + 2] << 8) | tray[at + 3];
    };
    // The width follows the signature (8 bytes), the chunk length (4) and the chunk type (4),
    // hence offset 16; the height is next, at 20.
    EXPECT_EQ(be32(16), 36);
    EXPECT_EQ(be32(20), 36);
    EXPECT_EQ(tray[24], 8);
    EXPECT_EQ(tray[25], 6);
    EXPECT_EQ(std::string(tray.begin(), tray.end()),
              read_file(kPagesDir / "icons/tray-template.png"));

    auto ico = assets::app_icon_ico();
    // An ICO file starts with a 6-byte header and one 16-byte entry per image, 118 bytes for
    // seven. The entry loop relies on this check.
    ASSERT_GT(ico.size(), 6u + 7 * 16);
    EXPECT_EQ(ico[2], 1);  // type: icon
    EXPECT_EQ(ico[4], 7);  // image count
    std::set<int> sizes;
    for (int i = 0; i < 7; ++i) {
        const auto* e = ico.data() + 6 + 16 * i;
        // The width is a single byte, which cannot hold 256; the format writes 0 for it.
        sizes.insert(e[0] == 0 ? 256 : e[0]);
        // ICO numbers are little-endian, unlike those of PNG. The cast keeps a high top byte from
        // being shifted into the sign bit of an int.
        std::uint32_t offset = e[12] | (e[13] << 8) | (e[14] << 16) | (std::uint32_t(e[15]) << 24);
        // Keeps the signature read on the next line inside the data.
        ASSERT_LT(offset + 8, ico.size());
        EXPECT_EQ(std::string(ico.begin() + offset, ico.begin() + offset + 4), "\x89PNG") << i;
    }
    // Seven entries and seven distinct sizes: a repeated size would leave the set one short.
    EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 128, 256}));
    // Same span each call: decoded once.
    EXPECT_EQ(assets::app_icon_ico().data(), ico.data());
}
