// Output mute and media pause, and their restore.
#include "macos/output_mute.h"

#include "support.h"

namespace quillmorne::macos::test {
namespace {

using platform::four_cc;
using namespace std::chrono_literals;

// Element 0 is the device's main control; channels are numbered from 1.
const platform::AudioPropertyAddress kMuteOut{four_cc("mute"), four_cc("outp"), 0};
platform::AudioPropertyAddress volume_out(std::uint32_t element) {
    return {four_cc("volm"), four_cc("outp"), element};
}

class OutputMuteTest : public SimMac {
  protected:
    void SetUp() override {
        SimMac::SetUp();
        // The bridge is made before the mute, whose query callback reads this pointer at each
        // call.
        bridge = std::make_unique<MediaBridge>(ports(), "/tmp/t");
        mute = std::make_unique<OutputMute>(
            ports(), [this] { return bridge->query(); }, log_sink());
    }
    void TearDown() override {
        // A re-apply may still be waiting on the clock, so the mute is destroyed while the
        // simulated machine it uses still exists.
        mute.reset();
        SimMac::TearDown();
    }
    // With media playing, a mute sleeps on the test clock after posting its key, and that clock
    // has to be moved for it to go on. The plain calls in the re-apply test have nothing playing.
    util::Result<bool> do_mute() {
        return drive([&] { return mute->mute_system_output(); });
    }
    util::Result<bool> do_restore() {
        return drive([&] { return mute->restore_output_and_media(); });
    }
    // Counts events, not presses: one press of the media key is two, down and up.
    std::size_t keys() { return sys_.input->posted().size(); }
    // The device must have a mute control, since the value is dereferenced unchecked.
    std::uint32_t device_mute(platform::AudioObjectId d) { return *sys_.audio->u32(d, kMuteOut); }
    // A device without a mute control.
    void volume_only_device(platform::AudioObjectId d) {
        sys_.audio->remove(40, kMuteOut);
        sys_.audio->set_default_device(four_cc("dOut"), d);
    }
    // Compares whole lines, so a changed prefix or an added word makes the check fail.
    bool contains_line(const std::string& line) {
        for (const auto& l : log())
            if (l == line) return true;
        return false;
    }

    std::unique_ptr<MediaBridge> bridge;
    std::unique_ptr<OutputMute> mute;
};

TEST_F(OutputMuteTest, RestoreWithoutMuteAnswersFalseAndPostsNothing) {
    auto restored = do_restore();
    // A result converts to true when the call succeeded, whatever its value. "Nothing to restore"
    // is therefore a success that carries false, and both need their own check.
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored.value());
    EXPECT_EQ(keys(), 0u);
}

TEST_F(OutputMuteTest, PausesPlayingMediaMutesAndGivesBothBack) {
    sys_.now_playing->set_state(true, 1234);
    auto muted = do_mute();
    ASSERT_TRUE(muted);
    EXPECT_TRUE(muted.value());
    EXPECT_EQ(keys(), 2u);  // key down and up
    EXPECT_EQ(sys_.input->posted()[0].data1, 0x100a00);
    EXPECT_EQ(sys_.input->posted()[1].modifier_flags, 0xb00u);
    // The pid is kept so that the restore can tell whether the same application is still the
    // paused one.
    EXPECT_EQ(mute->paused_media_pid(), 1234);
    EXPECT_FALSE(sys_.now_playing->playing());
    EXPECT_EQ(device_mute(40), 1u);
    EXPECT_TRUE(contains_line("[native] [audio_mute] paused 1 media session(s)"));
    EXPECT_TRUE(contains_line("[native] [audio_mute] macOS mute output applied=true"));

    auto restored = do_restore();
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored.value());
    // Resuming takes a second press of the same key, hence two more events.
    EXPECT_EQ(keys(), 4u);
    EXPECT_TRUE(sys_.now_playing->playing());
    EXPECT_FALSE(mute->paused_media_pid());
    EXPECT_EQ(device_mute(40), 0u);
}

