// The model's own code length, position by position: what an ideal coder
// driven by the gap-length model would spend on each byte of a sequence,
// log2(total / frequency) bits with the exact frequencies the coding loops
// use, the histogram being the sequence's own.
#ifndef QZ_POSITION_COSTS_H
#define QZ_POSITION_COSTS_H

#include <cstdint>

enum costs_status {
    COSTS_COMPLETE,
    COSTS_TOO_LONG,        // more than MAX_RUN_POSITIONS positions
    COSTS_ZERO_FREQUENCY,  // the model gives the byte at `position` no share
};

struct costs_result {
    costs_status status;
    uint32_t position;  // where a failure happened
};

// Writes the cost of data[k] in bits to bits[k], k < n; gap_count (n
// entries) is work space and holds the histogram afterwards.
costs_result position_costs(const uint8_t* data, uint32_t n, uint32_t* gap_count, double* bits);

#endif
