// The figures of qz --analyze against plain computations written here: the
// model's length and its splits from the literal model's tables, the
// second stages from a plain move-to-front and plain counts, the stream
// bytes against the model's length, and a qz file against its plain bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "corpus.h"
#include "qzfile/format.h"
#include "qzfile/stream.h"
#include "reference/gap_model_literal.h"
#include "transform/bwt.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes transform_of(const uint8_t* data, uint32_t n) {
    Bytes out(n);
    std::vector<int32_t> work(n);
    EXPECT_NE(bwt_forward(data, out.data(), n, work.data()), BWT_FORWARD_FAILED);
    return out;
}

// The class of a gap as analysis.h defines them, written out: 0, 1, then
// 2-3, 4-7 and so on.
unsigned plain_class(uint32_t gap) {
    if (gap == 0) return 1;
    unsigned top = 0;
    while ((gap >> top) > 1) top++;
    return top + 2;
}

// What a block should report: the literal model's costs, segment by
// segment, summed whole, by gap and by value.
struct expected_figures {
    double model = 0;
    std::map<unsigned, std::pair<uint64_t, double>> by_gap, by_value;
    std::vector<unsigned> classes;  // each position's
};

expected_figures literal_figures(const Bytes& t, uint32_t segment = QZ_SEGMENT) {
    expected_figures e;
    for (size_t at = 0; at < t.size(); at += segment) {
        uint32_t n = uint32_t(std::min<size_t>(segment, t.size() - at));
        Bytes part(t.begin() + at, t.begin() + at + n);
        std::vector<uint32_t> counts(n), cum(CUM_FREQ_SIZE);
        histogram_of(part.data(), n, counts.data());
        literal_model m;
        literal_model_start(&m, counts.data(), n);
        std::map<uint8_t, uint32_t> last;
        for (uint32_t pos = 0; pos < n; pos++) {
            literal_build_cum_freq(&m, pos, cum.data());
            uint8_t s = part[pos];
            double bits = std::log2(double(cum[SYMBOL_COUNT]) / double(cum[s + 1] - cum[s]));
            literal_model_update(&m, pos, s);
            unsigned k = last.count(s) ? plain_class(pos - last[s] - 1) : GAP_FIRST;
            last[s] = pos;
            e.model += bits;
            e.classes.push_back(k);
            e.by_gap[k].first++;
            e.by_gap[k].second += bits;
            e.by_value[s].first++;
            e.by_value[s].second += bits;
        }
    }
    return e;
}

double plain_order0(const Bytes& b) {
    std::map<uint8_t, double> count;
    for (uint8_t v : b) count[v]++;
    double bits = 0;
    for (auto& c : count) bits -= c.second * std::log2(c.second / double(b.size()));
    return bits;
}

Bytes plain_mtf(const Bytes& b) {
    std::vector<uint8_t> list;
    for (int v = 0; v < 256; v++) list.push_back(uint8_t(v));
    Bytes ranks;
    for (uint8_t v : b) {
        size_t r = std::find(list.begin(), list.end(), v) - list.begin();
        ranks.push_back(uint8_t(r));
        list.erase(list.begin() + r);
        list.insert(list.begin(), v);
    }
    return ranks;
}

// Counts from 1, 32 more a symbol, all halved (rounding up) once the total
// passes 65536.
std::vector<double> plain_adaptive(const Bytes& ranks) {
    std::vector<double> count(256, 1), bits;
    for (uint8_t r : ranks) {
        double total = 0;
        for (double c : count) total += c;
        bits.push_back(std::log2(total / count[r]));
        count[r] += 32;
        if (total + 32 > 65536)
            for (double& c : count) c = std::ceil(c / 2);
    }
    return bits;
}

Bytes repeated_text(size_t n) {
    Bytes text = corpus::english(), out;
    while (out.size() < n) out.insert(out.end(), text.begin(), text.end());
    out.resize(n);
    // Some variety, so that the transform is not a few long runs.
    for (size_t k = 0; k < n; k += 97) out[k] = uint8_t('a' + k % 23);
    return out;
}

