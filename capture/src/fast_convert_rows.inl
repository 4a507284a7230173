// BGR24 to NV12 and YUYV rows in OpenCV's universal intrinsics of the widest vectors the
// including translation unit is built for. Included inside a namespace of its own by each.
// Needs the constants and scalar helpers of fast_convert_common.h.

#if CV_SIMD
inline v_uint8 Luma16(const v_uint8& b, const v_uint8& g, const v_uint8& r) {
    v_uint16 bl, bh, gl, gh, rl, rh;
    v_expand(b, bl, bh);
    v_expand(g, gl, gh);
    v_expand(r, rl, rh);
    const v_uint16 cr = vx_setall_u16(kYR), cg = vx_setall_u16(kYG), cb = vx_setall_u16(kYB);
    const v_uint16 bias = vx_setall_u16(kYBias);
    // At most 220 x 255 + bias: no lane overflows.
    const v_uint16 yl = (v_mul_wrap(rl, cr) + v_mul_wrap(gl, cg) + v_mul_wrap(bl, cb) + bias) >> 8;
    const v_uint16 yh = (v_mul_wrap(rh, cr) + v_mul_wrap(gh, cg) + v_mul_wrap(bh, cb) + bias) >> 8;
    return v_pack(yl, yh);
}

// Sums of neighbouring pixel pairs.
inline v_uint16 PairSum(const v_uint8& v) {
    const v_uint16 w = v_reinterpret_as_u16(v);
    return (w & vx_setall_u16(0xFF)) + (w >> 8);
}

// (a, b) in every pair of 16-bit lanes.
inline v_int16 Pair(int a, int b) {
    return v_reinterpret_as_s16(
        vx_setall_s32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) | (a & 0xFFFF))));
}

// One chroma component from zipped (B, G) and (R, k) pairs.
template <int Shift>
inline v_int16 Component(const v_int16 (&bg)[2], const v_int16 (&rk)[2], int cb, int cg, int cr) {
    const v_int16 cBG = Pair(cb, cg), cRK = Pair(cr, kRoundCoef);
    const v_int32 half = vx_setall_s32(128);
    const v_int32 lo = ((v_dotprod(bg[0], cBG) + v_dotprod(rk[0], cRK)) >> Shift) + half;
    const v_int32 hi = ((v_dotprod(bg[1], cBG) + v_dotprod(rk[1], cRK)) >> Shift) + half;
    return v_max(v_min(v_pack(lo, hi), vx_setall_s16(255)), vx_setall_s16(0));
}

// U V pairs, interleaved, from sums of 2^(Shift - 14) pixels.
template <int Shift>
inline v_uint8 ChromaUV(const v_uint16& sb, const v_uint16& sg, const v_uint16& sr) {
    v_int16 bg[2], rk[2];
    v_zip(v_reinterpret_as_s16(sb), v_reinterpret_as_s16(sg), bg[0], bg[1]);
    v_zip(v_reinterpret_as_s16(sr), vx_setall_s16(1 << (Shift - 15)), rk[0], rk[1]);
    const v_uint16 u = v_reinterpret_as_u16(Component<Shift>(bg, rk, kUB, kUG, kUR));
    const v_uint16 v = v_reinterpret_as_u16(Component<Shift>(bg, rk, kVB, kVG, kVR));
    return v_reinterpret_as_u8(u | (v << 8));
}
#endif

