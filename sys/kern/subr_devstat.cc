// Device statistics: records packed 17 to a page that never moves, the
// priority-sorted list of drivers' entries and its generation, and the
// transaction counters bracketed by two sequence words so that a reader
// can tell a torn copy.
#include "sys/devicestat.h"

#include "sys/bio.h"
#include "sys/errno.h"
#include "machine/atomic.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_DEVSTAT, "devstat", "Device statistics");

namespace {

constexpr int STATS_PER_PAGE = 4096 / (int)sizeof(struct devstat);
// Stops the build if a change to struct devstat alters how many records fit in a page.
static_assert(STATS_PER_PAGE == 17);

// Describes one page of records. nfree must equal the number of slots whose allocated word is
// zero, as devstat_alloc skips a page by nfree alone.
struct statspage {
	TAILQ_ENTRY(statspage) list;
	struct devstat *stat;
	u_int nfree;
};

TAILQ_HEAD(, statspage) pagelist = TAILQ_HEAD_INITIALIZER(pagelist);

// The sorted list, linked through the records' own next words.
struct devstat *device_head;
struct mtx devstat_mutex;
bool devstat_ready;
// Goes up with each listed entry and is not lowered on removal, so a number is not handed out
// again when a device goes away.
uint32_t devstat_current_devnumber;
int devstat_version_v = DEVSTAT_VERSION;

void devstat_time_of(struct devstat_time *t, const struct bintime *bt)
{
	t->sec = bt->sec;
	t->frac = bt->frac;
}

struct bintime bintime_of(const struct devstat_time *t)
{
	struct bintime bt;
	bt.sec = t->sec;
	bt.frac = t->frac;
	return bt;
}

void devstat_time_add(struct devstat_time *t, const struct bintime *d)
{
	struct bintime bt = bintime_of(t);
	bintime_add(&bt, d);
	devstat_time_of(t, &bt);
}

// Runs at the start of devstat_new_entry and sysctl_devstat, because either may be the first to
// need the mutex.
void devstat_setup()
{
	if (devstat_ready)
		return;
	mtx_init(&devstat_mutex, "devstat", nullptr, MTX_DEF);
	devstat_ready = true;
}

// A free slot, under the mutex (dropped while a new page is allocated).
struct devstat *devstat_alloc()
{
	// The search starts over after a page is added. The mutex was released meanwhile, so other
	// threads may have taken slots or added pages of their own.
	for (;;) {
		struct statspage *spp;
		TAILQ_FOREACH(spp, &pagelist, list) {
			if (spp->nfree == 0)
				continue;
			for (int i = 0; i < STATS_PER_PAGE; i++) {
				struct devstat *ds = &spp->stat[i];
				if (ds->allocated)
					continue;
				spp->nfree--;
				ds->allocated = 1;
				return ds;
			}
		}
		// An M_WAITOK allocation can sleep, which is not allowed with this mutex held.
		mtx_unlock(&devstat_mutex);
		struct statspage *np = (struct statspage *)malloc(sizeof(*np), M_DEVSTAT, M_WAITOK | M_ZERO);
		np->stat = (struct devstat *)malloc(4096, M_DEVSTAT, M_WAITOK | M_ZERO);
		np->nfree = STATS_PER_PAGE;
		mtx_lock(&devstat_mutex);
		TAILQ_INSERT_TAIL(&pagelist, np, list);
	}
}

// Finds the page by address and returns the slot to its count. The caller has already zeroed the
// record, and that is what clears allocated.
void devstat_free(struct devstat *ds)
{
	struct statspage *spp;
	TAILQ_FOREACH(spp, &pagelist, list) {
		if (ds >= spp->stat && ds < spp->stat + STATS_PER_PAGE) {
			spp->nfree++;
			return;
		}
	}
}

// Highest priority first; equal priorities in order of addition.
void devstat_add_entry(struct devstat *ds, const char *name, int unit, uint32_t block_size, uint32_t flags,
    uint32_t device_type, uint32_t priority)
{
	devstat_num_devs++;
	if (device_head == nullptr) {
		device_head = ds;
		ds->next = nullptr;
	} else {
		struct devstat *prev = nullptr;
		// With priorities 30, 20, 20, 10 a new 20 passes the first two entries and goes in behind
		// the second 20, where the next priority, 10, is lower. A new 40 beats the head at once
		// and becomes the new head.
		for (struct devstat *d = device_head; d != nullptr; prev = d, d = d->next) {
			struct devstat *dn = d->next;
			if (d->priority >= priority && (dn == nullptr || dn->priority < priority)) {
				ds->next = dn;
				d->next = ds;
				break;
			}
			if (d->priority < priority) {
				if (d == device_head) {
					ds->next = device_head;
					device_head = ds;
				} else {
					printf("devstat_add_entry: HELP! sorting problem detected for name %p unit %d\n",
					    name, unit);
					struct devstat *t = d;
					while (t->next != nullptr)
						t = t->next;
					t->next = ds;
					ds->next = nullptr;
				}
				break;
			}
		}
		(void)prev;
	}
	ds->device_number = devstat_current_devnumber++;
	ds->unit_number = unit;
	// Longer names are cut to fit, with the final NUL kept.
	strlcpy(ds->device_name, name, DEVSTAT_NAME_LEN);
	ds->block_size = block_size;
	ds->flags = flags;
	ds->device_type = device_type;
	ds->priority = priority;
	struct bintime now;
	binuptime(&now);
	devstat_time_of(&ds->creation_time, &now);
	// Tells readers that the list has changed; sysctl_devstat compares it between records.
	devstat_generation++;
}

// Sends the generation first and then the records in list order. The mutex is not held during
// SYSCTL_OUT, since copying out may sleep.
int sysctl_devstat(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg1;
	(void)arg2;
	devstat_setup();
	mtx_lock(&devstat_mutex);
	long mygen = devstat_generation;
	struct devstat *ds = device_head;
	mtx_unlock(&devstat_mutex);
	int error = SYSCTL_OUT(req, &mygen, sizeof(mygen));
	for (; error == 0 && ds != nullptr; ds = ds->next) {
		error = SYSCTL_OUT(req, ds, sizeof(*ds));
		if (error != 0)
			break;
		mtx_lock(&devstat_mutex);
		// A device that came or went makes the copy a mix of two lists, so the caller gets EBUSY
		// and has to start again.
		bool changed = mygen != devstat_generation;
		mtx_unlock(&devstat_mutex);
		if (changed)
			return EBUSY;
	}
	return error;
}

} // namespace

