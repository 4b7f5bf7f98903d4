// The x87 ext: long double on the x87 unit, whose double-extended format is
// exactly ext (sign, 15-bit exponent, 64-bit significand with an explicit
// leading bit). Only for x86 and x86-64 with g++ or clang; ext.h decides
// whether the program uses it or the software type of ext_soft.h.
//
// The trap: every operation here is one rounding of the exact result to 64
// significant bits, toward zero, and the decoded bytes depend on the last bit
// of each of those roundings. A compiler left to itself would fold constants
// under round-to-nearest, keep values in a narrower type or move arithmetic
// across the control-word change, so each operation is a single x87
// instruction in a volatile asm statement: the compiler can neither see
// through it nor reorder it against the others or against x87_ext_env_set().
//
// x87_ext_env_set() must run before any arithmetic or x87_ext_to_int32(): the
// instructions take their precision and rounding from the x87 control word.
#ifndef QZ_EXT_X87_H
#define QZ_EXT_X87_H

#include <cstdint>
#include <cstring>

#if !(defined(__x86_64__) || defined(__i386__)) || !defined(__GNUC__) || __LDBL_MANT_DIG__ != 64
#error "the x87 ext needs x86 or x86-64, g++ or clang, and long double with a 64-bit significand"
#endif

typedef long double x87_ext;

// 64-bit significand (PC = 11), rounding toward zero (RC = 11), all six
// exceptions masked: the initial control word 0x037F with RC set.
constexpr uint16_t EXT_CONTROL_WORD = 0x0F7F;

inline void x87_ext_env_set() {
    uint16_t cw = EXT_CONTROL_WORD;
    __asm__ __volatile__("fldcw %0" : : "m"(cw) : "memory");
}

inline void x87_ext_env_restore(uint16_t cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw) : "memory"); }

inline uint16_t x87_ext_env_get() {
    uint16_t cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw) : : "memory");
    return cw;
}

// Integer loads are exact: every 32- and 64-bit integer fits the significand.
inline x87_ext x87_ext_from_i32(int32_t i) {
    x87_ext r;
    __asm__ __volatile__("fildl %1" : "=t"(r) : "m"(i));
    return r;
}

inline x87_ext x87_ext_from_i64(int64_t i) {
    x87_ext r;
    __asm__ __volatile__("fildll %1" : "=t"(r) : "m"(i));
    return r;
}

// Exact widening of a single-precision value given by its bit pattern.
inline x87_ext x87_ext_from_f32_bits(uint32_t bits) {
    x87_ext r;
    __asm__ __volatile__("flds %1" : "=t"(r) : "m"(bits));
    return r;
}

// a op b, one instruction each with st(0) = a and st(1) = b. The forms with
// %st as destination are the ones whose AT&T and Intel meanings agree.
inline x87_ext x87_ext_add(x87_ext a, x87_ext b) {
    __asm__ __volatile__("fadd %%st(1), %%st" : "+t"(a) : "u"(b));
    return a;
}

inline x87_ext x87_ext_sub(x87_ext a, x87_ext b) {
    __asm__ __volatile__("fsub %%st(1), %%st" : "+t"(a) : "u"(b));
    return a;
}

inline x87_ext x87_ext_mul(x87_ext a, x87_ext b) {
    __asm__ __volatile__("fmul %%st(1), %%st" : "+t"(a) : "u"(b));
    return a;
}

inline x87_ext x87_ext_div(x87_ext a, x87_ext b) {
    __asm__ __volatile__("fdiv %%st(1), %%st" : "+t"(a) : "u"(b));
    return a;
}

// x truncated toward zero; -2147483648 (0x80000000) when that integer does not
// fit 32 bits or x is a NaN or an infinity. fistp under the control word above
// gives exactly this: truncation, and the masked-invalid "integer indefinite"
// for everything out of range, with no trap and no undefined conversion.
inline int32_t x87_ext_to_int32(x87_ext x) {
    int32_t r;
    __asm__ __volatile__("fistpl %0" : "=m"(r) : "t"(x) : "st");
    return r;
}

// The same for 64 bits: x truncated toward zero, or -2^63 when that integer
// does not fit or x is a NaN or an infinity.
inline int64_t x87_ext_to_int64(x87_ext x) {
    int64_t r;
    __asm__ __volatile__("fistpll %0" : "=m"(r) : "t"(x) : "st");
    return r;
}

// The 80-bit pattern: the rest of a long double's storage is padding.
inline void x87_ext_to_bits(x87_ext x, uint64_t* significand, uint16_t* sign_exponent) {
    std::memcpy(significand, &x, 8);
    std::memcpy(sign_exponent, reinterpret_cast<const unsigned char*>(&x) + 8, 2);
}

inline x87_ext x87_ext_from_bits(uint64_t significand, uint16_t sign_exponent) {
    x87_ext x = 0;
    std::memcpy(&x, &significand, 8);
    std::memcpy(reinterpret_cast<unsigned char*>(&x) + 8, &sign_exponent, 2);
    return x;
}

// Bit-exact identity of two values (sign, exponent and all 64 significand
// bits; +0 and -0 differ).
inline bool x87_ext_same(x87_ext a, x87_ext b) { return std::memcmp(&a, &b, 10) == 0; }

#endif
