/*
 * Builds the list of known applications with their installed state and icons. A scan collects
 * bundle paths from the application folders, reads a bundle identifier for each, maps each
 * candidate to a table row, then goes through the table and emits one JSON object per row,
 * installed or not. Icons are drawn on the main thread, turned from premultiplied to straight
 * alpha, packed into a PNG over zlib and returned as a data URL. Table order counts twice: it is
 * the order of the output, and it decides which row wins when a candidate fits more than one.
 */
#include "macos/installed_apps.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "macos/runtime_info.h"
#include "util/base64.h"
#include "util/main_thread.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quillmorne::macos {

namespace fs = std::filesystem;

// Each row gives id, display name, Windows executables, bundle identifiers and bundle file names
// without ".app". A scan matches on the last two alone, so a row where both are empty, such as
// "notepad", is still listed but never as installed. match_known_app returns indexes into this
// table, so its copy must keep the same order.
const std::vector<KnownApp>& known_apps() {
    static const std::vector<KnownApp> table = {
        {"slack", "Slack", {"slack.exe"}, {"com.tinyspeck.slackmacgap"}, {}},
        {"outlook", "Outlook", {"outlook.exe", "olk.exe"}, {"com.microsoft.Outlook"}, {}},
        {"teams",
         "Microsoft Teams",
         {"ms-teams.exe", "teams.exe"},
         {"com.microsoft.teams2", "com.microsoft.teams"},
         {}},
        {"word", "Word", {"winword.exe"}, {"com.microsoft.Word"}, {}},
        {"excel", "Excel", {"excel.exe"}, {"com.microsoft.Excel"}, {}},
        {"powerpoint", "PowerPoint", {"powerpnt.exe"}, {"com.microsoft.Powerpoint"}, {}},
        {"onenote", "OneNote", {"onenote.exe"}, {"com.microsoft.onenote.mac"}, {}},
        {"notion", "Notion", {"notion.exe"}, {"notion.id"}, {}},
        {"whatsapp",
         "WhatsApp",
         {"whatsapp.exe", "whatsapp.root.exe"},
         {"net.whatsapp.WhatsApp", "desktop.WhatsApp"},
         {}},
        {"chatgpt", "ChatGPT", {"chatgpt.exe"}, {}, {"ChatGPT"}},
        {"linear", "Linear", {"linear.exe"}, {"com.linear"}, {}},
        {"zoom", "Zoom", {"zoom.exe"}, {"us.zoom.xos"}, {}},
        {"discord", "Discord", {"discord.exe"}, {"com.hnc.Discord"}, {}},
        {"telegram",
         "Telegram",
         {"telegram.exe"},
         {"ru.keepcoder.Telegram", "org.telegram.desktop"},
         {}},
        {"signal", "Signal", {"signal.exe"}, {"org.whispersystems.signal-desktop"}, {}},
        {"figma", "Figma", {"figma.exe"}, {"com.figma.Desktop"}, {}},
        {"obsidian", "Obsidian", {"obsidian.exe"}, {"md.obsidian"}, {}},
        {"thunderbird", "Thunderbird", {"thunderbird.exe"}, {"org.mozilla.thunderbird"}, {}},
        {"webex", "Webex", {"webex.exe", "ciscocollabhost.exe"}, {"Cisco-Systems.Spark"}, {}},
        {"chrome", "Google Chrome", {"chrome.exe"}, {"com.google.Chrome"}, {}},
        {"edge", "Microsoft Edge", {"msedge.exe"}, {"com.microsoft.edgemac"}, {}},
        {"firefox", "Firefox", {"firefox.exe"}, {"org.mozilla.firefox"}, {}},
        {"brave", "Brave", {"brave.exe"}, {"com.brave.Browser"}, {}},
        {"arc", "Arc", {"arc.exe"}, {"company.thebrowser.Browser"}, {}},
        {"safari", "Safari", {}, {"com.apple.Safari"}, {}},
        {"vscode", "Visual Studio Code", {"code.exe"}, {"com.microsoft.VSCode"}, {}},
        {"cursor", "Cursor", {"cursor.exe"}, {"com.todesktop.230313mzl4w4u92"}, {}},
        {"notepad", "Notepad", {"notepad.exe"}, {}, {}},
        {"notepadpp", "Notepad++", {"notepad++.exe"}, {}, {}},
        {"mail", "Mail", {}, {"com.apple.mail"}, {}},
        {"notes", "Notes", {}, {"com.apple.Notes"}, {}},
        {"pages", "Pages", {}, {"com.apple.iWork.Pages"}, {}},
    };
    return table;
}

