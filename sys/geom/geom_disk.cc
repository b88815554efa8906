// The disk class "DISK": one geom and provider per published disk record;
// requests are cut into pieces of at most d_maxsize for the driver and put
// together again under the "g_disk_done" mutex.
#include "sys/geom/geom_disk.h"

#include "sys/geom/geom.h"

#include "sys/conf.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Connects disk drivers to the graph: a driver's record becomes a geom with one provider through a
// posted event, and is torn down through another. Both run in the event thread, and the geom's
// softc points at the record until teardown clears it. Requests enter through the start routine,
// which splits them for the driver's strategy method, and the done callback gathers the pieces
// under the mutex. Access changes call the driver's open and close methods only when the provider
// goes between unused and in use.
struct mtx g_disk_done_mtx;

g_access_t g_disk_access;
g_start_t g_disk_start;
g_ioctl_t g_disk_ioctl;
g_dumpconf_t g_disk_dumpconf;

void g_disk_init(struct g_class *)
{
	mtx_init(&g_disk_done_mtx, "g_disk_done", nullptr, MTX_DEF);
}

void g_disk_fini(struct g_class *)
{
	mtx_destroy(&g_disk_done_mtx);
}

// The taste slot is empty because geoms of this class come from g_disk_create and not from looking
// at other providers.
struct g_class g_disk_class = {
	"DISK", G_VERSION, nullptr, nullptr, nullptr, g_disk_init, g_disk_fini, nullptr,
	g_disk_start, nullptr, g_disk_dumpconf, g_disk_access, nullptr, g_disk_ioctl, {}, {},
};

// Takes or drops Giant around a driver call, and only for drivers that set DISK_NEEDS_GIANT. Calls
// must come in pairs, and the flag must not change between them.
void giant_for(struct disk *dp, bool take)
{
	if (!(dp->d_flags & DISK_NEEDS_GIANT))
		return;
	if (take)
		mtx_lock(&Giant);
	else
		mtx_unlock(&Giant);
}

int g_disk_access(struct g_provider *pp, int r, int w, int e)
{
	struct g_geom *gp = pp->geom;
	struct disk *dp = (struct disk *)gp->softc;
	// On a dead disk, requests that only lower counts succeed, so that its users can still close;
	// anything that raises a count gets ENXIO.
	if (dp == nullptr || dp->d_destroyed)
		return (r <= 0 && w <= 0 && e <= 0) ? 0 : ENXIO;
	// From here r, w and e are the resulting totals and no longer the deltas. A provider at r1w0e0
	// given -1, 0, 0 ends at a sum of 0, which takes the close branch.
	r += pp->acc_r;
	w += pp->acc_w;
	e += pp->acc_e;
	int error = 0;
	if ((pp->acc_r + pp->acc_w + pp->acc_e) == 0 && (r + w + e) > 0) {
		if (dp->d_open != nullptr) {
			giant_for(dp, true);
			error = dp->d_open(dp);
			giant_for(dp, false);
			if (error != 0) {
				printf("Opened disk %s -> %d\n", pp->name, error);
				return error;
			}
		}
		// The sizes are read again after d_open, so whatever the driver put in the record while
		// opening reaches the provider.
		pp->mediasize = dp->d_mediasize;
		pp->sectorsize = dp->d_sectorsize;
		dp->d_flags |= DISK_OPEN;
		// A zero limit would make g_disk_start cut pieces of length 0 and never advance, so a
		// default is set before any I/O.
		if (dp->d_maxsize == 0) {
			printf("WARNING: Disk drive %s%d has no d_maxsize\n", dp->d_name, dp->d_unit);
			dp->d_maxsize = 65536;
		}
	} else if ((pp->acc_r + pp->acc_w + pp->acc_e) > 0 && (r + w + e) == 0) {
		if (dp->d_close != nullptr) {
			giant_for(dp, true);
			error = dp->d_close(dp);
			giant_for(dp, false);
			if (error != 0)
				printf("Closed disk %s -> %d\n", pp->name, error);
		}
		// The open mark goes even when d_close failed; the error is still returned.
		dp->d_flags &= ~DISK_OPEN;
	}
	return error;
}

