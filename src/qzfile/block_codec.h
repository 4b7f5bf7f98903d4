// One block of a qz file in, one block out: a block compressed (coded in
// segments or stored) into its serialized bytes, and a block read from a
// file decoded segment by segment, its transform undone and its checksum
// verified. No thread of its own and no file: a pool runs these on its
// workers, and a caller that schedules its own threads can run them too,
// any number at once on different blocks and scratch memory.
//
// Memory. A block being compressed owns its buffers (a block_coding): for
// n bytes, about 4n (the suffix array, then the inverse's table) + 2n (the
// transform and the decoded check) + the segments' codes (about the
// payload) bytes, beside the block's own n in and about n out. A thread's
// block_scratch holds what one segment needs at a time: for a segment of
// s positions, about 20s (the counts, the code words, then the decoded
// histogram's counts, and the slices the encoder kept, 12 bytes a
// position) coding and 4s (its counts) decoding. A block being
// decoded holds its payload, its transform and its output (n each, about)
// and the inverse's table (4n). A caller owns each block_coding and
// block_scratch and may keep them from block to block (their buffers grow
// to the largest block or segment and stay).
//
// A block's checksum is the XXH32 of its serialized bytes (header fields
// and payload) and then of the bytes it decodes to, so that a change to
// any byte of the block is caught, whether or not it changes what the
// block decodes to.
//
// Nothing here throws but std::bad_alloc from a buffer, which the caller
// turns into QZ_NO_MEMORY.
#ifndef QZ_QZFILE_BLOCK_CODEC_H
#define QZ_QZFILE_BLOCK_CODEC_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "codec/coded_slice.h"
#include "common/uninit_vector.h"
#include "qzfile/frame.h"

struct part_source;  // codec/encode_run.h

// What one thread needs for one segment at a time, coding or decoding.
struct block_scratch {
    uninit_vector<uint32_t> counts, words;
    uninit_vector<uint64_t> sort_keys;  // a staged suffix sort's keys
    uninit_vector<coded_slice> slices;
    uninit_vector<uint8_t> histogram_code;
};

// What a compressed block became.
struct compressed_block {
    bytes output;  // the serialized block: header, payload, checksum
    bool stored;
    uint64_t histogram_bytes, stream_bytes;  // coded: its segments'
};

// One segment's code as the block's payload holds it: its histogram's code
// and then its stream.
struct coded_segment {
    bytes code;
    uint32_t histogram_size, stream_size;
    qz_status status;
};

// The later parts of a block's segments (the check's chains of each,
// coded_slice.h), which tasks other than their segment's may model while
// the segment codes: a part is free until a task takes it, its segment's
// task to model and code it itself, or a helper to model it into its
// slices, which the segment's task then only codes (waiting for a helper
// that is still at it). Guarded by mutex.
enum part_state : uint8_t { PART_FREE, PART_OWN, PART_MODELLING, PART_MODELLED, PART_FAILED };
//
// With helpers the whole block's check is CHECK_TASKS tasks too: the first
// to start builds the inverse's table (the others wait for it), each walks
// its share of the check's walks from the anchors the transform gave, and
// the last to end decides: the block is back if every share gave its bytes
// and its walks met, and else the check undoes the block as one task.
enum table_state : uint8_t { TABLE_NONE, TABLE_BUILDING, TABLE_BUILT };
constexpr uint32_t CHECK_TASKS = 4;
struct part_board {
    std::mutex mutex;
    std::condition_variable changed;                 // a part modelled or failed, the table built
    std::vector<part_state> state;                   // CHECK_CHAINS a segment
    std::vector<uninit_vector<coded_slice>> slices;  // a part's, while modelled and not yet coded
    table_state table = TABLE_NONE;
    uint32_t checks_done = 0;
    bool checks_hold = true;
};

// A block being compressed, in stages: sort_block (the suffix sort,
// the transform and its anchors), then the coding tasks, which may run at
// once on different threads, each with its own scratch (one a segment,
// each coded and decoded back, and one that undoes the whole transform and
// compares it with the block, and with help, a task for each later part of
// a segment), then assemble_block.
struct block_coding {
    const uint8_t* data = nullptr;
    uint32_t n = 0, segment_size = 0, segment_count = 0;
    uninit_vector<int32_t> suffixes;  // the suffix array, then the inverse's table
    uninit_vector<uint8_t> transform, check;
    block_header header{};
    std::vector<coded_segment> segments;  // the first segment_count are the block's
    qz_status check_status = QZ_OK;
    // Whether the coding tasks include helpers, set before they start.
    bool help = false;
    part_board parts;
    uint32_t check_anchors[BWT_CHECK_WALKS - 1];  // the check's walks', from BWT_WALKS_FROM bytes on
};

