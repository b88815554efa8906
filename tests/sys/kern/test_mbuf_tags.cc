// Packet tags and the pull-down of a byte range anywhere in a chain.
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/test_mbuf_util.h"

using mbt::build;
using mbt::same;
using mbt::seg;

namespace {

// The mbuf's list owns the tag once it is prepended, so the returned pointer is good for comparing
// and deleting but must not be freed separately. Each call puts its tag at the head.
struct m_tag *add_tag(struct mbuf *m, uint32_t cookie, int type, int len, uint8_t fill)
{
	struct m_tag *t = m_tag_alloc(cookie, type, len, M_WAITOK);
	memset(m_tag_data(t), fill, (size_t)len);
	m_tag_prepend(m, t);
	return t;
}

// The tag list as (cookie, type) pairs, head first.
int tag_list(struct mbuf *m, uint32_t out[][2], int max)
{
	// Stops at max, so a result equal to max may mean that the list goes on. Entries past the
	// returned count are not written.
	int n = 0;
	for (struct m_tag *t = m_tag_first(m); t != nullptr && n < max; t = m_tag_next(m, t), n++) {
		out[n][0] = t->m_tag_cookie;
		out[n][1] = t->m_tag_id;
	}
	return n;
}

KTEST(MbufTags, AllocateLocateDelete)
{
	uint64_t mem0 = malloc_type_inuse(M_PACKET_TAGS);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	// Negative lengths and those that need more than 16 bits are refused before anything is
	// allocated.
	KT_EXPECT_TRUE(m_tag_alloc(0, 1, -1, M_WAITOK) == nullptr);
	KT_EXPECT_TRUE(m_tag_alloc(0, 1, 0x10000, M_WAITOK) == nullptr);
	struct m_tag *a = add_tag(m, 0, 5, 8, 0xa1);
	// Same type as its neighbours but another cookie, so a search that compared types alone would
	// stop here. It also covers a tag with no data.
	struct m_tag *b = add_tag(m, 7, 5, 0, 0);
	struct m_tag *c = add_tag(m, 0, 5, 100, 0xc3);
	struct m_tag *d = add_tag(m, 0, 6, 4, 0xd4);
	KT_EXPECT_EQ(a->m_tag_len, 8);
	KT_EXPECT_TRUE(a->m_tag_free.get() == m_tag_free_default);
	// Newest first: d, c, b, a.
	KT_EXPECT_TRUE(m_tag_locate(m, 0, 5, nullptr) == c);
	// The search resumes after the given tag, which is itself not considered. From c it passes b,
	// whose cookie is 7, and reaches a.
	KT_EXPECT_TRUE(m_tag_locate(m, 0, 5, c) == a);
	KT_EXPECT_TRUE(m_tag_locate(m, 7, 5, nullptr) == b);
	KT_EXPECT_TRUE(m_tag_find(m, 6, nullptr) == d);
	// Searching on from the last of its kind finds nothing, though an
	// earlier tag matches.
	KT_EXPECT_TRUE(m_tag_locate(m, 0, 5, a) == nullptr);
	KT_EXPECT_TRUE(m_tag_locate(m, 0, 6, d) == nullptr);
	KT_EXPECT_TRUE(m_tag_locate(m, 1, 5, nullptr) == nullptr);

	// Removing c from the middle must join its neighbours, leaving d, b, a.
	m_tag_delete(m, c);
	uint32_t l[8][2];
	KT_ASSERT_EQ(tag_list(m, l, 8), 3);
	KT_EXPECT_EQ(l[0][1], 6u);
	KT_EXPECT_EQ(l[1][0], 7u);
	KT_EXPECT_EQ(l[2][1], 5u);
	m_tag_delete(m, d);
	KT_EXPECT_TRUE(m_tag_first(m) == b);
	// From a tag on: it and everything after it.
	add_tag(m, 0, 9, 1, 0);
	// The new tag sits ahead of b, so it alone survives while b and a go.
	m_tag_delete_chain(m, b);
	KT_ASSERT_EQ(tag_list(m, l, 8), 1);
	KT_EXPECT_EQ(l[0][1], 9u);
	// Null in place of a starting tag clears the whole list.
	m_tag_delete_chain(m, nullptr);
	KT_EXPECT_TRUE(m_tag_first(m) == nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_PACKET_TAGS), mem0);

	// Freeing the packet frees its tags.
	add_tag(m, 0, 1, 50, 1);
	add_tag(m, 0, 2, 50, 2);
	m_freem(m);
	KT_EXPECT_EQ(malloc_type_inuse(M_PACKET_TAGS), mem0);
}

