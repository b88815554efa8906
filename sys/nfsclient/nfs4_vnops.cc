// Version 4 vnode operations: attributes into the node's cache, access
// asked of the server, lookup, the open state (one OPEN per node and mode,
// CLOSE at the last close of the mode) and reads.
#include "nfsclient/nfs4.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"

// Turns vnode calls into COMPOUND requests and stores what comes back in the nfsnode. A typical
// operation builds its ops in a buffer, hands that to nfs4_do, decodes the results in build order
// for as long as error stays 0, and passes the outcome through nfs_v4postop. Opening a file leans
// on earlier name work: lookup and create record the directory handle and leaf name that
// nfs4_openrpc later sends. The two n_opens slots (0 for read, 1 for write) then lend their state
// to reads, writes and size changes until nfs4_closerpc drops the last count. Name changes go
// through nfs4_dirchanged to make the directory's caches stale, and the table at the end binds the
// operations to the vnode layer.
enum { NFSV3WRITE_UNSTABLE = 0, NFSV3WRITE_FILESYNC = 2 };

int nfs_inactive_node(struct vnode *vp);
int nfs_reclaim_node(struct vnode *vp);

// One compound on a vnode: the reply cursor starts at its header.
struct nfs4_call {
	struct nfsreply rep = {};
	// Points into rep's buffer, so it is usable only while this object lives. The decoders move it
	// forward, which is why results have to be taken in the order their ops were built.
	struct nfsm_dcur c = {};
	int error = 0;
	// Frees the reply on every way out of the enclosing scope, early returns included. Results
	// needed after that must already sit in the caller's own structures, as ga and gfh do.
	~nfs4_call() { nfs_reply_free(&rep); }
};

// Sends a built compound and leaves call ready for decoding the per-op results. It consumes b
// whatever happens, so a caller frees the buffer itself only when it gives up before getting here.
// A null td or cred falls back to the current thread and its credentials.
static void nfs4_do(struct nfs4_call &call, struct nfs4_callrec *cp, struct vnode *vp, struct nfsm_bcur &b,
    struct thread *td, struct ucred *cred)
{
	uint32_t pos = 0;
	nfsm_v4build_finalize_xx(cp, b);
	// A buffer that overflowed while being built holds a truncated request, so it is turned into
	// EFBIG here and nothing is sent. This is the one place the operations check for it.
	call.error = b.overflow ? EFBIG
	                        : nfs4_request(vp, b.buf, b.len, NFSV4PROC_COMPOUND, td != nullptr ? td : curthread,
	                              cred != nullptr ? cred : curthread->td_ucred, &call.rep, &pos);
	nfsm_bfree(b);
	call.c = {call.rep.buf, call.rep.len, pos};
	// The compound's own header comes before the first op's result and has to be consumed first; a
	// failure here makes callers skip all their decoding.
	if (call.error == 0)
		call.error = nfsm_v4dissect_compound_xx(cp, call.c);
}

// Copies decoded attributes into the node's cache and, when vaper is given, hands the caller a
// copy with locally pending times laid over it. Uid, gid, link count, file id, atime and ctime
// keep their cached value when the server left them out, while mode, rdev and mtime get defaults.
// Returns ESTALE, with nothing changed, for a type change it refuses.
int nfs4_vnop_loadattrcache(struct vnode *vp, const struct nfs4_attrs *fa, struct vattr *vaper)
{
	struct nfsnode *np = VTONFS(vp);
	uint32_t now = (uint32_t)time_second;
	enum vtype vtyp = (enum vtype)(fa->type % 8);
	uint16_t vmode = (fa->valid & FA4_MODE) ? fa->mode : 0777;
	// Major number above the low eight bits: major 8, minor 1 gives 0x801.
	uint32_t rdev = (fa->valid & FA4_RDEV) ? (fa->rdev_major << 8) | fa->rdev_minor : 0;
	struct nfs4_time mtime = (fa->valid & FA4_MTIME) ? fa->mtime : nfs4_time{0, 0};
	// A FIFO's operations cannot be swapped under its users, and a node
	// given no type is nothing to use (as in version 3).
	if (vp->v_type != VNON && vp->v_type != vtyp && (vp->v_type == VFIFO || vtyp == VFIFO || vtyp == VNON))
		return ESTALE;
	struct vattr *vap = &np->n_attr;
	// A node seen for the first time, one whose type changed, or one with no data time yet starts
	// from cleared attributes, so no field of the former object shows through where the server
	// sent none.
	if (vp->v_type != vtyp || np->n_datamtime.tv_sec == 0) {
		*vap = {};
		vp->v_type = vtyp;
		np->n_datamtime.tv_sec = mtime.sec;
	}
	vap->va_type = vtyp;
	// Keeps the permission, set-id and sticky bits alone: 0100644 becomes 0644.
	vap->va_mode = (uint16_t)(vmode & 07777);
	vap->va_rdev = rdev;
	vap->va_mtime = {(int32_t)mtime.sec, (int32_t)mtime.nsec};
	// The fsid comes from the local mount, so every node of one mount reports the same one
	// whatever the server calls its file system.
	vap->va_fsid = (uint32_t)vp->v_mount->mnt_stat.f_fsid.val[0];
	// The cached count is a signed 16-bit field, so 40000 links are stored as 32767 instead of
	// turning negative.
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
			// With unwritten local changes a smaller server size is merely behind. If n_filesize
			// is 10000 and the server says 4096, 10000 stays; if it says 20000, that is taken.
			// Without NMODIFIED the server's size wins both ways.
			if (!((np->n_flags & NMODIFIED) && vap->va_size < np->n_filesize))
				np->n_filesize = vap->va_size;
			// The pager is told the size that was settled on, not the server's, so that pages of
			// locally extended data stay within the object.
			vnode_pager_setsize(vp, (int64_t)np->n_filesize);
		} else
			np->n_filesize = vap->va_size;
	}
	// Stamps the cache as fresh. Other code here writes 0 to this field to make the attributes
	// count as old.
	np->n_attrtime = now;
	if (vaper != nullptr) {
		*vaper = *vap;
		// Local access and update times go into the caller's copy alone; the cache keeps the
		// server's values. NCHG is set by nfs4_getattr once NACC or NUPD is pending.
		if (np->n_flags & NCHG) {
			if (np->n_flags & NACC)
				vaper->va_atime = {np->n_atim.tv_sec, np->n_atim.tv_nsec};
			if (np->n_flags & NUPD)
				vaper->va_mtime = {np->n_mtim.tv_sec, np->n_mtim.tv_nsec};
		}
	}
	return 0;
}

