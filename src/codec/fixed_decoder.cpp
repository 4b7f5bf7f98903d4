#include "fixed_decoder.h"

// Exponent bias of the double-extended format.
constexpr int EXT_EXPONENT_BIAS = 16383;

// The read position in the code stream, which both forms of the decoder
// keep alike.
template <class From, class To>
static void copy_read_position(const From& from, To* to) {
    to->stream = from.stream;
    to->stream_size = from.stream_size;
    to->word_offset = from.word_offset;
    to->carry_bit = from.carry_bit;
    to->overrun = from.overrun;
}

bool fixed_from_ext(fixed_decoder* f, const range_decoder& d) {
    int64_t code = ext_to_int64(d.code);
    if (!ext_same(ext_from_i64(code), d.code)) return false;
    // range = significand * 2^(e - 63), in [2^31, 2^63) exactly when
    // 31 <= e <= 62; then range * 2^64 = significand * 2^(e + 1).
    uint64_t significand;
    uint16_t sign_exponent;
    ext_to_bits(d.range, &significand, &sign_exponent);
    int e = int(sign_exponent) - EXT_EXPONENT_BIAS;
    if (sign_exponent >> 15 || !(significand >> 63) || e < 31 || e > 62) return false;
    f->code = code;
    u128 range64 = u128(significand) << (e + 1);
    f->range_int = uint64_t(range64 >> 64);
    f->range_frac = uint64_t(range64);
    copy_read_position(d, f);
    return true;
}

// range * 2^64 lies in [2^95, 2^127) and has at most 64 significant bits:
// range = significand * 2^(n - 128), so e - 63 = n - 128.
static ext range_as_ext(const fixed_decoder& f) {
    u128 range64 = u128(f.range_int) << 64 | f.range_frac;
    uint32_t n = bit_length128(range64);
    uint64_t significand = uint64_t(range64 >> (n - 64));
    return ext_from_bits(significand, uint16_t(int(n) - 65 + EXT_EXPONENT_BIAS));
}

void fixed_to_ext(const fixed_decoder& f, range_decoder* d) {
    d->code = ext_from_i64(f.code);
    d->range = range_as_ext(f);
    copy_read_position(f, d);
}

int32_t fixed_target_checked(const fixed_decoder& f, uint64_t t, uint32_t total) {
    u128 a32 = truncate_to_64_bits(u128(total) * uint64_t(f.code)) << 32;
    u128 range32 = u128(f.range_int) << 32 | f.range_frac >> 32;
    u128 below = u128(t) * range32;
    if (t < (1u << 31) && below <= a32 && a32 - below < range32) return int32_t(t);
    return target_of(ext_from_i64(f.code), range_as_ext(f), total);
}

void fixed_shift_in(fixed_decoder* f) {
    uint32_t word = read_stream_word(f->stream, f->stream_size, f->word_offset, &f->overrun);
    f->word_offset += 4;
    // to_int32 of the integer code: itself when it fits, -2^31 otherwise.
    int32_t h = f->code >= INT32_MIN && f->code <= INT32_MAX ? int32_t(f->code) : INT32_MIN;
    uint32_t chunk = f->carry_bit << 31 | word >> 1;
    f->carry_bit = word & 1;
    f->code = join_halves(h, chunk);
}
