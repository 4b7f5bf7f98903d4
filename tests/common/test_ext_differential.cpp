// Guards the software ext against the x87 unit bit for bit: millions of seeded
// random operands per operation, from the ranges the decoder works in and
// from the whole format, special values and stray encodings included. Where
// there is no x87 unit, the software results are checked against digests of
// the x87 results for the same operands, recorded on one.
//
// QZ_EXT_DIFFERENTIAL_SCALE=k in the environment draws k times as many
// operands (the digests then cannot be checked, and are not).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ext.h"
#include "common/ext_soft.h"
#if QZ_HAVE_X87_EXT
#include "common/ext_x87.h"
#endif

namespace {

struct bits80 {
    uint64_t m;
    uint16_t se;
};

bool operator==(bits80 a, bits80 b) { return a.m == b.m && a.se == b.se; }

std::string hex(bits80 x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04X:%016" PRIX64, unsigned(x.se), x.m);
    return buf;
}

uint64_t scale() {
    const char* s = std::getenv("QZ_EXT_DIFFERENTIAL_SCALE");
    long k = s ? std::strtol(s, nullptr, 10) : 1;
    return k > 1 ? uint64_t(k) : 1;
}

// splitmix64: a fixed seed gives the same operands on every machine and with
// every compiler, as long as no expression draws twice (the order in which
// function arguments are evaluated differs between compilers).
struct rng {
    uint64_t state;
};

uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
}

uint64_t next(rng* r) { return mix(r->state += 0x9E3779B97F4A7C15); }
uint64_t below(rng* r, uint64_t n) { return next(r) % n; }

// A normal value: sign, unbiased exponent, the 63 bits after the leading one.
bits80 normal(uint64_t sign, int32_t exponent, uint64_t fraction) {
    return {SOFT_EXT_LEADING_BIT | fraction, uint16_t((sign ? SOFT_EXT_SIGN : 0) | uint32_t(SOFT_EXT_BIAS + exponent))};
}

bits80 of(soft_ext x) { return {x.significand, x.sign_exponent}; }
soft_ext soft(bits80 b) { return {b.m, b.se}; }
bits80 integer(int64_t i) { return of(soft_ext_from_i64(i)); }

// Drops the fraction of a value with 0 <= exponent < 63.
bits80 integral(bits80 x) {
    int32_t e = (x.se & SOFT_EXT_EXPONENT_MASK) - SOFT_EXT_BIAS;
    if (e >= 0 && e < 63) x.m &= ~((uint64_t(1) << (63 - e)) - 1);
    return x;
}

// Values between 2^(lo) and 2^(hi + 1), half of them integers, a quarter of
// the rest within 2^16 of 2^centre.
bits80 around(rng* r, int32_t lo, int32_t hi, int32_t centre) {
    uint64_t pick = below(r, 8);
    if (pick < 2) {
        int64_t offset = int64_t(below(r, 1 << 17)) - (1 << 16);
        bits80 c = normal(0, centre, 0);
        return of(soft_ext_add(soft(c), soft_ext_from_i64(offset)));
    }
    int32_t e = lo + int32_t(below(r, uint64_t(hi - lo + 1)));
    bits80 x = normal(0, e, next(r) >> 1);
    return pick < 5 ? integral(x) : x;
}

// The operands the decoder meets.
enum decoder_family {
    NEAR_2_63,  // range, w = v + 2^63 + 1, the bias constants
    NEAR_2_31,  // range around the renormalisation threshold
    TOTAL,      // totals and slice edges: integers 1 .. 2^30
    CODE,       // code and lo: integers of any length below 2^63
    QUOTIENT,   // r = range / total, and its products with slice edges
    PRODUCT,    // total * code, up to 2^93
    BIAS,       // 2^63 and 2^63 + 1 exactly
    DECODER_FAMILIES
};

bits80 total(rng* r) {
    uint64_t pick = below(r, 4);
    if (pick == 0) return integer(int64_t(1 + below(r, 256)));
    if (pick == 1) return integer(int64_t((1 << 30) - below(r, 1024)));
    uint64_t shift = 34 + below(r, 30);
    return integer(int64_t(1 + (next(r) >> shift)));
}

bits80 code(rng* r) {
    uint64_t shift = 1 + below(r, 63);
    return integer(int64_t(next(r) >> shift));
}