// Runs once for each piece the driver finishes. The mutex guards the parent's error, byte total
// and child count, since pieces may finish at the same time in different threads.
void g_disk_done(struct bio *bp)
{
	mtx_lock(&g_disk_done_mtx);
	bp->bio_completed = bp->bio_length - bp->bio_resid;
	struct bio *bp2 = bp->bio_parent;
	// The first error stays; later ones don't replace it.
	if (bp2->bio_error == 0)
		bp2->bio_error = bp->bio_error;
	bp2->bio_completed += bp->bio_completed;
	g_destroy_bio(bp);
	bp2->bio_children_done++;
	// The parent is delivered by whichever piece finishes last, in any order. This relies on
	// g_disk_start cloning the next piece before it sends the current one.
	if (bp2->bio_children_done == bp2->bio_children) {
		bp2->bio_resid = bp2->bio_bcount - (uint32_t)bp2->bio_completed;
		struct disk *dp = (struct disk *)bp2->bio_to->geom->softc;
		// The softc is null once g_disk_destroy has run, and then the statistics are skipped.
		if (dp != nullptr)
			devstat_end_transaction_bio(dp->d_devstat, bp2);
		mtx_unlock(&g_disk_done_mtx);
		g_io_deliver(bp2, bp2->bio_error);
		return;
	}
	mtx_unlock(&g_disk_done_mtx);
}

void g_disk_start(struct bio *bp)
{
	struct disk *dp = (struct disk *)bp->bio_to->geom->softc;
	if (dp == nullptr || dp->d_destroyed) {
		g_io_deliver(bp, ENXIO);
		return;
	}
	switch (bp->bio_cmd) {
	case BIO_DELETE:
		// A disk that can't delete reports success without calling the driver.
		if (!(dp->d_flags & DISK_CAN_DELETE)) {
			g_io_deliver(bp, 0);
			return;
		}
		[[fallthrough]];
	case BIO_READ:
	case BIO_WRITE: {
		off_t off = 0;
		struct bio *bp3 = g_clone_bio(bp);
		if (bp3 == nullptr) {
			g_io_deliver(bp, ENOMEM);
			return;
		}
		devstat_start_transaction_bio(dp->d_devstat, bp);
		// Each clone begins as a copy of the whole request and is then moved on by off. A request
		// of 163840 bytes with d_maxsize 65536 goes out as 65536, 65536 and 32768, with off at 0,
		// 65536 and 131072.
		do {
			struct bio *bp2 = bp3;
			bp3 = nullptr;
			bp2->bio_offset += off;
			bp2->bio_length -= off;
			bp2->bio_data += off;
			if (bp2->bio_length > dp->d_maxsize) {
				bp2->bio_length = dp->d_maxsize;
				off += dp->d_maxsize;
				// The next clone is made before this piece is sent. Otherwise a driver that
				// finished at once could bring the done count level with the child count and
				// deliver the parent too early.
				bp3 = g_clone_bio(bp);
				// The loop ends after this piece, and the parent carries ENOMEM when the pieces
				// already made have finished.
				if (bp3 == nullptr)
					bp->bio_error = ENOMEM;
			}
			bp2->bio_done = g_disk_done;
			bp2->bio_blkno = bp2->bio_offset / dp->d_sectorsize;
			bp2->bio_bcount = (uint32_t)bp2->bio_length;
			bp2->bio_disk = dp;
			giant_for(dp, true);
			dp->d_strategy(bp2);
			giant_for(dp, false);
		} while (bp3 != nullptr);
		return;
	}
	case BIO_GETATTR:
		// A nonzero return means the attribute matched and the request has been answered, so it
		// must not be touched again.
		if (g_handleattr_int(bp, "GEOM::fwsectors", (int)dp->d_fwsectors))
			return;
		if (g_handleattr_int(bp, "GEOM::fwheads", (int)dp->d_fwheads))
			return;
		if (g_handleattr_off_t(bp, "GEOM::frontstuff", 0))
			return;
		if (strcmp(bp->bio_attribute, "GEOM::kerneldump") == 0) {
			if (dp->d_dump == nullptr || bp->bio_length < (off_t)sizeof(struct g_kerneldump)) {
				g_io_deliver(bp, dp->d_dump == nullptr ? ENODEV : EINVAL);
				return;
			}
			struct g_kerneldump gkd;
			memcpy(&gkd, bp->bio_data, sizeof(gkd));
			// The offset is checked first so that the subtraction below can't go negative.
			if (gkd.offset < 0 || gkd.offset > dp->d_mediasize || gkd.length < 0) {
				g_io_deliver(bp, EINVAL);
				return;
			}
			// Comparing with the remaining space avoids adding offset and length, which could
			// overflow. With a media size of 1000000 and an offset of 600000, any length above
			// 400000 becomes 400000.
			if (gkd.length > dp->d_mediasize - gkd.offset)
				gkd.length = dp->d_mediasize - gkd.offset;
			struct dumperinfo di = {dp->d_dump, dp, dp->d_sectorsize, gkd.offset, gkd.length};
			g_io_deliver(bp, set_dumper(&di));
			return;
		}
		g_io_deliver(bp, ENOIOCTL);
		return;
	default:
		g_io_deliver(bp, EOPNOTSUPP);
		return;
	}
}

