// The decoding loop as it reads before any work on speed: the plain model of
// gap_model_literal (a 257-entry table built at every position, a linear
// search, a 256-step update) and the range decoder called step by step. It
// exists to be measured and compared against; the results are the same.
#include "decode_run_literal.h"

#include "codec/gap_model.h"
#include "codec/range_decoder.h"
#include "gap_model_literal.h"

decode_result decode_run_literal(uint32_t* gap_count, uint32_t n, const uint8_t* stream, uint32_t stream_size,
                                 uint8_t* output, const run_progress* progress) {
    if (n > MAX_RUN_POSITIONS || !histogram_is_valid(gap_count, n)) return {DECODE_BAD_HISTOGRAM, 0, 0};

    ext_env_scope callers_control_word;
    literal_model model;
    literal_model_start(&model, gap_count, n);
    range_decoder decoder;
    decoder_start(&decoder, stream, stream_size);

    uint32_t cum_freq[CUM_FREQ_SIZE];
    const run_progress* shown = progress_of(progress);
    for (uint32_t pos = 0; pos < n; pos++) {
        note_progress(shown, pos);
        literal_build_cum_freq(&model, pos, cum_freq);
        if (decoder.overrun) return {DECODE_STREAM_ENDS_EARLY, pos, decoder.word_offset};
        uint32_t total = cum_freq[SYMBOL_COUNT];
        uint32_t target = uint32_t(decode_target(&decoder, total));
        if (target >= total) return {DECODE_TARGET_OUT_OF_RANGE, pos, decoder.word_offset};
        uint32_t s = literal_find_symbol(cum_freq, target);
        output[pos] = uint8_t(s);
        decoder_narrow(&decoder, cum_freq[s], cum_freq[s + 1], total);
        literal_model_update(&model, pos, s);
    }
    return {DECODE_COMPLETE, n, decoder.word_offset};
}
