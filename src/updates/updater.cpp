/*
 * Finds a newer release, fetches its archive and swaps it in for the installed application bundle.
 * check turns the feed body into a Release through parse_release_feed; that Release goes to
 * download, and then, with the returned bytes, to install. Both run verify_release on the bytes,
 * and install unpacks nothing until it passes. The new bundle is built in a sibling folder and
 * then exchanged or renamed into place; recover_interrupted_install derives the same sibling paths
 * at a later start to mend what a kill left. The Release and the bytes carry all state between the
 * steps.
 */
#include "updates/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "updates/minisign.h"
#include "updates/semver.h"
#include "util/archive.h"
#include "util/base64.h"
#include "util/url.h"

namespace quillmorne::updates {

namespace fs = std::filesystem;

namespace {

// Besides the scheme, this demands a host and refuses an address with a user name or password in
// it. It guards the configured feed address as well as the archive address that the feed supplies.
bool is_https(std::string_view address) {
    auto url = util::parse_url(address);
    return url && url->scheme == "https" && !url->host.empty() && url->username.empty() &&
           url->password.empty();
}

std::string os_error(const std::error_code& ec) { return ec.message(); }

// "version:X" fields of a trusted comment (fields split at tabs and blanks).
std::vector<std::string> version_fields(std::string_view comment) {
    // The text "version:0.9.1<tab>file:a" gives one result, "0.9.1". A bare "version:" gives an
    // empty string, which still counts as a named version for the caller's exactly-one rule.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= comment.size()) {
        auto end = comment.find_first_of("\t ", start);
        if (end == std::string_view::npos) end = comment.size();
        const auto field = comment.substr(start, end - start);
        if (field.substr(0, 8) == "version:") out.emplace_back(field.substr(8));
        // The last field sets end to the comment's size, so start becomes size + 1 and the loop
        // ends. An empty comment makes one pass over one empty field and yields nothing.
        start = end + 1;
    }
    return out;
}

// Tells a missing key (nullptr) from a key whose value is null (a pointer to a null value), which
// the optional feed fields rely on. The pointer leads into the object, so the object must outlive
// it.
const util::Json* member(const util::Json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Splits an archive path into its components; none when it is absolute,
// empty or climbs with "..". "." components and a trailing "/" are dropped.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
    // "./Foo.app//Contents/" becomes {"Foo.app", "Contents"}. Any ".." refuses the path, even one
    // that would stay inside such as "Foo.app/a/../b", so callers never have to resolve one.
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    // A path made of nothing but "." and slashes has no components left and is refused, so callers
    // may read the first component without a check.
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Rebuilds a path in one normal form. Different spellings such as "./Foo.app/a" and "Foo.app/a"
// come out equal, which the hard link lookup in unpack_app_archive needs.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// A symbolic link's target, taken relative to the link's folder, stays inside
// the bundle folder (the first component).
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Starts in the folder that holds the link. For the link "Foo.app/Contents/Current" that is
    // {"Foo.app", "Contents"}: the target "../Resources" pops to {"Foo.app"} and ends in
    // "Foo.app/Resources", while "../../x" is refused at its second "..". The walk works on names
    // alone and does not look at the disk.
    std::vector<std::string> at(link.begin(), link.end() - 1);
    std::size_t start = 0;
    while (start <= target.size()) {
        auto end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        const auto part = target.substr(start, end - start);
        if (part == "..") {
            if (at.size() <= 1) return false;  // would leave the bundle folder
            at.pop_back();
        } else if (!part.empty() && part != ".") {
            at.emplace_back(part);
        }
        start = end + 1;
    }
    return at.size() >= 1;
}

// Ties the libarchive handle to the scope, so each early return in unpack_app_archive frees it.
// api must stay declared before a, because a's initializer calls through it.
struct ReadArchive {
    const util::ArchiveApi& api;
    archive* a = api.read_new();
    ~ReadArchive() { api.read_free(a); }
};
struct DiskWriter {
    const util::ArchiveApi& api;
    archive* a = api.write_disk_new();
    ~DiskWriter() { api.write_free(a); }
};

// The library may have no message to give, and building a std::string from a null pointer is
// undefined, hence the fallback text.
std::string archive_text(const util::ArchiveApi& api, archive* a, const char* fallback) {
    const char* e = api.error_string(a);
    return e ? e : fallback;
}

}  // namespace

