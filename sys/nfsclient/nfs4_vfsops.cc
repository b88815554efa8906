// The "nfs4" file-system type: a mount reaching the exported directory in
// one compound and taking a client id, the root, statistics, unmount, the
// vfs.nfs4 nodes, and "nfs4rd", the process that renews every mount's lease.
#include "netinet/in.h"
#include "nfsclient/nfs4.h"
#include "rpc/rpcclnt.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// Both settings are plain integers that the SYSCTL_INT entries below export by address, so a write
// through sysctl changes them in place at run time.
static int nfs4_v3_commit_on_close = 0;
static int nfs4_access_cache_timeout = NFS_ACCESS_CACHE_TIMEOUT;
SYSCTL_NODE(_vfs, OID_AUTO, nfs4, CTLFLAG_RW, nullptr, "NFS4 filesystem");
// The counters go out as one raw block of sizeof(nfsstats) bytes, so a change to that structure's
// layout is visible to programs that read this node.
SYSCTL_OPAQUE(_vfs_nfs4, OID_AUTO, nfsstats, CTLFLAG_RD, &nfsstats, sizeof(nfsstats), "S,nfsstats", "");
SYSCTL_INT(_vfs_nfs4, OID_AUTO, nfsv3_commit_on_close, CTLFLAG_RW, &nfs4_v3_commit_on_close, 0,
    "write+commit on close, else only write");
SYSCTL_INT(_vfs_nfs4, OID_AUTO, access_cache_timeout, CTLFLAG_RW, &nfs4_access_cache_timeout, 0,
    "NFS ACCESS cache timeout");

// Null means no renewal process is running. It is set by nfs4_mount, and cleared by the process
// itself before it exits, under Giant in both places. Its value is also the channel the process
// sleeps on between passes, which is what nfs4_unmount wakes.
static struct proc *nfs4_daemonproc;
// Base number for client id names, shared by all mounts. It is taken from the clock on first use
// and then kept, so later mounts begin with the same name.
static uint32_t seq;

static int nfs4_unmount(struct mount *mp, int mntflags, struct thread *td);

