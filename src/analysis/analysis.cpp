// The figures of a file's blocks. See analysis.h.
#include "analysis/analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "codec/position_costs.h"
#include "common/le_fields.h"
#include "qzfile/block_codec.h"
#include "qzfile/stream.h"

// Counts the bits of gap and adds one, so gap 0 gives class 1 and gap 5 is shifted three times (5,
// 2, 1) and gives class 4. Class 0 is never returned, which leaves it free for GAP_FIRST. A result
// used as an index into by_gap must be below GAP_CLASSES, so the gap must be below 2^30.
unsigned gap_class(uint32_t gap) {
    unsigned k = 1;
    while (gap) {
        gap >>= 1;
        k++;
    }
    return k;
}

// Classes 0 and 1 are answered apart because k - 2 would wrap around as a shift count. Class 4
// gives 1 << 2 = 4 here and (2 << 2) - 1 = 7 below.
uint32_t gap_class_low(unsigned k) { return k <= 1 ? 0 : uint32_t(1) << (k - 2); }
uint32_t gap_class_high(unsigned k) { return k <= 1 ? 0 : (uint32_t(2) << (k - 2)) - 1; }

// Sums c log2(n / c) over the values present. A zero count has to be skipped: its quotient is
// infinite, and zero times infinity would turn the whole sum into NaN. Three bytes of one value
// and one of another cost 3 * 0.415 + 1 * 2, about 3.25 bits; no bytes cost 0.
double order0_bits(const uint8_t* data, size_t n) {
    uint64_t count[256] = {};
    for (size_t k = 0; k < n; k++) count[data[k]]++;
    double bits = 0;
    for (uint64_t c : count)
        if (c) bits += double(c) * std::log2(double(n) / double(c));
    return bits;
}

// Keeps the values in order of last use and writes where each byte's value stood. The bytes 2, 2,
// 0 give ranks 2, 0, 1: after the first, the list starts 2, 0, 1.
void move_to_front(const uint8_t* data, size_t n, uint8_t* ranks) {
    uint8_t order[256];
    for (unsigned v = 0; v < 256; v++) order[v] = uint8_t(v);
    for (size_t k = 0; k < n; k++) {
        // Read before ranks[k] is written, which is what lets ranks be the same buffer as data.
        uint8_t value = data[k];
        unsigned r = 0;
        while (order[r] != value) r++;
        // The r values ahead of this one move back by one place; the ranges overlap, so memcpy
        // would not do. For rank 0 nothing moves.
        std::memmove(order + 1, order, r);
        order[0] = value;
        ranks[k] = uint8_t(r);
    }
}

// The classic adaptive back end: a symbol costs log2(total / count) before
// its count grows.
constexpr uint32_t ADAPTIVE_INCREMENT = 32;
// Passing this total, not reaching it, sets off the halving.
constexpr uint32_t ADAPTIVE_LIMIT = 65536;

// The first symbol costs log2(256 / 1) = 8 bits; the same one again costs log2(288 / 33), about
// 3.1 bits. Costs are taken before the update, so they depend only on earlier symbols, as a
// decoder would need.
double adaptive_order0_bits(const uint8_t* symbols, size_t n, double* costs) {
    uint32_t count[256];
    std::fill(count, count + 256, 1u);
    uint32_t total = 256;
    double bits = 0;
    for (size_t k = 0; k < n; k++) {
        uint8_t s = symbols[k];
        double cost = std::log2(double(total) / double(count[s]));
        if (costs) costs[k] = cost;
        bits += cost;
        count[s] += ADAPTIVE_INCREMENT;
        total += ADAPTIVE_INCREMENT;
        // First true after 2041 symbols, when the total is 256 + 2041 * 32 = 65568. Rounding up
        // keeps a count of 1 at 1, so no cost becomes infinite; it also makes the new total differ
        // from half the old one, hence the fresh sum.
        if (total > ADAPTIVE_LIMIT) {
            total = 0;
            for (uint32_t& c : count) total += c = (c + 1) / 2;
        }
    }
    return bits;
}

