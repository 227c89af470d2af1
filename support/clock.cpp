/*
 * Turns the wrapping tick counter into a never-decreasing wall clock. The first step fixes an
 * offset from the calendar second. Each later step handles a tick wrap, nudges the offset 5 ms
 * towards the calendar, and clamps the result to the last value returned.
 */
#include "support/clock.h"

#include "platform/system_clock.h"

static lumo_clock process_clock; // zero: not yet calibrated

static const uint32_t wrap_threshold = 2000000000u;
static const int64_t tick_period = int64_t(1) << 32;
static const int64_t drift_step = 5;

int64_t lumo_clock_step(lumo_clock *clock, int64_t calendar_seconds, uint32_t tick_ms) {
    // Example: calendar 100 s and tick 7000 give a base of 93500, so now is 100500.
    if (clock->clock_base == 0)
        clock->clock_base = calendar_seconds * 1000 - tick_ms + 500; // the middle of the second
    // A tick falling from above two billion to below it has wrapped past 2^32, so one period is
    // added.
    if (tick_ms < wrap_threshold && clock->last_tick > wrap_threshold)
        clock->clock_base += tick_period;
    clock->last_tick = tick_ms;
    int64_t now = clock->clock_base + tick_ms;
    // Follow the calendar clock a little per call, so that a jump never shows at once.
    int64_t seconds = now / 1000;
    if (seconds < calendar_seconds) {
        now += drift_step;
        clock->clock_base += drift_step;
    } else if (seconds > calendar_seconds) {
        now -= drift_step;
        clock->clock_base -= drift_step;
    }
    // A backward nudge never shows as time going back: the previous value is returned again.
    if (now < clock->last_time)
        now = clock->last_time;
    clock->last_time = now;
    return now;
}

int64_t lumo_time_ms() {
    return lumo_clock_step(&process_clock, lumo_calendar_seconds(), lumo_tick_ms());
}

int64_t lumo_time_seconds() {
    return lumo_time_ms() / 1000;
}

int64_t lumo_time_us() {
    // Only millisecond resolution, scaled up.
    return lumo_time_ms() * 1000;
}

void lumo_sleep_ms(int32_t ms) {
    lumo_platform_sleep_ms(ms);
}
