// The integer form of the decoder's registers against the ext decoder, step
// for step: every target, every narrowed code and range, every word read.
#include <gtest/gtest.h>

#include <random>

#include "codec/fixed_decoder.h"
#include "ext_show.h"
#include "fixtures.h"

namespace {

ext I(int64_t i) { return ext_from_i64(i); }

class FixedDecoder : public ::testing::Test {
  protected:
    void SetUp() override { ext_env_set(); }
};

// Both decoders on one stream, the fixed one taken over from the ext one.
struct Pair {
    range_decoder d;
    fixed_decoder f;

    Pair(const std::vector<uint8_t>& stream, ext range, ext code) {
        decoder_start(&d, stream.data(), uint32_t(stream.size()));
        d.range = range;
        d.code = code;
        EXPECT_TRUE(fixed_from_ext(&f, d)) << show(range) << " " << show(code);
    }

    // The fixed registers, read back into ext, are the ext decoder's.
    void expect_same(const char* when) const {
        range_decoder back = d;
        back.code = back.range = ext_from_i32(0);
        fixed_to_ext(f, &back);
        EXPECT_EXT(back.range, d.range) << when;
        EXPECT_EXT(back.code, d.code) << when;
        EXPECT_EQ(f.word_offset, d.word_offset) << when;
        EXPECT_EQ(f.carry_bit, d.carry_bit) << when;
        EXPECT_EQ(f.overrun, d.overrun) << when;
    }

    int32_t target(uint32_t total) {
        int32_t want = decode_target(&d, total);
        int32_t got = fixed_target(f, fixed_ratio(f), total);
        EXPECT_EQ(got, want) << "total " << total << ", code " << show(d.code) << ", range " << show(d.range);
        return want;
    }

