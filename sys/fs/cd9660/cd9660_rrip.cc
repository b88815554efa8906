// Rock Ridge: the SUSP entries of a directory record's system-use area and
// of its continuation areas, read for attributes, names and link targets.
// The area is outside input: an entry is used only when all the bytes its
// handler reads lie inside the entry, and the entry inside its area.
#include "fs/cd9660/iso.h"
#include "sys/buf.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

// The low eight bits match the flag byte of an RR entry, which rrip_idflag masks straight into
// fields; a changed value here would break that.
constexpr int RRF_ATTR = 0x0001;
constexpr int RRF_DEVICE = 0x0002;
constexpr int RRF_SLINK = 0x0004;
constexpr int RRF_ALTNAME = 0x0008;
constexpr int RRF_CLINK = 0x0010;
constexpr int RRF_PLINK = 0x0020;
constexpr int RRF_RELDIR = 0x0040;
constexpr int RRF_TSTAMP = 0x0080;
constexpr int RRF_IDFLAG = 0x0100;
constexpr int RRF_EXTREF = 0x0200;
constexpr int RRF_CONT = 0x0400;
constexpr int RRF_STOP = 0x1000;

// Name-part and link-component flags.
constexpr uint8_t CF_CONTINUE = 0x01;
constexpr uint8_t CF_CURRENT = 0x02;
constexpr uint8_t CF_PARENT = 0x04;
constexpr uint8_t CF_ROOT = 0x08;
constexpr uint8_t CF_VOLROOT = 0x10;
constexpr uint8_t CF_HOST = 0x20;

// Continuation areas followed for one record at most: a chain that comes
// round to itself ends here instead of being walked for ever.
constexpr int RR_MAX_CONT = 64;

// No host name is kept by this system: a host-name part reads as this.
const char RR_HOSTNAME[] = "localhost";

// The state of one walk. fields holds the RRF_ bits still wanted: handlers clear theirs, and the
// walk ends at 0. outlen counts the bytes written so far, so pieces of a name or link append
// across entries. cont says that the next link piece joins the last without a slash. A nonzero
// ce_len means a continuation area is waiting.
struct rrip_analyze {
	struct iso_node *inop;
	struct iso_mnt *imp;
	int fields;
	char *outbase;
	uint16_t *outlen;
	uint16_t maxlen;
	cd9660_ino_t *inump;
	int cont;
	uint32_t ce_blk, ce_off, ce_len;
};

using rrip_func = int (*)(const uint8_t *p, int len, rrip_analyze *ana);
using rrip_deffunc = void (*)(const iso_directory_record *isodir, rrip_analyze *ana);
// Rows with a func2 must come first in a table, because the defaults loop in rrip_loop stops at
// the first row without one. A default is left out when any bit of its result has turned up.
struct rrip_table {
	char type[2];
	rrip_func func;
	rrip_deffunc func2;
	int result;
};

int rrip_attr(const uint8_t *p, int len, rrip_analyze *ana)
{
	if (len < 36)
		return 0;
	ana->inop->iso_mode = (uint16_t)isonum_733(p + 4);
	ana->inop->iso_links = (uint16_t)isonum_733(p + 12);
	ana->inop->iso_uid = isonum_733(p + 20);
	ana->inop->iso_gid = isonum_733(p + 28);
	ana->fields &= ~RRF_ATTR;
	return RRF_ATTR;
}

// No buffer is passed, so cd9660_defattr takes the type from the directory flag and gives mode
// 0555 and owner 0.
void rrip_defattr(const iso_directory_record *isodir, rrip_analyze *ana)
{
	printf("RRIP without PX field?\n");
	cd9660_defattr(isodir, ana->inop, nullptr, ISOFMT_9660);
}

int rrip_device(const uint8_t *p, int len, rrip_analyze *ana)
{
	if (len < 20)
		return 0;
	// With high 0 the low word is the whole number: 0x0403 stays 0x0403. Otherwise high goes in
	// above the low byte: high 4 and low 3 also give 0x0403.
	uint32_t high = isonum_733(p + 4), low = isonum_733(p + 12);
	uint32_t lowmaj = (low >> 8) & 0xff, lowmin = low & 0xffff00ffu;
	ana->inop->iso_rdev = high == 0 ? (lowmaj << 8) | lowmin : (high << 8) | lowmin;
	ana->fields &= ~RRF_DEVICE;
	return RRF_DEVICE;
}

