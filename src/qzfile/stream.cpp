// The compressing and decompressing streams. See stream.h.
#include "qzfile/stream.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "common/le_fields.h"

namespace {

// Copies what fits of p[0 .. n-1] into io's output; the bytes copied.
size_t copy_out(stream_io* io, const uint8_t* p, size_t n) {
    size_t k = std::min(n, io->out_size - io->out_pos);
    if (k > 0) std::memcpy(io->out + io->out_pos, p, k);
    io->out_pos += k;
    return k;
}

// Appends up to n of io's input bytes to `to`; the bytes taken.
size_t take_in(stream_io* io, bytes& to, size_t n) {
    size_t k = std::min(n, io->in_size - io->in_pos);
    to.insert(to.end(), io->in + io->in_pos, io->in + io->in_pos + k);
    io->in_pos += k;
    return k;
}

bool input_left(const stream_io* io) { return io->in_pos < io->in_size; }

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

bool pending_bytes::drain(stream_io* io) {
    at += copy_out(io, data.data() + at, data.size() - at);
    return empty();
}

// ---------------------------------------------------------------------------
// Compressing: the input copied into the block being filled, each full block
// handed to the pool, and the blocks given out in order, after the file
// header and before the end mark and the trailer.

qz_status compress_stream::start(const stream_settings& settings) {
    settings_ = settings;
    if (settings_.segment_size == 0) settings_.segment_size = QZ_SEGMENT;
    stats_ = {};
    stats_.block_size = settings.block_size;
    XXH64_reset(&whole_, 0);
    try {
        uint32_t threads = qz_threads_to_run(settings.threads);
        codings_.count_takes();
        sorters_.reset(new sorter_shelf(compress_sorters(threads)));
        sort_tasks_ = compress_sort_tasks(threads);
        pool_.reset(new job_pool<compress_job>(threads, compress_slots(threads), compress_running(threads)));
        qz_status started = pool_->start(&stats_.sys_errno);
        if (started != QZ_OK) {
            pool_.reset();
            return fail(started, 0);
        }
        write_file_header(pending_.data, settings.block_size);
    } catch (const std::bad_alloc&) {
        pool_.reset();
        return fail(QZ_NO_MEMORY, 0);
    }
    return QZ_OK;
}

qz_status compress_stream::fail(qz_status status, uint64_t block) {
    failed_ = status;
    stats_.fault_block = block;
    return status;
}

qz_status compress_stream::run(stream_io* io, bool finish, bool* done) {
    *done = false;
    if (failed_ != QZ_OK) return failed_;
    if (finishing_ && input_left(io)) return QZ_BAD_PARAMETER;
    try {
        return step(io, finish, done);
    } catch (const std::bad_alloc&) {
        return fail(QZ_NO_MEMORY, next_);
    }
}

qz_status compress_stream::step(stream_io* io, bool finish, bool* done) {
    for (;;) {
        if (!drain(io)) return QZ_OK;  // the output is full
        if (failed_ != QZ_OK) return failed_;
        if (done_) {
            *done = true;
            return QZ_OK;
        }
        if (input_left(io)) {
            // Every slot busy: the oldest block is needed to go on.
            if (!take_input(io)) take_oldest();
            continue;
        }
        if (!finish) {
            if (!pool_->oldest_done()) return QZ_OK;
            take_oldest();
            continue;
        }
        if (!finishing_) {
            finishing_ = true;
            if (filling_) {
                if (filling_->input.empty()) {
                    pool_->release_unused(filling_);
                } else {
                    filling_->index = next_++;
                    filling_->segment_size = settings_.segment_size;
                    pool_->submit(filling_);
                }
                filling_ = nullptr;
            }
            // Every block has been handed in.
            codings_.last_take(next_);
        } else if (!pool_->empty()) {
            take_oldest();
        } else if (!ended_) {
            pending_.data.clear();
            pending_.at = 0;
            write_end(pending_.data, stats_.original_bytes, XXH64_digest(&whole_));
            ended_ = true;
        } else {
            done_ = true;
        }
    }
}

// Copies input into the block being filled, which is handed in once full;
// false when every slot is busy.
bool compress_stream::take_input(stream_io* io) {
    if (!filling_) {
        compress_job* job = pool_->free_job();
        if (!job) return false;
        filling_ = job;
        job->shelf = &codings_;
        job->sorters = sorters_.get();
        job->sort_tasks = sort_tasks_;
        job->input.clear();
        job->input.reserve(settings_.block_size);
    }
    bytes& input = filling_->input;
    const uint8_t* from = io->in + io->in_pos;
    size_t k = take_in(io, input, settings_.block_size - input.size());
    XXH64_update(&whole_, from, k);
    stats_.original_bytes += k;
    if (input.size() == settings_.block_size) {
        filling_->index = next_++;
        filling_->segment_size = settings_.segment_size;
        pool_->submit(filling_);
        filling_ = nullptr;
    }
    return true;
}

// The oldest block, waited for, to be given out next.
void compress_stream::take_oldest() {
    compress_job* job = pool_->oldest();
    if (job->status != QZ_OK) {
        fail(job->status, job->index);
        return;
    }
    const compressed_block& b = job->result;
    stats_.blocks++;
    if (b.stored) stats_.stored_blocks++;
    stats_.histogram_bytes += b.histogram_bytes;
    stats_.stream_bytes += b.stream_bytes;
    draining_ = job;
    drained_ = 0;
}

// Gives out what is waiting; true when nothing is left.
bool compress_stream::drain(stream_io* io) {
    size_t before = io->out_pos;
    if (pending_.drain(io) && draining_) {
        const bytes& b = draining_->result.output;
        drained_ += copy_out(io, b.data() + drained_, b.size() - drained_);
        if (drained_ == b.size()) {
            input_done_ += draining_->input.size();
            pool_->release();
            draining_ = nullptr;
        }
    }
    stats_.compressed_bytes += io->out_pos - before;
    return pending_.empty() && !draining_;
}

// ---------------------------------------------------------------------------
// Decompressing: the input parsed field by field into the block being
// read, each block handed to the pool once its checksum is read, and the
// verified blocks given out in order. A member's trailer is checked once
// every block of it has been given out.

qz_status decompress_stream::start(uint32_t threads) {
    stats_ = {};
    try {
        uint32_t running = qz_threads_to_run(threads);
        pool_.reset(new job_pool<decompress_job>(running, decompress_slots(running)));
        qz_status started = pool_->start(&stats_.sys_errno);
        if (started != QZ_OK) {
            pool_.reset();
            return fail(started, 0);
        }
        field_.reserve(QZ_FILE_HEADER_SIZE + 32);
    } catch (const std::bad_alloc&) {
        pool_.reset();
        return fail(QZ_NO_MEMORY, 0);
    }
    return QZ_OK;
}

qz_status decompress_stream::fail(qz_status status, uint64_t block) {
    failed_ = status;
    stats_.fault_block = block;
    return status;
}

qz_status decompress_stream::run(stream_io* io, bool finish, bool* done) {
    *done = false;
    size_t start = io->in_pos;
    qz_status s = failed_;
    try {
        while (s == QZ_OK) {
            if (!drain(io)) break;  // the output is full
            if ((s = failed_) != QZ_OK) break;
            if (state_ == state::done) {
                *done = true;
                break;
            }
            bool progressed = false;
            s = step(io, finish, &progressed);
            if (!progressed) break;
        }
    } catch (const std::bad_alloc&) {
        s = fail(QZ_NO_MEMORY, next_);
    }
    stats_.compressed_bytes += io->in_pos - start;
    return s == QZ_OK ? failed_ : s;
}

// One move of the reader, or of the blocks in flight when the reader waits
// for them.
qz_status decompress_stream::step(stream_io* io, bool finish, bool* progressed) {
    bool wanted = input_left(io) || finish;
    if (state_ == state::end_wait || state_ == state::fault_wait) {
        if (!pool_->empty()) {
            *progressed = take_oldest(wanted);
        } else if (state_ == state::fault_wait) {
            fail(pending_fault_, pending_block_);
        } else {
            state_ = state::trailer;
            field_.clear();
            *progressed = true;
        }
        return failed_;
    }
    if (!input_left(io)) {
        if (!finish) {
            *progressed = take_oldest(false);
        } else if (state_ == state::magic) {
            qz_status cut = magic_cut_status(field_.size(), first_);
            if (cut == QZ_OK)
                state_ = state::done;
            else
                read_fault(cut, next_);
            *progressed = true;
        } else {
            read_fault(QZ_TRUNCATED, next_);
            *progressed = true;
        }
        return failed_;
    }
    if (state_ == state::block_header && !reading_) {
        decompress_job* job = pool_->free_job();
        if (!job) {
            // Every slot busy: the oldest block is needed to go on.
            *progressed = take_oldest(true);
            return failed_;
        }
        reading_ = job;
        begin_block_header(&parse_, &job->block.header);
        job->block.fields.clear();
    }
    *progressed = true;
    switch (state_) {
        case state::magic:
            read_magic(io);
            break;
        case state::file_header:
            read_file_header(io);
            break;
        case state::block_header:
            read_block_header(io);
            break;
        case state::payload:
            read_payload(io);
            break;
        case state::checksum:
            read_checksum(io);
            break;
        case state::trailer:
            read_trailer(io);
            break;
        default:
            break;
    }
    return failed_;
}

// Takes input into field_ until it holds `want` bytes; true once it does.
bool decompress_stream::read_field(stream_io* io, size_t want) {
    take_in(io, field_, want - field_.size());
    return field_.size() == want;
}

void decompress_stream::read_magic(stream_io* io) {
    take_in(io, field_, QZ_MAGIC_SIZE - field_.size());
    frame_result f = parse_magic(field_.data(), field_.size(), first_);
    if (f.status != QZ_OK)
        read_fault(f.status, next_);
    else if (f.more == 0)
        state_ = state::file_header;
}

void decompress_stream::read_file_header(stream_io* io) {
    if (!read_field(io, QZ_FILE_HEADER_SIZE)) return;
    frame_result f = parse_file_header(field_.data(), field_.size(), &block_size_);
    if (f.status != QZ_OK) return read_fault(f.status, next_);
    if (first_) stats_.block_size = block_size_;
    XXH64_reset(&whole_, 0);
    member_start_ = next_;
    member_bytes_ = 0;
    state_ = state::block_header;
}

// A block header, exactly the bytes its parser asks for.
void decompress_stream::read_block_header(stream_io* io) {
    coded_block& b = reading_->block;
    frame_result f;
    try {
        f = parse_block_header(&parse_, b.fields.data(), b.fields.size(), block_size_, &b.header);
        while (f.status == QZ_OK && f.more > 0 && input_left(io)) {
            take_in(io, b.fields, f.more);
            f = parse_block_header(&parse_, b.fields.data(), b.fields.size(), block_size_, &b.header);
        }
    } catch (const std::bad_alloc&) {
        f = {QZ_NO_MEMORY, 0};
    }
    if (f.status == QZ_OK && f.more > 0) return;
    count_header(b.header, f.status == QZ_OK);
    if (f.status != QZ_OK) return read_fault(f.status, next_);
    if (b.header.length == 0) {
        pool_->release_unused(reading_);
        reading_ = nullptr;
        state_ = state::end_wait;
        return;
    }
    b.payload.clear();
    state_ = state::payload;
}

// What a block header adds to the file's figures, as far as it was parsed.
void decompress_stream::count_header(const block_header& h, bool complete) {
    stats_.histogram_bytes += h.histogram_bytes;
    stats_.stream_bytes += h.stream_bytes;
    if (h.length == 0 || !complete) return;
    stats_.blocks++;
    stats_.original_bytes += h.length;
    if (h.kind == QZ_KIND_STORED) stats_.stored_blocks++;
}

// The payload grows only as its bytes arrive, so that a length field alone
// never makes the reader allocate more than the input holds.
void decompress_stream::read_payload(stream_io* io) {
    coded_block& b = reading_->block;
    qz_status s = QZ_OK;
    try {
        take_in(io, b.payload, size_t(b.header.payload_size - b.payload.size()));
        if (b.payload.size() < b.header.payload_size) return;
        s = prepare_block(&b);
    } catch (const std::bad_alloc&) {
        s = QZ_NO_MEMORY;
    }
    if (s != QZ_OK) return read_fault(s, next_);
    field_.clear();
    state_ = state::checksum;
}

void decompress_stream::read_checksum(stream_io* io) {
    if (!read_field(io, QZ_BLOCK_CHECKSUM_SIZE)) return;
    reading_->block.checksum = load_u32(field_.data());
    reading_->index = next_++;
    decompress_job* job = reading_;
    reading_ = nullptr;
    state_ = state::block_header;
    pool_->submit(job);
}

void decompress_stream::read_trailer(stream_io* io) {
    uint64_t length, checksum;
    frame_result f = parse_trailer(field_.data(), field_.size(), &length, &checksum);
    while (f.status == QZ_OK && f.more > 0 && input_left(io)) {
        take_in(io, field_, f.more);
        f = parse_trailer(field_.data(), field_.size(), &length, &checksum);
    }
    if (f.status != QZ_OK) return read_fault(f.status, next_);
    if (f.more > 0) return;
    if (length != member_bytes_) return read_fault(QZ_BAD_BLOCK, next_);
    if (checksum != XXH64_digest(&whole_)) return read_fault(QZ_FILE_CHECKSUM, member_start_);
    first_ = false;
    field_.clear();
    state_ = state::magic;
}

void decompress_stream::input_failed(qz_status status) {
    if (failed_ == QZ_OK && state_ != state::fault_wait) read_fault(status, next_);
}

// A fault in what was read counts once the blocks before it are out.
void decompress_stream::read_fault(qz_status status, uint64_t block) {
    if (reading_) {
        pool_->release_unused(reading_);
        reading_ = nullptr;
    }
    pending_fault_ = status;
    pending_block_ = block;
    state_ = state::fault_wait;
}

// The oldest block, once decoded (waited for when `wait`), to be given out
// next; false when there is none to take.
bool decompress_stream::take_oldest(bool wait) {
    if (pool_->empty() || (!wait && !pool_->oldest_done())) return false;
    decompress_job* job = pool_->oldest();
    if (job->status != QZ_OK) {
        fail(job->status, job->index);
        return true;
    }
    const bytes& output = job->block.output;
    XXH64_update(&whole_, output.data(), output.size());
    member_bytes_ += output.size();
    draining_ = job;
    drained_ = 0;
    return true;
}

bool decompress_stream::drain(stream_io* io) {
    if (!draining_) return true;
    const bytes& output = draining_->block.output;
    drained_ += copy_out(io, output.data() + drained_, output.size() - drained_);
    if (drained_ < output.size()) return false;
    pool_->release();
    draining_ = nullptr;
    return true;
}
