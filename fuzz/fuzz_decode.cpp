// Fuzz target for the decoding loops: any histogram with any code stream
// must end in one of the named ways, inside its buffers, with a result that
// agrees with itself, and the fast loop must give what the literal one
// gives (status, positions, bytes read, decoded bytes, counts left); see
// decode_checked.h. Each loop reads the stream from a heap block of exactly
// its size, so a read one byte past its end lands in AddressSanitizer's
// redzone. Sequences here are short (FUZZ_MAX_POSITIONS); fuzz_long
// covers the long ones.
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
#include <vector>

#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "decode_checked.h"
#include "fuzz_common.h"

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
        decode_checked(counts, std::vector<uint8_t>(rest, rest + rest_size), BOTH_LOOPS);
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
    decoded got = decode_checked(counts, damaged, BOTH_LOOPS);
    check_damaged_run(sequence, counts, clean, damaged, got, BOTH_LOOPS);
    return 0;
}