file_figures analyzed(const Bytes& data, uint32_t block_size) {
    file_figures f;
    EXPECT_EQ(analyze_plain(data.data(), data.size(), block_size, QZ_EMULATED ? 1 : 2, &f), QZ_OK);
    return f;
}

// One block at a time, against the plain computations; the second input
// spans two segments, each with its own histogram.
TEST(Analysis, FiguresAreThoseOfThePlainComputations) {
    const Bytes inputs[] = {Bytes{7},
                            Bytes(3000, 'a'),
                            corpus::english(),
                            corpus::random_bytes(2000, 256, 3),
                            corpus::made_up_binary(5000),
                            repeated_text(QZ_SEGMENT + 70000)};
    for (const Bytes& data : inputs) {
        SCOPED_TRACE(data.size());
        file_figures f = analyzed(data, QZ_MAX_BLOCK_SIZE);
        ASSERT_EQ(f.blocks.size(), 1u);
        const block_figures& b = f.blocks[0];
        Bytes t = transform_of(data.data(), uint32_t(data.size()));
        expected_figures e = literal_figures(t);
        double tolerance = 1e-9 * double(data.size()) + 1e-9;
        EXPECT_EQ(b.positions, data.size());
        EXPECT_EQ(b.segments, (data.size() - 1) / QZ_SEGMENT + 1);
        EXPECT_NEAR(b.model_bits, e.model, tolerance);
        for (unsigned k = 0; k < GAP_CLASSES; k++) {
            EXPECT_EQ(b.by_gap[k].positions, e.by_gap[k].first) << "gap class " << k;
            EXPECT_NEAR(b.by_gap[k].bits, e.by_gap[k].second, tolerance) << "gap class " << k;
        }
        for (unsigned v = 0; v < 256; v++) {
            EXPECT_EQ(b.by_value[v].positions, e.by_value[v].first) << "value " << v;
            EXPECT_NEAR(b.by_value[v].bits, e.by_value[v].second, tolerance) << "value " << v;
        }
        Bytes ranks = plain_mtf(t);
        EXPECT_NEAR(b.order0_bits, plain_order0(t), tolerance);
        EXPECT_NEAR(b.mtf_order0_bits, plain_order0(ranks), tolerance);
        std::vector<double> adaptive = plain_adaptive(ranks);
        std::map<unsigned, double> adaptive_by_gap, adaptive_by_value;
        double adaptive_bits = 0;
        for (size_t k = 0; k < t.size(); k++) {
            adaptive_bits += adaptive[k];
            adaptive_by_gap[e.classes[k]] += adaptive[k];
            adaptive_by_value[t[k]] += adaptive[k];
        }
        EXPECT_NEAR(b.mtf_adaptive_bits, adaptive_bits, tolerance);
        for (unsigned k = 0; k < GAP_CLASSES; k++)
            EXPECT_NEAR(b.by_gap[k].mtf_adaptive_bits, adaptive_by_gap[k], tolerance) << "gap class " << k;
        for (unsigned v = 0; v < 256; v++)
            EXPECT_NEAR(b.by_value[v].mtf_adaptive_bits, adaptive_by_value[v], tolerance) << "value " << v;
        // The range coder spends its words on the model's length: a few
        // bytes a segment at most for its final word and its rounding.
        if (!b.stored) {
            double model_bytes = b.model_bits / 8;
            EXPECT_GE(double(b.stream_bytes), model_bytes - 1.0);
            EXPECT_LE(double(b.stream_bytes), model_bytes + 12.0 * b.segments);
            EXPECT_GT(b.histogram_bytes, 0u);
        }
    }
}

