// One block compressed or decoded. See block_codec.h.
#include "qzfile/block_codec.h"

// The state on the stack rather than from the heap.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "common/le_fields.h"
#include "histogram/histogram_code.h"

static_assert(QZ_MAX_BLOCK_SIZE <= FREQ_SCALE, "every byte of a block must be codable");

namespace {

// Grows a buffer to at least n entries and never shrinks it, so scratch space is reused from block
// to block. A vector may therefore be longer than the current n, with old values past or even
// within it: lengths are passed on separately and not taken from size().
template <class T, class A>
bool fit(std::vector<T, A>& v, size_t n) {
    try {
        if (v.size() < n) v.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Decodes one segment's histogram and code stream into out (its n bytes
// of the transform); the status says what failed.
qz_status decode_segment(const uint8_t* histogram_code, uint32_t histogram_size, const uint8_t* stream,
                         uint32_t stream_size, uint32_t n, block_scratch* w, uint8_t* out) {
    if (!fit(w->counts, n)) return QZ_NO_MEMORY;
    if (decode_histogram(histogram_code, histogram_size, n, w->counts.data()) != HISTOGRAM_COMPLETE)
        return QZ_BAD_HISTOGRAM;
    // decode_run uses up the counts as it goes, which is why they are decoded afresh into the
    // scratch for each segment.
    decode_result d = decode_run(w->counts.data(), n, stream, stream_size, out, nullptr);
    // The encoder's streams hold exactly the words the decoder reads.
    if (d.status != DECODE_COMPLETE || d.stream_bytes_read != stream_size) return QZ_BAD_STREAM;
    return QZ_OK;
}

// The three ranges are hashed as if they were one run of bytes, with seed 0, so both directions
// must feed them in this order. Taking in the original bytes as well means that a payload that
// arrives intact but decodes to other bytes still fails.
uint32_t block_checksum(const uint8_t* fields, size_t fields_size, const uint8_t* payload, size_t payload_size,
                        const uint8_t* original, size_t n) {
    XXH32_state_t state;
    XXH32_reset(&state, 0);
    XXH32_update(&state, fields, fields_size);
    XXH32_update(&state, payload, payload_size);
    XXH32_update(&state, original, n);
    return XXH32_digest(&state);
}

// The data is passed to the checksum twice, as payload and as original, because finish_block
// hashes both for a stored block too.
void append_stored(bytes& out, const uint8_t* data, uint32_t n) {
    bytes fields;
    put_varint(fields, n);
    fields.push_back(QZ_KIND_STORED);
    out.insert(out.end(), fields.begin(), fields.end());
    out.insert(out.end(), data, data + n);
    put_u32(out, block_checksum(fields.data(), fields.size(), data, n, data, n));
}

}  // namespace

// Leaves the histogram code and the code stream back to back in *out, with the two sizes telling
// where one ends. The sizes are set only on success; on failure *out may hold a partial result.
qz_status code_segment(const uint8_t* part, uint32_t length, block_scratch* w, bytes* out, uint32_t* histogram_size,
                       uint32_t* stream_size, const part_source* source) {
    if (!fit(w->counts, length) || !fit(w->words, size_t(encoded_words_capacity(length))) ||
        !fit(w->histogram_code, histogram_code_bound(length)) || !fit(w->slices, length))
        return QZ_NO_MEMORY;
    check_point points[CHECK_CHAINS - 1] = {};
    encode_result e = encode_run_keeping_slices(part, length, w->counts.data(), w->words.data(), w->slices.data(),
                                                points, source, nullptr);
    // Segments are at most FREQ_SCALE positions, where every byte codes.
    if (e.status != ENCODE_COMPLETE) return QZ_INTERNAL;
    size_t histogram = encode_histogram(w->counts.data(), length, w->histogram_code.data(), w->histogram_code.size());
    if (histogram == 0) return QZ_INTERNAL;
    uint32_t stream = e.words * 4;
    // An exact resize, not fit: assemble_block copies the whole vector, so nothing of a longer
    // earlier segment may remain. It can throw bad_alloc, which run_coding_task catches.
    out->resize(histogram + stream);
    std::memcpy(out->data(), w->histogram_code.data(), histogram);
    store_le_words(w->words.data(), e.words, out->data() + histogram);
    // Nothing is kept that does not decode back: the histogram to the
    // counts the model ran on (decoded into the code words' buffer, free
    // once they are stored), and the stream, through the decoder's
    // arithmetic, to the slices the model gave each value (the model being
    // the same code in both directions).
    uint32_t* decoded_counts = w->words.data();
    if (decode_histogram(out->data(), histogram, length, decoded_counts) != HISTOGRAM_COMPLETE ||
        std::memcmp(decoded_counts, w->counts.data(), size_t(length) * sizeof(uint32_t)) != 0 ||
        !check_slices_in_chains(w->slices.data(), length, out->data() + histogram, stream, points))
        return QZ_INTERNAL;
    *histogram_size = uint32_t(histogram);
    *stream_size = stream;
    return QZ_OK;
}

// Swapping with an empty temporary frees the storage, where clear() would keep the capacity.
template <class V>
static void give_up(V& v) {
    V().swap(v);
}

// Since fit only grows, this is what gives a large block's memory back. No task of the block may
// still be running; the next begin_block grows the buffers again.
void release_coding(block_coding* c) {
    give_up(c->suffixes);
    give_up(c->transform);
    give_up(c->check);
    give_up(c->segments);
    give_up(c->parts.state);
    give_up(c->parts.slices);
    c->header = block_header{};
}

qz_status begin_block(block_coding* c, const uint8_t* data, uint32_t n, uint32_t segment_size) {
    c->data = data;
    c->n = n;
    c->segment_size = segment_size;
    // Rounds up without computing n + segment_size, which could overflow: 10 bytes in segments of
    // 4 give 9 / 4 + 1 = 3, and 8 bytes give 7 / 4 + 1 = 2. Zero is taken apart because n - 1
    // would wrap. segment_size must not be 0.
    c->segment_count = n == 0 ? 0 : (n - 1) / segment_size + 1;
    c->check_status = QZ_OK;
    // Reset for each block, so a caller that wants helpers sets it after this and before counting
    // the tasks. It must then stay as it is until they are done, because the task numbers depend
    // on it.
    c->help = false;
    c->parts.table = TABLE_NONE;
    c->parts.checks_done = 0;
    c->parts.checks_hold = true;
    if (!fit(c->suffixes, bwt_forward_work_entries(n)) || !fit(c->transform, n) || !fit(c->check, n) ||
        !fit(c->segments, c->segment_count) || !fit(c->parts.state, size_t(c->segment_count) * CHECK_CHAINS) ||
        !fit(c->parts.slices, size_t(c->segment_count) * CHECK_CHAINS))
        return QZ_NO_MEMORY;
    // fit leaves old entries alone, so the states of the block before are wiped here; a part left
    // as modelled would be taken for this block's.
    std::fill(c->parts.state.begin(), c->parts.state.end(), PART_FREE);
    block_header& h = c->header;
    h = block_header{};
    h.length = n;
    h.kind = QZ_KIND_CODED;
    return QZ_OK;
}

// `sorted` says that c->suffixes already holds the suffix array of c->data, and then nothing here
// can fail. The header's anchors go into the block, while check_anchors serve check_share alone.
// Afterwards the suffix array is no longer needed and its storage goes to the inverse.
qz_status transform_block(block_coding* c, bool sorted) {
    if (!sorted && !bwt_sort_suffixes(c->data, c->n, c->suffixes.data())) return QZ_NO_MEMORY;
    c->header.primary = bwt_forward_from_suffixes(c->data, c->transform.data(), c->n, c->suffixes.data(),
                                                  c->header.anchors, c->check_anchors);
    return QZ_OK;
}

qz_status sort_block(block_coding* c, const uint8_t* data, uint32_t n, uint32_t segment_size) {
    qz_status s = begin_block(c, data, n, segment_size);
    return s != QZ_OK ? s : transform_block(c, false);
}

// The last segment takes what is left: with n = 10 and segments of 4, segment 2 starts at 8 and
// has 2 bytes. k must be below segment_count, or n - at would wrap.
static uint32_t segment_length(const block_coding& c, uint32_t k) {
    uint32_t at = k * c.segment_size;
    return c.n - at < c.segment_size ? c.n - at : c.segment_size;
}

// Tasks are numbered segments first, then checks, then helpers, and run_coding_task relies on that
// order. A segment adds one helper fewer than it has chains, as part 0 is not handed out: 3
// segments of 4 chains add 9.
uint32_t coding_tasks(const block_coding& c) {
    uint32_t helpers = 0;
    if (c.help)
        for (uint32_t k = 0; k < c.segment_count; k++) helpers += check_chains_of(segment_length(c, k)) - 1;
    return c.segment_count + check_tasks(c) + helpers;
}

// A count of 1 is also the sign by which run_coding_task picks the whole check over the shared
// one.
uint32_t check_tasks(const block_coding& c) { return c.help && c.n >= BWT_WALKS_FROM ? CHECK_TASKS : 1; }

namespace {

// The context behind take_part. It lives on run_coding_task's stack, for as long as code_segment
// runs.
struct segment_parts {
    part_board* board;
    uint32_t segment;
};

// The encoder's source of a segment's parts: one that no helper took is
// the segment's own to model, one a helper is modelling is waited for.
const coded_slice* take_part(void* context, uint32_t k) {
    segment_parts* p = static_cast<segment_parts*>(context);
    part_board& b = *p->board;
    size_t at = size_t(p->segment) * CHECK_CHAINS + k;
    std::unique_lock<std::mutex> lock(b.mutex);
    b.changed.wait(lock, [&] { return b.state[at] != PART_MODELLING; });
    // The slices stay valid after the lock is released, since close_parts frees them only once the
    // segment's coding is over.
    if (b.state[at] == PART_MODELLED) return b.slices[at].data();
    // Reached by a part still free and by one whose helper failed. Marking it under the lock keeps
    // a helper from starting on it now.
    b.state[at] = PART_OWN;
    return nullptr;
}

// Once the segment is coded, or has failed: no helper starts on its parts
// or is still at one, and the slices they made are given up.
void close_parts(part_board& b, uint32_t segment) {
    size_t first = size_t(segment) * CHECK_CHAINS;
    // Free parts are closed before the wait, not after: the wait releases the mutex, and a helper
    // could otherwise claim one meanwhile. Only when no part is being modelled can the slices be
    // freed, as a helper writes to them without the lock.
    std::unique_lock<std::mutex> lock(b.mutex);
    for (size_t at = first; at < first + CHECK_CHAINS; at++)
        if (b.state[at] == PART_FREE) b.state[at] = PART_OWN;
    b.changed.wait(lock, [&] {
        for (size_t at = first; at < first + CHECK_CHAINS; at++)
            if (b.state[at] == PART_MODELLING) return false;
        return true;
    });
    for (size_t at = first; at < first + CHECK_CHAINS; at++) uninit_vector<coded_slice>().swap(b.slices[at]);
}

// A helper: the free part furthest from its segment's start, the
// segments' last parts first, modelled into its slices.
void help_model(block_coding* c, block_scratch* w) {
    part_board& b = c->parts;
    uint32_t segment = 0, k = 0;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        // Goes through the part numbers downwards and, for each, through the segments: with two
        // segments of 4 parts, part 3 of segment 0, part 3 of segment 1, then part 2 of segment 0.
        // Since part 0 is not offered, k == 0 can mean that nothing was found.
        for (uint32_t j = CHECK_CHAINS - 1; j > 0 && k == 0; j--)
            for (uint32_t g = 0; g < c->segment_count && k == 0; g++)
                if (j < check_chains_of(segment_length(*c, g)) && b.state[size_t(g) * CHECK_CHAINS + j] == PART_FREE)
                    segment = g, k = j;
        if (k == 0) return;
        // Claimed under the same lock as the search, so two helpers cannot pick the same part.
        b.state[size_t(segment) * CHECK_CHAINS + k] = PART_MODELLING;
    }
    size_t at = size_t(segment) * CHECK_CHAINS + k;
    uint32_t length = segment_length(*c, segment);
    // Whatever goes wrong below, exceptions included, must still reach the state change at the
    // end: take_part and close_parts wait for as long as the part says it is being modelled. A
    // failure costs no more than the help, as the segment then models the part itself.
    bool modelled = false;
    try {
        if (fit(w->counts, length) && fit(b.slices[at], check_chain_end(length, k) - check_chain_start(length, k))) {
            const uint8_t* part = c->transform.data() + size_t(segment) * c->segment_size;
            modelled = model_part(part, length, k, w->counts.data(), b.slices[at].data()).status == ENCODE_COMPLETE;
        }
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.state[at] = modelled ? PART_MODELLED : PART_FAILED;
    }
    // Coders of several segments and the check tasks wait on this one condition variable, so
    // waking a single thread might wake the wrong one.
    b.changed.notify_all();
}

}  // namespace

// The whole block back from the transform and its anchors, as the decoder
// undoes it. The suffix array is done with: its n entries (int32_t, which
// uint32_t may alias) are the inverse's table.
static uint32_t* inverse_table(block_coding* c) {
    static_assert(sizeof(int32_t) == sizeof(uint32_t), "the suffix array's entries hold the inverse's");
    return reinterpret_cast<uint32_t*>(c->suffixes.data());
}

// Rebuilds the inverse's table in the suffix array's storage, so it must not run while a check
// share still reads that table.
static qz_status check_whole_block(block_coding* c) {
    const block_header& h = c->header;
    bool back = bwt_inverse_walks(c->transform.data(), c->n, h.primary, h.anchors, c->check.data(), inverse_table(c));
    return back && std::memcmp(c->check.data(), c->data, c->n) == 0 ? QZ_OK : QZ_INTERNAL;
}

// Check task q of CHECK_TASKS: its share of the check's walks, each of the
// file's stretches walked as the decoder walks it from its anchor and
// split at the check's anchors, where each walk must meet the next.
static void check_share(block_coding* c, uint32_t q) {
    part_board& b = c->parts;
    uint32_t n = c->n;
    const block_header& h = c->header;
    // The shares read the same primary, so when it is out of range they all skip the table and
    // none waits for one that nobody builds.
    bool hold = bwt_primary_in_range(n, h.primary);
    if (hold) {
        std::unique_lock<std::mutex> lock(b.mutex);
        if (b.table == TABLE_NONE) {
            // The first share to arrive builds the table for the others. The lock is dropped
            // meanwhile because the same mutex guards the segments' parts, whose coders and
            // helpers would otherwise stand still.
            b.table = TABLE_BUILDING;
            lock.unlock();
            bwt_inverse_table(c->transform.data(), n, h.primary, inverse_table(c));
            lock.lock();
            b.table = TABLE_BUILT;
            b.changed.notify_all();
        }
        b.changed.wait(lock, [&] { return b.table == TABLE_BUILT; });
    }
    // Merges the two sets of anchors. Were SPLIT 4, walks 3 and 7 would take the header's anchors
    // 0 and 1, and walks 0 to 2 and 4 to 6 the check's own; the last walk takes 0.
    constexpr uint32_t SPLIT = BWT_CHECK_WALKS / BWT_WALKS;
    uint32_t starts[BWT_CHECK_WALKS];
    for (uint32_t v = 0; v < BWT_CHECK_WALKS; v++)
        starts[v] = v + 1 == BWT_CHECK_WALKS ? 0 : v % SPLIT == SPLIT - 1 ? h.anchors[v / SPLIT] : c->check_anchors[v];
    uint32_t first = q * BWT_CHECK_WALKS / CHECK_TASKS, last = (q + 1) * BWT_CHECK_WALKS / CHECK_TASKS;
    // The walks' bounds scaled to bytes, in 64 bits as the product can pass 32: of 16 walks over
    // 1000 bytes, walk 4 starts at byte 250. One share's end is the next one's start, so no byte
    // is left out or compared twice.
    uint32_t from = uint32_t(uint64_t(first) * n / BWT_CHECK_WALKS),
             to = uint32_t(uint64_t(last) * n / BWT_CHECK_WALKS);
    // Only this share's bytes are compared, since other threads may still be writing the rest of
    // c->check.
    hold = hold && bwt_check_walks(inverse_table(c), n, starts, first, last, c->check.data()) &&
           std::memcmp(c->check.data() + from, c->data + from, to - from) == 0;
    bool decide;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.checks_hold &= hold;
        // A share counts itself done after its last use of the table and the buffer. The one that
        // brings the count to CHECK_TASKS therefore has both to itself and alone writes
        // check_status. A share that did not hold is not the last word: the whole check then
        // decides.
        decide = ++b.checks_done == CHECK_TASKS;
        hold = b.checks_hold;
    }
    if (decide) c->check_status = hold ? QZ_OK : check_whole_block(c);
}

