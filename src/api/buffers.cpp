// The whole-buffer calls: one stream run over the caller's buffers, and the
// decompressed size read from the headers alone.
#include <cstring>

#include "api/params.h"
#include "common/le_fields.h"

namespace {

// The blocks a size can take at the smallest block size, each stored at
// worst: its bytes, its length (at most 4 varint bytes), its kind and its
// checksum.
constexpr size_t STORED_BLOCK_EXTRA = 4 + 1 + QZ_BLOCK_CHECKSUM_SIZE;
// The file header, the end mark, and the trailer (a varint length of at
// most 10 bytes and a 64-bit checksum).
constexpr size_t FILE_EXTRA = QZ_FILE_HEADER_SIZE + 1 + 10 + 8;

// The blocks of one member from p[*at], its trailer checked against them;
// their length added to *total.
qz_status walk_member(const uint8_t* p, size_t size, size_t* at, uint32_t block_size, uint64_t* total) {
    uint64_t member = 0, length;
    qz_status s =
        walk_member_in_memory(p, size, at, block_size, &length, [&](const block_header& h) { member += h.length; });
    if (s != QZ_OK) return s;
    if (length != member) return QZ_BAD_BLOCK;
    *total += length;
    return QZ_OK;
}

qz_status decompressed_size(const uint8_t* p, size_t size, uint64_t* bytes_out) {
    size_t at = 0;
    uint64_t total = 0;
    for (bool first = true;; first = false) {
        frame_result f = parse_magic(p + at, size - at, first);
        if (f.status != QZ_OK) return f.status;
        if (f.more > 0) {
            qz_status s = magic_cut_status(size - at, first);
            if (s != QZ_OK) return s;
            break;
        }
        uint32_t block_size;
        if (size - at < QZ_FILE_HEADER_SIZE) return QZ_TRUNCATED;
        if ((f = parse_file_header(p + at, QZ_FILE_HEADER_SIZE, &block_size)).status != QZ_OK) return f.status;
        at += QZ_FILE_HEADER_SIZE;
        qz_status s = walk_member(p, size, &at, block_size, &total);
        if (s != QZ_OK) return s;
    }
    *bytes_out = total;
    return QZ_OK;
}

}  // namespace

size_t qz_compress_bound(size_t size) {
    size_t blocks = size / QZ_MIN_BLOCK_SIZE + 1;
    if (size > (SIZE_MAX - FILE_EXTRA) / 2) return 0;
    return size + blocks * STORED_BLOCK_EXTRA + FILE_EXTRA;
}

qz_status qz_compress(const void* src, size_t size, void* dst, size_t capacity, size_t* written,
                      const qz_params* params) {
    if (!written) return QZ_BAD_PARAMETER;
    *written = 0;
    stream_settings settings;
    if ((size && !src) || (capacity && !dst) || settings_of(params, &settings) != QZ_OK) return QZ_BAD_PARAMETER;
    return guarded([&] {
        compress_stream cs;
        qz_status s = cs.start(settings);
        if (s != QZ_OK) return s;
        stream_io io{static_cast<const uint8_t*>(src), size, 0, static_cast<uint8_t*>(dst), capacity, 0};
        bool done;
        if ((s = cs.run(&io, true, &done)) != QZ_OK) return s;
        if (!done) return QZ_DST_TOO_SMALL;
        *written = io.out_pos;
        return QZ_OK;
    });
}

qz_status qz_decompress(const void* src, size_t size, void* dst, size_t capacity, size_t* written,
                        const qz_params* params) {
    if (!written) return QZ_BAD_PARAMETER;
    *written = 0;
    stream_settings settings;
    if ((size && !src) || (capacity && !dst) || settings_of(params, &settings) != QZ_OK) return QZ_BAD_PARAMETER;
    return guarded([&] {
        decompress_stream ds;
        qz_status s = ds.start(settings.threads);
        if (s != QZ_OK) return s;
        stream_io io{static_cast<const uint8_t*>(src), size, 0, static_cast<uint8_t*>(dst), capacity, 0};
        bool done;
        s = ds.run(&io, true, &done);
        *written = io.out_pos;
        if (s == QZ_OK && !done) return QZ_DST_TOO_SMALL;
        return s;
    });
}

qz_status qz_decompressed_size(const void* src, size_t size, uint64_t* bytes_out) {
    if (!bytes_out || (size && !src)) return QZ_BAD_PARAMETER;
    *bytes_out = 0;
    static const uint8_t none = 0;
    const uint8_t* p = size ? static_cast<const uint8_t*>(src) : &none;
    return guarded([&] { return decompressed_size(p, size, bytes_out); });
}
