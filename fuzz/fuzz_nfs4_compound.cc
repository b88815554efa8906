// Version 4 compound replies: each input is a reply body (after the
// compound status) read as the header and then the results of a compound
// whose operations the input's first bytes choose, each with its own
// dissector, the way the vnode operations read theirs. Each result must
// come back as 0 or an errno a damaged reply gives, the cursor never past
// the reply, a handle at most 128 bytes, a read no longer than asked and
// only known attribute bits marked valid; a crash, a sanitizer report or a
// panic is a finding.
//
// Input: [1 byte: operation count n, low 3 bits + 1][n bytes: operation
//        choices, the low 4 bits the dissector (14 a READDIR result)][the
//        reply].
#include "nfsclient/nfs4.h"

#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

void fz_check(bool ok, const char *what)
{
	if (!ok)
		panic("fuzz_nfs4_compound: %s", what);
}

constexpr uint32_t fz_known = 0x007fffff;

int fz_one(nfs4_callrec *cp, uint8_t choice, nfsm_dcur &c)
{
	static uint8_t data[8192];
	struct iovec iov = {data, sizeof(data)};
	struct uio uio = {};
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_resid = (int32_t)(choice & 0x80 ? 64 : sizeof(data));
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = UIO_READ;
	nfs4_lowner lo = {0, 0};
	nfs4_openstate os = {};
	os.owner = &lo;
	int error;
	switch (choice % 16) {
	case 0: {
		nfs4_oparg_getattr ga = {&nfsv4_getattrbm, {}};
		error = nfsm_v4dissect_getattr_xx(cp, &ga, c);
		fz_check((ga.fa.valid & ~fz_known) == 0, "unknown valid bits");
		break;
	}
	case 1: {
		nfs4_oparg_getfh gfh = {};
		error = nfsm_v4dissect_getfh_xx(cp, &gfh, c);
		fz_check(gfh.fh_len <= NFSX_V4FHMAX, "handle too long");
		break;
	}
	case 2: {
		nfs4_oparg_access acc = {};
		error = nfsm_v4dissect_access_xx(cp, &acc, c);
		break;
	}
	case 3: {
		nfs4_oparg_setclientid s = {};
		error = nfsm_v4dissect_setclientid_xx(cp, &s, c);
		break;
	}
	case 4: {
		nfs4_oparg_open op = {};
		op.os = &os;
		error = nfsm_v4dissect_open_xx(cp, &op, c);
		break;
	}
	case 5: {
		nfs4_oparg_open op = {};
		op.os = &os;
		error = nfsm_v4dissect_open_confirm_xx(cp, &op, c);
		break;
	}
	case 6:
		error = nfsm_v4dissect_close_xx(cp, &os, c);
		break;
	case 7:
		error = nfsm_v4dissect_setattr_xx(cp, c);
		break;
	case 8:
		error = nfsm_v4dissect_create_xx(cp, c);
		break;
	case 9: {
		nfs4_oparg_read r = {};
		r.os = &os;
		r.maxcnt = (uint32_t)uio.uio_resid;
		r.uiop = &uio;
		int32_t before = uio.uio_resid;
		error = nfsm_v4dissect_read_xx(cp, &r, c);
		fz_check(before - uio.uio_resid <= (int32_t)r.maxcnt, "read more than asked");
		break;
	}
	case 10: {
		nfs4_oparg_write w = {};
		error = nfsm_v4dissect_write_xx(cp, &w, c);
		break;
	}
	case 11: {
		nfs4_oparg_commit cm = {};
		error = nfsm_v4dissect_commit_xx(cp, &cm, c);
		break;
	}
	case 12:
		error = nfsm_v4dissect_readlink_xx(cp, &uio, c);
		break;
	case 13: {
		nfs4_attrs fa;
		error = nfsm_v4dissect_attrs_xx(&fa, c);
		fz_check((fa.valid & ~fz_known) == 0, "unknown valid bits");
		break;
	}
	case 14: {
		// A READDIR result: verifier, then entries while one follows, then eof.
		uint8_t verf[NFSX_V4VERF];
		uint32_t follows = 0, eof;
		error = nfsm_dissectf_xx(c, "ou", NFSX_V4VERF, verf, &follows);
		for (int n = 0; error == 0 && follows != 0; n++) {
			uint64_t cookie;
			const uint8_t *name;
			uint32_t namlen;
			nfs4_attrs fa;
			error = nfsm_v4dissect_dirent_xx(c, &cookie, &name, &namlen, &fa);
			if (error == 0) {
				fz_check(namlen >= 1 && namlen <= NFS_MAXNAMLEN, "name length");
				fz_check(name >= c.b && name + namlen <= c.b + c.len, "name outside the reply");
				fz_check((fa.valid & ~fz_known) == 0, "unknown valid bits");
				error = nfsm_u32(&follows, c);
			}
		}
		if (error == 0)
			error = nfsm_u32(&eof, c);
		break;
	}
	default:
		error = nfsm_v4dissect_simple_xx(cp, NFSV4OP_PUTFH, choice >> 4, c);
		break;
	}
	fz_check(error == 0 || error == EBADRPC || error == EOPNOTSUPP || error == EFBIG, "unexpected error");
	fz_check(c.pos <= c.len, "cursor past the reply");
	return error;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint32_t n = (data[0] & 7) + 1;
	if (size < 1 + n)
		return 0;
	const uint8_t *ops = data + 1;
	nfsm_dcur c = {data + 1 + n, (uint32_t)(size - 1 - n), 0};
	nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	if (nfsm_v4dissect_compound_xx(&cp, c) != 0)
		return 0;
	fz_check(c.pos <= c.len, "header past the reply");
	for (uint32_t i = 0; i < n; i++)
		if (fz_one(&cp, ops[i], c) != 0)
			break;
	return 0;
}
