// Runs one pipeline under an address-space limit, for the tests of what
// the pipelines do when memory or a thread cannot be had. A fresh process
// each time, so that no memory freed by earlier work is there to reuse:
//
//   qz_limit_run c|d|C|D EXTRA_MIB THREADS BLOCK_SIZE INPUT OUTPUT
//
// c and d run the stdio calls; C and D the library's buffer calls, on the
// whole input read and the output's room taken before the limit is set.
// The limit is EXTRA_MIB above what the process holds once its files are
// open; the exit status is the pipeline's status.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qz.h"
#include "qzfile/container.h"
#include "qzfile/stdio_bytes.h"

namespace {

// The address space this process holds, in bytes.
unsigned long long address_space_now() {
    unsigned long long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * (unsigned long long)sysconf(_SC_PAGESIZE);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 || std::strlen(argv[1]) != 1 || !std::strchr("cdCD", argv[1][0])) {
        std::fprintf(stderr, "usage: qz_limit_run c|d|C|D EXTRA_MIB THREADS BLOCK_SIZE INPUT OUTPUT\n");
        return 100;
    }
    const bool compressing = argv[1][0] == 'c' || argv[1][0] == 'C';
    const bool buffers = argv[1][0] == 'C' || argv[1][0] == 'D';
    const unsigned long long extra = std::strtoull(argv[2], nullptr, 10) << 20;
    const uint32_t threads = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const uint32_t block_size = uint32_t(std::strtoul(argv[4], nullptr, 10));
    FILE* in = std::fopen(argv[5], "rb");
    FILE* out = std::fopen(argv[6], "wb");
    if (!in || !out) {
        std::perror("qz_limit_run");
        return 101;
    }
    std::vector<uint8_t> input, output;
    if (buffers) {
        input = contents(in);
        uint64_t size = 0;
        if (!compressing && qz_decompressed_size(input.data(), input.size(), &size) != QZ_OK) return 104;
        output.resize(compressing ? qz_compress_bound(input.size()) : size_t(size));
    }
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = rlim_t(address_space_now() + extra);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 102;
    if (buffers) {
        qz_params params{threads, block_size};
        size_t written = 0;
        qz_status s = compressing
                          ? qz_compress(input.data(), input.size(), output.data(), output.size(), &written, &params)
                          : qz_decompress(input.data(), input.size(), output.data(), output.size(), &written, &params);
        std::fclose(in);
        if (std::fwrite(output.data(), 1, written, out) != written || std::fclose(out) != 0) return 103;
        return int(s);
    }
    qz_options options{block_size, threads, 0};
    qz_result r = compressing ? qz_compress_file(in, out, &options, nullptr, nullptr)
                              : qz_decompress_file(in, out, threads, nullptr, nullptr);
    std::fclose(in);
    if (std::fclose(out) != 0) return 103;
    return int(r.status);
}