int rrip_tstamp(const uint8_t *p, int len, rrip_analyze *ana)
{
	if (len < 5)
		return 0;
	uint8_t flags = p[4];
	int size = (flags & 0x80) ? 17 : 7;
	int at = 5;
	// Stamps are packed in the order of their flag bits: flags 0x0e with 7-byte stamps put them at
	// 5, 12 and 19. One that runs past the entry reads as 0, and at still moves on, so those after
	// it do too.
	auto conv = [&](int32_t *sec) {
		if (at + size > len)
			*sec = 0;
		else if (size == 17)
			cd9660_tstamp_conv17(p + at, sec);
		else
			cd9660_tstamp_conv7(p + at, sec, ISOFMT_DEFAULT);
		at += size;
	};
	struct iso_node *ip = ana->inop;
	if (flags & 0x1)
		at += size;
	// The modification time is settled first because a missing access or change time copies it.
	if (flags & 0x2)
		conv(&ip->inode_mtime.tv_sec);
	else
		ip->inode_mtime.tv_sec = 0;
	if (flags & 0x4)
		conv(&ip->inode_atime.tv_sec);
	else
		ip->inode_atime = ip->inode_mtime;
	if (flags & 0x8)
		conv(&ip->inode_ctime.tv_sec);
	else
		ip->inode_ctime = ip->inode_mtime;
	ip->inode_mtime.tv_nsec = ip->inode_atime.tv_nsec = ip->inode_ctime.tv_nsec = 0;
	ana->fields &= ~RRF_TSTAMP;
	return RRF_TSTAMP;
}

void rrip_deftstamp(const iso_directory_record *isodir, rrip_analyze *ana)
{
	cd9660_deftstamp(isodir, ana->inop, nullptr, ISOFMT_9660);
}

// Appends one piece of the name. RRF_ALTNAME is returned only for a piece without CF_CONTINUE, so
// a name whose last piece never comes falls back to rrip_defname.
int rrip_name(const uint8_t *p, int len, rrip_analyze *ana)
{
	if (len < 5)
		return 0;
	uint8_t flag = p[4];
	const char *inbuf;
	int wlen;
	switch (flag) {
	case CF_CURRENT: inbuf = "."; wlen = 1; break;
	case CF_PARENT: inbuf = ".."; wlen = 2; break;
	case CF_HOST: inbuf = RR_HOSTNAME; wlen = (int)strlen(RR_HOSTNAME); break;
	case 0:
	case CF_CONTINUE: inbuf = (const char *)p + 5; wlen = len - 5; break;
	default:
		printf("RRIP with incorrect NM flags?\n");
		inbuf = nullptr;
		// One more than can fit, so the length test below rejects the entry before the null inbuf
		// is read.
		wlen = ana->maxlen + 1;
		break;
	}
	if (*ana->outlen + wlen > ana->maxlen) {
		// Too long: as if there were no name entries.
		ana->fields &= ~RRF_ALTNAME;
		*ana->outlen = 0;
		return 0;
	}
	memcpy(ana->outbase + *ana->outlen, inbuf, (size_t)wlen);
	*ana->outlen = (uint16_t)(*ana->outlen + wlen);
	if (flag != CF_CONTINUE) {
		ana->fields &= ~RRF_ALTNAME;
		return RRF_ALTNAME;
	}
	return 0;
}

// The recorded name, as recorded; "." and ".." for the names 0 and 1.
void rrip_defname(const iso_directory_record *isodir, rrip_analyze *ana)
{
	int namelen = isonum_711(isodir->name_len);
	if (namelen == 1 && (isodir->name[0] == 0 || isodir->name[0] == 1)) {
		*ana->outlen = isodir->name[0] == 0 ? 1 : 2;
		memcpy(ana->outbase, "..", *ana->outlen);
		return;
	}
	int outlen = 0;
	isofntrans(isodir->name, namelen, (uint8_t *)ana->outbase, &outlen, 1, isodir->flags[0] & ISO_FLAG_ASSOCIATED,
	    ana->imp->joliet_level, (int)ana->imp->im_flags, ana->imp->im_d2l);
	*ana->outlen = (uint16_t)outlen;
}

