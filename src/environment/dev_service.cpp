// The development profile and the service stand-in of a local run, fixed at
// build time (the QM_DEV_SERVICE_* and QM_DEV_UPDATE_KEY_FILE options). Kept
// apart from the rest of the profile code so that this one object carries
// every build-time choice of the local run.

#include "environment/dev_service.h"

#include "environment/environment.h"

namespace quillmorne::environment {
namespace {

// A build for the local run (the QM_DEV_SERVICE_* options) points the
// development profile at the service stand-in on 127.0.0.1; every other build
// keeps the development hosts. The production profile never changes.
#if QM_HAS_DEV_SERVICE
#define QM_DEV_API QM_DEV_SERVICE_ORIGIN
#define QM_DEV_APP QM_DEV_SERVICE_ORIGIN
#else
#define QM_DEV_API "https://api.dev.quillmorne.example"
#define QM_DEV_APP "https://app.dev.quillmorne.example"
#endif

// clang-format off
constexpr std::string_view kDevelopmentText =
    "{\n"
    "  \"environment\": \"development\",\n"
    "  \"appIdentifier\": \"de.quillmorne.desktop.dev\",\n"
    "  \"productName\": \"quillmorne Dev\",\n"
    "  \"dataDirectory\": \"de.quillmorne.desktop.dev\",\n"
    "  \"backendUrl\": \"" QM_DEV_API "\",\n"
    "  \"updateChannel\": \"development\",\n"
    "  \"updateBaseUrl\": \"" QM_DEV_API "\",\n"
    "  \"updatePublicKey\": "
    "\"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTk2OThCMkYyQkYxN0YzOApSV1E0Zi9Fckw0dHBX"
    "UUNmN080ZVZKQWV2NTBVcG4xV3YrZ1JmMHZyQmZuT1cyc0lUZmZTSitLdwo=\",\n"
    "  \"updatesEnabled\": true,\n"
    "  \"authApiUrl\": \"" QM_DEV_API "/api/auth\",\n"
    "  \"portalUrl\": \"" QM_DEV_APP "\",\n"
    "  \"authIssuer\": \"" QM_DEV_APP "/api/auth\",\n"
    "  \"authClientId\": \"quillmorne-desktop-development\"\n"
    "}\n";
// clang-format on

}  // namespace

std::string_view development_profile_text() { return kDevelopmentText; }

std::optional<DevelopmentService> development_service() {
#if QM_HAS_DEV_SERVICE
    return DevelopmentService{QM_DEV_SERVICE_ORIGIN, QM_DEV_SERVICE_CA_FILE,
                              QM_DEV_UPDATE_KEY_FILE};
#else
    return std::nullopt;
#endif
}

}  // namespace quillmorne::environment
