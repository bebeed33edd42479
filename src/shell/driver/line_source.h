#pragma once
// Where the driver's input lines come from: a file descriptor (standard
// input) or, in tests, a stream.

#include <cstddef>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmorne::shell::driver {

struct Line {
    std::string text;       // without its line end
    bool too_long = false;  // the line passed the limit and was skipped
};

class LineSource {
  public:
    // Longest line taken (sample buffers travel as JSON arrays).
    static constexpr std::size_t kMaxLine = 64 * 1024 * 1024;

    virtual ~LineSource() = default;
    // Blocks for the next line; nullopt at the end of input or after stop().
    // A last line without a line end still counts. One reader thread only.
    virtual std::optional<Line> next_line() = 0;
    // Blocks for the next line, then adds every further whole line already
    // read, in order, without waiting for more input: one hand-off for all
    // that is there. Empty at the end of input or after stop(). A partial
    // line at the end of what was read waits for the rest. One reader thread.
    virtual std::vector<Line> next_lines();
    // Any thread: makes a waiting next_line() return nullopt.
    virtual void stop() = 0;
};

// Reads the descriptor (not owned) with poll, so stop() ends a wait. A line
// longer than `max_line` bytes (its line end not counted) is skipped and
// reported once as too long.
std::unique_ptr<LineSource> fd_source(int fd, std::size_t max_line = LineSource::kMaxLine);
// Reads the stream (not owned); stop() takes effect at the next line.
std::unique_ptr<LineSource> stream_source(std::istream& in,
                                          std::size_t max_line = LineSource::kMaxLine);

}  // namespace quillmorne::shell::driver
