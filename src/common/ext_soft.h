// The software ext: the x87 double-extended format (sign, 15-bit exponent,
// 64-bit significand with an explicit leading bit) in a plain struct, with
// integer arithmetic that gives, bit for bit, what the x87 unit gives under
// the control word 0x0F7F: each addition, subtraction, multiplication and
// division rounds its exact result once, toward zero, to 64 significant bits.
// It needs no floating-point hardware and no floating-point environment, so
// the decoder gives the same bytes on every machine.
//
// The trap: truncation toward zero has to be applied to the exact result, and
// the exact result of a subtraction can have bits below the smaller
// operand's last one; a 64-bit working value that drops them before the
// result is normalised gives a wrong last bit. The subtraction therefore
// works on 128 bits, and the division computes the exact integer quotient.
//
// Values are stored as the x87 unit stores them, so ext_same() compares the
// same bits on both types, and results outside the usual range come out as
// they do on the x87 unit with every exception masked: signed zeros (x - x is
// +0), signed infinities from a division by zero, the "real indefinite" NaN
// (sign set, significand 0xC000000000000000) for 0/0, inf - inf and 0 * inf,
// NaN operands passed on quieted, the largest finite value for an overflow
// (as truncation gives) and denormals for an underflow. Encodings the x87
// unit rejects (a clear leading bit with a nonzero exponent) give the real
// indefinite as there; no operation here produces them.
//
// The common case, both operands normal and well inside the exponent range
// (every value the decoder meets), is inline; everything else goes to
// ext_soft.cpp.
#ifndef QZ_EXT_SOFT_H
#define QZ_EXT_SOFT_H

#include <cstdint>

struct soft_ext {
    uint64_t significand;    // bit 63 set for every normal number
    uint16_t sign_exponent;  // bit 15: sign; bits 0-14: exponent + 16383
};

constexpr int32_t SOFT_EXT_BIAS = 16383;
constexpr uint16_t SOFT_EXT_SIGN = 0x8000;
constexpr uint16_t SOFT_EXT_EXPONENT_MASK = 0x7FFF;  // infinities and NaNs
constexpr int32_t SOFT_EXT_MAX_EXPONENT = 0x7FFE;    // of a finite number
constexpr uint64_t SOFT_EXT_LEADING_BIT = uint64_t(1) << 63;
constexpr uint64_t SOFT_EXT_QUIET_BIT = uint64_t(1) << 62;  // of a NaN
// What the x87 unit gives for an invalid operation with the exception masked.
constexpr soft_ext SOFT_EXT_INDEFINITE = {0xC000000000000000, 0xFFFF};
// The x87 control word whose arithmetic this type reproduces.
constexpr uint16_t SOFT_EXT_CONTROL_WORD = 0x0F7F;

// ---- 64-bit building blocks -------------------------------------------------

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 soft_ext_u128;
#define QZ_SOFT_EXT_HAVE_INT128 1
#else
#define QZ_SOFT_EXT_HAVE_INT128 0
#endif

// The full product a * b = *hi * 2^64 + *lo, from 32-bit halves.
inline void soft_ext_mul_64x64_halves(uint64_t a, uint64_t b, uint64_t* hi, uint64_t* lo) {
    const uint64_t M32 = 0xFFFFFFFF;
    uint64_t a0 = a & M32, a1 = a >> 32, b0 = b & M32, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // At most 3 * (2^32 - 1) < 2^34: no carry lost.
    uint64_t middle = (p00 >> 32) + (p01 & M32) + (p10 & M32);
    *lo = (middle << 32) | (p00 & M32);
    *hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

inline void soft_ext_mul_64x64(uint64_t a, uint64_t b, uint64_t* hi, uint64_t* lo) {
#if QZ_SOFT_EXT_HAVE_INT128
    soft_ext_u128 p = soft_ext_u128(a) * b;
    *hi = uint64_t(p >> 64);
    *lo = uint64_t(p);
#else
    soft_ext_mul_64x64_halves(a, b, hi, lo);
#endif
}

// One 32-bit digit of a long division by a normalised divisor:
// floor((u * 2^32 + next) / d) with *rem the remainder. Requires
// d >= 2^63, u < d and next < 2^32, which keep the digit below 2^32.
inline uint64_t soft_ext_div_digit(uint64_t u, uint64_t next, uint64_t d, uint64_t* rem) {
    const uint64_t M32 = 0xFFFFFFFF;
    uint64_t dh = d >> 32, dl = d & M32;
    // From the top halves alone: q >= the digit, and at most 2 above it
    // because dh >= 2^31. The digit is q exactly when q < 2^32 and
    // q * d <= u * 2^32 + next, that is q * dl <= r * 2^32 + next.
    uint64_t q = u / dh, r = u % dh;
    while (q > M32 || q * dl > (r << 32 | next)) {
        q--;
        r += dh;
        if (r > M32) break;  // r * 2^32 + next >= 2^64 > q * dl; q <= M32 here
    }
    *rem = (u << 32 | next) - q * d;  // the true remainder is below d, so mod 2^64 is exact
    return q;
}

// floor((n1 * 2^64 + n0) / d), in two 32-bit digits; 64-bit operations only.
// Requires d >= 2^63 and n1 < d, so that the quotient fits 64 bits.
inline uint64_t soft_ext_div_128x64_digits(uint64_t n1, uint64_t n0, uint64_t d) {
    uint64_t r;
    uint64_t q1 = soft_ext_div_digit(n1, n0 >> 32, d, &r);
    uint64_t q0 = soft_ext_div_digit(r, n0 & 0xFFFFFFFF, d, &r);
    return q1 << 32 | q0;
}

inline uint64_t soft_ext_div_128x64(uint64_t n1, uint64_t n0, uint64_t d) {
#if defined(__x86_64__) && defined(__GNUC__)
    // One divq; n1 < d keeps it from faulting.
    uint64_t q, r;
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(n0), "d"(n1), "rm"(d) : "cc");
    return q;
#else
    return soft_ext_div_128x64_digits(n1, n0, d);
#endif
}

