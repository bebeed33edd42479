#include "util/sodium.h"

namespace quillmorne::util {
namespace {

constexpr const char* kSodiumLibrary = "libsodium.so.23";

}  // namespace

namespace detail {

Result<SodiumApi> load_sodium(const std::string& soname) {
    auto library = SharedLibrary::open(soname);
    if (!library) return make_error(library.error());
    SodiumApi api{std::move(*library)};
    const SharedLibrary& lib = api.library;
    int (*init)() = nullptr;
    for (auto status : {
             lib.bind(init, "sodium_init"),
             lib.bind(api.hash_sha256, "crypto_hash_sha256"),
             lib.bind(api.generichash, "crypto_generichash"),
             lib.bind(api.sign_verify_detached, "crypto_sign_verify_detached"),
         }) {
        if (!status) return make_error(status.error());
    }
    // 1 means another user in the process (a library of ours) started it first.
    if (init() < 0) return make_error(soname + " did not start");
    return api;
}

}  // namespace detail

const Result<SodiumApi>& sodium() {
    static const Result<SodiumApi> loaded = detail::load_sodium(kSodiumLibrary);
    return loaded;
}

}  // namespace quillmorne::util
