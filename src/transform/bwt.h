// The Burrows-Wheeler stage of the compressor: one block of bytes to its
// transform and a primary index, and back. The forward transform is the
// suffix sort of the block with an end mark that sorts below every byte;
// the inverse walks the rows of that sort from one to the next. The module
// owns no memory: the caller gives each call its work array, sized by the
// functions below, and may reuse it for every block of a thread.
//
// The trap: the end mark is not stored. The transform is the last column of
// the n + 1 sorted rotations of block + end mark, with the end mark's own
// entry left out, and the primary index is the row where it would stand
// (1 <= primary <= n, and 0 for the empty block; row 0 is always the
// rotation that starts with the end mark). Sorting the n rotations of the
// block alone gives another transform that this inverse cannot undo, and a
// primary index of 0 is never valid for a block that has bytes.
#ifndef QZ_TRANSFORM_BWT_H
#define QZ_TRANSFORM_BWT_H

#include <cstdint>

// The inverse packs a position (below n) and a byte into one 32-bit entry,
// position << 8 | byte, so positions need at most 24 bits.
constexpr uint32_t BWT_MAX_BLOCK = uint32_t(1) << 24;

// Returned by bwt_forward when the sort cannot get its bucket tables from
// the heap (257 KiB for any n from 2 on); never a valid primary index.
constexpr uint32_t BWT_FORWARD_FAILED = UINT32_MAX;

// The valid primary indexes of a block of n bytes: 0 when n is 0, else
// 1 to n.
inline uint32_t bwt_min_primary(uint32_t n) { return n == 0 ? 0 : 1; }
inline uint32_t bwt_max_primary(uint32_t n) { return n; }
inline bool bwt_primary_in_range(uint32_t n, uint32_t primary) {
    return primary >= bwt_min_primary(n) && primary <= bwt_max_primary(n);
}

// Entries of the work arrays for a block of n bytes: the inverse's table
// holds one entry a byte (64 MiB at BWT_MAX_BLOCK).
inline uint32_t bwt_forward_work_entries(uint32_t n) { return n; }
inline uint32_t bwt_inverse_work_entries(uint32_t n) { return n; }

// Writes the transform of in[0..n-1] to out[0..n-1] (out may be in) and
// returns the primary index, or BWT_FORWARD_FAILED. n <= BWT_MAX_BLOCK;
// work holds bwt_forward_work_entries(n) entries and may be null when n is 0.
uint32_t bwt_forward(const uint8_t* in, uint8_t* out, uint32_t n, int32_t* work);

// The inverses below write the block whose transform is bwt[0..n-1] with
// this primary index to out[0..n-1] (out may be bwt). n <= BWT_MAX_BLOCK;
// work holds bwt_inverse_work_entries(n) entries (null when n is 0). False,
// with nothing written, when the primary index is out of range. The index
// and the bytes come from a file: for any bytes and any index in range a
// call reads and writes inside its buffers and takes n steps, and wrong
// input gives wrong bytes, not a fault. (bwt_testing.h has the inverse by
// one walk alone, from the block's last byte.)

// Walks at once from known starting points. One walk waits a
// memory latency a byte once its table outgrows the cache; from
// BWT_WALKS_FROM bytes on the file stores, for each block, where in the
// table the walk stands at the ends of the first BWT_WALKS - 1 of its
// BWT_WALKS equal segments (its anchors), so that the decoder runs
// BWT_WALKS walks side by side, each over one segment. Measured on text of
// 4 MiB blocks, 15 threads: 8 walks 0.57 to 0.61 s for 64 MiB, 16 walks
// 0.48 to 0.53, 32 walks 0.51 to 0.59.
constexpr uint32_t BWT_WALKS = 16;
constexpr uint32_t BWT_WALKS_FROM = uint32_t(1) << 18;
inline uint32_t bwt_walk_count(uint32_t n) { return n >= BWT_WALKS_FROM ? BWT_WALKS : 1; }
inline uint32_t bwt_anchor_count(uint32_t n) { return bwt_walk_count(n) - 1; }

