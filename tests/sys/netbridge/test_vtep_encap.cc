// The VXLAN data path of a tunnel-endpoint unit: the outer header a frame
// of an IRB's bridge domain takes (lengths, checksum, port, identifier,
// the domain's tag inside when it asks), and the output that completes the
// outer lengths and leaves by the layer-3 unit that leads to the remote
// endpoint, or refuses ENETDOWN without one.
#include "schema/fc_fabric.h"
#include "sys/mbuf.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/tunnel/if_vtep.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vlan.h"
#include "sys/netbridge/vpls.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/mutex.h"
#include "tests/sys/netbridge/bridge_fixture.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "tests/sys/netbridge/kt_irb.h"

namespace {

using namespace brtest;

constexpr uint32_t VXE_REMOTE = 0xc6336402;   // 198.51.100.2
constexpr uint8_t VXE_SRC[4] = { 198, 51, 100, 1 };

struct ifl_t *vxe_vtep_unit(struct ifd_t **dev, bool *made)
{
	*made = false;
	*dev = get_vtep_ifd();
	if (*dev == nullptr) {
		struct ifd_attrs at = {};
		at.media.ifm_porttype = 192;
		at.media.ifm_fpc_slot = 255;
		struct ifd_req req = {};
		req.attrs = &at;
		if (vtep_ifdconf(nullptr, IFR_ADD, 4, "vtep", &req, dev) != 0)
			return nullptr;
		*made = true;
	}
	static if_vtep_options_rec opts;
	opts = {};
	opts.vtep_ip = VXE_REMOTE;
	opts.vtep_l2_rtt = 3;
	struct if_info_item it = { 0x180, &opts, 4, sizeof(opts) };
	struct ifd_req req = {};
	req.items = &it;
	req.nitems = 1;
	struct ifl_req lr = {};
	lr.unit = 40;
	struct ifl_config_arg a = {};
	a.req = &req;
	a.lreq = &lr;
	return vtep_iflconfig(*dev, nullptr, IFR_ADD, &a) == 0 ? a.result : nullptr;
}

struct mbuf *vxe_sent;
int vxe_nh_output(struct rnh_t *, void *m, int)
{
	m_freem(vxe_sent);
	vxe_sent = static_cast<struct mbuf *>(m);
	return 0;
}

} // namespace

