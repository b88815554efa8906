// The BSD label class "BSD": the 276-byte label in the second sector (or at
// 512 or 64) of a provider, published as slices "%s%c" a to h; a write of
// the label area through a slice reconfigures the slices first.
#include "sys/geom/geom_slice.h"
#include "sys/geom/geom_ctl.h"

#include "sys/crypto/crypto.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/sbuf.h"
#include "sys/systm.h"

namespace {

// Finds a BSD label on a provider and publishes its partitions as slices. Tasting probes the
// possible label positions, keeps the raw label in the softc and hands it to g_bsd_modify, which
// checks a label and then sets the slices from it. Later changes arrive by a control verb, an
// ioctl on a slice's node or a write into the label area, and they meet in the same g_bsd_modify
// under the topology lock. Verbs and ioctls write back what g_bsd_labelbytes builds from the
// softc, so a new label has to be applied before its bytes are built.
constexpr int LABELSIZE = (int)sizeof(struct disklabel);

// State of one label geom, reached through the slicer's softc. ondisk, label and labelsum describe
// the same label and are replaced together once g_bsd_modify accepts a new one; labeloffset is
// settled while tasting and stays fixed.
struct g_bsd_softc {
	off_t labeloffset;
	// Byte position of this slice on the disk, as the class below reports it; g_bsd_modify
	// compares the raw partition's offset with it.
	off_t mbroffset;
	// Bytes taken off nonzero partition offsets; 0 when the label is used as it stands.
	off_t rawoffset;
	struct disklabel ondisk;
	u_char label[LABELSIZE];
	u_char labelsum[16];
};

g_taste_t g_bsd_taste;
g_ctl_req_t g_bsd_config;
g_dumpconf_t g_bsd_dumpconf;
g_ioctl_t g_bsd_ioctl;

struct g_class g_bsd_class = {
	"BSD", G_VERSION, g_bsd_taste, nullptr, g_bsd_config, nullptr, nullptr, nullptr,
	nullptr, nullptr, g_bsd_dumpconf, nullptr, nullptr, g_bsd_ioctl, {}, {},
};

void labelsum_of(struct g_bsd_softc *ms)
{
	struct md5_ctxt ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, ms->label, sizeof(ms->label));
	MD5Final(ms->labelsum, &ctx);
}

// Applies a raw label. The first pass has g_slice_config check the slices and can still refuse;
// the second sets them. The softc is updated last, so a refused label leaves the slices and ms as
// they were.
int g_bsd_modify(struct g_geom *gp, const u_char *label)
{
	g_topology_assert();
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	struct g_bsd_softc *ms = (struct g_bsd_softc *)gsp->softc;
	struct disklabel dl;
	int error = bsd_disklabel_le_dec(label, &dl, MAXPARTITIONS);
	if (error != 0)
		return error;
	struct g_provider *pp = LIST_FIRST(&gp->consumer)->provider;
	// The label's sector has to be a multiple of the provider's: over 512-byte sectors 2048
	// passes, while 256 and 768 are refused. A zero d_secsize fails the first test, which keeps it
	// out of the divisions below.
	if (dl.d_secsize < pp->sectorsize || dl.d_secsize % pp->sectorsize != 0)
		return EINVAL;
	off_t rawoffset = (off_t)dl.d_partitions[RAW_PART].p_offset * dl.d_secsize;
	// A raw partition exactly where the slice starts says the offsets count
	// from the disk's start, whatever else the label holds (fdisk adds a
	// whole-disk partition at 0, which then fits no slice and is left out).
	bool at_slice = rawoffset != 0 && rawoffset / dl.d_secsize == ms->mbroffset / dl.d_secsize;
	// When the raw partition does not start at the slice, a nonempty partition before it shows
	// that its offset is no common base. With the raw partition at sector 100 and another at 16,
	// rawoffset becomes 0.
	for (int i = 0; i < dl.d_npartitions && !at_slice; i++) {
		struct partition *ppp = &dl.d_partitions[i];
		if (ppp->p_size != 0 && (off_t)ppp->p_offset * dl.d_secsize < rawoffset)
			rawoffset = 0;
	}
	if (rawoffset != 0 && rawoffset / dl.d_secsize != ms->mbroffset / dl.d_secsize)
		printf("WARNING: Expected rawoffset %jd, found %jd\n", (intmax_t)(ms->mbroffset / dl.d_secsize),
		    (intmax_t)(rawoffset / dl.d_secsize));
	// Byte offset and length of entry i within the provider. With 512-byte sectors and rawoffset
	// 32256 (sector 63), an entry at sector 1087 gets offset 524288. An entry offset of 0 stays 0
	// instead of going negative.
	auto slot = [&](int i, off_t *o, off_t *l) {
		struct partition *ppp = &dl.d_partitions[i];
		*o = ppp->p_offset == 0 ? 0 : (off_t)ppp->p_offset * dl.d_secsize - rawoffset;
		*l = (off_t)ppp->p_size * dl.d_secsize;
	};
	for (int i = 0; i < dl.d_npartitions; i++) {
		off_t o, l;
		slot(i, &o, &l);
		error = g_slice_config(gp, (u_int)i, G_SLICE_CONFIG_CHECK, o, l, dl.d_secsize, "%s%c", gp->name, 'a' + i);
		if (error != 0)
			return error;
	}
	for (int i = 0; i < MAXPARTITIONS; i++) {
		off_t o, l;
		slot(i, &o, &l);
		// A slice past the provider's end would serve another's sectors.
		if (o < 0 || o + l > pp->mediasize)
			l = 0;
		g_slice_config(gp, (u_int)i, G_SLICE_CONFIG_SET, o, l, dl.d_secsize, "%s%c", gp->name, 'a' + i);
	}
	ms->ondisk = dl;
	// At tasting, label is ms->label itself, and memcpy must not get overlapping buffers.
	if (label != ms->label)
		memcpy(ms->label, label, LABELSIZE);
	ms->rawoffset = rawoffset;
	labelsum_of(ms);
	return 0;
}