KTEST(MbufTags, NonPersistentAndCopies)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	add_tag(m, 0, 3, 4, 3);
	add_tag(m, 0, PACKET_TAG_MACLABEL, 24, 0x13);
	add_tag(m, 0, 0x805, 2, 5);
	add_tag(m, 9, 4, 16, 4);
	// PACKET_TAG_MACLABEL and 0x805 carry the persistent bit, 0x800, and stay in their order.
	// Types 3 and 4 lack it and are removed.
	m_tag_delete_nonpersistent(m);
	uint32_t l[8][2];
	KT_ASSERT_EQ(tag_list(m, l, 8), 2);
	KT_EXPECT_EQ(l[0][1], 0x805u);
	KT_EXPECT_EQ(l[1][1], (uint32_t)PACKET_TAG_MACLABEL);

	// Brings the source back to three tags, one of them with a non-zero cookie.
	add_tag(m, 9, 4, 16, 4);
	struct mbuf *n = m_gethdr(M_WAITOK, MT_DATA);
	// A tag the target already owns. Copying a chain replaces the target's list instead of adding
	// to it, so this one must be gone afterwards.
	add_tag(n, 0, 77, 3, 7);
	KT_ASSERT_EQ(m_tag_copy_chain(n, m, M_WAITOK), 1);
	uint32_t lm[8][2], ln[8][2];
	int cm = tag_list(m, lm, 8), cn = tag_list(n, ln, 8);
	KT_ASSERT_EQ(cn, cm);
	for (int i = 0; i < cm; i++) {
		KT_EXPECT_EQ(ln[i][0], lm[i][0]);
		KT_EXPECT_EQ(ln[i][1], lm[i][1]);
	}
	// The copies are copies: same bytes, own storage.
	struct m_tag *orig = m_tag_locate(m, 0, PACKET_TAG_MACLABEL, nullptr);
	struct m_tag *copy = m_tag_locate(n, 0, PACKET_TAG_MACLABEL, nullptr);
	KT_ASSERT_TRUE(copy != nullptr && copy != orig);
	KT_EXPECT_EQ(copy->m_tag_len, 24);
	KT_EXPECT_EQ(memcmp(m_tag_data(orig), m_tag_data(copy), 24), 0);
	KT_EXPECT_TRUE(m_tag_locate(n, 0, 77, nullptr) == nullptr);

	// A duplicated header carries copies; a moved header carries the list.
	struct mbuf *d = m_gethdr(M_WAITOK, MT_DATA);
	KT_EXPECT_EQ(m_dup_pkthdr(d, m, M_WAITOK), 1);
	KT_EXPECT_EQ(tag_list(d, ln, 8), 3);
	KT_EXPECT_TRUE(m_tag_first(d) != m_tag_first(m));
	struct m_tag *first = m_tag_first(m);
	struct mbuf *mv = m_gethdr(M_WAITOK, MT_DATA);
	add_tag(mv, 0, 55, 1, 0);
	// The list itself changes hands: its first tag keeps its address, the tag mv had before is
	// dropped, and m loses its header. Freeing m later therefore does not touch these tags.
	m_move_pkthdr(mv, m);
	KT_EXPECT_TRUE(m_tag_first(mv) == first);
	KT_EXPECT_FALSE(m->m_flags & M_PKTHDR);
	KT_EXPECT_TRUE(m_tag_locate(mv, 0, 55, nullptr) == nullptr);
	m_freem(m);
	m_freem(n);
	m_freem(d);
	m_freem(mv);
}

// Pull-down: the result holds the range contiguously at its offset.
struct pd_case {
	const char *name;
	seg segs[4];
	int nsegs;
	int off, len;
	// Without an offset pointer the caller cannot learn where the range starts, so it must then
	// begin at the first byte of the returned mbuf.
	bool with_offp;
	bool want_first;        // the result is the first mbuf
	int want_off;           // the offset reported, -1: not checked
};

