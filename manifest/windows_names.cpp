#include "manifest/windows_names.h"

#include <cstring>

static char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the step, up to its first ".", is one of the device names.
static int is_device_name(const char *step, size_t length)
{
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL"};
    static const char *const numbered[] = {"COM", "LPT"};
    const char *dot = static_cast<const char *>(memchr(step, '.', length));
    size_t base = dot ? static_cast<size_t>(dot - step) : length;
    char name[5] = {};
    if (base < 3 || base > 4)
        return 0;
    for (size_t i = 0; i < base; i++)
        name[i] = upper(step[i]);
    if (base == 3) {
        for (const char *device : devices)
            if (strcmp(name, device) == 0)
                return 1;
        return 0;
    }
    for (const char *device : numbered)
        if (strncmp(name, device, 3) == 0 && name[3] >= '1' && name[3] <= '9')
            return 1;
    return 0;
}

int vnt_windows_step_is_safe(const char *step, size_t length)
{
    if ((length == 1 && step[0] == '.') || (length == 2 && step[0] == '.' && step[1] == '.'))
        return 1;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(step[i]);
        if (c < 32 || c == 127 || strchr(":<>\"|?*", c))
            return 0;
    }
    if (length > 0 && (step[length - 1] == '.' || step[length - 1] == ' '))
        return 0;
    return !is_device_name(step, length);
}

int vnt_windows_name_is_safe(const char *name)
{
    for (const char *step = name;;) {
        size_t length = strcspn(step, "/\\");
        if (!vnt_windows_step_is_safe(step, length))
            return 0;
        if (!step[length])
            return 1;
        step += length + 1;
    }
}
