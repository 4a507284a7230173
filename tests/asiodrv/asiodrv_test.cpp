/*
 * Tests the driver list against two back ends chosen by the SAYLOOM_ASIO variable: an ALSA device
 * described in a generated .asoundrc, and a WAV file played in a loop. One global Capture is
 * filled by the driver's callbacks while the test thread polls it under the same mutex. Take
 * copies the current half of every channel's buffer into a per-channel vector until that vector
 * holds `wanted` samples. Each test follows one order: select the driver, OpenDriver, Init,
 * GetChannels, SetSampleRate, CreateBuffers, Start, poll, Stop, then close. TearDown clears the
 * variable, the file drivers and the ALSA configuration.
 */
#include "asiodrv/asiodrv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "asoundrc.h"
#include "platform/alsa.h"
#include "temp_dir.h"
#include "tone.h"

namespace {

// What the callbacks saw: channel c's samples of every delivered half, in order.
struct Capture {
    // Guards infos, size, channels and wanted, which the callbacks write while the test thread
    // reads them.
    std::mutex lock;
    // One entry per input channel, indexed like channels. CreateBuffers passes this array to the
    // driver, and Take then reads buffers[half] from each entry.
    std::vector<asiodrv::BufferInfo> infos;
    // Frames per half: the driver's preferred buffer size. Every Take appends exactly this many
    // samples to each channel that is not yet full.
    int32_t size = 0;
    std::vector<std::vector<int16_t>> channels;
    size_t wanted = 0;  // samples per channel after which the capture ignores further halves
    // Counts only OnSwitch calls, so a test can tell which of the two delivery callbacks the
    // driver chose.
    std::atomic<int> plainSwitches{0};
    // OnMessage answers with this flag when the driver asks whether the host takes time info. It
    // is true by default; the file test turns it off and then back on.
    std::atomic<bool> timeInfo{true};
};
// A global, because the callbacks are plain function pointers with no user data.
Capture g_capture;

// Every channel grows by the same amount per half, so all channels stay the same length. A full
// channel is skipped, so a channel can overshoot `wanted` by less than one half. For example, with
// wanted 24000 and size 1024, it stops after 24 halves at 24576 samples.
void Take(int32_t half) {
    std::lock_guard<std::mutex> guard(g_capture.lock);
    for (size_t c = 0; c < g_capture.infos.size(); ++c) {
        auto& out = g_capture.channels[c];
        if (out.size() >= g_capture.wanted) continue;
        // The half is read as 16-bit samples, the kInt16LSB format the ALSA test checks the driver
        // reports.
        const auto* s = static_cast<const int16_t*>(g_capture.infos[c].buffers[half]);
        out.insert(out.end(), s, s + g_capture.size);
    }
}

asiodrv::Time* OnTimeInfo(asiodrv::Time*, int32_t half, int32_t) {
    Take(half);
    return nullptr;
}
void OnSwitch(int32_t half, int32_t) {
    ++g_capture.plainSwitches;
    Take(half);
}
void OnRate(double) {}
// A kSelectorSupported query answers 1 only for kSupportsTimeInfo. A kSupportsTimeInfo query
// answers the current timeInfo flag. Every other selector answers 0.
int32_t OnMessage(int32_t selector, int32_t value, void*, double*) {
    if (selector == asiodrv::kSelectorSupported) return value == asiodrv::kSupportsTimeInfo;
    return selector == asiodrv::kSupportsTimeInfo ? g_capture.timeInfo.load() : 0;
}
// This is a positional initialiser, so the order must follow the fields of asiodrv::Callbacks.
const asiodrv::Callbacks kCallbacks{OnSwitch, OnRate, OnMessage, OnTimeInfo};

// Creates buffers for the first `inputs` channels with the driver's preferred size.
void CreateBuffers(asiodrv::Driver* d, int32_t inputs, size_t wanted) {
    int32_t minimum, maximum, preferred, granularity;
    ASSERT_EQ(d->GetBufferSize(&minimum, &maximum, &preferred, &granularity), asiodrv::kOk);
    std::lock_guard<std::mutex> guard(g_capture.lock);
    // Each entry gets the leading 1 and its channel index i. Both buffer pointers start null, and
    // Take later reads them.
    g_capture.infos.assign(static_cast<size_t>(inputs), {});
    for (int32_t i = 0; i < inputs; ++i) g_capture.infos[i] = {1, i, {nullptr, nullptr}};
    g_capture.size = preferred;
    // Clearing the samples and the switch count keeps a later test from seeing an earlier test's
    // data in the shared global.
    g_capture.channels.assign(static_cast<size_t>(inputs), {});
    g_capture.wanted = wanted;
    g_capture.plainSwitches = 0;
    // infos.data() is handed over directly, so the buffer pointers land in g_capture.infos, where
    // Take finds them.
    ASSERT_EQ(d->CreateBuffers(g_capture.infos.data(), inputs, preferred, &kCallbacks),
              asiodrv::kOk);
}

class DriverList : public ::testing::Test {
protected:
    // Undoes everything a test changed globally: the variable, the file-driver list and the loaded
    // ALSA configuration.
    void TearDown() override {
        unsetenv("SAYLOOM_ASIO");
        asiodrv::SetFileDrivers({});
        platform::alsa::ReloadConfig();
    }
};

// The ALSA driver reads a card with eight inputs; each input carries its own tone.
TEST_F(DriverList, AlsaDriverReadsEachInputOfAMultichannelDevice) {
    // kFrames is half a second: 48000 / 2 = 24000 frames.
    constexpr int kRate = 48000, kInputs = 8, kFrames = kRate / 2;
    std::vector<std::vector<int16_t>> tones;
    for (int c = 0; c < kInputs; ++c)
        tones.push_back(testsupport::Tone(300 + 100 * c, kRate, kFrames));
    testsupport::AsoundRc rc;
    rc.AddCapture("tone8", testsupport::Interleave(tones), kInputs, kRate);
    rc.Install();
    // A card has as many inputs as its hardware: "multi" fixes the count as a card does.
    {
        std::ofstream f(rc.Home() + "/.asoundrc", std::ios::app);
        // Binds channel c of card8 to channel c of the eight-channel "tone8" capture.
        f << "pcm.card8 {\n  type multi\n  slaves.a { pcm \"tone8\" channels 8 }\n  bindings {\n";
        for (int c = 0; c < kInputs; ++c) f << "    " << c << " { slave a channel " << c << " }\n";
        f << "  }\n}\n";
    }
    // This must follow the write to .asoundrc, or ALSA would not know card8 when the driver opens
    // it.
    platform::alsa::ReloadConfig();
    setenv("SAYLOOM_ASIO", "alsa:card8", 1);
    // Called after setenv, so the list that follows holds exactly the one ALSA entry the variable
    // names.
    asiodrv::SetFileDrivers({});

    ASSERT_EQ(asiodrv::DriverCount(), 1);
    char name[32];
    ASSERT_EQ(asiodrv::DriverName(0, name, sizeof name), asiodrv::kOk);
    EXPECT_STREQ(name, "card8");
    asiodrv::Driver* d = nullptr;
    ASSERT_EQ(asiodrv::OpenDriver(0, &d), asiodrv::kOk);
    ASSERT_TRUE(d->Init(nullptr));
    int32_t inputs = 0, outputs = -1;
    ASSERT_EQ(d->GetChannels(&inputs, &outputs), asiodrv::kOk);
    EXPECT_EQ(inputs, kInputs);
    EXPECT_EQ(outputs, 0);
    ASSERT_EQ(d->SetSampleRate(kRate), asiodrv::kOk);
    CreateBuffers(d, kInputs, kFrames);
    asiodrv::ChannelInfo info{3, 1, 0, 0, 0, {}};
    ASSERT_EQ(d->GetChannelInfo(&info), asiodrv::kOk);
    EXPECT_EQ(info.type, asiodrv::kInt16LSB);
    EXPECT_EQ(info.isActive, 1);

    ASSERT_EQ(d->Start(), asiodrv::kOk);
    // Polls for up to 500 × 10 ms = 5 s. Checking only the last channel suffices because every
    // channel grows by the same amount per half.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> guard(g_capture.lock);
            if (g_capture.channels[kInputs - 1].size() >= kFrames) break;
        }
        usleep(10000);
    }
    ASSERT_EQ(d->Stop(), asiodrv::kOk);
    // timeInfo is true here, so every half must come through OnTimeInfo.
    EXPECT_EQ(g_capture.plainSwitches, 0) << "a host that takes time info gets only that";
    for (int c = 0; c < kInputs; ++c) {
        std::vector<int16_t> got = g_capture.channels[c];
        ASSERT_GE(got.size(), size_t(kFrames));
        // Trims the overshoot of the last half before comparing sample by sample with the tone.
        got.resize(kFrames);
        EXPECT_EQ(got, tones[c]) << "input " << c;
    }
    EXPECT_EQ(d->DisposeBuffers(), asiodrv::kOk);
    EXPECT_EQ(asiodrv::CloseDriver(0), asiodrv::kOk);
}

