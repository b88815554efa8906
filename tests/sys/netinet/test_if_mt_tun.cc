// Multicast tunnel units: the template a request gives, completed and
// checked (the GRE option bits kept, a port's refusal of options, the
// group destination), the family MTU under a 12-byte GRE header, the
// engines' rewrite, the recursion an inner GRE packet hands on, and the
// received packets a unit refuses with their errors and counters.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/netinet/if_mt_tun.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/ip.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

struct mt_kt_sa {
	uint8_t b[MT_LLADDR_MAX];
};

// A request address from 192.0.2.1 to dst with the GRE bytes given.
mt_kt_sa mt_kt_addr(uint32_t dst, const uint8_t *gre, uint8_t given)
{
	mt_kt_sa s = {};
	struct mt_sdl h = {};
	h.len = (uint8_t)(sizeof(h) + 20 + given + 4);
	h.family = 18;
	h.info_type = 1;
	h.type = 131;
	h.alen = 20;
	h.slen = (uint8_t)(given + 4);
	memcpy(s.b, &h, sizeof(h));
	be32enc(s.b + 12 + 12, arptest::ip(192, 0, 2, 1));
	be32enc(s.b + 12 + 16, dst);
	memcpy(s.b + 32, gre, given);
	return s;
}

struct ifl_t *mt_kt_unit(uint32_t unit, const mt_kt_sa *sa, uint32_t flags, int *err)
{
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	lreq.ifl_flags = flags;
	lreq.lladdr = sa != nullptr ? sa->b : nullptr;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	*err = mt_iflconfig(mt_default_device(), nullptr, IFR_ADD, &la);
	return *err == 0 ? la.result : nullptr;
}

struct iff_t *mt_kt_family(struct ifl_t *ifl, uint8_t af, uint64_t flags = 0)
{
	struct iff_req freq = {};
	freq.af = af;
	freq.iff_flags = flags;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	return mt_iffconfig(mt_default_device(), nullptr, IFR_ADD, &fa) == 0 ? fa.result : nullptr;
}

void mt_kt_gone(struct ifl_t *ifl)
{
	while (struct iff_t *f = ifl->ifl_family)
		(void)mt_iffconfig(mt_default_device(), f, IFR_DELETE, nullptr);
	(void)mt_iflconfig(mt_default_device(), ifl, IFR_DELETE, nullptr);
}

struct mt_ifd *mt_kt_dev() { return reinterpret_cast<struct mt_ifd *>(mt_default_device()); }

// A received GRE packet: outer IPv4 from 192.0.2.2 to the group, the GRE
// header bytes given, then an inner IPv4 header to 224.0.0.5.
struct mbuf *mt_kt_packet(const uint8_t *gre, int glen, int inner = 20)
{
	uint8_t b[128] = {};
	const int len = 20 + glen + inner;
	b[0] = 0x45;
	be16enc(b + 2, (uint16_t)len);
	b[8] = 1;
	b[9] = 47;
	be32enc(b + 12, arptest::ip(192, 0, 2, 2));
	be32enc(b + 16, arptest::ip(239, 1, 1, 1));
	be16enc(b + 10, in_cksum_buf(b, 20));
	memcpy(b + 20, gre, glen);
	if (inner >= 20) {
		uint8_t *ip = b + 20 + glen;
		ip[0] = 0x45;
		be16enc(ip + 2, (uint16_t)inner);
		ip[8] = 1;
		ip[9] = 17;
		be32enc(ip + 12, arptest::ip(192, 0, 2, 2));
		be32enc(ip + 16, arptest::ip(224, 0, 0, 5));
		be16enc(ip + 10, in_cksum_buf(ip, 20));
	}
	return m_devget((char *)b, len, 0, 0, nullptr);
}

} // namespace

