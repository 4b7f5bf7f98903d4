// A second reader of the qz file for the container fuzz target, written
// from docs/format.md and kept apart from the decompressor's pipeline: one
// member after another, one block after another, on one thread, with the
// same decoding pieces (histogram code, code stream, anchored walks). It
// does two jobs:
//
//   scan    adds up the positions of every coded block whose fields parse,
//           checksums and decoding aside: a bound on the work that the
//           decompressor, reading ahead on several threads, may do;
//   repair  makes every checksum it meets right: the header's XXH32, each
//           block's XXH32 once the block decodes, the trailer's length and
//           XXH64. A block that does not decode ends the walk, as it ends
//           the decompressor. On the way it says what the decompressor
//           must do with the file as it was and as it is left: the status
//           it ends with and the bytes it writes (every block before the
//           first fault).
//
// Mutated files almost never get past a checksum, so the fields behind
// them would never change; repaired, they do.
//
// The trap: the walk must stop exactly where the decompressor stops and for
// the same reason, or the harness's comparison of the two reports a fault
// that is not there. Every check below is in the decompressor's order. Up
// to the first checksum that was wrong the file as it was and the repaired
// one are the same bytes, so one walk serves both.
#ifndef QZ_FUZZ_QZ_FILE_WALK_H
#define QZ_FUZZ_QZ_FILE_WALK_H

#include <xxhash.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "histogram/histogram_code.h"
#include "qzfile/container.h"
#include "transform/bwt.h"

enum walk_mode { WALK_SCAN, WALK_REPAIR };

// What the decompressor does with one file: the status it ends with and
// how many of the decoded bytes it writes.
struct walk_outcome {
    qz_status status;
    size_t written;
};

struct walk_result {
    uint64_t positions;                                // the coded positions the walk met (scan) or decoded
    bool over_budget;                                  // repair: a block would take the positions past the budget
    walk_outcome as_is, repaired;                      // repair
    std::vector<uint8_t> decoded;                      // repair: the bytes of the blocks found right, in order
    uint32_t members;                                  // repair: headers found right
    std::vector<uint32_t> block_sizes, block_lengths;  // of those headers; of the blocks found right
};

namespace qz_walk {

using bytes = std::vector<uint8_t>;

inline uint32_t load_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t load_u64(const uint8_t* p) { return uint64_t(load_u32(p)) | uint64_t(load_u32(p + 4)) << 32; }
inline void store_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

// Reads from file[at ..]; each read says QZ_OK, QZ_TRUNCATED or the status
// of a field out of range.
struct cursor {
    const bytes& file;
    size_t at;

    bool take(size_t n) {
        if (file.size() - at < n) {
            at = file.size();
            return false;
        }
        at += n;
        return true;
    }
    // LEB128 of at most ten bytes, the tenth holding at most bit 63, and
    // at most limit.
    qz_status varint(uint64_t limit, uint64_t* value) {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at == file.size()) return QZ_TRUNCATED;
            uint8_t b = file[at++];
            if (shift == 63 && b > 1) return QZ_BAD_BLOCK;
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) {
                if (v > limit) return QZ_BAD_BLOCK;
                *value = v;
                return QZ_OK;
            }
        }
        return QZ_BAD_BLOCK;
    }
};

// v as a varint of exactly width bytes where it fits in that many (the
// zero groups on top carried by continuation bits), else of as many as it
// needs.
inline bytes varint_of_width(uint64_t v, size_t width) {
    bytes out;
    do {
        out.push_back(uint8_t(v & 0x7F));
        v >>= 7;
    } while (v != 0 || out.size() < width);
    for (size_t i = 0; i + 1 < out.size(); i++) out[i] |= 0x80;
    return out;
}

struct segment {
    uint32_t length;
    uint64_t histogram_size, stream_size;
};