    void narrow(uint32_t low, uint32_t high, uint32_t total) {
        decoder_narrow(&d, low, high, total);
        fixed_narrow(&f, low, high, total);
        expect_same("after narrowing");
    }
};

TEST_F(FixedDecoder, TakesOverOnlyIntegerCodesAndRangesItCanHoldExactly) {
    auto stream = fixture::le_bytes({0, 0, 0});
    range_decoder d;
    decoder_start(&d, stream.data(), uint32_t(stream.size()));
    struct Case {
        ext range, code;
        bool taken;
    } cases[] = {
        {I(INT64_MAX), I(0), true},
        {I(2147483648), I(5), true},
        {ext_sub(I(2147483649), ext_pow2(-32)), I(5), true},               // the lowest bit range can have
        {ext_add(I(int64_t(1) << 62), I(int64_t(1) << 62)), I(0), false},  // 2^63
        {ext_sub(I(2147483648), ext_pow2(-32)), I(0), false},              // below 2^31
        {I(INT64_MAX), ext_add(I(7), ext_pow2(-1)), false},                // code with a fraction
        {ext_sub(I(0), I(INT64_MAX)), I(0), false},
        {I(INT64_MAX), I(INT64_MIN), true},  // taken; the loop hands a negative code back
    };
    for (const Case& c : cases) {
        d.range = c.range;
        d.code = c.code;
        fixed_decoder f;
        ASSERT_EQ(fixed_from_ext(&f, d), c.taken) << show(c.range) << " " << show(c.code);
        if (!c.taken) continue;
        range_decoder back = d;
        back.code = back.range = ext_from_i32(0);
        fixed_to_ext(f, &back);
        EXPECT_EXT(back.range, c.range);
        EXPECT_EXT(back.code, c.code);
    }
}

TEST_F(FixedDecoder, HandCheckedTargetsAndNarrowings) {
    auto stream = fixture::le_bytes({0, 0, 1, 0xCAFEF00D});
    // The hand-checked targets (one of them with a 65-bit product truncated
    // below 3: the double estimate says 3, the exact check refuses it), and
    // more.
    std::vector<fixture::TargetCase> targets = fixture::TARGET_CASES;
    targets.insert(targets.end(),
                   {
                       // Exact integer quotients, which the estimate cannot tell from their
                       // neighbours: the 128-bit check settles them.
                       {int64_t(3) << 40, int64_t(1) << 40, 3, 1},
                       {int64_t(7) << 50, int64_t(3) << 50, 7, 3},
                       {int64_t(5) << 58, int64_t(1) << 58, 1073741820, 214748364},
                       {INT64_MAX, INT64_MAX, 3, 2},    // code equal to range: total - 1, by the product's truncation
                       {2147483648, 2147483648, 1, 1},  // ... or total, outside the table
                       {2147483648, INT64_MAX, 1073741824, INT32_MIN},  // far outside: indefinite, from the ext path
                   });
    for (const fixture::TargetCase& t : targets) {
        Pair p(stream, I(t.range), I(t.code));
        EXPECT_EQ(p.target(t.total), t.target);
    }
    struct Narrowing {
        int64_t range, code;
        uint32_t low, high, total;
    } narrowings[] = {
        {int64_t(3) << 40, 10, 0, 1, 3},          // first slice: lo is 1
        {3298534883328, 1099511627781, 1, 2, 3},  // integral product: lo is v + 1
        {2147483650, 1431655767, 2, 3, 3},        // rounding, then renormalisation
        {INT64_MAX, 0, 0, 1, 1},
        {INT64_MAX, INT64_MAX - 1, 1073741823, 1073741824, 1073741824},
        {2147483648, 0, 0, 1, 1073741824},  // renormalises with range 1
        {4294967295, 2147483647, 1, 2, 2},
    };
    for (const Narrowing& n : narrowings) {
        Pair p(stream, I(n.range), I(n.code));
        p.narrow(n.low, n.high, n.total);
    }
}

// A total drawn from the shapes a model gives: small, powers of two and
// their neighbours, up to 2^30, or anything in between.
uint32_t random_total(std::mt19937_64& rng) {
    switch (rng() % 4) {
        case 0:
            return 1 + uint32_t(rng() % 64);
        case 1: {
            uint32_t p = uint32_t(1) << (rng() % 31);
            return std::max<uint32_t>(1, std::min<uint32_t>(1u << 30, p + uint32_t(rng() % 3) - 1));
        }
        default:
            return 1 + uint32_t(rng() % (uint64_t(1) << (1 + rng() % 30)));
    }
}

TEST_F(FixedDecoder, FollowsTheExtDecoderThroughRandomRuns) {
    std::mt19937_64 rng(20261222);
    for (int run = 0; run < 200; run++) {
        std::vector<uint32_t> words(3 + 4000);
        for (size_t i = 1; i < words.size(); i++) words[i] = uint32_t(rng());
        words[0] = 0;
        // Some runs end early, so that reads past the stream are compared too.
        auto stream = fixture::le_bytes(words);
        stream.resize(run % 10 == 0 ? 12 + rng() % 64 : stream.size());
        range_decoder d;
        decoder_start(&d, stream.data(), uint32_t(stream.size()));
        Pair p(stream, d.range, d.code);
        for (int pos = 0; pos < 2000; pos++) {
            uint32_t total = random_total(rng);
            int32_t target = p.target(total);
            if (target < 0 || uint32_t(target) >= total) break;
            // A slice around the target, narrow or wide.
            uint32_t below = uint32_t(rng() % (uint64_t(target) + 1)) >> (rng() % 32);
            uint32_t above = uint32_t(rng() % (total - uint64_t(target))) >> (rng() % 32);
            p.narrow(uint32_t(target) - below, uint32_t(target) + 1 + above, total);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST_F(FixedDecoder, TargetsOfRandomRegisters) {
    // Registers anywhere in the domain, codes beyond the range included.
    std::mt19937_64 rng(7);
    auto stream = fixture::le_bytes({0, 0, 0});
    for (int i = 0; i < 200000; i++) {
        int e = 31 + int(rng() % 32);
        uint64_t significand = rng() | uint64_t(1) << 63;
        ext range = ext_from_bits(significand, uint16_t(16383 + e));
        int64_t code = int64_t(rng() >> (1 + rng() % 63));
        Pair p(stream, range, I(code));
        p.target(random_total(rng));
        if (::testing::Test::HasFailure()) return;
    }
    // Exact integer quotients: range = total * m, code = k * m. The estimate
    // lands on either side of k and cannot tell which the target is.
    for (int i = 0; i < 20000; i++) {
        uint32_t total = random_total(rng);
        uint64_t m =
            ((uint64_t(1) << 31) + rng() % (uint64_t(INT64_MAX) / total - (uint64_t(1) << 31))) >> (rng() % 20);
        m = std::max<uint64_t>(m, ((uint64_t(1) << 31) + total - 1) / total);
        uint64_t k = rng() % total;
        Pair p(stream, I(int64_t(total * m)), I(int64_t(k * m)));
        p.target(total);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
