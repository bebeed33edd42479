/*
 * Reads microphone state from the audio hardware port and scores recordings by how much voiced
 * speech they hold. The state questions turn failed reads into false flags or an empty list
 * instead of errors. For scoring, JSON is decoded and range-checked in a separate step; then each
 * candidate gets its own detector and is walked frame by frame. A frame counts when the detector
 * reports speech and the window ending at it resembles itself at some lag. Between calls, the
 * scoring permit is the only state that changes.
 */
#include "macos/microphone.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "macos/output_mute.h"
#include "runtime/runtime.h"
#include "util/text.h"

namespace quillmorne::macos {

using platform::AudioPropertyAddress;

Microphones::Microphones(const platform::Ports& ports, VoiceActivityFactory detector)
    : hw_(ports.audio_hardware),
      machine_(ports.machine_info),
      system_info_(ports.system_info),
      workspace_(ports.workspace),
      detector_(std::move(detector)) {
    if (!detector_) detector_ = [] { return make_default_detector(); };
}

// Device id 0 means there is no default input, so it is treated like a failed read.
std::optional<platform::AudioObjectId> Microphones::default_input() {
    auto device = audio::default_device(*hw_, audio::kDefaultInputDevice);
    if (device.status != 0 || device.value == 0) return std::nullopt;
    return device.value;
}

// Both conditions are needed: a closed lid with an external default input gives false, and so does
// a machine that reports no lid state.
bool Microphones::is_built_in_microphone_off() {
    auto lid = machine_->clamshell_state();
    if (!lid || lid->type != platform::CfValue::Type::Boolean || !lid->boolean) return false;
    auto device = default_input();
    if (!device) return false;
    auto transport = audio::read_u32(
        *hw_, *device, {audio::kTransportType, audio::kScopeGlobal, audio::kElementMain});
    return transport.status == 0 && transport.value == audio::kTransportBuiltIn;
}

util::Json Microphones::get_microphone_holders() {
    auto& hw = *hw_;
    AudioPropertyAddress list_address{audio::kProcessObjectList, audio::kScopeGlobal,
                                      audio::kElementMain};
    std::vector<platform::AudioObjectId> objects;
    auto size = hw.get_property_data_size(platform::kAudioSystemObject, list_address);
    if (size.status == 0) {
        auto data = hw.get_property_data(platform::kAudioSystemObject, list_address, size.size);
        if (data.status == 0) {
            objects.resize(data.bytes.size() / 4);
            if (!objects.empty())
                std::memcpy(objects.data(), data.bytes.data(), objects.size() * 4);
        }
    }
    const auto own_pid = system_info_->process_id();
    std::vector<std::string> names;
    for (auto object : objects) {
        auto running = audio::read_u32(
            hw, object, {audio::kProcessIsRunningInput, audio::kScopeGlobal, audio::kElementMain});
        if (running.status != 0 || running.value == 0) continue;
        auto pid = audio::read_u32(hw, object,
                                   {audio::kProcessPid, audio::kScopeGlobal, audio::kElementMain});
        const auto value = static_cast<std::int32_t>(pid.value);
        if (pid.status != 0 || value <= 0 || value == own_pid) continue;
        if (auto name = workspace_->localized_name_for_pid(value)) names.push_back(*name);
    }
    // unique removes only neighbours, so the names are sorted first; several processes with one
    // name then give one entry, and the cut keeps the first three in sorted order.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() > 3) names.resize(3);
    util::Json out = util::Json::array();
    for (auto& n : names) out.push_back(util::utf8_lossy(n));
    return out;
}

util::Json Microphones::get_mic_mute_state(const std::optional<std::string>& device_label) {
    auto& hw = *hw_;
    auto answer = [](bool matched, bool muted, bool zero) {
        util::Json state = util::Json::object();
        state["matched"] = matched;
        state["muted"] = muted;
        state["volumeZero"] = zero;
        return state;
    };
    if (device_label) {
        std::string label = util::trim_unicode_whitespace(*device_label);
        // Only the default input is examined, so a label that names another device is answered
        // with matched false. A blank label counts as the default.
        if (!label.empty() && !util::starts_with(label, "Default") &&
            !util::starts_with(label, "Standard"))
            return answer(false, false, false);
    }
    bool zero = false;
    if (auto device = default_input()) {
        if (auto main = audio::read_f32(
                hw, *device, {audio::kVolumeScalar, audio::kScopeInput, audio::kElementMain})) {
            zero = *main <= 0.0f;
        } else {
            // Without a readable main volume, the input counts as zero only if at least one
            // channel was readable and none of those is above zero.
            auto range = device_volume_channels(hw, *device, audio::kScopeInput);
            bool any = false, all_zero = true;
            // The 64-bit counter still ends when range.last is the largest 32-bit value, where a
            // 32-bit one would wrap to 0.
            for (std::uint64_t ch = range.first; ch <= range.last; ++ch) {
                auto v = audio::read_f32(
                    hw, *device,
                    {audio::kVolumeScalar, audio::kScopeInput, static_cast<std::uint32_t>(ch)});
                if (!v) continue;
                any = true;
                if (*v > 0.0f) all_zero = false;
            }
            zero = any && all_zero;
        }
    }
    std::optional<bool> mute;
    if (auto device = default_input()) {
        auto m = get_device_mute(hw, *device, audio::kScopeInput);
        if (m) mute = m.value();
    }
    const bool muted_flag = mute.value_or(false);
    // Zero volume counts as muted, but volumeZero is set only when the mute control is not on:
    // mute off with volume 0 gives muted and volumeZero true, mute on with volume 0 gives
    // volumeZero false.
    return answer(mute.has_value() || zero, muted_flag || zero, zero && !muted_flag);
}

bool window_is_periodic(const std::int16_t* window, std::size_t length) {
    // A hint of 0 lies outside 32..320, so the full lag range is searched.
    std::size_t hint = 0;
    return window_is_periodic(window, length, hint);
}

bool window_is_periodic(const std::int16_t* window, std::size_t length, std::size_t& lag_hint) {
    // The centred sums are rebuilt from exact integer sums. Samples are taken
    // relative to the rounded mean first, so the remaining mean offset is
    // below one half and the rebuild loses nothing that matters; every raw
    // product and sum is an integer below 2^53, exact in doubles in any
    // order. The lag loop is then one dot product instead of three.
    const std::size_t w = std::min<std::size_t>(length, 768);
    if (w == 0) return false;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < w; ++i) total += window[i];
    const double exact_mean = double(total) / double(w);
    const double pivot = std::round(exact_mean);
    const double mean = exact_mean - pivot;
    alignas(16) double y[768];
    // Prefix sums: py[k] and pyy[k] hold the sum and the sum of squares of the first k values, so
    // the sum over y[lag..w) is py[w] - py[lag] without a loop.
    double py[769], pyy[769];
    py[0] = pyy[0] = 0;
    for (std::size_t i = 0; i < w; ++i) {
        y[i] = double(window[i]) - pivot;
        py[i + 1] = py[i] + y[i];
        pyy[i + 1] = pyy[i] + y[i] * y[i];
    }
    // Correlates the window with itself shifted by lag, over the w - lag samples that overlap; lag
    // must be below w. With w 768 and lag 100, y[100..768) is paired with y[0..668).
    auto passes = [&](std::size_t lag) {
        const std::size_t n = w - lag;
        const double* a = y + lag;
        double d[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::size_t m = 0;
        for (; m + 8 <= n; m += 8)
            for (int k = 0; k < 8; ++k) d[k] += a[m + k] * y[m + k];
        for (; m < n; ++m) d[0] += a[m] * y[m];
        const double syy = ((d[0] + d[1]) + (d[2] + d[3])) + ((d[4] + d[5]) + (d[6] + d[7]));
        const double sa1 = py[w] - py[lag], sa2 = pyy[w] - pyy[lag];
        const double sb1 = py[n], sb2 = pyy[n];
        // The centred sums are expanded: the sum of (a - mean) squared equals sa2 - 2 * mean * sa1
        // + n * mean * mean, and the others follow the same pattern.
        const double nmm = double(n) * mean * mean;
        const double saa = sa2 - 2 * mean * sa1 + nmm;
        const double sbb = sb2 - 2 * mean * sb1 + nmm;
        const double sab = syy - mean * (sa1 + sb1) + nmm;
        // A part without variation has a centred energy of zero and fails here before the
        // division.
        return saa > 0 && sbb > 0 && sab / std::sqrt(saa * sbb) >= 0.5;
    };
    // Only whether some lag passes matters, so the lag that passed in the
    // previous window (a sustained voice keeps its pitch) is tried first.
    if (lag_hint >= 32 && lag_hint <= 320 && lag_hint < w && passes(lag_hint)) return true;
    for (std::size_t lag = 32; lag <= 320 && lag < w; ++lag) {
        if (lag == lag_hint) continue;
        if (passes(lag)) {
            lag_hint = lag;
            return true;
        }
    }
    return false;
}

MicrophoneScore score_candidate(const SampleBuffer& samples, VoiceActivityDetector& detector) {
    MicrophoneScore score;
    double energy = 0;
    std::size_t lag_hint = 0;
    const std::size_t frames = samples.size() / kVadFrameSamples;
    // Each full frame goes through the detector, even one too early to count, so a detector that
    // keeps state sees the recording without gaps; a trailing partial frame is dropped.
    for (std::size_t k = 0; k < frames; ++k) {
        const std::int16_t* frame = samples.data() + k * kVadFrameSamples;
        const float p = detector.speech_probability(
            std::span<const std::int16_t, kVadFrameSamples>(frame, kVadFrameSamples));
        const std::size_t end = (k + 1) * kVadFrameSamples;
        const std::size_t w = std::min<std::size_t>(end, 768);
        // The negated test rejects a NaN probability too. A frame also needs at least 512 samples
        // of recording up to its end, which a first frame of 256 does not have.
        if (!(p >= 0.65f) || w < 512) continue;
        if (!window_is_periodic(samples.data() + end - w, w, lag_hint)) continue;
        ++score.voiced_frames;
        for (std::size_t i = 0; i < kVadFrameSamples; ++i) {
            const double s = double(frame[i]) / 32768.0;
            energy += s * s;
        }
    }
    if (score.voiced_frames > 0)
        score.speech_rms = std::sqrt(energy / (double(score.voiced_frames) * 256.0));
    return score;
}

util::Json score_to_json(const MicrophoneScore& score) {
    util::Json j = util::Json::object();
    j["voicedFrames"] = score.voiced_frames;
    if (std::isfinite(score.speech_rms))
        j["speechRms"] = score.speech_rms;
    else
        j["speechRms"] = nullptr;
    return j;
}

// The first value that does not fit rejects the whole list, and the message gives the zero-based
// buffer index. Empty lists are accepted.
util::Result<std::vector<SampleBuffer>> decode_sample_buffers(const util::Json& value) {
    if (!value.is_array()) return util::make_error("expected a list of sample buffers");
    std::vector<SampleBuffer> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& buffer = value[i];
        if (!buffer.is_array())
            return util::make_error("sample buffer " + std::to_string(i) + " is not a list");
        SampleBuffer samples;
        samples.reserve(buffer.size());
        for (const auto& s : buffer) {
            auto n = util::as_int64(s);
            if (!n || *n < -32768 || *n > 32767)
                return util::make_error(
                    "sample buffer " + std::to_string(i) +
                    " holds a value that is not an integer from -32768 to 32767");
            samples.push_back(static_cast<std::int16_t>(*n));
        }
        out.push_back(std::move(samples));
    }
    return out;
}

