// The range decoder's registers in integers: the same values and the same
// truncated results as the ext arithmetic of range_decoder, bit for bit,
// without the x87 unit.
//
// Why it exists: on the x87 unit a position's chain (target, search,
// narrowing, next target) passes twice between the x87 registers and the
// integer side through memory, and its divisions and multiplications have
// long latencies. Here the chain is integer multiplications and shifts, and
// the one division the target needs is a double-precision estimate, exact
// whenever it lies clear of every integer (and checked in integers when
// not). On targets with the software ext it also replaces that arithmetic.
//
// The values, while the run is well formed (0 <= code, and range in
// [2^31, 2^63) between positions, which the narrowing keeps):
// - code is an integer, held exactly in an int64_t;
// - range, and every intermediate the narrowing forms (r = range / total is
//   at least 2), has at most 64 significant bits and none below 2^-62:
//   range * 2^64 is an integer below 2^127, held exactly as its integer
//   part range_int and its fraction times 2^64, range_frac.
// Every ext step is then reproduced exactly:
// - target: with a = total * code truncated to 64 significant bits, the
//   target is floor(a / range), the truncation of the ext quotient giving
//   the same floor (the quotient is far below 2^64, where every integer is
//   an ext value);
// - r = range / total truncated to 64 significant bits is one 128 / 64
//   integer division scaled so that its quotient has exactly 64 bits;
// - u = r * high truncated: the 128-bit product cut to its top 64 bits;
//   lo = floor(r * low) + 1 needs no rounding at all.
// A state outside that domain (a damaged stream makes code negative) is
// handed back to the ext decoder with fixed_to_ext, exactly; so is a target
// whose estimate the exact check rejects.
#ifndef QZ_FIXED_DECODER_H
#define QZ_FIXED_DECODER_H

#include <cstdint>

#include "common/ext_soft.h"
#include "range_decoder.h"

typedef unsigned __int128 u128;

struct fixed_decoder {
    int64_t code;
    uint64_t range_int;   // floor(range)
    uint64_t range_frac;  // (range - floor(range)) * 2^64
    const uint8_t* stream;
    uint32_t stream_size;
    uint32_t word_offset;
    uint32_t carry_bit;
    bool overrun;
};

// 64 for 0; one lzcnt instruction where the target has it.
inline uint32_t leading_zeros64(uint64_t x) { return x ? uint32_t(__builtin_clzll(x)) : 64; }
inline uint32_t bit_length64(uint64_t x) { return 64 - leading_zeros64(x); }

inline uint32_t bit_length128(u128 x) {
    uint64_t hi = uint64_t(x >> 64);
    return hi ? 128 - uint32_t(__builtin_clzll(hi)) : bit_length64(uint64_t(x));
}

// x with every bit below its top 64 significant ones cleared: the
// truncation of a positive integer to an ext value.
inline u128 truncate_to_64_bits(u128 x) {
    uint32_t n = bit_length128(x);
    if (n <= 64) return x;
    uint32_t drop = n - 64;
    return x >> drop << drop;
}

// Takes over a started ext decoder. False when its registers are outside
// the domain above (only a damaged stream starts so); the ext decoder then
// runs on its own.
bool fixed_from_ext(fixed_decoder* f, const range_decoder& d);

// Gives the started ext decoder d exactly f's registers and read position;
// d keeps its bias constants.
void fixed_to_ext(const fixed_decoder& f, range_decoder* d);

// The double-precision estimate of code / range that the next target starts
// from; it depends on the registers only, so it can be computed while the
// model works out the total.
inline double fixed_ratio(const fixed_decoder& f) {
    double range = double(int64_t(f.range_int)) + double(int64_t(f.range_frac >> 11)) * 0x1p-53;
    return double(f.code) / range;
}

// The target at total when the estimate cannot settle it: the check
// t * range <= a < (t + 1) * range in 128-bit integers scaled by 2^32 (both
// sides below 2^126; between positions range has no bits below 2^-32)
// decides for t, and when it fails the ext arithmetic gives the target.
int32_t fixed_target_checked(const fixed_decoder& f, uint64_t t, uint32_t total);

