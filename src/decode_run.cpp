#include "decode_run.h"

#include "cpu_features.h"

#include "fixed_decoder.h"
#include "gap_model.h"
#include "range_decoder.h"

// The loop, inlined whole into each of the two versions below. It runs on
// the decoder's registers in integers (fixed_decoder) while the run is well
// formed, and on the ext decoder from the first position where it is not,
// which only a damaged stream reaches.
__attribute__((always_inline)) static inline decode_result decode_loop(gap_model& model, const range_decoder& started,
                                                                       uint32_t n, uint8_t* output, FILE* progress) {
    uint32_t pos = 0;
    // A copy whose address never leaves this function: with the decoder's
    // steps inlined, its registers can stay in x87 registers between
    // positions instead of going through memory at every step.
    range_decoder decoder = started;
    fixed_decoder fixed;
    if (fixed_from_ext(&fixed, started)) {
        for (; pos < n && fixed.code >= 0; pos++) {
            show_progress(progress, pos);
            // The estimate of the next target needs only the registers: it
            // is computed while the model works out the total.
            double ratio = fixed_ratio(fixed);
            uint32_t total = model_build(&model, pos);
            if (fixed.overrun) return {DECODE_STREAM_ENDS_EARLY, pos, fixed.word_offset};
            uint32_t target = uint32_t(fixed_target(fixed, ratio, total));
            // Only a stream made for another histogram (or damaged) gets
            // here; it keeps the model's search and every division below
            // defined.
            if (target >= total) return {DECODE_TARGET_OUT_OF_RANGE, pos, fixed.word_offset};
            // What the model can do for the next position without s.
            model_ahead(&model, pos);
            uint32_t low, high;
            uint32_t s = model_find(&model, target, &low, &high);
            output[pos] = uint8_t(s);
            fixed_narrow(&fixed, low, high, total);
            model_advance(&model, pos, s);
        }
        fixed_to_ext(fixed, &decoder);
    }

    for (; pos < n; pos++) {
        show_progress(progress, pos);
        uint32_t total = model_build(&model, pos);
        if (decoder.overrun) return {DECODE_STREAM_ENDS_EARLY, pos, decoder.word_offset};
        uint32_t target = uint32_t(decode_target(&decoder, total));
        if (target >= total) return {DECODE_TARGET_OUT_OF_RANGE, pos, decoder.word_offset};
        model_ahead(&model, pos);
        uint32_t low, high;
        uint32_t s = model_find(&model, target, &low, &high);
        output[pos] = uint8_t(s);
        decoder_narrow(&decoder, low, high, total);
        model_advance(&model, pos, s);
    }
    return {DECODE_COMPLETE, n, decoder.word_offset};
}

// Both versions are flattened. In the AVX2 one the model's AVX2 kernels are
// inlined too, so no call is left in the loop: a call would make the x87
// registers go through memory (the calling convention leaves no x87 value
// in a register across it), and those stores and loads sit on the decoder's
// chain from one position to the next.
QZ_FLATTEN static decode_result decode_loop_plain(gap_model& model, const range_decoder& started, uint32_t n,
                                                  uint8_t* output, FILE* progress) {
    return decode_loop(model, started, n, output, progress);
}

#if QZ_HAVE_AVX2
QZ_AVX2 QZ_FLATTEN static decode_result decode_loop_avx2(gap_model& model, const range_decoder& started, uint32_t n,
                                                         uint8_t* output, FILE* progress) {
    return decode_loop(model, started, n, output, progress);
}
#endif

decode_result decode_run(uint32_t* gap_count, uint32_t n, const uint8_t* stream, uint32_t stream_size,
                         uint8_t* output, FILE* progress) {
    if (n > MAX_SYMBOL_TOTAL || !histogram_is_valid(gap_count, n)) return {DECODE_BAD_HISTOGRAM, 0, 0};

    gap_model model;
    model_start(&model, gap_count, n);
    range_decoder started;
    decoder_start(&started, stream, stream_size);
#if QZ_HAVE_AVX2
    if (model.use_avx2) return decode_loop_avx2(model, started, n, output, progress);
#endif
    return decode_loop_plain(model, started, n, output, progress);
}