// 64-bit sum of the first 63 words, at byte 504: the check of a label
// kept in the first sector.
void g_bsd_ledsum(u_char *buf)
{
	uint64_t sum = 0;
	// 63 words of 8 bytes end at byte 504, so the sum does not include its own place; overflow
	// wraps.
	for (int i = 0; i < 63; i++)
		sum += le64dec(buf + i * 8);
	le64enc(buf + 504, sum);
}

// The bytes that put the raw label on the medium: the sector holding the
// label offset, or the whole boot area with the label inside. Null (with
// the errno) when the sector cannot be read or the label is not inside
// the boot area.
u_char *g_bsd_labelbytes(struct g_geom *gp, const u_char *bootcode, off_t *offset, off_t *length, int *error)
{
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	struct g_bsd_softc *ms = (struct g_bsd_softc *)gsp->softc;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	u_char *buf;
	off_t at;
	// Without boot code the sector is read first, so the bytes around the label go back unchanged.
	// With the label at 512, 4096-byte sectors give offset 0 and at 512, while 512-byte sectors
	// give offset 512 and at 0.
	if (bootcode == nullptr) {
		off_t secsize = cp->provider->sectorsize;
		*offset = ms->labeloffset / secsize * secsize;
		*length = secsize;
		at = ms->labeloffset - *offset;
		if (at + LABELSIZE > secsize) {
			*error = EINVAL;
			return nullptr;
		}
		buf = (u_char *)g_read_data(cp, *offset, *length, error);
		if (buf == nullptr)
			return nullptr;
	} else {
		// A label past the boot area (sectors over 8 KiB) cannot go in it.
		if (ms->labeloffset + LABELSIZE > BBSIZE) {
			*error = EINVAL;
			return nullptr;
		}
		*offset = 0;
		*length = BBSIZE;
		at = ms->labeloffset;
		buf = (u_char *)malloc(BBSIZE, M_GEOM, M_WAITOK);
		memcpy(buf, bootcode, BBSIZE);
	}
	memcpy(buf + at, ms->label, LABELSIZE);
	// A label at 64 ends at byte 340, inside the summed words, so the sum has to follow the copy.
	// buf starts at the provider's byte 0 here in both cases.
	if (ms->labeloffset == 64)
		g_bsd_ledsum(buf);
	*error = 0;
	// The buffer is M_GEOM memory in both cases and now belongs to the caller.
	return buf;
}

