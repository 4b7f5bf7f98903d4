// The single code stream on buffers: a sequence to its gap-length
// histogram and code stream, and back, as qz_e and qz_d do with files.
#include <cstring>
#include <vector>

#include "api/params.h"
#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "codec/position_costs.h"
#include "common/le_fields.h"

namespace {

// Writes the stream to the caller's buffer before checking it, but the histogram and *stream_size
// only after the check has passed. On failure the size therefore stays 0, whatever the buffer
// holds.
qz_status encode(const uint8_t* data, uint32_t n, uint8_t* histogram, uint8_t* stream, size_t capacity,
                 size_t* stream_size) {
    std::vector<uint32_t> counts(n), words(size_t(encoded_words_capacity(n)));
    encode_result e = encode_run(data, n, counts.data(), words.data(), nullptr);
    if (e.status == ENCODE_ZERO_FREQUENCY) return QZ_UNCODABLE;
    if (e.status == ENCODE_TOO_LONG) return QZ_TOO_LARGE;
    if (e.status != ENCODE_COMPLETE) return QZ_INTERNAL;
    size_t size = size_t(e.words) * 4;
    // Tested against the words really produced, so a buffer below qz_stream_bound will do if the
    // stream fits.
    if (size > capacity) return QZ_DST_TOO_SMALL;
    store_le_words(words.data(), e.words, stream);
    // Frees the words before the check allocates its output, which lowers the peak memory; clear()
    // would keep the allocation.
    words = std::vector<uint32_t>();
    // Decoded back before it is handed out; the decoder consumes the counts.
    std::vector<uint8_t> check(n);
    decode_result d = decode_run(counts.data(), n, stream, uint32_t(size), check.data(), nullptr);
    // Besides equal bytes, the decoder must have read exactly the whole stream. memcmp is skipped
    // for n = 0, when the vector's pointer may be null.
    if (d.status != DECODE_COMPLETE || d.stream_bytes_read != size || (n && std::memcmp(check.data(), data, n) != 0))
        return QZ_INTERNAL;
    // Counted again from the data, since the check has used up the counts encode_run left.
    histogram_of(data, n, counts.data());
    store_le_words(counts.data(), n, histogram);
    *stream_size = size;
    return QZ_OK;
}

qz_status decode(const uint8_t* histogram, uint32_t n, const uint8_t* stream, uint32_t stream_size, uint8_t* out,
                 size_t* written) {
    std::vector<uint32_t> counts(n);
    for (uint32_t k = 0; k < n; k++) counts[k] = load_u32(histogram + 4 * size_t(k));
    // The model divides by tails that are right only if the counts add up.
    if (histogram_sum(counts.data(), n) != n) return QZ_BAD_HISTOGRAM;
    decode_result d = decode_run(counts.data(), n, stream, stream_size, out, nullptr);
    *written = d.positions;
    // A failed decode still reports its progress: if the stream fails at position 10, *written is
    // 10 and those 10 bytes are in out.
    switch (d.status) {
        case DECODE_COMPLETE:
            return QZ_OK;
        case DECODE_TARGET_OUT_OF_RANGE:
            return QZ_BAD_STREAM;
        case DECODE_STREAM_ENDS_EARLY:
            return QZ_TRUNCATED;
        case DECODE_BAD_HISTOGRAM:
            break;
    }
    // Reached from the break above, and for a status outside the listed ones.
    return QZ_BAD_HISTOGRAM;
}

}  // namespace

// One 4-byte word a position and three more: 1000 positions need at most 4012 bytes. 0 means the
// run is too long to code.
size_t qz_stream_bound(size_t n) { return n > MAX_RUN_POSITIONS ? 0 : 4 * (n + 3); }

qz_status qz_stream_encode(const void* src, size_t n, void* histogram, void* stream, size_t capacity,
                           size_t* stream_size) {
    if (!stream_size) return QZ_BAD_PARAMETER;
    *stream_size = 0;
    // An empty run may leave src and histogram null but still needs a stream buffer, as its bound
    // is 12 bytes and not 0.
    if ((n && (!src || !histogram)) || !stream) return QZ_BAD_PARAMETER;
    // Must come before the casts to uint32_t, which would silently drop the high bits of a larger
    // n.
    if (n > MAX_RUN_POSITIONS) return QZ_TOO_LARGE;
    static const uint8_t none = 0;
    const uint8_t* data = n ? static_cast<const uint8_t*>(src) : &none;
    uint8_t* counts = n ? static_cast<uint8_t*>(histogram) : nullptr;
    return guarded(
        [&] { return encode(data, uint32_t(n), counts, static_cast<uint8_t*>(stream), capacity, stream_size); });
}

qz_status qz_stream_decode(const void* histogram, size_t histogram_size, const void* stream, size_t stream_size,
                           void* dst, size_t capacity, size_t* written) {
    if (!written) return QZ_BAD_PARAMETER;
    *written = 0;
    // The histogram holds one 4-byte count for each position, so its size gives the output's
    // length: 4000 bytes mean 1000 positions.
    size_t n = histogram_size / 4;
    if ((n && (!histogram || !dst)) || (stream_size && !stream)) return QZ_BAD_PARAMETER;
    if (n > MAX_RUN_POSITIONS) return QZ_BAD_HISTOGRAM;
    if (stream_size > UINT32_MAX) return QZ_TOO_LARGE;
    // Checked up front because decode gets no capacity and may write all n bytes.
    if (capacity < n) return QZ_DST_TOO_SMALL;
    static const uint8_t none[4] = {0, 0, 0, 0};
    const uint8_t* s = stream_size ? static_cast<const uint8_t*>(stream) : none;
    return guarded([&] {
        return decode(static_cast<const uint8_t*>(histogram), uint32_t(n), s, uint32_t(stream_size),
                      static_cast<uint8_t*>(dst), written);
    });
}

qz_status qz_position_costs(const void* src, size_t n, double* bits) {
    if ((n && (!src || !bits))) return QZ_BAD_PARAMETER;
    if (n > MAX_RUN_POSITIONS) return QZ_TOO_LARGE;
    // Returns before the null pointers allowed for an empty run can reach the model.
    if (n == 0) return QZ_OK;
    return guarded([&] {
        // Working space for position_costs only; the caller receives just the n costs in bits.
        std::vector<uint32_t> counts(n);
        costs_result r = position_costs(static_cast<const uint8_t*>(src), uint32_t(n), counts.data(), bits);
        return r.status == COSTS_COMPLETE ? QZ_OK : QZ_UNCODABLE;
    });
}
