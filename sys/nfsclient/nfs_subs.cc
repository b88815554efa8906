// XDR helpers of the NFS client: the reply decoders (every length read
// from the wire is checked against what is left before it is used), the
// call builders, the attribute cache and the directory cookies.
#include "nfsclient/nfsm_subs.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"

// Turns NFS replies into node state and builds the bodies of outgoing calls. On the way in, a
// cursor over the reply moves forward only after a bounds check, the attributes are decoded into a
// neutral record, and loading that record updates the vnode type, the cached attributes and the
// file size; later lookups are served from that cache until it times out. On the way out, a
// builder hands out space in a fixed buffer and notes overflow in a flag that stays set. Directory
// cookies hang off the node in a list of blocks that grows on demand.
MALLOC_DEFINE(M_NFSDIROFF, "NFSV3 diroff", "NFS directory offset data");

const enum vtype nv3tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO};
const enum vtype nv2tov_type[8] = {VNON, VREG, VDIR, VBLK, VCHR, VLNK, VNON, VNON};
const uint32_t nfsv2_procid[NFS_NPROCS] = {0, 1, 2, 4, 3, 5, 6, 8, 9, 14, 13, 9, 10, 15, 11, 12, 16, 3, 17, 3, 3, 3, 3};


// ---- Decoding.

const uint8_t *nfsm_dissect_xx(uint32_t size, struct nfsm_dcur &c)
{
	// Testing the position first keeps the subtraction from wrapping. With len 100 and pos 96, a
	// size of 4 passes, while 5 fails and leaves the cursor unmoved. The pointer returned lies
	// inside the reply, so it must not outlive that buffer.
	if (c.pos > c.len || size > c.len - c.pos)
		return nullptr;
	const uint8_t *p = c.b + c.pos;
	c.pos += size;
	return p;
}

int nfsm_adv_xx(uint32_t n, struct nfsm_dcur &c) { return nfsm_dissect_xx(n, c) != nullptr ? 0 : EBADRPC; }

int nfsm_u32(uint32_t *v, struct nfsm_dcur &c)
{
	const uint8_t *p = nfsm_dissect_xx(4, c);
	if (p == nullptr)
		return EBADRPC;
	*v = nfsm_be32(p);
	return 0;
}

int nfsm_u64(uint64_t *v, struct nfsm_dcur &c)
{
	const uint8_t *p = nfsm_dissect_xx(8, c);
	if (p == nullptr)
		return EBADRPC;
	*v = (uint64_t)nfsm_be32(p) << 32 | nfsm_be32(p + 4);
	return 0;
}

int nfsm_strsiz_xx(uint32_t *len, uint32_t max, struct nfsm_dcur &c)
{
	uint32_t l;
	if (nfsm_u32(&l, c) != 0 || l > max)
		return EBADRPC;
	*len = l;
	return 0;
}

int nfsm_getfh_xx(const uint8_t **fh, int *size, bool v3, struct nfsm_dcur &c)
{
	uint32_t l = NFS_FHSIZE;
	// Version 2 handles have a fixed size and no length word; version 3 sends a length, which must
	// be 1 to NFSX_V3FHMAX. The padded length is consumed but the unpadded one is reported, so a
	// 5-byte handle moves the cursor 4 + 8 bytes and yields size 5.
	if (v3 && (nfsm_u32(&l, c) != 0 || l == 0 || l > NFSX_V3FHMAX))
		return EBADRPC;
	const uint8_t *p = nfsm_dissect_xx(nfsm_rndup(l), c);
	if (p == nullptr)
		return EBADRPC;
	*fh = p;
	*size = (int)l;
	return 0;
}

int nfsm_mbuftouio(struct nfsm_dcur &c, struct uio *uio, uint32_t count)
{
	// The plain count is compared before the padded one because rounding up can wrap: 0xfffffffd
	// would round to 0 and pass the last test alone. The cursor moves only once uiomove has
	// succeeded.
	if (c.pos > c.len || count > c.len - c.pos || nfsm_rndup(count) > c.len - c.pos)
		return EBADRPC;
	if ((uint32_t)uio->uio_resid < count)
		return EFBIG;
	int error = uiomove((void *)(c.b + c.pos), (int)count, uio);
	if (error != 0)
		return error;
	c.pos += nfsm_rndup(count);
	return 0;
}

