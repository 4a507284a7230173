// The capture instance behind a handle: state checks, the API lock and option routing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "capture/include/lensbay.h"

namespace AVCapture {

// Base of the capture types: subclasses supply init, finish, the device, frame reading and extra
// options, while the public Capture_ calls keep the state rules.
class Capture {
public:
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    virtual ~Capture();

    virtual int32_t Capture_Init(int64_t id) = 0;
    virtual int32_t Capture_Finish() = 0;
    virtual int32_t Capture_Open();
    virtual int32_t Capture_Start();
    virtual int32_t Capture_SetOpt(int32_t id, void* value, int32_t size);
    virtual int32_t Capture_GetOpt(intptr_t v1, intptr_t v2, intptr_t v3, intptr_t v4, intptr_t v5,
                                   intptr_t v6);
    virtual uint8_t* Capture_GetData(int32_t* size, CaptureFrameInfo* info);
    virtual uint32_t GetType() const { return CAPTURE_TYPE_OPENCV; }
    virtual int32_t Capture_Stop();
    virtual int32_t Capture_Close();

    // Everything Destroy needs beyond Capture_Finish: the camera closed, the worker joined.
    void Shutdown();

protected:
    virtual int32_t ThreadProc() = 0;
    virtual uint8_t* ReadFrame(int32_t* size, CaptureFrameInfo* info) = 0;
    virtual int32_t OpenDev() = 0;
    virtual int32_t CloseDev() = 0;
    virtual int32_t SetOpt(int32_t id, void* value, int32_t size);
    virtual int32_t GetOpt(intptr_t v1, intptr_t v2, intptr_t v3, intptr_t v4, intptr_t v5,
                           intptr_t v6);

    void JoinWorker();

    // Runs ThreadProc; started by Capture_Start only when a frame callback is set.
    std::thread m_thread;
    std::string m_strDevice;
    void* m_pFrameCallback = nullptr;
    void* m_pUserData = nullptr;
    int32_t m_nUserValue = 0;
    // 1 while stopped; user data, user value, callback and device are accepted only then.
    int32_t m_bStopped = 1;
    bool m_bOpenDev = false;
    bool m_bInit = false;
    // Taken by every public call and by Shutdown. It is not recursive, so a method that calls
    // another public one takes it only after that call returns.
    std::mutex m_apiLock;
};

}  // namespace AVCapture
