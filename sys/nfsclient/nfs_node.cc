// NFS nodes: one vnode per file handle of a mount, found again through the
// mount's vnode hash by the handle's bytes.
#include "nfsclient/nfsm_subs.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "vm/vnode_pager.h"

// The nodes' zone, made when the client starts.
uma_zone_t nfsnode_zone;

void nfs_nhinit(void)
{
	if (nfsnode_zone == nullptr)
		nfsnode_zone = uma_zcreate("NFSNODE", sizeof(struct nfsnode), nullptr, nullptr, nullptr, nullptr,
		    UMA_ALIGN_PTR, 0);
}

void nfs_nhuninit(void)
{
	if (nfsnode_zone != nullptr) {
		uma_zdestroy(nfsnode_zone);
		// Cleared so that a later nfs_nhinit makes a new zone instead of keeping a destroyed one.
		nfsnode_zone = nullptr;
	}
}
MALLOC_DECLARE(M_NFSBIGFH);
MALLOC_DEFINE(M_NFSBIGFH, "NFSV3 bigfh", "NFS version 3 file handle");

// FNV-1a over the handle's bytes: xor, then multiply, wrapping at 32 bits. Different handles may
// collide, which is why nfs_vncmpf compares the bytes themselves.
static u_int nfs_fhhash(const uint8_t *fh, int len)
{
	uint32_t h = 2166136261u;
	for (int i = 0; i < len; i++)
		h = (h ^ fh[i]) * 16777619u;
	return h;
}

struct nfs_fhcmp {
	const uint8_t *fh;
	int len;
};

// Returns 0 for a match, nonzero otherwise. The lengths are compared first, so memcmp covers bytes
// that both handles have.
static int nfs_vncmpf(struct vnode *vp, void *arg)
{
	const struct nfs_fhcmp *a = (const struct nfs_fhcmp *)arg;
	struct nfsnode *np = VTONFS(vp);
	return np->n_fhlen != a->len || memcmp(np->n_fhptr, a->fh, (size_t)a->len) != 0;
}

int nfs_nget(struct mount *mp, const uint8_t *fh, int fhsize, struct nfsnode **npp, int flags)
{
	// Version 4 handles may take the node's whole inline storage.
	int fhmax = (VFSTONFS(mp)->nm_flags & NFSMNT_NFSV4) != 0 ? NFS_SMALLFH : NFSX_V3FHMAX;
	// Checked before the hash and before the copy into n_fhbuf, so an empty or oversized handle
	// gets no node.
	if (fhsize <= 0 || fhsize > fhmax)
		return EBADRPC;
	struct thread *td = curthread;
	struct nfs_fhcmp cmp = {fh, fhsize};
	u_int hash = nfs_fhhash(fh, fhsize);
	struct vnode *nvp;
	int error = vfs_hash_get(mp, hash, flags, td, &nvp, nfs_vncmpf, &cmp);
	if (error != 0)
		return error;
	if (nvp != nullptr) {
		*npp = VTONFS(nvp);
		return 0;
	}
	struct nfsnode *np = (struct nfsnode *)uma_zalloc(nfsnode_zone, M_WAITOK | M_ZERO);
	bool v4 = (VFSTONFS(mp)->nm_flags & NFSMNT_NFSV4) != 0;
	if ((error = getnewvnode(v4 ? "nfs4" : "nfs", mp, v4 ? &nfs4_vnodeops : &nfs_vnodeops, &nvp)) != 0) {
		uma_zfree(nfsnode_zone, np);
		return error;
	}
	// The node is filled before vfs_hash_insert, since nfs_vncmpf reads its handle as soon as
	// other threads can find the vnode.
	nvp->v_data = np;
	nvp->v_bufobj.bo_ops = v4 ? &buf_ops_nfs4 : &buf_ops_nfs;
	np->n_vp = nvp;
	np->n_fhptr = np->n_fhbuf;
	memcpy(np->n_fhptr, fh, (size_t)fhsize);
	np->n_fhlen = (int16_t)fhsize;
	LIST_INIT(&np->n_cookies);
	struct vnode *vp;
	// The allocations may have slept since the lookup, and another thread may have added the same
	// handle. The insert looks again; a vnode returned in vp is used instead of nvp.
	error = vfs_hash_insert(nvp, hash, flags, td, &vp, nfs_vncmpf, &cmp);
	if (error != 0)
		return error;
	if (vp != nullptr) {
		*npp = VTONFS(vp);
		return 0;
	}
	*npp = np;
	return 0;
}

int nfs_inactive_node(struct vnode *vp)
{
	struct nfsnode *np = VTONFS(vp);
	if (np == nullptr)
		return 0;
	struct sillyrename *sp = nullptr;
	if (vp->v_type != VDIR) {
		sp = np->n_silly;
		// Detached first, so the record is taken once even if the vnode goes inactive again.
		np->n_silly = nullptr;
	}
	if (sp != nullptr) {
		// Nothing of the file is kept to write: it is gone for its users.
		np->n_flags &= ~NMODIFIED;
		// The callback is given the record, so its credential, directory reference and memory are
		// released afterwards.
		sp->s_removeit(sp);
		crfree(sp->s_cred);
		vrele(sp->s_dvp);
		free(sp, M_NFSREQ);
	}
	np->n_flags &= NMODIFIED;
	return 0;
}

int nfs_reclaim_node(struct vnode *vp)
{
	struct nfsnode *np = VTONFS(vp);
	vnode_destroy_vobject(vp);
	// Leaves the hash before the node is taken apart, so no lookup compares against a freed
	// handle.
	vfs_hash_remove(vp);
	if (np == nullptr)
		return 0;
	if (vp->v_type == VDIR) {
		struct nfsdmap *dp;
		while ((dp = LIST_FIRST(&np->n_cookies)) != nullptr) {
			LIST_REMOVE(dp, ndm_list);
			free(dp, M_NFSDIROFF);
		}
	}
	if (np->n_fhptr != np->n_fhbuf)
		free(np->n_fhptr, M_NFSBIGFH);
	free(np->n_leafname, M_NFSREQ);
	VI_LOCK(vp);
	vp->v_data = nullptr;
	VI_UNLOCK(vp);
	uma_zfree(nfsnode_zone, np);
	return 0;
}
