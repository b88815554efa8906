// The bridge receive path: every input is one frame received on one of a
// few bridged ports (tagged, untagged, Q-in-Q access and an unknown unit
// among them), classified, learnt, forwarded or flooded through VLANs,
// member routes, MAC routes and spanning-tree states that the first input
// makes; VLAN 100's layer-3 unit is an IRB unit whose MAC routes to the
// routing engine. With bit 7 of the first byte the frame goes through the
// bridge queue and a dispatcher run instead of straight in; with bit 5 of
// the second through the Ethernet receive path and the OAM queues; with
// bit 4 of the second it is a labelled packet for the label-switched
// interface; with bit 3 of the second it is sent by the IGMP (or, with bit
// 2, the MLD) snooping daemon, which listen on VLAN 100 throughout; with
// bit 0 (and not 3) it comes in on the management port, whose unit 100
// has the service tag 100. VLAN 200's layer-3 unit is a VLAN device's,
// its MAC 02:00:00:00:00:98. Every
// frame must be consumed; a crash, a panic or a sanitizer report is a
// finding.
//
// Input: [port selector | 0x80: queued][0x40: a VLAN information tag | 0x20: receive path | 0x10: labelled |
//         0x08: daemon-sent | 0x04: by the MLD daemon | 0x01: the management port][bytes...]
#include "fuzz/kfuzz_ether.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_ether.h"
#include "sys/netbridge/bridge_fdb.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vlan.h"
#include "sys/proc.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"

