// Golden runs of the built qz_d in scratch directories: exact output bytes,
// exit status, standard output and standard error, for complete runs and for
// every kind of bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"

namespace {

using namespace scratch;

// Each case sets up its input files in a Scratch directory, runs the decoder there and compares
// what is left behind. Together the tests pin the order in which the decoder touches its files:
// the histogram is loaded and its sum checked, the stream is opened, the output is created, and
// only then is the stream read. What UQZ holds after a failure therefore shows the stage reached:
// its old contents, nothing, or the bytes decoded so far. An empty reason_part is for failures
// whose wording is not pinned.
void expect_failure(const Outcome& o, const std::string& file, const std::string& reason_part = "") {
    expect_failure_of("qz_d", o, file, reason_part);
}

TEST(QzDProgram, CompleteRunIsByteExact) {
    Scratch s;
    s.write_counts(fixture::RUN37_COUNTS);
    s.write_words(fixture::RUN37_WORDS);
    s.write(UQZ, Bytes(100, 'x'));  // replaced, never appended to
    Outcome o = s.run("--these arguments -are ignored");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, progress({0}));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(s.read(UQZ), fixture::RUN37_OUTPUT);
}

// One to three bytes never complete another 4-byte count, so the histogram still has 37 entries.
TEST(QzDProgram, TrailingBytesOnEitherInputChangeNothing) {
    for (int extra = 1; extra <= 3; extra++) {
        Scratch s;
        Bytes frq = fixture::le_bytes(fixture::RUN37_COUNTS), qz = fixture::le_bytes(fixture::RUN37_WORDS);
        for (int i = 0; i < extra; i++) frq.push_back(0xFF), qz.push_back(0xEE);
        // With the one to three bytes above, the stream has 9 to 11 surplus bytes, so at least two
        // whole spare words must go unread without complaint.
        qz.insert(qz.end(), {1, 2, 3, 4, 5, 6, 7, 8});
        s.write(FRQ, frq);
        s.write(QZ, qz);
        Outcome o = s.run();
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(s.read(UQZ), fixture::RUN37_OUTPUT);
    }
}

TEST(QzDProgram, StreamMissingOnlyWordsReadAfterTheLastTargetIsComplete) {
    // Only the last of these five positions renormalises; its word is absent.
    Scratch s;
    s.write_counts({1, 1, 1, 1, 1});
    // Three words are just what the decoder's start takes, so no word is left for a later
    // renormalisation.
    s.write_words({0, 0x12345678, 0x9ABCDEF0});
    Outcome o = s.run();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(s.read(UQZ).size(), 5u);
}

// A position is shown when it is a multiple of 4096 and below n: 4096 positions end at 4095 and
// show only 0, while 4097 also show 4096.
TEST(QzDProgram, ProgressEvery4096Positions) {
    struct Case {
        uint32_t n;
        std::vector<uint32_t> shown;
    } cases[] = {{0, {}}, {1, {0}}, {4096, {0}}, {4097, {0, 4096}}, {8193, {0, 4096, 8192}}};
    for (const Case& c : cases) {
        Scratch s;
        s.write_counts(fixture::repeat_counts(c.n));
        s.write_words(fixture::REPEAT_A_WORDS);
        Outcome o = s.run();
        EXPECT_EQ(o.status, 0) << c.n;
        EXPECT_EQ(o.out, progress(c.shown)) << c.n;
        EXPECT_EQ(s.read(UQZ), Bytes(c.n, 'A')) << c.n;
    }
}

TEST(QzDProgram, EmptySequence) {
    // A histogram of 0 to 3 bytes has no counts; the stream may even be empty.
    for (int size = 0; size <= 3; size++) {
        Scratch s;
        s.write(FRQ, Bytes(size, 7));
        s.write(QZ, {});
        // Old contents make sure that an empty result is really written, not just left over from a
        // file that was never touched.
        s.write(UQZ, Bytes(5, 'x'));
        Outcome o = s.run();
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(s.exists(UQZ));
        EXPECT_EQ(s.read(UQZ), Bytes());
    }
}

TEST(QzDProgram, MissingOrUnreadableInputLeavesAnExistingOutputAlone) {
    const Bytes previous(9, 'p');
    struct Case {
        const char* what;
        bool histogram, stream;
        std::vector<uint32_t> counts;
        const char* file;
        const char* reason;
    } cases[] = {
        {"no histogram", false, true, fixture::RUN37_COUNTS, FRQ, "No such file"},
        {"no code stream", true, false, fixture::RUN37_COUNTS, QZ, "No such file"},
        // Rejected at load: the missing stream is never looked for.
        {"counts add up to 36", true, false, {16, 2, 4, 1, 1, 0, 1, 0, 0, 2, 3, 0, 1, 0, 0, 0, 1, 1, 0,
                                              1,  0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         FRQ, "36"},
        {"32-bit sum wraps to N", true, true, {0xFFFFFFFF, 3}, FRQ, "4294967298"},
    };
    // The 36 case has 37 counts, so sum and length differ by one. In the wrapping case 0xFFFFFFFF
    // + 3 is 4294967298, which is 2 in 32 bits and equals the number of counts; only a wider sum
    // can reject it, and the message must show that sum.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        if (c.histogram) s.write_counts(c.counts);
        if (c.stream) s.write_words(fixture::RUN37_WORDS);
        s.write(UQZ, previous);
        Outcome o = s.run();
        expect_failure(o, c.file, c.reason);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(s.read(UQZ), previous);
    }
}

