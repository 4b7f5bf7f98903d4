// The same round trip from C++ built with link-time optimisation against
// libqz.a, whose exception-handling references must still resolve against
// the program's own.
#include <qz.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

// Sends a buffer through the library and back, turning a bad status or a wrong length into a C++
// exception that main catches, so throwing and unwinding are exercised in the same binary as the
// library. main then compares the bytes itself and reports through the exit code.
static std::vector<unsigned char> round_trip(const std::vector<unsigned char>& input) {
    std::vector<unsigned char> file(qz_compress_bound(input.size())), back(input.size());
    size_t written = 0, back_size = 0;
    qz_params params = {1, 0};
    qz_status s = qz_compress(input.data(), input.size(), file.data(), file.size(), &written, &params);
    if (s == QZ_OK) s = qz_decompress(file.data(), written, back.data(), back.size(), &back_size, &params);
    if (s != QZ_OK || back_size != input.size()) throw std::runtime_error(qz_status_string(s));
    return back;
}

int main() {
    std::vector<unsigned char> input(100000);
    for (size_t i = 0; i < input.size(); i++)
        input[i] = static_cast<unsigned char>("consumer "[i % 9] + (i / 4096) % 3);
    try {
        // Thrown inside the try, so differing bytes leave by the same handler and exit code as a
        // failed call.
        if (round_trip(input) != input) throw std::runtime_error("other bytes back");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "consumer: %s\n", e.what());
        return 1;
    }
    std::printf("consumer %s: OK\n", qz_version_string());
    return 0;
}
