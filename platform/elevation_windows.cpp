#include "platform/elevation.h"

#include <windows.h>
#include <shellapi.h>

int32_t lumo_platform_user_is_admin()
{
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                  0, 0, 0, &administrators))
        return 0;
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member))
        member = FALSE;
    FreeSid(administrators);
    return member ? 1 : 0;
}

int32_t lumo_platform_start_elevated(const char *program, const char *parameters, int *shell_error)
{
    SHELLEXECUTEINFOA start = {};
    start.cbSize = sizeof start;
    // The caller ends right after this call: the start must be complete when it returns.
    start.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    start.lpVerb = "runas";
    start.lpFile = program;
    start.lpParameters = parameters;
    start.nShow = SW_SHOW;
    if (ShellExecuteExA(&start))
        return 1;
    INT_PTR code = reinterpret_cast<INT_PTR>(start.hInstApp);
    if (code > 0 && code <= 32) {
        *shell_error = static_cast<int>(code);
        return 0;
    }
    // Without a shell code the system's error tells; below 32 those share the shell's numbers.
    DWORD error = GetLastError();
    if (error == ERROR_CANCELLED) // the user declined
        *shell_error = SE_ERR_ACCESSDENIED;
    else if (error == ERROR_SHARING_VIOLATION)
        *shell_error = SE_ERR_SHARE;
    else
        *shell_error = error < 32 ? static_cast<int>(error) : -1;
    return 0;
}