namespace {

bool has_app_extension_any_case(const std::string& name) {
    auto dot = name.rfind('.');
    // The extension is the dot plus three characters: "Mail.app" has size 8 and its dot at 4, so
    // the difference is 4. A name that is nothing but ".app" has its dot at 0 and is refused.
    if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) return false;
    return util::ascii_lower(name.substr(dot + 1)) == "app";
}

// The lower case of the Latin, Greek and Cyrillic capitals bundle names use;
// other code points are their own.
char32_t lower_case(char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 32;
    // 0xD7 is the multiplication sign, which sits among the accented capitals but has no lower
    // case.
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
    // This capital's partner lies outside its own block, so neither the offset above nor the pair
    // rule below would find it.
    if (cp == 0x178) return 0xFF;
    // Capitals and small letters alternate in this block. The excluded code points have no
    // neighbour as their partner, and adding one to them would give an unrelated letter.
    if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x131 && cp != 0x138 && cp != 0x149 &&
        cp != 0x17F) {
        // The capital is usually the even one of a pair (0x100 becomes 0x101), but in these two
        // stretches it is the odd one (0x141 becomes 0x142). A small letter fails the parity test
        // and is returned as it is.
        const bool odd_pairs = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
        return (odd_pairs ? (cp % 2 == 1) : (cp % 2 == 0)) ? cp + 1 : cp;
    }
    // 0x3A2 is an unassigned gap in the Greek capitals.
    if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
    if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
    // These Cyrillic capitals stand before the main alphabet and their small letters after it,
    // hence the larger offset: 0x401 becomes 0x451.
    if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
    return cp;
}

// Full Unicode lower case for the scripts bundle names use; other
// characters, and bytes that are not UTF-8, stay as they are.
std::string unicode_lower(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // The decoder moves i past what it read, and the loop has no other step. The bytes from
        // start to i are therefore exactly the piece to copy when nothing changes.
        const auto cp = util::decode_utf8(text, i);
        if (cp && lower_case(*cp) != *cp)
            util::append_utf8(out, lower_case(*cp));
        else
            out.append(text, start, i - start);
    }
    return out;
}

// Returns the last non-empty component, taking both slashes as separators and ignoring trailing
// ones: "/Applications/Slack.app/" gives "Slack.app". An empty path, or one made of separators
// alone, gives an empty string.
std::string file_name_of(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0) {
        while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
        std::size_t start = end;
        while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\') --start;
        if (end > start) return path.substr(start, end - start);
        if (start == 0) break;
        end = start;
    }
    return {};
}

// PNG stores integers with the high byte first: 64 is written as 00 00 00 40.
void put_u32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// The length field counts the data alone, while the checksum covers the type and the data. That is
// why the two are joined in body before crc32 runs.
void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                  static_cast<uInt>(body.size()))));
}

}  // namespace

std::optional<std::string> encode_png_rgba64(const IconBuffer& pixels) {
    // The row loop below reads 64 times 256 bytes straight from the buffer, so any other size has
    // to be turned away first.
    if (pixels.size() != kIconBytes) return std::nullopt;
    std::string raw;
    // Each scanline is one filter byte followed by 64 pixels of 4 bytes, which makes 64 * 257 =
    // 16448 bytes.
    raw.reserve(64 * (1 + 256));
    for (int row = 0; row < 64; ++row) {
        raw += '\0';  // filter: none
        raw.append(reinterpret_cast<const char*>(pixels.data()) + row * 256, 256);
    }
    // A 16 KiB window and a smaller hash suffice for 16 KiB of pixels and keep
    // the deflate state small (no fresh mapping of pages for every icon).
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 14, 6, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can take all
    // the input and end the stream without a loop that grows the buffer.
    std::string packed(deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    const int status = deflate(&z, Z_FINISH);
    // The buffer was sized for the worst case; without this cut the IDAT chunk would carry
    // trailing zero bytes.
    packed.resize(z.total_out);
    deflateEnd(&z);
    // Any other status means the stream did not end, and its bytes would not form a complete
    // image. The check follows deflateEnd so that the zlib state is released on this path too.
    if (status != Z_STREAM_END) return std::nullopt;
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put_u32(header, 64);
    put_u32(header, 64);
    header += '\x08';  // bit depth
    header += '\x06';  // RGBA
    header += '\0';    // compression
    header += '\0';    // filter
    header += '\0';    // no interlace
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    return png;
}

void unpremultiply_rgba(IconBuffer& pixels) {
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        const unsigned a = pixels[i + 3];
        // Zero alpha would divide by zero below, and full alpha leaves the channels as they are.
        if (a == 0 || a == 255) continue;
        for (int c = 0; c < 3; ++c) {
            // Adding a / 2 rounds to nearest: channel 64 at alpha 128 gives (16320 + 64) / 128 =
            // 128. A channel larger than its alpha overshoots, as 200 at alpha 100 gives 510,
            // which the next line caps.
            unsigned v = (pixels[i + c] * 255u + a / 2) / a;
            pixels[i + c] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
        }
    }
}

