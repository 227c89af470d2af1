// Running with administrator rights: whether this process has them, and starting a program
// with them when the installation folder turns out to be writeable only by an administrator.
#ifndef FERNWHEEL_PLATFORM_ADMIN_RELAUNCH_H
#define FERNWHEEL_PLATFORM_ADMIN_RELAUNCH_H

#include <cstdint>

// Non-zero when the process's effective user is the administrator (root), else 0.
int32_t lumo_win32_user_is_admin();

// Starts program with administrator rights through pkexec (found on PATH), which asks the
// user to approve: pkexec --keep-cwd ABSOLUTE-PROGRAM WORD...
// program is resolved as a shell would (a name without "/" through PATH, a relative path from
// the current folder) and passed as the absolute path of the file; parameters is split at
// blanks into argument words. No shell is involved, so no word is ever read as a command. The
// started program runs in the current folder, on this terminal.
//
// pkexec asks on behalf of its parent and refuses to work for a parent that has gone, so this
// call waits until the started program (and pkexec) has ended. Anything the started copy must
// take over, such as the single-instance lock, must be released before the call.
//
// Returns 1 when the program was started (whatever its exit status), 0 when it could not be
// started or the user did not approve; the reason goes to lumo_log (category 32, source 100) as
// "Error in lumo_win32_exec_with_admin_permissions(), " and the reason text.
int32_t lumo_win32_exec_with_admin_permissions(const char *program, const char *parameters);

#endif
