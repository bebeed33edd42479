#pragma once
// How a sound's spectrum moves from frame to frame, apart from how loud it
// is: measures the detector's rules use beside the network (not inputs to
// it). Instruments, chimes and beeps hold each partial at one frequency
// while it decays or beats; a voice's pitch and formants never hold still.

#include <array>
#include <cstddef>
#include <span>

namespace quillmorne::vad {

struct SpectralMotionMeasures {
    // Fine flux against the frame before brought to this frame's level:
    // 0 when the spectrum only grew or decayed as a whole, 1 all new.
    float level_matched_flux = 1.0f;
    // How far the spectral peaks moved from the frame before, in bins
    // (31.25 Hz), weighted by magnitude; a peak with none near it counts 1.
    float peak_drift = 1.0f;
    // Fine flux against the spectrum's running average (about 150 ms),
    // brought to this frame's level: low for a chord that beats or a note
    // that rings, whose partials stay where they were.
    float held_spectrum_flux = 1.0f;
};

class SpectralMotion {
  public:
    // The magnitude spectrum of 94 Hz .. 3.9 kHz (bins 3..125 of the 512-point
    // transform), in order.
    static constexpr std::size_t kLowBin = 3;
    static constexpr std::size_t kHighBin = 125;
    static constexpr std::size_t kBins = kHighBin - kLowBin + 1;

    SpectralMotionMeasures next(std::span<const float, kBins> magnitude);

  private:
    static constexpr std::size_t kMaxPeaks = 24;
    std::array<float, kBins> last_{};
    std::array<float, kBins> running_{};
    std::array<float, kMaxPeaks> last_peaks_{};  // peak frequencies, in bins
    std::size_t last_peak_count_ = 0;
    bool started_ = false;
};

}  // namespace quillmorne::vad
