// Gap-length model: gives each of the 256 byte values a frequency at every
// position from the hazard of its current gap (positions since it last
// occurred), using a histogram of gap lengths over the whole sequence that
// it consumes as positions are decoded.
//
// It owns the per-value state; the histogram buffer is the caller's and is
// decremented in place. All results are exact integers.
//
// A value's frequency depends only on its gap, and counts only ever fall:
// - every value not seen yet has gap pos, so one shared count, tail and
//   frequency;
// - a seen value whose counts are 0 for all the gaps it passes through in
//   the next EPOCH positions has frequency 0 throughout, and its tail loses
//   exactly one for each decoded value that had been waiting longer. Such a
//   value is "asleep": it costs nothing per position, and its tail is put
//   right from a log of the epoch's decoded gaps when the epoch ends.
// The per-position work runs over the "awake" values only, kept densely in
// value order. Every EPOCH positions (and at a value's first occurrence) the
// seen values are split again; when hardly any would sleep, all are woken
// for a LONG_EPOCH instead. So the work per position follows the number of
// values whose counts are not 0 nearby, never N.
//
// The trap: nothing here checks the histogram while decoding. Every division
// is defined, and the split is right, only because the counts add up to N
// (histogram_is_valid) and each decoded value had a nonzero frequency; both
// must be ensured before and during the run by the caller.
#ifndef QZ_GAP_MODEL_H
#define QZ_GAP_MODEL_H

#include <cstdint>

// The frequency of a weight of exactly 1; 256 values of at most FREQ_SCALE
// keep every total within 2^30, which the range decoder needs.
constexpr uint32_t FREQ_SCALE = 4194304;
constexpr uint32_t SYMBOL_COUNT = 256;
constexpr uint32_t CUM_FREQ_SIZE = SYMBOL_COUNT + 1;
// index_of and awake_of for a value without an entry there.
constexpr uint16_t NO_ENTRY = 0xFFFF;
// Positions between two splits into awake and asleep values: long enough to
// spread the split's cost, short enough that few values with counts of 0
// stay awake through an epoch.
constexpr uint32_t EPOCH = 96;
// At most this many values asleep at a split, and they are woken instead,
// for an epoch of LONG_EPOCH positions with every seen value awake.
constexpr uint32_t FEW_ASLEEP = 16;
constexpr uint32_t LONG_EPOCH = 32 * EPOCH;
constexpr uint32_t SPARE_ENTRY = SYMBOL_COUNT;
// Positions served by one gather of counts in the AVX2 path.
constexpr uint32_t AHEAD = 4;
// How far back the model remembers which value was decoded where.
constexpr uint32_t RECENT = 1u << 16;

struct gap_model {
    uint32_t* gap_count;  // N entries: positions not yet decoded whose gap is k
    uint32_t symbol_total;
    uint32_t positions_left;
    // Tails are sums of gap_count[k] for k >= the value's gap, kept
    // incrementally; they equal those sums only because the counts add up to
    // N. Unsigned so that a broken histogram wraps instead of overflowing.
    uint32_t unseen_tail;  // shared by every value not seen yet (gap pos)
    bool use_avx2;         // chosen once, from the processor
    bool small_tails;      // N < SMALL_TAILS: every count and tail too
    bool truncating;       // the divisions round toward zero (model_round_toward_zero)

    // Seen values, ascending. For an awake value seen_last and seen_tail are
    // stale during an epoch (its awake entry holds them); for an asleep one
    // seen_tail misses the decrements in epoch_log.
    uint32_t seen;
    uint16_t index_of[SYMBOL_COUNT];  // value -> seen entry, or NO_ENTRY
    uint32_t seen_value[SYMBOL_COUNT];
    uint32_t seen_last[SYMBOL_COUNT];  // position of the latest occurrence
    uint32_t seen_tail[SYMBOL_COUNT];

