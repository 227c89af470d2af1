/*
 * Sets the console window's title through SetConsoleTitleA, ignoring a null text and a failed
 * call.
 */
#include "platform/console_title.h"

#include <windows.h>

void set_console_title(const char *text) {
    if (text)
        SetConsoleTitleA(text);
}
