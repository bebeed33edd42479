#pragma once
// libturbojpeg, loaded at its first use (the screen stills of a meeting): a
// start does not map it, and a missing library is an error value of the
// feature that wanted it.
//
// The declarations of <turbojpeg.h> stay visible for the types and
// constants; call the functions through the table only (the program does not
// link libturbojpeg).
//
// Threads: turbojpeg() may be called from any thread; the library is loaded
// once, by the first caller.

#include <turbojpeg.h>

#include <string>

#include "util/result.h"
#include "util/shared_library.h"

namespace quillmorne::util {

// The entry points the program uses, typed as libturbojpeg declares them.
struct TurboJpegApi {
    SharedLibrary library;
    decltype(&::tjInitCompress) init_compress = nullptr;
    decltype(&::tjInitDecompress) init_decompress = nullptr;
    decltype(&::tjDestroy) destroy = nullptr;
    decltype(&::tjGetErrorStr) error_text = nullptr;
    decltype(&::tjGetErrorStr2) handle_error_text = nullptr;
    decltype(&::tjCompress2) compress = nullptr;
    decltype(&::tjFree) free = nullptr;
    decltype(&::tjDecompressHeader3) decompress_header = nullptr;
    decltype(&::tjDecompress2) decompress = nullptr;
};

// The loaded library, or why it cannot be had.
const Result<TurboJpegApi>& turbojpeg();

namespace detail {
// Loads `soname`; turbojpeg() calls this once with libturbojpeg's name.
Result<TurboJpegApi> load_turbojpeg(const std::string& soname);
}  // namespace detail

}  // namespace quillmorne::util
