#include "gap_model.h"

#include <cassert>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define QZ_HAVE_AVX2 1
#include <immintrin.h>
#define QZ_AVX2 __attribute__((target("avx2")))
#else
#define QZ_HAVE_AVX2 0
#endif

uint64_t histogram_sum(const uint32_t* gap_count, uint32_t n) {
    uint64_t sum = 0;
    for (uint32_t k = 0; k < n; k++) sum += gap_count[k];
    return sum;
}

bool histogram_is_valid(const uint32_t* gap_count, uint32_t n) {
    return histogram_sum(gap_count, n) == n;
}

static bool cpu_has_avx2() {
#if QZ_HAVE_AVX2
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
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
    m->use_avx2 = cpu_has_avx2();
}

static uint32_t round_up8(uint32_t k) { return (k + 7) & ~7u; }

// floor(count * FREQ_SCALE / tail), or 0 when count is 0. Requires
// count <= tail. The product has at most 51 bits and the tail at most 31, so
// both are exact doubles, and the rounded quotient is at most one above the
// floor (never below it: an integer at or under the exact quotient is
// representable and rounding keeps it), whichever way the rounding goes; one
// comparison of exact products puts it right. A tail of 0 comes only with a
// count of 0 and is divided as 1. This is SSE2 arithmetic on x86-64, which
// the x87 control word set by the decoder does not affect.
static uint32_t scaled_quotient(uint32_t count, uint32_t tail) {
    double num = double(count) * double(FREQ_SCALE);
    double den = double(tail ? tail : 1);
    uint32_t q = uint32_t(num / den);
    if (double(q) * den > num) q -= 1;
    return q;
}

static uint32_t unseen_count_at(const gap_model* m, uint32_t pos) {
    return m->seen < SYMBOL_COUNT ? m->gap_count[pos] : 0;
}

