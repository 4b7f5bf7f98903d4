// The ordered pool and its two kinds of job. See pool.h.
#include "qzfile/pool.h"

#include <cerrno>
#include <new>
#include <system_error>

void compress_job::run(uint32_t, block_scratch* w) {
    try {
        status = compress_block(input.data(), uint32_t(input.size()), segment_size, w, &result);
    } catch (const std::bad_alloc&) {
        status = QZ_NO_MEMORY;
    } catch (...) {
        status = QZ_INTERNAL;
    }
}

void decompress_job::run(uint32_t k, block_scratch* w) {
    try {
        decode_piece(&block, k, w);
    } catch (const std::bad_alloc&) {
        block.segment_status[k] = QZ_NO_MEMORY;
    } catch (...) {
        block.segment_status[k] = QZ_INTERNAL;
    }
}

void decompress_job::finish(block_scratch*) { status = finish_block(&block); }

size_t compress_slots(uint32_t threads) { return size_t(threads) + 2; }

size_t decompress_slots(uint32_t threads) {
    size_t slots = size_t(threads) / 4 + 3;
    return slots > threads ? threads : slots;
}

ordered_pool::ordered_pool(uint32_t threads, size_t slots, make_job make)
    : make_(make), threads_(threads), inline_(threads <= 1), slots_(inline_ ? 1 : slots) {}

qz_status ordered_pool::start(int* sys_errno) {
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

pool_job* ordered_pool::free_job() {
    if (order_.size() >= slots_) return nullptr;
    if (free_.empty()) {
        owned_.push_back(make_());
        return owned_.back().get();
    }
    pool_job* j = free_.back();
    free_.pop_back();
    return j;
}

void ordered_pool::submit(pool_job* job) {
    job->done_ = false;
    order_.push_back(job);
    uint32_t tasks = job->tasks();
    if (inline_) {
        for (uint32_t k = 0; k < tasks; k++) job->run(k, &own_);
        job->finish(&own_);
        job->done_ = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job->tasks_left_ = tasks;
        for (uint32_t k = 0; k < tasks; k++) queue_.push_back({job, k});
    }
    ready_.notify_all();
}

pool_job* ordered_pool::oldest() {
    pool_job* j = order_.front();
    std::unique_lock<std::mutex> lock(mutex_);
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
    free_.push_back(order_.front());
    order_.erase(order_.begin());
}

// The workers finish the tasks already queued, then end.
void ordered_pool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
}

void ordered_pool::serve() {
    block_scratch mine;
    for (;;) {
        task t;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            t = queue_.front();
            queue_.pop_front();
        }
        t.job->run(t.index, &mine);
        bool last;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last = --t.job->tasks_left_ == 0;
        }
        if (!last) continue;
        t.job->finish(&mine);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            t.job->done_ = true;
        }
        finished_.notify_all();
    }
}
