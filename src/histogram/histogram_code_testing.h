// What the tests use of the histogram code beyond its contract: the
// encoder's writer of decisions, which writes any sequence of them, also
// the ones the decoder refuses, and the models as a modelled code starts
// them. Nothing in the programs calls these.
#ifndef QZ_HISTOGRAM_CODE_TESTING_H
#define QZ_HISTOGRAM_CODE_TESTING_H

#include <cstddef>
#include <cstdint>

#include "histogram/bit_coder.h"

enum histogram_model_set {
    HISTOGRAM_RUN_MODELS,      // by density context, 0 .. 51
    HISTOGRAM_VALUE_MODELS,    // by mean context, 0 .. 23
    HISTOGRAM_RESIDUAL_MODELS  // by prediction context, 0 .. 65
};

enum histogram_decision_kind {
    // value: a count of the plain layout, its bits below bit_width(left),
    // left = n - the counts written so far.
    HISTOGRAM_PLAIN_COUNT,
    // value: count 0 of the modelled layout, its bits below bit_width(n).
    HISTOGRAM_COUNT_ZERO,
    // run, value: a pair of the modelled layout at the gap that count 0 and
    // the pairs before it reach, with the contexts they give. value 0 in
    // the dense regime writes the residual p with the sign of a value below
    // p; in the sparse regime value is at least 1.
    HISTOGRAM_PAIR,
    // value, 1 <= value < 2^34: a gamma number with the models of set at
    // context. Leaves the contexts of the pairs alone.
    HISTOGRAM_NUMBER,
    // value, 0 or 1: a bit with the sign model of prediction context.
    HISTOGRAM_SIGN
};

struct histogram_decision {
    histogram_decision_kind kind;
    uint64_t value;
    uint32_t run;             // HISTOGRAM_PAIR
    histogram_model_set set;  // HISTOGRAM_NUMBER
    uint32_t context;         // HISTOGRAM_NUMBER, HISTOGRAM_SIGN
};

// Writes the code of n counts that is the layout bit (0 modelled, 1 plain)
// and then decisions[0 .. count-1], as encode_histogram writes its codes,
// to out; returns its size, which is more than capacity when it did not
// fit (the bytes past capacity are dropped).
size_t write_histogram_decisions(uint32_t n, uint32_t layout, const histogram_decision* decisions, size_t count,
                                 uint8_t* out, size_t capacity);

// The parts of a gamma number's models.
enum histogram_gamma_part {
    HISTOGRAM_EXPONENT,        // exponent[i]
    HISTOGRAM_FIRST,           // first[i]
    HISTOGRAM_SECOND_AFTER_0,  // second[i][0]
    HISTOGRAM_SECOND_AFTER_1,  // second[i][1]
    HISTOGRAM_REST             // rest[i]
};

// The models as a modelled code starts them: part's model i, 0 <= i < 34,
// of set at context; the sign model of a prediction context; the layout
// bit's model.
bit_model histogram_starting_model(histogram_model_set set, uint32_t context, histogram_gamma_part part, uint32_t i);
bit_model histogram_starting_sign_model(uint32_t context);
bit_model histogram_starting_layout_model();

#endif
