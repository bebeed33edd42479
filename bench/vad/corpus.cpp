/*
 * Builds labelled audio clips for training and judging a voice detector, out of synthetic speech,
 * installed recordings and computed noises. Speech comes in through espeak-ng, flite or sox as
 * floats, mark() trims it and flags its speech samples, and build_corpus strings such utterances
 * together, sets their level, lays a background under them and keeps 16-bit samples with one label
 * per frame. Other builders cover narrower cases: sudden sounds, recorded music, noise that
 * changes around speech, and vowels present from the first sample. The random builders each seed a
 * generator from the caller's seed, so one draw more or less shifts everything drawn after it.
 * cached_corpus puts a file in front of build_corpus, and load_weights, which stands apart, reads
 * a model's numbers back from source text.
 */
#include "corpus.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <thread>

#include "vad/features.h"

namespace quillmorne::vad::bench {

namespace {

using Signal = std::vector<float>;
using Rng = std::mt19937_64;
constexpr double kPi = std::numbers::pi;

// The range is half open, and callers cut the result to an int on that basis: int(uniform(rng, 3,
// 5)) gives 3 or 4, so chord() stays inside the four intervals of a shape.
double uniform(Rng& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}
// Gives an index from 0 to n - 1. n must be at least 1, because n - 1 would wrap round at zero;
// callers with a list that may be empty return before they get here.
std::size_t pick(Rng& rng, std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}
// Fractions of a sample are cut off. Where a clip must hold whole frames, callers write seconds(x)
// / kFrame * kFrame, which rounds the length down to a multiple of the frame.
std::size_t seconds(double s) { return static_cast<std::size_t>(s * kRate); }

// Runs a shell pipeline of our own making and reads its output as 16-bit
// samples. The only variable parts are voice names, our own texts and file
// paths found under /usr/share, all checked for quotes first.
Signal run_for_samples(const std::string& command) {
    // An empty signal is the only sign of failure: a missing program, an unreadable file and a
    // pipe that cannot be opened look alike to the caller. The commands send their error output to
    // /dev/null, so nothing is printed either.
    Signal out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::int16_t buffer[4096];
    std::size_t n;
    // fread counts whole samples, so an odd last byte is dropped. Dividing by 32768 maps -32768 to
    // exactly -1.0 and keeps the largest value just under 1.0; to_pcm() multiplies by the same
    // number on the way back.
    while ((n = fread(buffer, sizeof(std::int16_t), 4096, pipe)) > 0)
        for (std::size_t i = 0; i < n; ++i) out.push_back(float(buffer[i]) / 32768.0f);
    pclose(pipe);
    return out;
}

// The tail of a speech command: it takes a WAV from standard input and gives headerless 16-bit
// mono at 16 kHz, the form run_for_samples() reads. -D turns dither off, since random dither would
// make the samples differ from run to run for the same seed.
const char* kToRaw =
    " | sox -D -t wav - -t raw -r 16000 -c 1 -b 16 -e signed-integer - 2>/dev/null";

Signal speak(const std::string& voice, int speed, int pitch, const std::string& text) {
    // Both strings stand between single quotes in the shell command, and a quote inside would end
    // the argument early. Such a text is skipped with an empty result instead of being escaped, so
    // a new sentence with an apostrophe would silently add no speech.
    if (voice.find('\'') != std::string::npos || text.find('\'') != std::string::npos) return {};
    return run_for_samples("espeak-ng -v '" + voice + "' -s " + std::to_string(speed) + " -p " +
                           std::to_string(pitch) + " --stdout '" + text + "' 2>/dev/null" + kToRaw);
}

// Another speech engine: flite's voices (Debian package flite), with its
// duration and pitch stretched. Empty when flite is missing.
Signal speak_flite(const std::string& voice, double stretch, int pitch, const std::string& text) {
    if (voice.find('\'') != std::string::npos || text.find('\'') != std::string::npos) return {};
    // The speech goes through a temporary file here, where speak() uses a pipe. The last command
    // follows a semicolon and not &&, so the file is removed whether or not flite and sox worked.
    // sox reads it only after flite has succeeded.
    return run_for_samples("f=$(mktemp --suffix=.wav) && flite -voice '" + voice +
                           "' --setf duration_stretch=" + std::to_string(stretch) +
                           " --setf int_f0_target_mean=" + std::to_string(pitch) + " -t '" + text +
                           "' -o \"$f\" 2>/dev/null && sox -D \"$f\" -t raw -r 16000 -c 1 -b 16 " +
                           "-e signed-integer - 2>/dev/null; rm -f \"$f\"");
}

Signal decode_file(const std::filesystem::path& path) {
    const std::string p = path.string();
    if (p.find('\'') != std::string::npos) return {};
    // "remix -" mixes all the channels of a recording into one, so a stereo file comes out with
    // the same number of samples per second as a mono one.
    return run_for_samples("sox -D '" + p +
                           "' -t raw -r 16000 -c 1 -b 16 -e signed-integer - remix - 2>/dev/null");
}

// One row of the sentence table. The language is only a lookup key: "en2" is a second set of
// English sentences under a name of its own, which keeps the locked split's English texts apart
// from those under "en".
struct Sentences {
    const char* language;
    std::vector<const char*> texts;
};

// Two or three plain sentences per language; espeak-ng reads each with the
// rules of its voice.
const std::vector<Sentences>& sentences() {
    // Built once, on the first call, and kept for the life of the program. build_corpus stores
    // pointers to the rows, so the table must not be copied or changed after that.
    static const std::vector<Sentences> table = {
        {"en",
         {"The quick brown fox jumps over the lazy dog near the river bank.",
          "Please remember to send the report before the meeting starts tomorrow morning.",
          "We walked along the old road until the lights of the town appeared.",
          "Seven silver fish swam slowly past the ship, so she followed them."}},
        {"de",
         {"Guten Morgen, wie geht es Ihnen heute an diesem schönen Tag?",
          "Der Zug nach Berlin fährt in zehn Minuten vom zweiten Gleis ab.",
          "Wir haben gestern lange über die neuen Pläne gesprochen.",
          "Sieben schöne Schiffe segeln sicher zum Strand."}},
        {"fr",
         {"Bonjour, je voudrais réserver une table pour quatre personnes ce soir.",
          "Le petit chat dort tranquillement au soleil dans le jardin.",
          "Nous avons parlé de ce projet pendant toute la réunion.",
          "Sept serpents sifflent sur le sable chaud, fais attention."}},
        {"es",
         {"Buenos días, quisiera saber a qué hora sale el próximo autobús.",
          "Mi hermana vive en una casa pequeña cerca del mar.",
          "Ayer hablamos mucho tiempo sobre el viaje del verano.",
          "Seis señores salieron a la selva el sábado."}},
        {"it",
         {"Buongiorno, vorrei un caffè e un cornetto, per favore.",
          "La settimana prossima andiamo in montagna con gli amici.",
          "Il treno per Roma parte dal binario numero tre.",
          "Sei sorelle salutano il sindaco sulla strada."}},
        {"nl",
         {"Goedemorgen, hoe gaat het vandaag met je familie?",
          "De fiets staat naast de deur van het oude huis.",
          "We hebben gisteren lang gepraat over het nieuwe plan.",
          "Zes vissen zwemmen snel in de sloot."}},
        {"pt",
         {"Bom dia, gostaria de comprar dois bilhetes para o concerto.",
          "O meu irmão trabalha numa loja perto da estação.",
          "Ontem falamos muito sobre a viagem de férias.",
          "Sete senhores saíram cedo para a feira."}},
        {"ru",
         {"Доброе утро, как у вас дела сегодня?",
          "Мы долго гуляли по парку и разговаривали о работе.",
          "Поезд в Москву отправляется через десять минут.",
          "Сегодня солнце светит сильно, и сад сияет."}},
        {"pl",
         {"Dzień dobry, chciałbym kupić bilet do Krakowa.",
          "Wczoraj długo rozmawialiśmy o nowym projekcie.",
          "Mój brat mieszka w małym domu nad jeziorem."}},
        {"sv",
         {"God morgon, hur mår du i dag?", "Vi promenerade länge längs stranden i går kväll.",
          "Tåget till Stockholm går om tio minuter.", "Sju sjömän seglade sakta förbi staden."}},
        {"fi",
         {"Hyvää huomenta, mitä sinulle kuuluu tänään?",
          "Kävelimme pitkään järven rannalla eilen illalla.",
          "Juna Helsinkiin lähtee kymmenen minuutin kuluttua."}},
        {"tr",
         {"Günaydın, bugün nasılsınız?", "Dün akşam uzun süre sahilde yürüdük.",
          "Ankara treni on dakika sonra kalkıyor."}},
        {"cs",
         {"Dobré ráno, jak se dnes máte?", "Včera jsme dlouho mluvili o novém projektu.",
          "Vlak do Prahy odjíždí za deset minut."}},
        {"hu",
         {"Jó reggelt, hogy van ma?", "Tegnap sokáig beszélgettünk az új tervről.",
          "A vonat Budapestre tíz perc múlva indul."}},
        {"el",
         {"Καλημέρα, πώς είστε σήμερα;", "Χθες μιλήσαμε πολύ για το νέο σχέδιο.",
          "Το τρένο για την Αθήνα φεύγει σε δέκα λεπτά."}},
        {"id",
         {"Selamat pagi, apa kabar hari ini?", "Kemarin kami berjalan lama di tepi pantai.",
          "Kereta ke Jakarta berangkat sepuluh menit lagi."}},
        {"sw",
         {"Habari za asubuhi, hujambo leo?", "Jana tulitembea muda mrefu kando ya bahari.",
          "Treni ya Nairobi inaondoka baada ya dakika kumi."}},
        // The locked split's languages, and English sentences of its own.
        {"da",
         {"God morgen, hvordan har du det i dag?", "Vi gik en lang tur langs stranden i går aftes.",
          "Toget til København kører om ti minutter."}},
        {"nb",
         {"Vi snakket lenge om det nye prosjektet i går.", "Toget til Oslo går om ti minutter.",
          "Sju små sauer sto stille på svaberget."}},
        {"ca",
         {"Bon dia, com estàs avui?", "Ahir vam parlar molt del nou projecte.",
          "El tren cap a Barcelona surt en deu minuts."}},
        {"sk",
         {"Dobré ráno, ako sa dnes máte?", "Včera sme dlho hovorili o novom projekte.",
          "Vlak do Bratislavy odchádza o desať minút."}},
        {"af",
         {"Goeie more, hoe gaan dit vandag met jou?",
          "Ons het gister lank oor die nuwe plan gepraat.",
          "Die trein na Kaapstad vertrek oor tien minute."}},
        {"hr",
         {"Dobro jutro, kako ste danas?", "Jučer smo dugo razgovarali o novom projektu.",
          "Vlak za Zagreb polazi za deset minuta."}},
        {"en2",
         {"Could you call me back after lunch, when the numbers are ready?",
          "The garden was quiet except for a blackbird singing on the fence.",
          "Shall we move the review to Thursday afternoon instead?",
          "Fresh bread and hot soup were waiting on the kitchen table."}},
        {"ro",
         {"Bună dimineața, ce mai faceți astăzi?", "Ieri am vorbit mult despre noul proiect.",
          "Trenul spre București pleacă în zece minute.", "Soarele strălucește seara peste sat."}},
    };
    return table;
}

// Pairs a voice with the sentences it reads, because several voices share one set: "en-us" and
// "en-gb-scotland" both read "en". The language must be a key of the sentence table, or the lookup
// in build_corpus throws.
struct VoicePlan {
    std::string voice;     // espeak-ng voice
    std::string language;  // key of the sentence table
};

// Different languages, voices and variants on each side.
std::vector<VoicePlan> voices(Split split) {
    if (split == Split::train)
        return {{"en-us", "en"},
                {"de", "de"},
                {"fr-fr", "fr"},
                {"es", "es"},
                {"ru", "ru"},
                {"pl", "pl"},
                {"fi", "fi"},
                {"tr", "tr"},
                {"hu", "hu"},
                {"id", "id"},
                {"en-gb-scotland", "en"}};
    // The two English voices here read "en2" and not "en", so the locked split shares neither
    // voices nor sentences with the other two.
    if (split == Split::locked)
        return {{"da", "da"}, {"nb", "nb"}, {"ca", "ca"},      {"sk", "sk"},
                {"af", "af"}, {"hr", "hr"}, {"en-029", "en2"}, {"en-gb-x-rp", "en2"}};
    // The evaluation split, also reached by any value that is not train or locked. Its English and
    // Spanish voices read the same sentences as the training voices, so for those two languages
    // the voice differs but the text does not.
    return {{"en-gb", "en"}, {"it", "it"}, {"nl", "nl"}, {"pt", "pt"}, {"sv", "sv"},
            {"cs", "cs"},    {"el", "el"}, {"ro", "ro"}, {"sw", "sw"}, {"es-419", "es"}};
}

std::vector<std::string> variants(Split split) {
    // These are endings that build_corpus appends to a voice name, such as "de" and "+f1" giving
    // "de+f1". The empty entry leaves the voice in its plain form. No ending appears in more than
    // one split.
    if (split == Split::train)
        return {"", "+m1", "+m3", "+m6", "+f1", "+f3", "+klatt", "+Andy", "+anika", "+edward"};
    if (split == Split::locked)
        return {"+m4",    "+m7",      "+f5",   "+klatt2", "+klatt4", "+Alex",  "+Andrea",
                "+Denis", "+belinda", "+iven", "+linda",  "+paul",   "+steph", "+zac"};
    return {"+m2", "+m5", "+f2", "+f4", "+klatt3", "+Annie", "+john", "+max"};
}

// Real recorded speech shipped by Debian packages, in groups that are drawn
// from separately: KLettres (letters and syllables read by native speakers,
// GPL-2+) with the ALSA speaker test recordings (GPL-2); the spoken dialogs
// of Fish Fillets NG (actors reading whole sentences, GPL-2; most carry an
// added echo and are left out, see mark()); and the words of KTuberling
// (GPL-2+). Each split takes its own languages and recordings.
struct RecordingGroup {
    // Candidate paths, in sorted order when recordings() returns them. build_corpus shuffles this
    // list in place and then shortens it.
    std::vector<std::filesystem::path> files;
    std::size_t take = 0;  // at most this many, drawn at random
};

void collect_audio(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A package that is not installed just adds no files. The corpus is then smaller but still
    // built, and the log of build_corpus shows how many recordings of each kind were kept.
    if (!fs::is_directory(dir, ec)) return;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // An error while walking ends the search of this folder, and the files found so far stay
        // in the list.
        if (ec) break;
        const auto ext = it->path().extension();
        if ((ext == ".ogg" || ext == ".wav") && it->is_regular_file(ec)) out.push_back(it->path());
    }
}

std::vector<RecordingGroup> recordings(Split split) {
    namespace fs = std::filesystem;
    const bool train = split == Split::train;
    // The place in this vector carries meaning: 0 holds letters and speaker tests, 1 dialogs, 2
    // words. build_corpus numbers the origins 2, 3 and 4 by that place, so a group without files
    // must stay in the list as an empty one.
    std::vector<RecordingGroup> groups(3);
    if (split == Split::locked) {
        // KTuberling's Serbian words (the other Serbian folders hold the same
        // recordings), which neither other split reads.
        collect_audio("/usr/share/ktuberling/sounds/sr", groups[2].files);
        // Folders list their files in no fixed order. Sorting first means that the later shuffle
        // with the same seed picks the same recordings as long as the same files are installed.
        std::sort(groups[2].files.begin(), groups[2].files.end());
        // Takes all it finds, where the other splits set a limit. The limit times three in
        // build_corpus then cuts nothing off.
        groups[2].take = groups[2].files.size();
        return groups;
    }

    const std::vector<std::string> letters =
        train ? std::vector<std::string>{"cs", "da", "de",  "es", "fr", "hu",
                                         "it", "lt", "nds", "ru", "tn", "ml"}
              : std::vector<std::string>{"en", "en_GB", "nl", "pt_BR", "uk", "he", "ar", "nb"};
    for (const auto& lang : letters)
        collect_audio(fs::path("/usr/share/klettres") / lang, groups[0].files);
    // collect_audio also accepts .wav files, and only the .ogg ones are wanted from these folders.
    // This must run before the speaker tests are added below, since those are .wav files and would
    // be removed with the rest.
    std::erase_if(groups[0].files, [](const fs::path& p) { return p.extension() != ".ogg"; });
    if (!train) {
        std::vector<fs::path> alsa;
        collect_audio("/usr/share/sounds/alsa", alsa);
        for (const auto& p : alsa)
            if (p.extension() == ".wav" && p.filename() != "Noise.wav")
                groups[0].files.push_back(p);
    }
    // An upper limit and not a promise: when fewer usable recordings are installed, all of them
    // are taken.
    groups[0].take = train ? 2000 : 160;

    // Dialogs: one folder per level, one per language inside it.
    const std::vector<std::string> dialogs =
        train ? std::vector<std::string>{"cs"} : std::vector<std::string>{"en"};
    std::error_code ec;
    const fs::path fillets = "/usr/share/games/fillets-ng/sound";
    // Without this test a missing game folder would still be opened for listing; with it the
    // dialog group simply stays empty.
    if (fs::is_directory(fillets, ec))
        for (const auto& level : fs::directory_iterator(fillets, ec))
            for (const auto& lang : dialogs) collect_audio(level.path() / lang, groups[1].files);
    groups[1].take = train ? 1500 : 140;

    const std::vector<std::string> words =
        train
            ? std::vector<std::string>{"fr", "ca", "lt",  "da", "ru", "de",
                                       "gl", "wa", "nds", "es", "it"}
            : std::vector<std::string>{"uk", "en", "el", "sl", "nl", "pt", "sv", "ro", "ga", "fi"};
    for (const auto& lang : words)
        collect_audio(fs::path("/usr/share/ktuberling/sounds") / lang, groups[2].files);
    groups[2].take = train ? 700 : 80;

    // Sorted for the same reason as in the locked branch: the seeded shuffle must start from one
    // known order.
    for (auto& g : groups) std::sort(g.files.begin(), g.files.end());
    return groups;
}

// ---- Labels ----------------------------------------------------------------

std::vector<double> frame_powers(const Signal& s) {
    // The division drops an incomplete last frame, so the result can cover slightly less than the
    // signal. Indexes into this vector are frame numbers, and multiplying by kFrame gives the
    // first sample of the frame.
    std::vector<double> p(s.size() / kFrame);
    for (std::size_t f = 0; f < p.size(); ++f) {
        double sum = 0;
        for (std::size_t i = 0; i < kFrame; ++i)
            sum += double(s[f * kFrame + i]) * s[f * kFrame + i];
        p[f] = sum / kFrame;
    }
    return p;
}

// One piece of speech, ready to be strung into a clip. samples and speech have the same length at
// all times, and both are empty when mark() found nothing usable; callers test samples.empty() and
// drop such an entry.
struct Utterance {
    Signal samples;
    std::vector<std::uint8_t> speech;  // per sample
    // 1 stands for synthetic speech. build_corpus overwrites it with 2 or more for recordings, and
    // because the value is written into the sample mask, it must not be 0, which means no speech
    // there.
    std::uint8_t origin = 1;           // as Clip::origin
    bool reverberant = false;
};

// Marks the speech in one recording and trims the rest (keeps 50 ms each
// side), so clips control the pauses. A frame is speech when it is within
// 30 dB of the recording's loud frames and 6 dB above its own background
// (some recordings carry hiss of their own).
Utterance mark(const Signal& s) {
    Utterance u;
    const auto p = frame_powers(s);
    // With fewer than four frames the loud and quiet percentiles below would be almost the same
    // frame, so the recording is given up and comes back empty.
    if (p.size() < 4) return u;
    std::vector<double> sorted(p);
    std::sort(sorted.begin(), sorted.end());
    // The 95th percentile stands for the loud level and not the maximum, so one click does not set
    // the scale. With 100 frames it is index 95, with the smallest allowed size of 4 it is index
    // 3, still inside the vector.
    const double loud = sorted[sorted.size() * 95 / 100];
    const double background = sorted[sorted.size() / 10];
    // (A recording without pauses has no background of its own to measure.)
    const double threshold =
        std::max({loud * 1e-3, std::min(background * 4.0, loud * 0.25), 1e-10});
    // last is one past the final speech frame, so last * kFrame is where that frame ends. SIZE_MAX
    // in first means that no frame passed the threshold.
    std::size_t first = SIZE_MAX, last = 0;
    for (std::size_t f = 0; f < p.size(); ++f)
        if (p[f] >= threshold) first = std::min(first, f), last = f + 1;
    if (first == SIZE_MAX) return u;
    // An echo rings on after the voice stops, and its energy would be marked
    // as speech: a recording whose end takes over 240 ms to fall from 10 to
    // 30 dB under its loud frames is reverberant (dry speech takes about 100 ms).
    std::size_t last_loud = 0;
    for (std::size_t f = 0; f < p.size(); ++f)
        if (p[f] >= loud * 0.1) last_loud = f;
    // Counts the frames after the last loud one that stay within 30 dB of the loud level, stopping
    // at the first that does not or at the end of the recording. A count of 15 still passes as dry
    // and 16 is marked as reverberant; a recording cut off early can therefore look dry.
    std::size_t ring = 0;
    while (last_loud + ring + 1 < p.size() && p[last_loud + ring + 1] >= loud * 1e-3) ++ring;
    u.reverberant = ring > 15;
    // 800 samples are the 50 ms of margin at 16 kHz. The comparison comes before the subtraction
    // because the sizes are unsigned and would wrap for speech that starts near the beginning.
    const std::size_t begin = first * kFrame > 800 ? first * kFrame - 800 : 0;
    const std::size_t end = std::min(s.size(), last * kFrame + 800);
    u.samples.assign(s.begin() + long(begin), s.begin() + long(end));
    u.speech.assign(u.samples.size(), 0);
    // Only frames above the threshold are flagged, so short dips between first and last stay
    // unflagged here. frame_labels() closes the brief ones later, once the clip is put together.
    // Subtracting begin moves positions from the full recording to the trimmed copy.
    for (std::size_t f = first; f < last; ++f)
        if (p[f] >= threshold)
            for (std::size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) u.speech[i - begin] = 1;
    return u;
}

// A clip frame is speech when most of it is; pauses up to 100 ms inside a
// word or phrase count as speech.
std::vector<std::uint8_t> frame_labels(const std::vector<std::uint8_t>& speech) {
    std::vector<std::uint8_t> labels(speech.size() / kFrame, 0);
    for (std::size_t f = 0; f < labels.size(); ++f) {
        std::size_t n = 0;
        for (std::size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) n += speech[i] != 0;
        // Exactly half a frame is enough to count as speech.
        labels[f] = n * 2 >= kFrame;
    }
    std::size_t last = SIZE_MAX;
    for (std::size_t f = 0; f < labels.size(); ++f) {
        if (!labels[f]) continue;
        // Measured between speech frames: with speech in frames 10 and 17 the distance is 7 and
        // frames 11 to 16 are filled, while speech in 10 and 18 leaves the pause open. Silence
        // before the first speech frame and after the last one is left alone, as there is no
        // speech on its other side.
        if (last != SIZE_MAX && f - last > 1 && f - last <= 7)
            for (std::size_t g = last + 1; g < f; ++g) labels[g] = 1;
        last = f;
    }
    return labels;
}

double mean_power(const Signal& s, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    // The default end means up to the end of the signal. A range that is empty or starts past the
    // end gives 0 and not a division by zero.
    to = std::min(to, s.size());
    if (from >= to) return 0;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return sum / double(to - from);
}

void scale_to_db(Signal& s, double db) {
    // Sets the mean power over the whole signal, pauses included, so a sound with long gaps gets
    // louder peaks than a steady one at the same figure. A silent signal has no level to change
    // and stays as it is.
    const double p = mean_power(s);
    if (p <= 0) return;
    // Power goes with the square of the samples, hence the root. A mean power of 0.04 brought to
    // -20 dB gives 0.01 / 0.04 = 0.25, so each sample is multiplied by 0.5.
    const float g = static_cast<float>(std::sqrt(std::pow(10.0, db / 10.0) / p));
    for (auto& x : s) x *= g;
}

// A held vowel, as sung or drawn out in speech: a glottal pulse train with
// jitter, shimmer and a drifting pitch through two or three formants. Training only
// (the evaluation has its own, simpler vowels).
// Half of them take the first two formants of a vowel of the table (with
// some spread), at a pitch spread evenly in octaves: low, dark vowels such as
// /u/ and /o/ at a deep pitch hold few strong harmonics and look much like a
// chord unless they are seen often enough.
Signal held_vowel(Rng& rng, double fixed_f0 = 0, double fixed_f1 = 0, double fixed_f2 = 0,
                  double longest_s = 1.6) {
    // First and second formant of each vowel in Hz. The third is drawn separately, as it varies
    // less from vowel to vowel than its spread here.
    static const double kVowels[][2] = {{280, 2250}, {400, 1900}, {400, 2100}, {550, 1770},
                                        {690, 1660}, {750, 1200}, {700, 1100}, {570, 840},
                                        {450, 830},  {450, 1030}, {320, 800},  {640, 1190},
                                        {500, 1400}, {280, 1900}, {400, 1600}, {350, 700}};
    const std::size_t n = seconds(uniform(rng, 0.3, longest_s));
    const bool table = pick(rng, 2) == 0;
    // A pitch given by the caller wins. Otherwise the table vowels draw evenly in the logarithm,
    // which gives 70 to 140 Hz about as many notes as 140 to 280 Hz, and the others draw evenly in
    // Hz, which favours higher voices.
    const double f0 = fixed_f0 > 0 ? fixed_f0
                      : table      ? std::exp(uniform(rng, std::log(70.0), std::log(300.0)))
                                   : uniform(rng, 75, 300);
    const double drift = uniform(rng, -0.25, 0.25);
    const auto& vowel = kVowels[pick(rng, std::size(kVowels))];
    double formants[3] = {table ? vowel[0] * uniform(rng, 0.88, 1.12) : uniform(rng, 250, 850),
                          table ? vowel[1] * uniform(rng, 0.88, 1.12) : uniform(rng, 700, 2500),
                          uniform(rng, 2200, 3300)};
    // The two fixed formants belong together: passing the first replaces both, so a caller that
    // gives the first must also give the second. The third stays random.
    if (fixed_f1 > 0) formants[0] = fixed_f1, formants[1] = fixed_f2;
    double a[3][2];
    for (int k = 0; k < 3; ++k) {
        // Each formant is a two-pole resonator. r is the distance of its poles from the centre of
        // the unit circle, always below 1 for a positive bandwidth, so the filter rings down and
        // cannot run away; a wider band gives a smaller r and a shorter ring.
        const double r = std::exp(-kPi * uniform(rng, 60, 160) / kRate);
        a[k][0] = 2 * r * std::cos(2 * kPi * formants[k] / kRate);
        a[k][1] = -r * r;
    }
    std::normal_distribution<double> jitter(0.0, 0.01);
    Signal s(n);
    double phase = 0, amp = 1, g1 = 0, y[3][2] = {};
    // Stretches or shortens the current period by about 1%. It is drawn anew only when a pulse
    // fires, so it holds for one whole glottal period, as irregular voices do, and does not turn
    // into noise inside the period.
    double period_scale = 1;
    const double breath = uniform(rng, 0.0, 0.05);
    const double tilt = uniform(rng, 0.0, 0.95);
    const int formant_count = 2 + int(pick(rng, 2));
    std::normal_distribution<double> d(0.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / double(n);
        const double f =
            f0 * (1 + drift * t) * (1 + 0.02 * std::sin(2 * kPi * 5.0 * double(i) / kRate));
        // phase counts periods: at 100 Hz and 16,000 samples a second it grows by 1/160 per
        // sample, so a pulse fires every 160 samples. Subtracting 1 and not clearing it keeps the
        // fraction, without which the pitch would drift off.
        phase += f * period_scale / kRate;
        double x = breath * d(rng);
        if (phase >= 1) {
            phase -= 1;
            period_scale = 1 + jitter(rng);
            amp = 1 + 2 * jitter(rng);
            x += amp;
        }
        g1 = tilt * g1 + x;  // the glottal source falls with frequency, more or less
        double out = 0, in = g1;
        // The resonators work side by side, each fed with the same source, and are added with
        // weights 1, 1/2 and 1/3. The third one is left out in half of the vowels.
        for (int k = 0; k < formant_count; ++k) {
            const double v = in + a[k][0] * y[k][0] + a[k][1] * y[k][1];
            y[k][1] = y[k][0], y[k][0] = v;
            out += v / double(k + 1);
        }
        // Fades in over 30 ms and out over 50 ms so that neither end clicks. first_sample_vowels()
        // undoes exactly this fade-in, so the two lengths must be changed together.
        const double env =
            std::min({1.0, double(i) / seconds(0.03), double(n - i) / seconds(0.05)});
        s[i] = static_cast<float>(out * env);
    }
    // The resonators' gain depends strongly on pitch and formants, so the result is brought to a
    // common height. The small floor avoids dividing by zero.
    const float peak = std::max(1e-9f, *std::max_element(s.begin(), s.end()));
    for (auto& v : s) v = v / peak * 0.5f;
    return s;
}

// Declared ahead of its body because fricative_vowel() shapes its hiss with it.
Signal band_noise(Rng& rng, std::size_t n, double f, double bw);

// A word that starts with a fricative (s, sh, f, h): 60 to 160 ms of hiss
// 10 to 20 dB under the vowel that follows. Training only.
Signal fricative_vowel(Rng& rng) {
    // Centre and width share one index: each pair describes one kind of hiss, from the high narrow
    // one of an s to the low one of an h. The centre is moved by up to 15% either way so that the
    // sounds do not repeat.
    static const double kCentre[] = {5500, 3500, 2500, 1500};
    static const double kWidth[] = {2500, 1500, 4000, 2000};
    const std::size_t which = pick(rng, 4);
    Signal hiss = band_noise(rng, seconds(uniform(rng, 0.06, 0.16)),
                             kCentre[which] * uniform(rng, 0.85, 1.15), kWidth[which]);
    Signal vowel = held_vowel(rng);
    // The hiss is set against the level the vowel really has, as band_noise() comes out at a level
    // that depends on its centre and width. The tiny addend keeps the logarithm finite.
    const double vowel_db = 10 * std::log10(mean_power(vowel) + 1e-12);
    scale_to_db(hiss, vowel_db - uniform(rng, 10, 20));
    const std::size_t rise = seconds(0.015);
    // The hiss swells over its first 15 ms; the min covers a hiss shorter than that.
    for (std::size_t i = 0; i < std::min(rise, hiss.size()); ++i)
        hiss[i] *= float(double(i) / double(rise));
    // 50 ms of silence on each side give mark() a quiet stretch to measure as background, next to
    // which hiss and vowel stand out.
    Signal s(seconds(0.05), 0.0f);
    s.insert(s.end(), hiss.begin(), hiss.end());
    s.insert(s.end(), vowel.begin(), vowel.end());
    s.resize(s.size() + seconds(0.05), 0.0f);
    return s;
}

// ---- Non-speech sounds ----------------------------------------------------

Signal white(Rng& rng, std::size_t n) {
    // Unit variance means a mean power near 1, which is 0 dB in scale_to_db(). Callers that mix it
    // with something else set the level first.
    std::normal_distribution<float> d(0.0f, 1.0f);
    Signal s(n);
    for (auto& x : s) x = d(rng);
    return s;
}

Signal pink(Rng& rng, std::size_t n) {
    Signal w = white(rng, n), s(n);
    // Each of the first six values is a slow average of the white noise with its own memory, and
    // their sum falls by about 3 dB per octave. b6 is added before it is renewed, so it brings in
    // the sample before this one.
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = w[i];
        b0 = 0.99886 * b0 + x * 0.0555179;
        b1 = 0.99332 * b1 + x * 0.0750759;
        b2 = 0.96900 * b2 + x * 0.1538520;
        b3 = 0.86650 * b3 + x * 0.3104856;
        b4 = 0.55000 * b4 + x * 0.5329522;
        b5 = -0.7616 * b5 - x * 0.0168980;
        s[i] = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + x * 0.5362);
        b6 = x * 0.115926;
    }
    return s;
}

