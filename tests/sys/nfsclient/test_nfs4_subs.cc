// The version 4 compound layer against hand-made replies: framing and
// result counts, attribute lists (empty, skipped attributes, bad lengths,
// unknown owners), handle bounds, the error table, settable attributes and
// the open owner's sequence id.
#include <initializer_list>

#include "nfsclient/nfs4.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/ktest.h"

namespace {

struct wire {
	uint8_t b[1024] = {};
	uint32_t n = 0;
	wire &u(uint32_t v)
	{
		nfsm_put32(b + n, v);
		n += 4;
		return *this;
	}
	wire &h(uint64_t v) { return u((uint32_t)(v >> 32)).u((uint32_t)v); }
	wire &raw(const uint8_t *p, uint32_t len)
	{
		memcpy(b + n, p, len);
		n += len;
		return *this;
	}
	wire &fill(uint8_t c, uint32_t len)
	{
		memset(b + n, c, len);
		n += len;
		while (n % 4 != 0)
			b[n++] = 0;
		return *this;
	}
	wire &s(const char *t) { return u((uint32_t)strlen(t)).fill(0, 0).raw((const uint8_t *)t, (uint32_t)strlen(t)).fill(0, 0); }
	nfsm_dcur cur() const { return {b, n, 0}; }
};

// An attribute list of the bitmap words and values.
wire attrs(uint32_t w0, uint32_t w1, const wire &vals, int32_t len = -1)
{
	wire a;
	a.u(2).u(w0).u(w1).u(len < 0 ? vals.n : (uint32_t)len);
	return a.raw(vals.b, vals.n);
}

} // namespace

KTEST(Nfs4Subs, CompoundResultsMustAllBeThere)
{
	// Three operations built, status 0 but only two results.
	wire r;
	r.s("tag").u(2).u(NFSV4OP_PUTROOTFH).u(0).u(NFSV4OP_LOOKUP).u(0);
	nfsm_dcur c = r.cur();
	nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	KT_EXPECT_EQ(nfsm_v4dissect_compound_xx(&cp, c), 0);
	KT_EXPECT_EQ(cp.cp_nres, 2u);
	KT_EXPECT_EQ(nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTROOTFH, 0, c), 0);
	KT_EXPECT_EQ(nfsm_v4dissect_simple_xx(&cp, NFSV4OP_LOOKUP, 0, c), 0);
	nfs4_oparg_getfh gfh;
	KT_EXPECT_EQ(nfsm_v4dissect_getfh_xx(&cp, &gfh, c), EBADRPC);

	// Another operation or a non-zero status in its place is a protocol error.
	wire w;
	w.u(NFSV4OP_LOOKUP).u(0).u(NFSV4OP_LOOKUP).u(2);
	c = w.cur();
	KT_EXPECT_EQ(nfsm_v4dissect_simple_xx(&cp, NFSV4OP_PUTFH, 0, c), EBADRPC);
	KT_EXPECT_EQ(nfsm_v4dissect_simple_xx(&cp, NFSV4OP_LOOKUP, 0, c), EBADRPC);

	// A tag longer than the reply.
	wire t;
	t.u(0xfffffffe).u(1);
	c = t.cur();
	KT_EXPECT_EQ(nfsm_v4dissect_compound_xx(&cp, c), EBADRPC);
}

