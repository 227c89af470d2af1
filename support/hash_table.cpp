/*
 * A chained hash table whose chain count stays a power of two, so an index is the hash masked with
 * bucket_count - 1, plus the one-at-a-time string hash in a case-keeping and an ASCII case-blind
 * form. add and remove find chains with the object hash and compare pointers, while find uses the
 * key hash and the match callback, so an object and its key must hash alike. The table frees its
 * nodes and chain array, never the objects.
 */
#include "support/hash_table.h"

#include <cstdio>
#include <cstdlib>

#include "support/log.h"
#include "support/string_buffer.h"

static const uint32_t initial_bucket_count = 256;
// A chain longer than this is logged on add, but the object is still inserted.
static const uint32_t long_chain = 50;

lumo_void_pointer_hash_table::lumo_void_pointer_hash_table(lumo_hash_object_callback hash_object,
                                                           lumo_hash_key_callback hash_key,
                                                           lumo_object_matches_key_callback object_matches_key)
    : hash_object(hash_object), hash_key(hash_key), object_matches_key(object_matches_key),
      buckets(nullptr), bucket_count(initial_bucket_count), mask(initial_bucket_count - 1), count(0) {
    buckets = static_cast<lumo_hash_table_node **>(calloc(bucket_count, sizeof *buckets));
    if (!buckets) {
        // With no chains every operation finds nothing and adds nothing.
        bucket_count = 0;
        mask = 0;
        lumo_log("Error in lumo_void_pointer_hash_table(), initial table alloc failed.", LUMO_LOG_STARTUP,
                 LUMO_SOURCE_SUPPORT);
    }
}

lumo_void_pointer_hash_table::~lumo_void_pointer_hash_table() {
    hash_object = nullptr;
    hash_key = nullptr;
    object_matches_key = nullptr;
    // Only nodes are freed; the objects they point to stay the caller's.
    for (uint32_t i = 0; buckets && i < bucket_count; i++) {
        lumo_hash_table_node *node = buckets[i];
        while (node) {
            lumo_hash_table_node *next = node->next;
            free(node);
            node = next;
        }
    }
    free(buckets);
    buckets = nullptr;
    bucket_count = 0;
    mask = 0;
    count = 0;
}

int lumo_void_pointer_hash_table::add(void *object) {
    if (!buckets)
        return 0;
    // With 256 chains, count is 129 after the 129th add, so the 130th add doubles to 512 chains
    // before inserting.
    if (count > bucket_count / 2)
        expand_hash_table();
    uint32_t hash = hash_object(object);
    uint32_t index = hash & mask;
    uint32_t walked = 0;
    // Duplicates are found by pointer only, so two distinct objects matching the same key are both
    // kept and find returns the later one.
    for (lumo_hash_table_node *node = buckets[index]; node; node = node->next) {
        if (node->object == object)
            return 0;
        walked++;
    }
    if (walked > long_chain) {
        char scratch[1024];
        lumo_string_buffer message;
        snprintf(scratch, sizeof scratch, "%u", walked);
        message.append("Error in lumo_void_pointer_hash_table::add(), found ").append(scratch);
        snprintf(scratch, sizeof scratch, "%u", index);
        message.append(" things in bucket ").append(scratch).append(".");
        lumo_log(message.text(), LUMO_LOG_LONG_CHAIN, LUMO_SOURCE_SUPPORT);
    }
    lumo_hash_table_node *node = static_cast<lumo_hash_table_node *>(malloc(sizeof *node));
    if (!node)
        return 0;
    node->object = object;
    node->hash = hash;
    // Head insertion makes the newest node the first one find meets.
    node->next = buckets[index];
    buckets[index] = node;
    count++;
    return 1;
}

void *lumo_void_pointer_hash_table::find(const void *key) const {
    if (!buckets)
        return nullptr;
    for (lumo_hash_table_node *node = buckets[hash_key(key) & mask]; node; node = node->next) {
        if (object_matches_key(node->object, key))
            return node->object;
    }
    return nullptr;
}

int lumo_void_pointer_hash_table::remove(void *object) {
    if (!buckets)
        return 0;
    // link points at the pointer to the current node, so unlinking the head and unlinking a later
    // node are the same assignment.
    for (lumo_hash_table_node **link = &buckets[hash_object(object) & mask]; *link; link = &(*link)->next) {
        lumo_hash_table_node *node = *link;
        if (node->object == object) {
            *link = node->next;
            free(node);
            count--;
            return 1;
        }
    }
    return 0;
}

void lumo_void_pointer_hash_table::expand_hash_table() {
    uint32_t new_count = bucket_count * 2;
    lumo_hash_table_node **new_buckets = nullptr;
    if (new_count > bucket_count) // the count would wrap past 2^31 chains
        new_buckets = static_cast<lumo_hash_table_node **>(calloc(new_count, sizeof *new_buckets));
    if (!new_buckets) {
        char scratch[1024];
        lumo_string_buffer message;
        snprintf(scratch, sizeof scratch, "%u", new_count);
        message.append("Error in lumo_void_pointer_hash_table::expand_hash_table(), unable to allocate table of size ")
            .append(scratch)
            .append(".  Using old table.");
        lumo_log(message.text(), LUMO_LOG_SURVIVABLE, LUMO_SOURCE_SUPPORT);
        return;
    }
    uint32_t new_mask = new_count - 1;
    // Each node moves by its stored hash, so no callback is called; with the doubled mask a node
    // from chain i lands in chain i or i + the old count.
    for (uint32_t i = 0; i < bucket_count; i++) {
        while (lumo_hash_table_node *node = buckets[i]) {
            buckets[i] = node->next;
            node->next = new_buckets[node->hash & new_mask];
            new_buckets[node->hash & new_mask] = node;
        }
    }
    free(buckets);
    buckets = new_buckets;
    bucket_count = new_count;
    mask = new_mask;
}

// The string hash over the bytes of text, each first passed through fold.
static uint32_t hash_bytes(const char *text, unsigned char (*fold)(unsigned char)) {
    uint32_t hash = 0x5D3B915D;
    uint32_t length = 0;
    if (!text)
        text = "";
    auto step = [&hash](uint32_t byte) {
        hash += byte;
        hash += hash << 10;
        hash ^= hash >> 6;
    };
    // length counts bytes, not folded values, and is mixed in after the text as four bytes, low
    // byte first.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++, length++)
        step(fold(*p));
    for (int shift = 0; shift < 32; shift += 8)
        step((length >> shift) & 255);
    // The closing shifts spread the effect of the last bytes across all 32 bits.
    hash += hash << 3;
    hash ^= hash >> 11;
    hash += hash << 15;
    return hash;
}

static unsigned char unchanged(unsigned char byte) { return byte; }

static unsigned char ascii_upper(unsigned char byte) { return byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte; }

uint32_t lumo_hash_string(const char *text) { return hash_bytes(text, unchanged); }

uint32_t lumo_hash_string_ascii_case_blind(const char *text) { return hash_bytes(text, ascii_upper); }
