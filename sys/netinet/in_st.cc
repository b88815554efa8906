// The inet and inet6 families of secure tunnel units: the family's one
// shared next hop (type 2 only), the family MTU following the unit's, and
// the replication rewrite that gives a next hop's tunnel identifier back
// as a link-level address (link type 0xC5).
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_st.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t AF_INET6_NUM = 28;
constexpr uint8_t ST_SDL_TYPE = 0xC5;
constexpr uint32_t RNH_K_FAMILY = 0x8;

// A next hop of these families: the tunnel identifier after the common
// fields (0 for the family's own next hop), the next hop's own address
// (an interface route's prefix, a tunnel end) and the address record it
// serves.
struct st_nh {
	struct rnh_t nh;
	uint32_t media;
	uint8_t addr[16];
	struct ifa_t *owner;
};

constexpr uint32_t IFF_F_FAMILY_DOWN = 0x4, IFD_DOWN_BITS = 0x1 | 0x2 | 0x8, IFD_F_NOBUFS = 0x200;
const uint8_t no_header[1] = {};

int device_send(void *arg, struct mbuf *m)
{
	auto *dev = static_cast<struct ifd_t *>(arg);
	return dev->ifd_output != nullptr ? dev->ifd_output(dev, m) : (m_freem(m), ENETDOWN);
}

// The checks both outputs start with: 0, or the errno with m freed.
int refuse(struct iff_t *iff, struct mbuf *m)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *dev = ifl != nullptr ? ifl->ifl_dev : nullptr;
	int e = 0;
	if (dev == nullptr || (iff->iff_flags & IFF_F_FAMILY_DOWN) || (dev->ifd_flags & IFD_DOWN_BITS))
		e = ENETDOWN;
	else if (dev->ifd_flags & IFD_F_NOBUFS) {
		e = ENOBUFS;
		if (uint64_t *drops = st_ifd_odrops(dev))
			(*drops)++;
	}
	if (e != 0)
		m_freem(m);
	return e;
}

// No link header: the packet (or its fragments) to the device, which
// hands it to the engines; the unit counts what went.
int st_send(struct iff_t *iff, struct mbuf *m, int feat_flags, int frag_flags)
{
	struct ifl_t *ifl = iff->iff_ifl;
	struct mbuf *list = nullptr;
	if (iff->iff_af == AF_INET6_NUM) {
		if (int e = in6_tun_encap(iff, m, 0, no_header, &list))
			return e;
	} else {
		uint8_t consumed = 0;
		if (int e = ip_output_features(iff, m, feat_flags & 0xff, &consumed); e != 0 || consumed)
			return e;
		if (iff->iff_mtu != 0 && iff->iff_mtu < (uint32_t)m->m_pkthdr.len) {
			if (int e = ip_fragment(m, frag_flags, iff->iff_mtu, 0, no_header, &list))
				return e;
		} else {
			list = m;
			list->m_nextpkt = nullptr;
		}
	}
	uint64_t bytes = 0, packets = 0;
	for (struct mbuf *p = list; p != nullptr; p = p->m_nextpkt) {
		p->m_pkthdr.fwdidx = ifl->ifl_index;
		bytes += (uint64_t)p->m_pkthdr.len;
		packets++;
	}
	const int e = ip_flush(list, 0, device_send, ifl->ifl_dev);
	if (e == 0)
		if (struct st_ifl *u = st_unit(ifl)) {
			u->st_stats.opackets += packets;
			u->st_stats.obytes += bytes;
		}
	return e;
}

} // namespace

int in_st_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (int e = refuse(iff, m))
		return e;
	if ((flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0)
		return 0;
	return st_send(iff, m, flags, flags);
}

int in6_st_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (int e = refuse(iff, m))
		return e;
	if ((flags & RNH_OUT_FORWARD) && !ip6_forward_check(nh, m, 1, nullptr))
		return 0;
	return st_send(iff, m, flags, flags);
}

namespace {

int in_st_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	if (int e = refuse(iff, a->m))
		return e;
	const int e = st_send(iff, a->m, 0, 2);
	if (e != 0)
		log(LOG_DEBUG, " ip output error  %p\n", (void *)a->nh);
	return e;
}

