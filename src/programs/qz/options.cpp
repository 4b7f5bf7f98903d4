#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "programs/file_io.h"

#ifndef QZ_VERSION
#define QZ_VERSION "unknown"
#endif

constexpr size_t SUFFIX_LENGTH = 3;
// More threads than this is a typing error rather than a machine. Any
// count above the processors runs as many threads as there are processors.
constexpr unsigned long MAX_THREADS = 1024;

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
    "  -v, --verbose           show a summary of each FILE done (with -t, an OK)\n"
    "  -q, --quiet             show no progress and no summary\n"
    "  -h, --help              show this help and exit\n"
    "  -V, --version           show the version and exit\n"
    "\n"
    "Progress goes to standard error when it is a terminal, and is erased once\n"
    "each FILE is done. An output appears under its name only when complete\n"
    "and verified; it takes the mode, owner and times of its input.\n"
    "\n"
    "Exit status: 0 on success, 1 if any FILE failed (with a message on\n"
    "standard error), 2 for a usage error. SIGINT, SIGTERM and SIGHUP remove\n"
    "the unfinished output and exit with 128 plus the signal's number.\n";

static int usage_error(const char* message, const char* what) {
    std::fprintf(stderr, "qz: %s", message);
    if (what) std::fprintf(stderr, " '%s'", what);
    std::fputs("\nTry 'qz --help'.\n", stderr);
    return 2;
}

// A block size as -B takes it: "4M", "1K", "1536".
static std::string size_text(uint32_t size) {
    if (size % (1u << 20) == 0) return std::to_string(size >> 20) + "M";
    if (size % (1u << 10) == 0) return std::to_string(size >> 10) + "K";
    return std::to_string(size);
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

// The options that take an argument or end the command.
static int take_valued_option(int c, char** argv, Settings* settings) {
    switch (c) {
        case 'T':
            if (!parse_threads(optarg, &settings->options.threads)) {
                std::string message = "thread count must be 0 to " + std::to_string(MAX_THREADS) + ", not";
                return usage_error(message.c_str(), optarg);
            }
            return RUN_FILES;
        case 'B':
            if (!parse_block_size(optarg, &settings->options.block_size)) {
                std::string message = "block size must be " + size_text(QZ_MIN_BLOCK_SIZE) + " to " +
                                      size_text(QZ_MAX_BLOCK_SIZE) + " (" + std::to_string(QZ_MIN_BLOCK_SIZE) + " to " +
                                      std::to_string(QZ_MAX_BLOCK_SIZE) + " bytes), not";
                return usage_error(message.c_str(), optarg);
            }
            return RUN_FILES;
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
            return usage_error(known ? "takes no argument:" : "unknown option", offending_option(optopt, argv).c_str());
        }
    }
}

// One option as getopt_long returns it: RUN_FILES, or the exit status.
static int take_option(int c, char** argv, Settings* settings) {
    switch (c) {
        case 'd':
            settings->mode = DECOMPRESS;
            break;
        case 'c':
            settings->to_stdout = true;
            break;
        case 'k':
            settings->remove_input = false;
            break;
        case OPTION_RM:
            settings->remove_input = true;
            break;
        case 'f':
            settings->force = true;
            break;
        case 't':
            settings->mode = TEST;
            break;
        case 'l':
            settings->mode = LIST;
            break;
        case 'v':
            settings->verbosity = 2;
            break;
        case 'q':
            settings->verbosity = 0;
            break;
        default:
            return take_valued_option(c, argv, settings);
    }
    return RUN_FILES;
}

int parse_command_line(int argc, char** argv, Settings* settings) {
    opterr = 0;  // the messages are this program's own
    int c;
    while ((c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        int status = take_option(c, argv, settings);
        if (status != RUN_FILES) return status;
    }
    settings->show_display = settings->mode != LIST && settings->verbosity >= 1 && isatty(STDERR_FILENO);
    settings->show_summary = settings->mode != LIST && settings->verbosity == 2;

    static const char* const STDIN_ONLY[] = {"-"};
    settings->files = argc > optind ? argv + optind : STDIN_ONLY;
    settings->file_count = argc > optind ? argc - optind : 1;
    if (settings->mode == DECOMPRESS && !settings->to_stdout) {
        std::string name;
        for (int i = 0; i < settings->file_count; i++) {
            const char* file = settings->files[i];
            if (std::strcmp(file, "-") != 0 && !decompressed_name(file, &name)) {
                std::fprintf(stderr, "qz: %s: name does not end in .qz; use -c to decompress it to standard output\n",
                             file);
                std::fputs("Try 'qz --help'.\n", stderr);
                return 2;
            }
        }
    }
    return RUN_FILES;
}

bool decompressed_name(const char* path, std::string* name) {
    size_t length = std::strlen(path);
    if (length <= SUFFIX_LENGTH || std::strcmp(path + length - SUFFIX_LENGTH, SUFFIX) != 0 ||
        path[length - SUFFIX_LENGTH - 1] == '/')
        return false;
    name->assign(path, length - SUFFIX_LENGTH);
    return true;
}
