// Guards the encoder: its streams decode back to the input, also where the
// decoder's truncations sit on a slice edge, and its histogram is the
// sequence's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/fixed_encoder.h"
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

// The ext encoder driven slice by slice: the stream that the integer one
// must write word for word, and the position where it must fail, if any
// (-1 for none).
struct ExtCoded {
    std::vector<uint32_t> words;
    int64_t failed_at = -1;
};

template <class Encoder, class Start, class Narrow, class Finish>
ExtCoded code_with(const std::vector<coded_slice>& slices, Start start, Narrow narrow, Finish finish) {
    ExtCoded out;
    out.words.resize(slices.size() + 3);
    Encoder e;
    start(&e, out.words.data());
    for (size_t k = 0; k < slices.size(); k++)
        if (!narrow(&e, slices[k].low, slices[k].high, slices[k].total)) {
            out.failed_at = int64_t(k);
            return out;
        }
    out.words.resize(finish(&e));
    return out;
}

ExtCoded ext_code(const std::vector<coded_slice>& slices) {
    ext_env_scope callers_control_word;
    return code_with<range_encoder>(slices, encoder_start, encoder_narrow, encoder_finish);
}

ExtCoded fixed_code(const std::vector<coded_slice>& slices) {
    return code_with<fixed_encoder>(slices, fixed_encoder_start, fixed_encoder_narrow, fixed_encoder_finish);
}

// Slices of every shape: totals from 1 to 2^30 (tiny ones make the slice
// edges fall near the truncations, big ones make r small), slices of one
// unit, whole tables, and either end; runs long enough to renormalise and
// to carry through many digits (whole tables in a row keep the low end
// growing by a full range).
std::vector<coded_slice> random_slices(std::mt19937& rng, uint32_t n) {
    std::vector<coded_slice> slices(n);
    uint32_t shape = rng() % 4;
    for (coded_slice& c : slices) {
        uint32_t total;
        switch (shape) {
            case 0:
                total = 1 + rng() % 8;
                break;
            case 1:
                total = (1u << 30) - rng() % 3;
                break;
            default:
                total = 1 + rng() % (1u << (1 + rng() % 30));
                break;
        }
        uint32_t kind = rng() % 6;
        uint32_t low = rng() % total, high;
        if (kind == 0) {
            low = 0, high = total;
        } else if (kind == 1) {
            high = low + 1;
        } else if (kind == 2) {
            low = 0, high = 1 + rng() % total;
        } else if (kind == 3) {
            high = total;
        } else {
            high = low + 1 + rng() % (total - low);
        }
        if (shape == 3 && rng() % 4 != 0) low = 0, high = total;  // the low end grows by carries
        c = {low, high, total};
    }
    return slices;
}

