// CLNP and ES-IS on the booted kernel: the ISO 8473 checksum across mbufs,
// the header checks and option walk of datagram input with the reason each
// refusal carries, segmentation to a unit's MTU and reassembly of the
// segments in any order, with duplicates and overlaps, and the ageing of
// lists that never complete; the header and light checks of ES-IS PDUs.
#include "sys/mbuf.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/esis.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/netiso/iso.h"
#include "tests/ktest.h"
#include <initializer_list>

namespace {

// A datagram as a sender builds it.
struct dg_shape {
	uint8_t type = 0x80 | CNF_ERR_OK | CLNP_TYPE_DT;
	uint8_t ttl = 30;
	uint8_t vers = 1;
	int dlen = 20, slen = 20;
	int datalen = 64;
	bool csum = true;
	uint16_t id = 7, off = 0, total = 0;   // total 0: the datagram's own
	const uint8_t *opts = nullptr;
	int optlen = 0;
};

int build(const dg_shape &s, uint8_t *buf)
{
	int o = CLNP_FIXED_LEN;
	buf[o++] = (uint8_t)s.dlen;
	for (int i = 0; i < s.dlen; i++)
		buf[o++] = (uint8_t)(0x49 + i);
	buf[o++] = (uint8_t)s.slen;
	for (int i = 0; i < s.slen; i++)
		buf[o++] = (uint8_t)(0x39 + i);
	int segat = -1;
	if ((s.type & CNF_SEG_OK) && (s.type & CNF_TYPE) != CLNP_TYPE_ER) {
		segat = o;
		o += 6;
	}
	if (s.optlen > 0) {
		memcpy(buf + o, s.opts, (size_t)s.optlen);
		o += s.optlen;
	}
	const int hlen = o;
	for (int i = 0; i < s.datalen; i++)
		buf[o++] = (uint8_t)(i * 7 + 3);
	buf[0] = CLNP_NLPID;
	buf[1] = (uint8_t)hlen;
	buf[2] = s.vers;
	buf[3] = s.ttl;
	buf[4] = s.type;
	buf[5] = (uint8_t)(o >> 8);
	buf[6] = (uint8_t)o;
	buf[7] = buf[8] = 0;
	if (segat >= 0) {
		const int tot = s.total != 0 ? s.total : o;
		buf[segat] = (uint8_t)(s.id >> 8);
		buf[segat + 1] = (uint8_t)s.id;
		buf[segat + 2] = (uint8_t)(s.off >> 8);
		buf[segat + 3] = (uint8_t)s.off;
		buf[segat + 4] = (uint8_t)(tot >> 8);
		buf[segat + 5] = (uint8_t)tot;
	}
	return o;
}

// The bytes in a chain of two mbufs split at `at` (none: one mbuf).
struct mbuf *chain(const uint8_t *p, int len, int at = 0)
{
	const int head = at > 0 && at < len ? at : len;
	struct mbuf *m = m_devget((char *)p, head, 0, 0, nullptr);
	if (m != nullptr && head < len) {
		// the rest in mbufs of its own, not the head's free space
		struct mbuf *t = m_get(M_NOWAIT, MT_DATA);
		t->m_len = 0;
		m->m_next = t;
		if (!m_append(m, len - head, p + head))
			panic("chain: no mbufs");
	}
	return m;
}

void csum_into(uint8_t *buf, int hlen)
{
	struct mbuf *m = chain(buf, hlen);
	iso_gen_csum(m, CLNP_CKSUM_OFF, hlen);
	m_copydata(m, 0, hlen, buf);
	m_freem(m);
}

uint8_t buf[9000], out[9000];

} // namespace

KTEST(Clnp, ChecksumGeneratedChecksAndEveryCoveredByteCounts)
{
	dg_shape s;
	const int len = build(s, buf);
	const int hlen = buf[1];
	// the checksum bytes themselves in two mbufs
	for (int at : { 0, 8, 30 }) {
		struct mbuf *m = chain(buf, len, at);
		iso_gen_csum(m, CLNP_CKSUM_OFF, hlen);
		KT_EXPECT_EQ(iso_check_csum(m, hlen), 0);
		uint8_t h[256];
		m_copydata(m, 0, hlen, h);
		KT_EXPECT_TRUE(h[7] != 0 || h[8] != 0);
		for (int i = 0; i < hlen; i++) {
			struct mbuf *b = chain(h, hlen, at);
			uint8_t x = (uint8_t)(h[i] ^ 0x10);
			m_copyback(b, i, 1, &x);
			KT_EXPECT_NE(iso_check_csum(b, hlen), 0);
			m_freem(b);
		}
		m_freem(m);
	}
	KT_EXPECT_EQ(iso_check_csum(nullptr, 0), 0);
}