// Serves both a new mount and an update. Most values are overwritten only if their flag is set and
// the number is in range, so on a new mount the caller must have stored defaults first, and on an
// update the old values stay.
static void nfs4_decode_args(struct mount *mp, struct nfsmount *nmp, struct nfs_args *argp)
{
	uint32_t flags = (uint32_t)argp->flags;
	// This has to be worked out before the flags and socket type are overwritten below, since it
	// compares the old values with the new. A new mount has no RPC client yet, so the result is
	// false there.
	bool rebuild = nmp->nm_rpcclient != nullptr && nmp->nm_rpcclient->rc_so != nullptr &&
	    (((flags & NFSMNT_RESVPORT) && !(nmp->nm_flags & NFSMNT_RESVPORT)) ||
	        ((flags ^ nmp->nm_flags) & NFSMNT_NOCONN) || argp->sotype != nmp->nm_sotype ||
	        argp->proto != nmp->nm_soproto);
	// The bit is dropped from the local copy as well, or the OR below would put it straight back.
	if (argp->sotype == SOCK_STREAM) {
		nmp->nm_flags &= ~NFSMNT_NOCONN;
		flags &= ~NFSMNT_NOCONN;
	}
	// Flags are only ORed in, so an update cannot turn most of them off by leaving them out. This
	// one is cleared first so that it follows the latest arguments.
	nmp->nm_flags &= ~NFSMNT_RDIRPLUS;
	nmp->nm_flags |= flags;
	if ((flags & NFSMNT_TIMEO) && argp->timeo > 0) {
		int tps = hz / nfs_ticks;
		// The argument is in tenths of a second and the result in NFS ticks, rounded to nearest by
		// the 5. With 25 ticks a second, a timeo of 15 gives (375 + 5) / 10 = 38. The result is
		// then held between one second and sixty.
		nmp->nm_timeo = (argp->timeo * tps + 5) / 10;
		if (nmp->nm_timeo < tps)
			nmp->nm_timeo = tps;
		if (nmp->nm_timeo > 60 * tps)
			nmp->nm_timeo = 60 * tps;
	}
	if ((flags & NFSMNT_RETRANS) && argp->retrans > 1)
		nmp->nm_retry = argp->retrans < 100 ? argp->retrans : 100;
	// The ceiling depends on the transport and is applied below even when no size was passed, so
	// an update that moves to datagrams also shrinks sizes set earlier.
	int maxio = argp->sotype == SOCK_DGRAM ? 16384 : 32768;
	if ((flags & NFSMNT_WSIZE) && argp->wsize > 0) {
		// Rounds down to a multiple of 512: 9000 becomes 8704. A request under 512, such as 300,
		// rounds to 0 and is raised to 512.
		nmp->nm_wsize = argp->wsize & ~511;
		if (nmp->nm_wsize <= 0)
			nmp->nm_wsize = 512;
	}
	if (nmp->nm_wsize > maxio)
		nmp->nm_wsize = maxio;
	if ((flags & NFSMNT_RSIZE) && argp->rsize > 0) {
		nmp->nm_rsize = argp->rsize & ~511;
		if (nmp->nm_rsize <= 0)
			nmp->nm_rsize = 512;
	}
	if (nmp->nm_rsize > maxio)
		nmp->nm_rsize = maxio;
	if ((flags & NFSMNT_READDIRSIZE) && argp->readdirsize > 0)
		nmp->nm_readdirsize = argp->readdirsize;
	if (nmp->nm_readdirsize > maxio)
		nmp->nm_readdirsize = maxio;
	// Must come after the read size is final, because a directory read may not be larger than an
	// ordinary one.
	if (nmp->nm_readdirsize > nmp->nm_rsize)
		nmp->nm_readdirsize = nmp->nm_rsize;
	// Unlike the sizes above, these four fall back to their defaults whenever their flag is
	// absent, so an update that omits them resets earlier values. A minimum above its maximum is
	// then lowered to it: acregmin 90 with the default maximum ends as 60.
	nmp->nm_acregmin = (flags & NFSMNT_ACREGMIN) && argp->acregmin >= 0 ? argp->acregmin : 3;
	nmp->nm_acregmax = (flags & NFSMNT_ACREGMAX) && argp->acregmax >= 0 ? argp->acregmax : 60;
	nmp->nm_acdirmin = (flags & NFSMNT_ACDIRMIN) && argp->acdirmin >= 0 ? argp->acdirmin : 30;
	nmp->nm_acdirmax = (flags & NFSMNT_ACDIRMAX) && argp->acdirmax >= 0 ? argp->acdirmax : 60;
	if (nmp->nm_acregmin > nmp->nm_acregmax)
		nmp->nm_acregmin = nmp->nm_acregmax;
	if (nmp->nm_acdirmin > nmp->nm_acdirmax)
		nmp->nm_acdirmin = nmp->nm_acdirmax;
	// Zero is accepted for this and the next two settings; larger values are cut to 16, 4 and 9.
	if ((flags & NFSMNT_MAXGRPS) && argp->maxgrouplist >= 0)
		nmp->nm_maxgroups = argp->maxgrouplist < 16 ? argp->maxgrouplist : 16;
	if ((flags & NFSMNT_READAHEAD) && argp->readahead >= 0)
		nmp->nm_rablocks = argp->readahead < 4 ? argp->readahead : 4;
	if ((flags & NFSMNT_DEADTHRESH) && argp->deadthresh >= 0)
		nmp->nm_deadlimit = argp->deadthresh < 9 ? argp->deadthresh : 9;
	nmp->nm_sotype = argp->sotype;
	nmp->nm_soproto = argp->proto;
	// Comes last so that the new connection is made with the values just stored. For datagrams the
	// connect is repeated, with a sleep of up to a second between tries, until it succeeds.
	if (rebuild) {
		nfs4_safedisconnect(nmp);
		if (nmp->nm_sotype == SOCK_DGRAM)
			while (nfs4_connect(nmp) != 0) {
				printf("nfs_args: retrying connect\n");
				tsleep(&nfs4_daemonproc, PSOCK, "nfscon", hz);
			}
	}
	(void)mp;
}

