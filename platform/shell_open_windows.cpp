/*
 * Opens the file through ShellExecute's "open" verb, with its window shown.
 */
#include "platform/shell_open.h"

#include <windows.h>
#include <shellapi.h>

int32_t lumo_shell_open_file(const char *file)
{
    if (file == nullptr)
        return 0;
    HINSTANCE result = ShellExecuteA(nullptr, "open", file, nullptr, nullptr, SW_SHOW);
    // Values of 32 or less are ShellExecute's error codes.
    return reinterpret_cast<INT_PTR>(result) > 32;
}
