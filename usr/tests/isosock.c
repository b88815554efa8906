// The IS-IS daemon's side of an ISO socket: an IS-IS socket (protocol 35
// of family 7), a CLNP datagram socket, then the first IS-IS PDU
// the unit receives, with the link-level address it came from, and a PDU
// sent back to that unit at the all-level-1-IS group address. A line a
// check, "isosock: ok" at the end, then it waits for the halt.
#include <string.h>

#include "checks.h"

#define SOCK_CONST(name, value) enum { name = (value) };
#include "socket.def"
#undef SOCK_CONST
#define ISO_PROTO(name, value) enum { name = (value) };
#define ISO_CONST(name, value) enum { name = (value) };
#include "iso.def"

int __sys_socket(int domain, int type, int protocol);
int __sys_sendto(int fd, const void *buf, size_t len, int flags, const void *to, int tolen);
int __sys_recvfrom(int fd, void *buf, size_t len, int flags, void *from, int *fromlen);

struct sdl {
	uint8_t len, family, pad[2];
	uint32_t index;
	uint8_t type, nlen, alen, slen;
	uint8_t data[64];
};
_Static_assert(sizeof(struct sdl) == ISO_SDL_SIZE, "link-level address record");

static void on_halt(int sig, void *info, void *uc)
{
	(void)sig;
	(void)info;
	(void)uc;
	__sys_reboot(RB_HALT);
}

int main(void)
{
	int so = __sys_socket(AF_ISO, SOCK_DGRAM, ISOPROTO_ISIS);
	check(so >= 0, "an IS-IS socket");
	check(__sys_socket(AF_ISO, SOCK_DGRAM, ISOPROTO_CLNP) >= 0, "a CLNP datagram socket");
	uint8_t pdu[1600];
	struct sdl from;
	int flen = sizeof(from);
	int n = __sys_recvfrom(so, pdu, sizeof(pdu), 0, &from, &flen);
	check(n > 0 && pdu[0] == ISIS_NLPID, "an IS-IS PDU received");
	check(flen == ISO_SDL_SIZE && from.family == ISO_SDL_AF_LINK && from.alen == 6 && from.index != 0,
	    "with the unit and the sender's link address");
	say("from %02x:%02x:%02x:%02x:%02x:%02x, %d bytes", from.data[from.nlen], from.data[from.nlen + 1],
	    from.data[from.nlen + 2], from.data[from.nlen + 3], from.data[from.nlen + 4], from.data[from.nlen + 5], n);
	// the answer: the same PDU with its last byte marked, to the group
	struct sdl to;
	memset(&to, 0, sizeof(to));
	to.len = ISO_SDL_SIZE;
	to.family = ISO_SDL_AF_SNPA;
	to.index = from.index;
	to.alen = 6;
	const uint8_t all_l1is[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x14};
	memcpy(to.data, all_l1is, 6);
	pdu[n - 1] = 0xa5;
	check(__sys_sendto(so, pdu, (size_t)n, 0, &to, sizeof(to)) == n, "the answer sent");
	to.index = 0;
	check(__sys_sendto(so, pdu, (size_t)n, 0, &to, sizeof(to)) < 0, "to unit 0: refused");
	int failed = checks_done("isosock");
	struct sys_sigaction halt = {on_halt, SA_SIGINFO, {0, 0, 0, 0}};
	__sys_sigaction(SIGINT, &halt, NULL);
	for (;;)
		sleep_ms(1000);
	return failed;
}
