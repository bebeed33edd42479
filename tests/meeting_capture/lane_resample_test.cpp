/*
 * Checks the way captured sound goes from the device callback to 16 kHz samples, one stage at a
 * time. capture_io_proc puts the wanted device channels into a Lane's ring and drain takes them
 * out as interleaved floats; mix_to_mono folds interleaved floats into one channel, and Resampler
 * turns a float stream into 16 bit samples. The stereo mix and the resampler are also held against
 * plain reference versions kept here, and must agree with them exactly, so a change to the
 * arithmetic has to be made on both sides. Lane and Resampler carry state from call to call, which
 * is why many tests feed them in uneven pieces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>

#include "meeting/capture/lane.h"
#include "meeting/capture/mac_audio.h"
#include "meeting/capture/resample.h"
#include "platform/sim/sim_audio_hardware.h"

namespace quillmorne::meeting::capture {
namespace {

using platform::AudioBufferView;

// The view borrows the vector's storage, so the vector has to outlive it and must not grow while
// it is in use. The last field is a size in bytes, four per float, not a frame count.
AudioBufferView view(const std::vector<float>& data, std::uint32_t channels) {
    return {data.data(), channels, static_cast<std::uint32_t>(data.size() * 4)};
}

// The two stereo buffers count as device channels 0 to 3. With an offset of 2 the lane skips the
// whole first buffer, so the 1s and 2s never reach the ring.
TEST(Lane, MapsChannelsFromTheOffsetAcrossBuffers) {
    Lane lane(48000, 2, 2);
    std::vector<float> a = {1, 2, 1, 2}, b = {3, 4, 3, 4};
    AudioBufferView buffers[] = {view(a, 2), view(b, 2)};
    capture_io_proc(buffers, 2, &lane);
    std::vector<float> out;
    EXPECT_EQ(lane.drain(out), 2u);
    EXPECT_EQ(out, (std::vector<float>{3, 4, 3, 4}));
}

TEST(Lane, TakesAtMostSixtyFourChannels) {
    Lane lane(48000, 80, 0);
    std::vector<float> frame(80);
    for (int i = 0; i < 80; ++i) frame[i] = static_cast<float>(i);
    AudioBufferView buffers[] = {view(frame, 80)};
    capture_io_proc(buffers, 1, &lane);
    std::vector<float> out;
    // drain returns the channels per frame, not the number of frames: one frame went in here and
    // 64 comes back. The caller gets the frame count by dividing the size of the output by it.
    EXPECT_EQ(lane.drain(out), 64u);
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(out.back(), 63.0f);
}

// Capacity is counted in samples, so channels multiply it: 44,100 × 2 s × 2 channels = 176,400.
// Zero, negative and NaN rates fall back to 8,000 Hz, which gives 16,000 per channel; a channel
// count of 0 is taken as 1 and one of 200 as 64.
TEST(Lane, CapacityIsTwoSecondsAtLeastEightKilohertz) {
    struct Case {
        double rate;
        std::uint32_t channels;
        std::uint64_t capacity;
    };
    for (const auto& c : std::vector<Case>{{0, 1, 16000},
                                           {std::numeric_limits<double>::quiet_NaN(), 2, 32000},
                                           {48000, 0, 96000},
                                           {44100, 2, 176400},
                                           {48000, 200, 96000 * 64},
                                           // a rate reported by mistake: at most 2 s of 768 kHz
                                           {1e12, 2, 1'536'000 * 2},
                                           {std::numeric_limits<double>::infinity(), 1, 1'536'000},
                                           {-5, 1, 16000}}) {
        EXPECT_EQ(Lane::capacity_for(c.rate, c.channels), c.capacity) << c.rate;
    }
}

// The third block finds 16,000 - 12,000 = 4,000 free slots for 6,000 samples and is dropped whole
// rather than cut, so what is in the ring stays made of complete callbacks.
TEST(Lane, FullRingDropsWholeCallbacks) {
    Lane lane(8000, 1, 0);  // 16,000 slots
    std::vector<float> block(6000, 0.5f);
    AudioBufferView buffers[] = {view(block, 1)};
    for (int i = 0; i < 3; ++i) capture_io_proc(buffers, 1, &lane);  // 18,000 > 16,000
    EXPECT_EQ(lane.take_dropped(), 6000u);
    // Reading the drop count also resets it, so each loss is reported once.
    EXPECT_EQ(lane.take_dropped(), 0u);
    std::vector<float> out;
    lane.drain(out);
    EXPECT_EQ(out.size(), 12000u);
    capture_io_proc(buffers, 1, &lane);
    // drain appends to the vector it is given, so without this clear the next size would include
    // the first 12,000 samples.
    out.clear();
    lane.drain(out);
    EXPECT_EQ(out.size(), 6000u);
}

TEST(Lane, UnusableCallbacksStoreNothingButCount) {
    Lane lane(48000, 2, 0);
    std::vector<float> stereo = {1, 2, 3, 4};
    AudioBufferView first[] = {view(stereo, 2)};
    capture_io_proc(first, 1, &lane);
    // Another channel count: layout changed, nothing stored.
    std::vector<float> mono = {9, 9};
    AudioBufferView other[] = {view(mono, 1)};
    capture_io_proc(other, 1, &lane);
    EXPECT_TRUE(lane.layout_changed());
    // No data pointers at all: nothing stored (no frame count).
    AudioBufferView empty[] = {{nullptr, 2, 16}};
    capture_io_proc(empty, 1, &lane);
    capture_io_proc(nullptr, 0, &lane);  // no buffer list: not even counted
    // Counted are the good callback, the one with the wrong layout and the one with a null data
    // pointer. The count therefore tells that the device is calling, not that sound has arrived.
    EXPECT_EQ(lane.callbacks(), 3u);
    std::vector<float> out;
    lane.drain(out);
    EXPECT_EQ(out, stereo);
}

TEST(Lane, DataPointerWithZeroByteSizeIsNoData) {
    // A one-float allocation behind a buffer that claims no bytes: reading it
    // for every frame would run past its end (the sanitizer build sees it).
    auto tiny = std::make_unique<float[]>(1);
    tiny[0] = 7;
    std::vector<float> real = {1, 2, 3, 4, 5, 6, 7, 8};
    Lane lane(48000, 4, 0);
    // The frame count has to come from the second buffer: 8 floats over 2 channels make 4 frames.
    // The first buffer's two channels are filled with zeros, so the other channels keep their
    // places in the frame, and the 7 must not show up.
    AudioBufferView buffers[] = {{tiny.get(), 2, 0}, view(real, 2)};
    capture_io_proc(buffers, 2, &lane);
    std::vector<float> out;
    ASSERT_EQ(lane.drain(out), 4u);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0, 7, 8}));
}

// Callbacks of uneven sizes around a small ring, drained at uneven times:
// the track loop sees every frame once, in order, across every wrap of the
// ring, whether one buffer holds the lane's channels or they are gathered.
TEST(Lane, FramesComeOutInOrderAcrossTheRingsWrap) {
    struct Layout {
        const char* name;
        std::uint32_t channels;             // the lane's
        std::uint32_t offset;               // first device channel taken
        std::vector<std::uint32_t> widths;  // channels of each device buffer
    };
    const std::vector<Layout> layouts = {
        {"one stereo buffer", 2, 0, {2}},    {"one mono buffer", 1, 0, {1}},
        {"two mono buffers", 2, 0, {1, 1}},  {"tap behind a stereo device", 2, 2, {2, 2}},
        {"two channels of four", 2, 2, {4}},
    };
    for (const auto& l : layouts) {
        Lane lane(8000, l.channels, l.offset);  // 16,000 frames of room
        std::uint32_t device_channels = 0;
        for (auto w : l.widths) device_channels += w;
        // Every lane sample gets its own rising number, so a lost, repeated or swapped one shows
        // up in the comparison. The numbers stay below 300,000, where a float still holds each
        // integer exactly.
        float next = 1;  // the value of the next lane sample
        std::vector<float> expected, drained;
        std::size_t sizes_at = 0;
        const std::uint32_t sizes[] = {4000, 333, 7001, 5000, 1, 6000, 2999, 4500};
        for (int round = 0; round < 40; ++round) {
            const std::uint32_t frames = sizes[sizes_at++ % std::size(sizes)];
            std::vector<std::vector<float>> data;
            // Channels before the offset keep the value -1, which is never expected, so taking a
            // channel from the wrong place fails the test.
            for (auto w : l.widths) data.emplace_back(std::size_t{frames} * w, -1.0f);
            for (std::uint32_t f = 0; f < frames; ++f) {
                std::uint32_t ch = 0;
                for (std::size_t b = 0; b < l.widths.size(); ++b)
                    for (std::uint32_t c = 0; c < l.widths[b]; ++c, ++ch)
                        if (ch >= l.offset) {
                            data[b][std::size_t{f} * l.widths[b] + c] = next;
                            expected.push_back(next++);
                        }
            }
            std::vector<AudioBufferView> buffers;
            for (std::size_t b = 0; b < l.widths.size(); ++b)
                buffers.push_back(view(data[b], l.widths[b]));
            capture_io_proc(buffers.data(), static_cast<std::uint32_t>(buffers.size()), &lane);
            // Rounds 1, 4, 7 and so on leave their frames for the next round. The largest such
            // pair is 7,001 + 5,000 = 12,001 frames, which fits in the 16,000 of room, so no
            // callback may be dropped even though the ring wraps many times.
            if (round % 3 != 1) lane.drain(drained);  // sometimes two callbacks per drain
        }
        lane.drain(drained);
        EXPECT_EQ(lane.take_dropped(), 0u) << l.name;
        ASSERT_EQ(drained.size(), expected.size()) << l.name;
        EXPECT_EQ(drained, expected) << l.name << " (" << device_channels << " device channels)";
    }
}

TEST(Lane, StatusTextsAndFailedStarts) {
    // A status of 0 gives an empty optional, so a value here means failure and holds the text to
    // report.
    EXPECT_FALSE(check_os_status(0, "tap format"));
    EXPECT_EQ(check_os_status(-50, "tap format").value(), "tap format: OSStatus -50");
    auto audio = std::make_shared<platform::sim::SimAudioHardware>();
    // Unknown device: the proc cannot be made.
    auto none = start_device_io_proc(audio, 77, 0, 1, 48000);
    ASSERT_FALSE(none.ok());
    // rfind with position 0 is a prefix test: the failing step has to be named first, while the
    // status number after it is left open.
    EXPECT_EQ(none.error().rfind("io proc: OSStatus ", 0), 0u);
    // No clock: the device does not start, and the proc is destroyed again.
    audio->set_input_signal(77, {});
    auto stopped = start_device_io_proc(audio, 77, 0, 1, 48000);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().rfind("device start: OSStatus ", 0), 0u);
    // The proc had already been made when the start failed. A count of zero shows that the failed
    // start leaves no callback registered on the device.
    EXPECT_EQ(audio->capture_state().io_procs, 0u);
}

// ---- resampler ----

std::vector<std::int16_t> resample(double rate, const std::vector<float>& in) {
    // Makes a fresh resampler and gives it the whole input in one pass. Nothing flushes the end,
    // so the last input samples, which still wait for neighbours to their right, yield no output.
    Resampler r(rate);
    std::vector<std::int16_t> out;
    r.process(in, out);
    return out;
}

TEST(Resampler, ConstantHalfReachesHalfScale) {
    // 0.5 × 32,767 = 16,383.5, truncated.
    for (double rate : {48000.0, 44100.0, 96000.0, 16000.0}) {
        auto out = resample(rate, std::vector<float>(static_cast<std::size_t>(rate), 0.5f));
        // One second of input gives slightly fewer than 16,000 samples, because the end is held
        // back. At 48 kHz the last output must still have 32 inputs after it, which leaves 15,990.
        ASSERT_GT(out.size(), 15'000u) << rate;
        EXPECT_EQ(out[out.size() / 2], 16383) << rate;
        EXPECT_EQ(out.back(), 16383) << rate;
    }
}

// Each output needs the input after it, even when the step is whole, so five inputs at 16 kHz give
// four outputs and the last 0.0 is still waiting. Values are clamped to ±1 before scaling, which
// makes the lowest result -32,767. At 8 kHz the fourth output lies between 0.5 and 1.0: 0.75 ×
// 32,767 = 24,575.25, truncated to 24,575.
TEST(Resampler, PassThroughAndUpsampling) {
    // 16 kHz: input rounded toward zero to 16 bit.
    EXPECT_EQ(resample(16000, {0.1f, -0.1f, 1.5f, -1.5f, 0.0f}),
              (std::vector<std::int16_t>{3276, -3276, 32767, -32767}));
    // 8 kHz: two outputs per input, the second halfway between neighbours.
    EXPECT_EQ(resample(8000, {0.0f, 0.5f, 1.0f}),
              (std::vector<std::int16_t>{0, 8191, 16383, 24575}));
    EXPECT_DOUBLE_EQ(Resampler(44100).step(), 2.75625);
    EXPECT_DOUBLE_EQ(Resampler(48000).step(), 3.0);
    // A rate of 0 is accepted and gets the single tap used for rates up to 16 kHz, so no filter is
    // built from a division by zero.
    EXPECT_EQ(Resampler(0).taps().size(), 1u);
}

TEST(Resampler, FirstOutputIsTheFilteredFirstSample) {
    // History starts with 31 zeros: the first output sees the right half of
    // the filter over the input (computed here in double precision).
    const double s = 48000, fc = 7600 / s;
    // A windowed sinc of 63 taps with its centre at tap 31. Dividing by the sum of the taps gives
    // a constant signal a gain of exactly one, which the half-scale test relies on.
    double h[63], sum = 0;
    for (int k = 0; k < 63; ++k) {
        const int m = k - 31;
        const double ideal =
            m == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * m) / (std::numbers::pi * m);
        h[k] = ideal * (0.42 - 0.5 * std::cos(2 * std::numbers::pi * k / 62) +
                        0.08 * std::cos(4 * std::numbers::pi * k / 62));
        sum += h[k];
    }
    std::vector<float> in(200);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(std::sin(0.05 * i) * 0.8);
    double first = 0;
    for (int k = 31; k < 63; ++k) first += h[k] / sum * in[k - 31];
    auto out = resample(s, in);
    ASSERT_FALSE(out.empty());
    // One step of tolerance, because this sum is done in double while the resampler works in
    // float, and truncation can turn a tiny difference into a whole unit.
    EXPECT_NEAR(out[0], std::trunc(first * 32767), 1.0);
    double tenth = 0;  // position 31 + 30: input sample 30 at the centre
    for (int k = 1; k < 63; ++k) tenth += h[k] / sum * in[k - 1];  // k = 0 meets a history zero
    EXPECT_NEAR(out[10], std::trunc(tenth * 32767), 1.0);
}

TEST(Resampler, KeepsSpeechBandAndRejectsWhatWouldAlias) {
    auto tone = [](double rate, double hz) {
        std::vector<float> v(static_cast<std::size_t>(rate));
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate));
        return v;
    };
    auto peak = [](const std::vector<std::int16_t>& v) {
        int p = 0;
        // The first 200 outputs are skipped, since the zeros in the starting history distort the
        // level there.
        for (std::size_t i = 200; i < v.size(); ++i)
            p = std::max(p, std::abs(static_cast<int>(v[i])));
        return p;
    };
    EXPECT_NEAR(peak(resample(48000, tone(48000, 1000))), 16383, 60);
    // Without the filter, a 12 kHz tone sampled at 16 kHz would come back as 16 - 12 = 4 kHz, in
    // the middle of the speech band.
    EXPECT_LT(peak(resample(48000, tone(48000, 12000))), 100);  // below -45 dB
}

// Each path (whole steps, fractional steps) keeps a speech tone's level to
// within 0.05 dB and brings a tone that 16 kHz cannot hold at least 60 dB
// down, so it cannot fold back into the speech band.
TEST(Resampler, FrequencyResponseOnEveryPath) {
    // Limits are peaks of 16 bit samples: 16,290 and 16,480 lie about 0.05 dB either side of
    // 16,383.5, and 16 is about 60 dB below it. For tones to be removed the lower limit is 0, so
    // just the upper one tests anything.
    struct Case {
        double rate, hz;
        int low, high;  // peak of a half-scale tone (16,383.5 is unchanged)
    };
    const std::vector<Case> cases = {
        {32000, 1000, 16290, 16480}, {32000, 3000, 16290, 16480}, {32000, 12000, 0, 16},
        {44100, 1000, 16290, 16480}, {44100, 3000, 16290, 16480}, {44100, 12000, 0, 16},
        {44100, 20000, 0, 16},       {48000, 3000, 16290, 16480}, {48000, 14000, 0, 16},
        {88200, 2000, 16290, 16480}, {88200, 13000, 0, 16},       {96000, 1000, 16290, 16480},
        {96000, 13000, 0, 16},
    };
    for (const auto& c : cases) {
        std::vector<float> v(static_cast<std::size_t>(c.rate));
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * c.hz * i / c.rate));
        Resampler r(c.rate);
        std::vector<std::int16_t> out;
        for (std::size_t at = 0; at < v.size(); at += 441)  // passes as the track loop makes them
            r.process(std::vector<float>(
                          v.begin() + static_cast<std::ptrdiff_t>(at),
                          v.begin() + static_cast<std::ptrdiff_t>(std::min(at + 441, v.size()))),
                      out);
        int peak = 0;
        for (std::size_t i = 200; i < out.size(); ++i)
            peak = std::max(peak, std::abs(static_cast<int>(out[i])));
        EXPECT_GE(peak, c.low) << c.rate << " Hz in, a tone at " << c.hz;
        EXPECT_LE(peak, c.high) << c.rate << " Hz in, a tone at " << c.hz;
    }
}

TEST(Resampler, NonFiniteInputNeverCrashes) {
    std::vector<float> in(4800, 0.25f);
    in[100] = std::numeric_limits<float>::quiet_NaN();
    in[2000] = std::numeric_limits<float>::infinity();
    in[3000] = -std::numeric_limits<float>::infinity();
    in[4000] = 1e30f;
    auto out = resample(48000, in);
    EXPECT_GT(out.size(), 1500u);
    // The filter has no feedback, so a bad sample is forgotten once it has left the 63 taps. The
    // last output reads inputs from 4,736 on, well past the one at 4,000, and is again 0.25 ×
    // 32,767 = 8,191.75, truncated.
    EXPECT_EQ(out.back(), 8191);  // the signal comes back after the bad samples
}

// Large chunks take the eight-at-a-time path for whole steps, single samples
// the one-at-a-time one: both give the very same samples, bad input included.
TEST(Resampler, ChunkSizeNeverChangesTheOutput) {
    for (double rate : {48000.0, 32000.0, 96000.0, 44100.0}) {
        std::vector<float> in(9000);
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = 0.7f * static_cast<float>(std::sin(0.013 * double(i)) +
                                              0.3 * std::sin(1.7 * double(i)));
        in[1234] = std::numeric_limits<float>::quiet_NaN();
        in[5000] = std::numeric_limits<float>::infinity();
        in[7000] = -3.0f;
        // Two separate objects, because each keeps its own history and position; sharing one would
        // make the second stream continue the first.
        Resampler whole(rate), single(rate);
        std::vector<std::int16_t> a, b;
        for (std::size_t at = 0; at < in.size(); at += 1500)
            whole.process(std::vector<float>(in.begin() + static_cast<std::ptrdiff_t>(at),
                                             in.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min(at + 1500, in.size()))),
                          a);
        for (float v : in) single.process({v}, b);
        ASSERT_EQ(a.size(), b.size()) << rate;
        EXPECT_EQ(a, b) << rate;
    }
}

// The resampler as defined, one output at a time in the plainest form: the
// fast paths must give exactly these samples.
std::vector<std::int16_t> reference_resample(double rate, const std::vector<float>& in) {
    // The rate is rounded first, so 47,999.6 behaves as 48,000. NaN has to be replaced before the
    // clamp, which would let it through, and anything below 2 ends up as 1, so the step is never
    // zero and the loop below always moves on.
    double s = std::round(rate);
    if (std::isnan(s)) s = 0;
    s = std::clamp(s, 0.0, 4294967295.0);
    if (s < 2) s = 1;
    // Up to 16 kHz there is nothing to filter out: one tap of 1.0 leaves plain linear
    // interpolation between neighbours, without leading zeros. Above it the 63 taps cut at 7,600
    // Hz, just under the 8,000 Hz that the output can hold.
    std::vector<float> taps = {1.0f};
    std::size_t half = 0;
    std::vector<float> history;
    double position = 0;
    if (s > 16000) {
        const double fc = 7600.0 / s;
        double h[63], sum = 0;
        for (int k = 0; k < 63; ++k) {
            const int m = k - 31;
            const double ideal =
                m == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * m) / (std::numbers::pi * m);
            h[k] = (0.42 - 0.5 * std::cos(2 * std::numbers::pi * k / 62.0) +
                    0.08 * std::cos(4 * std::numbers::pi * k / 62.0)) *
                   ideal;
            sum += h[k];
        }
        taps.assign(63, 0);
        // The division is done in double and narrowed afterwards. Narrowing earlier could change
        // the last bit of a tap, and the comparison with the fast paths allows no difference at
        // all.
        for (int k = 0; k < 63; ++k) taps[k] = static_cast<float>(h[k] / sum);
        half = 31;
        history.assign(31, 0.0f);
        position = 31.0;
    }
    const double step = s / 16000.0;
    history.insert(history.end(), in.begin(), in.end());
    std::vector<std::int16_t> out;
    // The second sum reads up to index position + half + 1, so that index has to exist. With
    // 12,000 inputs at 48 kHz the history holds 12,031 values and the loop gives 3,990 outputs.
    while (static_cast<std::size_t>(position) + half + 1 < history.size()) {
        const auto i = static_cast<std::size_t>(position);
        // Both sums are needed even on whole steps, where frac is 0: an infinite b gives infinity
        // × 0 = NaN, and the output becomes 0. A fast path that skips b has to reproduce this. The
        // taps are added in rising order, since another order would round differently.
        float a = 0, b = 0;
        for (std::size_t k = 0; k < taps.size(); ++k) a += taps[k] * history[i - half + k];
        for (std::size_t k = 0; k < taps.size(); ++k) b += taps[k] * history[i + 1 - half + k];
        const float frac = static_cast<float>(position - static_cast<double>(i));
        const float y = a + (b - a) * frac;
        // NaN is tested before the clamp, which would return it unchanged, and converting NaN to
        // an integer is undefined.
        const float c = std::isnan(y) ? 0.0f : std::clamp(y, -1.0f, 1.0f);
        out.push_back(static_cast<std::int16_t>(std::clamp(c * 32767.0f, -32768.0f, 32767.0f)));
        position += step;
    }
    return out;
}

// Every common device rate (whole and fractional steps, pass-through and
// upsampling), fed in uneven chunks, with samples that make the sums
// overflow or turn NaN: sample for sample what the definition gives. On a
// 48 kHz input, output j sits on input 3j and its second neighbour's sum
// reaches input 3j + 32: bad samples there touch that sum alone.
TEST(Resampler, MatchesTheDefinitionExactly) {
    std::mt19937 rng(7);
    // The range goes beyond ±1 so that ordinary samples reach the clamp too. The fixed seed makes
    // a failure repeatable.
    std::uniform_real_distribution<float> u(-1.2f, 1.2f);
    std::uniform_int_distribution<std::size_t> chunk(1, 1100);
    struct Bad {
        std::size_t at;
        float value;
        std::size_t run = 1;
    };
    struct Case {
        double rate;
        std::vector<Bad> bad;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The odd places are chosen for the edge of the second sum: at 48 kHz output 323 sits on input
    // 969, its first sum ends at input 1,000 and its second at 1,001, where the NaN is. Inputs
    // 4,001 and 9,002 stand the same way to outputs 1,323 and 2,990.
    const std::vector<Case> cases = {
        {8000, {}},
        {16000, {{500, nan}}},
        {22050, {}},
        {24000, {{3000, inf}}},
        {32000, {{2001, nan}}},
        {44100, {}},
        {44100, {{2500, nan}, {7000, -inf}}},
        {48000, {}},
        {48000, {{1001, nan}, {4001, inf}, {6000, 1e30f}, {9001, 3e38f}, {9002, 3e38f}}},
        {48000, {{5000, -3.4e38f, 9}}},  // finite samples whose sums overflow
        {48000, {{3000, 1e-40f, 200}, {7000, -0.0f, 50}}},
        {88200, {}},
        {96000, {{8000, nan}, {9000, 2e38f}}},
        {192000, {}},
        {47999.6, {}},  // rounds to 48,000
    };
    for (const auto& c : cases) {
        std::vector<float> in(12000);
        for (auto& v : in) v = u(rng);
        for (const auto& b : c.bad)
            std::fill_n(in.begin() + static_cast<std::ptrdiff_t>(b.at), b.run, b.value);
        const auto expected = reference_resample(c.rate, in);
        Resampler r(c.rate);
        std::vector<std::int16_t> got;
        for (std::size_t at = 0; at < in.size();) {
            const std::size_t n = std::min(chunk(rng), in.size() - at);
            r.process(std::vector<float>(in.begin() + static_cast<std::ptrdiff_t>(at),
                                         in.begin() + static_cast<std::ptrdiff_t>(at + n)),
                      got);
            at += n;
        }
        ASSERT_EQ(got.size(), expected.size()) << c.rate;
        // Differences are counted instead of comparing the vectors, which keeps a failure from
        // printing thousands of samples.
        std::size_t differ = 0;
        for (std::size_t i = 0; i < got.size(); ++i) differ += got[i] != expected[i];
        EXPECT_EQ(differ, 0u) << c.rate << " Hz, " << c.bad.size() << " bad samples";
    }
}

TEST(MonoMix, QuietChannelsLeaveTheMicrophoneMix) {
    std::vector<float> stereo;
    for (int i = 0; i < 100; ++i) {
        stereo.push_back(0.4f);
        stereo.push_back(i % 2 ? 1e-5f : 0.0f);  // far below 0.001 of the other
    }
    std::vector<float> mono;
    mix_to_mono(Track::Me, stereo, 2, mono);
    ASSERT_EQ(mono.size(), 100u);
    // A plain mean would give 0.2; 0.4 shows that the quiet channel is left out of the divisor as
    // well as out of the sum.
    EXPECT_FLOAT_EQ(mono[0], 0.4f);
    // The system track takes the plain mean.
    mix_to_mono(Track::Them, stereo, 2, mono);
    EXPECT_FLOAT_EQ(mono[0], 0.2f);
    // All silent: all averaged (zeros); an incomplete frame is dropped.
    mix_to_mono(Track::Me, {0, 0, 0, 0, 0}, 2, mono);
    // The output is replaced, not appended to: it held 100 samples before this call. Five floats
    // make two stereo frames, and the fifth is ignored.
    EXPECT_EQ(mono.size(), 2u);
    mix_to_mono(Track::Me, {0.5f, 0.25f}, 1, mono);
    EXPECT_EQ(mono, (std::vector<float>{0.5f, 0.25f}));
}

// The mono mix as defined, channel by channel: the stereo shortcut must
// give the same floats, signed zeros and the microphone's channel choice
// included.
std::vector<float> reference_mono(Track track, const std::vector<float>& in, std::uint32_t c) {
    const std::size_t frames = in.size() / c;
    // Channels past the 64th are left out of the mix, but frames are still stepped over by the
    // full count c, so the later frames stay aligned.
    const std::uint32_t used = std::min(c, 64u);
    std::vector<bool> active(used, true);
    std::uint32_t count = used;
    if (track == Track::Me && c > 1) {
        std::vector<double> energy(used, 0.0);
        for (std::size_t f = 0; f < frames; ++f)
            for (std::uint32_t ch = 0; ch < used; ++ch)
                energy[ch] += static_cast<double>(in[f * c + ch]) * in[f * c + ch];
        double loudest = 0;
        // A NaN energy is passed over here, so one broken channel cannot hide the level of the
        // others. It is then switched off below, because comparing NaN with the threshold is
        // false.
        for (double e : energy)
            if (!std::isnan(e)) loudest = std::max(loudest, e);
        if (loudest != 0) {
            count = 0;
            for (std::uint32_t ch = 0; ch < used; ++ch) {
                // The limits are on energy, not amplitude: 0.001 of the loudest is about 0.0316 of
                // its amplitude, so 0.0317 beside 1.0 stays in (0.0317² = 0.001005). The second
                // condition is a floor on the mean square, an amplitude of about 0.00001, which
                // can switch off every channel.
                active[ch] =
                    energy[ch] >= loudest * 0.001 &&
                    energy[ch] / static_cast<double>(std::max<std::size_t>(frames, 1)) > 1e-10;
                count += active[ch];
            }
        }
    }
    std::vector<float> out(frames);
    // With every channel switched off the count is 0; taking 1 instead avoids a division by zero
    // and the output is silence.
    const float scale = 1.0f / static_cast<float>(std::max(count, 1u));
    for (std::size_t f = 0; f < frames; ++f) {
        // Starting from +0 matters: adding -0 to it gives +0, so negative zeros in the input come
        // out positive. The test compares bits and would notice a shortcut that adds the two
        // channels directly.
        float sum = 0;
        for (std::uint32_t ch = 0; ch < used; ++ch)
            if (active[ch]) sum += in[f * c + ch];
        out[f] = sum * scale;
    }
    return out;
}

TEST(MonoMix, StereoMatchesTheDefinition) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<std::pair<float, float>(std::size_t)> frame;
    };
    const std::vector<Case> cases = {
        {"both live", [&](std::size_t) { return std::make_pair(u(rng), u(rng)); }},
        {"right quiet", [&](std::size_t) { return std::make_pair(u(rng), u(rng) * 1e-3f); }},
        {"left quiet", [&](std::size_t) { return std::make_pair(u(rng) * 1e-3f, u(rng)); }},
        {"right a hair above the cut",
         [&](std::size_t i) { return std::make_pair(1.0f, i % 2 ? 0.0317f : -0.0317f); }},
        {"both below the floor", [&](std::size_t) { return std::make_pair(1e-6f, -1e-6f); }},
        {"negative zeros",
         [&](std::size_t i) { return std::make_pair(-0.0f, i % 3 ? -0.0f : 0.5f); }},
        {"all zero", [&](std::size_t) { return std::make_pair(0.0f, -0.0f); }},
        {"NaN on the left",
         [&](std::size_t i) { return std::make_pair(i == 7 ? nan : u(rng), u(rng)); }},
    };
    for (const auto& c : cases)
        for (Track track : {Track::Me, Track::Them}) {
            std::vector<float> in;
            // 481 is odd, so a loop working on frames in pairs, fours or eights has a remainder to
            // handle.
            for (std::size_t i = 0; i < 481; ++i) {
                auto [l, r] = c.frame(i);
                in.push_back(l);
                in.push_back(r);
            }
            in.push_back(0.25f);  // an incomplete frame
            std::vector<float> mono;
            mix_to_mono(track, in, 2, mono);
            const auto expected = reference_mono(track, in, 2);
            ASSERT_EQ(mono.size(), expected.size()) << c.name;
            for (std::size_t i = 0; i < mono.size(); ++i) {
                // Bits are compared because == treats -0 and +0 as equal. For NaN it is enough
                // that both are NaN, since its bit pattern may differ between equally correct
                // sums.
                const bool same = std::isnan(expected[i])
                                      ? std::isnan(mono[i])
                                      : std::memcmp(&mono[i], &expected[i], sizeof(float)) == 0;
                ASSERT_TRUE(same) << c.name << " track " << static_cast<int>(track) << " frame "
                                  << i << ": " << mono[i] << " vs " << expected[i];
            }
        }
}

// The tap's channels are the last ones, so the offset is the total less the tap's count, and it
// has to fall on the start of a stream. {2, 2} gives 4 - 2 = 2; {2, 2, 1} would give 3, inside the
// second stream, and is refused. The tap may span several streams, as {1, 1} does, but no streams
// or a tap of 0 channels gives nothing.
TEST(TapOffset, StreamsMustEndWithTheTap) {
    struct Case {
        std::vector<std::uint32_t> streams;
        std::uint32_t tap;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
    };
    const std::vector<Case> cases = {
        {{2, 2}, 2, std::make_pair(2u, 4u)}, {{2}, 2, std::make_pair(0u, 2u)},
        {{2, 2, 1}, 2, std::nullopt},        {{}, 2, std::nullopt},
        {{1, 1}, 2, std::make_pair(0u, 2u)}, {{2}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = tap_channel_offset(c.streams, c.tap);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->offset, c.expected->first);
            EXPECT_EQ(got->total, c.expected->second);
        }
    }
    // A whole number is written without a decimal point, while a fraction is kept.
    EXPECT_EQ(plain_number(48000), "48000");
    EXPECT_EQ(plain_number(44100.5), "44100.5");
}

}  // namespace
}  // namespace quillmorne::meeting::capture
