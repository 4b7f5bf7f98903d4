// One block compressed or decoded. See block_codec.h.
#include "qzfile/block_codec.h"

// The state on the stack rather than from the heap.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstring>
#include <new>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "common/le_fields.h"
#include "histogram/histogram_code.h"

static_assert(QZ_MAX_BLOCK_SIZE <= FREQ_SCALE, "every byte of a block must be codable");

namespace {

template <class T>
bool fit(std::vector<T>& v, size_t n) {
    try {
        if (v.size() < n) v.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Decodes one segment's histogram and code stream into out (its n bytes
// of the transform); the status says what failed.
qz_status decode_segment(const uint8_t* histogram_code, uint32_t histogram_size, const uint8_t* stream,
                         uint32_t stream_size, uint32_t n, block_scratch* w, uint8_t* out) {
    if (!fit(w->counts, n)) return QZ_NO_MEMORY;
    if (decode_histogram(histogram_code, histogram_size, n, w->counts.data()) != HISTOGRAM_COMPLETE)
        return QZ_BAD_HISTOGRAM;
    decode_result d = decode_run(w->counts.data(), n, stream, stream_size, out, nullptr);
    // The encoder's streams hold exactly the words the decoder reads.
    if (d.status != DECODE_COMPLETE || d.stream_bytes_read != stream_size) return QZ_BAD_STREAM;
    return QZ_OK;
}

uint32_t block_checksum(const uint8_t* fields, size_t fields_size, const uint8_t* payload, size_t payload_size,
                        const uint8_t* original, size_t n) {
    XXH32_state_t state;
    XXH32_reset(&state, 0);
    XXH32_update(&state, fields, fields_size);
    XXH32_update(&state, payload, payload_size);
    XXH32_update(&state, original, n);
    return XXH32_digest(&state);
}

void append_stored(bytes& out, const uint8_t* data, uint32_t n) {
    bytes fields;
    put_varint(fields, n);
    fields.push_back(QZ_KIND_STORED);
    out.insert(out.end(), fields.begin(), fields.end());
    out.insert(out.end(), data, data + n);
    put_u32(out, block_checksum(fields.data(), fields.size(), data, n, data, n));
}

// Codes the transform of a block (in w->transform) segment by segment into
// h's segments and the payload, each segment decoded back and compared.
qz_status code_segments(uint32_t n, uint32_t segment_size, block_scratch* w, block_header* h, bytes& payload) {
    uint32_t count = n == 0 ? 0 : (n - 1) / segment_size + 1;
    h->segments.clear();
    for (uint32_t k = 0; k < count; k++) {
        uint32_t at = k * segment_size, length = n - at < segment_size ? n - at : segment_size;
        const uint8_t* part = w->transform.data() + at;
        encode_result e =
            encode_run_keeping_slices(part, length, w->counts.data(), w->words.data(), w->slices.data(), nullptr);
        // Segments are at most FREQ_SCALE positions, where every byte codes.
        if (e.status != ENCODE_COMPLETE) return QZ_INTERNAL;
        size_t histogram_size =
            encode_histogram(w->counts.data(), length, w->histogram_code.data(), w->histogram_code.size());
        if (histogram_size == 0) return QZ_INTERNAL;
        uint32_t stream_size = e.words * 4;
        if (!fit(w->stream, stream_size)) return QZ_NO_MEMORY;
        store_le_words(w->words.data(), e.words, w->stream.data());
        // Nothing is written that does not decode back: the histogram to the
        // counts the model ran on, and the stream, through the decoder's
        // arithmetic, to the slices the model gave each value.
        if (decode_histogram(w->histogram_code.data(), histogram_size, length, w->decoded_counts.data()) !=
                HISTOGRAM_COMPLETE ||
            std::memcmp(w->decoded_counts.data(), w->counts.data(), size_t(length) * sizeof(uint32_t)) != 0 ||
            !check_slices(w->slices.data(), length, w->stream.data(), stream_size))
            return QZ_INTERNAL;
        uint32_t payload_at = uint32_t(payload.size());
        h->segments.push_back(
            {at, length, payload_at, uint32_t(histogram_size), payload_at + uint32_t(histogram_size), stream_size});
        payload.insert(payload.end(), w->histogram_code.begin(), w->histogram_code.begin() + histogram_size);
        payload.insert(payload.end(), w->stream.begin(), w->stream.begin() + stream_size);
        h->histogram_bytes += histogram_size;
        h->stream_bytes += stream_size;
    }
    return QZ_OK;
}

}  // namespace

qz_status compress_block(const uint8_t* data, uint32_t n, uint32_t segment_size, block_scratch* w,
                         compressed_block* out) {
    out->output.clear();
    out->stored = false;
    out->histogram_bytes = out->stream_bytes = 0;
    uint32_t longest = n < segment_size ? n : segment_size;
    if (!fit(w->suffixes, bwt_forward_work_entries(n)) || !fit(w->transform, n) || !fit(w->counts, longest) ||
        !fit(w->words, size_t(encoded_words_capacity(longest))) ||
        !fit(w->histogram_code, histogram_code_bound(longest)) || !fit(w->check, n) || !fit(w->slices, longest) ||
        !fit(w->decoded_counts, longest))
        return QZ_NO_MEMORY;
    block_header h{};
    h.length = n;
    h.kind = QZ_KIND_CODED;
    h.primary = bwt_forward(data, w->transform.data(), n, w->suffixes.data());
    if (h.primary == BWT_FORWARD_FAILED) return QZ_NO_MEMORY;
    // Where the inverse's walks start, from one walk over the transform. The
    // suffix array is done with: its n entries (int32_t, which uint32_t may
    // alias) are the inverse's work from here on.
    static_assert(sizeof(int32_t) == sizeof(uint32_t), "the suffix array's entries hold the inverse's");
    uint32_t* inverse_work = reinterpret_cast<uint32_t*>(w->suffixes.data());
    if (!bwt_inverse_finding_anchors(w->transform.data(), n, h.primary, w->check.data(), inverse_work, h.anchors))
        return QZ_INTERNAL;
    bytes header, payload;
    qz_status s = code_segments(n, segment_size, w, &h, payload);
    if (s != QZ_OK) return s;
    write_block_header(header, h);
    // Stored, the block takes its bytes and its length's few.
    if (header.size() + payload.size() >= uint64_t(n) + 6) {
        out->stored = true;
        append_stored(out->output, data, n);
        return QZ_OK;
    }
    if (!bwt_inverse_walks(w->transform.data(), n, h.primary, h.anchors, w->check.data(), inverse_work))
        return QZ_INTERNAL;
    if (std::memcmp(w->check.data(), data, n) != 0) return QZ_INTERNAL;
    out->output.insert(out->output.end(), header.begin(), header.end());
    out->output.insert(out->output.end(), payload.begin(), payload.end());
    put_u32(out->output, block_checksum(header.data(), header.size(), payload.data(), payload.size(), data, n));
    out->histogram_bytes = h.histogram_bytes;
    out->stream_bytes = h.stream_bytes;
    return QZ_OK;
}

qz_status prepare_block(coded_block* b) {
    uint32_t n = b->header.length;
    if (!fit(b->output, n) || (b->header.kind == QZ_KIND_CODED && !fit(b->transform, n))) return QZ_NO_MEMORY;
    b->output.resize(n);
    b->segment_status.assign(b->header.segments.size(), QZ_OK);
    return QZ_OK;
}

uint32_t block_pieces(const coded_block& b) {
    return b.header.kind == QZ_KIND_STORED ? 1 : uint32_t(b.header.segments.size());
}

void decode_piece(coded_block* b, uint32_t k, block_scratch* w) {
    if (b->header.kind == QZ_KIND_STORED) return;
    const segment& g = b->header.segments[k];
    const uint8_t* payload = b->payload.data();
    b->segment_status[k] = decode_segment(payload + g.histogram_at, g.histogram_size, payload + g.stream_at,
                                          g.stream_size, g.length, w, b->transform.data() + g.start);
}

qz_status finish_block(coded_block* b) {
    const block_header& h = b->header;
    uint32_t n = h.length;
    if (h.kind == QZ_KIND_STORED) {
        std::memcpy(b->output.data(), b->payload.data(), n);
    } else {
        for (qz_status s : b->segment_status)
            if (s != QZ_OK) return s;
        if (!fit(b->inverse_work, n)) return QZ_NO_MEMORY;
        if (!bwt_inverse_walks(b->transform.data(), n, h.primary, h.anchors, b->output.data(), b->inverse_work.data()))
            return QZ_BAD_BLOCK;
    }
    if (block_checksum(b->fields.data(), b->fields.size(), b->payload.data(), b->payload.size(), b->output.data(), n) !=
        b->checksum)
        return QZ_BLOCK_CHECKSUM;
    return QZ_OK;
}
