// qz_bwt_bench: what the Burrows-Wheeler stage costs a byte, forward and
// inverse, in process.
//
//   qz_bwt_bench [-r ROUNDS] [-b BLOCK] [-t THREADS] [-H] NAME=FILE...
//
// Each FILE gives one block of BLOCK bytes (default 4 MiB): its first BLOCK
// bytes, repeated from its start when the file is shorter. A block of
// random bytes (a fixed seed) is added as "random". Every variant runs
// ROUNDS times (default 7) on each block, first on one thread, then on
// THREADS threads at once (default 8), each thread on its own copy of the
// block and its own buffers, started together, as the decoder runs one
// block per thread; each round runs every variant in turn. The figure is
// the median over the rounds of nanoseconds a byte: for several threads,
// the slowest thread's time in that round over one block. Every variant's
// output is checked against the block it came from. -H asks the kernel for
// 2 MiB pages for every buffer.
//
// The variants:
//   forward         bwt_forward (the library's sort);
//   forward_walk    the compressor's forward stage by bwt_forward, then one
//                   walk of the inverse to find the anchors
//                   (bwt_inverse_finding_anchors);
//   forward_sa      the same stage by bwt_forward_finding_anchors: the
//                   suffix array, then the transform and the anchors from
//                   one pass over it;
//   library         the library's inverse;
//   plain           a table of ranks and the transform, read at each step;
//   packed_back     the module's one walk: position << 8 | byte, one load a
//                   byte, from the last byte back;
//   packed_forward  the same from the first byte on, its table scattered;
//   two_chains      two walks, one from each end, two tables;
//   module          bwt_inverse_walks, as the decoder runs it: BWT_WALKS
//                   walks side by side from the anchors the file stores
//                   (found here beforehand by bwt_inverse_finding_anchors),
//                   one walk below BWT_WALKS_FROM.
#include <divsufsort.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transform/bwt.h"

namespace {

// The library's inverse on the work array the caller owns.
bool inverse_library(const uint8_t* bwt, uint32_t n, uint32_t primary, uint8_t* out, uint32_t* work) {
    return inverse_bw_transform(bwt, out, reinterpret_cast<int32_t*>(work), int32_t(n), int32_t(primary)) == 0;
}

// Histogram of bwt turned into the row where each byte value's first row
// of the sorted rotations lies, row 0 being the one that starts with the
// end mark.
void first_rows(const uint8_t* bwt, uint32_t n, uint32_t* first) {
    uint32_t count[256] = {};
    for (uint32_t j = 0; j < n; ++j) ++count[bwt[j]];
    uint32_t sum = 1;
    for (int c = 0; c < 256; ++c) {
        first[c] = sum;
        sum += count[c];
    }
}

// The plain walk: a table of ranks (the row each position's byte moves to)
// and the bytes themselves, read together, last byte first.
bool inverse_plain(const uint8_t* bwt, uint32_t n, uint32_t primary, uint8_t* out, uint32_t* lf) {
    if (!bwt_primary_in_range(n, primary)) return false;
    uint32_t next_row[256];
    first_rows(bwt, n, next_row);
    for (uint32_t j = 0; j < n; ++j) {
        uint32_t r = next_row[bwt[j]]++;
        lf[j] = r - (r >= primary);
    }
    uint32_t j = 0;
    for (uint32_t k = n; k-- > 0;) {
        out[k] = bwt[j];
        j = lf[j];
    }
    return true;
}

// The same walk with the byte packed under the next position, built in
// position order: one load a byte, last byte first.
bool inverse_packed_back(const uint8_t* bwt, uint32_t n, uint32_t primary, uint8_t* out, uint32_t* lf) {
    if (!bwt_primary_in_range(n, primary)) return false;
    uint32_t next_row[256];
    first_rows(bwt, n, next_row);
    for (uint32_t j = 0; j < n; ++j) {
        uint32_t c = bwt[j];
        uint32_t r = next_row[c]++;
        lf[j] = (r - (r >= primary)) << 8 | c;
    }
    uint32_t j = 0;
    for (uint32_t k = n; k-- > 0;) {
        uint32_t e = lf[j];
        out[k] = uint8_t(e);
        j = e >> 8;
    }
    return true;
}

// The walk the other way, first byte first: the table is indexed by row
// and holds the position of the row's successor with the row's first byte,
// scattered into 256 buckets as it is built.
bool inverse_packed_forward(const uint8_t* bwt, uint32_t n, uint32_t primary, uint8_t* out, uint32_t* psi) {
    if (!bwt_primary_in_range(n, primary)) return false;
    uint32_t next_row[256];
    first_rows(bwt, n, next_row);
    for (uint32_t j = 0; j < n; ++j) {
        uint32_t c = bwt[j];
        uint32_t r = next_row[c]++;
        uint32_t row_of_j = j + (j >= primary);
        psi[r - 1] = (row_of_j - (row_of_j != 0)) << 8 | c;
    }
    uint32_t i = primary - 1;
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t e = psi[i];
        out[k] = uint8_t(e);
        i = e >> 8;
    }
    return true;
}