KTEST(Clnp, OptionWalkReasons)
{
	struct {
		uint8_t o[16];
		int len;
		int reason;
	} cases[] = {
		{ { 0xcc, 2, 0, 0 }, 4, 0 },
		{ { 0xcc, 0, 0xcc, 0 }, 4, GEN_DUPOPT },
		{ { 0xc3, 1, 0x45 }, 3, GEN_HDRSYNTAX },
		{ { 0xc3, 1, 0xc5 }, 3, 0 },
		{ { 0xc3, 1, 0x40 }, 3, 0 },
		{ { 0xc7, 0 }, 2, DISC_UNSUPPOPT },
		{ { 0xcd, 1, 3 }, 3, 0 },
		{ { 0xcd, 2, 3, 3 }, 4, GEN_HDRSYNTAX },
		{ { 0xc1, 2, 0x81, 0 }, 4, 0 },
		{ { 0xc1, 1, 0x81 }, 3, GEN_HDRSYNTAX },
		{ { 0xc5, 1, 0xc0 }, 3, 0 },
		{ { 0xc5, 1, 0xc1 }, 3, GEN_HDRSYNTAX },
		{ { 0xcc, 5, 0 }, 3, GEN_INCOMPLETE },           // value past the area
		{ { 0xcc }, 1, GEN_INCOMPLETE },                 // no length byte
		{ { 0xc8, 5, 0, 3, 2, 0xaa, 0xbb }, 7, 0 },      // one entry, pointer at it
		{ { 0xc8, 5, 0, 6, 2, 0xaa, 0xbb }, 7, 0 },      // exhausted
		{ { 0xc8, 5, 0, 3, 3, 0xaa, 0xbb }, 7, SRCRT_SYNTAX },
		{ { 0xc8, 5, 2, 3, 2, 0xaa, 0xbb }, 7, SRCRT_SYNTAX },
		{ { 0xc8, 1, 0 }, 3, SRCRT_SYNTAX },
		{ { 0xcb, 2, 0, 0xff }, 4, 0 },
		{ { 0xcb, 1, 0 }, 3, GEN_INCOMPLETE },
		{ { 0xcb, 2, 2, 0xff }, 4, GEN_HDRSYNTAX },
		{ { 0xcb, 2, 0, 9 }, 4, GEN_HDRSYNTAX },
	};
	for (const auto &c : cases) {
		struct mbuf *m = chain(c.o, c.len);
		struct clnp_optidx oi;
		KT_EXPECT_EQ(clnp_opt_sanity(m, mtod(m, const uint8_t *), c.len, &oi), c.reason);
		if (c.o[0] == 0xc1 && c.reason == 0)
			KT_EXPECT_EQ(oi.cni_er_reason, 0x81);
		m_freem(m);
	}
}

