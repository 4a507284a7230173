#pragma once
// The updater's configuration for one process run: the command line, the server and
// download addresses, the installation folder, a locked temporary folder of its own and
// the installation-folder lock taken around the update's file phase.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "updater/arg_parser.h"
#include "updater/download/url.h"

constexpr wchar_t CLIENT_NAME[] = L"Velmora";
constexpr wchar_t CLIENT_EXE[] = L"Velmora.exe";
constexpr wchar_t BACKUP_DIR[] = L"/Backup";
constexpr wchar_t UPDATE_PACKAGE_DIR[] = L"/UpdatePackage";

// The updater's options, ending with a row of code 0.
extern const ArgOption kUpdaterOptions[];

// Long option name to value, one value per name.
class CommandLineArgs {
public:
    using Map = std::map<std::wstring, std::wstring>;

    // The value under the name, or "" (then *found, when given, is false).
    std::wstring GetArgValue(const std::wstring& name, bool* found = nullptr) const;
    bool ArgExists(const std::wstring& name) const { return m_args.count(name) != 0; }
    void SetArgValue(const std::wstring& name, const std::wstring& value) { m_args[name] = value; }
    const Map& GetAll() const { return m_args; }

private:
    Map m_args;
};

// The file whose lock keeps a second updater of the installation out: in a folder only the
// running user can enter ($XDG_RUNTIME_DIR, else $XDG_CACHE_HOME or ~/.cache, in a
// VelmoraAutoUpdate folder made 0700), named after the installation folder's device and inode,
// so that every path to one installation leads to the same file. "" with errno set when the
// folder cannot be read or no such place is found.
std::string InstallLockFile(const std::wstring& installDir);

// When the run has other rights than the installation's owner (it is root, or not the
// owner): the first of the installation's folders above it, the installation folder and
// everything in it (links not followed) that a user other than the running one and root can
// change; "" when there is none or the check does not apply.
std::wstring PathOthersCanChange(const std::wstring& installDir);

// Whether the run has other rights than the installation's owner: it is root, or the folder
// `installDir` (the program's own) is not the running user's.
bool PrivilegedRun(const std::string& installDir);

// The first of the folder `root` and the folders above it that a user other than the running
// one and root can change (a sticky folder is fine: others can add names, not take ours), or
// the last folder that exists above a missing `root` when others may add names to it; "" when
// there is none. What the updater's temporary folder goes in must pass this in a privileged
// run: whoever can change it could put a folder of their own in place of ours.
std::wstring TempRootOthersCanChange(const std::string& root);

// The file in every temporary folder the updater makes: only a folder that holds it (or a
// backup record) is the updater's to remove at a later start.
constexpr wchar_t TEMP_DIR_MARK[] = L"/MadeByVelmoraAutoUpdate";
// Writes the mark into `tempDir` (a fresh or emptied temporary folder). False when it could not.
bool MarkTempDir(const std::wstring& tempDir);

class UpdateModel {
public:
    // Reads the process command line and the configuration file and creates and locks
    // a fresh temporary folder; when that cannot be locked, tells the user and ends the
    // process with the system error code. An installation that others can change
    // (PathOthersCanChange) is refused the same way, with EPERM, before anything else. In a
    // privileged run a temporary root that others can change is passed over for /tmp, else for
    // the user's private folder (the one of InstallLockFile); with neither, EPERM as above.
    UpdateModel();
    ~UpdateModel();
    UpdateModel(const UpdateModel&) = delete;
    UpdateModel& operator=(const UpdateModel&) = delete;

    const CommandLineArgs* GetArgs() const { return m_args.get(); }
    std::wstring GetInstallPath() const { return m_installDir; }
    // Looks for the client in the program's folder again (a restore at start may have put it
    // back).
    void RefreshInstallPath() { m_installDir = GetInstallDir(); }
    std::wstring GetTempPath() const { return m_tempDir; }
    // The folder the temporary folder went in, and the one it did not go in because others can
    // change it (TempRootOthersCanChange; "" when nothing was passed over).
    std::wstring GetTempRoot() const { return m_tempRoot; }
    std::wstring TempRootPassedOver() const { return m_tempRootPassedOver; }
    // My Documents + "/Velmora", asked for on each call.
    std::wstring GetUserPath() const;
    // The addresses as text (with any password: for the downloader, not for display).
    std::wstring GetServerUrlString() const { return m_serverUrl.ToString(); }
    std::wstring GetDownloadUrlString() const { return m_downloadUrl.ToString(); }
    // The addresses as configured, before the address pattern had its say.
    std::wstring GetConfiguredServerUrl() const { return m_serverText; }
    std::wstring GetConfiguredDownloadUrl() const { return m_downloadText; }

    // Keeps a second updater of the installation out: 0 on success, else the system error
    // code (errno); an installation another holder has locked fails with EWOULDBLOCK. The lock
    // is on InstallLockFile, not on the folder, which anyone who can read it could lock.
    uint32_t LockInstallDir();
    uint32_t UnlockInstallDir();

    // The temporary folder holds the only copy of a backup: it stays when the process ends.
    void KeepTempDir(bool keep) { m_keepTempDir = keep; }
    bool TempDirKept() const { return m_keepTempDir; }

    // The options of an argument vector (program first); any parse error gives none.
    static std::unique_ptr<CommandLineArgs> ParseArgs(const std::vector<std::wstring>& argv);

private:
    void ParseCommandLine();
    void LoadConfig();
    static std::wstring GetInstallDir();
    void ChooseTempRoot();
    std::wstring CreateTempDir() const;
    static std::wstring GetDocumentsPath(const std::wstring& subFolder);
    std::wstring GetServerHttpUrl() const;
    std::wstring GetDownloadUrl() const;
    std::wstring ReadConfig(const wchar_t* key) const;
    void RefuseInstallationOthersCanChange();
    uint32_t LockTempDir();
    uint32_t UnlockTempDir();

    std::unique_ptr<CommandLineArgs> m_args;
    Url m_serverUrl;
    Url m_downloadUrl;
    std::wstring m_serverText;
    std::wstring m_downloadText;
    std::wstring m_installDir;
    std::wstring m_tempDir;
    std::wstring m_tempRoot;
    std::wstring m_tempRootPassedOver;
    int m_hTempDirLock = -1;
    int m_hInstallDirLock = -1;
    bool m_keepTempDir = false;
};

// Scoped lock on the installation folder for the file phase and the restore at start; throws
// std::runtime_error (text in the ANSI code page) when the folder cannot be locked.
class InstallDirLock {
public:
    explicit InstallDirLock(UpdateModel* model);
    ~InstallDirLock();
    InstallDirLock(const InstallDirLock&) = delete;
    InstallDirLock& operator=(const InstallDirLock&) = delete;

private:
    UpdateModel* m_model;
};
