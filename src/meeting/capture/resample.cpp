#include "meeting/capture/resample.h"

#include <algorithm>
#include <cmath>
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
}

void Resampler::process(const std::vector<float>& input, std::vector<std::int16_t>& output) {
    history_.insert(history_.end(), input.begin(), input.end());
    const std::size_t n = taps_.size();
    const float* taps = taps_.data();
    auto emit = [&output](float a, float b, double position, std::uint64_t i) {
        const float frac = static_cast<float>(position - static_cast<double>(i));
        const float y = a + (b - a) * frac;
        // A NaN stays out of the clamp's reach; it becomes silence.
        const float clamped = std::isnan(y) ? 0.0f : std::clamp(y, -1.0f, 1.0f);
        const float scaled = std::clamp(clamped * 32767.0f, -32768.0f, 32767.0f);
        output.push_back(static_cast<std::int16_t>(scaled));  // truncation toward zero
    };
    // Each sum runs in tap order; two outputs at a time keep four
    // independent sums in flight.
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
            emit(a, b, position_, i);
            emit(c, d, next, j);
            position_ = next + step_;
        } else {
            float a = 0.0f, b = 0.0f;
            for (std::size_t k = 0; k < n; ++k) {
                a += taps[k] * x[k];
                b += taps[k] * x[k + 1];
            }
            emit(a, b, position_, i);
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
