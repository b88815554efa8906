// The socket message calls and a socket's descriptor calls on local
// sockets (named in the root's /tmp, made writable): scattered sends and
// gathered receives with the header written back, the header's limits,
// control that is refused, passed or cut to the receiver's room; a
// socket pair and its failed copy-out; socket options with user buffers
// that are not there; the ioctls a socket refuses or answers, and its
// status record as its two sides shut; accept's length rule and errors
// and the peer's name; the old calls' names and access rights. A line a
// check, "sockmsgs: ok" at the end.
#include "sockets.h"

// The 32-bit machine's message header.
struct msghdr_u {
	void *name;
	// For a send, the size of name; for a receive, the room on entry and the name's length on
	// return.
	uint32_t namelen;
	struct iovec_u *iov;
	int32_t iovlen;
	void *control;
	uint32_t controllen;
	// Written by a receive, as with MSG_CTRUNC; the callers here pass a send's flags as the call's
	// own argument.
	int32_t flags;
};
// Seven 4-byte fields, which holds only where pointers are 4 bytes wide.
_Static_assert(sizeof(struct msghdr_u) == 28, "message header");

int __sys_sendmsg(int fd, const struct msghdr_u *m, int flags);
int __sys_recvmsg(int fd, struct msghdr_u *m, int flags);
// The old calls: names come out with a 16-bit family and no length byte;
// the old message header has access rights where control was.
struct omsghdr_u {
	void *name;
	int32_t namelen;
	struct iovec_u *iov;
	int32_t iovlen;
	void *rights;
	// Counted in bytes, 4 for each descriptor, with no header included.
	int32_t rightslen;
};
// Six 4-byte fields: the old header has no flags word at its end.
_Static_assert(sizeof(struct omsghdr_u) == 24, "old message header");
int __sys_oaccept(int fd, void *addr, int *len);
int __sys_ogetsockname(int fd, void *addr, int *len);
int __sys_ogetpeername(int fd, void *addr, int *len);
int __sys_osend(int fd, const void *buf, int len, int flags);
int __sys_orecv(int fd, void *buf, int len, int flags);
int __sys_orecvfrom(int fd, void *buf, size_t len, int flags, void *from, int *fromlen);
int __sys_osendmsg(int fd, const struct omsghdr_u *m, int flags);
int __sys_orecvmsg(int fd, struct omsghdr_u *m, int flags);

#define D "/tmp/sockmsgs"

// A control message passing one descriptor: header and number.
struct rights1 {
	// Counts the 12 header bytes too, so one descriptor makes 12 + 4 = 16.
	uint32_t len;
	int32_t level;
	int32_t type;
	int32_t fd;
};

// Room for a receive of up to 4 bytes.
static char b4[4];
static struct iovec_u rin = {b4, 4};

// A receive with room for one passed descriptor; the header back in *h.
static int recv_rights(int r, struct rights1 *got, struct msghdr_u *h)
{
	// Zeroed first, so that control which never arrives shows as a length of 0 and not as an
	// earlier message's bytes.
	memset(got, 0, sizeof(*got));
	struct msghdr_u m = {NULL, 0, &rin, 1, got, sizeof(*got), 0};
	int n = __sys_recvmsg(r, &m, 0);
	*h = m;
	return n;
}

// Static, so each piece starts as a null pointer with length 0. The array is one longer than the
// 1024 pieces a message may have.
static struct iovec_u many[1025];

