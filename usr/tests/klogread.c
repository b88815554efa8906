// The log device: one opener; a reader blocked in read, and a poller,
// hear of new text at the next log timer (a period of hz / 5), and the
// opener gets SIGIO then while it asked for asynchronous notification.
// The new text is the log line of a child that an absent call ends.
// "klogread: ok" at the end.
#include "checks.h"
#include <string.h>


// Reads what the device holds now, without waiting.
static void drain(int fd)
{
	char buf[512];
	int n = 0;
	while (__sys_ioctl(fd, FIONREAD, &n) == 0 && n > 0)
		if (__sys_read(fd, buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf)) <= 0)
			break;
}

// New log text: a child ended by SIGSYS (an absent call), which is logged.
static void log_line(void)
{
	int status;
	__sys_wait4(absent_call(), &status, 0, NULL);
}

static volatile int sigios;

static void on_sigio(int sig, void *info, void *uc)
{
	(void)sig, (void)info, (void)uc;
	sigios++;
}

int main(void)
{
	int fd = __sys_open("/dev/klog", O_RDONLY);
	check(fd >= 0, "opened");
	check(__sys_open("/dev/klog", O_RDONLY) == -1 && errno == EBUSY, "a second opener: EBUSY");
	drain(fd);

	// A blocking read.
	int p[2];
	pipe_fds(p);
	int pid = __sys_fork();
	if (pid == 0) {
		// The USB bus's explore thread may log its devices meanwhile: read
		// on until the line the parent caused is in.
		static char all[4096];
		char text[256];
		size_t have = 0;
		int n = 0;
		while (have < sizeof(all) - sizeof(text)) {
			n = __sys_read(fd, all + have, sizeof(text) - 1);
			if (n <= 0)
				break;
			have += (size_t)n;
			all[have] = '\0';
			if (strstr(all, "exited on signal 12") != NULL)
				break;
		}
		const char *line = strstr(all, "exited on signal 12");
		n = line != NULL ? (int)strlen(line) : 0;
		if (n > (int)sizeof(text) - 1)
			n = (int)sizeof(text) - 1;
		memcpy(text, line != NULL ? line : "", (size_t)n);
		__sys_write(p[1], text, n > 0 ? (size_t)n : 0);
		_exit(n > 0 ? 0 : 1);
	}
	sleep_ms(30);
	uint64_t t0 = now_ns();
	log_line();
	char text[256];
	int n = __sys_read(p[0], text, sizeof(text) - 1);
	uint64_t dt = now_ns() - t0;
	text[n > 0 ? n : 0] = '\0';
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	check(status == 0 && strstr(text, "exited on signal 12") != NULL, "a blocked read gets the new line");
	check(dt <= 250000000u, "within a timer period");

	// A poller, and SIGIO to the opener.
	// Restarting: the parent's own waits go on after the handler.
	struct sys_sigaction sa = {on_sigio, SA_SIGINFO | SA_RESTART, {0, 0, 0, 0}};
	__sys_sigaction(SIGIO, &sa, NULL);
	int one = 1, zero = 0;
	check(__sys_ioctl(fd, FIOASYNC, &one) == 0, "asynchronous notification asked");
	sleep_ms(250);
	drain(fd);
	sigios = 0;
	pid = __sys_fork();
	if (pid == 0) {
		struct {
			int fd;
			short events, revents;
		} pfd = {fd, POLLIN | POLLRDNORM, 0};
		int r = __sys_poll(&pfd, 1, -1);
		__sys_write(p[1], &pfd.revents, sizeof(pfd.revents));
		_exit(r == 1 ? 0 : 1);
	}
	sleep_ms(30);
	log_line();
	short revents = 0;
	__sys_read(p[0], &revents, sizeof(revents));
	__sys_wait4(pid, &status, 0, NULL);
	check(status == 0 && revents == (POLLIN | POLLRDNORM), "a poller is told: POLLIN and POLLRDNORM");
	sleep_ms(250);
	check(sigios > 0, "the opener got SIGIO");
	// Without the request nobody is signalled.
	__sys_ioctl(fd, FIOASYNC, &zero);
	drain(fd);
	sigios = 0;
	log_line();
	sleep_ms(250);
	check(sigios == 0, "without asynchronous notification no SIGIO");
	__sys_close(fd);
	fd = __sys_open("/dev/klog", O_RDONLY);
	check(fd >= 0, "closed, it opens again");
	__sys_close(fd);
	return checks_done("klogread");
}
