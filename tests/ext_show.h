// Test helpers for ext values of either type: exact powers of two, a
// readable form for failure messages, and a bit-exact expectation.
#ifndef QZ_TEST_EXT_SHOW_H
#define QZ_TEST_EXT_SHOW_H

#include <cmath>
#include <cstdio>
#include <string>

#include "common/ext.h"

// 2^k for -126 <= k <= 127, loaded exactly from its single-precision pattern.
inline ext ext_pow2(int k) { return ext_from_f32_bits(uint32_t(127 + k) << 23); }

// The 80-bit pattern, and the value as far as long double holds it (exactly
// on x86 and aarch64).
inline std::string show(ext x) {
    uint64_t m;
    uint16_t se;
    ext_to_bits(x, &m, &se);
    long double v = std::ldexp((long double)m, int(se & 0x7FFF) - 16383 - 63);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%.25Lg [%04X %016llX]", se & 0x8000 ? "-" : "", v, unsigned(se),
                  (unsigned long long)m);
    return buf;
}

#define EXPECT_EXT(actual, expected) \
    EXPECT_TRUE(ext_same((actual), (expected))) << "got " << show(actual) << ", want " << show(expected)

#endif
