// Arbitrary bytes as a release signature file. Checked: a text that reads writes back as exactly
// the same bytes (one text per signature, so nothing outside the grammar slips through), its
// numbers lie in their ranges, and the signature check over it runs to an answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "manifest/release_signature.h"

// A point of the curve (the public half of tests/keys/release_a.pem).
static const uint8_t test_key[LUMO_P256_PUBLIC_KEY_SIZE] = {
    0x04, 0xac, 0x9d, 0x59, 0xdb, 0x73, 0xa3, 0xdc, 0xbe, 0x55, 0x21, 0xb5, 0xa7, 0xb3, 0x38, 0x6f, 0x01,
    0x8a, 0xe4, 0x9d, 0xa7, 0xa6, 0x9d, 0xdf, 0x6f, 0xa7, 0x63, 0x34, 0x8f, 0x48, 0x90, 0x44, 0x78, 0x9c,
    0x39, 0x6f, 0x0d, 0xc1, 0x5f, 0x06, 0xf7, 0x22, 0x08, 0x23, 0x06, 0x59, 0xf8, 0x64, 0xac, 0x9f, 0xf2,
    0x42, 0x4f, 0x3b, 0xe0, 0xf0, 0xe5, 0x83, 0xbb, 0x56, 0x92, 0x32, 0x0e, 0xd4, 0xe5,
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2 * VNT_RELEASE_SIGNATURE_MAX_SIZE)
        return 0;
    vnt_release_signature signature;
    if (!signature.read(reinterpret_cast<const char *>(data), static_cast<int32_t>(size)))
        return 0;
    if (size > VNT_RELEASE_SIGNATURE_MAX_SIZE || signature.release < 1 || signature.list_size < 0 ||
        signature.expires < 0)
        abort();
    lumo_string_buffer text;
    signature.write_signed_lines(&text);
    signature.write_signature_line(&text);
    if (static_cast<size_t>(text.length) != size || memcmp(text.text(), data, size) != 0)
        abort();
    int signed_by = signature.is_signed_by(test_key, 1);
    if (signed_by != 0 && signed_by != 1)
        abort();
    return 0;
}
