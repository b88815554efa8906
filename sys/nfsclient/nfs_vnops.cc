// NFS vnode operations: lookup, attributes, access, open and close, reads,
// directory listings and links; the vectors.
#include "nfsclient/nfs4.h"
#include "machine/atomic.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/ioflag.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/lockf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"

int nfs_inactive_node(struct vnode *vp);
int nfs_reclaim_node(struct vnode *vp);

// A call whose body is built by fill and whose reply is left in rep at pos.
// NFS errors of version 3 come back as errno values with the reply kept,
// so that the caller can take the attributes that follow.
struct nfs_call {
	struct nfsreply rep = {};
	struct nfsm_dcur c = {};
	int error = 0;     // transport error or the server's status
	bool nfserr = false;
	~nfs_call() { nfs_reply_free(&rep); }
};

static void nfs_do(struct nfs_call &call, struct vnode *vp, struct nfsm_bcur &b, uint32_t proc, struct thread *td,
    struct ucred *cred)
{
	if (b.overflow) {
		call.error = EFBIG;
		nfsm_bfree(b);
		return;
	}
	uint32_t pos = 0;
	int error = nfs_request(vp, b.buf, b.len, proc, td != nullptr ? td : curthread, cred, &call.rep, &pos);
	nfsm_bfree(b);
	if (error != 0 && (error & NFSERR_RETERR)) {
		call.nfserr = true;
		error = (int)(error & ~NFSERR_RETERR);
	}
	call.error = error;
	call.c = {call.rep.buf, call.rep.len, pos};
}

static bool nfs_v3(struct vnode *vp) { return NFS_ISV3(vp); }

int nfs_getattr_rpc(struct vnode *vp, struct ucred *cred, struct thread *td)
{
	if (NFS_ISV4(vp))
		return nfs4_getattr_rpc(vp, cred, td);
	struct nfsm_bcur b;
	nfsm_bstart(b, 128);
	nfsm_fhtom_xx(vp, nfs_v3(vp), b);
	struct nfs_call call;
	nfs_do(call, vp, b, NFSPROC_GETATTR, td, cred);
	if (call.error != 0)
		return call.error;
	return nfsm_loadattr_xx(&vp, nullptr, call.c);
}

int nfs_access_cache_timeout = NFS_ACCESS_CACHE_TIMEOUT;
SYSCTL_DECL(_vfs_nfs);
SYSCTL_INT(_vfs_nfs, OID_AUTO, access_cache_timeout, CTLFLAG_RW, &nfs_access_cache_timeout, 0,
    "NFS ACCESS cache timeout");

// One ACCESS: the reply's attributes are loaded whatever the status; the
// granted bits are kept for the caller's user.
int nfs3_access_otw(struct vnode *vp, uint32_t wmode, struct thread *td, struct ucred *cred)
{
	struct nfsm_bcur b;
	nfsm_bstart(b, 128);
	nfsm_fhtom_xx(vp, true, b);
	nfsm_build_u32(wmode, b);
	struct nfs_call call;
	nfs_do(call, vp, b, NFSPROC_ACCESS, td, cred);
	if (call.error != 0 && !call.nfserr)
		return call.error;
	int attrflag;
	int error = nfsm_postop_attr_xx(&vp, &attrflag, call.c);
	if (call.error != 0)
		return call.error;
	if (error != 0)
		return error;
	uint32_t rmode;
	if ((error = nfsm_u32(&rmode, call.c)) != 0)
		return error;
	struct nfsnode *np = VTONFS(vp);
	np->n_accessbits = rmode & NFSV3ACCESS_ALL;
	np->n_accessuid = cred->cr_uid;
	np->n_accesstime = (uint32_t)time_second;
	return 0;
}