// Server limits can only lower the transfer sizes chosen by nfs4_decode_args, never raise them.
// Attributes the server did not return leave the record as it was.
static void nfs4_vfsop_fsinfo(const struct nfs4_attrs *fa, struct nfsmount *nmp)
{
	if (fa->valid & FA4_FSID) {
		nmp->nm_srvfsid[0] = (uint32_t)fa->fsid_major;
		nmp->nm_srvfsid[1] = (uint32_t)fa->fsid_minor;
	}
	if (fa->valid & FA4_MAXREAD) {
		int r = (int)(uint32_t)fa->maxread;
		if ((uint32_t)fa->maxread < (uint32_t)nmp->nm_rsize) {
			// Rounds down to 512 bytes, but a limit below that is used as it is: 1000 gives 512,
			// while 300 would round to 0 and so stays 300.
			nmp->nm_rsize = r & ~511;
			if (nmp->nm_rsize == 0)
				nmp->nm_rsize = r;
		}
		if ((uint32_t)fa->maxread < (uint32_t)nmp->nm_readdirsize) {
			// The mask rounds down to whole directory blocks and relies on NFS_DIRBLKSIZ being a
			// power of two. A limit smaller than one block is kept unrounded.
			nmp->nm_readdirsize = r & ~(NFS_DIRBLKSIZ - 1);
			if (nmp->nm_readdirsize == 0)
				nmp->nm_readdirsize = r;
		}
	}
	if (fa->valid & FA4_MAXWRITE) {
		int w = (int)(uint32_t)fa->maxwrite;
		if ((uint32_t)fa->maxwrite < (uint32_t)nmp->nm_wsize) {
			nmp->nm_wsize = w & ~511;
			if (nmp->nm_wsize == 0)
				nmp->nm_wsize = w;
		}
	}
	// The renewal process adds this to nm_renewtime to decide when the next RENEW is due.
	if (fa->valid & FA4_LEASE_TIME)
		nmp->nm_leasesecs = fa->lease_time;
}

static void nfs4_vfsop_statfs(const struct nfs4_attrs *fa, struct statfs *sbp, struct mount *mp)
{
	struct nfsmount *nmp = VFSTONFS(mp);
	int io = nmp->nm_rsize > nmp->nm_wsize ? nmp->nm_rsize : nmp->nm_wsize;
	// Reports the larger of the read and write sizes, but at least 4096.
	sbp->f_iosize = (uint64_t)(io < 4096 ? 4096 : io);
	sbp->f_bsize = 512;
	if (fa->valid & FA4_FSID) {
		sbp->f_fsid.val[0] = (int32_t)(uint32_t)fa->fsid_major;
		sbp->f_fsid.val[1] = (int32_t)(uint32_t)fa->fsid_minor;
	}
	sbp->f_ffree = (fa->valid & FA4_FFILES) ? (int64_t)fa->files_free : 0;
	// Space arrives in bytes and is reported in 512-byte blocks, so 1048576 bytes become 2048.
	// When the server leaves an attribute out, a fixed figure stands in, so that the file system
	// does not look full or empty of blocks.
	sbp->f_bavail = (fa->valid & FA4_SPACE_AVAIL) ? (int64_t)(fa->space_avail / 512) : 500000;
	sbp->f_bfree = (fa->valid & FA4_SPACE_FREE) ? fa->space_free / 512 : 500000;
	sbp->f_blocks = (fa->valid & FA4_SPACE_TOTAL) ? fa->space_total / 512 : 1000000;
}

// Sends one compound body; the reply cursor starts at its results.
static int nfs4_call_mnt(struct nfsmount *nmp, struct nfsm_bcur &b, struct thread *td, struct ucred *cred,
    struct nfsreply *rep, struct nfsm_dcur &c)
{
	uint32_t pos = 0;
	// A body that outgrew its buffer is not sent and yields EFBIG, which is why the callers need
	// not check each build step for overflow.
	int error = b.overflow ? EFBIG : nfs4_request_mnt(nmp, b.buf, b.len, NFSV4PROC_COMPOUND, td, cred, rep, &pos);
	// The body is released here on success and failure alike, so callers must not free it after
	// this call.
	nfsm_bfree(b);
	// The cursor points into the reply's buffer. The caller must keep the reply until it has
	// finished dissecting, then free it, and must check the error before reading.
	c = {rep->buf, rep->len, pos};
	return error;
}

