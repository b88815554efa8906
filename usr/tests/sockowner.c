// A socket's owner and its asynchronous notification: the owner set with
// F_SETOWN reads back; without FIOASYNC new data signals nobody, with it
// the owner gets SIGIO; urgent data on a TCP connection over the loopback
// (whose address the test sets through the routing socket once this runs)
// gets it SIGURG. "sockowner: ok" at the
// end, then it waits for the halt.
#include "checks.h"

#define SOCK_CONST(name, value) enum { name = (value) };
#include "socket.def"
#undef SOCK_CONST

int __sys_socketpair(int domain, int type, int protocol, int *sv);
int __sys_socket(int domain, int type, int protocol);
int __sys_bind(int fd, const void *addr, int len);
int __sys_listen(int fd, int backlog);
int __sys_connect(int fd, const void *addr, int len);
int __sys_accept(int fd, void *addr, void *len);
int __sys_sendto(int fd, const void *buf, size_t len, int flags, const void *to, int tolen);
int __sys_fcntl(int fd, int cmd, long arg);

struct sin {
	uint8_t len, family;
	uint16_t port;          // network order
	uint32_t addr;          // network order
	uint8_t zero[8];
};

static volatile int got[33];

// The test's halt, as init would take it.
static void on_halt(int sig, void *info, void *uc)
{
	(void)sig;
	(void)info;
	(void)uc;
	__sys_reboot(RB_HALT);
}

static void on_signal(int sig, void *info, void *uc)
{
	(void)info;
	(void)uc;
	got[sig]++;
}

// Waits up to ms for a signal to have come.
static int came(int sig, int ms)
{
	for (int i = 0; i < ms / 10 && got[sig] == 0; i++)
		sleep_ms(10);
	return got[sig] != 0;
}

static void urgent(int me)
{
	struct sin a = {sizeof(struct sin), AF_INET, (uint16_t)((7777 >> 8) | ((7777 & 0xff) << 8)), 0x0100007f, {0}};
	int l = __sys_socket(AF_INET, SOCK_STREAM, 0);
	int bound = -1;
	// The address comes when the test has set it.
	for (int i = 0; i < 600 && l >= 0 && (bound = __sys_bind(l, &a, sizeof(a))) != 0; i++)
		sleep_ms(100);
	check(bound == 0 && __sys_listen(l, 1) == 0, "a listener on the loopback");
	int c = __sys_socket(AF_INET, SOCK_STREAM, 0);
	check(c >= 0 && __sys_connect(c, &a, sizeof(a)) == 0, "connected");
	int s = __sys_accept(l, NULL, NULL);
	check(s >= 0 && __sys_fcntl(s, F_SETOWN, me) == 0, "the accepted socket owned");
	got[SIGURG] = 0;
	check(__sys_sendto(c, "u", 1, MSG_OOB, NULL, 0) == 1, "urgent byte sent");
	check(came(SIGURG, 5000), "urgent data: the owner gets SIGURG");
}

int main(void)
{
	struct sys_sigaction sa = {on_signal, SA_SIGINFO, {0, 0, 0, 0}};
	__sys_sigaction(SIGIO, &sa, NULL);
	__sys_sigaction(SIGURG, &sa, NULL);
	int me = __sys_getpid();
	int sv[2];
	check(__sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "a socket pair");
	check(__sys_fcntl(sv[0], F_SETOWN, me) == 0 && __sys_fcntl(sv[0], F_GETOWN, 0) == me,
	    "F_SETOWN: the owner reads back");
	__sys_write(sv[1], "a", 1);
	check(!came(SIGIO, 100), "without asynchronous notification no SIGIO");
	int one = 1;
	check(__sys_ioctl(sv[0], FIOASYNC, &one) == 0, "asynchronous notification asked");
	__sys_write(sv[1], "b", 1);
	check(came(SIGIO, 1000), "new data: the owner gets SIGIO");
	urgent(me);
	int failed = checks_done("sockowner");
	// Process 1 stays until the test halts the system.
	struct sys_sigaction halt = {on_halt, SA_SIGINFO, {0, 0, 0, 0}};
	__sys_sigaction(SIGINT, &halt, NULL);
	for (;;)
		sleep_ms(1000);
	return failed;
}
