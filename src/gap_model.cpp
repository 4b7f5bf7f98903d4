#include "gap_model.h"

#include <cassert>
#include <cstring>

uint64_t histogram_sum(const uint32_t* gap_count, uint32_t n) {
    uint64_t sum = 0;
    for (uint32_t k = 0; k < n; k++) sum += gap_count[k];
    return sum;
}

bool histogram_is_valid(const uint32_t* gap_count, uint32_t n) {
    return histogram_sum(gap_count, n) == n;
}

void model_start(gap_model* m, uint32_t* gap_count, uint32_t n) {
    std::memset(m, 0, sizeof *m);
    m->gap_count = gap_count;
    m->symbol_total = n;
    m->positions_left = n;
    m->unseen_tail = n;
    m->seen = 0;
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) m->index_of[c] = NOT_SEEN;
    m->built_pos = UINT32_MAX;
}

// floor(count * FREQ_SCALE / tail), or 0 when count is 0. Requires
// count <= tail. The product has at most 51 bits and the tail at most 31, so
// both are exact doubles, and the rounded quotient is at most one above the
// floor (never below it: an integer at or under the exact quotient is
// representable and rounding keeps it), whichever way the rounding goes; one
// comparison of exact products puts it right. A tail of 0 comes only with a
// count of 0 and is divided as 1.
static uint32_t scaled_quotient(uint32_t count, uint32_t tail) {
    double num = double(count) * double(FREQ_SCALE);
    double den = double(tail ? tail : 1);
    uint32_t q = uint32_t(num / den);
    if (double(q) * den > num) q -= 1;
    return q;
}

// Gap and count of entries 0 .. seen-1 at pos; entries up to the next
// multiple of 8 get a count of 0.
static void gather_counts(const gap_model* m, uint32_t pos, uint32_t* gap, uint32_t* count) {
    uint32_t k = 0;
    for (; k < m->seen; k++) {
        uint32_t g = pos - m->seen_last[k] - 1;
        gap[k] = g;
        count[k] = m->gap_count[g];
    }
    for (; k % 8; k++) gap[k] = count[k] = 0;
}

static uint32_t unseen_count_at(const gap_model* m, uint32_t pos) {
    return m->seen < SYMBOL_COUNT ? m->gap_count[pos] : 0;
}

// Fills cum_freq[0..256] in value order from the entries' frequencies and
// the one shared by the values not seen.
static void expand_table(const gap_model* m, const uint32_t* freq, uint32_t unseen_freq, uint32_t* cum_freq) {
    uint32_t sum = 0;
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) {
        cum_freq[c] = sum;
        uint32_t k = m->index_of[c];
        sum += k == NOT_SEEN ? unseen_freq : freq[k];
    }
    cum_freq[SYMBOL_COUNT] = sum;
}

void build_cum_freq(const gap_model* m, uint32_t pos, uint32_t* cum_freq) {
    alignas(32) uint32_t gap[SYMBOL_COUNT], count[SYMBOL_COUNT], freq[SYMBOL_COUNT];
    gather_counts(m, pos, gap, count);
    for (uint32_t k = 0; k < m->seen; k++) freq[k] = scaled_quotient(count[k], m->seen_tail[k]);
    uint32_t unseen_freq = scaled_quotient(unseen_count_at(m, pos), m->unseen_tail);
    expand_table(m, freq, unseen_freq, cum_freq);
}

uint32_t find_symbol(const uint32_t* cum_freq, uint32_t target) {
    assert(target < cum_freq[SYMBOL_COUNT]);
    uint32_t s = 0;
    for (uint32_t c = 1; c <= SYMBOL_COUNT; c++) s += cum_freq[c] <= target;
    return s;
}

