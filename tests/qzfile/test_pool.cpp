// Guards the ordered pool apart from any file: jobs come back in the order
// they were handed in whatever their tasks' lengths, each task run once and
// the finish after them all, and no more jobs are ever made than the
// slots, however many blocks pass and however many are handed back unused;
// a job's stages run one after another, a fault ends the job, and no more
// jobs run at once than the pool allows. Compressing in stages on the pool
// gives the blocks that compress_block gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "corpus.h"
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

std::atomic<int> running_now{0}, running_most{0};

// A job of several stages, stages[s] tasks each: every task checks that the
// stages before its own have all run, and the job counts itself running
// from its first task to its last finish. A job with a fault_stage makes
// its status a fault there, and still asks for the next stage. Odd jobs
// queue their later stages behind the others (which must not be behind a
// job that waits to start, or the pool stops once `running` have started).
class staged_job : public pool_job {
  public:
    uint32_t tasks() const override { return stages[0]; }
    void run(uint32_t k, block_scratch*) override {
        if (stage == 0 && !counted.exchange(true)) {
            int now = ++running_now;
            for (int most = running_most.load(); now > most && !running_most.compare_exchange_weak(most, now);) {
            }
        }
        for (uint32_t s = 0; s < stage; s++)
            if (ran[s].load() != int(stages[s])) in_order = false;
        std::this_thread::sleep_for(std::chrono::microseconds(100 * ((index * 7 + k) % 4)));
        ran[stage]++;
    }
    uint32_t finish_stage(block_scratch*) override {
        if (ran[stage].load() != int(stages[stage])) in_order = false;
        if (stage == fault_stage) status = QZ_BAD_BLOCK;
        // Every other job's later stages queue behind the other jobs'.
        queue_behind = index % 2 == 1;
        stage++;
        uint32_t next = stage < stages.size() ? stages[stage] : 0;
        if (next == 0 || status != QZ_OK) running_now--;
        return next;
    }
    void reset(uint64_t i, std::vector<uint32_t> s, uint32_t fault) {
        index = i;
        stages = std::move(s);
        fault_stage = fault;
        stage = 0;
        for (auto& r : ran) r = 0;
        counted = false;
        in_order = true;
    }

    std::vector<uint32_t> stages{1};
    uint32_t stage = 0, fault_stage = UINT32_MAX;
    std::atomic<int> ran[4];
    std::atomic<bool> counted{false};
    bool in_order = true;
};

TEST(Pool, StagesRunInOrderAndAFaultEndsTheJob) {
    const std::vector<std::vector<uint32_t>> SHAPES = {{1}, {1, 9}, {3, 1, 5}, {2, 2, 2, 2}, {1, 9, 1}};
    for (uint32_t threads : {1u, THREADS}) {
        for (size_t running : {size_t(1), size_t(2), size_t(0)}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(running) + " running");
            const size_t slots = 6;
            job_pool<staged_job> p(threads, slots, running);
            int sys_errno = 0;
            ASSERT_EQ(p.start(&sys_errno), QZ_OK);
            running_now = running_most = 0;
            const uint64_t blocks = 30;
            uint64_t next = 0, taken = 0;
            while (taken < blocks) {
                staged_job* job = next < blocks ? p.free_job() : nullptr;
                if (job) {
                    // Every third job fails in one of its stages.
                    const std::vector<uint32_t>& shape = SHAPES[next % SHAPES.size()];
                    uint32_t fault = next % 3 == 2 ? uint32_t(next % shape.size()) : UINT32_MAX;
                    job->reset(next++, shape, fault);
                    p.submit(job);
                    continue;
                }
                staged_job* done = p.oldest();
                SCOPED_TRACE("block " + std::to_string(done->index));
                EXPECT_EQ(done->index, taken);
                EXPECT_TRUE(done->in_order);
                uint32_t last =
                    done->fault_stage < done->stages.size() ? done->fault_stage : uint32_t(done->stages.size() - 1);
                EXPECT_EQ(done->status, last == done->fault_stage ? QZ_BAD_BLOCK : QZ_OK);
                for (uint32_t s = 0; s < done->stages.size(); s++)
                    EXPECT_EQ(done->ran[s].load(), s <= last ? int(done->stages[s]) : 0) << "stage " << s;
                taken++;
                p.release();
            }
            EXPECT_EQ(running_now.load(), 0);
            EXPECT_LE(size_t(running_most.load()), running == 0 ? slots : running);
        }
    }
}

