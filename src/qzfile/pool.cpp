// The ordered pool and its two kinds of job. See pool.h.
#include "qzfile/pool.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

block_coding* coding_shelf::take() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count has its own lock, released before codings_ is asked. From the last expected
        // take on, all_taken() is true.
        taken_++;
    }
    return codings_.take();
}

void coding_shelf::give_back(block_coding* c) {
    // After the last take nobody will ask for this coding again, so it is released. That has to
    // come before the return, while this thread still holds it.
    if (all_taken()) release_coding(c);
    codings_.give_back(c);
}

void coding_shelf::count_takes() {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_ = 0;
    // The largest value stands for a total not yet known, so nothing is released until last_take
    // names it. With last_take(10), codings returned from the tenth take on are released.
    takes_ = UINT64_MAX;
}

void coding_shelf::last_take(uint64_t takes) {
    std::lock_guard<std::mutex> lock(mutex_);
    takes_ = takes;
}

bool coding_shelf::all_taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_ >= takes_;
}

void compress_job::give_back() {
    // Without a shelf coding_ points at own_, which stays with the job. Both pointers are cleared
    // after use, so a second call returns nothing twice.
    if (shelf && coding_) shelf->give_back(coding_);
    coding_ = nullptr;
    if (sorter_) sorters->give_back(sorter_);
    sorter_ = nullptr;
}

// The block's buffers, and its sort begun in stages where a sorter is
// free, else the whole sort and transform here. A staged sort that cannot
// have its memory leaves the block to the one-thread sort.
void compress_job::begin() {
    coding_ = shelf ? shelf->take() : &own_;
    uint32_t n = uint32_t(input.size());
    next_tasks_ = 0;
    // idle_workers is how many threads were waiting when this job's first task was taken. A null
    // from try_take simply leads to the one-thread sort below.
    if (sorters && n >= staged_from && n >= staged_suffix_sort::MIN_LENGTH && idle_workers >= staged_idle)
        sorter_ = sorters->try_take();
    if (!sorter_) {
        sorted_ = sort_block(coding_, input.data(), n, segment_size);
        return;
    }
    sorted_ = begin_block(coding_, input.data(), n, segment_size);
    // The sorter is still held here; finish_stage sees the status and returns it through
    // give_back().
    if (sorted_ != QZ_OK) return;
    try {
        next_tasks_ = sorter_->start(input.data(), n, coding_->suffixes.data(), sort_tasks);
    } catch (const std::bad_alloc&) {
        // Clearing sorter_ makes finish_stage go straight to CODE instead of SORT. If
        // transform_block throws from this handler, the exception leaves begin() and run() turns
        // it into a status.
        sorters->give_back(sorter_);
        sorter_ = nullptr;
        sorted_ = transform_block(coding_, false);
    }
}

void compress_job::run(uint32_t k, block_scratch* w) {
    if (stage_ == SORT) {
        // The sort catches what it meets and gives up.
        sorter_->run(k, &w->sort_keys);
        return;
    }
    if (stage_ == START || stage_ == TRANSFORM) {
        // An exception that left a worker's thread function would end the process, so it becomes a
        // status, which finish_stage reads.
        try {
            if (stage_ == START)
                begin();
            else
                sorted_ = transform_block(coding_, staged_sorted_);
        } catch (const std::bad_alloc&) {
            sorted_ = QZ_NO_MEMORY;
        } catch (...) {
            sorted_ = QZ_INTERNAL;
        }
        return;
    }
    // A helper's task catches what it meets itself.
    uint32_t segments = coding_->segment_count;
    // Tasks are numbered segments first, then checks, then helpers: with 8 segments and one check
    // task, 0 to 7 are segments, 8 is the check and 9 onwards are helpers.
    if (k >= segments + check_tasks(*coding_)) return run_coding_task(coding_, k, w);
    qz_status& task = k < segments ? coding_->segments[k].status : coding_->check_status;
    try {
        run_coding_task(coding_, k, w);
    } catch (const std::bad_alloc&) {
        task = QZ_NO_MEMORY;
    } catch (...) {
        task = QZ_INTERNAL;
    }
}

