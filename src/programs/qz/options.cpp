#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "programs/file_io.h"

#ifndef QZ_VERSION
#define QZ_VERSION "unknown"
#endif

// More threads than this is a typing error rather than a machine. Any
// count above the processors runs as many threads as there are processors.
constexpr unsigned long MAX_THREADS = 1024;

// The block size of each level, -1 to -9: the memory of a compressor and
// of a decompressor grows with it, and the size of the output falls (the
// figures are in docs/performance.md).
static const uint32_t LEVEL_BLOCK_SIZE[10] = {
    0, 256u << 10, 512u << 10, 1u << 20, 1536u << 10, 2u << 20, 2560u << 10, 3u << 20, 3584u << 10, 4u << 20,
};

// One screen, grouped as the peers group theirs. A format: the block sizes
// come from the compressor's limits and the levels' table.
static const char USAGE[] =
    "Usage: qz [OPTION]... [FILE]...\n"
    "Compress each FILE to FILE.qz beside it, or with -d decompress FILE.qz to FILE;\n"
    "FILE is kept. With no FILE, or FILE -, read standard input to standard output.\n"
    "Run as unqz it decompresses (-d), as qzcat it decompresses to standard output.\n"
    "\n"
    "Operation modes:\n"
    "  -z, --compress     compress (the default)   -t, --test   check each FILE\n"
    "  -d, --decompress   decompress               -l, --list   list blocks, sizes\n"
    "  --analyze          where each FILE's bits go: a table; --json; --plot DIR: SVG\n"
    "Operation modifiers:\n"
    "  -c, --stdout       write to standard output  -o FILE  write to FILE, one input\n"
    "  -k, --keep         keep each FILE (the default)   --rm  remove it when done\n"
    "  -f, --force        overwrite outputs; write compressed data to a terminal\n"
    "  -r, --recursive    go into the directories among the FILEs\n"
    "  -S, --suffix=.SUF  use .SUF for compressed files instead of .qz\n"
    "  -1 .. -9           block size %s .. %s; --fast is -1, --best -9, the default\n"
    "  -B, --block-size=SIZE  SIZE bytes, K or M for KiB or MiB, %s to %s;\n"
    "                     of -B and a level, the last one given counts\n"
    "  -T, --threads=N    use N threads (0, the default: one per processor)\n"
    "Other options:\n"
    "  -v, --verbose      a summary of each FILE (-t: OK)  -q, --quiet  no progress\n"
    "  -h, --help         show this help and exit       -V, --version\n"
    "Progress shows on a terminal. QZ_OPT holds options read before the command's.\n"
    "Exit status: 0 success, 1 a FILE failed or was skipped, 2 usage error.\n";

// Where the options being read come from, for the messages: "" for the
// command line.
static const char* option_source = "";

