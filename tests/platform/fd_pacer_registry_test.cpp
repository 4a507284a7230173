#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/fd.h"
#include "platform/handle_registry.h"
#include "platform/pacer.h"
#include "scoped_env.h"

namespace {

TEST(UniqueFd, ClosesOnceAndMoves) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    platform::UniqueFd a(raw[0]);
    platform::UniqueFd w(raw[1]);
    platform::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw[0]);
    b.Reset();
    EXPECT_EQ(::fcntl(raw[0], F_GETFD), -1);  // closed
    EXPECT_TRUE(w.Close());
    EXPECT_TRUE(w.Close());  // nothing left to close
}

TEST(WriteAll, LargeTransferThroughSocketAndClosedPeerGivesNoSignal) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    platform::UniqueFd a(sv[0]), b(sv[1]);
    const std::string big(1 << 20, 'x');
    pid_t child = ::fork();
    if (child == 0) {
        std::string got;
        got.resize(big.size());
        const ssize_t n = platform::ReadAll(b.Get(), &got[0], got.size());
        _exit(n == static_cast<ssize_t>(big.size()) && got == big ? 0 : 1);
    }
    ASSERT_TRUE(platform::WriteAll(a.Get(), big));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    b.Reset();
    EXPECT_FALSE(platform::WriteAll(a.Get(), big));  // EPIPE, and the process is still here
    EXPECT_EQ(errno, EPIPE);
}

TEST(ReadTimeScale, Values) {
    struct Case {
        const char* value;
        double scale;
    };
    const Case cases[] = {{nullptr, 1}, {"", 1},    {"0", 0},  {"2.5", 2.5},
                          {"-1", 1},    {"abc", 1}, {"inf", 1}};
    for (const Case& c : cases) {
        testsupport::ScopedEnv variable("PLATFORM_TEST_TIME_SCALE", c.value);
        EXPECT_EQ(platform::ReadTimeScale("PLATFORM_TEST_TIME_SCALE"), c.scale)
            << (c.value ? c.value : "unset");
    }
}

// A stand-in clock for every pacer: sleeping moves it on at once.
struct FakeClock {
    static platform::Pacer::Clock::time_point now;
    static int sleeps;
    static platform::Pacer::Clock::time_point Now() { return now; }
    static void SleepUntil(platform::Pacer::Clock::time_point until) {
        ++sleeps;
        if (until > now) now = until;
    }
    FakeClock() {
        now = {};
        sleeps = 0;
        platform::Pacer::SetClockForTest(&Now, &SleepUntil);
    }
    ~FakeClock() { platform::Pacer::SetClockForTest(nullptr, nullptr); }
    void Stall(std::chrono::milliseconds d) { now += d; }
};
platform::Pacer::Clock::time_point FakeClock::now;
int FakeClock::sleeps = 0;

// A reader that stalls for several periods: a recording device keeps the wall clock (the items
// missed come at once; beyond its buffer they are lost and said so); a camera drops them and
// paces on from the stall.
TEST(Pacer, AStalledReaderGetsTheMissedItemsOrLosesThemAsItsDeviceWould) {
    using Late = platform::Pacer::Late;
    struct Case {
        Late late;
        int stall;        // periods of 10 ms
        int64_t lost;     // reported after the stall
        int immediate;    // items handed over after the stall before the next sleep
        int64_t itemsBy;  // items handed over or lost by 10 periods after the stall
    };
    // clang-format off
    const Case cases[] = {
        {Late::kWallClock, 5, 0, 5, 16},    // caught up: the 4 missed and the one due
        {Late::kWallClock, 20, 12, 8, 31},  // 20 due: 8 buffered, 12 lost
        {Late::kDrop, 5, 0, 1, 12},         // a camera: one frame, then its pace from there
    };
    // clang-format on
    for (const Case& c : cases) {
        FakeClock clock;
        platform::Pacer pacer(1.0, c.late, 8);
        EXPECT_EQ(pacer.Wait(100), 0);
        clock.Stall(std::chrono::milliseconds(10 * c.stall));
        int64_t lost = 0, items = 1;
        int immediate = 0;
        const auto end = FakeClock::now + std::chrono::milliseconds(100);
        while (FakeClock::now < end) {
            lost += pacer.Wait(100);
            ++items;
            if (FakeClock::sleeps == 0) ++immediate;
        }
        EXPECT_EQ(lost, c.lost) << c.stall;
        EXPECT_EQ(immediate, c.immediate) << c.stall;
        EXPECT_EQ(items + lost, c.itemsBy) << c.stall;
    }
}

TEST(HandleRegistry, HandlesAreNeverReusedAndStaleOnesAreRefused) {
    platform::HandleRegistry<int> reg;
    const int64_t h1 = reg.Add(std::make_shared<int>(1));
    ASSERT_GT(h1, 0);
    auto held = reg.Find(h1);
    EXPECT_EQ(reg.Remove(h1), held);
    EXPECT_EQ(*held, 1);  // a caller inside keeps its object alive
    const int64_t h2 = reg.Add(std::make_shared<int>(2));
    EXPECT_NE(h2, h1);
    EXPECT_EQ(reg.Find(h1), nullptr);
    EXPECT_EQ(reg.Remove(h1), nullptr);
    for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{-2}, int64_t{1} << 32})
        EXPECT_EQ(reg.Find(bad), nullptr);
    EXPECT_EQ(*reg.Find(h2), 2);
    EXPECT_EQ(reg.Snapshot().size(), 1u);
}

}  // namespace
