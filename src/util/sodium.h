#pragma once
// libsodium, loaded at its first use (a hash, a signature check): a start that
// needs neither does not map it, and a missing library is an error value of
// the feature that wanted it.
//
// Threads: sodium() may be called from any thread; the library is loaded and
// set up (sodium_init) once, by the first caller, and the others wait for it.

#include <sodium/crypto_generichash.h>
#include <sodium/crypto_hash_sha256.h>
#include <sodium/crypto_sign.h>

#include <string>

#include "util/result.h"
#include "util/shared_library.h"

namespace quillmorne::util {

// The entry points the program uses, typed as libsodium declares them.
struct SodiumApi {
    SharedLibrary library;
    decltype(&::crypto_hash_sha256) hash_sha256 = nullptr;
    decltype(&::crypto_generichash) generichash = nullptr;
    decltype(&::crypto_sign_verify_detached) sign_verify_detached = nullptr;
};

// The loaded and started library, or why it cannot be had.
const Result<SodiumApi>& sodium();

namespace detail {
// Loads `soname` and starts it; sodium() calls this once with libsodium's name.
Result<SodiumApi> load_sodium(const std::string& soname);
}  // namespace detail

}  // namespace quillmorne::util
