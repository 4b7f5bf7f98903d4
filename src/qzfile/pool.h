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
// A job may ask for its next stage to wait behind instead, among the
// others that asked, the oldest job first: the many short stages of a
// staged sort, which would otherwise keep the jobs after it from starting
// their own sorts. A worker takes a job that starts first, then whichever
// of the queue's front and the first range behind is the older job's.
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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qzfile/block_codec.h"
#include "transform/suffix_stages.h"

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
    // Set by finish_stage: the next stage waits behind the queue (see
    // Stages above).
    bool queue_behind = false;
    // Set by the pool as the job starts: how many workers had nothing to
    // do (0 on the caller's thread).
    uint32_t idle_workers = 0;
    // Set by the pool before finish_stage: how many workers had nothing to
    // do as the stage's last task ended (0 on the caller's thread).
    uint32_t idle_at_stage_end = 0;

  private:
    friend class ordered_pool;
    uint32_t tasks_left_ = 0;  // guarded by the pool's mutex
    bool started_ = false;     // guarded by the pool's mutex
    bool done_ = false;        // guarded by the pool's mutex
};

// Objects lent to the jobs that run, each made when first needed and lent
// again once given back: never more of them than are lent at once, nor
// than `limit`.
template <class T>
class lending_shelf {
  public:
    explicit lending_shelf(size_t limit = SIZE_MAX) : limit_(limit) {}
    // One to use, or null when `limit` are lent; may throw std::bad_alloc.
    T* take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) {
            if (owned_.size() >= limit_) return nullptr;
            // Room to give each back without allocating.
            free_.reserve(owned_.size() + 1);
            std::unique_ptr<T> made(new T);
            owned_.push_back(std::move(made));
            return owned_.back().get();
        }
        T* t = free_.back();
        free_.pop_back();
        return t;
    }
    void give_back(T* t) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(t);
    }
    // How many have been made.
    size_t made() {
        std::lock_guard<std::mutex> lock(mutex_);
        return owned_.size();
    }

  private:
    size_t limit_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> owned_;  // guarded by mutex_
    std::vector<T*> free_;                   // guarded by mutex_
};

// The codings that compress jobs borrow while they run (see block_codec.h
// for what one holds), no more of them than jobs run at once. Once the
// shelf knows how many takes there will be and all have been made, a
// coding given back gives up its memory there and then, on the worker
// that gives it back, so that the end of a stream does not free every
// block's buffers on one thread.
class coding_shelf {
  public:
    // One to use; may throw std::bad_alloc.
    block_coding* take();
    void give_back(block_coding* c);
    // From a stream's start: the takes are counted from 0 again, their
    // number unknown.
    void count_takes();
    // The takes a stream makes in all, once it knows.
    void last_take(uint64_t takes);
    // Whether the last take has been made.
    bool all_taken();
    size_t made() { return codings_.made(); }

  private:
    lending_shelf<block_coding> codings_;
    std::mutex mutex_;
    uint64_t taken_ = 0, takes_ = UINT64_MAX;  // guarded by mutex_
};

// The staged suffix sorts that compress jobs borrow while they sort: at
// most `limit` of them, each kept, with its memory, from block to block.
class sorter_shelf {
  public:
    explicit sorter_shelf(size_t limit = 0) : sorters_(limit) {}
    // One to use, or null when all are lent; may throw std::bad_alloc.
    staged_suffix_sort* try_take() { return sorters_.take(); }
    // release: its memory given up first (no block is left to sort).
    void give_back(staged_suffix_sort* s, bool release = false) {
        if (release) s->release();
        sorters_.give_back(s);
    }
    size_t made() { return sorters_.made(); }

  private:
    lending_shelf<staged_suffix_sort> sorters_;
};

// The shortest block sorted in stages: a shorter one sorts sooner on one
// thread (a block of 455 KiB of XML: 0.013 s, 0.022 in stages on five).
constexpr uint32_t STAGED_SORT_FROM = uint32_t(1) << 20;
// The idle workers a block needs as it starts to sort in stages: with
// fewer, the blocks in flight keep the workers busy, and the staged sort's
// extra work only slows them (64 MiB of text on 8 threads: 1.28 s with a
// sorter lent to every block that found it free, 1.14 with none).
constexpr uint32_t STAGED_SORT_IDLE = 4;

