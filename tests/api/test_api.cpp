// The public calls of qz.h, as a program linking the library meets them:
// buffers, streams cut at every size, blocks and the single code stream,
// each against the stdio calls the qz program runs (the same bytes, the
// same faults, the same verified prefix) and against the codec's loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/position_costs.h"
#include "corpus.h"
#include "qz.h"
#include "qzfile/container.h"
#include "qzfile/stdio_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Under the emulator a second thread never starts: everything runs on one.
uint32_t here(uint32_t threads) { return QZ_EMULATED ? 1 : threads; }

// The defaults (null), or one thread under the emulator.
const qz_params* defaults() {
    // The static keeps the object alive after the return, so the pointer can be handed straight to
    // a call. Its second field, a block size of 0, asks for the default size.
    static const qz_params one{1, 0};
    return QZ_EMULATED ? &one : nullptr;
}

// Copies the parts in order into one buffer. The tests use it to build mixed inputs, files placed
// end to end, and files with stray bytes behind them.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text_of(size_t n) {
    // Whole copies of the sample are appended until there are at least n bytes, then the excess is
    // cut off, so the result is exactly n long. With n of 0 the loop never runs. An empty sample
    // would make it run forever.
    Bytes e = corpus::english(), out;
    while (out.size() < n) out.insert(out.end(), e.begin(), e.end());
    out.resize(n);
    return out;
}

// Inputs of every kind of block: empty, one byte, stored, coded in several
// segments, several blocks with a short last one.
struct Input {
    const char* what;
    Bytes data;
    // 0 stands for the library's default size; file_compress has to spell that default out, while
    // qz_params takes the 0 as it is.
    uint32_t block_size;
};

// The order matters: several tests take the last entry with inputs().back(). It has 16000 bytes,
// which at 4096 make three full blocks and one of 3712. Its length must stay below 16384, because
// the trailer checks count on a length of two varint bytes.
std::vector<Input> inputs() {
    return {{"empty", {}, 1024},
            {"one byte", {42}, 1024},
            {"random, stored", corpus::random_bytes(5000, 256, 3), 2048},
            {"text, one block", text_of(70000), 0},
            {"text and binary, several blocks", joined({text_of(9000), corpus::made_up_binary(7000)}), 4096}};
}

// What the qz program writes for data: the stdio call it runs.
Bytes file_compress(const Bytes& data, uint32_t block_size, uint32_t threads) {
    FILE* in = file_of(data);
    FILE* out = std::tmpfile();
    // The stdio options get the default size by name where the buffer call gets 0, so comparing
    // the two outputs also checks that 0 means QZ_DEFAULT_BLOCK_SIZE.
    qz_options o{block_size ? block_size : QZ_DEFAULT_BLOCK_SIZE, here(threads), 0};
    qz_result r = qz_compress_file(in, out, &o, nullptr, nullptr);
    // EXPECT, not ASSERT: gtest's fatal assertions return without a value, so they only compile in
    // functions returning void.
    EXPECT_EQ(r.status, QZ_OK);
    Bytes b = contents(out);
    std::fclose(in);
    std::fclose(out);
    return b;
}

struct Unpacked {
    qz_status status;
    Bytes out;
    uint64_t block;
};

// What qz -d makes of packed: the status, the bytes written, the block named.
Unpacked file_decompress(const Bytes& packed, uint32_t threads) {
    FILE* in = file_of(packed);
    FILE* out = std::tmpfile();
    qz_result r = qz_decompress_file(in, out, here(threads), nullptr, nullptr);
    // The output is read before the close, because a tmpfile is deleted when closed. It is read
    // whatever the status is, so after a fault it holds the prefix that was written.
    Unpacked u{r.status, contents(out), r.block};
    std::fclose(in);
    std::fclose(out);
    return u;
}

Bytes buffer_compress(const Bytes& data, uint32_t block_size, uint32_t threads) {
    // The buffer starts at the worst-case size and is trimmed to the written count afterwards, so
    // the result compares directly with a file's contents.
    Bytes out(qz_compress_bound(data.size()));
    size_t written = 0;
    qz_params p{here(threads), block_size};
    EXPECT_EQ(qz_compress(data.data(), data.size(), out.data(), out.size(), &written, &p), QZ_OK);
    out.resize(written);
    return out;
}