// Checks run from the outside in, and the first failure decides the message. Keys that are not
// looked at here do not cause an error; they stay readable through Release::raw.
util::Result<Release> parse_release_feed(std::string_view body) {
    auto parsed = util::parse_strict(body);
    if (!parsed) return util::make_error("the feed is not JSON: " + parsed.error());
    const util::Json& feed = *parsed;
    if (!feed.is_object()) return util::make_error("the feed is not an object");
    Release release;
    const auto* version = member(feed, "version");
    if (!version || !version->is_string())
        return util::make_error("the feed's version is missing or not a text");
    release.version = version->get<std::string>();
    // check later dereferences parse_semver of this same text without testing it, so a version
    // that does not parse must not leave this function.
    if (!parse_semver(release.version))
        return util::make_error("the feed's version is not a semantic version");
    // Notes that are missing and notes that are null both leave release.notes unset; a value of
    // another type refuses the whole feed.
    if (const auto* notes = member(feed, "notes"); notes && !notes->is_null()) {
        if (!notes->is_string()) return util::make_error("the feed's notes are not a text");
        release.notes = notes->get<std::string>();
    }
    // Only the type is checked. The date gets no field of its own in Release and is reachable
    // through raw.
    if (const auto* date = member(feed, "pub_date"); date && !date->is_null() && !date->is_string())
        return util::make_error("the feed's pub_date is not a text");
    const auto* platforms = member(feed, "platforms");
    if (!platforms || !platforms->is_object())
        return util::make_error("the feed's platforms are missing or not an object");
    // kPlatformKey is a string_view, while member takes a C string, so the temporary std::string
    // supplies the terminating zero for the length of the call.
    const auto* platform = member(*platforms, std::string(kPlatformKey).c_str());
    if (!platform)
        return util::make_error("the feed offers nothing for " + std::string(kPlatformKey));
    if (!platform->is_object())
        return util::make_error("the feed's platform entry is not an object");
    const auto* url = member(*platform, "url");
    const auto* signature = member(*platform, "signature");
    if (!url || !url->is_string())
        return util::make_error("the feed's url is missing or not a text");
    if (!signature || !signature->is_string())
        return util::make_error("the feed's signature is missing or not a text");
    release.url = url->get<std::string>();
    if (!is_https(release.url)) return util::make_error("the archive address is not https");
    // Release::signature holds the decoded text of the signature file, the form handed to
    // minisign_verify, and not the Base64 spelling found in the feed.
    auto decoded = util::base64_decode(signature->get<std::string>());
    if (!decoded) return util::make_error("the feed's signature is not Base64");
    release.signature = std::move(*decoded);
    release.raw = feed;
    return release;
}

// The client factory is dereferenced by check and download, and target_.files by install, without
// a null test, so both must be set before those calls. The bundle_path function may be empty;
// install then reports that no bundle was found.
Updater::Updater(UpdaterConfig config, std::shared_ptr<net::ClientFactory> clients,
                 InstallTarget target)
    : config_(std::move(config)), clients_(std::move(clients)), target_(std::move(target)) {}

