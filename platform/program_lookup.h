// Finding the program file that a name stands for, as a shell would before starting it (Linux).
#ifndef FERNWHEEL_PLATFORM_PROGRAM_LOOKUP_H
#define FERNWHEEL_PLATFORM_PROGRAM_LOOKUP_H

#include <string>

// A name without "/" is looked up in the folders of PATH (an empty entry is the current folder;
// no PATH means the system's default): the first regular file there that may be executed.
// A name with "/" is taken as it stands, whatever kind of file it names. On success path
// receives the file's absolute path with every symbolic link resolved, and the result is 1.
// Otherwise the result is 0 with errno set (ENOENT when no folder of PATH holds such a
// program). Nothing is logged.
int lumo_find_program(const char *name, std::string *path);

#endif
