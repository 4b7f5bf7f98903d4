// The qz file's pipelines: blocks read in order, coded or decoded one a
// thread, written in order. See container.h and docs/format.md.
#include "container.h"

// The states on the stack rather than from the heap.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "histogram/histogram_code.h"
#include "transform/bwt.h"

static_assert(QZ_MAX_BLOCK_SIZE <= FREQ_SCALE, "every byte of a block must be codable");

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t KIND_CODED = 0;
constexpr uint8_t KIND_STORED = 1;
// The file header: magic, version, block size, then the XXH32 of those 9
// bytes.
constexpr size_t HEADER_SIZE = 9;
// Payloads are read this much at a time, so that a length field alone
// never makes the reader allocate more than the bytes the file holds.
constexpr size_t READ_CHUNK = 1 << 20;

// ---------------------------------------------------------------------------
// Fields.

void put_u32(bytes& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}
void put_u64(bytes& out, uint64_t v) {
    for (int i = 0; i < 8; i++) out.push_back(uint8_t(v >> (8 * i)));
}
// Unsigned LEB128: seven bits a byte, low first, the top bit set on all but
// the last.
void put_varint(bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(uint8_t(v) | 0x80);
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

uint32_t load_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads fields from the input, counting the bytes taken; every read says
// whether it got what it asked for.
struct reader {
    FILE* in;
    uint64_t offset;
    int sys_errno;
    bytes* record;  // when not null, every byte read is appended here too
};

// 0 when the bytes were read, else the status: the file ended, or a read
// failed.
qz_status read_exact(reader* r, uint8_t* to, size_t n) {
    size_t got = std::fread(to, 1, n, r->in);
    r->offset += got;
    if (r->record) r->record->insert(r->record->end(), to, to + got);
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

// A varint of at most `limit`; QZ_BAD_BLOCK (or `bad`) beyond it or when
// it runs past ten bytes.
qz_status read_varint(reader* r, uint64_t limit, qz_status bad, uint64_t* value) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        uint8_t b;
        qz_status s = read_exact(r, &b, 1);
        if (s != QZ_OK) return s;
        if (shift == 63 && b > 1) return bad;
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            if (v > limit) return bad;
            *value = v;
            return QZ_OK;
        }
    }
    return bad;
}

// ---------------------------------------------------------------------------
// One block's work, done on a worker thread. Buffers are kept from block to
// block of the same slot.

// A segment of a coded block: its length, and where its histogram code and
// code stream lie in the block's payload.
struct segment {
    uint32_t start, length;
    uint32_t histogram_at, histogram_size, stream_at, stream_size;
};

struct block_job {
    uint64_t index;
    bytes input;               // compress: the original bytes; decompress: the block's payload
    bytes output;              // compress: the serialized block; decompress: the original bytes
    uint32_t length, primary;  // decompress: the block header's fields
    uint32_t anchors[BWT_WALKS - 1];
    std::vector<segment> segments;
    bytes fields;     // decompress: the block header's bytes, as read
    bytes transform;  // decompress: the segments decode into it
    // decompress: the inverse's table, with the block rather than with a
    // worker, since only the blocks in flight need one at a time
    std::vector<uint32_t> inverse_work;
    std::vector<qz_status> segment_status;
    uint8_t kind;
    uint32_t checksum;
    qz_status status;
    uint64_t histogram_bytes, stream_bytes, blocks, stored_blocks;  // compress: what the block became
    uint32_t segment_size;                                          // compress: the options'
    uint32_t tasks_left;                                            // guarded by the pipeline's mutex
    bool done;
};

// A thread's scratch buffers, kept from block to block.
struct scratch {
    std::vector<int32_t> suffixes;
    std::vector<uint32_t> counts, words;
    bytes transform, histogram_code, stream, check;
};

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
                         uint32_t stream_size, uint32_t n, scratch* w, uint8_t* out) {
    if (!fit(w->counts, n)) return QZ_NO_MEMORY;
    if (decode_histogram(histogram_code, histogram_size, n, w->counts.data()) != HISTOGRAM_COMPLETE)
        return QZ_BAD_HISTOGRAM;
    decode_result d = decode_run(w->counts.data(), n, stream, stream_size, out, nullptr);
    // The encoder's streams hold exactly the words the decoder reads.
    if (d.status != DECODE_COMPLETE || d.stream_bytes_read != stream_size) return QZ_BAD_STREAM;
    return QZ_OK;
}

