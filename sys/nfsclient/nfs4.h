/*
 * Declares what is needed to turn one file operation into a single NFS version 4.0 COMPOUND call
 * and to read its reply. A caller sets up an nfs4_callrec, opens the compound in a build cursor,
 * appends operations, finalizes it and hands the body to nfs4_request or nfs4_request_mnt. The
 * reply is then read through a dissect cursor, compound header first and then the results in the
 * order their operations were built. The nfs4_oparg records link both halves: the builder reads
 * the arguments from them and the matching dissector stores results beside them. Open state lives
 * outside the call, in nfs4_openstate records that point at their open owner.
 */
#ifndef _NFSCLIENT_NFS4_H_
#define _NFSCLIENT_NFS4_H_
// The NFS version 4.0 client's compound layer: the per-call compound state,
// one builder per operation and one dissector per result, attribute lists,
// the single open owner's sequence id and the request path over the RPC
// client.
#include "nfsclient/nfs.h"
#include "nfsclient/nfsm_subs.h"

struct rpcclnt;
struct rpc_program;

// Operation numbers.
enum : uint32_t {
	// These are the protocol's wire values, so the gaps are operations not listed here and the
	// numbers cannot be reassigned.
	NFSV4OP_ACCESS = 3, NFSV4OP_CLOSE = 4, NFSV4OP_COMMIT = 5, NFSV4OP_CREATE = 6, NFSV4OP_GETATTR = 9,
	NFSV4OP_GETFH = 10, NFSV4OP_LINK = 11, NFSV4OP_LOOKUP = 15, NFSV4OP_LOOKUPP = 16, NFSV4OP_OPEN = 18,
	NFSV4OP_OPEN_CONFIRM = 20, NFSV4OP_PUTFH = 22, NFSV4OP_PUTROOTFH = 24, NFSV4OP_READ = 25,
	NFSV4OP_READDIR = 26, NFSV4OP_READLINK = 27, NFSV4OP_REMOVE = 28, NFSV4OP_RENAME = 29, NFSV4OP_RENEW = 30,
	NFSV4OP_SAVEFH = 32, NFSV4OP_SETATTR = 34, NFSV4OP_SETCLIENTID = 35, NFSV4OP_SETCLIENTID_CONFIRM = 36,
	NFSV4OP_WRITE = 38,
};
// Version 4 has one procedure besides NULL, so the version 3 NFSPROC numbers must not go on the
// wire as its procedure.
inline constexpr uint32_t NFSV4PROC_COMPOUND = 1;

// Statuses the client looks at.
inline constexpr uint32_t NFSERR_CLID_INUSE = 10017;
// The server does not recognise the client id, typically after a restart; a new one has to be set
// up with SETCLIENTID and its confirm.
inline constexpr uint32_t NFSERR_STALE_CLIENTID = 10022;
inline constexpr uint32_t NFSERR_STALE_STATEID = 10023;
inline constexpr uint32_t NFSERR_BAD_STATEID = 10025;
inline constexpr uint32_t NFSERR_BAD_SEQID = 10026;

// Equal to NFS_SMALLFH, so a handle of the largest size also fits a node's n_fhbuf and n_dirfh.
inline constexpr uint32_t NFSX_V4FHMAX = 128;
inline constexpr uint32_t NFSX_V4VERF = 8;
inline constexpr uint32_t NFSX_V4STATEID = 16;
// This is 0xfffffffe, or -2 seen as a signed 32-bit id.
inline constexpr uint32_t NFS4_NOBODY_ID = 4294967294u;

// Open flags the OPEN builder reads.
inline constexpr uint32_t NFS4_OPEN_CREATE = 0x200;
inline constexpr uint32_t NFS4_OPEN_EXCL = 0x800;
inline constexpr uint32_t NFS4_OPEN_TRUNC = 0x400;

// In version 4.0 the requests of one open owner that carry its seqid (OPEN, OPEN_CONFIRM, CLOSE)
// must reach the server one after another with the number advancing by one. Sending two at once,
// or losing count, earns NFSERR_BAD_SEQID.
extern struct nfs4_lowner nfs4_masterlowner;
extern const uint8_t zero_stateid[NFSX_V4STATEID];

