// The decoding loop on buffers in memory: histogram counts in, stream bytes
// in, decoded bytes out. The program's main does the files and messages;
// tests, benchmarks and fuzzers call this directly.
#ifndef QZ_DECODE_RUN_H
#define QZ_DECODE_RUN_H

#include <cstdint>

#include "coded_slice.h"
#include "run_progress.h"

// The decoding loops are flattened: every call in them whose body the
// compiler can see (all of them, with link-time optimisation) is inlined,
// so that the work from one position to the next has no call in it (a call
// would also send the ext decoder's x87 registers through memory).
#if defined(__GNUC__)
#define QZ_FLATTEN __attribute__((flatten))
#else
#define QZ_FLATTEN
#endif

enum decode_status {
    DECODE_COMPLETE,             // all n positions decoded
    DECODE_BAD_HISTOGRAM,        // the counts do not add up to n, or n > MAX_RUN_POSITIONS
    DECODE_TARGET_OUT_OF_RANGE,  // the stream does not belong to the histogram
    DECODE_STREAM_ENDS_EARLY,    // a target would depend on bytes past the stream's end
};

struct decode_result {
    decode_status status;
    // Positions decoded and stored before the run ended: n when complete,
    // otherwise the position at which it stopped.
    uint32_t positions;
    // Bytes of the stream the decoder has consumed (12 at start, 4 more per
    // renormalisation), counting any it had to supply as zeros.
    uint32_t stream_bytes_read;
};

// Decodes up to n positions into output (n bytes). gap_count holds the n
// counts in host order and is consumed in place. progress (may be null)
// hears of every multiple of PROGRESS_INTERVAL that the run reaches, before
// that position is decoded: where the run stops early, of those up to the
// position it stopped at. Never reads past stream[stream_size - 1] or writes
// past output[n - 1], whatever the inputs hold.
decode_result decode_run(uint32_t* gap_count, uint32_t n, const uint8_t* stream, uint32_t stream_size, uint8_t* output,
                         const run_progress* progress);

// Whether the stream decodes to the slices (n entries of {low, high,
// total}, as encode_run_keeping_slices keeps them): at every position the
// decoder's target for that total lies in [low, high), no target depends on
// bytes past the stream's end, and the stream holds exactly the words the
// decoder reads. The decoder's own arithmetic without its model: given
// that the model gives these slices for the values they came from, as it
// does in both directions, the stream decodes to those values.
bool check_slices(const coded_slice* slices, uint32_t n, const uint8_t* stream, uint32_t stream_size);

// check_slices, with the same answer in every case, in chains from the
// check points that encode_run_keeping_slices kept for the run (may be
// null): the chains side by side take about a third less time.
bool check_slices_in_chains(const coded_slice* slices, uint32_t n, const uint8_t* stream, uint32_t stream_size,
                            const check_point* points);

// Its first half: true when the chains alone show what check_slices would
// (each chain passes its slices and ends in the registers the next one
// starts from, the last reads the whole stream); false when they do not,
// which says nothing of the stream (it may be the points that are wrong,
// or the run too short for chains).
bool check_chains_hold(const coded_slice* slices, uint32_t n, const uint8_t* stream, uint32_t stream_size,
                       const check_point* points);

#endif
