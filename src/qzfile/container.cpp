// The qz file over stdio: the file's bytes read and written in order on the
// caller's thread, handed to the frame parsers (frame.h) as they ask for
// them, and blocks coded or decoded in the pool (pool.h). See container.h
// and docs/format.md.
#include "qzfile/container.h"

// The states on the stack rather than from the heap.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <cerrno>
#include <new>
#include <thread>

#include "common/le_fields.h"
#include "qzfile/pool.h"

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

// A block to decode: its header, its payload and its checksum, with its
// buffers; `end` when the end mark was read instead. A block's buffers
// follow its fields: a failure to get them is the block's status, reported
// in file order as a damaged field would be.
qz_status read_block(reader* r, uint32_t block_size, coded_block* b, bool* end, qz_stats* stats) {
    try {
        qz_status s = read_block_header(r, block_size, b->fields, &b->header, stats);
        *end = s == QZ_OK && b->header.length == 0;
        if (s != QZ_OK || *end) return s;
        b->payload.clear();
        if ((s = read_append(r, b->payload, b->header.payload_size)) != QZ_OK) return s;
        if ((s = prepare_block(b)) != QZ_OK) return s;
        return read_block_checksum(r, &b->checksum);
    } catch (const std::bad_alloc&) {
        return QZ_NO_MEMORY;
    }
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
// Compressing.

// What the blocks of one compression make of the input; written counts
// the bytes written.
struct compress_state {
    FILE* in;
    FILE* out;
    uint32_t block_size, segment_size;
    qz_progress* progress;
    qz_stats* stats;
    XXH64_state_t* whole;
    uint64_t written;
    int sys_errno;
};

// Fills a job with the input's next block: false with *result set when
// that fails, false with the input done when it has no more bytes.
bool fill_block(compress_state* c, compress_job* job, uint64_t index, bool* input_done, qz_result* result) {
    try {
        job->input.resize(c->block_size);
    } catch (const std::bad_alloc&) {
        *result = fail_at(QZ_NO_MEMORY, 0, index);
        return false;
    }
    size_t got = read_up_to(c->in, job->input.data(), c->block_size);
    if (std::ferror(c->in)) {
        *result = fail_at(QZ_READ_FAILED, errno ? errno : EIO, index);
        return false;
    }
    if (got < c->block_size) *input_done = true;
    if (got == 0) return false;
    job->input.resize(got);
    job->index = index;
    job->segment_size = c->segment_size;
    XXH64_update(c->whole, job->input.data(), got);
    c->stats->original_bytes += got;
    return true;
}

// Writes a compressed block and counts it.
qz_status write_block(compress_state* c, const compress_job* done) {
    const compressed_block& b = done->result;
    if (write_all(c->out, b.output.data(), b.output.size(), &c->sys_errno) != QZ_OK) return QZ_WRITE_FAILED;
    c->written += b.output.size();
    // Input counts as done once its block is written.
    if (c->progress) c->progress->bytes_in += done->input.size();
    c->stats->blocks++;
    if (b.stored) c->stats->stored_blocks++;
    c->stats->histogram_bytes += b.histogram_bytes;
    c->stats->stream_bytes += b.stream_bytes;
    if (c->progress) c->progress->bytes_out = c->written;
    return QZ_OK;
}

// Every block of the input, read, coded in the pool and written in order.
qz_result compress_blocks(compress_state* c, uint32_t threads) {
    qz_result result{QZ_OK, 0, 0};
    job_pool<compress_job> p(threads, compress_slots(threads));
    qz_status started = p.start(&c->sys_errno);
    if (started != QZ_OK) return fail_at(started, c->sys_errno, 0);
    bool input_done = false;
    uint64_t next = 0;
    while (result.status == QZ_OK && (!input_done || !p.empty())) {
        compress_job* job = input_done ? nullptr : p.free_job();
        if (job) {
            if (fill_block(c, job, next, &input_done, &result)) {
                next++;
                p.submit(job);
            } else {
                p.release_unused(job);
            }
            continue;
        }
        compress_job* done = p.oldest();
        if (done->status != QZ_OK) return fail_at(done->status, 0, done->index);
        if (write_block(c, done) != QZ_OK) return fail_at(QZ_WRITE_FAILED, c->sys_errno, done->index);
        p.release();
    }
    return result;
}

qz_result compress_all(FILE* in, FILE* out, const qz_options* options, qz_progress* progress, qz_stats* stats) {
    qz_stats local{};
    if (!stats) stats = &local;
    *stats = {};
    stats->block_size = options->block_size;
    XXH64_state_t whole;
    XXH64_reset(&whole, 0);
    compress_state c{in,
                     out,
                     options->block_size,
                     options->segment_size == 0 ? QZ_SEGMENT : options->segment_size,
                     progress,
                     stats,
                     &whole,
                     0,
                     0};
    bytes header;
    write_file_header(header, options->block_size);
    if (write_all(out, header.data(), header.size(), &c.sys_errno) != QZ_OK)
        return fail_at(QZ_WRITE_FAILED, c.sys_errno, 0);
    c.written = header.size();
    qz_result result = compress_blocks(&c, qz_threads_to_run(options->threads));
    if (result.status == QZ_OK) {
        bytes trailer;
        write_end(trailer, stats->original_bytes, XXH64_digest(&whole));
        if (write_all(out, trailer.data(), trailer.size(), &c.sys_errno) != QZ_OK)
            result = fail_at(QZ_WRITE_FAILED, c.sys_errno, stats->blocks);
        c.written += trailer.size();
        if (result.status == QZ_OK && std::fflush(out) != 0)
            result = fail_at(QZ_WRITE_FAILED, errno ? errno : EIO, stats->blocks);
    }
    stats->compressed_bytes = c.written;
    if (progress) progress->bytes_out = c.written;
    return result;
}

// ---------------------------------------------------------------------------
// Decompressing.

struct decompress_state {
    reader r;
    FILE* out;  // null: verify only
    qz_progress* progress;
    qz_stats* stats;
    XXH64_state_t* whole;  // the member's
    uint64_t next;         // the blocks read so far, of every member
    uint64_t member_bytes;
};

// Writes a verified block and counts it into the member's checksum.
qz_result take_block(decompress_state* d, const decompress_job* done) {
    if (done->status != QZ_OK) return fail_at(done->status, 0, done->index);
    const bytes& output = done->block.output;
    XXH64_update(d->whole, output.data(), output.size());
    d->member_bytes += output.size();
    qz_result result{QZ_OK, 0, 0};
    if (d->out && write_all(d->out, output.data(), output.size(), &result.sys_errno) != QZ_OK)
        return fail_at(QZ_WRITE_FAILED, result.sys_errno, done->index);
    if (d->progress) d->progress->bytes_out += output.size();
    return result;
}

// The blocks of one member up to its end mark, decoded in the pool and
// written in order. A fault found while reading ahead counts only once
// every block before it has been decoded and found right, so that the
// first fault in the file is the one reported, whatever the threads.
qz_result decompress_blocks(decompress_state* d, job_pool<decompress_job>& p, uint32_t block_size) {
    qz_result read_fault{QZ_OK, 0, 0};
    bool member_done = false;
    while (!member_done || !p.empty()) {
        decompress_job* job = member_done ? nullptr : p.free_job();
        if (job) {
            bool end;
            qz_status s = read_block(&d->r, block_size, &job->block, &end, d->stats);
            if (s != QZ_OK || end) {
                p.release_unused(job);
                if (s != QZ_OK) read_fault = fail_at(s, d->r.sys_errno, d->next);
                member_done = true;
                continue;
            }
            job->index = d->next++;
            if (d->progress) d->progress->bytes_in = d->r.offset;
            p.submit(job);
            continue;
        }
        qz_result taken = take_block(d, p.oldest());
        if (taken.status != QZ_OK) return taken;
        p.release();
    }
    return read_fault;
}

// One member after its header: its blocks, then its trailer checked
// against them.
qz_result decompress_member(decompress_state* d, job_pool<decompress_job>& p, uint32_t block_size) {
    XXH64_reset(d->whole, 0);
    uint64_t member_start = d->next;
    d->member_bytes = 0;
    qz_result result = decompress_blocks(d, p, block_size);
    if (result.status != QZ_OK) return result;
    uint64_t length, checksum;
    qz_status s = read_trailer(&d->r, &length, &checksum);
    if (s != QZ_OK) return fail_at(s, d->r.sys_errno, d->next);
    if (length != d->member_bytes) return fail_at(QZ_BAD_BLOCK, 0, d->next);
    if (checksum != XXH64_digest(d->whole)) return fail_at(QZ_FILE_CHECKSUM, 0, member_start);
    return result;
}

qz_result decompress_all(FILE* in, FILE* out, uint32_t threads, qz_progress* progress, qz_stats* stats) {
    qz_stats local{};
    if (!stats) stats = &local;
    *stats = {};
    XXH64_state_t whole;
    decompress_state d{{in, 0, 0}, out, progress, stats, &whole, 0, 0};
    qz_result result{QZ_OK, 0, 0};
    uint32_t running = qz_threads_to_run(threads);
    job_pool<decompress_job> p(running, decompress_slots(running));
    qz_status started = p.start(&result.sys_errno);
    if (started != QZ_OK) return fail_at(started, result.sys_errno, 0);
    for (bool first = true; result.status == QZ_OK; first = false) {
        bool ended;
        uint32_t block_size;
        qz_status s = read_member_header(&d.r, first, &ended, &block_size);
        if (s != QZ_OK) {
            result = fail_at(s, d.r.sys_errno, d.next);
            break;
        }
        if (ended) break;
        if (first) stats->block_size = block_size;
        result = decompress_member(&d, p, block_size);
    }
    stats->compressed_bytes = d.r.offset;
    if (result.status == QZ_OK && out && std::fflush(out) != 0)
        result = fail_at(QZ_WRITE_FAILED, errno ? errno : EIO, d.next);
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

uint32_t qz_threads_to_run(uint32_t threads) {
    uint32_t processors = 0;
#ifdef __linux__
    // The processors this process may run on, which a container or
    // taskset may make fewer than the machine's.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = uint32_t(CPU_COUNT(&set));
#endif
    if (processors == 0) processors = std::thread::hardware_concurrency();
    if (processors == 0) processors = 1;
    return threads == 0 || threads > processors ? processors : threads;
}

// The pool's own calls catch what their threads meet; what is left is an
// allocation on the caller's thread (a job, a queue entry, a buffer of the
// reader).
qz_result qz_compress(FILE* in, FILE* out, const qz_options* options, qz_progress* progress, qz_stats* stats) {
    try {
        return compress_all(in, out, options, progress, stats);
    } catch (const std::bad_alloc&) {
        return fail_at(QZ_NO_MEMORY, 0, 0);
    }
}

qz_result qz_decompress(FILE* in, FILE* out, uint32_t threads, qz_progress* progress, qz_stats* stats) {
    try {
        return decompress_all(in, out, threads, progress, stats);
    } catch (const std::bad_alloc&) {
        return fail_at(QZ_NO_MEMORY, 0, 0);
    }
}

qz_result qz_list(FILE* in, qz_stats* stats) {
    try {
        return list_all(in, stats);
    } catch (const std::bad_alloc&) {
        return fail_at(QZ_NO_MEMORY, 0, 0);
    }
}
