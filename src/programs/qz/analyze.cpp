/*
 * Reports how the gap model compares with order-0 and move-to-front back ends on each input, as
 * tables or as JSON. analyze_files checks the plot directory once and then takes the inputs in
 * turn; analyze_file loads one whole, has analyze_input work out its figures, writes the plots if
 * asked and prints. The printers keep no state: they read the finished figures and turn bits into
 * bits per byte or bytes. An input that fails leaves the others to run but makes the final result
 * false.
 */
#include "analyze.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "files.h"
#include "plot.h"
#include "programs/file_io.h"

namespace {

// Bits per byte of the original: what the peers report.
double per_byte(double bits, uint64_t positions) { return positions ? bits / double(positions) : 0.0; }
// An empty whole gives 0 rather than a division by zero, so an empty input still prints a table.
double percent(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

// A figure for the table, rounded as the JSON's are (see fixed_point).
std::string fixed(double x, unsigned places = 3) { return fixed_point(x, places); }
// The sign is taken from the rounded text, and whatever does not start with a minus gets a plus,
// zero included.
std::string signed_fixed(double x, unsigned places = 3) {
    std::string text = fixed_point(x, places);
    return text[0] == '-' ? text : "+" + text;
}

// A class of positions: their count and share, and the model's bits on them.
void print_share(const char* name, const cost_share& c, const block_figures& w) {
    // The last column is in bytes, not bits per position: 8000 adaptive move-to-front bits against
    // 6000 of the model's print as +250.0.
    std::printf("  %-16s %11llu %7s%% %7s%% %10s %11s %11s\n", name, (unsigned long long)c.positions,
                fixed(percent(double(c.positions), double(w.positions)), 2).c_str(),
                fixed(percent(c.bits, w.model_bits), 2).c_str(), fixed(per_byte(c.bits, c.positions)).c_str(),
                fixed(per_byte(c.mtf_adaptive_bits, c.positions)).c_str(),
                signed_fixed((c.mtf_adaptive_bits - c.bits) / 8, 1).c_str());
}

void print_block_header() {
    std::printf("%51s%s\n", "", "-------------- bits per byte --------------");
    std::printf("%6s %10s %6s %9s %10s %7s %6s %6s %6s %6s %6s %6s\n", "block", "positions", "stored", "histogram",
                "stream", "coder", "file", "hist", "model", "order0", "mtf+o0", "mtf+ad");
}

// Sizes in bytes; the coder's overhead is the stream's bytes beyond the
// model's length.
void print_block_line(const char* name, const block_figures& b, const char* stored) {
    // The coder column subtracts coded_model_bits, not the model_bits shown under "model": a
    // stream of 1000 bytes with 7960 coded bits gives 1000 - 995 = 5.0. The "file" column counts
    // histogram and stream bytes only.
    uint64_t n = b.positions;
    std::printf("%6s %10llu %6s %9llu %10llu %7s %6s %6s %6s %6s %6s %6s\n", name, (unsigned long long)n, stored,
                (unsigned long long)b.histogram_bytes, (unsigned long long)b.stream_bytes,
                fixed(double(b.stream_bytes) - b.coded_model_bits / 8, 1).c_str(),
                fixed(per_byte(8.0 * double(b.histogram_bytes + b.stream_bytes), n)).c_str(),
                fixed(per_byte(8.0 * double(b.histogram_bytes), n)).c_str(), fixed(per_byte(b.model_bits, n)).c_str(),
                fixed(per_byte(b.order0_bits, n)).c_str(), fixed(per_byte(b.mtf_order0_bits, n)).c_str(),
                fixed(per_byte(b.mtf_adaptive_bits, n)).c_str());
}

// The gap model's length, and with its histograms, against each back end.
void print_comparison(const block_figures& w) {
    // With 100000 positions, 200000 model bits and 500 histogram bytes, model is 2.000 and
    // with_hist 2.040; a back end at 2.100 then shows +0.100 and +0.060.
    double model = per_byte(w.model_bits, w.positions);
    double with_hist = per_byte(w.model_bits + 8.0 * double(w.histogram_bytes), w.positions);
    std::printf("\nWhat the gap model buys, bits/byte (positive: fewer bits than the back end):\n");
    std::printf("  %-34s %8s %8s %14s\n", "back end", "its own", "model", "model + hist");
    const struct {
        const char* name;
        double bits;
    } rows[] = {{"order-0 of the transform", w.order0_bits},
                {"move-to-front, order-0", w.mtf_order0_bits},
                {"move-to-front, adaptive order-0", w.mtf_adaptive_bits}};
    for (const auto& r : rows) {
        double theirs = per_byte(r.bits, w.positions);
        std::printf("  %-34s %8s %8s %14s\n", r.name, fixed(theirs).c_str(), signed_fixed(theirs - model).c_str(),
                    signed_fixed(theirs - with_hist).c_str());
    }
}

void print_gaps(const block_figures& w) {
    std::printf("\nThe model's bits by gap (positions since the value last came, in its segment);\n");
    std::printf("mtf+ad/pos: the adaptive move-to-front back end there, bytes won: its bytes less the model's\n");
    std::printf("  %-16s %11s %8s %8s %10s %11s %11s\n", "gaps", "positions", "share", "of bits", "bits/pos",
                "mtf+ad/pos", "bytes won");
    for (unsigned k = 0; k < GAP_CLASSES; k++) {
        const cost_share& c = w.by_gap[k];
        if (!c.positions) continue;
        std::string gaps = k == GAP_FIRST ? "first" : std::to_string(gap_class_low(k));
        // A class that holds a single gap prints one number; one running from 4 to 7 would print
        // "4-7".
        if (k != GAP_FIRST && gap_class_high(k) != gap_class_low(k)) gaps += "-" + std::to_string(gap_class_high(k));
        print_share(gaps.c_str(), c, w);
    }
}

void print_values(const block_figures& w) {
    unsigned order[256];
    std::iota(order, order + 256, 0u);
    // Sorts the byte values, not their figures, so that order[i] still indexes by_value; being
    // stable, it leaves equal costs in byte order.
    std::stable_sort(order, order + 256,
                     [&](unsigned x, unsigned y) { return w.by_value[x].bits > w.by_value[y].bits; });
    std::printf("\nThe model's bits by byte value, the ten costliest:\n");
    std::printf("  %-16s %11s %8s %8s %10s %11s %11s\n", "value", "positions", "share", "of bits", "bits/pos",
                "mtf+ad/pos", "bytes won");
    for (unsigned i = 0; i < 10; i++) {
        const cost_share& c = w.by_value[order[i]];
        if (!c.positions) break;
        char value[24];
        unsigned v = order[i];
        // Space is left to the hexadecimal form, where it can be seen: 65 prints as " 65 'A'", 32
        // as " 32 0x20".
        if (v > 0x20 && v < 0x7f) {
            std::snprintf(value, sizeof value, "%3u '%c'", v, char(v));
        } else {
            std::snprintf(value, sizeof value, "%3u 0x%02x", v, v);
        }
        print_share(value, c, w);
    }
}

void print_table(const file_figures& f, const char* name) {
    const block_figures& w = f.whole;
    std::printf("%s: %llu bytes in %zu blocks of at most %u\n", name, (unsigned long long)w.positions, f.blocks.size(),
                f.block_size);
    print_block_header();
    for (size_t k = 0; k < f.blocks.size(); k++)
        print_block_line(std::to_string(k).c_str(), f.blocks[k], f.blocks[k].stored ? "yes" : "");
    // With a single block this line would only repeat the one above it.
    if (f.blocks.size() > 1) print_block_line("whole", w, "");
    print_comparison(w);
    print_gaps(w);
    print_values(w);
}

// The whole of a FILE into memory.
bool read_all(const Input& in, std::vector<uint8_t>* data) {
    uint8_t piece[1 << 16];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, in.file)) > 0) data->insert(data->end(), piece, piece + got);
    // fread returns 0 at the end of the file and on an error alike, so only ferror tells a
    // complete read from a broken one. EIO stands in when errno holds no reason.
    if (std::ferror(in.file)) return fail_errno(in.name, errno ? errno : EIO);
    return true;
}