// Piece sizes for a stream: small, odd, and now and then none at all; with
// seed 0, one byte at a time, so that every block boundary falls between
// two calls.
size_t piece(std::mt19937& rng, uint32_t seed, size_t most) {
    // Seed 0 skips the draw and gives 1. The result never exceeds most, so it becomes 0 once the
    // input is used up.
    size_t choices[] = {0, 1, 3, 7, 64, 999, 4096, 65536};
    size_t k = seed == 0 ? 1 : choices[rng() % 8];
    return std::min(k, most);
}

// A stream call over input and output cut into random pieces until done.
template <class Call>
qz_status run_in_pieces(const Bytes& input, Bytes* output, uint32_t seed, Call call) {
    // The generator starts from the seed on each run, and mt19937's sequence is fixed by the
    // standard, so a failing seed or case number brings back the same draws.
    std::mt19937 rng(seed);
    // Larger than the largest piece, 65536, so the output size drawn is never clipped by the room.
    Bytes room(70000);
    size_t at = 0;
    // Pieces of no input and no output are allowed, so a call without progress is no error by
    // itself. The cap turns a stream that stays stuck into a test failure instead of a hang.
    for (int calls = 0; calls < 10000000; calls++) {
        // Only what the call reports as taken moves the position on. Bytes offered but left over
        // are offered again next time, perhaps in a piece of another size.
        size_t n = piece(rng, seed, input.size() - at);
        qz_in in{input.data() + at, n, 0};
        size_t m = piece(rng, seed, room.size());
        qz_out out{room.data(), m, 0};
        // Set when this piece reaches the end of the input, so an empty input has it from the
        // first call. It can fall back to 0: if a call leaves input untaken, a shorter next piece
        // no longer reaches the end. Once all is taken it stays 1 while the output drains.
        int finish = at + n == input.size(), done = 0;
        qz_status s = call(&in, &out, finish, &done);
        EXPECT_LE(in.pos, n);
        EXPECT_LE(out.pos, m);
        at += in.pos;
        // Appended before the status is looked at, so bytes given out by the very call that fails
        // still count towards the prefix compared with the program's.
        output->insert(output->end(), room.begin(), room.begin() + long(out.pos));
        if (s != QZ_OK || done) return s;
    }
    ADD_FAILURE() << "the stream never finished";
    return QZ_INTERNAL;
}

// Runs one compressing stream over the data in pieces and appends the file to out. The stream is
// freed whether or not the run succeeded; if creation fails there is nothing to free and its
// status is returned.
qz_status stream_compress(const Bytes& data, uint32_t block_size, uint32_t threads, uint32_t seed, Bytes* out) {
    qz_cstream* cs = nullptr;
    qz_params p{here(threads), block_size};
    qz_status s = qz_cstream_create(&cs, &p);
    if (s != QZ_OK) return s;
    s = run_in_pieces(data, out, seed, [&](qz_in* in, qz_out* o, int finish, int* done) {
        return qz_cstream_compress(cs, in, o, finish, done);
    });
    qz_cstream_free(cs);
    return s;
}

Unpacked stream_decompress(const Bytes& packed, uint32_t threads, uint32_t seed) {
    qz_dstream* ds = nullptr;
    // No block size is given, though the files passed in were packed at several sizes: the stream
    // has to learn it from the file.
    qz_params p{here(threads), 0};
    // Creation happens inside the initializer, so its status is the first value of u. If it fails,
    // the result carries that status, no bytes and block 0.
    Unpacked u{qz_dstream_create(&ds, &p), {}, 0};
    if (u.status != QZ_OK) return u;
    u.status = run_in_pieces(packed, &u.out, seed, [&](qz_in* in, qz_out* o, int finish, int* done) {
        return qz_dstream_decompress(ds, in, o, finish, done);
    });
    // The faulty block's number comes from the stream's statistics, not from the call, so they
    // must be fetched before the stream is freed.
    qz_stats stats;
    qz_dstream_stats(ds, &stats);
    u.block = stats.fault_block;
    qz_dstream_free(ds);
    return u;
}