// Called when no task of the stage is left running, so stage_ can change without a lock. The
// answer is the next stage's number of tasks, and 0 ends the job.
uint32_t compress_job::finish_stage(block_scratch*) {
    switch (stage_) {
        case START:
        case TRANSFORM:
            status = sorted_;
            if (status != QZ_OK) break;
            if (stage_ == START && sorter_) {
                stage_ = SORT;
                // Sort stages wait in behind_, ordered by block, while coding and transform stages
                // go to the front of the queue.
                queue_behind = true;
                return next_tasks_;
            }
            stage_ = CODE;
            queue_behind = false;
            // With HELP_WHEN_IDLE and 8 segments, at least 9 threads must have been waiting when
            // the last stage ended.
            coding_->help =
                help == HELP_ALWAYS || (help == HELP_WHEN_IDLE && idle_at_stage_end > coding_->segment_count);
            return coding_tasks(*coding_);
        case SORT: {
            uint32_t next = sorter_->finish_stage();
            if (next != 0) return next;
            queue_behind = false;
            // A sort that gave up leaves the transform task to sort.
            staged_sorted_ = sorter_->sorted();
            // The suffixes were written to the coding's own buffer, so the sorter can go back
            // before the transform and serve another block meanwhile.
            sorters->give_back(sorter_, shelf && shelf->all_taken());
            sorter_ = nullptr;
            stage_ = TRANSFORM;
            return 1;
        }
        case CODE:
            try {
                status = assemble_block(coding_, &result);
            } catch (...) {
                status = QZ_INTERNAL;
            }
            break;
    }
    // Success and failure both end here. The pool uses the job again for another block, which has
    // to begin at START holding nothing.
    stage_ = START;
    queue_behind = false;
    give_back();
    return 0;
}

void decompress_job::run(uint32_t k, block_scratch* w) {
    try {
        decode_piece(&block, k, w);
    } catch (const std::bad_alloc&) {
        // Each task writes only its own entry, so no lock is needed; finish_block looks at the
        // block once all pieces are done.
        block.segment_status[k] = QZ_NO_MEMORY;
    } catch (...) {
        block.segment_status[k] = QZ_INTERNAL;
    }
}

uint32_t decompress_job::finish_stage(block_scratch*) {
    status = finish_block(&block);
    return 0;
}

size_t compress_slots(uint32_t threads) { return size_t(threads) + 1; }

size_t compress_running(uint32_t threads) { return size_t(threads) / 2 + 1; }

size_t compress_sorters(uint32_t threads) { return threads / 6; }

uint32_t compress_sort_tasks(uint32_t threads) { return 4 * threads; }

size_t decompress_slots(uint32_t threads) {
    // 16 threads get 7 slots; 2 threads would get 3 and are held to 2.
    size_t slots = size_t(threads) / 4 + 3;
    return slots > threads ? threads : slots;
}

// At most one thread means no workers and a single slot, whatever slots says. A running of 0, or
// above the slots, sets no limit of its own. Each derived member reads earlier ones, so their
// declaration order matters.
ordered_pool::ordered_pool(uint32_t threads, size_t slots, make_job make, size_t running)
    : make_(make),
      threads_(threads),
      inline_(threads <= 1),
      slots_(inline_ ? 1 : slots),
      running_limit_(running == 0 || running > slots_ ? slots_ : running) {}

qz_status ordered_pool::start(int* sys_errno) {
    try {
        // Room is taken now so that later insertions need no memory. For behind_ this matters
        // most: serve() inserts into it outside any try block.
        owned_.reserve(slots_);
        free_.reserve(slots_);
        order_.reserve(slots_);
        if (inline_) return QZ_OK;
        queue_.resize(slots_);
        behind_.reserve(slots_);
        workers_.reserve(threads_);
        for (uint32_t t = 0; t < threads_; t++) workers_.emplace_back([this] { serve(); });
    } catch (const std::system_error& e) {
        *sys_errno = e.code().category() == std::generic_category() ? e.code().value() : EAGAIN;
        // Threads started before the failure must be joined, since destroying a joinable
        // std::thread ends the process.
        stop();
        return QZ_NO_THREAD;
    } catch (const std::bad_alloc&) {
        stop();
        return QZ_NO_MEMORY;
    }
    return QZ_OK;
}

pool_job* ordered_pool::free_job() {
    // Null means every slot is in flight: the caller has to release the oldest job before it can
    // submit another.
    if (order_.size() >= slots_) return nullptr;
    if (free_.empty()) {
        owned_.push_back(make_());
        return owned_.back().get();
    }
    pool_job* j = free_.back();
    free_.pop_back();
    return j;
}

void ordered_pool::run_inline(pool_job* job, uint32_t tasks) {
    for (;;) {
        for (uint32_t k = 0; k < tasks; k++) job->run(k, &own_);
        uint32_t next = job->finish_stage(&own_);
        if (job_done(job, next)) break;
        tasks = next;
    }
    // The job is done before submit returns, so oldest() does not wait.
    job->done_ = true;
}

