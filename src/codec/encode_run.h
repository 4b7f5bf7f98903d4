// The encoding loop on buffers in memory: a byte sequence in, its gap-length
// histogram and the code stream that decodes back to it out. qz_e's main does
// the files and messages; tests and fuzzers call this directly.
#ifndef QZ_ENCODE_RUN_H
#define QZ_ENCODE_RUN_H

#include <cstdint>

#include "coded_slice.h"
#include "run_progress.h"

enum encode_status {
    ENCODE_COMPLETE,
    ENCODE_TOO_LONG,        // more than MAX_RUN_POSITIONS positions
    ENCODE_ZERO_FREQUENCY,  // the model gives the byte at `position` no share at all
    ENCODE_NO_CODE_POINT,   // no code value decodes the positions so far (never seen)
};

struct encode_result {
    encode_status status;
    uint32_t position;  // where a failure happened
    uint32_t words;     // stream length in 32-bit words when complete
};

// Words a stream of n positions can take: 3 at start, one per position at most.
inline uint64_t encoded_words_capacity(uint32_t n) { return uint64_t(n) + 3; }

// Encodes data[0 .. n-1]. gap_count (n entries) receives the histogram;
// words (encoded_words_capacity(n) entries) receives the stream, in host
// order. progress (may be null) hears of every multiple of
// PROGRESS_INTERVAL that the run reaches, before that position is coded, as
// decode_run's does.
encode_result encode_run(const uint8_t* data, uint32_t n, uint32_t* gap_count, uint32_t* words,
                         const run_progress* progress);

// Where the encoder finds the parts of a run (its check chains,
// coded_slice.h) that were modelled elsewhere. Before it codes part k (1
// and on, in order) it asks take(context, k) for the part's slices, one a
// position from its start, which must stay as they are until the run
// returns; null has the encoder model the part itself.
struct part_source {
    const coded_slice* (*take)(void* context, uint32_t part);
    void* context;
};

// encode_run that also keeps the model's slice of every position in
// slices (n entries) and, when points is not null, the registers where the
// check's chains start in points (CHECK_CHAINS - 1 entries, those of chains
// 1, 2, ... for a run of CHECK_CHAINS_FROM positions or more), for
// check_slices (decode_run.h) to show that the stream decodes back; the
// parts that source (may be null) gives are coded from their slices. The
// same histogram and stream as encode_run.
encode_result encode_run_keeping_slices(const uint8_t* data, uint32_t n, uint32_t* gap_count, uint32_t* words,
                                        coded_slice* slices, check_point* points, const part_source* source,
                                        const run_progress* progress);

// The slices of part k of data[0 .. n-1] (its positions check_chain_start(n,
// k) .. check_chain_end(n, k) - 1), one a position, from a model started
// where the part starts; gap_count (n entries) is the model's. status
// ENCODE_ZERO_FREQUENCY at the position where a value has no slice.
encode_result model_part(const uint8_t* data, uint32_t n, uint32_t k, uint32_t* gap_count, coded_slice* slices);

// Stores host-order words as little-endian bytes (4 per word).
void store_le_words(const uint32_t* words, uint32_t count, uint8_t* bytes);

#endif