static int nfs_getattr(void *v)
{
	struct vop_getattr_args *ap = (struct vop_getattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct nfsnode *np = VTONFS(vp);
	if (np->n_flags & (NACC | NUPD))
		np->n_flags |= NCHG;
	if (nfs_getattrcache(vp, ap->a_vap) == 0)
		return 0;
	// An ACCESS for every bit brings the attributes too, and fills both caches.
	if (nfs_v3(vp) && nfs_access_cache_timeout > 0) {
		NFSSTAT_INC(NFSSTATS_ACCESSMISSES);
		struct ucred *cred = ap->a_cred != nullptr ? ap->a_cred : curthread->td_ucred;
		nfs3_access_otw(vp, NFSV3ACCESS_ALL, ap->a_td, cred);
		if (nfs_getattrcache(vp, ap->a_vap) == 0)
			return 0;
	}
	struct nfsm_bcur b;
	nfsm_bstart(b, 128);
	nfsm_fhtom_xx(vp, nfs_v3(vp), b);
	struct nfs_call call;
	nfs_do(call, vp, b, NFSPROC_GETATTR, ap->a_td, ap->a_cred);
	if (call.error != 0)
		return call.error;
	return nfsm_loadattr_xx(&vp, ap->a_vap, call.c);
}

static int nfsspec_access(void *v)
{
	struct vop_access_args *ap = (struct vop_access_args *)v;
	struct vnode *vp = ap->a_vp;
	if ((ap->a_mode & VWRITE) && (vp->v_mount->mnt_flag & MF_RDONLY) &&
	    (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK))
		return EROFS;
	struct vattr va;
	struct vop_getattr_args ga = {&vop_getattr_desc, vp, &va, ap->a_cred, ap->a_td};
	int error = nfs_getattr(&ga);
	if (error != 0)
		return error;
	return vaccess(vp->v_type, va.va_mode, va.va_uid, va.va_gid, ap->a_mode, ap->a_cred, nullptr);
}

// Version 3 asks the server, whose answer may differ from the mode bits
// (a mapped user, an access list); the answer is kept for one user.
static int nfs_access(void *v)
{
	struct vop_access_args *ap = (struct vop_access_args *)v;
	struct vnode *vp = ap->a_vp;
	if ((ap->a_mode & VWRITE) && (vp->v_mount->mnt_flag & MF_RDONLY) &&
	    (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK))
		return EROFS;
	if (!nfs_v3(vp))
		return nfsspec_access(v);
	uint32_t mode = 0;
	if (vp->v_type == VDIR) {
		if (ap->a_mode & VREAD)
			mode |= NFSV3ACCESS_READ;
		if (ap->a_mode & VWRITE)
			mode |= NFSV3ACCESS_MODIFY | NFSV3ACCESS_EXTEND | NFSV3ACCESS_DELETE;
		if (ap->a_mode & VEXEC)
			mode |= NFSV3ACCESS_LOOKUP;
	} else {
		if (ap->a_mode & VREAD)
			mode |= NFSV3ACCESS_READ;
		if (ap->a_mode & VWRITE)
			mode |= NFSV3ACCESS_MODIFY | NFSV3ACCESS_EXTEND;
		if (ap->a_mode & VEXEC)
			mode |= NFSV3ACCESS_EXECUTE;
	}
	struct nfsnode *np = VTONFS(vp);
	struct ucred *cred = ap->a_cred != nullptr ? ap->a_cred : curthread->td_ucred;
	int64_t now = time_second;
	if (np->n_accesstime != 0 && now - (int64_t)np->n_accesstime < nfs_access_cache_timeout &&
	    np->n_accessuid == cred->cr_uid && (np->n_accessbits & mode) == mode) {
		NFSSTAT_INC(NFSSTATS_ACCESSHITS);
		return 0;
	}
	NFSSTAT_INC(NFSSTATS_ACCESSMISSES);
	uint32_t wmode = nfs_access_cache_timeout > 0 ? NFSV3ACCESS_ALL : mode;
	int error = nfs3_access_otw(vp, wmode, ap->a_td, cred);
	if (error != 0)
		return error;
	return (np->n_accessbits & mode) == mode ? 0 : EACCES;
}

static int nfs_open(void *v)
{
	struct vop_open_args *ap = (struct vop_open_args *)v;
	struct vnode *vp = ap->a_vp;
	struct nfsnode *np = VTONFS(vp);
	if (vp->v_type != VREG && vp->v_type != VDIR && vp->v_type != VLNK)
		return EOPNOTSUPP;
	// Close-to-open: every open asks the server again, and what the cache
	// holds of a file or directory that changed is dropped.
	struct vattr va;
	struct vop_getattr_args ga = {&vop_getattr_desc, vp, &va, ap->a_cred, ap->a_td};
	int error;
	if (np->n_flags & NMODIFIED) {
		error = nfs_vinvalbuf(vp, V_SAVE, ap->a_td, 1);
		if (error == EINTR || error == EIO)
			return error;
		np->n_attrtime = 0;
		if (vp->v_type == VDIR)
			nfs_invaldir(vp);
		if ((error = nfs_getattr(&ga)) != 0)
			return error;
		np->n_datamtime.tv_sec = va.va_mtime.tv_sec;
		np->n_datamtime.tv_nsec = va.va_mtime.tv_nsec;
	} else {
		np->n_attrtime = 0;
		if ((error = nfs_getattr(&ga)) != 0)
			return error;
		if (va.va_mtime.tv_sec != np->n_datamtime.tv_sec || va.va_mtime.tv_nsec != np->n_datamtime.tv_nsec) {
			if (vp->v_type == VDIR)
				nfs_invaldir(vp);
			error = nfs_vinvalbuf(vp, V_SAVE, ap->a_td, 1);
			if (error == EINTR || error == EIO)
				return error;
			np->n_datamtime.tv_sec = va.va_mtime.tv_sec;
			np->n_datamtime.tv_nsec = va.va_mtime.tv_nsec;
		}
	}
	// Direct I/O: what the cache holds would hide the server's data.
	if (nfs_directio_enable && (ap->a_mode & FDIRECT) && vp->v_type == VREG) {
		if (np->n_directopens == 0) {
			if ((error = nfs_vinvalbuf(vp, V_SAVE, ap->a_td, 1)) != 0)
				return error;
			np->n_flags |= NNONCACHE;
		}
		np->n_directopens++;
	}
	np->n_ra_expect = 0;
	vnode_create_vobject(vp, (int64_t)np->n_filesize, ap->a_td);
	return 0;
}

static int nfs_flush(struct vnode *vp, struct ucred *cred, struct thread *td);

// Close commits what was written: the client keeps no copy to send again.
static int nfs_close(void *v)
{
	struct vop_close_args *ap = (struct vop_close_args *)v;
	struct vnode *vp = ap->a_vp;
	if (vp->v_type != VREG)
		return 0;
	int error = nfs_flush(vp, ap->a_cred, ap->a_td);
	struct nfsnode *np = VTONFS(vp);
	// The next open asks the server afresh.
	np->n_attrtime = 0;
	if (nfs_directio_enable && (ap->a_fflag & FDIRECT) && np->n_directopens > 0) {
		if (--np->n_directopens == 0)
			np->n_flags &= ~NNONCACHE;
	}
	return error;
}

// ---- Lookup.

static int nfs_lookup(void *v)
{
	struct vop_cachedlookup_args *ap = (struct vop_cachedlookup_args *)v;
	struct vnode *dvp = ap->a_dvp;
	struct vnode **vpp = ap->a_vpp;
	struct componentname *cnp = ap->a_cnp;
	struct thread *td = cnp->cn_thread;
	uint32_t flags = cnp->cn_flags;
	bool islast = (flags & LASTCOMPONENT) != 0;
	bool v3 = nfs_v3(dvp);
	*vpp = nullptr;
	if (dvp->v_type != VDIR)
		return ENOTDIR;
	if (islast && (dvp->v_mount->mnt_flag & MF_RDONLY) &&
	    (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME))
		return EROFS;
	int error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, td);
	if (error != 0)
		return error;
	if (cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.') {
		vref(dvp);
		*vpp = dvp;
		return 0;
	}
	struct nfsm_bcur b;
	nfsm_bstart(b, 128 + NFS_MAXNAMLEN + 8);
	nfsm_fhtom_xx(dvp, v3, b);
	if ((error = nfsm_strtom_xx(cnp->cn_nameptr, (uint32_t)cnp->cn_namelen, NFS_MAXNAMLEN, b)) != 0) {
		nfsm_bfree(b);
		return error;
	}
	struct nfs_call call;
	nfs_do(call, dvp, b, NFSPROC_LOOKUP, td, cnp->cn_cred);
	if (call.error != 0) {
		if (call.nfserr && v3) {
			int attrflag;
			nfsm_postop_attr_xx(&dvp, &attrflag, call.c);
		}
		error = call.error;
		if (error == ENOENT && (cnp->cn_nameiop == NAMEI_CREATE || cnp->cn_nameiop == NAMEI_RENAME) && islast) {
			if (dvp->v_mount->mnt_flag & MF_RDONLY)
				return EROFS;
			cnp->cn_flags |= KEEPNAME;
			return EJUSTRETURN;
		}
		if (error == ENOENT && (cnp->cn_flags & CACHEENTRY) && cnp->cn_nameiop != NAMEI_CREATE)
			cache_enter(dvp, nullptr, cnp);
		return error;
	}
	const uint8_t *fh;
	int fhsize;
	if ((error = nfsm_getfh_xx(&fh, &fhsize, v3, call.c)) != 0)
		return error;
	struct nfsnode *dnp = VTONFS(dvp);
	bool self = fhsize == dnp->n_fhlen && memcmp(fh, dnp->n_fhptr, (size_t)fhsize) == 0;
	if (cnp->cn_nameiop == NAMEI_RENAME && islast && self)
		return EISDIR;
	struct vnode *newvp;
	if (self) {
		vref(dvp);
		newvp = dvp;
	} else if (flags & DOTDOT) {
		VOP_UNLOCK(dvp, 0, td);
		struct nfsnode *np;
		error = nfs_nget(dvp->v_mount, fh, fhsize, &np, (int)cnp->cn_lkflags | (int)LK_EXCLUSIVE);
		vn_lock(dvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		if (error != 0)
			return error;
		newvp = NFSTOV(np);
	} else {
		struct nfsnode *np;
		if ((error = nfs_nget(dvp->v_mount, fh, fhsize, &np, (int)cnp->cn_lkflags | (int)LK_EXCLUSIVE)) != 0)
			return error;
		newvp = NFSTOV(np);
	}
	if (v3) {
		int attrflag;
		error = nfsm_postop_attr_xx(&newvp, &attrflag, call.c);
		if (error == 0)
			error = nfsm_postop_attr_xx(&dvp, &attrflag, call.c);
	} else
		error = nfsm_loadattr_xx(&newvp, nullptr, call.c);
	if (error != 0) {
		if (newvp == dvp)
			vrele(newvp);
		else
			vput(newvp);
		return error;
	}
	if (newvp->v_type == VNON) {
		if (newvp == dvp)
			vrele(newvp);
		else
			vput(newvp);
		return EBADRPC;
	}
	if ((cnp->cn_nameiop == NAMEI_RENAME || cnp->cn_nameiop == NAMEI_DELETE) && islast)
		cnp->cn_flags |= KEEPNAME;
	// A name that is the directory itself is not cached: a hit would lock
	// the directory a second time.
	if ((cnp->cn_flags & CACHEENTRY) && newvp != dvp && (cnp->cn_nameiop != NAMEI_DELETE || !islast)) {
		VTONFS(newvp)->n_namectime = (uint32_t)VTONFS(newvp)->n_attr.va_ctime.tv_sec;
		cache_enter(dvp, newvp, cnp);
	}
	*vpp = newvp;
	return 0;
}

// ---- Reads.

int nfs_readrpc(struct vnode *vp, struct uio *uio, struct ucred *cred)
{
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	bool v3 = nfs_v3(vp);
	int tsiz = uio->uio_resid;
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset + (uint64_t)tsiz > nmp->nm_maxoffset)
		return EFBIG;
	while (tsiz > 0) {
		uint32_t len = (uint32_t)(tsiz > nmp->nm_rsize ? nmp->nm_rsize : tsiz);
		struct nfsm_bcur b;
		nfsm_bstart(b, 160);
		nfsm_fhtom_xx(vp, v3, b);
		if (v3) {
			nfsm_build_u64((uint64_t)uio->uio_offset, b);
			nfsm_build_u32(len, b);
		} else {
			nfsm_build_u32((uint32_t)uio->uio_offset, b);
			nfsm_build_u32(len, b);
			nfsm_build_u32(0, b);
		}
		struct nfs_call call;
		nfs_do(call, vp, b, NFSPROC_READ, uio->uio_td, cred);
		int error = call.error;
		int attrflag;
		if (v3) {
			int e2 = nfsm_postop_attr_xx(&vp, &attrflag, call.c);
			if (error != 0)
				return error;
			if (e2 != 0)
				return e2;
			uint32_t count, eof;
			if (nfsm_u32(&count, call.c) != 0 || nfsm_u32(&eof, call.c) != 0)
				return EBADRPC;
			(void)count;
		} else {
			if (error != 0)
				return error;
			if ((error = nfsm_loadattr_xx(&vp, nullptr, call.c)) != 0)
				return error;
		}
		uint32_t retlen;
		if ((error = nfsm_strsiz_xx(&retlen, len, call.c)) != 0)
			return error;
		if ((error = nfsm_mbuftouio(call.c, uio, retlen)) != 0)
			return error;
		NFSSTAT_INC(9);
		tsiz -= (int)retlen;
		if (retlen == 0 || retlen < len)
			break;
	}
	return 0;
}

static int nfs_read(void *v)
{
	struct vop_read_args *ap = (struct vop_read_args *)v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	if (vp->v_type != VREG)
		return vp->v_type == VDIR ? EISDIR : EOPNOTSUPP;
	if (uio->uio_resid == 0)
		return 0;
	if (uio->uio_offset < 0)
		return EINVAL;
	return nfs_bioread(vp, uio, ap->a_ioflag, ap->a_cred);
}

// A link is read through its one cached block.
int nfs_readlink(void *v)
{
	struct vop_readlink_args *ap = (struct vop_readlink_args *)v;
	struct vnode *vp = ap->a_vp;
	if (vp->v_type != VLNK)
		return EINVAL;
	return nfs_bioread(vp, ap->a_uio, 0, ap->a_cred);
}

int nfs_readlinkrpc(struct vnode *vp, struct uio *uio, struct ucred *cred)
{
	bool v3 = nfs_v3(vp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 128);
	nfsm_fhtom_xx(vp, v3, b);
	struct nfs_call call;
	nfs_do(call, vp, b, NFSPROC_READLINK, uio->uio_td, cred);
	int attrflag;
	if (v3) {
		int e2 = nfsm_postop_attr_xx(&vp, &attrflag, call.c);
		if (call.error != 0)
			return call.error;
		if (e2 != 0)
			return e2;
	} else if (call.error != 0)
		return call.error;
	uint32_t len;
	int error = nfsm_strsiz_xx(&len, NFS_MAXPATHLEN, call.c);
	if (error != 0)
		return error;
	if (len > (uint32_t)uio->uio_resid)
		len = (uint32_t)uio->uio_resid;
	NFSSTAT_INC(15);
	return nfsm_mbuftouio(call.c, uio, len);
}

