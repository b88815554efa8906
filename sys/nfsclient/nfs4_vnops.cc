// Version 4 vnode operations: attributes into the node's cache, access
// asked of the server, lookup, the open state (one OPEN per node and mode,
// CLOSE at the last close of the mode) and reads.
#include "nfsclient/nfs4.h"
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

// One compound on a vnode: the reply cursor starts at its header.
struct nfs4_call {
	struct nfsreply rep = {};
	struct nfsm_dcur c = {};
	int error = 0;
	~nfs4_call() { nfs_reply_free(&rep); }
};

static void nfs4_do(struct nfs4_call &call, struct nfs4_compound *cp, struct vnode *vp, struct nfsm_bcur &b,
    struct thread *td, struct ucred *cred)
{
	uint32_t pos = 0;
	nfsm_v4build_finalize_xx(cp, b);
	call.error = b.overflow ? EFBIG
	                        : nfs4_request(vp, b.buf, b.len, NFSV4PROC_COMPOUND, td != nullptr ? td : curthread,
	                              cred != nullptr ? cred : curthread->td_ucred, &call.rep, &pos);
	nfsm_bfree(b);
	call.c = {call.rep.buf, call.rep.len, pos};
	if (call.error == 0)
		call.error = nfsm_v4dissect_compound_xx(cp, call.c);
}

int nfs4_vnop_loadattrcache(struct vnode *vp, const struct nfs4_attrs *fa, struct vattr *vaper)
{
	struct nfsnode *np = VTONFS(vp);
	uint32_t now = (uint32_t)time_second;
	enum vtype vtyp = (enum vtype)(fa->type % 8);
	uint16_t vmode = (fa->valid & FA4_MODE) ? fa->mode : 0777;
	uint32_t rdev = (fa->valid & FA4_RDEV) ? (fa->rdev_major << 8) | fa->rdev_minor : 0;
	struct nfs4_time mtime = (fa->valid & FA4_MTIME) ? fa->mtime : nfs4_time{0, 0};
	// A FIFO's operations cannot be swapped under its users, and a node
	// given no type is nothing to use (as in version 3).
	if (vp->v_type != VNON && vp->v_type != vtyp && (vp->v_type == VFIFO || vtyp == VFIFO || vtyp == VNON))
		return ESTALE;
	struct vattr *vap = &np->n_attr;
	if (vp->v_type != vtyp || np->n_datamtime.tv_sec == 0) {
		*vap = {};
		vp->v_type = vtyp;
		np->n_datamtime.tv_sec = mtime.sec;
	}
	vap->va_type = vtyp;
	vap->va_mode = (uint16_t)(vmode & 07777);
	vap->va_rdev = rdev;
	vap->va_mtime = {(int32_t)mtime.sec, (int32_t)mtime.nsec};
	vap->va_fsid = (uint32_t)vp->v_mount->mnt_stat.f_fsid.val[0];
	if (fa->valid & FA4_NLINK)
		vap->va_nlink = (int16_t)(fa->nlink > 0x7fff ? 0x7fff : fa->nlink);
	if (fa->valid & FA4_UID)
		vap->va_uid = fa->uid;
	if (fa->valid & FA4_GID)
		vap->va_gid = fa->gid;
	vap->va_size = fa->size;
	vap->va_blocksize = 512;
	vap->va_bytes = fa->size;
	if (fa->valid & FA4_FILEID)
		vap->va_fileid = nfs_v4fileid4_to_fileid(fa->fileid);
	if (fa->valid & FA4_ATIME)
		vap->va_atime = {(int32_t)fa->atime.sec, (int32_t)fa->atime.nsec};
	if (fa->valid & FA4_CTIME)
		vap->va_ctime = {(int32_t)fa->ctime.sec, (int32_t)fa->ctime.nsec};
	vap->va_flags = 0;
	vap->va_filerev = 0;
	if (vap->va_size != np->n_filesize) {
		if (vap->va_type == VREG) {
			if (!((np->n_flags & NMODIFIED) && vap->va_size < np->n_filesize))
				np->n_filesize = vap->va_size;
			vnode_pager_setsize(vp, (int64_t)np->n_filesize);
		} else
			np->n_filesize = vap->va_size;
	}
	np->n_attrtime = now;
	if (vaper != nullptr) {
		*vaper = *vap;
		if (np->n_flags & NCHG) {
			if (np->n_flags & NACC)
				vaper->va_atime = {np->n_atim.tv_sec, np->n_atim.tv_nsec};
			if (np->n_flags & NUPD)
				vaper->va_mtime = {np->n_mtim.tv_sec, np->n_mtim.tv_nsec};
		}
	}
	return 0;
}

