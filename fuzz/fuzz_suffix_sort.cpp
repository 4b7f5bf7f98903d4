// Fuzz target for the suffix sort in stages: for any block, in any number
// of tasks run in an order the input picks, the sort either gives up or
// gives the one-thread sort's suffix array, entry for entry.
//
// Input: byte 0 picks the tasks a stage (bits 0-4: 1 to 32) and the order
// they run in (bits 5-6: in turn, backwards, odd ones first, from the
// middle); the rest is the block, padded with its own bytes to the
// shortest the sort takes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "transform/bwt.h"
#include "transform/suffix_stages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t parts = (data[0] & 31u) + 1, order = (data[0] >> 5) & 3u;
    std::vector<uint8_t> block(data + 1, data + size);
    while (block.size() < staged_suffix_sort::MIN_LENGTH) block.push_back(block[block.size() % (size - 1)]);
    const uint32_t n = uint32_t(block.size());

    std::vector<int32_t> want(n), got(n, -1);
    FUZZ_CHECK(bwt_sort_suffixes(block.data(), n, want.data()));
    staged_suffix_sort s;
    std::vector<staged_suffix_sort::key_buffer> keys(2);
    uint32_t stages = 0;
    for (uint32_t tasks = s.start(block.data(), n, got.data(), parts); tasks != 0; tasks = s.finish_stage()) {
        FUZZ_CHECK(tasks <= parts);
        FUZZ_CHECK(++stages < 200);
        for (uint32_t i = 0; i < tasks; i++) {
            uint32_t k = i;
            if (order == 1) k = tasks - 1 - i;
            if (order == 2) k = i < tasks / 2 ? 2 * i + 1 : 2 * (i - tasks / 2);
            if (order == 3) k = (i + tasks / 2) % tasks;
            FUZZ_CHECK(k < tasks);
            s.run(k, &keys[i % 2]);
        }
    }
    if (s.sorted()) FUZZ_CHECK(std::memcmp(got.data(), want.data(), size_t(n) * sizeof(int32_t)) == 0);
    return 0;
}
