/*
 * Tests how a program picks its public environment: two built-in profiles, a channel file in the
 * app bundle that chooses between them, a process-wide result, and the folders built from the
 * home. The channel tests call load_runtime_environment on a bundle of their own and read the
 * error records that capture puts into g_records. The process-wide tests share one bundle and one
 * home, which ProcessSetup hands to establish before the first test runs. That order matters,
 * because the first resolved profile is kept for the life of the process. The last tests branch on
 * development_service, so the same source passes in an ordinary build and in a local run's build.
 */
#include "environment/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/json.h"

using namespace quillmorne;
using environment::PublicEnvironment;
using quillmorne::testing::TempDir;
using quillmorne::testing::write_file;
namespace fs = std::filesystem;

namespace {

// One error record as the sink received it, held as owned strings so that a test can read it after
// the call that reported it has returned.
struct Record {
    std::string target;
    std::string text;
};
// A global because the sink is a plain function with no object to write to. Tests clear it before
// each case, so a size of 1 means one record from that case alone.
std::vector<Record> g_records;

// Copies both texts, since a string_view does not keep the characters it points at alive.
void capture(std::string_view target, std::string_view text) {
    g_records.push_back({std::string(target), std::string(text)});
}

// An app bundle layout in a temporary folder: Contents/MacOS/<exe> and
// Contents/Resources/channel/channel.json.
struct BundleLayout {
    // Must stay the first member: exe and channel are initialised from root.path(), and members
    // are initialised in the order of their declaration.
    TempDir root;
    fs::path exe = root.path() / "Quillmorne.app" / "Contents" / "MacOS" / "quillmorne";
    fs::path channel =
        root.path() / "Quillmorne.app" / "Contents" / "Resources" / "channel" / "channel.json";
    // Creates the folder of the executable and leaves Resources out, so a new layout stands for a
    // bundle without a channel file until a test writes one.
    BundleLayout() { fs::create_directories(exe.parent_path()); }
};

// The process-wide profile is established from a development bundle and a
// fixed home, as the composition root does, before any test asks for it.
BundleLayout* g_process_bundle = nullptr;
// No test here creates this folder. It is used for building and comparing paths, which needs
// nothing on disk.
const fs::path kEstablishedHome = "/home/established";

// googletest runs SetUp of a global environment before the first test and TearDown after the last,
// so the shared bundle exists for the whole run.
class ProcessSetup : public ::testing::Environment {
  public:
    void SetUp() override {
        g_process_bundle = new BundleLayout;
        // Written before establish is called, so the result is the development profile no matter
        // how early the file is read. Development also differs from the production fallback, which
        // proves that the file was used.
        write_file(g_process_bundle->channel, R"({"environment": "development"})");
        environment::establish({g_process_bundle->exe, kEstablishedHome});
    }
    void TearDown() override { delete g_process_bundle; }
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS. googletest takes ownership of
// the object, so no code here deletes it.
const auto* const g_setup = ::testing::AddGlobalTestEnvironment(new ProcessSetup);

// ---- built-in profiles ----

TEST(BuiltInProfile, BothTextsParseIntoEveryFieldWithTheRelationsTheServiceRelies) {
    // The channel is listed apart from the name because the two differ for production, whose
    // update channel is "stable".
    struct Case {
        std::string_view text;
        const char* name;
        const char* channel;
    };
    const Case cases[] = {{environment::production_profile_text(), "production", "stable"},
                          {environment::development_profile_text(), "development", "development"}};
    std::vector<std::string> keys;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = environment::parse_profile(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        const PublicEnvironment& p = *parsed;
        EXPECT_EQ(p.environment, c.name);
        EXPECT_EQ(p.updateChannel, c.channel);
        // data_dir joins a folder name to the support folder, and the Folders tests expect the
        // application identifier there. A profile where these two differ would move the stored
        // data.
        EXPECT_EQ(p.dataDirectory, p.appIdentifier);
        EXPECT_EQ(p.updateBaseUrl, p.backendUrl);
        // The auth API hangs off the backend address while the issuer hangs off the portal
        // address, so changing one of the two hosts must change just the field derived from it.
        EXPECT_EQ(p.authApiUrl, p.backendUrl + "/api/auth");
        EXPECT_EQ(p.authIssuer, p.portalUrl + "/api/auth");
        EXPECT_EQ(p.authClientId, "quillmorne-desktop-" + p.environment);
        EXPECT_TRUE(p.updatesEnabled);
        for (const std::string* url : {&p.backendUrl, &p.portalUrl}) {
            // rfind with position 0 can match at the very start and nowhere else, which makes it a
            // prefix test.
            EXPECT_EQ(url->rfind("https://", 0), 0u) << *url;
            EXPECT_EQ(url->find('/', 8), std::string::npos) << *url;  // no path, no trailing "/"
        }
        // A whole minisign public key file: comment line, key line of 42 bytes.
        ASSERT_EQ(p.updatePublicKey.size(), 152u);
        // The key is encoded twice: the profile holds the base64 of the whole file, and the second
        // line of that file is itself base64. Hence one decode here and another below.
        auto file = util::base64_decode(p.updatePublicKey);
        ASSERT_TRUE(file.has_value());
        ASSERT_EQ(file->rfind("untrusted comment: minisign public key ", 0), 0u);
        auto newline = file->find('\n');
        ASSERT_NE(newline, std::string::npos);
        ASSERT_EQ(file->back(), '\n');
        // Takes the text between the first line feed and the last one. For "c\nKK\n" the size is 5
        // and newline is 1, so the length is 5 - 1 - 2 = 2 and the result is "KK". The check that
        // the file ends in a line feed has to come first, or a character of the key would be cut
        // off.
        auto key = util::base64_decode(file->substr(newline + 1, file->size() - newline - 2));
        ASSERT_TRUE(key.has_value());
        // A minisign public key is a 2-byte algorithm mark, "Ed", then an 8-byte key id and a
        // 32-byte Ed25519 key, 42 bytes together.
        EXPECT_EQ(key->size(), 42u);
        EXPECT_EQ(key->substr(0, 2), "Ed");
        keys.push_back(p.updatePublicKey);
    }
    // Both entries exist at this point, because a failed ASSERT in the loop would have left the
    // test. Separate keys keep an update signed for one profile from verifying under the other.
    EXPECT_NE(keys[0], keys[1]);
    auto prod = *environment::parse_profile(environment::production_profile_text());
    EXPECT_EQ(prod.appIdentifier, "de.quillmorne.desktop");
    EXPECT_EQ(prod.productName, "quillmorne");
    auto dev = *environment::parse_profile(environment::development_profile_text());
    EXPECT_EQ(dev.appIdentifier, "de.quillmorne.desktop.dev");
    EXPECT_EQ(dev.productName, "quillmorne Dev");
}

TEST(BuiltInProfile, TextLayoutAndMemberOrderAreExact) {
    // Not alphabetical, so the comparison below also depends on the parser keeping members in the
    // order of the text.
    const std::vector<std::string> order = {
        "environment",   "appIdentifier", "productName",     "dataDirectory",  "backendUrl",
        "updateChannel", "updateBaseUrl", "updatePublicKey", "updatesEnabled", "authApiUrl",
        "portalUrl",     "authIssuer",    "authClientId"};
    for (std::string_view text :
         {environment::production_profile_text(), environment::development_profile_text()}) {
        auto json = util::parse_strict(text);
        ASSERT_TRUE(json.ok());
        // Rebuild the expected text from the parsed members: two-space indent,
        // "key": value, comma after all but the last, "}\n" at the end.
        std::string expected = "{\n";
        std::size_t i = 0;
        // Has to hold before the loop, which indexes order by the position of each parsed member
        // and would otherwise run past its end.
        ASSERT_EQ(json->size(), order.size());
        for (auto it = json->begin(); it != json->end(); ++it, ++i) {
            EXPECT_EQ(it.key(), order[i]);
            expected += "  \"" + it.key() + "\": " + it.value().dump();
            // With 13 members, i = 11 still gets a comma and i = 12, the last, gets a bare line
            // feed.
            expected += i + 1 < order.size() ? ",\n" : "\n";
        }
        expected += "}\n";
        // Compares bytes, so a changed indent, a missing final line feed or a differently escaped
        // character fails even though the JSON would mean the same.
        EXPECT_EQ(text, expected);
    }
}

TEST(BuiltInProfile, ParseRequiresEveryFieldAndIgnoresOthers) {
    auto json = *util::parse_strict(environment::production_profile_text());
    // The unknown member stays in json for the rest of the test, so the later failures come from
    // the one change each case makes and not from this member.
    json["somethingElse"] = 1;
    EXPECT_TRUE(environment::parse_profile(json.dump()).ok());
    // One text field and one boolean field. Each round erases from a new copy, so exactly one
    // member is missing at a time.
    for (const char* key : {"authClientId", "updatesEnabled"}) {
        auto missing = json;
        missing.erase(key);
        EXPECT_FALSE(environment::parse_profile(missing.dump()).ok()) << key;
    }
    auto wrong = json;
    // The word in quotes is a string, and the parser must refuse it rather than convert it to a
    // boolean.
    wrong["updatesEnabled"] = "true";
    EXPECT_FALSE(environment::parse_profile(wrong.dump()).ok());
    // The object before the blank is the one accepted above, so the trailing text alone is what
    // gets refused.
    EXPECT_FALSE(environment::parse_profile(json.dump() + " x").ok());
}

// ---- channel file ----

class ChannelFile : public ::testing::Test {
  protected:
    void SetUp() override {
        g_records.clear();
        environment::set_error_record_sink(&capture);
    }
    // The sink is process-wide and outlives the fixture, so capture is taken out again and tests
    // of other suites do not fill g_records.
    void TearDown() override { environment::set_error_record_sink(nullptr); }

