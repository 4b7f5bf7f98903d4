// Guards the histogram's compact code: exact round trips, and a decoder
// that ends every damaged, truncated or random input with a status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compressor/histogram_code.h"
#include "core/gap_model.h"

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
            // the decoder wants exactly as many bytes as were written.
            ASSERT_NE(s, HISTOGRAM_COMPLETE) << "cut to " << size << " of " << code.size() << " bytes";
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

}  // namespace
