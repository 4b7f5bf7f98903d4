// Guards the suffix sort in stages: for blocks of every kind and any number
// of tasks, run in any order and at once, it gives the one-thread sort's
// suffix array, or gives up on the blocks it is not made for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "transform/bwt.h"
#include "transform/suffix_stages.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<int32_t> one_thread_sort(const Bytes& in) {
    std::vector<int32_t> sa(in.size());
    EXPECT_TRUE(bwt_sort_suffixes(in.data(), uint32_t(in.size()), sa.data()));
    return sa;
}

// How the stages' tasks are run: threads, a thread a task, where a second
// thread can start (not under the emulator, where they run in turn).
enum class order { in_turn, backwards, shuffled, threads };
#if QZ_EMULATED
constexpr bool THREADS_START = false;
#else
constexpr bool THREADS_START = true;
#endif

// Runs the sort to its end; the suffix array, or empty where it gave up,
// and the stages it took in *stages_run.
std::vector<int32_t> staged_sort(staged_suffix_sort* s, const Bytes& in, uint32_t parts, order how,
                                 uint32_t* stages_run = nullptr) {
    std::vector<int32_t> sa(in.size(), -1);
    std::vector<staged_suffix_sort::key_buffer> keys(parts);
    std::mt19937 rng(parts);
    uint32_t stages = 0;
    for (uint32_t tasks = s->start(in.data(), uint32_t(in.size()), sa.data(), parts); tasks != 0;
         tasks = s->finish_stage()) {
        EXPECT_LE(tasks, parts);
        EXPECT_LT(++stages, 200u) << "the stages do not end";
        if (stages >= 200) return {};
        std::vector<uint32_t> ks(tasks);
        std::iota(ks.begin(), ks.end(), 0);
        if (how == order::backwards) std::reverse(ks.begin(), ks.end());
        if (how == order::shuffled) std::shuffle(ks.begin(), ks.end(), rng);
        if (how == order::threads && THREADS_START) {
            std::vector<std::thread> running;
            for (uint32_t k : ks) running.emplace_back([&, k] { s->run(k, &keys[k]); });
            for (std::thread& t : running) t.join();
        } else {
            for (uint32_t k : ks) s->run(k, &keys[k % keys.size()]);
        }
    }
    if (stages_run) *stages_run = stages;
    if (!s->sorted()) return {};
    return sa;
}

// Text without long repeats: words drawn at random.
Bytes word_salad(size_t n, uint32_t seed) {
    static const char* const WORDS[] = {"the ",  "of ",    "and ", "river ", "stood ", "under ",  "snow, ",
                                        "old ",  "house ", "was ", "in ",    "a ",     "silent ", "December. ",
                                        "with ", "his ",   "on ",  "had ",   "by ",    "at "};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const char* w = WORDS[rng() % (sizeof WORDS / sizeof WORDS[0])];
        out.insert(out.end(), w, w + std::strlen(w));
        if (rng() % 7 == 0) out.push_back(uint8_t('0' + rng() % 10));
    }
    out.resize(n);
    return out;
}

// Copies of `length` bytes from `from` at `to` in b.
void copy_within(Bytes* b, size_t from, size_t to, size_t length) {
    std::memmove(b->data() + to, b->data() + from, length);
}

struct Case {
    std::string name;
    Bytes in;
};

std::vector<Case> sorted_cases() {
    std::vector<Case> cases;
    cases.push_back({"random bytes", corpus::random_bytes(50000, 256, 1)});
    cases.push_back({"four letters", corpus::random_bytes(70000, 4, 2)});
    cases.push_back({"word salad", word_salad(90000, 3)});
    // Passages of 3000 and 700 bytes that come back: rounds up to h = 3584,
    // the last ones in one task.
    Bytes passages = word_salad(120000, 4);
    copy_within(&passages, 1000, 50000, 3000);
    copy_within(&passages, 1000, 90000, 3000);
    copy_within(&passages, 20000, 70000, 700);
    cases.push_back({"repeated passages", passages});
    // The end mark decides: the block ends with bytes it has met before,
    // and with zeros, which stand for the bytes past the end in the first
    // sort's keys.
    Bytes tail = corpus::random_bytes(60000, 5, 5);
    copy_within(&tail, 100, tail.size() - 40, 40);
    cases.push_back({"ends as it went before", tail});
    Bytes zeros_at_end = corpus::random_bytes(60000, 6, 6);
    std::fill(zeros_at_end.end() - 9, zeros_at_end.end(), 0);
    std::fill(zeros_at_end.begin() + 30000, zeros_at_end.begin() + 30012, 0);
    cases.push_back({"zeros at the end", zeros_at_end});
    // Little-endian words below 2^24.
    Bytes words;
    std::mt19937 rng(8);
    while (words.size() < 80000) {
        uint32_t w = rng() >> (8 + rng() % 4);
        for (int i = 0; i < 4; i++) words.push_back(uint8_t(w >> (8 * i)));
    }
    cases.push_back({"words", words});
    // Shortest: 64 bytes; and a suffix array whose first suffix is last.
    cases.push_back({"64 bytes", corpus::random_bytes(64, 256, 7)});
    return cases;
}