// Tasks may run on several threads at once, but each thread needs its own scratch, which is used
// without a lock. Results go into the segment's status or check_status for assemble_block to read.
void run_coding_task(block_coding* c, uint32_t k, block_scratch* w) {
    uint32_t checks = check_tasks(*c);
    if (k >= c->segment_count + checks) return help_model(c, w);
    if (k < c->segment_count) {
        coded_segment& g = c->segments[k];
        uint32_t at = k * c->segment_size, length = segment_length(*c, k);
        segment_parts parts = {&c->parts, k};
        part_source source = {take_part, &parts};
        try {
            g.status = code_segment(c->transform.data() + at, length, w, &g.code, &g.histogram_size, &g.stream_size,
                                    c->help ? &source : nullptr);
        } catch (const std::bad_alloc&) {
            g.status = QZ_NO_MEMORY;
        }
        if (c->help) close_parts(c->parts, k);
        return;
    }
    if (checks == 1)
        c->check_status = check_whole_block(c);
    else
        check_share(c, k - c->segment_count);
}

// Call it once all the block's tasks have finished, as it reads their results without a lock. The
// first failed segment in order gives the status, whichever thread failed first.
qz_status assemble_block(block_coding* c, compressed_block* out) {
    out->output.clear();
    out->stored = false;
    out->histogram_bytes = out->stream_bytes = 0;
    block_header& h = c->header;
    h.segments.clear();
    h.histogram_bytes = h.stream_bytes = 0;
    try {
        uint32_t payload = 0;
        for (uint32_t k = 0; k < c->segment_count; k++) {
            const coded_segment& g = c->segments[k];
            if (g.status != QZ_OK) return g.status;
            uint32_t at = k * c->segment_size, length = segment_length(*c, k);
            // Offsets count from the start of the payload. A first segment with a histogram of 10
            // bytes and a stream of 40 has its stream at 10, and the next segment's histogram
            // starts at 50.
            h.segments.push_back({at, length, payload, g.histogram_size, payload + g.histogram_size, g.stream_size});
            payload += g.histogram_size + g.stream_size;
            h.histogram_bytes += g.histogram_size;
            h.stream_bytes += g.stream_size;
        }
        bytes header;
        write_block_header(header, h);
        // Stored, the block takes its bytes and its length's few.
        if (header.size() + uint64_t(payload) >= uint64_t(c->n) + 6) {
            // A tie is stored too: for n = 100, a header and payload of 106 bytes together are
            // stored, and 105 are coded.
            out->stored = true;
            append_stored(out->output, c->data, c->n);
            return QZ_OK;
        }
        // Looked at only now because a stored block carries the data itself and does not depend on
        // the transform coming back.
        if (c->check_status != QZ_OK) return c->check_status;
        out->output.reserve(header.size() + payload + QZ_BLOCK_CHECKSUM_SIZE);
        out->output.insert(out->output.end(), header.begin(), header.end());
        for (uint32_t k = 0; k < c->segment_count; k++)
            out->output.insert(out->output.end(), c->segments[k].code.begin(), c->segments[k].code.end());
        // Computed over the header and payload as they lie in the output, before the checksum is
        // appended behind them.
        put_u32(out->output, block_checksum(out->output.data(), header.size(), out->output.data() + header.size(),
                                            payload, c->data, c->n));
    } catch (const std::bad_alloc&) {
        out->output.clear();
        return QZ_NO_MEMORY;
    }
    out->histogram_bytes = h.histogram_bytes;
    out->stream_bytes = h.stream_bytes;
    return QZ_OK;
}

