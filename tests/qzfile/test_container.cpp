// Guards the qz file: round trips of every kind of input through the
// pipelines on one thread and on several, and a clear status, never a
// crash, an over-read or a wrong byte written, for every damage to a file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "corpus.h"
#include "fixtures.h"
#include "histogram/histogram_code.h"
#include "qzfile/container.h"
#include "qzfile/stdio_bytes.h"
#include "transform/bwt.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes& data, uint32_t block_size = QZ_DEFAULT_BLOCK_SIZE, uint32_t threads = 1,
               qz_stats* stats = nullptr, uint32_t segment_size = 0) {
    FILE* in = file_of(data);
    FILE* out = std::tmpfile();
    qz_options options{block_size, threads, segment_size};
    qz_result r = qz_compress_file(in, out, &options, nullptr, stats);
    EXPECT_EQ(r.status, QZ_OK) << qz_status_string(r.status);
    Bytes packed = contents(out);
    std::fclose(in);
    std::fclose(out);
    return packed;
}

struct Unpacked {
    qz_result result;
    Bytes bytes;
};

// The same from memory, which the damage tables, running thousands of
// files through the pipelines, need for speed.
FILE* memory_file_of(const Bytes& b) {
    static uint8_t none;
    return fmemopen(b.empty() ? &none : const_cast<uint8_t*>(b.data()), b.size(), "r");
}

// Decompresses from in (and closes it) into memory.
Unpacked decompress_from(FILE* in, uint32_t threads) {
    char* written = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&written, &size);
    Unpacked u;
    u.result = qz_decompress_file(in, out, threads, nullptr, nullptr);
    std::fclose(in);
    std::fclose(out);
    u.bytes.assign(written, written + size);
    std::free(written);
    return u;
}

Unpacked decompress(const Bytes& packed, uint32_t threads = 1) {
    return decompress_from(memory_file_of(packed), threads);
}

qz_status test_only(const Bytes& packed) {
    FILE* in = file_of(packed);
    qz_result r = qz_decompress_file(in, nullptr, 1, nullptr, nullptr);
    std::fclose(in);
    return r.status;
}

Bytes text_of(size_t n) {
    Bytes one = corpus::english(), out;
    while (out.size() < n) out.insert(out.end(), one.begin(), one.end());
    out.resize(n);
    return out;
}

// Under the cross build's emulator a second thread never starts (a
// program that only starts one and waits on a condition variable spins
// for ever there), so the suite stays on one thread there.
#if QZ_EMULATED
constexpr uint32_t SEVERAL_THREADS = 1;
#else
constexpr uint32_t SEVERAL_THREADS = 4;
#endif

TEST(Container, RoundTrips) {
    Bytes all_values(256 * 16);
    for (size_t i = 0; i < all_values.size(); i++) all_values[i] = uint8_t(i * 131 + i / 256);
    struct Case {
        const char* what;
        Bytes data;
        uint32_t block_size;
        uint32_t segment_size = 0;
    } cases[] = {
        {"empty", {}, QZ_DEFAULT_BLOCK_SIZE},
        {"one byte", {0x42}, QZ_DEFAULT_BLOCK_SIZE},
        {"one value repeated", Bytes(20000, 'a'), QZ_DEFAULT_BLOCK_SIZE},
        {"all 256 values", all_values, QZ_DEFAULT_BLOCK_SIZE},
        {"text", text_of(12000), QZ_DEFAULT_BLOCK_SIZE},
        {"binary", corpus::made_up_binary(10000), QZ_DEFAULT_BLOCK_SIZE},
        {"incompressible", corpus::random_bytes(8000, 256, 9), QZ_DEFAULT_BLOCK_SIZE},
        {"several blocks, the last one short", text_of(6 * 1024 + 77), 1024},
        {"blocks of exactly the block size", text_of(4 * 2048), 2048},
        {"blocks of several segments, the last one short", text_of(9000), 4096, 1000},
        {"segments that divide the block", corpus::made_up_binary(8192), 4096, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t threads : {1u, SEVERAL_THREADS}) {
            qz_stats stats;
            Bytes packed = compress(c.data, c.block_size, threads, &stats, c.segment_size);
            EXPECT_EQ(stats.original_bytes, c.data.size());
            EXPECT_EQ(stats.compressed_bytes, packed.size());
            ASSERT_GE(packed.size(), 4u);
            EXPECT_EQ(std::memcmp(packed.data(), QZ_MAGIC, 4), 0);
            // The same file whatever the number of threads.
            if (threads != 1) {
                EXPECT_EQ(packed, compress(c.data, c.block_size, 1, nullptr, c.segment_size));
            }
            Unpacked u = decompress(packed, threads);
            EXPECT_EQ(u.result.status, QZ_OK) << qz_status_string(u.result.status);
            EXPECT_EQ(u.bytes, c.data);
            EXPECT_EQ(test_only(packed), QZ_OK);
            FILE* f = file_of(packed);
            qz_stats listed;
            EXPECT_EQ(qz_list_file(f, &listed).status, QZ_OK);
            std::fclose(f);
            EXPECT_EQ(listed.original_bytes, c.data.size());
            EXPECT_EQ(listed.blocks, stats.blocks);
            EXPECT_EQ(listed.histogram_bytes, stats.histogram_bytes);
        }
    }
    // Incompressible bytes are stored: at most a few bytes a block over.
    Bytes random = corpus::random_bytes(40000, 256, 4);
    EXPECT_LE(compress(random).size(), random.size() + 40);
}

// Two files one after the other decompress as their concatenation.
TEST(Container, ConcatenatedFiles) {
    Bytes a = text_of(3000), b = corpus::made_up_binary(2000);
    Bytes packed = compress(a), second = compress(b);
    packed.insert(packed.end(), second.begin(), second.end());
    Unpacked u = decompress(packed);
    EXPECT_EQ(u.result.status, QZ_OK);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(u.bytes, both);
}

