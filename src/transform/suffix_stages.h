// The suffix sort of one block on several threads: prefix doubling in
// stages of tasks that any threads run at once, for a pool to schedule. It
// gives the same suffix array as the one-thread sort (a block's suffixes
// are all different, so their order is one), only sooner where there are
// more threads than blocks to sort.
//
// The sort. The suffixes go to buckets by their first two bytes (a count
// and a scatter, each split by position; the end mark below every byte),
// then each bucket is sorted by its next five bytes, a byte past the block
// counting 0: groups of suffixes that share their first h = 7 bytes, each
// suffix's rank the end of its group in the suffix array. A round sorts
// every group of two or more by a key h further on, which orders its
// suffixes by their first 2h bytes, and gives the new groups their ranks;
// h doubles each round until no group is left. The key is the rank of the
// suffix h further on, above n; for a suffix that ends within h, its
// length, below n: two suffixes of one group agree up to the shorter one's
// end (a 0 past the end matched a 0 in the other), so the shorter goes
// first. A round is two stages, the sort, which reads the ranks, and the
// new ranks, which writes them, so that no task reads a rank that another
// is writing; the rounds with few suffixes left run in one task.
//
// Where it gives up. Text of any kind needs a few rounds over a shrinking
// share of the block; a block that repeats itself over long stretches
// (one byte over and over, a block that holds the same megabyte twice)
// keeps most of its suffixes in groups for log2 of the repeat's length
// rounds, which the one-thread sort handles far better. The sort stops
// without a result (sorted() false, the suffix array's contents undefined)
// when a bucket holds more than an eighth of the block; when more than
// KEPT_PERCENT of REPEAT_SAMPLES windows of REPEAT_WINDOW bytes, drawn
// from the block and counted with the buckets, occur more than once (the
// share of the suffixes that the first round would leave in groups); when
// the rounds have taken more than WORK_BUDGET times the block's suffixes;
// or when the groups would outgrow their lists (a quarter of the block's
// entries). Measured on 4 MiB blocks, the share that the first round
// leaves in groups: text 11-19%, database records 53%, XML 88%, a block of
// 100 KB of text over and over 100%.
//
// Memory, reserved by start and kept from block to block: 4n bytes of
// ranks, 2 x (n / 4 + 1024 a task) group starts of 4 bytes, and counts of
// 290 KiB for each of up to COUNT_PARTS tasks of the first stage; each
// thread brings a buffer of at most 2 LARGE_GROUP keys (8 bytes each), and
// a larger group is sorted in place.
#ifndef QZ_TRANSFORM_SUFFIX_STAGES_H
#define QZ_TRANSFORM_SUFFIX_STAGES_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/uninit_vector.h"

class staged_suffix_sort {
  public:
    // A thread's buffer for sort keys.
    using key_buffer = uninit_vector<uint64_t>;
    // The shortest block it sorts (on one thread, a block of 1 MiB or less
    // sorts sooner than in stages).
    static constexpr uint32_t MIN_LENGTH = 64;
    static constexpr uint32_t COUNT_PARTS = 8;
    static constexpr uint32_t LARGE_GROUP = uint32_t(1) << 16;
    static constexpr uint32_t WORK_BUDGET = 4;
    static constexpr uint32_t KEPT_PERCENT = 75;
    // A round's suffixes a task; a round of fewer and those after it run
    // in one task, without a stage apiece.
    static constexpr uint32_t ROUND_GRAIN = uint32_t(1) << 16;
    static constexpr uint32_t REPEAT_SAMPLES = 4096, REPEAT_WINDOW = 14;

    // Starts sorting the suffixes of in[0 .. n-1] (MIN_LENGTH <= n <=
    // BWT_MAX_BLOCK) into sa[0 .. n-1], in stages of at most `parts` tasks
    // (parts >= 1); returns the first stage's tasks. May throw
    // std::bad_alloc, with no sort begun.
    uint32_t start(const uint8_t* in, uint32_t n, int32_t* sa, uint32_t parts);
    // Task k of the stage; keys is the calling thread's buffer, which it
    // may grow to LARGE_GROUP entries (std::bad_alloc from it ends the sort
    // without a result once the stage is over).
    void run(uint32_t k, key_buffer* keys);
    // Once every task of the stage has run: the next stage's tasks, or 0
    // when the sort is over. Allocates nothing.
    uint32_t finish_stage();
    // Whether the sort that is over sorted sa.
    bool sorted() const { return state_ == DONE; }
    // Gives up the memory that start reserved, between sorts.
    void release();

