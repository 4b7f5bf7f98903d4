// Little-endian fields and varints, written to a byte vector and read from
// bytes in memory. Standard library only; any layer may use it.
//
// A varint is unsigned LEB128: seven bits a byte, low first, the top bit
// set on all but the last; a 64-bit value takes at most ten bytes.
#ifndef QZ_COMMON_LE_FIELDS_H
#define QZ_COMMON_LE_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t VARINT_MAX_BYTES = 10;

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; i++) out.push_back(uint8_t(v >> (8 * i)));
}

inline void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(uint8_t(v) | 0x80);
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

inline uint32_t load_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t load_u64(const uint8_t* p) { return uint64_t(load_u32(p)) | uint64_t(load_u32(p + 4)) << 32; }

// What get_varint answers besides the bytes it took (1 to VARINT_MAX_BYTES).
constexpr size_t VARINT_NEEDS_MORE = 0;      // the n bytes end inside the varint
constexpr size_t VARINT_TOO_BIG = SIZE_MAX;  // it does not fit in 64 bits

// Reads the varint at p[0 .. n-1] into *value. A varint is too big when
// its tenth byte is above 1, which is found as soon as that byte is there;
// *value is set only when the varint is complete.
inline size_t get_varint(const uint8_t* p, size_t n, uint64_t* value) {
    uint64_t v = 0;
    for (size_t i = 0; i < VARINT_MAX_BYTES; i++) {
        if (i == n) return VARINT_NEEDS_MORE;
        uint8_t b = p[i];
        if (i == VARINT_MAX_BYTES - 1 && b > 1) return VARINT_TOO_BIG;
        v |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *value = v;
            return i + 1;
        }
    }
    return VARINT_TOO_BIG;  // not reached: a tenth byte of 0 or 1 ends it
}

#endif
