#ifndef _NFSCLIENT_NFS_H_
#define _NFSCLIENT_NFS_H_
// The NFS version 2/3 client: mount and node records, the outstanding
// request, the statistics, and the entry points its files share.
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/signal.h"
#include "sys/sys/abi/nfs_args.h"
#include "sys/types.h"
#include "sys/vnode.h"

struct lockf;
struct mount;
struct proc;
struct socket;
struct sockaddr;
struct thread;
struct ucred;
struct uio;
struct rpcclnt;

MALLOC_DECLARE(M_NFSREQ);
MALLOC_DECLARE(M_NFSDIROFF);
MALLOC_DECLARE(M_NFSMNT);
// The zone of nodes ("NFSNODE"): made and destroyed with the client.
extern struct uma_zone *nfsnode_zone;
void nfs_nhinit(void);
void nfs_nhuninit(void);

// Version 3 procedure numbers (version 2 calls are translated).
enum : uint32_t {
	NFSPROC_NULL = 0, NFSPROC_GETATTR, NFSPROC_SETATTR, NFSPROC_LOOKUP, NFSPROC_ACCESS, NFSPROC_READLINK,
	NFSPROC_READ, NFSPROC_WRITE, NFSPROC_CREATE, NFSPROC_MKDIR, NFSPROC_SYMLINK, NFSPROC_MKNOD,
	NFSPROC_REMOVE, NFSPROC_RMDIR, NFSPROC_RENAME, NFSPROC_LINK, NFSPROC_READDIR, NFSPROC_READDIRPLUS,
	NFSPROC_FSSTAT, NFSPROC_FSINFO, NFSPROC_PATHCONF, NFSPROC_COMMIT, NFSPROC_NOOP,
};
inline constexpr int NFS_NPROCS = 23;

inline constexpr uint32_t NFS_PROG = 100003;
// RPC message words (RFC 5531) and XDR booleans, as values; the encoders
// put them in network order.
inline constexpr uint32_t rpc_call = 0, rpc_reply = 1, rpc_vers = 2;
inline constexpr uint32_t rpc_msgaccepted = 0, rpc_msgdenied = 1;
inline constexpr uint32_t rpc_mismatch = 0, rpc_autherr = 1;
inline constexpr uint32_t rpc_auth_unix = 1;
inline constexpr uint32_t nfs_true = 1, nfs_false = 0, nfs_xdrneg1 = 0xffffffffu;
inline constexpr int NFS_FHSIZE = 32;         // version 2 handles
inline constexpr int NFS_SMALLFH = 128;       // inline handle storage
inline constexpr int NFSX_V3FATTR = 84;
inline constexpr int NFSX_V2FATTR = 68;
inline constexpr int NFS_MAXNAMLEN = 255;
inline constexpr int NFS_MAXPATHLEN = 1024;
inline constexpr int NFS_MAXDATA = 32768;
inline constexpr int NFS_DIRBLKSIZ = 4096;
inline constexpr int NFS_MAXPACKET = NFS_MAXDATA + 404;  // largest stream record
inline constexpr int NFS_NDMCOOKIES = 31;

// Internal results besides errno values.
inline constexpr int NFSERR_BAD_COOKIE = 10003;
inline constexpr int NFSERR_NOTSUPP = 10004;
inline constexpr int NFSERR_TRYLATER = 10008;
inline constexpr int NFSERR_STALEWRITEVERF = 30001;
inline constexpr uint32_t NFSERR_RETERR = 0x80000000u;

// nm_state bits.
inline constexpr uint32_t NFSSTA_HASWRITEVERF = 0x00040000;
inline constexpr uint32_t NFSSTA_GOTFSINFO = 0x00100000;
inline constexpr uint32_t NFSSTA_RENEWING = 0x00200000;   // version 4: a RENEW in flight
inline constexpr uint32_t NFSSTA_GONE = 0x00400000;       // version 4: being unmounted
inline constexpr uint32_t NFSSTA_SNDLOCK = 0x01000000;
inline constexpr uint32_t NFSSTA_WANTSND = 0x02000000;
inline constexpr uint32_t NFSSTA_TIMEO = 0x10000000;

