/*
 * Tests the worker thread and its monitor. A started thread runs its function on the given
 * pointer, join waits for it and clears the handle, and a second start before join is refused. Two
 * threads also hand a turn back and forth through the monitor's enter, wait, wake_all and leave.
 */
#include <gtest/gtest.h>

#include "platform/worker_thread.h"

namespace {

void set_to_seven(void *value) { *static_cast<int *>(value) = 7; }

// Two threads take turns through one monitor: each waits for its turn, counts, hands the turn on.
struct turns {
    lumo_monitor monitor;
    int turn = 0;   // whose turn: 0 or 1
    int counted = 0;
    static const int rounds = 1000;
};

void take_turns(turns *shared, int me)
{
    for (int round = 0; round < turns::rounds; round++) {
        shared->monitor.enter();
        // Waiting in a loop rechecks turn after each wake, because wake_all wakes this waiter
        // whether or not the turn is now its own.
        while (shared->turn != me)
            shared->monitor.wait();
        shared->counted++;
        shared->turn = 1 - me;
        shared->monitor.wake_all();
        shared->monitor.leave();
    }
}

void second_player(void *shared) { take_turns(static_cast<turns *>(shared), 1); }

} // namespace

TEST(WorkerThread, RunsItsBodyAndJoinWaitsForIt)
{
    int value = 0;
    lumo_thread thread;
    ASSERT_EQ(1, thread.start(set_to_seven, &value));
    EXPECT_NE(nullptr, thread.handle);
    thread.join();
    EXPECT_EQ(7, value);
    EXPECT_EQ(nullptr, thread.handle);
    thread.join(); // nothing to join: nothing happens
}

TEST(WorkerThread, OneThreadAtATimePerObject)
{
    turns shared;
    ASSERT_TRUE(shared.monitor.ready());
    lumo_thread thread;
    ASSERT_EQ(1, thread.start(second_player, &shared));
    int value = 0;
    // The object still holds the running second_player, so this start returns 0 and set_to_seven
    // never runs; value staying 0 after the join shows it.
    EXPECT_EQ(0, thread.start(set_to_seven, &value));
    // The main thread plays turn 0; without it the second player would wait for its first turn
    // forever and join would never return.
    take_turns(&shared, 0);
    thread.join();
    EXPECT_EQ(0, value);
    // A joined object starts again.
    ASSERT_EQ(1, thread.start(set_to_seven, &value));
    thread.join();
    EXPECT_EQ(7, value);
}

TEST(WorkerThread, MonitorHandsTurnsBetweenThreads)
{
    turns shared;
    ASSERT_TRUE(shared.monitor.ready());
    {
        lumo_thread thread;
        ASSERT_EQ(1, thread.start(second_player, &shared));
        take_turns(&shared, 0);
    } // the destructor joins
    // Each of the two players counts once per round: 2 × 1000 = 2000.
    EXPECT_EQ(2 * turns::rounds, shared.counted);
    // The last count is player 1's, which hands the turn back to 0.
    EXPECT_EQ(0, shared.turn);
}
