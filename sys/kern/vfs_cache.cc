// The name cache: (directory, name) to vnode, or to "absent", and the
// reverse walk that rebuilds a vnode's path.
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vm/uma.h"

// Answers repeated name lookups from memory and rebuilds full paths from the same entries.
// vfs_cache_lookup checks type and permission, asks cache_lookup, and passes a miss on to the file
// system's own lookup; cache_enter stores results, and the purge functions take them out through
// cache_zap. An entry sits on a hash chain, on its directory's list, and on either its target's
// list or the negative list, and these links change only under cache_lock. A directory is held for
// as long as it has at least one entry. vn_fullpath1 climbs the entries from a vnode towards the
// root.
struct cache_entry {
	LIST_ENTRY(cache_entry) nc_hash;
	LIST_ENTRY(cache_entry) nc_src;
	// Links into the target's v_cache_dst when nc_vp is set, otherwise into ncneg, so removal must
	// test nc_vp to pick the right list.
	TAILQ_ENTRY(cache_entry) nc_dst;
	struct vnode *nc_dvp;
	struct vnode *nc_vp;
	uint8_t nc_flag;
	uint8_t nc_nlen;
	// Not NUL-terminated; nc_nlen alone gives the length, and it also decides which zone the entry
	// is freed to.
	char nc_name[];
};
inline constexpr uint8_t NCF_WHITE = 0x1;
// The entry's size on the system's own machine: six list words, two
// pointers and the two bytes, padded.
static constexpr int NC_HEADER_SIZE = 36;
static constexpr int CACHE_PATH_CUTOFF = 32;

static MALLOC_DEFINE(M_VFSCACHE, "vfscache", "VFS name cache entries");

static LIST_HEAD(nchashhead, cache_entry) *nchashtbl;
// Negative entries from least to most recently used: a hit moves its entry to the tail, and
// eviction takes the head.
static TAILQ_HEAD(, cache_entry) ncneg;
// A mask, not a count: the table has nchash + 1 chains, and a hash picks one by "hash & nchash".
static u_long nchash;
static struct mtx cache_lock;
static uma_zone_t cache_zone_small, cache_zone_large;

static u_long numcache, numneg, numcachehv;
// Clearing this makes lookups miss and stops new entries, but entries already cached stay until
// they are purged.
static int doingcache = 1;
// Negative entries are trimmed once numneg times this exceeds numcache, so 16 keeps them near one
// sixteenth of the cache. Zero turns the trimming off, as the product is then never larger.
static u_long ncnegfactor = 16;
static u_long numcalls, dothits, dotdothits, numchecks, nummiss, nummisszap, numposzaps, numposhits,
    numnegzaps, numneghits;
static u_int numfullpathcalls, numfullpathfail1, numfullpathfail2, numfullpathfail4, numfullpathfound;
static u_long nchstats[8];
static int disablecwd, disablefullpath;

void cache_count_dirsearch(int slot)
{
	if (slot != NCHSTATS_PASS2 && slot != NCHSTATS_2PASSES)
		return;
	mtx_lock(&cache_lock);
	nchstats[slot]++;
	mtx_unlock(&cache_lock);
}
static int ncsize = NC_HEADER_SIZE;

SYSCTL_NODE(_vfs, OID_AUTO, cache, CTLFLAG_RW, nullptr, "Name cache statistics");
#define STATNODE(name) SYSCTL_ULONG(_vfs_cache, OID_AUTO, name, CTLFLAG_RD, &name, 0, "")
STATNODE(numneg);
STATNODE(numcache);
STATNODE(numcalls);
STATNODE(dothits);
STATNODE(dotdothits);
STATNODE(numchecks);
STATNODE(nummiss);
STATNODE(nummisszap);
STATNODE(numposzaps);
STATNODE(numposhits);
STATNODE(numnegzaps);
STATNODE(numneghits);
#undef STATNODE
SYSCTL_OPAQUE(_vfs_cache, OID_AUTO, nchstats, CTLFLAG_RD, &nchstats, sizeof(nchstats), "LU",
    "VFS cache effectiveness statistics");