// The stdio output is the reference for each input and thread count. The buffer call and the
// streams must match it byte for byte, and both ways of unpacking must give the input back.
TEST(Api, BuffersAndStreamsWriteWhatTheProgramWrites) {
    for (const Input& c : inputs()) {
        for (uint32_t threads : {1u, 4u}) {
            Bytes expected = file_compress(c.data, c.block_size, threads);
            EXPECT_EQ(buffer_compress(c.data, c.block_size, threads), expected) << c.what;
            for (uint32_t seed : {0u, 1u, 2u, 3u}) {
                // One byte per call is slow on long inputs, so the 70000-byte text is left out for
                // seed 0; the other inputs are at most 16000 bytes long.
                if (seed == 0 && c.data.size() > 20000) continue;
                Bytes streamed;
                ASSERT_EQ(stream_compress(c.data, c.block_size, threads, seed, &streamed), QZ_OK) << c.what;
                EXPECT_EQ(streamed, expected) << c.what << ", seed " << seed;
                Unpacked u = stream_decompress(expected, threads, seed);
                EXPECT_EQ(u.status, QZ_OK) << c.what << ": " << qz_status_string(u.status);
                EXPECT_EQ(u.out, c.data) << c.what << ", seed " << seed;
            }
            // Exactly the original size, with no slack: decompression must manage without spare
            // room, and for the empty input with none at all.
            Bytes back(c.data.size());
            // Starts at 1 so that for the empty input, where 0 is expected, a call that never sets
            // it is noticed.
            size_t written = 1;
            qz_params p{here(threads), 0};
            EXPECT_EQ(qz_decompress(expected.data(), expected.size(), back.data(), back.size(), &written, &p), QZ_OK);
            EXPECT_EQ(written, c.data.size());
            EXPECT_EQ(back, c.data) << c.what;
            uint64_t size = 0;
            EXPECT_EQ(qz_decompressed_size(expected.data(), expected.size(), &size), QZ_OK);
            EXPECT_EQ(size, c.data.size()) << c.what;
        }
    }
}

TEST(Api, StreamStatsCountTheFile) {
    // 14000 bytes at 4096 make four blocks: two of text, one with 808 bytes of text and 3288
    // random ones, and a random one of 1712. The aim is a file with both stored and coded blocks.
    Input c{"text, then random bytes", joined({text_of(9000), corpus::random_bytes(5000, 256, 7)}), 4096};
    Bytes packed;
    qz_cstream* cs;
    qz_params p{here(2), c.block_size};
    ASSERT_EQ(qz_cstream_create(&cs, &p), QZ_OK);
    ASSERT_EQ(run_in_pieces(c.data, &packed, 5,
                            [&](qz_in* in, qz_out* o, int f, int* d) { return qz_cstream_compress(cs, in, o, f, d); }),
              QZ_OK);
    qz_stats made;
    // The counts live in the stream, so they are taken after the last call and before the free.
    qz_cstream_stats(cs, &made);
    qz_cstream_free(cs);
    FILE* f = file_of(packed);
    qz_stats listed;
    ASSERT_EQ(qz_list_file(f, &listed).status, QZ_OK);
    std::fclose(f);
    EXPECT_EQ(made.blocks, listed.blocks);
    // Division rounded up: (14000 + 4095) / 4096 = 4.
    EXPECT_EQ(made.blocks, (c.data.size() + c.block_size - 1) / c.block_size);
    EXPECT_EQ(made.stored_blocks, listed.stored_blocks);
    EXPECT_EQ(made.histogram_bytes, listed.histogram_bytes);
    EXPECT_EQ(made.stream_bytes, listed.stream_bytes);
    EXPECT_EQ(made.original_bytes, c.data.size());
    EXPECT_EQ(made.compressed_bytes, packed.size());
    // These two make sure the file really mixes both kinds of block. Were all blocks of one kind,
    // the equalities above would say little about how the two are told apart.
    ASSERT_GT(listed.stored_blocks, 0u);
    ASSERT_LT(listed.stored_blocks, listed.blocks);

    // The decompressing stream counts the same.
    qz_dstream* ds;
    ASSERT_EQ(qz_dstream_create(&ds, &p), QZ_OK);
    Bytes back;
    ASSERT_EQ(
        run_in_pieces(packed, &back, 6,
                      [&](qz_in* in, qz_out* o, int fin, int* d) { return qz_dstream_decompress(ds, in, o, fin, d); }),
        QZ_OK);
    qz_stats read;
    qz_dstream_stats(ds, &read);
    qz_dstream_free(ds);
    EXPECT_EQ(read.block_size, c.block_size);
    EXPECT_EQ(read.blocks, listed.blocks);
    EXPECT_EQ(read.stored_blocks, listed.stored_blocks);
    EXPECT_EQ(read.histogram_bytes, listed.histogram_bytes);
    EXPECT_EQ(read.stream_bytes, listed.stream_bytes);
    EXPECT_EQ(read.original_bytes, c.data.size());
    EXPECT_EQ(read.compressed_bytes, packed.size());
}

