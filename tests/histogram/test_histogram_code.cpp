// Guards the histogram's compact code: exact round trips; codes built
// decision by decision, valid or not, each with the exact status and counts
// the decoder gives; contexts and starting models recomputed from the
// layout's rules; and a decoder that ends every damaged, truncated or
// random input with a status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/gap_model.h"
#include "histogram/histogram_code.h"
#include "histogram/histogram_code_testing.h"

namespace {

std::vector<uint32_t> histogram(const std::vector<uint8_t>& data) {
    std::vector<uint32_t> counts(data.size());
    histogram_of(data.data(), uint32_t(data.size()), counts.data());
    return counts;
}

// The last column of the sorted rotations: the kind of sequence the codes
// are made for.
std::vector<uint8_t> bwt_of(const std::vector<uint8_t>& text) {
    size_t n = text.size();
    std::vector<uint32_t> rotation(n);
    for (size_t i = 0; i < n; i++) rotation[i] = uint32_t(i);
    std::sort(rotation.begin(), rotation.end(), [&](uint32_t a, uint32_t b) {
        for (size_t i = 0; i < n; i++) {
            uint8_t x = text[(a + i) % n], y = text[(b + i) % n];
            if (x != y) return x < y;
        }
        return false;
    });
    std::vector<uint8_t> last(n);
    for (size_t i = 0; i < n; i++) last[i] = text[(rotation[i] + n - 1) % n];
    return last;
}

std::vector<uint8_t> words_text(size_t size, uint32_t seed) {
    static const char* const WORDS[] = {"the ",  "of ",        "and ", "a ",     "to ",   "in ",    "is ",
                                        "that ", "histogram ", "gap ", "count ", "code ", "block ", "it ",
                                        "was ",  "for ",       "on ",  "are ",   "with ", "as ",    "model.\n"};
    std::mt19937 rng(seed);
    std::vector<uint8_t> text;
    while (text.size() < size) {
        const char* w = WORDS[std::min(rng() % 21, rng() % 21)];
        text.insert(text.end(), w, w + std::strlen(w));
    }
    text.resize(size);
    return text;
}

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = uint8_t(rng());
    return data;
}

// counts[k] uniform in 0 .. what is left: nothing the model can predict.
std::vector<uint32_t> uniform_histogram(uint32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> counts(n, 0);
    counts[0] = 1;
    uint32_t left = n - 1;
    for (uint32_t k = 1; left > 0; k++) {
        uint32_t v = k == n - 1 ? left : std::uniform_int_distribution<uint32_t>(0, left)(rng);
        counts[k] = v;
        left -= v;
    }
    return counts;
}

std::vector<uint8_t> encode(const std::vector<uint32_t>& counts) {
    uint32_t n = uint32_t(counts.size());
    std::vector<uint8_t> code(histogram_code_bound(n));
    size_t size = encode_histogram(counts.data(), n, code.data(), code.size());
    EXPECT_TRUE(size > 0 || n == 0);
    code.resize(size);
    return code;
}

// Decodes from a buffer of exactly the code's size, so that the sanitizer
// build sees any read past it.
histogram_status decode(const std::vector<uint8_t>& code, uint32_t n, std::vector<uint32_t>* counts) {
    std::vector<uint8_t> exact(code);
    counts->assign(n, 0xDEADBEEF);
    return decode_histogram(exact.empty() ? nullptr : exact.data(), exact.size(), n, counts->data());
}

bool is_histogram(const std::vector<uint32_t>& counts) {
    uint64_t sum = 0;
    for (uint32_t c : counts) sum += c;
    return sum == counts.size() && (counts.empty() || counts[0] >= 1);
}

struct histogram_case {
    std::string name;
    std::vector<uint32_t> counts;
};

std::vector<histogram_case> cases() {
    std::vector<histogram_case> t;
    t.push_back({"empty", {}});
    t.push_back({"one", {1}});
    t.push_back({"two equal", {2, 0}});
    t.push_back({"two different", {1, 1}});
    t.push_back({"one value repeated", histogram(std::vector<uint8_t>(1000, 'x'))});
    std::vector<uint8_t> firsts(256);
    for (uint32_t i = 0; i < 256; i++) firsts[i] = uint8_t(i);
    t.push_back({"all first occurrences", histogram(firsts)});
    t.push_back({"bwt of text", histogram(bwt_of(words_text(6000, 1)))});
    t.push_back({"random sequence", histogram(random_bytes(20000, 2))});
    // A value that first occurs at the last position has the largest gap.
    std::vector<uint8_t> late(5000, 'a');
    late.back() = 'b';
    t.push_back({"count at the largest gap", histogram(late)});
    std::vector<uint32_t> near_n(4096, 0);
    near_n[0] = 1;
    near_n[1] = 4095;
    t.push_back({"large count near n", near_n});
    t.push_back({"uniform counts", uniform_histogram(300, 3)});
    return t;
}