// The way through on one thread. begin_block leaves help off, so the tasks are the segments and
// then one whole check, and none waits for another.
qz_status compress_block(const uint8_t* data, uint32_t n, uint32_t segment_size, block_coding* c, block_scratch* w,
                         compressed_block* out) {
    out->output.clear();
    out->stored = false;
    out->histogram_bytes = out->stream_bytes = 0;
    qz_status s = sort_block(c, data, n, segment_size);
    if (s != QZ_OK) return s;
    for (uint32_t k = 0, tasks = coding_tasks(*c); k < tasks; k++) run_coding_task(c, k, w);
    return assemble_block(c, out);
}

qz_status prepare_block(coded_block* b) {
    uint32_t n = b->header.length;
    if (!fit(b->output, n) || (b->header.kind == QZ_KIND_CODED && !fit(b->transform, n))) return QZ_NO_MEMORY;
    // fit may have left the output longer from an earlier block; this cuts it to the block's exact
    // length and needs no new memory.
    b->output.resize(n);
    b->segment_status.assign(b->header.segments.size(), QZ_OK);
    return QZ_OK;
}

// A stored block still counts as one piece, though decode_piece does nothing for it: finish_block
// copies its bytes.
uint32_t block_pieces(const coded_block& b) {
    return b.header.kind == QZ_KIND_STORED ? 1 : uint32_t(b.header.segments.size());
}