// n_flags bits.
// Version 3 ACCESS bits.
inline constexpr uint32_t NFSV3ACCESS_READ = 0x01;
inline constexpr uint32_t NFSV3ACCESS_LOOKUP = 0x02;
inline constexpr uint32_t NFSV3ACCESS_MODIFY = 0x04;
inline constexpr uint32_t NFSV3ACCESS_EXTEND = 0x08;
inline constexpr uint32_t NFSV3ACCESS_DELETE = 0x10;
inline constexpr uint32_t NFSV3ACCESS_EXECUTE = 0x20;
inline constexpr uint32_t NFSV3ACCESS_ALL = 0x3f;
inline constexpr int NFS_ACCESS_CACHE_TIMEOUT = 60;

inline constexpr uint16_t NMODIFIED = 0x0004;
inline constexpr uint16_t NWRITEERR = 0x0008;
inline constexpr uint16_t NACC = 0x0100;
inline constexpr uint16_t NUPD = 0x0200;
inline constexpr uint16_t NCHG = 0x0400;
inline constexpr uint16_t NSIZECHANGED = 0x2000;
inline constexpr uint16_t NNONCACHE = 0x4000;
inline constexpr uint16_t NCREATED = 0x0800;      // version 4: opened by its create
inline constexpr uint16_t NTRUNCOPEN = 0x1000;    // version 4: opened for writing by a size change

// r_flags bits.
inline constexpr uint32_t R_TIMING = 0x01;
inline constexpr uint32_t R_SENT = 0x02;
inline constexpr uint32_t R_SOFTTERM = 0x04;
inline constexpr uint32_t R_RESENDERR = 0x08;
inline constexpr uint32_t R_TPRINTFMSG = 0x20;
inline constexpr uint32_t R_MUSTRESEND = 0x40;

// nm_tcp_flags bits.
inline constexpr int NFS_TCP_EXPECT_RPCMARKER = 0x1;
inline constexpr int NFS_TCP_FORCE_RECONNECT = 0x2;

inline constexpr int NFS_CWNDSCALE = 256;
inline constexpr int NFS_MAXCWND = NFS_CWNDSCALE * 32;

// The client's counters (46 words, exported whole).
struct nfsstats {
	int32_t c[NFSSTATS_WORDS];
};
static_assert(sizeof(struct nfsstats) == 184, "nfsstats layout");
extern struct nfsstats nfsstats;
#define NFSSTAT_INC(w) (__atomic_fetch_add(&nfsstats.c[(w)], 1, __ATOMIC_RELAXED))

// A reply: the datagram or stream record, gathered into one buffer.
struct nfsreply {
	uint8_t *buf;
	uint32_t len;
};

// A mount's data calls by protocol version: what the buffer engine sends
// for a block.
struct nfs_rpcops {
	int (*nr_readrpc)(struct vnode *vp, struct uio *uio, struct ucred *cred);
	int (*nr_writerpc)(struct vnode *vp, struct uio *uio, struct ucred *cred, int *iomode, int *must_commit);
	int (*nr_writebp)(struct buf *bp, int force, struct thread *td);
	int (*nr_readlinkrpc)(struct vnode *vp, struct uio *uio, struct ucred *cred);
	void (*nr_invaldir)(struct vnode *vp);
	int (*nr_commit)(struct vnode *vp, uint64_t offset, uint32_t cnt, struct ucred *cred, struct thread *td);
};
extern const struct nfs_rpcops nfs_rpcops, nfs4_rpcops;

