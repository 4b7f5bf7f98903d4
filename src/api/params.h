// What the public calls share: their parameters checked and turned into a
// stream's settings, and every exception kept from crossing into C.
#ifndef QZ_API_PARAMS_H
#define QZ_API_PARAMS_H

#include <new>

#include "qz.h"
#include "qzfile/stream.h"

// A null params, or 0 in a field, is the default; QZ_BAD_PARAMETER for a
// block size out of range.
inline qz_status settings_of(const qz_params* params, stream_settings* s) {
    *s = {QZ_DEFAULT_BLOCK_SIZE, 0, 0};
    if (!params) return QZ_OK;
    s->threads = params->threads;
    if (params->block_size == 0) return QZ_OK;
    if (params->block_size < QZ_MIN_BLOCK_SIZE || params->block_size > QZ_MAX_BLOCK_SIZE) return QZ_BAD_PARAMETER;
    s->block_size = params->block_size;
    return QZ_OK;
}

// Runs a call's body, whatever it throws becoming a status: a failed
// allocation QZ_NO_MEMORY, anything else QZ_INTERNAL.
template <class Body>
qz_status guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QZ_NO_MEMORY;
    } catch (...) {
        return QZ_INTERNAL;
    }
}

#endif
