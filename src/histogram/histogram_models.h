// The histogram code's models: the decisions' contexts, computed from the
// pairs before (the window, the dense regime and its prediction), the
// models' starting chances, and the gamma numbers coded with them. Only
// histogram_code.cpp includes it, as the coder's own part; the layout and
// the contract are in histogram_code.h.
#ifndef QZ_HISTOGRAM_MODELS_H
#define QZ_HISTOGRAM_MODELS_H

#include <cassert>
#include <cstdint>
#include <cstring>

#include "histogram/bit_coder.h"
#include "histogram/histogram_code_testing.h"

namespace histogram_internal {

// Gamma numbers stay below 2^GAMMA_BITS: every number coded is at most
// 2^32, and a decoder reading more exponent bits has a damaged code.
constexpr uint32_t GAMMA_BITS = 34;
// The estimates at gap k average the last 2 * clamp(k / WINDOW_DIVISOR, 1,
// MAX_HALF) pairs: a window that grows with k as the counts flatten.
constexpr uint32_t WINDOW_DIVISOR = 8;
constexpr uint32_t MAX_HALF = 48;
// Running sums remembered: more than the widest window, a power of 2.
constexpr uint32_t HISTORY = 128;
static_assert(2 * MAX_HALF < HISTORY, "the widest window must fit the running sums");
// Run contexts: the density of counts in half octaves, from 2^-22 a gap
// (context 0) to 2^3.5 and more.
constexpr uint32_t RUN_CONTEXTS = 52;
constexpr int64_t RUN_DENSITY_OFFSET = 44;
// How many bits a starting chance is worth: enough that a few runs do not
// undo it, few enough that a block unlike the geometric guess corrects it
// within its first hundred pairs (30 and 60 measured alike, 16 worse).
constexpr uint16_t PRIOR_SEEN = 30;
// A residual against a prediction p spreads about sqrt(p), like a run at
// density 1 / sqrt(p): residual context c starts as density context
// RESIDUAL_PRIOR_CONTEXT - c / 2 (43 measured best among 40 .. 48).
constexpr int64_t RESIDUAL_PRIOR_CONTEXT = 43;
// Value contexts in the sparse regime: the mean value of a pair in quarter
// octaves, from 1 to 2^5.75 and more.
constexpr uint32_t VALUE_CONTEXTS = 24;
// Residual contexts in the dense regime: the prediction in half octaves.
constexpr uint32_t PREDICTION_CONTEXTS = 66;
// The dense regime: the window leaves out count 0, every pair in it has a
// run of 0 and the recent half's mean value is at least DENSE_MIN (below
// it a residual gains nothing over the value itself; 4 .. 8 measured
// alike).
constexpr uint32_t DENSE_MIN = 6;
// The prediction carries on a rise of at most 4 times (m1 / m2 in 1/65536).
constexpr uint64_t MAX_RATIO = 4 << 16;

struct gamma_models {
    bit_model exponent[GAMMA_BITS];   // exponent[i]: is the exponent above i
    bit_model first[GAMMA_BITS];      // the mantissa's top bit, by exponent
    bit_model second[GAMMA_BITS][2];  // its next bit, by exponent and top bit
    bit_model rest[GAMMA_BITS];       // the others, by bit position
};

// The running sums of the pairs' values and spacings (run + 1), of which
// the estimates take differences: entry i % HISTORY holds the sums over the
// first i pairs.
struct pair_history {
    uint64_t value_sum[HISTORY];
    uint64_t spacing_sum[HISTORY];
    uint32_t pairs;
};

struct histogram_models {
    gamma_models run[RUN_CONTEXTS];
    gamma_models value[VALUE_CONTEXTS];
    gamma_models residual[PREDICTION_CONTEXTS];
    bit_model sign[PREDICTION_CONTEXTS];
    pair_history history;
};

// What the coder needs at the start of a pair: the contexts of its run and
// its value, and in the dense regime the prediction of the value.
struct pair_contexts {
    uint32_t run;
    bool dense;
    uint32_t value;       // sparse regime: the value's context
    uint32_t prediction;  // dense regime
    uint32_t prediction_context;
};

inline void reset_gamma(gamma_models* g) {
    for (uint32_t i = 0; i < GAMMA_BITS; i++) {
        bit_model_reset(&g->exponent[i]);
        bit_model_reset(&g->first[i]);
        bit_model_reset(&g->second[i][0]);
        bit_model_reset(&g->second[i][1]);
        bit_model_reset(&g->rest[i]);
    }
}

// The runs' models start from what a run would be if each gap held a
// count with the fixed chance q of its context's density, 1 - q = stay:
// run + 1 >= 2^(i+1) given >= 2^i with chance stay^(2^i), and a mantissa
// bit of weight 2^b is 1 with chance r / (1 + r), r = stay^(2^b). The
// chances are in 1/2^32: STAY_POWERS.power[o][m] = stay_o^(2^m), from
// stay_0 = 1 - 2^-22 and stay_1 = 1 - 1448 / 2^32 (about 1 - 2^-21.5), each
// power the floor of the square of the one before; the density context
// 2j + o, from 2^-22 a gap in half octaves, has stay = power[o][j].
struct stay_powers {
    uint64_t power[2][RUN_CONTEXTS / 2 + GAMMA_BITS];
};

constexpr stay_powers make_stay_powers() {
    stay_powers t{};
    t.power[0][0] = (uint64_t(1) << 32) - 1024;
    t.power[1][0] = (uint64_t(1) << 32) - 1448;
    for (uint32_t o = 0; o < 2; o++) {
        for (uint32_t m = 0; m + 1 < RUN_CONTEXTS / 2 + GAMMA_BITS; m++) {
            t.power[o][m + 1] = (t.power[o][m] * t.power[o][m]) >> 32;
        }
    }
    return t;
}

constexpr stay_powers STAY_POWERS = make_stay_powers();

// A model that starts at the chance one (in 1/2^32) of a 1, and learns as
// if it had seen PRIOR_SEEN bits already.
constexpr bit_model started_model(uint64_t one) {
    uint64_t zero = BIT_ONE - ((one + (1u << 15)) >> 16);
    if (zero < BIT_P_MIN) zero = BIT_P_MIN;
    if (zero > BIT_ONE - BIT_P_MIN) zero = BIT_ONE - BIT_P_MIN;
    return bit_model{uint16_t(zero), PRIOR_SEEN};
}

constexpr uint64_t even_chance(uint64_t r) { return (r << 32) / ((uint64_t(1) << 32) + r); }

struct run_priors {
    gamma_models set[RUN_CONTEXTS];
};

// Built once, by the compiler: a code's start copies it.
constexpr run_priors make_run_priors() {
    run_priors t{};
    for (uint32_t c = 0; c < RUN_CONTEXTS; c++) {
        gamma_models& g = t.set[c];
        const uint64_t* power = STAY_POWERS.power[c & 1] + (c >> 1);
        for (uint32_t i = 0; i < GAMMA_BITS; i++) {
            g.exponent[i] = started_model(power[i]);
            g.rest[i] = started_model(even_chance(power[i]));
            g.first[i] = i >= 1 ? started_model(even_chance(power[i - 1])) : bit_model{BIT_P_HALF, 0};
            g.second[i][0] = g.second[i][1] =
                i >= 2 ? started_model(even_chance(power[i - 2])) : bit_model{BIT_P_HALF, 0};
        }
    }
    return t;
}

constexpr run_priors RUN_PRIORS = make_run_priors();

inline uint32_t clamp_context(int64_t c, uint32_t contexts);

inline void reset_models(histogram_models* m) {
    for (uint32_t c = 0; c < RUN_CONTEXTS; c++) m->run[c] = RUN_PRIORS.set[c];
    for (auto& g : m->value) reset_gamma(&g);
    for (uint32_t c = 0; c < PREDICTION_CONTEXTS; c++) {
        m->residual[c] = RUN_PRIORS.set[clamp_context(RESIDUAL_PRIOR_CONTEXT - int64_t(c / 2), RUN_CONTEXTS)];
    }
    for (auto& b : m->sign) bit_model_reset(&b);
    std::memset(&m->history, 0, sizeof m->history);
}

// The number of bits up to x's leading 1 (0 for 0), in six halvings.
inline uint32_t bit_width64(uint64_t x) {
    uint32_t w = 0;
    for (uint32_t step = 32; step > 0; step /= 2) {
        if (x >> step) {
            x >>= step;
            w += step;
        }
    }
    return w + uint32_t(x);
}

// floor(log2 x) * 2^f plus the f bits below x's top bit: a logarithm in
// steps of 2^-f octave, linear inside each octave. x >= 1.
inline uint32_t log_step(uint64_t x, uint32_t f) {
    uint32_t e = bit_width64(x) - 1;
    uint64_t mantissa = e >= f ? x >> (e - f) : x << (f - e);
    return (e << f) | uint32_t(mantissa & ((1u << f) - 1));
}

// 2^f log2(a / b), floored, for f <= 5, from the logarithms of log_step in
// steps of 2^-5 octave: no division on the way to a context.
inline int64_t log_ratio(uint64_t a, uint64_t b, uint32_t f) {
    int64_t d = int64_t(log_step(a, 5)) - int64_t(log_step(b, 5));
    // d > -2^12, and adding 2^12 makes the shift a floor.
    return ((d + 4096) >> (5 - f)) - (4096 >> (5 - f));
}

inline uint32_t clamp_context(int64_t c, uint32_t contexts) {
    if (c < 0) return 0;
    if (c >= int64_t(contexts)) return contexts - 1;
    return uint32_t(c);
}

inline pair_contexts contexts_at(const pair_history* h, uint32_t k) {
    pair_contexts c{};
    uint32_t half = k / WINDOW_DIVISOR;
    if (half < 1) half = 1;
    if (half > MAX_HALF) half = MAX_HALF;
    uint32_t w = h->pairs < 2 * half ? h->pairs : 2 * half;
    uint32_t r = h->pairs < half ? h->pairs : half;
    uint32_t now = h->pairs % HISTORY;
    uint64_t sum_value = h->value_sum[now] - h->value_sum[(h->pairs - w) % HISTORY];
    uint64_t sum_spacing = h->spacing_sum[now] - h->spacing_sum[(h->pairs - w) % HISTORY];
    uint64_t recent_value = h->value_sum[now] - h->value_sum[(h->pairs - r) % HISTORY];
    assert(w >= 1 && sum_value >= 1 && sum_value < (uint64_t(1) << 32));
    // 2 log2 of the counts a gap, from 2^-22 up.
    int64_t density = log_ratio(sum_value, sum_spacing, 1);
    c.run = clamp_context(density + RUN_DENSITY_OFFSET, RUN_CONTEXTS);
    c.dense = w == 2 * half && h->pairs > w && sum_spacing == w && recent_value >= DENSE_MIN * half;
    if (c.dense) {
        // The mean of the older half, m2, and of the recent one, m1, h
        // apart: m1 carried on to k at its relative slope, m1 + t (m1 - m2)
        // m1 / m2. A power law through the halves' centres k - (h + 1) / 2
        // and k - (3h + 1) / 2 has t = ln(k / c1) / ln(c1 / c2), about
        // (h + 1) / (2h) (1 - (3h + 1) / (4k - h - 1)): the steep start of a
        // histogram flattens as it goes.
        uint64_t s1 = recent_value, s2 = sum_value - recent_value;
        uint64_t ratio = (s1 << 16) / s2;  // m1 / m2 in 1/65536
        if (ratio > MAX_RATIO) ratio = MAX_RATIO;
        // |slope| < 2^32 * 49 * 2^18 and |slope| * (3h + 1) < 2^63.
        int64_t slope = (int64_t(s1) - int64_t(s2)) * int64_t(half + 1) * int64_t(ratio);
        int64_t flattening = slope * int64_t(3 * half + 1) / (int64_t(4) * k - half - 1);
        int64_t numerator = int64_t(s1) * int64_t(2 * half) * 65536 + slope - flattening;
        int64_t denominator = int64_t(2) * half * half * 65536;
        int64_t p = numerator > 0 ? (numerator + denominator / 2) / denominator : 0;
        if (p > int64_t(0xFFFFFFFF)) p = 0xFFFFFFFF;
        c.prediction = uint32_t(p);
        c.prediction_context = clamp_context(log_step(uint64_t(p) + 1, 1), PREDICTION_CONTEXTS);
    } else {
        // 4 log2 of the mean value of the recent pairs.
        c.value = clamp_context(log_ratio(sum_value, w, 2), VALUE_CONTEXTS);
    }
    return c;
}

inline void note_pair(pair_history* h, uint32_t spacing, uint32_t value) {
    uint32_t now = h->pairs % HISTORY;
    h->value_sum[(h->pairs + 1) % HISTORY] = h->value_sum[now] + value;
    h->spacing_sum[(h->pairs + 1) % HISTORY] = h->spacing_sum[now] + spacing;
    h->pairs++;
}

inline void encode_gamma(bit_encoder* e, gamma_models* g, uint64_t x) {
    assert(x >= 1 && x < (uint64_t(1) << GAMMA_BITS));
    uint32_t top = bit_width64(x) - 1;
    for (uint32_t i = 0; i < top; i++) encode_bit(e, &g->exponent[i], 1);
    if (top + 1 < GAMMA_BITS) encode_bit(e, &g->exponent[top], 0);
    if (top == 0) return;
    uint32_t b1 = uint32_t(x >> (top - 1)) & 1;
    encode_bit(e, &g->first[top], b1);
    if (top == 1) return;
    encode_bit(e, &g->second[top][b1], uint32_t(x >> (top - 2)) & 1);
    for (uint32_t j = top - 2; j-- > 0;) encode_bit(e, &g->rest[j], uint32_t(x >> j) & 1);
}

// The decoder's gamma never runs past GAMMA_BITS - 1 exponent bits; what it
// returns is 1 .. 2^GAMMA_BITS - 1.
inline uint64_t decode_gamma(bit_decoder* d, gamma_models* g) {
    uint32_t top = 0;
    while (top + 1 < GAMMA_BITS && decode_bit(d, &g->exponent[top])) top++;
    if (top == 0) return 1;
    uint64_t x = 2 | decode_bit(d, &g->first[top]);
    if (top == 1) return x;
    x = (x << 1) | decode_bit(d, &g->second[top][x & 1]);
    for (uint32_t j = top - 2; j-- > 0;) x = (x << 1) | decode_bit(d, &g->rest[j]);
    return x;
}

inline void encode_value(bit_encoder* e, histogram_models* m, const pair_contexts& c, uint32_t v) {
    if (!c.dense) {
        encode_gamma(e, &m->value[c.value], v);
        return;
    }
    uint32_t magnitude = v >= c.prediction ? v - c.prediction : c.prediction - v;
    encode_gamma(e, &m->residual[c.prediction_context], uint64_t(magnitude) + 1);
    if (magnitude != 0) encode_bit(e, &m->sign[c.prediction_context], v < c.prediction);
}

// 0 for a residual that would make the count below 1 (a count above what is
// left the caller refuses).
inline uint64_t decode_value(bit_decoder* d, histogram_models* m, const pair_contexts& c) {
    if (!c.dense) return decode_gamma(d, &m->value[c.value]);
    uint64_t magnitude = decode_gamma(d, &m->residual[c.prediction_context]) - 1;
    if (magnitude == 0) return c.prediction;
    if (decode_bit(d, &m->sign[c.prediction_context])) {
        return magnitude < c.prediction ? c.prediction - magnitude : 0;
    }
    return c.prediction + magnitude;
}

// The first decision of every code: 1 for the plain layout, which only a
// histogram that the model codes badly needs, so it costs the model's
// layout almost nothing.
inline void start_layout_model(bit_model* b) {
    b->zero = uint16_t(BIT_ONE - BIT_P_MIN);
    b->seen = BIT_RATE_LIMIT;
}

// The models of one set at one context, as a decision names them.
inline gamma_models* model_set(histogram_models* m, histogram_model_set set, uint32_t context) {
    switch (set) {
        case HISTOGRAM_RUN_MODELS:
            assert(context < RUN_CONTEXTS);
            return &m->run[context];
        case HISTOGRAM_VALUE_MODELS:
            assert(context < VALUE_CONTEXTS);
            return &m->value[context];
        case HISTOGRAM_RESIDUAL_MODELS:
            break;
    }
    assert(context < PREDICTION_CONTEXTS);
    return &m->residual[context];
}

}  // namespace histogram_internal

#endif
