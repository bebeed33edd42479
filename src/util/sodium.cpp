#include "util/sodium.h"

namespace quillmorne::util {
namespace {

constexpr const char* kSodiumLibrary = "libsodium.so.23";

}  // namespace

namespace detail {

Result<SodiumApi> load_sodium(const std::string& soname) {
    SodiumApi api;
    int (*init)() = nullptr;
    auto loaded = load_api(api, soname,
                           {{"sodium_init", init},
                            {"crypto_hash_sha256", api.hash_sha256},
                            {"crypto_generichash", api.generichash},
                            {"crypto_sign_verify_detached", api.sign_verify_detached}});
    if (!loaded) return loaded;
    // 1 means another user in the process (a library of ours) started it first.
    if (init() < 0) return make_error(soname + " did not start");
    return loaded;
}

}  // namespace detail

const Result<SodiumApi>& sodium() {
    static const Result<SodiumApi> loaded = detail::load_sodium(kSodiumLibrary);
    return loaded;
}

}  // namespace quillmorne::util
