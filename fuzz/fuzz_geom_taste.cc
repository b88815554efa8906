// First sectors tasted by the partitioning classes: each input is the
// start of a disk (an MBR, extended boot records, BSD labels where the
// input puts them) behind a test disk driver; once the graph has tasted it,
// every slice should lie inside the provider below it. One may not: a new
// sector 0 may shrink a closed slice in place, and a label tasted on it
// keeps its partitions. What must hold is that no I/O through such a
// partition reaches past its slice's end: each is read and written where it
// passes that end, and the read must fail or come back short, the write
// must fail and the disk stay as it was outside the slice. A crash, a
// sanitizer report, I/O past a slice's end or a taste that never ends (the
// fuzzer's time-out) is a finding. The input's last bytes are then what a
// program writes through geom.ctl: a new sector 0 by the MBR class's
// "write MBR" and a new label by the BSD class's "write label" on every
// geom that could hold one; the slices are checked again once the graph
// has tasted what changed. The disk is then taken away again, and its name
// looked up in /dev as a program would: a destroyed device's record leaves
// the device list only at a /dev mount's next look, and this kernel has no
// other program to look (tens of thousands of inputs later the records had
// filled the kernel's memory, and an allocation then waited for ever).
//
// Input: the disk's first bytes (at most 64 KiB of a 4 MiB disk); of an
// input longer than 788 bytes the last 512 + 276 are also the verbs' data.
#include "sys/conf.h"
#include "sys/fcntl.h"
#include "sys/geom/geom.h"
#include "sys/geom/geom_ctl.h"
#include "sys/geom/geom_disk.h"
#include "sys/geom/geom_slice.h"
#include "sys/ioflag.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

constexpr size_t DISK_BYTES = 4 << 20;
constexpr size_t MAX_INPUT = 64 << 10;
char *media;
int unit;

void fz_strategy(struct bio *bp)
{
	if (bp->bio_cmd == BIO_READ)
		memcpy(bp->bio_data, media + bp->bio_offset, bp->bio_bcount);
	else if (bp->bio_cmd == BIO_WRITE)
		memcpy(media + bp->bio_offset, bp->bio_data, bp->bio_bcount);
	bp->bio_resid = 0;
	biodone(bp);
}

// A partition that passes the end of the provider below it.
struct fz_stale {
	char name[32];
	off_t start, length; // on the provider below
	off_t below_start, below_size; // that provider, on the disk
};
constexpr int MAX_STALE = 8;
fz_stale stale[MAX_STALE];
int nstale;

bool fz_is_slicer(struct g_geom *gp)
{
	const char *n = gp->class_->name;
	return strcmp(n, "MBR") == 0 || strcmp(n, "MBREXT") == 0 || strcmp(n, "BSD") == 0;
}

// Where a provider starts on the disk, through the slicers above it.
off_t fz_disk_offset(struct g_provider *pp)
{
	off_t off = 0;
	for (int depth = 0; pp != nullptr && depth < 8 && fz_is_slicer(pp->geom); depth++) {
		struct g_slicer *gsp = (struct g_slicer *)pp->geom->softc;
		struct g_consumer *cp = LIST_FIRST(&pp->geom->consumer);
		if (gsp == nullptr || cp == nullptr || pp->index >= gsp->nslice)
			break;
		off += gsp->slices[pp->index].offset;
		pp = cp->provider;
	}
	return off;
}

// Every slicer's slices against the provider it sits on.
void fz_check(void *, int flag)
{
	if (flag == EVENT_CANCEL)
		return;
	nstale = 0;
	struct g_class *mp;
	LIST_FOREACH(mp, &g_classes, class_list) {
		struct g_geom *gp;
		LIST_FOREACH(gp, &mp->geom, geom) {
			if (!fz_is_slicer(gp))
				break;
			struct g_slicer *gsp = (struct g_slicer *)gp->softc;
			struct g_consumer *cp = LIST_FIRST(&gp->consumer);
			if (gsp == nullptr || cp == nullptr || cp->provider == nullptr || (gp->flags & GEOM_WITHER))
				continue;
			for (u_int i = 0; i < gsp->nslice; i++) {
				struct g_slice *s = &gsp->slices[i];
				if (s->provider == nullptr)
					continue;
				if (s->offset < 0 || s->length < 0)
					panic("fuzz_geom_taste: %s at %jd+%jd", s->provider->name, (intmax_t)s->offset,
					    (intmax_t)s->length);
				if (s->offset + s->length <= cp->provider->mediasize || nstale == MAX_STALE)
					continue;
				fz_stale *st = &stale[nstale++];
				strlcpy(st->name, s->provider->name, sizeof(st->name));
				st->start = s->offset;
				st->length = s->length;
				st->below_start = fz_disk_offset(cp->provider);
				st->below_size = cp->provider->mediasize;
			}
		}
	}
}

// Bytes moved by one read or write on a device node, 0 on an error.
int fz_devio(struct cdevsw *csw, struct cdev *dev, enum uio_rw rw, char *buf, int len, off_t at)
{
	struct iovec iov = {buf, (uint32_t)len};
	struct uio uio = {&iov, 1, at, len, UIO_SYSSPACE, rw, curthread};
	auto op = rw == UIO_READ ? csw->d_read : csw->d_write;
	if (op == nullptr || op(dev, &uio, 0) != 0)
		return 0;
	return len - uio.uio_resid;
}

