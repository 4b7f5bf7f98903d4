// qz --analyze: where each FILE's bits go, as a table or (--json) as one
// JSON object a line.
#ifndef QZ_PROGRAMS_QZ_ANALYZE_H
#define QZ_PROGRAMS_QZ_ANALYZE_H

#include "qz.h"

// Measures each FILE (a qz file is decoded, any other file is coded in
// memory with params' block size and threads) and prints its figures on
// standard output; a FILE that cannot be measured gets its message on
// standard error and the run goes on. With plot_dir, each FILE's pictures
// are written there too (plot.h); a plot_dir that is not a directory fails
// the run before any FILE is read. False when any failed.
bool analyze_files(const char* const* files, int count, const qz_params& params, bool json,
                   const char* plot_dir = nullptr);

#endif
