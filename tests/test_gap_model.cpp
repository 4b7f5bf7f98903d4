// Guards the gap-length model: its frequencies, search and update on worked
// examples, and its tail invariant on random sequences.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/cpu_features.h"
#include "core/gap_model.h"
#include "core/gap_model_testing.h"

namespace {

std::vector<uint32_t> histogram(const std::vector<uint8_t>& data) {
    std::vector<uint32_t> counts(data.size());
    histogram_of(data.data(), uint32_t(data.size()), counts.data());
    return counts;
}

uint32_t freq(const uint32_t* cum, uint32_t c) { return cum[c + 1] - cum[c]; }

TEST(GapModel, HistogramCountsTheGapOfEveryPosition) {
    EXPECT_EQ(histogram({1, 2, 1, 2, 1}), (std::vector<uint32_t>{1, 4, 0, 0, 0}));
    EXPECT_EQ(histogram({7, 7, 7, 7}), (std::vector<uint32_t>{4, 0, 0, 0}));
    // An unseen value's gap is its position; 'a' at 3 has gap 2.
    EXPECT_EQ(histogram({'a', 'b', 'c', 'a'}), (std::vector<uint32_t>{1, 1, 2, 0}));
    EXPECT_TRUE(histogram_is_valid(nullptr, 0));
    std::vector<uint32_t> bad = {1, 4, 0, 0, 1};
    EXPECT_FALSE(histogram_is_valid(bad.data(), 5));
    // Counts whose 32-bit sum wraps to n are still rejected.
    std::vector<uint32_t> wraps = {0xFFFFFFFF, 3};
    EXPECT_EQ(histogram_sum(wraps.data(), 2), 0x100000002ull);
    EXPECT_FALSE(histogram_is_valid(wraps.data(), 2));
}

TEST(GapModel, FirstPositionGivesEveryValueTheSameQuotient) {
    struct Case {
        std::vector<uint32_t> counts;
        uint32_t freq;
    } cases[] = {
        {{1, 2, 0}, 1398101},  // count 1, tail 3
        {{2, 1, 0}, 2796202},  // count 2, tail 3
        {{1}, FREQ_SCALE},     // count = tail
        {{1, 4, 0, 0, 0}, 838860},
    };
    for (Case& c : cases) {
        gap_model m;
        model_start(&m, c.counts.data(), uint32_t(c.counts.size()));
        uint32_t cum[CUM_FREQ_SIZE];
        build_cum_freq(&m, 0, cum);
        for (uint32_t s = 0; s <= SYMBOL_COUNT; s++) ASSERT_EQ(cum[s], s * c.freq);
    }
}

TEST(GapModel, CountBelowTailOverScaleGivesZeroAndTotalZero) {
    // N above 2^22 with one position of gap 0: 1 * 2^22 / N truncates to 0.
    const uint32_t n = FREQ_SCALE + 1;
    std::vector<uint32_t> counts(n, 0);
    counts[0] = 1;
    counts[n - 1] = n - 1;
    gap_model m;
    model_start(&m, counts.data(), n);
    uint32_t cum[CUM_FREQ_SIZE];
    build_cum_freq(&m, 0, cum);
    EXPECT_EQ(cum[SYMBOL_COUNT], 0u);
}

// The vector kernel divides in single precision and corrects the result by
// one step; the pairs that try it hardest are those whose exact quotient
// sits just below or just on an integer, with tails from 1 up to the largest
// that a histogram can hold.
TEST(GapModel, FrequencyKernelsGiveTheExactFloor) {
    std::vector<uint32_t> count, tail;
    auto add = [&](uint64_t c, uint64_t t) {
        if (t == 0 || t >= (1u << 30) || c > t) return;
        count.push_back(uint32_t(c));
        tail.push_back(uint32_t(t));
    };
    const uint64_t tails[] = {1,        2,         3,         7,         4194303,   4194304,   4194305,
                              8388607,  16777215,  16777216,  16777217,  33554431,  123456789, 268435455,
                              268435456, 536870909, 536870911, 536870912, 1073741823};
    for (uint64_t t : tails) {
        for (uint64_t c : {uint64_t(0), uint64_t(1), t / 3, t / 2, t - 1, t}) add(c, t);
        // Counts whose scaled value lands on, just under and just over a
        // multiple of the tail: quotients k - 1 + (T - 1) / T, k, k + 1 / T.
        for (uint64_t k : {uint64_t(1), uint64_t(2), uint64_t(1000), uint64_t(4194303), uint64_t(4194304)}) {
            uint64_t c = (k * t + FREQ_SCALE - 1) / FREQ_SCALE;
            for (uint64_t d : {c - 1, c, c + 1}) add(d, t);
        }
    }
    std::mt19937_64 rng(20261222);
    for (int i = 0; i < 400000; i++) {
        uint64_t t = rng() % 4 == 0 ? rng() % 5000 + 1 : rng() % ((1u << 29) + 1) + 1;
        add(rng() % 8 == 0 ? t : rng() % (t + 1), t);
    }
    std::vector<uint32_t> want(count.size());
    for (size_t j = 0; j < count.size(); j++)
        want[j] = count[j] ? uint32_t((uint64_t(count[j]) * FREQ_SCALE) / tail[j]) : 0;
    // The kernel for histograms below SMALL_TAILS gets the pairs it may see.
    std::vector<uint32_t> small_count, small_tail, small_want;
    for (size_t j = 0; j < count.size(); j++)
        if (tail[j] < SMALL_TAILS) {
            small_count.push_back(count[j]);
            small_tail.push_back(tail[j]);
            small_want.push_back(want[j]);
        }
    // The decoding loop runs the kernels with rounding toward zero, the
    // model's own tests with the default; those that correct their
    // quotients must be exact under both, the truncating ones set their
    // mode themselves.
    struct Run {
        quotient_kernel kernel;
        const char* name;
        bool toward_zero;
        const std::vector<uint32_t>&count, &tail, &want;
    } runs[] = {{QUOTIENTS_PLAIN, "plain", false, count, tail, want},
                {QUOTIENTS_PLAIN, "plain, toward zero", true, count, tail, want},
                {QUOTIENTS_PLAIN_TRUNCATING, "plain, truncating", false, small_count, small_tail, small_want},
                {QUOTIENTS_AVX2, "avx2", false, count, tail, want},
                {QUOTIENTS_AVX2, "avx2, toward zero", true, count, tail, want},
                {QUOTIENTS_AVX2_SMALL_TAILS, "avx2, small tails", false, small_count, small_tail, small_want},
                {QUOTIENTS_AVX2_SMALL_TAILS, "avx2, small tails, toward zero", true, small_count, small_tail, small_want},
                {QUOTIENTS_AVX2_TRUNCATING, "avx2, truncating", false, small_count, small_tail, small_want}};
    for (const Run& r : runs) {
        std::vector<uint32_t> got(r.count.size());
        unsigned saved = r.toward_zero ? round_toward_zero() : 0;
        scaled_quotients(r.count.data(), r.tail.data(), uint32_t(r.count.size()), got.data(), r.kernel);
        if (r.toward_zero) restore_rounding(saved);
        for (size_t j = 0; j < r.count.size(); j++)
            ASSERT_EQ(got[j], r.want[j]) << "count " << r.count[j] << ", tail " << r.tail[j] << " (" << r.name << ")";
    }
}

TEST(GapModel, WorkedExampleOfTwoAlternatingValues) {
    std::vector<uint32_t> counts = {1, 4, 0, 0, 0};
    const uint8_t seq[] = {1, 2, 1, 2, 1};
    gap_model m;
    model_start(&m, counts.data(), 5);
    uint32_t cum[CUM_FREQ_SIZE];

    build_cum_freq(&m, 0, cum);
    EXPECT_EQ(cum[SYMBOL_COUNT], 214748160u);
    model_update(&m, 0, 1);
    EXPECT_EQ(counts[0], 0u);
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) EXPECT_EQ(model_tail(&m, c), 4u);

