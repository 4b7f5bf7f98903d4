// The fast model's logic: the split into awake and asleep values, the
// build, the search and the update, on kernels in a plain version that the
// compiler puts in SSE2 or NEON lanes (gap_model_plain.h) and an AVX2 one
// (gap_model_avx2.h); gap_model_state.h has the invariants each step keeps.
#include "gap_model.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <climits>
#include <cstring>

#include "common/cpu_features.h"
#include "gap_model_avx2.h"
#include "gap_model_plain.h"
#include "gap_model_state.h"
#include "gap_model_testing.h"

// Out of line, so that both checks of a run (the program's own, which
// reports the sum, and decode_run's) use this one vectorised copy: inlined
// into the program, the second was left a scalar loop.
__attribute__((noinline)) uint64_t histogram_sum(const uint32_t* gap_count, uint32_t n) {
    uint64_t sum = 0;
    for (uint32_t k = 0; k < n; k++) sum += gap_count[k];
    return sum;
}

bool histogram_is_valid(const uint32_t* gap_count, uint32_t n) { return histogram_sum(gap_count, n) == n; }

void model_start(gap_model* m, uint32_t* gap_count, uint32_t n) {
    std::memset(m, 0, sizeof *m);
    m->gap_count = gap_count;
    m->symbol_total = n;
    m->positions_left = n;
    m->unseen_tail = n;
    m->use_avx2 = cpu_has_avx2();
    m->small_tails = n < SMALL_TAILS;
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) m->index_of[c] = m->awake_of[c] = NO_ENTRY;
    m->epoch_end = 0;  // the first build splits
    for (uint32_t i = 0; i < EPOCH; i++) m->epoch_log[i] = INT32_MAX;
    m->built_pos = m->gathered_pos = m->count_pos = UINT32_MAX;
    m->pending_last = INT32_MAX;
    m->awake_last[SPARE_ENTRY] = UINT32_MAX;  // no position
}

// gap_count (n entries) = the gaps of positions from .. n-1, last[v] being
// the latest position of v before from (-1 for none); last is moved on to
// n.
static void count_gaps(const uint8_t* data, uint32_t n, uint32_t from, int64_t* last, uint32_t* gap_count) {
    for (uint32_t k = 0; k < n; k++) gap_count[k] = 0;
    for (uint32_t p = from; p < n; p++) {
        gap_count[p - last[data[p]] - 1] += 1;
        last[data[p]] = p;
    }
}

void model_start_at(gap_model* m, uint32_t* gap_count, uint32_t n, const uint8_t* data, uint32_t from) {
    assert(from <= n);
    model_start(m, gap_count, n);
    int64_t last[SYMBOL_COUNT];
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) last[c] = -1;
    for (uint32_t p = 0; p < from; p++) last[data[p]] = p;
    {
        int64_t at[SYMBOL_COUNT];
        std::memcpy(at, last, sizeof at);
        count_gaps(data, n, from, at, gap_count);
    }
    m->positions_left = n - from;
    uint32_t from_recent = from > RECENT ? from - RECENT : 0;
    for (uint32_t p = from_recent; p < from; p++) m->recent[p % RECENT] = data[p];
    // The seen values in value order, each with the tail from its gap at
    // from, T(from - last - 1): one walk down the histogram, summing, meets
    // the gaps in descending order, which is ascending latest position.
    uint32_t order[SYMBOL_COUNT], seen = 0;
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++)
        if (last[c] >= 0) {
            m->index_of[c] = uint16_t(seen);
            m->seen_value[seen] = c;
            m->seen_last[seen] = uint32_t(last[c]);
            order[seen] = seen;
            seen++;
        }
    m->seen = seen;
    std::sort(order, order + seen, [m](uint32_t a, uint32_t b) { return m->seen_last[a] < m->seen_last[b]; });
    // An unseen value's gap, from, is above every seen one's.
    uint32_t tail = 0, g = n;  // tail = T(g)
    while (g > from) tail += gap_count[--g];
    m->unseen_tail = tail;
    for (uint32_t i = 0; i < seen; i++) {
        uint32_t k = order[i], gap = from - m->seen_last[k] - 1;
        while (g > gap) tail += gap_count[--g];
        m->seen_tail[k] = tail;
    }
    // No value awake or asleep, the log empty: the first build splits.
    m->epoch_end = from;
}