// Leading zero bits of x != 0.
inline uint32_t soft_ext_clz64(uint64_t x) {
#if defined(__GNUC__)
    return uint32_t(__builtin_clzll(x));
#else
    uint32_t n = 0;
    for (uint32_t step = 32; step; step >>= 1)
        if (!(x >> (64 - step))) n += step, x <<= step;
    return n;
#endif
}

// ---- Results from exact parts -----------------------------------------------
//
// Below, a finite nonzero value is given by parts: sign (0 or SOFT_EXT_SIGN),
// exponent e and a significand m with bit 63 set, standing for
// m * 2^(e - 16383 - 63). e is unbounded here: denormal operands enter with
// e < 1, and results may leave the range of the format. The exact zero of a
// cancelling subtraction comes out as m = 0, e = 0, sign 0.
struct soft_ext_parts {
    uint64_t m;
    int32_t e;
    uint32_t sign;
};

// Value outside the normal exponent range: the largest finite value for an
// overflow, a denormal or a zero for an underflow.
soft_ext soft_ext_pack_outside(soft_ext_parts p);

// m is the result truncated to 64 bits; further truncation to a denormal
// gives the same as truncating the exact result once, because every
// denormal is also a 64-bit value.
inline soft_ext soft_ext_pack(soft_ext_parts p) {
    if (uint32_t(p.e - 1) < uint32_t(SOFT_EXT_MAX_EXPONENT)) return {p.m, uint16_t(p.sign | uint32_t(p.e))};
    return soft_ext_pack_outside(p);
}

// The common case: both operands normal with exponent fields in
// [0x3000, 0x5000), magnitudes from 2^-4095 to below 2^4097. Every result
// of such operands lies inside the normal range, so it needs neither the
// checks of the operands' classes nor a range check of its own; the
// decoder's values never leave this window. The test takes the exponent
// fields with their sign bits: subtracting 0x3000 leaves bits 13 and 14
// clear exactly inside the window.
inline bool soft_ext_both_plain(soft_ext a, soft_ext b) {
    const uint32_t LOW = 0x3000, OUTSIDE = 0x6000;
    uint32_t w = (uint32_t(a.sign_exponent) - LOW) | (uint32_t(b.sign_exponent) - LOW);
    return !(w & OUTSIDE) && ((a.significand & b.significand) >> 63);
}

inline soft_ext soft_ext_pack_plain(soft_ext_parts p) { return {p.m, uint16_t(p.sign | uint32_t(p.e))}; }

// The data-dependent choices below (which operand is larger, whether a sum
// carries, where a product or quotient has its leading bit) are selections
// rather than branches: in the decoder they go either way at random, and
// mispredicted branches cost it more than the selections do.

// sign * (|a| + |b|)
inline soft_ext_parts soft_ext_add_magnitudes(uint32_t sign, int32_t ea, uint64_t a, int32_t eb, uint64_t b) {
    bool swap = ea < eb;
    int32_t e = swap ? eb : ea;
    uint64_t big = swap ? b : a, small = swap ? a : b;
    uint32_t shift = uint32_t(swap ? eb - ea : ea - eb);
    // Truncating small's shifted-out bits first changes nothing: big is an
    // integer in units of its last bit.
    uint64_t sum = big + (shift < 64 ? small >> (shift & 63) : 0);
    uint64_t carry = sum < big;
    return {sum >> carry | carry << 63, e + int32_t(carry), sign};
}

