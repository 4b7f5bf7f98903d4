// qz --analyze --plot DIR: pictures of a FILE's figures as SVG files that
// any browser opens, drawn by a small SVG writer of the program's own.
//
//   NAME.cost.svg   the model's bits per byte and the adaptive move-to-front
//                   back end's, in windows along the file's transforms,
//                   block and segment boundaries marked;
//   NAME.gaps.svg   how often each gap came in the whole file's transforms,
//                   and its hazard: the gaps of g over the gaps of g or more;
//   NAME.split.svg  the bytes of each back end by gap class.
//
// NAME is the FILE's base name ("stdin" for standard input).
#ifndef QZ_PROGRAMS_QZ_PLOT_H
#define QZ_PROGRAMS_QZ_PLOT_H

#include <string>

#include "analysis/analysis.h"

// The positions in a window of the cost along the file.
constexpr uint32_t PLOT_WINDOW = 4096;

// The three pictures of figures measured with a window (f.series filled),
// as SVG documents; title names the file.
std::string cost_svg(const file_figures& f, const std::string& title);
std::string gaps_svg(const file_figures& f, const std::string& title);
std::string split_svg(const file_figures& f, const std::string& title);

// Writes the three pictures of a FILE (shown as `name`, from `path`) into
// dir, each under a temporary name first and renamed into place when
// whole. False, with the message printed, when one cannot be written.
bool write_plots(const file_figures& f, const char* path, const char* name, const char* dir);

#endif
