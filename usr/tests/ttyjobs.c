// Job control on a session's terminal (the slave of pair q3): the line's
// foreground group cannot be a group of another session or none; a
// background member reading or setting the line gets SIGTTIN or SIGTTOU
// (EINTR with a handler), and with the signal blocked EIO for the read
// and success for the change; what was typed stays for the foreground.
// Another group of the session takes the foreground and ^C goes there,
// not to the leader's; when that group's last member exits the line has
// no foreground group, ^C and ^Z signal nobody, and the session keeps its
// terminal. A leader's exit revokes its controlling terminal (pair p8):
// another process's descriptor of the slave then reads and writes
// nothing (ENXIO), while the pair lives on for a new open. "ttyjobs: ok"
// at the end.
#include "checks.h"

#include <string.h>

#define TTY_IOCTL(name, value) static const uint32_t name = (value);
#include "tty.def"
#undef TTY_IOCTL

int __sys_setsid(void);
int __sys_setpgid(int pid, int pgid);

static volatile int caught;

static void note(int sig, void *info, void *uc) { caught |= 1 << sig; }

static void catch(int sig)
{
	struct sys_sigaction sa = {note, 0, {0, 0, 0, 0}};
	__sys_sigaction(sig, &sa, NULL);
}

static void block(int sig)
{
	uint32_t set[4] = {sigbit(sig), 0, 0, 0};
	__sys_sigprocmask(SIG_BLOCK, set, NULL);
}

static int fails(int rc, int error) { return rc == -1 && errno == error; }

static int foreground(int fd)
{
	int pg = -1;
	return __sys_ioctl(fd, TIOCGPGRP, &pg) == 0 ? pg : -1;
}

static int set_foreground(int fd, int pg) { return __sys_ioctl(fd, TIOCSPGRP, &pg); }

// A member of a background group of the session.
static void background(int slave)
{
	check(__sys_setpgid(0, 0) == 0, "a background group");
	catch(SIGTTIN);
	catch(SIGTTOU);
	char buf[16];
	check(fails(__sys_read(slave, buf, sizeof(buf)), EINTR) && caught == 1 << SIGTTIN,
		"a background read: SIGTTIN, EINTR");
	block(SIGTTIN);
	check(fails(__sys_read(slave, buf, sizeof(buf)), EIO), "with SIGTTIN blocked: EIO");
	uint8_t t[44];
	caught = 0;
	check(__sys_ioctl(slave, TIOCGETA, t) == 0, "a background member reads the modes");
	check(fails(__sys_ioctl(slave, TIOCSETA, t), EINTR) && caught == 1 << SIGTTOU,
		"and setting them: SIGTTOU, EINTR");
	block(SIGTTOU);
	check(__sys_ioctl(slave, TIOCSETA, t) == 0, "with SIGTTOU blocked: set");
}

static int other_session;

static void leader(void)
{
	int me = __sys_getpid();
	check(__sys_setsid() == me, "a session");
	int master = __sys_open("/dev/ptyq3", O_RDWR);
	int slave = __sys_open("/dev/ttyq3", O_RDWR);
	check(master >= 0 && slave >= 0 && __sys_ioctl(slave, TIOCSCTTY, NULL) == 0, "ttyq3 its terminal");
	check(foreground(slave) == me, "the leader's group in the foreground");
	check(fails(set_foreground(slave, other_session), EPERM), "another session's group: EPERM");
	check(fails(set_foreground(slave, 99999), EPERM), "no such group: EPERM");

	__sys_write(master, "line\n", 5);
	int pid = __sys_fork();
	if (pid == 0) {
		background(slave);
		_exit(failures == 0 ? 0 : 1);
	}
	int status = -1;
	check(__sys_wait4(pid, &status, 0, NULL) == pid && status == 0, "the background member's checks held");
	char buf[16] = {0};
	check(__sys_read(slave, buf, sizeof(buf) - 1) == 5 && strcmp(buf, "line\n") == 0,
		"the line was left for the foreground");

	// A group of its own in the foreground: ^C is its.
	catch(SIGINT);
	catch(SIGTSTP);
	int fd[2];
	pid = fork_piped(fd);
	if (pid == 0) {
		__sys_setpgid(0, 0);
		catch(SIGINT);
		__sys_write(fd[1], "r", 1);
		while (!(caught & (1 << SIGINT)))
			sleep_ms(10);
		__sys_write(fd[1], "i", 1);
		_exit(0);
	}
	char c = 0;
	check(__sys_read(fd[0], &c, 1) == 1 && c == 'r', "a second group ready");
	check(set_foreground(slave, pid) == 0 && foreground(slave) == pid, "it takes the foreground");
	__sys_write(master, "\003", 1);
	c = 0;
	check(__sys_read(fd[0], &c, 1) == 1 && c == 'i', "^C: its SIGINT");
	check(__sys_wait4(pid, &status, 0, NULL) == pid && status == 0 && !(caught & (1 << SIGINT)),
		"not the leader's");
	__sys_close(fd[0]);

	// Its last member gone: no foreground group, nobody signalled.
	int none = foreground(slave);
	check(none != pid && none != me && fails(__sys_kill(-none, 0), ESRCH), "no foreground group once it is gone");
	__sys_write(master, "\003\032", 2);
	sleep_ms(100);
	check(caught == 0, "^C and ^Z signal nobody");
	int tty = __sys_open("/dev/tty", O_RDWR);
	check(tty >= 0, "the session keeps its terminal");
	__sys_close(tty);
	// The master's close hangs the line up, which tells the leader.
	struct sys_sigaction ign = {(void (*)(int, void *, void *))SIG_IGN, 0, {0, 0, 0, 0}};
	__sys_sigaction(SIGHUP, &ign, NULL);
	__sys_close(slave);
	__sys_close(master);
}