// Answers from the attribute cache when nfs_getattrcache returns 0, else sends PUTFH and GETATTR
// and refills the cache through nfs4_vnop_loadattrcache, which also fills a_vap.
static int nfs4_getattr(void *v)
{
	struct vop_getattr_args *ap = (struct vop_getattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct nfsnode *np = VTONFS(vp);
	// Has to come before the cache is consulted, since NCHG is the flag that lets the pending
	// local times show in the attributes returned.
	if (np->n_flags & (NACC | NUPD))
		np->n_flags |= NCHG;
	if (nfs_getattrcache(vp, ap->a_vap) == 0)
		return 0;
	NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_GETATTR);
	struct nfs4_callrec cp;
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

// Translates the requested mode into protocol access bits and lets the server decide; no mode bits
// are judged locally. Every bit asked for must come back granted, or the result is EACCES.
static int nfs4_access(void *v)
{
	struct vop_access_args *ap = (struct vop_access_args *)v;
	struct vnode *vp = ap->a_vp;
	int mode = ap->a_mode;
	// A read-only mount refuses writes to files, directories and links. Devices, sockets and FIFOs
	// are left out because writing to them does not change the file system.
	if ((mode & VWRITE) && (vp->v_mount->mnt_flag & MF_RDONLY) &&
	    (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK))
		return EROFS;
	uint32_t mask = 0;
	// Directories and other nodes differ in two bits: execute on a directory means LOOKUP, and
	// writing to one includes DELETE, as removing entries is part of it.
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
	struct nfs4_callrec cp;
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
	// A partial grant is a refusal. Writing to a directory asks for MODIFY, EXTEND and DELETE; a
	// server granting the first two leaves rmode & mask short of mask.
	if (error == 0 && (acc.rmode & mask) != mask)
		error = EACCES;
	return nfs_v4postop(&cp, error);
}

// Stores a copy of the directory's handle and file id in the node, so a later OPEN can address the
// directory without holding a reference to its vnode.
static void nfs4_setdir(struct nfsnode *np, struct vnode *dvp)
{
	struct nfsnode *dnp = VTONFS(dvp);
	memcpy(np->n_dirfh, dnp->n_fhptr, (size_t)dnp->n_fhlen);
	np->n_dirfhlen = dnp->n_fhlen;
	np->n_dirfileid = dnp->n_attr.va_fileid;
}

// Records under which name and in which directory a node was found, which is what nfs4_openrpc
// needs. The new name is copied before the old one is freed, and the node owns the copy.
static void nfs4_setleaf(struct nfsnode *np, struct vnode *dvp, const char *name, int len)
{
	nfs4_setdir(np, dvp);
	char *n = (char *)malloc((size_t)len + 1, M_NFSREQ, M_WAITOK);
	memcpy(n, name, (size_t)len);
	// The name given is counted, not terminated: in a path lookup, the rest of the path may follow
	// it.
	n[len] = '\0';
	free(np->n_leafname, M_NFSREQ);
	np->n_leafname = n;
	np->n_leafnamelen = len;
}

// Resolves one component with a single compound: attributes of the directory, LOOKUP or LOOKUPP,
// then attributes and handle of the result. On success *vpp carries a reference, and a node other
// than dvp is also locked. A missing last component of a create or rename gives EJUSTRETURN so the
// caller can go on to make it.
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
	// Search permission is checked before the "." shortcut, so even that name needs execute access
	// to the directory.
	int error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, td);
	if (error != 0)
		return error;
	bool isdot = cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.';
	if (isdot) {
		// The caller already holds dvp's lock, so another reference is all that "." needs.
		vref(dvp);
		*vpp = dvp;
		return 0;
	}
	NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_LOOKUP);
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 512 + NFS_MAXNAMLEN);
	nfsm_v4build_compound_xx(&cp, "nfs4_lookup()", b);
	nfsm_v4build_putfh_xx(&cp, dvp, b);
	struct nfs4_oparg_getattr dga = {&nfsv4_getattrbm, {}}, ga = {&nfsv4_getattrbm, {}};
	nfsm_v4build_getattr_xx(&cp, &dga, b);
	bool dotdot = (flags & DOTDOT) != 0;
	// LOOKUPP asks for the parent of the current handle and takes no name, so ".." is not sent as
	// a string.
	if (dotdot)
		nfsm_v4build_simple_xx(&cp, NFSV4OP_LOOKUPP, b);
	else {
		struct nfs4_oparg_lookup l = {cnp->cn_nameptr, (uint32_t)cnp->cn_namelen};
		if ((error = nfsm_v4build_lookup_xx(&cp, &l, b)) != 0) {
			// nfs4_do has not run yet, so the buffer is still this function's to free.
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
		// Absence is the expected answer when the last component is about to be created or is a
		// rename's target. On a read-only mount the same case ends in EROFS, as the name could not
		// be made anyway.
		if (error == ENOENT && (cnp->cn_nameiop == NAMEI_CREATE || cnp->cn_nameiop == NAMEI_RENAME) && islast) {
			if (dvp->v_mount->mnt_flag & MF_RDONLY)
				return EROFS;
			// The caller still needs the name buffer for the create or rename that follows.
			cnp->cn_flags |= KEEPNAME;
			return EJUSTRETURN;
		}
		return error;
	}
	struct nfsnode *dnp = VTONFS(dvp);
	// The result can be the directory itself, which is recognised by comparing handles, lengths
	// first. Asking nfs_nget for an exclusive lock on a node already locked here would not do, so
	// that case takes just a reference below.
	bool self = (int)gfh.fh_len == dnp->n_fhlen && memcmp(gfh.fh_val, dnp->n_fhptr, gfh.fh_len) == 0;
	if (cnp->cn_nameiop == NAMEI_RENAME && islast && self)
		return EISDIR;
	struct vnode *newvp;
	if (self) {
		vref(dvp);
		newvp = dvp;
	} else {
		struct nfsnode *np;
		// Locks are taken from parent to child. Going up, the child is released before the parent
		// is locked; otherwise a thread coming down the same path could deadlock with this one.
		// The relock happens before the error test, because the caller expects dvp locked on
		// failure too.
		if (dotdot)
			VOP_UNLOCK(dvp, 0, td);
		error = nfs_nget(dvp->v_mount, gfh.fh_val, (int)gfh.fh_len, &np, (int)cnp->cn_lkflags | (int)LK_EXCLUSIVE);
		if (dotdot)
			vn_lock(dvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		if (error != 0)
			return error;
		newvp = NFSTOV(np);
		// A node reached by ".." keeps its earlier name, since ".." is not a name it could be
		// opened by.
		if (!dotdot)
			nfs4_setleaf(np, dvp, cnp->cn_nameptr, cnp->cn_namelen);
	}
	error = nfs4_vnop_loadattrcache(newvp, &ga.fa, nullptr);
	// A new node starts as VNON, and nfs4_vnop_loadattrcache lets VNON on VNON pass, so a reply
	// without a usable type is caught here.
	if (error == 0 && newvp->v_type == VNON)
		error = EBADRPC;
	if (error != 0) {
		// A node from nfs_nget is locked and has to be unlocked as well as released. For dvp the
		// lock belongs to the caller, so only the added reference goes.
		if (newvp == dvp)
			vrele(newvp);
		else
			vput(newvp);
		return error;
	}
	if ((cnp->cn_nameiop == NAMEI_RENAME || cnp->cn_nameiop == NAMEI_DELETE) && islast)
		cnp->cn_flags |= KEEPNAME;
	// A name about to be deleted is kept out of the name cache, where it would soon be wrong. The
	// change time is saved beside the entry, taken from the attributes just loaded.
	if ((cnp->cn_flags & CACHEENTRY) && newvp != dvp && (cnp->cn_nameiop != NAMEI_DELETE || !islast)) {
		VTONFS(newvp)->n_namectime = (uint32_t)VTONFS(newvp)->n_attr.va_ctime.tv_sec;
		cache_enter(dvp, newvp, cnp);
	}
	*vpp = newvp;
	return 0;
}

// OPEN of a node by its name in the directory it was found through; one
// protocol open per mode serves every local open of it.
static int nfs4_openrpc(struct vnode *vp, struct ucred *cred, struct thread *td, int flags)
{
	// The slot is picked by FWRITE alone, so a read-write open counts in slot 1 and leaves slot 0
	// untouched. Two writers and one reader give counts of 2 and 1 with one OPEN sent for each
	// slot.
	struct nfsnode *np = VTONFS(vp);
	struct nfs4_openstate *os = &np->n_opens[(flags & FWRITE) ? 1 : 0];
	if (os->refcnt != 0) {
		os->refcnt++;
		return 0;
	}
	// Opened by name in the directory it was found through, by that
	// directory's handle; a node never found by name cannot be.
	if (np->n_leafname == nullptr || np->n_dirfhlen <= 0)
		return ESTALE;
	const char *name = np->n_leafname;
	int namelen = np->n_leafnamelen;
	// The PUTFH uses the saved handle in raw form, since the directory's vnode is not at hand
	// here.
	struct nfs4_oparg_getfh dfh = {};
	dfh.fh_len = (uint32_t)np->n_dirfhlen;
	memcpy(dfh.fh_val, np->n_dirfh, dfh.fh_len);
	// The exchange works on a copy. The node's slot changes after OPEN and any confirmation have
	// both succeeded, so a failed open leaves its count at 0.
	struct nfs4_openstate nos = *os;
	nos.owner = &nfs4_masterlowner;
	nos.vp = vp;
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 512 + NFS_MAXNAMLEN);
	nfsm_v4build_compound_xx(&cp, "nfs4_openrpc()", b);
	nfsm_v4build_putfh_nv_xx(&cp, &dfh, b);
	struct nfs4_oparg_open op = {};
	// Creation and truncation are stripped: this path opens a file that already exists, and sizes
	// are changed by nfs4_setattr.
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
	// The build error of the OPEN is looked at after the remaining ops were added; nothing has
	// been sent, so freeing the buffer is the whole cleanup.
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
	// This bit in the OPEN reply asks for an OPEN_CONFIRM. It goes in a compound of its own,
	// addressed by the handle that GETFH returned for the file, and updates the same state through
	// op.os.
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
	// The count starts at this one open; later opens of the same mode take the early return above.
	nos.refcnt = 1;
	*os = nos;
	return nfs4_vnop_loadattrcache(vp, &ga.fa, nullptr);
}