int in_st_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr || iff == nullptr)
		return EINVAL;
	if (a->type != RNH_UNICAST)
		return EPFNOSUPPORT;
	if (a->nh_flags & 0xff)
		return EINVAL;
	if (iff->iff_af == AF_INET6_NUM)
		log(LOG_DEBUG, "%s: ST NH request \n", "in6_st_nhrequest");
	if (iff->iff_nh != nullptr) {
		*a->out = iff->iff_nh;
		return 0;
	}
	struct ifl_t *ifl = iff->iff_ifl;
	struct rnh_t *nh = nullptr;
	if (int e = tun_nh_alloc(sizeof(struct st_nh), a->index, ifl != nullptr ? tun_nh_class(ifl) : 0, ifl,
		    iff->iff_af == AF_INET6_NUM ? "in6_st_nhrequest" : "in_st_nhrequest", &nh))
		return e;
	// the engines carry what the host sends into the tunnel
	nh->rnh_output = iff->iff_af == AF_INET6_NUM ? in6_st_output : in_st_output;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_kflags |= RNH_K_FAMILY;
	struct rnh_t *kept = nullptr;
	if (int e = rnh_iff_own_nh_keep(iff, nh, &kept))
		return e;
	*a->out = iff->iff_nh;
	return 0;
}

int in_st_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	rnh_iff_nhfree(static_cast<struct rnh_t *>(nhp));
	return 0;
}

// The replication rewrites, built afresh in each call.
uint8_t in_st_repl_buf[76], in6_st_repl_buf[76];

// Kind 3 on a unicast next hop: the tunnel identifier as a 16-byte
// link-level address; no rewrite of any other kind.
int repl_rewrite(void *args, uint32_t kind, uint8_t *buf, const uint8_t id[4])
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr || kind != 3 || a->nh->rnh_type != RNH_UNICAST)
		return 0;
	memset(buf, 0, sizeof(in_st_repl_buf));
	const uint8_t head[12] = { 16, 18, 0, 0, 0, 0, 0, 0, ST_SDL_TYPE, 0, 4, 0 };
	memcpy(buf, head, sizeof(head));
	memcpy(buf + 12, id, 4);
	if (a->buf != nullptr && a->cap >= 16)
		memcpy(a->buf, buf, 16);
	return 16;
}

int in_st_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	const auto *a = static_cast<const struct iff_rewrite_args *>(args);
	uint8_t id[4] = {};
	if (a != nullptr && a->nh != nullptr)
		memcpy(id, &reinterpret_cast<const struct st_nh *>(a->nh)->media, 4);
	return repl_rewrite(args, kind, in_st_repl_buf, id);
}

// The inet6 next hops carry no identifier (the address requests' are not
// even of this layout): always 0.
int in6_st_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	const uint8_t id[4] = {};
	return repl_rewrite(args, kind, in6_st_repl_buf, id);
}

uint32_t unit_mtu(struct ifl_t *ifl)
{
	struct st_ifl *u = st_unit(ifl);
	return u != nullptr ? u->st_mtu : 0xffffffffu;
}

