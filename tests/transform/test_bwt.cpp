// Guards the Burrows-Wheeler stage: the forward transform's convention, the
// round trip, and the inverse's bounds on transforms damaged in a file.
#include <divsufsort.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "transform/bwt.h"
#include "transform/bwt_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes from_text(const std::string& s) { return Bytes(s.begin(), s.end()); }

uint32_t xorshift(uint64_t* x) {
    *x ^= *x << 13;
    *x ^= *x >> 7;
    *x ^= *x << 17;
    return uint32_t(*x >> 32);
}

Bytes random_bytes(size_t n, uint64_t seed) {
    Bytes b(n);
    for (uint8_t& byte : b) byte = uint8_t(xorshift(&seed));
    return b;
}

// Words drawn with a skew towards the first ones, in sentences: repeats
// with variations, as text has.
Bytes some_text(size_t n) {
    static const char* const WORDS[] = {
        "the", "of", "and", "to", "a",  "in",  "that",  "is",  "was",   "he",    "for",    "it",    "with",     "as",
        "his", "on", "be",  "at", "by", "had", "river", "old", "house", "stood", "silent", "under", "December", "snow"};
    const size_t WORD_COUNT = sizeof WORDS / sizeof WORDS[0];
    uint64_t seed = 12345;
    std::string s;
    while (s.size() < n) {
        uint32_t r = xorshift(&seed);
        size_t w = (r % WORD_COUNT) * ((r >> 8) % WORD_COUNT) / WORD_COUNT;
        s += WORDS[w];
        s += (r >> 20) % 9 == 0 ? ". " : " ";
    }
    s.resize(n);
    return from_text(s);
}

struct Transform {
    Bytes bwt;
    uint32_t primary;
};

Transform forward(const Bytes& in) {
    Transform t{Bytes(in.size()), 0};
    std::vector<int32_t> work(bwt_forward_work_entries(uint32_t(in.size())));
    t.primary = bwt_forward(in.data(), t.bwt.data(), uint32_t(in.size()), work.data());
    return t;
}

// The convention spelled out: sort the n + 1 rotations of the block with an
// end mark below every byte, keep the last column without the end mark,
// and the row where the end mark stands.
Transform sorted_rotations(const Bytes& in) {
    const int END = -1;
    size_t n = in.size();
    auto symbol = [&](size_t i) { return i == n ? END : int(in[i]); };
    std::vector<size_t> rows(n + 1);
    for (size_t i = 0; i <= n; ++i) rows[i] = i;
    std::sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
        for (size_t k = 0; k <= n; ++k) {
            int x = symbol((a + k) % (n + 1));
            int y = symbol((b + k) % (n + 1));
            if (x != y) return x < y;
        }
        return false;
    });
    Transform t{{}, 0};
    for (size_t r = 0; r <= n; ++r) {
        int last = symbol((rows[r] + n) % (n + 1));
        if (last == END) {
            t.primary = uint32_t(r);
        } else {
            t.bwt.push_back(uint8_t(last));
        }
    }
    return t;
}

// The library's own inverse, kept as the reference for the module's walks.
// It leaves its output unwritten for one byte, where the block is its own
// transform.
Bytes reference_inverse(const Transform& t) {
    if (t.bwt.size() <= 1) return t.bwt;
    Bytes out(t.bwt.size());
    std::vector<int32_t> work(t.bwt.size());
    int status = inverse_bw_transform(t.bwt.data(), out.data(), work.data(), int32_t(t.bwt.size()), int32_t(t.primary));
    EXPECT_EQ(status, 0);
    return out;
}

// The module's inverse on buffers of exactly the block's size, so that the
// sanitized build sees any step outside them. The work array starts out
// full of 0xFF: an entry the inverse used without writing it would send the
// walk far outside its tables.
Bytes module_inverse(const Bytes& bwt, uint32_t primary, bool* done) {
    uint32_t n = uint32_t(bwt.size());
    Bytes out(n);
    std::vector<uint32_t> work(bwt_inverse_work_entries(n), 0xFFFFFFFF);
    *done = bwt_inverse(bwt.data(), n, primary, out.data(), work.data());
    return out;
}

