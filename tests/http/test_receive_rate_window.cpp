#include "http/receive_rate_window.h"

#include <gtest/gtest.h>

namespace {

// 60 slots of 1,000 ms over a 60,000 ms span, starting at 10,000 ms.
TEST(ReceiveRateWindow, JudgesOnlyAfterAWholeSpanAndOverTheLastSpan)
{
    lumo_receive_rate_window window;
    window.start(60000, 10000);
    EXPECT_EQ(1000, window.slot_ms);
    window.count(10000, 100);
    EXPECT_EQ(0, window.received_fewer_than(61440, 69999)); // not a whole span yet
    EXPECT_EQ(1, window.received_fewer_than(61440, 70000));
    EXPECT_EQ(0, window.received_fewer_than(100, 70000));
    window.count(70500, 61340);
    EXPECT_EQ(0, window.received_fewer_than(61440, 70999)); // 100 + 61,340 in the last span
    // The slot of the first 100 bytes ends 61 slots before 71,000 ms: out of the window.
    EXPECT_EQ(1, window.received_fewer_than(61440, 71000));
    EXPECT_EQ(0, window.received_fewer_than(61340, 130999));
    EXPECT_EQ(1, window.received_fewer_than(61340, 131000));
}

// One byte every 20 seconds never adds up to the minimum; 1,024 bytes every second always do.
TEST(ReceiveRateWindow, SteadyTricklesAreJudgedByTheirRate)
{
    lumo_receive_rate_window slow;
    lumo_receive_rate_window fast;
    slow.start(60000, 0);
    fast.start(60000, 0);
    for (int64_t ms = 0; ms <= 600000; ms += 1000) {
        if (ms % 20000 == 0)
            slow.count(ms, 1);
        fast.count(ms, 1024);
        EXPECT_EQ(ms >= 60000, slow.received_fewer_than(61440, ms)) << ms;
        EXPECT_EQ(0, fast.received_fewer_than(61440, ms)) << ms;
    }
}

// Slots are rounded up so that they cover at least the span; a long silence empties every slot.
TEST(ReceiveRateWindow, ShortSpansAndLongSilences)
{
    lumo_receive_rate_window window;
    window.start(1000, 0);
    EXPECT_EQ(17, window.slot_ms); // 60 slots of 17 ms: 1,020 ms
    window.count(0, 5000);
    EXPECT_EQ(0, window.received_fewer_than(1024, 1019));
    EXPECT_EQ(0, window.received_fewer_than(1024, 1020)); // slot 0 is still in the window
    EXPECT_EQ(1, window.received_fewer_than(1024, 1037));
    window.count(100000, 5000);
    EXPECT_EQ(0, window.received_fewer_than(5000, 100000));
    EXPECT_EQ(1, window.received_fewer_than(5001, 100000));
    window.start(0, 0);
    EXPECT_EQ(1, window.slot_ms);
}

} // namespace
