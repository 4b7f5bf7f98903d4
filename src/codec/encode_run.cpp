#include "encode_run.h"

#include "gap_model.h"
#include "gap_model_state.h"
#include "range_encoder.h"

encode_result encode_run(const uint8_t* data, uint32_t n, uint32_t* gap_count, uint32_t* words,
                         const run_progress* progress) {
    if (n > MAX_RUN_POSITIONS) return {ENCODE_TOO_LONG, 0, 0};
    // The model consumes the histogram as it goes; it is rebuilt at the end.
    histogram_of(data, n, gap_count);
    ext_env_scope callers_control_word;
    gap_model model;
    model_start(&model, gap_count, n);
    range_encoder encoder;
    encoder_start(&encoder, words);

    // The model's fastest division, as in the decoding loop; the mode goes
    // back as it was however the loop ends.
    unsigned saved = model_round_toward_zero(&model);
    encode_result stopped = {ENCODE_COMPLETE, n, 0};
    const run_progress* shown = progress_of(progress);
    for (uint32_t pos = 0; pos < n; pos++) {
        note_progress(shown, pos);
        uint32_t total = model_build(&model, pos);
        uint32_t s = data[pos], low, high;
        model_slice(&model, s, &low, &high);
        // Possible only beyond 4194304 positions: a count under 1/2^22 of
        // its tail truncates to frequency 0, and no stream can make the
        // decoder choose a value of frequency 0.
        if (low == high) {
            stopped = {ENCODE_ZERO_FREQUENCY, pos, 0};
            break;
        }
        if (!encoder_narrow(&encoder, low, high, total)) {
            stopped = {ENCODE_NO_CODE_POINT, pos, 0};
            break;
        }
        model_advance(&model, pos, s);
    }
    model_restore_rounding(&model, saved);
    if (stopped.status != ENCODE_COMPLETE) return stopped;
    uint32_t count = encoder_finish(&encoder);
    histogram_of(data, n, gap_count);
    return {ENCODE_COMPLETE, n, count};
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
