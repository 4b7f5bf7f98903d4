// The model's AVX2 kernels: the build, the search, the gather of counts
// ahead and the epoch's end, eight awake entries to a vector. Included by
// gap_model.cpp alone, so that the decoding loop built for AVX2 inlines
// them; every function here runs only where cpu_has_avx2() said so.
//
// Each kernel computes exactly what its plain version in gap_model_plain.h
// does, on the same layout (gap_model_state.h). The trap: their quotients
// come from single-precision divisions whose rounding is the thread's
// (SSE's, which the x87 control word does not reach), and which of the
// three quotient kernels is exact depends on that mode and on N.
#ifndef QZ_GAP_MODEL_AVX2_H
#define QZ_GAP_MODEL_AVX2_H

#include "common/cpu_features.h"
#include "gap_model_state.h"

#if QZ_HAVE_AVX2
#include <immintrin.h>

// Eight quotients as in scaled_quotient, from one single-precision division
// and one exact correction. The division rounds to nearest, or toward zero
// where the decoding loop has set that (the x87 control word does not reach
// SSE arithmetic). Either way the result lies within 0.75 of the exact
// quotient x <= 2^22, and its truncation q0 is floor(x) - 1, floor(x) or
// floor(x) + 1:
// - to nearest, count * 2^22, the tail and their quotient each carry a
//   relative error of at most 2^-24, 3 * 2^-24 * 2^22 in all;
// - toward zero, the numerator and the quotient can only fall (by less than
//   2^-23 each) and the divisor too, which only raises the result: it lies
//   above x * (1 - 2^-22) >= x - 1 and below x / (1 - 2^-23) < x + 0.51.
// The remainder count * 2^22 - q0 * tail then lies in [-tail, 2 * tail),
// inside 32 signed bits for tails below 2^30, so it is exact in 32-bit
// lanes taken modulo 2^32; its sign and its size against the tail pick the
// floor. A tail of 0 comes only with a count of 0 and is divided as 1; so is
// whatever the padding lanes (count 0) hold as a tail, which the build lets
// fall below 0.
static_assert(FREQ_SCALE == 1u << 22, "quotients8 scales by a shift of 22");
struct quotient_estimate {
    __m256i q, t, rem;  // the truncated quotient, the divisor, the remainder
};

QZ_AVX2 static inline quotient_estimate estimate8(__m256i count, __m256i tail) {
    __m256i t = _mm256_max_epi32(tail, _mm256_set1_epi32(1));
    __m256 num = _mm256_mul_ps(_mm256_cvtepi32_ps(count), _mm256_set1_ps(float(FREQ_SCALE)));
    __m256i q = _mm256_cvttps_epi32(_mm256_div_ps(num, _mm256_cvtepi32_ps(t)));
    return {q, t, _mm256_sub_epi32(_mm256_slli_epi32(count, 22), _mm256_mullo_epi32(q, t))};
}

QZ_AVX2 static inline __m256i quotients8(__m256i count, __m256i tail) {
    quotient_estimate e = estimate8(count, tail);
    // q - (rem < 0) + (rem >= t), with compare masks of -1 for true:
    // (rem >= t) is 1 + (t > rem).
    __m256i below = _mm256_cmpgt_epi32(_mm256_setzero_si256(), e.rem);
    __m256i fits = _mm256_cmpgt_epi32(e.t, e.rem);
    return _mm256_add_epi32(_mm256_add_epi32(e.q, below), _mm256_add_epi32(fits, _mm256_set1_epi32(1)));
}

// The same when every count and tail is below 2^24, so that each is exact in
// single precision (and so is count * 2^22): a division that rounds to
// nearest then never goes below an integer at or under the exact quotient
// (it is representable), and reaches floor(x) + 1 at most. A negative
// remainder, in [-tail, 0), marks that case.
QZ_AVX2 static inline __m256i quotients8_small_tails(__m256i count, __m256i tail) {
    quotient_estimate e = estimate8(count, tail);
    return _mm256_add_epi32(e.q, _mm256_srai_epi32(e.rem, 31));
}

