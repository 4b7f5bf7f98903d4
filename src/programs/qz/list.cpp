/*
 * Prints one table line per file from the figures qz_list_file gathers, and sums them for a
 * closing total. A file enters the total only after its own line is printed, so failed files leave
 * no trace in it.
 */
#include "list.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "files.h"
#include "programs/file_io.h"

// The column widths are repeated in print_list_line and must change with it.
static void print_list_header() {
    std::printf("%8s %14s %14s %8s %9s %10s  %s\n", "Blocks", "Original", "Compressed", "Ratio", "Bits/byte",
                "Histograms", "Name");
}

// Ratio is original over compressed; the histograms' share is of the
// compressed size.
static void print_list_line(const qz_stats& s, const char* name) {
    char ratio[32] = "-", bits[32] = "-", share[32] = "-";
    // A dash stands where a division would have no meaning. 1000 bytes compressed to 250 show
    // 4.000 and 2.000.
    if (s.original_bytes && s.compressed_bytes) {
        std::snprintf(ratio, sizeof ratio, "%.3f", double(s.original_bytes) / double(s.compressed_bytes));
        std::snprintf(bits, sizeof bits, "%.3f", 8.0 * double(s.compressed_bytes) / double(s.original_bytes));
    }
    if (s.compressed_bytes)
        std::snprintf(share, sizeof share, "%.1f%%", 100.0 * double(s.histogram_bytes) / double(s.compressed_bytes));
    std::printf("%8llu %14llu %14llu %8s %9s %10s  %s\n", (unsigned long long)s.blocks,
                (unsigned long long)s.original_bytes, (unsigned long long)s.compressed_bytes, ratio, bits, share, name);
}

static bool list_file(const char* path, qz_stats* total) {
    Input in;
    if (!open_input(path, &in)) return false;
    // Only standard input can be a terminal here, as open_input by default refuses devices, so
    // there is nothing to close.
    if (isatty(fileno(in.file))) return fail(in.name, "compressed data not read from a terminal");
    qz_stats stats;
    std::memset(&stats, 0, sizeof stats);
    qz_result r = qz_list_file(in.file, &stats);
    close_input(&in);
    if (r.status != QZ_OK) return report(r, in.name, STDOUT_NAME);
    print_list_line(stats, in.name);
    // Sums, not averages: 100 to 50 and 1000 to 100 give a total ratio of 1100/150, or 7.333.
    total->blocks += stats.blocks;
    total->original_bytes += stats.original_bytes;
    total->compressed_bytes += stats.compressed_bytes;
    total->histogram_bytes += stats.histogram_bytes;
    return true;
}

bool list_files(const char* const* files, int count) {
    qz_stats total;
    std::memset(&total, 0, sizeof total);
    int listed = 0;
    bool all_ok = true;
    print_list_header();
    for (int i = 0; i < count; i++) {
        if (list_file(files[i], &total)) {
            listed++;
        } else {
            all_ok = false;
        }
    }
    // Counts successes only: one file listed and one failed gives no total.
    if (listed > 1) {
        char name[32];
        std::snprintf(name, sizeof name, "(%d files)", listed);
        print_list_line(total, name);
    }
    return all_ok;
}
