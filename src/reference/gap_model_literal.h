// The gap-length model written as plainly as it can be: for each position a
// loop over the 256 values with a division for every nonzero count, a linear
// search, and a 256-step update. It is the reference that the fast model in
// gap_model.* is checked against, table for table, and the model of the
// qz_d_literal build that the benchmark measures the fast program against.
//
// Same contract as gap_model.h (see there): the counts must add up to N and
// every decoded value must have had a nonzero frequency.
#ifndef QZ_GAP_MODEL_LITERAL_H
#define QZ_GAP_MODEL_LITERAL_H

#include <cstdint>

#include "codec/gap_model.h"

struct literal_model {
    uint32_t* gap_count;  // N entries: positions not yet decoded whose gap is k
    uint32_t symbol_total;
    int32_t last_pos[SYMBOL_COUNT];  // -1 before the value's first occurrence
    // tail_count[c] = sum of gap_count[k] for k >= gap of c. Kept
    // incrementally; it equals that sum only because the counts add up to N.
    int32_t tail_count[SYMBOL_COUNT];
    uint32_t positions_left;
};

void literal_model_start(literal_model* m, uint32_t* gap_count, uint32_t n);
void literal_build_cum_freq(const literal_model* m, uint32_t pos, uint32_t* cum_freq);
uint32_t literal_find_symbol(const uint32_t* cum_freq, uint32_t target);
void literal_model_update(literal_model* m, uint32_t pos, uint32_t s);

#endif
