/*
 * Finds the .app folder around the running executable, reads the version it declares, and swaps a
 * copy of it into the applications folder. The free functions need just a path, a file or a
 * number; the class adds the ports for the executable's path, child processes and file operations.
 * A move first copies to a hidden staging name and then renames, so the long copy leaves an
 * installed app untouched. The older app waits under a second hidden name until the new one is in
 * place, and the exit is requested only after the new copy was opened.
 */
#include "macos/app_bundle.h"

#include <signal.h>

#include <cctype>
#include <cstring>
#include <fstream>

#include "macos/runtime_info.h"

namespace quillmorne::macos {

namespace fs = std::filesystem;

namespace {

// Only the text after the last dot counts, and case matters: "A.app" passes, "A.app.bak" and
// "A.APP" do not. A dot in first place has no stem before it, so ".app" alone fails too.
bool has_app_extension(const fs::path& component) {
    std::string name = component.filename().string();
    if (name.empty() || name == "..") return false;
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 &&
           name.compare(dot + 1, std::string::npos, "app") == 0;
}

std::string os_error_text(const std::error_code& ec) {
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) +
           ")";
}

std::string quoted(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        // Quotes and backslashes get a backslash in front, so a"b shows as "a\"b". This serves the
        // error text alone; the child gets its arguments unquoted.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::optional<std::string> declared_bundle_version(const fs::path& bundle) {
    std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
    if (!in) return std::nullopt;
    // At most 1 MiB is read, and a key beyond that is not found. A shorter file ends the read
    // early, so gcount gives the real length to cut to.
    std::string text(std::size_t{1} << 20, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    constexpr std::string_view kKey = "<key>CFBundleShortVersionString</key>";
    const auto key = text.find(kKey);
    if (key == std::string::npos) return std::nullopt;
    const auto open = text.find("<string>", key);
    if (open == std::string::npos) return std::nullopt;
    // Only blanks between the key and its value.
    for (auto i = key + kKey.size(); i < open; ++i)
        if (!std::isspace(static_cast<unsigned char>(text[i]))) return std::nullopt;
    const auto close = text.find("</string>", open);
    if (close == std::string::npos) return std::nullopt;
    // 8 is the length of "<string>", so the value starts right behind the tag.
    auto value = text.substr(open + 8, close - open - 8);
    // A version is short and plain: digits, letters, dots, dashes, plus signs.
    if (value.empty() || value.size() > 64) return std::nullopt;
    for (unsigned char c : value)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '+') return std::nullopt;
    return value;
}

// A missing port, an executable outside a bundle or an unusable version each fall through to the
// built-in version, so the caller gets no error.
std::string running_version(const platform::Ports& ports) {
    if (ports.system_info && ports.file_system)
        if (auto exe = ports.system_info->executable_path())
            if (auto bundle = bundle_path_of(*exe))
                if (auto version = declared_bundle_version(ports.file_system->host_path(*bundle)))
                    return *version;
    return kClientVersion;
}

std::optional<fs::path> bundle_path_of(const fs::path& executable) {
    fs::path current = executable;
    while (!current.empty()) {
        if (has_app_extension(current)) return current;
        fs::path parent = current.parent_path();
        // The root is its own parent, so without this stop "/" would loop forever. A relative path
        // ends at the empty path instead.
        if (parent == current) break;
        current = parent;
    }
    return std::nullopt;
}

std::string signal_name(int signal) {
    if (signal <= 0) return "unknown signal";
    // The C library gives the name without its prefix ("XFSZ" for 25), and null for real-time,
    // reserved and unknown numbers, which the code below sorts out.
    if (const char* abbreviation = ::sigabbrev_np(signal)) return std::string("SIG") + abbreviation;
    const int rtmin = SIGRTMIN, rtmax = SIGRTMAX;
    if (signal >= rtmin && signal <= rtmax) {
        // As the shell's kill -l names them: from the nearer end.
        if (signal == rtmin) return "SIGRTMIN";
        if (signal == rtmax) return "SIGRTMAX";
        // With a range of 34 to 64, 49 is 15 from both ends and the tie goes to "SIGRTMIN+15"; 50
        // gives "SIGRTMAX-14".
        if (signal - rtmin <= rtmax - signal) return "SIGRTMIN+" + std::to_string(signal - rtmin);
        return "SIGRTMAX-" + std::to_string(rtmax - signal);
    }
    // The ones the C library keeps for itself.
    if (signal < rtmin) return "SIG" + std::to_string(signal);
    return "unknown signal";
}

AppBundle::AppBundle(const platform::Ports& ports)
    : system_info_(ports.system_info), process_(ports.process), files_(ports.file_system) {}

std::optional<fs::path> AppBundle::current_app_bundle_path() {
    auto exe = system_info_->executable_path();
    if (!exe) return std::nullopt;
    return bundle_path_of(*exe);
}

util::Status AppBundle::run_expect_success(const std::vector<std::string>& argv) {
    auto child = process_->spawn(argv, platform::SpawnOptions{});
    if (!child) return util::make_error(child.error());
    auto status = child.value()->wait();
    if (!status) return util::make_error(status.error());
    if (status->success()) return {};
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty()) line += ' ';
        line += quoted(arg);
    }
    // value holds the signal number when the child was killed by one, else its exit status: 9
    // reads "signal: 9 (SIGKILL)" in the first case and "exit status: 9" in the second.
    std::string how = status->signaled ? "signal: " + std::to_string(status->value) + " (" +
                                             signal_name(status->value) + ")"
                                       : "exit status: " + std::to_string(status->value);
    return util::make_error(line + " failed with " + how);
}

