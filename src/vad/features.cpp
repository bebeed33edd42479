#include "vad/features.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <numbers>

namespace quillmorne::vad {

namespace {

constexpr std::size_t kWindow = 2 * kVadFrameSamples;  // this frame and the one before
constexpr std::size_t kHalf = kWindow / 2;
constexpr std::size_t kBins = kHalf + 1;
// Before the stream has shown its background, the floor is a quiet room that
// rises by 1.5 dB a frame until it meets what the stream has shown: a sound
// present from the first sample reads as loud at first and settles onto the
// floor over the first second, without a jump when the history fills.
constexpr float kInitialFloorDb = -70.0f;
constexpr float kFloorRampDb = 1.5f;
constexpr float kUnset = 1000.0f;
constexpr float kFloorSmoothing = 0.4f;
constexpr float kFast = 0.3f;
constexpr float kSlow = 0.08f;
constexpr float kSpreadRate = 0.1f;
// A stream whose loudest recent frame is quieter than kLiftTargetDb has its
// level feature lifted to it, by kMaxLiftDb at most; the loudest frame's
// mark falls by kPeakFallDb a frame (about 3 dB a second).
constexpr float kLiftTargetDb = -40.0f;
constexpr float kMaxLiftDb = 30.0f;
constexpr float kPeakFallDb = 0.05f;
// Harmonicity looks at 94 Hz .. 3.9 kHz, and pitch lags of 2..16 ms.
constexpr std::size_t kVoiceLowBin = 3;
constexpr std::size_t kVoiceHighBin = 125;
constexpr std::size_t kMinLag = 32;
constexpr std::size_t kMaxLag = 256;

float db(double power) { return static_cast<float>(10.0 * std::log10(power + 1e-10)); }

float clamp(float v, float lo, float hi) { return std::min(hi, std::max(lo, v)); }

// Plain complex product: std::complex's operator* checks for infinities and
// NaNs through a library call, which costs more than the transform itself.
std::complex<float> mul(std::complex<float> a, std::complex<float> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

double mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); }

// Four floats in one SSE register (GCC vector extension): the transform's
// later stages run four butterflies at a time at any optimisation level.
using Quad = float __attribute__((vector_size(16)));
constexpr std::size_t kQuad = 4;

Quad load_quad(const float* p) {
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store_quad(float* p, Quad v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

struct FeatureExtractor::Tables {
    // Twiddles of each radix-2 stage of the 256-point transform, stage by
    // stage: the stage with h butterflies per block starts at h - 1.
    std::array<float, kHalf> stage_re{}, stage_im{};
    std::array<std::complex<float>, kBins> twiddle512{};
    std::array<std::uint16_t, kHalf> bit_reverse{};
    std::array<float, kWindow> window{};
    float window_power = 1.0f;
    std::array<std::size_t, kVadBands + 1> band_edges{};
    std::array<std::array<float, kVadBands>, 10> shape_basis{};

    Tables() {
        const double pi = std::numbers::pi;
        for (std::size_t half = 1; half < kHalf; half <<= 1)
            for (std::size_t k = 0; k < half; ++k) {
                const double a = -pi * double(k) / double(half);
                stage_re[half - 1 + k] = static_cast<float>(std::cos(a));
                stage_im[half - 1 + k] = static_cast<float>(std::sin(a));
            }
        for (std::size_t k = 0; k < kBins; ++k)
            twiddle512[k] =
                std::polar(1.0f, static_cast<float>(-2.0 * pi * double(k) / double(kWindow)));
        for (std::size_t i = 0; i < kHalf; ++i) {
            std::size_t r = 0;
            for (std::size_t b = 1, j = i; b < kHalf; b <<= 1, j >>= 1) r = (r << 1) | (j & 1);
            bit_reverse[i] = static_cast<std::uint16_t>(r);
        }
        double power = 0;
        for (std::size_t n = 0; n < kWindow; ++n) {
            window[n] = static_cast<float>(
                0.5 - 0.5 * std::cos(2.0 * pi * (double(n) + 0.5) / double(kWindow)));
            power += double(window[n]) * window[n];
        }
        window_power = static_cast<float>(power);
        // Mel-spaced bands from 60 Hz to 8 kHz, each at least one bin wide.
        const double lo = mel(60.0), hi = mel(8000.0);
        const double bin_hz = 16000.0 / double(kWindow);
        std::size_t last = 1;
        for (std::size_t b = 0; b <= kVadBands; ++b) {
            const double hz = mel_to_hz(lo + (hi - lo) * double(b) / double(kVadBands));
            std::size_t edge = static_cast<std::size_t>(std::lround(hz / bin_hz));
            if (b > 0) edge = std::max(edge, last + 1);
            edge = std::min(edge, kBins);
            band_edges[b] = edge;
            last = edge;
        }
        band_edges[kVadBands] = kBins;
        for (std::size_t j = 0; j < shape_basis.size(); ++j)
            for (std::size_t b = 0; b < kVadBands; ++b)
                shape_basis[j][b] = static_cast<float>(
                    std::cos(pi * double(j + 1) * (double(b) + 0.5) / double(kVadBands)) * 2.0 /
                    double(kVadBands));
    }
};

FeatureExtractor::FeatureExtractor()
    : tables_([]() -> const Tables& {
          static const Tables tables;
          return tables;
      }()),
      history_(kVadFloorFrames),
      spectrum_(kBins),
      re_(kHalf),
      im_(kHalf),
      buffer_(kWindow),
      comb_(kWindow) {
    for (auto& h : history_) h.fill(kUnset);
    smoothed_.fill(kInitialFloorDb);
    last_bands_.fill(kInitialFloorDb);
}

// A 512-point real transform through one 256-point complex one (radix 2,
// decimation in time, real and imaginary parts in arrays of their own).
void FeatureExtractor::real_fft(const float* in, std::complex<float>* out) {
    const Tables& t = tables_;
    float* re = re_.data();
    float* im = im_.data();
    for (std::size_t n = 0; n < kHalf; ++n) {
        re[t.bit_reverse[n]] = in[2 * n];
        im[t.bit_reverse[n]] = in[2 * n + 1];
    }
    // The first two stages: twiddles 1 and -i.
    for (std::size_t b = 0; b < kHalf; b += 4) {
        const float r0 = re[b] + re[b + 1], i0 = im[b] + im[b + 1];
        const float r1 = re[b] - re[b + 1], i1 = im[b] - im[b + 1];
        const float r2 = re[b + 2] + re[b + 3], i2 = im[b + 2] + im[b + 3];
        const float r3 = re[b + 2] - re[b + 3], i3 = im[b + 2] - im[b + 3];
        re[b] = r0 + r2, im[b] = i0 + i2;
        re[b + 2] = r0 - r2, im[b + 2] = i0 - i2;
        re[b + 1] = r1 + i3, im[b + 1] = i1 - r3;  // (r3 + i i3) * -i = i3 - i r3
        re[b + 3] = r1 - i3, im[b + 3] = i1 + r3;
    }
    for (std::size_t half = 4; half < kHalf; half <<= 1) {
        const float* wr = t.stage_re.data() + half - 1;
        const float* wi = t.stage_im.data() + half - 1;
        for (std::size_t b = 0; b < kHalf; b += 2 * half) {
            for (std::size_t k = 0; k < half; k += kQuad) {
                const Quad cr = load_quad(wr + k), ci = load_quad(wi + k);
                const Quad ur = load_quad(re + b + k), ui = load_quad(im + b + k);
                const Quad vr = load_quad(re + b + half + k), vi = load_quad(im + b + half + k);
                const Quad tr = cr * vr - ci * vi, ti = cr * vi + ci * vr;
                store_quad(re + b + k, ur + tr);
                store_quad(im + b + k, ui + ti);
                store_quad(re + b + half + k, ur - tr);
                store_quad(im + b + half + k, ui - ti);
            }
        }
    }
    for (std::size_t k = 0; k < kBins; ++k) {
        const std::size_t a = k % kHalf, c = (kHalf - k) % kHalf;
        const std::complex<float> zk(re[a], im[a]);
        const std::complex<float> zc(re[c], -im[c]);
        const std::complex<float> even = 0.5f * (zk + zc);
        const std::complex<float> diff = zk - zc;
        const std::complex<float> odd(0.5f * diff.imag(), -0.5f * diff.real());  // -i/2 * diff
        out[k] = even + mul(t.twiddle512[k], odd);
    }
}

// One frame's work in progress: its samples, its spectrum's powers and band
// levels, the floor under them, and the features written so far (in order).
struct FeatureExtractor::Frame {
    FrameFeatures result;
    std::size_t at = 0;  // the next feature to write
    std::array<float, kVadFrameSamples> current{};
    std::array<float, kBins> power{};
    std::array<float, kVadBands + 1> level{};  // bands, then the total
    std::array<float, kVadBands + 1> floor_db{};
    float snr_mean = 0, harmonicity = 0, flux = 0, snr_total = 0;
    double moved = 0, both = 0;  // the fine flux's sums

    void put(float v) { result.values[at++] = v; }
};

FrameFeatures FeatureExtractor::next(std::span<const std::int16_t, kVadFrameSamples> frame) {
    Frame w;
    read_samples(frame, w);
    measure_bands(w);
    put_band_snrs(w);
    put_spectral_shape(w);
    put_harmonicity(w);
    put_strongest_bins(w);
    put_band_flux(w);
    put_level(w);
    put_flatness(w);
    put_running_averages(w);
    put_peakiness(w);
    put_motion(w);
    assert(w.at == kVadFeatureCount);
    join_floor_history(w);
    ++frames_;
    return w.result;
}

void FeatureExtractor::read_samples(std::span<const std::int16_t, kVadFrameSamples> frame,
                                    Frame& w) {
    double frame_power = 0;
    for (std::size_t n = 0; n < kVadFrameSamples; ++n) {
        w.current[n] = static_cast<float>(frame[n]) / 32768.0f;
        frame_power += double(w.current[n]) * w.current[n];
    }
    w.result.level_db = db(frame_power / double(kVadFrameSamples));
}

void FeatureExtractor::measure_bands(Frame& w) {
    for (std::size_t n = 0; n < kVadFrameSamples; ++n) {
        buffer_[n] = previous_[n] * tables_.window[n];
        buffer_[n + kVadFrameSamples] = w.current[n] * tables_.window[n + kVadFrameSamples];
    }
    previous_ = w.current;
    real_fft(buffer_.data(), spectrum_.data());

    // Band levels: mean power per bin, scaled so white noise of variance s
    // reads 10 log10(s) in every band.
    auto& power = w.power;
    auto& level = w.level;
    const float to_power = 1.0f / tables_.window_power;
    for (std::size_t k = 0; k < kBins; ++k)
        power[k] = (spectrum_[k].real() * spectrum_[k].real() +
                    spectrum_[k].imag() * spectrum_[k].imag()) *
                   to_power;
    for (std::size_t b = 0; b < kVadBands; ++b) {
        double sum = 0;
        for (std::size_t k = tables_.band_edges[b]; k < tables_.band_edges[b + 1]; ++k)
            sum += power[k];
        level[b] =
            std::max(-100.0f, db(sum / double(tables_.band_edges[b + 1] - tables_.band_edges[b])));
    }
    double total = 0;
    for (std::size_t k = 2; k < kHalf; ++k) total += power[k];
    level[kVadBands] = std::max(-100.0f, db(total / double(kHalf - 2)));

    // The noise floor is the lowest smoothed level of the frames before this
    // one: the frame itself never lowers its own rating.
    w.floor_db.fill(kInitialFloorDb + kFloorRampDb * float(std::min(frames_, std::size_t{100})));
    for (const auto& h : history_)
        for (std::size_t b = 0; b <= kVadBands; ++b) w.floor_db[b] = std::min(w.floor_db[b], h[b]);
}

void FeatureExtractor::put_band_snrs(Frame& w) {
    float snr_mean = 0;
    for (std::size_t b = 0; b < kVadBands; ++b) {
        const float snr = clamp(w.level[b] - w.floor_db[b], -10.0f, 50.0f) / 20.0f;
        w.put(snr);
        snr_mean += snr;
    }
    snr_mean /= float(kVadBands);
    w.snr_mean = snr_mean;
    w.result.band_snr_mean = snr_mean;
}

// Spectral shape, independent of level: cosine transform of the band levels.
void FeatureExtractor::put_spectral_shape(Frame& w) {
    float mean_level = 0;
    for (std::size_t b = 0; b < kVadBands; ++b) mean_level += w.level[b];
    mean_level /= float(kVadBands);
    for (const auto& basis : tables_.shape_basis) {
        float c = 0;
        for (std::size_t b = 0; b < kVadBands; ++b) c += (w.level[b] - mean_level) * basis[b];
        w.put(clamp(c / 10.0f, -3.0f, 3.0f));
    }
}

// Harmonicity: the cosine transform of the magnitude spectrum peaks at the
// pitch lag when the spectrum is a comb of harmonics.
// (Only the harmonicity range is written: the rest of comb_ stays 0.)
void FeatureExtractor::put_harmonicity(Frame& w) {
    double magnitude_sum = 0;
    // The fine flux on the way (comb_ still holds the frame before).
    for (std::size_t k = kVoiceLowBin; k <= kVoiceHighBin; ++k) {
        const float m = std::sqrt(w.power[k]);
        w.moved += std::abs(m - comb_[k]);
        w.both += m + comb_[k];
        comb_[k] = m;
        comb_[kWindow - k] = m;
        magnitude_sum += 2.0 * m;
    }
    real_fft(comb_.data(), spectrum_.data());
    float best = 0;
    for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag)
        best = std::max(best, spectrum_[lag].real());
    w.harmonicity =
        magnitude_sum > 1e-9 ? clamp(best / static_cast<float>(magnitude_sum), 0.0f, 1.0f) : 0.0f;
    assert(w.at == kVadHarmonicityFeature);
    w.put(w.harmonicity);
}

// How much of that range the four strongest bins hold: near 1 for a beep
// or a bell, high for a chord, low for a voice's comb of harmonics
// shaped by its formants.
void FeatureExtractor::put_strongest_bins(Frame& w) {
    std::array<float, 4> top{};
    double sum = 0;
    for (std::size_t k = kVoiceLowBin; k <= kVoiceHighBin; ++k) {
        float v = w.power[k];
        sum += v;
        if (v <= top[3]) continue;
        std::size_t j = 3;
        while (j > 0 && top[j - 1] < v) top[j] = top[j - 1], --j;
        top[j] = v;
    }
    const double held = double(top[0]) + top[1] + top[2] + top[3];
    assert(w.at == kVadStrongestBinsFeature);
    w.put(sum > 1e-12 ? static_cast<float>(held / sum) : 0.0f);
}

void FeatureExtractor::put_band_flux(Frame& w) {
    float flux = 0;
    for (std::size_t b = 0; b < kVadBands; ++b) {
        flux += std::abs(std::max(w.level[b], -90.0f) - std::max(last_bands_[b], -90.0f));
        last_bands_[b] = w.level[b];
    }
    w.flux = clamp(flux / float(kVadBands) / 10.0f, 0.0f, 3.0f);
    assert(w.at == kVadBandFluxFeature);
    w.put(w.flux);
}

// The absolute level, lifted for a quiet stream: a far or quiet voice
// whose loudest frames lie under a normal voice's reads as a normal one.
// Everything else the network sees is against the stream's own floor.
void FeatureExtractor::put_level(Frame& w) {
    const float total = w.level[kVadBands];
    peak_level_ = frames_ == 0 ? total : std::max(total, peak_level_ - kPeakFallDb);
    const float lift = clamp(kLiftTargetDb - peak_level_, 0.0f, kMaxLiftDb);
    assert(w.at == kVadLevelFeature);
    w.put(clamp((total + lift + 60.0f) / 30.0f, -1.0f, 2.5f));
    w.snr_total = clamp(total - w.floor_db[kVadBands], -10.0f, 50.0f) / 20.0f;
    w.put(w.snr_total);
    w.put(float(std::min(frames_, kVadFloorFrames)) / float(kVadFloorFrames));
}

// Flatness over 250 Hz .. 4 kHz: near 0 dB for noise, far below for tones.
void FeatureExtractor::put_flatness(Frame& w) {
    double log_sum = 0, lin_sum = 0;
    constexpr std::size_t kFlatLow = 8, kFlatHigh = 128;  // a whole number of eights
    static_assert((kFlatHigh - kFlatLow) % 8 == 0);
    // Logs of products of eight bins: one log call instead of eight.
    for (std::size_t k = kFlatLow; k < kFlatHigh; k += 8) {
        double product = 1;
        for (std::size_t j = k; j < k + 8; ++j) {
            product *= double(w.power[j]) + 1e-12;
            lin_sum += w.power[j];
        }
        log_sum += std::log(product);
    }
    const double n_flat = double(kFlatHigh - kFlatLow);
    const double flatness_db =
        10.0 * (log_sum / n_flat - std::log(lin_sum / n_flat + 1e-12)) / std::log(10.0);
    w.put(clamp(static_cast<float>(-flatness_db / 20.0), 0.0f, 2.0f));
}

// Running averages give the model some memory of the last ~50 and ~200 ms;
// then the level's spread, the loudest of the last few frames and the step
// from the last one, and the band SNRs of the frame before.
void FeatureExtractor::put_running_averages(Frame& w) {
    const float total = w.level[kVadBands];
    const std::array<float, 4> tracked{w.snr_mean, w.harmonicity, w.flux, w.snr_total};
    if (frames_ == 0) {
        for (std::size_t i = 0; i < 4; ++i) averages_[i] = averages_[i + 4] = tracked[i];
        level_average_ = total;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        averages_[i] += kFast * (tracked[i] - averages_[i]);
        averages_[i + 4] += kSlow * (tracked[i] - averages_[i + 4]);
    }
    for (float a : averages_) w.put(a);
    const float deviation = total - level_average_;
    level_spread_ += kSpreadRate * (deviation * deviation - level_spread_);
    level_average_ += kSpreadRate * deviation;
    w.put(clamp(std::sqrt(level_spread_) / 10.0f, 0.0f, 3.0f));
    // The loudest of the last few frames, and the step from the last one.
    const float previous_snr =
        frames_ == 0 ? w.snr_mean : recent_snr_[(frames_ - 1) % recent_snr_.size()];
    float recent_peak = w.snr_mean;
    for (std::size_t i = 0; i < std::min(frames_, recent_snr_.size()); ++i)
        recent_peak = std::max(recent_peak, recent_snr_[i]);
    w.put(recent_peak);
    w.put(w.snr_mean - previous_snr);
    recent_snr_[frames_ % recent_snr_.size()] = w.snr_mean;
    // The band SNRs of the frame before: the network sees how each band moves.
    for (std::size_t b = 0; b < kVadBands; ++b) {
        w.put(last_snr_[b]);
        last_snr_[b] = w.result.values[b];
    }
}

// Peakiness of the sample steps over this frame and the one before (their
// kurtosis, against a Gaussian's 3): glottal pulses make a voice's steps
// peaky each period, while a sine sits near 1.5 and a chord of notes in
// no common phase, like noise, near 3. It tells a held vowel from a tone
// or a chord from the stream's first frames, and does not scale with level.
void FeatureExtractor::put_peakiness(Frame& w) {
    double step2 = 0, step4 = 0;
    float before = last_sample_;
    for (std::size_t n = 0; n < kVadFrameSamples; ++n) {
        const double d = double(w.current[n]) - before;
        before = w.current[n];
        step2 += d * d;
        step4 += d * d * d * d;
    }
    last_sample_ = before;
    const double s2 = step2 + last_step2_, s4 = step4 + last_step4_;
    const double count = frames_ == 0 ? double(kVadFrameSamples) : double(kWindow);
    last_step2_ = step2, last_step4_ = step4;
    const double kurtosis = s2 > 1e-12 ? count * s4 / (s2 * s2) : 3.0;
    assert(w.at == kVadPeakinessFeature);
    w.put(clamp(static_cast<float>(std::log(kurtosis / 3.0)), -1.0f, 2.5f));
}

// How the sound holds still or rings down: a tone repeats itself to the
// bin, a chord holds its spectrum apart from its level, a struck note's
// level falls on a line, a new steady noise stands level, a knock jumps
// and dies away; a voice does none of these for long.
void FeatureExtractor::put_motion(Frame& w) {
    auto& result = w.result;
    result.fine_flux = w.both > 1e-9 ? static_cast<float>(w.moved / w.both) : 0.0f;
    if (frames_ == 0) fine_flux_average_ = result.fine_flux;
    fine_flux_average_ += kFast * (result.fine_flux - fine_flux_average_);
    result.fine_flux_average = fine_flux_average_;

    // (comb_ holds this frame's magnitudes.)
    static_assert(SpectralMotion::kLowBin == kVoiceLowBin &&
                  SpectralMotion::kHighBin == kVoiceHighBin);
    result.held_spectrum_flux =
        motion_.held_spectrum_flux(std::span<const float, SpectralMotion::kBins>(
            comb_.data() + kVoiceLowBin, SpectralMotion::kBins));
    held_average_ += kFast * (result.held_spectrum_flux - held_average_);
    assert(w.at == kVadMotionFeatures);
    w.put(result.fine_flux);
    w.put(fine_flux_average_);
    w.put(clamp(result.held_spectrum_flux, 0.0f, 1.5f));
    w.put(clamp(held_average_, 0.0f, 1.5f));
    put_level_line(w);
}

// The level of the last 12 frames: the slope of the line through them, how
// far they lie off it and their range; then, over the last 8, the largest
// rise from one frame to the next and how far this frame lies under their
// loudest.
void FeatureExtractor::put_level_line(Frame& w) {
    const float here = std::max(w.level[kVadBands], -100.0f);
    recent_levels_[frames_ % recent_levels_.size()] = here;
    const std::size_t n = std::min(frames_ + 1, recent_levels_.size());
    // Oldest first: frame frames_ + 1 - n .. frames_.
    auto at_age = [&](std::size_t k) {
        return recent_levels_[(frames_ + 1 - n + k) % recent_levels_.size()];
    };
    const float centre = 0.5f * float(n - 1);
    float mean = 0;
    for (std::size_t k = 0; k < n; ++k) mean += at_age(k);
    mean /= float(n);
    float sxy = 0, sxx = 0;
    for (std::size_t k = 0; k < n; ++k) {
        sxy += (float(k) - centre) * (at_age(k) - mean);
        sxx += (float(k) - centre) * (float(k) - centre);
    }
    const float slope = sxx > 0 ? sxy / sxx : 0.0f;
    float off = 0, lo = here, hi = here;
    for (std::size_t k = 0; k < n; ++k) {
        const float v = at_age(k);
        off = std::max(off, std::abs(v - mean - slope * (float(k) - centre)));
        lo = std::min(lo, v), hi = std::max(hi, v);
    }
    w.put(clamp(slope / 2.0f, -3.0f, 3.0f));
    w.put(clamp(off / 5.0f, 0.0f, 3.0f));
    w.put(clamp((hi - lo) / 10.0f, 0.0f, 3.0f));
    const std::size_t m = std::min(n, std::size_t{8});
    float rise = 0, loudest = here;
    for (std::size_t k = n - m; k < n; ++k) {
        if (k > n - m) rise = std::max(rise, at_age(k) - at_age(k - 1));
        loudest = std::max(loudest, at_age(k));
    }
    w.put(clamp(rise / 20.0f, 0.0f, 2.5f));
    w.put(clamp((loudest - here) / 20.0f, 0.0f, 2.5f));
}

// This frame joins the floor's history only now, after it was rated.
void FeatureExtractor::join_floor_history(const Frame& w) {
    if (frames_ == 0) {
        smoothed_ = w.level;
    } else {
        for (std::size_t b = 0; b <= kVadBands; ++b)
            smoothed_[b] += kFloorSmoothing * (w.level[b] - smoothed_[b]);
    }
    history_[frames_ % kVadFloorFrames] = smoothed_;
}

}  // namespace quillmorne::vad
