// A program's side of raw CLNP sockets: the socket's options, the unit
// address requests of family 7 (polled until the test has given
// ge-0/0/1.0 its address), a datagram the kernel reassembled from the
// peer's segments, and datagrams of its own sent to the peer. A line a
// check, "clnpsock: ok" at the end, then it waits for the halt.
#include <string.h>

#include "checks.h"

// Each .def file is a list of macro calls, so the macro must be defined before its include, which
// then turns every entry into a constant.
#define SOCK_CONST(name, value) enum { name = (value) };
#include "socket.def"
#undef SOCK_CONST
#define ISO_PROTO(name, value) enum { name = (value) };
#define ISO_CONST(name, value) enum { name = (value) };
// Request codes are kept as unsigned long, the type unit_addr passes on, rather than as enum
// constants.
#define ISO_IOCTL(name, value) static const unsigned long name = (value);
#include "iso.def"

int __sys_socket(int domain, int type, int protocol);
int __sys_sendto(int fd, const void *buf, size_t len, int flags, const void *to, int tolen);
int __sys_recvfrom(int fd, void *buf, size_t len, int flags, void *from, int *fromlen);
int __sys_setsockopt(int fd, int level, int name, const void *val, int len);
int __sys_getsockopt(int fd, int level, int name, void *val, int *len);
int __sys_bind(int fd, const void *addr, int len);

// All members are bytes, so the compiler adds no padding: 5 + 1 + 20 + 6 = 32 bytes, the size the
// assertion below holds against ISO_SOCKADDR_SIZE.
struct siso {
	uint8_t len, family, plen, slen, tlen;
	uint8_t alen, addr[20];
	uint8_t pad[6];
};
_Static_assert(sizeof(struct siso) == ISO_SOCKADDR_SIZE, "ISO socket address");

struct iso_ifreq {
	char name[60];
	struct siso addr;
};
_Static_assert(sizeof(struct iso_ifreq) == ISO_IFREQ_SIZE, "ISO unit request");

// The test's addresses: this system's and the peer's.
static const uint8_t mine[10] = {0x49, 0x00, 0x01, 0x19, 0x20, 0x00, 0x00, 0x02, 0x00, 0x01};
static const uint8_t peer[10] = {0x49, 0x00, 0x01, 0x19, 0x20, 0x00, 0x00, 0x02, 0x00, 0x02};

static void on_halt(int sig, void *info, void *uc)
{
	(void)sig;
	(void)info;
	(void)uc;
	__sys_reboot(RB_HALT);
}

// Returns 0 or the errno, so a caller can compare one value. Clearing r first drops the last
// reply, so an old address cannot satisfy a later check, and it also terminates the name, which is
// copied without its null and must stay under 60 characters.
static int unit_addr(int so, const char *unit, unsigned long cmd, struct iso_ifreq *r)
{
	memset(r, 0, sizeof(*r));
	memcpy(r->name, unit, strlen(unit));
	return __sys_ioctl(so, cmd, r) == 0 ? 0 : errno;
}

// Passes a 4-byte int; option 1 is set from a uint16_t and so is called directly in main.
static int opt(int so, int name, int v) { return __sys_setsockopt(so, ISOPROTO_CLNP, name, &v, sizeof(v)) == 0 ? 0 : errno; }

