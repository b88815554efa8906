// The log device "klog": one reader of the kernel message buffer (the log
// daemon) reads it, waits for new text, polls it and may ask for SIGIO. The
// reader is woken by the device's own callout, at most
// log_wakeups_per_second times a second, never by the writers.
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/poll.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sigio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Opening the device starts a one-shot callout that logtimeout rearms on each run until the device
// is closed. Each run looks at msgbuftrigger and, when it is set, notifies pollers, the SIGIO
// owner and a sleeping logread. The two sides meet in logsoftc: logread and logioctl set the bits
// in sc_state that tell logtimeout whom to notify. Text is taken through the buffer's own read
// position, so what one read returns the next does not see.
struct logsoftc logsoftc;
int log_open;
int log_wakeups_per_second = 5;

static d_open_t logopen;
static d_close_t logclose;
static d_rdwr_t logread;
static d_ioctl_t logioctl;
static d_poll_t logpoll;

static struct cdevsw log_cdevsw = {
	D_VERSION, SW_NEEDGIANT, "log", logopen, logclose, logread, nullptr, logioctl, logpoll,
};

static void logtimeout(void *arg);

static void log_clamp_wakeups(void)
{
	// The rate is a divisor in log_callout_reset and the sysctl can change it while the device is
	// open, so it is checked before every rearming.
	if (log_wakeups_per_second < 1) {
		printf("syslog wakeup is less than one.  Adjusting to 1.\n");
		log_wakeups_per_second = 1;
	}
}

static void log_callout_reset(void)
{
	// With hz at 1000 and the rate at 5 the callout runs 200 ticks from now.
	callout_reset(&logsoftc.sc_callout, hz / log_wakeups_per_second, logtimeout, nullptr);
}

static int logopen(struct cdev *, int, int, struct thread *td)
{
	if (log_open)
		return EBUSY;
	log_open = 1;
	callout_init(&logsoftc.sc_callout, 0);
	fsetown(td->td_proc->p_pid, &logsoftc.sc_sigio);
	log_clamp_wakeups();
	log_callout_reset();
	return 0;
}

static int logclose(struct cdev *, int, int, struct thread *)
{
	log_open = 0;
	callout_stop(&logsoftc.sc_callout);
	// Drops LOG_ASYNC and LOG_RDWAIT, so the next opener inherits neither.
	logsoftc.sc_state = 0;
	funsetown(&logsoftc.sc_sigio);
	return 0;
}

static int logread(struct cdev *, struct uio *uio, int flag)
{
	char buf[LOG_XFER_CHUNK];
	int error, l;

	// The count is tested again after every wakeup. The sleep has no time limit, but PCATCH lets a
	// signal end it with an error.
	while (msgbuf_getcount(msgbufp) == 0) {
		if (flag & IO_NDELAY)
			return EWOULDBLOCK;
		logsoftc.sc_state |= LOG_RDWAIT;
		if ((error = tsleep(msgbufp, LOG_RDPRI | PCATCH, "klog", 0)) != 0)
			return error;
	}
	logsoftc.sc_state &= ~LOG_RDWAIT;

	// msgbuf_getbytes stops at the physical end of the ring, so wrapped text takes another pass.
	// Once the ring is empty the read returns short instead of sleeping.
	while (uio->uio_resid > 0) {
		l = msgbuf_getbytes(msgbufp, buf, uio->uio_resid < LOG_XFER_CHUNK ? uio->uio_resid : LOG_XFER_CHUNK);
		if (l == 0)
			break;
		if ((error = uiomove(buf, l, uio)) != 0)
			return error;
	}
	return 0;
}

static int logpoll(struct cdev *, int events, struct thread *td)
{
	int revents = 0;

	if (events & (POLLIN | POLLRDNORM)) {
		if (msgbuf_getcount(msgbufp) > 0)
			revents |= events & (POLLIN | POLLRDNORM);
		else
			selrecord(td, &logsoftc.sc_selp);
	}
	return revents;
}

static int logioctl(struct cdev *, u_long cmd, void *data, int, struct thread *)
{
	int *ip = (int *)data;

	switch (cmd) {
	case LOG_FIONREAD:
		*ip = msgbuf_getcount(msgbufp);
		break;
	// Accepted with nothing to record, because logread takes non-blocking mode from its flag on
	// each call.
	case LOG_FIONBIO:
		break;
	case LOG_FIOASYNC:
		if (*ip)
			logsoftc.sc_state |= LOG_ASYNC;
		else
			logsoftc.sc_state &= ~LOG_ASYNC;
		break;
	case LOG_FIOSETOWN:
		return fsetown(*ip, &logsoftc.sc_sigio);
	case LOG_FIOGETOWN:
		*ip = fgetown(&logsoftc.sc_sigio);
		break;
	case LOG_TIOCSPGRP:
		// A negative id names a process group: group 25 is stored as -25, and LOG_TIOCGPGRP
		// negates it back.
		return fsetown(-*ip, &logsoftc.sc_sigio);
	case LOG_TIOCGPGRP:
		*ip = -fgetown(&logsoftc.sc_sigio);
		break;
	default:
		return ENOTTY;
	}
	return 0;
}

// New text reaches the reader at most one period after it was logged.
static void logtimeout(void *)
{
	// A run that finds the device closed ends the chain by not rearming.
	if (!log_open)
		return;
	log_clamp_wakeups();
	if (msgbuftrigger) {
		// Cleared before the wakeups, so a trigger set during them is kept for the next run.
		msgbuftrigger = 0;
		selwakeuppri(&logsoftc.sc_selp, LOG_RDPRI);
		if ((logsoftc.sc_state & LOG_ASYNC) && logsoftc.sc_sigio != nullptr)
			pgsigio(&logsoftc.sc_sigio, SIGIO, 0);
		if (logsoftc.sc_state & LOG_RDWAIT) {
			wakeup(msgbufp);
			logsoftc.sc_state &= ~LOG_RDWAIT;
		}
	}
	log_callout_reset();
}

static void log_drvinit(void *)
{
	make_dev(&log_cdevsw, 0, 0, 0, 0600, "klog");
}
SYSINIT(logdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, log_drvinit, nullptr);

SYSCTL_INT(_kern, OID_AUTO, log_wakeups_per_second, CTLFLAG_RW, &log_wakeups_per_second, 0, "");