struct nfsmount {
	uint32_t nm_flags;
	uint32_t nm_state;
	const struct nfs_rpcops *nm_ops;   // nfs_rpcops, or nfs4_rpcops on a version 4 mount
	struct mount *nm_mountp;
	int nm_maxgroups;
	uint8_t nm_rootfh[NFS_SMALLFH];
	int nm_rootfhlen;
	struct socket *nm_so;
	int nm_sotype;
	int nm_soproto;
	int nm_soflags;
	struct sockaddr *nm_addr;
	int nm_timeo;
	int nm_retry;
	int nm_rtable;
	int nm_srtt[4];
	int nm_sdrtt[4];
	int nm_sent;
	int nm_cwnd;
	int nm_timeouts;
	int nm_deadlimit;
	int nm_rsize;
	int nm_wsize;
	int nm_readdirsize;
	int nm_rablocks;
	int nm_commitlimit;
	int nm_acdirmin, nm_acdirmax, nm_acregmin, nm_acregmax;
	uint8_t nm_writeverf[8];
	uint64_t nm_maxoffset;
	int nm_downdelay_initial;
	int nm_downdelay;
	// Stream receive state, under nm_mtx.
	int nm_tcp_resid;
	int nm_tcp_flags;
	struct nfsreply nm_tcp_rec;   // the record being gathered
	uint32_t nm_tcp_have;
	struct mtx nm_mtx;
	bool nm_mtx_inited;
	// Buffers waiting for an I/O daemon, under Giant.
	TAILQ_HEAD(, buf) nm_bufq;
	uint16_t nm_bufqlen;
	uint16_t nm_bufqwant;
	int nm_bufqiods;
	char nm_from[88];
	// Version 4: the RPC client carrying the calls, the client id, the
	// server's fsid and lease.
	struct rpcclnt *nm_rpcclient;
	uint64_t nm_clid;
	uint32_t nm_srvfsid[2];
	uint32_t nm_leasesecs;
	uint32_t nm_renewtime;
	uint32_t nm_renewpass;        // the renewal pass that last tried it
};

struct nfsdmap {
	LIST_ENTRY(nfsdmap) ndm_list;
	int ndm_eocookie;
	uint64_t ndm_cookies[NFS_NDMCOOKIES];
};
LIST_HEAD(nfsdmap_head, nfsdmap);

// A file removed while still open: renamed to a hidden name in its
// directory and removed there at its last close.
struct sillyrename {
	struct ucred *s_cred;
	struct vnode *s_dvp;
	int (*s_removeit)(struct sillyrename *);
	int s_namlen;
	char s_name[32];
};

// Version 4 open state: the one open owner and a node's open per mode.
struct nfs4_lowner {
	uint32_t seqid;
	uint32_t lo_id;
};
struct nfs4_openstate {
	uint32_t refcnt;
	struct nfs4_lowner *owner;
	struct vnode *vp;
	uint8_t stateid[16];
};

struct nfsnode {
	uint64_t n_filesize;
	struct vattr n_attr;
	uint32_t n_attrtime;
	uint32_t n_accessbits;
	uint32_t n_accessuid;
	uint32_t n_accesstime;
	struct { int64_t tv_sec; int32_t tv_nsec; } n_datamtime;
	uint32_t n_namectime;
	uint8_t *n_fhptr;
	struct vnode *n_vp;
	int n_writeerr;
	struct { int32_t tv_sec, tv_nsec; } n_atim, n_mtim;  // special files' local times
	uint64_t n_cookieverf;
	uint64_t n_direof;
	struct nfsdmap_head n_cookies;
	int16_t n_fhlen;
	uint16_t n_flags;
	uint8_t n_fhbuf[NFS_SMALLFH];
	int64_t n_ra_expect;
	int n_directopens;
	bool n_pgunstable;            // pages went out unstably since the last commit
	struct sillyrename *n_silly;
	struct lockf *n_lockf;        // local locks (NFSMNT_NOLOCKD)
	// Version 4: the directory it was found through (its handle and file
	// number, kept by value: the node holds no reference on it), its opens
	// without and with write access, its name there.
	uint8_t n_dirfh[NFS_SMALLFH];
	int16_t n_dirfhlen;
	uint32_t n_dirfileid;
	struct nfs4_openstate n_opens[2];
	char *n_leafname;
	int n_leafnamelen;
};

