// A driver for the fuzz targets outside libFuzzer: each file named on the
// command line, or each file of each folder named, is read whole and given
// to the target once. Any failed check aborts, as under libFuzzer; a file
// that cannot be read fails the run. The ordinary builds replay the seeds
// this way, so that every compiler, processor and ext type of the suite
// runs them too.
//
//   qz_replay_<target> FILE_OR_FOLDER...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool read_whole(const std::string& path, std::vector<uint8_t>* bytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bytes->clear();
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + got);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The files to run for one argument, in name order for a folder.
bool files_of(const std::string& path, std::vector<std::string>* files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return true;
    }
    DIR* d = opendir(path.c_str());
    if (!d) return false;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(path + "/" + e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    files->insert(files->end(), names.begin(), names.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        if (!files_of(argv[i], &files)) {
            std::fprintf(stderr, "%s: %s: cannot be read\n", argv[0], argv[i]);
            return 1;
        }
    }
    std::vector<uint8_t> bytes;
    for (const std::string& file : files) {
        if (!read_whole(file, &bytes)) {
            std::fprintf(stderr, "%s: %s: cannot be read\n", argv[0], file.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("%zu inputs run\n", files.size());
    return files.empty() ? 1 : 0;
}
