// qz's command line: the options, their checks and messages, the help and
// the version.
#ifndef QZ_PROGRAMS_QZ_OPTIONS_H
#define QZ_PROGRAMS_QZ_OPTIONS_H

#include <string>

#include "qzfile/container.h"

// A compressed file's suffix, and the names the messages give the standard
// streams (standard input is FILE "-").
inline const char* const SUFFIX = ".qz";
inline const char* const STDIN_NAME = "(stdin)";
inline const char* const STDOUT_NAME = "(stdout)";

enum Mode { COMPRESS, DECOMPRESS, TEST, LIST, ANALYZE };

struct Settings {
    Mode mode = COMPRESS;
    bool to_stdout = false, force = false, remove_input = false;
    bool recursive = false;                              // -r: directories walked
    bool json = false;                                   // --json, with --analyze
    const char* plot_dir = nullptr;                      // --plot DIR, with --analyze
    int verbosity = 1;                                   // 0 with -q, 2 with -v
    bool show_display = false;                           // progress, on a terminal
    bool show_summary = false;                           // a line for each file done, with -v
    const char* suffix = SUFFIX;                         // -S
    const char* output = nullptr;                        // -o FILE, not "-"
    qz_options options = {QZ_DEFAULT_BLOCK_SIZE, 0, 0};  // threads: one a processor
    const char* const* files = nullptr;                  // "-" alone when none is given
    int file_count = 0;
};

// What parse_command_line returns when the run goes on.
constexpr int RUN_FILES = -1;

// Fills `settings` from the options of the environment variable QZ_OPT,
// then from the command line; invoked as unqz it starts as -d, as qzcat as
// -dc. Returns RUN_FILES, or the exit status when the command is done: 0
// after the help or the version, 1 when they cannot be written, 2 for a
// usage error, with its message printed.
int parse_command_line(int argc, char** argv, Settings* settings);

// The name a decompressed FILE.qz is written under, or false when FILE
// does not end in the suffix (or has nothing before it).
bool decompressed_name(const char* path, std::string* name, const char* suffix = SUFFIX);

#endif
