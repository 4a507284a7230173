/*
 * Exports the C functions a host calls, by undecorated names, to list waveIn devices and
 * multichannel drivers, drive the process-wide card and open, set and close recognition sessions.
 * Every session call goes through the session registry: OpenSession adds a new ASRProcess before
 * starting it, and ASRSetOpt and ASRClose find or take it by handle. Names handed out are GBK, and
 * a handle of 0 means no session was opened.
 */
#include "session/asr_exports.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "app/log_source.h"
#include "app/text.h"
#include "asiodrv/asiodrv.h"
#include "audio/asio_dev.h"
#include "audio/capture_audio2.h"
#include "session/asr_process.h"

namespace ASR {

// Thirteen names, one for each function the extern "C" block below defines.
const char* const kExportedNames[13] = {"ASRGetDeviceCount",
                                        "ASRGetDeviceName",
                                        "ASRGetAsioDriverCount",
                                        "ASRGetAsioDriverName",
                                        "ASRAsioInit",
                                        "ASRAsioGetChannels",
                                        "ASRAsioGetChannelsName",
                                        "ASRAsioFinish",
                                        "ASROpen",
                                        "ASRSetOpt",
                                        "ASRClose",
                                        "ASRXXSRRun",
                                        "ASRXXClose"};

// A handle of 0 always means failure, whether the allocation or the start failed.
int64_t OpenSession(int type, int device, const std::string& role1, const std::string& role2,
                    const std::string& ipHost, ResultCallback callback,
                    const std::string& deviceName) {
    std::shared_ptr<ASRProcess> session;
    try {
        session = std::make_shared<ASRProcess>();
    } catch (const std::bad_alloc&) {
        return 0;
    }
    MicTable& registry = MicTable::Instance();
    // The handle exists before the start: the recognizers report it with every result.
    const int64_t handle = registry.AddSession(session);
    session->AssignHandle(handle);
    session->AssignDeviceName(deviceName);
    // On a failed start the session leaves the registry again, so the handle it was given is never
    // returned.
    if (session->Start(type, device, role1, role2, ipHost, callback) < 0) {
        registry.TakeSession(handle);
        session.reset();
        SAYLOOM_LOG_AS(kLogMain, ERROR) << device << LogText(GBK("启动失败"));
        return 0;
    }
    return handle;
}

}  // namespace ASR

using ASR::ASRProcess;

extern "C" {

int ASRGetDeviceCount() { return static_cast<int>(ASR::WaveInDeviceCount()); }

int ASRGetDeviceName(int device, char* name) {
    if (!name || device < 0) return -1;
    platform::WaveInCaps caps{};
    if (ASR::WaveInDeviceCaps(static_cast<uint32_t>(device), &caps) != platform::MMSYSERR_NOERROR)
        return -1;
    // At most one byte less than the caps name field is copied, so the terminator always fits even
    // when the field has no NUL.
    const size_t n = strnlen(caps.szPname, sizeof caps.szPname - 1);
    std::memcpy(name, caps.szPname, n);
    name[n] = '\0';
    return 1;
}

int ASRGetAsioDriverCount() {
    // The process-wide card is created, if it does not exist yet, before the driver list is asked.
    Asio::AsioDev::Instance();
    return asiodrv::DriverCount();
}

int ASRGetAsioDriverName(int index, char* name, int size) {
    Asio::AsioDev::Instance();
    // The unsigned comparison also turns a negative index away: -1 becomes a huge value, never
    // below the count.
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(asiodrv::DriverCount())) return -1;
    std::vector<char> full(4096, '\0');
    if (asiodrv::DriverName(index, full.data(), static_cast<int32_t>(full.size())) != asiodrv::kOk)
        return -1;
    // The list's names are UTF-8; the host reads GBK. A long name keeps its first 124 bytes.
    std::string text = ASR::ToGbk(full.data());
    // A 200-byte name becomes its first 124 bytes plus "..." (127 bytes), which fits a 128-byte
    // buffer with its terminator.
    if (text.size() >= 128) text = text.substr(0, 124) + "...";
    // With no buffer the call only confirms that the driver exists.
    if (!name || size <= 0) return 1;
    // Example: size 10 and a 20-byte name give 9 bytes and a NUL.
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(name, text.data(), n);
    name[n] = '\0';
    return 1;
}

int ASRAsioInit(int driver, unsigned int channels) {
    Asio::AsioDev& dev = Asio::AsioDev::Instance();
    if (dev.Init(driver) < 0) return -1;
    // Enabling stops at the card's inputs: a count read as a huge unsigned value must not
    // turn into billions of calls.
    const unsigned inputs = static_cast<unsigned>(std::max(0, dev.InputChannels()));
    // Example: 8 channels asked of a card with 4 inputs enables channels 0 to 3. A negative input
    // count enables none.
    const unsigned n = std::min(channels, inputs);
    for (unsigned i = 0; i < n; ++i) {
        const int channel = static_cast<int>(i);
        dev.SetOpt(Asio::ASIO_OPT_ENABLE_CHANNEL, &channel, sizeof channel);
    }
    // The card is started and 1 returned once Init succeeded, however many channels were enabled.
    dev.Start();
    return 1;
}

int ASRAsioGetChannels() {
    // Stays 0 when GetOpt writes nothing.
    int32_t count = 0;
    Asio::AsioDev::Instance().GetOpt(Asio::ASIO_OPT_CHANNEL_COUNT, &count, sizeof count, nullptr);
    return count;
}

int ASRAsioGetChannelsName(int channel, char* name, int size) {
    Asio::AsioDev& dev = Asio::AsioDev::Instance();
    if (!name || size <= 0) {
        char none = 0;
        int at = channel;
        // Still answers whether the channel exists; nothing is written.
        return dev.GetOpt(Asio::ASIO_OPT_CHANNEL_NAME, &none, 0, &at);
    }
    int at = channel;
    // `at` is passed by address and is the only place the channel number reaches GetOpt.
    return dev.GetOpt(Asio::ASIO_OPT_CHANNEL_NAME, name, size, &at);
}

int ASRAsioFinish() {
    Asio::AsioDev& dev = Asio::AsioDev::Instance();
    dev.Stop();
    dev.Close();
    return 1;
}

int64_t ASROpen(int type, int device, std::string role1, std::string role2, std::string ipHost,
                ASR::ResultCallback callback) {
    // The empty device name means its recognizers name no microphone in their volume messages.
    return ASR::OpenSession(type, device, role1, role2, ipHost, callback, std::string());
}

int ASRSetOpt(int64_t handle, int option, void* value, int size) {
    // The shared_ptr held here keeps the session alive for the whole SetOpt, even if it is closed
    // at the same time.
    std::shared_ptr<ASRProcess> session = ASR::FindProcess(handle);
    if (!session) return -1;
    return session->SetOpt(option, value, size);
}

int ASRClose(int64_t handle) {
    // The session leaves the registry before it is stopped, so a second close of the same handle
    // answers -1.
    std::shared_ptr<ASRProcess> session = ASR::TakeSession(handle);
    if (!session) return -1;
    return session->Stop();
}

int ASRXXSRRun(int64_t, const void*, int, int, int) { return -1; }

int ASRXXClose(int64_t) { return -1; }

}  // extern "C"