void ordered_pool::submit(pool_job* job) {
    // Jobs are used again, so what the last block left is reset before any worker can see the job.
    job->done_ = false;
    job->started_ = false;
    job->idle_workers = 0;
    job->idle_at_stage_end = 0;
    job->status = QZ_OK;
    order_.push_back(job);
    uint32_t tasks = job->tasks();
    if (inline_) {
        run_inline(job, tasks);
        return;
    }
    if (tasks == 0) {
        // A stage with nothing to run moves on here.
        tasks = job->finish_stage(&own_);
        if (job_done(job, tasks)) {
            // Nobody needs waking: the thread that would wait in oldest() is this one.
            std::lock_guard<std::mutex> lock(mutex_);
            job->done_ = true;
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock together with the range, so no worker can count a task down before
        // the total is there.
        job->tasks_left_ = tasks;
        // Every job in flight has at most one range queued.
        queue_[(queue_head_ + queue_size_++) % slots_] = {job, 0, tasks};
    }
    ready_.notify_all();
}

pool_job* ordered_pool::oldest() {
    pool_job* j = order_.front();
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for the first job submitted, even if later ones are done, which keeps the results in
    // order. At least one job must be in flight.
    finished_.wait(lock, [j] { return j->done_; });
    return j;
}

bool ordered_pool::oldest_done() {
    if (order_.empty()) return false;
    if (inline_) return order_.front()->done_;
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.front()->done_;
}

void ordered_pool::release() {
    // The job must be done, as free_job may hand it out again at once.
    free_.push_back(order_.front());
    order_.erase(order_.begin());
}

// The workers finish the tasks already queued, and the stages that follow
// them, then end.
void ordered_pool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Changed under the lock, so a worker about to sleep cannot miss it.
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
}

void ordered_pool::serve() {
    block_scratch mine;
    for (;;) {
        pool_job* job;
        uint32_t k;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            waiting_++;
            ready_.wait(lock, [this] { return (stopping_ && queue_size_ == 0 && behind_.empty()) || can_take(); });
            waiting_--;
            // A worker may leave while another still runs a task; that one queues the following
            // stage and takes it itself.
            if (!can_take()) return;
            bool from_queue = takes_queued_first();
            task_range& r = from_queue ? queue_[queue_head_] : behind_.front();
            job = r.job;
            // Only a job's first task counts it as running; later stages keep that place. This
            // thread is no longer in waiting_.
            if (!job->started_) {
                job->started_ = true;
                job->idle_workers = uint32_t(waiting_);
                running_++;
            }
            k = r.next++;
            // The range goes once its last task is handed out, though tasks may still be running;
            // tasks_left_ tells when they end. r must not be used after this.
            if (r.next == r.end) {
                if (from_queue) {
                    queue_head_ = (queue_head_ + 1) % slots_;
                    queue_size_--;
                } else {
                    behind_.erase(behind_.begin());
                }
            }
        }
        job->run(k, &mine);
        bool last;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Exactly one thread sees the count reach 0, and it alone runs finish_stage, outside
            // the lock.
            last = --job->tasks_left_ == 0;
            if (last) job->idle_at_stage_end = uint32_t(waiting_);
        }
        if (!last) continue;
        uint32_t next = job->finish_stage(&mine);
        bool done = job_done(job, next);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (done) {
                // Once the lock is released the caller may reuse the job, so only the local done
                // is read after this.
                job->done_ = true;
                running_--;
            } else if (job->queue_behind) {
                job->tasks_left_ = next;
                // Ranges stay sorted by block: with 3 and 5 waiting, 4 goes between them, and the
                // oldest is taken first.
                auto at = std::upper_bound(behind_.begin(), behind_.end(), job->index,
                                           [](uint64_t index, const task_range& r) { return index < r.job->index; });
                behind_.insert(at, {job, 0, next});
            } else {
                // The block in flight goes on first.
                job->tasks_left_ = next;
                // Adding slots_ before subtracting keeps the unsigned index from wrapping: with 16
                // slots, head 0 becomes 15. There is room, as the job's previous range has already
                // left.
                queue_head_ = (queue_head_ + slots_ - 1) % slots_;
                queue_size_++;
                queue_[queue_head_] = {job, 0, next};
            }
        }
        // A job done may let a waiting one start.
        if (done) finished_.notify_all();
        ready_.notify_all();
    }
}
