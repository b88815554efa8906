// The board's serial port as a terminal: its nodes, an open of the line,
// its modes (speed, character size, parity, flow control) as the port
// takes them, the modem lines, a line written out and one read in (the
// console's input, which the far end sends once DTR is up), and a hang-up
// by speed 0. A line a check, "uartport: ok" at the end.
#include "files.h"
#include "termios.h"

static int fails(int rc, int error) { return rc == -1 && errno == error; }

static int modem(int fd)
{
	int bits = 0;
	return __sys_ioctl(fd, TIOCMGET, &bits) == 0 ? bits : -1;
}

int main(void)
{
	static const char *const nodes[] = {"/dev/ttyu0", "/dev/ttyu0.init", "/dev/ttyu0.lock",
		"/dev/cuau0", "/dev/cuau0.init", "/dev/cuau0.lock"};
	int have = 1;
	for (unsigned i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++) {
		struct ustat st;
		if (__sys_stat(nodes[i], &st) != 0)
			have = 0;
	}
	check(have, "ttyu0, cuau0 and their init and lock nodes");

	int fd = __sys_open("/dev/ttyu0", O_RDWR);
	check(fd >= 0, "/dev/ttyu0 opens");
	if (fd < 0)
		return checks_done("uartport");
	int m = modem(fd);
	check(m > 0 && (m & TIOCM_DTR) && (m & TIOCM_RTS) && (m & TIOCM_CAR), "open: DTR and RTS up, carrier seen");

	struct kterm t;
	check(__sys_ioctl(fd, TIOCGETA, &t) == 0, "TIOCGETA");
	t.lflag &= ~(ECHO | ICANON);
	t.lflag |= ICANON;
	t.cflag = (t.cflag & ~(CSIZE | PARODD)) | CS7 | PARENB | CSTOPB | CRTS_IFLOW | CCTS_OFLOW;
	t.ispeed = t.ospeed = 19200;
	check(__sys_ioctl(fd, TIOCSETA, &t) == 0, "19200, 7 bits, even parity, 2 stop bits, RTS and CTS flow");
	struct kterm back;
	check(__sys_ioctl(fd, TIOCGETA, &back) == 0 && back.ospeed == 19200 && back.ispeed == 19200 &&
	          (back.cflag & CSIZE) == CS7 && (back.cflag & PARENB) && !(back.cflag & PARODD) &&
	          (back.cflag & CCTS_OFLOW) && (back.cflag & CRTS_IFLOW),
	    "read back as set");

	struct kterm slow = back;
	slow.ispeed = slow.ospeed = 50;
	check(fails(__sys_ioctl(fd, TIOCSETA, &slow), EINVAL), "50 baud: no divisor of the clock fits: EINVAL");
	struct kterm split = back;
	split.ispeed = 9600;
	check(fails(__sys_ioctl(fd, TIOCSETA, &split), EINVAL), "input speed other than the output's: EINVAL");
	check(__sys_ioctl(fd, TIOCGETA, &t) == 0 && t.ospeed == 19200, "the speed stays");

	int dtr = TIOCM_DTR;
	m = __sys_ioctl(fd, TIOCMBIC, &dtr) == 0 ? modem(fd) : -1;
	check(m >= 0 && !(m & TIOCM_DTR) && (m & TIOCM_RTS), "TIOCMBIC DTR: DTR down, RTS up");
	m = __sys_ioctl(fd, TIOCMBIS, &dtr) == 0 ? modem(fd) : -1;
	check(m >= 0 && (m & TIOCM_DTR), "TIOCMBIS DTR: up again");

	static const char out[] = "uartport line out\n";
	check(__sys_write(fd, out, sizeof(out) - 1) == (int)(sizeof(out) - 1), "a line written");
	check(__sys_ioctl(fd, TIOCDRAIN, 0) == 0, "drained");

	char buf[64];
	int n = __sys_read(fd, buf, sizeof(buf) - 1);
	if (n < 0)
		n = 0;
	buf[n] = 0;
	say("read: %s", buf);
	check(n == 15 && memcmp(buf, "uartport typed\n", 15) == 0, "a line read");

	t.ispeed = t.ospeed = 0;
	check(__sys_ioctl(fd, TIOCSETA, &t) == 0, "speed 0 succeeds");
	m = modem(fd);
	check(m >= 0 && !(m & (TIOCM_DTR | TIOCM_RTS)), "speed 0: DTR and RTS dropped");
	check(__sys_close(fd) == 0, "closed");
	return checks_done("uartport");
}
