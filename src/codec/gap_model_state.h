// The fast model's state: its layout, and the invariants that make it give
// the plain model's tables while doing per position only what the values
// that can occur need. For the core's own modules (the coding loops, the
// kernels) and the tests; callers outside the core use gap_model.h.
//
// Notation, at the position pos that the next model_build will build:
//   C(g)   = gap_count[g], the positions not yet decoded whose gap is g;
//   T(g)   = C(g) + C(g + 1) + ... + C(N - 1), the tail from g;
//   G(l)   = pos - l - 1, the gap at pos of a value last seen at l (l = -1
//            before its first occurrence, so an unseen value has gap pos);
//   F(g)   = floor(C(g) * FREQ_SCALE / T(g)), or 0 when C(g) = 0: the
//            frequency of every value whose gap is g.
// A value's frequency depends only on its gap, and counts only ever fall:
// - every value not seen yet has gap pos, so one shared count, tail and
//   frequency serve them all;
// - a seen value with C = 0 at every gap it passes through before the
//   epoch ends has frequency 0 throughout: it is asleep, costs nothing per
//   position, and its tail is put right from a log of the epoch's decoded
//   gaps when the epoch ends.
// The per-position work runs over the awake values only, kept densely in
// value order. At every epoch's start (EPOCH positions, or LONG_EPOCH when
// hardly any would sleep) and after a first occurrence the seen values are
// split again.
//
// The trap: most of the awake state is deliberately stale between
// positions (tails one step behind, a consumption pending, copies of counts
// gathered ahead); each invariant below says exactly how stale, and
// model_check (gap_model_testing.h) recomputes every one of them.
#ifndef QZ_GAP_MODEL_STATE_H
#define QZ_GAP_MODEL_STATE_H

#include <cstdint>

#include "gap_model.h"

// index_of and awake_of for a value without an entry there.
constexpr uint16_t NO_ENTRY = 0xFFFF;
// Positions between two splits into awake and asleep values: long enough to
// spread the split's cost, short enough that few values with counts of 0
// stay awake through an epoch.
constexpr uint32_t EPOCH = 96;
// At most this many values asleep at a split, and they are woken instead,
// for an epoch of LONG_EPOCH positions with every seen value awake: sleeping
// that few saves less than the splits cost.
constexpr uint32_t FEW_ASLEEP = 16;
constexpr uint32_t LONG_EPOCH = 32 * EPOCH;
// The entry past the awake ones and their padding that takes what is meant
// for none.
constexpr uint32_t SPARE_ENTRY = SYMBOL_COUNT;
// Positions served by one gather of counts: a 16-byte load an entry, four
// entries to a 4 x 4 transpose.
constexpr uint32_t AHEAD = 4;
// How far back the model remembers which value was decoded where.
constexpr uint32_t RECENT = 1u << 16;
// With N below this, every count and tail is exact in single precision, and
// the vector quotient needs a correction in one direction only, or none when
// the division rounds toward zero.
constexpr uint32_t SMALL_TAILS = 1u << 24;

// The model's ways of computing F from a count and a tail (scaled_quotient
// below, gap_model_plain.h and gap_model_avx2.h say why each is exact, and
// where).
enum quotient_kernel {
    QUOTIENTS_PLAIN,
    QUOTIENTS_PLAIN_TRUNCATING,
    QUOTIENTS_AVX2,
    QUOTIENTS_AVX2_SMALL_TAILS,
    QUOTIENTS_AVX2_TRUNCATING
};

inline uint32_t round_up8(uint32_t k) { return (k + 7) & ~7u; }

// Entry j's copy of a count in the first of its group's AHEAD vectors:
// AHEAD * 8 * (j / 8) + j % 8; the copy for the position i later is 8 * i
// further on.
inline uint32_t ahead_slot(uint32_t j) { return j + (AHEAD - 1) * (j & ~7u); }

