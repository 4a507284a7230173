// The one device-selection syntax of waveIn, the card's driver list and the array's stand-in,
// and waveIn reading only the variables its caller names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/device_selection.h"
#include "platform/wave_in.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tone.h"

using platform::DeviceSelection;
using Kind = platform::DeviceSelection::Kind;

// Each case gives a variable value and the kind, the text after the prefix and the items Items()
// must split from it. Prefixes are case-sensitive, and a value with no colon or an unknown prefix
// is Unknown with empty text. In an ALSA list a bare number or a KEY=VALUE piece stays with the
// name before it, and empty pieces are dropped, so ",hw:0,,1" yields the single item "hw:0,1".
TEST(DeviceSelection, Parses) {
    struct Case {
        const char* value;
        Kind kind;
        const char* text;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"", Kind::Default, "", {}},
        {"file:", Kind::File, "", {}},
        {"file:/a/b.wav", Kind::File, "/a/b.wav", {"/a/b.wav"}},
        {"file:a.wav,,b.wav,", Kind::File, "a.wav,,b.wav,", {"a.wav", "b.wav"}},
        // A file list keeps no ALSA rule: "1.wav" is a file of its own.
        {"file:a.wav,1.wav", Kind::File, "a.wav,1.wav", {"a.wav", "1.wav"}},
        {"alsa:default", Kind::Alsa, "default", {"default"}},
        {"alsa:hw:CARD=PCH,DEV=0,plughw:1,0,mic",
         Kind::Alsa,
         "hw:CARD=PCH,DEV=0,plughw:1,0,mic",
         {"hw:CARD=PCH,DEV=0", "plughw:1,0", "mic"}},
        {"alsa:,hw:0,,1", Kind::Alsa, ",hw:0,,1", {"hw:0,1"}},
        {"none:", Kind::Unknown, "", {}},
        {"FILE:a.wav", Kind::Unknown, "", {}},
        {"file", Kind::Unknown, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const DeviceSelection s = platform::ParseDeviceSelection(c.value);
        EXPECT_EQ(c.kind, s.kind);
        EXPECT_EQ(c.text, s.text);
        EXPECT_EQ(c.items, s.Items());
    }
}

// Only the directory and a final extension are removed: the dot in "x.y" belongs to a directory
// and is ignored, and a leading dot as in ".hidden" is not taken as an extension.
TEST(DeviceSelection, FileNames) {
    EXPECT_EQ("desk", platform::DeviceFileName("/tmp/x.y/desk.wav"));
    EXPECT_EQ("desk", platform::DeviceFileName("desk.wav"));
    EXPECT_EQ(".hidden", platform::DeviceFileName("/tmp/.hidden"));
    EXPECT_EQ("noext", platform::DeviceFileName("/tmp/x.y/noext"));
}

// waveIn reads the devices variable its caller named, and no other; named none, it lists the
// machine's devices.
TEST(DeviceSelection, WaveInReadsTheCallersVariable) {
    // The two variables hold opposite selections, so the device count shows which one waveIn read:
    // ours lists the one file, SAYLOOM_WAVEIN lists none.
    testsupport::TempDir dir;
    const std::string wav = testsupport::WriteToneWav(dir / "bench.wav", {440}, 16000, 0.5);
    const std::string selection = "file:" + wav;
    testsupport::ScopedEnv ours("DEVICE_SELECTION_TEST_DEVICES", selection);
    testsupport::ScopedEnv bridge("SAYLOOM_WAVEIN", "none:");
    platform::WaveInUseVariables("DEVICE_SELECTION_TEST_DEVICES", nullptr);
    // One file gives one device, named after the file's base name.
    ASSERT_EQ(1u, platform::WaveInGetNumDevs());
    platform::WaveInCaps caps{};
    ASSERT_EQ(platform::MMSYSERR_NOERROR, platform::WaveInGetDevCaps(0, &caps));
    EXPECT_STREQ("bench", caps.szPname);

    // With the values swapped, reading SAYLOOM_WAVEIN would now find the bench file; reading ours
    // must give zero devices.
    bridge.Set(selection.c_str());
    ours.Set("none:");
    EXPECT_EQ(0u, platform::WaveInGetNumDevs());
    // With no variable named, neither selection applies and the machine's own devices are listed,
    // so the bench file must not appear among them.
    platform::WaveInUseVariables(nullptr, nullptr);
    const uint32_t machine = platform::WaveInGetNumDevs();
    for (uint32_t i = 0; i < machine; ++i) {
        ASSERT_EQ(platform::MMSYSERR_NOERROR, platform::WaveInGetDevCaps(i, &caps));
        EXPECT_STRNE("bench", caps.szPname);
    }
}
