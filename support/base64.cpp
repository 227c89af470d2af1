/*
 * Encodes bytes as standard Base64 with padding, six bits per character in groups of four. It
 * decodes only a text that is the exact encoding of a given byte count.
 */
#include "support/base64.h"

static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int value_of(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Each started group of three bytes takes four characters: 1 byte gives 4, and 4 bytes give 8.
size_t lumo_base64_length(size_t count) { return (count + 2) / 3 * 4; }

void lumo_base64_encode(const uint8_t *bytes, size_t count, char *text)
{
    for (size_t at = 0; at < count; at += 3) {
        size_t left = count - at;
        // Missing bytes of a short last group count as zero, and the characters they would fill
        // become '='.
        uint32_t group = (uint32_t)bytes[at] << 16 | (left > 1 ? (uint32_t)bytes[at + 1] << 8 : 0) |
                         (left > 2 ? bytes[at + 2] : 0);
        *text++ = alphabet[group >> 18];
        *text++ = alphabet[group >> 12 & 63];
        *text++ = left > 1 ? alphabet[group >> 6 & 63] : '=';
        *text++ = left > 2 ? alphabet[group & 63] : '=';
    }
    *text = 0;
}

int lumo_base64_decode_exact(const char *text, size_t length, uint8_t *bytes, size_t count)
{
    // With the length checked first, the text has exactly the groups the count needs, so the loop
    // never reads past it.
    if (length != lumo_base64_length(count))
        return 0;
    for (size_t group_at = 0, out = 0; group_at < length; group_at += 4) {
        // The bytes this group carries: 3, or fewer in the last group.
        size_t carried = count - out < 3 ? count - out : 3;
        uint32_t group = 0;
        for (size_t i = 0; i < 4; i++) {
            char c = text[group_at + i];
            int value = value_of(c);
            // Positions past the carried bytes must be '=', and the others must be alphabet
            // characters. With carried 2 only the fourth is '=', and with carried 1 the last two
            // are.
            if (i > carried ? c != '=' : value < 0)
                return 0;
            group = group << 6 | (uint32_t)(value < 0 ? 0 : value);
        }
        // Bits below the carried bytes must be zero, or two texts would give the same bytes.
        if (group & ((1u << (8 * (3 - carried))) - 1))
            return 0;
        for (size_t i = 0; i < carried; i++)
            bytes[out++] = (uint8_t)(group >> (16 - 8 * i));
    }
    return 1;
}
