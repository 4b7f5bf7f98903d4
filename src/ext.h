// ext: the range coder's register type, a binary floating-point value with a
// 64-bit significand whose leading bit is explicit (the x87 double-extended
// format), and the handful of operations the coder performs on it. Each
// addition, subtraction, multiplication and division rounds its exact result
// once, toward zero, to 64 significant bits; the decoded bytes depend on the
// last bit of every one of those roundings.
//
// Two types give exactly the same bits:
// - the x87 type (ext_x87.h): long double on the x87 unit, one instruction
//   per operation under the control word 0x0F7F. The default where it exists.
// - the software type (ext_soft.h): integer arithmetic in a plain struct, for
//   every other target (aarch64, where long double is a 128-bit format, or
//   compilers whose long double is a double), chosen by itself there, and
//   everywhere when QZ_SOFT_EXT is defined to 1 (cmake -DQZ_SOFT_EXT=ON).
//
// ext_env_set() must run before any arithmetic or ext_to_int32(): the x87
// instructions take their precision and rounding from the control word. On
// the software type it does nothing, and ext_env_get() gives the control word
// whose arithmetic that type always has.
#ifndef QZ_EXT_H
#define QZ_EXT_H

#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && __LDBL_MANT_DIG__ == 64
#define QZ_HAVE_X87_EXT 1
#else
#define QZ_HAVE_X87_EXT 0
#endif

#if QZ_HAVE_X87_EXT && !(defined(QZ_SOFT_EXT) && QZ_SOFT_EXT)
#define QZ_EXT_IS_SOFT 0
#else
#define QZ_EXT_IS_SOFT 1
#endif

#if QZ_EXT_IS_SOFT

#include "ext_soft.h"

typedef soft_ext ext;

inline void ext_env_set() { soft_ext_env_set(); }
inline uint16_t ext_env_get() { return soft_ext_env_get(); }
inline ext ext_from_i32(int32_t i) { return soft_ext_from_i32(i); }
inline ext ext_from_i64(int64_t i) { return soft_ext_from_i64(i); }
inline ext ext_from_f32_bits(uint32_t bits) { return soft_ext_from_f32_bits(bits); }
inline ext ext_add(ext a, ext b) { return soft_ext_add(a, b); }
inline ext ext_sub(ext a, ext b) { return soft_ext_sub(a, b); }
inline ext ext_mul(ext a, ext b) { return soft_ext_mul(a, b); }
inline ext ext_div(ext a, ext b) { return soft_ext_div(a, b); }
inline int32_t ext_to_int32(ext x) { return soft_ext_to_int32(x); }
inline int64_t ext_to_int64(ext x) { return soft_ext_to_int64(x); }
inline void ext_to_bits(ext x, uint64_t* significand, uint16_t* sign_exponent) {
    soft_ext_to_bits(x, significand, sign_exponent);
}
inline ext ext_from_bits(uint64_t significand, uint16_t sign_exponent) {
    return soft_ext_from_bits(significand, sign_exponent);
}
inline bool ext_same(ext a, ext b) { return soft_ext_same(a, b); }

#else

#include "ext_x87.h"

typedef x87_ext ext;

inline void ext_env_set() { x87_ext_env_set(); }
inline uint16_t ext_env_get() { return x87_ext_env_get(); }
inline ext ext_from_i32(int32_t i) { return x87_ext_from_i32(i); }
inline ext ext_from_i64(int64_t i) { return x87_ext_from_i64(i); }
inline ext ext_from_f32_bits(uint32_t bits) { return x87_ext_from_f32_bits(bits); }
inline ext ext_add(ext a, ext b) { return x87_ext_add(a, b); }
inline ext ext_sub(ext a, ext b) { return x87_ext_sub(a, b); }
inline ext ext_mul(ext a, ext b) { return x87_ext_mul(a, b); }
inline ext ext_div(ext a, ext b) { return x87_ext_div(a, b); }
inline int32_t ext_to_int32(ext x) { return x87_ext_to_int32(x); }
inline int64_t ext_to_int64(ext x) { return x87_ext_to_int64(x); }
inline void ext_to_bits(ext x, uint64_t* significand, uint16_t* sign_exponent) {
    x87_ext_to_bits(x, significand, sign_exponent);
}
inline ext ext_from_bits(uint64_t significand, uint16_t sign_exponent) {
    return x87_ext_from_bits(significand, sign_exponent);
}
inline bool ext_same(ext a, ext b) { return x87_ext_same(a, b); }

#endif

#endif
