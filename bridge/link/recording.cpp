#include "link/recording.h"

#include <glog/logging.h>
#include <lame/lame.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "app/log_source.h"
#include "app/text.h"
#include "platform/own_files.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogAsr, severity)

namespace ASR {

namespace {

constexpr int kMp3Buffer = 32000;

std::mutex& PathsLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::set<std::string>& LivePaths() {
    static std::set<std::string>* paths = new std::set<std::string>;
    return *paths;
}

// The length of the MPEG audio Layer III frame whose header `h` (4 bytes) begins, or 0 when
// `h` is no such header.
size_t Mp3FrameLength(const char* h) {
    static const int kRates[3][3] = {
        {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    static const int kKbps[2][15] = {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},  // MPEG-1
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};     // MPEG-2, 2.5
    const auto b = [h](int i) { return static_cast<unsigned char>(h[i]); };
    if (b(0) != 0xFF || (b(1) & 0xE0) != 0xE0) return 0;
    const int version = (b(1) >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int bitrate = b(2) >> 4;
    const int rate = (b(2) >> 2) & 3;
    if (version == 1 || ((b(1) >> 1) & 3) != 1 || bitrate == 0 || bitrate == 15 || rate == 3)
        return 0;
    const int hz = kRates[version == 3 ? 0 : version == 2 ? 1 : 2][rate];
    const int kbps = kKbps[version == 3 ? 0 : 1][bitrate];
    return static_cast<size_t>((version == 3 ? 144000 : 72000) * kbps / hz + ((b(2) >> 1) & 1));
}

lame_global_flags* CreateLame() {
    lame_global_flags* lame = lame_init();
    if (lame == nullptr) return nullptr;
    lame_set_num_channels(lame, 1);
    lame_set_in_samplerate(lame, 16000);
    lame_set_brate(lame, 64);
    lame_set_mode(lame, JOINT_STEREO);  // one channel: LAME writes mono
    lame_set_quality(lame, 2);
    // No Info/Xing frame: it would be an empty frame of silence at the start (LAME fills it in
    // only by rewriting the file's beginning), and later sessions append to the same file.
    lame_set_bWriteVbrTag(lame, 0);
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        return nullptr;
    }
    return lame;
}

}  // namespace

std::string ReserveRecordPath(const std::string& gbkPath) {
    std::lock_guard<std::mutex> lock(PathsLock());
    std::set<std::string>& live = LivePaths();
    std::string path = gbkPath;
    const size_t slash = gbkPath.find_last_of('/');
    size_t dot = gbkPath.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        dot = gbkPath.size();
    }
    for (int n = 2; live.count(path) != 0; ++n) {
        path = gbkPath.substr(0, dot) + "-" + std::to_string(n) + gbkPath.substr(dot);
    }
    live.insert(path);
    return path;
}

void ReleaseRecordPath(const std::string& gbkPath) {
    std::lock_guard<std::mutex> lock(PathsLock());
    LivePaths().erase(gbkPath);
}

std::string SafeFileNamePart(const std::string& gbkName, size_t maxBytes) {
    // In UTF-8 no byte of a multi-byte character is ASCII, so bytes can be replaced one by
    // one; in GBK a "\" byte can be the second half of a character.
    std::string utf8 = LogText(gbkName);
    for (char& ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) ch = '_';
    }
    if (utf8.size() > maxBytes) {
        size_t cut = maxBytes;
        // Back to the first byte of the character the limit falls in (continuation bytes are
        // 10xxxxxx).
        while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
        utf8.resize(cut);
    }
    return ToGbk(utf8);
}

