// Readers on many threads write their defaults back at the same time: the file stays
// well-formed and holds every default once.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ini_helper.h"
#include "app/text.h"
#include "platform/profile.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

TEST(IniHelperConcurrency, EightThreadsReadingMissingKeys) {
    testsupport::TempDir dir;
    // Points the documents folder into the temporary directory, so the settings folder Init
    // creates stays there.
    const testsupport::ScopedEnv docs("XDG_DOCUMENTS_DIR", dir / "Documents");
    const std::string ini = dir / "mic.ini";
    ASR::IniHelper& helper = ASR::IniHelper::Instance();
    helper.Init(ini);

    std::vector<std::thread> threads;
    // Eight threads ask for roles 1–20. Every thread shares the crosstalk keys 1–20 and the
    // dev1–dev20 sections. The transcribe keys t·100 + n are distinct per thread, giving 8 × 20 =
    // 160 of them.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&helper, t] {
            for (int n = 1; n <= 20; ++n) {
                EXPECT_EQ(helper.GetCrosstalkMicRole(n), ASR::ToGbk("麦") + std::to_string(n));
                EXPECT_EQ(helper.GetTranscribeMicRole(t * 100 + n), std::to_string(t * 100 + n));
                EXPECT_EQ(helper.GetMinVolume("dev" + std::to_string(n)), 50);
            }
        });
    for (auto& t : threads) t.join();

    // Well-formed: every line a section header or key=value, no key twice in a section, and
    // every default there.
    const std::string text = testsupport::ReadFile(ini);
    std::map<std::string, std::set<std::string>> sections;
    std::string section;
    // Lines are split on CRLF, and a file not ending in CRLF fails the check.
    for (size_t from = 0; from < text.size();) {
        const size_t end = text.find("\r\n", from);
        ASSERT_NE(end, std::string::npos) << "unterminated line at " << from;
        const std::string line = text.substr(from, end - from);
        from = end + 2;
        if (!line.empty() && line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            // The second emplace of a section name fails, which reveals a header written twice.
            EXPECT_TRUE(sections.emplace(section, std::set<std::string>()).second) << section;
            continue;
        }
        const size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        // A key that appears twice in one section fails the insert.
        EXPECT_TRUE(sections[section].insert(line.substr(0, eq)).second) << line;
    }
    // The count key written by Init, plus the 160 distinct transcribe roles.
    EXPECT_EQ(sections[ASR::ToGbk("采转麦克风设置")].size(), 1u + 8 * 20);  // count + roles
    for (int n = 1; n <= 20; ++n) {
        std::string value;
        platform::GetProfileStringA(ini, ASR::ToGbk("防串音设置"),
                                    std::to_string(n) + ASR::ToGbk("号麦角色"), "", value, 200);
        EXPECT_EQ(value, ASR::ToGbk("麦") + std::to_string(n));
        // Eight threads wrote the default of each devN at once, yet the section must hold it once.
        EXPECT_EQ(sections["dev" + std::to_string(n)].size(), 1u);
    }
}

}  // namespace
