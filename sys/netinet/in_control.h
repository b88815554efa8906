#ifndef _NETINET_IN_CONTROL_H_
#define _NETINET_IN_CONTROL_H_

// The IPv4 address queries of raw IP, UDP and TCP sockets.
#include "sys/sys/types.h"

struct socket;
struct ifl_t;
struct thread;

int in_control(struct socket *so, uint32_t cmd, caddr_t data, struct ifl_t *ifl, struct thread *td);

#endif
