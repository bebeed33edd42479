// The updater's own rules: versions, signatures, the feed, and what an
// archive may hold.

#include "updates/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "standin/updates_area.h"
#include "support/temp_dir.h"
#include "updates/minisign.h"
#include "updates/semver.h"
#include "util/base64.h"

using namespace quillmorne;
using namespace quillmorne::updates;
using standin::ArchiveEntry;
namespace fs = std::filesystem;

namespace {

// Both texts must be valid versions, as the parse results are dereferenced unchecked. The ordering
// is reduced to -1, 0 or 1 so that it compares and prints as an int.
int cmp(const char* a, const char* b) {
    const auto c = compare_semver(*parse_semver(a), *parse_semver(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TEST(SemVer, ParsesOnlyWholeVersions) {
    // Leading zeros are refused in the three numbers and in numeric pre-release parts, so 01.0.0
    // and 1.0.0-01 fail. 0A holds a letter and +001 is build metadata, where they are allowed.
    // 18446744073709551615 is the largest 64-bit value, and one more is refused rather than
    // wrapped.
    for (const char* good : {"0.9.0", "1.2.3-beta.1", "1.0.0-alpha+001", "10.20.30+meta.7",
                             "1.0.0-0A.is.legal", "18446744073709551615.0.0"})
        EXPECT_TRUE(parse_semver(good)) << good;
    for (const char* bad :
         {"", "1", "1.0", "v1.0.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "1.0.0-a..b",
          "1.0.0 ", " 1.0.0", "1.0.0-a_b", "18446744073709551616.0.0", "1.0.0.0", "1.-1.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

// Numeric parts compare as numbers (beta.2 below beta.11) and rank below words (alpha.1 below
// alpha.beta), and a pre-release ranks below its release.
TEST(SemVer, OrdersByPrecedence) {
    // The chain from the semantic versioning rules, each below the next.
    const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0",         "10.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        EXPECT_EQ(cmp(chain[i], chain[i + 1]), -1) << chain[i] << " < " << chain[i + 1];
        EXPECT_EQ(cmp(chain[i + 1], chain[i]), 1);
    }
    EXPECT_EQ(cmp("1.0.0", "1.0.0"), 0);
    // Build metadata only breaks ties, last.
    EXPECT_EQ(cmp("1.0.0+2", "1.0.0+10"), -1);
    // The standard gives build metadata no say in precedence. Here it settles otherwise equal
    // versions, and having some ranks above having none.
    EXPECT_EQ(cmp("1.0.0+a", "1.0.0"), 1);
    EXPECT_EQ(cmp("1.0.0-rc.1+zzz", "1.0.0"), -1);
}

class Minisign : public ::testing::Test {
  protected:
    standin::SigningKey key = standin::make_signing_key();
    std::string data = "the archive's bytes\n";
    std::string comment = standin::release_comment("0.9.1");
    MinisignKey parsed() { return parse_minisign_key(standin::public_key_base64(key)).value(); }
};

TEST_F(Minisign, TheKeyReadsInEverySpelling) {
    // The key is accepted as bare base64, as the whole key file, and as that file without its
    // first line.
    const auto file = standin::public_key_file(key);
    for (const std::string& spelling :
         {standin::public_key_base64(key), file, file.substr(file.find('\n') + 1)}) {
        auto k = parse_minisign_key(spelling);
        ASSERT_TRUE(k) << spelling;
        EXPECT_EQ(k->public_key, key.public_key);
        EXPECT_EQ(k->key_id, key.id);
    }
    for (const char* bad : {"", "not a key", "untrusted comment: x\nAAAA\n",
                            "RWQ=", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo="})
        EXPECT_FALSE(parse_minisign_key(bad)) << bad;
}

// A legacy signature covers the data itself, a prehashed one its BLAKE2b hash. On success
// minisign_verify returns the trusted comment, which lets the caller judge what was signed.
TEST_F(Minisign, PrehashedAndLegacySignaturesVerifyWithTheirComment) {
    for (bool legacy : {false, true}) {
        auto got = minisign_verify(parsed(), data, standin::sign_file(key, data, comment, legacy));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, comment);
    }
}

TEST_F(Minisign, TheMinisignProgramsSignaturesVerify) {
    // The signing helper used elsewhere could share a misreading of the format with the verifier,
    // so the real program is asked where it is installed.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "no minisign";
    quillmorne::testing::TempDir dir("qm-minisign");
    const auto d = dir.path();
    // The unnamed stream is destroyed at the end of the statement, which flushes the file before
    // minisign reads it.
    std::ofstream(d / "file") << data;
    // -W makes a key without a password, so no prompt can stall the test. A failure of any step
    // makes the whole chain fail, and the last step writes file.minisig beside the file.
    const std::string cmd = "cd '" + d.string() +
                            "' && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 && "
                            "minisign -S -s k.key -m file -t 'version:0.9.1' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto k = parse_minisign_key(read(d / "k.pub"));
    ASSERT_TRUE(k);
    auto got = minisign_verify(*k, data, read(d / "file.minisig"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "version:0.9.1");
}

TEST_F(Minisign, RefusesEveryBrokenSignature) {
    const auto good = standin::sign_file(key, data, comment);
    const auto other = standin::make_signing_key();
    auto lines = [&](const std::string& text) {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < text.size()) {
            auto end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    };
    auto join = [](const std::vector<std::string>& l) {
        std::string out;
        for (const auto& x : l) out += x + "\n";
        return out;
    };
    auto with_line = [&](int index, std::string value) {
        auto l = lines(good);
        l[index] = std::move(value);
        return join(l);
    };
    std::string other_id = standin::sign_file(other, data, comment);
    // error is a part of the expected message, not all of it. Matching it shows that a case fails
    // for its own reason: a signature by another key must be refused for its key, not as
    // malformed.
    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string_view error;
    } cases[] = {
        {"tampered data", data + "x", good, "does not match the data"},
        {"wrong key", data, other_id, "another key"},
        {"truncated", data, good.substr(0, good.size() / 2), "malformed"},
        {"empty", data, "", "malformed"},
        {"three lines", data, join({lines(good)[0], lines(good)[1], lines(good)[2]}), "malformed"},
        {"bad base64", data, with_line(1, "!!!!"), "malformed"},
        {"short signature", data, with_line(1, "RUQAAAAAAAAAAA=="), "malformed"},
        {"unknown algorithm", data,
         with_line(1,
                   [&] {
                       // Only the second byte of the algorithm mark changes. Length and key id
                       // stay right, so neither of those checks can answer first.
                       auto raw = *util::base64_decode(lines(good)[1]);
                       raw[1] = 'X';
                       return util::base64_encode(raw);
                   }()),
         "not supported"},
        {"changed trusted comment", data,
         with_line(2, "trusted comment: " + standin::release_comment("9.9.9")),
         "trusted comment signature"},
        {"no trusted comment line", data, with_line(2, "comment: x"), "malformed"},
    };
    // The changed trusted comment leaves the data signature valid, since that does not cover it;
    // the second signature, which does, is what catches the change.
    for (const auto& c : cases) {
        auto got = minisign_verify(parsed(), c.data, c.signature);
        ASSERT_FALSE(got) << c.name;
        EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
    }
}

// The signature must be made for this release's version and for no other:
// one signature naming several versions would pass for each of them.
TEST_F(Minisign, TheTrustedCommentNamesExactlyThisVersion) {
    Release release;
    release.version = "0.9.1";
    // A field must equal version:0.9.1 as a whole and in the same case, so 0.9.10 and xversion do
    // not match. Tabs and spaces both part the fields, and a second version field is refused even
    // when it repeats the first.
    struct Case {
        const char* comment;
        bool accepted;
    } cases[] = {
        {"timestamp:1\tfile:quillmorne.tar.gz\tversion:0.9.1", true},
        {"version:0.9.1", true},
        {"timestamp:1 version:0.9.1", true},
        {"version:0.9.1\tversion:1.0.0", false},
        {"version:1.0.0\tversion:0.9.1", false},
        {"version:0.9.1 version:0.9.2", false},
        {"version:0.9.1\tversion:0.9.1", false},
        {"version:0.9.1,version:1.0.0", false},
        {"version:0.9.10", false},
        {"version:0.9.1-rc.1", false},
        {"xversion:0.9.1", false},
        {"Version:0.9.1", false},
        {"version:", false},
        {"timestamp:1", false},
    };
    for (const auto& c : cases) {
        // Each comment is properly signed, so verification can fail only over what the comment
        // says.
        release.signature = standin::sign_file(key, data, c.comment);
        const auto verified = verify_release(standin::public_key_base64(key), release, data);
        EXPECT_EQ(static_cast<bool>(verified), c.accepted) << c.comment;
    }
}

// members goes in just before the closing brace, so it must be empty or begin with a comma.
std::string feed(const std::string& members) {
    return R"({"version":"0.9.1","notes":"n","pub_date":"2026-01-01T00:00:00Z",)"
           R"("platforms":{"darwin-x86_64":{"url":"https://127.0.0.1:1/a.tar.gz","signature":"dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}})" +
           members + "}";
}

TEST(ReleaseFeed, ReadsAWellFormedFeed) {
    auto r = parse_release_feed(feed(R"(,"rollout":50,"minimumVersion":"0.8.0")"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, "0.9.1");
    EXPECT_EQ(r->notes, "n");
    EXPECT_EQ(r->url, "https://127.0.0.1:1/a.tar.gz");
    // The feed carries the signature text wrapped in base64, and r->signature is already decoded.
    EXPECT_EQ(r->signature, "untrusted comment: x\n");
    EXPECT_EQ(r->raw["rollout"], 50);
}

TEST(ReleaseFeed, RefusesMalformedFeeds) {
    // A valid platforms member, so that the cases built on it fail because of the member in front
    // of it.
    const std::string platform =
        R"("platforms":{"darwin-x86_64":{"url":"https://h/a","signature":"eA=="}})";
    for (
        const std::string& bad : {
            // The braced list needs a single element type, hence the std::string around bare
            // literals. The url must be https and carry no user name or password, an entry for
            // another platform alone is not enough, and a repeated key is refused inside a
            // platform entry as well as at the top.
            std::string("[]"),
            std::string("not json"),
            feed("") + " x",                                              // trailing bytes
            R"({"version":"0.9.1","version":"0.9.2",)" + platform + "}",  // duplicate key
            R"({"version":1,)" + platform + "}",
            R"({"version":"0.9",)" + platform + "}",
            R"({"version":"v0.9.1",)" + platform + "}",
            R"({"version":"0.9.1","notes":5,)" + platform + "}",
            R"({"version":"0.9.1","pub_date":[],)" + platform + "}",
            std::string(R"({"version":"0.9.1"})"),
            std::string(R"({"version":"0.9.1","platforms":[]})"),
            std::string(
                R"({"version":"0.9.1","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"eA=="}}})"),
            std::string(R"({"version":"0.9.1","platforms":{"darwin-x86_64":"x"}})"),
            std::string(
                R"({"version":"0.9.1","platforms":{"darwin-x86_64":{"url":"http://h/a","signature":"eA=="}}})"),
            std::string(
                R"({"version":"0.9.1","platforms":{"darwin-x86_64":{"url":"https://u:p@h/a","signature":"eA=="}}})"),
            std::string(
                R"({"version":"0.9.1","platforms":{"darwin-x86_64":{"url":"file:///etc/passwd","signature":"eA=="}}})"),
            std::string(
                R"({"version":"0.9.1","platforms":{"darwin-x86_64":{"url":"https://h/a","signature":"not base64!"}}})"),
            std::string(
                R"({"version":"0.9.1","platforms":{"darwin-x86_64":{"url":"https://h/a"}}})"),
            std::string(
                R"({"version":"0.9.1","platforms":{"darwin-x86_64":{"url":"https://h/a","signature":"eA==","url":"https://h/b"}}})"),
        })
        EXPECT_FALSE(parse_release_feed(bad)) << bad;
}

// The feed comes from outside: nesting beyond 128 levels is refused before
// anything copies or walks it.
TEST(ReleaseFeed, RefusesNestingDeeperThan128Levels) {
    // levels counts the arrays only. The feed object around them adds one, so 128 arrays make 129
    // levels and are refused.
    auto nested = [](int levels) {
        return ",\"deep\":" + std::string(levels, '[') + std::string(levels, ']');
    };
    EXPECT_TRUE(parse_release_feed(feed(nested(127))));  // 128 with the feed object
    const auto deep = parse_release_feed(feed(nested(128)));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().find("deeper than 128"), std::string::npos) << deep.error();
    // Far over the limit the answer must still be an ordinary refusal; code that recursed once per
    // level could run out of stack first.
    EXPECT_FALSE(parse_release_feed(feed(nested(100000))));
}

class Unpack : public ::testing::Test {
  protected:
    // dir must be declared before dest, because members are initialised in declaration order and
    // dest is built from dir.path(). dest lies one level down, so a file that climbs one level out
    // still lands in the temporary folder.
    quillmorne::testing::TempDir dir{"qm-unpack"};
    fs::path dest = dir.path() / "out";
    UpdaterConfig limits;
    void SetUp() override { fs::create_directory(dest); }
    util::Result<std::string> unpack(const std::vector<ArchiveEntry>& entries) {
        return unpack_app_archive(standin::make_tar_gz(entries), dest, limits);
    }
};

TEST_F(Unpack, UnpacksABundleWithItsLinksAndModes) {
    auto entries = standin::app_bundle_entries("0.9.1");
    // A hard link must point at something already unpacked, so this entry has to come after the
    // bundle's own.
    entries.push_back({"quillmorne.app/Contents/MacOS/helper", "", ArchiveEntry::Type::Hardlink,
                       "quillmorne.app/Contents/MacOS/quillmorne"});
    entries.push_back({"quillmorne.app/Contents/setid", "x", ArchiveEntry::Type::File, "", 06755});
    auto top = unpack(entries);
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(*top, "quillmorne.app");
    EXPECT_EQ(bundle_short_version(dest / "quillmorne.app"), "0.9.1");
    EXPECT_EQ(fs::read_symlink(dest / "quillmorne.app/Contents/Resources/current"),
              "../Info.plist");
    struct stat st {};
    ASSERT_EQ(::stat((dest / "quillmorne.app/Contents/MacOS/quillmorne").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // Two names for one inode: helper became a real hard link and not a copy.
    EXPECT_EQ(st.st_nlink, 2u);
    ASSERT_EQ(::stat((dest / "quillmorne.app/Contents/setid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);  // no set-id bits from an archive
}

TEST_F(Unpack, RefusesWhatCouldReachOutside) {
    using T = ArchiveEntry::Type;
    // Links are judged by the path they take, not only by where they end. From quillmorne.app/a,
    // ../.. is already the folder above the bundle, and ../quillmorne.app/x is refused though it
    // leads back in. In the last case the link to . stays inside; what is refused is writing x
    // through it.
    const std::vector<std::pair<const char*, std::vector<ArchiveEntry>>> cases = {
        {"absolute path", {{"/tmp/quillmorne.app/x", "x"}}},
        {"dot dot", {{"quillmorne.app/", "", T::Directory}, {"quillmorne.app/../escape", "x"}}},
        {"dot dot first", {{"../quillmorne.app/x", "x"}}},
        {"absolute link",
         {{"quillmorne.app/", "", T::Directory},
          {"quillmorne.app/l", "", T::Symlink, "/etc/passwd"}}},
        {"link climbing out",
         {{"quillmorne.app/", "", T::Directory},
          {"quillmorne.app/a/l", "", T::Symlink, "../../../etc"}}},
        {"link to the parent",
         {{"quillmorne.app/", "", T::Directory}, {"quillmorne.app/l", "", T::Symlink, ".."}}},
        // The bundle's own folder is the last level a link may climb to.
        {"link to a sibling of the bundle",
         {{"quillmorne.app/", "", T::Directory}, {"quillmorne.app/l", "", T::Symlink, "../x"}}},
        {"link one level too high from a subfolder",
         {{"quillmorne.app/a/", "", T::Directory},
          {"quillmorne.app/a/l", "", T::Symlink, "../../x"}}},
        {"link climbing out and back in",
         {{"quillmorne.app/", "", T::Directory},
          {"quillmorne.app/l", "", T::Symlink, "../quillmorne.app/x"}}},
        {"hard link outside",
         {{"quillmorne.app/", "", T::Directory},
          {"quillmorne.app/h", "", T::Hardlink, "/etc/passwd"}}},
        {"hard link to nothing unpacked",
         {{"quillmorne.app/", "", T::Directory},
          {"quillmorne.app/h", "", T::Hardlink, "quillmorne.app/later"}}},
        {"fifo", {{"quillmorne.app/", "", T::Directory}, {"quillmorne.app/p", "", T::Fifo}}},
        {"device",
         {{"quillmorne.app/", "", T::Directory}, {"quillmorne.app/d", "", T::CharDevice}}},
        {"no bundle", {{"readme.txt", "x"}}},
        {"two top folders", {{"quillmorne.app/x", "x"}, {"other.app/y", "y"}}},
        {"write through a link",
         {{"quillmorne.app/", "", T::Directory},
          {"quillmorne.app/l", "", T::Symlink, "."},
          {"quillmorne.app/l/x", "x"}}},
    };
    for (const auto& [name, entries] : cases) {
        // Starts each case with an empty folder, so that nothing unpacked before a refusal can
        // decide the next case.
        fs::remove_all(dest);
        fs::create_directory(dest);
        auto top = unpack(entries);
        EXPECT_FALSE(top) << name;
        EXPECT_FALSE(fs::exists(dir.path() / "escape")) << name;
    }
}

TEST_F(Unpack, EnforcesTheLimits) {
    limits.unpacked_limit = 100;
    EXPECT_FALSE(unpack({{"quillmorne.app/big", std::string(101, 'x')}}));
    // Raised so that three one-byte files stay far below it and only the entry limit of 2 can
    // refuse them.
    limits.unpacked_limit = 1000;
    limits.entry_limit = 2;
    EXPECT_FALSE(
        unpack({{"quillmorne.app/a", "a"}, {"quillmorne.app/b", "b"}, {"quillmorne.app/c", "c"}}));
    // Input that is no archive must come back as a failed result, here with the default limits.
    EXPECT_FALSE(unpack_app_archive("not an archive at all", dest, UpdaterConfig{}));
}

TEST(BundleVersion, ReadsTheShortVersionString) {
    quillmorne::testing::TempDir dir("qm-plist");
    fs::create_directories(dir.path() / "A.app/Contents");
    auto write = [&](const std::string& text) {
        // Opening the stream truncates the file, so each call replaces the whole plist, and the
        // unnamed stream closes before the plist is read.
        std::ofstream(dir.path() / "A.app/Contents/Info.plist") << text;
    };
    EXPECT_EQ(bundle_short_version(dir.path() / "A.app"), std::nullopt);
    write("<dict><key>CFBundleShortVersionString</key>\n <string>1.2.3</string></dict>");
    EXPECT_EQ(bundle_short_version(dir.path() / "A.app"), "1.2.3");
    // The value has to follow its own key, with at most white space between. Here the string
    // belongs to x and must not be taken.
    write("<dict><key>CFBundleShortVersionString</key><key>x</key><string>1.2.3</string></dict>");
    EXPECT_EQ(bundle_short_version(dir.path() / "A.app"), std::nullopt);
}

}  // namespace