struct nfsreq {
	TAILQ_ENTRY(nfsreq) r_links;
	uint8_t *r_call;              // the whole call, record mark included, kept for resending
	uint32_t r_calllen;
	struct nfsreply r_rep;        // null buf until matched
	uint32_t r_pos;               // parse position in the reply
	struct nfsmount *r_nmp;
	struct vnode *r_vp;
	uint32_t r_xid;               // network order
	uint32_t r_flags;
	int r_retry;
	int r_rexmit;
	uint32_t r_procnum;
	int r_rtt;
	time_t r_lastmsg;
	struct thread *r_td;
};
TAILQ_HEAD(nfsreqq, nfsreq);
extern struct nfsreqq nfs_reqq;
extern struct mtx nfs_reqq_mtx;
extern int nfs_ticks;

#define VFSTONFS(mp) ((struct nfsmount *)((mp)->mnt_data))
#define VTONFS(vp) ((struct nfsnode *)((vp)->v_data))
#define NFSTOV(np) ((np)->n_vp)
#define NFS_ISV3(vp) ((VFSTONFS((vp)->v_mount)->nm_flags & NFSMNT_NFSV3) != 0)

extern struct vop_vector nfs_vnodeops;
extern struct vop_vector nfs_fifoops;
extern struct vop_vector nfs4_vnodeops;

// Transport.
int nfs_request(struct vnode *vp, const uint8_t *body, uint32_t bodylen, uint32_t procnum, struct thread *td,
    struct ucred *cred, struct nfsreply *rep, uint32_t *pos);
int nfs_request_mnt(struct nfsmount *nmp, struct vnode *vp, const uint8_t *body, uint32_t bodylen,
    uint32_t procnum, struct thread *td, struct ucred *cred, struct nfsreply *rep, uint32_t *pos);
int nfs_connect(struct nfsmount *nmp, struct nfsreq *rep);
void nfs_disconnect(struct nfsmount *nmp);
void nfs_safedisconnect(struct nfsmount *nmp);
int nfs_sigintr(struct nfsmount *nmp, struct nfsreq *rep, struct thread *td);
// The mount's send lock, held around every send and reconnect: 0, or the
// signal's or unmount's error that ended the wait.
int nfs_sndlock(struct nfsreq *rep);
// Interruptible sleeps of the client: only the signals that end NFS calls
// wake them (the thread's mask swapped for the sleep's length).
void nfs_set_sigmask(struct thread *td, sigset_t *oldset);
void nfs_restore_sigmask(struct thread *td, sigset_t *set);
int nfs_msleep(struct thread *td, void *ident, struct mtx *mtx, int priority, const char *wmesg, int timo);
int nfs_tsleep(struct thread *td, void *ident, int priority, const char *wmesg, int timo);
void nfs_sndunlock(struct nfsreq *rep);
int nfs_nmcancelreqs(struct nfsmount *nmp);
int nfs_init_transport(void);
extern int (*nfs_reply_hook)(uint32_t procnum, const uint8_t *call, uint32_t len, struct nfsreply *rep);
void nfs_reply_free(struct nfsreply *rep);
// Matches a reply (taken over) against the outstanding requests.
void nfs_clnt_match_xid(struct nfsreply rep);
// The call header for a body: the reply's buffer holds it; bytes or 0.
uint32_t nfsm_rpchead(struct ucred *cr, uint32_t nmflag, uint32_t procid, int maxgroups, uint32_t xid,
    uint8_t *out, uint32_t room);
// Decodes the RPC reply header from pos; sets pos at the NFS status.
int nfs_rpc_reply_check(const struct nfsreply *rep, uint32_t *pos);

// Nodes.
int nfs_nget(struct mount *mp, const uint8_t *fh, int fhsize, struct nfsnode **npp, int flags);
int nfs_fsinfo(struct nfsmount *nmp, struct vnode *vp, struct ucred *cred, struct thread *td);
int nfs_iosize(struct nfsmount *nmp);
inline constexpr int NFS_LNKBLKSIZE = 1024;
int nfs_getattr_rpc(struct vnode *vp, struct ucred *cred, struct thread *td);
int nfs_setattrrpc(struct vnode *vp, struct vattr *vap, struct ucred *cred, struct thread *td);
int nfs_mknodrpc(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp, struct vattr *vap);