// Drops one open of the mode chosen by flags, and sends CLOSE when the count reaches 0. With no
// open counted it does nothing and reports success. The count is already down when the request
// goes out, so a failed CLOSE does not bring the open back.
static int nfs4_closerpc(struct vnode *vp, struct ucred *cred, struct thread *td, int flags)
{
	struct nfsnode *np = VTONFS(vp);
	struct nfs4_openstate *os = &np->n_opens[(flags & FWRITE) ? 1 : 0];
	if (os->refcnt == 0)
		return 0;
	if (--os->refcnt != 0)
		return 0;
	struct nfs4_callrec cp;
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

// One SETATTR; a size goes with the write open's stateid, anything else
// with the anonymous one.
static int nfs4_setattrrpc(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td)
{
	struct nfsnode *np = VTONFS(vp);
	// Also called by nfs4_create after an exclusive create, to set mode and times without a size.
	NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_SETATTR);
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 512);
	nfsm_v4build_compound_xx(&cp, "nfs4_setattrrpc", b);
	nfsm_v4build_putfh_xx(&cp, vp, b);
	// All ones in va_size means that no size is being set. A null state pointer below stands for
	// the case without a write open.
	bool sizing = vap->va_size != ~(uint64_t)0;
	nfsm_v4build_setattr_xx(&cp, vap, sizing && np->n_opens[1].refcnt != 0 ? &np->n_opens[1] : nullptr, b);
	struct nfs4_oparg_getattr ga = {&nfsv4_getattrbm, {}};
	nfsm_v4build_getattr_xx(&cp, &ga, b);
	int error;
	{
		struct nfs4_call call;
		nfs4_do(call, &cp, vp, b, td, cred);
		error = call.error;
		if (error == 0)
			error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
		if (error == 0)
			error = nfsm_v4dissect_setattr_xx(&cp, call.c);
		if (error == 0)
			error = nfsm_v4dissect_getattr_xx(&cp, &ga, call.c);
		if (error == 0)
			error = nfs4_vnop_loadattrcache(vp, &ga.fa, nullptr);
		error = nfs_v4postop(&cp, error);
	}
	// nfs4_setattr opened the file for writing just for this size change. That open is given back
	// whether or not SETATTR worked, and the SETATTR error takes precedence over the one from
	// CLOSE.
	if (np->n_flags & NTRUNCOPEN) {
		np->n_flags &= ~NTRUNCOPEN;
		int e2 = nfs4_closerpc(vp, cred, td, FWRITE);
		if (error == 0)
			error = e2;
	}
	return error;
}

