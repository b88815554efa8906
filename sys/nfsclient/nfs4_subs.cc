// The version 4 compound layer: builders append operations to a call body,
// dissectors read the results in the order they were built. A compound
// succeeds or fails whole, so every result must be the expected operation
// with status 0; every length and count in a reply is checked against what
// is left of it before it is used.
#include "sys/stdarg.h"

#include "nfsclient/nfs4.h"
#include "rpc/rpcclnt.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Encodes compound calls into an nfsm_bcur, sends them through the RPC client and decodes replies
// through an nfsm_dcur, while nfs4_callrec carries the operation counts. The order is
// nfs_v4initcompound, nfsm_v4build_compound_xx, the operation builders, nfsm_v4build_finalize_xx,
// nfs4_request, nfsm_v4dissect_compound_xx, the matching dissectors, then nfs_v4postop. Builders
// leave a full buffer to be noticed through its overflow flag at the end; dissectors stop at the
// first failure. Open state outlives a call: OPEN, OPEN_CONFIRM and CLOSE send the owner's seqid,
// and their replies replace the stateid that READ and WRITE send.
struct nfs4_lowner nfs4_masterlowner;
const uint8_t zero_stateid[NFSX_V4STATEID] = {};

static uint32_t fsinfobm_w[2], fsattrbm_w[2], getattrbm_w[2], readdirbm_w[2];
struct nfsv4_bitmap nfsv4_fsinfobm = {2, fsinfobm_w};
struct nfsv4_bitmap nfsv4_fsattrbm = {2, fsattrbm_w};
struct nfsv4_bitmap nfsv4_getattrbm = {2, getattrbm_w};
struct nfsv4_bitmap nfsv4_readdirbm = {2, readdirbm_w};

struct rpc_program nfs_program = {NFS_PROG, 4, "NFSv4"};

// Attribute n is bit n % 32 of word n / 32, so 0x00100112 asks for 1, 4, 8 and 20, and 0x0020823a
// in word 1 for 33, 35, 36, 37, 41, 47 and 53. Ask only for numbers that nfsm_v4dissect_attrs_xx
// reads: the bytes of another would be taken for the next attribute's. Must run before a mask is
// used.
void nfsm_v4init(void)
{
	fsinfobm_w[0] |= 0xc0000500;
	fsattrbm_w[0] |= 0x00c00100;
	fsattrbm_w[1] |= 0x00001c00;
	getattrbm_w[0] |= 0x00100112;
	getattrbm_w[1] |= 0x0020823a;
	readdirbm_w[0] |= 0x00100902;
}

// ---- Framing.

void nfs_v4initcompound(struct nfs4_callrec *cp) { *cp = {}; }

static int nfs4_overflow(const struct nfsm_bcur &b) { return b.overflow ? EFBIG : 0; }

// Writes the tag, minor version 0 and a zero that holds the place of the operation count. cp_nopsp
// keeps that place: in an empty buffer a 7-byte tag takes 4 + 8 bytes and the version 4, so the
// count sits at 16.
int nfsm_v4build_compound_xx(struct nfs4_callrec *cp, const char *tag, struct nfsm_bcur &b)
{
	int error = nfsm_strtom_xx(tag, (uint32_t)strlen(tag), NFS_MAXNAMLEN, b);
	if (error != 0)
		return error;
	nfsm_build_u32(0, b);
	cp->cp_nopsp = b.len;
	nfsm_build_u32(0, b);
	return nfs4_overflow(b);
}

// Fills in the operation count, so it must follow the last builder; an operation appended later
// would not be counted. After an overflow nothing is patched and EFBIG is returned.
int nfsm_v4build_finalize_xx(struct nfs4_callrec *cp, struct nfsm_bcur &b)
{
	if (!b.overflow && cp->cp_nopsp + 4 <= b.len)
		nfsm_put32(b.buf + cp->cp_nopsp, cp->cp_nops);
	return nfs4_overflow(b);
}

int nfsm_v4dissect_compound_xx(struct nfs4_callrec *cp, struct nfsm_dcur &c)
{
	uint32_t taglen;
	// The raw length is tested before it is rounded, because one near 2^32 could round up to 0 and
	// pass. The tag's text is skipped, not compared.
	if (nfsm_u32(&taglen, c) != 0 || taglen > c.len - c.pos || nfsm_adv_xx(nfsm_rndup(taglen), c) != 0)
		return EBADRPC;
	return nfsm_u32(&cp->cp_nres, c);
}

// nfs4_request_mnt has already turned a non-zero compound status into an error. A wrong operation
// or a non-zero status at this point therefore means a malformed reply, and the server's number is
// not passed on.
static int nfs4_opstatus(uint32_t op, struct nfsm_dcur &c)
{
	uint32_t rop, status;
	if (nfsm_u32(&rop, c) != 0 || nfsm_u32(&status, c) != 0)
		return EBADRPC;
	return rop == op && status == 0 ? 0 : EBADRPC;
}

int nfsm_v4dissect_simple_xx(struct nfs4_callrec *, uint32_t op, uint32_t skipbytes, struct nfsm_dcur &c)
{
	if (nfs4_opstatus(op, c) != 0)
		return EBADRPC;
	return nfsm_adv_xx(nfsm_rndup(skipbytes), c);
}

// ---- Format interpreters.