TEST(BwtForward, IsTheLastColumnOfTheSortedRotationsWithAnEndMark) {
    Transform banana = forward(from_text("banana"));
    EXPECT_EQ(banana.bwt, from_text("annbaa"));
    EXPECT_EQ(banana.primary, 4u);

    std::vector<Bytes> inputs = {{},
                                 {7},
                                 {0, 0},
                                 {0, 255},
                                 {255, 0},
                                 from_text("abab"),
                                 from_text("mississippi"),
                                 from_text("abcabcabcab"),
                                 Bytes(50, 'z')};
    Bytes all_values(256);
    for (int c = 0; c < 256; ++c) all_values[c] = uint8_t(255 - c);
    inputs.push_back(all_values);
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        Bytes b = random_bytes(1 + seed * 13 % 300, seed);
        // Few distinct values, so that rotations share long prefixes.
        for (uint8_t& byte : b) byte = seed % 2 ? byte % 3 : byte;
        inputs.push_back(b);
    }
    for (const Bytes& in : inputs) {
        SCOPED_TRACE("n = " + std::to_string(in.size()));
        Transform got = forward(in);
        Transform want = sorted_rotations(in);
        EXPECT_EQ(got.bwt, want.bwt);
        EXPECT_EQ(got.primary, want.primary);
        EXPECT_TRUE(bwt_primary_in_range(uint32_t(in.size()), got.primary));
    }
}

TEST(Bwt, RoundTripsAndMatchesTheReferenceInverse) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes all_values(256);
    for (int c = 0; c < 256; ++c) all_values[c] = uint8_t(c * 97);
    Bytes alternating(100001);
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? 0xAA : 0x55;
    Bytes periodic;
    for (int i = 0; i < 4096; ++i) periodic.insert(periodic.end(), {'q', 'z', 'q', 'q', 'z'});
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {42}},
        {"two bytes", {1, 0}},
        {"one value repeated", Bytes(65537, 'x')},
        {"two values alternating", alternating},
        {"all 256 values", all_values},
        {"text", some_text(300000)},
        {"random", random_bytes(300001, 99)},
        {"periodic", periodic},
        // A table larger than the cache, of an odd length.
        {"text, 2 MiB + 1", some_text((2u << 20) + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transform t = forward(c.bytes);
        ASSERT_TRUE(bwt_primary_in_range(uint32_t(c.bytes.size()), t.primary));
        bool done = false;
        EXPECT_EQ(module_inverse(t.bwt, t.primary, &done), c.bytes);
        EXPECT_TRUE(done);
        EXPECT_EQ(reference_inverse(t), c.bytes);

        // Both directions in place, as the header allows.
        Bytes block = c.bytes;
        uint32_t n = uint32_t(block.size());
        std::vector<int32_t> forward_work(bwt_forward_work_entries(n));
        std::vector<uint32_t> inverse_work(bwt_inverse_work_entries(n));
        uint32_t primary = bwt_forward(block.data(), block.data(), n, forward_work.data());
        EXPECT_EQ(primary, t.primary);
        EXPECT_EQ(block, t.bwt);
        EXPECT_TRUE(bwt_inverse(block.data(), n, primary, block.data(), inverse_work.data()));
        EXPECT_EQ(block, c.bytes);
    }
}

// Positions in the inverse's entries use all of their 24 bits.
TEST(Bwt, RoundTripsTheLargestBlock) {
    Bytes block = random_bytes(BWT_MAX_BLOCK, 7);
    Transform t = forward(block);
    bool done = false;
    EXPECT_TRUE(module_inverse(t.bwt, t.primary, &done) == block);
    EXPECT_TRUE(done);
}