Signal brown(Rng& rng, std::size_t n) {
    Signal w = white(rng, n), s(n);
    double y = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // A running sum of white noise gives the deep rumble, and the factor 0.995 makes it forget
        // slowly. With a factor of 1 the sum would wander away from zero without limit.
        y = 0.995 * y + 0.1 * w[i];
        s[i] = static_cast<float>(y);
    }
    return s;
}

// The locked split's noises, none of which the other splits hear: blue
// noise (rising with frequency), a fan (low rumble, its blade tone and a
// slow swell), traffic (rumble swelling and fading over seconds), grey noise
// (pink and brown together) and ALSA's recorded noise.
Signal blue(Rng& rng, std::size_t n) {
    Signal w = white(rng, n + 1), s(n);
    // Subtracting part of the sample before weakens slow changes and strengthens quick ones. The
    // white noise is one sample longer so that the first output also has a predecessor.
    for (std::size_t i = 0; i < n; ++i) s[i] = w[i + 1] - 0.7f * w[i];
    return s;
}

Signal fan(Rng& rng, std::size_t n) {
    Signal s = brown(rng, n), w = white(rng, n);
    // Both noises are brought to known levels before they are added. The blade tone below is an
    // amplitude relative to that 0 dB rumble, so without this step its balance would depend on
    // what brown() happened to give.
    scale_to_db(s, 0);
    scale_to_db(w, -uniform(rng, 8, 20));
    const double blade = uniform(rng, 70, 240), swell = uniform(rng, 0.2, 1.0);
    const double depth = uniform(rng, 0.05, 0.3), tone_a = uniform(rng, 0.05, 0.4);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        // The swell multiplies rumble, hiss and tone together, so they rise and fall as one
        // machine. At most 30% depth keeps the factor positive.
        s[i] = static_cast<float>((s[i] + w[i] + tone_a * std::sin(2 * kPi * blade * t)) *
                                  (1 + depth * std::sin(2 * kPi * swell * t)));
    }
    return s;
}

