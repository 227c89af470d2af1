/*
 * Keeps one flag, set only after lumo_socket_stack_start() succeeds, so each later call returns at
 * once and a failed start is retried.
 */
#include "net/socket_startup.h"

#include "platform/socket_stack.h"
#include "support/log.h"

static int socket_stack_started = 0;

void check_socket_stack_startup()
{
    if (socket_stack_started)
        return;
    if (!lumo_socket_stack_start()) {
        lumo_log("Error in check_socket_stack_startup(), WSAStartup failed.", LUMO_LOG_STARTUP, LUMO_SOURCE_NET);
        return;
    }
    lumo_log("check_socket_stack_startup(), WSAStartup success.", LUMO_LOG_TRACE, LUMO_SOURCE_NET);
    socket_stack_started = 1;
}