// Gap and count of entries 0 .. seen-1 at pos.
static void gather_counts(const gap_model* m, uint32_t pos, uint32_t* gap, uint32_t* count) {
    for (uint32_t k = 0; k < m->seen; k++) {
        uint32_t g = pos - m->seen_last[k] - 1;
        gap[k] = g;
        count[k] = m->gap_count[g];
    }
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
    uint32_t gap[SYMBOL_COUNT], count[SYMBOL_COUNT], freq[SYMBOL_COUNT];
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

// ---------------------------------------------------------------------------
// The entry kernels, over entries 0 .. round_up8(seen)-1. Entries from seen
// on hold a count of 0, so they add nothing and nothing counts them.

static void entry_quotients_plain(const gap_model* m, uint32_t* freq) {
    for (uint32_t k = 0; k < round_up8(m->seen); k++) freq[k] = scaled_quotient(m->seen_count[k], m->seen_tail[k]);
}

// In place: freq[k] becomes freq[0] + ... + freq[k]. Returns the sum.
static uint32_t prefix_sums_plain(uint32_t* freq, uint32_t n) {
    uint32_t sum = 0;
    for (uint32_t k = 0; k < n; k++) freq[k] = sum += freq[k];
    return sum;
}

static uint32_t count_at_most_plain(const uint32_t* v, uint32_t n, uint32_t target) {
    uint32_t k = 0;
    for (uint32_t j = 0; j < n; j++) k += v[j] <= target;
    return k;
}

// The update's per-entry part: each tail loses the count at its gap as the
// gap grows by one, and one more when the position that s consumes (at
// gap_s) lies beyond that gap; the count at the next position is the one
// gathered ahead from gap + 1, less the position consumed when it was there.
static void entry_update_plain(gap_model* m, uint32_t gap_s) {
    for (uint32_t k = 0; k < round_up8(m->seen); k++) {
        uint32_t g = m->seen_gap[k];
        m->seen_tail[k] -= m->seen_count[k] + (g < gap_s);
        m->seen_count[k] = m->seen_next[k] - (g + 1 == gap_s);
    }
}

#if QZ_HAVE_AVX2

// Four quotients as in scaled_quotient, in double lanes.
QZ_AVX2 static __m128i quotients4(__m128i count, __m128i tail) {
    const __m256d scale = _mm256_set1_pd(double(FREQ_SCALE));
    __m256d num = _mm256_mul_pd(_mm256_cvtepi32_pd(count), scale);
    __m256d den = _mm256_cvtepi32_pd(_mm_max_epu32(tail, _mm_set1_epi32(1)));
    __m256d q = _mm256_round_pd(_mm256_div_pd(num, den), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    __m256d over = _mm256_cmp_pd(_mm256_mul_pd(q, den), num, _CMP_GT_OQ);
    q = _mm256_sub_pd(q, _mm256_and_pd(over, _mm256_set1_pd(1.0)));
    return _mm256_cvttpd_epi32(q);
}

QZ_AVX2 static void entry_quotients_avx2(const gap_model* m, uint32_t* freq) {
    for (uint32_t k = 0; k < round_up8(m->seen); k += 8) {
        __m128i c0 = _mm_load_si128(reinterpret_cast<const __m128i*>(m->seen_count + k));
        __m128i t0 = _mm_load_si128(reinterpret_cast<const __m128i*>(m->seen_tail + k));
        __m128i c1 = _mm_load_si128(reinterpret_cast<const __m128i*>(m->seen_count + k + 4));
        __m128i t1 = _mm_load_si128(reinterpret_cast<const __m128i*>(m->seen_tail + k + 4));
        __m256i q = _mm256_set_m128i(quotients4(c1, t1), quotients4(c0, t0));
        _mm256_store_si256(reinterpret_cast<__m256i*>(freq + k), q);
    }
}

QZ_AVX2 static uint32_t prefix_sums_avx2(uint32_t* freq, uint32_t n) {
    __m256i running = _mm256_setzero_si256();
    for (uint32_t k = 0; k < n; k += 8) {
        __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(freq + k));
        x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
        x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
        x = _mm256_add_epi32(x, _mm256_shuffle_epi32(_mm256_permute2x128_si256(x, x, 0x08), 0xFF));
        x = _mm256_add_epi32(x, running);
        _mm256_store_si256(reinterpret_cast<__m256i*>(freq + k), x);
        running = _mm256_permutevar8x32_epi32(x, _mm256_set1_epi32(7));
    }
    return uint32_t(_mm256_cvtsi256_si32(running));
}

// Every cumulative value is at most 2^30, so signed comparisons are exact.
QZ_AVX2 static uint32_t count_at_most_avx2(const uint32_t* v, uint32_t n, uint32_t target) {
    __m256i t = _mm256_set1_epi32(int32_t(target));
    __m256i above = _mm256_setzero_si256();
    for (uint32_t k = 0; k < n; k += 8) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k));
        above = _mm256_sub_epi32(above, _mm256_cmpgt_epi32(x, t));
    }
    __m128i a = _mm_add_epi32(_mm256_castsi256_si128(above), _mm256_extracti128_si256(above, 1));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0x4E));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0xB1));
    return n - uint32_t(_mm_cvtsi128_si32(a));
}

// Gaps are below 2^29, so signed comparisons are exact.
QZ_AVX2 static void entry_update_avx2(gap_model* m, uint32_t gap_s) {
    __m256i gs = _mm256_set1_epi32(int32_t(gap_s));
    __m256i one = _mm256_set1_epi32(1);
    for (uint32_t k = 0; k < round_up8(m->seen); k += 8) {
        __m256i g = _mm256_load_si256(reinterpret_cast<const __m256i*>(m->seen_gap + k));
        __m256i count = _mm256_load_si256(reinterpret_cast<const __m256i*>(m->seen_count + k));
        __m256i tail = _mm256_load_si256(reinterpret_cast<const __m256i*>(m->seen_tail + k));
        __m256i next = _mm256_load_si256(reinterpret_cast<const __m256i*>(m->seen_next + k));
        tail = _mm256_add_epi32(_mm256_sub_epi32(tail, count), _mm256_cmpgt_epi32(gs, g));
        next = _mm256_add_epi32(next, _mm256_cmpeq_epi32(_mm256_add_epi32(g, one), gs));
        _mm256_store_si256(reinterpret_cast<__m256i*>(m->seen_tail + k), tail);
        _mm256_store_si256(reinterpret_cast<__m256i*>(m->seen_count + k), next);
    }
}

#endif

static void entry_quotients(const gap_model* m, uint32_t* freq) {
#if QZ_HAVE_AVX2
    if (m->use_avx2) return entry_quotients_avx2(m, freq);
#endif
    entry_quotients_plain(m, freq);
}

