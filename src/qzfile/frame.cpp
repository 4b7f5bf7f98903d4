// The qz file's fields from bytes and to bytes. See frame.h.
#include "qzfile/frame.h"

#include <xxhash.h>

#include <cstring>

#include "codec/encode_run.h"
#include "common/le_fields.h"
#include "histogram/histogram_code.h"

namespace {

constexpr size_t FILE_HEADER_CHECKED = 9;  // the bytes the header's checksum covers

frame_result complete() { return {QZ_OK, 0}; }
// Running out of bytes keeps QZ_OK, and only more tells it from complete(), so a caller has to
// look at both fields.
frame_result need(size_t more) { return {QZ_OK, more}; }
frame_result bad(qz_status status) { return {status, 0}; }

// The varint at p[at ..], of at most limit: true with *value taken (and at
// moved past it), else false with *r the answer (one more byte wanted, or
// QZ_BAD_BLOCK).
bool take_varint(const uint8_t* p, size_t n, size_t* at, uint64_t limit, uint64_t* value, frame_result* r) {
    size_t taken = get_varint(p + *at, n - *at, value);
    // The two special results are sorted out before taken is added to *at, since neither is a
    // count of bytes.
    if (taken == VARINT_NEEDS_MORE) {
        *r = need(1);
        return false;
    }
    if (taken == VARINT_TOO_BIG || *value > limit) {
        *r = bad(QZ_BAD_BLOCK);
        return false;
    }
    *at += taken;
    return true;
}

// The fields of a block header, in the order they come.
enum field : uint32_t {
    // parse_block_header tests PRIMARY to SEGMENT_COUNT as a range, so the order of these values
    // matters. A parse inside the segments stays at SEGMENT_LENGTH, which stands for all three
    // fields of one segment.
    LENGTH,
    KIND,
    PRIMARY,
    ANCHOR,
    SEGMENT_COUNT,
    SEGMENT_LENGTH,
    HISTOGRAM_SIZE,
    STREAM_SIZE,
    DONE,
};

// A coded block's fields after its kind: the primary index, the anchors
// and the segment count.
bool take_coded_start(block_header_parse* s, const uint8_t* p, size_t n, block_header* h, frame_result* r) {
    uint32_t length = h->length;
    uint64_t v;
    // s->field and s->index move on only after a field is accepted. A call that runs out of bytes
    // can therefore return false, and the next call takes up the same field without reading the
    // earlier ones again.
    if (s->field == PRIMARY) {
        if (!take_varint(p, n, &s->at, length, &v, r)) return false;
        if (!bwt_primary_in_range(length, uint32_t(v))) {
            *r = bad(QZ_BAD_BLOCK);
            return false;
        }
        h->primary = uint32_t(v);
        s->field = ANCHOR;
        s->index = 0;
    }
    // The index is raised after its anchor is stored, so a resumed parse reads the anchor it
    // stopped at. The limit length - 1 cannot wrap, because a length of 0 is the end mark and
    // never gets here.
    for (; s->field == ANCHOR && s->index < bwt_anchor_count(length); s->index++) {
        if (!take_varint(p, n, &s->at, length - 1, &v, r)) return false;
        h->anchors[s->index] = uint32_t(v);
    }
    s->field = SEGMENT_COUNT;
    // Each segment has at least one position, so more segments than positions is out of range. The
    // count reserves no room: the vector grows only as segments are really read.
    if (!take_varint(p, n, &s->at, length, &s->segments, r)) return false;
    // Without a segment, the closing check in parse_block_header would call back() on an empty
    // vector.
    if (s->segments == 0) {
        *r = bad(QZ_BAD_BLOCK);
        return false;
    }
    s->field = SEGMENT_LENGTH;
    // The index counted anchors until here and counts segments from now on.
    s->index = 0;
    return true;
}

// One segment's three fields: its length (at least 1, within what the
// segments before it left of the block), its histogram code's size and its
// code stream's (whole words, at least three, no more than its length can
// take).
bool take_segment(block_header_parse* s, const uint8_t* p, size_t n, block_header* h, frame_result* r) {
    // Starts are not in the file but follow from the lengths: after two segments of 524288
    // positions the third starts at 1048576.
    uint32_t start = h->segments.empty() ? 0 : h->segments.back().start + h->segments.back().length;
    uint64_t part, histogram_size, stream_size;
    // A segment's fields are taken together: the parse resumes at the first
    // of them when the bytes end inside one.
    size_t at = s->at;
    // With a block of 600000 and a first segment of 524288, the second may have at most 75712
    // positions. Once the block is full the limit is 0, so a further segment is refused here or by
    // the zero test.
    if (!take_varint(p, n, &at, h->length - start, &part, r)) return false;
    if (part == 0) {
        *r = bad(QZ_BAD_BLOCK);
        return false;
    }
    if (!take_varint(p, n, &at, histogram_code_bound(uint32_t(part)), &histogram_size, r)) return false;
    if (!take_varint(p, n, &at, 4 * encoded_words_capacity(uint32_t(part)), &stream_size, r)) return false;
    if (stream_size < 12 || stream_size % 4 != 0) {
        *r = bad(QZ_BAD_BLOCK);
        return false;
    }
    // Payload offsets are rebuilt by adding up sizes. If the first segment has a histogram of 100
    // bytes and a stream of 400, the second segment's histogram lies at 500.
    uint64_t payload = h->payload_size;
    h->segments.push_back({start, uint32_t(part), uint32_t(payload), uint32_t(histogram_size),
                           uint32_t(payload + histogram_size), uint32_t(stream_size)});
    h->payload_size += histogram_size + stream_size;
    h->histogram_bytes += histogram_size;
    h->stream_bytes += stream_size;
    // This comes last: a segment cut short has changed neither *h nor s->at, so reading it again
    // cannot add it twice.
    s->at = at;
    return true;
}

}  // namespace