  private:
    enum state { COUNT, SCATTER, FIRST, SORT, RANK, TAIL, DONE, GAVE_UP };
    static constexpr uint32_t SLOT_BITS = 13, SLOTS = uint32_t(1) << SLOT_BITS;
    uint32_t bucket_key(uint32_t i) const;
    void draw_samples();
    // The key of suffix s in a round: the rank h further on, above n; a
    // suffix that ends within h, its length, so that of two that agree up
    // to the shorter one's end the shorter goes first.
    uint32_t rank_after(uint32_t s) const { return s + h_ < n_ ? n_ + rank_[s + h_] : n_ - s; }
    // The groups of this round that task k takes: those from number
    // group_cut(k) to group_cut(k + 1) - 1, counting across the lists.
    uint32_t group_cut(uint32_t k) const { return uint32_t(uint64_t(group_count_) * k / tasks_); }
    template <class Visit>
    void each_group(uint32_t k, Visit visit);
    bool keep_group(uint32_t k, uint32_t start);
    void count_part(uint32_t k);
    void scatter_part(uint32_t k);
    static uint64_t* sort_key_words(uint64_t* w, uint32_t length, uint32_t bits);
    void sort_by_bytes(int32_t* g, uint32_t length, uint32_t depth, key_buffer* keys);
    void first_part(uint32_t k, key_buffer* keys);
    void sort_part(uint32_t k, key_buffer* keys);
    void sort_group(uint32_t k, uint32_t start, uint32_t length, key_buffer* keys);
    void rank_part(uint32_t k);
    void rank_group(uint32_t k, uint32_t start, uint32_t end, bool* full);
    bool begin_round();
    uint32_t next_round();
    void tail(key_buffer* keys);
    void give_up();

    // The groups of two or more of one round, as the start of each in the
    // suffix array (its end is the rank of its suffixes): a list a task,
    // each list in chunks of CHUNK starts taken from one store, so that
    // the lists share the store however unevenly they grow.
    static constexpr uint32_t CHUNK = 1024;
    struct group_lists {
        uninit_vector<uint32_t> store;
        std::atomic<uint32_t> chunks_taken{0};
        std::vector<std::vector<uint32_t>> chunks;  // a task's chunks, in order
        std::vector<uint32_t> sizes;                // a task's starts
        uint32_t at(uint32_t task, uint32_t i) const { return store[chunks[task][i / CHUNK] * CHUNK + i % CHUNK]; }
        void clear();
    };

    const uint8_t* in_ = nullptr;
    int32_t* sa_ = nullptr;
    uint32_t n_ = 0, parts_ = 0, count_parts_ = 0, tasks_ = 0, h_ = 0;
    state state_ = DONE;
    uint64_t work_ = 0;
    uninit_vector<uint32_t> rank_;
    std::vector<uint32_t> counts_;  // count_parts_ x BUCKETS
    // The sampled windows: a table of their hashes, each sample's, and the
    // windows of each counting part that match a slot's.
    static constexpr uint64_t EMPTY_SLOT = 0x8000000000000001;
    std::vector<uint64_t> slot_hash_, sample_hash_;
    std::vector<uint32_t> window_counts_;  // count_parts_ x SLOTS
    group_lists lists_[2];                 // this round's and the next's
    uint32_t round_ = 0;                   // this round's are lists_[round_ & 1]
    std::vector<uint64_t> task_work_;      // suffixes each task sorted
    std::vector<uint64_t> task_kept_;      // suffixes each task left in groups
    std::vector<uint8_t> task_failed_;
    uint32_t group_count_ = 0, chunk_count_ = 0;
};

#endif
