// UDP tunnel units: the tunnel address of a request checked and completed
// (protocol, TTL, version, the AMT port and message type filled, the rest
// refused), the link and family MTU from the path MTU, and the unit's
// state and MTU following its destination's reports.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_ud.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

// A tunnel address: header fields, the outer IPv4 header, then the
// selector (UDP header, AMT header, the two tables).
struct kt_sa {
	uint8_t b[64];
};

kt_sa kt_addr(uint32_t src, uint32_t dst, uint16_t dport)
{
	kt_sa s = {};
	struct gre_tunnel_sdl h = {};
	h.len = (uint8_t)(sizeof(h) + 20 + UD_SEL_LEN);
	h.family = 18;
	h.one = 1;
	h.type = GRE_SDL_TYPE;
	h.alen = 20;
	h.slen = (uint8_t)UD_SEL_LEN;
	memcpy(s.b, &h, sizeof(h));
	be32enc(s.b + 12 + 12, src);
	be32enc(s.b + 12 + 16, dst);
	be16enc(s.b + 12 + 22, dport);
	return s;
}

uint8_t *kt_ip(kt_sa &s) { return s.b + 12; }
uint8_t *kt_sel(kt_sa &s) { return s.b + 32; }

} // namespace

// Fields left 0 are filled: protocol 17, the default TTL, version 4 with
// a 20-byte header, the AMT port 2268 and the Multicast Data type; the
// length, identification and checksums are cleared; the table ids come
// from the selector's end.
KTEST(UdpTunnel, RequestFormCompleted)
{
	kt_sa s = kt_addr(0xc0000201, 0xc0000202, 5000);
	be16enc(kt_ip(s) + 2, 999);
	be16enc(kt_ip(s) + 4, 77);
	be16enc(kt_ip(s) + 10, 0x1234);
	be16enc(kt_sel(s) + 6, 0x4321);
	const uint16_t tables[2] = { 3, 4 };
	memcpy(kt_sel(s) + 10, tables, 4);
	struct ud_taddr t;
	KT_ASSERT_EQ(ud_parse_sdl("ud-0/0/0", s.b, 0, &t), 0);
	KT_EXPECT_TRUE(t.given);
	KT_EXPECT_EQ(t.ip[0], 0x45);
	KT_EXPECT_EQ(t.ip[8], (uint8_t)ip_defttl);
	KT_EXPECT_EQ(t.ip[9], 17);
	KT_EXPECT_EQ(be16dec(t.ip + 2), 0);
	KT_EXPECT_EQ(be16dec(t.ip + 4), 0);
	KT_EXPECT_EQ(be16dec(t.ip + 10), 0);
	KT_EXPECT_EQ(be16dec(&t.udp.uh_sport), AMT_PORT);
	KT_EXPECT_EQ(be16dec(&t.udp.uh_dport), 5000);
	KT_EXPECT_EQ(t.udp.uh_sum, 0);
	KT_EXPECT_EQ(t.amt.amt_type, AMT_TYPE_DATA);
	KT_EXPECT_EQ(t.src_rtbid, 3);
	KT_EXPECT_EQ(t.dst_rtbid, 4);
	// without an address: the default table, nothing given
	KT_ASSERT_EQ(ud_parse_sdl("ud-0/0/0", nullptr, 7, &t), 0);
	KT_EXPECT_FALSE(t.given);
	KT_EXPECT_EQ(t.src_rtbid, 7);
	KT_EXPECT_EQ(t.dst_rtbid, 7);
}

