// The decoding loop written as plainly as it can be, on the plain model of
// gap_model_literal and the range decoder called step by step: the
// reference that the fast loop is checked against and the yardstick that
// the benchmark's qz_d_literal build runs.
#ifndef QZ_DECODE_RUN_LITERAL_H
#define QZ_DECODE_RUN_LITERAL_H

#include "codec/decode_run.h"

// decode_run's contract and results, result for result.
decode_result decode_run_literal(uint32_t* gap_count, uint32_t n, const uint8_t* stream, uint32_t stream_size,
                                 uint8_t* output, const run_progress* progress);

#endif
