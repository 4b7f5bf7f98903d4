// qz_bench_parts: where the decoding loop's time goes, in process.
//
//   qz_bench_parts DIR [ROUNDS]
//
// DIR holds book1bwt.frq and book1bwt.qz and the file they were made from,
// named "original" (as bench/run.sh prepares them). Three loops run in turn,
// ROUNDS times each (default 7), and their median nanoseconds a position
// are printed:
//   loop     decode_run itself, as qz_d runs it;
//   model    the model's steps alone (build, search, update), fed the
//            targets and decoded values in advance, so that no position
//            waits for the decoder;
//   decoder  the range decoder's steps alone in the integer form the loop
//            uses (estimate, target, narrowing), fed every position's total
//            and slice in advance, so that it never waits for the model;
//   decoder and search
//            the same steps with a search in between, fed each position's
//            whole table in advance (the lower edges of the values with a
//            nonzero frequency), on WINDOWS windows of WINDOW positions
//            spread over the input, each run once to bring its tables into
//            the cache and then timed REPEATS times (from the same
//            registers), so that the tables' loads take no more than a
//            model's own would (the repeats also let the branch predictor
//            learn the window, which can only lower the figure).
// Both decoder figures are the time of a chain from one position to the
// next, run as the decoding loop runs it (registers in machine registers,
// and for AVX2 where the processor has it): the target needs the
// registers the previous narrowing left, the narrowing needs the target.
// In the decoding loop the search lies on that chain too, between the
// target and the narrowing: whatever the model costs, a loop that finds
// the value by searching cannot be faster than the last figure (a guess of
// the value, taken behind a branch, can take the search off the chain
// where it is right). Each loop is checked against the original.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/cpu_features.h"
#if QZ_HAVE_AVX2
#include <immintrin.h>
#endif
#include "codec/decode_run.h"
#include "codec/fixed_decoder.h"
#include "codec/gap_model.h"
#include "codec/gap_model_state.h"
#include "codec/gap_model_testing.h"
#include "codec/range_decoder.h"
#include "programs/file_io.h"
#include "programs/stream_files.h"

// DIR/name read whole, through the programs' own file helpers (which print
// what went wrong); the process ends if it cannot be.
static std::vector<uint8_t> read_file(const char* dir, const char* name) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = open_file(path, "rb");
    uint32_t size;
    if (!f || !measure(f, path, MAX_FILE_SIZE, &size)) std::exit(1);
    std::vector<uint8_t> bytes(size);
    if (!read_whole(f, path, bytes.data(), size)) std::exit(1);
    std::fclose(f);
    return bytes;
}

static void stop(const char* what) {
    std::fprintf(stderr, "qz_bench_parts: %s\n", what);
    std::exit(1);
}

static double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the model gives the decoder at each position, and what the decoder
// gives back.
struct position_record {
    uint32_t total, low, high;
};

// The decoder's steps for n positions; the number of targets outside their
// slices.
__attribute__((always_inline)) static inline uint32_t decoder_steps(fixed_decoder* f, const position_record* record,
                                                                    uint32_t n) {
    uint32_t wrong = 0;
    // 0, but not to the compiler: the narrowing's low edge has the target,
    // masked by it, added, so that the narrowing waits for the target as it
    // does in the decoding loop, where the search between them finds the
    // slice from it.
    uint32_t zero = 0;
    asm("" : "+r"(zero));
    for (uint32_t pos = 0; pos < n; pos++) {
        const position_record& r = record[pos];
        uint32_t target = uint32_t(fixed_target(*f, fixed_ratio(*f), r.total));
        wrong += target < r.low || target >= r.high;
        fixed_narrow(f, r.low + (target & zero), r.high, r.total);
    }
    return wrong;
}

// Each position's table for the decoder and search alone: its total, and
// the lower edges of the values with a nonzero frequency in value order, in
// groups of eight (padded with edges that no target reaches). Each group
// is GROUP words: its eight edges, the next group's first (so that both
// edges of every slice are in the group), then, from word 16, its values.
// Before the groups come their first edges, padded to a multiple of eight,
// from which the search picks the group.
constexpr uint32_t WINDOWS = 128, WINDOW = 64, REPEATS = 4;
constexpr uint32_t NO_EDGE = 0x7FFFFFFF, GROUP = 24;
struct given_table {
    uint32_t offset, groups, total;  // offset of the first edges; the groups follow
};
static uint32_t heads_of(uint32_t groups) { return (groups + 7) & ~7u; }

