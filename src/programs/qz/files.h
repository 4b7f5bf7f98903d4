// qz's inputs and outputs: an input opened once and checked on its own
// descriptor, and an output that is standard output or a temporary file
// beside its final name (temp_file.h), put in place only when complete.
#ifndef QZ_PROGRAMS_QZ_FILES_H
#define QZ_PROGRAMS_QZ_FILES_H

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "options.h"
#include "programs/temp_file.h"
#include "qzfile/container.h"

struct Input {
    FILE* file;
    const char* name;  // for messages
    struct stat st;
    bool is_stdin;
};

// What open_input takes besides a regular file under its own name: a
// symbolic link's target, and a file that is not regular but can be read
// through (a FIFO, a pipe such as /dev/stdin, a device).
enum : unsigned { FOLLOW_LINKS = 1, READ_STREAMS = 2 };

// Opens FILE, or standard input for "-"; a directory is refused, and so is
// a symbolic link or a file that is not regular unless `accept` takes it.
// A FIFO is waited on until its writer has written or gone.
bool open_input(const char* path, Input* in, unsigned accept = FOLLOW_LINKS);
void close_input(Input* in);

// Whether FILE's name suits the settings' mode when the output is a file
// beside it: -d takes only FILE.qz ("unknown suffix; ignored"), and
// compressing refuses FILE.qz without -f ("already has the .qz suffix;
// unchanged").
bool check_name(const Settings& settings, const char* path);

// Removes FILE once its output is in place; without -f, a FILE with other
// hard links is kept ("has other links; not removed"), as removing this
// name would not free its data.
bool remove_input(const char* path, const Input& in, bool force);

// For -dcf: decompresses `in` to `out` when it starts with a qz file's
// magic number, and otherwise copies it through unchanged; `*copied` tells
// which was done.
qz_result decompress_or_copy(FILE* in, FILE* out, uint32_t threads, qz_progress* progress, qz_stats* stats,
                             bool* copied);

struct Output {
    FILE* file = nullptr;            // null when nothing is written
    std::string name = STDOUT_NAME;  // the final name, or STDOUT_NAME
    TempFile temp;                   // when is_temp
    bool is_temp = false;
};

// The output of FILE in the settings' mode: nothing for -t, standard output
// for -c or standard input, otherwise a temporary file for FILE.qz (or FILE
// from FILE.qz), refused without -f when that name exists.
bool open_output(const Settings& settings, const char* path, const Input& in, Output* out);

// Puts a complete output in place with the input's owner, mode and times,
// or flushes standard output, so that a write error is this file's.
bool finish_output(Output* out, const Input& in, bool force);

// Removes an unfinished output; standard output is left as it is.
void discard_output(Output* out);

// The one line for a failed pipeline, naming the file at fault.
bool report(const qz_result& r, const char* input_name, const char* output_name);

#endif