// Single precision is evaluated as itself, not wider, so that a division
// in float is one rounding.
constexpr bool FLOAT_IS_SINGLE = FLT_EVAL_METHOD == 0;

// Whether a single-precision division rounds toward zero now: 1 / 3 lies
// below the nearest float (0x3EAAAAAB), so toward zero it gives the one
// under that. Some emulators (valgrind among them) ignore the rounding mode
// and give the nearest; the model then keeps kernels with a correction.
// Scalar and vector divisions follow the same control word.
static bool divisions_truncate() {
    volatile float one = 1.0f, three = 3.0f;
    float q = one / three;
    uint32_t bits;
    std::memcpy(&bits, &q, sizeof bits);
    return bits == 0x3EAAAAAAu;
}

// ---------------------------------------------------------------------------
// Kernels over the awake entries 0 .. round_up8(awake)-1, each a whole step
// of a position: the plain version (gap_model_plain.h) or the AVX2 one.

// The copies of the counts the awake entries reach at q, one of the
// positions they serve, as an array indexed by copy_slot; those for q + 1
// follow copy_step entries further on.
static uint32_t* copies_at(gap_model* m, uint32_t q) {
    if (!m->use_avx2) return m->awake_next;
    assert(q - m->count_pos < AHEAD);
    return m->awake_ahead + 8 * (q - m->count_pos);
}
static uint32_t copy_step(const gap_model* m) { return m->use_avx2 ? 8 : 0; }
static uint32_t copy_slot(bool avx2, uint32_t j) { return avx2 ? ahead_slot(j) : j; }

// The AVX2 copies for the AHEAD positions from q0, one count at a time: at
// a split, and at the end of the run, where whole loads would pass the end of
// the histogram (positions past it get 0). The padding's are 0. Requires
// every real entry's latest position to be before q0.
static void fill_ahead(gap_model* m, uint32_t q0) {
    for (uint32_t j = 0; j < round_up8(m->awake); j++) {
        for (uint32_t i = 0; i < AHEAD; i++) {
            uint32_t q = q0 + i;
            bool real = j < m->awake && q < m->symbol_total;
            m->awake_ahead[ahead_slot(j) + 8 * i] = real ? m->gap_count[q - m->awake_last[j] - 1] : 0;
        }
    }
}

static uint32_t awake_build(gap_model* m, uint32_t pos) {
#if QZ_HAVE_AVX2
    if (m->use_avx2) {
        if (m->truncating) return awake_build_avx2<QUOTIENTS_AVX2_TRUNCATING>(m, pos);
        if (m->small_tails) return awake_build_avx2<QUOTIENTS_AVX2_SMALL_TAILS>(m, pos);
        return awake_build_avx2<QUOTIENTS_AVX2>(m, pos);
    }
#endif
    (void)pos;
    return m->truncating ? awake_build_plain<true>(m) : awake_build_plain<false>(m);
}

static uint32_t awake_find(const gap_model* m, uint32_t target, uint32_t* low, uint32_t* high) {
#if QZ_HAVE_AVX2
    if (m->use_avx2) return awake_find_avx2(m, target, low, high);
#endif
    return awake_find_plain(m, target, low, high);
}

// The sum of the frequencies of the awake entries before entry j.
static uint32_t awake_before(const gap_model* m, uint32_t j) {
    if (j >= round_up8(m->awake)) return m->total;
    // All eight of the group, those from j on masked off: no branch on
    // where j lies in its group.
    const uint32_t* group = m->awake_freq + (j & ~7u);
    uint32_t sum = m->awake_base[j / 8];
    for (uint32_t i = 0; i < 8; i++) sum += group[i] & (0u - uint32_t(i < (j & 7)));
    return sum;
}

static uint32_t count_at_most(const gap_model* m, const uint32_t* v, uint32_t n, uint32_t target) {
#if QZ_HAVE_AVX2
    if (m->use_avx2) return count_at_most_avx2(v, n, target);
#endif
    (void)m;
    return count_at_most_plain(v, n, target);
}

