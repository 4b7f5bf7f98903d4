// The qz file and the two pipelines that write and read it: any byte
// sequence cut into blocks, each block through the Burrows-Wheeler
// transform, its gap histogram in a compact code and its code stream (the
// codec core's, bit for bit), with a checksum of each block and of the
// whole. docs/format.md gives the layout field by field.
//
// Blocks are independent, so both pipelines run one block a thread on up
// to `threads` threads, reading and writing in order on the caller's
// thread; at most threads + 2 blocks (compressing) or a quarter of the
// threads + 3, and never more than the threads (decompressing), are in
// memory at once. Threads beyond the processors this process may run on are
// not started: they would add memory and no speed.
//
// Nothing here throws: a failed allocation or a thread that cannot be
// started is a status, on whichever thread it happens.
//
// The trap: everything read comes from a file that may be damaged or
// hostile. Every field is checked before it is used (against the file, the
// block size and the limits here), no allocation is larger than the block
// size that the header names (itself limited), and the decompressor writes
// a block only once its checksum has been verified, so that no unverified
// byte ever reaches the output.
#ifndef QZ_QZFILE_CONTAINER_H
#define QZ_QZFILE_CONTAINER_H

#include <atomic>
#include <cstdint>
#include <cstdio>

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

struct qz_result {
    qz_status status;
    int sys_errno;   // for QZ_READ_FAILED, QZ_WRITE_FAILED and QZ_NO_THREAD
    uint64_t block;  // the block (from 0) where a fault was found
};

struct qz_options {
    uint32_t block_size;  // QZ_MIN_BLOCK_SIZE .. QZ_MAX_BLOCK_SIZE
    uint32_t threads;     // 0: one a processor; more than the processors count as that many
    // Segments of coded blocks: 1 .. QZ_SEGMENT positions; 0 means
    // QZ_SEGMENT. Smaller ones serve the tests.
    uint32_t segment_size;
};

// Bytes done so far, for a progress display on another thread.
struct qz_progress {
    std::atomic<uint64_t> bytes_in{0}, bytes_out{0};
};

// What a file holds, as qz_list and the pipelines count it.
struct qz_stats {
    uint32_t block_size;
    uint64_t blocks, stored_blocks;
    uint64_t original_bytes, compressed_bytes;
    uint64_t histogram_bytes, stream_bytes;  // of the coded blocks
};

// The threads a pipeline runs for a request of `threads` (0: all): at least
// 1, at most the processors this process may run on.
uint32_t qz_threads_to_run(uint32_t threads);

// Compresses all of in to out. progress and stats may be null.
qz_result qz_compress(FILE* in, FILE* out, const qz_options* options, qz_progress* progress, qz_stats* stats);

// Decompresses all of in (one qz file, or several one after another) to
// out; with out null, decodes and verifies only (integrity test). threads as
// in qz_options.
qz_result qz_decompress(FILE* in, FILE* out, uint32_t threads, qz_progress* progress, qz_stats* stats);

// Reads the headers only, skipping the blocks' contents, and fills stats.
qz_result qz_list(FILE* in, qz_stats* stats);

#endif
