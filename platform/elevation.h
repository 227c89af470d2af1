// Administrator rights: whether this process has them, and starting a program with them.
#ifndef FERNWHEEL_PLATFORM_ELEVATION_H
#define FERNWHEEL_PLATFORM_ELEVATION_H

#include <cstdint>

// Non-zero when the process has administrator rights: on Windows its effective token is a
// member of the local Administrators group, on Linux its effective user is root.
int32_t lumo_platform_user_is_admin();

// Starts program with administrator rights, with parameters split at blanks into its
// arguments, in the current folder. The system asks the user to approve:
// - Windows: the shell's "runas" verb (ShellExecuteExA). The call does not wait for the program.
// - Linux: pkexec --keep-cwd ABSOLUTE-PROGRAM WORD..., pkexec found on PATH, program resolved as
//   a shell would (a name without "/" through PATH, a relative path from the current folder).
//   No shell is involved, so no word is ever read as a command. pkexec asks on behalf of its
//   parent and refuses to work for a parent that has gone, so this call waits until the started
//   program (and pkexec) has ended.
// Returns 1 when the program was started (whatever its exit status), 0 when it could not be
// started or the user did not approve, with *shell_error set to the shell's error code for the
// reason (0 to 32; any other value is an error the shell has no code for).
int32_t lumo_platform_start_elevated(const char *program, const char *parameters, int *shell_error);

#endif
