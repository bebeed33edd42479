#pragma once
// Reading 16 kHz mono signed 16-bit audio from a WAV file or raw samples,
// for the command-line detector.

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "util/result.h"

namespace quillmorne::vad {

// Reads a WAV header from `in` and leaves it at the first sample. Answers
// the byte count of the sample data (none when the header leaves it open:
// read to the end), or why the file is not 16 kHz mono 16-bit PCM.
util::Result<std::optional<std::uint64_t>> read_wav_header(std::istream& in);

// The command-line program: `quillmorne-vad [--raw] FILE` prints one speech
// probability per line for each whole 256-sample frame. Answers the exit code.
int vad_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace quillmorne::vad