// Undoes the transform of n bytes into out by the walks from the anchors.
qz_status undo_transform(const uint8_t* transform, uint32_t n, uint32_t primary, const uint32_t* anchors,
                         std::vector<uint32_t>& work, uint8_t* out) {
    if (!fit(work, n)) return QZ_NO_MEMORY;
    if (!bwt_inverse_walks(transform, n, primary, anchors, out, work.data())) return QZ_BAD_BLOCK;
    return QZ_OK;
}

// A block's checksum: XXH32 of its serialized bytes (header fields and
// payload) and then of the bytes it decodes to, so that a change to any
// byte of the block is caught, whether or not it changes what the block
// decodes to.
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
    fields.push_back(KIND_STORED);
    out.insert(out.end(), fields.begin(), fields.end());
    out.insert(out.end(), data, data + n);
    put_u32(out, block_checksum(fields.data(), fields.size(), data, n, data, n));
}

// Codes data[0 .. n-1] as one block, its transform in segments of at most
// segment_size positions, or stores it where coding does not shrink it;
// appends the serialized block to job->output.
qz_status compress_block(const uint8_t* data, uint32_t n, uint32_t segment_size, scratch* w, block_job* job) {
    uint32_t longest = n < segment_size ? n : segment_size;
    if (!fit(w->suffixes, bwt_forward_work_entries(n)) || !fit(w->transform, n) || !fit(w->counts, longest) ||
        !fit(w->words, size_t(encoded_words_capacity(longest))) ||
        !fit(w->histogram_code, histogram_code_bound(longest)) || !fit(w->check, n))
        return QZ_NO_MEMORY;
    uint32_t primary = bwt_forward(data, w->transform.data(), n, w->suffixes.data());
    if (primary == BWT_FORWARD_FAILED) return QZ_NO_MEMORY;
    // Where the inverse's walks start, from one walk over the transform. The
    // suffix array is done with: its n entries (int32_t, which uint32_t may
    // alias) are the inverse's work from here on.
    static_assert(sizeof(int32_t) == sizeof(uint32_t), "the suffix array's entries hold the inverse's");
    uint32_t* inverse_work = reinterpret_cast<uint32_t*>(w->suffixes.data());
    uint32_t anchors[BWT_WALKS - 1];
    if (!bwt_inverse_finding_anchors(w->transform.data(), n, primary, w->check.data(), inverse_work, anchors))
        return QZ_INTERNAL;

    bytes header, payload;
    put_varint(header, n);
    header.push_back(KIND_CODED);
    put_varint(header, primary);
    for (uint32_t a = 0; a < bwt_anchor_count(n); a++) put_varint(header, anchors[a]);
    uint32_t count = n == 0 ? 0 : (n - 1) / segment_size + 1;
    put_varint(header, count);
    uint64_t histogram_bytes = 0, stream_bytes = 0;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t at = k * segment_size, length = n - at < segment_size ? n - at : segment_size;
        const uint8_t* part = w->transform.data() + at;
        encode_result e = encode_run(part, length, w->counts.data(), w->words.data(), nullptr);
        // Segments are at most FREQ_SCALE positions, where every byte codes.
        if (e.status != ENCODE_COMPLETE) return QZ_INTERNAL;
        size_t histogram_size =
            encode_histogram(w->counts.data(), length, w->histogram_code.data(), w->histogram_code.size());
        if (histogram_size == 0) return QZ_INTERNAL;
        uint32_t stream_size = e.words * 4;
        if (!fit(w->stream, stream_size)) return QZ_NO_MEMORY;
        store_le_words(w->words.data(), e.words, w->stream.data());
        // Nothing is written that does not decode back.
        qz_status s = decode_segment(w->histogram_code.data(), uint32_t(histogram_size), w->stream.data(), stream_size,
                                     length, w, w->check.data());
        if (s == QZ_NO_MEMORY) return s;
        if (s != QZ_OK || std::memcmp(w->check.data(), part, length) != 0) return QZ_INTERNAL;
        put_varint(header, length);
        put_varint(header, histogram_size);
        put_varint(header, stream_size);
        payload.insert(payload.end(), w->histogram_code.begin(), w->histogram_code.begin() + histogram_size);
        payload.insert(payload.end(), w->stream.begin(), w->stream.begin() + stream_size);
        histogram_bytes += histogram_size;
        stream_bytes += stream_size;
    }
    job->blocks++;
    // Stored, the block takes its bytes and its length's few.
    if (header.size() + payload.size() >= uint64_t(n) + 6) {
        job->stored_blocks++;
        append_stored(job->output, data, n);
        return QZ_OK;
    }
    if (!bwt_inverse_walks(w->transform.data(), n, primary, anchors, w->check.data(), inverse_work)) return QZ_INTERNAL;
    if (std::memcmp(w->check.data(), data, n) != 0) return QZ_INTERNAL;
    job->output.insert(job->output.end(), header.begin(), header.end());
    job->output.insert(job->output.end(), payload.begin(), payload.end());
    put_u32(job->output, block_checksum(header.data(), header.size(), payload.data(), payload.size(), data, n));
    job->histogram_bytes += histogram_bytes;
    job->stream_bytes += stream_bytes;
    return QZ_OK;
}