// Checks the request, writes out and drops cached data before a size change, makes sure a write
// open exists, then sends the SETATTR. Flags cannot be set. A request that sets nothing returns 0
// without a call to the server.
static int nfs4_setattr(void *v)
{
	struct vop_setattr_args *ap = (struct vop_setattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	struct nfsnode *np = VTONFS(vp);
	if (vap->va_flags != VNOVAL32)
		return EOPNOTSUPP;
	bool other = vap->va_uid != VNOVAL32 || vap->va_gid != VNOVAL32 || vap->va_atime.tv_sec != -1 ||
	    vap->va_mtime.tv_sec != -1 || vap->va_mode != 0xffff;
	if (other && (vp->v_mount->mnt_flag & MF_RDONLY))
		return EROFS;
	struct vattr va = *vap;
	bool sizing = va.va_size != ~(uint64_t)0;
	// Kept so that the local size can be restored if the server refuses the change.
	uint64_t oldsize = np->n_filesize;
	if (sizing) {
		if (vp->v_type == VDIR)
			return EISDIR;
		// A size means nothing for devices, sockets and the like. It is dropped from the request,
		// and when nothing else was asked the call succeeds at once.
		if (vp->v_type != VREG) {
			if (!other)
				return 0;
			va.va_size = ~(uint64_t)0;
			sizing = false;
		} else {
			if (vp->v_mount->mnt_flag & MF_RDONLY)
				return EROFS;
			// Everything written first; the cache starts again from the
			// new size.
			int error = nfs_flushbufs(vp, ap->a_cred, ap->a_td);
			if (error == 0)
				error = nfs_vinvalbuf(vp, V_SAVE, ap->a_td, 1);
			if (error != 0)
				return error;
		}
	} else if (!other)
		return 0;
	// A size change goes under a write open. When no local one exists, a temporary one is taken,
	// and NTRUNCOPEN tells nfs4_setattrrpc to close it again.
	if (sizing && np->n_opens[1].refcnt == 0) {
		int error = nfs4_openrpc(vp, ap->a_cred, ap->a_td, FWRITE);
		if (error != 0)
			return error;
		np->n_flags |= NTRUNCOPEN;
	}
	int error = nfs4_setattrrpc(vp, &va, ap->a_cred, ap->a_td);
	// Settles the node, the cached attributes and the pager on one size: the new one on success,
	// the earlier one on failure. Setting 100 on a 5000-byte file leaves all three at 100, or at
	// 5000 if the server refused.
	if (sizing) {
		uint64_t size = error == 0 ? va.va_size : oldsize;
		np->n_filesize = size;
		np->n_attr.va_size = size;
		vnode_pager_setsize(vp, (int64_t)size);
	}
	return error;
}

// Directories and links need no protocol open, and other types than regular files are refused. A
// regular file gets its count from nfs4_openrpc or from the create just before.
static int nfs4_open(void *v)
{
	struct vop_open_args *ap = (struct vop_open_args *)v;
	struct vnode *vp = ap->a_vp;
	if (vp->v_type == VDIR || vp->v_type == VLNK)
		return 0;
	if (vp->v_type != VREG)
		return EACCES;
	struct nfsnode *np = VTONFS(vp);
	// Just created: the create's OPEN serves this open.
	if (np->n_flags & NCREATED) {
		// Cleared at first use, so the create's OPEN stands in for one local open and the next
		// goes through nfs4_openrpc.
		np->n_flags &= ~NCREATED;
		return 0;
	}
	return nfs4_openrpc(vp, ap->a_cred, ap->a_td, ap->a_mode);
}

static int nfs4_close(void *v)
{
	struct vop_close_args *ap = (struct vop_close_args *)v;
	struct vnode *vp = ap->a_vp;
	if (vp->v_type != VREG)
		return 0;
	struct nfsnode *np = VTONFS(vp);
	// Delayed writes go out under the write open, before its CLOSE.
	int error = 0;
	// Zeroing the stamp after the flush has the attributes fetched anew, since the server's size
	// and times have changed with the writes.
	if (np->n_flags & NMODIFIED) {
		error = nfs_flushbufs(vp, ap->a_cred, ap->a_td);
		np->n_attrtime = 0;
	}
	int e2 = nfs4_closerpc(vp, ap->a_cred, ap->a_td, ap->a_fflag);
	if (error == 0)
		error = e2;
	// An error saved from an earlier delayed write is reported once and then forgotten. It
	// replaces whatever the flush or CLOSE returned.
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
	// Loops over READs of at most nm_rsize bytes until the request is filled, the server reports
	// end of file or a reply brings no data. With nm_rsize at 8192, 20000 bytes go as 8192, 8192
	// and 3616. Data from finished rounds stays in the buffer when a later one fails.
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct nfsnode *np = VTONFS(vp);
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid > nmp->nm_maxoffset)
		return EFBIG;
	struct nfs4_openstate anon = {};
	// The write open is the second choice because a read-write open lives in slot 1 alone.
	struct nfs4_openstate *os = np->n_opens[0].refcnt != 0 ? &np->n_opens[0]
	    : np->n_opens[1].refcnt != 0                        ? &np->n_opens[1]
	                                                        : &anon;
	while (uio->uio_resid > 0) {
		uint32_t len = (uint32_t)(uio->uio_resid > nmp->nm_rsize ? nmp->nm_rsize : uio->uio_resid);
		NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_READ);
		struct nfs4_callrec cp;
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
		// Without the test for an empty reply, a server sending neither data nor end of file would
		// keep this loop going forever.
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
	return nfs_bioread(vp, ap->a_uio, ap->a_ioflag, ap->a_cred);
}

// The write open's state, or the anonymous one once the file is closed for
// writing (write-behind after the last close).
static struct nfs4_openstate *nfs4_writestate(struct nfsnode *np, struct nfs4_openstate *anon)
{
	// The read slot is not considered, as its open does not cover writing. The caller supplies the
	// storage for the anonymous state, which must outlive the requests that point to it.
	if (np->n_opens[1].refcnt != 0)
		return &np->n_opens[1];
	*anon = {};
	anon->owner = &nfs4_masterlowner;
	return anon;
}

// Writes the uio in pieces of at most nm_wsize. On entry *iomode is the stability to ask for; on
// return it is what the server promised for the whole range. *must_commit becomes 1 when the
// server's write verifier changed. After a failed or short WRITE the uio is wound back to the
// first byte not written.
int nfs4_writerpc(struct vnode *vp, struct uio *uio, struct ucred *cred, int *iomode, int *must_commit)
{
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct nfsnode *np = VTONFS(vp);
	// Winding back adjusts a single iovec, so the arithmetic below would be wrong with more than
	// one.
	if (uio->uio_iovcnt != 1)
		panic("nfs: writerpc iovcnt > 1");
	*must_commit = 0;
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid > nmp->nm_maxoffset)
		return EFBIG;
	int committed = NFSV3WRITE_FILESYNC;
	struct nfs4_openstate anon;
	struct nfs4_openstate *os = nfs4_writestate(np, &anon);
	int error = 0;
	while (uio->uio_resid > 0) {
		uint32_t len = (uint32_t)(uio->uio_resid > nmp->nm_wsize ? nmp->nm_wsize : uio->uio_resid);
		NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_WRITE);
		struct nfs4_callrec cp;
		nfs_v4initcompound(&cp);
		struct nfsm_bcur b;
		// Unlike the other requests, this buffer has to hold the data too, hence the added len.
		nfsm_bstart(b, 256 + len);
		nfsm_v4build_compound_xx(&cp, "nfs4_writerpc()", b);
		nfsm_v4build_putfh_xx(&cp, vp, b);
		struct nfs4_oparg_write w = {};
		w.os = os;
		w.off = (uint64_t)uio->uio_offset;
		w.stable = (uint32_t)*iomode;
		w.cnt = len;
		w.uiop = uio;
		if ((error = nfsm_v4build_write_xx(&cp, &w, b)) != 0) {
			nfsm_bfree(b);
			break;
		}
		struct nfs4_call call;
		nfs4_do(call, &cp, vp, b, uio->uio_td, cred);
		error = call.error;
		if (error == 0)
			error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
		if (error == 0)
			error = nfsm_v4dissect_write_xx(&cp, &w, call.c);
		error = nfs_v4postop(&cp, error);
		// A reply that wrote nothing would repeat the same request without end, and one claiming
		// more than was sent cannot be true. Both are turned into errors before retlen is used.
		if (error == 0 && (w.retlen == 0 || w.retlen > len))
			error = w.retlen == 0 ? EIO : EBADRPC;
		if (error != 0) {
			// What this call took from the uio was not written.
			uio->uio_iov->iov_base = (char *)uio->uio_iov->iov_base - len;
			uio->uio_iov->iov_len += len;
			uio->uio_offset -= len;
			uio->uio_resid += (int32_t)len;
			break;
		}
		// Building the request consumed all len bytes. If 8192 were sent and 4096 written, the
		// last 4096 go back into the uio and the next round sends them from the right offset.
		if (w.retlen < len) {
			uint32_t back = len - w.retlen;
			uio->uio_iov->iov_base = (char *)uio->uio_iov->iov_base - back;
			uio->uio_iov->iov_len += back;
			uio->uio_offset -= back;
			uio->uio_resid += (int32_t)back;
		}
		// The promise for the range can only get weaker: FILESYNC holds as long as each reply says
		// so, and once one has said less, any further reply brings the result down to UNSTABLE.
		if (committed == NFSV3WRITE_FILESYNC)
			committed = (int)w.committed;
		else
			committed = NFSV3WRITE_UNSTABLE;
		// The verifier is kept per mount. The first reply just records it; a different one later
		// means the server may have lost data it had not committed, so the caller has to send such
		// data again.
		if (!(nmp->nm_state & NFSSTA_HASWRITEVERF)) {
			memcpy(nmp->nm_writeverf, w.wverf, NFSX_V4VERF);
			nmp->nm_state |= NFSSTA_HASWRITEVERF;
		} else if (memcmp(nmp->nm_writeverf, w.wverf, NFSX_V4VERF) != 0) {
			*must_commit = 1;
			memcpy(nmp->nm_writeverf, w.wverf, NFSX_V4VERF);
		}
		np->n_datamtime.tv_sec = np->n_attr.va_mtime.tv_sec;
		np->n_datamtime.tv_nsec = np->n_attr.va_mtime.tv_nsec;
	}
	*iomode = committed;
	return error;
}