// Builds the target piece by piece: a CF_ROOT piece, "usr" and "lib" give nothing, then "/usr",
// then "/usr/lib". The slash goes before a piece, and ana->cont starts at 1 so that the first gets
// none. "ab" with CF_CONTINUE followed by "cd" gives "abcd"; cont is kept in ana because the rest
// may come in the next entry.
int rrip_slink(const uint8_t *p, int len, rrip_analyze *ana)
{
	if (len < 5)
		return 0;
	int out = *ana->outlen;
	int cont = ana->cont;
	auto give_up = [&] {
		// Ends the walk, and without RRF_SLINK in the result cd9660_rrip_getsymname returns 0.
		ana->fields = 0;
		*ana->outlen = 0;
		return 0;
	};
	for (int at = 5; at < len;) {
		// A component past its entry is a damaged link.
		if (at + 2 > len || at + 2 + p[at + 1] > len)
			return give_up();
		uint8_t cflag = p[at];
		int clen = p[at + 1];
		if (!cont && out < ana->maxlen)
			ana->outbase[out++] = '/';
		cont = 0;
		// CF_CURRENT copies one byte of this, CF_PARENT both and CF_ROOT none.
		const char *inbuf = "..";
		int wlen = 0;
		switch (cflag) {
		case CF_CURRENT: wlen = 1; break;
		case CF_PARENT: wlen = 2; break;
		case CF_ROOT: break;
		case CF_VOLROOT:
			// The mount point replaces whatever was gathered so far, the slash just added
			// included.
			out = 0;
			inbuf = ana->imp->im_mountp->mnt_stat.f_mntonname;
			wlen = (int)strlen(inbuf);
			break;
		case CF_HOST: inbuf = RR_HOSTNAME; wlen = (int)strlen(RR_HOSTNAME); break;
		case CF_CONTINUE: cont = 1; [[fallthrough]];
		case 0: inbuf = (const char *)p + at + 2; wlen = clen; break;
		default:
			printf("RRIP with incorrect flags?");
			wlen = ana->maxlen + 1;
			break;
		}
		if (out + wlen > ana->maxlen)
			return give_up();
		memcpy(ana->outbase + out, inbuf, (size_t)wlen);
		out += wlen;
		at += 2 + clen;
	}
	*ana->outlen = (uint16_t)out;
	ana->cont = cont;
	if (p[4] == 0) {
		ana->fields &= ~RRF_SLINK;
		return RRF_SLINK;
	}
	return 0;
}

// Replaces the record's number with that of the directory the entry points to: block 30 with
// 2048-byte blocks gives 61440. cd9660_lookup tells a relocated directory by this change.
int rrip_altname_link(const uint8_t *p, int len, rrip_analyze *ana)
{
	if (len < 12)
		return 0;
	*ana->inump = (cd9660_ino_t)isonum_733(p + 4) << ana->imp->im_bshift;
	ana->fields &= ~(RRF_CLINK | RRF_PLINK);
	return p[0] == 'C' ? RRF_CLINK : RRF_PLINK;
}

// Hides a directory that stands here only because it was relocated. The name is emptied, and with
// RRF_ALTNAME in the result rrip_defname does not fill it in again, so no lookup matches it.
int rrip_reldir(const uint8_t *, int, rrip_analyze *ana)
{
	*ana->outlen = 0;
	ana->fields = 0;
	return RRF_RELDIR | RRF_ALTNAME | RRF_CLINK | RRF_PLINK;
}

int rrip_idflag(const uint8_t *p, int len, rrip_analyze *ana)
{
	if (len < 5)
		return 0;
	// Drops the wanted bits that the record says it lacks. For an ordinary name fields starts as
	// 0x78; a flag byte of 0x09 leaves 0x08, so the walk can stop at the name.
	ana->fields &= p[4] | ~0xff;
	if (ana->fields & RRF_RELDIR)
		return rrip_reldir(p, len, ana);
	return RRF_IDFLAG;
}

// Only notes the area; rrip_loop goes there once the current one is finished. A second CE in the
// same area replaces the first.
int rrip_cont(const uint8_t *p, int len, rrip_analyze *ana)
{
	if (len < 28)
		return 0;
	ana->ce_blk = isonum_733(p + 4);
	ana->ce_off = isonum_733(p + 12);
	ana->ce_len = isonum_733(p + 20);
	return RRF_CONT;
}

int rrip_stop(const uint8_t *, int, rrip_analyze *) { return RRF_STOP; }

int rrip_extref(const uint8_t *p, int len, rrip_analyze *ana)
{
	if (len < 18 || p[4] != 10 || memcmp(p + 8, "RRIP_1991A", 10) != 0 || p[7] != 1)
		return 0;
	ana->fields &= ~RRF_EXTREF;
	return RRF_EXTREF;
}