static int nfs4_getattr(void *v)
{
	struct vop_getattr_args *ap = (struct vop_getattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct nfsnode *np = VTONFS(vp);
	if (np->n_flags & (NACC | NUPD))
		np->n_flags |= NCHG;
	if (nfs_getattrcache(vp, ap->a_vap) == 0)
		return 0;
	NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_GETATTR);
	struct nfs4_compound cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 256);
	nfsm_v4build_compound_xx(&cp, "nfs4_getattr()", b);
	nfsm_v4build_putfh_xx(&cp, vp, b);
	struct nfs4_oparg_getattr ga = {&nfsv4_getattrbm, {}};
	nfsm_v4build_getattr_xx(&cp, &ga, b);
	struct nfs4_call call;
	nfs4_do(call, &cp, vp, b, ap->a_td, ap->a_cred);
	int error = call.error;
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_getattr_xx(&cp, &ga, call.c);
	if (error == 0)
		error = nfs4_vnop_loadattrcache(vp, &ga.fa, ap->a_vap);
	return nfs_v4postop(&cp, error);
}

static int nfs4_access(void *v)
{
	struct vop_access_args *ap = (struct vop_access_args *)v;
	struct vnode *vp = ap->a_vp;
	int mode = ap->a_mode;
	if ((mode & VWRITE) && (vp->v_mount->mnt_flag & MF_RDONLY) &&
	    (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK))
		return EROFS;
	uint32_t mask = 0;
	if (vp->v_type == VDIR) {
		if (mode & VREAD)
			mask |= NFSV3ACCESS_READ;
		if (mode & VWRITE)
			mask |= NFSV3ACCESS_MODIFY | NFSV3ACCESS_EXTEND | NFSV3ACCESS_DELETE;
		if (mode & VEXEC)
			mask |= NFSV3ACCESS_LOOKUP;
	} else {
		if (mode & VREAD)
			mask |= NFSV3ACCESS_READ;
		if (mode & VWRITE)
			mask |= NFSV3ACCESS_MODIFY | NFSV3ACCESS_EXTEND;
		if (mode & VEXEC)
			mask |= NFSV3ACCESS_EXECUTE;
	}
	struct nfs4_compound cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 256);
	nfsm_v4build_compound_xx(&cp, "nfs4_access()", b);
	nfsm_v4build_putfh_xx(&cp, vp, b);
	struct nfs4_oparg_access acc = {mask, 0, 0};
	nfsm_v4build_access_xx(&cp, &acc, b);
	struct nfs4_call call;
	nfs4_do(call, &cp, vp, b, ap->a_td, ap->a_cred);
	int error = call.error;
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_access_xx(&cp, &acc, call.c);
	if (error == 0 && (acc.rmode & mask) != mask)
		error = EACCES;
	return nfs_v4postop(&cp, error);
}

static void nfs4_setleaf(struct nfsnode *np, struct vnode *dvp, const char *name, int len)
{
	np->n_lookupdir = dvp;
	char *n = (char *)malloc((size_t)len + 1, M_NFSREQ, M_WAITOK);
	memcpy(n, name, (size_t)len);
	n[len] = '\0';
	free(np->n_leafname, M_NFSREQ);
	np->n_leafname = n;
	np->n_leafnamelen = len;
}

