// The device event channel: "+", "-", "?" and "!" lines queued for the one
// reader of /dev/devctl.
#include "sys/bus.h"
#include "sys/condvar.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

inline constexpr size_t DEVCTL_BUFLEN = 1024;

// One queued line. The entry owns dei_data, and both are allocated from M_BUS and freed together.
struct dev_event_info {
	char *dei_data;
	TAILQ_ENTRY(dev_event_info) dei_link;
};
TAILQ_HEAD(devq, dev_event_info);

// State of the single channel. The mutex covers devq and its count, which must change together,
// and cv is where a reader sleeps until a line arrives.
static struct dev_softc {
	int inuse;
	int nonblock;
	struct mtx mtx;
	struct cv cv;
	struct selinfo sel;
	struct devq devq;
	int queued;                 // entries on devq
	struct proc *async_proc;
} devsoftc;

// With no reader the queue would grow with every attach and detach until
// memory runs out: past this many the oldest event goes.
constexpr int DEVCTL_QUEUE_MAX = 1000;

static int devctl_disable = 0;
TUNABLE_INT("hw.bus.devctl_disable", &devctl_disable);

static struct cdev *devctl_dev;

// Empties the queue and brings the count back to zero. The caller holds the channel's mutex.
static void devctl_flush_locked(void)
{
	struct dev_event_info *n;
	while ((n = TAILQ_FIRST(&devsoftc.devq)) != nullptr) {
		TAILQ_REMOVE(&devsoftc.devq, n, dei_link);
		devsoftc.queued--;
		free(n->dei_data, M_BUS);
		free(n, M_BUS);
	}
}

