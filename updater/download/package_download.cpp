#include "updater/download/package_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "updater/download/filedownloader.h"
#include "updater/download/url.h"
#include "updater/string_convert.h"
#include "updater/update_logger.h"

std::wstring ConvertByte(uint64_t bytes) {
    if (bytes >= (1ull << 30))
        return platform::WFormat(L"%0.2lfGB", static_cast<double>(bytes) / (1ull << 30));
    if (bytes >= (1ull << 20))
        return platform::WFormat(L"%0.2lfMB", static_cast<double>(bytes) / (1ull << 20));
    if (bytes >= 1024) return platform::WFormat(L"%0.2lfKB", static_cast<double>(bytes) / 1024);
    return platform::WFormat(L"%lldBytes", static_cast<long long>(bytes));
}

std::wstring DisplayAddress(const std::wstring& url) {
    Url parsed(url);
    if (parsed.IsValid()) return parsed.ToDisplayString();
    // Not an address we can rebuild: still hide whatever stands between "user:" and "@".
    std::wstring text = url;
    const size_t scheme = text.find(L"://");
    const size_t authority = scheme == std::wstring::npos ? 0 : scheme + 3;
    const size_t at = text.find(L'@', authority);
    if (at == std::wstring::npos || text.find(L'/', authority) < at) return text;
    const size_t colon = text.find(L':', authority);
    if (colon != std::wstring::npos && colon < at) text.replace(colon + 1, at - colon - 1, L"***");
    return text;
}

// ---- progress ----

PackageDownloadProgress::PackageDownloadProgress(PackageDownloadContext::Clock now,
                                                 std::function<void(int)> progress)
    : m_now(now ? std::move(now) : PackageDownloadContext::Clock(&std::chrono::steady_clock::now)),
      m_progress(std::move(progress)),
      m_prev(m_now()) {}

void PackageDownloadProgress::Restart() { m_prev = m_now(); }

bool PackageDownloadProgress::ReportDownloadProgress(int64_t dltotal, int64_t dlnow) {
    if (!m_started) return false;
    const auto now = m_now();
    if (now - m_prev <= kInterval && dlnow != dltotal) return false;
    m_prev = now;

    int percent = 0;
    if (dltotal > 0) {
        // A body longer than announced must not push the bar past its end.
        const int64_t clamped = std::clamp<int64_t>(dlnow, 0, dltotal);
        percent = static_cast<int>(clamped >= dltotal ? 100 : clamped * 100 / dltotal);
    }
    GetLogger()->LogInfo(L"\r正在下载升级包，已下载%s......",
                         ConvertByte(static_cast<uint64_t>(std::max<int64_t>(dlnow, 0))));
    if (m_progress) m_progress(percent);
    return true;
}

// ---- the file and its digest ----

namespace {

bool Describes(const PackageDigest& digest, const struct stat& st) {
    return !digest.hex.empty() && digest.dev == static_cast<uint64_t>(st.st_dev) &&
           digest.ino == static_cast<uint64_t>(st.st_ino) && digest.size == st.st_size &&
           digest.mtimeSec == st.st_mtim.tv_sec && digest.mtimeNsec == st.st_mtim.tv_nsec;
}

// The package file: created or truncated, every write straight to the file (a full disk fails
// the write, not the verification), and hashed on a thread of its own from a copy of what was
// just received, so the digest costs the transfer nothing while it keeps up and never reads
// the file back. At most kQueuedAtMost bytes wait for the hasher; beyond that a write waits
// for it, as the digest cannot be had sooner anyway.
class HashingFile final : public ICurlWriter {
public:
    static constexpr size_t kQueuedAtMost = 32u << 20;

    // Without `hash` it is a plain file sink.
    HashingFile(const std::wstring& path, bool hash)
        : m_fd(::open(platform::NativePath(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                      0666)) {
        if (m_fd.Valid() && hash) m_hasher = std::thread([this] { Hash(); });
    }
    ~HashingFile() { Stop(); }
    HashingFile(const HashingFile&) = delete;
    HashingFile& operator=(const HashingFile&) = delete;

    bool Valid() const { return m_fd.Valid(); }

    size_t Write(const char* data, size_t size, size_t count) override {
        const size_t n = size * count;
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(m_fd.Get(), data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        if (m_hasher.joinable() && done > 0) Queue(data, done);
        return size == 0 ? 0 : done / size;
    }

    // Everything is written: the digest of the whole file as it is now.
    PackageDigest Finish() {
        if (m_hasher.joinable() && !m_filling.empty()) Hand();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_complete = true;
        }
        m_wake.notify_one();
        if (m_hasher.joinable()) m_hasher.join();
        PackageDigest digest;
        struct stat st;
        if (m_hex.empty() || ::fstat(m_fd.Get(), &st) != 0 || st.st_size != m_hashedSize)
            return digest;
        digest.hex = m_hex;
        digest.dev = st.st_dev;
        digest.ino = st.st_ino;
        digest.size = st.st_size;
        digest.mtimeSec = st.st_mtim.tv_sec;
        digest.mtimeNsec = st.st_mtim.tv_nsec;
        return digest;
    }

    // No digest wanted (a failed or stopped transfer): the hasher leaves at once.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_abandoned = true;
        }
        m_wake.notify_one();
        m_room.notify_one();
        if (m_hasher.joinable()) m_hasher.join();
    }

private:
    using Piece = std::string;  // appended with memcpy