KTEST(Clnp, HeaderChecksRefuseWithTheirReason)
{
	struct hc {
		const char *name;
		dg_shape s;
		int extra;      // bytes after the segment (negative: missing)
		int fix;        // 1 bad checksum, 2 header length 8, 3 header length 255
		int reason;     // -1 dropped
		int counter;
	};
	dg_shape seven;
	seven.dlen = 7;
	dg_shape v2;
	v2.vers = 2;
	dg_shape ttl0;
	ttl0.ttl = 0;
	dg_shape noseg;
	noseg.slen = 20;
	dg_shape nocs;
	nocs.csum = false;
	dg_shape srcshort;
	srcshort.slen = 7;
	hc cases[] = {
		{ "sound", {}, 0, 0, 0, -1 },
		{ "no checksum", nocs, 0, 0, 0, -1 },
		{ "longer chain trimmed", {}, 40, 0, 0, -1 },
		{ "shorter chain", {}, -10, 0, GEN_INCOMPLETE, CNS_TOOSMALL },
		{ "bad checksum", {}, 0, 1, GEN_BADCSUM, CNS_BADCSUM },
		{ "version 2", v2, 0, 0, DISC_UNSUPPVERS, CNS_BADVERS },
		{ "lifetime 0", ttl0, 0, 0, TTL_EXPTRANSIT, CNS_TTLEXPIRED },
		{ "7-byte destination", seven, 0, 0, GEN_INCOMPLETE, CNS_BADADDR },
		{ "7-byte source", srcshort, 0, 0, GEN_INCOMPLETE, CNS_BADADDR },
		{ "header length 8", {}, 0, 2, -1, CNS_BADHLEN },
		{ "header length 255", {}, 0, 3, -1, CNS_BADHLEN },
		{ "no room for the segmentation part", noseg, 0, 4, GEN_INCOMPLETE, CNS_NOSEG },
	};
	for (const auto &c : cases) {
		int len = build(c.s, buf);
		const int hlen = buf[1];
		if (c.fix == 4) {
			// the header ends right after the source address
			buf[1] = (uint8_t)(hlen - 6);
		}
		if (c.s.csum && c.fix != 4)
			csum_into(buf, hlen);
		if (c.fix == 1)
			buf[12] ^= 1;
		if (c.fix == 2)
			buf[1] = 8;
		if (c.fix == 3)
			buf[1] = 255;
		const int seglen = len;
		len += c.extra;
		uint32_t before = c.counter >= 0 ? clnp_stat[c.counter] : 0;
		struct mbuf *m = chain(buf, len, 20);
		struct clnp_hdr_view v;
		const int r = clnp_check_header(&m, &v);
		KT_EXPECT_EQ(r, c.reason);
		if (c.counter >= 0)
			KT_EXPECT_EQ(clnp_stat[c.counter], before + 1);
		if (r == -1) {
			KT_EXPECT_TRUE(m == nullptr);
			continue;
		}
		KT_ASSERT_TRUE(m != nullptr);
		if (r == 0) {
			KT_EXPECT_EQ(m->m_pkthdr.len, seglen);
			KT_EXPECT_EQ(m_datalen(m), seglen);
			KT_EXPECT_EQ(v.dst.isoa_len, 20);
			KT_EXPECT_TRUE(v.has_seg);
			KT_EXPECT_GE(m->m_len, v.hdr_len);
		}
		clnp_discard(m, (uint8_t)(r > 0 ? r : 0));
	}
}

KTEST(Clnp, DiscardOwesNoReportForReportsOrWithoutTheFlag)
{
	struct {
		uint8_t type;
		uint8_t reason;
		bool owed;
	} cases[] = {
		{ 0x80 | CNF_ERR_OK | CLNP_TYPE_DT, GEN_BADCSUM, true },
		{ 0x80 | CLNP_TYPE_DT, GEN_BADCSUM, false },
		{ CNF_ERR_OK | CLNP_TYPE_ER, GEN_BADCSUM, false },
		{ 0x80 | CNF_ERR_OK | CLNP_TYPE_DT, DISC_UNSUPPSECURE, false },
		{ 0x80 | CNF_ERR_OK | CLNP_TYPE_DT, DISC_UNSUPPSRCRT, false },
	};
	for (const auto &c : cases) {
		dg_shape s;
		s.type = c.type;
		const int len = build(s, buf);
		const uint32_t before = clnp_stat[CNS_ER_FAILED];
		clnp_discard(chain(buf, len), c.reason);
		KT_EXPECT_EQ(clnp_stat[CNS_ER_FAILED], before + (c.owed ? 1u : 0u));
	}
	KT_EXPECT_EQ(clnp_er_index(0x00), 0);
	KT_EXPECT_EQ(clnp_er_index(0x81), 9);
	KT_EXPECT_EQ(clnp_er_index(0xc0), 21);
	KT_EXPECT_EQ(clnp_er_index(0x55), CLNP_ERRORS);
}

namespace {

struct frames {
	struct mbuf *f[64];
	int n;
};

int keep(void *arg, struct mbuf *m)
{
	auto *fr = static_cast<frames *>(arg);
	fr->f[fr->n++] = m;
	return 0;
}

// Cuts the datagram for the MTU and returns its segments, link header gone.
int cut(const uint8_t *p, int len, int mtu, frames *fr, int l2len = 0)
{
	static const uint8_t l2[14] = { 9, 0, 0x2b, 0, 0, 5, 2, 0, 0, 0, 0, 1, 0, 0 };
	struct mbuf *first = nullptr;
	fr->n = 0;
	const int e = clnp_fragment(chain(p, len, 100), 0, mtu, l2len, l2, &first);
	if (e != 0)
		return e;
	for (struct mbuf *f = first; f != nullptr; f = f->m_nextpkt)
		if (l2len > 0 && memcmp(mtod(f, const uint8_t *), l2, (size_t)l2len) != 0)
			return -1;
	return clnp_flush(first, l2len, keep, fr);
}

// Puts a segment through the input checks and reassembly.
struct mbuf *reass(struct mbuf *m)
{
	struct clnp_hdr_view v;
	if (clnp_check_header(&m, &v) != 0)
		return nullptr;
	return clnp_reass(m, &v.src, &v.dst, &v.seg);
}

} // namespace