Signal traffic(Rng& rng, std::size_t n) {
    Signal s = brown(rng, n), p = pink(rng, n);
    scale_to_db(s, 0);
    scale_to_db(p, -uniform(rng, 6, 15));
    const double period = uniform(rng, 2, 6), phase = uniform(rng, 0, 2 * kPi);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        // The level swings 6 dB either way around its mean, so loudest and quietest differ by 12
        // dB, over a period of 2 to 6 seconds. The random phase lets a clip start anywhere in the
        // swell.
        const double env = std::pow(10.0, 6 * std::sin(2 * kPi * t / period + phase) / 20.0);
        s[i] = static_cast<float>((s[i] + p[i]) * env);
    }
    return s;
}

Signal recorded_noise(Rng& rng, std::size_t n) {
    // Decoded once and shared by later calls, as each decoding starts a program. A failed decoding
    // is remembered too, and then each call takes the white noise below.
    static const Signal noise = [] {
        Signal t = decode_file("/usr/share/sounds/alsa/Noise.wav");
        return t;
    }();
    if (noise.size() < seconds(0.5)) return white(rng, n);
    Signal s(n);
    std::size_t at = pick(rng, noise.size());
    // Starts at a random place and wraps round at the end, so a recording shorter than n is
    // repeated.
    for (auto& v : s) v = noise[at++ % noise.size()];
    return s;
}

// A plucked string (Karplus-Strong): a burst of noise that rings down in a
// delay line at the note's period, brighter at first.
Signal pluck(Rng& rng, std::size_t n) {
    Signal s(n, 0.0f);
    std::size_t at = 0;
    while (at < n) {
        const double f0 = 82.0 * std::pow(2.0, uniform(rng, 0, 36) / 12.0);
        // One trip round the delay line is one period: 82 Hz at 16,000 samples a second gives a
        // line of 195 samples. At least 2 are needed for the average of neighbours below to mean
        // anything.
        const std::size_t period = std::max<std::size_t>(2, std::size_t(kRate / f0));
        const double damping = uniform(rng, 0.990, 0.999);
        std::vector<double> line(period);
        std::normal_distribution<double> d(0.0, 1.0);
        for (auto& v : line) v = d(rng);
        const std::size_t len = std::min(n - at, seconds(uniform(rng, 0.3, 1.5)));
        for (std::size_t i = 0; i < len; ++i) {
            const std::size_t k = i % period;
            // Averaging two neighbours takes away high partials first, so the note grows duller as
            // it fades, and the damping below 1 takes a little from the whole on each trip.
            const double next = damping * 0.5 * (line[k] + line[(k + 1) % period]);
            s[at + i] += static_cast<float>(line[k]);
            line[k] = next;
        }
        // The next string is plucked as soon as this note ends. A note lasts at least 0.3 s or up
        // to the end of the signal, so the loop moves on.
        at += len;
    }
    return s;
}

Signal harmonics(Rng& rng, std::size_t n, double f0, int count, double rolloff, bool odd_strong) {
    Signal s(n, 0.0f);
    for (int k = 1; k <= count; ++k) {
        const double f = f0 * k;
        // Stops short of half the sample rate, 8000 Hz at 16 kHz, above which a partial would fold
        // back as a false lower tone. A high note thus gets fewer partials than count asks for.
        if (f > 7800) break;
        double a = std::pow(double(k), -rolloff) * uniform(rng, 0.5, 1.0);
        // Weak even partials give the hollow sound of some mains hum; hum() asks for this about
        // half the time.
        if (odd_strong && k % 2 == 0) a *= 0.3;
        const double phase = uniform(rng, 0, 2 * kPi);
        for (std::size_t i = 0; i < n; ++i)
            s[i] += static_cast<float>(a * std::sin(2 * kPi * f * double(i) / kRate + phase));
    }
    return s;
}

Signal hum(Rng& rng, std::size_t n, double mains) {
    // The mains frequency is off by up to 0.2%, as real supplies are, and 3 to 11 partials are
    // drawn.
    Signal s = harmonics(rng, n, mains * uniform(rng, 0.998, 1.002), int(uniform(rng, 3, 12)),
                         uniform(rng, 0.3, 1.2), uniform(rng, 0, 1) < 0.5);
    // The hum is set to 0 dB before the hiss is laid 25 to 45 dB under it. Callers scale the sum
    // again, which keeps this distance.
    scale_to_db(s, 0);
    Signal hiss = white(rng, n);
    scale_to_db(hiss, -uniform(rng, 25, 45));
    for (std::size_t i = 0; i < n; ++i) s[i] += hiss[i];
    return s;
}