// Files of every kind the compressor writes, small enough that a test can
// damage each of their bytes: stored and coded blocks, one block and
// several, one segment a block and several.
struct Kind {
    const char* what;
    Bytes data;
    uint32_t block_size, segment_size;
    uint64_t blocks, stored_blocks;  // what the compressor makes of it
};

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A stored block, a coded one of four segments and a short stored one.
Kind mixed_blocks() {
    return {"stored, coded and stored blocks, the coded one of several segments",
            joined({corpus::random_bytes(1024, 256, 8), text_of(1024), corpus::random_bytes(300, 256, 9)}),
            1024,
            300,
            3,
            2};
}

std::vector<Kind> kinds_of_file() {
    return {
        {"a stored block", corpus::random_bytes(1500, 256, 3), 2048, 0, 1, 1},
        {"one value repeated, three blocks", Bytes(5000, 'a'), 2048, 0, 3, 0},
        mixed_blocks(),
        {"text in one block", text_of(2500), QZ_DEFAULT_BLOCK_SIZE, 0, 1, 0},
        {"text and a run, blocks of several segments, the last one short", joined({text_of(3000), Bytes(500, 'z')}),
         2048, 700, 2, 0},
    };
}

Bytes compress_kind(const Kind& k) {
    qz_stats stats;
    Bytes packed = compress(k.data, k.block_size, 1, &stats, k.segment_size);
    EXPECT_EQ(stats.blocks, k.blocks) << k.what;
    EXPECT_EQ(stats.stored_blocks, k.stored_blocks) << k.what;
    return packed;
}

// Where the fields of a file that the compressor wrote (one member) lie:
// each block's varints, payload and checksum, and the end mark.
struct Place {
    size_t at, size;
};

struct BlockPlace {
    size_t start;  // its length field
    uint8_t kind;
    // Its length; for a coded block then its primary, anchors, segment
    // count and each segment's length, histogram size and stream size.
    std::vector<Place> varints;
    size_t payload_at, checksum_at, end;
};

struct FilePlaces {
    std::vector<BlockPlace> blocks;
    size_t end_mark_at;
};

uint64_t varint_at(const Bytes& file, size_t* at) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        uint8_t b = file.at((*at)++);
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
}

FilePlaces places_of(const Bytes& file) {
    FilePlaces places;
    size_t at = 13;
    auto varint = [&](BlockPlace* b) {
        size_t from = at;
        uint64_t v = varint_at(file, &at);
        b->varints.push_back({from, at - from});
        return v;
    };
    for (;;) {
        BlockPlace b;
        b.start = at;
        uint64_t n = varint(&b);
        if (n == 0) {
            places.end_mark_at = b.start;
            return places;
        }
        b.kind = file.at(at++);
        uint64_t payload = n;
        if (b.kind == 0) {
            varint(&b);
            for (uint32_t a = 0; a < bwt_anchor_count(uint32_t(n)); a++) varint(&b);
            uint64_t segments = varint(&b);
            payload = 0;
            for (uint64_t k = 0; k < segments; k++) {
                varint(&b);
                payload += varint(&b);
                payload += varint(&b);
            }
        }
        b.payload_at = at;
        b.checksum_at = at + payload;
        b.end = at = b.checksum_at + 4;
        places.blocks.push_back(b);
    }
}

// What a decompression that fails may have written: the input's first k
// blocks, k being the block it names (every block when the whole's
// checksum fails, which is checked once they have all been written).
testing::AssertionResult wrote_only_blocks_before(const Unpacked& u, const Bytes& data, uint32_t block_size) {
    if (u.result.status == QZ_OK) return testing::AssertionFailure() << "refused nothing";
    uint64_t blocks = (data.size() + block_size - 1) / block_size;
    uint64_t k = u.result.status == QZ_FILE_CHECKSUM ? blocks : std::min(u.result.block, blocks);
    size_t n = std::min(data.size(), size_t(k) * block_size);
    if (u.bytes.size() != n || !std::equal(u.bytes.begin(), u.bytes.end(), data.begin()))
        return testing::AssertionFailure() << qz_status_string(u.result.status) << " at block " << u.result.block
                                           << ", but " << u.bytes.size() << " bytes written, not the first " << n;
    return testing::AssertionSuccess();
}

// An input read as from a pipe, which cannot seek, and which fails (as a
// disk or a network can) once fails_after bytes have been read.
struct Source {
    Bytes bytes;
    size_t at, fails_after;
};

constexpr int SOURCE_ERRNO = ENOLINK;

ssize_t source_read(void* cookie, char* to, size_t n) {
    Source* s = static_cast<Source*>(cookie);
    if (s->at >= s->fails_after) {
        errno = SOURCE_ERRNO;
        return -1;
    }
    size_t part = std::min(n, std::min(s->bytes.size(), s->fails_after) - s->at);
    if (part > 0) std::memcpy(to, s->bytes.data() + s->at, part);
    s->at += part;
    return ssize_t(part);
}

int source_close(void* cookie) {
    delete static_cast<Source*>(cookie);
    return 0;
}

FILE* source_of(const Bytes& bytes, size_t fails_after = SIZE_MAX) {
    cookie_io_functions_t io = {source_read, nullptr, nullptr, source_close};
    return fopencookie(new Source{bytes, 0, fails_after}, "r", io);
}

qz_result list(FILE* in) {
    qz_stats stats;
    qz_result r = qz_list_file(in, &stats);
    std::fclose(in);
    return r;
}

