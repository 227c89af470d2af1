// Opening a document with the desktop's preferred application, as a user would by opening it.
#ifndef FERNWHEEL_PLATFORM_SHELL_OPEN_H
#define FERNWHEEL_PLATFORM_SHELL_OPEN_H

#include <cstdint>

// Starts "xdg-open FILE" (xdg-open found on PATH) in the current folder and does not wait for
// it. It runs in a session of its own with no terminal, its input and output connected to
// /dev/null, so that a viewer can neither take over this program's terminal nor be left behind
// as a zombie. Best effort and silent: 1 when xdg-open was started, 0 when it was not.
int32_t lumo_shell_open_file(const char *file);

#endif
