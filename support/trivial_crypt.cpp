/*
 * Scrambles by XOR with a SHA-256 keystream. The key's digest is turned into hex text once, and at
 * each 32-byte boundary a fresh 32-byte frame is hashed from that text and a counter. Every
 * failure goes through log_crypt_error, which prefixes the function name.
 */
#include "support/trivial_crypt.h"

#include <cstdio>
#include <cstring>

#include "support/hex_text.h"
#include "support/log.h"
#include "support/sha256.h"
#include "support/string_buffer.h"

static void log_crypt_error(const char *explanation)
{
    lumo_string_buffer message;
    message.append("Error in lumo_trivial_crypt_block(), ").append(explanation);
    lumo_log(message.text(), LUMO_LOG_SURVIVABLE, LUMO_SOURCE_SUPPORT);
}

static void log_out_of_space(int32_t dest_size)
{
    char scratch[1024];
    snprintf(scratch, sizeof scratch, "out of space in dest, dest size was only %d.", (int)dest_size);
    log_crypt_error(scratch);
}

static void sha256_of(const void *bytes, size_t length, uint8_t digest[LUMO_SHA256_DIGEST_SIZE])
{
    lumo_sha256_context context;
    lumo_sha256_init(&context);
    lumo_sha256_update(&context, bytes, length);
    lumo_sha256_final(&context, digest);
}

int32_t lumo_trivial_crypt_block(uint8_t *dest, int32_t dest_size, const uint8_t *src, int32_t src_len,
                                 const char *key)
{
    if (key == nullptr) {
        log_crypt_error("NULL key.");
        return 0;
    }
    if (src == nullptr) {
        log_crypt_error("NULL src.");
        return 0;
    }
    // A null destination has no room at all.
    int32_t room = dest == nullptr ? 0 : dest_size;
    if (src_len <= 0) {
        if (src_len < 0 && room <= 0)
            log_out_of_space(room);
        return 0;
    }

    uint8_t digest[LUMO_SHA256_DIGEST_SIZE];
    char digest_text[2 * LUMO_SHA256_DIGEST_SIZE + 1];
    // strlen stops at the key's NUL, so an empty key hashes zero bytes.
    sha256_of(key, strlen(key), digest);
    lumo_hex_text(digest, sizeof digest, digest_text);

    char frame_text[1024];
    uint8_t frame[LUMO_SHA256_DIGEST_SIZE];
    int32_t frame_index = 0;
    for (int32_t k = 0; k < src_len; k++) {
        // k = 0 hashes "D:0:" and k = 32 hashes "D:1:"; byte 40 then uses byte 8 of frame 1.
        if (k % LUMO_SHA256_DIGEST_SIZE == 0) {
            if (frame_index == INT32_MAX) {
                log_crypt_error("frame index overflow.  Bailing.");
                return 0;
            }
            int length = snprintf(frame_text, sizeof frame_text, "%s:%d:", digest_text, (int)frame_index);
            sha256_of(frame_text, (size_t)length, frame);
            frame_index++;
        }
        // Checked per byte, after the frame is made: with dest_size 10 and src_len 20, bytes 0 to
        // 9 are written before the call returns 0.
        if (k >= room) {
            log_out_of_space(room);
            return 0;
        }
        // Byte k is read before it is written, so scrambling in place works.
        dest[k] = src[k] ^ frame[k % LUMO_SHA256_DIGEST_SIZE];
    }
    return src_len;
}
