// Fuzz target for the decoding loop: any histogram with any code stream must
// end in one of the named ways, inside its buffers, with a result that
// agrees with itself. The stream sits in a heap block of exactly its size,
// so a read one byte past its end lands in AddressSanitizer's redzone.
//
// Input layout:
//   byte 0      how the histogram is made, in its low two bits:
//                 0 raw       the part is little-endian counts, as they are
//                 1 repaired  the same counts, made to add up to their number
//                 2 counted   the part is a byte sequence; its own histogram
//                 3 damaged   as counted, and the stream is the sequence's
//                             encoding with the rest of the input as damage
//   bytes 1, 2  length L of the histogram part, little-endian
//   L bytes     the histogram part (cut to what the input holds); of it,
//               at most FUZZ_MAX_POSITIONS counts or bytes are used
//   the rest    the code stream; in mode 3 the damage: its first byte is how
//               many bytes to cut from the end of the encoding, the others
//               are XORed onto it from its first byte, and any beyond its end
//               are appended
//
// Random counts almost never add up to N, and the decoder refuses those at
// once; modes 1 to 3 give it histograms it accepts, so that damaged streams
// are decoded deep into the model.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/decode_run.h"
#include "core/encode_run.h"
#include "fuzz_common.h"
#include "core/gap_model.h"

namespace {

uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Keeps each count within what is left of n, in order, and gives what
// remains to gap 0: the counts then add up to n, as a real histogram's do.
void repair_counts(std::vector<uint32_t>& counts) {
    uint32_t n = uint32_t(counts.size()), budget = n;
    for (uint32_t& c : counts) {
        c = std::min(c % (n + 1), budget);
        budget -= c;
    }
    if (n > 0) counts[0] += budget;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& sequence) {
    uint32_t n = uint32_t(sequence.size());
    std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
    encode_result e = encode_run(sequence.data(), n, counts.data(), words.data(), nullptr);
    FUZZ_CHECK(e.status == ENCODE_COMPLETE);
    std::vector<uint8_t> bytes(size_t(e.words) * 4);
    store_le_words(words.data(), e.words, bytes.data());
    return bytes;
}

struct decoded {
    decode_result result;
    std::vector<uint8_t> output;
};

// decode_run with the stream copied to a block of exactly its size and the
// histogram left intact for the caller; checks everything the result says
// about itself.
decoded decode_checked(const std::vector<uint32_t>& counts, const std::vector<uint8_t>& stream) {
    uint32_t n = uint32_t(counts.size());
    uint32_t stream_size = uint32_t(stream.size());
    std::vector<uint32_t> consumed(counts);
    uint8_t* exact = new uint8_t[stream_size];
    if (stream_size) std::memcpy(exact, stream.data(), stream_size);
    decoded d;
    d.output.resize(n);
    d.result = decode_run(consumed.data(), n, exact, stream_size, d.output.data(), nullptr);
    delete[] exact;

    const decode_result& r = d.result;
    FUZZ_CHECK(r.status == DECODE_COMPLETE || r.status == DECODE_BAD_HISTOGRAM ||
               r.status == DECODE_TARGET_OUT_OF_RANGE || r.status == DECODE_STREAM_ENDS_EARLY);
    FUZZ_CHECK(r.positions <= n);
    bool valid = histogram_is_valid(counts.data(), n);
    FUZZ_CHECK((r.status == DECODE_BAD_HISTOGRAM) == !valid);
    if (!valid) {
        FUZZ_CHECK(r.positions == 0 && r.stream_bytes_read == 0);
        return d;
    }
    // 12 bytes at start and 4 per renormalisation, at most one a position.
    FUZZ_CHECK(r.stream_bytes_read % 4 == 0 && r.stream_bytes_read >= 12);
    FUZZ_CHECK(r.stream_bytes_read <= 12 + uint64_t(4) * r.positions);
    // Each decoded position took out the count of its own gap, no other: what
    // the run consumed is the histogram of the bytes it decoded. A complete
    // run therefore decodes a sequence with exactly the given histogram.
    std::vector<uint32_t> decoded_gaps(r.positions);
    histogram_of(d.output.data(), r.positions, decoded_gaps.data());
    for (uint32_t k = 0; k < n; k++) FUZZ_CHECK(counts[k] - consumed[k] == (k < r.positions ? decoded_gaps[k] : 0));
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
    d.output.resize(r.positions);
    return d;
}

// Bytes up to the first damaged word are the true stream's, so the decoder
// passes every position before it needs that word exactly as it would on
// the true stream. Those positions must come out as the sequence did, and
// a stream whose damage lies only past every word the run needs must decode
// completely.
void check_damaged_run(const std::vector<uint8_t>& sequence, const std::vector<uint32_t>& counts,
                       const std::vector<uint8_t>& clean, const std::vector<uint8_t>& damaged, const decoded& got) {
    size_t same = 0;
    while (same < clean.size() && same < damaged.size() && clean[same] == damaged[same]) same++;
    std::vector<uint8_t> intact(clean.begin(), clean.begin() + same / 4 * 4);
    decoded reference = decode_checked(counts, intact);
    uint32_t safe = reference.result.positions;
    FUZZ_CHECK(reference.result.status == DECODE_COMPLETE || reference.result.status == DECODE_STREAM_ENDS_EARLY);
    FUZZ_CHECK(std::equal(reference.output.begin(), reference.output.end(), sequence.begin()));
    FUZZ_CHECK(got.result.positions >= safe);
    FUZZ_CHECK(std::equal(got.output.begin(), got.output.begin() + safe, sequence.begin()));
    if (reference.result.status == DECODE_COMPLETE) {
        FUZZ_CHECK(got.result.status == DECODE_COMPLETE);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    histogram_mode mode = histogram_mode(data[0] & 3);
    size_t part = std::min<size_t>(data[1] | data[2] << 8, size - 3);
    const uint8_t* part_bytes = data + 3;
    const uint8_t* rest = part_bytes + part;
    size_t rest_size = size - 3 - part;

    std::vector<uint32_t> counts;
    std::vector<uint8_t> sequence;
    if (mode == MODE_RAW || mode == MODE_REPAIRED) {
        counts.resize(std::min<size_t>(part / 4, FUZZ_MAX_POSITIONS));
        for (size_t k = 0; k < counts.size(); k++) counts[k] = load_le32(part_bytes + 4 * k);
        if (mode == MODE_REPAIRED) repair_counts(counts);
    } else {
        sequence.assign(part_bytes, part_bytes + std::min<size_t>(part, FUZZ_MAX_POSITIONS));
        counts.resize(sequence.size());
        histogram_of(sequence.data(), uint32_t(sequence.size()), counts.data());
    }

    if (mode != MODE_DAMAGED) {
        decode_checked(counts, std::vector<uint8_t>(rest, rest + rest_size));
        return 0;
    }
    std::vector<uint8_t> clean = encode(sequence);
    std::vector<uint8_t> damaged = clean;
    if (rest_size > 0) {
        damaged.resize(damaged.size() - std::min<size_t>(rest[0], damaged.size()));
        for (size_t i = 1; i < rest_size; i++) {
            if (i - 1 < damaged.size())
                damaged[i - 1] ^= rest[i];
            else
                damaged.push_back(rest[i]);
        }
    }
    decoded got = decode_checked(counts, damaged);
    check_damaged_run(sequence, counts, clean, damaged, got);
    return 0;
}
