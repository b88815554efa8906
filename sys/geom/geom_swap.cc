// Disks as swap devices: the "SWAP" class's consumers, their I/O and the
// swapon of a disk vnode.
#include "sys/geom/geom_swap.h"

#include "machine/vmparam.h"
#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/geom/geom.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_page.h"
#include "sys/vnode.h"

// Lets the swap pager use a disk through a consumer of its own, kept in the swap device's sw_id.
// Adding and closing a device run as events, because consumers may only be changed under the
// topology lock, and the callers wait for them. Page I/O goes straight to the consumer. An
// orphaned disk has its sw_id cleared, after which further transfers fail with ENXIO.
static void swapgeom_orphan(struct g_consumer *cp);

// Has no taste, so no provider is ever offered to it: its consumers come from swapongeom_ev alone.
// Without a destroy_geom it cannot be unloaded once its geom exists.
static struct g_class g_swap_class = {
	"SWAP", G_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, swapgeom_orphan, nullptr, {}, {},
};
DECLARE_GEOM_CLASS(g_swap_class, g_class);

// Made by the first swapon and then shared by the consumers of later ones.
static struct g_geom *swap_geom;

static void swapgeom_orphan(struct g_consumer *cp)
{
	swap_dev_lock();
	for (struct swap_device *sp = swtailq; sp != nullptr; sp = sp->sw_next)
		if (sp->sw_id == cp)
			sp->sw_id = nullptr;
	swap_dev_unlock();
}

// One page a request, all in flight together: the pages of a run are not
// contiguous in the memory window.
static int swapgeom_strategy(struct swap_device *sp, int cmd, int64_t blk, struct vm_page **pages, int n)
{
	struct g_consumer *cp = (struct g_consumer *)sp->sw_id;
	if (cp == nullptr)
		return ENXIO;
	// Room for one request a page, so n may not exceed SWAP_META_PAGES.
	struct bio *bps[SWAP_META_PAGES];
	for (int i = 0; i < n; i++) {
		struct bio *bp = g_alloc_bio();
		bp->bio_cmd = cmd == BIO_READ ? BIO_READ : BIO_WRITE;
		bp->bio_done = nullptr;
		// blk counts pages over all swap devices and sw_first is where this one starts: blk 100
		// with sw_first 90 and i 2 is page 12 of the disk, byte 49152 with 4096-byte pages.
		bp->bio_offset = (off_t)(blk - sp->sw_first + i) * PAGE_SIZE;
		bp->bio_length = PAGE_SIZE;
		bp->bio_data = (char *)phystov_direct(VM_PAGE_TO_PHYS(pages[i]));
		bps[i] = bp;
		g_io_request(bp, cp);
	}
	int error = 0;
	// Every request is waited for even after a failure, since the disk may still be using its page
	// and its bio has to be freed. The first error is returned, and a short transfer counts as
	// EIO.
	for (int i = 0; i < n; i++) {
		int e = biowait(bps[i], cmd == BIO_READ ? "swread" : "swwrt");
		if (e != 0 && error == 0)
			error = e;
		else if (e == 0 && bps[i]->bio_completed != bps[i]->bio_length && error == 0)
			error = EIO;
		g_destroy_bio(bps[i]);
	}
	return error;
}

// Gives back exactly the read and write counts swapongeom_ev took, as g_detach insists on zero.
static void swapgeom_close_ev(void *arg, int)
{
	struct g_consumer *cp = (struct g_consumer *)arg;
	g_access(cp, -1, -1, 0);
	g_detach(cp);
	g_destroy_consumer(cp);
}

static void swapgeom_close(struct swap_device *sp)
{
	struct g_consumer *cp = (struct g_consumer *)sp->sw_id;
	if (cp != nullptr)
		g_waitfor_event(swapgeom_close_ev, cp, M_WAITOK, nullptr);
	if (sp->sw_vp != nullptr)
		vrele(sp->sw_vp);
}

struct swapongeom_req {
	struct g_provider *pp;
	struct vnode *vp;
	uint32_t dev;
	int error;
};

// The search for a device already on this provider and the adding of a new one run in one event,
// so two swapons of the same disk cannot both pass the check.
static void swapongeom_ev(void *arg, int)
{
	struct swapongeom_req *r = (struct swapongeom_req *)arg;
	swap_dev_lock();
	for (struct swap_device *sp = swtailq; sp != nullptr; sp = sp->sw_next) {
		struct g_consumer *cp = (struct g_consumer *)sp->sw_id;
		if (cp != nullptr && cp->provider == r->pp) {
			swap_dev_unlock();
			r->error = EBUSY;
			return;
		}
	}
	swap_dev_unlock();
	if (swap_geom == nullptr)
		swap_geom = g_new_geomf(&g_swap_class, "swap");
	struct g_consumer *cp = g_new_consumer(swap_geom);
	g_attach(cp, r->pp);
	// Read and write but not exclusive; a failure undoes the attach before returning.
	int error = g_access(cp, 1, 1, 0);
	if (error != 0) {
		g_detach(cp);
		g_destroy_consumer(cp);
		r->error = error;
		return;
	}
	swaponsomething(r->vp, cp, (u_long)(r->pp->mediasize / DEV_BSIZE_VM), swapgeom_strategy, swapgeom_close, r->dev);
	r->error = 0;
}

int swapongeom_provider(struct g_provider *pp, struct vnode *vp, uint32_t dev)
{
	if (!swap_zone_ready())
		return ENOMEM;
	struct swapongeom_req r = {pp, vp, dev, 0};
	g_waitfor_event(swapongeom_ev, &r, M_WAITOK, nullptr);
	return r.error;
}

int swapoff_provider(struct g_provider *pp)
{
	struct swap_device *sp;
	swap_dev_lock();
	for (sp = swtailq; sp != nullptr; sp = sp->sw_next) {
		struct g_consumer *cp = (struct g_consumer *)sp->sw_id;
		if (cp != nullptr && cp->provider == pp)
			break;
	}
	swap_dev_unlock();
	return sp == nullptr ? EINVAL : swapoff_device(sp);
}

// Holds the topology lock for the length of the search, as g_provider_by_name needs.
static struct g_provider *provider_named(const char *name)
{
	g_topology_lock();
	struct g_provider *pp = g_provider_by_name(name);
	g_topology_unlock();
	return pp;
}

// Relies on the device node having the same name as its provider.
static int swapgeom_attach(struct vnode *vp)
{
	struct g_provider *pp = provider_named(vp->v_rdev->si_name);
	if (pp == nullptr)
		return ENODEV;
	return swapongeom_provider(pp, vp, (uint32_t)dev2unit(vp->v_rdev));
}

static int swapgeom_detach_name(const char *name)
{
	struct g_provider *pp = provider_named(name);
	return pp == nullptr ? EINVAL : swapoff_provider(pp);
}

// Hands the swap code its way to disks, by vnode for adding and by name for removal.
static void swapgeom_hooks(void *)
{
	swap_disk_hooks.attach = swapgeom_attach;
	swap_disk_hooks.detach_name = swapgeom_detach_name;
}
SYSINIT(swapgeom, SI_SUB_DRIVERS, SI_ORDER_ANY, swapgeom_hooks, nullptr);
