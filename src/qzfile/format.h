// The qz file's constants and the statuses of everything that reads or
// writes one. docs/format.md gives the layout field by field.
#ifndef QZ_QZFILE_FORMAT_H
#define QZ_QZFILE_FORMAT_H

#include <cstdint>

constexpr uint32_t QZ_FORMAT_VERSION = 1;
// The magic number, the file's first four bytes. As a little-endian 32-bit
// word it is 0xC27A71D1: no code stream starts with it (word 0 of a code
// stream is 0) and no histogram does (count 0 is at most N, and N is below
// 2^29).
constexpr uint8_t QZ_MAGIC[4] = {0xD1, 0x71, 0x7A, 0xC2};
// Block sizes. The largest is FREQ_SCALE: in a block of at most that many
// positions every tail is at most 2^22, so a count of 1 or more always
// gives a frequency of 1 or more and every byte of every block can be
// coded; beyond it a byte can have frequency 0.
constexpr uint32_t QZ_MIN_BLOCK_SIZE = 1024;
constexpr uint32_t QZ_MAX_BLOCK_SIZE = 4194304;
constexpr uint32_t QZ_DEFAULT_BLOCK_SIZE = 4194304;
// A coded block's transform is coded in segments of at most this many
// positions, each with its own histogram and code stream, so that the
// segments of one block decode on several threads at once. On 64 MiB of
// text in 4 MiB blocks, 15 threads: 0.47 to 0.50 s against 0.48 to 0.52
// with segments of 1 MiB, for 0.1% more bytes.
constexpr uint32_t QZ_SEGMENT = 524288;

enum qz_status {
    QZ_OK,
    QZ_READ_FAILED,       // the input could not be read (sys_errno says why)
    QZ_WRITE_FAILED,      // the output could not be written (sys_errno says why)
    QZ_NO_MEMORY,         // a block's buffers could not be had
    QZ_NO_THREAD,         // a worker thread could not be started (sys_errno says why)
    QZ_NOT_QZ,            // the magic number is missing: not a qz file
    QZ_BAD_VERSION,       // a format version this program does not read
    QZ_BAD_HEADER,        // the file header holds a field out of range
    QZ_TRUNCATED,         // the file ends inside a field or a block
    QZ_BAD_BLOCK,         // a block header field out of range
    QZ_BAD_HISTOGRAM,     // a block's histogram code does not decode
    QZ_BAD_STREAM,        // a block's code stream does not decode
    QZ_BLOCK_CHECKSUM,    // a block decoded to bytes whose checksum differs
    QZ_FILE_CHECKSUM,     // the whole decoded to bytes whose checksum differs
    QZ_TRAILING_GARBAGE,  // bytes after the end that do not start another qz file
    QZ_INTERNAL,          // a block did not decode back to its input while compressing
};

// One line for the message "qz: NAME: <text>".
const char* qz_status_message(qz_status status);

#endif
