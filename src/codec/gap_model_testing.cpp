// The model's views for the tests, benchmarks and fuzzers
// (gap_model_testing.h): the whole table at a position, computed from the
// seen entries as the plain model would, and the value state.
#include "gap_model_testing.h"

#include <cassert>

#include "gap_model.h"
#include "gap_model_state.h"

static uint32_t seen_last_of(const gap_model* m, uint32_t k) {
    uint32_t j = m->awake_of[m->seen_value[k]];
    return j == NO_ENTRY ? m->seen_last[k] : m->awake_last[j];
}

static uint32_t seen_tail_of(const gap_model* m, uint32_t k) {
    uint32_t j = m->awake_of[m->seen_value[k]];
    return j == NO_ENTRY ? m->seen_tail[k] - logged_below(m, m->seen_last[k]) : awake_tail_of(m, j);
}

void build_cum_freq(const gap_model* m, uint32_t pos, uint32_t* cum_freq) {
    uint32_t sum = 0;
    uint32_t unseen_freq = scaled_quotient(unseen_count_at(m, pos), m->unseen_tail);
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) {
        cum_freq[c] = sum;
        uint32_t k = m->index_of[c];
        if (k == NO_ENTRY) {
            sum += unseen_freq;
            continue;
        }
        uint32_t count = m->gap_count[pos - seen_last_of(m, k) - 1];
        sum += scaled_quotient(count, seen_tail_of(m, k));
    }
    cum_freq[SYMBOL_COUNT] = sum;
}

uint32_t find_symbol(const uint32_t* cum_freq, uint32_t target) {
    assert(target < cum_freq[SYMBOL_COUNT]);
    uint32_t s = 0;
    for (uint32_t c = 1; c <= SYMBOL_COUNT; c++) s += cum_freq[c] <= target;
    return s;
}

void model_update(gap_model* m, uint32_t pos, uint32_t s) {
    model_build(m, pos);  // returns at once when pos is built
    model_advance(m, pos, s);
}

int32_t model_last_pos(const gap_model* m, uint32_t c) {
    uint32_t k = m->index_of[c];
    return k == NO_ENTRY ? -1 : int32_t(seen_last_of(m, k));
}

uint32_t model_tail(const gap_model* m, uint32_t c) {
    uint32_t k = m->index_of[c];
    return k == NO_ENTRY ? m->unseen_tail : seen_tail_of(m, k);
}

uint32_t model_positions_left(const gap_model* m) { return m->positions_left; }

bool model_uses_avx2(const gap_model* m) { return m->use_avx2; }

void model_use_plain_kernels(gap_model* m) {
    assert(m->built_pos == UINT32_MAX && m->epoch_end == 0);  // right after model_start
    m->use_avx2 = false;
}
