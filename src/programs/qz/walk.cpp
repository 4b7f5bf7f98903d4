/*
 * Visits a directory tree depth first: a directory's names are read and sorted, regular files go
 * to the callback, and subdirectories recurse. A failure is folded into the result without
 * stopping the siblings still to come.
 */
#include "walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "programs/file_io.h"

// The names in DIR but "." and "..", sorted; false, with its line, when it
// cannot be read.
static bool read_names(const std::string& dir, std::vector<std::string>* names) {
    DIR* d = opendir(dir.c_str());
    if (!d) return fail_errno(dir.c_str(), errno);
    // readdir returns null both at the end and on an error; errno tells the two apart, so it is
    // cleared before each call.
    errno = 0;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
        errno = 0;
    }
    int err = errno;
    closedir(d);
    if (err) return fail_errno(dir.c_str(), err);
    std::sort(names->begin(), names->end());
    return true;
}

static bool walk(const std::string& dir, const std::function<bool(const char*)>& visit) {
    std::vector<std::string> names;
    if (!read_names(dir, &names)) return false;
    bool all_ok = true;
    std::string prefix = dir.back() == '/' ? dir : dir + "/";
    for (const std::string& name : names) {
        std::string path = prefix + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            // The call stands left of && so that it runs even after an earlier failure.
            all_ok = fail_errno(path.c_str(), errno) && all_ok;
        } else if (S_ISDIR(st.st_mode)) {
            all_ok = walk(path, visit) && all_ok;
        } else if (S_ISREG(st.st_mode)) {
            all_ok = visit(path.c_str()) && all_ok;
        }
    }
    return all_ok;
}

bool walk_tree(const char* dir, const std::function<bool(const char*)>& visit) { return walk(dir, visit); }
