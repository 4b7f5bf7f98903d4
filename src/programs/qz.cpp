// qz [OPTION]... [FILE]...: compresses each FILE to FILE.qz beside it, or
// with -d decompresses FILE.qz back to FILE, with the options and habits of
// gzip, xz and zstd. This file does the command line, the files, the
// progress display and the messages; the pipelines are the compressor's
// (qzfile/container.h).
//
// The trap: no half-made file may ever appear under a final name. Each
// output is written to a temporary file created exclusively beside it and
// renamed into place only once the pipeline has finished (and verified) it;
// a failure removes it, and so does SIGINT, SIGTERM or SIGHUP, whose handler
// can only unlink a name it finds ready in a fixed buffer. That buffer is
// written only while those signals are blocked and while no other thread of
// this program can take them.
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "file_io.h"
#include "qzfile/container.h"

#ifndef QZ_VERSION
#define QZ_VERSION "unknown"
#endif

static const char* const SUFFIX = ".qz";
constexpr size_t SUFFIX_LENGTH = 3;
static const char* const STDIN_NAME = "(stdin)";
static const char* const STDOUT_NAME = "(stdout)";
// More threads than this is a typing error rather than a machine. Any
// count above the processors runs as many threads as there are processors.
constexpr unsigned long MAX_THREADS = 1024;
// Four updates a second read as live without flooding a log under -v.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);

// A format: the block sizes come from the compressor's limits.
static const char USAGE[] =
    "Usage: qz [OPTION]... [FILE]...\n"
    "Compresses each FILE to FILE.qz beside it, or with -d decompresses each\n"
    "FILE.qz to FILE; FILE itself is kept. With no FILE, or when FILE is -,\n"
    "reads standard input and writes standard output.\n"
    "\n"
    "  -d, --decompress        decompress\n"
    "  -c, --stdout            write to standard output\n"
    "  -k, --keep              keep each FILE (the default)\n"
    "      --rm                remove each FILE once its output is in place\n"
    "  -f, --force             overwrite existing outputs; write compressed data\n"
    "                          to a terminal\n"
    "  -t, --test              check the integrity of each FILE; write nothing\n"
    "  -l, --list              list the blocks and sizes of each FILE\n"
    "  -T, --threads=N         use N threads (0, the default: one per core)\n"
    "  -B, --block-size=SIZE   compress in blocks of SIZE bytes; K and M mean\n"
    "                          KiB and MiB (%s to %s, default %s)\n"
    "  -v, --verbose           show progress and a summary even when standard\n"
    "                          error is not a terminal\n"
    "  -q, --quiet             show no progress and no summary\n"
    "  -h, --help              show this help and exit\n"
    "  -V, --version           show the version and exit\n"
    "\n"
    "Progress goes to standard error when it is a terminal. An output appears\n"
    "under its name only when complete and verified; it takes the mode, owner\n"
    "and times of its input.\n"
    "\n"
    "Exit status: 0 on success, 1 if any FILE failed (with a message on\n"
    "standard error), 2 for a usage error. SIGINT, SIGTERM and SIGHUP remove\n"
    "the unfinished output and exit with 128 plus the signal's number.\n";

enum Mode { COMPRESS, DECOMPRESS, TEST, LIST };

struct Settings {
    Mode mode = COMPRESS;
    bool to_stdout = false, force = false, remove_input = false;
    int verbosity = 1;                                   // 0 with -q, 2 with -v
    bool show_display = false;                           // progress and summary
    qz_options options = {QZ_DEFAULT_BLOCK_SIZE, 0, 0};  // threads: one a processor
};

// --- Signals --------------------------------------------------------------

static sigset_t fatal_signals;
static char temp_in_progress[PATH_MAX];
static volatile sig_atomic_t have_temp = 0;
static volatile sig_atomic_t progress_line_open = 0;

static void on_fatal_signal(int sig) {
    if (have_temp) unlink(temp_in_progress);
    if (progress_line_open) {
        ssize_t ignored = write(STDERR_FILENO, "\n", 1);
        (void)ignored;
    }
    _exit(128 + sig);
}

