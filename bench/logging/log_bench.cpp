// The log writer under load, through several rotations (a rotation happens
// about every 40,000 lines of this size). The folder is fixed as the app
// fixes it at start-up.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logging/log.h"

namespace {

class TempHome {
  public:
    TempHome() {
        std::string templ = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        // mkdtemp needs a writable, null-terminated buffer. The range copy leaves the terminator
        // out, so it is added by hand.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        path_ = ::mkdtemp(buf.data());
        ::setenv("HOME", path_.c_str(), 1);
        quillmorne::logging::init_log_file({path_ / "logs", nullptr});
    }
    ~TempHome() {
        // With an error_code a failed removal is ignored; an exception leaving a destructor would
        // end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

  private:
    std::filesystem::path path_;
};

void BM_AppendLogLine(benchmark::State& state) {
    TempHome home;
    const std::string message =
        "[overlay-health] state=visible showId=42 generation=7 reason=render_ack lateByMs=12 "
        "ok=true";
    for (auto _ : state) quillmorne::logging::append_log_line(message);
    state.SetItemsProcessed(state.iterations());
    // The 27 bytes are what the writer puts around the message: "[2025-03-07 09:04:05.250] " is 26
    // and the newline 1. With the 91-byte message that makes 118 bytes a line.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size() + 27));
}
BENCHMARK(BM_AppendLogLine)->MinTime(2.0)->UseRealTime();

void BM_AppendLogLineFourThreads(benchmark::State& state) {
    static TempHome* home = nullptr;
    // Only thread 0 touches the pointer. The library holds all threads at the loop's start until
    // each has arrived, and at its end until each is done, so the folder outlives every append.
    if (state.thread_index() == 0) home = new TempHome;
    const std::string message = "[paste] outcome=pasted strategy=cmd_v elapsedMs=31";
    for (auto _ : state) quillmorne::logging::append_log_line(message);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete home;
        home = nullptr;
    }
}
BENCHMARK(BM_AppendLogLineFourThreads)->Threads(4)->MinTime(2.0)->UseRealTime();

}  // namespace
