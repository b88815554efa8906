// Mbuf chain operations, checked byte by byte against a flat reference:
// copies with shared storage, splits, pull-ups, defragmentation, prepends,
// trims, appends, the release of caller storage and the pending-free queue.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"

using mbt::build;
using mbt::count;
using mbt::same;
using mbt::seg;

namespace {

// Layouts: small internal pieces, a cluster in the middle, clusters only.
const seg small_chain[] = { { 'p', 40, 0 }, { 'p', 100, 10 }, { 'p', 232, 0 }, { 'p', 7, 0 }, { 'p', 60, 30 } };
// Segment starts fall at offsets 0, 150, 1650, 1850 and 3898. The ranges and split points used on
// this chain are picked around those boundaries, so changing a length here shifts what the cases
// below cover.
const seg mixed_chain[] = { { 'p', 150, 20 }, { 'c', 1500, 100 }, { 'p', 200, 0 }, { 'c', 2048, 0 }, { 'p', 1, 0 } };
const seg cluster_chain[] = { { 'c', 2048, 0 }, { 'c', 1000, 48 }, { 'c', 700, 0 } };

// The len field must equal the sum of the segment lengths, since the tests compare against it
// rather than adding it up: 40 + 100 + 232 + 7 + 60 = 439 for the small chain.
struct layout {
	const char *name;
	const seg *segs;
	int nsegs;
	int len;
};
const layout layouts[] = {
	{ "small", small_chain, 5, 439 },
	{ "mixed", mixed_chain, 5, 3899 },
	{ "clusters", cluster_chain, 3, 3748 },
};

KTEST(MbufChain, LengthAndPointers)
{
	for (auto &l : layouts) {
		struct mbuf *m = build(l.segs, l.nsegs), *last;
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(m_length(m, &last), l.len);
		KT_EXPECT_TRUE(last->m_next == nullptr);
		// Wiping the header length forces m_fixhdr to recount the chain; a stale but correct value
		// would hide a failure to do so.
		m->m_pkthdr.len = 0;
		KT_EXPECT_EQ(m_fixhdr(m), l.len);
		KT_EXPECT_EQ(m->m_pkthdr.len, l.len);
		int off = -1;
		// An offset equal to the total length is still valid and names the end of the last mbuf.
		// One byte further, or a negative offset, gives null.
		struct mbuf *p = m_getptr(m, l.len, &off);
		KT_EXPECT_TRUE(p == last);
		KT_EXPECT_EQ(off, last->m_len);
		KT_EXPECT_TRUE(m_getptr(m, l.len + 1, &off) == nullptr);
		KT_EXPECT_TRUE(m_getptr(m, -1, &off) == nullptr);
		// An offset on a boundary resolves to the start of the following mbuf, not to the end of
		// the one before. For the small chain, 40 gives the second mbuf with offset 0 and 39 stays
		// in the first.
		p = m_getptr(m, l.segs[0].len, &off);
		KT_EXPECT_TRUE(p == m->m_next);
		KT_EXPECT_EQ(off, 0);
		p = m_getptr(m, l.segs[0].len - 1, &off);
		KT_EXPECT_TRUE(p == m);
		KT_EXPECT_EQ(off, l.segs[0].len - 1);
		m_freem(m);
	}
}

KTEST(MbufChain, CopyDataAndApply)
{
	static uint8_t buf[mbt::REF_SIZE];
	struct mbuf *m = build(mixed_chain, 5);
	// 149 for 2 bytes straddles the first boundary, and 150 for 1500 is exactly the first cluster.
	// 1649 for 250 takes 1 byte of that cluster, all 200 of the next mbuf and 49 of the second
	// cluster. The last entry copies nothing at the very end.
	const struct {
		int off, len;
	} ranges[] = { { 0, 3899 }, { 0, 1 }, { 149, 2 }, { 150, 1500 }, { 1649, 250 }, { 3898, 1 }, { 3899, 0 } };
	for (auto &r : ranges) {
		// Cleared for each range, so bytes left by the previous copy cannot pass for this one.
		memset(buf, 0, sizeof(buf));
		m_copydata(m, r.off, r.len, buf);
		bool ok = true;
		for (int i = 0; i < r.len; i++)
			ok = ok && buf[i] == mbt::ref_byte(r.off + i);
		KT_EXPECT_TRUE(ok);
		KT_EXPECT_EQ(m_copydata_nopanic(m, r.off, r.len, buf), 0);
	}
	// 3000 + 900 = 3900 is one byte past the end. This variant reports bad ranges by returning 1,
	// and negative offsets or lengths count as bad too.
	KT_EXPECT_EQ(m_copydata_nopanic(m, 3000, 900, buf), 1);
	KT_EXPECT_EQ(m_copydata_nopanic(m, -1, 1, buf), 1);
	KT_EXPECT_EQ(m_copydata_nopanic(m, 0, -1, buf), 1);

	// Apply sees each contiguous piece once and stops at a non-zero result.
	struct acc {
		// A stop_after of 0 means run to the end; otherwise the callback ends the walk on that
		// piece.
		int pieces, bytes, stop_after;
		uint32_t sum;
	} a = { 0, 0, 0, 0 };
	auto f = [](void *arg, void *data, u_int len) -> int {
		struct acc *a = (struct acc *)arg;
		a->pieces++;
		a->bytes += (int)len;
		for (u_int i = 0; i < len; i++)
			a->sum += ((uint8_t *)data)[i];
		// The value 99 has no meaning of its own; it must come back unchanged as the result of
		// m_apply.
		return a->stop_after != 0 && a->pieces == a->stop_after ? 99 : 0;
	};
	uint32_t want = 0;
	for (int i = 100; i < 2000; i++)
		want += mbt::ref_byte(i);
	KT_EXPECT_EQ(m_apply(m, 100, 1900, f, &a), 0);
	// The range 100 to 1999 takes 50 bytes of the first mbuf, 1500 of the cluster, 200 of the
	// third and 150 of the fourth: four pieces, 1900 bytes.
	KT_EXPECT_EQ(a.pieces, 4);
	KT_EXPECT_EQ(a.bytes, 1900);
	KT_EXPECT_EQ(a.sum, want);
	a = { 0, 0, 2, 0 };
	KT_EXPECT_EQ(m_apply(m, 100, 1900, f, &a), 99);
	KT_EXPECT_EQ(a.pieces, 2);
	m_freem(m);
}

KTEST(MbufChain, CopyRanges)
{
	const struct {
		int off, len;
	} ranges[] = { { 0, M_COPYALL }, { 0, 10 }, { 10, 100 }, { 139, M_COPYALL }, { 150, 1500 }, { 1000, 2000 },
		{ 3898, M_COPYALL }, { 200, 1 } };
	for (auto &l : layouts) {
		struct mbuf *m = build(l.segs, l.nsegs);
		for (auto &r : ranges) {
			// Ranges that do not fit a layout are skipped, so one table serves all three.
			// M_COPYALL is a marker and not a length, hence its own test. The small chain, for
			// example, skips 150 for 1500 because 1650 is more than 439.
			if (r.off >= l.len || (r.len != M_COPYALL && r.off + r.len > l.len))
				continue;
			struct mbuf *n = m_copym(m, r.off, r.len, M_WAITOK);
			int want = r.len == M_COPYALL ? l.len - r.off : r.len;
			KT_ASSERT_TRUE(n != nullptr);
			KT_EXPECT_TRUE(same(n, r.off, want));
			// A copy gets a packet header only when it starts at offset 0, which is why the header
			// length is checked just in that case.
			KT_EXPECT_EQ((n->m_flags & M_PKTHDR) != 0, r.off == 0);
			if (r.off == 0)
				KT_EXPECT_EQ(n->m_pkthdr.len, want);
			m_freem(n);
		}
		KT_EXPECT_TRUE(same(m, 0, l.len));
		m_freem(m);
	}
}

KTEST(MbufChain, SharedClusterCounts)
{
	uint32_t cl0 = mbstat.m_mclusts;
	struct mbuf *m = build(cluster_chain, 3);
	struct mbuf *c1 = m->m_next;
	// A cluster with one holder has no counter yet. The first copy creates it, and it then starts
	// at 2 for the source and the copy.
	KT_EXPECT_TRUE(c1->m_ext.ref_cnt == nullptr);
	KT_EXPECT_TRUE(m_writable(c1));
	struct mbuf *a = m_copym(m, 0, M_COPYALL, M_WAITOK);
	KT_ASSERT_TRUE(c1->m_ext.ref_cnt != nullptr);
	KT_EXPECT_EQ(*c1->m_ext.ref_cnt, 2u);
	KT_EXPECT_FALSE(m_writable(c1));
	// The cluster has 48 bytes free in front and 1000 behind, but a shared one must report no room
	// at either end, or a writer would change bytes the other holder can see.
	KT_EXPECT_EQ(m_trailingspace(c1), 0);
	KT_EXPECT_EQ(m_leadingspace(c1), 0);
	KT_EXPECT_TRUE(a->m_next->m_ext.ref_cnt.get() == c1->m_ext.ref_cnt.get());
	KT_EXPECT_EQ(a->m_next->m_data.get(), c1->m_data.get());
	struct mbuf *b = m_copypacket(m, M_WAITOK);
	KT_EXPECT_EQ(*c1->m_ext.ref_cnt, 3u);
	KT_EXPECT_TRUE(same(b, 0, 3748));
	KT_EXPECT_EQ(b->m_data.get(), m->m_data.get());
	// Three chains now refer to the data, yet the cluster count rose by just the three that build
	// took: sharing allocates mbufs, not storage.
	KT_EXPECT_EQ(mbstat.m_mclusts, cl0 + 3);
	m_freem(a);
	KT_EXPECT_EQ(*c1->m_ext.ref_cnt, 2u);
	// Freeing the original while a copy lives must not take the storage with it. The remaining
	// holder sees a count of 1 and may write again.
	m_freem(m);
	KT_EXPECT_EQ(*b->m_next->m_ext.ref_cnt, 1u);
	KT_EXPECT_EQ(mbstat.m_mclusts, cl0 + 3);
	KT_EXPECT_TRUE(same(b, 0, 3748));
	KT_EXPECT_TRUE(m_writable(b->m_next));
	m_freem(b);
	KT_EXPECT_EQ(mbstat.m_mclusts, cl0);
}

KTEST(MbufChain, DeepCopyIsPrivate)
{
	for (auto &l : layouts) {
		struct mbuf *m = build(l.segs, l.nsegs);
		struct mbuf *d = m_dup(m, M_WAITOK);
		KT_ASSERT_TRUE(d != nullptr);
		KT_EXPECT_TRUE(same(d, 0, l.len));
		KT_EXPECT_EQ(d->m_pkthdr.len, l.len);
		for (struct mbuf *p = d; p != nullptr; p = p->m_next)
			KT_EXPECT_TRUE(m_writable(p));
		// The source must not have gained a counter either, which would show that the duplicate
		// shared a cluster instead of copying it.
		for (struct mbuf *p = m; p != nullptr; p = p->m_next)
			KT_EXPECT_TRUE(p->m_ext.ref_cnt == nullptr || !(p->m_flags & M_EXT));
		// Every new mbuf is filled before the next: at most one is not full.
		int partial = 0;
		// A full mbuf has no trailing space, so counting those with some left finds the unfilled
		// ones.
		for (struct mbuf *p = d; p != nullptr; p = p->m_next)
			if (m_trailingspace(p) != 0)
				partial++;
		KT_EXPECT_LE(partial, 1);
		m_freem(d);
		m_freem(m);
	}
}

KTEST(MbufChain, Split)
{
	// Segment boundaries lie at 40, 140, 372, 379 and 439. The points hit each boundary and the
	// offsets beside it, plus both ends of the chain.
	const int points[] = { 0, 1, 39, 40, 41, 139, 140, 141, 300, 371, 372, 378, 379, 438, 439 };
	for (int at : points) {
		struct mbuf *m = build(small_chain, 5);
		// A recognisable value in the header, to show that the new tail receives the other header
		// fields and not just a length.
		m->m_pkthdr.rcvidx = 12;
		struct mbuf *t = m_split(m, at, M_WAITOK);
		KT_ASSERT_TRUE(t != nullptr);
		KT_EXPECT_TRUE(same(m, 0, at));
		// At 439 the tail is empty but still a real packet with a header and length 0, not null.
		KT_EXPECT_TRUE(same(t, at, 439 - at));
		KT_EXPECT_EQ(m->m_pkthdr.len, at);
		KT_EXPECT_TRUE(t->m_flags & M_PKTHDR);
		KT_EXPECT_EQ(t->m_pkthdr.len, 439 - at);
		KT_EXPECT_EQ(t->m_pkthdr.rcvidx, 12u);
		m_freem(m);
		m_freem(t);
	}
	// Inside a cluster the tail shares it.
	struct mbuf *m = build(mixed_chain, 5);
	// The cluster starts at 150, so the cut falls 850 bytes into it and 650 of its bytes move to
	// the tail. Both sides then hold the same storage, giving a count of 2.
	struct mbuf *t = m_split(m, 1000, M_WAITOK);
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_TRUE(t->m_flags & M_EXT);
	KT_EXPECT_EQ(*t->m_ext.ref_cnt, 2u);
	KT_EXPECT_TRUE(same(m, 0, 1000));
	KT_EXPECT_TRUE(same(t, 1000, 2899));
	// The tail goes first, to show that the head's bytes survive the loss of the other holder.
	m_freem(t);
	KT_EXPECT_TRUE(same(m, 0, 1000));
	m_freem(m);
	// Without a header a split at a boundary only cuts the chain.
	m = build(small_chain, 5, false);
	struct mbuf *second = m->m_next;
	// With no header to create for the tail, the existing second mbuf is returned as it stands.
	t = m_split(m, 40, M_WAITOK);
	KT_EXPECT_TRUE(t == second);
	KT_EXPECT_TRUE(m->m_next == nullptr);
	m_freem(t);
	m_freem(m);
	// A chain shorter than the point has no tail.
	m = build(small_chain, 5);
	// One byte past the 439 available. A failed split leaves the chain whole and still owned by
	// the caller, unlike a failed pull-up.
	KT_EXPECT_TRUE(m_split(m, 440, M_WAITOK) == nullptr);
	KT_EXPECT_TRUE(same(m, 0, 439));
	KT_EXPECT_EQ(m->m_pkthdr.len, 439);
	m_freem(m);
}

KTEST(MbufChain, Pullup)
{
	// 40 and 41 lie on either side of the first mbuf's own length, and 196 and 197 on either side
	// of what a header mbuf can hold. 439 is the entire chain.
	const int lens[] = { 1, 40, 41, 100, 196, 197, 200, 439 };
	for (int len : lens) {
		struct mbuf *m = build(small_chain, 5);
		// m_pullup takes over the chain and may return a different first mbuf, so the old pointer
		// must be replaced by the result.
		m = m_pullup(m, len);
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_GE(m->m_len, len);
		KT_EXPECT_TRUE(same(m, 0, 439));
		KT_EXPECT_EQ(m->m_pkthdr.len, 439);
		KT_EXPECT_TRUE(m->m_flags & M_PKTHDR);
		// From MINCLSIZE up the bytes cannot be gathered in a plain header mbuf, so the new first
		// mbuf must carry a cluster.
		KT_EXPECT_EQ((m->m_flags & M_EXT) != 0, len >= MINCLSIZE);
		m_freem(m);
	}
	uint32_t mpfail = mbstat.m_mpfail, mpclfail = mbstat.m_mpclfail;
	// Taken before any chain is built, so that one leaked by a failing call shows up as a
	// difference.
	uint32_t mb0 = mbstat.m_mbufs;
	struct mbuf *m = build(small_chain, 5);
	// Three separate ways to fail: 2049 is more than a cluster holds; 440 fits a cluster but the
	// chain ends at 439; 150 fits a plain mbuf but the chain has 140 bytes. The second has its own
	// counter, the other two share m_mpfail.
	KT_EXPECT_TRUE(m_pullup(m, 2049) == nullptr);
	KT_EXPECT_EQ(mbstat.m_mpfail, mpfail + 1);
	m = build(small_chain, 5);
	KT_EXPECT_TRUE(m_pullup(m, 440) == nullptr);
	KT_EXPECT_EQ(mbstat.m_mpclfail, mpclfail + 1);
	m = build(small_chain, 2);
	KT_EXPECT_TRUE(m_pullup(m, 150) == nullptr);
	KT_EXPECT_EQ(mbstat.m_mpfail, mpfail + 2);
	// Failures free the chain.
	KT_EXPECT_EQ(mbstat.m_mbufs, mb0);

	// A copy-up leaves room in front.
	m = build(small_chain, 5);
	m = m_copyup(m, 100, 16);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ(m_leadingspace(m), 16);
	KT_EXPECT_GE(m->m_len, 100);
	KT_EXPECT_TRUE(same(m, 0, 439));
	m_freem(m);
	uint32_t msfail = MSFail;
	m = build(small_chain, 5);
	// 190 + 16 = 206 does not fit in the 196 bytes of a header mbuf, whereas 100 + 16 above does.
	// The chain is freed here as well.
	KT_EXPECT_TRUE(m_copyup(m, 190, 16) == nullptr);
	KT_EXPECT_EQ(MSFail, msfail + 1);
	KT_EXPECT_EQ(mbstat.m_mbufs, mb0);
}

KTEST(MbufChain, DefragAndCollapse)
{
	for (auto &l : layouts) {
		struct mbuf *m = build(l.segs, l.nsegs);
		m->m_pkthdr.rcvidx = 5;
		struct mbuf *d = m_defrag(m, M_WAITOK);
		KT_ASSERT_TRUE(d != nullptr);
		KT_EXPECT_TRUE(same(d, 0, l.len));
		KT_EXPECT_EQ(d->m_pkthdr.len, l.len);
		KT_EXPECT_EQ(d->m_pkthdr.rcvidx, 5u);
		// The bound is the length in whole clusters, rounded up: 439 gives 1, while 3899 and 3748
		// both give 2.
		KT_EXPECT_LE(count(d), (l.len + MCLBYTES - 1) / MCLBYTES);
		// On success the result replaces the source chain, so this one call releases everything.
		m_freem(d);
	}
	struct mbuf *np = build(small_chain, 5, false);
	// A chain without a packet header is handed back untouched, and the caller still owns it.
	KT_EXPECT_TRUE(m_defrag(np, M_WAITOK) == np);
	m_freem(np);

	const struct {
		int maxfrags, want;
	} cases[] = { { 5, 5 }, { 4, 4 }, { 3, 3 }, { 2, 2 } };
	for (auto &c : cases) {
		struct mbuf *m = build(small_chain, 5);
		// Collapsing works in place and keeps the head. The chain starts with five mbufs, so a
		// limit of 5 needs no work and each lower one forces more merging.
		struct mbuf *r = m_collapse(m, M_WAITOK, c.maxfrags);
		KT_ASSERT_TRUE(r == m);
		KT_EXPECT_LE(count(r), c.want);
		KT_EXPECT_TRUE(same(r, 0, 439));
		m_freem(r);
	}
	// A full first mbuf and more than a cluster behind it cannot become one.
	const seg full_first[] = { { 'p', 196, 0 }, { 'p', 232, 0 }, { 'c', 1000, 0 }, { 'c', 1000, 0 } };
	struct mbuf *m = build(full_first, 4);
	// The first mbuf has no room, and the 2232 bytes behind it exceed one 2048-byte cluster.
	// Failure leaves the chain with the caller, so it is checked and freed here.
	KT_EXPECT_TRUE(m_collapse(m, M_WAITOK, 1) == nullptr);
	KT_EXPECT_TRUE(same(m, 0, 2428));
	m_freem(m);
}

KTEST(MbufChain, PrependAppendCopyback)
{
	struct mbuf *m = build(small_chain, 5);
	m->m_pkthdr.rcvidx = 3;
	struct mbuf *first = m;
	// The new mbuf takes over the header, flag included, and the old first mbuf becomes an
	// ordinary one.
	m = m_prepend(m, 14, M_WAITOK);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_TRUE(m->m_next == first);
	KT_EXPECT_TRUE(m->m_flags & M_PKTHDR);
	KT_EXPECT_FALSE(first->m_flags & M_PKTHDR);
	KT_EXPECT_EQ(m->m_pkthdr.rcvidx, 3u);
	KT_EXPECT_EQ(m->m_len, 14);
	// The bytes go as far back as 4-byte alignment allows, keeping room for further prepends: 196
	// - 14 = 182, rounded down to 180.
	KT_EXPECT_EQ(m->m_data - m->m_pktdat, (MHLEN - 14) & ~3);
	// m_prepend leaves the packet length alone. It is raised by hand so that trimming the same 14
	// bytes brings it back to 439.
	m->m_pkthdr.len += 14;
	m_adj(m, 14);
	KT_EXPECT_TRUE(same(m, 0, 439));
	m_freem(m);

	// Appending fills the trailing space, then adds mbufs.
	static uint8_t src[mbt::REF_SIZE];
	mbt::ref_fill(src, 2000);
	m = build(small_chain, 5);
	// The last mbuf has 232 - 30 - 60 = 142 bytes free. Those are used first, and the other 1419
	// of the 1561 bytes need new mbufs.
	KT_EXPECT_EQ(m_append(m, 2000 - 439, src + 439), 1);
	KT_EXPECT_EQ(m->m_pkthdr.len, 2000);
	KT_EXPECT_TRUE(same(m, 0, 2000));
	m_freem(m);

	// Writing past the end grows the chain with zeroes in between.
	m = build(small_chain, 2);
	// The chain ends at 140, so bytes 140 to 499 must be created as zeroes before the 300 bytes
	// land at 500. The length becomes 800.
	m_copyback(m, 500, 300, src + 500);
	KT_EXPECT_EQ(m->m_pkthdr.len, 800);
	KT_EXPECT_EQ(m_length(m, nullptr), 800);
	static uint8_t got[1000];
	m_copydata(m, 0, 800, got);
	bool ok = true;
	for (int i = 0; i < 800; i++)
		ok = ok && got[i] == (i < 140 || i >= 500 ? mbt::ref_byte(i) : 0);
	KT_EXPECT_TRUE(ok);
	// Overwriting inside keeps the length.
	m_copyback(m, 10, 100, src + 10);
	KT_EXPECT_EQ(m->m_pkthdr.len, 800);
	m_freem(m);

	// Empty storage for a length: clusters, then the remainder.
	const struct {
		int len, clusters, plain;
	} getm[] = { { 100, 0, 1 }, { 197, 0, 1 }, { 198, 1, 0 }, { 2048, 1, 0 }, { 4096 + 300, 3, 0 }, { 4096 + 50, 2, 1 } };
	for (auto &g : getm) {
		struct mbuf *head = m_gethdr(M_WAITOK, MT_DATA);
		struct mbuf *n = m_getm(head, g.len, M_WAITOK, MT_DATA);
		KT_ASSERT_TRUE(n != nullptr);
		// The new mbufs are linked behind the given head and the first of them is returned. The
		// head's own space is not counted, and freeing the head frees them all.
		KT_EXPECT_TRUE(head->m_next == n);
		int cl = 0, pl = 0, room = 0;
		for (struct mbuf *p = n; p != nullptr; p = p->m_next) {
			(p->m_flags & M_EXT ? cl : pl)++;
			KT_EXPECT_EQ(p->m_len, 0);
			room += m_trailingspace(p);
		}
		KT_EXPECT_EQ(cl, g.clusters);
		KT_EXPECT_EQ(pl, g.plain);
		KT_EXPECT_GE(room, g.len);
		m_freem(head);
	}
}

KTEST(MbufChain, Adjust)
{
	// Positive counts trim the front, negative ones the tail, and an excess is clamped to an empty
	// chain. 141 empties the first two mbufs and takes 1 byte of the third; -61 removes the last
	// 60 bytes and 1 of the 7 before them.
	const struct {
		int by, len, first_len;
	} cases[] = {
		{ 0, 439, 40 }, { 10, 429, 30 }, { 40, 399, 0 }, { 141, 298, 0 }, { 439, 0, 0 }, { 1000, 0, 0 },
		{ -1, 438, 40 }, { -60, 379, 40 }, { -61, 378, 40 }, { -400, 39, 39 }, { -439, 0, 0 }, { -1000, 0, 0 },
	};
	for (auto &c : cases) {
		struct mbuf *m = build(small_chain, 5);
		m_adj(m, c.by);
		KT_EXPECT_EQ(m->m_pkthdr.len, c.len);
		KT_EXPECT_EQ(m_length(m, nullptr), c.len);
		KT_EXPECT_EQ(m->m_len, c.first_len);
		// A front trim moves the start of the expected bytes, capped at 439; a tail trim leaves it
		// at 0.
		KT_EXPECT_TRUE(same(m, c.by > 0 ? imin(c.by, 439) : 0, c.len));
		// Mbufs emptied from the front stay linked with length 0, so code that walks a trimmed
		// chain has to accept them.
		if (c.by > 0)
			KT_EXPECT_EQ(count(m), 5);
		m_freem(m);
	}
}

KTEST(MbufChain, CatUnshareAlign)
{
	struct mbuf *a = build(small_chain, 1);
	struct mbuf *b = m_get(M_WAITOK, MT_DATA);
	b->m_len = 20;
	for (int i = 0; i < 20; i++)
		b->m_data[i] = (char)mbt::ref_byte(40 + i);
	// The 20 bytes fit behind the first 40, so they are copied in and b is freed; it must not be
	// used afterwards.
	m_cat(a, b);
	KT_EXPECT_EQ(count(a), 1);
	KT_EXPECT_EQ(a->m_len, 60);
	// m_cat does not maintain the packet length, which is left to the caller.
	a->m_pkthdr.len = 60;
	KT_EXPECT_TRUE(same(a, 0, 60));
	m_freem(a);

	// Shared clusters become private, and the bytes stay.
	struct mbuf *m = build(mixed_chain, 5);
	struct mbuf *c = m_copym(m, 0, M_COPYALL, M_WAITOK);
	// m_unshare consumes the chain it is given, so the result takes the place of c. The source's
	// count then falls back to 1.
	c = m_unshare(c, M_WAITOK);
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_TRUE(same(c, 0, 3899));
	for (struct mbuf *p = c; p != nullptr; p = p->m_next)
		KT_EXPECT_TRUE(m_writable(p));
	KT_EXPECT_EQ(c->m_pkthdr.len, 3899);
	KT_EXPECT_EQ(*m->m_next->m_ext.ref_cnt, 1u);
	m_freem(c);
	KT_EXPECT_TRUE(same(m, 0, 3899));
	m_freem(m);

	// The offset is the capacity less the length, rounded down to 4: 232 - 10 = 222 gives 220, and
	// 196 - 13 = 183 gives 180. A length above the capacity leaves the data at the start.
	const struct {
		uint32_t flags;
		int len, off;
	} aligns[] = { { 0, 10, 220 }, { 0, 232, 0 }, { M_PKTHDR, 10, 184 }, { M_PKTHDR, 13, 180 }, { 0, 300, 0 } };
	for (auto &al : aligns) {
		struct mbuf *n = m_get_flags(M_WAITOK, MT_DATA, (int)al.flags);
		m_align(n, al.len);
		KT_EXPECT_EQ(n->m_data - m_storage(n), al.off);
		m_free(n);
	}
}

KTEST(MbufChain, DeviceAndUserData)
{
	static char dev[mbt::REF_SIZE];
	for (int i = 0; i < 5000; i++)
		dev[i] = (char)mbt::ref_byte(i);
	// 196 bytes already need two mbufs, while 197 move to one cluster. With an offset of 2 the
	// first cluster holds 2046 of the 3000 bytes and a second mbuf the other 954.
	const struct {
		int total, off, mbufs;
	} cases[] = { { 60, 0, 1 }, { 180, 0, 1 }, { 196, 0, 2 }, { 197, 0, 1 }, { 3000, 2, 2 }, { 100, 96, 2 },
		{ 6, 190, 1 } };
	for (auto &c : cases) {
		struct mbuf *m = m_devget(dev, c.total, c.off, 44, nullptr);
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(m->m_pkthdr.len, c.total);
		KT_EXPECT_EQ(m->m_pkthdr.rcvidx, 44u);
		KT_EXPECT_TRUE(same(m, 0, c.total));
		KT_EXPECT_EQ(count(m), c.mbufs);
		// No empty mbuf may be produced, even for 6 bytes at offset 190, which end exactly at the
		// 196 a header mbuf can hold.
		for (struct mbuf *p = m; p != nullptr; p = p->m_next)
			KT_EXPECT_GE(p->m_len, 1);
		m_freem(m);
	}
	KT_EXPECT_TRUE(m_devget(dev, 0, 0, 0, nullptr) == nullptr);
	KT_EXPECT_TRUE(m_devget(dev, 10, 197, 0, nullptr) == nullptr);
	// Static, so that the lambda needs no capture and still converts to a plain function pointer.
	static int copies;
	auto copyfn = [](char *from, void *to, u_int len) {
		copies++;
		bcopy(from, to, len);
	};
	struct mbuf *m = m_devget(dev, 2500, 0, 1, copyfn);
	// One call for each mbuf filled: 2048 bytes, then 452.
	KT_EXPECT_EQ(copies, 2);
	KT_EXPECT_TRUE(same(m, 0, 2500));
	m_freem(m);

	// From an I/O description in kernel space.
	const struct {
		// A len of 0 takes the whole request. With 2100 bytes and 16 in front, the first cluster
		// holds 2032 and the second mbuf 68.
		int resid, len, align, mbufs;
	} uios[] = { { 100, 0, 0, 1 }, { 100, 40, 8, 1 }, { 190, 0, 8, 1 }, { 5000, 0, 0, 3 }, { 5000, 2100, 16, 2 } };
	for (auto &u : uios) {
		// Two pieces that meet at byte 30, so each copy has to cross from one to the other without
		// a gap in the expected bytes.
		struct iovec iov[2] = { { dev, 30 }, { dev + 30, (uint32_t)(u.resid - 30) } };
		struct uio uio = { iov, 2, 0, u.resid, UIO_SYSSPACE, UIO_WRITE, nullptr };
		struct mbuf *n = m_uiotombuf(&uio, M_WAITOK, u.len, u.align);
		int want = u.len > 0 ? u.len : u.resid;
		KT_ASSERT_TRUE(n != nullptr);
		KT_EXPECT_EQ(n->m_pkthdr.len, want);
		KT_EXPECT_TRUE(same(n, 0, want));
		KT_EXPECT_EQ(m_leadingspace(n), u.align);
		KT_EXPECT_EQ(count(n), u.mbufs);
		// Only the bytes taken are used up: 2100 out of 5000 leaves 2900 for the next call.
		KT_EXPECT_EQ(uio.uio_resid, u.resid - want);
		m_freem(n);
	}
	struct iovec iov = { dev, 10 };
	struct uio uio = { &iov, 1, 0, 10, UIO_SYSSPACE, UIO_WRITE, nullptr };
	// An alignment of 196 would fill a header mbuf completely and leave no space for data.
	KT_EXPECT_TRUE(m_uiotombuf(&uio, M_WAITOK, 0, 196) == nullptr);
}

// Caller storage: released once, by the last holder.
int released;
void *released_args;
void release(void *buf, void *args)
{
	released++;
	released_args = args;
}

KTEST(MbufChain, CallerStorage)
{
	static char store[600];
	for (int i = 0; i < 600; i++)
		store[i] = (char)mbt::ref_byte(i);
	// The counter for caller storage is itself charged to M_MBUF, so usage must rise now and
	// return to this value after the last free.
	uint64_t cnt0 = malloc_type_inuse(M_MBUF);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m_extadd(m, store, sizeof(store), release, (void *)store, (int)M_RDONLY, 77);
	KT_ASSERT_TRUE(m->m_flags & M_EXT);
	KT_EXPECT_EQ(*m->m_ext.ref_cnt, 1u);
	KT_EXPECT_GT(malloc_type_inuse(M_MBUF), cnt0);
	// A single holder is not enough here, since M_RDONLY alone forbids writing. The copy below
	// must inherit that flag.
	KT_EXPECT_FALSE(m_writable(m));
	m->m_len = 600;
	m->m_pkthdr.len = 600;
	struct mbuf *c = m_copym(m, 100, 200, M_WAITOK);
	KT_EXPECT_TRUE(c->m_flags & M_RDONLY);
	KT_EXPECT_TRUE(same(c, 100, 200));
	KT_EXPECT_EQ(*m->m_ext.ref_cnt, 2u);
	// The mbuf that first took the storage goes before its copy, so the release has to wait for c.
	m_freem(m);
	KT_EXPECT_EQ(released, 0);
	m_freem(c);
	KT_EXPECT_EQ(released, 1);
	KT_EXPECT_TRUE(released_args == (void *)store);
	KT_EXPECT_EQ(malloc_type_inuse(M_MBUF), cnt0);

	// An external reference keeps its owner's counter.
	static volatile uint32_t owner_count;
	m = m_get(M_WAITOK, MT_DATA);
	// The counter has to be in place before m_extadd runs: with EXT_EXTREF it is used as given and
	// raised from 0 to 1, and nothing is allocated.
	m->m_ext.ref_cnt = &owner_count;
	m_extadd(m, store, sizeof(store), release, nullptr, 0, EXT_EXTREF);
	KT_EXPECT_TRUE(m->m_ext.ref_cnt.get() == &owner_count);
	KT_EXPECT_EQ(owner_count, 1u);
	m_freem(m);
	// The total carries on from the 1 reached above, so 2 means one release for this mbuf.
	KT_EXPECT_EQ(released, 2);
	KT_EXPECT_EQ(owner_count, 0u);
	KT_EXPECT_EQ(malloc_type_inuse(M_MBUF), cnt0);
}

KTEST(MbufChain, Print)
{
	struct mbuf *m = build(small_chain, 2);
	// The mbufs hold 140 bytes, so claiming 150 leaves the 10 that the closing message reports.
	m->m_pkthdr.len = 150;
	// Remembering the write position lets the check read just what is logged after this point.
	u_int seq = msgbufp->write_seq;
	// The limit applies to each mbuf and not to the chain, so four bytes appear for both.
	m_print(m, 4);
	char got[1024], want[256];
	mbt::log_since(seq, got, sizeof(got));
	snprintf(want, sizeof(want), "mbuf: %p len: 40, next: %p, 2<pkthdr>, 03-0a-11-18\n", (void *)m,
	    (void *)m->m_next.get());
	KT_EXPECT_TRUE(strstr(got, want) != nullptr);
	snprintf(want, sizeof(want), "mbuf: %p len: 100, next: %p, 0, 1b-22-29-30\n",
	    (void *)m->m_next.get(), (void *)nullptr);
	KT_EXPECT_TRUE(strstr(got, want) != nullptr);
	KT_EXPECT_TRUE(strstr(got, "\n<2>10 bytes unaccounted for.\n") != nullptr);
	// Without a limit every byte shows; an empty mbuf ends its line.
	m->m_next->m_len = 0;
	m->m_pkthdr.len = 40;
	m->m_len = 3;
	seq = msgbufp->write_seq;
	m_print(m, -1);
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, ", 2<pkthdr>, 03-0a-11\n") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "len: 0, next: ") != nullptr);
	KT_EXPECT_TRUE(strstr(got, ", 0\n") != nullptr);
	m_freem(m);
	if (ktest_failures)
		printf("got: %s\n", got);
}

