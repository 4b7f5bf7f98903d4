// The figures of a file's blocks. See analysis.h.
#include "analysis/analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "codec/position_costs.h"
#include "qzfile/block_codec.h"
#include "qzfile/stream.h"

unsigned gap_class(uint32_t gap) {
    unsigned k = 1;
    while (gap) {
        gap >>= 1;
        k++;
    }
    return k;
}

uint32_t gap_class_low(unsigned k) { return k <= 1 ? 0 : uint32_t(1) << (k - 2); }
uint32_t gap_class_high(unsigned k) { return k <= 1 ? 0 : (uint32_t(2) << (k - 2)) - 1; }

double order0_bits(const uint8_t* data, size_t n) {
    uint64_t count[256] = {};
    for (size_t k = 0; k < n; k++) count[data[k]]++;
    double bits = 0;
    for (uint64_t c : count)
        if (c) bits += double(c) * std::log2(double(n) / double(c));
    return bits;
}

void move_to_front(const uint8_t* data, size_t n, uint8_t* ranks) {
    uint8_t order[256];
    for (unsigned v = 0; v < 256; v++) order[v] = uint8_t(v);
    for (size_t k = 0; k < n; k++) {
        uint8_t value = data[k];
        unsigned r = 0;
        while (order[r] != value) r++;
        std::memmove(order + 1, order, r);
        order[0] = value;
        ranks[k] = uint8_t(r);
    }
}

// The classic adaptive back end: a symbol costs log2(total / count) before
// its count grows.
constexpr uint32_t ADAPTIVE_INCREMENT = 32;
constexpr uint32_t ADAPTIVE_LIMIT = 65536;

double adaptive_order0_bits(const uint8_t* symbols, size_t n) {
    uint32_t count[256];
    std::fill(count, count + 256, 1u);
    uint32_t total = 256;
    double bits = 0;
    for (size_t k = 0; k < n; k++) {
        uint8_t s = symbols[k];
        bits += std::log2(double(total) / double(count[s]));
        count[s] += ADAPTIVE_INCREMENT;
        total += ADAPTIVE_INCREMENT;
        if (total > ADAPTIVE_LIMIT) {
            total = 0;
            for (uint32_t& c : count) total += c = (c + 1) / 2;
        }
    }
    return bits;
}

namespace {

// The model's bits of each segment of a block's transform, split by gap
// and by value.
qz_status measure_segments(const uint8_t* transform, uint32_t n, block_scratch* w, block_figures* f) {
    std::vector<double> bits(std::min(n, QZ_SEGMENT));
    for (uint32_t at = 0; at < n; at += QZ_SEGMENT) {
        uint32_t length = std::min(n - at, QZ_SEGMENT);
        const uint8_t* part = transform + at;
        costs_result r = position_costs(part, length, w->counts.data(), bits.data());
        if (r.status != COSTS_COMPLETE) return QZ_INTERNAL;
        int64_t last[256];
        std::fill(last, last + 256, int64_t(-1));
        for (uint32_t pos = 0; pos < length; pos++) {
            uint8_t v = part[pos];
            unsigned k = last[v] < 0 ? GAP_FIRST : gap_class(uint32_t(pos - last[v] - 1));
            last[v] = pos;
            f->by_gap[k].positions++;
            f->by_gap[k].bits += bits[pos];
            f->by_value[v].positions++;
            f->by_value[v].bits += bits[pos];
            f->model_bits += bits[pos];
        }
        f->segments++;
    }
    return QZ_OK;
}

qz_status measure_block(const uint8_t* data, uint32_t n, block_scratch* w, block_figures* f) {
    *f = block_figures{};
    compressed_block coded;
    qz_status s = compress_block(data, n, QZ_SEGMENT, w, &coded);
    if (s != QZ_OK) return s;
    f->positions = n;
    f->stored = coded.stored;
    f->histogram_bytes = coded.histogram_bytes;
    f->stream_bytes = coded.stream_bytes;
    // compress_block leaves the block's transform in the scratch.
    const uint8_t* transform = w->transform.data();
    if ((s = measure_segments(transform, n, w, f)) != QZ_OK) return s;
    f->order0_bits = order0_bits(transform, n);
    std::vector<uint8_t> ranks(n);
    move_to_front(transform, n, ranks.data());
    f->mtf_order0_bits = order0_bits(ranks.data(), n);
    f->mtf_adaptive_bits = adaptive_order0_bits(ranks.data(), n);
    f->coded_model_bits = f->stored ? 0.0 : f->model_bits;
    return QZ_OK;
}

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
    }
    for (unsigned v = 0; v < 256; v++) {
        to->by_value[v].positions += b.by_value[v].positions;
        to->by_value[v].bits += b.by_value[v].bits;
    }
}

