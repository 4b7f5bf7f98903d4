// The qz file's fields, written to and parsed from bytes in memory: the
// file header, a block's header, and the trailer after the end mark. Each
// parser takes the bytes there are (a pointer and a length) and answers
// that the field is complete, that at least `more` bytes are still needed,
// or the status of a field out of range; it reads nothing past its field,
// so a reader over a file, a pipe or a caller's buffers hands it the bytes
// it asks for. Every field is checked here against the limits of the
// format and of the header before it (the block size bounds a block's
// length; a block's length bounds every other field of it), so that no
// field read from a damaged or hostile file is used out of range.
#ifndef QZ_QZFILE_FRAME_H
#define QZ_QZFILE_FRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/le_fields.h"
#include "qzfile/format.h"
#include "transform/bwt.h"

using bytes = std::vector<uint8_t>;

constexpr uint8_t QZ_KIND_CODED = 0;
constexpr uint8_t QZ_KIND_STORED = 1;
// The file header: magic, version, block size, then the XXH32 of those 9
// bytes.
constexpr size_t QZ_FILE_HEADER_SIZE = 13;
constexpr size_t QZ_MAGIC_SIZE = 4;
// After each block's payload, its XXH32 (see block_codec.h).
constexpr size_t QZ_BLOCK_CHECKSUM_SIZE = 4;

// A parser's answer. status is QZ_OK unless a field is out of range; with
// QZ_OK, more is 0 when the field is complete, or the bytes at least still
// needed after the ones given.
struct frame_result {
    qz_status status;
    size_t more;
};

// The start of a member in p[0 .. n-1]: complete at the four bytes of the
// magic; QZ_NOT_QZ (the first member) or QZ_TRAILING_GARBAGE (a later one)
// as soon as a byte differs from it.
frame_result parse_magic(const uint8_t* p, size_t n, bool first);
// Where the input ends n bytes (fewer than 4, all of the magic's) into a
// member's start: QZ_OK for none after a member (the input's end),
// QZ_NOT_QZ for an empty input, QZ_TRUNCATED inside a first member's magic
// and QZ_TRAILING_GARBAGE after a member.
qz_status magic_cut_status(size_t n, bool first);

void write_file_header(bytes& out, uint32_t block_size);
// The file header at p (QZ_FILE_HEADER_SIZE bytes, the magic checked):
// QZ_BAD_HEADER for a wrong checksum or a block size out of range,
// QZ_BAD_VERSION for another version; the checksum is checked first.
frame_result parse_file_header(const uint8_t* p, size_t n, uint32_t* block_size);

// A segment of a coded block: its positions in the transform, and where
// its histogram code and code stream lie in the block's payload.
struct segment {
    uint32_t start, length;
    uint32_t histogram_at, histogram_size, stream_at, stream_size;
};

// A block header's fields. A length of 0 is the end mark, and nothing
// follows it in the header.
struct block_header {
    uint32_t length;
    uint8_t kind;
    uint32_t primary;                        // coded
    uint32_t anchors[BWT_WALKS - 1];         // coded: bwt_anchor_count(length) of them
    std::vector<segment> segments;           // coded: their lengths add up to length
    uint64_t payload_size;                   // the bytes between the header and the checksum
    uint64_t histogram_bytes, stream_bytes;  // of the segments parsed so far
};

// Serializes a header whose segments lie one after the other in the
// payload, histogram code then code stream.
void write_block_header(bytes& out, const block_header& h);

// Where the parse of a block header stands, from one call to the next: the
// bytes of whole fields taken and the field to read next.
struct block_header_parse {
    size_t at;
    uint32_t field, index;
    uint64_t segments;  // coded: the segment count
};

// Starts the parse of a block header: *h emptied, its segment vector's
// room kept.
void begin_block_header(block_header_parse* parse, block_header* h);
// Parses the header whose first n bytes are at p, where the last call left
// off (the same bytes, and more), in a member of the given block size;
// QZ_BAD_BLOCK for a field out of range.
// The fields parsed so far are in *h whatever the answer. A parser gets
// its segment vector's room as it goes and may throw std::bad_alloc.
frame_result parse_block_header(block_header_parse* parse, const uint8_t* p, size_t n, uint32_t block_size,
                                block_header* h);

// The end mark and the trailer: the original length and the XXH64 of
// the original bytes.
void write_end(bytes& out, uint64_t length, uint64_t checksum);
// The trailer after the end mark: QZ_BAD_BLOCK for a length that does not
// fit 64 bits.
frame_result parse_trailer(const uint8_t* p, size_t n, uint64_t* length, uint64_t* checksum);

// One member of a qz file held whole in memory, from p[*at] (past its file
// header) to past its trailer: every block's header, in order, to
// visit(const block_header&), and the length the trailer records in
// *trailer_length. QZ_TRUNCATED where the bytes end first; payloads are
// skipped, not read.
template <class Visit>
qz_status walk_member_in_memory(const uint8_t* p, size_t size, size_t* at, uint32_t block_size,
                                uint64_t* trailer_length, Visit visit) {
    block_header h{};
    block_header_parse parse;
    for (;;) {
        begin_block_header(&parse, &h);
        frame_result f = parse_block_header(&parse, p + *at, size - *at, block_size, &h);
        if (f.status != QZ_OK) return f.status;
        if (f.more > 0) return QZ_TRUNCATED;
        *at += parse.at;
        if (h.length == 0) break;
        if (size - *at < h.payload_size + QZ_BLOCK_CHECKSUM_SIZE) return QZ_TRUNCATED;
        *at += size_t(h.payload_size) + QZ_BLOCK_CHECKSUM_SIZE;
        visit(h);
    }
    uint64_t checksum;
    frame_result f = parse_trailer(p + *at, size - *at, trailer_length, &checksum);
    if (f.status != QZ_OK) return f.status;
    if (f.more > 0) return QZ_TRUNCATED;
    uint64_t again;
    *at += get_varint(p + *at, size - *at, &again) + 8;
    return QZ_OK;
}

#endif
