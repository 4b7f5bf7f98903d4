// The slice the model gave one position, as the encoder keeps it for the
// check that its stream decodes back: [low, high) of total.
#ifndef QZ_CODED_SLICE_H
#define QZ_CODED_SLICE_H

#include <cstdint>

struct coded_slice {
    uint32_t low, high, total;
};

#endif
