// xt and ut tunnel units: an xt unit is link down until the engines report
// a valid transmit token, and each token change is announced as a
// withdrawal and an announcement; a ut unit follows its token reports and
// tells the shared-uplink driver its uplink unit's state.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/info.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_xt.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netccc/ccc.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace {

struct xt_token_info xtkt_records[16];
uint32_t xtkt_nrecords;

bool xtkt_record(struct ifl_t *, const struct xt_token_info *t)
{
	if (xtkt_nrecords < 16)
		xtkt_records[xtkt_nrecords++] = *t;
	return true;
}

// The operations announced since the last call, as a number: 31 for a
// withdrawal then an announcement, 0 for none.
uint32_t xtkt_ops()
{
	uint32_t ops = 0;
	for (uint32_t i = 0; i < xtkt_nrecords; i++)
		ops = ops * 10 + xtkt_records[i].op;
	xtkt_nrecords = 0;
	return ops;
}

struct ifd_t *xtkt_device(const char *name, uint32_t index)
{
	struct ifd_attrs attrs = {};
	attrs.media.ifm_porttype = 13;   // a tunnel port
	attrs.media.ifm_fpc_slot = 1;
	struct ifd_req req = {};
	req.attrs = &attrs;
	req.index = index;
	struct ifd_t *dev = nullptr;
	if (int e = xt_ifdconf(nullptr, IFR_ADD, (uint32_t)strlen(name), name, &req, &dev)) {
		printf("xt device %s: %d\n", name, e);
		return nullptr;
	}
	return dev;
}

// A Frame Relay link address of DLCI 100 (two bytes).
const uint8_t XTKT_DLCI100[14] = { 14, 18, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x18, 0x41 };

struct xtkt_req {
	uint8_t params[8] = {};
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	struct ifl_config_arg arg = { &dreq, &lreq, nullptr };
	xtkt_req(uint32_t unit, uint8_t encaps, const struct if_info_item *items = nullptr, uint32_t n = 0)
	{
		lreq.unit = unit;
		params[5] = encaps;
		lreq.linkparams = params;
		lreq.linkparams_len = sizeof(params);
		lreq.lladdr = encaps != 0 && encaps != 14 ? XTKT_DLCI100 : nullptr;
		dreq.items = items;
		dreq.nitems = n;
	}
};

struct xtkt_token {
	if_pfe_sd_tunnel_token_rec rec = {};
	struct if_info_item it;
	xtkt_token(bool valid, uint32_t token, uint16_t aux) : it{ 258, &rec, 4, sizeof(rec) }
	{
		rec.tx_token.valid = valid;
		rec.tx_token.token.value = token;
		rec.tx_token.attr2 = aux;
	}
};

// A change that carries the unit's own flags (on a replica the master's,
// flags).
int xtkt_change(struct ifl_t *ifl, const struct if_info_item *it, uint32_t flags = 0xffffffffu)
{
	xtkt_req r(ifl->ifl_subunit, ifl->ifl_encaps, it, it != nullptr ? 1 : 0);
	r.lreq.ifl_flags = flags != 0xffffffffu ? flags : ifl->ifl_flags;
	return ifl->ifl_dev->ifd_iflconfig(ifl->ifl_dev, ifl, IFR_CHANGE, &r.arg);
}

bool xtkt_linkdown(const struct ifl_t *ifl) { return (ifl->ifl_flags & 0x8) != 0; }

// A recording shared-uplink driver vector, put back after the test.
struct xtkt_told {
	struct ifl_t *ifl;
	int state;
} xtkt_uplink[8];
uint32_t xtkt_ntold;
void xtkt_link_state(struct ifl_t *u, int state)
{
	if (xtkt_ntold < 8)
		xtkt_uplink[xtkt_ntold++] = { u, state };
}
int xtkt_token_noop(struct ifl_t *) { return 0; }
const struct if_pfe_sul_drv_apis xtkt_sul = { xtkt_token_noop, xtkt_token_noop, nullptr, nullptr, nullptr,
	xtkt_link_state };