util::Status AppBundle::move_to_applications(shell::App& app) {
    auto bundle = current_app_bundle_path();
    if (!bundle) return util::make_error("app bundle not found");
    fs::path name = bundle->filename();
    if (name.empty()) return util::make_error("app bundle has no name");
    const fs::path dir = kApplicationsFolder;
    auto& files = *files_;
    const fs::path target = dir / name;
    // Hidden names built by appending (g++ 12 warns falsely on "." + text).
    auto hidden = [&](const char* suffix) {
        std::string entry = ".";
        entry += name.string();
        entry += suffix;
        return dir / entry;
    };
    // Staging sits beside the target, "/Applications/.A.app.incoming" for "A.app", so installing
    // it is a rename within one folder. Leftovers of an earlier run go first, because ditto would
    // merge into them.
    const fs::path staging = hidden(".incoming");

    (void)files.remove_all(staging);
    // A failed copy returns before the target is touched. A failed attribute removal after it does
    // not stop the move.
    if (auto copied = run_expect_success({"/usr/bin/ditto", bundle->string(), staging.string()});
        !copied)
        return copied;
    (void)run_expect_success({"/usr/bin/xattr", "-dr", "com.apple.quarantine", staging.string()});

    if (!files.exists(target)) {
        if (auto ec = files.rename(staging, target))
            return util::make_error("cannot install " + target.string() + ": " + os_error_text(ec));
    } else {
        const fs::path previous = hidden(".previous");
        (void)files.remove_all(previous);
        // A rename cannot replace a folder that has contents, so the old app must step aside
        // before the new one takes its name.
        if (auto ec = files.rename(target, previous))
            return util::make_error("cannot replace " + target.string() + ": " + os_error_text(ec));
        // On failure the old app is renamed back. If that works, the text names the install error
        // alone.
        if (auto ec = files.rename(staging, target)) {
            std::string text = "cannot install " + target.string() + ": " + os_error_text(ec);
            // The old copy is still under its hidden name: say so, or the
            // person would believe it was put back.
            if (auto back = files.rename(previous, target))
                text += "; cannot restore the previous copy from " + previous.string() + ": " +
                        os_error_text(back);
            return util::make_error(text);
        }
        (void)files.remove_all(previous);
    }
    // The new copy is already installed here, so a failed start returns an error without undoing
    // it and this app keeps running. The -n asks for a new instance although this one still runs.
    if (auto opened = run_expect_success({"/usr/bin/open", "-n", target.string()}); !opened)
        return opened;
    app.exit(0);
    return {};
}

}  // namespace quillmorne::macos