// Decodes a coded block's payload into out (n bytes): each segment's
// histogram and code stream, then the anchored walks.
inline qz_status decode_coded(const uint8_t* payload, const std::vector<segment>& segments, uint32_t n,
                              uint32_t primary, const uint32_t* anchors, bytes& out) {
    bytes transform(n);
    std::vector<uint32_t> counts;
    uint32_t start = 0;
    size_t at = 0;
    for (const segment& g : segments) {
        counts.assign(g.length, 0);
        if (decode_histogram(payload + at, size_t(g.histogram_size), g.length, counts.data()) != HISTOGRAM_COMPLETE)
            return QZ_BAD_HISTOGRAM;
        at += size_t(g.histogram_size);
        decode_result d = decode_run(counts.data(), g.length, payload + at, uint32_t(g.stream_size),
                                     transform.data() + start, nullptr);
        if (d.status != DECODE_COMPLETE || d.stream_bytes_read != g.stream_size) return QZ_BAD_STREAM;
        at += size_t(g.stream_size);
        start += g.length;
    }
    out.resize(n);
    std::vector<uint32_t> work(n);
    if (!bwt_inverse_walks(transform.data(), n, primary, anchors, out.data(), work.data())) return QZ_BAD_BLOCK;
    return QZ_OK;
}

class walker {
  public:
    walker(bytes& file, walk_mode mode, uint64_t budget) : file_(file), mode_(mode), budget_(budget) {}

    walk_result run() {
        r_ = {};
        as_is_known_ = false;
        qz_status s = members();
        // The file as it was ends at the same fault, or at a checksum that
        // was wrong before it.
        wrong(s);
        r_.repaired = {s, r_.decoded.size()};
        return r_;
    }

  private:
    bytes& file_;
    walk_mode mode_;
    uint64_t budget_;
    walk_result r_;
    bool as_is_known_;

    bool repairing() const { return mode_ == WALK_REPAIR; }
    // The file as it was ends here with s, unless it ended before.
    void wrong(qz_status s) {
        if (as_is_known_) return;
        r_.as_is = {s, r_.decoded.size()};
        as_is_known_ = true;
    }

    qz_status members() {
        size_t at = 0;
        for (bool first = true;; first = false) {
            size_t left = file_.size() - at;
            size_t got = left < 4 ? left : 4;
            bool magic = got == 4 && std::memcmp(&file_[at], QZ_MAGIC, 4) == 0;
            if (!magic) {
                if (!first) return got == 0 ? QZ_OK : QZ_TRAILING_GARBAGE;
                if (got < 4 && (got == 0 || std::memcmp(&file_[at], QZ_MAGIC, got) == 0))
                    return got == 0 ? QZ_NOT_QZ : QZ_TRUNCATED;
                return QZ_NOT_QZ;
            }
            if (left < 13) return QZ_TRUNCATED;
            uint8_t* header = &file_[at];
            uint32_t sum = XXH32(header, 9, 0);
            if (repairing()) {
                if (load_u32(header + 9) != sum) wrong(QZ_BAD_HEADER);
                store_u32(header + 9, sum);
            }
            if (header[4] != QZ_FORMAT_VERSION) return QZ_BAD_VERSION;
            uint32_t block_size = load_u32(header + 5);
            if (block_size < QZ_MIN_BLOCK_SIZE || block_size > QZ_MAX_BLOCK_SIZE) return QZ_BAD_HEADER;
            r_.members++;
            r_.block_sizes.push_back(block_size);
            at += 13;
            qz_status s = member(block_size, &at);
            if (s != QZ_OK) return s;
        }
    }

    // The blocks and the trailer of one member, from *at.
    qz_status member(uint32_t block_size, size_t* at) {
        XXH64_state_t* whole = XXH64_createState();
        XXH64_reset(whole, 0);
        uint64_t length = 0;
        qz_status s;
        for (bool end = false; !end;) {
            s = block(block_size, at, whole, &length, &end);
            if (s != QZ_OK) {
                XXH64_freeState(whole);
                return s;
            }
        }
        s = trailer(at, length, XXH64_digest(whole));
        XXH64_freeState(whole);
        return s;
    }