// Everything goes from s to r through one queue, so the receives must keep step with the sends
// that succeed. A send that is refused must leave nothing behind, or a later receive would get the
// wrong datagram.
static void messages(void)
{
	struct dgram_pair dp;
	bound_datagrams(&dp, D "/r", D "/s", "two datagram sockets bound to names");
	int r = dp.r, s = dp.s, ralen = dp.ralen, salen = dp.salen;
	struct sockaddr_local ra = dp.ra;

	struct iovec_u out[3] = {{"abc", 3}, {"defg", 4}, {"h", 1}};
	struct msghdr_u sh = {&ra, (uint32_t)ralen, out, 3, NULL, 0, 0};
	check(__sys_sendmsg(s, &sh, 0) == 8, "sendmsg of three pieces: 8 bytes");
	// Each array has one byte more than its piece offers. That byte stays zero and ends the
	// string: "abcdefgh" splits into "abcde", which fills in1, and "fgh" in in2.
	char in1[6], in2[11];
	memset(in1, 0, sizeof(in1));
	memset(in2, 0, sizeof(in2));
	struct iovec_u in[2] = {{in1, 5}, {in2, 10}};
	struct sockaddr_local from;
	memset(&from, 0, sizeof(from));
	// The flags start as -1, so the 0 checked after the receive must have been written by the
	// call.
	struct msghdr_u rh = {&from, sizeof(from), in, 2, NULL, 0, -1};
	check(__sys_recvmsg(r, &rh, 0) == 8 && strcmp(in1, "abcde") == 0 && strcmp(in2, "fgh") == 0,
	    "recvmsg into two: the first filled, the rest in the second");
	check(rh.name == &from && rh.namelen >= (uint32_t)salen - 1 && rh.namelen <= sizeof(from) && rh.iov == in &&
	    rh.iovlen == 2 && rh.controllen == 0 && rh.flags == 0,
	    "the header back: the caller's pointers, the name's length, the receive's flags");
	check(from.family == AF_LOCAL && strcmp(from.path, D "/s") == 0, "the sender's name");

	struct msghdr_u big = {&ra, (uint32_t)ralen, many, 1025, NULL, 0, 0};
	errno = 0;
	check(__sys_sendmsg(s, &big, 0) == -1 && errno == EMSGSIZE, "sendmsg of 1025 pieces: EMSGSIZE");
	struct msghdr_u bigr = {NULL, 0, many, 1025, NULL, 0, 0};
	errno = 0;
	check(__sys_recvmsg(r, &bigr, 0) == -1 && errno == EMSGSIZE, "recvmsg of 1025: EMSGSIZE");
	big.iovlen = 1024;
	// No bytes, yet still a datagram: it waits in r's queue until the receive of length 0 further
	// down.
	check(__sys_sendmsg(s, &big, 0) == 0, "1024 empty pieces: sent");
	char c1, c2;
	// Each length alone fits a signed 32-bit number, but the sum is 0xfffffffe, above the largest,
	// 0x7fffffff.
	struct iovec_u neg[2] = {{&c1, 0x7fffffff}, {&c2, 0x7fffffff}};
	struct msghdr_u nh = {&ra, (uint32_t)ralen, neg, 2, NULL, 0, 0};
	errno = 0;
	check(__sys_sendmsg(s, &nh, 0) == -1 && errno == EINVAL, "pieces whose sum overflows: EINVAL");
	errno = 0;
	check(__sys_sendmsg(s, BADADDR, 0) == -1 && errno == EFAULT, "a header not there: EFAULT");
	struct msghdr_u bh = {&ra, (uint32_t)ralen, BADADDR, 1, NULL, 0, 0};
	errno = 0;
	check(__sys_sendmsg(s, &bh, 0) == -1 && errno == EFAULT, "pieces not there: EFAULT");

	// Control: shorter than its header is refused; a passed descriptor
	// arrives as a new one; a receiver's room too small cuts it.
	int p[2];
	check(pipe_fds(p) == 0, "a pipe");
	struct rights1 rights = {sizeof(struct rights1), SOL_SOCKET, SCM_RIGHTS, p[1]};
	struct iovec_u one = {"x", 1};
	// 11 is one byte less than the 12-byte control header, although the record behind it is
	// complete.
	struct msghdr_u ch = {&ra, (uint32_t)ralen, &one, 1, &rights, 11, 0};
	errno = 0;
	check(__sys_sendmsg(s, &ch, 0) == -1 && errno == EINVAL, "control of 11 bytes: EINVAL");
	// The empty datagram has to go before a descriptor is passed, or recv_rights would get it
	// instead. That it comes next also shows that none of the refused sends queued anything.
	check(__sys_recvmsg(r, &rh, 0) == 0, "the empty datagram");
	ch.controllen = sizeof(rights);
	check(__sys_sendmsg(s, &ch, 0) == 1, "a descriptor passed");
	struct rights1 got;
	struct msghdr_u gh;
	// The sender's p[1] is still open in this same process, so the passed descriptor must come out
	// under another number. The write that follows proves that both lead to the same pipe.
	check(recv_rights(r, &got, &gh) == 1 && gh.controllen == sizeof(got) && gh.flags == 0 &&
	    got.len == sizeof(got) && got.level == SOL_SOCKET && got.type == SCM_RIGHTS && got.fd >= 0 &&
	    got.fd != p[1],
	    "received: the whole control, a new descriptor");
	check(__sys_write(got.fd, "y", 1) == 1 && ready_byte(p[0]) == 'y', "which writes into the pipe");
	__sys_close(got.fd);
	check(__sys_sendmsg(s, &ch, 0) == 1, "passed again");
	// The cut falls inside the type field, at offsets 8 to 11, so its low two bytes arrive and the
	// descriptor does not. The length field still says 16, the uncut size. The checks read the low
	// byte of each field, which comes first on this little-endian machine.
	uint8_t cut[10];
	memset(cut, 0, sizeof(cut));
	struct msghdr_u th = {NULL, 0, &rin, 1, cut, sizeof(cut), 0};
	check(__sys_recvmsg(r, &th, 0) == 1 && th.controllen == 10 && th.flags == MSG_CTRUNC && cut[0] == 16 &&
	    cut[4] == (SOL_SOCKET & 0xff) && cut[8] == SCM_RIGHTS,
	    "into 10 bytes: cut there, MSG_CTRUNC");
	__sys_close(p[0]);
	__sys_close(p[1]);
	__sys_close(r);
	__sys_close(s);
}

