// What the fuzz targets and their seed generator share: the bounds on
// positions that keep one input fast, the layouts of the decoder target's
// histogram part and of the long target's header and recipes, and a check
// that aborts so libFuzzer keeps the input.
#ifndef QZ_FUZZ_COMMON_H
#define QZ_FUZZ_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// The model's spans that the long sequences aim at: EPOCH, LONG_EPOCH and
// the ring of the last RECENT decoded values.
#include "codec/gap_model_state.h"

// Instrumented, a position costs a few microseconds (the literal loop's two
// 256-value passes most of it), so this keeps an input to a few
// milliseconds while leaving room for dozens of renormalisations and for
// gaps beyond the 256 values.
constexpr uint32_t FUZZ_MAX_POSITIONS = 512;

// The first byte of a decoder target input, in its low two bits: how the
// histogram part is read (fuzz_decode.cpp describes the layout).
enum histogram_mode { MODE_RAW, MODE_REPAIRED, MODE_COUNTED, MODE_DAMAGED };

// The long-sequence target's input (fuzz_long.cpp describes the layout):
// a header of LONG_HEADER bytes, then up to LONG_MAX_SEGMENTS recipes of
// three bytes (kind, parameter, weight) that say how the sequence is made.
constexpr uint32_t LONG_HEADER = 11;
constexpr uint32_t LONG_MAX_SEGMENTS = 16;
constexpr uint32_t LONG_RECIPE = 3;
enum segment_kind { SEGMENT_RUN, SEGMENT_PERIODIC, SEGMENT_BURSTS, SEGMENT_ALL_VALUES, SEGMENT_RETURNS, SEGMENT_TEXT };
constexpr uint32_t SEGMENT_KINDS = 6;
// Byte 6 of the header, modulo DAMAGE_KINDS; the first three leave the
// stream as the encoder wrote it.
enum damage_kind { DAMAGE_FLIP_BITS = 3, DAMAGE_REPLACE_WORDS, DAMAGE_CUT, DAMAGE_APPEND, DAMAGE_FLIP_AND_CUT };
constexpr uint32_t DAMAGE_KINDS = 8;

// The sequence's length from header bytes 0 and 1. Bits 0-3 of byte 0 pick
// a range, the other 12 bits a point in it: half the inputs stay under 4096
// positions (tens of milliseconds), and about one in seven reaches past the
// ring, so that values come back after gaps it does not cover; one in
// sixteen goes to LONG_MAX_POSITIONS, three periods of the ring. At 5 to 6
// us a position for the encoding and the two loops (instrumented, the
// literal model's comparisons not traced), the longest takes about 1.1 s;
// with those comparisons traced, 24 us and 5 s.
constexpr uint32_t LONG_MAX_POSITIONS = 200000;
inline uint32_t long_sequence_length(uint8_t b0, uint8_t b1) {
    uint32_t range = b0 & 15, point = uint32_t(b0 >> 4) << 8 | b1;
    uint32_t lo = 0, hi = 4096;
    if (range >= 8 && range < 11) lo = 4096, hi = 32768;
    if (range >= 11 && range < 14) lo = 32768, hi = RECENT + 4096;
    if (range == 14) lo = RECENT, hi = 2 * RECENT + 4096;
    if (range == 15) lo = 2 * RECENT, hi = LONG_MAX_POSITIONS + 1;
    return lo + uint32_t(uint64_t(hi - lo) * point >> 12);
}

// Under the cross build's emulator a second thread never starts: there the
// seeds' replay runs the qz file targets on one thread.
#ifdef QZ_FUZZ_ONE_THREAD
constexpr uint32_t FUZZ_MAX_THREADS = 1;
#else
constexpr uint32_t FUZZ_MAX_THREADS = 8;
#endif
inline uint32_t fuzz_threads(uint32_t threads) { return threads < FUZZ_MAX_THREADS ? threads : FUZZ_MAX_THREADS; }

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

#endif