KTEST(Clnp, SegmentsCarryMultiplesOfEightAndEachChecks)
{
	dg_shape s;
	s.datalen = 4000;
	const int len = build(s, buf);
	const int hlen = buf[1];
	KT_ASSERT_EQ(hlen, 9 + 21 + 21 + 6);
	csum_into(buf, hlen);
	frames fr;
	const uint32_t fragmented = clnp_stat[CNS_FRAGMENTED];
	KT_ASSERT_EQ(cut(buf, len, 1500, &fr, 14), 0);
	KT_EXPECT_EQ(clnp_stat[CNS_FRAGMENTED], fragmented + 1);
	const int size = ((1500 - hlen) / 8) * 8;
	KT_ASSERT_EQ(fr.n, (4000 + size - 1) / size);
	for (int i = 0; i < fr.n; i++) {
		struct mbuf *f = fr.f[i];
		uint8_t h[256];
		m_copydata(f, 0, hlen, h);
		const bool last = i == fr.n - 1;
		KT_EXPECT_EQ(((h[5] << 8) | h[6]), f->m_pkthdr.len);
		KT_EXPECT_EQ(f->m_pkthdr.len, hlen + (last ? 4000 - i * size : size));
		KT_EXPECT_EQ((h[4] & CNF_MORE_SEGS) != 0, !last);
		KT_EXPECT_EQ(((h[hlen - 4] << 8) | h[hlen - 3]), i * size);
		KT_EXPECT_EQ(((h[hlen - 2] << 8) | h[hlen - 1]), len);
		KT_EXPECT_EQ(iso_check_csum(f, hlen), 0);
	}
	for (int i = 0; i < fr.n; i++)
		m_freem(fr.f[i]);
	// no room for eight data bytes, or segmentation not permitted
	const uint32_t cant = clnp_stat[CNS_CANTFRAG];
	KT_EXPECT_EQ(cut(buf, len, 57 + 7, &fr), EMSGSIZE);
	s.type = CNF_ERR_OK | CLNP_TYPE_DT;
	const int l2 = build(s, buf);
	KT_EXPECT_EQ(cut(buf, l2, 1500, &fr), EMSGSIZE);
	KT_EXPECT_EQ(clnp_stat[CNS_CANTFRAG], cant + 2);
}

KTEST(Clnp, ReassemblyInAnyOrderWithDuplicatesGivesTheDatagram)
{
	dg_shape s;
	s.datalen = 3000;
	const int len = build(s, buf);
	const int hlen = buf[1];
	csum_into(buf, hlen);
	// orders: forward, last first, a duplicate in the middle, and
	// overlapping segments cut for a second, smaller MTU
	const int orders[][8] = {
		{ 0, 1, 2, 3, -1 },
		{ 3, 2, 1, 0, -1 },
		{ 1, 1, 3, 3, 0, 2, -1 },
	};
	for (const auto &ord : orders) {
		frames fr;
		KT_ASSERT_EQ(cut(buf, len, 900, &fr), 0);
		KT_ASSERT_EQ(fr.n, 4);
		struct mbuf *pdu = nullptr;
		for (int k = 0; ord[k] >= 0; k++) {
			KT_EXPECT_TRUE(pdu == nullptr);
			pdu = reass(m_copypacket(fr.f[ord[k]], M_NOWAIT));
		}
		for (int i = 0; i < fr.n; i++)
			m_freem(fr.f[i]);
		KT_ASSERT_TRUE(pdu != nullptr);
		KT_EXPECT_EQ(pdu->m_pkthdr.len, len);
		KT_EXPECT_EQ(m_datalen(pdu), len);
		m_copydata(pdu, 0, len, out);
		KT_EXPECT_EQ(memcmp(out + hlen, buf + hlen, (size_t)(len - hlen)), 0);
		KT_EXPECT_EQ(((out[5] << 8) | out[6]), len);
		KT_EXPECT_EQ(iso_check_csum(pdu, hlen), 0);
		m_freem(pdu);
		KT_EXPECT_EQ(clnp_frag_lists(), 0);
	}
	// segments of two cuts overlap: 900 and 700
	frames a, b;
	KT_ASSERT_EQ(cut(buf, len, 900, &a), 0);
	KT_ASSERT_EQ(cut(buf, len, 700, &b), 0);
	struct mbuf *pdu = reass(a.f[0]);
	for (int i = 1; i < b.n && pdu == nullptr; i++)
		pdu = reass(m_copypacket(b.f[i], M_NOWAIT));
	KT_ASSERT_TRUE(pdu != nullptr);
	m_copydata(pdu, 0, len, out);
	KT_EXPECT_EQ(memcmp(out + hlen, buf + hlen, (size_t)(len - hlen)), 0);
	m_freem(pdu);
	for (int i = 1; i < a.n; i++)
		m_freem(a.f[i]);
	for (int i = 0; i < b.n; i++)
		m_freem(b.f[i]);
	KT_EXPECT_EQ(clnp_frag_lists(), 0);
}

