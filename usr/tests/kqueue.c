// Kernel event queues and pipes from a program: the process filter follows
// a fork, an exec from a file and an exit, NOTE_TRACK adds the child's own
// knote, and a zombie is reported at once; a parent writes 100,000 bytes into a pipe in one call
// (a direct write the child reads from the writer's pages) and waits on
// the child's exit and the pipe in one queue; a write after the reader
// went is EPIPE with SIGPIPE. "kqueue: ok" at the end.
#include <string.h>

#include "sys.h"

int __sys_execve(const char *path, char *const *argv, char *const *envp);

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

// A child that executes a program file: its knote reports the exec, then
// the new program's exit.
static void exec_is_reported(void)
{
	int kq = __sys_kqueue(), go[2];
	if (kq < 0 || pipe_fds(go) != 0) {
		check(0, "the child's exec, then its exit");
		return;
	}
	int pid = __sys_fork();
	if (pid == 0) {
		char c;
		// not before the parent watches
		__sys_read(go[0], &c, 1);
		char *argv[] = {(char *)"/usr/tests/hello", NULL}, *envp[] = {NULL};
		__sys_execve("/usr/tests/hello", argv, envp);
		_exit(99);
	}
	struct kevent ch = change(pid, EVFILT_PROC, EV_ADD, NOTE_EXEC | NOTE_EXIT, 0);
	int watching = __sys_kevent(kq, &ch, 1, NULL, 0, NULL) == 0;
	__sys_write(go[1], "x", 1);
	uint32_t seen = 0, first = 0;
	int eof = 0, rounds = 0;
	while (watching && !eof && rounds++ < 100) {
		struct kevent ev[4];
		int n = wait_events(kq, ev, 4, 5000);
		if (n <= 0)
			break;
		for (int i = 0; i < n; i++) {
			if (first == 0)
				first = ev[i].fflags;
			seen |= ev[i].fflags;
			eof |= (ev[i].flags & EV_EOF) != 0;
		}
	}
	check(watching && seen == (NOTE_EXEC | NOTE_EXIT) && (first & NOTE_EXEC) && eof,
	    "the child's exec, then its exit");
	int status = -1;
	check(__sys_wait4(pid, &status, 0, NULL) == pid && status == 0, "the executed program's exit status");
	__sys_close(go[0]);
	__sys_close(go[1]);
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

static int fionread(int fd)
{
	int n = -1;
	__sys_ioctl(fd, FIONREAD, &n);
	return n;
}

enum { BIG = 100000 };
static unsigned char big[BIG];

static void direct_write_and_one_queue(void)
{
	int fd[2];
	check(pipe_fds(fd) == 0 && fd[0] != fd[1], "pipe");
	int off = 0;
	size_t len = sizeof(off);
	check(sysctl_name("kern.ipc.piperesizeallowed", NULL, NULL, &off, len) == 0, "buffers keep their size");
	for (int i = 0; i < BIG; i++)
		big[i] = (unsigned char)(i * 7 + 3);

	int pid = __sys_fork();
	if (pid == 0) {
		__sys_close(fd[1]);
		while (fionread(fd[0]) <= 0)
			nap(5);
		unsigned char b[4096];
		int got = 0, bad = 0;
		while (got < 13000) {
			int n = __sys_read(fd[0], b, 13000 - got < 4096 ? 13000 - got : 4096);
			for (int i = 0; i < n; i++)
				bad |= b[i] != (unsigned char)((got + i) * 7 + 3);
			got += n;
		}
		// A buffered writer would have refilled the buffer by now; a
		// direct one waits until its pages are taken.
		nap(100);
		int left = fionread(fd[0]);
		int n;
		while (got < BIG && (n = __sys_read(fd[0], b, sizeof(b))) > 0) {
			for (int i = 0; i < n; i++)
				bad |= b[i] != (unsigned char)((got + i) * 7 + 3);
			got += n;
		}
		_exit(got == BIG && !bad ? (left == 16384 - 13000 ? 0 : 2) : 1);
	}
	__sys_close(fd[0]);
	int kq = __sys_kqueue();
	struct kevent ch[2] = {change(pid, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0), change(fd[1], EVFILT_WRITE, EV_ADD | EV_CLEAR, 0, 0)};
	check(__sys_kevent(kq, ch, 2, NULL, 0, NULL) == 0, "one queue for the child and the pipe");
	check(__sys_write(fd[1], big, BIG) == BIG, "100000 bytes in one write");
	int exited = 0, eof = 0, rounds = 0;
	while ((!exited || !eof) && rounds++ < 1000) {
		struct kevent ev[2];
		int n = wait_events(kq, ev, 2, 5000);
		for (int i = 0; i < n; i++) {
			if (ev[i].filter == EVFILT_PROC && (ev[i].fflags & NOTE_EXIT))
				exited = 1;
			if (ev[i].filter == EVFILT_WRITE && (ev[i].flags & EV_EOF))
				eof = 1;
		}
		if (n <= 0)
			break;
	}
	check(exited && eof, "the child's exit and the pipe's end in the queue");
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	check(status == 0, "the child read every byte from the writer's pages");
	__sys_close(kq);

	// Nobody reads any more: EPIPE, and SIGPIPE.
	pid = __sys_fork();
	if (pid == 0) {
		__sys_write(fd[1], "x", 1);
		_exit(0);
	}
	__sys_wait4(pid, &status, 0, NULL);
	check(status == SIGPIPE, "a write without a reader: SIGPIPE");
	struct sys_sigaction ign;
	memset(&ign, 0, sizeof(ign));
	ign.sa_handler = (void (*)(int, void *, void *))1;
	__sys_sigaction(SIGPIPE, &ign, NULL);
	check(__sys_write(fd[1], "x", 1) == -1 && errno == EPIPE, "ignored: EPIPE");
	__sys_close(fd[1]);
	int on = 1;
	sysctl_name("kern.ipc.piperesizeallowed", NULL, NULL, &on, sizeof(on));
}

int main(void)
{
	follow_fork_exec_exit();
	exec_is_reported();
	zombie_at_once();
	direct_write_and_one_queue();
	say("kqueue: %s", failures == 0 ? "ok" : "FAILED");
	return failures != 0;
}