// Asks the server to put a range written unstably on stable storage. NFSERR_STALEWRITEVERF means
// the verifier differs from the one the writes got, so those writes cannot be relied on.
int nfs4_commit(struct vnode *vp, uint64_t offset, uint32_t cnt, struct ucred *cred, struct thread *td)
{
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	// No write on this mount has returned a verifier yet, so there is nothing to compare a COMMIT
	// against and none is sent.
	if (!(nmp->nm_state & NFSSTA_HASWRITEVERF))
		return 0;
	NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_COMMIT);
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 256);
	nfsm_v4build_compound_xx(&cp, "nfs4_commit()", b);
	nfsm_v4build_putfh_xx(&cp, vp, b);
	struct nfs4_oparg_commit cm = {cnt, offset, {}};
	nfsm_v4build_commit_xx(&cp, &cm, b);
	struct nfs4_call call;
	nfs4_do(call, &cp, vp, b, td, cred);
	int error = call.error;
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_commit_xx(&cp, &cm, call.c);
	if (error == 0 && memcmp(nmp->nm_writeverf, cm.verf, NFSX_V4VERF) != 0) {
		// Remembers the new verifier, so that the rewritten data is compared with the server's
		// present one and not found stale again.
		memcpy(nmp->nm_writeverf, cm.verf, NFSX_V4VERF);
		error = NFSERR_STALEWRITEVERF;
	}
	return nfs_v4postop(&cp, error);
}

// Zeroes the cache stamp first, so the cached attributes count as old and the request goes on to
// the server. The result is left in the node; the local va is thrown away.
int nfs4_getattr_rpc(struct vnode *vp, struct ucred *cred, struct thread *td)
{
	VTONFS(vp)->n_attrtime = 0;
	struct vattr va;
	return VOP_GETATTR(vp, &va, cred, td);
}

static int nfs4_write(void *v)
{
	struct vop_write_args *ap = (struct vop_write_args *)v;
	return nfs_biowrite(ap->a_vp, ap->a_uio, ap->a_ioflag, ap->a_cred);
}

static int nfs4_fsync(void *v)
{
	struct vop_fsync_args *ap = (struct vop_fsync_args *)v;
	struct vnode *vp = ap->a_vp;
	struct nfsnode *np = VTONFS(vp);
	int error = nfs_flushbufs(vp, ap->a_td != nullptr ? ap->a_td->td_ucred : curthread->td_ucred, ap->a_td);
	// As in nfs4_close, a saved write error is reported once, but here an error from the flush
	// itself takes precedence.
	if (np->n_flags & NWRITEERR) {
		np->n_flags &= ~NWRITEERR;
		if (error == 0)
			error = np->n_writeerr;
	}
	return error;
}

// Sends PUTFH and READLINK and has the target decoded into the caller's uio before the reply is
// freed.
int nfs4_readlinkrpc(struct vnode *vp, struct uio *uio, struct ucred *cred)
{
	NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_READLINK);
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 256);
	nfsm_v4build_compound_xx(&cp, "nfs4_readlinkrpc()", b);
	nfsm_v4build_putfh_xx(&cp, vp, b);
	nfsm_v4build_simple_xx(&cp, NFSV4OP_READLINK, b);
	struct nfs4_call call;
	nfs4_do(call, &cp, vp, b, uio->uio_td, cred);
	int error = call.error;
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_readlink_xx(&cp, uio, call.c);
	return nfs_v4postop(&cp, error);
}

// ---- Names.

static void nfs4_dirchanged(struct vnode *dvp)
{
	// Called after a name was added, removed or moved: the directory's attributes count as old, it
	// is marked modified and its cached contents are dropped through nfs_invaldir.
	struct nfsnode *dnp = VTONFS(dvp);
	dnp->n_attrtime = 0;
	dnp->n_flags |= NMODIFIED;
	nfs_invaldir(dvp);
}