// Gives up every buffer the coding holds (none may be in use).
void release_coding(block_coding* c);

// Codes one segment (length positions of a transform, 1 to FREQ_SCALE)
// into out: its histogram's code, then its stream, with their sizes. The
// code is decoded back and compared before it is kept: QZ_INTERNAL where
// it does not give the segment back, QZ_NO_MEMORY.
// source (may be null) gives the parts modelled elsewhere (encode_run.h).
qz_status code_segment(const uint8_t* part, uint32_t length, block_scratch* w, bytes* out, uint32_t* histogram_size,
                       uint32_t* stream_size, const part_source* source = nullptr);

// The first stage of data[0 .. n-1] (1 <= n <= QZ_MAX_BLOCK_SIZE), in
// segments of at most segment_size positions: the block's buffers, its
// transform, primary index and anchors. QZ_NO_MEMORY. The block's bytes
// stay the caller's until assemble_block.
qz_status sort_block(block_coding* c, const uint8_t* data, uint32_t n, uint32_t segment_size);
// sort_block in two steps, for a caller that sorts the suffixes itself
// in between: the block's buffers and header, and then, with the suffix
// array in c->suffixes (sorted) or not yet (sorted false: the one-thread
// sort first), its transform, primary index and anchors. QZ_NO_MEMORY.
qz_status begin_block(block_coding* c, const uint8_t* data, uint32_t n, uint32_t segment_size);
qz_status transform_block(block_coding* c, bool sorted);
// The coding tasks once the block is transformed: one a segment, in order,
// the check's (check_tasks of them), and with c.help, one a later part of
// a segment, which models any part still free (its segment's task may have
// got there first) and fails only to leave the part to that task.
uint32_t coding_tasks(const block_coding& c);
// One, or with c.help on a block of BWT_WALKS_FROM bytes or more,
// CHECK_TASKS.
uint32_t check_tasks(const block_coding& c);
// Task k: its status into its segment's or into check_status (QZ_INTERNAL
// where the inverse does not give the block back, QZ_NO_MEMORY); a
// helper's catches what it meets.
void run_coding_task(block_coding* c, uint32_t k, block_scratch* w);
// Once every coding task is done: the serialized block, coded, or stored
// where coding does not shrink it. The status is the first fault in task
// order, a segment's, then the check's (a stored block needs no check).
qz_status assemble_block(block_coding* c, compressed_block* out);

// The stages in turn on the caller's thread: codes data[0 .. n-1] (1 <= n
// <= QZ_MAX_BLOCK_SIZE) as one block, or stores it. QZ_NO_MEMORY, or
// QZ_INTERNAL where what was coded does not decode back.
qz_status compress_block(const uint8_t* data, uint32_t n, uint32_t segment_size, block_coding* c, block_scratch* w,
                         compressed_block* out);

// A block read from a file, to be decoded: its header (as parsed and as
// read, which the checksum covers), its payload and its checksum, and the
// buffers it decodes into.
struct coded_block {
    block_header header;
    bytes fields, payload;
    uint32_t checksum;
    bytes transform;                     // coded: the segments decode into it
    std::vector<uint32_t> inverse_work;  // coded: the inverse's table
    std::vector<qz_status> segment_status;
    bytes output;  // the original bytes, once verified
};

// Sizes the block's buffers for its header, once its payload is read:
// QZ_NO_MEMORY when they cannot be had.
qz_status prepare_block(coded_block* b);
// The number of pieces decode_piece takes: one a segment of a coded block,
// one for a stored block. Pieces of one block may run on different
// threads at once, each with its own scratch.
uint32_t block_pieces(const coded_block& b);
// Decodes piece k (a segment's histogram and code stream into its part of
// the transform), its status into segment_status[k].
void decode_piece(coded_block* b, uint32_t k, block_scratch* w);
// Once every piece is decoded: the block's bytes into output, then its
// checksum verified. The status names the first fault: a segment's (in
// segment order), the transform's, or QZ_BLOCK_CHECKSUM.
qz_status finish_block(coded_block* b);

#endif
