#include "platform/text.h"

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::string_view UpToNul(std::string_view s) {
    size_t n = s.find('\0');
    return n == std::string_view::npos ? s : s.substr(0, n);
}
std::wstring_view UpToNul(std::wstring_view s) {
    size_t n = s.find(L'\0');
    return n == std::wstring_view::npos ? s : s.substr(0, n);
}

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The UTF-8 decoder of every conversion: the character at p[i] (i < size), U+FFFD for a
// maximal invalid subsequence; `i` moves past what was taken. A zero byte is a character.
inline char32_t DecodeOneUtf8(const unsigned char* p, size_t& i, size_t size) {
    const unsigned char b = p[i];
    if (b < 0x80) {
        ++i;
        return b;
    }
    int len;
    char32_t cp;
    char32_t min;
    // clang-format off
    if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; min = 0x10000; }
    else { ++i; return kReplacement; }
    // clang-format on
    int got = 1;
    while (got < len && i + got < size && (p[i + got] & 0xC0) == 0x80) {
        cp = (cp << 6) | (p[i + got] & 0x3F);
        ++got;
    }
    if (got < len || cp < min || cp > 0x10FFFF || IsSurrogate(cp)) {
        i += got;  // one replacement per maximal invalid subsequence
        return kReplacement;
    }
    i += len;
    return cp;
}

template <typename Emit>
void DecodeUtf8Each(std::string_view s, Emit emit) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) emit(DecodeOneUtf8(p, i, s.size()));
}

std::wstring DecodeUtf8(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    DecodeUtf8Each(s, [&out](char32_t c) { out.push_back(static_cast<wchar_t>(c)); });
    return out;
}

// The UTF-16LE decoder: pairs make one character, a lone surrogate is U+FFFD, a trailing odd
// byte is no character. With stopAtZero the text ends at its first zero unit.
template <typename Emit>
void DecodeUtf16LeEach(std::string_view bytes, bool stopAtZero, Emit emit) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size() / 2;
    auto unit = [p](size_t i) {
        return static_cast<uint32_t>(p[2 * i]) | (static_cast<uint32_t>(p[2 * i + 1]) << 8);
    };
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = unit(i);
        if (u == 0 && stopAtZero) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            uint32_t lo = unit(i + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                emit(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
                ++i;
                continue;
            }
        }
        emit(IsSurrogate(u) ? kReplacement : static_cast<char32_t>(u));
    }
}

