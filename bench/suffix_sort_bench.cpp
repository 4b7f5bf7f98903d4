// qz_suffix_sort_bench: the staged suffix sort against the one-thread sort,
// in process, on the first block of each file.
//
//   qz_suffix_sort_bench [-r ROUNDS] [-b BLOCK] [-t THREADS...] FILE...
//
// Each FILE gives one block: its first BLOCK bytes (default 4 MiB). Each
// round times the one-thread sort, then the staged sort on each number of
// threads (default 1 and 5), the threads taking the stage's tasks (four a
// thread) in turn from a counter, as the pool's workers do; the figure is
// the median over ROUNDS rounds (default 5) in seconds. A staged sort that
// gives up is shown as such; one that finishes is checked entry for entry.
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
#include "transform/suffix_stages.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Sorts in stages on `threads` threads; false where the sort gave up.
bool staged(staged_suffix_sort* s, const std::vector<uint8_t>& in, std::vector<int32_t>* sa, uint32_t threads,
            std::vector<staged_suffix_sort::key_buffer>* keys) {
    uint32_t tasks = s->start(in.data(), uint32_t(in.size()), sa->data(), 4 * threads);
    while (tasks != 0) {
        std::atomic<uint32_t> next{0};
        auto work = [&](uint32_t t) {
            for (uint32_t k; (k = next++) < tasks;) s->run(k, &(*keys)[t]);
        };
        std::vector<std::thread> running;
        for (uint32_t t = 1; t < threads && t < tasks; t++) running.emplace_back(work, t);
        work(0);
        for (std::thread& t : running) t.join();
        tasks = s->finish_stage();
    }
    return s->sorted();
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t rounds = 5, block = uint32_t(4) << 20;
    std::vector<uint32_t> thread_counts;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
            rounds = uint32_t(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "-b") == 0 && i + 1 < argc) {
            block = uint32_t(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "-t") == 0) {
            while (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9')
                thread_counts.push_back(uint32_t(std::atoi(argv[++i])));
        } else {
            files.push_back(argv[i]);
        }
    }
    if (thread_counts.empty()) thread_counts = {1, 5};
    if (files.empty() || rounds == 0 || block < staged_suffix_sort::MIN_LENGTH || block > BWT_MAX_BLOCK) {
        std::fprintf(stderr, "usage: qz_suffix_sort_bench [-r ROUNDS] [-b BLOCK] [-t THREADS...] FILE...\n");
        return 2;
    }
    std::printf("%-24s %10s", "file", "one thread");
    for (uint32_t t : thread_counts) std::printf(" %9s%-2u", "staged ", t);
    std::printf("\n");
    for (const std::string& name : files) {
        FILE* f = std::fopen(name.c_str(), "rb");
        if (!f) {
            std::fprintf(stderr, "qz_suffix_sort_bench: %s: cannot open\n", name.c_str());
            return 1;
        }
        std::vector<uint8_t> in(block);
        in.resize(std::fread(in.data(), 1, block, f));
        std::fclose(f);
        if (in.size() < staged_suffix_sort::MIN_LENGTH) continue;
        std::vector<int32_t> want(in.size()), got(in.size());
        std::vector<double> one;
        std::vector<std::vector<double>> times(thread_counts.size());
        std::vector<bool> sorted(thread_counts.size(), true);
        staged_suffix_sort s;
        std::vector<staged_suffix_sort::key_buffer> keys(*std::max_element(thread_counts.begin(), thread_counts.end()));
        for (uint32_t r = 0; r < rounds; r++) {
            double t0 = now();
            if (!bwt_sort_suffixes(in.data(), uint32_t(in.size()), want.data())) return 1;
            one.push_back(now() - t0);
            for (size_t c = 0; c < thread_counts.size(); c++) {
                t0 = now();
                bool done = staged(&s, in, &got, thread_counts[c], &keys);
                times[c].push_back(now() - t0);
                sorted[c] = done;
                if (done && got != want) {
                    std::fprintf(stderr, "qz_suffix_sort_bench: %s: the staged sort differs\n", name.c_str());
                    return 1;
                }
            }
        }
        std::string shown = name.substr(name.find_last_of('/') + 1);
        std::printf("%-24s %10.3f", shown.c_str(), median(one));
        for (size_t c = 0; c < thread_counts.size(); c++)
            std::printf(" %8.3f%-3s", median(times[c]), sorted[c] ? "" : " up");
        std::printf("\n");
    }
    return 0;
}