static int nfs4_lookup(void *v)
{
	struct vop_cachedlookup_args *ap = (struct vop_cachedlookup_args *)v;
	struct vnode *dvp = ap->a_dvp;
	struct vnode **vpp = ap->a_vpp;
	struct componentname *cnp = ap->a_cnp;
	struct thread *td = cnp->cn_thread;
	uint32_t flags = cnp->cn_flags;
	bool islast = (flags & LASTCOMPONENT) != 0;
	*vpp = nullptr;
	if (dvp->v_type != VDIR)
		return ENOTDIR;
	if (islast && (dvp->v_mount->mnt_flag & MF_RDONLY) &&
	    (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME))
		return EROFS;
	int error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, td);
	if (error != 0)
		return error;
	bool isdot = cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.';
	if (isdot) {
		vref(dvp);
		*vpp = dvp;
		return 0;
	}
	NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_LOOKUP);
	struct nfs4_compound cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 512 + NFS_MAXNAMLEN);
	nfsm_v4build_compound_xx(&cp, "nfs4_lookup()", b);
	nfsm_v4build_putfh_xx(&cp, dvp, b);
	struct nfs4_oparg_getattr dga = {&nfsv4_getattrbm, {}}, ga = {&nfsv4_getattrbm, {}};
	nfsm_v4build_getattr_xx(&cp, &dga, b);
	bool dotdot = (flags & DOTDOT) != 0;
	if (dotdot)
		nfsm_v4build_simple_xx(&cp, NFSV4OP_LOOKUPP, b);
	else {
		struct nfs4_oparg_lookup l = {cnp->cn_nameptr, (uint32_t)cnp->cn_namelen};
		if ((error = nfsm_v4build_lookup_xx(&cp, &l, b)) != 0) {
			nfsm_bfree(b);
			return error;
		}
	}
	nfsm_v4build_getattr_xx(&cp, &ga, b);
	struct nfs4_oparg_getfh gfh = {};
	nfsm_v4build_getfh_xx(&cp, &gfh, b);
	struct nfs4_call call;
	nfs4_do(call, &cp, dvp, b, td, cnp->cn_cred);
	error = call.error;
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_getattr_xx(&cp, &dga, call.c);
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, dotdot ? NFSV4OP_LOOKUPP : NFSV4OP_LOOKUP, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_getattr_xx(&cp, &ga, call.c);
	if (error == 0)
		error = nfsm_v4dissect_getfh_xx(&cp, &gfh, call.c);
	if (error == 0)
		error = nfs4_vnop_loadattrcache(dvp, &dga.fa, nullptr);
	if (error != 0) {
		nfs_v4postop(&cp, error);
		if (error == ENOENT && (cnp->cn_nameiop == NAMEI_CREATE || cnp->cn_nameiop == NAMEI_RENAME) && islast) {
			if (dvp->v_mount->mnt_flag & MF_RDONLY)
				return EROFS;
			cnp->cn_flags |= KEEPNAME;
			return EJUSTRETURN;
		}
		return error;
	}
	struct nfsnode *dnp = VTONFS(dvp);
	bool self = (int)gfh.fh_len == dnp->n_fhlen && memcmp(gfh.fh_val, dnp->n_fhptr, gfh.fh_len) == 0;
	if (cnp->cn_nameiop == NAMEI_RENAME && islast && self)
		return EISDIR;
	struct vnode *newvp;
	if (self) {
		vref(dvp);
		newvp = dvp;
	} else {
		struct nfsnode *np;
		if (dotdot)
			VOP_UNLOCK(dvp, 0, td);
		error = nfs_nget(dvp->v_mount, gfh.fh_val, (int)gfh.fh_len, &np, (int)cnp->cn_lkflags | (int)LK_EXCLUSIVE);
		if (dotdot)
			vn_lock(dvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		if (error != 0)
			return error;
		newvp = NFSTOV(np);
		if (!dotdot)
			nfs4_setleaf(np, dvp, cnp->cn_nameptr, cnp->cn_namelen);
	}
	error = nfs4_vnop_loadattrcache(newvp, &ga.fa, nullptr);
	if (error == 0 && newvp->v_type == VNON)
		error = EBADRPC;
	if (error != 0) {
		if (newvp == dvp)
			vrele(newvp);
		else
			vput(newvp);
		return error;
	}
	if ((cnp->cn_nameiop == NAMEI_RENAME || cnp->cn_nameiop == NAMEI_DELETE) && islast)
		cnp->cn_flags |= KEEPNAME;
	if ((cnp->cn_flags & CACHEENTRY) && newvp != dvp && (cnp->cn_nameiop != NAMEI_DELETE || !islast)) {
		VTONFS(newvp)->n_namectime = (uint32_t)VTONFS(newvp)->n_attr.va_ctime.tv_sec;
		cache_enter(dvp, newvp, cnp);
	}
	*vpp = newvp;
	return 0;
}

