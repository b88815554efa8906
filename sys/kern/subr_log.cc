// The log device "klog": one reader of the kernel message buffer.
//
// The device switch, I/O descriptions, select records, signals, sleep and
// callouts arrive later; meanwhile the entry points are plain functions over
// a flat buffer, the wake-up timer is the period it would be armed with, and
// the wake-ups it delivers are counted in the soft state.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"

struct logsoftc logsoftc;
int log_open;
int log_wakeups_per_second = 5;

inline constexpr int LOG_POLLIN = 0x0001;
inline constexpr int LOG_POLLRDNORM = 0x0040;

static void log_clamp_wakeups(void)
{
	if (log_wakeups_per_second < 1) {
		printf("syslog wakeup is less than one.  Adjusting to 1.\n");
		log_wakeups_per_second = 1;
	}
}

// Arm the wake-up timer for one period.
static void log_callout_reset(void)
{
	int ticks_per_wakeup = hz / log_wakeups_per_second;

	logsoftc.sc_callout_ticks = ticks_per_wakeup > 0 ? ticks_per_wakeup : 1;
}

static void log_callout_stop(void)
{
	logsoftc.sc_callout_ticks = 0;
}

// A reader with nothing to read sleeps on the buffer header ("klog", priority
// LOG_RDPRI, signals caught). Without sleep queues it cannot wait, and is told
// to try again.
static int log_sleep(void)
{
	return EWOULDBLOCK;
}

static void log_selwakeup(void)
{
	if (logsoftc.sc_selrecorded) {
		logsoftc.sc_selrecorded = 0;
		logsoftc.sc_selwakeups++;
	}
}

static void log_pgsigio(void)
{
	logsoftc.sc_sigios++;
}

static void log_wakeup_reader(void)
{
	logsoftc.sc_wakeups++;
}

int logopen(pid_t opener)
{
	if (log_open)
		return EBUSY;
	log_open = 1;
	logsoftc.sc_sigio = opener;
	log_clamp_wakeups();
	log_callout_reset();
	return 0;
}

int logclose(void)
{
	log_open = 0;
	log_callout_stop();
	logsoftc.sc_state = 0;
	logsoftc.sc_selrecorded = 0;
	logsoftc.sc_sigio = 0;
	return 0;
}

int logread(char *buf, size_t len, int nonblock, size_t *donep)
{
	size_t done = 0;
	int error, l;

	*donep = 0;
	while (msgbuf_getcount(msgbufp) == 0) {
		if (nonblock)
			return EWOULDBLOCK;
		logsoftc.sc_state |= LOG_RDWAIT;
		if ((error = log_sleep()) != 0)
			return error;
	}
	logsoftc.sc_state &= ~LOG_RDWAIT;

	while (done < len) {
		l = msgbuf_getbytes(msgbufp, buf + done,
		    (int)(len - done < (size_t)LOG_XFER_CHUNK ? len - done : LOG_XFER_CHUNK));
		if (l == 0)
			break;
		done += (size_t)l;
	}
	*donep = done;
	return 0;
}

int logpoll(int events)
{
	int revents = 0;

	if (events & (LOG_POLLIN | LOG_POLLRDNORM)) {
		if (msgbuf_getcount(msgbufp) > 0)
			revents |= events & (LOG_POLLIN | LOG_POLLRDNORM);
		else
			logsoftc.sc_selrecorded = 1;
	}
	return revents;
}

int logioctl(u_long cmd, void *data)
{
	int *ip = (int *)data;

	switch (cmd) {
	case LOG_FIONREAD:
		*ip = msgbuf_getcount(msgbufp);
		break;
	case LOG_FIONBIO:
		break;
	case LOG_FIOASYNC:
		if (*ip)
			logsoftc.sc_state |= LOG_ASYNC;
		else
			logsoftc.sc_state &= ~LOG_ASYNC;
		break;
	case LOG_FIOSETOWN:
		logsoftc.sc_sigio = *ip;
		break;
	case LOG_FIOGETOWN:
		*ip = logsoftc.sc_sigio;
		break;
	case LOG_TIOCSPGRP:
		logsoftc.sc_sigio = -*ip;
		break;
	case LOG_TIOCGPGRP:
		*ip = -logsoftc.sc_sigio;
		break;
	default:
		return ENOTTY;
	}
	return 0;
}

// The wake-up timer: new text reaches the reader at most one period after it
// was logged, never synchronously from the writer.
void logtimeout(void *arg)
{
	(void)arg;
	if (!log_open)
		return;
	log_clamp_wakeups();
	if (msgbuftrigger) {
		msgbuftrigger = 0;
		log_selwakeup();
		if ((logsoftc.sc_state & LOG_ASYNC) && logsoftc.sc_sigio != 0)
			log_pgsigio();
		if (logsoftc.sc_state & LOG_RDWAIT) {
			log_wakeup_reader();
			logsoftc.sc_state &= ~LOG_RDWAIT;
		}
	}
	log_callout_reset();
}
