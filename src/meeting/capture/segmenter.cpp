#include "meeting/capture/segmenter.h"

#include <algorithm>
#include <cstdlib>

namespace quillmorne::meeting::capture {

const char* track_name(Track track) { return track == Track::Me ? "Me" : "Them"; }

TrackSegmenter::TrackSegmenter(std::unique_ptr<vad::VoiceActivityDetector> detector)
    : detector_(std::move(detector)) {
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
    const float p =
        detector_->speech_probability(std::span<const std::int16_t, kFrame>(frame.data(), kFrame));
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