// The same again with the division rounding toward zero, which the decoding
// loop sets for its run: no correction at all. The exact operands give the
// largest single-precision value at or under x, and floor(x) <= 2^22 is one
// of those, so the truncation is floor(x) itself. Under rounding to nearest
// this would be floor(x) + 1 where x lies just under an integer.
// The estimate's remainder is left unused, and the compiler drops it.
QZ_AVX2 static inline __m256i quotients8_truncating(__m256i count, __m256i tail) { return estimate8(count, tail).q; }

template <quotient_kernel KERNEL>
QZ_AVX2 static inline __m256i quotients8_with(__m256i count, __m256i tail) {
    static_assert(KERNEL != QUOTIENTS_PLAIN && KERNEL != QUOTIENTS_PLAIN_TRUNCATING, "a vector kernel");
    if (KERNEL == QUOTIENTS_AVX2_TRUNCATING) return quotients8_truncating(count, tail);
    if (KERNEL == QUOTIENTS_AVX2_SMALL_TAILS) return quotients8_small_tails(count, tail);
    return quotients8(count, tail);
}

QZ_AVX2 static inline __m256i load8(const uint32_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
QZ_AVX2 static inline void store8(uint32_t* p, __m256i x) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), x); }

QZ_AVX2 static inline uint32_t horizontal_sum(__m256i x) {
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
    return uint32_t(_mm_cvtsi128_si32(h));
}

// The sums of the four lanes in each half of a, b, c and d: those of the
// lower halves in the lower half of the result, in that order, those of
// the upper ones in the upper half. Unpacks and adds, single operations
// each, where the horizontal adds would take several.
QZ_AVX2 static inline __m256i half_sums4(__m256i a, __m256i b, __m256i c, __m256i d) {
    __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    return _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
}

// Inclusive prefix sums of the eight lanes.
QZ_AVX2 static inline __m256i prefix8(__m256i x) {
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
    return _mm256_add_epi32(x, _mm256_shuffle_epi32(_mm256_permute2x128_si256(x, x, 0x08), 0xFF));
}

// The frequencies of the groups of eight entries v0 .. v0+k-1 (k <= 8) and
// their bases, the tails kept as awake_build_plain keeps them; running is
// the sum of those before v0. counts is the vector of copies for the
// position in the first group's block.
template <quotient_kernel KERNEL>
QZ_AVX2 static inline void build_groups(gap_model* m, const uint32_t* counts, size_t v0, size_t k, __m256i pending,
                                        __m256i& running, __m256i& total) {
    // Pointers to the first group's vectors, so that every other load and
    // store has a constant offset from one of them.
    const uint32_t* count_at = counts + AHEAD * 8 * v0;
    const uint32_t* last_at = m->awake_last + 8 * v0;
    uint32_t* tail_at = m->awake_tail + 8 * v0;
    uint32_t* freq_at = m->awake_freq + 8 * v0;
    __m256i x[8];
    // Unrolled whole, so that the eight vectors stay in registers.
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; i++) {
        x[i] = _mm256_setzero_si256();
        if (i >= k) continue;
        __m256i count = load8(count_at + AHEAD * 8 * i);
        // A compare mask is -1 where the consumption is taken off.
        __m256i tail = _mm256_add_epi32(load8(tail_at + 8 * i), _mm256_cmpgt_epi32(load8(last_at + 8 * i), pending));
        x[i] = quotients8_with<KERNEL>(count, tail);
        store8(freq_at + 8 * i, x[i]);
        store8(tail_at + 8 * i, _mm256_sub_epi32(tail, count));
    }
    __m256i ab = half_sums4(x[0], x[1], x[2], x[3]), cd = half_sums4(x[4], x[5], x[6], x[7]);
    __m256i sums = _mm256_add_epi32(_mm256_permute2x128_si256(ab, cd, 0x20), _mm256_permute2x128_si256(ab, cd, 0x31));
    __m256i through = _mm256_add_epi32(prefix8(sums), running);
    store8(m->awake_base + v0, _mm256_sub_epi32(through, sums));
    running = _mm256_permutevar8x32_epi32(through, _mm256_set1_epi32(7));
    __m256i t01 = _mm256_add_epi32(x[0], x[1]), t23 = _mm256_add_epi32(x[2], x[3]);
    __m256i t45 = _mm256_add_epi32(x[4], x[5]), t67 = _mm256_add_epi32(x[6], x[7]);
    total = _mm256_add_epi32(total, _mm256_add_epi32(_mm256_add_epi32(t01, t23), _mm256_add_epi32(t45, t67)));
}

