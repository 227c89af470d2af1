/*
 * Tests lumo_http_cookie: a singly linked list where new records go to the front and keys match
 * regardless of letter case. Setters refuse texts longer than 63, 63 or 255 characters and print
 * an error to stdout. An indexed variant, backed by a lumo_void_pointer_hash_table, must build the
 * same list as the walked one. Cookie headers are parsed through lumo_http_data_processor_oline,
 * and Set-Cookie headers are written from the records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/http_cookie.h"
#include "http/http_data_processor.h"

namespace {

// Counts records by following next until null.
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

// The second call updates the existing record: value, domain (null becomes empty), secure and
// max_age change, but the key keeps its first spelling. free_list also nulls the head.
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

// A pointer to a setter member lets one loop test all three setters; longest is the most
// characters each one stores.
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
        // The member the setter writes is chosen by comparing the member pointer.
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
        // Null stores an empty string and counts as success.
        EXPECT_EQ((cookie.*c.set)(nullptr), 1) << c.name;
        EXPECT_STREQ(field, "") << c.name;
    }
}

// The record is still created at the front: set_key fails, so its key stays empty, while the value
// is stored.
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

// Renders each record as key=value; in list order.
std::string describe(const lumo_http_cookie *list)
{
    std::string text;
    for (; list; list = list->next)
        text += std::string(list->key) + "=" + list->value + ";";
    return text;
}

// The list kept with an index ends up exactly as the walked list: same records, same order,
// same keys kept as first stored, for keys that differ in case, share a first word, are empty or
// too long to be stored.
TEST(HttpCookie, IndexedListFillsLikeTheWalkedList)
{
    // Expected trace: "SID", "sid x" and "Sid" update the sid record, ending at 4. "lang\tother"
    // and "LANG" update lang, ending at 12. Each too-long key adds a new empty-key record (6, 7),
    // and the later "" updates the newest one (7 becomes 8). The 63-character key updated in upper
    // case ends at 10.
    const std::string long_a(64, 'a'), long_b(64, 'b'), longest(63, 'c'), longest_upper(63, 'C');
    const char *const keys[] = {"sid", "SID", "lang", "sid x", "Sid", "", long_a.c_str(), long_b.c_str(), "",
                                longest.c_str(), longest_upper.c_str(), "lang\tother", "LANG"};
    lumo_http_cookie *walked = nullptr;
    lumo_http_cookie *indexed = nullptr;
    lumo_void_pointer_hash_table *index = nullptr;
    // Swallows the too-long key errors the loop prints.
    testing::internal::CaptureStdout();
    int value = 0;
    for (const char *key : keys) {
        std::string text = std::to_string(value++);
        lumo_http_cookie::set_cookie(&walked, key, text.c_str(), nullptr, 0, 0);
        lumo_http_cookie::set_cookie(&indexed, &index, key, text.c_str(), nullptr, 0, 0);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_NE(index, nullptr);
    EXPECT_EQ(describe(walked), describe(indexed));
    EXPECT_EQ(describe(indexed), longest + "=10;=8;=6;=5;lang=12;sid=4;");
    lumo_http_cookie::free_list(&walked);
    lumo_http_cookie::free_list(&indexed, &index);
    EXPECT_EQ(indexed, nullptr);
    EXPECT_EQ(index, nullptr);
}

// Many distinct cookies, then each set again in another case: one record each, found again.
TEST(HttpCookie, ManyCookiesKeepOneRecordEach)
{
    // Round 0 stores k0 to k19999 with value 0. Round 1 sends the same keys with K and value 1,
    // which must update those records rather than add new ones.
    const int count = 20000;
    lumo_http_data_processor_oline processor;
    for (int round = 0; round < 2; round++) {
        std::string header;
        for (int i = 0; i < count; i++)
            header += (round ? "K" : "k") + std::to_string(i) + "=" + std::to_string(round) + "; ";
        EXPECT_EQ(processor.parse_cookie_header(header.c_str()), count);
    }
    ASSERT_EQ(list_length(processor.received_cookies), count);
    // Newest first, so the walk runs from k19999 down to k0, with keys keeping their lowercase
    // spelling.
    int index = count;
    for (const lumo_http_cookie *cookie = processor.received_cookies; cookie; cookie = cookie->next) {
        index--;
        ASSERT_EQ("k" + std::to_string(index), cookie->key);
        ASSERT_STREQ("1", cookie->value);
    }
    // release frees the received cookies and their index, leaving both null.
    processor.release();
    EXPECT_EQ(processor.received_cookies, nullptr);
    EXPECT_EQ(processor.received_cookie_index, nullptr);
}

TEST(HttpCookie, SetCookieHeadersNewestFirstWithEveryAttribute)
{
    lumo_http_data_processor_oline processor;
    // Copies "fw_" and its terminator; the prefix is put in front of each key.
    memcpy(processor.cookie_prefix, "fw_", 4);
    lumo_http_cookie::set_cookie(&processor.cookies_to_send, "a", "1", "example.com", -5, 1);
    lumo_http_cookie::set_cookie(&processor.cookies_to_send, "b", "x=y", nullptr, 0, 0);
    lumo_string_buffer out;
    out.append("before\r\n");
    lumo_http_cookie::write_set_cookie_headers(&processor, &out);
    // Output is appended after existing text, newest record first. A value containing '=' is
    // written as is, an empty domain is still written as "Domain=", a negative Max-Age is written
    // unchanged, and Secure appears only for secure records.
    EXPECT_STREQ(out.text(), "before\r\n"
                             "Set-Cookie: fw_b=x=y; Domain=; Path=/; Max-Age=0; HttpOnly\r\n"
                             "Set-Cookie: fw_a=1; Domain=example.com; Path=/; Max-Age=-5; HttpOnly; Secure\r\n");
}

// With no cookies to send, nothing is appended.
TEST(HttpCookie, NoCookiesWriteNothing)
{
    lumo_http_data_processor_oline processor;
    lumo_string_buffer out;
    lumo_http_cookie::write_set_cookie_headers(&processor, &out);
    EXPECT_EQ(out.length, 0);
}

} // namespace
