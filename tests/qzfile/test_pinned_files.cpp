// Pins the qz file: small files written once and kept in tests/qzfile/
// pinned decode to their inputs, and compressing those inputs with the same
// options gives the same files byte for byte, so that no change of the
// format goes unnoticed. A deliberate change takes a new version number and
// new files beside these; the files of every earlier version keep decoding.
//
// The inputs are made here by a generator of their own, never shared with
// other tests, and each is checked against its XXH64 before use: a changed
// generator is told apart from a changed format.
//
// QZ_WRITE_PINNED=1 writes the files of the current version instead of
// checking them (for a new version only).
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qzfile/container.h"
#include "qzfile/stdio_bytes.h"
#include "transform/bwt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// xorshift64: fixed here, so the inputs never move.
struct Generator {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 32);
    }
};

Bytes words(size_t size, uint64_t seed) {
    static const char* const WORDS[] = {"the ",   "river ", "was ",   "low ",  "and ",   "boats ",  "lay ",  "in ",
                                        "mud, ",  "of ",    "a ",     "mill ", "wheel ", "turned ", "rain ", "came ",
                                        "night ", "to ",    "city. ", "old ",  "men ",   "sat\n",   "by ",   "inn "};
    Generator g{seed};
    Bytes out;
    while (out.size() < size) {
        uint32_t a = g.next() % 24, b = g.next() % 24;
        const char* w = WORDS[a < b ? a : b];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(size);
    return out;
}

// A paragraph repeated, each copy with a few bytes changed: long matches,
// as in a log or a versioned text, and a small file.
Bytes repeated_paragraph(size_t size, uint64_t seed) {
    Bytes paragraph = words(1500, seed);
    Generator g{seed * 31 + 7};
    Bytes out;
    while (out.size() < size) {
        Bytes copy = paragraph;
        for (int i = 0; i < 6; i++) copy[g.next() % copy.size()] = uint8_t('a' + g.next() % 26);
        out.insert(out.end(), copy.begin(), copy.end());
    }
    out.resize(size);
    return out;
}

// Values below `alphabet`, uniform: at 64 values the gap histogram holds a
// count at nearly every gap up to a few hundred (its dense regime); at 256
// coding does not pay and the block is stored.
Bytes uniform(size_t size, uint32_t alphabet, uint64_t seed) {
    Generator g{seed};
    Bytes out(size);
    for (uint8_t& b : out) b = uint8_t(g.next() % alphabet);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Pinned {
    const char* file;  // in tests/qzfile/pinned
    const char* what;
    Bytes (*input)();
    uint64_t input_xxh64;
    uint32_t block_size, segment_size;  // 0: the default segments
};

// The anchors start at exactly BWT_WALKS_FROM bytes; a block of one byte
// fewer has none. Both sides are pinned.
static_assert(BWT_WALKS_FROM == 262144, "the pinned files hold blocks on either side of 262144 bytes");

const Pinned PINNED[] = {
    {"v1-empty.qz", "an empty input", [] { return Bytes(); }, 0xEF46DB3751D8E999ull, QZ_DEFAULT_BLOCK_SIZE, 0},
    {"v1-text.qz", "text, one block of one segment", [] { return words(20000, 1); }, 0xBB6CF18F45E717D2ull,
     QZ_DEFAULT_BLOCK_SIZE, 0},
    {"v1-repeat.qz", "one value repeated", [] { return Bytes(30000, 'a'); }, 0x42A4E99036D7D62Full,
     QZ_DEFAULT_BLOCK_SIZE, 0},
    {"v1-dense.qz", "a dense gap histogram", [] { return uniform(40000, 64, 2); }, 0x459F9064A026188Aull,
     QZ_DEFAULT_BLOCK_SIZE, 0},
    {"v1-stored.qz", "a stored block", [] { return uniform(5000, 256, 3); }, 0xFB09AC1E21213FF3ull,
     QZ_DEFAULT_BLOCK_SIZE, 0},
    {"v1-anchors.qz", "blocks of 262144 bytes (anchors) and 262143 (none)",
     [] { return repeated_paragraph(262144 + 262143, 4); }, 0x1D67916134583436ull, 262144, 0},
    {"v1-segments.qz", "default options, a block of two segments", [] { return repeated_paragraph(600000, 5); },
     0x00C976690AF80E07ull, QZ_DEFAULT_BLOCK_SIZE, 0},
    {"v1-blocks.qz", "coded and stored blocks of several segments, the last block short",
     [] {
         return concat({words(10000, 6), uniform(3000, 256, 7), Bytes(2500, 'z'), words(1234, 8)});
     },
     0xCFCCB734E4740CE2ull, 4096, 1000},
};

std::string pinned_path(const char* file) { return std::string(QZ_PINNED_DIR) + "/" + file; }

Bytes read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes compress(const Bytes& data, const Pinned& p, uint32_t threads) {
    FILE* in = file_of(data);
    FILE* out = std::tmpfile();
    qz_options options{p.block_size, threads, p.segment_size};
    qz_result r = qz_compress_file(in, out, &options, nullptr, nullptr);
    EXPECT_EQ(r.status, QZ_OK) << qz_status_string(r.status);
    Bytes packed = contents(out);
    std::fclose(in);
    std::fclose(out);
    return packed;
}

qz_status decompress(const Bytes& packed, uint32_t threads, Bytes* bytes) {
    FILE* in = file_of(packed);
    FILE* out = std::tmpfile();
    qz_status s = qz_decompress_file(in, out, threads, nullptr, nullptr).status;
    *bytes = contents(out);
    std::fclose(in);
    std::fclose(out);
    return s;
}

uint64_t digest(const Bytes& b) { return XXH64(b.data(), b.size(), 0); }

#if QZ_EMULATED
constexpr uint32_t SEVERAL_THREADS = 1;
#else
constexpr uint32_t SEVERAL_THREADS = 4;
#endif

TEST(PinnedFiles, InputsAreTheOnesTheFilesWereMadeFrom) {
    for (const Pinned& p : PINNED) {
        SCOPED_TRACE(p.file);
        EXPECT_EQ(digest(p.input()), p.input_xxh64) << "the generator of the pinned inputs has changed";
    }
}

TEST(PinnedFiles, DecodeToTheirInputs) {
    for (const Pinned& p : PINNED) {
        SCOPED_TRACE(p.file);
        Bytes packed = read_bytes(pinned_path(p.file)), input = p.input();
        for (uint32_t threads : {1u, SEVERAL_THREADS}) {
            Bytes decoded;
            EXPECT_EQ(decompress(packed, threads, &decoded), QZ_OK);
            EXPECT_EQ(decoded.size(), input.size());
            EXPECT_TRUE(decoded == input);
        }
    }
    // Two files one after the other are one stream to the decompressor.
    Bytes both = concat({read_bytes(pinned_path("v1-text.qz")), read_bytes(pinned_path("v1-stored.qz"))}), decoded;
    EXPECT_EQ(decompress(both, 1, &decoded), QZ_OK);
    EXPECT_TRUE(decoded == concat({PINNED[1].input(), PINNED[4].input()}));
}

TEST(PinnedFiles, CompressingTheInputsGivesTheSameFiles) {
    const bool write = std::getenv("QZ_WRITE_PINNED") != nullptr;
    for (const Pinned& p : PINNED) {
        SCOPED_TRACE(p.file);
        Bytes packed = compress(p.input(), p, 1);
        if (write) {
            std::ofstream(pinned_path(p.file), std::ios::binary)
                .write(reinterpret_cast<const char*>(packed.data()), std::streamsize(packed.size()));
            std::printf("%s: %zu bytes, input XXH64 0x%016llXull\n", p.file, packed.size(),
                        (unsigned long long)digest(p.input()));
            continue;
        }
        Bytes pinned = read_bytes(pinned_path(p.file));
        EXPECT_EQ(packed.size(), pinned.size());
        EXPECT_TRUE(packed == pinned) << "the compressor no longer writes the pinned file";
        EXPECT_TRUE(compress(p.input(), p, SEVERAL_THREADS) == pinned);
    }
    if (write) GTEST_SKIP() << "files written to " << QZ_PINNED_DIR << "; nothing checked";
}

}  // namespace
