// Fuzz target for long structured sequences: a short input describes a
// sequence of up to LONG_MAX_POSITIONS positions, built to reach what short
// inputs cannot (epoch ends with values asleep, long epochs with all 256
// values awake, gaps around and beyond the ring of recent values, runs, rare
// values coming back). The sequence is encoded, the stream is left as it is
// or damaged, and both decoding loops run on it and must agree in every
// result; an undamaged stream must decode to the sequence, reading the
// stream to its last word and not one byte further.
//
// Input layout:
//   bytes 0, 1    the length n (long_sequence_length in fuzz_common.h)
//   bytes 2-5     the seed of everything drawn, little-endian
//   byte 6        the damage, modulo DAMAGE_KINDS: 0-2 none, 3 flip bits,
//                 4 replace words, 5 cut, 6 append, 7 flip one bit and cut
//   bytes 7-9     where the damage goes: a fraction of the stream's size,
//                 little-endian over 2^24
//   byte 10       how much, a: flip bit a % 8 of the byte there and a / 8
//                 drawn bits after it; replace a % 8 + 1 words from there
//                 with drawn words, zeros, ones or the word before, by bits
//                 3-4; cut the stream there; append a + 1 drawn bytes; flip
//                 bit a % 8 there and keep 4 * (a / 8) bytes after it
//   then          up to LONG_MAX_SEGMENTS recipes of three bytes: the kind
//                 of segment (modulo SEGMENT_KINDS), a parameter, and a
//                 weight w; segment i takes n * (w_i + 1) / (the sum of all
//                 w + 1) positions, in order. With no recipe the seed draws
//                 one to six of them.
//
// Segments (the parameter's bits in brackets):
//   run         one value, the parameter
//   periodic    a pattern repeated with a period of the epoch, the long
//               epoch, the ring or 256 [0-1], -4 to +3 off it [2-4]; the
//               pattern is drawn from 2^[5-7] values, with one to eight
//               other values that occur once a period, side by side or
//               scattered
//   bursts      a background of 1, 2, 4 or 16 values [6-7], and every
//               2^[0-3] to 2^([0-3]+1) positions a burst of 1 to 4^[4-5]
//               values drawn from 1 to 256 others
//   all values  all 256 at once: drawn evenly, in shuffled rounds, in a
//               fixed cycle of odd step, or skewed [0-1]
//   returns     the values in order of their latest occurrence, oldest
//               first, each time with a chance of parameter / 256, and
//               otherwise one of the last eight values again
//   text        a skewed draw (the cube of an even one, over a shuffled
//               alphabet) from c + 1 values for c = [0-5] below 32, and up
//               to 256 in steps of about 7 above, repeating the last value
//               with a chance of 0, 1/2, 3/4 or 7/8 [6-7]
#include <algorithm>
#include <cstdint>
#include <vector>

#include "codec/encode_run.h"
#include "codec/gap_model.h"
#include "decode_checked.h"
#include "fuzz_common.h"

