// inet and inet6 on routed ATM units: the family rewrite of every
// encapsulation (the port's header, its padding, the family's header) and
// its length, the family MTU (the 4482 rule, E2BIG of an explicit MTU that
// does not fit), the next-hop requests (the decapsulation next hop of the
// LAC kinds for inet only), the rewrite kinds, the unit's and device's
// changes, inet6's address requests and its multipoint hosts.
#include <initializer_list>

#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "schema/ifa.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_atm.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/media/atm_oam_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace {

using namespace atmoamfix;

#define ROW_EQ(a, b)                                                           \
	do {                                                                   \
		if (!KT__CMP(==, a, b))                                        \
			printf("    in row: %s\n", r.what);                      \
	} while (0)

int encap61 = 0;
int ok61(struct ifl_t *) { return encap61; }
struct atm_drv_ops ops61;

// A point-to-point unit of an encapsulation on a port with circuit 1.32,
// the port's MTU given.
struct unit_lab {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	struct vpci_node *vc;
	uint64_t ucount[16] = {}, vcount[8] = {};
	int klog = -1;
	explicit unit_lab(uint8_t encaps, uint32_t dev_mtu = 4482, bool p2p = true)
	{
		mtx_lock(&Giant);
		klog = kt_klog_open();
		memset(&P, 0, sizeof(P));
		P.rx_hdr = TXHDR;
		ifd = make_port("at-3/0/0", M_TEMP);
		ops61 = atmoamfix::ops;
		ops61.aifd_encap61_ok = ok61;
		ifd->ifd_atm->ops = &ops61;
		ifd->ifd_media.ifm_mtu = dev_mtu;
		ifl = make_unit(ifd, 0, encaps, M_TEMP);
		if (p2p)
			ifl->ifl_flags |= ATM_IFL_P2P;
		vc = make_vc(ifl, 1, 32);
		ifl->ifl_stats[IFL_ST_CUR] = ucount;
		vc->dn_vc.ifvc_stats[0] = vcount;
	}
	~unit_lab()
	{
		encap61 = 0;
		ifl->ifl_stats[IFL_ST_CUR] = nullptr;
		if (vc != nullptr) {
			vc->dn_vc.ifvc_stats[0] = nullptr;
			atm_vpci_delete(ifl, htobe32_k(vc->dn_vc.ifvc_vcdlci));
		}
		ifl_detach(ifl, 0, 0);
		atm_free_ifd_state(ifd);
		ifd_detach(ifd);
		if (klog >= 0)
			kt_klog_close(klog);
		mtx_unlock(&Giant);
	}
	// The family of af through the media's configuration: its errno, the
	// record in *out.
	int add(uint8_t af, struct iff_t **out, uint32_t mtu = 0, uint64_t flags = 0)
	{
		struct iff_req r = {};
		r.af = af;
		r.mtu = mtu;
		r.iff_flags = flags;
		struct iff_config_arg a = {};
		a.freq = &r;
		a.ifl = ifl;
		const int e = atm_iffconfig(ifd, nullptr, IFR_ADD, &a);
		*out = a.result;
		return e;
	}
	int change(struct iff_t *f, uint32_t mtu, uint64_t flags)
	{
		struct iff_req r = {};
		r.af = f->iff_af;
		r.mtu = mtu;
		r.iff_flags = flags;
		struct iff_config_arg a = {};
		a.freq = &r;
		a.ifl = ifl;
		return atm_iffconfig(ifd, f, IFR_CHANGE, &a);
	}
	static int del(struct iff_t *f)
	{
		struct iff_config_arg a = {};
		return atm_iffconfig(f->iff_ifl->ifl_dev, f, IFR_DELETE, &a);
	}
};

struct rnh_t *request(struct iff_t *f, uint16_t kflags = 0, const uint8_t *gw = nullptr, uint8_t type = RNH_UNICAST,
    int *err = nullptr)
{
	struct rnh_t *out = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = type;
	a.nh_flags = kflags;
	a.gateway = gw;
	a.out = &out;
	const int e = iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0);
	if (err != nullptr)
		*err = e;
	return e == 0 ? out : nullptr;
}

int rewrite(struct iff_t *f, struct rnh_t *nh, uint32_t kind, uint8_t *buf, uint32_t cap)
{
	struct iff_rewrite_args a = { nh, buf, cap };
	return iffp_slot(f, IFFP_GETREWRITE)(f, &a, kind);
}

// A 40-byte IPv4 packet.
struct mbuf *packet()
{
	uint8_t b[40] = { 0x45 };
	be16enc(b + 2, 40);
	b[8] = 64;
	return m_devget(reinterpret_cast<char *>(b), 40, 0, 0, nullptr);
}

bool logged_since(u_int seq, const char *text)
{
	static char buf[32768];
	kt_msgbuf_since(seq, buf, sizeof(buf));
	return strstr(buf, text) != nullptr;
}

} // namespace

