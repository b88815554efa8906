// The MBR classes: "MBR" publishes the four primary entries of sector 0 as
// slices "%ss%d"; "MBREXT" walks the chain of extended boot records inside
// an extended slice and publishes its logical partitions from s5 on.
#include "sys/geom/geom_slice.h"

#include "sys/geom/geom_ctl.h"

#include "sys/crypto/crypto.h"
#include "sys/disk.h"
#include "sys/diskmbr.h"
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

// Turns partition tables into slices of a slicer geom. A taste creates the geom with a read hold,
// drops the topology lock to read sectors, configures the slices it finds and ends in taste_end,
// which gives the hold back and dismantles an empty geom. MBR tables can also be replaced later,
// by control verb or ioctl; both go through g_mbr_modify, so a table that is refused does not
// reach the disk. The extended class attaches to slices of the MBR class and learns their type by
// attribute.
constexpr int NDOSEXTPART = 32;
// The chain has no bound of its own; records past this many are not read.
constexpr int MBREXT_MAX_RECORDS = 1024;

// Lives as the slicer's softc. sectorsize is set by the taste before g_mbr_modify first runs,
// which scales table entries by it; sec0 and slicesum describe the table last accepted.
struct g_mbr_softc {
	int type[NDOSPART];
	u_int sectorsize;
	u_char sec0[512];
	u_char slicesum[16];
};

struct g_mbrext_softc {
	int type[NDOSEXTPART];
};

// The two tables that mean "a BSD label on the whole disk, not sliced".
const uint8_t historical_bogus_partition_table[64] = {
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0x80, 0, 1, 0, 0xa5, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0x50, 0xc3, 0, 0,
};
const uint8_t historical_bogus_partition_table_fixed[64] = {
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0x80, 0, 1, 0, 0xa5, 0xfe, 0xff, 0xff, 0, 0, 0, 0, 0x50, 0xc3, 0, 0,
};

g_taste_t g_mbr_taste;
g_ctl_req_t g_mbr_config;
g_dumpconf_t g_mbr_dumpconf;
g_ioctl_t g_mbr_ioctl;
g_taste_t g_mbrext_taste;
g_dumpconf_t g_mbrext_dumpconf;

struct g_class g_mbr_class = {
	"MBR", G_VERSION, g_mbr_taste, nullptr, g_mbr_config, nullptr, nullptr, nullptr,
	nullptr, nullptr, g_mbr_dumpconf, nullptr, nullptr, g_mbr_ioctl, {}, {},
};

struct g_class g_mbrext_class = {
	"MBREXT", G_VERSION, g_mbrext_taste, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, g_mbrext_dumpconf, nullptr, nullptr, nullptr, {}, {},
};

void md5_of(const u_char *p, size_t n, u_char out[16])
{
	struct md5_ctxt ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, p, n);
	MD5Final(out, &ctx);
}

bool bad_signature(const u_char *sec)
{
	return sec[DOSMAGICOFFSET] != 0x55 || sec[DOSMAGICOFFSET + 1] != 0xaa;
}

// Applies a table in two passes: the first checks all entries, the second sets them, so a conflict
// in the last entry leaves the earlier slices untouched. The topology lock held throughout keeps
// the answers of the first pass true. Also returns EBUSY for a sector that is not a usable table.
int g_mbr_modify(struct g_geom *gp, struct g_mbr_softc *ms, const u_char *sec0)
{
	g_topology_assert();
	if (bad_signature(sec0))
		return EBUSY;
	struct dos_partition ndp[NDOSPART];
	for (int i = 0; i < NDOSPART; i++)
		dos_partition_dec(sec0 + DOSPARTOFF + i * 16, &ndp[i]);
	if (memcmp(sec0 + DOSPARTOFF, historical_bogus_partition_table, 64) == 0 ||
	    memcmp(sec0 + DOSPARTOFF, historical_bogus_partition_table_fixed, 64) == 0)
		return EBUSY;
	off_t l[NDOSPART], o[NDOSPART];
	off_t mediasize = LIST_FIRST(&gp->consumer)->provider->mediasize;
	for (int i = 0; i < NDOSPART; i++) {
		struct dos_partition *dp = &ndp[i];
		// The cast comes first because a 32-bit sector number times the sector size can exceed 32
		// bits: start 8388608 at 512 bytes is 4294967296.
		o[i] = (off_t)dp->dp_start * ms->sectorsize;
		// Length 0 means no slice, and setting it removes an existing one. Entries with an odd
		// flag, type 0 or the protective type end up so.
		l[i] = (dp->dp_flag == 0 || dp->dp_flag == 0x80) && dp->dp_typ != 0 && dp->dp_typ != DOSPTYP_PMBR
		    ? (off_t)dp->dp_size * ms->sectorsize : 0;
		// A slice past the provider's end would serve sectors it has not.
		if (o[i] + l[i] > mediasize)
			l[i] = 0;
		int error = g_slice_config(gp, (u_int)i, G_SLICE_CONFIG_CHECK, o[i], l[i], ms->sectorsize, "%ss%d",
		    gp->name, 1 + i);
		if (error != 0)
			return error;
	}
	for (int i = 0; i < NDOSPART; i++) {
		ms->type[i] = ndp[i].dp_typ;
		g_slice_config(gp, (u_int)i, G_SLICE_CONFIG_SET, o[i], l[i], ms->sectorsize, "%ss%d", gp->name, 1 + i);
	}
	memcpy(ms->sec0, sec0, 512);
	md5_of(ms->sec0, 512, ms->slicesum);
	return 0;
}