    // googletest builds a new fixture object for each test, so every test starts with a bundle
    // that has no channel file.
    BundleLayout bundle;
};

// One channel file and the answer it must give. The source is "package" when the file chose the
// profile and "compiled" when the production text built into the program was used instead.
struct ChannelCase {
    const char* name;
    std::string content;
    const char* environment;  // chosen profile
    const char* source;
    const char* message;  // "" for none; "{}" stands for the channel path
};

// Two shapes are accepted: an object whose single member is environment, or an array of one
// string. A right shape with a name that is not an exact match is reported as unknown, and
// anything else as invalid; both fall back to production. So " development" with a leading blank
// is an unknown name, while {"env": "development"} is an invalid file.
TEST_F(ChannelFile, Table) {
    // These strings must outlive the table, because its rows keep the pointers that c_str()
    // returns.
    const std::string unknown = "Unknown environment in {}";
    const std::string invalid = "Invalid {}";
    const ChannelCase cases[] = {
        {"development object", R"({"environment": "development"})", "development", "package", ""},
        {"production object", R"({"environment":"production"})", "production", "package", ""},
        {"whitespace around", " \t\r\n{\"environment\": \"development\"}\n\t ", "development",
         "package", ""},
        {"array form", R"(["development"])", "development", "package", ""},
        {"array form with blanks", " [ \"production\" ] \n", "production", "package", ""},
        {"staging", R"({"environment": "staging"})", "production", "compiled", unknown.c_str()},
        {"capital letter", R"({"environment": "Development"})", "production", "compiled",
         unknown.c_str()},
        {"leading blank", R"({"environment": " development"})", "production", "compiled",
         unknown.c_str()},
        {"empty name", R"({"environment": ""})", "production", "compiled", unknown.c_str()},
        {"empty object", "{}", "production", "compiled", invalid.c_str()},
        {"number", R"({"environment": 1})", "production", "compiled", invalid.c_str()},
        {"null", R"({"environment": null})", "production", "compiled", invalid.c_str()},
        {"empty file", "", "production", "compiled", invalid.c_str()},
        {"blank file", " \n", "production", "compiled", invalid.c_str()},
        {"bare string", R"("development")", "production", "compiled", invalid.c_str()},
        {"bare number", "1", "production", "compiled", invalid.c_str()},
        {"extra member", R"({"environment": "development", "x": 1})", "production", "compiled",
         invalid.c_str()},
        {"other member only", R"({"env": "development"})", "production", "compiled",
         invalid.c_str()},
        {"duplicate key", R"({"environment": "development", "environment": "development"})",
         "production", "compiled", invalid.c_str()},
        {"byte order mark", "\xEF\xBB\xBF{\"environment\": \"development\"}", "production",
         "compiled", invalid.c_str()},
        {"trailing text", R"({"environment": "development"} x)", "production", "compiled",
         invalid.c_str()},
        {"two objects", R"({"environment": "development"}{})", "production", "compiled",
         invalid.c_str()},
        {"empty array", "[]", "production", "compiled", invalid.c_str()},
        {"array of two", R"(["development", "production"])", "production", "compiled",
         invalid.c_str()},
        {"array of number", "[1]", "production", "compiled", invalid.c_str()},
        {"array of object", R"([{"environment": "development"}])", "production", "compiled",
         invalid.c_str()},
        {"truncated", R"({"environment": "development")", "production", "compiled",
         invalid.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, since a record left by the previous row would fail the expected
        // count of none or one.
        g_records.clear();
        write_file(bundle.channel, c.content);
        auto r = environment::load_runtime_environment(bundle.exe);
        EXPECT_EQ(r.profile.environment, c.environment);
        EXPECT_EQ(r.source, c.source);
        // The string_view makes this a comparison of characters; two const char pointers would be
        // compared by address.
        EXPECT_EQ(r.profile_text, std::string_view(c.environment) == "development"
                                      ? environment::development_profile_text()
                                      : environment::production_profile_text());
        std::string message = c.message;
        // Swaps the two characters "{}" for the real path, which is known only at run time. Rows
        // without a message have no placeholder and pass through unchanged.
        if (auto at = message.find("{}"); at != std::string::npos) {
            message.replace(at, 2, bundle.channel.string());
        }
        if (message.empty()) {
            EXPECT_TRUE(g_records.empty());
        } else {
            // An ASSERT, so that a missing record ends the test instead of letting the next lines
            // index an empty vector.
            ASSERT_EQ(g_records.size(), 1u);
            EXPECT_EQ(g_records[0].target, "quillmorne::environment");
            EXPECT_EQ(g_records[0].text,
                      "[environment] " + message + "; using the compiled profile");
        }
    }
}

// A bundle without a channel file is a normal state, unlike a broken file, so production is chosen
// and nothing is reported.
TEST_F(ChannelFile, MissingFileAndUnknownExecutableFallBackSilently) {
    // The first path lies in a proper bundle that has no channel file. The others are an unknown
    // executable and paths with too few folders above them to have a Contents folder, which must
    // not cause a failure either.
    const std::optional<fs::path> executables[] = {
        bundle.exe, std::nullopt, fs::path("/quillmorne"), fs::path("quillmorne"), fs::path("/")};
    for (const auto& exe : executables) {
        SCOPED_TRACE(exe ? exe->string() : "none");
        auto r = environment::load_runtime_environment(exe);
        EXPECT_EQ(r.profile.environment, "production");
        EXPECT_EQ(r.source, "compiled");
    }
    // Checked once after the loop. The records are not cleared in between, so this covers all five
    // paths.
    EXPECT_TRUE(g_records.empty());
}

TEST_F(ChannelFile, UnreadableFilesAreReportedWithTheReadError) {
    // Each case supplies a function rather than a text, because one of them puts a folder where
    // the file belongs.
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"not UTF-8", [&] { write_file(bundle.channel, "{\"environment\": \"dev\xFF\"}"); }},
        {"folder at the path", [&] { fs::create_directories(bundle.channel); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_records.clear();
        // Makes room for the next case: create_directories could not put a folder where the
        // previous case left a file. remove_all does not fail when nothing is there, as in the
        // first round.
        fs::remove_all(bundle.channel);
        c.make();
        auto r = environment::load_runtime_environment(bundle.exe);
        EXPECT_EQ(r.profile.environment, "production");
        EXPECT_EQ(r.source, "compiled");
        ASSERT_EQ(g_records.size(), 1u);
        // The reason after the colon depends on the kind of read error, so the test fixes the text
        // before it and leaves the wording open.
        const std::string prefix = "[environment] Could not read " + bundle.channel.string() + ": ";
        EXPECT_EQ(g_records[0].text.rfind(prefix, 0), 0u) << g_records[0].text;
        // With an empty reason the text would be exactly as long as the prefix plus the ending, so
        // a greater length shows that a reason was given.
        EXPECT_GT(g_records[0].text.size(),
                  prefix.size() + std::string("; using the compiled profile").size());
    }
}

// Uses a root of its own because the odd byte has to be in the bundle's name. The content "{}" is
// invalid on purpose: it forces a record, and the record contains the path.
TEST_F(ChannelFile, PathBytesThatAreNotUtf8ShowAsReplacementCharacters) {
    TempDir root;
    fs::path exe = root.path() / "Bad\xFF.app" / "Contents" / "MacOS" / "quillmorne";
    fs::create_directories(exe.parent_path());
    write_file(root.path() / "Bad\xFF.app" / "Contents" / "Resources" / "channel" / "channel.json",
               "{}");
    auto r = environment::load_runtime_environment(exe);
    EXPECT_EQ(r.source, "compiled");
    ASSERT_EQ(g_records.size(), 1u);
    // EF BF BD is the UTF-8 form of U+FFFD, so the single byte FF turns into one replacement
    // character and the rest of the name stays readable.
    EXPECT_NE(g_records[0].text.find("Bad\xEF\xBF\xBD.app"), std::string::npos)
        << g_records[0].text;
}

// ---- the process-wide profile ----

TEST(RuntimeEnvironment, ResolvesOnceFromTheEstablishedExecutablePath) {
    // Kept as a reference, not a copy, so that the later checks can compare addresses.
    const auto& first = environment::runtime_environment();
    EXPECT_EQ(first.profile.environment, "development");
    EXPECT_EQ(first.source, "package");
    EXPECT_EQ(first.profile_text, environment::development_profile_text());

    // Later changes to the channel file, or a second establish, change nothing.
    write_file(g_process_bundle->channel, R"({"environment": "production"})");
    const auto& again = environment::runtime_environment();
    // The same address shows that the stored object was returned and not a second one with equal
    // contents.
    EXPECT_EQ(&again, &first);
    // The second call passes no executable and no home, which would lead to the production profile
    // if it were taken up. It returns the existing object instead.
    EXPECT_EQ(&environment::establish({std::nullopt, std::nullopt}), &first);
    EXPECT_EQ(again.profile.environment, "development");

    // Two separate values. Changing a must reach neither b nor the stored profile, or one caller
    // could redirect the whole process.
    auto a = environment::current_environment();
    auto b = environment::current_environment();
    a.backendUrl = "https://changed.example";
    a.updatesEnabled = false;
    const std::string dev_backend = environment::development_service()
                                        ? environment::development_service()->origin
                                        : "https://api.dev.quillmorne.example";
    EXPECT_EQ(b.backendUrl, dev_backend);
    EXPECT_EQ(environment::runtime_environment().profile.backendUrl, dev_backend);
    EXPECT_TRUE(environment::runtime_environment().profile.updatesEnabled);
}

TEST(RuntimeEnvironment, TheProcessFactsNameTheRunningProgram) {
    // The channel file is looked up beside the program that runs, never
    // beside a path the simulated system makes up.
    const auto facts = environment::read_process_facts();
    ASSERT_TRUE(facts.executable);
    // This is the file name of the test program itself, so renaming the build target means
    // changing it here.
    EXPECT_EQ(facts.executable->filename(), "test_environment");
    // equivalent asks whether both paths lead to the same file, so a differently written path or a
    // symbolic link still passes. /proc/self/exe is Linux's link to the running program.
    EXPECT_TRUE(fs::equivalent(*facts.executable, "/proc/self/exe"));
}

// ---- folders ----

TEST(Folders, HomeThenUserDatabaseThenWorkingFolder) {
    struct Case {
        const char* name;
        const char* env_home;
        // Absent and empty are separate inputs with the same result: an empty entry in the user
        // database counts as no home.
        std::optional<std::string> db_home;
        std::optional<fs::path> home;
        fs::path support;
    };
    // The sources are tried in order, and an empty one counts as missing. HOME "" with
    // "/Users/ada" in the database gives /Users/ada; with neither usable there is no home, and the
    // support folder becomes ".", the working folder.
    const Case cases[] = {
        {"HOME set", "/home/ada", "/Users/other", "/home/ada",
         "/home/ada/Library/Application Support"},
        {"HOME empty", "", "/Users/ada", "/Users/ada", "/Users/ada/Library/Application Support"},
        {"HOME unset", nullptr, "/Users/ada", "/Users/ada",
         "/Users/ada/Library/Application Support"},
        {"empty user database home", nullptr, "", std::nullopt, "."},
        {"nothing known", nullptr, std::nullopt, std::nullopt, "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sources come in as arguments, so the rows need no change to the real HOME of the
        // test process.
        const auto home = environment::home_folder(c.env_home, c.db_home);
        EXPECT_EQ(home, c.home);
        EXPECT_EQ(environment::app_support_dir_for(home), c.support);
    }
}

TEST(Folders, DataPathsUseTheEstablishedHomeWhateverHomeSaysLater) {
    // Needs a name: an unnamed temporary would be gone at the end of this statement, before the
    // paths below are asked for.
    const quillmorne::testing::ScopedEnv home("HOME", "/home/changed");
    const fs::path support = kEstablishedHome / "Library" / "Application Support";
    EXPECT_EQ(environment::app_support_dir(), support);
    // The last part comes from the development profile that ProcessSetup established, so this
    // check depends on that channel file as well as on the home.
    EXPECT_EQ(environment::data_dir(), support / "de.quillmorne.desktop.dev");
}

}  // namespace

// ---- the service stand-in of a local run ----

// Every build but the local run's keeps both built-in profiles and trusts no
// further certificate; the local run's moves only the development profile's
// service addresses, and trusts the stand-in only under that profile.
TEST(DevelopmentService, OnlyALocalRunBuildPointsTheDevelopmentProfileAtTheStandIn) {
    auto prod = *environment::parse_profile(environment::production_profile_text());
    auto dev = *environment::parse_profile(environment::development_profile_text());
    EXPECT_EQ(prod.backendUrl, "https://api.quillmorne.example");
    EXPECT_EQ(prod.portalUrl, "https://app.quillmorne.example");
    EXPECT_FALSE(environment::extra_trust_anchor(prod));
    EXPECT_EQ(environment::extra_trust_pem(prod), "");

    auto service = environment::development_service();
    // An ordinary build has no service. Both profiles must then hold their own addresses and add
    // no trust, and the remaining checks do not apply.
    if (!service) {
        EXPECT_EQ(dev.backendUrl, "https://api.dev.quillmorne.example");
        EXPECT_EQ(dev.portalUrl, "https://app.dev.quillmorne.example");
        EXPECT_FALSE(environment::extra_trust_anchor(dev));
        EXPECT_EQ(environment::extra_trust_pem(dev), "");
        return;
    }
    // The origin must name the loopback address and a port, so the changed profile cannot send a
    // local run to another machine.
    EXPECT_EQ(service->origin.rfind("https://127.0.0.1:", 0), 0u);
    EXPECT_EQ(dev.backendUrl, service->origin);
    EXPECT_EQ(dev.updateBaseUrl, service->origin);
    EXPECT_EQ(dev.authApiUrl, service->origin + "/api/auth");
    EXPECT_EQ(dev.portalUrl, service->origin);
    EXPECT_EQ(dev.authIssuer, service->origin + "/api/auth");
    // An optional equals a plain value only if it holds that value, so this also fails when no
    // anchor is given.
    EXPECT_EQ(environment::extra_trust_anchor(dev), service->ca_file);
    if (std::filesystem::exists(service->ca_file)) {  // the stand-in has run
        EXPECT_EQ(environment::extra_trust_pem(dev).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    }
    // A profile that only claims to be the development one gets nothing.
    auto other = dev;
    // The profile still calls itself development, and its address alone has changed. Trust
    // therefore hangs on the address as well, and a look at the name would not be enough.
    other.backendUrl = "https://elsewhere.example";
    EXPECT_FALSE(environment::extra_trust_anchor(other));
    EXPECT_EQ(environment::update_public_key(other), other.updatePublicKey);
}

// The update key: built in, except the local run's development profile with
// a key file, which reads the stand-in's file.
TEST(DevelopmentService, TheUpdateKeyStaysBuiltInOutsideTheLocalRun) {
    auto prod = *environment::parse_profile(environment::production_profile_text());
    auto dev = *environment::parse_profile(environment::development_profile_text());
    EXPECT_EQ(environment::update_public_key(prod), prod.updatePublicKey);
    EXPECT_EQ(prod.updatePublicKey.size(), 152u);
    auto service = environment::development_service();
    // Two ways lead to the built-in key: a build without the service, and a local run that names
    // no key file.
    if (!service || service->update_key_file.empty()) {
        EXPECT_EQ(environment::update_public_key(dev), dev.updatePublicKey);
        return;
    }
    if (!std::filesystem::exists(service->update_key_file)) {
        // A named but absent file gives an empty key and not the built-in one, so a local run does
        // not quietly check updates against the wrong key.
        EXPECT_EQ(environment::update_public_key(dev), "");  // nothing verifies
    } else {
        // The file is returned as plain minisign text, whereas the profile's own key is the base64
        // of such a file. Callers must be ready for both forms.
        EXPECT_EQ(environment::update_public_key(dev).rfind("untrusted comment:", 0), 0u);
    }
}