// ---- Directories. A listing is a stream of local records cut into
// 4096-byte blocks kept in the buffer cache (nfs_bioread); the cookie table
// maps each block's start to the server's cookie it continues at, and the
// end offset remembers where the stream stops.

inline constexpr uint32_t NFS_DIRCHUNK = 512;   // records never cross one

// The request filled here is one system-space segment: the block's buffer.
static void nfs_diradv(struct uio *uio, uint32_t n)
{
	uio->uio_iov->iov_base = (uint8_t *)uio->uio_iov->iov_base + n;
	uio->uio_iov->iov_len -= n;
	uio->uio_offset += n;
	uio->uio_resid -= (int32_t)n;
}

// Where the next record goes in the block, and the one before it, which
// is stretched over the rest of a chunk no further record fits in.
struct nfs_dirfill {
	struct uio *uio;
	struct dirent *last = nullptr;
	uint32_t blksiz = 0;       // bytes used of the current chunk
	bool bigenough = true;     // every record so far fitted

	// Places a record for a name of namlen bytes; null once the request
	// is full (the entry and all after it are left for the next block).
	struct dirent *place(uint32_t namlen)
	{
		if (!bigenough)
			return nullptr;
		uint32_t reclen = GENERIC_DIRSIZ((int)namlen);
		uint32_t left = NFS_DIRCHUNK - blksiz;
		if (reclen > left && last != nullptr) {
			last->d_reclen = (uint16_t)(last->d_reclen + left);
			nfs_diradv(uio, left);
			blksiz = 0;
		}
		if (reclen > (uint32_t)uio->uio_resid) {
			bigenough = false;
			return nullptr;
		}
		struct dirent *dp = (struct dirent *)uio->uio_iov->iov_base;
		memset(dp, 0, reclen);
		dp->d_reclen = (uint16_t)reclen;
		dp->d_namlen = (uint8_t)namlen;
		blksiz += reclen;
		if (blksiz == NFS_DIRCHUNK)
			blksiz = 0;
		nfs_diradv(uio, reclen);
		last = dp;
		return dp;
	}
	// The last record reaches the end of its chunk.
	void finish()
	{
		if (blksiz > 0 && last != nullptr) {
			uint32_t left = NFS_DIRCHUNK - blksiz;
			last->d_reclen = (uint16_t)(last->d_reclen + left);
			nfs_diradv(uio, left);
			blksiz = 0;
		}
	}
};

static void nfs_dirchk_uio(struct uio *uio, const char *msg)
{
	if (uio->uio_iovcnt != 1 || uio->uio_segflg != UIO_SYSSPACE || (uio->uio_offset & (NFS_DIRCHUNK - 1)) != 0 ||
	    (uio->uio_resid & (NFS_DIRCHUNK - 1)) != 0)
		panic("%s", msg);
}

// After the replies: the end of the directory when everything fitted, else
// the cookie the next block starts from.
static void nfs_dirdone(struct nfsnode *dnp, struct nfs_dirfill &f, uint64_t cookie, const char *eek)
{
	f.finish();
	struct uio *uio = f.uio;
	if (f.bigenough) {
		dnp->n_direof = (uint64_t)uio->uio_offset;
		return;
	}
	if (uio->uio_resid > 0)
		printf("%s", eek);
	uint64_t *cookiep = nfs_getcookie(dnp, uio->uio_offset, 1);
	*cookiep = cookie;
}

// One entry's file id, name and cookie; the name stays in the reply.
static int nfs_dirent_xx(struct nfsm_dcur &c, bool v3, uint32_t *fileno, const uint8_t **name, uint32_t *namlen)
{
	uint64_t fileid;
	uint32_t w;
	if (v3) {
		if (nfsm_u64(&fileid, c) != 0)
			return EBADRPC;
	} else {
		if (nfsm_u32(&w, c) != 0)
			return EBADRPC;
		fileid = w;
	}
	if (nfsm_u32(namlen, c) != 0 || *namlen == 0 || *namlen > NFS_MAXNAMLEN)
		return EBADRPC;
	if ((*name = nfsm_dissect_xx(nfsm_rndup(*namlen), c)) == nullptr)
		return EBADRPC;
	// File number 0 marks an unused record to those who read listings.
	*fileno = (uint32_t)fileid != 0 ? (uint32_t)fileid : 1;
	return 0;
}

static void nfs_dirrec(struct dirent *dp, uint32_t fileno, const uint8_t *name, uint32_t namlen)
{
	dp->d_fileno = fileno;
	memcpy(dp->d_name, name, namlen);
}

int nfs_readdirrpc(struct vnode *vp, struct uio *uio, struct ucred *cred)
{
	if (NFS_ISV4(vp))
		return nfs4_readdirrpc(vp, uio, cred);
	nfs_dirchk_uio(uio, "nfs readdirrpc bad uio");
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct nfsnode *dnp = VTONFS(vp);
	bool v3 = nfs_v3(vp);
	uint64_t *cookiep = nfs_getcookie(dnp, uio->uio_offset, 0);
	if (cookiep == nullptr)
		return NFSERR_BAD_COOKIE;
	uint64_t cookie = *cookiep;
	struct nfs_dirfill f;
	f.uio = uio;
	bool more = true;
	while (more && f.bigenough) {
		struct nfsm_bcur b;
		nfsm_bstart(b, 160);
		nfsm_fhtom_xx(vp, v3, b);
		if (v3) {
			nfsm_build_u64(cookie, b);
			nfsm_build_u64(dnp->n_cookieverf, b);
		} else
			nfsm_build_u32((uint32_t)cookie, b);
		nfsm_build_u32((uint32_t)nmp->nm_readdirsize, b);
		struct nfs_call call;
		nfs_do(call, vp, b, NFSPROC_READDIR, uio->uio_td, cred);
		if (call.error != 0 && !call.nfserr)
			return call.error;
		int error;
		if (v3) {
			int attrflag;
			int e2 = nfsm_postop_attr_xx(&vp, &attrflag, call.c);
			if (call.error != 0)
				return call.error;
			if (e2 != 0)
				return e2;
			if (nfsm_u64(&dnp->n_cookieverf, call.c) != 0)
				return EBADRPC;
		} else if (call.error != 0)
			return call.error;
		uint32_t follows;
		if (nfsm_u32(&follows, call.c) != 0)
			return EBADRPC;
		bool any = follows != 0;
		while (follows != 0) {
			uint32_t fileno, namlen;
			const uint8_t *name;
			if ((error = nfs_dirent_xx(call.c, v3, &fileno, &name, &namlen)) != 0)
				return error;
			struct dirent *dp = f.place(namlen);
			if (dp != nullptr)
				nfs_dirrec(dp, fileno, name, namlen);
			uint64_t ncookie;
			uint32_t w;
			if (v3) {
				if (nfsm_u64(&ncookie, call.c) != 0)
					return EBADRPC;
			} else {
				if (nfsm_u32(&w, call.c) != 0)
					return EBADRPC;
				ncookie = w;
			}
			if (f.bigenough)
				cookie = ncookie;
			if (nfsm_u32(&follows, call.c) != 0)
				return EBADRPC;
		}
		uint32_t eof;
		if (nfsm_u32(&eof, call.c) != 0)
			return EBADRPC;
		more = eof == 0;
		// "More" with nothing in it would ask the same again for ever.
		if (more && !any)
			return EBADRPC;
	}
	nfs_dirdone(dnp, f, cookie, "EEK! readdirrpc resid > 0\n");
	return 0;
}

