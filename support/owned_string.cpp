#include "support/owned_string.h"

#include <cstdlib>
#include <cstring>

char *lumo_strdup(const char *text)
{
    if (!text)
        return nullptr;
    size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(size));
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

void lumo_free_string(char **text)
{
    if (!text || !*text)
        return;
    free(*text);
    *text = nullptr;
}
