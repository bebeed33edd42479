/*
 * Looks up the libturbojpeg functions at run time and keeps the resulting table, or the load
 * error, for all later callers of turbojpeg().
 */
#include "util/jpeg.h"

namespace quillmorne::util {

namespace detail {

Result<TurboJpegApi> load_turbojpeg(const std::string& soname) {
    TurboJpegApi api;
    return load_api(api, soname,
                    {{"tjInitCompress", api.init_compress},
                     {"tjInitDecompress", api.init_decompress},
                     {"tjDestroy", api.destroy},
                     {"tjGetErrorStr", api.error_text},
                     {"tjGetErrorStr2", api.handle_error_text},
                     {"tjCompress2", api.compress},
                     {"tjFree", api.free},
                     {"tjDecompressHeader3", api.decompress_header},
                     {"tjDecompress2", api.decompress}});
}

}  // namespace detail

const Result<TurboJpegApi>& turbojpeg() {
    // The stored Result owns the table and is never reassigned, so the returned reference and the
    // pointers in it can be kept until static destruction at exit.
    static const Result<TurboJpegApi> loaded = detail::load_turbojpeg("libturbojpeg.so.0");
    return loaded;
}

}  // namespace quillmorne::util
