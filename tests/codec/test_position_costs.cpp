// The model's code length by position, against the literal model's tables
// (log2 of the total over the value's share, position by position), and
// against what the range coder spends on the same sequence.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codec/encode_run.h"
#include "codec/position_costs.h"
#include "corpus.h"
#include "reference/gap_model_literal.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<double> literal_costs(const Bytes& data) {
    uint32_t n = uint32_t(data.size());
    std::vector<uint32_t> counts(n), cum(CUM_FREQ_SIZE);
    histogram_of(data.data(), n, counts.data());
    literal_model m;
    literal_model_start(&m, counts.data(), n);
    std::vector<double> bits(n);
    for (uint32_t pos = 0; pos < n; pos++) {
        literal_build_cum_freq(&m, pos, cum.data());
        uint32_t s = data[pos];
        bits[pos] = std::log2(double(cum[SYMBOL_COUNT]) / double(cum[s + 1] - cum[s]));
        literal_model_update(&m, pos, s);
    }
    return bits;
}

TEST(PositionCosts, AreTheLiteralModelsSharesAndWhatTheCoderSpends) {
    Bytes text = corpus::english();
    const Bytes inputs[] = {{},
                            {9},
                            Bytes(5000, 'a'),
                            text,
                            corpus::bwt(text),
                            corpus::random_bytes(20000, 256, 5),
                            corpus::random_bytes(20000, 3, 6)};
    for (const Bytes& data : inputs) {
        uint32_t n = uint32_t(data.size());
        std::vector<uint32_t> counts(n), expected_counts(n), words(encoded_words_capacity(n));
        std::vector<double> bits(n);
        costs_result r = position_costs(data.data(), n, counts.data(), bits.data());
        ASSERT_EQ(r.status, COSTS_COMPLETE);
        histogram_of(data.data(), n, expected_counts.data());
        EXPECT_EQ(counts, expected_counts) << "the histogram is given back";
        std::vector<double> want = literal_costs(data);
        double sum = 0;
        for (uint32_t k = 0; k < n; k++) {
            ASSERT_EQ(bits[k], want[k]) << "position " << k << " of " << n;
            sum += bits[k];
        }
        // The coder spends the model's length and a few words: its start
        // and its flush, and a fraction of a bit a renormalisation.
        encode_result e = encode_run(data.data(), n, counts.data(), words.data(), nullptr);
        ASSERT_EQ(e.status, ENCODE_COMPLETE);
        double spent = 32.0 * e.words;
        EXPECT_GE(spent, sum) << n;
        EXPECT_LE(spent - sum, 96 + 64 + 0.001 * n) << n << " positions: " << spent - sum << " bits more";
    }
}

TEST(PositionCosts, RefusesWhatTheModelCannotTake) {
    std::vector<uint32_t> counts(1);
    double bits = 0;
    EXPECT_EQ(position_costs(nullptr, MAX_RUN_POSITIONS + 1, counts.data(), &bits).status, COSTS_TOO_LONG);
}

}  // namespace