static void pairs(void)
{
	int sv[2] = {-1, -1};
	check(__sys_socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) == 0 && sv[0] >= 0 && sv[1] >= 0 && sv[0] != sv[1],
	    "a datagram socket pair");
	char buf[8];
	// Both sends come before both receives, so one process can play both ends without sleeping.
	// The different sizes, 2 and 3, show that neither end reads back its own datagram.
	check(__sys_sendto(sv[0], "ab", 2, 0, NULL, 0) == 2 && __sys_sendto(sv[1], "cde", 3, 0, NULL, 0) == 3 &&
	    __sys_recvfrom(sv[1], buf, 8, 0, NULL, NULL) == 2 && __sys_recvfrom(sv[0], buf, 8, 0, NULL, NULL) == 3,
	    "each end reads what the other sent");
	__sys_close(sv[0]);
	__sys_close(sv[1]);
	// The numbers cannot be handed back: neither descriptor stays.
	int before = __sys_socket(AF_LOCAL, SOCK_DGRAM, 0);
	// Closed at once: only the number matters, the lowest one free. New descriptors take the
	// lowest free number, so a leaked one would shift the two opened after the failed call.
	__sys_close(before);
	errno = 0;
	check(__sys_socketpair(AF_LOCAL, SOCK_STREAM, 0, BADADDR) == -1 && errno == EFAULT,
	    "a pair whose numbers cannot be stored: EFAULT");
	int next = __sys_socket(AF_LOCAL, SOCK_DGRAM, 0), next2 = __sys_socket(AF_LOCAL, SOCK_DGRAM, 0);
	// Two sockets are needed: with only the second half of the pair leaked, next would still equal
	// before, but next2 would skip a number.
	check(next == before && next2 == before + 1, "and no descriptor left open");
	__sys_close(next);
	__sys_close(next2);
	errno = 0;
	check(__sys_socketpair(AF_LOCAL, 77, 0, sv) == -1 && errno == EPROTONOSUPPORT,
	    "a pair of type 77: EPROTONOSUPPORT");
}

static void options(void)
{
	int s = __sys_socket(AF_LOCAL, SOCK_DGRAM, 0);
	// len goes in as the room, 8 bytes, and comes back as the size of the value, 4. It is set
	// again before each later call that reads it, since the call before may have changed it.
	int v = 12345, len = 8;
	int32_t val[2] = {0, 0};
	check(__sys_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, 4) == 0 &&
	    __sys_getsockopt(s, SOL_SOCKET, SO_SNDBUF, val, &len) == 0 && val[0] == 12345 && len == 4,
	    "SO_SNDBUF set and read back, its length 4");
	len = 8;
	check(__sys_getsockopt(s, SOL_SOCKET, SO_TYPE, val, &len) == 0 && val[0] == SOCK_DGRAM, "SO_TYPE");
	errno = 0;
	check(__sys_setsockopt(s, SOL_SOCKET, SO_SNDBUF, NULL, 4) == -1 && errno == EFAULT,
	    "a value not there: EFAULT");
	errno = 0;
	check(__sys_getsockopt(s, SOL_SOCKET, SO_TYPE, val, BADADDR) == -1 && errno == EFAULT,
	    "a length word not there: EFAULT");
	len = 8;
	errno = 0;
	// val is good in the check before and len is good here, so each EFAULT can come from one
	// pointer only.
	check(__sys_getsockopt(s, SOL_SOCKET, SO_TYPE, BADADDR, &len) == -1 && errno == EFAULT,
	    "a value buffer not there: EFAULT");
	__sys_close(s);
}

