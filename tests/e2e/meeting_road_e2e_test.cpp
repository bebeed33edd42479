// One whole meeting through the real program, as the meeting page plays it,
// against the service stand-in: signed in by e-mail, spoken words (espeak-ng)
// on the microphone and on the system audio, segments of both tracks, the
// recording finished into the account's folder (a FLAC that flac accepts and
// that decodes to the recorded audio, and the screen frames), read back,
// stored as a meeting record, listed, found and deleted with its folder.
// Then the same meeting killed with SIGKILL during the capture and during
// the finish: the next start loses none of the recorded audio, records
// afresh, and leaves no half-finished folder behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e/process.h"
#include "support/spoken.h"
#include "support/temp_home.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/sha256.h"

using namespace quillmorne;
using namespace quillmorne::testing;
namespace fs = std::filesystem;
using util::Json;

namespace {
namespace road {

constexpr auto kAnswerPatience = std::chrono::seconds(20);
constexpr auto kSpeechPatience = std::chrono::seconds(30);

const char* const kMine = "Please send the quarterly budget report before Friday.";
const char* const kTheirs = "Thank you, I will review the marmalade figures this afternoon.";

bool on_path(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        auto end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(at, end - at)) / tool;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Runs a command line (fixed texts and the test's own paths only); its exit code.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The bytes of a binary answer as the stdio driver writes it.
std::optional<std::string> answer_bytes(const Json& value) {
    if (!value.is_object() || !value.contains("bytes") || !value["bytes"].is_array())
        return std::nullopt;
    std::string out;
    for (const auto& b : value["bytes"]) out.push_back(static_cast<char>(b.get<int>()));
    return out;
}

// The raw 16-bit samples a FLAC file decodes to (flac itself decodes it).
std::optional<std::string> decoded_flac(const fs::path& flac) {
    const fs::path raw = flac.string() + ".raw";
    if (run("flac -d -s -f --force-raw-format --endian=little --sign=signed -o '" + raw.string() +
            "' '" + flac.string() + "'") != 0)
        return std::nullopt;
    auto bytes = read_file(raw);
    fs::remove(raw);
    return bytes;
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

std::uint64_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

struct SegmentSeen {
    int track = 0;
    std::uint64_t start_ms = 0;
};

class MeetingRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        // The road needs real speech and the reference FLAC tool; CI installs
        // them (scripts/install-deps), so their absence is a failure here.
        for (const char* tool : {"espeak-ng", "sox", "flac"})
            ASSERT_TRUE(on_path(tool)) << tool << " is missing: run scripts/install-deps";
        // One speech and one stand-in serve every meeting of the suite.
        if (mine_.empty()) mine_ = spoken(kMine);
        if (theirs_.empty()) theirs_ = spoken(kTheirs);
        ASSERT_GE(mine_.size(), 16000u) << "espeak-ng made no speech";
        ASSERT_GE(theirs_.size(), 16000u) << "espeak-ng made no speech";

        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        // Three seconds that loop: the microphone speaks first, the far end after.
        std::ofstream(home_ / "world.jsonl") << Json{{"sim", "audio.set_input_signal"},
                                                     {"args",
                                                      {{"device", 50},
                                                       {"rate", 16000},
                                                       {"buffers", {1}},
                                                       {"samples", track(mine_, 0.1, 1.2, 3.0)}}}}
                                                    .dump()
                                             << "\n"
                                             << Json{{"sim", "audio.set_system_audio"},
                                                     {"args",
                                                      {{"rate", 16000},
                                                       {"buffers", {1}},
                                                       {"samples", track(theirs_, 1.5, 1.2, 3.0)}}}}
                                                    .dump()
                                             << "\n";
        // Screen recording allowed, for the screen frames.
        std::ofstream(home_ / "world.jsonl", std::ios::app)
            << Json{{"sim", "privacy.set_screen_capture"}, {"args", {{"granted", true}}}}.dump()
            << "\n";

        // The stand-in on the port the development program's profile names.
        if (!standin_) {
            const fs::path standin_dir = QM_E2E_STANDIN_DIR;
            fs::create_directories(standin_dir);
            fs::remove(standin_dir / "ca.pem");
            fs::remove(standin_dir / "update-key.pub");
            auto standin = std::make_unique<Child>(
                QM_STANDIN_PROGRAM,
                std::vector<std::string>{"--port", QM_E2E_STANDIN_PORT, "--ca-file",
                                         (standin_dir / "ca.pem").string(), "--update-key-file",
                                         (standin_dir / "update-key.pub").string()},
                std::vector<std::pair<std::string, std::string>>{});
            const auto origin = standin->next_line(kAnswerPatience);
            ASSERT_TRUE(origin) << standin->error_output();
            ASSERT_EQ(*origin, std::string("https://127.0.0.1:") + QM_E2E_STANDIN_PORT);
            standin_ = std::move(standin);
        }

        // The program in a bundle-like folder whose channel file picks the
        // development profile.
        const fs::path contents = home_ / "build" / "Contents";
        fs::create_directories(contents / "MacOS");
        fs::create_directories(contents / "Resources" / "channel");
        std::ofstream(contents / "Resources" / "channel" / "channel.json")
            << R"({"environment": "development"})";
        program_ = contents / "MacOS" / "quillmorne";
        std::error_code ec;
        fs::create_hard_link(QM_E2E_DEV_BINARY, program_, ec);
        if (ec) fs::copy_file(QM_E2E_DEV_BINARY, program_);
    }

    // Other suites of this program start stand-ins on the same port.
    static void TearDownTestSuite() { standin_.reset(); }

    fs::path data() const {
        return home_ / "Library" / "Application Support" / "de.quillmorne.desktop.dev";
    }
    fs::path scratch() const { return data() / "meeting-recording"; }
    fs::path account_recordings() const { return data() / "meeting-recordings" / scope_; }
    std::string log() const { return read_file(data() / "logs" / "quillmorne.log"); }

    std::unique_ptr<Child> launch() {
        segments_.clear();
        events_.clear();
        auto child = std::make_unique<Child>(
            program_.string(), std::vector<std::string>{},
            std::vector<std::pair<std::string, std::string>>{
                {"HOME", home_.string()},
                {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                {"XDG_CACHE_HOME", (home_ / ".cache").string()},
                {"QUILLMORNE_SHELL", "headless"},
                {"QUILLMORNE_LOG", "info"},
                {"QUILLMORNE_SIM_SCRIPT", (home_ / "world.jsonl").string()},
                // No desktop key store: the sign-in is kept for the run only.
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus").string()}});
        EXPECT_TRUE(child->started());
        return child;
    }

    void keep(Json event) {
        if (event["event"] == "meeting://segment") {
            const auto& p = event["payload"];
            segments_.push_back({p["track"].get<int>(), p["startMs"].get<std::uint64_t>()});
        }
        events_.push_back(std::move(event));
    }
    // Sends a page call from "main" and waits for its answer; events on the
    // way are kept.
    Json call(Child& child, const std::string& cmd, Json args = Json::object()) {
        send(child, cmd, std::move(args));
        return answer(child, next_id_);
    }
    int send(Child& child, const std::string& cmd, Json args = Json::object()) {
        const int id = ++next_id_;
        child.send(
            Json{{"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}, {"id", id}}.dump());
        return id;
    }
    Json answer(Child& child, int id) {
        while (auto line = child.next_line(kAnswerPatience)) {
            auto parsed = util::parse_strict(*line);
            if (!parsed.ok()) continue;
            if (parsed->contains("event")) {
                keep(std::move(*parsed));
                continue;
            }
            if (parsed->value("id", -1) == id) return *parsed;
        }
        ADD_FAILURE() << "no answer to call " << id << "; stderr: " << child.error_output();
        return Json();
    }
    // The answer's value, which must be a success.
    Json ok(Child& child, const std::string& cmd, Json args = Json::object()) {
        auto a = call(child, cmd, std::move(args));
        EXPECT_EQ(a["ok"], true) << cmd << ": " << a.dump() << "\n" << log();
        return a["value"];
    }

    // Reads events until `done` or the patience runs out (the program's clock
    // follows the host's, so speech takes real time to arrive).
    bool events_until(Child& child, const std::function<bool()>& done,
                      std::chrono::seconds patience = kSpeechPatience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            if (auto line = child.next_line(std::chrono::milliseconds(200)))
                if (auto parsed = util::parse_strict(*line);
                    parsed.ok() && parsed->contains("event"))
                    keep(std::move(*parsed));
        return done();
    }
    std::size_t segments_on(int track) const {
        std::size_t n = 0;
        for (const auto& s : segments_) n += s.track == track;
        return n;
    }
    std::optional<SegmentSeen> first_on(int track) const {
        for (const auto& s : segments_)
            if (s.track == track) return s;
        return std::nullopt;
    }
    std::size_t events_named(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events_) n += e["event"] == name;
        return n;
    }

    // Signs in by e-mail unless the program still holds a session; keeps the
    // account's scope key (the folder name of its recordings).
    void sign_in(Child& app) {
        auto session = ok(app, "auth_get_session");
        if (session.value("authenticated", false) != true) {
            const auto account = Json{{"email", "person@example.test"},
                                      {"password", "correct horse battery staple"}};
            auto signed_in = call(app, "auth_sign_in_email", account);
            if (signed_in["ok"] != true)  // a busy machine may time out one step
                signed_in = call(app, "auth_sign_in_email", account);
            ASSERT_EQ(signed_in["ok"], true) << signed_in.dump() << "\n" << log();
            session = ok(app, "auth_get_session");
        }
        ASSERT_EQ(session["authenticated"], true) << session.dump();
        ASSERT_TRUE(session["subject"].is_string()) << session.dump();
        scope_ = util::sha256_hex(session["subject"].get<std::string>()).substr(0, 32);
    }

    // Starts a recorded capture and waits for new speech segments on both
    // tracks.
    void record_speech(Child& app, bool screen) {
        const auto started =
            call(app, "meeting_capture_start", {{"screen", screen}, {"record", true}});
        ASSERT_EQ(started, (Json{{"id", next_id_}, {"ok", true}, {"value", nullptr}}))
            << started.dump() << "\n"
            << log();
        const std::size_t mine = segments_on(0), theirs = segments_on(1);
        ASSERT_TRUE(
            events_until(app, [&] { return segments_on(0) > mine && segments_on(1) > theirs; }))
            << segments_on(0) << " / " << segments_on(1) << "\n"
            << log();
    }

    void quit(std::unique_ptr<Child>& app) {
        app->close_input();
        EXPECT_EQ(app->wait_exit(kAnswerPatience), 0) << app->error_output();
    }

    // The account's finished recordings and staging folders, without the
    // folder of recordings left by crashed runs.
    std::vector<std::string> finished_entries() const {
        auto names = entries_of(account_recordings());
        std::erase(names, std::string("leftovers.d"));
        return names;
    }

    // No finish left a hidden staging folder among the account's recordings.
    void expect_no_staging() {
        for (const auto& name : entries_of(account_recordings()))
            EXPECT_NE(name[0], '.') << "left behind: " << name;
    }

    TempDir home_dir_{"qm-e2e-meeting-road"};
    fs::path home_ = home_dir_.path();
    fs::path program_;
    static inline std::unique_ptr<Child> standin_;
    static inline std::vector<float> mine_, theirs_;
    std::string scope_;
    int next_id_ = 0;
    std::vector<SegmentSeen> segments_;
    std::vector<Json> events_;
};

TEST_F(MeetingRoad, AMeetingIsRecordedFinishedStoredFoundAndDeleted) {
    auto app = launch();
    sign_in(*app);
    if (HasFatalFailure()) return;
    // Screen context needs the meeting window on a display.
    EXPECT_EQ(ok(*app, "meeting_open_window", {{"protected", false}}), Json());
    record_speech(*app, true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(ok(*app, "meeting_capture_stop"), Json());
    // The kept screen frames end with the screen capture; the recording stays.
    EXPECT_FALSE(fs::exists(data() / "meeting-frames"));
    const std::string pcm = read_file(scratch() / "audio.pcm");
    EXPECT_GT(pcm.size(), 32'000u);  // more than a second of mixed speech
    const auto scratch_frames = entries_of(scratch() / "frames");
    EXPECT_FALSE(scratch_frames.empty()) << log();

    // Finishing: FLAC and frames in the account's folder, the scratch gone.
    const auto finished = ok(*app, "meeting_recording_finish", {{"id", "road-1"}});
    ASSERT_TRUE(finished.is_object()) << finished.dump();
    const fs::path folder = account_recordings() / "road-1";
    const auto flac = read_file(folder / "audio.flac");
    EXPECT_EQ(finished.dump(), Json({{"durationMs", pcm.size() / 2 * 1000 / 16000},
                                     {"frames", scratch_frames.size()},
                                     {"bytes", flac.size()}})
                                   .dump());
    EXPECT_EQ(entries_of(folder), (std::vector<std::string>{"audio.flac", "frames"}));
    EXPECT_EQ(run("flac -t -s '" + (folder / "audio.flac").string() + "'"), 0);
    EXPECT_EQ(decoded_flac(folder / "audio.flac"), pcm);
    EXPECT_EQ(entries_of(folder / "frames"), scratch_frames);
    EXPECT_FALSE(fs::exists(scratch()));
    expect_no_staging();

    // Read back as the page does.
    const auto audio = ok(*app, "meeting_recording_audio", {{"id", "road-1"}});
    EXPECT_EQ(answer_bytes(audio), flac) << audio.dump().substr(0, 200);
    const auto frames = ok(*app, "meeting_recording_frames", {{"id", "road-1"}});
    ASSERT_TRUE(frames.is_array());
    ASSERT_EQ(frames.size(), scratch_frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        ASSERT_EQ(frame.size(), 2u);
        EXPECT_EQ(frame.begin().key(), "atMs");
        char name[32];
        std::snprintf(name, sizeof name, "%010llu.jpg",
                      static_cast<unsigned long long>(frame["atMs"].get<std::uint64_t>()));
        EXPECT_EQ(name, scratch_frames[i]);
        EXPECT_EQ(util::base64_decode(frame["jpeg"].get<std::string>()),
                  read_file(folder / "frames" / name));
    }

    // The page's record of the meeting, built from the segments.
    const auto mine = first_on(0);
    const auto theirs = first_on(1);
    ASSERT_TRUE(mine && theirs);
    const Json data{
        {"lines",
         Json::array({{{"track", 0}, {"start_ms", mine->start_ms}, {"name", "Me"}, {"text", kMine}},
                      {{"track", 1},
                       {"start_ms", theirs->start_ms},
                       {"name", "Them"},
                       {"text", kTheirs}}})},
        {"call", {{"app", "Zoom"}}},
        {"report",
         {{"summary", "The budget report is due on Friday."},
          {"tasks", Json::array({"Send the report", "Review the figures"})}}},
        {"recording", finished},
        {"projectId", ""}};
    const auto duration = finished["durationMs"].get<std::int64_t>();
    const Json record{{"id", "road-1"},
                      {"title", "Budget review"},
                      {"startedAt", 1'767'225'600'000},
                      {"durationMs", duration},
                      {"summary", "Report due Friday; figures reviewed."},
                      {"data", data}};
    EXPECT_EQ(ok(*app, "meeting_store_save", {{"record", record}}), Json());
    ASSERT_TRUE(events_until(
        *app, [&] { return events_named("meeting://saved") > 0; }, std::chrono::seconds(5)));
    for (const auto& e : events_)
        if (e["event"] == "meeting://saved") {
            EXPECT_EQ(e["target"], "main");
            EXPECT_EQ(e["payload"], "road-1");
        }

    const auto listed = ok(*app, "meeting_store_list");
    EXPECT_EQ(listed.dump(), Json::array({{{"id", "road-1"},
                                           {"title", "Budget review"},
                                           {"startedAt", 1'767'225'600'000},
                                           {"durationMs", duration},
                                           {"summary", "Report due Friday; figures reviewed."},
                                           {"meta",
                                            {{"participants", Json::array({"Me", "Them"})},
                                             {"app", "Zoom"},
                                             {"tasks", 2},
                                             {"recording", true},
                                             {"project", nullptr}}}}})
                                 .dump());

    // A word of each speaker, in capitals: the hits in the order of the
    // places, with the stored letters.
    EXPECT_EQ(ok(*app, "meeting_store_search", {{"query", " MARMALADE "}}).dump(),
              Json::array({{{"id", "road-1"},
                            {"kind", "line"},
                            {"text", std::string("Them: ") + kTheirs},
                            {"atMs", theirs->start_ms}}})
                  .dump());
    EXPECT_EQ(
        ok(*app, "meeting_store_search", {{"query", "Budget"}}).dump(),
        Json::array(
            {{{"id", "road-1"}, {"kind", "title"}, {"text", "Budget review"}, {"atMs", nullptr}},
             {{"id", "road-1"},
              {"kind", "summary"},
              {"text", "The budget report is due on Friday."},
              {"atMs", nullptr}},
             {{"id", "road-1"},
              {"kind", "line"},
              {"text", std::string("Me: ") + kMine},
              {"atMs", mine->start_ms}}})
            .dump());
    EXPECT_EQ(ok(*app, "meeting_store_search", {{"query", "kumquat"}}), Json::array());

    // Read back with the members sorted by key.
    const auto got = ok(*app, "meeting_store_get", {{"id", "road-1"}});
    EXPECT_EQ(got.dump(), nlohmann::json::parse(data.dump()).dump());

    // Deleting takes the row and the recording folder.
    EXPECT_EQ(ok(*app, "meeting_store_delete", {{"id", "road-1"}}), Json());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(ok(*app, "meeting_store_list"), Json::array());
    EXPECT_EQ(ok(*app, "meeting_store_search", {{"query", "marmalade"}}), Json::array());
    EXPECT_EQ(ok(*app, "meeting_store_get", {{"id", "road-1"}}), Json());
    const auto gone = call(*app, "meeting_recording_audio", {{"id", "road-1"}});
    EXPECT_EQ(gone["ok"], false);
    EXPECT_EQ(gone["value"], "quillmorne_error:meeting:no_recording");
    EXPECT_EQ(ok(*app, "meeting_recording_frames", {{"id", "road-1"}}), Json::array());
    quit(app);
}

// A meeting killed with SIGKILL twice, as a crash would end it. First in the
// middle of the capture (after a stop and a new start, which goes on after
// the first capture's audio and leaves it as it was): the next start sets
// all of it aside whole and records into a fresh file of its own. Then while
// that recording is being finished: whatever moment the kill hits, the audio
// is whole in one place (the finished FLAC, or the scratch recording that
// the next start sets aside), and the next start removes a half-built folder.
TEST_F(MeetingRoad, KillsDuringTheCaptureAndTheFinishLoseNoRecordedAudio) {
    auto app = launch();
    sign_in(*app);
    if (HasFatalFailure()) return;
    record_speech(*app, false);
    if (HasFatalFailure()) return;
    EXPECT_EQ(ok(*app, "meeting_capture_stop"), Json());
    const std::string first = read_file(scratch() / "audio.pcm");
    ASSERT_GT(first.size(), 32'000u);
    record_speech(*app, false);  // the same recording goes on
    if (HasFatalFailure()) return;
    const std::string both = read_file(scratch() / "audio.pcm");
    ASSERT_GT(both.size(), first.size());
    EXPECT_EQ(both.substr(0, first.size()), first);
    const auto old_inode = inode_of(scratch() / "audio.pcm");
    ::kill(app->pid(), SIGKILL);
    ASSERT_EQ(app->wait_exit(kAnswerPatience), 128 + SIGKILL);
    const std::string killed = read_file(scratch() / "audio.pcm");
    ASSERT_GE(killed.size(), both.size());

    // Second run: the earlier audio moves aside, the new meeting records
    // into a file of its own and is killed while it is being finished.
    app = launch();
    sign_in(*app);
    if (HasFatalFailure()) return;
    record_speech(*app, false);
    if (HasFatalFailure()) return;
    // It was recorded for the signed-in account: it waits among its leftovers.
    const fs::path kept = account_recordings() / "leftovers.d" / "1";
    ASSERT_TRUE(fs::exists(kept / "audio.pcm")) << log();
    EXPECT_NE(log().find("[meeting] a recording left by an earlier run was kept as "
                         "leftover 1 of its account"),
              std::string::npos);
    EXPECT_EQ(inode_of(kept / "audio.pcm"), old_inode);
    EXPECT_NE(inode_of(scratch() / "audio.pcm"), old_inode);
    EXPECT_EQ(ok(*app, "meeting_capture_stop"), Json());
    EXPECT_EQ(read_file(kept / "audio.pcm"), killed);  // nothing of the new meeting in it
    const std::string pcm = read_file(scratch() / "audio.pcm");
    ASSERT_GT(pcm.size(), 32'000u);

    send(*app, "meeting_recording_finish", {{"id", "cut-short"}});
    // Kill as soon as the finish shows on disk (its hidden staging folder,
    // or the finished folder when it was quicker than this look).
    bool staging_seen = false;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto names = finished_entries();
        if (!names.empty()) {
            staging_seen = names.front()[0] == '.';
            break;
        }
        std::this_thread::yield();
    }
    ::kill(app->pid(), SIGKILL);
    ASSERT_EQ(app->wait_exit(kAnswerPatience), 128 + SIGKILL);
    RecordProperty("killed_while_staging", staging_seen ? 1 : 0);
    const auto after_kill = finished_entries();
    const bool left_staging = !after_kill.empty() && after_kill.front()[0] == '.';

    // Third run: start-up removes what the interrupted finish was building.
    app = launch();
    sign_in(*app);
    if (HasFatalFailure()) return;
    expect_no_staging();
    if (left_staging) {
        EXPECT_NE(log().find("[meeting] unfinished recording folders removed: 1"),
                  std::string::npos);
    }
    const fs::path flac = account_recordings() / "cut-short" / "audio.flac";
    const bool finished = fs::exists(flac);
    if (finished) {
        EXPECT_EQ(run("flac -t -s '" + flac.string() + "'"), 0);
        EXPECT_EQ(decoded_flac(flac), pcm);
    }
    // A scratch recording still on disk is the whole of it, and the next
    // start keeps it apart from the new one.
    const bool scratch_left = fs::exists(scratch() / "audio.pcm");
    EXPECT_TRUE(finished || scratch_left);
    if (scratch_left) {
        EXPECT_EQ(read_file(scratch() / "audio.pcm"), pcm);
    }
    record_speech(*app, false);
    if (HasFatalFailure()) return;
    if (scratch_left) {
        EXPECT_EQ(read_file(account_recordings() / "leftovers.d" / "2" / "audio.pcm"), pcm)
            << log();
    } else {
        EXPECT_FALSE(fs::exists(account_recordings() / "leftovers.d" / "2"));
    }
    EXPECT_EQ(ok(*app, "meeting_capture_stop"), Json());
    const std::string fresh = read_file(scratch() / "audio.pcm");
    ASSERT_GT(fresh.size(), 0u);
    // The page finishes the same meeting again: the new audio takes its place.
    const auto again = ok(*app, "meeting_recording_finish", {{"id", "cut-short"}});
    ASSERT_TRUE(again.is_object()) << again.dump();
    EXPECT_EQ(again["durationMs"], fresh.size() / 2 * 1000 / 16000);
    EXPECT_EQ(run("flac -t -s '" + flac.string() + "'"), 0);
    EXPECT_EQ(decoded_flac(flac), fresh);
    EXPECT_EQ(read_file(kept / "audio.pcm"), killed);
    expect_no_staging();
    quit(app);
}

}  // namespace road
}  // namespace