static void install_signal_handlers() {
    const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
    sigemptyset(&fatal_signals);
    for (int sig : SIGNALS) sigaddset(&fatal_signals, sig);
    for (int sig : SIGNALS) {
        struct sigaction old_action;
        // A signal ignored by whoever started the program (nohup) stays so.
        if (sigaction(sig, nullptr, &old_action) == 0 && old_action.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = on_fatal_signal;
        action.sa_mask = fatal_signals;
        sigaction(sig, &action, nullptr);
    }
}

// Forgets the temporary file with the signals blocked, so that the handler
// never unlinks a name that has since come to mean another file.
static void forget_temp(bool remove) {
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &fatal_signals, &old_mask);
    if (remove) unlink(temp_in_progress);
    have_temp = 0;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// --- Progress -------------------------------------------------------------

// What the display thread shows, and how main stops it.
struct Display {
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    const char* name;
    uint64_t size;  // of the input, when size_known
    bool size_known;
    const qz_progress* progress;
    std::chrono::steady_clock::time_point start;
};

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
    progress_line_open = 1;
}

static void run_display(Display* d) {
    // Only main's thread takes the fatal signals (see the trap above).
    pthread_sigmask(SIG_BLOCK, &fatal_signals, nullptr);
    std::unique_lock<std::mutex> hold(d->lock);
    while (!d->wake.wait_for(hold, PROGRESS_INTERVAL, [d] { return d->done; })) show_progress(d, false);
}

static void stop_display(Display* d, std::thread* thread) {
    {
        std::lock_guard<std::mutex> hold(d->lock);
        d->done = true;
    }
    d->wake.notify_one();
    thread->join();
}

// Ends the progress line so that a message or summary starts on its own.
static void end_progress_line() {
    if (progress_line_open) std::fputc('\n', stderr);
    progress_line_open = 0;
}

// "FILE: 768771 -> 230112 bytes (2.394 bits/byte)", in the direction of the
// run; bits per byte always compressed over original.
static void print_summary(const char* name, Mode mode, const qz_stats* stats) {
    uint64_t from = mode == COMPRESS ? stats->original_bytes : stats->compressed_bytes;
    uint64_t to = mode == COMPRESS ? stats->compressed_bytes : stats->original_bytes;
    std::fprintf(stderr, "%s: %llu -> %llu bytes", name, (unsigned long long)from, (unsigned long long)to);
    if (stats->original_bytes)
        std::fprintf(stderr, " (%.3f bits/byte)",
                     8.0 * double(stats->compressed_bytes) / double(stats->original_bytes));
    std::fputc('\n', stderr);
}

// --- Files ----------------------------------------------------------------

struct Input {
    FILE* file;
    const char* name;  // for messages
    struct stat st;
    bool is_stdin;
};

// Opens the input once and takes everything else from that descriptor, so
// that what is checked is what is read.
static bool open_input(const char* path, Input* in) {
    in->is_stdin = std::strcmp(path, "-") == 0;
    in->name = in->is_stdin ? STDIN_NAME : path;
    int fd = STDIN_FILENO;
    if (!in->is_stdin) {
        // Non-blocking, so that a FIFO given as FILE is refused rather than
        // waited on.
        fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return fail_errno(path, errno);
    }
    if (fstat(fd, &in->st) != 0) {
        int err = errno;
        if (!in->is_stdin) close(fd);
        return fail_errno(in->name, err);
    }
    if (in->is_stdin) {
        in->file = stdin;
        return true;
    }
    if (!S_ISREG(in->st.st_mode)) {
        close(fd);
        return fail(path, S_ISDIR(in->st.st_mode) ? "is a directory, not a regular file; ignored"
                                                  : "not a regular file; ignored");
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !(in->file = fdopen(fd, "rb"))) {
        int err = errno;
        close(fd);
        return fail_errno(path, err);
    }
    return true;
}

struct Output {
    FILE* file;        // null when nothing is written
    std::string name;  // the final name, or STDOUT_NAME
    bool is_temp;      // written under temp_in_progress
};

