// The capture hot paths: both tracks from 48 kHz stereo device audio through
// the mono mix, the resampler, the voice-activity detector and the
// segmenters; and the FLAC conversion of an hour of 16 kHz audio.
//
// QM_BENCH_PCM=<path> also writes the hour of PCM there, for a comparison
// with `flac -5 --force-raw-format --endian=little --sign=signed
// --channels=1 --bps=16 --sample-rate=16000`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>

#include "meeting/capture/capture_pump.h"
#include "meeting/capture/flac.h"
#include "meeting/capture/lane.h"
#include "meeting/capture/mac_audio.h"
#include "meeting/capture/resample.h"
#include "vad/voice_activity.h"

namespace {

using namespace quillmorne::meeting::capture;

// Speech-like device audio: a 140 Hz harmonic tone in bursts over noise.
std::vector<float> device_audio(double rate, std::uint32_t channels, double seconds,
                                unsigned seed) {
    // The same seed gives the same samples on a given standard library, so runs can be compared;
    // the seed also shifts the bursts in time.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0, 0.01f);
    const auto frames = static_cast<std::size_t>(rate * seconds);
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // Each 3 s cycle holds 1.8 s of tone and 1.2 s of bare noise. Seed 1 starts 0.7 s into the
        // cycle, so its tone stops at 1.1 s and returns at 2.3 s; seed 2 starts at 1.4 s and stops
        // at 0.4 s. Two tracks thus talk partly together and partly alone.
        const bool talking = std::fmod(t + seed * 0.7, 3.0) < 1.8;
        double v = 0;
        // The five harmonics sum to at most 0.12 * (1 + 1/2 + 1/3 + 1/4 + 1/5), about 0.27, which
        // leaves ample room below full scale for the noise.
        if (talking)
            for (int h = 1; h <= 5; ++h)
                v += 0.12 / h * std::sin(2 * std::numbers::pi * 140 * h * t);
        // Samples are interleaved by frame. The channels share the tone but draw their own noise,
        // so the two halves of a stereo frame differ.
        for (std::uint32_t c = 0; c < channels; ++c)
            out[i * channels + c] = static_cast<float>(v) + noise(rng);
    }
    return out;
}

