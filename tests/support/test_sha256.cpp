/*
 * Checks the SHA-256 routines against published digests. Each message is hashed in one update and
 * again fed in small pieces, so a digest never depends on how the input is split across update
 * calls. The helper keeps the order the context needs (init, then updates, then final) and turns
 * the digest into hex text. The last test looks inside the context after one update, to pin how
 * the byte count is split between whole compressed blocks and bytes still pending.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/hex_text.h"
#include "support/sha256.h"

namespace {

// Hashes text fed in pieces of piece_size bytes (0: one update with everything).
std::string sha256_hex(const std::string &text, size_t piece_size = 0)
{
    lumo_sha256_context context;
    lumo_sha256_init(&context);
    // A piece size one larger than the text makes the loop below run once with all of it. For
    // empty text the loop never runs, and final alone produces the digest.
    if (piece_size == 0)
        piece_size = text.size() + 1;
    // The last piece is cut to what is left: 10 bytes in pieces of 7 are fed as 7, then min(7, 3)
    // = 3.
    for (size_t at = 0; at < text.size(); at += piece_size)
        lumo_sha256_update(&context, text.data() + at, std::min(piece_size, text.size() - at));
    uint8_t digest[LUMO_SHA256_DIGEST_SIZE];
    lumo_sha256_final(&context, digest);
    // Two hex digits per digest byte, and one more byte for the terminating zero that the return
    // statement needs to build the string.
    char hex[2 * LUMO_SHA256_DIGEST_SIZE + 1];
    lumo_hex_text(digest, sizeof digest, hex);
    return hex;
}

struct vector_case {
    std::string message;
    const char *digest;
};

} // namespace

TEST(Sha256, PublishedVectorsAndPaddingBoundaries)
{
    const vector_case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // Around the point where the length no longer fits the last block.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    // Each message goes in whole, then one byte at a time, then in pieces of 7. Since 7 does not
    // divide the 64-byte block size, the pieces straddle block boundaries at varying points.
    for (const vector_case &c : cases) {
        // The trace shows the message length, which is what tells the repeated-letter cases apart
        // when one fails.
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(sha256_hex(c.message), c.digest);
        EXPECT_EQ(sha256_hex(c.message, 1), c.digest);
        EXPECT_EQ(sha256_hex(c.message, 7), c.digest);
    }
}

TEST(Sha256, OneMillionLettersInUnevenPieces)
{
    // A million bytes span many blocks. Pieces of 1000 divide it evenly, while 333 leaves a final
    // piece of one byte (3003 × 333 = 999999).
    const std::string million(1000000, 'a');
    const char *expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    EXPECT_EQ(sha256_hex(million), expected);
    EXPECT_EQ(sha256_hex(million, 1000), expected);
    EXPECT_EQ(sha256_hex(million, 333), expected);
}

TEST(Sha256, CountsAreKeptAsLowAndHighWords)
{
    lumo_sha256_context context;
    lumo_sha256_init(&context);
    const std::string text(130, 'x');
    lumo_sha256_update(&context, text.data(), text.size());
    // 130 bytes make two whole 64-byte blocks (128 bytes compressed) and 2 bytes still pending.
    // The second word of each count holds the high part, which is zero at such sizes.
    EXPECT_EQ(context.compressed_count[0], 128u);
    EXPECT_EQ(context.compressed_count[1], 0u);
    EXPECT_EQ(context.pending_count[0], 2u);
    EXPECT_EQ(context.pending_count[1], 0u);
}