// Makes a regular file with a creating OPEN, confirms the open if asked to, then sets up the node.
// The state obtained is parked in the write slot with NCREATED set, for the nfs4_open that
// follows. On success the new vnode is returned locked.
static int nfs4_create(void *v)
{
	struct vop_create_args *ap = (struct vop_create_args *)v;
	struct vnode *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	struct vattr *vap = ap->a_vap;
	if (vap->va_type != VREG && vap->va_type != VNON)
		return EOPNOTSUPP;
	struct vattr dva;
	int error = VOP_GETATTR(dvp, &dva, cnp->cn_cred, cnp->cn_thread);
	if (error != 0)
		return error;
	// Held locally, because the node it will belong to is unknown until the reply brings its
	// handle.
	struct nfs4_openstate nos = {};
	nos.owner = &nfs4_masterlowner;
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 768 + NFS_MAXNAMLEN);
	nfsm_v4build_compound_xx(&cp, "nfs4_openrpc()", b);
	nfsm_v4build_putfh_xx(&cp, dvp, b);
	struct vattr cva = *vap;
	cva.va_type = VNON;
	struct nfs4_oparg_open op = {};
	op.flags = (uint32_t)(FREAD | FWRITE) | NFS4_OPEN_CREATE;
	op.vap = &cva;
	op.cname = cnp->cn_nameptr;
	op.cnamelen = (uint32_t)cnp->cn_namelen;
	op.clientid = VFSTONFS(dvp->v_mount)->nm_clid;
	op.os = &nos;
	// O_EXCL: exclusive on the server too, by a verifier of this create.
	bool excl = (vap->va_vaflags & VA_EXCLUSIVE) != 0;
	uint8_t verf[8];
	if (excl) {
		// Two 32-bit random words fill the 8-byte verifier, so another client's exclusive create
		// of the same name is told apart from this one.
		uint32_t v[2] = {arc4random(), arc4random()};
		memcpy(verf, v, sizeof(verf));
		op.flags |= NFS4_OPEN_EXCL;
		op.verf = verf;
	}
	error = nfsm_v4build_open_xx(&cp, &op, b);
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
		nfs4_do(call, &cp, dvp, b, cnp->cn_thread, cnp->cn_cred);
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
	// Done on failure as well: the server may have made the file even though the reply was lost or
	// a later op failed.
	nfs4_dirchanged(dvp);
	if (error == 0 && (op.rflags & 0x2)) {
		nfs_v4initcompound(&cp);
		nfsm_bstart(b, 512);
		nfsm_v4build_compound_xx(&cp, "nfs4_open_confirm()", b);
		nfsm_v4build_putfh_nv_xx(&cp, &gfh, b);
		nfsm_v4build_open_confirm_xx(&cp, &op, b);
		struct nfs4_call call;
		nfs4_do(call, &cp, dvp, b, cnp->cn_thread, cnp->cn_cred);
		error = call.error;
		if (error == 0)
			error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
		if (error == 0)
			error = nfsm_v4dissect_open_confirm_xx(&cp, &op, call.c);
		error = nfs_v4postop(&cp, error);
	}
	if (error != 0)
		return error;
	// From here on the vnode is locked and referenced, and each error path has to vput it.
	struct nfsnode *np;
	if ((error = nfs_nget(dvp->v_mount, gfh.fh_val, (int)gfh.fh_len, &np, (int)LK_EXCLUSIVE)) != 0)
		return error;
	struct vnode *vp = NFSTOV(np);
	if ((error = nfs4_vnop_loadattrcache(vp, &ga.fa, nullptr)) != 0 || vp->v_type != VREG) {
		vput(vp);
		return error != 0 ? error : EBADRPC;
	}
	nfs4_setleaf(np, dvp, cnp->cn_nameptr, cnp->cn_namelen);
	if (excl) {
		// The verifier sits in the file's times and no attribute went
		// with it: the mode and the times are set now.
		struct vattr sva;
		vattr_null(&sva);
		sva.va_mode = vap->va_mode;
		struct timespec now;
		nanotime(&now);
		sva.va_atime = sva.va_mtime = {(int32_t)now.tv_sec, (int32_t)now.tv_nsec};
		if ((error = nfs4_setattrrpc(vp, &sva, cnp->cn_cred, cnp->cn_thread)) != 0) {
			vput(vp);
			return error;
		}
	}
	// The count of 1 stands for the open still to come, which finds NCREATED and sends no OPEN of
	// its own.
	if (np->n_opens[1].refcnt == 0) {
		nos.refcnt = 1;
		nos.vp = vp;
		np->n_opens[1] = nos;
		np->n_flags |= NCREATED;
	}
	if (cnp->cn_flags & CACHEENTRY)
		cache_enter(dvp, vp, cnp);
	*ap->a_vpp = vp;
	return 0;
}

// CREATE of anything but a regular file: the new node, locked.
static int nfs4_createrpc(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp, uint32_t type,
    const char *target, const struct vattr *vap)
{
	// Shared by mkdir, mknod and symlink. The type is the protocol's number for the kind of node,
	// and target is given for a symlink alone.
	NFSSTAT_INC(NFSSTATS_RPCCNT + (type == 2 ? NFSPROC_MKDIR : type == 5 ? NFSPROC_SYMLINK : NFSPROC_MKNOD));
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 768 + NFS_MAXNAMLEN + NFS_MAXPATHLEN);
	nfsm_v4build_compound_xx(&cp, "nfs4_createrpc()", b);
	nfsm_v4build_putfh_xx(&cp, dvp, b);
	struct vattr cva = *vap;
	// All ones marks the size as not set, so no size goes along with a node that has none.
	cva.va_size = ~(uint64_t)0;
	struct nfs4_oparg_create cr = {type, target, cnp->cn_nameptr, (uint32_t)cnp->cn_namelen, &cva};
	int error = nfsm_v4build_create_xx(&cp, &cr, b);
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
		nfs4_do(call, &cp, dvp, b, cnp->cn_thread, cnp->cn_cred);
		error = call.error;
		if (error == 0)
			error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
		if (error == 0)
			error = nfsm_v4dissect_create_xx(&cp, call.c);
		if (error == 0)
			error = nfsm_v4dissect_getattr_xx(&cp, &ga, call.c);
		if (error == 0)
			error = nfsm_v4dissect_getfh_xx(&cp, &gfh, call.c);
		error = nfs_v4postop(&cp, error);
	}
	// Comes before the error test, because a request that failed here may still have taken effect
	// on the server.
	nfs4_dirchanged(dvp);
	if (error != 0)
		return error;
	struct nfsnode *np;
	if ((error = nfs_nget(dvp->v_mount, gfh.fh_val, (int)gfh.fh_len, &np, (int)LK_EXCLUSIVE)) != 0)
		return error;
	struct vnode *vp = NFSTOV(np);
	// Indexed by the protocol type and used to verify that the server made what was asked: type 2
	// must load as VDIR, 5 as VLNK. Index 1, a regular file, has no entry because nfs4_create
	// makes those.
	static const enum vtype want[] = {VNON, VNON, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO};
	if ((error = nfs4_vnop_loadattrcache(vp, &ga.fa, nullptr)) != 0 || vp->v_type != want[type]) {
		vput(vp);
		return error != 0 ? error : EBADRPC;
	}
	// Only the directory is recorded, not the leaf name: OPEN by name is used for regular files,
	// and this function makes none.
	nfs4_setdir(np, dvp);
	if (cnp->cn_flags & CACHEENTRY)
		cache_enter(dvp, vp, cnp);
	*vpp = vp;
	return 0;
}

static int nfs4_mkdir(void *v)
{
	struct vop_mkdir_args *ap = (struct vop_mkdir_args *)v;
	return nfs4_createrpc(ap->a_dvp, ap->a_vpp, ap->a_cnp, 2, nullptr, ap->a_vap);
}

