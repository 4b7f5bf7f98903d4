// The qz file and the two pipelines that write and read it: any byte
// sequence cut into blocks, each block through the Burrows-Wheeler
// transform, its gap histogram in a compact code and its code stream (the
// codec core's, bit for bit), with a checksum of each block and of the
// whole. docs/format.md gives the layout field by field.
//
// Blocks are independent, so both pipelines run their blocks' tasks (a
// block's sort, its segments, its check) on up to `threads` threads,
// reading and writing in order on the caller's thread; at most threads + 1
// blocks, half the threads + 1 of them being coded (compressing), or a
// quarter of the threads + 3, and never more than the threads
// (decompressing), are in memory at once. Threads beyond the processors this process may run on are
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

#include "qzfile/stream.h"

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

// What a file holds, as qz_list and the pipelines count it: qz.h's
// qz_stats.

// Compresses all of in to out. progress and stats may be null.
qz_result qz_compress_file(FILE* in, FILE* out, const qz_options* options, qz_progress* progress, qz_stats* stats);

// Decompresses all of in (one qz file, or several one after another) to
// out; with out null, decodes and verifies only (integrity test). threads as
// in qz_options.
qz_result qz_decompress_file(FILE* in, FILE* out, uint32_t threads, qz_progress* progress, qz_stats* stats);

// Reads the headers only, skipping the blocks' contents, and fills stats.
qz_result qz_list_file(FILE* in, qz_stats* stats);

#endif
