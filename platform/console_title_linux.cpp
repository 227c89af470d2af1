#include "platform/console_title.h"

#include <unistd.h>

#include <cstdio>

void set_console_title(const char *text) {
    if (!text || !isatty(STDOUT_FILENO))
        return;
    // A control character in the text could end the sequence early and start another one.
    fputs("\033]0;", stdout);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        fputc(*p < 32 || *p == 127 ? '.' : *p, stdout);
    fputc('\a', stdout);
    fflush(stdout);
}