TEST(QzDProgram, InputsThatAreNotFiles) {
    {
        Scratch s;
        s.sh(std::string("mkdir ") + FRQ);
        s.write_words(fixture::RUN37_WORDS);
        expect_failure(s.run(), FRQ);
    }
    {
        // The output is created before the stream is read, so it is left empty.
        Scratch s;
        s.write_counts(fixture::RUN37_COUNTS);
        // On Linux a directory opens for reading and fails only when read, so this error comes
        // later than that of a missing stream, which leaves the old output alone.
        s.sh(std::string("mkdir ") + QZ);
        s.write(UQZ, Bytes(9, 'p'));
        expect_failure(s.run(), QZ);
        EXPECT_EQ(s.read(UQZ), Bytes());
    }
}

TEST(QzDProgram, OutputThatCannotBeCreatedOrWritten) {
    {
        Scratch s;
        s.write_counts(fixture::RUN37_COUNTS);
        s.write_words(fixture::RUN37_WORDS);
        s.sh(std::string("mkdir ") + UQZ);
        expect_failure(s.run(), UQZ);
    }
    {
        Scratch s;
        s.write_counts(fixture::RUN37_COUNTS);
        s.write_words(fixture::RUN37_WORDS);
        // /dev/full opens normally and fails each write with ENOSPC. The output is only 37 bytes,
        // so buffered output may not meet the error until it is flushed or closed.
        s.sh(std::string("ln -s /dev/full ") + UQZ);
        expect_failure(s.run(), UQZ, "No space");
    }
}

TEST(QzDProgram, InputsOver2147483647BytesAreRefused) {
    for (const char* file : {FRQ, QZ}) {
        Scratch s;
        s.write_counts(fixture::RUN37_COUNTS);
        s.write_words(fixture::RUN37_WORDS);
        // This is 2^31 bytes, one over the limit. The other input stays valid, so the error must
        // name the enlarged file.
        s.sh(std::string("truncate -s 2147483648 ") + file);  // sparse: no disk used
        expect_failure(s.run(), file, "2147483647");
    }
}

TEST(QzDProgram, AllocationFailureIsReported) {
#ifdef QZ_SANITIZED
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
    Scratch s;
    // The size is below the 2147483647-byte limit, so the run gets past that check and reaches the
    // allocation.
    s.sh(std::string("truncate -s 1000000000 ") + FRQ);  // sparse, 250 million counts
    s.write_words(fixture::RUN37_WORDS);
    // The shell counts this limit in KiB, about 205 MB of address space, far less than the 1 GB
    // histogram needs.
    expect_failure(s.run("", "ulimit -v 200000 &&"), FRQ, "allocate");
#endif
}

TEST(QzDProgram, StreamFaultsKeepTheBytesDecodedBeforeThem) {
    const Bytes run37 = fixture::le_bytes(fixture::RUN37_WORDS);
    struct Case {
        const char* what;
        std::vector<uint32_t> counts;
        Bytes stream;
        Bytes output;
        const char* reason;
    } cases[] = {
        {"stream cut before its last word", fixture::RUN37_COUNTS,
         Bytes(run37.begin(), run37.begin() + 26),
         Bytes(fixture::RUN37_OUTPUT.begin(), fixture::RUN37_OUTPUT.begin() + 31),
         "code stream ends early at position 31"},
        {"stream shorter than its start", fixture::RUN37_COUNTS, Bytes(8, 0), Bytes(),
         "code stream ends early at position 0"},
        {"first word not zero", fixture::RUN37_COUNTS, fixture::le_bytes({5, 0, 0}), Bytes(),
         "does not fit the histogram at position 0"},
        {"total falls to zero", {1, 0, 2}, fixture::le_bytes(fixture::REPEAT_A_WORDS), Bytes{'A'},
         "does not fit the histogram at position 1"},
    };
    // The position in each message equals the number of bytes kept: 31, 0, 0 and 1. The counts {1,
    // 0, 2} add up to their own number, 3, so they pass the check at load and the fault shows only
    // while decoding. The stream {5, 0, 0} is long enough to start, so it is refused for its
    // value, not its length.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        s.write_counts(c.counts);
        s.write(QZ, c.stream);
        Outcome o = s.run();
        expect_failure(o, QZ, c.reason);
        EXPECT_EQ(s.read(UQZ), c.output);
    }
}

}  // namespace
