// Base64 with the standard alphabet and "=" padding, strictly: a text decodes only when it is the
// exact encoding of its bytes (length a multiple of 4, padding only at the end, unused bits zero,
// nothing else in it), so every byte string has one text.
#ifndef FERNWHEEL_SUPPORT_BASE64_H
#define FERNWHEEL_SUPPORT_BASE64_H

#include <cstddef>
#include <cstdint>

// Length of the text for count bytes, without a terminating NUL.
size_t lumo_base64_length(size_t count);

// Writes the text of count bytes and a terminating NUL into text (lumo_base64_length + 1 bytes).
void lumo_base64_encode(const uint8_t *bytes, size_t count, char *text);

// Decodes length characters of text into exactly count bytes: 1 when text is the encoding of
// count bytes, else 0 (bytes then unspecified).
int lumo_base64_decode_exact(const char *text, size_t length, uint8_t *bytes, size_t count);

#endif
