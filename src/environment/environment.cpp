/*
 * Decides which built-in runtime profile the process uses, and derives the data directory, the
 * extra trust certificate and the update key from a profile. A channel file located relative to
 * the executable merely names a profile; the profile text itself comes from the build, and any
 * doubt about the file leads to the production text. The result is stored once per process:
 * establish or runtime_environment, whichever runs first, fills it, and later calls get the same
 * object. To pin the home folder, establish therefore has to run before anything asks for the
 * environment or a data path. Problems with the channel file go to the error sink, if one is set
 * by then.
 */
#include "environment/environment.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "util/json.h"
#include "util/os.h"
#include "util/text.h"

namespace quillmorne::environment {
namespace {

// The pages receive these texts verbatim, so their layout and member order are
// part of the contract. The keys are the Base64 of whole minisign public key
// files (comment line, key line, line feeds).
constexpr std::string_view kProductionText =
    "{\n"
    "  \"environment\": \"production\",\n"
    "  \"appIdentifier\": \"de.quillmorne.desktop\",\n"
    "  \"productName\": \"quillmorne\",\n"
    "  \"dataDirectory\": \"de.quillmorne.desktop\",\n"
    "  \"backendUrl\": \"https://api.quillmorne.example\",\n"
    "  \"updateChannel\": \"stable\",\n"
    "  \"updateBaseUrl\": \"https://api.quillmorne.example\",\n"
    "  \"updatePublicKey\": "
    "\"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTY2MEJCRkZEQjVDQTM5MQpSV1NSbzF6Yi83dGdG"
    "djlaSERiVkl5N3p1VGR4Z0JDZ1dTMEl0cmR6Z0tJUEtaNUllSHNkUGNTWgo=\",\n"
    "  \"updatesEnabled\": true,\n"
    "  \"authApiUrl\": \"https://api.quillmorne.example/api/auth\",\n"
    "  \"portalUrl\": \"https://app.quillmorne.example\",\n"
    "  \"authIssuer\": \"https://app.quillmorne.example/api/auth\",\n"
    "  \"authClientId\": \"quillmorne-desktop-production\"\n"
    "}\n";

// The source tells who chose the profile, not where its text lives: "package" when a valid channel
// file named it, "compiled" for each fallback.
constexpr std::string_view kSourcePackage = "package";
constexpr std::string_view kSourceCompiled = "compiled";

// Atomic because the sink may be set on one thread while another reports.
std::atomic<ErrorRecordSink> g_sink{nullptr};

// Lexical parent as the resolution needs it: none for an empty path or a bare
// root (std::filesystem would answer "/" for the parent of "/").
std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& p) {
    // "/" has no relative part and gives none. A bare "app" gives an empty parent, and the next
    // step up from that gives none.
    if (p.empty() || !p.has_relative_path()) return std::nullopt;
    return p.parent_path();
}

// Paths are raw bytes and may not be UTF-8; the lossy form keeps the log message valid text.
std::string display(const std::filesystem::path& p) { return util::utf8_lossy(p.native()); }

// Missing is kept apart from Failed because a package without a channel file is a normal case that
// resolve does not report.
enum class ReadOutcome { Ok, Missing, Failed };

// Appends to `out`, so callers pass an empty string. After Failed, `out` may hold part of the file
// and must not be used; `error` is set for Failed only.
ReadOutcome read_whole_file(const std::filesystem::path& path, std::string& out,
                            std::string& error) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Just ENOENT counts as missing. A file that exists but may not be opened is a failure and
        // gets reported.
        if (errno == ENOENT) return ReadOutcome::Missing;
        error = std::error_code(errno, std::generic_category()).message();
        return ReadOutcome::Failed;
    }
    char buf[4096];
    for (;;) {
        // A short read does not end the loop, only 0 does: 5000 bytes may arrive as 4096, then
        // 904, then 0.
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        error = std::error_code(errno, std::generic_category()).message();  // e.g. a folder
        return ReadOutcome::Failed;
    }
    // Checked on the whole text, since a multi-byte character may be split between two reads.
    if (!util::is_valid_utf8(out)) {
        error = "the file is not valid UTF-8 text";
        return ReadOutcome::Failed;
    }
    return ReadOutcome::Ok;
}