TEST(HistogramCode, RoundTripsEveryCase) {
    for (const histogram_case& c : cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(is_histogram(c.counts));
        std::vector<uint8_t> code = encode(c.counts);
        EXPECT_LE(code.size(), histogram_code_bound(uint32_t(c.counts.size())));
        std::vector<uint32_t> decoded;
        EXPECT_EQ(decode(code, uint32_t(c.counts.size()), &decoded), HISTOGRAM_COMPLETE);
        EXPECT_EQ(decoded, c.counts);
    }
}

TEST(HistogramCode, CodesTextFarBelowItsRawSize) {
    // 4 bytes a gap raw; a BWT's histogram has few nonzero counts, and the
    // code spends a few bits on each.
    std::vector<uint32_t> counts = histogram(bwt_of(words_text(6000, 4)));
    uint32_t nonzero = uint32_t(std::count_if(counts.begin(), counts.end(), [](uint32_t c) { return c != 0; }));
    EXPECT_LT(encode(counts).size(), nonzero * 2);
}

TEST(HistogramCode, EveryCapacityGivesNothingOrACodeThatFits) {
    // Below the modelled code's size the plain layout may still fit.
    for (const histogram_case& c : cases()) {
        SCOPED_TRACE(c.name);
        uint32_t n = uint32_t(c.counts.size());
        if (n == 0) continue;
        size_t full = encode(c.counts).size();
        for (size_t capacity = 0; capacity <= full; capacity++) {
            std::vector<uint8_t> out(capacity + 16, 0xAA);
            size_t size = encode_histogram(c.counts.data(), n, out.data(), capacity);
            ASSERT_LE(size, capacity);
            for (size_t i = capacity; i < out.size(); i++) ASSERT_EQ(out[i], 0xAA) << "wrote past the capacity";
            if (capacity == full) {
                EXPECT_EQ(size, full);
            }
            if (size == 0) continue;
            out.resize(size);
            std::vector<uint32_t> decoded;
            ASSERT_EQ(decode(out, n, &decoded), HISTOGRAM_COMPLETE);
            ASSERT_EQ(decoded, c.counts);
        }
    }
}

TEST(HistogramCode, PlainLayoutServesWhatTheModelCodesBadly) {
    // Counts uniform over what is left are what the plain layout codes
    // best; the encoder is to pick it for some of them and to decode them.
    int plain_shorter = 0;
    for (uint32_t seed = 0; seed < 20; seed++) {
        std::vector<uint32_t> counts = uniform_histogram(200 + 31 * seed, seed);
        std::vector<uint8_t> code = encode(counts);
        std::vector<uint32_t> decoded;
        ASSERT_EQ(decode(code, uint32_t(counts.size()), &decoded), HISTOGRAM_COMPLETE);
        ASSERT_EQ(decoded, counts);
        // A plain code starts with the layout bit 1, which takes the code
        // to the top 2^-10 of the interval: a first byte of 0xFF.
        if (code[0] == 0xFF) plain_shorter++;
    }
    EXPECT_GE(plain_shorter, 5);
}

TEST(HistogramCode, EncoderRefusesWhatIsNotAHistogram) {
    std::vector<uint8_t> out(64);
    const uint32_t short_sum[] = {1, 1, 0};
    const uint32_t long_sum[] = {2, 2, 0};
    const uint32_t no_gap_zero[] = {0, 3, 0};
    const uint32_t wraps[] = {0xFFFFFFFF, 4};  // adds up to 3 in 32 bits
    EXPECT_EQ(encode_histogram(short_sum, 3, out.data(), out.size()), 0u);
    EXPECT_EQ(encode_histogram(long_sum, 3, out.data(), out.size()), 0u);
    EXPECT_EQ(encode_histogram(no_gap_zero, 3, out.data(), out.size()), 0u);
    EXPECT_EQ(encode_histogram(wraps, 2, out.data(), out.size()), 0u);
}

TEST(HistogramCode, RefusesCodesOfTheWrongSize) {
    std::vector<uint32_t> counts = histogram(bwt_of(words_text(3000, 5)));
    uint32_t n = uint32_t(counts.size());
    std::vector<uint8_t> code = encode(counts);
    std::vector<uint32_t> decoded;
    std::vector<uint8_t> longer(code);
    longer.push_back(0);
    EXPECT_EQ(decode(longer, n, &decoded), HISTOGRAM_TRAILING_BYTES);
    EXPECT_EQ(decode({}, n, &decoded), HISTOGRAM_ENDS_EARLY);
    EXPECT_EQ(decode({0}, 0, &decoded), HISTOGRAM_TRAILING_BYTES);
    EXPECT_EQ(decode({}, 0, &decoded), HISTOGRAM_COMPLETE);
    // The same code for a different n is another histogram or a refusal.
    for (uint32_t other : {n - 1, n + 1, 2 * n}) {
        if (decode(code, other, &decoded) == HISTOGRAM_COMPLETE) {
            EXPECT_TRUE(is_histogram(decoded));
        }
    }
}

