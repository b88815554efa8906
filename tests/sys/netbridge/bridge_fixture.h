#ifndef _TESTS_SYS_NETBRIDGE_BRIDGE_FIXTURE_H_
#define _TESTS_SYS_NETBRIDGE_BRIDGE_FIXTURE_H_

// Bridge test world: Ethernet ports whose controllers keep what they send,
// each with unit 0 carrying the bridge family of table 0, VLANs, member
// routes and MAC routes made as the switching daemon's requests make them.
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/netbridge/bridge_ether.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/net/raw_if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_fdb.h"
#include "sys/netbridge/vlan.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/rt_fixture.h"

namespace brtest {

inline constexpr int PORTS = 4;
inline constexpr int SENT = 16;

struct port {
	struct ether_dev ed;
	struct ifd_t *dev;
	struct ifl_t *unit;
	struct iff_t *iff;
	struct mbuf *sent[SENT];
	int nsent;
};
struct world {
	port p[PORTS];
};
inline world W;

inline int capture(struct ether_dev *ed, struct mbuf *m)
{
	for (port &p : W.p)
		if (&p.ed == ed) {
			if (p.nsent < SENT) {
				p.sent[p.nsent++] = m;
				return 0;
			}
			break;
		}
	m_freem(m);
	return 0;
}

// The bridge family on a unit, with switching options when given.
inline int bridge_family_add(struct ifl_t *unit, uint16_t svlan, struct iff_t **out, int nitems = -1,
    const struct if_info_item *items = nullptr)
{
	struct {
		struct esw_info_hdr h;
		struct esw_option o;
	} esw = {};
	esw.h.count = 1;
	esw.o.selector = ESW_OPT_SVLAN;
	memcpy(esw.o.data, &svlan, 2);
	struct if_info_item it = { IF_INFO_ESWITCHING, &esw, sizeof(esw) };
	struct iff_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_BRIDGE;
	r.mtu = 1514;
	if (items != nullptr) {
		r.items = items;
		r.nitems = (uint32_t)nitems;
	} else if (svlan) {
		r.items = &it;
		r.nitems = 1;
	}
	return bridge_ether_iffconfig(unit, nullptr, IF_OP_ADD, &r, out);
}

inline void make_ports()
{
	memset(&W, 0, sizeof(W));
	for (int i = 0; i < PORTS; i++) {
		port &p = W.p[i];
		char name[16] = "ge-0/0/0";
		name[7] = (char)('0' + i);
		static const uint8_t base[6] = { 0x02, 0, 0, 0, 0x10, 0 };
		memcpy(p.ed.ed_mac, base, 6);
		p.ed.ed_mac[5] = (uint8_t)(i + 1);
		p.ed.ed_mtu = 1500;
		p.ed.ed_output = capture;
		p.dev = iftest::new_ifd(name);
		p.dev->ifd_lladdr = &p.ed;
		p.dev->ifd_media.ifm_type = 3;
		p.ed.ed_ifd = p.dev;
		KT_ASSERT_EQ(ifd_attach(p.dev), 0);
		p.unit = iftest::new_ifl(0);
		KT_ASSERT_EQ(ifl_attach(p.dev, p.unit, 0, 0), 0);
		p.dev->ifd_media.ifm_fpc_slot = 255;
		KT_ASSERT_EQ(bridge_family_add(p.unit, 0, &p.iff), 0);
	}
}

inline struct rtb *bridge_rtb() { return rt_table_get(AF_BRIDGE, 0); }
inline struct rtb *member_rtb() { return rt_table_get(AF_VMEMBER, 0); }

inline struct vlan_req vreq(const char *name, uint16_t tag, uint32_t flags = 0)
{
	struct vlan_req r;
	memset(&r, 0, sizeof(r));
	strlcpy(r.vr_name, name, sizeof(r.vr_name));
	r.vr_tag = tag;
	r.vr_flags = flags;
	return r;
}

// A VLAN's index, 0 when refused (the error through err).
inline uint16_t vlan(const char *name, uint16_t tag, uint32_t flags = 0, int *err = nullptr)
{
	struct vlan_req r = vreq(name, tag, flags);
	struct vlan_entry *ve = nullptr;
	int e = vlan_add_req(&r, &ve);
	if (err)
		*err = e;
	return e == 0 && ve ? ve->ve_index : 0;
}

inline int vlan_delete(uint16_t index)
{
	struct vlan_req r;
	memset(&r, 0, sizeof(r));
	r.vr_index = index;
	return vlan_delete_req(&r);
}

// A member route: unit, its tag (0 untagged), a MAC or a range [lo, hi]
// (behind the untagged tag item), naming VLAN vidx.
inline struct rtentry *member(struct ifl_t *unit, uint16_t vlan_id, uint16_t vidx, const uint8_t *mac = nullptr,
    uint16_t lo = 0, uint16_t hi = 0, uint32_t flags = 0)
{
	struct vmbr_key key;
	int bits = vmember_getkey(&key, unit->ifl_index, vlan_id, mac);
	if (lo || hi) {
		be16enc(key.item_type, VMBR_ITEM_RANGE);
		be16enc(key.item_len, 8);
		be16enc(key.range.low, lo);
		be16enc(key.range.high, hi);
		bits = 18 * 8;
	}
	auto *q = static_cast<struct rt_qual_opaque *>(
	    malloc(sizeof(struct rt_qual_opaque) + sizeof(struct vmbr_value), M_RTDATA, M_WAITOK | M_ZERO));
	q->q.rq_key1 = RT_QUAL_OPAQUE;
	q->rqo_len = sizeof(struct vmbr_value);
	auto *v = reinterpret_cast<struct vmbr_value *>(q + 1);
	be16enc(v->vidx, vidx);
	be32enc(v->flags, flags);
	struct rtb *t = member_rtb();
	return rt_add(t, (uint16_t)bits, (const uint8_t *)&key, 0, RTT_USER, 0, 0, t->rtb_discard_nh, &q->q);
}

// A bridge next hop out of a port's unit: tagged egress, or with a
// rewrite to the egress tag rw_tag.
inline struct rnh_t *port_nh(int i, bool tagged = false, uint16_t rw_tag = 0)
{
	uint8_t rec[4] = { 4, ETHER_SDL_FAMILY, (uint8_t)(rw_tag >> 8), (uint8_t)rw_tag };
	struct rnh_t *nh = nullptr;
	KT_EXPECT_EQ(bridge_ether_nhrequest(W.p[i].iff, RNH_UNICAST, tagged ? BRIDGE_NHREQ_TAGGED : 0,
	    rw_tag ? rec : nullptr, 0, &nh), 0);
	return nh;
}

// A route of key bits to a composite of the members' next hops.
inline struct rnh_t *comp_route(const uint8_t *key, uint16_t bits, struct rnh_t *const *members, uint32_t n)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_comp_rec), 0, RNH_SCOPE_PUBLIC);
	nh->rnh_type = RNH_COMPOSITE;
	nh->rnh_output = discard_output;
	auto *c = reinterpret_cast<struct rnh_comp_rec *>(nh);
	auto *blk = static_cast<struct rnh_comp_block *>(malloc(sizeof(struct rnh_comp_block), M_TEMP, M_WAITOK | M_ZERO));
	auto *ids = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t), M_TEMP, M_WAITOK));
	for (uint32_t i = 0; i < n; i++)
		ids[i] = members[i]->rnh_index;
	blk->elems = ids;
	blk->count = n;
	c->comp.rnh_comp_nh_list = blk;
	rnh_attach(nh);
	struct rtb *t = bridge_rtb();
	KT_EXPECT_TRUE(rt_add(t, bits, key, 0, RTT_USER, 0, 0, nh, nullptr) != nullptr);
	return nh;
}

