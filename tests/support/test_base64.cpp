/*
 * Tests the base64 encoder against published vectors in both directions. It also checks that exact
 * decoding accepts only padded standard-alphabet text whose length matches the byte count asked
 * for.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base64.h"

namespace {

std::string encoded(const std::string &bytes)
{
    // The vector is zero-filled and one char longer than the encoded length, so the text ends in a
    // NUL either way.
    std::vector<char> text(lumo_base64_length(bytes.size()) + 1);
    lumo_base64_encode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), text.data());
    return text.data();
}

// The decoded bytes, or "(refused)".
std::string decoded(const std::string &text, size_t count)
{
    // The one spare byte keeps data() usable when count is 0.
    std::vector<uint8_t> bytes(count + 1);
    if (!lumo_base64_decode_exact(text.data(), text.size(), bytes.data(), count))
        return "(refused)";
    return std::string(bytes.begin(), bytes.begin() + (long)count);
}

} // namespace

TEST(Base64, PublishedVectorsBothWays)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto &v : vectors) {
        EXPECT_EQ(encoded(v.first), v.second);
        EXPECT_EQ(decoded(v.second, v.first.size()), v.first);
    }
}

TEST(Base64, DecodesOnlyTheExactTextOfTheCount)
{
    const std::pair<const char *, std::string> refused[] = {
        {"wrong count", "Zm9v"},  // asks for 2 bytes below
        {"no padding", "Zm8"},    {"extra padding", "Zm8=="}, {"padding inside", "Z=8="},
        {"unused bits", "Zm9="},  {"bad character", "Zm8!"},  {"blank", "Zm 8"},
        {"URL alphabet", "-_8="}, {"line feed", "Zm8=\n"},
    };
    for (const auto &r : refused)
        EXPECT_EQ(decoded(r.second, 2), "(refused)") << r.first;
    // The same 2-byte request succeeds on correct text, so each refusal above comes from its text
    // and not from the count of 2.
    EXPECT_EQ(decoded("Zm8=", 2), "fo");
}
