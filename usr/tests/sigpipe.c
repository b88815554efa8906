// A write on a stream socket whose peer is gone: SIGPIPE ends the writer,
// killed on its way back from the call; with the signal ignored the write
// fails with EPIPE. "sigpipe: ok" at the end.
#include "sys.h"

#define SOCK_CONST(name, value) enum { name = (value) };
#include "socket.def"
#undef SOCK_CONST

int __sys_socketpair(int domain, int type, int protocol, int *sv);

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

// A child's wait status: it writes to a socket whose peer it closed.
static int writer(int ignore)
{
	int pid = __sys_fork();
	if (pid == 0) {
		if (ignore) {
			struct sys_sigaction sa = {(void (*)(int, void *, void *))SIG_IGN, 0, {0, 0, 0, 0}};
			__sys_sigaction(SIGPIPE, &sa, NULL);
		}
		int sv[2];
		if (__sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || __sys_close(sv[1]) != 0)
			_exit(2);
		int r = __sys_write(sv[0], "x", 1);
		_exit(r == -1 && errno == EPIPE ? 9 : 1);
	}
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	return status;
}

int main(void)
{
	check(writer(0) == SIGPIPE, "a write without a peer: SIGPIPE");
	check(writer(1) == (9 << 8), "with SIGPIPE ignored: EPIPE");
	say("sigpipe: %s", failures == 0 ? "ok" : "FAILED");
	return failures == 0 ? 0 : 1;
}
