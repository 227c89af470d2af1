/*
 * Reads lines and walks blank-separated words of ASCII text. fget_line takes bytes one at a time
 * through the unlocked getc. next_arg steps from word to word, and word_in_list pairs it with
 * word_equals to test each word of a list in turn. Every comparison loop stops after
 * MAX_WORD_COMPARE characters and ends in a mismatch.
 */
#include "support/text_utils.h"

#include <climits>
#include <cstdlib>

#include "platform/unlocked_read.h"
#include "support/log.h"
#include "support/string_buffer.h"

// Words this long or longer never compare equal: a bound on every comparison loop.
static const int MAX_WORD_COMPARE = 400;

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
static bool ends_word(char c) { return c == 0 || is_blank(c); }
static char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

static void warn_line_overflow(const char *line)
{
    lumo_log("Warning in fget_line(), string overflow.  String was:", LUMO_LOG_SURVIVABLE, LUMO_SOURCE_SUPPORT);
    lumo_log(line, LUMO_LOG_SURVIVABLE, LUMO_SOURCE_SUPPORT);
}

// Files are read by one thread only: the unlocked read saves a lock round trip per byte, which
// is most of the cost of loading a large manifest.
int fget_line(FILE *file, char *buffer, int size)
{
    if (size < 2)
        return 0;
    // Reading the first byte on its own tells end of file (return 0) from an empty line, which
    // returns 1 with an empty buffer.
    int c = lumo_getc_unlocked(file);
    if (c == EOF)
        return 0;
    int stored = 0;
    while (c != EOF && c != '\n' && c != '\r' && c != 0) {
        // Bytes past the buffer are still read and dropped, so the next call starts at the next
        // line.
        if (stored < size - 1)
            buffer[stored++] = static_cast<char>(c);
        c = lumo_getc_unlocked(file);
    }
    buffer[stored] = 0;
    // Fires whenever the buffer is full: with size 8, a line of exactly 7 bytes warns even though
    // nothing was lost.
    if (stored == size - 1)
        warn_line_overflow(buffer);
    return stored + 1;
}

static const char *skip_blanks(const char *text)
{
    while (is_blank(*text))
        text++;
    return text;
}

const char *next_arg(const char *text)
{
    if (!text) {
        lumo_log("Error in next_arg(), NULL pointer passed in.", LUMO_LOG_MISUSE, LUMO_SOURCE_SUPPORT);
        return nullptr;
    }
    text = skip_blanks(text);
    if (!*text)
        return nullptr;
    // Skips the first word and then the blanks after it: "  -v  -q" gives "-q", and "-v  " gives
    // null.
    while (!ends_word(*text))
        text++;
    text = skip_blanks(text);
    return *text ? text : nullptr;
}

int parse_int(const char *text, int *out)
{
    if (!text)
        return 0;
    bool digit_first = text[0] >= '0' && text[0] <= '9';
    // The leading check rejects text that strtol would silently read as 0, such as "x" or "-x".
    // strtol then stops at the first non-digit, so "42abc" stores 42.
    bool signed_digit = text[0] == '-' && text[1] >= '0' && text[1] <= '9';
    if (!digit_first && !signed_digit && text[0] != '+')
        return 0;
    if (out) {
        // Out-of-range values stop at the int limits instead of wrapping to unrelated numbers.
        long value = strtol(text, nullptr, 10);
        *out = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
    }
    return 1;
}

int word_equals(const char *a, const char *b)
{
    if (!a || !b)
        return 0;
    for (int i = 0; i < MAX_WORD_COMPARE; i++) {
        bool a_ends = ends_word(a[i]);
        bool b_ends = ends_word(b[i]);
        // The words are equal only when both end at the same index: "-V" matches "-v more", but
        // "-v" does not match "-vv".
        if (a_ends || b_ends)
            return a_ends && b_ends;
        if (fold(a[i]) != fold(b[i]))
            return 0;
    }
    return 0;
}

int word_in_list(const char *word, const char *list)
{
    if (!word || !list)
        return 0;
    for (const char *candidate = list; candidate; candidate = next_arg(candidate)) {
        if (word_equals(word, candidate))
            return 1;
    }
    return 0;
}

int keyword_prefix_length(const char *keyword, const char *text)
{
    if (!keyword || !text || !keyword[0] || !text[0])
        return 0;
    if (fold(keyword[0]) != fold(text[0]))
        return 0;
    // Index 0 was checked above. The text need not end its word here, so keyword "get" against
    // "getter" gives 3, and a shorter text fails on its NUL.
    for (int i = 1; i < MAX_WORD_COMPARE; i++) {
        if (ends_word(keyword[i]))
            return i;
        if (fold(keyword[i]) != fold(text[i]))
            return 0;
    }
    return 0;
}