Signal tone(Rng& rng, std::size_t n) {
    // Drawn evenly in octaves from 120 to 4000 Hz. Half of the tones are a bare sine and the rest
    // have 2 to 5 partials.
    const double f = std::exp(uniform(rng, std::log(120.0), std::log(4000.0)));
    const int partials = uniform(rng, 0, 1) < 0.5 ? 1 : int(uniform(rng, 2, 6));
    return harmonics(rng, n, f, partials, 1.0, false);
}

Signal chord(Rng& rng, std::size_t n) {
    // Intervals in semitones above the root. Only the first three or four of a row are used,
    // depending on notes below.
    static const int kShapes[][4] = {{0, 4, 7, 12}, {0, 3, 7, 10}, {0, 4, 7, 11}, {0, 5, 7, 12}};
    const auto& shape = kShapes[pick(rng, 4)];
    const double root = 110.0 * std::pow(2.0, uniform(rng, 0, 24) / 12.0);
    Signal s(n, 0.0f);
    const int notes = int(uniform(rng, 3, 5));
    for (int k = 0; k < notes; ++k) {
        // A semitone is a factor of 2 to the power of 1/12, so an interval of 12 doubles the root
        // frequency. Partial numbers and strengths are drawn for each note anew.
        const Signal h = harmonics(rng, n, root * std::pow(2.0, shape[k] / 12.0),
                                   int(uniform(rng, 1, 6)), 1.2, false);
        for (std::size_t i = 0; i < n; ++i) s[i] += h[i];
    }
    return s;
}

// A resonant burst: a struck key, a tap.
void add_click(Rng& rng, Signal& s, std::size_t at, double amplitude) {
    // r below 1 keeps the resonator stable; nearer to 0.99 the tap rings longer and sounds more
    // like struck metal than plastic.
    const double f = uniform(rng, 800, 5000), r = uniform(rng, 0.9, 0.99);
    const double c = 2 * r * std::cos(2 * kPi * f / kRate);
    const std::size_t len = seconds(uniform(rng, 0.004, 0.025));
    std::normal_distribution<double> d(0.0, 1.0);
    double y1 = 0, y2 = 0;
    // Runs for three times len, by which point the envelope has fallen to e^-9, about 0.0001, so
    // the end is not heard as a step. The test against the size lets callers pass a start past the
    // end, as the releases in clicks() and typing() may, and nothing is added then.
    for (std::size_t i = 0; i < len * 3 && at + i < s.size(); ++i) {
        const double env = std::exp(-double(i) / double(len) * 3.0);
        const double x = d(rng) * env;
        const double y = x + c * y1 - r * r * y2;
        y2 = y1;
        y1 = y;
        s[at + i] += static_cast<float>(amplitude * (0.5 * x + 0.1 * y));
    }
}

Signal clicks(Rng& rng, std::size_t n) {
    Signal s = white(rng, n);
    // A faint floor under the keys, so the pauses between them are not digital silence. It is laid
    // first, because the scaling would otherwise also change the clicks.
    scale_to_db(s, -uniform(rng, 35, 55));
    std::size_t at = seconds(uniform(rng, 0, 0.2));
    while (at < n) {
        const double a = uniform(rng, 0.3, 1.0);
        add_click(rng, s, at, a);
        add_click(rng, s, at + seconds(uniform(rng, 0.03, 0.09)), a * 0.5);  // the release
        // Most gaps are 80 to 300 ms, and about one in seven is a longer pause of 0.4 to 1.2 s.
        // The gap is never zero, so the loop ends.
        at += seconds(uniform(rng, 0, 1) < 0.15 ? uniform(rng, 0.4, 1.2) : uniform(rng, 0.08, 0.3));
    }
    return s;
}

// Notes of harmonic instruments with envelopes, sometimes several at once,
// sometimes with drum hits: changes every few hundred ms like speech does.
Signal music(Rng& rng, std::size_t n, Split split) {
    constexpr double kVibratoDepth = 0.015, kVibratoRate = 5.5;
    Signal s(n, 0.0f);
    // Each split draws the length of a beat from a range of its own, so the rhythms the model was
    // trained on are not the only ones it is judged with.
    const double beat = split == Split::train  ? uniform(rng, 0.15, 0.5)
                        : split == Split::eval ? uniform(rng, 0.2, 0.6)
                                               : uniform(rng, 0.25, 0.8);
    const double base = 110.0 * std::pow(2.0, uniform(rng, 0, 12) / 12.0);
    const double rolloff = uniform(rng, 0.7, 2.0);
    const bool drums = uniform(rng, 0, 1) < 0.5;
    const bool vibrato = uniform(rng, 0, 1) < 0.4;
    static const int kScale[] = {0, 2, 4, 5, 7, 9, 11, 12, 14, 16};
    std::size_t at = 0;
    while (at < n) {
        const std::size_t len = seconds(beat * double(1 + pick(rng, 3)));
        // One to three notes sound together. The first stays in the base octave and the others lie
        // one octave higher, and each is divided by their number so that a full chord is not
        // louder than a single note.
        const int voices = 1 + int(pick(rng, 3));
        for (int v = 0; v < voices; ++v) {
            const double f0 =
                base * std::pow(2.0, kScale[pick(rng, 10)] / 12.0 + double(v == 0 ? 0 : 1));
            // Each note lasts 0.1 s longer than its slot and overlaps the next one, so the music
            // does not drop to silence at every change. The min keeps the overlap inside the
            // signal.
            const std::size_t m = std::min(len + seconds(0.1), n - at);
            const int partials = int(uniform(rng, 3, 10));
            for (int k = 1; k <= partials; ++k) {
                const double f = f0 * k;
                // Lower than the limit in harmonics() because vibrato raises the pitch by up to
                // 1.5%: 7500 Hz can reach about 7613, still under half the sample rate.
                if (f > 7500) break;
                const double a = std::pow(double(k), -rolloff) / voices;
                for (std::size_t i = 0; i < m; ++i) {
                    const double t = double(i) / kRate;
                    const double env = std::min(1.0, t / 0.02) * std::exp(-t * 2.0);
                    // Vibrato: the frequency swings 1.5% either way, 5.5 times a
                    // second (the phase is the integral of that frequency).
                    const double vib = vibrato ? kVibratoDepth *
                                                     (1 - std::cos(2 * kPi * kVibratoRate * t)) /
                                                     (2 * kPi * kVibratoRate)
                                               : 0.0;
                    s[at + i] += static_cast<float>(a * env * std::sin(2 * kPi * f * (t + vib)));
                }
            }
        }
        if (drums) add_click(rng, s, at, 0.3);
        at += len;
    }
    return s;
}

// Band-limited noise: white noise through a two-pole resonator at f with
// bandwidth bw (a fricative's hiss, the body of a knock).
Signal band_noise(Rng& rng, std::size_t n, double f, double bw) {
    // The level of the result rises as the band gets narrower, since the poles then lie closer to
    // the unit circle. Callers measure or scale it afterwards and do not count on a fixed
    // loudness.
    const double r = std::exp(-kPi * bw / kRate);
    const double a1 = 2 * r * std::cos(2 * kPi * f / kRate), a2 = -r * r;
    std::normal_distribution<double> d(0.0, 1.0);
    Signal s(n);
    double y1 = 0, y2 = 0;
    for (auto& v : s) {
        const double y = d(rng) + a1 * y1 + a2 * y2;
        y2 = y1, y1 = y;
        v = static_cast<float>(y);
    }
    return s;
}

// Beeps: a sine (sometimes with a few partials) switched on and off, as
// alarms, timers and call tones do.
Signal beeps(Rng& rng, std::size_t n) {
    Signal s(n, 0.0f);
    const double f = std::exp(uniform(rng, std::log(300.0), std::log(3000.0)));
    const int partials = pick(rng, 3) == 0 ? 1 + int(pick(rng, 4)) : 1;
    const double on = uniform(rng, 0.06, 0.5), off = uniform(rng, 0.05, 0.8);
    // From half a millisecond, which is close to a hard switch with a click, up to a soft 10 ms.
    const double ramp = uniform(rng, 0.0005, 0.01);
    std::size_t at = pick(rng, 2) == 0 ? 0 : seconds(uniform(rng, 0, 0.3));
    while (at < n) {
        const std::size_t len = std::min(seconds(on), n - at);
        for (int k = 1; k <= partials; ++k) {
            if (f * k > 7800) break;
            const double a = 1.0 / k;
            for (std::size_t i = 0; i < len; ++i) {
                const double t = double(i) / kRate;
                // Rises over the ramp, holds, and falls over the same ramp before the end. When
                // the signal ends inside a beep, len is the shortened length, so that beep fades
                // out too.
                const double env = std::min({1.0, t / ramp, double(len - i) / kRate / ramp});
                s[at + i] += static_cast<float>(a * env * std::sin(2 * kPi * f * k * t));
            }
        }
        // The beep length plus the pause is at least 110 ms away from the signal's end, so the
        // loop ends after a bounded number of beeps.
        at += len + seconds(off);
    }
    return s;
}

// Notification sounds: a few struck notes (marimba, bell, chime), each a set
// of decaying partials, harmonic or bell-like, sometimes overlapping.
Signal notifications(Rng& rng, std::size_t n) {
    Signal s(n, 0.0f);
    // Half of the signals begin with the sound at sample 0, which tests a detector that has heard
    // no background yet; the others leave up to 0.3 s first. beeps() and knocks() do the same.
    std::size_t at = pick(rng, 2) == 0 ? 0 : seconds(uniform(rng, 0, 0.3));
    while (at < n) {
        const int notes = 1 + int(pick(rng, 4));
        const double base = 300.0 * std::pow(2.0, uniform(rng, 0, 36) / 12.0);
        const bool bell = pick(rng, 2) == 0;
        const double decay = uniform(rng, 3, 15);
        const double gap = uniform(rng, 0.06, 0.25);
        for (int k = 0; k < notes; ++k) {
            const double f0 =
                base * std::pow(2.0, double(pick(rng, 8)) / 12.0 * (pick(rng, 2) ? 1 : -1));
            const std::size_t start = at + seconds(gap * k);
            // Frequency ratios of a struck bell. They are not whole multiples, which is why a bell
            // does not sound like a voice or a string; the other branch uses the plain multiples 1
            // to 6.
            static const double kBell[] = {1.0, 2.0, 2.4, 3.0, 4.5, 5.4};
            for (int h = 0; h < 6; ++h) {
                const double f = f0 * (bell ? kBell[h] : double(h + 1));
                if (f > 7800) break;
                const double a = std::pow(0.55, h) * uniform(rng, 0.5, 1.0);
                // Higher partials fade faster: with a decay of 4 per second the first falls at 4
                // and the third at 8. The struck note thus starts bright and ends as almost a
                // sine.
                const double d = decay * (1 + 0.5 * h);
                // Both limits are needed: a note near the end is cut there, and a slow one stops
                // after 1.5 s. Notes are added to what is there, so one may still ring while the
                // next begins.
                for (std::size_t i = 0; start + i < n && i < seconds(1.5); ++i) {
                    const double t = double(i) / kRate;
                    s[start + i] +=
                        static_cast<float>(a * std::min(1.0, t / 0.002) * std::exp(-d * t) *
                                           std::sin(2 * kPi * f * t));
                }
            }
        }
        at += seconds(gap * notes + uniform(rng, 0.4, 2.5));
    }
    return s;
}

// Knocks on a door or a desk: a few low, damped thuds close together.
Signal knocks(Rng& rng, std::size_t n) {
    Signal s(n, 0.0f);
    std::size_t at = pick(rng, 2) == 0 ? 0 : seconds(uniform(rng, 0, 0.3));
    while (at < n) {
        const int count = 2 + int(pick(rng, 4));
        const double f = uniform(rng, 70, 400), spacing = uniform(rng, 0.12, 0.3);
        for (int k = 0; k < count; ++k) {
            const std::size_t start = at + seconds(spacing * k * uniform(rng, 0.9, 1.1));
            const std::size_t len = seconds(uniform(rng, 0.05, 0.15));
            // Must come before the body is made, since n - start would wrap for a knock past the
            // end.
            if (start >= n) break;
            Signal body = band_noise(rng, std::min(len, n - start), f, uniform(rng, 20, 80));
            // The gain of such a narrow resonator varies a lot, so the thud is divided by its own
            // peak. a is then its true height, and the click added below stays at a fixed 30% of
            // it.
            double peak = 1e-9;
            for (float v : body) peak = std::max(peak, double(std::abs(v)));
            const double a = uniform(rng, 0.6, 1.0);
            for (std::size_t i = 0; i < body.size(); ++i)
                s[start + i] += static_cast<float>(a * body[i] / peak *
                                                   std::exp(-double(i) / double(len) * 5.0));
            add_click(rng, s, start, a * 0.3);
        }
        at += seconds(spacing * count + uniform(rng, 0.6, 2.5));
    }
    return s;
}