// When a block's coding gets helpers (block_codec.h: a task for each
// later part of a segment, and its check in CHECK_TASKS tasks): with
// HELP_WHEN_IDLE, when more workers are idle as its coding starts than it
// has segments. The helpers' work is more than the block's tasks would
// spend without them (a model started partway, the model and the range
// arithmetic no longer side by side, the check's tasks waiting for its
// table), so it pays only on workers that would otherwise wait.
enum help_rule { HELP_NEVER, HELP_WHEN_IDLE, HELP_ALWAYS };
// A block to compress: the suffix sort, the transform and its anchors (one
// task), then a task a segment and one for the whole block's check, then
// the block assembled. With a sorter from `sorters` (a block of
// staged_from bytes or more that starts with staged_idle workers idle),
// the sort runs in its own stages of sort_tasks tasks and the transform
// is one task after them; a sort that gives up leaves that task the
// one-thread sort. The job's
// buffers while it runs are a coding from the shelf, or its own without
// one.
class compress_job : public pool_job {
  public:
    uint32_t tasks() const override { return 1; }
    void run(uint32_t k, block_scratch* w) override;
    uint32_t finish_stage(block_scratch* w) override;

    bytes input;  // the original bytes
    uint32_t segment_size = QZ_SEGMENT;
    coding_shelf* shelf = nullptr;
    sorter_shelf* sorters = nullptr;
    uint32_t sort_tasks = 1;
    uint32_t staged_from = STAGED_SORT_FROM;
    uint32_t staged_idle = STAGED_SORT_IDLE;
    help_rule help = HELP_WHEN_IDLE;
    compressed_block result;

  private:
    enum stage { START, SORT, TRANSFORM, CODE };
    void begin();
    void give_back();
    block_coding* coding_ = nullptr;
    block_coding own_;
    staged_suffix_sort* sorter_ = nullptr;
    stage stage_ = START;
    uint32_t next_tasks_ = 0;  // the sort's first stage's, once begun
    bool staged_sorted_ = false;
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
// Staged sorts for `threads` workers: one for every six threads, none
// below six. A staged sort takes about one and a half times the work of
// the one-thread sort and keeps six or so workers busy; it pays where
// there are workers with no block of their own to sort, and with more
// of them the blocks that sort in stages crowd out the ones that sort on
// one thread (15 threads, three 4 MiB blocks of text: 0.26 s with one
// sorter or more against 0.31 with none; a 24 MiB tar of text, records
// and XML: 0.40-0.42 s with two, 0.45-0.49 with three or four). Each
// holds about five times a block (its ranks and its groups).
size_t compress_sorters(uint32_t threads);
// The tasks of a staged sort's stage: four for each worker, so that the
// workers even out tasks of uneven size.
uint32_t compress_sort_tasks(uint32_t threads);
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
    // end once `running` run. The ranges queued behind are taken once the
    // queue has none to give.
    bool can_take_queued() const {
        return queue_size_ > 0 && (queue_[queue_head_].job->started_ || running_ < running_limit_);
    }
    bool can_take() const { return can_take_queued() || !behind_.empty(); }
    // Whether the next task comes from the queue rather than from behind
    // it: a job that starts goes first (its first task may be a long sort
    // on one thread), and else the older job's range.
    bool takes_queued_first() const {
        if (!can_take_queued()) return false;
        const pool_job* front = queue_[queue_head_].job;
        return !front->started_ || behind_.empty() || front->index < behind_.front().job->index;
    }

    make_job make_;
    uint32_t threads_;
    bool inline_;
    size_t slots_, running_limit_;
    size_t running_ = 0;  // guarded by mutex_
    size_t waiting_ = 0;  // workers waiting for a task; guarded by mutex_
    block_scratch own_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable ready_, finished_;
    // A ring of at most slots_ ranges, the first at queue_head_; guarded
    // by mutex_.
    std::vector<task_range> queue_;
    size_t queue_head_ = 0, queue_size_ = 0;
    // The ranges of the started jobs that asked to queue behind, oldest
    // job first; reserved for every slot, guarded by mutex_.
    std::vector<task_range> behind_;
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
