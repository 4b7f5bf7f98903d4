// The public streams: each context is one of the qz file's streams, with
// the caller's buffer records turned into its input and output.
#include "api/params.h"

struct qz_cstream {
    compress_stream stream;
};

struct qz_dstream {
    decompress_stream stream;
};

namespace {

// A null in means no input for this call, while out is required. A position may equal its size
// (input used up, output full), and a null buffer is accepted only with size 0.
bool valid(const qz_in* in, const qz_out* out) {
    if (!out || out->pos > out->size || (out->size && !out->dst)) return false;
    return !in || (in->pos <= in->size && (in->size == 0 || in->src));
}

// Runs one call of a stream over the caller's records.
template <class Stream>
qz_status run_stream(Stream* s, qz_in* in, qz_out* out, int finish, int* done) {
    // Cleared before the checks, so a rejected call never leaves an old value in *done.
    if (done) *done = 0;
    if (!s || !valid(in, out)) return QZ_BAD_PARAMETER;
    // The stream works on this copy of the records. It lives outside the guarded body, so the
    // positions reached are still known after an exception.
    stream_io io{in ? static_cast<const uint8_t*>(in->src) : nullptr,
                 in ? in->size : 0,
                 in ? in->pos : 0,
                 static_cast<uint8_t*>(out->dst),
                 out->size,
                 out->pos};
    bool ended = false;
    qz_status status = guarded([&] { return s->run(&io, finish != 0, &ended); });
    // Copied back whatever the status, so the caller sees how much was read and written before an
    // error.
    if (in) in->pos = io.in_pos;
    out->pos = io.out_pos;
    if (done) *done = ended;
    return status;
}

void copy_stats(const qz_stats& from, qz_stats* to) {
    if (to) *to = from;
}

}  // namespace

qz_status qz_cstream_create(qz_cstream** cs, const qz_params* params) {
    if (!cs) return QZ_BAD_PARAMETER;
    *cs = nullptr;
    stream_settings settings;
    if (settings_of(params, &settings) != QZ_OK) return QZ_BAD_PARAMETER;
    qz_cstream* made = new (std::nothrow) qz_cstream;
    if (!made) return QZ_NO_MEMORY;
    // An exception from start becomes a status here, so the delete below is reached and nothing
    // leaks. *cs is set only once the stream has started.
    qz_status s = guarded([&] { return made->stream.start(settings); });
    if (s != QZ_OK) {
        delete made;
        return s;
    }
    *cs = made;
    return QZ_OK;
}

qz_status qz_cstream_compress(qz_cstream* cs, qz_in* in, qz_out* out, int finish, int* done) {
    // A null cs is passed on as a null stream, which run_stream rejects; taking the member's
    // address through it would be undefined.
    return run_stream(cs ? &cs->stream : nullptr, in, out, finish, done);
}

void qz_cstream_stats(const qz_cstream* cs, qz_stats* stats) {
    // With a null cs, *stats is left as it was.
    if (cs) copy_stats(cs->stream.stats(), stats);
}

void qz_cstream_free(qz_cstream* cs) { delete cs; }

qz_status qz_dstream_create(qz_dstream** ds, const qz_params* params) {
    if (!ds) return QZ_BAD_PARAMETER;
    *ds = nullptr;
    stream_settings settings;
    if (settings_of(params, &settings) != QZ_OK) return QZ_BAD_PARAMETER;
    qz_dstream* made = new (std::nothrow) qz_dstream;
    if (!made) return QZ_NO_MEMORY;
    // Only the thread count is passed on: the block size comes from the file's header. One out of
    // range in params is still refused above.
    qz_status s = guarded([&] { return made->stream.start(settings.threads); });
    if (s != QZ_OK) {
        delete made;
        return s;
    }
    *ds = made;
    return QZ_OK;
}

qz_status qz_dstream_decompress(qz_dstream* ds, qz_in* in, qz_out* out, int finish, int* done) {
    return run_stream(ds ? &ds->stream : nullptr, in, out, finish, done);
}

void qz_dstream_stats(const qz_dstream* ds, qz_stats* stats) {
    if (ds) copy_stats(ds->stream.stats(), stats);
}

// A null ds is fine, as delete ignores it.
void qz_dstream_free(qz_dstream* ds) { delete ds; }
