#include "net/resolve_host.h"

#include "net/socket_startup.h"
#include "support/text_utils.h"

#include <arpa/inet.h>
#include <netdb.h>

// 1 when text begins with a number of at most 255 (read as an unsigned 32-bit value).
static int starts_with_octet(const char *text)
{
    int value = 0;
    return parse_int(text, &value) && static_cast<uint32_t>(value) <= 255;
}

static int is_dotted_quad(const char *host)
{
    if (!starts_with_octet(host))
        return 0;
    int dots = 0;
    int digits = 0;
    for (const char *p = host; *p; p++) {
        if (*p == '.') {
            if (!starts_with_octet(p + 1))
                return 0;
            dots++;
        } else if (*p >= '0' && *p <= '9') {
            digits++;
        } else {
            return 0;
        }
    }
    return dots == 3 && digits >= 4 && digits <= 12;
}

int lumo_resolve_host(const char *host, sockaddr_in *address)
{
    if (is_dotted_quad(host)) {
        // inet_aton reads the parts as inet_addr does (octal after a leading 0) but, unlike
        // inet_addr, tells a malformed part such as "09" apart from 255.255.255.255.
        in_addr numeric;
        if (!inet_aton(host, &numeric))
            return 0;
        address->sin_family = AF_INET;
        address->sin_addr = numeric;
        return 1;
    }
    check_socket_stack_startup();
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0)
        return 0;
    address->sin_family = AF_INET;
    address->sin_addr = reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
    return 1;
}