// Every cut and a changed byte at many places: the stream, cut into random
// pieces, fails as qz -d does, naming the same block, having given out the
// same verified bytes; the buffer call too.
TEST(Api, DamagedFilesFailAsTheProgramFails) {
    Input c = inputs().back();
    Bytes packed = file_compress(c.data, c.block_size, 1);
    Bytes two = joined({packed, packed});
    std::vector<Bytes> damaged;
    // The step grows with the position: each cut below 16 is tried, then every second, and around
    // 160 every eleventh. The header and the start of the first block are covered closely while
    // the number of cases stays small. Cut 0 is an empty file.
    for (size_t cut = 0; cut < packed.size(); cut += 1 + cut / 16)
        damaged.push_back(Bytes(packed.begin(), packed.begin() + long(cut)));
    // The same idea with a faster growing step: each of the first eight bytes, then 8, 10, 12, 14,
    // 16, 19 and on. One bit is flipped in a fresh copy each time.
    for (size_t at = 0; at < packed.size(); at += 1 + at / 8) {
        Bytes d = packed;
        d[at] ^= 0x10;
        damaged.push_back(d);
    }
    // Three faults behind a complete file: bytes that start no file, a second file cut after 7
    // bytes, inside its header, and a second file lacking only its last byte. The first file's
    // data must still come out.
    damaged.push_back(joined({packed, Bytes{1, 2, 3}}));
    damaged.push_back(joined({packed, Bytes(packed.begin(), packed.begin() + 7)}));
    damaged.push_back(Bytes(two.begin(), two.end() - 1));
    for (size_t k = 0; k < damaged.size(); k++) {
        const Bytes& d = damaged[k];
        Unpacked expected = file_decompress(d, 1);
        // The reference runs on one thread and the stream on three, so the fault reported must not
        // depend on which block is finished first. The case number serves as seed; case 0, the
        // empty file, is thus the one run with one-byte pieces.
        Unpacked streamed = stream_decompress(d, 3, uint32_t(k));
        ASSERT_EQ(streamed.status, expected.status) << "case " << k << ": " << qz_status_string(streamed.status);
        ASSERT_EQ(streamed.out, expected.out) << "case " << k;
        if (expected.status != QZ_OK) {
            EXPECT_EQ(streamed.block, expected.block) << "case " << k;
        }
        // Room for two files' data, since some cases hold a second file. With less,
        // QZ_DST_TOO_SMALL could take the place of the fault under test.
        Bytes back(c.data.size() * 2);
        size_t written = 0;
        qz_status s = qz_decompress(d.data(), d.size(), back.data(), back.size(), &written, defaults());
        EXPECT_EQ(s, expected.status) << "case " << k;
        // After a fault, written counts the verified bytes at the front of the buffer, so the
        // caller can still use that prefix.
        EXPECT_EQ(Bytes(back.begin(), back.begin() + long(written)), expected.out) << "case " << k;
    }
}

TEST(Api, DecompressedSizeRefusesWhatTheListingRefuses) {
    Input c = inputs().back();
    Bytes packed = file_compress(c.data, c.block_size, 1);
    // Two files end to end are a valid input, and their sizes add up: 2 * 16000 = 32000.
    Bytes two = joined({packed, packed});
    uint64_t size = 0;
    ASSERT_EQ(qz_decompressed_size(two.data(), two.size(), &size), QZ_OK);
    EXPECT_EQ(size, 2 * c.data.size());
    for (size_t cut = 0; cut < two.size(); cut++) {
        // This cut leaves exactly the first file, which is valid. Each other cut, 0 included, must
        // be refused with the status the listing gives.
        if (cut == packed.size()) continue;
        FILE* f = file_of(Bytes(two.begin(), two.begin() + long(cut)));
        qz_stats listed;
        qz_status expected = qz_list_file(f, &listed).status;
        std::fclose(f);
        ASSERT_NE(expected, QZ_OK);
        EXPECT_EQ(qz_decompressed_size(two.data(), cut, &size), expected) << "cut at " << cut;
    }
    // A trailer whose length is not the blocks': its first byte (of the
    // varint, 2 bytes for this length) one more.
    ASSERT_EQ(c.data.size() >> 14, 0u);
    Bytes longer = packed;
    // The trailer is the length, 2 varint bytes here, and 8 bytes of checksum, so the length
    // starts 10 bytes from the end. A varint byte carries 7 bits, hence the check above that 16000
    // is below 2^14.
    longer[longer.size() - 8 - 2]++;
    FILE* f = file_of(longer);
    qz_stats listed;
    ASSERT_EQ(qz_list_file(f, &listed).status, QZ_BAD_BLOCK);
    std::fclose(f);
    EXPECT_EQ(qz_decompressed_size(longer.data(), longer.size(), &size), QZ_BAD_BLOCK);
}

