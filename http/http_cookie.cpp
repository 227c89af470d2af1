#include "http/http_cookie.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "http/http_data_processor.h"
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

void lumo_http_cookie::set_cookie(lumo_http_cookie **list, const char *key, const char *value, const char *domain,
                                  int32_t max_age, int32_t secure)
{
    lumo_http_cookie *cookie = *list;
    while (cookie && !word_equals(cookie->key, key))
        cookie = cookie->next;
    if (!cookie) {
        cookie = new (std::nothrow) lumo_http_cookie;
        if (!cookie) {
            lumo_log("Error in lumo_http_cookie::set_cookie(), out of memory.", LUMO_LOG_STARTUP, LUMO_SOURCE_HTTP);
            return;
        }
        cookie->next = *list;
        *list = cookie;
        cookie->set_key(key);
    }
    cookie->set_value(value);
    cookie->set_domain(domain);
    cookie->secure = secure;
    cookie->max_age = max_age;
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

void lumo_http_cookie::free_list(lumo_http_cookie **list)
{
    while (*list) {
        lumo_http_cookie *cookie = *list;
        *list = cookie->next;
        delete cookie;
    }
}