// Pieces can be decoded in parallel after prepare_block, each with its own scratch: a piece writes
// its own status entry and its own segment's stretch of the transform.
void decode_piece(coded_block* b, uint32_t k, block_scratch* w) {
    if (b->header.kind == QZ_KIND_STORED) return;
    const segment& g = b->header.segments[k];
    const uint8_t* payload = b->payload.data();
    b->segment_status[k] = decode_segment(payload + g.histogram_at, g.histogram_size, payload + g.stream_at,
                                          g.stream_size, g.length, w, b->transform.data() + g.start);
}

// Needs every piece decoded first. The lowest-numbered failed segment gives the status, whatever
// order the pieces ran in.
qz_status finish_block(coded_block* b) {
    const block_header& h = b->header;
    uint32_t n = h.length;
    if (h.kind == QZ_KIND_STORED) {
        std::memcpy(b->output.data(), b->payload.data(), n);
    } else {
        for (qz_status s : b->segment_status)
            if (s != QZ_OK) return s;
        // Grown here and not in prepare_block, so stored blocks and those with a failed segment do
        // not pay for it.
        if (!fit(b->inverse_work, n)) return QZ_NO_MEMORY;
        if (!bwt_inverse_walks(b->transform.data(), n, h.primary, h.anchors, b->output.data(), b->inverse_work.data()))
            return QZ_BAD_BLOCK;
    }
    // The output is already filled when this fails, so a caller must go by the status and not by
    // the buffer.
    if (block_checksum(b->fields.data(), b->fields.size(), b->payload.data(), b->payload.size(), b->output.data(), n) !=
        b->checksum)
        return QZ_BLOCK_CHECKSUM;
    return QZ_OK;
}
