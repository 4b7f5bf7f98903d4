// Golden runs of the built qz: what each option does to the files of a
// scratch directory, the exit status and the messages, and that no
// half-made output is ever left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "qzfile/container.h"
#include "scratch.h"

namespace {

using namespace scratch;

const std::string TEXT = [] {
    std::vector<uint8_t> b = corpus::english();
    return std::string(b.begin(), b.end());
}();
const std::string RANDOM = [] {
    std::vector<uint8_t> b = corpus::random_bytes(3000, 256, 11);
    return std::string(b.begin(), b.end());
}();

// Under the cross build's emulator a second thread never starts (a
// program that only starts one and waits on a condition variable spins
// for ever there), and qz starts them for its blocks and its progress: its
// golden runs skip there, saying so.
#define SKIP_UNDER_EMULATOR() \
    if (QZ_RUNNER[0]) GTEST_SKIP() << "threads do not start under the emulator"

// The program as a shell command, for the steps that set a case up.
std::string qz_command() { return std::string(QZ_RUNNER) + " '" + program_path(QZ_PATH) + "'"; }

Outcome run_qz(const Scratch& s, const std::string& args) { return s.run_program(program_path(QZ_PATH), args, ""); }

std::string read_text(const Scratch& s, const std::string& name) {
    Bytes b = s.read(name);
    return std::string(b.begin(), b.end());
}

// What qz -dc makes of a file; a failure to decode fails the test.
std::string decoded(const Scratch& s, const std::string& name) {
    Outcome o = run_qz(s, "-dc '" + name + "'");
    EXPECT_EQ(o.status, 0) << name << ": " << o.err;
    return o.out;
}

// The helper files of these runs are left out; everything else, and a
// temporary file above all, is listed.
std::vector<std::string> listing(const Scratch& s) {
    static const std::set<std::string> HELPERS = {".", "..", ".out", ".err", ".seen", ".status"};
    std::vector<std::string> names;
    DIR* d = opendir(s.path("").c_str());
    while (dirent* e = readdir(d))
        if (!HELPERS.count(e->d_name)) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

enum Match {
    EXACT,
    STARTS_WITH,
    DECODES_TO,  // qz -d makes the text of it
};
struct Expect {
    Match match;
    std::string text;
};
Expect exact(const std::string& text) { return {EXACT, text}; }
Expect starts_with(const std::string& text) { return {STARTS_WITH, text}; }
Expect decodes_to(const std::string& text) { return {DECODES_TO, text}; }
const Expect NOTHING = exact("");

void check_text(const Scratch& s, const char* stream, const std::string& got, const Expect& e) {
    SCOPED_TRACE(stream);
    switch (e.match) {
        case EXACT:
            EXPECT_EQ(got, e.text);
            break;
        case STARTS_WITH:
            EXPECT_EQ(got.substr(0, e.text.size()), e.text) << got;
            break;
        case DECODES_TO:
            s.write(".decode", Bytes(got.begin(), got.end()));
            EXPECT_EQ(decoded(s, ".decode"), e.text);
            std::remove(s.path(".decode").c_str());
            break;
    }
}

// The files a case starts from, by name.
std::string fixture_bytes(const std::string& name) {
    if (name == "a") return TEXT;
    if (name == "b") return RANDOM;
    if (name == "a.qz") return "old";
    ADD_FAILURE() << "no fixture named " << name;
    return "";
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
        size_t end = text.find(' ', at);
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// The command line, one row a behaviour. `before` names the files made
// first (a: English text, b: random bytes, a.qz: "old"); `prep` then runs
// in the directory, with @qz standing for the program. `after` lists every
// file left in the directory: NAME holds its bytes from before, NAME<X is
// a qz file that decodes to X's, NAME= is as prep left it, NAME/ is a
// directory.
TEST(QzProgram, CommandLineGoldenRuns) {
    SKIP_UNDER_EMULATOR();
    const std::string TRUNCATED = std::string("qz: a.qz: ") + qz_status_string(QZ_TRUNCATED) + "\n";
    struct Row {
        const char* what;
        std::string before, prep, args;
        int status;
        Expect out, err;
        std::string after;
    } rows[] = {
        {"FILE to FILE.qz, FILE kept", "a", "", "a", 0, NOTHING, NOTHING, "a a.qz<a"},
        {"-d: FILE.qz to FILE", "a", "@qz --rm a", "-d a.qz", 0, NOTHING, NOTHING, "a a.qz="},
        {"-c: to standard output", "a", "", "-c a", 0, decodes_to(TEXT), NOTHING, "a"},
        {"-dc combined", "a", "@qz --rm a", "-dc a.qz", 0, exact(TEXT), NOTHING, "a.qz="},
        {"-c with two FILEs: one qz file after the other", "a b", "", "-c a b", 0, decodes_to(TEXT + RANDOM), NOTHING,
         "a b"},
        {"no FILE: a pipe in, a pipe out", "a", "", "< a", 0, decodes_to(TEXT), NOTHING, "a"},
        {"-d - from a pipe", "a", "@qz < a > c", "-d - < c", 0, exact(TEXT), NOTHING, "a c="},
        {"--rm removes FILE once FILE.qz is in place", "a", "", "--rm a", 0, NOTHING, NOTHING, "a.qz<a"},
        {"-k after --rm keeps FILE", "a", "", "--rm -k a", 0, NOTHING, NOTHING, "a a.qz<a"},
        {"an existing output is refused", "a a.qz", "", "a", 1, NOTHING,
         exact("qz: a.qz: already exists; not overwritten\n"), "a a.qz"},
        {"-f overwrites it", "a a.qz", "", "-f a", 0, NOTHING, NOTHING, "a a.qz<a"},
        {"-t on a sound file", "a", "@qz --rm a", "-t a.qz", 0, NOTHING, NOTHING, "a.qz="},
        {"-t on a truncated file", "a", "@qz --rm a && truncate -s -1 a.qz", "-t a.qz", 1, NOTHING, exact(TRUNCATED),
         "a.qz="},
        {"-d on a truncated file leaves no output", "a", "@qz --rm a && truncate -s -1 a.qz", "-d a.qz", 1, NOTHING,
         exact(TRUNCATED), "a.qz="},
        {"-t --rm keeps FILE.qz", "a", "@qz --rm a", "-t --rm a.qz", 0, NOTHING, NOTHING, "a.qz="},
        {"-t writes nothing to standard output", "a", "@qz --rm a", "-tc a.qz", 0, NOTHING, NOTHING, "a.qz="},
        {"-t from a pipe writes nothing either", "a", "@qz --rm a", "-t < a.qz", 0, NOTHING, NOTHING, "a.qz="},
        {"-t -v: an OK line", "a", "@qz --rm a", "-t -v a.qz", 0, NOTHING, exact("a.qz: OK\n"), "a.qz="},
        {"-t -v from a pipe", "a", "@qz --rm a", "-tv < a.qz", 0, NOTHING, exact("(stdin): OK\n"), "a.qz="},
        {"-t -v on a truncated file: the failure alone", "a", "@qz --rm a && truncate -s -1 a.qz", "-tv a.qz", 1,
         NOTHING, exact(TRUNCATED), "a.qz="},
        {"-c --rm keeps FILE", "a", "", "-c --rm a", 0, decodes_to(TEXT), NOTHING, "a"},
        {"-dc --rm keeps FILE.qz", "a", "@qz --rm a", "-dc --rm a.qz", 0, exact(TEXT), NOTHING, "a.qz="},
        {"an output that cannot be put in place: FILE kept", "a", "mkdir a.qz && touch a.qz/x", "-f --rm a", 1, NOTHING,
         exact("qz: a.qz: Is a directory\n"), "a a.qz/"},
        {"-q after -v: no summary", "a", "", "-vq a", 0, NOTHING, NOTHING, "a a.qz<a"},
        {"several FILEs, one missing: the others done, status 1", "a b", "", "a c b", 1, NOTHING,
         exact("qz: c: No such file or directory\n"), "a a.qz<a b b.qz<b"},
        {"a directory as FILE", "", "mkdir d", "d", 1, NOTHING,
         exact("qz: d: is a directory, not a regular file; ignored\n"), "d/"},
        {"unknown option", "a", "", "-kx a", 2, NOTHING, exact("qz: unknown option '-x'\nTry 'qz --help'.\n"), "a"},
        {"-B out of range", "a", "", "-B 1023 a", 2, NOTHING, starts_with("qz: block size must be 1K to "), "a"},
        {"-B not a size", "a", "", "--block-size=1G a", 2, NOTHING, starts_with("qz: block size must be 1K to "), "a"},
        {"-T at its limit", "a", "", "-T 1024 a", 0, NOTHING, NOTHING, "a a.qz<a"},
        {"-T not a count", "a", "", "-T -1 a", 2, NOTHING,
         exact("qz: thread count must be 0 to 1024, not '-1'\nTry 'qz --help'.\n"), "a"},
        {"-d on a name without .qz", "a", "", "-d a", 1, NOTHING, exact("qz: a: unknown suffix; ignored\n"), "a"},
        {"-h", "", "", "-h", 0, starts_with("Usage: qz [OPTION]... [FILE]...\n"), NOTHING, ""},
        {"-V", "", "", "--version", 0, starts_with("qz "), NOTHING, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        for (const std::string& name : words(row.before)) {
            std::string bytes = fixture_bytes(name);
            s.write(name, Bytes(bytes.begin(), bytes.end()));
        }
        if (!row.prep.empty()) s.sh(replace_all(row.prep, "@qz", qz_command()));
        std::vector<std::pair<std::string, std::string>> prepared;
        for (const std::string& name : listing(s))
            if (!s.exists(name + "/.")) prepared.push_back({name, read_text(s, name)});

        Outcome o = run_qz(s, row.args);
        EXPECT_EQ(o.status, row.status) << o.err;
        check_text(s, "standard output", o.out, row.out);
        check_text(s, "standard error", o.err, row.err);
        if (row.status == 2) {
            const std::string HINT = "\nTry 'qz --help'.\n";
            EXPECT_EQ(o.err.substr(o.err.size() - std::min(o.err.size(), HINT.size())), HINT);
        }

        std::vector<std::string> expected_names;
        for (const std::string& entry : words(row.after)) {
            SCOPED_TRACE(entry);
            size_t mark = entry.find_first_of("<=/");
            std::string name = entry.substr(0, mark);
            expected_names.push_back(name);
            if (mark == std::string::npos) {
                EXPECT_EQ(read_text(s, name), fixture_bytes(name));
            } else if (entry[mark] == '<') {
                EXPECT_EQ(decoded(s, name), fixture_bytes(entry.substr(mark + 1)));
            } else if (entry[mark] == '=') {
                auto p = std::find_if(prepared.begin(), prepared.end(),
                                      [&](const std::pair<std::string, std::string>& f) { return f.first == name; });
                ASSERT_NE(p, prepared.end());
                EXPECT_EQ(read_text(s, name), p->second);
            } else {
                EXPECT_TRUE(s.exists(name + "/."));
            }
        }
        std::sort(expected_names.begin(), expected_names.end());
        EXPECT_EQ(listing(s), expected_names);
    }
}

// The options that name, route and set up a run: -S, -o, -z, QZ_OPT and
// the program's names, in rows as above with two more columns: the name qz
// is run under (a link to it beside the scratch directory) and the
// environment it starts with. In `after`, NAME>X also holds X's bytes.
TEST(QzProgram, NamesRoutesAndDefaultOptions) {
    SKIP_UNDER_EMULATOR();
    Scratch links;
    for (const char* name : {"unqz", "qzcat"}) links.sh("ln -s '" + program_path(QZ_PATH) + "' " + name);
    const std::string HINT = "Try 'qz --help'.\n";
    struct Row {
        const char* what;
        std::string program, env, before, prep, args;
        int status;
        Expect out, err;
        std::string after;
    } rows[] = {
        {"-S: FILE to FILE.SUF", "qz", "", "a", "", "-S .z a", 0, NOTHING, NOTHING, "a a.z<a"},
        {"--suffix with -d: FILE.SUF to FILE", "qz", "", "a", "@qz --rm -S .z a", "-d --suffix=.z a.z", 0, NOTHING,
         NOTHING, "a>a a.z="},
        {"-d -S: a name without that suffix", "qz", "", "a", "@qz a", "-d -S .z a.qz", 1, NOTHING,
         exact("qz: a.qz: unknown suffix; ignored\n"), "a a.qz<a"},
        {"-S empty", "qz", "", "a", "", "-S '' a", 2, NOTHING,
         exact("qz: suffix must be one or more characters without '/', not ''\n" + HINT), "a"},
        {"-S with a slash", "qz", "", "a", "", "--suffix=x/y a", 2, NOTHING,
         exact("qz: suffix must be one or more characters without '/', not 'x/y'\n" + HINT), "a"},
        {"-o FILE", "qz", "", "a", "", "-o c.qz a", 0, NOTHING, NOTHING, "a c.qz<a"},
        {"-o with -d takes any name", "qz", "", "a", "@qz -o c a", "-d -o e c", 0, NOTHING, NOTHING, "a c<a e>a"},
        {"-o from standard input; --rm removes nothing", "qz", "", "a", "", "--rm -o c.qz < a", 0, NOTHING, NOTHING,
         "a c.qz<a"},
        {"-o - is standard output", "qz", "", "a", "", "-o - a", 0, decodes_to(TEXT), NOTHING, "a"},
        {"-c after -o writes standard output", "qz", "", "a", "", "-o c.qz -c a", 0, decodes_to(TEXT), NOTHING, "a"},
        {"-c after -o: two FILEs to standard output", "qz", "", "a b", "", "-o c -c a b", 0, decodes_to(TEXT + RANDOM),
         NOTHING, "a b"},
        {"-o with two FILEs", "qz", "", "a b", "", "-o c a b", 2, NOTHING,
         exact("qz: -o names one output, and 2 FILEs are given: 'c'\n" + HINT), "a b"},
        {"-o onto an existing file", "qz", "", "a b", "", "-o b a", 1, NOTHING,
         exact("qz: b: already exists; not overwritten\n"), "a b"},
        {"-o naming its input, even with -f", "qz", "", "a", "", "-f --rm -o a a", 1, NOTHING,
         exact("qz: a: is the input too; not overwritten\n"), "a"},
        {"-o naming standard input's file", "qz", "", "a", "", "-f -o a < a", 1, NOTHING,
         exact("qz: a: is the input too; not overwritten\n"), "a"},
        {"-z after -d compresses", "qz", "", "a", "", "-d -z a", 0, NOTHING, NOTHING, "a a.qz<a"},
        {"QZ_OPT before the command line", "qz", "QZ_OPT=' -S  .z\t-c '", "a", "", "a", 0, decodes_to(TEXT), NOTHING,
         "a"},
        {"the command line after QZ_OPT", "qz", "QZ_OPT=-d", "a", "", "-z a", 0, NOTHING, NOTHING, "a a.qz<a"},
        {"QZ_OPT with a name", "qz", "QZ_OPT='-k b'", "a b", "", "a", 2, NOTHING,
         exact("qz: QZ_OPT: holds options only, not 'b'\n" + HINT), "a b"},
        {"QZ_OPT with an unknown option", "qz", "QZ_OPT=-kx", "a", "", "a", 2, NOTHING,
         exact("qz: QZ_OPT: unknown option '-x'\n" + HINT), "a"},
        {"QZ_OPT with a bad block size", "qz", "QZ_OPT='-B 5M'", "a", "", "a", 2, NOTHING,
         starts_with("qz: QZ_OPT: block size must be 1K to "), "a"},
        {"unqz is qz -d", "unqz", "", "a", "@qz --rm a", "a.qz", 0, NOTHING, NOTHING, "a>a a.qz="},
        {"unqz on a name without .qz", "unqz", "", "a", "", "a", 1, NOTHING, exact("qz: a: unknown suffix; ignored\n"),
         "a"},
        {"qzcat is qz -dc", "qzcat", "", "a", "@qz --rm a", "a.qz", 0, exact(TEXT), NOTHING, "a.qz="},
        {"qzcat from a pipe", "qzcat", "", "a", "@qz a", "< a.qz", 0, exact(TEXT), NOTHING, "a a.qz="},
        {"-z makes qzcat compress", "qzcat", "", "a", "", "-z a", 0, decodes_to(TEXT), NOTHING, "a"},
        {"a level takes no argument", "qz", "", "a", "", "--fast=2 a", 2, NOTHING,
         exact("qz: takes no argument: '--fast'\n" + HINT), "a"},
        {"-0 is no level", "qz", "", "a", "", "-0 a", 2, NOTHING, exact("qz: unknown option '-0'\n" + HINT), "a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        for (const std::string& name : words(row.before)) {
            std::string bytes = fixture_bytes(name);
            s.write(name, Bytes(bytes.begin(), bytes.end()));
        }
        if (!row.prep.empty()) s.sh(replace_all(row.prep, "@qz", qz_command()));
        std::vector<std::pair<std::string, std::string>> prepared;
        for (const std::string& name : listing(s)) prepared.push_back({name, read_text(s, name)});

        std::string program = row.program == "qz" ? program_path(QZ_PATH) : links.path(row.program);
        Outcome o = s.run_program(program, row.args, row.env);
        EXPECT_EQ(o.status, row.status) << o.err;
        check_text(s, "standard output", o.out, row.out);
        check_text(s, "standard error", o.err, row.err);

        std::vector<std::string> expected_names;
        for (const std::string& entry : words(row.after)) {
            SCOPED_TRACE(entry);
            size_t mark = entry.find_first_of("<=>");
            std::string name = entry.substr(0, mark);
            expected_names.push_back(name);
            if (mark == std::string::npos || entry[mark] == '>') {
                EXPECT_EQ(read_text(s, name), fixture_bytes(mark == std::string::npos ? name : entry.substr(mark + 1)));
            } else if (entry[mark] == '<') {
                EXPECT_EQ(decoded(s, name), fixture_bytes(entry.substr(mark + 1)));
            } else {
                auto p = std::find_if(prepared.begin(), prepared.end(),
                                      [&](const std::pair<std::string, std::string>& f) { return f.first == name; });
                ASSERT_NE(p, prepared.end());
                EXPECT_EQ(read_text(s, name), p->second);
            }
        }
        std::sort(expected_names.begin(), expected_names.end());
        EXPECT_EQ(listing(s), expected_names);
    }

    // Standard input has no mode to give: -o's file takes a new file's.
    Scratch s;
    s.write("a", Bytes(TEXT.begin(), TEXT.end()));
    ASSERT_EQ(s.run_program(program_path(QZ_PATH), "-o c.qz", "cat a |").status, 0);
    mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(s.path("c.qz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// A level is its block size: -N writes, byte for byte, what -B of that
// size does, and of -B and a level the last one given counts. The input
// is longer than the largest block, so that every level's file differs.
TEST(QzProgram, LevelsAreBlockSizes) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    const Bytes INPUT = corpus::random_bytes(4160u << 10, 32, 23);
    s.write("m", INPUT);
    struct Same {
        const char *level, *block_size;
    } same[] = {{"-1", "256K"},   {"--fast", "256K"}, {"-2", "512K"},    {"-3", "1M"},    {"-4", "1536K"},
                {"-5", "2M"},     {"-6", "2560K"},    {"-7", "3M"},      {"-8", "3584K"}, {"-9", "4M"},
                {"--best", "4M"}, {"-B 1M -9", "4M"}, {"-9 -B 1M", "1M"}};
    std::map<std::string, std::string> by_size;
    std::set<std::string> distinct;
    for (const Same& c : same) {
        SCOPED_TRACE(c.level);
        Outcome by_level = run_qz(s, std::string(c.level) + " -c m");
        ASSERT_EQ(by_level.status, 0) << by_level.err;
        if (!by_size.count(c.block_size)) {
            Outcome o = run_qz(s, std::string("-B ") + c.block_size + " -c m");
            ASSERT_EQ(o.status, 0) << o.err;
            by_size[c.block_size] = o.out;
        }
        EXPECT_TRUE(by_level.out == by_size[c.block_size]);
        distinct.insert(by_level.out);
    }
    EXPECT_EQ(distinct.size(), 9u);  // one file a level
    for (const char* size : {"256K", "4M"}) {
        SCOPED_TRACE(size);
        s.write("m.qz", Bytes(by_size[size].begin(), by_size[size].end()));
        EXPECT_TRUE(decoded(s, "m.qz") == std::string(INPUT.begin(), INPUT.end()));
    }
}

// tar runs its compressor with options of the user's: `tar -I 'qz -9'`
// makes an archive that tar -I qz reads back.
TEST(QzProgram, TarRunsQzWithALevel) {
    SKIP_UNDER_EMULATOR();
    if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar";
    Scratch s;
    s.write("a", Bytes(TEXT.begin(), TEXT.end()));
    s.write("b", Bytes(RANDOM.begin(), RANDOM.end()));
    const std::string QZ = program_path(QZ_PATH);
    s.sh("tar -I '" + QZ + " -9' -cf x.tar.qz a b && mkdir o && tar -I '" + QZ + "' -xf x.tar.qz -C o");
    EXPECT_EQ(run_qz(s, "-t x.tar.qz").status, 0);
    EXPECT_EQ(read_text(s, "o/a"), TEXT);
    EXPECT_EQ(read_text(s, "o/b"), RANDOM);
}

// --help: every option, on one screen of 24 lines of at most 80 columns,
// under the three headings.
TEST(QzProgram, HelpFitsOneScreen) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    Outcome o = run_qz(s, "--help");
    ASSERT_EQ(o.status, 0);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = o.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(o.out.substr(at, end - at));
    EXPECT_LE(lines.size(), 24u);
    for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
    for (const char* shown : {"Operation modes:\n",
                              "Operation modifiers:\n",
                              "Other options:\n",
                              "-z, --compress",
                              "-d, --decompress",
                              "-t, --test",
                              "-l, --list",
                              "--analyze",
                              "--json",
                              "--plot DIR",
                              "-c, --stdout",
                              "-o FILE",
                              "-k, --keep",
                              "--rm",
                              "-f, --force",
                              "-r, --recursive",
                              "-S, --suffix=.SUF",
                              "-1 .. -9",
                              "--fast",
                              "--best",
                              "-B, --block-size=SIZE",
                              "-T, --threads=N",
                              "-v, --verbose",
                              "-q, --quiet",
                              "-h, --help",
                              "-V, --version",
                              "QZ_OPT",
                              "unqz",
                              "qzcat"})
        EXPECT_NE(o.out.find(shown), std::string::npos) << shown;
}

// A changed byte in the middle of a block: -t and -d both fail with one
// line naming the file, and -d leaves nothing, as the block is checked
// before any of it is written.
TEST(QzProgram, DamagedBlockIsNeverWritten) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    s.write("a", Bytes(TEXT.begin(), TEXT.end()));
    s.sh(qz_command() + " --rm a");
    Bytes damaged = s.read("a.qz");
    damaged[damaged.size() / 2] ^= 0x55;
    s.write("a.qz", damaged);
    for (const char* args : {"-t a.qz", "-d a.qz", "-dc a.qz"}) {
        SCOPED_TRACE(args);
        Outcome o = run_qz(s, args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.substr(0, 10), "qz: a.qz: ") << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        EXPECT_EQ(listing(s), std::vector<std::string>{"a.qz"});
    }
}

std::string bits_per_byte(uint64_t compressed, uint64_t original) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", 8.0 * double(compressed) / double(original));
    return text;
}

uint64_t size_of(const Scratch& s, const std::string& name) { return s.read(name).size(); }

// "NAME: FROM -> TO bytes (B bits/byte)", the line -v prints for a file.
std::string summary_line(const std::string& name, uint64_t from, uint64_t to, uint64_t compressed, uint64_t original) {
    return name + ": " + std::to_string(from) + " -> " + std::to_string(to) + " bytes (" +
           bits_per_byte(compressed, original) + " bits/byte)";
}

// -v with standard error not a terminal: the summary and nothing else,
// compressed -> original for -d.
TEST(QzProgram, VerboseEndsWithTheSummary) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    s.write("a", Bytes(TEXT.begin(), TEXT.end()));
    Outcome c = run_qz(s, "-v a");
    ASSERT_EQ(c.status, 0) << c.err;
    const uint64_t n = TEXT.size(), z = size_of(s, "a.qz");
    EXPECT_EQ(c.err, summary_line("a", n, z, z, n) + "\n");

    s.sh("rm a");
    Outcome d = run_qz(s, "-dv a.qz");
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, summary_line("a.qz", z, n, z, n) + "\n");
    EXPECT_EQ(read_text(s, "a"), TEXT);
}

// The columns of the pseudo-terminals the terminal runs are given.
constexpr int TERMINAL_COLUMNS = 80;

// Runs the shell command `command` in the scratch directory, @qz standing
// for the program, with its standard input, output and error on a new
// pseudo-terminal of TERMINAL_COLUMNS columns, as at a user's terminal.
// Returns its status and everything it wrote there.
Outcome run_on_terminal(const Scratch& s, const std::string& command) {
    Outcome o{-1, "", ""};
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return o;
    }
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = TERMINAL_COLUMNS;
    ioctl(master, TIOCSWINSZ, &size);
    std::string slave = ptsname(master);
    std::string shell = "cd '" + s.path("") + "' && " + replace_all(command, "@qz", qz_command());
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0) _exit(127);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        close(master);
        execl("/bin/sh", "sh", "-c", shell.c_str(), (char*)nullptr);
        _exit(127);
    }
    // Once the last holder of the terminal has gone, reading it fails.
    char buf[4096];
    ssize_t got;
    while ((got = read(master, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) o.out.append(buf, size_t(got));
    close(master);
    int raw;
    waitpid(pid, &raw, 0);
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return o;
}

// What a terminal of TERMINAL_COLUMNS columns shows after `transcript`:
// its lines, each without its trailing spaces, and no empty lines at the
// end. A carriage return goes back to the start of the line, a newline
// down one, and a character written past the last column wraps.
std::string screen(const std::string& transcript) {
    std::vector<std::string> lines(1);
    size_t row = 0, column = 0;
    for (char c : transcript) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.resize(std::max(lines.size(), ++row + 1));
        } else {
            if (column == size_t(TERMINAL_COLUMNS)) {
                column = 0;
                lines.resize(std::max(lines.size(), ++row + 1));
            }
            std::string& line = lines[row];
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    std::string shown;
    for (std::string& line : lines) shown += line.erase(line.find_last_not_of(' ') + 1) + "\n";
    return shown.erase(shown.find_last_not_of('\n') + 1);
}

// At a terminal: the progress line is drawn as a file starts and erased
// when it is done, leaving the screen as it was; -v leaves the summary,
// -t -v the OK line, -q writes nothing, and a failure leaves its line
// alone. `drawn` is a piece of the progress line the terminal must have
// been sent; null, nothing at all may be sent.
TEST(QzProgram, TerminalProgressErasesItself) {
    SKIP_UNDER_EMULATOR();
    std::string summary_a, summary_a_qz;
    {
        Scratch s;
        s.write("a", Bytes(TEXT.begin(), TEXT.end()));
        s.sh(qz_command() + " a");
        const uint64_t n = TEXT.size(), z = size_of(s, "a.qz");
        summary_a = summary_line("a", n, z, z, n);
        summary_a_qz = summary_line("a.qz", z, n, z, n);
    }
    const std::string LONG(150, 'n');
    struct Row {
        const char* what;
        std::string prep, command;
        int status;
        const char* drawn;
        std::string screen;
    } rows[] = {
        {"compress: a percentage", "", "@qz a", 0, "%    ", ""},
        {"decompress", "@qz --rm a", "@qz -d a.qz", 0, "MB/s  a.qz", ""},
        {"test", "@qz --rm a", "@qz -t a.qz", 0, "MB/s  a.qz", ""},
        {"several files, one line each in turn", "cp a b", "@qz a b", 0, "MB/s  b", ""},
        {"from a pipe: megabytes, not a percentage", "", "cat a | @qz > a.qz", 0, " MB  ", ""},
        {"-v: the summary", "", "@qz -v a", 0, "MB/s  a", summary_a},
        {"-d -v: the summary", "@qz --rm a", "@qz -dv a.qz", 0, "MB/s  a.qz", summary_a_qz},
        {"-t -v: OK", "@qz --rm a", "@qz -t -v a.qz", 0, "MB/s  a.qz", "a.qz: OK"},
        {"-q: nothing at all", "", "@qz -q a", 0, nullptr, ""},
        {"-v -q: nothing either", "", "@qz -vq a", 0, nullptr, ""},
        {"a failure: its line alone", "@qz --rm a && truncate -s -1 a.qz", "@qz -t a.qz", 1, "MB/s  a.qz",
         std::string("qz: a.qz: ") + qz_status_string(QZ_TRUNCATED)},
        {"a name longer than the terminal is wide", "mv a " + LONG, "@qz " + LONG, 0, "MB/s  nnnnn", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        s.write("a", Bytes(TEXT.begin(), TEXT.end()));
        if (!row.prep.empty()) s.sh(replace_all(row.prep, "@qz", qz_command()));
        Outcome o = run_on_terminal(s, row.command);
        EXPECT_EQ(o.status, row.status) << o.out;
        if (row.drawn) {
            EXPECT_NE(o.out.find(row.drawn), std::string::npos) << o.out;
        } else {
            EXPECT_EQ(o.out, "");
        }
        EXPECT_EQ(screen(o.out), row.screen) << o.out;
    }
}

// While decompressing, the megabytes shown are those written: from a pipe
// held open once the compressed file is sent, until more has been written
// than it holds, a line shows more megabytes than it holds.
TEST(QzProgram, DecompressionProgressCountsBytesWritten) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    const Bytes INPUT = corpus::random_bytes(16u << 20, 2, 19);
    s.write("big", INPUT);
    s.sh(qz_command() + " -B 1M --rm big");
    const uint64_t z = size_of(s, "big.qz");
    ASSERT_LT(z, INPUT.size() / 4);
    Outcome o = run_on_terminal(s, "( cat big.qz; i=0; while [ \"$(stat -c %s big 2>/dev/null || echo 0)\" -le " +
                                       std::to_string(z) +
                                       " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; sleep 0.6 ) | "
                                       "@qz -d > big");
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(s.read("big"), INPUT);
    double most = 0;
    for (size_t at = o.out.find('\r'); at != std::string::npos; at = o.out.find('\r', at + 1)) {
        double megabytes;
        if (std::sscanf(o.out.c_str() + at + 1, "%lf MB ", &megabytes) == 1) most = std::max(most, megabytes);
    }
    EXPECT_GT(most, double(z) / 1e6 + 0.1) << o.out;
    EXPECT_LE(most, double(INPUT.size()) / 1e6 + 0.05) << o.out;
}

// -l: a header, a line per file with figures that agree with the files,
// and a total; a file that is not qz is reported and fails the run.
TEST(QzProgram, ListShowsEachFile) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    s.write("a", Bytes(TEXT.begin(), TEXT.end()));
    s.write("b", Bytes(RANDOM.begin(), RANDOM.end()));
    s.write("junk", Bytes(100, 'j'));
    s.sh(qz_command() + " a b");
    Outcome o = run_qz(s, "-l a.qz junk b.qz");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, std::string("qz: junk: ") + qz_status_string(QZ_NOT_QZ) + "\n");

    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = o.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(o.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << o.out;
    EXPECT_EQ(lines[0], "  Blocks       Original     Compressed    Ratio Bits/byte Histograms  Name");
    struct Listed {
        const char* name;
        uint64_t original, compressed;
    } listed[] = {{"a.qz", TEXT.size(), size_of(s, "a.qz")},
                  {"b.qz", RANDOM.size(), size_of(s, "b.qz")},
                  {"(2 files)", TEXT.size() + RANDOM.size(), size_of(s, "a.qz") + size_of(s, "b.qz")}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(listed[i].name);
        // The name, last, may hold spaces.
        size_t name_at = lines[i + 1].find("%  ");
        ASSERT_NE(name_at, std::string::npos) << lines[i + 1];
        std::vector<std::string> f = words(lines[i + 1].substr(0, name_at + 1));
        f.push_back(lines[i + 1].substr(name_at + 3));
        ASSERT_EQ(f.size(), 7u) << lines[i + 1];
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.3f", double(listed[i].original) / double(listed[i].compressed));
        EXPECT_EQ(f[0], i < 2 ? "1" : "2");
        EXPECT_EQ(f[1], std::to_string(listed[i].original));
        EXPECT_EQ(f[2], std::to_string(listed[i].compressed));
        EXPECT_EQ(f[3], ratio);
        EXPECT_EQ(f[4], bits_per_byte(listed[i].compressed, listed[i].original));
        EXPECT_EQ(f[5].back(), '%');
        EXPECT_EQ(f[6], listed[i].name);
    }
    // The text's block is coded with a histogram; the random bytes' block
    // may be stored, with none.
    EXPECT_NE(words(lines[1])[5], "0.0%");
}