// Each encapsulation's rewrite is the circuit's header, the port's padding
// and the family's header; its length agrees with the rewrite built, and a
// code without a header of the family is logged and adds nothing (inet6
// then counts no padding either).
KTEST(InAtm, TheRewriteOfEachEncapsulationAndItsLength)
{
	struct row {
		const char *what;
		uint8_t code;
		bool v6;
		int pad;
		int ok61;
		int len;              // of the header behind the circuit's header and padding
		uint8_t hdr[32];
		int want_len;         // the rewrite length's answer
		const char *log;      // logged, or null
	};
	const row rows[] = {
		{ "snap", 2, false, 0, 0, 8, { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00 }, TXHDR + 8, nullptr },
		{ "snap6", 2, true, 0, 0, 8, { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x86, 0xdd }, TXHDR + 8, nullptr },
		{ "nlpid", 3, false, 0, 0, 4, { 0xfe, 0xfe, 0x03, 0xcc }, TXHDR + 4, nullptr },
		{ "nlpid6 padded", 3, true, 4, 0, 4, { 0xfe, 0xfe, 0x03, 0x8e }, TXHDR + 4 + 4, nullptr },
		{ "vc mux", 4, false, 0, 0, 0, {}, TXHDR, nullptr },
		{ "ppp vc mux", 6, false, 0, 0, 2, { 0x00, 0x21 }, TXHDR + 2, nullptr },
		{ "ppp vc mux6", 6, true, 0, 0, 2, { 0x00, 0x57 }, TXHDR + 2, nullptr },
		{ "ppp llc", 7, false, 0, 0, 6, { 0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x21 }, TXHDR + 6, nullptr },
		{ "ppp llc6", 7, true, 2, 0, 6, { 0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x57 }, TXHDR + 2 + 6, nullptr },
		{ "nlpid2", 26, false, 0, 0, 2, { 0x03, 0xcc }, TXHDR + 2, nullptr },
		{ "nlpid2 6", 26, true, 0, 0, 2, { 0x03, 0x8e }, TXHDR + 2, nullptr },
		{ "61 supported", 61, false, 0, 1, 32, {}, TXHDR + 32, nullptr },
		{ "61 unsupported", 61, false, 0, 0, 0, {}, TXHDR, "l2 encapsulation 61 not supported on atm1" },
		{ "61 on inet6", 61, true, 4, 1, 0, {}, TXHDR, "l2 encapsulation 61 not supported\n" },
		{ "55 on inet", 55, false, 4, 0, 0, {}, TXHDR + 4, "l2 encapsulation 55 not supported\n" },
	};
	for (const row &r : rows) {
		unit_lab l(r.code);
		P.pad = r.pad;
		encap61 = r.ok61;
		const u_int seq = msgbufp->write_seq;
		uint8_t rw[IN_ATM_RW_MAX + 1];
		const int n = r.v6 ? in6_atm_setrewrite(l.ifl, rw) : in_atm_setrewrite(l.ifl, rw);
		ROW_EQ(n, TXHDR + r.pad + r.len);
		ROW_EQ(rw[IN_ATM_RW_MAX], (uint8_t)(TXHDR + r.pad + r.len));
		ROW_EQ(be32dec(rw), 0x00010020u);
		for (int i = 0; i < r.pad; i++)
			ROW_EQ(rw[TXHDR + i], 0);
		ROW_EQ(memcmp(rw + TXHDR + r.pad, r.hdr, (size_t)r.len), 0);
		const uint32_t len = r.v6 ? in6_atm_getrewrite_len(l.ifl) : in_atm_getrewrite_len(l.ifl);
		ROW_EQ(len, (uint32_t)r.want_len);
		if (r.log != nullptr)
			ROW_EQ(logged_since(seq, r.log), true);
		// inet6 logs every rewrite it builds: 8 bytes of it here
		if (r.v6)
			ROW_EQ(logged_since(seq, "in6_atm_setrewrite: rwlen="), true);
	}
	{
		unit_lab l(2);
		const u_int seq = msgbufp->write_seq;
		uint8_t rw[IN_ATM_RW_MAX + 1];
		KT_EXPECT_EQ(in6_atm_setrewrite(l.ifl, rw), TXHDR + 8);
		KT_EXPECT_TRUE(logged_since(seq, "rwlen=12 rwdata= 00:01:00:20:aa:aa:03:00 cookie_len=4"));
	}
}

// The family MTU: a 4482-byte port carries 4470 (1500 on encapsulation
// 61) unless the MTU was configured; otherwise the port's less the
// overhead; a configured one that does not fit is refused with E2BIG on
// add and change, and logged.
KTEST(InAtm, TheFamilyMtuRules)
{
	struct row {
		const char *what;
		uint8_t code;
		bool v6;
		uint32_t dev_mtu, mtu;
		uint64_t flags;
		int err;
		uint32_t want;
	};
	constexpr uint64_t EXPLICIT = 0x800;
	const row rows[] = {
		{ "4482 unconfigured", 2, false, 4482, 0, 0, 0, 4470 },
		{ "4482 unconfigured inet6", 3, true, 4482, 0, 0, 0, 4470 },
		{ "4482 asked without the flag", 2, false, 4482, 9000, 0, 0, 4470 },
		{ "4482 on 61", 61, false, 4482, 0, 0, 0, 1500 },
		{ "9180 unconfigured", 2, false, 9180, 0, 0, 0, 9180 - TXHDR - 8 },
		{ "9180 too big without the flag", 4, true, 9180, 9180, 0, 0, 9180 - TXHDR },
		{ "explicit that fits", 2, false, 4482, 4000, EXPLICIT, 0, 4000 },
		{ "explicit to the byte", 2, true, 4482, 4482 - TXHDR - 8, EXPLICIT, 0, 4482 - TXHDR - 8 },
		{ "explicit a byte over", 2, false, 4482, 4482 - TXHDR - 8 + 1, EXPLICIT, E2BIG, 0 },
	};
	for (const row &r : rows) {
		unit_lab l(r.code, r.dev_mtu);
		encap61 = 1;
		struct iff_t *f = nullptr;
		const u_int seq = msgbufp->write_seq;
		ROW_EQ(l.add(r.v6 ? AF_INET6_FAMILY : AF_INET_FAMILY, &f, r.mtu, r.flags), r.err);
		if (r.err != 0) {
			ROW_EQ(f == nullptr, true);
			ROW_EQ(logged_since(seq, "atm_check_inet_mtu: E2BIG (at-3/0/0) MTU: ifd=4482 ifr=(4471 + 12)"), true);
			continue;
		}
		ROW_EQ(f != nullptr, true);
		if (f == nullptr)
			continue;
		ROW_EQ(f->iff_mtu, r.want);
		// a change is held to the same rules
		ROW_EQ(l.change(f, r.dev_mtu, EXPLICIT), E2BIG);
		ROW_EQ(f->iff_mtu, r.want);
		ROW_EQ(l.change(f, 1400, EXPLICIT), 0);
		ROW_EQ(f->iff_mtu, 1400u);
		ROW_EQ(unit_lab::del(f), 0);
	}
}