int devstat_num_devs;
long devstat_generation = 1;

SYSCTL_NODE(_kern, OID_AUTO, devstat, CTLFLAG_RD, nullptr, "Device Statistics");
SYSCTL_PROC(_kern_devstat, OID_AUTO, all, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr, 0, sysctl_devstat, "S,devstat",
    "All devices in the devstat list");
SYSCTL_INT(_kern_devstat, OID_AUTO, numdevs, CTLFLAG_RD, &devstat_num_devs, 0, "Number of devices in the devstat list");
SYSCTL_LONG(_kern_devstat, OID_AUTO, generation, CTLFLAG_RD, &devstat_generation, 0, "Devstat list generation");
SYSCTL_INT(_kern_devstat, OID_AUTO, version, CTLFLAG_RD, &devstat_version_v, 0, "Devstat list version number");

struct devstat *devstat_new_entry(const void *dev_name, int unit_number, uint32_t block_size, uint32_t flags,
    uint32_t device_type, uint32_t priority)
{
	devstat_setup();
	mtx_lock(&devstat_mutex);
	struct devstat *ds = devstat_alloc();
	// With unit -1, dev_name is an identifying pointer and is not read as a string. The record is
	// stored in id and left off the list, so it has no device number and is not counted in
	// devstat_num_devs.
	if (unit_number == -1) {
		ds->id = dev_name;
		struct bintime now;
		binuptime(&now);
		devstat_time_of(&ds->creation_time, &now);
		devstat_generation++;
	} else {
		devstat_add_entry(ds, (const char *)dev_name, unit_number, block_size, flags, device_type, priority);
	}
	mtx_unlock(&devstat_mutex);
	return ds;
}

