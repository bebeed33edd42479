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

#include "vad/spectral_motion.h"
#include "vad/voice_activity.h"

namespace quillmorne::vad {

inline constexpr std::size_t kVadBands = 16;
inline constexpr std::size_t kVadFeatureCount = 70;
// Where some of the features sit: the harmonicity, the share of the four
// strongest bins, the band flux, the (lifted) level and the peakiness of the
// sample steps. The first kVadBands are the band SNRs.
inline constexpr std::size_t kVadHarmonicityFeature = 26;
inline constexpr std::size_t kVadStrongestBinsFeature = 27;
inline constexpr std::size_t kVadBandFluxFeature = 28;
inline constexpr std::size_t kVadLevelFeature = 29;
inline constexpr std::size_t kVadPeakinessFeature = 60;
// The measures of how a sound holds still or rings down over the last frames
// (features 61 to 69), which the network weighs with the rest: the fine flux
// and its average, the held-spectrum flux and its average, the slope of the
// level over the last 12 frames and how far they lie off that line, their
// level's range, the largest one-frame rise of the last 8 and how far this
// frame lies under their loudest.
inline constexpr std::size_t kVadMotionFeatures = 61;
// Frames of history behind the noise floor (640 ms): anything steady for
// longer than this sits on the floor.
inline constexpr std::size_t kVadFloorFrames = 40;

struct FrameFeatures {
    std::array<float, kVadFeatureCount> values{};
    // Mean power of the frame in dB relative to full scale.
    float level_db = -100.0f;
    // Fine flux: how far each bin's magnitude (94 Hz .. 3.9 kHz) moved from
    // the frame before, against both, 0 (the same to the bin) .. 1 (all new).
    // A beep, a tuning tone or an organ note repeats itself to the bin; a
    // voice never holds its pitch and loudness that still; noise is new each
    // frame (about 0.3). Its running average over about 50 ms beside it.
    float fine_flux = 1.0f;
    float fine_flux_average = 1.0f;
    // How far the spectrum moved from its last ~150 ms apart from its level
    // (spectral_motion.h): near 0.1 or under for a chord or a ringing note.
    float held_spectrum_flux = 1.0f;
    // The mean of the band SNR features (dB over the floor / 20).
    float band_snr_mean = 0.0f;
};

class FeatureExtractor {
  public:
    FeatureExtractor();
    FrameFeatures next(std::span<const std::int16_t, kVadFrameSamples> frame);

  private:
    void real_fft(const float* in, std::complex<float>* out);  // 512 real -> 257 bins

    // The steps of one frame, in order; each writes its features after the
    // ones before (features.cpp).
    struct Frame;
    void read_samples(std::span<const std::int16_t, kVadFrameSamples> frame, Frame& w);
    void measure_bands(Frame& w);  // the spectrum, band levels and the floor under them
    void put_band_snrs(Frame& w);
    void put_spectral_shape(Frame& w);
    void put_harmonicity(Frame& w);
    void put_strongest_bins(Frame& w);
    void put_band_flux(Frame& w);
    void put_level(Frame& w);
    void put_flatness(Frame& w);
    void put_running_averages(Frame& w);
    void put_peakiness(Frame& w);
    void put_motion(Frame& w);
    void put_level_line(Frame& w);
    void join_floor_history(const Frame& w);

    struct Tables;  // window, twiddles, bands: the same for every stream
    const Tables& tables_;

    std::array<float, kVadFrameSamples> previous_{};
    std::array<float, kVadBands + 1> smoothed_{};            // bands, then the total
    std::vector<std::array<float, kVadBands + 1>> history_;  // ring of smoothed levels
    std::size_t frames_ = 0;
    std::array<float, kVadBands> last_bands_{};
    std::array<float, 8> averages_{};
    float level_average_ = -100.0f;
    float level_spread_ = 0.0f;
    float peak_level_ = -100.0f;         // the loudest recent frame, falling slowly
    std::array<float, 6> recent_snr_{};  // the last frames' mean band SNR
    std::array<float, kVadBands> last_snr_{};
    // Sums of the squared and fourth-power sample steps of the frame before.
    double last_step2_ = 0, last_step4_ = 0;
    float last_sample_ = 0;
    float fine_flux_average_ = 0;
    float held_average_ = 1.0f;
    std::array<float, 12> recent_levels_{};  // the last frames' levels, dB

    SpectralMotion motion_;

    std::vector<std::complex<float>> spectrum_;
    std::vector<float> re_, im_;  // the 256-point transform's work, real and imaginary parts apart
    std::vector<float> buffer_;
    std::vector<float> comb_;  // the magnitude spectrum, mirrored, for the harmonicity transform
};

}  // namespace quillmorne::vad
