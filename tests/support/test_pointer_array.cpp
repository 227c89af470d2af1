/*
 * Tests the growable pointer array, which starts in 64 inline slots and moves to a heap block that
 * doubles once they are full, keeping items in append order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/pointer_array.h"

namespace {

TEST(PointerArray, StartsEmptyInItsInlineSlots) {
    lumo_pointer_array array;
    // items points at the inline slots until they overflow.
    EXPECT_EQ(array.inline_items, array.items);
    EXPECT_EQ(64, array.capacity);
    EXPECT_EQ(0, array.count);
}

TEST(PointerArray, MovesToTheHeapOnThe65thAppendAndKeepsOrder) {
    std::vector<int> values(1000);
    lumo_pointer_array array;
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(1, array.append(&values[i]));
    EXPECT_EQ(array.inline_items, array.items);
    EXPECT_EQ(64, array.capacity);
    // The 65th append moves items to the heap at twice the capacity; later growth keeps doubling,
    // ending at 1024 for 1000 items.
    ASSERT_EQ(1, array.append(&values[64]));
    EXPECT_NE(array.inline_items, array.items);
    EXPECT_EQ(128, array.capacity);
    for (int i = 65; i < 1000; i++)
        ASSERT_EQ(1, array.append(&values[i]));
    EXPECT_EQ(1024, array.capacity);
    ASSERT_EQ(1000, array.count);
    // Order is kept across every move.
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(&values[i], array.items[i]) << i;
}

TEST(PointerArray, HoldsNullPointers) {
    lumo_pointer_array array;
    EXPECT_EQ(1, array.append(nullptr));
    EXPECT_EQ(1, array.count);
    EXPECT_EQ(nullptr, array.items[0]);
}

} // namespace
