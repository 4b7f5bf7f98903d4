#include "display.h"

#include <cstdio>
#include <system_error>

#include "programs/temp_file.h"

// Four updates a second read as live without flooding a log under -v.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);

// `finished`: the whole input has been taken, whatever the counter says
// of trailing fields.
static void show_progress(const Display* d, bool finished) {
    uint64_t done = d->progress->bytes_in.load(std::memory_order_relaxed);
    if (finished && d->size_known) done = d->size;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - d->start).count();
    double rate = seconds > 0 ? double(done) / 1e6 / seconds : 0;
    if (d->size_known) {
        unsigned percent = d->size ? unsigned(done >= d->size ? 100 : done * 100 / d->size) : 100;
        std::fprintf(stderr, "\r%3u%% %9.1f MB/s  %s", percent, rate, d->name);
    } else {
        std::fprintf(stderr, "\r%9.1f MB %9.1f MB/s  %s", double(done) / 1e6, rate, d->name);
    }
    std::fflush(stderr);
    set_stderr_line_open(true);
}

static void run_display(Display* d) {
    // Only main's thread takes the fatal signals (temp_file.h).
    block_fatal_signals();
    std::unique_lock<std::mutex> hold(d->lock);
    while (!d->wake.wait_for(hold, PROGRESS_INTERVAL, [d] { return d->done; })) show_progress(d, false);
}

void start_display(Display* d, const char* name, const struct stat* st, const qz_progress* progress) {
    d->name = name;
    d->size = uint64_t(st->st_size);
    d->size_known = S_ISREG(st->st_mode);
    d->progress = progress;
    d->start = std::chrono::steady_clock::now();
    try {
        d->thread = std::thread(run_display, d);
        d->running = true;
    } catch (const std::system_error&) {
        d->running = false;
    }
}

void stop_display(Display* d, bool finished) {
    {
        std::lock_guard<std::mutex> hold(d->lock);
        d->done = true;
    }
    d->wake.notify_one();
    d->thread.join();
    if (finished) show_progress(d, true);
    end_progress_line();
}

void end_progress_line() {
    if (stderr_line_open()) std::fputc('\n', stderr);
    set_stderr_line_open(false);
}

void print_summary(const char* name, Mode mode, const qz_stats* stats) {
    uint64_t from = mode == COMPRESS ? stats->original_bytes : stats->compressed_bytes;
    uint64_t to = mode == COMPRESS ? stats->compressed_bytes : stats->original_bytes;
    std::fprintf(stderr, "%s: %llu -> %llu bytes", name, (unsigned long long)from, (unsigned long long)to);
    if (stats->original_bytes)
        std::fprintf(stderr, " (%.3f bits/byte)",
                     8.0 * double(stats->compressed_bytes) / double(stats->original_bytes));
    std::fputc('\n', stderr);
}
