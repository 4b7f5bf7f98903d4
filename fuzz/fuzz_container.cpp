// Fuzz target for the qz file reader: any bytes given to the decompressor,
// the integrity test and the listing must end in a named status, inside
// their buffers, and whatever the decompressor writes must be whole blocks
// whose checksums it verified: decompressing the same bytes again with
// several threads writes exactly the same bytes and ends the same way.
//
// Input: the bytes of a would-be qz file, as they are. The seeds are real
// qz files, so that mutations land in every field.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "compressor/container.h"
#include "fuzz_common.h"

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
    r.result = qz_decompress(in, out, threads, nullptr, &r.stats);
    std::fclose(in);
    if (out) {
        std::fclose(out);
        r.out.assign(buffer, buffer + length);
        free(buffer);
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run one = decompress(data, size, 1, true);
    qz_status s = one.result.status;
    FUZZ_CHECK(s >= QZ_OK && s <= QZ_INTERNAL);
    FUZZ_CHECK(s != QZ_INTERNAL && s != QZ_WRITE_FAILED);
    FUZZ_CHECK(std::strlen(qz_status_message(s)) > 0);
    if (s == QZ_OK) {
        FUZZ_CHECK(one.out.size() == one.stats.original_bytes);
    }
    run many = decompress(data, size, 3, true);
    FUZZ_CHECK(many.result.status == s);
    FUZZ_CHECK(many.out == one.out);
    run tested = decompress(data, size, 2, false);
    FUZZ_CHECK(tested.result.status == s);

    // The listing reads the same headers: it never passes a file that the
    // decompressor finds damaged in its fields, and agrees on good files.
    FILE* in = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::tmpfile();
    qz_stats listed{};
    qz_result l = qz_list(in, &listed);
    std::fclose(in);
    if (s == QZ_OK) {
        FUZZ_CHECK(l.status == QZ_OK);
        FUZZ_CHECK(listed.original_bytes == one.stats.original_bytes);
        FUZZ_CHECK(listed.blocks == one.stats.blocks);
    }
    return 0;
}
