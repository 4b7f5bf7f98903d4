// Guards the decoder's promise on damaged input: with any single bit of a
// real stream or of its histogram flipped, the built qz_d ends with status 0
// or with status 1 and one message line, never a crash, a hang or a
// sanitizer report, and keeps every byte it decoded before the damage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "core/decode_run.h"
#include "fixtures.h"
#include "core/gap_model.h"
#include "scratch.h"

namespace {

using namespace scratch;

// A run this long is a hang: the 37 positions take well under a millisecond.
constexpr unsigned HANG_SECONDS = 20;

// Runs the built qz_d in the scratch directory without a shell, since this
// test runs it some 1400 times. The alarm survives exec and kills a run that
// does not end; such a run shows as status 128 + SIGALRM.
Outcome run_direct(const Scratch& s) {
    std::string dir = s.path("");
    pid_t pid = fork();
    if (pid == 0) {
        int out = open((dir + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((dir + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        alarm(HANG_SECONDS);
        // A cross build runs the program through its emulator, by way of a
        // shell that becomes the emulator.
        const std::string runner = QZ_RUNNER;
        if (runner.empty()) {
            execl(QZ_D_PATH, "qz_d", static_cast<char*>(nullptr));
        } else {
            const std::string command = "exec " + runner + " '" QZ_D_PATH "'";
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    Bytes out = s.read(".out"), err = s.read(".err");
    o.out.assign(out.begin(), out.end());
    o.err.assign(err.begin(), err.end());
    return o;
}

Bytes flip(Bytes bytes, size_t bit) {
    bytes[bit / 8] ^= uint8_t(1u << (bit % 8));
    return bytes;
}

// The complete run renormalises after these positions, reading words 3, 4,
// 5 and 6 of the stream.
const uint32_t RENORMALISED_AFTER[] = {4, 11, 19, 30};

// How many positions are decoded before a flipped stream bit enters the
// decoder: chunk k holds the upper 31 bits of word k and the lowest bit of
// word k - 1, and chunk k (k >= 3) enters after position
// RENORMALISED_AFTER[k - 3].
uint32_t positions_before_flip(size_t bit) {
    size_t word = bit / 32, bit_in_word = bit % 32;
    size_t chunk = bit_in_word == 0 ? word + 1 : word;
    if (chunk < 3) return 0;
    if (chunk - 3 < std::size(RENORMALISED_AFTER)) return RENORMALISED_AFTER[chunk - 3] + 1;
    return uint32_t(fixture::RUN37_OUTPUT.size());  // a bit no chunk ever holds
}

TEST(BitFlips, EveryStreamBitEndsCleanlyAndKeepsTheBytesBeforeIt) {
    const Bytes stream = fixture::le_bytes(fixture::RUN37_WORDS);
    const uint32_t n = uint32_t(fixture::RUN37_COUNTS.size());
    Scratch s;
    s.write_counts(fixture::RUN37_COUNTS);
    int faults = 0;
    for (size_t bit = 0; bit < stream.size() * 8; bit++) {
        SCOPED_TRACE("stream bit " + std::to_string(bit));
        Bytes damaged = flip(stream, bit);
        s.write(QZ, damaged);
        Outcome o = run_direct(s);
        Bytes written = s.read(UQZ);

        // The program ends exactly as the loop does on the same inputs.
        std::vector<uint32_t> counts = fixture::RUN37_COUNTS;
        Bytes expected(n);
        decode_result r =
            decode_run(counts.data(), n, damaged.data(), uint32_t(damaged.size()), expected.data(), nullptr);
        expected.resize(r.positions);
        EXPECT_EQ(written, expected);
        if (r.status == DECODE_COMPLETE) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.err, "");
        } else {
            faults++;
            const char* reason = r.status == DECODE_STREAM_ENDS_EARLY
                                     ? "code stream ends early at position "
                                     : "code stream does not fit the histogram at position ";
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, "qz_d: book1bwt.qz: " + (reason + std::to_string(r.positions)) + "\n");
        }

        uint32_t kept = positions_before_flip(bit);
        ASSERT_GE(written.size(), kept);
        EXPECT_EQ(Bytes(written.begin(), written.begin() + kept),
                  Bytes(fixture::RUN37_OUTPUT.begin(), fixture::RUN37_OUTPUT.begin() + kept));
        if (kept == n) {
            EXPECT_EQ(o.status, 0);
        }
        if (HasFailure()) return;
    }
    // Most flips lead the decoder out of the table, so the fault path is
    // what this exercises; without a checksum some flips decode regardless.
    EXPECT_GT(faults, 0);
}

// A flipped count changes the sum of the counts, so every one is refused
// before the code stream is opened and no output is created.
TEST(BitFlips, EveryHistogramBitIsRefusedBeforeAnyOutput) {
    const Bytes histogram = fixture::le_bytes(fixture::RUN37_COUNTS);
    Scratch s;
    s.write_words(fixture::RUN37_WORDS);
    for (size_t bit = 0; bit < histogram.size() * 8; bit++) {
        SCOPED_TRACE("histogram bit " + std::to_string(bit));
        s.write(FRQ, flip(histogram, bit));
        Outcome o = run_direct(s);
        EXPECT_EQ(o.status, 1);
        const std::string prefix = "qz_d: book1bwt.frq: gap counts add up to ";
        EXPECT_EQ(o.err.compare(0, prefix.size(), prefix), 0) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(s.exists(UQZ));
        if (HasFailure()) return;
    }
}

// Damage a flip cannot do: a count moved from one gap to another keeps the
// sum, so the decoder accepts the histogram and decodes with a wrong model.
// Whatever it then decodes took out, at each position, the count of that
// position's own gap; a complete run thus yields a sequence whose histogram
// is the damaged one.
TEST(BitFlips, CountsMovedBetweenGapsDecodeConsistently) {
    const Bytes stream = fixture::le_bytes(fixture::RUN37_WORDS);
    const uint32_t n = uint32_t(fixture::RUN37_COUNTS.size());
    int completed = 0, stopped = 0;
    for (uint32_t from = 0; from < n; from++) {
        if (fixture::RUN37_COUNTS[from] == 0) continue;
        for (uint32_t to = 0; to < n; to++) {
            if (to == from) continue;
            SCOPED_TRACE("one count moved from gap " + std::to_string(from) + " to " + std::to_string(to));
            std::vector<uint32_t> damaged = fixture::RUN37_COUNTS;
            damaged[from]--, damaged[to]++;
            std::vector<uint32_t> consumed = damaged;
            Bytes out(n);
            decode_result r =
                decode_run(consumed.data(), n, stream.data(), uint32_t(stream.size()), out.data(), nullptr);
            ASSERT_NE(r.status, DECODE_BAD_HISTOGRAM);
            ASSERT_LE(r.positions, n);
            (r.status == DECODE_COMPLETE ? completed : stopped)++;
            std::vector<uint32_t> gaps(r.positions);
            histogram_of(out.data(), r.positions, gaps.data());
            for (uint32_t k = 0; k < n; k++) EXPECT_EQ(damaged[k] - consumed[k], k < r.positions ? gaps[k] : 0u) << k;
        }
    }
    // Both endings occur, so both are checked.
    EXPECT_GT(completed, 0);
    EXPECT_GT(stopped, 0);
}

}  // namespace
