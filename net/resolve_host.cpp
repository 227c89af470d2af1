#include "net/resolve_host.h"

#include "net/socket_startup.h"
#include "support/text_utils.h"

#include <cstring>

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

// The value of one part of a dotted quad as inet_addr() reads it (a leading 0 makes it octal),
// or -1 when it is no such number. The part ends at a dot or at the end of the text.
static int32_t quad_part_value(const char *part, const char **end)
{
    int base = part[0] == '0' ? 8 : 10;
    int32_t value = 0;
    const char *p = part;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (*p - '0' >= base)
            return -1;
        value = value * base + (*p - '0');
        if (value > 255)
            return -1;
    }
    *end = p;
    return p == part ? -1 : value;
}

// The 4 address bytes of a text that passed is_dotted_quad; 0 when a part is no number.
static int read_dotted_quad(const char *host, uint8_t bytes[4])
{
    const char *p = host;
    for (int i = 0; i < 4; i++) {
        int32_t value = quad_part_value(p, &p);
        if (value < 0)
            return 0;
        bytes[i] = static_cast<uint8_t>(value);
        if (*p == '.')
            p++;
    }
    return 1;
}

int lumo_resolve_host(const char *host, lumo_ipv4_address *address)
{
    uint32_t found;
    if (is_dotted_quad(host)) {
        uint8_t bytes[4];
        if (!read_dotted_quad(host, bytes))
            return 0;
        memcpy(&found, bytes, sizeof found);
    } else {
        check_socket_stack_startup();
        if (!lumo_lookup_ipv4_address(host, &found))
            return 0;
    }
    address->family = LUMO_ADDRESS_FAMILY_IPV4;
    address->address = found;
    return 1;
}