    build_cum_freq(&m, 1, cum);
    EXPECT_EQ(freq(cum, 1), 0u);
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) EXPECT_EQ(freq(cum, c), c == 1 ? 0u : FREQ_SCALE);
    EXPECT_EQ(cum[SYMBOL_COUNT], 1069547520u);
    model_update(&m, 1, 2);
    EXPECT_EQ(model_tail(&m, 1), 3u);
    EXPECT_EQ(model_tail(&m, 2), 3u);
    for (uint32_t c = 3; c < SYMBOL_COUNT; c++) EXPECT_EQ(model_tail(&m, c), 0u);
    EXPECT_EQ(model_tail(&m, 0), 0u);

    for (uint32_t pos = 2; pos < 5; pos++) {
        build_cum_freq(&m, pos, cum);
        EXPECT_EQ(cum[SYMBOL_COUNT], FREQ_SCALE);
        EXPECT_EQ(freq(cum, seq[pos]), FREQ_SCALE);
        model_update(&m, pos, seq[pos]);
    }
    for (uint32_t k = 0; k < 5; k++) EXPECT_EQ(counts[k], 0u);
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) EXPECT_EQ(model_tail(&m, c), 0u);
}

TEST(GapModel, RepeatedValueOwnsTheWholeTotalAfterPositionZero) {
    const uint32_t n = 6;
    std::vector<uint32_t> counts = {n, 0, 0, 0, 0, 0};
    gap_model m;
    model_start(&m, counts.data(), n);
    uint32_t cum[CUM_FREQ_SIZE];
    build_cum_freq(&m, 0, cum);
    EXPECT_EQ(cum[SYMBOL_COUNT], 1073741824u);
    model_update(&m, 0, 'x');
    for (uint32_t pos = 1; pos < n; pos++) {
        build_cum_freq(&m, pos, cum);
        EXPECT_EQ(cum[SYMBOL_COUNT], FREQ_SCALE);
        EXPECT_EQ(freq(cum, 'x'), FREQ_SCALE);
        model_update(&m, pos, 'x');
    }
    EXPECT_EQ(model_positions_left(&m), 0u);
}