TEST(HistogramCode, EveryTruncationIsRefused) {
    for (const histogram_case& c : cases()) {
        SCOPED_TRACE(c.name);
        uint32_t n = uint32_t(c.counts.size());
        std::vector<uint8_t> code = encode(c.counts);
        for (size_t size = 0; size < code.size(); size++) {
            std::vector<uint8_t> cut(code.begin(), code.begin() + size);
            std::vector<uint32_t> decoded;
            histogram_status s = decode(cut, n, &decoded);
            // Zeros in place of the missing bytes cannot stand in for them:
            // the decoder wants exactly as many bytes as were written, and
            // the decisions before the missing byte are a valid code's, so
            // no refusal comes before the end.
            ASSERT_EQ(s, HISTOGRAM_ENDS_EARLY) << "cut to " << size << " of " << code.size() << " bytes";
        }
    }
}

TEST(HistogramCode, EveryByteChangeEndsInAStatusOrAHistogram) {
    const std::vector<uint32_t> fixtures[] = {histogram(bwt_of(words_text(1000, 6))), histogram(random_bytes(1000, 7)),
                                              uniform_histogram(120, 8)};
    for (const std::vector<uint32_t>& counts : fixtures) {
        uint32_t n = uint32_t(counts.size());
        std::vector<uint8_t> code = encode(counts);
        int refused = 0;
        for (size_t i = 0; i < code.size(); i++) {
            for (uint32_t x = 1; x < 256; x++) {
                std::vector<uint8_t> changed(code);
                changed[i] = uint8_t(changed[i] ^ x);
                std::vector<uint32_t> decoded;
                histogram_status s = decode(changed, n, &decoded);
                if (s == HISTOGRAM_COMPLETE) {
                    ASSERT_TRUE(is_histogram(decoded)) << "byte " << i << " ^ " << x;
                } else {
                    ASSERT_LE(int(s), int(HISTOGRAM_BAD_NUMBER));
                    refused++;
                }
            }
        }
        // The sum to n and the exact size catch most changes.
        EXPECT_GT(refused, int(code.size() * 255 / 2));
    }
}

TEST(HistogramCode, RandomBytesEndInAStatus) {
    std::mt19937 rng(9);
    for (int t = 0; t < 3000; t++) {
        uint32_t n = rng() % 5000;
        if (t % 100 == 0) n = 1u << 20;
        std::vector<uint8_t> in = random_bytes(rng() % 48, uint32_t(rng()));
        std::vector<uint32_t> decoded;
        histogram_status s = decode(in, n, &decoded);
        if (s == HISTOGRAM_COMPLETE) {
            ASSERT_TRUE(is_histogram(decoded));
        }
    }
}

// Codes built decision by decision (histogram_code_testing.h).

constexpr uint32_t MODELLED = 0, PLAIN = 1;

histogram_decision plain_count(uint32_t count) { return {HISTOGRAM_PLAIN_COUNT, count, 0, HISTOGRAM_RUN_MODELS, 0}; }
histogram_decision count_zero(uint32_t count) { return {HISTOGRAM_COUNT_ZERO, count, 0, HISTOGRAM_RUN_MODELS, 0}; }
histogram_decision pair(uint32_t run, uint32_t value) { return {HISTOGRAM_PAIR, value, run, HISTOGRAM_RUN_MODELS, 0}; }
histogram_decision number(histogram_model_set set, uint32_t context, uint64_t x) {
    return {HISTOGRAM_NUMBER, x, 0, set, context};
}
histogram_decision run_number(uint32_t density, uint64_t x) { return number(HISTOGRAM_RUN_MODELS, density, x); }
histogram_decision value_number(uint32_t mean, uint64_t x) { return number(HISTOGRAM_VALUE_MODELS, mean, x); }
histogram_decision residual_number(uint32_t prediction, uint64_t x) {
    return number(HISTOGRAM_RESIDUAL_MODELS, prediction, x);
}
histogram_decision sign(uint32_t prediction, uint32_t below) {
    return {HISTOGRAM_SIGN, below, 0, HISTOGRAM_RUN_MODELS, prediction};
}

std::vector<uint8_t> build(uint32_t n, uint32_t layout, const std::vector<histogram_decision>& decisions) {
    std::vector<uint8_t> code(64);
    size_t size = write_histogram_decisions(n, layout, decisions.data(), decisions.size(), code.data(), code.size());
    if (size > code.size()) {
        code.resize(size);
        write_histogram_decisions(n, layout, decisions.data(), decisions.size(), code.data(), code.size());
    }
    code.resize(size);
    return code;
}

