// Golden runs of the built qz_e: files it writes decode back through qz_d,
// its command line, and that a failure leaves no partial output behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "codec/gap_model.h"
#include "corpus.h"
#include "fixtures.h"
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

// Each input's histogram is its own, qz_d decodes the stream back to it,
// both programs print the same progress, and nothing else is left behind.
TEST(QzEProgram, RoundTripsThroughBothPrograms) {
    std::vector<uint8_t> all_values(256 * 40);
    for (size_t i = 0; i < all_values.size(); i++) all_values[i] = uint8_t(i * 131 + i / 256);
    std::vector<uint8_t> run(20000, ' ');
    run[12345] = '!';
    const std::optional<Bytes> ANY_STREAM;
    struct Case {
        const char* what;
        Bytes data;
        std::optional<Bytes> stream;  // where only one stream can do
    } cases[] = {
        {"empty: the three starting words, all zero", {}, Bytes(12, 0)},
        {"one byte", {0x42}, ANY_STREAM},
        {"one value repeated", Bytes(9000, 0x00), ANY_STREAM},
        {"one position past a multiple of 4096", corpus::random_bytes(8193, 3, 5), ANY_STREAM},
        {"all 256 values", all_values, ANY_STREAM},
        {"random bytes", corpus::random_bytes(30000, 256, 7), ANY_STREAM},
        {"English text", corpus::english(), ANY_STREAM},
        {"BWT of English text", corpus::bwt(corpus::english()), ANY_STREAM},
        {"a long run broken once", run, ANY_STREAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t n = uint32_t(c.data.size());
        Scratch s;
        s.write("input", c.data);
        Outcome e = s.run_e("input");
        ASSERT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.out, progress_of_run(n));
        EXPECT_EQ(e.err, "");
        std::vector<uint32_t> expected_counts(n);
        histogram_of(c.data.data(), n, expected_counts.data());
        EXPECT_EQ(s.read(FRQ), fixture::le_bytes(expected_counts));
        if (c.stream) {
            EXPECT_EQ(s.read(QZ), *c.stream);
        }
        Outcome d = s.run();
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.out, e.out);
        EXPECT_EQ(d.err, "");
        EXPECT_EQ(s.read(UQZ), c.data);
        EXPECT_EQ(listing(s), (std::vector<std::string>{FRQ, QZ, UQZ, "input"}));
    }
}

