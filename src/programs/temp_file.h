// Output files that appear under their names only when complete, for the
// programs that write files (qz, qz_e).
//
// Each output is written to a temporary file created exclusively beside its
// final name, ".NAME.XXXXXX" in the same directory, so that putting it in
// place stays within one file system. It goes in place only once finished:
// by a rename over whatever holds the name, or, where an existing file must
// be kept, by a hard link, which cannot overwrite. A failure removes it.
//
// Once remove_temp_files_on_signals has run, SIGINT, SIGTERM and SIGHUP
// remove it too: their handler can only unlink the names it finds ready in
// a fixed table, and that table is written only with those signals blocked,
// from the one thread that takes them. Every other thread of the program
// blocks them for good (block_fatal_signals), so that the handler never
// runs while the table changes, nor unlinks a name that has since come to
// mean another file.
//
// Failures print one line naming the final name (file_io.h) and return
// false.
#ifndef QZ_TEMP_FILE_H
#define QZ_TEMP_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// Outputs a program may have unfinished at once: qz one, qz_e two.
constexpr int MAX_TEMP_FILES = 2;

struct TempFile {
    FILE* file = nullptr;        // open for writing until finished
    const char* name = nullptr;  // the final name; the caller keeps it alive
    int slot = -1;               // its entry in the handler's table while it exists
};

// Installs the handler of SIGINT, SIGTERM and SIGHUP: it removes every
// temporary file, ends a line left open on standard error, then restores
// the signal's default action and raises it, so that the process dies by
// that signal. A signal that whoever started the program ignored (nohup)
// stays ignored.
void remove_temp_files_on_signals();

// Blocks those signals in the calling thread, for good: for every thread
// but the one that creates and places the outputs.
void block_fatal_signals();

// Whether standard error holds a line without its newline (a progress
// line), which the handler ends before it exits.
void set_stderr_line_open(bool open);
bool stderr_line_open();

// Creates the temporary file for `name`, open for writing, with `mode` as
// open(2) takes it (less the umask).
bool create_temp(const char* name, mode_t mode, TempFile* temp);

// Flushes and closes the file. With `like`, the file first takes its owner
// (where permitted), permission bits and times; a failure to set the mode or times
// does not fail the output, as a file system without them (FAT, say) still
// holds the data. Without it the file keeps the mode it was created with.
// On failure the temporary file is removed.
bool finish_temp(TempFile* temp, const struct stat* like);

// Puts a finished file in place under its name. With `replace` the rename
// takes the name whatever holds it; without, a file that holds the name is
// kept and the output refused ("already exists; not overwritten"), and a
// file system without hard links falls back to the rename. On failure the
// temporary file is removed.
bool place_temp(TempFile* temp, bool replace);

// finish_temp, then place_temp.
bool commit_temp(TempFile* temp, const struct stat* like, bool replace);

// Closes the file if it is open and removes it.
void discard_temp(TempFile* temp);

// Removes every temporary file still unfinished, leaving their streams
// open: for a path out that has lost track of them.
void remove_temp_files();

// Writes the bytes to a new temporary file for `name`, with the mode a new
// file gets (0666 less the umask), and finishes it; place_temp then puts it
// in place. Nothing is left behind on failure.
bool write_temp_file(const char* name, const void* data, uint64_t bytes, TempFile* temp);

#endif
