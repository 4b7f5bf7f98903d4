// Inputs of the kinds the coder meets, made here: a passage of English, its
// Burrows-Wheeler transform, seeded random bytes and a program-like binary.
#ifndef QZ_TEST_CORPUS_H
#define QZ_TEST_CORPUS_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace corpus {

// Builds byte vectors that come out the same on every call, from fixed text or from a generator
// seeded by the caller or with a constant. The functions share no state, so they can be called in
// any order. The transform takes any byte vector, such as the passage, and returns the same bytes
// reordered.
inline std::vector<uint8_t> english() {
    const std::string text =
        "The river was low that autumn, and the boats that had carried grain down to the city all summer lay "
        "on their sides in the mud, waiting for rain. Nobody in the village could remember a dry season as "
        "long as this one. The old men sat outside the inn and argued about whether the mill would have to "
        "close, and the children walked out along the river bed, where the water had been, looking for the "
        "things it had hidden: a cart wheel, a copper pot, the bones of a horse, a sword so rusted that it "
        "broke when they lifted it. In the evenings the smoke from the fires hung over the roofs because "
        "there was no wind to carry it away, and the whole valley smelled of burning wood and dust.\n"
        "When the rain came at last it came all at once, in the middle of the night, and by morning the river "
        "was higher than anyone had seen it in twenty years. The boats floated again. The miller opened his "
        "gates and the wheel began to turn, slowly at first and then faster, and the sound of it could be "
        "heard from one end of the village to the other.\n";
    std::string out;
    for (int i = 0; i < 4; i++) out += text;
    return std::vector<uint8_t>(out.begin(), out.end());
}

// The last column of the sorted rotations of s.
inline std::vector<uint8_t> bwt(const std::vector<uint8_t>& s) {
    size_t n = s.size();
    std::vector<size_t> rot(n);
    for (size_t i = 0; i < n; i++) rot[i] = i;
    // Sorts start offsets instead of copying n rotations; the modulo wraps each comparison past
    // the end, so no end marker is needed.
    std::sort(rot.begin(), rot.end(), [&](size_t a, size_t b) {
        for (size_t k = 0; k < n; k++) {
            uint8_t x = s[(a + k) % n], y = s[(b + k) % n];
            if (x != y) return x < y;
        }
        // Equal rotations must compare as not less, or std::sort has no valid ordering. Repeated
        // text produces them, but their preceding bytes match too, so their order cannot change
        // the result.
        return false;
    });
    std::vector<uint8_t> last(n);
    // Adding n before subtracting 1 keeps offset 0 from wrapping below zero. "banana" gives
    // "nnbaaa".
    for (size_t i = 0; i < n; i++) last[i] = s[(rot[i] + n - 1) % n];
    return last;
}

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t alphabet, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    // The alphabet must not be 0; 4 gives values 0 to 3.
    for (auto& b : out) b = uint8_t(rng() % alphabet);
    return out;
}

// A program-like binary: runs of zeros, little-endian words and opcodes of
// every value, so all 256 values are in play.
inline std::vector<uint8_t> made_up_binary(size_t n) {
    std::mt19937 rng(77);
    std::vector<uint8_t> out;
    while (out.size() < n) {
        switch (rng() % 4) {
            case 0:
                out.insert(out.end(), 1 + rng() % 12, 0);
                break;
            case 1: {
                uint32_t w = rng() % 4096;
                // Words stay below 4096, so the upper two bytes are zero: 0xABC becomes BC 0A 00
                // 00.
                for (int i = 0; i < 4; i++) out.push_back(uint8_t(w >> (8 * i)));
                break;
            }
            default:
                out.push_back(uint8_t(rng()));
        }
    }
    // The last run or word may overshoot n, so the excess is cut.
    out.resize(n);
    return out;
}

}  // namespace corpus

#endif