// The unit's next hop: one unnumbered next hop shared by every request;
// a gateway, another type or a multipoint unit is not served; a
// decapsulation next hop (kflags 0x8) exists for inet on the LAC kinds
// only, inet6 answering with the unnumbered next hop.
KTEST(InAtm, NextHopRequestsAndTheDecapsulationNextHop)
{
	{
		unit_lab l(ATM_ENCAPS_SNAP);
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(l.add(AF_INET_FAMILY, &f), 0);
		struct rnh_t *nh = request(f);
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_TRUE(request(f) == nh);
		const uint8_t gw[4] = { 192, 0, 2, 9 };
		int e = 0;
		KT_EXPECT_TRUE(request(f, 0, gw, RNH_UNICAST, &e) == nullptr);
		KT_EXPECT_EQ(e, EOPNOTSUPP);
		KT_EXPECT_TRUE(request(f, 0, nullptr, RNH_DISCARD, &e) == nullptr);
		KT_EXPECT_EQ(e, EOPNOTSUPP);
		const u_int seq = msgbufp->write_seq;
		KT_EXPECT_TRUE(request(f, 0x8, nullptr, RNH_UNICAST, &e) == nullptr);
		KT_EXPECT_EQ(e, EOPNOTSUPP);
		KT_EXPECT_TRUE(logged_since(seq, "in_atm_nhrequest DECAP nexthop allocation failureencap = 2"));
		// the unnumbered next hop sends behind the family rewrite
		uint8_t rw[64];
		KT_EXPECT_EQ(rewrite(f, nh, 0, rw, sizeof rw), TXHDR + 8);
		KT_EXPECT_EQ(rewrite(f, nh, 2, rw, sizeof rw), TXHDR);
		KT_EXPECT_EQ(be32dec(rw), 0x00010020u);
		KT_EXPECT_EQ(unit_lab::del(f), 0);
	}
	{
		unit_lab l(ATM_ENCAPS_PPP_VCMUX);
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(l.add(AF_INET_FAMILY, &f), 0);
		// on a master the PPP kinds wait down for the PPP support
		KT_EXPECT_EQ(f->iff_flags & 0x4, 0x4u);
		struct rnh_t *decap = request(f, 0x8);
		KT_ASSERT_TRUE(decap != nullptr);
		KT_EXPECT_TRUE(request(f, 0x8) == decap);
		struct rnh_t *nh = request(f);
		KT_ASSERT_TRUE(nh != nullptr && nh != decap);
		KT_EXPECT_EQ(decap->rnh_kflags & 0xc, 0xcu);
		uint8_t rw[64];
		KT_EXPECT_EQ(rewrite(f, decap, 0, rw, sizeof rw), 0);
		KT_EXPECT_EQ(rewrite(f, nh, 0, rw, sizeof rw), TXHDR + 2);
		KT_EXPECT_EQ(unit_lab::del(f), 0);
	}
	{
		unit_lab l(ATM_ENCAPS_PPP_VCMUX);
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(l.add(AF_INET6_FAMILY, &f), 0);
		struct rnh_t *nh = request(f);
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_TRUE(request(f, 0x8) == nh);
		KT_EXPECT_EQ(unit_lab::del(f), 0);
	}
	{
		unit_lab l(ATM_ENCAPS_SNAP, 4482, false);
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(l.add(AF_INET_FAMILY, &f), 0);
		int e = 0;
		KT_EXPECT_TRUE(request(f, 0, nullptr, RNH_UNICAST, &e) == nullptr);
		KT_EXPECT_EQ(e, EOPNOTSUPP);
		KT_EXPECT_EQ(unit_lab::del(f), 0);
	}
}

// Rewrite kind 2 is the port's part of the rewrite: inet6 counts the
// port's padding, inet the 32 bytes of encapsulation 61.
KTEST(InAtm, TheEnginesPartOfTheRewrite)
{
	struct row {
		const char *what;
		uint8_t code;
		bool v6;
		int pad;
		int kind0, kind2;
	};
	const row rows[] = {
		{ "inet6 padded", 2, true, 4, TXHDR + 4 + 8, TXHDR + 4 },
		{ "inet6 bare", 2, true, 0, TXHDR + 8, TXHDR },
		{ "inet 61", 61, false, 0, TXHDR + 32, TXHDR + 32 },
		{ "inet padded", 3, false, 4, TXHDR + 4 + 4, TXHDR },
	};
	for (const row &r : rows) {
		unit_lab l(r.code);
		P.pad = r.pad;
		encap61 = 1;
		struct iff_t *f = nullptr;
		ROW_EQ(l.add(r.v6 ? AF_INET6_FAMILY : AF_INET_FAMILY, &f), 0);
		if (f == nullptr)
			continue;
		struct rnh_t *nh = request(f);
		uint8_t rw[64];
		ROW_EQ(rewrite(f, nh, 0, rw, sizeof rw), r.kind0);
		ROW_EQ(rewrite(f, nh, 2, rw, sizeof rw), r.kind2);
		ROW_EQ(unit_lab::del(f), 0);
	}
}

