// model_check (gap_model_testing.h): the fast model's state recomputed from
// the histogram and the latest positions, invariant by invariant, for the
// tests. Built where assertions are on.
#include "gap_model_testing.h"

#ifndef NDEBUG

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "gap_model.h"
#include "gap_model_state.h"

// Writes the difference found into the report and returns false.
static bool check_failed(char* report, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(report, size, format, args);
    va_end(args);
    return false;
}

static uint32_t exact_frequency(uint64_t count, uint64_t tail) {
    return count == 0 ? 0 : uint32_t(count * FREQ_SCALE / tail);
}

// What the check recomputes: every value's gap at pos and T of that gap.
struct value_truth {
    uint32_t gap[SYMBOL_COUNT];
    uint64_t tail[SYMBOL_COUNT];
};

// Every value's latest position and gap, from the entries that hold it, and
// the seen entries in value order.
static bool check_seen(const gap_model* m, uint32_t pos, value_truth* t, char* report, size_t size) {
    uint32_t seen_values = 0;
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) {
        uint32_t k = m->index_of[c];
        int64_t last = -1;
        if (k != NO_ENTRY) {
            if (k >= m->seen || m->seen_value[k] != c)
                return check_failed(report, size, "index_of[%u] = %u does not name its seen entry", c, k);
            seen_values++;
            uint32_t j = m->awake_of[c];
            last = j == NO_ENTRY ? m->seen_last[k] : m->awake_last[j];
            if (last >= int64_t(pos))
                return check_failed(report, size, "value %u last seen at %lld, not before %u", c, (long long)last, pos);
        }
        t->gap[c] = uint32_t(int64_t(pos) - last - 1);
    }
    if (seen_values != m->seen) return check_failed(report, size, "%u values seen, %u entries", seen_values, m->seen);
    for (uint32_t k = 1; k < m->seen; k++)
        if (m->seen_value[k - 1] >= m->seen_value[k])
            return check_failed(report, size, "seen entries %u and %u out of value order", k - 1, k);
    return true;
}

// T(g) = (N - pos) - (C(0) + ... + C(g - 1)) for each gap in play, in one
// pass up to the largest.
static void recompute_tails(const gap_model* m, uint32_t pos, value_truth* t) {
    uint32_t order[SYMBOL_COUNT];
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) order[c] = c;
    std::sort(order, order + SYMBOL_COUNT, [&](uint32_t a, uint32_t b) { return t->gap[a] < t->gap[b]; });
    uint64_t below = 0;
    uint32_t k = 0;
    for (uint32_t i = 0; i < SYMBOL_COUNT; i++) {
        uint32_t c = order[i];
        for (; k < t->gap[c]; k++) below += m->gap_count[k];
        t->tail[c] = uint64_t(m->symbol_total - pos) - below;
    }
}

// The awake entries: in value order, each naming its seen entry, its tail
// one step behind (or, once built, with its count taken off).
static bool check_awake(const gap_model* m, bool built, const value_truth& t, char* report, size_t size) {
    uint32_t awake_values = 0;
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) awake_values += m->awake_of[c] != NO_ENTRY;
    if (awake_values != m->awake)
        return check_failed(report, size, "%u values awake, %u entries", awake_values, m->awake);
    if (built && m->pending_last != INT32_MAX)
        return check_failed(report, size, "built, yet a consumption is pending (%d)", m->pending_last);
    for (uint32_t j = 0; j < m->awake; j++) {
        uint32_t c = m->awake_value[j];
        if (m->awake_of[c] != j || m->seen_value[m->awake_seen[j]] != c)
            return check_failed(report, size, "awake entry %u does not name value %u both ways", j, c);
        if (j > 0 && m->awake_value[j - 1] >= c)
            return check_failed(report, size, "awake entries %u and %u out of value order", j - 1, j);
        uint64_t kept = built ? uint64_t(m->awake_tail[j]) + m->gap_count[t.gap[c]]
                              : uint64_t(m->awake_tail[j] - (int32_t(m->awake_last[j]) > m->pending_last));
        if (kept != t.tail[c])
            return check_failed(report, size, "awake value %u (gap %u): tail %llu, not T = %llu", c, t.gap[c],
                                (unsigned long long)kept, (unsigned long long)t.tail[c]);
    }
    return true;
}

// The awake entries' copies of the counts: they exist once the first split
// has run, current for the positions from pos on that they serve.
static bool check_copies(const gap_model* m, uint32_t pos, char* report, size_t size) {
    if (m->count_pos == UINT32_MAX || m->awake == 0) return true;
    const uint32_t n = m->symbol_total;
    uint32_t served = m->use_avx2 ? AHEAD : 1;
    if (pos < m->count_pos || pos - m->count_pos >= served)
        return check_failed(report, size, "copies serve %u .. %u, not %u", m->count_pos, m->count_pos + served - 1,
                            pos);
    for (uint32_t q = pos; q < m->count_pos + served && q < n; q++) {
        for (uint32_t j = 0; j < round_up8(m->awake); j++) {
            uint32_t copy = m->use_avx2 ? m->awake_ahead[8 * (q - m->count_pos) + ahead_slot(j)] : m->awake_next[j];
            uint32_t want = j < m->awake ? m->gap_count[q - m->awake_last[j] - 1] : 0;
            if (copy != want)
                return check_failed(report, size, "entry %u's copy for position %u is %u, not %u", j, q, copy, want);
        }
    }
    return true;
}

