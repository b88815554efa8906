// The pseudo file systems' vnodes: one list mapping (mount, node, pid) to a
// vnode, an entry living exactly as long as its vnode; a process's exit
// revokes the vnodes bound to its pid.
#include "fs/pseudofs/pseudofs.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// Finds or makes the vnode for a node, pid and mount, and revokes vnodes when their process exits
// or their node is disabled. Entries sit on one doubly linked list under pfs_vncache_mutex, and
// each is also its vnode's v_data. pfs_vncache_alloc adds an entry and pfs_vncache_free takes it
// off, while both kinds of revocation share one walk with different match functions. The mutex is
// dropped around calls that may sleep, so list pointers are not trusted across them.
// pfs_vncache_load must come before any other use.
MALLOC_DEFINE(M_PFSVNCACHE, "pfs_vncache", "pseudofs vnode cache");

static struct mtx pfs_vncache_mutex;
static struct pfs_vdata *pfs_vncache;
static eventhandler_tag pfs_exit_tag;

static int pfs_vncache_entries;
// High-water mark of the count above; it never goes down.
static int pfs_vncache_maxentries;
static int pfs_vncache_hits;
static int pfs_vncache_misses;

SYSCTL_NODE(_vfs, OID_AUTO, pfs, CTLFLAG_RW, nullptr, "pseudofs");
SYSCTL_NODE(_vfs_pfs, OID_AUTO, vncache, CTLFLAG_RW, nullptr, "pseudofs vnode cache");
SYSCTL_INT(_vfs_pfs_vncache, OID_AUTO, entries, CTLFLAG_RD, &pfs_vncache_entries, 0,
    "number of entries in the vnode cache");
SYSCTL_INT(_vfs_pfs_vncache, OID_AUTO, maxentries, CTLFLAG_RD, &pfs_vncache_maxentries, 0,
    "highest number of entries in the vnode cache");
SYSCTL_INT(_vfs_pfs_vncache, OID_AUTO, hits, CTLFLAG_RD, &pfs_vncache_hits, 0,
    "number of cache hits since initialization");
SYSCTL_INT(_vfs_pfs_vncache, OID_AUTO, misses, CTLFLAG_RD, &pfs_vncache_misses, 0,
    "number of cache misses since initialization");

typedef void (*pfs_exit_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_exit, pfs_exit_fn);

static void pfs_exit(void *, struct proc *p);

void pfs_vncache_load(void)
{
	mtx_init(&pfs_vncache_mutex, "pseudofs_vncache", nullptr, MTX_DEF);
	// Registered after the mutex is ready, since an exit may call the handler at once; unloading
	// goes the other way round.
	pfs_exit_tag = EVENTHANDLER_REGISTER(process_exit, pfs_exit, nullptr, 10000);
}

void pfs_vncache_unload(void)
{
	EVENTHANDLER_DEREGISTER(process_exit, pfs_exit_tag);
	if (pfs_vncache_entries != 0)
		printf("pfs_vncache_unload(): %d entries remaining\n", pfs_vncache_entries);
	mtx_destroy(&pfs_vncache_mutex);
}

