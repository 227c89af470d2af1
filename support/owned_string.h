// Heap copies of texts that objects own.
#ifndef FERNWHEEL_SUPPORT_OWNED_STRING_H
#define FERNWHEEL_SUPPORT_OWNED_STRING_H

#include <cstddef>

// A heap copy of text, or null when no memory is left (or text is null).
char *lumo_strdup(const char *text);
// A heap copy of the first length bytes of text (which must have that many), NUL-terminated;
// null when no memory is left.
char *lumo_strndup(const char *text, size_t length);
// Releases *text and sets it to null; does nothing when text or *text is null.
void lumo_free_string(char **text);

#endif