// Creates the temporary file beside `name`: ".NAME.XXXXXX" in the same
// directory, so that the rename stays within one file system.
static bool create_temp_output(const std::string& name, Output* out) {
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    // Room for the dot and the six random characters within NAME_MAX.
    std::string base = name.substr(dir.size()).substr(0, NAME_MAX - 8);
    std::string pattern = dir + "." + base + ".XXXXXX";
    if (pattern.size() >= sizeof temp_in_progress) return fail_errno(name.c_str(), ENAMETOOLONG);

    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &fatal_signals, &old_mask);
    std::memcpy(temp_in_progress, pattern.c_str(), pattern.size() + 1);
    int fd = mkstemp(temp_in_progress);
    int err = errno;
    if (fd >= 0) have_temp = 1;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (fd < 0) return fail_errno(name.c_str(), err);
    out->file = fdopen(fd, "wb");
    if (!out->file) {
        err = errno;
        close(fd);
        forget_temp(true);
        return fail_errno(name.c_str(), err);
    }
    out->name = name;
    out->is_temp = true;
    return true;
}

static void discard_temp_output(Output* out) {
    if (out->file) std::fclose(out->file);
    out->file = nullptr;
    forget_temp(true);
}

// Puts the temporary file in place under out->name. Without `replace` a
// file that has appeared there since the check before the run is kept: a
// hard link cannot overwrite, and a file system without hard links falls
// back to the rename.
static bool place_output(const Output* out, bool replace) {
    const char* name = out->name.c_str();
    errno = 0;
    if (!replace && link(temp_in_progress, name) == 0) {
        forget_temp(true);
        return true;
    }
    int err = errno;
    if (!replace && err == EEXIST) {
        forget_temp(true);
        return fail(name, "already exists; not overwritten");
    }
    if (!replace && err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
        forget_temp(true);
        return fail_errno(name, err);
    }
    // The rename and the forgetting are one step for the handler.
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &fatal_signals, &old_mask);
    errno = 0;
    int renamed = rename(temp_in_progress, name);
    err = errno;
    if (renamed != 0) unlink(temp_in_progress);
    have_temp = 0;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return renamed == 0 || fail_errno(name, err);
}

// Gives the output its input's owner, mode and times, closes it and puts
// it in place. The owner is taken only where permitted; a failure to set
// the mode or times leaves the temporary file's private mode 0600 and does
// not fail the run, as a file system without them (FAT, say) still holds
// the data.
static bool commit_output(Output* out, const struct stat* source, bool replace) {
    int fd = fileno(out->file);
    errno = 0;
    if (std::fflush(out->file) != 0) {
        int err = errno;
        discard_temp_output(out);
        return fail_errno(out->name.c_str(), err);
    }
    // The owner first: changing it may clear the set-user-ID bits.
    if (fchown(fd, source->st_uid, source->st_gid) != 0) {
        int ignored = fchown(fd, uid_t(-1), source->st_gid);
        (void)ignored;
    }
    int ignored = fchmod(fd, source->st_mode & 07777);
    (void)ignored;
    const struct timespec times[2] = {source->st_atim, source->st_mtim};
    ignored = futimens(fd, times);
    errno = 0;
    int closed = std::fclose(out->file);
    out->file = nullptr;
    if (closed != 0) {
        int err = errno;
        discard_temp_output(out);
        return fail_errno(out->name.c_str(), err);
    }
    return place_output(out, replace);
}

// Standard output is flushed here so that a write error is this file's.
static bool finish_stdout(Output* out) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail_errno(STDOUT_NAME, errno);
    out->file = nullptr;
    return true;
}

// The name a decompressed FILE.qz is written under, or false when FILE
// does not end in .qz (or has nothing before it).
static bool decompressed_name(const char* path, std::string* name) {
    size_t length = std::strlen(path);
    if (length <= SUFFIX_LENGTH || std::strcmp(path + length - SUFFIX_LENGTH, SUFFIX) != 0 ||
        path[length - SUFFIX_LENGTH - 1] == '/')
        return false;
    name->assign(path, length - SUFFIX_LENGTH);
    return true;
}