// The asleep entries: every seen value not awake, with its window of zero
// counts to the epoch's end and its tail short by the logged consumptions
// beyond its gap; and the unseen values' shared tail. Between a first
// occurrence and the next split no entry is awake or asleep.
static bool check_asleep(const gap_model* m, uint32_t pos, const value_truth& t, char* report, size_t size) {
    const uint32_t n = m->symbol_total;
    bool resplit_due = m->awake == 0 && m->asleep == 0 && m->epoch_end <= pos;
    if (!resplit_due && m->awake + m->asleep != m->seen)
        return check_failed(report, size, "%u awake and %u asleep of %u seen", m->awake, m->asleep, m->seen);
    if (m->epoch_length > EPOCH || (m->asleep != 0 && m->epoch_end > pos + EPOCH))
        return check_failed(report, size, "epoch of %u logged, ending at %u", m->epoch_length, m->epoch_end);
    for (uint32_t i = 0; i < m->asleep; i++) {
        uint32_t ks = m->asleep_seen[i], c = m->seen_value[ks];
        if (ks >= m->seen || m->awake_of[c] != NO_ENTRY || m->asleep_last[i] != int32_t(m->seen_last[ks]))
            return check_failed(report, size, "asleep entry %u does not name an asleep value", i);
        for (uint32_t q = pos; q < m->epoch_end; q++)
            if (q - m->seen_last[ks] - 1 < n && m->gap_count[q - m->seen_last[ks] - 1] != 0)
                return check_failed(report, size, "asleep value %u has a count at position %u", c, q);
    }
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) {
        uint32_t ks = m->index_of[c];
        uint64_t kept;
        if (ks == NO_ENTRY) {
            if (m->seen == SYMBOL_COUNT) continue;
            kept = m->unseen_tail;
        } else if (m->awake_of[c] == NO_ENTRY) {
            kept = uint32_t(m->seen_tail[ks] - logged_below(m, m->seen_last[ks]));
        } else {
            continue;
        }
        if (kept != t.tail[c])
            return check_failed(report, size, "value %u (gap %u, %s): tail %llu, not T = %llu", c, t.gap[c],
                                ks == NO_ENTRY ? "unseen" : "asleep", (unsigned long long)kept,
                                (unsigned long long)t.tail[c]);
    }
    return true;
}

// Once built: every frequency, the groups' bases and the total.
static bool check_built(const gap_model* m, uint32_t pos, const value_truth& t, char* report, size_t size) {
    const uint32_t* C = m->gap_count;
    uint64_t total = 0, awake_sum = 0;
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) total += exact_frequency(C[t.gap[c]], t.tail[c]);
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) {
        if (m->index_of[c] != NO_ENTRY) continue;
        uint32_t want = exact_frequency(C[pos], t.tail[c]);
        if (m->unseen_freq != want)
            return check_failed(report, size, "unseen frequency %u, not %u", m->unseen_freq, want);
        break;
    }
    for (uint32_t j = 0; j < round_up8(m->awake); j++) {
        uint32_t want = j < m->awake ? exact_frequency(C[t.gap[m->awake_value[j]]], t.tail[m->awake_value[j]]) : 0;
        if (m->awake_freq[j] != want)
            return check_failed(report, size, "awake entry %u: frequency %u, not %u", j, m->awake_freq[j], want);
        if (j % 8 == 0 && m->awake_base[j / 8] != awake_sum)
            return check_failed(report, size, "group %u's base %u, not %llu", j / 8, m->awake_base[j / 8],
                                (unsigned long long)awake_sum);
        awake_sum += want;
    }
    for (uint32_t v = round_up8(m->awake) / 8; v < round_up8(round_up8(m->awake) / 8); v++)
        if (m->awake_base[v] != awake_sum)
            return check_failed(report, size, "base %u past the groups is %u, not the total %llu", v, m->awake_base[v],
                                (unsigned long long)awake_sum);
    if (m->total != total) return check_failed(report, size, "total %u, not %llu", m->total, (unsigned long long)total);
    if (m->full_table != (m->unseen_freq != 0))
        return check_failed(report, size, "full table %d with unseen frequency %u", m->full_table, m->unseen_freq);
    return true;
}

bool model_check(const gap_model* m, uint32_t pos, char* report, size_t size) {
    const uint32_t n = m->symbol_total;
    if (pos >= n) return check_failed(report, size, "position %u is past the end (N = %u)", pos, n);
    if (m->positions_left != n - pos)
        return check_failed(report, size, "positions_left %u, not N - pos = %u", m->positions_left, n - pos);
    value_truth t;
    if (!check_seen(m, pos, &t, report, size)) return false;
    recompute_tails(m, pos, &t);
    const bool built = m->built_pos == pos;
    return check_awake(m, built, t, report, size) && check_copies(m, pos, report, size) &&
           check_asleep(m, pos, t, report, size) && (!built || check_built(m, pos, t, report, size));
}

#endif
