// Kernel event queues from a program: the process filter follows a fork
// and an exit, NOTE_TRACK adds the child's own knote, and a zombie is
// reported at once. "kqueue: ok" at the end.
#include "sys.h"

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static struct kevent change(uint32_t ident, int16_t filter, uint16_t flags, uint32_t fflags, int32_t data)
{
	struct kevent k = {ident, filter, flags, fflags, data, 0};
	return k;
}

// Events within ms milliseconds; the count.
static int wait_events(int kq, struct kevent *ev, int n, int ms)
{
	int32_t ts[2] = {ms / 1000, (ms % 1000) * 1000000};
	return __sys_kevent(kq, NULL, 0, ev, n, ts);
}

static void nap(int ms)
{
	int32_t ts[2] = {ms / 1000, (ms % 1000) * 1000000};
	__sys_nanosleep(ts, NULL);
}

static void follow_fork_exec_exit(void)
{
	int kq = __sys_kqueue();
	int self = __sys_getpid();
	struct kevent ch = change(self, EVFILT_PROC, EV_ADD, NOTE_FORK | NOTE_EXEC | NOTE_EXIT | NOTE_TRACK, 0);
	check(kq >= 0 && __sys_kevent(kq, &ch, 1, NULL, 0, NULL) == 0, "watching this process");

	int pid = __sys_fork();
	if (pid == 0) {
		// Time for the parent to see the fork first.
		nap(50);
		_exit(7);
	}
	uint32_t parent_seen = 0, child_seen = 0;
	int child_data = -1, child_eof = 0, rounds = 0;
	while (!child_eof && rounds++ < 100) {
		struct kevent ev[4];
		int n = wait_events(kq, ev, 4, 5000);
		if (n <= 0)
			break;
		for (int i = 0; i < n; i++) {
			if (ev[i].ident == (uint32_t)self)
				parent_seen |= ev[i].fflags;
			else if (ev[i].ident == (uint32_t)pid) {
				if (ev[i].fflags & NOTE_CHILD)
					child_data = ev[i].data;
				child_seen |= ev[i].fflags;
				if (ev[i].flags & EV_EOF)
					child_eof = 1;
			}
		}
	}
	check(parent_seen == NOTE_FORK, "the parent's knote reports the fork");
	check(child_data == self, "the child's knote: NOTE_CHILD with the parent's pid");
	check((child_seen & NOTE_EXIT) != 0 && child_eof, "the child's exit with EV_EOF");
	struct kevent del = change(pid, EVFILT_PROC, EV_DELETE, 0, 0);
	check(__sys_kevent(kq, &del, 1, NULL, 0, NULL) == -1 && errno == ENOENT, "the exit was its last report");
	int status = -1;
	check(__sys_wait4(pid, &status, 0, NULL) == pid && status == 7 << 8, "the child reaped");
	__sys_close(kq);
}

static void zombie_at_once(void)
{
	int kq = __sys_kqueue();
	int pid = __sys_fork();
	if (pid == 0)
		_exit(5);
	struct kevent ch = change(pid, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0), ev[2];
	__sys_kevent(kq, &ch, 1, NULL, 0, NULL);
	int n = wait_events(kq, ev, 2, 5000);
	check(n == 1 && ev[0].fflags == NOTE_EXIT, "the child's exit");
	// Not reaped yet: a zombie, reported at once.
	int kq2 = __sys_kqueue();
	n = __sys_kevent(kq2, &ch, 1, ev, 2, NULL);
	check(n == 1 && ev[0].ident == (uint32_t)pid && ev[0].fflags == NOTE_EXIT && (ev[0].flags & EV_EOF) != 0,
	    "a zombie's exit at once, with EV_EOF");
	struct kevent fork_only = change(pid, EVFILT_PROC, EV_ADD, NOTE_FORK, 0);
	check(__sys_kevent(kq2, &fork_only, 1, NULL, 0, NULL) == -1 && errno == ESRCH,
	    "a zombie without NOTE_EXIT: ESRCH");
	int status = -1;
	check(__sys_wait4(pid, &status, 0, NULL) == pid && status == 5 << 8, "the zombie reaped");
	check(__sys_kevent(kq2, &ch, 1, NULL, 0, NULL) == -1 && errno == ESRCH, "reaped: ESRCH");
	__sys_close(kq2);
	__sys_close(kq);
}

int main(void)
{
	follow_fork_exec_exit();
	zombie_at_once();
	say("kqueue: %s", failures == 0 ? "ok" : "FAILED");
	return failures != 0;
}
