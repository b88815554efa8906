// Waits on a pseudo-terminal: a packet-mode master's reader blocked for
// output learns at once that the slave stopped (one TIOCPKT_STOP byte);
// without a master the slave has no carrier, so a blocking open waits
// (a non-blocking one opens at once) until the master is opened. Each
// waiter is a child; "ptywait: ok" at the end.
#include "checks.h"

#define TTY_IOCTL(name, value) static const uint32_t name = (value);
#define TTY_CONST(name, value) enum { name = (value) };
#include "tty.def"
#undef TTY_IOCTL
#undef TTY_CONST

// Whether the child still waits after 200 ms.
static int still_waits(int pid)
{
	sleep_ms(200);
	int status;
	return __sys_wait4(pid, &status, WNOHANG, NULL) == 0;
}

// The child's exit status within 10 s, or -1 (then it is killed).
static int ends(int pid)
{
	int status = -1;
	for (int i = 0; i < 1000; i++) {
		int got = __sys_wait4(pid, &status, WNOHANG, NULL);
		if (got == pid)
			return status;
		sleep_ms(10);
	}
	__sys_kill(pid, SIGKILL);
	__sys_wait4(pid, &status, 0, NULL);
	return -1;
}

static void packet_stop(void)
{
	int master = __sys_open("/dev/ptyp6", O_RDWR);
	int slave = __sys_open("/dev/ttyp6", O_RDWR | O_NONBLOCK);
	check(master >= 0 && slave >= 0, "ptyp6 and ttyp6 open");
	int on = 1;
	check(__sys_ioctl(master, TIOCPKT, &on) == 0, "packet mode");
	int pid = __sys_fork();
	if (pid == 0) {
		unsigned char buf[8];
		int n = __sys_read(master, buf, sizeof(buf));
		_exit(n == 1 ? buf[0] : 0xff);
	}
	check(pid > 0 && still_waits(pid), "the master's reader waits");
	check(__sys_ioctl(slave, TIOCSTOP, NULL) == 0, "the slave stops its output");
	check(ends(pid) == (TIOCPKT_STOP << 8), "the reader gets TIOCPKT_STOP at once");
	__sys_close(slave);
	__sys_close(master);
}

static void open_waits(void)
{
	// The pair made once, then closed: the slave's node stays.
	int master = __sys_open("/dev/ptyp9", O_RDWR);
	int slave = __sys_open("/dev/ttyp9", O_RDWR | O_NONBLOCK);
	check(master >= 0 && slave >= 0 && __sys_close(slave) == 0 && __sys_close(master) == 0,
		"ptyp9 and ttyp9 made and closed");
	int pid = __sys_fork();
	if (pid == 0)
		_exit(__sys_open("/dev/ttyp9", O_RDWR) >= 0 ? 0 : 1);
	check(pid > 0 && still_waits(pid), "without a master a blocking open waits");
	slave = __sys_open("/dev/ttyp9", O_RDWR | O_NONBLOCK);
	check(slave >= 0, "a non-blocking one opens at once");
	check(still_waits(pid), "the blocking one still waits");
	master = __sys_open("/dev/ptyp9", O_RDWR);
	check(master >= 0, "the master opened");
	check(ends(pid) == 0, "the carrier lets the open through");
	__sys_close(slave);
	__sys_close(master);
}

int main(void)
{
	packet_stop();
	open_waits();
	return checks_done("ptywait");
}