// The write of a new sector 0 (and whatever follows it) from the verb.
void g_mbr_config(struct gctl_req *req, struct g_class *mp, const char *verb)
{
	g_topology_assert();
	struct g_geom *gp;
	struct g_slicer *gsp = g_slice_ctl_geom(req, mp, &gp);
	if (gsp == nullptr)
		return;
	if (verb == nullptr || strcmp(verb, "write MBR") != 0) {
		gctl_error(req, "Unknown verb");
		return;
	}
	if (gctl_check_write(req) != 0)
		return;
	int len;
	u_char *data = (u_char *)gctl_get_param(req, "data", &len);
	if (data == nullptr)
		return;
	if (len < 512 || (len % 512) != 0) {
		gctl_error(req, "Wrong request length");
		return;
	}
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	int took = 0;
	// If the consumer is already open for writing, no count is taken, and took stays 0 so that
	// none is given back.
	if (cp->acc_w == 0) {
		if (g_slice_hold(cp, 0, 1, 0) != 0) {
			gctl_error(req, "conflict with open slices");
			return;
		}
		took = 1;
	}
	if (g_mbr_modify(gp, (struct g_mbr_softc *)gsp->softc, data) != 0) {
		if (took)
			g_slice_release(cp, 0, -1, 0);
		gctl_error(req, "conflict with open slices");
		return;
	}
	// The write gets its own copy, separate from the request's parameter.
	u_char *copy = (u_char *)malloc((size_t)len, M_GEOM, M_WAITOK);
	memcpy(copy, data, (size_t)len);
	gctl_write_after(req, cp, 0, copy, len, g_slice_release, 0, took, 0, "sector zero write failed");
}

// Replaces the table with the 512 bytes at data. ENOIOCTL says the command is not for this class;
// the descriptor must be open for writing.
int g_mbr_ioctl(struct g_provider *pp, u_long cmd, void *data, int fflag, struct thread *)
{
	// Only the low 32 bits of the command are compared, so the upper half of a wider u_long does
	// not matter.
	if ((uint32_t)cmd != DIOCSMBR)
		return ENOIOCTL;
	if (!(fflag & FWRITE))
		return EPERM;
	// Giant is put down before waiting for the topology lock and picked up again once that lock is
	// released.
	int giant = giant_drop();
	g_topology_lock();
	struct g_geom *gp = pp->geom;
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	struct g_consumer *cp = LIST_FIRST(&gp->consumer);
	int error = gsp == nullptr || cp == nullptr ? ENXIO : 0;
	int took = 0;
	if (error == 0 && cp->acc_w == 0) {
		error = g_slice_hold(cp, 0, 1, 0);
		took = error == 0;
	}
	if (error == 0)
		error = g_mbr_modify(gp, (struct g_mbr_softc *)gsp->softc, (const u_char *)data);
	if (error == 0) {
		// A class below may answer the write by an event, which needs
		// the topology lock; the counts held keep the consumer.
		g_topology_unlock();
		error = g_write_data(cp, 0, data, 512);
		g_topology_lock();
	}
	if (took)
		g_slice_release(cp, 0, -1, 0);
	g_topology_unlock();
	giant_pickup(giant);
	return error;
}

