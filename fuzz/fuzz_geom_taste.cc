// First sectors tasted by the partitioning classes: each input is the
// start of a disk (an MBR, extended boot records, BSD labels where the
// input puts them) behind a test disk driver; once the graph has tasted it,
// every slice must lie inside the provider below it. A crash, a sanitizer
// report, a slice outside its provider or a taste that never ends (the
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
#include "sys/geom/geom.h"
#include "sys/geom/geom_ctl.h"
#include "sys/geom/geom_disk.h"
#include "sys/geom/geom_slice.h"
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

// Every slicer's slices against the provider it sits on.
void fz_check(void *, int flag)
{
	if (flag == EV_CANCEL)
		return;
	struct g_class *mp;
	LIST_FOREACH(mp, &g_classes, class_list) {
		if (strcmp(mp->name, "MBR") != 0 && strcmp(mp->name, "MBREXT") != 0 && strcmp(mp->name, "BSD") != 0)
			continue;
		struct g_geom *gp;
		LIST_FOREACH(gp, &mp->geom, geom) {
			struct g_slicer *gsp = (struct g_slicer *)gp->softc;
			struct g_consumer *cp = LIST_FIRST(&gp->consumer);
			if (gsp == nullptr || cp == nullptr || cp->provider == nullptr || (gp->flags & G_GEOM_WITHER))
				continue;
			for (u_int i = 0; i < gsp->nslice; i++) {
				struct g_slice *s = &gsp->slices[i];
				if (s->provider == nullptr)
					continue;
				if (s->offset < 0 || s->length < 0 || s->offset + s->length > cp->provider->mediasize)
					panic("fuzz_geom_taste: %s at %jd+%jd outside %s of %jd", s->provider->name,
					    (intmax_t)s->offset, (intmax_t)s->length, cp->provider->name,
					    (intmax_t)cp->provider->mediasize);
			}
		}
	}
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
	g_waitfor_event(fz_check, nullptr, M_WAITOK, nullptr);
	char name[16];
	snprintf(name, sizeof(name), "fz%u", dp->d_unit);
	if (size > 512 + 276) {
		const uint8_t *sec0 = data + size - 512 - 276, *label = data + size - 276;
		char slice[20];
		fz_verb("MBR", name, "write MBR", "data", sec0, 512);
		fz_settle();
		g_waitfor_event(fz_check, nullptr, M_WAITOK, nullptr);
		fz_verb("BSD", name, "write label", "label", label, 276);
		for (int i = 1; i <= 4; i++) {
			snprintf(slice, sizeof(slice), "%ss%d", name, i);
			fz_verb("BSD", slice, "write label", "label", label, 276);
		}
		fz_settle();
		g_waitfor_event(fz_check, nullptr, M_WAITOK, nullptr);
	}
	disk_gone(dp);
	disk_destroy(dp);
	fz_settle();
	fz_look_dev(name);
	return 0;
}