int in_st_ifchange(struct iff_t *iff, void *, uint32_t)
{
	const uint32_t mtu = unit_mtu(iff->iff_ifl);
	if (mtu != iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return 0;
}


// ---- Tunnel destination routes (IPv4, multipoint units): a host route
// per remote end, whose next hop carries the tunnel identifier its gateway
// names, and a circuit of that identifier on the unit so that it is
// replicated as every circuit is.

constexpr uint32_t IFL_F_P2P = 0x10;
constexpr uint16_t IFVC_F_TUNNEL = 0x2, IFAF_DOWN_ROUTE = 0x0004;
constexpr uint8_t AF_LINK_NUM = 18;
constexpr uint8_t RT_TYPES_IFDEST = RTT_IFDEST_DOWN << 4 | RTT_IFDEST;   // a route of type 9 or 12

// A next hop's own IPv4 socket address: length and family 16 and 2, the
// address at offset 4.
void st_nh_addr(struct st_nh *sn, uint32_t a)
{
	memset(sn->addr, 0, sizeof(sn->addr));
	sn->addr[0] = 16;
	sn->addr[1] = AF_INET_FAMILY;
	be32enc(sn->addr + 4, a);
	sn->nh.rnh_addr = sn->addr;
}

// The identifier a gateway names: a link-level address of at least 14
// bytes whose address part holds at least 4.
int gateway_id(const uint8_t *gw, uint8_t id[4])
{
	if (gw == nullptr || gw[1] != AF_LINK_NUM || gw[0] < 14)
		return EDESTADDRREQ;
	if (gw[10] < 4 || gw[0] < 16)
		return EINVAL;
	memcpy(id, gw + 12, 4);
	return 0;
}

int st_ifvc_add(struct ifl_t *ifl, struct ifvc_t **out, const uint8_t id[4], uint32_t dst)
{
	const uint32_t num = be32dec(id);
	if (ifvc_get(ifl, num) != nullptr)
		return EEXIST;
	auto *vc = static_cast<struct ifvc_t *>(malloc(sizeof(struct ifvc_t), M_RNODE, M_NOWAIT | M_ZERO));
	if (vc == nullptr)
		return ENOMEM;
	ifvc_add(ifl, vc, num);
	vc->ifvc_dst = dst;
	vc->ifvc_flags |= IFVC_F_TUNNEL;
	(void)if_rts_hooks.ifvc_ifstate_attach(vc);
	ifvc_attached(vc);
	if (out != nullptr)
		*out = vc;
	return 0;
}

void st_ifvc_free(struct ifvc_t *vc)
{
	ifvc_detaching(vc);
	ifvc_remove(vc);
	ifvc_free_stats(vc);
	free(vc, M_RNODE);
}

void st_ifvc_delete(struct ifl_t *ifl, uint32_t num)
{
	struct ifvc_t *vc = ifvc_get(ifl, num);
	if (vc == nullptr)
		panic("Could not found ifvc to delete");
	st_ifvc_free(vc);
}

struct rtentry *dest_route(struct rtb *rtb, uint32_t dst, uint32_t ifl_index)
{
	struct in_addr d;
	be32enc(&d.s_addr, dst);
	return ip_rtfind(d, RT_TYPES_IFDEST, ifl_index, 0, 0, rtb);
}


// The route goes, then its next hop.
void dest_drop(struct rtb *rtb, struct rtentry *rt)
{
	struct rnh_t *nh = rt->rt_nh;
	if (nh != nullptr && nh->rnh_rt == rt)
		in_nh_route_drop(rtb, nh);
	else
		rt_delete(rtb, rt);
}

int dest_add(struct rtb *rtb, struct iff_t *iff, const struct rt_iff_route_args *a, uint32_t dst)
{
	struct in_addr d;
	be32enc(&d.s_addr, dst);
	struct rtentry *cover = ip_rtmatch(3, d, a->ifl_index, rtb);
	if (cover == nullptr)
		return ENOENT;
	if (cover->rt_plen == 32)
		return EEXIST;
	struct ifa_t *owner = nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		if (cover->rt_nh == nullptr || e->ifa_nh[IFA_NH_DEST] != cover->rt_nh)
			continue;
		owner = e;
		uint32_t l;
		if (in_ifa_local(e, &l) && l == dst)
			return EEXIST;
	}
	uint8_t id[4];
	if (int e = gateway_id(a->gateway, id))
		return e;
	struct ifl_t *ifl = iff->iff_ifl;
	if (int e = st_ifvc_add(ifl, nullptr, id, dst))
		return e;
	struct rnh_t *nh = nullptr;
	if (tun_nh_alloc(sizeof(struct st_nh), a->index, tun_nh_class(ifl), ifl, "in_st_nhalloc", &nh) != 0 ||
	    nh == nullptr) {
		st_ifvc_delete(ifl, be32dec(id));
		return ENOMEM;
	}
	nh->rnh_output = in_st_output;
	nh->rnh_iff = iff;
	nh->rnh_af = AF_INET_FAMILY;
	nh->rnh_type = RNH_UNICAST;
	auto *sn = reinterpret_cast<struct st_nh *>(nh);
	memcpy(&sn->media, id, 4);
	st_nh_addr(sn, dst);
	sn->owner = owner;
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		st_ifvc_delete(ifl, be32dec(id));
		return ENOMEM;
	}
	const uint8_t type = owner != nullptr && (owner->ifa_flags & IFAF_DOWN_ROUTE) ? RTT_IFDEST_DOWN : RTT_IFDEST;
	struct rtentry *rt = rt_add(rtb, 32, a->prefix, 0, type, a->ifl_index, 0, nh, nullptr);
	if (rt == nullptr) {
		in_nh_route_drop(rtb, nh);
		st_ifvc_delete(ifl, be32dec(id));
		return ENOMEM;
	}
	nh->rnh_rt = rt;
	if (a->out != nullptr)
		*a->out = rt;
	return 0;
}