bits80 decoder_operand(rng* r) {
    switch (decoder_family(below(r, DECODER_FAMILIES))) {
        case NEAR_2_63:
            return around(r, 61, 64, 63);
        case NEAR_2_31:
            return around(r, 29, 32, 31);
        case TOTAL:
            return total(r);
        case CODE:
            return code(r);
        case QUOTIENT: {
            soft_ext range = soft(below(r, 2) ? around(r, 31, 62, 62) : code(r));
            soft_ext q = soft_ext_div(range, soft(total(r)));
            return of(below(r, 2) ? q : soft_ext_mul(q, soft(total(r))));
        }
        case PRODUCT: {
            soft_ext t = soft(total(r));
            return of(soft_ext_mul(t, soft(code(r))));
        }
        case BIAS:
        case DECODER_FAMILIES:
            break;
    }
    return below(r, 2) ? normal(0, 63, 0) : normal(0, 63, 1);
}

// Anything the format holds: normal values of every exponent, values close
// to another one, special values, and raw bit patterns.
bits80 special(rng* r) {
    uint64_t sign = below(r, 2);
    uint16_t s = sign ? SOFT_EXT_SIGN : 0;
    uint64_t shift = below(r, 63);
    switch (below(r, 10)) {
        case 0:
            return {0, s};  // zero
        case 1:
            return {SOFT_EXT_LEADING_BIT, uint16_t(s | SOFT_EXT_EXPONENT_MASK)};  // infinity
        case 2:
            return {next(r) >> (1 + shift), s};  // denormal (or zero)
        case 3:
            return {SOFT_EXT_LEADING_BIT | (next(r) >> 1), s};  // pseudo-denormal
        case 4:
            return {~uint64_t(0) >> below(r, 2), uint16_t(s | SOFT_EXT_MAX_EXPONENT)};  // at the top
        case 5:
            return normal(sign, 1 - SOFT_EXT_BIAS + int32_t(shift), next(r) >> 1);  // at the bottom
        case 6:
            return {SOFT_EXT_LEADING_BIT | (next(r) >> (1 + shift)) | 1, uint16_t(s | SOFT_EXT_EXPONENT_MASK)};  // NaN
        case 7:
            return {SOFT_EXT_INDEFINITE.significand, SOFT_EXT_INDEFINITE.sign_exponent};
    }
    uint64_t m = next(r);
    uint16_t se = uint16_t(next(r));
    if (shift & 1) m >>= 1;  // leading bit clear: rejected unless the exponent is 0
    return {m, se};
}

bits80 any_operand(rng* r) {
    if (below(r, 4) == 0) return special(r);
    uint64_t sign = below(r, 2);
    int32_t e = int32_t(below(r, SOFT_EXT_MAX_EXPONENT)) + 1 - SOFT_EXT_BIAS;
    return normal(sign, e, next(r) >> 1);
}

// b near a in exponent, so that sums and differences cancel or carry.
bits80 close_to(rng* r, bits80 a) {
    int32_t e = (a.se & SOFT_EXT_EXPONENT_MASK) + int32_t(below(r, 141)) - 70;
    if (e < 1 || e > SOFT_EXT_MAX_EXPONENT) return any_operand(r);
    uint64_t shift = below(r, 64);
    uint64_t m = below(r, 4) == 0 ? a.m ^ (next(r) >> shift) : next(r);
    return {m | SOFT_EXT_LEADING_BIT, uint16_t((below(r, 2) ? SOFT_EXT_SIGN : 0) | uint32_t(e))};
}

enum op { ADD, SUB, MUL, DIV, OPS };
const char* const OP_NAMES[OPS] = {"add", "sub", "mul", "div"};

bits80 soft_op(op o, bits80 a, bits80 b) {
    switch (o) {
        case ADD:
            return of(soft_ext_add(soft(a), soft(b)));
        case SUB:
            return of(soft_ext_sub(soft(a), soft(b)));
        case MUL:
            return of(soft_ext_mul(soft(a), soft(b)));
        default:
            return of(soft_ext_div(soft(a), soft(b)));
    }
}

#if QZ_HAVE_X87_EXT
bits80 bits(x87_ext x) {
    bits80 b;
    x87_ext_to_bits(x, &b.m, &b.se);
    return b;
}

x87_ext x87(bits80 b) { return x87_ext_from_bits(b.m, b.se); }

bits80 x87_op(op o, bits80 a, bits80 b) {
    switch (o) {
        case ADD:
            return bits(x87_ext_add(x87(a), x87(b)));
        case SUB:
            return bits(x87_ext_sub(x87(a), x87(b)));
        case MUL:
            return bits(x87_ext_mul(x87(a), x87(b)));
        default:
            return bits(x87_ext_div(x87(a), x87(b)));
    }
}
#endif