// A VLAN's flood route: a composite of the members' next hops.
inline struct rnh_t *flood_route(uint16_t vidx, struct rnh_t *const *members, uint32_t n)
{
	uint8_t key[2];
	be16enc(key, vidx);
	return comp_route(key, BRIDGE_KEY_BITS_VLAN, members, n);
}

// A spanning-tree state of a unit in an instance.
inline struct rtentry *stp_state(struct ifl_t *unit, uint16_t msti, uint16_t state)
{
	uint8_t key[6];
	bridge_span_key(key, unit->ifl_index, msti);
	struct rtb *t = rt_table_get(AF_SPAN, 0);
	if (struct rtentry *old = t->rtb_ops->rn_find(t, BRIDGE_SPAN_KEY_BITS, key, 0, 0, 0, 0))
		rt_delete(t, old);
	auto *q = static_cast<struct rt_qual_opaque *>(
	    malloc(sizeof(struct rt_qual_opaque) + 20, M_RTDATA, M_WAITOK | M_ZERO));
	q->q.rq_key1 = RT_QUAL_OPAQUE;
	q->rqo_len = 20;
	be16enc(reinterpret_cast<uint8_t *>(q + 1) + BRIDGE_SPAN_STATE_OFF, state);
	return rt_add(t, BRIDGE_SPAN_KEY_BITS, key, 0, RTT_USER, 0, 0, t->rtb_discard_nh, &q->q);
}

// A frame {dst, src, [TPID, TCI,] type, payload} of len bytes.
inline struct mbuf *frame(const uint8_t *dst, const uint8_t *src, uint16_t tpid, uint16_t tci, uint16_t type = 0x0800,
    int len = 64)
{
	uint8_t b[1600] = {};
	memcpy(b, dst, 6);
	memcpy(b + 6, src, 6);
	int off = 12;
	if (tpid) {
		be16enc(b + 12, tpid);
		be16enc(b + 14, tci);
		off = 16;
	}
	be16enc(b + off, type);
	for (int i = off + 2; i < len; i++)
		b[i] = (uint8_t)i;
	return m_devget((char *)b, len, 0, 0, nullptr);
}

// Receive on port i.
inline void rx(int i, struct mbuf *m)
{
	m->m_pkthdr.rcvidx = W.p[i].unit->ifl_index;
	bridge_recv_input(W.p[i].unit, m);
}