int g_disk_ioctl(struct g_provider *pp, u_long cmd, void *data, int fflag, struct thread *td)
{
	struct disk *dp = (struct disk *)pp->geom->softc;
	if (dp == nullptr || dp->d_destroyed)
		return ENXIO;
	if (dp->d_ioctl == nullptr)
		return ENOIOCTL;
	giant_for(dp, true);
	int error = dp->d_ioctl(dp, cmd, data, fflag, td);
	giant_for(dp, false);
	return error;
}

void g_disk_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *,
    struct g_provider *pp)
{
	struct disk *dp = (struct disk *)gp->softc;
	if (dp == nullptr)
		return;
	// A null indent comes from the one-line text export, which wants bare words; otherwise XML is
	// written, and only for a provider.
	if (indent == nullptr) {
		sbuf_printf(sb, " hd %u", dp->d_fwheads);
		sbuf_printf(sb, " sc %u", dp->d_fwsectors);
		return;
	}
	if (pp != nullptr) {
		sbuf_printf(sb, "%s<fwheads>%u</fwheads>\n", indent, dp->d_fwheads);
		sbuf_printf(sb, "%s<fwsectors>%u</fwsectors>\n", indent, dp->d_fwsectors);
	}
}

// Runs in the event thread some time after disk_create returns; d_geom stays null until then.
void g_disk_create(void *arg, int flag)
{
	if (flag == EVENT_CANCEL)
		return;
	g_topology_assert();
	struct disk *dp = (struct disk *)arg;
	struct g_geom *gp = g_new_geomf(&g_disk_class, "%s%d", dp->d_name, dp->d_unit);
	gp->softc = dp;
	struct g_provider *pp = g_new_providerf(gp, "%s", gp->name);
	pp->mediasize = dp->d_mediasize;
	pp->sectorsize = dp->d_sectorsize;
	pp->stripeoffset = dp->d_stripeoffset;
	pp->stripesize = dp->d_stripesize;
	if (dp->d_flags & DISK_CAN_DELETE)
		pp->flags |= PROVIDER_CAN_DELETE;
	if (bootverbose)
		printf("GEOM: new disk %s\n", gp->name);
	dp->d_geom = gp;
	// The provider's error is cleared last, once its sizes and flags are in place.
	g_error_provider(pp, 0);
}

// Clears softc before withering, so that later requests and accesses see null and not the record
// freed below. The record must therefore come from disk_alloc, which uses the same malloc type.
void g_disk_destroy(void *ptr, int flag)
{
	if (flag == EVENT_CANCEL)
		return;
	g_topology_assert();
	struct disk *dp = (struct disk *)ptr;
	struct g_geom *gp = dp->d_geom;
	if (gp != nullptr) {
		gp->softc = nullptr;
		g_wither_geom(gp, ENXIO);
	}
	free(dp, M_GEOM);
}

struct disks_arg {
	struct sbuf *sb;
};

void g_kern_disks(void *p, int flag)
{
	if (flag == EVENT_CANCEL)
		return;
	struct sbuf *sb = (struct sbuf *)p;
	const char *sp = "";
	struct g_geom *gp;
	LIST_FOREACH(gp, &g_disk_class.geom, geom) {
		sbuf_printf(sb, "%s%s", sp, gp->name);
		sp = " ";
	}
	sbuf_finish(sb);
}

