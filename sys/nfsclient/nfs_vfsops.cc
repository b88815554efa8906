// The "nfs" file-system type: mount arguments, mounting and unmounting,
// the root, statistics, FSINFO, sync and the vfs.nfs nodes.
#include "netinet/in.h"
#include "nfsclient/nfsm_subs.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/dirent.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// Connects remote NFS trees to the mount layer. A mount call fetches and checks the user's
// arguments, builds the per-mount record from defaults, overlays and clamps the given options,
// then fetches the root's attributes and fails if the server cannot supply them. The record hangs
// on mnt_data and is shared by root lookup, statistics, control requests and unmount, which frees
// it after the vnodes are flushed. FSINFO trims the transfer sizes of version 3 mounts and is
// asked again from root lookup or statistics until one answer has been decoded.
MALLOC_DEFINE(M_NFSMNT, "NFSMOUNT", "NFS mount structure");

struct nfsstats nfsstats;
static int nfs_ip_paranoia = 1;
// These two are copied into the mount record by mountnfs, with negatives taken as 0, so a change
// affects later mounts only.
static int nfs_tprintf_initial_delay = 12;
static int nfs_tprintf_delay = 30;
static int nfs_diskless_valid = 0;

SYSCTL_NODE(_vfs, OID_AUTO, nfs, CTLFLAG_RW, nullptr, "NFS filesystem");
SYSCTL_OPAQUE(_vfs_nfs, OID_AUTO, nfsstats, CTLFLAG_RD, &nfsstats, sizeof(nfsstats), "S,nfsstats", "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, nfs_ip_paranoia, CTLFLAG_RW, &nfs_ip_paranoia, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, downdelayinitial, CTLFLAG_RW, &nfs_tprintf_initial_delay, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, downdelayinterval, CTLFLAG_RW, &nfs_tprintf_delay, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, diskless_valid, CTLFLAG_RD, &nfs_diskless_valid, 0, "");
int nfs_directio_enable = 0;
int nfs_directio_allow_mmap = 1;
SYSCTL_INT(_vfs_nfs, OID_AUTO, nfs_directio_enable, CTLFLAG_RW, &nfs_directio_enable, 0, "Enable NFS directio");
SYSCTL_INT(_vfs_nfs, OID_AUTO, nfs_directio_allow_mmap, CTLFLAG_RW, &nfs_directio_allow_mmap, 0,
    "Enable mmaped IO on file with O_DIRECT opens");

static int nfs_unmount(struct mount *mp, int mntflags, struct thread *td);
static int nfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);

int nfs_iosize(struct nfsmount *nmp)
{
	int iosize = nmp->nm_rsize > nmp->nm_wsize ? nmp->nm_rsize : nmp->nm_wsize;
	return iosize < 4096 ? 4096 : iosize;
}