// Version 4: READDIR compounds fill the block; a listing from cookie 0
// starts with "." and "..", made here (the server lists neither).
int nfs4_readdirrpc(struct vnode *vp, struct uio *uio, struct ucred *cred)
{
	nfs_dirchk_uio(uio, "nfs readdirrpc bad uio");
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct nfsnode *dnp = VTONFS(vp);
	uint64_t *cookiep = nfs_getcookie(dnp, uio->uio_offset, 0);
	if (cookiep == nullptr)
		return NFSERR_BAD_COOKIE;
	uint64_t cookie = *cookiep;
	struct nfs_dirfill f;
	f.uio = uio;
	if (cookie <= 1) {
		for (uint32_t n = (uint32_t)cookie + 1; n <= 2; n++) {
			struct dirent *dp = f.place(n);
			if (dp == nullptr)
				break;
			uint32_t fileno = n == 1 ? dnp->n_attr.va_fileid : dnp->n_dirfhlen > 0 ? dnp->n_dirfileid : 2;
			nfs_dirrec(dp, fileno, (const uint8_t *)"..", n);
			dp->d_type = DT_DIR;
			cookie = n == 2 ? 0 : 1;
		}
		if (!f.bigenough) {
			nfs_dirdone(dnp, f, cookie, "EEK! readdirrpc resid > 0\n");
			return 0;
		}
	}
	static const uint8_t fty_to_dty[11] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_BLK, DT_CHR, DT_LNK, DT_SOCK, DT_FIFO,
		DT_UNKNOWN, DT_UNKNOWN, DT_UNKNOWN};
	bool more = true;
	while (more && f.bigenough) {
		NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_READDIR);
		struct nfs4_callrec cp;
		nfs_v4initcompound(&cp);
		struct nfsm_bcur b;
		nfsm_bstart(b, 256);
		nfsm_v4build_compound_xx(&cp, "nfs4_readdirrpc()", b);
		nfsm_v4build_putfh_xx(&cp, vp, b);
		struct nfs4_oparg_readdir rd = {};
		rd.cnt = (uint32_t)nmp->nm_readdirsize;
		rd.bm = &nfsv4_readdirbm;
		rd.cookie = cookie;
		if (cookie != 0)
			memcpy(rd.verf, &dnp->n_cookieverf, NFSX_V4VERF);
		nfsm_v4build_readdir_xx(&cp, &rd, b);
		nfsm_v4build_finalize_xx(&cp, b);
		struct nfsreply rep = {};
		uint32_t pos = 0;
		int error = b.overflow ? EFBIG
		                       : nfs4_request(vp, b.buf, b.len, NFSV4PROC_COMPOUND, uio->uio_td,
		                             cred != nullptr ? cred : curthread->td_ucred, &rep, &pos);
		nfsm_bfree(b);
		struct nfsm_dcur c = {rep.buf, rep.len, pos};
		if (error == 0)
			error = nfsm_v4dissect_compound_xx(&cp, c);
		if (error == 0)
			error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, c);
		uint32_t op, status;
		if (error == 0 && (nfsm_u32(&op, c) != 0 || nfsm_u32(&status, c) != 0 || op != NFSV4OP_READDIR ||
		                      status != 0 || nfsm_dissectf_xx(c, "o", NFSX_V4VERF, &dnp->n_cookieverf) != 0))
			error = EBADRPC;
		uint32_t follows = 0;
		if (error == 0 && nfsm_u32(&follows, c) != 0)
			error = EBADRPC;
		bool any = follows != 0;
		while (error == 0 && follows != 0 && f.bigenough) {
			uint64_t ncookie;
			uint32_t namlen;
			const uint8_t *name;
			struct nfs4_attrs fa;
			if ((error = nfsm_v4dissect_dirent_xx(c, &ncookie, &name, &namlen, &fa)) != 0)
				break;
			struct dirent *dp = f.place(namlen);
			if (dp == nullptr)
				break;
			uint64_t fid = (fa.valid & FA4_FILEID) && fa.fileid != 0 ? fa.fileid : ncookie;
			nfs_dirrec(dp, nfs_v4fileid4_to_fileid(fid), name, namlen);
			dp->d_type = (fa.valid & FA4_TYPE) && fa.type < 11 ? fty_to_dty[fa.type] : DT_UNKNOWN;
			cookie = ncookie;
			if (nfsm_u32(&follows, c) != 0)
				error = EBADRPC;
		}
		uint32_t eof = 0;
		if (error == 0 && f.bigenough && nfsm_u32(&eof, c) != 0)
			error = EBADRPC;
		more = eof == 0;
		// "More" with nothing in it would ask the same again for ever.
		if (error == 0 && f.bigenough && more && !any)
			error = EBADRPC;
		error = nfs_v4postop(&cp, error);
		nfs_reply_free(&rep);
		if (error != 0)
			return error;
	}
	nfs_dirdone(dnp, f, cookie, "EEK! readdirrpc resid > 0\n");
	return 0;
}

// The handle and attributes a READDIRPLUS entry brings: its node gets the
// attributes and the name enters the directory's name cache. "..", whose
// node is the parent, is never fetched while the directory is locked.
// A node that cannot be had is remembered in *nodeerr; the reply goes on.
static int nfs_plusentry(struct vnode *dvp, struct nfsm_dcur &c, const uint8_t *name, uint32_t namlen,
    struct dirent *dp, int *nodeerr)
{
	uint32_t attrs;
	if (nfsm_u32(&attrs, c) != 0)
		return EBADRPC;
	struct nfsm_dcur at = c;
	if (attrs != 0 && nfsm_adv_xx(NFSX_V3FATTR, c) != 0)
		return EBADRPC;
	uint32_t hasfh;
	if (nfsm_u32(&hasfh, c) != 0)
		return EBADRPC;
	bool dotdot = namlen == 2 && name[0] == '.' && name[1] == '.';
	if (dotdot && dp != nullptr)
		dp->d_type = DT_DIR;
	if (hasfh == 0)
		return 0;
	const uint8_t *fh;
	int fhsize;
	if (nfsm_getfh_xx(&fh, &fhsize, true, c) != 0)
		return EBADRPC;
	if (dotdot || attrs == 0)
		return 0;
	struct nfsnode *dnp = VTONFS(dvp);
	struct vnode *nvp;
	if (fhsize == dnp->n_fhlen && memcmp(fh, dnp->n_fhptr, (size_t)fhsize) == 0) {
		vref(dvp);
		nvp = dvp;
	} else {
		struct nfsnode *np;
		int error = nfs_nget(dvp->v_mount, fh, fhsize, &np, (int)LK_EXCLUSIVE);
		if (error != 0) {
			*nodeerr = error;
			return 0;
		}
		nvp = NFSTOV(np);
	}
	if (dp != nullptr && nfs_loadattrcache(&nvp, at, nullptr, 0) == 0 && nvp->v_type != VNON) {
		static const uint8_t vttodt[] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_BLK, DT_CHR, DT_LNK, DT_SOCK, DT_FIFO,
			DT_UNKNOWN};
		dp->d_type = (uint32_t)nvp->v_type < sizeof(vttodt) ? vttodt[nvp->v_type] : DT_UNKNOWN;
		// The directory itself is not cached under a name: a hit would
		// lock it twice.
		if (nvp != dvp) {
			struct componentname cn = {};
			cn.cn_nameptr = (char *)name;
			cn.cn_namelen = (long)namlen;
			cn.cn_nameiop = NAMEI_LOOKUP;
			VTONFS(nvp)->n_namectime = (uint32_t)VTONFS(nvp)->n_attr.va_ctime.tv_sec;
			cache_enter(dvp, nvp, &cn);
		}
	}
	if (nvp == dvp)
		vrele(nvp);
	else
		vput(nvp);
	return 0;
}

int nfs_readdirplusrpc(struct vnode *vp, struct uio *uio, struct ucred *cred)
{
	if (NFS_ISV4(vp))
		return nfs4_readdirrpc(vp, uio, cred);
	nfs_dirchk_uio(uio, "nfs readdirplusrpc bad uio");
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct nfsnode *dnp = VTONFS(vp);
	uint64_t *cookiep = nfs_getcookie(dnp, uio->uio_offset, 0);
	if (cookiep == nullptr)
		return NFSERR_BAD_COOKIE;
	uint64_t cookie = *cookiep;
	struct nfs_dirfill f;
	f.uio = uio;
	int nodeerr = 0;
	bool more = true;
	while (more && f.bigenough) {
		struct nfsm_bcur b;
		nfsm_bstart(b, 168);
		nfsm_fhtom_xx(vp, true, b);
		nfsm_build_u64(cookie, b);
		nfsm_build_u64(dnp->n_cookieverf, b);
		nfsm_build_u32((uint32_t)nmp->nm_readdirsize, b);
		nfsm_build_u32((uint32_t)nmp->nm_rsize, b);
		struct nfs_call call;
		nfs_do(call, vp, b, NFSPROC_READDIRPLUS, uio->uio_td, cred);
		if (call.error != 0 && !call.nfserr)
			return call.error;
		int attrflag;
		int e2 = nfsm_postop_attr_xx(&vp, &attrflag, call.c);
		if (call.error != 0)
			return call.error == EOPNOTSUPP ? NFSERR_NOTSUPP : call.error;
		if (e2 != 0)
			return e2;
		if (nfsm_u64(&dnp->n_cookieverf, call.c) != 0)
			return EBADRPC;
		uint32_t follows;
		if (nfsm_u32(&follows, call.c) != 0)
			return EBADRPC;
		bool any = follows != 0;
		int error;
		while (follows != 0) {
			uint32_t fileno, namlen;
			const uint8_t *name;
			if ((error = nfs_dirent_xx(call.c, true, &fileno, &name, &namlen)) != 0)
				return error;
			struct dirent *dp = f.place(namlen);
			if (dp != nullptr)
				nfs_dirrec(dp, fileno, name, namlen);
			uint64_t ncookie;
			if (nfsm_u64(&ncookie, call.c) != 0)
				return EBADRPC;
			if (f.bigenough)
				cookie = ncookie;
			if ((error = nfs_plusentry(vp, call.c, name, namlen, dp, &nodeerr)) != 0)
				return error;
			if (nfsm_u32(&follows, call.c) != 0)
				return EBADRPC;
		}
		uint32_t eof;
		if (nfsm_u32(&eof, call.c) != 0)
			return EBADRPC;
		more = eof == 0;
		if (more && !any)
			return EBADRPC;
	}
	nfs_dirdone(dnp, f, cookie, "EEK! readdirplusrpc resid > 0\n");
	return nodeerr;
}

