#include "app/process_state.h"

namespace ASR {

std::atomic<bool> g_bRunning{false};
std::atomic<bool> g_bSerialOpen{false};
std::atomic<int32_t> g_nWaveInCount{0};
std::atomic<bool> g_bCloseAllBegun{false};

namespace {

struct Pipes {
    std::mutex lock;
    std::shared_ptr<platform::PipeEnd> message;
    std::shared_ptr<platform::PipeEnd> command;
};

Pipes& ThePipes() {
    static Pipes* pipes = new Pipes;
    return *pipes;
}

}  // namespace

std::shared_ptr<platform::PipeEnd> MessagePipe() {
    Pipes& p = ThePipes();
    std::lock_guard<std::mutex> g(p.lock);
    return p.message;
}

std::shared_ptr<platform::PipeEnd> CommandPipe() {
    Pipes& p = ThePipes();
    std::lock_guard<std::mutex> g(p.lock);
    return p.command;
}

void SetMessagePipe(std::shared_ptr<platform::PipeEnd> pipe) {
    Pipes& p = ThePipes();
    std::lock_guard<std::mutex> g(p.lock);
    p.message = std::move(pipe);
}

void SetCommandPipe(std::shared_ptr<platform::PipeEnd> pipe) {
    Pipes& p = ThePipes();
    std::lock_guard<std::mutex> g(p.lock);
    p.command = std::move(pipe);
}

void BeginCloseAll() {
    g_bCloseAllBegun = true;
    if (auto pipe = MessagePipe()) pipe->CancelWrites();
}

MicTable& MicTable::Instance() {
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

std::optional<std::string> MicTable::RoleOfDevice(const std::string& deviceName) const {
    std::lock_guard<std::mutex> g(g_micTableLock);
    std::optional<std::string> role;
    for (const auto& [handle, record] : m_table)
        if (record.deviceName == deviceName) role = record.role1Name;
    return role;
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

}  // namespace ASR