// Reads and writes a partition where it passes its slice's end, through
// its device node as a program would.
void fz_probe(const fz_stale *st, char *snapshot)
{
	off_t at = st->start >= st->below_size ? 0 : roundup2(st->below_size - st->start, 512);
	if (at >= st->length)
		return;
	char path[48];
	snprintf(path, sizeof(path), "/dev/%s", st->name);
	struct thread *td = curthread;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, path, td);
	int flags = FREAD | FWRITE;
	if (vn_open(&nd, &flags, 0, -1) != 0)
		return;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *vp = nd.ni_vp;
	VOP_UNLOCK(vp, 0, td);
	struct cdev *dev;
	struct cdevsw *csw = devvn_refthread(vp, &dev);
	if (csw != nullptr) {
		char buf[512];
		int moved = fz_devio(csw, dev, UIO_READ, buf, sizeof(buf), at);
		if (moved > 0)
			panic("fuzz_geom_taste: read %d bytes of %s at %jd past its slice's end", moved, st->name,
			    (intmax_t)at);
		memcpy(snapshot, media, DISK_BYTES);
		memset(buf, 0xa5, sizeof(buf));
		moved = fz_devio(csw, dev, UIO_WRITE, buf, sizeof(buf), at);
		if (moved > 0)
			panic("fuzz_geom_taste: wrote %d bytes of %s at %jd past its slice's end", moved, st->name,
			    (intmax_t)at);
		dev_relthread(dev);
	}
	vn_close(vp, flags, td->td_ucred, td);
	off_t lo = st->below_start, hi = st->below_start + st->below_size;
	for (off_t i = 0; i < (off_t)DISK_BYTES; i++)
		if ((i < lo || i >= hi) && media[i] != snapshot[i])
			panic("fuzz_geom_taste: a write to %s changed byte %jd outside its slice", st->name,
			    (intmax_t)i);
}

// Checks the graph and probes what passes its slice's end.
void fz_verify()
{
	g_waitfor_event(fz_check, nullptr, M_WAITOK, nullptr);
	int n = nstale;
	if (n == 0)
		return;
	fz_stale copy[MAX_STALE];
	memcpy(copy, stale, sizeof(copy));
	char *snapshot = (char *)malloc(DISK_BYTES, M_TEMP, M_WAITOK);
	for (int i = 0; i < n; i++)
		fz_probe(&copy[i], snapshot);
	free(snapshot, M_TEMP);
}

void fz_settle()
{
	// Tasting posts more tasting: wait until the queue stays empty.
	for (int i = 0; i < 4; i++) {
		g_waitidle();
		pause("fzgeom", 1);
	}
}

void fz_arg(struct gctl_req_arg *a, const char *name, const void *value, int len, int flag)
{
	a->nlen = (uint32_t)strlen(name) + 1;
	a->name = (char *)name;
	a->flag = flag | GCTL_PARAM_RD | GCTL_PARAM_NAMEKERNEL | GCTL_PARAM_VALUEKERNEL;
	a->len = len;
	a->kvalue = (void *)value;
}

// One verb as geom.ctl hands it to the class, by a caller allowed to write.
void fz_verb(const char *cls, const char *geom, const char *verb, const char *name, const void *data, int len)
{
	struct gctl_req_arg args[4] = {};
	fz_arg(&args[0], "class", cls, (int)strlen(cls) + 1, GCTL_PARAM_ASCII);
	fz_arg(&args[1], "geom", geom, (int)strlen(geom) + 1, GCTL_PARAM_ASCII);
	fz_arg(&args[2], "verb", verb, (int)strlen(verb) + 1, GCTL_PARAM_ASCII);
	fz_arg(&args[3], name, data, len, 0);
	struct gctl_req req = {};
	req.narg = 4;
	req.arg = args;
	req.serror = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	gctl_dispatch(&req);
	sbuf_delete(req.serror);
}

// A lookup in /dev, which brings the mount's entries up to date.
void fz_look_dev(const char *name)
{
	char path[32];
	snprintf(path, sizeof(path), "/dev/%s", name);
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, path, curthread);
	if (namei(&nd) == 0) {
		NDFREE(&nd, NDFREE_PATHBUFONLY);
		vrele(nd.ni_vp);
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size > MAX_INPUT)
		size = MAX_INPUT;
	if (media == nullptr)
		media = (char *)malloc(DISK_BYTES, M_TEMP, M_WAITOK);
	bzero(media, DISK_BYTES);
	memcpy(media, data, size);
	struct disk *dp = disk_alloc();
	dp->d_name = "fz";
	dp->d_unit = (uint32_t)unit++;
	dp->d_strategy = fz_strategy;
	dp->d_sectorsize = 512;
	dp->d_mediasize = DISK_BYTES;
	dp->d_maxsize = 65536;
	disk_create(dp, DISK_VERSION);
	fz_settle();
	fz_verify();
	char name[16];
	snprintf(name, sizeof(name), "fz%u", dp->d_unit);
	if (size > 512 + 276) {
		const uint8_t *sec0 = data + size - 512 - 276, *label = data + size - 276;
		char slice[20];
		fz_verb("MBR", name, "write MBR", "data", sec0, 512);
		fz_settle();
		fz_verify();
		fz_verb("BSD", name, "write label", "label", label, 276);
		for (int i = 1; i <= 4; i++) {
			snprintf(slice, sizeof(slice), "%ss%d", name, i);
			fz_verb("BSD", slice, "write label", "label", label, 276);
		}
		fz_settle();
		fz_verify();
	}
	disk_gone(dp);
	disk_destroy(dp);
	fz_settle();
	fz_look_dev(name);
	return 0;
}
