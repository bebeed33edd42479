/*
 * Resolves the libFLAC encoder functions into a table at run time. libflac() keeps the outcome of
 * its single load_libflac() call for the life of the process, and callers check it before they
 * reach for a pointer.
 */
#include "util/flac.h"

namespace quillmorne::util {

namespace detail {

Result<FlacApi> load_libflac(const std::string& soname) {
    FlacApi api;
    // The quoted names must match the library's exports exactly, since the compiler cannot check
    // them against the field types. The last row is a data symbol, not a function: state_names
    // receives the address of the library's string array, so it is dereferenced before being
    // indexed.
    return load_api(
        api, soname,
        {{"FLAC__stream_encoder_new", api.encoder_new},
         {"FLAC__stream_encoder_delete", api.encoder_delete},
         {"FLAC__stream_encoder_set_channels", api.set_channels},
         {"FLAC__stream_encoder_set_bits_per_sample", api.set_bits_per_sample},
         {"FLAC__stream_encoder_set_sample_rate", api.set_sample_rate},
         {"FLAC__stream_encoder_set_compression_level", api.set_compression_level},
         {"FLAC__stream_encoder_set_blocksize", api.set_blocksize},
         {"FLAC__stream_encoder_set_max_lpc_order", api.set_max_lpc_order},
         {"FLAC__stream_encoder_set_qlp_coeff_precision", api.set_qlp_coeff_precision},
         {"FLAC__stream_encoder_set_apodization", api.set_apodization},
         {"FLAC__stream_encoder_set_do_mid_side_stereo", api.set_do_mid_side_stereo},
         {"FLAC__stream_encoder_set_loose_mid_side_stereo", api.set_loose_mid_side_stereo},
         {"FLAC__stream_encoder_set_streamable_subset", api.set_streamable_subset},
         {"FLAC__stream_encoder_set_total_samples_estimate", api.set_total_samples_estimate},
         {"FLAC__stream_encoder_init_stream", api.init_stream},
         {"FLAC__stream_encoder_process", api.process},
         {"FLAC__stream_encoder_finish", api.finish},
         {"FLAC__stream_encoder_get_state", api.get_state},
         {"FLAC__StreamEncoderStateString", api.state_names}});
}

}  // namespace detail

const Result<FlacApi>& libflac() {
    // An error is kept as well, so a library that becomes available later is not noticed until the
    // process restarts. The number in the soname selects the library's binary interface and has to
    // suit the headers compiled against.
    static const Result<FlacApi> loaded = detail::load_libflac("libFLAC.so.12");
    return loaded;
}

}  // namespace quillmorne::util