// GRE flags 0xff keep the checksum, sequence and recursion bits (0x97),
// refused with ENOPROTOOPT on a device of a port; protocol 0 and TTL 0 are
// filled (47, the multicast TTL 1); a destination that is no group, a
// protocol other than GRE, a fragment offset are refused.
KTEST(MtTunnel, TemplateChecked)
{
	const uint8_t all[8] = { 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0x2a };
	mt_kt_sa s = mt_kt_addr(arptest::ip(239, 1, 1, 1), all, 8);
	s.b[12 + 9] = 0;
	s.b[12 + 8] = 0;
	struct mt_taddr t = {};
	KT_ASSERT_EQ(mt_parse_sdl(nullptr, s.b, &t), 0);
	KT_EXPECT_EQ(t.hdr[20], 0x97);
	KT_EXPECT_EQ(t.hdr[21], 0);
	KT_EXPECT_EQ(be16dec(t.hdr + 22), 0);
	KT_EXPECT_EQ(t.grelen, 12);
	KT_EXPECT_EQ(t.hdr[9], 47);
	KT_EXPECT_EQ(t.hdr[8], 1);
	KT_EXPECT_EQ(t.hdr[0], 0x45);
	struct ifd_t port = {};
	port.ifd_media.ifm_porttype = 1;
	KT_EXPECT_EQ(mt_parse_sdl(&port, s.b, &t), ENOPROTOOPT);
	const uint8_t recursion[4] = { 0x05, 0, 0, 0 };
	mt_kt_sa r = mt_kt_addr(arptest::ip(239, 1, 1, 1), recursion, 4);
	KT_ASSERT_EQ(mt_parse_sdl(&port, r.b, &t), 0);
	KT_EXPECT_EQ(t.hdr[20], 0x05);
	KT_EXPECT_EQ(be16dec(t.hdr + 6), IP_DF);   // a port's template has DF
	mt_kt_sa u = mt_kt_addr(arptest::ip(192, 0, 2, 9), nullptr, 0);
	KT_EXPECT_EQ(mt_parse_sdl(nullptr, u.b, &t), EINVAL);
	mt_kt_sa p = mt_kt_addr(arptest::ip(239, 1, 1, 1), nullptr, 0);
	p.b[12 + 9] = 17;
	KT_EXPECT_EQ(mt_parse_sdl(nullptr, p.b, &t), EINVAL);
	mt_kt_sa f = mt_kt_addr(arptest::ip(239, 1, 1, 1), nullptr, 0);
	be16enc(f.b + 12 + 6, 1);
	KT_EXPECT_EQ(mt_parse_sdl(nullptr, f.b, &t), EINVAL);
}

// A unit with checksum and sequence bits: its header is 32 bytes, the
// sequence counter starts at the word given, the family MTU is the unit's
// less the header; the kind 2 rewrite is the two cookies and the header
// with protocol type 0x0800, kinds 1 and 3 none. A decapsulation-only
// unit takes no template and has no rewrite.
KTEST(MtTunnel, UnitsAndRewrite)
{
	arptest::make();
	const uint8_t opts[8] = { GRE_F_CSUM | GRE_F_SEQ, 0, 0, 0, 0, 0, 0, 0 };
	mt_kt_sa s = mt_kt_addr(arptest::ip(239, 1, 1, 1), opts, 8);
	int err = 0;
	struct ifl_t *ifl = mt_kt_unit(70, &s, 0, &err);
	KT_ASSERT_EQ(err, 0);
	struct mt_ifl *u = mt_unit(ifl);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_TRUE(gre_unit(ifl) == nullptr);
	KT_EXPECT_EQ(u->hdrlen, 32u);
	KT_EXPECT_EQ(u->seq_pos, 1);
	struct iff_t *f = mt_kt_family(ifl, AF_INET_FAMILY);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(f->iff_mtu, u->link_mtu == 0xffffffffu ? 0xffffffffu : u->link_mtu - 32);
	struct rnh_t nh = {};
	nh.rnh_iff = f;
	nh.rnh_type = RNH_UNICAST;
	const uint8_t *out = nullptr;
	KT_EXPECT_EQ(mt_getrewrite_buf(&nh, 2, &out), 36);
	KT_ASSERT_TRUE(out != nullptr);
	KT_EXPECT_EQ(be16dec(out), u->tun.iftun_decap_cookie);
	KT_EXPECT_EQ(be16dec(out + 2), u->tun.iftun_encap_cookie);
	KT_EXPECT_EQ(out[4], 0x45);
	KT_EXPECT_EQ(be16dec(out + 4 + 22), 0x0800);
	KT_EXPECT_EQ(mt_getrewrite_buf(&nh, 1, &out), 0);
	KT_EXPECT_EQ(mt_getrewrite_buf(&nh, 3, &out), 0);
	KT_EXPECT_EQ(mt_getrewrite_buf(&nh, 4, &out), 32);
	// the same (source, group) is taken
	struct ifl_t *again = mt_kt_unit(71, &s, 0, &err);
	KT_EXPECT_TRUE(again == nullptr);
	KT_EXPECT_EQ(err, EADDRINUSE);
	KT_EXPECT_EQ(mt_iffconfig(mt_default_device(), nullptr, IFR_ADD, nullptr), EINVAL);
	struct ifl_t *d = mt_kt_unit(72, &s, MT_IFL_DECAP_ONLY, &err);
	KT_EXPECT_TRUE(d == nullptr);
	KT_EXPECT_EQ(err, EINVAL);
	d = mt_kt_unit(72, nullptr, MT_IFL_DECAP_ONLY, &err);
	KT_ASSERT_EQ(err, 0);
	struct iff_t *df = mt_kt_family(d, AF_INET_FAMILY);
	KT_ASSERT_TRUE(df != nullptr);
	nh.rnh_iff = df;
	KT_EXPECT_EQ(mt_getrewrite_buf(&nh, 2, &out), 0);
	mt_kt_gone(d);
	mt_kt_gone(ifl);
}

