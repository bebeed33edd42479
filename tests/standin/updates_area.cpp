/*
 * Builds signed macOS app updates and serves them over HTTP to an updater under test. Key and
 * signature helpers write minisign-format text with libsodium, and libarchive packs an app bundle
 * in memory into a gzip-compressed tar. A release joins that archive, its signature and its
 * version. It is then stored under a channel name in a state shared with the route handler, which
 * answers GET requests for a channel's JSON feed and for the archive the feed points to. Releases
 * can be offered or withdrawn while the handler is in use, since both sides take the same mutex.
 */
#include "standin/updates_area.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace quillmorne::standin {
namespace {

using Json = nlohmann::ordered_json;

// sodium_init returns 1 when the library is already set up, so only a negative result is an error
// and repeated calls are harmless.
void ensure_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
}

std::string b64(const void* data, std::size_t size) {
    // The encoded length includes the terminating NUL that sodium_bin2base64 writes. Three input
    // bytes need 5 characters of room, and the resize below cuts the string to the 4 real ones.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Walks the id from byte 7 down to byte 0, so it prints as a little-endian number: bytes 01 02 03
// 04 05 06 07 08 give "0807060504030201".
std::string hex_id(const SigningKey& key) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (int i = 7; i >= 0; --i) {
        out += digits[key.id[i] >> 4];
        out += digits[key.id[i] & 15];
    }
    return out;
}

}  // namespace

SigningKey make_signing_key() {
    ensure_sodium();
    SigningKey key;
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    randombytes_buf(key.id.data(), key.id.size());
    return key;
}

std::string public_key_file(const SigningKey& key) {
    // The payload is the algorithm tag, the key id and the public key, in that order. With 2 + 8 +
    // 32 = 42 bytes it encodes to 56 base64 characters without padding.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
    raw.append(reinterpret_cast<const char*>(key.public_key.data()), key.public_key.size());
    return "untrusted comment: minisign public key " + hex_id(key) + "\n" +
           b64(raw.data(), raw.size()) + "\n";
}

// Encodes the complete two-line key file again, comment line included, so a reader must decode
// twice to reach the key bytes.
std::string public_key_base64(const SigningKey& key) {
    const auto text = public_key_file(key);
    return b64(text.data(), text.size());
}

// Returns the four lines of a minisign signature file. The trusted comment is inserted as given,
// so a newline in it would break the line layout.
std::string sign_file(const SigningKey& key, std::string_view data,
                      std::string_view trusted_comment, bool legacy) {
    ensure_sodium();
    unsigned char signature[crypto_sign_BYTES];
    if (legacy) {
        crypto_sign_detached(signature, nullptr,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                             key.secret_key.data());
    } else {
        // The non-legacy form signs a 64-byte BLAKE2b hash instead of the data itself. The hash is
        // unkeyed, hence the null key and zero length.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        crypto_sign_detached(signature, nullptr, hash, sizeof hash, key.secret_key.data());
    }
    // The tag tells a verifier which form was signed: "Ed" for the raw data, "ED" for the hash. It
    // must agree with the branch taken above.
    std::string raw = legacy ? "Ed" : "ED";
    raw.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
    raw.append(reinterpret_cast<const char*>(signature), sizeof signature);
    // The second signature covers the 64 bytes of the first one followed by the comment text,
    // without its "trusted comment: " label. Changing either afterwards makes verification fail.
    std::string global_input(reinterpret_cast<const char*>(signature), sizeof signature);
    global_input += trusted_comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), key.secret_key.data());
    return "untrusted comment: signature from the stand-in's secret key\n" +
           b64(raw.data(), raw.size()) + "\ntrusted comment: " + std::string(trusted_comment) +
           "\n" + b64(global, sizeof global) + "\n";
}