// A block's work is one task or more, and a finish once they are all done,
// run by whichever worker did the last task.
uint32_t compress_tasks(const block_job*) { return 1; }

// A task runs on a worker, where an exception would end the process: every
// one is caught and becomes the job's status.
void compress_task(block_job* job, uint32_t, scratch* w) {
    job->output.clear();
    job->histogram_bytes = job->stream_bytes = job->blocks = job->stored_blocks = 0;
    try {
        job->status = compress_block(job->input.data(), uint32_t(job->input.size()), job->segment_size, w, job);
    } catch (const std::bad_alloc&) {
        job->status = QZ_NO_MEMORY;
    } catch (...) {
        job->status = QZ_INTERNAL;
    }
}

void compress_finish(block_job*, scratch*) {}

// One task a segment of a coded block (a stored block's copy is one too),
// so that the segments of one block decode on several threads at once.
uint32_t decompress_tasks(const block_job* job) {
    return job->kind == KIND_STORED ? 1 : uint32_t(job->segments.size());
}

void decompress_task(block_job* job, uint32_t k, scratch* w) {
    if (job->kind == KIND_STORED) return;
    const segment& g = job->segments[k];
    const uint8_t* payload = job->input.data();
    try {
        job->segment_status[k] = decode_segment(payload + g.histogram_at, g.histogram_size, payload + g.stream_at,
                                                g.stream_size, g.length, w, job->transform.data() + g.start);
    } catch (const std::bad_alloc&) {
        job->segment_status[k] = QZ_NO_MEMORY;
    } catch (...) {
        job->segment_status[k] = QZ_INTERNAL;
    }
}

void decompress_finish(block_job* job, scratch*) {
    uint32_t n = job->length;
    job->status = QZ_OK;
    if (job->kind == KIND_STORED) {
        std::memcpy(job->output.data(), job->input.data(), n);
    } else {
        for (qz_status s : job->segment_status)
            if (s != QZ_OK) {
                job->status = s;
                return;
            }
        job->status =
            undo_transform(job->transform.data(), n, job->primary, job->anchors, job->inverse_work, job->output.data());
    }
    if (job->status == QZ_OK && block_checksum(job->fields.data(), job->fields.size(), job->input.data(),
                                               job->input.size(), job->output.data(), n) != job->checksum)
        job->status = QZ_BLOCK_CHECKSUM;
}

