// Guards the ext arithmetic of the type the build chose at the edges where
// truncation, signs and special values decide the bits; every case is the
// x87 unit's result under the decoder's control word.
#include <gtest/gtest.h>

#include <cstdint>

#include "ext_show.h"

namespace {

// Exact for every int64_t: the 64-bit significand holds any magnitude up to 2^63, so no operand
// loaded this way is truncated.
ext I(int64_t i) { return ext_from_i64(i); }
// Starting from +0 would lose a sign: +0 - +0 is +0 under truncation, so the zero here has to be
// the negative one.
ext neg(ext x) { return ext_sub(ext_from_bits(0, 0x8000), x); }  // -0 - x: exact, and -(+0) is -0

// The first argument is the significand with its leading one stored explicitly. The second holds
// the sign in bit 15 and the exponent plus 0x3FFF below it: 5 is 0xA000000000000000 with 0x4001,
// which is 1.25 * 2^2.
const ext POS_ZERO = ext_from_bits(0, 0x0000);
const ext NEG_ZERO = ext_from_bits(0, 0x8000);
const ext POS_INF = ext_from_bits(0x8000000000000000, 0x7FFF);
const ext NEG_INF = ext_from_bits(0x8000000000000000, 0xFFFF);
// The NaN an invalid operation produces: sign set, and bit 62, the quiet bit, set with nothing
// below it.
const ext INDEFINITE = ext_from_bits(0xC000000000000000, 0xFFFF);
// The low bits of this NaN and the next differ, so a result shows which operand it came from.
const ext QUIET_NAN = ext_from_bits(0xC000000000000123, 0x7FFF);
// Bit 62 is clear, which makes it signalling. Quieting sets that bit and keeps the rest:
// 0x8000000000000456 becomes 0xC000000000000456.
const ext SIGNALLING_NAN = ext_from_bits(0x8000000000000456, 0xFFFF);
const ext MAX_FINITE = ext_from_bits(0xFFFFFFFFFFFFFFFF, 0x7FFE);
// Exponent field 1. Field 0 has the same scale but no leading one, so the denormals run on
// directly below this value.
const ext MIN_NORMAL = ext_from_bits(0x8000000000000000, 0x0001);

class ExtArithmetic : public ::testing::Test {
  protected:
    // Runs before each test body, so expected values computed there with ext_sub or neg are
    // truncated under the same settings as the results.
    void SetUp() override { ext_env_set(); }
};

// Rows with tiny operands rest on the spacing of 64-bit significands. Just below 2^63 the step is
// 2^-1, so 2^63 - 2^-70 drops to 2^63 - 1/2. (2^64 - 1)^2 is 2^128 - 2^65 + 1, whose top 64 bits
// are 0xFFFFFFFFFFFFFFFE at exponent 127, stored as 0x407E.
TEST_F(ExtArithmetic, EdgeResults) {
    enum op { ADD, SUB, MUL, DIV };
    struct Case {
        const char* what;
        op o;
        ext a, b, want;
    } cases[] = {
        {"x + -x is +0", ADD, I(-7), I(7), POS_ZERO},
        {"x - x is +0", SUB, I(INT64_MIN), I(INT64_MIN), POS_ZERO},
        {"-0 + -0 is -0", ADD, NEG_ZERO, NEG_ZERO, NEG_ZERO},
        {"+0 + -0 is +0", ADD, POS_ZERO, NEG_ZERO, POS_ZERO},
        {"-0 - +0 is -0", SUB, NEG_ZERO, POS_ZERO, NEG_ZERO},
        {"-0 - -0 is +0", SUB, NEG_ZERO, NEG_ZERO, POS_ZERO},
        {"0 * -1 is -0", MUL, POS_ZERO, I(-1), NEG_ZERO},
        {"-0 * -3 is +0", MUL, NEG_ZERO, I(-3), POS_ZERO},
        {"0 / -5 is -0", DIV, POS_ZERO, I(-5), NEG_ZERO},
        {"1 / 0 is +inf", DIV, I(1), POS_ZERO, POS_INF},
        {"-1 / 0 is -inf", DIV, I(-1), POS_ZERO, NEG_INF},
        {"1 / -0 is -inf", DIV, I(1), NEG_ZERO, NEG_INF},
        {"0 / 0 is the indefinite NaN", DIV, POS_ZERO, POS_ZERO, INDEFINITE},
        {"inf / inf", DIV, POS_INF, NEG_INF, INDEFINITE},
        {"inf - inf", SUB, POS_INF, POS_INF, INDEFINITE},
        {"-inf + inf", ADD, NEG_INF, POS_INF, INDEFINITE},
        {"inf * 0", MUL, POS_INF, NEG_ZERO, INDEFINITE},
        {"inf + inf", ADD, POS_INF, POS_INF, POS_INF},
        {"inf * -2", MUL, POS_INF, I(-2), NEG_INF},
        {"-5 / inf is -0", DIV, I(-5), POS_INF, NEG_ZERO},
        {"a NaN passes with its own sign", MUL, I(-1), QUIET_NAN, QUIET_NAN},
        {"a signalling NaN passes quieted", SUB, I(1), SIGNALLING_NAN, ext_from_bits(0xC000000000000456, 0xFFFF)},
        {"a quiet NaN before a signalling one", ADD, SIGNALLING_NAN, QUIET_NAN, QUIET_NAN},
        {"overflow truncates to the largest finite value", MUL, MAX_FINITE, I(2), MAX_FINITE},
        {"negative overflow", SUB, neg(MAX_FINITE), MAX_FINITE, neg(MAX_FINITE)},
        {"underflow to a denormal", DIV, MIN_NORMAL, I(-2), ext_from_bits(0x4000000000000000, 0x8000)},
        {"denormal truncated", DIV, MIN_NORMAL, I(3), ext_from_bits(0x2AAAAAAAAAAAAAAA, 0x0000)},
        {"underflow to -0", MUL, neg(MIN_NORMAL), MIN_NORMAL, NEG_ZERO},
        {"denormals add exactly", ADD, ext_from_bits(1, 0), ext_from_bits(0x7FFFFFFFFFFFFFFF, 0), MIN_NORMAL},
        // Truncation needs the bits below the smaller operand's last one.
        {"2^63 - 2^-70 keeps 2^63 - 1/2", SUB, ext_pow2(63), ext_pow2(-70), ext_sub(ext_pow2(63), ext_pow2(-1))},
        {"2^64 - 1/2 truncates to 2^64 - 1", SUB, ext_pow2(64), ext_pow2(-1), ext_sub(ext_pow2(64), I(1))},
        {"-3 + 2^-70 truncates toward zero", ADD, I(-3), ext_pow2(-70), neg(ext_sub(I(3), ext_pow2(-62)))},
        {"-1 / 3 truncates toward zero", DIV, I(-1), I(3), ext_from_bits(0xAAAAAAAAAAAAAAAA, 0xBFFD)},
        {"(2^64 - 1)^2 truncates", MUL, ext_sub(ext_pow2(64), I(1)), ext_sub(ext_pow2(64), I(1)),
         ext_from_bits(0xFFFFFFFFFFFFFFFE, 0x407E)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Operand order matters beyond SUB and DIV: the NaN rows also fix which operand comes
        // first.
        ext got = c.o == ADD   ? ext_add(c.a, c.b)
                  : c.o == SUB ? ext_sub(c.a, c.b)
                  : c.o == MUL ? ext_mul(c.a, c.b)
                               : ext_div(c.a, c.b);
        EXPECT_EXT(got, c.want);
    }
}

// The expected bits are written out by hand. INT64_MAX is 63 one bits, so normalising shifts it
// left once to 0xFFFFFFFFFFFFFFFE at exponent 62, stored as 0x403D. A float's 23 fraction bits
// land in bits 62 to 40, so the lowest becomes 2^40.
TEST_F(ExtArithmetic, LoadsAreExact) {
    struct Case {
        ext got;
        uint64_t significand;
        uint16_t sign_exponent;
    } cases[] = {
        {ext_from_i32(0), 0, 0x0000},
        {ext_from_i32(INT32_MIN), 0x8000000000000000, 0xC01E},
        {ext_from_i64(INT64_MIN), 0x8000000000000000, 0xC03E},
        {ext_from_i64(INT64_MAX), 0xFFFFFFFFFFFFFFFE, 0x403D},
        {ext_from_i64(-3), 0xC000000000000000, 0xC000},
        {ext_from_f32_bits(0x5F000000), 0x8000000000000000, 0x403E},  // 2^63
        {ext_from_f32_bits(0x80000000), 0, 0x8000},                   // -0
        {ext_from_f32_bits(0x00000001), 0x8000000000000000, 0x3F6A},  // 2^-149, a denormal float
        {ext_from_f32_bits(0xFF800000), 0x8000000000000000, 0xFFFF},  // -inf
        {ext_from_f32_bits(0x7F800001), 0xC000010000000000, 0x7FFF},  // a signalling NaN, quieted
    };
    for (const Case& c : cases) {
        uint64_t m;
        uint16_t se;
        ext_to_bits(c.got, &m, &se);
        EXPECT_EQ(m, c.significand) << show(c.got);
        EXPECT_EQ(se, c.sign_exponent) << show(c.got);
    }
}

TEST_F(ExtArithmetic, SameComparesEveryBitAndNothingElse) {
    EXPECT_TRUE(ext_same(ext_add(I(2), I(3)), I(5)));
    EXPECT_FALSE(ext_same(POS_ZERO, NEG_ZERO));
    // The significand is one unit above that of 5, a difference of 2^-61.
    EXPECT_FALSE(ext_same(I(5), ext_from_bits(0xA000000000000001, 0x4001)));
    EXPECT_TRUE(ext_same(INDEFINITE, ext_div(POS_ZERO, POS_ZERO)));  // NaNs: the bits, not the value
}

}  // namespace