namespace {

// Why a request of `what` ended without its whole answer, when a stall or a
// cancel ended it; none otherwise.
std::optional<std::string> stalled_or_cancelled(const net::Outcome& outcome,
                                                std::string_view what) {
    // A request can be cut off before there is a response, which is recorded in the error, or
    // while the body arrives, which is recorded in the response. Both places are read so that
    // callers get the same wording either way.
    const bool cancelled =
        outcome.ok() ? outcome.response().body_cancelled : outcome.error().cancelled;
    const bool stalled = outcome.ok() ? outcome.response().body_stalled : outcome.error().stalled;
    // A cancel wins when both flags are set, so quitting the application is not reported as a
    // stall.
    if (cancelled) return std::string(what) + " was cancelled";
    if (stalled) {
        const auto& description =
            outcome.ok() ? outcome.response().body_error_description : outcome.error().description;
        return std::string(what) + " stalled: " + description;
    }
    return std::nullopt;
}

}  // namespace

CheckResult Updater::check(std::string_view current_version, const Cancelled& cancelled) const {
    CheckResult result;
    // Fills the shared result and returns a copy, so each failure below is a single return
    // statement.
    auto fail = [&](std::string text) {
        result.kind = CheckResult::Kind::Error;
        result.error = std::move(text);
        return result;
    };
    if (!is_https(config_.endpoint)) return fail("the update feed address is not https");
    // The running version is parsed before any request is made, so a malformed one fails without
    // touching the network.
    const auto current = parse_semver(current_version);
    if (!current) return fail("the running version is not a semantic version");
    auto client = clients_->build();
    if (!client) return fail(client.error());
    net::Request request;
    request.url = config_.endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.body_limit = config_.feed_limit;
    request.connect_timeout = config_.connect_timeout;
    request.total_timeout = config_.feed_timeout;
    request.stall_timeout = config_.stall_timeout;
    request.cancelled = cancelled;
    auto outcome = client.value()->send(request);
    // Comes before the general checks, which would otherwise describe a cancel or a stall as an
    // unreachable or truncated feed.
    if (auto why = stalled_or_cancelled(outcome, "the update feed request")) return fail(*why);
    if (!outcome.ok())
        return fail("the update feed could not be reached: " + outcome.error().description);
    const auto& response = outcome.response();
    // Must precede the range check: 404 would become an error there, and 204 lies within 200 to
    // 299 and would send a body without content to the feed parser.
    if (response.status == 404 || response.status == 204) {
        result.kind = CheckResult::Kind::NoRelease;
        return result;
    }
    if (response.status < 200 || response.status > 299)
        return fail("the update feed answered with status " + std::to_string(response.status));
    // A good status does not mean a whole body, so both body errors are ruled out before the text
    // is parsed.
    if (response.body_error == net::BodyError::TooLarge)
        return fail("the update feed is larger than " + std::to_string(config_.feed_limit) +
                    " bytes");
    if (response.body_error == net::BodyError::Incomplete)
        return fail("the update feed ended early: " + response.body_error_description);
    auto release = parse_release_feed(response.body);
    if (!release) return fail("the update feed is not valid: " + release.error());
    // Equal versions count as no release: with 0.9.1 running, an offered 0.9.1 or 0.9.0 ends here
    // and 0.9.2 goes on. The release field stays unset in that case.
    if (compare_semver(*parse_semver(release->version), *current) <= 0) {
        result.kind = CheckResult::Kind::NoRelease;
        return result;
    }
    result.kind = CheckResult::Kind::Release;
    result.release = std::move(release).value();
    return result;
}

// The signature covers the archive and its trusted comment, while the feed's own fields are not
// signed here. Comparing the versions ties the two together: an older archive with its genuine
// signature does not pass under a newer version number.
util::Status verify_release(std::string_view public_key, const Release& release,
                            std::string_view archive) {
    auto key = parse_minisign_key(public_key);
    if (!key) return util::make_error(key.error());
    auto comment = minisign_verify(*key, archive, release.signature);
    if (!comment) return util::make_error(comment.error());
    // Exactly one version named, and it is this release's: a comment naming
    // several would let one signature pass for each of them.
    const auto versions = version_fields(*comment);
    if (versions.empty()) return util::make_error("the signature names no version");
    // The match is by exact text and not by semantic version order, so "0.9.1" and "0.9.1+a"
    // differ. A comment with both "version:0.9.1" and "version:0.9.2" fails for either release.
    if (versions.size() != 1 || versions[0] != release.version)
        return util::make_error("the signature was made for another version");
    return {};
}

