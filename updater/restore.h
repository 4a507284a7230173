#pragma once
// The one restore of an installation from its backup: after a failed script (UpdateWorker::
// Restore) and at the start after an updater was killed in its file phase.
#include <string>

#include "updater/directory_utils.h"

// Makes the installation folder the tree the backup holds (RestoreDirectory): only into a
// folder of the running user's (in a privileged run: of the backup's owner, or root's), a
// missing one made anew. True when the installation then equals the backup. Otherwise each
// path that differs, or why the folder was refused, is in a Warn line, and the backup is left
// where it is for the caller to keep.
[[nodiscard]] bool RestoreInstallation(const std::wstring& backup, const std::wstring& installDir,
                                       CopyProgressFn progress = nullptr, void* data = nullptr);