TEST(Api, BufferLimitsAndParameters) {
    Bytes data = corpus::random_bytes(10000, 256, 4);
    qz_params smallest{1, QZ_MIN_BLOCK_SIZE};
    Bytes out(qz_compress_bound(data.size()));
    size_t written = 0;
    // Incompressible data at the smallest blocks fits the bound.
    ASSERT_EQ(qz_compress(data.data(), data.size(), out.data(), out.size(), &written, &smallest), QZ_OK);
    EXPECT_LE(written, out.size());
    // Random bytes do not shrink, so the output is larger than the input; this is the case the
    // bound has to allow for.
    EXPECT_GT(written, data.size());
    // One byte less than the result needs. The capacity is worked out before the call resets
    // written, which must then be 0: a compressed file that did not fit is not reported in part.
    EXPECT_EQ(qz_compress(data.data(), data.size(), out.data(), written - 1, &written, &smallest), QZ_DST_TOO_SMALL);
    EXPECT_EQ(written, 0u);
    Bytes packed = buffer_compress(data, QZ_MIN_BLOCK_SIZE, 1);
    Bytes back(data.size() - 1);
    EXPECT_EQ(qz_decompress(packed.data(), packed.size(), back.data(), back.size(), &written, defaults()),
              QZ_DST_TOO_SMALL);
    // Unlike compression, decompression into too small a buffer reports what did fit, and those
    // bytes must be the true start of the data.
    EXPECT_EQ(Bytes(back.begin(), back.begin() + long(written)), Bytes(data.begin(), data.begin() + long(written)));

    // A useless size and the values just outside each limit. 0 is not among them because it means
    // the default.
    for (uint32_t bad : {1u, QZ_MIN_BLOCK_SIZE - 1, QZ_MAX_BLOCK_SIZE + 1}) {
        qz_params p{1, bad};
        EXPECT_EQ(qz_compress(data.data(), data.size(), out.data(), out.size(), &written, &p), QZ_BAD_PARAMETER);
        // Starts as a non-null pointer, so the check for null shows that a failing create clears
        // it and does not merely leave it alone.
        qz_cstream* cs = reinterpret_cast<qz_cstream*>(&p);
        EXPECT_EQ(qz_cstream_create(&cs, &p), QZ_BAD_PARAMETER);
        EXPECT_EQ(cs, nullptr);
        qz_block_ctx* b;
        EXPECT_EQ(qz_block_create(&b, bad), QZ_BAD_PARAMETER);
    }
    // A null pointer is refused when the size says there is data behind it.
    EXPECT_EQ(qz_compress(nullptr, 5, out.data(), out.size(), &written, nullptr), QZ_BAD_PARAMETER);
    EXPECT_EQ(qz_decompress(packed.data(), packed.size(), back.data(), back.size(), nullptr, nullptr),
              QZ_BAD_PARAMETER);
    EXPECT_EQ(qz_cstream_compress(nullptr, nullptr, nullptr, 1, nullptr), QZ_BAD_PARAMETER);
    // No bound for this size fits in a size_t; 0 is the answer for that, so callers must not take
    // 0 for a capacity.
    EXPECT_EQ(qz_compress_bound(SIZE_MAX), 0u);

    // Input after the end was asked for is refused; the stream stays good.
    qz_cstream* cs;
    ASSERT_EQ(qz_cstream_create(&cs, &smallest), QZ_OK);
    // The output has ample room, so a single call with finish set takes all 100 bytes and
    // completes the file.
    qz_in in{data.data(), 100, 0};
    qz_out o{out.data(), out.size(), 0};
    int done = 0;
    ASSERT_EQ(qz_cstream_compress(cs, &in, &o, 1, &done), QZ_OK);
    EXPECT_EQ(done, 1);
    qz_in more{data.data(), 10, 0};
    EXPECT_EQ(qz_cstream_compress(cs, &more, &o, 1, &done), QZ_BAD_PARAMETER);
    qz_cstream_free(cs);
    // Taken after the refused call, with o.pos as that call left it: had it added or changed any
    // output, the bytes would differ from those of a plain compression of the 100 bytes.
    Bytes first(out.begin(), out.begin() + long(o.pos));
    EXPECT_EQ(first, buffer_compress(Bytes(data.begin(), data.begin() + 100), QZ_MIN_BLOCK_SIZE, 1));
}

