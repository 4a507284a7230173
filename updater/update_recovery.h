#pragma once
// What lets an update that was killed in its file phase be undone at the next start: a record
// beside the backup naming the installation it belongs to, written before the script may touch
// the installation and removed once the file phase has ended; and the start-up step that
// restores such a backup and removes the temporary folders of updaters no longer running.
//
// A restore at start may overwrite only the very installation the killed run changed, as the
// kill left it. So the record holds the installation's path, its folder's device and inode and
// the name of a mark (a dot-folder, which no backup, restore or comparison walks) that the run
// leaves inside it: a reinstall removes the mark, a replaced folder has another inode. While
// the file phase (or a restore at start) runs, the record's modification time is renewed
// several times a second; an installation with anything changed later than that (its folder's
// modification time, every other entry's status-change time) was changed after the kill.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class UpdateModel;

// The record in a temporary folder, beside BACKUP_DIR.
constexpr wchar_t BACKUP_RECORD[] = L"/BackupOf";

// Leaves the mark in `installDir` and writes the record naming it into `tempDir`, whole or
// not at all (written beside, then renamed). False (and no mark) when either failed.
bool RecordBackupOwner(const std::wstring& tempDir, const std::wstring& installDir);
// Removes the record, then the mark in the installation it names: the backup no longer stands
// for an unfinished update.
void ForgetBackupOwner(const std::wstring& tempDir);

// While it lives, renews the time of the record in `tempDir` (from a thread of its own):
// the sign that its updater was still at work.
class RecordHeartbeat {
public:
    explicit RecordHeartbeat(const std::wstring& tempDir);
    ~RecordHeartbeat();
    RecordHeartbeat(const RecordHeartbeat&) = delete;
    RecordHeartbeat& operator=(const RecordHeartbeat&) = delete;

private:
    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

// After a restore failed: moves (or copies) the backup into `base` (created when missing) under
// a new "UpdateBackup_<time>" name and logs where it is; logs that it could not when neither
// works. True when the backup is kept there.
bool SaveBackupAfterFailedRestore(const std::wstring& backupPath, const std::wstring& base);

// At start, before anything else touches the installation. Every temporary folder the updater
// made (named VelmoraUpdate_ and 32 hexadecimal digits, of this user, holding the updater's
// mark or a record) beside our own whose updater no longer runs (its lock is free) goes, after
// its backup, if any, was dealt with: restored when its record names our installation as the
// kill left it (with log lines of its own; a backup that cannot be restored is saved as after
// a failed restore); saved in the user's folder, with a line saying where and why, when the
// installation it belongs to was reinstalled, replaced, changed or is gone. The backup of
// another installation that still stands waits for that installation's updater, and a line
// says where it is. A temporary folder passed over in a privileged run is named too.
void RecoverInterruptedUpdates(UpdateModel& model);
