/*
 * Restores the installation from its backup with RestoreDirectory. If the result still differs,
 * each differing path gets a Warn line and false is returned.
 */
#include "updater/restore.h"

#include <vector>

#include "updater/update_logger.h"

bool RestoreInstallation(const std::wstring& backup, const std::wstring& installDir,
                         CopyProgressFn progress, void* data) {
    std::vector<std::wstring> differences;
    if (RestoreDirectory(backup, installDir, progress, data, differences)) return true;
    for (const std::wstring& path : differences) GetLogger()->LogWarn(L"与备份不同：%s\n", path);
    return false;
}