// The entry of the table whose slice holds the target: the group from the
// first edges, then the edge within it (with AVX2 and at most eight
// groups, every edge at once, one step shorter).
static uint32_t given_entry_plain(const uint32_t* heads, uint32_t groups, uint32_t target) {
    uint32_t g = 0;
    for (uint32_t i = 1; i < groups; i++) g += heads[i] <= target;
    const uint32_t* group = heads + heads_of(groups) + GROUP * g;
    uint32_t lane = 0;
    for (uint32_t i = 1; i < 8; i++) lane += group[i] <= target;
    return 8 * g + lane;
}

#if QZ_HAVE_AVX2
QZ_AVX2 static inline uint32_t edges_above(const uint32_t* edges, __m256i t) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(edges));
    return uint32_t(__builtin_popcount(unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(x, t))))));
}
QZ_AVX2 static uint32_t given_entry_avx2(const uint32_t* heads, uint32_t groups, uint32_t target) {
    __m256i t = _mm256_set1_epi32(int32_t(target));
    uint32_t above = 0, h = heads_of(groups);
    if (groups <= 8) {
        const uint32_t* group = heads + h;
        uint32_t counts[8];
#pragma GCC unroll 8
        for (uint32_t i = 0; i < 8; i++) counts[i] = i < groups ? edges_above(group + GROUP * i, t) : 0;
        above =
            ((counts[0] + counts[1]) + (counts[2] + counts[3])) + ((counts[4] + counts[5]) + (counts[6] + counts[7]));
        return 8 * groups - above - 1;
    }
    for (uint32_t i = 0; i < h; i += 8) above += edges_above(heads + i, t);
    uint32_t g = h - above - 1;
    return 8 * g + 7 - edges_above(heads + h + GROUP * g, t);
}
#endif

// The decoder's steps with the search between the target and the
// narrowing, on tables given in advance; the number of values found that
// are not the original's.
template <bool AVX2>
__attribute__((always_inline)) static inline uint32_t decoder_and_search_steps(fixed_decoder* f,
                                                                               const given_table* table,
                                                                               const uint32_t* edges,
                                                                               const uint8_t* original, uint32_t n) {
    uint32_t wrong = 0;
    for (uint32_t pos = 0; pos < n; pos++) {
        const given_table& t = table[pos];
        const uint32_t* heads = edges + t.offset;
        uint32_t target = uint32_t(fixed_target(*f, fixed_ratio(*f), t.total));
        // The positions left count as wrong.
        if (target >= t.total) return wrong + n - pos;
#if QZ_HAVE_AVX2
        uint32_t j = AVX2 ? given_entry_avx2(heads, t.groups, target) : given_entry_plain(heads, t.groups, target);
#else
        uint32_t j = given_entry_plain(heads, t.groups, target);
#endif
        const uint32_t* group = heads + heads_of(t.groups) + GROUP * (j / 8);
        uint32_t low = group[j % 8], high = group[j % 8 + 1];
        if (high == NO_EDGE) high = t.total;
        wrong += group[16 + j % 8] != original[pos];
        fixed_narrow(f, low, high, t.total);
    }
    return wrong;
}

// The two timed chains as the decoding loop runs them: each in a function
// of its own, so that its registers are allocated for this loop alone,
// flattened, on a copy of the registers whose address never leaves it (so
// that they stay in machine registers), and compiled a second time for
// AVX2, as the decoding loop is, which runs where the processor has it.
struct chain_input {
    const position_record* record;  // for the decoder alone
    const given_table* table;       // for the decoder and search
    const uint32_t* edges;
    const uint8_t* original;
    uint32_t n;
};

template <bool AVX2, bool SEARCH>
__attribute__((always_inline)) static inline uint32_t run_chain(fixed_decoder* f, const chain_input& in) {
    fixed_decoder d = *f;
    uint32_t wrong = SEARCH ? decoder_and_search_steps<AVX2>(&d, in.table, in.edges, in.original, in.n)
                            : decoder_steps(&d, in.record, in.n);
    *f = d;
    return wrong;
}

template <bool SEARCH>
QZ_FLATTEN __attribute__((noinline)) static uint32_t run_chain_plain(fixed_decoder* f, const chain_input& in) {
    return run_chain<false, SEARCH>(f, in);
}
#if QZ_HAVE_AVX2
template <bool SEARCH>
QZ_AVX2 QZ_FLATTEN __attribute__((noinline)) static uint32_t run_chain_avx2(fixed_decoder* f, const chain_input& in) {
    return run_chain<true, SEARCH>(f, in);
}
#endif

