// The ASIC access devices mpfeN: register windows mapped into the
// forwarding-engine manager, single and bulk register access through the
// address completion register, chip interrupts as events for the threads
// that wait in poll or a read filter, traffic stop and start, and what the
// kernel does when a registered process goes.
#include "machine/cpufunc.h"
#include "machine/machdep.h"
#include "sys/dev/mpfe/mpfevar.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/platform_hooks.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/shutdown.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// The list file is expanded with this macro, one constant for each entry. The macro is removed
// afterwards so the same list can be expanded another way elsewhere.
#define MPFE_IOCTL(name, value) inline constexpr u_long name = value;
#include "sys/sys/abi/mpfeio.def"
#undef MPFE_IOCTL

MALLOC_DEFINE(M_MPFE, "mpfe", "ASIC access device");

// Indexed by unit, with null where no device is present; loops over it have to skip those slots.
struct mpfe_softc *mpfe_devs[MPFE_MAXUNITS];
struct mpfe_softc *sc0;
struct taskqueue *taskqueue_mpfe;
// Slot 2 is called with a null argument when a process registered for action 1 exits; a null slot
// is skipped.
void (*ctlpld_vector[3])(void *);

namespace {

// Flags for bus_space_barrier: 2 orders writes, 3 orders reads and writes.
constexpr int BR_WRITE = 2, BR_RW = 3;
constexpr uint32_t SOC_REG_PAGE = 0xf1020000;
// Upper bound in seconds of one sleep. Some callers loop and sleep again, others return once it
// has passed.
constexpr int WAIT_SLICE_SEC = 300;

// Guarded by cleanup_mtx, which may be taken only after cleanup_ready has become true.
struct mpfe_cleanup_entry *cleanup_list;
struct mtx cleanup_mtx;
bool cleanup_ready;

// The summary byte of each event type (index = bit number); -1: none.
constexpr int8_t ev_summary[MPFE_NEVTYPES] = {4, 3, 5, 2, 1, 0, -1, 7};

// mpfe_id2win: completion ids and the byte lanes they name.
constexpr struct {
	uint8_t id, lane;
} mpfe_id2win[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};

// Turns a type with exactly one bit set into its bit number: 0x20 gives 5, while 0x30 and 0 give
// -1. The test for zero comes first because __builtin_ctz has no defined result for it.
inline int ev_index(uint8_t type) { return type != 0 && (type & (type - 1)) == 0 ? __builtin_ctz(type) : -1; }

void barrier(struct mpfe_softc *sc, uint32_t off, int flags) { bus_space_barrier(sc->bst, sc->bsh, off, 4, flags); }

// Three writes of the completion register, the last with a full barrier,
// then a read-back.
void acr_write3(struct mpfe_softc *sc, uint32_t acr_off, uint32_t v)
{
	for (int i = 0; i < 3; i++) {
		bus_space_write_4(sc->bst, sc->bsh, acr_off, v);
		barrier(sc, acr_off, i < 2 ? BR_WRITE : BR_RW);
	}
	(void)bus_space_read_4(sc->bst, sc->bsh, acr_off);
}

} // namespace

// Both ends of a range belong to it: {{43, 45}, {84, 85}} holds for 44 and 84 but not for 46. An
// empty set never matches.
bool mpfe_re_in(std::initializer_list<mpfe_re_range> set)
{
	for (const mpfe_re_range &r : set)
		if (qzv_re_type >= r.lo && qzv_re_type <= r.hi)
			return true;
	return false;
}

bool mpfe_is_varnel1(uint16_t id) { return id == 0xd91c || id == 0xdb00 || id == 0xdb01; }
bool mpfe_is_varnel2(uint16_t id) { return id == 0xdd54 || id == 0xddb4 || id == 0xddb6; }
bool mpfe_is_zelm(uint16_t id) { return id == 0xc240 || id == 0xc241 || id == 0xc340 || id == 0xc341; }
bool mpfe_is_tarq(uint16_t id) { return id == 0xe013 || id == 0xe041 || id == 0xe053 || id == 0xe05f; }

// Three id families share the varnel class. An id in none of the lists gets MPFE_CLASS_NONE,
// though much of the port code below treats whatever is neither tarq nor zelm as varnel.
uint32_t mpfe_chip_class(uint16_t id)
{
	if (mpfe_is_varnel1(id) || mpfe_is_varnel2(id) || mpfe_is_tarq(id))
		return MPFE_CLASS_VARNEL;
	if (mpfe_is_zelm(id))
		return MPFE_CLASS_ZELM;
	return MPFE_CLASS_NONE;
}

// ---- register access

// Direct registers sit at their window offsets with lane 0 clear. The
// lane is the manager's to set (command 7, or a store through its mapping
// of the window): while it is set, an access clears it around itself and
// puts it back, else the interrupt path would read a cause and write a
// mask elsewhere in the chip and the line would stay up for good. With
// interrupts off, so the fast handler's own accesses do not interleave.
template <typename F> static uint32_t direct_access(struct mpfe_softc *sc, uint32_t off, F access)
{
	uint32_t acr_off = mpfe_reg(sc, MPFE_R_ACR);
	// The completion register itself is reached as it stands. Clearing lane 0 around it would make
	// a read return the cleared byte, and putting the old value back would undo a write.
	if (off == acr_off)
		return access(off);
	uint32_t s = disable_interrupts(I32_bit);
	uint32_t acr = bus_space_read_4(sc->bst, sc->bsh, acr_off);
	if (acr & 0xff)
		acr_write3(sc, acr_off, acr & ~0xffu);
	uint32_t v = access(off);
	// Restored only if it was changed, so the common case with a clear lane costs one extra read
	// and no writes.
	if (acr & 0xff)
		acr_write3(sc, acr_off, acr);
	restore_interrupts(s);
	return v;
}

uint32_t mpfe_rd(struct mpfe_softc *sc, uint32_t off)
{
	// The mask keeps the offset in the first 16 MB quarter of the window, the one whose upper
	// address byte comes from lane 0.
	return direct_access(sc, off & 0xffffff,
	    [sc](uint32_t o) { return (uint32_t)bus_space_read_4(sc->bst, sc->bsh, o); });
}

void mpfe_wr(struct mpfe_softc *sc, uint32_t off, uint32_t v)
{
	(void)direct_access(sc, off & 0xffffff, [sc, v](uint32_t o) {
		bus_space_write_4(sc->bst, sc->bsh, o, v);
		return 0u;
	});
}

// Register offsets differ between chips, so they are looked up by index in the chip's method
// table.
uint32_t mpfe_reg(struct mpfe_softc *sc, int index) { return sc->method->regs->r[index]; }

// The summary has to be a real index. Event types marked -1 in ev_summary must be sorted out by
// the caller.
uint32_t mpfe_bit(struct mpfe_softc *sc, int summary) { return 1u << sc->method->bitpos[summary]; }

void mpfe_write_mask(struct mpfe_softc *sc, uint32_t mask) { mpfe_wr(sc, mpfe_reg(sc, MPFE_R_MASK), mask); }

void mpfe_acr_set(struct mpfe_softc *sc, uint32_t v) { acr_write3(sc, mpfe_reg(sc, MPFE_R_ACR), v); }

// Quarter 3 of the window, its lane set to the address's upper byte for
// the access and restored after it. The caller holds the completion mutex.
uint32_t mpfe_reg_read(struct mpfe_softc *sc, uint32_t addr)
{
	uint32_t acr_off = mpfe_reg(sc, MPFE_R_ACR);
	uint32_t kept = bus_space_read_4(sc->bst, sc->bsh, acr_off);
	// This also zeroes lanes 0 to 2 for the duration. Address 0x0a800400 puts 0x0a into lane 3 and
	// is then read at window offset 0x3800400.
	acr_write3(sc, acr_off, addr & 0xff000000);
	uint32_t v = bus_space_read_4(sc->bst, sc->bsh, 0x3000000 | (addr & 0xffffff));
	acr_write3(sc, acr_off, kept);
	return v;
}

