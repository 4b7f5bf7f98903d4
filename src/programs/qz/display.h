// qz's progress display: a thread that draws one line on standard error
// when a file starts and redraws it four times a second while the file
// runs, then erases it, and the summary or OK line that -v asks for.
#ifndef QZ_PROGRAMS_QZ_DISPLAY_H
#define QZ_PROGRAMS_QZ_DISPLAY_H

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "options.h"
#include "qzfile/container.h"

// What the display thread shows, and how it is stopped.
struct Display {
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    const char* name = nullptr;
    uint64_t size = 0;  // of the input, when size_known
    bool size_known = false;
    Mode mode = COMPRESS;
    const qz_progress* progress = nullptr;
    std::chrono::steady_clock::time_point start;
    std::thread thread;
    bool running = false;
};

// The line shown `seconds` into the run, at most `limit` characters, in
// `line` (limit + 1 bytes; not terminated); returns its length.
// "  42%      12.3 MB/s  NAME", or with the input's size unknown
// "     12.3 MB      12.3 MB/s  NAME"; the percentage is of the input
// taken, the bytes and their rate those written when decompressing, those
// read when compressing. A name too long for the line is cut, never in the
// middle of a UTF-8 character.
size_t progress_line(const Display* d, double seconds, char* line, size_t limit);

// Starts the thread on the input `name` with status `st`, run in `mode`.
// The display is a courtesy: without a thread for it, d->running stays
// false and the run goes on without it.
void start_display(Display* d, const char* name, const struct stat* st, const qz_progress* progress, Mode mode);

// Stops the thread and erases its line.
void stop_display(Display* d);

// Erases the progress line, if one is shown, so that a message starts at
// the beginning of an empty line.
void end_progress_line();

// "FILE: 768771 -> 230112 bytes (2.394 bits/byte)", in the direction of the
// run, bits per byte always compressed over original; "FILE: OK" for a test.
void print_summary(const char* name, Mode mode, const qz_stats* stats);

#endif