namespace {

// splitmix64: the same draws on every platform, which the standard
// distributions do not promise.
struct rng {
    uint64_t state;
};

uint64_t next_draw(rng* r) {
    uint64_t z = (r->state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Even in 0 .. k - 1, for k >= 1.
uint32_t draw_below(rng* r, uint32_t k) { return uint32_t((next_draw(r) >> 32) * k >> 32); }

void shuffle(rng* r, uint8_t* values, uint32_t count) {
    for (uint32_t i = count; i > 1; i--) std::swap(values[i - 1], values[draw_below(r, i)]);
}

struct generator {
    rng draws;
    std::vector<uint8_t> out;
    int64_t latest[SYMBOL_COUNT];  // -1 before the value occurs
};

void emit(generator* g, uint8_t v) {
    g->latest[v] = int64_t(g->out.size());
    g->out.push_back(v);
}

void add_periodic(generator* g, uint32_t length, uint8_t param) {
    static const uint32_t BASES[4] = {EPOCH, LONG_EPOCH, RECENT, SYMBOL_COUNT};
    uint32_t period = BASES[param & 3] + ((param >> 2) & 7) - 4;
    uint32_t alphabet = 1u << (param >> 5);
    uint32_t lo = draw_below(&g->draws, SYMBOL_COUNT);
    std::vector<uint8_t> pattern(period);
    for (uint8_t& v : pattern) v = uint8_t(lo + draw_below(&g->draws, alphabet));
    uint32_t markers = std::min(1 + draw_below(&g->draws, 8), SYMBOL_COUNT - alphabet);
    // Side by side, the markers are also the values decoded just after each
    // other's previous occurrence, which the model finds through its ring.
    bool together = draw_below(&g->draws, 2) != 0;
    uint32_t start = draw_below(&g->draws, period);
    for (uint32_t j = 0; j < markers; j++) {
        uint32_t at = together ? (start + j) % period : draw_below(&g->draws, period);
        pattern[at] = uint8_t(lo + alphabet + j);
    }
    for (uint32_t i = 0; i < length; i++) emit(g, pattern[i % period]);
}

void add_bursts(generator* g, uint32_t length, uint8_t param) {
    static const uint32_t BACKGROUND[4] = {1, 2, 4, 16};
    uint32_t shift = param & 15, burst_max = 1u << (2 * ((param >> 4) & 3));
    uint32_t background = BACKGROUND[param >> 6];
    uint32_t lo = draw_below(&g->draws, SYMBOL_COUNT);
    // Few rare values make each come back after about as long as the bursts
    // are apart.
    uint32_t rare = std::min(1u << draw_below(&g->draws, 9), SYMBOL_COUNT - background);
    uint32_t next_burst = (1u << shift) + draw_below(&g->draws, 1u << shift);
    for (uint32_t i = 0; i < length;) {
        if (i == next_burst) {
            uint32_t burst = 1 + draw_below(&g->draws, burst_max);
            for (uint32_t k = 0; k < burst && i < length; k++, i++)
                emit(g, uint8_t(lo + background + draw_below(&g->draws, rare)));
            next_burst = i + (1u << shift) + draw_below(&g->draws, 1u << shift);
        } else {
            emit(g, uint8_t(lo + draw_below(&g->draws, background)));
            i++;
        }
    }
}

void add_all_values(generator* g, uint32_t length, uint8_t param) {
    uint8_t round[SYMBOL_COUNT];
    for (uint32_t v = 0; v < SYMBOL_COUNT; v++) round[v] = uint8_t(v);
    uint32_t step = (param >> 2) | 1, v = draw_below(&g->draws, SYMBOL_COUNT);
    for (uint32_t i = 0; i < length; i++) {
        switch (param & 3) {
            case 0:
                emit(g, uint8_t(draw_below(&g->draws, SYMBOL_COUNT)));
                break;
            case 1:
                if (i % SYMBOL_COUNT == 0) shuffle(&g->draws, round, SYMBOL_COUNT);
                emit(g, round[i % SYMBOL_COUNT]);
                break;
            case 2:
                v = (v + step) % SYMBOL_COUNT;
                emit(g, uint8_t(v));
                break;
            default:
                emit(g, uint8_t(std::min(draw_below(&g->draws, SYMBOL_COUNT), draw_below(&g->draws, SYMBOL_COUNT))));
                break;
        }
    }
}

void add_returns(generator* g, uint32_t length, uint8_t param) {
    uint8_t order[SYMBOL_COUNT];
    for (uint32_t v = 0; v < SYMBOL_COUNT; v++) order[v] = uint8_t(v);
    std::stable_sort(order, order + SYMBOL_COUNT, [g](uint8_t a, uint8_t b) { return g->latest[a] < g->latest[b]; });
    uint32_t next = 0;
    for (uint32_t i = 0; i < length; i++) {
        size_t size = g->out.size();
        if (size == 0 || draw_below(&g->draws, 256) < param) {
            emit(g, order[next]);
            next = (next + 1) % SYMBOL_COUNT;
        } else {
            emit(g, g->out[size - 1 - draw_below(&g->draws, uint32_t(std::min<size_t>(size, 8)))]);
        }
    }
}

void add_text(generator* g, uint32_t length, uint8_t param) {
    uint32_t code = param & 63;
    uint32_t alphabet = code < 32 ? code + 1 : 32 + (code - 32) * (SYMBOL_COUNT - 32) / 31;
    uint32_t repeat_shift = param >> 6;  // repeat with a chance of 1 - 2^-shift
    uint8_t letters[SYMBOL_COUNT];
    for (uint32_t v = 0; v < SYMBOL_COUNT; v++) letters[v] = uint8_t(v);
    shuffle(&g->draws, letters, SYMBOL_COUNT);
    for (uint32_t i = 0; i < length; i++) {
        size_t size = g->out.size();
        if (size > 0 && repeat_shift > 0 && draw_below(&g->draws, 1u << repeat_shift) != 0) {
            emit(g, g->out[size - 1]);
            continue;
        }
        uint64_t u = draw_below(&g->draws, 1u << 16);
        emit(g, letters[alphabet * (u * u * u) >> 48]);
    }
}

void add_segment(generator* g, uint8_t kind, uint8_t param, uint32_t length) {
    switch (kind % SEGMENT_KINDS) {
        case SEGMENT_RUN:
            for (uint32_t i = 0; i < length; i++) emit(g, param);
            break;
        case SEGMENT_PERIODIC:
            add_periodic(g, length, param);
            break;
        case SEGMENT_BURSTS:
            add_bursts(g, length, param);
            break;
        case SEGMENT_ALL_VALUES:
            add_all_values(g, length, param);
            break;
        case SEGMENT_RETURNS:
            add_returns(g, length, param);
            break;
        default:
            add_text(g, length, param);
            break;
    }
}

std::vector<uint8_t> make_sequence(uint32_t n, uint32_t seed, const uint8_t* recipes, size_t recipe_bytes) {
    generator g;
    g.draws.state = seed;
    g.out.reserve(n);
    for (int64_t& l : g.latest) l = -1;
    std::vector<uint8_t> drawn;
    if (recipe_bytes < LONG_RECIPE) {
        drawn.resize(LONG_RECIPE * (1 + draw_below(&g.draws, 6)));
        for (uint8_t& b : drawn) b = uint8_t(next_draw(&g.draws));
        recipes = drawn.data();
        recipe_bytes = drawn.size();
    }
    uint32_t segments = uint32_t(std::min<size_t>(recipe_bytes / LONG_RECIPE, LONG_MAX_SEGMENTS));
    uint64_t weights = 0;
    for (uint32_t i = 0; i < segments; i++) weights += recipes[LONG_RECIPE * i + 2] + 1u;
    uint64_t before = 0;
    for (uint32_t i = 0; i < segments; i++) {
        const uint8_t* r = recipes + LONG_RECIPE * i;
        before += r[2] + 1u;
        uint32_t end = uint32_t(n * before / weights);
        add_segment(&g, r[0], r[1], end - uint32_t(g.out.size()));
    }
    FUZZ_CHECK(g.out.size() == n);
    return g.out;
}

// The stream with the damage the header asks for; the same as the encoding
// when it asks for none.
std::vector<uint8_t> damage(const std::vector<uint8_t>& clean, const uint8_t* header, uint32_t seed) {
    std::vector<uint8_t> s = clean;
    rng draws = {uint64_t(seed) ^ 0x5DA3A6E5u};
    uint32_t kind = header[6] % DAMAGE_KINDS, amount = header[10];
    uint32_t size = uint32_t(s.size());
    uint32_t place = uint32_t((uint64_t(header[7] | header[8] << 8 | header[9] << 16) * size) >> 24);
    switch (kind) {
        case DAMAGE_FLIP_BITS:
            s[place] ^= uint8_t(1u << (amount & 7));
            for (uint32_t k = 0; k < (amount >> 3); k++)
                s[place + draw_below(&draws, size - place)] ^= uint8_t(1u << draw_below(&draws, 8));
            break;
        case DAMAGE_REPLACE_WORDS:
            for (uint32_t w = place / 4, k = 0; k <= (amount & 7) && 4 * w + 4 <= size; w++, k++) {
                for (uint32_t b = 0; b < 4; b++) {
                    uint8_t* p = &s[4 * w + b];
                    switch ((amount >> 3) & 3) {
                        case 0:
                            *p = uint8_t(next_draw(&draws));
                            break;
                        case 1:
                            *p = 0;
                            break;
                        case 2:
                            *p = 0xFF;
                            break;
                        default:
                            if (w > 0) *p = s[4 * w + b - 4];  // the word before, repeated
                            break;
                    }
                }
            }
            break;
        case DAMAGE_CUT:
            s.resize(place);
            break;
        case DAMAGE_APPEND:
            for (uint32_t k = 0; k <= amount; k++) s.push_back(uint8_t(next_draw(&draws)));
            break;
        case DAMAGE_FLIP_AND_CUT:
            s[place] ^= uint8_t(1u << (amount & 7));
            s.resize(std::min<size_t>(size, place + 1 + 4 * size_t(amount >> 3)));
            break;
        default:
            break;
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < LONG_HEADER) return 0;
    uint32_t n = long_sequence_length(data[0], data[1]);
    uint32_t seed = uint32_t(data[2]) | uint32_t(data[3]) << 8 | uint32_t(data[4]) << 16 | uint32_t(data[5]) << 24;
    std::vector<uint8_t> sequence = make_sequence(n, seed, data + LONG_HEADER, size - LONG_HEADER);

    std::vector<uint32_t> counts(n), words(encoded_words_capacity(n));
    encode_result e = encode_run(sequence.data(), n, counts.data(), words.data(), nullptr);
    // Far below 4194304 positions no value's frequency truncates to 0.
    FUZZ_CHECK(e.status == ENCODE_COMPLETE);
    FUZZ_CHECK(e.words >= 3 && e.words <= encoded_words_capacity(n));
    FUZZ_CHECK(words[0] == 0);
    std::vector<uint32_t> expected_counts(n);
    histogram_of(sequence.data(), n, expected_counts.data());
    FUZZ_CHECK(counts == expected_counts);
    std::vector<uint8_t> clean(size_t(e.words) * 4);
    store_le_words(words.data(), e.words, clean.data());

    std::vector<uint8_t> stream = damage(clean, data, seed);
    decoded got = decode_checked(counts, stream, BOTH_LOOPS);
    if (stream == clean) {
        FUZZ_CHECK(got.result.status == DECODE_COMPLETE);
        FUZZ_CHECK(got.result.stream_bytes_read == clean.size());
        FUZZ_CHECK(got.output == sequence);
    } else {
        check_damaged_run(sequence, counts, clean, stream, got, FAST_LOOP_ONLY);
    }
    return 0;
}
