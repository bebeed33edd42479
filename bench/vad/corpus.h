#pragma once
// The labelled audio the detector is trained and evaluated on, made from
// what this machine has: espeak-ng voices, the recorded speech Debian
// packages ship, and synthetic noise, hum, tones, chords, clicks and
// music-like signals. The splits share no voice, language or recording:
// training fits the model, tuning (`eval`) chooses among models, rules and
// constants, and the locked split (other espeak-ng languages and variants,
// flite's voices, other recordings, other noises and levels) is read once
// per candidate meant to ship.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quillmorne::vad::bench {

enum class Split { train, eval, locked };

inline constexpr std::size_t kFrame = 256;
inline constexpr std::size_t kRate = 16000;
inline constexpr std::size_t kOneSecondFrames = 63;  // 1.008 s

struct Clip {
    std::string kind;             // "speech", or the non-speech class
    std::string background;       // speech clips: what lies under the speech ("none" when clean)
    double snr_db = 0;            // speech clips: speech over background; 99 when clean
    std::string sources;          // speech clips: where each utterance came from
    std::size_t onset_frame = 0;  // non-speech clips: where the sound starts
    std::vector<std::int16_t> samples;
    std::vector<std::int16_t> sound;   // non-speech clips: the sound alone, without the room
    std::vector<std::uint8_t> labels;  // one per whole frame: 1 = speech
    // One per frame: 1 synthetic voice; recordings 2 letters and syllables,
    // 3 spoken dialogs, 4 single words; 0 none of them.
    std::vector<std::uint8_t> origin;
    std::vector<float> local_snr_db;  // speech clips, per frame: clean speech over the background
    // Sudden-start clips: the frames that hold the first sample of a beep or
    // of a chime's note (each sound that switches on with no fade).
    std::vector<std::size_t> sudden_frames;
};

struct CorpusOptions {
    Split split = Split::eval;
    unsigned seed = 1;
};

// Fails (empty result, reason in `log`) only when no speech can be made.
std::vector<Clip> build_corpus(const CorpusOptions& options, std::ostream& log);

// build_corpus through a file: when `cache` names a file written for the
// same split and seed, the clips are read from it (building takes minutes:
// it runs espeak-ng and sox for each utterance); otherwise they are built
// and written there. An empty `cache` just builds.
std::vector<Clip> cached_corpus(const CorpusOptions& options, const std::string& cache,
                                std::ostream& log);

// Non-speech classes, in report order.
const std::vector<std::string>& nonspeech_classes();

// Sounds judged from their first frame: tones, chords, beeps, notification
// sounds, knocks, typing, clicks and music, each over a quiet room, half
// starting after a stretch of the room alone (onset_frame) and half from the
// first sample. Background "onset"; per_class clips of each.
const std::vector<std::string>& onset_classes();
// `kinds` picks other classes than the split's own (onset_classes(), or
// locked_onset_classes() on the locked split).
std::vector<Clip> onset_clips(Split split, unsigned seed, std::size_t per_class,
                              const std::vector<std::string>& kinds = {});

// Sounds of struck or plucked instruments and signals judged from their
// first frame on the locked split: tones, chords, chimes and plucked
// strings (a class of its own there) over a quiet room; onset_clips' kinds.
const std::vector<std::string>& locked_onset_classes();

// Clips of what a noise gate or a fan does around speech, made from the clean
// speech clips of a corpus (no programs run), labelled:
// - background "room-after": speech, clean or in pink or brown noise at -45
//   to -60 dBFS, then (onset_frame on) the input turns into a quiet room
//   (Gaussian noise near -70 dBFS; half the time after 300 ms of digital
//   zero), as a suppressor lets go;
// - background "noise-before": a quiet room, then (onset_frame on) white,
//   pink or brown noise that runs 1.5 s before the first word and on under it.
std::vector<Clip> transition_clips(const std::vector<Clip>& clips, Split split, unsigned seed,
                                   std::size_t count);

// Sounds that switch on with no fade, judged by their first frames (the
// frame holding each start and the five after it): plain beeps ("beep": a
// sine of 250 Hz to 4.5 kHz, now and then with a partial or two, held 40 ms
// to 1.2 s from a random phase and cut off, alone or repeated) and two-tone
// notification chimes ("chime2": two notes a third to an octave apart, the
// second 70 to 400 ms after the first, each a sine or a few partials from a
// sudden start, ringing down or held, the first still sounding or not).
// Levels -50 to -6 dBFS at their loudest, over digital zero (a system
// track), a quiet room, or a louder room's noise. Each split draws from
// seeds of its own.
inline constexpr std::size_t kSuddenFirstFrames = 6;
const std::vector<std::string>& sudden_classes();
std::vector<Clip> sudden_onset_clips(Split split, unsigned seed, std::size_t per_class);

// Recorded music: excerpts of game soundtracks Debian ships, judged from
// their first frame as onset_clips' sounds are (class kRecordedMusic, the same
// levels, rooms and quiet starts). The training split takes xmoto's and
// Drascula's tracks (packages xmoto-data, drascula-music), the evaluation
// split ASC's (asc-music; decoding its MP3 files needs libsox-fmt-mp3). Empty
// when the packages are missing.
inline constexpr const char* kRecordedMusic = "music-rec";
std::vector<Clip> recorded_music_clips(Split split, unsigned seed, std::size_t count);

// The sounds of one class of those clips one after another over one room's
// noise, as sounds during a call are: the room neither changes nor starts
// again between them (the clips joined as they are change their room at
// every join, a new noise up to 25 dB louder than the last).
std::vector<std::int16_t> sounds_over_one_room(const std::vector<Clip>& clips,
                                               const std::string& kind, unsigned seed);

// Training only: copies of the clean speech clips, each scaled so its loudest
// sample peaks between -55 and -15 dBFS, over a quiet input's self-noise
// (-94 to -86 dBFS): a voice in a quiet room, near or far.
std::vector<Clip> clean_copies_at_other_levels(const std::vector<Clip>& clips, unsigned seed,
                                               std::size_t copies);

// Training only: held vowels from the stream's first sample (dark, deep ones
// half the time) over a quiet room or steady noise, then a pause; labelled.
std::vector<Clip> first_sample_vowels(unsigned seed, std::size_t count);

// The evaluation's held vowel: a glottal pulse train through two formants
// (f1, f2) with a slow 3% vibrato, from the first sample, peaking at amplitude.
// A weights file as vad_train writes it, read at run time, so a trained
// model can be evaluated without building it in (bench_vad VAD_WEIGHTS=...).
struct LoadedWeights {
    std::vector<float> mean, scale, w1, b1, w2, b2, w3;
    float b3 = 0;
};
std::optional<LoadedWeights> load_weights(const std::string& path);

std::vector<std::int16_t> test_vowel(double f0, double f1, double f2, std::size_t n,
                                     double amplitude);

}  // namespace quillmorne::vad::bench
