// Resource managers: reserving, sharing, activating and releasing ranges of
// a bus's numbered spaces, and their export through hw.bus.rman.
#include "sys/rman.h"
#include "sys/abi/bus.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Keeps for each manager a list of regions sorted by start, each one free or allocated. Reserving
// takes a whole free region or cuts a piece out of one, and releasing joins the piece with free
// neighbours again. Sharers of one range hang on a share list of their own, and only the member
// marked RSRC_FIRSTSHARE stands in the region list. rm_mtx guards a manager's regions and rman_mtx
// the list of managers. A manager needs rman_init first and then rman_manage_region, since without
// a region each reservation fails.
MALLOC_DEFINE(M_RMAN, "rman", "Resource manager");

int rman_debug = 0;
TUNABLE_INT("debug.rman_debug", &rman_debug);
SYSCTL_INT(_debug, OID_AUTO, rman_debug, CTLFLAG_RW, &rman_debug, 0, "rman debug");

#define DPRINTF(...) do { if (rman_debug) printf(__VA_ARGS__); } while (0)

static struct rman_head rman_head = TAILQ_HEAD_INITIALIZER(rman_head);
static struct mtx rman_mtx;
static int rman_mtx_inited;

typedef LIST_HEAD(, resource) share_head;

static struct resource *int_alloc_resource(int malloc_flag)
{
	return static_cast<struct resource *>(malloc(sizeof(struct resource), M_RMAN, malloc_flag | M_ZERO));
}

int rman_init(struct rman *rm)
{
	// The lock of the manager list is set up by the first manager to be initialized.
	if (!rman_mtx_inited) {
		mtx_init(&rman_mtx, "rman head", nullptr, MTX_DEF);
		rman_mtx_inited = 1;
	}
	if (rm->rm_type == RMAN_UNINIT)
		panic("rman_init");
	if (rm->rm_type == RMAN_GAUGE)
		panic("implement RMAN_GAUGE");
	TAILQ_INIT(&rm->rm_list);
	rm->rm_mtx = static_cast<struct mtx *>(malloc(sizeof(struct mtx), M_RMAN, M_NOWAIT | M_ZERO));
	if (rm->rm_mtx == nullptr)
		return ENOMEM;
	mtx_init(rm->rm_mtx, "rman", nullptr, MTX_DEF);
	mtx_lock(&rman_mtx);
	// Insertion order matters to the sysctl export, which addresses managers by their position in
	// this list.
	TAILQ_INSERT_TAIL(&rman_head, rm, rm_link);
	mtx_unlock(&rman_mtx);
	return 0;
}

int rman_manage_region(struct rman *rm, uint32_t start, uint32_t end)
{
	struct resource *r = int_alloc_resource(M_NOWAIT);
	if (r == nullptr)
		return ENOMEM;
	r->r_start = start;
	r->r_end = end;
	r->r_rm = rm;
	mtx_lock(rm->rm_mtx);
	struct resource *s;
	// Finds the first region that ends at or after the new start and inserts before it, which
	// keeps the list sorted. Adding [10, 19] to [0, 9] and [20, 29] puts it between them. The
	// regions given to a manager must not overlap.
	TAILQ_FOREACH(s, &rm->rm_list, r_link)
		if (s->r_end >= r->r_start)
			break;
	if (s == nullptr)
		TAILQ_INSERT_TAIL(&rm->rm_list, r, r_link);
	else
		TAILQ_INSERT_BEFORE(s, r, r_link);
	mtx_unlock(rm->rm_mtx);
	return 0;
}

