#include "updater/update_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/command_line.h"
#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/own_files.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "updater/arg_parser.h"
#include "updater/directory_utils.h"
#include "updater/prompt.h"
#include "updater/string_convert.h"
#include "updater/update_logger.h"

namespace {

// Opens the folder and takes an exclusive lock on it: the descriptor, or -1 with errno set.
int OpenLocked(const std::wstring& folder) {
    int fd =
        open(platform::NativePath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The user the file system checks this thread's access against: the effective user unless
// the thread was given another (setfsuid, which returns the current one for an invalid id).
uid_t FileSystemUid() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

// A folder of the running user's that no one else can enter: $XDG_RUNTIME_DIR, else one made
// for the purpose in the user's cache folder. "" with errno set when neither will do.
std::string PrivateRuntimeDir() {
    auto usable = [](const std::string& dir) {
        if (platform::IsPrivateFolder(dir.c_str(), FileSystemUid())) return true;
        errno = EACCES;
        return false;
    };
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && usable(runtime)) return runtime;
    std::string cache;
    if (const char* xdg = getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = xdg;
    } else if (const char* home = getenv("HOME"); home && home[0] == '/') {
        cache = std::string(home) + "/.cache";
    } else {
        errno = ENOENT;
        return std::string();
    }
    mkdir(cache.c_str(), 0700);
    const std::string dir = cache + "/VelmoraAutoUpdate";
    mkdir(dir.c_str(), 0700);
    return usable(dir) ? dir : std::string();
}

// Whether a user other than the running one (and root) can change this entry: its owner can
// (an owner may always change the mode), and so can a group or everyone with write permission.
// A sticky folder above the installation lets others add names but not take ours.
bool OthersCanChange(const struct stat& st, bool above) {
    if (st.st_uid != geteuid() && st.st_uid != 0) return true;
    if (S_ISLNK(st.st_mode) || !(st.st_mode & (S_IWGRP | S_IWOTH))) return false;
    return !(above && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
}

// The first entry below the open folder that others can change, "" when there is none.
std::string FirstChangeableBelow(int dirFd, const std::string& path) {
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListEntries(dirFd, entries)) return path;  // unreadable: not vouched for
    for (const platform::FolderEntry& e : entries) {
        const std::string child = path + "/" + e.name;
        struct stat st;
        if (fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            OthersCanChange(st, false))
            return child;
        if (!S_ISDIR(st.st_mode)) continue;
        const int sub =
            openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return child;
        std::string found = FirstChangeableBelow(sub, child);
        close(sub);
        if (!found.empty()) return found;
    }
    return std::string();
}

// The first of `resolved` (a path without links) and the folders above it that others can
// change, as folders above an entry of ours; "" when there is none.
std::string FirstChangeableOnTheWay(const std::string& resolved) {
    struct stat st;
    if (lstat("/", &st) != 0 || OthersCanChange(st, true)) return "/";
    for (size_t slash = 0; slash != std::string::npos;) {
        slash = resolved.find('/', slash + 1);
        const std::string folder = resolved.substr(0, slash);
        if (folder.empty()) continue;
        if (lstat(folder.c_str(), &st) != 0 || OthersCanChange(st, true)) return folder;
    }
    return std::string();
}

}  // namespace

bool PrivilegedRun(const std::string& installDir) {
    if (geteuid() == 0) return true;
    struct stat st;
    return !installDir.empty() && stat(installDir.c_str(), &st) == 0 && st.st_uid != geteuid();
}

std::wstring TempRootOthersCanChange(const std::string& root) {
    // A relative path leads nowhere we can vouch for.
    if (root.empty() || root[0] != '/') return platform::Utf8ToWide(root);
    char resolved[PATH_MAX];
    if (realpath(root.c_str(), resolved))
        return platform::Utf8ToWide(FirstChangeableOnTheWay(resolved));
    // Whoever may add names to the last folder that exists can make the missing ones theirs.
    std::string existing = root;
    while (!realpath(existing.c_str(), resolved)) {
        const size_t slash = existing.find_last_of('/');
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
    std::string found = FirstChangeableOnTheWay(resolved);
    struct stat st;
    if (found.empty() && (lstat(resolved, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))))
        found = resolved;
    return platform::Utf8ToWide(found);
}

bool MarkTempDir(const std::wstring& tempDir) {
    const int fd = open(platform::NativePath(tempDir + TEMP_DIR_MARK).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0 && close(fd) == 0;
}

std::wstring PathOthersCanChange(const std::wstring& installDir) {
    char resolved[PATH_MAX];
    if (installDir.empty() || !realpath(platform::NativePath(installDir).c_str(), resolved))
        return std::wstring();
    const std::string root = resolved;
    struct stat st;
    if (lstat(root.c_str(), &st) != 0) return std::wstring();
    // An owner running over an installation of its own has no more rights than it; root is
    // checked whatever the owner.
    if (geteuid() != 0 && st.st_uid == geteuid()) return std::wstring();
    for (size_t slash = 0; (slash = root.find('/', slash + 1)) != std::string::npos;) {
        const std::string above = root.substr(0, slash);
        if (lstat(above.c_str(), &st) != 0 || OthersCanChange(st, true))
            return platform::Utf8ToWide(above);
    }
    if (lstat("/", &st) != 0 || OthersCanChange(st, true)) return L"/";
    if (lstat(root.c_str(), &st) != 0 || OthersCanChange(st, false))
        return platform::Utf8ToWide(root);
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return platform::Utf8ToWide(root);
    const std::string found = FirstChangeableBelow(fd, root);
    close(fd);
    return platform::Utf8ToWide(found);
}

std::string InstallLockFile(const std::wstring& installDir) {
    int fd = open(platform::NativePath(installDir).c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::string();
    struct stat st;
    const int statResult = fstat(fd, &st);
    const int err = errno;
    close(fd);
    if (statResult != 0) {
        errno = err;
        return std::string();
    }
    const std::string dir = PrivateRuntimeDir();
    if (dir.empty()) return dir;
    char name[96];
    std::snprintf(name, sizeof name, "/VelmoraAutoUpdate-%llx-%llx.lock",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return dir + name;
}

std::wstring CommandLineArgs::GetArgValue(const std::wstring& name, bool* found) const {
    auto it = m_args.find(name);
    if (found) *found = it != m_args.end();
    return it != m_args.end() ? it->second : std::wstring();
}

UpdateModel::UpdateModel() : m_args(std::make_unique<CommandLineArgs>()) {
    ParseCommandLine();
    RefuseInstallationOthersCanChange();
    ChooseTempRoot();
    LoadConfig();
    if (uint32_t err = LockTempDir()) {
        PromptRequest box;
        box.text = platform::WFormat(
            L"尝试创建临时文件目录失败！请检查是否有其它升级程序正在运行！\r\n错误码：%d",
            static_cast<int>(err));
        box.caption = L"升级工具启动失败";
        box.icon = PromptIcon::Stop;
        ShowPrompt(box);
        exit(static_cast<int>(err));
    }
}

UpdateModel::~UpdateModel() { UnlockTempDir(); }

namespace {

// The box a refused start shows, then the exit with EPERM before anything is touched.
[[noreturn]] void RefuseToStart(const std::wstring& text) {
    PromptRequest box;
    box.text = text;
    box.caption = L"升级工具启动失败";
    box.icon = PromptIcon::Stop;
    ShowPrompt(box);
    exit(EPERM);
}

}  // namespace

// A run with other rights than the installation's owner (root's above all) would write
// through another user's links and start the client that user put there: refused before
// anything is touched, as tools that run code with privileges do.
void UpdateModel::RefuseInstallationOthersCanChange() {
    const std::wstring path = PathOthersCanChange(GetInstallDir());
    if (path.empty()) return;
    RefuseToStart(platform::WFormat(
        L"拒绝运行：其他用户可以修改 %s。\r\n以不同于安装目录所有者的用户（或 root）升级时，"
        L"安装目录、其中的一切及其上级目录都只能由运行升级程序的用户或 root 修改。",
        path));
}

// Another user who can change the temporary root could rename our folder away and put their
// own in its place: a privileged run would then run their script. Such a root is passed over.
void UpdateModel::ChooseTempRoot() {
    const std::string wanted = platform::TempDir();
    m_tempRoot = platform::Utf8ToWide(wanted);
    if (!PrivilegedRun(platform::ProgramDir())) return;
    const std::wstring changeable = TempRootOthersCanChange(wanted);
    if (changeable.empty()) return;
    m_tempRootPassedOver = changeable;
    std::string fallback = "/tmp";
    if (!TempRootOthersCanChange(fallback).empty()) fallback = PrivateRuntimeDir();
    if (!fallback.empty() && TempRootOthersCanChange(fallback).empty()) {
        m_tempRoot = platform::Utf8ToWide(fallback);
        return;
    }
    RefuseToStart(platform::WFormat(
        L"拒绝运行：其他用户可以修改临时文件夹 %s，也找不到只有运行升级程序的用户或 root "
        L"才能修改的临时文件夹。",
        changeable));
}

const ArgOption kUpdaterOptions[] = {
    {'u', "uid", kArgRequired},
    {'t', "testlua", kArgRequired},
    {'p', "package", kArgRequired},
    {'U', "url", kArgRequired},
    {0, nullptr, 0},
};

void UpdateModel::ParseCommandLine() { m_args = ParseArgs(platform::GetCommandLine()); }

std::unique_ptr<CommandLineArgs> UpdateModel::ParseArgs(const std::vector<std::wstring>& argv) {
    const ArgOption* options = kUpdaterOptions;
    std::map<int, std::wstring> shortOptToLong;
    for (const ArgOption* o = options; o->code != 0; ++o)
        shortOptToLong[o->code] = AnsiToWide(o->name);

    // Every value passes through the ANSI code page, as the options always have.
    std::vector<std::string> ansi;
    for (const std::wstring& a : argv) ansi.push_back(WideToAnsi(a));
    std::vector<const char*> ptrs;
    for (const std::string& a : ansi) ptrs.push_back(a.c_str());
    Arg_parser parser(static_cast<int>(ptrs.size()), ptrs.data(), options);

    auto args = std::make_unique<CommandLineArgs>();
    if (!parser.ErrorText().empty()) {
        // One line on the error output, within the 100 bytes that line has always had (what
        // watches it may rely on); a long argument is cut.
        std::string line = "args error " + parser.ErrorText();
        if (line.size() > 98) line.resize(98);
        line += "\n";
        fputs(line.c_str(), stderr);
    }
    for (int i = 0; i < parser.RecordCount(); ++i) {
        const int code = parser.CodeAt(i);
        if (code == 0) break;
        args->SetArgValue(shortOptToLong[code], AnsiToWide(parser.ArgumentAt(i)));
    }
    return args;
}

void UpdateModel::LoadConfig() {
    m_installDir = GetInstallDir();
    m_tempDir = CreateTempDir();
    m_serverText = GetServerHttpUrl();
    m_serverUrl = Url(m_serverText);
    m_downloadText = GetDownloadUrl();
    m_downloadUrl = Url(m_downloadText);
}

std::wstring UpdateModel::GetInstallDir() {
    const std::string dir = platform::ProgramDir();
    if (dir.empty()) return std::wstring();
    struct stat st;
    const std::wstring wdir = platform::Utf8ToWide(dir);
    if (stat(platform::NativePath(wdir + L"/" + CLIENT_EXE).c_str(), &st) != 0)
        return std::wstring();
    return wdir;
}

std::wstring UpdateModel::CreateTempDir() const {
    unsigned char id[16] = {};
    size_t got = 0;
    while (got < sizeof id) {
        ssize_t n = getrandom(id + got, sizeof id - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // then the folder may exist already and the lock step tells
        got += static_cast<size_t>(n);
    }
    std::wstring name = L"/VelmoraUpdate_";
    for (unsigned char b : id) name += platform::WFormat(L"%02x", b);
    std::wstring path = m_tempRoot + name;
    // A failure shows at the lock step.
    if (mkdir(platform::NativePath(path).c_str(), 0700) == 0) MarkTempDir(path);
    return path;
}

std::wstring UpdateModel::GetDocumentsPath(const std::wstring& subFolder) {
    return platform::Utf8ToWide(platform::DocumentsDir()) + L"/" + subFolder;
}

std::wstring UpdateModel::ReadConfig(const wchar_t* key) const {
    std::wstring value;
    const std::wstring file = GetDocumentsPath(CLIENT_NAME) + L"/" + L"Velmora.ini";
    platform::GetProfileStringW(platform::NativePath(file), L"update", key, L"", value, 260);
    if (m_args->ArgExists(L"url")) value = m_args->GetArgValue(L"url");
    return value;
}

std::wstring UpdateModel::GetServerHttpUrl() const { return ReadConfig(L"ServerHttpUrl"); }

std::wstring UpdateModel::GetDownloadUrl() const { return ReadConfig(L"DownloadUrl"); }

std::wstring UpdateModel::GetUserPath() const { return GetDocumentsPath(CLIENT_NAME); }

uint32_t UpdateModel::LockTempDir() {
    m_hTempDirLock = OpenLocked(m_tempDir);
    if (m_hTempDirLock < 0) return static_cast<uint32_t>(errno);
    // Only a folder of our own that no one else can enter is ours to unpack and run from.
    struct stat st;
    if (fstat(m_hTempDirLock, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(m_hTempDirLock);
        m_hTempDirLock = -1;
        return EPERM;
    }
    return 0;
}

uint32_t UpdateModel::UnlockTempDir() {
    if (close(m_hTempDirLock) != 0) return static_cast<uint32_t>(errno);
    m_hTempDirLock = -1;
    if (m_keepTempDir) {
        GetLogger()->LogWarn(L"临时文件夹保留在：%s\n", m_tempDir);
    } else if (!DeleteOwnFolder(m_tempDir)) {
        GetLogger()->LogError(L"删除临时文件夹失败：%s\n", m_tempDir);
    }
    return 0;
}

uint32_t UpdateModel::LockInstallDir() {
    const std::string file = InstallLockFile(m_installDir);
    if (file.empty()) return static_cast<uint32_t>(errno);
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return static_cast<uint32_t>(errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        return static_cast<uint32_t>(err);
    }
    m_hInstallDirLock = fd;
    return 0;
}

InstallDirLock::InstallDirLock(UpdateModel* model) : m_model(model) {
    if (m_model->LockInstallDir() != 0)
        throw std::runtime_error(
            WideToAnsi(L"尝试锁定升级目录失败！可能有其它的升级程序实例正在运行。\n"));
}

InstallDirLock::~InstallDirLock() { m_model->UnlockInstallDir(); }

uint32_t UpdateModel::UnlockInstallDir() {
    // Linux releases the descriptor even when close reports an error, so the field is
    // reset either way: closing it again could close someone else's file.
    int fd = m_hInstallDirLock;
    m_hInstallDirLock = -1;
    return close(fd) != 0 ? static_cast<uint32_t>(errno) : 0;
}
