// Running with administrator rights: whether this process has them, and starting a program
// with them when the installation folder turns out to be writeable only by an administrator.
#ifndef FERNWHEEL_SUPPORT_ADMIN_RELAUNCH_H
#define FERNWHEEL_SUPPORT_ADMIN_RELAUNCH_H

#include <cstdint>

// Non-zero when the process has administrator rights (platform/elevation.h), else 0.
int32_t lumo_win32_user_is_admin();

// Starts program with administrator rights and the parameters as its arguments, as
// lumo_platform_start_elevated (platform/elevation.h) does: on Linux through pkexec, waiting
// for the started program, so anything the started copy must take over, such as the
// single-instance lock, must be released before the call; on Windows through the shell's
// "runas" verb, without waiting.
//
// Returns 1 when the program was started (whatever its exit status), 0 when it could not be
// started or the user did not approve; the reason goes to lumo_log (category 32, source 100) as
// "Error in lumo_win32_exec_with_admin_permissions(), " and the reason text.
int32_t lumo_win32_exec_with_admin_permissions(const char *program, const char *parameters);

#endif