struct nfs4_callrec {
	uint32_t cp_nops;
	// The count precedes the operations on the wire but is known only after the last one is built,
	// so its place is kept until then.
	uint32_t cp_nopsp;     // offset of the operation-count word in the call body
	uint32_t cp_seqidx;
	uint32_t cp_nres;
	struct nfs4_openstate *cp_openstate;
};

struct nfsv4_bitmap {
	// In the protocol's attribute bitmaps, attribute n is bit n % 32 of word n / 32: mode, number
	// 33, is bit 1 of word 1.
	uint32_t bmlen;
	uint32_t *bmval;
};
extern struct nfsv4_bitmap nfsv4_fsinfobm, nfsv4_fsattrbm, nfsv4_getattrbm, nfsv4_readdirbm;

// nfs4_attrs valid bits.
enum : uint32_t {
	// This numbering is private to the client and differs from the protocol's attribute numbers:
	// size is bit 0 here but attribute 4 on the wire. These bits therefore cannot be used as an
	// nfsv4_bitmap word.
	FA4_SIZE = 0x00000001, FA4_FSID = 0x00000002, FA4_FILEID = 0x00000004, FA4_MODE = 0x00000008,
	FA4_NLINK = 0x00000010, FA4_UID = 0x00000020, FA4_GID = 0x00000040, FA4_RDEV = 0x00000080,
	FA4_ATIME = 0x00000100, FA4_CTIME = 0x00000200, FA4_MTIME = 0x00000400, FA4_MAXREAD = 0x00000800,
	FA4_MAXWRITE = 0x00001000, FA4_TYPE = 0x00002000, FA4_FFILES = 0x00004000, FA4_TFILES = 0x00008000,
	FA4_MAXNAME = 0x00010000, FA4_SPACE_AVAIL = 0x00020000, FA4_SPACE_FREE = 0x00040000,
	FA4_SPACE_TOTAL = 0x00080000, FA4_CHANGE = 0x00100000, FA4_LEASE_TIME = 0x00200000,
	FA4_MAXFILESIZE = 0x00400000,
};

struct nfs4_time {
	// The protocol's seconds are signed 64-bit, so times before 1970 or past 32 bits do not
	// survive in this form.
	uint32_t sec, nsec;
};

struct nfs4_attrs {
	// Test the FA4 bit before using a field, since zero is a legal value: size 0 with FA4_SIZE set
	// is an empty file, without it the size is unknown.
	uint32_t valid;
	uint64_t size;
	uint64_t fsid_major, fsid_minor;
	uint64_t fileid;
	uint16_t mode;
	// The protocol's link count has 32 bits, so a count above 65535 does not fit.
	uint16_t nlink;
	// Version 4 sends owners as strings, which is why numeric ids depend on the idmap calls below.
	uint32_t uid, gid;
	uint32_t rdev_major, rdev_minor;
	struct nfs4_time atime, ctime, mtime;
	// Wider than the mount's int nm_rsize and nm_wsize, so a value must be bounded before it is
	// stored there.
	uint64_t maxread, maxwrite;
	uint32_t type;
	uint64_t files_free, files_total;
	uint32_t maxname;
	uint64_t space_avail, space_free, space_total;
	// Compare for equality with an earlier value; a difference means the file changed.
	uint64_t change;
	uint32_t lease_time;
	uint64_t maxfilesize;
};

