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
// SIGINT, SIGTERM or SIGHUP (programs/temp_file.h), which then end the
// program by that signal. Only this thread takes those signals.
//
// A FILE that cannot be done (a name without .qz for -d, say) is one line
// and the run goes on with the next; the exit status is then 1.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "analyze.h"
#include "display.h"
#include "files.h"
#include "list.h"
#include "options.h"
#include "programs/file_io.h"
#include "programs/temp_file.h"
#include "qzfile/container.h"
#include "walk.h"

// Runs the pipeline of the settings' mode from `in` to `out`, with the
// progress shown when the settings ask for it; the display ends, its line
// erased, before this returns. With -dcf an input that is not a qz file is
// copied through (`copied`), with no summary.
static qz_result run_pipeline(const Settings& settings, const Input& in, const Output& out, qz_stats* stats,
                              bool* copied) {
    qz_progress progress;
    Display display;
    if (settings.show_display) start_display(&display, in.name, &in.st, &progress, settings.mode);
    *copied = false;
    qz_result r;
    if (settings.mode == COMPRESS) {
        r = qz_compress_file(in.file, out.file, &settings.options, &progress, stats);
    } else if (settings.mode == DECOMPRESS && settings.force && out.file == stdout) {
        r = decompress_or_copy(in.file, out.file, settings.options.threads, &progress, stats, copied);
    } else {
        r = qz_decompress_file(in.file, out.file, settings.options.threads, &progress, stats);
    }
    if (display.running) stop_display(&display);
    return r;
}

// What open_input takes: anything readable when the output is standard
// output; a symbolic link also with -f, and for -t, which writes nothing.
static unsigned accepted_inputs(const Settings& settings) {
    if (settings.to_stdout) return FOLLOW_LINKS | READ_STREAMS;
    return settings.force || settings.mode == TEST ? unsigned(FOLLOW_LINKS) : 0u;
}

static bool process_file(const Settings& settings, const char* path) {
    if (!check_name(settings, path)) return false;
    Input in;
    if (!open_input(path, &in, accepted_inputs(settings))) return false;
    if (settings.mode != COMPRESS && isatty(fileno(in.file)))
        return fail(in.name, "compressed data not read from a terminal");
    Output out;
    if (!open_output(settings, path, in, &out)) {
        close_input(&in);
        return false;
    }

    qz_stats stats;
    std::memset(&stats, 0, sizeof stats);
    bool copied;
    qz_result r = run_pipeline(settings, in, out, &stats, &copied);
    close_input(&in);

    if (r.status != QZ_OK) {
        discard_output(&out);
        return report(r, in.name, out.name.c_str());
    }
    if (!finish_output(&out, in, settings.force)) return false;
    if (settings.show_summary && !copied) print_summary(in.name, settings.mode, &stats);
    if (settings.remove_input && out.is_temp && !in.is_stdin) return remove_input(path, in, settings.force);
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

// With -r, the files of the directories walked: those that compress are
// the names without the suffix, those that decompress or test the names
// with it;
// the others are passed over without a word.
static bool walked_file_fits(const Settings& settings, const char* path) {
    std::string name;
    return decompressed_name(path, &name, settings.suffix) == (settings.mode != COMPRESS);
}

// One FILE of the command line; with -r a directory (not a link to one) is
// walked.
static bool process_file_or_tree(const Settings& settings, const char* path) {
    struct stat st;
    if (settings.recursive && std::strcmp(path, "-") != 0 && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        return walk_tree(path, [&](const char* file) {
            return !walked_file_fits(settings, file) || process_file_or_fail(settings, file);
        });
    }
    return process_file_or_fail(settings, path);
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
    } else if (settings.mode == ANALYZE) {
        qz_params params = {settings.options.threads, settings.options.block_size};
        all_ok = analyze_files(settings.files, settings.file_count, params, settings.json, settings.plot_dir);
    } else {
        for (int i = 0; i < settings.file_count; i++)
            all_ok = process_file_or_tree(settings, settings.files[i]) && all_ok;
    }
    errno = 0;
    if (std::fflush(stdout) != 0) all_ok = fail_errno(STDOUT_NAME, errno);
    return all_ok ? 0 : 1;
}
