#include "temp_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "file_io.h"

// The handler's table: a name is ready to unlink while its flag is set.
static char temp_names[MAX_TEMP_FILES][PATH_MAX];
static volatile sig_atomic_t temp_in_use[MAX_TEMP_FILES];
static volatile sig_atomic_t line_open = 0;

static void fatal_signal_set(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
}

static void on_fatal_signal(int sig) {
    for (int slot = 0; slot < MAX_TEMP_FILES; slot++)
        if (temp_in_use[slot]) unlink(temp_names[slot]);
    if (line_open) {
        ssize_t ignored = write(STDERR_FILENO, "\n", 1);
        (void)ignored;
    }
    // Dies by the signal itself, so that whoever waits (a shell loop) sees
    // it: the default action back, the signal unblocked in this thread (the
    // handler runs with it blocked), and raised again.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(sig, &default_action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);  // only if the signal could not end the process
}

void remove_temp_files_on_signals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_fatal_signal;
    fatal_signal_set(&action.sa_mask);
    const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : SIGNALS) {
        struct sigaction old_action;
        if (sigaction(sig, nullptr, &old_action) == 0 && old_action.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
}

void block_fatal_signals() {
    sigset_t set;
    fatal_signal_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void set_stderr_line_open(bool open) { line_open = open; }
bool stderr_line_open() { return line_open; }

static void hold_signals(sigset_t* old_mask) {
    sigset_t set;
    fatal_signal_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, old_mask);
}

static void release_signals(const sigset_t* old_mask) { pthread_sigmask(SIG_SETMASK, old_mask, nullptr); }

// Drops the file from the table, removing it first when `remove`, as one
// step for the handler.
static void forget_temp(TempFile* temp, bool remove) {
    sigset_t old_mask;
    hold_signals(&old_mask);
    if (remove) unlink(temp_names[temp->slot]);
    temp_in_use[temp->slot] = 0;
    release_signals(&old_mask);
    temp->slot = -1;
}

// The next of a sequence that differs from run to run and from process to
// process, for the temporary names; taken only by the thread that creates
// the outputs.
static uint64_t next_name_value() {
    static uint64_t state = 0;
    if (!state) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        state = ((uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec)) ^ (uint64_t(getpid()) << 40)) | 1;
    }
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 16;
}

// Replaces the six characters at `x` in `path` until a file of that name can
// be created exclusively; its descriptor, or -1 with errno set.
static int create_exclusive(char* path, char* x, mode_t mode) {
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (unsigned attempt = 0; attempt < unsigned(TMP_MAX); attempt++) {
        uint64_t value = next_name_value();
        for (int k = 0; k < 6; k++, value /= 62) x[k] = LETTERS[value % 62];
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

static int free_slot() {
    for (int slot = 0; slot < MAX_TEMP_FILES; slot++)
        if (!temp_in_use[slot]) return slot;
    return -1;
}

bool create_temp(const char* name, mode_t mode, TempFile* temp) {
    temp->file = nullptr;
    temp->name = name;
    temp->slot = -1;
    const char* slash = std::strrchr(name, '/');
    size_t dir_length = slash ? size_t(slash - name) + 1 : 0;
    // Room for the dot and the six random characters within NAME_MAX.
    size_t base_length = std::strlen(name + dir_length);
    if (base_length > NAME_MAX - 8) base_length = NAME_MAX - 8;
    size_t length = dir_length + 1 + base_length + 7;  // DIR/.BASE.XXXXXX
    if (length >= PATH_MAX) return fail_errno(name, ENAMETOOLONG);
    int slot = free_slot();
    if (slot < 0) return fail_errno(name, EMFILE);

    sigset_t old_mask;
    hold_signals(&old_mask);
    char* path = temp_names[slot];
    std::memcpy(path, name, dir_length);
    path[dir_length] = '.';
    std::memcpy(path + dir_length + 1, name + dir_length, base_length);
    std::memcpy(path + dir_length + 1 + base_length, ".XXXXXX", 8);
    int fd = create_exclusive(path, path + length - 6, mode);
    int err = errno;
    if (fd >= 0) temp_in_use[slot] = 1;
    release_signals(&old_mask);
    if (fd < 0) return fail_errno(name, err);
    temp->slot = slot;
    temp->file = fdopen(fd, "wb");
    if (!temp->file) {
        err = errno;
        close(fd);
        forget_temp(temp, true);
        return fail_errno(name, err);
    }
    return true;
}

void discard_temp(TempFile* temp) {
    if (temp->file) std::fclose(temp->file);
    temp->file = nullptr;
    if (temp->slot >= 0) forget_temp(temp, true);
}

void remove_temp_files() {
    sigset_t old_mask;
    hold_signals(&old_mask);
    for (int slot = 0; slot < MAX_TEMP_FILES; slot++) {
        if (temp_in_use[slot]) unlink(temp_names[slot]);
        temp_in_use[slot] = 0;
    }
    release_signals(&old_mask);
}

// The owner first, the group alone where the owner may not be given; then
// the permission bits only: the set-user-ID, set-group-ID and sticky bits
// of an input are not the output's to have.
static void copy_attributes(int fd, const struct stat* like) {
    if (fchown(fd, like->st_uid, like->st_gid) != 0) {
        int ignored = fchown(fd, uid_t(-1), like->st_gid);
        (void)ignored;
    }
    int ignored = fchmod(fd, like->st_mode & 0777);
    const struct timespec times[2] = {like->st_atim, like->st_mtim};
    ignored = futimens(fd, times);
    (void)ignored;
}

bool finish_temp(TempFile* temp, const struct stat* like) {
    errno = 0;
    if (std::fflush(temp->file) != 0) {
        int err = errno;
        discard_temp(temp);
        return fail_errno(temp->name, err);
    }
    if (like) copy_attributes(fileno(temp->file), like);
    errno = 0;
    int closed = std::fclose(temp->file);
    temp->file = nullptr;
    if (closed != 0) {
        int err = errno;
        discard_temp(temp);
        return fail_errno(temp->name, err);
    }
    return true;
}

bool place_temp(TempFile* temp, bool replace) {
    const char* path = temp_names[temp->slot];
    errno = 0;
    if (!replace && link(path, temp->name) == 0) {
        forget_temp(temp, true);
        return true;
    }
    int err = errno;
    if (!replace && err == EEXIST) {
        forget_temp(temp, true);
        return fail(temp->name, "already exists; not overwritten");
    }
    if (!replace && err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
        forget_temp(temp, true);
        return fail_errno(temp->name, err);
    }
    // The rename and the forgetting are one step for the handler.
    sigset_t old_mask;
    hold_signals(&old_mask);
    errno = 0;
    int renamed = rename(path, temp->name);
    err = errno;
    if (renamed != 0) unlink(path);
    temp_in_use[temp->slot] = 0;
    release_signals(&old_mask);
    temp->slot = -1;
    return renamed == 0 || fail_errno(temp->name, err);
}

bool commit_temp(TempFile* temp, const struct stat* like, bool replace) {
    return finish_temp(temp, like) && place_temp(temp, replace);
}

bool write_temp_file(const char* name, const void* data, uint64_t bytes, TempFile* temp) {
    if (!create_temp(name, 0666, temp)) return false;
    errno = 0;
    if (std::fwrite(data, 1, size_t(bytes), temp->file) != bytes) {
        int err = errno;
        discard_temp(temp);
        return fail_errno(name, err);
    }
    return finish_temp(temp, nullptr);
}
