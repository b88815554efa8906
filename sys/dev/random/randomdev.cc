// /dev/random and /dev/urandom, the kern.random settings, the per-source
// sample queues and the "yarrow" thread that feeds them to the generator.
// Feeders only queue, under a spin mutex and into preallocated records;
// the thread does the hashing.
#include "sys/dev/random/randomdev.h"


#include "machine/machdep.h"
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/fcntl.h"
#include "sys/sys/filio.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/poll.h"
#include "sys/sys/priority.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/timetc.h"
#include "sys/sys/uio.h"

// Samples and reads meet in the generator behind random_systat, the live copy of random_yarrow. A
// sample given to random_harvest is copied into a record from emptyfifo and queued under its
// source; the yarrow thread collects the queues, has random_process_event hash each record and
// puts the records back. Reads pull output through random_systat.read, and writes to the device
// come in as ordinary samples. harvest_mtx guards the queues, random_reseed_mtx the generator and
// its sleepers, and random_kthread_control carries flush and stop requests to the thread. Loading
// must finish init before the device nodes appear.
MALLOC_DEFINE(M_ENTROPY, "entropy", "Entropy harvesting buffers");

struct entropyfifo emptyfifo;
struct entropyfifo harvestfifo[ENTROPYSOURCE];
struct mtx harvest_mtx;
int random_kthread_control;
struct random_systat random_systat;

namespace {

struct sysctl_ctx_list random_clist;
struct proc *random_kthread_proc;
int random_kthread_alive;
struct cdev *random_dev, *urandom_dev;

int random_yarrow_block(int flag);
int random_yarrow_poll(int events, struct thread *td);
void random_yarrow_write(void *buf, u_int count);
void random_yarrow_init(void);
void random_yarrow_deinit(void);

} // namespace

// The record starts with seeded at 1, so reads do not block after loading unless
// kern.random.sys.seeded is written to 0; the next reseed then sets it again and wakes the
// sleepers.
struct random_systat random_yarrow = {
	{}, "Software, Yarrow", 1, random_yarrow_init, random_yarrow_deinit, random_yarrow_block,
	random_yarrow_read, random_yarrow_write, random_yarrow_poll, random_yarrow_flush_reseed,
};

// Never waits: with the source's queue full or no free record the sample is dropped and the caller
// is not told. Four sources with 256 queued records each use up all 1024, and a fifth then gets
// nothing until the thread returns some.
void random_harvest_internal(uint64_t cycles, const void *entropy, u_int count, u_int bits, u_int frac,
    enum random_entropy_source source)
{
	// The unsigned comparison turns away negative values as well, which would otherwise index
	// before harvestfifo.
	if ((u_int)source >= (u_int)ENTROPYSOURCE)
		return;
	struct entropyfifo *q = &harvestfifo[source];
	// A cheap test without the mutex, to spare a full queue's feeders the spin; the count may
	// change before the lock is taken, so it is tested again under it.
	if (q->count >= RANDOM_FIFO_MAX)
		return;
	mtx_lock_spin(&harvest_mtx);
	if (q->count < RANDOM_FIFO_MAX) {
		struct harvest *e = STAILQ_FIRST(&emptyfifo.head);
		if (e != nullptr) {
			STAILQ_REMOVE_HEAD(&emptyfifo.head, next);
			emptyfifo.count--;
			e->cyclestamp = cycles;
			e->size = count;
			e->bits = bits;
			e->bitfrac = frac;
			e->source = source;
			// the rest of the field keeps what it held
			memcpy(e->entropy, entropy, count < (u_int)HARVESTSIZE ? count : (u_int)HARVESTSIZE);
			STAILQ_INSERT_TAIL(&q->head, e, next);
			q->count++;
		}
	}
	mtx_unlock_spin(&harvest_mtx);
}