    // Collects what arrives into pieces of kPiece bytes: the hasher wakes once per piece, not
    // once per write of a few kilobytes.
    void Queue(const char* data, size_t n) {
        while (n > 0) {
            if (m_filling.capacity() < kPiece) m_filling.reserve(kPiece);
            const size_t take = std::min(n, kPiece - m_filling.size());
            m_filling.append(data, take);
            data += take;
            n -= take;
            if (m_filling.size() == kPiece) Hand();
        }
    }

    // The piece being filled to the hasher, and a spare one to fill next.
    void Hand() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [&] { return m_abandoned || m_queuedBytes < kQueuedAtMost; });
        if (m_abandoned) {
            m_filling.clear();
            return;
        }
        m_queuedBytes += m_filling.size();
        m_queue.push_back(std::move(m_filling));
        m_filling.clear();
        if (!m_spare.empty()) {
            m_filling = std::move(m_spare.back());
            m_spare.pop_back();
            m_filling.clear();
        }
        lock.unlock();
        m_wake.notify_one();
    }

    void Hash() {
        MD5 md5;
        uint64_t hashed = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_abandoned || m_complete || !m_queue.empty(); });
            if (m_abandoned) return;
            if (m_queue.empty()) break;  // complete, and all of it hashed
            Piece piece = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            md5.update(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
            hashed += piece.size();
            lock.lock();
            m_queuedBytes -= piece.size();
            if (m_spare.size() < kSparePieces) m_spare.push_back(std::move(piece));
            m_room.notify_one();
        }
        lock.unlock();
        md5.finalize();
        m_hex = md5.hex_digest();
        m_hashedSize = static_cast<int64_t>(hashed);
    }

    static constexpr size_t kPiece = 1u << 20;
    // Pieces kept for reuse: a fresh one each time would be faulted in each time.
    static constexpr size_t kSparePieces = kQueuedAtMost / kPiece;

    platform::UniqueFd m_fd;
    std::thread m_hasher;
    std::mutex m_mutex;
    std::condition_variable m_wake;  // the hasher: a piece, the end or abandonment
    std::condition_variable m_room;  // a write: room in the queue or abandonment
    Piece m_filling;                 // the writer's alone
    std::deque<Piece> m_queue;
    std::vector<Piece> m_spare;
    size_t m_queuedBytes = 0;
    bool m_complete = false;
    bool m_abandoned = false;
    // Written by the hasher before it ends, read after the join.
    std::string m_hex;
    int64_t m_hashedSize = -1;
};

}  // namespace

std::string PackageFileMd5(MD5::File file, const PackageDigest& downloaded) {
    if (!file) return std::string();
    struct stat st;
    if (::fstat(::fileno(file.get()), &st) == 0 && Describes(downloaded, st)) return downloaded.hex;
    return MD5(std::move(file)).hex_digest();
}

// ---- the step ----

int DownloadPackage(const PackageDownloadContext& context, const std::wstring& packageURL,
                    std::wstring& packageSavePath, std::wstring& packageMD5,
                    PackageDigest* digest) {
    if (digest) *digest = PackageDigest();
    std::shared_ptr<UpdateLogger> logger = GetLogger();
    logger->LogInfo(L"下载升级包： %s \n", DisplayAddress(packageURL));

    auto isRunning = [&context] { return !context.isRunning || context.isRunning(); };

    FileDownloader packageDownload(packageURL);
    packageDownload.SetStallTimeout(context.stallSeconds);
    PackageDownloadProgress progress(context.now, context.progress);

    packageDownload.SetResponseCallback([&](const HttpResponse& response) {
        progress.SetStarted();
        packageMD5 = AnsiToWide(response.GetHeader("Content-MD5"));
        logger->LogInfo(L"升级包 MD5： %s \n", packageMD5);
        logger->LogInfo(L"\n");
    });
    progress.Restart();
    packageDownload.SetProgressCallback([&](int64_t dltotal, int64_t dlnow, int64_t, int64_t) {
        // Once stopped, no more progress: the stop line stays below the last one.
        auto report = [&] { progress.ReportDownloadProgress(dltotal, dlnow); };
        bool running;
        if (context.ifRunning) {
            running = context.ifRunning(report);
        } else if ((running = isRunning())) {
            report();
        }
        if (!running) packageDownload.Cancel();
    });

    // The name comes from the address: a prefix keeps it clear of the run's work folders
    // ("Backup", "UpdatePackage"). An address without a file name names no file at all.
    const std::wstring name = packageDownload.GetFileName();
    const std::wstring fileSavePath =
        context.tempDir + L"/" + (name.empty() ? L"" : L"package_" + name);
    packageSavePath = fileSavePath;

    HttpResponse result;
    HashingFile file(fileSavePath, digest != nullptr);
    const int code = file.Valid() ? packageDownload.DownloadTo(&file, &result) : CURLE_FAILED_INIT;
    if (code == 0 && result.IsSuccess() && isRunning() && digest)
        *digest = file.Finish();
    else
        file.Stop();
    logger->LogOk(L"\r\n");

    if (!isRunning()) return kStepStopped;
    if (code != 0) {
        logger->LogInfo(L"下载过程中发生错误： %s", packageDownload.FailureText(code, result));
        return kStepFailed;
    }
    if (result.IsSuccess()) {
        logger->LogOk(L"下载升级包成功。\n\n");
        return kStepSucceeded;
    }
    logger->LogOk(L"当前已经是最新版本，不需要升级。\n\n");
    return kStepStopped;
}