TEST(StagedSuffixSort, GivesTheOneThreadSortsSuffixArray) {
    staged_suffix_sort s;  // one sorter for every case, as a pool keeps it
    // Buckets and groups past LARGE_GROUP, which sort in place: a run of
    // 70000 bytes of one value in 600000 random ones (its bucket a ninth
    // of the block, its suffixes in one group for 13 rounds).
    Bytes run = corpus::random_bytes(600000, 256, 12);
    std::fill(run.begin() + 200000, run.begin() + 270000, 'a');
    ASSERT_GT(70000u, staged_suffix_sort::LARGE_GROUP);
    EXPECT_TRUE(staged_sort(&s, run, 8, order::threads) == one_thread_sort(run));
    for (const Case& c : sorted_cases()) {
        std::vector<int32_t> want = one_thread_sort(c.in);
        for (uint32_t parts : {1u, 3u, 8u, 60u}) {
            for (order how : {order::in_turn, order::backwards, order::shuffled, order::threads}) {
                if (how == order::threads && parts > 8) continue;
                SCOPED_TRACE(c.name + ", " + std::to_string(parts) + " parts, order " + std::to_string(int(how)));
                std::vector<int32_t> got = staged_sort(&s, c.in, parts, how);
                ASSERT_FALSE(got.empty()) << "gave up";
                EXPECT_TRUE(got == want);
            }
        }
    }
}

// Random bytes, then `copies` copies of `length` more.
Bytes with_copies(size_t random, size_t length, size_t copies, uint32_t seed) {
    Bytes b = corpus::random_bytes(random + length, 256, seed);
    for (size_t c = 1; c < copies; c++) b.insert(b.end(), b.end() - length, b.end());
    return b;
}

// The blocks it gives up on, each at a check of its own: a bucket of more
// than an eighth (one value, two values in turn, and records of 7 bytes
// that all start with the same two, their windows all different); sampled
// windows that mostly come again (a block of copies); groups past their lists (copies
// of 35000 bytes twice after 30000 random ones: 35000 pairs); rounds past
// the budget (a twentieth of the block eight times after the random half:
// half the suffixes in groups of eight for 11 rounds).
TEST(StagedSuffixSort, GivesUpOnBlocksThatRepeatThemselves) {
    Bytes one_value(100000, 'a');
    Bytes two_values(100000);
    for (size_t i = 0; i < two_values.size(); i++) two_values[i] = "ab"[i % 2];
    Bytes records;
    for (uint8_t b : corpus::random_bytes(75000, 256, 13)) {
        if (records.size() % 7 == 0) records.insert(records.end(), {'Q', 'Z'});
        records.push_back(b);
    }
    const std::vector<Case> CASES = {{"one value", one_value},
                                     {"two values", two_values},
                                     {"records", records},
                                     {"copies", with_copies(0, 8192, 12, 8)},
                                     {"pairs", with_copies(30000, 35000, 2, 10)},
                                     {"eights", with_copies(50000, 6250, 8, 11)}};
    staged_suffix_sort s;
    for (size_t i = 0; i < CASES.size(); i++) {
        for (uint32_t parts : {1u, 8u}) {
            SCOPED_TRACE(CASES[i].name + ", " + std::to_string(parts) + " parts");
            uint32_t stages = 0;
            // A sorter of its own, its lists no larger than this block's,
            // so that a write past them is one past the allocation.
            staged_suffix_sort fresh;
            EXPECT_TRUE(staged_sort(&fresh, CASES[i].in, parts, order::in_turn, &stages).empty());
            EXPECT_TRUE(staged_sort(&s, CASES[i].in, parts, order::in_turn).empty());
            // The buckets and the samples are looked at before any sorting.
            if (i < 4) {
                EXPECT_EQ(stages, 1u);
            }
        }
    }
    // And sorts the next block after one it gave up on, and after its
    // memory is given up.
    Bytes text = word_salad(50000, 9);
    EXPECT_TRUE(staged_sort(&s, text, 4, order::shuffled) == one_thread_sort(text));
    s.release();
    EXPECT_TRUE(staged_sort(&s, text, 3, order::in_turn) == one_thread_sort(text));
}

}  // namespace
