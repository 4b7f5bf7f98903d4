// Guards the in-memory decoding loop: the complete 37-position run step by
// step, how the loop ends on inputs that do not belong together, and the
// progress reports of the coding loops.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "codec/gap_model_state.h"
#include "codec/gap_model_testing.h"
#include "codec/range_decoder.h"
#include "common/cpu_features.h"
#include "corpus.h"
#include "fixtures.h"
#include "reference/decode_run_literal.h"

namespace {

struct Decoded {
    decode_result result;
    std::vector<uint8_t> bytes;
};

// Runs the loop with the stream in a buffer of exactly its own size.
Decoded decode(std::vector<uint32_t> counts, const std::vector<uint8_t>& stream) {
    uint32_t n = uint32_t(counts.size());
    std::vector<uint8_t> exact(stream);
    std::vector<uint8_t> out(n);
    decode_result r = decode_run(counts.data(), n, exact.empty() ? nullptr : exact.data(), uint32_t(exact.size()),
                                 out.data(), nullptr);
    out.resize(r.positions);
    return {r, out};
}

TEST(DecodeRun, CompleteRunStepByStep) {
    std::vector<uint32_t> counts = fixture::RUN37_COUNTS;
    auto stream = fixture::le_bytes(fixture::RUN37_WORDS);
    gap_model m;
    model_start(&m, counts.data(), 37);
    range_decoder d;
    decoder_start(&d, stream.data(), uint32_t(stream.size()));
    EXPECT_TRUE(ext_same(d.code, ext_from_i64(4159525727026525324)));

    struct Step {
        uint32_t pos, total, target, low, high, symbol;
    } steps[] = {
        {0, 464320768, 209397839, 208581595, 210395348, 0x73},
        {1, 103609161, 46627317, 45937555, 47685181, 0x73},
        {2, 226845526, 89532676, 89184111, 90067122, 0x65},
    };
    std::vector<uint32_t> renormalised_after;
    std::vector<uint8_t> out;
    uint32_t cum[CUM_FREQ_SIZE];
    for (uint32_t pos = 0; pos < 37; pos++) {
        build_cum_freq(&m, pos, cum);
        int32_t target = decode_target(&d, cum[SYMBOL_COUNT]);
        ASSERT_GE(target, 0);
        ASSERT_LT(uint32_t(target), cum[SYMBOL_COUNT]);
        uint32_t s = find_symbol(cum, uint32_t(target));
        if (pos < 3) {
            const Step& st = steps[pos];
            EXPECT_EQ(cum[SYMBOL_COUNT], st.total);
            EXPECT_EQ(uint32_t(target), st.target);
            EXPECT_EQ(cum[s], st.low);
            EXPECT_EQ(cum[s + 1], st.high);
            EXPECT_EQ(s, st.symbol);
        }
        out.push_back(uint8_t(s));
        uint32_t before = d.word_offset;
        decoder_narrow(&d, cum[s], cum[s + 1], cum[SYMBOL_COUNT]);
        if (d.word_offset != before) renormalised_after.push_back(pos);
        model_update(&m, pos, s);
    }
    EXPECT_EQ(out, fixture::RUN37_OUTPUT);
    EXPECT_EQ(renormalised_after, (std::vector<uint32_t>{4, 11, 19, 30}));
    EXPECT_EQ(d.word_offset, 28u);
    EXPECT_FALSE(d.overrun);
    for (uint32_t k = 0; k < 37; k++) EXPECT_EQ(counts[k], 0u);
}

// The loop sets rounding toward zero for the model's divisions; the
// caller's mode is back after it, whichever it was.
TEST(DecodeRun, GivesTheRoundingModeBack) {
    if (!CAN_ROUND_TOWARD_ZERO) GTEST_SKIP() << "no rounding toward zero on this target";
    EXPECT_FALSE(rounds_toward_zero());
    Decoded r = decode(fixture::RUN37_COUNTS, fixture::le_bytes(fixture::RUN37_WORDS));
    EXPECT_EQ(r.bytes, fixture::RUN37_OUTPUT);
    EXPECT_FALSE(rounds_toward_zero());
    unsigned saved = round_toward_zero();
    r = decode(fixture::RUN37_COUNTS, fixture::le_bytes(fixture::RUN37_WORDS));
    EXPECT_EQ(r.bytes, fixture::RUN37_OUTPUT);
    EXPECT_TRUE(rounds_toward_zero());
    restore_rounding(saved);
}

TEST(DecodeRun, HowARunEnds) {
    auto run37 = fixture::le_bytes(fixture::RUN37_WORDS);
    auto cut = [&](size_t size) { return std::vector<uint8_t>(run37.begin(), run37.begin() + size); };
    auto plus = [&](std::vector<uint8_t> extra) {
        std::vector<uint8_t> s = run37;
        s.insert(s.end(), extra.begin(), extra.end());
        return s;
    };
    auto first = [](size_t k) {
        return std::vector<uint8_t>(fixture::RUN37_OUTPUT.begin(), fixture::RUN37_OUTPUT.begin() + k);
    };
    auto other_counts = fixture::RUN37_COUNTS;
    other_counts[0] -= 1;
    other_counts[36] += 1;  // still adds up to 37, but is another sequence's
    const auto repeat_a = fixture::le_bytes(fixture::REPEAT_A_WORDS);
    const std::vector<uint32_t> adds_up_to_less = {5, 0, 0, 0, 0, 0}, adds_up_to_more = {7, 0, 0, 0, 0, 0};
    const std::vector<uint32_t> total_falls_to_zero = {1, 0, 2};
    const std::vector<uint32_t> NO_COUNTS;
    const std::vector<uint8_t> NOTHING;
    const int64_t ANYWHERE = -1;

    // The complete run reads its 3 starting words and one more after each
    // of positions 4, 11, 19 and 30; a stream that lacks a word still counts
    // it as read, as zeros.
    struct Case {
        const char* what;
        std::vector<uint32_t> counts;
        std::vector<uint8_t> stream;
        decode_status status;
        std::vector<uint8_t> bytes;  // everything decoded before the run ended
        int64_t stream_bytes_read;   // ANYWHERE: the run stops wherever the mismatch shows
    } cases[] = {
        {"complete run", fixture::RUN37_COUNTS, run37, DECODE_COMPLETE, first(37), 28},
        {"trailing stream bytes change nothing", fixture::RUN37_COUNTS, plus({1, 2, 3}), DECODE_COMPLETE, first(37),
         28},
        {"last word missing: stops where its target is needed", fixture::RUN37_COUNTS, cut(24),
         DECODE_STREAM_ENDS_EARLY, first(31), 28},
        {"last word incomplete", fixture::RUN37_COUNTS, cut(27), DECODE_STREAM_ENDS_EARLY, first(31), 28},
        {"stream shorter than its start", fixture::RUN37_COUNTS, cut(11), DECODE_STREAM_ENDS_EARLY, NOTHING, 12},
        // The missing words decide first, whatever the target from the
        // words that are there would be.
        {"shorter than its start, first word not zero", fixture::RUN37_COUNTS, fixture::le_bytes({5, 0}),
         DECODE_STREAM_ENDS_EARLY, NOTHING, 12},
        {"a lone first word, not zero", fixture::RUN37_COUNTS, fixture::le_bytes({1}), DECODE_STREAM_ENDS_EARLY,
         NOTHING, 12},
        {"empty sequence, empty stream", NO_COUNTS, NOTHING, DECODE_COMPLETE, NOTHING, 12},
        {"counts add up to less", adds_up_to_less, repeat_a, DECODE_BAD_HISTOGRAM, NOTHING, 0},
        {"counts add up to more", adds_up_to_more, repeat_a, DECODE_BAD_HISTOGRAM, NOTHING, 0},
        {"first word not zero", fixture::RUN37_COUNTS, fixture::le_bytes({1, 0x73733538, 0xA3076919}),
         DECODE_TARGET_OUT_OF_RANGE, NOTHING, 12},
        // After 'A' at position 0 nothing has a count any more: the total is 0.
        {"total of zero", total_falls_to_zero, repeat_a, DECODE_TARGET_OUT_OF_RANGE, std::vector<uint8_t>{'A'}, 12},
        {"stream for another histogram", other_counts, run37, DECODE_TARGET_OUT_OF_RANGE, NOTHING, ANYWHERE},
        // 'A' owns the whole total after position 0, so the range never
        // falls far enough to renormalise.
        {"repeated value", fixture::repeat_counts(64), repeat_a, DECODE_COMPLETE, std::vector<uint8_t>(64, 'A'), 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoded r = decode(c.counts, c.stream);
        EXPECT_EQ(r.result.status, c.status);
        if (c.stream_bytes_read == ANYWHERE) {
            EXPECT_LT(r.result.positions, c.counts.size());
            continue;
        }
        EXPECT_EQ(r.result.positions, c.bytes.size());
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_EQ(r.result.stream_bytes_read, uint32_t(c.stream_bytes_read));
    }
}

// Five first occurrences: every value not yet seen shares each position's
// total, so the interval narrows by about 8 bits a position, the same for any
// code point, and only the last position renormalises. Its word is read after
// the last target is known, so a stream without it still decodes completely.
TEST(DecodeRun, ReadPastTheEndAfterTheLastTargetHarmsNothing) {
    std::vector<uint32_t> counts = {1, 1, 1, 1, 1};
    auto full = fixture::le_bytes({0, 0x12345678, 0x9ABCDEF0, 0x55555555});
    Decoded whole = decode(counts, full);
    ASSERT_EQ(whole.result.status, DECODE_COMPLETE);
    ASSERT_EQ(whole.result.stream_bytes_read, 16u);
    for (size_t size : {12, 13, 15}) {
        Decoded cut = decode(counts, std::vector<uint8_t>(full.begin(), full.begin() + size));
        EXPECT_EQ(cut.result.status, DECODE_COMPLETE) << size;
        EXPECT_EQ(cut.bytes, whole.bytes) << size;
    }
    Decoded too_short = decode(counts, std::vector<uint8_t>(full.begin(), full.begin() + 11));
    EXPECT_EQ(too_short.result.status, DECODE_STREAM_ENDS_EARLY);
    EXPECT_EQ(too_short.result.positions, 0u);
}

// A run longer than the codec takes is refused before a count, a byte or a
// word is touched: the buffers here hold one entry each.
TEST(DecodeRun, MoreThanTheMostPositionsIsRefusedUntouched) {
    uint32_t count = 1, word = 0;
    uint8_t byte = 0;
    const uint32_t n = MAX_RUN_POSITIONS + 1;
    decode_result d = decode_run(&count, n, &byte, 1, &byte, nullptr);
    EXPECT_EQ(d.status, DECODE_BAD_HISTOGRAM);
    EXPECT_EQ(d.positions, 0u);
    EXPECT_EQ(decode_run_literal(&count, n, &byte, 1, &byte, nullptr).status, DECODE_BAD_HISTOGRAM);
    EXPECT_EQ(encode_run(&byte, n, &count, &word, nullptr).status, ENCODE_TOO_LONG);
    EXPECT_EQ(count, 1u);
}

// What the loops reported, each position with the context it came with.
std::vector<std::pair<void*, uint32_t>> heard;

void hear(void* context, uint32_t position) { heard.push_back({context, position}); }

// The reports promised for a run that reaches position last: every multiple
// of the interval up to it, with the caller's context.
std::vector<std::pair<void*, uint32_t>> due_up_to(void* context, int64_t last) {
    std::vector<std::pair<void*, uint32_t>> due;
    for (int64_t pos = 0; pos <= last; pos += PROGRESS_INTERVAL) due.push_back({context, uint32_t(pos)});
    return due;
}

struct Coded {
    std::vector<uint32_t> counts;
    std::vector<uint8_t> stream;
};

Coded encode_quietly(const std::vector<uint8_t>& data) {
    uint32_t n = uint32_t(data.size());
    Coded c;
    c.counts.resize(n);
    std::vector<uint32_t> words(encoded_words_capacity(n));
    encode_result e = encode_run(data.data(), n, c.counts.data(), words.data(), nullptr);
    EXPECT_EQ(e.status, ENCODE_COMPLETE);
    c.stream.resize(size_t(e.words) * 4);
    store_le_words(words.data(), e.words, c.stream.data());
    return c;
}

// Each loop reports the position it is about to code at 0 and every
// PROGRESS_INTERVAL positions after, with the context it was given, and at
// no other position: the encoder, the fast decoder and the plain one alike,
// the decoders also on streams that end the run early, up to and with the
// position where it stops.
TEST(Progress, ReportedEveryIntervalWithTheCallersContext) {
    int context_a = 0, context_b = 0;
    const run_progress to_a = {hear, &context_a}, to_b = {hear, &context_b};
    for (uint32_t n : {0u, 1u, PROGRESS_INTERVAL, PROGRESS_INTERVAL + 1, 2 * PROGRESS_INTERVAL + 5}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> data = corpus::random_bytes(n, 7, n);
        Coded c = encode_quietly(data);
        const auto due = due_up_to(&context_a, int64_t(n) - 1);

        heard.clear();
        std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
        EXPECT_EQ(encode_run(data.data(), n, counts.data(), words.data(), &to_a).status, ENCODE_COMPLETE);
        EXPECT_EQ(heard, due) << "encoder";

        for (bool literal : {false, true}) {
            SCOPED_TRACE(literal ? "plain decoder" : "fast decoder");
            auto run = [&](const std::vector<uint8_t>& stream, const run_progress* progress) {
                heard.clear();
                counts = c.counts;
                std::vector<uint8_t> out(n);
                uint32_t size = uint32_t(stream.size());
                return literal ? decode_run_literal(counts.data(), n, stream.data(), size, out.data(), progress)
                               : decode_run(counts.data(), n, stream.data(), size, out.data(), progress);
            };
            decode_result r = run(c.stream, &to_a);
            EXPECT_EQ(r.status, DECODE_COMPLETE);
            EXPECT_EQ(heard, due);
            r = run(c.stream, &to_b);
            EXPECT_EQ(heard, due_up_to(&context_b, int64_t(n) - 1));
            // Runs that stop at position 0 have reached it: one that finds
            // the stream shorter than its start, and one on the ext
            // registers, where a first word that is not 0 puts the run.
            if (n == 0) continue;
            r = run(std::vector<uint8_t>(c.stream.begin(), c.stream.begin() + 8), &to_a);
            ASSERT_EQ(r.status, DECODE_STREAM_ENDS_EARLY);
            EXPECT_EQ(heard, due_up_to(&context_a, 0));
            std::vector<uint8_t> first_word_not_zero = c.stream;
            first_word_not_zero[0] = 1;
            r = run(first_word_not_zero, &to_a);
            ASSERT_EQ(r.status, DECODE_TARGET_OUT_OF_RANGE);
            ASSERT_EQ(r.positions, 0u);
            EXPECT_EQ(heard, due_up_to(&context_a, 0));
            // Without its last two words the stream ends early, in the
            // last interval of a long run.
            if (c.stream.size() < 20) continue;
            r = run(std::vector<uint8_t>(c.stream.begin(), c.stream.end() - 8), &to_a);
            ASSERT_EQ(r.status, DECODE_STREAM_ENDS_EARLY);
            EXPECT_EQ(heard, due_up_to(&context_a, r.positions));
        }
    }
}

// No progress, or progress without a report, calls nothing and codes the
// same.
TEST(Progress, NoneWithoutAReport) {
    std::vector<uint8_t> data = corpus::random_bytes(2 * PROGRESS_INTERVAL + 1, 5, 3);
    uint32_t n = uint32_t(data.size());
    Coded c = encode_quietly(data);
    int context = 0;
    const run_progress silent = {nullptr, &context};
    heard.clear();
    for (const run_progress* progress : {static_cast<const run_progress*>(nullptr), &silent}) {
        std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
        EXPECT_EQ(encode_run(data.data(), n, counts.data(), words.data(), progress).status, ENCODE_COMPLETE);
        for (bool literal : {false, true}) {
            counts = c.counts;
            std::vector<uint8_t> out(n);
            uint32_t size = uint32_t(c.stream.size());
            decode_result r = literal
                                  ? decode_run_literal(counts.data(), n, c.stream.data(), size, out.data(), progress)
                                  : decode_run(counts.data(), n, c.stream.data(), size, out.data(), progress);
            EXPECT_EQ(r.status, DECODE_COMPLETE);
            EXPECT_EQ(out, data);
        }
    }
    EXPECT_TRUE(heard.empty());
}

}  // namespace
