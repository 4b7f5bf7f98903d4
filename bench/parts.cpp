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
//            and slice in advance, so that it never waits for the model.
// The decoder's figure is the time of its chain from one position to the
// next: the target needs the registers the previous narrowing left, the
// narrowing needs the target. Whatever the model costs, the loop cannot be
// faster than that chain. Each loop is checked against the original.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu_features.h"
#include "decode_run.h"
#include "file_io.h"
#include "fixed_decoder.h"
#include "gap_model.h"
#include "range_decoder.h"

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
// slices. A function of its own, so that its registers are allocated for
// this loop alone, as they are in the decoding loop.
__attribute__((noinline)) static uint32_t decoder_alone(fixed_decoder* f, const position_record* record, uint32_t n) {
    uint32_t wrong = 0;
    for (uint32_t pos = 0; pos < n; pos++) {
        const position_record& r = record[pos];
        uint32_t target = uint32_t(fixed_target(*f, fixed_ratio(*f), r.total));
        wrong += target < r.low || target >= r.high;
        fixed_narrow(f, r.low, r.high, r.total);
    }
    return wrong;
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

    // The totals and slices, from the model run on the original.
    std::vector<position_record> record(n);
    {
        load_histogram();
        model_start(m, gap_count.data(), n);
        unsigned saved = model_round_toward_zero(m);
        for (uint32_t pos = 0; pos < n; pos++) {
            position_record& r = record[pos];
            r.total = model_build(m, pos);
            model_slice(m, original[pos], &r.low, &r.high);
            if (r.low >= r.high) stop("the original has a value of frequency 0: not the input of this stream");
            model_advance(m, pos, original[pos]);
        }
        model_restore_rounding(m, saved);
    }

    std::vector<double> loop_ns, model_ns, decoder_ns;
    std::vector<uint8_t> output(n);
    for (int round = 0; round < rounds; round++) {
        load_histogram();
        auto start = std::chrono::steady_clock::now();
        decode_result result = decode_run(gap_count.data(), n, stream.data(), uint32_t(stream.size()), output.data(),
                                          nullptr);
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
        wrong = decoder_alone(&f, record.data(), n);
        double elapsed = seconds_since(start);
        restore_rounding(saved);
        decoder_ns.push_back(elapsed * 1e9 / n);
        if (wrong || f.overrun) stop("the decoder alone gave targets outside the slices");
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
    return 0;
}
