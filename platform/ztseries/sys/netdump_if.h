#ifndef _ZTSERIES_NETDUMP_IF_H_
#define _ZTSERIES_NETDUMP_IF_H_

// The network-dump methods a device may offer for sending a crash dump
// over its link. No device of this board offers them: the defaults refuse
// with ENXIO.
#include "sys/types.h"

struct netdump_methods {
	int (*netdump_send)(void *dev, const void *buf, size_t len);
	int (*netdump_recv)(void *dev, void *buf, size_t len);
};

int default_send(void *dev, const void *buf, size_t len);
int default_recv(void *dev, void *buf, size_t len);
extern const struct netdump_methods netdump_default_methods;

#endif