// Both walks at once, each over half the block, so that two loads are in
// flight: two tables, 8 bytes a byte of work.
bool inverse_two_chains(const uint8_t* bwt, uint32_t n, uint32_t primary, uint8_t* out, uint32_t* work) {
    if (!bwt_primary_in_range(n, primary)) return false;
    uint32_t* lf = work;
    uint32_t* psi = work + n;
    uint32_t next_row[256];
    first_rows(bwt, n, next_row);
    for (uint32_t j = 0; j < n; ++j) {
        uint32_t c = bwt[j];
        uint32_t r = next_row[c]++;
        lf[j] = (r - (r >= primary)) << 8 | c;
        uint32_t row_of_j = j + (j >= primary);
        psi[r - 1] = (row_of_j - (row_of_j != 0)) << 8 | c;
    }
    uint32_t half = n / 2;
    uint32_t i = primary - 1;
    uint32_t j = 0;
    for (uint32_t k = 0; k < half; ++k) {
        uint32_t e = psi[i];
        uint32_t f = lf[j];
        out[k] = uint8_t(e);
        out[n - 1 - k] = uint8_t(f);
        i = e >> 8;
        j = f >> 8;
    }
    if (n & 1) out[half] = uint8_t(psi[i]);
    return true;
}

// The anchors of the block being timed, for the module's walks.
uint32_t module_anchors[BWT_WALKS - 1];

bool inverse_module(const uint8_t* bwt, uint32_t n, uint32_t primary, uint8_t* out, uint32_t* work) {
    return bwt_inverse_walks(bwt, n, primary, module_anchors, out, work);
}

using inverse_fn = bool (*)(const uint8_t*, uint32_t, uint32_t, uint8_t*, uint32_t*);

struct Block {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> bwt;
    uint32_t primary;
};