util::Status Updater::verify(const Release& release, std::string_view archive) const {
    return verify_release(config_.public_key, release, archive);
}

util::Result<std::shared_ptr<const std::string>> Updater::download(
    const Release& release, const Progress& progress, const Cancelled& cancelled) const {
    // Repeated although parse_release_feed checks it too, because Release is a plain struct that a
    // caller can fill or change.
    if (!is_https(release.url)) return util::make_error("the archive address is not https");
    auto client = clients_->build();
    if (!client) return util::make_error(client.error());
    net::Request request;
    request.url = release.url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.body_limit = config_.archive_limit;
    request.connect_timeout = config_.connect_timeout;
    request.total_timeout = config_.download_timeout;
    request.on_chunk = progress;
    request.stall_timeout = config_.stall_timeout;
    request.cancelled = cancelled;
    auto outcome = client.value()->send(request);
    if (auto why = stalled_or_cancelled(outcome, "the archive download"))
        return util::make_error(*why);
    if (!outcome.ok())
        return util::make_error("the archive could not be fetched: " + outcome.error().description);
    // Taken as a non-const reference so that the body can be moved out at the end; a const one
    // would silently copy an archive of up to archive_limit bytes.
    auto& response = outcome.response();
    if (response.status < 200 || response.status > 299)
        return util::make_error("Download request failed with status: " +
                                std::to_string(response.status));
    if (response.body_error == net::BodyError::TooLarge)
        return util::make_error("the archive is larger than " +
                                std::to_string(config_.archive_limit) + " bytes");
    if (response.body_error == net::BodyError::Incomplete)
        return util::make_error("the archive ended early: " + response.body_error_description);
    // Runs once the body is known to be whole and before it is moved from. Bytes that fail are
    // dropped with the response and do not reach the caller.
    if (auto ok = verify(release, response.body); !ok) return util::make_error(ok.error());
    return std::make_shared<const std::string>(std::move(response.body));
}