#define FPNODE(name) SYSCTL_UINT(_vfs_cache, OID_AUTO, name, CTLFLAG_RD, &name, 0, "")
FPNODE(numfullpathcalls);
FPNODE(numfullpathfail1);
FPNODE(numfullpathfail2);
FPNODE(numfullpathfail4);
FPNODE(numfullpathfound);
#undef FPNODE
SYSCTL_INT(_debug, OID_AUTO, vfscache, CTLFLAG_RW, &doingcache, 0, "VFS namecache enabled");
SYSCTL_ULONG(_debug, OID_AUTO, ncnegfactor, CTLFLAG_RW, &ncnegfactor, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, numneg, CTLFLAG_RD, &numneg, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, numcache, CTLFLAG_RD, &numcache, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, numcachehv, CTLFLAG_RD, &numcachehv, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, nchash, CTLFLAG_RD, &nchash, 0, "");
SYSCTL_INT(_debug, OID_AUTO, ncsize, CTLFLAG_RD, &ncsize, 0, "sizeof(struct namecache)");
SYSCTL_INT(_debug, OID_AUTO, disablefullpath, CTLFLAG_RW, &disablefullpath, 0, "Disable the vn_fullpath function");
SYSCTL_INT(_debug, OID_AUTO, disablecwd, CTLFLAG_RW, &disablecwd, 0, "Disable the getcwd syscall");

static int nchash_chain_length(int i)
{
	mtx_lock(&cache_lock);
	int count = 0;
	struct cache_entry *ncp;
	LIST_FOREACH(ncp, &nchashtbl[i], nc_hash)
		count++;
	mtx_unlock(&cache_lock);
	return count;
}

// Reports four ints: chains, chains in use, longest chain, and use in hundredths of a percent.
// With 300 of 1024 chains in use the last is 3000000 / 1024 = 2929, or 29.29%. The lock is taken
// anew for each chain, so the figures are not one snapshot.
static int sysctl_debug_hashstat_nchash(SYSCTL_HANDLER_ARGS)
{
	if (req->oldptr == nullptr)
		return SYSCTL_OUT(req, nullptr, 4 * sizeof(int));
	int n_nchash = (int)nchash + 1, used = 0, maxlength = 0;
	for (int i = 0; i < n_nchash; i++) {
		int count = nchash_chain_length(i);
		if (count != 0)
			used++;
		if (maxlength < count)
			maxlength = count;
	}
	int out[4] = {n_nchash, used, maxlength, (int)((int64_t)used * 10000 / n_nchash)};
	return SYSCTL_OUT(req, out, sizeof(out));
}

static int sysctl_debug_hashstat_rawnchash(SYSCTL_HANDLER_ARGS)
{
	int n_nchash = (int)nchash + 1;
	if (req->oldptr == nullptr)
		return SYSCTL_OUT(req, nullptr, (size_t)n_nchash * sizeof(int));
	for (int i = 0; i < n_nchash; i++) {
		int count = nchash_chain_length(i);
		// The count is copied out with cache_lock already released, since writing to the caller's
		// memory may fault and sleep.
		int error = SYSCTL_OUT(req, &count, sizeof(count));
		if (error != 0)
			return error;
	}
	return 0;
}
SYSCTL_NODE(_debug, OID_AUTO, hashstat, CTLFLAG_RW, nullptr, "hash table stats");
SYSCTL_PROC(_debug_hashstat, OID_AUTO, rawnchash, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
    sysctl_debug_hashstat_rawnchash, "S,int", "nchash chain lengths");
SYSCTL_PROC(_debug_hashstat, OID_AUTO, nchash, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
    sysctl_debug_hashstat_nchash, "I", "nchash chain lengths");

