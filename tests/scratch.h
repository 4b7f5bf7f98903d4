// A scratch directory for golden runs of the built programs: write inputs,
// run a program there, read back its files, exit status and console output.
#ifndef QZ_TEST_SCRATCH_H
#define QZ_TEST_SCRATCH_H

#include <gtest/gtest.h>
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

namespace scratch {

using Bytes = std::vector<uint8_t>;

inline const char* const FRQ = "book1bwt.frq";
inline const char* const QZ = "book1bwt.qz";
inline const char* const UQZ = "book1bwt.uqz";

struct Outcome {
    int status;
    std::string out, err;
};

class Scratch {
  public:
    Scratch() {
        char tmpl[] = "/tmp/qz_test.XXXXXX";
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
        return run_program(QZ_D_PATH, args, prefix);
    }
    Outcome run_e(const std::string& args) const { return run_program(QZ_E_PATH, args, ""); }

    Outcome run_program(const std::string& program, const std::string& args, const std::string& prefix) const {
        std::string cmd = "cd '" + dir_ + "' && " + prefix + " '" + program + "' " + args + " >.out 2>.err";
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

// The progress text for these positions, as both programs print it.
inline std::string progress(std::vector<uint32_t> positions) {
    std::string s;
    char buf[16];
    for (uint32_t p : positions) {
        std::snprintf(buf, sizeof buf, "\r%08X", p);
        s += buf;
    }
    return s;
}

// Status 1 and one line on standard error: "<program>: <file>: <reason>".
inline void expect_failure_of(const std::string& program, const Outcome& o, const std::string& file,
                              const std::string& reason_part) {
    EXPECT_EQ(o.status, 1);
    std::string prefix = program + ": " + file + ": ";
    EXPECT_EQ(o.err.compare(0, prefix.size(), prefix), 0) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    if (!reason_part.empty()) {
        EXPECT_NE(o.err.find(reason_part), std::string::npos) << o.err;
    }
}

}  // namespace scratch

#endif
