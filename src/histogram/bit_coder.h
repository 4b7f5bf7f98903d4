// Adaptive binary range coder: codes one bit at a time with a probability
// that each context learns from the bits it has coded, for the compressor's
// small side information (the gap histogram's code).
//
// It owns nothing but its registers; the output and input bytes belong to
// the caller. Encoder and decoder make the same narrowing for every bit, so
// a byte string decodes to what was coded only if both sides use the same
// contexts in the same order.
//
// Layout of a code. The encoder starts with low = 0 and range = 2^32 - 1.
// A bit with probability p of a 0 (in 1/65536) takes bound = (range >> 16)
// * p: a 0 keeps [low, low + bound), a 1 [low + bound, low + range). While
// range < 2^24, range is multiplied by 256 and the top byte of the 32-bit
// low goes out (a carry out of low adds 1 to the bytes already out). The
// code is those bytes, most significant first, then the four bytes of the
// final low. The interval never leaves [0, 2^32 - 1), so the byte above the
// first four would always be 0 and is not stored. The decoder reads four
// bytes at the start and one at each renormalisation, exactly as many as
// the encoder wrote for the same bits, so a whole code is used up exactly
// when its last bit has been decoded.
//
// A bit model after each bit, with r = floor(65536 / (min(bits before,
// 60) + 2)): a 1 sets p -= (p r) >> 16, at least 64; a 0 sets p += ((65536
// - p) r) >> 16, at most 65472.
//
// The trap: the narrowing is (range >> 16) * p, computed the same way on
// both sides; a bit model's probability must stay inside
// [BIT_P_MIN, BIT_ONE - BIT_P_MIN] so that neither side of it is empty, and
// a reader past its end must not stop the decoder from running to its own
// checks: it reads zeros and records that it did.
#ifndef QZ_BIT_CODER_H
#define QZ_BIT_CODER_H

#include <cstddef>
#include <cstdint>

// Probabilities are of a 0 bit, in 1/65536.
constexpr uint32_t BIT_ONE = 65536;
// The most a bit model may believe: a bit costs at most log2(65536 / 64) =
// 10 bits, and (range >> 16) * p stays inside (0, range) for range >= 2^24.
constexpr uint32_t BIT_P_MIN = 64;
constexpr uint32_t BIT_P_HALF = BIT_ONE / 2;
// A model's k-th bit moves its probability by 1/(k + 2) of the way to the
// bit, like a count of the bits seen so far, until k reaches BIT_RATE_LIMIT:
// from then on by 1/(BIT_RATE_LIMIT + 2), which lets a context follow
// statistics that drift along the gaps (60 measured best on real blocks
// among 14 .. 254, by a fraction of a percent).
constexpr uint32_t BIT_RATE_LIMIT = 60;
constexpr uint32_t BIT_RENORM = 1u << 24;

struct bit_model {
    uint16_t zero;  // probability of a 0 bit, BIT_P_MIN <= zero <= BIT_ONE - BIT_P_MIN
    uint16_t seen;  // bits coded, up to BIT_RATE_LIMIT
};

inline void bit_model_reset(bit_model* m) {
    m->zero = BIT_P_HALF;
    m->seen = 0;
}

// BIT_RATES[k] = floor(65536 / (k + 2)): the division once, not per bit.
struct bit_rate_table {
    uint32_t rate[BIT_RATE_LIMIT + 1];
};
constexpr bit_rate_table make_bit_rates() {
    bit_rate_table t{};
    for (uint32_t k = 0; k <= BIT_RATE_LIMIT; k++) t.rate[k] = BIT_ONE / (k + 2);
    return t;
}
constexpr bit_rate_table BIT_RATES = make_bit_rates();

inline void bit_model_update(bit_model* m, uint32_t bit) {
    uint32_t rate = BIT_RATES.rate[m->seen];
    uint32_t p = m->zero;
    if (bit) {
        p -= (p * rate) >> 16;
        if (p < BIT_P_MIN) p = BIT_P_MIN;
    } else {
        p += ((BIT_ONE - p) * rate) >> 16;
        if (p > BIT_ONE - BIT_P_MIN) p = BIT_ONE - BIT_P_MIN;
    }
    m->zero = uint16_t(p);
    if (m->seen < BIT_RATE_LIMIT) m->seen++;
}

struct bit_encoder {
    uint64_t low;  // 0 <= low < 2^33: bit 32 is a carry not yet passed on
    uint32_t range;
    uint8_t cache;     // the byte below any pending 0xFF bytes
    uint64_t pending;  // 0xFF bytes held back behind cache
    bool started;      // cache holds a byte that is to be written
    uint8_t* out;
    size_t capacity;
    size_t size;  // bytes written, or that would have been
};

