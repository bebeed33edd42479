#include "shell/driver/line_source.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/os.h"

namespace quillmorne::shell::driver {
namespace {

class FdSource final : public LineSource {
  public:
    explicit FdSource(int fd) : fd_(fd) {
        if (int wake[2]; ::pipe2(wake, O_CLOEXEC) == 0) {
            wake_read_.reset(wake[0]);
            wake_write_.reset(wake[1]);
        }
    }

    std::optional<Line> next_line() override {
        char chunk[64 * 1024];
        for (;;) {
            if (stopped_) return std::nullopt;
            const auto nl = buffer_.find('\n', scanned_);
            if (nl != std::string::npos) {
                Line line{buffer_.substr(0, nl), discarding_};
                buffer_.erase(0, nl + 1);
                scanned_ = 0;
                if (discarding_) line.text.clear();
                discarding_ = false;
                return line;
            }
            scanned_ = buffer_.size();
            if (buffer_.size() > kMaxLine) {
                // Skip the rest of this line; the caller hears about it once.
                discarding_ = true;
                buffer_.clear();
                scanned_ = 0;
            }
            if (eof_) {
                if (buffer_.empty() && !discarding_) return std::nullopt;
                Line line{std::move(buffer_), discarding_};
                if (discarding_) line.text.clear();
                buffer_.clear();
                discarding_ = false;
                return line;
            }
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            const int ready = ::poll(fds, wake_read_ ? 2 : 1, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                eof_ = true;
                continue;
            }
            if (wake_read_ && fds[1].revents != 0) return std::nullopt;
            if (fds[0].revents == 0) continue;
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void stop() override {
        stopped_ = true;
        const char byte = 1;
        if (wake_write_) [[maybe_unused]]
            auto n = ::write(wake_write_.get(), &byte, 1);
    }

  private:
    int fd_;                                 // the caller's; never closed here
    util::UniqueFd wake_read_, wake_write_;  // stop() wakes a waiting read
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
    bool discarding_ = false;
    std::atomic<bool> stopped_{false};
};

class StreamSource final : public LineSource {
  public:
    explicit StreamSource(std::istream& in) : in_(in) {}
    std::optional<Line> next_line() override {
        if (stopped_) return std::nullopt;
        std::string text;
        if (!std::getline(in_, text)) return std::nullopt;
        if (text.size() > kMaxLine) return Line{{}, true};
        return Line{std::move(text), false};
    }
    void stop() override { stopped_ = true; }

  private:
    std::istream& in_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<LineSource> fd_source(int fd) { return std::make_unique<FdSource>(fd); }

std::unique_ptr<LineSource> stream_source(std::istream& in) {
    return std::make_unique<StreamSource>(in);
}

}  // namespace quillmorne::shell::driver
