// The bus device on each host controller: the root hub enumerated, one
// explore thread per bus, the task thread for all of them, the system's
// queue of events and the devices "usb" (events) and "usbN" (requests).
// Everything runs under Giant.
#include "sys/conf.h"
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/filio.h"
#include "sys/ioflag.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"

#define USB_IOCTL(name, value) inline constexpr u_long name = value;
#include "sys/sys/abi/usb.def"
#undef USB_IOCTL

SYSCTL_NODE(_hw, OID_AUTO, usb, CTLFLAG_RW, nullptr, "USB debugging");

namespace {

TAILQ_HEAD(, usb_task) usb_all_tasks = TAILQ_HEAD_INITIALIZER(usb_all_tasks);
bool usb_taskcreated;

[[noreturn]] void usb_task_thread(void *)
{
	mtx_lock(&Giant);
	for (;;) {
		struct usb_task *task = TAILQ_FIRST(&usb_all_tasks);
		if (task == nullptr) {
			tsleep(&usb_all_tasks, PWAIT, "usbtsk", 0);
			continue;
		}
		TAILQ_REMOVE(&usb_all_tasks, task, next);
		task->onqueue = 0;
		task->fun(task->arg);
	}
}

} // namespace

void usb_add_task(device_t, struct usb_task *task)
{
	if (!task->onqueue) {
		TAILQ_INSERT_TAIL(&usb_all_tasks, task, next);
		task->onqueue = 1;
	}
	wakeup(&usb_all_tasks);
}

void usb_rem_task(device_t, struct usb_task *task)
{
	if (task->onqueue) {
		TAILQ_REMOVE(&usb_all_tasks, task, next);
		task->onqueue = 0;
	}
}

void usb_schedsoftintr(struct usbd_bus *bus) { bus->methods->soft_intr(bus); }

void usb_task_thread_start(void)
{
	if (usb_taskcreated)
		return;
	usb_taskcreated = true;
	if (kthread_create(usb_task_thread, nullptr, nullptr, 0, 0, "usbtask") != 0) {
		printf("unable to create task thread\n");
		panic("usb_create_event_thread task");
	}
}