// Three threads are put in a fixed order: the first mute sleeps after its key, the late one queues
// behind it, then the restore starts. The restore ends the requests numbered up to 2, so the late
// mute must give up when its turn comes.
TEST_F(OutputMuteTest, AMuteWaitingWhileARestoreStartsIsSkipped) {
    sys_.now_playing->set_state(true, 1234);
    auto first = std::async(std::launch::async, [&] { return mute->mute_system_output(); });
    ASSERT_TRUE(clock().wait_for_sleepers(1));  // the first mute waits after its key
    auto late = std::async(std::launch::async, [&] { return mute->mute_system_output(); });
    // Without this wait the restore could start first, and the late call would then count as a new
    // mute that is allowed to run.
    mute->wait_mute_requests_made(2);  // the late one has its number
    std::stop_source restored;
    std::promise<std::thread::id> restorer;
    auto restore = std::async(std::launch::async, [&] {
        restorer.set_value(std::this_thread::get_id());
        auto result = mute->restore_output_and_media();
        // Ends the wait on this thread's sleep below once the restore has returned and will not
        // sleep again.
        restored.request_stop();
        return result;
    });
    const std::thread::id restore_thread = restorer.get_future().get();
    // Time must not move before the restore has marked both requests as ended. Otherwise the first
    // mute could finish and let the late one through.
    mute->wait_mute_requests_ended_through(2);
    // The first mute wakes and ends (the late one is skipped then); the
    // restore goes on, and time moves whenever it sleeps on the clock.
    while (first.wait_for(0s) != std::future_status::ready)
        ASSERT_TRUE(clock().advance_and_settle(20ms));
    // Advances only while the restore really sleeps on the clock, and stops when the token says it
    // has returned.
    while (clock().wait_until_asleep(restore_thread, restored.get_token()))
        ASSERT_TRUE(clock().advance_and_settle(20ms));
    ASSERT_TRUE(restored.get_token().stop_requested()) << "the restore waits elsewhere";
    // The first mute had already begun, so it completes and answers true; the restore then undoes
    // it.
    EXPECT_TRUE(first.get().value());
    auto skipped = late.get();
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped.value());
    EXPECT_TRUE(contains_line("[native] [audio_mute] mute skipped: the recording already ended"));
    EXPECT_TRUE(restore.get().value());
    EXPECT_EQ(device_mute(40), 0u);  // the late mute did not mute again
    EXPECT_TRUE(mute->saved_output().empty());
}

TEST_F(OutputMuteTest, ASecondMuteKeepsTheFirstSavedValues) {
    sys_.now_playing->set_state(true, 1234);
    ASSERT_TRUE(do_mute().value());
    ASSERT_TRUE(do_mute().value());
    EXPECT_EQ(keys(), 2u);  // the remembered pause is not paused again
    ASSERT_EQ(mute->saved_output().size(), 1u);
    // At the second mute the device reads as muted because of the first. Saving that reading would
    // make the restore leave it muted.
    EXPECT_EQ(mute->saved_output()[0].previous_mute, std::optional<bool>(false));
    ASSERT_TRUE(do_restore().value());
    EXPECT_EQ(device_mute(40), 0u);
}

TEST_F(OutputMuteTest, NothingPlayingOrNoPidPostsNoKeyButStillMutes) {
    sys_.now_playing->set_state(false, 1234);
    EXPECT_TRUE(do_mute().value());
    ASSERT_TRUE(do_restore());
    // Something plays, but pid 0 names no application that a later restore could match, so no key
    // is posted.
    sys_.now_playing->set_state(true, 0);
    EXPECT_TRUE(do_mute().value());
    EXPECT_EQ(keys(), 0u);
    EXPECT_EQ(device_mute(40), 1u);
}

TEST_F(OutputMuteTest, StillPlayingAfterTheKeyRemembersNothing) {
    sys_.now_playing->set_state(true, 1234);
    // Scripted answers are used up in order, one per query: this one is read before the key, the
    // next one after it.
    sys_.now_playing->script_output("1 1234\n");
    sys_.now_playing->script_output("1 1234\n");
    EXPECT_TRUE(do_mute().value());
    EXPECT_EQ(sys_.now_playing->runs(), 2);  // no further query after a playing answer
    EXPECT_FALSE(mute->paused_media_pid());
}