TEST(Api, StatusStringsAndVersion) {
    std::set<std::string> seen;
    // Walks the status values as consecutive integers up to QZ_STATUS_COUNT, so a new status
    // without its own text, or sharing another's, fails here.
    for (int s = QZ_OK; s < QZ_STATUS_COUNT; s++) {
        std::string text = qz_status_string(qz_status(s));
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, "unknown error") << s;
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
    // The count is the first value past the real statuses, so it must get the fallback text.
    EXPECT_STREQ(qz_status_string(QZ_STATUS_COUNT), "unknown error");
    EXPECT_STREQ(qz_version_string(), QZ_VERSION_STRING);
}

// The blocks a block context makes are the blocks of the file qz_compress
// makes, one after another after its header; each decodes back alone.
TEST(Api, BlocksAreTheFilesBlocks) {
    Input c = inputs().back();
    Bytes packed = buffer_compress(c.data, c.block_size, 1);
    qz_block_ctx* ctx;
    ASSERT_EQ(qz_block_create(&ctx, c.block_size), QZ_OK);
    EXPECT_GE(qz_block_memory(c.block_size), 5 * size_t(c.block_size));
    // The file header's length; at then follows the blocks through the file.
    size_t at = 13;
    for (size_t from = 0; from < c.data.size(); from += c.block_size) {
        size_t n = std::min<size_t>(c.block_size, c.data.size() - from);
        Bytes block(qz_block_bound(n)), back(n);
        size_t written = 0, got = 0;
        ASSERT_EQ(qz_block_compress(ctx, c.data.data() + from, n, block.data(), block.size(), &written), QZ_OK);
        block.resize(written);
        // Fatal, because the comparison below builds a range from packed that would otherwise run
        // past its end.
        ASSERT_LE(at + written, packed.size());
        EXPECT_EQ(block, Bytes(packed.begin() + long(at), packed.begin() + long(at + written)));
        at += written;
        ASSERT_EQ(qz_block_decompress(ctx, block.data(), block.size(), back.data(), back.size(), &got), QZ_OK);
        EXPECT_EQ(got, n);
        EXPECT_EQ(back, Bytes(c.data.begin() + long(from), c.data.begin() + long(from + n)));

        // One byte too many, and one bit flipped in the middle. The table adds a block short of
        // its last byte, a lone 0, which in a file is the end mark and no block, and no input at
        // all.
        Bytes longer = joined({block, Bytes{0}}), changed = block;
        changed[changed.size() / 2] ^= 1;
        struct {
            Bytes in;
            qz_status status;
        } bad[] = {{Bytes(block.begin(), block.end() - 1), QZ_TRUNCATED},
                   {longer, QZ_TRAILING_GARBAGE},
                   {Bytes{0}, QZ_BAD_BLOCK},
                   {{}, QZ_TRUNCATED}};
        for (auto& b : bad) {
            // Set to 1 before each bad call, so that the 0 expected afterwards must come from the
            // call itself.
            got = 1;
            EXPECT_EQ(qz_block_decompress(ctx, b.in.data(), b.in.size(), back.data(), back.size(), &got), b.status);
            EXPECT_EQ(got, 0u);
        }
        got = 1;
        // Only failure is asked for: which status results depends on what the flipped bit belongs
        // to.
        EXPECT_NE(qz_block_decompress(ctx, changed.data(), changed.size(), back.data(), back.size(), &got), QZ_OK);
        EXPECT_EQ(got, 0u);
        if (n > 1) {
            EXPECT_EQ(qz_block_decompress(ctx, block.data(), block.size(), back.data(), n - 1, &got), QZ_DST_TOO_SMALL);
        }
    }
    // Then the end mark and the trailer: its length (2 varint bytes here)
    // and the checksum of the whole.
    ASSERT_EQ(c.data.size() >> 14, 0u);
    // After the last block, at stands on the end mark. What remains is 1 + 2 + 8 = 11 bytes.
    EXPECT_EQ(packed[at], 0);
    EXPECT_EQ(packed.size(), at + 1 + 2 + 8);
    qz_block_free(ctx);
}

