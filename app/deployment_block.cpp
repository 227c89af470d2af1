#include "app/deployment_block.h"

#include "support/hex_text.h"
#include "support/string_buffer.h"
#include "support/trivial_crypt.h"

int vnt_unscramble_deployment_block(const unsigned char *block, unsigned char *payload)
{
    lumo_heap_string_buffer key(LUMO_STRING_BUFFER_CAPACITY);
    // Written straight into the buffer, so that no other copy of the key text is left behind.
    lumo_hex_text(block, VNT_DEPLOYMENT_KEY_SIZE, key.data);
    key.length = 2 * VNT_DEPLOYMENT_KEY_SIZE;
    lumo_trivial_crypt_block(payload, VNT_DEPLOYMENT_PAYLOAD_SIZE, block + VNT_DEPLOYMENT_KEY_SIZE,
                             VNT_DEPLOYMENT_PAYLOAD_SIZE, key.text());
    for (int i = 0; i < VNT_DEPLOYMENT_CHECK_SIZE; i++) {
        if (payload[i] != 0)
            return 0;
    }
    payload[VNT_DEPLOYMENT_ROOT_OFFSET - 1] = 0;
    payload[VNT_DEPLOYMENT_LIST_OFFSET - 1] = 0;
    payload[VNT_DEPLOYMENT_PAYLOAD_SIZE - 1] = 0;
    return 1;
}
