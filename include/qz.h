/*
 * libqz: the qz compressor as a library.
 *
 * A qz file is any byte sequence cut into blocks, each block through the
 * Burrows-Wheeler transform and coded by the gap-length model, with a
 * checksum of every block and of the whole (docs/format.md). This header
 * offers it four ways:
 *
 *   - whole buffers: qz_compress, qz_decompress and their sizes;
 *   - streams: a compression and a decompression context that take input
 *     in pieces of any size and give output into buffers of any size, on
 *     several threads, in memory bounded by the threads whatever the length;
 *   - blocks: one block of a qz file coded or decoded on the caller's
 *     thread, for callers that schedule their own threads;
 *   - the single code stream of qz_e and qz_d: bytes to a gap-length
 *     histogram and a code stream, and back;
 *   - the figures of qz --analyze: where a file's bits go, as JSON.
 *
 * Every call that can fail returns a qz_status (QZ_OK, 0, for success) and
 * throws nothing; qz_status_string gives a one-line description. What each
 * call allocates is stated beside it; a failed allocation is QZ_NO_MEMORY
 * and a thread that cannot be started QZ_NO_THREAD, with nothing left
 * allocated or running. The output of every call is the same bytes for the
 * same input and parameters, whatever the number of threads. Decompressing
 * calls hand out only bytes whose block checksum has been verified.
 *
 * Contexts are not shared between threads at once; different contexts may
 * be used on different threads freely. Compiles as C99 and as C++.
 */
#ifndef QZ_H
#define QZ_H

#include <stddef.h>
#include <stdint.h>

#define QZ_VERSION_MAJOR 0
#define QZ_VERSION_MINOR 1
#define QZ_VERSION_PATCH 0
#define QZ_VERSION_STRING "0.1.0"

#if defined(QZ_BUILDING_LIBRARY) && defined(__GNUC__)
#define QZ_API __attribute__((visibility("default")))
#else
#define QZ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, QZ_VERSION_STRING of the build it was made by. */
QZ_API const char* qz_version_string(void);

typedef enum qz_status {
    QZ_OK = 0,
    QZ_READ_FAILED,      /* the input could not be read (file calls of the programs) */
    QZ_WRITE_FAILED,     /* the output could not be written (file calls of the programs) */
    QZ_NO_MEMORY,        /* an allocation failed */
    QZ_NO_THREAD,        /* a worker thread could not be started */
    QZ_NOT_QZ,           /* the input does not start with a qz file's magic number */
    QZ_BAD_VERSION,      /* a format version this library does not read */
    QZ_BAD_HEADER,       /* the file header holds a field out of range */
    QZ_TRUNCATED,        /* the input ends inside a field, a block or a code stream */
    QZ_BAD_BLOCK,        /* a block header field out of range */
    QZ_BAD_HISTOGRAM,    /* a histogram does not decode or does not add up */
    QZ_BAD_STREAM,       /* a code stream does not decode */
    QZ_BLOCK_CHECKSUM,   /* a block decoded to bytes whose checksum differs */
    QZ_FILE_CHECKSUM,    /* the whole decoded to bytes whose checksum differs */
    QZ_TRAILING_GARBAGE, /* bytes after a qz file that do not start another one */
    QZ_INTERNAL,         /* a block did not decode back to its input while compressing */
    QZ_BAD_PARAMETER,    /* a null pointer or a parameter out of range */
    QZ_DST_TOO_SMALL,    /* the output does not fit the destination's capacity */
    QZ_TOO_LARGE,        /* the input is longer than the call takes */
    QZ_UNCODABLE,        /* the model gives a byte no share (code streams beyond 4 MiB) */
    QZ_STATUS_COUNT
} qz_status;

/* One line describing status, without a final newline; never null. */
QZ_API const char* qz_status_string(qz_status status);

/* Block sizes: every block but a file's last holds block_size bytes. */
#define QZ_MIN_BLOCK_SIZE 1024u
#define QZ_MAX_BLOCK_SIZE 4194304u
#define QZ_DEFAULT_BLOCK_SIZE 4194304u

/* A null qz_params pointer, or zero in a field, means the default. */
typedef struct qz_params {
    uint32_t threads;    /* 0: one a processor; more than the processors count as that many */
    uint32_t block_size; /* 0: QZ_DEFAULT_BLOCK_SIZE; else QZ_MIN_BLOCK_SIZE .. QZ_MAX_BLOCK_SIZE */
} qz_params;

