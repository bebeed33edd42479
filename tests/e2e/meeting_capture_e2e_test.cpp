// A meeting captured by the real binary on the headless shell: spoken words
// (espeak-ng) play into the simulated microphone and system audio, the
// capture sends levels and segments of both tracks and records them; a kill
// -9 in the middle of the meeting loses none of the recorded audio: the next
// start sets it aside whole and records afresh.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/process.h"
#include "support/spoken.h"
#include "support/temp_home.h"
#include "util/json.h"

using namespace quillmorne;
using namespace quillmorne::testing;
namespace fs = std::filesystem;
using util::Json;

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class MeetingCaptureRun : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
    }

    fs::path data() const {
        return home_ / "Library" / "Application Support" / "de.quillmorne.desktop";
    }
    std::string log() const { return read_all(data() / "logs" / "quillmorne.log"); }

    std::unique_ptr<Child> launch() {
        std::vector<std::pair<std::string, std::string>> env{
            {"HOME", home_.string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"QUILLMORNE_SHELL", "headless"},
            {"QUILLMORNE_LOG", "info"},
            {"QUILLMORNE_SIM_SCRIPT", (home_ / "world.jsonl").string()}};
        auto child = std::make_unique<Child>(QM_BINARY, std::vector<std::string>{}, env);
        EXPECT_TRUE(child->started());
        return child;
    }

    void keep(const Json& event) {
        const auto name = event["event"].get<std::string>();
        if (name == "meeting://levels" && !first_levels_)
            first_levels_ = std::chrono::steady_clock::now();
        if (name == "meeting://segment") ++segments_[event["payload"]["track"].get<int>() & 1];
    }
    Json call(Child& child, const std::string& cmd, Json args = Json::object()) {
        const int id = ++next_id_;
        child.send(
            Json{{"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}, {"id", id}}.dump());
        while (auto line = child.next_line(std::chrono::seconds(20))) {
            auto parsed = util::parse_strict(*line);
            if (!parsed.ok()) continue;
            if (parsed->contains("event")) {
                keep(*parsed);
                continue;
            }
            if (parsed->value("id", -1) == id) return *parsed;
        }
        ADD_FAILURE() << "no answer to " << cmd << "; stderr: " << child.error_output();
        return Json();
    }
    // Reads events (real time: the binary's clock follows the host's) until
    // `done` or the patience runs out.
    bool read_events_until(Child& child, const std::function<bool()>& done,
                           std::chrono::seconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            if (auto line = child.next_line(std::chrono::milliseconds(200)))
                if (auto parsed = util::parse_strict(*line);
                    parsed.ok() && parsed->contains("event"))
                    keep(*parsed);
        return done();
    }

    TempDir home_dir_{"qm-e2e-meeting"};
    fs::path home_ = home_dir_.path();
    int next_id_ = 0;
    std::optional<std::chrono::steady_clock::time_point> first_levels_;
    int segments_[2] = {0, 0};
};

TEST_F(MeetingCaptureRun, SpeechOnBothTracksIsSegmentedRecordedAndSurvivesAKill) {
    const auto me = spoken("Please send the report before the meeting on Friday.");
    const auto them = spoken("Thank you, I will look at it this afternoon.");
    if (me.size() < 16000 || them.size() < 16000)
        GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
    // Five seconds that loop: the microphone speaks first, the far end after.
    std::ofstream(home_ / "world.jsonl")
        << Json{{"sim", "audio.set_input_signal"},
                {"args",
                 {{"device", 50},
                  {"rate", 16000},
                  {"buffers", {1}},
                  {"samples", track(me, 0.2, 2.2, 5.0)}}}}
               .dump()
        << "\n"
        << Json{{"sim", "audio.set_system_audio"},
                {"args",
                 {{"rate", 16000}, {"buffers", {1}}, {"samples", track(them, 2.7, 2.0, 5.0)}}}}
               .dump()
        << "\n";

    auto app = launch();
    // Up and answering first, so the figure below is the capture's own.
    ASSERT_EQ(call(*app, "meeting_screen_now")["ok"], true);
    const auto asked = std::chrono::steady_clock::now();
    auto started = call(*app, "meeting_capture_start", {{"screen", false}, {"record", true}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    ASSERT_TRUE(read_events_until(
        *app, [&] { return segments_[0] >= 1 && segments_[1] >= 1; }, std::chrono::seconds(30)))
        << segments_[0] << " / " << segments_[1] << "\n"
        << log();
    ASSERT_TRUE(first_levels_);
    const auto to_levels =
        std::chrono::duration_cast<std::chrono::milliseconds>(*first_levels_ - asked);
    RecordProperty("first_levels_ms", static_cast<int>(to_levels.count()));
    std::fprintf(stderr, "capture start to the first levels: %lld ms\n",
                 static_cast<long long>(to_levels.count()));

    EXPECT_EQ(call(*app, "meeting_capture_stop")["ok"], true);
    const fs::path scratch = data() / "meeting-recording";
    const auto recorded = fs::file_size(scratch / "audio.pcm");
    EXPECT_GT(recorded, 32'000u);  // more than a second of mixed speech
    // Finishing needs a signed-in account: the recording stays open.
    auto finish = call(*app, "meeting_recording_finish", {{"id", "e2e-1"}});
    EXPECT_EQ(finish["value"], "quillmorne_error:sign_in_required:required") << finish.dump();
    EXPECT_EQ(fs::file_size(scratch / "audio.pcm"), recorded);

    // The meeting goes on into the same recording, then the process dies.
    ASSERT_EQ(call(*app, "meeting_capture_start", {{"screen", false}, {"record", true}})["ok"],
              true);
    const int before = segments_[0] + segments_[1];
    ASSERT_TRUE(read_events_until(
        *app, [&] { return segments_[0] + segments_[1] >= before + 2; }, std::chrono::seconds(30)));
    ::kill(app->pid(), SIGKILL);
    EXPECT_EQ(app->wait_exit(std::chrono::seconds(8)), 128 + SIGKILL);
    const std::string on_disk = read_all(scratch / "audio.pcm");
    ASSERT_GE(on_disk.size(), recorded);

    // A new run: the next start keeps that audio whole and records afresh.
    app = launch();
    ASSERT_EQ(call(*app, "meeting_capture_start", {{"screen", false}, {"record", true}})["ok"],
              true);
    const fs::path kept = data() / "meeting-recording-left-1";
    ASSERT_TRUE(fs::exists(kept / "audio.pcm")) << log();
    EXPECT_EQ(read_all(kept / "audio.pcm"), on_disk);
    EXPECT_NE(log().find("[meeting] a recording left by an earlier run was kept as "
                         "meeting-recording-left-1"),
              std::string::npos);
    EXPECT_EQ(call(*app, "meeting_capture_stop")["ok"], true);
    EXPECT_EQ(read_all(kept / "audio.pcm"), on_disk);
    app->close_input();
    EXPECT_EQ(app->wait_exit(std::chrono::seconds(15)), 0);
}

}  // namespace