// Reads what the non-blocking master holds into buf as a string; its
// length, 0 for none.
static int take(int master, char *buf, int size)
{
	int n = __sys_read(master, buf, size - 1);
	if (n < 0)
		n = 0;
	buf[n] = '\0';
	return n;
}

static void leaders_exit_revokes(void)
{
	int master = __sys_open("/dev/ptyp8", O_RDWR | O_NONBLOCK);
	int slave = __sys_open("/dev/ttyp8", O_RDWR | O_NONBLOCK);
	check(master >= 0 && slave >= 0, "ptyp8 and ttyp8 open");
	int ready[2], go[2];
	if (checked_pipe(go) != 0)
		return;
	int pid = fork_piped(ready);
	if (pid == 0) {
		__sys_close(go[1]);
		int fd = -1;
		char c = 1;
		if (__sys_setsid() > 0 && (fd = __sys_open("/dev/ttyp8", O_RDWR | O_NONBLOCK)) >= 0 &&
		    __sys_ioctl(fd, TIOCSCTTY, NULL) == 0 && __sys_open("/dev/tty", O_RDWR | O_NONBLOCK) >= 0)
			c = 0;
		__sys_write(ready[1], &c, 1);
		__sys_read(go[0], &c, 1);
		_exit(0);
	}
	__sys_close(go[0]);
	char c = 1;
	check(pid > 0 && __sys_read(ready[0], &c, 1) == 1 && c == 0, "a leader with ttyp8 its terminal");
	char buf[32];
	check(__sys_write(slave, "before", 6) == 6 && take(master, buf, sizeof(buf)) == 6 &&
		strcmp(buf, "before") == 0, "another process's writes reach the master");
	__sys_write(go[1], "g", 1);
	int status = -1;
	check(__sys_wait4(pid, &status, 0, NULL) == pid && status == 0, "the leader exits");
	check(fails(__sys_write(slave, "after", 5), ENXIO), "then a write of the slave: ENXIO");
	check(fails(__sys_read(slave, buf, sizeof(buf)), ENXIO), "a read: ENXIO");
	check(take(master, buf, sizeof(buf)) == 0, "the master got nothing");
	__sys_close(slave);
	slave = __sys_open("/dev/ttyp8", O_RDWR | O_NONBLOCK);
	check(slave >= 0 && __sys_write(slave, "again", 5) == 5 && take(master, buf, sizeof(buf)) == 5 &&
		strcmp(buf, "again") == 0, "a new open of the slave reaches the master");
	__sys_close(slave);
	__sys_close(master);
	__sys_close(ready[0]);
	__sys_close(go[1]);
}

int main(void)
{
	// A process in a session of its own, whose group is foreign to the
	// leader's.
	int fd[2];
	int pid = fork_piped(fd);
	if (pid == 0) {
		__sys_setsid();
		__sys_write(fd[1], "s", 1);
		for (;;)
			sleep_ms(1000);
	}
	char c;
	__sys_read(fd[0], &c, 1);
	other_session = pid;
	checks_in_child(leader);
	__sys_kill(pid, SIGKILL);
	__sys_wait4(pid, NULL, 0, NULL);
	leaders_exit_revokes();
	return checks_done("ttyjobs");
}
