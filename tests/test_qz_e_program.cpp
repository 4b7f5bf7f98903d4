// Golden runs of the built qz_e: files it writes decode back through qz_d,
// its command line, and that a failure leaves no partial output behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <string>
#include <vector>

#include "corpus.h"
#include "fixtures.h"
#include "core/gap_model.h"
#include "scratch.h"

namespace {

using namespace scratch;

std::vector<std::string> listing(const Scratch& s) {
    std::vector<std::string> names;
    DIR* d = opendir(s.path("").c_str());
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != ".out" && name != ".err") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(QzEProgram, RoundTripsThroughBothPrograms) {
    std::vector<uint8_t> all_values(256 * 40);
    for (size_t i = 0; i < all_values.size(); i++) all_values[i] = uint8_t(i * 131 + i / 256);
    std::vector<uint8_t> run(20000, ' ');
    run[12345] = '!';
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"one value repeated", Bytes(9000, 0x00)},
        {"all 256 values", all_values},
        {"random bytes", corpus::random_bytes(30000, 256, 7)},
        {"English text", corpus::english()},
        {"BWT of English text", corpus::bwt(corpus::english())},
        {"a long run broken once", run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        s.write("input", c.data);
        Outcome e = s.run_e("input");
        ASSERT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.err, "");
        std::vector<uint32_t> expected_counts(c.data.size());
        histogram_of(c.data.data(), uint32_t(c.data.size()), expected_counts.data());
        EXPECT_EQ(s.read(FRQ), fixture::le_bytes(expected_counts));
        Outcome d = s.run();
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.out, e.out);  // the same progress text
        EXPECT_EQ(s.read(UQZ), c.data);
        EXPECT_EQ(listing(s), (std::vector<std::string>{FRQ, QZ, UQZ, "input"}));
    }
}

TEST(QzEProgram, EmptyInputGivesEmptyHistogramAndThreeZeroWords) {
    Scratch s;
    s.write("empty", {});
    Outcome o = s.run_e("empty");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(s.read(FRQ), Bytes());
    EXPECT_EQ(s.read(QZ), Bytes(12, 0));
}

TEST(QzEProgram, ProgressMatchesTheDecoders) {
    Scratch s;
    s.write("input", corpus::random_bytes(8193, 3, 5));
    Outcome o = s.run_e("input");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, progress({0, 4096, 8192}));
}

TEST(QzEProgram, CommandLine) {
    Scratch s;
    s.write("-dash", {'x', 'y'});
    struct Case {
        std::string args;
        int status;
        std::string out_part, err_part;
    } cases[] = {
        {"--help", 0, "Usage: qz_e", ""},
        {"-h", 0, "Usage: qz_e", ""},
        {"--version", 0, "qz_e ", ""},
        {"", 1, "", "qz_e: no INPUT given"},
        {"a b", 1, "", "qz_e: one INPUT at a time"},
        {"--frobnicate x", 1, "", "qz_e: unknown option '--frobnicate'"},
        {"-- -dash", 0, "\r00000000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome o = s.run_e(c.args);
        EXPECT_EQ(o.status, c.status);
        EXPECT_NE(o.out.find(c.out_part), std::string::npos) << o.out;
        EXPECT_NE(o.err.find(c.err_part), std::string::npos) << o.err;
        if (c.status == 0) {
            EXPECT_EQ(o.err, "");
        }
    }
}

TEST(QzEProgram, FailuresLeaveNoPartialOutput) {
    {
        Scratch s;
        expect_failure_of("qz_e", s.run_e("missing"), "missing", "No such file");
        EXPECT_EQ(listing(s), std::vector<std::string>{});
    }
    {
        Scratch s;
        s.sh("mkdir dir");
        expect_failure_of("qz_e", s.run_e("dir"), "dir", "");
        EXPECT_EQ(listing(s), std::vector<std::string>{"dir"});
    }
    {
        Scratch s;
        s.sh("truncate -s 536870912 big");  // one byte more than a histogram file can count
        expect_failure_of("qz_e", s.run_e("big"), "big", "536870911");
        EXPECT_EQ(listing(s), std::vector<std::string>{"big"});
    }
    {
        // The stream's final name is taken by a directory: the rename fails
        // and no temporary file stays behind.
        Scratch s;
        s.write("input", corpus::english());
        s.sh(std::string("mkdir ") + QZ);
        expect_failure_of("qz_e", s.run_e("input"), QZ, "");
        std::vector<std::string> left = listing(s);
        for (const std::string& name : left) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
    {
        // The histogram's final name is taken: the stream, already in place,
        // is removed again, so no new stream stands beside an old histogram.
        Scratch s;
        s.write("input", corpus::english());
        s.write(QZ, {1, 2, 3, 4});
        s.sh(std::string("mkdir ") + FRQ);
        expect_failure_of("qz_e", s.run_e("input"), FRQ, "");
        EXPECT_FALSE(s.exists(QZ));
        for (const std::string& name : listing(s)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

// A write that stops partway, whether the process is killed there (SIGXFSZ
// at the file size limit) or the write fails and qz_e reports it, touches
// only the temporary file: the previous outputs stay whole under their
// names. A temporary file left by a killed run does not block the next run.
TEST(QzEProgram, WriteStoppedPartwayLeavesThePreviousOutputs) {
    const Bytes old_frq(100, 'f'), old_qz(40, 'q');
    const Bytes input = corpus::random_bytes(2000, 16, 3);  // an 8000-byte histogram
    struct Case {
        const char* what;
        const char* prefix;
        bool killed;
    } cases[] = {
        {"killed at the size limit", "ulimit -f 4 &&", true},
        {"write fails at the size limit", "trap '' XFSZ; ulimit -f 4 &&", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        s.write("input", input);
        s.write(FRQ, old_frq);
        s.write(QZ, old_qz);
        Outcome o = s.run_program(QZ_E_PATH, "input", c.prefix);
        if (c.killed) {
            EXPECT_EQ(o.status, 128 + SIGXFSZ);
        } else {
            expect_failure_of("qz_e", o, FRQ, "too large");
            EXPECT_EQ(listing(s), (std::vector<std::string>{FRQ, QZ, "input"}));  // no temporary file left
        }
        EXPECT_EQ(s.read(FRQ), old_frq);
        EXPECT_EQ(s.read(QZ), old_qz);

        Outcome again = s.run_e("input");
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(s.run().status, 0);
        EXPECT_EQ(s.read(UQZ), input);
    }
}

}  // namespace
