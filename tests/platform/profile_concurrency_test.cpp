/*
 * Runs eight threads that each write and read back their own keys in one shared profile file,
 * spread over three sections. It then parses the raw bytes to prove no write was lost, duplicated
 * or torn: one header per section, one line per key, each holding its final value.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/profile.h"
#include "platform/text.h"
#include "temp_dir.h"

using namespace platform;
using testsupport::ReadFile;
using testsupport::TempDir;

TEST(ProfileConcurrency, EightWritersLeaveEveryKeyOnce) {
    TempDir dir;
    const std::string path = dir / "shared.ini";
    constexpr int kThreads = 8;
    constexpr int kKeys = 20;
    // Three shared sections (one with a GBK name), so writers keep inserting into the
    // same sections while others append new ones.
    const std::string sections[] = {"alpha", "beta", Utf8ToAnsi("设置")};
    // Spreads keys over the three sections, e.g. t=1, k=1 gives sections[2], so every section
    // receives inserts from several threads.
    auto sectionOf = [&](int t, int k) { return sections[(t + k) % 3]; };
    // Unique per pair, e.g. t=3, k=12 gives "t3k12".
    auto keyOf = [](int t, int k) { return "t" + std::to_string(t) + "k" + std::to_string(k); };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes before the thread runs.
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                std::string key = keyOf(t, k);
                EXPECT_TRUE(WriteProfileStringA(path, sectionOf(t, k), key, "first"));
                EXPECT_TRUE(WriteProfileStringA(path, sectionOf(t, k), key, "v" + key));
                std::string out;
                // Reading right after the second write must see "v"+key; a lost or reordered
                // rewrite would leave "first" or nothing.
                GetProfileStringA(path, sectionOf(t, k), key, "", out, 200);
                EXPECT_EQ(out, "v" + key);
            }
        });
    }
    for (std::thread& th : threads) th.join();

    // Well formed: every line ends in CRLF and is a section header or key=value;
    // every section appears once and every key once, in its section.
    std::string bytes = ReadFile(path);
    ASSERT_FALSE(bytes.empty());
    // The substr call needs at least two bytes, which the check above guarantees.
    ASSERT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
    std::map<std::string, std::set<std::string>> seen;
    std::string current;
    size_t pos = 0;
    int entries = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = bytes.substr(pos, end - pos);
        pos = end + 2;
        // A bare LF inside a CRLF-delimited line would point to interleaved or torn writes.
        ASSERT_EQ(line.find('\n'), std::string::npos) << line;
        if (line.front() == '[') {
            ASSERT_EQ(line.back(), ']');
            current = line.substr(1, line.size() - 2);
            // seen[current] on the next line creates the entry, so a repeated header is caught
            // here.
            EXPECT_EQ(seen.count(current), 0u) << "section twice: " << current;
            seen[current];
            continue;
        }
        size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        // Every key line must follow some section header.
        ASSERT_FALSE(current.empty());
        std::string key = line.substr(0, eq);
        EXPECT_TRUE(seen[current].insert(key).second) << "key twice: " << key;
        // The value must come from the second write of that key.
        EXPECT_EQ(line.substr(eq + 1), "v" + key);
        ++entries;
    }
    // 8 threads × 20 keys gives 160 key lines, none missing and none extra.
    EXPECT_EQ(entries, kThreads * kKeys);
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(seen[sectionOf(t, k)].count(keyOf(t, k)), 1u) << keyOf(t, k);
}