// qz_list reads every field that qz_decompress reads and decodes nothing:
// it refuses what the fields show, with the decompressor's status and
// block, whether it seeks past the payloads or reads them, and lets
// through only what decoding finds (a histogram or a code stream that does
// not decode, a block's or the whole's checksum), which the decompressor
// may also find in a block before the one that qz_list names.
testing::AssertionResult list_agrees(const Bytes& file, const qz_result& decompressed) {
    qz_result listed = list(memory_file_of(file)), piped = list(source_of(file));
    if (piped.status != listed.status || piped.block != listed.block)
        return testing::AssertionFailure()
               << "qz_list: " << qz_status_string(listed.status) << " at block " << listed.block << ", from a pipe "
               << qz_status_string(piped.status) << " at block " << piped.block;
    qz_status d = decompressed.status;
    bool decoding_fault = d == QZ_BAD_HISTOGRAM || d == QZ_BAD_STREAM || d == QZ_BLOCK_CHECKSUM;
    bool agree = listed.status == QZ_OK ? d == QZ_OK || decoding_fault || d == QZ_FILE_CHECKSUM
                                        : (d == listed.status && decompressed.block == listed.block) ||
                                              (decoding_fault && decompressed.block < listed.block);
    if (agree) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "qz_list: " << qz_status_string(listed.status) << " at block " << listed.block
                                       << ", qz_decompress: " << qz_status_string(d) << " at block "
                                       << decompressed.block;
}

// Every single-byte change of a file of each kind is caught, by a field
// check or a checksum, and nothing unverified is written; every truncation
// is refused as one; and qz_list refuses what it can see of them. Each byte of the
// headers and checksums takes three changes (its low bit, all its bits,
// another pattern); a payload's bytes, alike in what reads them, one each,
// in turn.
TEST(Container, EveryDamageIsCaught) {
    std::mt19937 rng(5);
    for (const Kind& k : kinds_of_file()) {
        SCOPED_TRACE(k.what);
        Bytes packed = compress_kind(k);
        FilePlaces places = places_of(packed);
        std::vector<bool> in_payload(packed.size());
        for (const BlockPlace& b : places.blocks)
            std::fill(in_payload.begin() + long(b.payload_at), in_payload.begin() + long(b.checksum_at), true);
        for (size_t i = 0; i < packed.size(); i++) {
            uint8_t changes[3] = {0x01, 0xFF, uint8_t(2 + rng() % 253)};
            for (int c = 0; c < 3; c++) {
                if (in_payload[i] && c != int(i % 3)) continue;
                Bytes damaged = packed;
                damaged[i] ^= changes[c];
                Unpacked u = decompress(damaged);
                ASSERT_TRUE(wrote_only_blocks_before(u, k.data, k.block_size))
                    << "byte " << i << " ^ " << int(changes[c]);
                ASSERT_TRUE(list_agrees(damaged, u.result)) << "byte " << i << " ^ " << int(changes[c]);
            }
        }
        for (size_t size = 0; size < packed.size(); size++) {
            Bytes cut(packed.begin(), packed.begin() + long(size));
            Unpacked u = decompress(cut);
            ASSERT_EQ(u.result.status, size == 0 ? QZ_NOT_QZ : QZ_TRUNCATED) << "cut to " << size;
            ASSERT_TRUE(wrote_only_blocks_before(u, k.data, k.block_size)) << "cut to " << size;
            ASSERT_TRUE(list_agrees(cut, u.result)) << "cut to " << size;
        }
    }
}

// A file header and one coded block, built field by field, so that each
// field can be set out of range.
struct Block {
    uint32_t length, primary, histogram_size, stream_size;
    Bytes payload;
};

void put_varint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(uint8_t(v) | 0x80);
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

// A file header with its checksum right.
Bytes file_header(uint8_t version, uint32_t block_size) {
    Bytes f(QZ_MAGIC, QZ_MAGIC + 4);
    f.push_back(version);
    for (int i = 0; i < 4; i++) f.push_back(uint8_t(block_size >> (8 * i)));
    uint32_t check = XXH32(f.data(), f.size(), 0);
    for (int i = 0; i < 4; i++) f.push_back(uint8_t(check >> (8 * i)));
    return f;
}

Bytes file_with_block(uint32_t block_size, uint8_t kind, const std::vector<uint64_t>& fields, const Bytes& payload) {
    Bytes f = file_header(uint8_t(QZ_FORMAT_VERSION), block_size);
    put_varint(f, fields[0]);
    f.push_back(kind);
    for (size_t i = 1; i < fields.size(); i++) put_varint(f, fields[i]);
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), 4, 0);  // a checksum
    put_varint(f, 0);
    return f;
}

