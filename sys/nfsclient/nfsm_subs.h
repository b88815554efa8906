#ifndef _NFSCLIENT_NFSM_SUBS_H_
#define _NFSCLIENT_NFSM_SUBS_H_
// XDR cursors: a decoding cursor over a reply (every read checked against
// the reply's end) and a building cursor over a call body.
#include "nfsclient/nfs.h"

struct nfsm_dcur {
	const uint8_t *b;
	uint32_t len;
	uint32_t pos;
};

struct nfsm_bcur {
	uint8_t *buf;
	uint32_t len;
	uint32_t cap;
	bool overflow;
};

static inline uint32_t nfsm_be32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline void nfsm_put32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}
static inline uint32_t nfsm_rndup(uint32_t n) { return (n + 3) & ~3u; }

// Decoding: each returns 0 or EBADRPC (null for the dissector).
const uint8_t *nfsm_dissect_xx(uint32_t size, struct nfsm_dcur &c);
int nfsm_adv_xx(uint32_t n, struct nfsm_dcur &c);
int nfsm_u32(uint32_t *v, struct nfsm_dcur &c);
int nfsm_u64(uint64_t *v, struct nfsm_dcur &c);
int nfsm_strsiz_xx(uint32_t *len, uint32_t max, struct nfsm_dcur &c);
int nfsm_getfh_xx(const uint8_t **fh, int *size, bool v3, struct nfsm_dcur &c);
int nfsm_mbuftouio(struct nfsm_dcur &c, struct uio *uio, uint32_t count);

// A decoded attribute block, before it reaches a node.
struct nfs_fattr {
	enum vtype type;
	uint32_t mode, nlink, uid, gid;
	uint64_t size, used, fileid;
	uint32_t rdev, blocksize, gen;
	int64_t atime_s, mtime_s, ctime_s;
	int32_t atime_ns, mtime_ns, ctime_ns;
};
int nfs_decode_fattr(struct nfsm_dcur &c, bool v3, struct nfs_fattr *fa);

int nfs_loadattrcache(struct vnode **vpp, struct nfsm_dcur &c, struct vattr *vaper, int dontshrink);
int nfsm_loadattr_xx(struct vnode **vpp, struct vattr *vap, struct nfsm_dcur &c);
int nfsm_postop_attr_xx(struct vnode **vpp, int *attrflag, struct nfsm_dcur &c);
int nfsm_wcc_data_xx(struct vnode **vpp, int *flag, struct nfsm_dcur &c);
int nfs_getattrcache(struct vnode *vp, struct vattr *vaper);
// The decoding a reply gets before its node exists: post-op attributes
// skipped, checked only for length.
int nfsm_postop_skip(struct nfsm_dcur &c, bool v3);

// Building: a body that would outgrow its buffer sets overflow.
void nfsm_bstart(struct nfsm_bcur &b, uint32_t cap);
void nfsm_bfree(struct nfsm_bcur &b);
uint8_t *nfsm_build_xx(uint32_t size, struct nfsm_bcur &b);
void nfsm_build_u32(uint32_t v, struct nfsm_bcur &b);
void nfsm_build_u64(uint64_t v, struct nfsm_bcur &b);
void nfsm_fhtom_xx(struct vnode *vp, bool v3, struct nfsm_bcur &b);
void nfsm_fhtom_raw(const uint8_t *fh, int fhlen, bool v3, struct nfsm_bcur &b);
int nfsm_strtom_xx(const char *s, uint32_t len, uint32_t max, struct nfsm_bcur &b);
int nfsm_uiotombuf(struct uio *uio, struct nfsm_bcur &b, uint32_t count);
void nfsm_v3attrbuild_xx(const struct vattr *va, bool full, struct nfsm_bcur &b);

uint64_t *nfs_getcookie(struct nfsnode *np, int64_t off, int add);
void nfs_invaldir(struct vnode *vp);
uint64_t nfs_curusec(void);

extern const enum vtype nv3tov_type[8];
extern const enum vtype nv2tov_type[8];
extern const uint32_t nfsv2_procid[NFS_NPROCS];

#endif
