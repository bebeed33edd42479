/*
 * Turns SIGTERM and SIGINT into an exit request on the app's main queue. The handler writes a byte
 * to a process-wide pipe; a watch thread polls that pipe together with a per-object stop pipe and
 * posts the exit. The destructor writes to the stop pipe to end the thread.
 */
#include "shell/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "runtime/runtime.h"

namespace quillmorne::shell {
namespace {

// The handler only writes a byte; the watch thread does the rest. The one
// object in the shell that is process-wide: a signal handler can reach
// nothing else.
int g_signal_pipe[2] = {-1, -1};
std::once_flag g_signal_pipe_once;

extern "C" void on_stop_signal(int) {
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = 1;
    if (g_signal_pipe[1] >= 0) [[maybe_unused]]
        auto n = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

StopSignals::StopSignals(App& app) : app_(app) {
    std::call_once(g_signal_pipe_once, [] {
        // Non-blocking on both ends: a full pipe cannot stall the handler, and the drain loop ends
        // once the pipe is empty.
        if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            g_signal_pipe[0] = g_signal_pipe[1] = -1;
    });
    int stop_pipe[2];
    // Without both pipes no handler is installed and watch_ stays unjoinable, so the destructor
    // does nothing.
    if (g_signal_pipe[0] < 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    stop_read_.reset(stop_pipe[0]);
    stop_write_.reset(stop_pipe[1]);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    watch_ = runtime::OwnedThread::spawn("stop-signals", [this](std::stop_token) {
        for (;;) {
            pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested first, so destruction wins over a signal still waiting in the pipe.
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            char drain[64];
            // Signals that pile up, say three bytes, become one exit request.
            while (::read(g_signal_pipe[0], drain, sizeof drain) > 0) {
            }
            app_.main_queue().post([&app = app_] { app.exit(0); });
        }
    });
}

StopSignals::~StopSignals() {
    if (watch_.joinable()) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(stop_write_.get(), &byte, 1);
        // Short also on the main thread: the watch only posts to it.
        watch_.stop();
    }
}

}  // namespace quillmorne::shell
