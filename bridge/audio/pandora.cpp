/*
 * Drives the microphone array through an SDK loaded at run time. BindSdk resolves the entry points
 * of two libraries beside the program once, or hands back a test's SDK. Open creates the device
 * with this object as listener, gets the array and beam handles from pandora.ini, sets one
 * direction per microphone and makes its ring; StartDevice then begins delivery. OnAudio, on the
 * SDK's thread, turns each block into per-beam bytes in the rings and notifies readers, and Close
 * undoes Open under the same lock.
 */
#include "audio/pandora.h"

#include <dlfcn.h>
#include <glog/logging.h>

#include <cstring>
#include <string>

#include "app/log_source.h"
#include "app/text.h"
#include "platform/folders.h"

// Lines of this file go to the log under its module's name (why: app/log_source.h).
#define PANDORA_LOG(severity) SAYLOOM_LOG_AS(kLogPandora, severity)

namespace ASR {

std::atomic<bool> g_bPandoraOpen{false};

std::string GetModuleDir() { return platform::ProgramDir(); }

namespace {

std::mutex g_sdkLock;
const PandoraSdk* g_testSdk = nullptr;

void* LoadLibrary(const char* file) {
    return platform::LoadLibraryBesideProgram(file, RTLD_NOW | RTLD_LOCAL);
}

template <typename Fn>
bool Resolve(void* lib, const char* name, Fn* out) {
    *out = reinterpret_cast<Fn>(dlsym(lib, name));
    return *out != nullptr;
}

// Binds both libraries once they can be found; until then every call tries again.
const PandoraSdk* BindSdk() {
    std::lock_guard<std::mutex> g(g_sdkLock);
    // A test SDK set through SetSdkForTest wins even over libraries already bound.
    if (g_testSdk) return g_testSdk;
    static PandoraSdk sdk;
    static bool bound = false;
    if (bound) return &sdk;
    void* device = LoadLibrary("libPandoraLibrary.so");
    void* server = LoadLibrary("libpandora_server_dll.so");
    PandoraSdk s{};
    // The chain stops at the first missing library or symbol, so dlerror names that failure; on
    // success both libraries stay open, as the entry points live in them.
    const bool ok = device && server && Resolve(device, YUNTING_DEVICE_CREATE, &s.create) &&
                    Resolve(server, "PandoraGetHandle", &s.getHandle) &&
                    Resolve(server, "PandoraMCPGetHandle2", &s.mcpGetHandle2) &&
                    Resolve(server, "PandoraSetOneDirection", &s.setOneDirection) &&
                    Resolve(server, "PandoraFinishSetDirection", &s.finishSetDirection) &&
                    Resolve(server, "PandoraProcessBuff", &s.processBuff) &&
                    Resolve(server, "PandoraMCPProcessBuff", &s.mcpProcessBuff) &&
                    Resolve(server, "PandoraFreeHandle", &s.freeHandle) &&
                    Resolve(server, "PandoraMCPFreeHandle", &s.mcpFreeHandle);
    if (!ok) {
        const char* why = dlerror();
        PANDORA_LOG(ERROR) << "microphone-array SDK not found" << (why ? ": " : "")
                           << (why ? why : "");
        if (device) dlclose(device);
        if (server) dlclose(server);
        return nullptr;
    }
    sdk = s;
    bound = true;
    return &sdk;
}

// memcpy reads a 4-byte integer at any offset without an unaligned access, in host byte order.
int32_t LoadInt(const uint8_t* base, int32_t offset) {
    int32_t v;
    std::memcpy(&v, base + offset, 4);
    return v;
}

}  // namespace

Pandora::Pandora()
    : m_processRecord(new uint8_t[kPandoraProcessRecordSize]()),
      m_outputRecord(new uint8_t[kPandoraOutputRecordSize]()) {
    g_bPandoraOpen = false;
}

Pandora& Pandora::Instance() {
    // Never destroyed: the SDK's thread may still call in while the process ends.
    static Pandora* instance = new Pandora;
    return *instance;
}

void Pandora::SetSdkForTest(const PandoraSdk* sdk) {
    std::lock_guard<std::mutex> g(g_sdkLock);
    g_testSdk = sdk;
}

int Pandora::Open(const int* angles, int count) {
    std::lock_guard<std::mutex> g(m_lifecycle);
    if (m_pDevice) return -1;  // open already: one array, one open
    // Stored before anything can fail, so ConfiguredCount keeps the request even when the SDK is
    // missing. Each later failure releases what this call got and returns the SDK's code, or -1
    // when that code was 0 but no object came back.
    m_nConfiguredCount = count;
    const PandoraSdk* sdk = BindSdk();
    if (!sdk) return -1;
    m_sdk = sdk;
    YunTingDevice* device = nullptr;
    int rc = sdk->create(&device, this);
    if (rc != 0 || !device) {
        PANDORA_LOG(ERROR) << "YunTingDevice::create " << rc;
        return rc ? rc : -1;
    }
    const std::string ini = GetModuleDir() + "/pandora.ini";
    PandoraHandle array = nullptr, mcp = nullptr;
    if ((rc = sdk->getHandle(&array, ini.c_str())) != 0 || !array) {
        PANDORA_LOG(ERROR) << "PandoraGetHandle " << rc;
        device->release(1);
        return rc ? rc : -1;
    }
    if (count > kMaxMics) {
        PANDORA_LOG(WARNING) << "潘多拉麦克风数量配置大于6，将取6个麦克风角度，设置麦克风数量为"
                             << kMaxMics;
        count = kMaxMics;
    }
    // Example: a count of 8 became 6 above; a negative count or null angles give 0, which opens
    // the array with no beams.
    if (count < 0 || !angles) count = 0;
    if ((rc = sdk->mcpGetHandle2(&mcp, ini.c_str(), count)) != 0 || !mcp) {
        PANDORA_LOG(ERROR) << "PandoraMCPGetHandle2 " << rc;
        sdk->freeHandle(&array);
        device->release(1);
        return rc ? rc : -1;
    }
    PANDORA_LOG(INFO) << "潘多拉麦克风数量为" << count;
    for (int i = 0; i < count; ++i) {
        // Rings are made once per slot and reused by later opens, so a reader's pointer from an
        // earlier open stays valid.
        if (!m_rings[i].load()) m_rings[i] = new ByteRing(kRingSize);
    }
    m_hArray = array;
    m_hMcp = mcp;
    m_pDevice = device;
    m_nRingCount = count;
    for (int i = 0; i < count; ++i) {
        const int a = angles[2 * i], b = angles[2 * i + 1];
        PANDORA_LOG(INFO) << "潘多拉麦克风角度" << a << "  " << b;
        // The pair (30, 90) gives centre 60 and width 60; the device numbers beams from 1, and a
        // refused direction is logged without failing the open.
        const int centre = (a + b) / 2;
        const int width = b - a;
        device->setDirection(centre, width, i + 1);
        if ((rc = sdk->setOneDirection(array, centre, width)) != 0)
            PANDORA_LOG(ERROR) << "潘多拉麦克风角度设置失败 " << rc;
    }
    sdk->finishSetDirection(array);
    g_bPandoraOpen = true;
    return 0;
}

int Pandora::StartDevice() {
    std::lock_guard<std::mutex> g(m_lifecycle);
    if (!m_pDevice) return -1;
    return m_pDevice->start();
}

int Pandora::Close() {
    std::lock_guard<std::mutex> g(m_lifecycle);
    g_bPandoraOpen = false;
    if (!m_pDevice) return 0;
    // The device is set back to one full-circle direction before it stops, and it stops before the
    // handles are freed.
    m_pDevice->setDirection(0, 360, 0);
    m_pDevice->stop();  // no callback runs from here on
    m_sdk->freeHandle(&m_hArray);
    m_sdk->mcpFreeHandle(&m_hMcp);
    m_hArray = m_hMcp = nullptr;
    PANDORA_LOG(INFO) << "关闭潘多拉";
    // With the count 0, ReadRing refuses every microphone; the rings are not freed.
    m_nRingCount = 0;
    m_pDevice->release(1);
    m_pDevice = nullptr;
    return 0;
}

void Pandora::OnAudio(const void* audio) {
    const PandoraSdk* sdk = m_sdk;
    // Runs without the lifecycle lock. A non-zero SDK result or a non-positive ready field drops
    // the block untouched.
    if (!sdk || sdk->processBuff(m_hArray, audio, m_processRecord.get()) != 0) return;
    if (LoadInt(m_processRecord.get(), kPandoraProcessReadyOffset) <= 0) return;
    if (sdk->mcpProcessBuff(m_hMcp, m_processRecord.get(), m_outputRecord.get()) != 0) return;
    // The SDK's counts are not trusted beyond its own record: six areas of 80000 bytes.
    int delivered = LoadInt(m_outputRecord.get(), kPandoraDeliveredOffset);
    // Example: 8 beams reported while 4 rings are open copies 4; a negative count copies none.
    delivered = std::max(0, std::min(delivered, std::min(kMaxMics, m_nRingCount.load())));
    for (int i = 0; i < delivered; ++i) {
        int32_t bytes = LoadInt(m_outputRecord.get(), kPandoraCountsOffset + 4 * i);
        // Beam i lies at i times the area size in the output record; a larger count is cut to one
        // area.
        bytes = std::max(0, std::min(bytes, int32_t(kPandoraAreaSize)));
        if (ByteRing* ring = m_rings[i].load())
            ring->Write(m_outputRecord.get() + size_t(i) * kPandoraAreaSize, bytes);
    }
    if (delivered > 0) m_dataArrived.Notify();
}

ByteRing* Pandora::Ring(int mic) const {
    return mic >= 0 && mic < kMaxMics ? m_rings[mic].load() : nullptr;
}

bool Pandora::ReadRing(int mic, void* dst, int32_t length, int32_t* count) {
    if (count) *count = 0;
    ByteRing* ring = Ring(mic);
    // The ring-count check keeps a ring left from an earlier, larger open from being read.
    if (!IsOpen() || !ring || mic >= m_nRingCount.load()) return false;
    int32_t n = 0;
    ring->Read(dst, length, &n);
    if (count) *count = n;
    return true;
}

}  // namespace ASR