TEST(BwtInverse, RefusesAPrimaryIndexOutOfRange) {
    struct Case {
        uint32_t n;
        uint32_t primary;
    };
    const Case CASES[] = {{0, 1}, {0, UINT32_MAX}, {1, 0}, {1, 2}, {100, 0}, {100, 101}, {100, UINT32_MAX}};
    for (const Case& c : CASES) {
        SCOPED_TRACE("n = " + std::to_string(c.n) + ", primary = " + std::to_string(c.primary));
        Bytes bwt = random_bytes(c.n, c.n + 1);
        Bytes out(c.n, 0xEE);
        std::vector<uint32_t> work(bwt_inverse_work_entries(c.n));
        EXPECT_FALSE(bwt_primary_in_range(c.n, c.primary));
        EXPECT_FALSE(bwt_inverse(bwt.data(), c.n, c.primary, out.data(), work.data()));
        EXPECT_EQ(out, Bytes(c.n, 0xEE));
    }
    EXPECT_TRUE(bwt_primary_in_range(0, 0));
    EXPECT_TRUE(bwt_primary_in_range(1, 1));
    EXPECT_TRUE(bwt_primary_in_range(100, 1));
    EXPECT_TRUE(bwt_primary_in_range(100, 100));
}

// Bytes that are no transform, or a transform with the wrong index: the
// inverse must end inside its buffers, and it can only give back bytes the
// transform holds. Every index for the small inputs, a spread for the
// others; the largest's table is larger than the cache.
TEST(BwtInverse, AnyPrimaryIndexInRangeStaysInsideItsBuffers) {
    struct Case {
        Bytes bwt;
        std::vector<uint32_t> primaries;
    };
    std::vector<Case> cases;
    auto every_index = [](uint32_t n, uint32_t stride) {
        std::vector<uint32_t> p;
        for (uint32_t i = bwt_min_primary(n); i <= bwt_max_primary(n); i += stride) p.push_back(i);
        return p;
    };
    for (uint32_t n : {1u, 2u, 3u, 8u, 17u, 64u}) cases.push_back({random_bytes(n, n), every_index(n, 1)});
    cases.push_back({Bytes(33, 9), every_index(33, 1)});
    cases.push_back({forward(some_text(5000)).bwt, every_index(5000, 83)});
    uint32_t large = (2u << 20) + 1;
    cases.push_back({random_bytes(large, 3), {1, 2, large / 2, large}});
    for (const Case& c : cases) {
        uint32_t n = uint32_t(c.bwt.size());
        bool present[256] = {};
        for (uint8_t byte : c.bwt) present[byte] = true;
        for (uint32_t primary : c.primaries) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", primary = " + std::to_string(primary));
            bool done = false;
            Bytes out = module_inverse(c.bwt, primary, &done);
            EXPECT_TRUE(done);
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](uint8_t byte) { return present[byte]; }));
        }
    }
}

// The walks from the anchors give the block back for every length around
// the one from which there are anchors, and for lengths that do not divide
// into equal segments; the anchors come from the walk that finds them,
// which gives the block back too.
TEST(BwtWalks, FromTheAnchorsGiveTheBlockBack) {
    for (uint32_t n :
         {1u, 100u, BWT_WALKS_FROM - 1, BWT_WALKS_FROM, BWT_WALKS_FROM + 1, BWT_WALKS_FROM + 7, 70001u, 1u << 20}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        Bytes block = n % 2 ? some_text(n) : random_bytes(n, n);
        Transform t = forward(block);
        std::vector<uint32_t> work(bwt_inverse_work_entries(n), 0xFFFFFFFF);
        uint32_t anchors[BWT_WALKS - 1];
        Bytes found(n), walked(n);
        ASSERT_TRUE(bwt_inverse_finding_anchors(t.bwt.data(), n, t.primary, found.data(), work.data(), anchors));
        EXPECT_EQ(found, block);
        for (uint32_t a = 0; a < bwt_anchor_count(n); a++) EXPECT_LT(anchors[a], n);
        std::fill(work.begin(), work.end(), 0xFFFFFFFF);
        ASSERT_TRUE(bwt_inverse_walks(t.bwt.data(), n, t.primary, anchors, walked.data(), work.data()));
        EXPECT_EQ(walked, block);
    }
}

