// The suffix sort in stages. See suffix_stages.h.
#include "transform/suffix_stages.h"

#include <algorithm>
#include <cassert>

#include "transform/bwt.h"

namespace {

// Buckets by the first two bytes, the second one past the block for the
// block's last suffix.
constexpr uint32_t BUCKETS = 256 * 257;
// Marks the suffix array entry that starts a new group between a round's
// sort and its ranks; entries are below 2^24.
constexpr uint32_t FLAG = uint32_t(1) << 31;
constexpr uint32_t MASK = FLAG - 1;
// A sort key and its suffix in one word: the suffix below 2^24 in the low
// bits, so that sorting the words sorts by key.
constexpr uint32_t SUFFIX_BITS = 24;
static_assert(BWT_MAX_BLOCK <= (uint32_t(1) << SUFFIX_BITS), "a suffix fits in the key word");
constexpr uint32_t FIRST_BYTES = 2, KEY_BYTES = 5;
// The depth of the first sort, from the text itself.
constexpr uint32_t FIRST_DEPTH = 7;
// A round's keys are below 2n.
constexpr uint32_t ROUND_KEY_BITS = 25;
static_assert((uint64_t(2) * BWT_MAX_BLOCK) <= (uint64_t(1) << ROUND_KEY_BITS), "a round's key fits");

inline uint32_t part_start(uint32_t n, uint32_t k, uint32_t parts) { return uint32_t(uint64_t(n) * k / parts); }

// Chunks enough for a quarter of the block's suffixes as group starts,
// and one a task begun.
inline uint32_t chunks_for(uint32_t n, uint32_t parts, uint32_t chunk) { return (n / 4 + chunk - 1) / chunk + parts; }

// A rolling hash of the windows of bytes: a window's, the power of the
// base that takes its first byte out, and a hash's slot in a table of
// 2^bits.
constexpr uint64_t HASH_BASE = 0x100000001b3;
inline uint64_t window_hash(const uint8_t* p, uint32_t window) {
    uint64_t h = 0;
    for (uint32_t j = 0; j < window; j++) h = h * HASH_BASE + p[j];
    return h;
}
inline uint64_t base_power(uint32_t e) {
    uint64_t x = 1;
    while (e--) x *= HASH_BASE;
    return x;
}
inline uint32_t slot_of(uint64_t hash, uint32_t bits) { return uint32_t((hash * 0x9e3779b97f4a7c15) >> (64 - bits)); }

}  // namespace

void staged_suffix_sort::group_lists::clear() {
    chunks_taken.store(0, std::memory_order_relaxed);
    for (std::vector<uint32_t>& c : chunks) c.clear();
    for (uint32_t& size : sizes) size = 0;
}

uint32_t staged_suffix_sort::bucket_key(uint32_t i) const {
    return in_[i] * 257u + (i + 1 < n_ ? in_[i + 1] + 1u : 0u);
}

uint32_t staged_suffix_sort::start(const uint8_t* in, uint32_t n, int32_t* sa, uint32_t parts) {
    static_assert(MIN_LENGTH >= REPEAT_WINDOW, "a block holds a window");
    assert(n >= MIN_LENGTH && n <= BWT_MAX_BLOCK && parts >= 1);
    state_ = GAVE_UP;
    rank_.resize(n);
    count_parts_ = std::min(parts, COUNT_PARTS);
    counts_.assign(size_t(count_parts_) * BUCKETS, 0);
    window_counts_.assign(size_t(count_parts_) * SLOTS, 0);
    chunk_count_ = chunks_for(n, parts, CHUNK);
    for (group_lists& l : lists_) {
        l.store.resize(size_t(chunk_count_) * CHUNK);
        l.chunks.resize(parts);
        for (std::vector<uint32_t>& c : l.chunks) c.reserve(chunk_count_);
        l.sizes.resize(parts);
        l.clear();
    }
    round_ = 0;
    task_work_.assign(parts, 0);
    task_kept_.assign(parts, 0);
    task_failed_.assign(parts, 0);
    in_ = in;
    n_ = n;
    sa_ = sa;
    parts_ = parts;
    h_ = 0;
    work_ = 0;
    group_count_ = 0;
    draw_samples();
    state_ = COUNT;
    tasks_ = count_parts_;
    return tasks_;
}