// The included list expands through this macro into one typed constant per entry. The macro must
// be defined before the include and is dropped after it; the next list works the same way.
#define IOC_DIR(name, value) static const uint32_t name = (value);
#include "ioccom.def"
#undef IOC_DIR
#define SOCK_IOCTL(name, value) static const uint32_t name = (value);
#include "sockio.def"
#undef SOCK_IOCTL

// An ioctl request: direction, length, group and number as the kernel
// packs them.
#define IOCTL_REQ(dir, group, num, len) ((dir) | ((uint32_t)(len) << 16) | ((uint32_t)(group) << 8) | (num))

// One connected stream serves all the checks, and their order matters: the 5 bytes sent to a stay
// unread through the FIONREAD and status checks and are taken only at the end, once both sides
// have shut their sending.
static void ioctls_and_stat(void)
{
	struct sockaddr_local la;
	int lalen = local_addr(&la, D "/l");
	int l = __sys_socket(AF_LOCAL, SOCK_STREAM, 0), c = __sys_socket(AF_LOCAL, SOCK_STREAM, 0);
	check(l >= 0 && c >= 0 && __sys_bind(l, &la, lalen) == 0 && __sys_listen(l, 5) == 0 &&
	    __sys_connect(c, &la, lalen) == 0, "a stream connected through a listener");
	int a = __sys_accept(l, NULL, NULL);
	check(a >= 0, "accepted");
	int32_t w = 0;
	int ok = 1;
	// One request for each direction, so the refusal depends on the group and not on how data
	// would be copied. The first packs to IOC_IN | 0x00047201: length 4, 'r' as 0x72, number 1.
	uint32_t rcmds[3] = {IOCTL_REQ(IOC_IN, 'r', 1, 4), IOCTL_REQ(IOC_OUT, 'r', 200, 4), IOCTL_REQ(IOC_VOID, 'r', 3, 0)};
	for (int i = 0; i < 3; i++)
		ok &= (errno = 0, __sys_ioctl(c, rcmds[i], &w) == -1 && errno == EINVAL);
	check(ok, "group 'r' requests: EINVAL");
	static char ifr[76] = "nosuch.0";
	errno = 0;
	// The length inside the request is what counts: ifr has 76 bytes both times, but here the
	// request declares 32. With 76 declared, the same request gets as far as looking for the name.
	check(__sys_ioctl(c, IOCTL_REQ(IOC_IN | IOC_OUT, 'i', 33, 32), ifr) == -1 && errno == EINVAL,
	    "an interface request too short: EINVAL");
	errno = 0;
	check(__sys_ioctl(c, IOCTL_REQ(IOC_IN | IOC_OUT, 'i', 33, 76), ifr) == -1 && errno == ENXIO,
	    "one naming no interface: ENXIO");
	errno = 0;
	check(__sys_ioctl(c, IOCTL_REQ(IOC_IN, 'z', 1, 4), &w) == -1 && errno == EOPNOTSUPP,
	    "a request no layer knows: EOPNOTSUPP");

	check(__sys_sendto(c, "12345", 5, 0, NULL, 0) == 5, "5 bytes sent");
	w = -1;
	check(__sys_ioctl(a, FIONREAD, &w) == 0 && w == 5, "FIONREAD: 5");
	// Set to -1 so that the 0 must come from the call; a request that stored nothing would fail
	// the check.
	w = -1;
	check(__sys_ioctl(a, SIOCATMARK, &w) == 0 && w == 0, "SIOCATMARK: not at the mark");
	int on = 1, off = 0;
	check(__sys_ioctl(a, FIOASYNC, &on) == 0 && __sys_ioctl(a, FIOASYNC, &off) == 0, "FIOASYNC on and off");
	int pid = __sys_getpid();
	w = 0;
	check(__sys_ioctl(a, FIOSETOWN, &pid) == 0 && __sys_ioctl(a, FIOGETOWN, &w) == 0 && w == pid,
	    "FIOSETOWN: FIOGETOWN reads the owner back");
	w = 0;
	// The same owner read through another request: FIOGETOWN gives the process as a positive
	// number, SIOCGPGRP gives it as a negative one.
	check(__sys_ioctl(a, SIOCGPGRP, &w) == 0 && w == -pid, "SIOCGPGRP: the owner as a group, negated");

	// The status record: a socket, readable and writable, the bytes to
	// read, the creator's ids, the send buffer's size.
	int sndbuf = 0, len = 4;
	struct ustat st;
	memset(&st, 0, sizeof(st));
	// The buffer size is asked for first because the last comparison needs it; && keeps that order
	// and stops at the first failure.
	check(__sys_getsockopt(a, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) == 0 && __sys_fstat(a, &st) == 0 &&
	    st.st_mode == (S_IFSOCK | 0666) && st.st_size == 5 && st.st_uid == (uint32_t)__sys_geteuid() &&
	    st.st_blksize == (uint32_t)sndbuf,
	    "fstat: a socket of mode 0666, 5 bytes, the creator's, the send buffer's size");
	// a's own shutdown takes away its write bits. c's shutdown ends what a can receive, but the 5
	// bytes already queued keep a readable until they are read.
	check(__sys_shutdown(a, SHUT_WR) == 0 && __sys_shutdown(c, SHUT_WR) == 0, "both sides' sending shut");
	check(__sys_fstat(a, &st) == 0 && st.st_mode == (S_IFSOCK | 0444), "readable while data is left: 0444");
	char buf[8];
	check(__sys_recvfrom(a, buf, 8, 0, NULL, NULL) == 5 && __sys_fstat(a, &st) == 0 && st.st_mode == S_IFSOCK &&
	    st.st_size == 0,
	    "read out: mode 0, nothing to read");
	__sys_close(a);
	__sys_close(c);
	__sys_close(l);
}

