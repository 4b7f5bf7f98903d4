#include "decode_run.h"

#include "gap_model.h"
#include "range_decoder.h"

decode_result decode_run(uint32_t* gap_count, uint32_t n, const uint8_t* stream, uint32_t stream_size,
                         uint8_t* output, FILE* progress) {
    if (n > MAX_SYMBOL_TOTAL || !histogram_is_valid(gap_count, n)) return {DECODE_BAD_HISTOGRAM, 0, 0};

    gap_model model;
    model_start(&model, gap_count, n);
    range_decoder decoder;
    decoder_start(&decoder, stream, stream_size);

    uint32_t cum_freq[CUM_FREQ_SIZE];
    for (uint32_t pos = 0; pos < n; pos++) {
        show_progress(progress, pos);
        build_cum_freq(&model, pos, cum_freq);
        if (decoder.overrun) return {DECODE_STREAM_ENDS_EARLY, pos, decoder.word_offset};
        uint32_t total = cum_freq[SYMBOL_COUNT];
        uint32_t target = uint32_t(decode_target(&decoder, total));
        // Only a stream made for another histogram (or damaged) gets here; it
        // keeps find_symbol's search and every division below defined.
        if (target >= total) return {DECODE_TARGET_OUT_OF_RANGE, pos, decoder.word_offset};
        uint32_t s = find_symbol(cum_freq, target);
        output[pos] = uint8_t(s);
        decoder_narrow(&decoder, cum_freq[s], cum_freq[s + 1], total);
        model_update(&model, pos, s);
    }
    return {DECODE_COMPLETE, n, decoder.word_offset};
}
