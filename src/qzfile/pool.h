// The ordered pool: blocks handed in in order on the caller's thread, each
// split into tasks that any of the workers runs, and handed back in the
// same order, so that blocks are read and written in order whatever thread
// did them. With one thread the caller runs each job itself, as it hands
// it in, and no thread is started.
//
// Slots. A job is a block in flight, with its buffers; the pool makes at
// most `slots` of them, once each, and hands them out again as they come
// back, so that its memory is the slots' blocks and the workers' scratch,
// never more however long the input. Nothing is allocated while a job
// moves between the caller and the workers.
//
// Running. A job runs from the first of its tasks a worker takes until it
// is done; the pool runs at most `running` jobs at once (a job waits in
// the queue for one to end), so that what a job holds only while it runs
// is held that many times, however many slots wait to be given out or
// filled.
//
// Stages. A job runs in stages, each of one task or more that any workers
// run at once; once every task of a stage has run, the worker that ran the
// last asks the job for its next stage, whose tasks go to the front of the
// queue, so that a block in flight moves on before a later one starts.
// The queue holds at most a range of tasks a job, so that it never grows
// past the slots.
//
// Failures. start gives QZ_NO_MEMORY or QZ_NO_THREAD (with no worker left
// running); a task catches what it meets and makes it its job's status.
// free_job may throw std::bad_alloc (a job); the destructor still stops and
// joins every worker, which finish the jobs in flight.
#ifndef QZ_QZFILE_POOL_H
#define QZ_QZFILE_POOL_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qzfile/block_codec.h"

// A block's work: stages of tasks, the tasks of one stage run by the
// workers in any order and at once, and finish_stage run once they are
// all done, by whichever worker did the last.
class pool_job {
  public:
    virtual ~pool_job() = default;
    // The tasks of the first stage.
    virtual uint32_t tasks() const = 0;
    // Task k of the stage the job is in; catches every exception, which
    // becomes the job's fault.
    virtual void run(uint32_t k, block_scratch* w) = 0;
    // Once every task of a stage has run: the tasks of the next stage, or 0
    // when the job is done. A job whose status is a fault is done, whatever
    // this returns.
    virtual uint32_t finish_stage(block_scratch* w) = 0;

    uint64_t index = 0;  // the block's, from 0 in the input
    qz_status status = QZ_OK;

  private:
    friend class ordered_pool;
    uint32_t tasks_left_ = 0;  // guarded by the pool's mutex
    bool started_ = false;     // guarded by the pool's mutex
    bool done_ = false;        // guarded by the pool's mutex
};

// The codings that compress jobs borrow while they run (see block_codec.h
// for what one holds): made as they are first needed, then lent again, so
// that there are never more of them than jobs run at once.
class coding_shelf {
  public:
    // One to use; may throw std::bad_alloc.
    block_coding* take();
    void give_back(block_coding* c);
    // How many have been made.
    size_t made();

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<block_coding>> owned_;  // guarded by mutex_
    std::vector<block_coding*> free_;                   // guarded by mutex_
};

// A block to compress: the suffix sort, the transform and its anchors (one
// task), then a task a segment and one for the whole block's check, then
// the block assembled. The job's buffers while it runs are a coding from
// the shelf, or its own without one.
class compress_job : public pool_job {
  public:
    uint32_t tasks() const override { return 1; }
    void run(uint32_t k, block_scratch* w) override;
    uint32_t finish_stage(block_scratch* w) override;

    bytes input;  // the original bytes
    uint32_t segment_size = QZ_SEGMENT;
    coding_shelf* shelf = nullptr;
    compressed_block result;

  private:
    void give_back();
    block_coding* coding_ = nullptr;
    block_coding own_;
    uint32_t stage_ = 0;
    qz_status sorted_ = QZ_OK;
};

// A block to decompress: a task a segment, then the inverse transform and
// the checksum.
class decompress_job : public pool_job {
  public:
    uint32_t tasks() const override { return block_pieces(block); }
    void run(uint32_t k, block_scratch* w) override;
    uint32_t finish_stage(block_scratch*) override;

    coded_block block;
};