void staged_suffix_sort::release() {
    assert(state_ == DONE || state_ == GAVE_UP);
    uninit_vector<uint32_t>().swap(rank_);
    std::vector<uint32_t>().swap(counts_);
    std::vector<uint32_t>().swap(window_counts_);
    for (group_lists& l : lists_) {
        uninit_vector<uint32_t>().swap(l.store);
        std::vector<std::vector<uint32_t>>().swap(l.chunks);
        std::vector<uint32_t>().swap(l.sizes);
    }
}

void staged_suffix_sort::run(uint32_t k, key_buffer* keys) {
    try {
        switch (state_) {
            case COUNT:
                count_part(k);
                break;
            case SCATTER:
                scatter_part(k);
                break;
            case FIRST:
                first_part(k, keys);
                break;
            case SORT:
                sort_part(k, keys);
                break;
            case RANK:
                rank_part(k);
                break;
            case TAIL:
                tail(keys);
                break;
            default:
                break;
        }
    } catch (const std::bad_alloc&) {
        task_failed_[k] = 1;
    }
}

// The samples: REPEAT_SAMPLES windows at positions drawn from a fixed
// sequence, each in the slot of a table that its hash picks. Where two
// different windows pick one slot, the later one keeps it and the earlier
// is not counted.
void staged_suffix_sort::draw_samples() {
    slot_hash_.assign(SLOTS, EMPTY_SLOT);
    sample_hash_.resize(REPEAT_SAMPLES);
    uint64_t x = 0x2545f4914f6cdd1d;
    for (uint64_t& hash : sample_hash_) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        uint32_t at = uint32_t((x >> 11) % (n_ - REPEAT_WINDOW + 1));
        hash = window_hash(in_ + at, REPEAT_WINDOW);
        slot_hash_[slot_of(hash, SLOT_BITS)] = hash;
    }
}

// The part's buckets counted, and how many of its windows are each
// sample's.
void staged_suffix_sort::count_part(uint32_t k) {
    uint32_t* count = &counts_[size_t(k) * BUCKETS];
    uint32_t begin = part_start(n_, k, count_parts_), end = part_start(n_, k + 1, count_parts_);
    for (uint32_t i = begin; i < end; i++) count[bucket_key(i)]++;
    uint32_t* seen = &window_counts_[size_t(k) * SLOTS];
    uint32_t last = std::min(end, n_ - REPEAT_WINDOW + 1);
    if (begin >= last) return;
    const uint64_t top = base_power(REPEAT_WINDOW - 1);
    uint64_t hash = window_hash(in_ + begin, REPEAT_WINDOW);
    for (uint32_t i = begin;;) {
        uint32_t slot = slot_of(hash, SLOT_BITS);
        seen[slot] += slot_hash_[slot] == hash;
        if (++i == last) break;
        hash = (hash - in_[i - 1] * top) * HASH_BASE + in_[i + REPEAT_WINDOW - 1];
    }
}

// Each part's suffixes in position order after the earlier parts' of the
// same bucket: counts_ row k holds where they go, and ends as where the
// next part's begin (the last row: the buckets' ends).
void staged_suffix_sort::scatter_part(uint32_t k) {
    uint32_t* next = &counts_[size_t(k) * BUCKETS];
    for (uint32_t i = part_start(n_, k, count_parts_), end = part_start(n_, k + 1, count_parts_); i < end; i++)
        sa_[next[bucket_key(i)]++] = int32_t(i);
}

// Into the next round's list of task k; false, the task failed, when the
// store is full.
bool staged_suffix_sort::keep_group(uint32_t k, uint32_t start) {
    group_lists& next = lists_[(round_ + 1) & 1];
    uint32_t& size = next.sizes[k];
    if (size % CHUNK == 0) {
        uint32_t chunk = next.chunks_taken.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunk_count_) {
            task_failed_[k] = 1;
            return false;
        }
        next.chunks[k].push_back(chunk);
    }
    next.store[next.chunks[k].back() * CHUNK + size % CHUNK] = start;
    size++;
    return true;
}

// Sorts the key words w[0 .. length-1], whose keys have `bits` bits above
// the suffix: a radix sort a byte at a time from the lowest, to and fro
// between w and w[length .. 2 length - 1], for all but the shortest runs.
// Returns where the sorted words are: w or w + length.
uint64_t* staged_suffix_sort::sort_key_words(uint64_t* w, uint32_t length, uint32_t bits) {
    if (length < 256) {
        std::sort(w, w + length);
        return w;
    }
    uint32_t passes = (bits + 7) / 8;
    uint32_t count[8][256] = {};
    for (uint32_t j = 0; j < length; j++)
        for (uint32_t p = 0; p < passes; p++) count[p][(w[j] >> (SUFFIX_BITS + 8 * p)) & 255]++;
    uint64_t* from = w;
    uint64_t* to = w + length;
    for (uint32_t p = 0; p < passes; p++) {
        uint32_t* c = count[p];
        uint32_t shift = SUFFIX_BITS + 8 * p;
        if (c[(from[0] >> shift) & 255] == length) continue;
        uint32_t at = 0;
        for (uint32_t v = 0; v < 256; v++) {
            uint32_t k = c[v];
            c[v] = at;
            at += k;
        }
        for (uint32_t j = 0; j < length; j++) to[c[(from[j] >> shift) & 255]++] = from[j];
        std::swap(from, to);
    }
    return from;
}

