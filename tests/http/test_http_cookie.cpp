#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/http_cookie.h"
#include "http/http_data_processor.h"

namespace {

int list_length(const lumo_http_cookie *list)
{
    int count = 0;
    for (; list; list = list->next)
        count++;
    return count;
}

TEST(HttpCookie, NewRecordDefaults)
{
    lumo_http_cookie cookie;
    EXPECT_EQ(cookie.next, nullptr);
    EXPECT_EQ(cookie.secure, 1);
    EXPECT_EQ(cookie.max_age, 300);
    EXPECT_STREQ(cookie.key, "");
    EXPECT_STREQ(cookie.domain, "");
    EXPECT_STREQ(cookie.value, "");
}

TEST(HttpCookie, SameKeyInAnotherCaseFillsTheFirstRecord)
{
    lumo_http_cookie *list = nullptr;
    lumo_http_cookie::set_cookie(&list, "sid", "one", "example.com", 60, 1);
    lumo_http_cookie::set_cookie(&list, "SID", "two", nullptr, 0, 0);
    ASSERT_EQ(list_length(list), 1);
    EXPECT_STREQ(list->key, "sid");
    EXPECT_STREQ(list->value, "two");
    EXPECT_STREQ(list->domain, "");
    EXPECT_EQ(list->secure, 0);
    EXPECT_EQ(list->max_age, 0);
    lumo_http_cookie::free_list(&list);
    EXPECT_EQ(list, nullptr);
}

struct setter_case {
    const char *name;
    int (lumo_http_cookie::*set)(const char *);
    size_t longest;
};

// Each setter stores its longest text, refuses one more character with its own message, and
// keeps the old text then.
TEST(HttpCookie, SettersRefuseTooLongTexts)
{
    const setter_case cases[] = {
        {"set_key", &lumo_http_cookie::set_key, 63},
        {"set_domain", &lumo_http_cookie::set_domain, 63},
        {"set_value", &lumo_http_cookie::set_value, 255},
    };
    for (const setter_case &c : cases) {
        lumo_http_cookie cookie;
        const char *field = c.set == &lumo_http_cookie::set_key      ? cookie.key
                            : c.set == &lumo_http_cookie::set_domain ? cookie.domain
                                                                     : cookie.value;
        std::string longest(c.longest, 'k');
        std::string too_long(c.longest + 1, 'L');
        EXPECT_EQ((cookie.*c.set)(longest.c_str()), 1) << c.name;
        EXPECT_EQ(std::string(field), longest) << c.name;
        testing::internal::CaptureStdout();
        EXPECT_EQ((cookie.*c.set)(too_long.c_str()), 0) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("Error in lumo_http_cookie::") + c.name + "() - incoming string '" + too_long +
                      "' too long.\n");
        EXPECT_EQ(std::string(field), longest) << c.name;
        EXPECT_EQ((cookie.*c.set)(nullptr), 1) << c.name;
        EXPECT_STREQ(field, "") << c.name;
    }
}

TEST(HttpCookie, TooLongKeyLeavesARecordWithEmptyKeyAtTheFront)
{
    lumo_http_cookie *list = nullptr;
    lumo_http_cookie::set_cookie(&list, "first", "1", nullptr, 0, 0);
    std::string key(64, 'k');
    testing::internal::CaptureStdout();
    lumo_http_cookie::set_cookie(&list, key.c_str(), "2", nullptr, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error in lumo_http_cookie::set_key() - incoming string '" + key + "' too long.\n");
    ASSERT_EQ(list_length(list), 2);
    EXPECT_STREQ(list->key, "");
    EXPECT_STREQ(list->value, "2");
    EXPECT_STREQ(list->next->key, "first");
    lumo_http_cookie::free_list(&list);
}

TEST(HttpCookie, SetCookieHeadersNewestFirstWithEveryAttribute)
{
    lumo_http_data_processor_oline processor;
    memcpy(processor.cookie_prefix, "fw_", 4);
    lumo_http_cookie::set_cookie(&processor.cookies_to_send, "a", "1", "example.com", -5, 1);
    lumo_http_cookie::set_cookie(&processor.cookies_to_send, "b", "x=y", nullptr, 0, 0);
    lumo_string_buffer out;
    out.append("before\r\n");
    lumo_http_cookie::write_set_cookie_headers(&processor, &out);
    EXPECT_STREQ(out.text(), "before\r\n"
                             "Set-Cookie: fw_b=x=y; Domain=; Path=/; Max-Age=0; HttpOnly\r\n"
                             "Set-Cookie: fw_a=1; Domain=example.com; Path=/; Max-Age=-5; HttpOnly; Secure\r\n");
}

TEST(HttpCookie, NoCookiesWriteNothing)
{
    lumo_http_data_processor_oline processor;
    lumo_string_buffer out;
    lumo_http_cookie::write_set_cookie_headers(&processor, &out);
    EXPECT_EQ(out.length, 0);
}

} // namespace
