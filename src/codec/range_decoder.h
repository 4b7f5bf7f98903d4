// Range decoder: turns the code stream back into one slice choice per
// position. It sees totals and slices only, never symbols or the model.
//
// It owns its two registers and its read position; the stream bytes are
// borrowed and never written. The registers are ext values and every step of
// decode_target and decoder_narrow is one ext operation rounded toward zero:
// the output depends on the last bit of each, so nothing here may be
// rearranged, merged or done in another type, however equivalent it looks.
//
// Stream format: little-endian 32-bit words, no header. The decoder reads
// them as one bit string preceded by a single 0 bit and takes it 32 bits at a
// time, so chunk k = (bit 0 of word k-1) * 2^31 + (word k >> 1).
#ifndef QZ_RANGE_DECODER_H
#define QZ_RANGE_DECODER_H

#include <cstdint>

#include "common/ext.h"

// 2^63 - 1: the widest interval whose width is a signed 64-bit integer.
constexpr int64_t INITIAL_RANGE = 0x7FFFFFFFFFFFFFFF;
// A range below 2^31 is renormalised by 32 bits, which keeps range / total
// >= 2 for every total up to 2^30 between positions.
constexpr int64_t RENORM_LIMIT = 0x80000000;
// Lower 32 bits of range after renormalisation: all set, so one
// renormalisation always lifts range to at least 2^32 - 1.
constexpr uint32_t RANGE_FILL = 0xFFFFFFFF;
// 2^63 as a single-precision bit pattern: exact, and independent of how the
// compiler would round a wide integer literal.
constexpr uint32_t ROUND_BIAS_F32_BITS = 0x5F000000;

struct range_decoder {
    ext range;                // width of the interval; 0 <= code < range in a well-formed run
    ext code;                 // code point above the low end of the interval
    ext round_bias;           // 2^63
    ext round_bias_plus_one;  // 2^63 + 1: needs all 64 significand bits
    const uint8_t* stream;
    uint32_t stream_size;
    uint32_t word_offset;  // byte offset of the next word to read
    uint32_t carry_bit;    // bit 0 of the word read last
    // Set once a read needed bytes past the end of the stream; those bytes
    // read as zero. Reads never touch memory beyond stream_size.
    bool overrun;
};

// Sets the floating-point environment for the rest of the thread's run, then
// reads words 0, 1 and 2.
void decoder_start(range_decoder* d, const uint8_t* stream, uint32_t stream_size);

// floor(total * code / range) as the truncating ext arithmetic gives it: one
// below the exact floor when the 65-bit product loses its low bit. Inside
// 0 .. total-1 while 0 <= code < range; anything else signals a stream that
// does not belong to the table.
int32_t decode_target(const range_decoder* d, uint32_t total);

// The target that a decoder holding code and range computes for total. The
// encoder calls it to find the code points that decode to its slice.
int32_t target_of(ext code, ext range, uint32_t total);

// Narrows to the slice [low, high) of total and renormalises at most once.
// Requires 1 <= total <= 2^30 and low < high <= total.
void decoder_narrow(range_decoder* d, uint32_t low, uint32_t high, uint32_t total);

// Moves the next 32-bit chunk of the stream into the low end of code.
void shift_in(range_decoder* d);

// The interval arithmetic shared by decoder and encoder, so the two cannot
// drift apart. narrow_range computes, one ext operation per step:
//   r = range / total, u = r * high, v = r * low,
//   lo = (v + (2^63 + 1)) - 2^63   (= floor(v) + 1 for 0 <= v < 2^63),
//   new_range = u - lo.
// The decoder subtracts lo from code; the encoder adds it to its low end.
void narrow_range(ext range, uint32_t low, uint32_t high, uint32_t total, ext round_bias, ext round_bias_plus_one,
                  ext* lo, ext* new_range);

// The word at byte offset off, little-endian. Bytes at or past stream_size
// read as zero and set *overrun: the reader never passes the end of its
// buffer, whatever the stream's length.
uint32_t read_stream_word(const uint8_t* stream, uint32_t stream_size, uint32_t off, bool* overrun);

// The signed 64-bit integer with upper 32 bits upper (two's complement) and
// lower 32 bits lower.
int64_t join_halves(int32_t upper, uint32_t lower);

// If -1 < range < 2^31, replaces it by t * 2^32 + RANGE_FILL with t its
// integer part and returns true: a 32-bit renormalisation is due.
bool renormalise_range(ext* range);

#endif
