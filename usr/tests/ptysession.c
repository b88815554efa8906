// A session on a pseudo-terminal slave, for a user typing at the master
// (tests/e2e/kpty_session.exp through build/tools/kpty): it waits for
// /dev/ttyq0 to appear, takes it as its controlling terminal and answers
// each line it reads with "got " and the line's bytes (others as \xNN).
// ^C and ^Z are caught and told; after a hang-up it idles. Commands:
//   bg     a child in a background group reads: "bg: SIGTTIN"
//   spgrp  TIOCSPGRP to the group of a child in a session of its own
//   vmin   reads with VMIN 3, then with VMIN 0 and VTIME 5
//   ixon   IXANY off, writes a line, tells whether bytes waited in the
//          output queue at the next line (typed after ^S then ^Q)
// The system's own numbers first: stdio.h defines the seek names as macros.
#include "sys.h"
#include "termios.h"
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

int __sys_setsid(void);
int __sys_setpgid(int pid, int pgid);
int __sys_wait4(int pid, int *status, int options, void *rusage);

static int tty = -1;
static volatile int caught[32];

static void tell(const char *fmt, ...)
{
	char line[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (n > (int)sizeof(line) - 1)
		n = (int)sizeof(line) - 1;
	for (int off = 0; off < n;) {
		int w = __sys_write(tty, line + off, (size_t)(n - off));
		if (w <= 0)
			return;
		off += w;
	}
}

static void on_signal(int sig, void *info, void *uc)
{
	(void)info;
	(void)uc;
	caught[sig]++;
}

static void catch(int sig)
{
	struct sys_sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal;
	sa.sa_flags = SA_SIGINFO;
	__sys_sigaction(sig, &sa, NULL);
}

static void sleep_ms(int ms)
{
	uint32_t ts[2] = {0, (uint32_t)ms * 1000000u};
	__sys_nanosleep(ts, NULL);
}

// Reports the signals caught since the last call.
static void tell_signals(void)
{
	static const struct {
		int sig;
		const char *name;
	} names[] = {{SIGINT, "SIGINT"}, {SIGTSTP, "SIGTSTP"}};
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++)
		while (caught[names[i].sig] > 0) {
			caught[names[i].sig]--;
			tell("caught %s\n", names[i].name);
		}
}

static void tell_bytes(const char *what, const char *buf, int n)
{
	char shown[200];
	int at = 0;
	for (int i = 0; i < n && at < (int)sizeof(shown) - 5; i++) {
		unsigned char c = (unsigned char)buf[i];
		if (c == '\n')
			continue;
		if (c >= 0x20 && c < 0x7f)
			shown[at++] = (char)c;
		else
			at += snprintf(shown + at, sizeof(shown) - (size_t)at, "\\x%02x", c);
	}
	shown[at] = '\0';
	tell("%s %s\n", what, shown);
}

static void background_read(void)
{
	int pid = __sys_fork();
	if (pid == 0) {
		__sys_setpgid(0, 0);
		catch(SIGTTIN);
		char c;
		int n = __sys_read(tty, &c, 1);
		if (n < 0 && caught[SIGTTIN] > 0)
			tell("bg: SIGTTIN\n");
		else
			tell("bg: read %d errno %d\n", n, n < 0 ? errno : 0);
		_exit(0);
	}
	int status;
	if (pid > 0)
		__sys_wait4(pid, &status, 0, NULL);
}

static void foreign_group(void)
{
	int ready[2], done[2];
	if (pipe_fds(ready) != 0 || pipe_fds(done) != 0) {
		tell("spgrp: no pipe\n");
		return;
	}
	int pid = __sys_fork();
	if (pid == 0) {
		char c = __sys_setsid() > 0 ? 'y' : 'n';
		__sys_write(ready[1], &c, 1);
		__sys_read(done[0], &c, 1);
		_exit(0);
	}
	char c = 'n';
	__sys_read(ready[0], &c, 1);
	int pgrp = pid;
	int r = __sys_ioctl(tty, TIOCSPGRP, &pgrp);
	tell("spgrp: child session %c, result %d errno %d\n", c, r, r < 0 ? errno : 0);
	__sys_write(done[1], &c, 1);
	int status;
	__sys_wait4(pid, &status, 0, NULL);
	__sys_close(ready[0]);
	__sys_close(ready[1]);
	__sys_close(done[0]);
	__sys_close(done[1]);
}

