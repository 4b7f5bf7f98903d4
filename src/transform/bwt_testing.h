// The inverse by one walk alone, from the block's last byte, without the
// anchors: the plainest inverse, which the tests check the others and the
// forward transform against. Nothing in the compressor's layers calls it.
#ifndef QZ_TRANSFORM_BWT_TESTING_H
#define QZ_TRANSFORM_BWT_TESTING_H

#include <cstdint>

#include "transform/bwt.h"

// bwt.h's contract for the inverses.
bool bwt_inverse(const uint8_t* bwt, uint32_t n, uint32_t primary, uint8_t* out, uint32_t* work);

#endif