// The lowest free descriptor: what a new socket gets.
static int lowest_free(void)
{
	// The number is free again on return, so it holds only until the next descriptor is opened.
	int s = __sys_socket(AF_LOCAL, SOCK_DGRAM, 0);
	__sys_close(s);
	return s;
}

static void accepts_and_names(void)
{
	struct sockaddr_local la;
	int lalen = local_addr(&la, D "/a");
	int l = __sys_socket(AF_LOCAL, SOCK_STREAM, 0);
	check(l >= 0 && __sys_bind(l, &la, lalen) == 0 && __sys_listen(l, 5) == 0, "a listener");
	// Accept's length rule: the smaller of the caller's room (unsigned)
	// and the address; the old call gives the 16-bit family.
	int full = -1;
	// The case with all 106 bytes must stay first, since the others are measured against the
	// length it reports. A room of -1 counts as 0xffffffff and so gives the whole address; a room
	// of 0 gives nothing.
	struct {
		int old;
		int32_t room;
	} cases[] = {{0, 106}, {0, 4}, {0, 64}, {0, -1}, {0, 0}, {1, 106}};
	int ok = 1, shape = 1;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		// Each case takes one connection from the queue, so each needs a new client. Connecting
		// before the accept works in one process because the connection waits in the listener's
		// queue.
		int c = __sys_socket(AF_LOCAL, SOCK_STREAM, 0);
		ok &= c >= 0 && __sys_connect(c, &la, lalen) == 0;
		uint8_t b[128];
		memset(b, 0, sizeof(b));
		int len = cases[i].room;
		int a = cases[i].old ? __sys_oaccept(l, b, &len) : __sys_accept(l, b, &len);
		ok &= a >= 0;
		// The client never bound a name, so the length of its address is the kernel's choice: it
		// is recorded here instead of assumed.
		if (i == 0)
			full = len;
		int want = (uint32_t)cases[i].room < (uint32_t)full ? cases[i].room : full;
		// b is zeroed for each case and longer than any room but -1, so a nonzero byte at b[want]
		// would mean a copy that went too far.
		ok &= len == want && b[want] == 0;
		// Under two bytes there is no family to look at. The length byte gives the full size even
		// when the copy is cut: with room for 4, b[0] still equals full. In the old form the
		// family's low byte comes first and its high byte is 0.
		if (want >= 2)
			shape &= cases[i].old ? b[0] == AF_LOCAL && b[1] == 0 : b[0] == full && b[1] == AF_LOCAL;
		__sys_close(a);
		__sys_close(c);
	}
	check(ok && full >= 2 && full <= 106, "accept: the smaller of the room and the address, nothing past it");
	check(shape, "accept's name has its length byte, oaccept's a 16-bit family");
	int c = __sys_socket(AF_LOCAL, SOCK_STREAM, 0);
	check(__sys_connect(c, &la, lalen) == 0, "another connects");
	uint8_t name[128];
	errno = 0;
	check(__sys_accept(l, name, BADADDR) == -1 && errno == EFAULT, "accept with a length word not there: EFAULT");
	// Takes the connection that the failed accept left in the queue. Had that call used it up,
	// this one would sleep, as the listener still blocks.
	int a = __sys_accept(l, NULL, NULL);
	check(a >= 0 && (__sys_fcntl(a, F_GETFL) & O_ACCMODE) == O_RDWR, "accepted: read and write");
	int on = 1, off = 0;
	errno = 0;
	check(__sys_ioctl(l, FIONBIO, &on) == 0 && __sys_accept(l, NULL, NULL) == -1 && errno == EAGAIN,
	    "non-blocking, nothing queued: EAGAIN");
	// Blocking again, so that the error expected after the shutdown does not depend on this mode.
	__sys_ioctl(l, FIONBIO, &off);
	errno = 0;
	check(__sys_accept(c, NULL, NULL) == -1 && errno == EINVAL, "accept on a socket that does not listen: EINVAL");
	check(__sys_shutdown(l, SHUT_RD) == 0, "the listener's receiving shut");
	// Measured before and after the failing accept; a number that the call reserved and did not
	// give back would make the second result higher.
	int free_fd = lowest_free();
	errno = 0;
	check(__sys_accept(l, NULL, NULL) == -1 && errno == ECONNABORTED, "accept: ECONNABORTED");
	check(lowest_free() == free_fd, "and no descriptor left behind");

	// Peer names: only when connected; a length of -1 takes it all.
	int d = __sys_socket(AF_LOCAL, SOCK_DGRAM, 0);
	int len = 106;
	errno = 0;
	check(__sys_getpeername(d, name, &len) == -1 && errno == ENOTCONN, "getpeername unconnected: ENOTCONN");
	memset(name, 0, sizeof(name));
	len = -1;
	// The length is read as unsigned, so -1 is room for everything. lalen is 2 + 15 + 1 = 18, and
	// the path starts after the length and family bytes.
	check(__sys_getpeername(c, name, &len) == 0 && len == lalen && name[1] == AF_LOCAL &&
	    strcmp((char *)name + 2, D "/a") == 0,
	    "connected, a length of -1: the listener's whole name");
	// Cut to the caller's room: the length handed back is the 3 bytes copied, not the 18 of the
	// whole name.
	len = 3;
	check(__sys_ogetpeername(c, name, &len) == 0 && len == 3, "ogetpeername into 3 bytes: 3");
	len = 106;
	errno = 0;
	check(__sys_getsockname(c, BADADDR, &len) == -1 && errno == EFAULT, "getsockname into nothing: EFAULT");
	errno = 0;
	check(__sys_getsockname(c, name, BADADDR) == -1 && errno == EFAULT, "with a length not there: EFAULT");
	__sys_close(d);
	__sys_close(a);
	__sys_close(c);
	__sys_close(l);
}

