// The library's public streams driven in pieces of varied sizes, in and out,
// for the fuzz targets that check them against the stdio calls. The piece
// sizes follow from a seed, so that a failing input replays the same way.
#ifndef QZ_FUZZ_API_PIECES_H
#define QZ_FUZZ_API_PIECES_H

#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "qz.h"

struct piece_run {
    qz_status status;
    std::vector<uint8_t> out;
    qz_stats stats;
};

// Sizes 0 to 4096, small ones most often.
inline size_t next_piece(uint32_t* seed, size_t most) {
    *seed = *seed * 1103515245u + 12345u;
    size_t k = (*seed >> 16) % 7 == 0 ? (*seed >> 8) % 4097 : (*seed >> 16) % 64;
    return k < most ? k : most;
}

// Runs a stream (compress or decompress) over input in pieces until done
// or failed.
template <class Stream, class Call, class Stats>
piece_run run_pieces(Stream* s, Call call, Stats stats_of, const uint8_t* data, size_t size, uint32_t seed) {
    piece_run r{QZ_OK, {}, {}};
    uint8_t room[4096];
    size_t at = 0;
    for (;;) {
        size_t n = next_piece(&seed, size - at), m = next_piece(&seed, sizeof room);
        qz_in in{data + at, n, 0};
        qz_out out{room, m, 0};
        int done = 0;
        r.status = call(s, &in, &out, at + n == size, &done);
        FUZZ_CHECK(in.pos <= n && out.pos <= m);
        at += in.pos;
        r.out.insert(r.out.end(), room, room + out.pos);
        if (r.status != QZ_OK || done) break;
    }
    stats_of(s, &r.stats);
    return r;
}

inline piece_run decompress_in_pieces(const uint8_t* data, size_t size, uint32_t threads, uint32_t seed) {
    qz_dstream* ds = nullptr;
    qz_params p{threads, 0};
    FUZZ_CHECK(qz_dstream_create(&ds, &p) == QZ_OK);
    piece_run r = run_pieces(ds, qz_dstream_decompress, qz_dstream_stats, data, size, seed);
    qz_dstream_free(ds);
    return r;
}

inline piece_run compress_in_pieces(const std::vector<uint8_t>& data, uint32_t block_size, uint32_t threads,
                                    uint32_t seed) {
    qz_cstream* cs = nullptr;
    qz_params p{threads, block_size};
    FUZZ_CHECK(qz_cstream_create(&cs, &p) == QZ_OK);
    piece_run r = run_pieces(cs, qz_cstream_compress, qz_cstream_stats, data.data(), data.size(), seed);
    qz_cstream_free(cs);
    return r;
}

#endif