// Sorts suffixes that share their first `depth` bytes by their bytes from
// there to FIRST_DEPTH, 0 past the block, and flags the first entry of
// each run of suffixes that share all FIRST_DEPTH. Up to LARGE_GROUP of
// them by key words of KEY_BYTES bytes in the thread's buffer, each run
// of two or more then by the next bytes; more in place, by one byte first,
// held in the entries' top byte, then each run of one byte value in turn.
// The entries come unflagged.
void staged_suffix_sort::sort_by_bytes(int32_t* g, uint32_t length, uint32_t depth, key_buffer* keys) {
    uint32_t* e = reinterpret_cast<uint32_t*>(g);
    if (length == 1 || depth >= FIRST_DEPTH) {
        e[0] |= FLAG;
        return;
    }
    constexpr uint32_t SUFFIX = (uint32_t(1) << SUFFIX_BITS) - 1;
    auto byte_at = [this](uint32_t i) -> uint32_t { return i < n_ ? in_[i] : 0; };
    if (length <= LARGE_GROUP) {
        uint32_t bytes = std::min(KEY_BYTES, FIRST_DEPTH - depth);
        keys->resize(2 * size_t(length));
        uint64_t* w = keys->data();
        for (uint32_t j = 0; j < length; j++) {
            uint32_t s = e[j];
            uint64_t key = 0;
            if (s + depth + bytes <= n_) {
                const uint8_t* p = in_ + s + depth;
                for (uint32_t d = 0; d < bytes; d++) key = key << 8 | p[d];
            } else {
                for (uint32_t d = 0; d < bytes; d++) key = key << 8 | byte_at(s + depth + d);
            }
            w[j] = key << SUFFIX_BITS | s;
        }
        const uint64_t* sorted = sort_key_words(w, length, bytes * 8);
        e[0] = uint32_t(sorted[0] & SUFFIX) | FLAG;
        for (uint32_t j = 1; j < length; j++)
            e[j] = uint32_t(sorted[j] & SUFFIX) |
                   ((sorted[j] >> SUFFIX_BITS) != (sorted[j - 1] >> SUFFIX_BITS) ? FLAG : 0);
        if (depth + bytes == FIRST_DEPTH) return;
        for (uint32_t run = 0; run < length;) {
            uint32_t end = run + 1;
            while (end < length && !(e[end] & FLAG)) end++;
            if (end - run > 1) {
                e[run] &= MASK;
                sort_by_bytes(g + run, end - run, depth + bytes, keys);
            }
            run = end;
        }
        return;
    }
    for (uint32_t j = 0; j < length; j++) e[j] |= byte_at(e[j] + depth) << SUFFIX_BITS;
    std::sort(e, e + length);
    for (uint32_t run = 0; run < length;) {
        uint32_t end = run + 1;
        while (end < length && (e[end] >> SUFFIX_BITS) == (e[run] >> SUFFIX_BITS)) end++;
        for (uint32_t q = run; q < end; q++) e[q] &= SUFFIX;
        sort_by_bytes(g + run, end - run, depth + 1, keys);
        run = end;
    }
}