TEST(Analysis, GapClassesDouble) {
    const struct {
        uint32_t gap;
        unsigned k;
        uint32_t low, high;
    } cases[] = {{0, 1, 0, 0},           {1, 2, 1, 1},
                 {2, 3, 2, 3},           {3, 3, 2, 3},
                 {4, 4, 4, 7},           {7, 4, 4, 7},
                 {8, 5, 8, 15},          {1023, 11, 512, 1023},
                 {1024, 12, 1024, 2047}, {(1u << 28) + 5, 30, 1u << 28, (1u << 29) - 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(gap_class(c.gap), c.k) << c.gap;
        EXPECT_LT(c.k, GAP_CLASSES);
        EXPECT_EQ(gap_class_low(c.k), c.low) << c.gap;
        EXPECT_EQ(gap_class_high(c.k), c.high) << c.gap;
    }
}

// Several blocks, a stored one among them: the splits add up to each
// block's length, and the whole is the blocks added up.
TEST(Analysis, SplitsAndBlocksAddUpToTheWhole) {
    Bytes data = repeated_text(5000);
    Bytes noise = corpus::random_bytes(2048, 256, 9);
    data.insert(data.begin() + 2048, noise.begin(), noise.end());
    file_figures f = analyzed(data, 2048);
    ASSERT_EQ(f.blocks.size(), 4u);
    EXPECT_EQ(f.block_size, 2048u);
    EXPECT_TRUE(f.blocks[1].stored);
    EXPECT_EQ(f.blocks[1].stream_bytes + f.blocks[1].histogram_bytes, 0u);
    EXPECT_EQ(f.blocks[1].coded_model_bits, 0.0);
    EXPECT_GT(f.blocks[1].model_bits, 6.5 * 2048);  // still measured
    EXPECT_FALSE(f.blocks[0].stored);
    block_figures sum{};
    for (const block_figures& b : f.blocks) {
        uint64_t gap_positions = 0, value_positions = 0;
        double gap_bits = 0, value_bits = 0, gap_adaptive = 0, value_adaptive = 0;
        for (const cost_share& c : b.by_gap)
            gap_positions += c.positions, gap_bits += c.bits, gap_adaptive += c.mtf_adaptive_bits;
        for (const cost_share& c : b.by_value)
            value_positions += c.positions, value_bits += c.bits, value_adaptive += c.mtf_adaptive_bits;
        EXPECT_NEAR(gap_adaptive, b.mtf_adaptive_bits, 1e-6);
        EXPECT_NEAR(value_adaptive, b.mtf_adaptive_bits, 1e-6);
        EXPECT_EQ(gap_positions, b.positions);
        EXPECT_EQ(value_positions, b.positions);
        EXPECT_NEAR(gap_bits, b.model_bits, 1e-6);
        EXPECT_NEAR(value_bits, b.model_bits, 1e-6);
        sum.positions += b.positions;
        sum.histogram_bytes += b.histogram_bytes;
        sum.stream_bytes += b.stream_bytes;
        sum.model_bits += b.model_bits;
        sum.mtf_adaptive_bits += b.mtf_adaptive_bits;
        sum.by_gap[GAP_FIRST].positions += b.by_gap[GAP_FIRST].positions;
        sum.by_value[unsigned('e')].bits += b.by_value[unsigned('e')].bits;
        sum.by_gap[2].mtf_adaptive_bits += b.by_gap[2].mtf_adaptive_bits;
    }
    EXPECT_EQ(f.whole.positions, data.size());
    EXPECT_EQ(f.whole.histogram_bytes, sum.histogram_bytes);
    EXPECT_EQ(f.whole.stream_bytes, sum.stream_bytes);
    EXPECT_NEAR(f.whole.model_bits, sum.model_bits, 1e-6);
    EXPECT_NEAR(f.whole.mtf_adaptive_bits, sum.mtf_adaptive_bits, 1e-6);
    EXPECT_EQ(f.whole.by_gap[GAP_FIRST].positions, sum.by_gap[GAP_FIRST].positions);
    EXPECT_NEAR(f.whole.by_value[unsigned('e')].bits, sum.by_value[unsigned('e')].bits, 1e-6);
    EXPECT_NEAR(f.whole.by_gap[2].mtf_adaptive_bits, sum.by_gap[2].mtf_adaptive_bits, 1e-6);
    EXPECT_EQ(f.whole.segments, 4u);
}

// Under the emulator a second thread never starts: every call runs on one.
#ifndef QZ_EMULATED
#define QZ_EMULATED 0
#endif
const qz_params* here(const qz_params* p) {
    static qz_params copy;
    if (!QZ_EMULATED) return p;
    copy = p ? *p : qz_params{0, 0};
    copy.threads = 1;
    return &copy;
}

std::string json_of(const Bytes& data, const qz_params* params) {
    char* json = nullptr;
    size_t length = 0;
    qz_status s = qz_analyze_json(data.data(), data.size(), here(params), &json, &length);
    EXPECT_EQ(s, QZ_OK) << qz_status_string(s);
    if (!json) return "";
    std::string text(json, length);
    EXPECT_EQ(std::strlen(json), length);
    qz_free(json);
    return text;
}

// A qz file is measured as the bytes it holds, in its own block size.
TEST(Analysis, QzFileGivesTheFiguresOfItsBytes) {
    Bytes data = repeated_text(9000);
    qz_params small = {1, 4096};
    Bytes file(qz_compress_bound(data.size()));
    size_t written;
    ASSERT_EQ(qz_compress(data.data(), data.size(), file.data(), file.size(), &written, &small), QZ_OK);
    file.resize(written);
    qz_params other = {1, 65536};
    std::string plain = json_of(data, &small);
    EXPECT_EQ(json_of(file, &other), plain);
    EXPECT_EQ(json_of(file, nullptr), plain);
    EXPECT_NE(plain.find("\"block_size\":4096,"), std::string::npos) << plain;
    EXPECT_NE(plain.find("\"whole\":{\"blocks\":3,\"stored_blocks\":0,\"positions\":9000,"), std::string::npos)
        << plain;
    for (const char* key :
         {"\"histogram_bytes\":", "\"stream_bytes\":", "\"model_bytes\":", "\"order0_bytes\":", "\"mtf_order0_bytes\":",
          "\"mtf_adaptive_bytes\":", "\"by_gap\":[{\"gaps\":\"first\"", "\"by_value\":[{\"value\":"})
        EXPECT_NE(plain.find(key), std::string::npos) << key;
    // The counts of a stream without a decoded file's bytes differ.
    EXPECT_NE(json_of(data, &other), plain);
}

// A file's blocks are measured as the file cuts them: here in segments of
// 1000 positions, each with its own histogram, which the compressor makes
// only when asked.
TEST(Analysis, QzFileIsMeasuredInItsOwnSegments) {
    Bytes data = repeated_text(6000);
    compress_stream cs;
    ASSERT_EQ(cs.start({4096, 1, 1000}), QZ_OK);
    Bytes file(qz_compress_bound(data.size()));
    stream_io io{data.data(), data.size(), 0, file.data(), file.size(), 0};
    bool done;
    ASSERT_EQ(cs.run(&io, true, &done), QZ_OK);
    ASSERT_TRUE(done);
    file.resize(io.out_pos);
    file_figures f;
    qz_params params = {3, 0};
    ASSERT_EQ(analyze_input(file.data(), file.size(), here(&params), &f), QZ_OK);
    ASSERT_EQ(f.blocks.size(), 2u);
    EXPECT_EQ(f.block_size, 4096u);
    for (size_t k = 0; k < 2; k++) {
        const block_figures& b = f.blocks[k];
        uint32_t n = k ? 6000 - 4096 : 4096;
        expected_figures e = literal_figures(transform_of(data.data() + 4096 * k, n), 1000);
        EXPECT_EQ(b.segments, (n + 999) / 1000);
        EXPECT_NEAR(b.model_bits, e.model, 1e-6);
        EXPECT_LE(double(b.stream_bytes), b.model_bits / 8 + 12.0 * b.segments);
    }
    // The stream bytes are the file's: its segments' histograms and streams.
    EXPECT_EQ(f.whole.histogram_bytes + f.whole.stream_bytes, cs.stats().histogram_bytes + cs.stats().stream_bytes);
    EXPECT_EQ(f.whole.stream_bytes, cs.stats().stream_bytes);
}

// The figures' text rounds to nearest whatever the thread's rounding mode:
// the coder has just run on this thread and left the x87 unit rounding
// toward zero, which printf would follow. And the threads change nothing.
TEST(Analysis, TextIsTheSameOnEveryThread) {
    Bytes data = repeated_text(9000), block(qz_block_bound(9000));
    qz_block_ctx* ctx;
    ASSERT_EQ(qz_block_create(&ctx, 16384), QZ_OK);
    size_t written;
    ASSERT_EQ(qz_block_compress(ctx, data.data(), data.size(), block.data(), block.size(), &written), QZ_OK);
    qz_block_free(ctx);
    const struct {
        double x;
        unsigned places;
        const char* text;
    } cases[] = {{0.71875, 3, "0.719"},   {0.71825, 3, "0.718"}, {-2.5, 0, "-3"},
                 {9.96, 1, "10.0"},       {0.0004, 3, "0.000"},  {-0.0625, 2, "-0.06"},
                 {123456.5, 0, "123457"}, {1.0, 6, "1.000000"},  {2.675e-3, 4, "0.0027"}};
    for (const auto& c : cases) EXPECT_EQ(fixed_point(c.x, c.places), c.text) << c.x;
    qz_params one = {1, 2048}, several = {4, 2048};
    EXPECT_EQ(json_of(data, &one), json_of(data, &several));
}

TEST(Analysis, DamagedFilesAndBadParametersAreStatuses) {
    Bytes data = repeated_text(3000), file(qz_compress_bound(3000));
    size_t written;
    ASSERT_EQ(qz_compress(data.data(), data.size(), file.data(), file.size(), &written, here(nullptr)), QZ_OK);
    file.resize(written);
    Bytes flipped = file, cut(file.begin(), file.end() - 5);
    flipped[written / 2] ^= 0x10;
    const struct {
        const Bytes* input;
        qz_status status;  // QZ_OK: any fault
    } cases[] = {{&cut, QZ_TRUNCATED}, {&flipped, QZ_OK}};
    for (const auto& c : cases) {
        char* json = reinterpret_cast<char*>(&written);
        size_t length = 7;
        qz_status s = qz_analyze_json(c.input->data(), c.input->size(), here(nullptr), &json, &length);
        EXPECT_NE(s, QZ_OK);
        EXPECT_TRUE(c.status == QZ_OK || s == c.status) << qz_status_string(s);
        EXPECT_EQ(json, nullptr);
        EXPECT_EQ(length, 0u);
    }
    char* json;
    qz_params tiny = {0, 100};
    EXPECT_EQ(qz_analyze_json(data.data(), data.size(), &tiny, &json, nullptr), QZ_BAD_PARAMETER);
    EXPECT_EQ(qz_analyze_json(nullptr, 5, nullptr, &json, nullptr), QZ_BAD_PARAMETER);
    EXPECT_EQ(qz_analyze_json(data.data(), data.size(), nullptr, nullptr, nullptr), QZ_BAD_PARAMETER);
    // The empty input has no blocks.
    ASSERT_EQ(qz_analyze_json(nullptr, 0, nullptr, &json, nullptr), QZ_OK);
    EXPECT_NE(std::string(json).find("\"blocks\":[],\"whole\":{\"blocks\":0,"), std::string::npos) << json;
    qz_free(json);
    qz_free(nullptr);
}

}  // namespace
