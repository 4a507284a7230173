// One contract over both waveIn back ends: a WAV file device and an ALSA PCM (ALSA's file
// plugin over the null PCM, from a test .asoundrc), read through the waveIn calls as the
// bridge reads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "asoundrc.h"
#include "platform/alsa.h"
#include "platform/thread_messages.h"
#include "platform/wave_in.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tone.h"

namespace {

using namespace platform;
using testsupport::Tone;

// One capture source as a Rig turns it into a device: the name becomes the WAV file name or the
// ALSA PCM name, and the samples, channel count and rate are what that device delivers.
struct Source {
    std::string name;
    std::vector<int16_t> samples;  // interleaved
    int channels;
    int rate;
};

// This program names the variables as the bridge does.
const bool kVariablesNamed =
    (platform::WaveInUseVariables("SAYLOOM_WAVEIN", "SAYLOOM_TIME_SCALE"), true);

// Devices made from sources on one back end, selected through SAYLOOM_WAVEIN.
class Rig {
public:
    // Builds "file:" or "alsa:" followed by the comma-separated paths or PCM names in source
    // order, so device i is sources[i].
    Rig(const std::string& backend, const std::vector<Source>& sources) {
        std::string selection = backend + ":";
        for (size_t i = 0; i < sources.size(); ++i) {
            const Source& s = sources[i];
            if (backend == "file") {
                const std::string path = m_dir / (s.name + ".wav");
                testsupport::WriteFile(path, WavBytes(s));
                selection += (i ? "," : "") + path;
            } else {
                m_rc.AddCapture(s.name, s.samples, s.channels, s.rate);
                selection += (i ? "," : "") + s.name;
            }
        }
        // The test configuration is installed before ALSA reloads, so the capture PCMs just added
        // exist when devices are listed.
        if (backend == "alsa") m_rc.Install();
        alsa::ReloadConfig();
        // The selection is set last; waveIn reads the variable each time it lists devices, so the
        // rig's devices appear from this point on.
        m_wavein.Set(selection.c_str());
    }
    // Clearing the ALSA operation table drops any readi replacement a test installed, so later
    // tests go through the real calls.
    ~Rig() { alsa::Ops() = {}; }