// The host's pointers are wider than the system's: the zones are sized
// for the entry as this machine lays it out.
static size_t cache_entry_size(int nlen)
{
	// A 32-byte name still fits the small size; one of 33 gets room for NAME_MAX. The cutoff must
	// match cache_zone_for, or a name could overrun its allocation.
	return sizeof(struct cache_entry) + (size_t)(nlen <= CACHE_PATH_CUTOFF ? CACHE_PATH_CUTOFF : NAME_MAX);
}

static void nchinit(void *)
{
	TAILQ_INIT(&ncneg);
	mtx_init(&cache_lock, "Name Cache", nullptr, MTX_DEF);
	cache_zone_small = uma_zcreate("S VFS Cache", cache_entry_size(CACHE_PATH_CUTOFF), nullptr, nullptr, nullptr,
	    nullptr, UMA_ALIGN_PTR, 0);
	cache_zone_large = uma_zcreate("L VFS Cache", cache_entry_size(NAME_MAX), nullptr, nullptr, nullptr, nullptr,
	    UMA_ALIGN_PTR, 0);
	// hashinit rounds the chain count to a power of two and stores the mask in nchash, which the
	// masking of hashes relies on.
	nchashtbl = (struct nchashhead *)hashinit((int)(desiredvnodes * 2), M_VFSCACHE, &nchash);
}
SYSINIT(vfs_cache, SI_SUB_VFS, SI_ORDER_SECOND, nchinit, nullptr);

static uma_zone_t cache_zone_for(int nlen)
{
	return nlen <= CACHE_PATH_CUTOFF ? cache_zone_small : cache_zone_large;
}

static uint32_t cache_hash(const char *name, int len, struct vnode *dvp)
{
	uint32_t h = 33554467u;
	for (int i = 0; i < len; i++)
		h = (h * 16777619u) ^ (uint8_t)name[i];
	// The directory is mixed in so that a name common to many directories spreads over the chains.
	// Only the low 32 bits count, which is harmless because cache_lookup compares the whole
	// pointer.
	uint32_t addr = (uint32_t)(uintptr_t)dvp;
	for (int i = 0; i < 4; i++)
		h = (h * 16777619u) ^ (uint8_t)(addr >> (8 * i));
	return h;
}

// Removes one entry (cache lock held); returns the directory whose hold
// the cache gives up, if this was its last entry.
static struct vnode *cache_zap(struct cache_entry *ncp)
{
	struct vnode *drop = nullptr;
	LIST_REMOVE(ncp, nc_hash);
	LIST_REMOVE(ncp, nc_src);
	// Tested after the unlink, so an empty list means this was the directory's last entry and the
	// hold taken in cache_enter is due back.
	if (LIST_EMPTY(&ncp->nc_dvp->v_cache_src)) {
		numcachehv--;
		drop = ncp->nc_dvp;
	}
	if (ncp->nc_vp != nullptr) {
		TAILQ_REMOVE(&ncp->nc_vp->v_cache_dst, ncp, nc_dst);
		// A vnode's parent pointer goes with the entry that names it, so ".." is not answered from
		// a name that has been removed.
		ncp->nc_vp->v_dd = nullptr;
	} else {
		TAILQ_REMOVE(&ncneg, ncp, nc_dst);
		numneg--;
	}
	numcache--;
	uma_zfree_arg(cache_zone_for(ncp->nc_nlen), ncp, nullptr);
	return drop;
}

// Dropping the hold under the cache lock keeps the order: cache lock,
// then vnode interlock.
static void cache_zap_locked(struct cache_entry *ncp)
{
	struct vnode *drop = cache_zap(ncp);
	if (drop != nullptr)
		vdrop(drop);
}

