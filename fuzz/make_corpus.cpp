// make_corpus DIR: writes the fuzz targets' seed inputs into DIR/decode,
// DIR/round_trip and DIR/long, and with the compressor DIR/container,
// DIR/qz_round_trip and DIR/suffix_sort (made where missing): qz files of
// the same sequences and of other shapes (block sizes, segments, stored
// blocks, members, the anchored walks), and those sequences with a byte of
// settings in front;
// real streams and the sequences they encode, the bad inputs the decoder's
// tests use, and descriptions of long sequences (each kind of segment at
// the model's epochs and ring and just off them, mixes, and each kind of
// damage), laid out as each target reads its input. Generated rather than
// kept, so the seeds always match the current encoder.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "corpus.h"
#include "fixtures.h"
#include "fuzz_common.h"
#if QZ_HAVE_COMPRESSOR
#include "qzfile/container.h"
#include "transform/bwt.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the encoder's stream as bytes, with no way to report failure, so a sequence that does
// not encode ends the program. The histogram that encode_run leaves in counts is dropped; main
// works it out again with histogram_of where a seed needs it.
Bytes encode(const Bytes& sequence) {
    uint32_t n = uint32_t(sequence.size());
    // Sized for the longest stream n positions can give, since the real number of words is known
    // only after encoding.
    std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
    encode_result e = encode_run(sequence.data(), n, counts.data(), words.data(), nullptr);
    if (e.status != ENCODE_COMPLETE) {
        std::fprintf(stderr, "make_corpus: a seed sequence did not encode\n");
        std::exit(1);
    }
    // Only the e.words words in use are stored, four bytes each; the rest of the capacity is not
    // part of the stream.
    Bytes bytes(size_t(e.words) * 4);
    store_le_words(words.data(), e.words, bytes.data());
    return bytes;
}

Bytes decoder_input(histogram_mode mode, const Bytes& part, const Bytes& rest) {
    Bytes input(3 + part.size() + rest.size());
    input[0] = uint8_t(mode);
    input[1] = uint8_t(part.size());
    input[2] = uint8_t(part.size() >> 8);
    std::copy(part.begin(), part.end(), input.begin() + 3);
    std::copy(rest.begin(), rest.end(), input.begin() + 3 + std::ptrdiff_t(part.size()));
    return input;
}

bool write_file(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
    return ok;
}

// A sequence shorter than size comes back whole; without the min the end iterator would lie past
// the vector.
Bytes prefix(const Bytes& b, size_t size) { return Bytes(b.begin(), b.begin() + std::min(size, b.size())); }

// The long target's parameters, field by field (fuzz_long.cpp gives their
// meaning): a period from {epoch, long epoch, ring, 256} and an offset from
// -4 to 3; a burst every 2^shift positions; a text alphabet of code + 1
// values below 32.
uint8_t periodic(uint32_t base, int32_t offset, uint32_t alphabet_log2) {
    // Base takes bits 0-1, the offset plus 4 bits 2-4, and the alphabet's log2 bits 5-7. The 4
    // makes offsets -4 to 3 fit as 0 to 7. For example, periodic(1, -1, 5) is 1 + (3 << 2) + (5 <<
    // 5) = 173. An argument out of range would spill into the next field.
    return uint8_t(base | uint32_t(offset + 4) << 2 | alphabet_log2 << 5);
}
uint8_t bursts(uint32_t shift, uint32_t burst_code, uint32_t background_code) {
    // Shift takes bits 0-3, so it is at most 15, and the two codes take two bits each: bursts(9,
    // 2, 1) is 9 + 32 + 64 = 105, a burst every 512 positions.
    return uint8_t(shift | burst_code << 4 | background_code << 6);
}
// The alphabet code has bits 0-5 and the repeat shift bits 6-7: text(24, 2) is 24 + 128 = 152.
uint8_t text(uint32_t alphabet_code, uint32_t repeat_shift) { return uint8_t(alphabet_code | repeat_shift << 6); }

// What is done to the stream after encoding, as the target reads it from the input. Only the low
// 24 bits of place are written, so it must stay below 2^24: 0x800000 is halfway, and 0xFFFFFF is
// the largest fraction that can be said.
struct Damage {
    uint8_t kind;
    uint32_t place;  // a fraction of the stream, over 2^24
    uint8_t amount;
};
constexpr Damage NO_DAMAGE = {0, 0, 0};

