#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "programs/file_io.h"

// Opens the input once and takes everything else from that descriptor, so
// that what is checked is what is read.
bool open_input(const char* path, Input* in) {
    in->is_stdin = std::strcmp(path, "-") == 0;
    in->name = in->is_stdin ? STDIN_NAME : path;
    int fd = STDIN_FILENO;
    if (!in->is_stdin) {
        // Non-blocking, so that a FIFO given as FILE is refused rather than
        // waited on.
        fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return fail_errno(path, errno);
    }
    if (fstat(fd, &in->st) != 0) {
        int err = errno;
        if (!in->is_stdin) close(fd);
        return fail_errno(in->name, err);
    }
    if (in->is_stdin) {
        in->file = stdin;
        return true;
    }
    if (!S_ISREG(in->st.st_mode)) {
        close(fd);
        return fail(path, S_ISDIR(in->st.st_mode) ? "is a directory, not a regular file; ignored"
                                                  : "not a regular file; ignored");
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !(in->file = fdopen(fd, "rb"))) {
        int err = errno;
        close(fd);
        return fail_errno(path, err);
    }
    return true;
}

void close_input(Input* in) {
    if (!in->is_stdin) std::fclose(in->file);
}

bool open_output(const Settings& settings, const char* path, const Input& in, Output* out) {
    if (settings.mode == TEST) return true;  // nothing is written
    if (settings.to_stdout || (in.is_stdin && !settings.output)) {
        out->file = stdout;
        if (settings.mode == COMPRESS && !settings.force && isatty(STDOUT_FILENO))
            return fail(STDOUT_NAME, "compressed data not written to a terminal; use -f to force");
        return true;
    }
    std::string name;
    if (settings.output) {
        name = settings.output;
    } else if (settings.mode == COMPRESS) {
        name = std::string(path) + settings.suffix;
    } else {
        decompressed_name(path, &name, settings.suffix);  // checked with the command line
    }
    struct stat existing;
    bool exists = lstat(name.c_str(), &existing) == 0;
    // -o may name the input itself, which --rm would then remove.
    if (exists && existing.st_dev == in.st.st_dev && existing.st_ino == in.st.st_ino)
        return fail(name.c_str(), "is the input too; not overwritten");
    if (!settings.force && exists) return fail(name.c_str(), "already exists; not overwritten");
    out->name = name;
    // Private until it takes its input's mode.
    if (!create_temp(out->name.c_str(), in.is_stdin ? 0666 : 0600, &out->temp)) return false;
    out->file = out->temp.file;
    out->is_temp = true;
    return true;
}

bool finish_output(Output* out, const Input& in, bool force) {
    // Read from standard input, it has the mode a new file takes.
    if (out->is_temp) return commit_temp(&out->temp, in.is_stdin ? nullptr : &in.st, force);
    if (!out->file) return true;
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail_errno(STDOUT_NAME, errno);
    out->file = nullptr;
    return true;
}

void discard_output(Output* out) {
    if (out->is_temp) discard_temp(&out->temp);
    out->file = nullptr;
}

bool report(const qz_result& r, const char* input_name, const char* output_name) {
    if (r.status == QZ_READ_FAILED) return fail_errno(input_name, r.sys_errno);
    if (r.status == QZ_WRITE_FAILED) return fail_errno(output_name, r.sys_errno);
    if (r.status == QZ_NO_THREAD) {
        std::string reason = std::string(qz_status_string(r.status)) + ": " + std::strerror(r.sys_errno);
        return fail(input_name, reason.c_str());
    }
    return fail(input_name, qz_status_string(r.status));
}