int rman_fini(struct rman *rm)
{
	struct resource *r;
	mtx_lock(rm->rm_mtx);
	// All regions are checked before anything is freed, so EBUSY leaves the manager fully usable.
	TAILQ_FOREACH(r, &rm->rm_list, r_link)
		if (r->r_flags & RSRC_ALLOCATED) {
			mtx_unlock(rm->rm_mtx);
			return EBUSY;
		}
	while (!TAILQ_EMPTY(&rm->rm_list)) {
		r = TAILQ_FIRST(&rm->rm_list);
		TAILQ_REMOVE(&rm->rm_list, r, r_link);
		free(r, M_RMAN);
	}
	mtx_unlock(rm->rm_mtx);
	mtx_lock(&rman_mtx);
	TAILQ_REMOVE(&rman_head, rm, rm_link);
	mtx_unlock(&rman_mtx);
	mtx_destroy(rm->rm_mtx);
	free(rm->rm_mtx, M_RMAN);
	rm->rm_mtx = nullptr;
	return 0;
}

// Activation of a time-shared sharer waits for the active one; *whohas
// reports it.
static int int_rman_activate_resource(struct rman *, struct resource *r, struct resource **whohas)
{
	// Only an inactive time-shared resource with sharers can be refused. One that is already
	// active, or is not time-shared, passes straight to the success path.
	if ((r->r_flags & (RSRC_ACTIVE | RSRC_TIMESHARE)) == RSRC_TIMESHARE && r->r_sharehead != nullptr) {
		struct resource *s;
		LIST_FOREACH(s, r->r_sharehead, r_sharelink)
			if (s != r && (s->r_flags & RSRC_ACTIVE) != 0) {
				*whohas = s;
				return EBUSY;
			}
	}
	r->r_flags |= RSRC_ACTIVE;
	return 0;
}

static int int_rman_deactivate_resource(struct resource *r)
{
	r->r_flags &= ~RSRC_ACTIVE;
	// The share list head is the sleep channel of rman_await_resource. The flag is cleared as the
	// sleepers are woken, and those that lose the race set it again.
	if (r->r_flags & RSRC_WANTED) {
		r->r_flags &= ~RSRC_WANTED;
		wakeup(r->r_sharehead);
	}
	return 0;
}

static int int_rman_release_resource(struct rman *rm, struct resource *r)
{
	// Deactivating first wakes any waiter while r still has its share list head, which is the
	// channel they sleep on.
	if (r->r_flags & RSRC_ACTIVE)
		int_rman_deactivate_resource(r);

	if (r->r_sharehead != nullptr) {
		// A sharer: the next one stands in the region list in its place.
		share_head *head = reinterpret_cast<share_head *>(r->r_sharehead);
		LIST_REMOVE(r, r_sharelink);
		// There is always another sharer here: a share list is created together with its second
		// member and dissolved when one is left.
		struct resource *s = LIST_FIRST(head);
		// Only the first sharer is linked in the region list, so its successor must take over that
		// place before r is unlinked, or the range would vanish from the manager.
		if (r->r_flags & RSRC_FIRSTSHARE) {
			s->r_flags |= RSRC_FIRSTSHARE;
			TAILQ_INSERT_BEFORE(r, s, r_link);
			TAILQ_REMOVE(&rm->rm_list, r, r_link);
		}
		// A single remaining sharer becomes an ordinary allocated region, and the list head is
		// freed with the sharing.
		if (LIST_NEXT(s, r_sharelink) == nullptr) {
			free(s->r_sharehead, M_RMAN);
			s->r_sharehead = nullptr;
			s->r_flags &= ~RSRC_FIRSTSHARE;
		}
		free(r, M_RMAN);
		return 0;
	}

	struct resource *s = TAILQ_PREV(r, resource_head, r_link);
	// A neighbour is joined only if it is free and touches r without a gap; regions added
	// separately may have gaps between them.
	if (s != nullptr && ((s->r_flags & RSRC_ALLOCATED) != 0 || s->r_end + 1 != r->r_start))
		s = nullptr;
	struct resource *t = TAILQ_NEXT(r, r_link);
	if (t != nullptr && ((t->r_flags & RSRC_ALLOCATED) != 0 || r->r_end + 1 != t->r_start))
		t = nullptr;

	if (s != nullptr && t != nullptr) {
		// With [0, 9] and [20, 29] free and [10, 19] released, the left region grows to [0, 29]
		// and the other two records are freed.
		s->r_end = t->r_end;
		TAILQ_REMOVE(&rm->rm_list, r, r_link);
		TAILQ_REMOVE(&rm->rm_list, t, r_link);
		free(t, M_RMAN);
	} else if (s != nullptr) {
		s->r_end = r->r_end;
		TAILQ_REMOVE(&rm->rm_list, r, r_link);
	} else if (t != nullptr) {
		t->r_start = r->r_start;
		TAILQ_REMOVE(&rm->rm_list, r, r_link);
	} else {
		// With no free neighbour the record itself stays in the list as a free region.
		r->r_flags &= ~RSRC_ALLOCATED;
		return 0;
	}
	free(r, M_RMAN);
	return 0;
}