// sign * (|a| - |b|); an exact zero is +0.
inline soft_ext_parts soft_ext_sub_magnitudes(uint32_t sign, int32_t ea, uint64_t a, int32_t eb, uint64_t b) {
    bool swap = (ea < eb) | ((ea == eb) & (a < b));
    int32_t e = swap ? eb : ea;
    uint64_t big = swap ? b : a, small = swap ? a : b;
    uint32_t shift = uint32_t(swap ? eb - ea : ea - eb);
    sign ^= swap ? SOFT_EXT_SIGN : 0;
    // hi * 2^64 + lo = |big| - |small| in units of 2^-64 of big's last bit,
    // exact for shifts up to 64. A larger shift leaves 0 < |small| < 1/2
    // unit; the difference then needs at most one bit of normalisation, and
    // any stand-in for |small| in (0, 1/2) gives the same truncated result,
    // so one unit of 2^-64 stands in for it.
    uint64_t small_hi = shift < 64 ? small >> (shift & 63) : 0;
    uint64_t small_lo = shift < 64 ? (small << (63 - (shift & 63))) << 1 : shift == 64 ? small : 1;
    uint64_t hi = big - small_hi - (small_lo != 0), lo = 0 - small_lo;
    if (hi == 0) {  // the top 64 bits cancel: shift 0 or 1 only
        if (lo == 0) return {0, 0, 0};
        hi = lo;
        lo = 0;
        e -= 64;
    }
    uint32_t z = soft_ext_clz64(hi);
    return {hi << z | (lo >> 1) >> (63 - z), e - int32_t(z), sign};
}

inline soft_ext_parts soft_ext_mul_parts(uint32_t sign, int32_t ea, uint64_t a, int32_t eb, uint64_t b) {
    uint64_t hi, lo;
    soft_ext_mul_64x64(a, b, &hi, &lo);  // in [2^126, 2^128)
    uint64_t top = hi >> 63, shift = top ^ 1;
    return {hi << shift | (lo >> 63 & shift), ea + eb - SOFT_EXT_BIAS + int32_t(top), sign};
}

inline soft_ext_parts soft_ext_div_parts(uint32_t sign, int32_t ea, uint64_t a, int32_t eb, uint64_t b) {
    // The quotient of the significands lies in (1/2, 2); its first 64 bits
    // are the integer quotient floor(a * 2^63 / b) when a >= b, otherwise
    // floor(a * 2^64 / b): whichever lies in [2^63, 2^64). The remainder is
    // what truncation drops.
    uint64_t ge = a >= b;
    uint64_t q = soft_ext_div_128x64(a >> ge, (a << 63) & (0 - ge), b);
    return {q, ea - eb + SOFT_EXT_BIAS - 1 + int32_t(ge), sign};
}

// ---- The operations ---------------------------------------------------------

// Operands outside the common case: zeros, denormals, infinities, NaNs,
// rejected encodings, and exponents at which a result may leave the range.
soft_ext soft_ext_add_special(soft_ext a, soft_ext b, bool negate_b);
soft_ext soft_ext_mul_special(soft_ext a, soft_ext b);
soft_ext soft_ext_div_special(soft_ext a, soft_ext b);

// The arithmetic takes no environment; these keep the interface of the x87
// type, whose control word this type always behaves as if it were set to.
inline void soft_ext_env_set() {}
inline uint16_t soft_ext_env_get() { return SOFT_EXT_CONTROL_WORD; }
inline void soft_ext_env_restore(uint16_t) {}

inline soft_ext soft_ext_from_i64(int64_t i) {
    uint64_t negative = 0 - uint64_t(i < 0);
    uint64_t m = (uint64_t(i) ^ negative) - negative;  // |i|
    if (m == 0) return {0, 0};
    uint32_t z = soft_ext_clz64(m);
    return {m << z, uint16_t((negative & SOFT_EXT_SIGN) | uint32_t(SOFT_EXT_BIAS + 63 - int32_t(z)))};
}

inline soft_ext soft_ext_from_i32(int32_t i) { return soft_ext_from_i64(i); }

// Exact widening of a single-precision value given by its bit pattern; a
// signalling NaN comes out quieted, as the x87 load gives it.
soft_ext soft_ext_from_f32_bits(uint32_t bits);

