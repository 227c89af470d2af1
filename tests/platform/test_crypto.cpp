/*
 * Exercises the library's SHA-256, both in one call and through a hasher fed piece by piece, and
 * its P-256 signature check against a set of public keys. The hasher must be started with begin
 * before add and finish will succeed, and each finish closes the run until the next begin. The
 * signature cases start from one known good digest, signature and key, and change a single hex
 * digit or swap halves to make each failing variant. matches turns the hex strings into bytes and
 * passes the key count, so several keys can be checked in one call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.h"
#include "common/hex_bytes.h"

namespace {

// Made with the openssl command: two P-256 keys, and key A's signature of SHA-256("fernwheel").
const std::string key_a = "04c796895fe3956ce28906ad81901fc2ce4c743add6a60ddff33ad5411d61efc291ce3f6ff1a28e9f0723c5b07fb0855"
                          "33ebddd659c85cf93f72fef3d91f95b591";
const std::string key_b = "04cbce490f42cc85cb166761459e70f8d6577383a17e74d83b8dbe55f9e15ebd22b3bc904166f5d9cbf1e94628878f0a"
                          "aaef28e444c357c635930e191e14281240";
const std::string message_digest = "d5431e0993827ae16ff8d78768d71f89848fb4cd6a23b1f6d9964b7282fb5b48";
// The signature is r followed by s, 64 hex digits (32 bytes) each; the cases below cut and swap it
// at offset 64.
const std::string signature_a = "d7c053f27588af5fe93b728092464a3843958bbe2f64aeddd8f4eddd24762a2b"
                                "61092e3b4bdff168957ede2dc337ec2639eb6b656313ad53cc801aec20f9ca45";
// The order of the curve's group: s may not reach it.
const std::string group_order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

int matches(const std::string &digest, const std::string &signature, const std::string &keys)
{
    std::vector<uint8_t> d = bytes_of(digest), s = bytes_of(signature), k = bytes_of(keys);
    // The key count comes from integer division of the key bytes, so an empty key string gives a
    // count of 0 and two joined keys give 2.
    return lumo_p256_signature_matches(d.data(), s.data(), k.data(), (int32_t)(k.size() / LUMO_P256_PUBLIC_KEY_SIZE));
}

std::string sha256_in_pieces(const std::string &text, size_t piece)
{
    lumo_sha256_hasher hasher;
    EXPECT_EQ(hasher.begin(), 1);
    // The last add gets only what is left: a million bytes in pieces of 63 make 15873 full pieces
    // and one of a single byte.
    for (size_t at = 0; at < text.size(); at += piece)
        EXPECT_EQ(hasher.add(text.data() + at, std::min(piece, text.size() - at)), 1);
    uint8_t digest[LUMO_SHA256_SIZE];
    EXPECT_EQ(hasher.finish(digest), 1);
    return hex_of(digest, sizeof digest);
}

} // namespace

TEST(Crypto, Sha256InAnyPiecesGivesThePublishedDigests)
{
    const std::string million_a(1000000, 'a');
    // 63, 64 and 65 sit on either side of SHA-256's 64-byte block, so a piece may end just before,
    // on, or just after a block boundary.
    for (size_t piece : {1, 63, 64, 65, 4096, 1000000}) {
        EXPECT_EQ(sha256_in_pieces("abc", piece), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        EXPECT_EQ(sha256_in_pieces(million_a, piece), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    }
    uint8_t digest[LUMO_SHA256_SIZE];
    ASSERT_EQ(lumo_sha256("fernwheel", 9, digest), 1);
    EXPECT_EQ(hex_of(digest, sizeof digest), message_digest);
    // A zero length still yields a full digest, the digest of no bytes at all.
    ASSERT_EQ(lumo_sha256("", 0, digest), 1);
    EXPECT_EQ(hex_of(digest, sizeof digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, HasherNeedsBeginAndStartsOverOnBegin)
{
    lumo_sha256_hasher hasher;
    uint8_t digest[LUMO_SHA256_SIZE];
    // Before begin the hasher refuses both add and finish with 0.
    EXPECT_EQ(hasher.add("x", 1), 0);
    EXPECT_EQ(hasher.finish(digest), 0);
    ASSERT_EQ(hasher.begin(), 1);
    ASSERT_EQ(hasher.add("dropped", 7), 1);
    // A second begin throws away the bytes added so far, so the digest below is that of "abc"
    // alone.
    ASSERT_EQ(hasher.begin(), 1);
    ASSERT_EQ(hasher.add("abc", 3), 1);
    ASSERT_EQ(hasher.finish(digest), 1);
    EXPECT_EQ(hex_of(digest, sizeof digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Once finished, the hasher gives no second digest until begin is called again.
    EXPECT_EQ(hasher.finish(digest), 0);
}

TEST(Crypto, SignatureMatchesOnlyItsKeyItsDigestAndAValidPair)
{
    struct signature_case {
        const char *what;
        std::string digest, signature, keys;
        int expected;
    };
    std::string other_digest = message_digest;
    // The digest ends in '8', so writing '9' over its last digit always changes it.
    other_digest[63] = '9';
    std::string other_r = signature_a;
    // Digit 10 is flipped between '0' and '1', which changes r whatever its digit was.
    other_r[10] = other_r[10] == '0' ? '1' : '0';
    std::string not_a_point = key_a;
    // Digit 129 is the last of the 130-digit key; flipping it as above changes only the y
    // coordinate, which the case below counts as a key off the curve.
    not_a_point[129] = not_a_point[129] == '0' ? '1' : '0';
    // A set matches when any of its keys verifies the signature, in either order; a bad key
    // earlier in the set is passed over rather than failing the whole set.
    const signature_case cases[] = {
        {"its key", message_digest, signature_a, key_a, 1},
        {"its key second in the set", message_digest, signature_a, key_b + key_a, 1},
        {"its key first in the set", message_digest, signature_a, key_a + key_b, 1},
        {"another key", message_digest, signature_a, key_b, 0},
        {"no key", message_digest, signature_a, "", 0},
        {"another digest", other_digest, signature_a, key_a, 0},
        {"another r", message_digest, other_r, key_a, 0},
        {"r and s swapped", message_digest, signature_a.substr(64) + signature_a.substr(0, 64), key_a, 0},
        {"zero r", message_digest, std::string(64, '0') + signature_a.substr(64), key_a, 0},
        {"zero s", message_digest, signature_a.substr(0, 64) + std::string(64, '0'), key_a, 0},
        {"s at the group order", message_digest, signature_a.substr(0, 64) + group_order, key_a, 0},
        {"all ones", message_digest, std::string(128, 'f'), key_a, 0},
        {"key off the curve", message_digest, signature_a, not_a_point, 0},
        {"key off the curve before the right one", message_digest, signature_a, not_a_point + key_a, 1},
        {"compressed-point marker", message_digest, signature_a, "02" + key_a.substr(2), 0},
    };
    for (const signature_case &c : cases)
        EXPECT_EQ(matches(c.digest, c.signature, c.keys), c.expected) << c.what;
}