// Operation records.
struct nfs4_oparg_getattr {
	// The attributes asked for; a server may leave out ones it does not support, so fa.valid can
	// cover fewer.
	struct nfsv4_bitmap *bm;
	struct nfs4_attrs fa;
};
struct nfs4_oparg_getfh {
	// Counts the bytes of fh_val in use and must stay within NFSX_V4FHMAX.
	uint32_t fh_len;
	uint8_t fh_val[NFSX_V4FHMAX];
};
struct nfs4_oparg_lookup {
	// Borrowed together with its length, so the name must stay in place until the operation has
	// been built.
	const char *name;
	uint32_t namelen;
};
struct nfs4_oparg_access {
	uint32_t mode;
	// A requested bit missing here is one the server could not judge, which is different from one
	// it denied in rmode.
	uint32_t supported;
	uint32_t rmode;
};
struct nfs4_oparg_read {
	struct nfs4_openstate *os;
	uint64_t off;
	uint32_t maxcnt;
	struct uio *uiop;
	// A short retlen alone does not mean end of file; this flag does.
	uint32_t eof;
	uint32_t retlen;
};
struct nfs4_oparg_write {
	struct nfs4_openstate *os;
	uint64_t off;
	uint32_t stable;
	uint32_t cnt;
	struct uio *uiop;
	// May be less than cnt, in which case the rest has to be written again from off + retlen.
	uint32_t retlen;
	uint32_t committed;
	// Compare with the verifier a later COMMIT returns: if they differ, the server may have lost
	// unstable data and it must be resent.
	uint8_t wverf[NFSX_V4VERF];
};
struct nfs4_oparg_commit {
	// In the protocol a length of 0 means from start to the end of the file.
	uint32_t len;
	uint64_t start;
	uint8_t verf[NFSX_V4VERF];
};
struct nfs4_oparg_readdir {
	uint32_t cnt;
	struct nfsv4_bitmap *bm;
	// Zero starts the directory; otherwise it is the cookie of the last entry taken, sent with the
	// verifier that came with it.
	uint64_t cookie;
	uint8_t verf[NFSX_V4VERF];
};
struct nfs4_oparg_rename {
	const char *fname;
	uint32_t fnamelen;
	const char *tname;
	uint32_t tnamelen;
};
struct nfs4_oparg_create {
	uint32_t type;
	// Matters for symbolic links alone; regular files are made by OPEN, not CREATE.
	const char *linktext;
	const char *name;
	uint32_t namelen;
	struct vattr *vap;
};
struct nfs4_oparg_open {
	uint32_t flags;
	uint32_t rflags;
	uint32_t claim;
	struct vattr *vap;
	const char *cname;
	uint32_t cnamelen;
	uint64_t clientid;
	struct nfs4_openstate *os;
	// The server remembers these bytes with the file, so a repeated create is recognised as the
	// same one instead of failing because the file exists. Attributes have to follow in a SETATTR.
	const uint8_t *verf;   // 8 bytes: an exclusive create (no attributes)
};
struct nfs4_oparg_setclientid {
	uint32_t namelen;
	const char *name;
	const char *cb_netid;
	uint32_t cb_netidlen;
	const char *cb_univaddr;
	uint32_t cb_univaddrlen;
	uint32_t cb_prog;
	// The reply's clientid and verf go back in SETCLIENTID_CONFIRM, which takes this same record;
	// the id is not usable until that succeeds.
	uint64_t clientid;
	uint8_t verf[NFSX_V4VERF];
};

extern struct rpc_program nfs_program;

void nfsm_v4init(void);

// Framing.
void nfs_v4initcompound(struct nfs4_callrec *cp);
int nfsm_v4build_compound_xx(struct nfs4_callrec *cp, const char *tag, struct nfsm_bcur &b);
// Must come after the last operation, when the count is final.
int nfsm_v4build_finalize_xx(struct nfs4_callrec *cp, struct nfsm_bcur &b);
int nfsm_v4dissect_compound_xx(struct nfs4_callrec *cp, struct nfsm_dcur &c);
// For results whose body is not needed; skipbytes is 0 where a status is all there is, as for
// PUTFH.
int nfsm_v4dissect_simple_xx(struct nfs4_callrec *cp, uint32_t op, uint32_t skipbytes, struct nfsm_dcur &c);

// Format interpreters: u 32 bits, h 64 bits, o/s/O (length, bytes), k skip.
int nfsm_buildf_xx(struct nfsm_bcur &b, const char *fmt, ...);
// The arguments must match the format in number and width, as a variadic call does not convert
// them: "uh" covers 4 + 8 = 12 bytes of the reply.
int nfsm_dissectf_xx(struct nfsm_dcur &c, const char *fmt, ...);