int in_st_rtrequest(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_route_args *>(args);
	if (a == nullptr || a->rtb == nullptr || a->prefix == nullptr)
		return EINVAL;
	if (a->nh_type != RNH_UNICAST || a->plen != 32 || (a->type != RTT_IFDEST && a->type != RTT_IFDEST_DOWN))
		return EINVAL;
	struct iff_t *iff = iff_get_by_index(AF_INET_FAMILY, a->ifl_index);
	if (iff == nullptr || st_unit(iff->iff_ifl) == nullptr)
		return ENOENT;
	struct ifl_t *ifl = iff->iff_ifl;
	if (ifl->ifl_flags & IFL_F_P2P)
		return EOPNOTSUPP;
	const uint32_t dst = be32dec(a->prefix);
	switch (a->op) {
	case RT_OP_ADD:
		return dest_add(a->rtb, iff, a, dst);
	case RT_OP_CHANGE:
	case RT_OP_DELETE: {
		struct rtentry *rt = dest_route(a->rtb, dst, a->ifl_index);
		if (rt == nullptr)
			return ENOENT;
		struct rnh_t *nh = rt->rt_nh;
		if (nh == nullptr || nh->rnh_type != RNH_UNICAST || nh->rnh_output != in_st_output)
			return EINVAL;
		uint8_t old[4];
		memcpy(old, &reinterpret_cast<struct st_nh *>(nh)->media, 4);
		if (a->op == RT_OP_DELETE) {
			dest_drop(a->rtb, rt);
			st_ifvc_delete(ifl, be32dec(old));
			return 0;
		}
		uint8_t id[4];
		if (int e = gateway_id(a->gateway, id))
			return e;
		if (a->out != nullptr)
			*a->out = rt;
		if (memcmp(id, old, 4) == 0)
			return 0;
		if (int e = st_ifvc_add(ifl, nullptr, id, dst))
			return e;
		memcpy(&reinterpret_cast<struct st_nh *>(nh)->media, id, 4);
		st_ifvc_delete(ifl, be32dec(old));
		rnh_selective_change(nh, ifstate_all_clients_mask);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

// Every tunnel end of the unit goes, routes and circuits.
void dest_sweep(struct iff_t *iff)
{
	struct ifl_t *ifl = iff->iff_ifl;
	if (ifl == nullptr || (ifl->ifl_flags & IFL_F_P2P))
		return;
	struct rtb *rtb = rt_table_get(AF_INET_FAMILY, iff->iff_rtbid);
	while (struct ifvc_t *vc = ifvc_findnext(ifl, nullptr)) {
		struct rtentry *rt = rtb != nullptr ? dest_route(rtb, vc->ifvc_dst, ifl->ifl_index) : nullptr;
		if (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_UNICAST &&
		    rt->rt_nh->rnh_output == in_st_output)
			dest_drop(rtb, rt);
		st_ifvc_free(vc);
	}
}

// ---- Addresses. An interface route's next hop sends into the tunnel on
// a point-to-point unit; on a multipoint unit only tunnel ends do, and the
// route's own next hop rejects. A second address inside a subnet the unit
// already routes shares that route's next hop instead of a route of its
// own.

struct st_nh *st_nh_of(struct rnh_t *nh) { return reinterpret_cast<struct st_nh *>(nh); }

// Whether nh is an address next hop of this family (it has an owner).
bool st_addr_nh(const struct iff_t *iff, struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_iff == iff &&
	    (nh->rnh_output == in_st_output || nh->rnh_output == in_reject_nh_output) && st_nh_of(nh)->owner != nullptr;
}

// Another address of the family whose destination next hop is nh.
struct ifa_t *st_sharer(struct iff_t *iff, const struct rnh_t *nh, const struct ifa_t *skip)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e != skip && e->ifa_nh[IFA_NH_DEST] == nh)
			return e;
	return nullptr;
}

void st_drop_nh(struct rtb *rtb, struct rnh_t *nh)
{
	if (nh == nullptr)
		return;
	if (nh->rnh_rt != nullptr)
		in_nh_route_drop(rtb, nh);
	else
		tun_nh_release(nh);
}

// The address's own routes and next hops; its destination next hop only
// when no other address shares it (then the other takes it over).
void st_addr_undo(struct rtb *rtb, struct iff_t *iff, struct in_ifaddr *ia)
{
	struct ifa_t *ifa = &ia->ia_ifa;
	in_tun_local_undo(rtb, iff, ia);
	if (auto *d = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_DEST])) {
		if (struct ifa_t *other = st_sharer(iff, d, ifa)) {
			if (st_nh_of(d)->owner == ifa) {
				st_nh_of(d)->owner = other;
				rnh_selective_change(d, ifstate_all_clients_mask);
			}
		} else {
			st_drop_nh(rtb, d);
		}
	}
	for (int i = 0; i < 4; i++)
		ifa->ifa_nh[i] = nullptr;
}