namespace {

constexpr int USB_DEV_MINOR = 255;
constexpr int USB_MAX_EVENTS = 100;

struct usb_softc {
	device_t sc_dev;
	struct cdev *sc_usbdev;
	TAILQ_ENTRY(usb_softc) sc_coldexplist;
	struct usbd_bus *sc_bus;
	struct usbd_port sc_port;   // the root hub's power source
	struct proc *sc_event_thread;
	uint8_t sc_dying;
	uint8_t sc_rootdone;        // the root hub has been enumerated (or failed)
	uint8_t sc_holding;         // start-up waits on sc_hold for the first explore
	struct intr_config_hook sc_hold;
};

struct usb_event_q {
	struct usb_event ue;
	TAILQ_ENTRY(usb_event_q) next;
};

TAILQ_HEAD(, usb_event_q) usb_events = TAILQ_HEAD_INITIALIZER(usb_events);
int usb_nevents;
struct selinfo usb_selevent;
struct proc *usb_async_proc;
int usb_dev_open;
struct cdev *usb_dev;
int usb_ndevs;
devclass_t usb_devclass;

struct usb_softc *usb_softc_of(int unit)
{
	device_t dv = devclass_get_device(usb_devclass, unit);
	return dv != nullptr ? static_cast<struct usb_softc *>(device_get_softc(dv)) : nullptr;
}

struct usb_event_q *usb_get_next_event(struct usb_event *ue)
{
	struct usb_event_q *q = TAILQ_FIRST(&usb_events);
	if (q == nullptr)
		return nullptr;
	if (ue != nullptr)
		*ue = q->ue;
	TAILQ_REMOVE(&usb_events, q, next);
	free(q, M_USBDEV);
	usb_nevents--;
	return q;
}

typedef void (*usb_exit_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_exit, usb_exit_fn);

// Processes signalled on every event (USB_SET_EVENT_SIGNAL). Their own
// lock: events are queued from contexts that may hold others, below which
// Giant may not be taken.
struct mtx usb_sigps_mtx;
struct usb_sigp {
	struct proc *proc;
	int signo;
	struct usb_sigp *next;
};
struct usb_sigp *usb_sigps;            // (usb_sigps_mtx)
int usb_sigps_hooked;                  // (Giant)

// Takes the process's registration off the list.
void usb_sigp_remove(struct proc *p)
{
	for (struct usb_sigp **pp = &usb_sigps; *pp != nullptr; pp = &(*pp)->next) {
		if ((*pp)->proc == p) {
			struct usb_sigp *e = *pp;
			*pp = e->next;
			free(e, M_DEVBUF);
			return;
		}
	}
}

// An exiting process is signalled no more.
void usbremove_sigp(void *, struct proc *p)
{
	mtx_lock(&usb_sigps_mtx);
	usb_sigp_remove(p);
	mtx_unlock(&usb_sigps_mtx);
}

int usb_set_event_signal(struct proc *p, int signo)
{
	// Only a signal the kernel has: any other number would be posted as a
	// signal no process can take.
	if (!_SIG_VALID(signo))
		return EINVAL;
	// Once, under Giant (the device's requests run under it): the
	// registration may sleep.
	if (!usb_sigps_hooked) {
		usb_sigps_hooked = 1;
		EVENTHANDLER_REGISTER(process_exit, usbremove_sigp, nullptr, 10000);
	}
	mtx_lock(&usb_sigps_mtx);
	usb_sigp_remove(p);
	auto *e = static_cast<struct usb_sigp *>(malloc(sizeof(struct usb_sigp), M_DEVBUF, M_NOWAIT));
	if (e == nullptr) {
		mtx_unlock(&usb_sigps_mtx);
		return ENOMEM;
	}
	e->proc = p;
	e->signo = signo;
	e->next = usb_sigps;
	usb_sigps = e;
	mtx_unlock(&usb_sigps_mtx);
	return 0;
}

void usb_add_event(int type, struct usb_event *uep)
{
	auto *ueq = static_cast<struct usb_event_q *>(malloc(sizeof(struct usb_event_q), M_USBDEV, M_WAITOK));
	ueq->ue = *uep;
	ueq->ue.ue_type = type;
	struct timeval tv;
	microtime(&tv);
	ueq->ue.ue_sec = (uint32_t)tv.tv_sec;
	ueq->ue.ue_nsec = (uint32_t)tv.tv_usec * 1000;
	if (type == USB_EVENT_CTRLR_DETACH || type == USB_EVENT_DEVICE_DETACH || type == USB_EVENT_DRIVER_DETACH) {
		// The queued events of what went away: their first payload word
		// against the detached record's cookie.
		uint32_t cookie = uep->u.ue_device.udi_cookie;
		struct usb_event_q *q, *nq;
		TAILQ_FOREACH_SAFE(q, &usb_events, next, nq) {
			if (q->ue.u.ue_driver.ue_cookie == cookie) {
				TAILQ_REMOVE(&usb_events, q, next);
				free(q, M_USBDEV);
				usb_nevents--;
			}
		}
	}
	if (usb_nevents >= USB_MAX_EVENTS)
		(void)usb_get_next_event(nullptr);
	TAILQ_INSERT_TAIL(&usb_events, ueq, next);
	usb_nevents++;
	wakeup(&usb_events);
	selwakeuppri(&usb_selevent, PZERO);
	if (usb_async_proc != nullptr)
		psignal(usb_async_proc, SIGIO);
	mtx_lock(&usb_sigps_mtx);
	for (struct usb_sigp *e = usb_sigps; e != nullptr; e = e->next)
		psignal(e->proc, e->signo);
	mtx_unlock(&usb_sigps_mtx);
}

void usb_discover(struct usb_softc *sc)
{
	while (sc->sc_bus->needs_explore && !sc->sc_dying) {
		sc->sc_bus->needs_explore = 0;
		if (sc->sc_bus->root_hub != nullptr && sc->sc_bus->root_hub->hub != nullptr)
			sc->sc_bus->root_hub->hub->explore(sc->sc_bus->root_hub);
	}
}

void usb_enumerate_root(struct usb_softc *sc);

[[noreturn]] void usb_event_thread(void *arg)
{
	auto *sc = static_cast<struct usb_softc *>(arg);
	mtx_lock(&Giant);
	// Root hub first: its hub driver waits out the ports' power-good time,
	// which only a thread can sleep through.
	if (!sc->sc_rootdone) {
		usb_enumerate_root(sc);
		// And the cold attach's exploration of the (high-speed) bus, also
		// left to this thread: the devices found at start-up are in before
		// start-up goes on.
		sc->sc_bus->needs_explore = 1;
		usb_discover(sc);
	}
	if (sc->sc_holding) {
		sc->sc_holding = 0;
		config_intrhook_disestablish(&sc->sc_hold);
	}
	tsleep(&sc->sc_bus->needs_explore, PWAIT, "usbevt", hz / 2 + 1);
	sc->sc_bus->needs_explore = 1;
	usb_discover(sc);
	while (!sc->sc_dying) {
		usb_discover(sc);
		if (sc->sc_dying)
			break;
		tsleep(&sc->sc_bus->needs_explore, PWAIT, "usbevt", hz * 60);
	}
	sc->sc_event_thread = nullptr;
	wakeup(sc);
	mtx_unlock(&Giant);
	kthread_exit(0);
}

void usb_hold_noop(void *) {}

// Buses below high speed that attached while cold: start-up explores their
// root hubs once the devices are configured (a high-speed bus is explored
// by its thread before start-up goes on).
TAILQ_HEAD(, usb_softc) usb_coldexplist = TAILQ_HEAD_INITIALIZER(usb_coldexplist);

void usb_cold_explore(void *)
{
	while (struct usb_softc *sc = TAILQ_FIRST(&usb_coldexplist)) {
		TAILQ_REMOVE(&usb_coldexplist, sc, sc_coldexplist);
		sc->sc_bus->use_polling++;
		struct usbd_device *root = sc->sc_bus->root_hub;
		if (!sc->sc_dying && root != nullptr && root->hub != nullptr)
			root->hub->explore(root);
		sc->sc_bus->use_polling--;
	}
}

void usb_enumerate_root(struct usb_softc *sc)
{
	sc->sc_rootdone = 1;
	struct usbd_bus *bus = sc->sc_bus;
	int speed = bus->usbrev == USBREV_2_0 ? USB_SPEED_HIGH : USB_SPEED_FULL;
	uint32_t err = usbd_new_device(sc->sc_dev, bus, 0, speed, 0, &sc->sc_port);
	if (err != USBD_NORMAL_COMPLETION) {
		printf("%s: root hub problem, error=%d\n", device_get_nameunit(sc->sc_dev), (int)err);
		sc->sc_dying = 1;
		return;
	}
	struct usbd_device *dev = sc->sc_port.device;
	if (dev->hub == nullptr) {
		printf("%s: root device is not a hub\n", device_get_nameunit(sc->sc_dev));
		sc->sc_dying = 1;
		return;
	}
	bus->root_hub = dev;
}

int usbopen(struct cdev *dev, int, int, struct thread *td)
{
	int unit = dev2unit(dev);
	if (unit == USB_DEV_MINOR) {
		if (usb_dev_open)
			return EBUSY;
		usb_dev_open = 1;
		usb_async_proc = nullptr;
		(void)td;
		return 0;
	}
	struct usb_softc *sc = usb_softc_of(unit);
	if (sc == nullptr)
		return ENXIO;
	if (sc->sc_dying)
		return EIO;
	return 0;
}

int usbclose(struct cdev *dev, int, int, struct thread *)
{
	if (dev2unit(dev) == USB_DEV_MINOR) {
		usb_async_proc = nullptr;
		usb_dev_open = 0;
	}
	return 0;
}

int usbread(struct cdev *dev, struct uio *uio, int flag)
{
	if (dev2unit(dev) != USB_DEV_MINOR)
		return ENODEV;
	if (uio->uio_resid != (int32_t)sizeof(struct usb_event))
		return EINVAL;
	struct usb_event ue;
	int error = 0;
	for (;;) {
		if (TAILQ_FIRST(&usb_events) != nullptr) {
			(void)usb_get_next_event(&ue);
			break;
		}
		if (flag & IO_NDELAY)
			return EWOULDBLOCK;
		error = tsleep(&usb_events, PZERO | PCATCH, "usbrea", 0);
		if (error != 0)
			return error;
	}
	return uiomove(&ue, (int)sizeof(ue), uio);
}

int usbpoll(struct cdev *dev, int events, struct thread *td)
{
	if (dev2unit(dev) != USB_DEV_MINOR)
		return 0;
	int mask = POLLIN | POLLRDNORM;
	if ((events & mask) == 0)
		return 0;
	if (usb_nevents > 0)
		return events & mask;
	selrecord(td, &usb_selevent);
	return 0;
}

int usb_bus_request(struct usb_softc *sc, struct usb_ctl_request *ur, struct thread *)
{
	uint16_t len = le16dec(&ur->ucr_request.wLength);
	int addr = ur->ucr_addr;
	if (len > 32768 || addr < 0 || addr >= USB_MAX_DEVICES || sc->sc_bus->devices[addr] == nullptr)
		return EINVAL;
	void *ptr = nullptr;
	int error = 0;
	if (len != 0) {
		ptr = malloc(len, M_TEMP, M_WAITOK | M_ZERO);   // a no-copy answer leaves it as it is
		if (!(ur->ucr_request.bmRequestType & UT_READ)) {
			error = copyin(ur->ucr_data, ptr, len);
			if (error != 0)
				goto done;
		}
	}
	{
		int actlen = 0;
		uint32_t err = usbd_do_request_flags(sc->sc_bus->devices[addr], &ur->ucr_request, ptr,
		    (uint16_t)ur->ucr_flags, &actlen, USBD_DEFAULT_TIMEOUT);
		// Never more back than the caller's wLength, whatever the device says.
		if (actlen < 0 || actlen > len)
			actlen = len;
		ur->ucr_actlen = actlen;
		if (err != USBD_NORMAL_COMPLETION) {
			error = EIO;
			goto done;
		}
		if (len != 0 && (ur->ucr_request.bmRequestType & UT_READ) && actlen != 0)
			error = copyout(ptr, ur->ucr_data, (size_t)actlen);
	}
done:
	free(ptr, M_TEMP);
	return error;
}

int usbioctl(struct cdev *dev, u_long cmd, void *data, int, struct thread *td)
{
	int unit = dev2unit(dev);
	if (unit == USB_DEV_MINOR) {
		switch (cmd) {
		case FIONBIO:
			return 0;
		case FIOASYNC:
			usb_async_proc = *static_cast<int *>(data) != 0 ? td->td_proc : nullptr;
			return 0;
		default:
			return EINVAL;
		}
	}
	struct usb_softc *sc = usb_softc_of(unit);
	if (sc == nullptr)
		return ENXIO;
	if (sc->sc_dying)
		return EIO;
	switch (cmd) {
	case USB_DISCOVER:
		return 0;
	case USB_REQUEST:
		return usb_bus_request(sc, static_cast<struct usb_ctl_request *>(data), td);
	case USB_DEVICEINFO: {
		auto *di = static_cast<struct usb_device_info *>(data);
		int addr = di->udi_addr;
		if (addr < 1 || addr >= USB_MAX_DEVICES)
			return EINVAL;
		struct usbd_device *udev = sc->sc_bus->devices[addr];
		if (udev == nullptr)
			return ENXIO;
		usbd_fill_deviceinfo(udev, di, 1);
		return 0;
	}
	case USB_SET_EVENT_SIGNAL:
		return usb_set_event_signal(td->td_proc, *static_cast<int *>(data));
	case USB_DEVICESTATS: {
		auto *st = static_cast<struct usb_device_stats *>(data);
		for (int i = 0; i < 4; i++)
			st->uds_requests[i] = sc->sc_bus->stats[i];
		return 0;
	}
	default:
		return EINVAL;
	}
}

struct cdevsw usb_cdevsw = {D_VERSION, SW_NEEDGIANT, "usb", usbopen, usbclose, usbread, nullptr, usbioctl, usbpoll,
	nullptr, nullptr, nullptr, nullptr, {}};

int usb_match(device_t) { return -140; }

int usb_attach(device_t self)
{
	auto *sc = static_cast<struct usb_softc *>(device_get_softc(self));
	sc->sc_dev = self;
	sc->sc_bus = static_cast<struct usbd_bus *>(device_get_ivars(self));
	sc->sc_bus->usbctl = self;
	sc->sc_port.power = 500;
	usbd_init();
	const char *name = device_get_nameunit(self);
	static const char *const revs[] = {"unknown", "pre 1.0", "1.0", "1.1", "2.0"};
	uint32_t rev = sc->sc_bus->usbrev;
	printf("%s: USB revision %s", name, rev < 5 ? revs[rev] : "unknown");
	if (rev < USBREV_1_0 || rev > USBREV_2_0) {
		printf(", not supported\n");
		sc->sc_dying = 1;
		usbd_finish();
		return ENXIO;
	}
	printf("\n");
	struct usb_event ue;
	memset(&ue, 0, sizeof(ue));
	ue.u.ue_ctrlr_bus = device_get_unit(self);
	usb_add_event(USB_EVENT_CTRLR_ATTACH, &ue);
	// While cold the root hub waits for the explore thread: its hub driver
	// sleeps out the ports' power-good time, and cold has no one to sleep on.
	// Start-up waits for the thread's first explore, so the devices on the
	// bus at boot (their lines, events and threads) are there before init
	// and never turn up later on their own. The wait sleeps in the
	// interrupt-driven configuration step, once the scheduler runs.
	if (!cold)
		usb_enumerate_root(sc);
	else {
		sc->sc_hold.ich_func = usb_hold_noop;
		sc->sc_hold.ich_arg = sc;
		if (config_intrhook_establish(&sc->sc_hold) == 0)
			sc->sc_holding = 1;
		if (sc->sc_bus->usbrev != USBREV_2_0)
			TAILQ_INSERT_TAIL(&usb_coldexplist, sc, sc_coldexplist);
	}
	if (kthread_create(usb_event_thread, sc, &sc->sc_event_thread, RFHIGHPID, 0, "%s", name) != 0) {
		printf("%s: unable to create event thread for\n", name);
		panic("usb_create_event_thread");
	}
	usb_task_thread_start();
	sc->sc_usbdev = make_dev(&usb_cdevsw, device_get_unit(self), 0, 5, 0660, "usb%d", device_get_unit(self));
	if (usb_ndevs++ == 0)
		usb_dev = make_dev(&usb_cdevsw, USB_DEV_MINOR, 0, 5, 0660, "usb");
	return 0;
}

int usb_detach(device_t self)
{
	auto *sc = static_cast<struct usb_softc *>(device_get_softc(self));
	sc->sc_dying = 1;
	struct usb_softc *c;
	TAILQ_FOREACH(c, &usb_coldexplist, sc_coldexplist)
		if (c == sc) {
			TAILQ_REMOVE(&usb_coldexplist, sc, sc_coldexplist);
			break;
		}
	if (sc->sc_port.device != nullptr)
		usb_disconnect_port(&sc->sc_port, self);
	sc->sc_bus->root_hub = nullptr;
	if (sc->sc_event_thread != nullptr) {
		wakeup(&sc->sc_bus->needs_explore);
		if (tsleep(sc, PWAIT, "usbdet", hz * 60) != 0 && sc->sc_event_thread != nullptr)
			printf("%s: event thread didn't die\n", device_get_nameunit(self));
	}
	if (sc->sc_usbdev != nullptr) {
		destroy_dev(sc->sc_usbdev);
		sc->sc_usbdev = nullptr;
	}
	if (--usb_ndevs == 0 && usb_dev != nullptr) {
		destroy_dev(usb_dev);
		usb_dev = nullptr;
	}
	usbd_finish();
	struct usb_event ue;
	memset(&ue, 0, sizeof(ue));
	ue.u.ue_ctrlr_bus = device_get_unit(self);
	usb_add_event(USB_EVENT_CTRLR_DETACH, &ue);
	return 0;
}

int usb_child_detached(device_t self, device_t)
{
	auto *sc = static_cast<struct usb_softc *>(device_get_softc(self));
	sc->sc_port.device = nullptr;
	return 0;
}

struct kobj_method_entry usb_methods[] = {
	KOBJMETHOD(device_probe, usb_match),
	KOBJMETHOD(device_attach, usb_attach),
	KOBJMETHOD(device_detach, usb_detach),
	KOBJMETHOD(bus_child_detached, usb_child_detached),
	KOBJMETHOD(device_suspend, bus_generic_suspend),
	KOBJMETHOD(device_resume, bus_generic_resume),
	KOBJMETHOD(device_shutdown, bus_generic_shutdown),
	KOBJMETHOD_END,
};

driver_t usb_driver = {"usb", usb_methods, sizeof(struct usb_softc), nullptr, 0, nullptr};

} // namespace