// Device nodes, sockets and FIFOs by CREATE, of the type asked.
static int nfs4_mknod(void *v)
{
	struct vop_mknod_args *ap = (struct vop_mknod_args *)v;
	enum vtype t = ap->a_vap->va_type;
	if (t != VBLK && t != VCHR && t != VSOCK && t != VFIFO)
		return EOPNOTSUPP;
	// The cast works because these four vnode types have the same numbers as the protocol's, which
	// the want table in nfs4_createrpc also relies on.
	return nfs4_createrpc(ap->a_dvp, ap->a_vpp, ap->a_cnp, (uint32_t)t, nullptr, ap->a_vap);
}

static int nfs4_symlink(void *v)
{
	struct vop_symlink_args *ap = (struct vop_symlink_args *)v;
	if (strlen(ap->a_target) > (size_t)NFS_MAXPATHLEN)
		return ENAMETOOLONG;
	return nfs4_createrpc(ap->a_dvp, ap->a_vpp, ap->a_cnp, 5, ap->a_target, ap->a_vap);
}

// Adds a second name for vp in tdvp, after its delayed writes have gone out. Both must be on one
// mount, as the compound can address a single server file system.
static int nfs4_link(void *v)
{
	struct vop_link_args *ap = (struct vop_link_args *)v;
	struct vnode *vp = ap->a_vp, *tdvp = ap->a_tdvp;
	struct componentname *cnp = ap->a_cnp;
	if (vp->v_mount != tdvp->v_mount)
		return EXDEV;
	struct nfsnode *np = VTONFS(vp);
	int error = nfs_flushbufs(vp, cnp->cn_cred, cnp->cn_thread);
	if (error != 0)
		return error;
	NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_LINK);
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 512 + NFS_MAXNAMLEN);
	nfsm_v4build_compound_xx(&cp, "nfs4_link()", b);
	nfsm_v4build_putfh_xx(&cp, vp, b);
	// LINK takes the file from the saved handle and the directory from the current one, so the
	// file's handle is saved before the second PUTFH replaces it.
	nfsm_v4build_simple_xx(&cp, NFSV4OP_SAVEFH, b);
	nfsm_v4build_putfh_xx(&cp, tdvp, b);
	struct nfs4_oparg_lookup l = {cnp->cn_nameptr, (uint32_t)cnp->cn_namelen};
	if ((error = nfsm_v4build_link_xx(&cp, &l, b)) != 0) {
		nfsm_bfree(b);
		return error;
	}
	struct nfs4_call call;
	nfs4_do(call, &cp, vp, b, cnp->cn_thread, cnp->cn_cred);
	error = call.error;
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_SAVEFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_LINK, 0, call.c);
	if (error == 0) {
		nfs4_dirchanged(tdvp);
		// The link count changed on the server, so the file's own attributes are old too.
		np->n_attrtime = 0;
	}
	return nfs_v4postop(&cp, error);
}

// Removes one name from a directory. It serves files, directories and the hidden names left by
// nfs4_sillyrename. The directory's caches are dropped even when the REMOVE failed.
static int nfs4_removerpc(struct vnode *dvp, const char *name, int namelen, struct ucred *cred, struct thread *td)
{
	NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_REMOVE);
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 256 + NFS_MAXNAMLEN);
	nfsm_v4build_compound_xx(&cp, "nfs4_removerpc()", b);
	nfsm_v4build_putfh_xx(&cp, dvp, b);
	int error = nfsm_v4build_remove_xx(&cp, name, (uint32_t)namelen, b);
	if (error != 0) {
		nfsm_bfree(b);
		return error;
	}
	struct nfs4_call call;
	nfs4_do(call, &cp, dvp, b, td, cred);
	error = call.error;
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_REMOVE, 0, call.c);
	nfs4_dirchanged(dvp);
	return nfs_v4postop(&cp, error);
}

static int nfs4_renamerpc(struct vnode *fdvp, const char *fname, int flen, struct vnode *tdvp, const char *tname,
    int tlen, struct ucred *cred, struct thread *td)
{
	NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_RENAME);
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 512 + 2 * NFS_MAXNAMLEN);
	nfsm_v4build_compound_xx(&cp, "nfs4_renamerpc()", b);
	nfsm_v4build_putfh_xx(&cp, fdvp, b);
	// RENAME takes the source directory from the saved handle and the target directory from the
	// current one; swapping the two PUTFHs would rename in the wrong direction.
	nfsm_v4build_simple_xx(&cp, NFSV4OP_SAVEFH, b);
	nfsm_v4build_putfh_xx(&cp, tdvp, b);
	struct nfs4_oparg_rename r = {fname, (uint32_t)flen, tname, (uint32_t)tlen};
	int error = nfsm_v4build_rename_xx(&cp, &r, b);
	if (error != 0) {
		nfsm_bfree(b);
		return error;
	}
	struct nfs4_call call;
	nfs4_do(call, &cp, fdvp, b, td, cred);
	error = call.error;
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_SAVEFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_RENAME, 0, call.c);
	if (error == 0) {
		nfs4_dirchanged(fdvp);
		nfs4_dirchanged(tdvp);
	}
	return nfs_v4postop(&cp, error);
}

// Whether a name is in a directory on the server (0 when it is).
static int nfs4_lookitup(struct vnode *dvp, const char *name, int len, struct ucred *cred, struct thread *td)
{
	// No handle or attributes are asked for, since the error alone is the answer. nfs4_sillyrename
	// takes ENOENT to mean that a name is free.
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 256 + NFS_MAXNAMLEN);
	nfsm_v4build_compound_xx(&cp, "nfs4_renamerpc()", b);
	nfsm_v4build_putfh_xx(&cp, dvp, b);
	struct nfs4_oparg_lookup l = {name, (uint32_t)len};
	int error = nfsm_v4build_lookup_xx(&cp, &l, b);
	if (error != 0) {
		nfsm_bfree(b);
		return error;
	}
	struct nfs4_call call;
	nfs4_do(call, &cp, dvp, b, td, cred);
	error = call.error;
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, call.c);
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_LOOKUP, 0, call.c);
	return nfs_v4postop(&cp, error);
}

// Stored in s_removeit to delete the hidden name later, with the credentials saved at the time of
// the remove. A doomed directory vnode can no longer carry the request, so nothing is sent.
static int nfs4_removeit(struct sillyrename *sp)
{
	if (sp->s_dvp->v_iflag & VI_DOOMED)
		return 0;
	return nfs4_removerpc(sp->s_dvp, sp->s_name, sp->s_namlen, sp->s_cred, nullptr);
}

