// The figures of qz --analyze for scripts, as JSON text.
#include "analysis/analysis.h"

#include <cstdlib>
#include <cstring>

#include "api/params.h"

// The outputs are cleared before the other checks, so a failure after that leaves *json null. On
// success the caller owns the text and releases it with qz_free.
qz_status qz_analyze_json(const void* src, size_t size, const qz_params* params, char** json, size_t* length) {
    if (!json) return QZ_BAD_PARAMETER;
    *json = nullptr;
    if (length) *length = 0;
    if (size && !src) return QZ_BAD_PARAMETER;
    if (params && params->block_size &&
        (params->block_size < QZ_MIN_BLOCK_SIZE || params->block_size > QZ_MAX_BLOCK_SIZE))
        return QZ_BAD_PARAMETER;
    static const uint8_t none = 0;
    // Empty input may come with a null src; the analysis then still gets a real address.
    const uint8_t* data = size ? static_cast<const uint8_t*>(src) : &none;
    return guarded([&] {
        file_figures f;
        qz_status s = analyze_input(data, size, params, &f);
        if (s != QZ_OK) return s;
        std::string text = figures_json(f, nullptr);
        // Allocated with malloc because qz_free calls free. The extra byte is the terminator,
        // which *length leaves out.
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (!copy) return QZ_NO_MEMORY;
        std::memcpy(copy, text.c_str(), text.size() + 1);
        *json = copy;
        if (length) *length = text.size();
        return QZ_OK;
    });
}

void qz_free(void* p) { std::free(p); }
