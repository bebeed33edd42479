#include "shell/driver/line_source.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "util/os.h"

namespace quillmorne::shell::driver {
namespace {

class FdSource final : public LineSource {
  public:
    FdSource(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {
        if (int wake[2]; ::pipe2(wake, O_CLOEXEC) == 0) {
            wake_read_.reset(wake[0]);
            wake_write_.reset(wake[1]);
        }
    }

    std::optional<Line> next_line() override {
        for (;;) {
            if (stopped_) return std::nullopt;
            if (auto line = take_buffered()) return line;
            if (eof_) return take_last();
            if (!fill()) return std::nullopt;
        }
    }

    std::vector<Line> next_lines() override {
        std::vector<Line> lines;
        for (;;) {
            if (stopped_) return {};
            while (auto line = take_buffered()) lines.push_back(std::move(*line));
            if (!lines.empty()) return lines;
            if (eof_) {
                if (auto last = take_last()) lines.push_back(std::move(*last));
                return lines;
            }
            if (!fill()) return {};
        }
    }

    void stop() override {
        stopped_ = true;
        const char byte = 1;
        if (wake_write_) [[maybe_unused]]
            auto n = ::write(wake_write_.get(), &byte, 1);
    }

  private:
    // The next whole line of what was read, or nullopt once none is left (the
    // partial rest then moves to the front: one move per read, not per line).
    std::optional<Line> take_buffered() {
        const auto nl = buffer_.find('\n', scanned_);
        if (nl == std::string::npos) {
            buffer_.erase(0, start_);
            start_ = 0;
            scanned_ = buffer_.size();
            if (buffer_.size() > max_line_) {
                // Skip the rest of this line; the caller hears about it once.
                discarding_ = true;
                buffer_.clear();
                scanned_ = 0;
            }
            return std::nullopt;
        }
        // The limit holds for the whole line, also the part that came with
        // its line end.
        const bool too_long = discarding_ || nl - start_ > max_line_;
        Line line{too_long ? std::string() : buffer_.substr(start_, nl - start_), too_long};
        discarding_ = false;
        start_ = scanned_ = nl + 1;
        return line;
    }

    // At the end of input: a last line without a line end still counts.
    std::optional<Line> take_last() {
        if (buffer_.empty() && !discarding_) return std::nullopt;
        const bool too_long = discarding_ || buffer_.size() > max_line_;
        Line line{too_long ? std::string() : std::move(buffer_), too_long};
        buffer_.clear();
        start_ = scanned_ = 0;
        discarding_ = false;
        return line;
    }

    // Waits for input and appends what one read gives; false once stop() woke it.
    bool fill() {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, wake_read_ ? 2 : 1, -1);
        if (ready < 0) {
            if (errno != EINTR) eof_ = true;
            return true;
        }
        if (wake_read_ && fds[1].revents != 0) return false;
        if (fds[0].revents == 0) return true;
        char chunk[64 * 1024];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) {
            eof_ = true;
            return true;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;  // the caller's; never closed here
    std::size_t max_line_;
    util::UniqueFd wake_read_, wake_write_;  // stop() wakes a waiting read
    std::string buffer_;
    std::size_t start_ = 0;    // where the lines not yet taken begin
    std::size_t scanned_ = 0;  // searched for a line end up to here
    bool eof_ = false;
    bool discarding_ = false;
    std::atomic<bool> stopped_{false};
};

class StreamSource final : public LineSource {
  public:
    StreamSource(std::istream& in, std::size_t max_line) : in_(in), max_line_(max_line) {}
    std::optional<Line> next_line() override {
        if (stopped_) return std::nullopt;
        std::string text;
        if (!std::getline(in_, text)) return std::nullopt;
        if (text.size() > max_line_) return Line{{}, true};
        return Line{std::move(text), false};
    }
    // Further lines go along while the stream has them buffered: reading on
    // could block.
    std::vector<Line> next_lines() override {
        std::vector<Line> lines;
        while (auto line = next_line()) {
            lines.push_back(std::move(*line));
            if (in_.rdbuf() == nullptr || in_.rdbuf()->in_avail() <= 0) break;
        }
        return lines;
    }
    void stop() override { stopped_ = true; }

  private:
    std::istream& in_;
    std::size_t max_line_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

std::vector<Line> LineSource::next_lines() {
    std::vector<Line> lines;
    if (auto line = next_line()) lines.push_back(std::move(*line));
    return lines;
}

std::unique_ptr<LineSource> fd_source(int fd, std::size_t max_line) {
    return std::make_unique<FdSource>(fd, max_line);
}

std::unique_ptr<LineSource> stream_source(std::istream& in, std::size_t max_line) {
    return std::make_unique<StreamSource>(in, max_line);
}

}  // namespace quillmorne::shell::driver
