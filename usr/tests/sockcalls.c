// The socket calls' argument rules on local sockets (their names in the
// root's /tmp, made writable): datagrams to and from named sockets, user
// buffers that are not there (EFAULT) and addresses too long
// (ENAMETOOLONG); the calls on a descriptor that is no socket or is
// closed; and SIGPIPE on a broken stream, with MSG_NOSIGNAL and
// SO_NOSIGPIPE. A line a check, "sockcalls: ok" at the end.
#include "sockets.h"

// A string literal, so D "/r" joins at compile time into "/tmp/sockcalls/r". A bound local name
// stays in the file system after its socket closes, so /r, /s and /l are each bound once.
#define D "/tmp/sockcalls"

static void datagrams(void)
{
	struct dgram_pair dp;
	bound_datagrams(&dp, D "/r", D "/s", "two datagram sockets bound to names");
	int r = dp.r, s = dp.s, ralen = dp.ralen, salen = dp.salen;
	struct sockaddr_local ra = dp.ra;
	check(__sys_sendto(s, "hello, sockets", 14, 0, &ra, ralen) == 14, "sendto: 14 bytes");
	char buf[64];
	memset(buf, 0, sizeof(buf));
	struct sockaddr_local from;
	memset(&from, 0, sizeof(from));
	int fromlen = sizeof(from);
	check(__sys_recvfrom(r, buf, sizeof(buf), 0, &from, &fromlen) == 14 && memcmp(buf, "hello, sockets", 14) == 0,
	    "recvfrom: the bytes");
	// salen counts two header bytes, the 16-byte path and its terminator: 19. A name reported
	// without the terminator, 18, passes too; from was zeroed, so strcmp still finds an end.
	check(from.family == AF_LOCAL && strcmp(from.path, D "/s") == 0 && fromlen >= salen - 1,
	    "and the sender's name");

	errno = 0;
	check(__sys_sendto(s, BADADDR, 4, 0, &ra, ralen) == -1 && errno == EFAULT, "data not there: EFAULT");
	errno = 0;
	check(__sys_sendto(s, "abcd", 4, 0, BADADDR, ralen) == -1 && errno == EFAULT, "a destination not there: EFAULT");
	// A datagram is queued before each failing receive, so the call has data to find and cannot
	// sleep on an empty socket.
	check(__sys_sendto(s, "abcde", 5, 0, &ra, ralen) == 5, "another datagram");
	errno = 0;
	check(__sys_recvfrom(r, buf, sizeof(buf), 0, &from, BADADDR) == -1 && errno == EFAULT,
	    "a length word not there: EFAULT");
	check(__sys_sendto(s, "abcde", 5, 0, &ra, ralen) == 5, "and another");
	errno = 0;
	check(__sys_recvfrom(r, BADADDR, sizeof(buf), 0, NULL, NULL) == -1 && errno == EFAULT,
	    "a receive buffer not there: EFAULT");

	// All zero: only the length decides here. 256 is the first length refused by the call itself,
	// one more than an address's length byte can hold.
	static uint8_t big[256];
	errno = 0;
	check(__sys_bind(s, big, 256) == -1 && errno == ENAMETOOLONG, "bind of a 256-byte address: ENAMETOOLONG");
	errno = 0;
	check(__sys_connect(s, big, 256) == -1 && errno == ENAMETOOLONG, "connect: ENAMETOOLONG");
	errno = 0;
	check(__sys_sendto(s, "abcd", 4, 0, big, 256) == -1 && errno == ENAMETOOLONG, "sendto: ENAMETOOLONG");
	// 255 bytes pass the call and reach the protocol, which has no name
	// that long.
	int r255 = __sys_socket(AF_LOCAL, SOCK_DGRAM, 0);
	errno = 0;
	check(__sys_bind(r255, big, 255) == -1 && errno == EINVAL, "255 bytes: the protocol's EINVAL");
	__sys_close(r255);
	__sys_close(r);
	__sys_close(s);
}

static void not_sockets(void)
{
	int p[2];
	check(pipe_fds(p) == 0, "a pipe: no socket");
	int s = __sys_socket(AF_LOCAL, SOCK_DGRAM, 0);
	check(s >= 0 && __sys_close(s) == 0, "a socket, closed");
	struct sockaddr_local a;
	int alen = local_addr(&a, D "/x");
	char buf[16];
	// s is just a number by now. Nothing between its close and the loop opens a descriptor, so the
	// number stays unused; a new open there could take it and spoil the EBADF cases.
	int fds[2] = {p[1], s};
	for (int i = 0; i < 2; i++) {
		int fd = fds[i], want = i == 0 ? ENOTSOCK : EBADF;
		int ok = 1, len = 16;
// Clearing errno first keeps an earlier call's error from passing for this one's. The macro reads
// want from the loop around it, and ok &= lets the later calls run after a failure.
#define REFUSED(call) (errno = 0, (call) == -1 && errno == want)
		ok &= REFUSED(__sys_bind(fd, &a, alen));
		ok &= REFUSED(__sys_connect(fd, &a, alen));
		ok &= REFUSED(__sys_listen(fd, 1));
		ok &= REFUSED(__sys_shutdown(fd, 2));
		ok &= REFUSED(__sys_sendto(fd, buf, 4, 0, NULL, 0));
		ok &= REFUSED(__sys_recvfrom(fd, buf, 4, 0, NULL, NULL));
		ok &= REFUSED(__sys_getsockname(fd, buf, &len));
		ok &= REFUSED(__sys_getsockopt(fd, SOL_SOCKET, SO_TYPE, buf, &len));
		ok &= REFUSED(__sys_accept(fd, NULL, NULL));
#undef REFUSED
		check(ok, i == 0 ? "every socket call on a pipe: ENOTSOCK" : "on a closed descriptor: EBADF");
	}
	check(ready_byte(p[0]) == -1, "the pipe was neither read nor written");
	__sys_close(p[0]);
	__sys_close(p[1]);
}

