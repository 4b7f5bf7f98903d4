// How far a coding run has come, for a caller that shows it. The loops call
// the caller's function with the position they are about to code, every
// PROGRESS_INTERVAL positions from position 0 on; what it shows, and where,
// is the caller's affair.
#ifndef QZ_RUN_PROGRESS_H
#define QZ_RUN_PROGRESS_H

#include <cstdint>

typedef void (*progress_fn)(void* context, uint32_t position);

// A null pointer to this, or a null report, asks for no calls.
struct run_progress {
    progress_fn report;
    void* context;  // handed to report as it is
};

// A power of two, so that the loops test the position with one mask.
constexpr uint32_t PROGRESS_INTERVAL = 4096;
static_assert((PROGRESS_INTERVAL & (PROGRESS_INTERVAL - 1)) == 0, "a power of two");

// The caller's progress as the loops hold it: null when there is no report,
// so that a position that is due needs one test.
inline const run_progress* progress_of(const run_progress* progress) {
    return progress && progress->report ? progress : nullptr;
}

// The call itself, kept out of the loops' code: a position that is due is
// rare, and the call is made the same from wherever it is.
__attribute__((noinline, cold)) inline void report_position(const run_progress* progress, uint32_t pos) {
    progress->report(progress->context, pos);
}

// Reports pos when it is a multiple of the interval; progress as
// progress_of gives it.
inline void note_progress(const run_progress* progress, uint32_t pos) {
    if (__builtin_expect((pos & (PROGRESS_INTERVAL - 1)) == 0, 0) && progress) report_position(progress, pos);
}

#endif