// Checks no signature itself; that is the caller's duty. A failure can leave a partly filled
// destination, which the caller must clear away.
util::Result<std::string> unpack_app_archive(std::string_view bytes, const fs::path& destination,
                                             const UpdaterConfig& limits) {
    const auto& library = util::libarchive();
    if (!library) return util::make_error("the archive cannot be read: " + library.error());
    const util::ArchiveApi& la = *library;
    ReadArchive reader{la};
    DiskWriter writer{la};
    if (reader.a == nullptr || writer.a == nullptr)
        return util::make_error("the archive cannot be read: out of memory");
    // Gzip and tar are the only formats enabled, so input of another kind fails when opened or at
    // its first header. The reader works on bytes in place, so they must outlive it.
    la.read_support_filter_gzip(reader.a);
    la.read_support_format_tar(reader.a);
    if (la.read_open_memory(reader.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return util::make_error("the archive cannot be read: " +
                                archive_text(la, reader.a, "unknown"));
    // The writer's own guards back up the path checks below: it does not write through symbolic
    // links, accepts no ".." and replaces no existing file. ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS
    // would not fit here, because the pathnames are rewritten to lie under destination, which may
    // be absolute.
    la.write_disk_set_options(writer.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_NO_OVERWRITE);
    std::string top;
    std::set<std::string> files_written;
    std::uint64_t unpacked = 0;
    std::size_t entries = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = la.read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings from the library count as failures too, since anything but ARCHIVE_OK or the
        // end of the archive stops the unpacking.
        if (r != ARCHIVE_OK)
            return util::make_error("the archive cannot be read: " +
                                    archive_text(la, reader.a, "bad entry"));
        if (++entries > limits.entry_limit)
            return util::make_error("the archive has too many entries");
        const char* name = la.entry_pathname(entry);
        // A missing name is treated as an empty path and refused, so name is not null in the
        // messages further down.
        auto parts = safe_components(name ? name : "");
        if (!parts)
            return util::make_error(std::string("the archive holds an unsafe path: ") +
                                    (name ? name : ""));
        const auto& first = (*parts)[0];
        if (top.empty()) {
            // The length test comes first, so that size() - 4 cannot wrap around, and it also
            // refuses a folder called just ".app". The first entry fixes the bundle's name, and
            // each later entry must begin with the same component.
            if (first.size() <= 4 || first.compare(first.size() - 4, 4, ".app") != 0)
                return util::make_error("the archive holds no application bundle");
            top = first;
        } else if (first != top) {
            return util::make_error("the archive holds more than the application bundle");
        }
        const auto type = la.entry_filetype(entry);
        const char* hardlink = la.entry_hardlink(entry);
        // Tested before the file type, because a hard link entry can carry the type of a regular
        // file. Its target is named from the archive's root and not from the link's folder, so it
        // is looked up in files_written directly.
        if (hardlink) {
            auto target = safe_components(hardlink);
            if (!target || !files_written.count(joined(*target)))
                return util::make_error(
                    std::string("the archive holds a link that leads outside: ") + name);
            // The writer would resolve a relative target against the process's working directory,
            // so it gets the full path under destination.
            la.entry_set_hardlink(entry, (destination / joined(*target)).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = la.entry_symlink(entry);
            if (!target || !link_stays_inside(*parts, target))
                return util::make_error(
                    std::string("the archive holds a link that leads outside: ") + name);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return util::make_error(std::string("the archive holds a device, pipe or socket: ") +
                                    name);
        }
        if (la.entry_size_is_set(entry)) {
            const auto size = la.entry_size(entry);
            // Refuses an entry by its declared size before any of it is written. unpacked never
            // exceeds the limit, so the subtraction cannot wrap, whereas adding the size to
            // unpacked could.
            if (size < 0 || static_cast<std::uint64_t>(size) > limits.unpacked_limit - unpacked)
                return util::make_error("the archive unpacks to more than the limit");
        }
        // No set-id or sticky bits; the owner can always read and write.
        la.entry_set_perm(entry,
                          (la.entry_perm(entry) & 0755) | 0600 | (type == AE_IFDIR ? 0700 : 0));
        // Messages from here on use this copy, because name points into storage of the entry,
        // whose pathname is replaced next.
        const std::string path = joined(*parts);
        la.entry_set_pathname(entry, (destination / path).c_str());
        if (la.write_header(writer.a, entry) != ARCHIVE_OK)
            return util::make_error("the archive cannot be unpacked: " +
                                    archive_text(la, writer.a, path.c_str()));
        // Folders and links have no content to copy. Data stored with a hard link is not read, and
        // the next header call skips past it.
        if (type == AE_IFREG && !hardlink) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int d = la.read_data_block(reader.a, &block, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d != ARCHIVE_OK)
                    return util::make_error("the archive cannot be read: " +
                                            archive_text(la, reader.a, "bad data"));
                // Counts the blocks actually delivered, since a header need not declare a size.
                // With a limit of 1000 and 900 already unpacked, a block of 100 passes and one of
                // 101 is refused before it is written.
                if (size > limits.unpacked_limit - unpacked)
                    return util::make_error("the archive unpacks to more than the limit");
                unpacked += size;
                if (la.write_data_block(writer.a, block, size, offset) != ARCHIVE_OK)
                    return util::make_error("the archive cannot be unpacked: " +
                                            archive_text(la, writer.a, path.c_str()));
            }
            // Only regular files written in full are recorded, so a hard link that names a
            // symbolic link, a folder, another hard link or a later entry is refused.
            files_written.insert(path);
        }
        if (la.write_finish_entry(writer.a) != ARCHIVE_OK)
            return util::make_error("the archive cannot be unpacked: " +
                                    archive_text(la, writer.a, path.c_str()));
    }
    // Closed explicitly although the destructor frees the writer: libarchive puts off some work on
    // folders, such as their times, until the close, and a destructor could not report its
    // failure.
    if (la.write_close(writer.a) != ARCHIVE_OK)
        return util::make_error("the archive cannot be unpacked: " +
                                archive_text(la, writer.a, "close"));
    if (top.empty()) return util::make_error("the archive holds no application bundle");
    return top;
}

