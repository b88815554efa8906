// Pseudo-terminal pairs as a session leader sees them through open, read,
// write, ioctl and poll: the slave's output processing and line editing
// seen from the master, the master's requests (the foreground group,
// signals, packet and user-control modes, settings, stop and start),
// packet mode's control bytes, the slave's hang-up when the master goes,
// the line's close after the last of two slave descriptors,
// /dev/tty and the session's hold on it, and another user kept off the
// slave. Each part runs in a child that leads a session of its own with
// the job-control signals held, so that they stay pending to be seen; the
// pairs are r1 to r9 and ra. "ptys: ok" at the end.
#include <string.h>

#include "checks.h"
#include "termios.h"

int __sys_setsid(void);
int __sys_setuid(int uid);

static int fails(int rc, int error) { return rc == -1 && errno == error; }

static int master = -1, slave = -1;

static int open_side(char side, char unit, int flags) { return pty_open('r', side, unit, flags); }

// The session and the pair; the slave its terminal when ctty is set.
static void lead(char unit, int ctty)
{
	__sys_setsid();
	uint32_t held[4] = {sigbit(SIGINT) | sigbit(SIGQUIT) | sigbit(SIGTSTP) | sigbit(SIGHUP) | sigbit(SIGINFO), 0,
		0, 0};
	__sys_sigprocmask(SIG_BLOCK, held, NULL);
	master = open_side('p', unit, O_RDWR | O_NONBLOCK);
	slave = master >= 0 ? open_side('t', unit, O_RDWR | O_NONBLOCK) : -1;
	check(slave >= 0 && (!ctty || __sys_ioctl(slave, TIOCSCTTY, NULL) == 0), "a session and its pair");
}

static int pending(int sig)
{
	uint32_t set[4] = {0, 0, 0, 0};
	return __sys_sigpending(set) == 0 && (set[0] & sigbit(sig)) != 0;
}

// What a read of fd gives as a string ("" for nothing or an error).
static const char *take(int fd)
{
	static char s[512];
	int n = __sys_read(fd, s, sizeof(s) - 1);
	s[n > 0 ? n : 0] = '\0';
	return s;
}

static int says(int fd, const char *want) { return strcmp(take(fd), want) == 0; }

static int put(int fd, const char *s) { return __sys_write(fd, s, strlen(s)) == (int)strlen(s); }

// poll of one descriptor without waiting: its events.
static int poll1(int fd, int events)
{
	struct {
		int fd;
		short events, revents;
	} pfd = {fd, (short)events, 0};
	return __sys_poll(&pfd, 1, 0) < 0 ? -1 : pfd.revents;
}

static int set_int(int fd, uint32_t request, int v) { return __sys_ioctl(fd, request, &v); }

static void output_and_editing(void)
{
	lead('1', 1);
	check(put(slave, "hi\n") && says(master, "hi\r\n"), "the slave's newline reaches the master as CR LF");
	check(poll1(master, POLLIN) == 0, "then nothing to read");
	check(put(master, "abx\x7f" "cy\b\n") && says(slave, "abc\n"), "both erase characters edit a typed line");
	check(says(master, "abx\b \bcy\b \b\r\n"), "its echo");
	char b[16];
	check(put(master, "part") && fails(__sys_read(slave, b, sizeof(b)), EAGAIN), "no line yet: EAGAIN");
	check(poll1(master, POLLOUT) == POLLOUT, "the master may write");
}

static void master_requests(void)
{
	lead('2', 1);
	int pg = -1;
	check(__sys_ioctl(master, TIOCGPGRP, &pg) == 0 && pg == __sys_getpid(), "the master reads the foreground group");
	check(put(master, "\003") && pending(SIGINT), "^C at the master: SIGINT");
	check(fails(__sys_ioctl(master, TIOCSIG, (void *)0), EINVAL) &&
		fails(__sys_ioctl(master, TIOCSIG, (void *)32), EINVAL), "TIOCSIG 0 and 32: EINVAL");
	check(__sys_ioctl(master, TIOCSIG, (void *)SIGQUIT) == 0 && pending(SIGQUIT), "TIOCSIG SIGQUIT");
	check(set_int(master, TIOCPKT, 1) == 0 && fails(set_int(master, TIOCUCNTL, 1), EINVAL) &&
		set_int(master, TIOCPKT, 0) == 0 && set_int(master, TIOCUCNTL, 1) == 0 &&
		fails(set_int(master, TIOCPKT, 1), EINVAL), "packet and user-control modes exclude each other");
	unsigned char b[8];
	check(__sys_ioctl(slave, UIOCCMD_BASE + 7, NULL) == 0 && __sys_read(master, b, sizeof(b)) == 1 && b[0] == 7,
		"the slave's request 7 reaches the user-control master as the byte 7");
	set_int(master, TIOCUCNTL, 0);
	struct kterm t;
	check(put(slave, "lost") && __sys_ioctl(slave, TIOCGETA, &t) == 0 && __sys_ioctl(master, TIOCSETA, &t) == 0 &&
		fails(__sys_read(master, b, sizeof(b)), EAGAIN), "settings through the master discard the slave's output");
	check(__sys_ioctl(master, TIOCSTOP, NULL) == 0 && put(slave, "held") && poll1(master, POLLIN) == 0,
		"stopped from the master: nothing to read");
	check(__sys_ioctl(master, TIOCSTART, NULL) == 0 && poll1(master, POLLIN) == POLLIN && says(master, "held"),
		"started: the output");
}

