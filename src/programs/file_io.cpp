/*
 * Sets up a process's standard descriptors and signals, and gives file opening, measuring, reading
 * and allocation one way to fail: a line on stderr under the shared program name, then false or
 * null. start_program belongs before any other open, which could otherwise land on a closed
 * descriptor 0 to 2. The size from measure is what read_whole expects to find in full.
 */
#include "file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static const char* program_name = "qz";

// Keeps the pointer, not a copy, so the string must outlive every later message.
void set_program_name(const char* name) { program_name = name; }

bool start_program(const char* name) {
    set_program_name(name);
    // In order, so that each open takes the lowest free number: the one
    // being filled.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Opened in the wrong direction on purpose: reading descriptor 0 or writing 1 or 2 still
        // fails instead of seeming to work.
        int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened != fd) {
            if (opened >= 0) close(opened);
            return false;
        }
    }
    // With both signals ignored, a write past the file size limit or to a closed pipe returns an
    // error instead of killing the process.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

void swap_words_le(uint32_t* words, uint32_t count) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    (void)words;
    (void)count;
#else
    for (uint32_t k = 0; k < count; k++) {
        uint32_t w = words[k];
        // Reverses the bytes: 0x11223344 becomes 0x44332211.
        words[k] = w >> 24 | (w >> 8 & 0xFF00) | (w << 8 & 0xFF0000) | w << 24;
    }
#endif
}

bool fail(const char* file, const char* reason) {
    std::fprintf(stderr, "%s: %s: %s\n", program_name, file, reason);
    return false;
}

// errno may be left at 0 by a library that does not set it; EIO stands in.
bool fail_errno(const char* file, int err) { return fail(file, std::strerror(err ? err : EIO)); }

FILE* open_file(const char* name, const char* mode) {
    errno = 0;
    FILE* f = std::fopen(name, mode);
    if (!f) fail_errno(name, errno);
    return f;
}

bool measure(FILE* f, const char* name, uint32_t limit, uint32_t* size) {
    errno = 0;
    if (std::fseek(f, 0, SEEK_END) != 0) return fail_errno(name, errno);
    long end = std::ftell(f);
    if (end < 0) return fail_errno(name, errno);
    if (std::fseek(f, 0, SEEK_SET) != 0) return fail_errno(name, errno);
    // Compared in 64 bits, before the narrowing below could drop high bits.
    if (uint64_t(end) > limit) {
        char reason[64];
        std::snprintf(reason, sizeof reason, "file is larger than %lu bytes", (unsigned long)limit);
        return fail(name, reason);
    }
    *size = uint32_t(end);
    return true;
}

void* allocate(const char* name, uint64_t bytes) {
    // Zero bytes still asks for 1, so null always means failure.
    void* p = bytes < SIZE_MAX ? std::malloc(bytes ? size_t(bytes) : 1) : nullptr;
    if (!p) {
        char reason[64];
        std::snprintf(reason, sizeof reason, "cannot allocate %llu bytes", (unsigned long long)bytes);
        fail(name, reason);
    }
    return p;
}

bool read_whole(FILE* f, const char* name, void* buffer, uint32_t bytes) {
    errno = 0;
    if (std::fread(buffer, 1, bytes, f) == bytes) return true;
    if (std::ferror(f)) return fail_errno(name, errno);
    return fail(name, "file ended before its measured size was read");
}