// OPEN of a node by its name in the directory it was found through; one
// protocol open per mode serves every local open of it.
static int nfs4_openrpc(struct vnode *dvp, struct vnode *vp, const char *name, int namelen, struct ucred *cred,
    struct thread *td, int flags)
{
	struct nfsnode *np = VTONFS(vp);
	struct nfs4_openstate *os = &np->n_opens[(flags & FWRITE) ? 1 : 0];
	if (os->refcnt != 0) {
		os->refcnt++;
		return 0;
	}
	// The directory is not referenced by the node: one that went away
	// (or a node never found by name) cannot be opened by name.
	if (dvp == nullptr || name == nullptr || dvp->v_type != VDIR || dvp->v_data == nullptr)
		return ESTALE;
	struct nfs4_openstate nos = *os;
	nos.owner = &nfs4_masterlowner;
	nos.vp = vp;
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct nfs4_compound cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 512 + NFS_MAXNAMLEN);
	nfsm_v4build_compound_xx(&cp, "nfs4_openrpc()", b);
	nfsm_v4build_putfh_xx(&cp, dvp, b);
	struct nfs4_oparg_open op = {};
	op.flags = (uint32_t)flags & ~(uint32_t)(O_CREAT | O_TRUNC);
	op.cname = name;
	op.cnamelen = (uint32_t)namelen;
	op.clientid = nmp->nm_clid;
	op.os = &nos;
	int error = nfsm_v4build_open_xx(&cp, &op, b);
	struct nfs4_oparg_getattr ga = {&nfsv4_getattrbm, {}};
	struct nfs4_oparg_getfh gfh = {};
	nfsm_v4build_getattr_xx(&cp, &ga, b);
	nfsm_v4build_getfh_xx(&cp, &gfh, b);
	if (error != 0) {
		nfsm_bfree(b);
		return error;
	}
	{
		struct nfs4_call call;
		nfs4_do(call, &cp, vp, b, td, cred);
		error = call.error;
		if (error == 0)
			error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
		if (error == 0)
			error = nfsm_v4dissect_open_xx(&cp, &op, call.c);
		if (error == 0)
			error = nfsm_v4dissect_getattr_xx(&cp, &ga, call.c);
		if (error == 0)
			error = nfsm_v4dissect_getfh_xx(&cp, &gfh, call.c);
		error = nfs_v4postop(&cp, error);
	}
	if (error == 0 && (op.rflags & 0x2)) {
		nfs_v4initcompound(&cp);
		nfsm_bstart(b, 512);
		nfsm_v4build_compound_xx(&cp, "nfs4_open_confirm()", b);
		nfsm_v4build_putfh_nv_xx(&cp, &gfh, b);
		nfsm_v4build_open_confirm_xx(&cp, &op, b);
		struct nfs4_call call;
		nfs4_do(call, &cp, vp, b, td, cred);
		error = call.error;
		if (error == 0)
			error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
		if (error == 0)
			error = nfsm_v4dissect_open_confirm_xx(&cp, &op, call.c);
		error = nfs_v4postop(&cp, error);
	}
	if (error != 0)
		return error;
	nos.refcnt = 1;
	*os = nos;
	return nfs4_vnop_loadattrcache(vp, &ga.fa, nullptr);
}

static int nfs4_closerpc(struct vnode *vp, struct ucred *cred, struct thread *td, int flags)
{
	struct nfsnode *np = VTONFS(vp);
	struct nfs4_openstate *os = &np->n_opens[(flags & FWRITE) ? 1 : 0];
	if (os->refcnt == 0)
		return 0;
	if (--os->refcnt != 0)
		return 0;
	struct nfs4_compound cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 256);
	nfsm_v4build_compound_xx(&cp, "nfs4_closerpc()", b);
	nfsm_v4build_putfh_xx(&cp, vp, b);
	nfsm_v4build_close_xx(&cp, os, b);
	struct nfs4_call call;
	nfs4_do(call, &cp, vp, b, td, cred);
	int error = call.error;
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_close_xx(&cp, os, call.c);
	return nfs_v4postop(&cp, error);
}

static int nfs4_open(void *v)
{
	struct vop_open_args *ap = (struct vop_open_args *)v;
	struct vnode *vp = ap->a_vp;
	if (vp->v_type == VDIR || vp->v_type == VLNK)
		return 0;
	if (vp->v_type != VREG)
		return EACCES;
	struct nfsnode *np = VTONFS(vp);
	return nfs4_openrpc(np->n_lookupdir, vp, np->n_leafname, np->n_leafnamelen, ap->a_cred, ap->a_td, ap->a_mode);
}

