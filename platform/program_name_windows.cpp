/*
 * Takes the module file's name after its last backslash, drops a trailing ".exe" in any letter
 * case, and keeps it in a static buffer for later calls.
 */
#include "platform/program_name.h"

#include <windows.h>

#include <cstring>

const char *lumo_program_short_name()
{
    static char name[MAX_PATH + 1];
    if (name[0])
        return name;
    char path[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const char *start = strrchr(path, '\\');
    strcpy(name, start ? start + 1 : path);
    char *extension = strrchr(name, '.');
    if (extension && _stricmp(extension, ".exe") == 0)
        *extension = 0;
    return name;
}
