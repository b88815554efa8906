#ifndef _USR_TESTS_SOCKETS_H_
#define _USR_TESTS_SOCKETS_H_
// What the socket-call programs share: the calls, a local socket's name,
// and two datagram sockets bound to names.
#include "files.h"

#define SOCK_CONST(name, value) enum { name = (value) };
#include "socket.def"
#undef SOCK_CONST

int __sys_socket(int domain, int type, int protocol);
int __sys_socketpair(int domain, int type, int protocol, int *sv);
int __sys_bind(int fd, const void *addr, int len);
int __sys_connect(int fd, const void *addr, int len);
int __sys_listen(int fd, int backlog);
int __sys_accept(int fd, void *addr, int *len);
int __sys_shutdown(int fd, int how);
int __sys_sendto(int fd, const void *buf, size_t len, int flags, const void *to, int tolen);
int __sys_recvfrom(int fd, void *buf, size_t len, int flags, void *from, int *fromlen);
int __sys_getsockname(int fd, void *addr, int *len);
int __sys_getpeername(int fd, void *addr, int *len);
int __sys_getsockopt(int fd, int level, int name, void *val, int *len);
int __sys_setsockopt(int fd, int level, int name, const void *val, int len);

// Nothing is mapped there.
#define BADADDR ((void *)0x00f00000)

struct sockaddr_local {
	uint8_t len;
	uint8_t family;
	char path[104];
};

// The name of path; its length.
static inline int local_addr(struct sockaddr_local *a, const char *path)
{
	memset(a, 0, sizeof(*a));
	a->family = AF_LOCAL;
	size_t n = strlen(path);
	memcpy(a->path, path, n);
	a->len = (uint8_t)(2 + n + 1);
	return a->len;
}

// A receiver and a sender, datagram sockets bound to their names.
struct dgram_pair {
	int r, s;
	struct sockaddr_local ra, sa;
	int ralen, salen;
};

// Makes p, with one check line what; 1 when it is there.
static inline int bound_datagrams(struct dgram_pair *p, const char *rpath, const char *spath, const char *what)
{
	p->r = __sys_socket(AF_LOCAL, SOCK_DGRAM, 0);
	p->s = __sys_socket(AF_LOCAL, SOCK_DGRAM, 0);
	p->ralen = local_addr(&p->ra, rpath);
	p->salen = local_addr(&p->sa, spath);
	int ok = p->r >= 0 && p->s >= 0 && __sys_bind(p->r, &p->ra, p->ralen) == 0 &&
	    __sys_bind(p->s, &p->sa, p->salen) == 0;
	check(ok, what);
	return ok;
}

#endif