// SAYLOOM_ASIO=file: plays a WAV file at its own rate; the card cannot run at another.
TEST_F(DriverList, FileDriverPlaysTheFileInALoopAtItsRate) {
    testsupport::TempDir dir;
    constexpr int kRate = 16000;
    const std::string path =
        testsupport::WriteToneWav(dir / "desk.wav", {500, 1500, 2500}, kRate, 0.1);
    setenv("SAYLOOM_ASIO", ("file:" + path).c_str(), 1);
    asiodrv::SetFileDrivers({});
    ASSERT_EQ(asiodrv::DriverCount(), 1);
    // Eight bytes are enough for "desk" and its terminator.
    char name[8];
    ASSERT_EQ(asiodrv::DriverName(0, name, sizeof name), asiodrv::kOk);
    EXPECT_STREQ(name, "desk");
    // Index 1 is past the single entry and -1 is below it; both must fail.
    EXPECT_NE(asiodrv::DriverName(1, name, sizeof name), asiodrv::kOk);
    EXPECT_NE(asiodrv::DriverName(-1, name, sizeof name), asiodrv::kOk);

    asiodrv::Driver* d = nullptr;
    ASSERT_EQ(asiodrv::OpenDriver(0, &d), asiodrv::kOk);
    ASSERT_TRUE(d->Init(nullptr));
    int32_t inputs = 0, outputs = 0;
    ASSERT_EQ(d->GetChannels(&inputs, &outputs), asiodrv::kOk);
    EXPECT_EQ(inputs, 3);
    // 48000 is refused; the next check shows the rate stays at the file's 16000.
    EXPECT_NE(d->SetSampleRate(48000), asiodrv::kOk);
    double rate = 0;
    ASSERT_EQ(d->GetSampleRate(&rate), asiodrv::kOk);
    EXPECT_EQ(rate, kRate);

    g_capture.timeInfo = false;  // this host only takes plain switches
    // wanted = 3·16000/10 = 4800 samples, three times the 0.1 s file of 1600 frames. The capture
    // therefore crosses the loop point twice.
    CreateBuffers(d, inputs, 3 * kRate / 10);
    // Set before Start and removed again only after Stop.
    setenv("SAYLOOM_TIME_SCALE", "0", 1);
    ASSERT_EQ(d->Start(), asiodrv::kOk);
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> guard(g_capture.lock);
            if (g_capture.channels[2].size() >= g_capture.wanted) break;
        }
        usleep(2000);
    }
    // Synchronous: nothing is delivered once Stop has returned.
    ASSERT_EQ(d->Stop(), asiodrv::kOk);
    // Snapshot the count, wait 20 ms, and expect no further switch.
    const int switches = g_capture.plainSwitches;
    usleep(20000);
    EXPECT_EQ(g_capture.plainSwitches, switches);
    unsetenv("SAYLOOM_TIME_SCALE");
    // Restores the default, because g_capture outlives this test.
    g_capture.timeInfo = true;

    const double freqs[] = {500, 1500, 2500};
    for (int c = 0; c < 3; ++c) {
        const auto& got = g_capture.channels[c];
        ASSERT_GE(got.size(), g_capture.wanted);
        // Three times the file, looped seamlessly: the tone never breaks.
        EXPECT_TRUE(testsupport::Breaks(got, freqs[c], kRate).empty()) << "input " << c;
        EXPECT_NEAR(testsupport::EstimateFrequency(got, kRate), freqs[c], 2);
    }
    asiodrv::CloseDriver(0);
}

}  // namespace