// Blocks of every kind through the compressing pool, on shelves of codings
// and staged sorts (which every block long enough takes while one is
// free) or on the jobs' own codings and the one-thread sort, give what
// compress_block gives for each, coded or stored, with segments of several
// sizes; the shelves make no more codings than the jobs that run at once,
// and no more sorters than their limit.
TEST(Pool, CompressJobsGiveWhatCompressBlockGives) {
    std::vector<uint8_t> text;
    while (text.size() < 700000) {
        std::vector<uint8_t> e = corpus::english();
        text.insert(text.end(), e.begin(), e.end());
        text.push_back(uint8_t(text.size() % 251));
    }
    const std::vector<std::vector<uint8_t>> BLOCKS = {
        {7},
        std::vector<uint8_t>(text.begin(), text.begin() + 1000),
        text,
        corpus::random_bytes(300000, 256, 5),
        corpus::made_up_binary(BWT_WALKS_FROM + 3),
        std::vector<uint8_t>(200000, 0),
        corpus::random_bytes(BWT_WALKS_FROM + 70000, 4, 6),
    };
    for (uint32_t segment_size : {QZ_SEGMENT, 65536u, 4099u}) {
        std::vector<compressed_block> expected(BLOCKS.size());
        for (size_t b = 0; b < BLOCKS.size(); b++) {
            block_coding c;
            block_scratch w;
            ASSERT_EQ(compress_block(BLOCKS[b].data(), uint32_t(BLOCKS[b].size()), segment_size, &c, &w, &expected[b]),
                      QZ_OK);
        }
        EXPECT_TRUE(expected[3].stored);
        EXPECT_FALSE(expected[2].stored);
        // Each thread count once (under the emulator, one alone).
        const std::vector<uint32_t> thread_counts =
            THREADS == 1 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{1, THREADS, 7};
        for (uint32_t threads : thread_counts) {
            for (bool shelved : {true, false}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, segments of " + std::to_string(segment_size) +
                             (shelved ? ", shelf" : ", own codings"));
                coding_shelf shelf;
                const size_t SORTERS = 2;
                sorter_shelf sorters(SORTERS);
                job_pool<compress_job> p(threads, compress_slots(threads), compress_running(threads));
                int sys_errno = 0;
                ASSERT_EQ(p.start(&sys_errno), QZ_OK);
                const size_t rounds = 2 * BLOCKS.size();
                size_t next = 0, taken = 0;
                while (taken < rounds) {
                    compress_job* job = next < rounds ? p.free_job() : nullptr;
                    if (job) {
                        job->index = next;
                        job->input = BLOCKS[next % BLOCKS.size()];
                        job->segment_size = segment_size;
                        job->shelf = shelved ? &shelf : nullptr;
                        job->sorters = shelved ? &sorters : nullptr;
                        job->sort_tasks = compress_sort_tasks(threads);
                        job->staged_from = staged_suffix_sort::MIN_LENGTH;
                        job->staged_idle = 0;
                        job->help = shelved ? HELP_ALWAYS : HELP_NEVER;
                        next++;
                        p.submit(job);
                        continue;
                    }
                    compress_job* done = p.oldest();
                    const compressed_block& want = expected[done->index % BLOCKS.size()];
                    SCOPED_TRACE("block " + std::to_string(done->index));
                    EXPECT_EQ(done->status, QZ_OK);
                    EXPECT_EQ(done->result.stored, want.stored);
                    EXPECT_EQ(done->result.histogram_bytes, want.histogram_bytes);
                    EXPECT_EQ(done->result.stream_bytes, want.stream_bytes);
                    EXPECT_TRUE(done->result.output == want.output);
                    taken++;
                    p.release();
                }
                // A coding a job running at once, each lent again.
                EXPECT_LE(shelf.made(), shelved ? std::min<size_t>(compress_running(threads), rounds) : 0);
                EXPECT_LE(sorters.made(), shelved ? SORTERS : 0);
                EXPECT_GE(sorters.made(), shelved ? 1u : 0u);
            }
        }
    }
}

