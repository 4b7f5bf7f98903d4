// Range encoder: chooses the code stream that the range decoder turns back
// into a given sequence of slices.
//
// It runs the decoder's own interval arithmetic (narrow_range and
// renormalise_range), so its range is the decoder's, bit for bit, and it
// renormalises exactly when the decoder does. What it adds is the set of
// code values that still decode every slice so far: decode_target truncates
// twice, so near a slice edge the code values that select a slice are not
// simply [lo, u); the encoder asks target_of itself where each edge lies.
//
// Frame: between positions the decoder's code register holds V - L, where V
// is the code point (the stream read as one number so far) and L the low end
// that the narrowings have accumulated. The encoder keeps L exactly, as
// base-2^32 digits with carries, and the feasible code values as an interval
// in the same frame:
//     every code in [feasible_lo, feasible_hi] decodes all positions so far.
#ifndef QZ_RANGE_ENCODER_H
#define QZ_RANGE_ENCODER_H

#include <cstdint>

#include "common/ext.h"

struct range_encoder {
    ext range;
    ext round_bias;
    ext round_bias_plus_one;
    int64_t feasible_lo;
    int64_t feasible_hi;
    // Digits of L, most significant first; digit k is the decoder's chunk k.
    // Capacity 3 + the number of positions: one digit per renormalisation.
    uint32_t* digits;
    uint32_t digit_count;
};

// Sets the floating-point environment as the decoder does; digits needs room
// for 3 + n entries for n positions.
void encoder_start(range_encoder* e, uint32_t* digits);

// Codes the slice [low, high) of total (1 <= total <= 2^30, low < high).
// Returns false when no code value selects that slice given the ones before,
// which a slice of nonzero width from the model never causes.
bool encoder_narrow(range_encoder* e, uint32_t low, uint32_t high, uint32_t total);

// Picks the code point and writes the stream words (host order) over
// digits; returns their number, 3 + the renormalisations. Word 0 is 0.
uint32_t encoder_finish(range_encoder* e);

// What both forms of the encoder share: L's digits (count of them, most
// significant first) and the feasible interval in L's frame.
//
// Adds value at the last two digits of L, carrying into earlier ones. The
// carry stops at digit 0 at the latest because V = L + code fits the digits.
inline void add_to_digits(uint32_t* digits, uint32_t count, uint64_t value) {
    uint32_t k = count;
    uint64_t carry = value;
    while (carry != 0) {
        k--;
        uint64_t sum = uint64_t(digits[k]) + (carry & 0xFFFFFFFF);
        digits[k] = uint32_t(sum);
        carry = (carry >> 32) + (sum >> 32);
    }
}

// Smallest c in [lo, hi] with reaches(c), or hi + 1 if none, for a
// predicate that never goes from true to false as c grows (targets grow
// with code: every truncation is monotone), so that this is a search for
// a boundary: from guess, steps that double until they pass it, then
// bisection. hi < INT64_MAX.
template <class Reaches>
int64_t first_reaching(Reaches reaches, int64_t lo, int64_t hi, int64_t guess) {
    if (guess < lo) guess = lo;
    if (guess > hi) guess = hi;
    int64_t below, above;  // !reaches(below) or below == lo - 1; reaches(above) or above == hi + 1
    uint64_t step = 1;
    if (reaches(guess)) {
        above = guess;
        for (;;) {
            if (above == lo) {
                below = lo - 1;
                break;
            }
            int64_t probe = uint64_t(above - lo) > step ? above - int64_t(step) : lo;
            if (!reaches(probe)) {
                below = probe;
                break;
            }
            above = probe;
            step *= 2;
        }
    } else {
        below = guess;
        for (;;) {
            if (below == hi) {
                above = hi + 1;
                break;
            }
            int64_t probe = uint64_t(hi - below) > step ? below + int64_t(step) : hi;
            if (reaches(probe)) {
                above = probe;
                break;
            }
            below = probe;
            step *= 2;
        }
    }
    while (above - below > 1) {
        int64_t mid = below + (above - below) / 2;
        if (reaches(mid))
            above = mid;
        else
            below = mid;
    }
    return above;
}

// Picks the code point from the feasible interval, adds it to L and turns
// the digits into the stream words (host order) in place; returns their
// number.
uint32_t finish_digits(uint32_t* digits, uint32_t count, int64_t feasible_lo, int64_t feasible_hi);

#endif
