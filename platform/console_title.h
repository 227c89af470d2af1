// The console window's title.
#ifndef FERNWHEEL_PLATFORM_CONSOLE_TITLE_H
#define FERNWHEEL_PLATFORM_CONSOLE_TITLE_H

// Sets the terminal's title to text (control characters shown as "."), best effort. Writes
// nothing when standard output is not a terminal, so a pipe or a file never receives the
// escape sequence.
void set_console_title(const char *text);

#endif