// The integer encoder writes the ext encoder's stream, word for word, and
// refuses exactly where it does, over slices of every kind and over the
// model's own slices of real inputs (which encode_run codes).
TEST(FixedEncoder, WritesTheExtEncodersStreamWordForWord) {
    std::mt19937 rng(20270102);
    for (int round = 0; round < 400; round++) {
        SCOPED_TRACE(round);
        std::vector<coded_slice> slices = random_slices(rng, 1 + rng() % 3000);
        ExtCoded want = ext_code(slices), got = fixed_code(slices);
        ASSERT_EQ(got.failed_at, want.failed_at);
        if (want.failed_at < 0) {
            ASSERT_EQ(got.words, want.words);
        }
    }
    // Where the first code reaching a slice lies above the decoder's own low
    // end, the next frame's lowest feasible code is above 0: 1 at about one
    // position in a hundred, 2 at about one in ten thousand. A slice at the
    // bottom of its table, which every code reaches, moves the frame by 1,
    // so only a 2 outlives it, and the run's end takes that code: runs
    // ending so show whether it held.
    int lifted = 0;
    for (int tries = 0; lifted < 20 && tries < 1000000; tries++) {
        std::vector<coded_slice> slices = random_slices(rng, 1 + rng() % 40);
        fixed_encoder e;
        std::vector<uint32_t> scratch(slices.size() + 3);
        fixed_encoder_start(&e, scratch.data());
        bool coded = true;
        for (const coded_slice& c : slices) coded = coded && fixed_encoder_narrow(&e, c.low, c.high, c.total);
        if (!coded || e.feasible_lo < 2) continue;
        lifted++;
        for (uint32_t k = 0; k < 3; k++) {
            uint32_t total = 1 + uint32_t(rng() % (1u << 30));
            slices.push_back({0, 1 + uint32_t(rng() % total), total});
            ExtCoded want = ext_code(slices), got = fixed_code(slices);
            ASSERT_EQ(got.failed_at, want.failed_at);
            ASSERT_EQ(got.words, want.words);
        }
    }
    EXPECT_EQ(lifted, 20);
    for (const auto& data : {corpus::english(), corpus::bwt(corpus::english()), corpus::random_bytes(60000, 256, 7),
                             corpus::random_bytes(60000, 3, 8)}) {
        uint32_t n = uint32_t(data.size());
        std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
        std::vector<coded_slice> slices(n);
        encode_result e = encode_run_keeping_slices(data.data(), n, counts.data(), words.data(), slices.data(), nullptr,
                                                    nullptr, nullptr);
        ASSERT_EQ(e.status, ENCODE_COMPLETE);
        words.resize(e.words);
        ExtCoded want = ext_code(slices);
        ASSERT_EQ(want.failed_at, -1);
        EXPECT_EQ(words, want.words);
        // And the slices kept are the model's own.
        std::vector<uint32_t> model_counts = counts;
        gap_model m;
        model_start(&m, model_counts.data(), n);
        uint32_t cum[CUM_FREQ_SIZE];
        for (uint32_t pos = 0; pos < n; pos++) {
            build_cum_freq(&m, pos, cum);
            uint32_t s = data[pos];
            ASSERT_EQ(slices[pos].low, cum[s]) << pos;
            ASSERT_EQ(slices[pos].high, cum[s + 1]) << pos;
            ASSERT_EQ(slices[pos].total, cum[SYMBOL_COUNT]) << pos;
            model_update(&m, pos, s);
        }
    }
}

// The check of a stream against the slices it was coded from: the
// encoder's own stream passes, and every kind of mismatch fails it, in one
// decoder's run and in chains from the encoder's check points alike.
// A run coded as the block codec codes a segment, with everything the
// check is given.
struct Kept {
    encode_result result;
    std::vector<uint32_t> counts;
    std::vector<coded_slice> slices;
    check_point points[CHECK_CHAINS - 1];
    std::vector<uint8_t> stream;
};

Kept keep(const std::vector<uint8_t>& data) {
    uint32_t n = uint32_t(data.size());
    Kept k;
    k.counts.resize(n);
    k.slices.resize(n);
    std::vector<uint32_t> words(encoded_words_capacity(n));
    k.result = encode_run_keeping_slices(data.data(), n, k.counts.data(), words.data(), k.slices.data(), k.points,
                                         nullptr, nullptr);
    if (k.result.status == ENCODE_COMPLETE) {
        k.stream.resize(size_t(k.result.words) * 4);
        store_le_words(words.data(), k.result.words, k.stream.data());
    }
    return k;
}

