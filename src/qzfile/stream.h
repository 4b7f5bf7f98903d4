// The qz file as streams: a compressor and a decompressor that take the
// input in pieces of any size and give their output into buffers of any
// size, the blocks coded or decoded in the ordered pool (pool.h) on up to
// `threads` threads. The public streams of qz.h, the buffer calls and the
// stdio glue (container.h) are all these two.
//
// A call takes what it can of the input and gives what it can of the
// output. It waits for the workers only when it cannot go on otherwise:
// every slot of the pool is busy and input is waiting, or the input is
// finished and the rest of the output is wanted. Memory is the pool's
// slots and the workers' scratch (pool.h), whatever the input's length.
//
// The decompressor hands out a block only once its checksum has been
// verified, and a fault found while reading ahead counts only once every
// block before it has been handed out, so that the first fault in the file
// is the one reported, whatever the threads and however the input was cut.
// After a fault every call returns it again.
//
// Nothing here throws: a failed allocation is QZ_NO_MEMORY.
#ifndef QZ_QZFILE_STREAM_H
#define QZ_QZFILE_STREAM_H

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qzfile/pool.h"

// A piece of input and room for output; a call advances both positions.
struct stream_io {
    const uint8_t* in;
    size_t in_size, in_pos;
    uint8_t* out;
    size_t out_size, out_pos;
};

struct stream_settings {
    uint32_t block_size;    // QZ_MIN_BLOCK_SIZE .. QZ_MAX_BLOCK_SIZE
    uint32_t threads;       // as qz_threads_to_run takes it
    uint32_t segment_size;  // 1 .. QZ_SEGMENT; 0 means QZ_SEGMENT
};

// The threads a pipeline runs for a request of `threads` (0: all): at least
// 1, at most the processors this process may run on.
uint32_t qz_threads_to_run(uint32_t threads);

// What a stream has given out and not: bytes waiting in a small buffer
// (headers, the trailer) before those of a block.
struct pending_bytes {
    bytes data;
    size_t at = 0;
    bool empty() const { return at == data.size(); }
    // Moves what fits into io's output; true when nothing is left.
    bool drain(stream_io* io);
};

class compress_stream {
  public:
    // Starts the workers and writes the file header into the output to
    // come: QZ_NO_MEMORY or QZ_NO_THREAD (its reason in stats().sys_errno).
    qz_status start(const stream_settings& settings);
    // finish: io's input is the last. *done once the whole file is out.
    qz_status run(stream_io* io, bool finish, bool* done);
    const qz_stats& stats() const { return stats_; }
    // The input bytes of the blocks given out so far.
    uint64_t input_done() const { return input_done_; }
    // The block (from 0) that the next input goes into.
    uint64_t next_block() const { return next_; }

  private:
    qz_status step(stream_io* io, bool finish, bool* done);
    bool take_input(stream_io* io);
    bool drain(stream_io* io);
    void take_oldest();
    qz_status fail(qz_status status, uint64_t block);

    stream_settings settings_{};
    // Declared before the pool, whose workers they outlive.
    coding_shelf codings_;
    std::unique_ptr<sorter_shelf> sorters_;
    uint32_t sort_tasks_ = 1;
    std::unique_ptr<job_pool<compress_job>> pool_;
    compress_job* filling_ = nullptr;   // the block being filled
    compress_job* draining_ = nullptr;  // the oldest block, being given out
    size_t drained_ = 0;
    pending_bytes pending_;
    XXH64_state_t whole_;
    uint64_t next_ = 0, input_done_ = 0;
    bool finishing_ = false, ended_ = false, done_ = false;
    qz_status failed_ = QZ_OK;
    qz_stats stats_{};
};

class decompress_stream {
  public:
    qz_status start(uint32_t threads);
    // finish: io's input is the last. *done once every file in it is out
    // and verified.
    qz_status run(stream_io* io, bool finish, bool* done);
    const qz_stats& stats() const { return stats_; }
    // The input could not be read (status): a fault where the reader
    // stands, reported as one in the input would be, once the blocks
    // before are out (run on with finish set to have them).
    void input_failed(qz_status status);

  private:
    enum class state { magic, file_header, block_header, payload, checksum, end_wait, trailer, fault_wait, done };
    qz_status step(stream_io* io, bool finish, bool* progressed);
    bool read_field(stream_io* io, size_t want);
    void read_magic(stream_io* io);
    void read_file_header(stream_io* io);
    void read_block_header(stream_io* io);
    void read_payload(stream_io* io);
    void read_checksum(stream_io* io);
    void read_trailer(stream_io* io);
    void read_fault(qz_status status, uint64_t block);
    bool drain(stream_io* io);
    bool take_oldest(bool wait);
    void count_header(const block_header& h, bool complete);
    qz_status fail(qz_status status, uint64_t block);

    std::unique_ptr<job_pool<decompress_job>> pool_;
    state state_ = state::magic;
    bool first_ = true;
    bytes field_;  // the bytes of the field being read
    decompress_job* reading_ = nullptr;
    block_header_parse parse_{};
    decompress_job* draining_ = nullptr;
    size_t drained_ = 0;
    uint32_t block_size_ = 0;
    XXH64_state_t whole_;
    uint64_t next_ = 0, member_start_ = 0, member_bytes_ = 0;
    qz_status pending_fault_ = QZ_OK;
    uint64_t pending_block_ = 0;
    qz_status failed_ = QZ_OK;
    qz_stats stats_{};
};

#endif
