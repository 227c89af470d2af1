/*
 * Parses and writes the release signature text that the header lays out. A strict reader walks the
 * text from front to back, and each step consumes an exact literal, a line, a number or a digest,
 * failing at the first mismatch. read fills the fields, then hashes the bytes up to the end of the
 * expires line into signed_digest, which is_signed_by later checks against the keys. The two
 * writers produce those same lines in the same order. vnt_read_release_number reuses the number
 * reader for a bare release record.
 */
#include "manifest/release_signature.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/base64.h"
#include "support/hex_text.h"

static const int64_t LARGEST_NUMBER = INT64_MAX;
static const int32_t LONGEST_NUMBER = 19; // digits of 2^63-1

// Capitals are refused, so the digest line has only one spelling.
static int lower_hex_value(char c) { return c >= 'A' && c <= 'F' ? -1 : lumo_hex_digit_value(c); }

// A strict reader over the text: each step takes an exact piece or fails.
struct signature_text_reader {
    const char *at;
    const char *end;

    int take(const char *expected)
    {
        size_t length = strlen(expected);
        // Compares only within the bytes left, so a literal longer than the rest fails instead of
        // reading past end.
        if ((size_t)(end - at) < length || memcmp(at, expected, length) != 0)
            return 0;
        at += length;
        return 1;
    }
    // The characters up to the next line feed (taken with it): their length, or -1 without one.
    int32_t take_line_rest(const char **start)
    {
        const char *line_end = static_cast<const char *>(memchr(at, '\n', (size_t)(end - at)));
        if (!line_end)
            return -1;
        *start = at;
        int32_t length = (int32_t)(line_end - at);
        at = line_end + 1;
        return length;
    }
    // A decimal number from smallest to 2^63-1, then the line feed.
    int take_number(int64_t smallest, int64_t *number)
    {
        const char *digits;
        int32_t length = take_line_rest(&digits);
        // Refuses an empty field, more than 19 digits, and a leading zero such as "007"; "0" alone
        // passes.
        if (length < 1 || length > LONGEST_NUMBER || (length > 1 && digits[0] == '0'))
            return 0;
        int64_t value = 0;
        for (int32_t i = 0; i < length; i++) {
            int digit = digits[i] - '0';
            // A sign or other non-digit falls outside 0 to 9. The bound keeps value*10+digit
            // within 2^63-1: for "9223372036854775808" the last step has value 922337203685477580,
            // above (2^63-1-8)/10 = 922337203685477579, so it fails.
            if (digit < 0 || digit > 9 || value > (LARGEST_NUMBER - digit) / 10)
                return 0;
            value = value * 10 + digit;
        }
        *number = value;
        // *number is set even when it is below smallest, so a release line of "0" stores 0 and
        // still fails.
        return value >= smallest;
    }
    // 64 lower-case hexadecimal digits, then the line feed.
    int take_digest(uint8_t digest[LUMO_SHA256_SIZE])
    {
        const char *digits;
        // Exactly 64 characters before the line feed; fewer or more fail.
        if (take_line_rest(&digits) != 2 * LUMO_SHA256_SIZE)
            return 0;
        for (int32_t i = 0; i < LUMO_SHA256_SIZE; i++) {
            int high = lower_hex_value(digits[2 * i]), low = lower_hex_value(digits[2 * i + 1]);
            if (high < 0 || low < 0)
                return 0;
            digest[i] = (uint8_t)(high * 16 + low);
        }
        return 1;
    }
};

vnt_release_signature::vnt_release_signature()
    : list_sha256(), list_size(0), release(0), expires(0), signature(), signed_digest()
{
}

int vnt_release_signature::read(const char *text, int32_t length)
{
    if (length < 0 || length > VNT_RELEASE_SIGNATURE_MAX_SIZE)
        return 0;
    signature_text_reader reader = {text, text + length};
    if (!reader.take("fernwheel-release-signature 1\n") || !reader.take("list-sha256 ") ||
        !reader.take_digest(list_sha256) || !reader.take("list-size ") || !reader.take_number(0, &list_size) ||
        !reader.take("release ") || !reader.take_number(1, &release) || !reader.take("expires ") ||
        !reader.take_number(0, &expires))
        return 0;
    // The signed bytes end here, after the expires line feed; the signature line is not part of
    // them.
    size_t signed_length = (size_t)(reader.at - text);
    const char *encoded;
    int32_t encoded_length;
    // The final check refuses any byte after the signature line's line feed.
    if (!reader.take("signature ") || (encoded_length = reader.take_line_rest(&encoded)) < 0 ||
        !lumo_base64_decode_exact(encoded, (size_t)encoded_length, signature, sizeof signature) ||
        reader.at != reader.end)
        return 0;
    return lumo_sha256(text, signed_length, signed_digest);
}

int vnt_release_signature::is_signed_by(const uint8_t *keys, int32_t key_count) const
{
    return lumo_p256_signature_matches(signed_digest, signature, keys, key_count);
}

// An expiry equal to now already counts as expired.
int vnt_release_signature::valid_at(int64_t now) const { return expires == 0 || expires > now; }

void vnt_release_signature::write_signed_lines(lumo_string_buffer_base *text) const
{
    char digest_text[2 * LUMO_SHA256_SIZE + 1];
    lumo_hex_text(list_sha256, sizeof list_sha256, digest_text);
    char scratch[1024];
    snprintf(scratch, sizeof scratch, "list-size %" PRId64 "\nrelease %" PRId64 "\nexpires %" PRId64 "\n", list_size,
             release, expires);
    text->append("fernwheel-release-signature 1\nlist-sha256 ").append(digest_text).append("\n").append(scratch);
}

void vnt_release_signature::write_signature_line(lumo_string_buffer_base *text) const
{
    // Twice the signature size leaves room for its base64 text, four characters per three bytes,
    // and the terminating NUL.
    char encoded[LUMO_P256_SIGNATURE_SIZE * 2];
    lumo_base64_encode(signature, sizeof signature, encoded);
    text->append("signature ").append(encoded).append("\n");
}

int vnt_read_release_number(const char *text, int64_t *release)
{
    // Copied so that the line feed take_number needs can be added; a text already ending in one
    // gets none, so "12\n\n" fails on the extra byte.
    std::string line = text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    signature_text_reader reader = {line.data(), line.data() + line.size()};
    return reader.take_number(1, release) && reader.at == reader.end;
}

int vnt_is_sha256_text(const char *hash)
{
    int32_t length = 0;
    // Stops at a 65th character without reading further; either letter case passes here, unlike
    // the digest line.
    for (; hash[length]; length++)
        if (length == 2 * LUMO_SHA256_SIZE || lumo_hex_digit_value(hash[length]) < 0)
            return 0;
    return length == 2 * LUMO_SHA256_SIZE;
}