void g_bsd_config(struct gctl_req *req, struct g_class *mp, const char *verb)
{
	g_topology_assert();
	struct g_geom *gp;
	struct g_slicer *gsp = g_slice_ctl_geom(req, mp, &gp);
	if (gsp == nullptr)
		return;
	struct g_bsd_softc *ms = (struct g_bsd_softc *)gsp->softc;
	bool label = verb != nullptr && strcmp(verb, "write label") == 0;
	bool bootcode = verb != nullptr && strcmp(verb, "write bootcode") == 0;
	// Answered before gctl_check_write, so a caller without the right to write can still ask.
	if (verb != nullptr && strcmp(verb, "read mbroffset") == 0) {
		gctl_set_param(req, "mbroffset", &ms->mbroffset, sizeof(ms->mbroffset));
		return;
	}
	if (!label && !bootcode) {
		gctl_error(req, "Unknown verb parameter");
		return;
	}
	if (gctl_check_write(req) != 0)
		return;
	const u_char *data = label ? (const u_char *)gctl_get_paraml(req, "label", LABELSIZE)
				   : (const u_char *)gctl_get_paraml(req, "bootcode", BBSIZE);
	if (data == nullptr)
		return;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	// On success these counts stay with the queued write and are given back after it; the failure
	// path below releases them itself.
	if (g_slice_hold(cp, 1, 1, 1) != 0) {
		gctl_error(req, "could not access consumer");
		return;
	}
	// A refused label and a failed write have no text of their own.
	int error = label ? g_bsd_modify(gp, data) : 0;
	off_t offset, length;
	u_char *buf = error == 0 ? g_bsd_labelbytes(gp, label ? nullptr : data, &offset, &length, &error) : nullptr;
	if (buf == nullptr) {
		g_slice_release(cp, -1, -1, -1);
		return;
	}
	gctl_write_after(req, cp, offset, buf, length, g_slice_release, 1, 1, 1, nullptr);
}

// The label ioctls of a partition's node. Applying and writing take the
// topology lock; the write itself goes without it, as a class below may
// answer it by an event.
int g_bsd_ioctl(struct g_provider *pp, u_long cmd, void *data, int fflag, struct thread *)
{
	struct g_geom *gp = pp->geom;
	uint32_t c = (uint32_t)cmd;
	if (c == DIOCGDINFO) {
		g_topology_lock();
		struct g_slicer *gsp = (struct g_slicer *)gp->softc;
		int error = gsp == nullptr ? ENXIO
					   : bsd_disklabel_le_dec(((struct g_bsd_softc *)gsp->softc)->label,
						 (struct disklabel *)data, MAXPARTITIONS);
		g_topology_unlock();
		return error;
	}
	// DIOCSDINFO changes the slices in memory, DIOCWDINFO also writes the label, and DIOCBSDBB
	// writes the boot area with the label found in it.
	if (c != DIOCSDINFO && c != DIOCWDINFO && c != DIOCBSDBB)
		return ENOIOCTL;
	if (!(fflag & FWRITE))
		return EPERM;
	u_char *boot = nullptr;
	// Zeroed because the encoder writes d_npartitions entries while the decoder reads all eight;
	// the rest then decode as size 0.
	u_char label[LABELSIZE] = {};
	if (c == DIOCBSDBB) {
		boot = (u_char *)malloc(BBSIZE, M_GEOM, M_WAITOK);
		// data holds a 32-bit user address here. The copy comes before the topology lock, as it
		// may fault and sleep.
		int error = copyin(*(uint32_t *)data, boot, BBSIZE);
		if (error != 0) {
			free(boot, M_GEOM);
			return error;
		}
	} else {
		struct disklabel *dl = (struct disklabel *)data;
		// Tested before encoding, because the count also sets how many bytes of label the encoder
		// sums.
		if (dl->d_npartitions > MAXPARTITIONS)
			return EINVAL;
		bsd_disklabel_le_enc(label, dl);
	}
	int giant = giant_drop();
	g_topology_lock();
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	int error = gsp == nullptr || cp == nullptr ? ENXIO : 0;
	if (error == 0 && boot != nullptr) {
		off_t at = ((struct g_bsd_softc *)gsp->softc)->labeloffset;
		error = at + LABELSIZE > BBSIZE ? EINVAL : g_bsd_modify(gp, boot + at);
	} else if (error == 0) {
		error = g_bsd_modify(gp, label);
	}
	u_char *buf = nullptr;
	off_t offset = 0, length = 0;
	if (error == 0 && c != DIOCSDINFO)
		buf = g_bsd_labelbytes(gp, boot, &offset, &length, &error);
	if (buf != nullptr) {
		// The node's open holds the consumer while the lock is down.
		g_topology_unlock();
		error = g_write_data(cp, offset, buf, length);
		g_topology_lock();
		free(buf, M_GEOM);
	}
	g_topology_unlock();
	giant_pickup(giant);
	free(boot, M_GEOM);
	return error;
}

