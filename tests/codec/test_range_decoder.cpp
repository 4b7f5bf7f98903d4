// Guards the range decoder's arithmetic to the last bit: start, target,
// narrowing, renormalisation and the integer conversion, on hand-checked cases.
#include <gtest/gtest.h>

#include "codec/range_decoder.h"
#include "ext_show.h"
#include "fixtures.h"

namespace {

ext I(int64_t i) { return ext_from_i64(i); }

// n / 2^k, exact for the values used here.
ext ratio(int64_t n, int k) { return ext_div(I(n), ext_pow2(k)); }

range_decoder started(const std::vector<uint8_t>& bytes) {
    range_decoder d;
    decoder_start(&d, bytes.data(), uint32_t(bytes.size()));
    return d;
}

class RangeDecoder : public ::testing::Test {
  protected:
    void SetUp() override { ext_env_set(); }
};

TEST_F(RangeDecoder, StartSetsEnvironmentConstantsAndReadsThreeWords) {
    auto bytes = fixture::le_bytes({0, 0x80000001, 3, 0xFFFFFFFF});
    range_decoder d = started(bytes);
    EXPECT_EQ(ext_env_get(), 0x0F7F);
    EXPECT_EXT(d.code, I(4611686020574871553));
    EXPECT_EXT(d.range, I(9223372036854775807));
    EXPECT_EQ(d.carry_bit, 1u);
    EXPECT_EQ(d.word_offset, 12u);
    EXPECT_FALSE(d.overrun);
    // 2^63 + 1 needs all 64 significand bits.
    EXPECT_EXT(ext_sub(d.round_bias_plus_one, d.round_bias), I(1));
    EXPECT_EXT(ext_sub(d.round_bias, I(INT64_MAX)), I(1));
    // The carried bit tops the next chunk.
    d.code = I(3);
    shift_in(&d);
    EXPECT_EXT(d.code, I(int64_t(3) << 32 | 0xFFFFFFFF));
}

TEST_F(RangeDecoder, StartValuesOfMalformedStreams) {
    struct Case {
        std::vector<uint32_t> words;
        int64_t code;
    } cases[] = {
        {{0, 0xFFFFFFFF, 0xFFFFFFFF}, INT64_MAX},  // equal to range: no valid stream starts so
        {{1, 0, 0}, INT64_MIN},                    // word 0 not 0: code falls below the interval
        {fixture::RUN37_WORDS, 4159525727026525324},
    };
    for (const Case& c : cases) {
        auto bytes = fixture::le_bytes(c.words);
        range_decoder d = started(bytes);
        EXPECT_EXT(d.code, I(c.code));
    }
}

TEST_F(RangeDecoder, ReaderNeverPassesTheEndAndReadsMissingBytesAsZero) {
    for (uint32_t size = 0; size <= 13; size++) {
        std::vector<uint8_t> bytes = fixture::le_bytes({0, 0x12345678, 0x9ABCDEF1, 0x0F0F0F0F});
        bytes.resize(size);
        std::vector<uint8_t> exact(bytes.begin(), bytes.end());  // no slack after the data
        range_decoder d;
        decoder_start(&d, size ? exact.data() : nullptr, size);
        EXPECT_EQ(d.overrun, size < 12) << size;
        EXPECT_EQ(d.word_offset, 12u);
        std::vector<uint8_t> padded = fixture::le_bytes({0, 0x12345678, 0x9ABCDEF1});
        for (uint32_t i = size; i < 12; i++) padded[i] = 0;
        range_decoder p = started(padded);
        EXPECT_EXT(d.code, p.code) << size;
    }
}

TEST_F(RangeDecoder, TargetCases) {
    std::vector<fixture::TargetCase> cases = fixture::TARGET_CASES;
    // A code below the interval gives a negative target, outside any table.
    cases.push_back({INT64_MAX, INT64_MIN, 5, -5});
    auto zeros = fixture::le_bytes({0, 0, 0});
    for (const fixture::TargetCase& c : cases) {
        range_decoder d = started(zeros);
        d.range = I(c.range);
        d.code = I(c.code);
        EXPECT_EQ(decode_target(&d, c.total), c.target) << c.code << " * " << c.total;
    }
}

TEST_F(RangeDecoder, NarrowingCases) {
    // The stream supplies word 3 = 0xCAFEF00D for a renormalisation after
    // word 2 = 0x00000001, so the next chunk is 2^31 + (0xCAFEF00D >> 1).
    const int64_t next_chunk = int64_t(0x80000000) + (0xCAFEF00D >> 1);
    struct Case {
        const char* what;
        ext range, code;
        uint32_t low, high, total;
        ext lo, width;  // from narrow_range, before any renormalisation
        ext range_after, code_after;
        bool renormalised;
    } cases[] = {
        {"first slice: lo is 1", I(int64_t(3) << 40), I(10), 0, 1, 3, I(1), I((int64_t(1) << 40) - 1),
         I((int64_t(1) << 40) - 1), I(9), false},
        {"integral product: lo is v + 1", I(3298534883328), I(1099511627781), 1, 2, 3, I(1099511627777),
         I(1099511627775), I(1099511627775), I(4), false},
        // r = 715827883.33333333331393..., u = 2147483649.99999999976716...,
        // v = 1431655766.66666666662786...; exact arithmetic would leave
        // 715827883 and no fraction.
        {"rounding in the narrowing", I(2147483650), I(1431655767), 2, 3, 3, I(1431655767),
         ext_sub(I(715827883), ratio(1, 32)), I(3074457347049914367), I(next_chunk), true},
    };
    auto stream = fixture::le_bytes({0, 0, 1, 0xCAFEF00D});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        range_decoder d = started(stream);
        ext lo, width;
        narrow_range(c.range, c.low, c.high, c.total, d.round_bias, d.round_bias_plus_one, &lo, &width);
        EXPECT_EXT(lo, c.lo);
        EXPECT_EXT(width, c.width);
        d.range = c.range;
        d.code = c.code;
        decoder_narrow(&d, c.low, c.high, c.total);
        EXPECT_EXT(d.range, c.range_after);
        EXPECT_EXT(d.code, c.code_after);
        EXPECT_EQ(d.word_offset, c.renormalised ? 16u : 12u);
    }
}