util::Result<util::Json> Microphones::score_microphones(
    const std::vector<SampleBuffer>& candidates) {
    // Limits are checked before the permit is taken, so an oversized request gets its own error
    // even during another run.
    if (candidates.size() > kMaxScoringCandidates)
        return util::make_error("Microphone comparison exceeds its sample limit");
    for (const auto& c : candidates)
        if (c.size() > kMaxScoringSamples)
            return util::make_error("Microphone comparison exceeds its sample limit");
    bool expected = false;
    // The exchange succeeds for one caller at a time. A loser returns before the release guard is
    // built, so it cannot free the winner's permit.
    if (!scoring_permit_taken_.compare_exchange_strong(expected, true))
        return util::make_error("Microphone comparison is busy");
    // Released when the scoring ends, however it ends.
    struct PermitRelease {
        std::atomic<bool>& taken;
        ~PermitRelease() { taken.store(false); }
    } permit{scoring_permit_taken_};
    try {
        util::Json scores = util::Json::array();
        for (const auto& c : candidates) {
            // A new detector per candidate keeps one recording's state from affecting the next
            // score.
            auto detector = detector_();
            scores.push_back(score_to_json(score_candidate(c, *detector)));
        }
        return scores;
    } catch (...) {
        return util::make_error("Microphone comparison worker failed");
    }
}

}  // namespace quillmorne::macos