// Builders.
int nfsm_v4build_putfh_xx(struct nfs4_callrec *cp, struct vnode *vp, struct nfsm_bcur &b);
// Takes the handle from a record, for a file that has no vnode at hand.
int nfsm_v4build_putfh_nv_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_getfh *gfh, struct nfsm_bcur &b);
int nfsm_v4build_simple_xx(struct nfs4_callrec *cp, uint32_t op, struct nfsm_bcur &b);
int nfsm_v4build_getfh_xx(struct nfs4_callrec *cp, struct nfs4_oparg_getfh *gfh, struct nfsm_bcur &b);
int nfsm_v4build_getattr_xx(struct nfs4_callrec *cp, struct nfs4_oparg_getattr *ga, struct nfsm_bcur &b);
int nfsm_v4build_lookup_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_lookup *l, struct nfsm_bcur &b);
int nfsm_v4build_access_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_access *acc, struct nfsm_bcur &b);
int nfsm_v4build_read_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_read *r, struct nfsm_bcur &b);
int nfsm_v4build_write_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_write *w, struct nfsm_bcur &b);
int nfsm_v4build_commit_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_commit *c, struct nfsm_bcur &b);
int nfsm_v4build_readdir_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_readdir *r, struct nfsm_bcur &b);
int nfsm_v4build_remove_xx(struct nfs4_callrec *cp, const char *name, uint32_t namelen, struct nfsm_bcur &b);
// LINK names the file by the saved handle and the new directory by the current one, so SAVEFH must
// come between the two PUTFHs.
int nfsm_v4build_link_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_lookup *l, struct nfsm_bcur &b);
// The source directory is the saved handle and the target directory the current one; swapping them
// reverses the rename.
int nfsm_v4build_rename_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_rename *r, struct nfsm_bcur &b);
int nfsm_v4build_create_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_create *c, struct nfsm_bcur &b);
// A size change is checked by the server against the stateid sent, hence the open state argument.
int nfsm_v4build_setattr_xx(struct nfs4_callrec *cp, struct vattr *vap, struct nfs4_openstate *os,
    struct nfsm_bcur &b);
int nfsm_v4build_open_xx(struct nfs4_callrec *cp, struct nfs4_oparg_open *op, struct nfsm_bcur &b);
// Needed when the OPEN reply asks for confirmation; until then its stateid cannot be used for
// reads or writes.
int nfsm_v4build_open_confirm_xx(struct nfs4_callrec *cp, struct nfs4_oparg_open *op, struct nfsm_bcur &b);
int nfsm_v4build_close_xx(struct nfs4_callrec *cp, struct nfs4_openstate *os, struct nfsm_bcur &b);
int nfsm_v4build_renew_xx(struct nfs4_callrec *cp, uint64_t cid, struct nfsm_bcur &b);
int nfsm_v4build_setclientid_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_setclientid *s,
    struct nfsm_bcur &b);
int nfsm_v4build_setclientid_confirm_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_setclientid *s,
    struct nfsm_bcur &b);

// Dissectors.
int nfsm_v4dissect_getattr_xx(struct nfs4_callrec *cp, struct nfs4_oparg_getattr *ga, struct nfsm_dcur &c);
int nfsm_v4dissect_getfh_xx(struct nfs4_callrec *cp, struct nfs4_oparg_getfh *gfh, struct nfsm_dcur &c);
int nfsm_v4dissect_access_xx(struct nfs4_callrec *cp, struct nfs4_oparg_access *acc, struct nfsm_dcur &c);
int nfsm_v4dissect_setclientid_xx(struct nfs4_callrec *cp, struct nfs4_oparg_setclientid *s,
    struct nfsm_dcur &c);
