// qz_e INPUT: writes INPUT's gap-length histogram to "book1bwt.frq" and a
// code stream that qz_d decodes back to INPUT to "book1bwt.qz", both in the
// current directory.
//
// Before anything is written the stream is decoded in memory and compared
// with INPUT, so a stream that would not decode back is never delivered.
// Each output is written to a temporary file beside it and renamed into
// place only when complete: a failure leaves no half-written file under the
// final names, and never a new stream beside an old histogram.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec/decode_run.h"
#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "file_io.h"
#include "stream_files.h"
#include "temp_file.h"

#ifndef QZ_VERSION
#define QZ_VERSION "unknown"
#endif

static const char* const HISTOGRAM_NAME = "book1bwt.frq";
static const char* const STREAM_NAME = "book1bwt.qz";

static const char* const USAGE =
    "Usage: qz_e [--] INPUT\n"
    "Encodes INPUT into the current directory as book1bwt.frq (its gap-length\n"
    "histogram) and book1bwt.qz (the code stream); qz_d, run there, writes\n"
    "INPUT back as book1bwt.uqz. Progress goes to standard output.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 on any failure (with a message on standard\n"
    "error); an existing output file is replaced only by a complete one.\n";

// The histogram file holds 4 bytes per input byte and must stay within a
// signed 32-bit byte count, as must the stream of up to 4 * (N + 3) bytes.
constexpr uint32_t MAX_INPUT_SIZE = MAX_FILE_SIZE / 4;

// The buffers live until the process ends, reachable to leak checkers on
// every path out.
static uint8_t* data;
static uint32_t* gap_count;
static uint32_t* words;
static uint8_t* check;

static bool encode_file(const char* input_name) {
    FILE* in = open_file(input_name, "rb");
    if (!in) return false;
    uint32_t n;
    if (!measure(in, input_name, MAX_INPUT_SIZE, &n)) return false;
    data = static_cast<uint8_t*>(allocate(input_name, n));
    if (!data) return false;
    bool read_ok = read_whole(in, input_name, data, n);
    std::fclose(in);
    if (!read_ok) return false;

    gap_count = static_cast<uint32_t*>(allocate(input_name, uint64_t(n) * 4));
    words = static_cast<uint32_t*>(allocate(input_name, encoded_words_capacity(n) * 4));
    check = static_cast<uint8_t*>(allocate(input_name, n));
    if (!gap_count || !words || !check) return false;

    const run_progress progress = {print_position, stdout};
    encode_result er = encode_run(data, n, gap_count, words, &progress);
    char reason[160];
    if (er.status == ENCODE_ZERO_FREQUENCY) {
        std::snprintf(reason, sizeof reason,
                      "byte %u cannot be coded: the gap model gives it frequency 0 (possible only beyond 4194304 "
                      "bytes)",
                      unsigned(er.position));
        return fail(input_name, reason);
    }
    if (er.status != ENCODE_COMPLETE) {
        std::snprintf(reason, sizeof reason, "no code stream decodes back to it (at byte %u)", unsigned(er.position));
        return fail(input_name, reason);
    }
    if (uint64_t(er.words) * 4 > MAX_FILE_SIZE) return fail(STREAM_NAME, "code stream would exceed 2147483647 bytes");

    swap_words_le(words, er.words);
    const uint8_t* stream = reinterpret_cast<const uint8_t*>(words);
    decode_result dr = decode_run(gap_count, n, stream, er.words * 4, check, nullptr);
    if (dr.status != DECODE_COMPLETE || dr.stream_bytes_read != er.words * 4 || std::memcmp(check, data, n) != 0)
        return fail(input_name, "internal error: the code stream does not decode back to the input");
    // The check consumed the histogram; count it again for the file.
    histogram_of(data, n, gap_count);
    swap_words_le(gap_count, n);

    TempFile histogram_temp, stream_temp;
    if (!write_temp_file(HISTOGRAM_NAME, gap_count, uint64_t(n) * 4, &histogram_temp)) return false;
    if (!write_temp_file(STREAM_NAME, stream, uint64_t(er.words) * 4, &stream_temp)) {
        discard_temp(&histogram_temp);
        return false;
    }
    // The stream goes into place first. Should the histogram then fail to,
    // the new stream is taken away again: a missing stream is a fault qz_d
    // reports, while a new stream beside an old histogram would decode to
    // other bytes without one.
    if (!place_temp(&stream_temp, true)) {
        discard_temp(&histogram_temp);
        return false;
    }
    if (!place_temp(&histogram_temp, true)) {
        std::remove(STREAM_NAME);
        return false;
    }
    return true;
}

int main(int argc, char** argv) {
    if (!start_program("qz_e")) return 1;
    const char* input = nullptr;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!options_done && a[0] == '-' && a[1] != '\0') {
            if (!std::strcmp(a, "--")) {
                options_done = true;
            } else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
                std::fputs(USAGE, stdout);
                return 0;
            } else if (!std::strcmp(a, "-V") || !std::strcmp(a, "--version")) {
                std::printf("qz_e %s\n", QZ_VERSION);
                return 0;
            } else {
                std::fprintf(stderr, "qz_e: unknown option '%s'\nTry 'qz_e --help'.\n", a);
                return 1;
            }
        } else if (input) {
            std::fprintf(stderr, "qz_e: one INPUT at a time\nTry 'qz_e --help'.\n");
            return 1;
        } else {
            input = a;
        }
    }
    if (!input) {
        std::fprintf(stderr, "qz_e: no INPUT given\nTry 'qz_e --help'.\n");
        return 1;
    }
    return encode_file(input) ? 0 : 1;
}
