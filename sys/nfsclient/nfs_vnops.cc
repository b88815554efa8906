// NFS vnode operations: lookup, attributes, access, open and close, reads,
// directory listings and links; the vectors.
#include "nfsclient/nfsm_subs.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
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
	struct nfsm_bcur b;
	nfsm_bstart(b, 128);
	nfsm_fhtom_xx(vp, nfs_v3(vp), b);
	struct nfs_call call;
	nfs_do(call, vp, b, NFSPROC_GETATTR, td, cred);
	if (call.error != 0)
		return call.error;
	return nfsm_loadattr_xx(&vp, nullptr, call.c);
}

static int nfs_getattr(void *v)
{
	struct vop_getattr_args *ap = (struct vop_getattr_args *)v;
	struct vnode *vp = ap->a_vp;
	if (nfs_getattrcache(vp, ap->a_vap) == 0)
		return 0;
	struct nfsm_bcur b;
	nfsm_bstart(b, 128);
	nfsm_fhtom_xx(vp, nfs_v3(vp), b);
	struct nfs_call call;
	nfs_do(call, vp, b, NFSPROC_GETATTR, ap->a_td, ap->a_cred);
	if (call.error != 0)
		return call.error;
	return nfsm_loadattr_xx(&vp, ap->a_vap, call.c);
}

static int nfs_access(void *v)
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

static int nfs_open(void *v)
{
	struct vop_open_args *ap = (struct vop_open_args *)v;
	struct vnode *vp = ap->a_vp;
	struct nfsnode *np = VTONFS(vp);
	if (vp->v_type != VREG && vp->v_type != VDIR && vp->v_type != VLNK)
		return EOPNOTSUPP;
	// Close-to-open: every open asks the server again.
	np->n_attrtime = 0;
	struct vattr va;
	struct vop_getattr_args ga = {&vop_getattr_desc, vp, &va, ap->a_cred, ap->a_td};
	int error = nfs_getattr(&ga);
	if (error != 0)
		return error;
	if (va.va_mtime.tv_sec != np->n_datamtime.tv_sec || va.va_mtime.tv_nsec != np->n_datamtime.tv_nsec) {
		if (vp->v_type == VDIR)
			nfs_invaldir(vp);
		np->n_datamtime.tv_sec = va.va_mtime.tv_sec;
		np->n_datamtime.tv_nsec = va.va_mtime.tv_nsec;
	}
	vnode_create_vobject(vp, (int64_t)np->n_filesize, ap->a_td);
	return 0;
}

