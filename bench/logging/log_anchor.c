/* The anchor of the log writer's figure: what appending one line with a
 * rotation check costs at the least. One O_APPEND descriptor, an fstat for the
 * size before each line, one write of a line of the same length and shape as
 * BM_AppendLogLine's, and a truncate where the writer would rotate. Prints
 * "<lines per second of wall time> <lines per second of CPU time>".
 * Usage: bench_logging_anchor <folder> <lines> */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <folder> <lines>\n", argv[0]);
        return 2;
    }
    const long lines = atol(argv[2]);
    char path[4096];
    snprintf(path, sizeof path, "%s/anchor.log", argv[1]);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const char line[] =
        "[2025-03-07 09:04:05.250] [overlay-health] state=visible showId=42 generation=7 "
        "reason=render_ack lateByMs=12 ok=true\n";
    struct timespec t0, t1, c0, c1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    for (long i = 0; i < lines; ++i) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size >= 0x500000) (void)ftruncate(fd, 0);
        if (write(fd, line, sizeof line - 1) != (ssize_t)(sizeof line - 1)) return 1;
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    const double cpu = (double)(c1.tv_sec - c0.tv_sec) + (double)(c1.tv_nsec - c0.tv_nsec) / 1e9;
    printf("%.0f %.0f\n", (double)lines / wall, (double)lines / cpu);
    close(fd);
    unlink(path);
    return 0;
}
