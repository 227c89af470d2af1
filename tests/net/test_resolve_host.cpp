#include "net/resolve_host.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>

namespace {

// Names that reach the look-up must not leave the machine: the whole program runs in a network
// namespace of its own, where any query to a name server fails at once.
class PrivateNetwork : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(0, unshare(CLONE_NEWNET)) << "needs root"; }
};
const testing::Environment *private_network = testing::AddGlobalTestEnvironment(new PrivateNetwork);

struct resolve_case {
    const char *host;
    int result;
    const char *address; // expected dotted address when result is 1
};

std::string resolve(const char *host, int *result)
{
    lumo_ipv4_address address;
    memset(&address, 0xab, sizeof address);
    address.port = htons(8080);
    *result = lumo_resolve_host(host, &address);
    EXPECT_EQ(htons(8080), address.port) << host; // the port is left alone
    if (!*result) {
        lumo_ipv4_address untouched;
        memset(&untouched, 0xab, sizeof untouched);
        untouched.port = htons(8080);
        EXPECT_EQ(0, memcmp(&untouched, &address, sizeof address)) << host;
        return "";
    }
    EXPECT_EQ(AF_INET, address.family) << host;
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address.address, text, sizeof text);
}

TEST(ResolveHost, DottedQuadsAndNames)
{
    const resolve_case cases[] = {
        {"10.0.0.1", 1, "10.0.0.1"},
        {"1.2.3.4", 1, "1.2.3.4"},                 // 4 digits
        {"001.002.003.004", 1, "1.2.3.4"},         // 12 digits
        {"010.0.0.1", 1, "8.0.0.1"},               // a leading 0 reads octal
        {"0377.0.0.0377", 1, "255.0.0.255"},       // 0377 is 255 once read octal
        {"255.255.255.255", 1, "255.255.255.255"},
        {"09.1.1.1", 0, nullptr},                  // no octal number: never 255.255.255.255
        {"localhost", 1, "127.0.0.1"},             // through the look-up
        {"name.invalid", 0, nullptr},
        {"", 0, nullptr},
        // Not dotted quads: the look-up gets them, and reads them by its own rules.
        {"1.2.3", 1, "1.2.0.3"},                   // two dots
        {"0001.0002.0003.0004", 1, "1.2.3.4"},     // 16 digits
        {"1.2.3.4.5", 0, nullptr},                 // four dots
        {"256.1.1.1", 0, nullptr},
        {"1.2.3.999", 0, nullptr},
        {"1..2.3", 0, nullptr},
        {"1.2.3.4a", 0, nullptr},
        {"+1.2.3.4", 0, nullptr},
        {"1.2.3.", 0, nullptr},
    };
    for (const resolve_case &c : cases) {
        int result = -1;
        std::string address = resolve(c.host, &result);
        EXPECT_EQ(c.result, result) << c.host;
        if (c.result) {
            EXPECT_EQ(c.address, address) << c.host;
        }
    }
}

} // namespace