const char* qz_status_string(qz_status status) {
    // There is no default, so a compiler that checks switches over enums can point out a status
    // without a text. A value outside the enum reaches the last return.
    switch (status) {
        case QZ_OK:
            return "no error";
        case QZ_READ_FAILED:
            return "read failed";
        case QZ_WRITE_FAILED:
            return "write failed";
        case QZ_NO_MEMORY:
            return "not enough memory for a block";
        case QZ_NO_THREAD:
            return "cannot start a thread";
        case QZ_NOT_QZ:
            return "not a qz file";
        case QZ_BAD_VERSION:
            return "a qz format version this program does not read";
        case QZ_BAD_HEADER:
            return "damaged file header";
        case QZ_TRUNCATED:
            return "file ends early (truncated)";
        case QZ_BAD_BLOCK:
            return "damaged block header";
        case QZ_BAD_HISTOGRAM:
            return "damaged block (its histogram does not decode)";
        case QZ_BAD_STREAM:
            return "damaged block (its code stream does not decode)";
        case QZ_BLOCK_CHECKSUM:
            return "damaged block (checksum mismatch)";
        case QZ_FILE_CHECKSUM:
            return "damaged file (checksum of the whole mismatch)";
        case QZ_TRAILING_GARBAGE:
            return "trailing bytes that are not a qz file";
        case QZ_INTERNAL:
            return "internal error: a block did not decode back to its input";
        case QZ_BAD_PARAMETER:
            return "invalid parameter";
        case QZ_DST_TOO_SMALL:
            return "output buffer too small";
        case QZ_TOO_LARGE:
            return "input too large";
        case QZ_UNCODABLE:
            return "a byte the model gives no share cannot be coded";
        case QZ_STATUS_COUNT:
            break;
    }
    return "unknown error";
}

frame_result parse_magic(const uint8_t* p, size_t n, bool first) {
    size_t have = n < QZ_MAGIC_SIZE ? n : QZ_MAGIC_SIZE;
    // Only the bytes at hand are compared, so a wrong first byte is refused without waiting for
    // four. Two matching bytes ask for 2 more, and none at all ask for 4.
    if (std::memcmp(p, QZ_MAGIC, have) != 0) return bad(first ? QZ_NOT_QZ : QZ_TRAILING_GARBAGE);
    return have == QZ_MAGIC_SIZE ? complete() : need(QZ_MAGIC_SIZE - have);
}

qz_status magic_cut_status(size_t n, bool first) {
    if (!first) return n == 0 ? QZ_OK : QZ_TRAILING_GARBAGE;
    return n == 0 ? QZ_NOT_QZ : QZ_TRUNCATED;
}

void write_file_header(bytes& out, uint32_t block_size) {
    size_t at = out.size();
    out.insert(out.end(), QZ_MAGIC, QZ_MAGIC + QZ_MAGIC_SIZE);
    out.push_back(uint8_t(QZ_FORMAT_VERSION));
    put_u32(out, block_size);
    // The hash is computed before put_u32 appends, so the pointer into out still holds. The start
    // is kept as an offset because the appends above may move the buffer, and out may already hold
    // other bytes.
    put_u32(out, XXH32(out.data() + at, FILE_HEADER_CHECKED, 0));
}