// As awake_build_plain. No prefix sums over the entries: the sums of eight
// groups come out of one reduction (pairs, fours, then the two halves), and
// the search forms the prefix of the one group it needs.
template <quotient_kernel KERNEL>
QZ_AVX2 static inline uint32_t awake_build_avx2(gap_model* m, uint32_t pos) {
    const uint32_t* counts = m->awake_ahead + 8 * (pos - m->count_pos);
    size_t groups = round_up8(m->awake) / 8, v0 = 0;
    __m256i pending = _mm256_set1_epi32(m->pending_last);
    __m256i running = _mm256_setzero_si256(), total = _mm256_setzero_si256();
    if (groups <= 8) {
        if (groups != 0) build_groups<KERNEL>(m, counts, 0, groups, pending, running, total);
    } else {
        for (; v0 + 8 <= groups; v0 += 8) build_groups<KERNEL>(m, counts, v0, 8, pending, running, total);
        if (v0 < groups) build_groups<KERNEL>(m, counts, v0, groups - v0, pending, running, total);
    }
    m->pending_last = INT32_MAX;
    // The total from its own tree of sums, shorter than the one for the
    // bases, so that the decoder can start on it before those are through.
    return horizontal_sum(total);
}

QZ_AVX2 static inline uint32_t lanes_above(__m256i x, __m256i t) {
    return uint32_t(__builtin_popcount(unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(x, t))))));
}

// As awake_find_plain: the group from the bases, then the entry from that
// group's prefix sums. Every value is at most 2^30, so signed comparisons
// are exact.
QZ_AVX2 static uint32_t awake_find_avx2(const gap_model* m, uint32_t target, uint32_t* low, uint32_t* high) {
    uint32_t groups = round_up8(m->awake) / 8;
    __m256i t = _mm256_set1_epi32(int32_t(target));
    uint32_t above = 0;
    for (uint32_t v0 = 0; v0 < groups; v0 += 8) above += lanes_above(load8(m->awake_base + v0), t);
    uint32_t v = round_up8(groups) - above - 1;
    __m256i edges =
        _mm256_add_epi32(prefix8(load8(m->awake_freq + 8 * v)), _mm256_set1_epi32(int32_t(m->awake_base[v])));
    uint32_t lane = 8 - lanes_above(edges, t);
    // The group's base just before its upper edges, so that both edges of
    // the slice are loads at the lane.
    alignas(32) uint32_t edge[16];
    edge[7] = m->awake_base[v];
    store8(edge + 8, edges);
    *low = edge[7 + lane];
    *high = edge[8 + lane];
    return 8 * v + lane;
}

// Every cumulative value is at most 2^30, so signed comparisons are exact.
QZ_AVX2 static uint32_t count_at_most_avx2(const uint32_t* v, uint32_t n, uint32_t target) {
    __m256i t = _mm256_set1_epi32(int32_t(target));
    __m256i above = _mm256_setzero_si256();
    for (uint32_t j = 0; j < n; j += 8) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + j));
        above = _mm256_sub_epi32(above, _mm256_cmpgt_epi32(x, t));
    }
    return n - horizontal_sum(above);
}

// Four counts from p on in the lower half and four from q on in the upper.
QZ_AVX2 static inline __m256i load_two_quads(const uint32_t* p, const uint32_t* q) {
    __m128i lower = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lower), _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)),
                                   1);
}