// The pointer must come from devstat_new_entry, which also set up the mutex. The slot can be
// reused at once, so the driver must have finished its transactions on it.
void devstat_remove_entry(struct devstat *ds)
{
	if (ds == nullptr)
		return;
	mtx_lock(&devstat_mutex);
	atomic_add_32(&const_cast<uint32_t &>(ds->sequence1), 1);
	// A null id marks a record on the sorted list, the only kind to unlink. The list is singly
	// linked, so the predecessor has to be searched for.
	if (ds->id == nullptr) {
		if (device_head == ds) {
			device_head = ds->next;
			devstat_num_devs--;
		} else {
			for (struct devstat *d = device_head; d != nullptr; d = d->next) {
				if (d->next == ds) {
					d->next = ds->next;
					devstat_num_devs--;
					break;
				}
			}
		}
	}
	bzero(ds, sizeof(*ds));
	devstat_free(ds);
	devstat_generation++;
	mtx_unlock(&devstat_mutex);
}

// sequence1 goes up before the update and sequence0 after it, so the two differ while one is under
// way. Only these words are atomic: callers must keep updates of one record from overlapping.
void devstat_start_transaction(struct devstat *ds, const struct bintime *now)
{
	if (ds == nullptr)
		return;
	atomic_add_32(&const_cast<uint32_t &>(ds->sequence1), 1);
	// Equal counts mean the device was idle, so a busy period starts now. With requests
	// outstanding, busy_from stays as it is.
	if (ds->start_count == ds->end_count) {
		struct bintime t;
		if (now != nullptr)
			t = *now;
		else
			binuptime(&t);
		devstat_time_of(&ds->busy_from, &t);
	}
	ds->start_count++;
	atomic_add_32(&const_cast<uint32_t &>(ds->sequence0), 1);
}

void devstat_end_transaction(struct devstat *ds, uint32_t bytes, int tag_type, int flags,
    const struct bintime *now, const struct bintime *then)
{
	if (ds == nullptr)
		return;
	struct bintime lnow;
	if (now == nullptr) {
		binuptime(&lnow);
		now = &lnow;
	}
	atomic_add_32(&const_cast<uint32_t &>(ds->sequence1), 1);
	// The mask keeps the index within 0 to 3.
	int kind = flags & 3;
	ds->bytes[kind] += bytes;
	ds->operations[kind]++;
	if (tag_type != DEVSTAT_TAG_NONE && !(ds->flags & DEVSTAT_NO_ORDERED_TAGS) && tag_type >= 0 && tag_type < 3)
		ds->tag_types[tag_type]++;
	// Without a start time the operation and its bytes are counted, but no duration.
	if (then != nullptr) {
		struct bintime dt = *now;
		bintime_sub(&dt, then);
		devstat_time_add(&ds->duration[kind], &dt);
	}
	// Adds the time since busy_from and then moves busy_from to now, so overlapping requests are
	// not counted twice. If A runs from 0 to 5 and B from 2 to 9, the additions are 5 and 4,
	// giving 9 busy, while the durations sum to 5 + 7 = 12.
	struct bintime busy = *now;
	struct bintime from = bintime_of(&ds->busy_from);
	bintime_sub(&busy, &from);
	devstat_time_add(&ds->busy_time, &busy);
	devstat_time_of(&ds->busy_from, now);
	ds->end_count++;
	atomic_add_32(&const_cast<uint32_t &>(ds->sequence0), 1);
}

void devstat_start_transaction_bio(struct devstat *ds, struct bio *bp)
{
	if (ds == nullptr)
		return;
	// The stamp stays in the request, where devstat_end_transaction_bio needs it as the start of
	// the duration.
	binuptime(&bp->bio_start_time);
	devstat_start_transaction(ds, &bp->bio_start_time);
}

void devstat_end_transaction_bio(struct devstat *ds, struct bio *bp)
{
	if (ds == nullptr)
		return;
	int kind = bp->bio_cmd == BIO_DELETE ? DEVSTAT_FREE : bp->bio_cmd == BIO_READ ? DEVSTAT_READ
	    : bp->bio_cmd == BIO_WRITE ? DEVSTAT_WRITE : DEVSTAT_NO_DATA;
	struct bintime now;
	binuptime(&now);
	// Counts the bytes really moved: a request of 4096 with 1024 left over adds 3072.
	devstat_end_transaction(ds, bp->bio_bcount - bp->bio_resid, DEVSTAT_TAG_SIMPLE, kind, &now,
	    &bp->bio_start_time);
}
