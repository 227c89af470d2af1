#include "http/http_cookie.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "http/http_data_processor.h"
#include "support/hash_table.h"
#include "support/log.h"
#include "support/string_buffer.h"
#include "support/text_utils.h"

lumo_http_cookie::lumo_http_cookie() : next(nullptr), secure(1), max_age(300), key(), domain(), value() {}

// The rule all three setters share; setter names the operation in the message.
static int set_field(char *field, size_t size, const char *text, const char *setter)
{
    if (!text) {
        field[0] = 0;
        return 1;
    }
    size_t length = strlen(text);
    if (length >= size) {
        lumo_string_buffer message;
        message.append("Error in lumo_http_cookie::").append(setter).append("() - incoming string '");
        message.append(text).append("' too long.");
        lumo_log(message.text(), LUMO_LOG_SURVIVABLE, LUMO_SOURCE_HTTP);
        return 0;
    }
    memcpy(field, text, length + 1);
    return 1;
}

int lumo_http_cookie::set_key(const char *text) { return set_field(key, sizeof key, text, "set_key"); }

int lumo_http_cookie::set_domain(const char *text) { return set_field(domain, sizeof domain, text, "set_domain"); }

int lumo_http_cookie::set_value(const char *text) { return set_field(value, sizeof value, text, "set_value"); }

// Keys match when their first words are equal after case folding (word_equals), so the index
// hashes the folded first word. A stored key holds at most 63 characters: a longer word cannot
// match one, and hashing only its first 63 characters keeps equal words in one chain.
static uint32_t hash_folded_first_word(const char *text)
{
    char word[sizeof lumo_http_cookie().key];
    size_t length = 0;
    for (; text && text[length] && !strchr(" \t\n", text[length]) && length < sizeof word - 1; length++) {
        char c = text[length];
        word[length] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    word[length] = 0;
    return lumo_hash_string(word);
}

static uint32_t hash_cookie(const void *cookie)
{
    return hash_folded_first_word(static_cast<const lumo_http_cookie *>(cookie)->key);
}

static uint32_t hash_key(const void *key) { return hash_folded_first_word(static_cast<const char *>(key)); }

static int cookie_has_key(const void *cookie, const void *key)
{
    return word_equals(static_cast<const lumo_http_cookie *>(cookie)->key, static_cast<const char *>(key));
}

// The first record of list whose key matches, found through index when there is one.
static lumo_http_cookie *find_cookie(lumo_http_cookie *list, const lumo_void_pointer_hash_table *index,
                                     const char *key)
{
    if (index)
        return static_cast<lumo_http_cookie *>(index->find(key));
    while (list && !word_equals(list->key, key))
        list = list->next;
    return list;
}

static void fill_cookie(lumo_http_cookie **list, lumo_void_pointer_hash_table *index, const char *key,
                        const char *value, const char *domain, int32_t max_age, int32_t secure)
{
    lumo_http_cookie *cookie = find_cookie(*list, index, key);
    if (!cookie) {
        cookie = new (std::nothrow) lumo_http_cookie;
        if (!cookie) {
            lumo_log("Error in lumo_http_cookie::set_cookie(), out of memory.", LUMO_LOG_STARTUP, LUMO_SOURCE_HTTP);
            return;
        }
        cookie->next = *list;
        *list = cookie;
        cookie->set_key(key);
        // The record is found by the key it keeps (empty when key was too long).
        if (index)
            index->add(cookie);
    }
    cookie->set_value(value);
    cookie->set_domain(domain);
    cookie->secure = secure;
    cookie->max_age = max_age;
}

void lumo_http_cookie::set_cookie(lumo_http_cookie **list, const char *key, const char *value, const char *domain,
                                  int32_t max_age, int32_t secure)
{
    fill_cookie(list, nullptr, key, value, domain, max_age, secure);
}

void lumo_http_cookie::set_cookie(lumo_http_cookie **list, lumo_void_pointer_hash_table **index, const char *key,
                                  const char *value, const char *domain, int32_t max_age, int32_t secure)
{
    if (!*index && !*list)
        *index = new (std::nothrow) lumo_void_pointer_hash_table(hash_cookie, hash_key, cookie_has_key);
    // Without an index (no memory for it) the list is still filled, by walking it.
    if (*index && !(*index)->buckets) {
        delete *index;
        *index = nullptr;
    }
    fill_cookie(list, *index, key, value, domain, max_age, secure);
}

void lumo_http_cookie::write_set_cookie_headers(const lumo_http_data_processor_oline *processor,
                                                lumo_string_buffer_base *output)
{
    for (const lumo_http_cookie *cookie = processor->cookies_to_send; cookie; cookie = cookie->next) {
        lumo_string_buffer line;
        char scratch[1024];
        line.append("Set-Cookie: ").append(processor->cookie_prefix).append(cookie->key).append("=");
        line.append(cookie->value).append(";").append(" Domain=").append(cookie->domain).append(";");
        line.append(" Path=/;");
        snprintf(scratch, sizeof scratch, " Max-Age=%d;", static_cast<int>(cookie->max_age));
        line.append(scratch).append(" HttpOnly");
        if (cookie->secure)
            line.append("; Secure");
        line.append("\r\n");
        output->append(line.text());
    }
}

void lumo_http_cookie::free_list(lumo_http_cookie **list, lumo_void_pointer_hash_table **index)
{
    delete *index;
    *index = nullptr;
    free_list(list);
}

void lumo_http_cookie::free_list(lumo_http_cookie **list)
{
    while (*list) {
        lumo_http_cookie *cookie = *list;
        *list = cookie->next;
        delete cookie;
    }
}