// Blocks in flight: threads + 2 when compressing, where a worker takes a
// whole block; a quarter of the threads + 3 when decompressing, where a
// worker takes a segment and a block has 8 of them at the default sizes,
// enough to keep every worker busy while the caller waits for the oldest
// block, and no more memory to fill page by page than that takes; but no
// more blocks than threads, so that two threads stay within two blocks'
// working sets.
struct block_work {
    uint32_t (*tasks)(const block_job*);
    void (*task)(block_job*, uint32_t, scratch*);
    void (*finish)(block_job*, scratch*);
    bool tasks_a_segment;
};
const block_work COMPRESS = {compress_tasks, compress_task, compress_finish, false};
const block_work DECOMPRESS = {decompress_tasks, decompress_task, decompress_finish, true};

// Workers take tasks in order from a queue; the caller's thread feeds the
// queue and takes the jobs back in the same order, so that blocks are read
// and written in order whatever thread did them. With one thread the
// caller does each job itself.
//
// Every call but start may throw std::bad_alloc (a job or a queue entry);
// the destructor still stops and joins every worker, which finish the tasks
// already queued, so the entry points below catch it around the pipeline.
class pipeline {
  public:
    pipeline(uint32_t threads, block_work work) : work_(work), threads_(threads), inline_(threads <= 1) {
        size_t slots = work.tasks_a_segment ? size_t(threads) / 4 + 3 : size_t(threads) + 2;
        if (work.tasks_a_segment && slots > threads) slots = threads;
        slots_ = inline_ ? 1 : slots;
    }
    // Takes what the pipeline needs beside its jobs and starts the workers:
    // QZ_NO_MEMORY, or QZ_NO_THREAD with the reason in *sys_errno, and none
    // left running, when that fails.
    qz_status start(int* sys_errno) {
        try {
            owned_.reserve(slots_);
            free_.reserve(slots_);
            order_.reserve(slots_);
            if (inline_) return QZ_OK;
            workers_.reserve(threads_);
            for (uint32_t t = 0; t < threads_; t++) workers_.emplace_back([this] { serve(); });
        } catch (const std::system_error& e) {
            *sys_errno = e.code().category() == std::generic_category() ? e.code().value() : EAGAIN;
            stop();
            return QZ_NO_THREAD;
        } catch (const std::bad_alloc&) {
            stop();
            return QZ_NO_MEMORY;
        }
        return QZ_OK;
    }
    ~pipeline() { stop(); }
    // A job to fill, or null when every slot is busy (take the oldest
    // first). May throw std::bad_alloc, with nothing changed.
    block_job* free_job() {
        if (order_.size() >= slots_) return nullptr;
        if (free_.empty()) {
            owned_.push_back(std::make_unique<block_job>());
            return owned_.back().get();
        }
        block_job* j = free_.back();
        free_.pop_back();
        return j;
    }
    // Gives back a job from free_job that was not submitted.
    void release_unused(block_job* job) { free_.push_back(job); }
    // May throw std::bad_alloc while queueing the job's tasks; the job is
    // then in flight with some of them, and the pipeline good only for its
    // destructor.
    void submit(block_job* job) {
        job->done = false;
        order_.push_back(job);
        uint32_t tasks = work_.tasks(job);
        if (inline_) {
            for (uint32_t k = 0; k < tasks; k++) work_.task(job, k, &own_);
            work_.finish(job, &own_);
            job->done = true;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job->tasks_left = tasks;
            for (uint32_t k = 0; k < tasks; k++) queue_.push_back({job, k});
        }
        ready_.notify_all();
    }
    bool empty() const { return order_.empty(); }
    // The oldest job, once done; the caller gives it back with release.
    block_job* oldest() {
        block_job* j = order_.front();
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [j] { return j->done; });
        return j;
    }
    void release() {
        free_.push_back(order_.front());
        order_.erase(order_.begin());
    }

  private:
    struct task {
        block_job* job;
        uint32_t index;
    };
    // The workers finish the tasks already queued, then end.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
    }
    // Tasks and finishes catch their own exceptions (see compress_task).
    void serve() {
        scratch mine;
        for (;;) {
            task t;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                t = queue_.front();
                queue_.pop_front();
            }
            work_.task(t.job, t.index, &mine);
            bool last;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                last = --t.job->tasks_left == 0;
            }
            if (!last) continue;
            work_.finish(t.job, &mine);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                t.job->done = true;
            }
            finished_.notify_all();
        }
    }

    block_work work_;
    uint32_t threads_;
    bool inline_;
    size_t slots_;
    scratch own_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable ready_, finished_;
    std::deque<task> queue_;  // guarded by mutex_
    bool stopping_ = false;   // guarded by mutex_
    // Every job made, and the caller's lists of them, each reserved for
    // every slot so that moving a job between them never allocates.
    std::vector<std::unique_ptr<block_job>> owned_;
    std::vector<block_job*> order_;  // jobs in flight, oldest first
    std::vector<block_job*> free_;
};