// The mount compound: PUTROOTFH, a LOOKUP per path component, GETFH, GETATTR.
static int nfs4_mountcompound(struct nfsmount *nmp, const char *path, struct thread *td, struct ucred *cred)
{
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 1024 + 2 * NFS_MAXPATHLEN);
	nfsm_v4build_compound_xx(&cp, "mountnfs()", b);
	nfsm_v4build_simple_xx(&cp, NFSV4OP_PUTROOTFH, b);
	uint32_t ncomp = 0;
	// Runs of slashes and a trailing slash produce no component: "/export//home/" sends LOOKUPs
	// for "export" and "home" and leaves ncomp at 2. An empty path sends none, so the handle
	// fetched is that of the server's root.
	for (const char *p = path; *p != '\0';) {
		while (*p == '/')
			p++;
		const char *e = p;
		while (*e != '\0' && *e != '/')
			e++;
		if (e > p) {
			// The name is a pointer into the path plus a length; it is not null-terminated.
			struct nfs4_oparg_lookup l = {p, (uint32_t)(e - p)};
			int error = nfsm_v4build_lookup_xx(&cp, &l, b);
			if (error != 0) {
				// nfs4_call_mnt, which normally releases the body, is not reached on this path.
				nfsm_bfree(b);
				return error;
			}
			ncomp++;
		}
		p = e;
	}
	struct nfs4_oparg_getfh gfh = {};
	struct nfs4_oparg_getattr ga = {&nfsv4_fsinfobm, {}};
	nfsm_v4build_getfh_xx(&cp, &gfh, b);
	nfsm_v4build_getattr_xx(&cp, &ga, b);
	nfsm_v4build_finalize_xx(&cp, b);
	struct nfsreply rep;
	struct nfsm_dcur c;
	int error = nfs4_call_mnt(nmp, b, td, cred, &rep, c);
	if (error == 0)
		error = nfsm_v4dissect_compound_xx(&cp, c);
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTROOTFH, 0, c);
	// Results come back in the order the operations were built, so exactly ncomp LOOKUP results
	// must be consumed before the file handle can be read.
	for (uint32_t i = 0; error == 0 && i < ncomp; i++)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_LOOKUP, 0, c);
	if (error == 0)
		error = nfsm_v4dissect_getfh_xx(&cp, &gfh, c);
	if (error == 0)
		error = nfsm_v4dissect_getattr_xx(&cp, &ga, c);
	// A mount without a root handle would be useless to nfs4_root, so an empty one counts as a
	// malformed reply.
	if (error == 0 && gfh.fh_len == 0)
		error = EBADRPC;
	// The record is changed only after the whole reply has been parsed, so a failure part way
	// leaves it untouched.
	if (error == 0) {
		nfs4_vfsop_fsinfo(&ga.fa, nmp);
		nmp->nm_state |= NFSSTA_GOTFSINFO;
		memcpy(nmp->nm_rootfh, gfh.fh_val, gfh.fh_len);
		nmp->nm_rootfhlen = (int)gfh.fh_len;
		// Starts the clock from which the renewal process measures the lease.
		nmp->nm_renewtime = (uint32_t)time_second;
	}
	nfs_reply_free(&rep);
	return error;
}

// Obtains a client id in two steps: SETCLIENTID returns the id, and SETCLIENTID_CONFIRM makes it
// usable. Up to five names are tried; if all are in use, that error is returned.
static int nfs4_do_setclientid(struct nfsmount *nmp, struct thread *td, struct ucred *cred)
{
	if (seq == 0)
		seq = (uint32_t)time_second;
	int error = 0;
	for (uint32_t i = 0; i <= 4; i++) {
		char id[64];
		// The number is cut to six digits. With seq at 1700000123 the first name is
		// "nfs4client-123" and the next try uses "nfs4client-124".
		snprintf(id, sizeof(id), "%s-%d", "nfs4client", (int)((i + seq) % 1000000));
		struct nfs4_oparg_setclientid s = {};
		s.name = id;
		s.namelen = (uint32_t)strlen(id);
		// No callback service runs here: the address names none.
		s.cb_netid = "tcp";
		s.cb_netidlen = 3;
		s.cb_univaddr = "0.0.0.0.0.0";
		s.cb_univaddrlen = (uint32_t)strlen(s.cb_univaddr);
		s.cb_prog = 0x1234;
		struct nfs4_callrec cp;
		nfs_v4initcompound(&cp);
		struct nfsm_bcur b;
		nfsm_bstart(b, 256);
		nfsm_v4build_compound_xx(&cp, "nfs4_do_setclientid()", b);
		nfsm_v4build_setclientid_xx(&cp, &s, b);
		nfsm_v4build_finalize_xx(&cp, b);
		struct nfsreply rep;
		struct nfsm_dcur c;
		error = nfs4_call_mnt(nmp, b, td, cred, &rep, c);
		if (error == 0)
			error = nfsm_v4dissect_compound_xx(&cp, c);
		if (error == 0)
			error = nfsm_v4dissect_setclientid_xx(&cp, &s, c);
		error = nfs_v4postop(&cp, error);
		nfs_reply_free(&rep);
		// Only a name already in use leads to another try; other errors end the call. The confirm
		// step below is never retried.
		if (error == (int)NFSERR_CLID_INUSE)
			continue;
		if (error != 0)
			return error;
		// Stored before the confirm. If that fails, nfs4_mount discards the whole record, so the
		// unconfirmed id is not used. Zero in this field tells the renewal process that there is
		// nothing to renew.
		nmp->nm_clid = s.clientid;
		// The call record is set up afresh for the second compound, while s carries over what the
		// first one returned.
		nfs_v4initcompound(&cp);
		nfsm_bstart(b, 256);
		nfsm_v4build_compound_xx(&cp, "nfs4_do_setclientid() (confirm)", b);
		nfsm_v4build_setclientid_confirm_xx(&cp, &s, b);
		nfsm_v4build_finalize_xx(&cp, b);
		error = nfs4_call_mnt(nmp, b, td, cred, &rep, c);
		if (error == 0)
			error = nfsm_v4dissect_compound_xx(&cp, c);
		if (error == 0)
			error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_SETCLIENTID_CONFIRM, 0, c);
		error = nfs_v4postop(&cp, error);
		nfs_reply_free(&rep);
		return error;
	}
	return error;
}