// A new circuit on the unit (unit change bit 0x2) gives the family
// rewrite its cookie and the next hops send behind it; a device MTU
// change moves inet's MTU either way, inet6's only down.
KTEST(InAtm, UnitAndDeviceChanges)
{
	unit_lab l(ATM_ENCAPS_SNAP, 9180);
	struct iff_t *f4 = nullptr, *f6 = nullptr;
	KT_ASSERT_EQ(l.add(AF_INET_FAMILY, &f4), 0);
	KT_ASSERT_EQ(l.add(AF_INET6_FAMILY, &f6), 0);
	struct rnh_t *nh = request(f4);
	KT_ASSERT_TRUE(nh != nullptr);
	// the unit's circuit is now 1.33
	l.vc->dn_vc.ifvc_stats[0] = nullptr;
	atm_vpci_delete(l.ifl, htobe32_k(l.vc->dn_vc.ifvc_vcdlci));
	l.vc = make_vc(l.ifl, 1, 33);
	struct iffp_ifchange_args a = { 0 };
	KT_EXPECT_EQ(iffp_slot(f4, IFFP_IFCHANGE)(f4, &a, 0x2), 0);
	uint8_t rw[64];
	KT_EXPECT_EQ(rewrite(f4, nh, 0, rw, sizeof rw), TXHDR + 8);
	KT_EXPECT_EQ(be32dec(rw), 0x00010021u);
	KT_EXPECT_EQ(nh->rnh_output(nh, packet(), 0), 0);
	KT_ASSERT_EQ(P.n, 1);
	KT_EXPECT_EQ(be32dec(P.cell[0]), 0x00010021u);
	// inet6 had no change told: its first send finds the new circuit
	struct rnh_t *nh6 = request(f6);
	KT_ASSERT_TRUE(nh6 != nullptr);
	KT_EXPECT_EQ(rewrite(f6, nh6, 0, rw, sizeof rw), TXHDR + 8);
	KT_EXPECT_EQ(be32dec(rw), 0x00010021u);

	KT_EXPECT_EQ(f4->iff_mtu, 9180u - TXHDR - 8);
	KT_EXPECT_EQ(f6->iff_mtu, 9180u - TXHDR - 8);
	a.dev_bits = 0x4;
	l.ifd->ifd_media.ifm_mtu = 9600;
	KT_EXPECT_EQ(iffp_slot(f4, IFFP_IFCHANGE)(f4, &a, 0), 0);
	KT_EXPECT_EQ(iffp_slot(f6, IFFP_IFCHANGE)(f6, &a, 0), 0);
	KT_EXPECT_EQ(f4->iff_mtu, 9600u - TXHDR - 8);
	KT_EXPECT_EQ(f6->iff_mtu, 9180u - TXHDR - 8);
	l.ifd->ifd_media.ifm_mtu = 2000;
	KT_EXPECT_EQ(iffp_slot(f4, IFFP_IFCHANGE)(f4, &a, 0), 0);
	KT_EXPECT_EQ(iffp_slot(f6, IFFP_IFCHANGE)(f6, &a, 0), 0);
	KT_EXPECT_EQ(f4->iff_mtu, 2000u - TXHDR - 8);
	KT_EXPECT_EQ(f6->iff_mtu, 2000u - TXHDR - 8);
	KT_EXPECT_EQ(unit_lab::del(f6), 0);
	KT_EXPECT_EQ(unit_lab::del(f4), 0);
}

// Output: a unit that is down or a port that is flow-blocked frees the
// packet (ENETDOWN, ENOBUFS and a drop counted); a packet without room in
// front gets the header and the port's headroom in a new buffer; group
// output on a no-multicast unit is refused.
KTEST(InAtm, OutputRefusalsHeadroomAndGroupOutput)
{
	unit_lab l(ATM_ENCAPS_NLPID);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(l.add(AF_INET_FAMILY, &f), 0);
	struct rnh_t *nh = request(f);
	KT_ASSERT_TRUE(nh != nullptr);
	l.ifl->ifl_flags |= 0x2;
	KT_EXPECT_EQ(nh->rnh_output(nh, packet(), 0), ENETDOWN);
	l.ifl->ifl_flags &= ~0x2u;
	l.ifd->ifd_flags |= 0x200;
	const uint64_t drops = l.ifd->ifd_atm->aifd_no_vc;
	KT_EXPECT_EQ(nh->rnh_output(nh, packet(), 0), ENOBUFS);
	KT_EXPECT_EQ(l.ifd->ifd_atm->aifd_no_vc, drops + 1);
	l.ifd->ifd_flags &= ~0x200u;
	KT_EXPECT_EQ(P.n, 0);
	struct mbuf *m = packet();
	KT_EXPECT_EQ(nh->rnh_output(nh, m, 0), 0);
	KT_ASSERT_EQ(P.n, 1);
	KT_EXPECT_EQ(P.len[0], TXHDR + 4 + 40);
	const uint8_t nlpid[4] = { 0xfe, 0xfe, 0x03, 0xcc };
	KT_EXPECT_EQ(memcmp(P.cell[0] + TXHDR, nlpid, 4), 0);
	KT_EXPECT_EQ(P.cell[0][TXHDR + 4], 0x45);
	KT_EXPECT_EQ(l.vcount[IFC_OPACKETS], 1u);

	struct iffp_moutput_args ma = {};
	ma.m = packet();
	KT_EXPECT_EQ(iffp_slot(f, IFFP_MOUTPUT)(f, &ma, 0), 0);
	KT_EXPECT_EQ(P.n, 2);
	l.ifl->ifl_flags |= 0x40;
	ma.m = packet();
	KT_EXPECT_EQ(iffp_slot(f, IFFP_MOUTPUT)(f, &ma, 0), EPROTONOSUPPORT);
	l.ifl->ifl_flags &= ~0x40u;
	KT_EXPECT_EQ(P.n, 2);
	KT_EXPECT_EQ(unit_lab::del(f), 0);
}