// Probes one position. Reads cover whole sectors, so offset 512 on 4096-byte sectors reads sector
// 0 and looks at its byte 512. ms is left alone unless the label decodes, so the caller can go on
// to the next position.
int g_bsd_try(struct g_consumer *cp, int secsize, struct g_bsd_softc *ms, off_t offset)
{
	off_t secoff = offset / secsize * secsize;
	int error;
	u_char *buf = (u_char *)g_read_data(cp, secoff, secsize, &error);
	if (buf == nullptr)
		return ENOENT;
	off_t in = offset - secoff;
	if (in + LABELSIZE > secsize) {
		free(buf, M_GEOM);
		return ENOENT;
	}
	struct disklabel dl;
	error = bsd_disklabel_le_dec(buf + in, &dl, MAXPARTITIONS);
	if (error == 0) {
		memcpy(ms->label, buf + in, LABELSIZE);
		ms->labeloffset = offset;
	}
	free(buf, M_GEOM);
	return error;
}

int g_bsd_start(struct bio *bp)
{
	struct g_geom *gp = bp->bio_to->geom;
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	struct g_bsd_softc *ms = (struct g_bsd_softc *)gsp->softc;
	// The sum given out here is what g_bsd_taste asks for when it tastes one of these slices.
	if (bp->bio_cmd == BIO_GETATTR && g_handleattr(bp, "BSD::labelsum", ms->labelsum, sizeof(ms->labelsum)))
		return 1;
	return 0;
}

void g_bsd_hotwrite(void *arg, int flag)
{
	struct bio *bp = (struct bio *)arg;
	if (flag == EVENT_CANCEL) {
		g_io_deliver(bp, ENXIO);
		return;
	}
	struct g_geom *gp = bp->bio_to->geom;
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	// The geom may have been taken down while the event waited.
	if (gsp == nullptr) {
		g_io_deliver(bp, ENXIO);
		return;
	}
	struct g_slice *gsl = &gsp->slices[bp->bio_to->index];
	struct g_bsd_softc *ms = (struct g_bsd_softc *)gsp->softc;
	// Place of the label inside the written data. With the label at 512 and the slice at 0, a
	// write of 8192 bytes from 0 gives 512 and passes; one from 1024 gives -512 and is refused, as
	// is one that ends inside the label.
	off_t at = ms->labeloffset - (bp->bio_offset + gsl->offset);
	if (at < 0 || at + LABELSIZE > bp->bio_length) {
		g_io_deliver(bp, EPERM);
		return;
	}
	if (g_bsd_modify(gp, (const u_char *)bp->bio_data + at) != 0) {
		g_io_deliver(bp, EPERM);
		return;
	}
	g_slice_finish_hot(bp);
}

void g_bsd_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *cp,
    struct g_provider *pp)
{
	g_slice_dumpconf(sb, indent, gp, cp, pp);
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	if (gsp == nullptr)
		return;
	struct g_bsd_softc *ms = (struct g_bsd_softc *)gsp->softc;
	if (pp != nullptr) {
		g_slice_dumptype(sb, indent, ms->ondisk.d_partitions[pp->index].p_fstype);
	} else if (cp == nullptr && indent != nullptr) {
		sbuf_printf(sb, "%s<labeloffset>%jd</labeloffset>\n", indent, (intmax_t)ms->labeloffset);
		sbuf_printf(sb, "%s<rawoffset>%jd</rawoffset>\n", indent, (intmax_t)ms->rawoffset);
		sbuf_printf(sb, "%s<mbroffset>%jd</mbroffset>\n", indent, (intmax_t)ms->mbroffset);
	}
}

