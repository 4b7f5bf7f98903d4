// The model's plain kernels: the build, the search, the gather of counts
// and the epoch's end, one awake entry at a time in loops that the compiler
// puts in SSE2 or NEON lanes with the baseline instruction set. Included by
// gap_model.cpp alone, so that the decoding loop inlines them; they run
// wherever the AVX2 kernels (gap_model_avx2.h) do not, and compute exactly
// what those do, on the same layout (gap_model_state.h).
#ifndef QZ_GAP_MODEL_PLAIN_H
#define QZ_GAP_MODEL_PLAIN_H

#include <cstdint>

#include "gap_model_state.h"

// scaled_quotient in single precision, for count and tail below 2^24 and a
// division that rounds toward zero (the decoding loop's, where the model
// has found that it does; see model_round_toward_zero): both operands and
// count * 2^22 are exact, the quotient is the largest float at or under
// the exact one, and floor(x) <= 2^22 is one of those, so the truncation
// is the floor. A count of 0 gives 0 for any tail that is not 0.
inline uint32_t truncating_quotient(uint32_t count, int32_t tail) {
    return uint32_t(int32_t(float(int32_t(count)) * float(FREQ_SCALE) / float(tail)));
}

// The frequencies at pos, from the copies of the counts there, and for
// each group of eight entries the sum of those before it; the bases after
// the last group, up to a multiple of eight groups, are the total. Returns
// the total. On the way each tail is brought up to pos (the consumption
// still pending taken off) and left one step behind for the next build (its
// count taken off).
//
// The quotients are those of scaled_quotient, without its test for a count
// of 0 (0 divided by any tail that is not 0 is 0, and a tail of 0 is
// divided as 1; the padding's count is 0 whatever its tail holds), so that
// the compiler can put them in vector lanes with the baseline instruction
// set; with TRUNCATING (the divisions round toward zero, every tail below
// 2^24) in single precision, four lanes an SSE2 or NEON operation instead
// of two. Tails are below 2^30 and positions below 2^29, so the signed
// conversions and comparisons are exact.
template <bool TRUNCATING>
static uint32_t awake_build_plain(gap_model* m) {
    uint32_t n = round_up8(m->awake);
    const uint32_t* count = m->awake_next;
    const uint32_t* last = m->awake_last;
    uint32_t* tail = m->awake_tail;
    uint32_t* freq = m->awake_freq;
    int32_t pending = m->pending_last;
    for (uint32_t j = 0; j < n; j++) {
        uint32_t now = tail[j] - (int32_t(last[j]) > pending);
        int32_t t = int32_t(now) + (now == 0);
        freq[j] = TRUNCATING ? truncating_quotient(count[j], t)
                             : uint32_t(int32_t(double(int32_t(count[j])) * double(FREQ_SCALE) / double(t)));
        tail[j] = now - count[j];
    }
    m->pending_last = INT32_MAX;
    uint32_t sum = 0;
    for (uint32_t v = 0; v < n / 8; v++) {
        m->awake_base[v] = sum;
        for (uint32_t i = 0; i < 8; i++) sum += freq[8 * v + i];
    }
    for (uint32_t v = n / 8; v % 8; v++) m->awake_base[v] = sum;
    return sum;
}

// The entry whose slice holds the target, and that slice. Requires
// target < total.
static uint32_t awake_find_plain(const gap_model* m, uint32_t target, uint32_t* low, uint32_t* high) {
    uint32_t groups = round_up8(m->awake) / 8, v = 0;
    while (v + 1 < groups && m->awake_base[v + 1] <= target) v++;
    uint32_t j = 8 * v, edge = m->awake_base[v];
    while (edge + m->awake_freq[j] <= target) edge += m->awake_freq[j++];
    *low = edge;
    *high = edge + m->awake_freq[j];
    return j;
}

// The plain path's copies for serving pos + 1, one an entry: the count at
// gap + 1 for each real entry (gap + 1 <= pos < N); the padding keeps its 0.
static void gather_next_plain(gap_model* m, uint32_t pos) {
    const uint32_t* counts = m->gap_count;
    for (uint32_t j = 0; j < m->awake; j++) m->awake_next[j] = counts[pos - m->awake_last[j]];
}

// Entries whose upper edge is at most the target lie wholly below it.
static uint32_t count_at_most_plain(const uint32_t* v, uint32_t n, uint32_t target) {
    uint32_t k = 0;
    for (uint32_t j = 0; j < n; j++) k += v[j] <= target;
    return k;
}

static bool any_count_plain(const uint32_t* counts, uint32_t n) {
    uint32_t any = 0;
    for (uint32_t k = 0; k < n; k++) any |= counts[k];
    return any != 0;
}

// For each asleep entry, how many logged values had been waiting longer:
// asleep_drop[i] = the number of epoch_log entries below asleep_last[i].
static void asleep_drops_plain(gap_model* m) {
    for (uint32_t i = 0; i < m->asleep; i++) {
        uint32_t k = 0;
        for (uint32_t l = 0; l < m->epoch_length; l++) k += m->epoch_log[l] < m->asleep_last[i];
        m->asleep_drop[i] = k;
    }
}

#endif
