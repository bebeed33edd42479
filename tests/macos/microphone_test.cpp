// Microphone helpers and scoring.
#include "macos/microphone.h"

#include <cmath>
#include <random>

#include "support.h"

namespace quillmorne::macos::test {
namespace {

using platform::four_cc;

// A detector that rates every frame the same.
class FixedDetector : public VoiceActivityDetector {
  public:
    // The rating is the same for every frame, so a test using it shows what scoring decides from
    // the samples alone.
    explicit FixedDetector(float p) : p_(p) {}
    float speech_probability(std::span<const std::int16_t, kVadFrameSamples>) override {
        return p_;
    }

  private:
    float p_;
};

// The period is counted in samples. With period 100, sample 25 is the positive peak (8000 by
// default) and sample 50 is back near zero. The amplitude must fit 16 bits.
SampleBuffer tone(std::size_t n, double period, double amplitude = 8000) {
    SampleBuffer s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * i / period));
    return s;
}

// The fixed seed repeats the same samples on every run, so the checks for "not periodic" cannot
// flicker.
SampleBuffer noise(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-8000, 8000);
    SampleBuffer s(n);
    for (auto& x : s) x = static_cast<std::int16_t>(d(rng));
    return s;
}

TEST(Scoring, VoicedFramesNeedProbabilityWindowAndPeriod) {
    // 0.65 must count and 0.64 must not, so these two pin the probability limit from both sides,
    // with 0.65 itself included.
    FixedDetector sure(0.9f), unsure(0.64f), edge(0.65f);
    auto a = tone(4096, 100);
    auto score = score_candidate(a, sure);
    EXPECT_EQ(score.voiced_frames, 15u);  // every frame but the first
    // The RMS of a sine is its peak divided by the square root of 2, here about 0.173 of full
    // scale. The 15 counted frames hold 3840 samples, which is 38.4 periods, so the result is not
    // exact and needs the tolerance.
    EXPECT_NEAR(score.speech_rms, 8000 / 32768.0 / std::sqrt(2.0), 2e-3);
    EXPECT_EQ(score_candidate(a, edge).voiced_frames, 15u);
    EXPECT_EQ(score_candidate(a, unsure).voiced_frames, 0u);
    EXPECT_EQ(score_candidate(noise(4096), sure).voiced_frames, 0u);
    EXPECT_EQ(score_candidate(SampleBuffer(4096, 0), sure).voiced_frames, 0u);  // silence
    // One sample less than a frame. With nothing counted the RMS must be a plain 0.0, not the NaN
    // that dividing zero by zero would give.
    auto short_one = score_candidate(tone(255, 100), sure);
    EXPECT_EQ(short_one.voiced_frames, 0u);
    EXPECT_EQ(short_one.speech_rms, 0.0);
    EXPECT_EQ(score_candidate(tone(512, 100), sure).voiced_frames,
              1u);  // only the second frame can count
    EXPECT_EQ(score_candidate(tone(767, 100), sure).voiced_frames, 1u);  // the tail is ignored
}

TEST(Scoring, PeriodicityLagRange) {
    // Lag 32 is exactly two periods of 16, so the wave lines up with itself there.
    auto fast = tone(768, 16);   // period below 32: its lag-32 correlation is high too
    // Lag 32 is a twentieth of this period, a shift of 18 degrees, and the cosine of that is still
    // about 0.95.
    auto slow = tone(768, 640);  // one slow wave correlates at lag 32 already
    auto mid = tone(768, 200);
    EXPECT_TRUE(window_is_periodic(mid.data(), mid.size()));
    EXPECT_TRUE(window_is_periodic(fast.data(), fast.size()));
    EXPECT_TRUE(window_is_periodic(slow.data(), slow.size()));
    auto n = noise(768, 3);
    EXPECT_FALSE(window_is_periodic(n.data(), n.size()));
    // The level is not zero on purpose: raw products of equal samples would look like a perfect
    // match, so the refusal has to come from the missing variance.
    SampleBuffer flat(768, 1000);
    EXPECT_FALSE(window_is_periodic(flat.data(), flat.size()));  // no variance at any lag
}