bool Recording::Open(const std::string& gbkPath, bool rawPcm) {
    Close();
    // The process may end from another thread (a fatal failure, a signal) while this file is
    // open: the encoder's tail still reaches the disk, and a file without audio is removed. The
    // flush is in place before the file exists, so an ending never misses it; once the process
    // is ending, no recording begins.
    if (!AddExitFlushUnlessEnding(
            [this] {
                std::lock_guard<std::mutex> lock(m_lock);
                m_exitFlushed = true;
                FlushLocked();
            },
            &m_exitFlush)) {
        LOG(INFO) << "the process is ending: no recording";
        return false;
    }
    m_hasExitFlush = true;
    const std::string reserved = ReserveRecordPath(gbkPath);
    // Court recordings are the running user's alone, also in a folder others share: never
    // through a link, never into a file or folder that someone else made.
    std::FILE* file = platform::OwnFileStream(
        platform::OpenOwnFileAt(LogText(reserved).c_str(), platform::OwnFileMode::Append),
        platform::OwnFileMode::Append);
    struct stat st {};
    if (file == nullptr || ::fstat(fileno(file), &st) != 0) {
        const int error = errno;
        LOG(ERROR) << LogText(GBK("录音文件无法创建：") + reserved) << " ("
                   << (error == EPERM
                           ? "another user's folder or file, or a file with a second name"
                           : std::strerror(error))
                   << ")";
        if (file != nullptr) std::fclose(file);
        ReleaseRecordPath(reserved);
        RemoveExitFlush(m_exitFlush);
        m_hasExitFlush = false;
        std::lock_guard<std::mutex> lock(m_lock);
        m_failed = true;
        return false;
    }
    // Every frame goes to the file in one write of its own: a failed one leaves nothing
    // behind in a buffer that a later flush could still write after the hole.
    std::setvbuf(file, nullptr, _IONBF, 0);
    lame_global_flags* lame = nullptr;
    if (!rawPcm) {
        lame = CreateLame();
        if (lame == nullptr) {
            LOG(ERROR) << LogText(GBK("MP3 编码器创建失败，不录音：")) << LogText(reserved);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_file = file;
        m_lame = lame;
        m_raw = rawPcm;
        m_flushed = false;
        m_failed = false;
        m_wholeSize = static_cast<long>(st.st_size);
        m_partial.clear();
        m_reserved = reserved;
        // The ending's flush came while the file was being opened: it is finished now.
        if (m_exitFlushed) FlushLocked();
    }
    return true;
}

const std::string& Recording::Path() const { return m_reserved; }

bool Recording::Append(const int16_t* samples, int count) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_file == nullptr || m_flushed) return true;
    m_appended = true;
    if (m_raw) return WriteLocked(samples, sizeof(int16_t) * static_cast<size_t>(count));
    if (m_lame == nullptr) return true;
    unsigned char out[kMp3Buffer];
    // Mono: the right input is not read; the frame is given for both as LAME expects.
    const int n = lame_encode_buffer(m_lame, samples, samples, count, out, kMp3Buffer);
    return n <= 0 || WriteLocked(out, static_cast<size_t>(n));
}

bool Recording::WriteLocked(const void* data, size_t size) {
    if (std::fwrite(data, 1, size, m_file) == size) {
        if (m_raw) {
            m_wholeSize += static_cast<long>(size);  // whole frames of samples
            return true;
        }
        m_partial.append(static_cast<const char*>(data), size);
        size_t pos = 0;
        while (m_partial.size() - pos >= 4) {
            const size_t length = Mp3FrameLength(m_partial.data() + pos);
            if (length == 0) {  // no frame header here: count what there is
                pos = m_partial.size();
                break;
            }
            if (m_partial.size() - pos < length) break;
            pos += length;
        }
        m_wholeSize += static_cast<long>(pos);
        m_partial.erase(0, pos);
        return true;
    }
    const int error = errno;
    LOG(ERROR) << LogText(GBK("录音文件写入失败，录音停止：") + m_reserved) << " ("
               << std::strerror(error) << ")";
    // What part of the frame went out is cut off again: the file stays whole frames.
    if (::ftruncate(fileno(m_file), m_wholeSize) != 0) {
        LOG(ERROR) << "recording not cut back to its last whole frame: " << std::strerror(errno);
    }
    std::fclose(m_file);
    m_file = nullptr;
    m_failed = true;
    return false;
}

void Recording::FlushLocked() {
    if (m_file == nullptr || m_flushed) return;
    // No audio since Open (an ending during the start-up): the encoder holds nothing (its
    // flush would only add padding), and a file created empty is not left behind unless its
    // path was handed out. Appends stop here, as after any flush.
    if (!m_appended) {
        if (!m_keep && m_wholeSize == 0 && ::unlink(LogText(m_reserved).c_str()) == 0)
            LOG(INFO) << "recording without audio removed: " << LogText(m_reserved);
        m_flushed = true;
        return;
    }
    if (m_lame != nullptr) {
        unsigned char out[kMp3Buffer];
        const int n = lame_encode_flush(m_lame, out, kMp3Buffer);
        if (n > 0 && !WriteLocked(out, static_cast<size_t>(n))) return;
    }
    std::fflush(m_file);
    m_flushed = true;
}

void Recording::Close() {
    if (m_hasExitFlush) {
        RemoveExitFlush(m_exitFlush);
        m_hasExitFlush = false;
    }
    std::string reserved;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_file != nullptr) {
            LOG(INFO) << LogText(GBK("文件关闭....."));
            FlushLocked();
            if (m_file != nullptr) std::fclose(m_file);  // a failed last write closed it
            m_file = nullptr;
        }
        if (m_lame != nullptr) {
            lame_close(m_lame);
            m_lame = nullptr;
        }
        m_appended = false;
        m_keep = false;
        m_exitFlushed = false;
        reserved.swap(m_reserved);
    }
    if (!reserved.empty()) ReleaseRecordPath(reserved);
}

void Recording::Keep() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_keep = true;
}

bool Recording::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_file != nullptr;
}

bool Recording::Failed() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failed;
}

}  // namespace ASR