// Checks results one by one against the x87 unit where there is one, and
// folds the reference results into a digest.
struct checker {
    const char* what;
    uint64_t digest;
    uint64_t count;
    uint64_t mismatches;

    // a and b are the operands, raw bits for the integer ones.
    void result(bits80 a, bits80 b, bits80 soft_result, bits80 x87_result) {
        count++;
        digest = mix(digest ^ x87_result.m) + x87_result.se;
        if (soft_result == x87_result) return;
        if (++mismatches <= 10)
            ADD_FAILURE() << what << " " << hex(a) << " " << hex(b) << ": soft " << hex(soft_result) << ", x87 "
                          << hex(x87_result);
    }

    void finish(uint64_t want_digest) {
        EXPECT_EQ(mismatches, 0u) << what << ": of " << count;
        if (scale() == 1) {
            EXPECT_EQ(digest, want_digest) << what << ": digest 0x" << std::hex << digest;
        }
    }
};

// On a target without the x87 unit the software result is the one digested;
// there it has to match the digest of the x87 results.
bits80 reference(op o, bits80 a, bits80 b) {
#if QZ_HAVE_X87_EXT
    return x87_op(o, a, b);
#else
    return soft_op(o, a, b);
#endif
}

void check_op(checker* c, op o, bits80 a, bits80 b) { c->result(a, b, soft_op(o, a, b), reference(o, a, b)); }

class SoftExt : public ::testing::Test {
  protected:
    void SetUp() override {
#if QZ_HAVE_X87_EXT
        x87_ext_env_set();
#endif
    }
};

// The digests are of the x87 results, in the order add, sub, mul, div.
TEST_F(SoftExt, DecoderRangesGiveTheX87Bits) {
    const uint64_t want[OPS] = {0x41b0b802732dbe00, 0x3abaad4d25b3644b, 0x0320d1f5c6972441, 0x0dece9dc00373f8c};
    for (int o = 0; o < OPS; o++) {
        rng r = {0x51A7E000u + uint64_t(o)};
        checker c = {OP_NAMES[o], 0, 0, 0};
        for (uint64_t i = 0; i < 1500000 * scale(); i++) {
            bits80 a = decoder_operand(&r);
            check_op(&c, op(o), a, decoder_operand(&r));
        }
        c.finish(want[o]);
    }
}

TEST_F(SoftExt, WholeRangeGivesTheX87Bits) {
    const uint64_t want[OPS] = {0x7f38b533f88bbaca, 0x4d4bb80f07cae4f7, 0xf62a11cdab40cb62, 0xacf76d9aaa6d63c0};
    for (int o = 0; o < OPS; o++) {
        rng r = {0xA11B175u + uint64_t(o)};
        checker c = {OP_NAMES[o], 0, 0, 0};
        for (uint64_t i = 0; i < 1000000 * scale(); i++) {
            bits80 a = any_operand(&r);
            bits80 b = below(&r, 2) ? close_to(&r, a) : any_operand(&r);
            if (below(&r, 2)) std::swap(a, b);
            check_op(&c, op(o), a, b);
        }
        c.finish(want[o]);
    }
}

