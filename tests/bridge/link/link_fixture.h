// Shared pieces of the recognizer and link tests: a reporter that records, tones, and the
// process-wide settings a recognizer reads (recordings folder, debug mode, compression).
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of bytes allocated and not freed (its allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ini_helper.h"
#include "app/start_param.h"
#include "link/asr.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace linktest {

// Records every Volume and Error callback under one mutex and wakes all waiters after each one, so
// a test thread can block in WaitForVolumes or WaitForError until the reporting thread has
// delivered enough.
class RecordingReporter : public ASR::AsrReporter {
public:
    // Appends each reported volume; of the device names, only the most recent one is kept.
    void Volume(int32_t volume, const std::string& deviceName) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_volumes.push_back(volume);
        m_lastDevice = deviceName;
        m_cv.notify_all();
    }
    void Error(const std::string& message, int32_t code) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_errors.emplace_back(code, message);
        m_cv.notify_all();
    }
    // Returns a copy taken under the lock, so the caller can iterate it while reports keep
    // arriving.
    std::vector<int32_t> Volumes() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_volumes;
    }
    std::vector<int32_t> ErrorCodes() const {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<int32_t> codes;
        for (const auto& e : m_errors) codes.push_back(e.first);
        return codes;
    }
    // Counts over the snapshot from ErrorCodes, so errors reported after that copy is taken are
    // not counted.
    size_t CountErrors(int32_t code) const {
        size_t n = 0;
        for (int32_t c : ErrorCodes()) n += c == code;
        return n;
    }
    // Counts every volume recorded since construction, including those before the call: true once
    // the total reaches n (at once for n = 0), false if the timeout passes first.
    bool WaitForVolumes(size_t n, std::chrono::milliseconds t = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, t, [&] { return m_volumes.size() >= n; });
    }
    // Counts all matching codes recorded so far, not only new ones, so waiting for a second
    // occurrence of a code that was already reported once needs n = 2.
    bool WaitForError(int32_t code, size_t n = 1,
                      std::chrono::milliseconds t = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, t, [&] {
            size_t k = 0;
            for (const auto& e : m_errors) k += e.first == code;
            return k >= n;
        });
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<int32_t> m_volumes;
    std::vector<std::pair<int32_t, std::string>> m_errors;
    std::string m_lastDevice;
};

// `seconds` of a sine tone at `hz`, 16 kHz, amplitude 8000, as PCM bytes.
inline std::string Tone(double hz, double seconds, double phase0 = 0) {
    // The sample count is truncated: 0.5 s gives 8000 samples, so 16000 bytes of two-byte samples
    // copied in host byte order.
    const size_t n = static_cast<size_t>(seconds * 16000);
    std::string pcm(n * 2, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Amplitude 8000 stays inside the int16 range, so the cast never overflows; passing phase0
        // = 2π·hz·n/16000 continues a tone that has already produced n samples.
        const int16_t s = static_cast<int16_t>(8000 * std::sin(phase0 + 2 * M_PI * hz * i / 16000));
        std::memcpy(&pcm[i * 2], &s, 2);
    }
    return pcm;
}

// Reverses Tone's packing; an odd trailing byte is dropped because the size is halved with
// truncation.
inline std::vector<int16_t> Samples(const std::string& pcm) {
    std::vector<int16_t> out(pcm.size() / 2);
    std::memcpy(out.data(), pcm.data(), out.size() * 2);
    return out;
}

// The settings a recognizer reads, in a fresh temporary folder; restored afterwards.
class SettingsFixture : public ::testing::Test {
protected:
    // Resets both singletons and points the recordings folder and main.ini into this test's
    // temporary folder, then installs a fixed record clock and clears the record start, so
    // time-derived names come out the same in every run.
    void SetUp() override {
        ASR::StartParam& sp = ASR::StartParam::Instance();
        sp.Reset();
        sp.audioPath = m_dir / "rec";
        ASR::IniHelper& ini = ASR::IniHelper::Instance();
        ini.m_strMainIni = m_dir / "main.ini";
        ini.m_bDebug = false;
        ini.m_nAudioCompression = 1;
        // 2024-03-05 14:07:09 UTC
        ASR::SetRecordClockForTest([] { return std::time_t(1709647629); });
        ASR::ResetRecordStartForTest();
    }
    // Undoes SetUp's global changes, so the next test does not inherit this test's folder, debug
    // flag or fixed clock.
    void TearDown() override {
        ASR::SetRecordClockForTest(nullptr);
        ASR::ResetRecordStartForTest();
        ASR::StartParam::Instance().Reset();
        ASR::IniHelper::Instance().m_strMainIni.clear();
        ASR::IniHelper::Instance().m_bDebug = false;
    }

    // Members are built in declaration order and destroyed in reverse order, so TZ is UTC for the
    // whole test, including the temporary folder's lifetime. Under UTC the fixed clock always
    // converts to the same local time.
    testsupport::ScopedTz m_tz{"UTC"};
    testsupport::TempDir m_dir;
};

// Bytes the process holds from the allocator now (the sanitizer's allocator in its builds).
inline size_t HeldBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // With glibc, uordblks counts bytes in chunks in use and hblkhd counts bytes in mmapped
    // blocks; the sum covers both small and large allocations.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Waits up to `timeout` for pred.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Polls every 2 ms against the steady clock. pred is always checked at least once, so a zero
    // timeout still returns true when pred already holds.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace linktest
