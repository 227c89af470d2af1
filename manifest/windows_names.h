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
// - is a device name, as Windows matches them: the part before the first ".", trailing blanks
//   ignored, in any letter case, is "CON", "PRN", "AUX", "NUL", "COM0" to "COM9", "LPT0" to
//   "LPT9", "COM" or "LPT" with a superscript digit 1, 2 or 3 (UTF-8), "CONIN$" or "CONOUT$"
//   ("nul.txt", "NUL .txt" and "com\xc2\xb9.log" are devices too).
int vnt_windows_step_is_safe(const char *step, size_t length);

// Whether every step of name ("/" and "\" separate steps) is safe on Windows.
int vnt_windows_name_is_safe(const char *name);

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// the only names that reach the Windows file system with the characters they were listed with.
int vnt_is_utf8(const char *text);

// Orders two names as one file system sees them: byte for byte, or with windows_rules set
// with "a" to "z" read as "A" to "Z", since Windows upper-cases names before it compares them.
// 0 when they name one file; below 0 or above 0 like strcmp otherwise.
int vnt_compare_file_names(const char *a, const char *b, int windows_rules);
// 1 when name begins with start, compared the same way.
int vnt_file_name_starts_with(const char *name, const char *start, int windows_rules);

#endif
