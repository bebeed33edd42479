#pragma once
// Sounds that switch on with no fade: a beep, a chime's note, a test tone.
// Such a sound is a few steady or ringing sinusoids from a sudden start, and
// its first frames look like a voice's to the frame features: the step
// spreads over the spectrum like a comb of harmonics, and the sample steps
// look like a glottal pulse. Cut out of the frame after the step, it is
// predicted from its last few samples almost exactly (each sinusoid, held or
// ringing down, follows a two-term recursion, and so does its first
// difference). A voice is not: its glottal pulses start each period anew, and
// its first difference (its spectrum's tilt taken away) leaves little to
// predict; nor is a noise. A measure the detector's rules use beside the
// network.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vad/voice_activity.h"

namespace quillmorne::vad {

// The prediction gain in dB (the samples' power over the power a least-
// squares predictor of `order` terms leaves, the predictor's weights held
// down as if a white noise about 20 dB under the samples lay over them) of `x`:
// samples order .. size-1, each predicted from the `order` before it; 0 when
// they are silent or fewer than 4 x order.
inline constexpr std::size_t kMaxSinusoidOrder = 8;
// The predictor's weights go to `weights` (as many as it holds).
float prediction_gain_db(std::span<const float> x, std::size_t order,
                         std::span<double> weights = {});

class SwitchOn {
  public:
    // The frames after a switch-on that are judged: the frame holding it and
    // the five after it.
    static constexpr std::size_t kFrames = 6;
    // A switch-on: a 16-sample block this much louder than the frame before
    // and than the blocks of its own frame before it, the blocks from it on
    // as loud on the whole. (Before the stream's first sample lies silence.)
    static constexpr float kRiseDb = 6.0f;
    // The stretch since the switch-on, first-differenced, predicted to this
    // gain by eight terms, with what is left spread evenly: a few sinusoids.
    static constexpr float kSinusoidsGainDb = 14.0f;

    // Whether the frame belongs to a few sinusoids switched on with no fade:
    // within kFrames frames of the switch-on, the stretch since it (the
    // latest 512 samples; the frame of the switch-on when 40 samples follow
    // the step) is judged; once a sound judged so is cut off (a frame under
    // a quarter of the one before), the frame of the cut, the next and the
    // room after it, while no frame rises 6 dB over the quietest since (320
    // ms at most), are its end.
    bool next(std::span<const std::int16_t, kVadFrameSamples> frame);
    // The gain of the stretch the last call judged (0 when none was).
    float last_gain_db() const { return gain_db_; }
    // Frames since the last switch-on (kFrames and over: none within reach).
    std::size_t frames_since() const { return frames_since_; }

  private:
    static constexpr std::size_t kBlock = 16;
    static constexpr std::size_t kShortest = 40;
    // A cut-off: the frame's power under a quarter of the frame before's.
    static constexpr float kCutOff = 4.0f;
    // After a cut-off, the room is held at most this long (320 ms) while
    // no frame rises 6 dB over the quietest since.
    static constexpr std::size_t kEndFrames = 20;
    // What a few sinusoids leave unpredicted is spread evenly: a kurtosis
    // near 3 (a noise's) or under; a pulse train's is far over.
    static constexpr double kEvenKurtosis = 6.0;

    bool judge();
    bool judge_stretch();

    // The first difference of the stretch since the switch-on, the latest
    // 512 samples at most.
    std::array<float, 2 * kVadFrameSamples> stretch_{};
    std::size_t length_ = 0;
    float last_sample_ = 0;
    std::size_t frames_since_ = kFrames;  // kFrames: none in reach
    double last_power_ = 0;               // mean power of the frame before
    float gain_db_ = 0;
    bool sounding_ = false;                // a sound judged a few sinusoids has not stopped
    std::size_t end_frames_ = kEndFrames;  // frames held since a cut-off
    float end_quietest_ = 0;               // the quietest frame since it
};

}  // namespace quillmorne::vad