// The block's anchors, anchors[w] for w < bwt_anchor_count(n): the table
// index (below n) at which the walk that goes from the block's last byte
// to its first stands when it writes byte floor((w + 1) n / BWT_WALKS) - 1.
// Inverts by one walk from the block's last byte, noting them on the way;
// work holds n entries. False, with nothing written, when the primary index
// is out of range.
bool bwt_inverse_finding_anchors(const uint8_t* bwt, uint32_t n, uint32_t primary, uint8_t* out, uint32_t* work,
                                 uint32_t* anchors);

// Inverts by BWT_WALKS walks from the anchors (as
// bwt_inverse_finding_anchors gives them); work holds n entries. False,
// with nothing written, when the primary index or an anchor is out of
// range; wrong anchors in range give wrong bytes, never a fault. Blocks
// below BWT_WALKS_FROM have no anchors and take the one walk.
bool bwt_inverse_walks(const uint8_t* bwt, uint32_t n, uint32_t primary, const uint32_t* anchors, uint8_t* out,
                       uint32_t* work);

// The transform, its primary index and its anchors at once: the suffix
// array of in[0..n-1] sorted into work (n entries, null when n is 0; the
// suffix array is left there), then read once, position by position. The
// same transform and primary index as bwt_forward, and the same anchors
// as bwt_inverse_finding_anchors finds on that transform (none below
// BWT_WALKS_FROM), without the inverse's walk. out must not overlap in.
// BWT_FORWARD_FAILED, with the anchors unwritten, when the sort cannot
// get its bucket tables.
uint32_t bwt_forward_finding_anchors(const uint8_t* in, uint8_t* out, uint32_t n, int32_t* work, uint32_t* anchors);

// The two halves of bwt_forward_finding_anchors, for a caller that sorts
// the suffixes in another way (transform/suffix_stages.h): the suffix
// array of in[0..n-1] (n >= 1) into sa (n entries), false when the sort
// cannot get its bucket tables; and the transform, primary index and
// anchors read from a complete suffix array.
bool bwt_sort_suffixes(const uint8_t* in, uint32_t n, int32_t* sa);
uint32_t bwt_forward_from_suffixes(const uint8_t* in, uint8_t* out, uint32_t n, const int32_t* sa, uint32_t* anchors);

// For a check of the forward transform that undoes it on several threads:
// BWT_CHECK_WALKS walks, each over one of as many equal stretches (the
// file's split in BWT_CHECK_WALKS / BWT_WALKS), each from its own anchor.
constexpr uint32_t BWT_CHECK_WALKS = 4 * BWT_WALKS;

// bwt_forward_from_suffixes that also gives, from BWT_WALKS_FROM bytes on,
// the BWT_CHECK_WALKS - 1 anchors of the check's walks: check_anchors[v]
// is the table index at which the walk from the block's last byte stands
// when it writes byte floor((v + 1) n / BWT_CHECK_WALKS) - 1. The same
// transform, primary index and anchors.
uint32_t bwt_forward_from_suffixes(const uint8_t* in, uint8_t* out, uint32_t n, const int32_t* sa, uint32_t* anchors,
                                   uint32_t* check_anchors);

// The walks' table of the transform into work (n entries); the primary
// index must be in range.
void bwt_inverse_table(const uint8_t* bwt, uint32_t n, uint32_t primary, uint32_t* work);

// Check walks first .. last - 1 (n >= BWT_WALKS_FROM) over a table from
// bwt_inverse_table: walk v from table index starts[v] writes stretch v of
// out (bytes floor(v n / BWT_CHECK_WALKS) to floor((v + 1) n /
// BWT_CHECK_WALKS) - 1) from its last byte down. True when every start is
// below n and every walk but the first of one of the file's stretches ends
// standing at the start of the walk below it: then walks v to v + 3 of a
// file's stretch write what the decoder's walk of that stretch writes from
// starts[v + 3]. A start of n or more writes nothing.
bool bwt_check_walks(const uint32_t* table, uint32_t n, const uint32_t* starts, uint32_t first, uint32_t last,
                     uint8_t* out);

#endif