// The copies of group v for the AHEAD positions from pos + 1: each entry's
// counts gap_count[gap + 1 ..  gap + AHEAD] in one load, eight entries'
// turned into one vector for each position (a 4 x 4 transpose in each
// half).
template <bool LAST>
QZ_AVX2 static inline void gather_group(gap_model* m, uint32_t v, uint32_t pos) {
    static_assert(AHEAD == 4, "one 4 x 4 transpose a half");
    const uint32_t* counts = m->gap_count;
    // The offsets in scalar registers: integer subtractions from memory,
    // which leave the vector units to the transpose and the build.
    const uint32_t* last = m->awake_last + 8 * size_t(v);
    size_t offset[8];
    for (uint32_t i = 0; i < 8; i++) offset[i] = pos - last[i];
    // Row i: entry i in the lower half, entry i + 4 in the upper.
    __m256i r0 = load_two_quads(counts + offset[0], counts + offset[4]);
    __m256i r1 = load_two_quads(counts + offset[1], counts + offset[5]);
    __m256i r2 = load_two_quads(counts + offset[2], counts + offset[6]);
    __m256i r3 = load_two_quads(counts + offset[3], counts + offset[7]);
    __m256i t0 = _mm256_unpacklo_epi32(r0, r1), t1 = _mm256_unpackhi_epi32(r0, r1);
    __m256i t2 = _mm256_unpacklo_epi32(r2, r3), t3 = _mm256_unpackhi_epi32(r2, r3);
    __m256i c[AHEAD] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2), _mm256_unpacklo_epi64(t1, t3),
                        _mm256_unpackhi_epi64(t1, t3)};
    uint32_t* out = m->awake_ahead + AHEAD * 8 * v;
    for (uint32_t i = 0; i < AHEAD; i++) {
        if (LAST) c[i] = _mm256_and_si256(c[i], load8(m->last_real));
        store8(out + 8 * i, c[i]);
    }
}

// The copies for serving pos + 1 .. pos + AHEAD. Requires pos + AHEAD <= N,
// so that gap + AHEAD <= pos + AHEAD - 1 stays inside the histogram. The
// padding, whose latest position is that of the split, reads inside it too,
// so that the last group is gathered whole, and has its copies cleared on
// the way (last_real).
QZ_AVX2 static void gather_ahead_avx2(gap_model* m, uint32_t pos) {
    uint32_t groups = round_up8(m->awake) / 8;
    if (groups == 0) return;
    for (uint32_t v = 0; v + 1 < groups; v++) gather_group<false>(m, v, pos);
    gather_group<true>(m, groups - 1, pos);
}

// Whether any of the EPOCH counts from counts[0] is nonzero: a value whose
// counts at the gaps of the next EPOCH positions are all 0 keeps frequency 0
// through them, since counts never grow.
QZ_AVX2 static inline bool any_count_avx2(const uint32_t* counts) {
    __m256i any = _mm256_setzero_si256();
    for (uint32_t i = 0; i < EPOCH; i += 8)
        any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + i)));
    return !_mm256_testz_si256(any, any);
}

// Most values decoded in an epoch had been seen recently, after every asleep
// value's latest position, and so drop nothing: only the logged positions
// below the latest of the asleep ones (or of whatever the padding lanes
// hold, which can only let more through) are compared.
QZ_AVX2 static void asleep_drops_avx2(gap_model* m) {
    __m256i latest = _mm256_set1_epi32(INT32_MIN);
    for (uint32_t i = 0; i < m->asleep; i += 8)
        latest = _mm256_max_epi32(latest, _mm256_load_si256(reinterpret_cast<const __m256i*>(m->asleep_last + i)));
    __m128i l4 = _mm_max_epi32(_mm256_castsi256_si128(latest), _mm256_extracti128_si256(latest, 1));
    l4 = _mm_max_epi32(l4, _mm_shuffle_epi32(l4, 0x4E));
    l4 = _mm_max_epi32(l4, _mm_shuffle_epi32(l4, 0xB1));
    int32_t bound = _mm_cvtsi128_si32(l4);
    int32_t below[EPOCH];
    uint32_t k = 0;
    for (uint32_t l = 0; l < m->epoch_length; l++) {
        below[k] = m->epoch_log[l];
        k += m->epoch_log[l] < bound;
    }
    for (uint32_t i = 0; i < m->asleep; i += 8) {
        __m256i last = _mm256_load_si256(reinterpret_cast<const __m256i*>(m->asleep_last + i));
        __m256i drop = _mm256_setzero_si256();
        for (uint32_t l = 0; l < k; l++)
            drop = _mm256_sub_epi32(drop, _mm256_cmpgt_epi32(last, _mm256_set1_epi32(below[l])));
        store8(m->asleep_drop + i, drop);
    }
}

// Returns the number of entries done: all whole groups of eight.
template <quotient_kernel KERNEL>
QZ_AVX2 static uint32_t scaled_quotients_avx2(const uint32_t* count, const uint32_t* tail, uint32_t n, uint32_t* out) {
    uint32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(count + j));
        __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail + j));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), quotients8_with<KERNEL>(c, t));
    }
    return j;
}

#endif

#endif