static void nfs4_daemon(void *arg);

// The only options nfs4_mount accepts; the null ends the list.
static const char *nfs4_opts[] = {"from", "nfs_args", nullptr};

static int nfs4_mount(struct mount *mp, struct thread *td)
{
	if (mp->mnt_flag & MF_ROOTFS) {
		printf("NFSv4: nfs_mountroot not supported\n");
		return EINVAL;
	}
	if (vfs_filteropt(mp->mnt_optnew, nfs4_opts) != 0)
		return EINVAL;
	struct nfs_args args;
	int error = vfs_copyopt(mp->mnt_optnew, "nfs_args", &args, (int)sizeof(args));
	if (error != 0)
		return error;
	// The arguments are one binary structure, so another version may lay out its fields
	// differently and none of them can be relied on.
	if (args.version != NFS_ARGSVERSION)
		return EPROGMISMATCH;
	if (mp->mnt_flag & MF_UPDATE) {
		struct nfsmount *nmp = VFSTONFS(mp);
		if (nmp == nullptr)
			return EIO;
		// These bits describe how the mount was made. They are taken from the record and not from
		// the caller, so an update can neither set nor clear them.
		const uint32_t keep = NFSMNT_NFSV3 | NFSMNT_NOLOCKD | NFSMNT_NFSV4;
		args.flags = (int32_t)(((uint32_t)args.flags & ~keep) | (nmp->nm_flags & keep));
		nfs4_decode_args(mp, nmp, &args);
		return 0;
	}
	if (args.sotype != SOCK_DGRAM && args.sotype != SOCK_STREAM)
		return EINVAL;
	char hst[88] = {};
	size_t len;
	if ((error = copyinstr((uvaddr_t)args.hostname, hst, 87, &len)) != 0)
		return error;
	if (args.addrlen != (int)sizeof(struct sockaddr_in))
		return EINVAL;
	// Until it is stored in nm_addr, each early return has to free this address itself.
	struct sockaddr *nam = (struct sockaddr *)malloc(sizeof(struct sockaddr_in), M_SONAME, M_WAITOK | M_ZERO);
	if ((error = copyin((uvaddr_t)args.addr, nam, sizeof(struct sockaddr_in))) != 0) {
		free(nam, M_SONAME);
		return error;
	}
	// The length is set here after the copy, so the caller's own value is not used.
	nam->sa_len = sizeof(struct sockaddr_in);
	if (nam->sa_family != AF_INET) {
		free(nam, M_SONAME);
		return EAFNOSUPPORT;
	}
	struct nfsmount *nmp = (struct nfsmount *)malloc(sizeof(*nmp), M_NFSMNT, M_WAITOK | M_ZERO);
	nmp->nm_ops = &nfs4_rpcops;
	TAILQ_INIT(&nmp->nm_bufq);
	mp->mnt_data = nmp;
	vfs_getnewfsid(mp);
	nmp->nm_mountp = mp;
	// Largest file offset for the mount, one byte short of 4 GiB.
	nmp->nm_maxoffset = 0xffffffffull;
	// From here on come the defaults that nfs4_decode_args overrides where the caller passed a
	// value, so they must precede that call. The timeout starts at one second, in NFS ticks.
	nmp->nm_timeo = hz / nfs_ticks;
	nmp->nm_retry = 10;
	nmp->nm_wsize = nmp->nm_rsize = nmp->nm_readdirsize = 8192;
	// Unset, every write would be larger than it and go stably at once.
	nmp->nm_commitlimit = 4 * 1024 * 1024;
	nmp->nm_maxgroups = 16;
	nmp->nm_rablocks = 1;
	nmp->nm_deadlimit = 9;
	strlcpy(nmp->nm_from, hst, sizeof(nmp->nm_from));
	vfs_mountedfrom(mp, hst);
	nmp->nm_addr = nam;
	nmp->nm_sotype = args.sotype;
	nmp->nm_soproto = args.proto;
	mp->mnt_stat.f_iosize = 4096;
	args.flags |= (int32_t)(NFSMNT_NFSV4 | NFSMNT_NFSV3);
	nfs4_decode_args(mp, nmp, &args);

	struct ucred *cred = td->td_ucred;
	// Everything after the first colon is the path: "srv:/export/home" mounts "/export/home". With
	// no colon the path is empty and the server's root is mounted.
	const char *colon = strchr(hst, ':');
	// Each step needs the one before: the compound needs a connection, and a client id is
	// requested only once the exported directory has been reached.
	if ((error = nfs4_connect(nmp)) == 0)
		error = nfs4_mountcompound(nmp, colon != nullptr ? colon + 1 : "", td, cred);
	if (error == 0)
		error = nfs4_do_setclientid(nmp, td, cred);
	// Undoes the setup in one place. The connection goes before the address and the record, and
	// mnt_data is cleared so that the mount does not point at freed memory.
	if (error != 0) {
		nfs4_disconnect(nmp);
		if (nmp->nm_rpcclient != nullptr)
			rpcclnt_destroy(nmp->nm_rpcclient);
		free(nmp->nm_addr, M_SONAME);
		free(nmp, M_NFSMNT);
		mp->mnt_data = nullptr;
		return error;
	}
	nmp->nm_state |= NFSSTA_GOTFSINFO;
	mtx_lock(&Giant);
	// One process serves all mounts, so it is started only if none is running. It gets its own
	// copy of the credential, which it frees on exit. The new process takes Giant before it reads
	// nfs4_daemonproc.
	if (nfs4_daemonproc == nullptr) {
		struct proc *p = nullptr;
		if (kthread_create(nfs4_daemon, crdup(cred), &p, RFHIGHPID, 0, "nfs4rd") == 0)
			nfs4_daemonproc = p;
	}
	mtx_unlock(&Giant);
	return 0;
}

