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

// What the resolution and the data paths take from the running process. The
// composition root reads them once (read_process_facts) and hands them in
// through establish(); tests hand in any executable and home they like.
struct ProcessFacts {
    // The running program (here /proc/self/exe); nullopt when unknown.
    std::optional<std::filesystem::path> executable;
    // The home folder (home_folder below); nullopt when none is known.
    std::optional<std::filesystem::path> home;
};
// The facts of this process as the system reports them.
ProcessFacts read_process_facts();
// HOME when set and not empty, else the user database's home (an empty one
// counts as unknown).
std::optional<std::filesystem::path> home_folder(const char* home_variable,
                                                 std::optional<std::string> user_db_home);

// ---- the process-wide profile ----
//
// Why process-wide: the profile is chosen once per process and never changes,
// and it is read far below the composition root by code that does not receive
// it (yet): the log writer, on every thread and from the panic hook, and the
// data paths of set-up, the builder and the meeting store. Once those receive
// the resolved profile and the home folder from the composition root, this
// cell can go.

// Fills the cell from the given facts and answers it. The composition root
// calls it before anything else asks for the profile; a call after the cell is
// filled changes nothing. Pins the home folder too: data paths no longer read
// the process environment at each use.
const ResolvedEnvironment& establish(const ProcessFacts& facts);
// The process-wide profile (never fails). When establish() was not called,
// the first call resolves from the running executable and data paths read the
// home folder at each use (tests change HOME between cases).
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

// home joined with "Library/Application Support"; "." without a home.
std::filesystem::path app_support_dir_for(const std::optional<std::filesystem::path>& home);
// The application support folder of the established home (see above).
std::filesystem::path app_support_dir();
// app_support_dir() joined with the profile's dataDirectory (built anew each call).
std::filesystem::path data_dir();

// ---- the service stand-in of a local run ----
//
// A development build for the local run (scripts/run; CMake options
// QM_DEV_SERVICE_ORIGIN and QM_DEV_SERVICE_CA_FILE) points the development
// profile's service addresses at the stand-in and trusts its test authority.
// Every other build, a release build above all, has neither: the built-in
// profiles stay as they are and no further certificate is trusted. Nothing
// here reads the process environment.
struct DevelopmentService {
    std::string origin;             // "https://127.0.0.1:PORT"
    std::filesystem::path ca_file;  // the stand-in's CA certificate (PEM)
    // The stand-in's update public key file (QM_DEV_UPDATE_KEY_FILE); empty:
    // the development profile's built-in key.
    std::filesystem::path update_key_file;
};
// What this build was configured with; nullopt in every other build.
std::optional<DevelopmentService> development_service();
// The CA certificate file the HTTP client is to trust besides the system's,
// for requests made under `profile`: the stand-in's, in a build configured
// for the local run and only when `profile` is the development profile
// pointing at it; nullopt otherwise. The composition root hands it to the
// client factory's explicit test-only trust parameter.
std::optional<std::filesystem::path> extra_trust_anchor(const PublicEnvironment& profile);
// The PEM text of that certificate, read anew at each call (the stand-in
// makes a new authority each time it starts); "" when there is none or the
// file cannot be read (the service then fails its certificate check).
std::string extra_trust_pem(const PublicEnvironment& profile);
// The minisign public key that verifies updates under `profile`: the text of
// the stand-in's key file, read anew at each call, in a build configured for
// the local run with QM_DEV_UPDATE_KEY_FILE and only under the development
// profile pointing at the stand-in ("" when the file cannot be read, so
// nothing verifies); the profile's built-in updatePublicKey otherwise. A
// release build has no such option: its keys stay built in.
std::string update_public_key(const PublicEnvironment& profile);

}  // namespace quillmorne::environment
