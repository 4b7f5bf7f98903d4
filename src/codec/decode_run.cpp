#include "decode_run.h"

#include "common/cpu_features.h"
#include "encode_run.h"
#include "fixed_decoder.h"
#include "gap_model.h"
#include "gap_model_state.h"
#include "range_decoder.h"

// The decoder's steps as the loop takes them, on either form of its
// registers.
struct ext_steps {
    range_decoder d;
    bool well_formed() const { return true; }
    double estimate() const { return 0; }
    int32_t target(double, uint32_t total) const { return decode_target(&d, total); }
    void narrow(uint32_t low, uint32_t high, uint32_t total) { decoder_narrow(&d, low, high, total); }
    bool overrun() const { return d.overrun; }
    uint32_t bytes_read() const { return d.word_offset; }
};

struct fixed_steps {
    fixed_decoder f;
    bool well_formed() const { return f.code >= 0; }
    // The estimate of the target needs only the registers: it is computed
    // while the model works out the total.
    double estimate() const { return fixed_ratio(f); }
    int32_t target(double ratio, uint32_t total) const { return fixed_target(f, ratio, total); }
    void narrow(uint32_t low, uint32_t high, uint32_t total) { fixed_narrow(&f, low, high, total); }
    bool overrun() const { return f.overrun; }
    uint32_t bytes_read() const { return f.word_offset; }
};

// Decodes from pos on while the registers stay well formed. False, with
// the result, when the run ends before n.
template <class Steps>
__attribute__((always_inline)) static inline bool decode_positions(gap_model& model, Steps& steps, uint32_t& pos,
                                                                   uint32_t n, uint8_t* output,
                                                                   const run_progress* progress,
                                                                   decode_result* result) {
    for (; pos < n && steps.well_formed(); pos++) {
        note_progress(progress, pos);
        double estimate = steps.estimate();
        uint32_t total = model_build(&model, pos);
        if (steps.overrun()) {
            *result = {DECODE_STREAM_ENDS_EARLY, pos, steps.bytes_read()};
            return false;
        }
        uint32_t target = uint32_t(steps.target(estimate, total));
        // Only a stream made for another histogram (or damaged) gets here;
        // it keeps the model's search and every division below defined.
        if (target >= total) {
            *result = {DECODE_TARGET_OUT_OF_RANGE, pos, steps.bytes_read()};
            return false;
        }
        // What the model can do for the next position without s.
        model_ahead(&model, pos);
        uint32_t low, high;
        uint32_t s = model_find(&model, target, &low, &high);
        output[pos] = uint8_t(s);
        steps.narrow(low, high, total);
        model_advance(&model, pos, s);
    }
    return true;
}

// The loop, inlined whole into each of the two versions below. It runs on
// the decoder's registers in integers (fixed_decoder) while the run is well
// formed, and on the ext decoder from the first position where it is not,
// which only a damaged stream reaches.
__attribute__((always_inline)) static inline decode_result decode_loop(gap_model& model, const range_decoder& started,
                                                                       uint32_t n, uint8_t* output,
                                                                       const run_progress* progress) {
    uint32_t pos = 0;
    decode_result result;
    // Copies whose addresses never leave this function: with the decoder's
    // steps inlined, its registers can stay in machine registers between
    // positions instead of going through memory at every step.
    ext_steps slow{started};
    fixed_steps fixed;
    if (fixed_from_ext(&fixed.f, started)) {
        if (!decode_positions(model, fixed, pos, n, output, progress, &result)) return result;
        fixed_to_ext(fixed.f, &slow.d);
    }
    if (!decode_positions(model, slow, pos, n, output, progress, &result)) return result;
    return {DECODE_COMPLETE, n, slow.d.word_offset};
}

// Both versions are flattened. In the AVX2 one the model's AVX2 kernels are
// inlined too, so no call is left in the loop: a call would make the x87
// registers go through memory (the calling convention leaves no x87 value
// in a register across it), and those stores and loads sit on the decoder's
// chain from one position to the next.
QZ_FLATTEN static decode_result decode_loop_plain(gap_model& model, const range_decoder& started, uint32_t n,
                                                  uint8_t* output, const run_progress* progress) {
    return decode_loop(model, started, n, output, progress);
}