// The I/O daemons, under Giant.
inline constexpr int NFS_MAXASYNCDAEMON = 64;
inline constexpr unsigned int NFS_DEFIODMIN = 4;
inline constexpr unsigned int NFS_DEFIODMAX = 20;
inline constexpr unsigned int NFS_DEFIODMAXIDLE = 120;
extern int nfs_asyncdaemon[NFS_MAXASYNCDAEMON];
extern int nfs_iodwant[NFS_MAXASYNCDAEMON];
extern struct nfsmount *nfs_iodmount[NFS_MAXASYNCDAEMON];
extern unsigned int nfs_numasync, nfs_iodmin, nfs_iodmax, nfs_iodmaxidle;
extern int nfs_defect;
extern int nfs_directio_enable, nfs_directio_allow_mmap;
int nfs_nfsiodnew(int set_iodwant);

// Buffer I/O (the daemons run nfs_doio for queued buffers).
struct buf;
extern struct buf_ops buf_ops_nfs, buf_ops_nfs4;
int nfs_asyncio(struct nfsmount *nmp, struct buf *bp, struct ucred *cred, struct thread *td);
void nfs_doio_directwrite(struct buf *bp);
extern int nfs_pbuf_freecnt;
int nfs_doio(struct vnode *vp, struct buf *bp, struct ucred *cred, struct thread *td);
struct buf *nfs_getcacheblk(struct vnode *vp, int64_t bn, int size, struct thread *td);
int nfs_bioread(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *cred);
int nfs_biowrite(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *cred);
int nfs_vinvalbuf(struct vnode *vp, int flags, struct thread *td, int intrflg);
int nfs_flushbufs(struct vnode *vp, struct ucred *cred, struct thread *td);
void nfs_clearcommit(struct mount *mp);
int nfs_strategy(void *v);
int nfs_getpages(void *v);
int nfs_putpages(void *v);
int nfs_readrpc(struct vnode *vp, struct uio *uio, struct ucred *cred);
int nfs_readlinkrpc(struct vnode *vp, struct uio *uio, struct ucred *cred);
int nfs_readdirrpc(struct vnode *vp, struct uio *uio, struct ucred *cred);
int nfs_readdirplusrpc(struct vnode *vp, struct uio *uio, struct ucred *cred);
int nfs_writerpc(struct vnode *vp, struct uio *uio, struct ucred *cred, int *iomode, int *must_commit);
int nfs_commit(struct vnode *vp, uint64_t offset, uint32_t cnt, struct ucred *cred, struct thread *td);
// Version 4: the same calls as compounds.
int nfs4_readrpc(struct vnode *vp, struct uio *uio, struct ucred *cred);
int nfs4_writerpc(struct vnode *vp, struct uio *uio, struct ucred *cred, int *iomode, int *must_commit);
int nfs4_commit(struct vnode *vp, uint64_t offset, uint32_t cnt, struct ucred *cred, struct thread *td);
int nfs4_readdirrpc(struct vnode *vp, struct uio *uio, struct ucred *cred);
int nfs4_readlinkrpc(struct vnode *vp, struct uio *uio, struct ucred *cred);
int nfs4_getattr_rpc(struct vnode *vp, struct ucred *cred, struct thread *td);
// Vnode operations both versions share.
int nfs_readdir(void *v);
int nfs_readlink(void *v);
#define NFS_ISV4(vp) ((VFSTONFS((vp)->v_mount)->nm_flags & NFSMNT_NFSV4) != 0)
// The data calls of the node's mount.
#define NFS_RPCOPS(vp) (VFSTONFS((vp)->v_mount)->nm_ops)

// Byte-range locks through the lock daemon.
struct vop_advlock_args;
int nfs_dolock(struct vop_advlock_args *ap);
void nlminfo_release(struct proc *p);

#endif
