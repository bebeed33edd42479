// Installed applications and icons.
#include "macos/installed_apps.h"

#include <zlib.h>

#include <fstream>

#include "runtime/runtime.h"
#include "support.h"
#include "support/scoped_env.h"
#include "util/base64.h"

namespace quillmorne::macos::test {
namespace {

namespace fs = std::filesystem;
using platform::CfValue;

// Checks the table of known apps and its matching, the icon pixels and their PNG form, the folder
// walk, and the scan that joins them. A simulated bundle has two halves: a folder on the host's
// disk, which the walk finds, and an identifier and icon set on the simulated workspace under the
// Mac path. Icons must be drawn on the main thread, so the scans take the main queue and the tests
// count draws made elsewhere. The helper here widens each char to one UTF-16 unit, which is right
// for ASCII only.
std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST(KnownApps, TableShape) {
    const auto& table = known_apps();
    ASSERT_EQ(table.size(), 32u);
    EXPECT_STREQ(table.front().id, "slack");
    EXPECT_STREQ(table.back().id, "pages");
}

TEST(KnownApps, Matching) {
    // Gives the id of the matched row, or "-" when no row matches.
    auto row = [](const std::string& path, std::optional<std::string> id) -> std::string {
        auto r = match_known_app({path, id});
        return r ? known_apps()[*r].id : "-";
    };
    EXPECT_EQ(row("/Applications/Word.app", "COM.MICROSOFT.WORD"), "word");
    // Without a bundle identifier the file name decides; the next two cases show that letter case
    // and a trailing slash do not matter.
    EXPECT_EQ(row("/Applications/ChatGPT.app", std::nullopt), "chatgpt");
    EXPECT_EQ(row("/Applications/chatgpt.APP", std::nullopt), "chatgpt");
    EXPECT_EQ(row("/Applications/ChatGPT.app/", std::nullopt), "chatgpt");
    EXPECT_EQ(row("/Applications/Slack.APP", "com.tinyspeck.slackmacgap"), "slack");
    // The identifier alone is enough when the file name says nothing.
    EXPECT_EQ(row("/Applications/Renamed.app", "com.microsoft.teams"), "teams");
    EXPECT_EQ(row("/Applications/Notepad.app", std::nullopt), "-");  // no macOS names in that row
    EXPECT_EQ(row("/Applications/Other.app", "org.example"), "-");
}

TEST(Icons, UnpremultiplyAndPng) {
    // Each colour becomes colour * 255 / alpha, rounded and capped: 100 at alpha 128 gives 199, 50
    // gives 100, and 200 at alpha 100 would be 510 and stops at 255. Pixels with alpha 0 or 255
    // stay as they are, so there is no division by zero.
    IconBuffer px = {100, 50, 0, 128, 255, 255, 255, 0, 10, 20, 30, 255, 200, 200, 200, 100};
    unpremultiply_rgba(px);
    EXPECT_EQ(
        px, (IconBuffer{199, 100, 0, 128, 255, 255, 255, 0, 10, 20, 30, 255, 255, 255, 255, 100}));

    IconBuffer icon(kIconBytes);
    for (std::size_t i = 0; i < icon.size(); ++i) icon[i] = static_cast<std::uint8_t>(i * 7);
    auto png = encode_png_rgba64(icon);
    ASSERT_TRUE(png);
    ASSERT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    // The length 13 is given because the literal holds zero bytes. It reads as width 64, height
    // 64, 8 bits per channel and colour type 6, which is RGBA.
    EXPECT_EQ(png->substr(16, 13), std::string("\0\0\0\x40\0\0\0\x40\x08\x06\0\0\0", 13));
    // The image data inflates back to filter bytes and the pixels.
    const auto idat_len = (std::uint8_t((*png)[33]) << 24) | (std::uint8_t((*png)[34]) << 16) |
                          (std::uint8_t((*png)[35]) << 8) | std::uint8_t((*png)[36]);
    EXPECT_EQ(png->substr(37, 4), "IDAT");
    std::string raw(64 * 257, '\0');
    uLongf raw_len = raw.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len,
                         reinterpret_cast<const Bytef*>(png->data() + 41), idat_len),
              Z_OK);
    EXPECT_EQ(raw_len, 64u * 257u);
    // An inflated row is one filter byte and 64 * 4 pixel bytes, 257 in all, so offset 258 is the
    // first pixel byte of the second row, byte 256 of the icon.
    EXPECT_EQ(std::uint8_t(raw[257 + 1]), icon[256]);
    // The closing chunk has no data, so its type stands just before the last four checksum bytes.
    EXPECT_EQ(png->substr(png->size() - 8, 4), "IEND");
    EXPECT_FALSE(encode_png_rgba64(IconBuffer(10)));
}

class InstalledAppsTest : public SimMac {
  protected:
    void SetUp() override {
        SimMac::SetUp();
        apps = std::make_unique<InstalledApps>(ports());
    }
    // A bundle at that path of the simulated Mac.
    fs::path bundle(const fs::path& path) {
        fs::create_directories(host(path) / "Contents");
        return path;
    }
    // Finds a row by its id; null when the list has none.
    util::Json entry(const util::Json& list, const std::string& id) {
        for (const auto& e : list)
            if (e["id"] == id) return e;
        return nullptr;
    }
    std::unique_ptr<InstalledApps> apps;
};