void BM_BothTracksRealTime(benchmark::State& state) {
    constexpr double kSeconds = 30;
    // The audio is made before the timed loop, so its synthesis does not count.
    const auto me_audio = device_audio(48000, 2, kSeconds, 1);
    const auto them_audio = device_audio(48000, 2, kSeconds, 2);
    // Counts floats, not frames: 480 frames of 2 channels are 960 values, so each step of `at`
    // lands on a frame boundary.
    constexpr std::size_t kPass = 480 * 2;  // 10 ms of stereo per track-loop pass
    std::size_t emitted = 0;
    for (auto _ : state) {
        // The detector the app itself runs on each track.
        CaptureSegmenters segs(quillmorne::vad::make_default_detector(),
                               quillmorne::vad::make_default_detector(),
                               [&](Track, Segment&& s) { emitted += s.samples.size(); });
        // Each track keeps one resampler through the whole 30 s; a new iteration starts with new
        // ones, so no iteration inherits the state of the last.
        Resampler me(48000), them(48000);
        std::vector<float> drained, mono;
        std::vector<std::int16_t> out_me, out_them;
        std::uint64_t now = 0;
        // 2,880,000 floats give 3000 passes. The bound checks me_audio alone, which holds for
        // them_audio because both are made with the same rate, channels and length.
        for (std::size_t at = 0; at + kPass <= me_audio.size(); at += kPass) {
            // The clock counts 16 kHz samples: 480 frames at 48 kHz become 160. It moves before
            // the pushes, so a chunk is stamped with the end of its 10 ms.
            now += 160;
            drained.assign(them_audio.begin() + at, them_audio.begin() + at + kPass);
            mix_to_mono(Track::Them, drained, 2, mono);
            them.process(mono, out_them);
            segs.push_system(std::move(out_them), now);
            // The move leaves the vector in an unspecified state; assigning an empty one gives
            // process() a known empty buffer in the next pass.
            out_them = {};
            drained.assign(me_audio.begin() + at, me_audio.begin() + at + kPass);
            mix_to_mono(Track::Me, drained, 2, mono);
            me.process(mono, out_me);
            // Passed without a move, so out_me keeps its storage and the clear below makes it
            // ready for the next pass.
            segs.hold_microphone(out_me, now);
            out_me.clear();
            // Comes after both tracks' chunks for this 10 ms are in, so the system audio is
            // already there when the held microphone chunk is considered.
            segs.release_held_microphone_chunks(now, false);
        }
        // Inside the timed loop, so the cost of closing what is still open at the end counts too.
        segs.flush_segments();
    }
    benchmark::DoNotOptimize(emitted);
    // kIsRate divides the total by the measured time: 10 iterations of 30 s done in 0.5 s would
    // show 600.
    state.counters["audio_s"] = benchmark::Counter(
        kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel("audio_s/s is the real-time factor");
}
BENCHMARK(BM_BothTracksRealTime)->Unit(benchmark::kMillisecond);

// The same road as the app runs it from the device callbacks: each track's
// IO proc stores 10 ms of 48 kHz stereo into the track's lane, the track
// loop drains it, mixes it to mono (the system track also looks for sound),
// resamples it and sends an exact-size copy as the chunk; the pump holds the
// microphone chunk for the echo gate and segments both tracks.
void BM_BothTracksFromDeviceCallbacks(benchmark::State& state) {
    constexpr double kSeconds = 30;
    const auto me_audio = device_audio(48000, 2, kSeconds, 1);
    const auto them_audio = device_audio(48000, 2, kSeconds, 2);
    constexpr std::size_t kPass = 480 * 2;
    std::size_t emitted = 0;
    bool sound = false;
    for (auto _ : state) {
        CaptureSegmenters segs(quillmorne::vad::make_default_detector(),
                               quillmorne::vad::make_default_detector(),
                               [&](Track, Segment&& s) { emitted += s.samples.size(); });
        struct Road {
            explicit Road(const std::vector<float>& a) : audio(&a) {
                // The constructor body runs after the members are built, so the lane can already
                // be asked for its capacity. Reserving that much keeps ordinary drains from
                // growing the buffer.
                drained.reserve(static_cast<std::size_t>(lane.capacity()));
            }
            const std::vector<float>* audio;
            Lane lane{48000, 2, 0};
            Resampler resampler{48000};
            std::vector<float> drained, mono;
            std::vector<std::int16_t> output;
        };
        // The elements are built in place, so Road need not be movable. The Track value is the
        // index, so its two values must be 0 and 1.
        Road roads[2] = {Road(me_audio), Road(them_audio)};
        std::uint64_t now = 0;
        for (std::size_t at = 0; at + kPass <= me_audio.size(); at += kPass) {
            now += 160;
            // The system track goes first, so its chunk is pushed before the microphone chunk of
            // the same 10 ms is held.
            for (const Track track : {Track::Them, Track::Me}) {
                Road& r = roads[static_cast<int>(track)];
                // The view points into the source audio without a copy. Its size is in bytes: 960
                // floats are 3840.
                const quillmorne::platform::AudioBufferView buffer{
                    r.audio->data() + at, 2, static_cast<std::uint32_t>(kPass * sizeof(float))};
                // Called directly on the bench thread, so storing and draining never overlap here
                // and contention between them is not measured.
                capture_io_proc(&buffer, 1, &r.lane);
                r.drained.clear();
                const std::uint32_t channels = r.lane.drain(r.drained);
                mix_to_mono(track, r.drained, channels, r.mono);
                // The scan runs in each pass, even once sound is true, because |= does not
                // short-circuit. It stops at the first non-zero sample, so noisy audio ends it
                // early and pure silence would cost a full scan.
                if (track == Track::Them)
                    sound |= std::any_of(r.mono.begin(), r.mono.end(),
                                         [](float v) { return v != 0.0f; });
                r.resampler.process(r.mono, r.output);
                // This costs one allocation per track and pass, while r.output keeps its capacity
                // for the next.
                std::vector<std::int16_t> chunk(r.output);  // what the channel carries
                r.output.clear();
                if (track == Track::Them)
                    segs.push_system(std::move(chunk), now);
                else
                    segs.hold_microphone(std::move(chunk), now);
            }
            segs.release_held_microphone_chunks(now, false);
        }
        segs.flush_segments();
    }
    benchmark::DoNotOptimize(emitted);
    benchmark::DoNotOptimize(sound);
    state.counters["audio_s"] = benchmark::Counter(
        kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel("audio_s/s is the real-time factor");
}
BENCHMARK(BM_BothTracksFromDeviceCallbacks)->Unit(benchmark::kMillisecond);

// The two parts of the pipeline that cost the most, alone: both tracks'
// resampling from 48 kHz, and both tracks' detectors over 16 kHz frames.
void BM_ResampleBothTracks(benchmark::State& state) {
    constexpr double kSeconds = 30;
    std::vector<float> mono[2];
    // Seeds 1 and 2 give the same audio as in the benches above. Both tracks are mixed as
    // Track::Them, outside the timed loop, so the mix does not count.
    for (unsigned t = 0; t < 2; ++t) {
        const auto stereo = device_audio(48000, 2, kSeconds, t + 1);
        mix_to_mono(Track::Them, stereo, 2, mono[t]);
    }
    // The audio is mono here, so 10 ms is 480 values instead of 960.
    constexpr std::size_t kPass = 480;
    std::size_t produced = 0;
    for (auto _ : state) {
        Resampler r[2] = {Resampler(48000), Resampler(48000)};
        std::vector<float> chunk;
        std::vector<std::int16_t> out;
        for (std::size_t at = 0; at + kPass <= mono[0].size(); at += kPass)
            for (unsigned t = 0; t < 2; ++t) {
                chunk.assign(mono[t].begin() + static_cast<std::ptrdiff_t>(at),
                             mono[t].begin() + static_cast<std::ptrdiff_t>(at + kPass));
                r[t].process(chunk, out);
                produced += out.size();
                out.clear();
            }
    }
    benchmark::DoNotOptimize(produced);
    state.counters["audio_s"] = benchmark::Counter(
        kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleBothTracks)->Unit(benchmark::kMillisecond);

void BM_DetectorBothTracks(benchmark::State& state) {
    constexpr double kSeconds = 30;
    std::vector<std::int16_t> pcm[2];
    for (unsigned t = 0; t < 2; ++t) {
        // Made at 16 kHz mono directly, so neither the mix nor the resampler has a part in the
        // figure.
        const auto audio = device_audio(16000, 1, kSeconds, t + 1);
        // Clamping before scaling keeps the cast in range: 1.0 becomes 32767, -1.0 becomes -32767,
        // and 0.5 truncates to 16383.
        for (float v : audio)
            pcm[t].push_back(static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767));
    }
    float sum = 0;
    for (auto _ : state) {
        auto a = quillmorne::vad::make_default_detector(),
             b = quillmorne::vad::make_default_detector();
        // A frame is 256 samples, or 16 ms, and 480,000 samples make exactly 1875 frames. The
        // fixed-extent spans need a full frame, which the loop bound ensures.
        for (std::size_t at = 0; at + 256 <= pcm[0].size(); at += 256) {
            sum +=
                a->speech_probability(std::span<const std::int16_t, 256>(pcm[0].data() + at, 256));
            sum +=
                b->speech_probability(std::span<const std::int16_t, 256>(pcm[1].data() + at, 256));
        }
    }
    benchmark::DoNotOptimize(sum);
    state.counters["audio_s"] = benchmark::Counter(
        kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DetectorBothTracks)->Unit(benchmark::kMillisecond);

// An hour is 57,600,000 samples, or 115,200,000 bytes, held in memory at once.
std::vector<std::uint8_t> hour_of_pcm() {
    const auto audio = device_audio(16000, 1, 3600, 3);
    std::vector<std::uint8_t> pcm(audio.size() * 2);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const auto v = static_cast<std::int16_t>(std::clamp(audio[i], -1.0f, 1.0f) * 32767);
        // Going through the unsigned type makes the split plain: -2 becomes 0xFFFE and is stored
        // as FE, FF, the little-endian order that the flac command line expects.
        const auto u = static_cast<std::uint16_t>(v);
        pcm[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    if (const char* path = std::getenv("QM_BENCH_PCM"))
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(pcm.data()),
                   static_cast<std::streamsize>(pcm.size()));
    return pcm;
}

void BM_FlacOneHour(benchmark::State& state) {
    // Built on the first call and kept, outside the timed loop, so later runs reuse the same hour.
    static const auto pcm = hour_of_pcm();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Reset for each encode; otherwise a second iteration would find the input already used
        // up.
        std::size_t at = 0;
        auto encoded = encode_flac(
            [&](std::uint8_t* buffer, std::size_t size) -> long {
                // The last read is cut to what remains, and further reads return 0 because nothing
                // is left to hand out.
                const std::size_t n = std::min(size, pcm.size() - at);
                std::memcpy(buffer, pcm.data() + at, n);
                at += n;
                return static_cast<long>(n);
            },
            pcm.size() / 2);
        // A failed encode shows as 0 in flac_MB instead of stopping the bench.
        bytes = encoded ? encoded->size() : 0;
    }
    state.counters["flac_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["pcm_MB"] = static_cast<double>(pcm.size()) / 1e6;
}
BENCHMARK(BM_FlacOneHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
