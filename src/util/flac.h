#pragma once
// libFLAC, loaded at its first use (the FLAC conversion at the end of a
// meeting recording): a start does not map it and the libraries it brings,
// and a missing library is an error value of the conversion.
//
// The declarations of <FLAC/stream_encoder.h> stay visible for the types and
// constants; call the functions through the table only (the program does not
// link libFLAC).
//
// Threads: libflac() may be called from any thread; the library is loaded
// once, by the first caller.

#include <FLAC/stream_encoder.h>

#include <string>

#include "util/result.h"
#include "util/shared_library.h"

namespace quillmorne::util {

// The entry points the program uses, typed as libFLAC declares them.
struct FlacApi {
    SharedLibrary library;
    decltype(&::FLAC__stream_encoder_new) encoder_new = nullptr;
    decltype(&::FLAC__stream_encoder_delete) encoder_delete = nullptr;
    decltype(&::FLAC__stream_encoder_set_channels) set_channels = nullptr;
    decltype(&::FLAC__stream_encoder_set_bits_per_sample) set_bits_per_sample = nullptr;
    decltype(&::FLAC__stream_encoder_set_sample_rate) set_sample_rate = nullptr;
    decltype(&::FLAC__stream_encoder_set_compression_level) set_compression_level = nullptr;
    decltype(&::FLAC__stream_encoder_set_blocksize) set_blocksize = nullptr;
    decltype(&::FLAC__stream_encoder_set_max_lpc_order) set_max_lpc_order = nullptr;
    decltype(&::FLAC__stream_encoder_set_qlp_coeff_precision) set_qlp_coeff_precision = nullptr;
    decltype(&::FLAC__stream_encoder_set_apodization) set_apodization = nullptr;
    decltype(&::FLAC__stream_encoder_set_do_mid_side_stereo) set_do_mid_side_stereo = nullptr;
    decltype(&::FLAC__stream_encoder_set_loose_mid_side_stereo) set_loose_mid_side_stereo = nullptr;
    decltype(&::FLAC__stream_encoder_set_streamable_subset) set_streamable_subset = nullptr;
    decltype(&::FLAC__stream_encoder_set_total_samples_estimate) set_total_samples_estimate =
        nullptr;
    decltype(&::FLAC__stream_encoder_init_stream) init_stream = nullptr;
    decltype(&::FLAC__stream_encoder_process) process = nullptr;
    decltype(&::FLAC__stream_encoder_finish) finish = nullptr;
    decltype(&::FLAC__stream_encoder_get_state) get_state = nullptr;
    // The names of the encoder states, indexed by state.
    decltype(&::FLAC__StreamEncoderStateString) state_names = nullptr;
};

// The loaded library, or why it cannot be had.
const Result<FlacApi>& libflac();

namespace detail {
// Loads `soname`; libflac() calls this once with libFLAC's name.
Result<FlacApi> load_libflac(const std::string& soname);
}  // namespace detail

}  // namespace quillmorne::util