// The help and the version go to standard output, a usage error is two
// fixed lines on standard error, and none of them writes a file; after "--"
// a name that starts with '-' is the INPUT.
TEST(QzEProgram, CommandLine) {
    const std::string HELP_FIRST_LINE = "Usage: qz_e [--] INPUT\n";
    const std::string TRY_HELP = "Try 'qz_e --help'.\n";
    const std::vector<std::string> UNTOUCHED = {"-dash"};
    struct Case {
        std::string args;
        int status;
        std::string out;  // for the help, how it starts
        std::string err;
        std::vector<std::string> files;
    } cases[] = {
        {"--help", 0, HELP_FIRST_LINE, "", UNTOUCHED},
        {"-h", 0, HELP_FIRST_LINE, "", UNTOUCHED},
        {"--version", 0, "qz_e " QZ_VERSION "\n", "", UNTOUCHED},
        {"-V", 0, "qz_e " QZ_VERSION "\n", "", UNTOUCHED},
        {"-V -dash", 0, "qz_e " QZ_VERSION "\n", "", UNTOUCHED},
        {"", 1, "", "qz_e: no INPUT given\n" + TRY_HELP, UNTOUCHED},
        {"a b", 1, "", "qz_e: one INPUT at a time\n" + TRY_HELP, UNTOUCHED},
        {"--frobnicate x", 1, "", "qz_e: unknown option '--frobnicate'\n" + TRY_HELP, UNTOUCHED},
        {"-dash", 1, "", "qz_e: unknown option '-dash'\n" + TRY_HELP, UNTOUCHED},
        {"-- --help", 1, "", "qz_e: --help: No such file or directory\n", UNTOUCHED},
        {"-- -dash", 0, progress({0}), "", {"-dash", FRQ, QZ}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("qz_e " + c.args);
        Scratch s;
        s.write("-dash", {'x', 'y'});
        Outcome o = s.run_e(c.args);
        EXPECT_EQ(o.status, c.status);
        if (c.out == HELP_FIRST_LINE) {
            EXPECT_EQ(o.out.compare(0, c.out.size(), c.out), 0) << o.out;
            EXPECT_TRUE(o.out.size() > c.out.size() && o.out.back() == '\n') << o.out;
        } else {
            EXPECT_EQ(o.out, c.out);
        }
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(listing(s), c.files);
    }
    // The help is one text, whichever way it is asked for.
    Scratch s;
    EXPECT_EQ(s.run_e("-h").out, s.run_e("--help").out);
}

TEST(QzEProgram, FailuresLeaveNoPartialOutput) {
    {
        Scratch s;
        expect_failure_of("qz_e", s.run_e("missing"), "missing", "No such file or directory");
        EXPECT_EQ(listing(s), std::vector<std::string>{});
    }
    {
        Scratch s;
        s.sh("mkdir dir");
        expect_failure_of("qz_e", s.run_e("dir"), "dir", ANY_REASON);
        EXPECT_EQ(listing(s), std::vector<std::string>{"dir"});
    }
    {
        Scratch s;
        s.sh("truncate -s 536870912 big");  // one byte more than a histogram file can count
        expect_failure_of("qz_e", s.run_e("big"), "big", "file is larger than 536870911 bytes");
        EXPECT_EQ(listing(s), std::vector<std::string>{"big"});
    }
    {
        // The stream's final name is taken by a directory: the rename fails
        // and no temporary file stays behind.
        Scratch s;
        s.write("input", corpus::english());
        s.sh(std::string("mkdir ") + QZ);
        expect_failure_of("qz_e", s.run_e("input"), QZ, "Is a directory");
        EXPECT_EQ(listing(s), (std::vector<std::string>{QZ, "input"}));
    }
    {
        // The histogram's final name is taken: the stream, already in place,
        // is removed again, so no new stream stands beside an old histogram.
        Scratch s;
        s.write("input", corpus::english());
        s.write(QZ, {1, 2, 3, 4});
        s.sh(std::string("mkdir ") + FRQ);
        expect_failure_of("qz_e", s.run_e("input"), FRQ, "Is a directory");
        EXPECT_EQ(listing(s), (std::vector<std::string>{FRQ, "input"}));
    }
}

// A write that stops partway at the file size limit touches only the
// temporary file, which is removed: the previous outputs stay whole under
// their names, and the next run (without the limit) writes them.
TEST(QzEProgram, WriteStoppedPartwayLeavesThePreviousOutputs) {
    const Bytes old_frq(100, 'f'), old_qz(40, 'q');
    const Bytes input = corpus::random_bytes(2000, 16, 3);  // an 8000-byte histogram
    // Whether or not the shell ignores SIGXFSZ for it, the program does: the
    // write fails with its message instead of the signal killing it.
    struct Case {
        const char* what;
        const char* prefix;
    } cases[] = {
        {"at the size limit", "ulimit -f 4 &&"},
        {"at the size limit, SIGXFSZ ignored", "trap '' XFSZ; ulimit -f 4 &&"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        s.write("input", input);
        s.write(FRQ, old_frq);
        s.write(QZ, old_qz);
        Outcome o = s.run_program(program_path(QZ_E_PATH), "input", c.prefix);
        expect_failure_of("qz_e", o, FRQ, "File too large");
        EXPECT_EQ(listing(s), (std::vector<std::string>{FRQ, QZ, "input"}));  // no temporary file left
        EXPECT_EQ(s.read(FRQ), old_frq);
        EXPECT_EQ(s.read(QZ), old_qz);

        Outcome again = s.run_e("input");
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(s.run().status, 0);
        EXPECT_EQ(s.read(UQZ), input);
    }
}

// The outputs get the mode a new file gets, 0666 less the umask, whatever
// the mode of the files they replace.
TEST(QzEProgram, OutputsTakeTheModeOfANewFile) {
    struct Case {
        const char* umask;
        mode_t mode;
    } cases[] = {{"022", 0644}, {"077", 0600}, {"002", 0664}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        Scratch s;
        s.write("input", corpus::english());
        s.write(FRQ, {1, 2, 3, 4});
        s.write(QZ, {1, 2, 3, 4});
        ASSERT_EQ(chmod(s.path(FRQ).c_str(), 0400), 0);
        ASSERT_EQ(chmod(s.path(QZ).c_str(), 0755), 0);
        Outcome o = s.run_program(program_path(QZ_E_PATH), "input", std::string("umask ") + c.umask + " &&");
        ASSERT_EQ(o.status, 0) << o.err;
        for (const char* name : {FRQ, QZ}) {
            struct stat st;
            ASSERT_EQ(stat(s.path(name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, c.mode) << name;
        }
    }
}

}  // namespace