const rrip_table rrip_table_analyze[] = {
	{{'P', 'X'}, rrip_attr, rrip_defattr, RRF_ATTR},
	{{'T', 'F'}, rrip_tstamp, rrip_deftstamp, RRF_TSTAMP},
	{{'P', 'N'}, rrip_device, nullptr, RRF_DEVICE},
	{{'R', 'R'}, rrip_idflag, nullptr, RRF_IDFLAG},
	{{'C', 'E'}, rrip_cont, nullptr, RRF_CONT},
	{{'S', 'T'}, rrip_stop, nullptr, RRF_STOP},
	{{0, 0}, nullptr, nullptr, 0},
};

const rrip_table rrip_table_getname[] = {
	{{'N', 'M'}, rrip_name, rrip_defname, RRF_ALTNAME},
	{{'C', 'L'}, rrip_altname_link, nullptr, RRF_CLINK | RRF_PLINK},
	{{'P', 'L'}, rrip_altname_link, nullptr, RRF_CLINK | RRF_PLINK},
	{{'R', 'E'}, rrip_reldir, nullptr, RRF_RELDIR},
	{{'R', 'R'}, rrip_idflag, nullptr, RRF_IDFLAG},
	{{'C', 'E'}, rrip_cont, nullptr, RRF_CONT},
	{{'S', 'T'}, rrip_stop, nullptr, RRF_STOP},
	{{0, 0}, nullptr, nullptr, 0},
};

const rrip_table rrip_table_getsymname[] = {
	{{'S', 'L'}, rrip_slink, nullptr, RRF_SLINK},
	{{'R', 'R'}, rrip_idflag, nullptr, RRF_IDFLAG},
	{{'C', 'E'}, rrip_cont, nullptr, RRF_CONT},
	{{'S', 'T'}, rrip_stop, nullptr, RRF_STOP},
	{{0, 0}, nullptr, nullptr, 0},
};

const rrip_table rrip_table_extref[] = {
	{{'E', 'R'}, rrip_extref, nullptr, RRF_EXTREF},
	{{'C', 'E'}, rrip_cont, nullptr, RRF_CONT},
	{{'S', 'T'}, rrip_stop, nullptr, RRF_STOP},
	{{0, 0}, nullptr, nullptr, 0},
};

// Walks the system-use area of a record whose whole length the caller has
// checked to lie in memory.
int rrip_loop(const iso_directory_record *isodir, rrip_analyze *ana, const rrip_table *table, struct buf *held)
{
	struct iso_mnt *imp = ana->imp;
	int reclen = isonum_711(isodir->length);
	int namelen = isonum_711(isodir->name_len);
	// A pad byte follows a name of even length, which keeps the area at an even offset: after the
	// 33 fixed bytes, names of 4 and of 5 bytes both lead to 38.
	int start = ISO_DIRREC_MIN + namelen + ((namelen & 1) ? 0 : 1);
	if (namelen == 1 && isodir->name[0] == 0 &&
	    (uint64_t)isonum_733(isodir->extent) + isonum_711(isodir->ext_attr_length) == imp->root_extent)
		start += imp->rr_skip0;
	else
		start += imp->rr_skip;
	const uint8_t *phead = (const uint8_t *)isodir + start;
	const uint8_t *pend = (const uint8_t *)isodir + reclen;
	struct buf *bp = nullptr;
	int result = 0;
	int hops = 0;
	ana->ce_len = 0;
	for (;;) {
		while (start <= reclen && pend - phead >= 4) {
			int len = phead[2];
			// A length of 0 would keep the walk in place for ever, and one past pend would let a
			// handler read outside the area.
			if (len < 4 || len > pend - phead)
				break;
			if (phead[3] == 1)
				for (const rrip_table *pt = table; pt->func != nullptr; pt++)
					if (phead[0] == pt->type[0] && phead[1] == pt->type[1]) {
						result |= pt->func(phead, len, ana);
						break;
					}
			if (ana->fields == 0)
				break;
			// ST ends this area only: a CE met earlier in it is still followed below. The bit is
			// removed so that it does not end the next area as well.
			if (result & RRF_STOP) {
				result &= ~RRF_STOP;
				break;
			}
			phead += len;
		}
		if (ana->fields == 0 || ana->ce_len == 0 || ++hops > RR_MAX_CONT)
			break;
		uint32_t blk = ana->ce_blk, off = ana->ce_off, clen = ana->ce_len;
		// Cleared so that an area without a CE of its own ends the chain.
		ana->ce_len = 0;
		// The sum is taken in 64 bits: in 32, offset 0xfffffff0 and length 0x20 would wrap to 0x10
		// and pass.
		if (blk >= imp->volume_space_size || (uint64_t)off + clen > (uint64_t)imp->logical_block_size)
			break;
		if (bp != nullptr) {
			brelse(bp);
			bp = nullptr;
		}
		const char *data;
		// The caller still holds this buffer locked, and a bread of the same block would wait for
		// it without end, so its data is used in place. The previous area's buffer is released
		// above for the same reason.
		if (held != nullptr && held->b_blkno == iso_devblk(imp, blk) && held->b_bcount >= imp->logical_block_size)
			data = held->b_data;
		else {
			if (bread(imp->im_devvp, iso_devblk(imp, blk), imp->logical_block_size, nullptr, &bp) != 0) {
				brelse(bp);
				bp = nullptr;
				break;
			}
			data = bp->b_data;
		}
		phead = (const uint8_t *)data + off;
		pend = phead + clen;
		start = 0;
		reclen = 0;
	}
	if (bp != nullptr)
		brelse(bp);
	// Defaults wait until all areas are read, since a wanted entry may stand in the last one.
	for (const rrip_table *pt = table; pt->func2 != nullptr; pt++)
		if (!(pt->result & result))
			pt->func2(isodir, ana);
	return result;
}

} // namespace