// Writes one character as UTF-8 (at most 4 bytes); returns the bytes written.
inline size_t PutUtf8(char* out, char32_t cp) {
    if (cp > 0x10FFFF || IsSurrogate(cp)) cp = kReplacement;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Writes one character as UTF-16LE (2 or 4 bytes); returns the bytes written.
inline size_t PutUtf16Le(char* out, char32_t c) {
    if (c > 0x10FFFF) c = kReplacement;
    auto put = [out](size_t at, uint32_t u) {
        out[at] = static_cast<char>(u & 0xFF);
        out[at + 1] = static_cast<char>((u >> 8) & 0xFF);
    };
    if (c >= 0x10000) {
        c -= 0x10000;
        put(0, 0xD800 | (c >> 10));
        put(2, 0xDC00 | (c & 0x3FF));
        return 4;
    }
    put(0, c);
    return 2;
}

void AppendUtf8(std::string& out, char32_t cp) {
    char bytes[4];
    out.append(bytes, PutUtf8(bytes, cp));
}

std::string EncodeUtf8(std::wstring_view s) {
    std::string out;
    out.reserve(s.size());
    for (wchar_t c : s) AppendUtf8(out, static_cast<char32_t>(c));
    return out;
}

// iconv descriptors are not thread-safe: one pair per thread.
struct GbkCodec {
    iconv_t toWide;
    iconv_t fromWide;
    GbkCodec() {
        toWide = iconv_open("WCHAR_T", "CP936");
        if (toWide == reinterpret_cast<iconv_t>(-1)) toWide = iconv_open("WCHAR_T", "GBK");
        fromWide = iconv_open("CP936", "WCHAR_T");
        if (fromWide == reinterpret_cast<iconv_t>(-1)) fromWide = iconv_open("GBK", "WCHAR_T");
    }
    ~GbkCodec() {
        if (toWide != reinterpret_cast<iconv_t>(-1)) iconv_close(toWide);
        if (fromWide != reinterpret_cast<iconv_t>(-1)) iconv_close(fromWide);
    }
};

GbkCodec& Codec() {
    thread_local GbkCodec codec;
    return codec;
}

std::wstring DecodeAnsi(std::string_view s) {
    std::wstring out;
    iconv_t cd = Codec().toWide;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (unsigned char c : s) out.push_back(c < 0x80 ? c : kReplacement);
        return out;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(s.data());
    size_t inLeft = s.size();
    while (inLeft > 0) {
        wchar_t buf[256];
        char* outp = reinterpret_cast<char*>(buf);
        size_t outLeft = sizeof(buf);
        size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
        out.append(buf, (sizeof(buf) - outLeft) / sizeof(wchar_t));
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ or a truncated sequence at the end: replace one byte and go on.
            out.push_back(kReplacement);
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

std::string EncodeAnsi(std::wstring_view s) {
    std::string out;
    iconv_t cd = Codec().fromWide;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (wchar_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        return out;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(s.data()));
    size_t inLeft = s.size() * sizeof(wchar_t);
    while (inLeft > 0) {
        char buf[512];
        char* outp = buf;
        size_t outLeft = sizeof(buf);
        size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
        out.append(buf, sizeof(buf) - outLeft);
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            out.push_back('?');
            in += sizeof(wchar_t);
            inLeft -= sizeof(wchar_t);
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

}  // namespace

std::wstring ToWide(std::string_view bytes, CodePage cp) {
    bytes = UpToNul(bytes);
    return cp == CodePage::Utf8 ? DecodeUtf8(bytes) : DecodeAnsi(bytes);
}

std::string FromWide(std::wstring_view text, CodePage cp) {
    text = UpToNul(text);
    return cp == CodePage::Utf8 ? EncodeUtf8(text) : EncodeAnsi(text);
}

std::string AnsiToUtf8(std::string_view s) { return WideToUtf8(AnsiToWide(s)); }
std::string Utf8ToAnsi(std::string_view s) { return WideToAnsi(Utf8ToWide(s)); }

std::string WideToUtf16Le(std::wstring_view text) {
    std::string out(text.size() * 4, '\0');
    size_t n = 0;
    for (wchar_t wc : text) n += PutUtf16Le(&out[n], static_cast<char32_t>(wc));
    out.resize(n);
    return out;
}

std::wstring Utf16LeToWide(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 2);
    DecodeUtf16LeEach(bytes, true, [&out](char32_t c) { out.push_back(static_cast<wchar_t>(c)); });
    return out;
}

// ---- whole texts in one pass ----

namespace {

// ASCII runs, eight bytes at a time: the common case of script text and paths.
inline bool AllAscii8(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return (v & 0x8080808080808080ull) == 0;
}

// Copies the next eight bytes as they stand when they are all ASCII, which both byte
// encodings keep unchanged; false (nothing copied) otherwise.
inline bool CopyAscii8(const unsigned char* p, size_t& i, size_t size, char* out, size_t& n) {
    if (i + 8 > size || !AllAscii8(p + i)) return false;
    std::memcpy(out + n, p + i, 8);
    i += 8;
    n += 8;
    return true;
}

// The common characters of mixed text without the general decoder's checks: one ASCII byte,
// or a well-formed three-byte sequence (CJK and most of the BMP). False, with nothing taken,
// for anything else, which the general decoder then reads with the same result.
inline bool NextUtf8Fast(const unsigned char* p, size_t& i, size_t size, char32_t& c) {
    const unsigned char b = p[i];
    if (b < 0x80) {
        c = b;
        ++i;
        return true;
    }
    if ((b & 0xF0) != 0xE0 || i + 2 >= size || (p[i + 1] & 0xC0) != 0x80 ||
        (p[i + 2] & 0xC0) != 0x80)
        return false;
    const char32_t v =
        char32_t(b & 0x0F) << 12 | char32_t(p[i + 1] & 0x3F) << 6 | char32_t(p[i + 2] & 0x3F);
    if (v < 0x800 || IsSurrogate(v)) return false;
    c = v;
    i += 3;
    return true;
}

}  // namespace

size_t ConvertUtf8ToUtf16Le(std::string_view in, char* out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t size = in.size();
    size_t i = 0, n = 0;
    while (i < size) {
        if (i + 8 <= size && AllAscii8(p + i)) {
            for (int k = 0; k < 8; ++k) {
                out[n + 2 * k] = static_cast<char>(p[i + k]);
                out[n + 2 * k + 1] = '\0';
            }
            i += 8;
            n += 16;
            continue;
        }
        char32_t c;
        if (!NextUtf8Fast(p, i, size, c)) c = DecodeOneUtf8(p, i, size);
        n += PutUtf16Le(out + n, c);
    }
    return n;
}

size_t ConvertUtf16LeToUtf8(std::string_view in, char* out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t size = in.size() & ~size_t(1);  // a trailing odd byte is no unit
    size_t i = 0, n = 0;
    while (i < size) {
        // Four ASCII units at a time.
        uint64_t v;
        if (i + 8 <= size && (std::memcpy(&v, p + i, 8), (v & 0xFF80FF80FF80FF80ull) == 0)) {
            for (int k = 0; k < 4; ++k) out[n + k] = static_cast<char>(p[i + 2 * k]);
            i += 8;
            n += 4;
            continue;
        }
        // A unit that is no surrogate is its own character.
        const char32_t u = char32_t(p[i]) | char32_t(p[i + 1]) << 8;
        if (!IsSurrogate(u)) {
            n += PutUtf8(out + n, u);
            i += 2;
            continue;
        }
        if (u < 0xDC00 && i + 3 < size && (p[i + 3] & 0xFC) == 0xDC) {  // a whole pair
            const char32_t low = char32_t(p[i + 2]) | char32_t(p[i + 3]) << 8;
            n += PutUtf8(out + n, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            i += 4;
            continue;
        }
        // Up to the next four-unit boundary through the one decoder; a pair is never split.
        size_t end = i + 8 < size ? i + 8 : size;
        while (end < size && (p[end - 1] & 0xFC) == 0xD8) end += 2;
        DecodeUtf16LeEach(in.substr(i, end - i), false,
                          [&](char32_t c) { n += PutUtf8(out + n, c); });
        i = end;
    }
    return n;
}

namespace {

// GBK as tables made once from the system's converter (through the wide conversions above,
// so that they decide exactly as those do): the two-byte characters, the single bytes from
// 0x80 on, and every BMP character's GBK bytes.
struct GbkTables {
    static constexpr uint16_t kNone = 0xFFFF;
    char16_t pair[126][191] = {};  // [lead - 0x81][trail - 0x40]; 0: no character
    char16_t single[128] = {};     // [byte - 0x80]; 0: no character
    uint16_t encode[0x10000];      // kNone, a byte (< 0x100) or lead << 8 | trail

    GbkTables() {
        auto one = [](std::string_view bytes) -> char16_t {
            const std::wstring w = DecodeAnsi(bytes);
            return w.size() == 1 && w[0] != static_cast<wchar_t>(kReplacement) && w[0] <= 0xFFFF
                       ? static_cast<char16_t>(w[0])
                       : 0;
        };
        for (int b = 0x80; b <= 0xFF; ++b) single[b - 0x80] = one(std::string(1, char(b)));
        for (int lead = 0x81; lead <= 0xFE; ++lead)
            for (int trail = 0x40; trail <= 0xFE; ++trail)
                pair[lead - 0x81][trail - 0x40] = one(std::string{char(lead), char(trail)});
        for (uint32_t c = 0; c < 0x10000; ++c) {
            encode[c] = kNone;
            if (c < 0x80) {
                encode[c] = static_cast<uint16_t>(c);
                continue;
            }
            if (IsSurrogate(c)) continue;
            const std::string bytes = EncodeAnsi(std::wstring(1, static_cast<wchar_t>(c)));
            if (bytes == "?") continue;
            if (bytes.size() == 1)
                encode[c] = static_cast<unsigned char>(bytes[0]);
            else if (bytes.size() == 2)
                encode[c] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[0]) << 8 |
                                                  static_cast<unsigned char>(bytes[1]));
        }
    }
};

const GbkTables& Gbk() {
    static const std::unique_ptr<GbkTables> tables = std::make_unique<GbkTables>();
    return *tables;
}

}  // namespace

size_t ConvertAnsiToUtf8(std::string_view in, char* out) {
    const GbkTables& gbk = Gbk();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t size = in.size();
    size_t i = 0, n = 0;
    while (i < size) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            if (CopyAscii8(p, i, size, out, n)) continue;
            out[n++] = static_cast<char>(b);  // the short ASCII runs of mixed text
            ++i;
            continue;
        }
        char32_t c = 0;
        if (b >= 0x81 && b <= 0xFE && i + 1 < size && p[i + 1] >= 0x40 && p[i + 1] <= 0xFE)
            c = gbk.pair[b - 0x81][p[i + 1] - 0x40];
        if (c >= 0x800) {  // a two-byte character of three UTF-8 bytes: most of them
            out[n] = static_cast<char>(0xE0 | (c >> 12));
            out[n + 1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n + 2] = static_cast<char>(0x80 | (c & 0x3F));
            n += 3;
            i += 2;
            continue;
        }
        if (c != 0) {
            ++i;  // a two-byte character
        } else {
            c = gbk.single[b - 0x80];
            if (c == 0) c = kReplacement;  // one byte replaced, as the converter does
        }
        ++i;
        n += PutUtf8(out + n, c);
    }
    return n;
}

size_t ConvertUtf8ToAnsi(std::string_view in, char* out) {
    const GbkTables& gbk = Gbk();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t size = in.size();
    size_t i = 0, n = 0;
    while (i < size) {
        if (CopyAscii8(p, i, size, out, n)) continue;
        char32_t c;
        if (!NextUtf8Fast(p, i, size, c)) c = DecodeOneUtf8(p, i, size);
        const uint16_t code = c < 0x10000 ? gbk.encode[c] : GbkTables::kNone;
        if (code == GbkTables::kNone) {
            out[n++] = '?';
        } else if (code < 0x100) {
            out[n++] = static_cast<char>(code);
        } else {
            out[n++] = static_cast<char>(code >> 8);
            out[n++] = static_cast<char>(code & 0xFF);
        }
    }
    return n;
}

}  // namespace platform