int st_addr_add(struct iff_t *iff, struct rtb *rtb, const struct in_ifareq *r, struct ifa_op_arg *arg)
{
	const struct in_addrs *a = &r->a;
	struct ifl_t *ifl = iff->iff_ifl;
	const uint32_t index = ifl->ifl_index;
	const bool p2p = (ifl->ifl_flags & IFL_F_P2P) != 0;
	if (in_ifafind(iff, a->dst, a->dlen, a->local, a->llen) != nullptr)
		return EEXIST;
	struct rtentry *host = nullptr;      // a tunnel end at the local address: it goes
	struct ifa_t *cover_owner = nullptr;
	struct rnh_t *shared = nullptr;
	if (a->dlen == 32) {
		struct in_addr d;
		be32enc(&d.s_addr, a->dst);
		if (ip_rtfind(d, RTT_IF_DOWN << 4 | RTT_IF, index, 0, 0, rtb) != nullptr)
			return EADDRINUSE;
	} else if (a->llen != 0 && a->dlen != 0) {
		struct in_addr l;
		be32enc(&l.s_addr, a->local);
		struct rtentry *cover = ip_rtmatch(3, l, index, rtb);
		struct rnh_t *cnh = cover != nullptr ? cover->rt_nh : nullptr;
		if (cover != nullptr && cover->rt_plen == 32) {
			if (cnh == nullptr || cnh->rnh_type != RNH_UNICAST)
				return EADDRINUSE;
			host = cover;
			// a tunnel end serves the address of its covering route
			if (cnh->rnh_iff == iff && cnh->rnh_output == in_st_output && st_nh_of(cnh)->owner != nullptr) {
				cover_owner = st_nh_of(cnh)->owner;
				shared = static_cast<struct rnh_t *>(cover_owner->ifa_nh[IFA_NH_DEST]);
			}
		} else if (cover != nullptr && st_addr_nh(iff, cnh)) {
			shared = cnh;
			cover_owner = st_nh_of(cnh)->owner;
		}
		for (struct ifa_t *e = iff->iff_addrs; shared != nullptr && e != nullptr; e = e->ifa_next) {
			uint32_t x;
			if (e->ifa_nh[IFA_NH_DEST] == shared && in_ifa_local(e, &x) && x == a->local)
				return EADDRINUSE;
		}
		if (shared == nullptr)
			cover_owner = nullptr;
	}
	if (int e = in_chkaddrs(p2p ? IN_IFCLASS_P2P : IN_IFCLASS_BCAST, nullptr, r->plen, a, nullptr, nullptr))
		return e;
	struct in_ifaddr *ia = in_tun_ifa_alloc(iff, r);
	if (ia == nullptr)
		return ENOMEM;
	struct ifa_t *ifa = &ia->ia_ifa;
	int err = ENOMEM;
	uint8_t k[4];
	if (a->llen != 0) {
		struct rnh_t *local = nullptr;
		if ((err = in_nhlocal(a->local, iff, &local, ifa, 0)) != 0)
			goto undo;
		ifa->ifa_nh[IFA_NH_LOCAL] = local;
		err = ENOMEM;
	}
	if (shared != nullptr) {
		ifa->ifa_nh[IFA_NH_DEST] = shared;
		ifa->ifa_flags |= cover_owner->ifa_flags & IFAF_DOWN_ROUTE;
	} else if (a->dlen != 0) {
		struct rnh_t *nh = nullptr;
		if (tun_nh_alloc(sizeof(struct st_nh), ifa_addi_nhindex(IFA_NH_DEST), tun_nh_class(ifl), ifl, "in_st_nhalloc",
			&nh) != 0 || nh == nullptr)
			goto undo;
		nh->rnh_type = p2p ? RNH_UNICAST : IN_NH_REJECT;
		nh->rnh_output = p2p ? in_st_output : in_reject_nh_output;
		nh->rnh_iff = iff;
		nh->rnh_af = AF_INET_FAMILY;
		st_nh_addr(st_nh_of(nh), a->dst);
		st_nh_of(nh)->owner = ifa;
		if (rnh_attach(nh) != 0) {
			rnh_free(nh);
			goto undo;
		}
		ifa->ifa_nh[IFA_NH_DEST] = nh;
		be32enc(k, a->dst);
		if ((nh->rnh_rt = rt_add(rtb, a->dlen, k, 0, in_tun_dest_type(iff), index, 0, nh, nullptr)) == nullptr)
			goto undo;
	}
	if (host != nullptr) {
		// the tunnel end at the address goes, its circuit with it
		struct rnh_t *hnh = host->rt_nh;
		const bool ours = hnh != nullptr && hnh->rnh_output == in_st_output && hnh->rnh_iff == iff;
		const uint32_t id = ours ? be32dec(&st_nh_of(hnh)->media) : 0;
		dest_drop(rtb, host);
		if (ours && ifvc_get(ifl, id) != nullptr)
			st_ifvc_delete(ifl, id);
	}
	if (in_tun_ifa_finish(rtb, iff, ia, a, arg) == 0)
		return 0;
undo:
	st_addr_undo(rtb, iff, ia);
	free(ia, M_IFADDR);
	return err;
}

