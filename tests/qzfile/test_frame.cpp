// Guards the qz file's parsers on bytes in memory, as a reader that is not
// a file would feed them: a header fed exactly the bytes the parser asks
// for, or in pieces of any size, or all at once with the payload behind
// it, gives the same fields, and the parser never takes a byte past its
// field. (The fields out of range are the container tests' tables, through
// the stdio layer that these parsers serve.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qzfile/frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

block_header coded_header(uint32_t length, std::vector<uint32_t> segment_lengths) {
    block_header h{};
    h.length = length;
    h.kind = QZ_KIND_CODED;
    h.primary = length / 3 + 1;
    for (uint32_t a = 0; a < BWT_WALKS - 1; a++) h.anchors[a] = (a * 40503u + 7) % length;
    uint32_t start = 0, at = 0;
    for (uint32_t part : segment_lengths) {
        uint32_t histogram = 5 + part % 7, stream = 4 * (3 + part % 300);
        h.segments.push_back({start, part, at, histogram, at + histogram, stream});
        start += part;
        at += histogram + stream;
    }
    return h;
}

// Feeds the parser `piece` bytes more at a time (0: exactly the bytes it
// asks for), from bytes that may run on past the header; the bytes it
// took in the end, or SIZE_MAX where it asked for more than there are.
size_t feed(const Bytes& file, size_t piece, uint32_t block_size, block_header* h, frame_result* last) {
    block_header_parse parse;
    begin_block_header(&parse, h);
    size_t given = 0;
    for (;;) {
        *last = parse_block_header(&parse, file.data(), given, block_size, h);
        if (last->status != QZ_OK || last->more == 0) {
            EXPECT_LE(parse.at, given);
            // Asked for exactly what it needs, it was never given a byte past it.
            if (piece == 0 && last->status == QZ_OK) {
                EXPECT_EQ(given, parse.at);
            }
            return parse.at;
        }
        EXPECT_GT(last->more, 0u);
        if (given == file.size()) return SIZE_MAX;
        given += piece == 0 ? last->more : piece;
        if (given > file.size()) given = file.size();
    }
}