TEST_F(RangeDecoder, RenormalisationThreshold) {
    struct Case {
        ext range;
        bool renormalised;
        ext after;
    } cases[] = {
        {ratio(8589934591, 2), true, I(INT64_MAX)},  // 2147483647.75: fraction dropped
        {I(2147483647), true, I(INT64_MAX)},        {I(1), true, I(int64_t(1) << 32 | 0xFFFFFFFF)},
        {I(2147483648), false, I(2147483648)},      {I(INT64_MAX), false, I(INT64_MAX)},
    };
    for (const Case& c : cases) {
        ext r = c.range;
        EXPECT_EQ(renormalise_range(&r), c.renormalised) << show(c.range);
        EXPECT_EXT(r, c.after);
    }
}

TEST_F(RangeDecoder, ToInt32TruncatesAndGivesIndefiniteOutsideItsRange) {
    const ext inf = ext_from_f32_bits(0x7F800000);
    struct Case {
        ext x;
        int32_t want;
    } cases[] = {
        {ratio(23, 3), 2},                  // 2.875
        {ext_sub(I(0), ratio(23, 3)), -2},  // -2.875
        {ext_sub(I(0), ratio(1, 1)), 0},    // -0.5
        {ext_sub(I(2147483648), ratio(1, 20)), 2147483647},
        {I(2147483648), INT32_MIN},
        {ext_sub(I(-2147483647), ratio(1, 1)), -2147483647},
        {ext_sub(I(-2147483648), ratio(1, 1)), INT32_MIN},  // -2147483648.5 truncates into range
        {I(-2147483649), INT32_MIN},
        {I(INT64_MAX), INT32_MIN},
        {inf, INT32_MIN},
        {ext_sub(I(0), inf), INT32_MIN},
        {ext_sub(inf, inf), INT32_MIN},  // NaN
        {ext_div(I(1), I(0)), INT32_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(ext_to_int32(c.x), c.want) << show(c.x);
}

TEST_F(RangeDecoder, OperationsTruncateRatherThanRound) {
    // 2^64 - 1 is 64 one bits; adding 1/2 must not round up to 2^64.
    ext all_ones = ext_add(I(INT64_MAX), ext_add(I(INT64_MAX), I(1)));
    EXPECT_EXT(ext_add(all_ones, ratio(1, 1)), all_ones);
    // 1/3 and -1/3 truncate toward zero: 3 * (1/3) falls short of 1, to the
    // largest value below it.
    EXPECT_EXT(ext_mul(ext_div(I(1), I(3)), I(3)), ext_sub(I(1), ext_pow2(-64)));
    EXPECT_EXT(ext_div(I(-1), I(3)), ext_sub(I(0), ext_div(I(1), I(3))));
    // Signed zero: -1 + 1 is +0 under truncation, 0 * -1 is -0.
    EXPECT_EXT(ext_add(I(-1), I(1)), I(0));
    EXPECT_FALSE(ext_same(ext_mul(I(0), I(-1)), I(0)));
}

}  // namespace
