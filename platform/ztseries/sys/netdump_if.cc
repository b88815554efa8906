// Default network-dump methods.
#include "platform/ztseries/sys/netdump_if.h"
#include "sys/errno.h"

int default_send(void *, const void *, size_t) { return ENXIO; }
int default_recv(void *, void *, size_t) { return ENXIO; }

const struct netdump_methods netdump_default_methods = {default_send, default_recv};