// A file removed while still open elsewhere keeps its data under a hidden
// name in its directory until its last close.
static int nfs4_sillyrename(struct vnode *dvp, struct vnode *vp, struct componentname *cnp)
{
	cache_purge(dvp);
	if (vp->v_type == VDIR)
		panic("nfs: sillyrename dir");
	struct thread *td = cnp->cn_thread != nullptr ? cnp->cn_thread : curthread;
	struct sillyrename *sp = (struct sillyrename *)malloc(sizeof(*sp), M_NFSREQ, M_WAITOK | M_ZERO);
	// The record owns this credential and the directory reference below. On success both pass to
	// the node through n_silly; on failure they are released here.
	sp->s_cred = crhold(cnp->cn_cred);
	sp->s_dvp = dvp;
	vref(dvp);
	sp->s_removeit = nfs4_removeit;
	// Just the low 16 bits of the process id go into the name, to keep it at four hex digits:
	// 70000 becomes 1170 and the first name tried is ".nfsA11704.4".
	uint16_t pid = (uint16_t)(int16_t)(td->td_proc != nullptr ? td->td_proc->p_pid : 0);
	sp->s_namlen = snprintf(sp->s_name, sizeof(sp->s_name), ".nfsA%04x4.4", pid);
	int error;
	while ((error = nfs4_lookitup(dvp, sp->s_name, sp->s_namlen, sp->s_cred, td)) == 0) {
		// Index 4 is the letter after ".nfs". It steps from 'A' up to 'z' while names are taken;
		// past that the search ends with EINVAL, which also keeps the rename below from running.
		sp->s_name[4]++;
		if (sp->s_name[4] > 'z') {
			error = EINVAL;
			break;
		}
	}
	if (error == ENOENT)
		error = nfs4_renamerpc(dvp, cnp->cn_nameptr, (int)cnp->cn_namelen, dvp, sp->s_name, sp->s_namlen,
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

// Deletes the name on the server when nobody else holds the vnode, or when the file already has a
// hidden name and this is another link to it. A file in use without a hidden name is renamed by
// nfs4_sillyrename instead.
static int nfs4_remove(void *v)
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
		// Cached data is dropped without being written, as the file is going away. If the wait was
		// interrupted the name is left alone; other errors do not stop the removal.
		error = nfs_vinvalbuf(vp, 0, cnp->cn_thread, 1);
		if (error != EINTR)
			error = nfs4_removerpc(ap->a_dvp, cnp->cn_nameptr, (int)cnp->cn_namelen, cnp->cn_cred,
			    cnp->cn_thread);
		// The name being gone already is what was wanted, as when a resent request finds that its
		// first copy did the work.
		if (error == ENOENT)
			error = 0;
	} else if (np->n_silly == nullptr)
		error = nfs4_sillyrename(ap->a_dvp, vp, cnp);
	np->n_attrtime = 0;
	return error;
}

static int nfs4_rmdir(void *v)
{
	struct vop_rmdir_args *ap = (struct vop_rmdir_args *)v;
	// The directory and its victim being the same vnode means ".", which cannot be removed.
	if (ap->a_dvp == ap->a_vp)
		return EINVAL;
	struct componentname *cnp = ap->a_cnp;
	int error = nfs4_removerpc(ap->a_dvp, cnp->cn_nameptr, (int)cnp->cn_namelen, cnp->cn_cred, cnp->cn_thread);
	cache_purge(ap->a_dvp);
	cache_purge(ap->a_vp);
	return error;
}

// Renames on the server, keeping a target that is still in use under a hidden name, and then drops
// the cached names involved. It releases all the vnodes passed in on every path, including the
// errors.
static int nfs4_rename(void *v)
{
	struct vop_rename_args *ap = (struct vop_rename_args *)v;
	struct vnode *fvp = ap->a_fvp, *tvp = ap->a_tvp, *fdvp = ap->a_fdvp, *tdvp = ap->a_tdvp;
	struct componentname *tcnp = ap->a_tcnp, *fcnp = ap->a_fcnp;
	int error = 0;
	if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount))
		error = EXDEV;
	else if (fvp == tvp)
		printf("nfs4_rename: fvp == tvp (can't happen)\n");
	else {
		// The renamed target is let go and forgotten here, so the releases at the end do not touch
		// it again. If the hidden rename fails, tvp stays and the server's RENAME replaces it.
		if (tvp != nullptr && tvp->v_type != VDIR && vrefcnt(tvp) > 1 && VTONFS(tvp)->n_silly == nullptr &&
		    nfs4_sillyrename(tdvp, tvp, tcnp) == 0) {
			vput(tvp);
			tvp = nullptr;
		}
		error = nfs4_renamerpc(fdvp, fcnp->cn_nameptr, (int)fcnp->cn_namelen, tdvp, tcnp->cn_nameptr,
		    (int)tcnp->cn_namelen, tcnp->cn_cred, tcnp->cn_thread);
		if (error == ENOENT)
			error = 0;
		cache_purge(fvp);
		// When a directory moves, names cached under its old parent are dropped as well.
		if (fvp->v_type == VDIR)
			cache_purge(fdvp);
		if (tvp != nullptr)
			cache_purge(tvp);
		cache_purge(tdvp);
		// The file keeps being opened by its new name.
		if (error == 0 && fvp->v_type == VREG)
			nfs4_setleaf(VTONFS(fvp), tdvp, tcnp->cn_nameptr, tcnp->cn_namelen);
	}
	// If both pointers are the same vnode there are two references but one lock, so the first
	// release leaves the lock for the vput that follows.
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

static int nfs4_inactive(void *v)
{
	struct vop_inactive_args *ap = (struct vop_inactive_args *)v;
	return nfs_inactive_node(ap->a_vp);
}

static int nfs4_reclaim(void *v)
{
	struct vop_reclaim_args *ap = (struct vop_reclaim_args *)v;
	// Cached names must not lead to a vnode that is about to lose its nfsnode, so they go first.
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

// Built at compile time, so the table is ready before any code runs. Operations not set here fall
// to default_vnodeops.
constinit struct vop_vector nfs4_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	// Lookups try the name cache first; nfs4_lookup is called through vop_cachedlookup when the
	// cache has no answer.
	v.vop_lookup = vfs_cache_lookup;
	v.vop_cachedlookup = nfs4_lookup;
	v.vop_open = nfs4_open;
	v.vop_close = nfs4_close;
	v.vop_access = nfs4_access;
	v.vop_getattr = nfs4_getattr;
	v.vop_setattr = nfs4_setattr;
	v.vop_read = nfs4_read;
	v.vop_write = nfs4_write;
	v.vop_readdir = nfs_readdir;
	v.vop_readlink = nfs_readlink;
	v.vop_fsync = nfs4_fsync;
	v.vop_strategy = nfs_strategy;
	v.vop_getpages = nfs_getpages;
	v.vop_putpages = nfs_putpages;
	v.vop_create = nfs4_create;
	v.vop_mkdir = nfs4_mkdir;
	v.vop_mknod = nfs4_mknod;
	v.vop_symlink = nfs4_symlink;
	v.vop_link = nfs4_link;
	v.vop_remove = nfs4_remove;
	v.vop_rmdir = nfs4_rmdir;
	v.vop_rename = nfs4_rename;
	v.vop_inactive = nfs4_inactive;
	v.vop_reclaim = nfs4_reclaim;
	v.vop_print = nfs4_print;
	v.vop_advlock = nfs4_advlock;
	return v;
}();