// Asks a version 3 server for its limits and fits the mount's sizes to them. NFSERR_RETERR marks
// an error that came back in a reply: the attributes ahead of the result are still loaded then,
// and the flag is stripped before returning. Other errors return without decoding.
int nfs_fsinfo(struct nfsmount *nmp, struct vnode *vp, struct ucred *cred, struct thread *td)
{
	struct nfsm_bcur b;
	nfsm_bstart(b, 128);
	nfsm_fhtom_xx(vp, true, b);
	struct nfsreply rep = {};
	uint32_t pos = 0;
	int error = nfs_request(vp, b.buf, b.len, NFSPROC_FSINFO, td, cred, &rep, &pos);
	nfsm_bfree(b);
	if (error != 0 && !(error & NFSERR_RETERR))
		return error;
	struct nfsm_dcur c = {rep.buf, rep.len, pos};
	int attrflag;
	int e2 = nfsm_postop_attr_xx(&vp, &attrflag, c);
	if (error == 0 && e2 == 0) {
		const uint8_t *p = nfsm_dissect_xx(48, c);
		if (p == nullptr)
			error = EBADRPC;
		else {
			auto w = [p](int i) { return nfsm_be32(p + 4 * i); };
			uint32_t rtmax = w(0), rtpref = w(1), wtmax = w(3), wtpref = w(4), dtpref = w(6);
			uint64_t maxfsize = (uint64_t)w(7) << 32 | w(8);
			// A preferred size counts only when it is at least 512 and below the present one, and
			// is rounded up to a multiple of 512. A maximum is rounded down, except that one below
			// 512 is taken as it is so that the size does not become 0. From 32768, a preference
			// of 10000 gives 10240, and a maximum of 9000 then gives 8704.
			auto fit = [](int *size, uint32_t pref, uint32_t max) {
				if (pref < (uint32_t)*size && pref >= 512)
					*size = (int)((pref + 511) & ~511u);
				if (max != 0 && max < (uint32_t)*size) {
					*size = (int)(max & ~511u);
					if (*size == 0)
						*size = (int)max;
				}
			};
			fit(&nmp->nm_wsize, wtpref, wtmax);
			fit(&nmp->nm_rsize, rtpref, rtmax);
			if (dtpref < (uint32_t)nmp->nm_readdirsize && dtpref >= NFS_DIRBLKSIZ)
				nmp->nm_readdirsize = (int)((dtpref + NFS_DIRBLKSIZ - 1) & ~(uint32_t)(NFS_DIRBLKSIZ - 1));
			if (rtmax != 0 && rtmax < (uint32_t)nmp->nm_readdirsize) {
				nmp->nm_readdirsize = (int)(rtmax & ~(uint32_t)(NFS_DIRBLKSIZ - 1));
				if (nmp->nm_readdirsize == 0)
					nmp->nm_readdirsize = (int)rtmax;
			}
			if (maxfsize != 0 && maxfsize < nmp->nm_maxoffset)
				nmp->nm_maxoffset = maxfsize;
			nmp->nm_mountp->mnt_stat.f_iosize = (uint64_t)nfs_iosize(nmp);
			// Set only after the whole answer was decoded; until then nfs_root and nfs_statfs
			// repeat the request.
			nmp->nm_state |= NFSSTA_GOTFSINFO;
		}
	} else if (error == 0)
		error = e2;
	nfs_reply_free(&rep);
	return (error & NFSERR_RETERR) ? (int)(error & ~NFSERR_RETERR) : error;
}

