/*
 * Drives AsioDev against file drivers installed through asiodrv::SetFileDrivers. The fixture makes
 * one config driver 0 with a fresh call counter, then opens the card: Init, enable channels, a
 * first GetData to create each ring, Start. Pump then pushes buffer halves, and each channel's 16
 * kHz ring is read back from position 0. Rings outlive Close, so several cases build a new card
 * object, and TearDown destroys the card before emptying the driver list and resets the
 * process-wide dump switch and program path.
 */
#include "audio/asio_dev.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/ini_helper.h"
#include "asiodrv/asiodrv.h"
#include "platform/folders.h"
#include "temp_dir.h"
#include "tone.h"

namespace {

using asiodrv::Call;

// Builds a driver config named "Test Card" with the given inputs and tones. pump is set, and the
// tests push halves themselves with Pump so each check sees a known amount of audio.
asiodrv::FileDriverConfig Card(int inputs, std::vector<asiodrv::Tone> tones = {}) {
    asiodrv::FileDriverConfig c;
    c.name = "Test Card";
    c.inputs = inputs;
    c.tones = std::move(tones);
    c.pump = true;
    return c;
}

// Returns -1 when stat fails, so a missing dump file is told apart from an empty one.
int64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class AsioCard : public ::testing::Test {
protected:
    // The card is destroyed while its driver is still installed. The dump switch and program-path
    // override are reset because they outlive the test.
    void TearDown() override {
        dev.reset();
        asiodrv::SetFileDrivers({});
        ASR::IniHelper::Instance().m_bSaveRawAudio = false;
        platform::SetProgramPathOverride("");
    }

    // Makes `config` driver 0 of the list.
    void Install(asiodrv::FileDriverConfig config) {
        // Each Install gets a new counter, so Count in a table case sees only that case's driver
        // calls.
        counts = std::make_shared<asiodrv::CallCounts>();
        config.counts = counts;
        asiodrv::SetFileDrivers({config});
    }
    int Count(Call call) const { return asiodrv::CallCount(*counts, call); }

    // Init, enable `channels`, create their rings by a first read, start. Rings outlive Close,
    // so every case of a table opens a card object of its own.
    void Open(const std::vector<int>& channels) {
        ASSERT_EQ(dev->Init(0), 1);
        for (int ch : channels) ASSERT_EQ(dev->SetOpt(Asio::ASIO_OPT_ENABLE_CHANNEL, &ch, 4), 1);
        for (int ch : channels) {
            int16_t s;
            int64_t used;
            // The first GetData on a channel creates its ring and returns -1 because nothing has
            // been written yet. A channel first read after Start gets a ring that starts then, as
            // the GetData table shows.
            EXPECT_EQ(dev->GetData(ch, 0, &s, 2, &used), -1) << "nothing written yet";
        }
        ASSERT_EQ(dev->Start(), 1);
    }
    void Pump(int halves) { ASSERT_TRUE(asiodrv::Pump(asiodrv::OpenFileDriver(0), halves)); }

    // Everything channel `ch` holds from position 0, read block by block.
    std::vector<int16_t> ReadAll(int ch) {
        std::vector<int16_t> out;
        int16_t block[160];
        int64_t used = 0;
        // Reads 160-sample (320-byte) blocks at consecutive byte positions until GetData fails.
        // used must equal the position asked for, so no data was skipped.
        while (dev->GetData(ch, int64_t(out.size()) * 2, block, sizeof block, &used) == 1) {
            EXPECT_EQ(used, int64_t(out.size()) * 2);
            out.insert(out.end(), block, block + 160);
        }
        return out;
    }

    std::unique_ptr<Asio::AsioDev> dev = std::make_unique<Asio::AsioDev>();
    std::shared_ptr<asiodrv::CallCounts> counts;
};

// Traced from the rows: with no accepted rates the card ends at 48 kHz, and a rate the card
// accepts (44.1 or 96 kHz) is kept after one setSampleRate. When the reported rates begin with 0
// Hz or 192 kHz, a second setSampleRate follows and the next reported rate (48 or 44.1 kHz) is
// used.
TEST_F(AsioCard, RateRule) {
    struct Case {
        const char* what;
        double rate;
        std::vector<double> accepted, reported;
        double used;
        int sets;
    } cases[] = {
        {"takes 48 kHz", 44100, {}, {}, 48000, 1},
        {"keeps 44.1 kHz", 44100, {44100}, {}, 44100, 1},
        {"keeps 96 kHz", 96000, {96000}, {}, 96000, 1},
        {"reports 0 Hz", 48000, {}, {0, 48000}, 48000, 2},
        {"reports 192 kHz", 48000, {}, {192000, 44100}, 44100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto card = Card(1);
        card.rate = c.rate;
        card.acceptedRates = c.accepted;
        card.reportedRates = c.reported;
        Install(card);
        ASSERT_EQ(dev->Init(0), 1);
        EXPECT_EQ(dev->SampleRate(), c.used);
        EXPECT_EQ(Count(Call::kSetSampleRate), c.sets);
        // Close lets the next case's Init succeed on the same card object.
        dev->Close();
    }
}

// A card with 80 inputs is reported as having 64, and channel info is asked for only 64 times.
// Enabling channel 64 is ignored but still returns 1, while asking its name fails.
TEST_F(AsioCard, EightyInputsAreUsedAsSixtyFour) {
    Install(Card(80));
    ASSERT_EQ(dev->Init(0), 1);
    int32_t n = 0;
    int size = 0;
    ASSERT_EQ(dev->GetOpt(Asio::ASIO_OPT_CHANNEL_COUNT, &n, 4, &size), 1);
    EXPECT_EQ(n, 64);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(Count(Call::kGetChannelInfo), 64);
    int ch = 64;
    EXPECT_EQ(dev->SetOpt(Asio::ASIO_OPT_ENABLE_CHANNEL, &ch, 4), 1) << "ignored";
    char name[32];
    EXPECT_EQ(dev->GetOpt(Asio::ASIO_OPT_CHANNEL_NAME, name, sizeof name, &ch), -1);
    testing::internal::CaptureStdout();
    // A second Init on an open card returns -1 and prints the state it checked.
    EXPECT_EQ(dev->Init(0), -1) << "already open";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("m_bInit(1) || !ms_hHandle(0)"),
              std::string::npos);
}

// A 6-byte buffer holds five characters and the terminator, so "Input 12" comes back as "Input".
// The int holds the channel on entry and the name's full length, 8, on return. A negative channel,
// a null pointer for it, and a null buffer for the count each return -1.
TEST_F(AsioCard, ChannelNamesAreCutToFit) {
    Install(Card(12));
    ASSERT_EQ(dev->Init(0), 1);
    char name[6] = "zzzzz";
    int ch = 11;
    ASSERT_EQ(dev->GetOpt(Asio::ASIO_OPT_CHANNEL_NAME, name, sizeof name, &ch), 1);
    EXPECT_STREQ(name, "Input");
    EXPECT_EQ(ch, 8) << "the name's whole length: Input 12";
    ch = -1;
    EXPECT_EQ(dev->GetOpt(Asio::ASIO_OPT_CHANNEL_NAME, name, sizeof name, &ch), -1);
    EXPECT_EQ(dev->GetOpt(Asio::ASIO_OPT_CHANNEL_NAME, name, sizeof name, nullptr), -1);
    EXPECT_EQ(dev->GetOpt(Asio::ASIO_OPT_CHANNEL_COUNT, nullptr, 4, nullptr), -1);
}

// Each case injects a fault into the nth call of one driver method. Init must return -1, print
// that call's line, close the driver and leave the card uninitialised. When the fault comes after
// createBuffers (getChannelInfo, getLatencies), disposeBuffers must have run once. The rows
// reporting rate 0 make the second getSampleRate or the second setSampleRate the one that fails.
TEST_F(AsioCard, EachFailingDriverCallFailsInitAndGivesTheDriverBack) {
    struct Case {
        Call call;
        int nth;
        std::vector<double> reported;
        const char* line;
        bool buffersCreated;
    } cases[] = {
        {Call::kInit, 1, {}, "theAsioDriver->init fail [AnDriverId=0, strErr=init failed", false},
        {Call::kGetChannels, 1, {}, "theAsioDriver->getChannels fail", false},
        {Call::kGetBufferSize, 1, {}, "theAsioDriver->getBufferSize fail", false},
        {Call::kGetSampleRate, 1, {}, "theAsioDriver->getSampleRate fail", false},
        {Call::kGetSampleRate, 2, {0}, "theAsioDriver->getSampleRate fail", false},
        {Call::kSetSampleRate, 2, {0}, "theAsioDriver->setSampleRate fail", false},
        {Call::kCreateBuffers, 1, {}, "theAsioDriver->createBuffers fail", false},
        {Call::kGetChannelInfo, 2, {}, "theAsioDriver->getChannelInfo fail", true},
        {Call::kGetLatencies,
         1,
         {},
         "theAsioDriver->getLatencies fail [AnDriverId=0, strErr=getLatencies failed",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto card = Card(2);
        if (c.call == Call::kCount)
            card.preferredSize = -480;
        else
            card.faults = {{c.call, c.nth}};
        card.reportedRates = c.reported;
        Install(card);
        testing::internal::CaptureStdout();
        EXPECT_EQ(dev->Init(0), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_FALSE(dev->IsInit());
        EXPECT_EQ(asiodrv::OpenFileDriver(0), nullptr) << "driver closed";
        // Buffers created before the failure are given back, not left to the driver's end.
        EXPECT_EQ(Count(Call::kDisposeBuffers), c.buffersCreated ? 1 : 0);
        // After a failed Init, Start is refused as well.
        EXPECT_EQ(dev->Start(), -1);
    }
    // Nothing was left behind: the same card opens once the fault is gone.
    Install(Card(2));
    EXPECT_EQ(dev->Init(0), 1);
}

// The first start fails and is reported, and a second Start succeeds. The failing stop is only
// printed, and afterwards Close still disposes the buffers once and leaves GetData returning -1.
TEST_F(AsioCard, StartAndStopFailuresAreReported) {
    auto card = Card(2);
    card.faults = {{Call::kStart, 1}, {Call::kStop, 1}};
    Install(card);
    ASSERT_EQ(dev->Init(0), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev->Start(), -1);
    EXPECT_EQ(dev->Start(), 1);
    dev->Stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("theAsioDriver->start fail (start failed (injected fault)) ....."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("stop failed (injected fault)"), std::string::npos) << out;
    dev->Close();
    EXPECT_EQ(Count(Call::kDisposeBuffers), 1);
    EXPECT_FALSE(dev->IsInit());
    int16_t s;
    int64_t used;
    EXPECT_EQ(dev->GetData(0, 0, &s, 2, &used), -1);
}

// A 1 kHz tone of every sample type the card may deliver comes out at 16 kHz as 1 kHz.
TEST_F(AsioCard, SampleTypesKeepTheTone) {
    // Each sample type carries a 1 kHz tone at amplitude 0.5, which must come out near 1 kHz at
    // about 16384 (0.5 of 32768). The levels at 1.1 and 3 kHz must stay below 1 percent of it, and
    // each type gets a new card object because rings outlive Close.
    for (int32_t type : {asiodrv::kInt16LSB, asiodrv::kInt32LSB, asiodrv::kFloat32LSB}) {
        SCOPED_TRACE(type);
        auto card = Card(2, {{1000, 0.5}});
        card.sampleType = type;
        Install(card);
        dev = std::make_unique<Asio::AsioDev>();
        Open({0});
        // 100 halves of 480 samples at 48 kHz give about 16000 samples at 16 kHz, and the 15000
        // floor leaves room for the start.
        Pump(100);  // one second
        auto got = ReadAll(0);
        ASSERT_GE(got.size(), 15000u);
        // 320 samples are 20 ms at 16 kHz.
        got.erase(got.begin(), got.begin() + 320);  // the resampler settling
        EXPECT_NEAR(testsupport::EstimateFrequency(got, 16000), 1000, 1);
        const double level = testsupport::ToneLevel(got, 1000, 16000);
        EXPECT_NEAR(level, 16384, 800);
        EXPECT_LT(testsupport::ToneLevel(got, 1100, 16000), level / 100);
        EXPECT_LT(testsupport::ToneLevel(got, 3000, 16000), level / 100);
        dev->Close();
    }
    // Packed 24-bit samples are not taken: every switch is dropped.
    auto card = Card(2, {{1000, 0.5}});
    card.sampleType = asiodrv::kInt24LSB;
    Install(card);
    dev = std::make_unique<Asio::AsioDev>();
    Open({0});
    // With packed 24-bit samples ProcessBuffer returns -1, and no audio reaches the ring.
    EXPECT_EQ(dev->ProcessBuffer(0), -1);
    Pump(10);
    EXPECT_TRUE(ReadAll(0).empty());
}

// Channel 0's sample type sets every resampler's format: a 16-bit channel 1 beside a 32-bit
// channel 0 converts half as many samples. Its slot is padded with silence; channel 0 keeps its
// tone whole and nothing of channel 1 moves into another place.
TEST_F(AsioCard, AShortChannelIsPaddedInItsOwnSlot) {
    // The pass-through library leaves channel 1 as converted, so its zeros can be counted.
    dev = std::make_unique<Asio::AsioDev>(SAYLOOM_LIBRARY_DIR "/libBrevlinPassThrough.so");
    auto card = Card(2, {{440, 0.3}, {440, 0.3}});
    card.channelTypes = {asiodrv::kInt32LSB, asiodrv::kInt16LSB};
    Install(card);
    Open({0, 1});
    Pump(20);
    auto whole = ReadAll(0), shorter = ReadAll(1);
    ASSERT_EQ(whole.size(), shorter.size());
    ASSERT_GT(whole.size(), 2000u);
    whole.erase(whole.begin(), whole.begin() + 320);
    EXPECT_TRUE(testsupport::Breaks(whole, 440, 16000).empty());
    // Per switch: about 80 samples of channel 1's own, then about 80 zeros.
    size_t zeros = 0;
    // Zeros after the first 320 samples are counted, and about half must be zero because the
    // 16-bit channel converts half of what the 32-bit channel 0 does each switch.
    for (size_t i = 320; i < shorter.size(); ++i) zeros += shorter[i] == 0;
    const double share = double(zeros) / double(shorter.size() - 320);
    EXPECT_GT(share, 0.45);
    EXPECT_LT(share, 0.55);
    // The zeros come as one run a switch, after the channel's own samples.
    int runs = 0;
    size_t run = 0;
    for (size_t i = 320; i <= shorter.size(); ++i) {
        if (i < shorter.size() && shorter[i] == 0) {
            ++run;
            continue;
        }
        // A run of 70 to 90 zeros counts as one switch's padding. The loop runs to size inclusive
        // so a run at the end is closed too, and 20 halves must show at least 15 such runs.
        runs += run >= 70 && run <= 90;
        run = 0;
    }
    EXPECT_GE(runs, 15);
}

// 480 samples at 48 kHz are one 10 ms block a switch; 512 carry a remainder into the next.
TEST_F(AsioCard, BufferSizes) {
    {
        auto card = Card(2, {{440, 0.3}, {440, 0.3}});
        Install(card);
        Open({0, 1});
        Pump(1);
        // Each further half adds exactly 160 samples: 480 samples at 48 kHz are 160 at 16 kHz.
        const size_t first = ReadAll(1).size();
        for (int i = 1; i <= 5; ++i) {
            Pump(1);
            EXPECT_EQ(ReadAll(1).size(), first + 160 * i);
        }
        dev->Close();
    }
    auto card = Card(2, {{440, 0.3}, {700, 0.3}});
    card.preferredSize = 512;
    Install(card);
    dev = std::make_unique<Asio::AsioDev>();
    Open({0, 1});
    // 90 halves of 512 samples are 46080 at 48 kHz, or 15360 at 16 kHz. The floor below allows one
    // block and a carried remainder less.
    Pump(3 * 30);  // 30 * 3 * 512 samples at 48 kHz: exactly 16 * 30 * 3 * 32 / 16 at 16 kHz
    const double freqs[] = {440, 700};
    for (int ch = 0; ch < 2; ++ch) {
        auto got = ReadAll(ch);
        EXPECT_GE(got.size(), size_t(512 * 90 / 3 - 160 - 64));
        got.erase(got.begin(), got.begin() + 320);
        // Breaks with tolerance 600 finds no gap, so the remainders carried between switches join
        // seamlessly.
        EXPECT_TRUE(testsupport::Breaks(got, freqs[ch], 16000, 600).empty()) << "channel " << ch;
    }
}

// A speaker on channel 0 leaks at -28 dB into channel 1: the library lowers the leak and
// leaves the speaker; a pass-through copy beside the program is taken before the build's.
TEST_F(AsioCard, CrosstalkLibraryLowersTheLeak) {
    // Channel 1 carries the same 1 kHz tone at 0.02, about 655 in 16-bit samples and -28 dB below
    // channel 0's 0.5. The library must bring the leak under a fifth of 655 while channel 0 stays
    // near 16384.
    auto card = Card(2, {{1000, 0.5}, {1000, 0.02}});
    Install(card);
    Open({0, 1});
    Pump(100);
    auto speaker = ReadAll(0), leak = ReadAll(1);
    ASSERT_GT(leak.size(), 1000u);
    speaker.erase(speaker.begin(), speaker.begin() + 800);
    leak.erase(leak.begin(), leak.begin() + 800);
    EXPECT_NEAR(testsupport::ToneLevel(speaker, 1000, 16000), 16384, 800);
    EXPECT_LT(testsupport::ToneLevel(leak, 1000, 16000), 655 / 5.0);
    dev.reset();

    // A pass-through copy placed beside an overridden program path under the library's name is
    // loaded instead, so the leak comes through at about 655.
    testsupport::TempDir dir;
    std::filesystem::copy_file(SAYLOOM_LIBRARY_DIR "/libBrevlinPassThrough.so",
                               dir / "libBrevlin.so");
    platform::SetProgramPathOverride(dir / "Sayloom");
    dev = std::make_unique<Asio::AsioDev>();
    Install(card);
    Open({0, 1});
    Pump(100);
    leak = ReadAll(1);
    leak.erase(leak.begin(), leak.begin() + 800);
    EXPECT_NEAR(testsupport::ToneLevel(leak, 1000, 16000), 655, 40);
}

TEST_F(AsioCard, GetData) {
    Install(Card(2, {{500, 0.2}}));
    int16_t buf[400];
    int64_t used = -7;
    EXPECT_EQ(dev->GetData(0, 0, buf, 2, &used), -1) << "not initialised";
    Open({0});
    Pump(3);
    const int64_t written = int64_t(ReadAll(0).size()) * 2;
    // Three halves of 320 bytes each at 16 kHz, less the first, give 640 bytes: the length the
    // whole-ring case asks for.
    ASSERT_EQ(written, 3 * 320 - 320) << "the first switch settles the resampler";
    // 768001 is one byte more than the ring's 768000 (24 s × 16000 × 2 bytes), and position 2 with
    // the whole length runs past the end.
    struct Case {
        const char* what;
        int channel;
        int64_t position;
        void* buffer;
        uint32_t length;
        int64_t* used;
        int result;
    } cases[] = {
        {"whole ring", 0, 0, buf, uint32_t(written), &used, 1},
        {"past the end", 0, 2, buf, uint32_t(written), &used, -1},
        {"not written", 0, written, buf, 2, &used, -1},
        {"no buffer", 0, 0, nullptr, 2, &used, -1},
        {"no used position", 0, 0, buf, 2, nullptr, -1},
        {"channel beyond", 2, 0, buf, 2, &used, -1},
        {"negative channel", -1, 0, buf, 2, &used, -1},
        {"negative position", 0, -2, buf, 2, &used, -1},
        {"far ahead", 0, INT64_MAX - 100, buf, 2, &used, -1},
        {"longer than the ring", 0, 0, buf, 768001, &used, -1},
        {"unread channel: its ring starts now", 1, 0, buf, 2, &used, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dev->GetData(c.channel, c.position, c.buffer, c.length, c.used), c.result);
    }
    // 24 s of 16 kHz audio are kept: a reader that fell out resumes at the oldest byte held.
    Pump(2400);
    // After 2400 more halves the total exceeds the ring, so a read at 0 is served from total -
    // 768000 and used says so, while the last 320 bytes read from exactly total - 320.
    const int64_t total = written + 2400 * 320;
    EXPECT_EQ(dev->GetData(0, 0, buf, 320, &used), 1);
    EXPECT_EQ(used, total - 768000);
    EXPECT_EQ(dev->GetData(0, total - 320, buf, 320, &used), 1);
    EXPECT_EQ(used, total - 320);
    std::vector<int16_t> all(768000 / 2);
    EXPECT_EQ(dev->GetData(0, total - 768000, all.data(), 768000, &used), 1);
    // Reading all 768000 bytes crosses the ring's wrap point, and an unbroken tone shows the two
    // parts were joined in order.
    EXPECT_TRUE(testsupport::Breaks(all, 500, 16000).empty()) << "read across the ring's end";
}

// Channels 5, 2 and 5 are enabled, and the repeat is accepted. A negative channel or a null value
// fails, and an unknown option returns 1. Enabling after Start returns -1, so channel 3 has no
// ring, and channel 0, never enabled, stays empty.
TEST_F(AsioCard, EnablingChannels) {
    Install(Card(6, {{0, 0}, {0, 0}, {300, 0.3}, {0, 0}, {0, 0}, {1300, 0.3}}));
    ASSERT_EQ(dev->Init(0), 1);
    for (int ch : {5, 2, 5}) EXPECT_EQ(dev->SetOpt(Asio::ASIO_OPT_ENABLE_CHANNEL, &ch, 4), 1);
    int bad = -1;
    EXPECT_EQ(dev->SetOpt(Asio::ASIO_OPT_ENABLE_CHANNEL, &bad, 4), -1);
    EXPECT_EQ(dev->SetOpt(Asio::ASIO_OPT_ENABLE_CHANNEL, nullptr, 4), -1);
    EXPECT_EQ(dev->SetOpt(0x7777, nullptr, 0), 1) << "unknown options do nothing";
    int16_t s;
    int64_t used;
    for (int ch : {2, 5}) dev->GetData(ch, 0, &s, 2, &used);
    ASSERT_EQ(dev->Start(), 1);
    int late = 3;
    EXPECT_EQ(dev->SetOpt(Asio::ASIO_OPT_ENABLE_CHANNEL, &late, 4), -1) << "refused while running";
    Pump(50);
    // Each channel's audio reaches its own ring, whatever its place among the enabled ones.
    auto two = ReadAll(2), five = ReadAll(5);
    ASSERT_GT(two.size(), 4000u);
    EXPECT_NEAR(testsupport::EstimateFrequency(two, 16000), 300, 1);
    EXPECT_NEAR(testsupport::EstimateFrequency(five, 16000), 1300, 2);
    EXPECT_TRUE(ReadAll(0).empty());
    EXPECT_EQ(dev->GetData(3, 0, &s, 2, &used), -1);
}

// A card that keeps 4 kHz opens, but no resampler takes that rate: its channels stay silent.
TEST_F(AsioCard, OpensSilentWhenTheResamplersRefuse) {
    // At 4 kHz Init and Start succeed and SampleRate reports 4000, but no audio reaches the ring.
    auto card = Card(2, {{500, 0.3}});
    card.rate = 4000;
    card.acceptedRates = {4000};
    card.preferredSize = 64;
    Install(card);
    Open({0});
    EXPECT_EQ(dev->SampleRate(), 4000);
    Pump(100);
    EXPECT_TRUE(ReadAll(0).empty());
}

// With no channel enabled, Pump and ProcessBuffer(1) must still return, and ProcessBuffer gives 1.
TEST_F(AsioCard, ZeroEnabledChannelsDoNotSpin) {
    Install(Card(2, {{1000, 0.5}}));
    ASSERT_EQ(dev->Init(0), 1);
    ASSERT_EQ(dev->Start(), 1);
    Pump(20);
    EXPECT_EQ(dev->ProcessBuffer(1), 1);
    dev->Stop();
    dev->Close();
}

// 8 kHz with 8192-sample buffers: every switch brings two seconds of 16 kHz audio per channel.
TEST_F(AsioCard, SlowCardWithLargeBuffers) {
    // Each of the eight channels has its own frequency, 200 + 50 × ch Hz, so audio landing in the
    // wrong ring shows up as breaks. Each 8192-sample half at 8 kHz becomes 16384 samples at 16
    // kHz, so three halves give 49152 less the start.
    std::vector<asiodrv::Tone> tones;
    for (int ch = 0; ch < 8; ++ch) tones.push_back({200.0 + 50 * ch, 0.3});
    auto card = Card(8, tones);
    card.rate = 8000;
    card.acceptedRates = {8000};
    card.preferredSize = 8192;
    Install(card);
    Open({0, 1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(dev->SampleRate(), 8000);
    Pump(3);  // the ring holds 4 s at 8 kHz
    for (int ch = 0; ch < 8; ++ch) {
        auto got = ReadAll(ch);
        ASSERT_GE(got.size(), size_t(3 * 16384 - 320)) << "channel " << ch;
        got.erase(got.begin(), got.begin() + 320);
        EXPECT_TRUE(testsupport::Breaks(got, 200.0 + 50 * ch, 16000).empty()) << "channel " << ch;
    }
}

// With raw-audio saving on and the program path in a temporary folder, each of the eight enabled
// channels of a ten-input card leaves two files under dump/, one from before processing and one
// from after. The after-file holds whole 320-byte blocks and is less than one block shorter,
// channel 8 has no file, and exactly 16 files exist.
TEST_F(AsioCard, DumpFilesBesideTheProgram) {
    testsupport::TempDir dir;
    platform::SetProgramPathOverride(dir / "Sayloom");
    ASR::IniHelper::Instance().m_bSaveRawAudio = true;
    Install(Card(10, {{400, 0.3}}));
    Open({0, 1, 2, 3, 4, 5, 6, 7});
    Pump(10);
    dev->Stop();
    dev->Close();
    dev.reset();  // closes the files
    for (int ch = 0; ch < 8; ++ch) {
        SCOPED_TRACE(ch);
        const int64_t before = FileSize(dir / ("dump/Kelvra前16k-" + std::to_string(ch) + ".pcm"));
        const int64_t after = FileSize(dir / ("dump/Kelvra后16k-" + std::to_string(ch) + ".pcm"));
        EXPECT_GT(after, 0);
        EXPECT_EQ(after % 320, 0);
        EXPECT_GE(before, after);
        EXPECT_LT(before - after, 320);
    }
    EXPECT_EQ(FileSize(dir / "dump/Kelvra前16k-8.pcm"), -1);
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "dump")) files += e.is_regular_file();
    EXPECT_EQ(files, 16u);
}

// The dumps are the user's alone whatever the umask (folder 0700, files 0600); a link planted at
// a dump's name is not written through, and the other dumps are still taken.
TEST_F(AsioCard, DumpsAreTheUsersAlone) {
    testsupport::TempDir dir;
    // A umask of 0 makes any mode the files get come from the card itself. A symlink to a secret
    // file is planted at channel 0's first dump name.
    const mode_t umaskBefore = ::umask(0);
    platform::SetProgramPathOverride(dir / "Sayloom");
    const std::string secret = dir / "secret";
    testsupport::WriteFile(secret, "keep");
    ASSERT_EQ(0, ::mkdir((dir / "dump").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(secret.c_str(), (dir / "dump/Kelvra前16k-0.pcm").c_str()));
    ASR::IniHelper::Instance().m_bSaveRawAudio = true;
    Install(Card(2, {{400, 0.3}}));
    Open({0, 1});
    Pump(10);
    dev->Stop();
    dev->Close();
    dev.reset();
    ::umask(umaskBefore);
    // The secret is unchanged and the name is still a link, while the other files were created
    // with mode 0600 and hold data.
    EXPECT_EQ("keep", testsupport::ReadFile(secret));
    struct stat st {};
    ASSERT_EQ(0, ::lstat((dir / "dump/Kelvra前16k-0.pcm").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    for (const char* name : {"dump/Kelvra后16k-0.pcm", "dump/Kelvra前16k-1.pcm"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(0, ::lstat((dir / name).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_GT(st.st_size, 0);
    }
    // A folder made by the card itself.
    testsupport::TempDir fresh;
    ::umask(0);
    // The override is cleared while the card is built so its library comes from beside the test
    // program. It is then set to the new folder before Open so that the card creates dump/ there,
    // with mode 0700.
    platform::SetProgramPathOverride("");
    dev = std::make_unique<Asio::AsioDev>();  // its library from beside the test program
    platform::SetProgramPathOverride(fresh / "Sayloom");
    Open({0});
    dev->Stop();
    dev->Close();
    dev.reset();
    ::umask(umaskBefore);
    ASSERT_EQ(0, ::stat((fresh / "dump").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

// Neither a missing library nor one lacking an entry point loads. Init then fails printing the
// state it checked, the driver is never opened and Start fails, while the fixture's own card still
// has its library.
TEST_F(AsioCard, MissingLibraryOrEntryPoint) {
    Install(Card(2));
    for (const char* name : {"libBrevlinMissing.so", "libBrevlinWithoutResult.so"}) {
        SCOPED_TRACE(name);
        Asio::AsioDev card(name);
        EXPECT_FALSE(card.HasLibrary());
        testing::internal::CaptureStdout();
        EXPECT_EQ(card.Init(0), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("--[error] -- m_bInit(0) || !ms_hHandle(1) [AnDriverId=0]"),
                  std::string::npos)
            << out;
        EXPECT_EQ(asiodrv::OpenFileDriver(0), nullptr) << "the driver is not even opened";
        EXPECT_EQ(card.Start(), -1);
    }
    EXPECT_TRUE(dev->HasLibrary());
}

// Each row gives a selector, a value and the expected answer. Selector 1 is answered by value, and
// the other selectors are called with value 0 and null pointers.
TEST(AsioDevCallbacks, MessageAnswers) {
    const struct {
        int32_t selector, value, answer;
    } cases[] = {{1, 2, 1}, {1, 3, 1}, {1, 5, 1}, {1, 6, 1},  {1, 7, 1}, {1, 8, 1}, {1, 10, 1},
                 {1, 1, 0}, {1, 4, 0}, {1, 9, 0}, {1, 11, 0}, {2, 0, 2}, {3, 0, 1}, {5, 0, 1},
                 {6, 0, 1}, {7, 0, 1}, {4, 0, 0}, {8, 0, 0},  {9, 0, 0}, {12, 0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(Asio::AsioDev::OnAsioMessage(c.selector, c.value, nullptr, nullptr), c.answer)
            << c.selector << "/" << c.value;
}

}  // namespace