namespace {

// Where an install keeps its work beside the bundle: the unpacked archive
// and the version it replaced.
struct SwapPaths {
    fs::path incoming;
    fs::path previous;
};

// "/Applications/Foo.app" gives "/Applications/.Foo.app.incoming" and
// "/Applications/.Foo.app.previous". Sharing the parent folder lets the swap be a rename within
// one folder, and deriving both names from the bundle path lets recovery find them without any
// saved record.
SwapPaths swap_paths(const fs::path& bundle) {
    const fs::path dir = bundle.parent_path();
    const std::string name = bundle.filename().string();
    return {dir / ("." + name + ".incoming"), dir / ("." + name + ".previous")};
}

// These codes mean that the exchange operation itself is unavailable, so install goes on to the
// two renames. Any other code ends the install with the old bundle still in place.
bool cannot_exchange(const std::error_code& ec) {
    return ec.value() == EINVAL || ec.value() == ENOSYS || ec.value() == ENOTSUP;
}

// A volume that cannot exchange: the installed bundle aside, the new one in
// its place. A kill between the two leaves the bundle missing with the
// previous version beside it, which recover_interrupted_install puts back.
util::Status swap_in_two_steps(platform::FileSystem& files, const fs::path& fresh,
                               const fs::path& bundle, const SwapPaths& paths) {
    (void)files.remove_all(paths.previous);
    // An older previous version has to be gone by now, because a rename does not replace a folder
    // that has content. If this rename fails, the installed bundle has not moved and nothing needs
    // undoing.
    if (auto ec = files.rename(bundle, paths.previous))
        return util::make_error("cannot move " + bundle.string() + " aside: " + os_error(ec));
    if (auto ec = files.rename(fresh, bundle)) {
        std::string text = "cannot put the new version in place: " + os_error(ec);
        // Puts the old version back at once rather than leaving it to the next start. If that
        // fails too, the message names the path where the old version now lies.
        if (auto back = files.rename(paths.previous, bundle))
            text += "; cannot restore " + bundle.string() + " from " + paths.previous.string() +
                    ": " + os_error(back);
        return util::make_error(text);
    }
    return {};
}

}  // namespace

