// The system's clocks and sleep.
#ifndef FERNWHEEL_PLATFORM_SYSTEM_CLOCK_H
#define FERNWHEEL_PLATFORM_SYSTEM_CLOCK_H

#include <cstdint>
#include <ctime>

// The system's millisecond tick: monotonic, wraps to 0 about every 49.7 days (GetTickCount on
// Windows, the monotonic clock on Linux).
uint32_t lumo_tick_ms();

// Whole seconds since 1970-01-01 UTC, 64-bit on both systems.
int64_t lumo_calendar_seconds();

// The calendar fields in UTC of a time in seconds since 1970 (gmtime_r; _gmtime64_s): 1, or 0
// when the time lies beyond the system's calendar.
int lumo_utc_calendar(int64_t seconds, struct tm *calendar);

// Suspends the calling thread for ms milliseconds (nothing for 0 or less).
void lumo_platform_sleep_ms(int32_t ms);

#endif