qz_status write_all(FILE* out, const uint8_t* data, size_t n, int* sys_errno) {
    if (n == 0 || std::fwrite(data, 1, n, out) == n) return QZ_OK;
    *sys_errno = errno ? errno : EIO;
    return QZ_WRITE_FAILED;
}

qz_result fail_at(qz_status status, int sys_errno, uint64_t block) { return {status, sys_errno, block}; }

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

}  // namespace

const char* qz_status_message(qz_status status) {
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
    }
    return "unknown error";
}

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

namespace {

qz_result compress_all(FILE* in, FILE* out, const qz_options* options, qz_progress* progress, qz_stats* stats) {
    uint32_t block_size = options->block_size;
    uint32_t segment_size = options->segment_size == 0 ? QZ_SEGMENT : options->segment_size;
    qz_stats local{};
    if (!stats) stats = &local;
    *stats = {};
    stats->block_size = block_size;
    int sys_errno = 0;
    bytes header(QZ_MAGIC, QZ_MAGIC + 4);
    header.push_back(uint8_t(QZ_FORMAT_VERSION));
    put_u32(header, block_size);
    put_u32(header, XXH32(header.data(), HEADER_SIZE, 0));
    if (write_all(out, header.data(), header.size(), &sys_errno) != QZ_OK)
        return fail_at(QZ_WRITE_FAILED, sys_errno, 0);
    uint64_t written = header.size();

    XXH64_state_t whole_state, *whole = &whole_state;
    XXH64_reset(whole, 0);
    qz_result result{QZ_OK, 0, 0};
    {
        pipeline p(qz_threads_to_run(options->threads), COMPRESS);
        qz_status started = p.start(&sys_errno);
        if (started != QZ_OK) return fail_at(started, sys_errno, 0);
        bool input_done = false;
        uint64_t next = 0;
        while (result.status == QZ_OK && (!input_done || !p.empty())) {
            block_job* job = input_done ? nullptr : p.free_job();
            if (job) {
                if (!fit(job->input, block_size)) {
                    result = fail_at(QZ_NO_MEMORY, 0, next);
                    p.release_unused(job);
                    break;
                }
                job->input.resize(block_size);
                size_t got = read_up_to(in, job->input.data(), block_size);
                if (std::ferror(in)) {
                    result = fail_at(QZ_READ_FAILED, errno ? errno : EIO, next);
                    p.release_unused(job);
                    break;
                }
                if (got < block_size) input_done = true;
                if (got == 0) {
                    p.release_unused(job);
                    continue;
                }
                job->input.resize(got);
                job->index = next++;
                job->segment_size = segment_size;
                XXH64_update(whole, job->input.data(), got);
                stats->original_bytes += got;
                p.submit(job);
                continue;
            }
            block_job* done = p.oldest();
            if (done->status != QZ_OK) {
                result = fail_at(done->status, 0, done->index);
                break;
            }
            if (write_all(out, done->output.data(), done->output.size(), &sys_errno) != QZ_OK) {
                result = fail_at(QZ_WRITE_FAILED, sys_errno, done->index);
                break;
            }
            written += done->output.size();
            // Input counts as done once its block is written.
            if (progress) progress->bytes_in += done->input.size();
            stats->blocks += done->blocks;
            stats->stored_blocks += done->stored_blocks;
            stats->histogram_bytes += done->histogram_bytes;
            stats->stream_bytes += done->stream_bytes;
            if (progress) progress->bytes_out = written;
            p.release();
        }
    }
    if (result.status == QZ_OK) {
        bytes trailer;
        put_varint(trailer, 0);
        put_varint(trailer, stats->original_bytes);
        put_u64(trailer, XXH64_digest(whole));
        if (write_all(out, trailer.data(), trailer.size(), &sys_errno) != QZ_OK)
            result = fail_at(QZ_WRITE_FAILED, sys_errno, stats->blocks);
        written += trailer.size();
        if (result.status == QZ_OK && std::fflush(out) != 0)
            result = fail_at(QZ_WRITE_FAILED, errno ? errno : EIO, stats->blocks);
    }
    stats->compressed_bytes = written;
    if (progress) progress->bytes_out = written;
    return result;
}

// Reads one member's header after its magic: the version and block size.
qz_status read_header_rest(reader* r, uint32_t* block_size) {
    uint8_t header[HEADER_SIZE + 4];
    std::memcpy(header, QZ_MAGIC, 4);
    qz_status s = read_exact(r, header + 4, sizeof header - 4);
    if (s != QZ_OK) return s;
    if (load_u32(header + HEADER_SIZE) != XXH32(header, HEADER_SIZE, 0)) return QZ_BAD_HEADER;
    if (header[4] != QZ_FORMAT_VERSION) return QZ_BAD_VERSION;
    *block_size = load_u32(header + 5);
    if (*block_size < QZ_MIN_BLOCK_SIZE || *block_size > QZ_MAX_BLOCK_SIZE) return QZ_BAD_HEADER;
    return QZ_OK;
}

// The start of a member: its magic, or the end of the input (`ended`) where
// a member may end the file. Bytes that are not a magic are garbage after a
// first member and "not qz" before.
qz_status read_magic(reader* r, bool first, bool* ended) {
    uint8_t magic[4];
    size_t got = std::fread(magic, 1, 4, r->in);
    r->offset += got;
    *ended = false;
    if (std::ferror(r->in)) {
        r->sys_errno = errno ? errno : EIO;
        return QZ_READ_FAILED;
    }
    if (got == 0 && !first) {
        *ended = true;
        return QZ_OK;
    }
    if (got == 4 && std::memcmp(magic, QZ_MAGIC, 4) == 0) return QZ_OK;
    // A prefix of the magic at the very end of a first file is a cut file.
    if (first && got < 4 && std::memcmp(magic, QZ_MAGIC, got) == 0) return got == 0 ? QZ_NOT_QZ : QZ_TRUNCATED;
    return first ? QZ_NOT_QZ : QZ_TRAILING_GARBAGE;
}

// A block header, and its payload into job->input (skipped when job is
// null, for listing); `end` when the end mark was read instead.
qz_status read_block_fields(reader* r, uint32_t block_size, block_job* job, bool* end, qz_stats* stats);

qz_status read_block(reader* r, uint32_t block_size, block_job* job, bool* end, qz_stats* stats) {
    bytes skipped_fields;
    bytes* fields = job ? &job->fields : &skipped_fields;
    fields->clear();
    r->record = fields;
    qz_status s;
    // A block's buffers follow its fields: a failure to get them is the
    // block's status, reported in file order as a damaged field would be.
    try {
        s = read_block_fields(r, block_size, job, end, stats);
    } catch (const std::bad_alloc&) {
        s = QZ_NO_MEMORY;
    }
    r->record = nullptr;
    return s;
}

// The block header's fields, recorded by the reader, then (with the
// recording off) the payload and the checksum.
qz_status read_block_fields(reader* r, uint32_t block_size, block_job* job, bool* end, qz_stats* stats) {
    uint64_t length;
    qz_status s = read_varint(r, block_size, QZ_BAD_BLOCK, &length);
    if (s != QZ_OK) return s;
    *end = length == 0;
    if (*end) return QZ_OK;
    uint8_t kind;
    if ((s = read_exact(r, &kind, 1)) != QZ_OK) return s;
    uint32_t n = uint32_t(length);
    uint64_t primary = 0, payload = 0;
    std::vector<segment> skipped_segments;
    std::vector<segment>& segments = job ? job->segments : skipped_segments;
    segments.clear();
    if (kind == KIND_CODED) {
        if ((s = read_varint(r, n, QZ_BAD_BLOCK, &primary)) != QZ_OK) return s;
        if (!bwt_primary_in_range(n, uint32_t(primary))) return QZ_BAD_BLOCK;
        uint32_t anchors[BWT_WALKS - 1];
        for (uint32_t a = 0; a < bwt_anchor_count(n); a++) {
            uint64_t anchor;
            if ((s = read_varint(r, n - 1, QZ_BAD_BLOCK, &anchor)) != QZ_OK) return s;
            anchors[a] = uint32_t(anchor);
        }
        if (job) std::memcpy(job->anchors, anchors, sizeof anchors);
        // The segments: their lengths add up to n, each at least 1.
        uint64_t count;
        if ((s = read_varint(r, n, QZ_BAD_BLOCK, &count)) != QZ_OK) return s;
        if (count == 0) return QZ_BAD_BLOCK;
        uint32_t start = 0;
        for (uint64_t k = 0; k < count; k++) {
            uint64_t part, histogram_size, stream_size;
            if ((s = read_varint(r, n - start, QZ_BAD_BLOCK, &part)) != QZ_OK) return s;
            if (part == 0) return QZ_BAD_BLOCK;
            if ((s = read_varint(r, histogram_code_bound(uint32_t(part)), QZ_BAD_BLOCK, &histogram_size)) != QZ_OK)
                return s;
            if ((s = read_varint(r, 4 * encoded_words_capacity(uint32_t(part)), QZ_BAD_BLOCK, &stream_size)) != QZ_OK)
                return s;
            if (stream_size < 12 || stream_size % 4 != 0) return QZ_BAD_BLOCK;
            segments.push_back({start, uint32_t(part), uint32_t(payload), uint32_t(histogram_size),
                                uint32_t(payload + histogram_size), uint32_t(stream_size)});
            payload += histogram_size + stream_size;
            start += uint32_t(part);
            stats->histogram_bytes += histogram_size;
            stats->stream_bytes += stream_size;
        }
        if (start != n) return QZ_BAD_BLOCK;
    } else if (kind == KIND_STORED) {
        payload = n;
        stats->stored_blocks++;
    } else {
        return QZ_BAD_BLOCK;
    }
    stats->blocks++;
    stats->original_bytes += n;
    // The fields end here; the payload is checked as itself.
    r->record = nullptr;
    if (job) {
        job->input.clear();
        if ((s = read_append(r, job->input, payload)) != QZ_OK) return s;
        job->length = n;
        job->kind = kind;
        job->primary = uint32_t(primary);
        // The block's buffers, once its payload has been read whole.
        if (!fit(job->output, n) || (kind == KIND_CODED && !fit(job->transform, n))) return QZ_NO_MEMORY;
        job->output.resize(n);
        job->segment_status.assign(segments.size(), QZ_OK);
    } else {
        // Listing: skip the payload, by seeking where the input can.
        if (std::fseek(r->in, long(payload), SEEK_CUR) == 0) {
            r->offset += payload;
        } else {
            std::clearerr(r->in);
            bytes sink;
            for (uint64_t left = payload; left > 0;) {
                uint64_t part = left < READ_CHUNK ? left : READ_CHUNK;
                sink.clear();
                if ((s = read_append(r, sink, part)) != QZ_OK) return s;
                left -= part;
            }
        }
    }
    uint8_t checksum[4];
    if ((s = read_exact(r, checksum, 4)) != QZ_OK) return s;
    if (job) job->checksum = load_u32(checksum);
    return QZ_OK;
}

// The trailer after the end mark: the original length and the whole's
// checksum.
qz_status read_trailer(reader* r, uint64_t* length, uint64_t* checksum) {
    qz_status s = read_varint(r, UINT64_MAX, QZ_BAD_BLOCK, length);
    if (s != QZ_OK) return s;
    uint8_t b[8];
    if ((s = read_exact(r, b, 8)) != QZ_OK) return s;
    *checksum = uint64_t(load_u32(b)) | uint64_t(load_u32(b + 4)) << 32;
    return QZ_OK;
}

qz_result decompress_all(FILE* in, FILE* out, uint32_t threads, qz_progress* progress, qz_stats* stats) {
    qz_stats local{};
    if (!stats) stats = &local;
    *stats = {};
    reader r{in, 0, 0, nullptr};
    XXH64_state_t whole_state, *whole = &whole_state;
    qz_result result{QZ_OK, 0, 0};
    pipeline p(qz_threads_to_run(threads), DECOMPRESS);
    qz_status started = p.start(&result.sys_errno);
    if (started != QZ_OK) return fail_at(started, result.sys_errno, 0);
    uint64_t next = 0, member_start_blocks = 0, member_bytes = 0;
    for (bool first = true;; first = false) {
        bool ended;
        qz_status s = read_magic(&r, first, &ended);
        if (s != QZ_OK) {
            result = fail_at(s, r.sys_errno, next);
            break;
        }
        if (ended) break;
        uint32_t block_size;
        if ((s = read_header_rest(&r, &block_size)) != QZ_OK) {
            result = fail_at(s, r.sys_errno, next);
            break;
        }
        if (first) stats->block_size = block_size;
        XXH64_reset(whole, 0);
        member_start_blocks = next;
        member_bytes = 0;
        bool member_done = false;
        // A fault found while reading ahead counts only once every block
        // before it has been decoded and found right, so that the first
        // fault in the file is the one reported, whatever the threads.
        qz_result read_fault{QZ_OK, 0, 0};
        while (result.status == QZ_OK && (!member_done || !p.empty())) {
            block_job* job = member_done ? nullptr : p.free_job();
            if (job) {
                bool end;
                s = read_block(&r, block_size, job, &end, stats);
                if (s != QZ_OK || end) {
                    p.release_unused(job);
                    if (s != QZ_OK) read_fault = fail_at(s, r.sys_errno, next);
                    member_done = true;
                    continue;
                }
                job->index = next++;
                if (progress) progress->bytes_in = r.offset;
                p.submit(job);
                continue;
            }
            block_job* done = p.oldest();
            if (done->status != QZ_OK) {
                result = fail_at(done->status, 0, done->index);
                break;
            }
            XXH64_update(whole, done->output.data(), done->output.size());
            member_bytes += done->output.size();
            if (out && write_all(out, done->output.data(), done->output.size(), &result.sys_errno) != QZ_OK) {
                result.status = QZ_WRITE_FAILED;
                result.block = done->index;
                break;
            }
            if (progress) progress->bytes_out += done->output.size();
            p.release();
        }
        if (result.status == QZ_OK) result = read_fault;
        if (result.status != QZ_OK) break;
        uint64_t length, checksum;
        if ((s = read_trailer(&r, &length, &checksum)) != QZ_OK) {
            result = fail_at(s, r.sys_errno, next);
            break;
        }
        if (length != member_bytes) {
            result = fail_at(QZ_BAD_BLOCK, 0, next);
            break;
        }
        if (checksum != XXH64_digest(whole)) {
            result = fail_at(QZ_FILE_CHECKSUM, 0, member_start_blocks);
            break;
        }
    }
    stats->compressed_bytes = r.offset;
    if (result.status == QZ_OK && out && std::fflush(out) != 0)
        result = fail_at(QZ_WRITE_FAILED, errno ? errno : EIO, next);
    return result;
}

qz_result list_all(FILE* in, qz_stats* stats) {
    *stats = {};
    reader r{in, 0, 0, nullptr};
    uint64_t block = 0;
    for (bool first = true;; first = false) {
        bool ended;
        qz_status s = read_magic(&r, first, &ended);
        if (s != QZ_OK) return fail_at(s, r.sys_errno, block);
        if (ended) break;
        uint32_t block_size;
        if ((s = read_header_rest(&r, &block_size)) != QZ_OK) return fail_at(s, r.sys_errno, block);
        if (first) stats->block_size = block_size;
        uint64_t before = stats->original_bytes;
        // Blocks are counted as the decompressor counts them: the end mark
        // is none.
        for (bool end = false;;) {
            if ((s = read_block(&r, block_size, nullptr, &end, stats)) != QZ_OK) return fail_at(s, r.sys_errno, block);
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

// The pipelines' own calls catch what their threads meet; what is left is
// an allocation on the caller's thread (a job, a queue entry, a buffer of
// the reader).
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