int nfs_decode_fattr(struct nfsm_dcur &c, bool v3, struct nfs_fattr *fa)
{
	const uint8_t *p = nfsm_dissect_xx(v3 ? NFSX_V3FATTR : NFSX_V2FATTR, c);
	if (p == nullptr)
		return EBADRPC;
	auto w = [p](int i) { return nfsm_be32(p + 4 * i); };
	auto d = [&](int i) { return (uint64_t)w(i) << 32 | w(i + 1); };
	*fa = {};
	fa->mode = w(1);
	fa->nlink = w(2);
	fa->uid = w(3);
	fa->gid = w(4);
	if (v3) {
		fa->type = nv3tov_type[w(0) & 7];
		fa->size = d(5);
		fa->used = d(7);
		fa->rdev = (w(9) << 8) | w(10);
		fa->fileid = d(13);
		fa->blocksize = 512;
		fa->atime_s = w(15);
		fa->atime_ns = (int32_t)w(16);
		fa->mtime_s = w(17);
		fa->mtime_ns = (int32_t)w(18);
		fa->ctime_s = w(19);
		fa->ctime_ns = (int32_t)w(20);
	} else {
		fa->type = nv2tov_type[w(0) & 7];
		// When the wire type maps to no type, or claims a regular file while the mode carries
		// format bits, the mode decides: type 1 with mode 0010644 comes out as a FIFO.
		if (fa->type == VNON || (fa->type == VREG && (fa->mode & 0170000) != 0))
			fa->type = IFTOVT(fa->mode);
		fa->size = w(5);
		fa->blocksize = w(6);
		fa->rdev = w(7);
		if (fa->type == VCHR && fa->rdev == 0xffffffffu)
			fa->type = VFIFO;
		fa->used = (uint64_t)w(8) * 512;
		fa->fileid = w(10);
		fa->mtime_s = w(13);
		// Version 2 sends microseconds: 250000 becomes 250000000 ns. The modulo keeps the result
		// below one second, and a word of all ones becomes 0.
		fa->mtime_ns = w(14) == 0xffffffffu ? 0 : (int32_t)(w(14) % 1000000 * 1000);
		fa->atime_s = fa->mtime_s;
		fa->atime_ns = fa->mtime_ns;
		fa->ctime_s = w(15);
		fa->ctime_ns = 0;
		fa->gen = w(16);
	}
	// Times are unsigned seconds on the wire; a node keeps 32 signed bits.
	fa->atime_s = (int32_t)fa->atime_s;
	fa->mtime_s = (int32_t)fa->mtime_s;
	fa->ctime_s = (int32_t)fa->ctime_s;
	if (fa->mtime_ns < 0 || fa->mtime_ns >= 1000000000)
		fa->mtime_ns = 0;
	if (fa->atime_ns < 0 || fa->atime_ns >= 1000000000)
		fa->atime_ns = 0;
	if (fa->ctime_ns < 0 || fa->ctime_ns >= 1000000000)
		fa->ctime_ns = 0;
	return 0;
}

// Copies the cached attributes out and lays the node's pending local times over the copy; the
// cache itself is not changed. An overlay needs NCHG together with NACC for the access time or
// NUPD for the modification time.
static void nfs_copyattr(struct nfsnode *np, struct vattr *vaper)
{
	*vaper = np->n_attr;
	if (np->n_flags & NCHG) {
		// Special files keep their own times until pushed.
		if (np->n_flags & NACC)
			vaper->va_atime = {np->n_atim.tv_sec, np->n_atim.tv_nsec};
		if (np->n_flags & NUPD)
			vaper->va_mtime = {np->n_mtim.tv_sec, np->n_mtim.tv_nsec};
	}
}