// Every malformed or unsafe address is refused with EINVAL and counted;
// fields already set to what the kernel would set pass.
KTEST(UdpTunnel, RequestFormRefusals)
{
	struct kt_case {
		const char *what;
		int off;        // byte of the address to set, -1 none
		int value;
		int want;
	} cases[] = {
		{ "as built", -1, 0, 0 },
		{ "TTL, version, port and type set right", 12 + 8, 9, 0 },
		{ "protocol 6", 12 + 9, 6, EINVAL },
		{ "protocol 17", 12 + 9, 17, 0 },
		{ "version 6", 12 + 0, 0x65, EINVAL },
		{ "header of 24 bytes", 12 + 0, 0x46, EINVAL },
		{ "source port 4500", 32, 0x11, EINVAL },   // 0x1194 with the next byte
		{ "AMT type 7", 32 + 8, 7, EINVAL },
		{ "AMT type 6", 32 + 8, 6, 0 },
		{ "destination 239.1.1.1", 12 + 16, 239, EINVAL },
		{ "destination 224.0.0.1", 12 + 16, 224, EINVAL },
		{ "family 17", 1, 17, EINVAL },
		{ "type 6", 8, 6, EINVAL },
		{ "information type 0", 2, 0, EINVAL },
		{ "address length 16", 10, 16, EINVAL },
		{ "selector of 12 bytes", 11, 12, EINVAL },
		{ "selector of 16 bytes", 11, 16, EINVAL },
		{ "a name byte past the length", 9, 1, EINVAL },
		{ "length 31", 0, 31, EINVAL },
		{ "length 49, past the 48 kept", 0, 49, EINVAL },
		{ "length 11", 0, 11, EINVAL },
	};
	for (const kt_case &c : cases) {
		kt_sa s = kt_addr(0xc0000201, 0xc0000202, 5000);
		if (c.off == 32) {
			be16enc(kt_sel(s), 4500);
		} else if (c.off == 12 + 8) {
			kt_ip(s)[8] = 9;
			kt_ip(s)[0] = 0x45;
			be16enc(kt_sel(s), AMT_PORT);
			kt_sel(s)[8] = AMT_TYPE_DATA;
		} else if (c.off >= 0) {
			s.b[c.off] = (uint8_t)c.value;
		}
		struct ud_taddr t;
		KT_EXPECT_EQ(ud_parse_sdl("ud-0/0/0", s.b, 0, &t), c.want);
		if (c.want == 0)
			KT_EXPECT_TRUE(t.given);
	}
	// 255.255.255.255 likewise
	kt_sa s = kt_addr(0xc0000201, 0xffffffffu, 5000);
	struct ud_taddr t;
	KT_EXPECT_EQ(ud_parse_sdl("ud-0/0/0", s.b, 0, &t), EINVAL);
	// the header checks (length, family, type, sizes) are counted
	const uint32_t before = udpt_errors.bad_lladdr;
	s = kt_addr(0xc0000201, 0xc0000202, 5000);
	s.b[11] = 12;
	KT_EXPECT_EQ(ud_parse_sdl("ud-0/0/0", s.b, 0, &t), EINVAL);
	KT_EXPECT_EQ(udpt_errors.bad_lladdr, before + 1);
}

namespace {

// A unit to dst on a device of its own (named by the unit number).
struct udif *kt_unit(uint32_t unit, uint32_t dst)
{
	struct ifd_t *kt_dev = nullptr;
	static struct ifd_attrs attrs;
	attrs.media.ifm_porttype = 1;
	attrs.media.ifm_fpc_slot = 255;
	struct ifd_req dreq0 = {};
	dreq0.attrs = &attrs;
	char name[16];
	snprintf(name, sizeof(name), "ud-0/0/%u", unit);
	if (ud_ifdconf(nullptr, IFR_ADD, (uint32_t)strlen(name), name, &dreq0, &kt_dev) != 0)
		return nullptr;
	kt_sa s = kt_addr(0, dst, 5000);
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	lreq.lladdr = s.b;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	if (ud_iflconfig(kt_dev, nullptr, IFR_ADD, &la) != 0)
		return nullptr;
	return ud_unit(la.result);
}

} // namespace

// The link MTU is the path MTU clamped to 98..65505, the family's 30
// bytes less: 9000 gives 9000 and 8970, an unknown path MTU 65505 and
// 65475, 60 gives 98 and 68.
KTEST(UdpTunnel, MtuFromPath)
{
	arptest::make();
	struct udif *u = kt_unit(0, arptest::ip(192, 0, 2, 9));
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(u->encap_len, 30);
	struct iff_t fam = {};
	fam.iff_ifl = &u->ifl;
	fam.iff_af = AF_INET_FAMILY;
	struct {
		uint32_t path, link, iff;
	} cases[] = { { 9000, 9000, 8970 }, { IFTUN_NO_MTU, 65505, 65475 }, { 60, 98, 68 }, { 1500, 1500, 1470 } };
	for (const auto &c : cases) {
		u->path_mtu = c.path;
		(void)ud_set_mtu(u);
		KT_EXPECT_EQ(u->link_mtu, c.link);
		KT_EXPECT_EQ(ud_set_iff_mtu(&fam), 0);
		KT_EXPECT_EQ(fam.iff_mtu, c.iff);
		KT_EXPECT_EQ(ud_set_iff_mtu(&fam), -1);   // unchanged
	}
	KT_EXPECT_EQ(ud_set_mtu(u), 0u);   // no change: no change bit
	u->path_mtu = 4000;
	KT_EXPECT_EQ(ud_set_mtu(u), 0x8u);
	KT_EXPECT_EQ(ud_set_iff_mtu(nullptr), EINVAL);
}

// The destination's reports: down sets flag 0x1, looped 0x8 (each
// clearing the other); up clears both and takes the path MTU, even when
// it is the one reported before the unit went down.
KTEST(UdpTunnel, StateFollowsDestination)
{
	arptest::make();
	struct udif *u = kt_unit(1, arptest::ip(192, 0, 2, 10));
	KT_ASSERT_TRUE(u != nullptr);
	ud_rtchange(&u->tun, 1500, IFTUN_DOWN);
	KT_EXPECT_EQ(u->ifl.ifl_flags & 0x9u, 0x1u);
	ud_rtchange(&u->tun, 1500, IFTUN_LOOPED);
	KT_EXPECT_EQ(u->ifl.ifl_flags & 0x9u, 0x8u);
	u->link_mtu = IFTUN_NO_MTU;   // as a unit made while its destination was down
	u->path_mtu = 1400;
	ud_rtchange(&u->tun, 1400, IFTUN_UP);
	KT_EXPECT_EQ(u->ifl.ifl_flags & 0x9u, 0u);
	KT_EXPECT_EQ(u->down, 0);
	KT_EXPECT_EQ(u->link_mtu, 1400u);
	ud_rtchange(&u->tun, 9000, IFTUN_UP);
	KT_EXPECT_EQ(u->link_mtu, 9000u);
	KT_EXPECT_EQ(u->path_mtu, 9000u);
}

