// Guards the encoder: its streams decode back to the input, also where the
// decoder's truncations sit on a slice edge, and its histogram is the
// sequence's own.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "codec/gap_model_state.h"
#include "codec/gap_model_testing.h"
#include "codec/range_decoder.h"
#include "codec/range_encoder.h"
#include "common/cpu_features.h"
#include "corpus.h"
#include "fixtures.h"

namespace {

struct Encoded {
    encode_result result;
    std::vector<uint32_t> counts;
    std::vector<uint8_t> stream;
};

Encoded encode(const std::vector<uint8_t>& data) {
    uint32_t n = uint32_t(data.size());
    Encoded e;
    e.counts.resize(n);
    std::vector<uint32_t> words(encoded_words_capacity(n));
    e.result = encode_run(data.data(), n, e.counts.data(), words.data(), nullptr);
    // The loop's rounding mode for the model is given back however it ends.
    EXPECT_FALSE(rounds_toward_zero());
    e.stream.resize(size_t(e.result.words) * 4);
    store_le_words(words.data(), e.result.words, e.stream.data());
    return e;
}

// Decodes with the stream in a buffer of exactly its size; the whole stream
// must be read and nothing past it.
void expect_round_trip(const std::vector<uint8_t>& data) {
    Encoded e = encode(data);
    ASSERT_EQ(e.result.status, ENCODE_COMPLETE);
    ASSERT_GE(e.stream.size(), 12u);
    EXPECT_EQ(e.stream[0] | e.stream[1] | e.stream[2] | e.stream[3], 0);
    std::vector<uint32_t> counts = e.counts;
    std::vector<uint8_t> out(data.size());
    decode_result d = decode_run(counts.data(), uint32_t(data.size()), e.stream.data(), uint32_t(e.stream.size()),
                                 out.data(), nullptr);
    ASSERT_EQ(d.status, DECODE_COMPLETE);
    EXPECT_EQ(d.stream_bytes_read, e.stream.size());
    EXPECT_EQ(out, data);
}

// The histogram is the sequence's own, and the stream holds the 3 starting
// words and one for each renormalisation: the complete run renormalises
// four times, an empty sequence never, and its stream is all zeros.
TEST(Encoder, HistogramAndStreamOfKnownSequences) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        std::vector<uint32_t> counts;
        size_t stream_size;
    } cases[] = {
        {"the complete run's output", fixture::RUN37_OUTPUT, fixture::RUN37_COUNTS, 28},
        {"empty", {}, {}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Encoded e = encode(c.data);
        ASSERT_EQ(e.result.status, ENCODE_COMPLETE);
        EXPECT_EQ(e.counts, c.counts);
        EXPECT_EQ(e.stream.size(), c.stream_size);
        if (c.data.empty()) {
            EXPECT_EQ(e.stream, std::vector<uint8_t>(12, 0));
        }
        expect_round_trip(c.data);
    }
}

// The decoder's own edges are not always where its target changes, since
// the target truncates twice. Low edge: at this range the code lo itself
// decodes to the slice below, so the slice's codes start at lo + 1. High
// edge: at the full range 7 * code for the code 3/7 of the way up needs 65
// bits and truncates, so that code, which is u for the slice [2, 3), still
// decodes to 2 and belongs to it.
TEST(Encoder, CodeValuesFollowTheTruncatedTargetAtSliceEdges) {
    std::vector<uint32_t> digits(4);
    range_encoder e;
    ext lo, width;
    {
        const int64_t range = 7806375330086707018;
        encoder_start(&e, digits.data());
        e.range = ext_from_i64(range);
        narrow_range(e.range, 33, 34, 103, e.round_bias, e.round_bias_plus_one, &lo, &width);
        ASSERT_EQ(target_of(lo, e.range, 103), 32);
        ASSERT_TRUE(encoder_narrow(&e, 33, 34, 103));
        int64_t first = ext_to_int64(lo) + e.feasible_lo;
        EXPECT_EQ(first, ext_to_int64(lo) + 1);
        EXPECT_EQ(target_of(ext_from_i64(first), ext_from_i64(range), 103), 33);
    }
    {
        const int64_t edge = 3952873730080618203;  // exactly 3/7 of 2^63 - 1
        encoder_start(&e, digits.data());
        narrow_range(e.range, 2, 3, 7, e.round_bias, e.round_bias_plus_one, &lo, &width);
        ASSERT_EQ(ext_to_int64(lo) + ext_to_int64(width), edge);  // u
        ASSERT_EQ(target_of(ext_from_i64(edge), e.range, 7), 2);
        ASSERT_EQ(target_of(ext_from_i64(edge + 1), e.range, 7), 3);
        ASSERT_TRUE(encoder_narrow(&e, 2, 3, 7));
        EXPECT_EQ(ext_to_int64(lo) + e.feasible_hi, edge);
    }
    // Streams finished at either end of their codes decode right.
    for (uint32_t low : {2u, 3u}) {
        encoder_start(&e, digits.data());
        ASSERT_TRUE(encoder_narrow(&e, low, low + 1, 7));
        uint32_t words = encoder_finish(&e);
        std::vector<uint8_t> bytes(4 * words);
        store_le_words(digits.data(), words, bytes.data());
        range_decoder d;
        decoder_start(&d, bytes.data(), uint32_t(bytes.size()));
        EXPECT_EQ(decode_target(&d, 7), int32_t(low));
    }
}

