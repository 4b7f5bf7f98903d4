// What the tests, benchmarks and fuzzers use of the model beyond its
// contract: the whole table at a position, the value state as the plain
// model keeps it, the quotient kernels one by one, the choice of kernels,
// and model_check, which recomputes the fast state from the histogram.
// Nothing in the programs or the compressor's layers calls these; they are
// in gap_model_testing.cpp and model_check.cpp, apart from the kernels.
#ifndef QZ_GAP_MODEL_TESTING_H
#define QZ_GAP_MODEL_TESTING_H

#include <cstddef>
#include <cstdint>

#include "gap_model_state.h"

// Fills cum_freq[0..256] for pos, cum_freq[c] being the sum of the
// frequencies of the values below c (gap_model.h) and cum_freq[256] the
// total. Called between positions (not between model_build and
// model_advance).
void build_cum_freq(const gap_model* m, uint32_t pos, uint32_t* cum_freq);

// The value s with cum_freq[s] <= target < cum_freq[s+1]: the number of
// entries cum_freq[1..256] that are at most target. Requires
// target < cum_freq[256].
uint32_t find_symbol(const uint32_t* cum_freq, uint32_t target);

// Accounts for value s decoded at pos, built or not. s must have had a
// nonzero frequency.
void model_update(gap_model* m, uint32_t pos, uint32_t s);

// A value's state as the plain model keeps it: its latest position (-1
// before it first occurs) and its tail, T(G(latest position)).
int32_t model_last_pos(const gap_model* m, uint32_t c);
uint32_t model_tail(const gap_model* m, uint32_t c);
uint32_t model_positions_left(const gap_model* m);

// Whether the model picked the AVX2 kernels; model_use_plain_kernels, right
// after model_start, makes it use the plain ones whatever the processor.
bool model_uses_avx2(const gap_model* m);
void model_use_plain_kernels(gap_model* m);

// F for each j < n (floor(count[j] * FREQ_SCALE / tail[j]), or 0 where the
// count is 0) with one of the model's kernels: eight at a time with AVX2
// (when the processor has it; the AVX2 kernels fall back to the plain loop
// elsewhere), one at a time otherwise. Requires count[j] <= tail[j] < 2^30,
// and tail[j] < SMALL_TAILS for the truncating and small-tail kernels. The
// AVX2 and small-tail kernels divide in the thread's rounding mode; the
// truncating ones set toward zero for the call themselves.
void scaled_quotients(const uint32_t* count, const uint32_t* tail, uint32_t n, uint32_t* out, quotient_kernel kernel);

#ifndef NDEBUG
#define QZ_HAVE_MODEL_CHECK 1
// Recomputes from the histogram and the latest positions every tail, copy
// of a count and frequency the fast model holds at pos, and the structure
// around them (entries in value order, the split into awake and asleep,
// each asleep value's window of zero counts), against the invariants of
// gap_model_state.h. Call it between positions (before model_build(pos)) or
// right after model_build(pos). Relies on the counts adding up to N - pos,
// which the contract and one count taken a position give. Costs O(pos).
// Returns false with the first difference described in report.
bool model_check(const gap_model* m, uint32_t pos, char* report, size_t report_size);
#else
#define QZ_HAVE_MODEL_CHECK 0
#endif

#endif
