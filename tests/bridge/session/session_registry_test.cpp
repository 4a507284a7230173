// The session registry's rules.
#include "session/session_registry.h"

#include <gtest/gtest.h>

namespace {

// Each test starts and ends with the shared registry cleared, so entries one test leaves cannot
// reach the next.
class MicTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASR::MicTable::Instance().Clear(); }
    void TearDown() override { ASR::MicTable::Instance().Clear(); }
    ASR::MicTable& Table() { return ASR::MicTable::Instance(); }
};

// On an empty registry every lookup answers empty, none, false or handle 0, and `Entries()` stays
// empty afterwards.
TEST_F(MicTableTest, LookupsNeverInsert) {
    EXPECT_EQ(Table().DeviceName(42), "");
    EXPECT_FALSE(Table().Find(42).has_value());
    EXPECT_FALSE(Table().RoleOfDevice("1").has_value());
    EXPECT_FALSE(Table().RenameRole("1", "x"));
    EXPECT_TRUE(Table().Entries().empty());
    EXPECT_EQ(Table().FirstHandle(), 0);
}

// A second `Insert` on handle 7 returns false, and the first record ("dev", "role") stays.
TEST_F(MicTableTest, InsertKeepsThePresentEntry) {
    EXPECT_TRUE(Table().Insert(7, {"dev", "role"}));
    EXPECT_FALSE(Table().Insert(7, {"other", "x"}));
    EXPECT_EQ(Table().DeviceName(7), "dev");
    EXPECT_EQ(Table().Find(7)->role1Name, "role");
}

TEST_F(MicTableTest, OrderOfHandlesAndNames) {
    // Type-4 pseudo-handles, a failed open (0) and live sessions side by side.
    Table().Insert(30, {"2", "b"});
    Table().Insert(-1, {"2", "pseudo"});
    Table().Insert(10, {"1", "a"});
    Table().Insert(20, {"2", "c"});
    // Handles go in as 30, 0, -1, 10, 20. `LiveHandles` keeps only the positive ones, in ascending
    // order. `Handles` keeps the order they were appended in, and `FirstHandle` is 30.
    for (ASR::SessionHandle h : {30, 0, -1, 10, 20}) Table().AppendHandle(h);

    EXPECT_EQ(Table().LiveHandles(), (std::vector<ASR::SessionHandle>{10, 20, 30}));
    EXPECT_EQ(Table().Handles(), (std::vector<ASR::SessionHandle>{30, 0, -1, 10, 20}));
    EXPECT_EQ(Table().FirstHandle(), 30);
    // Renaming takes the first entry in handle order; a name lookup the last.
    EXPECT_TRUE(Table().RenameRole("2", "renamed"));
    EXPECT_EQ(Table().Find(-1)->role1Name, "renamed");
    EXPECT_EQ(Table().Find(20)->role1Name, "c");
    EXPECT_EQ(*Table().RoleOfDevice("2"), "b");
    const auto entries = Table().Entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries.front().first, -1);

    Table().Clear();
    EXPECT_TRUE(Table().Entries().empty());
    EXPECT_TRUE(Table().Handles().empty());
}

TEST_F(MicTableTest, CompoundChangeUnderOneHold) {
    Table().Insert(1, {"a", ""});
    // `Locked` passes the map and the handle list under one hold and returns what the lambda
    // returns. Here that is 1, the size taken before the clear.
    const size_t before = Table().Locked([](auto& table, auto& handles) {
        const size_t n = table.size();
        table.clear();
        handles.clear();
        table.emplace(2, ASR::MicRecord{"b", "r"});
        handles.push_back(2);
        return n;
    });
    EXPECT_EQ(before, 1u);
    EXPECT_EQ(Table().LiveHandles(), std::vector<ASR::SessionHandle>{2});
}

}  // namespace