frame_result parse_file_header(const uint8_t* p, size_t n, uint32_t* block_size) {
    // The magic goes first, so that a foreign file is called that and not a damaged header. If it
    // is merely short, the next test asks for the whole header at once: 3 bytes give a need of 10.
    frame_result magic = parse_magic(p, n, true);
    if (magic.status != QZ_OK) return magic;
    if (n < QZ_FILE_HEADER_SIZE) return need(QZ_FILE_HEADER_SIZE - n);
    // A damaged version byte is thus reported as damage and not as another version. QZ_BAD_VERSION
    // is reached only by a header that keeps this layout and checksum.
    if (load_u32(p + FILE_HEADER_CHECKED) != XXH32(p, FILE_HEADER_CHECKED, 0)) return bad(QZ_BAD_HEADER);
    if (p[4] != QZ_FORMAT_VERSION) return bad(QZ_BAD_VERSION);
    *block_size = load_u32(p + 5);
    if (*block_size < QZ_MIN_BLOCK_SIZE || *block_size > QZ_MAX_BLOCK_SIZE) return bad(QZ_BAD_HEADER);
    return complete();
}

void write_block_header(bytes& out, const block_header& h) {
    put_varint(out, h.length);
    if (h.length == 0) return;
    out.push_back(h.kind);
    if (h.kind != QZ_KIND_CODED) return;
    put_varint(out, h.primary);
    for (uint32_t a = 0; a < bwt_anchor_count(h.length); a++) put_varint(out, h.anchors[a]);
    put_varint(out, h.segments.size());
    // Starts and payload offsets are left out, since take_segment works them out again. This holds
    // only if the segments are listed in block order without gaps.
    for (const segment& g : h.segments) {
        put_varint(out, g.length);
        put_varint(out, g.histogram_size);
        put_varint(out, g.stream_size);
    }
}

void begin_block_header(block_header_parse* parse, block_header* h) {
    *parse = {0, LENGTH, 0, 0};
    h->length = 0;
    h->kind = QZ_KIND_STORED;
    h->primary = 0;
    h->segments.clear();
    // take_segment adds to these sums, so they have to start at 0 for each block. The anchors keep
    // old values until the parser overwrites those the new length uses.
    h->payload_size = h->histogram_bytes = h->stream_bytes = 0;
}

frame_result parse_block_header(block_header_parse* s, const uint8_t* p, size_t n, uint32_t block_size,
                                block_header* h) {
    frame_result r = complete();
    uint64_t v;
    // The steps are separate ifs in field order, not a switch, so one call runs through as many
    // fields as the bytes allow and a later call skips those already taken.
    if (s->field == LENGTH) {
        if (!take_varint(p, n, &s->at, block_size, &v, &r)) return r;
        h->length = uint32_t(v);
        s->field = v == 0 ? DONE : KIND;
    }
    if (s->field == KIND) {
        if (s->at == n) return need(1);
        h->kind = p[s->at++];
        // A stored block's payload is as long as the block itself, so no further field follows.
        if (h->kind == QZ_KIND_STORED) {
            h->payload_size = h->length;
            s->field = DONE;
        } else if (h->kind == QZ_KIND_CODED) {
            s->field = PRIMARY;
        } else {
            return bad(QZ_BAD_BLOCK);
        }
    }
    if (s->field >= PRIMARY && s->field <= SEGMENT_COUNT && !take_coded_start(s, p, n, h, &r)) return r;
    for (; s->field == SEGMENT_LENGTH && s->index < s->segments; s->index++)
        if (!take_segment(s, p, n, h, &r)) return r;
    if (s->field == SEGMENT_LENGTH) {
        const segment& last = h->segments.back();
        // No segment can run past the block, as take_segment limits each to what is left; this
        // catches the gap. One segment of 524288 in a block of 600000 leaves 75712 positions
        // uncovered.
        if (last.start + last.length != h->length) return bad(QZ_BAD_BLOCK);
        s->field = DONE;
    }
    return r;
}

void write_end(bytes& out, uint64_t length, uint64_t checksum) {
    // The end mark is a block header of length 0, so parse_block_header consumes it and
    // parse_trailer starts at the length after it.
    put_varint(out, 0);
    put_varint(out, length);
    put_u64(out, checksum);
}

frame_result parse_trailer(const uint8_t* p, size_t n, uint64_t* length, uint64_t* checksum) {
    frame_result r = complete();
    size_t at = 0;
    if (!take_varint(p, n, &at, UINT64_MAX, length, &r)) return r;
    // No state is kept between calls: a short trailer is parsed again from p. With 5 bytes of
    // which the length took 2, 5 more are needed. *length may be set by then, though the trailer
    // is not complete.
    if (n - at < 8) return need(at + 8 - n);
    *checksum = load_u64(p + at);
    return complete();
}