// A coding given back keeps its buffers for the next block until the
// stream's last block has taken one; from then on it gives them up.
TEST(Pool, CodingsKeepTheirMemoryUntilTheLastTake) {
    coding_shelf shelf;
    shelf.count_takes();
    block_coding* a = shelf.take();
    block_coding* b = shelf.take();
    a->suffixes.resize(1000);
    b->suffixes.resize(1000);
    shelf.give_back(a);
    EXPECT_EQ(a->suffixes.capacity(), 1000u);
    shelf.last_take(3);
    EXPECT_FALSE(shelf.all_taken());
    block_coding* c = shelf.take();
    EXPECT_EQ(c, a);  // lent again, buffers and all
    EXPECT_TRUE(shelf.all_taken());
    shelf.give_back(b);
    shelf.give_back(c);
    EXPECT_EQ(b->suffixes.capacity(), 0u);
    EXPECT_EQ(c->suffixes.capacity(), 0u);
    // A new stream counts again.
    shelf.count_takes();
    EXPECT_FALSE(shelf.all_taken());
    EXPECT_EQ(shelf.made(), 2u);
}

// The coding tasks of a block with helpers, run on one thread in any
// order, give compress_block's block: parts modelled by helpers before
// their segment codes, after it, in between, or not at all (a helper that
// failed), and the helpers' slices are given up once each segment is done.
TEST(BlockCoding, HelpersInAnyOrderGiveTheSameBlock) {
    std::vector<uint8_t> text;
    while (text.size() < 300000) {
        std::vector<uint8_t> e = corpus::english();
        text.insert(text.end(), e.begin(), e.end());
    }
    const std::vector<uint8_t> blocks[] = {text, corpus::random_bytes(200000, 20, 3)};
    for (const std::vector<uint8_t>& data : blocks) {
        uint32_t n = uint32_t(data.size()), segment_size = 65536 + 3;
        compressed_block want;
        {
            block_coding c;
            block_scratch w;
            ASSERT_EQ(compress_block(data.data(), n, segment_size, &c, &w, &want), QZ_OK);
        }
        enum order { HELPERS_FIRST, HELPERS_LAST, BACKWARDS, SHUFFLED, FAILED_HELPER };
        for (order o : {HELPERS_FIRST, HELPERS_LAST, BACKWARDS, SHUFFLED, FAILED_HELPER}) {
            SCOPED_TRACE(std::to_string(n) + " order " + std::to_string(int(o)));
            block_coding c;
            block_scratch w;
            ASSERT_EQ(sort_block(&c, data.data(), n, segment_size), QZ_OK);
            c.help = true;
            uint32_t tasks = coding_tasks(c), segments = c.segment_count;
            // A helper for each part after a segment's first (a segment
            // shorter than CHECK_CHAINS_FROM is one part).
            uint32_t helpers = 0;
            for (uint32_t g = 0; g < segments; g++)
                helpers += std::min(n - g * segment_size, segment_size) >= CHECK_CHAINS_FROM ? CHECK_CHAINS - 1 : 0;
            ASSERT_GE(helpers, 6u);
            uint32_t checks = check_tasks(c);
            ASSERT_EQ(checks, n >= BWT_WALKS_FROM ? CHECK_TASKS : 1u);
            ASSERT_EQ(tasks, segments + checks + helpers);
            std::vector<uint32_t> run(tasks);
            for (uint32_t k = 0; k < tasks; k++) run[k] = k;
            if (o == HELPERS_FIRST || o == FAILED_HELPER)
                std::rotate(run.begin(), run.begin() + segments + checks, run.end());
            if (o == BACKWARDS) std::reverse(run.begin(), run.end());
            if (o == SHUFFLED) std::shuffle(run.begin(), run.end(), std::mt19937(4));
            if (o == FAILED_HELPER) {
                // Segment 1's part 2, with slices that are not the model's.
                c.parts.state[CHECK_CHAINS + 2] = PART_FAILED;
                c.parts.slices[CHECK_CHAINS + 2].assign(segment_size, coded_slice{0, 1, 2});
            }
            for (uint32_t k : run) run_coding_task(&c, k, &w);
            for (const auto& slices : c.parts.slices) EXPECT_EQ(slices.capacity(), 0u);
            uint32_t modelled = uint32_t(std::count(c.parts.state.begin(), c.parts.state.end(), PART_MODELLED));
            switch (o) {
                case HELPERS_FIRST:
                    EXPECT_EQ(modelled, helpers);
                    break;
                case FAILED_HELPER:
                    EXPECT_EQ(modelled, helpers - 1);
                    break;
                case HELPERS_LAST:
                    EXPECT_EQ(modelled, 0u);
                    break;
                default:
                    EXPECT_GT(modelled, 0u);
            }
            compressed_block got;
            ASSERT_EQ(assemble_block(&c, &got), QZ_OK);
            EXPECT_TRUE(got.output == want.output);
        }
    }
}