// Entry for callers that pass a bare nfs_args structure: it is wrapped as the "nfs_args" option
// that nfs4_mount reads back.
static int nfs4_cmount(struct mount_arg_list *ma, void *data, int flags, struct thread *)
{
	struct nfs_args args;
	int error = copyin((uvaddr_t)(uintptr_t)data, &args, sizeof(args));
	if (error != 0)
		return kernel_mount(mount_arg_error(ma, error), flags);
	ma = mount_arg(ma, "nfs_args", &args, (int)sizeof(args));
	return kernel_mount(ma, flags);
}

// Until vflush succeeds the mount can still be refused and stays usable; after that the teardown
// runs to its end without a failure return.
static int nfs4_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	struct nfsmount *nmp = VFSTONFS(mp);
	int error;
	if (mntflags & MF_FORCE) {
		// Callers asleep on an owner name are let go too.
		nfs4dev_purge();
		// Requests are cancelled before the flush, since threads waiting for a silent server could
		// otherwise hold it up.
		if ((error = nfs4_nmcancelreqs(nmp)) != 0)
			return error;
	}
	if ((error = vflush(mp, 0, (mntflags & MF_FORCE) ? FORCECLOSE : 0, td)) != 0)
		return error;
	// The renewal process must not be left holding the record: it is
	// marked gone, and a RENEW in flight is waited for.
	mtx_lock(&mountlist_mtx);
	// Set only after the flush, so that a refused unmount keeps having its lease renewed. From
	// here the renewal process skips this mount.
	nmp->nm_state |= NFSSTA_GONE;
	// The renewal process clears the mark and calls wakeup under this same mutex. The timeout of a
	// fifth of a second rechecks the mark in any case.
	while (nmp->nm_state & NFSSTA_RENEWING)
		msleep(nmp, &mountlist_mtx, PSOCK, "nfs4un", hz / 5);
	mtx_unlock(&mountlist_mtx);
	nfs4_disconnect(nmp);
	if (nmp->nm_rpcclient != nullptr)
		rpcclnt_destroy(nmp->nm_rpcclient);
	free(nmp->nm_addr, M_SONAME);
	// The renewal process tests mnt_data under this mutex, so the pointer is cleared under it
	// before the record is freed.
	mtx_lock(&mountlist_mtx);
	mp->mnt_data = nullptr;
	mtx_unlock(&mountlist_mtx);
	free(nmp, M_NFSMNT);
	mtx_lock(&Giant);
	// Cuts the process's sleep short, so that it can notice at once if no mounts are left and
	// exit.
	if (nfs4_daemonproc != nullptr)
		wakeup(nfs4_daemonproc);
	mtx_unlock(&Giant);
	return 0;
}

