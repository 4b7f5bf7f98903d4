// AVX2 code paths: compiled for x86-64 with g++ or clang and chosen at run
// time, so the program still runs on processors with SSE2 only; elsewhere
// only the plain paths exist.
#ifndef QZ_CPU_FEATURES_H
#define QZ_CPU_FEATURES_H

#if defined(__x86_64__) && defined(__GNUC__)
#define QZ_HAVE_AVX2 1
#define QZ_AVX2 __attribute__((target("avx2")))
#else
#define QZ_HAVE_AVX2 0
#define QZ_AVX2
#endif

inline bool cpu_has_avx2() {
#if QZ_HAVE_AVX2
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

#endif