TEST(Frame, BlockHeadersParseAlikeInAnyPieces) {
    struct Case {
        const char* what;
        block_header header;
    } cases[] = {
        {"the end mark", block_header{}},
        {"a stored block", block_header{1000, QZ_KIND_STORED, 0, {}, {}, 0, 0, 0}},
        {"a coded block of one segment", coded_header(5000, {5000})},
        {"a coded block with anchors, segments of several lengths", coded_header(1u << 20, {524288, 300000, 224288})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes header;
        write_block_header(header, c.header);
        Bytes file = header;
        file.insert(file.end(), 64, 0xA5);  // the payload
        for (size_t piece : {0, 1, 2, 3, 7, 1000}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            block_header h;
            h.segments.assign(3, segment{});  // emptied by begin_block_header
            frame_result r;
            ASSERT_EQ(feed(file, piece, QZ_MAX_BLOCK_SIZE, &h, &r), header.size());
            ASSERT_EQ(r.status, QZ_OK);
            EXPECT_EQ(h.length, c.header.length);
            if (h.length == 0) continue;
            EXPECT_EQ(h.kind, c.header.kind);
            uint64_t payload = c.header.kind == QZ_KIND_STORED ? c.header.length : 0;
            ASSERT_EQ(h.segments.size(), c.header.segments.size());
            for (size_t k = 0; k < h.segments.size(); k++) {
                const segment &a = h.segments[k], &b = c.header.segments[k];
                EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "segment " << k;
                payload += b.histogram_size + b.stream_size;
            }
            EXPECT_EQ(h.payload_size, payload);
            if (h.kind == QZ_KIND_CODED) {
                EXPECT_EQ(h.primary, c.header.primary);
                for (uint32_t a = 0; a < bwt_anchor_count(h.length); a++)
                    EXPECT_EQ(h.anchors[a], c.header.anchors[a]) << "anchor " << a;
            }
        }
        // Cut anywhere inside, the header needs more and is never complete.
        for (size_t n = 0; n < header.size(); n++) {
            block_header h;
            block_header_parse parse;
            begin_block_header(&parse, &h);
            frame_result r = parse_block_header(&parse, header.data(), n, QZ_MAX_BLOCK_SIZE, &h);
            ASSERT_EQ(r.status, QZ_OK) << n;
            ASSERT_GT(r.more, 0u) << n;
        }
    }
}

// A field out of range is found in whatever pieces the bytes come: the
// status is the same as for the whole header at once.
TEST(Frame, BadFieldsAreFoundInAnyPieces) {
    block_header past_primary = coded_header(5000, {5000});
    past_primary.primary = 5001;
    // A code stream is at least three words long.
    block_header two_words = coded_header(5000, {2000, 3000});
    two_words.segments[1].stream_size = 8;
    struct Case {
        const char* what;
        block_header header;
        uint32_t block_size;
    } cases[] = {
        {"segments short of the block", coded_header(5000, {3000, 1999}), QZ_MAX_BLOCK_SIZE},
        {"a block past the block size", block_header{2048, QZ_KIND_STORED, 0, {}, {}, 0, 0, 0}, 1024},
        {"an unknown kind", block_header{10, 9, 0, {}, {}, 0, 0, 0}, 1024},
        {"a primary index past the block", past_primary, QZ_MAX_BLOCK_SIZE},
        {"a stream of two words", two_words, QZ_MAX_BLOCK_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes header;
        write_block_header(header, c.header);
        for (size_t piece : {0, 1, 5, 1000}) {
            block_header h;
            frame_result r;
            feed(header, piece, c.block_size, &h, &r);
            EXPECT_EQ(r.status, QZ_BAD_BLOCK) << "pieces of " << piece;
        }
    }
}

TEST(Frame, FileHeaderAndTrailerNeedTheirBytes) {
    Bytes header;
    write_file_header(header, 65536);
    ASSERT_EQ(header.size(), QZ_FILE_HEADER_SIZE);
    uint32_t block_size = 0;
    for (size_t n = 0; n < header.size(); n++) {
        frame_result r = parse_file_header(header.data(), n, &block_size);
        EXPECT_EQ(r.status, QZ_OK);
        EXPECT_EQ(r.more, header.size() - n) << n;
    }
    frame_result r = parse_file_header(header.data(), header.size(), &block_size);
    EXPECT_EQ(r.status, QZ_OK);
    EXPECT_EQ(r.more, 0u);
    EXPECT_EQ(block_size, 65536u);
    // A byte of the magic wrong is found before the rest is there.
    header[2] ^= 1;
    EXPECT_EQ(parse_file_header(header.data(), 3, &block_size).status, QZ_NOT_QZ);
    EXPECT_EQ(parse_magic(header.data(), 3, false).status, QZ_TRAILING_GARBAGE);

    Bytes end;
    write_end(end, 300, 0x0102030405060708ull);
    ASSERT_EQ(end, (Bytes{0, 0xAC, 0x02, 8, 7, 6, 5, 4, 3, 2, 1}));
    uint64_t length = 0, checksum = 0;
    const uint8_t* trailer = end.data() + 1;  // after the end mark
    const size_t wants[] = {1, 1, 8, 7, 6, 5, 4, 3, 2, 1};
    for (size_t n = 0; n < end.size() - 1; n++) {
        r = parse_trailer(trailer, n, &length, &checksum);
        EXPECT_EQ(r.status, QZ_OK);
        EXPECT_EQ(r.more, wants[n]) << n;
    }
    r = parse_trailer(trailer, end.size() - 1, &length, &checksum);
    EXPECT_EQ(r.more, 0u);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(checksum, 0x0102030405060708ull);
}

}  // namespace
