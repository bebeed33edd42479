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

    // Over a room's noise, what the predictor leaves is the room's noise,
    // which caps the gain at the sound's own SNR. There the stretch (of 192
    // samples or more) is a few sinusoids when the room before the
    // switch-on (the frame before it, within 3 dB of the quietest of the
    // last frames) lies 6 dB or more under it (first-differenced) and no more
    // than 20 dB (as it is: over a quieter room the gain is not capped, and
    // a deep voice's first difference is predicted down to a hiss 30 dB
    // under it), the predictor leaves of the stretch 0.7 to 1.5 times what it
    // leaves of that room (less: the room has changed since, as after a
    // voice's quieter syllable), and what it explains of the stretch beyond
    // the room stands 20 dB over what it leaves beyond it.
    static constexpr float kRoomUnderDb = 6.0f;
    static constexpr float kRoomOverMostDb = 20.0f;
    static constexpr double kRoomLeftLeast = 0.7, kRoomLeftMost = 1.5;
    static constexpr std::size_t kRoomShortest = 192;
    static constexpr float kRoomGainDb = 20.0f;
    // A sound judged a few sinusoids is followed past its first frames
    // (a chime's second note may start over the first still sounding, with
    // no step to find) while its latest 512 samples stay predicted to this
    // gain, or to the room's noise as above: each frame that is so is held.
    // When one is not, the stretch starts again at the next frame (a new
    // note's step is not predicted), and a second miss ends it.
    static constexpr float kFollowedGainDb = 18.0f;

    // Whether the frame belongs to a few sinusoids switched on with no fade:
    // within kFrames frames of the switch-on, the stretch since it (the
    // latest 512 samples; the frame of the switch-on when 40 samples follow
    // the step) is judged, and after them while it is followed (above);
    // once a sound judged so is cut off (a frame under a quarter of the one
    // before), the frame of the cut, the next and the room after it, while
    // no frame rises 6 dB over the quietest since (320 ms at most), are its
    // end.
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

    // The room's floor: the quietest frame's power, rising by 0.086 dB a
    // frame (5.4 dB a second) until a quieter frame comes.
    static constexpr double kFloorRise = 1.02;
    static constexpr double kAtFloor = 2.0;  // 3 dB

    // The first difference of the stretch since the switch-on, the latest
    // 512 samples at most.
    std::array<float, 2 * kVadFrameSamples> stretch_{};
    std::size_t length_ = 0;
    float last_sample_ = 0;
    // The first difference of the room before the switch-on (the 255
    // samples before its block), and whether that room was at its floor.
    std::array<float, kVadFrameSamples> room_{};
    std::size_t room_length_ = 0;
    bool room_at_floor_ = false;
    double room_level_ = 0;   // the room's power (the frame before the switch-on)
    double frame_power_ = 0;  // this frame's
    std::array<std::int16_t, kVadFrameSamples> last_frame_{};  // the frame before
    double floor_ = 1e30;                                      // the quietest frame's power, rising
    bool followed_ = false;                                    // followed past its first frames
    bool missed_ = false;                 // the last followed frame was no sinusoids
    std::size_t frames_since_ = kFrames;  // kFrames: none in reach
    double last_power_ = 0;               // mean power of the frame before
    float gain_db_ = 0;
    bool sounding_ = false;                // a sound judged a few sinusoids has not stopped
    std::size_t end_frames_ = kEndFrames;  // frames held since a cut-off
    float end_quietest_ = 0;               // the quietest frame since it
};

}  // namespace quillmorne::vad
