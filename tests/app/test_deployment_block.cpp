// Reading the deployment block: the zero check, and texts that always end inside their slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/deployment_block.h"
#include "support/hex_text.h"
#include "support/trivial_crypt.h"

namespace {

// The three texts of a deployment payload; each is copied into its own slot of the payload.
struct block_texts {
    std::string host, root, list;
};

// A block as the build makes it: key material, then the payload scrambled under its key text.
// Texts are copied without their zero byte, so one as long as its slot fills it completely.
void make_block(unsigned char *block, const unsigned char *key_material, const block_texts &texts)
{
    // Zero-filled, so a text shorter than its slot is followed by zero bytes.
    unsigned char payload[VNT_DEPLOYMENT_PAYLOAD_SIZE] = {};
    memcpy(payload + VNT_DEPLOYMENT_HOST_OFFSET, texts.host.data(), texts.host.size());
    memcpy(payload + VNT_DEPLOYMENT_ROOT_OFFSET, texts.root.data(), texts.root.size());
    memcpy(payload + VNT_DEPLOYMENT_LIST_OFFSET, texts.list.data(), texts.list.size());
    memcpy(block, key_material, VNT_DEPLOYMENT_KEY_SIZE);
    // Two hex characters per key byte, plus the NUL.
    char key_text[2 * VNT_DEPLOYMENT_KEY_SIZE + 1];
    lumo_hex_text(key_material, VNT_DEPLOYMENT_KEY_SIZE, key_text);
    // A failed ASSERT in a void helper only leaves make_block; the calling test goes on with
    // whatever block was built.
    ASSERT_EQ(VNT_DEPLOYMENT_PAYLOAD_SIZE,
              lumo_trivial_crypt_block(block + VNT_DEPLOYMENT_KEY_SIZE, VNT_DEPLOYMENT_PAYLOAD_SIZE, payload,
                                       VNT_DEPLOYMENT_PAYLOAD_SIZE, key_text));
}

// Reads a slot as a C string, so it stops at the first zero byte in the payload.
const char *text_at(const unsigned char *payload, int offset) { return reinterpret_cast<const char *>(payload + offset); }

const unsigned char KEY_MATERIAL[VNT_DEPLOYMENT_KEY_SIZE] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(DeploymentBlock, UnscramblesTheTextsUnderItsOwnKeyMaterial)
{
    unsigned char block[VNT_DEPLOYMENT_BLOCK_SIZE];
    make_block(block, KEY_MATERIAL, {"updates.example.org", "/vantro", "update_list.gz"});
    unsigned char payload[VNT_DEPLOYMENT_PAYLOAD_SIZE];
    ASSERT_EQ(1, vnt_unscramble_deployment_block(block, payload));
    // Texts shorter than their slots come back whole.
    EXPECT_STREQ("updates.example.org", text_at(payload, VNT_DEPLOYMENT_HOST_OFFSET));
    EXPECT_STREQ("/vantro", text_at(payload, VNT_DEPLOYMENT_ROOT_OFFSET));
    EXPECT_STREQ("update_list.gz", text_at(payload, VNT_DEPLOYMENT_LIST_OFFSET));
}

TEST(DeploymentBlock, OtherKeyMaterialFailsTheZeroCheck)
{
    unsigned char block[VNT_DEPLOYMENT_BLOCK_SIZE];
    make_block(block, KEY_MATERIAL, {"updates.example.org", "/vantro", "update_list.gz"});
    // Flipping one bit of the key material changes the key text, so the payload unscrambles to
    // other bytes and the reader is expected to refuse it with 0.
    block[0] ^= 1;
    unsigned char payload[VNT_DEPLOYMENT_PAYLOAD_SIZE];
    EXPECT_EQ(0, vnt_unscramble_deployment_block(block, payload));
}

TEST(DeploymentBlock, TextsThatFillTheirSlotsAreCutInsideThem)
{
    // Each text exactly fills its slot, leaving no zero byte after it.
    const block_texts full = {std::string(VNT_DEPLOYMENT_HOST_SIZE, 'h'), std::string(VNT_DEPLOYMENT_ROOT_SIZE, 'r'),
                              std::string(VNT_DEPLOYMENT_LIST_SIZE, 'l')};
    unsigned char block[VNT_DEPLOYMENT_BLOCK_SIZE];
    make_block(block, KEY_MATERIAL, full);
    unsigned char payload[VNT_DEPLOYMENT_PAYLOAD_SIZE];
    ASSERT_EQ(1, vnt_unscramble_deployment_block(block, payload));
    // The reader keeps one character fewer than the slot. Since each text repeats one letter,
    // substr(1) is exactly its first size - 1 characters.
    EXPECT_EQ(full.host.substr(1), text_at(payload, VNT_DEPLOYMENT_HOST_OFFSET));
    EXPECT_EQ(full.root.substr(1), text_at(payload, VNT_DEPLOYMENT_ROOT_OFFSET));
    EXPECT_EQ(full.list.substr(1), text_at(payload, VNT_DEPLOYMENT_LIST_OFFSET));
}

} // namespace
