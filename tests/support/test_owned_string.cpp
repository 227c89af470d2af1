#include <gtest/gtest.h>

#include "support/owned_string.h"

namespace {

TEST(OwnedString, CopyAndRelease) {
    const char *original = "update_manifest.lst";
    char *copy = lumo_strdup(original);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(original, copy);
    EXPECT_STREQ(original, copy);
    lumo_free_string(&copy);
    EXPECT_EQ(nullptr, copy);
    lumo_free_string(&copy); // holds null: nothing happens
    lumo_free_string(nullptr);
    EXPECT_EQ(nullptr, lumo_strdup(nullptr));
}

} // namespace