static uint32_t prefix_sums(const gap_model* m, uint32_t* freq, uint32_t n) {
#if QZ_HAVE_AVX2
    if (m->use_avx2) return prefix_sums_avx2(freq, n);
#endif
    (void)m;
    return prefix_sums_plain(freq, n);
}

static uint32_t count_at_most(const gap_model* m, const uint32_t* v, uint32_t n, uint32_t target) {
#if QZ_HAVE_AVX2
    if (m->use_avx2) return count_at_most_avx2(v, n, target);
#endif
    (void)m;
    return count_at_most_plain(v, n, target);
}

static void entry_update(gap_model* m, uint32_t gap_s) {
#if QZ_HAVE_AVX2
    if (m->use_avx2) return entry_update_avx2(m, gap_s);
#endif
    entry_update_plain(m, gap_s);
}

// ---------------------------------------------------------------------------

// Gaps at pos, and the counts one gap further on, gathered now for the next
// position so that it does not wait for them.
static void gather_gaps_and_next(gap_model* m, uint32_t pos) {
    uint32_t k = 0;
    for (; k < m->seen; k++) {
        uint32_t g = pos - m->seen_last[k] - 1;
        m->seen_gap[k] = g;
        m->seen_next[k] = m->gap_count[g + 1];  // g + 1 <= pos < N
        __builtin_prefetch(m->gap_count + g + 64);
    }
    for (; k % 8; k++) m->seen_next[k] = 0;
}

// The update, with seen_gap and seen_count those of pos and seen_next the
// counts at gap + 1; leaves seen_count ready for pos + 1.
static void advance(gap_model* m, uint32_t pos, uint32_t s, uint32_t unseen_count) {
    uint32_t k_s = m->index_of[s];
    uint32_t gap_s = k_s == NOT_SEEN ? pos : m->seen_gap[k_s];
    entry_update(m, gap_s);
    for (uint32_t k = m->seen; k % 8; k++) m->seen_count[k] = 0;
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
            m->seen_count[k] = m->seen_count[k - 1];
            m->index_of[m->seen_value[k]] = uint16_t(k);
        }
        m->seen_value[k_s] = s;
        m->index_of[s] = uint16_t(k_s);
        m->seen++;
    }
    m->seen_last[k_s] = pos;
    m->seen_tail[k_s] = m->positions_left;
    m->seen_count[k_s] = m->gap_count[0];
    m->built_pos = UINT32_MAX;
}

void model_update(gap_model* m, uint32_t pos, uint32_t s) {
    gather_gaps_and_next(m, pos);
    advance(m, pos, s, unseen_count_at(m, pos));
}

uint32_t model_build(gap_model* m, uint32_t pos) {
    gather_gaps_and_next(m, pos);
    m->built_pos = pos;
    m->unseen_count = unseen_count_at(m, pos);
    m->unseen_freq = scaled_quotient(m->unseen_count, m->unseen_tail);
    uint32_t* freq = m->seen_upper;
    entry_quotients(m, freq);
    m->full_table = m->unseen_freq != 0;
    if (m->full_table) {
        expand_table(m, freq, m->unseen_freq, m->cum_freq);
        m->total = m->cum_freq[SYMBOL_COUNT];
        return m->total;
    }
    m->total = prefix_sums(m, freq, round_up8(m->seen));
    return m->total;
}

uint32_t model_find(const gap_model* m, uint32_t target, uint32_t* low, uint32_t* high) {
    assert(target < m->total);
    if (m->full_table) {
        uint32_t s = count_at_most(m, m->cum_freq + 1, SYMBOL_COUNT, target);
        *low = m->cum_freq[s];
        *high = m->cum_freq[s + 1];
        return s;
    }
    // Entries whose upper edge is at most the target lie wholly below it.
    uint32_t k = count_at_most(m, m->seen_upper, round_up8(m->seen), target);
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
    uint32_t k = m->index_of[s];
    if (k == NOT_SEEN) {
        k = 0;
        while (k < m->seen && m->seen_value[k] < s) k++;
        *low = *high = k ? m->seen_upper[k - 1] : 0;
        return;
    }
    *low = k ? m->seen_upper[k - 1] : 0;
    *high = m->seen_upper[k];
}

void model_advance(gap_model* m, uint32_t pos, uint32_t s) {
    assert(m->built_pos == pos);
    advance(m, pos, s, m->unseen_count);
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
