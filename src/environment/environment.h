#pragma once
// The runtime profile: which deployment of the service this installation
// belongs to, resolved once per process from the channel file; and the data
// directory paths built from it.
//
// Threads: everything here may be called from any thread. The process-wide
// profile is resolved once (concurrent first callers wait) and is immutable
// afterwards.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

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

// The built-in JSON texts ("production", "development"). Static lifetime.
std::string_view production_profile_text();
std::string_view development_profile_text();

// Parses a profile text: all thirteen members required with their types,
// other members ignored, nothing but whitespace after the object.
util::Result<PublicEnvironment> parse_profile(std::string_view text);

// The process-wide profile, resolved at the first call (never fails). The
// executable path comes from the installed platform ports; without ports the
// compiled production profile applies.
const ResolvedEnvironment& runtime_environment();
// An independent copy of the chosen profile.
PublicEnvironment current_environment();
// The resolution itself, for a given executable path (nullopt: unknown). The
// error record of a reported fallback goes through the logging facade (see
// set_error_record_sink); it is built only when a sink is installed.
ResolvedEnvironment load_runtime_environment(
    const std::optional<std::filesystem::path>& executable);

// Receiver of the resolution's error records (target, text). The logging
// facade installs itself here when it starts; before that, records reach no
// output. The profile sits below the log in the layers, hence the hook instead
// of a direct call. nullptr removes it.
using ErrorRecordSink = void (*)(std::string_view target, std::string_view text);
void set_error_record_sink(ErrorRecordSink sink);

// HOME (set and not empty), else the user database's home; joined with
// "Library/Application Support". "." when no home folder is known.
std::filesystem::path app_support_dir();
// app_support_dir() joined with the profile's dataDirectory (built anew each call).
std::filesystem::path data_dir();

}  // namespace quillmorne::environment