// Past the known end of an unchanged directory nothing is asked; else the
// listing comes through the cache.
int nfs_readdir(void *v)
{
	struct vop_readdir_args *ap = (struct vop_readdir_args *)v;
	struct vnode *vp = ap->a_vp;
	struct nfsnode *np = VTONFS(vp);
	struct uio *uio = ap->a_uio;
	if (vp->v_type != VDIR)
		return EPERM;
	if (ap->a_ncookies != nullptr) {
		*ap->a_ncookies = 0;
		*ap->a_cookies = nullptr;
	}
	if (np->n_direof > 0 && uio->uio_offset >= (int64_t)np->n_direof && !(np->n_flags & NMODIFIED)) {
		struct vattr va;
		if (VOP_GETATTR(vp, &va, ap->a_cred, uio->uio_td) == 0 && va.va_mtime.tv_sec == np->n_datamtime.tv_sec &&
		    va.va_mtime.tv_nsec == np->n_datamtime.tv_nsec) {
			NFSSTAT_INC(NFSSTATS_DIREOFHITS);
			if (ap->a_eofflag != nullptr)
				*ap->a_eofflag = 1;
			return 0;
		}
	}
	int32_t tresid = uio->uio_resid;
	int error = nfs_bioread(vp, uio, 0, ap->a_cred);
	if (error == 0 && uio->uio_resid == tresid)
		NFSSTAT_INC(NFSSTATS_DIREOFMISSES);
	if (ap->a_eofflag != nullptr)
		*ap->a_eofflag = error == 0 && np->n_direof > 0 && uio->uio_offset >= (int64_t)np->n_direof;
	return error;
}

// ---- Writes. Data goes to the server in nm_wsize pieces, unstable; the
// node keeps the verifier of what it wrote uncommitted, and fsync and the
// last close commit it. Nothing is held back in the client, so a verifier
// that changed before the commit means data the client can no longer send
// again: that is reported (EIO), not taken for success.

enum { NFSV3WRITE_UNSTABLE = 0, NFSV3WRITE_DATASYNC = 1, NFSV3WRITE_FILESYNC = 2 };

// The change data of a write-type reply into the node; 0 or EBADRPC.
static int nfs_wcc(struct vnode *vp, struct nfs_call &call)
{
	int flag = 0;
	return nfsm_wcc_data_xx(&vp, &flag, call.c);
}

int nfs_writerpc(struct vnode *vp, struct uio *uio, struct ucred *cred, int *iomode, int *must_commit)
{
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct nfsnode *np = VTONFS(vp);
	bool v3 = nfs_v3(vp);
	*must_commit = 0;
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid > nmp->nm_maxoffset)
		return EFBIG;
	int committed = NFSV3WRITE_FILESYNC;
	int error = 0;
	while (uio->uio_resid > 0) {
		uint32_t len = (uint32_t)(uio->uio_resid > nmp->nm_wsize ? nmp->nm_wsize : uio->uio_resid);
		int64_t off = uio->uio_offset;
		struct nfsm_bcur b;
		nfsm_bstart(b, 160 + nfsm_rndup(len));
		nfsm_fhtom_xx(vp, v3, b);
		if (v3) {
			nfsm_build_u64((uint64_t)off, b);
			nfsm_build_u32(len, b);
			nfsm_build_u32((uint32_t)*iomode, b);
		} else {
			nfsm_build_u32((uint32_t)off, b);
			nfsm_build_u32((uint32_t)off, b);
			nfsm_build_u32(len, b);
		}
		nfsm_build_u32(len, b);
		if ((error = nfsm_uiotombuf(uio, b, len)) != 0) {
			nfsm_bfree(b);
			break;
		}
		struct nfs_call call;
		nfs_do(call, vp, b, NFSPROC_WRITE, uio->uio_td, cred);
		NFSSTAT_INC(12);
		if (v3) {
			int e2 = nfs_wcc(vp, call);
			if ((error = call.error) != 0 || (error = e2) != 0) {
				uio->uio_offset = off;
				uio->uio_resid += (int32_t)len;
				break;
			}
			uint32_t count, how;
			const uint8_t *verf;
			if (nfsm_u32(&count, call.c) != 0 || nfsm_u32(&how, call.c) != 0 ||
			    (verf = nfsm_dissect_xx(8, call.c)) == nullptr) {
				error = EBADRPC;
				break;
			}
			if (count == 0 || count > len) {
				error = count == 0 ? EIO : EBADRPC;
				uio->uio_offset = off;
				uio->uio_resid += (int32_t)len;
				break;
			}
			if (count < len) {
				// The server took less: send the rest again.
				uio->uio_offset -= (int64_t)(len - count);
				uio->uio_resid += (int32_t)(len - count);
				uio->uio_iov->iov_base = (char *)uio->uio_iov->iov_base - (len - count);
				uio->uio_iov->iov_len += len - count;
			}
			if (committed == NFSV3WRITE_FILESYNC)
				committed = (int)how;
			else if (committed == NFSV3WRITE_DATASYNC && how == NFSV3WRITE_UNSTABLE)
				committed = (int)how;
			if (!(nmp->nm_state & NFSSTA_HASWRITEVERF)) {
				memcpy(nmp->nm_writeverf, verf, 8);
				nmp->nm_state |= NFSSTA_HASWRITEVERF;
			} else if (memcmp(verf, nmp->nm_writeverf, 8) != 0) {
				*must_commit = 1;
				memcpy(nmp->nm_writeverf, verf, 8);
			}
		} else {
			if ((error = call.error) != 0)
				break;
			if ((error = nfsm_loadattr_xx(&vp, nullptr, call.c)) != 0)
				break;
		}
		np->n_datamtime.tv_sec = np->n_attr.va_mtime.tv_sec;
		np->n_datamtime.tv_nsec = np->n_attr.va_mtime.tv_nsec;
	}
	*iomode = committed;
	return error;
}

int nfs_commit(struct vnode *vp, uint64_t offset, uint32_t cnt, struct ucred *cred, struct thread *td)
{
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	if (!(nmp->nm_state & NFSSTA_HASWRITEVERF))
		return 0;
	struct nfsm_bcur b;
	nfsm_bstart(b, 160);
	nfsm_fhtom_xx(vp, true, b);
	nfsm_build_u64(offset, b);
	nfsm_build_u32(cnt, b);
	struct nfs_call call;
	nfs_do(call, vp, b, NFSPROC_COMMIT, td, cred);
	int e2 = nfs_wcc(vp, call);
	if (call.error != 0)
		return call.error;
	if (e2 != 0)
		return e2;
	const uint8_t *verf = nfsm_dissect_xx(8, call.c);
	if (verf == nullptr)
		return EBADRPC;
	if (memcmp(verf, nmp->nm_writeverf, 8) != 0) {
		memcpy(nmp->nm_writeverf, verf, 8);
		return NFSERR_STALEWRITEVERF;
	}
	return 0;
}

// The node's delayed writes to the server and its unstable ones to stable
// storage; a write error kept from write-behind is reported here.
static int nfs_flush(struct vnode *vp, struct ucred *cred, struct thread *td)
{
	struct nfsnode *np = VTONFS(vp);
	int error = nfs_flushbufs(vp, cred, td);
	if (np->n_flags & NWRITEERR) {
		np->n_flags &= ~NWRITEERR;
		if (error == 0)
			error = np->n_writeerr;
	}
	return error;
}

static int nfs_write(void *v)
{
	struct vop_write_args *ap = (struct vop_write_args *)v;
	return nfs_biowrite(ap->a_vp, ap->a_uio, ap->a_ioflag, ap->a_cred);
}

static int nfs_fsync(void *v)
{
	struct vop_fsync_args *ap = (struct vop_fsync_args *)v;
	return nfs_flush(ap->a_vp, ap->a_td != nullptr ? ap->a_td->td_ucred : curthread->td_ucred, ap->a_td);
}

// The eight words of a version 2 settable-attribute record: a FIFO goes as
// a character device, which is how version 2 servers know one.
static void nfsm_v2sattr(const struct vattr *va, enum vtype type, uint32_t size, struct nfsm_bcur &b)
{
	static const uint32_t typebits[] = {0, 0100000, 0040000, 0060000, 0020000, 0120000, 0140000, 0020000};
	uint32_t tb = (unsigned)type < sizeof(typebits) / sizeof(typebits[0]) ? typebits[type] : 0;
	nfsm_build_u32(va->va_mode == 0xffff ? VNOVAL32 : (tb | va->va_mode), b);
	nfsm_build_u32(va->va_uid, b);
	nfsm_build_u32(va->va_gid, b);
	nfsm_build_u32(size, b);
	const decltype(va->va_atime) times[2] = {va->va_atime, va->va_mtime};
	for (const auto &t : times) {
		nfsm_build_u32((uint32_t)t.tv_sec, b);
		nfsm_build_u32(t.tv_sec == -1 ? VNOVAL32 : (uint32_t)(t.tv_nsec / 1000), b);
	}
}

// One SETATTR, also what an exclusive create sends after it.
int nfs_setattrrpc(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td)
{
	bool v3 = nfs_v3(vp);
	struct nfsnode *np = VTONFS(vp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 256);
	nfsm_fhtom_xx(vp, v3, b);
	if (v3) {
		nfsm_v3attrbuild_xx(vap, true, b);
		nfsm_build_u32(0, b);   // no guard
	} else {
		uint32_t size = vap->va_size == ~(uint64_t)0 ? VNOVAL32 : (uint32_t)vap->va_size;
		if (vap->va_size != ~(uint64_t)0 && vap->va_size > 0xfffffffeu) {
			nfsm_bfree(b);
			return EFBIG;
		}
		nfsm_v2sattr(vap, vp->v_type, size, b);
	}
	struct nfs_call call;
	nfs_do(call, vp, b, NFSPROC_SETATTR, td, cred);
	if (v3) {
		np->n_accesstime = 0;
		int e2 = (call.error == 0 || call.nfserr) ? nfs_wcc(vp, call) : 0;
		return call.error != 0 ? call.error : e2;
	}
	if (call.error != 0)
		return call.error;
	return nfsm_loadattr_xx(&vp, nullptr, call.c);
}