namespace {

// Moves all of from onto the tail of to.
void list_concat(struct harvestlist *to, struct harvestlist *from)
{
	// The tail pointer of an empty list points at its own head, so joining one would leave to's
	// tail pointing into from.
	if (STAILQ_EMPTY(from))
		return;
	*to->stqh_last = from->stqh_first;
	to->stqh_last = from->stqh_last;
	STAILQ_INIT(from);
}

void random_kthread(void *)
{
	struct harvestlist local;
	STAILQ_INIT(&local);
	// The request is looked at once a pass, so after -1 the thread still finishes the pass it is
	// in.
	while (random_kthread_control >= 0) {
		int n = 0;
		mtx_lock_spin(&harvest_mtx);
		for (auto &q : harvestfifo) {
			list_concat(&local, &q.head);
			n += q.count;
			q.count = 0;
		}
		if (!STAILQ_EMPTY(&local)) {
			// Hashing can reseed, which takes random_reseed_mtx, a sleeping mutex that may not be
			// acquired under a spin mutex. The records are on the private list by now, so feeders
			// can go on queueing meanwhile.
			mtx_unlock_spin(&harvest_mtx);
			struct harvest *e;
			STAILQ_FOREACH(e, &local, next)
				random_process_event(e);
			mtx_lock_spin(&harvest_mtx);
			list_concat(&emptyfifo.head, &local);
			// n is the sum of the queue counts taken along with the lists, so the free count grows
			// by exactly the number of records returned.
			emptyfifo.count += n;
		}
		mtx_unlock_spin(&harvest_mtx);
		if (random_kthread_control == 1)
			random_kthread_control = 0;
		// Feeders send no wakeup, so a sample may wait about a tenth of a second. A timeout of 0
		// would mean sleeping without limit, hence at least one tick when hz is below 10.
		tsleep(&harvestfifo, 0, "-", hz / 10 > 0 ? hz / 10 : 1);
	}
	random_kthread_alive = 0;
	wakeup(&random_kthread_control);
	kthread_exit(0);
}

// Any nonzero value is stored as 1; a plain read of the setting returns before the store.
int random_check_boolean(SYSCTL_HANDLER_ARGS)
{
	int v = *(int *)arg1;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	*(int *)arg1 = v != 0;
	return 0;
}

// The board's own entropy, hashed in and reseeded from before anyone can
// read: the generator must not start from a key everybody knows.
void random_seed_from_board(void)
{
	uint8_t seed[4 * HARVESTSIZE];
	size_t n = cpu_boot_entropy(seed, sizeof(seed));
	if (n == 0)
		return;
	struct harvest e = {};
	// With 40 bytes the samples are 16, 16 and 8 long. The generator hashes the whole 16-byte
	// field, so the last one also carries the final 8 bytes of the sample before it.
	for (size_t i = 0; i < n; i += HARVESTSIZE) {
		size_t len = n - i < (size_t)HARVESTSIZE ? n - i : (size_t)HARVESTSIZE;
		e.cyclestamp = tc_cpu_ticks();
		memcpy(e.entropy, seed + i, len);
		e.size = (u_int)len;
		e.source = RANDOM_WRITE;
		random_process_event(&e);
	}
	// These samples are credited no bits and cannot pass a threshold themselves, so the reseed is
	// asked for outright.
	random_yarrow_reseed();
	explicit_bzero(seed, sizeof(seed));
	explicit_bzero(&e, sizeof(e));
}

void random_yarrow_init(void)
{
	sysctl_ctx_init(&random_clist);
	struct sysctl_oid *o = SYSCTL_ADD_NODE(&random_clist, SYSCTL_STATIC_CHILDREN(_kern), OID_AUTO, "random",
	    CTLFLAG_RW, nullptr, "Software Random Number Generator");
	// Also initialises random_reseed_mtx, which the seeding below takes.
	random_yarrow_init_alg(&random_clist, o);
	struct sysctl_oid *sys = SYSCTL_ADD_NODE(&random_clist, SYSCTL_CHILDREN(o), OID_AUTO, "sys", CTLFLAG_RW,
	    nullptr, "Entropy Device Parameters");
	SYSCTL_ADD_PROC(&random_clist, SYSCTL_CHILDREN(sys), OID_AUTO, "seeded", CTLTYPE_INT | CTLFLAG_RW,
	    &random_systat.seeded, 1, random_check_boolean, "I", "Seeded State");
	struct sysctl_oid *h = SYSCTL_ADD_NODE(&random_clist, SYSCTL_CHILDREN(sys), OID_AUTO, "harvest", CTLFLAG_RW,
	    nullptr, "Entropy Sources");
	struct sysctl_oid_list *hl = SYSCTL_CHILDREN(h);
	SYSCTL_ADD_PROC(&random_clist, hl, OID_AUTO, "ethernet", CTLTYPE_INT | CTLFLAG_RW, &harvest.ethernet, 1,
	    random_check_boolean, "I", "Harvest NIC entropy");
	SYSCTL_ADD_PROC(&random_clist, hl, OID_AUTO, "point_to_point", CTLTYPE_INT | CTLFLAG_RW,
	    &harvest.point_to_point, 1, random_check_boolean, "I", "Harvest serial net entropy");
	SYSCTL_ADD_PROC(&random_clist, hl, OID_AUTO, "interrupt", CTLTYPE_INT | CTLFLAG_RW, &harvest.interrupt, 1,
	    random_check_boolean, "I", "Harvest IRQ entropy");
	SYSCTL_ADD_PROC(&random_clist, hl, OID_AUTO, "swi", CTLTYPE_INT | CTLFLAG_RW, &harvest.swi, 0,
	    random_check_boolean, "I", "Harvest SWI entropy");

	STAILQ_INIT(&emptyfifo.head);
	emptyfifo.count = 0;
	for (int i = 0; i < EMPTYBUFFERS; i++) {
		auto *e = (struct harvest *)malloc(sizeof(struct harvest), M_ENTROPY, M_WAITOK | M_ZERO);
		STAILQ_INSERT_TAIL(&emptyfifo.head, e, next);
		emptyfifo.count++;
	}
	for (auto &q : harvestfifo) {
		STAILQ_INIT(&q.head);
		q.count = 0;
	}
	mtx_init(&harvest_mtx, "entropy harvest mutex", nullptr, MTX_SPIN);

	// Calls random_process_event directly, which belongs to the harvesting thread, so it has to
	// come before that thread is created.
	random_seed_from_board();

	random_kthread_control = 0;
	random_kthread_alive = 1;
	if (kthread_create(random_kthread, nullptr, &random_kthread_proc, RFHIGHPID, 0, "yarrow") != 0)
		panic("Cannot create entropy maintenance thread.");

	// Published last: from here on feeders can enter random_harvest_internal, which needs the
	// queues, the free records and harvest_mtx.
	random_yarrow_init_harvester(random_harvest_internal, random_yarrow_read);
	// Whoever drew before this had the simple function's key.
	arc4rand(nullptr, 0, 1);
}

void free_list(struct entropyfifo *q)
{
	while (struct harvest *e = STAILQ_FIRST(&q->head)) {
		STAILQ_REMOVE_HEAD(&q->head, next);
		free(e, M_ENTROPY);
	}
	q->count = 0;
}

// Takes things down in the reverse order of need: new samples and kernel reads are turned away
// first, then the thread ends, and then the records and the mutexes it used can go.
void random_yarrow_deinit(void)
{
	random_yarrow_deinit_harvester();
	random_kthread_control = -1;
	while (random_kthread_alive)
		tsleep(&random_kthread_control, 0, "term", hz / 10 > 0 ? hz / 10 : 1);
	free_list(&emptyfifo);
	for (auto &q : harvestfifo)
		free_list(&q);
	random_yarrow_deinit_alg();
	mtx_destroy(&harvest_mtx);
	sysctl_ctx_free(&random_clist);
}

int random_yarrow_block(int flag)
{
	int error = 0;
	mtx_lock(&random_reseed_mtx);
	while (!random_systat.seeded && error == 0) {
		if (flag & IO_NDELAY) {
			error = EWOULDBLOCK;
			break;
		}
		printf("Entropy device is blocking.\n");
		// msleep gives up the mutex as it goes to sleep, and random_yarrow_unblock runs under the
		// same mutex, so a reseed cannot slip in between the test and the sleep. A signal ends the
		// wait with an error.
		error = msleep(&random_systat, &random_reseed_mtx, PUSER | PCATCH, "block", 0);
	}
	mtx_unlock(&random_reseed_mtx);
	return error;
}

int random_yarrow_poll(int events, struct thread *td)
{
	int revents = 0;
	// Test and selrecord share the reseed's mutex; otherwise a reseed between them would leave the
	// poller unwoken.
	mtx_lock(&random_reseed_mtx);
	if (random_systat.seeded)
		revents = events & (POLLIN | POLLRDNORM);
	else
		selrecord(td, &random_systat.rsel);
	mtx_unlock(&random_reseed_mtx);
	return revents;
}

// Written data goes in as samples of at most 16 bytes credited nothing.
void random_yarrow_write(void *buf, u_int count)
{
	// A full device piece of 4096 bytes makes 256 samples, just what one source's queue may hold.
	for (u_int i = 0; i < count; i += HARVESTSIZE) {
		u_int n = count - i < (u_int)HARVESTSIZE ? count - i : (u_int)HARVESTSIZE;
		random_harvest((uint8_t *)buf + i, n, 0, 0, RANDOM_WRITE);
	}
}

int random_close(struct cdev *, int flags, int, struct thread *td)
{
	// Anyone's written data is hashed in, but closing forces a reseed only for a superuser while
	// the securelevel is not above 0.
	if ((flags & FWRITE) && suser(td) == 0 && securelevel_gt(td->td_ucred, 0) == 0) {
		random_systat.reseed();
		random_systat.seeded = 1;
		arc4rand(nullptr, 0, 1);
	}
	return 0;
}

int random_read(struct cdev *, struct uio *uio, int flag)
{
	int error = 0;
	if (!random_systat.seeded)
		error = random_systat.block(flag);
	if (error != 0)
		return error;
	void *buf = malloc(RANDOM_BUFSIZE, M_TEMP, M_WAITOK);
	while (uio->uio_resid > 0 && error == 0) {
		u_int want = (u_int)uio->uio_resid < RANDOM_BUFSIZE ? (u_int)uio->uio_resid : RANDOM_BUFSIZE;
		// May return less than asked: with 12 bytes left of the generator's last block, a request
		// for 20 yields 12, and the next round fetches the other 8.
		u_int c = random_systat.read(buf, want);
		error = uiomove(buf, (int)c, uio);
	}
	explicit_bzero(buf, RANDOM_BUFSIZE);
	free(buf, M_TEMP);
	return error;
}

int random_write(struct cdev *, struct uio *uio, int)
{
	int error = 0;
	void *buf = malloc(RANDOM_BUFSIZE, M_TEMP, M_WAITOK);
	while (uio->uio_resid > 0) {
		u_int c = (u_int)uio->uio_resid < RANDOM_BUFSIZE ? (u_int)uio->uio_resid : RANDOM_BUFSIZE;
		error = uiomove(buf, (int)c, uio);
		if (error != 0)
			break;
		random_systat.write(buf, c);
	}
	free(buf, M_TEMP);
	return error;
}

int random_ioctl(struct cdev *, u_long cmd, void *, int, struct thread *)
{
	switch (cmd) {
	// Accepted with nothing to do, so that setting a descriptor non-blocking succeeds; the read
	// gets the mode through its flag.
	case FIOASYNC:
	case FIONBIO:
		return 0;
	default:
		return ENOTTY;
	}
}

int random_poll(struct cdev *, int events, struct thread *td)
{
	int revents = 0;
	if (events & (POLLIN | POLLRDNORM)) {
		if (random_systat.seeded)
			revents = events & (POLLIN | POLLRDNORM);
		else
			revents = random_systat.poll(events, td);
	}
	return revents;
}

// Every close is seen: a superuser's writer must reseed even while other
// descriptors (a blocked reader's among them) keep the device open.
struct cdevsw random_cdevsw = {D_VERSION, SW_TRACKCLOSE, "random", nullptr, random_close, random_read, random_write,
	random_ioctl, random_poll, nullptr, nullptr, nullptr, {}};

int random_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		// The copy comes before init, which registers the address of random_systat.seeded and may
		// reseed.
		random_systat = random_yarrow;
		random_systat.init();
		if (bootverbose)
			printf("random: <entropy source, %s>\n", random_systat.ident);
		random_dev = make_dev(&random_cdevsw, 0, 0, 0, 0666, "random");
		urandom_dev = make_dev_alias(random_dev, "urandom");
		return 0;
	case MOD_UNLOAD:
		random_systat.deinit();
		destroy_dev(random_dev);
		return 0;
	case MOD_SHUTDOWN:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

moduledata_t random_mod = {"random", random_modevent, nullptr};

} // namespace

// Asked by the device's close: the thread drains the queues first.
void random_yarrow_flush_reseed(void)
{
	random_kthread_control = 1;
	// The thread clears the flag without a wakeup on this channel, so the timeout is what brings
	// the loop back to its test.
	while (random_kthread_control != 0)
		tsleep(&random_kthread_control, 0, "-", hz / 10 > 0 ? hz / 10 : 1);
	random_yarrow_reseed();
}

DECLARE_MODULE(random, random_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(random, 1);