static bool report(const qz_result& r, const char* input_name, const char* output_name) {
    if (r.status == QZ_READ_FAILED) return fail_errno(input_name, r.sys_errno);
    if (r.status == QZ_WRITE_FAILED) return fail_errno(output_name, r.sys_errno);
    if (r.status == QZ_NO_THREAD) {
        std::string reason = std::string(qz_status_message(r.status)) + ": " + std::strerror(r.sys_errno);
        return fail(input_name, reason.c_str());
    }
    return fail(input_name, qz_status_message(r.status));
}

// --- One file in each mode ----------------------------------------------

static bool process_file(const Settings& settings, const char* path) {
    Mode mode = settings.mode;
    Input in;
    if (!open_input(path, &in)) return false;
    if (mode != COMPRESS && isatty(fileno(in.file))) return fail(in.name, "compressed data not read from a terminal");

    Output out = {nullptr, STDOUT_NAME, false};
    bool ok = true;
    if (mode == TEST) {
        // Nothing is written.
    } else if (settings.to_stdout || in.is_stdin) {
        if (mode == COMPRESS && !settings.force && isatty(STDOUT_FILENO))
            ok = fail(STDOUT_NAME, "compressed data not written to a terminal; use -f to force");
        out.file = stdout;
    } else {
        std::string name;
        if (mode == COMPRESS) {
            name = std::string(path) + SUFFIX;
        } else {
            decompressed_name(path, &name);  // checked with the command line
        }
        struct stat existing;
        if (!settings.force && lstat(name.c_str(), &existing) == 0) {
            ok = fail(name.c_str(), "already exists; not overwritten");
        } else {
            ok = create_temp_output(name, &out);
        }
    }
    if (!ok) {
        if (!in.is_stdin) std::fclose(in.file);
        return false;
    }

    qz_progress progress;
    qz_stats stats;
    std::memset(&stats, 0, sizeof stats);
    Display display;
    display.name = in.name;
    display.size = uint64_t(in.st.st_size);
    display.size_known = S_ISREG(in.st.st_mode);
    display.progress = &progress;
    display.start = std::chrono::steady_clock::now();
    // The display is a courtesy: without a thread for it the run goes on
    // without it.
    std::thread display_thread;
    bool show_display = settings.show_display;
    if (show_display) {
        try {
            display_thread = std::thread(run_display, &display);
        } catch (const std::system_error&) {
            show_display = false;
        }
    }

    qz_result r = mode == COMPRESS ? qz_compress(in.file, out.file, &settings.options, &progress, &stats)
                                   : qz_decompress(in.file, out.file, settings.options.threads, &progress, &stats);

    if (show_display) {
        stop_display(&display, &display_thread);
        if (r.status == QZ_OK) show_progress(&display, true);
        end_progress_line();
    }
    if (!in.is_stdin) std::fclose(in.file);

    if (r.status != QZ_OK) {
        if (out.is_temp) discard_temp_output(&out);
        return report(r, in.name, out.name.c_str());
    }
    if (out.is_temp) {
        if (!commit_output(&out, &in.st, settings.force)) return false;
    } else if (out.file) {
        if (!finish_stdout(&out)) return false;
    }
    if (show_display) print_summary(in.name, mode, &stats);
    if (settings.remove_input && out.is_temp) {
        errno = 0;
        if (unlink(path) != 0) return fail_errno(path, errno);
    }
    return true;
}

// What little this program allocates itself (names, a thread's state) may
// fail too: the file's temporary output is removed and the run goes on with
// the next file.
static bool process_file_or_fail(const Settings& settings, const char* path) {
    try {
        return process_file(settings, path);
    } catch (const std::exception&) {
        if (have_temp) forget_temp(true);
        end_progress_line();
        return fail(std::strcmp(path, "-") == 0 ? STDIN_NAME : path, "not enough memory");
    }
}

static void print_list_header() {
    std::printf("%8s %14s %14s %8s %9s %10s  %s\n", "Blocks", "Original", "Compressed", "Ratio", "Bits/byte",
                "Histograms", "Name");
}