int nfsm_buildf_xx(struct nfsm_bcur &b, const char *fmt, ...)
{
	// u is a 32-bit word, h a 64-bit one, o bytes of a length the receiver already knows, s and O
	// a length word and then the bytes. The last three take two arguments, length before pointer.
	// Varargs get no conversion to the wanted type, so an argument for h must really be 64 bits
	// wide.
	va_list ap;
	va_start(ap, fmt);
	int error = 0;
	for (const char *f = fmt; *f != '\0' && error == 0; f++) {
		switch (*f) {
		case 'u':
			nfsm_build_u32(va_arg(ap, uint32_t), b);
			break;
		case 'h':
			nfsm_build_u64(va_arg(ap, uint64_t), b);
			break;
		case 'o': {
			uint32_t len = va_arg(ap, uint32_t);
			const uint8_t *p = va_arg(ap, const uint8_t *);
			// Six bytes take up eight, with the last two zeroed so that no old memory is sent as
			// padding.
			uint8_t *d = nfsm_build_xx(nfsm_rndup(len), b);
			if (!b.overflow) {
				memcpy(d, p, len);
				memset(d + len, 0, nfsm_rndup(len) - len);
			}
			break;
		}
		case 's':
		case 'O': {
			uint32_t len = va_arg(ap, uint32_t);
			const char *p = va_arg(ap, const char *);
			error = nfsm_strtom_xx(p, len, len, b);
			break;
		}
		default:
			panic("Invalid buildf string %s[%c]", fmt, *f);
		}
	}
	va_end(ap);
	return error != 0 ? error : nfs4_overflow(b);
}

int nfsm_dissectf_xx(struct nfsm_dcur &c, const char *fmt, ...)
{
	// Here o, s and O are alike: the caller gives the length and none is read from the reply,
	// unlike the build side. Values stored before a failing letter stay stored, so outputs count
	// only when 0 is returned.
	va_list ap;
	va_start(ap, fmt);
	int error = 0;
	for (const char *f = fmt; *f != '\0' && error == 0; f++) {
		switch (*f) {
		case 'u':
			error = nfsm_u32(va_arg(ap, uint32_t *), c);
			break;
		case 'h':
			error = nfsm_u64(va_arg(ap, uint64_t *), c);
			break;
		case 'o':
		case 's':
		case 'O': {
			uint32_t len = va_arg(ap, uint32_t);
			uint8_t *d = va_arg(ap, uint8_t *);
			const uint8_t *p = nfsm_dissect_xx(nfsm_rndup(len), c);
			// A length that wraps when rounded comes out smaller than it was; the second test
			// below catches that before the copy.
			if (p == nullptr || len > nfsm_rndup(len))
				error = EBADRPC;
			else
				memcpy(d, p, len);
			break;
		}
		case 'k': {
			uint32_t len = va_arg(ap, uint32_t);
			error = len > c.len ? EBADRPC : nfsm_adv_xx(nfsm_rndup(len), c);
			break;
		}
		default:
			panic("Invalid dissectf string %s[%c]", fmt, *f);
		}
	}
	va_end(ap);
	return error != 0 ? EBADRPC : 0;
}

// ---- Builders.

static void nfs4_markseqid(struct nfs4_callrec *cp, struct nfs4_openstate *os)
{
	// Must run before nfs4_done, while cp_nops is still this operation's own index: after one
	// PUTFH, an OPEN is recorded as 1. There is room for one such operation, and a second would
	// replace it.
	cp->cp_seqidx = cp->cp_nops;
	cp->cp_openstate = os;
}

// Ends the builders. An operation is counted only if it went in whole, and an error passed in
// takes precedence over EFBIG.
static int nfs4_done(struct nfs4_callrec *cp, struct nfsm_bcur &b, int error = 0)
{
	if (error == 0)
		error = nfs4_overflow(b);
	if (error == 0)
		cp->cp_nops++;
	return error;
}

int nfsm_v4build_putfh_xx(struct nfs4_callrec *cp, struct vnode *vp, struct nfsm_bcur &b)
{
	nfsm_build_u32(NFSV4OP_PUTFH, b);
	nfsm_fhtom_xx(vp, true, b);
	return nfs4_done(cp, b);
}

int nfsm_v4build_putfh_nv_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_getfh *gfh, struct nfsm_bcur &b)
{
	if (gfh->fh_len > NFSX_V4FHMAX)
		return EINVAL;
	// The length is given twice: once as the word that is sent, once as the argument that o takes.
	return nfs4_done(cp, b, nfsm_buildf_xx(b, "uuo", NFSV4OP_PUTFH, gfh->fh_len, gfh->fh_len, gfh->fh_val));
}

int nfsm_v4build_simple_xx(struct nfs4_callrec *cp, uint32_t op, struct nfsm_bcur &b)
{
	nfsm_build_u32(op, b);
	return nfs4_done(cp, b);
}

int nfsm_v4build_getfh_xx(struct nfs4_callrec *cp, struct nfs4_oparg_getfh *, struct nfsm_bcur &b)
{
	return nfsm_v4build_simple_xx(cp, NFSV4OP_GETFH, b);
}

int nfsm_v4build_getattr_xx(struct nfs4_callrec *cp, struct nfs4_oparg_getattr *ga, struct nfsm_bcur &b)
{
	nfsm_build_u32(NFSV4OP_GETATTR, b);
	nfsm_build_u32(ga->bm->bmlen, b);
	for (uint32_t i = 0; i < ga->bm->bmlen; i++)
		nfsm_build_u32(ga->bm->bmval[i], b);
	return nfs4_done(cp, b);
}

int nfsm_v4build_lookup_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_lookup *l, struct nfsm_bcur &b)
{
	return nfs4_done(cp, b, nfsm_buildf_xx(b, "us", NFSV4OP_LOOKUP, l->namelen, l->name));
}

int nfsm_v4build_access_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_access *acc, struct nfsm_bcur &b)
{
	return nfs4_done(cp, b, nfsm_buildf_xx(b, "uu", NFSV4OP_ACCESS, acc->mode));
}

// The stateid has a fixed size and is sent without a length word. It is the one the latest OPEN,
// OPEN_CONFIRM or CLOSE reply left in the open state.
int nfsm_v4build_read_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_read *r, struct nfsm_bcur &b)
{
	return nfs4_done(cp, b,
	    nfsm_buildf_xx(b, "uohu", NFSV4OP_READ, NFSX_V4STATEID, r->os->stateid, r->off, r->maxcnt));
}

