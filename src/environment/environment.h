#pragma once
// The runtime profile: which deployment of the service this installation
// belongs to, resolved once per process from the channel file; and the data
// directory paths built from it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmorne::environment {

struct PublicEnvironment {
    std::string environment;
    std::string appIdentifier;
    std::string productName;
    std::string dataDirectory;
    std::string backendUrl;
    std::string authApiUrl;
    std::string portalUrl;
    std::string authIssuer;
    std::string authClientId;
    std::string updateChannel;
    std::string updateBaseUrl;
    std::string updatePublicKey;
    bool updatesEnabled = false;
};

struct ResolvedEnvironment {
    PublicEnvironment profile;
    std::string_view profile_text;  // the built-in JSON text, exactly as stored
    std::string_view source;        // "package" or "compiled"
};

// The built-in JSON texts ("production", "development").
std::string_view production_profile_text();
std::string_view development_profile_text();

// The process-wide profile, resolved at the first call (never fails).
const ResolvedEnvironment& runtime_environment();
// An independent copy of the chosen profile.
PublicEnvironment current_environment();
// The resolution itself, for a given executable path (nullopt: unknown). The
// error record of a reported fallback goes through the logging facade.
ResolvedEnvironment load_runtime_environment(const std::optional<std::filesystem::path>& executable);

// HOME (set and not empty), else the user database's home; joined with
// "Library/Application Support". "." when no home folder is known.
std::filesystem::path app_support_dir();
// app_support_dir() joined with the profile's dataDirectory (built anew each call).
std::filesystem::path data_dir();

}  // namespace quillmorne::environment
