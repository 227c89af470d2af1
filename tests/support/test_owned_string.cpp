/*
 * Tests the string copy helpers, which return terminated heap copies, and the release helper,
 * which frees a copy and nulls the caller's pointer.
 */
#include <gtest/gtest.h>

#include "support/owned_string.h"

namespace {

TEST(OwnedString, CopyAndRelease) {
    const char *original = "update_manifest.lst";
    char *copy = lumo_strdup(original);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(original, copy);
    EXPECT_STREQ(original, copy);
    // The copy is freed and the caller's pointer set to null.
    lumo_free_string(&copy);
    EXPECT_EQ(nullptr, copy);
    lumo_free_string(&copy); // holds null: nothing happens
    lumo_free_string(nullptr);
    EXPECT_EQ(nullptr, lumo_strdup(nullptr));
}

TEST(OwnedString, CopyOfTheFirstBytesIsTerminated) {
    const char *line = "0123abcd     42 data/file.pak";
    // Copies only the first 8 bytes and adds a terminator, stopping before the spaces.
    char *word = lumo_strndup(line, 8);
    ASSERT_NE(nullptr, word);
    EXPECT_STREQ("0123abcd", word);
    lumo_free_string(&word);
    // A length of 0 still gives an allocated empty string, not null.
    char *empty = lumo_strndup(line, 0);
    ASSERT_NE(nullptr, empty);
    EXPECT_STREQ("", empty);
    lumo_free_string(&empty);
}

} // namespace