namespace {

// Where a block lies in the input and how it is cut: for a block read from
// a qz file, also what the file holds for it.
struct block_plan {
    // An offset into the plain bytes; for a block from a qz file, into the decoded output and not
    // into the file.
    size_t at;
    uint32_t length;
    // With from_file false, stored and the byte counts below are placeholders: transform_block
    // takes the real ones from compress_block.
    bool from_file, stored;
    uint64_t histogram_bytes, stream_bytes;
    std::vector<uint32_t> segments;  // a coded block's from a file
};

// The segments of n positions as the compressor cuts them.
std::vector<uint32_t> even_segments(uint32_t n) {
    std::vector<uint32_t> lengths;
    for (uint32_t at = 0; at < n; at += QZ_SEGMENT) lengths.push_back(std::min(n - at, QZ_SEGMENT));
    return lengths;
}

// The model's bits of each segment of a block's transform into bits (one a
// position), split by gap and by value; the class of each position's gap
// into classes, and with series, the count of each gap.
qz_status measure_segments(const uint8_t* transform, const std::vector<uint32_t>& lengths, block_scratch* w,
                           block_figures* f, uint8_t* classes, double* bits, block_series* series) {
    // An empty list has no largest element to dereference.
    uint32_t longest = lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
    if (w->counts.size() < longest) w->counts.resize(longest);
    // Two equal values in a segment of length L are at most L - 1 apart, a gap of at most L - 2,
    // so longest entries hold every gap.
    if (series) series->gap_counts.assign(longest, 0);
    const uint8_t* part = transform;
    for (uint32_t length : lengths) {
        costs_result r = position_costs(part, length, w->counts.data(), bits);
        if (r.status != COSTS_COMPLETE) return QZ_INTERNAL;
        // Started afresh for each segment, so that no gap reaches back across a segment's edge.
        int64_t last[256];
        std::fill(last, last + 256, int64_t(-1));
        for (uint32_t pos = 0; pos < length; pos++) {
            uint8_t v = part[pos];
            unsigned k = GAP_FIRST;
            if (last[v] >= 0) {
                // Values at positions 3 and 7 with none between have gap 3, which falls in class 3
                // (gaps 2 to 3).
                uint32_t gap = uint32_t(pos - last[v] - 1);
                k = gap_class(gap);
                if (series) series->gap_counts[gap]++;
            }
            last[v] = pos;
            classes[pos] = uint8_t(k);
            f->by_gap[k].positions++;
            f->by_gap[k].bits += bits[pos];
            f->by_value[v].positions++;
            f->by_value[v].bits += bits[pos];
            f->model_bits += bits[pos];
        }
        if (series) series->segment_lengths.push_back(length);
        f->segments++;
        // The three pointers move together, so the arrays stay indexed by position in the whole
        // block while pos restarts at 0.
        part += length;
        classes += length;
        bits += length;
    }
    return QZ_OK;
}

// Per-position bits summed in windows of `window` positions.
std::vector<double> window_sums(const std::vector<double>& costs, uint32_t window) {
    // Ten costs with a window of 4 give three sums, over 4, 4 and 2 positions. A window of 0 would
    // never advance; measure_block calls this only when a series is wanted, which analyze_blocks
    // grants only for a nonzero window.
    std::vector<double> sums;
    for (size_t at = 0; at < costs.size(); at += window) {
        size_t end = std::min(costs.size(), at + window);
        double sum = 0;
        for (size_t k = at; k < end; k++) sum += costs[k];
        sums.push_back(sum);
    }
    return sums;
}

// A plain block is coded as the compressor codes it, which leaves its
// transform in c; a block from a file is transformed alone, its
// bytes and segments being the file's.
qz_status transform_block(const uint8_t* data, const block_plan& plan, block_coding* c, block_scratch* w,
                          block_figures* f) {
    uint32_t n = plan.length;
    if (!plan.from_file) {
        compressed_block coded;
        qz_status s = compress_block(data, n, QZ_SEGMENT, c, w, &coded);
        f->stored = coded.stored;
        f->histogram_bytes = coded.histogram_bytes;
        f->stream_bytes = coded.stream_bytes;
        return s;
    }
    // The buffers only grow, so a worker reuses them from block to block; they may be longer than
    // n, and only the first n entries belong to this block.
    if (c->suffixes.size() < n) c->suffixes.resize(n);
    if (c->transform.size() < n) c->transform.resize(n);
    if (bwt_forward(data, c->transform.data(), n, c->suffixes.data()) == BWT_FORWARD_FAILED) return QZ_NO_MEMORY;
    f->stored = plan.stored;
    f->histogram_bytes = plan.histogram_bytes;
    f->stream_bytes = plan.stream_bytes;
    return QZ_OK;
}

qz_status measure_block(const uint8_t* data, const block_plan& plan, block_coding* c, block_scratch* w,
                        block_figures* f, uint32_t window, block_series* series) {
    *f = block_figures{};
    uint32_t n = plan.length;
    f->positions = n;
    qz_status s = transform_block(data, plan, c, w, f);
    if (s != QZ_OK) return s;
    const uint8_t* transform = c->transform.data();
    // A stored block has no segments of its own to follow, so it is cut evenly like a plain one.
    bool file_segments = plan.from_file && !plan.stored;
    std::vector<uint8_t> classes(n), ranks(n);
    std::vector<double> model_costs(n);
    s = measure_segments(transform, file_segments ? plan.segments : even_segments(n), w, f, classes.data(),
                         model_costs.data(), series);
    if (s != QZ_OK) return s;
    f->order0_bits = order0_bits(transform, n);
    move_to_front(transform, n, ranks.data());
    f->mtf_order0_bits = order0_bits(ranks.data(), n);
    std::vector<double> costs(n);
    f->mtf_adaptive_bits = adaptive_order0_bits(ranks.data(), n, costs.data());
    // The ranks, and so their costs, stand in transform order, the same order as classes, so one
    // index serves all three.
    for (uint32_t k = 0; k < n; k++) {
        f->by_gap[classes[k]].mtf_adaptive_bits += costs[k];
        f->by_value[transform[k]].mtf_adaptive_bits += costs[k];
    }
    f->coded_model_bits = f->stored ? 0.0 : f->model_bits;
    if (series) {
        series->model_bits = window_sums(model_costs, window);
        series->mtf_adaptive_bits = window_sums(costs, window);
    }
    return QZ_OK;
}

// Leaves stored alone, since it has no meaning for a sum of blocks.
void add_figures(block_figures* to, const block_figures& b) {
    to->positions += b.positions;
    to->segments += b.segments;
    to->histogram_bytes += b.histogram_bytes;
    to->stream_bytes += b.stream_bytes;
    to->model_bits += b.model_bits;
    to->order0_bits += b.order0_bits;
    to->mtf_order0_bits += b.mtf_order0_bits;
    to->mtf_adaptive_bits += b.mtf_adaptive_bits;
    to->coded_model_bits += b.coded_model_bits;
    for (unsigned k = 0; k < GAP_CLASSES; k++) {
        to->by_gap[k].positions += b.by_gap[k].positions;
        to->by_gap[k].bits += b.by_gap[k].bits;
        to->by_gap[k].mtf_adaptive_bits += b.by_gap[k].mtf_adaptive_bits;
    }
    for (unsigned v = 0; v < 256; v++) {
        to->by_value[v].positions += b.by_value[v].positions;
        to->by_value[v].bits += b.by_value[v].bits;
        to->by_value[v].mtf_adaptive_bits += b.by_value[v].mtf_adaptive_bits;
    }
}

// Each worker takes the next block not yet taken, with its own scratch.
struct block_work {
    const uint8_t* data;
    const std::vector<block_plan>* plans;
    std::vector<block_figures>* blocks;
    uint32_t window;
    std::vector<block_series>* series;  // null without a window
    // The only field that several workers change; fetch_add hands each index to one worker, so the
    // elements of blocks and series need no lock.
    std::atomic<size_t> next{0};
    // One slot a worker, written by that worker alone and read after the joins.
    std::vector<qz_status> status;
};

void run_blocks(block_work* work, size_t worker) {
    // An exception that left a thread's function would end the process, so running out of memory
    // is turned into a status here.
    try {
        block_scratch scratch;
        block_coding coding;
        for (size_t k; (k = work->next.fetch_add(1)) < work->blocks->size();) {
            const block_plan& plan = (*work->plans)[k];
            block_series* series = work->series ? &(*work->series)[k] : nullptr;
            qz_status s =
                measure_block(work->data + plan.at, plan, &coding, &scratch, &(*work->blocks)[k], work->window, series);
            // Only this worker stops; the others go on taking blocks.
            if (s != QZ_OK) {
                work->status[worker] = s;
                return;
            }
        }
    } catch (const std::bad_alloc&) {
        work->status[worker] = QZ_NO_MEMORY;
    }
}

// A qz input decoded whole into out.
qz_status decode_qz(const uint8_t* data, size_t size, uint32_t threads, bytes* out) {
    decompress_stream ds;
    qz_status s = ds.start(threads);
    if (s != QZ_OK) return s;
    // Four times the input as a first guess, but at least 65536 bytes: 10000 bytes of input start
    // with 65536, not 40000.
    out->resize(std::max<size_t>(size * 4, 1 << 16));
    stream_io io{data, size, 0, out->data(), out->size(), 0};
    for (bool done = false; !done;) {
        if ((s = ds.run(&io, true, &done)) != QZ_OK) return s;
        if (!done && io.out_pos == io.out_size) {
            out->resize(out->size() * 2);
            // The resize may have moved the bytes, so the pointer is taken again; out_pos is an
            // offset and stays valid.
            io.out = out->data();
            io.out_size = out->size();
        }
    }
    out->resize(io.out_pos);
    return QZ_OK;
}

// The blocks of one member of a qz file from p[*at] (its header read) into
// plans, and past its trailer.
qz_status member_plans(const uint8_t* p, size_t size, size_t* at, uint32_t block_size, std::vector<block_plan>* plans,
                       size_t* original) {
    uint64_t length;
    return walk_member_in_memory(p, size, at, block_size, &length, [&](const block_header& h) {
        // *original is the sum of the lengths of all blocks before this one, earlier members'
        // included, so it has to be read before this block's length is added.
        block_plan plan{*original, h.length, true, h.kind == QZ_KIND_STORED, h.histogram_bytes, h.stream_bytes, {}};
        for (const segment& g : h.segments) plan.segments.push_back(g.length);
        plans->push_back(std::move(plan));
        *original += h.length;
    });
}

// The blocks of a qz file (one member or several) as its headers give them;
// *block_size is the first member's.
qz_status file_plans(const uint8_t* p, size_t size, std::vector<block_plan>* plans, uint32_t* block_size) {
    // at counts bytes of the file, original the decoded bytes they stand for.
    size_t at = 0, original = 0;
    // The loop ends only by a return, and the one return that can give QZ_OK is that of
    // magic_cut_status, where too few bytes are left for another magic.
    for (bool first = true;; first = false) {
        frame_result f = parse_magic(p + at, size - at, first);
        if (f.status != QZ_OK) return f.status;
        if (f.more > 0) return magic_cut_status(size - at, first);
        uint32_t member_block_size;
        if (size - at < QZ_FILE_HEADER_SIZE) return QZ_TRUNCATED;
        f = parse_file_header(p + at, QZ_FILE_HEADER_SIZE, &member_block_size);
        if (f.status != QZ_OK) return f.status;
        if (first) *block_size = member_block_size;
        at += QZ_FILE_HEADER_SIZE;
        qz_status s = member_plans(p, size, &at, member_block_size, plans, &original);
        if (s != QZ_OK) return s;
    }
}

qz_status analyze_blocks(const uint8_t* data, const std::vector<block_plan>& plans, uint32_t threads,
                         file_figures* out) {
    // Sized before a thread starts, because workers hold pointers to the elements and a later
    // resize would move them.
    out->blocks.assign(plans.size(), block_figures{});
    out->whole = block_figures{};
    block_work work;
    work.data = data;
    work.plans = &plans;
    work.blocks = &out->blocks;
    work.window = out->window;
    out->series.assign(out->window ? plans.size() : 0, block_series{});
    work.series = out->window ? &out->series : nullptr;
    // At least one worker even without blocks, so that status has the slot of worker 0, the
    // calling thread. Eight threads for three blocks become three.
    size_t workers = std::min<size_t>(qz_threads_to_run(threads), std::max<size_t>(plans.size(), 1));
    work.status.assign(workers, QZ_OK);
    std::vector<std::thread> started;
    qz_status s = QZ_OK;
    try {
        for (size_t k = 1; k < workers; k++) started.emplace_back(run_blocks, &work, k);
    } catch (const std::system_error&) {
        s = QZ_NO_THREAD;
        work.next = plans.size();  // the started ones stop at their block
    }
    if (s == QZ_OK) run_blocks(&work, 0);
    // Joined on failure too: the threads use work, which lives on this stack, and destroying a
    // joinable std::thread ends the process.
    for (std::thread& t : started) t.join();
    if (s != QZ_OK) return s;
    // When several workers failed, the lowest worker's status is returned, which need not be that
    // of the earliest block.
    for (qz_status w : work.status)
        if (w != QZ_OK) return w;
    // Added in block order after the joins, so the rounding of the sums does not depend on which
    // thread finished first.
    for (const block_figures& b : out->blocks) add_figures(&out->whole, b);
    return QZ_OK;
}

}  // namespace