// The decisions of each layout for a histogram, the pairs with the
// writer's contexts.
std::vector<histogram_decision> plain_decisions(const std::vector<uint32_t>& counts) {
    std::vector<histogram_decision> d;
    uint64_t left = counts.size();
    for (size_t k = 0; left > 0; left -= counts[k++]) d.push_back(plain_count(counts[k]));
    return d;
}

std::vector<histogram_decision> pair_decisions(const std::vector<uint32_t>& counts) {
    std::vector<histogram_decision> d{count_zero(counts[0])};
    uint64_t left = counts.size() - counts[0];
    for (uint32_t k = 1; left > 0;) {
        uint32_t j = k;
        while (counts[j] == 0) j++;
        d.push_back(pair(j - k, counts[j]));
        left -= counts[j];
        k = j + 1;
    }
    return d;
}

// Dense-regime example (n = 78): count 0 = 40, then pairs of run 0 with
// values 20, 10, 7 and 1, each number with the models that the layout's
// rules give it, worked out by hand:
//   gap 1: one pair (40) before it, h = 1, w = 1, sv = 40, ss = 1; sparse.
//     log_step(40) = 32 * 5 + 0b01000 = 168, log_step(1) = 0: density
//     floor(168 / 16) + 44 = 54 -> 51, mean floor(168 / 8) = 21.
//   gap 2: w = 2 (40, 20), sv = 60, ss = 2; sparse, as the window holds
//     count 0 (pairs so far = w). log_step(60) = 160 + 0b11100 = 188,
//     log_step(2) = 32: density floor(156 / 16) + 44 = 53 -> 51, mean
//     floor(156 / 8) = 19.
//   gap 3: window (20, 10), ss = 2, s1 = 10 >= 6: dense. ratio =
//     floor(10 * 65536 / 20) = 32768, slope = (10 - 20) * 2 * 32768 =
//     -655360, flattening = -655360 * 4 / (12 - 2) = -262144, num =
//     10 * 2 * 65536 - 655360 + 262144 = 917504, den = 131072: p = 7,
//     p + 1 = 0b1000: prediction context 6. Density: sv = 30, log_step(30)
//     = 128 + 0b11100 = 156, floor(124 / 16) + 44 = 51. The value 7 = p
//     is the residual 1 without a sign.
//   gap 4: window (10, 7), s1 = 7 >= 6: dense. ratio = floor(458752 / 10)
//     = 45875, slope = -3 * 2 * 45875 = -275250, flattening = -1101000 /
//     14 = -78642 (toward zero; -78643 a floor), num = 917504 - 275250 +
//     78642 = 720896 = 5.5 den: p = 6 (5 with a floor of num / den, or of
//     the flattening), p + 1 = 0b111: prediction context 5. Density: sv =
//     17, log_step(17) = 128 + 0b00010 = 130, floor(98 / 16) + 44 = 50.
//     The value 1 is p - 5: the residual 6 with the sign of a value below
//     p.
std::vector<histogram_decision> dense_example(std::vector<histogram_decision> last_value) {
    std::vector<histogram_decision> d{count_zero(40),        run_number(51, 1),    value_number(21, 20),
                                      run_number(51, 1),     value_number(19, 10), run_number(51, 1),
                                      residual_number(6, 1), run_number(50, 1)};
    d.insert(d.end(), last_value.begin(), last_value.end());
    return d;
}

struct built_case {
    std::string name;
    uint32_t n;
    uint32_t layout;
    std::vector<histogram_decision> decisions;
    histogram_status status;
    std::vector<uint32_t> counts;  // complete codes: the first counts; the others are 0
};