// The output takes the mode and the access and modification times of its
// input, to the nanosecond, both ways.
TEST(QzProgram, KeepsModeAndTimes) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    s.write("a", Bytes(TEXT.begin(), TEXT.end()));
    const struct timespec TIMES[2] = {{1000000000, 123456789}, {1234567890, 987654321}};
    ASSERT_EQ(chmod(s.path("a").c_str(), 0640), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, s.path("a").c_str(), TIMES, 0), 0);
    auto expect_kept = [&](const std::string& name) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(stat(s.path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_atim.tv_sec, TIMES[0].tv_sec);
        EXPECT_EQ(st.st_atim.tv_nsec, TIMES[0].tv_nsec);
        EXPECT_EQ(st.st_mtim.tv_sec, TIMES[1].tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, TIMES[1].tv_nsec);
    };
    ASSERT_EQ(run_qz(s, "--rm a").status, 0);
    expect_kept("a.qz");
    ASSERT_EQ(run_qz(s, "-d --rm a.qz").status, 0);
    expect_kept("a");
    EXPECT_EQ(read_text(s, "a"), TEXT);
}

// A name as long as a directory entry may be: the temporary file beside
// its output takes a shortened name, and the run succeeds both ways.
TEST(QzProgram, LongestNameGetsAShortenedTemporaryName) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    const std::string NAME(252, 'n');  // NAME.qz has the 255 characters of NAME_MAX
    s.write(NAME, Bytes(TEXT.begin(), TEXT.end()));
    Outcome c = run_qz(s, "--rm " + NAME);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(listing(s), std::vector<std::string>{NAME + ".qz"});
    Outcome d = run_qz(s, "-d --rm " + NAME + ".qz");
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(listing(s), std::vector<std::string>{NAME});
    EXPECT_EQ(read_text(s, NAME), TEXT);
}

