/*
 * Reads Linux's clocks and sleeps with nanosleep.
 */
#include "platform/system_clock.h"

#include <cerrno>
#include <ctime>

uint32_t lumo_tick_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The 64-bit product cannot overflow; only the cast to 32 bits drops the high part.
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

int64_t lumo_calendar_seconds() { return static_cast<int64_t>(time(nullptr)); }

int lumo_utc_calendar(int64_t seconds, struct tm *calendar)
{
    time_t when = static_cast<time_t>(seconds);
    return gmtime_r(&when, calendar) != nullptr;
}

void lumo_platform_sleep_ms(int32_t ms)
{
    if (ms <= 0)
        return;
    timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    // nanosleep stores the time left in wait, so a sleep cut short by a signal resumes for just
    // the remainder.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}