std::vector<built_case> built_cases() {
    const uint64_t TOP_33 = uint64_t(1) << 33;
    std::vector<built_case> t;
    // The plain layout: count k in bit_width(n - the counts before it) bits.
    t.push_back({"plain: n = 1", 1, PLAIN, {plain_count(1)}, HISTOGRAM_COMPLETE, {1}});
    t.push_back({"plain: count 0 is n", 6, PLAIN, {plain_count(6)}, HISTOGRAM_COMPLETE, {6}});
    t.push_back({"plain: widths shrink with what is left",
                 8,
                 PLAIN,
                 {plain_count(1), plain_count(3), plain_count(4)},
                 HISTOGRAM_COMPLETE,
                 {1, 3, 4}});
    t.push_back({"plain: the sum reaches n at gap n - 1",
                 3,
                 PLAIN,
                 {plain_count(1), plain_count(0), plain_count(2)},
                 HISTOGRAM_COMPLETE,
                 {1, 0, 2}});
    t.push_back({"plain: count 0 above n", 5, PLAIN, {plain_count(6)}, HISTOGRAM_SUM_EXCEEDS_N, {}});
    t.push_back({"plain: a count above left", 6, PLAIN, {plain_count(1), plain_count(6)}, HISTOGRAM_SUM_EXCEEDS_N, {}});
    t.push_back({"plain: count 0 is 0", 4, PLAIN, {plain_count(0)}, HISTOGRAM_NO_GAP_ZERO, {}});
    t.push_back({"plain: left > 0 after count n - 1",
                 3,
                 PLAIN,
                 {plain_count(1), plain_count(0), plain_count(1)},
                 HISTOGRAM_SUM_SHORT_OF_N,
                 {}});
    t.push_back({"plain: n = 0 has the empty code", 0, PLAIN, {}, HISTOGRAM_TRAILING_BYTES, {}});

    // The modelled layout.
    t.push_back({"modelled: n = 1", 1, MODELLED, {count_zero(1)}, HISTOGRAM_COMPLETE, {1}});
    t.push_back({"modelled: count 0 is n", 5, MODELLED, {count_zero(5)}, HISTOGRAM_COMPLETE, {5}});
    t.push_back({"modelled: count 0 is 0", 5, MODELLED, {count_zero(0)}, HISTOGRAM_NO_GAP_ZERO, {}});
    t.push_back({"modelled: count 0 above n", 5, MODELLED, {count_zero(6)}, HISTOGRAM_SUM_EXCEEDS_N, {}});
    t.push_back({"modelled: a pair at gap n - 1",
                 5,
                 MODELLED,
                 {count_zero(3), pair(3, 2)},
                 HISTOGRAM_COMPLETE,
                 {3, 0, 0, 0, 2}});
    t.push_back({"modelled: a run reaching n", 5, MODELLED, {count_zero(3), pair(4, 2)}, HISTOGRAM_SUM_SHORT_OF_N, {}});
    t.push_back({"modelled: runs and a value equal to left",
                 9,
                 MODELLED,
                 {count_zero(2), pair(0, 1), pair(2, 6)},
                 HISTOGRAM_COMPLETE,
                 {2, 1, 0, 0, 6}});
    t.push_back(
        {"modelled: a value above left", 5, MODELLED, {count_zero(3), pair(0, 3)}, HISTOGRAM_SUM_EXCEEDS_N, {}});
    t.push_back({"modelled: left > 0 after a pair at gap n - 1",
                 5,
                 MODELLED,
                 {count_zero(1), pair(3, 1), pair(0, 1)},
                 HISTOGRAM_SUM_SHORT_OF_N,
                 {}});
    // After count 0 = 4 of n = 5 the first pair has density context 44 +
    // floor(log_step(4) / 16) = 48 and mean context floor(64 / 8) = 8.
    t.push_back({"modelled: the first pair's contexts",
                 5,
                 MODELLED,
                 {count_zero(4), run_number(48, 1), value_number(8, 1)},
                 HISTOGRAM_COMPLETE,
                 {4, 1}});
    t.push_back({"modelled: a run of top 33",
                 5,
                 MODELLED,
                 {count_zero(4), run_number(48, TOP_33 + 12345)},
                 HISTOGRAM_SUM_SHORT_OF_N,
                 {}});
    t.push_back({"modelled: a value of top 33",
                 5,
                 MODELLED,
                 {count_zero(4), run_number(48, 1), value_number(8, 2 * TOP_33 - 1)},
                 HISTOGRAM_SUM_EXCEEDS_N,
                 {}});
    t.push_back({"modelled: dense predictions",
                 78,
                 MODELLED,
                 dense_example({residual_number(5, 6), sign(5, 1)}),
                 HISTOGRAM_COMPLETE,
                 {40, 20, 10, 7, 1}});
    // A long residual: cut inside it, the zeros in place of the missing
    // bytes would give the value p + a residual, too large for what is left.
    t.push_back({"modelled: a dense value far below p",
                 100001,
                 MODELLED,
                 {count_zero(40000), pair(0, 20000), pair(0, 20000), pair(0, 20000), pair(0, 1)},
                 HISTOGRAM_COMPLETE,
                 {40000, 20000, 20000, 20000, 1}});
    t.push_back({"modelled: a residual making the value 0",
                 78,
                 MODELLED,
                 dense_example({residual_number(5, 7), sign(5, 1)}),
                 HISTOGRAM_BAD_NUMBER,
                 {}});
    t.push_back({"modelled: a residual making the value below 0",
                 78,
                 MODELLED,
                 dense_example({residual_number(5, TOP_33), sign(5, 1)}),
                 HISTOGRAM_BAD_NUMBER,
                 {}});
    t.push_back({"modelled: a residual making the value above left",
                 78,
                 MODELLED,
                 dense_example({residual_number(5, 2), sign(5, 0)}),
                 HISTOGRAM_SUM_EXCEEDS_N,
                 {}});
    t.push_back({"modelled: a residual of top 33 above p",
                 78,
                 MODELLED,
                 dense_example({residual_number(5, 2 * TOP_33 - 1), sign(5, 0)}),
                 HISTOGRAM_SUM_EXCEEDS_N,
                 {}});
    t.push_back({"modelled: n = 0 has the empty code", 0, MODELLED, {}, HISTOGRAM_TRAILING_BYTES, {}});
    return t;
}

