// Names that Windows cannot hold as they are, or reads as something other than a file in the
// installation: a release must not list them, and the Windows updater refuses them.
#ifndef FERNWHEEL_MANIFEST_WINDOWS_NAMES_H
#define FERNWHEEL_MANIFEST_WINDOWS_NAMES_H

#include <cstddef>

// Whether one step of a name (length bytes at step; "." and ".." are left to the caller) can be
// a file or folder name on Windows. It cannot when it
// - holds ":" (a drive prefix such as "C:x", or an alternate data stream of another file),
// - holds < > " | ? * or a control character,
// - ends in "." or " " (Windows drops them, so two names would meet in one file),
// - is a reserved device name, in any letter case, alone or before an extension: "CON", "PRN",
//   "AUX", "NUL", "COM1" to "COM9", "LPT1" to "LPT9" ("nul.txt" is the device too).
int vnt_windows_step_is_safe(const char *step, size_t length);

// Whether every step of name ("/" and "\" separate steps) is safe on Windows.
int vnt_windows_name_is_safe(const char *name);

#endif