// Ratio is original over compressed; the histograms' share is of the
// compressed size.
static void print_list_line(const qz_stats& s, const char* name) {
    char ratio[32] = "-", bits[32] = "-", share[32] = "-";
    if (s.original_bytes && s.compressed_bytes) {
        std::snprintf(ratio, sizeof ratio, "%.3f", double(s.original_bytes) / double(s.compressed_bytes));
        std::snprintf(bits, sizeof bits, "%.3f", 8.0 * double(s.compressed_bytes) / double(s.original_bytes));
    }
    if (s.compressed_bytes)
        std::snprintf(share, sizeof share, "%.1f%%", 100.0 * double(s.histogram_bytes) / double(s.compressed_bytes));
    std::printf("%8llu %14llu %14llu %8s %9s %10s  %s\n", (unsigned long long)s.blocks,
                (unsigned long long)s.original_bytes, (unsigned long long)s.compressed_bytes, ratio, bits, share, name);
}

static bool list_file(const char* path, qz_stats* total) {
    Input in;
    if (!open_input(path, &in)) return false;
    if (isatty(fileno(in.file))) return fail(in.name, "compressed data not read from a terminal");
    qz_stats stats;
    std::memset(&stats, 0, sizeof stats);
    qz_result r = qz_list(in.file, &stats);
    if (!in.is_stdin) std::fclose(in.file);
    if (r.status != QZ_OK) return report(r, in.name, STDOUT_NAME);
    print_list_line(stats, in.name);
    total->blocks += stats.blocks;
    total->original_bytes += stats.original_bytes;
    total->compressed_bytes += stats.compressed_bytes;
    total->histogram_bytes += stats.histogram_bytes;
    return true;
}

// --- The command line -----------------------------------------------------

static int usage_error(const char* message, const char* what) {
    std::fprintf(stderr, "qz: %s", message);
    if (what) std::fprintf(stderr, " '%s'", what);
    std::fputs("\nTry 'qz --help'.\n", stderr);
    return 2;
}

// A block size as -B takes it: "4M", "1K", "1536".
static std::string size_text(uint32_t bytes) {
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + "M";
    if (bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + "K";
    return std::to_string(bytes);
}

// Digits, then nothing, K/KiB or M/MiB; false for anything else or a size
// out of range.
static bool parse_block_size(const char* text, uint32_t* size) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno) return false;
    unsigned shift = 0;
    if (!std::strcmp(end, "K") || !std::strcmp(end, "k") || !std::strcmp(end, "KiB")) {
        shift = 10;
    } else if (!std::strcmp(end, "M") || !std::strcmp(end, "m") || !std::strcmp(end, "MiB")) {
        shift = 20;
    } else if (*end) {
        return false;
    }
    if (value > QZ_MAX_BLOCK_SIZE >> shift) return false;
    value <<= shift;
    if (value < QZ_MIN_BLOCK_SIZE) return false;
    *size = uint32_t(value);
    return true;
}

static bool parse_threads(const char* text, uint32_t* threads) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno || *end || value > MAX_THREADS) return false;
    *threads = uint32_t(value);
    return true;
}

enum { OPTION_RM = 256 };

