// The decoder targets' oracle: one stream decoded by the fast loop and, when
// asked, by the literal one, each on its own copy of the counts and its own
// heap block of exactly the stream's size (a read one byte past the end lands
// in AddressSanitizer's redzone), with every result checked against itself
// and the two loops against each other.
//
// The trap: the two loops may agree with each other and still be wrong
// together, so the self-checks (what was consumed is the histogram of what
// was decoded, the bytes read fit the status) stay on whichever loops run.
#ifndef QZ_FUZZ_DECODE_CHECKED_H
#define QZ_FUZZ_DECODE_CHECKED_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "fuzz_common.h"
#include "reference/decode_run_literal.h"
#ifdef QZ_FUZZ_API
#include "qz.h"
#endif

struct decoded {
    decode_result result;
    std::vector<uint8_t> output;   // the first result.positions bytes
    std::vector<uint32_t> counts;  // the histogram as the run left it
};

enum which_loops { FAST_LOOP_ONLY, BOTH_LOOPS };

inline decoded decode_once(bool literal, const std::vector<uint32_t>& counts, const std::vector<uint8_t>& stream) {
    uint32_t n = uint32_t(counts.size());
    uint32_t stream_size = uint32_t(stream.size());
    decoded d;
    d.counts = counts;
    d.output.resize(n);
    uint8_t* exact = new uint8_t[stream_size];
    if (stream_size) std::memcpy(exact, stream.data(), stream_size);
    d.result = literal ? decode_run_literal(d.counts.data(), n, exact, stream_size, d.output.data(), nullptr)
                       : decode_run(d.counts.data(), n, exact, stream_size, d.output.data(), nullptr);
    delete[] exact;
    return d;
}

// Everything a result says about itself, for a histogram counts and a stream
// of stream_size bytes.
inline void check_result(const std::vector<uint32_t>& counts, uint32_t stream_size, const decoded& d) {
    uint32_t n = uint32_t(counts.size());
    const decode_result& r = d.result;
    FUZZ_CHECK(r.status == DECODE_COMPLETE || r.status == DECODE_BAD_HISTOGRAM ||
               r.status == DECODE_TARGET_OUT_OF_RANGE || r.status == DECODE_STREAM_ENDS_EARLY);
    FUZZ_CHECK(r.positions <= n);
    bool valid = histogram_is_valid(counts.data(), n);
    FUZZ_CHECK((r.status == DECODE_BAD_HISTOGRAM) == !valid);
    if (!valid) {
        FUZZ_CHECK(r.positions == 0 && r.stream_bytes_read == 0);
        FUZZ_CHECK(d.counts == counts);
        return;
    }
    // 12 bytes at start and 4 per renormalisation, at most one a position.
    FUZZ_CHECK(r.stream_bytes_read % 4 == 0 && r.stream_bytes_read >= 12);
    FUZZ_CHECK(r.stream_bytes_read <= 12 + uint64_t(4) * r.positions);
    // Each decoded position took out the count of its own gap, no other: what
    // the run consumed is the histogram of the bytes it decoded. A complete
    // run therefore decodes a sequence with exactly the given histogram.
    std::vector<uint32_t> decoded_gaps(r.positions);
    histogram_of(d.output.data(), r.positions, decoded_gaps.data());
    for (uint32_t k = 0; k < n; k++) FUZZ_CHECK(counts[k] - d.counts[k] == (k < r.positions ? decoded_gaps[k] : 0));
    switch (r.status) {
        case DECODE_COMPLETE:
            FUZZ_CHECK(r.positions == n);
            // Every target came from bytes inside the stream; only the word read
            // after the last one may lie beyond it.
            FUZZ_CHECK(n == 0 || r.stream_bytes_read <= uint64_t(stream_size) + 4);
            break;
        case DECODE_STREAM_ENDS_EARLY:
            FUZZ_CHECK(r.positions < n && r.stream_bytes_read > stream_size);
            break;
        case DECODE_TARGET_OUT_OF_RANGE:
            FUZZ_CHECK(r.positions < n && r.stream_bytes_read <= stream_size);
            break;
        case DECODE_BAD_HISTOGRAM:
            break;
    }
}

