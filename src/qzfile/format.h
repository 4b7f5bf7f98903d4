// The qz file's constants; the statuses of everything that reads or
// writes one are qz.h's. docs/format.md gives the layout field by field.
#ifndef QZ_QZFILE_FORMAT_H
#define QZ_QZFILE_FORMAT_H

#include <cstdint>

#include "qz.h"

constexpr uint32_t QZ_FORMAT_VERSION = 1;
// The magic number, the file's first four bytes. As a little-endian 32-bit
// word it is 0xC27A71D1: no code stream starts with it (word 0 of a code
// stream is 0) and no histogram does (count 0 is at most N, and N is below
// 2^29).
constexpr uint8_t QZ_MAGIC[4] = {0xD1, 0x71, 0x7A, 0xC2};
// Block sizes (QZ_MIN_BLOCK_SIZE .. QZ_MAX_BLOCK_SIZE, in qz.h). The
// largest is FREQ_SCALE: in a block of at most that many positions every
// tail is at most 2^22, so a count of 1 or more always gives a frequency of
// 1 or more and every byte of every block can be coded; beyond it a byte
// can have frequency 0.
static_assert(QZ_MAX_BLOCK_SIZE == 4194304, "the largest block is FREQ_SCALE");

// A coded block's transform is coded in segments of at most this many
// positions, each with its own histogram and code stream, so that the
// segments of one block decode on several threads at once. On 64 MiB of
// text in 4 MiB blocks, 15 threads: 0.47 to 0.50 s against 0.48 to 0.52
// with segments of 1 MiB, for 0.1% more bytes.
constexpr uint32_t QZ_SEGMENT = 524288;

#endif
