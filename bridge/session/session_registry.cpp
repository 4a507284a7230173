#include "session/session_registry.h"

#include <glog/logging.h>

#include <chrono>
#include <thread>

#include "app/ini_helper.h"
#include "app/log_source.h"
#include "app/process_state.h"
#include "app/text.h"
#include "link/asr_ali.h"
#include "session/asr_process.h"
#include "session/mic_modes.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogMain, severity)

namespace ASR {

namespace {

// Held for a whole close-all, so two never interleave.
std::mutex& CloseAllLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Renames reach a session one at a time: a held name applied at registration never lands
// after a newer one sent directly.
std::mutex& RenameLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

void TellSession(SessionHandle handle, int32_t channel, const std::string& name) {
    // The session is reached through the live-session lookup (0 and pseudo-handles name
    // none), outside the table's lock, and held while it is told.
    if (std::shared_ptr<SessionControl> session = ASR::FindSession(handle))
        session->SetMicName(channel, name);
}

}  // namespace

MicTable& MicTable::Instance() {
    // Never destroyed: sessions may still be reached while the process ends.
    static MicTable* table = new MicTable;
    return *table;
}

bool MicTable::Insert(SessionHandle handle, MicRecord record) {
    std::lock_guard<std::mutex> g(g_micTableLock);
    return m_table.emplace(handle, std::move(record)).second;
}

std::optional<MicRecord> MicTable::Find(SessionHandle handle) const {
    std::lock_guard<std::mutex> g(g_micTableLock);
    auto it = m_table.find(handle);
    if (it == m_table.end()) return std::nullopt;
    return it->second;
}

std::string MicTable::DeviceName(SessionHandle handle) const {
    std::lock_guard<std::mutex> g(g_micTableLock);
    auto it = m_table.find(handle);
    return it == m_table.end() ? std::string() : it->second.deviceName;
}

bool MicTable::RenameRole(const std::string& deviceName, const std::string& role1Name) {
    std::lock_guard<std::mutex> g(g_micTableLock);
    for (auto& [handle, record] : m_table) {
        if (record.deviceName == deviceName) {
            record.role1Name = role1Name;
            return true;
        }
    }
    return false;
}

std::optional<SessionHandle> MicTable::HandleOfDevice(const std::string& deviceName) const {
    std::lock_guard<std::mutex> g(g_micTableLock);
    return HandleOfDeviceLocked(deviceName);
}

std::optional<SessionHandle> MicTable::HandleOfDeviceLocked(const std::string& deviceName) const {
    for (const auto& [handle, record] : m_table)
        if (record.deviceName == deviceName) return handle;
    return std::nullopt;
}

std::optional<std::string> MicTable::RoleOfDevice(const std::string& deviceName) const {
    std::lock_guard<std::mutex> g(g_micTableLock);
    std::optional<std::string> role;
    for (const auto& [handle, record] : m_table)
        if (record.deviceName == deviceName) role = record.role1Name;
    return role;
}

void MicTable::SetRole(SessionHandle handle, const std::string& role1Name) {
    std::lock_guard<std::mutex> g(g_micTableLock);
    auto it = m_table.find(handle);
    if (it != m_table.end()) it->second.role1Name = role1Name;
}

std::vector<std::pair<SessionHandle, MicRecord>> MicTable::Entries() const {
    std::lock_guard<std::mutex> g(g_micTableLock);
    return {m_table.begin(), m_table.end()};
}

std::vector<SessionHandle> MicTable::LiveHandles() const {
    std::lock_guard<std::mutex> g(g_micTableLock);
    std::vector<SessionHandle> live;
    for (const auto& entry : m_table)
        if (entry.first > 0) live.push_back(entry.first);
    return live;
}

void MicTable::AppendHandle(SessionHandle handle) {
    std::lock_guard<std::mutex> g(g_micTableLock);
    m_handles.push_back(handle);
}

std::vector<SessionHandle> MicTable::Handles() const {
    std::lock_guard<std::mutex> g(g_micTableLock);
    return m_handles;
}

SessionHandle MicTable::FirstHandle() const {
    std::lock_guard<std::mutex> g(g_micTableLock);
    return m_handles.empty() ? 0 : m_handles.front();
}

void MicTable::Clear() {
    std::lock_guard<std::mutex> g(g_micTableLock);
    m_table.clear();
    m_handles.clear();
}

void MicTable::HoldRenames() {
    std::lock_guard<std::mutex> g(g_micTableLock);
    m_holdRenames = true;
}

void MicTable::ReleaseHeldRenames() {
    std::lock_guard<std::mutex> g(g_micTableLock);
    m_holdRenames = false;
    m_heldRenames.clear();
}

std::optional<SessionHandle> MicTable::HandleOfDeviceOrHold(const std::string& deviceName,
                                                            int32_t channel, bool storeRole,
                                                            const std::string& name) {
    std::lock_guard<std::mutex> g(g_micTableLock);
    if (std::optional<SessionHandle> handle = HandleOfDeviceLocked(deviceName)) return handle;
    // Bounded: a device list is never longer (the card's 64 channels, a handful of waveIn
    // devices), whatever names the client sends.
    constexpr size_t kMaxHeldDevices = 256;
    if (m_holdRenames &&
        (m_heldRenames.count(deviceName) != 0 || m_heldRenames.size() < kMaxHeldDevices)) {
        HeldRename& held = m_heldRenames[deviceName];
        if (channel == 1) held.channel1 = name;
        if (channel == 2) held.channel2 = name;
        if (storeRole) held.role = name;
    }
    return std::nullopt;
}

std::optional<HeldRename> MicTable::Register(SessionHandle handle, MicRecord record) {
    std::lock_guard<std::mutex> g(g_micTableLock);
    m_handles.push_back(handle);
    std::optional<HeldRename> held;
    auto it = m_heldRenames.find(record.deviceName);
    if (it != m_heldRenames.end() && m_table.count(handle) == 0) {
        held = std::move(it->second);
        m_heldRenames.erase(it);
        if (held->role) record.role1Name = *held->role;
    }
    m_table.emplace(handle, std::move(record));
    return held;
}

SessionHandle MicTable::AddSession(std::shared_ptr<ASRProcess> session) {
    return m_sessions.Add(std::move(session));
}

std::shared_ptr<ASRProcess> MicTable::FindSession(SessionHandle handle) const {
    return m_sessions.Find(handle);
}

std::shared_ptr<ASRProcess> MicTable::TakeSession(SessionHandle handle) {
    if (handle <= 0) return nullptr;
    return m_sessions.Remove(handle);
}

std::vector<SessionHandle> MicTable::LiveSessions() const {
    std::vector<SessionHandle> handles;
    for (const auto& entry : m_sessions.Snapshot()) handles.push_back(entry.first);
    return handles;
}

std::shared_ptr<ASRProcess> FindProcess(int64_t handle) {
    return MicTable::Instance().FindSession(handle);
}

std::shared_ptr<ASRProcess> TakeSession(int64_t handle) {
    return MicTable::Instance().TakeSession(handle);
}

std::vector<int64_t> LiveSessions() { return MicTable::Instance().LiveSessions(); }

void RenameMic(const std::string& deviceName, int32_t channel, bool storeRole,
               const std::string& name) {
    if (channel == 0 && !storeRole) return;
    std::lock_guard<std::mutex> renames(RenameLock());
    MicTable& table = MicTable::Instance();
    const std::optional<SessionHandle> handle =
        table.HandleOfDeviceOrHold(deviceName, channel, storeRole, name);
    if (!handle) return;
    if (channel != 0) TellSession(*handle, channel, name);
    if (storeRole) table.SetRole(*handle, name);
}

void RegisterMic(SessionHandle handle, std::string deviceName, std::string role1Name) {
    std::lock_guard<std::mutex> renames(RenameLock());
    const std::optional<HeldRename> held = MicTable::Instance().Register(
        handle, MicRecord{std::move(deviceName), std::move(role1Name)});
    if (!held) return;
    if (held->channel1) TellSession(handle, 1, *held->channel1);
    if (held->channel2) TellSession(handle, 2, *held->channel2);
}

std::string SpeakerName(const std::string& key) {
    return IniHelper::Instance().ReadSingleMulti(key);
}

void CloseAll() {
    // Before the lock: a result thread stuck writing to a client that stopped reading lets go,
    // so the sessions it belongs to can be stopped.
    BeginCloseAll();
    // A start-up gives up at its next microphone; one stuck inside an open does not keep the
    // close (and the bridge's end) waiting for good.
    // (Polled: the sanitizers do not follow a timed lock.)
    std::unique_lock<std::mutex> startup(MicStartupLock(), std::defer_lock);
    const auto giveUp =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ASRAli::kCloseWaitMs);
    while (!startup.try_lock()) {
        if (std::chrono::steady_clock::now() >= giveUp) {
            LOG(WARNING) << "close-all goes on while a microphone start-up runs";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> g(CloseAllLock());
    if (!g_bRunning) return;
    // Every link says goodbye first, then each session stops: the close handshakes run side
    // by side against one deadline, so a proxy that stopped reading costs it once, not once
    // per link.
    std::vector<std::shared_ptr<ASRProcess>> sessions;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ASRAli::kCloseWaitMs);
    MicTable& table = MicTable::Instance();
    for (int64_t handle : table.LiveHandles()) {
        if (std::shared_ptr<ASRProcess> session = table.TakeSession(handle)) {
            session->StartClose(deadline);
            sessions.push_back(std::move(session));
        }
    }
    for (const auto& session : sessions) session->Stop();
    table.Clear();
    if (auto pipe = MessagePipe()) pipe->Close();
    if (auto pipe = CommandPipe()) pipe->Close();
    LOG(INFO) << "CloseHandle end";
    g_bRunning = false;
}

}  // namespace ASR
