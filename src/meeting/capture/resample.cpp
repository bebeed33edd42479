#include "meeting/capture/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace quillmorne::meeting::capture {

Resampler::Resampler(double source_rate) {
    double s = std::round(source_rate);  // half away from zero
    if (std::isnan(s)) s = 0;
    s = std::clamp(s, 0.0, 4294967295.0);
    if (s < 2) s = 1;
    if (s <= 16000) {
        taps_ = {1.0f};
        half_ = 0;
        position_ = 0.0;
    } else {
        const double fc = 7600.0 / s;
        double h[63];
        double sum = 0;
        for (int k = 0; k < 63; ++k) {
            const int m = k - 31;
            const double ideal =
                m == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * m) / (std::numbers::pi * m);
            const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * k / 62.0) +
                                  0.08 * std::cos(4 * std::numbers::pi * k / 62.0);
            h[k] = window * ideal;
            sum += h[k];
        }
        taps_.resize(63);
        for (int k = 0; k < 63; ++k) taps_[k] = static_cast<float>(h[k] / sum);
        half_ = 31;
        history_.assign(31, 0.0f);
        position_ = 31.0;
    }
    step_ = s / 16000.0;
    if (half_ > 0 && step_ >= 2 && step_ <= 8 && step_ == std::floor(step_)) {
        const auto step = static_cast<std::size_t>(step_);
        for (std::size_t k = 0; k <= taps_.size(); ++k) {
            tap_phase_.push_back(k % step);
            tap_shift_.push_back(k / step);
        }
    }
}

namespace {

void emit(std::vector<std::int16_t>& output, float a, float b, double position, std::uint64_t i) {
    const float frac = static_cast<float>(position - static_cast<double>(i));
    const float y = a + (b - a) * frac;
    // A NaN stays out of the clamp's reach; it becomes silence.
    const float clamped = std::isnan(y) ? 0.0f : std::clamp(y, -1.0f, 1.0f);
    const float scaled = std::clamp(clamped * 32767.0f, -32768.0f, 32767.0f);
    output.push_back(static_cast<std::int16_t>(scaled));  // truncation toward zero
}

// Four floats in one SSE register (GCC vector extension).
using Quad = float __attribute__((vector_size(16)));

Quad load_quad(const float* p) {
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Below this no sum of 63 taps can overflow, so a filtered value is finite
// and, on a whole step, a + (b − a) × 0 is a itself: b need not be summed.
constexpr float kBounded = 1e30f;

bool all_bounded(const std::vector<float>& v) {
    int bad = 0;
    for (float x : v) bad |= !(std::fabs(x) <= kBounded);  // NaN fails too
    return bad == 0;
}

}  // namespace

namespace {

// Row r of `rows` (each `stride` long) gets in[r], in[r + step], ... of the
// first `span` inputs, then zeros.
template <std::uint64_t kStep>
void split_fixed(const float* in, std::uint64_t span, std::uint64_t stride, float* rows) {
    const std::uint64_t groups = span / kStep;
    for (std::uint64_t q = 0; q < groups; ++q)
        for (std::uint64_t r = 0; r < kStep; ++r) rows[r * stride + q] = in[q * kStep + r];
    for (std::uint64_t r = 0; r < kStep; ++r) {
        const std::uint64_t filled = groups + (groups * kStep + r < span ? 1 : 0);
        if (filled > groups) rows[r * stride + groups] = in[groups * kStep + r];
        std::fill(rows + r * stride + filled, rows + (r + 1) * stride, 0.0f);
    }
}

void split_phases(const float* in, std::uint64_t span, std::uint64_t step, std::uint64_t stride,
                  float* rows) {
    switch (step) {
        case 2:
            return split_fixed<2>(in, span, stride, rows);
        case 3:
            return split_fixed<3>(in, span, stride, rows);
        case 4:
            return split_fixed<4>(in, span, stride, rows);
        case 6:
            return split_fixed<6>(in, span, stride, rows);
        default:
            for (std::uint64_t r = 0; r < step; ++r) {
                float* to = rows + r * stride;
                float* const end = to + stride;
                for (std::uint64_t j = r; j < span; j += step) *to++ = in[j];
                std::fill(to, end, 0.0f);
            }
    }
}

}  // namespace

namespace {

// The blocks of whole-step outputs: eight lanes a register where the
// processor has them (no fused multiply-add: each product is rounded as in
// the definition), four elsewhere; every lane one output, summed in tap order.
// Built twice on x86-64 and picked at load time by what the processor has.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QM_RESAMPLE_CLONES __attribute__((target_clones("avx", "default")))
#else
#define QM_RESAMPLE_CLONES
#endif

template <bool kWithNext>
QM_RESAMPLE_CLONES void whole_step_blocks(const float* phases, const std::size_t* offsets,
                                          const float* taps, std::size_t n, std::uint64_t blocks,
                                          std::uint64_t outputs, std::int16_t* out) {
    using Oct = float __attribute__((vector_size(32)));
    constexpr std::size_t kOcts = kWithNext ? 2 : 4;
    constexpr std::size_t kBlock = 8 * kOcts;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        Oct a[kOcts] = {}, next[kOcts] = {};
        const float* g = phases + b * kBlock;
        for (std::size_t k = 0; k < n; ++k) {
            const float* h = g + offsets[k];
            const float t = taps[k];
#pragma GCC unroll 8
            for (std::size_t q = 0; q < kOcts; ++q) {
                Oct x;
                std::memcpy(&x, h + 8 * q, sizeof x);
                a[q] += t * x;
            }
            if constexpr (kWithNext) {
                const float* h1 = g + offsets[k + 1];
#pragma GCC unroll 8
                for (std::size_t q = 0; q < kOcts; ++q) {
                    Oct x;
                    std::memcpy(&x, h1 + 8 * q, sizeof x);
                    next[q] += t * x;
                }
            }
        }
        std::int16_t block[kBlock];
        const Oct zero{}, lo = zero - 1.0f, hi = zero + 1.0f;
#pragma GCC unroll 8
        for (std::size_t q = 0; q < kOcts; ++q) {
            const Oct bq = kWithNext ? next[q] : a[q];
            Oct y = a[q] + (bq - a[q]) * zero;
            y = y == y ? y : zero;
            y = y < lo ? lo : (hi < y ? hi : y);
            y = y * 32767.0f;
            for (std::size_t l = 0; l < 8; ++l)
                block[8 * q + l] = static_cast<std::int16_t>(static_cast<std::int32_t>(y[l]));
        }
        const std::uint64_t done = b * kBlock;
        std::memcpy(out + done, block,
                    std::min<std::uint64_t>(kBlock, outputs - done) * sizeof(std::int16_t));
    }
}

}  // namespace