// Returns -1 for a hit with *vpp referenced, ENOENT for a name known to be absent, and 0 when the
// file system must be asked. Without CACHEENTRY in cn_flags a matching entry is discarded instead
// of used.
int cache_lookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp)
{
	if (!doingcache) {
		cnp->cn_flags &= ~CACHEENTRY;
		return 0;
	}
	struct thread *td = cnp->cn_thread;
retry:
	mtx_lock(&cache_lock);
	numcalls++;
	if (cnp->cn_nameptr[0] == '.') {
		if (cnp->cn_namelen == 1) {
			*vpp = dvp;
			dothits++;
			goto success;
		}
		if (cnp->cn_namelen == 2 && cnp->cn_nameptr[1] == '.') {
			dotdothits++;
			// The parent comes from v_dd, as ".." has no entry of its own; an unset v_dd counts as
			// a miss.
			if (dvp->v_dd == nullptr || (cnp->cn_flags & CACHEENTRY) == 0) {
				mtx_unlock(&cache_lock);
				return 0;
			}
			*vpp = dvp->v_dd;
			goto success;
		}
	}
	{
		uint32_t hash = cache_hash(cnp->cn_nameptr, cnp->cn_namelen, dvp);
		struct cache_entry *ncp;
		LIST_FOREACH(ncp, &nchashtbl[hash & nchash], nc_hash) {
			numchecks++;
			if (ncp->nc_dvp == dvp && ncp->nc_nlen == cnp->cn_namelen &&
			    bcmp(ncp->nc_name, cnp->cn_nameptr, ncp->nc_nlen) == 0)
				break;
		}
		if (ncp == nullptr) {
			if (cnp->cn_flags & CACHEENTRY)
				nummiss++;
			else
				nummisszap++;
			nchstats[4]++;
			mtx_unlock(&cache_lock);
			return 0;
		}
		if ((cnp->cn_flags & CACHEENTRY) == 0) {
			numposzaps++;
			nchstats[2]++;
			cache_zap_locked(ncp);
			mtx_unlock(&cache_lock);
			return 0;
		}
		if (ncp->nc_vp != nullptr) {
			numposhits++;
			nchstats[0]++;
			*vpp = ncp->nc_vp;
			goto success;
		}
		// The name is about to come into being, so the record of its absence is dropped and the
		// file system does the lookup.
		if (cnp->cn_nameiop == NAMEI_CREATE) {
			numnegzaps++;
			nchstats[2]++;
			cache_zap_locked(ncp);
			mtx_unlock(&cache_lock);
			return 0;
		}
		numneghits++;
		TAILQ_REMOVE(&ncneg, ncp, nc_dst);
		TAILQ_INSERT_TAIL(&ncneg, ncp, nc_dst);
		nchstats[1]++;
		if (ncp->nc_flag & NCF_WHITE)
			cnp->cn_flags |= WHITEOUTFOUND;
		mtx_unlock(&cache_lock);
		return ENOENT;
	}
success:
	// The directory itself was asked for and the caller already has it in use, so one more
	// reference is enough; going through vget could try to lock it a second time.
	if (dvp == *vpp) {
		vref(*vpp);
		mtx_unlock(&cache_lock);
		return -1;
	}
	// Locks are taken parent before child. Going up, the child is therefore released before the
	// parent is locked and retaken afterwards, which avoids deadlock with a thread walking down.
	bool dotdot = (cnp->cn_flags & DOTDOT) != 0;
	if (dotdot)
		VOP_UNLOCK(dvp, 0, td);
	// The interlock is taken before cache_lock is let go, leaving no gap in which the vnode could
	// be recycled. LK_INTERLOCK tells vget that it is already held.
	VI_LOCK(*vpp);
	mtx_unlock(&cache_lock);
	int error = vget(*vpp, cnp->cn_lkflags | (int)LK_INTERLOCK, td);
	if (dotdot)
		vn_lock(dvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	if (error != 0) {
		*vpp = nullptr;
		// The vnode could not be obtained, so the search starts over, and by then the entry may
		// have been purged.
		goto retry;
	}
	return -1;
}

// Records that cnp names vp in dvp, or that the name is absent when vp is null. "." is not stored,
// and ".." only sets v_dd.
void cache_enter(struct vnode *dvp, struct vnode *vp, struct componentname *cnp)
{
	if (!doingcache)
		return;
	if (cnp->cn_nameptr[0] == '.') {
		if (cnp->cn_namelen == 1)
			return;
		if (cnp->cn_namelen == 2 && cnp->cn_nameptr[1] == '.') {
			mtx_lock(&cache_lock);
			// Only a directory some entry names keeps a parent: a purge
			// of that entry clears it again.
			if (!TAILQ_EMPTY(&dvp->v_cache_dst))
				dvp->v_dd = vp;
			mtx_unlock(&cache_lock);
			return;
		}
	}
	int nlen = cnp->cn_namelen;
	// Allocated before the lock is taken, since M_WAITOK may sleep and a mutex must not be held
	// across a sleep.
	struct cache_entry *ncp = (struct cache_entry *)uma_zalloc_arg(cache_zone_for(nlen), nullptr, M_WAITOK);
	bool hold = false;
	mtx_lock(&cache_lock);
	numcache++;
	ncp->nc_flag = 0;
	if (vp == nullptr) {
		numneg++;
		if (cnp->cn_flags & WHITEOUTFOUND)
			ncp->nc_flag |= NCF_WHITE;
	} else if (vp->v_type == VDIR)
		vp->v_dd = dvp;
	else
		vp->v_dd = nullptr;
	ncp->nc_vp = vp;
	ncp->nc_dvp = dvp;
	ncp->nc_nlen = (uint8_t)nlen;
	bcopy(cnp->cn_nameptr, ncp->nc_name, (size_t)nlen);
	uint32_t hash = cache_hash(ncp->nc_name, nlen, dvp);
	LIST_INSERT_HEAD(&nchashtbl[hash & nchash], ncp, nc_hash);
	if (LIST_EMPTY(&dvp->v_cache_src)) {
		hold = true;
		numcachehv++;
	}
	LIST_INSERT_HEAD(&dvp->v_cache_src, ncp, nc_src);
	if (vp != nullptr)
		TAILQ_INSERT_HEAD(&vp->v_cache_dst, ncp, nc_dst);
	else
		TAILQ_INSERT_TAIL(&ncneg, ncp, nc_dst);
	struct cache_entry *evict = nullptr;
	// At most one negative entry goes per call. It can be the one just added: if the first entry
	// ever is negative, numneg and numcache are both 1, 16 > 1 holds, and it evicts itself.
	if (numneg * ncnegfactor > numcache)
		evict = TAILQ_FIRST(&ncneg);
	// The hold must come before the eviction, which may remove this directory's only entry and
	// drop that same hold.
	if (hold)
		vhold(dvp);
	if (evict != nullptr)
		cache_zap_locked(evict);
	mtx_unlock(&cache_lock);
}

// Removes the names found in vp as well as the names that lead to it. The list heads are read
// afresh on each pass because zapping frees the entry.
void cache_purge(struct vnode *vp)
{
	mtx_lock(&cache_lock);
	while (!LIST_EMPTY(&vp->v_cache_src))
		cache_zap_locked(LIST_FIRST(&vp->v_cache_src));
	while (!TAILQ_EMPTY(&vp->v_cache_dst))
		cache_zap_locked(TAILQ_FIRST(&vp->v_cache_dst));
	vp->v_dd = nullptr;
	mtx_unlock(&cache_lock);
}

void cache_purgevfs(struct mount *mp)
{
	LIST_HEAD(, cache_entry) mlist;
	LIST_INIT(&mlist);
	mtx_lock(&cache_lock);
	// Counts down from nchash to 0; testing before the decrement lets the unsigned index stop
	// after chain 0.
	for (u_long i = nchash + 1; i-- > 0;) {
		struct cache_entry *ncp, *nnp;
		LIST_FOREACH_SAFE(ncp, &nchashtbl[i], nc_hash, nnp) {
			// The mount is judged by the directory holding the name, so negative entries, which
			// have no target, are matched too.
			if (ncp->nc_dvp->v_mount != mp)
				continue;
			LIST_REMOVE(ncp, nc_hash);
			LIST_INSERT_HEAD(&mlist, ncp, nc_hash);
		}
	}
	while (!LIST_EMPTY(&mlist)) {
		struct cache_entry *ncp = LIST_FIRST(&mlist);
		// cache_zap unlinks from the hash chain, which is now the
		// private list.
		cache_zap_locked(ncp);
	}
	mtx_unlock(&cache_lock);
}

// Returns -1 if a subdirectory of vp is cached and 0 if none is; 0 says nothing of subdirectories
// that were never entered.
int cache_leaf_test(struct vnode *vp)
{
	mtx_lock(&cache_lock);
	struct cache_entry *ncp;
	LIST_FOREACH(ncp, &vp->v_cache_src, nc_src) {
		if (ncp->nc_vp != nullptr && ncp->nc_vp->v_type == VDIR) {
			mtx_unlock(&cache_lock);
			return -1;
		}
	}
	mtx_unlock(&cache_lock);
	return 0;
}

int vfs_cache_lookup(void *ap)
{
	struct vop_lookup_args *a = (struct vop_lookup_args *)ap;
	struct vnode *dvp = a->a_dvp;
	struct vnode **vpp = a->a_vpp;
	struct componentname *cnp = a->a_cnp;
	*vpp = nullptr;
	if (dvp->v_type != VDIR)
		return ENOTDIR;
	if ((cnp->cn_flags & LASTCOMPONENT) && dvp->v_mount != nullptr && (dvp->v_mount->mnt_flag & MF_RDONLY) &&
	    (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME))
		return EROFS;
	// Search permission is checked ahead of the cache, so a hit cannot let a caller through a
	// directory it may not search.
	int error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, cnp->cn_thread);
	if (error != 0)
		return error;
	error = cache_lookup(dvp, vpp, cnp);
	if (error == 0) {
		struct vop_cachedlookup_args c = {&vop_cachedlookup_desc, dvp, vpp, cnp};
		return VOP_CACHEDLOOKUP_APV(dvp->v_op, &c);
	}
	// ENOENT passes through, while the -1 of a hit becomes 0, with *vpp already set.
	if (error == ENOENT)
		return ENOENT;
	return 0;
}

