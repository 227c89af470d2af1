/*
 * Checks vnt_release_signature against one fixed signed text. read must take the five signed lines
 * and the one signature line in exactly this form, store every field, and give the same bytes back
 * through write_signed_lines followed by write_signature_line. Variants made by changed() probe
 * the strict grammar, the length bound and is_signed_by, which must fail once any signed byte or
 * signature byte changes. valid_at, vnt_read_release_number and vnt_is_sha256_text are tested on
 * their own ranges.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/release_signature.h"
#include "common/hex_bytes.h"

namespace {

// Signed with tests/keys/release_a.pem.
const std::string signed_lines = "fernwheel-release-signature 1\n"
                                 "list-sha256 5d41402abc4b2a76b9719d911017c592aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
                                 "list-size 1234\n"
                                 "release 1765600000\n"
                                 "expires 0\n";
// The signature line is kept apart from signed_lines because signed_digest covers the signed lines
// alone, as the first test checks against SHA-256 of signed_lines.
const std::string signature_line =
    "signature jMHtMsiv2F1yaYyPAeU1VarNhjf6O0pIeE/Ba1jhdfVw34NoLEl9ScN73SJQuLNwnVgQGsP2eYSN3Vzu4vM1UQ==\n";
const std::string good = signed_lines + signature_line;

// The public halves of tests/keys/release_a.pem and release_b.pem.
const std::string key_a = "04ac9d59db73a3dcbe5521b5a7b3386f018ae49da7a69ddf6fa763348f489044789c396f0dc15f06f72208230659f"
                          "864ac9ff2424f3be0f0e583bb5692320ed4e5";
// Each key is 130 hex digits, so 65 bytes; bytes_of(key_b + key_a) therefore lays two keys end to
// end for is_signed_by(..., 2).
const std::string key_b = "04bc4265ab5041a6ead6f38a63a561b3a842388b3c9f37668b1c8c924cd536bcea4fe05f72c5b76fae5c9b238765b5"
                          "25ed80e2996fb9fcb0d3278ae87a096ec5bb";

// good with the first occurrence of from replaced by to.
std::string changed(const std::string &from, const std::string &to)
{
    std::string text = good;
    // Only the first match is replaced, so a short fragment picks one spot: "aaaa\n" is the end of
    // the list-sha256 line, the first line ending in four a's.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

int reads(const std::string &text)
{
    vnt_release_signature signature;
    // The length is passed explicitly, so a text holding a NUL byte reaches read whole.
    return signature.read(text.data(), (int32_t)text.size());
}

std::string written(const vnt_release_signature &signature)
{
    lumo_string_buffer text;
    // Signed lines are written before the signature line, the order read demands, so the result
    // can be compared with the input byte for byte.
    signature.write_signed_lines(&text);
    signature.write_signature_line(&text);
    return text.text();
}

} // namespace

TEST(ReleaseSignature, ReadsEveryFieldAndWritesTheSameText)
{
    vnt_release_signature signature;
    ASSERT_EQ(signature.read(good.data(), (int32_t)good.size()), 1);
    // 32 digest bytes become 64 hex digits plus the terminating NUL.
    char hex[65];
    lumo_hex_text(signature.list_sha256, 32, hex);
    EXPECT_STREQ(hex, "5d41402abc4b2a76b9719d911017c592aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    EXPECT_EQ(signature.list_size, 1234);
    EXPECT_EQ(signature.release, 1765600000);
    EXPECT_EQ(signature.expires, 0);
    // signed_digest must equal SHA-256 of exactly the signed lines, their line feeds included and
    // the signature line excluded.
    uint8_t digest[LUMO_SHA256_SIZE];
    ASSERT_EQ(lumo_sha256(signed_lines.data(), signed_lines.size(), digest), 1);
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + 32),
              std::vector<uint8_t>(signature.signed_digest, signature.signed_digest + 32));
    // Writing back the parsed fields yields good unchanged, so nothing is normalised between read
    // and write.
    EXPECT_EQ(written(signature), good);
}

TEST(ReleaseSignature, AcceptsTheNumbersAtTheEndsOfTheirRanges)
{
    // Lowest and highest accepted values: list-size and expires may be 0, release must be at least
    // 1 (release 0 is refused below), and all three reach INT64_MAX, 9223372036854775807.
    const std::string texts[] = {
        changed("list-size 1234", "list-size 0"),
        changed("list-size 1234", "list-size 9223372036854775807"),
        changed("release 1765600000", "release 1"),
        changed("release 1765600000", "release 9223372036854775807"),
        changed("expires 0", "expires 9223372036854775807"),
    };
    for (const std::string &text : texts) {
        vnt_release_signature signature;
        EXPECT_EQ(signature.read(text.data(), (int32_t)text.size()), 1) << text;
        EXPECT_EQ(written(signature), text);
    }
}

TEST(ReleaseSignature, RefusesEveryOtherText)
{
    struct refused_case {
        const char *what;
        std::string text;
    };
    const std::string a64(64, 'a');
    // Only read's result is checked, not a reason; the last case pads the list size with zeros
    // until the whole text is exactly 4,097 bytes.
    const refused_case cases[] = {
        {"empty", ""},
        {"signed lines only", signed_lines},
        {"other version", changed("signature 1", "signature 2")},
        {"other first word", changed("fernwheel-release-signature", "fernwheel-release-signatures")},
        {"lines swapped", changed("release 1765600000\nexpires 0\n", "expires 0\nrelease 1765600000\n")},
        {"unknown line", changed("list-size", "comment x\nlist-size")},
        {"missing line", changed("expires 0\n", "")},
        {"repeated line", changed("release 1765600000\n", "release 1765600000\nrelease 1765600000\n")},
        {"second signature line", good + signature_line},
        {"byte after the end", good + "\n"},
        {"no last line feed", good.substr(0, good.size() - 1)},
        {"carriage return", changed("expires 0\n", "expires 0\r\n")},
        {"two blanks", changed("release ", "release  ")},
        {"tab for blank", changed("release ", "release\t")},
        {"upper-case hash", changed("5d41402abc", "5D41402ABC")},
        {"short hash", changed("aaaa\n", "aaa\n")},
        {"long hash", changed("aaaa\n", "aaaaa\n")},
        {"hash not hex", changed("5d41", "5g41")},
        {"negative release", changed("release 1765600000", "release -1765600000")},
        {"release with plus", changed("release 1765600000", "release +1765600000")},
        {"release 0", changed("release 1765600000", "release 0")},
        {"20-digit release", changed("release 1765600000", "release 10000000000000000000")},
        {"release 2^63", changed("release 1765600000", "release 9223372036854775808")},
        {"leading zero", changed("release 1765600000", "release 01765600000")},
        {"empty number", changed("list-size 1234", "list-size ")},
        {"number with blank", changed("list-size 1234", "list-size 1234 ")},
        {"hex number", changed("list-size 1234", "list-size 0x4d2")},
        {"negative expiry", changed("expires 0", "expires -1")},
        {"base64 without padding", changed("UQ==", "UQ")},
        {"base64 cut", changed("UQ==", "==")},
        {"base64 too long", changed("UQ==", "UQAA")},
        {"base64 bad character", changed("jMHt", "jM.t")},
        {"base64 URL alphabet", changed("Ba1j", "Ba_j")},
        {"base64 padding inside", changed("jMHt", "jM==")},
        {"base64 unused bits set", changed("UQ==", "UR==")},
        {"base64 with blank", changed("jMHt", "jM Ht")},
        {"empty signature", changed(signature_line, "signature \n")},
        {"NUL byte", changed("expires 0", std::string("expires 0\0", 10))},
        {"4,097 bytes", changed("list-size 1234", "list-size 1234" + std::string(4097 - good.size(), '0'))},
    };
    for (const refused_case &c : cases)
        EXPECT_EQ(reads(c.text), 0) << c.what;
}

TEST(ReleaseSignature, LengthIsBoundedBeforeAnythingIsRead)
{
    vnt_release_signature signature;
    // good reads with its own size, so good.size() is within the bound and MAX_SIZE + 1 runs past
    // good's bytes; read must refuse on the length before it reads any byte.
    EXPECT_EQ(signature.read(good.data(), -1), 0);
    EXPECT_EQ(signature.read(good.data(), VNT_RELEASE_SIGNATURE_MAX_SIZE + 1), 0);
}

TEST(ReleaseSignature, SignedByItsKeyOnlyAndOverTheExactLines)
{
    // Keys are given as a list laid end to end; both holds key_b first, so a match in the second
    // place must count.
    std::vector<uint8_t> a = bytes_of(key_a), b = bytes_of(key_b), both = bytes_of(key_b + key_a);
    vnt_release_signature signature;
    ASSERT_EQ(signature.read(good.data(), (int32_t)good.size()), 1);
    EXPECT_EQ(signature.is_signed_by(a.data(), 1), 1);
    EXPECT_EQ(signature.is_signed_by(both.data(), 2), 1);
    EXPECT_EQ(signature.is_signed_by(b.data(), 1), 0);
    // A key count of 0 gives 0 though key a's bytes are there: only the counted keys are used.
    EXPECT_EQ(signature.is_signed_by(a.data(), 0), 0);
    const std::string altered[] = {
        changed("release 1765600000", "release 1765600001"),
        changed("list-size 1234", "list-size 1235"),
        changed("expires 0", "expires 1"),
        changed("aaaa\n", "aaab\n"),
        changed("jMHt", "jMHu"),
    };
    for (const std::string &text : altered) {
        // Each altered text still reads, so the failure below comes from verification alone;
        // reusing one signature object relies on read replacing every field.
        ASSERT_EQ(signature.read(text.data(), (int32_t)text.size()), 1) << text;
        EXPECT_EQ(signature.is_signed_by(both.data(), 2), 0) << text;
    }
}

TEST(ReleaseSignature, ValidUntilItsExpiryOrForEver)
{
    vnt_release_signature signature;
    // expires 0 means no end: even INT64_MAX counts as valid.
    signature.expires = 0;
    EXPECT_EQ(signature.valid_at(INT64_MAX), 1);
    signature.expires = 1000;
    EXPECT_EQ(signature.valid_at(999), 1);
    // Otherwise a signature is valid only strictly before expires: 999 passes, 1000 and 1001 do
    // not.
    EXPECT_EQ(signature.valid_at(1000), 0);
    EXPECT_EQ(signature.valid_at(1001), 0);
}

TEST(ReleaseSignature, ReleaseNumberRecordIsOneNumberWithAtMostOneLineFeed)
{
    // Accepted: 1 to INT64_MAX in plain decimal, with or without one trailing line feed.
    const std::pair<const char *, int64_t> read[] = {
        {"1", 1}, {"1\n", 1}, {"1765600000\n", 1765600000}, {"9223372036854775807\n", INT64_MAX}};
    for (const auto &r : read) {
        int64_t release = -1;
        EXPECT_EQ(vnt_read_release_number(r.first, &release), 1) << r.first;
        EXPECT_EQ(release, r.second) << r.first;
    }
    // Refused: empty text, 0, a sign, a leading zero, a second line feed, a blank or carriage
    // return, a non-digit, 2^63 and a 20-digit number.
    for (const char *refused : {"", "\n", "0\n", "-5\n", "01\n", "5\n\n", "5 \n", "5\r\n", "x\n",
                                "9223372036854775808\n", "12345678901234567890\n"}) {
        int64_t release = -1;
        EXPECT_EQ(vnt_read_release_number(refused, &release), 0) << refused;
    }
}

TEST(ReleaseSignature, Sha256TextIs64HexDigitsOfEitherCase)
{
    const std::string digits = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(vnt_is_sha256_text(digits.c_str()), 1);
    std::string upper = digits;
    for (char &c : upper)
        c = (char)toupper(c);
    EXPECT_EQ(vnt_is_sha256_text(upper.c_str()), 1);
    // Unlike read, which refuses an upper-case hash, this check takes either case, but still
    // exactly 64 hex digits: 63 or 65 digits, a 'g', an empty string, a 0x prefix and a trailing
    // blank are refused.
    for (const std::string &refused : {digits.substr(1), digits + "0", digits.substr(1) + "g", std::string(""),
                                       "0x" + digits.substr(2), digits.substr(0, 63) + " "})
        EXPECT_EQ(vnt_is_sha256_text(refused.c_str()), 0) << refused;
}