// Chroma row j is sited between luma rows 2j and 2j + 1 and filtered over rows 2j - 1 to 2j + 2
// with weights 1 3 3 1, as libswscale's bilinear 2:1 reduction does; chroma column i is the mean
// of pixels 2i and 2i + 1. Rows and columns past the picture repeat its last one, so an odd
// size's last chroma row or column is made by the same rule. Each source row is read once: its
// luma is written and its sums of pixel pairs kept in a ring of four rows, from which the chroma
// rows are made. UV rows are width rounded up to even bytes.
inline void Nv12Rows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* yPlane,
                     uint8_t* uvPlane) {
    int vectorWidth = 0;  // pixels of each row done by vectors; the rest pair by pair below
#if CV_SIMD
    const int lanes = v_uint8::nlanes;
    vectorWidth = width / lanes * lanes;
    const size_t half = static_cast<size_t>(vectorWidth) / 2;
    std::vector<uint16_t> ring(4 * 3 * half);  // [row & 3][B, G, R][pair]
    const auto sums = [&](int row, int channel) {
        return ring.data() + (static_cast<size_t>(row & 3) * 3 + channel) * half;
    };
    int ready = 0;  // rows whose luma and sums are done
    const auto take = [&](int row) {
        const uint8_t* s = bgr + static_cast<size_t>(row) * step;
        uint8_t* y = yPlane + static_cast<size_t>(row) * width;
        uint16_t *sb = sums(row, 0), *sg = sums(row, 1), *sr = sums(row, 2);
        for (int x = 0; x < vectorWidth; x += lanes) {
            v_uint8 b, g, r;
            v_load_deinterleave(s + 3 * x, b, g, r);
            v_store(y + x, Luma16(b, g, r));
            v_store(sb + x / 2, PairSum(b));
            v_store(sg + x / 2, PairSum(g));
            v_store(sr + x / 2, PairSum(r));
        }
    };
    const v_uint16 three = vx_setall_u16(3);
#endif
    const size_t uvStep = static_cast<size_t>(width) + (width & 1);
    for (int row = 0; row < height; row += 2) {
        const bool pair = row + 1 < height;
        const uint8_t* s0 = bgr + static_cast<size_t>(row) * step;
        const uint8_t* s1 = pair ? s0 + step : s0;
        const uint8_t* above = row > 0 ? s0 - step : s0;
        const uint8_t* below = row + 2 < height ? s1 + step : s1;
        uint8_t* y0 = yPlane + static_cast<size_t>(row) * width;
        uint8_t* y1 = pair ? y0 + width : nullptr;
        uint8_t* uv = uvPlane + static_cast<size_t>(row / 2) * uvStep;
#if CV_SIMD
        if (vectorWidth > 0) {
            const int last = std::min(row + 2, height - 1);
            for (; ready <= last; ++ready) take(ready);
            const int ra = row > 0 ? row - 1 : row, r1 = pair ? row + 1 : row, rb = last;
            for (int x = 0; x < vectorWidth; x += lanes) {
                v_uint16 t[3];
                for (int c = 0; c < 3; ++c)
                    t[c] = vx_load(sums(ra, c) + x / 2) +
                           v_mul_wrap(vx_load(sums(row, c) + x / 2) + vx_load(sums(r1, c) + x / 2),
                                      three) +
                           vx_load(sums(rb, c) + x / 2);
                v_store(uv + x, ChromaUV<18>(t[0], t[1], t[2]));
            }
        }
#endif
        for (int x = vectorWidth; x < width; x += 2) {
            const int n = x + 1 < width ? 3 : 0;  // offset of the pair's second pixel
            const uint8_t* a = s0 + 3 * x;
            const uint8_t* c = s1 + 3 * x;
            y0[x] = Luma(a[0], a[1], a[2]);
            if (n) y0[x + 1] = Luma(a[3], a[4], a[5]);
            if (y1) {
                y1[x] = Luma(c[0], c[1], c[2]);
                if (n) y1[x + 1] = Luma(c[3], c[4], c[5]);
            }
            const uint8_t* u = above + 3 * x;
            const uint8_t* d = below + 3 * x;
            int sum[3];
            for (int ch = 0; ch < 3; ++ch)
                sum[ch] = u[ch] + u[ch + n] + 3 * (a[ch] + a[ch + n] + c[ch] + c[ch + n]) + d[ch] +
                          d[ch + n];
            uv[x] = Chroma(kUB, kUG, kUR, sum[0], sum[1], sum[2], 18);
            uv[x + 1] = Chroma(kVB, kVG, kVR, sum[0], sum[1], sum[2], 18);
        }
    }
}

// Chroma as in Nv12Rows across; an odd row ends in a pair whose spare luma repeats its pixel's.
inline void YuyvRows(const uint8_t* bgr, size_t step, int width, int height, uint8_t* out) {
    const size_t outStep = 4 * ((static_cast<size_t>(width) + 1) / 2);
    for (int row = 0; row < height; ++row) {
        const uint8_t* s = bgr + static_cast<size_t>(row) * step;
        uint8_t* d = out + static_cast<size_t>(row) * outStep;
        int x = 0;
#if CV_SIMD
        const int lanes = v_uint8::nlanes;
        for (; x + lanes <= width; x += lanes) {
            v_uint8 b, g, r;
            v_load_deinterleave(s + 3 * x, b, g, r);
            v_uint8 lo, hi;
            v_zip(Luma16(b, g, r), ChromaUV<15>(PairSum(b), PairSum(g), PairSum(r)), lo, hi);
            v_store(d + 2 * x, lo);
            v_store(d + 2 * x + lanes, hi);
        }
#endif
        for (; x < width; x += 2) {
            const int n = x + 1 < width ? 3 : 0;
            const uint8_t* a = s + 3 * x;
            const int b = a[0] + a[n], g = a[1] + a[n + 1], r = a[2] + a[n + 2];
            uint8_t* p = d + 2 * x;
            p[0] = Luma(a[0], a[1], a[2]);
            p[1] = Chroma(kUB, kUG, kUR, b, g, r, 15);
            p[2] = Luma(a[n], a[n + 1], a[n + 2]);
            p[3] = Chroma(kVB, kVG, kVR, b, g, r, 15);
        }
    }
}