// ---- Path reconstruction.

static int vn_fullpath1(struct thread *, struct vnode *vp, struct vnode *rdir, char *buf, char **retbuf,
    u_int buflen)
{
	// The path is built backwards from the buffer's end, because the walk meets the last name
	// first. For /usr/bin in 16 bytes, the NUL goes at 15, "/bin" at 11 to 14 and "/usr" at 7 to
	// 10, so *retbuf is buf + 7.
	char *bp = buf + buflen - 1;
	*bp = '\0';
	bool slash_prefixed = false;
	mtx_lock(&cache_lock);
	numfullpathcalls++;
	auto put_name = [&](struct cache_entry *ncp) -> int {
		for (int i = ncp->nc_nlen - 1; i >= 0 && bp > buf; i--)
			*--bp = ncp->nc_name[i];
		// Even a name that fitted exactly fails here, as no byte is left for its slash.
		if (bp == buf) {
			numfullpathfail4++;
			return ENOMEM;
		}
		*--bp = '/';
		slash_prefixed = true;
		return 0;
	};
	// One step up through the vnode's first name.
	auto up = [&]() -> int {
		// A file with several cached names gets the one at the list's head, which is the latest
		// entered.
		struct cache_entry *ncp = TAILQ_FIRST(&vp->v_cache_dst);
		if (ncp == nullptr) {
			numfullpathfail2++;
			return ENOENT;
		}
		int err = put_name(ncp);
		if (err == 0)
			vp = ncp->nc_dvp;
		return err;
	};
	int error = 0;
	// A non-directory has no v_dd, so its first step relies on its cached name alone.
	if (vp->v_type != VDIR && (error = up()) != 0) {
		mtx_unlock(&cache_lock);
		return error;
	}
	while (vp != rdir && vp != rootvnode) {
		// The root of a mounted file system has no name of its own, so the walk goes on from the
		// directory it covers, adding nothing to the path.
		if (vp->v_vflag & VV_ROOT) {
			if (vp->v_iflag & VI_DOOMED) {
				mtx_unlock(&cache_lock);
				return EBADF;
			}
			vp = vp->v_mount->mnt_vnodecovered;
			continue;
		}
		if (vp->v_dd == nullptr) {
			numfullpathfail1++;
			mtx_unlock(&cache_lock);
			return ENOTDIR;
		}
		if ((error = up()) != 0) {
			mtx_unlock(&cache_lock);
			return error;
		}
	}
	// Nothing was written, so the start was the root itself and the path is just "/".
	if (!slash_prefixed) {
		if (bp == buf) {
			numfullpathfail4++;
			mtx_unlock(&cache_lock);
			return ENOMEM;
		}
		*--bp = '/';
	}
	numfullpathfound++;
	mtx_unlock(&cache_lock);
	*retbuf = bp;
	return 0;
}

