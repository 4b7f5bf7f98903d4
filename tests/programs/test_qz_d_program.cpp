// Golden runs of the built qz_d in scratch directories: exact output bytes,
// exit status, standard output and standard error, for complete runs (the
// shipped sample among them) and for every kind of bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/decode_run.h"
#include "fixtures.h"
#include "scratch.h"

namespace {

using namespace scratch;

void expect_failure(const Outcome& o, const std::string& file, const char* reason) {
    expect_failure_of("qz_d", o, file, reason);
}

// Bytes after the last whole count and after the last word the run needs
// are never read; any arguments are ignored; an existing output is
// replaced, never appended to.
TEST(QzDProgram, CompleteRunIsByteExact) {
    const Bytes frq = fixture::le_bytes(fixture::RUN37_COUNTS), qz = fixture::le_bytes(fixture::RUN37_WORDS);
    auto plus = [](Bytes bytes, const Bytes& extra) {
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes frq, qz;
        const char* args;
    } cases[] = {
        {"exact inputs", frq, qz, "--these arguments -are ignored"},
        {"1 byte more on the histogram, 9 on the stream", plus(frq, {0xFF}), plus(qz, {0xEE, 1, 2, 3, 4, 5, 6, 7, 8}),
         ""},
        {"2 more, 10 more", plus(frq, {0xFF, 0xFF}), plus(qz, {0xEE, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8}), ""},
        {"3 more, 11 more", plus(frq, {0xFF, 0xFF, 0xFF}), plus(qz, {0xEE, 0xEE, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        s.write(FRQ, c.frq);
        s.write(QZ, c.qz);
        s.write(UQZ, Bytes(100, 'x'));
        Outcome o = s.run(c.args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, progress({0}));
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(s.read(UQZ), fixture::RUN37_OUTPUT);
    }
}

// The shipped sample decodes to the bytes its checksum names.
TEST(QzDProgram, ShippedSampleMatchesItsChecksum) {
    const char* const SUM = "book1bwt.uqz.sha256";
    Scratch s;
    for (const char* name : {FRQ, QZ, SUM}) {
        Bytes bytes = read_file(std::string(QZ_SAMPLE_DIR "/") + name);
        ASSERT_FALSE(bytes.empty()) << QZ_SAMPLE_DIR "/" << name;
        s.write(name, bytes);
    }
    const Bytes sum = s.read(SUM);
    const std::string sum_line(sum.begin(), sum.end());
    ASSERT_EQ(sum_line.size(), 64 + 2 + std::string(UQZ).size() + 1) << sum_line;
    ASSERT_EQ(sum_line.substr(64), std::string("  ") + UQZ + "\n") << sum_line;

    Outcome o = s.run();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, progress_of_run(65536));
    EXPECT_EQ(s.read(UQZ).size(), 65536u);
    s.sh(std::string("sha256sum --check --status ") + SUM);
}

// Five first occurrences: only the last position renormalises, after its
// target is known, so a stream without the word it would read still
// decodes completely, to what the stream with that word decodes to.
TEST(QzDProgram, StreamMissingOnlyWordsReadAfterTheLastTargetIsComplete) {
    const std::vector<uint32_t> counts = {1, 1, 1, 1, 1};
    const Bytes whole = fixture::le_bytes({0, 0x12345678, 0x9ABCDEF0, 0x55555555});
    std::vector<uint32_t> consumed = counts;
    Bytes expected(counts.size());
    decode_result r = decode_run(consumed.data(), uint32_t(counts.size()), whole.data(), uint32_t(whole.size()),
                                 expected.data(), nullptr);
    ASSERT_EQ(r.status, DECODE_COMPLETE);
    ASSERT_EQ(r.stream_bytes_read, 16u);  // the last word is read

    Scratch s;
    s.write_counts(counts);
    s.write(QZ, Bytes(whole.begin(), whole.begin() + 12));
    Outcome o = s.run();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, progress({0}));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(s.read(UQZ), expected);
}

TEST(QzDProgram, ProgressEvery4096Positions) {
    auto up_to = [](uint32_t last) {
        std::vector<uint32_t> shown;
        for (uint32_t pos = 0; pos <= last; pos += 4096) shown.push_back(pos);
        return shown;
    };
    // From 0xA000 on, the digits include letters, in upper case.
    struct Case {
        uint32_t n;
        std::vector<uint32_t> shown;
    } cases[] = {{0, {}}, {1, {0}}, {4096, {0}}, {4097, {0, 4096}}, {8193, {0, 4096, 8192}}, {0xA001, up_to(0xA000)}};
    for (const Case& c : cases) {
        Scratch s;
        s.write_counts(fixture::repeat_counts(c.n));
        s.write_words(fixture::REPEAT_A_WORDS);
        Outcome o = s.run();
        EXPECT_EQ(o.status, 0) << c.n;
        EXPECT_EQ(o.out, progress(c.shown)) << c.n;
        EXPECT_EQ(o.err, "") << c.n;
        EXPECT_EQ(s.read(UQZ), Bytes(c.n, 'A')) << c.n;
    }
}

TEST(QzDProgram, EmptySequence) {
    // A histogram of 0 to 3 bytes has no counts; the stream may even be empty.
    for (int size = 0; size <= 3; size++) {
        Scratch s;
        s.write(FRQ, Bytes(size, 7));
        s.write(QZ, {});
        s.write(UQZ, Bytes(5, 'x'));
        Outcome o = s.run();
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(s.exists(UQZ));
        EXPECT_EQ(s.read(UQZ), Bytes());
    }
}

TEST(QzDProgram, MissingOrUnreadableInputLeavesAnExistingOutputAlone) {
    const Bytes previous(9, 'p');
    std::vector<uint32_t> short_by_one = fixture::RUN37_COUNTS;
    short_by_one[36] = 0;
    const std::vector<uint32_t> wraps_to_n = {0xFFFFFFFF, 3};
    struct Case {
        const char* what;
        bool histogram, stream;
        std::vector<uint32_t> counts;
        const char* file;
        const char* reason;
    } cases[] = {
        {"no histogram", false, true, fixture::RUN37_COUNTS, FRQ, "No such file or directory"},
        {"no code stream", true, false, fixture::RUN37_COUNTS, QZ, "No such file or directory"},
        // Rejected at load: the missing stream is never looked for.
        {"counts add up to 36", true, false, short_by_one, FRQ, "gap counts add up to 36, not to the 37 positions"},
        {"32-bit sum wraps to N", true, true, wraps_to_n, FRQ,
         "gap counts add up to 4294967298, not to the 2 positions"},
    };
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
        expect_failure(s.run(), FRQ, ANY_REASON);
    }
    {
        // The output is created before the stream is read, so it is left empty.
        Scratch s;
        s.write_counts(fixture::RUN37_COUNTS);
        s.sh(std::string("mkdir ") + QZ);
        s.write(UQZ, Bytes(9, 'p'));
        expect_failure(s.run(), QZ, ANY_REASON);
        EXPECT_EQ(s.read(UQZ), Bytes());
    }
}

TEST(QzDProgram, OutputThatCannotBeCreatedOrWritten) {
    {
        Scratch s;
        s.write_counts(fixture::RUN37_COUNTS);
        s.write_words(fixture::RUN37_WORDS);
        s.sh(std::string("mkdir ") + UQZ);
        expect_failure(s.run(), UQZ, "Is a directory");
    }
    {
        Scratch s;
        s.write_counts(fixture::RUN37_COUNTS);
        s.write_words(fixture::RUN37_WORDS);
        s.sh(std::string("ln -s /dev/full ") + UQZ);
        expect_failure(s.run(), UQZ, "No space left on device");
    }
}

TEST(QzDProgram, InputsOver2147483647BytesAreRefused) {
    for (const char* file : {FRQ, QZ}) {
        Scratch s;
        s.write_counts(fixture::RUN37_COUNTS);
        s.write_words(fixture::RUN37_WORDS);
        s.sh(std::string("truncate -s 2147483648 ") + file);  // sparse: no disk used
        expect_failure(s.run(), file, "file is larger than 2147483647 bytes");
    }
}

TEST(QzDProgram, AllocationFailureIsReported) {
#ifdef QZ_SANITIZED
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
    Scratch s;
    s.sh(std::string("truncate -s 1000000000 ") + FRQ);  // sparse, 250 million counts
    s.write_words(fixture::RUN37_WORDS);
    // Under an emulator the limit covers the emulator too, whose code buffer
    // alone takes 128 MiB; either limit is far below the 1 GB the counts need.
    const char* limit = QZ_RUNNER[0] ? "ulimit -v 500000 &&" : "ulimit -v 200000 &&";
    expect_failure(s.run("", limit), FRQ, "cannot allocate 1000000000 bytes");
#endif
}

TEST(QzDProgram, StreamFaultsKeepTheBytesDecodedBeforeThem) {
    const Bytes run37 = fixture::le_bytes(fixture::RUN37_WORDS);
    const Bytes repeat_a = fixture::le_bytes(fixture::REPEAT_A_WORDS);
    const std::vector<uint32_t> falls_to_zero = {1, 0, 2};
    struct Case {
        const char* what;
        std::vector<uint32_t> counts;
        Bytes stream;
        Bytes output;
        const char* reason;
    } cases[] = {
        {"stream cut before its last word", fixture::RUN37_COUNTS, Bytes(run37.begin(), run37.begin() + 26),
         Bytes(fixture::RUN37_OUTPUT.begin(), fixture::RUN37_OUTPUT.begin() + 31),
         "code stream ends early at position 31"},
        {"stream shorter than its start", fixture::RUN37_COUNTS, Bytes(8, 0), Bytes(),
         "code stream ends early at position 0"},
        // The missing words decide first, whatever the target from the words
        // that are there would be.
        {"shorter than its start, first word not zero", fixture::RUN37_COUNTS, fixture::le_bytes({5, 0}), Bytes(),
         "code stream ends early at position 0"},
        {"first word not zero", fixture::RUN37_COUNTS, fixture::le_bytes({5, 0, 0}), Bytes(),
         "code stream does not fit the histogram at position 0"},
        {"total falls to zero", falls_to_zero, repeat_a, Bytes{'A'},
         "code stream does not fit the histogram at position 1"},
    };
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
