// quillmorne-standin: the stand-in of the maker's service for a local run.
//
//   quillmorne-standin --port PORT --ca-file PATH [--update-key-file PATH
//                      [--update-version VERSION]] [--library-file PATH] [--demo]
//
// Makes a fresh test authority, writes its CA certificate to PATH (0644: a
// certificate is public), serves on 127.0.0.1:PORT (0: any free port), prints
// the origin on one line of standard output and runs until SIGINT or SIGTERM.
// The default account (below) signs in on both roads. With an update key
// file it also makes an update signing key pair and writes the public key
// file there; with a version it offers a release of that version, signed
// with that key, on the "development" channel. With a library file the
// library is kept in it between runs. --demo adds content for trying every
// road (demo.h): providers, a team, knowledge pages, a calendar feed.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "standin/calendar_area.h"
#include "standin/demo.h"
#include "standin/library_area.h"
#include "standin/meetings_area.h"
#include "standin/standin.h"
#include "standin/updates_area.h"
#include "standin/ws_area.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: quillmorne-standin --port PORT --ca-file PATH [--update-key-file PATH "
                 "[--update-version VERSION]] [--library-file PATH] [--demo]\n");
    return 2;
}

bool write_file(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return false;
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    long port = -1;
    std::string ca_file;
    std::string update_key_file;
    std::string update_version;
    std::string library_file;
    bool demo = false;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (std::strcmp(option, "--demo") == 0) {
            demo = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (std::strcmp(option, "--port") == 0) {
            char* end = nullptr;
            port = std::strtol(value, &end, 10);
            if (end == value || *end != '\0' || port < 0 || port > 65535) return usage();
        } else if (std::strcmp(option, "--ca-file") == 0) {
            ca_file = value;
        } else if (std::strcmp(option, "--update-key-file") == 0) {
            update_key_file = value;
        } else if (std::strcmp(option, "--update-version") == 0) {
            update_version = value;
        } else if (std::strcmp(option, "--library-file") == 0) {
            library_file = value;
        } else {
            return usage();
        }
    }
    if (port < 0 || ca_file.empty()) return usage();
    if (!update_version.empty() && update_key_file.empty()) return usage();

    // The signals are taken by sigwait below, on this thread; blocked before
    // the server's threads exist, so none of them receives one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        using namespace quillmorne::standin;
        Server server(make_test_authority());
        server.serve_one_origin();  // the local run's profile names one host
        auto meetings = install_meetings_area(server);
        auto calendars = install_calendar_area(server);
        UpdatesArea updates;
        server.add_routes(updates.routes());
        LibraryArea library;
        const bool kept = !library_file.empty() && library.keep_in(library_file);
        if (demo) add_demo_content(server, library, *calendars, !kept);
        library.install(server);
        WsArea sessions(server);
        // The meeting sessions' tickets come from the meetings area.
        sessions.set_meeting_ticket_check([meetings](const std::string& ticket) {
            const auto issued = meetings->tickets();
            return std::find(issued.begin(), issued.end(), ticket) != issued.end();
        });
        server.start(static_cast<std::uint16_t>(port));
        if (!write_file(ca_file, server.authority().ca_pem)) {
            std::fprintf(stderr, "quillmorne-standin: cannot write %s\n", ca_file.c_str());
            return 1;
        }
        if (!update_key_file.empty()) {
            const SigningKey key = make_signing_key();
            if (!write_file(update_key_file, public_key_file(key))) {
                std::fprintf(stderr, "quillmorne-standin: cannot write %s\n",
                             update_key_file.c_str());
                return 1;
            }
            if (!update_version.empty())
                updates.offer("development", signed_release(key, update_version));
        }
        const Account account = Server::default_account();
        std::fprintf(stderr, "quillmorne-standin: e-mail sign-in as %s / %s\n",
                     account.email.c_str(), account.password.c_str());
        if (demo)
            std::fprintf(stderr, "quillmorne-standin: demo team ID %s; calendar feed %s%s\n",
                         kDemoTeamId, server.origin().c_str(), kDemoCalendarPath);
        std::printf("%s\n", server.origin().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop_signals, &sig);
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillmorne-standin: %s\n", e.what());
        return 1;
    }
    return 0;
}