TEST(HistogramCode, BuiltCodesDecodeToTheirStatus) {
    for (const built_case& c : built_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> code = build(c.n, c.layout, c.decisions);
        std::vector<uint32_t> decoded;
        ASSERT_EQ(decode(code, c.n, &decoded), c.status);
        std::vector<uint8_t> longer(code);
        longer.push_back(0x5A);
        if (c.status != HISTOGRAM_COMPLETE) {
            // A refusal comes from the decisions up to it, whatever follows.
            EXPECT_EQ(decode(longer, c.n, &decoded), c.status);
            continue;
        }
        std::vector<uint32_t> expected(c.counts);
        expected.resize(c.n, 0);
        EXPECT_EQ(decoded, expected);
        EXPECT_EQ(decode(longer, c.n, &decoded), HISTOGRAM_TRAILING_BYTES);
        for (size_t size = 0; size < code.size(); size++) {
            std::vector<uint8_t> cut(code.begin(), code.begin() + size);
            EXPECT_EQ(decode(cut, c.n, &decoded), HISTOGRAM_ENDS_EARLY) << "cut to " << size << " bytes";
        }
    }
}

TEST(HistogramCode, EncoderWritesTheDenseExampleAsBuiltByHand) {
    // The encoder's contexts and predictions are the ones worked out above.
    std::vector<uint32_t> counts{40, 20, 10, 7, 1};
    counts.resize(78, 0);
    std::vector<uint8_t> by_hand = build(78, MODELLED, dense_example({residual_number(5, 6), sign(5, 1)}));
    EXPECT_EQ(build(78, MODELLED, pair_decisions(counts)), by_hand);
    EXPECT_EQ(encode(counts), by_hand);
}

// The contexts of a pair at gap k from the pairs before it, computed from
// the layout's rules directly: sums over the window, no running sums.
uint32_t floor_log2(uint64_t x) {
    uint32_t e = 0;
    while (x >>= 1) e++;
    return e;
}

int64_t log_step(uint64_t x) {
    uint32_t e = floor_log2(x);
    uint64_t below = e >= 5 ? x >> (e - 5) : x << (5 - e);
    return 32 * int64_t(e) + int64_t(below & 31);
}

int64_t log_ratio(uint64_t a, uint64_t b, int f) {
    int64_t d = log_step(a) - log_step(b), step = int64_t(1) << (5 - f);
    return d >= 0 ? d / step : -((-d + step - 1) / step);
}

int64_t clamped(int64_t x, int64_t low, int64_t high) { return std::min(std::max(x, low), high); }

struct coded_pair {
    uint64_t spacing, value;
};

struct rule_contexts {
    uint32_t density;
    bool dense;
    uint32_t mean;
    uint32_t p;
    uint32_t prediction;
};

// What the codes of the sweep below went through, so that it is known to
// reach the rules it is to check.
struct rule_tally {
    uint64_t sparse = 0, dense = 0, dense_at_widest = 0, ratio_clamped = 0, rounded_up = 0, rising = 0;
    uint64_t at_threshold = 0, below_threshold = 0;  // s1 = 6h, and s1 = 6h - 1 with the rest dense
};

rule_contexts contexts_by_the_rules(const std::vector<coded_pair>& pairs, uint32_t k, rule_tally* tally) {
    rule_contexts c{};
    int64_t h = clamped(k / 8, 1, 48);
    size_t w = std::min(size_t(2 * h), pairs.size());
    size_t recent = std::min(size_t(h), w);
    uint64_t sv = 0, ss = 0, s1 = 0;
    for (size_t i = pairs.size() - w; i < pairs.size(); i++) {
        sv += pairs[i].value;
        ss += pairs[i].spacing;
        if (i >= pairs.size() - recent) s1 += pairs[i].value;
    }
    uint64_t s2 = sv - s1;
    c.density = uint32_t(clamped(log_ratio(sv, ss, 1) + 44, 0, 51));
    c.dense = w == size_t(2 * h) && pairs.size() > w && ss == w && s1 >= uint64_t(6 * h);
    bool window_dense = w == size_t(2 * h) && pairs.size() > w && ss == w;
    if (!c.dense) {
        c.mean = uint32_t(clamped(log_ratio(sv, w, 2), 0, 23));
        tally->sparse++;
        tally->below_threshold += window_dense && s1 + 1 == uint64_t(6 * h);
        return c;
    }
    int64_t ratio = std::min(int64_t((s1 << 16) / s2), int64_t(1) << 18);
    int64_t slope = (int64_t(s1) - int64_t(s2)) * (h + 1) * ratio;
    int64_t flattening = slope * (3 * h + 1) / (4 * int64_t(k) - h - 1);  // / rounds toward zero
    int64_t num = int64_t(s1) * 2 * h * 65536 + slope - flattening;
    int64_t den = 2 * h * h * 65536;
    int64_t p = num > 0 ? std::min((num + den / 2) / den, int64_t(0xFFFFFFFF)) : 0;
    c.p = uint32_t(p);
    uint64_t q = uint64_t(p) + 1;
    uint32_t e = floor_log2(q);
    c.prediction = std::min(2 * e + (e > 0 ? uint32_t(q >> (e - 1)) & 1 : 0), 65u);
    tally->dense++;
    tally->dense_at_widest += h == 48;
    tally->ratio_clamped += (s1 << 16) / s2 > (uint64_t(1) << 18);
    tally->rounded_up += num > 0 && num % den >= den / 2;
    tally->rising += s1 > s2;
    tally->at_threshold += s1 == uint64_t(6 * h);
    return c;
}