// avx2 from cpu_has_avx2, asked once: its cpuid instructions can take
// microseconds where the processor is virtual.
template <bool SEARCH>
static uint32_t timed_chain(bool avx2, fixed_decoder* f, const chain_input& in) {
#if QZ_HAVE_AVX2
    if (avx2) return run_chain_avx2<SEARCH>(f, in);
#else
    (void)avx2;
#endif
    return run_chain_plain<SEARCH>(f, in);
}

int main(int argc, char** argv) {
    set_program_name("qz_bench_parts");
    if (argc < 2) stop("usage: qz_bench_parts DIR [ROUNDS]");
    const char* dir = argv[1];
    int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (rounds < 1) stop("ROUNDS must be at least 1");
    std::vector<uint8_t> histogram = read_file(dir, "book1bwt.frq"), stream = read_file(dir, "book1bwt.qz"),
                         original = read_file(dir, "original");
    uint32_t n = uint32_t(histogram.size() / 4);
    if (original.size() != n || n == 0) stop("original does not match the histogram");
    std::vector<uint32_t> gap_count(n);
    auto load_histogram = [&] {
        std::memcpy(gap_count.data(), histogram.data(), 4 * size_t(n));
        swap_words_le(gap_count.data(), n);
    };
    gap_model* m = new gap_model;
    const bool avx2 = cpu_has_avx2();

    // The windows for the decoder and search alone, each in the second half
    // of a WINDOWS-th of the input, away from the start, where most values
    // are not seen yet and share a frequency; none when the input is too
    // short to hold them.
    uint32_t spacing = n / WINDOWS, window = std::min(WINDOW, spacing / 2);
    auto window_first = [&](uint32_t w) { return w * spacing + spacing / 2; };
    // Unsigned, so a position before its window's start wraps to a large
    // offset and fails the last test.
    auto in_window = [&](uint32_t pos) {
        return window != 0 && pos / spacing < WINDOWS && pos % spacing - spacing / 2 < window;
    };

    // The totals and slices, from the model run on the original, and the
    // windows' tables.
    std::vector<position_record> record(n);
    std::vector<given_table> tables;
    std::vector<uint32_t> edges;
    // A window's tables are laid out when it is complete, each with as many
    // groups as the window's largest, so that the search's loops over the
    // groups take the same branches throughout a window, as the model's do
    // between its splits.
    struct pending_table {
        uint32_t total;
        std::vector<uint32_t> entries;  // value, lower edge; value, lower edge; ...
    };
    std::vector<pending_table> pending;
    auto lay_out_window = [&] {
        uint32_t groups = 0;
        for (const pending_table& p : pending) groups = std::max(groups, uint32_t(p.entries.size() / 2 + 7) / 8);
        for (const pending_table& p : pending) {
            size_t k = p.entries.size() / 2;
            auto edge = [&](size_t j) { return j < k ? p.entries[2 * j + 1] : NO_EDGE; };
            tables.push_back({uint32_t(edges.size()), groups, p.total});
            for (uint32_t g = 0; g < heads_of(groups); g++) edges.push_back(edge(8 * g));
            for (uint32_t g = 0; g < groups; g++) {
                size_t at = edges.size();
                edges.resize(at + GROUP);
                for (uint32_t i = 0; i <= 8; i++) edges[at + i] = edge(8 * g + i);
                for (uint32_t i = 0; i < 8; i++) edges[at + 16 + i] = 8 * g + i < k ? p.entries[2 * (8 * g + i)] : 0;
            }
        }
        pending.clear();
    };
    {
        load_histogram();
        model_start(m, gap_count.data(), n);
        unsigned saved = model_round_toward_zero(m);
        uint32_t cum_freq[CUM_FREQ_SIZE];
        for (uint32_t pos = 0; pos < n; pos++) {
            if (in_window(pos)) {
                build_cum_freq(m, pos, cum_freq);
                // The values with a nonzero frequency and their lower edges.
                std::vector<uint32_t> entries;
                for (uint32_t c = 0; c < SYMBOL_COUNT; c++)
                    if (cum_freq[c + 1] != cum_freq[c]) entries.insert(entries.end(), {c, cum_freq[c]});
                pending.push_back({cum_freq[SYMBOL_COUNT], entries});
                if (pending.size() == window) lay_out_window();
            }
            position_record& r = record[pos];
            r.total = model_build(m, pos);
            model_slice(m, original[pos], &r.low, &r.high);
            if (r.low >= r.high) stop("the original has a value of frequency 0: not the input of this stream");
            model_advance(m, pos, original[pos]);
        }
        model_restore_rounding(m, saved);
    }

    // The decoder's registers at the start of each window.
    std::vector<fixed_decoder> window_start;
    {
        range_decoder started;
        decoder_start(&started, stream.data(), uint32_t(stream.size()));
        fixed_decoder f;
        if (!fixed_from_ext(&f, started)) stop("the stream does not start well formed");
        uint32_t done = 0;
        for (uint32_t w = 0; window != 0 && w < WINDOWS; w++) {
            timed_chain<false>(avx2, &f, {record.data() + done, nullptr, nullptr, nullptr, window_first(w) - done});
            done = window_first(w);
            window_start.push_back(f);
        }
    }

    std::vector<double> loop_ns, model_ns, decoder_ns, chain_ns;
    std::vector<uint8_t> output(n);
    for (int round = 0; round < rounds; round++) {
        load_histogram();
        auto start = std::chrono::steady_clock::now();
        decode_result result =
            decode_run(gap_count.data(), n, stream.data(), uint32_t(stream.size()), output.data(), nullptr);
        loop_ns.push_back(seconds_since(start) * 1e9 / n);
        if (result.status != DECODE_COMPLETE || output != original) stop("decode_run decoded wrongly");

        // The search is given the slice's low edge as its target: it lies
        // in the decoded value's slice, so the search finds that value.
        load_histogram();
        uint32_t wrong = 0;
        start = std::chrono::steady_clock::now();
        model_start(m, gap_count.data(), n);
        unsigned saved = model_round_toward_zero(m);
        for (uint32_t pos = 0; pos < n; pos++) {
            uint32_t total = model_build(m, pos);
            model_ahead(m, pos);
            uint32_t low, high;
            uint32_t s = model_find(m, record[pos].low, &low, &high);
            wrong += total != record[pos].total;
            wrong += s != original[pos] || low != record[pos].low || high != record[pos].high;
            model_advance(m, pos, s);
        }
        model_restore_rounding(m, saved);
        model_ns.push_back(seconds_since(start) * 1e9 / n);
        if (wrong) stop("the model alone gave other totals or values");

        range_decoder started;
        decoder_start(&started, stream.data(), uint32_t(stream.size()));
        fixed_decoder f;
        if (!fixed_from_ext(&f, started)) stop("the stream does not start well formed");
        // The loop divides with this rounding; the estimate allows for any.
        saved = round_toward_zero();
        start = std::chrono::steady_clock::now();
        wrong = timed_chain<false>(avx2, &f, {record.data(), nullptr, nullptr, nullptr, n});
        double elapsed = seconds_since(start);
        restore_rounding(saved);
        decoder_ns.push_back(elapsed * 1e9 / n);
        if (wrong || f.overrun) stop("the decoder alone gave targets outside the slices");

        if (window_start.empty()) continue;
        saved = round_toward_zero();
        elapsed = 0;
        for (uint32_t w = 0; w < WINDOWS; w++) {
            chain_input in{nullptr, tables.data() + w * window, edges.data(), original.data() + window_first(w),
                           window};
            for (uint32_t r = 0; r <= REPEATS; r++) {
                if (r == 1) start = std::chrono::steady_clock::now();
                f = window_start[w];
                wrong += timed_chain<true>(avx2, &f, in);
            }
            elapsed += seconds_since(start);
        }
        restore_rounding(saved);
        chain_ns.push_back(elapsed * 1e9 / (REPEATS * WINDOWS * window));
        if (wrong) stop("the decoder and search alone found other values");
    }
    delete m;

    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        size_t k = v.size();
        return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
    };
    double loop = median(loop_ns), model = median(model_ns), decoder = median(decoder_ns);
    std::printf("%s: %u positions, medians of %d rounds, ns a position\n", dir, unsigned(n), rounds);
    std::printf("  loop %.1f   model alone %.1f   decoder chain alone %.1f   (model + decoder) / loop %.2f\n", loop,
                model, decoder, (model + decoder) / loop);
    if (!chain_ns.empty())
        std::printf("  decoder and search, tables given %.1f (%u windows of %u positions, %u times each)\n",
                    median(chain_ns), unsigned(WINDOWS), unsigned(window), unsigned(REPEATS));
    return 0;
}
