#pragma once
// FLAC conversion of a finished recording: "audio.pcm" of the scratch folder
// becomes "audio.flac" (16 kHz, mono, 16 bit, block size 4096, MD5, only a
// STREAMINFO block) in the meeting's own folder, with the frames beside it.
//
// Threads: blocking; runs on the caller's thread and takes no lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace quillmorne::meeting::capture {

struct RecordingSummary {
    std::uint64_t duration_ms = 0;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
};

// Reads up to `size` bytes into `buffer`: the count, 0 at the end, or -1
// with errno set. Tests hand in readers that fail.
using PcmRead = std::function<long(std::uint8_t* buffer, std::size_t size)>;

// The whole FLAC stream for `total` samples read from `read`. A failing read,
// or an end before `total` samples, fails the conversion instead of writing a
// short frame into the middle of the stream.
util::Result<std::vector<std::uint8_t>> encode_flac(const PcmRead& read, std::uint64_t total);

// Finishes the scratch recording into its final folder, both named folder by
// folder beneath `base` and never reached through a symbolic link. The final
// folder is built in a private hidden sibling (".{id}.tmp-XXXXXX") and put
// into place in one rename only when everything succeeded (an earlier
// folder of the same id is replaced then). On any error the scratch folder
// is left as it was, frames included (they are linked or copied, never
// moved), so the recording can be finished again, and the destination is
// not touched; a missing scratch folder is such an error. `read` replaces
// the file reads of "audio.pcm" (tests); empty: read(2).
util::Result<RecordingSummary> finish_recording_beneath(
    const std::filesystem::path& base, const std::vector<std::string>& scratch_names,
    const std::vector<std::string>& destination_names,
    std::function<long(int, std::uint8_t*, std::size_t)> read = {});
// The same with the scratch folder's parent as the base; the destination
// must lie beneath it.
util::Result<RecordingSummary> finish_recording(
    const std::filesystem::path& scratch, const std::filesystem::path& destination,
    std::function<long(int, std::uint8_t*, std::size_t)> read = {});

}  // namespace quillmorne::meeting::capture