namespace {

// An IPv4 packet from the unit's far end to its source, of len bytes (a
// UDP datagram from port 5000 to the AMT port), received on the unit.
struct mbuf *kt_packet(struct udif *u, int len)
{
	uint8_t b[64] = { 0x45, 0, 0, 0, 0, 1, 0, 0, 64, 17 };
	memcpy(b + 12, u->hdr + 16, 4);
	memcpy(b + 16, u->hdr + 12, 4);
	be16enc(b + 2, (uint16_t)len);
	be16enc(b + 20, 5000);
	be16enc(b + 22, AMT_PORT);
	be16enc(b + 10, in_cksum_buf(b, 20));
	struct mbuf *m = m_devget((char *)b, len, 0, u->ifl.ifl_index, nullptr);
	if (m != nullptr)
		m->m_pkthdr.rcvidx = u->ifl.ifl_index;
	return m;
}

} // namespace

// What the engines hand up: a packet of 27 bytes behind a 20-byte header
// (short of its UDP header) is counted on the device and refused with
// EMSGSIZE; a whole one on a unit without an inet family is counted
// unhandled and refused with EAFNOSUPPORT; a unit counts its input.
KTEST(UdpTunnel, EnginePacketsChecked)
{
	arptest::make();
	struct udif *u = kt_unit(2, arptest::ip(192, 0, 2, 11));
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_req freq = {};
	freq.af = AF_INET_FAMILY;
	struct iff_config_arg fa = { &freq, &u->ifl, nullptr, nullptr };
	KT_ASSERT_EQ(ud_iffconfig(u->ifl.ifl_dev, nullptr, IFR_ADD, &fa), 0);
	KT_ASSERT_TRUE(fa.result != nullptr);
	auto *d = reinterpret_cast<struct ud_ifd *>(u->ifl.ifl_dev);
	KT_EXPECT_EQ(ud_l2input(&u->ifl, kt_packet(u, 27)), EMSGSIZE);
	KT_EXPECT_EQ(d->ierr_len, 1u);
	KT_EXPECT_EQ(u->stats.in_pkts, 1u);
	KT_EXPECT_EQ(u->stats.in_bytes, 27u);
	// a family other than inet is refused and counted
	const uint32_t not_inet = udpt_errors.not_inet;
	struct iff_req f6 = {};
	f6.af = 28;
	struct iff_config_arg fa6 = { &f6, &u->ifl, nullptr, nullptr };
	KT_EXPECT_EQ(ud_iffconfig(u->ifl.ifl_dev, nullptr, IFR_ADD, &fa6), EPROTONOSUPPORT);
	KT_EXPECT_EQ(udpt_errors.not_inet, not_inet + 1);
	// the family goes: the unit's packets are no longer handled; the
	// receive unit's family is looked up first, so the packet comes on
	// the fixture's Ethernet unit
	KT_ASSERT_EQ(ud_iffconfig(u->ifl.ifl_dev, fa.result, IFR_DELETE, nullptr), 0);
	struct mbuf *m = kt_packet(u, 40);
	KT_ASSERT_TRUE(m != nullptr);
	m->m_pkthdr.rcvidx = arptest::W.unit->ifl_index;
	KT_EXPECT_EQ(ud_l2input(&u->ifl, m), EAFNOSUPPORT);
	KT_EXPECT_EQ(u->stats.unhandled, 1u);
	KT_EXPECT_EQ(u->stats.in_pkts, 2u);
}

// On a replica a replayed unit add takes the master's cookie indexes and
// the index of its decapsulation next hop from the request's unit
// information.
KTEST(UdpTunnel, ReplicaTakesTheMastersIndexes)
{
	arptest::make();
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct if_obj_entry addi[3] = { { 4, 0, 21 }, { 4, 1, 22 }, { 4, 3, 4321 } };
	struct if_req_ctx ctx = {};
	ctx.addi = addi;
	ctx.addi_count = 3;
	ctx.addi_valid = 1;
	ctx.addi_type = IF_OBJ_IFL;
	if_req_enter(&ctx);
	struct udif *u = kt_unit(3, arptest::ip(192, 0, 2, 12));
	if_req_leave();
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(u->tun.iftun_encap_cookie & 0x1fff, 21);
	KT_EXPECT_EQ(u->tun.iftun_decap_cookie & 0x1fff, 22);
	KT_EXPECT_EQ(u->ifl.ifl_flags & 0x4000u, 0u);   // the master keeps the cookies
	KT_ASSERT_TRUE(u->decap_rt != nullptr && u->decap_rt->rt_nh != nullptr);
	KT_EXPECT_EQ(u->decap_rt->rt_nh->rnh_index, 4321u);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
}
