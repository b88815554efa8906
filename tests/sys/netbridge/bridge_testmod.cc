// Test handles of the bridge in build/kernel-ktestdom, for end-to-end tests
// with Linux hosts on the kernel's ports: play the switching daemon's part
// (VLANs, memberships, flood routes, MAC routes, spanning-tree states) by
// writing debug.brtest.cmd.
#include "sys/kernel.h"
#include "sys/net/if/if.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_ether.h"
#include "sys/netbridge/bridge_fdb.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/vlan.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/bridge_domain.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/mbuf.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"
#include "tests/sys/netbridge/bridge_testmod.h"
#include "tests/sys/netbridge/vpls_table_fixture.h"

namespace {

using namespace brtest_cmd;

constexpr int FLOOD_MAX = 8;
struct flood {
	uint16_t vidx;
	uint32_t n;
	struct rnh_t *members[FLOOD_MAX];
	struct rtentry *rt;
};
flood floods[8];
int last_vidx;

struct iff_t *port_family(const char *name)
{
	struct ifd_t *d = ifd_find(name, (uint32_t)strnlen(name, 15));
	struct ifl_t *l = d ? ifl_find(d, 0) : nullptr;
	return l ? iff_find(l, AF_BRIDGE) : nullptr;
}

struct rt_qual *value_qual(uint32_t len, uint32_t off, uint16_t v)
{
	auto *q = static_cast<struct rt_qual_opaque *>(
	    malloc(sizeof(struct rt_qual_opaque) + len, M_RTDATA, M_WAITOK | M_ZERO));
	q->q.rq_key1 = RT_QUAL_OPAQUE;
	q->rqo_len = (uint16_t)len;
	be16enc(reinterpret_cast<uint8_t *>(q + 1) + off, v);
	return &q->q;
}

int member(const cmd &c)
{
	struct iff_t *f = port_family(c.port);
	if (f == nullptr)
		return ENXIO;
	struct vmbr_key key;
	int bits = vmember_getkey(&key, f->iff_ifl->ifl_index, c.vlan_id, nullptr);
	struct rtb *t = rt_table_get(AF_VMEMBER, 0);
	struct rtentry *rt =
	    rt_add(t, (uint16_t)bits, (const uint8_t *)&key, 0, RTT_USER, 0, 0, t->rtb_discard_nh, value_qual(12, 2, c.vidx));
	return rt ? 0 : EEXIST;
}

int flood_join(const cmd &c)
{
	struct iff_t *f = port_family(c.port);
	if (f == nullptr)
		return ENXIO;
	flood *fl = nullptr;
	for (flood &x : floods)
		if (x.vidx == c.vidx && (fl = &x))
			break;
	for (flood &x : floods)
		if (fl == nullptr && x.vidx == 0)
			fl = &x;
	if (fl == nullptr || fl->n == FLOOD_MAX)
		return ENOSPC;
	fl->vidx = c.vidx;
	struct rnh_t *nh = nullptr;
	if (int e = bridge_ether_nhrequest(f, RNH_UNICAST, c.tagged ? BRIDGE_NHREQ_TAGGED : 0, nullptr, 0, &nh))
		return e;
	fl->members[fl->n++] = nh;
	struct rtb *t = bridge_table_get(0);
	if (fl->rt != nullptr)
		rt_delete(t, fl->rt);
	struct rnh_t *comp = rnh_alloc2(sizeof(struct rnh_comp_rec), 0, RNH_SCOPE_PUBLIC);
	comp->rnh_type = RNH_COMPOSITE;
	comp->rnh_output = discard_output;
	auto *blk = static_cast<struct rnh_comp_block *>(malloc(sizeof(struct rnh_comp_block), M_TEMP, M_WAITOK | M_ZERO));
	auto *ids = static_cast<uint32_t *>(malloc(FLOOD_MAX * sizeof(uint32_t), M_TEMP, M_WAITOK));
	for (uint32_t i = 0; i < fl->n; i++)
		ids[i] = fl->members[i]->rnh_index;
	blk->elems = ids;
	blk->count = fl->n;
	reinterpret_cast<struct rnh_comp_rec *>(comp)->comp.rnh_comp_nh_list = blk;
	rnh_attach(comp);
	uint8_t key[2];
	be16enc(key, c.vidx);
	fl->rt = rt_add(t, BRIDGE_KEY_BITS_VLAN, key, 0, RTT_USER, 0, 0, comp, nullptr);
	return fl->rt ? 0 : ENOMEM;
}

int mac(const cmd &c)
{
	struct iff_t *f = port_family(c.port);
	if (f == nullptr)
		return ENXIO;
	struct rnh_t *nh = nullptr;
	if (int e = bridge_ether_nhrequest(f, RNH_UNICAST, c.tagged ? BRIDGE_NHREQ_TAGGED : 0, nullptr, 0, &nh))
		return e;
	struct rtb *t = bridge_table_get(0);
	uint8_t key[8];
	be16enc(key, c.vidx);
	memcpy(key + 2, c.mac, 6);
	// the daemon's answer replaces the route the learning made meanwhile
	if (struct rtentry *old = t->rtb_ops->rn_find(t, BRIDGE_KEY_BITS_MAC, key, 0, 0, 0, 0))
		if (old->rt_nh && old->rt_nh->rnh_type != RNH_HOLD)
			rt_delete(t, old);
	struct rtentry *rt = rt_alloc(BRIDGE_KEY_BITS_MAC, key, RTT_USER, 0, 0, nh, nullptr);
	if (int e = t->rtb_procs->rt_update(t, RT_OP_ADD, rt, nullptr, 0)) {
		rt_free(rt);
		return e;
	}
	if (int e = rtb_rt_add(t, rt)) {
		t->rtb_procs->rt_update(t, RT_OP_ADD, rt, nullptr, 1);
		rt_free(rt);
		return e;
	}
	return 0;
}

// What the VLAN message does with its layer-3 unit.
int l3_unit(const cmd &c)
{
	struct ifd_t *d = ifd_find(c.port, (uint32_t)strnlen(c.port, sizeof(c.port)));
	struct ifl_t *l = d ? ifl_find(d, c.vlan_id) : nullptr;
	if (l == nullptr)
		return ENXIO;
	if (int e = vlan_change_l3ifl_index(c.vidx, l->ifl_index))
		return e;
	return vlan_hooks.ifl_vlanop ? vlan_hooks.ifl_vlanop(1, l->ifl_index, c.vidx) : 0;
}

int recv_mac(const cmd &c)
{
	struct rtb *t = bridge_table_get(0);
	struct rnh_t *recv = nullptr;
	if (int e = rt_table_getnh(t, 9, &recv))
		return e;
	uint8_t key[8];
	be16enc(key, c.vidx);
	memcpy(key + 2, c.mac, 6);
	return rt_add(t, BRIDGE_KEY_BITS_MAC, key, 0, RTT_USER, 0, 0, recv, nullptr) ? 0 : EEXIST;
}

int stp(const cmd &c)
{
	struct iff_t *f = port_family(c.port);
	if (f == nullptr)
		return ENXIO;
	uint8_t key[6];
	bridge_span_key(key, f->iff_ifl->ifl_index, 0);
	struct rtb *t = rt_table_get(AF_SPAN, 0);
	if (struct rtentry *old = t->rtb_ops->rn_find(t, BRIDGE_SPAN_KEY_BITS, key, 0, 0, 0, 0))
		rt_delete(t, old);
	return rt_add(t, BRIDGE_SPAN_KEY_BITS, key, 0, RTT_USER, 0, 0, t->rtb_discard_nh,
	           value_qual(20, BRIDGE_SPAN_STATE_OFF, c.vlan_id))
	    ? 0
	    : ENOMEM;
}

int sysctl_cmd(SYSCTL_HANDLER_ARGS)
{
	cmd c = {};
	if (req->newptr == nullptr)
		return SYSCTL_OUT(req, &c, sizeof(c));
	int error = SYSCTL_IN(req, &c, sizeof(c));
	if (error != 0)
		return error;
	c.port[sizeof(c.port) - 1] = '\0';
	c.name[sizeof(c.name) - 1] = '\0';
	switch (c.op) {
	case VLAN_ADD: {
		struct vlan_req r;
		memset(&r, 0, sizeof(r));
		strlcpy(r.vr_name, c.name, sizeof(r.vr_name));
		r.vr_tag = c.tag;
		r.vr_flags = c.vlan_id;   // a VLAN has no id of its own here: its flags
		struct vlan_entry *ve = nullptr;
		error = vlan_add_req(&r, &ve);
		last_vidx = error == 0 ? ve->ve_index : 0;
		break;
	}
	case MEMBER:
		error = member(c);
		break;
	case FLOOD:
		error = flood_join(c);
		break;
	case MAC:
		error = mac(c);
		break;
	case STP:
		error = stp(c);
		break;
	case L3_UNIT:
		error = l3_unit(c);
		break;
	case RECV_MAC:
		error = recv_mac(c);
		break;
	case VLAN_DELETE: {
		struct vlan_req r;
		memset(&r, 0, sizeof(r));
		r.vr_index = c.vidx;
		error = vlan_delete_req(&r);
		break;
	}
	default:
		error = EINVAL;
	}
	return error;
}

int sysctl_stats(SYSCTL_HANDLER_ARGS) { return SYSCTL_OUT(req, &bridge_stat, sizeof(bridge_stat)); }

} // namespace

SYSCTL_NODE(_debug, OID_AUTO, brtest, CTLFLAG_RW, nullptr, "Bridge test handles");
SYSCTL_PROC(_debug_brtest, OID_AUTO, cmd, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_cmd, "S",
    "A request of the switching daemon");
SYSCTL_INT(_debug_brtest, OID_AUTO, vidx, CTLFLAG_RD, &last_vidx, 0, "Index of the VLAN last added");
SYSCTL_PROC(_debug_brtest, OID_AUTO, stats, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_stats, "S",
    "Bridge statistics");
