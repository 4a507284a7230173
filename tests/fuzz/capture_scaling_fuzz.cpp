// The capture library's conversions with every buffer exactly as large as its picture, so that
// ASan sees a read or write past a host's bytes: SwsScale between common formats, the fixed
// YUYV to BGRA conversion, and the output sizes of CaptureGetData on a generated camera.
// Properties: each call succeeds, the same format at the same size comes back byte for byte, and
// a frame's reported size is exactly its layout's, every byte of it readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "fuzz_check.h"
#include "lensbay.h"

namespace {

// FFmpeg 4 format numbers, as hosts pass them.
enum Format : int32_t {
    kYuv420p = 0,
    kYuyv422 = 1,
    kRgb24 = 2,
    kBgr24 = 3,
    kGray = 8,
    kNv12 = 23,
    kBgra = 28
};
constexpr Format kFormats[] = {kYuv420p, kYuyv422, kRgb24, kBgr24, kGray, kNv12, kBgra};

// Reads the input a byte at a time; zeros once it runs out.
struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t Byte() {
        if (!size) return 0;
        --size;
        return *data++;
    }
    int Range(int lo, int hi) {
        const int low = Byte();
        return lo + (low | Byte() << 8) % (hi - lo + 1);
    }
    int32_t Int() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
        return static_cast<int32_t>(v);
    }
};

// Planes of a picture, each in a vector of exactly its bytes.
struct Picture {
    int planes = 0;
    int strides[4] = {};
    std::vector<uint8_t> bytes[4];
    uint8_t* data[4] = {};

    Picture(Format fmt, int w, int h, Input& in) {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        int rows[4] = {h};
        switch (fmt) {
        case kYuv420p:
            planes = 3;
            strides[0] = w, strides[1] = strides[2] = cw;
            rows[1] = rows[2] = ch;
            break;
        case kNv12:
            planes = 2;
            strides[0] = w, strides[1] = 2 * cw;
            rows[1] = ch;
            break;
        case kYuyv422: planes = 1, strides[0] = 4 * cw; break;
        case kRgb24:
        case kBgr24: planes = 1, strides[0] = 3 * w; break;
        case kGray: planes = 1, strides[0] = w; break;
        case kBgra: planes = 1, strides[0] = 4 * w; break;
        }
        for (int p = 0; p < planes; ++p) {
            bytes[p].resize(static_cast<size_t>(strides[p]) * rows[p]);
            for (uint8_t& b : bytes[p]) b = in.Byte();
            data[p] = bytes[p].data();
        }
    }
};

void FuzzScale(Input& in) {
    const Format sf = kFormats[in.Byte() % std::size(kFormats)];
    const Format df = kFormats[in.Byte() % std::size(kFormats)];
    const int sw = in.Range(1, 96), sh = in.Range(1, 96);
    const int dw = in.Range(1, 130), dh = in.Range(1, 130);
    Picture dst(df, dw, dh, in);
    Picture src(sf, sw, sh, in);
    FUZZ_CHECK(SwsScale(sw, sh, sf, src.data, src.strides, dw, dh, df, dst.data, dst.strides) == 1);
    if (sf != df || sw != dw || sh != dh) return;
    // The same format at the same size gives the source's bytes back; an odd YUYV row's spare
    // luma repeats its pixel's.
    if (sf == kYuyv422 && sw % 2)
        for (int r = 0; r < sh; ++r) {
            uint8_t* last = src.data[0] + static_cast<size_t>(r) * src.strides[0] + 2 * (sw - 1);
            last[2] = last[0];
        }
    for (int p = 0; p < src.planes; ++p) FUZZ_CHECK(dst.bytes[p] == src.bytes[p]);
}

void FuzzYuy2(Input& in) {
    const int sw = in.Range(32, 160), sh = in.Range(32, 80);
    const int dw = in.Range(32, 160), dh = in.Range(32, 80);
    // Exactly what the export documents: rows of 2w bytes in, 4w bytes out.
    std::vector<uint8_t> src(2 * static_cast<size_t>(sw) * sh),
        dst(4 * static_cast<size_t>(dw) * dh);
    for (uint8_t& b : src) b = in.Byte();
    FUZZ_CHECK(SwsScaleYUY2toRGBA(sw, sh, src.data(), dw, dh, dst.data()) == 1);
    for (size_t i = 3; i < dst.size(); i += 4) FUZZ_CHECK(dst[i] == 255);
}

// One instance on each camera, kept across inputs as a host keeps it across frames.
int64_t Instance(int camera) {
    static int64_t handles[2] = {};
    if (!handles[camera]) {
        const int64_t h = CaptureCreateInstance(CAPTURE_TYPE_OPENCV);
        const char* device = camera ? "1" : "0";
        CaptureSetOpt(h, CAPTURE_OPT_DEVICE, const_cast<char*>(device), 2);
        FUZZ_CHECK(CaptureOpen(h) == 1);
        FUZZ_CHECK(CaptureStart(h) == 1);
        handles[camera] = h;
    }
    return handles[camera];
}

void FuzzCapture(Input& in) {
    const int64_t h = Instance(in.Byte() % 2);
    const bool nv12 = in.Byte() % 2;
    int32_t w = in.Range(1, 130), ht = in.Range(1, 130);
    if (in.Byte() == 0xFF) w = in.Int();  // sometimes any value at all
    if (in.Byte() == 0xFF) ht = in.Int();
    CaptureSetOpt(h, nv12 ? CAPTURE_FMT_NV12 : CAPTURE_FMT_YUYV422, nullptr, 0);
    CaptureSetOpt(h, CAPTURE_OPT_WIDTH, &w, 4);
    CaptureSetOpt(h, CAPTURE_OPT_HEIGHT, &ht, 4);
    CaptureFrameInfo info{};
    int32_t size = 0;
    const uint8_t* data = CaptureGetData(h, &size, &info);
    FUZZ_CHECK(data && size > 0 && info.nDataSize == size);
    if (info.nFormat == CAPTURE_FMT_BGR24) {
        FUZZ_CHECK(w < 1 || ht < 1 || w > 8192 || ht > 8192);
        FUZZ_CHECK(size == info.nWidth * info.nHeight * 3);
    } else {
        const int64_t pairs = (w + 1) / 2;
        FUZZ_CHECK(info.nWidth == w && info.nHeight == ht);
        FUZZ_CHECK(size == (nv12 ? int64_t{w} * ht + 2 * pairs * ((ht + 1) / 2) : 4 * pairs * ht));
    }
    // Every byte the host is told about is its to read.
    std::vector<uint8_t> copy(data, data + size);
    FUZZ_CHECK(copy.size() == static_cast<size_t>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Generated cameras, frames on demand, no debug window.
    setenv("LENSBAY_CAMERA_0", "gen:640x480@30:fixed", 1);
    setenv("LENSBAY_CAMERA_1", "gen:33x17@30:fixed", 1);
    setenv("LENSBAY_TIME_SCALE", "0", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    switch (in.Byte() % 3) {
    case 0: FuzzScale(in); break;
    case 1: FuzzYuy2(in); break;
    default: FuzzCapture(in); break;
    }
    return 0;
}