// The slots for `threads` workers. Compressing: threads + 1 (one more
// held 5 MiB more on two threads and gained nothing), and half the
// threads + 1 of them running at once (holding a block's coding): a
// block's sort keeps one worker about a third of the block's work, its
// segments and check take the rest on any worker, so that many blocks in
// their stages keep every worker busy, and their codings stay within the
// memory bound (every thread running one was 8% slower on 64 MiB of text
// on 15 threads, with 627 MiB at the peak against 455). Decompressing: a
// quarter of the threads + 3, where a worker takes a segment and a block
// has 8 of them at the default sizes, enough to keep every worker busy
// while the caller waits for the oldest block, and no more memory to fill
// page by page than that takes; but no more blocks than threads, so that
// two threads stay within two blocks' working sets.
size_t compress_slots(uint32_t threads);
size_t compress_running(uint32_t threads);
size_t decompress_slots(uint32_t threads);

class ordered_pool {
  public:
    using make_job = std::unique_ptr<pool_job> (*)();
    // running: at most that many jobs run at once; 0 for no bound but the
    // slots.
    ordered_pool(uint32_t threads, size_t slots, make_job make, size_t running = 0);
    ~ordered_pool() { stop(); }
    ordered_pool(const ordered_pool&) = delete;
    ordered_pool& operator=(const ordered_pool&) = delete;

    // Reserves what the pool needs beside its jobs and starts the workers:
    // QZ_NO_MEMORY, or QZ_NO_THREAD with the reason in *sys_errno, and none
    // left running, when that fails.
    qz_status start(int* sys_errno);
    // A job to fill, or null when every slot is busy (take the oldest
    // first). May throw std::bad_alloc, with nothing changed.
    pool_job* free_job();
    // Gives back a job from free_job that was not submitted.
    void release_unused(pool_job* job) { free_.push_back(job); }
    // Hands in a filled job, the newest in flight; with one thread, runs it
    // through. Allocates nothing.
    void submit(pool_job* job);
    bool empty() const { return order_.empty(); }
    // The oldest job in flight, once done; the caller gives it back with
    // release.
    pool_job* oldest();
    // Whether there is an oldest job and it is done, without waiting.
    bool oldest_done();
    void release();

  private:
    // Tasks next to end - 1 of one stage of a job.
    struct task_range {
        pool_job* job;
        uint32_t next, end;
    };
    void stop();
    void serve();
    // Runs stages on the caller's thread from a stage of `tasks` tasks
    // until the job is done.
    void run_inline(pool_job* job, uint32_t tasks);
    // Whether the job is done after finish_stage gave `next`.
    static bool job_done(const pool_job* job, uint32_t next) { return next == 0 || job->status != QZ_OK; }
    // Whether a worker may take the task at the front of the queue: the
    // started jobs' ranges come first, and the others wait for a job to
    // end once `running` run.
    bool can_take() const {
        return queue_size_ > 0 && (queue_[queue_head_].job->started_ || running_ < running_limit_);
    }

    make_job make_;
    uint32_t threads_;
    bool inline_;
    size_t slots_, running_limit_;
    size_t running_ = 0;  // guarded by mutex_
    block_scratch own_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable ready_, finished_;
    // A ring of at most slots_ ranges, the first at queue_head_; guarded
    // by mutex_.
    std::vector<task_range> queue_;
    size_t queue_head_ = 0, queue_size_ = 0;
    bool stopping_ = false;  // guarded by mutex_
    // Every job made, and the caller's lists of them, each reserved for
    // every slot so that moving a job between them never allocates.
    std::vector<std::unique_ptr<pool_job>> owned_;
    std::vector<pool_job*> order_;  // jobs in flight, oldest first
    std::vector<pool_job*> free_;
};

// The same pool for jobs of one kind.
template <class Job>
class job_pool {
  public:
    job_pool(uint32_t threads, size_t slots, size_t running = 0)
        : pool_(
              threads, slots, [] { return std::unique_ptr<pool_job>(new Job); }, running) {}
    qz_status start(int* sys_errno) { return pool_.start(sys_errno); }
    Job* free_job() { return static_cast<Job*>(pool_.free_job()); }
    void release_unused(Job* job) { pool_.release_unused(job); }
    void submit(Job* job) { pool_.submit(job); }
    bool empty() const { return pool_.empty(); }
    Job* oldest() { return static_cast<Job*>(pool_.oldest()); }
    bool oldest_done() { return pool_.oldest_done(); }
    void release() { pool_.release(); }

  private:
    ordered_pool pool_;
};

#endif