TEST_F(SoftExt, ConversionsGiveTheX87Bits) {
    rng r = {0xC0417E27};
    checker to_int = {"to_int32", 0, 0, 0}, to_int64 = {"to_int64", 0, 0, 0}, from_i64 = {"from_i64", 0, 0, 0},
            from_i32 = {"from_i32", 0, 0, 0}, from_f32 = {"from_f32_bits", 0, 0, 0};
    for (uint64_t i = 0; i < 1000000 * scale(); i++) {
        // Around +-2^31 and +-2^32, below 1, and anything.
        bits80 x;
        switch (below(&r, 4)) {
            case 0:
                x = around(&r, 30, 32, 31);
                break;
            case 1:
                x = around(&r, -3, 33, 32);
                break;
            case 2:
                x = decoder_operand(&r);
                break;
            default:
                x = any_operand(&r);
        }
        if (below(&r, 2)) x.se ^= SOFT_EXT_SIGN;
        // Around +-2^63 and +-2^64 for the 64-bit conversion.
        bits80 y = below(&r, 2) ? around(&r, 61, 64, 63 + int32_t(below(&r, 2))) : x;
        if (below(&r, 2)) y.se ^= SOFT_EXT_SIGN;
        int32_t soft_i = soft_ext_to_int32(soft(x));
        int64_t soft_i64 = soft_ext_to_int64(soft(y));
        uint64_t shift = below(&r, 64);
        int64_t i64 = int64_t(next(&r)) >> shift;
        int32_t i32 = int32_t(uint32_t(next(&r))) >> (shift & 31);
        uint32_t f32 = uint32_t(next(&r));
#if QZ_HAVE_X87_EXT
        int32_t ref_i = x87_ext_to_int32(x87(x));
        int64_t ref_to64 = x87_ext_to_int64(x87(y));
        bits80 ref_i64 = bits(x87_ext_from_i64(i64)), ref_i32 = bits(x87_ext_from_i32(i32)),
               ref_f32 = bits(x87_ext_from_f32_bits(f32));
#else
        int32_t ref_i = soft_i;
        int64_t ref_to64 = soft_i64;
        bits80 ref_i64 = of(soft_ext_from_i64(i64)), ref_i32 = of(soft_ext_from_i32(i32)),
               ref_f32 = of(soft_ext_from_f32_bits(f32));
#endif
        const bits80 none = {0, 0};
        to_int.result(x, none, {uint32_t(soft_i), 0}, {uint32_t(ref_i), 0});
        to_int64.result(y, none, {uint64_t(soft_i64), 0}, {uint64_t(ref_to64), 0});
        from_i64.result({uint64_t(i64), 0}, none, of(soft_ext_from_i64(i64)), ref_i64);
        from_i32.result({uint32_t(i32), 0}, none, of(soft_ext_from_i32(i32)), ref_i32);
        from_f32.result({f32, 0}, none, of(soft_ext_from_f32_bits(f32)), ref_f32);
    }
    to_int.finish(0x757448e21f0b8383);
    to_int64.finish(0xefe929afed702979);
    from_i64.finish(0xa6c6dba42f38411f);
    from_i32.finish(0x6d78d7d85ee4fe63);
    from_f32.finish(0xefc543aa6c5176e8);
}

#if QZ_HAVE_X87_EXT
TEST_F(SoftExt, SameComparesWhatTheX87TypeCompares) {
    rng r = {0x5A3E};
    for (int i = 0; i < 100000; i++) {
        bits80 a = any_operand(&r);
        bits80 b = a;
        switch (below(&r, 4)) {
            case 0:
                b.m ^= uint64_t(1) << below(&r, 64);
                break;
            case 1:
                b.se ^= uint16_t(1 << below(&r, 16));
                break;
            case 2:
                b = any_operand(&r);
                break;
        }
        ASSERT_EQ(soft_ext_same(soft(a), soft(b)), x87_ext_same(x87(a), x87(b))) << hex(a) << " " << hex(b);
    }
}
#endif

// The portable 64-bit kernels, which targets without a 128-bit integer type
// or without a 128-by-64 division instruction use, against exact arithmetic.
#if QZ_SOFT_EXT_HAVE_INT128
TEST(SoftExtKernels, ProductsAndQuotientsAreExact) {
    rng r = {0x6E27E1};
    uint64_t edge[] = {0, 1, 0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0xFFFFFFFFFFFFFFFF};
    auto draw = [&](int i) {
        if (i < 49) return edge[i % 7];
        uint64_t shift = below(&r, 4) ? 0 : below(&r, 64);
        return next(&r) >> shift;
    };
    for (int i = 0; i < int(1000000 * scale()); i++) {
        uint64_t a = draw(i), b = draw(i / 7), hi, lo;
        soft_ext_mul_64x64_halves(a, b, &hi, &lo);
        soft_ext_u128 p = soft_ext_u128(a) * b;
        ASSERT_EQ(hi, uint64_t(p >> 64)) << a << " * " << b;
        ASSERT_EQ(lo, uint64_t(p)) << a << " * " << b;

        uint64_t d = draw(i) | SOFT_EXT_LEADING_BIT, n0 = draw(i / 7);
        uint64_t n1 = below(&r, 4) ? draw(i + 3) % d : d - 1 - below(&r, 3);
        soft_ext_u128 n = soft_ext_u128(n1) << 64 | n0;
        ASSERT_EQ(soft_ext_div_128x64_digits(n1, n0, d), uint64_t(n / d)) << n1 << ":" << n0 << " / " << d;
        ASSERT_EQ(soft_ext_div_128x64(n1, n0, d), uint64_t(n / d)) << n1 << ":" << n0 << " / " << d;
    }
}
#endif

}  // namespace