TEST(Scoring, SampleBufferDecoding) {
    // Both ends of the 16-bit range are accepted, and an empty inner array is a valid, empty
    // buffer.
    auto ok = decode_sample_buffers(
        util::Json::array({util::Json::array({-32768, 0, 32767}), util::Json::array()}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value().size(), 2u);
    EXPECT_EQ(ok.value()[0][0], -32768);
    // One bad element fails the whole decoding. Values one past either end are refused, not
    // wrapped or clamped, and 1.5 is not rounded.
    for (const auto& bad : {util::Json::array({util::Json::array({32768})}),
                            util::Json::array({util::Json::array({1.5})}),
                            util::Json::array({util::Json::array({"1"})}), util::Json::array({1}),
                            util::Json::object(), util::Json::array({util::Json::array({-32769})}),
                            util::Json::array({util::Json::array({nullptr})})})
        EXPECT_FALSE(decode_sample_buffers(bad)) << bad.dump();
}

class MicrophoneTest : public SimMac {
  protected:
    void SetUp() override {
        SimMac::SetUp();
        use_detector([] { return std::make_unique<FixedDetector>(0.9f); });
        // The lambda looks up detector_ at each call, so use_detector works after the Microphones
        // object is built.
        mics = std::make_unique<Microphones>(ports(), [this] { return detector_(); });
    }
    // The detector the scoring makes from now on.
    void use_detector(VoiceActivityFactory factory) { detector_ = std::move(factory); }
    std::unique_ptr<Microphones> mics;

  private:
    VoiceActivityFactory detector_;
};

TEST_F(MicrophoneTest, ScoringLimitsAndOrder) {
    // Both limits at once, and both inclusive: 16 buffers of 64,000 samples.
    std::vector<SampleBuffer> max(16, SampleBuffer(64'000, 0));
    use_detector([] { return std::make_unique<FixedDetector>(0.0f); });  // keeps the big run cheap
    auto accepted = mics->score_microphones(max);
    use_detector([] { return std::make_unique<FixedDetector>(0.9f); });
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted.value().size(), 16u);
    // The buffers are empty here, so it is their number alone that exceeds the limit.
    EXPECT_EQ(mics->score_microphones(std::vector<SampleBuffer>(17)).error(),
              "Microphone comparison exceeds its sample limit");
    EXPECT_EQ(mics->score_microphones({SampleBuffer(64'001)}).error(),
              "Microphone comparison exceeds its sample limit");
    EXPECT_EQ(mics->score_microphones({}).value(), util::Json::array());
    auto scores = mics->score_microphones({tone(1024, 100), SampleBuffer(1024, 0)});
    ASSERT_TRUE(scores);
    // 1024 samples make four frames, and the first never counts. The scores come back in the order
    // of the buffers.
    EXPECT_EQ(scores.value()[0]["voicedFrames"], 3);
    EXPECT_EQ(scores.value()[1].dump(), R"({"voicedFrames":0,"speechRms":0.0})");
}

TEST_F(MicrophoneTest, ASecondScoringWhileOneRunsIsRefused) {
    std::promise<void> entered, release;
    // A shared future can be copied into the factory's closure. A plain future could only be moved
    // in, which would make the closure itself impossible to copy.
    auto release_future = release.get_future().share();
    use_detector([&, release_future] {
        entered.set_value();
        release_future.wait();
        return std::make_unique<FixedDetector>(0.9f);
    });
    auto first =
        std::async(std::launch::async, [&] { return mics->score_microphones({tone(512, 100)}); });
    // From here the first scoring is known to be inside the factory, so the refusal below does not
    // depend on timing.
    entered.get_future().wait();
    // An empty request is refused too, although it would otherwise succeed. If this call waited
    // instead of answering, the test would hang, since the release comes after it.
    EXPECT_EQ(mics->score_microphones({}).error(), "Microphone comparison is busy");
    release.set_value();
    EXPECT_TRUE(first.get());
    // Swapped only after first.get(), when the other thread no longer uses the factory. The old
    // one could not run twice: setting the same promise again throws.
    use_detector([] { return std::make_unique<FixedDetector>(0.9f); });
    EXPECT_TRUE(mics->score_microphones({}));
}

TEST_F(MicrophoneTest, MuteStateByLabel) {
    auto state = [&](std::optional<std::string> label) {
        return mics->get_mic_mute_state(label).dump();
    };
    const std::string unmuted = R"({"matched":true,"muted":false,"volumeZero":false})";
    const std::string none = R"({"matched":false,"muted":false,"volumeZero":false})";
    EXPECT_EQ(state(std::nullopt), unmuted);
    EXPECT_EQ(state("  "), unmuted);
    EXPECT_EQ(state("Default - MacBook Microphone"), unmuted);
    // The leading blank is trimmed before the prefix is compared; the next line shows that the
    // comparison minds upper and lower case.
    EXPECT_EQ(state(" Standard (USB)"), unmuted);
    EXPECT_EQ(state("default - lower case"), none);
    EXPECT_EQ(state("USB Mic"), none);
    EXPECT_EQ(state("\xFF\xFE weird \x01 bytes"), none);

    const platform::AudioPropertyAddress mute{four_cc("mute"), four_cc("inpt"), 0};
    const platform::AudioPropertyAddress volume{four_cc("volm"), four_cc("inpt"), 0};
    sys_.audio->set_u32(50, mute, 1, true);
    EXPECT_EQ(state(std::nullopt), R"({"matched":true,"muted":true,"volumeZero":false})");
    // The mute control now says "not muted", yet a volume of zero is reported as muted as well.
    sys_.audio->set_u32(50, mute, 0, true);
    sys_.audio->set_f32(50, volume, 0.0f);
    EXPECT_EQ(state(std::nullopt), R"({"matched":true,"muted":true,"volumeZero":true})");
    sys_.audio->remove(50, mute);
    EXPECT_EQ(state(std::nullopt), R"({"matched":true,"muted":true,"volumeZero":true})");
    // With no mute control left, a volume above zero gives no sign of muting, and the answer
    // becomes unmatched instead of unmuted.
    sys_.audio->set_f32(50, volume, 0.5f);
    EXPECT_EQ(state(std::nullopt), none);
    // Channel volumes when the main one cannot be read.
    sys_.audio->remove(50, volume);
    sys_.audio->set_stream_layout(50, four_cc("inpt"), {2});
    sys_.audio->set_f32(50, {four_cc("volm"), four_cc("inpt"), 1}, 0.0f);
    // Channel 2 can be read but not set; it still takes part. Both channels must be at zero, as
    // the 0.1 below shows.
    sys_.audio->set_f32(50, {four_cc("volm"), four_cc("inpt"), 2}, 0.0f, false);
    EXPECT_EQ(state(std::nullopt), R"({"matched":true,"muted":true,"volumeZero":true})");
    sys_.audio->set_f32(50, {four_cc("volm"), four_cc("inpt"), 2}, 0.1f);
    EXPECT_EQ(state(std::nullopt), none);
    sys_.audio->set_default_device(four_cc("dIn "), 0);
    EXPECT_EQ(state(std::nullopt), none);
}

TEST_F(MicrophoneTest, HoldersAreOtherApplicationsSortedUniqueAtMostThree) {
    const auto own = static_cast<std::int32_t>(platform_.system_info->process_id());
    // The columns are object, pid, running and name. Own process, the idle 903, pid 0 and the
    // nameless 908 drop out, and the two Zooms become one. Arc, Slack, Teams and Zoom remain, and
    // the cut to three comes after sorting, so Zoom goes.
    const std::vector<std::tuple<std::uint32_t, std::int32_t, bool, std::string>> processes = {
        {900, own, true, "quillmorne"}, {901, 11, true, "Zoom"},   {902, 12, true, "Zoom"},
        {903, 13, false, "Music"},      {904, 14, true, "Arc"},    {905, 15, true, "Teams"},
        {906, 16, true, "Slack"},       {907, 0, true, "Nothing"}, {908, 17, true, ""},
    };
    for (const auto& [object, pid, running, name] : processes) {
        sys_.audio->add_process_object(object, pid, running);
        if (!name.empty()) sys_.workspace->add_app({pid, name, std::nullopt, false, std::nullopt});
    }
    EXPECT_EQ(mics->get_microphone_holders().dump(), R"(["Arc","Slack","Teams"])");
}

TEST_F(MicrophoneTest, BuiltInMicrophoneOffOnlyWithTheLidClosed) {
    EXPECT_FALSE(mics->is_built_in_microphone_off());
    sys_.machine->set_clamshell_state(platform::CfValue::of_bool(true));
    EXPECT_TRUE(mics->is_built_in_microphone_off());
    sys_.audio->set_u32(50, {four_cc("tran"), four_cc("glob"), 0}, four_cc("usb "));
    EXPECT_FALSE(mics->is_built_in_microphone_off());
    // Built-in again, so the last answer can depend only on the lid value: an integer 1 does not
    // pass for the boolean true.
    sys_.audio->set_u32(50, {four_cc("tran"), four_cc("glob"), 0}, four_cc("bltn"));
    sys_.machine->set_clamshell_state(platform::CfValue::of_integer(1));
    EXPECT_FALSE(mics->is_built_in_microphone_off());
}

}  // namespace
}  // namespace quillmorne::macos::test

namespace quillmorne::macos::test {
namespace {

TEST(EnergyDetector, SteadyNoiseRatesLowAndSpeechAboveItHigh) {
    auto detector = make_energy_detector();
    // The buffer must hold at least (frame + 1) * 256 samples; nothing here checks it.
    auto rate = [&](const SampleBuffer& s, std::size_t frame) {
        return detector->speech_probability(
            std::span<const std::int16_t, kVadFrameSamples>(s.data() + frame * 256, 256));
    };
    auto hiss = noise(256 * 80, 11);
    for (auto& x : hiss) x = static_cast<std::int16_t>(x / 20);  // about -45 dB
    // Starts at the highest rating, so the check below passes only if the loop lowered it. One
    // detector hears all 80 frames in order, and just the last rating is judged.
    float last = 1;
    for (std::size_t f = 0; f < 80; ++f) last = rate(hiss, f);
    EXPECT_LT(last, 0.1f);
    // The peak of 12000 is 30 times that of the hiss, which stays within 400.
    auto voice = tone(256 * 4, 100, 12000);
    EXPECT_GT(rate(voice, 1), 0.9f);
    EXPECT_EQ(rate(SampleBuffer(256, 0), 0), 0.0f);
}

}  // namespace
}  // namespace quillmorne::macos::test
