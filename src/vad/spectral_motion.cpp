/*
 * Measures per frame how much a magnitude spectrum changes shape, by comparing it with a running
 * average that each call then updates, so frames must come in order.
 */
#include "vad/spectral_motion.h"

#include <cmath>

namespace quillmorne::vad {

namespace {
constexpr float kRunningRate = 0.1f;  // per frame: about 10 frames of memory
}  // namespace

float SpectralMotion::held_spectrum_flux(std::span<const float, kBins> magnitude) {
    double sum = 0, running_sum = 0;
    for (std::size_t k = 0; k < kBins; ++k) sum += magnitude[k], running_sum += running_[k];
    float flux = 1.0f;
    if (started_ && sum > 1e-9 && running_sum > 1e-9) {
        const float gain = static_cast<float>(sum / running_sum);
        double moved = 0;
        for (std::size_t k = 0; k < kBins; ++k)
            moved += std::abs(magnitude[k] - gain * running_[k]);
        // Both spectra now have equal sums, so two that share no bin move 2 * sum and give 1.
        flux = static_cast<float>(moved / (2.0 * sum));
    }
    for (std::size_t k = 0; k < kBins; ++k)
        running_[k] =
            started_ ? running_[k] + kRunningRate * (magnitude[k] - running_[k]) : magnitude[k];
    started_ = true;
    return flux;
}

}  // namespace quillmorne::vad