static int usage_error(const char* message, const char* what) {
    std::fprintf(stderr, "qz: %s%s", option_source, message);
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

enum { OPTION_RM = 256, OPTION_FAST, OPTION_BEST, OPTION_ANALYZE, OPTION_JSON, OPTION_PLOT };

static const char* const SHORT_OPTIONS = ":dzckftlvqrT:B:S:o:hV123456789";
static const struct option LONG_OPTIONS[] = {
    {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'},
    {"compress", no_argument, nullptr, 'z'},
    {"stdout", no_argument, nullptr, 'c'},
    {"to-stdout", no_argument, nullptr, 'c'},
    {"keep", no_argument, nullptr, 'k'},
    {"rm", no_argument, nullptr, OPTION_RM},
    {"force", no_argument, nullptr, 'f'},
    {"test", no_argument, nullptr, 't'},
    {"list", no_argument, nullptr, 'l'},
    {"analyze", no_argument, nullptr, OPTION_ANALYZE},
    {"json", no_argument, nullptr, OPTION_JSON},
    {"plot", required_argument, nullptr, OPTION_PLOT},
    {"recursive", no_argument, nullptr, 'r'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"threads", required_argument, nullptr, 'T'},
    {"block-size", required_argument, nullptr, 'B'},
    {"suffix", required_argument, nullptr, 'S'},
    {"fast", no_argument, nullptr, OPTION_FAST},
    {"best", no_argument, nullptr, OPTION_BEST},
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
        case 'S':
            if (!*optarg || std::strchr(optarg, '/'))
                return usage_error("suffix must be one or more characters without '/', not", optarg);
            settings->suffix = optarg;
            return RUN_FILES;
        case 'o':
            settings->output = std::strcmp(optarg, "-") == 0 ? nullptr : optarg;
            settings->to_stdout = settings->output == nullptr;
            return RUN_FILES;
        case 'h':
            return print_to_stdout_and_exit(
                std::printf(USAGE, size_text(LEVEL_BLOCK_SIZE[1]).c_str(), size_text(LEVEL_BLOCK_SIZE[9]).c_str(),
                            size_text(QZ_MIN_BLOCK_SIZE).c_str(), size_text(QZ_MAX_BLOCK_SIZE).c_str()));
        case 'V':
            return print_to_stdout_and_exit(std::printf("qz %s\n", QZ_VERSION));
        case ':':
            return usage_error("missing argument to", offending_option(optopt, argv).c_str());
        default: {
            // A known option that was given an argument, or an unknown one.
            bool known =
                (optopt >= OPTION_RM && optopt <= OPTION_BEST) || (optopt > 0 && std::strchr(SHORT_OPTIONS, optopt));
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
        case 'z':
            settings->mode = COMPRESS;
            break;
        case 'r':
            settings->recursive = true;
            break;
        case OPTION_FAST:
        case OPTION_BEST:
            settings->options.block_size = LEVEL_BLOCK_SIZE[c == OPTION_FAST ? 1 : 9];
            break;
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            settings->options.block_size = LEVEL_BLOCK_SIZE[c - '0'];
            break;
        case 'c':
            settings->to_stdout = true;
            settings->output = nullptr;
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
        case OPTION_ANALYZE:
            settings->mode = ANALYZE;
            break;
        case OPTION_JSON:
            settings->json = true;
            break;
        case OPTION_PLOT:
            settings->plot_dir = optarg;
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

// The options of one argument vector into `settings`: RUN_FILES, or the
// exit status.
static int take_options(int argc, char** argv, Settings* settings) {
    int c;
    while ((c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        int status = take_option(c, argv, settings);
        if (status != RUN_FILES) return status;
    }
    return RUN_FILES;
}

// QZ_OPT: options split on blanks, as if written before the command
// line's; a name there is refused, as it would be compressed by every run.
static int take_environment_options(const char* program, Settings* settings) {
    const char* text = std::getenv("QZ_OPT");
    if (!text) return RUN_FILES;
    static std::vector<std::string> words;  // -o and -S keep pointers into them
    for (const char* at = text; *at;) {
        size_t blank = std::strspn(at, " \t\n");
        size_t word = std::strcspn(at + blank, " \t\n");
        if (word) words.emplace_back(at + blank, word);
        at += blank + word;
    }
    std::vector<char*> args = {const_cast<char*>(program)};
    for (std::string& word : words) args.push_back(&word[0]);
    args.push_back(nullptr);
    option_source = "QZ_OPT: ";
    optind = 0;  // getopt starts afresh on each vector
    int status = take_options(int(args.size() - 1), args.data(), settings);
    if (status == RUN_FILES && optind < int(args.size() - 1))
        status = usage_error("holds options only, not", args[optind]);
    option_source = "";
    optind = 0;
    return status;
}

int parse_command_line(int argc, char** argv, Settings* settings) {
    opterr = 0;  // the messages are this program's own
    const char* slash = std::strrchr(argv[0], '/');
    const char* program = slash ? slash + 1 : argv[0];
    if (!std::strcmp(program, "unqz") || !std::strcmp(program, "qzcat")) settings->mode = DECOMPRESS;
    if (!std::strcmp(program, "qzcat")) settings->to_stdout = true;
    int status = take_environment_options(argv[0], settings);
    if (status == RUN_FILES) status = take_options(argc, argv, settings);
    if (status != RUN_FILES) return status;
    if (settings->json && settings->mode != ANALYZE) return usage_error("--json goes with --analyze", nullptr);
    if (settings->plot_dir && settings->mode != ANALYZE) return usage_error("--plot goes with --analyze", nullptr);
    bool pipeline = settings->mode != LIST && settings->mode != ANALYZE;
    settings->show_display = pipeline && settings->verbosity >= 1 && isatty(STDERR_FILENO);
    settings->show_summary = pipeline && settings->verbosity == 2;

    static const char* const STDIN_ONLY[] = {"-"};
    settings->files = argc > optind ? argv + optind : STDIN_ONLY;
    settings->file_count = argc > optind ? argc - optind : 1;
    if (settings->output && settings->file_count > 1 && settings->mode != TEST && settings->mode != LIST &&
        settings->mode != ANALYZE) {
        std::string message = "-o names one output, and " + std::to_string(settings->file_count) + " FILEs are given:";
        return usage_error(message.c_str(), settings->output);
    }
    return RUN_FILES;
}

bool decompressed_name(const char* path, std::string* name, const char* suffix) {
    size_t length = std::strlen(path), suffix_length = std::strlen(suffix);
    if (length <= suffix_length || std::strcmp(path + length - suffix_length, suffix) != 0 ||
        path[length - suffix_length - 1] == '/')
        return false;
    name->assign(path, length - suffix_length);
    return true;
}
