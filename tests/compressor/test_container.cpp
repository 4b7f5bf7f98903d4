// Guards the qz file: round trips of every kind of input through the
// pipelines on one thread and on several, and a clear status, never a
// crash, an over-read or a wrong byte written, for every damage to a file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compressor/bwt.h"
#include "compressor/container.h"
#include "compressor/histogram_code.h"
#include "core/decode_run.h"
#include "core/encode_run.h"
#include "core/gap_model.h"
#include "corpus.h"
#include "fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An unnamed temporary file holding bytes, positioned at its start.
FILE* file_of(const Bytes& b) {
    FILE* f = std::tmpfile();
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::rewind(f);
    return f;
}

Bytes contents(FILE* f) {
    std::rewind(f);
    Bytes b;
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + got);
    return b;
}

Bytes compress(const Bytes& data, uint32_t block_size = QZ_DEFAULT_BLOCK_SIZE, uint32_t threads = 1,
               qz_stats* stats = nullptr, uint32_t segment_size = 0) {
    FILE* in = file_of(data);
    FILE* out = std::tmpfile();
    qz_options options{block_size, threads, segment_size};
    qz_result r = qz_compress(in, out, &options, nullptr, stats);
    EXPECT_EQ(r.status, QZ_OK) << qz_status_message(r.status);
    Bytes packed = contents(out);
    std::fclose(in);
    std::fclose(out);
    return packed;
}

struct Unpacked {
    qz_result result;
    Bytes bytes;
};

Unpacked decompress(const Bytes& packed, uint32_t threads = 1) {
    FILE* in = file_of(packed);
    FILE* out = std::tmpfile();
    Unpacked u;
    u.result = qz_decompress(in, out, threads, nullptr, nullptr);
    u.bytes = contents(out);
    std::fclose(in);
    std::fclose(out);
    return u;
}

qz_status test_only(const Bytes& packed) {
    FILE* in = file_of(packed);
    qz_result r = qz_decompress(in, nullptr, 1, nullptr, nullptr);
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
            EXPECT_EQ(u.result.status, QZ_OK) << qz_status_message(u.result.status);
            EXPECT_EQ(u.bytes, c.data);
            EXPECT_EQ(test_only(packed), QZ_OK);
            FILE* f = file_of(packed);
            qz_stats listed;
            EXPECT_EQ(qz_list(f, &listed).status, QZ_OK);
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

// Every single-byte change of a small file is caught, by a field check or
// a checksum, and nothing unverified is written; so is every truncation.
TEST(Container, EveryDamageIsCaught) {
    Bytes data = text_of(3000);
    data.insert(data.end(), 500, 'z');
    Bytes packed = compress(data, 2048, 1, nullptr, 700);
    std::mt19937 rng(5);
    for (size_t i = 0; i < packed.size(); i++) {
        Bytes damaged = packed;
        damaged[i] ^= uint8_t(1 + rng() % 255);
        Unpacked u = decompress(damaged);
        ASSERT_NE(u.result.status, QZ_OK) << "byte " << i;
        // What was written is a prefix of the original, whole blocks only
        // (all of them where the damage is in the trailer).
        ASSERT_LE(u.bytes.size(), data.size());
        ASSERT_TRUE(std::equal(u.bytes.begin(), u.bytes.end(), data.begin())) << "byte " << i;
        ASSERT_TRUE(u.bytes.size() % 2048 == 0 || u.bytes.size() == data.size()) << "byte " << i;
    }
    for (size_t size = 0; size < packed.size(); size++) {
        Unpacked u = decompress(Bytes(packed.begin(), packed.begin() + size));
        ASSERT_NE(u.result.status, QZ_OK) << "cut to " << size;
        ASSERT_TRUE(std::equal(u.bytes.begin(), u.bytes.end(), data.begin())) << "cut to " << size;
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
        EXPECT_EQ(u.result.status, c.status) << qz_status_message(u.result.status);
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
        qz_result r = decompressing ? qz_decompress(in, out, 1024, nullptr, nullptr)
                                    : qz_compress(in, out, &options, nullptr, nullptr);
        std::fclose(in);
        std::fclose(out);
        EXPECT_EQ(r.status, QZ_OK);
        EXPECT_GE(most, processors > 1 ? 2u : 1u);
        EXPECT_LE(most, 1 + processors);
    }
}

// The address space this process holds, in bytes.
uint64_t address_space_now() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (f) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

// Under an address-space limit from almost nothing left to plenty, a
// pipeline on several threads ends with a status every time: QZ_NO_THREAD
// where a worker's stack cannot be had, QZ_NO_MEMORY where a buffer
// cannot, never an exception out of the call. Each run is a child process
// that gives its status as its exit code; what it wrote stays a prefix of
// whole blocks.
TEST(Container, EveryLimitGivesAStatus) {
    if (QZ_EMULATED) GTEST_SKIP() << "threads do not start under the emulator";
    if (QZ_SANITIZED) GTEST_SKIP() << "the sanitizers' own reservations exceed the limits";
    const uint32_t BLOCK = 1u << 20;
    const Bytes data = corpus::random_bytes(3 * BLOCK, 16, 23);
    const Bytes packed = compress(data, BLOCK, 1);
    std::set<int> statuses;
    for (bool decompressing : {false, true}) {
        for (uint64_t extra_mib : {0, 16, 32, 40, 48, 56, 64, 80, 128, 1024}) {
            SCOPED_TRACE(std::string(decompressing ? "decompress" : "compress") + " with " + std::to_string(extra_mib) +
                         " MiB more");
            FILE* in = file_of(decompressing ? packed : data);
            FILE* out = std::tmpfile();
            std::fflush(nullptr);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                struct rlimit limit;
                limit.rlim_cur = limit.rlim_max = rlim_t(address_space_now() + (extra_mib << 20));
                setrlimit(RLIMIT_AS, &limit);
                qz_options options{BLOCK, 4, 0};
                qz_result r = decompressing ? qz_decompress(in, out, 4, nullptr, nullptr)
                                            : qz_compress(in, out, &options, nullptr, nullptr);
                std::fflush(out);
                _exit(int(r.status));
            }
            int raw = 0;
            ASSERT_EQ(waitpid(child, &raw, 0), child);
            ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
            const int status = WEXITSTATUS(raw);
            statuses.insert(status);
            EXPECT_TRUE(status == QZ_OK || status == QZ_NO_MEMORY || status == QZ_NO_THREAD) << status;
            const Bytes written = contents(out);
            std::fclose(in);
            std::fclose(out);
            if (decompressing) {
                EXPECT_EQ(written.size() % BLOCK, 0u);
                ASSERT_LE(written.size(), data.size());
                EXPECT_TRUE(std::equal(written.begin(), written.end(), data.begin()));
                if (status == QZ_OK) EXPECT_EQ(written.size(), data.size());
            } else if (status == QZ_OK) {
                EXPECT_EQ(written, packed);
            }
        }
    }
    // The limits reach both failures and success.
    EXPECT_TRUE(statuses.count(QZ_OK));
    EXPECT_TRUE(statuses.count(QZ_NO_THREAD));
    EXPECT_TRUE(statuses.count(QZ_NO_MEMORY));
}

}  // namespace