// The fast loop's run, checked; with BOTH_LOOPS the literal loop's too, and
// the two must agree in status, positions, bytes read, the decoded bytes and
// the counts left.
#ifdef QZ_FUZZ_API
// The library's call on the same histogram (as the file holds it) and
// stream: the status the loop's answer means, and the same prefix.
inline void check_public_call(const std::vector<uint32_t>& counts, const std::vector<uint8_t>& stream,
                              const decoded& fast) {
    std::vector<uint8_t> histogram(4 * counts.size()), out(counts.size());
    store_le_words(counts.data(), uint32_t(counts.size()), histogram.data());
    size_t written = 0;
    qz_status s = qz_stream_decode(histogram.data(), histogram.size(), stream.data(), stream.size(), out.data(),
                                   out.size(), &written);
    const qz_status meant[] = {QZ_OK, QZ_BAD_HISTOGRAM, QZ_BAD_STREAM, QZ_TRUNCATED};
    FUZZ_CHECK(s == meant[fast.result.status]);
    FUZZ_CHECK(written == (s == QZ_BAD_HISTOGRAM ? 0 : fast.result.positions));
    FUZZ_CHECK(std::equal(out.begin(), out.begin() + long(written), fast.output.begin()));
}
#endif

inline decoded decode_checked(const std::vector<uint32_t>& counts, const std::vector<uint8_t>& stream,
                              which_loops loops) {
    uint32_t stream_size = uint32_t(stream.size());
    decoded fast = decode_once(false, counts, stream);
    check_result(counts, stream_size, fast);
    if (loops == BOTH_LOOPS) {
        decoded literal = decode_once(true, counts, stream);
        check_result(counts, stream_size, literal);
        FUZZ_CHECK(fast.result.status == literal.result.status);
        FUZZ_CHECK(fast.result.positions == literal.result.positions);
        FUZZ_CHECK(fast.result.stream_bytes_read == literal.result.stream_bytes_read);
        FUZZ_CHECK(
            std::equal(fast.output.begin(), fast.output.begin() + fast.result.positions, literal.output.begin()));
        FUZZ_CHECK(fast.counts == literal.counts);
    }
    fast.output.resize(fast.result.positions);
#ifdef QZ_FUZZ_API
    check_public_call(counts, stream, fast);
#endif
    return fast;
}

// Bytes up to the first damaged word are the true stream's, so the decoder
// passes every position before it needs that word exactly as it would on
// the true stream. Those positions must come out as the sequence did, and
// a stream whose damage lies only past every word the run needs must decode
// completely. The prefix is one more stream for the loops to agree on,
// where that is cheap; on long sequences the fast loop alone decodes it.
inline void check_damaged_run(const std::vector<uint8_t>& sequence, const std::vector<uint32_t>& counts,
                              const std::vector<uint8_t>& clean, const std::vector<uint8_t>& damaged,
                              const decoded& got, which_loops prefix_loops) {
    size_t same = 0;
    while (same < clean.size() && same < damaged.size() && clean[same] == damaged[same]) same++;
    std::vector<uint8_t> intact(clean.begin(), clean.begin() + same / 4 * 4);
    decoded reference = decode_checked(counts, intact, prefix_loops);
    uint32_t safe = reference.result.positions;
    FUZZ_CHECK(reference.result.status == DECODE_COMPLETE || reference.result.status == DECODE_STREAM_ENDS_EARLY);
    FUZZ_CHECK(std::equal(reference.output.begin(), reference.output.end(), sequence.begin()));
    FUZZ_CHECK(got.result.positions >= safe);
    FUZZ_CHECK(std::equal(got.output.begin(), got.output.begin() + safe, sequence.begin()));
    if (reference.result.status == DECODE_COMPLETE) {
        FUZZ_CHECK(got.result.status == DECODE_COMPLETE);
    }
}

#endif
