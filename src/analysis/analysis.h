// What a file's bytes cost, block by block: the figures of qz --analyze and
// qz_analyze_json. Each block is transformed and coded as qz codes it, and
// its transform is measured four ways as ideal code lengths, without side
// information:
//
//   - model: the gap-length model's own code length, the sum over positions
//     of log2(total / frequency) with the coder's exact frequencies, each
//     segment with its own histogram, as the file codes it;
//   - order0: the transform's order-0 entropy, n log2 n - sum c log2 c;
//   - mtf_order0: move-to-front ranks, then their order-0 entropy;
//   - mtf_adaptive: move-to-front ranks through an adaptive order-0 model
//     whose counts start at 1, grow by 32 a rank coded, and are halved
//     (rounding up) when their total passes 2^16.
//
// The model's length is split by the gap at which each position's value
// came (positions since the value's last occurrence in the segment, the
// model's own view; a value's first occurrence in a segment is a class of
// its own) and by byte value. A stored block (coding did not shrink it)
// has no histogram and no code stream in the file: its histogram_bytes and
// stream_bytes are 0 and its figures are still those of its transform.
#ifndef QZ_ANALYSIS_ANALYSIS_H
#define QZ_ANALYSIS_ANALYSIS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qz.h"

// The classes of gaps: the first occurrence, gap 0, gap 1, then 2-3, 4-7
// and so on, doubling; class k >= 2 holds gaps 2^(k-2) .. 2^(k-1) - 1.
constexpr unsigned GAP_FIRST = 0;
constexpr unsigned GAP_CLASSES = 32;
unsigned gap_class(uint32_t gap);
// The smallest and largest gap of class k >= 1.
uint32_t gap_class_low(unsigned k);
uint32_t gap_class_high(unsigned k);

// Positions, the model's bits spent on them, and what the adaptive
// move-to-front back end spends on the same positions.
struct cost_share {
    uint64_t positions;
    double bits, mtf_adaptive_bits;
};

struct block_figures {
    uint64_t positions;
    bool stored;
    uint32_t segments;
    uint64_t histogram_bytes, stream_bytes;
    double model_bits, order0_bits, mtf_order0_bits, mtf_adaptive_bits;
    // The model's bits of the coded blocks alone, which the stream bytes
    // stand against: stream_bytes - coded_model_bits / 8 is the coder's
    // overhead.
    double coded_model_bits;
    cost_share by_gap[GAP_CLASSES];
    cost_share by_value[256];
};

// A block's figures along its transform, for plots: the model's and the
// adaptive back end's bits in windows of `window` positions (the last one
// of the block may be shorter), the lengths of its segments, and how many
// times each gap came (gap_counts[g]: positions whose value last came g + 1
// positions before, in the segment; first occurrences are not counted).
struct block_series {
    std::vector<double> model_bits, mtf_adaptive_bits;
    std::vector<uint32_t> segment_lengths;
    std::vector<uint64_t> gap_counts;
};

struct file_figures {
    uint32_t block_size;
    std::vector<block_figures> blocks;
    block_figures whole;  // the blocks' figures added up
    // With a window asked for, one a block; else empty.
    uint32_t window = 0;
    std::vector<block_series> series;
};

// The second stages on their own, over any bytes, in bits.
double order0_bits(const uint8_t* data, size_t n);
// data's move-to-front ranks into ranks (n bytes; may be data).
void move_to_front(const uint8_t* data, size_t n, uint8_t* ranks);
// The adaptive model's length; with costs, each symbol's bits too.
double adaptive_order0_bits(const uint8_t* symbols, size_t n, double* costs = nullptr);

// The figures of plain bytes in blocks of block_size (QZ_MIN_BLOCK_SIZE ..
// QZ_MAX_BLOCK_SIZE), the blocks measured on up to `threads` threads (0:
// one a processor). QZ_NO_MEMORY, QZ_NO_THREAD, or QZ_INTERNAL where a
// block does not code as it must.
// With window > 0, out->series too.
qz_status analyze_plain(const uint8_t* data, size_t size, uint32_t block_size, uint32_t threads, file_figures* out,
                        uint32_t window = 0);

// The figures of an input: a qz file (it starts with the magic) is decoded
// and measured block by block as its headers cut it, with the histogram
// and stream bytes and the segments the file holds (params' block size
// does not count); any other input is coded in params' block size. A damaged qz
// file gives the status of its first fault. params may be null.
qz_status analyze_input(const uint8_t* data, size_t size, const qz_params* params, file_figures* out,
                        uint32_t window = 0);

// x with `places` decimals (at most 6), rounded to nearest, halves away
// from zero, whatever rounding mode the thread is in: the range coder
// leaves the x87 unit rounding toward zero on the threads that ran it,
// and printf's conversions follow that mode.
std::string fixed_point(double x, unsigned places);

// The figures as one JSON object (no newline): {"file": name, "block_size",
// "blocks": [...], "whole": {...}}, "file" left out when name is null.
std::string figures_json(const file_figures& f, const char* name);

#endif
