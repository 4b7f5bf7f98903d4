// The qz file over stdio: the file's bytes read and written in order on the
// caller's thread, handed to the frame parsers (frame.h) as they ask for
// them, and blocks coded or decoded in the pool (pool.h). See container.h
// and docs/format.md.
#include "qzfile/container.h"

#include <cerrno>
#include <new>

#include "common/le_fields.h"
#include "qzfile/stream.h"

namespace {

// Payloads are read this much at a time, so that a length field alone
// never makes the reader allocate more than the bytes the file holds.
constexpr size_t READ_CHUNK = 1 << 20;

qz_result fail_at(qz_status status, int sys_errno, uint64_t block) { return {status, sys_errno, block}; }

qz_status write_all(FILE* out, const uint8_t* data, size_t n, int* sys_errno) {
    if (n == 0 || std::fwrite(data, 1, n, out) == n) return QZ_OK;
    *sys_errno = errno ? errno : EIO;
    return QZ_WRITE_FAILED;
}

// ---------------------------------------------------------------------------
// Reading: every read says whether it got what it asked for, and the bytes
// taken are counted.

struct reader {
    FILE* in;
    uint64_t offset;
    int sys_errno;
};

// QZ_OK when the bytes were read, else the status: the file ended, or a
// read failed.
qz_status read_exact(reader* r, uint8_t* to, size_t n) {
    size_t got = std::fread(to, 1, n, r->in);
    r->offset += got;
    if (got == n) return QZ_OK;
    if (std::ferror(r->in)) {
        r->sys_errno = errno ? errno : EIO;
        return QZ_READ_FAILED;
    }
    return QZ_TRUNCATED;
}

// Appends n bytes to `to`, growing it only as the bytes arrive.
qz_status read_append(reader* r, bytes& to, uint64_t n) {
    while (n > 0) {
        size_t part = n < READ_CHUNK ? size_t(n) : READ_CHUNK;
        size_t at = to.size();
        to.resize(at + part);
        qz_status s = read_exact(r, to.data() + at, part);
        if (s != QZ_OK) return s;
        n -= part;
    }
    return QZ_OK;
}

// Reads a field into `got` (empty at first) as parse(bytes, size) asks for
// more, exactly what it asks for each time, so that nothing past the field
// is read.
template <class Parse>
qz_status read_field(reader* r, bytes& got, Parse parse) {
    for (;;) {
        frame_result f = parse(got.data(), got.size());
        if (f.status != QZ_OK || f.more == 0) return f.status;
        size_t at = got.size();
        got.resize(at + f.more);
        qz_status s = read_exact(r, got.data() + at, f.more);
        if (s != QZ_OK) return s;
    }
}

// The start of a member: its magic and its header, or the end of the input
// (`ended`) where a member may end the file.
qz_status read_member_header(reader* r, bool first, bool* ended, uint32_t* block_size) {
    uint8_t header[QZ_FILE_HEADER_SIZE];
    *ended = false;
    size_t got = std::fread(header, 1, QZ_MAGIC_SIZE, r->in);
    r->offset += got;
    if (std::ferror(r->in)) {
        r->sys_errno = errno ? errno : EIO;
        return QZ_READ_FAILED;
    }
    frame_result f = parse_magic(header, got, first);
    if (f.status != QZ_OK) return f.status;
    if (f.more > 0) {
        qz_status s = magic_cut_status(got, first);
        *ended = s == QZ_OK;
        return s;
    }
    qz_status s = read_exact(r, header + QZ_MAGIC_SIZE, QZ_FILE_HEADER_SIZE - QZ_MAGIC_SIZE);
    if (s != QZ_OK) return s;
    return parse_file_header(header, QZ_FILE_HEADER_SIZE, block_size).status;
}

// A block header, its bytes into `fields`; what it adds to the file's
// counts is counted as far as it was parsed.
qz_status read_block_header(reader* r, uint32_t block_size, bytes& fields, block_header* h, qz_stats* stats) {
    block_header_parse parse;
    begin_block_header(&parse, h);
    fields.clear();
    qz_status s = read_field(
        r, fields, [&](const uint8_t* p, size_t n) { return parse_block_header(&parse, p, n, block_size, h); });
    stats->histogram_bytes += h->histogram_bytes;
    stats->stream_bytes += h->stream_bytes;
    if (s == QZ_OK && h->length > 0) {
        stats->blocks++;
        stats->original_bytes += h->length;
        if (h->kind == QZ_KIND_STORED) stats->stored_blocks++;
    }
    return s;
}

qz_status read_block_checksum(reader* r, uint32_t* checksum) {
    uint8_t c[QZ_BLOCK_CHECKSUM_SIZE];
    qz_status s = read_exact(r, c, sizeof c);
    if (s == QZ_OK) *checksum = load_u32(c);
    return s;
}

// Skips n bytes, by seeking where the input can.
qz_status skip(reader* r, uint64_t n) {
    if (std::fseek(r->in, long(n), SEEK_CUR) == 0) {
        r->offset += n;
        return QZ_OK;
    }
    std::clearerr(r->in);
    bytes sink;
    for (uint64_t left = n; left > 0;) {
        uint64_t part = left < READ_CHUNK ? left : READ_CHUNK;
        sink.clear();
        qz_status s = read_append(r, sink, part);
        if (s != QZ_OK) return s;
        left -= part;
    }
    return QZ_OK;
}

// A block's header and checksum, its payload skipped, for listing.
qz_status skip_block(reader* r, uint32_t block_size, block_header* h, bool* end, qz_stats* stats) {
    try {
        bytes fields;
        qz_status s = read_block_header(r, block_size, fields, h, stats);
        *end = s == QZ_OK && h->length == 0;
        if (s != QZ_OK || *end) return s;
        if ((s = skip(r, h->payload_size)) != QZ_OK) return s;
        uint32_t checksum;
        return read_block_checksum(r, &checksum);
    } catch (const std::bad_alloc&) {
        return QZ_NO_MEMORY;
    }
}

qz_status read_trailer(reader* r, uint64_t* length, uint64_t* checksum) {
    bytes got;
    return read_field(r, got, [&](const uint8_t* p, size_t n) { return parse_trailer(p, n, length, checksum); });
}

// Reads up to n bytes, as many as the input has.
size_t read_up_to(FILE* in, uint8_t* to, size_t n) {
    size_t got = 0;
    while (got < n) {
        size_t part = std::fread(to + got, 1, n - got, in);
        if (part == 0) break;
        got += part;
    }
    return got;
}

// ---------------------------------------------------------------------------
// Compressing and decompressing: the file read a chunk at a time into the
// stream, and what the stream gives written out.

struct chunks {
    bytes in, out;
    stream_io io;
};

// The buffers of one run; the caller catches std::bad_alloc.
void make_chunks(chunks* c) {
    c->in.resize(READ_CHUNK);
    c->out.resize(READ_CHUNK);
    c->io = {c->in.data(), 0, 0, c->out.data(), READ_CHUNK, 0};
}

// Reads the next chunk once the last is used up: false on a read error
// (errno in *sys_errno), the bytes read before it in the chunk; *eof once
// the input has no more.
bool refill(FILE* in, chunks* c, bool* eof, int* sys_errno) {
    if (c->io.in_pos < c->io.in_size || *eof) return true;
    size_t got = read_up_to(in, c->in.data(), READ_CHUNK);
    c->io.in_size = got;
    c->io.in_pos = 0;
    *eof = got < READ_CHUNK;
    if (!std::ferror(in)) return true;
    *sys_errno = errno ? errno : EIO;
    return false;
}

// Writes what the stream gave and makes its room free again.
qz_status flush_out(FILE* out, chunks* c, int* sys_errno) {
    size_t n = c->io.out_pos;
    c->io.out_pos = 0;
    return out ? write_all(out, c->out.data(), n, sys_errno) : QZ_OK;
}

qz_result compress_all(FILE* in, FILE* out, const qz_options* options, qz_progress* progress, qz_stats* stats) {
    compress_stream cs;
    qz_status s = cs.start({options->block_size, options->threads, options->segment_size});
    qz_result result{s, cs.stats().sys_errno, 0};
    chunks c;
    make_chunks(&c);
    for (bool eof = false, done = false; result.status == QZ_OK && !done;) {
        if (!refill(in, &c, &eof, &result.sys_errno)) {
            result = fail_at(QZ_READ_FAILED, result.sys_errno, cs.next_block());
            break;
        }
        s = cs.run(&c.io, eof, &done);
        if (flush_out(out, &c, &result.sys_errno) != QZ_OK)
            result = fail_at(QZ_WRITE_FAILED, result.sys_errno, cs.stats().blocks);
        else if (s != QZ_OK)
            result = fail_at(s, 0, cs.stats().fault_block);
        if (progress) {
            progress->bytes_in = cs.input_done();
            progress->bytes_out = cs.stats().compressed_bytes;
        }
    }
    if (result.status == QZ_OK && std::fflush(out) != 0)
        result = fail_at(QZ_WRITE_FAILED, errno ? errno : EIO, cs.stats().blocks);
    if (stats) *stats = cs.stats();
    return result;
}

qz_result decompress_all(FILE* in, FILE* out, uint32_t threads, qz_progress* progress, qz_stats* stats) {
    decompress_stream ds;
    qz_status s = ds.start(threads);
    qz_result result{s, ds.stats().sys_errno, 0};
    chunks c;
    make_chunks(&c);
    int read_errno = 0;
    bool read_failed = false;
    for (bool eof = false, done = false; result.status == QZ_OK && !done;) {
        if (!read_failed) read_failed = !refill(in, &c, &eof, &read_errno);
        // The bytes before a read fault are decoded first, and the blocks
        // they complete written.
        bool finish = eof;
        if (read_failed && c.io.in_pos == c.io.in_size)
            ds.input_failed(QZ_READ_FAILED);
        else if (read_failed)
            finish = false;
        s = ds.run(&c.io, finish, &done);
        uint64_t written = c.io.out_pos;
        if (flush_out(out, &c, &result.sys_errno) != QZ_OK)
            result = fail_at(QZ_WRITE_FAILED, result.sys_errno, ds.stats().blocks);
        else if (s != QZ_OK)
            result = fail_at(s, s == QZ_READ_FAILED ? read_errno : 0, ds.stats().fault_block);
        if (progress) {
            progress->bytes_in = ds.stats().compressed_bytes;
            progress->bytes_out += written;
        }
    }
    if (result.status == QZ_OK && out && std::fflush(out) != 0)
        result = fail_at(QZ_WRITE_FAILED, errno ? errno : EIO, ds.stats().blocks);
    if (stats) *stats = ds.stats();
    return result;
}

qz_result list_all(FILE* in, qz_stats* stats) {
    *stats = {};
    reader r{in, 0, 0};
    uint64_t block = 0;
    block_header h{};
    for (bool first = true;; first = false) {
        bool ended;
        uint32_t block_size;
        qz_status s = read_member_header(&r, first, &ended, &block_size);
        if (s != QZ_OK) return fail_at(s, r.sys_errno, block);
        if (ended) break;
        if (first) stats->block_size = block_size;
        uint64_t before = stats->original_bytes;
        // Blocks are counted as the decompressor counts them: the end mark
        // is none.
        for (bool end = false;;) {
            if ((s = skip_block(&r, block_size, &h, &end, stats)) != QZ_OK) return fail_at(s, r.sys_errno, block);
            if (end) break;
            block++;
        }
        uint64_t length, checksum;
        if ((s = read_trailer(&r, &length, &checksum)) != QZ_OK) return fail_at(s, r.sys_errno, block);
        if (length != stats->original_bytes - before) return fail_at(QZ_BAD_BLOCK, 0, block);
    }
    stats->compressed_bytes = r.offset;
    return {QZ_OK, 0, 0};
}

}  // namespace

// The pool's own calls catch what their threads meet; what is left is an
// allocation on the caller's thread (a job, a queue entry, a buffer of the
// reader).
qz_result qz_compress_file(FILE* in, FILE* out, const qz_options* options, qz_progress* progress, qz_stats* stats) {
    try {
        return compress_all(in, out, options, progress, stats);
    } catch (const std::bad_alloc&) {
        return fail_at(QZ_NO_MEMORY, 0, 0);
    }
}

qz_result qz_decompress_file(FILE* in, FILE* out, uint32_t threads, qz_progress* progress, qz_stats* stats) {
    try {
        return decompress_all(in, out, threads, progress, stats);
    } catch (const std::bad_alloc&) {
        return fail_at(QZ_NO_MEMORY, 0, 0);
    }
}

qz_result qz_list_file(FILE* in, qz_stats* stats) {
    try {
        return list_all(in, stats);
    } catch (const std::bad_alloc&) {
        return fail_at(QZ_NO_MEMORY, 0, 0);
    }
}