// The pending-free queue.

KTEST(MbufDebug, PendingQueue)
{
	// The limit is set before the queue is switched on, so that two entries are the most it can
	// hold from the first free.
	int v = 2;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.ipc.mbufdbg.max_pending", nullptr, nullptr, &v,
	    sizeof(v), nullptr, 0), 0);
	v = 1;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.ipc.mbufdbg.pend_free", nullptr, nullptr, &v,
	    sizeof(v), nullptr, 0), 0);
	uint32_t mb0 = mbstat.m_mbufs;
	// The first mbuf has a type other than MT_DATA, so the former type in its record can be told
	// apart from the usual one.
	struct mbuf *a = m_get(M_WAITOK, 5), *b = m_get(M_WAITOK, MT_DATA), *c = m_get(M_WAITOK, MT_DATA);
	// Saved now because the free overwrites the pointer with a poison value.
	char *adata = a->m_data;
	m_free(a);
	KT_EXPECT_EQ(a->m_type, MT_DEBUGFREE);
	KT_EXPECT_EQ((uintptr_t)a->m_data.get(), M_DATA_POISON);
	// The free record: former type and data, the depth, the trace.
	const uint8_t *rec = (const uint8_t *)a + MSIZE - 12;
	// The record fills the last 12 bytes of the mbuf: type at 0, depth at 2, data pointer at 4,
	// trace pointer at 8.
	uint16_t type, depth;
	uint32_t data, trace;
	memcpy(&type, rec, 2);
	memcpy(&depth, rec + 2, 2);
	memcpy(&data, rec + 4, 4);
	memcpy(&trace, rec + 8, 4);
	KT_EXPECT_EQ(type, 5);
	KT_EXPECT_EQ(depth, 12);
	KT_EXPECT_EQ(data, (uint32_t)(uintptr_t)adata);
	// The trace lies right below the record, 12 entries of 4 bytes each, so it starts 48 bytes
	// before it.
	KT_EXPECT_EQ(trace, (uint32_t)(uintptr_t)(rec - 4 * 12));
	KT_EXPECT_NE(*(const uint32_t *)(rec - 48), 0u);
	KT_EXPECT_EQ(m_mbuf_debug.num_pending, 1u);
	m_free(b);
	m_free(c);
	// The oldest went back to the zone.
	KT_EXPECT_EQ(m_mbuf_debug.num_pending, 2u);
	KT_EXPECT_TRUE(m_mbuf_debug.head == b);
	KT_EXPECT_TRUE(m_mbuf_debug.tail == c);
	// Queued mbufs still count as allocated; only the evicted one has left the total.
	KT_EXPECT_EQ(mbstat.m_mbufs, mb0 + 2);

	v = 1;
	// Lowering the limit trims the queue at once, from its oldest end, and switching the queue off
	// below empties it.
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "kern.ipc.mbufdbg.max_pending", nullptr, nullptr, &v,
	    sizeof(v), nullptr, 0), 0);
	KT_EXPECT_EQ(m_mbuf_debug.num_pending, 1u);
	KT_EXPECT_TRUE(m_mbuf_debug.head == c);
	v = 0;
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "kern.ipc.mbufdbg.pend_free", nullptr, nullptr, &v,
	    sizeof(v), nullptr, 0), 0);
	KT_EXPECT_EQ(m_mbuf_debug.num_pending, 0u);
	KT_EXPECT_TRUE(m_mbuf_debug.head == nullptr);
	KT_EXPECT_EQ(mbstat.m_mbufs, mb0);

	int klogfd = kt_klog_open();
	KT_ASSERT_TRUE(klogfd >= 0);
	u_int seq = msgbufp->write_seq;
	v = 31;
	// One above the limit is refused and logged, and the old depth of 12 stays in force. The limit
	// of 30 itself is accepted.
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "kern.ipc.mbufdbg.trace_depth", nullptr, nullptr, &v,
	    sizeof(v), nullptr, 0), EPERM);
	char got[256];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "<3>MAX allowed trace depth 30\n") != nullptr);
	KT_EXPECT_EQ(m_mbuf_debug.trace_depth, 12u);
	v = 30;
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "kern.ipc.mbufdbg.trace_depth", nullptr, nullptr, &v,
	    sizeof(v), nullptr, 0), 0);
	KT_EXPECT_EQ(m_mbuf_debug.trace_depth, 30u);
}