namespace {

// The address request of 2001:db8::1 on 2001:db8::/64.
struct v6_subnet {
	uint8_t local[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	uint8_t dst[16] = { 0x20, 0x01, 0x0d, 0xb8 };
	struct ifa_msg_rec msg = {};
	struct ifa_req req = {};
	struct ifa_op_arg arg = {};
	bool ready;
	v6_subnet()
	{
		msg.local.plen = 128;
		msg.local.addr.len = 16;
		msg.dst.plen = 64;
		msg.dst.addr.len = 16;
		ready = msg.local.addr.ptr.set(local) && msg.dst.addr.ptr.set(dst);
		req.addr = &msg;
		arg.req = &req;
	}
	v6_subnet(const v6_subnet &) = delete;
};

} // namespace

// inet6's address requests: add, delete, get and get-next only; a
// request with a link-layer address length is malformed.
KTEST(In6Atm, AddressRequestsServedAndRefused)
{
	unit_lab l(ATM_ENCAPS_SNAP);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(l.add(AF_INET6_FAMILY, &f), 0);
	iff_proc_t ifa = iffp_slot(f, IFFP_IFAREQUEST);
	v6_subnet sub;
	KT_ASSERT_TRUE(sub.ready);
	struct ifa_msg_rec &msg = sub.msg;
	struct ifa_req &req = sub.req;
	struct ifa_op_arg &arg = sub.arg;
	KT_EXPECT_EQ(ifa(f, &arg, IFR_CHANGE), EOPNOTSUPP);
	KT_EXPECT_EQ(ifa(f, &arg, 9), EOPNOTSUPP);
	msg.v6 = 48;
	KT_EXPECT_EQ(ifa(f, &arg, IFR_ADD), EINVAL);
	KT_EXPECT_TRUE(f->iff_addrs == nullptr);
	msg.v6 = 0;
	KT_ASSERT_EQ(ifa(f, &arg, IFR_ADD), 0);
	KT_EXPECT_TRUE(f->iff_addrs != nullptr);
	// the same local address again, on a subnet of its own
	{
		uint8_t dst2[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 1 };
		struct ifa_msg_rec again = msg;
		KT_ASSERT_TRUE(again.dst.addr.ptr.set(dst2));
		struct ifa_req req2 = req;
		req2.addr = &again;
		struct ifa_op_arg arg2 = {};
		arg2.req = &req2;
		KT_EXPECT_EQ(ifa(f, &arg2, IFR_ADD), EADDRINUSE);
	}
	KT_EXPECT_EQ(ifa(f, &arg, IFR_GET), 0);
	KT_EXPECT_EQ(ifa(f, &arg, IFR_DELETE), 0);
	KT_EXPECT_EQ(ifa(f, &arg, IFR_DELETE), EINVAL);
	KT_EXPECT_TRUE(f->iff_addrs == nullptr);
	KT_EXPECT_EQ(unit_lab::del(f), 0);
}

// inet6 hosts of a multipoint unit: /128 only; a link-level address of
// 200 bytes is kept with the replication records' 24 bytes behind it
// (inet refuses it); the host's next hop is unicast even on a port with
// capability 2, and its socket address stays 28 bytes long.
KTEST(In6Atm, MultipointHostsTheirPrefixAndTheirStoredAddress)
{
	unit_lab l(ATM_ENCAPS_SNAP, 4482, false);
	P.caps = 2;
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(l.add(AF_INET6_FAMILY, &f), 0);
	// the subnet 2001:db8::/64
	v6_subnet sub;
	KT_ASSERT_TRUE(sub.ready);
	struct ifa_op_arg &arg = sub.arg;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_IFAREQUEST)(f, &arg, IFR_ADD), 0);
	struct rtb *rtb = in_atm_table(f);
	KT_ASSERT_TRUE(rtb != nullptr);

	uint8_t big[200] = { 200, 18 };
	big[10] = 164;
	be32enc(big + 12, 0x00010041);
	uint8_t host[16] = { 0x20, 0x01, 0x0d, 0xb8 };
	host[15] = 7;
	struct rtentry *rt = nullptr;
	struct rt_iff_route_args a = { rtb, RT_OP_ADD, 64, host, RTT_IFDEST, l.ifl->ifl_index, RNH_UNICAST, 0, big, &rt,
		0, 0 };
	iff_proc_t rtreq = iffp_slot(f, IFFP_RTREQUEST);
	KT_EXPECT_EQ(rtreq(f, &a, 0), EINVAL);
	a.plen = 128;
	KT_ASSERT_EQ(rtreq(f, &a, 0), 0);
	KT_ASSERT_TRUE(rt != nullptr && rt->rt_nh != nullptr);
	struct rnh_t *nh = rt->rt_nh;
	KT_EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
	KT_ASSERT_TRUE(nh->rnh_addr != nullptr);
	KT_EXPECT_EQ(nh->rnh_addr[0], 28);
	uint8_t stored[256] = {};
	KT_EXPECT_EQ(rewrite(f, nh, 3, stored, sizeof stored), 224);
	KT_EXPECT_EQ(stored[0], 224);
	KT_EXPECT_EQ(stored[11], 24);
	// a host already routed
	KT_EXPECT_EQ(rtreq(f, &a, 0), EEXIST);
	a.op = RT_OP_DELETE;
	KT_EXPECT_EQ(rtreq(f, &a, 0), 0);
	// one whose grown length no longer fits its length byte
	uint8_t over[232] = { 232, 18 };
	over[10] = 164;
	be32enc(over + 12, 0x00010042);
	a.op = RT_OP_ADD;
	a.gateway = over;
	KT_EXPECT_EQ(rtreq(f, &a, 0), E2BIG);
	KT_EXPECT_TRUE(vpci_node_from_vpci_tree(l.ifl, htobe32_k(0x00010042)) == nullptr);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_IFAREQUEST)(f, &arg, IFR_DELETE), 0);
	KT_EXPECT_EQ(unit_lab::del(f), 0);
}

