// ext: the range coder's register type, a binary floating-point value with a
// 64-bit significand whose leading bit is explicit (the x87 double-extended
// format), and the handful of operations the coder performs on it.
//
// The trap: every operation here is one rounding of the exact result to 64
// significant bits, toward zero, and the decoded bytes depend on the last bit
// of each of those roundings. A compiler left to itself would fold constants
// under round-to-nearest, keep values in a narrower type or move arithmetic
// across the control-word change, so each operation is a single x87
// instruction in a volatile asm statement: the compiler can neither see
// through it nor reorder it against the others or against ext_env_set().
//
// ext_env_set() must run before any arithmetic or ext_to_int32(): the
// instructions take their precision and rounding from the x87 control word.
#ifndef QZ_EXT_H
#define QZ_EXT_H

#include <cstdint>
#include <cstring>

#if !(defined(__x86_64__) || defined(__i386__)) || !defined(__GNUC__)
#error "qz needs the x87 80-bit long double (x86 or x86-64 with g++ or clang); no other ext arithmetic is available on this target"
#endif
#if __LDBL_MANT_DIG__ != 64
#error "qz needs long double with a 64-bit significand (the x87 double-extended format); this compiler's long double is narrower or wider"
#endif

typedef long double ext;

// 64-bit significand (PC = 11), rounding toward zero (RC = 11), all six
// exceptions masked: the initial control word 0x037F with RC set.
constexpr uint16_t EXT_CONTROL_WORD = 0x0F7F;

inline void ext_env_set() {
    uint16_t cw = EXT_CONTROL_WORD;
    __asm__ __volatile__("fldcw %0" : : "m"(cw) : "memory");
}

inline uint16_t ext_env_get() {
    uint16_t cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw) : : "memory");
    return cw;
}

// Integer loads are exact: every 32- and 64-bit integer fits the significand.
inline ext ext_from_i32(int32_t i) {
    ext r;
    __asm__ __volatile__("fildl %1" : "=t"(r) : "m"(i));
    return r;
}

inline ext ext_from_i64(int64_t i) {
    ext r;
    __asm__ __volatile__("fildll %1" : "=t"(r) : "m"(i));
    return r;
}

// Exact widening of a single-precision value given by its bit pattern.
inline ext ext_from_f32_bits(uint32_t bits) {
    ext r;
    __asm__ __volatile__("flds %1" : "=t"(r) : "m"(bits));
    return r;
}

// a op b, one instruction each with st(0) = a and st(1) = b. The forms with
// %st as destination are the ones whose AT&T and Intel meanings agree.
inline ext ext_add(ext a, ext b) {
    __asm__ __volatile__("fadd %%st(1), %%st" : "+t"(a) : "u"(b));
    return a;
}

inline ext ext_sub(ext a, ext b) {
    __asm__ __volatile__("fsub %%st(1), %%st" : "+t"(a) : "u"(b));
    return a;
}

inline ext ext_mul(ext a, ext b) {
    __asm__ __volatile__("fmul %%st(1), %%st" : "+t"(a) : "u"(b));
    return a;
}

inline ext ext_div(ext a, ext b) {
    __asm__ __volatile__("fdiv %%st(1), %%st" : "+t"(a) : "u"(b));
    return a;
}

// x truncated toward zero; -2147483648 (0x80000000) when that integer does not
// fit 32 bits or x is a NaN or an infinity. fistp under the control word above
// gives exactly this: truncation, and the masked-invalid "integer indefinite"
// for everything out of range, with no trap and no undefined conversion.
inline int32_t ext_to_int32(ext x) {
    int32_t r;
    __asm__ __volatile__("fistpl %0" : "=m"(r) : "t"(x) : "st");
    return r;
}

// The same for 64 bits: x truncated toward zero, or -2^63 when that integer
// does not fit or x is a NaN or an infinity.
inline int64_t ext_to_int64(ext x) {
    int64_t r;
    __asm__ __volatile__("fistpll %0" : "=m"(r) : "t"(x) : "st");
    return r;
}

// Bit-exact identity of two values (sign, exponent and all 64 significand
// bits; +0 and -0 differ). Only the 10 bytes of the format are compared: the
// rest of a long double's storage is padding.
inline bool ext_same(ext a, ext b) {
    return std::memcmp(&a, &b, 10) == 0;
}

#endif
