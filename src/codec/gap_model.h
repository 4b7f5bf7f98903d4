// Gap-length model: gives each of the 256 byte values a frequency at every
// position from the hazard of its current gap (positions since it last
// occurred), using a histogram of gap lengths over the whole sequence that
// it consumes as positions are decoded.
//
// This header is the model's contract: what a caller uses. The state's
// layout and its invariants are in gap_model_state.h, the logic in
// gap_model.cpp, the kernels in gap_model_plain.h and gap_model_avx2.h,
// and what only the tests, benchmarks and fuzzers use in
// gap_model_testing.h (the whole table at a position among it).
//
// It owns the per-value state; the histogram buffer is the caller's and is
// decremented in place. All results are exact integers.
//
// The trap: nothing here checks the histogram while decoding. Every division
// is defined, and the fast path's bookkeeping is right, only because the
// counts add up to N (histogram_is_valid) and each decoded value had a
// nonzero frequency; the caller must ensure both, before and during the run.
#ifndef QZ_GAP_MODEL_H
#define QZ_GAP_MODEL_H

#include <cstdint>

// The frequency of a weight of exactly 1; 256 values of at most FREQ_SCALE
// keep every total within 2^30, which the range decoder needs.
constexpr uint32_t FREQ_SCALE = 4194304;
constexpr uint32_t SYMBOL_COUNT = 256;
constexpr uint32_t CUM_FREQ_SIZE = SYMBOL_COUNT + 1;
// The most positions a run can have (N): the model's kernels hold positions
// below 2^29 and tails below 2^30 in signed 32-bit lanes.
constexpr uint32_t MAX_RUN_POSITIONS = (uint32_t(1) << 29) - 1;

// One run's state (gap_model_state.h); callers in the core hold it by value.
struct gap_model;

// True when the n counts add up to n (summed in 64 bits). This is the guard
// that keeps every division of the model defined: with it, and a valid
// target at every position, tail >= count >= 1 wherever a count is nonzero.
bool histogram_is_valid(const uint32_t* gap_count, uint32_t n);

// The 64-bit sum of the n counts, for messages.
uint64_t histogram_sum(const uint32_t* gap_count, uint32_t n);

// The gap of every position of data, as a histogram of data's length: the
// histogram the model expects for that sequence.
void histogram_of(const uint8_t* data, uint32_t n, uint32_t* gap_count);

void model_start(gap_model* m, uint32_t* gap_count, uint32_t n);
// The model of data[0 .. n-1] as it stands before position from (from <=
// n), without running it there: for the encoder, which knows every value,
// so that a later part of a run can be modelled while an earlier one is.
// gap_count (n entries) receives the histogram that is left at from, the
// gaps of positions from .. n-1; from = 0 is histogram_of and model_start.
void model_start_at(gap_model* m, uint32_t* gap_count, uint32_t n, const uint8_t* data, uint32_t from);

// The coding loops' path through one position, in this order:
//   total = model_build(m, pos);
//   model_ahead(m, pos);                      (optional)
//   s = model_find(m, target, &low, &high);   (or model_slice for a known s)
//   model_advance(m, pos, s);
// Value c's frequency at pos is floor(count * FREQ_SCALE / tail) for the
// count and tail of its current gap, or 0 when the count is 0; total is the
// sum of the 256, at most 2^30, and low and high are the edges of s's slice
// in value order. model_build again for the same pos returns the same total.
uint32_t model_build(gap_model* m, uint32_t pos);
// The part of the update that does not need s (gathering the counts that
// the values reach next), so that it runs while the decoder's arithmetic
// for pos is in flight; model_advance does it otherwise.
void model_ahead(gap_model* m, uint32_t pos);
// Requires target < total. Notes the entry it finds, which model_advance
// then need not look up.
uint32_t model_find(gap_model* m, uint32_t target, uint32_t* low, uint32_t* high);
// The slice of a known value, for the encoder; low == high when its
// frequency is 0.
void model_slice(const gap_model* m, uint32_t s, uint32_t* low, uint32_t* high);
void model_advance(gap_model* m, uint32_t pos, uint32_t s);

// Sets the calling thread's single- and double-precision arithmetic to
// round toward zero (see round_toward_zero in cpu_features.h) and lets the
// build divide without a correction (the fastest kernels, exact only in
// that mode), until model_restore_rounding gives back the mode returned
// here. The per-position calls in between must run on this thread and
// nothing may change the mode meanwhile. Without it the model divides with
// kernels that are exact in any mode; the results are the same either way.
unsigned model_round_toward_zero(gap_model* m);
void model_restore_rounding(gap_model* m, unsigned saved);

#endif
