#include "position_costs.h"

#include <cmath>

#include "gap_model.h"
#include "gap_model_state.h"

costs_result position_costs(const uint8_t* data, uint32_t n, uint32_t* gap_count, double* bits) {
    if (n > MAX_RUN_POSITIONS) return {COSTS_TOO_LONG, 0};
    // The model consumes the histogram as it goes; it is rebuilt at the end.
    histogram_of(data, n, gap_count);
    gap_model model;
    model_start(&model, gap_count, n);
    // The model's division kernels exact in any rounding mode, so that the
    // logarithms below round to nearest.
    costs_result stopped = {COSTS_COMPLETE, n};
    for (uint32_t pos = 0; pos < n; pos++) {
        uint32_t total = model_build(&model, pos);
        uint32_t s = data[pos], low, high;
        model_slice(&model, s, &low, &high);
        if (low == high) {
            stopped = {COSTS_ZERO_FREQUENCY, pos};
            break;
        }
        bits[pos] = std::log2(double(total) / double(high - low));
        model_advance(&model, pos, s);
    }
    histogram_of(data, n, gap_count);
    return stopped;
}
