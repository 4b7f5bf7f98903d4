// Guards the gap-length model: its frequencies, search and update on worked
// examples, and its tail invariant on random sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec/gap_model.h"
#include "codec/gap_model_testing.h"
#include "common/cpu_features.h"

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

// The pairs of count and tail that try the quotient kernels hardest: those
// whose exact quotient sits just below or just on an integer, with tails
// from 1 up to the largest that a histogram can hold, and seeded random
// ones; with the exact floor of each.
struct QuotientPairs {
    std::vector<uint32_t> count, tail, want;
};

QuotientPairs quotient_pairs(bool small_tails_only) {
    QuotientPairs p;
    auto add = [&](uint64_t c, uint64_t t) {
        if (t == 0 || t >= (1u << 30) || c > t || (small_tails_only && t >= SMALL_TAILS)) return;
        p.count.push_back(uint32_t(c));
        p.tail.push_back(uint32_t(t));
        p.want.push_back(c ? uint32_t(c * FREQ_SCALE / t) : 0);
    };
    const uint64_t tails[] = {1,         2,         3,         7,         4194303,   4194304,   4194305,
                              8388607,   16777215,  16777216,  16777217,  33554431,  123456789, 268435455,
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
    return p;
}

// The decoding loop runs the kernels with rounding toward zero, the model's
// own tests with the default; those that correct their quotients must be
// exact under both, the truncating ones set their mode themselves. The
// truncating and small-tail kernels get only the pairs they may see, with
// tails below SMALL_TAILS.
struct KernelRun {
    const char* name;
    quotient_kernel kernel;
    bool toward_zero, small_tails_only;
};
const KernelRun KERNEL_RUNS[] = {
    {"plain", QUOTIENTS_PLAIN, false, false},
    {"plain_toward_zero", QUOTIENTS_PLAIN, true, false},
    {"plain_truncating", QUOTIENTS_PLAIN_TRUNCATING, false, true},
    {"avx2", QUOTIENTS_AVX2, false, false},
    {"avx2_toward_zero", QUOTIENTS_AVX2, true, false},
    {"avx2_small_tails", QUOTIENTS_AVX2_SMALL_TAILS, false, true},
    {"avx2_small_tails_toward_zero", QUOTIENTS_AVX2_SMALL_TAILS, true, true},
    {"avx2_truncating", QUOTIENTS_AVX2_TRUNCATING, false, true},
};

class QuotientKernels : public testing::TestWithParam<KernelRun> {};

TEST_P(QuotientKernels, GiveTheExactFloor) {
    const KernelRun& r = GetParam();
    bool avx2 =
        r.kernel == QUOTIENTS_AVX2 || r.kernel == QUOTIENTS_AVX2_SMALL_TAILS || r.kernel == QUOTIENTS_AVX2_TRUNCATING;
    if (avx2 && !cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    QuotientPairs p = quotient_pairs(r.small_tails_only);
    std::vector<uint32_t> got(p.count.size());
    unsigned saved = r.toward_zero ? round_toward_zero() : 0;
    scaled_quotients(p.count.data(), p.tail.data(), uint32_t(p.count.size()), got.data(), r.kernel);
    if (r.toward_zero) restore_rounding(saved);
    for (size_t j = 0; j < p.count.size(); j++)
        ASSERT_EQ(got[j], p.want[j]) << "count " << p.count[j] << ", tail " << p.tail[j];
}

INSTANTIATE_TEST_SUITE_P(Kernels, QuotientKernels, testing::ValuesIn(KERNEL_RUNS),
                         [](const testing::TestParamInfo<KernelRun>& run) { return std::string(run.param.name); });

// Worked examples: each position's total and the frequency of the value
// decoded there, the tails after chosen positions, and every count and tail
// at 0 at the end.
TEST(GapModel, WorkedExamples) {
    struct After {
        uint32_t pos;
        std::vector<std::pair<uint32_t, uint32_t>> tails;  // value, tail after pos
        uint32_t other_tails;                              // every value not listed
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> sequence;
        std::vector<uint32_t> totals;  // at each position
        std::vector<uint32_t> freqs;   // of the value decoded there
        std::vector<After> after;
    } cases[] = {
        // 1, 2, 1, 2, 1: the histogram 1, 4, 0, 0, 0. At position 1 value 1
        // (gap 0, count 0) gets 0 and the 255 others (gap 1, count 4, tail 4)
        // the whole scale; decoding 2 there leaves the unseen values' tails
        // at 0.
        {"two alternating values",
         {1, 2, 1, 2, 1},
         {214748160, 1069547520, FREQ_SCALE, FREQ_SCALE, FREQ_SCALE},
         {838860, FREQ_SCALE, FREQ_SCALE, FREQ_SCALE, FREQ_SCALE},
         {{0, {}, 4}, {1, {{1, 3}, {2, 3}}, 0}}},
        // One value repeated: all 256 values get the whole scale at position
        // 0, then only the repeated one, which owns the whole total.
        {"one value repeated",
         std::vector<uint8_t>(6, 'x'),
         {1u << 30, FREQ_SCALE, FREQ_SCALE, FREQ_SCALE, FREQ_SCALE, FREQ_SCALE},
         {FREQ_SCALE, FREQ_SCALE, FREQ_SCALE, FREQ_SCALE, FREQ_SCALE, FREQ_SCALE},
         {}},
        // A single position: the largest total there is.
        {"a single position", {255}, {1u << 30}, {FREQ_SCALE}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t n = uint32_t(c.sequence.size());
        std::vector<uint32_t> counts = histogram(c.sequence);
        gap_model m;
        model_start(&m, counts.data(), n);
        uint32_t cum[CUM_FREQ_SIZE];
        size_t next_after = 0;
        for (uint32_t pos = 0; pos < n; pos++) {
            build_cum_freq(&m, pos, cum);
            EXPECT_EQ(cum[SYMBOL_COUNT], c.totals[pos]) << "position " << pos;
            EXPECT_EQ(freq(cum, c.sequence[pos]), c.freqs[pos]) << "position " << pos;
            model_update(&m, pos, c.sequence[pos]);
            if (next_after < c.after.size() && c.after[next_after].pos == pos) {
                const After& a = c.after[next_after++];
                for (uint32_t v = 0; v < SYMBOL_COUNT; v++) {
                    uint32_t want = a.other_tails;
                    for (const auto& t : a.tails)
                        if (t.first == v) want = t.second;
                    EXPECT_EQ(model_tail(&m, v), want) << "value " << v << " after position " << pos;
                }
            }
        }
        EXPECT_EQ(model_positions_left(&m), 0u);
        for (uint32_t k = 0; k < n; k++) EXPECT_EQ(counts[k], 0u) << "gap " << k;
        for (uint32_t v = 0; v < SYMBOL_COUNT; v++) EXPECT_EQ(model_tail(&m, v), 0u) << "value " << v;
    }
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
#if QZ_HAVE_MODEL_CHECK
            char report[256];
            if (pos + 1 < n) {
                ASSERT_TRUE(model_check(&m, pos + 1, report, sizeof report)) << report;
            }
#endif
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

// A model started partway gives, from there on, what the model that ran
// from the start gives: the same counts left, tails and tables, and the
// fast state's invariants, also where a value's latest position lies
// further back than the model remembers values (RECENT) and where every
// value or only some have been seen.
TEST(GapModel, StartsPartwayAsIfItHadRunThere) {
    std::mt19937 rng(20270103);
    std::vector<std::vector<uint8_t>> inputs;
    for (uint32_t alphabet : {1u, 3u, 40u, 256u}) {
        std::vector<uint8_t> data(700);
        for (auto& b : data) b = uint8_t(rng() % alphabet * (256 / alphabet));
        inputs.push_back(data);
    }
    // Values that wait longer than RECENT across the starts, and some that
    // first occur after them.
    std::vector<uint8_t> far(RECENT * 2 + 500);
    for (auto& b : far) b = uint8_t(rng() % 8);
    far[5] = 200, far[RECENT + 300] = 200, far[RECENT + 100] = 201, far[2 * RECENT + 400] = 201,
    far[2 * RECENT + 450] = 9;
    // Two values last seen just within RECENT of the start at RECENT +
    // 200, one right after the other, both back soon after it: the first's
    // count is the second's next, which the model finds through the
    // values it remembers.
    far[210] = 210, far[211] = 211, far[RECENT + 205] = 210, far[RECENT + 207] = 211;
    inputs.push_back(far);
    for (const std::vector<uint8_t>& data : inputs) {
        uint32_t n = uint32_t(data.size());
        std::vector<uint32_t> starts = {0, 1, n / 3, n / 2 + 1, n - 1, n};
        if (n > RECENT) starts.insert(starts.end(), {RECENT + 200, 2 * RECENT + 420});
        for (uint32_t from : starts) {
            SCOPED_TRACE(testing::Message() << "n " << n << " from " << from);
            std::vector<uint32_t> run_counts = histogram(data);
            gap_model run;
            model_start(&run, run_counts.data(), n);
            for (uint32_t pos = 0; pos < from; pos++) model_update(&run, pos, data[pos]);
            std::vector<uint32_t> counts(n, 7);
            gap_model m;
            model_start_at(&m, counts.data(), n, data.data(), from);
            ASSERT_EQ(counts, run_counts);
            ASSERT_EQ(model_positions_left(&m), n - from);
            // Some positions on, each table the run's.
            uint32_t cum[CUM_FREQ_SIZE], want[CUM_FREQ_SIZE];
            for (uint32_t q = from; q < n && q < from + 300; q++) {
                for (uint32_t c = 0; c < SYMBOL_COUNT; c++) {
                    ASSERT_EQ(model_last_pos(&m, c), model_last_pos(&run, c)) << q << " " << c;
                    ASSERT_EQ(model_tail(&m, c), model_tail(&run, c)) << q << " " << c;
                }
#if QZ_HAVE_MODEL_CHECK
                char report[256];
                ASSERT_TRUE(model_check(&m, q, report, sizeof report)) << q << ": " << report;
#endif
                build_cum_freq(&m, q, cum);
                build_cum_freq(&run, q, want);
                ASSERT_TRUE(std::equal(cum, cum + CUM_FREQ_SIZE, want)) << q;
                ASSERT_GE(freq(cum, data[q]), 1u) << q;
                model_update(&m, q, data[q]);
                model_update(&run, q, data[q]);
            }
        }
    }
}

}  // namespace