TEST_F(OutputMuteTest, AnUnverifiablePauseIsLoggedAndNotRemembered) {
    sys_.now_playing->set_state(true, 1234);
    sys_.now_playing->script_output("1 1234\n");
    // An unknown answer after the key is asked again, a playing one is not. One query before the
    // key and three after it make the four runs.
    for (int i = 0; i < 3; ++i) sys_.now_playing->script_output("-1 0\n");
    EXPECT_TRUE(do_mute().value());
    EXPECT_EQ(sys_.now_playing->runs(), 4);
    EXPECT_FALSE(mute->paused_media_pid());
    EXPECT_TRUE(contains_line("[media] pause not verifiable; nothing will be resumed"));
}

TEST_F(OutputMuteTest, RestoreResumesOnlyTheSamePausedApplication) {
    sys_.now_playing->set_state(true, 1234);
    ASSERT_TRUE(do_mute().value());
    // Another application now: the entry goes, no key.
    sys_.now_playing->script_output("0 999\n");
    ASSERT_TRUE(do_restore());
    EXPECT_EQ(keys(), 2u);
    EXPECT_FALSE(mute->paused_media_pid());

    sys_.now_playing->set_state(true, 1234);
    ASSERT_TRUE(do_mute().value());
    // No answer: the entry stays for the next restore.
    sys_.now_playing->script_output("garbage");
    ASSERT_TRUE(do_restore());
    EXPECT_EQ(mute->paused_media_pid(), 1234);
    ASSERT_TRUE(do_restore());
    EXPECT_FALSE(mute->paused_media_pid());
    EXPECT_TRUE(sys_.now_playing->playing());
}

TEST_F(OutputMuteTest, AnAlreadyMutedDeviceIsWrittenBackMuted) {
    sys_.audio->set_u32(40, kMuteOut, 1, true);
    EXPECT_TRUE(do_mute().value());
    // The device is already in the wanted state, so nothing is written. Its value is saved all the
    // same, which is why the restore leaves it at 1 and does not unmute it.
    EXPECT_TRUE(sys_.audio->writes().empty());
    ASSERT_TRUE(do_restore().value());
    EXPECT_EQ(device_mute(40), 1u);
}

TEST_F(OutputMuteTest, VolumeFallbacks) {
    // Main volume settable: only element 0.
    volume_only_device(60);
    // Without a mute control the main volume is set to zero. Channel 1 has a volume too but stays
    // at 0.3, because the main one is enough.
    sys_.audio->set_f32(60, volume_out(0), 0.7f);
    sys_.audio->set_f32(60, volume_out(1), 0.3f);
    EXPECT_TRUE(do_mute().value());
    ASSERT_EQ(mute->saved_output().size(), 1u);
    EXPECT_EQ(mute->saved_output()[0].volumes,
              (std::vector<std::pair<std::uint32_t, float>>{{0, 0.7f}}));
    EXPECT_EQ(*sys_.audio->f32(60, volume_out(0)), 0.0f);
    EXPECT_EQ(*sys_.audio->f32(60, volume_out(1)), 0.3f);
    ASSERT_TRUE(do_restore().value());
    EXPECT_EQ(*sys_.audio->f32(60, volume_out(0)), 0.7f);

    // No main volume: the settable channels of the stream layout (2 + 1).
    sys_.audio->set_default_device(four_cc("dOut"), 61);
    // Channels are numbered on through the streams: 2 + 1 gives channels 1 to 3. Channel 2 is
    // skipped as it cannot be set, so 1 and 3 are saved.
    sys_.audio->set_stream_layout(61, four_cc("outp"), {2, 1});
    sys_.audio->set_f32(61, volume_out(1), 0.4f);
    sys_.audio->set_f32(61, volume_out(2), 0.5f, false);  // not settable
    sys_.audio->set_f32(61, volume_out(3), 0.6f);
    sys_.audio->set_f32(61, volume_out(4), 0.9f);  // beyond the layout
    EXPECT_TRUE(do_mute().value());
    EXPECT_EQ(mute->saved_output().at(0).volumes,
              (std::vector<std::pair<std::uint32_t, float>>{{1, 0.4f}, {3, 0.6f}}));
    ASSERT_TRUE(do_restore().value());

    // Unreadable layout: channels 1..8.
    sys_.audio->set_default_device(four_cc("dOut"), 62);
    sys_.audio->set_f32(62, volume_out(8), 0.25f);
    // Just past the fallback range of 1 to 8, so it must not appear among the saved volumes.
    sys_.audio->set_f32(62, volume_out(9), 0.25f);
    EXPECT_TRUE(do_mute().value());
    EXPECT_EQ(mute->saved_output().at(0).volumes,
              (std::vector<std::pair<std::uint32_t, float>>{{8, 0.25f}}));
}