namespace {

// A container port whose unit 0 forwards over member at-3/1/0 (link index
// 0), paired with member at-3/2/0 (link index 1); the container hooks the
// bundle code fills, stood in for.
struct cont_lab {
	struct ifd_t *ci, *m[2];
	struct ifl_t *cu, *mu[2];
	struct atm_cont_hooks was = atm_cont_hooks;
	static cont_lab *self;
	cont_lab()
	{
		mtx_lock(&Giant);
		memset(&P, 0, sizeof(P));
		P.rx_hdr = TXHDR;
		self = this;
		ci = make_port("at-3/0/0", M_TEMP);
		ci->ifd_kflags |= IFD_KF_AGGREGATE;
		const char *names[2] = { "at-3/1/0", "at-3/2/0" };
		for (int i = 0; i < 2; i++) {
			m[i] = make_port(names[i], M_TEMP);
			m[i]->ifd_media.ifm_mtu = 4482;
			mu[i] = make_unit(m[i], 0, ATM_ENCAPS_SNAP, M_TEMP);
		}
		ci->ifd_media.ifm_mtu = 4482;
		cu = make_unit(ci, 0, ATM_ENCAPS_SNAP, M_TEMP);
		atm_cont_hooks.get_up = [](struct ifd_t *, struct ifl_t *, struct ifd_t **od, struct ifl_t **ol) {
			*od = self->m[0];
			*ol = self->mu[0];
		};
		atm_cont_hooks.get_paired = [](struct ifd_t *, struct ifl_t *, struct ifd_t *, struct ifl_t *,
						struct ifd_t **od, struct ifl_t **ol) {
			*od = self->m[1];
			*ol = self->mu[1];
		};
		atm_cont_hooks.link_index = [](struct ifd_t *, struct ifd_t *d) -> uint8_t { return d == self->m[1]; };
	}
	~cont_lab()
	{
		atm_cont_hooks = was;
		for (struct ifl_t *u : { cu, mu[0], mu[1] })
			ifl_detach(u, 0, 0);
		for (struct ifd_t *d : { ci, m[0], m[1] }) {
			atm_free_ifd_state(d);
			ifd_detach(d);
		}
		mtx_unlock(&Giant);
	}
	struct vpci_node *vc(int i, uint32_t vpci) { return vpci_node_from_vpci_tree(mu[i], htobe32_k(vpci)); }
	// A family of the container unit through the media's configuration.
	struct iff_t *family(uint8_t af)
	{
		struct iff_req r = {};
		r.af = af;
		struct iff_config_arg a = {};
		a.freq = &r;
		a.ifl = cu;
		return atm_iffconfig(ci, nullptr, IFR_ADD, &a) == 0 ? a.result : nullptr;
	}
};
cont_lab *cont_lab::self;

// inet's address request on a unit: local/32 with dst/dplen, and the
// destination profile given (null: none).
int atm_address(struct iff_t *f, uint32_t op, uint32_t local, uint32_t dst, uint16_t dplen = 24,
    uint8_t *profile = nullptr, uint32_t plen = 0)
{
	uint8_t l[4], d[4];
	be32enc(l, local);
	be32enc(d, dst);
	struct ifa_msg_rec msg = {};
	msg.local.plen = 32;
	msg.local.addr.len = 4;
	msg.dst.plen = dplen;
	msg.dst.addr.len = 4;
	if (!msg.local.addr.ptr.set(l) || !msg.dst.addr.ptr.set(d))
		return -1;
	if (profile != nullptr) {
		msg.ppp_data.len = plen;
		if (!msg.ppp_data.ptr.set(profile))
			return -1;
	}
	struct ifa_req req = {};
	req.addr = &msg;
	struct ifa_op_arg arg = {};
	arg.req = &req;
	return iffp_slot(f, IFFP_IFAREQUEST)(f, &arg, op);
}


} // namespace

