// The range encoder in integers: the same code stream as range_encoder for
// every sequence of slices, word for word, with the decoder's registers
// held as fixed_decoder holds them and no x87 arithmetic.
//
// The range the encoder follows is the decoder's, and it depends on the
// slices alone; from the start it stays in [2^31, 2^63) with at most 64
// significant bits between positions, the domain where fixed_narrow_range
// and fixed_renormalise are the ext narrowing exactly.
//
// What the ext encoder finds by search, the code values whose target
// reaches an edge, follows here from one integer division. The
// target of code c is floor(trunc(trunc(total * c) / range)), trunc being
// the truncation to 64 significant bits. For an integer edge below 2^31:
//     target >= edge  <=>  trunc(total * c) / range >= edge
//                     <=>  trunc(total * c) >= edge * range
//                     <=>  total * c >= up(edge * range),
// up rounding up to 64 significant bits (a value of 64 significant bits is
// at least x exactly when it is at least up(x), and trunc(y) is the
// largest such value not above y). With range = M * 2^-k (M its 64-bit
// significand, k = the leading zeros of its integer part, 1 .. 33) that is
//     c * (total << k) >= up(edge * M),
// both sides 128-bit integers (below 2^126 and 2^95). Targets grow with c
// (every truncation is monotone), so the codes that reach an edge are those
// from one boundary on: up(edge * M) / (total << k) rounded up, one
// division.
#ifndef QZ_FIXED_ENCODER_H
#define QZ_FIXED_ENCODER_H

#include <cstdint>

#include "coded_slice.h"
#include "fixed_decoder.h"
#include "range_encoder.h"

struct fixed_encoder {
    uint64_t range_int, range_frac;  // as fixed_decoder's
    int64_t feasible_lo, feasible_hi;
    uint32_t* digits;  // as range_encoder's
    uint32_t digit_count;
};

// The state range_encoder starts in; digits needs room for 3 + n entries
// for n positions.
inline void fixed_encoder_start(fixed_encoder* e, uint32_t* digits) {
    e->range_int = uint64_t(INITIAL_RANGE);
    e->range_frac = 0;
    e->feasible_lo = 0;
    e->feasible_hi = INITIAL_RANGE - 1;
    e->digits = digits;
    digits[0] = digits[1] = digits[2] = 0;
    e->digit_count = 3;
}

// up(edge * M): the product rounded up to 64 significant bits.
// add_to_digits for a value below 2^64 and at least three digits: the
// last two as one 64-bit sum, its carry into the third from last without a
// branch, and further only where that digit wraps round (a carry stops at
// digit 0 at the latest).
inline void add_lo_to_digits(uint32_t* digits, uint32_t count, uint64_t value) {
    uint64_t last_two = uint64_t(digits[count - 2]) << 32 | digits[count - 1];
    uint64_t sum = last_two + value;
    uint32_t carry = sum < last_two;
    digits[count - 2] = uint32_t(sum >> 32);
    digits[count - 1] = uint32_t(sum);
    uint32_t third = digits[count - 3] + carry;
    digits[count - 3] = third;
    if (__builtin_expect(carry && third == 0, 0)) add_to_digits(digits, count - 3, 1);
}

inline u128 fixed_edge_bound(uint32_t edge, uint64_t m) {
    u128 x = u128(edge) * m;
    // x < 2^95: the bits beyond the top 64 are those of its upper word.
    uint32_t drop = 64 - leading_zeros64(uint64_t(x >> 64));  // 0 .. 31
    uint64_t below = (uint64_t(1) << drop) - 1;
    return (x + below) & ~u128(below);
}

// The first code in [lo, hi] that reaches the edge, or hi + 1. Code c
// reaches it exactly when c * scaled_total >= bound, that is when c is at
// least bound / scaled_total rounded up: one division. A quotient of 2^64
// or more lies past hi. 0 <= lo, hi < INT64_MAX; scaled_total > 0.
inline int64_t fixed_first_code(u128 bound, uint64_t scaled_total, int64_t lo, int64_t hi) {
    uint64_t n1 = uint64_t(bound >> 64);
    if (n1 >= scaled_total) return hi + 1;
    uint64_t q;
    bool exact;
#if defined(__x86_64__) && defined(__GNUC__)
    uint64_t r;
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(uint64_t(bound)), "d"(n1), "rm"(scaled_total) : "cc");
    exact = r == 0;
#else
    // The digit division wants a divisor with its top bit set; the
    // quotient is the same for both sides shifted alike, and n1 < d keeps
    // the shifted dividend within 128 bits.
    uint32_t z = leading_zeros64(scaled_total);
    u128 n = bound << z;
    q = soft_ext_div_128x64(uint64_t(n >> 64), uint64_t(n), scaled_total << z);
    exact = u128(q) * scaled_total == bound;
#endif
    if (q > uint64_t(hi)) return hi + 1;
    int64_t c = int64_t(q) + !exact;
    return c <= lo ? lo : c > hi ? hi + 1 : c;
}

// encoder_narrow on e: codes the slice [low, high) of total (1 <= total <=
// 2^30, low < high <= total); false when no code value selects it.
inline bool fixed_encoder_narrow(fixed_encoder* e, uint32_t low, uint32_t high, uint32_t total) {
    uint32_t lz = leading_zeros64(e->range_int);  // 1 .. 33
    uint64_t m = e->range_int << lz | e->range_frac >> (64 - lz);
    uint64_t scaled_total = uint64_t(total) << lz;
    int64_t a = e->feasible_lo < 0 ? 0 : e->feasible_lo;
    int64_t b = e->feasible_hi;
    uint64_t range_int = e->range_int, range_frac = e->range_frac;
    int64_t lo = int64_t(fixed_narrow_range(&range_int, &range_frac, low, high, total));
    // The codes still feasible that select the slice: those reaching low
    // but not high.
    a = fixed_first_code(fixed_edge_bound(low, m), scaled_total, a, b);
    b = fixed_first_code(fixed_edge_bound(high, m), scaled_total, a, b) - 1;
    if (a > b) return false;

    // Into the next position's frame, as range_encoder does.
    a -= lo;
    b -= lo;
    add_lo_to_digits(e->digits, e->digit_count, uint64_t(lo));
    if (fixed_renormalise(&range_int, &range_frac)) {
        if (a < 0) a = 0;
        if (b > INT32_MAX) b = INT32_MAX;
        if (a > b) return false;
        a = int64_t(uint64_t(a) << 32);
        b = int64_t(uint64_t(b) << 32 | 0xFFFFFFFF);
        if (b == INT64_MAX) b = INT64_MAX - 1;
        e->digits[e->digit_count++] = 0;
    }
    e->range_int = range_int;
    e->range_frac = range_frac;
    e->feasible_lo = a;
    e->feasible_hi = b;
    return true;
}

// The registers a chain of the check starts from, between positions.
inline check_point fixed_encoder_check_point(const fixed_encoder& e) {
    uint32_t c = e.digit_count;
    return {e.range_int, e.range_frac, uint64_t(e.digits[c - 2]) << 32 | e.digits[c - 1], c};
}

inline uint32_t fixed_encoder_finish(fixed_encoder* e) {
    return finish_digits(e->digits, e->digit_count, e->feasible_lo, e->feasible_hi);
}

#endif