    // The fixture writes a silent file with the right channel count, rate and frame count, and
    // everything from byte 44 on is replaced with the source's raw samples, two bytes each. For
    // example, 1600 mono samples at 16000 Hz give a 0.1 s file.
    static std::string WavBytes(const Source& s) {
        testsupport::TempDir d;
        // The fixture writer takes one tone per channel; write the samples through it by size,
        // then replace the data.
        std::string b = testsupport::ReadFile(testsupport::WriteToneWav(
            d / "x.wav", std::vector<double>(size_t(s.channels), 0.0), s.rate,
            double(s.samples.size() / size_t(s.channels)) / s.rate));
        b.replace(44, std::string::npos, reinterpret_cast<const char*>(s.samples.data()),
                  s.samples.size() * 2);
        return b;
    }

private:
    testsupport::TempDir m_dir;
    testsupport::AsoundRc m_rc;
    testsupport::ScopedEnv m_wavein{"SAYLOOM_WAVEIN", nullptr};
    testsupport::ScopedEnv m_scale{"SAYLOOM_TIME_SCALE", "0"};
};

// A 16-bit PCM format whose derived fields agree: mono at 16000 Hz gives 32000 bytes a second and
// a block of 2. The final 0 is the extra-size field.
WaveFormatEx Pcm16(int channels, uint32_t rate) {
    return {WAVE_FORMAT_PCM,
            uint16_t(channels),
            rate,
            rate * channels * 2u,
            uint16_t(channels * 2),
            16,
            0};
}

// Records `blocks` buffers of `bytes` from `device` with ten circulating buffers, as the
// bridge's capture does, and returns them in order.
struct Recording {
    // One vector for each returned buffer, holding dwBytesRecorded / 2 samples.
    std::vector<std::vector<int16_t>> blocks;
    // Set when MM_WIM_CLOSE arrives for this handle before all the blocks are in.
    bool closedByDevice = false;
};

// Opens with CALLBACK_THREAD to the calling thread, so each filled buffer comes back as an
// MM_WIM_DATA message on this thread's queue; it is copied and queued again at once, which keeps
// ten buffers circulating. The loop stops at `blocks` blocks, at a device close or at a 30 s
// deadline. The default of 3200 bytes is 1600 mono samples, 100 ms at 16000 Hz.
Recording Record(uint32_t device, int channels, size_t blocks, uint32_t bytes = 3200,
                 std::function<void(size_t)> onBlock = nullptr) {
    Recording out;
    const uint32_t me = CurrentThreadId();
    HWAVEIN h = 0;
    const WaveFormatEx f = Pcm16(channels, 16000);
    EXPECT_EQ(WaveInOpen(&h, device, &f, me, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    // A failed open leaves h at 0; the empty recording then fails the caller's checks on block
    // counts.
    if (!h) return out;
    std::vector<std::vector<char>> data(10, std::vector<char>(bytes));
    std::vector<WaveHdr> hdr(10);
    // Each header is zeroed before it is prepared so no stale flags reach the device.
    for (int i = 0; i < 10; ++i) {
        hdr[i] = {};
        hdr[i].lpData = data[i].data();
        hdr[i].dwBufferLength = bytes;
        EXPECT_EQ(WaveInPrepareHeader(h, &hdr[i], sizeof(WaveHdr)), MMSYSERR_NOERROR);
        EXPECT_EQ(WaveInAddBuffer(h, &hdr[i], sizeof(WaveHdr)), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(WaveInStart(h), MMSYSERR_NOERROR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.blocks.size() < blocks && std::chrono::steady_clock::now() < deadline) {
        ThreadMessage m;
        if (!PeekThreadMessage(&m)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Only a close of this handle ends the recording early.
        if (m.message == MM_WIM_CLOSE && m.wParam == h) {
            out.closedByDevice = true;
            break;
        }
        // MM_WIM_OPEN and any other messages are skipped.
        if (m.message != MM_WIM_DATA) continue;
        EXPECT_EQ(m.wParam, h);
        WaveHdr* w = reinterpret_cast<WaveHdr*>(m.lParam);
        EXPECT_TRUE(w->dwFlags & WHDR_DONE);
        const int16_t* s = reinterpret_cast<const int16_t*>(w->lpData);
        out.blocks.emplace_back(s, s + w->dwBytesRecorded / 2);
        if (onBlock) onBlock(out.blocks.size());
        // The same header goes back at the end of the queue, so the ten buffers keep their order.
        EXPECT_EQ(WaveInAddBuffer(h, w, sizeof(WaveHdr)), MMSYSERR_NOERROR);
    }
    // Reset returns any queued buffers before they are unprepared, since a queued header cannot be
    // unprepared or the device closed.
    EXPECT_EQ(WaveInReset(h), MMSYSERR_NOERROR);
    for (auto& x : hdr) EXPECT_EQ(WaveInUnprepareHeader(h, &x, sizeof(WaveHdr)), MMSYSERR_NOERROR);
    EXPECT_EQ(WaveInClose(h), MMSYSERR_NOERROR);
    // Draining discards the close message and any buffers the reset returned, so the next
    // recording starts with an empty queue.
    while (PeekThreadMessage(nullptr)) {
    }
    return out;
}

std::vector<int16_t> Joined(const Recording& r) {
    std::vector<int16_t> all;
    for (const auto& b : r.blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
}

class WaveInContract : public ::testing::TestWithParam<std::string> {};

// 80000 samples at 16000 Hz are 5 s, and 50 blocks of 1600 samples take all of them, so the joined
// recording must equal the tone sample for sample, with nothing dropped, repeated or shifted.
TEST_P(WaveInContract, FiveSecondsOfToneAreFiftyWholeBlocksInPhase) {
    const auto tone = Tone(440, 16000, 80000);
    Rig rig(GetParam(), {{"tone", tone, 1, 16000}});
    ASSERT_EQ(WaveInGetNumDevs(), 1u);
    const Recording r = Record(0, 1, 50);
    ASSERT_EQ(r.blocks.size(), 50u);
    for (const auto& b : r.blocks) EXPECT_EQ(b.size(), 1600u);
    EXPECT_EQ(Joined(r), tone);
}

TEST_P(WaveInContract, ConvertsChannelsAndRatesToTheFormatAsked) {
    const auto stereo =
        testsupport::Interleave({Tone(440, 16000, 32000), Tone(1000, 16000, 32000)});
    Rig rig(GetParam(), {{"stereo", stereo, 2, 16000},
                         {"mono", Tone(700, 16000, 32000), 1, 16000},
                         {"cd", Tone(1000, 44100, 88200), 1, 44100},
                         {"dat", Tone(1500, 48000, 96000), 1, 48000}});
    ASSERT_EQ(WaveInGetNumDevs(), 4u);

    const auto down = Joined(Record(0, 1, 15));  // stereo opened mono: both tones, halved
    EXPECT_NEAR(testsupport::ToneLevel(down, 440, 16000), 4000, 400);
    EXPECT_NEAR(testsupport::ToneLevel(down, 1000, 16000), 4000, 400);

    const auto up = Joined(Record(1, 2, 15));  // mono opened stereo: the same on both sides
    EXPECT_EQ(testsupport::Channel(up, 2, 0), testsupport::Channel(up, 2, 1));
    EXPECT_NEAR(testsupport::EstimateFrequency(testsupport::Channel(up, 2, 0), 16000), 700, 1);

    // Devices 2 and 3 run at 44100 and 48000 Hz and are read at 16000 Hz. The first 400 samples,
    // 25 ms, are skipped before the frequency and level are checked.
    for (auto [device, freq] : {std::pair{2u, 1000.0}, std::pair{3u, 1500.0}}) {
        SCOPED_TRACE(device);
        const auto r = Joined(Record(device, 1, 15));
        const std::vector<int16_t> settled(r.begin() + 400, r.end());
        EXPECT_NEAR(testsupport::EstimateFrequency(settled, 16000), freq, 2);
        EXPECT_GT(testsupport::ToneLevel(settled, freq, 16000), 6000);
    }
}

// The second name shows the caps name mapping "[", "]" and "=" to "_" and cutting the result to 31
// bytes; ALSA gets the name already mapped, so both back ends must report the same caps. Index 2
// lies past the two devices.
TEST_P(WaveInContract, EachSourceIsOneDeviceNamedForItsSection) {
    // ALSA's configuration cannot name a PCM with "[" or "=": the file back end shows those.
    const std::string second = GetParam() == "file" ? "Room[2]=main_microphone_array_long_name"
                                                    : "Room_2__main_microphone_array_long_name";
    Rig rig(GetParam(), {{"left_mic", Tone(440, 16000, 1600), 1, 16000},
                         {second, Tone(440, 16000, 1600), 1, 16000}});
    ASSERT_EQ(WaveInGetNumDevs(), 2u);
    WaveInCaps caps;
    ASSERT_EQ(WaveInGetDevCaps(0, &caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "left_mic");
    ASSERT_EQ(WaveInGetDevCaps(1, &caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "Room_2__main_microphone_array_l");  // 31 bytes
    EXPECT_EQ(WaveInGetDevCaps(2, &caps), MMSYSERR_BADDEVICEID);
}

// Eight-bit samples, float, a block align that disagrees with 2 channels of 16 bits, 3 channels,
// and rates of 500 and 400000 Hz are each refused with the handle left at 0. A valid format on
// device 1 of this one-device rig gets a bad-device error instead.
TEST_P(WaveInContract, RefusesFormatsItCannotDeliver) {
    Rig rig(GetParam(), {{"tone", Tone(440, 16000, 1600), 1, 16000}});
    const uint32_t me = CurrentThreadId();
    WaveFormatEx eightBit = Pcm16(1, 16000);
    eightBit.wBitsPerSample = 8;
    eightBit.nBlockAlign = 1;
    eightBit.nAvgBytesPerSec = 16000;
    WaveFormatEx float32 = Pcm16(1, 16000);
    float32.wFormatTag = 3;
    WaveFormatEx inconsistent = Pcm16(2, 16000);
    inconsistent.nBlockAlign = 2;
    for (const WaveFormatEx& f :
         {eightBit, float32, inconsistent, Pcm16(3, 16000), Pcm16(1, 500), Pcm16(1, 400000)}) {
        HWAVEIN h = 0;
        EXPECT_EQ(WaveInOpen(&h, 0, &f, me, 0, CALLBACK_THREAD), WAVERR_BADFORMAT);
        EXPECT_EQ(h, 0u);
    }
    HWAVEIN h = 0;
    const WaveFormatEx ok = Pcm16(1, 16000);
    EXPECT_EQ(WaveInOpen(&h, 1, &ok, me, 0, CALLBACK_THREAD), MMSYSERR_BADDEVICEID);
    ThreadMessage m;
    EXPECT_FALSE(PeekThreadMessage(&m));  // nothing was opened, nothing was posted
}

// Every TEST_P above runs once with the file back end and once with the ALSA back end.
INSTANTIATE_TEST_SUITE_P(Backends, WaveInContract, ::testing::Values("file", "alsa"));

// Names are converted from UTF-8 to GBK, and "[", "]" and "=" become underscores. The result must
// fit 31 bytes plus the terminator, so a two-byte character that would cross the limit is left out
// whole.
TEST(WaveIn, DeviceNamesAreGbkSectionNamesOf31BytesAtMost) {
    const std::pair<const char*, const char*> cases[] = {
        {"mic", "mic"},
        {"a[b]=c", "a_b__c"},
        // 16 characters of two GBK bytes: the 16th does not fit whole and is left out.
        {"\u4f1a\u8bae\u5ba4\u9ea6\u514b\u98ce\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03"
         "\u516b\u4e5d\u5341",
         "\xbb\xe1\xd2\xe9\xca\xd2\xc2\xf3\xbf\xcb\xb7\xe7\xd2\xbb\xb6\xfe\xc8\xfd"
         "\xcb\xc4\xce\xe5\xc1\xf9\xc6\xdf\xb0\xcb\xbe\xc5"},
        {"x\u4f1a[", "x\xbb\xe1_"},
    };
    for (const auto& [utf8, gbk] : cases) {
        // 31 name bytes and the terminating zero.
        char out[32];
        MakeDeviceName(utf8, out);
        EXPECT_STREQ(out, gbk);
    }
}

TEST(WaveInFile, LoopsAtItsEndWithoutADiscontinuity) {
    // 1 s holding whole cycles; read 3.5 s through the loop seams, also through the resampler.
    for (auto [rate, freq] : {std::pair{16000, 500.0}, std::pair{48000, 1000.0}}) {
        SCOPED_TRACE(rate);
        Rig rig("file", {{"loop", Tone(freq, rate, size_t(rate)), 1, rate}});
        // 35 blocks of 1600 samples are 3.5 s, 56000 samples, so the one-second source loops three
        // times; after the first 400 samples, Breaks must find no jump in phase at any seam.
        const auto all = Joined(Record(0, 1, 35));
        ASSERT_EQ(all.size(), 56000u);
        const std::vector<int16_t> settled(all.begin() + 400, all.end());
        EXPECT_EQ(testsupport::Breaks(settled, freq, 16000), std::vector<size_t>{});
    }
}

// A missing file and one that is not WAV both drop out of the list, leaving no devices; a
// selection with an unknown prefix lists none either.
TEST(WaveInFile, UnreadableFilesAreNoDevices) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "junk.wav", "not a wave file");
    const std::string selection = "file:" + (dir / "missing.wav") + "," + (dir / "junk.wav");
    testsupport::ScopedEnv wavein("SAYLOOM_WAVEIN", selection);
    EXPECT_EQ(WaveInGetNumDevs(), 0u);
    wavein.Set("nonsense:x");
    EXPECT_EQ(WaveInGetNumDevs(), 0u);
}

// Runs only where /dev/snd is absent. With the variable unset, waveIn lists the machine's cards;
// with none it must report zero devices, refuse index 0 and print nothing to stderr.
TEST(WaveInAlsa, NoCardMeansNoDevicesAndNothingOnStderr) {
    if (access("/dev/snd", F_OK) == 0) GTEST_SKIP() << "this machine has a sound card";
    const testsupport::ScopedEnv wavein("SAYLOOM_WAVEIN", nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WaveInGetNumDevs(), 0u);
    WaveInCaps caps;
    EXPECT_EQ(WaveInGetDevCaps(0, &caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The items split as in the parse test, giving three devices; the caps name maps "=" to "_" and
// keeps ":" and ",".
TEST(WaveInAlsa, NamesWithCommasStayWhole) {
    const testsupport::ScopedEnv wavein("SAYLOOM_WAVEIN", "alsa:hw:CARD=PCH,DEV=0,plughw:1,0,mic");
    ASSERT_EQ(WaveInGetNumDevs(), 3u);
    WaveInCaps caps;
    ASSERT_EQ(WaveInGetDevCaps(0, &caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "hw:CARD_PCH,DEV_0");
    ASSERT_EQ(WaveInGetDevCaps(1, &caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "plughw:1,0");
}

TEST(WaveInAlsa, OverrunIsNoRemovalRemovalClosesTheDevice) {
    // Static so the lambdas below can count reads without a capture.
    static int calls;
    calls = 0;
    Rig rig("alsa", {{"tone", Tone(440, 16000, 80000), 1, 16000}});
    // Every third read fails with EPIPE, an overrun; the recording must carry on to all 20 blocks
    // without the device closing.
    alsa::Ops().readi = [](snd_pcm_t* pcm, void* buf, snd_pcm_uframes_t n) {
        return ++calls % 3 == 0 ? snd_pcm_sframes_t(-EPIPE) : snd_pcm_readi(pcm, buf, n);
    };
    const Recording overrun = Record(0, 1, 20);
    EXPECT_FALSE(overrun.closedByDevice);
    EXPECT_EQ(overrun.blocks.size(), 20u);

    // Every read after the fifth fails with ENODEV, the device gone; the recording must end on
    // MM_WIM_CLOSE before 20 blocks.
    alsa::Ops().readi = [](snd_pcm_t* pcm, void* buf, snd_pcm_uframes_t n) {
        return ++calls > 5 ? snd_pcm_sframes_t(-ENODEV) : snd_pcm_readi(pcm, buf, n);
    };
    calls = 0;
    const Recording removed = Record(0, 1, 20);
    EXPECT_TRUE(removed.closedByDevice);
    EXPECT_LT(removed.blocks.size(), 20u);
}

TEST(WaveIn, StopHandsBackTheBufferBeingFilledResetHandsBackAll) {
    Rig rig("file", {{"tone", Tone(440, 16000, 16000), 1, 16000}});
    // A buffer each 500 ms: the rest wait queued.
    const testsupport::ScopedEnv scale("SAYLOOM_TIME_SCALE", "0.2");
    const uint32_t me = CurrentThreadId();
    HWAVEIN h = 0;
    const WaveFormatEx f = Pcm16(1, 16000);
    ASSERT_EQ(WaveInOpen(&h, 0, &f, me, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    ThreadMessage m;
    // Opening posts MM_WIM_OPEN at once.
    ASSERT_TRUE(PeekThreadMessage(&m));
    EXPECT_EQ(m.message, MM_WIM_OPEN);
    EXPECT_EQ(m.wParam, h);
    std::vector<std::vector<char>> data(3, std::vector<char>(3200));
    WaveHdr hdr[3] = {};
    EXPECT_EQ(WaveInAddBuffer(h, &hdr[0], sizeof(WaveHdr)), MMSYSERR_INVALPARAM);  // no data
    for (int i = 0; i < 3; ++i) {
        hdr[i].lpData = data[size_t(i)].data();
        hdr[i].dwBufferLength = 3200;
        // An unprepared header is refused; once prepared, the same header queues.
        EXPECT_EQ(WaveInAddBuffer(h, &hdr[i], sizeof(WaveHdr)), WAVERR_UNPREPARED);
        ASSERT_EQ(WaveInPrepareHeader(h, &hdr[i], sizeof(WaveHdr)), MMSYSERR_NOERROR);
        ASSERT_EQ(WaveInAddBuffer(h, &hdr[i], sizeof(WaveHdr)), MMSYSERR_NOERROR);
    }
    // While buffers are queued, a header cannot be unprepared and the device cannot be closed.
    EXPECT_EQ(WaveInUnprepareHeader(h, &hdr[2], sizeof(WaveHdr)), WAVERR_STILLPLAYING);
    EXPECT_EQ(WaveInClose(h), WAVERR_STILLPLAYING);
    ASSERT_EQ(WaveInStart(h), MMSYSERR_NOERROR);
    // Stop returns only the buffer being filled, if any; the others stay queued.
    ASSERT_EQ(WaveInStop(h), MMSYSERR_NOERROR);
    std::vector<WaveHdr*> back;
    while (PeekThreadMessage(&m)) {
        ASSERT_EQ(m.message, MM_WIM_DATA);
        back.push_back(reinterpret_cast<WaveHdr*>(m.lParam));
    }
    ASSERT_GE(back.size(), 1u);  // the first may have been filled before the stop
    ASSERT_LE(back.size(), 2u);
    EXPECT_EQ(back[0], &hdr[0]);
    EXPECT_TRUE(hdr[2].dwFlags & WHDR_INQUEUE);
    // Reset returns every buffer still queued, in queue order, after those already returned.
    ASSERT_EQ(WaveInReset(h), MMSYSERR_NOERROR);
    while (PeekThreadMessage(&m)) back.push_back(reinterpret_cast<WaveHdr*>(m.lParam));
    EXPECT_EQ(back, (std::vector<WaveHdr*>{&hdr[0], &hdr[1], &hdr[2]}));
    for (auto& x : hdr) {
        // Every header ends done and no longer queued, so all three can be unprepared.
        EXPECT_EQ(x.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
        EXPECT_EQ(WaveInUnprepareHeader(h, &x, sizeof(WaveHdr)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(WaveInClose(h), MMSYSERR_NOERROR);
    // Close posts MM_WIM_CLOSE, and after that the handle is invalid for any call.
    ASSERT_TRUE(PeekThreadMessage(&m));
    EXPECT_EQ(m.message, MM_WIM_CLOSE);
    EXPECT_EQ(m.wParam, h);
    EXPECT_EQ(WaveInClose(h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(WaveInStart(h), MMSYSERR_INVALHANDLE);
}

// A queue gets its id before any thread owns it, and a message posted then waits for the thread
// that attaches, which takes that id as its own. After the thread ends, posting fails and the next
// queue gets a different id.
TEST(ThreadMessages, QueueExistsBeforeItsThreadAndGoesWithIt) {
    const uint32_t id = CreateThreadQueue();
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(PostThreadMessage(id, 7, 1, 2));  // before the thread runs
    ThreadMessage got;
    bool had = false;
    std::thread t([&] {
        AttachThreadQueue(id);
        EXPECT_EQ(CurrentThreadId(), id);
        had = PeekThreadMessage(&got);
        EXPECT_FALSE(PeekThreadMessage(nullptr));
    });
    t.join();
    EXPECT_TRUE(had);
    EXPECT_EQ(got.message, 7u);
    EXPECT_EQ(got.wParam, 1u);
    EXPECT_EQ(got.lParam, 2);
    EXPECT_FALSE(PostThreadMessage(id, 7, 0, 0));  // the thread has ended
    EXPECT_NE(CreateThreadQueue(), id);
}

}  // namespace
