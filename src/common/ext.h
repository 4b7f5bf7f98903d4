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
// whose arithmetic that type always has. A run keeps the caller's word in an
// ext_env_scope and gives it back at its end.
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
#define QZ_EXT_OP(name) soft_ext_##name
#else
#include "ext_x87.h"
typedef x87_ext ext;
#define QZ_EXT_OP(name) x87_ext_##name
#endif

// The coder's names for the chosen type's operations.
inline void ext_env_set() { QZ_EXT_OP(env_set)(); }
inline uint16_t ext_env_get() { return QZ_EXT_OP(env_get)(); }
inline ext ext_from_i32(int32_t i) { return QZ_EXT_OP(from_i32)(i); }
inline ext ext_from_i64(int64_t i) { return QZ_EXT_OP(from_i64)(i); }
inline ext ext_from_f32_bits(uint32_t bits) { return QZ_EXT_OP(from_f32_bits)(bits); }
inline ext ext_add(ext a, ext b) { return QZ_EXT_OP(add)(a, b); }
inline ext ext_sub(ext a, ext b) { return QZ_EXT_OP(sub)(a, b); }
inline ext ext_mul(ext a, ext b) { return QZ_EXT_OP(mul)(a, b); }
inline ext ext_div(ext a, ext b) { return QZ_EXT_OP(div)(a, b); }
inline int32_t ext_to_int32(ext x) { return QZ_EXT_OP(to_int32)(x); }
inline int64_t ext_to_int64(ext x) { return QZ_EXT_OP(to_int64)(x); }
inline void ext_to_bits(ext x, uint64_t* significand, uint16_t* sign_exponent) {
    QZ_EXT_OP(to_bits)(x, significand, sign_exponent);
}
inline ext ext_from_bits(uint64_t significand, uint16_t sign_exponent) {
    return QZ_EXT_OP(from_bits)(significand, sign_exponent);
}
inline bool ext_same(ext a, ext b) { return QZ_EXT_OP(same)(a, b); }

// Keeps the thread's x87 control word as it was when the scope began and
// gives it back when the scope ends: a coding run sets the word its
// arithmetic needs, and the program around the run (its own long double
// arithmetic, printf's rounding of it) must find its own again.
class ext_env_scope {
  public:
    ext_env_scope() : saved_(QZ_EXT_OP(env_get)()) {}
    ~ext_env_scope() { QZ_EXT_OP(env_restore)(saved_); }
    ext_env_scope(const ext_env_scope&) = delete;
    ext_env_scope& operator=(const ext_env_scope&) = delete;

  private:
    uint16_t saved_;
};

#undef QZ_EXT_OP

#endif