TEST(GapModel, SingleValueSequenceUsesTheLargestTotal) {
    std::vector<uint32_t> counts = {1};
    gap_model m;
    model_start(&m, counts.data(), 1);
    uint32_t cum[CUM_FREQ_SIZE];
    build_cum_freq(&m, 0, cum);
    EXPECT_EQ(cum[SYMBOL_COUNT], 1u << 30);
    model_update(&m, 0, 255);
    EXPECT_EQ(model_positions_left(&m), 0u);
    EXPECT_EQ(counts[0], 0u);
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) EXPECT_EQ(model_tail(&m, c), 0u);
}

TEST(GapModel, FindSymbolSkipsEmptySlices) {
    uint32_t cum[CUM_FREQ_SIZE] = {};
    // Frequencies: value 3 gets 5, value 4 gets 0, value 9 gets 2, the rest 0.
    for (uint32_t s = 4; s <= SYMBOL_COUNT; s++) cum[s] = 5;
    for (uint32_t s = 10; s <= SYMBOL_COUNT; s++) cum[s] = 7;
    struct Case {
        uint32_t target, symbol;
    } cases[] = {{0, 3}, {4, 3}, {5, 9}, {6, 9}};
    for (const Case& c : cases) EXPECT_EQ(find_symbol(cum, c.target), c.symbol) << c.target;
}

// Decodes a sequence's own choices through the model and checks, after every
// update, that each tail is the sum of the remaining counts from its gap on
// and that the value actually there has a nonzero frequency.
TEST(GapModel, TailsStayTheSumsOfTheRemainingHistogram) {
    std::mt19937 rng(20261221);
    for (int round = 0; round < 40; round++) {
        uint32_t n = 1 + rng() % 300;
        uint32_t alphabet = 1 + rng() % (round % 2 ? 256 : 6);
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = uint8_t(rng() % alphabet * (256 / alphabet));
        std::vector<uint32_t> counts = histogram(data);
        gap_model m;
        model_start(&m, counts.data(), n);
        uint32_t cum[CUM_FREQ_SIZE];
        for (uint32_t pos = 0; pos < n; pos++) {
            build_cum_freq(&m, pos, cum);
            ASSERT_GE(freq(cum, data[pos]), 1u);
            ASSERT_LE(cum[SYMBOL_COUNT], 1u << 30);
            model_update(&m, pos, data[pos]);
            for (uint32_t c = 0; c < SYMBOL_COUNT; c++) {
                uint32_t g = pos + 1 - uint32_t(model_last_pos(&m, c)) - 1;
                uint64_t tail = 0;
                for (uint32_t k = g; k < n; k++) tail += counts[k];
                ASSERT_EQ(uint64_t(model_tail(&m, c)), tail) << "round " << round << " pos " << pos << " value " << c;
            }
        }
        for (uint32_t k = 0; k < n; k++) ASSERT_EQ(counts[k], 0u);
    }
}

}  // namespace