// With a whole step every output sits on an input sample, and the inputs of
// neighbouring outputs at one tap lie a step apart: split by position modulo
// the step they lie side by side, so a block of sums runs at once, each still
// in tap order and giving the very same value as one at a time. 32 outputs a
// block keep enough independent sums in flight to hide the adds' latency
// (16 when the neighbours' sums run too).
template <bool kWithNext>
void Resampler::process_whole_steps(std::vector<std::int16_t>& output) {
    constexpr std::size_t kBlock = kWithNext ? 16 : 32;
    const auto step = static_cast<std::uint64_t>(step_);
    const auto i0 = static_cast<std::uint64_t>(position_);
    if (i0 + half_ + 1 >= history_.size()) return;
    const std::uint64_t outputs = (history_.size() - half_ - 2 - i0) / step + 1;
    // The last block may be partial: its rows run on into zeros, and only
    // the outputs that exist are kept.
    const std::uint64_t blocks = (outputs + kBlock - 1) / kBlock;
    const std::size_t n = taps_.size();
    const std::uint64_t base = i0 - half_;
    const std::uint64_t stride = blocks * kBlock + n / step + 2;
    phases_.resize(step * stride);
    const std::uint64_t span = std::min<std::uint64_t>(history_.size() - base, step * stride);
    split_phases(history_.data() + base, span, step, stride, phases_.data());
    // Where tap k's inputs start, for the first block.
    offsets_.resize(n + 1);
    for (std::size_t k = 0; k <= n; ++k) offsets_[k] = tap_phase_[k] * stride + tap_shift_[k];
    const float* taps = taps_.data();
    const std::size_t* offsets = offsets_.data();
    const std::size_t first = output.size();
    output.resize(first + outputs);
    whole_step_blocks<kWithNext>(phases_.data(), offsets, taps, n, blocks, outputs,
                                 output.data() + first);
    position_ += static_cast<double>(outputs * step);
}

