// The block calls: one block of a qz file coded or decoded on the caller's
// thread, with the context's scratch memory kept from block to block.
#include <cstring>

#include "api/params.h"
#include "common/le_fields.h"
#include "histogram/histogram_code.h"

struct qz_block_ctx {
    uint32_t block_size;
    block_scratch scratch;
    block_coding coding;
    compressed_block packed;
    coded_block unpacked;
};

namespace {

uint32_t block_size_or_default(uint32_t block_size) { return block_size == 0 ? QZ_DEFAULT_BLOCK_SIZE : block_size; }

bool block_size_valid(uint32_t block_size) {
    return block_size >= QZ_MIN_BLOCK_SIZE && block_size <= QZ_MAX_BLOCK_SIZE;
}

// The header, payload and checksum of exactly one block in p[0 .. size-1],
// into b.
qz_status read_one_block(const uint8_t* p, size_t size, uint32_t block_size, coded_block* b) {
    block_header_parse parse;
    begin_block_header(&parse, &b->header);
    frame_result f = parse_block_header(&parse, p, size, block_size, &b->header);
    if (f.status != QZ_OK) return f.status;
    if (f.more > 0) return QZ_TRUNCATED;
    if (b->header.length == 0) return QZ_BAD_BLOCK;
    size_t at = parse.at;
    uint64_t rest = size - at;
    if (rest < b->header.payload_size + QZ_BLOCK_CHECKSUM_SIZE) return QZ_TRUNCATED;
    if (rest > b->header.payload_size + QZ_BLOCK_CHECKSUM_SIZE) return QZ_TRAILING_GARBAGE;
    b->fields.assign(p, p + at);
    b->payload.assign(p + at, p + at + b->header.payload_size);
    b->checksum = load_u32(p + at + b->header.payload_size);
    return QZ_OK;
}

}  // namespace

size_t qz_block_memory(uint32_t block_size) {
    block_size = block_size_or_default(block_size);
    if (!block_size_valid(block_size)) return 0;
    size_t n = block_size, s = n < QZ_SEGMENT ? n : QZ_SEGMENT;
    size_t words = 4 * (s + 3);
    // Coding: the block's suffix array (then the inverse's table), its
    // transform and its decoded check; a segment's counts, code words (then
    // its decoded counts), slices (12 bytes a position) and histogram code;
    // the segments' codes and the block made.
    size_t coding = 4 * n + n + n + 4 * s + words + 12 * s + histogram_code_bound(uint32_t(s)) + 2 * (n + 64);
    // Decoding: the payload (each segment's histogram and stream at most
    // their bounds), the transform, the inverse's table, the output and a
    // segment's counts.
    size_t segments = (n + s - 1) / s;
    size_t payload = segments * (histogram_code_bound(uint32_t(s)) + words);
    size_t decoding = payload + n + 4 * n + n + 4 * s;
    return coding > decoding ? coding : decoding;
}

size_t qz_block_bound(size_t size) { return size > QZ_MAX_BLOCK_SIZE ? 0 : size + 4 + 1 + QZ_BLOCK_CHECKSUM_SIZE; }

qz_status qz_block_create(qz_block_ctx** ctx, uint32_t block_size) {
    if (!ctx) return QZ_BAD_PARAMETER;
    *ctx = nullptr;
    block_size = block_size_or_default(block_size);
    if (!block_size_valid(block_size)) return QZ_BAD_PARAMETER;
    qz_block_ctx* made = new (std::nothrow) qz_block_ctx;
    if (!made) return QZ_NO_MEMORY;
    made->block_size = block_size;
    *ctx = made;
    return QZ_OK;
}

qz_status qz_block_compress(qz_block_ctx* ctx, const void* src, size_t size, void* dst, size_t capacity,
                            size_t* written) {
    if (!written) return QZ_BAD_PARAMETER;
    *written = 0;
    if (!ctx || !src || (capacity && !dst) || size == 0) return QZ_BAD_PARAMETER;
    if (size > ctx->block_size) return QZ_TOO_LARGE;
    return guarded([&] {
        compressed_block& b = ctx->packed;
        qz_status s = compress_block(static_cast<const uint8_t*>(src), uint32_t(size), QZ_SEGMENT, &ctx->coding,
                                     &ctx->scratch, &b);
        if (s != QZ_OK) return s;
        if (b.output.size() > capacity) return QZ_DST_TOO_SMALL;
        std::memcpy(dst, b.output.data(), b.output.size());
        *written = b.output.size();
        return QZ_OK;
    });
}

qz_status qz_block_decompress(qz_block_ctx* ctx, const void* src, size_t size, void* dst, size_t capacity,
                              size_t* written) {
    if (!written) return QZ_BAD_PARAMETER;
    *written = 0;
    if (!ctx || (size && !src) || (capacity && !dst)) return QZ_BAD_PARAMETER;
    static const uint8_t none = 0;
    const uint8_t* p = size ? static_cast<const uint8_t*>(src) : &none;
    return guarded([&] {
        coded_block& b = ctx->unpacked;
        qz_status s = read_one_block(p, size, ctx->block_size, &b);
        if (s != QZ_OK) return s;
        if (b.header.length > capacity) return QZ_DST_TOO_SMALL;
        if ((s = prepare_block(&b)) != QZ_OK) return s;
        for (uint32_t k = 0; k < block_pieces(b); k++) decode_piece(&b, k, &ctx->scratch);
        if ((s = finish_block(&b)) != QZ_OK) return s;
        std::memcpy(dst, b.output.data(), b.output.size());
        *written = b.output.size();
        return QZ_OK;
    });
}

void qz_block_free(qz_block_ctx* ctx) { delete ctx; }
