// Fuzz target for the qz file reader: any bytes given to the decompressor,
// the integrity test and the listing must end in a named status, inside
// their buffers, and whatever the decompressor writes must be whole blocks
// whose checksums it verified: decompressing the same bytes again with
// several threads, through the library's stream fed and drained in pieces
// of varied sizes or through its buffer call, writes exactly the same bytes
// and ends the same way, naming the same block. A
// second reader (qz_file_walk.h), one block after another on one thread,
// says which status that is and which bytes: the two must agree.
//
// Input: the bytes of a would-be qz file. The seeds are real qz files.
// Each input runs twice: as it is, and repaired, with every checksum that
// the reader meets before the first fault made right, so that a mutation
// behind a checksum (a block size, a segment's length, a histogram code)
// reaches the fields and the decoding after it instead of stopping at the
// checksum. Inputs whose coded blocks hold more than POSITION_BUDGET
// positions are skipped: a few bytes of code stream can stand for a whole
// block of 4 MiB, seconds of decoding here.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api_pieces.h"
#include "fuzz_common.h"
#include "qz_file_walk.h"
#include "qzfile/container.h"

namespace {

struct run {
    qz_result result;
    std::vector<uint8_t> out;
    qz_stats stats;
};

// The input as a read-only stream, the output in memory.
run decompress(const uint8_t* data, size_t size, uint32_t threads, bool write) {
    run r{};
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    FUZZ_CHECK(in != nullptr || size == 0);
    if (!in) in = std::tmpfile();  // fmemopen refuses a size of 0
    char* buffer = nullptr;
    size_t length = 0;
    FILE* out = write ? open_memstream(&buffer, &length) : nullptr;
    r.result = qz_decompress_file(in, out, threads, nullptr, &r.stats);
    std::fclose(in);
    if (out) {
        std::fclose(out);
        r.out.assign(buffer, buffer + length);
        free(buffer);
    }
    return r;
}

// The coded positions one input may hold: one block past the anchored
// walks' threshold and a few small ones. Instrumented, a position costs
// about a microsecond a decoding, and an input and its repair are decoded
// seven times in all: about 2 s for the largest.
constexpr uint64_t POSITION_BUDGET = BWT_WALKS_FROM + 16384;

// The checks on one file, whose status and written bytes the second reader
// gives: decoded[0 .. expected.written - 1].
void check_file(const uint8_t* data, size_t size, const walk_outcome& expected, const std::vector<uint8_t>& decoded) {
    run one = decompress(data, size, 1, true);
    qz_status s = one.result.status;
    FUZZ_CHECK(s >= QZ_OK && s <= QZ_INTERNAL);
    FUZZ_CHECK(s != QZ_INTERNAL && s != QZ_WRITE_FAILED);
    FUZZ_CHECK(std::strlen(qz_status_string(s)) > 0);
    if (s == QZ_OK) {
        FUZZ_CHECK(one.out.size() == one.stats.original_bytes);
    }
    FUZZ_CHECK(s == expected.status);
    FUZZ_CHECK(one.out.size() == expected.written);
    FUZZ_CHECK(std::equal(one.out.begin(), one.out.end(), decoded.begin()));
    piece_run many = decompress_in_pieces(data, size, fuzz_threads(3), uint32_t(size));
    FUZZ_CHECK(many.status == s);
    FUZZ_CHECK(many.out == one.out);
    if (s != QZ_OK) FUZZ_CHECK(many.stats.fault_block == one.result.block);
    std::vector<uint8_t> buffer(one.out.size());
    size_t written = 0;
    qz_params params{fuzz_threads(2), 0};
    FUZZ_CHECK(qz_decompress(data, size, buffer.data(), buffer.size(), &written, &params) == s);
    FUZZ_CHECK(written == one.out.size() && buffer == one.out);
    uint64_t length = 0;
    if (s == QZ_OK) FUZZ_CHECK(qz_decompressed_size(data, size, &length) == QZ_OK && length == one.out.size());
    run tested = decompress(data, size, fuzz_threads(2), false);
    FUZZ_CHECK(tested.result.status == s);

    // The listing reads the same headers: it never passes a file that the
    // decompressor finds damaged in its fields, and agrees on good files.
    FILE* in = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::tmpfile();
    qz_stats listed{};
    qz_result l = qz_list_file(in, &listed);
    std::fclose(in);
    if (s == QZ_OK) {
        FUZZ_CHECK(l.status == QZ_OK);
        FUZZ_CHECK(listed.original_bytes == one.stats.original_bytes);
        FUZZ_CHECK(listed.blocks == one.stats.blocks);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> input(data, data + size);
    std::vector<uint8_t> file = input;
    // Repairing changes checksums and the trailer's length only, never
    // which blocks parse: one scan bounds the work of both runs.
    if (walk_qz_file(file, WALK_SCAN, 0).positions > POSITION_BUDGET) return 0;
    walk_result walk = walk_qz_file(file, WALK_REPAIR, POSITION_BUDGET);
    FUZZ_CHECK(!walk.over_budget);
    check_file(data, size, walk.as_is, walk.decoded);
    if (file != input) check_file(file.data(), file.size(), walk.repaired, walk.decoded);
    return 0;
}