void scaled_quotients(const uint32_t* count, const uint32_t* tail, uint32_t n, uint32_t* out, quotient_kernel kernel) {
    bool truncating = kernel == QUOTIENTS_PLAIN_TRUNCATING || kernel == QUOTIENTS_AVX2_TRUNCATING;
    unsigned saved = truncating ? round_toward_zero() : 0;
    uint32_t j = 0;
#if QZ_HAVE_AVX2
    if (cpu_has_avx2()) {
        if (kernel == QUOTIENTS_AVX2_TRUNCATING)
            j = scaled_quotients_avx2<QUOTIENTS_AVX2_TRUNCATING>(count, tail, n, out);
        else if (kernel == QUOTIENTS_AVX2_SMALL_TAILS)
            j = scaled_quotients_avx2<QUOTIENTS_AVX2_SMALL_TAILS>(count, tail, n, out);
        else if (kernel == QUOTIENTS_AVX2)
            j = scaled_quotients_avx2<QUOTIENTS_AVX2>(count, tail, n, out);
    }
#endif
    // The rest one at a time: in single precision for the truncating
    // kernels, which need the mode set above, in double otherwise.
    for (; j < n; j++)
        out[j] = truncating ? truncating_quotient(count[j], int32_t(tail[j])) : scaled_quotient(count[j], tail[j]);
    if (truncating) restore_rounding(saved);
}

// The copies of the counts the awake entries reach at pos + 1, as of before
// pos consumes one: with AVX2 from a gather of AHEAD counts an entry every
// AHEAD positions (the copies already serve pos + 1 in between), else from
// a gather of one count an entry. At the last position nothing follows.
static void gather_next(gap_model* m, uint32_t pos) {
    if (pos + 1 >= m->symbol_total) {
        m->count_pos = pos + 1;
        return;
    }
#if QZ_HAVE_AVX2
    if (m->use_avx2) {
        if (pos + 1 - m->count_pos < AHEAD) return;
        if (pos + AHEAD <= m->symbol_total)
            gather_ahead_avx2(m, pos);
        else
            fill_ahead(m, pos + 1);
        m->count_pos = pos + 1;
        return;
    }
#endif
    gather_next_plain(m, pos);
    m->count_pos = pos + 1;
}

// The decoded value, whose previous occurrence was at last_s, consumed a
// count at pos: that of the gap pos - last_s - 1. The copy of it that serves
// a later position q (from pos + 1 to before end) belongs to the entry whose
// latest position is l = q - (pos - last_s), if that entry is awake: it
// loses one too.
//
// Whether there is one is a coin toss from position to position, so there
// is no branch on it: the value decoded at l names a candidate entry (its
// awake entry, or else SPARE_ENTRY), and the candidate's copy loses whether
// its latest position is l, 0 or 1. A value not awake has no entry with
// that latest position (positions are unique); l at pos or later matches
// nothing yet.
static void take_consumed_copies(gap_model* m, uint32_t pos, int32_t last_s, uint32_t end) {
    uint32_t l = uint32_t(last_s) + 1;  // for q = pos + 1
    // Further back than recent reaches: the entries are scanned instead.
    bool far = int32_t(pos - l) >= int32_t(RECENT);
    uint32_t* copies = copies_at(m, pos + 1);
    uint32_t step = copy_step(m), served = end - (pos + 1);
    // From l = pos on (a gap of 0 at q), no entry has that latest position.
    uint32_t gap_s = pos - uint32_t(last_s) - 1;
    if (served > gap_s) served = gap_s;
    bool avx2 = m->use_avx2;
    for (uint32_t i = 0; i < served; i++, l++, copies += step) {
        uint32_t j = SPARE_ENTRY;
        if (__builtin_expect(far, 0)) {
            for (uint32_t k = 0; k < m->awake; k++)
                if (m->awake_last[k] == l) j = k;
        } else {
            uint32_t k = m->awake_of[m->recent[l % RECENT]];
            if (k != NO_ENTRY) j = k;
        }
        copies[copy_slot(avx2, j)] -= m->awake_last[j] == l;
    }
}

// ---------------------------------------------------------------------------
// Awake and asleep values.