namespace {
// Both icon getters end here, so a buffer they return has exactly kIconBytes bytes and straight
// alpha. A failed drawing and one of the wrong size both become none.
std::optional<IconBuffer> finish_icon(std::optional<platform::DrawnIcon> drawn) {
    if (!drawn || drawn->size() != kIconBytes) return std::nullopt;
    IconBuffer pixels = std::move(*drawn);
    unpremultiply_rgba(pixels);
    return pixels;
}
}  // namespace

InstalledApps::InstalledApps(const platform::Ports& ports)
    : workspace_(ports.workspace), system_info_(ports.system_info), files_(ports.file_system) {}

std::optional<IconBuffer> InstalledApps::icon_rgba_for_path(const std::string& path) {
    QM_ASSERT_MAIN_THREAD();
    return finish_icon(workspace_->draw_file_icon(path));
}

std::optional<IconBuffer> InstalledApps::icon_rgba_for_pid(std::int32_t pid) {
    QM_ASSERT_MAIN_THREAD();
    return finish_icon(workspace_->draw_application_icon(pid));
}

void walk_app_folders(platform::FileSystem& files, const fs::path& folder, bool descend,
                      std::vector<fs::path>& found) {
    // Only the reading uses the host path. The results are built from folder, so callers get
    // system paths even when the two differ.
    const fs::path host = files.host_path(folder);
    DIR* dir = ::opendir(host.c_str());
    // A folder that is missing or cannot be opened adds nothing and is no error; a home folder
    // often has no Applications folder.
    if (!dir) return;
    std::size_t seen = 0;
    while (seen < 1000) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Every entry except the two dot names counts towards the limit, bundle or not. A nested
        // listing starts its own count.
        ++seen;
        fs::path path = folder / name;
        // The name alone decides, and a bundle is never entered, so applications nested inside
        // another bundle are not found.
        if (has_app_extension_any_case(name)) {
            found.push_back(path);
            continue;
        }
        if (!descend) continue;
        bool is_dir;
        // Some file systems leave d_type unknown, and only then is the extra lstat paid for. As
        // lstat does not follow links, a symbolic link to a folder is skipped on both branches.
        if (entry->d_type != DT_UNKNOWN) {
            is_dir = entry->d_type == DT_DIR;
        } else {
            struct stat st {};
            is_dir = ::lstat((host / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        // Passing false stops the recursion after one level: "/Applications/Utilities/X.app" is
        // found, a bundle one folder deeper is not.
        if (is_dir) walk_app_folders(files, path, false, found);
    }
    ::closedir(dir);
}

// Compares without regard to case, by file name without ".app" or by bundle identifier; one of the
// two is enough. "/Applications/ChatGPT.app" gives the stem "chatgpt" and matches even when no
// identifier could be read.
std::optional<std::size_t> match_known_app(const AppCandidate& candidate) {
    const std::string file = unicode_lower(file_name_of(candidate.path));
    std::optional<std::string> stem;
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".app") == 0)
        stem = file.substr(0, file.size() - 4);
    else if (file == ".app")
        stem = std::string();
    std::optional<std::string> bundle;
    if (candidate.bundle_id) bundle = unicode_lower(*candidate.bundle_id);
    // The table's names and identifiers, lower-cased once.
    struct LoweredRow {
        std::vector<std::string> app_names, bundle_ids;
    };
    // Index i here must mean the same application as index i in known_apps(), because the scan
    // compares the returned index with table positions.
    static const std::vector<LoweredRow> lowered = [] {
        std::vector<LoweredRow> rows;
        for (const auto& row : known_apps()) {
            LoweredRow r;
            for (const char* n : row.app_names) r.app_names.push_back(unicode_lower(n));
            for (const char* id : row.bundle_ids) r.bundle_ids.push_back(unicode_lower(id));
            rows.push_back(std::move(r));
        }
        return rows;
    }();
    // The first row that fits wins, so an identifier match in an earlier row beats a name match in
    // a later one.
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        if (stem)
            for (const auto& name : lowered[i].app_names)
                if (*stem == name) return i;
        if (bundle)
            for (const auto& id : lowered[i].bundle_ids)
                if (*bundle == id) return i;
    }
    return std::nullopt;
}

