// Heap copies of texts that objects own.
#ifndef FERNWHEEL_SUPPORT_OWNED_STRING_H
#define FERNWHEEL_SUPPORT_OWNED_STRING_H

// A heap copy of text, or null when no memory is left (or text is null).
char *lumo_strdup(const char *text);
// Releases *text and sets it to null; does nothing when text or *text is null.
void lumo_free_string(char **text);

#endif