// Brings the seen entries up to date: awake state written back, the epoch's
// decrements applied to the asleep tails, the log emptied.
static void flush_epoch(gap_model* m) {
#if QZ_HAVE_AVX2
    if (m->use_avx2)
        asleep_drops_avx2(m);
    else
#endif
        asleep_drops_plain(m);
    for (uint32_t i = 0; i < m->asleep; i++) m->seen_tail[m->asleep_seen[i]] -= m->asleep_drop[i];
    for (uint32_t j = 0; j < m->awake; j++) {
        uint32_t k = m->awake_seen[j];
        m->seen_last[k] = m->awake_last[j];
        m->seen_tail[k] = awake_tail_of(m, j);
    }
    m->pending_last = INT32_MAX;
    m->epoch_length = 0;
    for (uint32_t i = 0; i < EPOCH; i++) m->epoch_log[i] = INT32_MAX;
}

// Whether any count from counts = gap_count + g on, up to EPOCH of them or
// the end of the histogram, is nonzero. The next split reads the window
// after this one: its cache lines are fetched now, so that they are in
// cache by then (the windows lie all over the histogram).
__attribute__((always_inline)) static inline bool window_has_count(const gap_model* m, const uint32_t* counts,
                                                                   uint32_t g, bool avx2) {
    (void)avx2;  // only the x86 build has a second version
    uint32_t left = m->symbol_total - g;
    if (left >= 2 * EPOCH) {
        for (uint32_t i = 0; i < EPOCH; i += 16) __builtin_prefetch(counts + EPOCH + i);
    }
    if (left < EPOCH) return any_count_plain(counts, left);
#if QZ_HAVE_AVX2
    if (avx2) return any_count_avx2(counts);
#endif
    return any_count_plain(counts, EPOCH);
}

// Sorts the seen entries at pos into awake and asleep ones, with the copies
// of the awake entries' counts serving pos on the plain path (split gives
// the AVX2 path its copies); inlined into a plain and an AVX2 version so
// that the window test is inlined too. With all_awake, every seen value is
// made awake without a look at its counts.
__attribute__((always_inline)) static inline void sort_entries(gap_model* m, uint32_t pos, bool avx2, bool all_awake) {
    uint32_t a = 0, z = 0;
    for (uint32_t k = 0; k < m->seen; k++) {
        uint32_t last = m->seen_last[k];
        uint32_t g = pos - last - 1;
        const uint32_t* counts = m->gap_count + g;
        if (!all_awake && !window_has_count(m, counts, g, avx2)) {
            m->asleep_seen[z] = k;
            m->asleep_last[z] = int32_t(last);
            z++;
            continue;
        }
        uint32_t c = m->seen_value[k];
        m->awake_of[c] = uint16_t(a);
        m->awake_seen[a] = k;
        m->awake_value[a] = c;
        m->awake_last[a] = last;
        m->awake_tail[a] = m->seen_tail[k];
        if (!avx2) m->awake_next[a] = counts[0];
        a++;
    }
    m->awake = a;
    m->asleep = z;
    m->count_pos = pos;
    for (; a % 8; a++) {
        // Latest just before the split: the gather reads inside the
        // histogram for it (from gap_count[0] at the split on), and clears
        // what it read. Its tail may fall below 0 and is divided as 1.
        m->awake_last[a] = pos - 1;
        m->awake_tail[a] = 1;
        m->awake_next[a] = 0;
    }
    for (uint32_t i = 0; i < 8; i++) m->last_real[i] = round_up8(m->awake) - 8 + i < m->awake ? ~0u : 0;
}

static void sort_entries_plain(gap_model* m, uint32_t pos, bool all_awake) { sort_entries(m, pos, false, all_awake); }
#if QZ_HAVE_AVX2
QZ_AVX2 static void sort_entries_avx2(gap_model* m, uint32_t pos, bool all_awake) {
    sort_entries(m, pos, true, all_awake);
}
#endif

static void sort_seen(gap_model* m, uint32_t pos, bool all_awake) {
    for (uint32_t j = 0; j < m->awake; j++) m->awake_of[m->awake_value[j]] = NO_ENTRY;
#if QZ_HAVE_AVX2
    if (m->use_avx2) return sort_entries_avx2(m, pos, all_awake);
#endif
    sort_entries_plain(m, pos, all_awake);
}