// What port i sent, oldest first; the records are freed by clear().
inline void clear()
{
	for (port &p : W.p) {
		for (int k = 0; k < p.nsent; k++)
			m_freem(p.sent[k]);
		p.nsent = 0;
	}
}

// A MAC route as a daemon's add makes it: the table's add hook, then the
// route; null when the hook refuses it.
inline struct rtentry *mac_route(uint16_t vidx, const uint8_t *mac, struct rnh_t *nh, int *err = nullptr)
{
	struct rtb *t = bridge_rtb();
	uint8_t key[8];
	be16enc(key, vidx);
	memcpy(key + 2, mac, 6);
	struct rtentry *rt = rt_alloc(BRIDGE_KEY_BITS_MAC, key, RTT_USER, 0, 0, nh, nullptr);
	int e = t->rtb_procs->rt_update(t, RT_OP_ADD, rt, nullptr, 0);
	if (err)
		*err = e;
	if (e != 0) {
		rt_free(rt);
		return nullptr;
	}
	if (rtb_rt_add(t, rt) != 0) {
		t->rtb_procs->rt_update(t, RT_OP_ADD, rt, nullptr, 1);
		rt_free(rt);
		return nullptr;
	}
	return rt;
}

// A daemon's MAC route request on an existing next hop of a bridge port.
inline int mac_request(int op, uint16_t vidx, const uint8_t *mac, struct rnh_t *nh, uint16_t aux1 = 0)
{
	static uint8_t key[8];
	be16enc(key, vidx);
	memcpy(key + 2, mac, 6);
	struct rt_req r;
	memset(&r, 0, sizeof(r));
	r.plen = BRIDGE_KEY_BITS_MAC;
	r.prefix = key;
	r.type = RTT_USER;
	r.flags = 0x8000;   // the next hop by its index
	r.nh_type = nh != nullptr ? nh->rnh_type : RNH_UNICAST;
	r.nh_index = nh != nullptr ? nh->rnh_index : 0;
	r.aux1 = aux1;
	struct rtentry *out = nullptr;
	return rt_request(bridge_rtb(), op, &r, nullptr, &out, nullptr, nullptr, nullptr);
}

inline struct socket *open_raw(int proto)
{
	struct thread *td = curthread;
	struct socket *so = nullptr;
	KT_EXPECT_EQ(socreate(PF_RAWIF, &so, SOCK_RAW, proto, td->td_ucred, td), 0);
	return so;
}

// The next MAC event message on a socket, or false.
struct mac_event {
	uint32_t kind, count;
	uint32_t flags, ifl_index, token;
	uint8_t mac[6];
};
inline bool next_event(struct socket *so, mac_event *ev)
{
	struct mbuf *m = so->so_rcv.sb_mb;
	while (m != nullptr && m->m_type != MT_DATA)
		m = m->m_next;
	if (m == nullptr || m->m_len < (int)(sizeof(struct fdbmsg_hdr) + sizeof(struct fdbmsg_ent)))
		return false;
	auto *h = mtod(m, const struct fdbmsg_hdr *);
	auto *e = reinterpret_cast<const struct fdbmsg_ent *>(h + 1);
	ev->kind = be32dec(h->fdbmsg_kind);
	ev->count = be32dec(h->fdbmsg_count);
	ev->flags = be32dec(e->fdbent_flags);
	ev->ifl_index = be32dec(e->fdbent_ifl_index);
	ev->token = be32dec(e->fdbent_hw_token);
	memcpy(ev->mac, e->fdbent_mac, 6);
	sbflush(&so->so_rcv);
	return true;
}

// Every MAC event message on a socket: per message its kind and entries
// {flags, last MAC byte}; the socket is emptied.
struct event_msgs {
	int n;
	uint32_t kind[8], count[8];
	int entries;
	uint32_t flags[256];
	uint8_t mac_last[256];
};
inline event_msgs all_events(struct socket *so)
{
	event_msgs r = {};
	for (struct mbuf *rec = so->so_rcv.sb_mb; rec != nullptr && r.n < 8; rec = rec->m_nextpkt) {
		struct mbuf *m = rec;
		while (m != nullptr && m->m_type != MT_DATA)
			m = m->m_next;
		if (m == nullptr || m->m_len < (int)sizeof(struct fdbmsg_hdr))
			continue;
		auto *h = mtod(m, const struct fdbmsg_hdr *);
		r.kind[r.n] = be32dec(h->fdbmsg_kind);
		r.count[r.n] = be32dec(h->fdbmsg_count);
		auto *e = reinterpret_cast<const struct fdbmsg_ent *>(h + 1);
		for (uint32_t i = 0; i < r.count[r.n] && r.entries < 256 &&
		     (int)(sizeof(*h) + (i + 1) * sizeof(*e)) <= m->m_len; i++, r.entries++) {
			r.flags[r.entries] = be32dec(e[i].fdbent_flags);
			r.mac_last[r.entries] = e[i].fdbent_mac[5];
		}
		r.n++;
	}
	sbflush(&so->so_rcv);
	return r;
}

} // namespace brtest

#endif