static const char* const SHORT_OPTIONS = ":dckftlvqT:B:hV";
static const struct option LONG_OPTIONS[] = {
    {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'},
    {"stdout", no_argument, nullptr, 'c'},
    {"to-stdout", no_argument, nullptr, 'c'},
    {"keep", no_argument, nullptr, 'k'},
    {"rm", no_argument, nullptr, OPTION_RM},
    {"force", no_argument, nullptr, 'f'},
    {"test", no_argument, nullptr, 't'},
    {"list", no_argument, nullptr, 'l'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"threads", required_argument, nullptr, 'T'},
    {"block-size", required_argument, nullptr, 'B'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The option getopt_long stopped at, as the user wrote it: a short option
// by its letter (it may sit inside a group such as -dx), a long one by its
// word.
static std::string offending_option(int option, char** argv) {
    if (option > 0 && option < 256 && std::strchr(SHORT_OPTIONS, option) == nullptr)
        return std::string("-") + char(option);
    const char* word = argv[optind - 1];
    if (std::strncmp(word, "--", 2) == 0) return std::string(word).substr(0, std::strcspn(word, "="));
    return std::string("-") + char(option);
}

// Help and version go to standard output, whose failure is reported as any
// other.
static int print_to_stdout_and_exit(int printed) {
    errno = 0;
    if (printed >= 0 && std::fflush(stdout) == 0) return 0;
    fail_errno(STDOUT_NAME, errno);
    return 1;
}

int main(int argc, char** argv) {
    if (!start_program("qz")) return 1;
    Settings settings;
    opterr = 0;  // the messages are this program's own
    int c;
    while ((c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
            case 'd':
                settings.mode = DECOMPRESS;
                break;
            case 'c':
                settings.to_stdout = true;
                break;
            case 'k':
                settings.remove_input = false;
                break;
            case OPTION_RM:
                settings.remove_input = true;
                break;
            case 'f':
                settings.force = true;
                break;
            case 't':
                settings.mode = TEST;
                break;
            case 'l':
                settings.mode = LIST;
                break;
            case 'v':
                settings.verbosity = 2;
                break;
            case 'q':
                settings.verbosity = 0;
                break;
            case 'T':
                if (!parse_threads(optarg, &settings.options.threads)) {
                    std::string message = "thread count must be 0 to " + std::to_string(MAX_THREADS) + ", not";
                    return usage_error(message.c_str(), optarg);
                }
                break;
            case 'B':
                if (!parse_block_size(optarg, &settings.options.block_size)) {
                    std::string message = "block size must be " + size_text(QZ_MIN_BLOCK_SIZE) + " to " +
                                          size_text(QZ_MAX_BLOCK_SIZE) + " (" + std::to_string(QZ_MIN_BLOCK_SIZE) +
                                          " to " + std::to_string(QZ_MAX_BLOCK_SIZE) + " bytes), not";
                    return usage_error(message.c_str(), optarg);
                }
                break;
            case 'h':
                return print_to_stdout_and_exit(std::printf(USAGE, size_text(QZ_MIN_BLOCK_SIZE).c_str(),
                                                            size_text(QZ_MAX_BLOCK_SIZE).c_str(),
                                                            size_text(QZ_DEFAULT_BLOCK_SIZE).c_str()));
            case 'V':
                return print_to_stdout_and_exit(std::printf("qz %s\n", QZ_VERSION));
            case ':':
                return usage_error("missing argument to", offending_option(optopt, argv).c_str());
            default: {
                // A known option that was given an argument, or an unknown one.
                bool known = optopt == OPTION_RM || (optopt > 0 && std::strchr(SHORT_OPTIONS, optopt));
                return usage_error(known ? "takes no argument:" : "unknown option",
                                   offending_option(optopt, argv).c_str());
            }
        }
    }
    settings.show_display =
        settings.mode != LIST && (settings.verbosity == 2 || (settings.verbosity == 1 && isatty(STDERR_FILENO)));

    static const char* const STDIN_ONLY[] = {"-"};
    const char* const* files = argc > optind ? argv + optind : STDIN_ONLY;
    int file_count = argc > optind ? argc - optind : 1;
    // A name that cannot be decompressed to a file is a mistake in the
    // command, found before any file is touched.
    if (settings.mode == DECOMPRESS && !settings.to_stdout) {
        std::string name;
        for (int i = 0; i < file_count; i++)
            if (std::strcmp(files[i], "-") != 0 && !decompressed_name(files[i], &name)) {
                std::fprintf(stderr, "qz: %s: name does not end in .qz; use -c to decompress it to standard output\n",
                             files[i]);
                std::fputs("Try 'qz --help'.\n", stderr);
                return 2;
            }
    }

    install_signal_handlers();
    bool all_ok = true;
    if (settings.mode == LIST) {
        qz_stats total;
        std::memset(&total, 0, sizeof total);
        int listed = 0;
        print_list_header();
        for (int i = 0; i < file_count; i++) {
            if (list_file(files[i], &total)) {
                listed++;
            } else {
                all_ok = false;
            }
        }
        if (listed > 1) {
            char name[32];
            std::snprintf(name, sizeof name, "(%d files)", listed);
            print_list_line(total, name);
        }
    } else {
        for (int i = 0; i < file_count; i++) all_ok = process_file_or_fail(settings, files[i]) && all_ok;
    }
    errno = 0;
    if (std::fflush(stdout) != 0) all_ok = fail_errno(STDOUT_NAME, errno);
    return all_ok ? 0 : 1;
}
