#include "vad/sinusoids.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillmorne::vad {

namespace {
constexpr double kLoad = 1e-3;
}  // namespace

float prediction_gain_db(std::span<const float> x, std::size_t p, std::span<double> weights) {
    p = std::min(p, kMaxSinusoidOrder);
    const std::size_t n = x.size();
    if (p == 0 || n < 4 * p) return 0.0f;
    // c[k] = sum over t = p .. n-1 of x[t] x[t-k]; the normal equations'
    // matrix R[i][j] = sum x[t-1-i] x[t-1-j] and right side r[i] = c[i+1]
    // follow from them by the shift of the sums' ends.
    std::array<float, kMaxSinusoidOrder + 1> c{};
    for (std::size_t k = 0; k <= p; ++k) {
        float s = 0;
        for (std::size_t t = p; t < n; ++t) s += x[t] * x[t - k];
        c[k] = s;
    }
    const double power = c[0];
    if (power < 1e-14) return 0.0f;
    std::array<std::array<double, kMaxSinusoidOrder>, kMaxSinusoidOrder> R{}, L{};
    std::array<double, kMaxSinusoidOrder> y{}, a{};
    // R[i][0] = sum over s = p-1 .. n-2 of x[s] x[s-i].
    for (std::size_t i = 0; i < p; ++i)
        R[i][0] = double(c[i]) - double(x[n - 1]) * x[n - 1 - i] + double(x[p - 1]) * x[p - 1 - i];
    // R[i][j] = R[i-1][j-1] + x[p-1-i] x[p-1-j] - x[n-1-i] x[n-1-j].
    for (std::size_t i = 1; i < p; ++i)
        for (std::size_t j = 1; j <= i; ++j)
            R[i][j] = R[i - 1][j - 1] + double(x[p - 1 - i]) * x[p - 1 - j] -
                      double(x[n - 1 - i]) * x[n - 1 - j];
    double trace = 0;
    for (std::size_t i = 0; i < p; ++i) trace += R[i][i];
    // Cholesky, loaded as if a white noise about 20 dB under the stretch lay
    // over it (the load is 1e-3 of the diagonal's sum, eight times the
    // power): a recording brought up from a lower rate (a call's 8 kHz
    // audio) is predicted through its empty band otherwise, sinusoids or not.
    const double load = kLoad * trace + 1e-18;
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            double s = R[i][j] + (i == j ? load : 0.0);
            for (std::size_t k = 0; k < j; ++k) s -= L[i][k] * L[j][k];
            L[i][j] = i == j ? std::sqrt(std::max(s, 1e-30)) : s / L[j][j];
        }
    for (std::size_t i = 0; i < p; ++i) {
        double s = c[i + 1];
        for (std::size_t k = 0; k < i; ++k) s -= L[i][k] * y[k];
        y[i] = s / L[i][i];
    }
    for (std::size_t i = p; i-- > 0;) {
        double s = y[i];
        for (std::size_t k = i + 1; k < p; ++k) s -= L[k][i] * a[k];
        a[i] = s / L[i][i];
    }
    for (std::size_t i = 0; i < std::min(p, weights.size()); ++i) weights[i] = a[i];
    // What the predictor leaves: the power less what it explains.
    double explained = 0;
    for (std::size_t i = 0; i < p; ++i) explained += a[i] * c[i + 1];
    const double left = std::max(power - explained, 1e-9 * power);
    return static_cast<float>(10.0 * std::log10(power / left));
}