    // The epoch: it ends before epoch_end. epoch_log[i] is the latest
    // position before its occurrence of the value decoded at the epoch's
    // i-th position (-1 for a first occurrence): an asleep value with latest
    // position L loses one from its tail for each logged value below L.
    uint32_t epoch_end;
    uint32_t asleep;
    uint32_t asleep_seen[SYMBOL_COUNT];  // the seen entries asleep
    alignas(32) int32_t asleep_last[SYMBOL_COUNT];
    alignas(32) uint32_t asleep_drop[SYMBOL_COUNT];  // scratch for the end of the epoch
    uint32_t epoch_length;
    alignas(32) int32_t epoch_log[EPOCH];

    // Awake values, ascending, padded with entries of count 0 up to a
    // multiple of 8 (they add nothing and nothing selects them).
    uint32_t awake;
    uint16_t awake_of[SYMBOL_COUNT];  // value -> awake entry, or NO_ENTRY
    alignas(32) uint32_t awake_seen[SYMBOL_COUNT];   // its seen entry
    alignas(32) uint32_t awake_value[SYMBOL_COUNT];
    // Past the entries and the padding, SPARE_ENTRY (its latest position
    // UINT32_MAX and its copies never read) takes what is meant for none.
    alignas(32) uint32_t awake_last[SYMBOL_COUNT + 8];  // the split's position - 1 for the padding
    // Between positions an awake tail is kept one step behind: the build
    // takes the count it used off it at once, but the one that the decoded
    // value consumed beyond the entry's gap (when the entry's latest
    // position is after pending_last, that value's previous one) is taken
    // off by the next build, which has to read the tail anyway. So the
    // update after a position touches no awake entry but the decoded one.
    alignas(32) uint32_t awake_tail[SYMBOL_COUNT];
    int32_t pending_last;  // INT32_MAX when nothing is pending