// One packet-mode control byte, alone.
static int control_byte(int want)
{
	unsigned char b[64];
	return poll1(master, POLLIN) == POLLIN && __sys_read(master, b, sizeof(b)) == 1 && b[0] == want;
}

static void packet_mode(void)
{
	lead('3', 1);
	unsigned char b[64];
	check(set_int(master, TIOCPKT, 1) == 0 && put(slave, "x") && __sys_read(master, b, sizeof(b)) == 2 &&
		b[0] == TIOCPKT_DATA && b[1] == 'x', "packet mode: data behind a 0 byte");
	check(set_int(slave, TIOCFLUSH, FREAD_FLUSH | FWRITE_FLUSH) == 0 &&
		control_byte(TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE), "flush both");
	check(set_int(slave, TIOCFLUSH, FWRITE_FLUSH) == 0 && control_byte(TIOCPKT_FLUSHWRITE), "flush output");
	check(put(master, "\023") && control_byte(TIOCPKT_STOP), "^S");
	check(put(master, "\021") && control_byte(TIOCPKT_START), "^Q");
	struct kterm t;
	__sys_ioctl(slave, TIOCGETA, &t);
	t.cc[VSTOP] = 'z';
	check(__sys_ioctl(slave, TIOCSETA, &t) == 0 && control_byte(TIOCPKT_NOSTOP), "another stop character: NOSTOP");
	t.cc[VSTOP] = 19;
	check(__sys_ioctl(slave, TIOCSETA, &t) == 0 && control_byte(TIOCPKT_DOSTOP), "^S again: DOSTOP");
	check(set_int(slave, TIOCEXT, 1) == 0 && __sys_read(master, b, sizeof(b)) == 1 + (int)sizeof(t) &&
		b[0] == TIOCPKT_IOCTL, "with EXTPROC a setting sends the record behind IOCTL");
	check(__sys_ioctl(slave, TIOCGETA, &t) == 0 && (t.lflag & EXTPROC) && __sys_ioctl(slave, TIOCSETA, &t) == 0 &&
		__sys_read(master, b, sizeof(b)) == 1 + (int)sizeof(t) && b[0] == TIOCPKT_IOCTL,
		"EXTPROC set, and a setting again");
}

static void master_close(void)
{
	lead('4', 1);
	check(put(master, "unread\n") && __sys_close(master) == 0 && pending(SIGHUP),
		"the master's close: the leader gets SIGHUP");
	char b[16];
	check(__sys_read(slave, b, sizeof(b)) == 0 && fails(__sys_write(slave, "x", 1), EIO),
		"the slave reads end of file, writes EIO");
	master = open_side('p', '4', O_RDWR | O_NONBLOCK);
	check(master >= 0 && __sys_close(slave) == 0, "a new master; the hung-up slave closed");
	slave = open_side('t', '4', O_RDWR | O_NONBLOCK);
	check(slave >= 0 && put(slave, "ok") && says(master, "ok"), "the slave opened afresh reaches it");
	check(__sys_close(slave) == 0 && __sys_read(master, b, sizeof(b)) == 0, "the slave's close: end of file");
}

// Two descriptors on the slave at once: the line closes after the second
// (the master reads end of file), and the next open finds it afresh.
static void two_slaves(void)
{
	lead('a', 0);
	int second = open_side('t', 'a', O_RDWR | O_NONBLOCK);
	struct kterm t;
	check(second >= 0 && __sys_ioctl(second, TIOCGETA, &t) == 0 && (t.lflag & ECHO),
		"a second descriptor on the slave");
	t.lflag &= ~ECHO;
	char b[16];
	check(__sys_ioctl(second, TIOCSETA, &t) == 0 && __sys_close(slave) == 0 &&
		fails(__sys_read(master, b, sizeof(b)), EAGAIN), "one closed: the line stays open");
	check(__sys_close(second) == 0 && __sys_read(master, b, sizeof(b)) == 0, "the other closed: end of file");
	slave = open_side('t', 'a', O_RDWR | O_NONBLOCK);
	check(slave >= 0 && __sys_ioctl(slave, TIOCGETA, &t) == 0 && (t.lflag & ECHO),
		"opened again: the line's first modes");
}