// The target for total, exactly as decode_target computes it, given
// ratio = fixed_ratio(f). Requires code >= 0 and total <= 2^30.
//
// The target is floor(x), x = a / range with a = total * code truncated to
// 64 significant bits (the ext quotient's own truncation keeps that floor).
// y = total * ratio carries the roundings of code and of range as doubles
// (one each, two for range with its fraction), of the division and of the
// product, and a's truncation (2^-63). Each rounding is off by less than
// 2^-52 relative in any rounding mode (2^-53 to nearest; the decoding loop
// runs with rounding toward zero): in all less than 5.1 * 2^-52
// of x, which keeps y within 1.3 * 2^-20 of x while x is below 2^30. So
// when y lies further than 2^-18 from every integer, and below total,
// floor(y) is the target; about eight positions in a million go to the
// exact check instead.
inline int32_t fixed_target(const fixed_decoder& f, double ratio, uint32_t total) {
    double y = double(total) * ratio;
    int64_t t = int64_t(y);
    double frac = y - double(t);
    if (__builtin_expect(t < int64_t(total) && frac >= 0x1p-18 && frac <= 1 - 0x1p-18, 1)) return int32_t(t);
    return fixed_target_checked(f, uint64_t(t), total);
}

// Reads the next word for a renormalisation; bytes past the stream read as
// zero and set overrun, as the ext decoder does.
void fixed_shift_in(fixed_decoder* f);

// The narrowing of a range held as range_int + range_frac * 2^-64 to the
// slice [low, high) of total, exactly as narrow_range computes it on ext
// values: the range becomes u - lo (not renormalised) and lo = floor(r *
// low) + 1 is returned. Requires range in [2^31, 2^63) with at most 64
// significant bits, 1 <= total <= 2^30 and low < high <= total.
//
// With range = M * 2^(n - 128) (n the bit length of range * 2^64, 95 .. 127, M
// its top 64 bits, all the others 0) and total = T * 2^-z (T normalised to
// [2^63, 2^64)): the significand of r is Q = floor(M * 2^63 / T) when M >= T,
// else floor(M * 2^64 / T), whichever lies in [2^63, 2^64) (as in the
// software ext's division), and r = Q * 2^-k with k = 128 + s - n in 1 .. 64,
// s = 63 - z or 64 - z; the exact quotient's truncation to 64 bits is its
// floor there.
inline uint64_t fixed_narrow_range(uint64_t* range_int, uint64_t* range_frac, uint32_t low, uint32_t high,
                                   uint32_t total) {
    // Shifts are written on 64-bit halves with counts kept below 64, so
    // that none needs a test of its count.
    uint64_t range_hi = *range_int, range_lo = *range_frac;
    uint32_t lz = leading_zeros64(range_hi);  // 1 .. 33
    uint32_t n = 128 - lz;
    uint64_t m = range_hi << lz | range_lo >> (64 - lz);
    uint32_t z = leading_zeros64(total);
    uint64_t t = uint64_t(total) << z;
    uint64_t ge = m >= t;
    uint64_t q = soft_ext_div_128x64(m >> ge, (m << 63) & (0 - ge), t);
    uint32_t k = 128 + (64 - z - uint32_t(ge)) - n;
    u128 v = u128(q) * low;
    uint64_t lo = (uint64_t(v >> 64) << (64 - k) | uint64_t(v) >> 1 >> (k - 1)) + 1;
    // u = (Q * high truncated to its top 64 bits) * 2^-k, and u * 2^64 below
    // 2^127: the top 64 bits shifted left by what is left of 64 - k.
    u128 p = u128(q) * high;
    uint64_t p_hi = uint64_t(p >> 64), p_lo = uint64_t(p);
    uint32_t p_lz = leading_zeros64(p_hi);  // 34 .. 64
    uint64_t p_top = p_hi << (p_lz & 63) | p_lo >> (64 - p_lz);
    uint32_t shift = 128 - p_lz - k;  // 0 .. 63
    uint64_t u_hi = p_top >> 1 >> (63 - shift), u_lo = p_top << shift;
    *range_int = u_hi - lo;
    *range_frac = u_lo;
    return lo;
}

// The renormalisation of such a range: below 2^31, the integer part t
// stays and every lower bit is set (t * 2^32 + RANGE_FILL). True when it
// was due.
inline bool fixed_renormalise(uint64_t* range_int, uint64_t* range_frac) {
    if (*range_int >= uint64_t(1) << 31) return false;
    *range_int = *range_int << 32 | RANGE_FILL;
    *range_frac = 0;
    return true;
}

// decoder_narrow on f. Requires 1 <= total <= 2^30, low < high <= total.
inline void fixed_narrow(fixed_decoder* f, uint32_t low, uint32_t high, uint32_t total) {
    f->code -= int64_t(fixed_narrow_range(&f->range_int, &f->range_frac, low, high, total));
    if (fixed_renormalise(&f->range_int, &f->range_frac)) fixed_shift_in(f);
}

#endif