static int nfs_setattr(void *v)
{
	struct vop_setattr_args *ap = (struct vop_setattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	struct nfsnode *np = VTONFS(vp);
	if (vap->va_flags != VNOVAL32)
		return EOPNOTSUPP;
	if (vap->va_rdev != VNOVAL32 || vap->va_fsid != VNOVAL32 || vap->va_fileid != VNOVAL32 ||
	    vap->va_gen != VNOVAL32 || vap->va_nlink != (int16_t)-1)
		return EINVAL;
	bool rdonly = (vp->v_mount->mnt_flag & MF_RDONLY) != 0;
	bool timing = vap->va_atime.tv_sec != -1 || vap->va_mtime.tv_sec != -1;
	bool other = vap->va_uid != VNOVAL32 || vap->va_gid != VNOVAL32 || timing || vap->va_mode != 0xffff;
	if (other && rdonly)
		return EROFS;
	struct vattr va = *vap;
	bool sizing = va.va_size != ~(uint64_t)0;
	uint64_t oldsize = np->n_filesize;
	if (sizing) {
		switch (vp->v_type) {
		case VDIR:
			return EISDIR;
		case VCHR:
		case VBLK:
		case VSOCK:
		case VFIFO:
			// Their size is nothing the server keeps.
			if (!other)
				return 0;
			va.va_size = ~(uint64_t)0;
			sizing = false;
			break;
		default:
			if (rdonly)
				return EROFS;
			break;
		}
	}
	if (sizing) {
		// The server's file takes the new size with everything written;
		// the cache starts again from it.
		int error = nfs_flushbufs(vp, ap->a_cred, ap->a_td);
		// Clean blocks past the new end would come back if it grew again.
		if (error == 0)
			error = nfs_vinvalbuf(vp, va.va_size == 0 ? 0 : V_SAVE, ap->a_td, 1);
		if (error != 0) {
			vnode_pager_setsize(vp, (int64_t)np->n_filesize);
			return error;
		}
		np->n_filesize = va.va_size;
		np->n_attr.va_size = va.va_size;
		vnode_pager_setsize(vp, (int64_t)np->n_filesize);
	} else if (timing && vp->v_type == VREG && (np->n_flags & NMODIFIED)) {
		// Written data arriving later would move the times set now.
		int error = nfs_vinvalbuf(vp, V_SAVE, ap->a_td, 1);
		if (error == EINTR || error == EIO)
			return error;
	}
	if (!sizing && !other)
		return 0;
	int error = nfs_setattrrpc(vp, &va, ap->a_cred, ap->a_td);
	if (error != 0 && sizing) {
		np->n_filesize = oldsize;
		np->n_attr.va_size = oldsize;
		vnode_pager_setsize(vp, (int64_t)oldsize);
	}
	return error;
}

// ---- Names. The directory's cached attributes go stale with each change.

static void nfs_dirchanged(struct vnode *dvp)
{
	struct nfsnode *dnp = VTONFS(dvp);
	dnp->n_attrtime = 0;
	dnp->n_flags |= NMODIFIED;
	nfs_invaldir(dvp);
}

// The handle and attributes a create-type reply brings: a node, locked.
static int nfs_newnode(struct vnode *dvp, struct nfs_call &call, struct componentname *cnp, struct vnode **vpp)
{
	// Version 2 always names the new file, with its attributes.
	bool v3 = nfs_v3(dvp);
	uint32_t follows = 1;
	int error;
	if (v3 && (error = nfsm_u32(&follows, call.c)) != 0)
		return error;
	struct vnode *newvp = nullptr;
	if (follows != 0) {
		const uint8_t *fh;
		int fhsize;
		if ((error = nfsm_getfh_xx(&fh, &fhsize, v3, call.c)) != 0)
			return error;
		// A new name that is its own directory: the directory is locked
		// here, and taking its node again would wait for ourselves.
		struct nfsnode *dnp = VTONFS(dvp);
		if (fhsize == dnp->n_fhlen && memcmp(fh, dnp->n_fhptr, (size_t)fhsize) == 0)
			return EBADRPC;
		struct nfsnode *np;
		if ((error = nfs_nget(dvp->v_mount, fh, fhsize, &np, (int)LK_EXCLUSIVE)) != 0)
			return error;
		newvp = NFSTOV(np);
		int attrflag = 1;
		if (!v3)
			error = nfsm_loadattr_xx(&newvp, nullptr, call.c);
		else
			error = nfsm_postop_attr_xx(&newvp, &attrflag, call.c);
		if (error != 0) {
			vput(newvp);
			return error;
		}
		if (!attrflag)
			error = nfs_getattr_rpc(newvp, cnp->cn_cred, cnp->cn_thread);
	} else {
		// No handle: look the name up.
		if ((error = nfsm_postop_skip(call.c, true)) != 0)
			return error;
		struct componentname cn = *cnp;
		cn.cn_nameiop = NAMEI_LOOKUP;
		cn.cn_flags &= ~CACHEENTRY;
		struct vop_cachedlookup_args la = {&vop_cachedlookup_desc, dvp, &newvp, &cn};
		error = nfs_lookup(&la);
	}
	if (error == 0 && newvp->v_type == VNON)
		error = EBADRPC;
	if (error != 0) {
		if (newvp != nullptr)
			vput(newvp);
		return error;
	}
	if (cnp->cn_flags & CACHEENTRY)
		cache_enter(dvp, newvp, cnp);
	*vpp = newvp;
	return 0;
}

// The start of a create-type call: the directory's handle and the name.
static int nfs_mknod_begin(struct vnode *dvp, struct componentname *cnp, struct nfsm_bcur &b, bool v2ok = false)
{
	bool v3 = nfs_v3(dvp);
	if (!v3 && !v2ok)
		return EOPNOTSUPP;
	nfsm_bstart(b, 512 + NFS_MAXNAMLEN + NFS_MAXPATHLEN);
	nfsm_fhtom_xx(dvp, v3, b);
	int error = nfsm_strtom_xx(cnp->cn_nameptr, (uint32_t)cnp->cn_namelen, NFS_MAXNAMLEN, b);
	if (error != 0)
		nfsm_bfree(b);
	return error;
}

static int nfs_mknod_finish(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp, uint32_t proc,
    struct nfsm_bcur &b)
{
	struct nfs_call call;
	nfs_do(call, dvp, b, proc, cnp->cn_thread, cnp->cn_cred);
	nfs_dirchanged(dvp);
	bool v3 = nfs_v3(dvp);
	if (call.error != 0) {
		if (call.nfserr && v3)
			nfs_wcc(dvp, call);
		return call.error;
	}
	int error = nfs_newnode(dvp, call, cnp, vpp);
	if (error == 0 && v3)
		nfs_wcc(dvp, call);
	return error;
}

static void nfs_build_sattr(const struct vattr *vap, struct nfsm_bcur &b)
{
	struct vattr va = *vap;
	va.va_size = ~(uint64_t)0;
	nfsm_v3attrbuild_xx(&va, false, b);
}

// Exclusive creates: each sends a verifier no earlier one of this client
// sent. The count starts at a random value: one starting at 0 on every boot
// would repeat a verifier of the boot before, and a server holding that
// file would take the new create for a resend and report it made.
static volatile uint32_t create_verf;
static volatile uint32_t create_verf_seeded;

static uint32_t nfs_next_verf()
{
	if (create_verf_seeded == 0 && atomic_cmpset_32(&create_verf_seeded, 0, 1))
		atomic_add_32(&create_verf, arc4random());
	uint32_t v;
	do
		v = create_verf;
	while (!atomic_cmpset_32(&create_verf, v, v + 1));
	return v;
}

static int nfs_dirattr(struct vnode *dvp, struct componentname *cnp)
{
	struct vattr va;
	struct vop_getattr_args ga = {&vop_getattr_desc, dvp, &va, cnp->cn_cred, cnp->cn_thread};
	return nfs_getattr(&ga);
}

// The attributes a version 2 create-type call carries: the caller's mode
// and times, no owner, and the size word the call gives.
static void nfs_v2create_sattr(const struct vattr *vap, enum vtype type, uint32_t size, struct nfsm_bcur &b)
{
	struct vattr va = *vap;
	va.va_uid = VNOVAL32;
	va.va_gid = VNOVAL32;
	nfsm_v2sattr(&va, type, size, b);
}

static const uint32_t nfs_v3type[] = {0, 1, 2, 3, 4, 5, 6, 7, 7};  // by vtype; VBAD unused

// Special files: their data never goes to the server, only their name.
int nfs_mknodrpc(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp, struct vattr *vap)
{
	uint32_t rdev;
	switch (vap->va_type) {
	case VCHR:
	case VBLK:
		rdev = vap->va_rdev;
		break;
	case VFIFO:
	case VSOCK:
		rdev = VNOVAL32;
		break;
	default:
		return EOPNOTSUPP;
	}
	int error = nfs_dirattr(dvp, cnp);
	if (error != 0)
		return error;
	struct nfsm_bcur b;
	if ((error = nfs_mknod_begin(dvp, cnp, b, true)) != 0)
		return error;
	if (nfs_v3(dvp)) {
		nfsm_build_u32(nfs_v3type[vap->va_type], b);
		nfs_build_sattr(vap, b);
		if (vap->va_type == VCHR || vap->va_type == VBLK) {
			nfsm_build_u32(rdev >> 8, b);
			nfsm_build_u32(rdev & 0xff, b);
		}
	} else
		nfs_v2create_sattr(vap, vap->va_type, rdev, b);
	return nfs_mknod_finish(dvp, vpp, cnp, NFSPROC_MKNOD, b);
}

static int nfs_mknod(void *v)
{
	struct vop_mknod_args *ap = (struct vop_mknod_args *)v;
	return nfs_mknodrpc(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap);
}

static int nfs_create(void *v)
{
	struct vop_create_args *ap = (struct vop_create_args *)v;
	struct vattr *vap = ap->a_vap;
	struct componentname *cnp = ap->a_cnp;
	if (vap->va_type == VSOCK)
		return nfs_mknodrpc(ap->a_dvp, ap->a_vpp, cnp, vap);
	if (vap->va_type != VREG && vap->va_type != VNON)
		return EOPNOTSUPP;
	int error = nfs_dirattr(ap->a_dvp, cnp);
	if (error != 0)
		return error;
	bool v3 = nfs_v3(ap->a_dvp);
	bool excl = v3 && (vap->va_vaflags & VA_EXCLUSIVE) != 0;
	for (;;) {
		struct nfsm_bcur b;
		if ((error = nfs_mknod_begin(ap->a_dvp, cnp, b, true)) != 0)
			return error;
		if (excl) {
			nfsm_build_u32(2, b);
			uint32_t n = nfs_next_verf();
			uint32_t verf[2] = {n, n + 1};
			if (uint8_t *p = nfsm_build_xx(sizeof(verf), b))
				memcpy(p, verf, sizeof(verf));
		} else if (v3) {
			nfsm_build_u32(0, b);
			nfs_build_sattr(vap, b);
		} else
			nfs_v2create_sattr(vap, VREG, 0, b);
		error = nfs_mknod_finish(ap->a_dvp, ap->a_vpp, cnp, NFSPROC_CREATE, b);
		// A server without exclusive creates takes a plain one.
		if (error == EOPNOTSUPP && excl) {
			excl = false;
			continue;
		}
		break;
	}
	if (error != 0 || !excl)
		return error;
	// The verifier took the place of the attributes: they are set now.
	struct vattr va = *vap;
	va.va_type = VNON;
	va.va_vaflags = 0;
	if (va.va_mtime.tv_sec == -1) {
		struct timespec now;
		nanotime(&now);
		va.va_mtime = {(int32_t)now.tv_sec, (int32_t)now.tv_nsec};
	}
	if (va.va_atime.tv_sec == -1)
		va.va_atime = va.va_mtime;
	error = nfs_setattrrpc(*ap->a_vpp, &va, cnp->cn_cred, cnp->cn_thread);
	if (error != 0) {
		vput(*ap->a_vpp);
		*ap->a_vpp = nullptr;
	}
	return error;
}

static int nfs_mkdir(void *v)
{
	struct vop_mkdir_args *ap = (struct vop_mkdir_args *)v;
	struct nfsm_bcur b;
	int error = nfs_mknod_begin(ap->a_dvp, ap->a_cnp, b);
	if (error != 0)
		return error;
	nfs_build_sattr(ap->a_vap, b);
	return nfs_mknod_finish(ap->a_dvp, ap->a_vpp, ap->a_cnp, NFSPROC_MKDIR, b);
}

static int nfs_symlink(void *v)
{
	struct vop_symlink_args *ap = (struct vop_symlink_args *)v;
	uint32_t tlen = (uint32_t)strlen(ap->a_target);
	if (tlen > NFS_MAXPATHLEN)
		return ENAMETOOLONG;
	struct nfsm_bcur b;
	int error = nfs_mknod_begin(ap->a_dvp, ap->a_cnp, b);
	if (error != 0)
		return error;
	nfs_build_sattr(ap->a_vap, b);
	nfsm_strtom_xx(ap->a_target, tlen, NFS_MAXPATHLEN, b);
	return nfs_mknod_finish(ap->a_dvp, ap->a_vpp, ap->a_cnp, NFSPROC_SYMLINK, b);
}

// REMOVE and RMDIR: a name in a directory.
static int nfs_removerpc(struct vnode *dvp, const char *name, int namelen, struct ucred *cred, struct thread *td,
    uint32_t proc)
{
	bool v3 = nfs_v3(dvp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 160 + NFS_MAXNAMLEN);
	nfsm_fhtom_xx(dvp, v3, b);
	int error = nfsm_strtom_xx(name, (uint32_t)namelen, NFS_MAXNAMLEN, b);
	if (error != 0) {
		nfsm_bfree(b);
		return error;
	}
	struct nfs_call call;
	nfs_do(call, dvp, b, proc, td, cred);
	nfs_dirchanged(dvp);
	if (v3 && (call.error == 0 || call.nfserr))
		nfs_wcc(dvp, call);
	return call.error;
}

static int nfs_renamerpc(struct vnode *fdvp, const char *fname, int flen, struct vnode *tdvp, const char *tname,
    int tlen, struct ucred *cred, struct thread *td)
{
	if (!nfs_v3(fdvp))
		return EOPNOTSUPP;
	struct nfsm_bcur b;
	nfsm_bstart(b, 320 + 2 * NFS_MAXNAMLEN);
	nfsm_fhtom_xx(fdvp, true, b);
	int error = nfsm_strtom_xx(fname, (uint32_t)flen, NFS_MAXNAMLEN, b);
	nfsm_fhtom_xx(tdvp, true, b);
	if (error == 0)
		error = nfsm_strtom_xx(tname, (uint32_t)tlen, NFS_MAXNAMLEN, b);
	if (error != 0) {
		nfsm_bfree(b);
		return error;
	}
	struct nfs_call call;
	nfs_do(call, fdvp, b, NFSPROC_RENAME, td, cred);
	nfs_dirchanged(fdvp);
	nfs_dirchanged(tdvp);
	if (call.error == 0 || call.nfserr) {
		if (nfs_wcc(fdvp, call) == 0)
			nfs_wcc(tdvp, call);
	}
	return call.error;
}

// Whether a name is in a directory on the server (0 when it is).
static int nfs_lookitup(struct vnode *dvp, const char *name, int len, struct ucred *cred, struct thread *td)
{
	bool v3 = nfs_v3(dvp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 128 + NFS_MAXNAMLEN + 8);
	nfsm_fhtom_xx(dvp, v3, b);
	int error = nfsm_strtom_xx(name, (uint32_t)len, NFS_MAXNAMLEN, b);
	if (error != 0) {
		nfsm_bfree(b);
		return error;
	}
	struct nfs_call call;
	nfs_do(call, dvp, b, NFSPROC_LOOKUP, td, cred);
	if (call.error != 0)
		return call.error;
	const uint8_t *fh;
	int fhsize;
	return nfsm_getfh_xx(&fh, &fhsize, v3, call.c);
}

static int nfs_removeit(struct sillyrename *sp)
{
	// A directory gone with its mount takes the hidden name with it.
	if (sp->s_dvp->v_iflag & VI_DOOMED)
		return 0;
	return nfs_removerpc(sp->s_dvp, sp->s_name, sp->s_namlen, sp->s_cred, nullptr, NFSPROC_REMOVE);
}

// Hides a file still open elsewhere under a name of its own in the same
// directory; its last close removes that name.
static int nfs_sillyrename(struct vnode *dvp, struct vnode *vp, struct componentname *cnp)
{
	cache_purge(dvp);
	if (vp->v_type == VDIR)
		panic("nfs: sillyrename dir");
	struct thread *td = cnp->cn_thread != nullptr ? cnp->cn_thread : curthread;
	struct sillyrename *sp = (struct sillyrename *)malloc(sizeof(*sp), M_NFSREQ, M_WAITOK | M_ZERO);
	sp->s_cred = crhold(cnp->cn_cred);
	sp->s_dvp = dvp;
	vref(dvp);
	sp->s_removeit = nfs_removeit;
	uint32_t tick = (uint32_t)ticks;
	uint16_t pid = (uint16_t)(int16_t)(td->td_proc != nullptr ? td->td_proc->p_pid : 0);
	int error;
	for (int tries = 0;; tries++) {
		sp->s_namlen = snprintf(sp->s_name, sizeof(sp->s_name), ".nfs.%08x.%04x4.4", tick, pid);
		error = nfs_lookitup(dvp, sp->s_name, sp->s_namlen, sp->s_cred, td);
		if (error != 0)
			break;
		// A server that finds every name would keep the loop going.
		if (tries == 1000) {
			error = EEXIST;
			break;
		}
		tick++;
	}
	if (error == ENOENT)
		error = nfs_renamerpc(dvp, cnp->cn_nameptr, (int)cnp->cn_namelen, dvp, sp->s_name, sp->s_namlen,
		    sp->s_cred, td);
	if (error != 0) {
		vrele(dvp);
		crfree(sp->s_cred);
		free(sp, M_NFSREQ);
		return error;
	}
	VTONFS(vp)->n_silly = sp;
	return 0;
}

static int nfs_remove(void *v)
{
	struct vop_remove_args *ap = (struct vop_remove_args *)v;
	struct vnode *vp = ap->a_vp;
	struct componentname *cnp = ap->a_cnp;
	struct nfsnode *np = VTONFS(vp);
	if (vp->v_type == VDIR)
		return EPERM;
	int error = 0;
	if (vrefcnt(vp) == 1 || (np->n_silly != nullptr && np->n_attr.va_nlink > 1)) {
		cache_purge(vp);
		error = nfs_removerpc(ap->a_dvp, cnp->cn_nameptr, (int)cnp->cn_namelen, cnp->cn_cred, cnp->cn_thread,
		    NFSPROC_REMOVE);
		// An answer to a request sent again: the name went the first time.
		if (error == ENOENT)
			error = 0;
	} else if (np->n_silly == nullptr)
		error = nfs_sillyrename(ap->a_dvp, vp, cnp);
	np->n_attrtime = 0;
	return error;
}

static int nfs_rmdir(void *v)
{
	struct vop_rmdir_args *ap = (struct vop_rmdir_args *)v;
	if (ap->a_dvp == ap->a_vp)
		return EINVAL;
	struct componentname *cnp = ap->a_cnp;
	int error = nfs_removerpc(ap->a_dvp, cnp->cn_nameptr, (int)cnp->cn_namelen, cnp->cn_cred, cnp->cn_thread,
	    NFSPROC_RMDIR);
	if (error == ENOENT)
		error = 0;
	cache_purge(ap->a_dvp);
	cache_purge(ap->a_vp);
	return error;
}

static int nfs_rename(void *v)
{
	struct vop_rename_args *ap = (struct vop_rename_args *)v;
	struct vnode *fvp = ap->a_fvp, *tvp = ap->a_tvp, *fdvp = ap->a_fdvp, *tdvp = ap->a_tdvp;
	struct componentname *tcnp = ap->a_tcnp, *fcnp = ap->a_fcnp;
	int error = 0;
	if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount))
		error = EXDEV;
	else if (fvp == tvp)
		error = 0;
	else {
		// A target still open elsewhere keeps its data under a hidden name.
		if (tvp != nullptr && tvp->v_type != VDIR && vrefcnt(tvp) > 1 && VTONFS(tvp)->n_silly == nullptr &&
		    nfs_sillyrename(tdvp, tvp, tcnp) == 0) {
			vput(tvp);
			tvp = nullptr;
		}
		error = nfs_renamerpc(fdvp, fcnp->cn_nameptr, (int)fcnp->cn_namelen, tdvp, tcnp->cn_nameptr,
		    (int)tcnp->cn_namelen, tcnp->cn_cred, tcnp->cn_thread);
		// An answer to a request sent again: the first one moved it.
		if (error == ENOENT)
			error = 0;
		cache_purge(fvp);
		if (fvp->v_type == VDIR)
			cache_purge(fdvp);
		if (tvp != nullptr)
			cache_purge(tvp);
		cache_purge(tdvp);
	}
	if (tdvp == tvp)
		vrele(tdvp);
	else
		vput(tdvp);
	if (tvp != nullptr)
		vput(tvp);
	vrele(fdvp);
	vrele(fvp);
	return error;
}