// Builds the root vnode from the handle saved at mount time, without sending a compound of its
// own. The lock type comes from the caller's flags.
static int nfs4_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *)
{
	struct nfsmount *nmp = VFSTONFS(mp);
	struct nfsnode *np;
	int error = nfs_nget(mp, nmp->nm_rootfh, nmp->nm_rootfhlen, &np, flags);
	if (error != 0)
		return error;
	struct vnode *vp = NFSTOV(np);
	// A vnode without a type yet is marked as a directory here, because no attributes have been
	// fetched for it.
	if (vp->v_type == VNON)
		vp->v_type = VDIR;
	vp->v_vflag |= VV_ROOT;
	*vpp = vp;
	return 0;
}

static int nfs4_statfs(struct mount *mp, struct statfs *sbp, struct thread *td)
{
	struct vnode *vp;
	// The root comes back locked and referenced; the vput at the end releases both, whether or not
	// the request succeeded.
	int error = nfs4_root(mp, (int)LK_EXCLUSIVE, &vp, td);
	if (error != 0)
		return error;
	NFSSTAT_INC(NFSSTATS_RPCCNT + NFSPROC_FSSTAT);
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 256);
	nfsm_v4build_compound_xx(&cp, "statfs()", b);
	nfsm_v4build_putfh_xx(&cp, vp, b);
	struct nfs4_oparg_getattr ga = {&nfsv4_fsattrbm, {}};
	nfsm_v4build_getattr_xx(&cp, &ga, b);
	nfsm_v4build_finalize_xx(&cp, b);
	// Cleared up front because an overflowing body skips the request, yet the cursor and
	// nfs_reply_free still use this structure.
	struct nfsreply rep = {};
	uint32_t pos = 0;
	error = b.overflow ? EFBIG : nfs4_request(vp, b.buf, b.len, NFSV4PROC_COMPOUND, td, td->td_ucred, &rep, &pos);
	nfsm_bfree(b);
	struct nfsm_dcur c = {rep.buf, rep.len, pos};
	if (error == 0)
		error = nfsm_v4dissect_compound_xx(&cp, c);
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, c);
	if (error == 0)
		error = nfsm_v4dissect_getattr_xx(&cp, &ga, c);
	if (error == 0)
		nfs4_vfsop_statfs(&ga.fa, sbp, mp);
	error = nfs_v4postop(&cp, error);
	nfs_reply_free(&rep);
	vput(vp);
	return error;
}

static int nfs4_sync(struct mount *, int, struct thread *)
{
	// Writes go to the server as they are made: nothing is held back.
	return 0;
}

// One RENEW of a mount's client id; the record is held by the renewing mark.
static void nfs4_renew(struct nfsmount *nmp, struct ucred *cred)
{
	struct nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	struct nfsm_bcur b;
	nfsm_bstart(b, 64);
	nfsm_v4build_compound_xx(&cp, "nfs4_do_renew()", b);
	nfsm_v4build_renew_xx(&cp, nmp->nm_clid, b);
	nfsm_v4build_finalize_xx(&cp, b);
	struct nfsreply rep;
	struct nfsm_dcur c;
	int error = nfs4_call_mnt(nmp, b, curthread, cred, &rep, c);
	if (error == 0)
		error = nfsm_v4dissect_compound_xx(&cp, c);
	if (error == 0)
		error = nfsm_v4dissect_simple_xx(&cp, NFSV4OP_RENEW, 0, c);
	// Moves only on success, so after a failed RENEW the mount is still due and is tried again on
	// the next pass.
	if (error == 0)
		nmp->nm_renewtime = (uint32_t)time_second;
	nfs_v4postop(&cp, error);
	nfs_reply_free(&rep);
}

