// What qz_d and qz_e share about their files and their console: the limit on
// a file's size, and the progress text that both print as a run goes on.
#ifndef QZ_STREAM_FILES_H
#define QZ_STREAM_FILES_H

#include <cstdint>
#include <cstdio>

#include "codec/gap_model.h"
#include "codec/run_progress.h"

// File sizes are signed 32-bit byte counts, so a histogram holds at most
// MAX_FILE_SIZE / 4 counts; every such run is one the codec takes.
constexpr uint32_t MAX_FILE_SIZE = 2147483647;
static_assert(MAX_FILE_SIZE / 4 <= MAX_RUN_POSITIONS, "every histogram file is a run the codec takes");

// "\r%08X" of the position on the FILE* the context names, flushed at once
// so that a terminal shows it while the run goes on.
inline void print_position(void* context, uint32_t position) {
    FILE* out = static_cast<FILE*>(context);
    std::fprintf(out, "\r%08X", unsigned(position));
    std::fflush(out);
}

#endif