// w->cnt is both the length word and the amount taken from the uio. The two must agree, or the
// server would misread where the data ends.
int nfsm_v4build_write_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_write *w, struct nfsm_bcur &b)
{
	int error = nfsm_buildf_xx(b, "uohuu", NFSV4OP_WRITE, NFSX_V4STATEID, w->os->stateid, w->off, w->stable,
	    w->cnt);
	if (error == 0)
		error = nfsm_uiotombuf(w->uiop, b, w->cnt);
	return nfs4_done(cp, b, error);
}

int nfsm_v4build_commit_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_commit *c, struct nfsm_bcur &b)
{
	return nfs4_done(cp, b, nfsm_buildf_xx(b, "uhu", NFSV4OP_COMMIT, c->start, c->len));
}

// The first count is a limit on names and cookies, the second on the whole result: a cnt of 8192
// sends 512 and 8192.
int nfsm_v4build_readdir_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_readdir *r, struct nfsm_bcur &b)
{
	int error = nfsm_buildf_xx(b, "uhouuu", NFSV4OP_READDIR, r->cookie, NFSX_V4VERF, r->verf, r->cnt / 16, r->cnt,
	    r->bm->bmlen);
	for (uint32_t i = 0; error == 0 && i < r->bm->bmlen; i++)
		nfsm_build_u32(r->bm->bmval[i], b);
	return nfs4_done(cp, b, error);
}

int nfsm_v4build_remove_xx(struct nfs4_callrec *cp, const char *name, uint32_t namelen, struct nfsm_bcur &b)
{
	return nfs4_done(cp, b, nfsm_buildf_xx(b, "us", NFSV4OP_REMOVE, namelen, name));
}

int nfsm_v4build_link_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_lookup *l, struct nfsm_bcur &b)
{
	return nfs4_done(cp, b, nfsm_buildf_xx(b, "us", NFSV4OP_LINK, l->namelen, l->name));
}

// The source directory is the saved filehandle and the target the current one, so earlier
// operations in the compound must have set both.
int nfsm_v4build_rename_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_rename *r, struct nfsm_bcur &b)
{
	return nfs4_done(cp, b, nfsm_buildf_xx(b, "uss", NFSV4OP_RENAME, r->fnamelen, r->fname, r->tnamelen, r->tname));
}

// Data that depends on the type goes between type and name: link text for 5, two device numbers
// for 3 and 4, nothing for the rest. A va_rdev of 0x0501 is sent as 5 and 1.
int nfsm_v4build_create_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_create *c, struct nfsm_bcur &b)
{
	int error = nfsm_buildf_xx(b, "uu", NFSV4OP_CREATE, c->type);
	if (error == 0 && c->type == 5)
		error = nfsm_buildf_xx(b, "s", (uint32_t)strlen(c->linktext), c->linktext);
	else if (error == 0 && (c->type == 3 || c->type == 4))
		error = nfsm_buildf_xx(b, "uu", (uint32_t)(c->vap->va_rdev >> 8), (uint32_t)(c->vap->va_rdev & 0xff));
	if (error == 0)
		error = nfsm_buildf_xx(b, "s", c->namelen, c->name);
	if (error == 0)
		error = nfsm_v4build_attrs_xx(c->vap, b);
	return nfs4_done(cp, b, error);
}

int nfsm_v4build_setattr_xx(struct nfs4_callrec *cp, struct vattr *vap, struct nfs4_openstate *os,
    struct nfsm_bcur &b)
{
	int error = nfsm_buildf_xx(b, "uo", NFSV4OP_SETATTR, NFSX_V4STATEID, os != nullptr ? os->stateid : zero_stateid);
	if (error == 0)
		error = nfsm_v4build_attrs_xx(vap, b);
	return nfs4_done(cp, b, error);
}

// Sends the seqid, share access, a deny mode of 0, the client id and a 4-byte owner, then the
// create part, then claim and name. The seqid goes out as it stands; nfs_v4postop advances it
// after the reply.
int nfsm_v4build_open_xx(struct nfs4_callrec *cp, struct nfs4_oparg_open *op, struct nfsm_bcur &b)
{
	struct nfs4_lowner *lo = op->os->owner;
	int error = nfsm_buildf_xx(b, "uuuuhuu", NFSV4OP_OPEN, lo->seqid, op->flags & 3, 0u, op->clientid, 4u,
	    lo->lo_id);
	if (error == 0 && (op->flags & NFS4_OPEN_CREATE) != 0 && op->verf != nullptr) {
		// EXCLUSIVE4: the server keeps the verifier, so a retried OPEN
		// finds its own file and any other finds EXIST.
		error = nfsm_buildf_xx(b, "uuo", 1u, 2u, 8u, op->verf);
	} else if (error == 0 && (op->flags & NFS4_OPEN_CREATE) != 0) {
		// Create mode 0 is unchecked: a file that already exists is opened, not refused.
		nfsm_buildf_xx(b, "uu", 1u, 0u);
		// Truncation is asked for by writing size 0 into the caller's vattr, which keeps it after
		// the call. With no vattr, an empty mask and a zero length must still be sent.
		if (op->vap != nullptr) {
			if ((op->flags & NFS4_OPEN_TRUNC) != 0)
				op->vap->va_size = 0;
			error = nfsm_v4build_attrs_xx(op->vap, b);
		} else
			nfsm_buildf_xx(b, "uu", 0u, 0u);
	} else if (error == 0)
		nfsm_build_u32(0, b);
	if (error == 0)
		error = nfsm_buildf_xx(b, "us", op->claim, op->cnamelen, op->cname);
	if (error == 0)
		nfs4_markseqid(cp, op->os);
	return nfs4_done(cp, b, error);
}

int nfsm_v4build_open_confirm_xx(struct nfs4_callrec *cp, struct nfs4_oparg_open *op, struct nfsm_bcur &b)
{
	int error = nfsm_buildf_xx(b, "uou", NFSV4OP_OPEN_CONFIRM, NFSX_V4STATEID, op->os->stateid,
	    op->os->owner->seqid);
	if (error == 0)
		nfs4_markseqid(cp, op->os);
	return nfs4_done(cp, b, error);
}

