// The track threads against the simulated devices: readiness, chunks and
// every device fault the track loop watches for.

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "logging/log.h"
#include "rig.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace quillmorne::meeting::capture {
namespace {

using testing::kMic;
using testing::kOutput;
using testing::pattern;
using testing::Rig;
using testing::signal;
using testing::SimAudioHardware;
using Kind = CaptureMessage::Kind;

// Runs the capture track loop on a thread against a simulated Mac and checks the messages it
// sends. For each table entry, run() builds a rig, applies the setup, starts the track, drives
// simulated time while draining the channel into Seen entries, fires the action once and returns
// the entries for the scenario's check. Scenarios run side by side, but their checks run one after
// another on the test thread, and the shared log is read once all have finished. Two smaller tests
// cover the size of scripted layouts and a track told to stop before it starts.
struct Seen {
    Kind kind;
    std::string text;
    std::size_t samples;
    std::uint64_t at_ms;  // simulated time since the start
};

// The setup changes the rig before the track thread starts, the action changes it while the track
// runs. Either may be null, but the check must be set because it is called without a test.
struct Scenario {
    const char* name;
    Track track;
    std::function<void(Rig&)> setup;
    // The action fires on the first pass at or after this time, so it can come slightly later than
    // written.
    std::uint64_t action_ms;
    std::function<void(Rig&)> action;
    // Comes on top of a fixed 200 ms: 2000 here means 2200 simulated milliseconds, which is why
    // checks expect 16 samples times 2200.
    std::uint64_t run_ms;
    std::function<void(const std::vector<Seen>&)> check;
};

// Touches nothing but its own rig and channel and the shared log, so several calls can run at
// once. It returns plain data and leaves the assertions to the caller's thread.
std::vector<Seen> run(const Scenario& s) {
    Rig rig;
    if (s.setup) s.setup(rig);
    auto channel = make_capture_channel();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Taken before the thread starts, so a message's time includes whatever the track spends
    // starting the device.
    const std::uint64_t origin = rig.sim.clock->uptime_raw_ns();
    auto thread = rig.thread_starts()(
        "capture-track", [&, sender = channel.sender](std::stop_token token) mutable {
            // The lambda refers to locals of run(), so the thread must be stopped before run()
            // returns. The sender is the lambda's own copy and is moved on into the track.
            run_capture_track(rig.devices, std::move(sender), stop, s.track, token);
        });
    // Drops this function's sender, so that the one handed to the thread is the only one left from
    // here.
    channel.sender.reset();
    std::vector<Seen> seen;
    bool acted = false;
    auto collect = [&] {
        // The time is that of the pass which picked a message up, not of the moment it was sent,
        // so time checks need some slack.
        const std::uint64_t now_ms = (rig.sim.clock->uptime_raw_ns() - origin) / 1'000'000;
        CaptureMessage m;
        // A zero timeout empties the queue without waiting. This happens before the action, so
        // messages already queued are recorded ahead of anything the action causes.
        while (channel.receiver.receive(*rig.sim.clock, std::chrono::nanoseconds(0), {}, m) ==
               CaptureReceiver::Outcome::Message)
            seen.push_back({m.kind, m.message, m.samples.size(), now_ms});
        if (!acted && s.action && now_ms >= s.action_ms) {
            acted = true;
            s.action(rig);
        }
        // No early end is asked for: the sample counts rely on the full duration being driven.
        return false;
    };
    rig.drive(std::chrono::milliseconds(200 + s.run_ms), collect);
    // The flag is set before the thread is stopped, so the track is told to end by both routes.
    stop->store(true);
    thread.stop();
    // Picks up what the track queued between the last pass and its end.
    collect();
    return seen;
}

std::size_t count(const std::vector<Seen>& v, Kind k) {
    std::size_t n = 0;
    for (const auto& s : v) n += s.kind == k;
    return n;
}
std::size_t samples(const std::vector<Seen>& v) {
    std::size_t n = 0;
    for (const auto& s : v) n += s.samples;
    return n;
}
// Returns a pointer into the vector, or null when no message has that kind, so callers assert on
// it before reading its fields.
const Seen* first(const std::vector<Seen>& v, Kind k) {
    for (const auto& s : v)
        if (s.kind == k) return &s;
    return nullptr;
}

// Works on a copy and lets a table entry change fields, such as the nominal rate or the bit depth,
// that the signal() helper is not given.
SimAudioHardware::Signal with(SimAudioHardware::Signal s,
                              std::function<void(SimAudioHardware::Signal&)> f) {
    f(s);
    return s;
}

TEST(CaptureTrack, DeviceFaultsAndRecoveries) {
    // The temporary home is in place before logging starts: the exact line counts at the end need
    // a log that holds this run alone.
    quillmorne::testing::TempHome home;
    logging::init_facade_with("debug");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Scenario> scenarios = {
        {"microphone: ready, then 16 kHz chunks", Track::Me, nullptr, 0, nullptr, 2000,
         [](const std::vector<Seen>& v) {
             ASSERT_FALSE(v.empty());
             EXPECT_EQ(v[0].kind, Kind::Ready);
             // 2200 ms at 16 samples per millisecond is 35,200; the margin of 700 is about 44 ms
             // of audio.
             EXPECT_NEAR(static_cast<double>(samples(v)), 16 * 2200, 700);
         }},
        {"device stops calling back: one failure after 5 s, then a retry", Track::Me, nullptr, 1000,
         [](Rig& r) { r.audio->set_delivering(kMic, false); }, 7500,
         [](const std::vector<Seen>& v) {
             auto f = first(v, Kind::Failed);
             ASSERT_NE(f, nullptr);
             EXPECT_EQ(f->text, "device stopped delivering audio");
             // Delivery stops at 1000 ms and the track waits 5 s, so 6000 ms is the earliest time;
             // 200 ms are left for pass timing.
             EXPECT_GE(f->at_ms, 6000u);
             EXPECT_LE(f->at_ms, 6200u);
             EXPECT_EQ(count(v, Kind::Ready), 2u);  // the retry starts the device again
         }},
        {"sample rate changes: the track starts over", Track::Me, nullptr, 1000,
         [](Rig& r) {
             // Two channels, as before, so the rate is the one thing that differs from the 48 kHz
             // microphone.
             r.audio->set_input_signal(kMic, signal(44100, {2}, pattern(44100, 2, {{1.0, false}})));
         },
         3000,
         [](const std::vector<Seen>& v) {
             EXPECT_EQ(count(v, Kind::Ready), 2u);
             EXPECT_EQ(count(v, Kind::Failed), 0u);
         }},
        {"channel layout changes: the track starts over", Track::Me, nullptr, 1000,
         [](Rig& r) {
             // Still 48 kHz but one channel instead of two, so a comparison of rates alone would
             // miss this change.
             r.audio->set_input_signal(kMic, signal(48000, {1}, pattern(48000, 1, {{1.0, false}})));
         },
         3000,
         [](const std::vector<Seen>& v) {
             EXPECT_EQ(count(v, Kind::Ready), 2u);
             // The whole 3200 ms would give 51,200 samples. Asking for 40,000 lets the restart
             // lose up to 700 ms, but fails if audio does not resume.
             EXPECT_GT(samples(v), 40000u);
         }},
        {"default input device changes: the track starts over on the new one", Track::Me, nullptr,
         1000,
         [](Rig& r) {
             r.audio->set_input_signal(51, signal(16000, {1}, pattern(16000, 1, {{1.0, false}})));
             // Device 51 has its signal before it becomes the default input, so the restarted
             // track finds it ready to read. The trailing space belongs to Core Audio's
             // four-character selector.
             r.audio->set_default_device(platform::four_cc("dIn "), 51);
         },
         5000, [](const std::vector<Seen>& v) { EXPECT_EQ(count(v, Kind::Ready), 2u); }},
        {"16-bit integer input: a failure every second", Track::Me,
         [](Rig& r) {
             r.audio->set_input_signal(kMic, with(signal(48000, {2}, {}), [](auto& s) {
                                           s.bits = 16;
                                           s.is_float = false;
                                       }));
         },
         0, nullptr, 3500,
         [](const std::vector<Seen>& v) {
             EXPECT_GE(count(v, Kind::Failed), 3u);
             ASSERT_NE(first(v, Kind::Failed), nullptr);
             // The flags are Core Audio's signed integer (4) and packed (8), together 0xc.
             EXPECT_EQ(first(v, Kind::Failed)->text,
                       "microphone: unsupported format (16 bit, flags 0xc)");
             EXPECT_EQ(count(v, Kind::Ready), 0u);
         }},
        {"device vanishes: failures and retries, no crash", Track::Me, nullptr, 1000,
         [](Rig& r) { r.audio->remove_object(kMic); }, 9000,
         [](const std::vector<Seen>& v) {
             EXPECT_GE(count(v, Kind::Failed), 2u);
             bool format_failure = false;
             // Looks through all the messages, since the failure that comes first may be another
             // one, and compares only the start of the text to leave the status number open.
             for (const auto& s : v)
                 format_failure |= s.text.rfind("input format: OSStatus", 0) == 0;
             EXPECT_TRUE(format_failure);
         }},
        {"NaN, Inf and out-of-range samples pass as audio", Track::Me,
         [=](Rig& r) {
             std::vector<float> bad;
             // 4800 stereo frames are 100 ms at 48 kHz. The left channel cycles through the six
             // values while the right one holds an ordinary 0.1.
             for (int i = 0; i < 4800; ++i) {
                 const float vals[] = {nan, inf, -inf, 3.5f, -7.0f, 0.25f};
                 bad.push_back(vals[i % 6]);
                 bad.push_back(0.1f);
             }
             r.audio->set_input_signal(kMic, signal(48000, {2}, bad));
         },
         0, nullptr, 1500,
         [](const std::vector<Seen>& v) {
             EXPECT_EQ(count(v, Kind::Failed), 0u);
             // Only the amount is checked, not the values: 1700 ms would give 27,200 samples.
             EXPECT_GT(samples(v), 20000u);
         }},
        {"a burst of audio is taken whole", Track::Me, nullptr, 500,
         [](Rig& r) { r.audio->burst(kMic, std::chrono::milliseconds(1500)); }, 1500,
         [](const std::vector<Seen>& v) {
             EXPECT_EQ(count(v, Kind::Failed), 0u);
             // The burst adds its 1500 ms to the 1700 ms of normal delivery, so 51,200 samples are
             // due and a dropped burst would miss by 24,000.
             EXPECT_NEAR(static_cast<double>(samples(v)), 16 * (1700 + 1500), 1000);
         }},
        {"a device far slower than its nominal rate is started over", Track::Me,
         [](Rig& r) {
             r.audio->set_input_signal(
                 kMic, with(signal(30000, {1}, {}), [](auto& s) { s.nominal_rate = 48000; }));
         },
         0, nullptr, 7800,
         [](const std::vector<Seen>& v) { EXPECT_EQ(count(v, Kind::Ready), 2u); }},
        // A nominal rate no device runs at is not the resampler's source rate:
        // 1 Hz would turn every input sample into 16,000 outputs.
        {"nominal rate of 1 Hz: the format's rate is used, then the track starts over", Track::Me,
         [](Rig& r) {
             r.audio->set_input_signal(
                 kMic, with(signal(48000, {2}, pattern(48000, 2, {{1.0, true}})),
                            [](auto& s) { s.nominal_rate = 1; }));
         },
         0, nullptr, 2000,
         [](const std::vector<Seen>& v) {
             EXPECT_EQ(count(v, Kind::Failed), 0u);
             EXPECT_GE(count(v, Kind::Ready), 2u);
             EXPECT_GT(samples(v), 0u);
             // Restarts cost audio, so the total stays below the 35,200 samples of an undisturbed
             // run.
             EXPECT_LT(samples(v), 16u * 2200);
         }},
        {"nominal rate not a number: the format's rate is used", Track::Me,
         [=](Rig& r) {
             r.audio->set_input_signal(
                 kMic, with(signal(48000, {2}, pattern(48000, 2, {{1.0, true}})),
                            [=](auto& s) { s.nominal_rate = nan; }));
         },
         0, nullptr, 2000,
         [](const std::vector<Seen>& v) {
             // Unlike the 1 Hz case there is no restart: a value that is not a number must not be
             // taken for a rate change.
             EXPECT_EQ(count(v, Kind::Ready), 1u);
             EXPECT_NEAR(static_cast<double>(samples(v)), 16 * 2200, 700);
         }},
        {"nominal rate absurdly high: no giant ring, no crash", Track::Me,
         [](Rig& r) {
             r.audio->set_input_signal(kMic, with(signal(48000, {2}, {}),
                                                  [](auto& s) { s.nominal_rate = 1e12; }));
         },
         0, nullptr, 1500,
         [](const std::vector<Seen>& v) {
             EXPECT_EQ(count(v, Kind::Failed), 0u);
             // Further restarts are allowed here; what matters is that the track becomes ready and
             // reports no failure.
             EXPECT_GE(count(v, Kind::Ready), 1u);
         }},
        {"microphone refused: reported once, then proceeds when granted", Track::Me,
         [](Rig& r) { r.sim.services.privacy->set_microphone_status(2); }, 3000,
         [](Rig& r) { r.sim.services.privacy->set_microphone_status(3); }, 5000,
         [](const std::vector<Seen>& v) {
             ASSERT_GE(v.size(), 2u);
             EXPECT_EQ(v[0].kind, Kind::Denied);
             // The refusal lasts three seconds but is told once, so waiting for permission must
             // not repeat the message.
             EXPECT_EQ(count(v, Kind::Denied), 1u);
             EXPECT_EQ(count(v, Kind::Ready), 1u);
         }},
        {"system audio through the tap, 44.1 kHz", Track::Them,
         [](Rig& r) {
             r.audio->set_system_audio(signal(44100, {2}, pattern(44100, 2, {{1.0, true}})));
         },
         0, nullptr, 2000,
         [](const std::vector<Seen>& v) {
             ASSERT_FALSE(v.empty());
             EXPECT_EQ(v[0].kind, Kind::Ready);
             // The same count as for the microphone, because 44.1 kHz input also leaves the track
             // at 16 kHz.
             EXPECT_NEAR(static_cast<double>(samples(v)), 16 * 2200, 700);
         }},
        {"tap-only aggregate refused: the tap sits behind the output's inputs", Track::Them,
         [](Rig& r) {
             r.audio->set_tap_only_refused(true);
             // Gives the output device two input streams of two channels, so four channels that
             // are not system audio come ahead of the tap's own two.
             r.audio->set_stream_layout(kOutput, platform::four_cc("inpt"), {2, 2});
             r.audio->set_system_audio(signal(48000, {2}, pattern(48000, 2, {{1.0, true}})));
         },
         0, nullptr, 1500,
         [](const std::vector<Seen>& v) {
             EXPECT_EQ(count(v, Kind::Failed), 0u);
             EXPECT_GT(samples(v), 20000u);
         }},
        {"tap class missing: fails every second", Track::Them,
         [](Rig& r) { r.audio->set_tap_description_class_present(false); }, 0, nullptr, 2500,
         [](const std::vector<Seen>& v) {
             ASSERT_NE(first(v, Kind::Failed), nullptr);
             EXPECT_EQ(first(v, Kind::Failed)->text, "process taps need macOS 14.2");
             EXPECT_GE(count(v, Kind::Failed), 2u);
         }},
        {"silent system audio while a browser plays: restart, then silent, then ready", Track::Them,
         [](Rig& r) {
             r.audio->add_audio_process(300, 4242, "com.example.browser", false, true);
             // Granted for both permission waits, then not confirmed.
             r.sim.services.privacy->set_tcc_preflight({0, 0, 2});
         },
         18'000,
         [](Rig& r) {
             // Real audio arrives after the silence was reported, which brings the last Ready.
             r.audio->set_system_audio(signal(48000, {2}, pattern(48000, 2, {{1.0, true}})));
         },
         19'000,
         [](const std::vector<Seen>& v) {
             std::vector<Kind> states;
             // Chunks are left out because their number depends on timing; the order of the other
             // messages is what counts.
             for (const auto& s : v)
                 if (s.kind != Kind::Chunk) states.push_back(s.kind);
             EXPECT_EQ(states,
                       (std::vector<Kind>{Kind::Ready, Kind::Ready, Kind::Silent, Kind::Ready}));
             auto silent = first(v, Kind::Silent);
             ASSERT_NE(silent, nullptr);
             // The first silent stretch leads to a restart and only the second to this message, so
             // it must not come early.
             EXPECT_GE(silent->at_ms, 16'000u);
         }},
        {"silent system audio with nobody playing: nothing happens", Track::Them, nullptr, 0,
         nullptr, 9'000,
         [](const std::vector<Seen>& v) {
             // One Ready after 9.2 s shows that silence alone does not restart the track; another
             // app has to be playing.
             EXPECT_EQ(count(v, Kind::Ready), 1u);
             EXPECT_EQ(count(v, Kind::Silent), 0u);
         }},
    };
    // Each scenario has a simulated Mac of its own: they run side by side.
    std::vector<std::future<std::vector<Seen>>> runs;
    // Each task keeps a reference into the table, which is declared before the futures and so
    // outlives them. The async policy gives every scenario a thread instead of running it lazily
    // inside get().
    for (const auto& s : scenarios)
        runs.push_back(std::async(std::launch::async, [&s] { return run(s); }));
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        SCOPED_TRACE(scenarios[i].name);
        // Waits for that scenario. A failed ASSERT in a check leaves only its lambda, so the
        // remaining scenarios are still checked.
        scenarios[i].check(runs[i].get());
    }
    // The track's log lines (the scenarios share one log).
    const std::string log = quillmorne::testing::read_file(logging::log_file_path());
    using quillmorne::testing::count_of;
    const std::string warn = "level=WARN target=quillmorne::meeting::mac_audio ";
    const std::string info = "level=INFO target=quillmorne::meeting::mac_audio ";
    // One scenario refuses the microphone, so a second line would mean the track logs on every
    // retry.
    EXPECT_EQ(count_of(log, warn + "[meeting] capture track Me: permission Denied\n"), 1u);
    EXPECT_EQ(count_of(log, warn + "[meeting] system audio stays silent while other apps play\n"), 1u);
    // At least once rather than exactly once, since scenarios with the same device format write
    // the same line.
    for (const char* line : {
             "[meeting] microphone at 48000 Hz, 2 channels\n",
             "[meeting] capture track Me starts over: default device changed\n",
             "[meeting] capture track Me starts over: sample rate changed from 48000 to 44100 Hz\n",
             "[meeting] capture track Me starts over: sample rate changed from 48000 to 1 Hz\n",
             "[meeting] capture track Me starts over: the device's channel layout changed\n",
             "[meeting] capture track Them starts over: system audio stays silent while other apps play\n",
             "[meeting] system audio tap at 44100 Hz, 2 channels, 0 own processes left out\n",
             "[meeting] system audio tap at 48000 Hz, 2 channels (behind the output device's inputs), "
             "0 own processes left out\n",
         })
        EXPECT_GE(count_of(log, info + line), 1u) << line;
    EXPECT_GE(count_of(log, info + "[meeting] tap-only aggregate refused (aggregate device: OSStatus "),
              1u);
    // The measured rate moves a little with the passes' timing: 30000 give or take.
    const auto slow = log.find(info + "[meeting] capture track Me starts over: delivers about ");
    ASSERT_NE(slow, std::string::npos);
    const auto line_end = log.find('\n', slow);
    const std::string line = log.substr(slow, line_end - slow);
    EXPECT_NE(line.find(" frames per second at 48000 Hz"), std::string::npos) << line;
    // Skips the six characters of "about "; stod then reads the digits and ignores the text after
    // them.
    const auto number = line.substr(line.find("about ") + 6);
    EXPECT_NEAR(std::stod(number), 30000, 500) << line;
}

// Every callback builds every buffer of the layout: a scripted layout of
// thousands of channels would cost gigabytes per callback.
TEST(SimulatedDevices, ScriptedLayoutsStaySmall) {
    Rig rig;
    using platform::sim::Json;
    struct Case {
        Json buffers;
        bool accepted;
    };
    // The accepted layouts hold 4 and 256 channels. Both refused ones hold 512, once in two wide
    // buffers and once in 128 narrow ones, so neither shape gets past the limit.
    for (const auto& c : std::vector<Case>{{Json::array({2, 2}), true},
                                           {Json::array({128, 128}), true},
                                           {Json::array({256, 256}), false},
                                           {Json(std::vector<int>(128, 4)), false}}) {
        SCOPED_TRACE(c.buffers.dump());
        const Json args{{"device", 50}, {"rate", 48000}, {"buffers", c.buffers},
                        {"framesPerCallback", 16384}};
        // The same arguments go to the microphone and to the system audio, which must agree on
        // what they accept.
        EXPECT_EQ(rig.sim.world->handle("audio.set_input_signal", args).ok(), c.accepted);
        EXPECT_EQ(rig.sim.world->handle("audio.set_system_audio", args).ok(), c.accepted);
    }
}

TEST(CaptureTrack, StopBeforeStartAsksForNothing) {
    Rig rig;
    rig.sim.services.privacy->set_microphone_status(0);  // would ask
    auto channel = make_capture_channel();
    auto stop = std::make_shared<std::atomic<bool>>(true);
    // Called on the test's own thread with nothing driving the simulated clock, so the track has
    // to notice the flag and return by itself.
    run_capture_track(rig.devices, channel.sender, stop, Track::Me);
    EXPECT_EQ(rig.sim.services.privacy->microphone_requests(), 0);
}

}  // namespace
}  // namespace quillmorne::meeting::capture
