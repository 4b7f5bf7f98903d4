#include "histogram/histogram_code.h"

#include <cassert>
#include <cstring>

#include "histogram/bit_coder.h"
#include "histogram/histogram_code_testing.h"
#include "histogram/histogram_models.h"

using namespace histogram_internal;

namespace {

// The encoder's side of the decisions: each one's bits in the layout's
// order, with the models the decoder uses for them. It writes whatever it
// is given, also what the decoder refuses, which is how the tests build
// codes that the encoder never makes (histogram_code_testing.h).
struct histogram_writer {
    bit_encoder e;
    uint32_t n;
    uint32_t left;  // n - the counts written so far
    uint32_t k;     // the gap at which the next pair starts
    histogram_models m;
};

// Writes the layout bit, 0 for the modelled layout (whose models it then
// starts), 1 for the plain one.
void writer_start(histogram_writer* w, uint32_t n, uint32_t layout, uint8_t* out, size_t capacity) {
    bit_encoder_start(&w->e, out, capacity);
    w->n = n;
    w->left = n;
    w->k = 0;
    bit_model b;
    start_layout_model(&b);
    encode_bit(&w->e, &b, layout);
    if (layout == 0) reset_models(&w->m);
}

// A count of the plain layout: its bits below bit_width(left).
void write_plain_count(histogram_writer* w, uint32_t count) {
    for (uint32_t b = bit_width64(w->left); b-- > 0;) encode_even_bit(&w->e, (count >> b) & 1);
    w->left -= count;
    w->k++;
}

// Count 0 of the modelled layout, its bits below bit_width(n), and the
// first pair of the contexts. It is about anything from n / 256 to n:
// plain bits cost less than teaching a model its one number.
void write_count_zero(histogram_writer* w, uint32_t count) {
    for (uint32_t b = bit_width64(w->n); b-- > 0;) encode_even_bit(&w->e, (count >> b) & 1);
    note_pair(&w->m.history, 1, count);
    w->left = w->n - count;
    w->k = 1;
}

// A pair at the gap the pairs before it reach, with their contexts. value
// 0 in the dense regime is the residual p with the sign of a value below
// p; in the sparse regime value is at least 1.
void write_pair(histogram_writer* w, uint32_t run, uint32_t value) {
    pair_contexts c = contexts_at(&w->m.history, w->k);
    encode_gamma(&w->e, &w->m.run[c.run], uint64_t(run) + 1);
    encode_value(&w->e, &w->m, c, value);
    note_pair(&w->m.history, run + 1, value);
    w->left -= value;
    w->k += run + 1;
}

// The code's size, possibly past its capacity.
size_t writer_finish(histogram_writer* w) { return finish_bits(&w->e); }

size_t encode_modelled(const uint32_t* counts, uint32_t n, uint8_t* out, size_t capacity, histogram_writer* w) {
    writer_start(w, n, 0, out, capacity);
    write_count_zero(w, counts[0]);
    while (w->left > 0) {
        uint32_t j = w->k;
        while (counts[j] == 0) j++;
        write_pair(w, j - w->k, counts[j]);
        if (w->e.size > capacity) break;
    }
    return writer_finish(w);
}

size_t encode_plain(const uint32_t* counts, uint32_t n, uint8_t* out, size_t capacity, histogram_writer* w) {
    writer_start(w, n, 1, out, capacity);
    while (w->left > 0) write_plain_count(w, counts[w->k]);
    return writer_finish(w);
}

histogram_status decode_plain(bit_decoder* d, uint32_t n, uint32_t* counts) {
    uint32_t left = n;
    uint32_t k = 0;
    for (; left > 0 && k < n; k++) {
        uint32_t v = 0;
        for (uint32_t b = bit_width64(left); b-- > 0;) v = (v << 1) | decode_even_bit(d);
        if (d->overrun) return HISTOGRAM_ENDS_EARLY;
        if (v > left) return HISTOGRAM_SUM_EXCEEDS_N;
        if (k == 0 && v == 0) return HISTOGRAM_NO_GAP_ZERO;
        counts[k] = v;
        left -= v;
    }
    if (left > 0) return HISTOGRAM_SUM_SHORT_OF_N;
    std::memset(counts + k, 0, sizeof(uint32_t) * (n - k));
    return HISTOGRAM_COMPLETE;
}

histogram_status decode_modelled(bit_decoder* d, uint32_t n, uint32_t* counts, histogram_models* m) {
    reset_models(m);
    uint64_t v = 0;
    for (uint32_t b = bit_width64(n); b-- > 0;) v = (v << 1) | decode_even_bit(d);
    if (d->overrun) return HISTOGRAM_ENDS_EARLY;
    if (v > n) return HISTOGRAM_SUM_EXCEEDS_N;
    if (v == 0) return HISTOGRAM_NO_GAP_ZERO;
    counts[0] = uint32_t(v);
    note_pair(&m->history, 1, uint32_t(v));
    uint32_t left = n - uint32_t(v);
    uint32_t k = 1;
    while (left > 0) {
        pair_contexts c = contexts_at(&m->history, k);
        uint64_t spacing = decode_gamma(d, &m->run[c.run]);
        if (d->overrun) return HISTOGRAM_ENDS_EARLY;
        // The pair's count lies at k + spacing - 1, which must be below n.
        if (spacing > n - k) return HISTOGRAM_SUM_SHORT_OF_N;
        v = decode_value(d, m, c);
        if (d->overrun) return HISTOGRAM_ENDS_EARLY;
        if (v == 0) return HISTOGRAM_BAD_NUMBER;
        if (v > left) return HISTOGRAM_SUM_EXCEEDS_N;
        uint32_t j = k + uint32_t(spacing) - 1;
        std::memset(counts + k, 0, sizeof(uint32_t) * (j - k));
        counts[j] = uint32_t(v);
        note_pair(&m->history, uint32_t(spacing), uint32_t(v));
        left -= uint32_t(v);
        k = j + 1;
    }
    std::memset(counts + k, 0, sizeof(uint32_t) * (n - k));
    return HISTOGRAM_COMPLETE;
}

}  // namespace