// Fields are separated by tabs. The timestamp is the same instant as the feed's pub_date and the
// archive entries' modification time.
std::string release_comment(std::string_view version) {
    return "timestamp:1767225600\tfile:quillmorne_" + std::string(version) +
           ".app.tar.gz\tversion:" + std::string(version);
}

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // libarchive writes into this fixed 16 MiB block and does not grow it, so the compressed
    // result has to fit.
    std::vector<char> buffer(16 << 20);
    std::size_t used = 0;
    if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open_memory");
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        archive_entry_set_mtime(entry, 1767225600, 0);
        switch (e.type) {
            case ArchiveEntry::Type::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::Type::Directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Type::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            case ArchiveEntry::Type::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                // A hard link carries only the name of its target, so its size is zero and no data
                // follows the header.
                archive_entry_set_size(entry, 0);
                break;
            case ArchiveEntry::Type::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
            case ArchiveEntry::Type::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, 0x0103);
                break;
        }
        // The header must come before the content and already holds the size. A mere warning from
        // libarchive also throws here, as it differs from ARCHIVE_OK.
        if (archive_write_header(a, entry) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(a));
        if (e.type == ArchiveEntry::Type::File && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the remaining gzip output and the end of the archive, so `used` is final
    // only after this call.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

std::vector<ArchiveEntry> app_bundle_entries(std::string_view version, std::string_view bundle) {
    const std::string b(bundle);
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "  <key>CFBundleIdentifier</key>\n  <string>de.quillmorne.desktop</string>\n"
        "  <key>CFBundleShortVersionString</key>\n  <string>" +
        std::string(version) + "</string>\n</dict>\n</plist>\n";
    // Each directory precedes its contents, so entries can be extracted in order. The link
    // Resources/current resolves to Contents/Info.plist.
    return {
        {b + "/", "", ArchiveEntry::Type::Directory, "", 0755},
        {b + "/Contents/", "", ArchiveEntry::Type::Directory, "", 0755},
        {b + "/Contents/Info.plist", plist, ArchiveEntry::Type::File, "", 0644},
        {b + "/Contents/MacOS/", "", ArchiveEntry::Type::Directory, "", 0755},
        {b + "/Contents/MacOS/quillmorne", "#!/bin/sh\nexit 0\n", ArchiveEntry::Type::File, "",
         0755},
        {b + "/Contents/Resources/", "", ArchiveEntry::Type::Directory, "", 0755},
        {b + "/Contents/Resources/current", "", ArchiveEntry::Type::Symlink, "../Info.plist", 0755},
    };
}

OfferedRelease signed_release(const SigningKey& key, std::string version) {
    OfferedRelease release;
    release.archive = make_tar_gz(app_bundle_entries(version));
    // The signature covers the finished compressed bytes, so a changed archive needs a new
    // signature.
    release.signature = sign_file(key, release.archive, release_comment(version));
    // Moved last because the archive and the comment above still read the version.
    release.version = std::move(version);
    return release;
}

// Held by shared pointer, so handlers returned by routes() keep it alive even after the
// UpdatesArea is gone. The mutex guards the map.
struct UpdatesArea::State {
    std::mutex mutex;
    std::map<std::string, OfferedRelease> releases;  // by channel
};

UpdatesArea::UpdatesArea() : state_(std::make_shared<State>()) {}
UpdatesArea::~UpdatesArea() = default;

// Replaces whatever the channel offered before, so there is at most one release per channel.
void UpdatesArea::offer(std::string channel, OfferedRelease release) {
    std::lock_guard lock(state_->mutex);
    state_->releases[std::move(channel)] = std::move(release);
}

// An unknown channel is ignored. After a withdrawal, the channel's feed and archive paths answer
// 404.
void UpdatesArea::withdraw(const std::string& channel) {
    std::lock_guard lock(state_->mutex);
    state_->releases.erase(channel);
}

std::string UpdatesArea::feed_path(std::string_view channel) {
    return "/desktop-updates/" + std::string(channel) + "/latest-macos.json";
}

std::string UpdatesArea::archive_path(std::string_view channel, std::string_view version) {
    return "/desktop-updates/archives/" + std::string(channel) + "/" + std::string(version) +
           ".tar.gz";
}

ExtraRoute UpdatesArea::routes() {
    return [state = state_](const RecordedRequest& request,
                            const RouteContext& context) -> std::optional<ExtraReply> {
        constexpr std::string_view kPrefix = "/desktop-updates/";
        // Returning nullopt declines the request, while an unknown GET path under the prefix is
        // claimed and gets the 404 at the end.
        if (request.method != "GET" || request.path.rfind(kPrefix, 0) != 0) return std::nullopt;
        // Held until the reply is built, because `release` refers directly into the map.
        std::lock_guard lock(state->mutex);
        for (const auto& [channel, release] : state->releases) {
            if (request.path == feed_path(channel)) {
                // A ready-made feed is sent word for word, bypassing the other feed fields and
                // extra_json.
                if (release.feed) return ExtraReply{200, *release.feed, "application/json", {}};
                Json feed = Json::object();
                feed["version"] = release.version;
                feed["notes"] = release.notes ? Json(*release.notes) : Json(nullptr);
                feed["pub_date"] = "2026-01-01T00:00:00Z";
                feed["platforms"] = {
                    {"darwin-x86_64",
                     {{"url", release.url.value_or(context.origin +
                                                   archive_path(channel, release.version))},
                      {"signature", b64(release.signature.data(), release.signature.size())}}}};
                // Merged last, so extra keys override the generated ones: {"version":"9.0.0"}
                // replaces the release's version in the feed. Text that isn't valid JSON makes
                // parse throw.
                const Json extra = Json::parse(release.extra_json);
                for (auto& [k, v] : extra.items()) feed[k] = v;
                return ExtraReply{200, feed.dump(), "application/json", {}};
            }
            // Only the version now on offer matches. Once 1.3.0 replaces 1.2.0 on a channel, the
            // path for 1.2.0 falls through to the 404.
            if (request.path == archive_path(channel, release.version))
                return ExtraReply{200, release.archive, "application/gzip", {}};
        }
        return ExtraReply{404, R"({"error":"not_found"})", "application/json", {}};
    };
}

}  // namespace quillmorne::standin
