// Golden runs of the built qz_d in scratch directories: exact output bytes,
// exit status, standard output and standard error, for complete runs and for
// every kind of bad input.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.h"

// A cross build runs the program through an emulator.
#ifndef QZ_D_RUNNER
#define QZ_D_RUNNER ""
#endif

namespace {

using Bytes = std::vector<uint8_t>;

const char* const FRQ = "book1bwt.frq";
const char* const QZ = "book1bwt.qz";
const char* const UQZ = "book1bwt.uqz";

struct Outcome {
    int status;
    std::string out, err;
};

class Scratch {
  public:
    Scratch() {
        char tmpl[] = "/tmp/qz_d_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~Scratch() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream f(path(name), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    void write_counts(const std::vector<uint32_t>& counts) const { write(FRQ, fixture::le_bytes(counts)); }
    void write_words(const std::vector<uint32_t>& words) const { write(QZ, fixture::le_bytes(words)); }

    bool exists(const std::string& name) const {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0;
    }
    Bytes read(const std::string& name) const {
        std::ifstream f(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }
    void sh(const std::string& command) const {
        ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + command).c_str()), 0) << command;
    }

    // Runs qz_d here; `prefix` may set limits before it starts.
    Outcome run(const std::string& args = "", const std::string& prefix = "") const {
        std::string cmd = "cd '" + dir_ + "' && " + prefix + " " QZ_D_RUNNER " '" QZ_D_PATH "' " + args + " >.out 2>.err";
        int raw = std::system(cmd.c_str());
        Outcome o;
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        Bytes out = read(".out"), err = read(".err");
        o.out.assign(out.begin(), out.end());
        o.err.assign(err.begin(), err.end());
        return o;
    }

  private:
    std::string dir_;
};

std::string progress(std::vector<uint32_t> positions) {
    std::string s;
    char buf[16];
    for (uint32_t p : positions) {
        std::snprintf(buf, sizeof buf, "\r%08X", p);
        s += buf;
    }
    return s;
}

// One line on standard error, naming the file.
void expect_failure(const Outcome& o, const std::string& file, const std::string& reason_part = "") {
    EXPECT_EQ(o.status, 1);
    std::string prefix = "qz_d: " + file + ": ";
    EXPECT_EQ(o.err.compare(0, prefix.size(), prefix), 0) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    if (!reason_part.empty()) {
        EXPECT_NE(o.err.find(reason_part), std::string::npos) << o.err;
    }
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

TEST(QzDProgram, TrailingBytesOnEitherInputChangeNothing) {
    for (int extra = 1; extra <= 3; extra++) {
        Scratch s;
        Bytes frq = fixture::le_bytes(fixture::RUN37_COUNTS), qz = fixture::le_bytes(fixture::RUN37_WORDS);
        for (int i = 0; i < extra; i++) frq.push_back(0xFF), qz.push_back(0xEE);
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
    s.write_words({0, 0x12345678, 0x9ABCDEF0});
    Outcome o = s.run();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(s.read(UQZ).size(), 5u);
}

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
        s.sh(std::string("ln -s /dev/full ") + UQZ);
        expect_failure(s.run(), UQZ, "No space");
    }
}

TEST(QzDProgram, InputsOver2147483647BytesAreRefused) {
    for (const char* file : {FRQ, QZ}) {
        Scratch s;
        s.write_counts(fixture::RUN37_COUNTS);
        s.write_words(fixture::RUN37_WORDS);
        s.sh(std::string("truncate -s 2147483648 ") + file);  // sparse: no disk used
        expect_failure(s.run(), file, "2147483647");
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
    const char* limit = QZ_D_RUNNER[0] ? "ulimit -v 500000 &&" : "ulimit -v 200000 &&";
    expect_failure(s.run("", limit), FRQ, "allocate");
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