size_t histogram_code_bound(uint32_t n) {
    if (n == 0) return 0;
    // The plain layout: at most bit_width(n) bits a count, each costing at
    // most 1 + 2^-7 bits, the layout bit at most 11, four bytes of flush and
    // one of rounding.
    return size_t((uint64_t(n) * bit_width64(n) * 129 / 128 + 11) / 8 + 6);
}

size_t encode_histogram(const uint32_t* counts, uint32_t n, uint8_t* out, size_t capacity) {
    if (n == 0) return 0;
    uint64_t sum = 0;
    for (uint32_t k = 0; k < n; k++) sum += counts[k];
    if (sum != n || counts[0] == 0) return 0;
    histogram_writer w;
    size_t modelled = encode_modelled(counts, n, out, capacity, &w);
    // The plain layout is measured without writing, and written in place
    // of the modelled one where it is the shorter, unless it surely is not:
    // each of its bits costs at least 1 - 2^-7, so its size is at least
    // 0.99 plain_bits / 8.
    uint64_t plain_bits = 0;
    for (uint32_t k = 0, left = n; left > 0; left -= counts[k++]) plain_bits += bit_width64(left);
    if (modelled <= capacity && plain_bits > 9 * uint64_t(modelled) + 64) return modelled;
    size_t plain = encode_plain(counts, n, nullptr, 0, &w);
    if (plain >= modelled && modelled <= capacity) return modelled;
    if (plain > capacity) return 0;
    return encode_plain(counts, n, out, capacity, &w);
}

histogram_status decode_histogram(const uint8_t* in, size_t size, uint32_t n, uint32_t* counts) {
    if (n == 0) return size == 0 ? HISTOGRAM_COMPLETE : HISTOGRAM_TRAILING_BYTES;
    bit_decoder d;
    bit_decoder_start(&d, in, size);
    bit_model layout;
    start_layout_model(&layout);
    histogram_status status;
    if (decode_bit(&d, &layout)) {
        status = decode_plain(&d, n, counts);
    } else {
        histogram_models m;
        status = decode_modelled(&d, n, counts, &m);
    }
    if (status != HISTOGRAM_COMPLETE) return status;
    if (d.overrun) return HISTOGRAM_ENDS_EARLY;
    if (d.used != size) return HISTOGRAM_TRAILING_BYTES;
    return HISTOGRAM_COMPLETE;
}

const char* histogram_status_message(histogram_status s) {
    switch (s) {
        case HISTOGRAM_COMPLETE:
            return "complete";
        case HISTOGRAM_ENDS_EARLY:
            return "histogram code ends early";
        case HISTOGRAM_TRAILING_BYTES:
            return "bytes after the end of the histogram code";
        case HISTOGRAM_SUM_EXCEEDS_N:
            return "histogram counts add up to more than the block's length";
        case HISTOGRAM_SUM_SHORT_OF_N:
            return "histogram counts add up to less than the block's length";
        case HISTOGRAM_NO_GAP_ZERO:
            return "histogram has no position of gap 0";
        case HISTOGRAM_BAD_NUMBER:
            return "histogram code holds a number out of range";
    }
    return "unknown histogram status";
}

size_t write_histogram_decisions(uint32_t n, uint32_t layout, const histogram_decision* decisions, size_t count,
                                 uint8_t* out, size_t capacity) {
    histogram_writer w;
    writer_start(&w, n, layout, out, capacity);
    // A plain code's numbers and signs mean nothing, but have models.
    reset_models(&w.m);
    for (size_t i = 0; i < count; i++) {
        const histogram_decision& d = decisions[i];
        switch (d.kind) {
            case HISTOGRAM_PLAIN_COUNT:
                write_plain_count(&w, uint32_t(d.value));
                break;
            case HISTOGRAM_COUNT_ZERO:
                write_count_zero(&w, uint32_t(d.value));
                break;
            case HISTOGRAM_PAIR:
                write_pair(&w, d.run, uint32_t(d.value));
                break;
            case HISTOGRAM_NUMBER:
                encode_gamma(&w.e, model_set(&w.m, d.set, d.context), d.value);
                break;
            case HISTOGRAM_SIGN:
                assert(d.context < PREDICTION_CONTEXTS);
                encode_bit(&w.e, &w.m.sign[d.context], uint32_t(d.value));
                break;
        }
    }
    return writer_finish(&w);
}

bit_model histogram_starting_model(histogram_model_set set, uint32_t context, histogram_gamma_part part, uint32_t i) {
    histogram_models m;
    reset_models(&m);
    const gamma_models* g = model_set(&m, set, context);
    assert(i < GAMMA_BITS);
    switch (part) {
        case HISTOGRAM_EXPONENT:
            return g->exponent[i];
        case HISTOGRAM_FIRST:
            return g->first[i];
        case HISTOGRAM_SECOND_AFTER_0:
            return g->second[i][0];
        case HISTOGRAM_SECOND_AFTER_1:
            return g->second[i][1];
        case HISTOGRAM_REST:
            break;
    }
    return g->rest[i];
}

bit_model histogram_starting_sign_model(uint32_t context) {
    histogram_models m;
    reset_models(&m);
    assert(context < PREDICTION_CONTEXTS);
    return m.sign[context];
}

bit_model histogram_starting_layout_model() {
    bit_model b;
    start_layout_model(&b);
    return b;
}