// The slicer's hook for attributes: 1 means the request was answered here, 0 lets the slicer carry
// on, in the end passing it to the provider below.
int g_mbr_start(struct bio *bp)
{
	struct g_provider *pp = bp->bio_to;
	struct g_slicer *gsp = (struct g_slicer *)pp->geom->softc;
	struct g_mbr_softc *mp = (struct g_mbr_softc *)gsp->softc;
	if (bp->bio_cmd != BIO_GETATTR)
		return 0;
	if (g_handleattr_int(bp, "MBR::type", mp->type[pp->index]))
		return 1;
	if (g_handleattr_off_t(bp, "MBR::offset", gsp->slices[pp->index].offset))
		return 1;
	// g_mbr_taste asks for this sum to recognise a table that has already been sliced further
	// down.
	if (g_handleattr(bp, "MBR::slicesum", mp->slicesum, sizeof(mp->slicesum)))
		return 1;
	return 0;
}

void g_mbr_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *cp,
    struct g_provider *pp)
{
	g_slice_dumpconf(sb, indent, gp, cp, pp);
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	if (gsp == nullptr || pp == nullptr)
		return;
	g_slice_dumptype(sb, indent, ((struct g_mbr_softc *)gsp->softc)->type[pp->index]);
}

void g_mbrext_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *cp,
    struct g_provider *pp)
{
	g_slice_dumpconf(sb, indent, gp, cp, pp);
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	if (gsp == nullptr || pp == nullptr)
		return;
	g_slice_dumptype(sb, indent, ((struct g_mbrext_softc *)gsp->softc)->type[pp->index]);
}

// Closes the taste's read hold; a geom that found nothing dismantles.
struct g_geom *taste_end(struct g_geom *gp, struct g_consumer *cp)
{
	g_topology_assert();
	g_access(cp, -1, 0, 0);
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	if (gsp == nullptr || gsp->nprovider == 0) {
		if (gsp != nullptr)
			g_slice_spoiled(cp);
		return nullptr;
	}
	return gp;
}

struct g_geom *g_mbr_taste(struct g_class *mp, struct g_provider *pp, int)
{
	g_topology_assert();
	// Keeps the class from tasting its own slices.
	if (pp->geom->class_ == mp)
		return nullptr;
	struct g_consumer *cp;
	struct g_mbr_softc *ms;
	struct g_geom *gp = g_slice_new(mp, NDOSPART, pp, &cp, &ms, sizeof(*ms), g_mbr_start);
	if (gp == nullptr)
		return nullptr;
	// The reads below sleep until the queue processes answer, so the topology lock is not held
	// across them.
	g_topology_unlock();
	u_char *buf = nullptr;
	u_char hash[16];
	bool same = false;
	do {
		// Sector 0 must hold a whole 512-byte record; smaller sectors end the taste with no buffer
		// and therefore no slices.
		if (cp->provider->sectorsize < 512)
			break;
		ms->sectorsize = cp->provider->sectorsize;
		int error;
		buf = (u_char *)g_read_data(cp, 0, ms->sectorsize, &error);
		if (buf == nullptr)
			break;
		md5_of(buf, 512, hash);
		u_char below[16];
		// A provider that starts at the same place as the disk reads the same sector 0. Equal sums
		// show that an MBR geom below has already published this table, and publishing it again
		// would nest the slices without end.
		same = g_getattr("MBR::slicesum", cp, &below) == 0 && memcmp(below, hash, 16) == 0;
	} while (0);
	g_topology_lock();
	if (buf != nullptr && !same)
		g_mbr_modify(gp, ms, buf);
	free(buf, M_GEOM);
	return taste_end(gp, cp);
}