// Anchors come from a file: one out of range is refused with nothing
// written; wrong ones in range stay inside the buffers.
TEST(BwtWalks, DamagedAnchorsStayInsideTheirBuffers) {
    const uint32_t n = 3 * BWT_WALKS_FROM + 5;
    Transform t = forward(some_text(n));
    std::vector<uint32_t> work(n);
    uint32_t anchors[BWT_WALKS - 1];
    Bytes out(n);
    ASSERT_TRUE(bwt_inverse_finding_anchors(t.bwt.data(), n, t.primary, out.data(), work.data(), anchors));
    uint32_t bad[BWT_WALKS - 1];
    std::copy(anchors, anchors + BWT_WALKS - 1, bad);
    bad[3] = n;
    Bytes untouched(n, 0xAB);
    EXPECT_FALSE(bwt_inverse_walks(t.bwt.data(), n, t.primary, bad, untouched.data(), work.data()));
    EXPECT_EQ(untouched, Bytes(n, 0xAB));
    uint64_t x = 7;
    for (int round = 0; round < 20; round++) {
        for (uint32_t& a : bad) a = xorshift(&x) % n;
        EXPECT_TRUE(bwt_inverse_walks(t.bwt.data(), n, t.primary, bad, out.data(), work.data()));
    }
}

// The transform, primary index and anchors from one pass over the suffix
// array are those of the library's transform and of the walk that finds
// the anchors, for every length around the one from which there are
// anchors, lengths that do not divide into equal segments, and contents
// whose suffixes sort far from their positions (one value repeated, a
// short period, two long runs) as well as text and random bytes. Nothing
// is written past the anchors a block has.
TEST(BwtForwardFindingAnchors, EqualsTheSortAndTheWalk) {
    struct Kind {
        const char* name;
        Bytes (*make)(uint32_t n);
    };
    const Kind KINDS[] = {
        {"text", [](uint32_t n) { return some_text(n); }},
        {"random", [](uint32_t n) { return random_bytes(n, n + 1); }},
        {"one value", [](uint32_t n) { return Bytes(n, 'a'); }},
        {"period 3",
         [](uint32_t n) {
             Bytes b(n);
             for (uint32_t i = 0; i < n; i++) b[i] = uint8_t("xyz"[i % 3]);
             return b;
         }},
        {"two runs",
         [](uint32_t n) {
             Bytes b(n, 0xFF);
             std::fill(b.begin(), b.begin() + n / 2, uint8_t(0));
             return b;
         }},
    };
    const uint32_t LENGTHS[] = {0u,
                                1u,
                                2u,
                                3u,
                                17u,
                                1000u,
                                BWT_WALKS_FROM - 1,
                                BWT_WALKS_FROM,
                                BWT_WALKS_FROM + 1,
                                BWT_WALKS_FROM + 15,
                                3 * BWT_WALKS_FROM + 7,
                                BWT_MAX_BLOCK};
    for (uint32_t n : LENGTHS) {
        for (const Kind& kind : KINDS) {
            // The largest blocks of random bytes and of one value: the
            // others add nothing there but a slower sort (text of so few
            // words repeats at length).
            if (n == BWT_MAX_BLOCK && kind.make != KINDS[1].make && kind.make != KINDS[2].make) continue;
            SCOPED_TRACE("n = " + std::to_string(n) + ", " + kind.name);
            Bytes block = kind.make(n);
            Transform t = forward(block);
            uint32_t walked[BWT_WALKS];
            std::vector<uint32_t> table(bwt_inverse_work_entries(n) + 1);
            Bytes back(n);
            ASSERT_TRUE(bwt_inverse_finding_anchors(t.bwt.data(), n, t.primary, back.data(), table.data(), walked));
            ASSERT_EQ(back, block);

            const uint32_t UNTOUCHED = 0xA5A5A5A5;
            uint32_t anchors[BWT_WALKS];
            std::fill(anchors, anchors + BWT_WALKS, UNTOUCHED);
            std::vector<int32_t> suffixes(bwt_forward_work_entries(n) + 1);
            Bytes out(n);
            uint32_t primary = bwt_forward_finding_anchors(block.data(), out.data(), n, suffixes.data(), anchors);
            EXPECT_EQ(primary, t.primary);
            EXPECT_EQ(out, t.bwt);
            uint32_t count = bwt_anchor_count(n);
            for (uint32_t a = 0; a < count; a++) EXPECT_EQ(anchors[a], walked[a]) << "anchor " << a;
            for (uint32_t a = count; a < BWT_WALKS; a++) EXPECT_EQ(anchors[a], UNTOUCHED) << "anchor " << a;
        }
    }
}