// The code stream on buffers gives what the codec's loops give, and a
// damaged stream the prefix qz_d writes.
TEST(Api, CodeStreamAsTheLoopsCodeIt) {
    for (const Bytes& data : {Bytes{}, Bytes{7}, text_of(20000), corpus::random_bytes(3000, 5, 2)}) {
        uint32_t n = uint32_t(data.size());
        // The histogram takes four bytes per input byte: one 32-bit count for each position,
        // lowest byte first.
        Bytes histogram(4 * size_t(n)), stream(qz_stream_bound(n)), back(n);
        size_t stream_size = 0, written = 0;
        ASSERT_EQ(qz_stream_encode(data.data(), n, histogram.data(), stream.data(), stream.size(), &stream_size),
                  QZ_OK);
        std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
        encode_result e = encode_run(data.data(), n, counts.data(), words.data(), nullptr);
        ASSERT_EQ(stream_size, size_t(e.words) * 4);
        Bytes expected(stream_size);
        // The loop works on 32-bit words and the library on bytes. Writing the words out in
        // little-endian order makes the two comparable on any host.
        store_le_words(words.data(), e.words, expected.data());
        EXPECT_EQ(Bytes(stream.begin(), stream.begin() + long(stream_size)), expected);
        Bytes expected_histogram(histogram.size());
        store_le_words(counts.data(), n, expected_histogram.data());
        EXPECT_EQ(histogram, expected_histogram);
        ASSERT_EQ(qz_stream_decode(histogram.data(), histogram.size(), stream.data(), stream_size, back.data(),
                                   back.size(), &written),
                  QZ_OK);
        EXPECT_EQ(written, n);
        EXPECT_EQ(back, data);
        if (stream_size > 0) {
            // One byte too little room. The call gets the same histogram and stream buffers that
            // the checks below go on reading, so those depend on what it leaves there.
            EXPECT_EQ(qz_stream_encode(data.data(), n, histogram.data(), stream.data(), stream_size - 1, &written),
                      QZ_DST_TOO_SMALL);
        }
        // The cuts below need a stream of some length; for the empty input, stream_size - 4 would
        // wrap round to a huge number.
        if (n < 100) continue;
        // Cut short and changed: the prefix the loop decodes, with its fault.
        for (size_t cut : {size_t(0), size_t(12), stream_size / 2, stream_size - 4}) {
            std::vector<uint32_t> c(n);
            // Puts the counts back together from their little-endian bytes for the codec's loop:
            // 44, 1, 0, 0 gives 44 + 256 = 300. The top byte is widened to unsigned first, because
            // shifting it by 24 as an int could reach the sign bit.
            for (uint32_t k = 0; k < n; k++)
                c[k] = histogram[4 * k] | histogram[4 * k + 1] << 8 | histogram[4 * k + 2] << 16 |
                       uint32_t(histogram[4 * k + 3]) << 24;
            Bytes loop_out(n);
            decode_result d = decode_run(c.data(), n, stream.data(), uint32_t(cut), loop_out.data(), nullptr);
            ASSERT_NE(d.status, DECODE_COMPLETE);
            // Clears what the full decode left, so that old correct bytes cannot pass for the
            // prefix of this one.
            std::fill(back.begin(), back.end(), 0);
            qz_status s =
                qz_stream_decode(histogram.data(), histogram.size(), stream.data(), cut, back.data(), n, &written);
            // The loop's early end of stream becomes QZ_TRUNCATED and its other faults
            // QZ_BAD_STREAM; the number of positions decoded must agree as well.
            EXPECT_EQ(s, d.status == DECODE_STREAM_ENDS_EARLY ? QZ_TRUNCATED : QZ_BAD_STREAM) << "cut " << cut;
            EXPECT_EQ(written, d.positions);
            EXPECT_TRUE(std::equal(back.begin(), back.begin() + long(written), data.begin()));
        }
        Bytes uneven = histogram;
        // Changes the first count by exactly one, up or down. The stream itself is whole, so the
        // fault has to be found in the histogram.
        uneven[0] ^= 1;
        EXPECT_EQ(qz_stream_decode(uneven.data(), uneven.size(), stream.data(), stream_size, back.data(), n, &written),
                  QZ_BAD_HISTOGRAM);
        EXPECT_EQ(qz_stream_decode(histogram.data(), histogram.size(), stream.data(), stream_size, back.data(), n - 1,
                                   &written),
                  QZ_DST_TOO_SMALL);
    }
}

}  // namespace

