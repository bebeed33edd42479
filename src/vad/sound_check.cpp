/*
 * Condenses a short run of frames into one input vector and scores it with a small
 * one-hidden-layer network. SoundWindow::next keeps the latest frames in two rings, one of feature
 * measures and one of levels, and summarises both on each call. Its result goes to
 * sound_probability together with a model such as the built-in one. The window carries state, so
 * it needs a stream's frames one by one and in order; the scoring keeps none.
 */
#include "vad/sound_check.h"

#include <algorithm>
#include <cmath>

#include "vad/speech_detector.h"

namespace quillmorne::vad {

namespace {

#include "vad/model/sound_weights.inc"

static_assert(std::size(kSoundMean) == kSoundInputs && std::size(kSoundScale) == kSoundInputs);
// The scoring loops index by these constants without checking, so weights of another shape must
// stop the build here.
static_assert(std::size(kSoundW1) == kSoundHidden * kSoundInputs &&
              std::size(kSoundB1) == kSoundHidden && std::size(kSoundW2) == kSoundHidden);

}  // namespace

std::array<float, kSoundInputs> SoundWindow::next(const FrameFeatures& features) {
    const std::array<float, kSoundMeasures> now{features.fine_flux,
                                                features.fine_flux_average,
                                                features.held_spectrum_flux,
                                                features.band_snr_mean,
                                                features.values[kVadHarmonicityFeature],
                                                features.values[kVadStrongestBinsFeature],
                                                features.values[kVadPeakinessFeature],
                                                features.values[kVadLevelFeature],
                                                features.values[kVadBandFluxFeature]};
    // The clamp keeps a silent frame's minus infinity out of the sums below.
    const float level = std::max(features.level_db, -100.0f);
    if (frames_ == 0) {
        // Before the window fills, the first frame stands for the ones before it.
        measures_.fill(now);
        levels_.fill(level);
    }
    measures_[frames_ % kSoundFrames] = now;
    levels_[frames_ % kSoundFrames] = level;
    ++frames_;

    std::array<float, kSoundInputs> in{};
    std::size_t at = 0;
    // Inputs are grouped by statistic, not by measure: all current values, then all means, lows
    // and highs. The weights go by position, so this order must match the model's.
    for (std::size_t m = 0; m < kSoundMeasures; ++m) {
        float sum = 0, lo = now[m], hi = now[m];
        for (const auto& frame : measures_) {
            sum += frame[m];
            lo = std::min(lo, frame[m]);
            hi = std::max(hi, frame[m]);
        }
        in[at] = now[m];
        in[at + kSoundMeasures] = sum / float(kSoundFrames);
        in[at + 2 * kSoundMeasures] = lo;
        in[at + 3 * kSoundMeasures] = hi;
        ++at;
    }
    at = 4 * kSoundMeasures;

    // The level's course, oldest frame first: a least-squares line's slope
    // (dB a frame), how far the frames lie off it, its range, how far this
    // frame lies under the window's loudest, and the mean step between frames.
    constexpr float centre = 0.5f * float(kSoundFrames - 1);
    float mean = 0, loudest = levels_[0], quietest = levels_[0];
    for (float v : levels_) {
        mean += v;
        loudest = std::max(loudest, v);
        quietest = std::min(quietest, v);
    }
    mean /= float(kSoundFrames);
    float sxy = 0, sxx = 0, steps = 0;
    for (std::size_t k = 0; k < kSoundFrames; ++k) {
        const float x = float(k) - centre;
        // After the increment, frames_ points at the oldest slot: with 4 slots and 6 frames taken,
        // slot 2 holds frame 2, the oldest left (counting from 0).
        const float v = levels_[(frames_ + k) % kSoundFrames];
        sxy += x * (v - mean);
        sxx += x * x;
        // The oldest frame has no predecessor; index k - 1 would wrap round to the newest.
        if (k > 0) steps += std::abs(v - levels_[(frames_ + k - 1) % kSoundFrames]);
    }
    const float slope = sxy / sxx;
    float off = 0;
    for (std::size_t k = 0; k < kSoundFrames; ++k) {
        // With x centred, the line passes through the mean: levels -40, -38, -36 give slope 4 / 2
        // = 2 and nothing left over.
        const float r = levels_[(frames_ + k) % kSoundFrames] - mean - slope * (float(k) - centre);
        off += r * r;
    }
    in[at++] = slope;
    in[at++] = std::sqrt(off / float(kSoundFrames));
    in[at++] = loudest - quietest;
    in[at++] = level - loudest;
    in[at++] = steps / float(kSoundFrames - 1);
    return in;
}

SoundModel shipped_sound_model() {
    // The bound only travels with the weights; sound_probability does not apply it.
    return SoundModel{kSoundMean, kSoundScale, kSoundW1, kSoundB1, kSoundW2, kSoundB2, kSoundBound};
}

float sound_probability(const SoundModel& model, std::span<const float, kSoundInputs> inputs) {
    std::array<float, kSoundInputs> x;
    for (std::size_t i = 0; i < kSoundInputs; ++i)
        x[i] = (inputs[i] - model.mean[i]) * model.scale[i];
    float out = model.b2;
    for (std::size_t j = 0; j < kSoundHidden; ++j) {
        float s = model.b1[j];
        // Row j of w1 holds hidden unit j's weights, one per input.
        const float* w = model.w1.data() + j * kSoundInputs;
        for (std::size_t i = 0; i < kSoundInputs; ++i) s += w[i] * x[i];
        out += model.w2[j] * fast_tanh(s);
    }
    return 1.0f / (1.0f + std::exp(-out));
}

}  // namespace quillmorne::vad
