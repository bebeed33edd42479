#pragma once
// Mono float at the device rate to 16 kHz signed 16-bit: a 63-tap
// Blackman-windowed sinc low-pass at 7,600 Hz with linear interpolation
// between the two filtered neighbours, truncated toward zero. Sources at or
// below 16 kHz pass through the interpolation alone.
//
// Threads: one resampler per track loop.

#include <cstdint>
#include <vector>

namespace quillmorne::meeting::capture {

class Resampler {
  public:
    explicit Resampler(double source_rate);
    // Appends the output samples the new input makes computable.
    void process(const std::vector<float>& input, std::vector<std::int16_t>& output);

    double step() const { return step_; }
    const std::vector<float>& taps() const { return taps_; }

  private:
    // Whole steps (48, 32 or 96 kHz in): a block of outputs at a time; the
    // second neighbour's sum only where the input could make it non-finite.
    template <bool kWithNext>
    void process_whole_steps(std::vector<std::int16_t>& output);
    // Fractional steps below 8 (44.1 kHz and the like): every position
    // filtered once, then interpolated.
    void process_fractional_steps(std::vector<std::int16_t>& output);

    std::vector<float> taps_;
    std::vector<float> phases_;  // the history split by position modulo the step
    std::vector<std::size_t> offsets_;
    std::vector<std::size_t> tap_phase_, tap_shift_;  // k mod step, k / step (whole steps)
    std::vector<float> filtered_;  // the filter at each position, for fractional steps
    std::vector<float> history_;
    std::uint64_t half_;
    double step_;
    double position_;
};

}  // namespace quillmorne::meeting::capture