KTEST(Clnp, ListsThatNeverCompleteAgeOut)
{
	dg_shape s;
	s.datalen = 2000;
	s.ttl = 2;
	const int len = build(s, buf);
	csum_into(buf, buf[1]);
	frames fr;
	KT_ASSERT_EQ(cut(buf, len, 900, &fr), 0);
	KT_ASSERT_TRUE(reass(fr.f[1]) == nullptr);
	KT_EXPECT_EQ(clnp_frag_lists(), 1);
	const uint32_t timeouts = clnp_stat[CNS_FRAGTIMEOUT];
	clnp_slowtimo();
	KT_EXPECT_EQ(clnp_frag_lists(), 1);
	clnp_slowtimo();
	KT_EXPECT_EQ(clnp_frag_lists(), 0);
	KT_EXPECT_EQ(clnp_stat[CNS_FRAGTIMEOUT], timeouts + 1);
	// a drain frees what is left, and a total with no data is refused
	KT_ASSERT_TRUE(reass(fr.f[0]) == nullptr);
	clnp_drain();
	KT_EXPECT_EQ(clnp_frag_lists(), 0);
	for (int i = 2; i < fr.n; i++)
		m_freem(fr.f[i]);
	s.ttl = 30;
	s.total = 10;
	s.off = 8;
	const int l = build(s, buf);
	csum_into(buf, buf[1]);
	KT_EXPECT_TRUE(reass(chain(buf, l)) == nullptr);
	KT_EXPECT_EQ(clnp_frag_lists(), 0);
}

KTEST(Esis, HeaderLengthAndFirstFailingCheckCounted)
{
	struct {
		uint8_t hlen, vers, type;
		bool badcsum;
		int ret;      // of the frame check
		int counter;  // grown, -1 none
	} cases[] = {
		{ 20, 1, ESIS_ESH, false, 0, -1 },
		{ 20, 1, ESIS_ISH, false, 0, -1 },
		{ 20, 1, ESIS_RD, false, 0, -1 },
		{ 20, 2, ESIS_ESH, false, 0, ESIS_BADVERS },
		{ 20, 1, 5, false, 0, ESIS_BADTYPE },
		{ 20, 2, 5, true, 0, ESIS_BADCSUM },
		{ 8, 1, ESIS_ESH, false, -1, ESIS_BADHLEN },
		{ 255, 1, ESIS_ESH, false, -1, ESIS_BADHLEN },
		{ 60, 1, ESIS_ESH, false, -1, ESIS_BADHLEN },   // longer than the frame
	};
	for (const auto &c : cases) {
		uint8_t f[40] = { ESIS_NLPID, c.hlen, c.vers, 0, c.type, 0, 30 };
		for (int i = 9; i < 40; i++)
			f[i] = (uint8_t)i;
		struct mbuf *m = chain(f, 40, 5);
		if (c.ret == 0) {
			iso_gen_csum(m, 7, c.hlen);
			if (c.badcsum) {
				uint8_t x = 0x77;
				m_copyback(m, 15, 1, &x);
			}
		}
		uint32_t before[ESIS_STAT_COUNT];
		memcpy(before, esis_stat, sizeof(before));
		KT_EXPECT_EQ(esis_check_frame(&m), c.ret);
		if (c.ret == 0) {
			KT_ASSERT_TRUE(m != nullptr);
			KT_EXPECT_GE(m->m_len, (int)c.hlen);
			KT_EXPECT_EQ(esis_check(m), c.counter < 0 ? 0 : c.counter);
			m_freem(m);
		} else {
			KT_EXPECT_TRUE(m == nullptr);
		}
		for (int i = 0; i < ESIS_STAT_COUNT; i++)
			KT_EXPECT_EQ(esis_stat[i], before[i] + (i == c.counter ? 1u : 0u));
	}
}