struct g_geom *g_bsd_taste(struct g_class *mp, struct g_provider *pp, int flags)
{
	g_topology_assert();
	if (flags == G_TF_TRANSPARENT)
		return nullptr;
	struct g_consumer *cp;
	struct g_bsd_softc *ms;
	struct g_geom *gp = g_slice_new(mp, MAXPARTITIONS, pp, &cp, &ms, sizeof(*ms), g_bsd_start);
	if (gp == nullptr)
		return nullptr;
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	int error = ENOENT;
	do {
		int type;
		// A normal taste goes on for type 165 alone; other flags let different types through. The
		// offset has to be in ms before g_bsd_modify runs.
		if (g_getattr("MBR::type", cp, &type) == 0) {
			if (type != 165 && flags == G_TF_NORMAL)
				break;
			if (g_getattr("MBR::offset", cp, &ms->mbroffset) != 0)
				break;
		}
		if (g_getattr("PC98::type", cp, &type) == 0) {
			if (type != 0xc494 && flags == G_TF_NORMAL)
				break;
			if (g_getattr("PC98::offset", cp, &ms->mbroffset) != 0)
				break;
		}
		int secsize = (int)cp->provider->sectorsize;
		if (secsize < 512)
			break;
		// With 4096-byte sectors the order is 4096, 512, 64; with 512-byte sectors the second
		// probe would repeat the first and is skipped.
		error = g_bsd_try(cp, secsize, ms, secsize);
		if (error != 0 && secsize != 512)
			error = g_bsd_try(cp, secsize, ms, 512);
		if (error != 0)
			error = g_bsd_try(cp, secsize, ms, 64);
		if (error != 0)
			break;
		labelsum_of(ms);
		u_char below[16];
		// A slice that starts at offset 0 shows the same label again. An equal sum from below
		// means the label is already in use, and stopping here keeps slices from nesting without
		// end.
		if (g_getattr("BSD::labelsum", cp, &below) == 0 && memcmp(below, ms->labelsum, 16) == 0)
			break;
		g_bsd_modify(gp, ms->label);
	} while (0);
	g_access(cp, -1, 0, 0);
	// Reached from the early exits as well as after a refused label; in these cases no slice
	// exists and the geom is taken down.
	if (gsp->nprovider == 0) {
		g_slice_spoiled(cp);
		return nullptr;
	}
	// Reads of the label area go through, deletes are refused and writes are handed to
	// g_bsd_hotwrite.
	g_slice_conf_hot(gp, 0, ms->labeloffset, LABELSIZE, G_SLICE_HOT_ALLOW, G_SLICE_HOT_DENY, G_SLICE_HOT_CALL);
	gsp->hot = g_bsd_hotwrite;
	return gp;
}

} // namespace

// One 16-byte entry at fixed offsets; bsd_partition_le_enc has to mirror this layout.
void bsd_partition_le_dec(const u_char *ptr, struct partition *d)
{
	d->p_size = le32dec(ptr + 0);
	d->p_offset = le32dec(ptr + 4);
	d->p_fsize = le32dec(ptr + 8);
	d->p_fstype = ptr[12];
	d->p_frag = ptr[13];
	d->p_cpg = le16dec(ptr + 14);
}

void bsd_partition_le_enc(u_char *ptr, const struct partition *d)
{
	le32enc(ptr + 0, d->p_size);
	le32enc(ptr + 4, d->p_offset);
	le32enc(ptr + 8, d->p_fsize);
	ptr[12] = d->p_fstype;
	ptr[13] = d->p_frag;
	le16enc(ptr + 14, d->p_cpg);
}

// d is filled in before the checks, so after EINVAL it holds unchecked values.
int bsd_disklabel_le_dec(const u_char *ptr, struct disklabel *d, int maxpart)
{
	// The header is little-endian on the medium, as this machine is; the
	// entries go one by one, all eight whatever the count says.
	memcpy(d, ptr, offsetof(struct disklabel, d_partitions));
	for (int i = 0; i < MAXPARTITIONS; i++)
		bsd_partition_le_dec(ptr + offsetof(struct disklabel, d_partitions) + 16 * i, &d->d_partitions[i]);
	if (d->d_magic != DISKMAGIC || d->d_magic2 != DISKMAGIC)
		return EINVAL;
	// Tested before the sum, since the count decides how far that loop reads.
	if (d->d_npartitions > maxpart)
		return EINVAL;
	uint16_t sum = 0;
	// The stored checksum is among the words: if the others XOR to 0x1234 and 0x1234 is stored,
	// the total is 0.
	for (int i = 0; i < disklabel_sum_bytes(d->d_npartitions); i += 2)
		sum ^= le16dec(ptr + i);
	return sum == 0 ? 0 : EINVAL;
}

void bsd_disklabel_le_enc(u_char *ptr, const struct disklabel *d)
{
	memcpy(ptr, d, offsetof(struct disklabel, d_partitions));
	for (int i = 0; i < d->d_npartitions && i < MAXPARTITIONS; i++)
		bsd_partition_le_enc(ptr + offsetof(struct disklabel, d_partitions) + 16 * i, &d->d_partitions[i]);
	// Cleared first, so that an old checksum copied with the header does not enter the new one.
	le16enc(ptr + 136, 0);
	uint16_t sum = 0;
	for (int i = 0; i < disklabel_sum_bytes(d->d_npartitions); i += 2)
		sum ^= le16dec(ptr + i);
	le16enc(ptr + 136, sum);
}

DECLARE_GEOM_CLASS(g_bsd_class, g_bsd);
