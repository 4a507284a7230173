// The scaling exports with every buffer exactly as large as its picture, placed against a page
// that is not mapped: a read or write past the host's bytes (from libswscale too, which no
// sanitizer sees) faults. Each call runs in a child process, so that one fault names its case.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lensbay_host.h"

using namespace lensbaytest;

namespace {

constexpr int32_t kYuyv422 = 1, kBgr24 = 3, kNv12 = 23, kBgra = 28;

// `size` bytes with an unmapped page right after them (Tail) or right before them (Head).
class Guarded {
public:
    enum Side { Tail, Head };
    Guarded(size_t size, Side side) : m_size(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t data = (size + page - 1) / page * page;
        m_map = static_cast<uint8_t*>(
            mmap(nullptr, data + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (m_map == MAP_FAILED) std::abort();
        m_mapSize = data + page;
        if (side == Tail) {
            mprotect(m_map + data, page, PROT_NONE);
            m_bytes = m_map + data - size;
        } else {
            mprotect(m_map, page, PROT_NONE);
            m_bytes = m_map + page;
        }
        for (size_t i = 0; i < size; ++i) m_bytes[i] = static_cast<uint8_t>(i * 7 + i / 97);
    }
    ~Guarded() { munmap(m_map, m_mapSize); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    uint8_t* data() { return m_bytes; }
    size_t size() const { return m_size; }

private:
    uint8_t* m_map = nullptr;
    size_t m_mapSize = 0;
    uint8_t* m_bytes = nullptr;
    size_t m_size;
};

// Runs `body` in a child; empty when it returned `want`, else what went wrong.
template <typename Body>
std::string InChild(Body body, int want) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body() == want ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "no child";
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "unexpected result";
    return {};
}

// Plane sizes of a picture laid out with the given row lengths.
struct Layout {
    int planes;
    int strides[4];
    int rows[4];
};

Layout LayoutOf(int32_t fmt, int w, int h, bool hostRows) {
    const int pairs = (w + 1) / 2;
    switch (fmt) {
    case kBgr24: return {1, {3 * w}, {h}};
    case kBgra: return {1, {4 * w}, {h}};
    // A host's YUYV rows may be 2w bytes for odd widths (the export of the fixed conversion
    // documents that); libavutil's layout rounds up to whole pairs.
    case kYuyv422: return {1, {hostRows ? 2 * w : 4 * pairs}, {h}};
    default: return {2, {w, 2 * pairs}, {h, (h + 1) / 2}};  // NV12
    }
}

struct ScaleCase {
    int32_t srcFmt, srcW, srcH, dstFmt, dstW, dstH;
};

TEST(BufferBounds, SwsScaleStaysInsideExactlySizedPlanes) {
    const ScaleCase cases[] = {
        {kBgr24, 640, 480, kNv12, 640, 480}, {kBgr24, 63, 47, kNv12, 63, 47},
        {kBgr24, 640, 480, kNv12, 4, 4},     {kBgr24, 640, 480, kNv12, 64, 6},
        {kBgr24, 640, 480, kNv12, 2, 64},    {kBgr24, 640, 480, kNv12, 8192, 2},
        {kBgr24, 33, 17, kNv12, 1, 7},       {kBgr24, 33, 17, kYuyv422, 1, 1},
        {kBgr24, 640, 480, kYuyv422, 5, 3},  {kBgr24, 320, 240, kYuyv422, 65, 1},
        {kBgr24, 101, 33, kBgra, 37, 65},    {kYuyv422, 100, 32, kBgra, 50, 32},
        {kYuyv422, 34, 32, kBgra, 68, 64},   {kYuyv422, 63, 31, kBgr24, 63, 31},
        {kNv12, 640, 480, kBgr24, 640, 480}, {kNv12, 33, 17, kBgra, 65, 9},
        {kBgra, 17, 5, kYuyv422, 3, 2},      {kBgr24, 1, 1, kNv12, 1, 1},
    };
    for (const ScaleCase& c : cases)
        for (const Guarded::Side side : {Guarded::Tail, Guarded::Head}) {
            SCOPED_TRACE(::testing::Message()
                         << c.srcFmt << " " << c.srcW << "x" << c.srcH << " -> " << c.dstFmt << " "
                         << c.dstW << "x" << c.dstH << (side == Guarded::Tail ? " tail" : " head"));
            const Layout in = LayoutOf(c.srcFmt, c.srcW, c.srcH, false);
            const Layout out = LayoutOf(c.dstFmt, c.dstW, c.dstH, false);
            std::vector<std::unique_ptr<Guarded>> buffers;
            const uint8_t* src[4] = {};
            uint8_t* dst[4] = {};
            for (int p = 0; p < in.planes; ++p) {
                buffers.push_back(std::make_unique<Guarded>(
                    static_cast<size_t>(in.strides[p]) * in.rows[p], side));
                src[p] = buffers.back()->data();
            }
            for (int p = 0; p < out.planes; ++p) {
                buffers.push_back(std::make_unique<Guarded>(
                    static_cast<size_t>(out.strides[p]) * out.rows[p], side));
                dst[p] = buffers.back()->data();
            }
            EXPECT_EQ(InChild(
                          [&] {
                              return Lib().Scale(c.srcW, c.srcH, c.srcFmt, src, in.strides, c.dstW,
                                                 c.dstH, c.dstFmt, dst, out.strides);
                          },
                          1),
                      "");
        }
}

TEST(BufferBounds, SwsScaleYuy2StaysInsideExactlySizedPictures) {
    struct Case {
        int32_t srcW, srcH, dstW, dstH;
    };
    const Case cases[] = {
        {33, 32, 33, 32},   {63, 40, 63, 40},   {101, 33, 101, 33}, {321, 32, 321, 32},
        {639, 48, 639, 48}, {641, 33, 641, 33}, {100, 32, 50, 32},  {34, 32, 68, 64},
        {640, 480, 32, 32}, {33, 33, 8192, 32}, {8191, 32, 33, 35}, {32, 32, 32, 32},
    };
    for (const Case& c : cases)
        for (const Guarded::Side side : {Guarded::Tail, Guarded::Head}) {
            SCOPED_TRACE(::testing::Message()
                         << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH
                         << (side == Guarded::Tail ? " tail" : " head"));
            // Exactly what the export documents: rows of 2w bytes in, 4w bytes out.
            Guarded src(2 * static_cast<size_t>(c.srcW) * c.srcH, side);
            Guarded dst(4 * static_cast<size_t>(c.dstW) * c.dstH, side);
            EXPECT_EQ(InChild(
                          [&] {
                              return Lib().ScaleYuy2(c.srcW, c.srcH, src.data(), c.dstW, c.dstH,
                                                     dst.data());
                          },
                          1),
                      "");
        }
}

}  // namespace
