// The values the bridge's threads share: the client's two pipes, the running and serial
// flags, the waveIn device count and the session registry (which names every session
// towards the client and lists the sessions to close).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pipe.h"

namespace ASR {

// The client's pipes: "receivePipe" (messages to the client) and "sendPipe" (commands from
// it). Set by the start-up before the threads that use them start; closed, never replaced,
// by the first close-all. Empty until set: writes and reads then fail.
std::shared_ptr<platform::PipeEnd> MessagePipe();  // g_hMessagePipe
std::shared_ptr<platform::PipeEnd> CommandPipe();  // g_hCommandPipe
void SetMessagePipe(std::shared_ptr<platform::PipeEnd> pipe);
void SetCommandPipe(std::shared_ptr<platform::PipeEnd> pipe);

// Results reach the client only while set: set at start-up, cleared by the first close-all.
extern std::atomic<bool> g_bRunning;
// Set once the serial speaker-id port is open; results then carry the speaker's name.
extern std::atomic<bool> g_bSerialOpen;
// The number of waveIn recording devices, counted once at start-up.
extern std::atomic<int32_t> g_nWaveInCount;
// Set before close-all takes its lock: the message pipe's writes then fail, so a thread
// stuck writing to a client that stopped reading lets close-all join it.
extern std::atomic<bool> g_bCloseAllBegun;

// Sets g_bCloseAllBegun and fails the message pipe's writes (the one blocked included).
void BeginCloseAll();

// Session handle: > 0 a live session; 0 a failed open; < 0 a microphone-type-4 pseudo-handle
// (-1 for microphone 2, -2 for microphone 3, ...), which names a microphone but no session.
using SessionHandle = int64_t;

struct MicRecord {
    std::string deviceName;  // waveIn: the device's name; other types: "1", "2", ...
    std::string role1Name;   // who speaks into it (GBK)
};

// MicTable (session handle -> MicRecord, ascending) and SessionHandles (handles in the order
// of opening, failed opens and pseudo-handles included), both guarded by g_micTableLock, which
// every operation holds for that access only. No lookup ever inserts.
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
    // role1Name of the last entry in handle order whose deviceName is `deviceName`.
    std::optional<std::string> RoleOfDevice(const std::string& deviceName) const;
    // Every entry in handle order.
    std::vector<std::pair<SessionHandle, MicRecord>> Entries() const;
    // The handles > 0 of the table, in handle order: the sessions to close.
    std::vector<SessionHandle> LiveHandles() const;

    // SessionHandles.
    void AppendHandle(SessionHandle handle);
    std::vector<SessionHandle> Handles() const;
    // Element 0 (the session that gets the serial speaker ids), or 0 when there is none.
    SessionHandle FirstHandle() const;

    // Empties the table and the handle list.
    void Clear();

    // For a compound change under one hold of the lock (e.g. rebuilding the registry).
    template <typename F>
    auto Locked(F&& f) {
        std::lock_guard<std::mutex> g(g_micTableLock);
        return f(m_table, m_handles);
    }

    mutable std::mutex g_micTableLock;

private:
    MicTable() = default;
    std::map<SessionHandle, MicRecord> m_table;
    std::vector<SessionHandle> m_handles;
};

}  // namespace ASR