KTEST(VtepEncap, TheOuterHeaderAndTheOutputByTheLayer3Unit)
{
	make_ports();
	mtx_lock(&Giant);
	uint16_t vidx = vlan("vxv", 100);
	KT_ASSERT_NE(vidx, 0);
	struct ifl_t *irb = kt_irb_unit(vidx, 7, 0x9c, true);
	KT_ASSERT_TRUE(irb != nullptr);
	constexpr uint16_t TID = 29;
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, TID, "vx-inst", 0), 0);
	struct bridge_domain *bd = kt_bd_at(vidx, "vx", TID);
	KT_ASSERT_TRUE(bd != nullptr);
	bd->bd_vxlan_vni = 0x0a0b0c;
	memcpy(bd->bd_vxlan_addr2, VXE_SRC, 4);
	bd->bd_vxlan_addr2_len = 4;
	bd->bd_vxlan_udp_port = 4789;
	bd->bd_vtag.bv_outer = 100;
	struct ifd_t *vd = nullptr;
	bool made = false;
	struct ifl_t *u = vxe_vtep_unit(&vd, &made);
	KT_ASSERT_TRUE(u != nullptr);

	// 100 bytes of payload: 154 and 134 with the domain's tag inside, else
	// 150 and 130
	uint8_t h[64];
	const struct vtep_outer_hdr *o = reinterpret_cast<const struct vtep_outer_hdr *>(h);
	for (int ins = 1; ins >= 0; ins--) {
		bd->bd_vxlan_vlan_insertion = (uint8_t)ins;
		KT_ASSERT_EQ(vtep_ifl_l2hdr_compute(u, irb, nullptr, nullptr, 0, h, 100), 36u);
		KT_EXPECT_EQ(be16dec(&o->vh_len), ins ? 154 : 150);
		KT_EXPECT_EQ(be16dec(&o->vh_ulen), ins ? 134 : 130);
		KT_EXPECT_EQ(h[0], 0x45);
		KT_EXPECT_EQ(be16dec(&o->vh_off), 0x4000);
		KT_EXPECT_EQ(o->vh_ttl, 64);
		KT_EXPECT_EQ(o->vh_proto, 17);
		KT_EXPECT_EQ(in_cksum_buf(h, 20), 0);
		KT_EXPECT_EQ(memcmp(o->vh_src, VXE_SRC, 4), 0);
		KT_EXPECT_EQ(be32dec(o->vh_dst), VXE_REMOTE);
		KT_EXPECT_EQ(be16dec(&o->vh_sport), 0);
		KT_EXPECT_EQ(be16dec(&o->vh_dport), 4789);
		KT_EXPECT_EQ(o->vh_usum, 0);
		KT_EXPECT_EQ(o->vh_flags, 0x08);
		KT_EXPECT_TRUE(o->vh_vni[0] == 0x0a && o->vh_vni[1] == 0x0b && o->vh_vni[2] == 0x0c && o->vh_rsvd2 == 0);
	}
	// with the inner header behind it
	const uint8_t inner[14] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 9, 0x08, 0x06 };
	KT_EXPECT_EQ(vtep_ifl_l2hdr_compute(u, irb, nullptr, inner, 14, h, 28), 50u);
	KT_EXPECT_EQ(memcmp(h + 36, inner, 14), 0);
	// no IRB unit, no endpoint unit, no bridge domain: nothing written
	KT_EXPECT_EQ(vtep_ifl_l2hdr_compute(u, W.p[0].unit, nullptr, nullptr, 0, h, 100), 0u);
	KT_EXPECT_EQ(vtep_ifl_l2hdr_compute(nullptr, irb, nullptr, nullptr, 0, h, 100), 0u);
	KT_EXPECT_EQ(vtep_ifl_l2hdr_compute(W.p[0].unit, irb, nullptr, nullptr, 0, h, 100), 0u);

	// A bridged ARP request inside VXLAN, tagged inside as the domain asks.
	bd->bd_vxlan_vlan_insertion = 1;
	const uint8_t bc[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, src[6] = { 2, 0, 0, 0, 0, 9 };
	struct mbuf *m = vtep_encap_frame(u, irb, frame(bc, src, 0, 0, 0x0806, 60));
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ(m->m_pkthdr.len, 36 + 18 + 46);
	m = m_pullup(m, 54);
	KT_ASSERT_TRUE(m != nullptr);
	const uint8_t *p = mtod(m, const uint8_t *);
	KT_EXPECT_EQ(be16dec(p + 2), 100);
	KT_EXPECT_EQ(be16dec(p + 24), 80);
	KT_EXPECT_EQ(memcmp(p + 36, bc, 6), 0);
	KT_EXPECT_EQ(be16dec(p + 48), 0x8100);
	KT_EXPECT_EQ(be16dec(p + 50), 100);
	KT_EXPECT_EQ(be16dec(p + 52), 0x0806);

	// Without a VTEP next hop there is no layer-3 unit: ENETDOWN, freed.
	m->m_pkthdr.fwdidx = u->ifl_index;
	KT_EXPECT_EQ(if_pfe_vtep_ttp_output(vd, m), ENETDOWN);
	KT_EXPECT_TRUE(vtep_ifl_validate_for_underlying_l3ifl(u, nullptr) == nullptr);

	// Its VXLAN route's next hop forwards by port 2: the packet leaves
	// there with its outer lengths and checksum completed.
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(kt_vpls_family(u, TID, 0, &f), 0);
	struct rnh_t nh = {};
	nh.rnh_type = RNH_UNICAST;
	nh.rnh_iff = W.p[2].iff;
	nh.rnh_output = vxe_nh_output;
	// the family's own next hop is never the endpoint's
	struct rnh_t *was = f->iff_nh;
	f->iff_nh = &nh;
	KT_EXPECT_TRUE(vtep_ifl_validate_for_underlying_l3ifl(u, nullptr) == nullptr);
	f->iff_nh = was;
	struct vpls_iff_aux *aux = vpls_iff_aux_lookup(u->ifl_index);
	KT_ASSERT_TRUE(aux != nullptr);
	aux->viff_vtep_venh = &nh;
	struct ifl_t *l2 = nullptr;
	KT_EXPECT_TRUE(vtep_ifl_validate_for_underlying_l3ifl(u, &l2) == W.p[2].unit);
	KT_EXPECT_TRUE(l2 == nullptr);
	m = vtep_encap_frame(u, irb, frame(bc, src, 0, 0, 0x0806, 60));
	KT_ASSERT_TRUE(m != nullptr);
	// a header whose lengths and checksum are stale
	uint8_t *q = mtod(m, uint8_t *);
	memset(q + 2, 0, 2);
	memset(q + 10, 0xff, 2);
	memset(q + 24, 0, 2);
	m->m_pkthdr.fwdidx = u->ifl_index;
	KT_EXPECT_EQ(if_pfe_vtep_ttp_output(vd, m), 0);
	KT_ASSERT_TRUE(vxe_sent != nullptr);
	vxe_sent = m_pullup(vxe_sent, 36);
	KT_ASSERT_TRUE(vxe_sent != nullptr);
	q = mtod(vxe_sent, uint8_t *);
	KT_EXPECT_EQ(be16dec(q + 2), 100);
	KT_EXPECT_EQ(be16dec(q + 24), 80);
	KT_EXPECT_EQ(in_cksum_buf(q, 20), 0);
	m_freem(vxe_sent);
	vxe_sent = nullptr;

	// The endpoint's own next hop forwards by the endpoint itself: that
	// is no layer-3 unit (it led back into this output for ever); the
	// remote address's route decides, and there is none here.
	struct rnh_t self = {};
	self.rnh_type = RNH_UNICAST;
	self.rnh_iff = f;
	self.rnh_output = vxe_nh_output;
	aux->viff_vtep_venh = &self;
	KT_EXPECT_TRUE(vtep_ifl_validate_for_underlying_l3ifl(u, nullptr) == nullptr);
	m = vtep_encap_frame(u, irb, frame(bc, src, 0, 0, 0x0806, 60));
	KT_ASSERT_TRUE(m != nullptr);
	m->m_pkthdr.fwdidx = u->ifl_index;
	KT_EXPECT_EQ(if_pfe_vtep_ttp_output(vd, m), ENETDOWN);
	KT_EXPECT_TRUE(vxe_sent == nullptr);
	aux->viff_vtep_venh = &nh;

	// A unit the packet names that is gone: ENETDOWN.
	m = vtep_encap_frame(u, irb, frame(bc, src, 0, 0, 0x0806, 60));
	KT_ASSERT_TRUE(m != nullptr);
	m->m_pkthdr.fwdidx = 0;
	KT_EXPECT_EQ(if_pfe_vtep_ttp_output(vd, m), ENETDOWN);
	KT_EXPECT_TRUE(vxe_sent == nullptr);
	aux->viff_vtep_venh = nullptr;
	mtx_unlock(&Giant);
}