// The update, given the gaps and counts of pos: every tail loses the count
// at its gap as the gap grows by one, and one more when the position that
// s consumes lies beyond that gap (gap < gap_s); s starts over at gap 0 with
// the whole remaining histogram as its tail.
static void advance(gap_model* m, uint32_t pos, uint32_t s, const uint32_t* gap, const uint32_t* count,
                    uint32_t unseen_count) {
    uint32_t k_s = m->index_of[s];
    uint32_t gap_s = k_s == NOT_SEEN ? pos : gap[k_s];
    for (uint32_t k = 0; k < m->seen; k++) m->seen_tail[k] -= count[k] + (gap[k] < gap_s);
    // Values not seen have gap pos >= gap_s: they only lose their count.
    m->unseen_tail -= unseen_count;
    assert(m->gap_count[gap_s] >= 1);
    m->gap_count[gap_s] -= 1;
    m->positions_left -= 1;
    if (k_s == NOT_SEEN) {
        // First occurrence: a new entry at its place in value order.
        k_s = 0;
        while (k_s < m->seen && m->seen_value[k_s] < s) k_s++;
        for (uint32_t k = m->seen; k > k_s; k--) {
            m->seen_value[k] = m->seen_value[k - 1];
            m->seen_last[k] = m->seen_last[k - 1];
            m->seen_tail[k] = m->seen_tail[k - 1];
            m->index_of[m->seen_value[k]] = uint16_t(k);
        }
        m->seen_value[k_s] = s;
        m->index_of[s] = uint16_t(k_s);
        m->seen++;
    }
    m->seen_last[k_s] = pos;
    m->seen_tail[k_s] = m->positions_left;
    m->built_pos = UINT32_MAX;
}

void model_update(gap_model* m, uint32_t pos, uint32_t s) {
    alignas(32) uint32_t gap[SYMBOL_COUNT], count[SYMBOL_COUNT];
    gather_counts(m, pos, gap, count);
    advance(m, pos, s, gap, count, unseen_count_at(m, pos));
}

uint32_t model_build(gap_model* m, uint32_t pos) {
    gather_counts(m, pos, m->seen_gap, m->seen_count);
    m->built_pos = pos;
    m->unseen_count = unseen_count_at(m, pos);
    m->unseen_freq = scaled_quotient(m->unseen_count, m->unseen_tail);
    uint32_t* freq = m->seen_upper;
    for (uint32_t k = 0; k < m->seen; k++) freq[k] = scaled_quotient(m->seen_count[k], m->seen_tail[k]);
    m->full_table = m->unseen_freq != 0;
    if (m->full_table) {
        expand_table(m, freq, m->unseen_freq, m->cum_freq);
        m->total = m->cum_freq[SYMBOL_COUNT];
        return m->total;
    }
    uint32_t sum = 0;
    for (uint32_t k = 0; k < m->seen; k++) {
        sum += freq[k];
        m->seen_upper[k] = sum;
    }
    m->total = sum;
    return sum;
}

uint32_t model_find(const gap_model* m, uint32_t target, uint32_t* low, uint32_t* high) {
    assert(target < m->total);
    if (m->full_table) {
        uint32_t s = find_symbol(m->cum_freq, target);
        *low = m->cum_freq[s];
        *high = m->cum_freq[s + 1];
        return s;
    }
    // Entries whose upper edge is at most the target lie wholly below it.
    uint32_t k = 0;
    for (uint32_t j = 0; j < m->seen; j++) k += m->seen_upper[j] <= target;
    *low = k ? m->seen_upper[k - 1] : 0;
    *high = m->seen_upper[k];
    return m->seen_value[k];
}

void model_slice(const gap_model* m, uint32_t s, uint32_t* low, uint32_t* high) {
    if (m->full_table) {
        *low = m->cum_freq[s];
        *high = m->cum_freq[s + 1];
        return;
    }
    // Values not seen have no slice here; theirs is empty at the next entry.
    uint32_t k = 0;
    while (k < m->seen && m->seen_value[k] < s) k++;
    *low = k ? m->seen_upper[k - 1] : 0;
    *high = k < m->seen && m->seen_value[k] == s ? m->seen_upper[k] : *low;
}

void model_advance(gap_model* m, uint32_t pos, uint32_t s) {
    assert(m->built_pos == pos);
    advance(m, pos, s, m->seen_gap, m->seen_count, m->unseen_count);
}

int32_t model_last_pos(const gap_model* m, uint32_t c) {
    uint32_t k = m->index_of[c];
    return k == NOT_SEEN ? -1 : int32_t(m->seen_last[k]);
}

uint32_t model_tail(const gap_model* m, uint32_t c) {
    uint32_t k = m->index_of[c];
    return k == NOT_SEEN ? m->unseen_tail : m->seen_tail[k];
}

void histogram_of(const uint8_t* data, uint32_t n, uint32_t* gap_count) {
    int64_t last[SYMBOL_COUNT];
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) last[c] = -1;
    for (uint32_t k = 0; k < n; k++) gap_count[k] = 0;
    for (uint32_t p = 0; p < n; p++) {
        gap_count[p - last[data[p]] - 1] += 1;
        last[data[p]] = p;
    }
}