int sysctl_disks(SYSCTL_HANDLER_ARGS)
{
	(void)arg1;
	(void)arg2;
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	int error = g_waitfor_event(g_kern_disks, sb, M_WAITOK, nullptr);
	// The buffer is finished only when the event ran, so it is read only on success. The extra
	// byte is the terminating NUL.
	if (error == 0)
		error = SYSCTL_OUT(req, sbuf_data(sb), (size_t)sbuf_len(sb) + 1);
	sbuf_delete(sb);
	(void)oidp;
	return error;
}

} // namespace

SYSCTL_PROC(_kern, OID_AUTO, disks, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_disks, "A",
    "names of available disks");

DECLARE_GEOM_CLASS(g_disk_class, g_disk);

struct disk *disk_alloc(void)
{
	return (struct disk *)malloc(sizeof(struct disk), M_GEOM, M_WAITOK | M_ZERO);
}

// Returns before the disk appears in the graph. The record is passed as the event's reference,
// which lets disk_destroy cancel a creation that has not started.
void disk_create(struct disk *dp, int version)
{
	if (version != DISK_VERSION_00 && version != DISK_VERSION_01) {
		printf("WARNING: Attempt to add disk %s%d %s", dp->d_name, dp->d_unit,
		    " using incompatible ABI version of disk(9)\n");
		printf("WARNING: Ignoring disk %s%d\n", dp->d_name, dp->d_unit);
		return;
	}
	if (dp->d_devstat == nullptr)
		dp->d_devstat = devstat_new_entry(dp->d_name, (int)dp->d_unit, dp->d_sectorsize, DEVSTAT_ALL_SUPPORTED,
		    DEVSTAT_TYPE_DIRECT, DEVSTAT_PRIORITY_DISK);
	dp->d_geom = nullptr;
	g_post_event(g_disk_create, dp, M_WAITOK, dp, nullptr);
}

// Orphans the providers but keeps the record, which the driver must still hand to disk_destroy.
// Does nothing while the creation event is pending.
void disk_gone(struct disk *dp)
{
	struct g_geom *gp = dp->d_geom;
	if (gp == nullptr)
		return;
	struct g_provider *pp;
	LIST_FOREACH(pp, &gp->provider, provider)
		g_orphan_provider(pp, ENXIO);
}

void disk_destroy(struct disk *dp)
{
	// Cancelling comes first, so a pending creation can't run later on a freed record. The destroy
	// event is posted without a reference, so g_cancel_event can't remove it.
	g_cancel_event(dp);
	dp->d_destroyed = 1;
	if (dp->d_devstat != nullptr)
		devstat_remove_entry(dp->d_devstat);
	dp->d_devstat = nullptr;
	g_post_event(g_disk_destroy, dp, M_WAITOK, nullptr);
}

void disk_err(struct bio *bp, const char *what, int blkdone, int nl)
{
	if (bp->bio_dev != nullptr)
		printf("%s: %s ", devtoname(bp->bio_dev), what);
	else if (bp->bio_disk != nullptr)
		printf("%s%d: %s ", bp->bio_disk->d_name, bp->bio_disk->d_unit, what);
	else
		printf("disk??: %s ", what);
	switch (bp->bio_cmd) {
	case BIO_READ: printf("cmd=read "); break;
	case BIO_WRITE: printf("cmd=write "); break;
	case BIO_DELETE: printf("cmd=delete "); break;
	case BIO_GETATTR: printf("cmd=getattr "); break;
	default: printf("cmd=%x ", bp->bio_cmd); break;
	}
	int64_t sn = bp->bio_blkno;
	if (bp->bio_bcount <= 512) {
		printf("fsbn %jd%s", (intmax_t)sn, nl ? "\n" : "");
		return;
	}
	// A negative blkdone leaves out the failing block. With bio_blkno 100, a count of 4096 and
	// blkdone 3, the output is "fsbn 103 of 100-107".
	if (blkdone >= 0)
		printf("fsbn %jd of ", (intmax_t)(sn + blkdone));
	printf("%jd-%jd", (intmax_t)sn, (intmax_t)(sn + (bp->bio_bcount - 1) / 512));
	if (nl)
		printf("\n");
}