// On success *retbuf points inside *freebuf, and the caller must free *freebuf, not *retbuf. On
// failure the buffer is freed here and *freebuf is left untouched.
int vn_fullpath(struct thread *td, struct vnode *vn, char **retbuf, char **freebuf)
{
	if (disablefullpath)
		return ENODEV;
	if (vn == nullptr)
		return EINVAL;
	char *buf = (char *)malloc(MAXPATHLEN, M_TEMP, M_WAITOK);
	struct filedesc *fdp = td->td_proc->p_fd;
	mtx_lock(&Giant);
	FILEDESC_LOCK(fdp);
	int error = vn_fullpath1(td, vn, fdp->root_dir, buf, retbuf, MAXPATHLEN);
	FILEDESC_UNLOCK(fdp);
	mtx_unlock(&Giant);
	if (error == 0)
		*freebuf = buf;
	else
		free(buf, M_TEMP);
	return error;
}

int kern___getcwd(struct thread *td, char *buf, int bufseg, u_int buflen)
{
	if (disablecwd)
		return ENODEV;
	// The shortest answer, "/" and its NUL, takes two bytes.
	if (buflen < 2)
		return EINVAL;
	if (buflen > (u_int)MAXPATHLEN)
		buflen = MAXPATHLEN;
	char *tmpbuf = (char *)malloc(buflen, M_TEMP, M_WAITOK);
	struct filedesc *fdp = td->td_proc->p_fd;
	mtx_lock(&Giant);
	FILEDESC_LOCK(fdp);
	char *bp;
	int error = fdp->cur_dir != nullptr ? vn_fullpath1(td, fdp->cur_dir, fdp->root_dir, tmpbuf, &bp, buflen)
	    : ENOENT;
	FILEDESC_UNLOCK(fdp);
	mtx_unlock(&Giant);
	if (error == 0) {
		// The length includes the NUL and cannot exceed buflen, because the string lies within
		// tmpbuf. Copying waits until the locks are released, as copyout may fault and sleep.
		size_t len = strlen(bp) + 1;
		if (bufseg == UIO_SYSSPACE)
			bcopy(bp, buf, len);
		else
			error = copyout(bp, (uvaddr_t)(uintptr_t)buf, len);
	}
	free(tmpbuf, M_TEMP);
	return error;
}

int sys___getcwd(struct thread *td, struct __getcwd_args *uap)
{
	return kern___getcwd(td, (char *)(uintptr_t)uap->buf, UIO_USERSPACE, (u_int)uap->buflen);
}