// A host of a multipoint container unit has a circuit on each member it
// uses: its packets leave by the forwarding member's; its replication
// rewrite carries the members' records; a member's link change closes and
// opens again the host's circuit there, and the route's delete closes
// both.
KTEST(InAtm, AContainerUnitsHostHasACircuitOnEachMember)
{
	cont_lab l;
	struct iff_t *f = l.family(AF_INET_FAMILY);
	KT_ASSERT_TRUE(f != nullptr);
	KT_ASSERT_EQ(atm_address(f, IFR_ADD, 0xc0000201, 0xc0000200), 0);

	uint8_t sdl[16] = { 16, 18 };
	sdl[10] = 4;
	be32enc(sdl + 12, 0x00010040);
	uint8_t host[4];
	be32enc(host, 0xc0000207);
	struct rtentry *rt = nullptr;
	struct rt_iff_route_args ra = { in_atm_table(f), RT_OP_ADD, 32, host, RTT_IFDEST, l.cu->ifl_index, RNH_UNICAST, 0,
		sdl, &rt, 0, 0 };
	KT_ASSERT_EQ(in_atm_rtrequest(f, &ra, 0), 0);
	KT_ASSERT_TRUE(rt != nullptr);
	struct rnh_t *nh = rt->rt_nh;
	KT_ASSERT_TRUE(l.vc(0, 0x00010040) != nullptr && l.vc(1, 0x00010040) != nullptr);
	KT_EXPECT_TRUE(l.vc(0, 0x00010040)->vn_nh == nh && l.vc(1, 0x00010040)->vn_nh == nh);
	KT_EXPECT_TRUE(in_atm_get_multipoint_intf_route_nh(f, nullptr) == nh);
	KT_EXPECT_TRUE(in_atm_get_multipoint_intf_route_nh(f, nh) == nullptr);
	uint8_t *srw = nullptr;
	uint32_t *key = nullptr;
	uint8_t lidx = 0xff;
	KT_ASSERT_TRUE(in_atm_get_multipoint_info(nh, &srw, &key, l.m[1], l.mu[1], &lidx) != nullptr);
	KT_EXPECT_EQ(lidx, 1);
	KT_EXPECT_EQ(*key, htobe32_k(0x00010040));
	// the member's rewrite: its circuit header is the port's business
	KT_EXPECT_EQ(srw[IN_ATM_RW_MAX], (uint8_t)(TXHDR + 8));

	l.vc(0, 0x00010040)->dn_txhdr_len = TXHDR;   // the port's part, as for the fixture's own circuits
	KT_EXPECT_EQ(nh->rnh_output(nh, packet(), 0), 0);
	KT_ASSERT_EQ(P.n, 1);
	KT_EXPECT_EQ(be32dec(P.cell[0]), 0x00010040u);
	KT_EXPECT_EQ(P.len[0], TXHDR + 8 + 40);
	uint8_t stored[64] = {};
	struct iff_rewrite_args g = { nh, stored, sizeof stored };
	KT_EXPECT_EQ(iffp_slot(f, IFFP_GETREWRITE)(f, &g, 3), 16 + 24);

	// the paired member's link goes and comes back
	KT_EXPECT_EQ(in_atm_cont_multipoint_vc_pre_op(f, l.mu[1], 3), 0);
	KT_EXPECT_TRUE(l.vc(1, 0x00010040) == nullptr);
	KT_EXPECT_TRUE(l.vc(0, 0x00010040) != nullptr);
	KT_EXPECT_EQ(in_atm_cont_multipoint_vc_post_op(f, l.mu[1], 1), 0);
	KT_EXPECT_TRUE(l.vc(1, 0x00010040) != nullptr);
	// the forwarding member's too: nothing leaves meanwhile
	KT_EXPECT_EQ(in_atm_cont_multipoint_vc_pre_op(f, l.mu[0], 3), 0);
	KT_EXPECT_EQ(nh->rnh_output(nh, packet(), 0), ENETDOWN);
	KT_EXPECT_EQ(in_atm_cont_multipoint_vc_post_op(f, l.mu[0], 1), 0);
	KT_ASSERT_TRUE(l.vc(0, 0x00010040) != nullptr);
	l.vc(0, 0x00010040)->dn_txhdr_len = TXHDR;
	KT_EXPECT_EQ(nh->rnh_output(nh, packet(), 0), 0);
	KT_EXPECT_EQ(P.n, 2);
	// a second post-op finds the circuit there and changes nothing
	KT_EXPECT_EQ(in_atm_cont_multipoint_vc_post_op(f, l.mu[0], 1), 0);
	// another operation than 3 closes nothing
	KT_EXPECT_EQ(in_atm_cont_multipoint_vc_pre_op(f, l.mu[0], 1), 0);
	KT_EXPECT_TRUE(l.vc(0, 0x00010040) != nullptr);

	ra.op = RT_OP_DELETE;
	KT_EXPECT_EQ(in_atm_rtrequest(f, &ra, 0), 0);
	KT_EXPECT_TRUE(l.vc(0, 0x00010040) == nullptr && l.vc(1, 0x00010040) == nullptr);
	KT_EXPECT_EQ(atm_address(f, IFR_DELETE, 0xc0000201, 0xc0000200), 0);
	struct iff_config_arg d = {};
	KT_EXPECT_EQ(atm_iffconfig(l.ci, f, IFR_DELETE, &d), 0);
}

namespace {

// The next hops the engines were told of.
struct rnh_t *told[16];
int ntold;
int record_told(struct rnh_t *nh, uint32_t, int)
{
	if (ntold < 16)
		told[ntold++] = nh;
	return 0;
}

} // namespace

