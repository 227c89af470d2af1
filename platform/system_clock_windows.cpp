#include "platform/system_clock.h"

#include <windows.h>

#include <ctime>

uint32_t lumo_tick_ms() { return GetTickCount(); }

int64_t lumo_calendar_seconds() { return static_cast<int64_t>(_time64(nullptr)); }

int lumo_utc_calendar(int64_t seconds, struct tm *calendar)
{
    __time64_t when = seconds;
    return _gmtime64_s(calendar, &when) == 0;
}

// Sleep may wake a little before the tick counter, which times everything else, has moved on by
// ms; the rest is slept in steps of 1 ms.
void lumo_platform_sleep_ms(int32_t ms)
{
    if (ms <= 0)
        return;
    DWORD start = GetTickCount();
    Sleep(static_cast<DWORD>(ms));
    while (GetTickCount() - start < static_cast<DWORD>(ms))
        Sleep(1);
}