struct resource *rman_reserve_resource_bound(struct rman *rm, uint32_t start, uint32_t end, uint32_t count,
    uint32_t bound, uint32_t flags, struct device *dev)
{
	DPRINTF("rman_reserve_resource: <%s> request: [%#lx, %#lx], length %#lx, flags %u, device %s\n",
	    rm->rm_descr, (unsigned long)start, (unsigned long)end, (unsigned long)count, flags,
	    dev == nullptr ? "<null>" : device_get_nameunit(dev));
	uint32_t want_activate = flags & RSRC_ACTIVE;
	// The active flag is kept out of the stored flags, as activation is a separate step at the end
	// that may fail.
	flags &= ~RSRC_ACTIVE;
	struct resource *rv = nullptr, *r, *s;

	mtx_lock(rm->rm_mtx);
	// Regions that end before start cannot serve the request; both searches below begin at the
	// first one that might.
	for (r = TAILQ_FIRST(&rm->rm_list); r != nullptr && r->r_end < start; r = TAILQ_NEXT(r, r_link))
		;
	if (r == nullptr) {
		DPRINTF("could not find a region\n");
		goto out;
	}
	{
		// The alignment is held in flags as a power of two: a stored 4 gives the mask 15.
		uint32_t amask = (1u << RSRC_ALIGNMENT(flags)) - 1;
		// bound must be a power of two for this mask to work: 0x100 gives 0xffffff00. Zero means
		// no boundary, and the mask is then cleared.
		uint32_t bmask = ~(bound - 1);
		if (bound == 0)
			bmask = 0;

		for (s = r; s != nullptr; s = TAILQ_NEXT(s, r_link)) {
			DPRINTF("considering [%#lx, %#lx]\n", (unsigned long)s->r_start, (unsigned long)s->r_end);
			// The sum is made in 64 bits so that a range near the top of the space does not wrap.
			// Later regions start higher still, so the search can end here.
			if ((uint64_t)s->r_start + count - 1 > end) {
				DPRINTF("s->r_start (%#lx) + count - 1> end (%#lx)\n", (unsigned long)s->r_start,
				    (unsigned long)end);
				break;
			}
			if (s->r_flags & RSRC_ALLOCATED) {
				DPRINTF("region is allocated\n");
				continue;
			}
			uint32_t rstart = s->r_start > start ? s->r_start : start;
			// Raise to alignment, then past a bound crossing, until both hold.
			do {
				rstart = (rstart + amask) & ~amask;
				// First and last address differ in a masked bit only if the range crosses a
				// boundary. With bound 0x100, start 0x1f0 and count 0x20 the last address is
				// 0x20f, so the start moves up by 0x10 to 0x200.
				if (((rstart ^ (rstart + count - 1)) & bmask) != 0)
					rstart += bound - (rstart & ~bmask);
			} while ((rstart & amask) != 0 && rstart < end && rstart < s->r_end);
			uint32_t aend = rstart + count - 1 > end ? rstart + count - 1 : end;
			uint32_t rend = s->r_end < aend ? s->r_end : aend;
			if (rstart > rend) {
				DPRINTF("adjusted start exceeds end\n");
				continue;
			}
			DPRINTF("truncated region: [%#lx, %#lx]; size %#lx (requested %#lx)\n", (unsigned long)rstart,
			    (unsigned long)rend, (unsigned long)(rend - rstart + 1), (unsigned long)count);

			if ((uint64_t)rend - rstart + 1 >= count) {
				DPRINTF("candidate region: [%#lx, %#lx], size %#lx\n", (unsigned long)rstart,
				    (unsigned long)rend, (unsigned long)(rend - rstart + 1));
				// An exact fit turns the free record itself into the reservation, so nothing is
				// allocated and the list does not change.
				if (s->r_end - s->r_start + 1 == count) {
					DPRINTF("candidate region is entire chunk\n");
					rv = s;
					rv->r_flags = flags | RSRC_ALLOCATED;
					rv->r_dev = dev;
					goto out;
				}
				rv = int_alloc_resource(M_NOWAIT);
				if (rv == nullptr)
					goto out;
				rv->r_start = rstart;
				rv->r_end = rstart + count - 1;
				rv->r_flags = flags | RSRC_ALLOCATED;
				rv->r_dev = dev;
				rv->r_rm = rm;
				// Space is left on both sides: taking [40, 49] out of [0, 99] leaves [0, 39] and
				// [50, 99], so a further record is needed.
				if (s->r_start < rv->r_start && s->r_end > rv->r_end) {
					DPRINTF("splitting region in three parts: [%#lx, %#lx]; [%#lx, %#lx]; [%#lx, %#lx]\n",
					    (unsigned long)s->r_start, (unsigned long)(rv->r_start - 1),
					    (unsigned long)rv->r_start, (unsigned long)rv->r_end,
					    (unsigned long)(rv->r_end + 1), (unsigned long)s->r_end);
					// Allocated before s is changed, so a failure can drop rv and leave the region
					// list as it was.
					r = int_alloc_resource(M_NOWAIT);
					if (r == nullptr) {
						free(rv, M_RMAN);
						rv = nullptr;
						goto out;
					}
					r->r_start = rv->r_end + 1;
					r->r_end = s->r_end;
					r->r_flags = s->r_flags;
					r->r_rm = rm;
					s->r_end = rv->r_start - 1;
					TAILQ_INSERT_AFTER(&rm->rm_list, s, rv, r_link);
					TAILQ_INSERT_AFTER(&rm->rm_list, rv, r, r_link);
				} else if (s->r_start == rv->r_start) {
					DPRINTF("allocating from the beginning\n");
					s->r_start = rv->r_end + 1;
					// The free remainder keeps its record and now starts later, so the new piece
					// goes in front of it to keep the list sorted.
					TAILQ_INSERT_BEFORE(s, rv, r_link);
				} else {
					DPRINTF("allocating at the end\n");
					s->r_end = rv->r_start - 1;
					TAILQ_INSERT_AFTER(&rm->rm_list, s, rv, r_link);
				}
				goto out;
			}
		}

		DPRINTF("no unshared regions found\n");
		// Sharing is tried only after no free space was found, and only for a caller that asked
		// for it.
		if ((flags & (RSRC_SHAREABLE | RSRC_TIMESHARE)) == 0)
			goto out;

		for (s = r; s != nullptr; s = TAILQ_NEXT(s, r_link)) {
			if (s->r_start > end)
				break;
			// The existing region must carry every requested flag, so a shareable request does not
			// join a region that is merely time-shared.
			if ((s->r_flags & flags) != flags)
				continue;
			uint32_t rstart = s->r_start > start ? s->r_start : start;
			uint32_t rend = s->r_end < end ? s->r_end : end;
			// A shared range is never cut: its length must equal count exactly, and it must meet
			// the limits, alignment and boundary as it stands.
			if (s->r_start >= start && s->r_end <= end && (s->r_end - s->r_start + 1) == count &&
			    (s->r_start & amask) == 0 && ((s->r_start ^ s->r_end) & bmask) == 0) {
				rv = int_alloc_resource(M_NOWAIT);
				if (rv == nullptr)
					goto out;
				rv->r_start = s->r_start;
				rv->r_end = s->r_end;
				// Only these flags are inherited. Being active, wanted or first sharer belongs to
				// one record and must not be copied.
				rv->r_flags = s->r_flags & (RSRC_ALLOCATED | RSRC_SHAREABLE | RSRC_TIMESHARE);
				rv->r_dev = dev;
				rv->r_rm = rm;
				// The first time a region is shared, its present holder is put on the new share
				// list too and marked as the one that stands in the region list.
				if (s->r_sharehead == nullptr) {
					s->r_sharehead = static_cast<decltype(s->r_sharehead)>(
					    malloc(sizeof(*s->r_sharehead), M_RMAN, M_NOWAIT | M_ZERO));
					if (s->r_sharehead == nullptr) {
						free(rv, M_RMAN);
						rv = nullptr;
						goto out;
					}
					LIST_INIT(s->r_sharehead);
					LIST_INSERT_HEAD(s->r_sharehead, s, r_sharelink);
					s->r_flags |= RSRC_FIRSTSHARE;
				}
				rv->r_sharehead = s->r_sharehead;
				// The new sharer goes on the share list only; a second entry for the same range in
				// the region list would break its order and the joining on release.
				LIST_INSERT_HEAD(s->r_sharehead, rv, r_sharelink);
				goto out;
			}
			(void)rstart;
			(void)rend;
		}
	}
out:
	if (rv != nullptr && want_activate) {
		struct resource *whohas;
		// A reservation that cannot be activated as asked is given back, so the caller gets either
		// an active resource or null.
		if (int_rman_activate_resource(rm, rv, &whohas) != 0) {
			int_rman_release_resource(rm, rv);
			rv = nullptr;
		}
	}
	mtx_unlock(rm->rm_mtx);
	return rv;
}