static int sysctl_devctl_disable(SYSCTL_HANDLER_ARGS)
{
	(void)arg1;
	(void)arg2;
	// The handler works on a copy, so that the new setting and the flush take effect under one
	// hold of the mutex. A read ends before either.
	int dis = devctl_disable;
	int error = sysctl_handle_int(oidp, &dis, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	mtx_lock(&devsoftc.mtx);
	devctl_disable = dis;
	if (dis)
		devctl_flush_locked();
	mtx_unlock(&devsoftc.mtx);
	return 0;
}
SYSCTL_DECL(_hw_bus);
SYSCTL_PROC(_hw_bus, OID_AUTO, devctl_disable, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_devctl_disable, "I",
    "devctl disable");

static int devopen(struct cdev *, int, int, struct thread *)
{
	// One opener at a time; the next one gets EBUSY until devclose clears the flag. Each open
	// starts in blocking mode and without SIGIO, whatever the last reader had set.
	if (devsoftc.inuse)
		return EBUSY;
	devsoftc.inuse = 1;
	devsoftc.nonblock = 0;
	devsoftc.async_proc = nullptr;
	return 0;
}

static int devclose(struct cdev *, int, int, struct thread *)
{
	mtx_lock(&devsoftc.mtx);
	devsoftc.inuse = 0;
	// The registration holds no reference on the process.
	devsoftc.async_proc = nullptr;
	cv_broadcast(&devsoftc.cv);
	mtx_unlock(&devsoftc.mtx);
	return 0;
}

// Each read takes one event. A buffer shorter than the line gets its beginning, and the rest is
// dropped with the entry, so a reader should offer room for a whole line.
static int devread(struct cdev *, struct uio *uio, int ioflag)
{
	mtx_lock(&devsoftc.mtx);
	// The queue is tested again after every wakeup, since devclose broadcasts on the same cv
	// without adding an event.
	while (TAILQ_EMPTY(&devsoftc.devq)) {
		if (devsoftc.nonblock || (ioflag & IO_NDELAY)) {
			mtx_unlock(&devsoftc.mtx);
			return EAGAIN;
		}
		// Gives up the mutex while asleep and holds it again on return. A nonzero result means a
		// signal ended the wait.
		int rv = cv_wait_sig(&devsoftc.cv, &devsoftc.mtx);
		if (rv != 0) {
			mtx_unlock(&devsoftc.mtx);
			return rv;
		}
	}
	struct dev_event_info *n = TAILQ_FIRST(&devsoftc.devq);
	TAILQ_REMOVE(&devsoftc.devq, n, dei_link);
	devsoftc.queued--;
	// The entry is off the queue and belongs to this thread alone, so the copy to user space,
	// which may sleep, runs without the mutex.
	mtx_unlock(&devsoftc.mtx);
	size_t len = strlen(n->dei_data);
	if (len > (size_t)uio->uio_resid)
		len = (size_t)uio->uio_resid;
	int rv = uiomove(n->dei_data, (int)len, uio);
	free(n->dei_data, M_BUS);
	free(n, M_BUS);
	return rv;
}

static int devioctl(struct cdev *, u_long cmd, void *data, int, struct thread *td)
{
	switch (cmd) {
	case FIONBIO:
		devsoftc.nonblock = *static_cast<int *>(data) != 0;
		return 0;
	case FIOASYNC:
		// The process that makes the request is the one to get SIGIO; zero turns the signal off.
		devsoftc.async_proc = *static_cast<int *>(data) != 0 ? td->td_proc : nullptr;
		return 0;
	default:
		return ENOTTY;
	}
}

static int devpoll(struct cdev *, int events, struct thread *td)
{
	int revents = 0;
	mtx_lock(&devsoftc.mtx);
	if (events & (POLLIN | POLLRDNORM)) {
		// The test and selrecord share one hold of the mutex. devctl_queue_data inserts under it
		// and calls selwakeup later, so an event is either seen here or wakes the recorded thread.
		if (!TAILQ_EMPTY(&devsoftc.devq))
			revents = events & (POLLIN | POLLRDNORM);
		else
			selrecord(td, &devsoftc.sel);
	}
	mtx_unlock(&devsoftc.mtx);
	return revents;
}

static struct cdevsw dev_cdevsw = {
	D_VERSION, SW_NEEDGIANT, "devctl", devopen, devclose, devread, nullptr, devioctl, devpoll, nullptr, nullptr,
};

// A process that exits stops being signalled.
static void devctl_proc_exit(void *, struct proc *p)
{
	mtx_lock(&devsoftc.mtx);
	if (devsoftc.async_proc == p)
		devsoftc.async_proc = nullptr;
	mtx_unlock(&devsoftc.mtx);
}
typedef void (*devctl_proc_exit_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_exit, devctl_proc_exit_fn);

void devctl_init(void)
{
	// The lock, cv and queue must be ready before make_dev, because the device can be opened as
	// soon as it exists. The exit handler also comes first, so that no registered process can exit
	// unnoticed.
	mtx_init(&devsoftc.mtx, "dev mtx", "devd", MTX_DEF);
	cv_init(&devsoftc.cv, "dev cv");
	TAILQ_INIT(&devsoftc.devq);
	EVENTHANDLER_REGISTER(process_exit, devctl_proc_exit, nullptr, EVENTHANDLER_PRI_ANY);
	devctl_dev = make_dev(&dev_cdevsw, 0, 0, 0, 0600, "devctl");
}

// Takes ownership of data, which must come from M_BUS: it is freed here on failure, and otherwise
// by whoever takes the entry off the queue. Allocation does not sleep, so an event is lost when
// memory is short.
void devctl_queue_data(char *data)
{
	auto n = static_cast<struct dev_event_info *>(malloc(sizeof(struct dev_event_info), M_BUS, M_NOWAIT));
	if (n == nullptr) {
		free(data, M_BUS);
		return;
	}
	n->dei_data = data;
	struct dev_event_info *old = nullptr;
	mtx_lock(&devsoftc.mtx);
	// At 1000 entries the oldest leaves before the new one goes in, so the count drops to 999 and
	// returns to 1000. The old entry is freed once the mutex is released.
	if (devsoftc.queued >= DEVCTL_QUEUE_MAX) {
		old = TAILQ_FIRST(&devsoftc.devq);
		TAILQ_REMOVE(&devsoftc.devq, old, dei_link);
		devsoftc.queued--;
	}
	TAILQ_INSERT_TAIL(&devsoftc.devq, n, dei_link);
	devsoftc.queued++;
	cv_broadcast(&devsoftc.cv);
	mtx_unlock(&devsoftc.mtx);
	if (old != nullptr) {
		free(old->dei_data, M_BUS);
		free(old, M_BUS);
	}
	selwakeup(&devsoftc.sel);
	// The process lock is taken while the registration still holds: an
	// exiting process drops it under the channel's mutex first.
	mtx_lock(&devsoftc.mtx);
	struct proc *p = devsoftc.async_proc;
	if (p != nullptr)
		PROC_LOCK(p);
	// From here the process lock alone keeps p in place until the signal is sent.
	mtx_unlock(&devsoftc.mtx);
	if (p != nullptr) {
		psignal(p, SIGIO);
		PROC_UNLOCK(p);
	}
}

void devctl_notify(const char *system, const char *subsystem, const char *type, const char *data)
{
	if (system == nullptr || subsystem == nullptr || type == nullptr)
		return;
	// sizeof counts the fixed text, the newline and the final NUL, 27 bytes. With names "A", "B"
	// and "C" the total is 30: 29 characters and the NUL. Data adds its length and one for the
	// space before it.
	size_t len = strlen(system) + strlen(subsystem) + strlen(type) + sizeof("!system= subsystem= type=\n");
	if (data != nullptr)
		len += strlen(data) + 1;
	char *msg = static_cast<char *>(malloc(len, M_BUS, M_NOWAIT));
	if (msg == nullptr)
		return;
	if (data != nullptr)
		snprintf(msg, len, "!system=%s subsystem=%s type=%s %s\n", system, subsystem, type, data);
	else
		snprintf(msg, len, "!system=%s subsystem=%s type=%s\n", system, subsystem, type);
	devctl_queue_data(msg);
}

// Builds the line "<type><what> at <location> <pnp> on <parent>". Since what is copied into the
// new buffer, the caller keeps its own string.
void devaddq(const char *type, const char *what, device_t dev)
{
	if (devctl_disable)
		return;
	char *data = static_cast<char *>(malloc(DEVCTL_BUFLEN, M_BUS, M_NOWAIT));
	char *loc = static_cast<char *>(malloc(DEVCTL_BUFLEN, M_BUS, M_NOWAIT | M_ZERO));
	char *pnp = static_cast<char *>(malloc(DEVCTL_BUFLEN, M_BUS, M_NOWAIT | M_ZERO));
	if (data == nullptr || loc == nullptr || pnp == nullptr) {
		// Any of the three may have failed; free accepts a null pointer, so one path serves all
		// cases.
		free(data, M_BUS);
		free(loc, M_BUS);
		free(pnp, M_BUS);
		return;
	}
	// A bus that cannot describe the child leaves an empty field, and the event is still sent.
	if (bus_child_location_str(dev, loc, DEVCTL_BUFLEN) != 0)
		loc[0] = '\0';
	if (bus_child_pnpinfo_str(dev, pnp, DEVCTL_BUFLEN) != 0)
		pnp[0] = '\0';
	// A device without a parent is reported as being on ".".
	const char *parstr = dev->parent != nullptr ? device_get_nameunit(dev->parent) : ".";
	if (parstr == nullptr)
		parstr = "";
	snprintf(data, DEVCTL_BUFLEN, "%s%s at %s %s on %s\n", type, what, loc, pnp, parstr);
	free(loc, M_BUS);
	free(pnp, M_BUS);
	// The queue now owns data, so it is not freed here as loc and pnp are.
	devctl_queue_data(data);
}

// "+" and "-": the name and the identification text as the second field.
static void devaddq_named(const char *type, device_t dev)
{
	if (devctl_disable)
		return;
	char *pnp = static_cast<char *>(malloc(DEVCTL_BUFLEN, M_BUS, M_NOWAIT | M_ZERO));
	char *tmp = static_cast<char *>(malloc(DEVCTL_BUFLEN, M_BUS, M_NOWAIT));
	if (pnp != nullptr && tmp != nullptr) {
		if (bus_child_pnpinfo_str(dev, pnp, DEVCTL_BUFLEN) != 0)
			pnp[0] = '\0';
		// With name foo0, pnp "id=1", location "slot=2" and parent bus0, the finished line reads
		// "+foo0 id=1 at slot=2 id=1 on bus0", because devaddq adds the pnp text once more.
		snprintf(tmp, DEVCTL_BUFLEN, "%s %s", device_get_nameunit(dev), pnp);
		devaddq(type, tmp, dev);
	}
	free(pnp, M_BUS);
	free(tmp, M_BUS);
}

void devadded(device_t dev) { devaddq_named("+", dev); }
void devremoved(device_t dev) { devaddq_named("-", dev); }
void devnomatch(device_t dev) { devaddq("?", "", dev); }
