#include "manifest/windows_names.h"

#include <cstdint>
#include <cstring>

static unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c; }

// Whether the length bytes at text are word in any letter case.
static int is_word(const char *text, size_t length, const char *word)
{
    if (strlen(word) != length)
        return 0;
    for (size_t i = 0; i < length; i++)
        if (upper(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(word[i]))
            return 0;
    return 1;
}

// "COM" or "LPT" with one digit: 0 to 9, or the superscripts 1, 2 and 3, which Windows takes
// for digits there.
static int is_numbered_device(const char *base, size_t length)
{
    if (length < 4 || !(is_word(base, 3, "COM") || is_word(base, 3, "LPT")))
        return 0;
    const unsigned char *digit = reinterpret_cast<const unsigned char *>(base + 3);
    if (length == 4)
        return digit[0] >= '0' && digit[0] <= '9';
    return length == 5 && digit[0] == 0xC2 && (digit[1] == 0xB9 || digit[1] == 0xB2 || digit[1] == 0xB3);
}

// Whether the step, up to its first "." and without the blanks before it, is a device name.
static int is_device_name(const char *step, size_t length)
{
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    const char *dot = static_cast<const char *>(memchr(step, '.', length));
    size_t base = dot ? static_cast<size_t>(dot - step) : length;
    while (base > 0 && step[base - 1] == ' ')
        base--;
    for (const char *device : devices)
        if (is_word(step, base, device))
            return 1;
    return is_numbered_device(step, base);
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

// The length of the UTF-8 sequence that lead starts, or 0 when no sequence starts with it.
static size_t utf8_lead_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
}

// The length of the UTF-8 sequence at text, or 0 when none starts there.
static size_t utf8_sequence_length(const unsigned char *text)
{
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    size_t length = utf8_lead_length(text[0]);
    if (length <= 1)
        return length;
    uint32_t code = text[0] & (0x7F >> length);
    for (size_t i = 1; i < length; i++) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (text[i] & 0x3F);
    }
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

int vnt_is_utf8(const char *text)
{
    const unsigned char *c = reinterpret_cast<const unsigned char *>(text);
    while (*c) {
        size_t length = utf8_sequence_length(c);
        if (length == 0)
            return 0;
        c += length;
    }
    return 1;
}

// Compares at most limit bytes of a and b, as vnt_compare_file_names does.
static int compare_name_bytes(const char *a, const char *b, size_t limit, int windows_rules)
{
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (size_t i = 0; i < limit; i++) {
        int left = windows_rules ? upper(x[i]) : x[i], right = windows_rules ? upper(y[i]) : y[i];
        if (left != right || left == 0)
            return left - right;
    }
    return 0;
}

int vnt_compare_file_names(const char *a, const char *b, int windows_rules)
{
    return compare_name_bytes(a, b, SIZE_MAX, windows_rules);
}

int vnt_file_name_starts_with(const char *name, const char *start, int windows_rules)
{
    return compare_name_bytes(name, start, strlen(start), windows_rules) == 0;
}
