// Turning a host text into an IPv4 socket address.
#ifndef FERNWHEEL_NET_RESOLVE_HOST_H
#define FERNWHEEL_NET_RESOLVE_HOST_H

#include "platform/socket_stack.h"

// Fills the family and the 4-byte address of `address` (its port is left alone) and returns 1,
// or returns 0 and leaves `address` untouched.
//
// A host text is taken as a dotted quad, without any look-up, when it holds only digits and
// dots, exactly 3 dots, 4 to 12 digits in all, and its first part and every part after a dot
// begin with a number of at most 255. Its parts are read as inet_addr() reads them: a part with
// a leading 0 is octal, so "010.0.0.1" is 8.0.0.1; a part that is no octal number, as in
// "09.1.1.1", makes the text not found (it is never taken for 255.255.255.255). Any other text
// is looked up with getaddrinfo() for IPv4 addresses only (the first one found is used); a name
// with only IPv6 addresses is not found.
int lumo_resolve_host(const char *host, lumo_ipv4_address *address);

#endif
