// Hexadecimal text and bytes back and forth, for test vectors (keys, digests, signatures).
#ifndef FERNWHEEL_TESTS_HEX_BYTES_H
#define FERNWHEEL_TESTS_HEX_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/hex_text.h"

// The bytes of an even number of hexadecimal digits.
inline std::vector<uint8_t> bytes_of(const std::string &hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back((uint8_t)(lumo_hex_digit_value(hex[i]) * 16 + lumo_hex_digit_value(hex[i + 1])));
    return bytes;
}

// Lower-case hexadecimal text of count bytes.
inline std::string hex_of(const uint8_t *bytes, size_t count)
{
    std::vector<char> text(2 * count + 1);
    lumo_hex_text(bytes, count, text.data());
    return text.data();
}

#endif