// Parts of a run modelled on their own and handed to the encoder give the
// run it codes alone: the same stream, histogram, slices and points, for
// every choice of parts given (the encoder's model starts again after a
// given part when it models the next), and a part whose slices are wrong
// shows in the slices kept, which the check then refuses.
TEST(Encoder, PartsModelledElsewhereCodeTheSameRun) {
    std::vector<uint8_t> far = corpus::random_bytes(3 * RECENT, 20, 14);
    far[7] = 250, far[2 * RECENT + 5] = 250;  // waits past the second part's start, further than RECENT
    const std::vector<uint8_t> inputs[] = {corpus::bwt(corpus::english()), corpus::random_bytes(4099, 256, 11),
                                           corpus::random_bytes(9001, 3, 12), far, corpus::random_bytes(4095, 40, 13)};
    struct Given {
        std::vector<std::vector<coded_slice>> parts;
        uint32_t mask, asked;
    };
    for (const std::vector<uint8_t>& data : inputs) {
        uint32_t n = uint32_t(data.size()), chains = check_chains_of(n);
        Kept alone = keep(data);
        ASSERT_EQ(alone.result.status, ENCODE_COMPLETE);
        Given given;
        given.parts.resize(chains);
        for (uint32_t k = 0; k < chains; k++) {
            std::vector<uint32_t> counts(n);
            given.parts[k].resize(check_chain_end(n, k) - check_chain_start(n, k));
            encode_result r = model_part(data.data(), n, k, counts.data(), given.parts[k].data());
            ASSERT_EQ(r.status, ENCODE_COMPLETE);
            EXPECT_TRUE(std::equal(given.parts[k].begin(), given.parts[k].end(),
                                   alone.slices.begin() + check_chain_start(n, k),
                                   [](const coded_slice& a, const coded_slice& b) {
                                       return a.low == b.low && a.high == b.high && a.total == b.total;
                                   }))
                << "n " << n << " part " << k;
        }
        part_source source = {[](void* context, uint32_t k) -> const coded_slice* {
                                  Given* g = static_cast<Given*>(context);
                                  g->asked |= 1u << k;
                                  return g->mask >> k & 1 ? g->parts[k].data() : nullptr;
                              },
                              &given};
        for (given.mask = 0; given.mask < (1u << chains); given.mask += 2) {
            SCOPED_TRACE(testing::Message() << "n " << n << " given " << given.mask);
            given.asked = 0;
            std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
            std::vector<coded_slice> slices(n);
            check_point points[CHECK_CHAINS - 1] = {};
            encode_result r = encode_run_keeping_slices(data.data(), n, counts.data(), words.data(), slices.data(),
                                                        points, &source, nullptr);
            ASSERT_EQ(r.status, ENCODE_COMPLETE);
            EXPECT_EQ(given.asked, (1u << chains) - 2);
            ASSERT_EQ(r.words, alone.result.words);
            std::vector<uint8_t> stream(size_t(r.words) * 4);
            store_le_words(words.data(), r.words, stream.data());
            EXPECT_EQ(stream, alone.stream);
            EXPECT_EQ(counts, alone.counts);
            EXPECT_EQ(std::memcmp(slices.data(), alone.slices.data(), n * sizeof(coded_slice)), 0);
            for (uint32_t k = 0; k + 1 < chains; k++) {
                const check_point &a = points[k], &b = alone.points[k];
                EXPECT_TRUE(a.range_int == b.range_int && a.range_frac == b.range_frac &&
                            a.low_digits == b.low_digits && a.digit_count == b.digit_count)
                    << k;
            }
        }
        if (chains == 1) continue;
        // One slice of the last part one unit wider: coded as given, kept as
        // coded, and the check of the stream against them shows the stream
        // right for them, so what is kept must be what was coded.
        given.mask = 1u << (chains - 1);
        coded_slice& wide = given.parts[chains - 1][10];
        if (wide.low > 0)
            wide.low--;
        else
            wide.high++;
        std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
        std::vector<coded_slice> slices(n);
        encode_result r = encode_run_keeping_slices(data.data(), n, counts.data(), words.data(), slices.data(), nullptr,
                                                    &source, nullptr);
        if (r.status != ENCODE_COMPLETE) continue;
        uint32_t at = check_chain_start(n, chains - 1) + 10;
        EXPECT_EQ(slices[at].low, wide.low);
        EXPECT_EQ(slices[at].high, wide.high);
        std::vector<uint8_t> stream(size_t(r.words) * 4);
        store_le_words(words.data(), r.words, stream.data());
        EXPECT_NE(stream, alone.stream);
        EXPECT_FALSE(check_slices(alone.slices.data(), n, stream.data(), uint32_t(stream.size())));
    }
}

