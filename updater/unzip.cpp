#include "updater/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "updater/string_convert.h"
#include "updater/update_logger.h"

namespace {

constexpr uLong kNameBufferSize = 260;
constexpr unsigned kDataBufferSize = 16384;
constexpr uLong kUtf8NameFlag = 0x0800;  // general-purpose bit 11

struct ExtractContext {
    std::shared_ptr<UpdateLogger> logger;
    std::string destDir;       // native (UTF-8)
    std::wstring destDirWide;  // for the log
    const char* password = nullptr;
    UnzipCallback callback = nullptr;
    void* userData = nullptr;
    bool running = true;
    // The parent folder of the previous file entry: archives list a folder's files
    // together, so its folders are made sure of once.
    std::string lastParent;
};

// minizip reports a failed read or seek as UNZ_ERRNO (-1), the value the update procedure
// reads as "stopped by the user"; an I/O failure must count as a failure.
int MapCode(int code) { return code == UNZ_ERRNO ? UNZ_INTERNALERROR : code; }

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Names are decoded before they are looked at: a GBK character may carry 0x5C ("\") as its
// second byte.
std::wstring DecodeEntryName(const char* name, uLong flag) {
    return (flag & kUtf8NameFlag) ? Utf8ToWide(name) : AnsiToWide(name);
}

// Entry names come from the downloaded package: anything that could leave the destination
// folder is refused.
bool IsSafeEntryName(const std::wstring& name) {
    if (name.empty() || IsSeparator(name[0])) return false;
    if (name.size() >= 2 && name[1] == L':' &&
        ((name[0] >= L'A' && name[0] <= L'Z') || (name[0] >= L'a' && name[0] <= L'z')))
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        if (name.compare(start, end - start, L"..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// Creates every folder of `relative` ("/"-separated, already checked) below the destination;
// existing folders are fine and failures show up when the file is opened.
void MakeFolders(const ExtractContext& ctx, const std::string& relative) {
    std::string path = ctx.destDir;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end > start) {
            path += '/';
            path.append(relative, start, end - start);
            ::mkdir(path.c_str(), 0777);
        }
        start = end + 1;
    }
}

// minizip 1.1 cannot open an archive without entries: its end record stands at offset 0,
// which minizip's search takes for "not found". Such an archive holds nothing to extract.
bool IsEmptyArchive(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char record[22];
    const size_t got = std::fread(record, 1, sizeof record, f);
    const bool atEnd = got == sizeof record && std::fgetc(f) == EOF;
    std::fclose(f);
    // Signature, then disk numbers and both entry counts zero, no comment.
    static const unsigned char kEmpty[] = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0};
    return atEnd && std::memcmp(record, kEmpty, sizeof kEmpty) == 0 && record[20] == 0 &&
           record[21] == 0;
}

void Report(ExtractContext& ctx, const char* name, const unz_file_info& info, int done) {
    if (ctx.callback) ctx.callback(ctx.userData, &ctx.running, name, &info, done, 0);
}

// Sets the entry's DOS date and time, read as local time, as the file's modification time.
// Linux keeps no creation time; the access time stays as it was. Failures are ignored.
void ChangeFileDate(const char* path, uLong dosDate) {
    const unsigned date = static_cast<unsigned>(dosDate >> 16);
    const unsigned time = static_cast<unsigned>(dosDate & 0xFFFF);
    std::tm tm{};
    tm.tm_year = static_cast<int>((date >> 9) & 0x7F) + 1980 - 1900;
    tm.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
    tm.tm_mday = static_cast<int>(date & 0x1F);
    tm.tm_hour = static_cast<int>((time >> 11) & 0x1F);
    tm.tm_min = static_cast<int>((time >> 5) & 0x3F);
    tm.tm_sec = static_cast<int>(time & 0x1F) * 2;
    tm.tm_isdst = -1;
    // An impossible date (as a zeroed field gives) leaves the time alone.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59)
        return;
    const std::time_t when = std::mktime(&tm);
    if (when == static_cast<std::time_t>(-1)) return;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = when;
    times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path, times, 0);
}

int ExtractCurrentFile(unzFile uf, ExtractContext& ctx) {
    unz_file_info info;
    char name[kNameBufferSize];
    int err = unzGetCurrentFileInfo(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    if (err != UNZ_OK) {
        ctx.logger->LogError(L"获取解压文件信息失败！错误码: %d\n", err);
        return MapCode(err);
    }
    // minizip leaves a name that fills the buffer unterminated.
    if (info.size_filename >= kNameBufferSize) {
        ctx.logger->LogError(L"压缩包内的文件名过长（%d 字节），拒绝解压。\n",
                             static_cast<int>(info.size_filename));
        return UNZ_BADZIPFILE;
    }

    const std::wstring wideName = DecodeEntryName(name, info.flag);
    if (!IsSafeEntryName(wideName)) {
        ctx.logger->LogError(L"压缩包内的文件名不安全，拒绝解压: %s\n", wideName.c_str());
        Report(ctx, name, info, 0);
        return UNZ_BADZIPFILE;
    }
    const std::wstring relative = platform::WithForwardSlashes(wideName);
    const std::string relativeNative = platform::NativePath(relative);

    if (IsSeparator(wideName.back())) {
        ctx.logger->LogInfo(L"创建目录: %s\n", wideName.c_str());
        MakeFolders(ctx, relativeNative);
        Report(ctx, name, info, 1);
        return UNZ_OK;
    }

    const std::string writeFileName = ctx.destDir + "/" + relativeNative;
    err = unzOpenCurrentFilePassword(uf, ctx.password);
    if (err != UNZ_OK) {
        ctx.logger->LogWarn(L"打开zip包内的文件%s失败。错误码: %d\n",
                            (ctx.destDirWide + L"/" + relative).c_str(), err);
        err = MapCode(err);
    } else {
        // Archives without folder entries are common: make the file's folders first.
        const size_t slash = relativeNative.rfind('/');
        if (slash != std::string::npos) {
            std::string parent = relativeNative.substr(0, slash);
            if (parent != ctx.lastParent) {
                MakeFolders(ctx, parent);
                ctx.lastParent = std::move(parent);
            }
        }
        FILE* out = std::fopen(writeFileName.c_str(), "wb");
        if (!out) {
            ctx.logger->LogWarn(L"写入文件%s失败！\n", wideName.c_str());
            err = UNZ_INTERNALERROR;
        } else {
            ctx.logger->LogInfo(L"解压文件: %s\n", wideName.c_str());
            std::unique_ptr<char[]> buffer(new char[kDataBufferSize]);
            for (;;) {
                const int count = unzReadCurrentFile(uf, buffer.get(), kDataBufferSize);
                if (count < 0) {
                    ctx.logger->LogWarn(L"解压文件 %s 失败。\n", wideName.c_str());
                    err = MapCode(count);
                    break;
                }
                if (count == 0) break;
                if (std::fwrite(buffer.get(), 1, static_cast<size_t>(count), out) !=
                    static_cast<size_t>(count)) {
                    ctx.logger->LogWarn(L"解压文件 %s 时写入新文件失败。\n", wideName.c_str());
                    err = UNZ_INTERNALERROR;
                    break;
                }
            }
            // Buffered bytes are written at close: a full disk may only show here.
            if (std::fclose(out) != 0 && err == UNZ_OK) {
                ctx.logger->LogWarn(L"解压文件 %s 时写入新文件失败。\n", wideName.c_str());
                err = UNZ_INTERNALERROR;
            }
            if (err == UNZ_OK) ChangeFileDate(writeFileName.c_str(), info.dosDate);
        }
    }

    if (err != UNZ_OK) {
        unzCloseCurrentFile(uf);
        Report(ctx, name, info, 0);
        return err;
    }
    // The entry's checksum is checked here.
    err = unzCloseCurrentFile(uf);
    if (err != UNZ_OK) {
        ctx.logger->LogError(L"关闭文件 %s 失败！\n", wideName.c_str());
        err = MapCode(err);
    }
    Report(ctx, name, info, 1);
    return err;
}

int ExtractAll(unzFile uf, ExtractContext& ctx) {
    unz_global_info global;
    if (unzGetGlobalInfo(uf, &global) != UNZ_OK) {
        ctx.logger->LogWarn(L"获取zip文件描述信息失败！文件可能已经损坏。\n");
        return UNZ_BADZIPFILE;
    }
    ctx.running = true;
    for (uLong i = 0; i < global.number_entry; ++i) {
        if (!ctx.running) {
            ctx.logger->LogWarn(L"解压操作被用户取消。\n");
            return -1;
        }
        const int err = ExtractCurrentFile(uf, ctx);
        if (err != UNZ_OK) return MapCode(err);
        if (i + 1 < global.number_entry) {
            const int next = unzGoToNextFile(uf);
            if (next != UNZ_OK) {
                ctx.logger->LogWarn(L"读取下一个解压文件失败！错误码: %d\n", next);
                return UNZ_BADZIPFILE;
            }
        }
    }
    return UNZ_OK;
}

}  // namespace

int UnzipFile(const std::wstring& zipPath, const std::wstring& destDir, UnzipCallback callback,
              void* userData) {
    ExtractContext ctx;
    ctx.logger = GetLogger();
    const std::string zipNative = platform::NativePath(zipPath);

    zlib_filefunc_def fileFuncs;
    fill_fopen_filefunc(&fileFuncs);
    unzFile uf = unzOpen2(zipNative.c_str(), &fileFuncs);
    if (!uf && IsEmptyArchive(zipNative)) {
        ::mkdir(platform::NativePath(destDir).c_str(), 0777);
        return UNZ_OK;
    }
    if (!uf) {
        ctx.logger->LogError(L"打开文件%s失败，请检查文件是否存在或者被其它程序占用。\n",
                             zipPath.c_str());
        return UNZ_BADZIPFILE;
    }
    ctx.destDir = platform::NativePath(destDir);
    ctx.destDirWide = destDir;
    ctx.callback = callback;
    ctx.userData = userData;
    // One level, as the caller's temporary folder already exists; an existing folder is fine.
    ::mkdir(ctx.destDir.c_str(), 0777);

    const int result = ExtractAll(uf, ctx);
    unzClose(uf);
    return result;
}