// Typing on a keyboard: key clicks 60 to 250 ms apart in bursts, over a
// quiet room.
Signal typing(Rng& rng, std::size_t n) {
    Signal s = white(rng, n);
    // The room is 45 to 65 dB down, quieter than in clicks(), and is set before the keys are added
    // so that they keep their own strength.
    scale_to_db(s, -uniform(rng, 45, 65));
    std::size_t at = seconds(uniform(rng, 0, 0.1));
    while (at < n) {
        const double a = uniform(rng, 0.3, 1.0);
        add_click(rng, s, at, a);
        add_click(rng, s, at + seconds(uniform(rng, 0.02, 0.07)), a * 0.4);
        at += seconds(uniform(rng, 0, 1) < 0.1 ? uniform(rng, 0.3, 1.0) : uniform(rng, 0.06, 0.25));
    }
    return s;
}

Signal nonspeech(Rng& rng, const std::string& kind, std::size_t n, Split split) {
    if (kind == "beeps") return beeps(rng, n);
    if (kind == "notify") return notifications(rng, n);
    if (kind == "knocks") return knocks(rng, n);
    if (kind == "typing") return typing(rng, n);
    if (kind == "white") return white(rng, n);
    if (kind == "pink") return pink(rng, n);
    if (kind == "brown") return brown(rng, n);
    if (kind == "hum50") return hum(rng, n, 50);
    if (kind == "hum60") return hum(rng, n, 60);
    if (kind == "tone") return tone(rng, n);
    if (kind == "chord") return chord(rng, n);
    if (kind == "clicks") return clicks(rng, n);
    if (kind == "music") return music(rng, n, split);
    if (kind == "blue") return blue(rng, n);
    if (kind == "fan") return fan(rng, n);
    if (kind == "traffic") return traffic(rng, n);
    if (kind == "recorded-noise") return recorded_noise(rng, n);
    if (kind == "pluck") return pluck(rng, n);
    // Two noises are first brought to known levels, then added, so the difference between them is
    // really the -6 to 6 dB drawn here. "noise+hum" below works the same way with a hum 10 dB
    // under to 5 dB over the noise.
    if (kind == "grey") {
        Signal a = pink(rng, n), b = brown(rng, n);
        scale_to_db(a, 0);
        scale_to_db(b, uniform(rng, -6, 6));
        for (std::size_t i = 0; i < n; ++i) a[i] += b[i];
        return a;
    }
    // A hum at neither 50 nor 60 Hz exactly, used by the locked split so that a model cannot pass
    // by knowing the two mains frequencies.
    if (kind == "hum-other") return hum(rng, n, uniform(rng, 40, 75));
    if (kind == "noise+hum") {
        Signal a = pink(rng, n), b = hum(rng, n, uniform(rng, 0, 1) < 0.5 ? 50 : 60);
        scale_to_db(a, 0);
        scale_to_db(b, uniform(rng, -10, 5));
        for (std::size_t i = 0; i < n; ++i) a[i] += b[i];
        return a;
    }
    // Names that match none of the tests above also end here, so a misspelt class yields digital
    // zero and no error.
    return Signal(n, 0.0f);  // "silence"
}

std::vector<std::int16_t> to_pcm(const Signal& s) {
    std::vector<std::int16_t> out(s.size());
    // Clamping comes before the conversion because a value outside 16 bits would not fit the type.
    // Mixes over full scale are cut flat: 1.0 becomes 32768 and is held at 32767.
    for (std::size_t i = 0; i < s.size(); ++i)
        out[i] = static_cast<std::int16_t>(
            std::lround(std::clamp(s[i] * 32768.0f, -32768.0f, 32767.0f)));
    return out;
}

}  // namespace

const std::vector<std::string>& nonspeech_classes() {
    // build_corpus makes clips for each of these in turn from one generator, so a name added in
    // the middle changes the clips of those after it.
    static const std::vector<std::string> classes = {
        "silence", "white", "pink",      "brown", "hum50",  "hum60",  "tone",  "chord",
        "clicks",  "music", "noise+hum", "beeps", "notify", "knocks", "typing"};
    return classes;
}

const std::vector<std::string>& onset_classes() {
    // sounds_over_one_room() takes its seed from the position in this list, so a new order changes
    // the room that a class is laid over.
    static const std::vector<std::string> classes = {"tone",   "chord",  "beeps",  "notify",
                                                     "knocks", "typing", "clicks", "music"};
    return classes;
}

// A first-frame clip of n samples: `sound` from frame `onset` on, over a
// quiet room (white or pink noise at -65 to -90 dBFS) drawn from rng.
Clip over_quiet_room(Rng& rng, const std::string& kind, const Signal& sound, std::size_t onset,
                     std::size_t n) {
    Signal s = pick(rng, 2) == 0 ? white(rng, n) : pink(rng, n);
    scale_to_db(s, -uniform(rng, 65, 90));
    Signal alone(n, 0.0f);
    // The sound must fit behind the onset: onset * kFrame plus its length may not exceed n.
    // Callers make it n - onset * kFrame samples long.
    std::copy(sound.begin(), sound.end(), alone.begin() + std::ptrdiff_t(onset * kFrame));
    for (std::size_t i = 0; i < n; ++i) s[i] += alone[i];
    Clip clip;
    clip.kind = kind;
    clip.background = "onset";
    clip.onset_frame = onset;
    clip.samples = to_pcm(s);
    // Kept apart from the mix so that sounds_over_one_room() can lay the same sounds over a single
    // room later.
    clip.sound = to_pcm(alone);
    clip.labels.assign(n / kFrame, 0);
    return clip;
}

const std::vector<std::string>& locked_onset_classes() {
    // Unlike the list above, this one has "pluck", which neither nonspeech_classes() nor
    // onset_classes() contains.
    static const std::vector<std::string> classes = {"tone", "chord", "notify", "pluck"};
    return classes;
}

std::vector<Clip> onset_clips(Split split, unsigned seed, std::size_t per_class,
                              const std::vector<std::string>& kinds) {
    // The split is part of the seed, so the same number gives different clips for each.
    // recorded_music_clips() uses the same factor with 5 and 6, and the values 3, 4 and 7 here
    // keep the streams apart for one seed.
    Rng rng(seed * 104729u + (split == Split::train ? 3 : split == Split::eval ? 4 : 7));
    std::vector<Clip> clips;
    // A list given by the caller replaces the split's own; an empty one means the default.
    const auto& classes = !kinds.empty()           ? kinds
                          : split == Split::locked ? locked_onset_classes()
                                                   : onset_classes();
    for (const auto& kind : classes) {
        for (std::size_t c = 0; c < per_class; ++c) {
            const std::size_t n = seconds(4.0) / kFrame * kFrame;
            // Half start after a stretch of a quiet room, half from the first sample.
            const std::size_t onset =
                pick(rng, 2) == 0 ? seconds(uniform(rng, 0.5, 1.5)) / kFrame : 0;
            Signal sound = nonspeech(rng, kind, n - onset * kFrame, split);
            // Set on the sound alone, before the room is added, so the -15 to -50 dBFS do not
            // include noise.
            scale_to_db(sound, -uniform(rng, 15, 50));
            clips.push_back(over_quiet_room(rng, kind, sound, onset, n));
        }
    }
    return clips;
}

namespace {

// A note that switches on at `at` with no fade, wherever its partials'
// phases stand, rings down at `decay` per second (0: held) and is cut off
// after `len` samples.
void add_sudden_note(Rng& rng, Signal& s, std::size_t at, std::size_t len, double f0,
                     const std::vector<double>& ratios, double decay) {
    // Partials start at a random phase and so usually at a value other than zero. That jump is the
    // point of this function: it spreads energy over the whole spectrum in one frame.
    for (std::size_t h = 0; h < ratios.size(); ++h) {
        const double f = f0 * ratios[h];
        if (f > 7800) break;
        const double a = std::pow(0.5, double(h)) * uniform(rng, 0.6, 1.0);
        const double phase = uniform(rng, 0, 2 * kPi);
        // With a decay of 0 this stays 0 for all partials and the note is held at full strength
        // until it is cut off.
        const double d = decay * (1 + 0.5 * double(h));
        for (std::size_t i = 0; i < len && at + i < s.size(); ++i) {
            const double t = double(i) / kRate;
            s[at + i] +=
                static_cast<float>(a * std::exp(-d * t) * std::sin(2 * kPi * f * t + phase));
        }
    }
}

std::vector<double> note_ratios(Rng& rng) {
    // Cases 2 and 3 share the default, so half of the notes are a bare sine, a quarter harmonic
    // and a quarter bell-like.
    switch (pick(rng, 4)) {
        case 0:
            return {1.0, 2.0, 3.0};
        case 1:
            return {1.0, 2.0, 2.76, 5.4};  // a bell's
        default:
            return {1.0};
    }
}

}  // namespace

const std::vector<std::string>& sudden_classes() {
    static const std::vector<std::string> classes = {"beep", "chime2"};
    return classes;
}

std::vector<Clip> sudden_onset_clips(Split split, unsigned seed, std::size_t per_class) {
    // The offsets 11 to 13 differ from those build_corpus adds to the same product, so the two do
    // not draw the same numbers for one seed.
    Rng rng(seed * 7919u + (split == Split::train ? 11 : split == Split::eval ? 12 : 13));
    std::vector<Clip> clips;
    const std::size_t n = seconds(3.0) / kFrame * kFrame;
    for (const auto& kind : sudden_classes()) {
        for (std::size_t c = 0; c < per_class; ++c) {
            Signal sound(n, 0.0f);
            std::vector<std::size_t> starts;
            // One clip in four starts somewhere inside the very first frame, where a detector has
            // no earlier frame to compare with. The others start after 0.2 to 1.0 s.
            std::size_t at =
                pick(rng, 4) == 0 ? pick(rng, kFrame) : seconds(uniform(rng, 0.2, 1.0));
            if (kind == "beep") {
                const double f = std::exp(uniform(rng, std::log(250.0), std::log(4500.0)));
                const double other = f * std::pow(2.0, uniform(rng, -7, 7) / 12.0);
                const bool alternate = pick(rng, 4) == 0;
                const std::vector<double> ratios = pick(rng, 4) == 0
                                                       ? std::vector<double>{1.0, 2.0, 3.0}
                                                       : std::vector<double>{1.0};
                // Lengths are even in the logarithm, from 40 ms to 1.2 s, so short beeps are as
                // common as long ones.
                const std::size_t len =
                    seconds(std::exp(uniform(rng, std::log(0.04), std::log(1.2))));
                const double gap = uniform(rng, 0.1, 1.0);
                // Half of the clips hold one beep and the rest 2 to 5, as far as they fit into the
                // 3 seconds.
                const std::size_t count = pick(rng, 2) == 0 ? 1 : 2 + pick(rng, 4);
                for (std::size_t k = 0; k < count && at < n; ++k) {
                    starts.push_back(at);
                    // When alternate is set, odd beeps use the second pitch, up to 7 semitones
                    // away, which gives the two-tone pattern f, other, f.
                    add_sudden_note(rng, sound, at, len, alternate && k % 2 ? other : f, ratios, 0);
                    at += len + seconds(gap);
                }
            } else {
                static const int kIntervals[] = {3, 4, 5, 7, 8, 9, 12};
                const std::size_t pairs = pick(rng, 3) == 0 ? 2 : 1;
                const double f1 = 400.0 * std::pow(2.0, uniform(rng, 0, 30) / 12.0);
                // The second note lies above or below the first by one of the listed intervals: 12
                // semitones up doubles the frequency and 12 down halves it.
                const double f2 =
                    f1 * std::pow(2.0, (pick(rng, 2) ? 1 : -1) * kIntervals[pick(rng, 7)] / 12.0);
                const std::vector<double> ratios = note_ratios(rng);
                const double decay = pick(rng, 3) == 0 ? 0.0 : uniform(rng, 2, 12);
                const std::size_t delay = seconds(uniform(rng, 0.07, 0.4));
                const bool rings_on = pick(rng, 2) == 0;
                const std::size_t second = seconds(uniform(rng, 0.3, 1.5));
                for (std::size_t k = 0; k < pairs && at < n; ++k) {
                    starts.push_back(at);
                    // When the first note rings on, it lasts until the second ends, so that the
                    // second must be noticed on top of it. Otherwise it stops in the same sample
                    // in which the second starts.
                    add_sudden_note(rng, sound, at, rings_on ? delay + second : delay, f1, ratios,
                                    decay);
                    // The second start is recorded only if it lies inside the clip; otherwise
                    // sudden_frames would name a frame that does not exist.
                    if (at + delay < n) {
                        starts.push_back(at + delay);
                        add_sudden_note(rng, sound, at + delay, second, f2, ratios, decay);
                    }
                    at += delay + second + seconds(uniform(rng, 0.3, 1.0));
                }
            }
            double peak = 1e-9;
            for (float v : sound) peak = std::max(peak, double(std::abs(v)));
            // The level is set by the peak and not by mean power, because short beeps in a long
            // silence have a low mean and would be scaled far too loud.
            const double peak_db = -uniform(rng, 6, 50);
            const double g = std::pow(10.0, peak_db / 20.0) / peak;
            for (auto& v : sound) v = static_cast<float>(v * g);
            // Digital zero (a system track), a quiet room, or a louder one
            // (at least 15 dB under the sound's loudest).
            Signal room(n, 0.0f);
            switch (pick(rng, 3)) {
                case 0:
                    break;
                case 1:
                    room = pick(rng, 2) == 0 ? white(rng, n) : pink(rng, n);
                    scale_to_db(room, -uniform(rng, 65, 90));
                    break;
                default:
                    room = pick(rng, 2) == 0 ? pink(rng, n) : brown(rng, n);
                    // Two examples: a sound at -10 dB gives min(-45, -25), so the room lies
                    // between -45 and -60 dB; one at -50 dB gives -65, so the room lies between
                    // -65 and -80 dB.
                    scale_to_db(room, std::min(-45.0, peak_db - 15.0) - uniform(rng, 0, 15));
                    break;
            }
            Clip clip;
            clip.kind = kind;
            clip.background = "sudden";
            for (std::size_t i = 0; i < n; ++i) room[i] += sound[i];
            clip.samples = to_pcm(room);
            clip.sound = to_pcm(sound);
            clip.labels.assign(n / kFrame, 0);
            // Rounded down to the frame that holds the start. Starts lie below n, and n is a whole
            // number of frames, so each frame has a label.
            for (std::size_t s : starts) clip.sudden_frames.push_back(s / kFrame);
            clip.onset_frame = clip.sudden_frames.empty() ? 0 : clip.sudden_frames.front();
            clips.push_back(std::move(clip));
        }
    }
    return clips;
}

