// Bytes as lowercase hexadecimal text, high nibble first: key texts, digest texts.
#ifndef FERNWHEEL_SUPPORT_HEX_TEXT_H
#define FERNWHEEL_SUPPORT_HEX_TEXT_H

#include <cstddef>
#include <cstdint>

// Writes 2 * count hexadecimal characters and a terminating NUL into text (2 * count + 1 bytes).
void lumo_hex_text(const uint8_t *bytes, size_t count, char *text);

#endif
