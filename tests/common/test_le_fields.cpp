// Guards the little-endian fields and the varint reader from bytes: every
// value back from its bytes, every cut of them "needs more", and the
// varints that do not fit 64 bits refused as soon as their tenth byte is
// there.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/le_fields.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(LeFields, FixedFieldsAreLittleEndian) {
    Bytes b;
    put_u32(b, 0x04030201);
    put_u64(b, 0x0C0B0A0908070605ull);
    EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(load_u32(b.data()), 0x04030201u);
    EXPECT_EQ(load_u64(b.data() + 4), 0x0C0B0A0908070605ull);
    EXPECT_EQ(load_u32(Bytes{0xFF, 0xFF, 0xFF, 0xFF}.data()), 0xFFFFFFFFu);
}

TEST(LeFields, VarintsComeBackFromTheirBytesAndTheirCutsNeedMore) {
    struct Case {
        uint64_t value;
        size_t size;
    } cases[] = {
        {0, 1},           {1, 1},           {127, 1},        {128, 2},        {16383, 2},
        {16384, 3},       {1u << 21, 4},    {UINT32_MAX, 5}, {1ull << 56, 9}, {(1ull << 63) - 1, 9},
        {1ull << 63, 10}, {UINT64_MAX, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes b;
        put_varint(b, c.value);
        ASSERT_EQ(b.size(), c.size);
        // Bytes after the varint are not taken.
        Bytes more = b;
        more.insert(more.end(), {0x85, 0x01});
        uint64_t v = 12345;
        EXPECT_EQ(get_varint(more.data(), more.size(), &v), c.size);
        EXPECT_EQ(v, c.value);
        for (size_t n = 0; n < c.size; n++) {
            uint64_t untouched = 777;
            EXPECT_EQ(get_varint(b.data(), n, &untouched), VARINT_NEEDS_MORE) << n;
            EXPECT_EQ(untouched, 777u);
        }
    }
}

TEST(LeFields, VarintsPast64BitsAreTooBig) {
    Bytes nine(9, 0xFF);
    struct Case {
        const char* what;
        Bytes tenth;
        bool too_big;
    } cases[] = {
        {"a tenth byte of 1", {0x01}, false},        {"a tenth byte of 2", {0x02}, true},
        {"a tenth byte that goes on", {0x81}, true}, {"a tenth byte that goes on, and an eleventh", {0x80, 0x00}, true},
        {"a tenth byte of 0x7F", {0x7F}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = nine;
        b.insert(b.end(), c.tenth.begin(), c.tenth.end());
        uint64_t v = 0;
        EXPECT_EQ(get_varint(b.data(), b.size(), &v), c.too_big ? VARINT_TOO_BIG : 10u);
        // The tenth byte alone decides.
        EXPECT_EQ(get_varint(b.data(), 10, &v), c.too_big ? VARINT_TOO_BIG : 10u);
        if (!c.too_big) {
            EXPECT_EQ(v, UINT64_MAX);
        }
    }
    // A value of 64 bits written with a byte more than it needs still fits.
    Bytes long_zero(9, 0x80);
    long_zero.push_back(0x00);
    uint64_t v = 1;
    EXPECT_EQ(get_varint(long_zero.data(), long_zero.size(), &v), 10u);
    EXPECT_EQ(v, 0u);
}

}  // namespace
