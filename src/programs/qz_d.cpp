// qz_d: decodes "book1bwt.qz" with the histogram "book1bwt.frq" into
// "book1bwt.uqz", all three in the current directory. It takes no arguments.
//
// This file does the files and the messages; the loop itself is decode_run.
// The order of the file steps is part of the program's behaviour: the output
// is created (and so emptied) after the code stream is opened and before it
// is read, and a histogram that does not add up is rejected before either.
// Every failure prints one line "qz_d: <file>: <reason>" on standard error
// and exits with status 1; bytes decoded before a fault in the stream are
// still written.
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "codec/decode_run.h"
#include "file_io.h"
#include "stream_files.h"
#ifdef QZ_D_LITERAL
#include "reference/decode_run_literal.h"
#endif
#include "codec/gap_model.h"

static const char* const HISTOGRAM_NAME = "book1bwt.frq";
static const char* const STREAM_NAME = "book1bwt.qz";
static const char* const OUTPUT_NAME = "book1bwt.uqz";

// The run's three buffers. They live until the process ends and are never
// released; holding them here keeps them reachable to leak checkers too.
static uint32_t* gap_count;
static uint8_t* stream;
static uint8_t* output;

static bool run() {
    FILE* histogram_file = open_file(HISTOGRAM_NAME, "rb");
    if (!histogram_file) return false;
    uint32_t histogram_size;
    if (!measure(histogram_file, HISTOGRAM_NAME, MAX_FILE_SIZE, &histogram_size)) return false;
    // One to three bytes after the last whole count are never read.
    uint32_t n = histogram_size >> 2;
    gap_count = static_cast<uint32_t*>(allocate(HISTOGRAM_NAME, uint64_t(n) * 4));
    if (!gap_count) return false;
    if (!read_whole(histogram_file, HISTOGRAM_NAME, gap_count, n * 4)) return false;
    std::fclose(histogram_file);
    swap_words_le(gap_count, n);
    // The model divides by tails that are right only if the counts add up to
    // N; this check is what keeps every one of those divisions defined.
    uint64_t sum = histogram_sum(gap_count, n);
    if (sum != n) {
        char reason[128];
        std::snprintf(reason, sizeof reason, "gap counts add up to %llu, not to the %u positions",
                      (unsigned long long)sum, unsigned(n));
        return fail(HISTOGRAM_NAME, reason);
    }

    FILE* stream_file = open_file(STREAM_NAME, "rb");
    if (!stream_file) return false;
    FILE* output_file = open_file(OUTPUT_NAME, "wb");
    if (!output_file) return false;
    uint32_t stream_size;
    if (!measure(stream_file, STREAM_NAME, MAX_FILE_SIZE, &stream_size)) return false;
    stream = static_cast<uint8_t*>(allocate(STREAM_NAME, stream_size));
    if (!stream) return false;
    if (!read_whole(stream_file, STREAM_NAME, stream, stream_size)) return false;
    output = static_cast<uint8_t*>(allocate(OUTPUT_NAME, n));
    if (!output) return false;

    const run_progress progress = {print_position, stdout};
#ifdef QZ_D_LITERAL
    decode_result result = decode_run_literal(gap_count, n, stream, stream_size, output, &progress);
#else
    decode_result result = decode_run(gap_count, n, stream, stream_size, output, &progress);
#endif

    bool ok = true;
    errno = 0;
    if (std::fwrite(output, 1, result.positions, output_file) != result.positions) ok = fail_errno(OUTPUT_NAME, errno);
    std::fclose(stream_file);
    errno = 0;
    if (std::fclose(output_file) != 0 && ok) ok = fail_errno(OUTPUT_NAME, errno);

    char reason[128];
    switch (result.status) {
        case DECODE_COMPLETE:
            return ok;
        case DECODE_TARGET_OUT_OF_RANGE:
            std::snprintf(reason, sizeof reason, "code stream does not fit the histogram at position %u",
                          unsigned(result.positions));
            return fail(STREAM_NAME, reason);
        case DECODE_STREAM_ENDS_EARLY:
            std::snprintf(reason, sizeof reason, "code stream ends early at position %u", unsigned(result.positions));
            return fail(STREAM_NAME, reason);
        case DECODE_BAD_HISTOGRAM:
            break;
    }
    return fail(HISTOGRAM_NAME, "histogram rejected by the decoder");
}

int main() {
    if (!start_program("qz_d")) return 1;
    return run() ? 0 : 1;
}