inline void bit_encoder_start(bit_encoder* e, uint8_t* out, size_t capacity) {
    e->low = 0;
    e->range = 0xFFFFFFFFu;
    e->cache = 0;
    e->pending = 0;
    e->started = false;
    e->out = out;
    e->capacity = capacity;
    e->size = 0;
}

inline void bit_encoder_put(bit_encoder* e, uint8_t byte) {
    if (e->size < e->capacity) e->out[e->size] = byte;
    e->size++;
}

// Moves the top byte of low out: held back while it is 0xFF (a carry may
// still turn it into 0x00), otherwise written after the held bytes with the
// carry added to them.
inline void bit_encoder_shift(bit_encoder* e) {
    if (e->low < 0xFF000000u || e->low >= 0x100000000u) {
        uint8_t carry = uint8_t(e->low >> 32);
        if (e->started) bit_encoder_put(e, uint8_t(e->cache + carry));
        for (; e->pending > 0; e->pending--) bit_encoder_put(e, uint8_t(0xFF + carry));
        e->cache = uint8_t(e->low >> 24);
        e->started = true;
    } else {
        e->pending++;
    }
    e->low = (e->low & 0x00FFFFFFu) << 8;
}

inline void encode_bit(bit_encoder* e, bit_model* m, uint32_t bit) {
    uint32_t bound = (e->range >> 16) * m->zero;
    if (bit) {
        e->low += bound;
        e->range -= bound;
    } else {
        e->range = bound;
    }
    bit_model_update(m, bit);
    while (e->range < BIT_RENORM) {
        e->range <<= 8;
        bit_encoder_shift(e);
    }
}

// A bit with probability 1/2 that no context learns.
inline void encode_even_bit(bit_encoder* e, uint32_t bit) {
    uint32_t bound = (e->range >> 16) * BIT_P_HALF;
    if (bit) {
        e->low += bound;
        e->range -= bound;
    } else {
        e->range = bound;
    }
    while (e->range < BIT_RENORM) {
        e->range <<= 8;
        bit_encoder_shift(e);
    }
}

// Writes the four bytes of low; returns the code's size, which is more than
// the capacity when the code did not fit (the bytes past it are dropped).
inline size_t finish_bits(bit_encoder* e) {
    for (int i = 0; i < 5; i++) bit_encoder_shift(e);
    return e->size;
}

struct bit_decoder {
    uint32_t range;
    uint32_t code;  // code point above the low end: code < range for a code the encoder made
    const uint8_t* in;
    size_t size;
    size_t used;   // bytes taken, at most size
    bool overrun;  // a byte past the end was wanted; it read as 0
};

inline uint32_t bit_decoder_byte(bit_decoder* d) {
    if (d->used < d->size) return d->in[d->used++];
    d->overrun = true;
    return 0;
}

inline void bit_decoder_start(bit_decoder* d, const uint8_t* in, size_t size) {
    d->range = 0xFFFFFFFFu;
    d->code = 0;
    d->in = in;
    d->size = size;
    d->used = 0;
    d->overrun = false;
    for (int i = 0; i < 4; i++) d->code = (d->code << 8) | bit_decoder_byte(d);
}

inline uint32_t decode_bit(bit_decoder* d, bit_model* m) {
    uint32_t bound = (d->range >> 16) * m->zero;
    uint32_t bit;
    // A damaged code can hold code >= range; it then decodes 1s with the
    // same arithmetic, and the caller's checks stop it.
    if (d->code < bound) {
        d->range = bound;
        bit = 0;
    } else {
        d->code -= bound;
        d->range -= bound;
        bit = 1;
    }
    bit_model_update(m, bit);
    while (d->range < BIT_RENORM) {
        d->range <<= 8;
        d->code = (d->code << 8) | bit_decoder_byte(d);
    }
    return bit;
}

inline uint32_t decode_even_bit(bit_decoder* d) {
    uint32_t bound = (d->range >> 16) * BIT_P_HALF;
    uint32_t bit;
    if (d->code < bound) {
        d->range = bound;
        bit = 0;
    } else {
        d->code -= bound;
        d->range -= bound;
        bit = 1;
    }
    while (d->range < BIT_RENORM) {
        d->range <<= 8;
        d->code = (d->code << 8) | bit_decoder_byte(d);
    }
    return bit;
}

#endif