/* ------------------------------------------------------------------------
 * Whole buffers.
 *
 * Memory: compressing holds about (threads + 2) x 2 x block_size for the
 * blocks in flight and 7 x block_size a thread of working set;
 * decompressing about min(threads, threads / 4 + 3) x 8 x block_size.
 */

/* The largest qz file that size bytes can make, in any block size. */
QZ_API size_t qz_compress_bound(size_t size);

/* Compresses src[0 .. size-1] into dst as one qz file: *written bytes,
 * byte for byte what the qz program writes with the same block size.
 * QZ_DST_TOO_SMALL when it does not fit capacity (qz_compress_bound(size)
 * always does). params may be null. */
QZ_API qz_status qz_compress(const void* src, size_t size, void* dst, size_t capacity, size_t* written,
                             const qz_params* params);

/* Decompresses the qz file (or files, one after another) in src[0 .. size-1]
 * into dst. On success *written is the decompressed length; on a failure it
 * is the length of the whole blocks verified before the fault, which are in
 * dst. Only params->threads is used; params may be null. */
QZ_API qz_status qz_decompress(const void* src, size_t size, void* dst, size_t capacity, size_t* written,
                               const qz_params* params);

/* The decompressed length of the qz file(s) in src, read from the headers
 * alone (blocks are not decoded, so checksums are not verified). */
QZ_API qz_status qz_decompressed_size(const void* src, size_t size, uint64_t* bytes);

/* ------------------------------------------------------------------------
 * Streams.
 *
 * A call takes what it can of in (from in->pos) and gives what it can into
 * out (from out->pos), advancing both positions; any sizes, including 0,
 * are allowed. It blocks only while a block it needs to go on is being
 * coded by the workers. Memory stays within that of the buffer calls
 * above, whatever the length of the input. After a failure every further
 * call returns the same status.
 */

typedef struct qz_in {
    const void* src;
    size_t size;
    size_t pos;
} qz_in;

typedef struct qz_out {
    void* dst;
    size_t size;
    size_t pos;
} qz_out;

/* Figures of a stream so far. */
typedef struct qz_stats {
    uint32_t block_size;                    /* the first file's */
    uint64_t blocks, stored_blocks;         /* blocks done; of them, stored uncoded */
    uint64_t original_bytes;                /* bytes taken in (compressing), verified out (decompressing) */
    uint64_t compressed_bytes;              /* bytes given out (compressing), taken in (decompressing) */
    uint64_t histogram_bytes, stream_bytes; /* of the coded blocks */
    uint64_t fault_block;                   /* after a failure: the block (from 0) where it was found */
    int sys_errno;                          /* after QZ_NO_THREAD: the reason */
} qz_stats;

typedef struct qz_cstream qz_cstream;
typedef struct qz_dstream qz_dstream;

/* A compression context; params may be null. Starts its threads. */
QZ_API qz_status qz_cstream_create(qz_cstream** cs, const qz_params* params);
/* Feeds in and drains into out. With finish non-zero, in is the last of the
 * input: the call goes on until out is full or the file is complete, and
 * sets *done (may be null) to 1 once its last byte is in out. */
QZ_API qz_status qz_cstream_compress(qz_cstream* cs, qz_in* in, qz_out* out, int finish, int* done);
QZ_API void qz_cstream_stats(const qz_cstream* cs, qz_stats* stats);
/* Stops the threads and frees everything; null is allowed. */
QZ_API void qz_cstream_free(qz_cstream* cs);

/* A decompression context; only params->threads is used; params may be
 * null. Reads one qz file or several one after another. */
QZ_API qz_status qz_dstream_create(qz_dstream** ds, const qz_params* params);
/* Feeds in and drains verified bytes into out. With finish non-zero, in is
 * the last of the input: where it ends inside a file the call gives the
 * blocks before and then QZ_TRUNCATED; *done (may be null) is set to 1
 * once every byte is in out and the files' checksums are verified. */
QZ_API qz_status qz_dstream_decompress(qz_dstream* ds, qz_in* in, qz_out* out, int finish, int* done);
QZ_API void qz_dstream_stats(const qz_dstream* ds, qz_stats* stats);
QZ_API void qz_dstream_free(qz_dstream* ds);

