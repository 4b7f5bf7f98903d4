// Fuzz target for the encoder: any byte sequence goes through encode_run and
// back through decode_run and must come back unchanged, with the histogram
// of its gaps, from a stream of the promised shape (3 to n + 3 words, the
// first 0) that the decoder reads to its last word and not one byte
// further. Inputs this short can never meet the encoder's one refusal (a
// byte of frequency 0, possible only beyond 4194304 positions), so any
// status but complete is a finding too.
//
// Input layout: the sequence itself; bytes past FUZZ_MAX_POSITIONS are
// ignored.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "fuzz_common.h"
#ifdef QZ_FUZZ_API
#include "qz.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t n = uint32_t(std::min<size_t>(size, FUZZ_MAX_POSITIONS));
    std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
    encode_result e = encode_run(data, n, counts.data(), words.data(), nullptr);
    FUZZ_CHECK(e.status == ENCODE_COMPLETE);
    FUZZ_CHECK(e.words >= 3 && e.words <= encoded_words_capacity(n));
    FUZZ_CHECK(words[0] == 0);

    std::vector<uint32_t> expected_counts(n);
    histogram_of(data, n, expected_counts.data());
    FUZZ_CHECK(counts == expected_counts);

    uint32_t stream_size = e.words * 4;
    uint8_t* stream = new uint8_t[stream_size];
    store_le_words(words.data(), e.words, stream);
    std::vector<uint8_t> output(n);
    decode_result d = decode_run(counts.data(), n, stream, stream_size, output.data(), nullptr);
#ifdef QZ_FUZZ_API
    // The library's call writes the same histogram and stream.
    std::vector<uint8_t> histogram(4 * size_t(n)), expected_histogram(4 * size_t(n)), coded(stream_size);
    size_t coded_size = 0;
    FUZZ_CHECK(qz_stream_encode(data, n, histogram.data(), coded.data(), coded.size(), &coded_size) == QZ_OK);
    store_le_words(expected_counts.data(), n, expected_histogram.data());
    FUZZ_CHECK(coded_size == stream_size && std::memcmp(coded.data(), stream, stream_size) == 0);
    FUZZ_CHECK(histogram == expected_histogram);
#endif
    delete[] stream;
    FUZZ_CHECK(d.status == DECODE_COMPLETE);
    FUZZ_CHECK(d.positions == n);
    FUZZ_CHECK(d.stream_bytes_read == stream_size);
    FUZZ_CHECK(n == 0 || std::memcmp(output.data(), data, n) == 0);
    return 0;
}