KTEST(Nfs4Subs, AttributeLists)
{
	nfs4_attrs fa;
	// Bitmap length 0: nothing decoded, only the word read.
	wire z;
	z.u(0).u(0xdeadbeef);
	nfsm_dcur c = z.cur();
	KT_EXPECT_EQ(nfsm_v4dissect_attrs_xx(&fa, c), 0);
	KT_EXPECT_EQ(fa.valid, 0u);
	KT_EXPECT_EQ(c.pos, 4u);

	// Three bitmap words fail at once.
	wire three;
	three.u(3).u(0).u(0).u(0).u(0);
	c = three.cur();
	KT_EXPECT_EQ(nfsm_v4dissect_attrs_xx(&fa, c), EBADRPC);

	// space_used (45, word 1 bit 13): its 8 bytes must be counted, and
	// nothing is kept of it.
	wire used;
	used.h(12345);
	wire ok = attrs(0, 1u << 13, used);
	c = ok.cur();
	KT_EXPECT_EQ(nfsm_v4dissect_attrs_xx(&fa, c), 0);
	KT_EXPECT_EQ(fa.valid, 0u);
	wire short_len = attrs(0, 1u << 13, used, 0);
	c = short_len.cur();
	KT_EXPECT_EQ(nfsm_v4dissect_attrs_xx(&fa, c), EBADRPC);

	// An attribute the decoder does not know (acl, 12) fails the decode.
	wire acl;
	acl.u(0);
	wire unk = attrs(1u << 12, 0, acl);
	c = unk.cur();
	KT_EXPECT_EQ(nfsm_v4dissect_attrs_xx(&fa, c), EBADRPC);

	// The getattr set: type, size, fsid, fileid, mode, numlinks, owner,
	// owner_group, rawdev, atime, mtime; unknown owners are nobody.
	wire v;
	v.u(1).h(70000).h(0x100000005ull).h(7).h(0x200000003ull).u(0100644).u(2).s("alice@example.org").s("staff")
	    .u(0).u(0).h(0x1'00000010ull).u(20).h(30).u(40);
	wire ga = attrs(0x00100112, 0x0020823a, v);
	c = ga.cur();
	KT_EXPECT_EQ(nfsm_v4dissect_attrs_xx(&fa, c), 0);
	KT_EXPECT_EQ(c.pos, ga.n);
	KT_EXPECT_EQ(fa.valid, FA4_TYPE | FA4_SIZE | FA4_FSID | FA4_FILEID | FA4_MODE | FA4_NLINK | FA4_UID |
	    FA4_GID | FA4_RDEV | FA4_ATIME | FA4_MTIME);
	KT_EXPECT_EQ(fa.size, 70000u);
	KT_EXPECT_EQ(fa.fsid_minor, 7u);
	KT_EXPECT_EQ(nfs_v4fileid4_to_fileid(fa.fileid), 3u | 2u);
	KT_EXPECT_EQ(fa.mode, 0100644);
	KT_EXPECT_EQ(fa.uid, NFS4_NOBODY_ID);
	KT_EXPECT_EQ(fa.gid, NFS4_NOBODY_ID);
	KT_EXPECT_EQ(fa.atime.sec, 0x10u);   // low word of the seconds
	KT_EXPECT_EQ(fa.mtime.nsec, 40u);

	// Cut anywhere, the same list fails and never reads past its end.
	for (size_t cut = 0; cut < ga.n; cut += 4) {
		nfsm_dcur cc = {ga.b, (uint32_t)cut, 0};
		KT_EXPECT_EQ(nfsm_v4dissect_attrs_xx(&fa, cc), EBADRPC);
		KT_EXPECT_LE(cc.pos, (uint32_t)cut);
	}
	// An owner whose length runs past the reply.
	wire lo;
	lo.u(0xfffffffd);
	wire big = attrs(0, 0x10, lo, 8);
	c = big.cur();
	KT_EXPECT_EQ(nfsm_v4dissect_attrs_xx(&fa, c), EBADRPC);
}

KTEST(Nfs4Subs, HandlesAndReadlink)
{
	nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	nfs4_oparg_getfh gfh;
	for (uint32_t len : {128u, 129u}) {
		wire r;
		r.u(NFSV4OP_GETFH).u(0).u(len).fill(0xab, len);
		nfsm_dcur c = r.cur();
		KT_EXPECT_EQ(nfsm_v4dissect_getfh_xx(&cp, &gfh, c), len <= 128 ? 0 : EBADRPC);
	}
	KT_EXPECT_EQ(gfh.fh_len, 128u);
	KT_EXPECT_EQ(gfh.fh_val[127], 0xab);

	char buf[16];
	for (uint32_t len : {0u, 5u, 40u}) {
		wire r;
		r.u(NFSV4OP_READLINK).u(0).u(len).fill('x', len);
		if (len == 40)
			r.n -= 8;   // cut short
		struct iovec iov = {buf, sizeof(buf)};
		struct uio uio = {};
		uio.uio_iov = &iov;
		uio.uio_iovcnt = 1;
		uio.uio_resid = sizeof(buf);
		uio.uio_segflg = UIO_SYSSPACE;
		uio.uio_rw = UIO_READ;
		nfsm_dcur c = r.cur();
		KT_EXPECT_EQ(nfsm_v4dissect_readlink_xx(&cp, &uio, c), len == 5 ? 0 : EBADRPC);
		if (len == 5)
			KT_EXPECT_EQ(uio.uio_resid, (ssize_t)(sizeof(buf) - 5));
	}
}

KTEST(Nfs4Subs, ErrorTable)
{
	const int cases[][2] = {{10010, EAGAIN}, {10022, 10022}, {31, 31}, {70, ESTALE}, {10004, EOPNOTSUPP},
		{10029, ELOOP}, {10036, EBADRPC}, {10016, EPERM}, {ETIMEDOUT, ETIMEDOUT}, {10017, 10017}};
	for (auto &c : cases)
		KT_EXPECT_EQ(nfs4_errmap(c[0]), c[1]);
}

KTEST(Nfs4Subs, SettableAttributes)
{
	struct vattr va;
	vattr_null(&va);
	va.va_mode = 0644;
	nfsm_bcur b;
	nfsm_bstart(b, 512);
	nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	KT_EXPECT_EQ(nfsm_v4build_setattr_xx(&cp, &va, nullptr, b), 0);
	KT_EXPECT_EQ(cp.cp_nops, 1u);
	// op, 16 zero bytes of stateid, bitmap {0, 0x2}, length 4, the mode.
	KT_EXPECT_EQ(b.len, 4u + 16 + 4 + 8 + 4 + 4);
	KT_EXPECT_EQ(nfsm_be32(b.buf), NFSV4OP_SETATTR);
	for (int i = 0; i < 16; i++)
		KT_EXPECT_EQ(b.buf[4 + i], 0);
	KT_EXPECT_EQ(nfsm_be32(b.buf + 20), 2u);
	KT_EXPECT_EQ(nfsm_be32(b.buf + 24), 0u);
	KT_EXPECT_EQ(nfsm_be32(b.buf + 28), 2u);
	KT_EXPECT_EQ(nfsm_be32(b.buf + 32), 4u);
	KT_EXPECT_EQ(nfsm_be32(b.buf + 36), 0644u);
	nfsm_bfree(b);

	// An owner no one can name goes out as "nobody"; the list length counts it.
	vattr_null(&va);
	va.va_uid = 1001;
	va.va_size = 9;
	nfsm_bstart(b, 512);
	KT_EXPECT_EQ(nfsm_v4build_attrs_xx(&va, b), 0);
	KT_EXPECT_EQ(nfsm_be32(b.buf + 4), 0x10u);
	KT_EXPECT_EQ(nfsm_be32(b.buf + 8), 0x10u);
	KT_EXPECT_EQ(nfsm_be32(b.buf + 12), 8u + 4 + 8);
	KT_EXPECT_EQ(memcmp(b.buf + 16 + 8 + 4, "nobody", 6), 0);
	// And the list decodes as it was built.
	nfsm_dcur c = {b.buf, b.len, 0};
	nfs4_attrs fa;
	KT_EXPECT_EQ(nfsm_v4dissect_attrs_xx(&fa, c), 0);
	KT_EXPECT_EQ(fa.size, 9u);
	KT_EXPECT_EQ(fa.uid, NFS4_NOBODY_ID);
	nfsm_bfree(b);
}

KTEST(Nfs4Subs, SequenceIdAdvancesOncePerCompound)
{
	nfs4_lowner lo = {5, 0};
	nfs4_openstate os = {};
	os.owner = &lo;
	nfs4_oparg_open op = {};
	op.os = &os;
	op.cname = "f";
	op.cnamelen = 1;
	nfsm_bcur b;
	nfsm_bstart(b, 512);
	nfs4_callrec cp;
	nfs_v4initcompound(&cp);
	KT_EXPECT_EQ(nfsm_v4build_compound_xx(&cp, "t", b), 0);
	nfsm_v4build_simple_xx(&cp, NFSV4OP_PUTROOTFH, b);
	KT_EXPECT_EQ(nfsm_v4build_open_xx(&cp, &op, b), 0);
	nfsm_v4build_finalize_xx(&cp, b);
	KT_EXPECT_EQ(cp.cp_seqidx, 1u);
	KT_EXPECT_EQ(nfsm_be32(b.buf + cp.cp_nopsp), 2u);
	// A failed compound (no results): no advance.
	KT_EXPECT_EQ(nfs_v4postop(&cp, EIO), EIO);
	KT_EXPECT_EQ(lo.seqid, 5u);
	// OPEN the last processed with a state error: no advance; another error: advance.
	cp.cp_nres = 2;
	nfs_v4postop(&cp, (int)NFSERR_BAD_SEQID);
	KT_EXPECT_EQ(lo.seqid, 5u);
	nfs_v4postop(&cp, 0);
	KT_EXPECT_EQ(lo.seqid, 6u);
	// Processed and followed by more results.
	cp.cp_nres = 3;
	nfs_v4postop(&cp, 0);
	KT_EXPECT_EQ(lo.seqid, 7u);
	nfsm_bfree(b);

	// An OPEN granting a delegation is refused, the stateid already taken.
	wire r;
	r.u(NFSV4OP_OPEN).u(0);
	for (int i = 0; i < 4; i++)
		r.u(0x11111111u * (i + 1));
	r.u(1).h(1).h(2).u(0).u(1).u(0).u(1);
	nfsm_dcur c = r.cur();
	KT_EXPECT_EQ(nfsm_v4dissect_open_xx(&cp, &op, c), EOPNOTSUPP);
	KT_EXPECT_EQ(os.stateid[0], 0x11);
	// An attrset of three words is refused.
	wire r3;
	r3.u(NFSV4OP_OPEN).u(0).u(0).u(0).u(0).u(0).u(1).h(1).h(2).u(0).u(3).u(0).u(0).u(0).u(0);
	c = r3.cur();
	KT_EXPECT_EQ(nfsm_v4dissect_open_xx(&cp, &op, c), EBADRPC);
}
