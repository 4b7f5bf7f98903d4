#include "gap_model_literal.h"

#include <cassert>

void literal_model_start(literal_model* m, uint32_t* gap_count, uint32_t n) {
    m->gap_count = gap_count;
    m->symbol_total = n;
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) {
        m->last_pos[c] = -1;
        m->tail_count[c] = int32_t(n);
    }
    m->positions_left = n;
}

// pos - last_pos - 1, in 0 .. pos: a value not seen yet counts from -1.
static uint32_t gap_of(const literal_model* m, uint32_t pos, uint32_t c) { return pos - uint32_t(m->last_pos[c]) - 1; }

void literal_build_cum_freq(const literal_model* m, uint32_t pos, uint32_t* cum_freq) {
    uint32_t sum = 0;
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) {
        uint32_t count = m->gap_count[gap_of(m, pos, c)];
        cum_freq[c] = sum;
        if (count == 0) continue;  // a tail of 0 comes only with a count of 0
        uint32_t tail = uint32_t(m->tail_count[c]);
        assert(tail >= count);  // 1 <= count <= tail: the quotient is in 0 .. FREQ_SCALE
        sum += uint32_t(uint64_t(count) * FREQ_SCALE / tail);
    }
    cum_freq[SYMBOL_COUNT] = sum;
}

uint32_t literal_find_symbol(const uint32_t* cum_freq, uint32_t target) {
    assert(target < cum_freq[SYMBOL_COUNT]);
    uint32_t s = 0;
    while (target >= cum_freq[s + 1]) s++;
    return s;
}

void literal_model_update(literal_model* m, uint32_t pos, uint32_t s) {
    int32_t gap_s = int32_t(gap_of(m, pos, s));
    for (uint32_t i = 0; i < SYMBOL_COUNT; i++) {
        int32_t g = int32_t(gap_of(m, pos, i));
        // Entry g leaves i's tail as i's gap grows by one; so does the position
        // consumed below when it lies beyond g (g < gap_s).
        uint32_t tail = uint32_t(m->tail_count[i]) - m->gap_count[g];
        if (g < gap_s) tail -= 1;
        m->tail_count[i] = int32_t(tail);
    }
    assert(m->gap_count[gap_s] >= 1);
    m->gap_count[gap_s] -= 1;
    m->positions_left -= 1;
    m->last_pos[s] = int32_t(pos);
    m->tail_count[s] = int32_t(m->positions_left);
}