// The long target's input for a sequence of n positions (the nearest length
// the two length bytes can say).
Bytes long_input(uint32_t n, uint32_t seed, Damage damage, const Bytes& recipes) {
    uint32_t best = 0;
    for (uint32_t b = 1; b < 65536; b++) {
        int64_t d = int64_t(long_sequence_length(uint8_t(b), uint8_t(b >> 8))) - n;
        int64_t best_d = int64_t(long_sequence_length(uint8_t(best), uint8_t(best >> 8))) - n;
        if (std::abs(d) < std::abs(best_d)) best = b;
    }
    Bytes input = {uint8_t(best),
                   uint8_t(best >> 8),
                   uint8_t(seed),
                   uint8_t(seed >> 8),
                   uint8_t(seed >> 16),
                   uint8_t(seed >> 24),
                   damage.kind,
                   uint8_t(damage.place),
                   uint8_t(damage.place >> 8),
                   uint8_t(damage.place >> 16),
                   damage.amount};
    input.insert(input.end(), recipes.begin(), recipes.end());
    return input;
}

#if QZ_HAVE_COMPRESSOR
// data as a qz file of this block size and segment size (0: the default).
Bytes qz_file(const Bytes& data, uint32_t block_size, uint32_t segment_size, bool* ok) {
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), in);
    std::rewind(in);
    qz_options options{block_size, 1, segment_size};
    *ok &= qz_compress_file(in, out, &options, nullptr, nullptr).status == QZ_OK;
    std::rewind(out);
    Bytes packed;
    for (int c; (c = std::fgetc(out)) != EOF;) packed.push_back(uint8_t(c));
    std::fclose(in);
    std::fclose(out);
    return packed;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 1;
    }
    const std::string dir = argv[1];
    // The folders, one a target, made where they are missing.
    mkdir(dir.c_str(), 0777);
    for (const char* target : {"decode", "round_trip", "long", "container", "qz_round_trip", "suffix_sort"})
        mkdir((dir + "/" + target).c_str(), 0777);

    Bytes all_values(2 * 256);
    for (size_t i = 0; i < all_values.size(); i++) all_values[i] = uint8_t(i * 7);
    Bytes broken_run(FUZZ_MAX_POSITIONS, 'a');
    broken_run[345] = 'b';
    struct Sequence {
        const char* name;
        Bytes bytes;
    } sequences[] = {
        {"run37", fixture::RUN37_OUTPUT},
        {"empty", {}},
        {"one-byte", {0x5A}},
        {"english", prefix(corpus::english(), FUZZ_MAX_POSITIONS)},
        {"english-bwt", prefix(corpus::bwt(corpus::english()), FUZZ_MAX_POSITIONS)},
        {"random-4", corpus::random_bytes(300, 4, 1)},
        {"random-256", corpus::random_bytes(FUZZ_MAX_POSITIONS, 256, 2)},
        {"all-values", all_values},
        {"broken-run", broken_run},
        {"repeat", Bytes(FUZZ_MAX_POSITIONS, 'A')},
    };

    bool ok = true;
    for (const Sequence& s : sequences) {
        Bytes stream = encode(s.bytes);
        ok &= write_file(dir + "/round_trip/" + s.name, s.bytes);
        ok &= write_file(dir + "/decode/" + s.name + "-counted", decoder_input(MODE_COUNTED, s.bytes, stream));
        ok &= write_file(dir + "/decode/" + s.name + "-damaged", decoder_input(MODE_DAMAGED, s.bytes, {}));
        std::vector<uint32_t> counts(s.bytes.size());
        histogram_of(s.bytes.data(), uint32_t(s.bytes.size()), counts.data());
        ok &=
            write_file(dir + "/decode/" + s.name + "-raw", decoder_input(MODE_RAW, fixture::le_bytes(counts), stream));
    }

    // The decoder tests' bad inputs, with the histograms as raw counts.
    const Bytes run37 = fixture::le_bytes(fixture::RUN37_WORDS);
    const Bytes run37_counts = fixture::le_bytes(fixture::RUN37_COUNTS);
    std::vector<uint32_t> short_by_one = fixture::RUN37_COUNTS;
    short_by_one[36] = 0;
    std::vector<uint32_t> other_sequence = fixture::RUN37_COUNTS;
    other_sequence[0] -= 1;
    other_sequence[36] += 1;
    struct Bad {
        const char* name;
        Bytes counts, stream;
    } bad[] = {
        {"bad-stream-cut-in-last-word", run37_counts, prefix(run37, 26)},
        {"bad-stream-without-last-word", run37_counts, prefix(run37, 24)},
        {"bad-stream-shorter-than-start", run37_counts, prefix(run37, 11)},
        {"bad-first-word-not-zero", run37_counts, fixture::le_bytes({5, 0x73733538, 0xA3076919})},
        {"bad-counts-add-up-to-36", fixture::le_bytes(short_by_one), run37},
        {"bad-sum-wraps-to-n", fixture::le_bytes({0xFFFFFFFF, 3}), run37},
        {"bad-other-histogram", fixture::le_bytes(other_sequence), run37},
        {"bad-total-falls-to-zero", fixture::le_bytes({1, 0, 2}), fixture::le_bytes(fixture::REPEAT_A_WORDS)},
        {"last-word-read-after-last-target", fixture::le_bytes({1, 1, 1, 1, 1}),
         fixture::le_bytes({0, 0x12345678, 0x9ABCDEF0})},
        {"repeat-a", fixture::le_bytes(fixture::repeat_counts(64)), fixture::le_bytes(fixture::REPEAT_A_WORDS)},
        {"start-with-carry-bit", run37_counts, fixture::le_bytes({0, 0x80000001, 3})},
        {"bad-code-equals-range", run37_counts, fixture::le_bytes({0, 0xFFFFFFFF, 0xFFFFFFFF})},
        {"bad-code-most-negative", run37_counts, fixture::le_bytes({1, 0, 0})},
        {"empty-histogram-short-stream", {}, {1, 2, 3, 4, 5}},
    };
    for (const Bad& b : bad) ok &= write_file(dir + "/decode/" + b.name, decoder_input(MODE_RAW, b.counts, b.stream));
    // One to three bytes after the last whole count are not a count.
    Bytes trailing = run37_counts;
    trailing.insert(trailing.end(), {0xFF, 0xFF});
    ok &= write_file(dir + "/decode/run37-raw-trailing-bytes", decoder_input(MODE_RAW, trailing, run37));

    // Long sequences: each kind of segment on its own, at the model's spans
    // and just off them, then mixes, then a mix with each kind of damage.
    const uint8_t all_kinds[] = {SEGMENT_TEXT,
                                 text(24, 2),
                                 60,
                                 SEGMENT_RUN,
                                 'e',
                                 10,
                                 SEGMENT_BURSTS,
                                 bursts(9, 2, 1),
                                 30,
                                 SEGMENT_PERIODIC,
                                 periodic(0, 0, 3),
                                 20,
                                 SEGMENT_RETURNS,
                                 200,
                                 10,
                                 SEGMENT_ALL_VALUES,
                                 1,
                                 30,
                                 SEGMENT_PERIODIC,
                                 periodic(1, -1, 5),
                                 40,
                                 SEGMENT_TEXT,
                                 text(63, 0),
                                 20};
    const Bytes mix(std::begin(all_kinds), std::end(all_kinds));
    const uint32_t MID = 1u << 24 >> 1;
    struct Long {
        const char* name;
        uint32_t n, seed;
        Damage damage;
        Bytes recipes;
    } longs[] = {
        {"empty", 0, 1, NO_DAMAGE, {SEGMENT_RUN, 'a', 0}},
        {"one-position", 1, 1, NO_DAMAGE, {SEGMENT_TEXT, text(63, 0), 0}},
        {"drawn-mix", 10000, 7, NO_DAMAGE, {}},
        {"run", 5000, 1, NO_DAMAGE, {SEGMENT_RUN, 'a', 0}},
        // All values seen, then gone for longer than the ring, then back.
        {"run-past-ring-then-returns",
         80000,
         2,
         NO_DAMAGE,
         {SEGMENT_ALL_VALUES, 1, 3, SEGMENT_RUN, 0, 255, SEGMENT_RETURNS, 255, 40}},
        {"run-past-ring-then-all-values",
         72000,
         3,
         NO_DAMAGE,
         {SEGMENT_TEXT, text(63, 1), 3, SEGMENT_RUN, 255, 255, SEGMENT_ALL_VALUES, 0, 20}},
        {"period-92", 20000, 4, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(0, -4, 2), 0}},
        {"period-95", 20000, 5, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(0, -1, 0), 0}},
        {"period-96", 20000, 6, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(0, 0, 2), 0}},
        {"period-97", 20000, 7, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(0, 1, 7), 0}},
        {"period-3071", 30000, 8, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(1, -1, 3), 0}},
        {"period-3072", 30000, 9, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(1, 0, 7), 0}},
        {"period-3075", 30000, 10, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(1, 3, 1), 0}},
        {"period-65535", 140000, 11, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(2, -1, 2), 0}},
        {"period-65536", 140000, 12, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(2, 0, 0), 0}},
        {"period-65537", 140000, 13, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(2, 1, 4), 0}},
        {"period-65538", 200000, 41, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(2, 2, 1), 0}},
        {"period-65539", 200000, 14, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(2, 3, 7), 0}},
        {"period-256", 20000, 15, NO_DAMAGE, {SEGMENT_PERIODIC, periodic(3, 0, 4), 0}},
        {"bursts-often", 20000, 16, NO_DAMAGE, {SEGMENT_BURSTS, bursts(4, 2, 0), 0}},
        {"bursts-past-ring", 140000, 17, NO_DAMAGE, {SEGMENT_BURSTS, bursts(15, 2, 2), 0}},
        {"bursts-apart", 200000, 39, NO_DAMAGE, {SEGMENT_BURSTS, bursts(14, 1, 0), 0}},
        {"all-values-even", 10000, 18, NO_DAMAGE, {SEGMENT_ALL_VALUES, 0, 0}},
        {"all-values-shuffled", 10000, 19, NO_DAMAGE, {SEGMENT_ALL_VALUES, 1, 0}},
        {"all-values-cycle", 10000, 20, NO_DAMAGE, {SEGMENT_ALL_VALUES, 2 | 37 << 2, 0}},
        {"all-values-skewed", 70000, 21, NO_DAMAGE, {SEGMENT_ALL_VALUES, 3, 0}},
        {"returns", 30000, 22, NO_DAMAGE, {SEGMENT_TEXT, text(10, 1), 100, SEGMENT_RETURNS, 128, 100}},
        {"text-bwt-like", 60000, 23, NO_DAMAGE, {SEGMENT_TEXT, text(24, 2), 0}},
        {"text-256", 20000, 24, NO_DAMAGE, {SEGMENT_TEXT, text(63, 0), 0}},
        {"text-2", 5000, 25, NO_DAMAGE, {SEGMENT_TEXT, text(1, 0), 0}},
        {"mix", 30000, 26, NO_DAMAGE, mix},
        {"mix-longest", LONG_MAX_POSITIONS, 27, NO_DAMAGE, mix},
        {"mix-flip-bit", 30000, 28, {DAMAGE_FLIP_BITS, MID, 0x05}, mix},
        {"mix-flip-bits", 30000, 29, {DAMAGE_FLIP_BITS, MID / 4, 0x43}, mix},
        {"mix-flip-last-byte", 30000, 30, {DAMAGE_FLIP_BITS, 0xFFFFFF, 0x07}, mix},
        {"mix-replace-words", 30000, 31, {DAMAGE_REPLACE_WORDS, MID, 0x03}, mix},
        {"mix-zero-words", 30000, 32, {DAMAGE_REPLACE_WORDS, MID, 0x0F}, mix},
        {"mix-repeat-word", 30000, 33, {DAMAGE_REPLACE_WORDS, MID, 0x18}, mix},
        {"mix-cut", 30000, 34, {DAMAGE_CUT, MID, 0}, mix},
        {"mix-cut-last-byte", 30000, 35, {DAMAGE_CUT, 0xFFFFFF, 0}, mix},
        {"mix-append", 30000, 36, {DAMAGE_APPEND, 0, 15}, mix},
        {"mix-flip-and-cut", 30000, 37, {DAMAGE_FLIP_AND_CUT, MID, 0x21}, mix},
        {"past-ring-cut",
         80000,
         38,
         {DAMAGE_CUT, 0xF00000, 0},
         {SEGMENT_ALL_VALUES, 1, 3, SEGMENT_RUN, 0, 255, SEGMENT_RETURNS, 255, 40}},
    };
    for (const Long& l : longs) ok &= write_file(dir + "/long/" + l.name, long_input(l.n, l.seed, l.damage, l.recipes));