// The channel file names a profile as {"environment": "..."} or as the
// record's array form ["..."]; nothing else is accepted.
std::optional<std::string> parse_channel_file(std::string_view text) {
    auto parsed = util::parse_strict(text);
    if (!parsed) return std::nullopt;
    const util::Json& v = *parsed;
    const util::Json* name = nullptr;
    if (v.is_object()) {
        // Exactly one member: {"environment": "production", "x": 1} is refused rather than read in
        // part.
        if (v.size() != 1 || !v.contains("environment")) return std::nullopt;
        name = &v["environment"];
    } else if (v.is_array()) {
        if (v.size() != 1) return std::nullopt;
        name = &v[0];
    } else {
        return std::nullopt;
    }
    if (!name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

// The fixed ending makes this fit for fallbacks only; pass a message without a final full stop.
// Without a sink the message is dropped.
void report(const std::string& message) {
    ErrorRecordSink sink = g_sink.load();
    if (sink == nullptr) return;
    sink("quillmorne::environment", "[environment] " + message + "; using the compiled profile");
}

// A built-in text that does not parse ends the process, because there is no further profile to
// fall back to.
ResolvedEnvironment resolved(std::string_view text, std::string_view source) {
    auto profile = parse_profile(text);
    if (!profile) {
        // Both texts are fixed at build time and checked by the tests.
        std::fprintf(stderr, "built-in runtime profile is invalid: %s\n", profile.error().c_str());
        std::abort();
    }
    return ResolvedEnvironment{std::move(*profile), text, source};
}

// The process-wide cell: filled once, then only read.
std::once_flag g_once;
std::optional<ResolvedEnvironment> g_resolved;
// The home folder handed to establish(); unset when the cell was filled by a
// plain request, in which case data paths read it at each use.
bool g_home_pinned = false;
// Once pinned, an empty value means "no home known" and leads to the "." fallback; it does not
// trigger another look at HOME.
std::optional<std::filesystem::path> g_home;

std::optional<std::string> user_db_home() {
    // sysconf answers -1 when it has no limit to suggest; the buffer then gets 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry gives return code 0 with `found` null, so both are tested.
    if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr)
        return std::nullopt;
    // pw_dir points into `buf`, so the text is copied before the buffer goes away.
    return std::string(found->pw_dir);
}

}  // namespace

std::string_view production_profile_text() { return kProductionText; }

// Strict about what must be there, lenient about the rest: the first missing or mistyped member is
// named in the error, while unknown members and empty texts pass.
util::Result<PublicEnvironment> parse_profile(std::string_view text) {
    auto parsed = util::parse_strict(text);
    if (!parsed) return util::make_error(parsed.error());
    const util::Json& v = *parsed;
    if (!v.is_object()) return util::make_error("profile is not an object");
    PublicEnvironment p;
    // Pairs a JSON key with the struct member it fills. A new text member needs a row here and an
    // entry in both built-in texts, or resolved aborts.
    struct Field {
        const char* key;
        std::string PublicEnvironment::*member;
    };
    static constexpr Field kTexts[] = {
        {"environment", &PublicEnvironment::environment},
        {"appIdentifier", &PublicEnvironment::appIdentifier},
        {"productName", &PublicEnvironment::productName},
        {"dataDirectory", &PublicEnvironment::dataDirectory},
        {"backendUrl", &PublicEnvironment::backendUrl},
        {"authApiUrl", &PublicEnvironment::authApiUrl},
        {"portalUrl", &PublicEnvironment::portalUrl},
        {"authIssuer", &PublicEnvironment::authIssuer},
        {"authClientId", &PublicEnvironment::authClientId},
        {"updateChannel", &PublicEnvironment::updateChannel},
        {"updateBaseUrl", &PublicEnvironment::updateBaseUrl},
        {"updatePublicKey", &PublicEnvironment::updatePublicKey},
    };
    for (const auto& f : kTexts) {
        auto it = v.find(f.key);
        if (it == v.end() || !it->is_string()) {
            return util::make_error(std::string("missing or non-text member ") + f.key);
        }
        p.*f.member = it->get<std::string>();
    }
    auto flag = v.find("updatesEnabled");
    if (flag == v.end() || !flag->is_boolean()) {
        return util::make_error("missing or non-boolean member updatesEnabled");
    }
    p.updatesEnabled = flag->get<bool>();
    return p;
}

namespace {

// The resolution; a reported fallback leaves its message in `message` so that
// the caller decides when the record goes out.
ResolvedEnvironment resolve(const std::optional<std::filesystem::path>& executable,
                            std::string& message) {
    auto compiled = [] { return resolved(kProductionText, kSourceCompiled); };
    if (!executable) return compiled();
    auto parent = lexical_parent(*executable);
    if (!parent) return compiled();
    auto grandparent = lexical_parent(*parent);
    if (!grandparent) return compiled();
    // Two levels up from the executable: /Apps/Q.app/Contents/MacOS/q leads to
    // /Apps/Q.app/Contents/Resources/channel/channel.json. An executable path too short for that
    // gives the compiled profile without a message.
    const std::filesystem::path channel = *grandparent / "Resources" / "channel" / "channel.json";

    std::string text;
    std::string read_error;
    switch (read_whole_file(channel, text, read_error)) {
        case ReadOutcome::Missing:
            return compiled();
        case ReadOutcome::Failed:
            message = "Could not read " + display(channel) + ": " + read_error;
            return compiled();
        case ReadOutcome::Ok:
            break;
    }
    auto name = parse_channel_file(text);
    if (!name) {
        message = "Invalid " + display(channel);
        return compiled();
    }
    // Same text as the fallback; only the source differs.
    if (*name == "production") return resolved(kProductionText, kSourcePackage);
    if (*name == "development") return resolved(development_profile_text(), kSourcePackage);
    message = "Unknown environment in " + display(channel);
    return compiled();
}

}  // namespace