// Addresses with their interface routes; an address that goes takes the
// unit's tunnel ends with it.
int in_st_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	if (iff == nullptr)
		return EINVAL;
	struct rtb *rtb = rt_table_get(AF_INET_FAMILY, iff->iff_rtbid);
	struct in_ifareq r;
	if (int e = in_ifareq_decode(varg, op, &r))
		return e;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	if (rtb == nullptr)
		return EINVAL;
	switch (op) {
	case IFR_ADD:
		return st_addr_add(iff, rtb, &r, arg);
	case IFR_CHANGE:
	case IFR_DELETE: {
		struct ifa_t *ifa = in_ifafind(iff, r.a.dst, r.a.dlen, r.a.local, r.a.llen);
		if (ifa == nullptr)
			return ENOENT;
		if (op == IFR_CHANGE) {
			in_tun_ifa_change(iff, &r, ifa);
			arg->result = ifa;
			return 0;
		}
		dest_sweep(iff);
		(void)in_ifadelete(iff, ifa);
		st_addr_undo(rtb, iff, ifatoia(ifa));
		free(ifatoia(ifa), M_IFADDR);
		return 0;
	}
	case IFR_GET:
	case IFR_GETNEXT:
		return in_ifareq_lookup(iff, &r, arg);
	default:
		return EOPNOTSUPP;
	}
}

constinit const struct iff_procs_t in_st_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in_st_nhrequest }, { IFFP_RTREQUEST, in_st_rtrequest }, { IFFP_MOUTPUT, in_st_moutput },
	{ IFFP_IFAREQUEST, in_st_ifarequest }, { IFFP_NHFREE, in_st_nhfree }, { IFFP_GETREWRITE, in_st_getrewrite },
	{ IFFP_IFCHANGE, in_st_ifchange },
});
// inet6's slots: inet's routines, which tell the families apart by their
// number.
int in6_st_nhrequest(struct iff_t *iff, void *args, uint32_t v) { return in_st_nhrequest(iff, args, v); }
int in6_st_moutput(struct iff_t *iff, void *args, uint32_t v) { return in_st_moutput(iff, args, v); }
int in6_st_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return in_st_nhfree(iff, nh, v); }
int in6_st_ifchange(struct iff_t *iff, void *args, uint32_t v) { return in_st_ifchange(iff, args, v); }

constinit const struct iff_procs_t in6_st_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in6_st_nhrequest }, { IFFP_MOUTPUT, in6_st_moutput }, { IFFP_IFAREQUEST, in6_st_ifarequest },
	{ IFFP_NHFREE, in6_st_nhfree }, { IFFP_GETREWRITE, in6_st_getrewrite }, { IFFP_IFCHANGE, in6_st_ifchange },
});

uint32_t st_add_mtu(struct ifl_t *ifl, const struct iff_req *r) { return r->mtu != 0 ? r->mtu : unit_mtu(ifl); }

const struct in_tun_family_kind st_kind = { &in_st_procs, &in6_st_procs, st_add_mtu, true };

} // namespace

int in_st_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	// the family's tunnel ends go before it does
	if (op == IFR_DELETE && iff != nullptr)
		dest_sweep(iff);
	return in_tun_family_config(&st_kind, ifl, iff, op, varg, AF_INET_FAMILY);
}

int in6_st_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return in_tun_family_config(&st_kind, ifl, iff, op, varg, AF_INET6_NUM);
}