// Each worker takes the next block not yet taken, with its own scratch.
struct block_work {
    const uint8_t* data;
    size_t size;
    uint32_t block_size;
    std::vector<block_figures>* blocks;
    std::atomic<size_t> next{0};
    std::vector<qz_status> status;
};

void run_blocks(block_work* work, size_t worker) {
    try {
        block_scratch scratch;
        for (size_t k; (k = work->next.fetch_add(1)) < work->blocks->size();) {
            size_t at = k * work->block_size;
            uint32_t n = uint32_t(std::min<size_t>(work->block_size, work->size - at));
            qz_status s = measure_block(work->data + at, n, &scratch, &(*work->blocks)[k]);
            if (s != QZ_OK) {
                work->status[worker] = s;
                return;
            }
        }
    } catch (const std::bad_alloc&) {
        work->status[worker] = QZ_NO_MEMORY;
    }
}

// A qz input decoded whole into out, its block size noted.
qz_status decode_qz(const uint8_t* data, size_t size, uint32_t threads, bytes* out, uint32_t* block_size) {
    decompress_stream ds;
    qz_status s = ds.start(threads);
    if (s != QZ_OK) return s;
    out->resize(std::max<size_t>(size * 4, 1 << 16));
    stream_io io{data, size, 0, out->data(), out->size(), 0};
    for (bool done = false; !done;) {
        if ((s = ds.run(&io, true, &done)) != QZ_OK) return s;
        if (!done && io.out_pos == io.out_size) {
            out->resize(out->size() * 2);
            io.out = out->data();
            io.out_size = out->size();
        }
    }
    out->resize(io.out_pos);
    *block_size = ds.stats().block_size;
    return QZ_OK;
}

}  // namespace

qz_status analyze_plain(const uint8_t* data, size_t size, uint32_t block_size, uint32_t threads, file_figures* out) {
    out->block_size = block_size;
    out->blocks.assign(size == 0 ? 0 : (size - 1) / block_size + 1, block_figures{});
    out->whole = block_figures{};
    block_work work;
    work.data = data;
    work.size = size;
    work.block_size = block_size;
    work.blocks = &out->blocks;
    size_t workers = std::min<size_t>(qz_threads_to_run(threads), std::max<size_t>(out->blocks.size(), 1));
    work.status.assign(workers, QZ_OK);
    std::vector<std::thread> started;
    qz_status s = QZ_OK;
    try {
        for (size_t k = 1; k < workers; k++) started.emplace_back(run_blocks, &work, k);
    } catch (const std::system_error&) {
        s = QZ_NO_THREAD;
        work.next = out->blocks.size();  // the started ones stop at their block
    }
    if (s == QZ_OK) run_blocks(&work, 0);
    for (std::thread& t : started) t.join();
    if (s != QZ_OK) return s;
    for (qz_status w : work.status)
        if (w != QZ_OK) return w;
    for (const block_figures& b : out->blocks) add_figures(&out->whole, b);
    return QZ_OK;
}

qz_status analyze_input(const uint8_t* data, size_t size, const qz_params* params, file_figures* out) {
    uint32_t block_size = params && params->block_size ? params->block_size : QZ_DEFAULT_BLOCK_SIZE;
    uint32_t threads = params ? params->threads : 0;
    if (block_size < QZ_MIN_BLOCK_SIZE || block_size > QZ_MAX_BLOCK_SIZE) return QZ_BAD_PARAMETER;
    if (size >= QZ_MAGIC_SIZE && std::memcmp(data, QZ_MAGIC, QZ_MAGIC_SIZE) == 0) {
        bytes plain;
        qz_status s = decode_qz(data, size, threads, &plain, &block_size);
        if (s != QZ_OK) return s;
        return analyze_plain(plain.data(), plain.size(), block_size, threads, out);
    }
    return analyze_plain(data, size, block_size, threads, out);
}
