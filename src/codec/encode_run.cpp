#include "encode_run.h"

#include "common/cpu_features.h"
#include "decode_run.h"
#include "fixed_encoder.h"
#include "gap_model.h"
#include "gap_model_state.h"

// The encoder knows every value in advance, so the model's work for a
// position never waits for the range arithmetic of the one before: the
// loop gives the processor both chains at once.

// Codes positions from .. to-1, keeping each slice in slices when it is
// not null; the result says where and why it stopped.
__attribute__((always_inline)) static inline encode_result encode_loop(gap_model& model, const uint8_t* data,
                                                                       uint32_t from, uint32_t to, fixed_encoder* e,
                                                                       coded_slice* slices,
                                                                       const run_progress* progress) {
    fixed_encoder local = *e;
    encode_result result = {ENCODE_COMPLETE, to, 0};
    for (uint32_t pos = from; pos < to; pos++) {
        note_progress(progress, pos);
        uint32_t total = model_build(&model, pos);
        uint32_t s = data[pos], low, high;
        model_slice(&model, s, &low, &high);
        // Possible only beyond 4194304 positions: a count under 1/2^22 of
        // its tail truncates to frequency 0, and no stream can make the
        // decoder choose a value of frequency 0.
        if (low == high) {
            result = {ENCODE_ZERO_FREQUENCY, pos, 0};
            break;
        }
        if (slices) slices[pos] = {low, high, total};
        // The model's update first: it needs nothing of the slice, and the
        // narrowing, which does, is then the last work of the position,
        // overlapping the next one's build.
        model_advance(&model, pos, s);
        if (!fixed_encoder_narrow(&local, low, high, total)) {
            result = {ENCODE_NO_CODE_POINT, pos, 0};
            break;
        }
    }
    *e = local;
    return result;
}

// The model alone over from .. to-1, each slice into slices[pos - from].
__attribute__((always_inline)) static inline encode_result model_loop(gap_model& model, const uint8_t* data,
                                                                      uint32_t from, uint32_t to, coded_slice* slices) {
    for (uint32_t pos = from; pos < to; pos++) {
        uint32_t total = model_build(&model, pos);
        uint32_t s = data[pos], low, high;
        model_slice(&model, s, &low, &high);
        if (low == high) return {ENCODE_ZERO_FREQUENCY, pos, 0};
        slices[pos - from] = {low, high, total};
        model_advance(&model, pos, s);
    }
    return {ENCODE_COMPLETE, to, 0};
}

// The range arithmetic alone over from .. to-1, from the slices given
// (given[pos - from]), keeping each in slices.
static encode_result code_loop(const coded_slice* given, uint32_t from, uint32_t to, fixed_encoder* e,
                               coded_slice* slices, const run_progress* progress) {
    fixed_encoder local = *e;
    encode_result result = {ENCODE_COMPLETE, to, 0};
    for (uint32_t pos = from; pos < to; pos++) {
        note_progress(progress, pos);
        coded_slice c = given[pos - from];
        if (c.low == c.high) {
            result = {ENCODE_ZERO_FREQUENCY, pos, 0};
            break;
        }
        slices[pos] = c;
        if (!fixed_encoder_narrow(&local, c.low, c.high, c.total)) {
            result = {ENCODE_NO_CODE_POINT, pos, 0};
            break;
        }
    }
    *e = local;
    return result;
}

// As the decoding loops, flattened, the AVX2 kernels inlined in the AVX2
// version.
QZ_FLATTEN static encode_result encode_loop_plain(gap_model& model, const uint8_t* data, uint32_t from, uint32_t to,
                                                  fixed_encoder* e, coded_slice* slices, const run_progress* progress) {
    return encode_loop(model, data, from, to, e, slices, progress);
}

QZ_FLATTEN static encode_result model_loop_plain(gap_model& model, const uint8_t* data, uint32_t from, uint32_t to,
                                                 coded_slice* slices) {
    return model_loop(model, data, from, to, slices);
}

#if QZ_HAVE_AVX2
QZ_AVX2 QZ_FLATTEN static encode_result model_loop_avx2(gap_model& model, const uint8_t* data, uint32_t from,
                                                        uint32_t to, coded_slice* slices) {
    return model_loop(model, data, from, to, slices);
}