// Decodes first and judges the type next, so a failed decode or an ESTALE leaves the node as it
// was, although after ESTALE the cursor is already past the attributes.
int nfs_loadattrcache(struct vnode **vpp, struct nfsm_dcur &c, struct vattr *vaper, int dontshrink)
{
	struct vnode *vp = *vpp;
	struct nfs_fattr fa;
	int error = nfs_decode_fattr(c, NFS_ISV3(vp), &fa);
	if (error != 0)
		return error;
	struct nfsnode *np = VTONFS(vp);
	if (fa.type == VBAD)
		fa.type = VNON;
	// A typed node the server now gives another type (a handle it reused):
	// a FIFO's operations vector cannot be swapped under its users, so a
	// change to or from a FIFO, or to no type, is not believed; any other
	// change drops the cached blocks of the old type at the next cached
	// read.
	if (vp->v_type != VNON && vp->v_type != fa.type) {
		if (vp->v_type == VFIFO || fa.type == VFIFO || fa.type == VNON)
			return ESTALE;
		np->n_flags |= NSIZECHANGED;
	}
	if (vp->v_type != fa.type) {
		vp->v_type = fa.type;
		if (vp->v_type == VFIFO)
			vp->v_op = &nfs_fifoops;
		np->n_datamtime.tv_sec = fa.mtime_s;
		np->n_datamtime.tv_nsec = fa.mtime_ns;
	}
	struct vattr *vap = &np->n_attr;
	vap->va_type = fa.type;
	vap->va_mode = (uint16_t)(fa.mode & 07777);
	vap->va_rdev = fa.rdev;
	vap->va_mtime = {(int32_t)fa.mtime_s, fa.mtime_ns};
	vap->va_fsid = (uint32_t)vp->v_mount->mnt_stat.f_fsid.val[0];
	vap->va_nlink = (int16_t)(fa.nlink > 0x7fff ? 0x7fff : fa.nlink);
	vap->va_uid = fa.uid;
	vap->va_gid = fa.gid;
	vap->va_size = fa.size;
	vap->va_blocksize = fa.blocksize;
	vap->va_bytes = fa.used;
	vap->va_fileid = (uint32_t)fa.fileid;
	vap->va_atime = {(int32_t)fa.atime_s, fa.atime_ns};
	vap->va_ctime = {(int32_t)fa.ctime_s, fa.ctime_ns};
	vap->va_gen = fa.gen;
	vap->va_flags = 0;
	vap->va_filerev = 0;
	np->n_attrtime = (uint32_t)time_second;
	// For a regular file the server's size is weighed against the local one. With n_filesize 8192
	// and 4096 from the server, dontshrink keeps 8192 and zeroes n_attrtime so that the next
	// nfs_getattrcache misses; NMODIFIED alone also keeps 8192 but leaves the cache time set;
	// otherwise 4096 wins and NSIZECHANGED is raised.
	if (vap->va_size != np->n_filesize) {
		if (vap->va_type == VREG) {
			if (dontshrink && vap->va_size < np->n_filesize) {
				vap->va_size = np->n_filesize;
				np->n_attrtime = 0;
			} else if ((np->n_flags & NMODIFIED) && vap->va_size < np->n_filesize)
				vap->va_size = np->n_filesize;
			else {
				np->n_filesize = vap->va_size;
				np->n_flags |= NSIZECHANGED;
			}
			vnode_pager_setsize(vp, (int64_t)np->n_filesize);
		} else
			np->n_filesize = vap->va_size;
	}
	if (vaper != nullptr)
		nfs_copyattr(np, vaper);
	return 0;
}

int nfsm_loadattr_xx(struct vnode **vpp, struct vattr *vap, struct nfsm_dcur &c)
{
	return nfs_loadattrcache(vpp, c, vap, 0);
}

int nfsm_postop_attr_xx(struct vnode **vpp, int *attrflag, struct nfsm_dcur &c)
{
	uint32_t follows;
	if (nfsm_u32(&follows, c) != 0)
		return EBADRPC;
	*attrflag = follows != 0;
	if (follows != 0) {
		int error = nfs_loadattrcache(vpp, c, nullptr, 1);
		if (error != 0) {
			*attrflag = 0;
			return error;
		}
	}
	return 0;
}

int nfsm_postop_skip(struct nfsm_dcur &c, bool v3)
{
	if (!v3)
		return nfsm_adv_xx(NFSX_V2FATTR, c);
	uint32_t follows;
	if (nfsm_u32(&follows, c) != 0)
		return EBADRPC;
	return follows != 0 ? nfsm_adv_xx(NFSX_V3FATTR, c) : 0;
}

// flag works both ways. Non-zero on entry asks whether the server's mtime from before the
// operation equals n_datamtime; zero asks whether attributes were sent. The comparison must come
// before the attributes are loaded, since loading can replace n_datamtime.
int nfsm_wcc_data_xx(struct vnode **vpp, int *flag, struct nfsm_dcur &c)
{
	uint32_t pre;
	if (nfsm_u32(&pre, c) != 0)
		return EBADRPC;
	int ttattrf = 0;
	if (pre != 0) {
		const uint8_t *p = nfsm_dissect_xx(24, c);
		if (p == nullptr)
			return EBADRPC;
		if (*flag != 0) {
			struct nfsnode *np = VTONFS(*vpp);
			ttattrf = (int64_t)nfsm_be32(p + 8) == np->n_datamtime.tv_sec &&
			    (int32_t)nfsm_be32(p + 12) == np->n_datamtime.tv_nsec;
		}
	}
	int attrflag;
	int error = nfsm_postop_attr_xx(vpp, &attrflag, c);
	if (error != 0)
		return error;
	*flag = *flag != 0 ? ttattrf : attrflag;
	return 0;
}

