// The library's calls when an allocation fails: this test program's own
// operator new fails the k-th allocation from the start of a call, on
// whichever thread makes it, for every k until the call needs no more. Each
// call must then return QZ_OK with the right output, or QZ_NO_MEMORY (or
// QZ_NO_THREAD) with nothing wrong handed out, and leave no allocation
// behind: what is live after the call is what was live before it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "corpus.h"
#include "qz.h"

namespace {

std::atomic<long> allowed{-1};  // allocations left before one fails; -1: no limit
std::atomic<long> live{0}, made{0};

void* allocate(size_t n) {
    if (allowed.load() >= 0 && allowed.fetch_sub(1) <= 0) return nullptr;
    void* p = std::malloc(n ? n : 1);
    if (p) {
        live++;
        made++;
    }
    return p;
}

// The replaced operator delete frees what the replaced operator new took
// from malloc; the compiler cannot see that they pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void release(void* p) {
    if (!p) return;
    live--;
    std::free(p);
}

}  // namespace

void* operator new(size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

using Bytes = std::vector<uint8_t>;

// Under the emulator a second thread never starts: everything runs on one.
uint32_t here(uint32_t threads) { return QZ_EMULATED ? 1 : threads; }

// Runs call with the k-th allocation failing, for k = 0, 1, ... until it
// succeeds with all it asks for; check judges each outcome.
void sweep(const char* what, const std::function<qz_status()>& call, const std::function<void(qz_status)>& check) {
    bool seen_failure = false;
    for (long k = 0;; k++) {
        long before = live.load();
        made = 0;
        allowed = k;
        qz_status s = call();
        allowed = -1;
        ASSERT_EQ(live.load(), before) << what << ": allocations left behind, failing allocation " << k;
        ASSERT_TRUE(s == QZ_OK || s == QZ_NO_MEMORY || s == QZ_NO_THREAD)
            << what << ", failing allocation " << k << ": " << qz_status_string(s);
        check(s);
        if (s != QZ_OK) seen_failure = true;
        if (s == QZ_OK && made.load() <= k) break;
        ASSERT_LT(k, 100000) << what;
    }
    EXPECT_TRUE(seen_failure) << what;
}

Bytes data() {
    Bytes e = corpus::english(), out;
    while (out.size() < 20000) out.insert(out.end(), e.begin(), e.end());
    out.resize(20000);
    Bytes r = corpus::random_bytes(3000, 256, 1);
    out.insert(out.end(), r.begin(), r.end());
    return out;
}

TEST(ApiMemory, BufferCallsFailCleanly) {
    const Bytes input = data();
    Bytes packed(qz_compress_bound(input.size())), back(input.size());
    size_t size = 0;
    for (uint32_t threads : {1u, 3u}) {
        qz_params p{here(threads), 8192};
        sweep(
            "qz_compress",
            [&] { return qz_compress(input.data(), input.size(), packed.data(), packed.size(), &size, &p); },
            [&](qz_status s) { EXPECT_TRUE(s == QZ_OK ? size > 0 : size == 0); });
        size_t packed_size = size;
        sweep(
            "qz_decompress",
            [&] { return qz_decompress(packed.data(), packed_size, back.data(), back.size(), &size, &p); },
            [&](qz_status s) {
                // Whole verified blocks only, the right ones.
                if (s == QZ_OK)
                    EXPECT_EQ(size, input.size());
                else
                    EXPECT_EQ(size % 8192, 0u);
                EXPECT_EQ(std::memcmp(back.data(), input.data(), size), 0);
            });
    }
}

TEST(ApiMemory, StreamsFailCleanly) {
    const Bytes input = data();
    Bytes packed(qz_compress_bound(input.size())), back(input.size());
    qz_params p{here(2), 4096};
    size_t packed_size = 0;
    ASSERT_EQ(qz_compress(input.data(), input.size(), packed.data(), packed.size(), &packed_size, &p), QZ_OK);
    sweep(
        "qz_dstream",
        [&] {
            qz_dstream* ds;
            qz_status s = qz_dstream_create(&ds, &p);
            if (s != QZ_OK) return s;
            qz_in in{packed.data(), packed_size, 0};
            qz_out out{back.data(), back.size(), 0};
            int done = 0;
            s = qz_dstream_decompress(ds, &in, &out, 1, &done);
            qz_dstream_free(ds);
            if (s == QZ_OK && !done) ADD_FAILURE() << "not finished";
            if (std::memcmp(back.data(), input.data(), out.pos) != 0) ADD_FAILURE() << "wrong bytes out";
            return s;
        },
        [](qz_status) {});
    Bytes out_bytes(packed_size);
    sweep(
        "qz_cstream",
        [&] {
            qz_cstream* cs;
            qz_status s = qz_cstream_create(&cs, &p);
            if (s != QZ_OK) return s;
            qz_in in{input.data(), input.size(), 0};
            qz_out out{out_bytes.data(), out_bytes.size(), 0};
            int done = 0;
            s = qz_cstream_compress(cs, &in, &out, 1, &done);
            qz_cstream_free(cs);
            if (s == QZ_OK && (!done || std::memcmp(out_bytes.data(), packed.data(), packed_size) != 0))
                ADD_FAILURE() << "a different file";
            return s;
        },
        [](qz_status) {});
}

TEST(ApiMemory, BlockAndCodeStreamCallsFailCleanly) {
    const Bytes input = data();
    Bytes block(qz_block_bound(8192)), back(8192);
    size_t size = 0;
    sweep(
        "qz_block_compress",
        [&] {
            qz_block_ctx* ctx;
            qz_status s = qz_block_create(&ctx, 8192);
            if (s != QZ_OK) return s;
            s = qz_block_compress(ctx, input.data(), 8192, block.data(), block.size(), &size);
            qz_block_free(ctx);
            return s;
        },
        [](qz_status) {});
    size_t block_size = size;
    sweep(
        "qz_block_decompress",
        [&] {
            size = 0;
            qz_block_ctx* ctx;
            qz_status s = qz_block_create(&ctx, 8192);
            if (s != QZ_OK) return s;
            s = qz_block_decompress(ctx, block.data(), block_size, back.data(), back.size(), &size);
            qz_block_free(ctx);
            return s;
        },
        [&](qz_status s) { EXPECT_TRUE(s == QZ_OK ? back == Bytes(input.begin(), input.begin() + 8192) : size == 0); });
    const uint32_t n = 5000;
    Bytes histogram(4 * n), stream(qz_stream_bound(n)), decoded(n);
    sweep(
        "qz_stream_encode",
        [&] { return qz_stream_encode(input.data(), n, histogram.data(), stream.data(), stream.size(), &size); },
        [](qz_status) {});
    size_t stream_size = size;
    sweep(
        "qz_stream_decode",
        [&] {
            return qz_stream_decode(histogram.data(), histogram.size(), stream.data(), stream_size, decoded.data(), n,
                                    &size);
        },
        [&](qz_status s) {
            if (s == QZ_OK) {
                EXPECT_EQ(decoded, Bytes(input.begin(), input.begin() + n));
            }
        });
}

}  // namespace