// Starts an epoch at pos: every seen value with a nonzero count at some gap
// it reaches before epoch_end is awake, in value order.
//
// When only a few values would sleep (as when all 256 values are in play),
// sleeping saves less than the splits cost: then every seen value is made
// awake, nothing needs the epoch log, and the epoch runs LONG_EPOCH
// positions.
static void split(gap_model* m, uint32_t pos) {
    flush_epoch(m);
    sort_seen(m, pos, false);
    if (m->asleep != 0 && m->asleep <= FEW_ASLEEP) sort_seen(m, pos, true);
    m->epoch_end = pos + (m->asleep == 0 ? LONG_EPOCH : EPOCH);
    if (!m->use_avx2) return;
        // The AVX2 copies for pos .. pos + AHEAD - 1, once the entries are
        // final: with the gather's kernel as for pos - 1 where the histogram
        // holds them, else one count at a time.
#if QZ_HAVE_AVX2
    if (pos - 1 + AHEAD <= m->symbol_total) return gather_ahead_avx2(m, pos - 1);
#endif
    fill_ahead(m, pos);
}

// A first occurrence at pos, after the update: a new seen entry in value
// order. The awake entries would point at moved seen entries, so the model
// goes back to no value awake and splits again at the next position.
static void add_seen(gap_model* m, uint32_t pos, uint32_t s) {
    flush_epoch(m);
    for (uint32_t j = 0; j < m->awake; j++) m->awake_of[m->awake_value[j]] = NO_ENTRY;
    m->awake = 0;
    // Every seen entry is up to date now and none is awake: until the split
    // they all count as asleep with an empty log.
    m->asleep = 0;
    uint32_t k_s = 0;
    while (k_s < m->seen && m->seen_value[k_s] < s) k_s++;
    for (uint32_t k = m->seen; k > k_s; k--) {
        m->seen_value[k] = m->seen_value[k - 1];
        m->seen_last[k] = m->seen_last[k - 1];
        m->seen_tail[k] = m->seen_tail[k - 1];
        m->index_of[m->seen_value[k]] = uint16_t(k);
    }
    m->seen_value[k_s] = s;
    m->seen_last[k_s] = pos;
    m->seen_tail[k_s] = m->positions_left;
    m->index_of[s] = uint16_t(k_s);
    m->seen++;
    m->epoch_end = pos + 1;
}

// ---------------------------------------------------------------------------
// The steps of a position.

// The update, after model_build(pos). The awake entries other than s need
// nothing done: their gaps follow from their latest positions, their counts
// from the copies gathered ahead (the one that s consumes taken off here),
// and their tails lose what s consumed beyond their gaps in the next build.
static void advance(gap_model* m, uint32_t pos, uint32_t s) {
    uint32_t j_s = m->found_entry;
    if (!(j_s != NO_ENTRY && m->awake_value[j_s] == s)) j_s = m->awake_of[s];
    // A value that is seen but asleep has frequency 0 and is never decoded.
    assert(j_s != NO_ENTRY || m->index_of[s] == NO_ENTRY);
    int32_t last_s = j_s == NO_ENTRY ? -1 : int32_t(m->awake_last[j_s]);
    uint32_t gap_s = pos - uint32_t(last_s) - 1;
    if (m->gathered_pos != pos) gather_next(m, pos);
    // The positions the copies serve from pos + 1 on.
    uint32_t served_end = m->count_pos + (m->use_avx2 ? AHEAD : 1);
    take_consumed_copies(m, pos, last_s, served_end);
    // An entry whose latest position is after last_s has a gap below gap_s.
    m->pending_last = last_s;
    // Only asleep values need the log.
    if (m->asleep) {
        assert(m->epoch_length < EPOCH);
        m->epoch_log[m->epoch_length++] = int32_t(pos - gap_s) - 1;
    }
    // Values not seen have gap pos >= gap_s: they only lose their count.
    m->unseen_tail -= m->unseen_count;
    assert(m->gap_count[gap_s] >= 1);
    m->gap_count[gap_s] -= 1;
    m->positions_left -= 1;
    m->built_pos = UINT32_MAX;
    m->recent[pos % RECENT] = uint8_t(s);
    if (j_s == NO_ENTRY) return add_seen(m, pos, s);
    // s starts again from gap 0, its tail all the positions left (one more
    // here, for the pending consumption that its new latest position, after
    // last_s, takes off), its counts those from gap 0 on.
    m->awake_last[j_s] = pos;
    m->awake_tail[j_s] = m->positions_left + 1;
    const uint32_t* counts = m->gap_count;
    if (m->use_avx2 && m->symbol_total >= AHEAD) {
        // All AHEAD copies, those for positions before pos + 1 (never read
        // again) with whatever count: gap_count[0 .. AHEAD - 1] lie inside.
        uint32_t* mine = m->awake_ahead + ahead_slot(j_s);
        uint32_t d = m->count_pos - pos - 1;
        for (uint32_t i = 0; i < AHEAD; i++) mine[8 * i] = counts[(d + i) % AHEAD];
        return;
    }
    if (served_end > m->symbol_total) served_end = m->symbol_total;
    uint32_t* mine = copies_at(m, pos + 1) + copy_slot(m->use_avx2, j_s);
    uint32_t step = copy_step(m);
    for (uint32_t q = pos + 1; q < served_end; q++, mine += step) *mine = counts[q - pos - 1];
}