#if QZ_HAVE_AVX2
QZ_AVX2 QZ_FLATTEN static decode_result decode_loop_avx2(gap_model& model, const range_decoder& started, uint32_t n,
                                                         uint8_t* output, const run_progress* progress) {
    return decode_loop(model, started, n, output, progress);
}
#endif

decode_result decode_run(uint32_t* gap_count, uint32_t n, const uint8_t* stream, uint32_t stream_size, uint8_t* output,
                         const run_progress* progress) {
    if (n > MAX_RUN_POSITIONS || !histogram_is_valid(gap_count, n)) return {DECODE_BAD_HISTOGRAM, 0, 0};

    ext_env_scope callers_control_word;
    gap_model model;
    model_start(&model, gap_count, n);
    range_decoder started;
    decoder_start(&started, stream, stream_size);
    // The model's divisions need no correction when they round toward
    // zero. The mode is the thread's and goes back as it was after the
    // loop; the decoder's double-precision estimate allows for either.
    unsigned saved = model_round_toward_zero(&model);
    decode_result result;
#if QZ_HAVE_AVX2
    if (model.use_avx2)
        result = decode_loop_avx2(model, started, n, output, progress_of(progress));
    else
#endif
        result = decode_loop_plain(model, started, n, output, progress_of(progress));
    model_restore_rounding(&model, saved);
    return result;
}

// The decoder's steps over known slices, on either form of its registers,
// as decode_positions takes them; false at the first that fails.
template <class Steps>
__attribute__((always_inline)) static inline bool check_positions(Steps& steps, const coded_slice* slices,
                                                                  uint32_t& pos, uint32_t n) {
    for (; pos < n && steps.well_formed(); pos++) {
        const coded_slice& c = slices[pos];
        if (steps.overrun()) return false;
        uint32_t target = uint32_t(steps.target(steps.estimate(), c.total));
        if (target < c.low || target >= c.high) return false;
        steps.narrow(c.low, c.high, c.total);
    }
    return true;
}

QZ_FLATTEN bool check_slices(const coded_slice* slices, uint32_t n, const uint8_t* stream, uint32_t stream_size) {
    ext_env_scope callers_control_word;
    range_decoder started;
    decoder_start(&started, stream, stream_size);
    uint32_t pos = 0;
    ext_steps slow{started};
    fixed_steps fixed;
    if (fixed_from_ext(&fixed.f, started)) {
        if (!check_positions(fixed, slices, pos, n)) return false;
        fixed_to_ext(fixed.f, &slow.d);
    }
    if (!check_positions(slow, slices, pos, n)) return false;
    return slow.d.word_offset == stream_size;
}

// A chain's first registers as a check point gives them, with the code
// register from the stream's words: false for a point outside the integer
// form's domain (none the encoder gives).
static bool chain_start(const check_point& p, const uint8_t* stream, uint32_t stream_size, fixed_decoder* f) {
    uint32_t c = p.digit_count;
    if (c < 3 || c > stream_size / 4) return false;
    if (p.range_int >> 31 == 0 || p.range_int >> 63 != 0) return false;
    // At most 64 significant bits: none below the top 64 of range * 2^64.
    if (p.range_frac & ((uint64_t(1) << bit_length64(p.range_int)) - 1)) return false;
    bool overrun = false;
    uint32_t before = read_stream_word(stream, stream_size, 4 * (c - 3), &overrun);
    uint32_t second = read_stream_word(stream, stream_size, 4 * (c - 2), &overrun);
    uint32_t last = read_stream_word(stream, stream_size, 4 * (c - 1), &overrun);
    uint64_t chunks = uint64_t((before & 1) << 31 | second >> 1) << 32 | ((second & 1) << 31 | last >> 1);
    uint64_t code = chunks - p.low_digits;
    if (code >> 63) return false;
    f->code = int64_t(code);
    f->range_int = p.range_int;
    f->range_frac = p.range_frac;
    f->stream = stream;
    f->stream_size = stream_size;
    f->word_offset = 4 * c;
    f->carry_bit = last & 1;
    f->overrun = false;
    return true;
}

