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

// finish_recording(scratch, destination): the destination is built in a
// private temporary sibling folder and renamed into place only when
// everything succeeded; on any error the scratch folder is left as it was
// (the recording can be finished again) and no destination is left behind.
// `read` replaces the file reads of "audio.pcm" (tests); empty: read(2).
util::Result<RecordingSummary> finish_recording(
    const std::filesystem::path& scratch, const std::filesystem::path& destination,
    std::function<long(int, std::uint8_t*, std::size_t)> read = {});

}  // namespace quillmorne::meeting::capture