namespace {

// The library's costs are the codec's, and refuse what it refuses.
TEST(Api, PositionCostsAreTheModels) {
    Bytes data = text_of(5000);
    std::vector<double> bits(data.size()), want(data.size());
    ASSERT_EQ(qz_position_costs(data.data(), data.size(), bits.data()), QZ_OK);
    std::vector<uint32_t> counts(data.size());
    ASSERT_EQ(position_costs(data.data(), uint32_t(data.size()), counts.data(), want.data()).status, COSTS_COMPLETE);
    // Compared for exact equality, without a tolerance: the library must give the very same
    // doubles as the codec.
    EXPECT_EQ(bits, want);
    // With a size of 0 neither pointer is needed; with any data, as in the next call, a null input
    // is refused.
    EXPECT_EQ(qz_position_costs(nullptr, 0, nullptr), QZ_OK);
    EXPECT_EQ(qz_position_costs(nullptr, 5, bits.data()), QZ_BAD_PARAMETER);
    // The size claims 2^29 bytes where only 5000 exist, so the call must refuse it before reading
    // the data or writing a cost.
    EXPECT_EQ(qz_position_costs(data.data(), size_t(1) << 29, bits.data()), QZ_TOO_LARGE);
}

}  // namespace

#if defined(__x86_64__) || defined(__i386__)
#include <cfenv>

namespace {

// Reads the control word of the calling thread. The volatile asm keeps the compiler from reusing
// an earlier reading, which would hide a change made by the call in between.
uint16_t x87_control_word() {
    uint16_t cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}

void set_x87_control_word(uint16_t cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }

// The coder sets its own x87 control word and rounding mode on the thread
// it runs on; the calls give the caller's back, so that the program's own
// long double arithmetic and printf's rounding of it are as they were.
TEST(Api, TheCallersFloatingPointModesAreKept) {
    const uint16_t before = 0x037F;  // the default: 64-bit precision, to nearest
    // Sets a known start, so the result does not hang on what the platform or an earlier test left
    // in the register.
    set_x87_control_word(before);
    ASSERT_EQ(std::fegetround(), FE_TONEAREST);
    Bytes data = text_of(30000), packed(qz_compress_bound(data.size())), back(data.size());
    Bytes histogram(4 * data.size()), stream(qz_stream_bound(data.size()));
    // The control word belongs to each thread, so the test asks for a single one instead of
    // letting other threads do the coding, where a change would not show here.
    qz_params one{1, 0};
    size_t size = 0, stream_size = 0, written = 0;
    ASSERT_EQ(qz_compress(data.data(), data.size(), packed.data(), packed.size(), &size, &one), QZ_OK);
    // Checked after each call, not once at the end, so a failure names the call that did not
    // restore the word.
    EXPECT_EQ(x87_control_word(), before) << "after qz_compress";
    ASSERT_EQ(qz_decompress(packed.data(), size, back.data(), back.size(), &written, &one), QZ_OK);
    EXPECT_EQ(x87_control_word(), before) << "after qz_decompress";
    ASSERT_EQ(qz_stream_encode(data.data(), data.size(), histogram.data(), stream.data(), stream.size(), &stream_size),
              QZ_OK);
    EXPECT_EQ(x87_control_word(), before) << "after qz_stream_encode";
    ASSERT_EQ(qz_stream_decode(histogram.data(), histogram.size(), stream.data(), stream_size, back.data(), back.size(),
                               &written),
              QZ_OK);
    EXPECT_EQ(x87_control_word(), before) << "after qz_stream_decode";
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

}  // namespace
#endif
