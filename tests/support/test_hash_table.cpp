/*
 * Tests the chained hash table of untyped pointers and the string hash functions it is used with.
 * The table takes three callbacks: one hashes a stored object, one hashes a lookup key, and one
 * tells whether an object matches a key; here the objects are named structs keyed by their C
 * string. The tests pin the starting size of 256 chains, the doubling rule, the order in which
 * equal keys are found before and after a growth, removal by pointer identity and the long-chain
 * report.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/hash_table.h"
#include "support/log.h"

namespace {

// Stored object whose name is its key.
struct named {
    std::string name;
};

// Object hash and key hash must agree for the same name, or find would look in another chain than
// the one add used.
uint32_t hash_named(const void *object) {
    return lumo_hash_string(static_cast<const named *>(object)->name.c_str());
}
uint32_t hash_name(const void *key) {
    return lumo_hash_string(static_cast<const char *>(key));
}
// Compares the stored name with the key's C string; nonzero means a match.
int named_matches(const void *object, const void *key) {
    return static_cast<const named *>(object)->name == static_cast<const char *>(key);
}

// n objects named "file0", "file1", ...
std::vector<named> make_objects(int n) {
    std::vector<named> objects(n);
    for (int i = 0; i < n; i++)
        objects[i].name = "file" + std::to_string(i);
    return objects;
}

TEST(HashString, ReferenceValues) {
    struct {
        const char *text;
        uint32_t hash;
    } cases[] = {
        {"", 0x1AAD0981u},
        {"abc", 0x4AF578A2u},
        {"\xe9", 0xBA9C74E0u}, // bytes count as unsigned
        {"data/file.pak", 0x0E7A2650u},
    };
    // Pinned values, the empty string included, make any change to the hash function show.
    for (const auto &c : cases)
        EXPECT_EQ(c.hash, lumo_hash_string(c.text)) << c.text;
}

TEST(HashString, CaseBlindHashIsTheHashOfTheUpperCaseText) {
    EXPECT_EQ(lumo_hash_string("DATA/FILE.PAK"), lumo_hash_string_ascii_case_blind("data/File.pak"));
    // Bytes outside A-Z and a-z, including the punctuation next to both letter ranges, are hashed
    // unchanged.
    EXPECT_EQ(lumo_hash_string("\xe9\xc9[`{@"), lumo_hash_string_ascii_case_blind("\xe9\xc9[`{@")); // ASCII letters only
    EXPECT_EQ(lumo_hash_string(""), lumo_hash_string_ascii_case_blind(""));
}

TEST(HashTable, StartsWith256EmptyChains) {
    lumo_void_pointer_hash_table table(hash_named, hash_name, named_matches);
    ASSERT_NE(nullptr, table.buckets);
    // Chains start at 256; mask is one less, so hash & mask picks a chain.
    EXPECT_EQ(256u, table.bucket_count);
    EXPECT_EQ(255u, table.mask);
    EXPECT_EQ(0u, table.count);
    EXPECT_EQ(nullptr, table.find("file0"));
}

// The table doubles before an add when its count already exceeds half the chains: with 256 chains
// the 130th add finds 129 > 128 and grows to 512; the 258th add grows to 1024; the 514th grows to
// 2048, where 1000 objects stay.
TEST(HashTable, DoublesBeforeAddingPastHalfTheChains) {
    std::vector<named> objects = make_objects(1000);
    lumo_void_pointer_hash_table table(hash_named, hash_name, named_matches);
    for (int i = 0; i < 129; i++)
        ASSERT_EQ(1, table.add(&objects[i]));
    EXPECT_EQ(256u, table.bucket_count);
    ASSERT_EQ(1, table.add(&objects[129]));
    EXPECT_EQ(512u, table.bucket_count);
    EXPECT_EQ(511u, table.mask);
    for (int i = 130; i < 257; i++)
        ASSERT_EQ(1, table.add(&objects[i]));
    EXPECT_EQ(512u, table.bucket_count);
    ASSERT_EQ(1, table.add(&objects[257]));
    EXPECT_EQ(1024u, table.bucket_count);
    for (int i = 258; i < 1000; i++)
        ASSERT_EQ(1, table.add(&objects[i]));
    EXPECT_EQ(1000u, table.count);
    EXPECT_EQ(2048u, table.bucket_count);
    for (auto &object : objects)
        EXPECT_EQ(&object, table.find(object.name.c_str())) << object.name;
    EXPECT_EQ(nullptr, table.find("file1000"));
}

TEST(HashTable, SamePointerIsAddedOnce) {
    named a{"a"};
    lumo_void_pointer_hash_table table(hash_named, hash_name, named_matches);
    EXPECT_EQ(1, table.add(&a));
    // Adding a pointer already present returns 0 and leaves count unchanged.
    EXPECT_EQ(0, table.add(&a));
    EXPECT_EQ(1u, table.count);
}

TEST(HashTable, FindReturnsTheLastAddedOfEqualKeysUntilAGrowthReversesThem) {
    // 127 fillers plus the two equal keys make 129 items, so the next add is the one that grows
    // the table.
    std::vector<named> filler = make_objects(127);
    named first{"same"}, second{"same"}, trigger{"trigger"};
    lumo_void_pointer_hash_table table(hash_named, hash_name, named_matches);
    for (auto &object : filler)
        table.add(&object);
    table.add(&first);
    table.add(&second);
    // New nodes go to the head of their chain, so of two equal keys the later one is found first.
    EXPECT_EQ(&second, table.find("same"));
    table.add(&trigger); // the 130th: the chains are re-placed head first
    ASSERT_EQ(512u, table.bucket_count);
    EXPECT_EQ(&first, table.find("same"));
}

TEST(HashTable, RemoveTakesOutOnlyThatPointer) {
    std::vector<named> objects = make_objects(300);
    // twin has file7's name but is another pointer, and stranger was never added; removal goes by
    // pointer, not by name.
    named twin{"file7"}, stranger{"file3"};
    lumo_void_pointer_hash_table table(hash_named, hash_name, named_matches);
    for (auto &object : objects)
        table.add(&object);
    table.add(&twin);
    EXPECT_EQ(0, table.remove(&stranger));
    EXPECT_EQ(301u, table.count);
    EXPECT_EQ(1, table.remove(&twin));
    EXPECT_EQ(300u, table.count);
    EXPECT_EQ(&objects[7], table.find("file7"));
    EXPECT_EQ(0, table.remove(&twin));
    EXPECT_EQ(1, table.remove(&objects[7]));
    EXPECT_EQ(nullptr, table.find("file7"));
    EXPECT_EQ(299u, table.count);
    for (int i = 0; i < 300; i++)
        EXPECT_EQ(i == 7 ? nullptr : &objects[i], table.find(objects[i].name.c_str()));
}

uint32_t same_hash(const void *) {
    return 7;
}

TEST(HashTable, ReportsChainsLongerThanFifty) {
    std::vector<named> objects = make_objects(53);
    // Every object hashes to 7, so all 53 share chain 7; 53 is below half of 256, so no growth
    // spreads them.
    lumo_void_pointer_hash_table table(hash_named, hash_name, named_matches);
    // Only the object hash is swapped; keys still use hash_name.
    table.hash_object = same_hash;
    lumo_log_set_mask(0);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 51; i++)
        table.add(&objects[i]);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    testing::internal::CaptureStdout();
    // Once a chain already holds more than 50 nodes, an add logs that length, yet still succeeds.
    EXPECT_EQ(1, table.add(&objects[51]));
    EXPECT_EQ(1, table.add(&objects[52]));
    EXPECT_EQ("Error in lumo_void_pointer_hash_table::add(), found 51 things in bucket 7.\n"
              "Error in lumo_void_pointer_hash_table::add(), found 52 things in bucket 7.\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(53u, table.count);
}

// The stored hash is not compared before the callback: every node of the key's chain is offered.
uint32_t hash_high_bits(const void *) {
    return 0x10000u | 5;
}
uint32_t hash_low_bits(const void *) {
    return 5;
}

TEST(HashTable, FindOffersEveryNodeOfTheChainToTheCallback) {
    named a{"a"};
    // 0x10005 & 255 is 5, so the object and key hashes differ yet select the same chain.
    lumo_void_pointer_hash_table table(hash_high_bits, hash_low_bits, named_matches);
    table.add(&a);
    EXPECT_EQ(&a, table.find("a"));
}

} // namespace