// A point-to-point container unit whose circuit rewrite changes (unit bit
// 0x2): the destination next hop and the label next hops made over it
// are told to the engines, each with the rewrite it now has.
KTEST(InAtm, AContainersLabelNextHopsFollowItsRewrite)
{
	cont_lab l;
	l.cu->ifl_flags |= ATM_IFL_P2P;
	struct vpci_node *vc = make_vc(l.mu[0], 1, 32);
	struct iff_t *f = l.family(AF_INET_FAMILY);
	KT_ASSERT_TRUE(f != nullptr);
	KT_ASSERT_EQ(atm_address(f, IFR_ADD, 0xc0000201, 0xc0000202, 32), 0);
	auto *d = static_cast<struct rnh_t *>(f->iff_addrs->ifa_nh[IFA_NH_DEST]);
	KT_ASSERT_TRUE(d != nullptr && atm_tag_hooks.nhrequest != nullptr);
	// the unit's MPLS family, which the label next hops are of
	struct iff_t *mpls = l.family(37);
	KT_ASSERT_TRUE(mpls != nullptr);
	uint8_t *push = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	struct rnh_t *lnh = nullptr;
	KT_ASSERT_EQ(atm_tag_hooks.nhrequest(d, push, &lnh), 0);
	KT_ASSERT_TRUE(lnh != nullptr && rnh_has_valid_tag(lnh));

	const auto was = rnh_rts_hooks.ifstate_change;
	rnh_rts_hooks.ifstate_change = record_told;
	ntold = 0;
	struct iffp_ifchange_args c = { 0 };
	KT_EXPECT_EQ(iffp_slot(f, IFFP_IFCHANGE)(f, &c, 0x2), 0);
	rnh_rts_hooks.ifstate_change = was;
	bool label = false, dest = false;
	for (int i = 0; i < ntold; i++) {
		label |= told[i] == lnh;
		dest |= told[i] == d;
	}
	KT_EXPECT_TRUE(dest);
	KT_EXPECT_TRUE(label);

	KT_EXPECT_EQ(atm_address(f, IFR_DELETE, 0xc0000201, 0xc0000202, 32), 0);
	struct iff_config_arg del = {};
	KT_EXPECT_EQ(atm_iffconfig(l.ci, mpls, IFR_DELETE, &del), 0);
	KT_EXPECT_EQ(atm_iffconfig(l.ci, f, IFR_DELETE, &del), 0);
	atm_vpci_delete(l.mu[0], htobe32_k(vc->dn_vc.ifvc_vcdlci));
	free(push, M_TEMP);
}


// A second address of a multipoint unit's subnet shares the subnet's route
// and next hop; the subnet's route goes with its last address only.
KTEST(InAtm, AMultipointUnitsSecondAddressSharesItsSubnet)
{
	unit_lab l(ATM_ENCAPS_SNAP, 4482, false);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(l.add(AF_INET_FAMILY, &f), 0);
	KT_ASSERT_EQ(atm_address(f, IFR_ADD, 0xc0000201, 0xc0000200), 0);
	KT_ASSERT_EQ(atm_address(f, IFR_ADD, 0xc0000205, 0xc0000200), 0);
	struct ifa_t *a = f->iff_addrs, *b = a != nullptr ? a->ifa_next : nullptr;
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_TRUE(a->ifa_nh[IFA_NH_DEST] != nullptr && a->ifa_nh[IFA_NH_DEST] == b->ifa_nh[IFA_NH_DEST]);
	// another subnet the unit routes already is still refused
	KT_EXPECT_EQ(atm_address(f, IFR_ADD, 0xc0000201, 0xc0000200), EEXIST);
	uint8_t subnet[4];
	be32enc(subnet, 0xc0000200);
	const uint32_t index = l.ifl->ifl_index;
	KT_EXPECT_TRUE(in_tun_dest_routed(in_atm_table(f), 24, subnet, index));
	KT_ASSERT_EQ(atm_address(f, IFR_DELETE, 0xc0000201, 0xc0000200), 0);
	KT_EXPECT_TRUE(in_tun_dest_routed(in_atm_table(f), 24, subnet, index));
	KT_ASSERT_EQ(atm_address(f, IFR_DELETE, 0xc0000205, 0xc0000200), 0);
	KT_EXPECT_FALSE(in_tun_dest_routed(in_atm_table(f), 24, subnet, index));
	KT_EXPECT_TRUE(f->iff_addrs == nullptr);
	KT_EXPECT_EQ(unit_lab::del(f), 0);
}


// A PPP over ATM unit keeps the destination profile of its address with
// the PPP support and drops it with the address; a unit of another
// encapsulation refuses a request that carries one.
KTEST(InAtm, APppUnitsAddressKeepsItsDestinationProfile)
{
	uint8_t profile[40] = {};
	memcpy(profile, "pool-a", 6);
	for (uint8_t encaps : { (uint8_t)ATM_ENCAPS_PPP_LLC, (uint8_t)ATM_ENCAPS_SNAP }) {
		unit_lab l(encaps);
		const bool ppp = encaps == ATM_ENCAPS_PPP_LLC;
		if (ppp)
			KT_ASSERT_EQ(uppp_ifl_attach(l.ifl), 0);
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(l.add(AF_INET_FAMILY, &f), 0);
		KT_EXPECT_EQ(atm_address(f, IFR_ADD, 0xc0000201, 0xc0000202, 32, profile, sizeof(profile)), ppp ? 0 : EINVAL);
		KT_EXPECT_EQ(f->iff_addrs != nullptr, ppp);
		if (ppp) {
			KT_EXPECT_TRUE(uppp_ifl_of(l.ifl)->dest_profile != nullptr);
			KT_EXPECT_EQ(atm_address(f, IFR_DELETE, 0xc0000201, 0xc0000202, 32), 0);
			KT_EXPECT_TRUE(uppp_ifl_of(l.ifl)->dest_profile == nullptr);
		}
		// without a profile both take the address
		KT_EXPECT_EQ(atm_address(f, IFR_ADD, 0xc0000201, 0xc0000202, 32), 0);
		KT_EXPECT_EQ(atm_address(f, IFR_DELETE, 0xc0000201, 0xc0000202, 32), 0);
		// as on a multipoint unit, a delete of no address is refused
		KT_EXPECT_EQ(atm_address(f, IFR_DELETE, 0xc0000201, 0xc0000202, 32), EINVAL);
		KT_EXPECT_EQ(unit_lab::del(f), 0);
		if (ppp)
			uppp_ifl_detach(l.ifl);
	}
}