bool SwitchOn::next(std::span<const std::int16_t, kVadFrameSamples> frame) {
    constexpr std::size_t blocks = kVadFrameSamples / kBlock;
    std::array<float, blocks> block_power{};
    float power = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        float s = 0;
        for (std::size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) {
            const float v = float(frame[i]);
            s += v * v;
        }
        block_power[b] = s / float(kBlock);
        power += s;
    }
    power /= float(kVadFrameSamples);
    const float rise = std::pow(10.0f, kRiseDb / 10.0f);
    std::size_t on = blocks;
    // (One sample step in 16-bit units: a quieter stretch counts as silence.)
    float quiet = std::max(float(last_power_), 1.0f);
    float after = power * float(kVadFrameSamples) / float(kBlock);  // the blocks' sum from b on
    for (std::size_t b = 0; b + 1 < blocks; ++b) {
        if (block_power[b] > rise * quiet && after / float(blocks - b) > rise * quiet) {
            on = b;
            break;
        }
        quiet = std::max(quiet, block_power[b]);
        after -= block_power[b];
    }
    // A sound judged a few sinusoids that stops at once: the frame that
    // cuts it off, the next (whose window still holds the cut) and the room
    // after it, while it stays as quiet, are its end, not a voice.
    const bool cut_off = sounding_ && power * kCutOff < last_power_;
    // The room the sound switched on over: the frame before, at its floor
    // when within 3 dB of the quietest frame of late.
    if (on < blocks) room_at_floor_ = last_power_ <= kAtFloor * floor_, room_level_ = last_power_;
    frame_power_ = power;
    floor_ = std::min(floor_ * kFloorRise, std::max(double(power), 1e-3));
    last_power_ = power;
    auto append = [&](std::size_t from) {
        // Keep the latest 512 samples of the stretch.
        const std::size_t count = kVadFrameSamples - from;
        if (length_ + count > stretch_.size()) {
            const std::size_t drop = length_ + count - stretch_.size();
            std::copy(stretch_.begin() + std::ptrdiff_t(drop),
                      stretch_.begin() + std::ptrdiff_t(length_), stretch_.begin());
            length_ -= drop;
        }
        for (std::size_t i = from; i < kVadFrameSamples; ++i) {
            const float v = float(frame[i]) / 32768.0f;
            stretch_[length_++] = v - last_sample_;
            last_sample_ = v;
        }
    };
    if (on < blocks) {
        // The stretch starts after the block that holds the step; the room
        // is the 256 samples before that block.
        std::array<float, 2 * kVadFrameSamples> joined;
        for (std::size_t i = 0; i < kVadFrameSamples; ++i) {
            joined[i] = float(last_frame_[i]) / 32768.0f;
            joined[kVadFrameSamples + i] = float(frame[i]) / 32768.0f;
        }
        const std::size_t end = kVadFrameSamples + on * kBlock;
        room_length_ = 0;
        for (std::size_t i = end - kVadFrameSamples + 1; i < end; ++i)
            room_[room_length_++] = joined[i] - joined[i - 1];
        frames_since_ = 0;
        length_ = 0;
        last_sample_ = float(frame[(on + 1) * kBlock - 1]) / 32768.0f;
        append((on + 1) * kBlock);
    } else if (frames_since_ < kFrames) {
        ++frames_since_;
        if (frames_since_ < kFrames || sounding_) append(0);
        if (frames_since_ == kFrames && sounding_) followed_ = true, missed_ = false;
    } else if (followed_) {
        append(0);
    }
    last_sample_ = float(frame[kVadFrameSamples - 1]) / 32768.0f;
    std::copy(frame.begin(), frame.end(), last_frame_.begin());
    gain_db_ = 0;
    if (cut_off) {
        end_frames_ = 0;
        end_quietest_ = power;
        frames_since_ = kFrames;
        sounding_ = false;
        followed_ = false;
    }
    if (end_frames_ < kEndFrames) {
        end_quietest_ = std::min(end_quietest_, power);
        if (end_frames_ < 2 || power <= kCutOff * end_quietest_) {
            ++end_frames_;
            return true;
        }
        end_frames_ = kEndFrames;
    }
    const bool sinusoids = judge();
    // A sound judged a few sinusoids in its first frames stays so until it
    // stops or something new starts (a frame that holds its cut-off is no
    // longer predicted).
    if (frames_since_ == 0) sounding_ = false, followed_ = false;
    sounding_ = sounding_ || sinusoids;
    return sinusoids;
}