// The check's walks: the transform read from the suffix array gives their
// anchors beside the file's (the same transform and anchors as without
// them), every fourth being the file's; walked in shares from them they
// give the block back and meet; one start moved within a file's stretch
// stops its walks meeting, and one out of the table is refused with
// nothing written.
TEST(BwtCheckWalks, MeetWhereTheCheckAnchorsSay) {
    constexpr uint32_t W = BWT_CHECK_WALKS, SPLIT = BWT_CHECK_WALKS / BWT_WALKS;
    for (uint32_t n : {BWT_WALKS_FROM, BWT_WALKS_FROM + 7, 3 * BWT_WALKS_FROM + 5, 1u << 20}) {
        for (int kind = 0; kind < 3; kind++) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", kind " + std::to_string(kind));
            Bytes block = kind == 0 ? some_text(n) : kind == 1 ? random_bytes(n, n) : Bytes(n, 'a');
            std::vector<int32_t> sa(n);
            ASSERT_TRUE(bwt_sort_suffixes(block.data(), n, sa.data()));
            Bytes out(n), plain(n);
            uint32_t anchors[BWT_WALKS - 1], plain_anchors[BWT_WALKS - 1], check_anchors[W - 1];
            uint32_t primary =
                bwt_forward_from_suffixes(block.data(), out.data(), n, sa.data(), anchors, check_anchors);
            ASSERT_EQ(primary, bwt_forward_from_suffixes(block.data(), plain.data(), n, sa.data(), plain_anchors));
            ASSERT_EQ(out, plain);
            ASSERT_TRUE(std::equal(anchors, anchors + BWT_WALKS - 1, plain_anchors));
            std::vector<uint32_t> table(n);
            bwt_inverse_table(out.data(), n, primary, table.data());
            // Where the one walk from the block's last byte stands.
            std::vector<uint32_t> at(n);
            for (uint32_t j = 0, k = n; k-- > 0;) {
                at[k] = j;
                j = table[j] >> 8;
            }
            uint32_t starts[W];
            for (uint32_t v = 0; v + 1 < W; v++) {
                ASSERT_EQ(check_anchors[v], at[uint64_t(v + 1) * n / W - 1]) << v;
                if (v % SPLIT == SPLIT - 1) {
                    EXPECT_EQ(check_anchors[v], anchors[v / SPLIT]) << v;
                }
                starts[v] = check_anchors[v];
            }
            starts[W - 1] = 0;
            Bytes back(n, 0);
            for (uint32_t share = 0; share < 4; share++)
                EXPECT_TRUE(bwt_check_walks(table.data(), n, starts, share * W / 4, (share + 1) * W / 4, back.data()));
            EXPECT_EQ(back, block);
            if (kind == 2) continue;  // one value: every start walks the same bytes
            for (uint32_t v : {0u, 5u, 30u, W - 2}) {
                if (v % SPLIT == SPLIT - 1) continue;
                uint32_t moved[W];
                std::copy(starts, starts + W, moved);
                moved[v] = (moved[v] + 1) % n;
                EXPECT_FALSE(bwt_check_walks(table.data(), n, moved, 0, W, back.data())) << v;
            }
            uint32_t outside[W];
            std::copy(starts, starts + W, outside);
            outside[40] = n;
            Bytes untouched(n, 0xAB);
            EXPECT_FALSE(bwt_check_walks(table.data(), n, outside, 32, 48, untouched.data()));
            EXPECT_EQ(untouched, Bytes(n, 0xAB));
        }
    }
}

}  // namespace
