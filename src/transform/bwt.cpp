#include "transform/bwt.h"

#include <divsufsort.h>

#include <cassert>

#include "transform/bwt_testing.h"

uint32_t bwt_forward(const uint8_t* in, uint8_t* out, uint32_t n, int32_t* work) {
    assert(n <= BWT_MAX_BLOCK);
    // The library would allocate a suffix array of its own for a null work
    // array; the empty block needs none.
    if (n == 0) return 0;
    int32_t primary = divbwt(in, out, work, int32_t(n));
    if (primary < 0) return BWT_FORWARD_FAILED;
    assert(bwt_primary_in_range(n, uint32_t(primary)));
    return uint32_t(primary);
}

namespace {

// Rows of the sorted rotations of block + end mark: row 0 starts with the
// end mark, then the rows that start with byte value c begin at
// 1 + (bytes below c). The byte at position j of the transform ends row
// j + (j >= primary), the row primary being the end mark's; the rotation
// that starts with that byte is row next_row[c]++, the rows of one value
// being taken in position order.
void first_rows(const uint8_t* bwt, uint32_t n, uint32_t* next_row) {
    uint32_t count[256] = {};
    for (uint32_t j = 0; j < n; ++j) ++count[bwt[j]];
    uint32_t row = 1;
    for (int c = 0; c < 256; ++c) {
        next_row[c] = row;
        row += count[c];
    }
}

// The walk's table of entries index << 8 | byte: back[j] holds the byte at
// position j, and the position that ends the row it starts (row r ends at
// position r - (r > primary)): one byte towards the block's start. It
// stores r - (r >= primary), which differs only for the end mark's row,
// where a walk ends anyway, so every stored index is below n whatever the
// input holds (0 <= entry >> 8 < n) and the walks stay in the table.
inline uint32_t back_entry(uint32_t r, uint32_t primary, uint32_t c, uint32_t n) {
    uint32_t to = r - (r >= primary);
    assert(r >= 1 && r <= n && to < n);
    (void)n;
    return to << 8 | c;
}

// The table, written in position order.
void fill_back(const uint8_t* bwt, uint32_t n, uint32_t primary, uint32_t* back) {
    uint32_t next_row[256];
    first_rows(bwt, n, next_row);
    for (uint32_t j = 0; j < n; ++j) {
        uint32_t c = bwt[j];
        back[j] = back_entry(next_row[c]++, primary, c, n);
    }
}

// Row 0 ends with the block's last byte, at position 0; each step goes one
// byte back.
void inverse_one_walk(const uint8_t* bwt, uint32_t n, uint32_t primary, uint8_t* out, uint32_t* back) {
    fill_back(bwt, n, primary, back);
    uint32_t j = 0;
    for (uint32_t k = n; k-- > 0;) {
        uint32_t e = back[j];
        out[k] = uint8_t(e);
        j = e >> 8;
    }
}

// Walks 0 .. count-1 side by side, each `steps` steps from table index
// at[i], writing out[k[i]] and down; at and k are left where each stands.
// Inlined where count is a constant, so that the loop over the walks
// unrolls.
__attribute__((always_inline)) inline void walk_side_by_side(const uint32_t* table, uint32_t count, uint32_t steps,
                                                             uint32_t* at, uint32_t* k, uint8_t* out) {
    for (uint32_t t = 0; t < steps; t++) {
        for (uint32_t i = 0; i < count; i++) {
            uint32_t e = table[at[i]];
            out[k[i]--] = uint8_t(e);
            at[i] = e >> 8;
        }
    }
}

// Stretch w of n bytes cut into `walks`: bytes floor(w n / walks) to
// floor((w + 1) n / walks) - 1.
inline uint32_t stretch_start(uint32_t n, uint32_t w, uint32_t walks) { return uint32_t(uint64_t(w) * n / walks); }

// Segment w of the walks: stretch w of BWT_WALKS.
inline uint32_t segment_start(uint32_t n, uint32_t w) { return stretch_start(n, w, BWT_WALKS); }

}  // namespace

