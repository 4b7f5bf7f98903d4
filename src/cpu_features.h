// AVX2 code paths: compiled for x86-64 with g++ or clang and chosen at run
// time, so the program still runs on processors with SSE2 only; elsewhere
// only the plain paths exist.
#ifndef QZ_CPU_FEATURES_H
#define QZ_CPU_FEATURES_H

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#define QZ_HAVE_AVX2 1
// The AVX2 paths may also use LZCNT and BMI2 (on every processor with AVX2
// so far, and checked too).
#define QZ_AVX2 __attribute__((target("avx2,lzcnt,bmi,bmi2")))
#else
#define QZ_HAVE_AVX2 0
#define QZ_AVX2
#endif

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