struct resource *rman_reserve_resource(struct rman *rm, uint32_t start, uint32_t end, uint32_t count,
    uint32_t flags, struct device *dev)
{
	return rman_reserve_resource_bound(rm, start, end, count, 0, flags, dev);
}

int rman_activate_resource(struct resource *r)
{
	struct rman *rm = r->r_rm;
	struct resource *whohas;
	mtx_lock(rm->rm_mtx);
	int rv = int_rman_activate_resource(rm, r, &whohas);
	mtx_unlock(rm->rm_mtx);
	return rv;
}

int rman_await_resource(struct resource *r, int pri, int timo)
{
	struct rman *rm = r->r_rm;
	struct resource *whohas;
	mtx_lock(rm->rm_mtx);
	// Waking up does not grant the resource: another waiter may have activated first, so each
	// round tries again.
	for (;;) {
		int rv = int_rman_activate_resource(rm, r, &whohas);
		if (rv != EBUSY) {
			mtx_unlock(rm->rm_mtx);
			return rv;
		}
		// EBUSY comes only from a search of the share list, so a missing list here means a broken
		// state.
		if (r->r_sharehead == nullptr)
			panic("rman_await_resource");
		// Marks the present holder, so that its deactivation knows to wake this channel. msleep
		// gives up rm_mtx while asleep, which lets the holder get in.
		whohas->r_flags |= RSRC_WANTED;
		rv = msleep(r->r_sharehead, rm->rm_mtx, pri, "rmwait", timo);
		// A timeout or an interrupted sleep ends the wait, and its error goes to the caller
		// unchanged.
		if (rv != 0) {
			mtx_unlock(rm->rm_mtx);
			return rv;
		}
	}
}

