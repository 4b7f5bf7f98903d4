// What the encoder keeps for the check that its stream decodes back: the
// slice the model gave each position, and the decoder's registers at the
// positions where the check's chains start.
#ifndef QZ_CODED_SLICE_H
#define QZ_CODED_SLICE_H

#include <cstdint>

// [low, high) of total.
struct coded_slice {
    uint32_t low, high, total;
};

// The check decodes a run as CHECK_CHAINS independent chains, one for each
// of as many equal pieces (the last takes the remainder), so that one thread
// works on all of them at once instead of waiting on each position's
// arithmetic in turn. Runs shorter than CHECK_CHAINS_FROM are one chain.
constexpr uint32_t CHECK_CHAINS = 4;
constexpr uint32_t CHECK_CHAINS_FROM = 4096;

// Where chain k (1 .. CHECK_CHAINS - 1) of a run of n positions starts.
inline uint32_t check_chain_start(uint32_t n, uint32_t k) { return n / CHECK_CHAINS * k; }
// The chains of a run of n positions, which are also the parts the encoder
// can model on other threads: chain k runs from check_chain_start(n, k) (0
// for the first) to the next one's start (n for the last).
inline uint32_t check_chains_of(uint32_t n) { return n >= CHECK_CHAINS_FROM ? CHECK_CHAINS : 1; }
inline uint32_t check_chain_end(uint32_t n, uint32_t k) {
    return k + 1 < check_chains_of(n) ? check_chain_start(n, k + 1) : n;
}

// The encoder's state before a chain's first position: the decoder's range
// (as fixed_decoder holds it), the low end the narrowings have accumulated
// modulo 2^64 (its last two base-2^32 digits) and the number of its digits,
// which is the number of words the decoder has read. With the stream, that
// gives the decoder's code register there: the stream's chunks read so far
// minus the low end.
struct check_point {
    uint64_t range_int, range_frac;
    uint64_t low_digits;
    uint32_t digit_count;
};

#endif
