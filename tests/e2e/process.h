/*
 * Starts a program with its three standard streams on pipes, then lets a test write lines to it,
 * read its output line by line and collect its exit status. Reading goes through pump(), which
 * fills one buffer per stream; next_line() cuts lines from the output buffer, and wait_exit()
 * keeps pumping so that the child cannot stall on a full pipe. A failed pipe or spawn throws
 * nothing and leaves pid_ at -1, so a test asks started() first. The destructor kills and reaps a
 * child whose exit was not yet collected.
 */
#pragma once
// The real binary as a child process: standard input, output and error on
// pipes, an environment of the test's choosing, and waits with deadlines.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quillmorne::testing {

class Child {
  public:
    Child(const std::string& binary, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env) {
        int in[2], out[2], err[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child. The copies that dup2 makes at
        // 0, 1 and 2 do not carry the flag, so those survive the exec.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            bool replaced = false;
            // The "=" is part of the match, so overriding HOME drops "HOME=/root" but keeps
            // "HOMEPAGE=x".
            for (const auto& [k, v] : env) replaced |= entry.rfind(k + "=", 0) == 0;
            if (!replaced) env_text.push_back(entry);
        }
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        // These pointers refer to the strings inside env_text, so it must not grow or change from
        // here until the spawn.
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> all_args{binary};
        all_args.insert(all_args.end(), args.begin(), args.end());
        for (auto& a : all_args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Child() {
        close_input();
        // Once status_ is set the process has been reaped and its number may belong to another
        // one, so no signal is sent.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
        if (stderr_ >= 0) ::close(stderr_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        std::string text = line + "\n";
        const char* p = text.data();
        std::size_t left = text.size();
        // A write may take only part of the text, hence the loop. After close_input() this sends
        // nothing, and a failed write drops the rest silently.
        while (left > 0 && stdin_ >= 0) {
            auto n = ::write(stdin_, p, left);
            if (n <= 0) return;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void close_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // The next output line, or nullopt when none came before the deadline or
    // the output ended. Standard error is collected meanwhile.
    std::optional<std::string> next_line(
        std::chrono::milliseconds patience = std::chrono::seconds(8)) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (true) {
            // One read can bring several lines: "a\nb\n" yields "a" now and "b" on the next call
            // without touching the pipe. A last piece with no newline stays in the buffer and is
            // not returned.
            if (auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
                auto line = out_buffer_.substr(0, nl);
                out_buffer_.erase(0, nl + 1);
                return line;
            }
            if (!pump(deadline)) return std::nullopt;
        }
    }

    // Waits for the exit; nullopt after the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds patience = std::chrono::seconds(8)) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!status_) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // Death by signal is reported as a shell does: SIGKILL, 9, gives 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            // Short slices of 20 ms alternate reading with checking for the exit.
            pump(std::min(deadline,
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        }
        // Output written just before the exit may still be in the pipes. It is drained until 50 ms
        // bring no more standard output, and next_line() can still return those lines.
        while (pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
        }
        return status_;
    }
    const std::string& error_output() const { return err_buffer_; }

  private:
    // Reads whatever arrives on standard output or error before the deadline;
    // false when nothing came (time-out, or both closed).
    bool pump(std::chrono::steady_clock::time_point deadline) {
        while (true) {
            pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Zero milliseconds left still allows one poll that does not block.
            if (left.count() < 0 || (stdout_ < 0 && stderr_ < 0)) return false;
            if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
            bool got = false;
            for (int i = 0; i < 2; ++i) {
                int& fd = i == 0 ? stdout_ : stderr_;
                if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char chunk[4096];
                auto n = ::read(fd, chunk, sizeof chunk);
                // End of stream or an error retires the descriptor; poll ignores negative ones, so
                // the other stream is still served.
                if (n <= 0) {
                    ::close(fd);
                    fd = -1;
                    continue;
                }
                (i == 0 ? out_buffer_ : err_buffer_).append(chunk, static_cast<std::size_t>(n));
                // Only standard output ends the wait. Error text is stored and the loop goes on
                // towards the same deadline.
                got = got || i == 0;
            }
            if (got) return true;
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string out_buffer_, err_buffer_;
    // Empty until wait_exit() reaps the child, then kept, so later calls return the same value.
    std::optional<int> status_;
};

}  // namespace quillmorne::testing
