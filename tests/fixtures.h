// Small inputs shared by the tests: a complete 37-position run whose every
// byte is known, and helpers to lay counts and words out as file bytes.
#ifndef QZ_TEST_FIXTURES_H
#define QZ_TEST_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

const std::vector<uint32_t> RUN37_COUNTS = {16, 2, 4, 1, 1, 0, 1, 0, 0, 2, 3, 0, 1, 0, 0, 0, 1, 1, 0,
                                            1,  0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::vector<uint32_t> RUN37_WORDS = {0x00000000, 0x73733538, 0xA3076919, 0xEEAAE78D,
                                           0xAF56A3A1, 0xDB8CF8AA, 0xE419BFDD};
const std::vector<uint8_t> RUN37_OUTPUT = {0x73, 0x73, 0x65, 0x65, 0x61, 0x61, 0x79, 0x65, 0x65, 0x20, 0x68, 0x68, 0x73,
                                           0x73, 0x68, 0x73, 0x72, 0x74, 0x73, 0x73, 0x73, 0x65, 0x65, 0x6C, 0x6C, 0x68,
                                           0x6F, 0x6C, 0x6C, 0x20, 0x20, 0x20, 0x65, 0x20, 0x20, 0x20, 0x62};

// A stream that decodes to 'A' at every position under the histogram of a
// single repeated value ({n, 0, 0, ...}): the code point sits in the middle
// of 'A''s slice at position 0, after which 'A' owns the whole total.
const std::vector<uint32_t> REPEAT_A_WORDS = {0x00000000, 0x41800000, 0x00000000};

inline std::vector<uint32_t> repeat_counts(uint32_t n) {
    std::vector<uint32_t> counts(n, 0);
    if (n) counts[0] = n;
    return counts;
}

// Targets checked by hand, for both forms of the decoder's registers.
struct TargetCase {
    int64_t range, code;
    uint32_t total;
    int32_t target;
};
const std::vector<TargetCase> TARGET_CASES = {
    {INT64_MAX, 0, 1073741824, 0},
    {INT64_MAX, 9223372036854775806, 1073741824, 1073741823},
    // 7 * code needs 65 bits; its truncation drops the quotient below 3.
    {INT64_MAX, 3952873730080618203, 7, 2},
    {INT64_MAX, 4159525727026525324, 464320768, 209397839},
};

inline std::vector<uint8_t> le_bytes(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++) bytes.push_back(uint8_t(w >> (8 * i)));
    return bytes;
}

}  // namespace fixture

#endif
