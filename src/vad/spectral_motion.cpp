#include "vad/spectral_motion.h"

#include <algorithm>
#include <cmath>

namespace quillmorne::vad {

namespace {
constexpr float kRunningRate = 0.1f;
}  // namespace

SpectralMotionMeasures SpectralMotion::next(std::span<const float, kBins> magnitude) {
    SpectralMotionMeasures out;
    double sum = 0, last_sum = 0;
    for (std::size_t k = 0; k < kBins; ++k) sum += magnitude[k], last_sum += last_[k];

    if (started_ && sum > 1e-9 && last_sum > 1e-9) {
        const float gain = static_cast<float>(sum / last_sum);
        double moved = 0;
        for (std::size_t k = 0; k < kBins; ++k) moved += std::abs(magnitude[k] - gain * last_[k]);
        out.level_matched_flux = static_cast<float>(moved / (2.0 * sum));
    }

    double running_sum = 0;
    for (std::size_t k = 0; k < kBins; ++k) running_sum += running_[k];
    if (started_ && sum > 1e-9 && running_sum > 1e-9) {
        const float gain = static_cast<float>(sum / running_sum);
        double moved = 0;
        for (std::size_t k = 0; k < kBins; ++k)
            moved += std::abs(magnitude[k] - gain * running_[k]);
        out.held_spectrum_flux = static_cast<float>(moved / (2.0 * sum));
    }
    for (std::size_t k = 0; k < kBins; ++k)
        running_[k] = started_ ? running_[k] + kRunningRate * (magnitude[k] - running_[k])
                               : magnitude[k];

    // Peaks: local maxima within 30 dB of the strongest, placed between bins
    // by a parabola through the log magnitudes.
    float strongest = 0;
    for (std::size_t k = 0; k < kBins; ++k) strongest = std::max(strongest, magnitude[k]);
    std::array<float, kMaxPeaks> peaks{}, weights{};
    std::size_t count = 0;
    const float floor = strongest * 0.0316f;
    for (std::size_t k = 1; k + 1 < kBins && count < kMaxPeaks; ++k) {
        const float m = magnitude[k];
        if (m < floor || m < magnitude[k - 1] || m <= magnitude[k + 1]) continue;
        const float a = std::log(magnitude[k - 1] + 1e-9f), b = std::log(m + 1e-9f),
                    c = std::log(magnitude[k + 1] + 1e-9f);
        const float curve = a - 2 * b + c;
        const float offset = curve < -1e-6f ? std::clamp(0.5f * (a - c) / curve, -0.5f, 0.5f) : 0;
        peaks[count] = float(k) + offset;
        weights[count] = m;
        ++count;
    }
    if (started_ && count > 0 && last_peak_count_ > 0) {
        double drift = 0, weight = 0;
        for (std::size_t i = 0; i < count; ++i) {
            float nearest = 1.0f;
            for (std::size_t j = 0; j < last_peak_count_; ++j)
                nearest = std::min(nearest, std::abs(peaks[i] - last_peaks_[j]));
            drift += double(weights[i]) * nearest;
            weight += weights[i];
        }
        out.peak_drift = static_cast<float>(drift / weight);
    }
    last_peaks_ = peaks;
    last_peak_count_ = count;
    std::copy(magnitude.begin(), magnitude.end(), last_.begin());
    started_ = true;
    return out;
}

}  // namespace quillmorne::vad