// The chains of the check on runs of several kinds: the encoder's points
// let them show its stream right, and they show nothing else.
TEST(CheckSlices, ChainsMeetWhereTheEncodersPointsSay) {
    std::vector<uint8_t> text = corpus::english();
    text.insert(text.end(), text.begin(), text.begin() + 1000);
    const std::vector<uint8_t> inputs[] = {corpus::bwt(text), corpus::random_bytes(4099, 256, 11),
                                           corpus::random_bytes(6001, 3, 12), corpus::random_bytes(40000, 40, 13)};
    for (const std::vector<uint8_t>& data : inputs) {
        uint32_t n = uint32_t(data.size());
        SCOPED_TRACE(n);
        Kept run = keep(data);
        ASSERT_EQ(run.result.status, ENCODE_COMPLETE);
        const std::vector<coded_slice>& slices = run.slices;
        const check_point(&points)[CHECK_CHAINS - 1] = run.points;
        const std::vector<uint8_t>& stream = run.stream;
        uint32_t size = uint32_t(stream.size());
        EXPECT_TRUE(check_chains_hold(slices.data(), n, stream.data(), size, points));
        auto all_fail = [&](const std::vector<coded_slice>& other, uint32_t pos) {
            EXPECT_FALSE(check_slices(other.data(), n, stream.data(), size)) << pos;
            EXPECT_FALSE(check_slices_in_chains(other.data(), n, stream.data(), size, points)) << pos;
            EXPECT_FALSE(check_chains_hold(other.data(), n, stream.data(), size, points)) << pos;
        };
        // The last slice of each chain's piece one wider: that position
        // still decodes, but the range after it is another, so a decoder
        // goes astray from the next position on. The next chain, started
        // from the encoder's point, would pass: the registers where a chain
        // ends must be those the next one starts from.
        for (uint32_t k = 1; k < CHECK_CHAINS; k++) {
            std::vector<coded_slice> other = slices;
            uint32_t pos = check_chain_start(n, k) - 1;
            coded_slice& c = other[pos];
            ASSERT_TRUE(c.low > 0 || c.high < c.total) << pos;
            if (c.high < c.total)
                c.high++;
            else
                c.low--;
            all_fail(other, pos);
        }
        // The neighbouring slice at each position the last chain takes
        // past the others' share, and at the last one.
        for (uint32_t pos = CHECK_CHAINS * check_chain_start(n, 1); pos < n; pos++) {
            std::vector<coded_slice> other = slices;
            coded_slice& c = other[pos];
            if (c.high < c.total)
                c = {c.high, c.high + 1, c.total};
            else if (c.low > 0)
                c = {c.low - 1, c.low, c.total};
            else
                continue;
            all_fail(other, pos);
        }
    }
}