// The seqid comes before the stateid here and after it in OPEN_CONFIRM; the protocol fixes both
// orders.
int nfsm_v4build_close_xx(struct nfs4_callrec *cp, struct nfs4_openstate *os, struct nfsm_bcur &b)
{
	int error = nfsm_buildf_xx(b, "uuo", NFSV4OP_CLOSE, os->owner->seqid, NFSX_V4STATEID, os->stateid);
	if (error == 0)
		nfs4_markseqid(cp, os);
	return nfs4_done(cp, b, error);
}

int nfsm_v4build_renew_xx(struct nfs4_callrec *cp, uint64_t cid, struct nfsm_bcur &b)
{
	return nfs4_done(cp, b, nfsm_buildf_xx(b, "uh", NFSV4OP_RENEW, cid));
}

// The two time words form the 8-byte client verifier. Taken from the clock, it differs after a
// restart, which lets the server tell the new client instance from the old one.
int nfsm_v4build_setclientid_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_setclientid *s,
    struct nfsm_bcur &b)
{
	struct timeval tv;
	microtime(&tv);
	int error = nfsm_buildf_xx(b, "uuusussu", NFSV4OP_SETCLIENTID, (uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec,
	    s->namelen, s->name, s->cb_prog, s->cb_netidlen, s->cb_netid, s->cb_univaddrlen, s->cb_univaddr,
	    0xca11baccu);
	return nfs4_done(cp, b, error);
}

// clientid and verf must be the values nfsm_v4dissect_setclientid_xx stored from the SETCLIENTID
// reply.
int nfsm_v4build_setclientid_confirm_xx(struct nfs4_callrec *cp, const struct nfs4_oparg_setclientid *s,
    struct nfsm_bcur &b)
{
	return nfs4_done(cp, b,
	    nfsm_buildf_xx(b, "uho", NFSV4OP_SETCLIENTID_CONFIRM, s->clientid, NFSX_V4VERF, s->verf));
}

// ---- Dissectors.

static int nfs4_dissect_err(const char *what, uint32_t size, int line)
{
	// Returns EBADRPC so that a caller can log and leave in one statement. The line is passed in
	// because __LINE__ used here would name this spot and not the caller's.
	printf("NFSM_DISSECT error; allocation (%s/%u) (%s:%d)\n", what, size, __FILE__, line);
	return EBADRPC;
}
static int nfs4_adv_err(const char *what, uint32_t size, int line)
{
	printf("NFSM_ADV error; allocation (%s/%u) (%s:%d)\n", what, size, __FILE__, line);
	return EBADRPC;
}

int nfsm_v4dissect_getattr_xx(struct nfs4_callrec *, struct nfs4_oparg_getattr *ga, struct nfsm_dcur &c)
{
	if (nfs4_opstatus(NFSV4OP_GETATTR, c) != 0)
		return EBADRPC;
	return nfsm_v4dissect_attrs_xx(&ga->fa, c);
}

int nfsm_v4dissect_getfh_xx(struct nfs4_callrec *, struct nfs4_oparg_getfh *gfh, struct nfsm_dcur &c)
{
	uint32_t len;
	if (nfs4_opstatus(NFSV4OP_GETFH, c) != 0 || nfsm_u32(&len, c) != 0 || len > NFSX_V4FHMAX)
		return EBADRPC;
	const uint8_t *p = nfsm_dissect_xx(nfsm_rndup(len), c);
	if (p == nullptr)
		return nfs4_dissect_err("xdrlen", nfsm_rndup(len), __LINE__);
	memcpy(gfh->fh_val, p, len);
	gfh->fh_len = len;
	return 0;
}

int nfsm_v4dissect_access_xx(struct nfs4_callrec *, struct nfs4_oparg_access *acc, struct nfsm_dcur &c)
{
	if (nfs4_opstatus(NFSV4OP_ACCESS, c) != 0)
		return EBADRPC;
	return nfsm_dissectf_xx(c, "uu", &acc->supported, &acc->rmode);
}

int nfsm_v4dissect_setclientid_xx(struct nfs4_callrec *, struct nfs4_oparg_setclientid *s, struct nfsm_dcur &c)
{
	if (nfs4_opstatus(NFSV4OP_SETCLIENTID, c) != 0)
		return EBADRPC;
	return nfsm_dissectf_xx(c, "ho", &s->clientid, NFSX_V4VERF, s->verf);
}

// These 4 + 8 + 8 bytes are read to move the cursor past them; the values are dropped.
int nfsm_v4dissect_changeinfo_xx(struct nfsm_dcur &c)
{
	uint32_t atomic;
	uint64_t before, after;
	return nfsm_dissectf_xx(c, "uhh", &atomic, &before, &after);
}

// A bitmap word count the reply gives, at most 2, and its words skipped.
static int nfs4_skipbitmap(struct nfsm_dcur &c)
{
	uint32_t bmlen;
	if (nfsm_u32(&bmlen, c) != 0 || bmlen > 2)
		return EBADRPC;
	if (nfsm_adv_xx(bmlen * 4, c) != 0)
		return nfs4_adv_err("bmlen * NFSX_UNSIGNED", bmlen * 4, __LINE__);
	return 0;
}

// The stateid is stored before the rest of the result is checked, so an error return can leave the
// open state already changed.
int nfsm_v4dissect_open_xx(struct nfs4_callrec *, struct nfs4_oparg_open *op, struct nfsm_dcur &c)
{
	if (nfs4_opstatus(NFSV4OP_OPEN, c) != 0 ||
	    nfsm_dissectf_xx(c, "o", NFSX_V4STATEID, op->os->stateid) != 0 || nfsm_v4dissect_changeinfo_xx(c) != 0 ||
	    nfsm_u32(&op->rflags, c) != 0 || nfs4_skipbitmap(c) != 0)
		return EBADRPC;
	uint32_t dtype;
	if (nfsm_u32(&dtype, c) != 0)
		return EBADRPC;
	// These are the read and write delegations. Their bodies are not parsed, so the cursor is not
	// at the next result when EOPNOTSUPP is returned.
	if (dtype == 1 || dtype == 2) {
		printf("nfs4: client delegation not yet supported\n");
		return EOPNOTSUPP;
	}
	return 0;
}

// The confirmed stateid replaces the one OPEN gave, and later operations on this open must send
// it.
int nfsm_v4dissect_open_confirm_xx(struct nfs4_callrec *, struct nfs4_oparg_open *op, struct nfsm_dcur &c)
{
	if (nfs4_opstatus(NFSV4OP_OPEN_CONFIRM, c) != 0)
		return EBADRPC;
	return nfsm_dissectf_xx(c, "o", NFSX_V4STATEID, op->os->stateid);
}

int nfsm_v4dissect_close_xx(struct nfs4_callrec *, struct nfs4_openstate *os, struct nfsm_dcur &c)
{
	if (nfs4_opstatus(NFSV4OP_CLOSE, c) != 0)
		return EBADRPC;
	return nfsm_dissectf_xx(c, "o", NFSX_V4STATEID, os->stateid);
}

int nfsm_v4dissect_setattr_xx(struct nfs4_callrec *, struct nfsm_dcur &c)
{
	if (nfs4_opstatus(NFSV4OP_SETATTR, c) != 0)
		return EBADRPC;
	return nfs4_skipbitmap(c);
}

int nfsm_v4dissect_create_xx(struct nfs4_callrec *, struct nfsm_dcur &c)
{
	if (nfs4_opstatus(NFSV4OP_CREATE, c) != 0 || nfsm_v4dissect_changeinfo_xx(c) != 0)
		return EBADRPC;
	return nfs4_skipbitmap(c);
}

int nfsm_v4dissect_read_xx(struct nfs4_callrec *, struct nfs4_oparg_read *r, struct nfsm_dcur &c)
{
	if (nfs4_opstatus(NFSV4OP_READ, c) != 0 || nfsm_dissectf_xx(c, "uu", &r->eof, &r->retlen) != 0)
		return EBADRPC;
	// More than was asked is a server fault, not data to take.
	if (r->retlen > r->maxcnt)
		return EBADRPC;
	return nfsm_mbuftouio(c, r->uiop, r->retlen);
}

// A server may write less than asked, and retlen is not compared with w->cnt here. wverf is for
// comparison with the verifier of a later COMMIT: if they differ, uncommitted data may be lost.
int nfsm_v4dissect_write_xx(struct nfs4_callrec *, struct nfs4_oparg_write *w, struct nfsm_dcur &c)
{
	if (nfs4_opstatus(NFSV4OP_WRITE, c) != 0)
		return EBADRPC;
	return nfsm_dissectf_xx(c, "uuo", &w->retlen, &w->committed, NFSX_V4VERF, w->wverf);
}

int nfsm_v4dissect_commit_xx(struct nfs4_callrec *, struct nfs4_oparg_commit *cm, struct nfsm_dcur &c)
{
	if (nfs4_opstatus(NFSV4OP_COMMIT, c) != 0)
		return EBADRPC;
	return nfsm_dissectf_xx(c, "o", NFSX_V4VERF, cm->verf);
}

int nfsm_v4dissect_readlink_xx(struct nfs4_callrec *, struct uio *uiop, struct nfsm_dcur &c)
{
	uint32_t len;
	if (nfs4_opstatus(NFSV4OP_READLINK, c) != 0 || nfsm_u32(&len, c) != 0 || len == 0)
		return EBADRPC;
	// With a 10-byte link and room for 4, 4 bytes are copied and the cursor still moves 12, to the
	// next result. It moves that far even if uiomove fails.
	uint32_t take = len < (uint32_t)uiop->uio_resid ? len : (uint32_t)uiop->uio_resid;
	// The whole string must be in the reply, whatever part of it is taken.
	if (c.pos > c.len || nfsm_rndup(len) > c.len - c.pos || len > nfsm_rndup(len))
		return EBADRPC;
	uint32_t start = c.pos;
	int error = uiomove((void *)(c.b + c.pos), (int)take, uiop);
	c.pos = start + nfsm_rndup(len);
	return error;
}

// ---- Attributes.

static void nfs4_putstr(const char *s, uint32_t len, struct nfsm_bcur &b, uint32_t *bytes)
{
	// The limit equals the length, and a full buffer is noticed later in nfs4_done, so the result
	// is not used. "nobody" adds 4 + 8 = 12 bytes.
	nfsm_strtom_xx(s, len, len, b);
	*bytes += 4 + nfsm_rndup(len);
}

// A field holding its no-value mark is left out; one that is set adds its value, its mask bit and
// its size. Nothing in the encoding labels the values, so they must go in ascending attribute
// number: 4, 33, 36, 37, 48, 54. The return is 0 even when the buffer is full, which nfs4_done
// then reports.
int nfsm_v4build_attrs_xx(const struct vattr *vap, struct nfsm_bcur &b)
{
	uint32_t at = b.len;
	// Two mask words are announced; they and the byte count start as zeros and are patched at the
	// end. A change of mode alone ends up as 0, 0x2 and 4.
	nfsm_buildf_xx(b, "uuuu", 2u, 0u, 0u, 0u);
	uint32_t w0 = 0, w1 = 0, bytes = 0;
	if (vap->va_size != ~(uint64_t)0) {
		nfsm_build_u64(vap->va_size, b);
		w0 |= 0x10;
		bytes += 8;
	}
	if (vap->va_mode != 0xffff) {
		nfsm_build_u32(vap->va_mode, b);
		w1 |= 0x2;
		bytes += 4;
	}
	if (vap->va_uid != VNOVAL32) {
		const char *name = nullptr;
		size_t len = 0;
		// The lookup can sleep waiting for the daemon. If it fails, a fixed name is sent and the
		// call goes on. A name found belongs to the cache and is not freed here.
		if (idmap_uid_to_name(vap->va_uid, &name, &len) != 0 || name == nullptr || len == 0) {
			name = "nobody";
			len = 6;
		}
		nfs4_putstr(name, (uint32_t)len, b, &bytes);
		w1 |= 0x10;
	}
	if (vap->va_gid != VNOVAL32) {
		const char *name = nullptr;
		size_t len = 0;
		if (idmap_gid_to_name(vap->va_gid, &name, &len) != 0 || name == nullptr || len == 0) {
			name = "nogroup";
			len = 7;
		}
		nfs4_putstr(name, (uint32_t)len, b, &bytes);
		w1 |= 0x20;
	}
	if (vap->va_atime.tv_sec != -1) {
		// The leading 1 says the client supplies the time; 8 bytes of seconds and 4 of nanoseconds
		// make 16 in all. Going through int64_t keeps the sign of a time before 1970.
		nfsm_buildf_xx(b, "uhu", 1u, (uint64_t)(int64_t)vap->va_atime.tv_sec, (uint32_t)vap->va_atime.tv_nsec);
		w1 |= 0x10000;
		bytes += 16;
	}
	if (vap->va_mtime.tv_sec != -1) {
		nfsm_buildf_xx(b, "uhu", 1u, (uint64_t)(int64_t)vap->va_mtime.tv_sec, (uint32_t)vap->va_mtime.tv_nsec);
		w1 |= 0x400000;
		bytes += 16;
	}
	if (!b.overflow) {
		nfsm_put32(b.buf + at + 4, w0);
		nfsm_put32(b.buf + at + 8, w1);
		nfsm_put32(b.buf + at + 12, bytes);
	}
	return 0;
}

// count adds up the bytes consumed, for comparison with the length the server declared.
static int nfs4_attr_u32(uint32_t *v, const char *what, struct nfsm_dcur &c, uint32_t *count)
{
	if (nfsm_u32(v, c) != 0)
		return nfs4_dissect_err(what, 4, __LINE__);
	*count += 4;
	return 0;
}
static int nfs4_attr_u64(uint64_t *v, struct nfsm_dcur &c, uint32_t *count)
{
	if (nfsm_u64(v, c) != 0)
		return nfs4_dissect_err("2 * NFSX_UNSIGNED", 8, __LINE__);
	*count += 8;
	return 0;
}
static int nfs4_attr_time(struct nfs4_time *t, struct nfsm_dcur &c, uint32_t *count)
{
	const uint8_t *p = nfsm_dissect_xx(12, c);
	if (p == nullptr)
		return nfs4_dissect_err("3 * NFSX_UNSIGNED", 12, __LINE__);
	t->sec = nfsm_be32(p + 4);   // the low word of the 64-bit seconds
	t->nsec = nfsm_be32(p + 8);
	*count += 12;
	return 0;
}
static int nfs4_attr_owner(uint32_t *id, bool group, struct nfsm_dcur &c, uint32_t *count)
{
	uint32_t len;
	if (nfsm_u32(&len, c) != 0)
		return nfs4_dissect_err("NFSX_UNSIGNED", 4, __LINE__);
	// Testing the length against the whole reply first keeps the rounding from wrapping.
	const uint8_t *p = len <= c.len ? nfsm_dissect_xx(nfsm_rndup(len), c) : nullptr;
	if (p == nullptr)
		return nfs4_dissect_err(group ? "nfsm_rndup(ownergrouplen)" : "nfsm_rndup(ownerlen)", nfsm_rndup(len),
		    __LINE__);
	// The bytes have no NUL after them, so the length goes along. A name that cannot be mapped, an
	// empty one included, becomes NFS4_NOBODY_ID, so one unknown owner does not spoil the whole
	// reply. This too can sleep for the daemon.
	int error = group ? idmap_name_to_gid((const char *)p, len, id) : idmap_name_to_uid((const char *)p, len, id);
	if (error != 0)
		*id = NFS4_NOBODY_ID;
	*count += 4 + nfsm_rndup(len);
	return 0;
}

int nfsm_v4dissect_attrs_xx(struct nfs4_attrs *fa, struct nfsm_dcur &c)
{
	*fa = {};
	uint32_t bmlen;
	if (nfsm_u32(&bmlen, c) != 0)
		return nfs4_dissect_err("NFSX_UNSIGNED", 4, __LINE__);
	if (bmlen > 2)
		return EBADRPC;
	if (bmlen == 0)
		return 0;
	uint32_t bm[2] = {0, 0};
	// Mask words and attribute length are taken in one piece, 12 bytes for two words. With one
	// word, bm[1] stays 0 and attributes from 32 up count as absent.
	const uint8_t *p = nfsm_dissect_xx(bmlen * 4 + 4, c);
	if (p == nullptr)
		return nfs4_dissect_err("nfsm_rndup(bmlen << 2) + NFSX_UNSIGNED", bmlen * 4 + 4, __LINE__);
	for (uint32_t i = 0; i < bmlen; i++)
		bm[i] = nfsm_be32(p + 4 * i);
	uint32_t attrlen = nfsm_be32(p + 4 * bmlen);
	// Attribute 33, for example, is bit 1 of word 1.
	auto has = [&bm](int n) { return (bm[n / 32] & (1u << (n % 32))) != 0; };
	uint32_t cnt = 0;
	int e = 0;
	uint32_t u;
	uint64_t h;
// Each value's position depends on those before it, so uses must stay in ascending attribute
// number, and e stops the reading at the first failure. valid may gain the failed item's bit, but
// then the whole call returns EBADRPC.
#define A4(n, stmt, bit)                                                                                          \
	if (e == 0 && has(n)) {                                                                                   \
		e = (stmt);                                                                                       \
		fa->valid |= (bit);                                                                               \
	}
	A4(1, nfs4_attr_u32(&fa->type, "NFSX_UNSIGNED", c, &cnt), FA4_TYPE);
	A4(3, nfs4_attr_u64(&fa->change, c, &cnt), FA4_CHANGE);
	A4(4, nfs4_attr_u64(&fa->size, c, &cnt), FA4_SIZE);
	A4(8, nfs4_attr_u64(&fa->fsid_major, c, &cnt) || nfs4_attr_u64(&fa->fsid_minor, c, &cnt) ? EBADRPC : 0,
	    FA4_FSID);
	A4(10, nfs4_attr_u32(&fa->lease_time, "NFSX_UNSIGNED", c, &cnt), FA4_LEASE_TIME);
	// Read into a local and given no valid bit: its bytes must be passed over to reach the next
	// attribute. Attribute 45 is treated likewise.
	A4(11, nfs4_attr_u32(&u, "NFSX_UNSIGNED", c, &cnt), 0);
	A4(20, nfs4_attr_u64(&fa->fileid, c, &cnt), FA4_FILEID);
	A4(22, nfs4_attr_u64(&fa->files_free, c, &cnt), FA4_FFILES);
	A4(23, nfs4_attr_u64(&fa->files_total, c, &cnt), FA4_TFILES);
	A4(27, nfs4_attr_u64(&fa->maxfilesize, c, &cnt), FA4_MAXFILESIZE);
	A4(29, nfs4_attr_u32(&fa->maxname, "NFSX_UNSIGNED", c, &cnt), FA4_MAXNAME);
	A4(30, nfs4_attr_u64(&fa->maxread, c, &cnt), FA4_MAXREAD);
	A4(31, nfs4_attr_u64(&fa->maxwrite, c, &cnt), FA4_MAXWRITE);
	if (e == 0 && has(33)) {
		e = nfs4_attr_u32(&u, "NFSX_UNSIGNED", c, &cnt);
		fa->mode = (uint16_t)u;
		fa->valid |= FA4_MODE;
	}
	if (e == 0 && has(35)) {
		e = nfs4_attr_u32(&u, "NFSX_UNSIGNED", c, &cnt);
		fa->nlink = (uint16_t)u;
		fa->valid |= FA4_NLINK;
	}
	A4(36, nfs4_attr_owner(&fa->uid, false, c, &cnt), FA4_UID);
	A4(37, nfs4_attr_owner(&fa->gid, true, c, &cnt), FA4_GID);
	A4(41, nfs4_attr_u32(&fa->rdev_major, "2 * NFSX_UNSIGNED", c, &cnt) ||
	        nfs4_attr_u32(&fa->rdev_minor, "2 * NFSX_UNSIGNED", c, &cnt) ? EBADRPC : 0,
	    FA4_RDEV);
	A4(42, nfs4_attr_u64(&fa->space_avail, c, &cnt), FA4_SPACE_AVAIL);
	A4(43, nfs4_attr_u64(&fa->space_free, c, &cnt), FA4_SPACE_FREE);
	A4(44, nfs4_attr_u64(&fa->space_total, c, &cnt), FA4_SPACE_TOTAL);
	A4(45, nfs4_attr_u64(&h, c, &cnt), 0);
	A4(47, nfs4_attr_time(&fa->atime, c, &cnt), FA4_ATIME);
	A4(50, nfs4_attr_time(&fa->ctime, c, &cnt), FA4_CTIME);
	A4(53, nfs4_attr_time(&fa->mtime, c, &cnt), FA4_MTIME);
#undef A4
	if (e != 0)
		return EBADRPC;
	// Type and size alone make 4 + 8 = 12. Any other declared length means the values were not
	// laid out as they were read.
	return cnt == attrlen ? 0 : EBADRPC;
}

// Starts at the cookie, so the word saying that an entry follows must already have been read. The
// name points into the reply, has no terminating NUL and lasts as long as that buffer; it is set
// only on success. Empty names are refused.
int nfsm_v4dissect_dirent_xx(struct nfsm_dcur &c, uint64_t *cookie, const uint8_t **name, uint32_t *namlen,
    struct nfs4_attrs *fa)
{
	uint32_t len;
	if (nfsm_u64(cookie, c) != 0 || nfsm_u32(&len, c) != 0 || len == 0 || len > NFS_MAXNAMLEN)
		return EBADRPC;
	const uint8_t *p = nfsm_dissect_xx(nfsm_rndup(len), c);
	if (p == nullptr || nfsm_v4dissect_attrs_xx(fa, c) != 0)
		return EBADRPC;
	*name = p;
	*namlen = len;
	return 0;
}

// Folds the two halves together: 0x100000002 becomes 3, while ids below 2^32 are unchanged.
uint32_t nfs_v4fileid4_to_fileid(uint64_t fid) { return (uint32_t)(fid >> 32) | (uint32_t)fid; }

// ---- Sequence ids and errors.

int nfs_v4postop(struct nfs4_callrec *cp, int error)
{
	// No operation carrying a sequence id was built, so there is nothing to advance.
	if (cp->cp_openstate == nullptr)
		return error;
	struct nfs4_lowner *lo = cp->cp_openstate->owner;
	// The owner's seqid must move in step with the server's, or its next OPEN or CLOSE is
	// rejected. Take cp_seqidx 1: with 3 results a later operation ran, so this one succeeded and
	// counts; with 2 it was the last to run and counts unless the error is one of the four below;
	// with 0 or 1 no result for it was seen and the seqid stays.
	bool succeeded = cp->cp_seqidx + 1 < cp->cp_nres;
	bool last = cp->cp_seqidx + 1 == cp->cp_nres;
	bool staterr = error == (int)NFSERR_STALE_CLIENTID || error == (int)NFSERR_STALE_STATEID ||
	    error == (int)NFSERR_BAD_STATEID || error == (int)NFSERR_BAD_SEQID;
	if (cp->cp_seqidx < cp->cp_nres && (succeeded || (last && !staterr)))
		lo->seqid++;
	return error;
}

static const struct {
	int16_t nfserr;
	int16_t syserr;
} nfs_errtbl[] = {
	{0, 0}, {1, 1}, {2, 2}, {5, 5}, {6, 6}, {13, 13}, {17, 17}, {18, 18}, {31, 31}, {19, 19}, {20, 20},
	{21, 21}, {22, 22}, {27, 27}, {28, 28}, {30, 30}, {31, 31}, {63, 63}, {66, 66}, {10004, EOPNOTSUPP},
	{69, 69}, {70, ESTALE}, {10010, EAGAIN}, {10029, ELOOP}, {10036, EBADRPC}, {10016, EPERM}, {-1, EIO},
};

// A number missing from the table comes back unchanged, which lets local errnos such as ENOTCONN
// through. The row with -1 ends the search and its EIO is not returned.
int nfs4_errmap(int error)
{
	for (size_t i = 0; nfs_errtbl[i].nfserr != -1; i++)
		if (nfs_errtbl[i].nfserr == error)
			return nfs_errtbl[i].syserr;
	return error;
}

// ---- Request path.

int nfs4_request_mnt(struct nfsmount *nmp, const uint8_t *body, uint32_t bodylen, uint32_t procnum,
    struct thread *td, struct ucred *cred, struct nfsreply *rep, uint32_t *pos)
{
	*rep = {};
	*pos = 0;
	struct rpc_reply_info ri = {};
	int error = nmp->nm_rpcclient != nullptr
	    ? rpcclnt_request(nmp->nm_rpcclient, body, bodylen, (int)procnum, td, cred, &ri)
	    : ENOTCONN;
	if (error == 0) {
		// The cursor starts at the RPC results, whose first word is the status of the whole
		// compound.
		struct nfsm_dcur c = {ri.mrep.buf, ri.mrep.len, ri.result_pos};
		uint32_t status;
		if (nfsm_u32(&status, c) != 0)
			error = EBADRPC;
		else if (status != 0)
			error = (int)status;
		else {
			// The buffer now belongs to rep and the caller must release it, which is why this path
			// returns before rpcclnt_reply_free. *pos is left at the tag, where
			// nfsm_v4dissect_compound_xx begins.
			rep->buf = ri.mrep.buf;
			rep->len = ri.mrep.len;
			*pos = c.pos;
			return 0;
		}
	}
	// Failures end here, a reply with a non-zero status among them. *rep is still empty, so the
	// caller has no buffer to release.
	rpcclnt_reply_free(&ri);
	return nfs4_errmap(error);
}

int nfs4_request(struct vnode *vp, const uint8_t *body, uint32_t bodylen, uint32_t procnum, struct thread *td,
    struct ucred *cred, struct nfsreply *rep, uint32_t *pos)
{
	int error = nfs4_request_mnt(VFSTONFS(vp->v_mount), body, bodylen, procnum, td, cred, rep, pos);
	// The server no longer knows the handle, so cached names for this vnode are dropped and later
	// lookups do not find them.
	if (error == ESTALE)
		cache_purge(vp);
	return error;
}

static struct rpc_auth nfs4_auth = {RPCAUTH_UNIX};

// Can be called again on the same mount: an existing RPC client is reused, and one created here
// stays with the mount even if a later step fails.
int nfs4_connect(struct nfsmount *nmp)
{
	if (nmp->nm_rpcclient == nullptr) {
		int error = rpcclnt_create(&nmp->nm_rpcclient);
		if (error != 0)
			return error;
	}
	int flags = 0;
	if ((nmp->nm_flags & NFSMNT_SOFT) != 0)
		flags |= RPCCLNT_SOFT;
	if ((nmp->nm_flags & NFSMNT_INT) != 0)
		flags |= RPCCLNT_INT;
	if ((nmp->nm_flags & NFSMNT_NOCONN) != 0)
		flags |= RPCCLNT_NOCONN;
	if ((nmp->nm_flags & NFSMNT_DUMBTIMR) != 0)
		flags |= RPCCLNT_DUMBTIMR;
	// One receive size serves both kinds of reply, so the larger wins: 32768 for reads and 8192
	// for directories give 32768.
	int maxread = nmp->nm_rsize > nmp->nm_readdirsize ? nmp->nm_rsize : nmp->nm_readdirsize;
	struct rpcclnt *rpc = nmp->nm_rpcclient;
	int error = rpcclnt_setup(rpc, &nfs_program, nmp->nm_addr, nmp->nm_sotype, nmp->nm_soproto, &nfs4_auth,
	    maxread, nmp->nm_wsize, flags);
	// Set between setup and connect, so that the connection starts with the mount's own limits.
	rpc->rc_deadthresh = nmp->nm_deadlimit;
	rpc->rc_timeo = nmp->nm_timeo;
	rpc->rc_retry = nmp->nm_retry;
	if (error != 0)
		return error;
	return rpcclnt_connect(rpc, curthread);
}

// The client stays attached to the mount, ready for another nfs4_connect.
void nfs4_disconnect(struct nfsmount *nmp)
{
	if (nmp->nm_rpcclient != nullptr)
		rpcclnt_disconnect(nmp->nm_rpcclient);
}

void nfs4_safedisconnect(struct nfsmount *nmp)
{
	if (nmp->nm_rpcclient != nullptr)
		rpcclnt_safedisconnect(nmp->nm_rpcclient);
}

int nfs4_nmcancelreqs(struct nfsmount *nmp)
{
	return nmp->nm_rpcclient != nullptr ? rpcclnt_cancelreqs(nmp->nm_rpcclient) : 0;
}

// rep must be null. A non-null one is logged and answered as if interrupted, without asking the
// RPC client; with no client, nothing counts as interrupted.
int nfs4_sigintr(struct nfsmount *nmp, struct nfsreq *rep, struct thread *td)
{
	if (rep != nullptr) {
		printf("nfs_sigintr: attempting to use nfsreq != NULL\n");
		return EINTR;
	}
	return nmp->nm_rpcclient != nullptr ? rpcclnt_sigintr(nmp->nm_rpcclient, nullptr, td) : 0;
}
