// Bytes in and out of the stdio streams that the qz file's calls take, for
// the tests of those calls.
#ifndef QZ_TEST_STDIO_BYTES_H
#define QZ_TEST_STDIO_BYTES_H

#include <cstdint>
#include <cstdio>
#include <vector>

// An unnamed temporary file holding bytes, positioned at its start.
inline FILE* file_of(const std::vector<uint8_t>& b) {
    FILE* f = std::tmpfile();
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::rewind(f);
    return f;
}

// All that a stream holds, read from its start.
inline std::vector<uint8_t> contents(FILE* f) {
    std::rewind(f);
    std::vector<uint8_t> b;
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + got);
    return b;
}

#endif
