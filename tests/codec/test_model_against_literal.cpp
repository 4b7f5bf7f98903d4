// Guards the fast model against the literal one, table for table: totals,
// every table entry, the chosen slices and symbols, and the state after
// every update, on seeded random histories, on real data and near the
// limits, through both the full-table calls and the decoder's fused path,
// for each of the model's kernels; where assertions are on, model_check
// recomputes the fast state at every position too.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "codec/gap_model_testing.h"
#include "common/cpu_features.h"
#include "corpus.h"
#include "reference/decode_run_literal.h"
#include "reference/gap_model_literal.h"

namespace {

// What picks the value at each position: a random target under the total
// (any history the decoder could meet), or the sequence's own byte.
enum class Pick { RANDOM_TARGET, OWN_BYTES };

struct History {
    std::vector<uint32_t> counts;  // the histogram, N entries
    std::vector<uint8_t> bytes;    // for OWN_BYTES
    Pick pick;
    uint32_t positions;  // how many to drive (at most N)
    uint32_t seed;
};

struct Twins {
    std::vector<uint32_t> literal_counts, fast_counts;
    literal_model literal;
    gap_model fast;
};

// The fast model's kernels, chosen as the processor and the rounding mode
// allow: with truncating, the model runs as the decoding loop runs it, with
// rounding toward zero (model_round_toward_zero).
struct Kernels {
    const char* name;
    bool avx2, truncating;
};
const Kernels KERNELS[] = {
    {"plain", false, false},
    {"plain_toward_zero", false, true},
    {"avx2", true, false},
    {"avx2_toward_zero", true, true},
};

// The fast state recomputed from the histogram, where assertions are on.
void expect_consistent(const gap_model* m, uint32_t pos) {
#if QZ_HAVE_MODEL_CHECK
    char report[256];
    ASSERT_TRUE(model_check(m, pos, report, sizeof report)) << report;
#else
    (void)m;
    (void)pos;
#endif
}

// Drives the literal model and the fast one through the same positions and
// stops at the first difference. Even positions use the fast path
// (model_build, at some twice, model_find or model_slice, model_advance; at
// every other one with model_ahead between, as the decoder calls it), odd
// ones the full-table calls (build_cum_freq, find_symbol, model_update), so
// that all are checked and each leaves state the others continue from.
// Returns the positions decoded: a history ends early where the total is 0.
void drive(const History& run, Kernels kernels, uint32_t* decoded) {
    const bool avx2 = kernels.avx2, truncating = kernels.truncating;
    *decoded = 0;
    uint32_t n = uint32_t(run.counts.size());
    Twins t{run.counts, run.counts, {}, {}};
    literal_model_start(&t.literal, t.literal_counts.data(), n);
    model_start(&t.fast, t.fast_counts.data(), n);
    if (!avx2) model_use_plain_kernels(&t.fast);
    struct rounding {
        gap_model* m;
        bool on;
        unsigned saved;
        ~rounding() {
            if (on) model_restore_rounding(m, saved);
        }
    } mode{&t.fast, truncating, truncating ? model_round_toward_zero(&t.fast) : 0};
    std::mt19937 rng(run.seed);
    uint32_t want[CUM_FREQ_SIZE], got[CUM_FREQ_SIZE];
    for (uint32_t pos = 0; pos < run.positions; pos++) {
        SCOPED_TRACE(testing::Message() << "position " << pos << (avx2 ? " (avx2" : " (plain")
                                        << (truncating ? ", toward zero)" : ")"));
        literal_build_cum_freq(&t.literal, pos, want);
        uint32_t total = want[SYMBOL_COUNT];
        bool fused = pos % 2 == 0;
        uint32_t s, low, high;
        if (fused) {
            ASSERT_EQ(model_build(&t.fast, pos), total);
            expect_consistent(&t.fast, pos);
            // A second build for the same position changes nothing.
            if (pos % 6 == 2) {
                ASSERT_EQ(model_build(&t.fast, pos), total);
            }
            if (pos % 4 == 0) model_ahead(&t.fast, pos);
        } else {
            build_cum_freq(&t.fast, pos, got);
            for (uint32_t c = 0; c <= SYMBOL_COUNT; c++) ASSERT_EQ(got[c], want[c]) << "entry " << c;
        }
        if (total == 0) return;  // no value can be decoded here
        if (run.pick == Pick::RANDOM_TARGET) {
            // Targets near the slice edges are where a search goes wrong.
            uint32_t target = rng() % 4 == 0 ? want[rng() % SYMBOL_COUNT + 1] : rng() % total;
            if (target >= total) target = total - 1;
            uint32_t want_s = literal_find_symbol(want, target);
            if (fused) {
                s = model_find(&t.fast, target, &low, &high);
                ASSERT_EQ(low, want[want_s]);
                ASSERT_EQ(high, want[want_s + 1]);
            } else {
                s = find_symbol(got, target);
            }
            ASSERT_EQ(s, want_s) << "target " << target;
        } else {
            s = run.bytes[pos];
            if (fused) {
                model_slice(&t.fast, s, &low, &high);
                ASSERT_EQ(low, want[s]);
                ASSERT_EQ(high, want[s + 1]);
            }
            ASSERT_GT(want[s + 1], want[s]) << "the sequence's own byte has no slice";
        }
        literal_model_update(&t.literal, pos, s);
        if (fused)
            model_advance(&t.fast, pos, s);
        else
            model_update(&t.fast, pos, s);
        for (uint32_t c = 0; c < SYMBOL_COUNT; c++) {
            ASSERT_EQ(model_last_pos(&t.fast, c), t.literal.last_pos[c]) << "value " << c;
            ASSERT_EQ(model_tail(&t.fast, c), uint32_t(t.literal.tail_count[c])) << "value " << c;
        }
        ASSERT_EQ(model_positions_left(&t.fast), t.literal.positions_left);
        if (pos + 1 < n) expect_consistent(&t.fast, pos + 1);
        *decoded = pos + 1;
        // Only gaps up to pos can have been consumed so far (checked at
        // every position of short runs, every 4096 of long ones).
        if (pos < 8192 || pos % 4096 == 0) {
            for (uint32_t g = 0; g <= pos && g < n; g++)
                ASSERT_EQ(t.fast_counts[g], t.literal_counts[g]) << "gap " << g;
        }
    }
    EXPECT_EQ(t.fast_counts, t.literal_counts);
}

// Each test runs once for each kernel; the AVX2 ones skip, saying so,
// where the processor lacks AVX2.
class ModelAgainstLiteral : public testing::TestWithParam<Kernels> {
  protected:
    void SetUp() override {
        if (GetParam().avx2 && !cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    }
    // Returns the positions decoded.
    uint32_t drive_kernels(const History& run) {
        uint32_t decoded = 0;
        drive(run, GetParam(), &decoded);
        return decoded;
    }
};

std::vector<uint32_t> histogram(const std::vector<uint8_t>& data) {
    std::vector<uint32_t> counts(data.size());
    histogram_of(data.data(), uint32_t(data.size()), counts.data());
    return counts;
}

History own_bytes(const std::vector<uint8_t>& data) {
    return {histogram(data), data, Pick::OWN_BYTES, uint32_t(data.size()), 0};
}

TEST_P(ModelAgainstLiteral, RealDataDrivenByItsOwnBytes) {
    for (const std::vector<uint8_t>& data :
         {corpus::bwt(corpus::english()), corpus::english(), corpus::made_up_binary(6000)})
        EXPECT_EQ(drive_kernels(own_bytes(data)), data.size());
}

TEST_P(ModelAgainstLiteral, SeededRandomHistories) {
    std::mt19937 rng(20261222);
    for (int round = 0; round < 24; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        uint32_t n = 1 + rng() % 1500;
        // The histogram of a sequence over a small or a full alphabet,
        // then a history of random targets, which soon leaves that sequence.
        uint32_t alphabet = round % 3 == 0 ? 256 : 1 + rng() % 20;
        std::vector<uint8_t> data = corpus::random_bytes(n, alphabet, rng());
        drive_kernels({histogram(data), {}, Pick::RANDOM_TARGET, n, uint32_t(rng())});
    }
}

// Hand-made histograms that add up to N but belong to no particular
// sequence: random targets still decode only values of nonzero frequency,
// so the history stays valid.
TEST_P(ModelAgainstLiteral, NearTheLimits) {
    struct Case {
        const char* what;
        std::vector<uint32_t> counts;
        uint32_t positions;
    };
    std::vector<Case> cases;
    {
        // Tails above FREQ_SCALE: most positions lie at a far gap, so early
        // tails exceed 2^22 and counts of 1 or 2 give frequency 0.
        const uint32_t n = FREQ_SCALE + 5000;
        std::vector<uint32_t> counts(n, 0);
        uint32_t near = counts[0] = 2000;
        for (uint32_t g = 1; g < 600; g++) near += counts[g] = g % 7 == 0 ? 1 : g % 5;
        counts[n - 1] = n - near;
        cases.push_back({"tails above FREQ_SCALE", counts, 1500});
    }
    {
        // Every value seen at once, then counts equal to their tails: a
        // count of 256 at gap 0 and one at every gap up to 255.
        std::vector<uint32_t> counts(512, 0);
        counts[0] = 256;
        for (uint32_t g = 1; g < 256; g++) counts[g] = 1;
        counts[511] = 1;
        cases.push_back({"all 256 values and counts at the tail", counts, 512});
    }
    {
        // Counts of 0 everywhere but gap 0 and the last gap.
        std::vector<uint32_t> counts(300, 0);
        counts[0] = 299;
        counts[299] = 1;
        cases.push_back({"counts at 0", counts, 300});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(histogram_is_valid(c.counts.data(), uint32_t(c.counts.size())));
        EXPECT_EQ(drive_kernels({c.counts, {}, Pick::RANDOM_TARGET, c.positions, 5}), c.positions);
    }
}

// The last few positions of a run, where the counts gathered ahead would
// pass the end of the histogram, and runs shorter than that: N from 1 to 9,
// with a new value at each of the last positions (a split there) or only
// repeats.
TEST_P(ModelAgainstLiteral, ShortRunsAndTheLastPositions) {
    for (uint32_t n = 1; n <= 9; n++) {
        SCOPED_TRACE(testing::Message() << "N = " << n);
        std::vector<uint8_t> fresh(n), repeats(n, 'r');
        for (uint32_t p = 0; p < n; p++) fresh[p] = uint8_t(p < 2 ? 'a' : 'a' + p);
        EXPECT_EQ(drive_kernels(own_bytes(fresh)), n);
        EXPECT_EQ(drive_kernels(own_bytes(repeats)), n);
        // Random targets can leave no value with a count before the end;
        // drive_both compares the two models for as long as the run goes.
        std::vector<uint8_t> random = corpus::random_bytes(n, 3, n);
        drive_kernels({histogram(random), {}, Pick::RANDOM_TARGET, n, n});
    }
    // A long run whose last values are new, so that a split comes within a
    // few positions of the end.
    std::vector<uint8_t> data = corpus::bwt(corpus::english());
    data.resize(2000);
    for (uint8_t c : {0xF0, 0xF1, 0xF2}) data.push_back(c);
    EXPECT_EQ(drive_kernels(own_bytes(data)), data.size());
}

// An asleep value's tail must lose the position that a value waiting one
// position longer consumes, even on the last position of an epoch, where
// that gap lies just past the window that put the value to sleep. Twenty
// values seen once at the start sleep too, so that the split keeps values
// asleep (with only a few it would wake them all):
// - the twenty at 0 .. 19, 'x' from 20 to 20 + 2 EPOCH, 's' and 'c' just
//   after it (their first occurrences bring a split, at S = 23 + 2 EPOCH);
// - 'x' again, and at S + EPOCH, the next split, 'c' (gap EPOCH, no count
//   ahead) sleeps through the epoch;
// - 's' again at its last position, S + 2 EPOCH - 1, at gap 2 EPOCH, one
//   more than 'c''s, just past 'c''s window; then a few 'x'.
TEST_P(ModelAgainstLiteral, AsleepValueLosesAPositionConsumedJustBeyondItsWindow) {
    std::vector<uint8_t> data;
    for (uint8_t c = 'A'; c < 'A' + 20; c++) data.push_back(c);
    data.insert(data.end(), 2 * EPOCH + 1, 'x');
    data.push_back('s');
    data.push_back('c');
    data.insert(data.end(), 2 * EPOCH - 1, 'x');
    data.push_back('s');
    data.insert(data.end(), 10, 'x');
    EXPECT_EQ(drive_kernels(own_bytes(data)), data.size());
}

// A value that returns after more than RECENT positions consumes the count
// at its gap, which the value decoded just after its previous occurrence
// reaches at the next position: that value's copy of the count must lose
// it too, though the model no longer remembers which value was decoded
// there. 'a' at 0, 'b' at 1, then 'c' and 'd' until 'a' returns, and 'b'.
TEST_P(ModelAgainstLiteral, ValueReturningAfterALongGap) {
    std::vector<uint8_t> data = {'a', 'b'};
    std::vector<uint8_t> filler = corpus::random_bytes(RECENT + 100, 2, 3);
    for (uint8_t& c : filler) c = uint8_t('c' + c % 2);
    data.insert(data.end(), filler.begin(), filler.end());
    data.push_back('a');
    data.insert(data.end(), 10, 'c');
    data.push_back('b');
    EXPECT_EQ(drive_kernels(own_bytes(data)), data.size());
}

// The fast decoding loop and the literal one on the same histogram and
// stream, each with its own copy of the counts.
struct both_runs {
    decode_result fast, literal;
    std::vector<uint8_t> fast_out, literal_out;
};

both_runs run_both_loops(const std::vector<uint32_t>& counts, const std::vector<uint8_t>& stream) {
    uint32_t n = uint32_t(counts.size());
    std::vector<uint32_t> fast_counts = counts, literal_counts = counts;
    both_runs r;
    r.fast_out.resize(n);
    r.literal_out.resize(n);
    r.fast = decode_run(fast_counts.data(), n, stream.data(), uint32_t(stream.size()), r.fast_out.data(), nullptr);
    r.literal = decode_run_literal(literal_counts.data(), n, stream.data(), uint32_t(stream.size()),
                                   r.literal_out.data(), nullptr);
    return r;
}

// The fast decoding loop and the literal one give the same bytes from the
// same stream, and read the same words.
TEST(DecodingLoops, AgreeOnEncodedStreams) {
    for (const std::vector<uint8_t>& data : {corpus::bwt(corpus::english()), corpus::made_up_binary(5000)}) {
        uint32_t n = uint32_t(data.size());
        std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
        encode_result e = encode_run(data.data(), n, counts.data(), words.data(), nullptr);
        ASSERT_EQ(e.status, ENCODE_COMPLETE);
        std::vector<uint8_t> stream(4 * e.words);
        store_le_words(words.data(), e.words, stream.data());
        both_runs r = run_both_loops(counts, stream);
        EXPECT_EQ(r.fast.status, DECODE_COMPLETE);
        EXPECT_EQ(r.literal.status, DECODE_COMPLETE);
        EXPECT_EQ(r.fast.stream_bytes_read, r.literal.stream_bytes_read);
        EXPECT_EQ(r.fast_out, data);
        EXPECT_EQ(r.literal_out, data);
    }
}

// Damaged streams: the fast loop, which leaves its integer registers for the
// ext decoder when the code falls below zero, stops where the literal loop
// stops, for the same reason, with the same bytes and the same words read.
TEST(DecodingLoops, AgreeOnDamagedStreams) {
    std::vector<uint8_t> data = corpus::bwt(corpus::english());
    data.resize(3000);
    uint32_t n = uint32_t(data.size());
    std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
    encode_result e = encode_run(data.data(), n, counts.data(), words.data(), nullptr);
    ASSERT_EQ(e.status, ENCODE_COMPLETE);
    std::mt19937_64 rng(42);
    int stopped = 0;
    for (int round = 0; round < 300; round++) {
        std::vector<uint32_t> damaged(words.begin(), words.begin() + e.words);
        switch (round % 4) {
            case 0:  // a few flipped bits anywhere, word 0 included
                for (int k = 0; k < 1 + round % 3; k++) damaged[rng() % damaged.size()] ^= uint32_t(1) << (rng() % 32);
                break;
            case 1:  // a word replaced
                damaged[rng() % damaged.size()] = uint32_t(rng());
                break;
            case 2:  // cut short
                damaged.resize(rng() % damaged.size());
                break;
            default:  // a stream that belongs to nothing
                for (uint32_t& w : damaged) w = uint32_t(rng());
                if (rng() % 2) damaged[0] = 0;
        }
        std::vector<uint8_t> stream(4 * damaged.size());
        store_le_words(damaged.data(), uint32_t(damaged.size()), stream.data());
        if (round % 7 == 0 && !stream.empty()) stream.pop_back();  // a length that is not whole words
        both_runs r = run_both_loops(counts, stream);
        SCOPED_TRACE(round);
        ASSERT_EQ(r.fast.status, r.literal.status);
        ASSERT_EQ(r.fast.positions, r.literal.positions);
        ASSERT_EQ(r.fast.stream_bytes_read, r.literal.stream_bytes_read);
        r.fast_out.resize(r.fast.positions);
        r.literal_out.resize(r.literal.positions);
        ASSERT_EQ(r.fast_out, r.literal_out);
        stopped += r.fast.status != DECODE_COMPLETE;
    }
    // Most damaged streams stop early; the others run to the end.
    EXPECT_GT(stopped, 100);
}

INSTANTIATE_TEST_SUITE_P(Kernels, ModelAgainstLiteral, testing::ValuesIn(KERNELS),
                         [](const testing::TestParamInfo<Kernels>& kernel) { return std::string(kernel.param.name); });

}  // namespace
