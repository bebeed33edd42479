// Reading audio for quillmorne-vad, and the program itself.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "vad/voice_activity.h"
#include "vad/wav.h"

namespace quillmorne::vad {
namespace {

// Low byte first, as WAV stores its numbers: 16000 is 0x3E80 and comes out as 80 3E. The braces
// build the string from two chars, so a zero byte is kept and does not end it.
std::string le16(unsigned v) { return {char(v & 0xff), char((v >> 8) & 0xff)}; }
// The low half goes first: 1200 (0x04B0) becomes B0 04 00 00.
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

std::string fmt_chunk(unsigned format, unsigned channels, std::uint32_t rate, unsigned bits, std::string extra = "") {
    // Byte rate and block size are worked out from the arguments, so an unsupported format still
    // agrees with itself: 44100 Hz stereo at 16 bits gives 176400 and 4.
    std::string body = le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                       le16(channels * bits / 8) + le16(bits) + extra;
    // The size comes from the finished body: 16 bytes without extra, 40 with the 24 bytes the
    // extensible row adds.
    return "fmt " + le32(std::uint32_t(body.size())) + body;
}

// Starts at -value and flips the sign at every sample, two bytes each: -1000 is stored as 18 FC.
// As 256 is even, every frame of 256 starts with the same sign.
std::string samples(std::size_t n, int value = 1000) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += le16(unsigned(std::int16_t((i % 2 ? 1 : -1) * value)) & 0xffff);
    return s;
}

// The declared size is written as given and not checked against pcm, so a test can announce more
// bytes than follow, or leave the size open with 0xFFFFFFFF.
std::string data_chunk(const std::string& pcm, std::uint32_t declared) { return "data" + le32(declared) + pcm; }

// The RIFF size counts "WAVE" and the chunks but not the eight bytes before them, hence the 4.
std::string wav(const std::string& chunks) { return "RIFF" + le32(std::uint32_t(chunks.size() + 4)) + "WAVE" + chunks; }

TEST(WavHeader, AcceptsSixteenKilohertzMonoPcmAndSaysWhyNotOtherwise) {
    const std::string pcm = samples(600);
    const std::string good_fmt = fmt_chunk(1, 1, 16000, 16);
    // WAVE_FORMAT_EXTENSIBLE carrying PCM.
    const std::string ext_fmt = fmt_chunk(0xFFFE, 1, 16000, 16,
                                          le16(22) + le16(16) + le32(4) + le16(1) + std::string(14, '\0'));
    // An empty error marks a row that must be accepted; there, bytes of nullopt means that the
    // header leaves the size open. In the rejected rows bytes is not looked at.
    const struct {
        const char* name;
        std::string file;
        std::optional<std::uint64_t> bytes;  // expected data size when accepted
        std::string error;                   // expected error otherwise
    } cases[] = {
        {"plain", wav(good_fmt + data_chunk(pcm, 1200)), 1200, ""},
        {"extensible", wav(ext_fmt + data_chunk(pcm, 1200)), 1200, ""},
        {"odd chunk before the data", wav(good_fmt + "LIST" + le32(3) + "abc" + std::string(1, '\0') + data_chunk(pcm, 1200)), 1200, ""},
        {"streamed, size left open", wav(good_fmt + data_chunk(pcm, 0xFFFFFFFFu)), std::nullopt, ""},
        {"not RIFF", "OggS" + std::string(40, 'x'), {}, "not a WAV file (no RIFF/WAVE header)"},
        {"empty", "", {}, "not a WAV file (no RIFF/WAVE header)"},
        {"44.1 kHz", wav(fmt_chunk(1, 1, 44100, 16) + data_chunk(pcm, 1200)), {},
         "unsupported WAV format: needs 16000 Hz mono 16-bit PCM, got 44100 Hz, 1 channel(s), 16-bit"},
        {"stereo", wav(fmt_chunk(1, 2, 16000, 16) + data_chunk(pcm, 1200)), {},
         "unsupported WAV format: needs 16000 Hz mono 16-bit PCM, got 16000 Hz, 2 channel(s), 16-bit"},
        {"8-bit", wav(fmt_chunk(1, 1, 16000, 8) + data_chunk(pcm, 1200)), {},
         "unsupported WAV format: needs 16000 Hz mono 16-bit PCM, got 16000 Hz, 1 channel(s), 8-bit"},
        {"float", wav(fmt_chunk(3, 1, 16000, 32) + data_chunk(pcm, 1200)), {},
         "unsupported WAV format: needs 16000 Hz mono 16-bit PCM, got a non-PCM encoding"},
        {"no format", wav(data_chunk(pcm, 1200)), {}, "WAV data comes before its format chunk"},
        {"format only", wav(good_fmt), {}, "WAV file has no data chunk"},
        {"short format", wav("fmt " + le32(8) + std::string(8, '\0')), {}, "WAV format chunk is malformed"},
        {"cut in a chunk", wav(good_fmt + "LIST" + le32(1000) + "ab"), {}, "WAV file is cut short"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.file);
        auto r = read_wav_header(in);
        if (c.error.empty()) {
            // The message is built only when the assertion fails, so r.error() is read only when
            // there is an error.
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, c.bytes) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

struct Run {
    int code;
    std::string out, err;
};

// Runs vad_main inside the test process, with string streams in place of standard output and
// error. args is a copy that lives until the return, which keeps the c_str() pointers in argv
// valid during the call.
Run run_main(std::vector<std::string> args) {
    std::vector<const char*> argv{"quillmorne-vad"};
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int code = vad_main(int(argv.size()), argv.data(), out, err);
    return {code, out.str(), err.str()};
}

// Counts line ends, so text after the last newline would not count as a line.
std::size_t lines(const std::string& s) { return std::size_t(std::count(s.begin(), s.end(), '\n')); }

TEST(VadProgram, PrintsOneProbabilityPerWholeFrame) {
    testing::TempDir dir("qm-vad");
    // 1,380 samples: five frames of 256, and 100 samples left over that must not produce a sixth
    // line.
    const std::string pcm = samples(256 * 5 + 100);
    // The declared size wins over what follows it (a trailing chunk here).
    testing::write_file(dir.path() / "a.wav", wav(fmt_chunk(1, 1, 16000, 16) + data_chunk(pcm, std::uint32_t(pcm.size())) +
                                              "LIST" + le32(4) + "abcd"));
    testing::write_file(dir.path() / "a.raw", pcm);
    testing::write_file(dir.path() / "short.raw", samples(255));
    auto w = run_main({(dir.path() / "a.wav").string()});
    EXPECT_EQ(w.code, 0) << w.err;
    EXPECT_EQ(lines(w.out), 5u);
    auto r = run_main({"--raw", (dir.path() / "a.raw").string()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, w.out);  // same samples, same detector state, same answers
    // One sample short of a frame, so there is nothing to print.
    EXPECT_EQ(run_main({"--raw", (dir.path() / "short.raw").string()}).out, "");
    // The same numbers the app's detector gives.
    auto d = make_default_detector();
    // Rebuilds the frames of samples() by hand. Using i within the frame gives the right signs
    // because each frame starts at an even sample. One detector takes all five in order, as its
    // answers may depend on the frames before.
    std::vector<std::int16_t> frame(256);
    std::istringstream expected_in(w.out);
    for (int f = 0; f < 5; ++f) {
        for (int i = 0; i < 256; ++i) frame[std::size_t(i)] = std::int16_t((i % 2 ? 1 : -1) * 1000);
        const float p = d->speech_probability(std::span<const std::int16_t, 256>(frame.data(), 256));
        float printed;
        expected_in >> printed;
        // The tolerance leaves room for digits lost when the program prints the value as text.
        EXPECT_NEAR(printed, p, 1e-4);
    }
}

TEST(VadProgram, BadInputGivesAClearErrorAndNonZeroExit) {
    testing::TempDir dir("qm-vad");
    // 100 samples are exactly the 200 bytes declared, so the format is the only thing wrong with
    // this file.
    testing::write_file(dir.path() / "song.wav", wav(fmt_chunk(1, 2, 44100, 16) + data_chunk(samples(100), 200)));
    testing::write_file(dir.path() / "notes.txt", "hello");
    // Exit code 2 stands for a wrong command line, 1 for an input that cannot be opened or used.
    // Neither may leave anything on standard output.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string err_contains;
    } cases[] = {
        {{}, 2, "usage: quillmorne-vad"},
        {{"--bogus", "x"}, 2, "unknown option --bogus"},
        {{"a", "b"}, 2, "one file at a time"},
        {{(dir.path() / "missing.wav").string()}, 1, "cannot open"},
        {{(dir.path() / "song.wav").string()}, 1, "got 44100 Hz, 2 channel(s)"},
        {{(dir.path() / "notes.txt").string()}, 1, "not a WAV file"},
        {{dir.path().string()}, 1, "quillmorne-vad: "},  // a folder
    };
    for (const auto& c : cases) {
        auto r = run_main(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// A cut file prints nothing on standard output, not the frames before the
// cut: a reader would take them for the whole answer.
TEST(VadProgram, ACutInputPrintsNothingAndFails) {
    testing::TempDir dir("qm-vad");
    // 1,000 bytes where 1,000,000 are announced: one whole frame and a part.
    testing::write_file(dir.path() / "cut.wav",
                        wav(fmt_chunk(1, 1, 16000, 16) + data_chunk(samples(500), 1000000)));
    // The whole frames are there but the announced tail is not.
    testing::write_file(dir.path() / "tail.wav",
                        wav(fmt_chunk(1, 1, 16000, 16) + data_chunk(samples(256 * 2), 256 * 2 * 2 + 10)));
    // Raw samples with half a sample at the end, after whole frames or within one.
    testing::write_file(dir.path() / "odd.raw", samples(256 * 3) + "x");
    // 519 samples and one byte: the odd byte lies in an unfinished third frame. Leftover whole
    // samples may be dropped, but half a sample must still fail the run.
    testing::write_file(dir.path() / "odd-in-frame.raw", samples(256 * 2 + 7) + "x");
    // A streamed WAV (size left open) cut in half a sample.
    testing::write_file(dir.path() / "odd.wav",
                        wav(fmt_chunk(1, 1, 16000, 16) + data_chunk(samples(256 * 2), 0xFFFFFFFFu)) + "x");
    const struct {
        std::vector<std::string> args;
        const char* err_contains;
    } cases[] = {
        {{(dir.path() / "cut.wav").string()}, "truncated"},
        {{(dir.path() / "tail.wav").string()}, "truncated"},
        {{"--raw", (dir.path() / "odd.raw").string()}, "half a sample"},
        {{"--raw", (dir.path() / "odd-in-frame.raw").string()}, "half a sample"},
        {{(dir.path() / "odd.wav").string()}, "half a sample"},
    };
    for (const auto& c : cases) {
        auto r = run_main(c.args);
        // The path is the last argument in every row, with or without --raw, so it names the
        // failing case.
        EXPECT_EQ(r.code, 1) << c.args.back();
        EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.args.back();
    }
    // An even count of raw bytes short of a whole last frame is fine: whole frames only.
    testing::write_file(dir.path() / "even.raw", samples(256 * 3 + 7));
    // 775 samples are three frames and 7 samples over, which are dropped without an error.
    auto r = run_main({"--raw", (dir.path() / "even.raw").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines(r.out), 3u);
}

TEST(VadProgram, TheBuiltProgramRuns) {
    testing::TempDir dir("qm-vad");
    testing::write_file(dir.path() / "a.raw", samples(256 * 3));
    testing::write_file(dir.path() / "bad.wav", "RIFF");
    // Appends the command's standard output to out and returns its exit code. Output is read to
    // its end before pclose, which waits for the process and gives a wait status, not the plain
    // code. Lines longer than buf arrive in pieces and are joined again.
    auto run = [](const std::string& cmd, std::string& out) {
        FILE* p = popen(cmd.c_str(), "r");
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        return WEXITSTATUS(pclose(p));
    };
    std::string out;
    EXPECT_EQ(run(std::string(QM_VAD_BINARY) + " --raw '" + (dir.path() / "a.raw").string() + "'", out), 0);
    EXPECT_EQ(lines(out), 3u);
    // run() appends, so the first run's output has to go before the next check.
    out.clear();
    // popen captures standard output only; 2>&1 brings the error message into out.
    EXPECT_EQ(run(std::string(QM_VAD_BINARY) + " '" + (dir.path() / "bad.wav").string() + "' 2>&1", out), 1);
    EXPECT_NE(out.find("not a WAV file"), std::string::npos) << out;
}

}  // namespace
}  // namespace quillmorne::vad