// Starts qz with `args` (on the input big) in the background, after the
// shell commands of `setup`; waits (at most 10 s) for its temporary file;
// then runs `meanwhile` in the shell ($pid is qz's) and waits for qz, whose
// exit status goes to .status. The temporary file must have been seen.
void while_writing_big(const Scratch& s, const std::string& setup, const std::string& args,
                       const std::string& meanwhile) {
    s.sh("( " + setup + qz_command() + " " + args +
         " >.out 2>.err & pid=$!; i=0;"
         " while ! ls -A | grep -q '^\\.big\\.qz\\.' && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done;"
         " ls -A >.seen; " +
         meanwhile + "; wait $pid; echo $? >.status )");
    std::string seen = "\n" + read_text(s, ".seen");
    ASSERT_NE(seen.find("\n.big.qz."), std::string::npos) << seen;
}

// SIGTERM while the output is being written: the temporary file, seen
// before the signal, is gone after it, and the status is 128 + 15.
TEST(QzProgram, TerminatedRunLeavesNoTemporaryFile) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    s.write("big", corpus::random_bytes(64u << 20, 256, 5));
    while_writing_big(s, "", "-T1 big", "kill -TERM $pid");
    EXPECT_EQ(read_text(s, ".status"), "143\n");
    EXPECT_EQ(listing(s), std::vector<std::string>{"big"});
}

