// make_corpus DIR: writes the fuzz targets' seed inputs into DIR/decode and
// DIR/round_trip (both must exist): real streams and the sequences they
// encode, and the bad inputs the decoder's tests use, laid out as each
// target reads its input. Generated rather than kept, so the seeds always
// match the current encoder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corpus.h"
#include "core/encode_run.h"
#include "fixtures.h"
#include "fuzz_common.h"
#include "core/gap_model.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const Bytes& sequence) {
    uint32_t n = uint32_t(sequence.size());
    std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
    encode_result e = encode_run(sequence.data(), n, counts.data(), words.data(), nullptr);
    if (e.status != ENCODE_COMPLETE) {
        std::fprintf(stderr, "make_corpus: a seed sequence did not encode\n");
        std::exit(1);
    }
    Bytes bytes(size_t(e.words) * 4);
    store_le_words(words.data(), e.words, bytes.data());
    return bytes;
}

Bytes decoder_input(histogram_mode mode, const Bytes& part, const Bytes& rest) {
    Bytes input = {uint8_t(mode), uint8_t(part.size()), uint8_t(part.size() >> 8)};
    input.insert(input.end(), part.begin(), part.end());
    input.insert(input.end(), rest.begin(), rest.end());
    return input;
}

bool write_file(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
    return ok;
}

Bytes prefix(const Bytes& b, size_t size) { return Bytes(b.begin(), b.begin() + std::min(size, b.size())); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 1;
    }
    const std::string dir = argv[1];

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
    return ok ? 0 : 1;
}