// The buckets whose first suffix lies in task k's share of the suffix
// array, each sorted by its bytes to FIRST_DEPTH into groups.
void staged_suffix_sort::first_part(uint32_t k, key_buffer* keys) {
    const uint32_t* ends = &counts_[size_t(count_parts_ - 1) * BUCKETS];
    auto first_bucket = [&](uint32_t at) {
        return at == 0 ? uint32_t(0) : uint32_t(std::lower_bound(ends, ends + BUCKETS, at) - ends) + 1;
    };
    uint32_t b = first_bucket(part_start(n_, k, parts_)), b_end = first_bucket(part_start(n_, k + 1, parts_));
    if (k + 1 == parts_) b_end = BUCKETS;
    for (; b < b_end; b++) {
        uint32_t start = b == 0 ? 0 : ends[b - 1], end = ends[b], length = end - start;
        if (length == 0) continue;
        if (length == 1) {
            rank_[uint32_t(sa_[start])] = end;
            continue;
        }
        task_work_[k] += length;
        int32_t* g = sa_ + start;
        sort_by_bytes(g, length, FIRST_BYTES, keys);
        for (uint32_t run = 0; run < length;) {
            uint32_t next = run + 1;
            while (next < length && !(uint32_t(g[next]) & FLAG)) next++;
            g[run] = int32_t(uint32_t(g[run]) & MASK);
            for (uint32_t q = run; q < next; q++) rank_[uint32_t(g[q])] = start + next;
            if (next - run > 1) {
                if (!keep_group(k, start + run)) return;
                task_kept_[k] += next - run;
            }
            run = next;
        }
    }
}

// Task k's groups in batches of up to BATCH: visit(starts, ends, count),
// each group's end read from its first suffix's rank once the ranks of the
// whole batch are on their way from memory.
template <class Visit>
void staged_suffix_sort::each_group(uint32_t k, Visit visit) {
    constexpr uint32_t BATCH = 64;
    uint32_t starts[BATCH], ends[BATCH], count = 0;
    auto flush = [&] {
        for (uint32_t b = 0; b < count; b++) __builtin_prefetch(&rank_[uint32_t(sa_[starts[b]]) & MASK]);
        for (uint32_t b = 0; b < count; b++) ends[b] = rank_[uint32_t(sa_[starts[b]]) & MASK];
        visit(starts, ends, count);
        count = 0;
    };
    const group_lists& lists = lists_[round_ & 1];
    uint32_t from = group_cut(k), to = group_cut(k + 1), seen = 0;
    for (uint32_t t = 0; t < parts_ && from < to; t++) {
        uint32_t size = lists.sizes[t];
        if (seen + size > from) {
            uint32_t i = from - seen, last = std::min(size, to - seen);
            for (; i < last; i++) {
                starts[count++] = lists.at(t, i);
                if (count == BATCH) flush();
            }
            from = seen + last;
        }
        seen += size;
    }
    if (count) flush();
}

// Each group sorted by the rank h further on; an entry that starts a new
// group is flagged. The ranks are only read.
void staged_suffix_sort::sort_part(uint32_t k, key_buffer* keys) {
    each_group(k, [&](const uint32_t* starts, const uint32_t* ends, uint32_t count) {
        // The keys of the batch's first suffixes on their way.
        for (uint32_t b = 0; b < count; b++) {
            for (uint32_t j = starts[b], e = std::min(ends[b], starts[b] + 8); j < e; j++)
                __builtin_prefetch(&rank_[std::min(uint32_t(sa_[j]) + h_, n_ - 1)]);
        }
        for (uint32_t b = 0; b < count; b++) sort_group(k, starts[b], ends[b] - starts[b], keys);
    });
}

void staged_suffix_sort::sort_group(uint32_t k, uint32_t start, uint32_t length, key_buffer* keys) {
    int32_t* g = sa_ + start;
    task_work_[k] += length;
    if (length <= LARGE_GROUP) {
        keys->resize(2 * size_t(length));
        for (uint32_t j = 0; j < length; j++) {
            uint32_t s = uint32_t(g[j]);
            (*keys)[j] = uint64_t(rank_after(s)) << SUFFIX_BITS | s;
        }
        const uint64_t* w = sort_key_words(keys->data(), length, ROUND_KEY_BITS);
        constexpr uint64_t SUFFIX = (uint64_t(1) << SUFFIX_BITS) - 1;
        g[0] = int32_t(w[0] & SUFFIX);
        for (uint32_t j = 1; j < length; j++) {
            bool new_group = (w[j] >> SUFFIX_BITS) != (w[j - 1] >> SUFFIX_BITS);
            g[j] = int32_t(uint32_t(w[j] & SUFFIX) | (new_group ? FLAG : 0));
        }
    } else {
        std::sort(g, g + length,
                  [this](int32_t a, int32_t c) { return rank_after(uint32_t(a)) < rank_after(uint32_t(c)); });
        uint32_t before = rank_after(uint32_t(g[0]));
        for (uint32_t j = 1; j < length; j++) {
            uint32_t key = rank_after(uint32_t(g[j]));
            if (key != before) g[j] = int32_t(uint32_t(g[j]) | FLAG);
            before = key;
        }
    }
}