struct xtkt_ut_peer {
	char name[64] = {};
	if_pfe_sul_params_rec rec = {};
	struct if_info_item it;
	xtkt_ut_peer(const char *n, uint32_t unit) : it{ 238, &rec, 4, sizeof(rec) }
	{
		memcpy(name, n, strlen(n));
		rec.peer_intf_name.ptr.set(reinterpret_cast<uint8_t *>(name));
		rec.peer_intf_name.len = (uint32_t)strlen(n) + 1;
		rec.peer_unit = unit;
	}
};

struct xtkt_ut_token {
	if_ut_ifl_token_status_rec rec = {};
	struct if_info_item it;
	explicit xtkt_ut_token(uint16_t flags) : it{ 242, &rec, 4, sizeof(rec) } { rec.flags = flags; }
};

} // namespace

// Down from its add; a valid token brings it up with one announcement; the
// same token again announces nothing; another token withdraws the first
// and announces the second; a report without one takes it down; the
// delete withdraws a held token. The rewrite is the encapsulation cookie,
// 0x80, 0.
KTEST(XtTunnel, LinkDownUntilAValidTransmitToken)
{
	arptest::make();
	xt_token_announce = xtkt_record;
	xtkt_nrecords = 0;
	struct ifd_t *dev = xtkt_device("xt-1/0/0", 3201);
	KT_ASSERT_TRUE(dev != nullptr);
	xtkt_req add(0, 10);
	KT_ASSERT_EQ(xt_iflconfig(dev, nullptr, IFR_ADD, &add.arg), 0);
	struct ifl_t *ifl = add.arg.result;
	struct xt_ifl *u = xt_unit(ifl);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(ifl->ifl_linktype, 53);
	KT_EXPECT_EQ(ifl->ifl_flags & 0x18u, 0x18u);
	KT_EXPECT_EQ(u->xt_fr_addrlen, 2);
	KT_EXPECT_TRUE(u->xt_rx_token != nullptr);
	KT_EXPECT_EQ(xtkt_ops(), 0u);
	uint32_t len = 0;
	const uint8_t *rw = xt_getrewrite(nullptr, ifl, &len);
	KT_ASSERT_EQ(len, 4u);
	const uint8_t want[4] = { (uint8_t)(u->tun.iftun_encap_cookie >> 8), (uint8_t)u->tun.iftun_encap_cookie, 0x80, 0 };
	KT_EXPECT_EQ(memcmp(rw, want, 4), 0);
	uint8_t hdr[8] = {};
	const uint8_t l2[2] = { 0x18, 0x41 };
	KT_EXPECT_EQ(xt_ifl_l2hdr_compute(ifl, nullptr, l2, 2, hdr), 6u);
	KT_EXPECT_EQ(memcmp(hdr, want, 4), 0);

	xtkt_token first(true, 0x1234, 7);
	KT_ASSERT_EQ(xtkt_change(ifl, &first.it), 0);
	KT_EXPECT_FALSE(xtkt_linkdown(ifl));
	KT_ASSERT_EQ(xtkt_nrecords, 1u);
	KT_EXPECT_EQ(xtkt_records[0].tx_token, 0x1234u);
	KT_EXPECT_EQ(xtkt_records[0].tx_aux, 7);
	KT_EXPECT_EQ(xtkt_records[0].ifl_index, ifl->ifl_index);
	KT_EXPECT_EQ(xtkt_ops(), 1u);
	KT_EXPECT_EQ(xtkt_change(ifl, &first.it), 0);
	KT_EXPECT_EQ(xtkt_ops(), 0u);
	xtkt_token second(true, 0x5678, 7);
	KT_EXPECT_EQ(xtkt_change(ifl, &second.it), 0);
	KT_EXPECT_EQ(xtkt_ops(), 31u);
	KT_EXPECT_FALSE(xtkt_linkdown(ifl));
	xtkt_token none(false, 0, 0);
	KT_EXPECT_EQ(xtkt_change(ifl, &none.it), 0);
	KT_EXPECT_TRUE(xtkt_linkdown(ifl));
	KT_EXPECT_EQ(xtkt_ops(), 3u);
	KT_EXPECT_EQ(xtkt_change(ifl, &none.it), 0);
	KT_EXPECT_EQ(xtkt_ops(), 0u);
	KT_EXPECT_EQ(xtkt_change(ifl, &first.it), 0);
	KT_EXPECT_EQ(xtkt_ops(), 1u);
	KT_EXPECT_EQ(xt_iflconfig(dev, ifl, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(xtkt_ops(), 3u);
	xt_token_announce = nullptr;
}

// Refusals: no link information, an encapsulation whose link address
// rules are not Frame Relay's, a link address of the wrong length or
// shorter than its header; the
// families of these units (MTU 1 to 67, ISO and the cross-connects not
// built here, the rest unsupported). A peer item without a domain id is not
// taken; with one it is.
KTEST(XtTunnel, RefusalsAndThePeerItem)
{
	arptest::make();
	xt_token_announce = xtkt_record;
	struct ifd_t *dev = xtkt_device("xt-1/0/1", 3202);
	KT_ASSERT_TRUE(dev != nullptr);
	xtkt_req bare(0, 10);
	bare.lreq.linkparams = nullptr;
	KT_EXPECT_EQ(xt_iflconfig(dev, nullptr, IFR_ADD, &bare.arg), EINVAL);
	xtkt_req ether(0, 14);
	KT_EXPECT_EQ(xt_iflconfig(dev, nullptr, IFR_ADD, &ether.arg), EINVAL);
	uint8_t three[14];
	memcpy(three, XTKT_DLCI100, sizeof(three));
	three[10] = 3;
	xtkt_req badlen(0, 10);
	badlen.lreq.lladdr = three;
	KT_EXPECT_EQ(xt_iflconfig(dev, nullptr, IFR_ADD, &badlen.arg), ERANGE);
	// an address shorter than its own header (the routing socket passes
	// such a one as the bytes it has) is refused before its header is read
	const uint8_t shortla[4] = { 4, 18, 0, 0 };
	xtkt_req tooshort(0, 10);
	tooshort.lreq.lladdr = shortla;
	KT_EXPECT_EQ(xt_iflconfig(dev, nullptr, IFR_ADD, &tooshort.arg), EINVAL);
	KT_EXPECT_TRUE(ifl_find(dev, 0) == nullptr);

	char peer[16] = "ge-0/0/1", qvx[16] = "dom2";
	if_pfe_xt_params_rec p = {};
	p.peer_intf_name.ptr.set(reinterpret_cast<uint8_t *>(peer));
	p.peer_intf_name.len = 9;
	p.peer_qvx_name.ptr.set(reinterpret_cast<uint8_t *>(qvx));
	p.peer_qvx_name.len = 5;
	p.peer_unit = 4;
	struct if_info_item pit = { 257, &p, 4, sizeof(p) };
	xtkt_req add(0, 10, &pit, 1);
	KT_ASSERT_EQ(xt_iflconfig(dev, nullptr, IFR_ADD, &add.arg), 0);
	struct xt_ifl *u = xt_unit(add.arg.result);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(u->xt_peer_ifnamelen, 0);
	p.peer_qvx_id = 2;
	KT_EXPECT_EQ(xtkt_change(&u->ifl, &pit), 0);
	KT_EXPECT_EQ(u->xt_peer_ifnamelen, 8);
	KT_EXPECT_EQ(strcmp(u->xt_peer_ifname, "ge-0/0/1"), 0);
	KT_EXPECT_EQ(strcmp(u->xt_peer_qvx, "dom2"), 0);
	KT_EXPECT_EQ(u->xt_peer_unit, 4u);

	struct {
		uint8_t af;
		uint32_t mtu;
		int want;
	} fams[] = { { 2, 60, EINVAL }, { 28, 67, EINVAL }, { 7, 30, EINVAL }, { 50, 0, EINVAL }, { 47, 0, 0 },
		{ 40, 0, 0 }, { 40, 0, EISCONN } };
	for (const auto &c : fams) {
		struct iff_req freq = {};
		freq.af = c.af;
		freq.mtu = c.mtu;
		struct iff_config_arg fa = { &freq, &u->ifl, nullptr, nullptr };
		KT_EXPECT_EQ(xt_iffconfig(dev, nullptr, IFR_ADD, &fa), c.want);
		if (c.want != 0)
			continue;
		// the cross-connects take the layer's Frame Relay next hop, which
		// goes with the family
		struct iff_t *f = fa.result;
		KT_ASSERT_TRUE(f != nullptr);
		KT_EXPECT_TRUE(f->iff_procs == &ccc_xt_fr_procs);
		struct rnh_t *nh = nullptr, *nh2 = nullptr;
		struct rt_iff_nhreq_args na = {};
		na.type = RNH_UNICAST;
		na.out = &nh;
		KT_ASSERT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &na, 0), 0);
		na.out = &nh2;
		KT_ASSERT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &na, 0), 0);
		KT_EXPECT_TRUE(nh != nullptr && nh2 == nh && f->iff_nh == nh);
		KT_EXPECT_TRUE(nh->rnh_output == ccc_fr_output);
		xt_iff_nh_change(f);
	}
	for (uint8_t af : { 40, 47 }) {
		struct iff_t *f = iff_find(&u->ifl, af);
		KT_ASSERT_TRUE(f != nullptr);
		struct iff_config_arg da = { nullptr, &u->ifl, nullptr, nullptr };
		KT_EXPECT_EQ(xt_iffconfig(dev, f, IFR_DELETE, &da), 0);
		KT_EXPECT_TRUE(iff_find(&u->ifl, af) == nullptr);
	}
	// ISO, once, with its one next hop given back on delete
	{
		struct iff_req freq = {};
		freq.af = 7;
		struct iff_config_arg fa = { &freq, &u->ifl, nullptr, nullptr };
		KT_ASSERT_EQ(xt_iffconfig(dev, nullptr, IFR_ADD, &fa), 0);
		KT_EXPECT_EQ(xt_iffconfig(dev, nullptr, IFR_ADD, &fa), EISCONN);
		struct iff_t *f = iff_find(&u->ifl, 7);
		KT_ASSERT_TRUE(f != nullptr);
		struct iff_config_arg da = { nullptr, &u->ifl, nullptr, nullptr };
		KT_EXPECT_EQ(xt_iffconfig(dev, f, IFR_DELETE, &da), 0);
		KT_EXPECT_TRUE(iff_find(&u->ifl, 7) == nullptr);
	}
	KT_EXPECT_EQ(xt_iflconfig(dev, &u->ifl, IFR_DELETE, nullptr), 0);
	xtkt_nrecords = 0;
	xt_token_announce = nullptr;
}

