// The device class "DEV": a character node for every provider, through
// which programs read, write and ioctl it. Opens and closes adjust the
// node's consumer's counts under the topology lock.
#include "sys/geom/geom.h"

#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/unr.h"

namespace {

// Gives a tasted provider a geom, a consumer and a character node, tied together through softc,
// si_drv1 and si_drv2, which the node's entry points read to find their consumer. Reads and writes
// pass through physio to the strategy routine, which sends a clone down the graph and finishes the
// original from the clone's done callback. Orphaning cuts those links first, then destroys the
// node and drains the consumer before freeing it.
d_open_t g_dev_open;
d_close_t g_dev_close;
d_ioctl_t g_dev_ioctl;
d_strategy_t g_dev_strategy;

int g_dev_rdwr(struct cdev *dev, struct uio *uio, int ioflag)
{
	return physio(dev, uio, ioflag);
}

// One function fills both the read and the write slot, because physio takes the direction from the
// uio.
struct cdevsw g_dev_cdevsw = {
	D_VERSION, SW_DISK, "g_dev", g_dev_open, g_dev_close, g_dev_rdwr, g_dev_rdwr, g_dev_ioctl, nullptr, nullptr, g_dev_strategy,
};

g_taste_t g_dev_taste;
g_orphan_t g_dev_orphan;
struct unrhdr *unithdr;

void g_dev_init(struct g_class *)
{
	unithdr = new_unrhdr(0, 0xffffff, nullptr);
}

struct g_class g_dev_class = {
	"DEV", G_VERSION, g_dev_taste, nullptr, nullptr, g_dev_init, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, g_dev_orphan, nullptr, {}, {},
};

// Called with the topology held and returns with it held, but drops it around make_dev. Until
// si_drv1 and si_drv2 are set at the end, g_dev_open answers ENXIO on the new node.
struct g_geom *g_dev_taste(struct g_class *mp, struct g_provider *pp, int)
{
	g_topology_assert();
	struct g_consumer *cp;
	// A provider that already has a consumer of this class is refused, so tasting it again makes
	// no second node.
	LIST_FOREACH(cp, &pp->consumers, consumers)
		if (cp->geom->class_ == mp)
			return nullptr;
	struct g_geom *gp = g_new_geomf(mp, "%s", pp->name);
	cp = g_new_consumer(gp);
	if (g_attach(cp, pp) != 0) {
		g_destroy_consumer(cp);
		g_destroy_geom(gp);
		return nullptr;
	}
	int unit = (int)alloc_unr(unithdr);
	// The flag and the name are copied to locals while the topology is still held, for use after
	// it is dropped.
	bool candelete = (pp->flags & PROVIDER_CAN_DELETE) != 0;
	char name[SPECNAMELEN + 1];
	strlcpy(name, gp->name, sizeof(name));
	g_topology_unlock();
	mtx_lock(&Giant);
	struct cdev *dev = make_dev(&g_dev_cdevsw, (int)unit2minor(unit), 0, 5, 0640, "%s", name);
	mtx_unlock(&Giant);
	g_topology_lock();
	if (candelete)
		dev->si_flags |= SI_CANDELETE;
	dev->si_iosize_max = 0x20000;
	gp->softc = dev;
	dev->si_drv2 = cp;
	dev->si_drv1 = gp;
	return gp;
}

// Turns the open flags into count deltas: FREAD|FWRITE asks g_access for +1 read and +1 write, and
// never for an exclusive count. A write open must also pass the securelevel check first.
int g_dev_open(struct cdev *dev, int flags, int, struct thread *td)
{
	struct g_geom *gp = (struct g_geom *)dev->si_drv1;
	struct g_consumer *cp = (struct g_consumer *)dev->si_drv2;
	// g_dev_orphan clears softc and both driver pointers, so any of these tests stops an open on a
	// node that is going away.
	if (gp == nullptr || cp == nullptr || gp->softc != dev)
		return ENXIO;
	int r = (flags & FREAD) ? 1 : 0;
	int w = (flags & FWRITE) ? 1 : 0;
	if (w) {
		int error = securelevel_ge(td->td_ucred, 2);
		if (error != 0)
			return error;
	}
	g_topology_lock();
	int error = cp->provider != nullptr ? g_access(cp, r, w, 0) : ENXIO;
	g_topology_unlock();
	return error;
}

// Negates the deltas of g_dev_open, so the flags must match those of the open for the counts to
// return to zero.
int g_dev_close(struct cdev *dev, int flags, int, struct thread *)
{
	struct g_geom *gp = (struct g_geom *)dev->si_drv1;
	struct g_consumer *cp = (struct g_consumer *)dev->si_drv2;
	if (gp == nullptr || cp == nullptr)
		return ENXIO;
	int r = (flags & FREAD) ? -1 : 0;
	int w = (flags & FWRITE) ? -1 : 0;
	g_topology_lock();
	int error = cp->provider != nullptr ? g_access(cp, r, w, 0) : ENXIO;
	int i = 0;
	// After the last close this waits for requests still in flight, at most 100 turns of a tenth
	// of a second. The topology is dropped for each sleep so that other threads can use it, and a
	// new open in that gap ends the wait.
	while (cp->acc_r == 0 && cp->acc_w == 0 && cp->nstart != cp->nend && i < 100) {
		g_topology_unlock();
		pause("gdevwclose", hz / 10);
		g_topology_lock();
		i++;
	}
	if (cp->acc_r == 0 && cp->acc_w == 0 && cp->nstart != cp->nend)
		printf("WARNING: Final close of geom_dev(%s) %s %s\n", gp->name,
		    "still has outstanding I/O after 10 seconds.", "Completing close anyway, panic may happen later.");
	g_topology_unlock();
	return error;
}

int g_dev_ioctl(struct cdev *dev, u_long cmd, void *data, int fflag, struct thread *td)
{
	struct g_geom *gp = (struct g_geom *)dev->si_drv1;
	struct g_consumer *cp = (struct g_consumer *)dev->si_drv2;
	if (gp == nullptr || cp == nullptr || cp->provider == nullptr)
		return ENXIO;
	struct g_provider *pp = cp->provider;
	int error = 0;
	int i;
	// Only the low 32 bits are compared, so a sign-extended command still matches; the default
	// case passes cmd on whole.
	switch ((uint32_t)cmd) {
	case DIOCGSECTORSIZE:
		*(uint32_t *)data = pp->sectorsize;
		if (pp->sectorsize == 0)
			error = ENOENT;
		break;
	case DIOCGMEDIASIZE:
		*(int64_t *)data = pp->mediasize;
		if (pp->mediasize == 0)
			error = ENOENT;
		break;
	case DIOCGFWSECTORS:
		error = g_io_getattr("GEOM::fwsectors", cp, &(i = 4), data);
		if (error == 0 && *(uint32_t *)data == 0)
			error = ENOENT;
		break;
	case DIOCGFWHEADS:
		error = g_io_getattr("GEOM::fwheads", cp, &(i = 4), data);
		if (error == 0 && *(uint32_t *)data == 0)
			error = ENOENT;
		break;
	case DIOCGFRONTSTUFF:
		error = g_io_getattr("GEOM::frontstuff", cp, &(i = 8), data);
		break;
	case DIOCSKERNELDUMP: {
		// A zero argument turns dumping off without asking the provider.
		if (*(uint32_t *)data == 0) {
			set_dumper(nullptr);
			break;
		}
		// Offset 0 with the largest length asks for the whole provider; g_disk_start cuts the
		// length down to the media size.
		struct g_kerneldump kd = {0, 0x7fffffffffffffffLL};
		i = sizeof(kd);
		error = g_io_getattr("GEOM::kerneldump", cp, &i, &kd);
		break;
	}
	default:
		error = pp->geom->ioctl != nullptr ? pp->geom->ioctl(pp, cmd, data, fflag, td) : ENOIOCTL;
		break;
	}
	return error;
}

void g_dev_done(struct bio *bp2)
{
	struct bio *bp = bp2->bio_parent;
	bp->bio_error = bp2->bio_error;
	if (bp->bio_error != 0)
		bp->bio_flags |= BIO_ERROR;
	// With a length of 65536 and 49152 bytes completed, the residual is 16384.
	bp->bio_resid = (uint32_t)(bp->bio_length - bp2->bio_completed);
	bp->bio_completed = bp2->bio_completed;
	g_destroy_bio(bp2);
	// This comes last, since the waiter may reuse the request as soon as it is marked done.
	biodone(bp);
}

void g_dev_strategy(struct bio *bp)
{
	struct cdev *dev = bp->bio_dev;
	struct g_consumer *cp = (struct g_consumer *)dev->si_drv2;
	struct g_provider *pp = cp != nullptr ? cp->provider : nullptr;
	if (pp == nullptr) {
		biofinish(bp, nullptr, ENXIO);
		return;
	}
	// With 512-byte sectors, an offset of 1024 passes but a count of 700 leaves 188 over, so the
	// request fails with EINVAL and nothing transferred.
	if (pp->sectorsize != 0 && (bp->bio_offset % pp->sectorsize != 0 || bp->bio_bcount % pp->sectorsize != 0)) {
		bp->bio_resid = bp->bio_bcount;
		biofinish(bp, nullptr, EINVAL);
		return;
	}
	struct bio *bp2;
	// A failed clone is retried until memory turns up, so a shortage delays the request instead of
	// failing it.
	while ((bp2 = g_clone_bio(bp)) == nullptr)
		pause("gdstrat", hz / 10);
	bp2->bio_done = g_dev_done;
	g_io_request(bp2, cp);
}

void g_dev_orphan(struct g_consumer *cp)
{
	g_topology_assert();
	struct g_geom *gp = cp->geom;
	struct cdev *dev = (struct cdev *)gp->softc;
	// Cleared before the topology is dropped, so an open that already fetched the old pointers can
	// still see that the node is dying.
	gp->softc = nullptr;
	if (dev != nullptr) {
		int unit = dev2unit(dev);
		dev->si_drv1 = nullptr;
		dev->si_drv2 = nullptr;
		// destroy_dev waits for the threads inside the driver, and a close
		// among them waits for the topology.
		g_topology_unlock();
		destroy_dev(dev);
		g_topology_lock();
		// The unit goes back only after the node is gone; otherwise a new node could be given the
		// same number too early.
		free_unr(unithdr, (uint32_t)unit);
	}
	// Requests in flight still refer to the consumer, so it can't be freed before the started and
	// ended counts meet.
	while (cp->nstart != cp->nend)
		msleep(&cp, nullptr, PRIBIO, "gdevorphan", hz / 10);
	// A close that found the driver pointers cleared returned ENXIO without giving back its
	// counts. They are dropped here, before the detach.
	if (cp->acc_r > 0 || cp->acc_w > 0 || cp->acc_e > 0)
		g_access(cp, -cp->acc_r, -cp->acc_w, -cp->acc_e);
	g_detach(cp);
	g_destroy_consumer(cp);
	g_destroy_geom(gp);
}

} // namespace

DECLARE_GEOM_CLASS(g_dev_class, g_dev);

struct g_provider *g_dev_getprovider(struct cdev *dev)
{
	// The address of the switch table tells this class's nodes from others, whose si_drv2 would
	// hold something else.
	if (dev == nullptr || dev->si_devsw != &g_dev_cdevsw)
		return nullptr;
	struct g_consumer *cp = (struct g_consumer *)dev->si_drv2;
	return cp != nullptr ? cp->provider : nullptr;
}

void g_dev_print(void)
{
	const char *sp = "";
	struct g_geom *gp;
	LIST_FOREACH(gp, &g_dev_class.geom, geom) {
		printf("%s%s", sp, gp->name);
		sp = " ";
	}
	printf("\n");
}