// Serves both a new mount and an update. A numeric option whose flag is absent keeps its present
// value, apart from the attribute timeouts, which fall back to their defaults on each call; the
// transfer sizes are clamped whether or not they were given.
static void nfs_decode_args(struct mount *mp, struct nfsmount *nmp, struct nfs_args *argp)
{
	if (vfs_getopt(mp->mnt_optnew, "ro", nullptr, nullptr) == 0) {
		MNT_ILOCK(mp);
		mp->mnt_flag |= MF_RDONLY;
		MNT_IUNLOCK(mp);
	} else if (mp->mnt_flag & MF_UPDATE) {
		MNT_ILOCK(mp);
		mp->mnt_flag &= ~MF_RDONLY;
		MNT_IUNLOCK(mp);
	}
	uint32_t flags = (uint32_t)argp->flags;
	if (argp->sotype == SOCK_STREAM)
		nmp->nm_flags &= ~NFSMNT_NOCONN;
	if (!(flags & NFSMNT_NFSV3))
		nmp->nm_flags &= ~NFSMNT_RDIRPLUS;
	if (argp->sotype == SOCK_STREAM)
		flags &= ~NFSMNT_NOCONN;
	nmp->nm_flags |= flags;
	if ((flags & NFSMNT_TIMEO) && argp->timeo > 0) {
		int tps = hz / nfs_ticks;
		// timeo is in tenths of a second and is converted to ticks with rounding, then held
		// between one second and 60. With 25 ticks a second, 7 gives (175 + 5) / 10 = 18, which is
		// raised to 25.
		nmp->nm_timeo = (argp->timeo * tps + 5) / 10;
		if (nmp->nm_timeo < tps)
			nmp->nm_timeo = tps;
		if (nmp->nm_timeo > 60 * tps)
			nmp->nm_timeo = 60 * tps;
	}
	if ((flags & NFSMNT_RETRANS) && argp->retrans > 1)
		nmp->nm_retry = argp->retrans < 100 ? argp->retrans : 100;
	// The ceiling is 8 KB for version 2, 16 KB for version 3 over datagrams and 32 KB otherwise,
	// and it applies to the defaults too. Requested sizes are cut to multiples of 512: 1000
	// becomes 512, while 300 becomes 0 and is then set to 512.
	int maxio = !(nmp->nm_flags & NFSMNT_NFSV3) ? 8192 : argp->sotype == SOCK_DGRAM ? 16384 : 32768;
	if ((flags & NFSMNT_WSIZE) && argp->wsize > 0) {
		nmp->nm_wsize = argp->wsize & ~511;
		if (nmp->nm_wsize <= 0)
			nmp->nm_wsize = 512;
	}
	if (nmp->nm_wsize > maxio)
		nmp->nm_wsize = maxio;
	if (nmp->nm_wsize > 65536)
		nmp->nm_wsize = 65536;
	if ((flags & NFSMNT_RSIZE) && argp->rsize > 0) {
		nmp->nm_rsize = argp->rsize & ~511;
		if (nmp->nm_rsize <= 0)
			nmp->nm_rsize = 512;
	}
	if (nmp->nm_rsize > maxio)
		nmp->nm_rsize = maxio;
	if (nmp->nm_rsize > 65536)
		nmp->nm_rsize = 65536;
	if ((flags & NFSMNT_READDIRSIZE) && argp->readdirsize > 0)
		nmp->nm_readdirsize = argp->readdirsize;
	if (nmp->nm_readdirsize > maxio)
		nmp->nm_readdirsize = maxio;
	if (nmp->nm_readdirsize > nmp->nm_rsize)
		nmp->nm_readdirsize = nmp->nm_rsize;
	nmp->nm_acregmin = (flags & NFSMNT_ACREGMIN) && argp->acregmin >= 0 ? argp->acregmin : 3;
	nmp->nm_acregmax = (flags & NFSMNT_ACREGMAX) && argp->acregmax >= 0 ? argp->acregmax : 60;
	nmp->nm_acdirmin = (flags & NFSMNT_ACDIRMIN) && argp->acdirmin >= 0 ? argp->acdirmin : 30;
	nmp->nm_acdirmax = (flags & NFSMNT_ACDIRMAX) && argp->acdirmax >= 0 ? argp->acdirmax : 60;
	if (nmp->nm_acregmin > nmp->nm_acregmax)
		nmp->nm_acregmin = nmp->nm_acregmax;
	if (nmp->nm_acdirmin > nmp->nm_acdirmax)
		nmp->nm_acdirmin = nmp->nm_acdirmax;
	if ((flags & NFSMNT_MAXGRPS) && argp->maxgrouplist >= 0)
		nmp->nm_maxgroups = argp->maxgrouplist < 16 ? argp->maxgrouplist : 16;
	if ((flags & NFSMNT_READAHEAD) && argp->readahead >= 0)
		nmp->nm_rablocks = argp->readahead < 4 ? argp->readahead : 4;
	if ((flags & NFSMNT_WCOMMITSIZE) && argp->wcommitsize >= 0)
		nmp->nm_commitlimit = argp->wcommitsize < nmp->nm_wsize ? nmp->nm_wsize : argp->wcommitsize;
	if ((flags & NFSMNT_DEADTHRESH) && argp->deadthresh >= 0)
		nmp->nm_deadlimit = argp->deadthresh < 9 ? argp->deadthresh : 9;
	nmp->nm_sotype = argp->sotype;
	nmp->nm_soproto = argp->proto;
}

