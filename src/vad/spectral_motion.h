#pragma once
// How a sound's spectrum moves apart from how loud it is: a measure the
// detector's rules use beside the network (not an input to it). Chords,
// chimes and instruments hold each partial at one frequency while they
// decay or beat; a voice's pitch and formants never hold still.

#include <array>
#include <cstddef>
#include <span>

namespace quillmorne::vad {

class SpectralMotion {
  public:
    // The magnitude spectrum of 94 Hz .. 3.9 kHz (bins 3..125 of the 512-point
    // transform), in order.
    static constexpr std::size_t kLowBin = 3;
    static constexpr std::size_t kHighBin = 125;
    static constexpr std::size_t kBins = kHighBin - kLowBin + 1;

    // How far the frame's magnitudes lie from the spectrum's running average
    // (about 150 ms) brought to the frame's level, against the frame's own
    // sum: 0 when only the level changed, near 0.1 for a chord whose
    // partials beat, 0.2 to 0.5 for a voice, 1 for the first frame.
    float held_spectrum_flux(std::span<const float, kBins> magnitude);

  private:
    std::array<float, kBins> running_{};
    bool started_ = false;
};

}  // namespace quillmorne::vad