// Tastes slices of the MBR class alone, then walks the chain from the first sector of the extended
// slice. A bad record ends the walk but keeps the partitions found before it.
struct g_geom *g_mbrext_taste(struct g_class *mp, struct g_provider *pp, int)
{
	g_topology_assert();
	if (strcmp(pp->geom->class_->name, "MBR") != 0)
		return nullptr;
	struct g_consumer *cp;
	struct g_mbrext_softc *ms;
	struct g_geom *gp = g_slice_new(mp, NDOSEXTPART, pp, &cp, &ms, sizeof(*ms), nullptr);
	if (gp == nullptr)
		return nullptr;
	// The hook reads the state through the slicer; set it after creation.
	((struct g_slicer *)gp->softc)->start = [](struct bio *bp) -> int {
		struct g_provider *p = bp->bio_to;
		struct g_slicer *s = (struct g_slicer *)p->geom->softc;
		struct g_mbrext_softc *m = (struct g_mbrext_softc *)s->softc;
		return bp->bio_cmd == BIO_GETATTR && g_handleattr_int(bp, "MBR::type", m->type[p->index]);
	};
	g_topology_unlock();
	off_t off = 0;
	int slice = 0;
	do {
		int type;
		// Fails for a provider that does not answer the attribute, and stops for slices of other
		// than the two extended types.
		if (g_getattr("MBR::type", cp, &type) != 0 || (type != DOSPTYP_EXT && type != DOSPTYP_EXTLBA))
			break;
		if (cp->provider->sectorsize != 512)
			break;
		for (int records = 0; records < MBREXT_MAX_RECORDS; records++) {
			// A record outside the extended slice ends the walk.
			if (off < 0 || off + 512 > cp->provider->mediasize)
				break;
			int error;
			u_char *buf = (u_char *)g_read_data(cp, off, 512, &error);
			if (buf == nullptr)
				break;
			if (bad_signature(buf)) {
				free(buf, M_GEOM);
				break;
			}
			struct dos_partition dp[NDOSPART];
			for (int j = 0; j < NDOSPART; j++)
				dos_partition_dec(buf + DOSPARTOFF + j * 16, &dp[j]);
			free(buf, M_GEOM);
			// Masking with 0x7f accepts flags 0 and 0x80, not active and active.
			if ((dp[0].dp_flag & 0x7f) == 0 && dp[0].dp_size != 0 && dp[0].dp_typ != 0) {
				// Taken just for configuring, so the next record is again read without the lock.
				g_topology_lock();
				if (slice < NDOSEXTPART) {
					// Entry 0 counts from its own record. With the record at sector 20480 and a
					// start of 63, the partition begins at sector 20543 of the extended slice.
					off_t start = off + (off_t)dp[0].dp_start * 512;
					off_t len = (off_t)dp[0].dp_size * 512;
					// A logical partition reaching past its extended slice
					// would be a provider over another's sectors.
					if (start + len <= cp->provider->mediasize) {
						// The last character of the name, the slice digit, is dropped: "ada0s2"
						// with slice 0 gives "ada0s5". One digit is enough because the MBR class
						// numbers its slices 1 to 4.
						int nlen = (int)strlen(gp->name) - 1;
						g_slice_config(gp, (u_int)slice, G_SLICE_CONFIG_SET, start, len, 512, "%*.*s%d",
						    nlen, nlen, gp->name, slice + 5);
						ms->type[slice] = dp[0].dp_typ;
					}
				}
				g_topology_unlock();
				// Counted even if the partition was not published, so a number follows the place
				// in the chain and does not shift because a neighbour was rejected.
				slice++;
			}
			if (dp[1].dp_flag != 0 || (dp[1].dp_typ != DOSPTYP_EXT && dp[1].dp_typ != DOSPTYP_EXTLBA) ||
			    dp[1].dp_size == 0)
				break;
			// Entry 1 counts from the start of the extended slice, not from this record, so off is
			// replaced rather than added to.
			off_t next = (off_t)dp[1].dp_start * 512;
			// Each record must lead forwards, else a chain could loop.
			if (next <= off)
				break;
			off = next;
		}
	} while (0);
	g_topology_lock();
	return taste_end(gp, cp);
}

} // namespace

// Decodes the 16 bytes of a table entry; start and size are little-endian at bytes 8 and 12 on any
// host, and p needs no alignment.
void dos_partition_dec(const void *pp, struct dos_partition *d)
{
	const u_char *p = (const u_char *)pp;
	d->dp_flag = p[0];
	d->dp_shd = p[1];
	d->dp_ssect = p[2];
	d->dp_scyl = p[3];
	d->dp_typ = p[4];
	d->dp_ehd = p[5];
	d->dp_esect = p[6];
	d->dp_ecyl = p[7];
	d->dp_start = le32dec(p + 8);
	d->dp_size = le32dec(p + 12);
}

void dos_partition_enc(void *pp, const struct dos_partition *d)
{
	u_char *p = (u_char *)pp;
	p[0] = d->dp_flag;
	p[1] = d->dp_shd;
	p[2] = d->dp_ssect;
	p[3] = d->dp_scyl;
	p[4] = d->dp_typ;
	p[5] = d->dp_ehd;
	p[6] = d->dp_esect;
	p[7] = d->dp_ecyl;
	le32enc(p + 8, d->dp_start);
	le32enc(p + 12, d->dp_size);
}

DECLARE_GEOM_CLASS(g_mbr_class, g_mbr);
DECLARE_GEOM_CLASS(g_mbrext_class, g_mbrext);
