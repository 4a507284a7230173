#include "updater/download/package_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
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

// The package file: created or truncated, and hashed on a thread of its own, so the digest
// costs the transfer nothing while it keeps up and never reads the file back. What arrives is
// collected into pieces of kPiece bytes; each full piece is written to the file in one write
// and then handed, the same bytes, to the hasher. libcurl hands over at most 16 KiB at a time,
// and on ext4 writing that size costs about three times the CPU of a 1 MiB write and a copy
// together. A full disk fails the write of a piece (so the transfer) or the last write (so
// the step), never the verification. At most kQueuedAtMost bytes wait for the hasher; beyond
// that a write waits for it, as the digest cannot be had sooner anyway.
class PackageFile final : public ICurlWriter {
public:
    static constexpr size_t kPiece = 1u << 20;
    static constexpr size_t kQueuedAtMost = 32u << 20;

    // Without `hash` it is a plain file sink.
    PackageFile(const std::wstring& path, bool hash)
        : m_fd(::open(platform::NativePath(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                      0666)) {
        if (m_fd.Valid() && hash) m_hasher = std::thread([this] { Hash(); });
    }
    ~PackageFile() { Stop(); }
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;

    bool Valid() const { return m_fd.Valid(); }

    size_t Write(const char* data, size_t size, size_t count) override {
        const size_t n = size * count;
        if (m_failed) return 0;
        for (size_t taken = 0; taken < n;) {
            if (!m_filling.bytes) m_filling = NextPiece();
            const size_t take = std::min(n - taken, kPiece - m_filling.size);
            std::memcpy(m_filling.bytes.get() + m_filling.size, data + taken, take);
            m_filling.size += take;
            taken += take;
            if (m_filling.size == kPiece && !Pass()) return 0;
        }
        return size == 0 ? 0 : count;
    }

    // The transfer has ended: writes what is still collected. False when the file refused
    // any of what arrived.
    bool Flush() {
        if (!m_failed && m_filling.size > 0) Pass();
        return !m_failed;
    }

    // Everything is written (Flush succeeded): the digest of the whole file as it is now.
    PackageDigest Finish() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_complete = true;
        }
        m_wake.notify_one();
        if (m_hasher.joinable()) m_hasher.join();
        PackageDigest digest;
        struct stat st;
        if (m_failed || m_hex.empty() || ::fstat(m_fd.Get(), &st) != 0 ||
            st.st_size != m_hashedSize)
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
        if (m_hasher.joinable()) m_hasher.join();
    }

private:
    struct Piece {
        std::unique_ptr<char[]> bytes;  // kPiece of them; none: not yet taken
        size_t size = 0;
    };

    // A piece to fill: a spare one the hasher is done with, else a new one. The hasher holds
    // every piece that is not being filled, so waiting for room bounds the memory.
    Piece NextPiece() {
        Piece piece;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_room.wait(lock, [&] { return m_abandoned || m_queuedBytes < kQueuedAtMost; });
            if (!m_spare.empty()) {
                piece = std::move(m_spare.back());
                m_spare.pop_back();
            }
        }
        if (!piece.bytes) piece.bytes.reset(new char[kPiece]);
        piece.size = 0;
        return piece;
    }

    // The piece being filled to the file, then to the hasher.
    bool Pass() {
        if (!platform::WriteAll(m_fd.Get(), m_filling.bytes.get(), m_filling.size)) {
            m_failed = true;
            return false;
        }
        if (!m_hasher.joinable()) {
            m_filling.size = 0;  // kept for the next one
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queuedBytes += m_filling.size;
            m_queue.push_back(std::move(m_filling));
        }
        m_filling = Piece();
        m_wake.notify_one();
        return true;
    }

    void Hash() {
        MD5 md5;
        uint64_t hashed = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_abandoned || m_complete || !m_queue.empty(); });
            if (m_abandoned) break;
            if (m_queue.empty()) {  // complete, and all of it hashed
                lock.unlock();
                md5.finalize();
                m_hex = md5.hex_digest();
                m_hashedSize = static_cast<int64_t>(hashed);
                return;
            }
            Piece piece = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            md5.update(reinterpret_cast<const unsigned char*>(piece.bytes.get()), piece.size);
            hashed += piece.size;
            lock.lock();
            m_queuedBytes -= piece.size;
            if (m_spare.size() < kSparePieces) m_spare.push_back(std::move(piece));
            m_room.notify_one();
        }
        // Abandoned: a writer waiting for room must not wait for a hasher that has left.
        m_room.notify_one();
    }

    // Pieces kept for reuse: a fresh one each time would be faulted in each time.
    static constexpr size_t kSparePieces = kQueuedAtMost / kPiece;

    platform::UniqueFd m_fd;
    std::thread m_hasher;
    std::mutex m_mutex;
    std::condition_variable m_wake;  // the hasher: a piece, the end or abandonment
    std::condition_variable m_room;  // a writer: room in the queue or abandonment
    Piece m_filling;                 // the writer's alone
    bool m_failed = false;           // the file refused a write: the writer's alone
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
    PackageFile file(fileSavePath, digest != nullptr);
    int code = file.Valid() ? packageDownload.DownloadTo(&file, &result) : CURLE_FAILED_INIT;
    // What arrived last is still to be written, whatever the outcome; a file that refuses it
    // fails the step as a refused write during the transfer does.
    if (file.Valid() && !file.Flush() && code == 0) code = CURLE_WRITE_ERROR;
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