void mpfe_reg_write(struct mpfe_softc *sc, uint32_t addr, uint32_t v)
{
	uint32_t acr_off = mpfe_reg(sc, MPFE_R_ACR);
	uint32_t kept = bus_space_read_4(sc->bst, sc->bsh, acr_off);
	acr_write3(sc, acr_off, addr & 0xff000000);
	uint32_t off = 0x3000000 | (addr & 0xffffff);
	bus_space_write_4(sc->bst, sc->bsh, off, v);
	// The barrier and the read-back push the write out to the chip before the lane changes; a
	// write still under way could otherwise land under another upper byte.
	barrier(sc, off, BR_RW);
	(void)bus_space_read_4(sc->bst, sc->bsh, off);
	acr_write3(sc, acr_off, kept);
}

// Takes the completion mutex for this one access, so it must not be called with that mutex held.
// Callers that hold the device mutex take it first and this one second. A peek followed by a poke
// is not atomic by itself.
uint32_t mpfe_peek(struct mpfe_softc *sc, uint32_t addr)
{
	mtx_lock(&sc->adcr_mtx);
	uint32_t v = mpfe_reg_read(sc, addr);
	mtx_unlock(&sc->adcr_mtx);
	return v;
}

void mpfe_poke(struct mpfe_softc *sc, uint32_t addr, uint32_t v)
{
	mtx_lock(&sc->adcr_mtx);
	mpfe_reg_write(sc, addr, v);
	mtx_unlock(&sc->adcr_mtx);
}

namespace {

constexpr uint32_t SMI10G_MGMT = 0x1cc0000, SMI10G_ADDR = 0x1cc0008;
constexpr uint32_t SMI_BUSY = 1u << 30, SMI_READ_VALID = 1u << 29;
constexpr int SMI_POLLS = 1000;

// Polls until the bit has the wanted state, at most 1000 reads with no delay between them, and
// returns false when they run out.
bool smi_wait(struct mpfe_softc *sc, uint32_t bit, bool set)
{
	for (int i = 0; i < SMI_POLLS; i++)
		if (((mpfe_peek(sc, SMI10G_MGMT) & bit) != 0) == set)
			return true;
	return false;
}

// The lower half of the address register is replaced and the upper half kept.
void smi_address(struct mpfe_softc *sc, uint32_t reg)
{
	uint32_t a = mpfe_peek(sc, SMI10G_ADDR);
	mpfe_poke(sc, SMI10G_ADDR, (a & 0xffff0000) | (reg & 0xffff));
}

} // namespace

// Waits for the interface to be idle, sets the register address, issues the command and waits for
// the valid bit before taking the low 16 bits. Either wait running out gives -1 and leaves *value
// untouched.
int VeltrPhyPort10GSmiRegisterRead(struct mpfe_softc *sc, uint32_t port_addr, uint32_t reg, uint32_t dev,
    uint32_t *value)
{
	if (!smi_wait(sc, SMI_BUSY, false))
		return -1;
	smi_address(sc, reg);
	// Port address and device sit at bits 16 and 21, so a port address above 31 would run into the
	// device field. Register 0xd000, port address 3 and device 1 make 0x1c23d000.
	mpfe_poke(sc, SMI10G_MGMT, (reg & 0xffff) | port_addr << 16 | dev << 21 | 0x1c000000);
	if (!smi_wait(sc, SMI_READ_VALID, true))
		return -1;
	*value = mpfe_peek(sc, SMI10G_MGMT) & 0xffff;
	return 0;
}

// Returns once the command is issued. Its completion is waited for by the busy check of the next
// operation.
int VeltrPhyPort10GSmiRegisterWrite(struct mpfe_softc *sc, uint32_t port_addr, uint32_t reg, uint32_t dev,
    uint32_t value)
{
	if (!smi_wait(sc, SMI_BUSY, false))
		return -1;
	smi_address(sc, reg);
	mpfe_poke(sc, SMI10G_MGMT, (value & 0xffff) | port_addr << 16 | dev << 21 | 0x14000000);
	return 0;
}

// ---- process and thread records

static struct mpfe_proc *find_proc(struct mpfe_softc *sc, struct proc *p)
{
	// The caller holds the device mutex, which guards the process list and the thread lists under
	// it.
	struct mpfe_proc *mp;
	TAILQ_FOREACH(mp, &sc->procs, link)
	if (mp->p == p)
		return mp;
	return nullptr;
}

static struct mpfe_thread *find_thread_in(struct mpfe_proc *mp, struct thread *td)
{
	struct mpfe_thread *mt;
	TAILQ_FOREACH(mt, &mp->threads, link)
	if (mt->td == td)
		return mt;
	return nullptr;
}

// When mpp is given it receives the process record even if the thread has none, and null if the
// process has none either.
struct mpfe_thread *mpfe_find_thread(struct mpfe_softc *sc, struct thread *td, struct mpfe_proc **mpp)
{
	struct mpfe_proc *mp = find_proc(sc, td->td_proc);
	if (mpp != nullptr)
		*mpp = mp;
	return mp != nullptr ? find_thread_in(mp, td) : nullptr;
}

static void unlink_events(struct mpfe_softc *sc, struct mpfe_thread *mt)
{
	// The list links live inside the events array, so this has to run before the array is freed or
	// replaced. The linked flag makes a second call harmless.
	for (int i = 0; i < mt->nevents; i++) {
		struct mpfe_event *ev = &mt->events[i];
		int idx = ev_index(ev->type);
		if (ev->linked && idx >= 0) {
			TAILQ_REMOVE(&sc->waits[idx], ev, link);
			ev->linked = 0;
		}
	}
}

// mpfe_cleanup_thread: the thread's last close (or its process's).
static void mpfe_cleanup_thread(struct mpfe_softc *sc, struct mpfe_proc *mp, struct mpfe_thread *mt)
{
	unlink_events(sc, mt);
	// A poll of another thread may still hold the record on its list.
	selwakeuppri(&mt->sel, PZERO + 1);
	// The thread asked for this earlier through MPFE_IOCTL_DMA_STOP_ON_CLOSE.
	if (mt->dma_stop_on_close)
		mpfe_dma_stop(sc);
	// A thread that goes while its stop is in force has the traffic started for it, so ports do
	// not stay off after their client is gone. On the engine types listed here they are left
	// stopped.
	if (mt->traffic_stopped &&
	    !mpfe_re_in({{43, 45}, {84, 85}, {90, 100}, {106, 107}, {111, 112}, {159, 159}}))
		mpfe_traffic_start(sc);
	TAILQ_REMOVE(&mp->threads, mt, link);
	// Notes still on the list outlive the record: they report once more
	// and find no thread.
	struct knote *kn;
	SLIST_FOREACH(kn, &mt->sel.si_note.kl_list, kn_selnext)
	if (kn->kn_hook != nullptr)
		static_cast<struct mpfe_kqpriv *>(kn->kn_hook)->mt = nullptr;
	// The list's lock is the device mutex, already held here, hence the 1. The list has to be
	// empty before it is destroyed.
	knlist_clear(&mt->sel.si_note, 1);
	knlist_destroy(&mt->sel.si_note);
	free(mt->events, M_MPFE);
	free(mt, M_MPFE);
}

static void release_proc(struct mpfe_softc *sc, struct mpfe_proc *mp)
{
	struct mpfe_thread *mt;
	// The head is read afresh on each pass because the cleanup unlinks and frees the record it was
	// given.
	while ((mt = TAILQ_FIRST(&mp->threads)) != nullptr)
		mpfe_cleanup_thread(sc, mp, mt);
	TAILQ_REMOVE(&sc->procs, mp, link);
	free(mp, M_MPFE);
}

