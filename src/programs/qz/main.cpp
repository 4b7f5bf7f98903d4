// qz [OPTION]... [FILE]...: compresses each FILE to FILE.qz beside it, or
// with -d decompresses FILE.qz back to FILE, with the options and habits of
// gzip, xz and zstd. The program is the command line (options.*), the
// inputs and outputs (files.*), the progress display (display.*) and the
// listing (list.*) around the compressor's pipelines (qzfile/container.h);
// this file runs each FILE through them.
//
// The trap: no half-made file may ever appear under a final name. Each
// output is a temporary file beside it, put in place only once the
// pipeline has finished (and verified) it, and removed on a failure or on
// SIGINT, SIGTERM or SIGHUP (programs/temp_file.h). Only this thread takes
// those signals.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "display.h"
#include "files.h"
#include "list.h"
#include "options.h"
#include "programs/file_io.h"
#include "programs/temp_file.h"
#include "qzfile/container.h"

// Runs the pipeline of the settings' mode from `in` to `out`, with the
// progress shown when the settings ask for it; the display ends, its line
// erased, before this returns.
static qz_result run_pipeline(const Settings& settings, const Input& in, const Output& out, qz_stats* stats) {
    qz_progress progress;
    Display display;
    if (settings.show_display) start_display(&display, in.name, &in.st, &progress, settings.mode);
    qz_result r = settings.mode == COMPRESS
                      ? qz_compress_file(in.file, out.file, &settings.options, &progress, stats)
                      : qz_decompress_file(in.file, out.file, settings.options.threads, &progress, stats);
    if (display.running) stop_display(&display);
    return r;
}

static bool process_file(const Settings& settings, const char* path) {
    Input in;
    if (!open_input(path, &in)) return false;
    if (settings.mode != COMPRESS && isatty(fileno(in.file)))
        return fail(in.name, "compressed data not read from a terminal");
    Output out;
    if (!open_output(settings, path, in, &out)) {
        close_input(&in);
        return false;
    }

    qz_stats stats;
    std::memset(&stats, 0, sizeof stats);
    qz_result r = run_pipeline(settings, in, out, &stats);
    close_input(&in);

    if (r.status != QZ_OK) {
        discard_output(&out);
        return report(r, in.name, out.name.c_str());
    }
    if (!finish_output(&out, in, settings.force)) return false;
    if (settings.show_summary) print_summary(in.name, settings.mode, &stats);
    if (settings.remove_input && out.is_temp) {
        errno = 0;
        if (unlink(path) != 0) return fail_errno(path, errno);
    }
    return true;
}

// What little this program allocates itself (names, a thread's state) may
// fail too: the file's temporary output is removed and the run goes on with
// the next file.
static bool process_file_or_fail(const Settings& settings, const char* path) {
    try {
        return process_file(settings, path);
    } catch (const std::exception&) {
        remove_temp_files();
        end_progress_line();
        return fail(std::strcmp(path, "-") == 0 ? STDIN_NAME : path, "not enough memory");
    }
}

int main(int argc, char** argv) {
    if (!start_program("qz")) return 1;
    Settings settings;
    int status = parse_command_line(argc, argv, &settings);
    if (status != RUN_FILES) return status;

    remove_temp_files_on_signals();
    bool all_ok = true;
    if (settings.mode == LIST) {
        all_ok = list_files(settings.files, settings.file_count);
    } else {
        for (int i = 0; i < settings.file_count; i++)
            all_ok = process_file_or_fail(settings, settings.files[i]) && all_ok;
    }
    errno = 0;
    if (std::fflush(stdout) != 0) all_ok = fail_errno(STDOUT_NAME, errno);
    return all_ok ? 0 : 1;
}