static void vmin_vtime(void)
{
	struct kterm saved, t;
	if (__sys_ioctl(tty, TIOCGETA, &saved) != 0) {
		tell("vmin: TIOCGETA errno %d\n", errno);
		return;
	}
	t = saved;
	t.lflag &= ~ICANON;
	t.cc[VMIN] = 3;
	t.cc[VTIME] = 0;
	__sys_ioctl(tty, TIOCSETA, &t);
	tell("vmin ready\n");
	char buf[16];
	int n = __sys_read(tty, buf, sizeof(buf));
	tell_bytes(n == 3 ? "vmin got 3:" : "vmin short:", buf, n > 0 ? n : 0);
	t.cc[VMIN] = 0;
	t.cc[VTIME] = 5;
	__sys_ioctl(tty, TIOCSETA, &t);
	tell("vtime ready\n");
	uint64_t t0 = now_ns();
	n = __sys_read(tty, buf, sizeof(buf));
	uint64_t waited = (now_ns() - t0) / 1000000u;
	// VTIME counts tenths: half a second at the least.
	tell("vtime got %d after %s\n", n, waited >= 450 ? "the timeout" : "too short a wait");
	__sys_ioctl(tty, TIOCSETA, &saved);
}

static void held_output(void)
{
	// Without IXANY only ^Q restarts the output.
	struct kterm saved, t;
	if (__sys_ioctl(tty, TIOCGETA, &saved) != 0) {
		tell("ixon: TIOCGETA errno %d\n", errno);
		return;
	}
	t = saved;
	t.iflag &= ~IXANY;
	__sys_ioctl(tty, TIOCSETA, &t);
	tell("ixon ready\n");
	char buf[128];
	__sys_read(tty, buf, sizeof(buf));
	tell("held output\n");
	int queued = -1;
	__sys_ioctl(tty, TIOCOUTQ, &queued);
	__sys_read(tty, buf, sizeof(buf));
	tell("outq while stopped: %s\n", queued > 0 ? "some" : "none");
	__sys_ioctl(tty, TIOCSETA, &saved);
}

int main(void)
{
	__sys_setsid();
	// The slave's node appears with the master's first open.
	for (int i = 0; tty < 0; i++) {
		tty = __sys_open("/dev/ttyq0", O_RDWR);
		if (tty < 0) {
			if (i == 6000) {
				say("ptysession: no /dev/ttyq0 (errno %d)", errno);
				return 1;
			}
			sleep_ms(10);
		}
	}
	if (__sys_ioctl(tty, TIOCSCTTY, NULL) != 0) {
		say("ptysession: TIOCSCTTY errno %d", errno);
		return 1;
	}
	catch(SIGINT);
	catch(SIGTSTP);
	catch(SIGHUP);
	tell("ptysession ready\n");
	for (;;) {
		tell_signals();
		tell("$ ");
		char line[256];
		int n = __sys_read(tty, line, sizeof(line) - 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// The master went: process 1 stays, so the kernel halts
			// when it is told to rather than panicking.
			say("ptysession: the terminal hung up (read %d, errno %d)", n, n < 0 ? errno : 0);
			for (;;)
				sleep_ms(1000);
		}
		line[n] = '\0';
		if (strcmp(line, "bg\n") == 0)
			background_read();
		else if (strcmp(line, "spgrp\n") == 0)
			foreign_group();
		else if (strcmp(line, "vmin\n") == 0)
			vmin_vtime();
		else if (strcmp(line, "ixon\n") == 0)
			held_output();
		else
			tell_bytes("got", line, n);
	}
}