double now_ns() {
    return double(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// Memory from the kernel, in 2 MiB pages when huge_pages is set and the
// kernel grants them: a walk over a table of 16 MiB in 4 KiB pages can miss
// the translation buffer at almost every step.
template <typename T>
struct Buffer {
    T* p = nullptr;
    size_t bytes = 0;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (p) munmap(p, bytes);
    }
    void allocate(size_t count, bool huge_pages) {
        const size_t HUGE_PAGE = size_t(2) << 20;
        bytes = (count * sizeof(T) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            std::fprintf(stderr, "qz_bwt_bench: out of memory\n");
            std::exit(1);
        }
        if (huge_pages) madvise(m, bytes, MADV_HUGEPAGE);
        std::memset(m, 0, bytes);
        p = static_cast<T*>(m);
    }
};

// One thread's buffers, reused over the rounds and the variants.
struct Lane {
    Buffer<uint8_t> bwt;
    Buffer<uint8_t> out;
    Buffer<uint32_t> work;
    double ns = 0;
    bool ok = true;
};

// One timed thing: a forward stage (fn null) or an inverse.
enum forward_kind { FORWARD_ONLY, FORWARD_WALK, FORWARD_SUFFIXES };
struct Variant {
    const char* name;
    inverse_fn fn;
    forward_kind forward;
};

const Variant VARIANTS[] = {
    {"forward", nullptr, FORWARD_ONLY},
    {"forward_walk", nullptr, FORWARD_WALK},
    {"forward_sa", nullptr, FORWARD_SUFFIXES},
    {"library", inverse_library, FORWARD_ONLY},
    {"plain", inverse_plain, FORWARD_ONLY},
    {"packed_back", inverse_packed_back, FORWARD_ONLY},
    {"packed_forward", inverse_packed_forward, FORWARD_ONLY},
    {"two_chains", inverse_two_chains, FORWARD_ONLY},
    {"module", inverse_module, FORWARD_ONLY},
};
constexpr int VARIANT_COUNT = int(sizeof VARIANTS / sizeof VARIANTS[0]);
// Enough work for every variant: two_chains needs two entries a byte.
constexpr uint32_t WORK_PER_BYTE = 2;

void run(const Variant& v, const Block& b, Lane* lane) {
    uint32_t n = uint32_t(b.bytes.size());
    if (!v.fn) {
        // The walk writes the block into the second half of the work.
        int32_t* sa = reinterpret_cast<int32_t*>(lane->work.p);
        uint8_t* walked = reinterpret_cast<uint8_t*>(lane->work.p + n);
        uint32_t anchors[BWT_WALKS] = {};
        double t0 = now_ns();
        uint32_t primary;
        if (v.forward == FORWARD_SUFFIXES) {
            primary = bwt_forward_finding_anchors(b.bytes.data(), lane->out.p, n, sa, anchors);
        } else {
            primary = bwt_forward(b.bytes.data(), lane->out.p, n, sa);
            if (v.forward == FORWARD_WALK)
                bwt_inverse_finding_anchors(lane->out.p, n, primary, walked, lane->work.p, anchors);
        }
        lane->ns = now_ns() - t0;
        lane->ok = primary == b.primary && std::memcmp(lane->out.p, b.bwt.data(), n) == 0;
        if (v.forward != FORWARD_ONLY)
            lane->ok = lane->ok && std::memcmp(anchors, module_anchors, bwt_anchor_count(n) * sizeof anchors[0]) == 0;
        return;
    }
    double t0 = now_ns();
    bool done = v.fn(lane->bwt.p, n, b.primary, lane->out.p, lane->work.p);
    lane->ns = now_ns() - t0;
    lane->ok = done && std::memcmp(lane->out.p, b.bytes.data(), n) == 0;
}

// Median over the rounds of the slowest lane's ns a byte, for every
// variant. Each round runs the variants in turn, so that drift in the
// machine's load hits them alike; threads start together at a spin barrier
// so that they contend for the memory as the decoder's would.
std::vector<double> time_variants(const Block& b, int threads, int rounds, bool huge_pages, bool* ok) {
    uint32_t n = uint32_t(b.bytes.size());
    std::vector<Lane> lanes(threads);
    for (Lane& l : lanes) {
        l.bwt.allocate(n, huge_pages);
        std::memcpy(l.bwt.p, b.bwt.data(), n);
        l.out.allocate(n, huge_pages);
        l.work.allocate(size_t(n) * WORK_PER_BYTE, huge_pages);
    }
    std::vector<std::vector<double>> per_round(VARIANT_COUNT);
    for (int r = 0; r < rounds; ++r) {
        for (int v = 0; v < VARIANT_COUNT; ++v) {
            if (threads == 1) {
                run(VARIANTS[v], b, &lanes[0]);
            } else {
                std::atomic<int> waiting{threads};
                std::vector<std::thread> pool;
                for (int t = 0; t < threads; ++t) {
                    pool.emplace_back([&, t] {
                        waiting.fetch_sub(1);
                        while (waiting.load() > 0) {
                        }
                        run(VARIANTS[v], b, &lanes[t]);
                    });
                }
                for (std::thread& th : pool) th.join();
            }
            double slowest = 0;
            for (Lane& l : lanes) {
                slowest = std::max(slowest, l.ns);
                if (!l.ok) {
                    std::fprintf(stderr, "qz_bwt_bench: %s: %s is wrong\n", b.name.c_str(), VARIANTS[v].name);
                    *ok = false;
                }
            }
            per_round[v].push_back(slowest / n);
        }
    }
    std::vector<double> medians;
    for (auto& v : per_round) medians.push_back(median(v));
    return medians;
}

std::vector<uint8_t> block_from_file(const char* path, size_t size) {
    std::vector<uint8_t> file;
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "qz_bwt_bench: %s: cannot open\n", path);
        std::exit(1);
    }
    uint8_t buf[65536];
    size_t got;
    while (file.size() < size && (got = std::fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + got);
    std::fclose(f);
    if (file.empty()) {
        std::fprintf(stderr, "qz_bwt_bench: %s: empty\n", path);
        std::exit(1);
    }
    std::vector<uint8_t> block(size);
    for (size_t i = 0; i < size; ++i) block[i] = file[i % file.size()];
    return block;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    bool huge_pages = false;
    int threads = 8;
    size_t block_size = size_t(4) << 20;
    std::vector<Block> blocks;
    for (int a = 1; a < argc; ++a) {
        if (!std::strcmp(argv[a], "-r") && a + 1 < argc) {
            rounds = std::atoi(argv[++a]);
        } else if (!std::strcmp(argv[a], "-t") && a + 1 < argc) {
            threads = std::atoi(argv[++a]);
        } else if (!std::strcmp(argv[a], "-H")) {
            huge_pages = true;
        } else if (!std::strcmp(argv[a], "-b") && a + 1 < argc) {
            block_size = size_t(std::atol(argv[++a]));
        } else {
            const char* eq = std::strchr(argv[a], '=');
            if (!eq) {
                std::fprintf(stderr, "usage: qz_bwt_bench [-r ROUNDS] [-b BLOCK] [-t THREADS] [-H] NAME=FILE...\n");
                return 2;
            }
            blocks.push_back({std::string(argv[a], size_t(eq - argv[a])), block_from_file(eq + 1, block_size), {}, 0});
        }
    }
    if (rounds < 1 || threads < 1 || block_size < 1 || block_size > BWT_MAX_BLOCK) {
        std::fprintf(stderr, "qz_bwt_bench: rounds and threads at least 1, block 1 to %u bytes\n", BWT_MAX_BLOCK);
        return 2;
    }
    Block random{"random", std::vector<uint8_t>(block_size), {}, 0};
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (uint8_t& byte : random.bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = uint8_t(x >> 32);
    }
    blocks.push_back(std::move(random));

    bool ok = true;
    std::printf("%-8s %-16s %12s %12s\n", "block", "variant", "ns/B 1 thr", "ns/B threads");
    for (Block& b : blocks) {
        uint32_t n = uint32_t(b.bytes.size());
        b.bwt.resize(n);
        std::vector<int32_t> work(n);
        b.primary = bwt_forward(b.bytes.data(), b.bwt.data(), n, work.data());
        std::vector<uint8_t> check(n);
        std::vector<uint32_t> table(n);
        bwt_inverse_finding_anchors(b.bwt.data(), n, b.primary, check.data(), table.data(), module_anchors);
        std::vector<double> one = time_variants(b, 1, rounds, huge_pages, &ok);
        std::vector<double> many = time_variants(b, threads, rounds, huge_pages, &ok);
        for (int v = 0; v < VARIANT_COUNT; ++v)
            std::printf("%-8s %-16s %12.2f %12.2f\n", b.name.c_str(), VARIANTS[v].name, one[v], many[v]);
        std::fflush(stdout);
    }
    if (!ok) {
        std::fprintf(stderr, "qz_bwt_bench: a transform did not give its block back\n");
        return 1;
    }
    return 0;
}