static struct mpfe_softc *dev_sc(struct cdev *dev) { return static_cast<struct mpfe_softc *>(dev->si_drv1); }

int mpfe_open(struct cdev *dev, int, int, struct thread *td)
{
	struct mpfe_softc *sc = dev_sc(dev);
	if (sc == nullptr)
		return ENXIO;
	// Both records are allocated before the mutex is taken, since the allocation may sleep.
	// Whichever turns out not to be needed is freed at the end.
	auto *new_mp = static_cast<struct mpfe_proc *>(malloc(sizeof(struct mpfe_proc), M_MPFE, M_WAITOK | M_ZERO));
	auto *new_mt = static_cast<struct mpfe_thread *>(malloc(sizeof(struct mpfe_thread), M_MPFE, M_WAITOK | M_ZERO));
	if (new_mp == nullptr || new_mt == nullptr) {
		free(new_mp, M_MPFE);
		free(new_mt, M_MPFE);
		return ENOMEM;
	}
	mtx_lock(&sc->mtx);
	struct mpfe_proc *mp = find_proc(sc, td->td_proc);
	if (mp == nullptr) {
		mp = new_mp;
		new_mp = nullptr;
		mp->p = td->td_proc;
		TAILQ_INIT(&mp->threads);
		TAILQ_INSERT_TAIL(&sc->procs, mp, link);
	}
	struct mpfe_thread *mt = find_thread_in(mp, td);
	if (mt == nullptr) {
		mt = new_mt;
		new_mt = nullptr;
		mt->td = td;
		// The notes' list is the device mutex's: their filter takes it, and
		// a list lock of its own would be taken both before and after it.
		knlist_init(&mt->sel.si_note, &sc->mtx, nullptr, nullptr, nullptr);
		TAILQ_INSERT_TAIL(&mp->threads, mt, link);
	}
	// Opens are counted for the thread and for its process, because a descriptor can be closed by
	// a different thread than the one that opened it.
	mt->opens++;
	mp->opens++;
	mtx_unlock(&sc->mtx);
	free(new_mp, M_MPFE);
	free(new_mt, M_MPFE);
	return 0;
}

int mpfe_close(struct cdev *dev, int, int, struct thread *td)
{
	struct mpfe_softc *sc = dev_sc(dev);
	if (sc == nullptr)
		return 0;
	mtx_lock(&sc->mtx);
	struct mpfe_proc *mp = find_proc(sc, td->td_proc);
	if (mp == nullptr) {
		mtx_unlock(&sc->mtx);
		return 0;
	}
	// A descriptor may be closed by a thread that never opened it.
	struct mpfe_thread *mt = find_thread_in(mp, td);
	// A thread without a record lowers the process count alone.
	if (mt != nullptr && --mt->opens <= 0)
		mpfe_cleanup_thread(sc, mp, mt);
	// The last close of the process also frees thread records whose own count is still above zero,
	// left over when other threads did the closing.
	if (--mp->opens <= 0)
		release_proc(sc, mp);
	// The flag is set by MPFE_IOCTL_RESET during a reboot. Interrupts are masked under the mutex,
	// then the reset runs without it.
	if (TAILQ_EMPTY(&sc->procs) && sc->reset_on_last_close) {
		mpfe_write_mask(sc, 0);
		mtx_unlock(&sc->mtx);
		mpfe_reset(sc);
		return 0;
	}
	mtx_unlock(&sc->mtx);
	return 0;
}

// Handles the zelm chips and varnel1 chips of units up to 2; others get -1 with nothing touched.
// It masks the interrupts first and then clears the completion register, with barriers to keep
// that order.
int mpfe_reset(struct mpfe_softc *sc)
{
	if (!mpfe_is_zelm(sc->devid) && !(mpfe_is_varnel1(sc->devid) && sc->unit <= 2))
		return -1;
	mpfe_write_mask(sc, 0);
	barrier(sc, mpfe_reg(sc, MPFE_R_MASK), BR_WRITE);
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_ACR), 0);
	barrier(sc, mpfe_reg(sc, MPFE_R_ACR), BR_RW);
	return 0;
}

void mpfe_psignal(struct proc *p, int sig)
{
	PROC_LOCK(p);
	psignal(p, sig);
	PROC_UNLOCK(p);
}

// ---- events

int mpfe_check_ev(struct mpfe_softc *sc, struct mpfe_thread *mt)
{
	// The live cause register is joined with the causes gathered in acc_cause, so an event counts
	// as pending from either source.
	uint32_t cause = mpfe_rd(sc, mpfe_reg(sc, MPFE_R_CAUSE)) | sc->acc_cause;
	for (int i = 0; i < mt->nevents; i++) {
		uint8_t type = mt->events[i].type;
		int idx = ev_index(type);
		if (idx < 0) {
			printf("mpfe_check_ev: Invalid event type %#x\n", type);
			continue;
		}
		// A soft reset is a flag in the softc and has no bit in the cause register.
		if (type == MPFE_EV_SOFT_RESET) {
			if (sc->soft_reset_pending)
				return 1;
			continue;
		}
		// Type 0x01 has index 0 and summary 4, so the bit tested is the one the chip's table gives
		// for summary 4.
		if (cause & mpfe_bit(sc, ev_summary[idx]))
			return 1;
	}
	return 0;
}

void mpfe_insert_evq(struct mpfe_softc *sc, struct mpfe_thread *mt)
{
	// Puts the thread on the wait list of each of its events and adds their bits to the interrupt
	// mask. An event that is already linked is not inserted twice.
	for (int i = 0; i < mt->nevents; i++) {
		struct mpfe_event *ev = &mt->events[i];
		int idx = ev_index(ev->type);
		if (idx < 0) {
			printf("mpfe_insert_evq: Invalid event type %#x\n", ev->type);
			continue;
		}
		if (!ev->linked) {
			TAILQ_INSERT_HEAD(&sc->waits[idx], ev, link);
			ev->linked = 1;
		}
		if (ev_summary[idx] >= 0)
			sc->mask_shadow |= mpfe_bit(sc, ev_summary[idx]);
	}
	// Written once after the loop, when the events are on their lists, so an interrupt let through
	// by it finds its waiters.
	mpfe_write_mask(sc, sc->mask_shadow);
}

// A woken thread leaves every wait list; it arms again at its next wait.
void mpfe_process_evq(struct mpfe_softc *sc, int type, uint32_t)
{
	int idx = ev_index((uint8_t)type);
	if (idx < 0)
		return;
	struct mpfe_event *ev;
	// The mutex is dropped inside the loop, so the head is fetched again on each pass rather than
	// following a saved link. Callers must not rely on state they read under the mutex before the
	// call.
	while ((ev = TAILQ_FIRST(&sc->waits[idx])) != nullptr) {
		struct mpfe_thread *mt = ev->owner;
		unlink_events(sc, mt);
		selwakeuppri(&mt->sel, PZERO + 1);
		// KNOTE_UNLOCKED takes the note list's lock, which is this same mutex, and the read filter
		// takes it as well.
		mtx_unlock(&sc->mtx);
		KNOTE_UNLOCKED(&mt->sel.si_note, 0);
		mtx_lock(&sc->mtx);
	}
}