namespace {

// The pass over the suffix array. Row 0 of the sorted rotations starts
// with the end mark and ends with the block's last byte; row i + 1 starts
// with suffix sa[i] and ends with the byte before it, or with the end mark
// for suffix 0, whose row is the primary index and takes no position of
// the transform. The byte before suffix s is byte s - 1, and the walk
// stands at the position that holds it when it writes that byte: the
// anchor of stretch w of WALKS is the position that the byte before suffix
// stretch_start(n, w + 1, WALKS) takes. Each of those suffixes lies alone
// in its slice of 2^shift positions (the slices are no wider than the
// stretches), so one look in a table of the slices tells whether a suffix
// is one of them.

template <uint32_t WALKS>
uint32_t transform_from_suffixes(const uint8_t* in, uint8_t* out, uint32_t n, const int32_t* sa, uint32_t* anchors) {
    constexpr uint32_t NONE = UINT32_MAX;
    constexpr uint32_t SLICES = 2 * WALKS + 1;
    uint32_t shift = 0, wanted[SLICES], walk[SLICES];
    if (WALKS > 1) {
        while ((uint32_t(2) << shift) <= n / WALKS) shift++;
        for (uint32_t b = 0; b < SLICES; b++) wanted[b] = NONE;
        for (uint32_t w = 0; w + 1 < WALKS; w++) {
            uint32_t s = stretch_start(n, w + 1, WALKS);
            assert((s >> shift) < SLICES && wanted[s >> shift] == NONE);
            wanted[s >> shift] = s;
            walk[s >> shift] = w;
        }
    }
    uint32_t primary = 0, j = 1;
    out[0] = in[n - 1];
    for (uint32_t i = 0; i < n; i++) {
        uint32_t s = uint32_t(sa[i]);
        if (s == 0) {
            primary = i + 1;
            continue;
        }
        if (WALKS > 1 && wanted[s >> shift] == s) anchors[walk[s >> shift]] = j;
        out[j++] = in[s - 1];
    }
    assert(j == n && bwt_primary_in_range(n, primary));
    return primary;
}

}  // namespace

bool bwt_sort_suffixes(const uint8_t* in, uint32_t n, int32_t* sa) {
    assert(n >= 1 && n <= BWT_MAX_BLOCK);
    return divsufsort(in, sa, int32_t(n)) == 0;
}

uint32_t bwt_forward_from_suffixes(const uint8_t* in, uint8_t* out, uint32_t n, const int32_t* sa, uint32_t* anchors) {
    assert(n >= 1 && n <= BWT_MAX_BLOCK);
    return bwt_anchor_count(n) == 0 ? transform_from_suffixes<1>(in, out, n, sa, anchors)
                                    : transform_from_suffixes<BWT_WALKS>(in, out, n, sa, anchors);
}

uint32_t bwt_forward_from_suffixes(const uint8_t* in, uint8_t* out, uint32_t n, const int32_t* sa, uint32_t* anchors,
                                   uint32_t* check_anchors) {
    assert(n >= 1 && n <= BWT_MAX_BLOCK);
    if (bwt_anchor_count(n) == 0) return transform_from_suffixes<1>(in, out, n, sa, anchors);
    static_assert(BWT_CHECK_WALKS % BWT_WALKS == 0, "the file's stretches are whole check stretches");
    constexpr uint32_t SPLIT = BWT_CHECK_WALKS / BWT_WALKS;
    uint32_t primary = transform_from_suffixes<BWT_CHECK_WALKS>(in, out, n, sa, check_anchors);
    // Stretch w of the file's ends where check stretch SPLIT (w + 1) - 1 does.
    for (uint32_t w = 0; w + 1 < BWT_WALKS; w++) anchors[w] = check_anchors[SPLIT * (w + 1) - 1];
    return primary;
}

void bwt_inverse_table(const uint8_t* bwt, uint32_t n, uint32_t primary, uint32_t* work) {
    assert(bwt_primary_in_range(n, primary));
    fill_back(bwt, n, primary, work);
}

