// What the fuzz targets and their seed generator share: the bound on
// positions that keeps one input fast, the ways the decoder target reads its
// histogram part, and a check that aborts so libFuzzer keeps the input.
#ifndef QZ_FUZZ_COMMON_H
#define QZ_FUZZ_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Instrumented, the model's two 256-value passes cost about 1 us each per
// position, so this keeps an input to a few milliseconds while leaving room
// for dozens of renormalisations and for gaps beyond the 256 values.
constexpr uint32_t FUZZ_MAX_POSITIONS = 512;

// The first byte of a decoder target input, in its low two bits: how the
// histogram part is read (fuzz_decode.cpp describes the layout).
enum histogram_mode { MODE_RAW, MODE_REPAIRED, MODE_COUNTED, MODE_DAMAGED };

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

#endif