int mpfe_poll(struct cdev *dev, int events, struct thread *td)
{
	struct mpfe_softc *sc = dev_sc(dev);
	if (!(events & (POLLIN | POLLRDNORM | POLLRDBAND)))
		return 0;
	mtx_lock(&sc->mtx);
	struct mpfe_thread *mt = mpfe_find_thread(sc, td, nullptr);
	if (mt == nullptr) {
		// A thread that never opened the device waits for nothing.
		mtx_unlock(&sc->mtx);
		return POLLERR;
	}
	int revents = 0;
	// The test, the insertion and the selrecord share one hold of the mutex. mpfe_process_evq
	// works under it too, so its wakeup cannot slip in between them.
	if (!mpfe_check_ev(sc, mt)) {
		mpfe_insert_evq(sc, mt);
		selrecord(td, &mt->sel);
	} else if (events & (POLLIN | POLLRDNORM)) {
		revents = POLLIN | POLLRDNORM;
	} else if (sc->soft_reset_pending) {
		// Reporting the reset as POLLRDBAND consumes it. A caller that asked for POLLIN or
		// POLLRDNORM gets those instead, and the flag stays set.
		sc->soft_reset_pending = 0;
		revents = POLLIN | POLLRDBAND;
	}
	mtx_unlock(&sc->mtx);
	return revents;
}

namespace {

void mpfe_readfiltdetach(struct knote *kn)
{
	auto *priv = static_cast<struct mpfe_kqpriv *>(kn->kn_hook);
	if (priv == nullptr)
		return;
	struct mpfe_softc *sc = priv->sc;
	mtx_lock(&sc->mtx);
	if (priv->mt == nullptr) {
		// Its thread's record went first and took the note off its list.
		kn->kn_hook = nullptr;
		mtx_unlock(&sc->mtx);
		free(priv, M_MPFE);
		return;
	}
	// The note may be dropped by another thread than the one that added it:
	// its record is looked for among the live ones.
	struct mpfe_thread *found = nullptr;
	struct mpfe_proc *mp;
	// The stored pointer is only compared, and nothing is read through it until a live record
	// matches.
	TAILQ_FOREACH(mp, &sc->procs, link)
	{
		struct mpfe_thread *mt;
		TAILQ_FOREACH(mt, &mp->threads, link)
		if (mt == priv->mt)
			found = mt;
	}
	if (found == nullptr) {
		mtx_unlock(&sc->mtx);
		printf("mpfe_readfiltdetach: Invalid thread\n");
		return;
	}
	knlist_remove(&found->sel.si_note, kn, 1);
	kn->kn_hook = nullptr;
	mtx_unlock(&sc->mtx);
	free(priv, M_MPFE);
}

int mpfe_readfilt(struct knote *kn, long)
{
	auto *priv = static_cast<struct mpfe_kqpriv *>(kn->kn_hook);
	if (priv == nullptr) {
		printf("Invalid mpfe_kqpriv data\n");
		// Reporting the note as ready lets the waiter return instead of sleeping on something that
		// can no longer fire.
		return 1;
	}
	struct mpfe_softc *sc = priv->sc;
	mtx_lock(&sc->mtx);
	if (priv->mt == nullptr) {
		mtx_unlock(&sc->mtx);
		printf("mpfe_readfilt: Invalid thread\n");
		return 1;
	}
	// The filter takes the mutex itself, so it has to be called without it. When nothing is
	// pending it arms the thread's events again.
	int pending = mpfe_check_ev(sc, priv->mt);
	if (!pending)
		mpfe_insert_evq(sc, priv->mt);
	mtx_unlock(&sc->mtx);
	return pending;
}

// The leading 1 says the note's identifier is a descriptor. There is no attach routine because
// mpfe_kqfilter does that work.
const struct filterops mpfe_read_filtops = {1, nullptr, mpfe_readfiltdetach, mpfe_readfilt};

} // namespace

int mpfe_kqfilter(struct cdev *dev, struct knote *kn)
{
	struct mpfe_softc *sc = dev_sc(dev);
	if (kn->kn_filter != EVFILT_READ)
		return EPERM;
	auto *priv = static_cast<struct mpfe_kqpriv *>(malloc(sizeof(struct mpfe_kqpriv), M_MPFE, M_WAITOK | M_ZERO));
	if (priv == nullptr)
		return ENOMEM;
	mtx_lock(&sc->mtx);
	// The note is tied to the calling thread's record and so to the events that thread registered;
	// the thread must have opened the device.
	struct mpfe_thread *mt = mpfe_find_thread(sc, curthread, nullptr);
	if (mt == nullptr) {
		mtx_unlock(&sc->mtx);
		free(priv, M_MPFE);
		printf("mpfe_readfiltdetach: Invalid thread\n");
		return EINVAL;
	}
	priv->sc = sc;
	priv->mt = mt;
	kn->kn_hook = priv;
	kn->kn_fop = &mpfe_read_filtops;
	knlist_add(&mt->sel.si_note, kn, 1);
	mtx_unlock(&sc->mtx);
	return 0;
}

// ---- DMA, ports and traffic

void mpfe_dma_stop(struct mpfe_softc *sc)
{
	// An offset with its low 24 bits all ones in the chip's table means there is no DMA to stop
	// here.
	if ((mpfe_reg(sc, MPFE_R_DMA) & 0xffffff) == 0xffffff)
		return;
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_DMA_CLR0), 0);
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_DMA_CLR1), 0);
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_DMAQ_A), 0xff00);
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_DMAQ_B), 0xff00);
	// Relies on eight consecutive table indexes starting at MPFE_R_DMA_CUR.
	for (int i = 0; i < 8; i++)
		mpfe_wr(sc, mpfe_reg(sc, MPFE_R_DMA_CUR + i), 0);
}

namespace {

// The base changes at port 24 but the numbering runs on: port 23 is at 0xa805c00 and port 24 at
// 0x8806000.
uint32_t varnel_port_reg(int n) { return n < 24 ? 0xa800000 + n * 0x400 : 0x8800000 + n * 0x400; }
uint32_t tarq_port_reg(int n) { return 0x8800000 + n * 0x400; }
uint32_t zelm_port_reg(int n) { return 0x1500000 + n * 0x400; }
const uint32_t zelm_fabric[] = {0x3600000, 0x3700000, 0x3800000, 0x3900000};

// Bit 0 of a port's control word switches the port on.
void clear_bit0(struct mpfe_softc *sc, uint32_t reg) { mpfe_poke(sc, reg, mpfe_peek(sc, reg) & ~1u); }
void set_bit0(struct mpfe_softc *sc, uint32_t reg) { mpfe_poke(sc, reg, mpfe_peek(sc, reg) | 1u); }
// Takes bit 0 from the saved word and the rest from the register, so other settings changed since
// the save survive.
void restore_bit0(struct mpfe_softc *sc, uint32_t reg, uint32_t saved)
{
	mpfe_poke(sc, reg, (mpfe_peek(sc, reg) & ~1u) | (saved & 1u));
}

// The zelm network ports of the current mode: 0-23 in 0xC340, 24-25 in 0xC341.
void zelm_ports(struct mpfe_softc *sc, int &first, int &last)
{
	// An empty range, 0 to -1, makes the callers' loops do nothing in any other mode.
	first = 0;
	last = -1;
	if (sc->mode == 0xc340) {
		first = 0;
		last = 23;
	} else if (sc->mode == 0xc341) {
		first = 24;
		last = 25;
	}
}

void zelm_network_traffic_stop(struct mpfe_softc *sc)
{
	// The chip id decides whether anything is done, while the ports come from the current mode.
	if (sc->devid != 0xc340 && sc->devid != 0xc341)
		return;
	int first, last;
	zelm_ports(sc, first, last);
	for (int n = first; n <= last; n++)
		clear_bit0(sc, zelm_port_reg(n));
}

void mpfe_varnelw_network_traffic_stop(struct mpfe_softc *sc)
{
	for (int n = 0; n < 24; n++)
		clear_bit0(sc, varnel_port_reg(n));
}

void mpfe_tarq_network_traffic_stop(struct mpfe_softc *sc)
{
	if (!mpfe_re_in({{84, 85}, {90, 90}, {96, 96}, {100, 100}}))
		return;
	for (int n = 0; n < 12; n++)
		clear_bit0(sc, tarq_port_reg(n));
}

void save_and_disable(struct mpfe_softc *sc, int slot, uint32_t reg)
{
	// The whole word is kept, because mpfe_traffic_start writes it back whole.
	sc->port_ctl[slot] = mpfe_peek(sc, reg);
	mpfe_poke(sc, reg, sc->port_ctl[slot] & ~1u);
}

} // namespace