void usb_needs_explore(struct usbd_device *dev)
{
	dev->bus->needs_explore = 1;
	wakeup(&dev->bus->needs_explore);
}

void usbd_add_dev_event(int type, struct usbd_device *dev)
{
	struct usb_event ue;
	memset(&ue, 0, sizeof(ue));
	usbd_fill_deviceinfo(dev, &ue.u.ue_device, type == USB_EVENT_CTRLR_ATTACH || type == USB_EVENT_DEVICE_ATTACH ||
	    type == USB_EVENT_DRIVER_ATTACH);
	usb_add_event(type, &ue);
}

void usbd_add_drv_event(int type, struct usbd_device *dev, device_t child)
{
	struct usb_event ue;
	memset(&ue, 0, sizeof(ue));
	ue.u.ue_driver.ue_cookie = dev->cookie;
	strncpy(ue.u.ue_driver.ue_devname, device_get_nameunit(child), sizeof(ue.u.ue_driver.ue_devname));
	usb_add_event(type, &ue);
}

DRIVER_MODULE(usb, ehci, usb_driver, usb_devclass, nullptr, nullptr);
DRIVER_MODULE(usb, ohci, usb_driver, usb_devclass, nullptr, nullptr);
DRIVER_MODULE(usb, uhci, usb_driver, usb_devclass, nullptr, nullptr);
DRIVER_MODULE(usb, dwc, usb_driver, usb_devclass, nullptr, nullptr);
SYSINIT(usb_cold_explore, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE, usb_cold_explore, nullptr);
MTX_SYSINIT(usb_sigps, &usb_sigps_mtx, "usb sigps", MTX_DEF);