KTEST_BOOT(MbufDebug, DoubleFreePanics, { nullptr, {}, "freeing free mbuf" })
{
	mbuf_debug_set_pend_free(1);
	struct mbuf *m = m_get(M_WAITOK, MT_DATA);
	// The first free parks the mbuf in the queue with its type changed, which is how the second
	// free can recognise it and panic.
	m_free(m);
	m_free(m);
}

// A copy that fails on its second mbuf leaves no copied tags behind.
KTEST_BOOT(MbufChain, FailedCopyLeavesNoTags, { nullptr, { "kern.ipc.nmbufs=100" } })
{
	static struct mbuf *held[200];
	struct mbuf *m = build(small_chain, 2);
	KT_ASSERT_TRUE(m != nullptr);
	// The tags get types 10, 11 and 12; later checks look for 11 on the source and 12 on a
	// successful copy.
	for (int i = 0; i < 3; i++) {
		struct m_tag *t = m_tag_alloc(0, 10 + i, 100, M_WAITOK);
		m_tag_prepend(m, t);
	}
	int n = 0;
	// M_NOWAIT makes an exhausted zone return null instead of sleeping. The limit of 100 mbufs
	// ends the loop before the 200 slots run out.
	while (n < 200 && (held[n] = m_get(M_NOWAIT, MT_DATA)) != nullptr)
		n++;
	// One mbuf left: the header of the copy, with its tags, then failure.
	m_free(held[--n]);
	// Measured with the source's tags already in place, so any increase comes from tags that a
	// failed copy left behind.
	uint64_t tags0 = malloc_type_inuse(M_PACKET_TAGS);
	uint32_t fails = mbstat.m_mcfail;
	KT_EXPECT_TRUE(m_copym(m, 0, M_COPYALL, M_NOWAIT) == nullptr);
	KT_EXPECT_EQ(mbstat.m_mcfail, fails + 1);
	KT_EXPECT_EQ(malloc_type_inuse(M_PACKET_TAGS), tags0);
	// The first failure gave its header mbuf back, so this call also starts with one free mbuf and
	// fails on the second.
	KT_EXPECT_TRUE(m_copypacket(m, M_NOWAIT) == nullptr);
	KT_EXPECT_EQ(mbstat.m_mcfail, fails + 2);
	KT_EXPECT_EQ(malloc_type_inuse(M_PACKET_TAGS), tags0);
	// The source is untouched.
	KT_EXPECT_TRUE(same(m, 0, 140));
	KT_EXPECT_TRUE(m_tag_locate(m, 0, 11, nullptr) != nullptr);
	for (int i = 0; i < n; i++)
		m_free(held[i]);
	// With mbufs available again the same copy succeeds and does carry tags, which shows that the
	// failures above really had tags to clean up.
	struct mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_GT(malloc_type_inuse(M_PACKET_TAGS), tags0);
	KT_EXPECT_TRUE(m_tag_locate(c, 0, 12, nullptr) != nullptr);
	m_freem(c);
	KT_EXPECT_EQ(malloc_type_inuse(M_PACKET_TAGS), tags0);
	m_freem(m);
}

} // namespace