bool bwt_check_walks(const uint32_t* table, uint32_t n, const uint32_t* starts, uint32_t first, uint32_t last,
                     uint8_t* out) {
    constexpr uint32_t W = BWT_CHECK_WALKS, SPLIT = BWT_CHECK_WALKS / BWT_WALKS;
    assert(n >= BWT_WALKS_FROM && first < last && last <= W);
    uint32_t at[W], k[W];
    uint32_t count = last - first;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t v = first + i;
        if (starts[v] >= n) return false;
        at[i] = starts[v];
        k[i] = stretch_start(n, v + 1, W) - 1;
    }
    // Every stretch holds floor(n / W) or one more bytes.
    walk_side_by_side(table, count, n / W, at, k, out);
    bool meet = true;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t v = first + i;
        if (k[i] + 1 > stretch_start(n, v, W)) {
            uint32_t e = table[at[i]];
            out[k[i]] = uint8_t(e);
            at[i] = e >> 8;
        }
        // Within one of the file's stretches, a walk goes on where the
        // next one down starts.
        if (v % SPLIT != 0) meet &= at[i] == starts[v - 1];
    }
    return meet;
}

uint32_t bwt_forward_finding_anchors(const uint8_t* in, uint8_t* out, uint32_t n, int32_t* work, uint32_t* anchors) {
    assert(n <= BWT_MAX_BLOCK);
    if (n == 0) return 0;
    if (!bwt_sort_suffixes(in, n, work)) return BWT_FORWARD_FAILED;
    return bwt_forward_from_suffixes(in, out, n, work, anchors);
}

bool bwt_inverse_finding_anchors(const uint8_t* bwt, uint32_t n, uint32_t primary, uint8_t* out, uint32_t* work,
                                 uint32_t* anchors) {
    assert(n <= BWT_MAX_BLOCK);
    if (!bwt_primary_in_range(n, primary)) return false;
    if (n == 0) return true;
    fill_back(bwt, n, primary, work);
    uint32_t walks = bwt_walk_count(n), w = walks - 1;
    uint32_t next_end = w == 0 ? 0 : segment_start(n, w);
    uint32_t j = 0;
    for (uint32_t k = n; k-- > 0;) {
        // Byte k ends segment w - 1: the walk stands at its anchor.
        if (k + 1 == next_end) {
            anchors[--w] = j;
            next_end = w == 0 ? 0 : segment_start(n, w);
        }
        uint32_t e = work[j];
        out[k] = uint8_t(e);
        j = e >> 8;
    }
    return true;
}

bool bwt_inverse_walks(const uint8_t* bwt, uint32_t n, uint32_t primary, const uint32_t* anchors, uint8_t* out,
                       uint32_t* work) {
    assert(n <= BWT_MAX_BLOCK);
    if (!bwt_primary_in_range(n, primary)) return false;
    uint32_t count = bwt_anchor_count(n);
    for (uint32_t w = 0; w < count; w++)
        if (anchors[w] >= n) return false;
    if (count == 0) {
        if (n > 0) inverse_one_walk(bwt, n, primary, out, work);
        return true;
    }
    fill_back(bwt, n, primary, work);
    // Walk w writes its segment from its last byte down, from anchors[w]
    // (the last walk from table index 0, where the block's last byte is).
    uint32_t at[BWT_WALKS], k[BWT_WALKS];
    for (uint32_t w = 0; w < BWT_WALKS; w++) {
        at[w] = w + 1 < BWT_WALKS ? anchors[w] : 0;
        k[w] = (w + 1 < BWT_WALKS ? segment_start(n, w + 1) : n) - 1;
    }
    // Every segment holds floor(n / BWT_WALKS) or one more bytes: that many
    // steps side by side, then the one left where there is one.
    walk_side_by_side(work, BWT_WALKS, n / BWT_WALKS, at, k, out);
    for (uint32_t w = 0; w < BWT_WALKS; w++) {
        uint32_t start = segment_start(n, w);
        if (k[w] + 1 > start) out[k[w]] = uint8_t(work[at[w]]);
    }
    return true;
}

bool bwt_inverse(const uint8_t* bwt, uint32_t n, uint32_t primary, uint8_t* out, uint32_t* work) {
    assert(n <= BWT_MAX_BLOCK);
    if (!bwt_primary_in_range(n, primary)) return false;
    // The walk reads the transform only before it writes out, so out may be
    // bwt.
    if (n > 0) inverse_one_walk(bwt, n, primary, out, work);
    return true;
}
