/* A host of libLensbay.so, through its exported functions only: opens a generated camera, lays
 * the person over a background picture, reads frames at the camera's pace and saves three of
 * them as PNG files: BGR as handed out, and NV12 and YUYV converted back with the library's
 * own scaling functions. Prints the files' paths and the frame rate it got.
 * Usage: lensbay_demo [OUTPUT_FOLDER] [FRAMES] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

#include "lensbay.h"

/* FFmpeg 4 pixel-format numbers, as SwsScale takes them. */
enum { kYuyv422 = 1, kBgr24 = 3, kNv12 = 23, kBgra = 28 };

static void put32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

static int chunk(FILE* f, const char* type, const unsigned char* data, uint32_t size) {
    unsigned char head[8], tail[4];
    put32(head, size);
    memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (size) crc = crc32(crc, data, size); /* a null buffer would restart the sum */
    put32(tail, (uint32_t)crc);
    return fwrite(head, 1, 8, f) == 8 && (size == 0 || fwrite(data, 1, size, f) == size) &&
           fwrite(tail, 1, 4, f) == 4;
}

/* Writes 8-bit pixels of `channels` bytes (B G R or B G R A) as an RGB PNG. */
static int write_png(const char* path, const uint8_t* px, int w, int h, int channels) {
    const size_t row = (size_t)w * 3 + 1;
    unsigned char* raw = malloc(row * h);
    uLongf packedSize = compressBound(row * h);
    unsigned char* packed = malloc(packedSize);
    int ok = raw && packed;
    for (int y = 0; ok && y < h; ++y) {
        unsigned char* d = raw + row * y;
        const uint8_t* s = px + (size_t)y * w * channels;
        *d++ = 0; /* no filter */
        for (int x = 0; x < w; ++x, s += channels, d += 3) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
    ok = ok && compress2(packed, &packedSize, raw, row * h, 6) == Z_OK;
    FILE* f = ok ? fopen(path, "wb") : NULL;
    if (f) {
        static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        unsigned char ihdr[13];
        put32(ihdr, (uint32_t)w);
        put32(ihdr + 4, (uint32_t)h);
        ihdr[8] = 8;  /* bits */
        ihdr[9] = 2;  /* RGB */
        ihdr[10] = 0; /* deflate */
        ihdr[11] = 0; /* adaptive filters */
        ihdr[12] = 0; /* not interlaced */
        ok = fwrite(sig, 1, 8, f) == 8 && chunk(f, "IHDR", ihdr, 13) &&
             chunk(f, "IDAT", packed, (uint32_t)packedSize) && chunk(f, "IEND", NULL, 0);
        ok = fclose(f) == 0 && ok;
    } else {
        ok = 0;
    }
    free(raw);
    free(packed);
    return ok;
}

/* A background picture: an evening sky over a dark horizon with a row of lit windows. */
static int write_background(const char* path, int w, int h) {
    uint8_t* px = malloc((size_t)w * h * 3);
    if (!px) return 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = px + ((size_t)y * w + x) * 3;
            if (y < h * 2 / 3) {
                p[0] = (uint8_t)(200 - 120 * y / h); /* B */
                p[1] = (uint8_t)(90 + 60 * y / h);   /* G */
                p[2] = (uint8_t)(60 + 180 * y / h);  /* R */
            } else {
                const int lit = (x / 40) % 3 == 0 && (y / 30) % 2 == 0;
                p[0] = lit ? 90 : 40;
                p[1] = lit ? 200 : 35;
                p[2] = lit ? 240 : 30;
            }
        }
    const int ok = write_png(path, px, w, h, 3);
    free(px);
    return ok;
}

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static int set_text(int64_t h, uint32_t id, const char* text) {
    return CaptureSetOpt(h, (int32_t)id, (void*)text, (int32_t)strlen(text) + 1);
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    const int frames = argc > 2 ? atoi(argv[2]) : 60;
    if (frames < 1) return 64;
    setenv("LENSBAY_CAMERA_0", "gen:1280x720@30", 0); /* unless the caller chose a camera */
    char path[4096];

    snprintf(path, sizeof path, "%s/background.png", dir);
    if (!write_background(path, 1920, 1080)) {
        fprintf(stderr, "demo: cannot write %s\n", path);
        return 1;
    }
    const int64_t h = CaptureCreateInstance((int32_t)CAPTURE_TYPE_OPENCV);
    if (!h) return 1;
    uint8_t on = 1;
    if (set_text(h, CAPTURE_OPT_BACKGROUND, path) != 1 ||
        CaptureSetOpt(h, (int32_t)CAPTURE_OPT_MATTING, &on, 1) != 1 || CaptureOpen(h) != 1 ||
        CaptureStart(h) != 1) {
        fprintf(stderr, "demo: the camera did not open\n");
        return 1;
    }

    /* BGR frames at the camera's pace. */
    CaptureFrameInfo info;
    int32_t size = 0;
    int got = 0;
    const double start = now_s();
    for (int i = 0; i < frames; ++i) got += CaptureGetData(h, &size, &info) != NULL;
    const double took = now_s() - start;
    char saved[3][4096];
    snprintf(saved[0], sizeof saved[0], "%s/frame_bgr.png", dir);
    int ok = got == frames && write_png(saved[0], info.pData, info.nWidth, info.nHeight, 3);

    /* NV12, back to BGR through SwsScale. */
    const int32_t nv12 = (int32_t)CAPTURE_FMT_NV12;
    CaptureSetOpt(h, nv12, NULL, 0);
    uint8_t* data = CaptureGetData(h, &size, &info);
    const int w = info.nWidth, ht = info.nHeight;
    uint8_t* bgr = malloc((size_t)w * ht * 4);
    ok = ok && data && info.nFormat == nv12 && bgr;
    if (ok) {
        const uint8_t* src[4] = {data, data + (size_t)w * ht, NULL, NULL};
        /* Chroma rows hold whole pairs: one byte more than the width when it is odd. */
        const int srcStride[4] = {w, 2 * ((w + 1) / 2), 0, 0};
        uint8_t* dst[4] = {bgr, NULL, NULL, NULL};
        const int dstStride[4] = {3 * w, 0, 0, 0};
        snprintf(saved[1], sizeof saved[1], "%s/frame_nv12.png", dir);
        ok = SwsScale(w, ht, kNv12, src, srcStride, w, ht, kBgr24, dst, dstStride) == 1 &&
             write_png(saved[1], bgr, w, ht, 3);
    }

    /* YUYV, back to BGRA through SwsScaleYUY2toRGBA. */
    const int32_t yuyv = (int32_t)CAPTURE_FMT_YUYV422;
    CaptureSetOpt(h, yuyv, NULL, 0);
    data = CaptureGetData(h, &size, &info);
    ok = ok && data && info.nFormat == yuyv;
    if (ok) {
        snprintf(saved[2], sizeof saved[2], "%s/frame_yuyv.png", dir);
        /* SwsScaleYUY2toRGBA takes rows of 2 x width bytes; odd rows hold one pair more. */
        const uint8_t* src[4] = {data, NULL, NULL, NULL};
        const int srcStride[4] = {4 * ((w + 1) / 2), 0, 0, 0};
        uint8_t* dst[4] = {bgr, NULL, NULL, NULL};
        const int dstStride[4] = {4 * w, 0, 0, 0};
        const int converted =
            w % 2 ? SwsScale(w, ht, kYuyv422, src, srcStride, w, ht, kBgra, dst, dstStride)
                  : SwsScaleYUY2toRGBA(w, ht, data, w, ht, bgr);
        ok = converted == 1 && write_png(saved[2], bgr, w, ht, 4);
    }
    free(bgr);
    CaptureStop(h);
    CaptureClose(h);
    CaptureDestroyInstance(h);
    if (!ok) {
        fprintf(stderr, "demo: a frame could not be read, converted or saved\n");
        return 1;
    }
    printf("\n== %d matted frames of %dx%d in %.2f s: %.1f frames a second\n", got, w, ht, took,
           got / took);
    printf("background: %s/background.png\n", dir);
    for (int i = 0; i < 3; ++i) printf("saved: %s\n", saved[i]);
    return 0;
}