int rman_deactivate_resource(struct resource *r)
{
	struct rman *rm = r->r_rm;
	mtx_lock(rm->rm_mtx);
	int_rman_deactivate_resource(r);
	mtx_unlock(rm->rm_mtx);
	return 0;
}

int rman_release_resource(struct resource *r)
{
	struct rman *rm = r->r_rm;
	mtx_lock(rm->rm_mtx);
	int rv = int_rman_release_resource(rm, r);
	mtx_unlock(rm->rm_mtx);
	return rv;
}

uint32_t rman_make_alignment_flags(uint32_t size)
{
	// Also keeps zero away from __builtin_clz, whose result is undefined for it.
	if (size <= 1)
		return 0;
	uint32_t i = 31 - (uint32_t)__builtin_clz(size);
	// Any bit below the highest means size is not a power of two, so the exponent is rounded up:
	// 0x1000 gives 12 and 0x1001 gives 13.
	if (size & ((1u << i) - 1))
		i++;
	return RSRC_ALIGNMENT_LOG2(i);
}

static uint32_t rman_handle(const void *p) { return (uint32_t)(uintptr_t)p; }

// hw.bus.rman.<generation>.<manager>.<region or -1>
static int sysctl_rman(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	int *name = static_cast<int *>(arg1);
	u_int namelen = (u_int)arg2;
	if (namelen != 3)
		return EINVAL;
	// Refuses a request made against an older device configuration, so that a reader does not mix
	// entries from two generations.
	if (bus_data_generation_check(name[0]))
		return EINVAL;
	int rman_idx = name[1], res_idx = name[2];

	if (!rman_mtx_inited)
		return ENOENT;
	mtx_lock(&rman_mtx);
	struct rman *rm;
	// rman_idx counts down to the wanted position; running off the end leaves rm null, which tells
	// a reader that there are no more managers.
	TAILQ_FOREACH(rm, &rman_head, rm_link)
		if (rman_idx-- == 0)
			break;
	mtx_unlock(&rman_mtx);
	if (rm == nullptr)
		return ENOENT;

	if (res_idx == -1) {
		struct u_rman urm;
		// Cleared as a whole, padding included, because the complete structure is copied out to
		// the reader.
		memset(&urm, 0, sizeof urm);
		urm.rm_handle = rman_handle(rm);
		strlcpy(urm.rm_descr, rm->rm_descr != nullptr ? rm->rm_descr : "", BUS_NAMELEN);
		urm.rm_start = rm->rm_start;
		urm.rm_size = rm->rm_end - rm->rm_start + 1;
		urm.rm_type = rm->rm_type;
		return SYSCTL_OUT(req, &urm, sizeof urm);
	}

	struct u_resource ures;
	memset(&ures, 0, sizeof ures);
	struct resource *res;
	mtx_lock(&rman_mtx);
	// Taken inside rman_mtx; code that needs both locks at once must keep this order to avoid a
	// deadlock.
	mtx_lock(rm->rm_mtx);
	// Walks the region list only, so a shared range shows up once, under its first sharer. Free
	// regions are listed too, with no device.
	TAILQ_FOREACH(res, &rm->rm_list, r_link)
		if (res_idx-- == 0) {
			ures.r_handle = rman_handle(res);
			ures.r_parent = rman_handle(res->r_rm);
			ures.r_device = rman_handle(res->r_dev);
			if (res->r_dev != nullptr) {
				if (device_get_name(res->r_dev) != nullptr)
					snprintf(ures.r_devname, BUS_NAMELEN, "%s%d", device_get_name(res->r_dev),
					    device_get_unit(res->r_dev));
				else
					strlcpy(ures.r_devname, "nomatch", BUS_NAMELEN);
			}
			ures.r_start = res->r_start;
			ures.r_size = res->r_end - res->r_start + 1;
			ures.r_flags = res->r_flags;
			break;
		}
	mtx_unlock(rm->rm_mtx);
	mtx_unlock(&rman_mtx);
	if (res == nullptr)
		return ENOENT;
	// The copy goes out from the local structure after both locks are dropped, since copying to
	// the reader may sleep.
	return SYSCTL_OUT(req, &ures, sizeof ures);
}
SYSCTL_DECL(_hw_bus);
SYSCTL_NODE(_hw_bus, OID_AUTO, rman, CTLFLAG_RD, sysctl_rman, "kernel resource manager");
