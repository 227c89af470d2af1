// Small functions over NUL-terminated ASCII text shared by the manifests, the options and the
// HTTP parser. A "blank" is a space, a tab or a line feed; a carriage return is not a blank.
// A word ends at the first blank or the terminating NUL. Case folding maps A-Z to a-z only.
// Nothing here allocates or keeps state.
#ifndef FERNWHEEL_SUPPORT_TEXT_UTILS_H
#define FERNWHEEL_SUPPORT_TEXT_UTILS_H

#include <cstdio>

// Reads one line into buffer (at most size - 1 bytes stored, the rest of the line dropped).
// A line feed, carriage return, NUL byte or end of file ends the line and is not stored.
// Returns 0 at end of file (buffer untouched), else the number of bytes stored + 1.
// A line that fills the buffer logs a warning. A size below 2 returns 0 and touches nothing.
int fget_line(FILE *file, char *buffer, int size);

// The start of the second word of text, or null when there is none (null text logs an error).
const char *next_arg(const char *text);
inline char *next_arg(char *text) { return const_cast<char *>(next_arg(static_cast<const char *>(text))); }

// 1 when text begins with a digit, "+", or "-" and a digit; the leading decimal value (held at
// the int limits when out of range)
// is then stored through out (when given). 0 otherwise.
int parse_int(const char *text, int *out);

// 1 when the first words of a and b are equal after case folding. Words of 400 characters or
// more never match.
int word_equals(const char *a, const char *b);
// 1 when the first word of word equals some word of list.
int word_in_list(const char *word, const char *list);
// The length of keyword's first word when text begins with it (case folded), else 0.
int keyword_prefix_length(const char *keyword, const char *text);

#endif
