// File and message helpers shared by the programs: every failure is one
// line "<program>: <file>: <reason>" on standard error, and every helper
// returns false (or null) after printing it.
#ifndef QZ_FILE_IO_H
#define QZ_FILE_IO_H

#include <cstdint>
#include <cstdio>

// Converts 32-bit words between host order and the files' little-endian
// order, in place; the same swap serves both ways, and none is needed on a
// little-endian host.
void swap_words_le(uint32_t* words, uint32_t count);

// The name that starts every message; set once by main.
void set_program_name(const char* name);

// What each program does first, with its name for the messages. A standard
// descriptor that was closed when the program started is opened on
// /dev/null the wrong way round (standard input for writing, the others for
// reading): no file the program opens can then take its number and receive
// what was meant for the console, and any use of it fails as it would have.
// SIGXFSZ and SIGPIPE are ignored, so that writing past a file-size limit or
// into a closed pipe is a failed write (EFBIG, EPIPE) with its message and
// the usual cleanup, not a death that leaves a temporary file behind.
// Returns false, with nothing printed, when /dev/null cannot be opened.
bool start_program(const char* name);

bool fail(const char* file, const char* reason);
bool fail_errno(const char* file, int err);

FILE* open_file(const char* name, const char* mode);

// Size of an open file, refused above `limit` bytes with a message naming the
// limit; leaves the file positioned at its start.
bool measure(FILE* f, const char* name, uint32_t limit, uint32_t* size);

// At least one byte, so that an empty file still has a buffer.
void* allocate(const char* name, uint64_t bytes);

bool read_whole(FILE* f, const char* name, void* buffer, uint32_t bytes);

#endif