// SIGHUP ignored by whoever started qz (nohup) stays ignored: the run
// goes on to its output.
TEST(QzProgram, IgnoredHangupDoesNotStopTheRun) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    const Bytes INPUT = corpus::random_bytes(4u << 20, 64, 17);
    s.write("big", INPUT);
    while_writing_big(s, "trap '' HUP; ", "-T1 big", "kill -HUP $pid");
    EXPECT_EQ(read_text(s, ".status"), "0\n");
    EXPECT_EQ(listing(s), (std::vector<std::string>{"big", "big.qz"}));
    EXPECT_EQ(decoded(s, "big.qz"), std::string(INPUT.begin(), INPUT.end()));
}

// A shell command run in the scratch directory, @qz standing for the
// program; its exit status.
int shell_status(const Scratch& s, const std::string& command) {
    int raw = std::system(("cd '" + s.path("") + "' && " + replace_all(command, "@qz", qz_command())).c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// The standard streams as a shell may hand them over: closed, full, or a
// pipe whose reader has gone. A closed descriptor is never taken by the
// output file; a write that cannot be made is a failure with its reason,
// never a death by signal or a silent status 0; progress that cannot be
// shown does not stop the work.
TEST(QzProgram, ClosedFullAndBrokenStandardStreams) {
    SKIP_UNDER_EMULATOR();
    const std::string MIXED = [] {
        Bytes b = corpus::random_bytes(1u << 20, 16, 21);
        return std::string(b.begin(), b.end());
    }();
    struct Row {
        const char* what;
        const char* command;  // with the input named m, the output of the files it makes checked
        int status;
        std::string err;    // what .err holds
        std::string after;  // as in the golden runs: m, m.qz<m, m.qz=
    } rows[] = {
        {"standard output and error closed: the output file is sound", "@qz -v --rm m >&- 2>&-", 0, "", "m.qz<m"},
        {"-d with them closed", "@qz --rm m && @qz -dv --rm m.qz >&- 2>&-", 0, "", "m"},
        {"-c to a closed standard output", "@qz -c m >&- 2>.err", 1, "qz: (stdout): Bad file descriptor\n", "m"},
        {"-c to a full device", "@qz -c m >/dev/full 2>.err", 1, "qz: (stdout): No space left on device\n", "m"},
        {"-dcf copying through to a closed standard output", "@qz -dcf m >&- 2>.err", 1,
         "qz: (stdout): Bad file descriptor\n", "m"},
        {"-dcf copying through to a full device", "@qz -dcf m >/dev/full 2>.err", 1,
         "qz: (stdout): No space left on device\n", "m"},
        {"-h to a full device", "@qz -h >/dev/full 2>.err", 1, "qz: (stdout): No space left on device\n", "m"},
        {"-dc into a pipe closed early",
         "@qz -k m && ( @qz -dc m.qz 2>.err; echo $? >.status ) | head -c 10 >/dev/null", 1,
         "qz: (stdout): Broken pipe\n", "m m.qz<m"},
        {"-c into a pipe closed early", "( @qz -c m 2>.err; echo $? >.status ) | head -c 10 >/dev/null", 1,
         "qz: (stdout): Broken pipe\n", "m"},
        {"-v with standard error a pipe closed early",
         "( @qz -v --rm m; echo $? >.status ) 2>&1 | head -c 3 >/dev/null", 0, "", "m.qz<m"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        s.write("m", Bytes(MIXED.begin(), MIXED.end()));
        int status = shell_status(s, row.command);
        if (s.exists(".status")) status = std::stoi(read_text(s, ".status"));
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(s.exists(".err") ? read_text(s, ".err") : "", row.err);
        std::vector<std::string> expected_names;
        for (const std::string& entry : words(row.after)) {
            SCOPED_TRACE(entry);
            size_t mark = entry.find('<');
            std::string name = entry.substr(0, mark);
            expected_names.push_back(name);
            EXPECT_EQ(mark == std::string::npos ? read_text(s, name) : decoded(s, name), MIXED);
        }
        EXPECT_EQ(listing(s), expected_names);
    }
}

// A file-size limit met while writing the output: the temporary file is
// removed, the input kept even with --rm, and the reason given.
TEST(QzProgram, FileSizeLimitLeavesTheInput) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    const Bytes STORED = corpus::random_bytes(200000, 256, 7);
    s.write("b", STORED);
    // 64 blocks of 512 bytes: the header fits, the first block does not.
    Outcome c = s.run_program("/bin/sh", "-c \"ulimit -f 64; exec " + qz_command() + " --rm b\"", "");
    expect_failure_of("qz", c, "b.qz", "File too large");
    EXPECT_EQ(listing(s), std::vector<std::string>{"b"});
    EXPECT_EQ(s.read("b"), STORED);

    s.sh(qz_command() + " --rm b");
    Bytes packed = s.read("b.qz");
    Outcome d = s.run_program("/bin/sh", "-c \"ulimit -f 64; exec " + qz_command() + " -d --rm b.qz\"", "");
    expect_failure_of("qz", d, "b", "File too large");
    EXPECT_EQ(listing(s), std::vector<std::string>{"b.qz"});
    EXPECT_EQ(s.read("b.qz"), packed);
}

// Another program creates the output's name while qz compresses: its file
// stays as it is, and the input too, even with --rm.
TEST(QzProgram, TargetMadeMeanwhileIsNotOverwritten) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    const Bytes INPUT = corpus::random_bytes(3u << 20, 64, 9);
    s.write("big", INPUT);
    while_writing_big(s, "", "-T1 --rm big", "echo mine >big.qz");
    EXPECT_EQ(read_text(s, ".status"), "1\n");
    EXPECT_EQ(read_text(s, ".err"), "qz: big.qz: already exists; not overwritten\n");
    EXPECT_EQ(listing(s), (std::vector<std::string>{"big", "big.qz"}));
    EXPECT_EQ(read_text(s, "big.qz"), "mine\n");
    EXPECT_EQ(s.read("big"), INPUT);
}

// An address-space limit from far too small to enough, both ways: each run
// either succeeds with the right output or fails with one line, the input
// intact and nothing else left; never a crash. The sanitizers reserve more
// address space than any of these limits, so the sweep skips there.
TEST(QzProgram, MemoryLimitsFailCleanly) {
    SKIP_UNDER_EMULATOR();
#if QZ_SANITIZED
    GTEST_SKIP() << "the sanitizers' own reservations exceed the limits";
#endif
    const Bytes INPUT = corpus::random_bytes(2u << 20, 16, 13);
    Bytes packed;
    {
        Scratch s;
        s.write("m", INPUT);
        s.sh(qz_command() + " -B 1M m");
        packed = s.read("m.qz");
    }
    struct Way {
        const char* what;
        std::string args, input, output;
        const Bytes &before, &after;
    } ways[] = {{"compress", "-T4 -B 1M --rm m", "m", "m.qz", INPUT, packed},
                {"decompress", "-T4 -d --rm m.qz", "m.qz", "m", packed, INPUT}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        std::set<int> statuses;
        for (int kib = 10000; kib <= 130000; kib += 10000) {
            SCOPED_TRACE(kib);
            Scratch s;
            s.write(way.input, way.before);
            Outcome o = s.run_program(
                "/bin/sh", "-c \"ulimit -v " + std::to_string(kib) + "; exec " + qz_command() + " " + way.args + "\"",
                "");
            statuses.insert(o.status);
            if (o.status == 0) {
                EXPECT_EQ(o.err, "");
                EXPECT_EQ(listing(s), std::vector<std::string>{way.output});
                EXPECT_EQ(s.read(way.output), way.after);
            } else {
                expect_failure_of("qz", o, way.input, ANY_REASON);
                EXPECT_EQ(listing(s), std::vector<std::string>{way.input});
                EXPECT_EQ(s.read(way.input), way.before);
            }
        }
        // The sweep reaches both sides of the program's needs.
        EXPECT_EQ(statuses, (std::set<int>{0, 1}));
    }
}

// Every entry under the scratch directory but the helpers, as DIR/NAME
// below its top, a directory marked with a trailing /.
void tree_listing(const Scratch& s, const std::string& under, std::vector<std::string>* names) {
    static const std::set<std::string> HELPERS = {".", "..", ".out", ".err", ".seen", ".status"};
    DIR* d = opendir(s.path(under).c_str());
    while (dirent* e = readdir(d)) {
        if (HELPERS.count(e->d_name)) continue;
        std::string name = under + e->d_name;
        struct stat st;
        bool dir = lstat(s.path(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        names->push_back(dir ? name + "/" : name);
        if (dir) tree_listing(s, name + "/", names);
    }
    closedir(d);
}

std::vector<std::string> tree_listing(const Scratch& s) {
    std::vector<std::string> names;
    tree_listing(s, "", &names);
    std::sort(names.begin(), names.end());
    return names;
}

// The habits of the peer tools, as a user types them in a shell (pipes,
// FIFOs, links, directories): `command` runs in the scratch directory with
// @qz for the program, its standard streams caught. `after` lists every
// entry left, subdirectories' too, as in the golden runs, with two marks
// more: NAME:X holds the bytes of fixture X, NAME| is a FIFO, and NAME=
// (for a link: its target) is as prep left it.
TEST(QzProgram, FileHabitsGoldenRuns) {
    SKIP_UNDER_EMULATOR();
    const std::string NOT_QZ = std::string("qz: b: ") + qz_status_string(QZ_NOT_QZ) + "\n";
    // A writer that comes only once qz has opened the FIFO, and gives up
    // should qz never open it.
    const std::string FIFO_WRITER = "mkfifo p && { sleep 0.3 && timeout 10 sh -c 'cat a >p' & }";
    struct Row {
        const char* what;
        std::string before, prep, command;
        int status;
        Expect out, err;
        std::string after;
    } rows[] = {
        {"-d * in a mixed folder: the name without .qz skipped, the others done", "a b",
         "cp a notes.txt && @qz --rm a b", "@qz -d *", 1, NOTHING, exact("qz: notes.txt: unknown suffix; ignored\n"),
         "a a.qz= b b.qz= notes.txt="},
        {"-dc takes any name", "a", "@qz -c a >a.z", "@qz -dc a.z", 0, exact(TEXT), NOTHING, "a a.z="},
        {"FILE.qz is not compressed again", "a", "@qz --rm a", "@qz a.qz", 1, NOTHING,
         exact("qz: a.qz: already has the .qz suffix; unchanged\n"), "a.qz="},
        {"-f compresses FILE.qz all the same", "a", "@qz --rm a",
         "@qz -f --rm a.qz && @qz -d --rm a.qz.qz && @qz -d --rm a.qz", 0, NOTHING, NOTHING, "a"},
        {"a FIFO with -c, its writer waited for", "a", FIFO_WRITER, "@qz -c p", 0, decodes_to(TEXT), NOTHING, "a p|"},
        {"a FIFO without -c is refused", "a", "mkfifo p", "@qz p", 1, NOTHING,
         exact("qz: p: not a regular file; ignored\n"), "a p|"},
        {"a FIFO with -dcf", "a", FIFO_WRITER, "@qz -dcf p", 0, exact(TEXT), NOTHING, "a p|"},
        {"/dev/stdin from a pipe with -c", "a", "", "cat a | @qz -c /dev/stdin", 0, decodes_to(TEXT), NOTHING, "a"},
        {"a process substitution with -c", "a", "", "bash -c \"@qz -c <(cat a)\"", 0, decodes_to(TEXT), NOTHING, "a"},
        {"/dev/stdin from a pipe with -dc", "a", "@qz -c a >c", "cat c | @qz -dc /dev/stdin", 0, exact(TEXT), NOTHING,
         "a c="},
        {"-dcf copies what is not qz through", "b", "", "@qz -dcf b", 0, exact(RANDOM), NOTHING, "b"},
        {"-dcf: qz and not qz, one after the other", "a b", "@qz --rm a", "@qz -dcf b a.qz", 0, exact(RANDOM + TEXT),
         NOTHING, "a.qz= b"},
        {"-dcf shorter than a magic number, and empty", "a.qz", ": >e", "@qz -dcf a.qz e", 0, exact("old"), NOTHING,
         "a.qz e="},
        {"-dcf from pipes", "a b", "", "@qz -c a | @qz -dcf && cat b | @qz -dcf", 0, exact(TEXT + RANDOM), NOTHING,
         "a b"},
        {"-dc without -f still fails on what is not qz", "b", "", "@qz -dc b", 1, NOTHING, exact(NOT_QZ), "b"},
        {"-df to a file still fails on what is not qz", "b", "cp b b.qz", "@qz -df b.qz", 1, NOTHING,
         exact(std::string("qz: b.qz: ") + qz_status_string(QZ_NOT_QZ) + "\n"), "b b.qz:b"},
        {"a symbolic link is refused", "a", "ln -s a l", "@qz l", 1, NOTHING,
         exact("qz: l: is a symbolic link; ignored\n"), "a l="},
        {"-f follows it, and --rm removes the link", "a", "ln -s a l", "@qz -f --rm l", 0, NOTHING, NOTHING,
         "a l.qz<a"},
        {"-c reads through it", "a", "ln -s a l", "@qz -c l", 0, decodes_to(TEXT), NOTHING, "a l="},
        {"a link to a missing file", "", "ln -s gone l", "@qz l", 1, NOTHING,
         exact("qz: l: is a symbolic link; ignored\n"), "l="},
        {"--rm keeps an input with other links", "a", "ln a h", "@qz --rm a", 1, NOTHING,
         exact("qz: a: has other links; not removed\n"), "a a.qz<a h:a"},
        {"-f --rm removes that name", "a", "ln a h", "@qz -f --rm a", 0, NOTHING, NOTHING, "a.qz<a h:a"},
        {"-r: every regular file below, links and FILE.qz left alone", "a b",
         "mkdir -p d/e && cp a d/x && cp b d/e/y && ln -s ../a d/l && @qz -c a >d/z.qz", "@qz -r d", 0, NOTHING,
         NOTHING, "a b d/ d/e/ d/e/y:b d/e/y.qz<b d/l= d/x:a d/x.qz<a d/z.qz="},
        {"-dr: every FILE.qz below, other files passed over", "a b",
         "mkdir -p d/e && cp a d/notes && @qz -c a >d/x.qz && @qz -c b >d/e/y.qz && @qz -c a >x.qz && "
         "ln -s ../x.qz d/l.qz",
         "@qz -dr --rm d", 0, NOTHING, NOTHING, "a b d/ d/e/ d/e/y:b d/l.qz= d/notes:a d/x:a x.qz="},
        {"-r with a failure inside: the rest done, status 1", "a b", "mkdir d && cp a d/x && cp b d/y && @qz d/x",
         "@qz -r d", 1, NOTHING, exact("qz: d/x.qz: already exists; not overwritten\n"),
         "a b d/ d/x:a d/x.qz<a d/y:b d/y.qz<b"},
        {"-r does not follow a link to a directory", "a", "mkdir d && cp a d/x && ln -s d dl", "@qz -r dl", 1, NOTHING,
         exact("qz: dl: is a symbolic link; ignored\n"), "a d/ d/x:a dl="},
        {"a directory without -r", "", "mkdir d", "@qz d", 1, NOTHING,
         exact("qz: d: is a directory, not a regular file; ignored\n"), "d/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scratch s;
        for (const std::string& name : words(row.before)) {
            std::string bytes = fixture_bytes(name);
            s.write(name, Bytes(bytes.begin(), bytes.end()));
        }
        if (!row.prep.empty()) s.sh(replace_all(row.prep, "@qz", qz_command()));
        std::vector<std::pair<std::string, std::string>> prepared;
        for (const std::string& name : tree_listing(s)) {
            struct stat st;
            if (stat(s.path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                prepared.push_back({name, read_text(s, name)});
        }

        int status = shell_status(s, "( " + row.command + " ) >.out 2>.err");
        EXPECT_EQ(status, row.status) << read_text(s, ".err");
        check_text(s, "standard output", read_text(s, ".out"), row.out);
        check_text(s, "standard error", read_text(s, ".err"), row.err);

        std::vector<std::string> expected_names;
        for (const std::string& entry : words(row.after)) {
            SCOPED_TRACE(entry);
            size_t mark = entry.find_first_of("<=:|", entry.find_last_of('/') == entry.size() - 1 ? entry.size() : 0);
            std::string name = entry.substr(0, mark);
            expected_names.push_back(name);
            struct stat st;
            if (mark == std::string::npos) {
                if (name.back() == '/') {
                    EXPECT_TRUE(s.exists(name + "."));
                } else {
                    EXPECT_EQ(read_text(s, name), fixture_bytes(name));
                }
            } else if (entry[mark] == '<') {
                EXPECT_EQ(decoded(s, name), fixture_bytes(entry.substr(mark + 1)));
            } else if (entry[mark] == ':') {
                EXPECT_EQ(read_text(s, name), fixture_bytes(entry.substr(mark + 1)));
            } else if (entry[mark] == '|') {
                EXPECT_TRUE(lstat(s.path(name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
            } else if (lstat(s.path(name).c_str(), &st) == 0) {
                auto p = std::find_if(prepared.begin(), prepared.end(),
                                      [&](const std::pair<std::string, std::string>& f) { return f.first == name; });
                if (p == prepared.end()) {
                    EXPECT_TRUE(S_ISLNK(st.st_mode));  // a link to no regular file
                } else {
                    EXPECT_EQ(read_text(s, name), p->second);
                }
            } else {
                ADD_FAILURE() << name << " is missing";
            }
        }
        std::sort(expected_names.begin(), expected_names.end());
        EXPECT_EQ(tree_listing(s), expected_names);
    }
}

// SIGINT, SIGTERM or SIGHUP while qz writes its output: the temporary
// file, seen before the signal, is removed, the input is intact, and qz
// dies by that very signal, as a shell loop needs to stop on Ctrl-C.
TEST(QzProgram, FatalSignalsEndTheRunBySignal) {
    SKIP_UNDER_EMULATOR();
    const Bytes INPUT = corpus::random_bytes(64u << 20, 256, 5);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Scratch s;
        s.write("big", INPUT);
        std::string program = program_path(QZ_PATH), input = s.path("big"), err = s.path(".err");
        char* argv[] = {&program[0], const_cast<char*>("-T1"), &input[0], nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        bool seen = false;
        for (int i = 0; i < 1000 && !seen; i++) {
            for (const std::string& name : listing(s)) seen = seen || name.rfind(".big.qz.", 0) == 0;
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, sig);
        int raw = 0;
        ASSERT_EQ(waitpid(pid, &raw, 0), pid);
        EXPECT_TRUE(seen);
        EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == sig) << "wait status " << raw;
        EXPECT_EQ(read_text(s, ".err"), "");
        EXPECT_EQ(listing(s), std::vector<std::string>{"big"});
        EXPECT_TRUE(s.read("big") == INPUT);
    }
}

// The set-user-ID, set-group-ID and sticky bits of an input are not given
// to its output, either way; the permission bits are.
TEST(QzProgram, OutputsDropTheSetIdAndStickyBits) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    s.write("a", Bytes(TEXT.begin(), TEXT.end()));
    auto mode_of = [&](const std::string& name) {
        struct stat st;
        EXPECT_EQ(stat(s.path(name).c_str(), &st), 0) << name;
        return st.st_mode & 07777;
    };
    ASSERT_EQ(chmod(s.path("a").c_str(), 07754), 0);
    ASSERT_NE(mode_of("a") & 04000, 0u);  // the owner may always set it
    ASSERT_EQ(run_qz(s, "--rm a").status, 0);
    EXPECT_EQ(mode_of("a.qz"), 0754u);
    ASSERT_EQ(chmod(s.path("a.qz").c_str(), 07750), 0);
    ASSERT_EQ(run_qz(s, "-d --rm a.qz").status, 0);
    EXPECT_EQ(mode_of("a"), 0750u);
    EXPECT_EQ(read_text(s, "a"), TEXT);
}

}  // namespace

namespace {

using namespace scratch;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// --analyze: a table of at most 100 columns for each FILE, the same for a
// qz file as for its plain bytes; --json one object a line, which a JSON
// parser reads; a damaged FILE is its message and exit status 1, and the
// run goes on.
TEST(QzProgram, AnalyzeTableAndJson) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    s.write("a", Bytes(TEXT.begin(), TEXT.end()));
    s.write("b", Bytes(RANDOM.begin(), RANDOM.end()));
    s.sh(qz_command() + " -B 1K -k a");
    Bytes damaged = s.read("a.qz");
    damaged[damaged.size() / 2] ^= 0x40;
    s.write("bad.qz", damaged);

    Outcome plain = run_qz(s, "-B 1K --analyze a b");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    for (const std::string& line : lines_of(plain.out)) EXPECT_LE(line.size(), 100u) << line;
    for (const char* shown : {"a: ", "b: ", "stored", "What the gap model buys", "by gap", "ten costliest",
                              "move-to-front, adaptive order-0", "whole"})
        EXPECT_NE(plain.out.find(shown), std::string::npos) << shown;
    EXPECT_NE(plain.out.find(" yes "), std::string::npos) << "the random block is stored";

    // The qz file's own block size counts, whatever -B says.
    Outcome from_file = run_qz(s, "-B 4K --analyze a.qz");
    Outcome from_plain = run_qz(s, "-B 1K --analyze a");
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out.substr(from_file.out.find('\n')), from_plain.out.substr(from_plain.out.find('\n')));

    Outcome json = run_qz(s, "-B 1K --analyze --json a bad.qz b");
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err.rfind("qz: bad.qz: ", 0), 0u) << json.err;
    EXPECT_EQ(lines_of(json.err).size(), 1u) << json.err;
    std::vector<std::string> objects = lines_of(json.out);
    ASSERT_EQ(objects.size(), 2u) << json.out;
    EXPECT_EQ(objects[0].rfind("{\"file\":\"a\",\"block_size\":1024,\"blocks\":[{", 0), 0u) << objects[0];
    EXPECT_NE(objects[1].find("\"stored\":true"), std::string::npos);
    if (std::system("python3 -c '' 2>/dev/null") == 0) {
        s.write("one.json", Bytes(objects[0].begin(), objects[0].end()));
        Outcome parsed = s.run_program("python3", "-m json.tool one.json", "");
        EXPECT_EQ(parsed.status, 0) << parsed.err;
        EXPECT_NE(parsed.out.find("\"mtf_adaptive_bytes\":"), std::string::npos);
    }

    Outcome alone = run_qz(s, "--json a");
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err, "qz: --json goes with --analyze\nTry 'qz --help'.\n");
}

}  // namespace