// Takes over nam whatever the outcome: it is freed for an update and on failure, and otherwise
// belongs to the record until unmount. The caller must not free it after this call.
static int mountnfs(struct nfs_args *argp, struct mount *mp, struct sockaddr *nam, const char *hst,
    struct thread *td)
{
	if (mp->mnt_flag & MF_UPDATE) {
		free(nam, M_SONAME);
		return 0;
	}
	struct nfsmount *nmp = (struct nfsmount *)malloc(sizeof(*nmp), M_NFSMNT, M_WAITOK | M_ZERO);
	nmp->nm_ops = &nfs_rpcops;
	mp->mnt_data = nmp;
	TAILQ_INIT(&nmp->nm_bufq);
	vfs_getnewfsid(mp);
	nmp->nm_mountp = mp;
	bool v3 = (argp->flags & NFSMNT_NFSV3) != 0;
	nmp->nm_maxoffset = v3 ? ((uint64_t)1 << 40) - 1 : 0xffffffffull;
	if (argp->flags & NFSMNT_RTABLE)
		nmp->nm_rtable = argp->rtable;
	nmp->nm_timeo = hz / nfs_ticks;
	nmp->nm_retry = 10;
	nmp->nm_rsize = nmp->nm_wsize = v3 && argp->sotype == SOCK_STREAM ? 32768 : 8192;
	nmp->nm_commitlimit = 4 * 1024 * 1024;
	nmp->nm_readdirsize = 8192;
	nmp->nm_maxgroups = 16;
	nmp->nm_rablocks = 1;
	nmp->nm_deadlimit = 9;
	nmp->nm_downdelay = nfs_tprintf_delay < 0 ? 0 : nfs_tprintf_delay;
	nmp->nm_downdelay_initial = nfs_tprintf_initial_delay < 0 ? 0 : nfs_tprintf_initial_delay;
	nmp->nm_rootfhlen = argp->fhsize;
	strlcpy(nmp->nm_from, hst, sizeof(nmp->nm_from));
	strlcpy(mp->mnt_stat.f_mntfromname, hst, sizeof(mp->mnt_stat.f_mntfromname));
	nmp->nm_addr = nam;
	nmp->nm_sotype = argp->sotype;
	nmp->nm_soproto = argp->proto;
	// Must follow the defaults, since it replaces only what was given and clamps the rest.
	nfs_decode_args(mp, nmp, argp);
	if (nmp->nm_sotype == SOCK_STREAM) {
		mtx_init(&nmp->nm_mtx, "NFS/TCP state lock", nullptr, MTX_DEF);
		nmp->nm_mtx_inited = true;
	}
	int error = 0;
	auto bad = [&](int e) {
		nfs_disconnect(nmp);
		if (nmp->nm_mtx_inited)
			mtx_destroy(&nmp->nm_mtx);
		free(nmp->nm_addr, M_SONAME);
		free(nmp, M_NFSMNT);
		mp->mnt_data = nullptr;
		return e;
	};
	if (nmp->nm_sotype == SOCK_DGRAM && (error = nfs_connect(nmp, nullptr)) != 0)
		return bad(error);
	mp->mnt_stat.f_iosize = (uint64_t)nfs_iosize(nmp);
	return 0;
}

static const char *nfs_opts[] = {"from", "nfs_args", nullptr};