TEST_F(InstalledAppsTest, WalkFindsBundlesOneLevelDeepAtMost) {
    bundle("/Apps/Slack.APP");
    bundle("/Apps/Utilities/Terminal.app");
    // Two folders down is too deep, while Terminal.app one folder down is found.
    bundle("/Apps/A/B/Deep.app");
    std::ofstream(host("/Apps/notes.txt")) << "x";
    fs::create_directories(host("/Elsewhere/Linked.app"));
    // The linked folder holds a bundle, but the walk does not go through the link.
    fs::create_directory_symlink(host("/Elsewhere"), host("/Apps/Link"));
    std::vector<fs::path> found;
    walk_app_folders(*sys_.files, "/Apps", true, found);
    // Directory order is not defined, so the result is sorted before comparing.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<fs::path>{"/Apps/Slack.APP", "/Apps/Utilities/Terminal.app"}));
    found.clear();
    walk_app_folders(*sys_.files, "/missing", true, found);
    EXPECT_TRUE(found.empty());
}

TEST_F(InstalledAppsTest, AListingStopsAfterAThousandEntries) {
    fs::create_directories(host("/Big"));
    // Plain files are enough here, as the walk goes by the .app ending.
    for (int i = 0; i < 1100; ++i)
        std::ofstream(host("/Big") / ("App" + std::to_string(i) + ".app"));
    std::vector<fs::path> found;
    walk_app_folders(*sys_.files, "/Big", true, found);
    EXPECT_EQ(found.size(), 1000u);
}

TEST_F(InstalledAppsTest, ScanAnswersEveryRowWithIconsFromTheFirstCopyThatRenders) {
    auto slack = bundle("/Applications/Slack.APP");
    auto word_blank = bundle("/Applications/Word.app");
    auto word_copy = bundle("/Applications/Office/Word Copy.app");
    auto chatgpt = bundle("/Applications/ChatGPT.app");
    sys_.workspace->set_bundle(slack.string(), CfValue::of_string(u16("com.tinyspeck.slackmacgap")),
                               sim::solid_icon(255, 0, 0, 255));
    // A fully transparent icon counts as blank, so the scan has to go on to the other copy of
    // Word.
    sys_.workspace->set_bundle(word_blank.string(), CfValue::of_string(u16("COM.MICROSOFT.WORD")),
                               sim::solid_icon(0, 0, 0, 0));
    // The file name differs from the app's, so this copy is matched by its identifier.
    sys_.workspace->set_bundle(word_copy.string(), CfValue::of_string(u16("com.microsoft.Word")),
                               sim::solid_icon(0, 0, 255, 128));
    // With neither identifier nor icon the app is still found by name, and only its icon is null.
    sys_.workspace->set_bundle(chatgpt.string(), std::nullopt, std::nullopt);

    // A folder that does not exist adds nothing and does not fail the scan.
    auto list = apps->scan_installed_apps_in(main_queue_, {"/Applications", "/NoSuchFolder"});
    ASSERT_EQ(list.size(), 32u);
    EXPECT_EQ(list[0].begin().key(), "id");
    auto s = entry(list, "slack");
    EXPECT_EQ(s["installed"], true);
    ASSERT_TRUE(s["icon"].is_string());
    auto png = util::base64_decode(
        s["icon"].get<std::string>().substr(std::string("data:image/png;base64,").size()));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->substr(1, 3), "PNG");

    auto w = entry(list, "word");
    EXPECT_EQ(w["installed"], true);
    EXPECT_TRUE(w["icon"].is_string());  // from the copy whose icon is not blank

    auto c = entry(list, "chatgpt");
    EXPECT_EQ(c["installed"], true);
    EXPECT_TRUE(c["icon"].is_null());  // the generic icon draws blank here
    EXPECT_EQ(c["processNames"], util::Json::array({"chatgpt.exe", "chatgpt"}));

    auto zoom = entry(list, "zoom");
    EXPECT_EQ(
        zoom.dump(),
        R"({"id":"zoom","name":"Zoom","installed":false,"icon":null,"processNames":["zoom.exe"],"bundleIds":["us.zoom.xos"]})");
    EXPECT_EQ(sys_.workspace->draws_off_main_thread(), 0);
}

TEST_F(InstalledAppsTest, FoldersAndTheScanThroughTheBlockingPool) {
    EXPECT_EQ(application_folders(std::nullopt),
              (std::vector<fs::path>{"/Applications", "/System/Applications"}));
    EXPECT_EQ(application_folders(fs::path("/Users/ann")).back(),
              fs::path("/Users/ann/Applications"));
    // Through the pool, icons are drawn by main-queue jobs this thread runs.
    auto slack = bundle("/Users/ann/Applications/Slack.app");
    sys_.workspace->set_bundle(slack.string(), CfValue::of_string(u16("com.tinyspeck.slackmacgap")),
                               sim::solid_icon(1, 2, 3, 255));
    // Must be set before the list is asked for, since the user's own Applications folder is found
    // through HOME.
    const quillmorne::testing::ScopedEnv home("HOME", "/Users/ann");
    // The list runs on another thread because it waits for icon jobs on the main queue. This
    // thread has to keep running those jobs; a plain get() here would wait forever.
    auto future =
        std::async(std::launch::async, [&] { return apps->installed_apps_list(main_queue_); });
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        main_queue_.run_pending();
    auto list = future.get();
    ASSERT_TRUE(list);
    EXPECT_EQ(entry(list.value(), "slack")["installed"], true);
    EXPECT_EQ(sys_.workspace->draws_off_main_thread(), 0);
}

}  // namespace
}  // namespace quillmorne::macos::test