inline int32_t soft_ext_exponent(soft_ext x) { return x.sign_exponent & SOFT_EXT_EXPONENT_MASK; }

// a + b, or a - b when subtract is set: one sum of magnitudes or one
// difference, by whether the effective signs differ.
inline soft_ext soft_ext_add_or_sub(soft_ext a, soft_ext b, bool subtract) {
    if (soft_ext_both_plain(a, b)) {
        uint32_t sign = a.sign_exponent & SOFT_EXT_SIGN;
        int32_t ea = soft_ext_exponent(a), eb = soft_ext_exponent(b);
        bool signs_differ = (((a.sign_exponent ^ b.sign_exponent) & SOFT_EXT_SIGN) != 0) != subtract;
        if (signs_differ)
            return soft_ext_pack_plain(soft_ext_sub_magnitudes(sign, ea, a.significand, eb, b.significand));
        return soft_ext_pack_plain(soft_ext_add_magnitudes(sign, ea, a.significand, eb, b.significand));
    }
    return soft_ext_add_special(a, b, subtract);
}

inline soft_ext soft_ext_add(soft_ext a, soft_ext b) { return soft_ext_add_or_sub(a, b, false); }
inline soft_ext soft_ext_sub(soft_ext a, soft_ext b) { return soft_ext_add_or_sub(a, b, true); }

inline soft_ext soft_ext_mul(soft_ext a, soft_ext b) {
    if (soft_ext_both_plain(a, b))
        return soft_ext_pack_plain(soft_ext_mul_parts((a.sign_exponent ^ b.sign_exponent) & SOFT_EXT_SIGN,
                                                      soft_ext_exponent(a), a.significand, soft_ext_exponent(b),
                                                      b.significand));
    return soft_ext_mul_special(a, b);
}

inline soft_ext soft_ext_div(soft_ext a, soft_ext b) {
    if (soft_ext_both_plain(a, b))
        return soft_ext_pack_plain(soft_ext_div_parts((a.sign_exponent ^ b.sign_exponent) & SOFT_EXT_SIGN,
                                                      soft_ext_exponent(a), a.significand, soft_ext_exponent(b),
                                                      b.significand));
    return soft_ext_div_special(a, b);
}

// x truncated toward zero; -2147483648 (0x80000000) when that integer does not
// fit 32 bits, x is a NaN or an infinity, or its encoding is rejected: the
// x87 "integer indefinite".
inline int32_t soft_ext_to_int32(soft_ext x) {
    int32_t e = soft_ext_exponent(x);
    uint32_t shift = uint32_t(SOFT_EXT_BIAS + 63 - e);
    if (shift - 32 < 32 && (x.significand >> 63)) {  // 1 <= |x| < 2^32
        int64_t m = int64_t(x.significand >> shift);
        int64_t v = x.sign_exponent & SOFT_EXT_SIGN ? -m : m;
        return v == int32_t(v) ? int32_t(v) : INT32_MIN;
    }
    // Zeros, denormals and other values below 1 truncate to 0; everything
    // else, and any rejected encoding, is the indefinite.
    return e == 0 || (e < SOFT_EXT_BIAS && (x.significand >> 63)) ? 0 : INT32_MIN;
}

// The same for 64 bits: -2^63 when the integer does not fit.
inline int64_t soft_ext_to_int64(soft_ext x) {
    int32_t e = soft_ext_exponent(x);
    uint32_t shift = uint32_t(SOFT_EXT_BIAS + 63 - e);
    if (shift < 64 && (x.significand >> 63)) {  // 1 <= |x| < 2^64
        uint64_t m = x.significand >> shift;
        if (x.sign_exponent & SOFT_EXT_SIGN) return m <= uint64_t(1) << 63 ? int64_t(0 - m) : INT64_MIN;
        return m < uint64_t(1) << 63 ? int64_t(m) : INT64_MIN;
    }
    return e == 0 || (e < SOFT_EXT_BIAS && (x.significand >> 63)) ? 0 : INT64_MIN;
}

inline void soft_ext_to_bits(soft_ext x, uint64_t* significand, uint16_t* sign_exponent) {
    *significand = x.significand;
    *sign_exponent = x.sign_exponent;
}

inline soft_ext soft_ext_from_bits(uint64_t significand, uint16_t sign_exponent) {
    return {significand, sign_exponent};
}

// Bit-exact identity, as the x87 type's ext_same compares it.
inline bool soft_ext_same(soft_ext a, soft_ext b) {
    return a.significand == b.significand && a.sign_exponent == b.sign_exponent;
}

#endif
