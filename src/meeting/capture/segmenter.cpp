#include "meeting/capture/segmenter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmorne::meeting::capture {

const char* track_name(Track track) { return track == Track::Me ? "Me" : "Them"; }

namespace {
// A stray frame: one after this many frames under the voiced threshold is
// held under it while a segment is open.
constexpr std::size_t kQuietFrames = 8;
constexpr float kStrayCeiling = 0.3f;
// The tail: after a run of this many frames at the open threshold, up to
// kTailFrames frames that fall under it while within kTailDepthDb of the
// run's loudest (and quieter than it: fading) stay at the open threshold.
constexpr std::size_t kRunBeforeTail = 3;
constexpr std::size_t kTailFrames = 2;
constexpr float kTailDepthDb = 20.0f;
}  // namespace

float frame_level_db(std::span<const std::int16_t> frame) {
    double power = 0;
    for (std::int16_t s : frame) {
        const float v = static_cast<float>(s) / 32768.0f;
        power += double(v) * v;
    }
    return static_cast<float>(10.0 * std::log10(power / double(frame.size()) + 1e-10));
}

float SpeechHysteresis::next(float p, float level_db, bool segment_open) {
    // After a stretch with nothing near speech, a single frame that looks
    // like speech is a noise burst far more often than a word: it must not
    // keep an open segment from closing. Speech goes on past one frame and
    // counts from its second. (Opening already takes two frames.)
    const bool stray = (rules_ & kStrayFrame) != 0 && segment_open && quiet_run_ >= kQuietFrames;
    quiet_run_ = p < kVoicedThreshold ? quiet_run_ + 1 : 0;
    if (stray) p = std::min(p, kStrayCeiling);
    // The tail of a word: a voice fades over tens of milliseconds, so a frame
    // or two that fall under the open threshold right after a run of speech,
    // still near its loudest but quieter, stay speech.
    if (p >= kOpenThreshold) {
        speech_level_ = speech_run_ == 0 ? level_db : std::max(speech_level_, level_db);
        ++speech_run_;
        tail_ = 0;
    } else if ((rules_ & kCarriedTail) != 0 && speech_run_ >= kRunBeforeTail &&
               tail_ < kTailFrames && level_db < speech_level_ &&
               level_db > speech_level_ - kTailDepthDb) {
        ++tail_;
        p = kOpenThreshold;
    } else {
        speech_run_ = 0;
    }
    return p;
}

TrackSegmenter::TrackSegmenter(std::unique_ptr<vad::VoiceActivityDetector> detector,
                               SpeechHysteresis hysteresis)
    : detector_(std::move(detector)), hysteresis_(hysteresis) {
    accumulator_.reserve(kFrame);
}

void TrackSegmenter::push(std::span<const std::int16_t> samples, std::vector<Segment>& out) {
    while (!samples.empty()) {
        const std::size_t take = std::min(kFrame - accumulator_.size(), samples.size());
        accumulator_.insert(accumulator_.end(), samples.begin(), samples.begin() + take);
        samples = samples.subspan(take);
        if (accumulator_.size() == kFrame) {
            std::vector<std::int16_t> frame;
            frame.reserve(kFrame);
            frame.swap(accumulator_);
            process_frame(std::move(frame), out);
        }
    }
}

void TrackSegmenter::process_frame(std::vector<std::int16_t>&& frame, std::vector<Segment>& out) {
    const std::span<const std::int16_t, kFrame> view(frame.data(), kFrame);
    const float p = hysteresis_.next(detector_->speech_probability(view), frame_level_db(view),
                                     open_.has_value());
    last_probability_ = p;
    int largest = 0;
    for (std::int16_t s : frame) largest = std::max(largest, std::abs(static_cast<int>(s)));
    peak_ = static_cast<float>(largest) / 32768.0f;
    const std::uint64_t n = ++frame_counter_;
    if (p >= kOpenThreshold)
        frames_since_speech_ = 0;
    else if (frames_since_speech_ != std::numeric_limits<std::uint64_t>::max())
        ++frames_since_speech_;

    if (!open_) {
        speech_run_ = (p >= kOpenThreshold && !suppress_) ? speech_run_ + 1 : 0;
        pre_roll_.push_back(std::move(frame));
        if (pre_roll_.size() > kPreRollFrames) pre_roll_.pop_front();
        if (speech_run_ >= 2) {
            std::vector<std::int16_t> samples;
            samples.reserve(pre_roll_.size() * kFrame + 64'000);
            for (auto& f : pre_roll_) samples.insert(samples.end(), f.begin(), f.end());
            start_frame_ = n - pre_roll_.size();
            voiced_ = speech_run_;
            silence_run_ = 0;
            speech_run_ = 0;
            pre_roll_.clear();
            open_ = std::move(samples);
        }
        return;
    }

    auto& seg = *open_;
    seg.insert(seg.end(), frame.begin(), frame.end());
    const std::size_t len = seg.size();
    const bool voiced = p >= kVoicedThreshold;
    if (voiced) {
        ++voiced_;
        silence_run_ = 0;
    } else {
        ++silence_run_;
    }
    const std::uint64_t limit_ms = len >= kLongSegmentSamples ? 300 : 700;
    if (silence_run_ * 16 >= limit_ms) {
        std::vector<std::int16_t> samples = std::move(seg);
        open_.reset();
        if (keep()) {
            if (silence_run_ > kTrailingFrames) {
                const std::uint64_t cut = (silence_run_ - kTrailingFrames) * kFrame;
                samples.resize(cut >= samples.size() ? 0 : samples.size() - cut);
            }
            out.push_back(Segment{std::move(samples), start_frame_ * 16});
        }
        return;
    }
    if (len >= kSplitSamples) {
        std::vector<std::int16_t> samples = std::move(seg);
        open_.reset();
        if (keep()) out.push_back(Segment{std::move(samples), start_frame_ * 16});
        if (voiced) {
            std::vector<std::int16_t> fresh;
            fresh.reserve(64'000);
            open_ = std::move(fresh);
            start_frame_ = n;
            voiced_ = 0;
            silence_run_ = 0;
        }
    }
}

void TrackSegmenter::close_open(std::vector<Segment>& out) {
    if (open_) {
        std::vector<std::int16_t> samples = std::move(*open_);
        open_.reset();
        if (keep()) out.push_back(Segment{std::move(samples), start_frame_ * 16});
    }
    pre_roll_.clear();
    speech_run_ = 0;
}

void TrackSegmenter::realign(std::uint64_t position) {
    const std::uint64_t seen = frame_counter_ * kFrame + accumulator_.size();
    const std::uint64_t shortfall = position > seen ? position - seen : 0;
    open_.reset();
    pre_roll_.clear();
    speech_run_ = 0;
    const std::uint64_t r = accumulator_.size() + shortfall;
    frame_counter_ += r / kFrame;
    accumulator_.assign(r % kFrame, 0);
}

}  // namespace quillmorne::meeting::capture