util::Status Updater::install(const Release& release, const std::string& archive) const {
    // The archive comes from the caller and need not be the bytes that download returned, so it is
    // verified again before anything on disk changes.
    if (auto ok = verify(release, archive); !ok) return ok;
    auto bundle = target_.bundle_path ? target_.bundle_path() : std::nullopt;
    if (!bundle) return util::make_error("the application bundle was not found");
    auto& files = *target_.files;
    if (!files.exists(*bundle)) return util::make_error("the application bundle was not found");
    const SwapPaths paths = swap_paths(*bundle);

    (void)files.remove_all(paths.incoming);
    // mkdir and libarchive work on host paths, while the calls through files take Mac paths, so
    // the same folder is named in both forms. Mixing them up would reach the wrong place wherever
    // the two differ.
    const fs::path incoming_host = files.host_path(paths.incoming);
    // mkdir fails if the folder is still there, so leftovers that could not be removed stop the
    // install instead of mixing with the new files. Mode 0700 keeps other users out during the
    // unpacking.
    if (::mkdir(incoming_host.c_str(), 0700) != 0)
        return util::make_error("cannot prepare " + paths.incoming.string() + ": " +
                                std::strerror(errno));
    auto unpacked = unpack_app_archive(archive, incoming_host, config_);
    if (!unpacked) {
        (void)files.remove_all(paths.incoming);
        return util::make_error(unpacked.error());
    }
    // The folder name comes from the archive and may differ from the installed one. The swap
    // targets the bundle's path, so the application keeps the name it was installed under.
    const fs::path fresh = paths.incoming / *unpacked;

    // One step: the new bundle takes the installed one's place and the
    // installed one lands where the new one was, so a kill at any moment
    // leaves a whole application at the bundle's path.
    if (auto ec = files.exchange(fresh, *bundle)) {
        if (!cannot_exchange(ec)) {
            (void)files.remove_all(paths.incoming);
            return util::make_error("cannot put the new version in place: " + os_error(ec));
        }
        if (auto swapped = swap_in_two_steps(files, fresh, *bundle, paths); !swapped) {
            (void)files.remove_all(paths.incoming);
            return swapped;
        }
    } else {
        // The replaced version stays beside the bundle for a rollback; losing
        // it (a kill here) costs only that copy.
        (void)files.remove_all(paths.previous);
        (void)files.rename(fresh, paths.previous);
    }
    (void)files.remove_all(paths.incoming);
    return {};
}

std::vector<std::string> recover_interrupted_install(platform::FileSystem& files,
                                                     const fs::path& bundle) {
    std::vector<std::string> done;
    const SwapPaths paths = swap_paths(bundle);
    // A previous version beside an existing bundle is the normal state after an install and is
    // left alone. It is put back only when the bundle's own path is empty, the gap between the two
    // renames.
    if (!files.exists(bundle) && files.exists(paths.previous)) {
        if (auto ec = files.rename(paths.previous, bundle))
            done.push_back("could not put back " + bundle.string() + " from " +
                           paths.previous.string() + ": " + os_error(ec));
        else
            done.push_back("put back " + bundle.string() +
                           " that an interrupted update left aside");
    }
    // Handled apart from the restore, so one start can report both. The folder may hold a half
    // unpacked bundle, a whole new one that was not yet swapped in, or the replaced version after
    // an exchange; it goes in each case, and an update that was not swapped in has to be installed
    // anew.
    if (files.exists(paths.incoming)) {
        if (auto ec = files.remove_all(paths.incoming))
            done.push_back("could not remove " + paths.incoming.string() + ": " + os_error(ec));
        else
            done.push_back("removed " + paths.incoming.string() +
                           " that an interrupted update left");
    }
    return done;
}

// Searches the text of an XML property list without parsing it, so a list in binary form gives no
// version. The value is returned as written and is not checked to be a semantic version.
std::optional<std::string> bundle_short_version(const fs::path& bundle_host_path) {
    std::ifstream in(bundle_host_path / "Contents" / "Info.plist", std::ios::binary);
    if (!in) return std::nullopt;
    // At most 1 MiB is read. A shorter file puts the stream into a failed state, but gcount still
    // tells how many bytes arrived, and the text is cut to that length.
    std::string text(1 << 20, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    const auto key = text.find("<key>CFBundleShortVersionString</key>");
    if (key == std::string::npos) return std::nullopt;
    const auto open = text.find("<string>", key);
    if (open == std::string::npos) return std::nullopt;
    // Only blanks between the key and its value.
    for (auto i = key + 37; i < open; ++i)
        if (!std::isspace(static_cast<unsigned char>(text[i]))) return std::nullopt;
    const auto close = text.find("</string>", open);
    if (close == std::string::npos) return std::nullopt;
    // 8 is the length of "<string>". For "<string>0.9.1</string>" with open at 100, close is at
    // 113, so 113 - 100 - 8 = 5 characters are taken from position 108.
    auto value = text.substr(open + 8, close - open - 8);
    if (value.empty() || value.size() > 64) return std::nullopt;
    return value;
}

}  // namespace quillmorne::updates
