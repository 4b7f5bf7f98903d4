#include "display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "programs/temp_file.h"

// Four updates a second read as live without costing the run anything.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);
// The terminal's width when it does not tell.
constexpr size_t DEFAULT_COLUMNS = 80;
constexpr size_t LINE_CAPACITY = 512;

// How many characters of the line the screen holds is known only to the
// display thread while it runs, and to end_progress_line once it has
// stopped.
static size_t drawn_length = 0;

// The line stays one column short of the terminal's width, so that it
// never wraps and a carriage return always goes back to its start.
static size_t line_limit() {
    struct winsize size;
    size_t columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col ? size.ws_col : DEFAULT_COLUMNS;
    return std::min(columns - 1, LINE_CAPACITY - 1);
}

size_t progress_line(const Display* d, double seconds, char* line, size_t limit) {
    uint64_t taken = d->progress->bytes_in.load(std::memory_order_relaxed);
    uint64_t counted = d->mode == COMPRESS ? taken : d->progress->bytes_out.load(std::memory_order_relaxed);
    double rate = seconds > 0 ? double(counted) / 1e6 / seconds : 0;
    int length;
    if (d->size_known) {
        unsigned percent = d->size ? unsigned(taken >= d->size ? 100 : taken * 100 / d->size) : 100;
        length = std::snprintf(line, limit + 1, "%3u%% %9.1f MB/s  ", percent, rate);
    } else {
        length = std::snprintf(line, limit + 1, "%9.1f MB %9.1f MB/s  ", double(counted) / 1e6, rate);
    }
    size_t used = length < 0 ? 0 : std::min(size_t(length), limit);
    size_t name_length = std::min(std::strlen(d->name), limit - used);
    while (name_length > 0 && d->name[name_length] != '\0' && (uint8_t(d->name[name_length]) & 0xC0) == 0x80)
        name_length--;
    std::memcpy(line + used, d->name, name_length);
    return used + name_length;
}

// Writes `length` spaces; a failed write is a line that is not shown.
static void put_spaces(size_t length) {
    while (length-- > 0) std::fputc(' ', stderr);
}

static void show_progress(const Display* d) {
    char line[LINE_CAPACITY];
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - d->start).count();
    size_t length = progress_line(d, seconds, line, line_limit());
    std::fputc('\r', stderr);
    std::fwrite(line, 1, length, stderr);
    if (length < drawn_length) {
        put_spaces(drawn_length - length);
        std::fputc('\r', stderr);
        std::fwrite(line, 1, length, stderr);
    } else {
        drawn_length = length;
    }
    std::fflush(stderr);
    set_stderr_line_open(true);
}

static void run_display(Display* d) {
    // Only main's thread takes the fatal signals (temp_file.h).
    block_fatal_signals();
    std::unique_lock<std::mutex> hold(d->lock);
    do show_progress(d);
    while (!d->wake.wait_for(hold, PROGRESS_INTERVAL, [d] { return d->done; }));
}

void start_display(Display* d, const char* name, const struct stat* st, const qz_progress* progress, Mode mode) {
    d->name = name;
    d->size = uint64_t(st->st_size);
    d->size_known = S_ISREG(st->st_mode);
    d->mode = mode;
    d->progress = progress;
    d->start = std::chrono::steady_clock::now();
    try {
        d->thread = std::thread(run_display, d);
        d->running = true;
    } catch (const std::system_error&) {
        d->running = false;
    }
}

void stop_display(Display* d) {
    {
        std::lock_guard<std::mutex> hold(d->lock);
        d->done = true;
    }
    d->wake.notify_one();
    d->thread.join();
    end_progress_line();
}

void end_progress_line() {
    if (stderr_line_open()) {
        std::fputc('\r', stderr);
        put_spaces(drawn_length);
        std::fputc('\r', stderr);
        std::fflush(stderr);
    }
    drawn_length = 0;
    set_stderr_line_open(false);
}

void print_summary(const char* name, Mode mode, const qz_stats* stats) {
    if (mode == TEST) {
        std::fprintf(stderr, "%s: OK\n", name);
        return;
    }
    uint64_t from = mode == COMPRESS ? stats->original_bytes : stats->compressed_bytes;
    uint64_t to = mode == COMPRESS ? stats->compressed_bytes : stats->original_bytes;
    std::fprintf(stderr, "%s: %llu -> %llu bytes", name, (unsigned long long)from, (unsigned long long)to);
    if (stats->original_bytes)
        std::fprintf(stderr, " (%.3f bits/byte)",
                     8.0 * double(stats->compressed_bytes) / double(stats->original_bytes));
    std::fputc('\n', stderr);
}