// Resolves afresh on each call and neither reads nor fills the process-wide cell, so its answer
// can differ from runtime_environment.
ResolvedEnvironment load_runtime_environment(
    const std::optional<std::filesystem::path>& executable) {
    std::string message;
    ResolvedEnvironment result = resolve(executable, message);
    if (!message.empty()) report(message);
    return result;
}

void set_error_record_sink(ErrorRecordSink sink) { g_sink.store(sink); }

namespace {

// Fills the cell at most once; `facts` is called only by the filling caller.
template <typename Facts>
const ResolvedEnvironment& fill(Facts&& facts, bool pin_home) {
    // Local to each caller and written only by the one that fills the cell, so a fallback is
    // reported once per process.
    std::string message;
    // Concurrent callers wait here until the cell is filled. Nothing inside may ask for the
    // runtime environment: entering the same once_flag again from its own callback would deadlock.
    std::call_once(g_once, [&] {
        const ProcessFacts f = facts();
        g_resolved = resolve(f.executable, message);
        if (pin_home) {
            g_home = f.home;
            g_home_pinned = true;
        }
    });
    // Reported only once the cell is filled: the log writer asks for the data
    // directory, i.e. for this very profile.
    if (!message.empty()) report(message);
    return *g_resolved;
}

}  // namespace

// An empty HOME counts as unset: home_folder("", "/Users/x") gives "/Users/x", and with neither
// value there is no home.
std::optional<std::filesystem::path> home_folder(const char* home_variable,
                                                 std::optional<std::string> user_db_home) {
    if (home_variable != nullptr && *home_variable != '\0')
        return std::filesystem::path(home_variable);
    if (user_db_home && !user_db_home->empty()) return std::filesystem::path(*user_db_home);
    return std::nullopt;
}

ProcessFacts read_process_facts() {
    ProcessFacts facts;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) facts.executable = std::move(exe);
    const char* home = std::getenv("HOME");
    // The user database is consulted only when HOME is unset or empty, which spares the lookup in
    // the usual case.
    facts.home =
        home_folder(home, home != nullptr && *home != '\0' ? std::nullopt : user_db_home());
    return facts;
}

// Takes effect only as the first fill. If runtime_environment ran earlier, these facts are ignored
// and the home stays unpinned.
const ResolvedEnvironment& establish(const ProcessFacts& facts) {
    return fill([&facts] { return facts; }, /*pin_home=*/true);
}

const ResolvedEnvironment& runtime_environment() {
    return fill([] { return read_process_facts(); }, /*pin_home=*/false);
}

PublicEnvironment current_environment() { return runtime_environment().profile; }

std::filesystem::path app_support_dir_for(const std::optional<std::filesystem::path>& home) {
    // Without a home the data lands relative to the working directory.
    if (!home) return ".";
    return *home / "Library" / "Application Support";
}

std::filesystem::path app_support_dir() {
    runtime_environment();  // orders the read of the pinned home after the fill
    // Pinned, the path stays fixed for the life of the process; unpinned, a later change of HOME
    // moves it.
    if (g_home_pinned) return app_support_dir_for(g_home);
    const char* home = std::getenv("HOME");
    return app_support_dir_for(
        home_folder(home, home != nullptr && *home != '\0' ? std::nullopt : user_db_home()));
}

// Needs all three: a build with the local service, the development profile, and a backend that is
// exactly that service's origin. Otherwise no extra certificate applies, so the production profile
// gets none.
std::optional<std::filesystem::path> extra_trust_anchor(const PublicEnvironment& profile) {
    auto service = development_service();
    if (!service || profile.environment != "development" || profile.backendUrl != service->origin)
        return std::nullopt;
    return service->ca_file;
}

std::string extra_trust_pem(const PublicEnvironment& profile) {
    auto file = extra_trust_anchor(profile);
    if (!file) return "";
    std::string text;
    std::string error;
    // An unreadable file gives the same empty text as having no anchor; callers cannot tell the
    // two apart.
    if (read_whole_file(*file, text, error) != ReadOutcome::Ok) return "";
    return text;
}

std::string update_public_key(const PublicEnvironment& profile) {
    auto service = development_service();
    // The key file replaces the profile's key under the same conditions as the extra certificate,
    // so the two switch together.
    if (!service || service->update_key_file.empty() || !extra_trust_anchor(profile))
        return profile.updatePublicKey;
    std::string text;
    std::string error;
    // A failed read yields an empty key and does not fall back to the profile's own.
    if (read_whole_file(service->update_key_file, text, error) != ReadOutcome::Ok) return "";
    return text;
}

// With home /Users/x and the production profile: /Users/x/Library/Application
// Support/de.quillmorne.desktop. The path is only composed; no folder is created.
std::filesystem::path data_dir() {
    return app_support_dir() / runtime_environment().profile.dataDirectory;
}

}  // namespace quillmorne::environment