static int nfs_link(void *v)
{
	struct vop_link_args *ap = (struct vop_link_args *)v;
	struct vnode *vp = ap->a_vp, *tdvp = ap->a_tdvp;
	struct componentname *cnp = ap->a_cnp;
	if (vp->v_mount != tdvp->v_mount)
		return EXDEV;
	if (!nfs_v3(vp))
		return EOPNOTSUPP;
	struct nfsm_bcur b;
	nfsm_bstart(b, 320 + NFS_MAXNAMLEN);
	nfsm_fhtom_xx(vp, true, b);
	nfsm_fhtom_xx(tdvp, true, b);
	int error = nfsm_strtom_xx(cnp->cn_nameptr, (uint32_t)cnp->cn_namelen, NFS_MAXNAMLEN, b);
	if (error != 0) {
		nfsm_bfree(b);
		return error;
	}
	struct nfs_call call;
	nfs_do(call, vp, b, NFSPROC_LINK, cnp->cn_thread, cnp->cn_cred);
	nfs_dirchanged(tdvp);
	VTONFS(vp)->n_attrtime = 0;
	if (call.error == 0 || call.nfserr) {
		int attrflag;
		if (nfsm_postop_attr_xx(&vp, &attrflag, call.c) == 0)
			nfs_wcc(tdvp, call);
	}
	return call.error;
}