TEST(Container, BadFieldsAreNamed) {
    Bytes run37 = fixture::le_bytes(fixture::RUN37_WORDS);
    Bytes raw_histogram = fixture::le_bytes(fixture::RUN37_COUNTS);
    Bytes header_only(QZ_MAGIC, QZ_MAGIC + 4);
    header_only.push_back(uint8_t(QZ_FORMAT_VERSION));
    struct Case {
        const char* what;
        Bytes file;
        qz_status status;
    } cases[] = {
        {"empty file", {}, QZ_NOT_QZ},
        {"wrong magic", {'Q', 'Z', 1, 2, 3, 4, 5, 6, 7, 8}, QZ_NOT_QZ},
        {"a raw code stream", run37, QZ_NOT_QZ},
        {"a raw histogram", raw_histogram, QZ_NOT_QZ},
        {"magic alone", Bytes(QZ_MAGIC, QZ_MAGIC + 4), QZ_TRUNCATED},
        {"another version", file_header(2, 1 << 20), QZ_BAD_VERSION},
        {"block size too small", file_header(1, QZ_MIN_BLOCK_SIZE - 1), QZ_BAD_HEADER},
        {"block size too large", file_header(1, QZ_MAX_BLOCK_SIZE + 1), QZ_BAD_HEADER},
        {"header checksum wrong", Bytes{QZ_MAGIC[0], QZ_MAGIC[1], QZ_MAGIC[2], QZ_MAGIC[3], 1, 0, 0, 16, 0, 1, 2, 3, 4},
         QZ_BAD_HEADER},
        {"block longer than the block size", file_with_block(1024, 1, {1025}, Bytes(1025, 'x')), QZ_BAD_BLOCK},
        {"unknown block kind", file_with_block(1024, 7, {10}, Bytes(10, 'x')), QZ_BAD_BLOCK},
        {"primary index 0", file_with_block(1024, 0, {37, 0, 1, 37, 3, 28}, Bytes(31, 0)), QZ_BAD_BLOCK},
        {"primary index past the block", file_with_block(1024, 0, {37, 38, 1, 37, 3, 28}, Bytes(31, 0)), QZ_BAD_BLOCK},
        {"no segments", file_with_block(1024, 0, {37, 1, 0}, {}), QZ_BAD_BLOCK},
        {"segments short of the block", file_with_block(1024, 0, {37, 1, 1, 36, 3, 28}, Bytes(31, 0)), QZ_BAD_BLOCK},
        {"segments past the block", file_with_block(1024, 0, {37, 1, 2, 30, 3, 28, 8, 3, 28}, Bytes(62, 0)),
         QZ_BAD_BLOCK},
        {"an empty segment", file_with_block(1024, 0, {37, 1, 2, 0, 3, 28, 37, 3, 28}, Bytes(62, 0)), QZ_BAD_BLOCK},
        {"stream not whole words", file_with_block(1024, 0, {37, 1, 1, 37, 3, 27}, Bytes(30, 0)), QZ_BAD_BLOCK},
        {"stream longer than a segment's can be", file_with_block(1024, 0, {37, 1, 1, 37, 3, 4 * 41}, Bytes(167, 0)),
         QZ_BAD_BLOCK},
        {"lengths larger than the file", file_with_block(1024, 0, {1000, 1, 1, 1000, 100, 4000}, Bytes(20, 0)),
         QZ_TRUNCATED},
        {"stored block larger than the file", file_with_block(1024, 1, {1000}, Bytes(10, 'x')), QZ_TRUNCATED},
        {"a varint that does not end", file_with_block(1024, 0, {0xFFFFFFFFFFull}, {}), QZ_BAD_BLOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Unpacked u = decompress(c.file);
        EXPECT_EQ(u.result.status, c.status) << qz_status_string(u.result.status);
        EXPECT_TRUE(u.bytes.empty());
    }
}

// A histogram whose counts do not add up, inside a file whose fields are
// otherwise right, is refused as such.
TEST(Container, HistogramThatDoesNotAddUp) {
    Bytes data = text_of(2000);
    Bytes packed = compress(data);
    // Find the coded block's fields after the 13-byte header: length, kind,
    // primary, the segment count and the segment's length, histogram size
    // and stream size.
    size_t at = 13;
    auto varint = [&](size_t* p) {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            uint8_t b = packed[(*p)++];
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
    };
    ASSERT_EQ(varint(&at), data.size());
    ASSERT_EQ(packed[at++], 0);  // coded
    varint(&at);                 // primary; below 4096 bytes no anchors follow
    ASSERT_EQ(varint(&at), 1u);  // one segment
    ASSERT_EQ(varint(&at), data.size());
    uint64_t histogram_size = varint(&at);
    varint(&at);
    // Any change to the histogram code is refused before the stream is
    // decoded, or the stream then fails; never a checksum passed.
    for (size_t i = at; i < at + histogram_size; i++) {
        Bytes damaged = packed;
        damaged[i] ^= 0x10;
        qz_status s = decompress(damaged).result.status;
        EXPECT_TRUE(s == QZ_BAD_HISTOGRAM || s == QZ_BAD_STREAM || s == QZ_BLOCK_CHECKSUM) << i;
    }
}

// A coded block holds, for each segment, the code stream that qz_e writes
// for that segment of the transform, bit for bit, and a histogram that
// expands to the one qz_e writes; the decoding loop that qz_d runs gives
// the segment back from them.
TEST(Container, SegmentsAreTheCodeStreamsOfTheTransform) {
    Bytes data = text_of(5000);
    const uint32_t segment = 2000;
    Bytes packed = compress(data, QZ_DEFAULT_BLOCK_SIZE, 1, nullptr, segment);
    std::vector<int32_t> suffixes(data.size());
    Bytes transform(data.size());
    uint32_t primary = bwt_forward(data.data(), transform.data(), uint32_t(data.size()), suffixes.data());
    size_t at = 13;
    auto varint = [&]() {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            uint8_t b = packed[at++];
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
    };
    ASSERT_EQ(varint(), data.size());
    ASSERT_EQ(packed[at++], 0);  // coded
    EXPECT_EQ(varint(), primary);
    ASSERT_EQ(varint(), 3u);  // segments of 2000, 2000 and 1000
    uint64_t sizes[3][3];
    for (auto& f : sizes)
        for (uint64_t& v : f) v = varint();
    for (uint32_t k = 0; k < 3; k++) {
        SCOPED_TRACE("segment " + std::to_string(k));
        uint32_t n = uint32_t(sizes[k][0]);
        ASSERT_EQ(n, k < 2 ? segment : 1000u);
        const uint8_t* part = transform.data() + k * segment;
        std::vector<uint32_t> counts(n), want_counts(n), words(encoded_words_capacity(n));
        ASSERT_EQ(decode_histogram(packed.data() + at, sizes[k][1], n, counts.data()), HISTOGRAM_COMPLETE);
        at += sizes[k][1];
        encode_result e = encode_run(part, n, want_counts.data(), words.data(), nullptr);
        ASSERT_EQ(e.status, ENCODE_COMPLETE);
        EXPECT_EQ(counts, want_counts);
        Bytes stream(packed.begin() + long(at), packed.begin() + long(at + sizes[k][2]));
        at += sizes[k][2];
        Bytes qz_e_stream(4 * e.words);
        store_le_words(words.data(), e.words, qz_e_stream.data());
        EXPECT_EQ(stream, qz_e_stream);
        Bytes decoded(n);
        decode_result d = decode_run(counts.data(), n, stream.data(), uint32_t(stream.size()), decoded.data(), nullptr);
        EXPECT_EQ(d.status, DECODE_COMPLETE);
        EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), part));
    }
}

