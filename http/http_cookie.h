// One cookie of the HTTP message processor, and the operations on its cookie lists.
//
// A list is a pointer to its first record; new records go to the front, so the cookie created
// last comes first. The texts live inside the record with fixed limits; a text that does not
// fit is refused (logged) and the field keeps its old text. The list's owner frees it with
// free_list(). A list that may grow long (the cookies a peer sends) is kept with an index by key,
// so that filling n cookies takes time in proportion to n.
#ifndef FERNWHEEL_HTTP_HTTP_COOKIE_H
#define FERNWHEEL_HTTP_HTTP_COOKIE_H

#include <cstdint>

class lumo_http_data_processor_oline;
class lumo_string_buffer_base;
class lumo_void_pointer_hash_table;

class lumo_http_cookie {
public:
    lumo_http_cookie *next;
    int32_t secure;  // non-zero: the written line carries "; Secure"
    int32_t max_age; // seconds, written as the Max-Age attribute
    char key[64];    // at most 63 characters
    char domain[64]; // at most 63 characters
    char value[256]; // at most 255 characters

    // Empty texts, secure 1, max_age 300, no next.
    lumo_http_cookie();

    // Each stores text (null empties the field) and returns 1, or returns 0 and logs when
    // the text is longer than the field can hold.
    int set_key(const char *text);
    int set_domain(const char *text);
    int set_value(const char *text);

    // Fills the first record of *list whose key equals key (case folded, first words), or a
    // new record put at the front of the list. A found record keeps its key as first stored.
    static void set_cookie(lumo_http_cookie **list, const char *key, const char *value, const char *domain,
                           int32_t max_age, int32_t secure);
    // The same for a list kept with an index (*index null: made here, for a list not yet filled).
    static void set_cookie(lumo_http_cookie **list, lumo_void_pointer_hash_table **index, const char *key,
                           const char *value, const char *domain, int32_t max_age, int32_t secure);
    // Appends one "Set-Cookie: " header line per record of the processor's cookies_to_send,
    // front to back, each name preceded by the processor's cookie_prefix.
    static void write_set_cookie_headers(const lumo_http_data_processor_oline *processor,
                                         lumo_string_buffer_base *output);
    // Frees every record of *list and empties it.
    static void free_list(lumo_http_cookie **list);
    // The same for a list kept with an index, which is released too.
    static void free_list(lumo_http_cookie **list, lumo_void_pointer_hash_table **index);
};

#endif
