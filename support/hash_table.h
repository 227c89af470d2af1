// A chained hash table of untyped pointers that it never owns, and the library's string hash.
//
// Callers supply three callbacks: the hash of a stored object (used by add and remove), the
// hash of a lookup key (used by find) and whether an object matches a key. Each node keeps the
// object's hash, so growing never calls the callbacks. New nodes go to the head of their chain.
// The table starts with 256 chains and doubles before an insertion when it holds more objects
// than half its chains.
#ifndef FERNWHEEL_SUPPORT_HASH_TABLE_H
#define FERNWHEEL_SUPPORT_HASH_TABLE_H

#include <cstdint>

typedef uint32_t (*lumo_hash_object_callback)(const void *object);
typedef uint32_t (*lumo_hash_key_callback)(const void *key);
typedef int (*lumo_object_matches_key_callback)(const void *object, const void *key);

struct lumo_hash_table_node {
    void *object;
    lumo_hash_table_node *next;
    uint32_t hash;
};

class lumo_void_pointer_hash_table {
public:
    lumo_hash_object_callback hash_object;
    lumo_hash_key_callback hash_key;
    lumo_object_matches_key_callback object_matches_key;
    lumo_hash_table_node **buckets; // null when the initial allocation failed: then nothing is added or found
    uint32_t bucket_count;
    uint32_t mask;
    uint32_t count;

    lumo_void_pointer_hash_table(lumo_hash_object_callback hash_object, lumo_hash_key_callback hash_key,
                                 lumo_object_matches_key_callback object_matches_key);
    ~lumo_void_pointer_hash_table();
    lumo_void_pointer_hash_table(const lumo_void_pointer_hash_table &) = delete;
    lumo_void_pointer_hash_table &operator=(const lumo_void_pointer_hash_table &) = delete;

    // 1 added; 0 when this very pointer is already held (or no memory).
    int add(void *object);
    // The matching object added last to the key's chain, or null.
    void *find(const void *key) const;
    // 1 when the node holding this very pointer was removed, else 0. The object's hashed
    // content must not have changed since it was added.
    int remove(void *object);
    // Doubles the chain array; on allocation failure keeps the old one. Called by add.
    void expand_hash_table();
};

// One-at-a-time hash with a fixed start value and the length appended:
// "" gives 0x1AAD0981, "abc" gives 0x4AF578A2.
uint32_t lumo_hash_string(const char *text);
// The same hash with "a" to "z" read as "A" to "Z": texts that differ only in the letter case of
// ASCII letters hash alike.
uint32_t lumo_hash_string_ascii_case_blind(const char *text);

#endif
