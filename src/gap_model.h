// Gap-length model: gives each of the 256 byte values a frequency at every
// position from the hazard of its current gap (positions since it last
// occurred), using a histogram of gap lengths over the whole sequence that
// it consumes as positions are decoded.
//
// It owns the per-value tables; the histogram buffer is the caller's and is
// decremented in place. All arithmetic is exact integer arithmetic.
//
// The trap: nothing here checks the histogram while decoding. Every division
// is defined only because the counts add up to N (histogram_is_valid) and
// because each decoded value had a nonzero frequency; both must be ensured
// before and during the run by the caller.
#ifndef QZ_GAP_MODEL_H
#define QZ_GAP_MODEL_H

#include <cstdint>

// The frequency of a weight of exactly 1; 256 values of at most FREQ_SCALE
// keep every total within 2^30, which the range decoder needs.
constexpr uint32_t FREQ_SCALE = 4194304;
constexpr uint32_t SYMBOL_COUNT = 256;
constexpr uint32_t CUM_FREQ_SIZE = SYMBOL_COUNT + 1;

struct gap_model {
    uint32_t* gap_count;  // N entries: positions not yet decoded whose gap is k
    uint32_t symbol_total;
    int32_t last_pos[SYMBOL_COUNT];  // -1 before the value's first occurrence
    // tail_count[c] = sum of gap_count[k] for k >= gap of c. Kept
    // incrementally; it equals that sum only because the counts add up to N.
    int32_t tail_count[SYMBOL_COUNT];
    uint32_t positions_left;
};

// True when the n counts add up to n (summed in 64 bits). This is the guard
// that keeps every division of build_cum_freq defined: with it, and a valid
// target at every position, tail >= count >= 1 wherever a count is nonzero.
bool histogram_is_valid(const uint32_t* gap_count, uint32_t n);

// The 64-bit sum of the n counts, for messages.
uint64_t histogram_sum(const uint32_t* gap_count, uint32_t n);

void model_start(gap_model* m, uint32_t* gap_count, uint32_t n);

// Fills cum_freq[0..256] for pos; cum_freq[256] is the total, at most 2^30.
// Value c's frequency is floor(count * FREQ_SCALE / tail) for the count and
// tail of its current gap, or 0 when the count is 0.
void build_cum_freq(const gap_model* m, uint32_t pos, uint32_t* cum_freq);

// The value s with cum_freq[s] <= target < cum_freq[s+1], by a linear search.
// Requires target < cum_freq[256]: the search stops only then.
uint32_t find_symbol(const uint32_t* cum_freq, uint32_t target);

// Accounts for value s decoded at pos. s must have had a nonzero frequency.
void model_update(gap_model* m, uint32_t pos, uint32_t s);

// The gap of every position of data, as a histogram of data's length: the
// histogram the model expects for that sequence.
void histogram_of(const uint8_t* data, uint32_t n, uint32_t* gap_count);

#endif
