// Names and times as ISO 9660, Joliet and High Sierra record them, and the
// attributes of a file without Rock Ridge.
#include "fs/cd9660/iso.h"
#include "sys/buf.h"
#include "sys/kiconv.h"
#include "sys/systm.h"

// Set by the cd9660_iconv module; without it "kiconv" mounts convert
// nothing, and a two-byte character is its second byte.
struct kiconv_ops *cd9660_iconv = nullptr;

static bool iso_converts(int flags, void *handle)
{
	return (flags & ISOMNT_KICONV) && cd9660_iconv != nullptr && handle != nullptr;
}

// One character of a disc name: one byte on plain ISO names (or when one
// byte is left), else two: converted to the local set (at most two bytes
// there, high byte first), "?" when it has no local form.
int isochar(const uint8_t *isofn, const uint8_t *isoend, int joliet_level, uint16_t *c, int *clen, int flags,
    void *handle)
{
	*clen = 1;
	*c = *isofn;
	if (joliet_level == 0 || isofn + 1 == isoend)
		return *c;
	*clen = 2;
	if (iso_converts(flags, handle)) {
		char buf[2];
		const char *in = (const char *)isofn;
		char *out = buf;
		size_t inleft = 2, outleft = sizeof(buf);
		if (cd9660_iconv->convchr(handle, &in, &inleft, &out, &outleft) == 0 && inleft == 0) {
			*c = outleft == 0 ? (uint16_t)((uint8_t)buf[0] << 8 | (uint8_t)buf[1]) : (uint8_t)buf[0];
			return *c;
		}
		*c = '?';
		return *c;
	}
	*c = isofn[0] != 0 ? '?' : isofn[1];
	return *c;
}

// The caller's next character: as many of its (at most two) bytes as the
// conversion reads as one character, high byte first, as isochar gives a
// disc's; one byte without conversion or when it cannot read them.
static int sgetrune(const uint8_t *fn, int len, int *clen, int flags, void *handle)
{
	if (len <= 0) {
		*clen = 0;
		return 0;
	}
	if (iso_converts(flags, handle)) {
		char buf[4];
		const char *in = (const char *)fn;
		char *out = buf;
		size_t inleft = len < 2 ? (size_t)len : 2, outleft = sizeof(buf);
		size_t was = inleft;
		if (cd9660_iconv->convchr(handle, &in, &inleft, &out, &outleft) == 0 && was - inleft == 2) {
			*clen = 2;
			return fn[0] << 8 | fn[1];
		}
	}
	*clen = 1;
	return fn[0];
}

// The name the system shows for a disc name. outfn holds ISO_NAME_BUF
// bytes: a name is at most 255 bytes, each at most two out.
void isofntrans(const uint8_t *infn, int infnlen, uint8_t *outfn, int *outfnlen, int original, int assoc,
    int joliet_level, int flags, void *handle)
{
	int fnidx = 0;
	const uint8_t *infnend = infn + infnlen;
	uint8_t d = 0;
	if (assoc)
		outfn[fnidx++] = '=';
	while (infn < infnend) {
		uint16_t c;
		int clen;
		isochar(infn, infnend, joliet_level, &c, &clen, flags, handle);
		infn += clen;
		if (!original && joliet_level == 0 && c >= 'A' && c <= 'Z')
			c = (uint16_t)(c + ('a' - 'A'));
		else if (!original && c == ';') {
			fnidx -= (d == '.');
			break;
		}
		if (c > 0xff) {
			outfn[fnidx++] = (uint8_t)(c >> 8);
			outfn[fnidx++] = (uint8_t)c;
		} else
			outfn[fnidx++] = (uint8_t)c;
		d = (uint8_t)c;
	}
	*outfnlen = fnidx;
}

// 0 when the caller's name fn names the disc name isofn.
int isofncmp(const uint8_t *fn, int fnlen, const uint8_t *isofn, int isolen, int joliet_level, int flags,
    void *handle, void *lhandle)
{
	const uint8_t *isoend = isofn + isolen;
	while (fnlen > 0) {
		int fclen;
		int fc = sgetrune(fn, fnlen, &fclen, flags, lhandle);
		if (isofn >= isoend)
			return fc;
		uint16_t c;
		int clen;
		isochar(isofn, isoend, joliet_level, &c, &clen, flags, handle);
		isofn += clen;
		if (c == ';') {
			switch (fc) {
			default:
				return fc;
			case 0:
				return 0;
			case ';':
				break;
			}
			fn += fclen;
			fnlen -= fclen;
			// The version numbers compare as numbers.
			int64_t i = 0, j = 0;
			for (; fnlen > 0; fn++, fnlen--) {
				if (*fn < '0' || *fn > '9')
					return -1;
				if (i < 1000000)
					i = i * 10 + (*fn - '0');
			}
			while (isofn < isoend) {
				isochar(isofn, isoend, joliet_level, &c, &clen, flags, handle);
				isofn += clen;
				if (j < 1000000)
					j = j * 10 + ((int)c - '0');
			}
			return (int)(i - j);
		}
		if (c != fc) {
			if (c >= 'A' && c <= 'Z') {
				if (c + ('a' - 'A') != fc) {
					if (fc >= 'a' && fc <= 'z')
						return fc - ('a' - 'A') - c;
					return fc - c;
				}
			} else
				return fc - c;
		}
		fn += fclen;
		fnlen -= fclen;
	}
	if (isofn < isoend) {
		uint16_t c;
		int clen;
		isochar(isofn, isoend, joliet_level, &c, &clen, flags, handle);
		switch (c) {
		case ';':
			return 0;
		case '.': {
			if (isofn + clen >= isoend)
				return -1;
			uint16_t c2;
			int clen2;
			isochar(isofn + clen, isoend, joliet_level, &c2, &clen2, flags, handle);
			return c2 == ';' ? 0 : -1;
		}
		default:
			return -(int)c;
		}
	}
	return 0;
}

