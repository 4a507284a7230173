#pragma once
// What lets an update that was killed in its file phase be undone at the next start: a record
// beside the backup naming the installation it belongs to, written before the script may touch
// the installation and removed once the file phase has ended; and the start-up step that
// restores such a backup and removes the temporary folders of updaters no longer running.
#include <string>

class UpdateModel;

// The record in a temporary folder, beside BACKUP_DIR.
constexpr wchar_t BACKUP_RECORD[] = L"/BackupOf";

// Writes the record naming `installDir` into `tempDir`, whole or not at all (written beside,
// then renamed). False when it could not be written.
bool RecordBackupOwner(const std::wstring& tempDir, const std::wstring& installDir);
// Removes the record: the backup no longer stands for an unfinished update.
void ForgetBackupOwner(const std::wstring& tempDir);

// After a restore failed: moves (or copies) the backup into `base` (created when missing) under
// a new "UpdateBackup_<time>" name and logs where it is; logs that it could not when neither
// works. True when the backup is kept there.
bool SaveBackupAfterFailedRestore(const std::wstring& backupPath, const std::wstring& base);

// At start, before anything else touches the installation. Every VelmoraUpdate_* folder of
// this user beside our own temporary folder whose updater no longer runs (its lock is free):
// when its record names our installation, the backup is restored first (with log lines of its
// own; a backup that cannot be restored is saved as after a failed restore); then the folder
// goes, unless it holds the only copy of a backup or the backup of another installation.
void RecoverInterruptedUpdates(UpdateModel& model);