// A raw line takes what the master types whole, and what its queue cannot
// hold stays with the writer: every character a write counts reaches the
// slave, in order, with input flow control (pair r9) or without (r8).
static char typed[8192], got[8192];

static void raw_line(char unit, uint32_t iflag, const char *what)
{
	lead(unit, 0);
	struct kterm t;
	check(__sys_ioctl(slave, TIOCGETA, &t) == 0, what);
	t.iflag = iflag;
	t.oflag = 0;
	t.lflag = 0;
	t.cc[VMIN] = 1;
	t.cc[VTIME] = 0;
	check(__sys_ioctl(slave, TIOCSETA, &t) == 0, "raw, one character at a time");
	for (int i = 0; i < (int)sizeof(typed); i++)
		typed[i] = (char)(i * 7 + 3);
	int sent = 0, n = 0, whole = 1, full = 1, rounds = 0;
	// Until the whole text is through: type what the line takes, the next
	// write finds it full, then the slave reads it all.
	for (; sent < (int)sizeof(typed) && rounds < 8; rounds++) {
		int done = __sys_write(master, typed + sent, (int)sizeof(typed) - sent);
		if (done <= 0 || done > TTYHOG - 2) {
			whole = 0;
			break;
		}
		sent += done;
		if (sent < (int)sizeof(typed) && !fails(__sys_write(master, typed + sent, 1), EAGAIN))
			full = 0;
		int r;
		while ((r = __sys_read(slave, got + n, (int)sizeof(got) - n < 4096 ? (int)sizeof(got) - n : 4096)) > 0)
			n += r;
		if (n != sent)
			whole = 0;
	}
	check(whole && rounds > 1, "each write takes at most two short of TTYHOG, all of it read");
	check(full, "a line that holds that much: EAGAIN");
	check(sent == (int)sizeof(typed) && memcmp(got, typed, sizeof(typed)) == 0, "8192 bytes through, in order");
}

static void raw_line_plain(void) { raw_line('8', 0, "r8 without flow control"); }
static void raw_line_ixoff(void) { raw_line('9', IXOFF, "r9 with IXOFF"); }

static void tty_node(void)
{
	lead('5', 0);
	check(fails(__sys_open("/dev/tty", O_RDWR), ENXIO), "no terminal: /dev/tty ENXIO");
	int fd = -1;
	check(__sys_ioctl(slave, TIOCSCTTY, NULL) == 0 && (fd = __sys_open("/dev/tty", O_RDWR | O_NONBLOCK)) >= 0 &&
		put(fd, "via tty") && says(master, "via tty"), "made the terminal: /dev/tty writes to it");
	__sys_close(fd);
}

static void session_forgets(void)
{
	lead('7', 1);
	int fd = __sys_open("/dev/tty", O_RDWR | O_NONBLOCK);
	check(fd >= 0 && __sys_close(fd) == 0, "/dev/tty opens while the session holds it");
	check(__sys_close(slave) == 0 && fails(__sys_open("/dev/tty", O_RDWR), ENXIO),
		"its last close: the session forgets it, ENXIO");
}

static void slave_belongs(void)
{
	int ready[2], go[2];
	if (checked_pipe(go) != 0)
		return;
	int pid = fork_piped(ready);
	if (pid == 0) {
		__sys_close(go[1]);
		char c = 1;
		if (__sys_setuid(1000) == 0 && open_side('p', '6', O_RDWR | O_NONBLOCK) >= 0 &&
		    open_side('t', '6', O_RDWR | O_NONBLOCK) >= 0)
			c = 0;
		__sys_write(ready[1], &c, 1);
		__sys_read(go[0], &c, 1);
		_exit(0);
	}
	__sys_close(go[0]);
	char c = 1;
	check(pid > 0 && __sys_read(ready[0], &c, 1) == 1 && c == 0, "user 1000 opens a pair");
	int other = __sys_fork();
	if (other == 0)
		_exit(__sys_setuid(1001) == 0 && fails(open_side('t', '6', O_RDONLY), EACCES) &&
			fails(open_side('t', '6', O_WRONLY), EACCES) ? 0 : 1);
	int status = -1;
	check(other > 0 && __sys_wait4(other, &status, 0, NULL) == other && status == 0,
		"user 1001 may not read or write its slave: EACCES");
	__sys_write(go[1], "g", 1);
	__sys_wait4(pid, NULL, 0, NULL);
	__sys_close(go[1]);
	__sys_close(ready[0]);
}

int main(void)
{
	checks_in_child(output_and_editing);
	checks_in_child(master_requests);
	checks_in_child(packet_mode);
	checks_in_child(master_close);
	checks_in_child(two_slaves);
	checks_in_child(raw_line_plain);
	checks_in_child(raw_line_ixoff);
	checks_in_child(tty_node);
	checks_in_child(session_forgets);
	slave_belongs();
	return checks_done("ptys");
}