static int nfs_mount(struct mount *mp, struct thread *td)
{
	nfs_init_transport();
	if (vfs_filteropt(mp->mnt_optnew, nfs_opts) != 0)
		return EINVAL;
	if (mp->mnt_flag & MF_ROOTFS)
		return EOPNOTSUPP;
	struct nfs_args args;
	int error = vfs_copyopt(mp->mnt_optnew, "nfs_args", &args, (int)sizeof(args));
	if (error != 0)
		return error;
	if (args.version != NFS_ARGSVERSION)
		return EPROGMISMATCH;
	if (mp->mnt_flag & MF_UPDATE) {
		struct nfsmount *nmp = VFSTONFS(mp);
		if (nmp == nullptr)
			return EIO;
		// The protocol version and NFSMNT_NOLOCKD stay fixed for the life of a mount, so an update
		// takes these bits from the record and not from the caller.
		args.flags = (int32_t)(((uint32_t)args.flags & ~(NFSMNT_NFSV3 | NFSMNT_NOLOCKD)) |
		    (nmp->nm_flags & (NFSMNT_NFSV3 | NFSMNT_NOLOCKD)));
		nfs_decode_args(mp, nmp, &args);
		return 0;
	}
	if (nfs_ip_paranoia == 0)
		args.flags |= (int32_t)NFSMNT_NOCONN;
	// The size is checked before the handle is copied because it sets how many bytes go into the
	// fixed array nfh. A version 2 handle must be exactly NFS_FHSIZE long.
	if (args.fhsize < 0 || args.fhsize > NFSX_V3FHMAX)
		return EINVAL;
	if (!(args.flags & NFSMNT_NFSV3) && args.fhsize != NFS_FHSIZE)
		return EINVAL;
	if (args.fhsize == 0)
		return EINVAL;
	if (args.sotype != SOCK_DGRAM && args.sotype != SOCK_STREAM)
		return EINVAL;
	if (args.flags & NFSMNT_NFSV4)
		return EOPNOTSUPP;
	uint8_t nfh[NFSX_V3FHMAX];
	if ((error = copyin((uvaddr_t)args.fh, nfh, (size_t)args.fhsize)) != 0)
		return error;
	char hst[88] = {};
	size_t len;
	if ((error = copyinstr((uvaddr_t)args.hostname, hst, 87, &len)) != 0)
		return error;
	// Only IPv4 servers: a socket address of its family and size.
	if (args.addrlen != (int)sizeof(struct sockaddr_in))
		return EINVAL;
	struct sockaddr *nam = (struct sockaddr *)malloc(sizeof(struct sockaddr_in), M_SONAME, M_WAITOK | M_ZERO);
	if ((error = copyin((uvaddr_t)args.addr, nam, sizeof(struct sockaddr_in))) != 0) {
		free(nam, M_SONAME);
		return error;
	}
	nam->sa_len = sizeof(struct sockaddr_in);
	if (nam->sa_family != AF_INET) {
		free(nam, M_SONAME);
		return EAFNOSUPPORT;
	}
	if ((error = mountnfs(&args, mp, nam, hst, td)) != 0)
		return error;
	struct nfsmount *nmp = VFSTONFS(mp);
	// The root handle has to be in the record before the lookup below, and nfs_root and nfs_statfs
	// find the root through it later.
	memcpy(nmp->nm_rootfh, nfh, (size_t)args.fhsize);
	nmp->nm_rootfhlen = args.fhsize;
	vfs_mountedfrom(mp, hst);
	// The root: FSINFO on version 3, attributes on version 2; a server
	// that cannot answer fails the mount.
	struct nfsnode *np;
	if ((error = nfs_nget(mp, nmp->nm_rootfh, nmp->nm_rootfhlen, &np, (int)LK_EXCLUSIVE)) != 0) {
		nfs_unmount(mp, MF_FORCE, td);
		return error;
	}
	struct vnode *vp = NFSTOV(np);
	if (nmp->nm_flags & NFSMNT_NFSV3)
		error = nfs_fsinfo(nmp, vp, td->td_ucred, td);
	if (error == 0)
		error = nfs_getattr_rpc(vp, td->td_ucred, td);
	if (vp->v_type == VNON)
		vp->v_type = VDIR;
	vp->v_vflag |= VV_ROOT;
	// The vnode is still locked and referenced, so it is released before a forced unmount flushes
	// the vnodes of this mount.
	vput(vp);
	if (error != 0) {
		nfs_unmount(mp, MF_FORCE, td);
		return error;
	}
	return 0;
}

// Wraps the argument structure of the mount call in an nfs_args option, the form nfs_mount reads.
// When the copy from user space fails, the error is put into the list with mount_arg_error and
// kernel_mount is still called with it.
static int nfs_cmount(struct mount_arg_list *ma, void *data, int flags, struct thread *)
{
	struct nfs_args args;
	int error = copyin((uvaddr_t)(uintptr_t)data, &args, sizeof(args));
	if (error != 0)
		return kernel_mount(mount_arg_error(ma, error), flags);
	ma = mount_arg(ma, "nfs_args", &args, (int)sizeof(args));
	return kernel_mount(ma, flags);
}