std::vector<Clip> recorded_music_clips(Split split, unsigned seed, std::size_t count) {
    namespace fs = std::filesystem;
    const std::vector<fs::path> dirs =
        split == Split::train ? std::vector<fs::path>{"/usr/share/games/xmoto/Textures/Musics",
                                                      "/usr/share/scummvm/drascula/audio"}
                              : std::vector<fs::path>{"/usr/share/games/asc/music"};
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& dir : dirs) {
        if (!fs::is_directory(dir, ec)) continue;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const auto ext = entry.path().extension();
            if ((ext == ".ogg" || ext == ".mp3") && entry.is_regular_file(ec))
                files.push_back(entry.path());
        }
    }
    // The order of a folder listing is not fixed, and tracks are drawn by index below, so sorting
    // is what ties a seed to the same music.
    std::sort(files.begin(), files.end());
    std::vector<Signal> tracks;
    for (const auto& f : files) {
        Signal t = decode_file(f);
        // A clip takes at most 4 seconds, so tracks of 10 seconds or more leave room for a random
        // starting point and keep the argument of pick() below above zero. Shorter and unreadable
        // files drop out here.
        if (t.size() >= seconds(10.0)) tracks.push_back(std::move(t));
    }
    std::vector<Clip> clips;
    // Without the music packages the result is an empty list, which the caller has to expect.
    if (tracks.empty()) return clips;
    Rng rng(seed * 104729u + (split == Split::train ? 5 : 6));
    const std::size_t n = seconds(4.0) / kFrame * kFrame;
    for (std::size_t c = 0; c < count; ++c) {
        const std::size_t onset = pick(rng, 2) == 0 ? seconds(uniform(rng, 0.5, 1.5)) / kFrame : 0;
        const Signal& track = tracks[pick(rng, tracks.size())];
        const std::size_t length = n - onset * kFrame;
        const std::size_t from = pick(rng, track.size() - length);
        Signal sound(track.begin() + std::ptrdiff_t(from),
                     track.begin() + std::ptrdiff_t(from + length));
        scale_to_db(sound, -uniform(rng, 15, 50));
        clips.push_back(over_quiet_room(rng, kRecordedMusic, sound, onset, n));
    }
    return clips;
}

std::vector<Clip> transition_clips(const std::vector<Clip>& clips, Split split, unsigned seed,
                                   std::size_t count) {
    // Points into the caller's clips without copying them, so those must stay in place during the
    // call. Only speech without an added background will do, since a new background is laid under
    // it here.
    std::vector<const Clip*> clean;
    for (const auto& c : clips)
        if (c.kind == "speech" && c.background == "none") clean.push_back(&c);
    std::vector<Clip> out;
    if (clean.empty()) return out;
    Rng rng(seed * 6007u + (split == Split::train ? 1 : split == Split::eval ? 2 : 3));
    for (std::size_t c = 0; c < count; ++c) {
        const Clip& source = *clean[pick(rng, clean.size())];
        std::size_t first = 0, last = 0;
        for (std::size_t f = 0; f < source.labels.size(); ++f)
            if (source.labels[f]) {
                // last is still 0 until the first speech frame is met, so first is set just once.
                // last ends up one past the final speech frame.
                if (!last) first = f;
                last = f + 1;
            }
        // A source without speech gives no clip and is not replaced, so the result may hold fewer
        // than count clips.
        if (last == 0) continue;
        Signal speech(source.samples.size());
        for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = source.samples[i] / 32768.0f;
        // The speech's own level: its labelled frames' mean power.
        double active = 0;
        std::size_t n_active = 0;
        for (std::size_t f = 0; f < source.labels.size(); ++f)
            if (source.labels[f])
                active += mean_power(speech, f * kFrame, (f + 1) * kFrame), ++n_active;
        // Only labelled frames are averaged, as the pauses would pull the level down and the noise
        // would then be set too low. There is at least one such frame, because last is not 0.
        const double speech_db = 10 * std::log10(active / double(n_active) + 1e-20);
        Clip clip;
        clip.kind = "speech";
        clip.sources = source.sources;
        // Even numbers make speech followed by a room and odd ones noise before speech, so the two
        // kinds come out in near equal numbers.
        const bool after = c % 2 == 0;
        if (after) {
            // Speech, then the suppressor lets go a little after its last word.
            const std::size_t cut = std::min(source.labels.size(), last + 2 + pick(rng, 20));
            Signal s(speech.begin(), speech.begin() + std::ptrdiff_t(cut * kFrame));
            const int kind = int(pick(rng, 3));  // clean, pink or brown under it
            if (kind > 0) {
                Signal noise = kind == 1 ? pink(rng, s.size()) : brown(rng, s.size());
                // At least 10 dB under the speech, even for a quiet voice: speech at -50 dB gives
                // noise at -60 dB or lower.
                scale_to_db(noise, std::min(-uniform(rng, 45, 60), speech_db - 10));
                for (std::size_t i = 0; i < s.size(); ++i) s[i] += noise[i];
            }
            // In half of the clips 0.3 s of digital zero lies between the speech and the room, as
            // when a suppressor shuts the line completely for a moment.
            if (pick(rng, 2) == 0) s.resize(s.size() + seconds(0.3) / kFrame * kFrame, 0.0f);
            Signal room = white(rng, seconds(3.0) / kFrame * kFrame);
            scale_to_db(room, -uniform(rng, 67, 73));
            s.insert(s.end(), room.begin(), room.end());
            clip.background = "room-after";
            clip.onset_frame = cut;
            clip.samples = to_pcm(s);
            // All frames start as non-speech and only those up to the cut take the source's
            // labels, so the zeros and the room after it stay at 0.
            clip.labels.assign(s.size() / kFrame, 0);
            std::copy(source.labels.begin(), source.labels.begin() + std::ptrdiff_t(cut),
                      clip.labels.begin());
        } else {
            // A quiet room, then a noise that runs 1.5 s before the first word.
            const std::size_t room_frames = seconds(uniform(rng, 0.5, 1.5)) / kFrame;
            const std::size_t lead = seconds(1.5) / kFrame;
            Signal s(room_frames * kFrame);
            Signal room = white(rng, s.size());
            scale_to_db(room, -uniform(rng, 72, 90));
            std::copy(room.begin(), room.end(), s.begin());
            // The source's leading silence is dropped, so that the distance from the start of the
            // noise to the first word is the lead alone.
            const std::size_t speech_from = first * kFrame;
            const std::size_t n = (lead * kFrame) + (speech.size() - speech_from);
            const int kind = int(pick(rng, 3));
            Signal noise = kind == 0 ? white(rng, n) : kind == 1 ? pink(rng, n) : brown(rng, n);
            // 10 to 25 dB under the speech but not below -75 dB, so that the noise can still be
            // told from the room before it, which is at -72 dB or lower.
            scale_to_db(noise, std::max(speech_db - uniform(rng, 10, 25), -75.0));
            for (std::size_t i = 0; i < n; ++i)
                noise[i] += i >= lead * kFrame ? speech[speech_from + i - lead * kFrame] : 0.0f;
            s.insert(s.end(), noise.begin(), noise.end());
            clip.background = "noise-before";
            clip.onset_frame = room_frames;
            clip.samples = to_pcm(s);
            clip.labels.assign(s.size() / kFrame, 0);
            // Labels move with the speech: with 40 room frames, a lead of 90 and first at 70,
            // source frame 75 lands on 40 + 90 + 5 = 135.
            for (std::size_t f = first; f < source.labels.size(); ++f)
                if (room_frames + lead + f - first < clip.labels.size())
                    clip.labels[room_frames + lead + f - first] = source.labels[f];
        }
        clip.origin.assign(clip.labels.size(), 0);
        out.push_back(std::move(clip));
    }
    return out;
}

std::vector<Clip> clean_copies_at_other_levels(const std::vector<Clip>& clips, unsigned seed,
                                               std::size_t copies) {
    std::mt19937 rng(seed * 7919u + 17u);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Clip> extra;
    for (const auto& c : clips) {
        if (c.kind != "speech" || c.background != "none") continue;
        // Starts at 1 and not 0, so a clip of pure zeros does not cause a division by zero below.
        int peak = 1;
        for (auto v : c.samples) peak = std::max(peak, std::abs(int(v)));
        for (std::size_t k = 0; k < copies; ++k) {
            Clip copy = c;
            // Brings the clip's peak to between -15 and -55 dBFS. At -15 dB that is 32768 * 0.178,
            // about 5827, whatever the peak was before.
            const double g = 32768.0 * std::pow(10.0, -(15 + 40 * u(rng)) / 20.0) / peak;
            // A little hiss at -86 to -94 dBFS is added after the gain, so a copy turned far down
            // does not sink into digital zeros.
            std::normal_distribution<double> hiss(
                0.0, 32768.0 * std::pow(10.0, -(86 + 8 * u(rng)) / 20.0));
            for (std::size_t i = 0; i < c.samples.size(); ++i)
                copy.samples[i] = static_cast<std::int16_t>(
                    std::clamp(std::lround(c.samples[i] * g + hiss(rng)), -32768L, 32767L));
            extra.push_back(std::move(copy));
        }
    }
    return extra;
}

std::vector<std::int16_t> sounds_over_one_room(const std::vector<Clip>& clips,
                                               const std::string& kind, unsigned seed) {
    // The total length is counted first so that one continuous room can be made for all the sounds
    // together.
    std::size_t n = 0;
    for (const auto& clip : clips)
        if (clip.kind == kind) n += clip.sound.size();
    const auto& classes = onset_classes();
    // find() gives the end for a name not in the list, so such kinds all use the index 8, one past
    // the last class.
    const auto index =
        std::size_t(std::find(classes.begin(), classes.end(), kind) - classes.begin());
    Rng rng(seed * 7919u + index);
    Signal s = pick(rng, 2) == 0 ? white(rng, n) : pink(rng, n);
    scale_to_db(s, -uniform(rng, 65, 90));
    std::size_t at = 0;
    for (const auto& clip : clips) {
        if (clip.kind != kind) continue;
        // Runs through the clips in the same order and with the same test as the count above,
        // which is why at cannot pass the end of s.
        for (const std::int16_t v : clip.sound) s[at++] += float(v) / 32768.0f;
    }
    return to_pcm(s);
}