// The whole block's check is what stops a transform or anchors that do not
// undo to the block, in one task or in its shares: a coded block then
// fails, a stored one needs no check, and a segment's fault comes before
// the check's. Wrong anchors of the check's own walks only leave the
// answer to the check in one task.
TEST(BlockCoding, TheChecksFaultsAreTheBlocks) {
    // Compressible, and with no long repeats, which could walk to the
    // same bytes from a neighbouring anchor.
    const std::vector<uint8_t> text = corpus::made_up_binary(BWT_WALKS_FROM + 1000);
    const std::vector<uint8_t> random = corpus::random_bytes(BWT_WALKS_FROM + 1000, 256, 9);
    enum damage { TRANSFORM, ANCHOR, TRANSFORM_AND_SEGMENT, PRIMARY, BLOCK, CHECK_ANCHOR, LAST_CHECK_ANCHOR, NONE };
    for (bool help : {false, true}) {
        for (damage d :
             {TRANSFORM, ANCHOR, TRANSFORM_AND_SEGMENT, PRIMARY, BLOCK, CHECK_ANCHOR, LAST_CHECK_ANCHOR, NONE}) {
            for (const std::vector<uint8_t>* data :
                 std::initializer_list<const std::vector<uint8_t>*>{&text, &random}) {
                SCOPED_TRACE(std::to_string(int(d)) + (data == &text ? " text" : " random") +
                             (help ? ", in shares" : ""));
                block_coding c;
                block_scratch w;
                uint32_t n = uint32_t(data->size());
                std::vector<uint8_t> changed = *data;
                ASSERT_EQ(sort_block(&c, data->data(), n, 65536), QZ_OK);
                c.help = help;
                ASSERT_EQ(check_tasks(c), help ? CHECK_TASKS : 1u);
                switch (d) {
                    case ANCHOR:
                        c.header.anchors[5] = (c.header.anchors[5] + 1) % n;
                        break;
                    case PRIMARY:
                        c.header.primary = n + 1;  // out of range: no table to wait for
                        break;
                    case CHECK_ANCHOR:
                        c.check_anchors[22] = (c.check_anchors[22] + 1) % n;
                        break;
                    case LAST_CHECK_ANCHOR:
                        c.check_anchors[BWT_CHECK_WALKS - 2] = n;  // out of the table
                        break;
                    case BLOCK:
                        // A byte of the block changed after its sort: the
                        // walks all meet, and only the bytes differ.
                        changed[n / 3] ^= 0x40;
                        c.data = changed.data();
                        break;
                    case NONE:
                        break;
                    default:
                        c.transform[n / 2] ^= 1;
                }
                for (uint32_t k = 0; k < coding_tasks(c); k++) run_coding_task(&c, k, &w);
                bool undoes = d == NONE || d == CHECK_ANCHOR || d == LAST_CHECK_ANCHOR;
                EXPECT_EQ(c.check_status, undoes ? QZ_OK : QZ_INTERNAL);
                if (d == TRANSFORM_AND_SEGMENT) c.segments[1].status = QZ_NO_MEMORY;
                compressed_block out;
                qz_status s = assemble_block(&c, &out);
                if (d == TRANSFORM_AND_SEGMENT)
                    EXPECT_EQ(s, QZ_NO_MEMORY);
                else if (data == &random)
                    EXPECT_TRUE(s == QZ_OK && out.stored);
                else
                    EXPECT_EQ(s, undoes ? QZ_OK : QZ_INTERNAL);
            }
        }
    }
}

}  // namespace
