// qz's progress display: a thread that redraws one line on standard error
// four times a second while a file runs, and the summary after it.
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
    const qz_progress* progress = nullptr;
    std::chrono::steady_clock::time_point start;
    std::thread thread;
    bool running = false;
};

// Starts the thread on the input `name` with status `st`. The display is a
// courtesy: without a thread for it, d->running stays false and the run
// goes on without it.
void start_display(Display* d, const char* name, const struct stat* st, const qz_progress* progress);

// Stops the thread, shows the line once more with the whole input taken
// when `finished`, and ends it.
void stop_display(Display* d, bool finished);

// Ends the progress line so that a message or summary starts on its own.
void end_progress_line();

// "FILE: 768771 -> 230112 bytes (2.394 bits/byte)", in the direction of the
// run; bits per byte always compressed over original.
void print_summary(const char* name, Mode mode, const qz_stats* stats);

#endif