// Switches ports off without saving their words or setting traffic_stopped, so threads in
// wait_traffic are not held up by it.
void mpfe_network_traffic_stop(struct mpfe_softc *sc)
{
	if (sc->devid == 0xd91c || sc->devid == 0xdb00)
		mpfe_varnelw_network_traffic_stop(sc);
	else if (mpfe_is_tarq(sc->devid))
		mpfe_tarq_network_traffic_stop(sc);
	else if (mpfe_is_zelm(sc->devid))
		zelm_network_traffic_stop(sc);
}

void mpfe_traffic_start(struct mpfe_softc *sc)
{
	uint16_t id = sc->devid;
	// Chip-wide settings are put right before the ports come on. On 0xe041 revision 2 has bit 0
	// set, while other revisions have bits 0 to 2 cleared.
	if (id == 0xe041) {
		uint32_t v = mpfe_peek(sc, 0x1800000);
		if (sc->chip_rev == 2) {
			if (!(v & 1))
				mpfe_poke(sc, 0x1800000, v | 1);
		} else {
			mpfe_poke(sc, 0x1800000, v & ~7u);
		}
		mpfe_poke(sc, 0x110000cc, mpfe_peek(sc, 0x110000cc) | 1);
	} else if (id == 0xe013 || id == 0xe053 || id == 0xe05f) {
		mpfe_poke(sc, 0x18001f0, mpfe_peek(sc, 0x18001f0) & ~0xe0000000u);
		mpfe_poke(sc, 0x1807e80, mpfe_peek(sc, 0x1807e80) | 0x200000);
	}
	if (mpfe_is_tarq(id)) {
		for (int n = 0; n < 12; n++)
			set_bit0(sc, tarq_port_reg(n));
	} else if (mpfe_is_zelm(id)) {
		// Zelm chips are restarted in mpfe_traffic_cmd; here the stopped flag and its sleepers
		// stay as they are.
		return;
	} else {
		// The saved words must have been filled by save_and_disable in the same mode, which
		// chooses the ports below 24. Ports 24 to 27 are written in either case.
		if (sc->mode == 0xdb00) {
			for (int n = 0; n < 24; n++)
				mpfe_poke(sc, varnel_port_reg(n), sc->port_ctl[n]);
		} else if (sc->mode == 0xdb01) {
			mpfe_poke(sc, 0x8800000, sc->port_ctl[0]);
			mpfe_poke(sc, 0x8803000, sc->port_ctl[12]);
		}
		for (int n = 24; n < 28; n++)
			mpfe_poke(sc, varnel_port_reg(n), sc->port_ctl[n]);
	}
	sc->traffic_stopped = 0;
	// Releases the threads sleeping in wait_traffic.
	wakeup(&sc->traffic_stopped);
}

// MPFE_IOCTL_TRAFFIC_STOP for the thread mt; the caller holds the device mutex.
int mpfe_traffic_cmd(struct mpfe_softc *sc, struct mpfe_thread *mt, uint32_t stop)
{
	uint16_t id = sc->devid;
	if (mpfe_is_zelm(id)) {
		if (stop) {
			// Only the first thread to stop the traffic is marked. A later one gets success
			// without the mark, so its close does not start the traffic.
			if (!sc->traffic_stopped) {
				sc->traffic_stopped = 1;
				mt->traffic_stopped = 1;
				for (uint32_t r : zelm_fabric)
					clear_bit0(sc, r);
				zelm_network_traffic_stop(sc);
			}
			return 0;
		}
		if (!sc->traffic_stopped)
			return 0;
		// The sleep lets go of the device mutex, which MPFE_IOCTL_FABRIC_INIT_DONE needs to set
		// the flag. The loop looks again after each wakeup or timeout.
		while (sc->fabric_init_done != 1)
			msleep(&sc->fabric_init_done, &sc->mtx, PZERO, "mpfefabric", WAIT_SLICE_SEC * hz);
		int first, last;
		zelm_ports(sc, first, last);
		// Ports come back before the fabric registers, and each gets its saved enable bit, so a
		// port that was disabled on purpose stays off.
		for (int n = first; n <= last; n++)
			restore_bit0(sc, zelm_port_reg(n), sc->port_ctl[n]);
		for (uint32_t r : zelm_fabric)
			set_bit0(sc, r);
		sc->traffic_stopped = 0;
		wakeup(&sc->traffic_stopped);
		mt->traffic_stopped = 0;
		return 0;
	}
	if (mpfe_is_varnel1(id)) {
		if (mpfe_re_in({{91, 92}, {106, 107}, {111, 112}, {159, 159}})) {
			// Types 91, 92 and 159 cover ports 0 to 27, the other four types ports 0 to 23.
			bool uplinks = mpfe_re_in({{91, 92}, {159, 159}});
			int last = uplinks ? 27 : 23;
			if (stop) {
				sc->traffic_stopped = 1;
				mt->traffic_stopped = 1;
				for (int n = 0; n <= last; n++)
					clear_bit0(sc, varnel_port_reg(n));
			} else {
				// The stop above saves nothing: the bits restored are those port_enable has kept
				// in port_ctl.
				for (int n = 0; n <= last; n++)
					restore_bit0(sc, varnel_port_reg(n), sc->port_ctl[n]);
				sc->traffic_stopped = 0;
				mt->traffic_stopped = 0;
			}
			return 0;
		}
		if (stop) {
			// A second stop must not get through, or it would save words whose enable bit is
			// already clear and the start would bring no port back.
			if (sc->traffic_stopped)
				return 0;
			sc->traffic_stopped = 1;
			mt->traffic_stopped = 1;
			if (sc->mode == 0xdb00) {
				for (int n = 0; n < 24; n++)
					save_and_disable(sc, n, varnel_port_reg(n));
			} else if (sc->mode == 0xdb01) {
				save_and_disable(sc, 0, 0x8800000);
				save_and_disable(sc, 12, 0x8803000);
			}
			for (int n = 24; n < 28; n++)
				save_and_disable(sc, n, varnel_port_reg(n));
			return 0;
		}
		if (sc->traffic_stopped) {
			mpfe_traffic_start(sc);
			mt->traffic_stopped = 0;
		}
		return 0;
	}
	if (mpfe_is_tarq(id)) {
		if (mpfe_re_in({{84, 85}, {96, 96}, {100, 100}})) {
			if (stop) {
				sc->traffic_stopped = 1;
				mt->traffic_stopped = 1;
				mpfe_tarq_network_traffic_stop(sc);
			} else {
				for (int n = 0; n < 12; n++)
					restore_bit0(sc, tarq_port_reg(n), sc->port_ctl[n]);
				sc->traffic_stopped = 0;
				mt->traffic_stopped = 0;
			}
			return 0;
		}
		if (stop) {
			if (sc->traffic_stopped)
				return 0;
			// On the other two tarq ids the ports keep running and only the thread is marked.
			if (id == 0xe041 || id == 0xe013) {
				for (int n = 0; n < 12; n++)
					clear_bit0(sc, tarq_port_reg(n));
				sc->traffic_stopped = 1;
			}
			mt->traffic_stopped = 1;
			return 0;
		}
		if (sc->traffic_stopped) {
			mpfe_traffic_start(sc);
			mt->traffic_stopped = 0;
		}
		return 0;
	}
	// Chips in none of these families accept the command and do nothing.
	return 0;
}