// The outer lookup of an encapsulating unit names the table's own unit and,
// when that unit's inet family has an interface group first in its filter
// list, the group (a list of another kind first names none).
KTEST(MtTunnel, TheOuterLookupNamesTheTablesOwnUnitAndItsGroup)
{
	arptest::make();
	struct ifl_t *lu = ifl_local_find(lr_get_default_rtb_id(0, AF_INET_FAMILY));
	struct iff_t *lf = lu != nullptr ? iff_find(lu, AF_INET_FAMILY) : nullptr;
	KT_ASSERT_TRUE(lf != nullptr);
	void *saved = lf->iff_filters;
	struct {
		uint16_t count;
		uint8_t pad[2];
		struct iff_filter_entry e;
	} list = {};
	list.count = 1;
	const struct {
		uint8_t kind;
		uint8_t want;
	} cases[] = { { IFF_FILTER_KIND_IFGROUP, 42 }, { IFF_FILTER_KIND_INPUT, 0 } };
	const uint8_t opts[4] = {};
	mt_kt_sa s = mt_kt_addr(arptest::ip(239, 1, 1, 2), opts, 0);
	for (const auto &c : cases) {
		list.e.kind = c.kind;
		list.e.value = 42;
		lf->iff_filters = &list;
		int err = 0;
		struct ifl_t *ifl = mt_kt_unit(73, &s, 0, &err);
		lf->iff_filters = saved;
		KT_ASSERT_EQ(err, 0);
		struct mt_ifl *u = mt_unit(ifl);
		KT_EXPECT_EQ(u->lookup.filter, c.want);
		KT_EXPECT_EQ(be32dec(u->lookup.ifl_index), lu->ifl_index);
		mt_kt_gone(ifl);
	}
}

// What a unit refuses of a received packet, each counted: the key bit
// (EOPNOTSUPP, a header error), a wrong checksum (EINVAL, a header error),
// option words that reach the end (EMSGSIZE, a length error), IPv6 inside
// on a unit without inet6 (EAFNOSUPPORT, an unhandled packet); a good one
// goes on to IPv4 input.
KTEST(MtTunnel, ReceivedPacketsRefused)
{
	arptest::make();
	int err = 0;
	struct ifl_t *ifl = mt_kt_unit(73, nullptr, MT_IFL_DECAP_ONLY, &err);
	KT_ASSERT_EQ(err, 0);
	KT_ASSERT_TRUE(mt_kt_family(ifl, AF_INET_FAMILY) != nullptr);
	struct mt_ifl *u = mt_unit(ifl);
	struct mt_ifd *d = mt_kt_dev();
	const uint8_t keyed[8] = { GRE_F_KEY, 0, 0x08, 0x00, 0, 0, 0, 7 };
	uint64_t hdr = d->ierr_hdr, len = d->ierr_len, unhandled = u->stats.unhandled;
	KT_EXPECT_EQ(mt_l2input(ifl, mt_kt_packet(keyed, 8)), EOPNOTSUPP);
	KT_EXPECT_EQ(d->ierr_hdr, hdr + 1);
	const uint8_t badsum[8] = { GRE_F_CSUM, 0, 0x08, 0x00, 0x12, 0x34, 0, 0 };
	KT_EXPECT_EQ(mt_l2input(ifl, mt_kt_packet(badsum, 8)), EINVAL);
	KT_EXPECT_EQ(d->ierr_hdr, hdr + 2);
	const uint8_t seq[8] = { GRE_F_SEQ, 0, 0x08, 0x00, 0, 0, 0, 1 };
	KT_EXPECT_EQ(mt_l2input(ifl, mt_kt_packet(seq, 8, 0)), EMSGSIZE);
	KT_EXPECT_EQ(d->ierr_len, len + 1);
	const uint8_t six[4] = { 0, 0, 0x86, 0xdd };
	KT_EXPECT_EQ(mt_l2input(ifl, mt_kt_packet(six, 4)), EAFNOSUPPORT);
	KT_EXPECT_EQ(u->stats.unhandled, unhandled + 1);
	const uint8_t plain[4] = { 0, 0, 0x08, 0x00 };
	const uint64_t in = u->stats.in_pkts;
	KT_EXPECT_EQ(mt_l2input(ifl, mt_kt_packet(plain, 4)), 0);
	KT_EXPECT_EQ(u->stats.in_pkts, in + 1);
	KT_EXPECT_EQ(d->ierr_hdr, hdr + 2);
	mt_kt_gone(ifl);
}