// The modelled code of counts with every number's models named by the
// rules above.
std::vector<histogram_decision> modelled_by_the_rules(const std::vector<uint32_t>& counts, rule_tally* tally) {
    std::vector<histogram_decision> d{count_zero(counts[0])};
    std::vector<coded_pair> pairs{{1, counts[0]}};
    uint64_t left = counts.size() - counts[0];
    for (uint32_t k = 1; left > 0;) {
        rule_contexts c = contexts_by_the_rules(pairs, k, tally);
        uint32_t j = k;
        while (counts[j] == 0) j++;
        uint32_t v = counts[j];
        d.push_back(run_number(c.density, j - k + 1));
        if (c.dense) {
            d.push_back(residual_number(c.prediction, uint64_t(v > c.p ? v - c.p : c.p - v) + 1));
            if (v != c.p) d.push_back(sign(c.prediction, v < c.p));
        } else {
            d.push_back(value_number(c.mean, v));
        }
        pairs.push_back({j - k + 1, v});
        left -= v;
        k = j + 1;
    }
    return d;
}

// Counts 1 .. top at each gap up to 600, no zero among them: rising and
// falling by more than 4 times, out to the widest window, and with top 12
// on either side of the dense regime's least mean.
std::vector<uint32_t> jagged_histogram(uint32_t seed, uint32_t top) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> counts(601);
    uint32_t sum = 0;
    for (uint32_t k = 1; k <= 600; k++) sum += counts[k] = 1 + rng() % top;
    counts[0] = sum + 601;
    counts.resize(2 * sum + 601, 0);
    return counts;
}

// A power law: a steep start that flattens, dense out to the widest window.
std::vector<uint32_t> power_law_histogram() {
    std::vector<uint32_t> counts(2000);
    uint32_t sum = 0;
    for (uint32_t k = 1; k < 2000; k++) sum += counts[k] = uint32_t(400000 / std::pow(double(k), 1.3));
    counts[0] = sum;
    counts.resize(2 * sum, 0);
    return counts;
}

TEST(HistogramCode, DecodesCodesBuiltByTheContextRules) {
    // The decoder reads every number of these codes with the models the
    // layout's rules name, and the encoder writes the same bytes, or one of
    // them has another context rule.
    std::vector<std::vector<uint32_t>> histograms{jagged_histogram(1, 60), jagged_histogram(2, 60),
                                                  jagged_histogram(3, 12), power_law_histogram()};
    for (const histogram_case& c : cases()) {
        if (!c.counts.empty()) histograms.push_back(c.counts);
    }
    rule_tally tally;
    for (const std::vector<uint32_t>& counts : histograms) {
        uint32_t n = uint32_t(counts.size());
        SCOPED_TRACE(n);
        std::vector<uint8_t> code = build(n, MODELLED, modelled_by_the_rules(counts, &tally));
        std::vector<uint32_t> decoded;
        ASSERT_EQ(decode(code, n, &decoded), HISTOGRAM_COMPLETE);
        EXPECT_EQ(decoded, counts);
        EXPECT_EQ(build(n, MODELLED, pair_decisions(counts)), code);
    }
    EXPECT_GT(tally.sparse, 0u);
    EXPECT_GT(tally.dense_at_widest, 0u);
    EXPECT_GT(tally.ratio_clamped, 0u);
    EXPECT_GT(tally.rounded_up, 0u);
    EXPECT_GT(tally.rising, 0u);
    EXPECT_GT(tally.dense - tally.rising, 0u);
    EXPECT_GT(tally.at_threshold, 0u);
    EXPECT_GT(tally.below_threshold, 0u);
}

std::pair<uint32_t, uint32_t> state(bit_model m) { return {m.zero, m.seen}; }