namespace {

struct xtkt_family {
	struct iff_req freq = {};
	struct iff_config_arg arg = {};
	int run(struct ifl_t *ifl, struct iff_t *f, int op, uint8_t af, uint32_t mtu, uint64_t flags = 0)
	{
		freq = {};
		freq.af = af;
		freq.mtu = mtu;
		freq.iff_flags = flags;
		arg = { &freq, ifl, nullptr, nullptr };
		return ifl->ifl_dev->ifd_iffconfig(ifl->ifl_dev, f, op, &arg);
	}
};

int xtkt_rewrite(struct iff_t *f, const struct rnh_t *nh, uint32_t mode, uint8_t *buf)
{
	struct iff_rewrite_args a = { nh, buf, 16 };
	return iffp_slot(f, IFFP_GETREWRITE)(f, &a, mode);
}

} // namespace

// The inet, inet6 and MPLS families of a Frame Relay xt unit: the unit's
// MTU less the 4-byte header of a two-byte address (MPLS: 10 bytes and the
// labels' room; a configured MTU stands), following the unit's; one each;
// the family next hop's rewrite is the unit's Q.922 address, in mode 2
// behind the tunnel cookies.
KTEST(XtTunnel, FrameRelayInetAndInet6Families)
{
	arptest::make();
	xt_token_announce = xtkt_record;
	struct ifd_t *dev = xtkt_device("xt-1/0/2", 3203);
	KT_ASSERT_TRUE(dev != nullptr);
	xtkt_req add(0, 10);
	const uint32_t mtu = 1504;
	memcpy(add.params, &mtu, 4);
	KT_ASSERT_EQ(xt_iflconfig(dev, nullptr, IFR_ADD, &add.arg), 0);
	struct xt_ifl *u = xt_unit(add.arg.result);
	KT_ASSERT_TRUE(u != nullptr);
	xtkt_family in, in6, again;
	KT_ASSERT_EQ(in.run(&u->ifl, nullptr, IFR_ADD, 2, 0), 0);
	struct iff_t *f4 = in.arg.result;
	KT_ASSERT_TRUE(f4 != nullptr);
	KT_EXPECT_TRUE(f4->iff_procs == &in_xt_fr_procs);
	KT_EXPECT_EQ(f4->iff_mtu, 1500u);
	KT_EXPECT_EQ(xt_iff_l2hdr_len(&u->ifl, f4, 2, 0), 4u);
	KT_EXPECT_EQ(again.run(&u->ifl, nullptr, IFR_ADD, 2, 0), EISCONN);
	KT_ASSERT_EQ(in6.run(&u->ifl, nullptr, IFR_ADD, 28, 0), 0);
	struct iff_t *f6 = in6.arg.result;
	KT_ASSERT_TRUE(f6 != nullptr);
	KT_EXPECT_TRUE(f6->iff_procs == &in6_xt_fr_procs);
	KT_EXPECT_EQ(f6->iff_mtu, 1500u);
	// MPLS: 10 bytes of header and three labels' room
	xtkt_family mp;
	KT_ASSERT_EQ(mp.run(&u->ifl, nullptr, IFR_ADD, 37, 0), 0);
	struct iff_t *fm = mp.arg.result;
	KT_ASSERT_TRUE(fm != nullptr);
	KT_EXPECT_EQ(xt_iff_l2hdr_len(&u->ifl, fm, 37, 0), 22u);
	KT_EXPECT_EQ(xt_iff_l2hdr_len(&u->ifl, fm, 37, 0x800), 10u);
	KT_EXPECT_EQ(fm->iff_mtu, 1482u);

	// a configured MTU stands; the derived one follows the unit's
	KT_EXPECT_EQ(in.run(&u->ifl, f4, IFR_CHANGE, 2, 1400, 0x800), 0);
	KT_EXPECT_EQ(f4->iff_mtu, 1400u);
	xtkt_req ch(0, 10);
	const uint32_t mtu2 = 1604;
	memcpy(ch.params, &mtu2, 4);
	ch.lreq.ifl_flags = u->ifl.ifl_flags;
	KT_ASSERT_EQ(xt_iflconfig(dev, &u->ifl, IFR_CHANGE, &ch.arg), 0);
	KT_EXPECT_EQ(f4->iff_mtu, 1400u);
	KT_EXPECT_EQ(f6->iff_mtu, 1600u);
	KT_EXPECT_EQ(fm->iff_mtu, 1582u);

	// the family next hop: the address, and the cookies before it
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = RNH_UNICAST;
	na.out = &nh;
	KT_ASSERT_EQ(iffp_slot(f4, IFFP_NHREQUEST)(f4, &na, 0), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	uint8_t b[16] = {};
	KT_EXPECT_EQ(xtkt_rewrite(f4, nh, 0, b), 2);
	KT_EXPECT_EQ(b[0], 0x18);
	KT_EXPECT_EQ(b[1], 0x41);
	KT_EXPECT_EQ(xtkt_rewrite(f4, nh, 2, b), 10);
	const uint8_t want[10] = { (uint8_t)(u->tun.iftun_decap_cookie >> 8), (uint8_t)u->tun.iftun_decap_cookie, 0x80, 0,
		(uint8_t)(u->tun.iftun_encap_cookie >> 8), (uint8_t)u->tun.iftun_encap_cookie, 0x80, 0, 0x18, 0x41 };
	KT_EXPECT_EQ(memcmp(b, want, sizeof(want)), 0);
	KT_EXPECT_EQ(xtkt_rewrite(f4, nh, 3, b), 0);
	// a second request shares the family's next hop
	struct rnh_t *nh2 = nullptr;
	na.out = &nh2;
	KT_ASSERT_EQ(iffp_slot(f4, IFFP_NHREQUEST)(f4, &na, 0), 0);
	KT_EXPECT_TRUE(nh2 == nh);

	// label next hops: pops over either family go with it, pushes with
	// the MPLS family
	u->ifl.ifl_flags |= 0x10;
	uint8_t *push = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	uint8_t *push2 = tagtest::request(TAG_OUTPUT_PUSH1, { { 701 } });
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	uint8_t *pop_tag = tagtest::request(TAG_OUTPUT_REMOVE_TAG, {});
	KT_ASSERT_EQ(tagtest::label_nhs_over(f4, push, push2), 2);
	KT_ASSERT_EQ(tagtest::label_nhs_over(f4, pop, pop_tag), 2);
	KT_ASSERT_EQ(tagtest::label_nhs_over(f6, pop, pop_tag), 2);
	for (struct iff_t *fam : { f4, f6, fm }) {
		const uint32_t freed = tag_control_stats[1];
		KT_EXPECT_EQ(xt_iffconfig(dev, fam, IFR_DELETE, nullptr), 0);
		KT_EXPECT_EQ(tag_control_stats[1], freed + 2);
	}
	for (uint8_t *t : { push, push2, pop, pop_tag })
		free(t, M_TEMP);
	KT_EXPECT_TRUE(u->ifl.ifl_family == nullptr);
	KT_EXPECT_EQ(xt_iflconfig(dev, &u->ifl, IFR_DELETE, nullptr), 0);
	xtkt_nrecords = 0;
	xt_token_announce = nullptr;
}

// A ut unit: down from its add; a report with flag word 4 is refused and
// changes nothing; flag word 0 without the uplink unit is refused on the
// master and taken on a replica; with the uplink unit it comes up and the
// uplink is told up, flag word 8 takes it down and tells it down; while
// the device is disabled it stays down and the uplink is told down. A
// peer item with the same unit number and another name is ignored; one
// naming another unit of the same device is taken.
KTEST(UtTunnel, TokenReportsMoveTheUnitAndItsUplink)
{
	arptest::make();
	const struct if_pfe_sul_drv_apis *saved = if_pfe_drv_sul_set_apis(&xtkt_sul);
	xtkt_ntold = 0;
	struct ifd_t *dev = xtkt_device("ut-1/0/0", 3203);
	KT_ASSERT_TRUE(dev != nullptr);
	KT_EXPECT_EQ(dev->ifd_media.ifm_kind, UT_MEDIA_KIND);
	// the uplink: unit 9 of the same device, found by name
	xtkt_req up(9, 14);
	KT_ASSERT_EQ(ut_iflconfig(dev, nullptr, IFR_ADD, &up.arg), 0);
	struct ifl_t *uplink = up.arg.result;
	xtkt_ut_peer missing("ut-1/0/0", 8);
	xtkt_req add(0, 14, &missing.it, 1);
	KT_ASSERT_EQ(ut_iflconfig(dev, nullptr, IFR_ADD, &add.arg), 0);
	struct ifl_t *ifl = add.arg.result;
	struct ut_ifl *u = ut_unit(ifl);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(ifl->ifl_linktype, 51);
	KT_EXPECT_EQ(ifl->ifl_flags & 0x18u, 0x18u);
	uint32_t len = 0;
	KT_EXPECT_TRUE(ut_getrewrite(nullptr, ifl, &len) != nullptr);
	KT_EXPECT_EQ(len, 4u);

	xtkt_ut_token four(4), zero(0), eight(8);
	KT_EXPECT_EQ(xtkt_change(ifl, &four.it), EINVAL);
	KT_EXPECT_TRUE(xtkt_linkdown(ifl));
	KT_EXPECT_EQ(xtkt_change(ifl, &zero.it), EINVAL);
	KT_EXPECT_TRUE(xtkt_linkdown(ifl));
	KT_EXPECT_EQ(xtkt_ntold, 0u);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(xtkt_change(ifl, &zero.it, ifl->ifl_flags & ~0x8u), 0);
	KT_EXPECT_FALSE(xtkt_linkdown(ifl));
	KT_EXPECT_EQ(xtkt_change(ifl, &eight.it, ifl->ifl_flags | 0x8u), 0);
	KT_EXPECT_TRUE(xtkt_linkdown(ifl));
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_EQ(xtkt_ntold, 0u);

	xtkt_ut_peer other("xt-9/9/9", 8);
	KT_EXPECT_EQ(xtkt_change(ifl, &other.it), 0);
	KT_EXPECT_EQ(strcmp(u->ut_peer_ifname, "ut-1/0/0"), 0);
	xtkt_ut_peer good("ut-1/0/0", 9);
	KT_EXPECT_EQ(xtkt_change(ifl, &good.it), 0);
	KT_EXPECT_EQ(u->ut_peer_unit, 9u);
	KT_EXPECT_EQ(xtkt_change(ifl, &zero.it), 0);
	KT_EXPECT_FALSE(xtkt_linkdown(ifl));
	KT_EXPECT_EQ(xtkt_change(ifl, &zero.it), 0);
	KT_EXPECT_EQ(xtkt_change(ifl, &eight.it), 0);
	KT_EXPECT_TRUE(xtkt_linkdown(ifl));
	KT_ASSERT_EQ(xtkt_ntold, 2u);
	KT_EXPECT_TRUE(xtkt_uplink[0].ifl == uplink && xtkt_uplink[0].state == 1);
	KT_EXPECT_TRUE(xtkt_uplink[1].ifl == uplink && xtkt_uplink[1].state == 2);
	xtkt_ntold = 0;
	dev->ifd_flags |= 0x2;
	KT_EXPECT_EQ(xtkt_change(ifl, &zero.it), 0);
	KT_EXPECT_TRUE(xtkt_linkdown(ifl));
	KT_ASSERT_EQ(xtkt_ntold, 1u);
	KT_EXPECT_EQ(xtkt_uplink[0].state, 2);
	xtkt_ntold = 0;
	// the device comes back: the unit's tokens are valid, so it comes up
	dev->ifd_flags &= ~0x2u;
	ut_ifd_uplink_update(&dev->ifd_flags, ifl);
	KT_EXPECT_FALSE(xtkt_linkdown(ifl));
	KT_ASSERT_EQ(xtkt_ntold, 1u);
	KT_EXPECT_EQ(xtkt_uplink[0].state, 1);

	// without the driver's vector a report is refused
	(void)if_pfe_drv_sul_set_apis(nullptr);
	KT_EXPECT_EQ(xtkt_change(ifl, &eight.it), EINVAL);
	KT_EXPECT_FALSE(xtkt_linkdown(ifl));
	(void)if_pfe_drv_sul_set_apis(saved);
	KT_EXPECT_EQ(ut_iflconfig(dev, ifl, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(ut_iflconfig(dev, uplink, IFR_DELETE, nullptr), 0);
	xtkt_ntold = 0;
}