// An inner packet that is itself GRE hands on its recursion less one: one
// with none left is refused with ETOOMANYREFS before anything is sent.
KTEST(MtTunnel, InnerGreWithoutRecursionRefused)
{
	arptest::make();
	mt_kt_sa s = mt_kt_addr(arptest::ip(239, 1, 1, 2), nullptr, 0);
	int err = 0;
	struct ifl_t *ifl = mt_kt_unit(74, &s, 0, &err);
	KT_ASSERT_EQ(err, 0);
	struct iff_t *f = mt_kt_family(ifl, AF_INET_FAMILY);
	KT_ASSERT_TRUE(f != nullptr);
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.out = &nh;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0), 0);
	KT_ASSERT_TRUE(nh != nullptr && nh->rnh_output != nullptr);
	mt_unit(ifl)->state = IFTUN_UP;
	const uint8_t none_left[4] = { 0x00, 0, 0x08, 0x00 };
	struct mbuf *m = mt_kt_packet(none_left, 4);
	KT_EXPECT_EQ(nh->rnh_output(nh, m, 0), ETOOMANYREFS);
	const uint64_t out = mt_unit(ifl)->stats.out_pkts;
	KT_EXPECT_EQ(out, 0u);
	mt_unit(ifl)->state = IFTUN_DOWN;
	KT_EXPECT_EQ(nh->rnh_output(nh, mt_kt_packet(none_left, 4), 0), EHOSTDOWN);
	mt_kt_gone(ifl);
}

// The families' next-hop requests: unicast only, no flag byte, no bit 8
// of the request word and no label; the one next hop is shared.
KTEST(MtTunnel, NextHopRequestsRefused)
{
	arptest::make();
	mt_kt_sa s = mt_kt_addr(arptest::ip(239, 1, 1, 3), nullptr, 0);
	int err = 0;
	struct ifl_t *ifl = mt_kt_unit(75, &s, 0, &err);
	KT_ASSERT_EQ(err, 0);
	struct iff_t *f = mt_kt_family(ifl, AF_INET_FAMILY);
	KT_ASSERT_TRUE(f != nullptr);
	static const uint8_t label[8] = { 1 };
	static const struct {
		uint8_t type;
		uint16_t flags;
		const uint8_t *tag;
		int want;
	} cases[] = {
		{ RNH_RECEIVE, 0, nullptr, EPFNOSUPPORT },
		{ RNH_UNICAST, 0x1, nullptr, EINVAL },
		{ RNH_UNICAST, 0x100, nullptr, EINVAL },
		{ RNH_UNICAST, 0, label, EINVAL },
		{ RNH_UNICAST, 0, nullptr, 0 },
	};
	struct rnh_t *first = nullptr;
	for (const auto &c : cases) {
		struct rnh_t *nh = nullptr;
		struct rt_iff_nhreq_args a = {};
		a.type = c.type;
		a.nh_flags = c.flags;
		a.tag = c.tag;
		a.out = &nh;
		KT_EXPECT_EQ(inmt_nhrequest(f, &a, 0), c.want);
		KT_EXPECT_EQ(nh != nullptr, c.want == 0);
		first = nh;
	}
	struct rnh_t *again = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.out = &again;
	KT_EXPECT_EQ(inmt_nhrequest(f, &a, 0), 0);
	KT_EXPECT_TRUE(again == first);
	mt_kt_gone(ifl);
}