TEST_F(OutputMuteTest, DeviceChannelsFromTheStreamConfiguration) {
    EXPECT_EQ(device_volume_channels(*sys_.audio, 70, four_cc("outp")), (ChannelRange{1, 8}));
    sys_.audio->set_stream_layout(70, four_cc("outp"), {2, 2, 1});
    EXPECT_EQ(device_volume_channels(*sys_.audio, 70, four_cc("outp")), (ChannelRange{1, 5}));
    // A layout that adds up to no channels is treated like an unreadable one and gives 1 to 8.
    sys_.audio->set_stream_layout(70, four_cc("outp"), {0});
    EXPECT_EQ(device_volume_channels(*sys_.audio, 70, four_cc("outp")), (ChannelRange{1, 8}));
    // Three buffers announced, bytes for one and a half: only whole fields count.
    std::vector<std::uint8_t> bytes(8 + 16 + 8, 0);
    bytes[0] = 3;
    bytes[8] = 2;
    bytes[24] = 4;  // buffer 1's field ends at byte 28 <= 32
    sys_.audio->set_raw(70, {four_cc("slay"), four_cc("outp"), 0}, bytes);
    EXPECT_EQ(device_volume_channels(*sys_.audio, 70, four_cc("outp")), (ChannelRange{1, 6}));
}

TEST_F(OutputMuteTest, ADeviceWithoutControlsAnswersFalseAndStartsNoReapply) {
    volume_only_device(60);
    auto muted = do_mute();
    ASSERT_TRUE(muted);
    // Finding nothing to mute is a success with false, not an error. With nothing muted there is
    // no sleeper on the clock either, so no re-apply was started.
    EXPECT_FALSE(muted.value());
    EXPECT_TRUE(mute->saved_output().empty());
    EXPECT_EQ(clock().sleepers(), 0);
    EXPECT_TRUE(contains_line("[native] [audio_mute] macOS mute output applied=false"));
}

TEST_F(OutputMuteTest, DeviceErrors) {
    sys_.audio->set_default_device(four_cc("dOut"), 0);
    auto none = do_mute();
    ASSERT_FALSE(none);
    // The read itself worked, hence status 0, but device 0 means that there is none, and this must
    // be an error as well.
    EXPECT_EQ(none.error(), "default audio device unavailable (status 0)");
    sys_.audio->fail_get(platform::kAudioSystemObject, {four_cc("dOut"), four_cc("glob"), 0},
                         560947818);
    EXPECT_EQ(do_mute().error(), "default audio device unavailable (status 560947818)");
    // Status 0 takes the injected failure away again.
    sys_.audio->fail_get(platform::kAudioSystemObject, {four_cc("dOut"), four_cc("glob"), 0}, 0);
    sys_.audio->set_default_device(four_cc("dOut"), 40);
    sys_.audio->fail_set(40, kMuteOut, -50);
    EXPECT_EQ(do_mute().error(), "set mute failed (status -50)");
    // A missing control and a control that fails to read give different errors, the second with
    // its status.
    EXPECT_EQ(get_device_mute(*sys_.audio, 99, four_cc("outp")).error(),
              "device has no mute control");
    sys_.audio->fail_get(40, kMuteOut, 1852797029);
    EXPECT_EQ(get_device_mute(*sys_.audio, 40, four_cc("outp")).error(),
              "get mute failed (status 1852797029)");
}

TEST_F(OutputMuteTest, RestoreWritesToTheMutedDeviceAfterTheDefaultChanged) {
    ASSERT_TRUE(do_mute().value());
    // The new default gets a mute control of its own, so a restore that followed the default would
    // find something to write and show up in the last write.
    sys_.audio->set_u32(41, kMuteOut, 0, true);
    sys_.audio->set_default_device(four_cc("dOut"), 41);
    ASSERT_TRUE(do_restore().value());
    EXPECT_EQ(device_mute(40), 0u);
    EXPECT_EQ(sys_.audio->writes().back().object, 40u);
}

