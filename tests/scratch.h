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

// A cross build runs the programs through an emulator.
#ifndef QZ_RUNNER
#define QZ_RUNNER ""
#endif

namespace scratch {

// The program a golden run starts: the one the build made (its path given
// at compile time), or with QZ_PROGRAMS_DIR set, the program of the same
// name in that directory, such as an installed prefix's bin.
inline std::string program_path(const std::string& built) {
    const char* dir = std::getenv("QZ_PROGRAMS_DIR");
    if (!dir || !*dir) return built;
    return std::string(dir) + "/" + built.substr(built.rfind('/') + 1);
}

using Bytes = std::vector<uint8_t>;

inline const char* const FRQ = "book1bwt.frq";
inline const char* const QZ = "book1bwt.qz";
inline const char* const UQZ = "book1bwt.uqz";

inline Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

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
    Bytes read(const std::string& name) const { return read_file(path(name)); }
    void sh(const std::string& command) const {
        ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + command).c_str()), 0) << command;
    }

#ifdef QZ_D_PATH
    // Runs qz_d here; `prefix` may set limits before it starts.
    Outcome run(const std::string& args = "", const std::string& prefix = "") const {
        return run_program(program_path(QZ_D_PATH), args, prefix);
    }
    Outcome run_e(const std::string& args) const { return run_program(program_path(QZ_E_PATH), args, ""); }
#endif

    Outcome run_program(const std::string& program, const std::string& args, const std::string& prefix) const {
        std::string cmd =
            "cd '" + dir_ + "' && " + prefix + " " QZ_RUNNER " '" + program + "' " + args + " >.out 2>.err";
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

// The progress text of a whole run of n positions: every multiple of 4096
// below n.
inline std::string progress_of_run(uint32_t n) {
    std::vector<uint32_t> positions;
    for (uint64_t p = 0; p < n; p += 4096) positions.push_back(uint32_t(p));
    return progress(positions);
}

// For an input that is a directory: what the system reports (a size, or an
// error from seeking or reading) depends on the file system.
inline const char* const ANY_REASON = nullptr;

// Status 1 and exactly one line on standard error, "<program>: <file>:
// <reason>\n"; with ANY_REASON, any reason.
inline void expect_failure_of(const std::string& program, const Outcome& o, const std::string& file,
                              const char* reason) {
    EXPECT_EQ(o.status, 1);
    std::string prefix = program + ": " + file + ": ";
    if (reason) {
        EXPECT_EQ(o.err, prefix + reason + "\n");
    } else {
        EXPECT_EQ(o.err.compare(0, prefix.size(), prefix), 0) << o.err;
        EXPECT_GT(o.err.size(), prefix.size() + 1) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    }
}

}  // namespace scratch

#endif
