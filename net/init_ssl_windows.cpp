#include "net/init_ssl.h"

// The Windows build keeps no process-wide TLS state: there is nothing to start.
int init_ssl() { return 1; }
