/*
 * Tests lumo_trivial_crypt_block, which combines its input byte by byte with a keystream derived
 * from a text key in 32-byte frames, so a second pass with the same key restores the input. Known
 * frames for one key pin the keystream. Other tests cover the frame boundary, in-place use, that
 * each input byte changes only its own output byte, a destination too small, and the refusals. The
 * function returns the count of bytes written, or 0 when it refuses, printing an error line on
 * stdout in the cases shown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex_text.h"
#include "support/trivial_crypt.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string hex_of(const uint8_t *data, size_t count)
{
    // Room is made for the 2·count hex digits plus a terminating zero, which is then removed so
    // the string holds the digits alone.
    std::string text(2 * count + 1, '\0');
    lumo_hex_text(data, count, &text[0]);
    text.pop_back();
    return text;
}

bytes pattern(size_t count)
{
    bytes data(count);
    // Byte i is (i·37 + 11) mod 256, so the data starts 11, 48, 85 and neighbouring bytes differ.
    for (size_t i = 0; i < count; i++)
        data[i] = (uint8_t)(i * 37 + 11);
    return data;
}

// Keystream frames for the key "fernwheel" (SHA-256 of its digest text, ":", f, ":").
const char *frame0 = "805f8f1b2b24014f71348112bbd51420519302b9d499f37060c2e307d09487a4";
const char *frame1 = "fc3a8c030e5652bef0f91f5b0e9f5d548b7520ccd60b0fdd4407082424b50d0b";
const char *frame10 = "00c1a59b5d3f4f48c7922034502061df6a0a3a46e13175b687fc599c515ac050";

} // namespace

TEST(TrivialCrypt, KeystreamFramesFollowTheDigestTextAndFrameNumber)
{
    // Crypting zero bytes yields the keystream itself. 352 bytes are eleven 32-byte frames, of
    // which frames 0, 1 and 10 are checked.
    const bytes zeros(352, 0);
    bytes out(352, 0xee);
    testing::internal::CaptureStdout();
    EXPECT_EQ(lumo_trivial_crypt_block(out.data(), (int32_t)out.size(), zeros.data(), 352, "fernwheel"), 352);
    // A successful call prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(hex_of(out.data(), 32), frame0);
    EXPECT_EQ(hex_of(out.data() + 32, 32), frame1);
    EXPECT_EQ(hex_of(out.data() + 320, 32), frame10);
}

TEST(TrivialCrypt, FrameBoundaryAt32And33Bytes)
{
    const bytes zeros(33, 0);
    bytes out(33, 0xee);
    // Only src_len bytes are written, even though the destination has room for 33.
    EXPECT_EQ(lumo_trivial_crypt_block(out.data(), 33, zeros.data(), 32, "fernwheel"), 32);
    EXPECT_EQ(hex_of(out.data(), 32), frame0);
    EXPECT_EQ(out[32], 0xee); // a 32-byte input writes nothing beyond frame 0
    EXPECT_EQ(lumo_trivial_crypt_block(out.data(), 33, zeros.data(), 33, "fernwheel"), 33);
    EXPECT_EQ(hex_of(out.data(), 32), frame0);
    EXPECT_EQ(out[32], 0xfc); // byte 0 of frame 1
}

TEST(TrivialCrypt, EmptyKeyIsAValidKey)
{
    const bytes zeros(32, 0);
    bytes out(32);
    // A zero-length key is not refused: all 32 bytes are written.
    EXPECT_EQ(lumo_trivial_crypt_block(out.data(), 32, zeros.data(), 32, ""), 32);
    EXPECT_EQ(hex_of(out.data(), 32), "3b23a3be4b9752ad4220cf0e33543e7ccc80bb2858bbf26e748eabf3e5dc6e3f");
}

TEST(TrivialCrypt, TwiceGivesBackTheInputAlsoInPlace)
{
    // 1008 bytes are 31 whole frames (992 bytes) and 16 bytes of a 32nd, so a partly used last
    // frame is covered.
    const bytes plain = pattern(1008);
    bytes scrambled(1008), back(1008);
    ASSERT_EQ(lumo_trivial_crypt_block(scrambled.data(), 1008, plain.data(), 1008, "0123456789abcdef"), 1008);
    EXPECT_NE(scrambled, plain);
    ASSERT_EQ(lumo_trivial_crypt_block(back.data(), 1008, scrambled.data(), 1008, "0123456789abcdef"), 1008);
    EXPECT_EQ(back, plain);

    bytes in_place = plain;
    // Source and destination may be the same buffer; the result is the same as with separate ones.
    ASSERT_EQ(lumo_trivial_crypt_block(in_place.data(), 1008, in_place.data(), 1008, "0123456789abcdef"), 1008);
    EXPECT_EQ(in_place, scrambled);

    bytes other_key(1008);
    // A key differing only in one letter's case gives a different keystream, so the input does not
    // come back.
    lumo_trivial_crypt_block(other_key.data(), 1008, scrambled.data(), 1008, "0123456789abcdeF");
    EXPECT_NE(other_key, plain);
}

TEST(TrivialCrypt, OneChangedInputByteChangesExactlyThatOutputByte)
{
    const bytes plain = pattern(100);
    bytes base(100), changed_out(100);
    lumo_trivial_crypt_block(base.data(), 100, plain.data(), 100, "key");
    // Positions 31, 32 and 33 sit on both sides of the first frame boundary; 0 and 99 are the two
    // ends.
    for (size_t position : {0, 31, 32, 33, 99}) {
        bytes changed = plain;
        changed[position] ^= 0x5a;
        lumo_trivial_crypt_block(changed_out.data(), 100, changed.data(), 100, "key");
        for (size_t k = 0; k < 100; k++)
            EXPECT_EQ(changed_out[k] != base[k], k == position) << "change at " << position << ", byte " << k;
        EXPECT_EQ(changed_out[position] ^ base[position], 0x5a);
    }
}

TEST(TrivialCrypt, DestinationTooSmallKeepsTheBytesThatFitted)
{
    const bytes plain = pattern(20);
    bytes full(20), out(20, 0xee);
    lumo_trivial_crypt_block(full.data(), 20, plain.data(), 20, "key");
    testing::internal::CaptureStdout();
    // The bytes that fit are still written and the rest of out is untouched, yet the call returns
    // 0 as a refusal.
    EXPECT_EQ(lumo_trivial_crypt_block(out.data(), 10, plain.data(), 20, "key"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error in lumo_trivial_crypt_block(), out of space in dest, dest size was only 10.\n");
    EXPECT_EQ(bytes(out.begin(), out.begin() + 10), bytes(full.begin(), full.begin() + 10));
    EXPECT_EQ(bytes(out.begin() + 10, out.end()), bytes(10, 0xee));
}

TEST(TrivialCrypt, RefusalsAndEmptyInputs)
{
    const bytes plain = pattern(8);
    bytes out(8, 0xee);
    struct refusal {
        uint8_t *dest;
        int32_t dest_size;
        const uint8_t *src;
        int32_t src_len;
        const char *key;
        const char *output;
    };
    // The key is checked before src, so with both null the key is reported. A zero src_len returns
    // 0 silently whatever the destination. -1 is silent when there is room but is reported as out
    // of space against size 0, and a null destination is reported as size 0.
    const refusal cases[] = {
        {out.data(), 8, plain.data(), 8, nullptr, "Error in lumo_trivial_crypt_block(), NULL key.\n"},
        {out.data(), 8, nullptr, 8, "key", "Error in lumo_trivial_crypt_block(), NULL src.\n"},
        {out.data(), 8, nullptr, 8, nullptr, "Error in lumo_trivial_crypt_block(), NULL key.\n"},
        {out.data(), 8, plain.data(), 0, "key", ""},
        {out.data(), 0, plain.data(), 0, "key", ""},
        {out.data(), 8, plain.data(), -1, "key", ""},
        {out.data(), 0, plain.data(), -1, "key",
         "Error in lumo_trivial_crypt_block(), out of space in dest, dest size was only 0.\n"},
        {nullptr, 8, plain.data(), 8, "key", // a null destination has no room
         "Error in lumo_trivial_crypt_block(), out of space in dest, dest size was only 0.\n"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.output);
        testing::internal::CaptureStdout();
        EXPECT_EQ(lumo_trivial_crypt_block(c.dest, c.dest_size, c.src, c.src_len, c.key), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        // No refused call may write into out.
        EXPECT_EQ(out, bytes(8, 0xee));
    }
}