static bool same_registers(const fixed_decoder& a, const fixed_decoder& b) {
    return a.code == b.code && a.range_int == b.range_int && a.range_frac == b.range_frac &&
           a.word_offset == b.word_offset && a.carry_bit == b.carry_bit && a.overrun == b.overrun;
}

// One position of a chain, as check_positions takes it on the integer
// form; false where that form would hand over to the ext one, too.
__attribute__((always_inline)) static inline bool chain_step(fixed_decoder& f, const coded_slice& c) {
    if (f.code < 0 || f.overrun) return false;
    uint32_t target = uint32_t(fixed_target(f, fixed_ratio(f), c.total));
    if (target < c.low || target >= c.high) return false;
    fixed_narrow(&f, c.low, c.high, c.total);
    return true;
}

// The run as CHECK_CHAINS chains a position of each at a time. Chain 0
// starts as the decoder does, the others from the points; each must end in
// the registers the next one started from, so that together they are one
// decoder's run from the stream's start, exactly as check_slices runs it.
__attribute__((always_inline)) static inline bool check_chains(const coded_slice* slices, uint32_t n,
                                                               const uint8_t* stream, uint32_t stream_size,
                                                               const check_point* points) {
    fixed_decoder chain[CHECK_CHAINS], start[CHECK_CHAINS];
    range_decoder started;
    decoder_start(&started, stream, stream_size);
    if (!fixed_from_ext(&chain[0], started)) return false;
    for (uint32_t k = 1; k < CHECK_CHAINS; k++) {
        if (!chain_start(points[k - 1], stream, stream_size, &chain[k])) return false;
        start[k] = chain[k];
    }
    uint32_t piece = check_chain_start(n, 1);
    for (uint32_t i = 0; i < piece; i++) {
        bool ok = true;
        // Unrolled, so that the four steps are one stretch of independent
        // work for the processor rather than a loop over the chains' array.
#pragma GCC unroll 4
        for (uint32_t k = 0; k < CHECK_CHAINS; k++) ok &= chain_step(chain[k], slices[k * piece + i]);
        if (!ok) return false;
    }
    fixed_decoder& last = chain[CHECK_CHAINS - 1];
    for (uint32_t pos = CHECK_CHAINS * piece; pos < n; pos++)
        if (!chain_step(last, slices[pos])) return false;
    for (uint32_t k = 0; k + 1 < CHECK_CHAINS; k++)
        if (!same_registers(chain[k], start[k + 1])) return false;
    return !last.overrun && last.word_offset == stream_size;
}

// Flattened, and for AVX2 processors with the lzcnt and mulx of its
// arithmetic, as the decoding loops.
QZ_FLATTEN static bool check_chains_plain(const coded_slice* slices, uint32_t n, const uint8_t* stream,
                                          uint32_t stream_size, const check_point* points) {
    return check_chains(slices, n, stream, stream_size, points);
}

#if QZ_HAVE_AVX2
QZ_AVX2 QZ_FLATTEN static bool check_chains_avx2(const coded_slice* slices, uint32_t n, const uint8_t* stream,
                                                 uint32_t stream_size, const check_point* points) {
    return check_chains(slices, n, stream, stream_size, points);
}
#endif

bool check_chains_hold(const coded_slice* slices, uint32_t n, const uint8_t* stream, uint32_t stream_size,
                       const check_point* points) {
    if (!points || n < CHECK_CHAINS_FROM) return false;
    ext_env_scope callers_control_word;
#if QZ_HAVE_AVX2
    static const bool avx2 = cpu_has_avx2();
    if (avx2) return check_chains_avx2(slices, n, stream, stream_size, points);
#endif
    return check_chains_plain(slices, n, stream, stream_size, points);
}

bool check_slices_in_chains(const coded_slice* slices, uint32_t n, const uint8_t* stream, uint32_t stream_size,
                            const check_point* points) {
    // Where the chains do not show it, the one decoder's run decides.
    return check_chains_hold(slices, n, stream, stream_size, points) || check_slices(slices, n, stream, stream_size);
}