// Meaningful only while SIGPIPE is held: unheld, it would go straight to the handler and never
// show as pending.
static int sigpipe_pending(void)
{
	uint32_t set[4] = {0, 0, 0, 0};
	__sys_sigpending(set);
	return (set[0] & sigbit(SIGPIPE)) != 0;
}

// Takes a pending SIGPIPE: caught while the mask lets it through.
static volatile int caught;
static void on_sigpipe(int sig, void *info, void *ctx)
{
	(void)sig;
	(void)info;
	(void)ctx;
	caught++;
}

// The pending state is read first, because opening the mask delivers the signal and clears it. The
// handler runs before that call returns; then SIGPIPE is held again for the next check. The result
// is 1 only for exactly one delivery.
static int take_sigpipe(void)
{
	int pending = sigpipe_pending();
	uint32_t none[4] = {0, 0, 0, 0}, block[4] = {sigbit(SIGPIPE), 0, 0, 0};
	caught = 0;
	__sys_sigprocmask(SIG_SETMASK, none, NULL);
	__sys_sigprocmask(SIG_SETMASK, block, NULL);
	return pending && caught == 1;
}

static void broken_pipe(void)
{
	// The default action of SIGPIPE ends the process, so the handler and the mask must be in place
	// before the first send fails.
	struct sys_sigaction sa = {on_sigpipe, 0, {0, 0, 0, 0}};
	uint32_t block[4] = {sigbit(SIGPIPE), 0, 0, 0};
	check(__sys_sigaction(SIGPIPE, &sa, NULL) == 0 && __sys_sigprocmask(SIG_SETMASK, block, NULL) == 0,
	    "SIGPIPE caught, held");
	struct sockaddr_local la;
	int lalen = local_addr(&la, D "/l");
	int l = __sys_socket(AF_LOCAL, SOCK_STREAM, 0), c = __sys_socket(AF_LOCAL, SOCK_STREAM, 0);
	check(l >= 0 && c >= 0 && __sys_bind(l, &la, lalen) == 0 && __sys_listen(l, 5) == 0 &&
	    __sys_connect(c, &la, lalen) == 0, "a stream connected through a listener");
	int a = __sys_accept(l, NULL, NULL);
	check(a >= 0 && __sys_shutdown(c, SHUT_WR) == 0, "accepted; the writer shuts its sending down");
	errno = 0;
	// errno is compared before take_sigpipe, whose own system calls could change it. Taking the
	// signal also leaves nothing pending for the next check, which expects none.
	check(__sys_sendto(c, "x", 1, 0, NULL, 0) == -1 && errno == EPIPE && take_sigpipe(),
	    "sendto: EPIPE and SIGPIPE");
	errno = 0;
	check(__sys_sendto(c, "x", 1, MSG_NOSIGNAL, NULL, 0) == -1 && errno == EPIPE && !sigpipe_pending(),
	    "with MSG_NOSIGNAL: EPIPE alone");
	errno = 0;
	check(__sys_write(c, "x", 1) == -1 && errno == EPIPE && take_sigpipe(), "write(2): EPIPE and SIGPIPE");
	int on = 1;
	check(__sys_setsockopt(c, SOL_SOCKET, SO_NOSIGPIPE, &on, 4) == 0, "SO_NOSIGPIPE set");
	errno = 0;
	check(__sys_sendto(c, "x", 1, 0, NULL, 0) == -1 && errno == EPIPE && !sigpipe_pending(),
	    "then sendto: EPIPE alone");
	errno = 0;
	check(__sys_write(c, "x", 1) == -1 && errno == EPIPE && !sigpipe_pending(), "and write(2): EPIPE alone");
	on = 0;
	check(__sys_setsockopt(c, SOL_SOCKET, SO_NOSIGPIPE, &on, 4) == 0, "SO_NOSIGPIPE cleared");
	errno = 0;
	check(__sys_write(c, "x", 1) == -1 && errno == EPIPE && take_sigpipe(), "write(2): SIGPIPE again");
	__sys_close(a);
	__sys_close(c);
	__sys_close(l);
}

int main(void)
{
	say("sockcalls: start");
	// Every name below lies in this directory, so nothing more is tried without it.
	if (fresh_dir(D) != 0)
		return checks_done("sockcalls");
	datagrams();
	not_sockets();
	broken_pipe();
	return checks_done("sockcalls");
}