// The new groups of each sorted group: their suffixes' ranks, the flags
// cleared, and the groups of two or more kept for the next round. Each task
// writes the ranks of its own groups' suffixes alone.
void staged_suffix_sort::rank_part(uint32_t k) {
    bool full = false;
    each_group(k, [&](const uint32_t* starts, const uint32_t* ends, uint32_t count) {
        for (uint32_t b = 0; b < count; b++) rank_group(k, starts[b], ends[b], &full);
    });
}

void staged_suffix_sort::rank_group(uint32_t k, uint32_t start, uint32_t end, bool* full) {
    uint32_t run = start;
    for (uint32_t j = start + 1; j <= end; j++) {
        if (j < end && !(uint32_t(sa_[j]) & FLAG)) continue;
        if (j < end) sa_[j] = int32_t(uint32_t(sa_[j]) & MASK);
        for (uint32_t q = run; q < j; q++) rank_[uint32_t(sa_[q])] = j;
        if (j - run > 1 && !*full) {
            if (keep_group(k, run))
                task_kept_[k] += j - run;
            else
                *full = true;
        }
        run = j;
    }
}

void staged_suffix_sort::give_up() { state_ = GAVE_UP; }

// The groups the last stage kept become this round's, in as many tasks as
// their suffixes need; false, the sort over, when none are left or the
// sort gives up.
bool staged_suffix_sort::begin_round() {
    group_count_ = 0;
    round_++;
    lists_[(round_ + 1) & 1].clear();
    uint64_t kept = 0;
    for (uint32_t k = 0; k < parts_; k++) {
        if (task_failed_[k]) {
            give_up();
            return false;
        }
        work_ += task_work_[k];
        kept += task_kept_[k];
        task_work_[k] = task_kept_[k] = 0;
        group_count_ += lists_[round_ & 1].sizes[k];
    }
    if (group_count_ == 0) {
        state_ = DONE;
        return false;
    }
    if (work_ > uint64_t(WORK_BUDGET) * n_) {
        give_up();
        return false;
    }
    h_ = state_ == FIRST ? FIRST_DEPTH : 2 * h_;
    uint64_t tasks = (kept + ROUND_GRAIN - 1) / ROUND_GRAIN;
    tasks_ = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>({tasks, parts_, group_count_})));
    return true;
}

uint32_t staged_suffix_sort::next_round() {
    if (!begin_round()) return 0;
    state_ = tasks_ == 1 ? TAIL : SORT;
    return tasks_;
}

// The last rounds, few suffixes each, one after the other in one task.
void staged_suffix_sort::tail(key_buffer* keys) {
    do {
        sort_part(0, keys);
        if (task_failed_[0]) {
            give_up();
            return;
        }
        rank_part(0);
    } while (begin_round());
}

uint32_t staged_suffix_sort::finish_stage() {
    switch (state_) {
        case COUNT: {
            // Where each part's suffixes of each bucket go.
            // A block most of whose sampled windows occur again keeps most
            // of its suffixes in groups for many rounds.
            uint32_t counted = 0, repeated = 0;
            for (uint64_t hash : sample_hash_) {
                uint32_t slot = slot_of(hash, SLOT_BITS), seen = 0;
                if (slot_hash_[slot] != hash) continue;
                for (uint32_t k = 0; k < count_parts_; k++) seen += window_counts_[size_t(k) * SLOTS + slot];
                counted++;
                repeated += seen >= 2;
            }
            if (uint64_t(repeated) * 100 > uint64_t(counted) * KEPT_PERCENT) {
                give_up();
                return 0;
            }
            uint32_t at = 0;
            for (uint32_t b = 0; b < BUCKETS; b++) {
                uint32_t bucket_start = at;
                for (uint32_t k = 0; k < count_parts_; k++) {
                    uint32_t& c = counts_[size_t(k) * BUCKETS + b];
                    uint32_t count = c;
                    c = at;
                    at += count;
                }
                if (at - bucket_start > n_ / 8) {
                    give_up();
                    return 0;
                }
            }
            state_ = SCATTER;
            return tasks_;
        }
        case SCATTER:
            state_ = FIRST;
            tasks_ = parts_;
            return tasks_;
        case FIRST:
            return next_round();
        case SORT:
            for (uint32_t k = 0; k < parts_; k++)
                if (task_failed_[k]) {
                    give_up();
                    return 0;
                }
            state_ = RANK;
            return tasks_;
        case RANK:
            return next_round();
        case TAIL:
            // A tail that ends well leaves DONE or GAVE_UP; this one met a
            // failure.
            give_up();
            return 0;
        default:
            return 0;
    }
}
