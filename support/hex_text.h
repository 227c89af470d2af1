// Bytes as lowercase hexadecimal text, high nibble first (key texts, digest texts), and the
// value of one hexadecimal digit (chunk sizes, key material given as text).
#ifndef FERNWHEEL_SUPPORT_HEX_TEXT_H
#define FERNWHEEL_SUPPORT_HEX_TEXT_H

#include <cstddef>
#include <cstdint>

// Writes 2 * count hexadecimal characters and a terminating NUL into text (2 * count + 1 bytes).
void lumo_hex_text(const uint8_t *bytes, size_t count, char *text);

// 0 to 15 for the digits 0-9, a-f and A-F; -1 for any other character.
int lumo_hex_digit_value(char c);

#endif
