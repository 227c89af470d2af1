/*
 * Exposes the platform elevation calls under lumo_win32 names. When an elevated start fails, it
 * logs the shell error code that the platform call reports, turned into a readable reason.
 */
#include "support/admin_relaunch.h"

#include "platform/elevation.h"
#include "support/log.h"
#include "support/string_buffer.h"

static const char *reason_for_shell_error(int code)
{
    switch (code) {
    case 0: return "The operating system is out of memory or resources.";
    case 2: return "The specified file was not found.";
    case 3: return "The specified path was not found.";
    case 5: return "The operating system denied access to the specified file.";
    case 8: return "There was not enough memory to complete the operation.";
    case 11: return "The .exe file is invalid.";
    case 26: return "A sharing violation occurred.";
    case 27: return "The file name association is incomplete or invalid.";
    // These three codes share one message.
    case 28:
    case 29:
    case 30: return "DDE error of some sort.";
    case 31: return "There is no application associated with the given file name extension.";
    case 32: return "The specified DLL was not found.";
    default: return "Unknown error";
    }
}

int32_t lumo_win32_user_is_admin()
{
    return lumo_platform_user_is_admin();
}

int32_t lumo_win32_exec_with_admin_permissions(const char *program, const char *parameters)
{
    // Starts at -1 so that, when the platform call leaves it unset, the message falls to "Unknown
    // error".
    int shell_error = -1;
    if (lumo_platform_start_elevated(program, parameters, &shell_error))
        return 1;
    lumo_string_buffer message;
    message.append("Error in lumo_win32_exec_with_admin_permissions(), ").append(reason_for_shell_error(shell_error));
    lumo_log(message.text(), LUMO_LOG_APPLICATION, LUMO_SOURCE_SUPPORT);
    return 0;
}