int cd9660_rrip_analyze(const iso_directory_record *isodir, struct iso_node *inop, struct iso_mnt *imp,
    struct buf *held)
{
	rrip_analyze ana = {};
	ana.inop = inop;
	ana.imp = imp;
	ana.fields = RRF_ATTR | RRF_TSTAMP | RRF_DEVICE;
	return rrip_loop(isodir, &ana, rrip_table_analyze, held);
}

// outbuf holds ISO_NAME_BUF bytes.
int cd9660_rrip_getname(const iso_directory_record *isodir, char *outbuf, uint16_t *outlen, cd9660_ino_t *inump,
    struct iso_mnt *imp, struct buf *held)
{
	rrip_analyze ana = {};
	ana.outbase = outbuf;
	ana.outlen = outlen;
	*outlen = 0;
	ana.maxlen = 255;
	ana.inump = inump;
	ana.imp = imp;
	ana.fields = RRF_ALTNAME | RRF_RELDIR | RRF_CLINK | RRF_PLINK;
	// These two names are fixed, but the walk still runs: a PL entry on ".." gives the number of
	// the real parent.
	if (isonum_711(isodir->name_len) >= 1 && (isodir->name[0] == 0 || isodir->name[0] == 1)) {
		rrip_defname(isodir, &ana);
		ana.fields &= ~RRF_ALTNAME;
	}
	return rrip_loop(isodir, &ana, rrip_table_getname, held);
}

// outbuf holds 1024 bytes.
int cd9660_rrip_getsymname(const iso_directory_record *isodir, char *outbuf, uint16_t *outlen,
    struct iso_mnt *imp, struct buf *held)
{
	rrip_analyze ana = {};
	ana.outbase = outbuf;
	ana.outlen = outlen;
	*outlen = 0;
	ana.maxlen = 1024;
	ana.cont = 1;
	ana.imp = imp;
	ana.fields = RRF_SLINK;
	return rrip_loop(isodir, &ana, rrip_table_getsymname, held) & RRF_SLINK;
}

// The SUSP skip of the volume, from the root's "." record; -1 when the
// volume has no Rock Ridge.
int cd9660_rrip_offset(const iso_directory_record *isodir, struct iso_mnt *imp, struct buf *held)
{
	static const uint8_t sp[6] = {'S', 'P', 7, 1, 0xbe, 0xef};
	int reclen = isonum_711(isodir->length);
	int at = ISO_DIRREC_MIN + 1;
	if (at + 7 > reclen || memcmp((const uint8_t *)isodir + at, sp, 6) != 0) {
		at += 15;
		if (at + 7 > reclen || memcmp((const uint8_t *)isodir + at, sp, 6) != 0)
			return -1;
		imp->rr_skip0 = 15;
	} else
		imp->rr_skip0 = 0;
	// rrip_loop reads the skips to find its start, so both are set before the search for the ER
	// entry. It also compares with imp->root_extent, which the caller must have filled in.
	imp->rr_skip = 0;
	rrip_analyze ana = {};
	ana.imp = imp;
	ana.fields = RRF_EXTREF;
	if (!(rrip_loop(isodir, &ana, rrip_table_extref, held) & RRF_EXTREF))
		return -1;
	return ((const uint8_t *)isodir)[at + 6];
}