// On success the vnode comes back referenced and exclusively locked, from either path.
int pfs_vncache_alloc(struct mount *mp, struct vnode **vpp, struct pfs_node *pn, pid_t pid)
{
	struct thread *td = curthread;
	mtx_lock(&pfs_vncache_mutex);
	for (struct pfs_vdata *pvd = pfs_vncache; pvd != nullptr; pvd = pvd->pvd_next) {
		// The mount is part of the key because several mounts share the same nodes.
		if (pvd->pvd_pn == pn && pvd->pvd_pid == pid && pvd->pvd_vnode->v_mount == mp) {
			struct vnode *vp = pvd->pvd_vnode;
			// The interlock is taken before the list mutex is let go, so the vnode cannot be
			// reclaimed in between; vget then takes over the interlock through LK_INTERLOCK.
			VI_LOCK(vp);
			mtx_unlock(&pfs_vncache_mutex);
			// A reclaimed vnode fails here and a new one is made.
			if (vget(vp, (int)(LK_EXCLUSIVE | LK_INTERLOCK), td) == 0) {
				++pfs_vncache_hits;
				*vpp = vp;
				// The name cache may hold a stale view of a process's
				// directory: its contents follow the process.
				cache_purge(vp);
				return 0;
			}
			// Retaken so that both ways out of the loop meet the unlock below with the mutex held.
			mtx_lock(&pfs_vncache_mutex);
			break;
		}
	}
	mtx_unlock(&pfs_vncache_mutex);
	++pfs_vncache_misses;

	struct vnode *vp;
	// May sleep, as may the M_WAITOK allocation below, hence no mutex is held here.
	int error = getnewvnode("pseudofs", mp, &pfs_vnodeops, &vp);
	if (error != 0)
		return error;
	struct pfs_vdata *pvd = (struct pfs_vdata *)malloc(sizeof(*pvd), M_PFSVNCACHE, M_WAITOK | M_ZERO);
	pvd->pvd_pn = pn;
	pvd->pvd_pid = pid;
	pvd->pvd_vnode = vp;
	vp->v_data = pvd;
	switch (pn->pn_type) {
	case PFST_ROOT:
		vp->v_vflag = VV_ROOT;
		vp->v_type = VDIR;
		break;
	case PFST_DIR:
	case PFST_THIS:
	case PFST_PARENT:
	case PFST_PROCDIR:
		vp->v_type = VDIR;
		break;
	case PFST_FILE:
		vp->v_type = VREG;
		break;
	case PFST_SYMLINK:
		vp->v_type = VLNK;
		break;
	case PFST_NONE:
	default:
		panic("%s has unexpected type: %d", pn->pn_name, (int)pn->pn_type);
	}
	// Has to follow the switch, as the root case assigns v_vflag outright and would wipe this bit.
	if (pn->pn_flags & PFSF_PROCDEP)
		vp->v_vflag |= VV_PROCDEP;
	mtx_lock(&pfs_vncache_mutex);
	pvd->pvd_prev = nullptr;
	pvd->pvd_next = pfs_vncache;
	if (pfs_vncache != nullptr)
		pfs_vncache->pvd_prev = pvd;
	pfs_vncache = pvd;
	if (++pfs_vncache_entries > pfs_vncache_maxentries)
		pfs_vncache_maxentries = pfs_vncache_entries;
	mtx_unlock(&pfs_vncache_mutex);
	// Lets a thread that already holds this vnode's lock take it again; set before the lock's
	// first use here.
	vp->v_vnlock->lk_flags |= LK_CANRECURSE;
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	*vpp = vp;
	return 0;
}

// Needs v_data to be a live entry, so it can run once per vnode. With links both ways the entry is
// removed without a search.
int pfs_vncache_free(struct vnode *vp)
{
	struct pfs_vdata *pvd = (struct pfs_vdata *)vp->v_data;
	mtx_lock(&pfs_vncache_mutex);
	if (pvd->pvd_next != nullptr)
		pvd->pvd_next->pvd_prev = pvd->pvd_prev;
	if (pvd->pvd_prev != nullptr)
		pvd->pvd_prev->pvd_next = pvd->pvd_next;
	else
		pfs_vncache = pvd->pvd_next;
	--pfs_vncache_entries;
	mtx_unlock(&pfs_vncache_mutex);
	free(pvd, M_PFSVNCACHE);
	vp->v_data = nullptr;
	return 0;
}

// Revokes every cached vnode that matches; the walk starts over after each
// since the list changes while the mutex is dropped.
static void pfs_revoke_matching(bool (*match)(const struct pfs_vdata *, const void *), const void *arg)
{
	struct thread *td = curthread;
	mtx_lock(&pfs_vncache_mutex);
	struct pfs_vdata *pvd = pfs_vncache;
	while (pvd != nullptr) {
		if (match(pvd, arg)) {
			struct vnode *vp = pvd->pvd_vnode;
			// The hold keeps the vnode structure valid while the mutex is dropped and vn_lock
			// sleeps.
			vhold(vp);
			mtx_unlock(&pfs_vncache_mutex);
			vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
			// The walk relies on this leading to pfs_vncache_free: an entry left on the list would
			// match again after each restart.
			vgone(vp);
			VOP_UNLOCK(vp, 0, td);
			vdrop(vp);
			mtx_lock(&pfs_vncache_mutex);
			pvd = pfs_vncache;
		} else
			pvd = pvd->pvd_next;
	}
	mtx_unlock(&pfs_vncache_mutex);
}

// Entries not bound to a process carry PFS_NO_PID and so match none while pids stay below 100000.
static bool pfs_match_pid(const struct pfs_vdata *pvd, const void *arg)
{
	return pvd->pvd_pid == ((const struct proc *)arg)->p_pid;
}

// Compares the node alone, so its vnodes in all mounts and for all pids match.
static bool pfs_match_node(const struct pfs_vdata *pvd, const void *arg) { return pvd->pvd_pn == arg; }

static void pfs_exit(void *, struct proc *p)
{
	if (pfs_vncache == nullptr)
		return;
	// Giant comes before the list mutex and is held across the whole walk; keep that order.
	mtx_lock(&Giant);
	pfs_revoke_matching(pfs_match_pid, p);
	mtx_unlock(&Giant);
}

// Can sleep on a vnode lock, so callers must first release mutexes such as pi_mutex, as
// pfs_destroy does.
void pfs_purge(struct pfs_node *pn) { pfs_revoke_matching(pfs_match_node, pn); }
