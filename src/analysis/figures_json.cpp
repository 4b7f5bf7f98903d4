// The figures as JSON, for scripts: see analysis.h and docs/api.md.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "analysis/analysis.h"

namespace {

// Writes one member without a comma: only the caller knows whether another follows. The key is not
// escaped, so it must need no escaping. An integer that is not a uint64_t converts equally well to
// either overload, which makes the call ambiguous; hence the uint64_t casts at the callers.
void put(std::string& out, const char* key, double bits_or_bytes) {
    out += '"';
    out += key;
    out += "\":";
    out += fixed_point(bits_or_bytes, 3);
}

// The quotes, colon, terminator and up to 20 digits take 24 of the 64 bytes, which leaves 40 for
// the key; snprintf would cut a longer one short and break the JSON.
void put(std::string& out, const char* key, uint64_t n) {
    char text[64];
    std::snprintf(text, sizeof text, "\"%s\":%llu", key, (unsigned long long)n);
    out += text;
}

void put_string(std::string& out, const char* text) {
    out += '"';
    for (const char* c = text; *c; c++) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters. As unsigned they are copied unchanged, so UTF-8 stays UTF-8.
        unsigned char u = static_cast<unsigned char>(*c);
        if (u == '"' || u == '\\') {
            out += '\\';
            out += char(u);
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += char(u);
        }
    }
    out += '"';
}

// A share's figures and the end of its object.
void put_share(std::string& out, const cost_share& c) {
    put(out, "positions", c.positions);
    out += ',';
    put(out, "model_bytes", c.bits / 8);
    out += ',';
    put(out, "mtf_adaptive_bytes", c.mtf_adaptive_bits / 8);
    out += '}';
}

// The classes that hold positions, in gap order.
void put_gaps(std::string& out, const block_figures& b) {
    out += "\"by_gap\":[";
    bool first = true;
    for (unsigned k = 0; k < GAP_CLASSES; k++) {
        const cost_share& c = b.by_gap[k];
        // Leading classes can be skipped too, so the comma depends on first and not on k.
        if (!c.positions) continue;
        out += first ? "{" : ",{";
        first = false;
        if (k == GAP_FIRST) {
            out += "\"gaps\":\"first\",";
        } else {
            out += "\"gaps\":\"" + std::to_string(gap_class_low(k));
            // A class of a single gap is written as one number, "8", and a wider one as a range,
            // "8-15".
            if (gap_class_high(k) != gap_class_low(k)) out += "-" + std::to_string(gap_class_high(k));
            out += "\",";
        }
        put_share(out, c);
    }
    out += ']';
}

// Every value that occurs, the costliest first.
void put_values(std::string& out, const block_figures& b) {
    unsigned order[256];
    std::iota(order, order + 256, 0u);
    // Sorting indices rather than shares keeps each share's byte value known. Being stable, the
    // sort leaves values of equal cost in ascending order, so the same figures give the same text.
    std::stable_sort(order, order + 256,
                     [&](unsigned x, unsigned y) { return b.by_value[x].bits > b.by_value[y].bits; });
    out += "\"by_value\":[";
    bool first = true;
    for (unsigned v : order) {
        const cost_share& c = b.by_value[v];
        if (!c.positions) continue;
        out += first ? "{" : ",{";
        first = false;
        put(out, "value", uint64_t(v));
        out += ',';
        put_share(out, c);
    }
    out += ']';
}

// Writes members without the braces, so that figures_json can put "stored" in front of them for a
// block and use the same members for the whole.
void put_block(std::string& out, const block_figures& b) {
    put(out, "positions", b.positions);
    out += ',';
    put(out, "segments", uint64_t(b.segments));
    out += ',';
    put(out, "histogram_bytes", b.histogram_bytes);
    out += ',';
    put(out, "stream_bytes", b.stream_bytes);
    out += ',';
    put(out, "model_bytes", b.model_bits / 8);
    out += ',';
    // Taken in double, so a stream smaller than its modelled cost gives a negative number instead
    // of an unsigned wrap.
    put(out, "coder_overhead_bytes", double(b.stream_bytes) - b.coded_model_bits / 8);
    out += ',';
    put(out, "order0_bytes", b.order0_bits / 8);
    out += ',';
    put(out, "mtf_order0_bytes", b.mtf_order0_bits / 8);
    out += ',';
    put(out, "mtf_adaptive_bytes", b.mtf_adaptive_bits / 8);
    out += ',';
    put_gaps(out, b);
    out += ',';
    put_values(out, b);
}

}  // namespace

// Rounds once to a scaled integer, then splits it, so a carry reaches the whole part: 1.9996 to 3
// places is 2000, then "2.000". The scaled value must fit a long long.
std::string fixed_point(double x, unsigned places) {
    static const double SCALE[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
    places = places > 6 ? 6 : places;
    long long scaled = std::llround(x * SCALE[places]);
    // Negated as unsigned, because the lowest long long has no positive counterpart.
    unsigned long long magnitude = scaled < 0 ? 0ull - (unsigned long long)scaled : (unsigned long long)scaled;
    unsigned long long unit = (unsigned long long)SCALE[places];
    // The sign comes from the rounded value, so -0.0004 to 3 places is "0.000", without a minus.
    std::string text = scaled < 0 ? "-" : "";
    text += std::to_string(magnitude / unit);
    if (places) {
        std::string fraction = std::to_string(magnitude % unit);
        // Restores the leading zeros the remainder lost: 2.05 to 3 places is 2050, remainder 50,
        // fraction "050".
        text += '.' + std::string(places - fraction.size(), '0') + fraction;
    }
    return text;
}

std::string figures_json(const file_figures& f, const char* name) {
    std::string out = "{";
    if (name) {
        out += "\"file\":";
        put_string(out, name);
        out += ',';
    }
    put(out, "block_size", uint64_t(f.block_size));
    out += ",\"blocks\":[";
    uint64_t stored = 0;
    for (size_t k = 0; k < f.blocks.size(); k++) {
        const block_figures& b = f.blocks[k];
        stored += b.stored;
        out += k ? ",{" : "{";
        out += b.stored ? "\"stored\":true," : "\"stored\":false,";
        put_block(out, b);
        out += '}';
    }
    out += "],\"whole\":{";
    put(out, "blocks", uint64_t(f.blocks.size()));
    out += ',';
    put(out, "stored_blocks", stored);
    out += ',';
    put_block(out, f.whole);
    out += "}}";
    return out;
}
