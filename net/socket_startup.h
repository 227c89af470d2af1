// One-time start-up of the socket stack, shared by every connection of the process.
#ifndef FERNWHEEL_NET_SOCKET_STARTUP_H
#define FERNWHEEL_NET_SOCKET_STARTUP_H

// Makes sure the socket stack has been started once in this process (lumo_socket_stack_start).
// The first success logs a trace notice; a failure is logged and tried again on the next call.
void check_socket_stack_startup();

#endif