static int nfs4_close(void *v)
{
	struct vop_close_args *ap = (struct vop_close_args *)v;
	struct vnode *vp = ap->a_vp;
	if (vp->v_type != VREG)
		return 0;
	struct nfsnode *np = VTONFS(vp);
	int error = nfs4_closerpc(vp, ap->a_cred, ap->a_td, ap->a_fflag);
	if (np->n_flags & NWRITEERR) {
		np->n_flags &= ~NWRITEERR;
		error = np->n_writeerr;
	}
	return error;
}

// READ with the node's read open (or the anonymous state), straight into
// the caller's buffer.
int nfs4_readrpc(struct vnode *vp, struct uio *uio, struct ucred *cred)
{
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct nfsnode *np = VTONFS(vp);
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid > nmp->nm_maxoffset)
		return EFBIG;
	struct nfs4_openstate anon = {};
	struct nfs4_openstate *os = np->n_opens[0].refcnt != 0 ? &np->n_opens[0]
	    : np->n_opens[1].refcnt != 0                        ? &np->n_opens[1]
	                                                        : &anon;
	while (uio->uio_resid > 0) {
		uint32_t len = (uint32_t)(uio->uio_resid > nmp->nm_rsize ? nmp->nm_rsize : uio->uio_resid);
		NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_READ);
		struct nfs4_compound cp;
		nfs_v4initcompound(&cp);
		struct nfsm_bcur b;
		nfsm_bstart(b, 256);
		nfsm_v4build_compound_xx(&cp, "nfs4_readrpc()", b);
		nfsm_v4build_putfh_xx(&cp, vp, b);
		struct nfs4_oparg_read r = {os, (uint64_t)uio->uio_offset, len, uio, 0, 0};
		nfsm_v4build_read_xx(&cp, &r, b);
		struct nfs4_call call;
		nfs4_do(call, &cp, vp, b, uio->uio_td, cred);
		int error = call.error;
		if (error == 0)
			error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
		if (error == 0)
			error = nfsm_v4dissect_read_xx(&cp, &r, call.c);
		error = nfs_v4postop(&cp, error);
		if (error != 0)
			return error;
		if (r.eof || r.retlen == 0)
			break;
	}
	return 0;
}

static int nfs4_read(void *v)
{
	struct vop_read_args *ap = (struct vop_read_args *)v;
	struct vnode *vp = ap->a_vp;
	if (vp->v_type == VDIR)
		return EISDIR;
	if (vp->v_type != VREG)
		return EOPNOTSUPP;
	struct nfsnode *np = VTONFS(vp);
	struct uio *uio = ap->a_uio;
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset >= np->n_filesize)
		return 0;
	// Never past the end the attributes give.
	uint64_t left = np->n_filesize - (uint64_t)uio->uio_offset;
	int32_t resid = uio->uio_resid;
	if ((uint64_t)resid > left)
		uio->uio_resid = (int32_t)left;
	int32_t cut = resid - uio->uio_resid;
	int error = nfs4_readrpc(vp, uio, ap->a_cred);
	uio->uio_resid += cut;
	return error;
}

static int nfs4_inactive(void *v)
{
	struct vop_inactive_args *ap = (struct vop_inactive_args *)v;
	return nfs_inactive_node(ap->a_vp);
}

static int nfs4_reclaim(void *v)
{
	struct vop_reclaim_args *ap = (struct vop_reclaim_args *)v;
	cache_purge(ap->a_vp);
	return nfs_reclaim_node(ap->a_vp);
}

static int nfs4_print(void *v)
{
	struct vop_print_args *ap = (struct vop_print_args *)v;
	struct nfsnode *np = VTONFS(ap->a_vp);
	printf("\tfileid %ld fsid 0x%x\n", (long)np->n_attr.va_fileid, np->n_attr.va_fsid);
	return 0;
}

static int nfs4_advlock(void *) { return EPERM; }

constinit struct vop_vector nfs4_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_lookup = vfs_cache_lookup;
	v.vop_cachedlookup = nfs4_lookup;
	v.vop_open = nfs4_open;
	v.vop_close = nfs4_close;
	v.vop_access = nfs4_access;
	v.vop_getattr = nfs4_getattr;
	v.vop_read = nfs4_read;
	v.vop_inactive = nfs4_inactive;
	v.vop_reclaim = nfs4_reclaim;
	v.vop_print = nfs4_print;
	v.vop_advlock = nfs4_advlock;
	return v;
}();