// ---- Times.

int cd9660_tstamp_conv7(const uint8_t *pi, int32_t *sec, int ftype)
{
	int y = pi[0] + 1900;
	int m = pi[1], d = pi[2], hour = pi[3], minute = pi[4], second = pi[5];
	int tz = ftype == ISOFMT_HIGHSIERRA ? 0 : (int8_t)pi[6];
	if (y < 1970) {
		*sec = 0;
		return 0;
	}
	int64_t Y = y + (m + 9) / 12;
	int64_t days = 367 * (int64_t)y - (7 * Y) / 4 - (3 * ((Y - 1) / 100 + 1)) / 4 + (275 * (int64_t)m) / 9 + d - 719559;
	int64_t t = ((days * 24 + hour) * 60 + minute) * 60 + second;
	if (-48 <= tz && tz <= 52)
		t -= (int64_t)tz * 900;
	*sec = (int32_t)t;
	return 1;
}

static int cd9660_chars2ui(const uint8_t *begin, int len)
{
	int rc = 0;
	for (; len > 0; len--, begin++)
		rc = rc * 10 + (*begin - '0');
	return rc;
}

int cd9660_tstamp_conv17(const uint8_t *pi, int32_t *sec)
{
	uint8_t buf[7];
	buf[0] = (uint8_t)(cd9660_chars2ui(pi, 4) - 1900);
	buf[1] = (uint8_t)cd9660_chars2ui(pi + 4, 2);
	buf[2] = (uint8_t)cd9660_chars2ui(pi + 6, 2);
	buf[3] = (uint8_t)cd9660_chars2ui(pi + 8, 2);
	buf[4] = (uint8_t)cd9660_chars2ui(pi + 10, 2);
	buf[5] = (uint8_t)cd9660_chars2ui(pi + 12, 2);
	buf[6] = pi[16];
	return cd9660_tstamp_conv7(buf, sec, ISOFMT_DEFAULT);
}

// ---- Attributes without Rock Ridge.

static const iso_extended_attributes *iso_ext(struct buf *bp)
{
	if (bp == nullptr)
		return nullptr;
	const iso_extended_attributes *ap = (const iso_extended_attributes *)bp->b_data;
	return isonum_711(ap->version) == 1 ? ap : nullptr;
}

void cd9660_defattr(const iso_directory_record *isodir, struct iso_node *inop, struct buf *bp, int ftype)
{
	uint8_t flags = ftype == ISOFMT_HIGHSIERRA ? isodir->date[ISO_HS_FLAGS] : isodir->flags[0];
	inop->iso_mode = (flags & ISO_FLAG_DIRECTORY) ? 0040000 : 0100000;
	inop->iso_links = 1;
	const iso_extended_attributes *ap = iso_ext(bp);
	if (ap != nullptr) {
		uint16_t perm = 0;
		if (!(ap->perm[0] & 0x40))
			perm |= 0001;
		if (!(ap->perm[0] & 0x10))
			perm |= 0004;
		if (!(ap->perm[0] & 0x04))
			perm |= 0010;
		if (!(ap->perm[0] & 0x01))
			perm |= 0040;
		if (!(ap->perm[1] & 0x40))
			perm |= 0100;
		if (!(ap->perm[1] & 0x10))
			perm |= 0400;
		inop->iso_mode |= perm;
		inop->iso_uid = isonum_723(ap->owner);
		inop->iso_gid = isonum_723(ap->group);
	} else {
		inop->iso_mode |= 0555;
		inop->iso_uid = 0;
		inop->iso_gid = 0;
	}
}

void cd9660_deftstamp(const iso_directory_record *isodir, struct iso_node *inop, struct buf *bp, int ftype)
{
	const iso_extended_attributes *ap = ftype != ISOFMT_HIGHSIERRA ? iso_ext(bp) : nullptr;
	if (ap != nullptr) {
		if (!cd9660_tstamp_conv17((const uint8_t *)ap->ftime, &inop->inode_atime.tv_sec))
			cd9660_tstamp_conv17((const uint8_t *)ap->ctime, &inop->inode_atime.tv_sec);
		if (!cd9660_tstamp_conv17((const uint8_t *)ap->ctime, &inop->inode_ctime.tv_sec))
			inop->inode_ctime = inop->inode_atime;
		if (!cd9660_tstamp_conv17((const uint8_t *)ap->mtime, &inop->inode_mtime.tv_sec))
			inop->inode_mtime = inop->inode_ctime;
	} else {
		cd9660_tstamp_conv7(isodir->date, &inop->inode_ctime.tv_sec, ftype);
		inop->inode_atime = inop->inode_ctime;
		inop->inode_mtime = inop->inode_ctime;
	}
	inop->inode_atime.tv_nsec = inop->inode_mtime.tv_nsec = inop->inode_ctime.tv_nsec = 0;
}