// block_size must not be 0, or the loop would not advance; the range is checked in analyze_input,
// not here. An input of 2.5 block sizes gives two full blocks and a half one; an empty input gives
// no blocks and zero totals.
qz_status analyze_plain(const uint8_t* data, size_t size, uint32_t block_size, uint32_t threads, file_figures* out,
                        uint32_t window) {
    out->block_size = block_size;
    out->window = window;
    std::vector<block_plan> plans;
    for (size_t at = 0; at < size; at += block_size)
        plans.push_back({at, uint32_t(std::min<size_t>(block_size, size - at)), false, false, 0, 0, {}});
    return analyze_blocks(data, plans, threads, out);
}

qz_status analyze_input(const uint8_t* data, size_t size, const qz_params* params, file_figures* out, uint32_t window) {
    // A block size of 0 asks for the default, as null params do.
    uint32_t block_size = params && params->block_size ? params->block_size : QZ_DEFAULT_BLOCK_SIZE;
    uint32_t threads = params ? params->threads : 0;
    if (block_size < QZ_MIN_BLOCK_SIZE || block_size > QZ_MAX_BLOCK_SIZE) return QZ_BAD_PARAMETER;
    // The size is tested first so that memcmp does not read past a short input.
    if (size < QZ_MAGIC_SIZE || std::memcmp(data, QZ_MAGIC, QZ_MAGIC_SIZE) != 0)
        return analyze_plain(data, size, block_size, threads, out, window);
    // Decoded first, so that every block's checksum is verified before its
    // headers are read again for the figures.
    bytes plain;
    qz_status s = decode_qz(data, size, threads, &plain);
    if (s != QZ_OK) return s;
    std::vector<block_plan> plans;
    if ((s = file_plans(data, size, &plans, &out->block_size)) != QZ_OK) return s;
    // The plans follow one another without holes, so the last one's end is the length they cover.
    // It must equal the decoded length, since each plan's offset is used to read from plain.
    size_t covered = plans.empty() ? 0 : plans.back().at + plans.back().length;
    if (covered != plain.size()) return QZ_INTERNAL;
    out->window = window;
    return analyze_blocks(plain.data(), plans, threads, out);
}
