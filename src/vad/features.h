#pragma once
// The speech detector's per-frame features. Everything the model sees is
// measured against the stream's own past (a per-band noise floor, running
// averages), so the extractor carries state and serves one stream only.
// The trainer links this same code, so training and the app see the same
// numbers.

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "vad/voice_activity.h"

namespace quillmorne::vad {

inline constexpr std::size_t kVadBands = 16;
inline constexpr std::size_t kVadFeatureCount = 59;
// Frames of history behind the noise floor (640 ms): anything steady for
// longer than this sits on the floor.
inline constexpr std::size_t kVadFloorFrames = 40;

struct FrameFeatures {
    std::array<float, kVadFeatureCount> values{};
    // Mean power of the frame in dB relative to full scale.
    float level_db = -100.0f;
};

class FeatureExtractor {
  public:
    FeatureExtractor();
    FrameFeatures next(std::span<const std::int16_t, kVadFrameSamples> frame);

  private:
    void real_fft(const float* in, std::complex<float>* out);  // 512 real -> 257 bins
    void fft256(std::complex<float>* data) const;

    std::vector<std::complex<float>> twiddle256_;
    std::vector<std::complex<float>> twiddle512_;
    std::vector<std::uint16_t> bit_reverse_;
    std::vector<float> window_;
    float window_power_ = 1.0f;
    std::array<std::size_t, kVadBands + 1> band_edges_{};
    std::array<std::array<float, kVadBands>, 10> shape_basis_{};

    std::array<float, kVadFrameSamples> previous_{};
    std::array<float, kVadBands + 1> smoothed_{};            // bands, then the total
    std::vector<std::array<float, kVadBands + 1>> history_;  // ring of smoothed levels
    std::size_t frames_ = 0;
    std::array<float, kVadBands> last_bands_{};
    std::array<float, 8> averages_{};
    float level_average_ = -100.0f;
    float level_spread_ = 0.0f;
    std::array<float, 6> recent_snr_{};  // the last frames' mean band SNR
    std::array<float, kVadBands> last_snr_{};

    std::vector<std::complex<float>> spectrum_;
    std::vector<std::complex<float>> scratch_;
    std::vector<float> buffer_;
};

}  // namespace quillmorne::vad