// A forced unmount first cancels outstanding calls, so that threads waiting for the server can let
// go of their vnodes. Flushing comes before the teardown because vnodes reach the record through
// the mount; when it fails, the record and its connection are kept.
static int nfs_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	struct nfsmount *nmp = VFSTONFS(mp);
	int error;
	if (mntflags & MF_FORCE) {
		if ((error = nfs_nmcancelreqs(nmp)) != 0)
			return error;
	}
	if ((error = vflush(mp, 0, (mntflags & MF_FORCE) ? FORCECLOSE : 0, td)) != 0)
		return error;
	// Daemons that served this mount forget it.
	mtx_lock(&Giant);
	// The daemons' table is global, and an entry left behind would point at freed memory once the
	// record is gone; Giant is held for the change.
	for (int i = 0; i < NFS_MAXASYNCDAEMON; i++)
		if (nfs_iodmount[i] == nmp)
			nfs_iodmount[i] = nullptr;
	mtx_unlock(&Giant);
	nfs_disconnect(nmp);
	free(nmp->nm_addr, M_SONAME);
	if (nmp->nm_mtx_inited)
		mtx_destroy(&nmp->nm_mtx);
	free(nmp, M_NFSMNT);
	mp->mnt_data = nullptr;
	return 0;
}

// flags are the lock flags handed to nfs_nget, and the vnode goes back to the caller without being
// released. A failed FSINFO is ignored here, as the state flag stays clear and the next call tries
// again.
static int nfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td)
{
	struct nfsmount *nmp = VFSTONFS(mp);
	struct nfsnode *np;
	int error = nfs_nget(mp, nmp->nm_rootfh, nmp->nm_rootfhlen, &np, flags);
	if (error != 0)
		return error;
	struct vnode *vp = NFSTOV(np);
	if ((nmp->nm_flags & NFSMNT_NFSV3) && !(nmp->nm_state & NFSSTA_GOTFSINFO))
		nfs_fsinfo(nmp, vp, curthread->td_ucred, td);
	if (vp->v_type == VNON)
		vp->v_type = VDIR;
	vp->v_vflag |= VV_ROOT;
	*vpp = vp;
	return 0;
}

static int nfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td)
{
	struct nfsmount *nmp = VFSTONFS(mp);
	bool v3 = (nmp->nm_flags & NFSMNT_NFSV3) != 0;
	struct nfsnode *np;
	int error = nfs_nget(mp, nmp->nm_rootfh, nmp->nm_rootfhlen, &np, (int)LK_EXCLUSIVE);
	if (error != 0)
		return error;
	struct vnode *vp = NFSTOV(np);
	struct ucred *cred = td->td_ucred;
	if (v3 && !(nmp->nm_state & NFSSTA_GOTFSINFO))
		nfs_fsinfo(nmp, vp, cred, td);
	struct nfsm_bcur b;
	nfsm_bstart(b, 128);
	nfsm_fhtom_xx(vp, v3, b);
	struct nfsreply rep = {};
	uint32_t pos = 0;
	error = nfs_request(vp, b.buf, b.len, NFSPROC_FSSTAT, td, cred, &rep, &pos);
	nfsm_bfree(b);
	if (error == 0 || (error & NFSERR_RETERR)) {
		struct nfsm_dcur c = {rep.buf, rep.len, pos};
		int attrflag;
		// Version 3 puts the attributes ahead of the result even in an error reply, so they are
		// consumed before the error is looked at; version 2 has none here.
		int e2 = v3 ? nfsm_postop_attr_xx(&vp, &attrflag, c) : 0;
		if (error != 0)
			error = (int)(error & ~NFSERR_RETERR);
		else if (e2 != 0)
			error = e2;
		else {
			const uint8_t *p = nfsm_dissect_xx(v3 ? 52 : 20, c);
			if (p == nullptr)
				error = EBADRPC;
			else if (v3) {
				// Version 3 sends 64-bit values of two words each, so the index given to q steps
				// by 2. Byte totals are turned into 512-byte blocks: 1048576 bytes become 2048.
				// File counts keep only their low 31 bits.
				auto q = [p](int i) { return (uint64_t)nfsm_be32(p + 4 * i) << 32 | nfsm_be32(p + 4 * i + 4); };
				sbp->f_bsize = 512;
				sbp->f_blocks = q(0) / 512;
				sbp->f_bfree = q(2) / 512;
				sbp->f_bavail = (int64_t)(q(4) / 512);
				sbp->f_files = (uint32_t)q(6) & 0x7fffffff;
				sbp->f_ffree = (int64_t)((uint32_t)q(8) & 0x7fffffff);
			} else {
				// Version 2 gives 32-bit counts in the server's own block size and no file counts,
				// hence the zeros below; the word at offset 0 is not used.
				sbp->f_bsize = (uint64_t)(int64_t)(int32_t)nfsm_be32(p + 4);
				sbp->f_blocks = (uint64_t)(int64_t)(int32_t)nfsm_be32(p + 8);
				sbp->f_bfree = (uint64_t)(int64_t)(int32_t)nfsm_be32(p + 12);
				sbp->f_bavail = (int32_t)nfsm_be32(p + 16);
				sbp->f_files = 0;
				sbp->f_ffree = 0;
			}
			sbp->f_iosize = (uint64_t)nfs_iosize(nmp);
		}
	}
	nfs_reply_free(&rep);
	vput(vp);
	return error;
}