namespace {

// Port enable: the saved word always, the register only while traffic runs.
int port_enable(struct mpfe_softc *sc, uint32_t port, uint32_t group, bool enable)
{
	// The port indexes port_ctl below, so the bound is checked first.
	if (port >= MPFE_NPORTS)
		return EINVAL;
	uint32_t reg;
	if (mpfe_is_zelm(sc->devid)) {
		// Ports 0 to 25 belong to one of the two modes; outside both, the request is accepted
		// without effect.
		if (port <= 25 && sc->mode != 0xc340 && sc->mode != 0xc341)
			return 0;
		reg = zelm_port_reg((int)port);
	} else if (mpfe_is_tarq(sc->devid)) {
		reg = port * 0x400 + (group == 1 ? 0xa800000 : 0x8800000);
	} else {
		reg = varnel_port_reg((int)port);
	}
	uint32_t v = mpfe_peek(sc, reg);
	// Kept even while traffic is stopped, so that the next start applies the change without the
	// stop being broken now.
	sc->port_ctl[port] = enable ? v | 1 : v & ~1u;
	if (!sc->traffic_stopped)
		mpfe_poke(sc, reg, sc->port_ctl[port]);
	return 0;
}

void wait_traffic(struct mpfe_softc *sc)
{
	// Called with the device mutex held, which msleep releases while it waits and takes again.
	// Each sleep lasts a second at most, and on return the traffic is running.
	while (sc->traffic_stopped)
		msleep(&sc->traffic_stopped, &sc->mtx, PZERO, "mpfetraffic", hz);
}

} // namespace

void mpfe_get_deviceinfo(struct mpfe_softc *sc)
{
	if (mpfe_re_in({{72, 72}, {84, 85}, {90, 90}, {96, 96}, {100, 100}, {129, 130}}) && mpfe_is_tarq(sc->devid)) {
		// The shift binds tighter than the AND, so bits 9 and 10 become a number from 0 to 3:
		// 0x400 gives 2. The device number is left alone on this path.
		sc->core = (uint8_t)(mpfe_rd(sc, mpfe_reg(sc, MPFE_R_GCTL)) >> 9 & 3);
		return;
	}
	sc->core = 0;
	if (!mpfe_re_in({{85, 85}, {96, 96}, {100, 100}}))
		sc->devnum = sc->unit;
}

// ---- ioctl