struct gap_model {
    uint32_t* gap_count;  // C, N entries, the caller's
    uint32_t symbol_total;
    // positions_left = N - pos.
    uint32_t positions_left;
    // unseen_tail = T(pos) while a value is unseen (seen < 256). Tails are
    // kept incrementally and equal those sums only because the counts add
    // up to N; unsigned, so that a broken histogram wraps instead of
    // overflowing.
    uint32_t unseen_tail;
    bool use_avx2;     // chosen once, from the processor
    bool small_tails;  // N < SMALL_TAILS: every count and tail too
    bool truncating;   // the divisions round toward zero (model_round_toward_zero)

    // Seen values, ascending: index_of[seen_value[k]] = k. For an asleep
    // value seen_last[k] is its latest position and
    //   seen_tail[k] - (epoch_log entries below seen_last[k]) = T(G(seen_last[k]));
    // for an awake one both are stale and its awake entry holds them.
    uint32_t seen;
    uint16_t index_of[SYMBOL_COUNT];  // value -> seen entry, or NO_ENTRY
    uint32_t seen_value[SYMBOL_COUNT];
    uint32_t seen_last[SYMBOL_COUNT];
    uint32_t seen_tail[SYMBOL_COUNT];

    // The epoch ends before epoch_end. epoch_log[i], i < epoch_length, is
    // the latest position before its occurrence of the value decoded at the
    // epoch's i-th position (-1 for a first occurrence): a value decoded at
    // gap g consumed a position beyond the gap of every value whose latest
    // position is above pos - g - 1. Asleep entries i < asleep: the value of
    // seen entry asleep_seen[i], with asleep_last[i] = its seen_last and
    //   C(G(asleep_last[i]) + d) = 0 for 0 <= d < epoch_end - pos.
    uint32_t epoch_end;
    uint32_t asleep;
    uint32_t asleep_seen[SYMBOL_COUNT];
    alignas(32) int32_t asleep_last[SYMBOL_COUNT];
    alignas(32) uint32_t asleep_drop[SYMBOL_COUNT];  // scratch for the end of the epoch
    uint32_t epoch_length;
    alignas(32) int32_t epoch_log[EPOCH];

    // Awake entries j < awake, ascending by value: awake_of[awake_value[j]]
    // = j, awake_seen[j] its seen entry, awake_last[j] its latest position.
    // Padded with entries of count 0 up to a multiple of 8 (latest position
    // that of the split - 1, copies 0: they add nothing, nothing selects
    // them). Seen = awake + asleep, except from a first occurrence to the
    // split at the next position, when no entry is awake or asleep.
    uint32_t awake;
    uint16_t awake_of[SYMBOL_COUNT];  // value -> awake entry, or NO_ENTRY
    alignas(32) uint32_t awake_seen[SYMBOL_COUNT];
    alignas(32) uint32_t awake_value[SYMBOL_COUNT];
    alignas(32) uint32_t awake_last[SYMBOL_COUNT + 8];  // SPARE_ENTRY's is UINT32_MAX
    // The awake tails, one step behind so that the update after a position
    // touches no awake entry but the decoded one. Between positions
    //   awake_tail[j] - (awake_last[j] > pending_last) = T(G(awake_last[j])),
    // pending_last being the previous latest position of the value decoded
    // last (which consumed a position beyond the gap of exactly the entries
    // seen since), INT32_MAX when nothing is pending. The build takes the
    // pending consumption and the count it used off at once: after
    // model_build(pos),
    //   awake_tail[j] + C(G(awake_last[j])) = T(G(awake_last[j])).
    alignas(32) uint32_t awake_tail[SYMBOL_COUNT];
    int32_t pending_last;

