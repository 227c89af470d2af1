/*
 * Heap copies made with malloc, released with free or lumo_free_string.
 */
#include "support/owned_string.h"

#include <cstdlib>
#include <cstring>

char *lumo_strdup(const char *text)
{
    return text ? lumo_strndup(text, strlen(text)) : nullptr;
}

char *lumo_strndup(const char *text, size_t length)
{
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy) {
        // Copies exactly length bytes, without stopping at an earlier NUL.
        memcpy(copy, text, length);
        copy[length] = 0;
    }
    return copy;
}

void lumo_free_string(char **text)
{
    if (!text || !*text)
        return;
    free(*text);
    *text = nullptr;
}