    qz_status block(uint32_t block_size, size_t* at, XXH64_state_t* whole, uint64_t* member_length, bool* end) {
        cursor c{file_, *at};
        uint64_t length;
        qz_status s = c.varint(block_size, &length);
        if (s != QZ_OK) return s;
        *end = length == 0;
        if (*end) {
            *at = c.at;
            return QZ_OK;
        }
        uint32_t n = uint32_t(length);
        if (!c.take(1)) return QZ_TRUNCATED;
        uint8_t kind = file_[c.at - 1];
        uint64_t primary = 0, payload = 0;
        uint32_t anchors[BWT_WALKS - 1] = {};
        std::vector<segment> segments;
        if (kind == 0) {
            if ((s = c.varint(n, &primary)) != QZ_OK) return s;
            if (primary < 1) return QZ_BAD_BLOCK;
            for (uint32_t a = 0; a < bwt_anchor_count(n); a++) {
                uint64_t anchor;
                if ((s = c.varint(n - 1, &anchor)) != QZ_OK) return s;
                anchors[a] = uint32_t(anchor);
            }
            uint64_t count;
            if ((s = c.varint(n, &count)) != QZ_OK) return s;
            if (count == 0) return QZ_BAD_BLOCK;
            uint64_t start = 0;
            for (uint64_t k = 0; k < count; k++) {
                uint64_t part, histogram_size, stream_size;
                if ((s = c.varint(n - start, &part)) != QZ_OK) return s;
                if (part == 0) return QZ_BAD_BLOCK;
                if ((s = c.varint(histogram_code_bound(uint32_t(part)), &histogram_size)) != QZ_OK) return s;
                if ((s = c.varint(4 * encoded_words_capacity(uint32_t(part)), &stream_size)) != QZ_OK) return s;
                if (stream_size < 12 || stream_size % 4 != 0) return QZ_BAD_BLOCK;
                segments.push_back({uint32_t(part), histogram_size, stream_size});
                payload += histogram_size + stream_size;
                start += part;
            }
            if (start != n) return QZ_BAD_BLOCK;
        } else if (kind == 1) {
            payload = n;
        } else {
            return QZ_BAD_BLOCK;
        }
        size_t fields_at = *at, payload_at = c.at;
        if (!c.take(size_t(payload)) || !c.take(4)) return QZ_TRUNCATED;
        *at = c.at;
        if (kind == 0) r_.positions += n;
        if (!repairing()) return QZ_OK;

        bytes out;
        if (kind == 0) {
            // The budget bounds the walk's own decoding too.
            if (r_.positions > budget_) {
                r_.over_budget = true;
                return QZ_INTERNAL;
            }
            s = decode_coded(&file_[payload_at], segments, n, uint32_t(primary), anchors, out);
            if (s != QZ_OK) return s;
        } else {
            out.assign(file_.begin() + payload_at, file_.begin() + payload_at + n);
        }
        XXH32_state_t* state = XXH32_createState();
        XXH32_reset(state, 0);
        XXH32_update(state, &file_[fields_at], payload_at + size_t(payload) - fields_at);
        XXH32_update(state, out.data(), n);
        uint32_t sum = XXH32_digest(state);
        XXH32_freeState(state);
        uint8_t* stored = &file_[payload_at + size_t(payload)];
        if (load_u32(stored) != sum) wrong(QZ_BLOCK_CHECKSUM);
        store_u32(stored, sum);
        XXH64_update(whole, out.data(), n);
        *member_length += n;
        r_.decoded.insert(r_.decoded.end(), out.begin(), out.end());
        r_.block_lengths.push_back(n);
        return QZ_OK;
    }

    // The trailer after the end mark at *at: the length and the XXH64,
    // both read before either is checked.
    qz_status trailer(size_t* at, uint64_t length, uint64_t checksum) {
        cursor c{file_, *at};
        uint64_t stored_length;
        qz_status s = c.varint(UINT64_MAX, &stored_length);
        if (s != QZ_OK) return s;
        if (file_.size() - c.at < 8) return QZ_TRUNCATED;
        if (!repairing()) {
            *at = c.at + 8;
            return QZ_OK;
        }
        if (stored_length != length) {
            wrong(QZ_BAD_BLOCK);
            bytes field = varint_of_width(length, c.at - *at);
            file_.erase(file_.begin() + *at, file_.begin() + c.at);
            file_.insert(file_.begin() + *at, field.begin(), field.end());
            c.at = *at + field.size();
        }
        uint8_t* stored = &file_[c.at];
        if (load_u64(stored) != checksum) wrong(QZ_FILE_CHECKSUM);
        store_u64(stored, checksum);
        *at = c.at + 8;
        return QZ_OK;
    }
};

}  // namespace qz_walk

// Walks file as the mode says; repair may change its bytes (and, where the
// trailer's length needs a longer field, its size), and stops with
// over_budget set before decoding a coded block that would take the
// positions past budget.
inline walk_result walk_qz_file(std::vector<uint8_t>& file, walk_mode mode, uint64_t budget) {
    return qz_walk::walker(file, mode, budget).run();
}

#endif