    // What model_build computed for built_pos; model_find and model_advance
    // use it, which is exact because nothing changes gap_count in between.
    uint32_t built_pos;
    uint32_t gathered_pos;
    uint32_t total;
    uint32_t unseen_count;  // gap_count[pos]
    uint32_t unseen_freq;
    // With unseen_freq == 0 only awake values have slices and the search
    // runs over the awake entries; otherwise over the full table in cum_freq.
    bool full_table;
    uint32_t found_entry;  // the awake entry model_find found, or NO_ENTRY
    // Copies of the counts the awake entries reach, gathered ahead: the
    // plain path keeps one an entry, in awake_next, for count_pos; the AVX2
    // path AHEAD an entry, for count_pos .. count_pos + AHEAD - 1, gathered
    // every AHEAD positions and kept as one vector of eight entries for
    // each position served: the copy of entry j for count_pos + i is
    // awake_ahead[AHEAD * 8 * (j / 8) + 8 * i + j % 8]. Each decoded value
    // consumes one count, and at most one copy for each position served is
    // of that count: the update takes one off them itself, finding their
    // entries through recent.
    uint32_t count_pos;
    alignas(32) uint32_t awake_next[SYMBOL_COUNT + 8];
    alignas(32) uint32_t awake_ahead[AHEAD * (SYMBOL_COUNT + 8)];
    // Which entries of the last group of eight are real (all ones) and which
    // padding (0).
    alignas(32) uint32_t last_real[8];
    // The values decoded at the latest RECENT positions, at pos % RECENT.
    uint8_t recent[RECENT];
    alignas(32) uint32_t awake_freq[SYMBOL_COUNT];
    // awake_base[v]: the sum of the frequencies of entries 0 .. 8v-1; from
    // the last group on, up to a multiple of eight groups, the total.
    alignas(32) uint32_t awake_base[SYMBOL_COUNT / 8];
    alignas(32) uint32_t cum_freq[CUM_FREQ_SIZE + 7];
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
// tail of its current gap, or 0 when the count is 0. Called between
// positions (not between model_build and model_advance).
void build_cum_freq(const gap_model* m, uint32_t pos, uint32_t* cum_freq);

// The value s with cum_freq[s] <= target < cum_freq[s+1]: the number of
// entries cum_freq[1..256] that are at most target. Requires
// target < cum_freq[256].
uint32_t find_symbol(const uint32_t* cum_freq, uint32_t target);

// Accounts for value s decoded at pos. s must have had a nonzero frequency.
void model_update(gap_model* m, uint32_t pos, uint32_t s);

// The decoder's path through one position, in this order:
//   total = model_build(m, pos);
//   s = model_find(m, target, &low, &high);   (or model_slice for a known s)
//   model_advance(m, pos, s);
// with the same results as build_cum_freq, find_symbol (low = cum_freq[s],
// high = cum_freq[s+1]) and model_update, but without the 257-entry table:
// the build brings the awake tails up to pos as it reads them, the counts
// the awake values reach next are gathered ahead (model_ahead, below), and
// the update touches the decoded value's entry alone. model_build again for
// the same pos returns the same total.
uint32_t model_build(gap_model* m, uint32_t pos);
// Requires target < total. Notes the entry it finds, which model_advance
// then need not look up.
uint32_t model_find(gap_model* m, uint32_t target, uint32_t* low, uint32_t* high);
void model_slice(const gap_model* m, uint32_t s, uint32_t* low, uint32_t* high);
void model_advance(gap_model* m, uint32_t pos, uint32_t s);
// Optional, between model_build(m, pos) and model_advance(m, pos, s): the
// part of the update that does not need s (gathering the counts that the
// awake values reach next), so that the decoder can have it done while its
// own arithmetic for pos is in flight. model_advance does it otherwise.
void model_ahead(gap_model* m, uint32_t pos);

// Sets the calling thread's arithmetic to round toward zero (SSE on
// x86-64, see round_toward_zero) and lets the model's build divide in
// single precision without a correction (the fastest kernels, exact only
// in that mode), until model_restore_rounding gives back the
// mode returned here. The per-position calls in between must run on this
// thread and nothing may change the mode meanwhile. Without it the model
// divides with kernels that are exact in any mode; the results are the
// same either way.
unsigned model_round_toward_zero(gap_model* m);
void model_restore_rounding(gap_model* m, unsigned saved);

// With N below this, every count and tail is exact in single precision,
// and the vector quotient needs a correction in one direction only, or none
// when the division rounds toward zero.
//
// The rounding mode is the thread's; see model_round_toward_zero.
constexpr uint32_t SMALL_TAILS = 1u << 24;
enum quotient_kernel {
    QUOTIENTS_PLAIN,
    QUOTIENTS_PLAIN_TRUNCATING,
    QUOTIENTS_AVX2,
    QUOTIENTS_AVX2_SMALL_TAILS,
    QUOTIENTS_AVX2_TRUNCATING
};

// floor(count[j] * FREQ_SCALE / tail[j]) for j < n, or 0 where the count is
// 0, with one of the model's kernels: eight at a time with AVX2 (when the
// processor has it), one at a time otherwise. Requires count[j] <= tail[j]
// < 2^30, and tail[j] < SMALL_TAILS for the truncating and small-tail
// kernels. The AVX2 and small-tail kernels divide in the thread's rounding
// mode (to nearest or toward zero); the truncating ones set toward zero for
// the call themselves.
void scaled_quotients(const uint32_t* count, const uint32_t* tail, uint32_t n, uint32_t* out, quotient_kernel kernel);

// A value's state as the plain model keeps it: its latest position (-1
// before it first occurs) and its tail.
int32_t model_last_pos(const gap_model* m, uint32_t c);
uint32_t model_tail(const gap_model* m, uint32_t c);

// The gap of every position of data, as a histogram of data's length: the
// histogram the model expects for that sequence.
void histogram_of(const uint8_t* data, uint32_t n, uint32_t* gap_count);

#endif
