// Fuzz target for the qz file writer: any bytes compressed (in blocks as
// small as the format allows, in segments of a few hundred positions, on
// one thread or several, as the input's first byte says) decompress to themselves, the listing agrees with what
// was written, and the same input gives the same file on any number of
// threads, through the stdio calls, the library's buffer call or its
// stream fed and drained in pieces of varied sizes.
//
// Input: byte 0 picks the block size (bits 0-1: QZ_MIN_BLOCK_SIZE times 1
// to 4), the threads (bits 2-3: 1 to 4) and the segments (bit 6 set: the
// default; else bits 4-5: 100 to 800 positions); the rest is the data.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api_pieces.h"
#include "fuzz_common.h"
#include "qzfile/container.h"

namespace {

// The bytes of a memory stream, which fclose brings up to date.
std::vector<uint8_t> drain(FILE* f, char** buffer, size_t* length) {
    std::fclose(f);
    std::vector<uint8_t> bytes(*buffer, *buffer + *length);
    free(*buffer);
    return bytes;
}

FILE* reader_of(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return std::tmpfile();
    return fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& data, uint32_t block_size, uint32_t threads,
                              uint32_t segment_size) {
    FILE* in = reader_of(data);
    char* buffer = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&buffer, &length);
    qz_options options{block_size, threads, segment_size};
    qz_result r = qz_compress_file(in, out, &options, nullptr, nullptr);
    std::fclose(in);
    FUZZ_CHECK(r.status == QZ_OK);
    return drain(out, &buffer, &length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t block_size = QZ_MIN_BLOCK_SIZE * (1 + (data[0] & 3));
    uint32_t threads = fuzz_threads(1 + (data[0] >> 2 & 3));
    uint32_t segment_size = data[0] & 0x40 ? 0 : 100u << (data[0] >> 4 & 3);
    std::vector<uint8_t> input(data + 1, data + size);

    std::vector<uint8_t> packed = compress(input, block_size, threads, segment_size);
    FUZZ_CHECK(packed.size() >= 4 && std::memcmp(packed.data(), QZ_MAGIC, 4) == 0);
    if (threads != 1) FUZZ_CHECK(compress(input, block_size, 1, segment_size) == packed);
    if (segment_size == 0) {
        piece_run streamed = compress_in_pieces(input, block_size, threads, uint32_t(size));
        FUZZ_CHECK(streamed.status == QZ_OK && streamed.out == packed);
        std::vector<uint8_t> buffer(qz_compress_bound(input.size()));
        size_t written = 0;
        qz_params params{threads, block_size};
        FUZZ_CHECK(qz_compress(input.data(), input.size(), buffer.data(), buffer.size(), &written, &params) == QZ_OK);
        FUZZ_CHECK(written == packed.size() && std::memcmp(buffer.data(), packed.data(), written) == 0);
    }

    FILE* in = reader_of(packed);
    char* buffer = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&buffer, &length);
    qz_stats stats{};
    qz_result r = qz_decompress_file(in, out, threads, nullptr, &stats);
    std::fclose(in);
    std::vector<uint8_t> back = drain(out, &buffer, &length);
    FUZZ_CHECK(r.status == QZ_OK);
    FUZZ_CHECK(back == input);
    FUZZ_CHECK(stats.compressed_bytes == packed.size());

    in = reader_of(packed);
    qz_stats listed{};
    FUZZ_CHECK(qz_list_file(in, &listed).status == QZ_OK);
    std::fclose(in);
    FUZZ_CHECK(listed.original_bytes == input.size() && listed.blocks == stats.blocks);
    return 0;
}
