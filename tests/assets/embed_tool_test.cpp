// The build-time embedder on a small pages folder of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Runs the real tool as a separate process and inspects the C++ text it writes. Each test has its
// own scratch folder, so no output is left over from another.
class EmbedTool : public ::testing::Test {
  protected:
    quillmorne::testing::TempDir scratch{"qm-embed"};
    // The paths are initialised in order of declaration, each from the one before, so scratch must
    // stay first.
    fs::path dir = scratch.path();
    fs::path pages = dir / "pages";
    fs::path output = dir / "out.cpp";

    void SetUp() override { fs::create_directories(pages); }

    void write(const std::string& rel, const std::string& text) {
        quillmorne::testing::write_file(pages / rel, text);
    }
    // Returns the raw status from std::system, so callers only compare it with 0. The quotes let
    // paths contain blanks; the tool's error text is discarded.
    int run() {
        std::string cmd = std::string("\"") + QM_EMBED_TOOL + "\" \"" + pages.string() + "\" \"" +
                          output.string() + "\" 2>/dev/null";
        return std::system(cmd.c_str());
    }
    std::string generated() { return quillmorne::testing::read_file(output); }
};

}  // namespace

// A script counts as inline when it has no src attribute: data-src does not exempt it, and neither
// upper case nor a type attribute matters. Scripts inside comments and tags that merely begin with
// "script" are passed over.
TEST_F(EmbedTool, HashesInlineScriptsOnly) {
    write("index.html",
          "<!doctype html><script src=\"/a.js\"></script>"
          "<script>alert(1)</script>"
          "<script data-src=\"x\">X</script>"
          "<!-- <script>no</script> -->"
          "<SCRIPT type='module'>Y</SCRIPT>"
          "<scripts>not a script</scripts>");
    write("a.js", "console.log(2)");
    ASSERT_EQ(run(), 0);
    auto text = generated();
    for (const char* hash : {"'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='",  // alert(1)
                             "'sha256-S2irOEf+2n1sYsH7y+6/o16rc1HtXnj03a3qXfZLgBU='",  // X
                             "'sha256-GPU4TVi8sbugvNnmpngdGmrCzCgMMw7Lq2y3kxtyFVI='"}) {  // Y
        EXPECT_NE(text.find(hash), std::string::npos) << hash;
    }
    EXPECT_EQ(text.find("k5Apjz+wxbFgSYk115yxOa7yjhxHNYtLu6YYYrnCblk="), std::string::npos)
        << "a script inside a comment is not a script";
    EXPECT_NE(text.find("{\"/a.js\", "), std::string::npos);
    EXPECT_NE(text.find("\"text/javascript\""), std::string::npos);
    EXPECT_NE(text.find("kPages[] = {\n    \"/index.html\","), std::string::npos);
}

// Nothing creates a.js here and the run still succeeds, so a src pointing to an absent file is not
// an error.
TEST_F(EmbedTool, NoInlineScriptsGiveAnEmptyHashList) {
    write("index.html", "<script src=\"/a.js\"></script>");
    write(".hidden/secret.txt", "not served");
    // The explicit length is needed because the text begins with a zero byte. It returns as the
    // size 3 in the generated entry, whose unknown extension gets the general binary type.
    write("sub/dir/file.bin", std::string("\0\1\2", 3));
    ASSERT_EQ(run(), 0);
    auto text = generated();
    EXPECT_EQ(text.find("kScriptHashes"), std::string::npos);
    EXPECT_NE(text.find("script_hashes() { return {}; }"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("{\"/sub/dir/file.bin\", "), std::string::npos);
    EXPECT_NE(text.find("\"application/octet-stream\", 3}"), std::string::npos);
}

// Both failures must leave no output: first a folder without files, then a page whose script never
// closes.
TEST_F(EmbedTool, FailsWithoutWritingOnBadInput) {
    EXPECT_NE(run(), 0);  // empty folder
    write("index.html", "<script>unclosed");
    EXPECT_NE(run(), 0);
    EXPECT_FALSE(fs::exists(output));
}