#if QZ_HAVE_COMPRESSOR
    // The qz file's targets: the sequences above (and a few of several
    // blocks) as qz files of the smallest blocks, and with the settings byte
    // (block size 1 to 4 times the smallest, 1 to 4 threads) in front.
    Bytes several = prefix(corpus::english(), 3000);
    several.insert(several.end(), 700, 'q');
    struct Packed {
        const char* name;
        Bytes bytes;
    } extra[] = {{"several-blocks", several}, {"stored-block", corpus::random_bytes(1500, 256, 8)}};
    std::vector<Packed> all;
    for (const Sequence& s : sequences) all.push_back({s.name, s.bytes});
    for (const Packed& e : extra) all.push_back(e);
    for (const Packed& e : all) {
        Bytes packed = qz_file(e.bytes, QZ_MIN_BLOCK_SIZE, 0, &ok);
        ok &= write_file(dir + "/container/" + e.name, packed);
        Bytes settings = {uint8_t(packed.size() % 16)};
        settings.insert(settings.end(), e.bytes.begin(), e.bytes.end());
        ok &= write_file(dir + "/qz_round_trip/" + e.name, settings);
        // The suffix sort's: the same blocks, in 1 to 32 tasks and each
        // order.
        Bytes sort_input = {uint8_t(packed.size() % 128)};
        sort_input.insert(sort_input.end(), e.bytes.begin(), e.bytes.end());
        ok &= write_file(dir + "/suffix_sort/" + e.name, sort_input);
    }

    // The reader's other shapes: larger blocks, several segments, stored
    // and coded blocks side by side, several members (one of them empty),
    // and one block past the anchored walks' threshold (a repeated line,
    // a few hundred bytes coded).
    Bytes mixed = corpus::random_bytes(1100, 256, 9);
    Bytes text = prefix(corpus::english(), 2000);
    mixed.insert(mixed.end(), text.begin(), text.end());
    Bytes line;
    const std::string fox = "the quick brown fox jumps over the lazy dog. ";
    while (line.size() < BWT_WALKS_FROM + 1000) line.insert(line.end(), fox.begin(), fox.end());
    Bytes two = qz_file(prefix(corpus::english(), 600), QZ_MIN_BLOCK_SIZE, 0, &ok);
    Bytes second = qz_file(corpus::random_bytes(1100, 256, 10), 2 * QZ_MIN_BLOCK_SIZE, 0, &ok);
    two.insert(two.end(), second.begin(), second.end());
    Bytes three = qz_file(fixture::RUN37_OUTPUT, QZ_MIN_BLOCK_SIZE, 0, &ok);
    for (const Bytes& member : {qz_file({}, QZ_MIN_BLOCK_SIZE, 0, &ok), qz_file(Bytes(3000, 'A'), 4096, 0, &ok)})
        three.insert(three.end(), member.begin(), member.end());
    struct Shaped {
        const char* name;
        Bytes file;
    } shaped[] = {
        {"block-2048-segments-300", qz_file(several, 2048, 300, &ok)},
        {"block-65536-segments-4096", qz_file(corpus::english(), 65536, 4096, &ok)},
        {"stored-then-coded", qz_file(mixed, QZ_MIN_BLOCK_SIZE, 0, &ok)},
        {"two-members", two},
        {"three-members", three},
        {"anchored-walks", qz_file(line, QZ_MAX_BLOCK_SIZE, 100000, &ok)},
    };
    for (const Shaped& s : shaped) ok &= write_file(dir + "/container/" + s.name, s.file);
#endif
    return ok ? 0 : 1;
}