// Cached attributes live for a tenth of the time since n_datamtime, held between the limits for
// files or directories. With limits 3 and 60, a file changed 200 seconds ago gets 20 seconds and
// one changed an hour ago gets 60. NMODIFIED forces the lower limit. ENOENT means a cache miss
// here, not a missing file.
int nfs_getattrcache(struct vnode *vp, struct vattr *vaper)
{
	struct nfsnode *np = VTONFS(vp);
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	int64_t now = time_second;
	int64_t age = (now - np->n_datamtime.tv_sec) / 10;
	int64_t lo = vp->v_type == VDIR ? nmp->nm_acdirmin : nmp->nm_acregmin;
	int64_t hi = vp->v_type == VDIR ? nmp->nm_acdirmax : nmp->nm_acregmax;
	int64_t timeo = (np->n_flags & NMODIFIED) || age < lo ? lo : (age < hi ? age : hi);
	if (np->n_attrtime == 0 || now - (int64_t)np->n_attrtime >= timeo) {
		NFSSTAT_INC(NFSSTATS_ATTRMISSES);
		return ENOENT;
	}
	NFSSTAT_INC(NFSSTATS_ATTRHITS);
	struct vattr *vap = &np->n_attr;
	if (vap->va_size != np->n_filesize) {
		if (vap->va_type == VREG) {
			if ((np->n_flags & NMODIFIED) && vap->va_size < np->n_filesize)
				vap->va_size = np->n_filesize;
			else
				np->n_filesize = vap->va_size;
			vnode_pager_setsize(vp, (int64_t)np->n_filesize);
		} else
			np->n_filesize = vap->va_size;
	}
	nfs_copyattr(np, vaper);
	return 0;
}

// ---- Building.

void nfsm_bstart(struct nfsm_bcur &b, uint32_t cap)
{
	b.buf = (uint8_t *)malloc(cap, M_TEMP, M_WAITOK | M_ZERO);
	b.len = 0;
	b.cap = cap;
	b.overflow = false;
}

void nfsm_bfree(struct nfsm_bcur &b)
{
	free(b.buf, M_TEMP);
	b.buf = nullptr;
}

// Once a request does not fit, overflow stays set, len stops growing and later calls return the
// shared sink. Writers of single words need no test; nfsm_opaque and nfsm_uiotombuf look at the
// flag before copying, as their length could exceed the sink.
uint8_t *nfsm_build_xx(uint32_t size, struct nfsm_bcur &b)
{
	static uint8_t sink[NFS_MAXDATA + 512];
	if (b.overflow || size > b.cap - b.len) {
		b.overflow = true;
		return sink;
	}
	uint8_t *p = b.buf + b.len;
	b.len += size;
	return p;
}

void nfsm_build_u32(uint32_t v, struct nfsm_bcur &b) { nfsm_put32(nfsm_build_xx(4, b), v); }

void nfsm_build_u64(uint64_t v, struct nfsm_bcur &b)
{
	nfsm_build_u32((uint32_t)(v >> 32), b);
	nfsm_build_u32((uint32_t)v, b);
}

static void nfsm_opaque(const uint8_t *p, uint32_t len, struct nfsm_bcur &b)
{
	uint8_t *d = nfsm_build_xx(nfsm_rndup(len), b);
	if (b.overflow)
		return;
	memcpy(d, p, len);
	memset(d + len, 0, nfsm_rndup(len) - len);
}

void nfsm_fhtom_raw(const uint8_t *fh, int fhlen, bool v3, struct nfsm_bcur &b)
{
	if (v3)
		nfsm_build_u32((uint32_t)fhlen, b);
	nfsm_opaque(fh, v3 ? (uint32_t)fhlen : NFS_FHSIZE, b);
}

void nfsm_fhtom_xx(struct vnode *vp, bool v3, struct nfsm_bcur &b)
{
	struct nfsnode *np = VTONFS(vp);
	nfsm_fhtom_raw(np->n_fhptr, np->n_fhlen, v3, b);
}

int nfsm_strtom_xx(const char *s, uint32_t len, uint32_t max, struct nfsm_bcur &b)
{
	// The limit is tested before anything is written, so a refused string leaves the buffer as it
	// was. Running out of room is not returned here and shows only in b.overflow.
	if (len > max)
		return ENAMETOOLONG;
	nfsm_build_u32(len, b);
	nfsm_opaque((const uint8_t *)s, len, b);
	return 0;
}

