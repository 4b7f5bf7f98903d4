// Guards the ordered pool apart from any file: jobs come back in the order
// they were handed in whatever their tasks' lengths, each task run once and
// the finish after them all, and no more jobs are ever made than the
// slots, however many blocks pass and however many are handed back unused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "qzfile/pool.h"

namespace {

#if QZ_EMULATED
constexpr uint32_t THREADS = 1;  // no second thread starts under the emulator
#else
constexpr uint32_t THREADS = 4;
#endif

std::atomic<int> jobs_made{0};

// A job of `pieces` tasks, the later blocks' tasks quicker than the
// earlier ones', so that on several threads they finish out of order.
class test_job : public pool_job {
  public:
    test_job() { jobs_made++; }
    uint32_t tasks() const override { return pieces; }
    void run(uint32_t k, block_scratch*) override {
        std::this_thread::sleep_for(std::chrono::microseconds(200 * ((7 - index % 8) + k % 3)));
        ran[k]++;
    }
    uint32_t finish_stage(block_scratch*) override {
        bool all_once = true;
        for (uint32_t k = 0; k < pieces; k++) all_once = all_once && ran[k].load() == 1;
        finished_after_all = all_once;
        status = QZ_OK;
        return 0;
    }

    uint32_t pieces = 1;
    std::atomic<int> ran[8];
    bool finished_after_all = false;
};

TEST(Pool, JobsComeBackInOrderWithinTheirSlots) {
    for (uint32_t threads : {1u, THREADS}) {
        for (size_t slots : {size_t(1), size_t(3), compress_slots(threads), decompress_slots(threads)}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(slots) + " slots");
            jobs_made = 0;
            job_pool<test_job> p(threads, slots);
            int sys_errno = 0;
            ASSERT_EQ(p.start(&sys_errno), QZ_OK);
            const uint64_t blocks = 40;
            uint64_t next = 0, taken = 0;
            while (taken < blocks) {
                test_job* job = next < blocks ? p.free_job() : nullptr;
                if (job && next % 5 == 4) {
                    // A job taken and given back unused, as at the end of
                    // the input, keeps its slot free.
                    p.release_unused(job);
                    job = p.free_job();
                }
                if (job) {
                    job->index = next++;
                    job->pieces = uint32_t(1 + job->index % 8);
                    for (auto& r : job->ran) r = 0;
                    job->finished_after_all = false;
                    p.submit(job);
                    continue;
                }
                ASSERT_FALSE(p.empty());
                test_job* done = p.oldest();
                EXPECT_EQ(done->index, taken);
                EXPECT_TRUE(done->finished_after_all) << "block " << done->index;
                taken++;
                p.release();
            }
            EXPECT_TRUE(p.empty());
            EXPECT_LE(size_t(jobs_made.load()), threads <= 1 ? 1 : slots);
        }
    }
}

// A decompressing pool keeps no more blocks in flight than it has threads
// (two threads stay within two blocks' working sets), and enough to keep
// them busy; a compressing one a block a thread and more.
TEST(Pool, SlotsAreBoundedByTheThreads) {
    for (uint32_t threads = 1; threads <= 64; threads++) {
        EXPECT_LE(decompress_slots(threads), threads) << threads;
        EXPECT_GE(decompress_slots(threads), std::min<size_t>(threads, 3)) << threads;
        EXPECT_GT(compress_slots(threads), threads) << threads;
    }
}

}  // namespace
