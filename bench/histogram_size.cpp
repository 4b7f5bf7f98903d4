// qz_bench_histogram: what the histogram's compact code costs, in bytes and
// in decoding time, beside the block's code stream and beside xz.
//
//   qz_bench_histogram DIR...
//
// Each DIR holds book1bwt.frq and book1bwt.qz as qz_e wrote them. For each,
// one line: N, the code stream's bytes, the raw histogram's bytes, xz -9 of
// the raw histogram (run through the shell; "-" without xz), the compact
// code's bytes, its share of the code stream, and the median and the
// fastest of ROUNDS decodes in nanoseconds a position of the block (on a
// shared machine the fastest is the one least disturbed). Every code is
// decoded and compared with the histogram before it is timed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "histogram/histogram_code.h"

namespace {

constexpr int ROUNDS = 41;

bool read_file(const char* path, std::vector<uint8_t>* bytes) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    bytes->clear();
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + got);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

long xz_size(const char* path) {
    char command[4200];
    std::snprintf(command, sizeof command, "xz -9 -c -- '%s' 2>/dev/null | wc -c", path);
    FILE* p = popen(command, "r");
    if (!p) return -1;
    long size = -1;
    if (std::fscanf(p, "%ld", &size) != 1) size = -1;
    if (pclose(p) != 0) return -1;
    return size > 0 ? size : -1;
}

bool measure(const char* dir) {
    char frq_path[4096], qz_path[4096];
    std::snprintf(frq_path, sizeof frq_path, "%s/book1bwt.frq", dir);
    std::snprintf(qz_path, sizeof qz_path, "%s/book1bwt.qz", dir);
    std::vector<uint8_t> raw, stream;
    if (!read_file(frq_path, &raw) || !read_file(qz_path, &stream)) {
        std::fprintf(stderr, "qz_bench_histogram: %s: cannot read book1bwt.frq and book1bwt.qz\n", dir);
        return false;
    }
    uint32_t n = uint32_t(raw.size() / 4);
    std::vector<uint32_t> counts(n), decoded(n);
    for (uint32_t k = 0; k < n; k++) {
        const uint8_t* b = &raw[4 * size_t(k)];
        counts[k] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    std::vector<uint8_t> code(histogram_code_bound(n));
    size_t size = encode_histogram(counts.data(), n, code.data(), code.size());
    if (size == 0 && n > 0) {
        std::fprintf(stderr, "qz_bench_histogram: %s: not a histogram\n", dir);
        return false;
    }
    histogram_status s = decode_histogram(code.data(), size, n, decoded.data());
    if (s != HISTOGRAM_COMPLETE || decoded != counts) {
        std::fprintf(stderr, "qz_bench_histogram: %s: code does not decode back: %s\n", dir,
                     histogram_status_message(s));
        return false;
    }
    std::vector<double> ns(ROUNDS);
    for (int r = 0; r < ROUNDS; r++) {
        auto t0 = std::chrono::steady_clock::now();
        s = decode_histogram(code.data(), size, n, decoded.data());
        auto t1 = std::chrono::steady_clock::now();
        if (s != HISTOGRAM_COMPLETE) return false;
        ns[r] = std::chrono::duration<double, std::nano>(t1 - t0).count() / (n ? n : 1);
    }
    std::sort(ns.begin(), ns.end());
    long xz = xz_size(frq_path);
    char xz_text[32];
    if (xz < 0) {
        std::snprintf(xz_text, sizeof xz_text, "-");
    } else {
        std::snprintf(xz_text, sizeof xz_text, "%ld", xz);
    }
    std::printf("%-24s %9u %10zu %10zu %8s %8zu %7.3f%% %8.3f %8.3f\n", dir, n, stream.size(), raw.size(), xz_text,
                size, 100.0 * double(size) / double(stream.size() ? stream.size() : 1), ns[ROUNDS / 2], ns[0]);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: qz_bench_histogram DIR...\n");
        return 2;
    }
    std::printf("%-24s %9s %10s %10s %8s %8s %8s %8s %8s\n", "input", "N", "stream", "raw", "xz -9", "code", "share",
                "ns/pos", "fastest");
    bool ok = true;
    for (int i = 1; i < argc; i++) ok = measure(argv[i]) && ok;
    return ok ? 0 : 1;
}