TEST_F(OutputMuteTest, AFailedRestoreWriteIsKeptForTheNextRestore) {
    // Two devices saved: 40 (mute) and 60 (volume).
    ASSERT_TRUE(do_mute().value());
    sys_.audio->set_default_device(four_cc("dOut"), 60);
    sys_.audio->set_f32(60, volume_out(0), 0.7f);
    // The second mute adds an entry for the new default device and keeps the one for device 40.
    ASSERT_TRUE(do_mute().value());
    ASSERT_EQ(mute->saved_output().size(), 2u);

    sys_.audio->fail_set(40, kMuteOut, -66);
    sys_.audio->fail_set(60, volume_out(0), -67);
    auto failed = do_restore();
    ASSERT_FALSE(failed);
    // Both writes fail, but one error can be returned: the one met first. Both entries stay.
    EXPECT_EQ(failed.error(), "set mute failed (status -66)");  // the first failure
    ASSERT_EQ(mute->saved_output().size(), 2u);

    sys_.audio->fail_set(60, volume_out(0), 0);
    // Device 40 still fails and gives the error, yet the restore goes on to device 60. Each entry
    // is dropped once its own write succeeds, so one is left.
    EXPECT_EQ(do_restore().error(), "set mute failed (status -66)");
    EXPECT_EQ(*sys_.audio->f32(60, volume_out(0)), 0.7f);  // the second device is written
    ASSERT_EQ(mute->saved_output().size(), 1u);

    sys_.audio->fail_set(40, kMuteOut, 0);
    auto later = do_restore();  // e.g. the restore at exit
    ASSERT_TRUE(later);
    EXPECT_TRUE(later.value());
    EXPECT_EQ(device_mute(40), 0u);
    EXPECT_TRUE(mute->saved_output().empty());
}

// About 600 ms after a mute the device is muted once more, unless a restore has been called in
// between.
TEST_F(OutputMuteTest, TheReapplyMutesAgainOnlyWhileNoRestoreHappened) {
    ASSERT_TRUE(do_mute().value());
    sys_.audio->set_u32(40, kMuteOut, 0, true);     // something unmuted it meanwhile
    // Time may move only once the re-apply is waiting. Advanced earlier, the clock would pass
    // before the deadline exists, and the re-apply would not fire.
    ASSERT_TRUE(clock().wait_for_deadline(600ms));  // the re-apply waits on the timer
    ASSERT_TRUE(clock().advance_and_settle(600ms));
    EXPECT_EQ(device_mute(40), 1u);
    ASSERT_TRUE(do_restore().value());

    // A restore within the 600 ms: nothing re-applied, also when the restore
    // failed and kept its entry.
    ASSERT_TRUE(mute->mute_system_output().value());
    sys_.audio->fail_set(40, kMuteOut, -1);
    // The failed restore leaves its entry in place, but the call itself is enough to cancel the
    // re-apply.
    ASSERT_FALSE(mute->restore_output_and_media());
    sys_.audio->fail_set(40, kMuteOut, 0);
    // The failed restore left the device at 1. It is set to 0 by hand so that a wrong re-apply
    // would be visible.
    sys_.audio->set_u32(40, kMuteOut, 0, true);
    // The timer is still pending after the restore. It runs out as usual, and the decision not to
    // mute is made when it fires.
    ASSERT_TRUE(clock().wait_for_deadline(600ms));  // the re-apply waits on the timer
    ASSERT_TRUE(clock().advance_and_settle(600ms));
    EXPECT_EQ(device_mute(40), 0u);
}