    // What model_build computed for built_pos; model_find and model_advance
    // use it, which is exact because nothing changes C in between.
    uint32_t built_pos;
    uint32_t gathered_pos;
    uint32_t total;
    uint32_t unseen_count;  // C(pos), or 0 once every value is seen
    uint32_t unseen_freq;
    // With unseen_freq == 0 only awake values have slices and the search
    // runs over the awake entries; otherwise over the full table in cum_freq.
    bool full_table;
    uint32_t found_entry;  // the awake entry model_find found, or NO_ENTRY
    // Copies of the counts the awake entries reach, kept current, for the
    // positions q from count_pos that they serve, 0 for the padding:
    // - the AVX2 path gathers them every AHEAD positions for count_pos ..
    //   count_pos + AHEAD - 1 (count_pos <= pos < count_pos + AHEAD between
    //   positions), and for each such q >= pos below N
    //     awake_ahead[8 * (q - count_pos) + ahead_slot(j)] = C(q - awake_last[j] - 1),
    //   so that the build loads each group's eight copies for its position
    //   as one vector;
    // - the plain path gathers one an entry at every position (count_pos =
    //   pos between positions): awake_next[j] = C(pos - awake_last[j] - 1),
    //   contiguous, so that the compiler's vectors load them as they are
    //   (the AVX2 layout makes its plain loops 25 to 40% slower).
    // Each decoded value consumes one count, and at most one copy for each
    // position served is of that count: the update takes one off it, finding
    // its entry through recent.
    uint32_t count_pos;
    alignas(32) uint32_t awake_next[SYMBOL_COUNT + 8];
    alignas(32) uint32_t awake_ahead[AHEAD * (SYMBOL_COUNT + 8)];
    // Which entries of the last group of eight are real (all ones) and which
    // padding (0).
    alignas(32) uint32_t last_real[8];
    // The values decoded at the latest RECENT positions, at pos % RECENT.
    uint8_t recent[RECENT];
    // After model_build(pos): awake_freq[j] = F(G(awake_last[j])), and
    // awake_base[v] = awake_freq[0] + ... + awake_freq[8v - 1]; from the last
    // group on, up to a multiple of eight groups, the total of the awake
    // entries.
    alignas(32) uint32_t awake_freq[SYMBOL_COUNT];
    alignas(32) uint32_t awake_base[SYMBOL_COUNT / 8];
    alignas(32) uint32_t cum_freq[CUM_FREQ_SIZE + 7];
};

// ---------------------------------------------------------------------------
// Values the state gives through its invariants, for the model's logic and
// for the tests' views of it (gap_model_testing.cpp, model_check.cpp).

// floor(count * FREQ_SCALE / tail), or 0 when count is 0. Requires
// count <= tail. The product has at most 51 bits and the tail at most 29, so
// both are exact doubles, and the truncated double quotient is the floor
// under any rounding: an integer k at or under the exact quotient x is
// representable, so rounding never goes below it; and when x is not an
// integer, k + 1 - x is at least 1 / tail > 2^-29, while x <= 2^22 puts one
// unit in the last place of x at 2^-31 or less, so rounding never reaches
// k + 1. A tail of 0 comes only with a count of 0 (the vector kernels divide
// it as 1). On x86-64 this is SSE2 arithmetic, which the x87 control word
// that the decoder sets does not reach.
inline uint32_t scaled_quotient(uint32_t count, uint32_t tail) {
    if (count == 0) return 0;
    return uint32_t(double(count) * double(FREQ_SCALE) / double(tail));
}

// C(pos) while a value is unseen, else 0.
inline uint32_t unseen_count_at(const gap_model* m, uint32_t pos) {
    return m->seen < SYMBOL_COUNT ? m->gap_count[pos] : 0;
}

// How many values decoded in this epoch had been waiting longer than a value
// whose latest position is last: each of them consumed a position beyond
// that value's gap.
inline uint32_t logged_below(const gap_model* m, uint32_t last) {
    uint32_t k = 0;
    for (uint32_t i = 0; i < m->epoch_length; i++) k += m->epoch_log[i] < int32_t(last);
    return k;
}

// An awake entry's tail between positions, with the consumption still
// pending taken off.
inline uint32_t awake_tail_of(const gap_model* m, uint32_t j) {
    return m->awake_tail[j] - (int32_t(m->awake_last[j]) > m->pending_last);
}

#endif