// The old calls are mixed with the new ones on the same two sockets, so each format is checked
// against the other: rights sent the old way are received the new way first, then the old way.
static void old_calls(void)
{
	struct dgram_pair dp;
	bound_datagrams(&dp, D "/or", D "/os", "two more datagram sockets bound");
	int r = dp.r, s = dp.s, ralen = dp.ralen, salen = dp.salen;
	struct sockaddr_local ra = dp.ra;
	uint8_t b[128];
	memset(b, 0, sizeof(b));
	int len = 106;
	check(__sys_ogetsockname(r, b, &len) == 0 && b[0] == AF_LOCAL && b[1] == 0 && strcmp((char *)b + 2, D "/or") == 0,
	    "ogetsockname: a 16-bit family before the path");
	len = 106;
	// The same socket and name as in the check before, so only the first two bytes differ: the
	// length, 19 for this path, and the family in place of a 16-bit family.
	check(__sys_getsockname(r, b, &len) == 0 && b[0] == ralen && b[1] == AF_LOCAL, "getsockname: the length byte");

	// Old access rights travel as a descriptor-passing control message.
	int p[2];
	check(pipe_fds(p) == 0, "a pipe to pass");
	struct iovec_u one = {"m", 1};
	// Just the descriptor's number, 4 bytes. The message received from it has the 12-byte header
	// added in front, hence 16.
	int32_t rights = p[1];
	struct omsghdr_u oh = {&ra, ralen, &one, 1, &rights, 4};
	check(__sys_osendmsg(s, &oh, 0) == 1, "osendmsg with the pipe's writer as access rights");
	struct rights1 got;
	struct msghdr_u nh;
	check(recv_rights(r, &got, &nh) == 1 && nh.controllen == 16 && got.len == 16 && got.level == SOL_SOCKET &&
	    got.type == SCM_RIGHTS && got.fd >= 0 && got.fd != p[1] && __sys_write(got.fd, "1", 1) == 1 &&
	    ready_byte(p[0]) == '1',
	    "recvmsg: an SCM_RIGHTS message of 16 bytes, a descriptor of the pipe");
	__sys_close(got.fd);
	check(__sys_osendmsg(s, &oh, 0) == 1, "sent again");
	// Room for four descriptors, all -1. One arrives, so the length must fall from 16 to 4 and the
	// second slot must keep its -1.
	int32_t orights[4] = {-1, -1, -1, -1};
	uint8_t oname[128];
	memset(oname, 0, sizeof(oname));
	struct omsghdr_u orh = {oname, 106, &rin, 1, orights, sizeof(orights)};
	check(__sys_orecvmsg(r, &orh, 0) == 1 && orh.rightslen == 4 && orights[0] >= 0 && orights[1] == -1 &&
	    orh.namelen >= salen - 1 && oname[0] == AF_LOCAL && oname[1] == 0 && strcmp((char *)oname + 2, D "/os") == 0,
	    "orecvmsg: the rights without their header, the name in the old format, both lengths back");
	check(__sys_write(orights[0], "2", 1) == 1 && ready_byte(p[0]) == '2', "that descriptor writes into the pipe");
	__sys_close(orights[0]);
	__sys_close(p[0]);
	__sys_close(p[1]);

	// Control that is not passed descriptors has no old form.
	struct {
		// The record is only a header: 12 bytes with no data after it.
		uint32_t len;
		int32_t level;
		int32_t type;
	} stamp = {12, SOL_SOCKET, SCM_TIMESTAMP};
	struct msghdr_u th = {&ra, (uint32_t)ralen, &one, 1, &stamp, sizeof(stamp), 0};
	check(__sys_sendmsg(s, &th, 0) == 1, "a datagram with a time stamp asked");
	// orights still holds a number closed above, so only the length is checked here: it stays 16,
	// as passed in, where passed rights would have set it to 4.
	struct omsghdr_u tr = {NULL, 0, &rin, 1, orights, sizeof(orights)};
	check(__sys_orecvmsg(r, &tr, 0) == 1 && tr.rightslen == sizeof(orights), "orecvmsg: no rights, the length left");

	check(__sys_sendto(s, "zz", 2, 0, &ra, ralen) == 2, "sendto: 2 bytes");
	char buf[8];
	// Cleared so that the sender's name left by the earlier orecvmsg cannot satisfy this check.
	memset(oname, 0, sizeof(oname));
	len = 106;
	check(__sys_orecvfrom(r, buf, 8, 0, oname, &len) == 2 && oname[0] == AF_LOCAL && oname[1] == 0 &&
	    strcmp((char *)oname + 2, D "/os") == 0,
	    "orecvfrom: the bytes, the sender in the old format");
	memset(buf, 0, sizeof(buf));
	// osend has no address argument, so s must be connected to r's name first.
	check(__sys_connect(s, &ra, ralen) == 0 && __sys_osend(s, "qrs", 3, 0) == 3 && __sys_orecv(r, buf, 8, 0) == 3 &&
	    memcmp(buf, "qrs", 3) == 0,
	    "connected: osend and orecv");
	__sys_close(r);
	__sys_close(s);
}

int main(void)
{
	say("sockmsgs: start");
	// Each section binds its own names in this directory, because a name outlives its closed
	// socket and a second bind to it would fail.
	if (fresh_dir(D) != 0)
		return checks_done("sockmsgs");
	messages();
	pairs();
	options();
	ioctls_and_stat();
	accepts_and_names();
	old_calls();
	return checks_done("sockmsgs");
}
