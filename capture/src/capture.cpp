/*
 * Carries out the base capture API: each public call takes m_apiLock, checks the init, open and
 * stopped states, and then routes to the subclass's device, frame and option methods. Capture_Open
 * needs m_bInit set, as a subclass's Capture_Init does. Capture_Start needs an open device; when a
 * frame callback is set, it runs ThreadProc on a worker thread, and otherwise frames are pulled
 * through Capture_GetData. Capture_Stop, Shutdown and the destructor each join that worker,
 * Capture_Close through Capture_Stop, and Capture_Close and Shutdown also close the device.
 */
#include "capture/src/capture.h"

#include <cstring>
#include <system_error>

#include "capture/src/diag.h"

namespace AVCapture {

// The line numbers in the diagnostic lines below are fixed on purpose (see Diag).

namespace {

// Longest device text taken: a camera index never needs more.
constexpr size_t kMaxDeviceText = 64;

}  // namespace

Capture::~Capture() {
    // The worker never outlives its instance, whatever path led here.
    if (m_thread.joinable()) m_thread.join();
}

// Fails before init and also on a second open; m_bOpenDev is set by the subclass's OpenDev on
// success.
int32_t Capture::Capture_Open() {
    std::lock_guard<std::mutex> g(m_apiLock);
    if (!m_bInit || m_bOpenDev) {
        Diag("Capture %d:--[info] -- Capture_Open fail(m_bInit=false or m_bOpenDev=true)   \n", 21);
        return -1;
    }
    if (OpenDev() < 0) {
        Diag("Capture %d:--[info] -- OpenDev fail  \n", 26);
        return -1;
    }
    return 1;
}

int32_t Capture::Capture_Start() {
    std::lock_guard<std::mutex> g(m_apiLock);
    if (!m_bInit || !m_bOpenDev) {
        Diag("Capture %d:--[info] -- Capture_Start fail(m_bInit=false or m_bOpenDev=false)   \n",
             37);
        return -1;
    }
    // A thread still joinable from an earlier start is joined first, because assigning to a
    // joinable std::thread calls std::terminate.
    if (m_pFrameCallback) {
        JoinWorker();
        try {
            m_thread = std::thread([this] { ThreadProc(); });
        } catch (const std::system_error&) {
            // When the worker cannot be created, m_bStopped stays 1 and the stopped-only options
            // remain settable.
            return -1;
        }
    }
    m_bStopped = 0;
    return 1;
}

int32_t Capture::Capture_SetOpt(int32_t id, void* value, int32_t size) {
    std::lock_guard<std::mutex> g(m_apiLock);
    if (!m_bInit) return -1;
    switch (static_cast<uint32_t>(id)) {
    case CAPTURE_OPT_USER_DATA:
        // These four options change only while stopped; otherwise they are ignored and still
        // return 1. The user value is copied with memcpy, so value needs no int alignment.
        if (value && m_bStopped) m_pUserData = value;
        return 1;
    case CAPTURE_OPT_USER_VALUE:
        if (value && m_bStopped) std::memcpy(&m_nUserValue, value, sizeof m_nUserValue);
        return 1;
    case CAPTURE_OPT_FRAME_CALLBACK:
        if (value && m_bStopped) m_pFrameCallback = value;
        return 1;
    case CAPTURE_OPT_DEVICE:
        if (value && m_bStopped) {
            const char* text = static_cast<const char*>(value);
            // strnlen reads at most 65 bytes; text longer than 64 is ignored and the stored device
            // is kept.
            const size_t n = strnlen(text, kMaxDeviceText + 1);
            if (n <= kMaxDeviceText) m_strDevice.assign(text, n);
        }
        return 1;
    default: return SetOpt(id, value, size);
    }
}

int32_t Capture::Capture_GetOpt(intptr_t v1, intptr_t v2, intptr_t v3, intptr_t v4, intptr_t v5,
                                intptr_t v6) {
    std::lock_guard<std::mutex> g(m_apiLock);
    // A zero fourth argument is refused before the subclass sees it.
    if (!m_bInit || v4 == 0) return -1;
    return GetOpt(v1, v2, v3, v4, v5, v6);
}

uint8_t* Capture::Capture_GetData(int32_t* size, CaptureFrameInfo* info) {
    std::lock_guard<std::mutex> g(m_apiLock);
    // With a frame callback set, frames belong to the worker and polling returns null.
    if (!m_bInit || m_pFrameCallback) return nullptr;
    return ReadFrame(size, info);
}

int32_t Capture::Capture_Stop() {
    std::lock_guard<std::mutex> g(m_apiLock);
    if (!m_bInit) {
        Diag("Capture %d:--[warn]-- Capture_Stop(m_bInit) fail\n", 162);
        return -1;
    }
    m_bStopped = 1;
    JoinWorker();
    return 1;
}

int32_t Capture::Capture_Close() {
    // Stop runs before the lock is taken because it takes m_apiLock itself, and std::mutex is not
    // recursive.
    Capture_Stop();
    std::lock_guard<std::mutex> g(m_apiLock);
    if (!m_bInit) return -1;
    CloseDev();
    return 1;
}

void Capture::Shutdown() {
    std::lock_guard<std::mutex> g(m_apiLock);
    JoinWorker();
    CloseDev();
}

int32_t Capture::SetOpt(int32_t, void*, int32_t) { return -1; }

int32_t Capture::GetOpt(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return -1; }

// Every caller shown holds m_apiLock while joining, so the worker must never wait for that lock or
// the join cannot return. A failed join is reported rather than thrown.
void Capture::JoinWorker() {
    if (!m_thread.joinable()) return;
    try {
        m_thread.join();
    } catch (const std::system_error&) {
        Diag("lumlum %d: error pthread_join\n", 195);
    }
}

}  // namespace AVCapture
