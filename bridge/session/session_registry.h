// The session registry: the one place that knows the bridge's sessions. It owns the live
// sessions behind their handles, MicTable (which names every microphone towards the client)
// and SessionHandles (the order of opening), and does what works on them as a whole: the
// rename of a microphone, the speaker-name lookup, and close-all.
//
// A session handle is a registry number, never 0 or negative and never handed out twice: a
// closed, unknown or made-up handle is refused instead of reaching a freed session. Whoever
// works on a session holds its shared_ptr, so a close that runs meanwhile cannot free it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/handle_registry.h"
#include "session/session_control.h"

namespace ASR {

class ASRProcess;

struct MicRecord {
    std::string deviceName;  // waveIn: the device's name; other types: "1", "2", ...
    std::string role1Name;   // who speaks into it (GBK)
};

// A rename for a microphone that the table does not hold yet: the latest name for each
// recognizer channel (1 the mono or left, 2 the right) and for the stored role.
struct HeldRename {
    std::optional<std::string> channel1;
    std::optional<std::string> channel2;
    std::optional<std::string> role;
};

// MicTable (session handle -> MicRecord, ascending) and SessionHandles (handles in the order
// of opening, failed opens and pseudo-handles included), both guarded by g_micTableLock, which
// every operation holds for that access only. No lookup ever inserts. Beside them, the live
// sessions, whose own lock is never held while a session is called.
class MicTable {
public:
    static MicTable& Instance();

    // Adds an entry; an entry already under `handle` stays as it is (returns false).
    bool Insert(SessionHandle handle, MicRecord record);
    // The entry of `handle`, or nothing.
    std::optional<MicRecord> Find(SessionHandle handle) const;
    // The deviceName of `handle`; empty when it is not in the table.
    std::string DeviceName(SessionHandle handle) const;
    // Sets role1Name of the first entry in handle order whose deviceName is `deviceName`.
    bool RenameRole(const std::string& deviceName, const std::string& role1Name);
    // The handle of the first entry in handle order whose deviceName is `deviceName`.
    std::optional<SessionHandle> HandleOfDevice(const std::string& deviceName) const;
    // role1Name of the last entry in handle order whose deviceName is `deviceName`.
    std::optional<std::string> RoleOfDevice(const std::string& deviceName) const;
    // Sets role1Name of `handle`'s entry, when there is one.
    void SetRole(SessionHandle handle, const std::string& role1Name);
    // Every entry in handle order.
    std::vector<std::pair<SessionHandle, MicRecord>> Entries() const;
    // The handles > 0 of the table, in handle order: the sessions to close.
    std::vector<SessionHandle> LiveHandles() const;

    // SessionHandles.
    void AppendHandle(SessionHandle handle);
    std::vector<SessionHandle> Handles() const;
    // Element 0 (the session that gets the serial speaker ids), or 0 when there is none.
    SessionHandle FirstHandle() const;

    // Empties the table and the handle list (the live sessions stay).
    void Clear();

    // From the bridge's start until its microphone start-up is over, the client may rename a
    // microphone whose session is still starting (it cannot know when start-up ends): such a
    // rename is held for the device until Register adds it. Release drops what no device took
    // and ends the holding.
    void HoldRenames();
    void ReleaseHeldRenames();
    // RenameMic's lookup: the handle of the first entry in handle order named `deviceName`.
    // When there is none while renames are held, the rename is kept for the device instead.
    std::optional<SessionHandle> HandleOfDeviceOrHold(const std::string& deviceName,
                                                      int32_t channel, bool storeRole,
                                                      const std::string& name);
    // AppendHandle and Insert under one hold of the lock. Returns the rename held for the
    // device when the entry is new (its role is already in the entry).
    std::optional<HeldRename> Register(SessionHandle handle, MicRecord record);

    // For a compound change under one hold of the lock (e.g. rebuilding the registry).
    template <typename F>
    auto Locked(F&& f) {
        std::lock_guard<std::mutex> g(g_micTableLock);
        return f(m_table, m_handles);
    }

    // The live sessions.
    SessionHandle AddSession(std::shared_ptr<ASRProcess> session);
    std::shared_ptr<ASRProcess> FindSession(SessionHandle handle) const;
    std::shared_ptr<ASRProcess> TakeSession(SessionHandle handle);
    std::vector<SessionHandle> LiveSessions() const;

    mutable std::mutex g_micTableLock;

private:
    MicTable() = default;
    std::optional<SessionHandle> HandleOfDeviceLocked(const std::string& deviceName) const;
    std::map<SessionHandle, MicRecord> m_table;
    std::vector<SessionHandle> m_handles;
    bool m_holdRenames = false;
    std::map<std::string, HeldRename> m_heldRenames;  // by device name
    platform::HandleRegistry<ASRProcess> m_sessions;
};

// The live session of `handle`, held for the caller; null for 0, negative, unknown and closed
// handles.
std::shared_ptr<ASRProcess> FindProcess(int64_t handle);
// Takes `handle` out of the registry (later calls with it are refused) and returns the session
// for the caller to stop; null when it was not live.
std::shared_ptr<ASRProcess> TakeSession(int64_t handle);
// The live sessions' handles, oldest first.
std::vector<int64_t> LiveSessions();

// Command 3: the first microphone in handle order named `deviceName`: `channel` (1 the mono
// or left, 2 the right recognizer; 0 none) of its session takes `name`, and with `storeRole`
// its role in the table too. A microphone without a live session only has its role stored.
// A microphone that the start-up has not opened yet takes the name when it opens (see
// MicTable::HoldRenames).
void RenameMic(const std::string& deviceName, int32_t channel, bool storeRole,
               const std::string& name);

// A microphone the start-up opened (or failed to open: handle 0) joins SessionHandles and
// MicTable; a rename held for it is applied.
void RegisterMic(SessionHandle handle, std::string deviceName, std::string role1Name);

// The speaker's name for `key` ("%04X" of the serial speaker id) in [单麦多人设置] of the
// single-microphone-many-speakers INI; empty when unlisted or when there is no such file.
std::string SpeakerName(const std::string& key);

// Closes every session of the registry, empties it, closes the message pipe and then the
// command pipe, and clears the running flag. Later calls do nothing. Writes blocked on a
// client that stopped reading give up first, so close-all always finishes.
void CloseAll();

}  // namespace ASR