int mpfe_ioctl(struct cdev *dev, u_long cmd, void *data, int, struct thread *td)
{
	struct mpfe_softc *sc = dev_sc(dev);
	if (sc == nullptr)
		return ENXIO;
	switch (cmd) {
	case MPFE_IOCTL_EVENT_REGISTER: {
		uint8_t types = (uint8_t)(*static_cast<uint32_t *>(data) & 0xff);
		int n = __builtin_popcount(types);
		// An empty set is refused, with a different error for a thread that has no record.
		if (n == 0) {
			mtx_lock(&sc->mtx);
			bool known = mpfe_find_thread(sc, td, nullptr) != nullptr;
			mtx_unlock(&sc->mtx);
			return known ? EINVAL : ENOMEM;
		}
		// Allocated before the mutex is taken, as this may sleep; the thread is looked up
		// afterwards under it.
		auto *evs = static_cast<struct mpfe_event *>(
		    malloc(sizeof(struct mpfe_event) * (size_t)n, M_MPFE, M_WAITOK | M_ZERO));
		if (evs == nullptr)
			return ENOMEM;
		mtx_lock(&sc->mtx);
		struct mpfe_thread *mt = mpfe_find_thread(sc, td, nullptr);
		if (mt == nullptr) {
			mtx_unlock(&sc->mtx);
			free(evs, M_MPFE);
			return ENOMEM;
		}
		// One record for each set bit: types of 0x05 give two, with 0x01 and 0x04.
		for (int bit = 0, i = 0; bit < 8; bit++) {
			if (!(types & (1u << bit)))
				continue;
			evs[i].owner = mt;
			evs[i].type = (uint8_t)(1u << bit);
			i++;
		}
		// The new set replaces the old one. The old events leave the wait lists before their
		// memory goes, and the new ones are armed at the next poll or filter call.
		unlink_events(sc, mt);
		struct mpfe_event *old = mt->events;
		mt->events = evs;
		mt->nevents = (uint8_t)n;
		mtx_unlock(&sc->mtx);
		free(old, M_MPFE);
		return 0;
	}
	case MPFE_IOCTL_GET_MEM_ADDR:
		if (sc->mem_res == nullptr)
			return ENXIO;
		*static_cast<uint32_t *>(data) = (uint32_t)sc->mem_bsh;
		return 0;
	case MPFE_IOCTL_GET_REG_ADDR:
		if (sc->reg_res == nullptr)
			return ENXIO;
		*static_cast<uint32_t *>(data) = (uint32_t)sc->bsh;
		return 0;
	case MPFE_IOCTL_SET_ADDR_COMPLETION: {
		auto *a = static_cast<struct mpfe_addr_completion *>(data);
		int lane = -1;
		for (const auto &w : mpfe_id2win)
			if (w.id == a->id)
				lane = w.lane;
		if (lane < 0)
			return EINVAL;
		mtx_lock(&sc->adcr_mtx);
		uint32_t acr_off = mpfe_reg(sc, MPFE_R_ACR);
		uint32_t v = bus_space_read_4(sc->bst, sc->bsh, acr_off);
		// Just the chosen byte changes: lane 2 with value 0x5a replaces bits 16 to 23 by 0x5a0000.
		v = (v & ~(0xffu << (8 * lane))) | (uint32_t)a->value << (8 * lane);
		acr_write3(sc, acr_off, v);
		mtx_unlock(&sc->adcr_mtx);
		a->lane = (uint8_t)lane;
		return 0;
	}
	case MPFE_IOCTL_PEEK: {
		auto *pp = static_cast<struct mpfe_peek_poke *>(data);
		pp->value = mpfe_peek(sc, pp->addr);
		return 0;
	}
	case MPFE_IOCTL_POKE: {
		auto *pp = static_cast<struct mpfe_peek_poke *>(data);
		mpfe_poke(sc, pp->addr, pp->value);
		return 0;
	}
	case MPFE_IOCTL_SERDES_TRAIN: {
		if (sc->method->serdes_train == nullptr)
			return 0;
		// The training routine works on a copy, so the caller's parameters stay unchanged.
		struct mpfe_serdes_params params = *static_cast<struct mpfe_serdes_params *>(data);
		mtx_lock(&sc->mtx);
		wait_traffic(sc);
		sc->method->serdes_train(sc, &params, 0, nullptr);
		mtx_unlock(&sc->mtx);
		return 0;
	}
	case MPFE_IOCTL_BULK_WRITE:
	case MPFE_IOCTL_BULK_READ: {
		auto *b = static_cast<struct mpfe_bulk_args *>(data);
		bool write = cmd == MPFE_IOCTL_BULK_WRITE;
		// The operation inside the arguments must agree with the command, and the count must fit
		// the data array.
		if (b->op != (write ? (uint32_t)MPFE_OP_WRITE : (uint32_t)MPFE_OP_READ) || b->count > MPFE_BULK_MAX)
			return EINVAL;
		// Direct offsets: every word must lie inside the window.
		uint64_t end = (uint64_t)b->address + 4ull * b->count;
		// The end is computed in 64 bits. Address 0xfffffffc with two words ends at 0x100000004
		// and is refused, where 32 bits would wrap to 4.
		if (b->count != 0 && ((b->address & 3) != 0 || end > sc->reg_size))
			return EINVAL;
		mtx_lock(&sc->adcr_mtx);
		for (uint32_t i = 0; i < b->count; i++) {
			if (write) {
				bus_space_write_4(sc->bst, sc->bsh, b->address, b->data[i]);
				barrier(sc, b->address, BR_WRITE);
			} else {
				b->data[i] = bus_space_read_4(sc->bst, sc->bsh, b->address);
			}
			// The address is advanced in the caller's arguments, so it ends just past the last
			// word moved.
			b->address += 4;
		}
		mtx_unlock(&sc->adcr_mtx);
		return 0;
	}
	case MPFE_IOCTL_PRE_RESET:
		panic("%s: unexpected MPFE_IOCTL_PRE_RESET called", "mpfe_ioctl");
	case MPFE_IOCTL_RESET:
		// During a reboot the reset is put off until the last process closes the device.
		if (rebooting) {
			sc->reset_on_last_close = 1;
			return 0;
		}
		sc->reset_in_progress = 1;
		if (sc->method->dev_reset != nullptr)
			sc->method->dev_reset(sc);
		sc->reset_in_progress = 0;
		wakeup(&sc->reset_in_progress);
		return 0;
	case MPFE_IOCTL_RESET_WAIT:
		// A single sleep with a limit: the caller gets 0 after the wakeup and also when the time
		// runs out.
		if (sc->reset_in_progress == 1)
			tsleep(&sc->reset_in_progress, PZERO, "mpfereset", WAIT_SLICE_SEC * hz);
		return 0;
	// Clear, done and wait work as a latch: a waiter passes at once if done has been signalled
	// since the last clear.
	case MPFE_IOCTL_CM_INIT_CLEAR:
		sc->cm_init_done = 0;
		return 0;
	case MPFE_IOCTL_CM_INIT_DONE:
		sc->cm_init_done = 1;
		wakeup(&sc->cm_init_done);
		return 0;
	case MPFE_IOCTL_CM_INIT_WAIT:
		if (sc->cm_init_done == 0)
			tsleep(&sc->cm_init_done, PZERO, "cm_init_check", WAIT_SLICE_SEC * hz);
		return 0;
	case MPFE_IOCTL_SET_MODE: {
		uint32_t *arg = static_cast<uint32_t *>(data);
		// The low half is the mode and bit 16 the oir flag: 0x1db01 means mode 0xdb01 with oir
		// set. The caller gets back the mode alone.
		uint32_t mode = *arg & 0xffff;
		int oir = (*arg >> 16) & 1;
		*arg = mode;
		log(LOG_ERR, "%s: oir=%d, mode=0x%x\n", "mpfe_ioctl", oir, mode);
		if (mpfe_is_varnel1(sc->devid) && mode != sc->mode) {
			if (!oir)
				sc->reset_in_progress = 1;
			sc->mode = mode;
			mpfe_poke(sc, 0x9c, mode == 0xdb01 ? 1 : 0);
			// Set before the waiters are woken below, so that they find the event pending when
			// they check.
			sc->soft_reset_pending = 1;
			if (oir) {
				uint32_t v = mpfe_peek(sc, 0x780006c);
				mpfe_poke(sc, 0x780006c, (v & ~0xfu) | (mode == 0xdb01 ? 0xc : 0x6));
			}
			mtx_lock(&sc->mtx);
			mpfe_do_soft_reset(sc, 1);
			mpfe_process_evq(sc, MPFE_EV_SOFT_RESET, 0);
			mtx_unlock(&sc->mtx);
		}
		// Done even if the mode did not change, which releases any thread in
		// MPFE_IOCTL_RESET_WAIT.
		sc->reset_in_progress = 0;
		wakeup(&sc->reset_in_progress);
		return 0;
	}
	case MPFE_IOCTL_DMA_STOP_ON_CLOSE: {
		mtx_lock(&sc->mtx);
		struct mpfe_thread *mt = mpfe_find_thread(sc, td, nullptr);
		if (mt != nullptr)
			mt->dma_stop_on_close = 1;
		mtx_unlock(&sc->mtx);
		return mt != nullptr ? 0 : ENOMEM;
	}
	case MPFE_IOCTL_PANIC: {
		char text[MPFE_PANIC_TEXT];
		memcpy(text, data, sizeof text);
		// The text may fill the whole buffer, so it is ended here. Printing it through "%s" keeps
		// percent signs in it from being read as formats.
		text[MPFE_PANIC_TEXT - 1] = '\0';
		panic("%s", text);
	}
	case MPFE_IOCTL_PORT_ENABLE: {
		auto *pe = static_cast<struct mpfe_port_enable *>(data);
		bool varnelw = sc->devid == 0xdb00 && mpfe_re_in({{91, 92}, {106, 107}, {111, 112}, {159, 159}});
		bool tarq = mpfe_is_tarq(sc->devid) && mpfe_re_in({{84, 85}, {90, 90}, {96, 96}, {100, 100}});
		// An 0xdb00 or tarq chip on any other engine type accepts the command without effect,
		// while chips outside these groups get ENODEV.
		if (!mpfe_is_zelm(sc->devid) && !varnelw && !tarq) {
			if (sc->devid == 0xdb00 || mpfe_is_tarq(sc->devid))
				return 0;
			return ENODEV;
		}
		mtx_lock(&sc->mtx);
		int error = port_enable(sc, pe->port, pe->group, pe->enable != 0);
		mtx_unlock(&sc->mtx);
		return error;
	}
	case MPFE_IOCTL_FABRIC_INIT_DONE:
		// Set and signalled under the device mutex, so a thread between its test and its sleep in
		// mpfe_traffic_cmd cannot miss it.
		mtx_lock(&sc->mtx);
		sc->fabric_init_done = 1;
		wakeup(&sc->fabric_init_done);
		mtx_unlock(&sc->mtx);
		return 0;
	case MPFE_IOCTL_REG_ACCESS: {
		auto *ra = static_cast<struct mpfe_reg_access *>(data);
		mtx_lock(&sc->mtx);
		// Unlike the peek and poke commands, this access waits until the traffic runs. An
		// operation other than read or write changes nothing and still returns 0.
		wait_traffic(sc);
		if (ra->op == MPFE_OP_READ)
			ra->value = mpfe_peek(sc, ra->addr);
		else if (ra->op == MPFE_OP_WRITE)
			mpfe_poke(sc, ra->addr, ra->value);
		mtx_unlock(&sc->mtx);
		return 0;
	}
	case MPFE_IOCTL_TRAFFIC_STOP: {
		uint32_t stop = *static_cast<uint32_t *>(data);
		mtx_lock(&sc->mtx);
		struct mpfe_thread *mt = mpfe_find_thread(sc, td, nullptr);
		int error = mt != nullptr ? mpfe_traffic_cmd(sc, mt, stop) : ENOMEM;
		mtx_unlock(&sc->mtx);
		return error;
	}
	case MPFE_IOCTL_POLL_INTR:
		mtx_lock(&sc->mtx);
		// Marks this call of the handler as made by a command; the mutex stays held from setting
		// the flag to clearing it.
		sc->polled_intr = 1;
		mpfe_intr(sc);
		sc->polled_intr = 0;
		mtx_unlock(&sc->mtx);
		return 0;
	case MPFE_IOCTL_CRIT_IRQ_ENABLE:
		if (mpfe_re_in({{43, 45}, {84, 85}, {93, 100}, {106, 107}, {111, 112}})) {
			mtx_lock(&sc->mtx);
			mpfe_pj_critical_irq_enable(sc, *static_cast<uint32_t *>(data) != 0);
			mtx_unlock(&sc->mtx);
		}
		return 0;
	case MPFE_IOCTL_USER_WORDS: {
		auto *uw = static_cast<struct mpfe_user_words *>(data);
		mtx_lock(&sc->mtx);
		// Every operation other than a write reads the two words back.
		if (uw->op == MPFE_OP_WRITE) {
			sc->user_words[0] = uw->a;
			sc->user_words[1] = uw->b;
		} else {
			uw->a = sc->user_words[0];
			uw->b = sc->user_words[1];
		}
		mtx_unlock(&sc->mtx);
		return 0;
	}
	case MPFE_IOCTL_PHY_RECORD: {
		auto *pr = static_cast<struct mpfe_phy_record *>(data);
		if (pr->port >= MPFE_NPORTS)
			return EINVAL;
		struct mpfe_phy_record *copy = nullptr;
		if (pr->op == MPFE_PHY_STORE) {
			copy = static_cast<struct mpfe_phy_record *>(malloc(sizeof *copy, M_MPFE, M_WAITOK));
			if (copy == nullptr)
				return 0;
			*copy = *pr;
		}
		mtx_lock(&sc->mtx);
		// For an operation other than a store the new pointer is null, which clears the port's
		// record. The swap is done under the mutex and the old record freed after it.
		struct mpfe_phy_record *old = sc->phys[pr->port];
		sc->phys[pr->port] = copy;
		mtx_unlock(&sc->mtx);
		free(old, M_MPFE);
		return 0;
	}
	case MPFE_IOCTL_DEVINFO: {
		auto *di = static_cast<struct mpfe_devinfo *>(data);
		di->unit = sc->unit;
		di->core = sc->core;
		di->devnum = sc->devnum;
		di->generation = sc->generation;
		return 0;
	}
	case MPFE_IOCTL_CHIP_CLASS:
		*static_cast<uint32_t *>(data) = mpfe_chip_class(sc->devid);
		return 0;
	case MPFE_IOCTL_CLEANUP_REGISTER: {
		if (data == nullptr)
			return EINVAL;
		uint32_t action = *static_cast<uint32_t *>(data);
		struct proc *p = td->td_proc;
		struct proc *pp = p->p_pptr;
		log(LOG_INFO, "\n%s: Registering cleanup event on %s(%d) parent %s(%d) Action %d\n", "mpfe_ioctl",
		    p->p_comm, (int)p->p_pid, pp != nullptr ? pp->p_comm : "", pp != nullptr ? (int)pp->p_pid : 0,
		    (int)action);
		auto *e = static_cast<struct mpfe_cleanup_entry *>(
		    malloc(sizeof(struct mpfe_cleanup_entry), M_MPFE, M_NOWAIT | M_ZERO));
		if (e == nullptr)
			return ENOMEM;
		e->p = p;
		e->action = action;
		mtx_lock(&cleanup_mtx);
		// Walks the links themselves, so an empty list needs no case of its own. Entries go to the
		// tail because the first one of a process decides the action at its exit.
		struct mpfe_cleanup_entry **tail = &cleanup_list;
		while (*tail != nullptr)
			tail = &(*tail)->next;
		*tail = e;
		mtx_unlock(&cleanup_mtx);
		return 0;
	}
	default:
		return ENOTTY;
	}
}