namespace {

int clnp_opt(struct socket *so, enum sopt_dir dir, int name, void *v, size_t len)
{
	struct sockopt o = { dir, ISOPROTO_CLNP, name, v, len, nullptr };
	return dir == SOPT_SET ? sosetopt(so, &o) : sogetopt(so, &o);
}

int set32(struct socket *so, int name, int32_t v) { return clnp_opt(so, SOPT_SET, name, &v, sizeof(v)); }

int get32(struct socket *so, int name)
{
	int32_t v = -1;
	KT_EXPECT_EQ(clnp_opt(so, SOPT_GET, name, &v, sizeof(v)), 0);
	return v;
}

} // namespace

// A raw CLNP socket's options, bindings and refused sends, each with the
// error a program sees.
KTEST(ClnpRaw, OptionsBindingsAndRefusedSends)
{
	struct thread *td = curthread;
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_ISO_FAMILY, &so, SOCK_RAW, ISOPROTO_RAW, td->td_ucred, td), 0);
	struct {
		int name;
		int32_t value;
		int want;
	} sets[] = {
		{ 30, 0, EINVAL }, { 30, 300, 0 }, { 10, 1, ENOPROTOOPT }, { 3, -1, EINVAL }, { 3, 5, 0 },
		{ 9, 1, 0 }, { 4, 7, 0 }, { 7, 0, 0 }, { 2, 1, ENOPROTOOPT }, { 31, 1, ENOPROTOOPT },
	};
	for (auto &c : sets)
		KT_EXPECT_EQ(set32(so, c.name, c.value), c.want);
	KT_EXPECT_EQ(get32(so, 3), 5);
	KT_EXPECT_EQ(get32(so, 10), 1);
	KT_EXPECT_EQ(set32(so, 9, 0), 0);
	KT_EXPECT_EQ(get32(so, 10), 0);
	uint16_t f = 0x0001;   // outside the user's flags
	KT_EXPECT_EQ(clnp_opt(so, SOPT_SET, 1, &f, sizeof(f)), EINVAL);
	f = 0x1000;
	KT_EXPECT_EQ(clnp_opt(so, SOPT_SET, 1, &f, sizeof(f)), 0);

	struct iso_sockaddr a = blank_siso;
	a.siso_len = ISO_SOCKADDR_SIZE;
	a.siso_addr.isoa_len = 10;
	a.siso_family = 2;
	KT_EXPECT_EQ(sobind(so, reinterpret_cast<struct sockaddr *>(&a), td), EAFNOSUPPORT);
	a.siso_family = AF_ISO_FAMILY;
	a.siso_addr.isoa_len = 21;
	KT_EXPECT_EQ(sobind(so, reinterpret_cast<struct sockaddr *>(&a), td), EINVAL);
	a.siso_addr.isoa_len = 10;
	KT_EXPECT_EQ(sobind(so, reinterpret_cast<struct sockaddr *>(&a), td), 0);

	auto send = [&](struct iso_sockaddr *to) {
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 16;
		memset(mtod(m, uint8_t *), 0, 16);
		return so->so_proto->pr_usrreqs->pru_send(so, 0, m, reinterpret_cast<struct sockaddr *>(to), nullptr, td);
	};
	KT_EXPECT_EQ(send(nullptr), ENOTCONN);
	struct iso_sockaddr to = blank_siso;
	to.siso_len = ISO_SOCKADDR_SIZE;
	to.siso_addr.isoa_len = 7;
	const uint32_t dropped = clnp_stat[CNS_ODROPPED], senderr = clnp_stat[CNS_RAW_SENDERR];
	KT_EXPECT_EQ(send(&to), ENAMETOOLONG);
	KT_EXPECT_EQ(clnp_stat[CNS_ODROPPED], dropped + 1);
	KT_EXPECT_EQ(clnp_stat[CNS_RAW_SENDERR], senderr + 1);
	to.siso_family = 2;
	KT_EXPECT_EQ(send(&to), EAFNOSUPPORT);
	to.siso_len = 33;
	KT_EXPECT_EQ(send(&to), EINVAL);
	KT_EXPECT_EQ(soclose(so), 0);
}