// Saved values merge per device and kind: whatever a failed restore kept,
// the next mute and restore give every value back as it was before the
// first mute. Each row breaks a write (through the world's operations),
// restores, mends it, mutes and restores again.
TEST_F(OutputMuteTest, KeptValuesMergeWithTheNextMute) {
    using util::Json;
    // The world of the current row (each row makes a fresh one).
    auto op = [&](const std::string& name, const Json& args) {
        auto done = platform_.world->handle(name, args);
        EXPECT_TRUE(done) << name << ": " << (done ? "" : done.error());
    };
    // Steps of a row: prepare, mute, fault, restore, mend, mute, restore. An empty
    // first_restore_error means that the first restore must succeed and leave nothing saved.
    struct Case {
        const char* name;
        std::function<void()> prepare, fault, mend;
        std::optional<std::string> first_restore_error;
        std::uint32_t device;
        Json expected;  // "audio.device" after the second restore
    };
    const std::vector<Case> cases = {
        {"channels written back by a partly failed restore are saved again",
         [&] {
             // The first restore writes channels 1 and 3 back and keeps 0.5 for channel 2. The
             // next mute must save 0.25 and 0.75 anew, but must not replace the kept 0.5 with the
             // 0 that channel 2 reads now.
             op("audio.add_device",
                {{"device", 61}, {"scope", "output"}, {"channelVolumes", {0.25, 0.5, 0.75}}});
             op("audio.set_default", {{"scope", "output"}, {"device", 61}});
         },
         [&] {
             op("audio.fail", {{"object", 61},
                               {"selector", "volm"},
                               {"scope", "outp"},
                               {"element", 2},
                               {"set", -10}});
         },
         [&] {
             op("audio.fail", {{"object", 61},
                               {"selector", "volm"},
                               {"scope", "outp"},
                               {"element", 2},
                               {"set", 0}});
         },
         "set volume failed (status -10)", 61,
         Json{{"mute", nullptr}, {"volume", nullptr}, {"channelVolumes", {0.25, 0.5, 0.75}}}},
        {"a kept volume does not keep the mute control from being saved",
         [&] {
             // The mute control cannot be read at first: the main volume is used.
             op("audio.fail",
                {{"object", 40}, {"selector", "mute"}, {"scope", "outp"}, {"get", -20}});
         },
         [&] {
             // The volume was used because the mute control could not be read; now its write fails
             // and 0.5 is kept. After the mend the next mute uses the mute control, so the last
             // restore has to give back two kinds of value for one device.
             op("audio.fail",
                {{"object", 40}, {"selector", "volm"}, {"scope", "outp"}, {"set", -11}});
         },
         [&] {
             op("audio.fail",
                {{"object", 40}, {"selector", "mute"}, {"scope", "outp"}, {"get", 0}});
             op("audio.fail",
                {{"object", 40}, {"selector", "volm"}, {"scope", "outp"}, {"set", 0}});
         },
         "set volume failed (status -11)", 40,
         Json{{"mute", false}, {"volume", 0.5}, {"channelVolumes", Json::array()}}},
        {"a device that is gone is dropped, not retried", [] {},
         [&] {
             // Writing to a removed device could never succeed, so its entry is dropped and the
             // restore reports no error.
             op("audio.remove_device", {{"device", 40}});
         },
         [&] {
             // The same id comes back with its own values. A leftover entry from before would show
             // as a failed or extra write.
             op("audio.add_device",
                {{"device", 40}, {"scope", "output"}, {"mute", false}, {"volume", 0.5}});
         },
         std::nullopt, 40,
         Json{{"mute", false}, {"volume", 0.5}, {"channelVolumes", Json::array()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs on top of the set-up done before the test body, and replaces the world, the bridge
        // and the mute.
        SetUp();  // a fresh world and mute for each row
        c.prepare();
        ASSERT_TRUE(do_mute().value());
        c.fault();
        auto first = do_restore();
        if (c.first_restore_error) {
            ASSERT_FALSE(first);
            EXPECT_EQ(first.error(), *c.first_restore_error);
        } else {
            ASSERT_TRUE(first);
            EXPECT_TRUE(mute->saved_output().empty());
            // False confirms that the entry is gone and not merely skipped once.
            EXPECT_EQ(do_restore().value(), false);  // nothing left to fail later
        }
        c.mend();
        ASSERT_TRUE(do_mute().value());
        auto second = do_restore();
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(mute->saved_output().empty());
        EXPECT_EQ(
            platform_.world->handle("audio.device", {{"device", c.device}, {"scope", "output"}})
                .value(),
            c.expected);
        // Destroyed before the next SetUp replaces the world and the bridge that this mute refers
        // to.
        mute.reset();
    }
}

}  // namespace
}  // namespace quillmorne::macos::test