// Beyond 2^22 positions a byte whose gap has a count under 1/2^22 of its
// tail gets frequency 0, and no stream can make the decoder choose it: the
// encoder refuses rather than write one. In a sequence without a single
// immediate repeat, only position 0 has gap 0, so already there the count
// is 1 under a tail of N.
TEST(Encoder, ByteOfFrequencyZeroIsRefused) {
    const uint32_t n = FREQ_SCALE + 1;
    std::vector<uint8_t> data(n);
    for (uint32_t i = 0; i < n; i++) data[i] = uint8_t(i);
    Encoded e = encode(data);
    EXPECT_EQ(e.result.status, ENCODE_ZERO_FREQUENCY);
    EXPECT_EQ(e.result.position, 0u);
    // One position fewer and it codes.
    data.pop_back();
    EXPECT_EQ(encode(data).result.status, ENCODE_COMPLETE);
}

TEST(Encoder, RoundTripsOfTypicalInputs) {
    std::vector<uint8_t> all_values(256 * 3);
    for (size_t i = 0; i < all_values.size(); i++) all_values[i] = uint8_t(i * 7);
    std::vector<uint8_t> run(50000, 'a');
    run[31337] = 'b';
    std::vector<uint8_t> one{0x5A};
    std::vector<uint8_t> repeated(10000, 0xFF);
    for (const auto& data : {one, repeated, all_values, run, corpus::english(), corpus::bwt(corpus::english()),
                             corpus::random_bytes(100000, 256, 1)})
        expect_round_trip(data);
}

// Many short sequences over alphabets of every size, so that every kind of
// slice (tiny, whole, at either end of the table) meets every kind of range.
// It also counts the positions at which the decoder's own low edge would
// have selected the wrong slice, to show the hazard is actually exercised.
TEST(Encoder, SeededRandomSequencesRoundTrip) {
    std::mt19937 rng(20261221);
    uint64_t naive_edge_wrong = 0;
    for (int round = 0; round < 3000; round++) {
        uint32_t n = rng() % (round % 10 == 0 ? 5000 : 300);
        uint32_t alphabet = 1 + rng() % 256;
        std::vector<uint8_t> data = corpus::random_bytes(n, alphabet, rng());
        SCOPED_TRACE(round);
        expect_round_trip(data);
        if (HasFatalFailure()) return;

        // Replays the run on the primitives and checks the low edge.
        std::vector<uint32_t> counts(n);
        histogram_of(data.data(), n, counts.data());
        Encoded e = encode(data);
        gap_model m;
        model_start(&m, counts.data(), n);
        range_decoder d;
        decoder_start(&d, e.stream.data(), uint32_t(e.stream.size()));
        uint32_t cum[CUM_FREQ_SIZE];
        for (uint32_t pos = 0; pos < n; pos++) {
            build_cum_freq(&m, pos, cum);
            uint32_t s = data[pos], total = cum[SYMBOL_COUNT];
            ext lo, width;
            narrow_range(d.range, cum[s], cum[s + 1], total, d.round_bias, d.round_bias_plus_one, &lo, &width);
            if (cum[s] > 0 && target_of(lo, d.range, total) < int32_t(cum[s])) naive_edge_wrong++;
            decoder_narrow(&d, cum[s], cum[s + 1], total);
            model_update(&m, pos, s);
        }
    }
    EXPECT_GT(naive_edge_wrong, 0u);
}

}  // namespace