// A vowel without any random part, so equal arguments give equal samples. amplitude is in 16-bit
// units and is not clamped, so it must not exceed 32767.
std::vector<std::int16_t> test_vowel(double f0, double f1, double f2, std::size_t n,
                                     double amplitude) {
    std::vector<std::int16_t> out(n);
    double phase = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    auto coeffs = [](double f, double bw, double& a1, double& a2) {
        const double r = std::exp(-kPi * bw / double(kRate));
        a1 = 2 * r * std::cos(2 * kPi * f / double(kRate));
        a2 = -r * r;
    };
    double a1, a2, c1, c2;
    coeffs(f1, 80, a1, a2);
    coeffs(f2, 120, c1, c2);
    std::vector<double> raw(n);
    double peak = 1e-9;
    for (std::size_t i = 0; i < n; ++i) {
        const double f = f0 * (1 + 0.03 * std::sin(2 * kPi * 4.0 * double(i) / double(kRate)));
        phase += f / double(kRate);
        double x = 0;
        if (phase >= 1) phase -= 1, x = 1;
        // The resonators stand one behind the other: the second is fed with the output of the
        // first, unlike held_vowel(), where they work side by side.
        const double y = x + a1 * y1 + a2 * y2;
        y2 = y1, y1 = y;
        const double z = y + c1 * z1 + c2 * z2;
        z2 = z1, z1 = z;
        // Kept as double until the peak over the whole vowel is known; only then can the second
        // loop scale it to the wanted amplitude.
        raw[i] = y + 0.5 * z;
        peak = std::max(peak, std::abs(raw[i]));
    }
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int16_t>(raw[i] / peak * amplitude);
    return out;
}

std::optional<LoadedWeights> load_weights(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    // Comments out of the way, so names in them do not match.
    std::string code;
    std::istringstream lines(s);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("//", 0) != 0) code += line + "\n";
    // Finds a definition by its exact spelling, such as "float kW1[]", and reads the numbers
    // between the braces after it. It reports failure when the name or a brace is missing or no
    // number was read.
    auto array = [&](const std::string& name, std::vector<float>& out) {
        const auto at = code.find("float " + name + "[]");
        if (at == std::string::npos) return false;
        const auto open = code.find('{', at), close = code.find('}', at);
        if (open == std::string::npos || close == std::string::npos) return false;
        std::string body = code.substr(open + 1, close - open - 1);
        std::replace(body.begin(), body.end(), ',', ' ');
        std::istringstream values(body);
        // Reading stops at the first text that is not a number, so values must be written bare: a
        // suffix as in 0.5f would end the list early.
        for (float v; values >> v;) out.push_back(v);
        return !out.empty();
    };
    LoadedWeights w;
    // The || chain stops at the first array that cannot be read, and the caller then gets no
    // weights at all, not a half-filled set.
    if (!array("kMean", w.mean) || !array("kScale", w.scale) || !array("kW1", w.w1) ||
        !array("kB1", w.b1) || !array("kW2", w.w2) || !array("kB2", w.b2) || !array("kW3", w.w3))
        return std::nullopt;
    const auto at = code.find("kB3 =");
    if (at == std::string::npos) return std::nullopt;
    // kB3 is a single value and not an array. 5 is the length of "kB3 =", and stof skips the space
    // that follows and stops after the number.
    w.b3 = std::stof(code.substr(at + 5));
    // Weights written for fewer features (the first ones, in the same order)
    // read the rest through zero columns: their figures stay as they were.
    const std::size_t inputs = w.mean.size(), hidden = w.b1.size();
    // w1 holds one row of inputs per hidden unit. With 3 inputs, the second row starts at index 3
    // in the old layout and at kVadFeatureCount in the new one, so rows must be copied one by one.
    // Sets with the full count, or whose sizes do not fit together, are left as read.
    if (inputs < quillmorne::vad::kVadFeatureCount && w.w1.size() == inputs * hidden) {
        std::vector<float> w1(quillmorne::vad::kVadFeatureCount * hidden, 0.0f);
        for (std::size_t j = 0; j < hidden; ++j)
            std::copy_n(w.w1.begin() + std::ptrdiff_t(j * inputs), inputs,
                        w1.begin() + std::ptrdiff_t(j * quillmorne::vad::kVadFeatureCount));
        w.w1 = std::move(w1);
        // The filler values only complete the arrays: the new columns of w1 are zero, so the added
        // features have no effect on the result.
        w.mean.resize(quillmorne::vad::kVadFeatureCount, 0.0f);
        w.scale.resize(quillmorne::vad::kVadFeatureCount, 1.0f);
    }
    return w;
}

std::vector<Clip> first_sample_vowels(unsigned seed, std::size_t count) {
    // First and second formant in Hz. The first five rows are the dark vowels that the even clips
    // draw from, so the order of the rows matters.
    static const double kVowels[][2] = {{320, 800},  {350, 700},  {450, 830},  {570, 840},
                                        {450, 1030}, {750, 1200}, {280, 2250}, {500, 1400},
                                        {400, 1900}, {690, 1660}};
    Rng rng(seed * 15485863u + 5);
    std::vector<Clip> clips;
    for (std::size_t c = 0; c < count; ++c) {
        // Dark vowels at a deep pitch half the time.
        const auto& v = kVowels[c % 2 == 0 ? pick(rng, 5) : pick(rng, std::size(kVowels))];
        // Even clips stay between 70 and 140 Hz, and the others go up to 300 Hz, both drawn evenly
        // in octaves.
        const double f0 =
            std::exp(uniform(rng, std::log(70.0), std::log(c % 2 == 0 ? 140.0 : 300.0)));
        // Held as long as a sung note, some of them: a voice stays a voice
        // when the noise floor has caught up with it.
        Signal vowel = held_vowel(rng, f0, v[0] * uniform(rng, 0.88, 1.12),
                                  v[1] * uniform(rng, 0.88, 1.12), c % 3 == 0 ? 3.0 : 1.6);
        // It starts with the stream: no fade in.
        const std::size_t ramp = std::min(seconds(0.03), vowel.size());
        // held_vowel() multiplied sample i by i / ramp, and ramp / i cancels that: sample 120 of
        // 480 was cut to a quarter and is now multiplied by 4. Sample 0 was multiplied by zero and
        // cannot be restored, so the loop starts at 1.
        for (std::size_t i = 1; i < ramp; ++i) vowel[i] *= float(double(ramp) / double(i));
        const std::size_t held = vowel.size();
        const std::size_t n = (held + seconds(uniform(rng, 0.6, 1.5))) / kFrame * kFrame;
        vowel.resize(n, 0.0f);
        const double active_db = uniform(rng, -45, -14);
        // Measured over the vowel only. The silence added after it would lower the mean, and the
        // vowel would come out louder than active_db.
        const double held_power = mean_power(vowel, 0, held);
        const float g = static_cast<float>(
            std::sqrt(std::pow(10.0, active_db / 10.0) / std::max(held_power, 1e-15)));
        for (auto& x : vowel) x *= g;
        Clip clip;
        clip.kind = "speech";
        const std::size_t bg = pick(rng, 3);
        clip.background = bg == 0 ? "none" : bg == 1 ? "white" : "pink";
        Signal noise = bg == 2 ? pink(rng, n) : white(rng, n);
        scale_to_db(noise, bg == 0 ? -uniform(rng, 70, 90) : active_db - uniform(rng, 10, 25));
        clip.snr_db = bg == 0 ? 99 : 20;
        clip.sources = "s";
        // Taken before the noise is added, so the labels follow the voice alone. If the order were
        // changed, loud noise after the vowel could be labelled as speech.
        const auto p = frame_powers(vowel);
        double loud = 0;
        for (double x : p) loud = std::max(loud, x);
        clip.labels.assign(n / kFrame, 0);
        // A frame counts while it is within 30 dB of the loudest one, which ends the label partway
        // down the fade-out.
        for (std::size_t f = 0; f < clip.labels.size(); ++f) clip.labels[f] = p[f] > loud * 1e-3;
        clip.origin.assign(clip.labels.size(), 1);
        clip.local_snr_db.assign(clip.labels.size(), 20.0f);
        for (std::size_t i = 0; i < n; ++i) vowel[i] += noise[i];
        clip.samples = to_pcm(vowel);
        clips.push_back(std::move(clip));
    }
    return clips;
}