/* ------------------------------------------------------------------------
 * Blocks, for callers that run their own threads: each context codes one
 * block at a time, on the calling thread; contexts on different threads
 * work at once. A block is the serialized block of a qz file (its header,
 * payload and checksum, docs/format.md), in a file of the context's block
 * size.
 */

typedef struct qz_block_ctx qz_block_ctx;

/* The most memory a context of this block size holds while coding or
 * decoding a block (its buffers grow to that and stay). */
QZ_API size_t qz_block_memory(uint32_t block_size);
/* The largest block size bytes (1 .. block_size) can make. */
QZ_API size_t qz_block_bound(size_t size);
/* block_size 0: the default. Allocates nothing until a block is coded. */
QZ_API qz_status qz_block_create(qz_block_ctx** ctx, uint32_t block_size);
/* Codes src[0 .. size-1], 1 <= size <= the block size, into one block. */
QZ_API qz_status qz_block_compress(qz_block_ctx* ctx, const void* src, size_t size, void* dst, size_t capacity,
                                   size_t* written);
/* Decodes the block in src[0 .. size-1] (exactly one block; the end mark is
 * not a block) and verifies its checksum before writing dst. */
QZ_API qz_status qz_block_decompress(qz_block_ctx* ctx, const void* src, size_t size, void* dst, size_t capacity,
                                     size_t* written);
QZ_API void qz_block_free(qz_block_ctx* ctx);

/* ------------------------------------------------------------------------
 * The single code stream, as qz_e writes and qz_d reads it: a histogram of
 * n little-endian 32-bit gap counts (4n bytes) and a code stream of
 * little-endian 32-bit words, for a sequence of n bytes, n < 2^29.
 */

/* The largest code stream of n bytes: 4 x (n + 3). */
QZ_API size_t qz_stream_bound(size_t n);
/* Codes src[0 .. n-1]: its histogram into histogram (4n bytes), its code
 * stream into stream (*stream_size bytes); the stream is decoded back and
 * compared before the call returns. Memory: 9n bytes beside the buffers. */
QZ_API qz_status qz_stream_encode(const void* src, size_t n, void* histogram, void* stream, size_t capacity,
                                  size_t* stream_size);
/* Decodes the stream with the histogram (histogram_size / 4 counts; the 1 to
 * 3 bytes after the last whole count are not read) into dst. On a fault in
 * the stream (QZ_BAD_STREAM, QZ_TRUNCATED) *written is the positions decoded
 * before it, which are in dst, as qz_d writes them; QZ_BAD_HISTOGRAM for
 * counts that do not add up. Memory: 4n bytes beside the buffers. */
QZ_API qz_status qz_stream_decode(const void* histogram, size_t histogram_size, const void* stream, size_t stream_size,
                                  void* dst, size_t capacity, size_t* written);

/* The model's own code length at each position of src[0 .. n-1], n < 2^29:
 * bits[k] = log2(total / frequency) of byte k with the exact frequencies the
 * coder uses and the sequence's own histogram, so that their sum is the
 * ideal code length of the sequence's code stream, without the histogram.
 * Memory: 4n bytes beside the buffers. */
QZ_API qz_status qz_position_costs(const void* src, size_t n, double* bits);

/* ------------------------------------------------------------------------
 * The figures of qz --analyze, for scripts (docs/api.md lists them).
 */

/* Measures src[0 .. size-1]: a qz file (it starts with the magic) is
 * decoded and measured block by block as the file cuts them, with the
 * histogram and stream bytes it holds; anything else is transformed
 * and coded in memory in params->block_size, as qz_compress would, on up
 * to params->threads threads. On success *json is one JSON object
 * {"block_size", "blocks": [...], "whole": {...}} ending in a null byte,
 * allocated with malloc and freed with qz_free, and *length (may be null)
 * its length without the null byte. A damaged qz file gives the status of
 * its first fault, with *json null. params may be null. Memory: the decoded
 * input and about 12 x block_size a thread. */
QZ_API qz_status qz_analyze_json(const void* src, size_t size, const qz_params* params, char** json, size_t* length);

/* Frees what a call of this library handed out with malloc; null is allowed. */
QZ_API void qz_free(void* p);

#ifdef __cplusplus
}
#endif

#endif