int nfsm_uiotombuf(struct uio *uio, struct nfsm_bcur &b, uint32_t count)
{
	uint8_t *d = nfsm_build_xx(nfsm_rndup(count), b);
	if (b.overflow)
		return EFBIG;
	int error = uiomove(d, (int)count, uio);
	if (error != 0)
		return error;
	memset(d + count, 0, nfsm_rndup(count) - count);
	return 0;
}

// Each field but the times goes out as a flag word, followed by its value when set. Owner, group
// and size are sent only with full; a mode of 0xffff, an id of VNOVAL32 or a size of all ones
// means leave it alone.
void nfsm_v3attrbuild_xx(const struct vattr *va, bool full, struct nfsm_bcur &b)
{
	if (va->va_mode != 0xffff) {
		nfsm_build_u32(nfs_true, b);
		nfsm_build_u32(va->va_mode, b);
	} else
		nfsm_build_u32(nfs_false, b);
	const uint32_t ids[2] = {va->va_uid, va->va_gid};
	for (uint32_t id : ids) {
		if (full && id != VNOVAL32) {
			nfsm_build_u32(nfs_true, b);
			nfsm_build_u32(id, b);
		} else
			nfsm_build_u32(nfs_false, b);
	}
	if (full && va->va_size != ~(uint64_t)0) {
		nfsm_build_u32(nfs_true, b);
		nfsm_build_u64(va->va_size, b);
	} else
		nfsm_build_u32(nfs_false, b);
	const decltype(va->va_atime) times[2] = {va->va_atime, va->va_mtime};
	for (const auto &t : times) {
		// Don't change, the server's time, the client's.
		if (t.tv_sec == -1)
			nfsm_build_u32(0, b);
		else if (t.tv_sec == (int32_t)time_second)
			nfsm_build_u32(1, b);
		else {
			nfsm_build_u32(2, b);
			nfsm_build_u32((uint32_t)t.tv_sec, b);
			nfsm_build_u32((uint32_t)t.tv_nsec, b);
		}
	}
}

// ---- Directory cookies: cookie k belongs to byte offset 4096 x k.

static uint64_t nfs_nullcookie;

// Offsets inside the first block share one cookie, reset to zero on each call. Others are shifted
// down by one, as offset 4096 uses slot 0, and then walk the list: offset 4096 x (NFS_NDMCOOKIES +
// 1) lands in slot 0 of the second block. Without add, a slot not yet recorded gives nullptr; with
// add, missing blocks are allocated, which may sleep.
uint64_t *nfs_getcookie(struct nfsnode *np, int64_t off, int add)
{
	int64_t pos = off / NFS_DIRBLKSIZ;
	if (off < 0 || pos == 0) {
		nfs_nullcookie = 0;
		return &nfs_nullcookie;
	}
	pos--;
	struct nfsdmap *dp = LIST_FIRST(&np->n_cookies);
	if (dp == nullptr) {
		if (!add)
			return nullptr;
		dp = (struct nfsdmap *)malloc(sizeof(*dp), M_NFSDIROFF, M_WAITOK | M_ZERO);
		LIST_INSERT_HEAD(&np->n_cookies, dp, ndm_list);
	}
	while (pos >= NFS_NDMCOOKIES) {
		pos -= NFS_NDMCOOKIES;
		struct nfsdmap *next = LIST_NEXT(dp, ndm_list);
		if (next != nullptr) {
			// After nfs_invaldir the first block's count is 0, so a lookup without add stops here
			// and does not reach the cookies left in later blocks.
			if (!add && dp->ndm_eocookie < NFS_NDMCOOKIES && pos >= dp->ndm_eocookie)
				return nullptr;
			dp = next;
		} else if (add) {
			next = (struct nfsdmap *)malloc(sizeof(*next), M_NFSDIROFF, M_WAITOK | M_ZERO);
			LIST_INSERT_AFTER(dp, next, ndm_list);
			dp = next;
		} else
			return nullptr;
	}
	if (pos >= dp->ndm_eocookie) {
		if (!add)
			return nullptr;
		dp->ndm_eocookie = (int)pos + 1;
	}
	return &dp->ndm_cookies[pos];
}

// Forgets the end of the directory, the verifier and the cookies. The blocks stay linked for
// reuse; only the first one's count is cleared.
void nfs_invaldir(struct vnode *vp)
{
	struct nfsnode *np = VTONFS(vp);
	np->n_direof = 0;
	np->n_cookieverf = 0;
	if (LIST_FIRST(&np->n_cookies) != nullptr)
		LIST_FIRST(&np->n_cookies)->ndm_eocookie = 0;
}

uint64_t nfs_curusec(void)
{
	struct timeval tv;
	getmicrotime(&tv);
	return (uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec;
}