namespace {

constexpr int NPORT = 4;
struct fz_port {
	struct ether_dev ed;
	struct ifd_t *dev;
	struct ifl_t *unit;
	struct iff_t *iff;
	struct rnh_t *nh;
} fz[NPORT];
bool fz_ready;
struct socket *fz_snoop[2];   // the IGMP and MLD daemons
uint16_t fz_vlan;

int fz_output(struct ether_dev *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

struct rt_qual *fz_value(uint32_t len, uint32_t off, uint16_t v, uint32_t flags_off = 0, uint32_t flags = 0)
{
	auto *q = static_cast<struct rt_qual_opaque *>(
	    malloc(sizeof(struct rt_qual_opaque) + len, M_RTDATA, M_WAITOK | M_ZERO));
	q->q.rq_key1 = RT_QUAL_OPAQUE;
	q->rqo_len = (uint16_t)len;
	uint8_t *d = reinterpret_cast<uint8_t *>(q + 1);
	be16enc(d + off, v);
	if (flags_off)
		be32enc(d + flags_off, flags);
	return &q->q;
}

void fz_member(int port, uint16_t vlan_id, uint16_t vidx, uint16_t lo = 0, uint16_t hi = 0, uint32_t flags = 0)
{
	struct vmbr_key key;
	int bits = vmember_getkey(&key, fz[port].unit->ifl_index, vlan_id, nullptr);
	if (lo || hi) {
		be16enc(key.item_type, VMBR_ITEM_RANGE);
		be16enc(key.item_len, 8);
		be16enc(key.range.low, lo);
		be16enc(key.range.high, hi);
		bits = 144;
	}
	struct rtb *t = rt_table_get(AF_VMEMBER, 0);
	rt_add(t, (uint16_t)bits, (const uint8_t *)&key, 0, RTT_USER, 0, 0, t->rtb_discard_nh,
	    fz_value(sizeof(struct vmbr_value), 2, vidx, 8, flags));
}

void fz_flood(uint16_t vidx)
{
	struct rnh_t *comp = rnh_alloc2(sizeof(struct rnh_comp_rec), 0, RNH_SCOPE_PUBLIC);
	comp->rnh_type = RNH_COMPOSITE;
	comp->rnh_output = discard_output;
	auto *blk = static_cast<struct rnh_comp_block *>(malloc(sizeof(struct rnh_comp_block), M_TEMP, M_WAITOK | M_ZERO));
	auto *ids = static_cast<uint32_t *>(malloc(NPORT * sizeof(uint32_t), M_TEMP, M_WAITOK));
	for (int i = 0; i < NPORT; i++)
		ids[i] = fz[i].nh->rnh_index;
	blk->elems = ids;
	blk->count = NPORT;
	reinterpret_cast<struct rnh_comp_rec *>(comp)->comp.rnh_comp_nh_list = blk;
	rnh_attach(comp);
	uint8_t key[2];
	be16enc(key, vidx);
	rt_add(bridge_table_get(0), BRIDGE_KEY_BITS_VLAN, key, 0, RTT_USER, 0, 0, comp, nullptr);
}

// A device of a type ("irb" or "vlan") whose unit 100 is the VLAN's
// layer-3 unit, its MAC (02:00:00:00:00:mac) routed to the routing engine.
void fz_l3(uint16_t vidx, const char *type, uint8_t mac)
{
	uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 2, 0, 0, 0, 0, 0 };
	sdl[17] = mac;
	struct ifd_attrs a = {};
	a.lladdr = sdl;
	struct ifd_req r = {};
	r.attrs = &a;
	struct ifd_add_arg arg = { &r, nullptr };
	uint32_t len = (uint32_t)strlen(type);
	struct ifd_add_entry *e = ifd_add_find(len, type);
	if (e == nullptr || e->add(type, len, &arg) != 0 || arg.ifd == nullptr)
		panic("fuzz_bridge_input: %s device", type);
	struct ifl_req lr = {};
	lr.unit = 100;
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	if (arg.ifd->ifd_iflconfig(arg.ifd, nullptr, IFR_ADD, &la) != 0)
		panic("fuzz_bridge_input: %s unit", type);
	(void)vlan_change_l3ifl_index(vidx, la.result->ifl_index);
	(void)vlan_hooks.ifl_vlanop(1, la.result->ifl_index, vidx);
	struct rtb *t = bridge_table_get(0);
	struct rnh_t *recv = nullptr;
	uint8_t key[8];
	be16enc(key, vidx);
	memcpy(key + 2, sdl + 12, 6);
	if (rt_table_getnh(t, 9, &recv) != 0 || rt_add(t, BRIDGE_KEY_BITS_MAC, key, 0, RTT_USER, 0, 0, recv, nullptr) == nullptr)
		panic("fuzz_bridge_input: %s route", type);
}

// The management port: its untagged unit and unit 100 with the service tag 100.
struct ether_dev fz_me_ed;
struct ifd_t *fz_me;
void fz_mgmt()
{
	fz_me = kfuzz_ether_port("me9", &fz_me_ed, 0x97, M_DEVBUF);
	if (me_ifattach(fz_me, &fz_me_ed) != 0)
		panic("fuzz_bridge_input: management port");
	struct ether_vtag tags = {};
	tags.len = sizeof(tags);
	tags.family = ETHER_SDL_FAMILY;
	tags.info_type = ETHER_VTAG_INFO;
	be16enc(tags.outer_vid, 100);
	be16enc(tags.outer_tpid, ETHERTYPE_QINQ);
	be16enc(tags.tag_count, 1);
	struct ifl_req lr = {};
	lr.unit = 100;
	lr.vtag = reinterpret_cast<const uint8_t *>(&tags);
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	if (me_ether_iflconfig(fz_me, nullptr, IFR_ADD, &la) != 0)
		panic("fuzz_bridge_input: service-tagged unit");
}

void fz_setup()
{
	// Not the board's own ports, which the start-up state has made already.
	static const char *const names[NPORT] = { "ge-7/3/0", "ge-7/3/1", "ge-7/3/2", "ge-7/3/3" };
	for (int i = 0; i < NPORT; i++) {
		fz_port &p = fz[i];
		p.ed.ed_mac[0] = 2;
		p.ed.ed_mac[5] = (uint8_t)(0x10 + i);
		p.ed.ed_mtu = 1500;
		p.ed.ed_output = fz_output;
		p.dev = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
		strlcpy(p.dev->ifd_name, names[i], sizeof(p.dev->ifd_name));
		p.dev->ifd_lladdr = &p.ed;
		p.dev->ifd_media.ifm_type = 3;
		p.dev->ifd_media.ifm_fpc_slot = (uint8_t)(i == 3 ? 0 : 255);
		p.ed.ed_ifd = p.dev;
		if (ifd_attach(p.dev) != 0)
			panic("fuzz_bridge_input: device");
		p.unit = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t) + 128, M_TEMP, M_WAITOK | M_ZERO));
		if (ifl_attach(p.dev, p.unit, 0, 0) != 0)
			panic("fuzz_bridge_input: unit");
		struct iff_req r;
		memset(&r, 0, sizeof(r));
		r.af = AF_BRIDGE;
		r.mtu = 1514;
		if (bridge_ether_iffconfig(p.unit, nullptr, IF_OP_ADD, &r, &p.iff) != 0)
			panic("fuzz_bridge_input: family");
		if (bridge_ether_nhrequest(p.iff, RNH_UNICAST, i == 1 ? BRIDGE_NHREQ_TAGGED : 0, nullptr, 0, &p.nh) != 0)
			panic("fuzz_bridge_input: next hop");
	}
	struct vlan_req v;
	memset(&v, 0, sizeof(v));
	strlcpy(v.vr_name, "fz100", sizeof(v.vr_name));
	v.vr_tag = 100;
	v.vr_flags = VLAN_F_IGMP_SNOOP | VLAN_F_MLD_SNOOP;
	struct vlan_entry *ve = nullptr, *quiet = nullptr;
	if (vlan_add_req(&v, &ve) != 0)
		panic("fuzz_bridge_input: vlan");
	fz_vlan = ve->ve_index;
	const int snoop_proto[2] = { 16, 33 };
	for (int i = 0; i < 2; i++)
		if (socreate(PF_RAWIF, &fz_snoop[i], SOCK_RAW, snoop_proto[i], curthread->td_ucred, curthread) != 0)
			panic("fuzz_bridge_input: snooping socket");
	strlcpy(v.vr_name, "fz200", sizeof(v.vr_name));
	v.vr_tag = 200;
	v.vr_flags = VLAN_F_NO_LEARN | VLAN_F_MGMT;
	if (vlan_add_req(&v, &quiet) != 0)
		panic("fuzz_bridge_input: vlan");
	fz_member(0, 0, ve->ve_index);
	fz_member(1, 100, ve->ve_index);
	fz_member(1, 0, quiet->ve_index, 150, 250);
	fz_member(2, 0, quiet->ve_index, 0, 0, VMBR_F_QINQ_ACCESS);
	fz_member(3, 100, ve->ve_index);
	fz_flood(ve->ve_index);
	fz_flood(quiet->ve_index);
	// a known MAC and a blocked port
	uint8_t key[8] = {};
	be16enc(key, ve->ve_index);
	key[2] = 2;
	key[7] = 0x10;
	struct rtb *t = bridge_table_get(0);
	struct rtentry *rt = rt_alloc(BRIDGE_KEY_BITS_MAC, key, RTT_USER, 0, 0, fz[0].nh, nullptr);
	if (t->rtb_procs->rt_update(t, RT_OP_ADD, rt, nullptr, 0) != 0 || rtb_rt_add(t, rt) != 0)
		panic("fuzz_bridge_input: mac route");
	uint8_t skey[6];
	bridge_span_key(skey, fz[3].unit->ifl_index, 0);
	struct rtb *st = rt_table_get(AF_SPAN, 0);
	rt_add(st, BRIDGE_SPAN_KEY_BITS, skey, 0, RTT_USER, 0, 0, st->rtb_discard_nh, fz_value(20, 16, STP_LEARNING));
	fz_l3(ve->ve_index, "irb", 0x99);
	fz_l3(quiet->ve_index, "vlan", 0x98);
	fz_mgmt();
	// a label-switched unit for label 100 of logical router 0
	struct ifl_req lr = {};
	lr.unit = 1;
	lr.label = 100;
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	(void)lsi_iflconfig(get_lsi_ifd(), nullptr, IFR_ADD, &la);
	fz_ready = true;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	mtx_lock(&Giant);
	if (!fz_ready)
		fz_setup();
	if (size < 2 || size > 2 + 1600) {
		mtx_unlock(&Giant);
		return 0;
	}
	int sel = data[0] & 0x7f;
	struct mbuf *m = m_devget((char *)data + 2, (int)(size - 2), 0, 0, nullptr);
	if (m == nullptr) {
		mtx_unlock(&Giant);
		return 0;
	}
	// selector NPORT: a unit that does not exist
	struct ifl_t *ifl = sel % (NPORT + 1) < NPORT ? fz[sel % (NPORT + 1)].unit : nullptr;
	m->m_pkthdr.rcvidx = ifl ? ifl->ifl_index : 0x7fff0001;
	if (data[1] & 0x40)
		(void)bridge_pkthdr_set_vinfo(m, (uint16_t)(data[1] << 8 | data[0]));
	if ((data[1] & 0x01) && !(data[1] & 0x08)) {
		// a frame of the management port's wire
		me_ether_input(fz_me, m);
	} else if (data[1] & 0x08) {
		// a snooping daemon's frame: VLAN 100, out of the selected unit
		(void)bridge_pkthdr_set_vidx(m, fz_vlan);
		m->m_pkthdr.fwdidx = m->m_pkthdr.rcvidx;
		m->m_pkthdr.rcvidx = 0;
		if (data[1] & 0x04)
			(void)mldl2_proto_output(m, fz_snoop[1]);
		else
			(void)igmpl2_proto_output(m, fz_snoop[0]);
	} else if (data[1] & 0x10) {
		(void)lsi_input(m);
	} else if (ifl != nullptr && (data[1] & 0x20)) {
		ether_input_internal(ifl, m);
		bridgeintr(nullptr);
		ethoam_cfm_softintr(nullptr);
		ethoam_lfm_esmc_softintr(nullptr);
	} else if (ifl == nullptr || (data[0] & 0x80)) {
		bridge_input(m, ifl ? fz[sel % (NPORT + 1)].iff : nullptr);
		bridgeintr(nullptr);
	} else {
		bridge_recv_input(ifl, m);
	}
	for (struct socket *so : fz_snoop)
		sbflush(&so->so_rcv);
	mtx_unlock(&Giant);
	return 0;
}
