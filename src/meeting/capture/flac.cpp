#include "meeting/capture/flac.h"

#include <FLAC++/encoder.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/os.h"

namespace quillmorne::meeting::capture {

namespace fs = std::filesystem;

namespace {

std::string flac_errno_text(int err) { return std::generic_category().message(err); }

constexpr std::uint32_t kBlock = 4096;

// Keeps the frames and the final STREAMINFO; the header is written by us,
// since libFLAC always adds a comment block.
class MemoryEncoder : public FLAC::Encoder::Stream {
  public:
    std::vector<std::uint8_t> frames;
    bool have_info = false;
    FLAC__StreamMetadata_StreamInfo info{};

  protected:
    ::FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t bytes,
                                                    uint32_t samples, uint32_t) override {
        if (samples > 0) frames.insert(frames.end(), buffer, buffer + bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    void metadata_callback(const ::FLAC__StreamMetadata* metadata) override {
        if (metadata && metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
            info = metadata->data.stream_info;
            have_info = true;
        }
    }
};

void put_bits(std::vector<std::uint8_t>& out, std::uint64_t value, int bits, std::uint64_t& acc,
              int& filled) {
    for (int i = bits - 1; i >= 0; --i) {
        acc = (acc << 1) | ((value >> i) & 1);
        if (++filled == 8) {
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            filled = 0;
        }
    }
}

std::vector<std::uint8_t> stream_header(const FLAC__StreamMetadata_StreamInfo& info) {
    std::vector<std::uint8_t> out = {'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22};
    std::uint64_t acc = 0;
    int filled = 0;
    put_bits(out, info.min_blocksize, 16, acc, filled);
    put_bits(out, info.max_blocksize, 16, acc, filled);
    put_bits(out, info.min_framesize, 24, acc, filled);
    put_bits(out, info.max_framesize, 24, acc, filled);
    put_bits(out, info.sample_rate, 20, acc, filled);
    put_bits(out, info.channels - 1, 3, acc, filled);
    put_bits(out, info.bits_per_sample - 1, 5, acc, filled);
    put_bits(out, info.total_samples, 36, acc, filled);
    out.insert(out.end(), info.md5sum, info.md5sum + 16);
    return out;
}

}  // namespace

util::Result<std::vector<std::uint8_t>> encode_flac(const PcmRead& read, std::uint64_t total) {
    MemoryEncoder encoder;
    bool ok = encoder.set_channels(1) && encoder.set_bits_per_sample(16) &&
              encoder.set_sample_rate(16000) && encoder.set_compression_level(5) &&
              encoder.set_blocksize(kBlock) && encoder.set_max_lpc_order(10) &&
              encoder.set_qlp_coeff_precision(15) && encoder.set_apodization("tukey(0.4)") &&
              encoder.set_do_mid_side_stereo(true) && encoder.set_loose_mid_side_stereo(false) &&
              encoder.set_streamable_subset(true) && encoder.set_total_samples_estimate(total);
    if (!ok) return util::make_error(std::string("flac: ") + encoder.get_state().as_cstring());
    if (encoder.init() != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return util::make_error(std::string("flac: ") + encoder.get_state().as_cstring());

    std::vector<std::uint8_t> bytes(kBlock * 2);
    std::vector<FLAC__int32> samples(kBlock);
    std::uint64_t left = total;
    while (left > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock)) * 2;
        std::size_t got = 0;
        while (got < want) {
            const long r = read(bytes.data() + got, want - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                const int err = errno;
                encoder.finish();
                return util::make_error("audio.pcm: " + flac_errno_text(err));
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        if (got < want) {
            encoder.finish();
            return util::make_error("audio.pcm: ended before its measured length");
        }
        const std::size_t n = got / 2;
        for (std::size_t i = 0; i < n; ++i)
            samples[i] = static_cast<std::int16_t>(
                static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        if (!encoder.process(std::array<const FLAC__int32*, 1>{samples.data()}.data(),
                             static_cast<std::uint32_t>(n))) {
            const std::string state = encoder.get_state().as_cstring();
            encoder.finish();
            return util::make_error("flac: " + state);
        }
        left -= n;
    }
    if (!encoder.finish())
        return util::make_error(std::string("flac: ") + encoder.get_state().as_cstring());
    if (!encoder.have_info) return util::make_error("flac write: no stream information");
    auto out = stream_header(encoder.info);
    out.insert(out.end(), encoder.frames.begin(), encoder.frames.end());
    return out;
}

namespace {

util::Status write_flac(const fs::path& folder, const std::vector<std::uint8_t>& bytes) {
    const fs::path part = folder / "audio.flac.part";
    const int fd =
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return util::make_error(flac_errno_text(errno));
    util::UniqueFd owned(fd);
    if (!util::write_all(
            fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) ||
        ::fsync(fd) != 0) {
        const int err = errno;
        owned.reset();
        ::unlink(part.c_str());
        return util::make_error(flac_errno_text(err));
    }
    owned.reset();
    if (::rename(part.c_str(), (folder / "audio.flac").c_str()) != 0) {
        const int err = errno;
        ::unlink(part.c_str());
        return util::make_error(flac_errno_text(err));
    }
    return {};
}

}  // namespace

util::Result<RecordingSummary> finish_recording(
    const fs::path& scratch, const fs::path& destination,
    std::function<long(int, std::uint8_t*, std::size_t)> read) {
    const fs::path pcm = scratch / "audio.pcm";
    std::uint64_t samples = 0;
    {
        struct stat st {};
        if (::stat(pcm.c_str(), &st) == 0) samples = static_cast<std::uint64_t>(st.st_size) / 2;
    }

    auto parent = util::open_private_dir(destination.parent_path(), util::DirCreate::WithParents);
    if (!parent) return util::make_error("recording folder: " + parent.error());
    std::string pattern =
        (destination.parent_path() / ("." + destination.filename().string() + ".tmp-XXXXXX"))
            .string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return util::make_error("recording folder: " + flac_errno_text(errno));
    const fs::path staging = pattern;
    auto abandon = [&staging] {
        std::error_code ec;
        fs::remove_all(staging, ec);
    };

    RecordingSummary summary;
    summary.duration_ms = samples * 1000 / 16000;
    if (samples > 0) {
        const int fd = ::open(pcm.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            abandon();
            return util::make_error(flac_errno_text(err));
        }
        util::UniqueFd owned(fd);
        PcmRead source = [&](std::uint8_t* buffer, std::size_t size) -> long {
            if (read) return read(fd, buffer, size);
            return static_cast<long>(::read(fd, buffer, size));
        };
        auto encoded = encode_flac(source, samples);
        if (!encoded) {
            abandon();
            return util::make_error(encoded.error());
        }
        if (auto written = write_flac(staging, *encoded); !written) {
            abandon();
            return util::make_error(written.error());
        }
        summary.bytes = encoded->size();
    }

    // The frames move last: after this point a failure moves them back.
    const fs::path scratch_frames = scratch / "frames";
    const bool moved = ::rename(scratch_frames.c_str(), (staging / "frames").c_str()) == 0;
    auto put_frames_back = [&] {
        if (moved) (void)::rename((staging / "frames").c_str(), scratch_frames.c_str());
    };
    std::error_code ec;
    fs::remove_all(destination, ec);  // the same meeting finished before
    if (::rename(staging.c_str(), destination.c_str()) != 0) {
        const int err = errno;
        put_frames_back();
        abandon();
        return util::make_error("recording folder: " + flac_errno_text(err));
    }
    if (moved) {
        std::error_code list_ec;
        for (fs::directory_iterator it(destination / "frames", list_ec);
             !list_ec && it != fs::directory_iterator(); it.increment(list_ec))
            ++summary.frames;
    }
    fs::remove_all(scratch, ec);
    return summary;
}

}  // namespace quillmorne::meeting::capture
