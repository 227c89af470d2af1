// A symmetric scrambler for small blocks: the data is XORed with a keystream made from a key text
// by SHA-256 in counter fashion, so one call both scrambles and unscrambles.
//
// Keystream: let D be the 64 lowercase hexadecimal characters of SHA-256(key without its NUL).
// Frame f (f = 0, 1, ...) is SHA-256 of the text D ":" f ":" (f in decimal, no leading zeros);
// byte k of the data is XORed with byte k % 32 of frame k / 32.
//
// It hides texts from casual view; it is not encryption.
#ifndef FERNWHEEL_SUPPORT_TRIVIAL_CRYPT_H
#define FERNWHEEL_SUPPORT_TRIVIAL_CRYPT_H

#include <cstdint>

// Writes src_len bytes into dest (room for dest_size bytes); dest may equal src. key is any
// NUL-terminated text, the empty one included. Returns src_len when every byte was processed,
// else 0 after one diagnostic (category 2, source 100): null key, null src, or dest too small
// (the bytes that fitted stay written). A src_len of 0 or less returns 0 and writes nothing.
int32_t lumo_trivial_crypt_block(uint8_t *dest, int32_t dest_size, const uint8_t *src, int32_t src_len,
                                 const char *key);

#endif