static int nfs_close(void *v)
{
	struct vop_close_args *ap = (struct vop_close_args *)v;
	struct nfsnode *np = VTONFS(ap->a_vp);
	if (np->n_flags & NWRITEERR) {
		np->n_flags &= ~NWRITEERR;
		return np->n_writeerr;
	}
	return 0;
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
	if ((cnp->cn_flags & CACHEENTRY) && (cnp->cn_nameiop != NAMEI_DELETE || !islast)) {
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
	struct nfsnode *np = VTONFS(vp);
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	if (nfs_v3(vp) && !(nmp->nm_state & NFSSTA_GOTFSINFO))
		nfs_fsinfo(nmp, vp, ap->a_cred, uio->uio_td);
	// A size the server changed shows in the attributes first.
	struct vattr va;
	struct vop_getattr_args ga = {&vop_getattr_desc, vp, &va, ap->a_cred, uio->uio_td};
	int error = nfs_getattr(&ga);
	if (error != 0)
		return error;
	np->n_flags &= ~NSIZECHANGED;
	if ((uint64_t)uio->uio_offset >= np->n_filesize)
		return 0;
	uint64_t left = np->n_filesize - (uint64_t)uio->uio_offset;
	int32_t want = uio->uio_resid;
	if ((uint64_t)want > left) {
		// Read no further than the known end; the rest stays in the caller's count.
		int32_t cut = want - (int32_t)left;
		uio->uio_resid -= cut;
		error = nfs_readrpc(vp, uio, ap->a_cred);
		uio->uio_resid += cut;
		return error;
	}
	return nfs_readrpc(vp, uio, ap->a_cred);
}

static int nfs_readlink(void *v)
{
	struct vop_readlink_args *ap = (struct vop_readlink_args *)v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	if (vp->v_type != VLNK)
		return EINVAL;
	bool v3 = nfs_v3(vp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 128);
	nfsm_fhtom_xx(vp, v3, b);
	struct nfs_call call;
	nfs_do(call, vp, b, NFSPROC_READLINK, uio->uio_td, ap->a_cred);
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

// ---- Directories. The offset a caller sees is the server's cookie of the
// entry before (0 for the start), so a listing resumes where it stopped.

static int nfs_readdirrpc(struct vnode *vp, struct uio *uio, struct ucred *cred, int *eofp)
{
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct nfsnode *dnp = VTONFS(vp);
	bool v3 = nfs_v3(vp);
	*eofp = 0;
	uint64_t cookie = (uint64_t)uio->uio_offset;
	if (!v3 && cookie > 0xffffffffu)
		return EINVAL;
	bool any = false;
	for (;;) {
		struct nfsm_bcur b;
		nfsm_bstart(b, 160);
		nfsm_fhtom_xx(vp, v3, b);
		if (v3) {
			nfsm_build_u64(cookie, b);
			nfsm_build_u64(cookie == 0 ? 0 : dnp->n_cookieverf, b);
		} else
			nfsm_build_u32((uint32_t)cookie, b);
		nfsm_build_u32((uint32_t)nmp->nm_readdirsize, b);
		struct nfs_call call;
		nfs_do(call, vp, b, NFSPROC_READDIR, uio->uio_td, cred);
		int attrflag, error;
		if (v3) {
			int e2 = nfsm_postop_attr_xx(&vp, &attrflag, call.c);
			if (call.error != 0)
				return call.error == NFSERR_BAD_COOKIE ? EINVAL : call.error;
			if (e2 != 0)
				return e2;
			if ((error = nfsm_u64(&dnp->n_cookieverf, call.c)) != 0)
				return error;
		} else if (call.error != 0)
			return call.error;
		uint32_t more;
		if ((error = nfsm_u32(&more, call.c)) != 0)
			return error;
		bool progressed = false;
		while (more != 0) {
			uint64_t fileid, ncookie;
			uint32_t w;
			if (v3)
				error = nfsm_u64(&fileid, call.c);
			else {
				error = nfsm_u32(&w, call.c);
				fileid = w;
			}
			uint32_t namlen;
			if (error == 0)
				error = nfsm_strsiz_xx(&namlen, NFS_MAXNAMLEN, call.c);
			const uint8_t *name = error == 0 ? nfsm_dissect_xx(nfsm_rndup(namlen), call.c) : nullptr;
			if (name == nullptr)
				return EBADRPC;
			if (v3)
				error = nfsm_u64(&ncookie, call.c);
			else {
				error = nfsm_u32(&w, call.c);
				ncookie = w;
			}
			if (error != 0 || (error = nfsm_u32(&more, call.c)) != 0)
				return EBADRPC;
			if (namlen == 0)
				return EBADRPC;
			struct dirent d = {};
			d.d_fileno = (uint32_t)fileid != 0 ? (uint32_t)fileid : 1;
			d.d_type = DT_UNKNOWN;
			d.d_namlen = (uint8_t)namlen;
			memcpy(d.d_name, name, namlen);
			d.d_reclen = GENERIC_DIRSIZ((int)namlen);
			if (uio->uio_resid < d.d_reclen)
				return any ? 0 : EINVAL;
			if ((error = uiomove(&d, d.d_reclen, uio)) != 0)
				return error;
			any = true;
			progressed = true;
			cookie = ncookie;
			uio->uio_offset = (int64_t)cookie;
		}
		uint32_t eof;
		if (nfsm_u32(&eof, call.c) != 0)
			return EBADRPC;
		NFSSTAT_INC(17);
		if (eof != 0) {
			*eofp = 1;
			dnp->n_direof = cookie;
			return 0;
		}
		// A server that says "more" but sends nothing would loop for ever.
		if (!progressed)
			return any ? 0 : EBADRPC;
	}
}

static int nfs_readdir(void *v)
{
	struct vop_readdir_args *ap = (struct vop_readdir_args *)v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	if (vp->v_type != VDIR)
		return ENOTDIR;
	if (uio->uio_offset < 0)
		return EINVAL;
	int eof = 0;
	int64_t start = uio->uio_offset;
	int error = nfs_readdirrpc(vp, uio, ap->a_cred, &eof);
	if (ap->a_eofflag != nullptr)
		*ap->a_eofflag = eof;
	if (ap->a_ncookies != nullptr) {
		// The listing's offsets are the server's cookies: none to hand out.
		*ap->a_ncookies = 0;
		*ap->a_cookies = nullptr;
	}
	(void)start;
	return error;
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
	v.vop_inactive = nfs_inactive;
	v.vop_reclaim = nfs_reclaim;
	v.vop_print = nfs_print;
	return v;
}();

constinit struct vop_vector nfs_fifoops = [] {
	struct vop_vector v = {};
	v.vop_default = &fifo_specops;
	v.vop_access = nfs_access;
	v.vop_getattr = nfs_getattr;
	v.vop_inactive = nfs_inactive;
	v.vop_reclaim = nfs_reclaim;
	v.vop_print = nfs_print;
	return v;
}();