// The mount list holds every file-system type, so the name is compared. The test of mnt_data skips
// mounts whose record is not there; the caller holds mountlist_mtx.
static bool nfs4_is_v4(struct mount *mp)
{
	return mp->mnt_vfc != nullptr && strcmp(mp->mnt_vfc->vfc_name, "nfs4") == 0 && mp->mnt_data != nullptr;
}

static void nfs4_daemon(void *arg)
{
	struct ucred *cred = (struct ucred *)arg;
	// Numbers the passes so that a mount gets at most one RENEW in each, although the walk
	// restarts. It is raised before the first walk, so it differs from the zero in a new record.
	uint32_t pass = 0;
	for (;;) {
		// First a sleep: the mount that made this process is not listed
		// until its mount call returns.
		mtx_lock(&Giant);
		// Sleeps for at most two seconds, or until an unmount wakes it.
		tsleep(nfs4_daemonproc, PVFS, "nfs4", 2 * hz);
		mtx_unlock(&Giant);
		pass++;
		int count = 0;
		mtx_lock(&mountlist_mtx);
	again:
		for (struct mount *mp = TAILQ_FIRST(&mountlist); mp != nullptr; mp = TAILQ_NEXT(mp, mnt_list)) {
			if (!nfs4_is_v4(mp))
				continue;
			struct nfsmount *nmp = VFSTONFS(mp);
			if (nmp->nm_state & NFSSTA_GONE)
				continue;
			count++;
			// A RENEW is due from four seconds before the lease ends: with a renewal time of 1000
			// and a lease of 90, from 1086 on. The margin leaves room for the two-second sleep
			// between passes.
			if ((uint32_t)time_second < nmp->nm_renewtime + nmp->nm_leasesecs - 4 || nmp->nm_clid == 0 ||
			    nmp->nm_renewpass == pass)
				continue;
			// The mark keeps the record until the RENEW is back; the walk
			// starts over since the list may change meanwhile.
			nmp->nm_state |= NFSSTA_RENEWING;
			nmp->nm_renewpass = pass;
			// The mutex cannot be held while waiting for the server, and it is dropped before
			// Giant is taken, so the two are never held together here.
			mtx_unlock(&mountlist_mtx);
			mtx_lock(&Giant);
			nfs4_renew(nmp, cred);
			mtx_unlock(&Giant);
			mtx_lock(&mountlist_mtx);
			// After the mutex is released an unmount may free the record, so it must not be
			// touched beyond this block; the walk restarts from the head of the list.
			nmp->nm_state &= ~NFSSTA_RENEWING;
			wakeup(nmp);
			// The new walk counts the mounts again from the start.
			count = 0;
			goto again;
		}
		mtx_unlock(&mountlist_mtx);
		mtx_lock(&Giant);
		// With no live mount left, the pointer is cleared under Giant before exit, so that the
		// next mount starts a new process.
		if (count == 0) {
			nfs4_daemonproc = nullptr;
			mtx_unlock(&Giant);
			crfree(cred);
			kthread_exit(0);
		}
		mtx_unlock(&Giant);
	}
}

static int nfs4_init(struct vfsconf *)
{
	rpcclnt_init();
	nfsm_v4init();
	idmap_init();
	nfs4dev_init();
	return 0;
}

static int nfs4_uninit(struct vfsconf *)
{
	// Taken down in the reverse of the order nfs4_init set them up.
	nfs4dev_uninit();
	idmap_uninit();
	return 0;
}

// Filled by position: each null holds the place of an operation this type does not supply, so
// entries must not be moved or dropped.
static struct vfsops nfs4_vfsops = {
	nfs4_mount, nfs4_cmount, nfs4_unmount, nfs4_root, nullptr, nfs4_statfs, nfs4_sync, nullptr, nullptr, nullptr,
	nullptr, nfs4_init, nfs4_uninit, nullptr, nullptr,
};

// The name here has to match the string nfs4_is_v4 compares, or the renewal process would find no
// mounts and exit.
static struct vfsconf nfs4_vfsconf = {VFS_VERSION, "nfs4", &nfs4_vfsops, -1, 0, TF_NETWORK, nullptr, {}};
static moduledata_t nfs4_mod = {"nfs4", vfs_modevent, &nfs4_vfsconf};
// After "nfs": the types before it keep their numbers.
DECLARE_MODULE(nfs4, nfs4_mod, SI_SUB_VFS, (enum sysinit_elem_order)(SI_ORDER_ANY + 2));
