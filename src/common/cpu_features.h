// What the processor offers the model's kernels, and the rounding mode of
// the thread's single- and double-precision arithmetic.
//
// The AVX2 paths are compiled for x86-64 with g++ or clang and chosen at run
// time, so the programs still run on processors with SSE2 only; elsewhere,
// or with QZ_NO_AVX2 defined (cmake -DQZ_AVX2=OFF), only the plain paths
// exist. The trap: the rounding mode set here is not the x87 control word
// that the range decoder sets; on x86-64 the two are apart, and neither may
// be set through the other.
#ifndef QZ_CPU_FEATURES_H
#define QZ_CPU_FEATURES_H

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <xmmintrin.h>
#define QZ_X86_64 1
#else
#define QZ_X86_64 0
#include <cfenv>
#endif

#if QZ_X86_64 && !defined(QZ_NO_AVX2)
#define QZ_HAVE_AVX2 1
// The AVX2 paths may also use LZCNT and BMI2 (on every processor with AVX2
// so far, and checked too).
#define QZ_AVX2 __attribute__((target("avx2,lzcnt,bmi,bmi2")))
#else
#define QZ_HAVE_AVX2 0
#define QZ_AVX2
#endif

// The rounding direction of the thread's single- and double-precision
// arithmetic: SSE on x86-64 (MXCSR bits 13 and 14, both set for toward
// zero; the x87 control word is apart from it and stays as it is), the
// floating-point unit's through <cfenv> elsewhere.
#if QZ_X86_64
constexpr unsigned SSE_ROUNDING_BITS = 0x6000;
constexpr bool CAN_ROUND_TOWARD_ZERO = true;
#elif defined(FE_TOWARDZERO)
constexpr bool CAN_ROUND_TOWARD_ZERO = true;
#else
constexpr bool CAN_ROUND_TOWARD_ZERO = false;
#endif

// Sets that arithmetic on the calling thread to round toward zero and
// returns what to give back to restore_rounding.
inline unsigned round_toward_zero() {
#if QZ_X86_64
    unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | SSE_ROUNDING_BITS);
    return saved;
#elif defined(FE_TOWARDZERO)
    int saved = std::fegetround();
    std::fesetround(FE_TOWARDZERO);
    return unsigned(saved);
#else
    return 0;
#endif
}

inline void restore_rounding(unsigned saved) {
#if QZ_X86_64
    _mm_setcsr(saved);
#elif defined(FE_TOWARDZERO)
    std::fesetround(int(saved));
#else
    (void)saved;
#endif
}

inline bool rounds_toward_zero() {
#if QZ_X86_64
    return (_mm_getcsr() & SSE_ROUNDING_BITS) == SSE_ROUNDING_BITS;
#elif defined(FE_TOWARDZERO)
    return std::fegetround() == FE_TOWARDZERO;
#else
    return false;
#endif
}

inline bool cpu_has_avx2() {
#if QZ_HAVE_AVX2
    __builtin_cpu_init();
    // LZCNT: extended leaf 0x80000001, ECX bit 5.
    unsigned a, b, c, d;
    bool lzcnt = __get_cpuid(0x80000001, &a, &b, &c, &d) && (c >> 5 & 1);
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && lzcnt;
#else
    return false;
#endif
}

#endif