std::optional<std::string> InstalledApps::app_icon_data_url(
    runtime::MainQueue& main, const std::vector<std::optional<std::string>>& paths) {
    for (const auto& path : paths) {
        if (!path) continue;
        // The lambda may capture path by reference because run_sync returns only after the drawing
        // is done.
        auto icon = main.run_sync([&] { return icon_rgba_for_path(*path); });
        if (!icon || icon->size() != kIconBytes) continue;
        bool visible = false;
        // Alpha is every fourth byte, starting at 3. A fully transparent drawing counts as no
        // icon, and the next path gets its turn.
        for (std::size_t i = 3; i < icon->size(); i += 4)
            if ((*icon)[i] != 0) {
                visible = true;
                break;
            }
        if (!visible) continue;
        auto png = encode_png_rgba64(*icon);
        if (!png) continue;
        return "data:image/png;base64," + util::base64_encode(*png);
    }
    return std::nullopt;
}

// The order carries through to the scan: when an application is in several folders, the copy in
// the earlier folder is asked for its icon first.
std::vector<fs::path> application_folders(const std::optional<fs::path>& home) {
    std::vector<fs::path> folders = {"/Applications", "/System/Applications"};
    if (home) folders.push_back(*home / "Applications");
    return folders;
}

util::Json InstalledApps::scan_installed_apps_in(runtime::MainQueue& main,
                                                 const std::vector<fs::path>& folders) {
    std::vector<fs::path> found;
    for (const auto& folder : folders) walk_app_folders(*files_, folder, true, found);
    auto& workspace = *workspace_;
    std::vector<AppCandidate> candidates;
    candidates.reserve(found.size());
    for (const auto& path : found) {
        AppCandidate c;
        c.path = util::utf8_lossy(path.native());
        c.bundle_id = cfstring_to_string(workspace.bundle_identifier_at(c.path));
        candidates.push_back(std::move(c));
    }
    // Runs parallel to candidates: rows[i] is the table row of candidates[i], or none for an
    // application the table does not know.
    std::vector<std::optional<std::size_t>> rows;
    rows.reserve(candidates.size());
    for (const auto& c : candidates) rows.push_back(match_known_app(c));

    util::Json out = util::Json::array();
    const auto& table = known_apps();
    for (std::size_t r = 0; r < table.size(); ++r) {
        const auto& row = table[r];
        bool installed = false;
        std::optional<std::string> icon;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (rows[i] != r) continue;
            installed = true;
            // Several copies may belong to one row. Once one has given an icon the others are not
            // drawn, which saves a round trip to the main thread for each.
            if (!icon) icon = app_icon_data_url(main, {candidates[i].path});
        }
        util::Json app = util::Json::object();
        app["id"] = row.id;
        app["name"] = row.name;
        app["installed"] = installed;
        app["icon"] = icon ? util::Json(*icon) : util::Json(nullptr);
        util::Json process_names = util::Json::array();
        for (const char* exe : row.windows_executables) process_names.push_back(exe);
        // Bundle names join the executables in lower case, so "chatgpt" lists "chatgpt.exe" and
        // "chatgpt". The bundle identifiers below keep the spelling of the table.
        for (const char* name : row.app_names) process_names.push_back(unicode_lower(name));
        app["processNames"] = std::move(process_names);
        util::Json bundle_ids = util::Json::array();
        for (const char* id : row.bundle_ids) bundle_ids.push_back(id);
        app["bundleIds"] = std::move(bundle_ids);
        out.push_back(std::move(app));
    }
    return out;
}

util::Json InstalledApps::scan_installed_apps(runtime::MainQueue& main) {
    std::optional<fs::path> home;
    // An unset or empty HOME falls back to the user database. If that has no answer either, only
    // the two system-wide folders are scanned.
    if (const char* h = std::getenv("HOME"); h && *h)
        home = fs::path(h);
    else if (auto db = system_info_->user_db_home())
        home = fs::path(*db);
    return scan_installed_apps_in(main, application_folders(home));
}

util::Result<util::Json> InstalledApps::installed_apps_list(runtime::MainQueue& main) {
    try {
        return scan_installed_apps(main);
    } catch (...) {
        return util::make_error("installed apps unavailable");
    }
}

}  // namespace quillmorne::macos