int main(void)
{
	int so = __sys_socket(AF_ISO, SOCK_RAW, ISOPROTO_RAW);
	check(so >= 0, "a raw CLNP socket");
	uint16_t f = 0x1000;
	check(__sys_setsockopt(so, ISOPROTO_CLNP, 1, &f, sizeof(f)) == 0, "error reports asked for");
	f = 0x0040;
	check(__sys_setsockopt(so, ISOPROTO_CLNP, 1, &f, sizeof(f)) < 0 && errno == EINVAL, "a flag no user sets: EINVAL");
	check(opt(so, 30, 0) == EINVAL, "lifetime 0: EINVAL");
	check(opt(so, 10, 1) == ENOPROTOOPT, "option 10 set: ENOPROTOOPT");
	check(opt(so, 9, 1) == 0, "the arrival unit asked for");
	int v = 0, vl = sizeof(v);
	// Option 10 was refused when set directly above, so the 1 read here comes from setting option
	// 9; the order matters.
	check(__sys_getsockopt(so, ISOPROTO_CLNP, 10, &v, &vl) == 0 && v == 1, "option 10 reads 1 after option 9");
	struct siso b;
	memset(&b, 0, sizeof(b));
	b.len = sizeof(b);
	b.family = AF_INET;
	check(__sys_bind(so, &b, sizeof(b)) < 0 && errno == EAFNOSUPPORT, "a bind of family 2: EAFNOSUPPORT");

	// the address the test gives the unit
	struct iso_ifreq r;
	int e = EADDRNOTAVAIL;
	// Up to 600 tries 100 ms apart, about a minute. Any error is retried, and e keeps the last one
	// for the check that follows.
	for (int i = 0; i < 600 && e != 0; i++) {
		if ((e = unit_addr(so, "ge-0/0/1.0", SIOCGIFADDR_ISO, &r)) != 0)
			sleep_ms(100);
	}
	check(e == 0 && r.addr.family == AF_ISO && r.addr.alen == sizeof(mine) && memcmp(r.addr.addr, mine, sizeof(mine)) == 0 &&
	    r.addr.tlen == 1, "the unit's ISO address");
	check(unit_addr(so, "ge-0/0/1.0", SIOCGIFDSTADDR_ISO, &r) == EINVAL, "its destination: EINVAL (not point-to-point)");
	check(unit_addr(so, "ge-0/0/2.0", SIOCGIFADDR_ISO, &r) == EADDRNOTAVAIL, "a unit without an address: EADDRNOTAVAIL");
	int es = __sys_socket(AF_ISO, SOCK_DGRAM, ISOPROTO_ESIS);
	check(es >= 0 && unit_addr(es, "ge-0/0/1.0", SIOCGIFADDR_ISO, &r) == 0 && r.addr.alen == sizeof(mine),
	    "the unit's address through an ES-IS socket");
	say("clnpsock: ready");

	// the peer's segments, reassembled
	uint8_t buf[8192];
	struct siso from;
	int flen = sizeof(from);
	int n = __sys_recvfrom(so, buf, sizeof(buf), 0, &from, &flen);
	// The datagram arrives with its header, whose second byte is the header's length. A failed
	// receive gives n = -1 and hl = 0, so n > hl is false and buf is not examined.
	int hl = n > 2 ? buf[1] : 0;
	int good = n > hl && (buf[4] & 0x1f) == 29 && n - hl == 3000;
	// Payload byte i must be i * 7 modulo 256, for example 3 at i = 37 (259 - 256), so a misplaced
	// segment shows up as well as a missing one.
	for (int i = 0; good && i < 3000; i++)
		good = buf[hl + i] == (uint8_t)(i * 7);
	say("raw datagram of %d bytes, header %d", n, hl);
	check(good, "a segmented datagram reassembled and delivered");
	check(from.family == AF_ISO && from.alen == sizeof(peer) && memcmp(from.addr, peer, sizeof(peer)) == 0,
	    "from the peer's address");

	// datagrams of its own to the peer
	struct siso to;
	memset(&to, 0, sizeof(to));
	to.len = sizeof(to);
	to.family = AF_ISO;
	to.alen = 7;
	memcpy(to.addr, peer, 7);
	check(__sys_sendto(so, "x", 1, 0, &to, sizeof(to)) < 0 && errno == ENAMETOOLONG, "a 7-byte destination: ENAMETOOLONG");
	to.alen = sizeof(peer);
	memcpy(to.addr, peer, sizeof(peer));
	int sent = 0;
	// Forty sends 250 ms apart keep traffic going for about ten seconds; a failed send does not
	// stop the loop but fails the count.
	for (int i = 0; i < 40; i++) {
		if (__sys_sendto(so, "hello peer", 10, 0, &to, sizeof(to)) == 10)
			sent++;
		sleep_ms(250);
	}
	check(sent == 40, "datagrams sent to the peer");
	int failed = checks_done("clnpsock");
	// Installed only after the result is printed, so a SIGINT that halts the system through
	// on_halt cannot cut off the closing line.
	struct sys_sigaction halt = {on_halt, SA_SIGINFO, {0, 0, 0, 0}};
	__sys_sigaction(SIGINT, &halt, NULL);
	for (;;)
		sleep_ms(1000);
	return failed;
}