std::vector<Clip> build_corpus(const CorpusOptions& options, std::ostream& log) {
    const Split split = options.split;
    const bool train = split == Split::train;
    Rng rng(options.seed * 7919u + (train ? 1 : 2));

    // Utterances: synthetic voices, then recordings.
    std::vector<Utterance> utterances;
    std::map<std::string, const Sentences*> by_language;
    for (const auto& s : sentences()) by_language[s.language] = &s;
    const auto vs = variants(split);
    for (const auto& plan : voices(split)) {
        // at() throws for a language without sentences, so a mistake in voices() shows at once and
        // does not silently shrink the corpus.
        const auto* table = by_language.at(plan.language);
        for (std::size_t t = 0; t < table->texts.size(); ++t) {
            // Training reads each sentence twice, each time with a variant, speed and pitch of its
            // own. Its eleven voices have 39 sentences between them, so at most 78 utterances come
            // from here.
            for (int take = 0; take < (train ? 2 : 1); ++take) {
                const std::string voice = plan.voice + vs[pick(rng, vs.size())];
                Utterance u = mark(speak(voice, int(uniform(rng, 130, 200)),
                                         int(uniform(rng, 25, 75)), table->texts[t]));
                // An empty result means that the speech program failed or mark() found no speech,
                // and it is left out without a message; the totals are logged below.
                if (!u.samples.empty()) utterances.push_back(std::move(u));
            }
        }
    }
    if (split == Split::locked) {
        // Another engine: flite's voices on the English sentences.
        const auto* table = by_language.at("en2");
        for (const char* voice : {"kal16", "awb", "rms", "slt"})
            for (const char* text : table->texts) {
                Utterance u = mark(
                    speak_flite(voice, uniform(rng, 0.85, 1.25), int(uniform(rng, 90, 210)), text));
                if (!u.samples.empty()) utterances.push_back(std::move(u));
            }
    }
    if (train)
        for (int k = 0; k < 200; ++k) {
            Utterance u = mark(fricative_vowel(rng));
            if (!u.samples.empty()) utterances.push_back(std::move(u));
        }
    // Held vowels lie from here up to synthetic, so that clips can pick one by index later.
    // Nothing may be added between the vowels and the line that sets synthetic.
    const std::size_t vowels_begin = utterances.size();
    if (train)
        for (int k = 0; k < 240; ++k) {
            Utterance u = mark(held_vowel(rng));
            if (!u.samples.empty()) utterances.push_back(std::move(u));
        }
    const std::size_t synthetic = utterances.size();
    std::uint8_t group_origin = 2;
    for (auto& group : recordings(split)) {
        std::shuffle(group.files.begin(), group.files.end(), rng);
        // Reverberant recordings are left out (their labels would count the
        // echo as speech), so more are decoded than are kept.
        group.files.resize(std::min(group.files.size(), group.take * 3));
        // Decoding runs a program per file: spread it over the cores, keeping the order.
        std::vector<Utterance> decoded(group.files.size());
        // Each worker takes the next free index, so no two work on the same file, and each writes
        // only its own slot of decoded. That needs no lock, and the result does not depend on
        // which thread finishes first.
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        // (At most three: the machine is shared.)
        for (unsigned t = 0; t < std::clamp(std::thread::hardware_concurrency(), 1u, 3u); ++t)
            workers.emplace_back([&] {
                for (std::size_t i; (i = next++) < decoded.size();)
                    decoded[i] = mark(decode_file(group.files[i]));
            });
        // Must come before decoded is read, since the workers still write to it until they have
        // ended.
        for (auto& w : workers) w.join();
        std::size_t kept = 0, echoing = 0;
        for (auto& u : decoded) {
            // Recordings under 0.15 s are dropped, which also removes empty ones from failed
            // decoding. Once the group is full the rest are passed over, so the echo count in the
            // log covers only those looked at until then.
            if (u.samples.size() < seconds(0.15) || kept == group.take) continue;
            if (u.reverberant) {
                ++echoing;
                continue;
            }
            u.origin = group_origin;
            utterances.push_back(std::move(u));
            ++kept;
        }
        log << "recordings of kind " << int(group_origin) << ": " << kept << " kept, " << echoing
            << " reverberant left out\n";
        // Raised even when a group had no files, so the number of a kind does not depend on what
        // is installed.
        ++group_origin;
    }
    log << "speech: " << synthetic << " synthetic utterances, " << utterances.size() - synthetic
        << " recorded ones\n";
    if (synthetic == 0) {
        // An empty corpus goes back to the caller, and cached_corpus() does not store it, so the
        // next run tries again.
        log << "no speech could be made: is espeak-ng (and sox) installed?\n";
        return {};
    }

    std::vector<Clip> clips;
    // Speech clips over every background at several SNRs.
    const bool locked = split == Split::locked;
    const std::vector<std::string> backgrounds =
        locked ? std::vector<std::string>{"none",      "blue",           "fan",   "traffic", "grey",
                                          "hum-other", "recorded-noise", "music", "clicks"}
               : std::vector<std::string>{"none",  "white",     "pink",  "brown", "hum50",
                                          "hum60", "noise+hum", "music", "clicks"};
    // Training stops at 5 dB: speech buried deeper would teach the model to
    // overlook the noise floor, and steady tones with it.
    const std::vector<double> snrs = train    ? std::vector<double>{20, 15, 10, 5}
                                     : locked ? std::vector<double>{20, 12, 6}
                                              : std::vector<double>{20, 10, 5, 0};
    // For each background and level. Training and evaluation have eight backgrounds at four levels
    // and one case without any, 33 in all, which makes 1320 and 264 speech clips. The locked split
    // has 8 * 3 + 1 = 25 cases and 250 clips.
    const std::size_t per_case = train ? 40 : locked ? 10 : 8;
    std::size_t next_utterance = 0;
    // A shuffled order walked from start to end and begun again when used up, so that no utterance
    // is drawn a second time this way before the others had their turn.
    std::vector<std::size_t> order(utterances.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (const auto& background : backgrounds) {
        // Without a background there is no ratio to vary, so a single level of 99 marks the case.
        // It is a label only: the faint noise there gets its level from another rule below.
        const std::vector<double> levels = background == "none" ? std::vector<double>{99} : snrs;
        for (double snr : levels) {
            for (std::size_t c = 0; c < per_case; ++c) {
                // Some clips start in the middle of speech, as a recording cut
                // out of a longer one does.
                const bool cut_in = train ? pick(rng, 5) < 2 : pick(rng, 8) == 0;
                std::string sources;
                Signal speech(cut_in ? 0 : seconds(uniform(rng, 1.0, 2.0)), 0.0f);
                // Runs beside speech, one entry per sample, and each change of length must be made
                // to both. It holds the origin of the speech, not just 0 or 1, so labels and
                // origins can both be read from it.
                std::vector<std::uint8_t> mask(speech.size(), 0);
                const std::size_t count = 2 + pick(rng, 4);
                // In training half of those start with a held vowel: a voice
                // present from the first sample must count from the second frame.
                const bool vowel_first =
                    train && cut_in && synthetic > vowels_begin && pick(rng, 2) == 0;
                for (std::size_t k = 0; k < count; ++k) {
                    const std::size_t which =
                        vowel_first && k == 0 ? vowels_begin + pick(rng, synthetic - vowels_begin)
                                              : order[next_utterance++ % order.size()];
                    const Utterance& u = utterances[which];
                    // One letter per utterance, s for synthetic and r for recorded; a clip of
                    // three may read "srr".
                    sources += which < synthetic ? 's' : 'r';
                    std::size_t from = 0;
                    if (cut_in && k == 0) {
                        // Start inside the speech itself.
                        std::size_t at = 0;
                        while (at < u.speech.size() && !u.speech[at]) ++at;
                        // Skips at most a third of what follows the first speech sample, so the
                        // clip begins within the voice and enough of it is left. The + 1 keeps
                        // pick() from being called with 0.
                        from = at + pick(rng, (u.samples.size() - at) / 3 + 1);
                    }
                    // Up to 3 dB up or down for each utterance, so that the speakers in one clip
                    // are not equally loud. The level of the whole clip is set later and keeps
                    // these differences.
                    const double gain = std::pow(10.0, uniform(rng, -3, 3) / 20.0);
                    for (std::size_t i = from; i < u.samples.size(); ++i) {
                        speech.push_back(static_cast<float>(u.samples[i] * gain));
                        mask.push_back(u.speech[i] ? u.origin : 0);
                    }
                    speech.resize(speech.size() + seconds(uniform(rng, 0.25, 1.4)), 0.0f);
                    mask.resize(speech.size(), 0);
                }
                // Two seconds without speech at the end show whether the detector lets go. The
                // length is then cut to whole frames, and mask is brought to the same size so that
                // both give the same number of frames.
                speech.resize(speech.size() + seconds(2.0), 0.0f);
                speech.resize(speech.size() / kFrame * kFrame);
                mask.resize(speech.size(), 0);
                Clip clip;
                clip.kind = "speech";
                clip.background = background;
                clip.snr_db = snr;
                clip.sources = sources;
                clip.labels = frame_labels(mask);
                clip.origin.assign(clip.labels.size(), 0);
                // The last speech sample in a frame decides its origin. Frames that frame_labels()
                // filled across a short pause can be speech and still have origin 0.
                for (std::size_t i = 0; i < mask.size(); ++i)
                    if (mask[i]) clip.origin[i / kFrame] = mask[i];
                double active = 0;
                std::size_t active_frames = 0;
                for (std::size_t f = 0; f < clip.labels.size(); ++f)
                    if (clip.labels[f]) {
                        active += mean_power(speech, f * kFrame, (f + 1) * kFrame);
                        ++active_frames;
                    }
                // The floor of 1 avoids dividing by zero when no frame was labelled; active is
                // then 0, and the lower limit in the gain takes over.
                active /= double(std::max<std::size_t>(active_frames, 1));
                // A quarter of the clips are a quiet or far voice (peaks near
                // -50 to -30 dBFS), over a background as much quieter.
                const bool quiet = pick(rng, 4) == 0;
                const double speech_db =
                    locked  ? (quiet ? uniform(rng, -64, -44) : uniform(rng, -34, -10))
                    : quiet ? uniform(rng, -68, -42)
                            : uniform(rng, -38, -14);
                // Scaled by the mean power of the speech frames alone, so the length of the pauses
                // does not influence how loud the voice is.
                const float g = static_cast<float>(
                    std::sqrt(std::pow(10.0, speech_db / 10.0) / std::max(active, 1e-12)));
                for (auto& x : speech) x *= g;
                Signal noise = nonspeech(rng, background == "none" ? "white" : background,
                                         speech.size(), split);
                // Without a background, white noise lies at -70 to -90 dB and at least 25 dB under
                // the voice: speech at -60 dB gives -85 or lower. Otherwise it is speech_db - snr,
                // so a voice at -20 dB with 10 dB has its noise at -30 dB.
                scale_to_db(noise, background == "none"
                                       ? std::min(-uniform(rng, 70, 90), speech_db - 25)
                                       : speech_db - snr);
                // Must be worked out while speech and noise are still separate, since the mix
                // below overwrites the speech. It varies from frame to frame around snr, as loud
                // vowels and soft consonants do. The 1e-15 keeps the logarithm finite in silent
                // frames.
                clip.local_snr_db.resize(clip.labels.size());
                for (std::size_t f = 0; f < clip.labels.size(); ++f)
                    clip.local_snr_db[f] = static_cast<float>(
                        10.0 *
                        std::log10((mean_power(speech, f * kFrame, (f + 1) * kFrame) + 1e-15) /
                                   (mean_power(noise, f * kFrame, (f + 1) * kFrame) + 1e-15)));
                for (std::size_t i = 0; i < speech.size(); ++i) speech[i] += noise[i];
                clip.samples = to_pcm(speech);
                clips.push_back(std::move(clip));
            }
        }
    }
    // Non-speech clips: the sound alone, from the first sample (and in
    // training also starting later, after a quiet stretch).
    if (locked) return clips;  // its non-speech: the transitions and first-frame sounds
    // With 15 classes this makes 600 clips for training and 300 for evaluation, which brings the
    // evaluation corpus to 564 with its speech clips.
    const std::size_t per_class = train ? 40 : 20;
    if (train) {
        auto onsets = onset_clips(split, options.seed, 40);
        for (auto& c : onsets) clips.push_back(std::move(c));
    }
    for (const auto& kind : nonspeech_classes()) {
        for (std::size_t c = 0; c < per_class; ++c) {
            const std::size_t n = seconds(train ? 5.0 : 6.0) / kFrame * kFrame;
            Signal s = nonspeech(rng, kind, n, split);
            // The level is drawn over 40 dB, so that loudness alone cannot tell the model a sound
            // from a voice.
            if (kind != "silence") scale_to_db(s, -uniform(rng, 15, 55));
            Clip clip;
            clip.kind = kind;
            clip.background = kind;
            if (train && kind != "silence" && pick(rng, 4) == 0) {
                // The noise overwrites the beginning of the sound and is not mixed with it, so the
                // sound breaks in at full strength in the middle of its course.
                clip.onset_frame = seconds(uniform(rng, 0.5, 2.0)) / kFrame;
                Signal quiet = white(rng, n);
                scale_to_db(quiet, -uniform(rng, 60, 90));
                for (std::size_t i = 0; i < n; ++i)
                    s[i] = i < clip.onset_frame * kFrame ? quiet[i] : s[i];
            } else if (kind == "silence" && pick(rng, 2) == 0) {
                s = white(rng, n);
                scale_to_db(s, -uniform(rng, 75, 95));  // a quiet line rather than digital zero
            }
            clip.samples = to_pcm(s);
            // All zero: no frame here is speech, however much a chord or a beep may look like it.
            clip.labels.assign(n / kFrame, 0);
            clips.push_back(std::move(clip));
        }
    }
    return clips;
}

namespace {

template <typename T>
void put(std::ostream& out, const T& v) {
    // Writes the bytes as they lie in memory, so T must be a plain value without pointers, and the
    // file can be read only on a machine with the same byte order and type sizes.
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
}
template <typename T>
void put_vector(std::ostream& out, const std::vector<T>& v) {
    // The count goes first and always takes 64 bits, so that the file does not depend on the size
    // of size_t. It counts elements and not bytes.
    put(out, std::uint64_t(v.size()));
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
}
void put_string(std::ostream& out, const std::string& s) {
    put(out, std::uint64_t(s.size()));
    out.write(s.data(), std::streamsize(s.size()));
}
template <typename T>
bool get(std::istream& in, T& v) {
    return bool(in.read(reinterpret_cast<char*>(&v), sizeof v));
}
template <typename T>
bool get_vector(std::istream& in, std::vector<T>& v) {
    std::uint64_t n = 0;
    // The size comes from the file and is checked before memory is taken for it. More than 2^32
    // elements is treated as a damaged file and reported as a failed read.
    if (!get(in, n) || n > (std::uint64_t(1) << 32)) return false;
    v.resize(n);
    return bool(in.read(reinterpret_cast<char*>(v.data()), std::streamsize(n * sizeof(T))));
}
bool get_string(std::istream& in, std::string& s) {
    std::uint64_t n = 0;
    // The strings kept here are class names and a few source letters, so more than 4096 bytes
    // means that the reader has lost its place.
    if (!get(in, n) || n > 4096) return false;
    s.resize(n);
    return bool(in.read(s.data(), std::streamsize(n)));
}

// The file is checked against this number, the split and the seed. A change to the sounds or to
// the layout is not noticed by itself, so this must be raised with it, or old clips are read back.
constexpr std::uint32_t kCacheVersion = 1;

}  // namespace

std::vector<Clip> cached_corpus(const CorpusOptions& options, const std::string& cache,
                                std::ostream& log) {
    // Spelled out as 1, 2 and 3 so that the numbers in the file do not move when the enum is
    // reordered.
    const std::uint32_t split = options.split == Split::train  ? 1
                                : options.split == Split::eval ? 2
                                                               : 3;
    if (!cache.empty()) {
        std::ifstream in(cache, std::ios::binary);
        std::uint32_t version = 0, s = 0, seed = 0;
        std::uint64_t count = 0;
        // The && chain also fixes the order of the reads, which must match the order of the writes
        // below. A file that is missing, older or made for another split or seed fails at some
        // step and leads to a new build.
        if (in && get(in, version) && version == kCacheVersion && get(in, s) && s == split &&
            get(in, seed) && seed == options.seed && get(in, count)) {
            std::vector<Clip> clips(count);
            bool ok = true;
            for (auto& c : clips) {
                std::uint64_t onset = 0;
                // Once a read fails, ok stays false and the remaining clips are passed over
                // without reading. Fields must be read in the order in which they are written,
                // because the file holds no names.
                ok = ok && get_string(in, c.kind) && get_string(in, c.background) &&
                     get(in, c.snr_db) && get_string(in, c.sources) && get(in, onset) &&
                     get_vector(in, c.samples) && get_vector(in, c.labels) &&
                     get_vector(in, c.origin) && get_vector(in, c.local_snr_db);
                c.onset_frame = onset;
            }
            // Clips from a file that ends early are thrown away as a whole, and the corpus is
            // built anew and written over it.
            if (ok) {
                log << "read " << clips.size() << " clips from " << cache << "\n";
                return clips;
            }
        }
    }
    auto clips = build_corpus(options, log);
    // An empty corpus is not stored, since it would be read back as a good one even after the
    // missing programs were installed.
    if (!cache.empty() && !clips.empty()) {
        std::ofstream out(cache, std::ios::binary | std::ios::trunc);
        put(out, kCacheVersion);
        put(out, split);
        put(out, std::uint32_t(options.seed));
        put(out, std::uint64_t(clips.size()));
        for (const auto& c : clips) {
            put_string(out, c.kind);
            put_string(out, c.background);
            put(out, c.snr_db);
            put_string(out, c.sources);
            put(out, std::uint64_t(c.onset_frame));
            put_vector(out, c.samples);
            put_vector(out, c.labels);
            put_vector(out, c.origin);
            put_vector(out, c.local_snr_db);
        }
        // Checked once after all the writes, because a stream that has failed stays failed. The
        // clips are still returned: a cache that cannot be written costs time on the next run but
        // does not stop this one.
        if (!out) log << "cannot write " << cache << "\n";
    }
    return clips;
}

}  // namespace quillmorne::vad::bench
