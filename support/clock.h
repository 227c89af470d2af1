// A never-decreasing millisecond wall clock: a monotonic tick counter calibrated once against
// the calendar clock and pulled towards it by 5 ms per call. And a sleep.
#ifndef FERNWHEEL_SUPPORT_CLOCK_H
#define FERNWHEEL_SUPPORT_CLOCK_H

#include <cstdint>

#include "platform/system_clock.h" // lumo_tick_ms

struct lumo_clock {
    int64_t clock_base; // ms added to the tick counter; 0 until calibrated
    uint32_t last_tick;
    int64_t last_time;
};

// One step of the clock from a calendar second and a 32-bit wrapping millisecond tick.
// Exposed so that calendar jumps and tick wraps can be exercised.
int64_t lumo_clock_step(lumo_clock *clock, int64_t calendar_seconds, uint32_t tick_ms);

int64_t lumo_time_ms();      // milliseconds since 1970-01-01 UTC, never decreasing
int64_t lumo_time_seconds(); // lumo_time_ms() / 1000
int64_t lumo_time_us();      // lumo_time_ms() * 1000
void lumo_sleep_ms(int32_t ms);

#endif