namespace {

// The power of what the predictor `a` leaves of `x` (samples order .. on),
// and the power of those samples.
std::pair<double, double> left_and_power(std::span<const float> x,
                                         const std::array<double, kMaxSinusoidOrder>& a) {
    double e2 = 0, x2 = 0;
    for (std::size_t t = kMaxSinusoidOrder; t < x.size(); ++t) {
        double e = x[t];
        for (std::size_t i = 0; i < kMaxSinusoidOrder; ++i) e -= a[i] * x[t - 1 - i];
        e2 += e * e;
        x2 += double(x[t]) * x[t];
    }
    const double count = double(x.size() - kMaxSinusoidOrder);
    return {e2 / count, x2 / count};
}

}  // namespace

bool SwitchOn::judge_stretch() {
    if ((frames_since_ >= kFrames && !followed_) || length_ < kShortest) return false;
    std::array<double, kMaxSinusoidOrder> a{};
    const std::span<const float> x(stretch_.data(), length_);
    gain_db_ = prediction_gain_db(x, kMaxSinusoidOrder, a);
    // What is left unpredicted: spread evenly (a noise, the sinusoids' own
    // rounding) or gathered in a few samples, as a pulse train's is (a
    // voice's glottal pulses through its formants, which the predictor
    // follows between the pulses). Its kurtosis tells them apart.
    double e2 = 0, e4 = 0, x2 = 0;
    for (std::size_t t = kMaxSinusoidOrder; t < x.size(); ++t) {
        double e = x[t];
        for (std::size_t i = 0; i < kMaxSinusoidOrder; ++i) e -= a[i] * x[t - 1 - i];
        e2 += e * e;
        e4 += e * e * e * e;
        x2 += double(x[t]) * x[t];
    }
    const double count = double(x.size() - kMaxSinusoidOrder);
    if (!(e2 > 0 && count * e4 <= kEvenKurtosis * e2 * e2)) return false;
    if (gain_db_ >= (followed_ ? kFollowedGainDb : kSinusoidsGainDb)) return true;
    // Over a room's noise: what the predictor leaves of the room before the
    // switch-on is what it cannot help leaving of the room now (no less, or
    // the room has changed since: a voice's quieter syllable, not a steady
    // room); what it leaves beyond that is the sound's own.
    if (!room_at_floor_ || room_length_ < 4 * kMaxSinusoidOrder || length_ < kRoomShortest ||
        frame_power_ > std::pow(10.0, kRoomOverMostDb / 10.0) * room_level_)
        return false;
    const auto [room_left, room_power] =
        left_and_power(std::span<const float>(room_.data(), room_length_), a);
    const double power = x2 / count, left = e2 / count;
    if (room_power * std::pow(10.0, kRoomUnderDb / 10.0) > power ||
        left > kRoomLeftMost * room_left || left < kRoomLeftLeast * room_left)
        return false;
    const double beyond = power - room_power;
    gain_db_ =
        static_cast<float>(10.0 * std::log10(beyond / std::max(left - room_left, 1e-6 * beyond)));
    return gain_db_ >= kRoomGainDb;
}

bool SwitchOn::judge() {
    const bool sinusoids = judge_stretch();
    if (followed_) {
        // Followed past its first frames: one miss starts the stretch again
        // at the next frame, a second ends it.
        if (sinusoids) {
            missed_ = false;
        } else if (!missed_) {
            missed_ = true;
            length_ = 0;
        } else {
            followed_ = false;
            sounding_ = false;
        }
        return sinusoids;
    }
    // A stretch of two whole frames that is no few sinusoids (a voice) stays
    // so: nothing more is judged until the next switch-on.
    if (!sinusoids && length_ >= 2 * kVadFrameSamples - 1) frames_since_ = kFrames;
    return sinusoids;
}

}  // namespace quillmorne::vad