bool analyze_file(const char* path, const qz_params& params, bool json, bool first, const char* plot_dir) {
    Input in;
    if (!open_input(path, &in, FOLLOW_LINKS | READ_STREAMS)) return false;
    std::vector<uint8_t> data;
    bool read = read_all(in, &data);
    // Closed before the result is looked at, so that a failed read closes the input too; the
    // analysis needs only the bytes in memory.
    close_input(&in);
    if (!read) return false;
    file_figures f;
    qz_status s = analyze_input(data.data(), data.size(), &params, &f, plot_dir ? PLOT_WINDOW : 0);
    if (s != QZ_OK) return fail(in.name, qz_status_string(s));
    // Plots come before any printing, so an input whose plots fail prints no figures.
    if (plot_dir && !write_plots(f, path, in.name, plot_dir)) return false;
    if (json) {
        std::printf("%s\n", figures_json(f, in.name).c_str());
    } else {
        // Goes by the input's place in the list, so the second table has its blank line even when
        // the first input failed.
        if (!first) std::printf("\n");
        print_table(f, in.name);
    }
    return true;
}

}  // namespace

bool analyze_files(const char* const* files, int count, const qz_params& params, bool json, const char* plot_dir) {
    struct stat st;
    if (plot_dir && stat(plot_dir, &st) != 0) return fail_errno(plot_dir, errno);
    // st is filled in by the time it is read: without a plot directory the test stops at plot_dir,
    // and a failed stat has already returned.
    if (plot_dir && !S_ISDIR(st.st_mode)) return fail_errno(plot_dir, ENOTDIR);
    bool all_ok = true;
    for (int i = 0; i < count; i++) {
        try {
            // The call stands left of && so that it runs even after an earlier input has failed.
            all_ok = analyze_file(files[i], params, json, i == 0, plot_dir) && all_ok;
        } catch (const std::bad_alloc&) {
            all_ok = fail(std::string(files[i]) == "-" ? STDIN_NAME : files[i], "not enough memory");
        }
    }
    return all_ok;
}