static int nfs_sync(struct mount *, int, struct thread *)
{
	// Writes go to the server as they are made: nothing is held back.
	return 0;
}

static int nfs_init(struct vfsconf *)
{
	nfs_pbuf_freecnt = nswbuf / 2 + 1;
	nfs_nhinit();
	return nfs_init_transport();
}

static int nfs_uninit(struct vfsconf *)
{
	nfs_nhuninit();
	return 0;
}

// The mount's own control requests (vfs.ctl): whether the server answers,
// and how long before a call says it does not.

static int nfs_sysctl(struct mount *mp, int op, struct sysctl_req *req)
{
	struct nfsmount *nmp = VFSTONFS(mp);
	switch (op) {
	case VFS_CTL_QUERY: {
		uint32_t vq[32] = {};
		if (nmp->nm_state & NFSSTA_TIMEO)
			vq[0] |= VQ_NOTRESP;
		return SYSCTL_OUT(req, vq, sizeof(vq));
	}
	case VFS_CTL_TIMEO: {
		// The old value is sent out before a new one is read. Reading needs no privilege;
		// vfs_suser is asked only for a change. A negative delay is stored as 0.
		if (req->oldptr != nullptr) {
			int error = SYSCTL_OUT(req, &nmp->nm_downdelay_initial, sizeof(nmp->nm_downdelay_initial));
			if (error != 0)
				return error;
		}
		if (req->newptr == nullptr)
			return 0;
		int error = vfs_suser(mp, req->td);
		if (error != 0)
			return error;
		int32_t v;
		if ((error = SYSCTL_IN(req, &v, sizeof(v))) != 0)
			return error;
		nmp->nm_downdelay_initial = v < 0 ? 0 : v;
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

// Filled by position, so the entries must follow the order of struct vfsops; nullptr marks a slot
// for which this type supplies no function.
static struct vfsops nfs_vfsops = {
	nfs_mount, nfs_cmount, nfs_unmount, nfs_root, nullptr, nfs_statfs, nfs_sync, nullptr, nullptr, nullptr,
	nullptr, nfs_init, nfs_uninit, nullptr, nfs_sysctl,
};

static struct vfsconf nfs_vfsconf = {VFS_VERSION, "nfs", &nfs_vfsops, -1, 0, TF_NETWORK, nullptr, {}};
static moduledata_t nfs_mod = {"nfs", vfs_modevent, &nfs_vfsconf};
// Last of the level: the types before it keep their numbers.
DECLARE_MODULE(nfs, nfs_mod, SI_SUB_VFS, (enum sysinit_elem_order)(SI_ORDER_ANY + 1));
