#include "meeting/capture/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace quillmorne::meeting::capture {

namespace fs = std::filesystem;

namespace {
std::string errno_text(int err) { return std::generic_category().message(err); }
}  // namespace

util::Status RecordingSlot::open(const fs::path& data_dir) {
    std::lock_guard lock(mutex_);
    if (recording_) return {};
    const fs::path folder = data_dir / kRecordingFolder;
    auto dir = util::open_private_dir(folder, util::DirCreate::WithParents);
    if (!dir) return util::make_error("recording folder: " + dir.error());
    auto frames = util::open_private_dir(folder / "frames", util::DirCreate::Folder);
    if (!frames) return util::make_error("recording folder: " + frames.error());
    const int fd = ::openat(dir->get(), "audio.pcm",
                            O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return util::make_error("recording file: " + errno_text(errno));
    ::fchmod(fd, 0600);
    auto recording = std::make_unique<Recording>();
    recording->folder = folder;
    recording->file = util::UniqueFd(fd);
    recording_ = std::move(recording);
    return {};
}

std::unique_ptr<Recording> RecordingSlot::take() {
    std::lock_guard lock(mutex_);
    return std::move(recording_);
}

bool RecordingSlot::restore(std::unique_ptr<Recording> recording) {
    std::lock_guard lock(mutex_);
    if (recording_ || !recording) return false;
    recording_ = std::move(recording);
    return true;
}

bool RecordingSlot::is_open() const {
    std::lock_guard lock(mutex_);
    return recording_ != nullptr;
}

void RecordingSlot::discard() {
    auto recording = take();
    if (!recording) return;
    const fs::path folder = recording->folder;
    recording.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
}

bool mix_into_file(int fd, const Segment& segment) {
    const std::size_t n = segment.samples.size();
    if (n == 0) return true;
    const std::uint64_t offset = segment.start_ms * 32;
    std::vector<std::uint8_t> bytes(2 * n, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (offset < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 2 * n));
        std::size_t got = 0;
        while (got < want) {
            const ssize_t r =
                ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;  // what is there stays untouched
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto existing = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        const int sum = std::clamp(static_cast<int>(existing) + segment.samples[i], -32768, 32767);
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(sum));
        bytes[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

void mix_segment(RecordingSlot& slot, const Segment& segment) {
    if (segment.samples.empty()) return;
    slot.with_recording([&](Recording& r) {
        if (r.file) (void)mix_into_file(r.file.get(), segment);
    });
}

util::Result<std::shared_ptr<FrameStore>> prepare_frame_store(const fs::path& data_dir) {
    const fs::path folder = data_dir / kFramesFolder;
    std::error_code ec;
    fs::remove_all(folder, ec);
    auto dir = util::open_private_dir(folder, util::DirCreate::WithParents);
    if (!dir) return util::make_error("frame folder: " + dir.error());
    auto store = std::make_shared<FrameStore>();
    store->folder = folder;
    return store;
}

std::string frame_file_name(std::uint64_t at_ms) {
    std::string digits = std::to_string(at_ms);
    if (digits.size() < 10) digits.insert(0, 10 - digits.size(), '0');
    return digits + ".jpg";
}

bool write_private_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    util::UniqueFd owned(fd);
    ::fchmod(fd, 0600);
    return util::write_all(
        fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
    // Never blocks on a pipe or device someone left in the folder: only a
    // regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    util::UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        out.insert(out.end(), buffer, buffer + r);
    }
    return out;
}

void frame_file_path(FrameStore& store, const std::vector<std::uint8_t>& jpeg,
                     std::uint64_t at_ms) {
    const fs::path path = store.folder / frame_file_name(at_ms);
    if (!write_private_file(path, jpeg)) return;
    std::lock_guard lock(store.mutex);
    store.list.emplace_back(at_ms, path);
    while (store.list.size() > kFrameStoreLimit) {
        std::error_code ec;
        fs::remove(store.list.front().second, ec);
        store.list.pop_front();
    }
}

namespace {
std::optional<std::uint64_t> parse_stem(const std::string& name) {
    const auto dot = name.rfind('.');
    std::string_view stem(name.data(), dot == std::string::npos ? name.size() : dot);
    if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
    if (stem.empty()) return std::nullopt;
    for (char c : stem)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
    if (ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
    return value;
}
}  // namespace

std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> list_recording_frames(
    const fs::path& folder) {
    std::vector<std::pair<std::uint64_t, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(folder / "frames", ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto at = parse_stem(it->path().filename().string()))
            found.emplace_back(*at, it->path());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> out;
    for (auto& [at, path] : found)
        if (auto bytes = read_file(path)) out.emplace_back(at, std::move(*bytes));
    return out;
}

std::optional<std::vector<std::uint8_t>> read_recording_flac(const fs::path& folder) {
    return read_file(folder / "audio.flac");
}

}  // namespace quillmorne::meeting::capture
