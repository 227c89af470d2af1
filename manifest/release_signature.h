// The release signature: the short text the server publishes beside the update list (the list's
// name plus ".sig"), which ties the list's exact bytes to a release number and an expiry time
// under the publisher's ECDSA P-256 key. Lines end in "\n", in exactly this order:
//
//     fernwheel-release-signature 1
//     list-sha256 <64 lower-case hexadecimal digits: SHA-256 of the list's bytes>
//     list-size <decimal byte count of the list>
//     release <decimal release number, 1 to 2^63-1>
//     expires <decimal UTC seconds since 1970, 0 for never>
//     signature <base64 of r then s, 32 bytes each, big-endian>
//
// The signature covers the exact bytes of the five lines before its own, line ends included.
// Numbers are plain digits without a sign or leading zeros, at most 2^63-1. Anything else (other
// order, an unknown, missing or repeated line, more than 4,096 bytes, a byte after the last line
// end) makes the text malformed.
#ifndef FERNWHEEL_MANIFEST_RELEASE_SIGNATURE_H
#define FERNWHEEL_MANIFEST_RELEASE_SIGNATURE_H

#include <cstdint>

#include "platform/crypto.h"
#include "support/string_buffer.h"

const int32_t VNT_RELEASE_SIGNATURE_MAX_SIZE = 4096;

class vnt_release_signature {
public:
    uint8_t list_sha256[LUMO_SHA256_SIZE];
    int64_t list_size;
    int64_t release; // 1 or more
    int64_t expires; // UTC seconds since 1970; 0: never
    uint8_t signature[LUMO_P256_SIGNATURE_SIZE];
    uint8_t signed_digest[LUMO_SHA256_SIZE]; // SHA-256 of the five signed lines, set by read

    // Every field zero.
    vnt_release_signature();

    // Reads the whole text (length bytes, no terminating NUL needed): 1 when it is a well-formed
    // release signature, with every field set; 0 when it is malformed (fields then unspecified).
    int read(const char *text, int32_t length);
    // 1 when signature was made over signed_digest by one of the key_count public keys
    // (uncompressed P-256 points one after another), else 0.
    int is_signed_by(const uint8_t *keys, int32_t key_count) const;
    // 1 when the release has no expiry or expires after now (UTC seconds).
    int valid_at(int64_t now) const;

    // Appends the five signed lines of the fields to text.
    void write_signed_lines(lumo_string_buffer_base *text) const;
    // Appends the "signature" line of the signature field to text.
    void write_signature_line(lumo_string_buffer_base *text) const;
};

// Reads a release number record: a decimal number from 1 to 2^63-1 as the signature gives it,
// with or without one line feed after it, and nothing else. 1 with *release set, else 0.
int vnt_read_release_number(const char *text, int64_t *release);

// 1 when a list's hash text is a SHA-256: exactly 64 hexadecimal digits, of either case.
int vnt_is_sha256_text(const char *hash);

#endif
