// The progress line of qz: what it shows for a run's counters, whichever
// way the run goes, and how it fits the terminal.
#include <gtest/gtest.h>

#include <string>

#include "display.h"

namespace {

struct Case {
    const char* what;
    Mode mode;
    bool size_known;
    uint64_t size, bytes_in, bytes_out;
    const char* name;
    size_t limit;
    std::string line;
};

std::string line_of(const Case& c, double seconds) {
    qz_progress progress;
    progress.bytes_in = c.bytes_in;
    progress.bytes_out = c.bytes_out;
    Display d;
    d.name = c.name;
    d.size = c.size;
    d.size_known = c.size_known;
    d.mode = c.mode;
    d.progress = &progress;
    char line[512];
    size_t length = progress_line(&d, seconds, line, c.limit);
    return std::string(line, length);
}

// Two seconds into each run: compressing counts the bytes read,
// decompressing and testing the bytes written; the percentage is always
// of the input taken. A name is cut to the line's limit, whole characters
// only.
TEST(QzDisplay, LineCountsTheRightBytes) {
    const Case cases[] = {
        {"compress a file", COMPRESS, true, 8000000, 2000000, 500000, "a", 79, " 25%       1.0 MB/s  a"},
        {"compress a pipe", COMPRESS, false, 0, 6000000, 1000000, "(stdin)", 79,
         "      6.0 MB       3.0 MB/s  (stdin)"},
        {"decompress a file", DECOMPRESS, true, 1000000, 500000, 4000000, "a.qz", 79, " 50%       2.0 MB/s  a.qz"},
        {"decompress a pipe", DECOMPRESS, false, 0, 1000000, 8000000, "(stdin)", 79,
         "      8.0 MB       4.0 MB/s  (stdin)"},
        {"test a file", TEST, true, 1000000, 1000000, 6000000, "a.qz", 79, "100%       3.0 MB/s  a.qz"},
        {"an empty file", COMPRESS, true, 0, 0, 0, "e", 79, "100%       0.0 MB/s  e"},
        {"a long name cut", COMPRESS, true, 100, 0, 0, "abcdefghij", 25, "  0%       0.0 MB/s  abcd"},
        {"not inside a character", COMPRESS, true, 100, 0, 0, "abc\xc3\xa9z", 25, "  0%       0.0 MB/s  abc"},
        {"a character that fits", COMPRESS, true, 100, 0, 0, "ab\xc3\xa9z", 25, "  0%       0.0 MB/s  ab\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(line_of(c, 2.0), c.line);
    }
}

}  // namespace