// Offsets at which a cut or a read fault can tell a reader's faults apart:
// every byte of the file header, of each block's fields and checksum and of
// the trailer, and a few of each payload, whose bytes are all alike to the
// reader; the file's length too.
std::vector<size_t> telling_offsets(const Bytes& file) {
    FilePlaces places = places_of(file);
    std::vector<size_t> offsets;
    for (size_t at = 0; at < 13; at++) offsets.push_back(at);
    for (const BlockPlace& b : places.blocks) {
        for (size_t at = b.start; at <= b.payload_at + 1; at++) offsets.push_back(at);
        for (size_t at = b.payload_at + 2; at < b.checksum_at - 1; at += 97) offsets.push_back(at);
        for (size_t at = b.checksum_at - 1; at < b.end; at++) offsets.push_back(at);
    }
    for (size_t at = places.end_mark_at; at <= file.size(); at++) offsets.push_back(at);
    return offsets;
}

// Under the cross build's emulator, one thread (see SEVERAL_THREADS).
#if QZ_EMULATED
constexpr uint32_t MANY_THREADS = 1;
#else
constexpr uint32_t MANY_THREADS = 8;
#endif

// Bytes after a whole file that do not start another are refused, once
// every block of the file has been verified and written; a second file's
// start that goes wrong is that file's fault.
TEST(Container, StrayBytesAfterTheEnd) {
    Bytes data = text_of(2500);
    Bytes packed = compress(data, 1024);
    Bytes magic(QZ_MAGIC, QZ_MAGIC + 4);
    struct Case {
        const char* what;
        Bytes after;
        qz_status status;
    } cases[] = {
        {"one byte", {0x00}, QZ_TRAILING_GARBAGE},
        {"three bytes", {'q', 'z', '\n'}, QZ_TRAILING_GARBAGE},
        {"ten bytes", Bytes(10, 0xD1), QZ_TRAILING_GARBAGE},
        {"zero padding", Bytes(512, 0), QZ_TRAILING_GARBAGE},
        {"the magic's first byte", Bytes(magic.begin(), magic.begin() + 1), QZ_TRAILING_GARBAGE},
        {"the magic's first two bytes", Bytes(magic.begin(), magic.begin() + 2), QZ_TRAILING_GARBAGE},
        {"the magic's first three bytes", Bytes(magic.begin(), magic.begin() + 3), QZ_TRAILING_GARBAGE},
        {"the magic and then a different byte", joined({Bytes(magic.begin(), magic.begin() + 3), {0x00}}),
         QZ_TRAILING_GARBAGE},
        {"a magic alone", magic, QZ_TRUNCATED},
        {"a file header with a wrong check", joined({magic, Bytes(9, 0)}), QZ_BAD_HEADER},
        {"a file header alone", file_header(uint8_t(QZ_FORMAT_VERSION), 1024), QZ_TRUNCATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = joined({packed, c.after});
        Unpacked u = decompress(file);
        EXPECT_EQ(u.result.status, c.status) << qz_status_string(u.result.status);
        EXPECT_EQ(u.result.block, 3u);
        EXPECT_EQ(u.bytes, data);
        qz_result listed = list(memory_file_of(file));
        EXPECT_EQ(listed.status, c.status) << qz_status_string(listed.status);
        EXPECT_EQ(listed.block, 3u);
    }
}

// A file cut anywhere fails at the same place on one thread and on
// several, where blocks are read ahead of the one being decoded: the same
// status, the same block named, the same blocks written before it; so
// does one whose decoding fails before the cut is reached.
TEST(Container, ThreadsAgreeOnWhereAFileFails) {
    Kind k = mixed_blocks();
    Bytes packed = compress_kind(k);
    FilePlaces places = places_of(packed);
    ASSERT_EQ(places.blocks.size(), 3u);
    ASSERT_EQ(places.blocks[1].kind, 0);
    Bytes damaged = packed;
    size_t damaged_at = places.blocks[1].checksum_at - 3;  // in the last segment's code stream
    damaged[damaged_at] ^= 0x20;
    for (const Bytes* file : {&packed, &damaged}) {
        for (size_t size : telling_offsets(*file)) {
            if (file == &damaged && size <= damaged_at) continue;
            Bytes cut(file->begin(), file->begin() + long(size));
            Unpacked one = decompress(cut, 1), many = decompress(cut, MANY_THREADS);
            ASSERT_EQ(many.result.status, one.result.status) << "cut to " << size;
            ASSERT_EQ(many.result.block, one.result.block) << "cut to " << size;
            ASSERT_EQ(many.bytes, one.bytes) << "cut to " << size;
            if (file == &damaged) {
                ASSERT_EQ(one.result.block, 1u) << "cut to " << size;
                ASSERT_TRUE(wrote_only_blocks_before(one, k.data, k.block_size)) << "cut to " << size;
            }
        }
    }
}

// A read that fails, wherever it happens, fails the run with the reason
// the system gave, once the blocks read whole before it are written, on
// one thread and on several: a block read ahead of the fault and still
// decoding is not lost.
TEST(Container, ReadFaultKeepsTheBlocksBefore) {
    Kind k = mixed_blocks();
    Bytes packed = compress_kind(k);
    FilePlaces places = places_of(packed);
    for (size_t fault : telling_offsets(packed)) {
        uint64_t whole_blocks = 0;
        for (const BlockPlace& b : places.blocks) whole_blocks += b.end <= fault;
        for (uint32_t threads : {1u, MANY_THREADS}) {
            Unpacked u = decompress_from(source_of(packed, fault), threads);
            ASSERT_EQ(u.result.status, QZ_READ_FAILED) << "fault at " << fault << ", threads " << threads;
            EXPECT_EQ(u.result.sys_errno, SOURCE_ERRNO);
            ASSERT_EQ(u.result.block, whole_blocks) << "fault at " << fault << ", threads " << threads;
            ASSERT_TRUE(wrote_only_blocks_before(u, k.data, k.block_size))
                << "fault at " << fault << ", threads " << threads;
        }
        qz_result listed = list(source_of(packed, fault));
        ASSERT_EQ(listed.status, QZ_READ_FAILED) << "fault at " << fault;
        ASSERT_EQ(listed.block, whole_blocks) << "fault at " << fault;
    }
}

// Field writers for the crafted files below.
void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

Bytes varint_of(uint64_t v) {
    Bytes out;
    put_varint(out, v);
    return out;
}

// A ten-byte varint of 2^64 + v (v < 2^63): its last byte 2, whose bit
// lies past the 64 a value holds.
Bytes varint_past_64_bits(uint64_t v) {
    Bytes out;
    for (int i = 0; i < 9; i++) out.push_back(uint8_t(v >> (7 * i) & 0x7F) | 0x80);
    out.push_back(0x02);
    return out;
}

// A block's bytes followed by its checksum: of those bytes, then of the
// bytes it decodes to.
Bytes sealed(Bytes block, const Bytes& decoded) {
    Bytes covered = joined({block, decoded});
    put_u32(block, XXH32(covered.data(), covered.size(), 0));
    return block;
}

// A whole file: its header, blocks, the end mark, the length field as
// given and the whole's checksum of data.
Bytes file_of_blocks(uint32_t block_size, const Bytes& blocks, const Bytes& length, const Bytes& data) {
    Bytes f = joined({file_header(uint8_t(QZ_FORMAT_VERSION), block_size), blocks, {0}, length});
    uint64_t whole = XXH64(data.data(), data.size(), 0);
    for (int i = 0; i < 8; i++) f.push_back(uint8_t(whole >> (8 * i)));
    return f;
}

// Fields whose sum or value lies past what their bits hold, wrapping to a
// value that would pass (a block's segments adding up to its length, a
// length that matches), and fields past a bound that a wrong bound would
// let through: each is refused as the damaged field it is, before
// anything reads or writes by it.
TEST(Container, FieldsPastTheirBoundsAreRefused) {
    Bytes ten(10, 'x');
    Bytes stored_ten = sealed(joined({varint_of(10), {1}, ten}), ten);
    // A coded block's fields up to its segment count: length, kind, primary
    // and, from 256 KiB, the anchors.
    auto coded = [](uint32_t n, uint32_t primary, const std::vector<uint64_t>& anchors) {
        Bytes b = joined({varint_of(n), {0}, varint_of(primary)});
        for (uint64_t a : anchors) put_varint(b, a);
        return b;
    };
    const uint32_t big = QZ_MAX_BLOCK_SIZE;
    // 1025 segments of the whole block: 2^32 + big in all, big in 32 bits.
    Bytes wrapping_segments = joined({coded(big, 1, std::vector<uint64_t>(15, 0)), varint_of(1025)});
    for (int k = 0; k < 1025; k++) wrapping_segments = joined({wrapping_segments, varint_of(big), {1, 12}});
    wrapping_segments = joined({wrapping_segments, Bytes(1025 * 13 + 4, 0)});
    // Two segments, the first of one position, its histogram or its stream
    // longer than one position's can be, though not than the block's.
    uint32_t short_histogram = uint32_t(histogram_code_bound(1)) + 1, short_stream = 4 * (1 + 3) + 4;
    Bytes long_histogram = joined({coded(1000, 1, {}),
                                   {2, 1},
                                   varint_of(short_histogram),
                                   {12},
                                   varint_of(999),
                                   {20, 12},
                                   Bytes(short_histogram + 12 + 20 + 12 + 4, 0)});
    Bytes long_stream = joined({coded(1000, 1, {}),
                                {2, 1, 5},
                                varint_of(short_stream),
                                varint_of(999),
                                {20, 12},
                                Bytes(5 + short_stream + 20 + 12 + 4, 0)});
    std::vector<uint64_t> anchors(15, 7);
    anchors[7] = 262144;
    Bytes anchor_past = joined({coded(262144, 262144, anchors), {1}, varint_of(262144), {20, 12}, Bytes(36, 0)});
    struct Case {
        const char* what;
        Bytes file;
        uint64_t block;
    } cases[] = {
        {"a stored block's length 2^64 + 10",
         file_of_blocks(1024, sealed(joined({varint_past_64_bits(10), {1}, ten}), ten), varint_of(10), ten), 0},
        {"the whole's length 2^64 + 10", file_of_blocks(1024, stored_ten, varint_past_64_bits(10), ten), 1},
        {"segment lengths that add up to 2^32 + the block's length",
         file_of_blocks(big, wrapping_segments, varint_of(big), {}), 0},
        {"a histogram longer than its segment's can be", file_of_blocks(1024, long_histogram, varint_of(1000), {}), 0},
        {"a code stream longer than its segment's can be", file_of_blocks(1024, long_stream, varint_of(1000), {}), 0},
        {"an anchor past the block", file_of_blocks(big, anchor_past, varint_of(262144), {}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t threads : {1u, MANY_THREADS}) {
            Unpacked u = decompress(c.file, threads);
            EXPECT_EQ(u.result.status, QZ_BAD_BLOCK) << qz_status_string(u.result.status);
            EXPECT_EQ(u.result.block, c.block);
            EXPECT_EQ(u.bytes, c.block == 0 ? Bytes() : ten);
        }
        qz_result listed = list(memory_file_of(c.file));
        EXPECT_EQ(listed.status, QZ_BAD_BLOCK) << qz_status_string(listed.status);
        EXPECT_EQ(listed.block, c.block);
    }
}

// The file with the varint at p written as v in the same number of bytes.
Bytes with_varint(Bytes file, Place p, uint64_t v) {
    for (size_t i = 0; i < p.size; i++) {
        EXPECT_TRUE(i + 1 < p.size || v >> (7 * i) < 0x80) << v << " does not fit";
        file[p.at + i] = uint8_t(v >> (7 * i) & 0x7F) | (i + 1 < p.size ? 0x80 : 0);
    }
    return file;
}

// The file with block b's checksum made right for its bytes as they are
// and the bytes it decodes to.
Bytes resealed(Bytes file, size_t b, const Bytes& decoded) {
    BlockPlace place = places_of(file).blocks.at(b);
    Bytes covered(file.begin() + long(place.start), file.begin() + long(place.checksum_at));
    Bytes check = sealed(covered, decoded);
    std::copy(check.end() - 4, check.end(), file.begin() + long(place.checksum_at));
    return file;
}

// A block's checksum covers its header's bytes as well as its payload and
// the bytes it decodes to: a change to a field that leaves the decoded
// bytes as they were is caught by it alone. The same file with that
// block's checksum made right decodes, so that nothing else could have
// caught the change.
TEST(Container, BlockChecksumCoversItsFields) {
    struct Changed {
        std::string what;
        Bytes file;
        size_t block;
    };
    std::vector<Changed> changes;
    // Every varint of every block written a byte longer, with its value.
    Kind mixed = mixed_blocks();
    Bytes packed = compress_kind(mixed);
    FilePlaces places = places_of(packed);
    for (size_t b = 0; b < places.blocks.size(); b++) {
        for (const Place& p : places.blocks[b].varints) {
            Bytes longer = packed;
            longer[p.at + p.size - 1] |= 0x80;
            longer.insert(longer.begin() + long(p.at + p.size), 0x00);
            changes.push_back(
                {"block " + std::to_string(b) + ", the varint at " + std::to_string(p.at) + " a byte longer", longer,
                 b});
        }
    }
    // In a block of one value, every primary index and every anchor in
    // range decode to the same bytes.
    Bytes run(262144, 'r');
    Bytes one_value = compress(run);
    BlockPlace only = places_of(one_value).blocks.at(0);
    ASSERT_EQ(only.varints.size(), 1 + 1 + 15 + 1 + 3u);
    for (size_t field : {1, 2, 9, 16}) {
        Place p = only.varints[field];
        size_t at = p.at;
        uint64_t v = varint_at(one_value, &at);
        uint64_t other = field == 1 ? (v == 1 ? 2 : v - 1) : v ^ 1;
        changes.push_back({"one value repeated, field " + std::to_string(field) + " from " + std::to_string(v) +
                               " to " + std::to_string(other),
                           with_varint(one_value, p, other), 0});
    }
    for (const Changed& c : changes) {
        SCOPED_TRACE(c.what);
        bool is_run = c.what.rfind("one value", 0) == 0;
        const Bytes& data = is_run ? run : mixed.data;
        uint32_t block_size = is_run ? QZ_DEFAULT_BLOCK_SIZE : mixed.block_size;
        Unpacked u = decompress(c.file);
        EXPECT_EQ(u.result.status, QZ_BLOCK_CHECKSUM) << qz_status_string(u.result.status);
        EXPECT_EQ(u.result.block, c.block);
        EXPECT_TRUE(wrote_only_blocks_before(u, data, block_size));
        size_t start = c.block * block_size;
        Bytes decoded(data.begin() + long(start), data.begin() + long(std::min(data.size(), start + block_size)));
        Unpacked right = decompress(resealed(c.file, c.block, decoded));
        EXPECT_EQ(right.result.status, QZ_OK) << qz_status_string(right.result.status);
        EXPECT_EQ(right.bytes, data);
    }
}

// A stored block's bytes are checked by its checksum: one changed, with the
// whole's checksum made right for it, is refused at that block.
TEST(Container, StoredBlockChecksumIsChecked) {
    Kind k = mixed_blocks();
    Bytes packed = compress_kind(k);
    FilePlaces places = places_of(packed);
    for (size_t b : {0, 2}) {
        SCOPED_TRACE("block " + std::to_string(b));
        ASSERT_EQ(places.blocks[b].kind, 1);
        for (size_t offset : {size_t(0), size_t(137), size_t(299)}) {
            Bytes file = packed, data = k.data;
            file[places.blocks[b].payload_at + offset] ^= 0x04;
            data[b * k.block_size + offset] ^= 0x04;
            uint64_t whole = XXH64(data.data(), data.size(), 0);
            for (int i = 0; i < 8; i++) file[file.size() - 8 + i] = uint8_t(whole >> (8 * i));
            Unpacked u = decompress(file);
            EXPECT_EQ(u.result.status, QZ_BLOCK_CHECKSUM) << qz_status_string(u.result.status);
            EXPECT_EQ(u.result.block, b);
            EXPECT_TRUE(wrote_only_blocks_before(u, k.data, k.block_size));
        }
    }
}

// Each segment's histogram code and code stream must be used up exactly: a
// byte more in one segment's histogram code, or a word more in its stream,
// its size saying so, is refused as that part's damage, whichever segment
// of the block it is and whichever thread decodes it.
TEST(Container, EachSegmentIsUsedUpExactly) {
    Kind k = mixed_blocks();
    Bytes packed = compress_kind(k);
    BlockPlace coded = places_of(packed).blocks.at(1);
    ASSERT_EQ(coded.kind, 0);
    // Length, primary and segment count, then three fields a segment.
    ASSERT_EQ(coded.varints.size(), 3 + 3 * 4u);
    for (size_t s = 0; s < 4; s++) {
        for (bool in_stream : {false, true}) {
            SCOPED_TRACE("segment " + std::to_string(s) + (in_stream ? ", its stream" : ", its histogram"));
            size_t payload = coded.payload_at, insert_at = 0;
            Place size_field{};
            for (size_t j = 0; j < 4; j++) {
                Place h = coded.varints[3 + 3 * j + 1], w = coded.varints[3 + 3 * j + 2];
                size_t at = h.at, histogram_size = varint_at(packed, &at), stream_size = varint_at(packed, &at);
                if (j == s) {
                    size_field = in_stream ? w : h;
                    insert_at = payload + histogram_size + (in_stream ? stream_size : 0);
                }
                payload += histogram_size + stream_size;
            }
            size_t at = size_field.at, extra = in_stream ? 4 : 1;
            Bytes file = with_varint(packed, size_field, varint_at(packed, &at) + extra);
            file.insert(file.begin() + long(insert_at), extra, 0);
            for (uint32_t threads : {1u, MANY_THREADS}) {
                Unpacked u = decompress(file, threads);
                EXPECT_EQ(u.result.status, in_stream ? QZ_BAD_STREAM : QZ_BAD_HISTOGRAM)
                    << qz_status_string(u.result.status);
                EXPECT_EQ(u.result.block, 1u);
                EXPECT_TRUE(wrote_only_blocks_before(u, k.data, k.block_size));
            }
        }
    }
}

// The threads running in this process, from /proc.
uint32_t threads_now() {
    uint32_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// An output that notes the most threads seen at any write: the pipelines
// write while all their workers run.
ssize_t note_threads(void* most, const char*, size_t size) {
    uint32_t* m = static_cast<uint32_t*>(most);
    *m = std::max(*m, threads_now());
    return ssize_t(size);
}

// More threads than processors add memory and no speed: a pipeline runs
// one a processor at most, whatever it is asked for.
TEST(Container, ThreadsBeyondTheProcessorsAreNotStarted) {
    if (QZ_EMULATED) GTEST_SKIP() << "threads do not start under the emulator";
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const uint32_t processors = uint32_t(CPU_COUNT(&set));
    for (uint32_t asked : {0u, 1u, 2u, processors, processors + 1, 1024u})
        EXPECT_EQ(qz_threads_to_run(asked), asked == 0 || asked > processors ? processors : asked) << asked;

    const Bytes data = corpus::random_bytes(200000, 16, 17);
    const Bytes packed = compress(data, 4096, 1);
    ASSERT_EQ(threads_now(), 1u);
    for (bool decompressing : {false, true}) {
        SCOPED_TRACE(decompressing ? "decompress" : "compress");
        uint32_t most = 0;
        cookie_io_functions_t io{nullptr, note_threads, nullptr, nullptr};
        FILE* out = fopencookie(&most, "w", io);
        ASSERT_NE(out, nullptr);
        std::setvbuf(out, nullptr, _IONBF, 0);
        FILE* in = file_of(decompressing ? packed : data);
        qz_options options{4096, 1024, 0};
        qz_result r = decompressing ? qz_decompress_file(in, out, 1024, nullptr, nullptr)
                                    : qz_compress_file(in, out, &options, nullptr, nullptr);
        std::fclose(in);
        std::fclose(out);
        EXPECT_EQ(r.status, QZ_OK);
        EXPECT_GE(most, processors > 1 ? 2u : 1u);
        EXPECT_LE(most, 1 + processors);
    }
}

// Under an address-space limit from almost nothing left to plenty, a
// pipeline on several threads ends with a status every time: QZ_NO_THREAD
// where a worker's stack cannot be had, QZ_NO_MEMORY where a buffer
// cannot, never an exception out of the call. Each run is a fresh process
// (qz_limit_run) that gives its status as its exit code; what it wrote
// stays a prefix of whole blocks.
TEST(Container, EveryLimitGivesAStatus) {
    if (QZ_EMULATED) GTEST_SKIP() << "threads do not start under the emulator";
    if (QZ_SANITIZED) GTEST_SKIP() << "the sanitizers' own reservations exceed the limits";
    const uint32_t BLOCK = 1u << 20;
    const Bytes data = corpus::random_bytes(3 * BLOCK, 16, 23);
    const Bytes packed = compress(data, BLOCK, 1);
    char dir[] = "/tmp/qz_limit.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in_path = std::string(dir) + "/in", out_path = std::string(dir) + "/out";
    std::set<int> statuses;
    // The stdio calls (c, d) and the library's buffer calls (C, D).
    for (char mode : {'c', 'd', 'C', 'D'}) {
        const bool decompressing = mode == 'd' || mode == 'D';
        // Every MiB through the range where the buffers run out, whose
        // first failing allocation moves with the limit.
        std::vector<int> limits = {0, 8, 16, 24};
        for (int mib = 28; mib <= 80; mib++) limits.push_back(mib);
        for (int mib : {96, 128, 1024}) limits.push_back(mib);
        for (int extra_mib : limits) {
            SCOPED_TRACE(std::string(1, mode) + " with " + std::to_string(extra_mib) + " MiB more");
            {
                FILE* in = std::fopen(in_path.c_str(), "wb");
                const Bytes& input = decompressing ? packed : data;
                ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), in), input.size());
                std::fclose(in);
            }
            const std::string command = std::string("'") + QZ_LIMIT_RUN + "' " + std::string(1, mode) + " " +
                                        std::to_string(extra_mib) + " 4 " + std::to_string(BLOCK) + " '" + in_path +
                                        "' '" + out_path + "'";
            int raw = std::system(command.c_str());
            ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
            const int status = WEXITSTATUS(raw);
            statuses.insert(status);
            EXPECT_TRUE(status == QZ_OK || status == QZ_NO_MEMORY || status == QZ_NO_THREAD) << status;
            FILE* out = std::fopen(out_path.c_str(), "rb");
            ASSERT_NE(out, nullptr);
            const Bytes written = contents(out);
            std::fclose(out);
            if (decompressing) {
                EXPECT_EQ(written.size() % BLOCK, 0u);
                ASSERT_LE(written.size(), data.size());
                EXPECT_TRUE(std::equal(written.begin(), written.end(), data.begin()));
                if (status == QZ_OK) {
                    EXPECT_EQ(written.size(), data.size());
                }
            } else if (status == QZ_OK) {
                EXPECT_EQ(written, packed);
            }
        }
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    // The limits reach both failures and success.
    EXPECT_TRUE(statuses.count(QZ_OK));
    EXPECT_TRUE(statuses.count(QZ_NO_THREAD));
    EXPECT_TRUE(statuses.count(QZ_NO_MEMORY));
}

}  // namespace