TEST(HistogramCode, ModelsStartAsTheRulesSay) {
    // T_o[m] = stay^(2^m) in 1/2^32, from stay = 1 - 1024 / 2^32 (o = 0) and
    // 1 - 1448 / 2^32 (o = 1).
    uint64_t stay[2][60];
    stay[0][0] = (uint64_t(1) << 32) - 1024;
    stay[1][0] = (uint64_t(1) << 32) - 1448;
    for (int o = 0; o < 2; o++) {
        for (int m = 0; m + 1 < 60; m++) stay[o][m + 1] = stay[o][m] * stay[o][m] >> 32;
    }
    auto even = [](uint64_t r) { return (r << 32) / ((uint64_t(1) << 32) + r); };
    auto started = [](uint64_t one) {
        int64_t zero = clamped(65536 - int64_t((one + 32768) >> 16), 64, 65472);
        return std::pair<uint32_t, uint32_t>(uint32_t(zero), 30);
    };
    const std::pair<uint32_t, uint32_t> half(32768, 0);
    auto run_start = [&](uint32_t c, histogram_gamma_part part, uint32_t i) {
        const uint64_t* t = stay[c % 2] + c / 2;
        switch (part) {
            case HISTOGRAM_EXPONENT:
                return started(t[i]);
            case HISTOGRAM_FIRST:
                return i >= 1 ? started(even(t[i - 1])) : half;
            case HISTOGRAM_SECOND_AFTER_0:
            case HISTOGRAM_SECOND_AFTER_1:
                return i >= 2 ? started(even(t[i - 2])) : half;
            case HISTOGRAM_REST:
                break;
        }
        return started(even(t[i]));
    };
    const histogram_gamma_part parts[] = {HISTOGRAM_EXPONENT, HISTOGRAM_FIRST, HISTOGRAM_SECOND_AFTER_0,
                                          HISTOGRAM_SECOND_AFTER_1, HISTOGRAM_REST};
    for (histogram_gamma_part part : parts) {
        for (uint32_t i = 0; i < 34; i++) {
            SCOPED_TRACE("part " + std::to_string(part) + " bit " + std::to_string(i));
            for (uint32_t c = 0; c < 52; c++) {
                ASSERT_EQ(state(histogram_starting_model(HISTOGRAM_RUN_MODELS, c, part, i)), run_start(c, part, i))
                    << "run context " << c;
            }
            for (uint32_t c = 0; c < 66; c++) {
                uint32_t as_run = uint32_t(clamped(43 - int64_t(c / 2), 0, 51));
                ASSERT_EQ(state(histogram_starting_model(HISTOGRAM_RESIDUAL_MODELS, c, part, i)),
                          run_start(as_run, part, i))
                    << "prediction context " << c;
            }
            for (uint32_t c = 0; c < 24; c++) {
                ASSERT_EQ(state(histogram_starting_model(HISTOGRAM_VALUE_MODELS, c, part, i)), half)
                    << "mean context " << c;
            }
        }
    }
    for (uint32_t c = 0; c < 66; c++) EXPECT_EQ(state(histogram_starting_sign_model(c)), half);
    // 1 - 2^-10 of a 0, at the rate limit.
    EXPECT_EQ(state(histogram_starting_layout_model()), std::make_pair(65536u - 64u, 60u));
}

// Every histogram of n counts, n >= 1.
void all_histograms(uint32_t n, std::vector<uint32_t>* counts, size_t k, uint32_t left,
                    std::vector<std::vector<uint32_t>>* out) {
    if (k == n) {
        if (left == 0) out->push_back(*counts);
        return;
    }
    for (uint32_t v = k == 0 ? 1 : 0; v <= left; v++) {
        (*counts)[k] = v;
        all_histograms(n, counts, k + 1, left - v, out);
    }
}

TEST(HistogramCode, EncoderWritesTheShorterLayoutTheModelledOneOnATie) {
    std::vector<std::vector<uint32_t>> histograms;
    for (uint32_t n = 1; n <= 7; n++) {
        std::vector<uint32_t> counts(n);
        all_histograms(n, &counts, 0, n, &histograms);
    }
    for (uint32_t seed = 0; seed < 40; seed++) histograms.push_back(uniform_histogram(20 + 7 * seed, seed));
    for (const histogram_case& c : cases()) {
        if (!c.counts.empty()) histograms.push_back(c.counts);
    }
    int ties = 0, plain_shorter = 0, modelled_shorter = 0;
    for (const std::vector<uint32_t>& counts : histograms) {
        std::vector<uint8_t> modelled = build(uint32_t(counts.size()), MODELLED, pair_decisions(counts));
        std::vector<uint8_t> plain = build(uint32_t(counts.size()), PLAIN, plain_decisions(counts));
        ASSERT_EQ(encode(counts), plain.size() < modelled.size() ? plain : modelled) << "n = " << counts.size();
        ties += plain.size() == modelled.size();
        plain_shorter += plain.size() < modelled.size();
        modelled_shorter += plain.size() > modelled.size();
    }
    EXPECT_GT(ties, 0);
    EXPECT_GT(plain_shorter, 0);
    EXPECT_GT(modelled_shorter, 0);
}

}  // namespace
