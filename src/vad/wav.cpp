/*
 * Parses a WAV header and runs the command-line detector. read_wav_header walks the RIFF chunks up
 * to the samples; vad_main then reads 512-byte blocks, turns each into 256 samples and feeds them
 * in order to one detector, which carries state between frames. The header's byte count steers the
 * loop: with a count the input must hold that many bytes, without one the loop runs to the end of
 * the input. The answers are held back until those checks have passed.
 */
#include "vad/wav.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

#include "vad/voice_activity.h"

namespace quillmorne::vad {

namespace {

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// A short read answers false but leaves its count in gcount(), which vad_main takes straight after
// a failure; another read in between would lose it.
bool read_exact(std::istream& in, unsigned char* data, std::size_t n) {
    in.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n;
}

// Reads and drops instead of seeking, so it also works on a pipe. The count is 64-bit because a
// chunk size of 0xFFFFFFFF plus its pad byte would not fit in 32 bits.
bool skip(std::istream& in, std::uint64_t n) {
    std::array<char, 4096> sink;
    while (n > 0) {
        const auto step = static_cast<std::streamsize>(std::min<std::uint64_t>(n, sink.size()));
        in.read(sink.data(), step);
        if (in.gcount() != step) return false;
        n -= static_cast<std::uint64_t>(step);
    }
    return true;
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

util::Result<std::optional<std::uint64_t>> read_wav_header(std::istream& in) {
    unsigned char riff[12];
    if (!read_exact(in, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return util::make_error("not a WAV file (no RIFF/WAVE header)");
    bool have_format = false;
    while (true) {
        unsigned char chunk[8];
        if (!read_exact(in, chunk, sizeof chunk))
            return util::make_error(have_format ? "WAV file has no data chunk"
                                                : "WAV file has no format chunk");
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The size comes from the file and sets the allocation below, so it is capped; under
            // 16 bytes the fixed fields read further down, up to byte 15, would lie past the
            // buffer.
            if (size < 16 || size > 4096) return util::make_error("WAV format chunk is malformed");
            std::vector<unsigned char> fmt(size);
            if (!read_exact(in, fmt.data(), size))
                return util::make_error("WAV format chunk is cut short");
            // RIFF pads chunks to an even length without counting the pad byte: a 17-byte chunk
            // takes 18, and without this skip the next chunk's name would be read one byte off.
            if (size % 2 == 1 && !skip(in, 1)) return util::make_error("WAV file is cut short");
            std::uint16_t format = le16(fmt.data());
            // An extensible header keeps the real encoding in the first two bytes of its
            // sub-format at offset 24, so it needs 26 bytes. A shorter one keeps 0xFFFE and is
            // refused below as non-PCM.
            if (format == kFormatExtensible && size >= 26) format = le16(fmt.data() + 24);
            const std::uint16_t channels = le16(fmt.data() + 2);
            const std::uint32_t rate = le32(fmt.data() + 4);
            const std::uint16_t bits = le16(fmt.data() + 14);
            if (format != kFormatPcm || channels != 1 || rate != 16000 || bits != 16)
                return util::make_error(
                    "unsupported WAV format: needs 16000 Hz mono 16-bit PCM, got " +
                    (format != kFormatPcm
                         ? std::string("a non-PCM encoding")
                         : std::to_string(rate) + " Hz, " + std::to_string(channels) +
                               " channel(s), " + std::to_string(bits) + "-bit"));
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) return util::make_error("WAV data comes before its format chunk");
            // Streamed files leave the size open (0 or all ones): read to the end.
            if (size == 0 || size == 0xFFFFFFFFu) return std::optional<std::uint64_t>{};
            return std::optional<std::uint64_t>{size};
        } else if (!skip(in, std::uint64_t(size) + (size % 2))) {
            return util::make_error("WAV file is cut short");
        }
    }
}

int vad_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    constexpr const char* kUsage =
        "usage: quillmorne-vad [--raw] FILE\n"
        "  Prints the speech probability of each whole 256-sample frame of 16 kHz mono\n"
        "  16-bit audio, one per line. FILE is a WAV file, or raw little-endian samples\n"
        "  with --raw; '-' reads standard input.\n";
    bool raw = false;
    std::optional<std::string> path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--raw") {
            raw = true;
        } else if (arg == "--help" || arg == "-h") {
            out << kUsage;
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            err << "quillmorne-vad: unknown option " << arg << "\n" << kUsage;
            return 2;
        } else if (path) {
            err << "quillmorne-vad: one file at a time\n" << kUsage;
            return 2;
        } else {
            // A lone "-" gets here too, as the option test wants more than one character.
            path = arg;
        }
    }
    if (!path) {
        err << kUsage;
        return 2;
    }
    std::ifstream file;
    std::istream* in = &std::cin;
    if (*path != "-") {
        file.open(*path, std::ios::binary);
        if (!file) {
            err << "quillmorne-vad: cannot open " << *path << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        in = &file;
    }
    // Empty means no known length: raw input, or a WAV header that leaves the size open.
    std::optional<std::uint64_t> remaining;
    if (!raw) {
        auto header = read_wav_header(*in);
        if (!header) {
            err << "quillmorne-vad: " << *path << ": " << header.error() << "\n";
            return 1;
        }
        remaining = *header;
    }
    auto detector = make_default_detector();
    std::array<unsigned char, kVadFrameSamples * 2> bytes;
    std::array<std::int16_t, kVadFrameSamples> frame;
    // Nothing reaches standard output until the whole input has been read and
    // found sound: a reader of a truncated file must not take half its
    // answers for all of them.
    std::ostringstream answers;
    answers << std::fixed << std::setprecision(4);
    const std::optional<std::uint64_t> announced = remaining;
    std::uint64_t read_bytes = 0;
    bool cut_short = false;
    bool odd_tail = false;
    // A WAV that announces 1300 bytes gives two frames (1024) and leaves 276 for the tail check.
    // With only 1200 bytes present, the tail read gets 176 and the run fails, reporting 1300
    // against 1200.
    while (!remaining || *remaining >= bytes.size()) {
        if (!read_exact(*in, bytes.data(), bytes.size())) {
            const auto got = static_cast<std::uint64_t>(in->gcount());
            read_bytes += got;
            cut_short = remaining.has_value();
            // Raw samples are two bytes each: half a sample at the end is
            // a cut file, not a short last frame.
            odd_tail = !remaining && got % 2 == 1;
            break;
        }
        read_bytes += bytes.size();
        if (remaining) *remaining -= bytes.size();
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<std::int16_t>(le16(bytes.data() + 2 * i));
        answers << detector->speech_probability(frame) << '\n';
    }
    // The announced tail shorter than a frame must be there too.
    if (!cut_short && remaining && *remaining > 0 && !in->bad()) {
        // The loop ended with less than one frame left, so the tail fits this buffer. It is
        // counted but gets no answer.
        std::array<unsigned char, kVadFrameSamples * 2> tail;
        const auto want = static_cast<std::size_t>(*remaining);
        const bool whole = read_exact(*in, tail.data(), want);
        read_bytes += static_cast<std::uint64_t>(in->gcount());
        cut_short = !whole;
    }
    // Tested before the truncation and odd-byte checks, because a read error also shows up as a
    // short read.
    if (in->bad()) {
        err << "quillmorne-vad: " << *path << ": read error\n";
        return 1;
    }
    if (cut_short) {
        err << "quillmorne-vad: " << *path << ": WAV file is truncated: its data chunk announces "
            << *announced << " bytes, the file holds " << read_bytes << "\n";
        return 1;
    }
    if (odd_tail) {
        err << "quillmorne-vad: " << *path << ": the input ends in half a sample (" << read_bytes
            << " bytes, an odd count)\n";
        return 1;
    }
    out << answers.str();
    out.flush();
    // A failed write or flush leaves the stream in a failed state, which becomes exit code 1.
    return out ? 0 : 1;
}

}  // namespace quillmorne::vad
