// Notification fifos: one process rings, another waits in poll or a read
// filter and learns at least one ring came since it last looked. The
// device remembers its waiter so that only the waiter takes the rings it
// was woken for, and forgets a waiter whose process exits.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/sfi_fifo.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Keeps a ring buffer per unit in which a write is one ring: the writer moves head, and poll or
// the read filter takes what is pending by moving tail up to it. waiter and waiter_pid, set and
// cleared together under mtx, name the thread that last looked and found nothing; a write wakes
// only when there is one. Close and process exit clear them. The data bytes carry nothing, so read
// returns 0 and readiness is used up by the poll or scan that reports it.
struct sfi_fifo_state *sfi_fifo_softc[SFI_FIFO_UNITS];

static bool sfi_fifo_empty(struct sfi_fifo_state *sc)
{
	return __atomic_load_n(&sc->head, __ATOMIC_ACQUIRE) == __atomic_load_n(&sc->tail, __ATOMIC_ACQUIRE);
}

// Takes every pending ring.
static void sfi_fifo_consume(struct sfi_fifo_state *sc)
{
	// Rings that arrive after head is loaded stay pending for the next look.
	__atomic_store_n(&sc->tail, __atomic_load_n(&sc->head, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
}

static void sfi_fifo_set_waiter(struct sfi_fifo_state *sc, struct thread *td)
{
	mtx_lock(&sc->mtx);
	sc->waiter = td;
	sc->waiter_pid = td != nullptr ? td->td_proc->p_pid : 0;
	mtx_unlock(&sc->mtx);
}

static int sfi_fifo_open(struct cdev *, int, int, struct thread *) { return 0; }

static int sfi_fifo_close(struct cdev *dev, int, int, struct thread *td)
{
	struct sfi_fifo_state *sc = (struct sfi_fifo_state *)dev->si_drv1;
	mtx_lock(&sc->mtx);
	// Another thread's close leaves the waiter in place.
	if (sc->waiter == td) {
		sc->waiter = nullptr;
		sc->waiter_pid = 0;
	}
	mtx_unlock(&sc->mtx);
	return 0;
}

static int sfi_fifo_read(struct cdev *, struct uio *, int) { return 0; }

// A ring takes none of the caller's bytes.
static int sfi_fifo_write(struct cdev *dev, struct uio *, int)
{
	struct sfi_fifo_state *sc = (struct sfi_fifo_state *)dev->si_drv1;
	int32_t head = __atomic_load_n(&sc->head, __ATOMIC_ACQUIRE);
	// One slot stays free, since equal indexes mean empty. With a size of 4, head 3 and tail 0
	// would be full: (3 + 1) % 4 is 0.
	if ((head + 1) % sc->size == __atomic_load_n(&sc->tail, __ATOMIC_ACQUIRE))
		return ENOMEM;
	sc->buf[head] = SFI_FIFO_MARK;
	// The release store comes after the mark, so a reader that sees the new head sees the slot
	// filled. head moves outside the mutex, which counts on one writer at a time.
	__atomic_store_n(&sc->head, (head + 1) % sc->size, __ATOMIC_RELEASE);
	mtx_lock(&sc->mtx);
	if (sc->waiter != nullptr) {
		selwakeuppri(&sc->sel, PZERO + 1);
		// The mutex must go before the knote call, because that runs sfi_fifo_readfilt, which
		// takes it again. The hint of 1 tells the filter that a writer is calling.
		mtx_unlock(&sc->mtx);
		KNOTE_UNLOCKED(&sc->sel.si_note, 1);
	} else {
		mtx_unlock(&sc->mtx);
	}
	return 0;
}

static int sfi_fifo_ioctl(struct cdev *, u_long, void *, int, struct thread *) { return 0; }

static int sfi_fifo_poll(struct cdev *dev, int, struct thread *td)
{
	struct sfi_fifo_state *sc = (struct sfi_fifo_state *)dev->si_drv1;
	if (sfi_fifo_empty(sc)) {
		// Waiter and select record are set in one hold of the mutex, so a writer that finds this
		// waiter also finds its record.
		mtx_lock(&sc->mtx);
		sc->waiter = td;
		sc->waiter_pid = td->td_proc->p_pid;
		selrecord(td, &sc->sel);
		mtx_unlock(&sc->mtx);
		return 0;
	}
	// Taking the rings here makes POLLIN a one-time report: the next poll finds nothing until
	// another ring.
	sfi_fifo_consume(sc);
	sfi_fifo_set_waiter(sc, nullptr);
	return POLLIN | POLLRDNORM;
}

static void sfi_fifo_readfiltdetach(struct knote *kn)
{
	struct sfi_fifo_state *sc = (struct sfi_fifo_state *)kn->kn_hook;
	knlist_remove(&sc->sel.si_note, kn, 0);
}

static int sfi_fifo_readfilt(struct knote *kn, long hint)
{
	struct sfi_fifo_state *sc = (struct sfi_fifo_state *)kn->kn_hook;
	struct thread *td = curthread;
	if (sfi_fifo_empty(sc)) {
		// A scan by the waiting process names it the waiter; a writer's
		// post changes nothing.
		if (hint != 1) {
			mtx_lock(&sc->mtx);
			sc->waiter = td;
			sc->waiter_pid = td->td_proc->p_pid;
			mtx_unlock(&sc->mtx);
		}
		return 0;
	}
	mtx_lock(&sc->mtx);
	// In a writer's call curthread is the writer, so the knote is made active and the rings stay.
	// The waiter's own scan then matches td, clears the waiter and takes them.
	if (sc->waiter != nullptr && sc->waiter != td) {
		mtx_unlock(&sc->mtx);
		return 1;
	}
	sc->waiter = nullptr;
	sc->waiter_pid = 0;
	mtx_unlock(&sc->mtx);
	sfi_fifo_consume(sc);
	return 1;
}

// The leading 1 marks a filter on a file descriptor; attach is null because sfi_fifo_kqfilter
// hooks the knote up itself.
static const struct filterops sfi_fifo_read_filtops = {1, nullptr, sfi_fifo_readfiltdetach, sfi_fifo_readfilt};

static int sfi_fifo_kqfilter(struct cdev *dev, struct knote *kn)
{
	struct sfi_fifo_state *sc = (struct sfi_fifo_state *)dev->si_drv1;
	if (kn->kn_filter != EVFILT_READ)
		return EPERM;
	kn->kn_hook = sc;
	kn->kn_fop = &sfi_fifo_read_filtops;
	knlist_add(&sc->sel.si_note, kn, 0);
	return 0;
}

static struct cdevsw sfi_fifo_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = 0,
	.d_name = "sfi_fifo",
	.d_open = sfi_fifo_open,
	.d_close = sfi_fifo_close,
	.d_read = sfi_fifo_read,
	.d_write = sfi_fifo_write,
	.d_ioctl = sfi_fifo_ioctl,
	.d_poll = sfi_fifo_poll,
	.d_kqfilter = sfi_fifo_kqfilter,
};

// A waiter's process going: nobody waits any more.
static void sfififo_chk_rmv_pid(void *, struct proc *p)
{
	for (struct sfi_fifo_state *sc : sfi_fifo_softc) {
		if (sc == nullptr)
			continue;
		mtx_lock(&sc->mtx);
		// Compares the pid, not the thread, so the exit is caught whichever thread of the process
		// had waited.
		if (sc->waiter_pid == p->p_pid) {
			sc->waiter = nullptr;
			sc->waiter_pid = 0;
		}
		mtx_unlock(&sc->mtx);
	}
}
typedef void (*sfi_fifo_exit_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_exit, sfi_fifo_exit_fn);

// No doorbells on the product types whose daemons do without them.
static bool sfi_fifo_product_has_none(uint32_t type) { return (type >= 142 && type <= 148) || type == 159; }

// Product types without doorbells get neither devices nor the exit handler, and the module load
// still succeeds.
void sfi_fifo_attach(void)
{
	if (sfi_fifo_product_has_none(qzv_product_type))
		return;
	for (int unit = 0; unit < SFI_FIFO_UNITS; unit++) {
		struct sfi_fifo_state *sc =
		    (struct sfi_fifo_state *)malloc(sizeof(*sc), M_DEVBUF, M_WAITOK | M_ZERO);
		if (sc == nullptr) {
			printf("sfi_fifo_attach: malloc failed\n");
			return;
		}
		sc->unit = unit;
		sc->size = SFI_FIFO_SIZE;
		sc->dev = make_dev(&sfi_fifo_cdevsw, unit, 0, 0, 0600, "sfi_fifo%d", unit);
		sc->dev->si_drv1 = sc;
		mtx_init(&sc->mtx, "sfi_fifo", nullptr, MTX_DEF);
		// The knote list has a lock of its own: it is held while the filter runs, and the filter
		// takes mtx.
		mtx_init(&sc->kq_mtx, "sfi_fifo_kq", nullptr, MTX_DEF);
		knlist_init(&sc->sel.si_note, &sc->kq_mtx, nullptr, nullptr, nullptr);
		sfi_fifo_softc[unit] = sc;
	}
	EVENTHANDLER_REGISTER(process_exit, sfififo_chk_rmv_pid, nullptr, EVENTHANDLER_PRI_ANY);
}

static int sfi_fifo_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		sfi_fifo_attach();
		return 0;
	case MOD_UNLOAD:
		printf("sfi_fifo module unload - not possible for this module type\n");
		// Refusing the unload keeps the devices and the registered exit handler backed by code.
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t sfi_fifo_mod = {"sfi_fifo", sfi_fifo_modevent, nullptr};
DECLARE_MODULE(sfi_fifo, sfi_fifo_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);

int resource_request(void *request)
{
	// Stands as the answer when no handler changes it.
	int result = EOPNOTSUPP;
	eventhandler_invoke<resource_request_fn>("resource_request", request, &result);
	return result;
}