TEST(CheckSlices, PassesTheEncodersStreamAndNothingElse) {
    // Long enough for chains, and not a multiple of their number: the last
    // one takes a remainder.
    std::vector<uint8_t> text = corpus::english();
    for (char c : std::string(" Rain.")) text.push_back(uint8_t(c));
    std::vector<uint8_t> data = corpus::bwt(text);
    uint32_t n = uint32_t(data.size());
    ASSERT_GE(n, CHECK_CHAINS_FROM);
    ASSERT_NE(n % CHECK_CHAINS, 0u);
    Kept run = keep(data);
    ASSERT_EQ(run.result.status, ENCODE_COMPLETE);
    const std::vector<uint32_t>& counts = run.counts;
    std::vector<coded_slice>& slices = run.slices;
    const check_point(&points)[CHECK_CHAINS - 1] = run.points;
    const std::vector<uint8_t>& stream = run.stream;
    uint32_t size = uint32_t(stream.size());
    // The chains alone show the encoder's own stream right.
    EXPECT_TRUE(check_chains_hold(slices.data(), n, stream.data(), size, points));

    struct Checker {
        const char* name;
        bool (*check)(const coded_slice*, uint32_t, const uint8_t*, uint32_t, const check_point*);
    };
    const Checker checkers[] = {
        {"one run", [](const coded_slice* c, uint32_t k, const uint8_t* s, uint32_t z,
                       const check_point*) { return check_slices(c, k, s, z); }},
        {"chains", check_slices_in_chains},
        {"chains alone", check_chains_hold},
    };
    for (const Checker& checker : checkers) {
        SCOPED_TRACE(checker.name);
        auto check = [&](const coded_slice* c, const uint8_t* s, uint32_t z) {
            return checker.check(c, n, s, z, points);
        };
        EXPECT_TRUE(check(slices.data(), stream.data(), size));

        // A word short, a word more (the decoder reads exactly the stream), a
        // byte short.
        EXPECT_FALSE(check(slices.data(), stream.data(), size - 4));
        EXPECT_FALSE(check(slices.data(), stream.data(), size - 1));
        std::vector<uint8_t> longer = stream;
        longer.resize(size + 4);
        EXPECT_FALSE(check(slices.data(), longer.data(), size + 4));
        // Flipped bits early, in the middle, in the words where the chains
        // start and in the last words: the check passes a damaged stream
        // exactly when the decoder, model and all, still decodes it to the
        // data and reads all of it (a flip in the code value's slack changes
        // nothing), whether the damage sends a target out of its slice or the
        // code below zero, which the ext form follows.
        std::vector<uint32_t> at_bytes = {4, 5, 8, size / 2, size / 2 + 1, size - 8, size - 5, size - 1};
        for (const check_point& p : points)
            for (uint32_t back : {12u, 8u, 5u, 4u, 1u}) at_bytes.push_back(4 * p.digit_count - back);
        int flips = 0, passed = 0;
        std::vector<uint8_t> out(n);
        for (uint32_t at : at_bytes) {
            for (int bit = 0; bit < 8; bit++) {
                std::vector<uint8_t> damaged = stream;
                damaged[at] ^= uint8_t(1 << bit);
                std::vector<uint32_t> decoder_counts = counts;
                decode_result d = decode_run(decoder_counts.data(), n, damaged.data(), size, out.data(), nullptr);
                bool decodes = d.status == DECODE_COMPLETE && d.stream_bytes_read == size && out == data;
                bool checked = check(slices.data(), damaged.data(), size);
                EXPECT_EQ(checked, decodes) << "byte " << at << " bit " << bit;
                flips++;
                passed += checked;
            }
        }
        EXPECT_LT(passed, flips / 4);
        // The neighbouring slice at one position, where the stream's target
        // does not lie.
        std::mt19937 rng(7);
        int altered = 0;
        for (uint32_t k = 0; k < 100000 && altered < 40; k++) {
            uint32_t pos = rng() % n;
            std::vector<coded_slice> other = slices;
            coded_slice& c = other[pos];
            if (c.high < c.total) {
                c.low = c.high;
                c.high = c.low + 1;
            } else if (c.low > 0) {
                c.high = c.low;
                c.low = c.high - 1;
            } else {
                continue;  // the whole table: there is no other slice
            }
            altered++;
            EXPECT_FALSE(check(other.data(), stream.data(), size)) << pos;
        }
        EXPECT_EQ(altered, 40);
    }
    EXPECT_TRUE(check_slices(nullptr, 0, std::vector<uint8_t>(12).data(), 12));
    EXPECT_TRUE(check_slices_in_chains(nullptr, 0, std::vector<uint8_t>(12).data(), 12, points));

    // Points that are not the encoder's (another run's, or out of the
    // registers' domain) leave the chains unproven and the answer to the
    // one decoder's run.
    {
        std::vector<uint8_t> other_data = data;
        std::reverse(other_data.begin(), other_data.end());
        Kept other = keep(other_data);
        ASSERT_EQ(other.result.status, ENCODE_COMPLETE);
        const check_point* others = other.points;
        check_point broken[][CHECK_CHAINS - 1] = {
            {others[0], others[1], others[2]},
            {points[0], {0, 0, 0, points[1].digit_count}, points[2]},
            {points[0], points[1], {points[2].range_int, 1, points[2].low_digits, points[2].digit_count}},
            {points[0], points[1], {points[2].range_int, points[2].range_frac, points[2].low_digits, size}},
            {{points[0].range_int, points[0].range_frac, points[0].low_digits, 1}, points[1], points[2]},
            {points[0],
             {points[1].range_int, points[1].range_frac, points[1].low_digits + 1, points[1].digit_count},
             points[2]},
        };
        for (const auto& b : broken) {
            EXPECT_FALSE(check_chains_hold(slices.data(), n, stream.data(), size, b));
            EXPECT_TRUE(check_slices_in_chains(slices.data(), n, stream.data(), size, b));
        }
    }

    // The slice of the last position that is not the whole table (the
    // model ends on the values left, whole tables, which take any target)
    // replaced by one as wide that ends where the stream's target lies: the
    // decoder would choose the next value up.
    {
        ext_env_scope callers_control_word;
        range_decoder d;
        decoder_start(&d, stream.data(), size);
        std::vector<int32_t> targets(n);
        for (uint32_t pos = 0; pos < n; pos++) {
            targets[pos] = decode_target(&d, slices[pos].total);
            decoder_narrow(&d, slices[pos].low, slices[pos].high, slices[pos].total);
        }
        uint32_t last = n;
        while (last > 0 && slices[last - 1].low == 0 && slices[last - 1].high == slices[last - 1].total) last--;
        ASSERT_GT(last, 0u);
        coded_slice& c = slices[last - 1];
        uint32_t width = c.high - c.low, target = uint32_t(targets[last - 1]);  // as wide, or as wide as fits
        ASSERT_GT(target, 0u);
        if (width > target) width = target;
        coded_slice kept = c;
        c = {target - width, target, c.total};
        EXPECT_FALSE(check_slices(slices.data(), n, stream.data(), size));
        EXPECT_FALSE(check_slices_in_chains(slices.data(), n, stream.data(), size, points));
        c = kept;
    }
}

