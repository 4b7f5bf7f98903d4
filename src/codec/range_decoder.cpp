/*
 * Decodes by interval arithmetic over a word stream. After decoder_start has filled the registers,
 * a caller gets a target from decode_target, finds the slice holding it and passes that slice with
 * the same total to decoder_narrow, which changes code and range for the next position.
 */
#include "range_decoder.h"

#include <cassert>

uint32_t read_stream_word(const uint8_t* stream, uint32_t stream_size, uint32_t off, bool* overrun) {
    // Testing the size first keeps stream_size - 4 from wrapping on streams shorter than one word.
    if (stream_size >= 4 && off <= stream_size - 4) {
        const uint8_t* p = stream + off;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    *overrun = true;
    uint32_t word = 0;
    // With stream_size 6 and off 4, bytes 4 and 5 fill the low half and the upper half stays zero.
    for (uint32_t i = 0; i < 4; i++)
        if (off < stream_size && i < stream_size - off) word |= uint32_t(stream[off + i]) << (8 * i);
    return word;
}

static uint32_t read_word(range_decoder* d) {
    uint32_t off = d->word_offset;
    d->word_offset = off + 4;
    return read_stream_word(d->stream, d->stream_size, off, &d->overrun);
}

// Two's-complement assembly of a signed 64-bit integer from its halves; the
// unsigned detour keeps negative upper halves well defined.
int64_t join_halves(int32_t upper, uint32_t lower) {
    uint64_t bits = uint64_t(uint32_t(upper)) << 32 | lower;
    int64_t value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void shift_in(range_decoder* d) {
    uint32_t word = read_word(d);
    int32_t h = ext_to_int32(d->code);  // exact while code < 2^31, as at start and renormalisation
    // A word of 3 gives 1 here and leaves carry_bit 1, which becomes the top bit of the next
    // chunk.
    uint32_t chunk = d->carry_bit << 31 | word >> 1;
    d->carry_bit = word & 1;
    d->code = ext_from_i64(join_halves(h, chunk));
}

void decoder_start(range_decoder* d, const uint8_t* stream, uint32_t stream_size) {
    ext_env_set();
    d->stream = stream;
    d->stream_size = stream_size;
    d->word_offset = 0;
    d->carry_bit = 0;
    d->overrun = false;
    d->round_bias = ext_from_f32_bits(ROUND_BIAS_F32_BITS);
    d->round_bias_plus_one = ext_add(ext_from_i32(1), d->round_bias);
    d->code = ext_from_i32(0);
    d->range = ext_from_i64(INITIAL_RANGE);
    // Each call moves the earlier chunks up 32 bits, so the fields above must be set first.
    shift_in(d);
    shift_in(d);
    shift_in(d);
}

int32_t target_of(ext code, ext range, uint32_t total) {
    ext a = ext_mul(ext_from_i32(int32_t(total)), code);
    ext b = ext_div(a, range);
    return ext_to_int32(b);
}

int32_t decode_target(const range_decoder* d, uint32_t total) { return target_of(d->code, d->range, total); }

void narrow_range(ext range, uint32_t low, uint32_t high, uint32_t total, ext round_bias, ext round_bias_plus_one,
                  ext* lo, ext* new_range) {
    assert(total >= 1 && total <= (1u << 30) && low < high && high <= total);
    // For range 1000 and slice [1, 2) of 3, r is about 333.33, so lo is 334 and new_range about
    // 332.67.
    ext r = ext_div(range, ext_from_i32(int32_t(total)));
    ext u = ext_mul(r, ext_from_i32(int32_t(high)));
    ext v = ext_mul(r, ext_from_i32(int32_t(low)));
    // From 2^63 to 2^64 ext holds integers only, so the truncating addition
    // drops v's fraction; the subtraction is exact. lo = floor(v) + 1.
    ext w = ext_add(v, round_bias_plus_one);
    *lo = ext_sub(w, round_bias);
    *new_range = ext_sub(u, *lo);
}

bool renormalise_range(ext* range) {
    int32_t t = ext_to_int32(*range);  // -2147483648 for every range >= 2^31
    if (t < 0) return false;
    *range = ext_from_i64(join_halves(t, RANGE_FILL));
    return true;
}

void decoder_narrow(range_decoder* d, uint32_t low, uint32_t high, uint32_t total) {
    ext lo, new_range;
    narrow_range(d->range, low, high, total, d->round_bias, d->round_bias_plus_one, &lo, &new_range);
    // lo is in the scale before renormalisation, so it comes off before shift_in multiplies code
    // by 2^32.
    d->code = ext_sub(d->code, lo);
    d->range = new_range;
    if (renormalise_range(&d->range)) shift_in(d);
}