static int nfs_inactive(void *v)
{
	struct vop_inactive_args *ap = (struct vop_inactive_args *)v;
	return nfs_inactive_node(ap->a_vp);
}

static int nfs_reclaim(void *v)
{
	struct vop_reclaim_args *ap = (struct vop_reclaim_args *)v;
	cache_purge(ap->a_vp);
	return nfs_reclaim_node(ap->a_vp);
}

static int nfs_print(void *v)
{
	struct vop_print_args *ap = (struct vop_print_args *)v;
	struct nfsnode *np = VTONFS(ap->a_vp);
	printf("\tfileid %u fsid 0x%x\n", np->n_attr.va_fileid, np->n_attr.va_fsid);
	return 0;
}

// Locks go to the lock daemon unless the mount keeps them locally.
static int nfs_advlock(void *v)
{
	struct vop_advlock_args *ap = (struct vop_advlock_args *)v;
	struct vnode *vp = ap->a_vp;
	if ((VFSTONFS(vp->v_mount)->nm_flags & NFSMNT_NOLOCKD) != 0)
		return lf_advlock(ap, &VTONFS(vp)->n_lockf, (int64_t)VTONFS(vp)->n_filesize);
	return nfs_dolock(ap);
}

// ---- FIFOs: their data stays in this kernel, their times are held here
// and sent at the last close.

static bool nfsfifo_passes(int (*op)(void *)) { return op != nullptr && op != vop_panic; }

static void nfsfifo_stamp(struct nfsnode *np, uint16_t flag)
{
	struct timespec ts;
	getnanotime(&ts);
	np->n_flags |= flag;
	if (flag & NACC)
		np->n_atim = {(int32_t)ts.tv_sec, (int32_t)ts.tv_nsec};
	if (flag & NUPD)
		np->n_mtim = {(int32_t)ts.tv_sec, (int32_t)ts.tv_nsec};
}

// The FIFO layer moves a descriptor's data itself; a transfer it has no
// vnode routine for is refused rather than run into its trap.
static int nfsfifo_rw(struct vnode *vp, int (*op)(void *), uint16_t flag, void *v)
{
	if (!nfsfifo_passes(op))
		return EOPNOTSUPP;
	nfsfifo_stamp(VTONFS(vp), flag);
	return op(v);
}

static int nfsfifo_read(void *v)
{
	return nfsfifo_rw(((struct vop_read_args *)v)->a_vp, fifo_specops.vop_read, NACC, v);
}

static int nfsfifo_write(void *v)
{
	return nfsfifo_rw(((struct vop_write_args *)v)->a_vp, fifo_specops.vop_write, NUPD, v);
}

static int nfsfifo_close(void *v)
{
	struct vop_close_args *ap = (struct vop_close_args *)v;
	struct vnode *vp = ap->a_vp;
	struct nfsnode *np = VTONFS(vp);
	uint16_t used = np->n_flags & (NACC | NUPD);
	if (used != 0) {
		nfsfifo_stamp(np, used);
		np->n_flags |= NCHG;
		if (vrefcnt(vp) == 1 && !(vp->v_mount->mnt_flag & MF_RDONLY)) {
			struct vattr va;
			vattr_null(&va);
			if (used & NACC)
				va.va_atime = {np->n_atim.tv_sec, np->n_atim.tv_nsec};
			if (used & NUPD)
				va.va_mtime = {np->n_mtim.tv_sec, np->n_mtim.tv_nsec};
			(void)VOP_SETATTR(vp, &va, ap->a_cred, ap->a_td);
			np->n_flags &= ~(NACC | NUPD);
		}
	}
	return fifo_specops.vop_close(v);
}

constinit struct vop_vector nfs_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_lookup = vfs_cache_lookup;
	v.vop_cachedlookup = nfs_lookup;
	v.vop_open = nfs_open;
	v.vop_close = nfs_close;
	v.vop_access = nfs_access;
	v.vop_getattr = nfs_getattr;
	v.vop_read = nfs_read;
	v.vop_readdir = nfs_readdir;
	v.vop_readlink = nfs_readlink;
	v.vop_write = nfs_write;
	v.vop_fsync = nfs_fsync;
	v.vop_strategy = nfs_strategy;
	v.vop_getpages = nfs_getpages;
	v.vop_putpages = nfs_putpages;
	v.vop_setattr = nfs_setattr;
	v.vop_create = nfs_create;
	v.vop_mknod = nfs_mknod;
	v.vop_mkdir = nfs_mkdir;
	v.vop_symlink = nfs_symlink;
	v.vop_remove = nfs_remove;
	v.vop_rmdir = nfs_rmdir;
	v.vop_rename = nfs_rename;
	v.vop_link = nfs_link;
	v.vop_inactive = nfs_inactive;
	v.vop_reclaim = nfs_reclaim;
	v.vop_print = nfs_print;
	v.vop_advlock = nfs_advlock;
	return v;
}();

constinit struct vop_vector nfs_fifoops = [] {
	struct vop_vector v = {};
	v.vop_default = &fifo_specops;
	v.vop_access = nfsspec_access;
	v.vop_close = nfsfifo_close;
	v.vop_fsync = nfs_fsync;
	v.vop_getattr = nfs_getattr;
	v.vop_read = nfsfifo_read;
	v.vop_setattr = nfs_setattr;
	v.vop_write = nfsfifo_write;
	v.vop_inactive = nfs_inactive;
	v.vop_reclaim = nfs_reclaim;
	v.vop_print = nfs_print;
	return v;
}();
