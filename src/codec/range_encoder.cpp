#include "range_encoder.h"

#include <cassert>

#include "range_decoder.h"

void encoder_start(range_encoder* e, uint32_t* digits) {
    ext_env_set();
    e->round_bias = ext_from_f32_bits(ROUND_BIAS_F32_BITS);
    e->round_bias_plus_one = ext_add(ext_from_i32(1), e->round_bias);
    e->range = ext_from_i64(INITIAL_RANGE);
    // The decoder starts with code = chunk 1 * 2^32 + chunk 2 and needs
    // chunk 0 = 0 and chunk 1 < 2^31 (word 0 = 0); with L = 0 that is every
    // code in [0, range).
    e->feasible_lo = 0;
    e->feasible_hi = INITIAL_RANGE - 1;
    e->digits = digits;
    e->digits[0] = e->digits[1] = e->digits[2] = 0;
    e->digit_count = 3;
}

// Smallest code c in [lo, hi] whose target reaches `edge`, or hi + 1 if none,
// from the interval arithmetic's estimate, which is within a few units of it.
static int64_t first_code_reaching(const range_encoder* e, uint32_t edge, uint32_t total, int64_t lo, int64_t hi,
                                   int64_t guess) {
    assert(lo <= hi && hi < INT64_MAX);
    return first_reaching([&](int64_t c) { return target_of(ext_from_i64(c), e->range, total) >= int32_t(edge); }, lo,
                          hi, guess);
}

bool encoder_narrow(range_encoder* e, uint32_t low, uint32_t high, uint32_t total) {
    ext lo, new_range;
    narrow_range(e->range, low, high, total, e->round_bias, e->round_bias_plus_one, &lo, &new_range);
    int64_t lo_int = ext_to_int64(lo);  // an integer in [1, 2^63)
    // Codes decode to this slice from the first that reaches `low` up to the
    // last before the first that reaches `high`. Those boundaries lie within
    // a few units of the decoder's own edges: lo, and u = lo + new_range.
    int64_t a = e->feasible_lo < 0 ? 0 : e->feasible_lo;
    int64_t b = e->feasible_hi;
    if (a > b) return false;
    if (low > 0) a = first_code_reaching(e, low, total, a, b, lo_int);
    if (a > b) return false;
    // u < 2^63, so its floor plus 1 fits only just: clamp before adding.
    int64_t u_floor = lo_int + ext_to_int64(new_range);
    b = first_code_reaching(e, high, total, a, b, u_floor < b ? u_floor + 1 : b) - 1;
    if (a > b) return false;

    // Into the next position's frame: code decreases by lo, L grows by it.
    a -= lo_int;
    b -= lo_int;
    add_to_digits(e->digits, e->digit_count, uint64_t(lo_int));
    e->range = new_range;
    if (renormalise_range(&e->range)) {
        // The decoder shifts code up by 32 bits and takes the next chunk
        // below it; that shift is exact only for 0 <= code < 2^31.
        if (a < 0) a = 0;
        if (b > INT32_MAX) b = INT32_MAX;
        if (a > b) return false;
        a = int64_t(uint64_t(a) << 32);
        b = int64_t(uint64_t(b) << 32 | 0xFFFFFFFF);
        if (b == INT64_MAX) b = INT64_MAX - 1;  // keeps hi + 1 representable in the search
        e->digits[e->digit_count++] = 0;
    }
    e->feasible_lo = a;
    e->feasible_hi = b;
    return true;
}

uint32_t encoder_finish(range_encoder* e) {
    return finish_digits(e->digits, e->digit_count, e->feasible_lo, e->feasible_hi);
}

uint32_t finish_digits(uint32_t* digits, uint32_t count, int64_t feasible_lo, int64_t feasible_hi) {
    // Any feasible code will do; take the one nearest 0 so that the digits
    // of V = L + code come out as L's with the least change.
    int64_t code = feasible_lo;
    if (feasible_hi >= 0 && code < 0) code = 0;
    if (code >= 0) {
        add_to_digits(digits, count, uint64_t(code));
    } else {
        // Subtract -code with borrows; V itself stays >= 0.
        uint64_t borrow = uint64_t(-(code + 1)) + 1;
        uint32_t k = count;
        while (borrow != 0) {
            assert(k > 0);
            k--;
            uint64_t part = borrow & 0xFFFFFFFF;
            uint64_t d = digits[k];
            digits[k] = uint32_t(d - part);
            borrow = (borrow >> 32) + (d < part ? 1 : 0);
        }
    }
    assert(digits[0] == 0 && digits[1] < 0x80000000u);

    // The decoder reads a 0 bit and then the words, so word k is chunk k
    // shifted up by one bit with the top bit of chunk k + 1 below it; the
    // last word's lowest bit would only feed a chunk that is never read.
    for (uint32_t k = 0; k + 1 < count; k++) digits[k] = digits[k] << 1 | digits[k + 1] >> 31;
    digits[count - 1] <<= 1;
    return count;
}
