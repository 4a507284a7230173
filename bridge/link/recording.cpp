#include "link/recording.h"

#include <glog/logging.h>
#include <lame/lame.h>

#include <set>

#include "app/text.h"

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

lame_global_flags* CreateLame() {
    lame_global_flags* lame = lame_init();
    if (lame == nullptr) return nullptr;
    lame_set_num_channels(lame, 1);
    lame_set_in_samplerate(lame, 16000);
    lame_set_brate(lame, 64);
    lame_set_mode(lame, JOINT_STEREO);  // one channel: LAME writes mono
    lame_set_quality(lame, 2);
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

std::string SafeFileNamePart(const std::string& gbkName) {
    // In UTF-8 no byte of a multi-byte character is ASCII, so bytes can be replaced one by
    // one; in GBK a "\" byte can be the second half of a character.
    std::string utf8 = LogText(gbkName);
    for (char& ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) ch = '_';
    }
    return ToGbk(utf8);
}

bool Recording::Open(const std::string& gbkPath, bool rawPcm) {
    Close();
    const std::string reserved = ReserveRecordPath(gbkPath);
    std::FILE* file = std::fopen(LogText(reserved).c_str(), "ab+");
    if (file == nullptr) {
        ReleaseRecordPath(reserved);
        return false;
    }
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
        m_reserved = reserved;
    }
    // The process may end from another thread (a fatal failure) while this file is open: the
    // encoder's tail still reaches the disk.
    m_exitFlush = AddExitFlush([this] {
        std::lock_guard<std::mutex> lock(m_lock);
        FlushLocked();
    });
    m_hasExitFlush = true;
    return true;
}

const std::string& Recording::Path() const { return m_reserved; }

void Recording::Append(const int16_t* samples, int count) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_file == nullptr || m_flushed) return;
    if (m_raw) {
        std::fwrite(samples, sizeof(int16_t), static_cast<size_t>(count), m_file);
    } else if (m_lame != nullptr) {
        unsigned char out[kMp3Buffer];
        // Mono: the right input is not read; the frame is given for both as LAME expects.
        const int n = lame_encode_buffer(m_lame, samples, samples, count, out, kMp3Buffer);
        if (n > 0) std::fwrite(out, 1, static_cast<size_t>(n), m_file);
    }
    std::fflush(m_file);
}

void Recording::FlushLocked() {
    if (m_file == nullptr || m_flushed) return;
    if (m_lame != nullptr) {
        unsigned char out[kMp3Buffer];
        const int n = lame_encode_flush(m_lame, out, kMp3Buffer);
        if (n > 0) std::fwrite(out, 1, static_cast<size_t>(n), m_file);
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
            std::fclose(m_file);
            m_file = nullptr;
        }
        if (m_lame != nullptr) {
            lame_close(m_lame);
            m_lame = nullptr;
        }
        reserved.swap(m_reserved);
    }
    if (!reserved.empty()) ReleaseRecordPath(reserved);
}

bool Recording::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_file != nullptr;
}

}  // namespace ASR