// In the third case 4 bytes move from the second mbuf into the first's free space. In the fifth, 6
// bytes move into the 100 free in front of the next. The sixth gathers 46 + 50 + 104 = 200 bytes
// in one new mbuf, while 1000 bytes need a cluster.
const pd_case pd_cases[] = {
	{ "inside the first", { { 'p', 100, 0 }, { 'p', 100, 0 } }, 2, 10, 20, true, true, 10 },
	{ "at a later mbuf", { { 'p', 100, 0 }, { 'p', 100, 0 } }, 2, 120, 20, true, false, 20 },
	{ "tail copied into room", { { 'p', 44, 0 }, { 'p', 100, 0 } }, 2, 40, 8, true, true, 40 },
	{ "no offset accepted", { { 'p', 100, 0 }, { 'p', 100, 0 } }, 2, 10, 20, false, false, 0 },
	{ "head moved into the next", { { 'p', 196, 0 }, { 'p', 20, 100 } }, 2, 190, 20, true, false, 0 },
	{ "new mbuf across three", { { 'p', 196, 0 }, { 'p', 50, 0 }, { 'p', 232, 0 } }, 3, 150, 200, true, false, 0 },
	{ "new cluster", { { 'p', 196, 0 }, { 'c', 2048, 0 } }, 2, 100, 1000, true, false, 0 },
	{ "clusters", { { 'k', 1000, 0 }, { 'k', 1000, 0 } }, 2, 900, 200, true, true, 900 },
	{ "whole range in a cluster", { { 'k', 2048, 0 } }, 1, 100, 1500, true, true, 100 },
	// Only standard clusters count as writable here.
	{ "packet clusters", { { 'c', 1000, 0 }, { 'c', 1000, 0 } }, 2, 900, 200, true, false, 0 },
	{ "range in a packet cluster", { { 'c', 2048, 0 } }, 1, 100, 1500, true, false, 0 },
};

KTEST(MbufPulldown, Cases)
{
	for (auto &c : pd_cases) {
		struct mbuf *m = build(c.segs, c.nsegs);
		int total = m->m_pkthdr.len, offp = -1;
		struct mbuf *r = m_pulldown(m, c.off, c.len, c.with_offp ? &offp : nullptr);
		bool ok = r != nullptr;
		if (ok) {
			int o = c.with_offp ? offp : 0;
			// The range must lie inside the returned mbuf before its bytes are read; the loop
			// below relies on this.
			ok = o >= 0 && o + c.len <= r->m_len;
			for (int i = 0; ok && i < c.len; i++)
				ok = (uint8_t)r->m_data[o + i] == mbt::ref_byte(c.off + i);
			ok = ok && (r == m) == c.want_first;
			ok = ok && (c.want_off < 0 || !c.with_offp || offp == c.want_off);
			// The chain as a whole must still read the same from m, however the bytes were moved
			// between mbufs.
			ok = ok && same(m, 0, total);
		}
		if (!ok)
			ktest_fail(__FILE__, __LINE__, "pull-down case \"%s\" (offset %d)", c.name, offp);
		m_freem(m);
	}
}

KTEST(MbufPulldown, SharedAndFailures)
{
	// Inside a shared cluster the range gets a private copy.
	const seg one[] = { { 'c', 2048, 0 } };
	struct mbuf *m = build(one, 1);
	// The second holder makes the cluster unwritable, so the range cannot be handed out in place
	// even though it is already contiguous.
	struct mbuf *c = m_copym(m, 0, M_COPYALL, M_WAITOK);
	int off = -1;
	struct mbuf *r = m_pulldown(c, 100, 50, &off);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_TRUE(r != c);
	KT_EXPECT_EQ(off, 0);
	// The private copy takes everything from offset 100 to the end, 2048 - 100 = 1948 bytes, not
	// just the 50 requested. The first mbuf is cut to 100.
	KT_EXPECT_EQ(r->m_len, 1948);
	KT_EXPECT_TRUE(m_writable(r));
	KT_EXPECT_TRUE(r->m_ext.ref_cnt == nullptr);
	KT_EXPECT_EQ(c->m_len, 100);
	KT_EXPECT_TRUE(same(c, 0, 2048));
	m_freem(c);
	m_freem(m);

	uint32_t mb0 = mbstat.m_mbufs;
	const seg two[] = { { 'p', 100, 0 }, { 'p', 100, 0 } };
	m = build(two, 2);
	// Three failures: 2049 is larger than a cluster, 190 + 20 runs past the 200 bytes present, and
	// offset 200 is already the end. The chain is consumed each time, so each needs a new one.
	KT_EXPECT_TRUE(m_pulldown(m, 0, 2049, &off) == nullptr);
	m = build(two, 2);
	KT_EXPECT_TRUE(m_pulldown(m, 190, 20, &off) == nullptr);
	m = build(two, 2);
	KT_EXPECT_TRUE(m_pulldown(m, 200, 1, &off) == nullptr);
	// Every failure freed the chain.
	KT_EXPECT_EQ(mbstat.m_mbufs, mb0);
}

KTEST_BOOT(MbufPulldown, NullChainPanics, { nullptr, {}, "m == NULL in m_pulldown()" })
{
	m_pulldown(nullptr, 0, 1, nullptr);
}

} // namespace