// The integer encoder's edge test against the ext target it stands for:
// the first code reaching an edge is the one from which target_of gives
// the edge or more, for ranges and totals of every shape, among them those
// whose products are exact (powers of two), where the bound is met with
// equality, and edges whose product with the significand has just over 64
// bits, where the rounding up decides.
// Smallest code c in [lo, hi] with c * scaled_total >= bound, or hi + 1 if
// none, by the ext encoder's search from guess.
static int64_t fixed_first_reaching(u128 bound, uint64_t scaled_total, int64_t lo, int64_t hi, int64_t guess) {
    return first_reaching([&](int64_t c) { return u128(uint64_t(c)) * scaled_total >= bound; }, lo, hi, guess);
}

TEST(FixedEncoder, FirstCodeReachingAnEdgeIsTheExtTargetsBoundary) {
    ext_env_scope callers_control_word;
    ext_env_set();
    std::mt19937_64 rng(99);
    std::vector<uint64_t> ranges = {uint64_t(1) << 31,           (uint64_t(1) << 31) + 1, uint64_t(1) << 40,
                                    (uint64_t(1) << 62) + 12345, uint64_t(INITIAL_RANGE), 0x7FFFFFFF00000000ull};
    for (int k = 0; k < 40; k++) ranges.push_back((rng() >> (1 + rng() % 32)) | uint64_t(1) << 31);
    std::vector<uint32_t> totals = {1, 2, 3, 7, 1u << 20, (1u << 30) - 1, 1u << 30, 4194304 * 3 + 1};
    for (int k = 0; k < 10; k++) totals.push_back(1 + uint32_t(rng() % (1u << 30)));
    int exact_products = 0, rounded_just_over = 0;
    for (uint64_t range_int : ranges) {
        ASSERT_GE(range_int, uint64_t(1) << 31);
        uint32_t lz = leading_zeros64(range_int);
        uint64_t m = range_int << lz;  // no fraction
        ext range = ext_from_i64(int64_t(range_int));
        for (uint32_t total : totals) {
            uint64_t scaled_total = uint64_t(total) << lz;
            for (uint32_t edge : {1u, 2u, total / 2, total - 1, total, uint32_t(1 + rng() % total)}) {
                if (edge == 0 || edge > total) continue;
                u128 bound = fixed_edge_bound(edge, m);
                exact_products += bound % scaled_total == 0;
                rounded_just_over += bit_length128(u128(edge) * m) == 65;
                SCOPED_TRACE(testing::Message() << "range " << range_int << " total " << total << " edge " << edge);
                // The division against the search, from a guess near the
                // boundary (edge * range / total), over the whole frame
                // and over windows that end just below, at and just above
                // the boundary and start at, before or after it.
                int64_t hi = range_int < uint64_t(INT64_MAX) - 2 ? int64_t(range_int) + 2 : INT64_MAX - 1;
                double estimate = double(edge) * double(range_int) / double(total);
                int64_t guess = estimate >= double(hi) ? hi : int64_t(estimate);
                int64_t c = fixed_first_reaching(bound, scaled_total, 0, hi, guess);
                ASSERT_EQ(c, fixed_first_code(bound, scaled_total, 0, hi));
                int64_t near = c > hi ? hi : c;  // c + 1 may not exist
                for (int64_t wlo : {near - 1, near, near + 1})
                    for (int64_t whi : {near - 1, near, near + 1}) {
                        if (wlo < 0 || whi < wlo || whi > hi) continue;
                        ASSERT_EQ(fixed_first_reaching(bound, scaled_total, wlo, whi, wlo),
                                  fixed_first_code(bound, scaled_total, wlo, whi))
                            << wlo << " " << whi;
                    }
                if (c <= hi) {
                    EXPECT_GE(target_of(ext_from_i64(c), range, total), int32_t(edge));
                }
                if (c > 0) {
                    EXPECT_LT(target_of(ext_from_i64(c - 1), range, total), int32_t(edge));
                }
            }
        }
    }
    EXPECT_GT(exact_products, 20);
    EXPECT_GT(rounded_just_over, 0);
    // Quotients the frame cannot hold: of 2^64 exactly, and one above the
    // top of a window; a bound of 0, which every code reaches.
    EXPECT_EQ(fixed_first_code(u128(5) << 64, 5, 0, 100), 101);
    EXPECT_EQ(fixed_first_code(u128(1000) * 7 + 1, 7, 0, 1000), 1001);
    EXPECT_EQ(fixed_first_code(u128(1000) * 7, 7, 0, 1000), 1000);
    EXPECT_EQ(fixed_first_code(0, 7, 3, 10), 3);
}

// Adding the low end's growth to the digits: the carry out of the last two
// runs through every digit that wraps round, as the plain addition's does.
TEST(FixedEncoder, CarriesRunThroughEveryFullDigit) {
    struct Case {
        std::vector<uint32_t> digits;
        uint64_t value;
    };
    const Case cases[] = {
        {{0, 5, 7, 0xFFFFFFFF, 0xFFFFFFF0}, 0x20},
        {{0, 5, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFF0}, 0x10},
        {{0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1}, 0xFFFFFFFFFFFFFFFFull},
        {{0, 1, 2}, 0x123456789ull},
        {{0, 0x7FFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF}, 1},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> want = c.digits, got = c.digits;
        add_to_digits(want.data(), uint32_t(want.size()), c.value);
        add_lo_to_digits(got.data(), uint32_t(got.size()), c.value);
        EXPECT_EQ(got, want);
    }
}

}  // namespace
