// A second process writing the log: <tag> <lines> <line bytes incl. time stamp>.
// Like the app, it fixes the log folder from the data directory first.
#include <cstdlib>
#include <string>

#include "environment/environment.h"
#include "logging/log.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string tag = argv[1];
    const int lines = std::atoi(argv[2]);
    const std::size_t bytes = static_cast<std::size_t>(std::atoi(argv[3]));
    const std::size_t stamp = 26;  // "[YYYY-MM-DD HH:MM:SS.mmm] "
    std::string message = tag + " ";
    message.resize(bytes - stamp, 'x');
    quillmorne::logging::init_log_file({quillmorne::environment::data_dir() / "logs", nullptr});
    for (int i = 0; i < lines; ++i) quillmorne::logging::append_log_line(message);
    return 0;
}
