/*
 * Turns a scratch recording into its final folder: the raw PCM is encoded to FLAC in memory, and
 * the result, the frames and the notes journal are gathered in a hidden staging folder that is
 * then renamed into place. Below the base folder the work goes through folder descriptors and
 * single names, not full paths. An error after the staging folder exists removes it again. The
 * scratch is deleted only once the new folder is in place, so a failed finish can be repeated from
 * it.
 */
#include "meeting/capture/flac.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "meeting/capture/recording.h"
#include "util/flac.h"
#include "util/os.h"

namespace quillmorne::meeting::capture {

namespace fs = std::filesystem;

namespace {

std::string flac_errno_text(int err) { return std::generic_category().message(err); }

// Samples per FLAC block and per read round: 8192 bytes of PCM, or 256 ms at 16 kHz.
constexpr std::uint32_t kBlock = 4096;

// Keeps the frames and the final STREAMINFO; the header is written by us,
// since libFLAC always adds a comment block.
struct EncodedStream {
    std::vector<std::uint8_t> frames;
    // Stays false until keep_info has run; encode_flac refuses to build a header without it.
    bool have_info = false;
    FLAC__StreamMetadata_StreamInfo info{};
};

FLAC__StreamEncoderWriteStatus keep_frames(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                           size_t bytes, uint32_t samples, uint32_t, void* client) {
    auto& out = *static_cast<EncodedStream*>(client);
    // libFLAC passes its own header blocks with a sample count of 0 and audio frames with a
    // positive one, so this test drops the former.
    if (samples > 0) out.frames.insert(out.frames.end(), buffer, buffer + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// The stream lives in memory: no seeking back, the final STREAMINFO comes
// through the metadata callback.
FLAC__StreamEncoderSeekStatus no_seek(const FLAC__StreamEncoder*, FLAC__uint64, void*) {
    return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
}
FLAC__StreamEncoderTellStatus no_tell(const FLAC__StreamEncoder*, FLAC__uint64*, void*) {
    return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
}

// Called while the encoder finishes, when frame sizes, sample total and MD5 are final. The struct
// is copied because the metadata belongs to libFLAC.
void keep_info(const FLAC__StreamEncoder*, const FLAC__StreamMetadata* metadata, void* client) {
    auto& out = *static_cast<EncodedStream*>(client);
    if (metadata && metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
        out.info = metadata->data.stream_info;
        out.have_info = true;
    }
}

// One encoder of the loaded library, finished and deleted at the end.
class Encoder {
  public:
    explicit Encoder(const util::FlacApi& api) : api_(api), encoder_(api.encoder_new()) {}
    // Also runs after an explicit finish(); a second one finds the encoder uninitialised and has
    // no effect.
    ~Encoder() {
        if (encoder_ == nullptr) return;
        (void)api_.finish(encoder_);
        api_.encoder_delete(encoder_);
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    FLAC__StreamEncoder* get() const { return encoder_; }
    std::string state() const { return (*api_.state_names)[api_.get_state(encoder_)]; }

  private:
    const util::FlacApi& api_;
    FLAC__StreamEncoder* encoder_;
};

// Appends the low `bits` bits of `value`, highest first. `acc` and `filled` carry an incomplete
// byte from one call to the next, and nothing flushes it, so a run of calls must add up to whole
// bytes.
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
    // The stream marker, then a block header: last-block flag with type 0 (STREAMINFO) and the
    // length 0x22, or 34 bytes. The fields below fill 18 of them and the MD5 the other 16, so a
    // change in a field's width breaks the length.
    std::vector<std::uint8_t> out = {'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22};
    std::uint64_t acc = 0;
    int filled = 0;
    put_bits(out, info.min_blocksize, 16, acc, filled);
    put_bits(out, info.max_blocksize, 16, acc, filled);
    put_bits(out, info.min_framesize, 24, acc, filled);
    put_bits(out, info.max_framesize, 24, acc, filled);
    // These four fields share 64 bits. For 16000 Hz, mono, 16 bits and a small total they begin 03
    // E8 00 F0: the rate is 0x03E80 in 20 bits, then come 000 and 01111.
    put_bits(out, info.sample_rate, 20, acc, filled);
    // FLAC stores the channel count and the sample width less one: 1 becomes 0 and 16 becomes 15.
    put_bits(out, info.channels - 1, 3, acc, filled);
    put_bits(out, info.bits_per_sample - 1, 5, acc, filled);
    put_bits(out, info.total_samples, 36, acc, filled);
    out.insert(out.end(), info.md5sum, info.md5sum + 16);
    return out;
}

}  // namespace

// Encodes `total` mono 16-bit samples pulled from `read`, which must deliver at least total * 2
// bytes; an earlier end is an error, and bytes beyond that are not asked for. The whole file is
// returned in memory, header first, though the header is built last.
util::Result<std::vector<std::uint8_t>> encode_flac(const PcmRead& read, std::uint64_t total) {
    const auto& loaded = util::libflac();
    if (!loaded) return util::make_error("flac: " + loaded.error());
    const util::FlacApi& flac = *loaded;
    EncodedStream stream;  // outlives the encoder, whose end may still write to it
    Encoder owner(flac);
    FLAC__StreamEncoder* encoder = owner.get();
    if (encoder == nullptr) return util::make_error("flac: the encoder could not be created");
    // The setters work only before init_stream. The compression level comes before block size, LPC
    // order and apodization because it presets those itself and would overwrite them.
    bool ok = flac.set_channels(encoder, 1) && flac.set_bits_per_sample(encoder, 16) &&
              flac.set_sample_rate(encoder, 16000) && flac.set_compression_level(encoder, 5) &&
              flac.set_blocksize(encoder, kBlock) && flac.set_max_lpc_order(encoder, 10) &&
              flac.set_qlp_coeff_precision(encoder, 15) &&
              flac.set_apodization(encoder, "tukey(0.4)") &&
              flac.set_do_mid_side_stereo(encoder, true) &&
              flac.set_loose_mid_side_stereo(encoder, false) &&
              flac.set_streamable_subset(encoder, true) &&
              flac.set_total_samples_estimate(encoder, total);
    if (!ok) return util::make_error("flac: " + owner.state());
    if (flac.init_stream(encoder, keep_frames, no_seek, no_tell, keep_info, &stream) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return util::make_error("flac: " + owner.state());

    std::vector<std::uint8_t> bytes(kBlock * 2);
    std::vector<FLAC__int32> samples(kBlock);
    std::uint64_t left = total;
    while (left > 0) {
        // In bytes, and smaller in the last round: 10000 samples are read as 8192, 8192 and 3616
        // bytes.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock)) * 2;
        std::size_t got = 0;
        // A read may return less than asked, even half a sample, so the block is filled before it
        // is converted.
        while (got < want) {
            const long r = read(bytes.data() + got, want - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                // Saved first, since finish() may change errno.
                const int err = errno;
                (void)flac.finish(encoder);
                return util::make_error("audio.pcm: " + flac_errno_text(err));
            }
            // End of data: the short block is caught by the length check below.
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        if (got < want) {
            (void)flac.finish(encoder);
            return util::make_error("audio.pcm: ended before its measured length");
        }
        const std::size_t n = got / 2;
        // Joins the bytes low one first, whatever the host's byte order. The step through int16_t
        // restores the sign: 00 80 gives 0x8000, which becomes -32768.
        for (std::size_t i = 0; i < n; ++i)
            samples[i] = static_cast<std::int16_t>(
                static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        if (!flac.process(encoder, std::array<const FLAC__int32*, 1>{samples.data()}.data(),
                          static_cast<std::uint32_t>(n))) {
            // Read before finish(), which can reset the encoder's state and lose the reason.
            const std::string state = owner.state();
            (void)flac.finish(encoder);
            return util::make_error("flac: " + state);
        }
        left -= n;
    }
    // Flushes the samples still buffered and triggers keep_info, so both the frames and the header
    // data are complete only after this call.
    if (!flac.finish(encoder)) return util::make_error("flac: " + owner.state());
    if (!stream.have_info) return util::make_error("flac write: no stream information");
    auto out = stream_header(stream.info);
    out.insert(out.end(), stream.frames.begin(), stream.frames.end());
    return out;
}

namespace {

// Writes under a temporary name, syncs, then renames, so "audio.flac" does not appear until its
// content is on disk. Each failure after the open removes the partial file.
util::Status write_flac_at(int folder, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::openat(folder, "audio.flac.part",
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return util::make_error("flac write: " + flac_errno_text(errno));
    util::UniqueFd owned(fd);
    if (!util::write_all(
            fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) ||
        ::fsync(fd) != 0) {
        // Closing and unlinking can change errno, so the cause is kept first.
        const int err = errno;
        owned.reset();
        ::unlinkat(folder, "audio.flac.part", 0);
        return util::make_error("flac write: " + flac_errno_text(err));
    }
    owned.reset();
    if (::renameat(folder, "audio.flac.part", folder, "audio.flac") != 0) {
        const int err = errno;
        ::unlinkat(folder, "audio.flac.part", 0);
        return util::make_error("flac write: " + flac_errno_text(err));
    }
    return {};
}

// A hidden sibling of the final folder, made private: ".{id}.tmp-XXXXXX".
util::Result<std::string> make_staging(int parent, const std::string& id) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "." + id + ".tmp-";
        // sizeof counts the terminating zero, so the index runs over the 36 letters and digits, 0
        // to 35.
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        // Creating the folder is itself the test for a free name, which leaves no gap between
        // check and use. A taken name leads to another try, any other error ends the search.
        if (::mkdirat(parent, name.c_str(), 0700) == 0) return name;
        if (errno != EEXIST) return util::make_error(flac_errno_text(errno));
    }
    return util::make_error("no free staging name");
}

// Puts every regular file of the scratch frames into `to`: a hard link where
// the file system allows it, a copy otherwise. The scratch keeps its frames
// until the whole finish has succeeded.
util::Status carry_frames(int from, int to) {
    auto entries = folder_entries(from);
    if (!entries) return util::make_error("frames: cannot be listed");
    for (const auto& name : *entries) {
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;  // only frame files travel; nothing else is ours
        if (::linkat(from, name.c_str(), to, name.c_str(), 0) == 0) continue;
        auto bytes = read_file_at(from, name);
        if (!bytes) return util::make_error("frames: " + name + " cannot be read");
        // Reached when linking failed. O_EXCL makes the copy fail rather than overwrite a file
        // already there.
        const int fd =
            ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return util::make_error("frames: " + flac_errno_text(errno));
        util::UniqueFd owned(fd);
        if (!util::write_all(
                fd, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
            return util::make_error("frames: " + flac_errno_text(errno));
    }
    return {};
}

// The notes journal goes with the recording: a finish whose meeting is
// never saved still has its transcript beside its audio.
util::Status carry_journal(int from, int to) {
    auto bytes = read_file_at(from, kJournalFile);
    if (!bytes) return {};
    const int fd =
        ::openat(to, kJournalFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return util::make_error("notes: " + flac_errno_text(errno));
    util::UniqueFd owned(fd);
    if (!util::write_all(
            fd, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
        return util::make_error("notes: " + flac_errno_text(errno));
    return {};
}

// Drops the last name: {"a", "b"} gives {"a"}, and a single name gives an empty list. The list
// must not be empty, which finish_recording_beneath checks before it calls this.
std::vector<std::string> parent_names(const std::vector<std::string>& names) {
    return std::vector<std::string>(names.begin(), names.end() - 1);
}

}  // namespace

// Both name lists are paths below `base_path`, one folder per entry. `read` replaces the system's
// read for the PCM when it is set. A recording without audio still gets its folder, with frames
// and journal but no "audio.flac".
util::Result<RecordingSummary> finish_recording_beneath(
    const fs::path& base_path, const std::vector<std::string>& scratch_names,
    const std::vector<std::string>& destination_names,
    std::function<long(int, std::uint8_t*, std::size_t)> read) {
    if (scratch_names.empty() || destination_names.empty())
        return util::make_error("recording folder: no folder given");
    auto base = util::open_private_dir(base_path, util::DirCreate::WithParents);
    if (!base) return util::make_error("recording folder: " + base.error());
    // Without its scratch folder there is nothing to finish, and the
    // destination (perhaps finished before) is left alone.
    auto scratch = open_beneath(base->get(), scratch_names, false);
    if (!scratch) return util::make_error("recording folder: " + scratch.error());
    // The length is measured once, here. A missing or irregular "audio.pcm" counts as 0 samples,
    // and an odd last byte is dropped: 9 bytes make 4 samples. Later growth is not encoded, while
    // a shrunken file fails in encode_flac.
    std::uint64_t samples = 0;
    {
        struct stat st {};
        if (::fstatat(scratch->get(), "audio.pcm", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            samples = static_cast<std::uint64_t>(st.st_size) / 2;
    }

    auto parent = open_beneath(base->get(), parent_names(destination_names), true);
    if (!parent) return util::make_error("recording folder: " + parent.error());
    const std::string& id = destination_names.back();
    // This name goes straight into mkdirat and the renames instead of through open_beneath, so it
    // is checked on its own.
    if (!plain_name(id)) return util::make_error("recording folder: invalid name");
    auto staging_name = make_staging(parent->get(), id);
    if (!staging_name) return util::make_error("recording folder: " + staging_name.error());
    // Has to run on every error return from here on, or the hidden folder stays behind.
    auto abandon = [&] { (void)remove_tree_at(parent->get(), *staging_name); };
    auto staging = open_beneath(parent->get(), {*staging_name}, false);
    if (!staging) {
        abandon();
        return util::make_error("recording folder: " + staging.error());
    }

    RecordingSummary summary;
    // Multiplies before dividing to keep the milliseconds: 40000 samples give 2500 ms. Fractions
    // are cut off, so 8 samples give 0.
    summary.duration_ms = samples * 1000 / 16000;
    if (samples > 0) {
        const int fd = ::openat(scratch->get(), "audio.pcm", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            const int err = errno;
            abandon();
            return util::make_error("flac: " + flac_errno_text(err));
        }
        util::UniqueFd owned(fd);
        // Captures by reference, which holds because encode_flac is done with it before `fd`
        // closes.
        PcmRead source = [&](std::uint8_t* buffer, std::size_t size) -> long {
            if (read) return read(fd, buffer, size);
            return static_cast<long>(::read(fd, buffer, size));
        };
        auto encoded = encode_flac(source, samples);
        if (!encoded) {
            abandon();
            return util::make_error(encoded.error());
        }
        if (auto written = write_flac_at(staging->get(), *encoded); !written) {
            abandon();
            return util::make_error(written.error());
        }
        summary.bytes = encoded->size();
    }

    // A scratch without a "frames" folder skips this block, and the result then has no such folder
    // either.
    if (auto frames = open_beneath(scratch->get(), {"frames"}, false)) {
        if (::mkdirat(staging->get(), "frames", 0700) != 0) {
            const int err = errno;
            abandon();
            return util::make_error("frames: " + flac_errno_text(err));
        }
        auto kept = open_beneath(staging->get(), {"frames"}, false);
        if (!kept) {
            abandon();
            return util::make_error("frames: " + kept.error());
        }
        if (auto carried = carry_frames(frames->get(), kept->get()); !carried) {
            abandon();
            return util::make_error(carried.error());
        }
        // Counted in the staged folder, so entries that carry_frames passed over are not included.
        if (auto entries = folder_entries(kept->get())) summary.frames = entries->size();
    }

    if (auto carried = carry_journal(scratch->get(), staging->get()); !carried) {
        abandon();
        return util::make_error(carried.error());
    }

    // Into place in one step: a rename when the meeting has no folder yet,
    // an exchange with the folder of an earlier finish of the same meeting
    // (whose content then goes with the staging name).
    if (::renameat2(parent->get(), staging_name->c_str(), parent->get(), id.c_str(),
                    RENAME_NOREPLACE) != 0) {
        int err = errno;
        bool placed = false;
        // The final name is taken, so an exchange is tried; other errors go straight to the
        // failure return below.
        if (err == EEXIST) {
            if (::renameat2(parent->get(), staging_name->c_str(), parent->get(), id.c_str(),
                            RENAME_EXCHANGE) == 0) {
                placed = true;
            } else if (errno == EINVAL) {
                // No exchange on this file system: the old folder goes first.
                if (remove_tree_at(parent->get(), id) &&
                    ::renameat(parent->get(), staging_name->c_str(), parent->get(), id.c_str()) ==
                        0)
                    placed = true;
            }
            err = errno;
        }
        if (!placed) {
            // The scratch is still whole at this point and can be finished again.
            abandon();
            return util::make_error("recording folder: " + flac_errno_text(err));
        }
    }
    abandon();  // the staging name now holds what was replaced, if anything
    // The scratch goes, unless a capture start set it aside meanwhile and
    // its name now holds a new recording.
    if (auto scratch_parent = open_beneath(base->get(), parent_names(scratch_names), false)) {
        struct stat mine {
        }, there{};
        // Compares the folder opened at the start with the one now under its name, by device and
        // inode. The open descriptor keeps the inode number from being reused, so a match means
        // the same folder.
        if (::fstat(scratch->get(), &mine) == 0 &&
            ::fstatat(scratch_parent->get(), scratch_names.back().c_str(), &there,
                      AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
            // Closed only after the comparison. A failed removal is ignored, since the recording
            // is already in place.
            scratch->reset();
            (void)remove_tree_at(scratch_parent->get(), scratch_names.back());
        }
    }
    return summary;
}

// Takes the scratch's parent as the base and splits the destination into names below it: with
// scratch /data/scratch and destination /data/meetings/42 the names are "meetings" and "42".
util::Result<RecordingSummary> finish_recording(
    const fs::path& scratch, const fs::path& destination,
    std::function<long(int, std::uint8_t*, std::size_t)> read) {
    const fs::path base = scratch.parent_path();
    std::vector<std::string> destination_names;
    // Purely lexical, so no link is resolved here. A destination beside or above the base yields
    // ".." parts; one that cannot be made relative yields no parts, and the call below reports
    // that no folder was given.
    for (const auto& part : destination.lexically_relative(base)) {
        if (!plain_name(part.string()))
            return util::make_error("recording folder: outside the data folder");
        destination_names.push_back(part.string());
    }
    return finish_recording_beneath(base, {scratch.filename().string()}, destination_names,
                                    std::move(read));
}

}  // namespace quillmorne::meeting::capture
