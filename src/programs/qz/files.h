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

// Opens FILE, or standard input for "-"; a directory or any other file that
// is not regular is refused.
bool open_input(const char* path, Input* in);
void close_input(Input* in);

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
