// One block of a qz file in, one block out: a block compressed (coded in
// segments or stored) into its serialized bytes, and a block read from a
// file decoded segment by segment, its transform undone and its checksum
// verified. No thread of its own and no file: a pool runs these on its
// workers, and a caller that schedules its own threads can run them too,
// any number at once on different blocks and scratch memory.
//
// Memory. A caller owns each block_scratch and may keep it from block to
// block (its buffers grow to the largest block and stay). For a block of
// n bytes in segments of s positions, compressing holds in the scratch
// about 4n (the suffix array, then the inverse's table) + 2n (the
// transform and the decoded check) + 12s (the counts, the code words and
// the stream) bytes, beside the block's own n in and about n out;
// decoding a segment holds 4s (its counts) in the scratch, and a block
// being decoded holds its payload, its transform and its output (n each,
// about) and the inverse's table (4n).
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

#include <cstdint>
#include <vector>

#include "codec/coded_slice.h"
#include "qzfile/frame.h"

struct block_scratch {
    std::vector<int32_t> suffixes;
    std::vector<uint32_t> counts, words, decoded_counts;
    std::vector<coded_slice> slices;
    bytes transform, histogram_code, stream, check;
};

// What a compressed block became.
struct compressed_block {
    bytes output;  // the serialized block: header, payload, checksum
    bool stored;
    uint64_t histogram_bytes, stream_bytes;  // coded: its segments'
};

// Codes data[0 .. n-1] (1 <= n <= QZ_MAX_BLOCK_SIZE) as one block, its
// transform in segments of at most segment_size positions, each decoded
// back and compared before it is kept, or stores it where coding does not
// shrink it. QZ_NO_MEMORY, or QZ_INTERNAL where what was coded does not
// decode back.
qz_status compress_block(const uint8_t* data, uint32_t n, uint32_t segment_size, block_scratch* w,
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
