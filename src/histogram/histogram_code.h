// The compact code of a block's gap histogram: the N counts that the gap
// model needs before it decodes a block of N positions, as the container
// stores them, in a few bits a nonzero count instead of 4 bytes a gap.
//
// It owns no state between calls; the counts and the bytes are the
// caller's. N is not in the code: the container gives it. The tests build
// codes decision by decision, valid or not, with the encoder's own writer
// (histogram_code_testing.h).
//
// The trap: the code stops where the counts so far add up to N, so every
// count after that is 0 without a bit spent on it, and the same bytes read
// with another N give another histogram or a refusal: the code means
// nothing without the block's exact length. The contexts of each pair come
// from the pairs before it (below), so one wrong bit changes every count
// after it, and any change to a context rule is a change of format.
//
// Layout. The bytes are an adaptive binary range code (bit_coder.h) of
// these decisions, in this order (left = N - the sum of the counts so far):
//
//   layout   one bit of a model that starts at probability 1 - 2^-10 of a
//            0 (and at the rate limit); 0: modelled, 1: plain. The encoder
//            writes the shorter of the two (the modelled one when equal).
//
//   plain    for k = 0, 1, ... while left > 0: count k in bit_width(left)
//            bits, most significant first, each with probability 1/2
//            (encode_even_bit). Refused: a count above left, count 0 equal
//            to 0, left > 0 after count N - 1.
//
//   modelled count 0 in bit_width(N) bits as in the plain layout (refused:
//            0, or above N); then pairs (run, value) while left > 0. A pair starts at gap
//            k (1 after count 0, then one past the previous pair's count);
//            counts k .. k+run-1 are 0 and count k+run is value >= 1.
//            - run + 1: a gamma number with the run models of the density
//              context;
//            - value, in the sparse regime: a gamma number with the value
//              models of the mean context; in the dense regime: |value - p|
//              + 1 as a gamma number with the residual models of the
//              prediction context, then, if value != p, one bit with that
//              context's sign model, 1 for value < p.
//            Refused: k + run >= N, a value above left, a residual that
//            makes value < 1.
//
//   Gamma number x, 1 <= x < 2^34, top = floor(log2 x), with a set of
//   models: top 1s, the i-th with exponent[i], then a 0 with exponent[top]
//   (none when top = 33: a decoder stops there); then the top bits of x
//   below its leading 1, most significant first: the first with
//   first[top], the second with second[top][the first], the one of weight
//   2^j among the others with rest[j].
//
//   Contexts of a pair at gap k, from its predecessors (count 0 is the first
//   pair, with run 0): h = clamp(floor(k / 8), 1, 48); the last
//   w = min(2h, pairs so far) pairs, with sums sv of their values and ss of
//   their runs + 1; s1 the sum of the values of the last min(h, w) pairs,
//   s2 = sv - s1. Integers throughout:
//     log_step(x) = 32 floor(log2 x) + the 5 bits of x below its leading 1
//       (x >= 1; bits below bit 0 are 0), and log_ratio(a, b, f) = floor((log_step(a) -
//       log_step(b)) / 2^(5 - f));
//     density context = clamp(log_ratio(sv, ss, 1) + 44, 0, 51): half
//       octaves of counts a gap, context 0 for 2^-22 and less;
//     dense regime when w = 2h, pairs so far > w (count 0, which holds
//       every repeat, is not in the window), ss = w (no zero in the window)
//       and s1 >= 6h; then with ratio = min(floor(s1 2^16 / s2), 2^18),
//       slope = (s1 - s2)(h + 1) ratio, flattening = slope (3h + 1) /
//       (4k - h - 1) rounded toward zero, num = s1 2h 2^16 + slope -
//       flattening (signed, below 2^63 in magnitude), den = 2h^2 2^16:
//       p = num > 0 ? min(floor((num + den / 2) / den), 2^32 - 1) : 0 (the
//       recent mean carried on to gap k at its relative slope, as a power
//       law would), and
//       prediction context = min(2 floor(log2(p + 1)) + the bit of p + 1
//       below its leading 1 (0 for p = 0), 65);
//     sparse regime otherwise: mean context = clamp(log_ratio(sv, w, 2), 0,
//       23), quarter octaves of the mean value.
//   The context sets: 52 run, 24 value, 66 residual sets of gamma models,
//   66 sign models.
//
//   Starting probabilities. The value and sign models start at 1/2
//   of a 0 with no bits seen. The run models of density context c = 2j + o
//   start from a run that is geometric, each gap holding a count with
//   chance 1 - stay: with T_o[0] = 2^32 - 1024 (o = 0) or 2^32 - 1448
//   (o = 1) and T_o[m + 1] = floor(T_o[m]^2 / 2^32), P = T_o[j + i] for
//   exponent[i], E(T_o[j + i - 1]) for first[i] (i >= 1), E(T_o[j + i - 2])
//   for both second[i] (i >= 2), E(T_o[j + b]) for rest[b], where E(r) =
//   floor(r 2^32 / (2^32 + r)); a P in 1/2^32 of a 1 becomes the probability
//   of a 0 as 65536 - floor((P + 2^15) / 2^16), kept within [64, 65472], with
//   30 bits seen (bit_coder.h). first[0], second[0], second[1] start at 1/2.
//   The residual models of prediction context c start as the run models of
//   density context clamp(43 - floor(c / 2), 0, 51): a residual of about
//   sqrt(p) as a run at density about 1 / sqrt(p).
//
// A code is whole when its last decision has used up its bytes exactly: a
// byte more is refused as trailing, a byte fewer as ending early. N = 0 has
// the empty code.
#ifndef QZ_HISTOGRAM_CODE_H
#define QZ_HISTOGRAM_CODE_H

#include <cstddef>
#include <cstdint>

enum histogram_status {
    HISTOGRAM_COMPLETE,        // counts[0 .. n-1] hold the histogram; they add up to n
    HISTOGRAM_ENDS_EARLY,      // the code needs bytes past its size
    HISTOGRAM_TRAILING_BYTES,  // the histogram is complete before the code's last byte
    HISTOGRAM_SUM_EXCEEDS_N,   // a count would take the sum past n
    HISTOGRAM_SUM_SHORT_OF_N,  // the counts at gaps below n add up to less than n
    HISTOGRAM_NO_GAP_ZERO,     // count 0 is 0 (a histogram with n >= 1 has one)
    HISTOGRAM_BAD_NUMBER       // a residual that makes a count below 1
};

// Bytes that always suffice for the code of a histogram of n counts.
size_t histogram_code_bound(uint32_t n);

// Writes the code of counts[0 .. n-1] to out and returns its size, or 0
// when it needs more than capacity bytes or the counts are not a histogram
// (they do not add up to n, or count 0 is 0). The code of n >= 1 counts is
// never empty; that of n = 0 is.
size_t encode_histogram(const uint32_t* counts, uint32_t n, uint8_t* out, size_t capacity);

// Reads the code of size bytes at in into counts[0 .. n-1]. Reads nothing
// past in[size - 1], writes nothing past counts[n-1], and takes time in
// O(n + size). On any status but HISTOGRAM_COMPLETE the counts are
// unspecified.
histogram_status decode_histogram(const uint8_t* in, size_t size, uint32_t n, uint32_t* counts);

// One line for messages, e.g. "histogram code ends early".
const char* histogram_status_message(histogram_status s);

#endif