// ---- mmap

int mpfe_mmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int)
{
	struct mpfe_softc *sc = dev_sc(dev);
	// Whole pages below the limit only. Bits 28 and 29 choose the area and the low 28 bits are the
	// offset in it: 0x10003000 is area 1 at 0x3000.
	if ((offset & 0xfff) != 0 || (uint64_t)offset >= MPFE_MMAP_LIMIT)
		return EINVAL;
	uint32_t in = (uint32_t)offset & 0xfffffff;
	vm_paddr_t base;
	switch ((uint32_t)offset >> 28 & 3) {
	case MPFE_MMAP_IOMEM:
		if (in >= iomem_size)
			return EFAULT;
		base = iomem_physaddr;
		break;
	case MPFE_MMAP_REGS:
		if (sc->reg_res == nullptr || in >= sc->reg_size)
			return EFAULT;
		base = sc->reg_pa;
		break;
	case MPFE_MMAP_MEM:
		if (sc->mem_res == nullptr)
			return EINVAL;
		if (in >= sc->mem_size)
			return EFAULT;
		base = sc->mem_pa;
		break;
	default:
		// With page-aligned offsets this admits offset 0 alone, a single page.
		if (in >= 4096)
			return EFAULT;
		base = SOC_REG_PAGE;
		break;
	}
	*paddr = base + in;
	return 0;
}

// ---- process exit

void mpfe_cleanup(void *, struct proc *p)
{
	// Records of the exiting process that no close released (a descriptor
	// passed on, a thread gone first) would name a freed process.
	for (struct mpfe_softc *sc : mpfe_devs) {
		if (sc == nullptr)
			continue;
		mtx_lock(&sc->mtx);
		struct mpfe_proc *mp = find_proc(sc, p);
		if (mp != nullptr)
			release_proc(sc, mp);
		mtx_unlock(&sc->mtx);
	}
	// The mutex below does not exist until the list has been set up.
	if (!cleanup_ready)
		return;
	// The first entry's action is the one run; every entry of the process
	// goes, or a later process at the same address would run one again.
	mtx_lock(&cleanup_mtx);
	// Matching entries move to a private list in their old order, so they can be freed after the
	// mutex is released.
	struct mpfe_cleanup_entry *mine = nullptr, **tail = &mine;
	for (struct mpfe_cleanup_entry **pe = &cleanup_list; *pe != nullptr;) {
		struct mpfe_cleanup_entry *e = *pe;
		if (e->p != p) {
			// The link pointer moves on only past an entry that stays. After a removal it already
			// points at the next one.
			pe = &e->next;
			continue;
		}
		*pe = e->next;
		e->next = nullptr;
		*tail = e;
		tail = &e->next;
	}
	mtx_unlock(&cleanup_mtx);
	if (mine == nullptr)
		return;
	// Read before the loop below frees the entry.
	uint32_t action = mine->action;
	while (mine != nullptr) {
		struct mpfe_cleanup_entry *next = mine->next;
		free(mine, M_MPFE);
		mine = next;
	}
	// Only action 1 goes on to shut the interfaces; other values just have their entries removed.
	if (action != 1)
		return;
	log(LOG_INFO, "\n%s: Going to shutdown the interfaces\n", "mpfe_shutdown_interfaces");
	if (ctlpld_vector[2] != nullptr)
		ctlpld_vector[2](nullptr);
	for (struct mpfe_softc *sc : mpfe_devs) {
		if (sc == nullptr)
			continue;
		mtx_lock(&sc->mtx);
		mpfe_network_traffic_stop(sc);
		mtx_unlock(&sc->mtx);
	}
}

namespace {

void taskqueue_define_mpfe(void *)
{
	// The driver has no way to run its deferred work without this queue, so a failure stops the
	// boot.
	if (taskqueue_define_drv(&taskqueue_mpfe, "mpfe") != 0)
		panic("Failed to create MPFE taskqueue");
}
SYSINIT(taskqueue_mpfe, SI_SUB_CONFIGURE, SI_ORDER_FIRST, taskqueue_define_mpfe, nullptr);

typedef void (*mpfe_exit_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_exit, mpfe_exit_fn);

void init_mpfe_proc_cleanup_list(void *)
{
	mtx_init(&cleanup_mtx, "mpfe proc cleanup lock", nullptr, MTX_DEF);
	cleanup_list = nullptr;
	// Raised after the mutex and the list are ready and before the exit handler is registered.
	cleanup_ready = true;
	EVENTHANDLER_REGISTER(process_exit, mpfe_cleanup, nullptr, EVENTHANDLER_PRI_ANY);
}
SYSINIT(mpfe_cleanup, SI_SUB_CONFIGURE, SI_ORDER_ANY, init_mpfe_proc_cleanup_list, nullptr);

} // namespace