unsigned model_round_toward_zero(gap_model* m) {
    unsigned saved = round_toward_zero();
    // The plain kernel divides in float, which must be evaluated as such;
    // the AVX2 one divides in vector lanes.
    m->truncating = m->small_tails && (m->use_avx2 || FLOAT_IS_SINGLE) && divisions_truncate();
    return saved;
}

void model_restore_rounding(gap_model* m, unsigned saved) {
    m->truncating = false;
    restore_rounding(saved);
}

uint32_t model_build(gap_model* m, uint32_t pos) {
    assert(!m->truncating || rounds_toward_zero());
    // The build changes the awake tails: a second one for pos would take
    // the counts off twice.
    if (m->built_pos == pos) return m->total;
    if (pos >= m->epoch_end) split(m, pos);
    m->built_pos = pos;
    m->found_entry = NO_ENTRY;
    assert(pos - m->count_pos < (m->use_avx2 ? AHEAD : 1));
    m->total = awake_build(m, pos);
    m->unseen_count = unseen_count_at(m, pos);
    m->unseen_freq = scaled_quotient(m->unseen_count, m->unseen_tail);
    m->full_table = m->unseen_freq != 0;
    if (m->full_table) {
        uint32_t sum = 0;
        for (uint32_t c = 0; c < SYMBOL_COUNT; c++) {
            m->cum_freq[c] = sum;
            uint32_t j = m->awake_of[c];
            // Asleep values have frequency 0.
            if (j != NO_ENTRY)
                sum += m->awake_freq[j];
            else if (m->index_of[c] == NO_ENTRY)
                sum += m->unseen_freq;
        }
        m->cum_freq[SYMBOL_COUNT] = sum;
        m->total = sum;
    }
    return m->total;
}

void model_ahead(gap_model* m, uint32_t pos) {
    assert(m->built_pos == pos);
    gather_next(m, pos);
    m->gathered_pos = pos;
}

uint32_t model_find(gap_model* m, uint32_t target, uint32_t* low, uint32_t* high) {
    assert(target < m->total);
    if (m->full_table) {
        uint32_t s = count_at_most(m, m->cum_freq + 1, SYMBOL_COUNT, target);
        *low = m->cum_freq[s];
        *high = m->cum_freq[s + 1];
        return s;
    }
    m->found_entry = awake_find(m, target, low, high);
    return m->awake_value[m->found_entry];
}

void model_slice(const gap_model* m, uint32_t s, uint32_t* low, uint32_t* high) {
    if (m->full_table) {
        *low = m->cum_freq[s];
        *high = m->cum_freq[s + 1];
        return;
    }
    uint32_t j = m->awake_of[s];
    if (j == NO_ENTRY) {
        // Not awake, so no slice: an empty one where the value would be.
        j = 0;
        while (j < m->awake && m->awake_value[j] < s) j++;
        *low = *high = awake_before(m, j);
        return;
    }
    *low = awake_before(m, j);
    *high = *low + m->awake_freq[j];
}

void model_advance(gap_model* m, uint32_t pos, uint32_t s) {
    assert(m->built_pos == pos);
    advance(m, pos, s);
}

void histogram_of(const uint8_t* data, uint32_t n, uint32_t* gap_count) {
    int64_t last[SYMBOL_COUNT];
    for (uint32_t c = 0; c < SYMBOL_COUNT; c++) last[c] = -1;
    count_gaps(data, n, 0, last, gap_count);
}
