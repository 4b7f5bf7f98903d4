/*
 * Takes one FILE from its name to a finished output: the name is checked, the input opened, an
 * output chosen, and after the pipeline the output is committed or discarded. check_name must run
 * before open_output, which derives the decompressed name without testing the result. The status
 * that open_input saves serves later steps: telling the output from the input, the attributes
 * handed to the commit, and the link count before removal. The last part probes a stream for the
 * magic number without seeking.
 */
#include "files.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "programs/file_io.h"
#include "qzfile/format.h"
#include "qzfile/frame.h"

// A symbolic link that O_NOFOLLOW refused: named as such, other failures
// by their reason.
static bool refuse_unopened(const char* path, int err, unsigned accept) {
    struct stat st;
    // ELOOP also comes from links that lead round in a circle, so lstat confirms that the name
    // itself is a link before the message says so.
    if (err == ELOOP && !(accept & FOLLOW_LINKS) && lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
        return fail(path, "is a symbolic link; ignored");
    return fail_errno(path, err);
}

// A FIFO opened without blocking reads as empty until its writer comes;
// this waits until the writer has written something or closed it.
static bool wait_for_writer(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready;
    // There is no time limit, and a signal only restarts the wait. A writer that closes without
    // writing ends it too, as poll reports a hangup unasked.
    while ((ready = poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

// Opens the input once and takes everything else from that descriptor, so
// that what is checked is what is read.
bool open_input(const char* path, Input* in, unsigned accept) {
    in->is_stdin = std::strcmp(path, "-") == 0;
    in->name = in->is_stdin ? STDIN_NAME : path;
    int fd = STDIN_FILENO;
    if (!in->is_stdin) {
        // Non-blocking, so that a FIFO given as FILE is known for one, and
        // refused or waited on, before anything blocks.
        int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (accept & FOLLOW_LINKS ? 0 : O_NOFOLLOW);
        fd = open(path, flags);
        if (fd < 0) return refuse_unopened(path, errno, accept);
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
    // A directory is refused whatever accept holds; READ_STREAMS lets in only the other kinds.
    if (S_ISDIR(in->st.st_mode) || (!S_ISREG(in->st.st_mode) && !(accept & READ_STREAMS))) {
        close(fd);
        return fail(path, S_ISDIR(in->st.st_mode) ? "is a directory, not a regular file; ignored"
                                                  : "not a regular file; ignored");
    }
    int flags = fcntl(fd, F_GETFL);
    // O_NONBLOCK is cleared once the wait is over, or a read during a writer's pause would fail
    // with EAGAIN. fdopen comes last, so on any failure here the descriptor is still this
    // function's to close.
    if ((S_ISFIFO(in->st.st_mode) && !wait_for_writer(fd)) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !(in->file = fdopen(fd, "rb"))) {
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
        decompressed_name(path, &name, settings.suffix);  // checked by check_name
    }
    struct stat existing;
    // lstat sees the name itself, so a dangling symbolic link counts as existing too.
    bool exists = lstat(name.c_str(), &existing) == 0;
    // -o may name the input itself, which --rm would then remove.
    if (exists && existing.st_dev == in.st.st_dev && existing.st_ino == in.st.st_ino)
        return fail(name.c_str(), "is the input too; not overwritten");
    // -f lifts this refusal but not the one above.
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
    // ferror also catches a write that failed before this flush.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail_errno(STDOUT_NAME, errno);
    out->file = nullptr;
    return true;
}

void discard_output(Output* out) {
    if (out->is_temp) discard_temp(&out->temp);
    out->file = nullptr;
}

// Read and write failures each name their own side with the system's reason; any other status is
// put down to the input.
bool report(const qz_result& r, const char* input_name, const char* output_name) {
    if (r.status == QZ_READ_FAILED) return fail_errno(input_name, r.sys_errno);
    if (r.status == QZ_WRITE_FAILED) return fail_errno(output_name, r.sys_errno);
    if (r.status == QZ_NO_THREAD) {
        std::string reason = std::string(qz_status_string(r.status)) + ": " + std::strerror(r.sys_errno);
        return fail(input_name, reason.c_str());
    }
    return fail(input_name, qz_status_string(r.status));
}

bool check_name(const Settings& settings, const char* path) {
    if (settings.to_stdout || std::strcmp(path, "-") == 0 || settings.mode == TEST) return true;
    std::string name;
    if (settings.mode == DECOMPRESS && !settings.output && !decompressed_name(path, &name, settings.suffix))
        return fail(path, "unknown suffix; ignored");
    // With -f the suffix is added again: for .qz, a.qz becomes a.qz.qz.
    if (settings.mode == COMPRESS && !settings.force && decompressed_name(path, &name, settings.suffix))
        return fail(path, (std::string("already has the ") + settings.suffix + " suffix; unchanged").c_str());
    return true;
}

bool remove_input(const char* path, const Input& in, bool force) {
    if (in.st.st_nlink > 1 && !force) return fail(path, "has other links; not removed");
    errno = 0;
    if (unlink(path) != 0) return fail_errno(path, errno);
    return true;
}

namespace {

// The bytes read ahead of the decompressor, then the rest of the input.
struct Peeked {
    FILE* in;
    const uint8_t* head;
    size_t count, at;
};

// Reader for fopencookie: returns a byte count, 0 at the end, or -1 with errno set. One call never
// mixes head and file; the short count this can give where they meet does no harm, as only 0 means
// the end.
ssize_t read_peeked(void* cookie, char* to, size_t size) {
    Peeked* p = static_cast<Peeked*>(cookie);
    if (p->at < p->count) {
        size_t n = std::min(size, p->count - p->at);
        std::memcpy(to, p->head + p->at, n);
        p->at += n;
        return ssize_t(n);
    }
    errno = 0;
    size_t got = std::fread(to, 1, size, p->in);
    // Bytes that came before an error are passed on; a call that gets none reports it.
    if (got == 0 && std::ferror(p->in)) {
        if (!errno) errno = EIO;
        return -1;
    }
    return ssize_t(got);
}

qz_result copy_through(const uint8_t* head, size_t count, FILE* in, FILE* out, qz_progress* progress) {
    // Static keeps 64 KiB off the stack, but two calls must not run at once.
    static uint8_t buffer[1 << 16];
    size_t n = count;
    std::memcpy(buffer, head, count);
    // Writing comes before reading, so the head goes out by the same path as the rest. An empty
    // input enters with n at 0, skips the write, reads nothing and returns QZ_OK.
    for (;;) {
        errno = 0;
        if (n && std::fwrite(buffer, 1, n, out) != n) return {QZ_WRITE_FAILED, errno ? errno : EIO, 0};
        progress->bytes_in += n;
        progress->bytes_out += n;
        errno = 0;
        n = std::fread(buffer, 1, sizeof buffer, in);
        // Tested before n, so bytes read along with an error are not written.
        if (std::ferror(in)) return {QZ_READ_FAILED, errno ? errno : EIO, 0};
        if (n == 0) return {QZ_OK, 0, 0};
    }
}

}  // namespace

qz_result decompress_or_copy(FILE* in, FILE* out, uint32_t threads, qz_progress* progress, qz_stats* stats,
                             bool* copied) {
    uint8_t head[QZ_MAGIC_SIZE];
    errno = 0;
    size_t got = std::fread(head, 1, sizeof head, in);
    if (std::ferror(in)) return {QZ_READ_FAILED, errno ? errno : EIO, 0};
    *copied = got < sizeof head || std::memcmp(head, QZ_MAGIC, sizeof head) != 0;
    if (*copied) return copy_through(head, got, in, out, progress);
    // A pipe cannot be rewound, so joined replays the head before the rest. It points into this
    // stack frame and must be closed before the return.
    Peeked peeked = {in, head, got, 0};
    FILE* joined = fopencookie(&peeked, "rb", cookie_io_functions_t{read_peeked, nullptr, nullptr, nullptr});
    if (!joined) return {QZ_NO_MEMORY, 0, 0};
    qz_result r = qz_decompress_file(joined, out, threads, progress, stats);
    // With no close function in the cookie, this leaves `in` open for the caller.
    std::fclose(joined);
    return r;
}
