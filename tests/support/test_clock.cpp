#include <gtest/gtest.h>

#include <ctime>

#include "support/clock.h"

namespace {

const int64_t second = 1700000000;

TEST(ClockStep, FirstCallIsTheMiddleOfTheCalendarSecond) {
    lumo_clock clock{};
    EXPECT_EQ(second * 1000 + 500, lumo_clock_step(&clock, second, 123456));
    EXPECT_EQ(second * 1000 + 500 + 250, lumo_clock_step(&clock, second, 123456 + 250));
}

TEST(ClockStep, CalendarSetBackSlowsTheClockButNeverTurnsItBack) {
    lumo_clock clock{};
    int64_t last = lumo_clock_step(&clock, second, 0);
    int64_t base = clock.clock_base;
    for (uint32_t tick = 1; tick <= 100; tick++) {
        int64_t now = lumo_clock_step(&clock, second - 60, tick);
        EXPECT_GE(now, last);
        EXPECT_EQ(base - 5 * int64_t(tick), clock.clock_base);
        last = now;
    }
    // Calls 1 ms apart lose 5 ms each: the clock stands still.
    EXPECT_EQ(second * 1000 + 500, last);
}

TEST(ClockStep, CalendarJumpForwardIsFollowedFiveMillisecondsPerCall) {
    lumo_clock clock{};
    lumo_clock_step(&clock, second, 1000);
    EXPECT_EQ(second * 1000 + 500 + 5, lumo_clock_step(&clock, second + 3600, 1000));
    EXPECT_EQ(second * 1000 + 500 + 10, lumo_clock_step(&clock, second + 3600, 1000));
}

TEST(ClockStep, CatchesUpWithTheCalendarSecondAndStops) {
    lumo_clock clock{};
    lumo_clock_step(&clock, second, 1000);
    int64_t now = 0;
    for (int call = 0; call < 200; call++)
        now = lumo_clock_step(&clock, second + 1, 1000);
    EXPECT_EQ((second + 1) * 1000, now); // 100 steps of 5 ms, then in agreement
}

TEST(ClockStep, TickWrapGoesOnSmoothly) {
    lumo_clock clock{};
    uint32_t before_wrap = 4294967000u;
    int64_t start = lumo_clock_step(&clock, second, before_wrap);
    // 496 ms later the tick reads 200; the calendar second may or may not have turned.
    int64_t seconds_after = (start + 496) / 1000;
    EXPECT_EQ(start + 496, lumo_clock_step(&clock, seconds_after, 200));
}

TEST(Clock, FollowsTheCalendarAndNeverDecreases) {
    int64_t before = static_cast<int64_t>(time(nullptr));
    int64_t first = lumo_time_ms();
    int64_t after = static_cast<int64_t>(time(nullptr));
    // Calibrated at the middle of a calendar second: about half a second off the true time at most.
    EXPECT_GE(first, before * 1000 - 1000);
    EXPECT_LT(first, (after + 1) * 1000 + 1000);
    int64_t last = first;
    for (int i = 0; i < 1000; i++) {
        int64_t now = lumo_time_ms();
        ASSERT_GE(now, last);
        last = now;
    }
    EXPECT_EQ(0, lumo_time_us() % 1000);
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(lumo_time_seconds()), 1.0);
}

TEST(Clock, SleepPassesTime) {
    int64_t start = lumo_time_ms();
    lumo_sleep_ms(50);
    EXPECT_GE(lumo_time_ms() - start, 40);
    start = lumo_time_ms();
    lumo_sleep_ms(0);
    lumo_sleep_ms(-1); // returns at once instead of sleeping for ages
    EXPECT_LT(lumo_time_ms() - start, 1000);
}

} // namespace