int nfsm_v4dissect_open_xx(struct nfs4_callrec *cp, struct nfs4_oparg_open *op, struct nfsm_dcur &c);
int nfsm_v4dissect_open_confirm_xx(struct nfs4_callrec *cp, struct nfs4_oparg_open *op, struct nfsm_dcur &c);
int nfsm_v4dissect_close_xx(struct nfs4_callrec *cp, struct nfs4_openstate *os, struct nfsm_dcur &c);
int nfsm_v4dissect_setattr_xx(struct nfs4_callrec *cp, struct nfsm_dcur &c);
int nfsm_v4dissect_create_xx(struct nfs4_callrec *cp, struct nfsm_dcur &c);
int nfsm_v4dissect_read_xx(struct nfs4_callrec *cp, struct nfs4_oparg_read *r, struct nfsm_dcur &c);
int nfsm_v4dissect_write_xx(struct nfs4_callrec *cp, struct nfs4_oparg_write *w, struct nfsm_dcur &c);
int nfsm_v4dissect_commit_xx(struct nfs4_callrec *cp, struct nfs4_oparg_commit *cm, struct nfsm_dcur &c);
int nfsm_v4dissect_readlink_xx(struct nfs4_callrec *cp, struct uio *uiop, struct nfsm_dcur &c);
// Reads a piece inside other results, so it takes no call record: one atomic word and two 64-bit
// change values, 4 + 8 + 8 = 20 bytes. A RENAME result holds two of them.
int nfsm_v4dissect_changeinfo_xx(struct nfsm_dcur &c);

// Attributes.
int nfsm_v4build_attrs_xx(const struct vattr *vap, struct nfsm_bcur &b);
int nfsm_v4dissect_attrs_xx(struct nfs4_attrs *fa, struct nfsm_dcur &c);
// Squeezing 64 bits into 32 means two files can share a result, so it does not prove identity.
uint32_t nfs_v4fileid4_to_fileid(uint64_t fid);
// One READDIR entry after its value-follows word: cookie, name (in the
// reply, 1 to 255 bytes) and attributes.
int nfsm_v4dissect_dirent_xx(struct nfsm_dcur &c, uint64_t *cookie, const uint8_t **name, uint32_t *namlen,
    struct nfs4_attrs *fa);

int nfs_v4postop(struct nfs4_callrec *cp, int error);
// An NFS status (or errno) through the error table.
int nfs4_errmap(int error);

// Request path: on success rep holds the reply and *pos is after the
// compound status; on error nothing is left to free.
int nfs4_request_mnt(struct nfsmount *nmp, const uint8_t *body, uint32_t bodylen, uint32_t procnum,
    struct thread *td, struct ucred *cred, struct nfsreply *rep, uint32_t *pos);
int nfs4_request(struct vnode *vp, const uint8_t *body, uint32_t bodylen, uint32_t procnum, struct thread *td,
    struct ucred *cred, struct nfsreply *rep, uint32_t *pos);
int nfs4_connect(struct nfsmount *nmp);
void nfs4_disconnect(struct nfsmount *nmp);
void nfs4_safedisconnect(struct nfsmount *nmp);
int nfs4_nmcancelreqs(struct nfsmount *nmp);
int nfs4_sigintr(struct nfsmount *nmp, struct nfsreq *rep, struct thread *td);

// Nodes.
int nfs4_vnop_loadattrcache(struct vnode *vp, const struct nfs4_attrs *fa, struct vattr *vaper);

// Owner names and ids, through the id-mapping daemon and its cache
// (nfs4_idmap.cc); a name comes back as a pointer into the cache.
int idmap_uid_to_name(uint32_t uid, const char **name, size_t *len);
int idmap_gid_to_name(uint32_t gid, const char **name, size_t *len);
int idmap_name_to_uid(const char *name, size_t len, uint32_t *id);
int idmap_name_to_gid(const char *name, size_t len, uint32_t *id);
void idmap_init(void);
void idmap_uninit(void);

// The "nfs4" upcall device (nfs4_dev.cc): a request of at most 352 bytes to
// the daemon; sleeps until it answers into reply (capacity *rlen on entry,
// the answer's length on return).
int nfs4dev_call(uint32_t type, const void *req, size_t reqlen, void *reply, size_t *rlen);
void nfs4dev_purge(void);
void nfs4dev_init(void);
void nfs4dev_uninit(void);

#endif
