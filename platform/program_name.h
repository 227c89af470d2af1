// The running program's own name, for messages of the operator and build tools.
#ifndef FERNWHEEL_PLATFORM_PROGRAM_NAME_H
#define FERNWHEEL_PLATFORM_PROGRAM_NAME_H

// The program file's name without its folder (and without ".exe" on Windows).
const char *lumo_program_short_name();

#endif