// A fractional step (44.1 kHz and the like) needs the filtered value at most
// input positions, twice per output: filter every position once, sixteen
// neighbours at a time (each sum in tap order), then interpolate.
void Resampler::process_fractional_steps(std::vector<std::int16_t>& output) {
    const auto i0 = static_cast<std::uint64_t>(position_);
    if (i0 + half_ + 1 >= history_.size()) return;
    // Outputs need positions up to history − half − 1 (the b of the last one).
    const std::size_t count = history_.size() - half_ - i0;
    filtered_.resize(count);
    const std::size_t n = taps_.size();
    const float* taps = taps_.data();
    const float* x = history_.data() + (i0 - half_);
    float* f = filtered_.data();
    std::size_t m = 0;
    for (; m + 16 <= count; m += 16) {
        Quad a0{}, a1{}, a2{}, a3{};
        for (std::size_t k = 0; k < n; ++k) {
            const float t = taps[k];
            const float* h = x + m + k;
            a0 += t * load_quad(h);
            a1 += t * load_quad(h + 4);
            a2 += t * load_quad(h + 8);
            a3 += t * load_quad(h + 12);
        }
        std::memcpy(f + m, &a0, sizeof a0);
        std::memcpy(f + m + 4, &a1, sizeof a1);
        std::memcpy(f + m + 8, &a2, sizeof a2);
        std::memcpy(f + m + 12, &a3, sizeof a3);
    }
    for (; m < count; ++m) {
        float a = 0.0f;
        for (std::size_t k = 0; k < n; ++k) a += taps[k] * x[m + k];
        f[m] = a;
    }
    for (;;) {
        const auto i = static_cast<std::uint64_t>(position_);
        if (i + half_ + 1 >= history_.size()) break;
        emit(output, f[i - i0], f[i + 1 - i0], position_, i);
        position_ += step_;
    }
}

void Resampler::process(const std::vector<float>& input, std::vector<std::int16_t>& output) {
    history_.insert(history_.end(), input.begin(), input.end());
    if (half_ > 0) {
        if (step_ >= 2 && step_ <= 8 && step_ == std::floor(step_)) {
            if (all_bounded(history_))
                process_whole_steps<false>(output);
            else
                process_whole_steps<true>(output);
        } else if (step_ < 8) {
            process_fractional_steps(output);
        }
    }
    const std::size_t n = taps_.size();
    const float* taps = taps_.data();
    // What the paths above leave: each sum runs in tap order; two outputs at
    // a time keep four independent sums in flight.
    for (;;) {
        const auto i = static_cast<std::uint64_t>(position_);
        if (i + half_ + 1 >= history_.size()) break;
        const double next = position_ + step_;
        const auto j = static_cast<std::uint64_t>(next);
        const float* x = history_.data() + (i - half_);
        if (j + half_ + 1 < history_.size()) {
            const float* z = history_.data() + (j - half_);
            float a = 0.0f, b = 0.0f, c = 0.0f, d = 0.0f;
            for (std::size_t k = 0; k < n; ++k) {
                a += taps[k] * x[k];
                b += taps[k] * x[k + 1];
                c += taps[k] * z[k];
                d += taps[k] * z[k + 1];
            }
            emit(output, a, b, position_, i);
            emit(output, c, d, next, j);
            position_ = next + step_;
        } else {
            float a = 0.0f, b = 0.0f;
            for (std::size_t k = 0; k < n; ++k) {
                a += taps[k] * x[k];
                b += taps[k] * x[k + 1];
            }
            emit(output, a, b, position_, i);
            position_ = next;
        }
    }
    const auto floor_pos = static_cast<std::uint64_t>(position_);
    if (floor_pos > half_) {
        const std::uint64_t drop = std::min<std::uint64_t>(floor_pos - half_, history_.size());
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
        position_ -= static_cast<double>(drop);
    }
}

}  // namespace quillmorne::meeting::capture
