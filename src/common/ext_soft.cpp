#include "ext_soft.h"

namespace {

enum soft_ext_class { CLASS_ZERO, CLASS_FINITE, CLASS_INFINITE, CLASS_NAN, CLASS_REJECTED };

// An operand in parts (see ext_soft.h); for a finite nonzero one the
// significand is normalised, so a denormal gets an exponent below 1. An
// exponent field of 0 stands for the exponent 1 whatever the leading bit, as
// on the x87 unit.
struct parts {
    soft_ext_class kind;
    uint32_t sign;
    int32_t e;
    uint64_t m;
};

parts unpack(soft_ext x) {
    parts p;
    p.sign = x.sign_exponent & SOFT_EXT_SIGN;
    p.e = x.sign_exponent & SOFT_EXT_EXPONENT_MASK;
    p.m = x.significand;
    bool leading = (x.significand >> 63) != 0;
    if (p.e == 0) {
        if (p.m == 0) {
            p.kind = CLASS_ZERO;
        } else {
            uint32_t z = soft_ext_clz64(p.m);
            p.m <<= z;
            p.e = 1 - int32_t(z);
            p.kind = CLASS_FINITE;
        }
    } else if (!leading) {
        p.kind = CLASS_REJECTED;  // unnormals, pseudo-infinities, pseudo-NaNs
    } else if (p.e == SOFT_EXT_EXPONENT_MASK) {
        p.kind = (p.m << 1) == 0 ? CLASS_INFINITE : CLASS_NAN;
    } else {
        p.kind = CLASS_FINITE;
    }
    return p;
}

soft_ext quieted(soft_ext x) {
    x.significand |= SOFT_EXT_QUIET_BIT;
    return x;
}

// The NaN operand, quieted; of two NaNs a quiet one before a signalling one,
// then the larger significand, then the positive one. The sign stays the
// NaN's own, whatever the operation.
soft_ext pass_nan(soft_ext a, bool a_nan, soft_ext b, bool b_nan) {
    if (!b_nan) return quieted(a);
    if (!a_nan) return quieted(b);
    bool a_quiet = (a.significand & SOFT_EXT_QUIET_BIT) != 0, b_quiet = (b.significand & SOFT_EXT_QUIET_BIT) != 0;
    if (a_quiet != b_quiet) return a_quiet ? a : b;
    if (a.significand != b.significand) return quieted(a.significand > b.significand ? a : b);
    return quieted(a.sign_exponent <= b.sign_exponent ? a : b);
}

soft_ext infinity(uint32_t sign) { return {SOFT_EXT_LEADING_BIT, uint16_t(sign | SOFT_EXT_EXPONENT_MASK)}; }

soft_ext zero(uint32_t sign) { return {0, uint16_t(sign)}; }

bool soft_ext_is_zero(soft_ext x) { return x.significand == 0 && (x.sign_exponent & SOFT_EXT_EXPONENT_MASK) == 0; }

bool soft_ext_is_normal(soft_ext x) {
    return uint32_t((x.sign_exponent & SOFT_EXT_EXPONENT_MASK) - 1) < uint32_t(SOFT_EXT_MAX_EXPONENT) &&
           (x.significand >> 63);
}

}  // namespace

soft_ext soft_ext_pack_outside(soft_ext_parts p) {
    // Truncation never rounds up to an infinity: an overflow gives the
    // largest finite value.
    if (p.e > SOFT_EXT_MAX_EXPONENT) return {~uint64_t(0), uint16_t(p.sign | uint32_t(SOFT_EXT_MAX_EXPONENT))};
    // A denormal has exponent field 0 and stands for m * 2^(1 - 16383 - 63).
    int64_t shift = 1 - int64_t(p.e);
    if (shift >= 64) return zero(p.sign);
    return {p.m >> shift, uint16_t(p.sign)};
}