QZ_AVX2 QZ_FLATTEN static encode_result encode_loop_avx2(gap_model& model, const uint8_t* data, uint32_t from,
                                                         uint32_t to, fixed_encoder* e, coded_slice* slices,
                                                         const run_progress* progress) {
    return encode_loop(model, data, from, to, e, slices, progress);
}
#endif

static encode_result encode(const uint8_t* data, uint32_t n, uint32_t* gap_count, uint32_t* words, coded_slice* slices,
                            check_point* points, const part_source* source, const run_progress* progress) {
    if (n > MAX_RUN_POSITIONS) return {ENCODE_TOO_LONG, 0, 0};
    // The model consumes the histogram as it goes; it is rebuilt at the end.
    histogram_of(data, n, gap_count);
    gap_model model;
    model_start(&model, gap_count, n);
    fixed_encoder encoder;
    fixed_encoder_start(&encoder, words);

    // The model's fastest division, as in the decoding loop; the mode goes
    // back as it was however the loop ends.
    unsigned saved = model_round_toward_zero(&model);
    // The run in the check's pieces, with the registers where each begins.
    // A piece given by the source is only coded, and the model, left
    // behind, starts again where it is next needed.
    encode_result stopped = {ENCODE_COMPLETE, n, 0};
    uint32_t chains = check_chains_of(n), modelled_to = 0;
    for (uint32_t k = 0; k < chains && stopped.status == ENCODE_COMPLETE; k++) {
        uint32_t from = check_chain_start(n, k);
        uint32_t to = check_chain_end(n, k);
        if (k > 0 && points) points[k - 1] = fixed_encoder_check_point(encoder);
        const coded_slice* given = k > 0 && source ? source->take(source->context, k) : nullptr;
        if (given) {
            stopped = code_loop(given, from, to, &encoder, slices, progress_of(progress));
            continue;
        }
        if (modelled_to != from) {
            model_restore_rounding(&model, saved);
            model_start_at(&model, gap_count, n, data, from);
            saved = model_round_toward_zero(&model);
        }
#if QZ_HAVE_AVX2
        if (model.use_avx2)
            stopped = encode_loop_avx2(model, data, from, to, &encoder, slices, progress_of(progress));
        else
#endif
            stopped = encode_loop_plain(model, data, from, to, &encoder, slices, progress_of(progress));
        modelled_to = to;
    }
    model_restore_rounding(&model, saved);
    if (stopped.status != ENCODE_COMPLETE) return stopped;
    uint32_t count = fixed_encoder_finish(&encoder);
    histogram_of(data, n, gap_count);
    return {ENCODE_COMPLETE, n, count};
}

encode_result encode_run(const uint8_t* data, uint32_t n, uint32_t* gap_count, uint32_t* words,
                         const run_progress* progress) {
    return encode(data, n, gap_count, words, nullptr, nullptr, nullptr, progress);
}

encode_result encode_run_keeping_slices(const uint8_t* data, uint32_t n, uint32_t* gap_count, uint32_t* words,
                                        coded_slice* slices, check_point* points, const part_source* source,
                                        const run_progress* progress) {
    return encode(data, n, gap_count, words, slices, points, source, progress);
}

encode_result model_part(const uint8_t* data, uint32_t n, uint32_t k, uint32_t* gap_count, coded_slice* slices) {
    if (n > MAX_RUN_POSITIONS) return {ENCODE_TOO_LONG, 0, 0};
    uint32_t from = check_chain_start(n, k), to = check_chain_end(n, k);
    gap_model model;
    model_start_at(&model, gap_count, n, data, from);
    unsigned saved = model_round_toward_zero(&model);
    encode_result r;
#if QZ_HAVE_AVX2
    if (model.use_avx2)
        r = model_loop_avx2(model, data, from, to, slices);
    else
#endif
        r = model_loop_plain(model, data, from, to, slices);
    model_restore_rounding(&model, saved);
    return r;
}

void store_le_words(const uint32_t* words, uint32_t count, uint8_t* bytes) {
    for (uint32_t k = 0; k < count; k++) {
        uint32_t w = words[k];
        bytes[4 * k] = uint8_t(w);
        bytes[4 * k + 1] = uint8_t(w >> 8);
        bytes[4 * k + 2] = uint8_t(w >> 16);
        bytes[4 * k + 3] = uint8_t(w >> 24);
    }
}
