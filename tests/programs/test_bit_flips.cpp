// Guards the decoder's promise on damaged input: with any single bit of a
// real stream or of its histogram flipped, the built qz_d ends with status 0
// or with status 1 and one message line, never a crash, a hang or a
// sanitizer report, and keeps every byte it decoded before the damage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "codec/decode_run.h"
#include "codec/gap_model.h"
#include "fixtures.h"
#include "scratch.h"

namespace {

using namespace scratch;

// A run this long is a hang: the 37 positions take well under a millisecond.
constexpr unsigned HANG_SECONDS = 20;

// Runs the built qz_d in the scratch directory without a shell, since this
// test runs it some 1400 times; a cross build puts its emulator in front.
// The run is spawned, not forked: an emulator such as qemu-user 7.2 can
// hang the forked copy of an emulated process before it gets to exec,
// while a spawn goes straight to exec. A run that has not ended after
// HANG_SECONDS is killed and shows as status 128 + SIGKILL.
Outcome run_direct(const Scratch& s) {
    std::vector<std::string> words;
    std::istringstream runner(QZ_RUNNER);
    for (std::string word; runner >> word;) words.push_back(word);
    words.push_back(program_path(QZ_D_PATH));
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, s.path("").c_str());
    posix_spawn_file_actions_addopen(&actions, 1, ".out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, ".err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome o{127, "", ""};
    EXPECT_EQ(spawned, 0) << argv[0] << ": " << std::strerror(spawned);
    if (spawned != 0) return o;

    int raw = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HANG_SECONDS);
    pid_t ended;
    while ((ended = waitpid(pid, &raw, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            ended = waitpid(pid, &raw, 0);
            break;
        }
        usleep(100);
    }
    EXPECT_EQ(ended, pid);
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

// A flipped count changes the sum of the counts by a power of two, so every
// one is refused, with that sum, before the code stream is opened and no
// output is created.
TEST(BitFlips, EveryHistogramBitIsRefusedBeforeAnyOutput) {
    const Bytes histogram = fixture::le_bytes(fixture::RUN37_COUNTS);
    const size_t n = fixture::RUN37_COUNTS.size();
    Scratch s;
    s.write_words(fixture::RUN37_WORDS);
    for (size_t bit = 0; bit < histogram.size() * 8; bit++) {
        SCOPED_TRACE("histogram bit " + std::to_string(bit));
        s.write(FRQ, flip(histogram, bit));
        Outcome o = run_direct(s);
        const uint64_t one = uint64_t(1) << (bit % 32);
        const bool set = (fixture::RUN37_COUNTS[bit / 32] & one) != 0;
        const uint64_t sum = set ? n - one : n + one;
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "qz_d: book1bwt.frq: gap counts add up to " + std::to_string(sum) + ", not to the " +
                             std::to_string(n) + " positions\n");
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