soft_ext soft_ext_add_special(soft_ext a, soft_ext b, bool negate_b) {
    // A zero term, as the first slice of every table gives the decoder.
    if (soft_ext_is_zero(a) && soft_ext_is_normal(b))
        return negate_b ? soft_ext{b.significand, uint16_t(b.sign_exponent ^ SOFT_EXT_SIGN)} : b;
    if (soft_ext_is_zero(b) && soft_ext_is_normal(a)) return a;
    parts pa = unpack(a), pb = unpack(b);
    if (pa.kind == CLASS_REJECTED || pb.kind == CLASS_REJECTED) return SOFT_EXT_INDEFINITE;
    if (pa.kind == CLASS_NAN || pb.kind == CLASS_NAN) return pass_nan(a, pa.kind == CLASS_NAN, b, pb.kind == CLASS_NAN);
    if (negate_b) pb.sign ^= SOFT_EXT_SIGN;
    if (pa.kind == CLASS_INFINITE) {
        if (pb.kind == CLASS_INFINITE && pa.sign != pb.sign) return SOFT_EXT_INDEFINITE;
        return infinity(pa.sign);
    }
    if (pb.kind == CLASS_INFINITE) return infinity(pb.sign);
    // An exact zero sum is -0 only when both terms are -0.
    if (pa.kind == CLASS_ZERO && pb.kind == CLASS_ZERO) return zero(pa.sign & pb.sign);
    if (pa.kind == CLASS_ZERO) return soft_ext_pack({pb.m, pb.e, pb.sign});
    if (pb.kind == CLASS_ZERO) return soft_ext_pack({pa.m, pa.e, pa.sign});
    if (pa.sign == pb.sign) return soft_ext_pack(soft_ext_add_magnitudes(pa.sign, pa.e, pa.m, pb.e, pb.m));
    return soft_ext_pack(soft_ext_sub_magnitudes(pa.sign, pa.e, pa.m, pb.e, pb.m));
}

soft_ext soft_ext_mul_special(soft_ext a, soft_ext b) {
    if ((soft_ext_is_zero(a) && soft_ext_is_normal(b)) || (soft_ext_is_zero(b) && soft_ext_is_normal(a)))
        return zero((a.sign_exponent ^ b.sign_exponent) & SOFT_EXT_SIGN);
    parts pa = unpack(a), pb = unpack(b);
    if (pa.kind == CLASS_REJECTED || pb.kind == CLASS_REJECTED) return SOFT_EXT_INDEFINITE;
    if (pa.kind == CLASS_NAN || pb.kind == CLASS_NAN) return pass_nan(a, pa.kind == CLASS_NAN, b, pb.kind == CLASS_NAN);
    uint32_t sign = pa.sign ^ pb.sign;
    if (pa.kind == CLASS_INFINITE || pb.kind == CLASS_INFINITE) {
        if (pa.kind == CLASS_ZERO || pb.kind == CLASS_ZERO) return SOFT_EXT_INDEFINITE;
        return infinity(sign);
    }
    if (pa.kind == CLASS_ZERO || pb.kind == CLASS_ZERO) return zero(sign);
    return soft_ext_pack(soft_ext_mul_parts(sign, pa.e, pa.m, pb.e, pb.m));
}

soft_ext soft_ext_div_special(soft_ext a, soft_ext b) {
    parts pa = unpack(a), pb = unpack(b);
    if (pa.kind == CLASS_REJECTED || pb.kind == CLASS_REJECTED) return SOFT_EXT_INDEFINITE;
    if (pa.kind == CLASS_NAN || pb.kind == CLASS_NAN) return pass_nan(a, pa.kind == CLASS_NAN, b, pb.kind == CLASS_NAN);
    uint32_t sign = pa.sign ^ pb.sign;
    if (pa.kind == CLASS_INFINITE) return pb.kind == CLASS_INFINITE ? SOFT_EXT_INDEFINITE : infinity(sign);
    if (pb.kind == CLASS_INFINITE) return zero(sign);
    if (pb.kind == CLASS_ZERO) return pa.kind == CLASS_ZERO ? SOFT_EXT_INDEFINITE : infinity(sign);
    if (pa.kind == CLASS_ZERO) return zero(sign);
    return soft_ext_pack(soft_ext_div_parts(sign, pa.e, pa.m, pb.e, pb.m));
}

soft_ext soft_ext_from_f32_bits(uint32_t bits) {
    uint32_t sign = bits >> 31 ? SOFT_EXT_SIGN : 0;
    uint32_t exponent = bits >> 23 & 0xFF;
    uint64_t fraction = bits & 0x7FFFFF;
    if (exponent == 0xFF) {
        if (fraction == 0) return infinity(sign);
        return {SOFT_EXT_LEADING_BIT | SOFT_EXT_QUIET_BIT | fraction << 40, uint16_t(sign | SOFT_EXT_EXPONENT_MASK)};
    }
    if (exponent == 0) {
        if (fraction == 0) return zero(sign);
        // fraction * 2^-149, normalised
        uint32_t z = soft_ext_clz64(fraction);
        return {fraction << z, uint16_t(sign | uint32_t(SOFT_EXT_BIAS + 63 - 149 - int32_t(z)))};
    }
    return {(fraction | 0x800000) << 40, uint16_t(sign | (exponent - 127 + SOFT_EXT_BIAS))};
}
