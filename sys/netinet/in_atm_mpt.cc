// The inet family of multipoint ATM units: each remote host is a /32 route
// whose next hop owns the host's circuit, opened on the port with the
// route and closed with it; the subnet's own route rejects, so a host
// without a circuit of its own is unreachable.
#include <initializer_list>

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_atm.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

int in_bmcast_output(struct rnh_t *nh, void *m, int flags);

namespace {

constexpr uint32_t SDL_HDR = 12;
constexpr uint32_t SDL_STORE_MAX = 200;   // the stored link-level address of an inet host
// an inet6 host's: any request whose length, grown by the replication
// records, still fits the address's 8-bit length
constexpr uint32_t SDL_STORE_MAX6 = 255;
constexpr uint32_t REPL_ROOM = 24;        // three replication records
constexpr uint32_t VC_ALEN_MIN = 4, VC_ALEN_MAX = 4 + VPCI_INFO_LEN;
constexpr uint32_t NH_KF_HOST = 0x1;
constexpr uint32_t NO_MCAST = 0x40;

// A host's next hop: the family's multipoint list, the host's socket
// address followed by the link-level address it was added with, and the
// cookie of its circuit. An inet host's socket address length covers the
// stored address; an inet6 one's stays 28.
constexpr uint32_t SIN_LEN = 16, SIN6_LEN = 28;
struct atmnh {
	struct rnh_t common;
	struct atmnh *mp_next;
	struct atmnh **mp_prevp;
	uint8_t addr[SIN6_LEN + SDL_STORE_MAX6];
	uint32_t vc_key;
	struct ifl_t *unit;
};

int mpt_output(struct rnh_t *nh, void *mp, int flags);

struct atmnh *atmnh_of(struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_output == mpt_output ? reinterpret_cast<struct atmnh *>(nh) : nullptr;
}

struct atmnh *&mp_head(struct iff_t *iff) { return reinterpret_cast<struct atmnh *&>(iff->iff_media); }

bool v6_nh(const struct atmnh *nh) { return nh->addr[1] == AF_INET6_FAMILY; }

uint32_t sa_len(const struct atmnh *nh) { return v6_nh(nh) ? SIN6_LEN : SIN_LEN; }

uint8_t *stored_sdl(struct atmnh *nh) { return nh->addr + sa_len(nh); }

// The host's address bytes (4 or 16).
const uint8_t *host_bytes(const struct atmnh *nh) { return nh->addr + (v6_nh(nh) ? 8 : 4); }

// Whether the first plen bits of two addresses agree.
bool in_subnet(const uint8_t *host, const uint8_t *net, uint16_t plen)
{
	const uint32_t whole = plen / 8u, rest = plen % 8u;
	if (memcmp(host, net, whole) != 0)
		return false;
	const uint8_t mask = (uint8_t)(0xff00u >> rest);
	return rest == 0 || ((host[whole] ^ net[whole]) & mask) == 0;
}

uint32_t host_of(const struct atmnh *nh) { return v6_nh(nh) ? 0 : be32dec(nh->addr + 4); }

// The link-level address of a request: its circuit's VPCI (network
// order) and parameters (zero-filled past what it carries).
struct vc_addr {
	const uint8_t *sdl;
	uint32_t len, alen, slen;
	uint32_t vpci;
	bool has_info;
	vpci_info info;
};

int vc_addr_parse(const uint8_t *sdl, bool rep, struct vc_addr *v)
{
	if (sdl == nullptr || sdl[1] != 18 || sdl[0] <= 13)
		return EDESTADDRREQ;
	v->sdl = sdl;
	v->len = sdl[0];
	const uint32_t nlen = sdl[9];
	v->alen = sdl[10];
	v->slen = sdl[11];
	if (SDL_HDR + nlen + v->alen + v->slen > v->len || v->alen < VC_ALEN_MIN || v->alen > VC_ALEN_MAX)
		return EINVAL;
	if (rep && v->slen != 8 && v->slen != 24)
		return EINVAL;
	const uint8_t *a = sdl + SDL_HDR + nlen;
	memcpy(&v->vpci, a, 4);
	memset(&v->info, 0, sizeof v->info);
	v->has_info = v->alen > 4;
	if (v->has_info)
		memcpy(&v->info, a + 4, v->alen - 4);
	return 0;
}

// A replication record (8 bytes, most significant byte first): the
// circuit's 16-bit cookie, whether the value is valid, the value.
struct repl_rec {
	uint16_t cookie;
	uint16_t valid;
	uint32_t value;
};

uint8_t *repl_at(uint8_t *sdl) { return sdl + SDL_HDR + sdl[9] + sdl[10]; }

struct repl_rec repl_read(const struct vc_addr *v)
{
	const uint8_t *r = v->sdl + SDL_HDR + v->sdl[9] + v->alen;
	return { be16dec(r), be16dec(r + 2), be32dec(r + 4) };
}

struct vpci_node *node_of(const struct atmnh *nh)
{
	return nh->unit != nullptr ? vpci_node_from_vpci_tree(nh->unit, nh->vc_key) : nullptr;
}

int mpt_output(struct rnh_t *c, void *mp, int flags)
{
	auto *m = static_cast<struct mbuf *>(mp);
	struct atmnh *nh = atmnh_of(c);
	struct vpci_node *vc = nh != nullptr ? node_of(nh) : nullptr;
	if (vc == nullptr || c->rnh_iff == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	return in_atm_send(c, vc, m, flags);
}

void mp_link(struct iff_t *iff, struct atmnh *nh)
{
	nh->mp_next = mp_head(iff);
	if (nh->mp_next != nullptr)
		nh->mp_next->mp_prevp = &nh->mp_next;
	nh->mp_prevp = &mp_head(iff);
	mp_head(iff) = nh;
}

void mp_unlink(struct atmnh *nh)
{
	if (nh->mp_prevp == nullptr)
		return;
	*nh->mp_prevp = nh->mp_next;
	if (nh->mp_next != nullptr)
		nh->mp_next->mp_prevp = nh->mp_prevp;
	nh->mp_next = nullptr;
	nh->mp_prevp = nullptr;
}

int vc_ctl(struct ifl_t *ifl, uint32_t cookie, int code)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	const struct atm_drv_ops *o = ifd != nullptr && ifd->ifd_atm != nullptr ? ifd->ifd_atm->ops : nullptr;
	if (o == nullptr || o->aifd_vc_ctl == nullptr)
		return 0;
	return o->aifd_vc_ctl(ifl, ifd, 0, &cookie, nullptr, 0, code);
}

void vc_close(struct atmnh *nh)
{
	if (nh->unit == nullptr || nh->vc_key == 0)
		return;
	if (struct vpci_node *vc = node_of(nh); vc != nullptr && vc->vn_nh == nh)
		vc->vn_nh = nullptr;
	(void)vc_ctl(nh->unit, nh->vc_key, ATM_VC_CTL_CLOSE);
	atm_vpci_delete(nh->unit, nh->vc_key);
	nh->vc_key = 0;
}

// The host's circuit: opened, told its far end and its path's state, and
// owned by the next hop.
int vc_open(struct atmnh *nh, const struct vc_addr *v, bool rep)
{
	struct ifl_t *ifl = nh->unit;
	const uint32_t vpci = be32toh_k(v->vpci);
	// a second host on a circuit the unit already has would only share it
	for (struct ifvc_t *c = ifvc_findnext(ifl, nullptr); c != nullptr; c = ifvc_findnext(ifl, c))
		if (c->ifvc_vcdlci == vpci)
			return EEXIST;
	struct vpci_node *vc = nullptr;
	// a replica takes the master's cookie
	uint32_t cookie = rep ? repl_read(v).cookie : 0;
	if (int e = atm_vpci_add(ifl, &vc, v->vpci, &cookie, v->has_info ? &v->info : nullptr))
		return e;
	nh->vc_key = cookie;
	if (vc != nullptr) {
		vc->dn_vc.ifvc_dst = host_of(nh);
		ifvc_attached(&vc->dn_vc);
		atm_set_ifvc_state(ifl->ifl_dev, atm_vpi(vpci), vc, vpci);
	}
	if (int e = vc_ctl(ifl, cookie, ATM_VC_CTL_OPEN)) {
		atm_vpci_delete(ifl, cookie);
		nh->vc_key = 0;
		return e;
	}
	if (vc != nullptr)
		vc->vn_nh = nh;
	return 0;
}

// A replica gives the port the master's replication value of the circuit.
void repl_set(struct atmnh *nh, const struct vc_addr *v, bool rep)
{
	struct ifl_t *ifl = nh->unit;
	struct ifd_t *ifd = ifl->ifl_dev;
	const struct atm_drv_ops *o = ifd != nullptr && ifd->ifd_atm != nullptr ? ifd->ifd_atm->ops : nullptr;
	struct vpci_node *vc = node_of(nh);
	if (!rep || o == nullptr || o->aifd_mpt_repl_set == nullptr || vc == nullptr)
		return;
	const struct repl_rec r = repl_read(v);
	if (r.valid != 0)
		(void)o->aifd_mpt_repl_set(ifl, r.value, vc);
}

// The stored link-level address: the request's, with room for the
// replication records on a master.
int store_sdl(struct atmnh *nh, const struct vc_addr *v, bool rep, bool grow)
{
	const uint32_t len = v->len + (grow && !rep ? REPL_ROOM : 0);
	const uint32_t max = v6_nh(nh) ? SDL_STORE_MAX6 : SDL_STORE_MAX;
	if (len > max || v->slen + (len - v->len) > 255) {
		log(LOG_ERR, "%s sdl_len (%u) too big, maximum %zu", v6_nh(nh) ? "in6_atm_rtrequest" : "in_atm_rtrequest",
		    len, (size_t)max);
		return E2BIG;
	}
	uint8_t *s = stored_sdl(nh);
	memset(s, 0, max);
	memcpy(s, v->sdl, v->len);
	if (len != v->len) {
		s[0] = (uint8_t)len;
		s[11] = (uint8_t)(s[11] + REPL_ROOM);
	}
	if (!v6_nh(nh))
		nh->addr[0] = (uint8_t)(SIN_LEN + s[0]);
	return 0;
}

struct atmnh *nhalloc(struct iff_t *iff, uint8_t type, const uint8_t *host, uint32_t index)
{
	auto *nh = reinterpret_cast<struct atmnh *>(rnh_alloc2(sizeof(struct atmnh), index, in_nh_scope(iff, 0)));
	if (nh == nullptr)
		return nullptr;
	struct rnh_t *c = &nh->common;
	c->rnh_type = type;
	c->rnh_output = mpt_output;
	c->rnh_iff = iff;
	c->rnh_af = iff->iff_af;
	c->rnh_rtb_index = iff->iff_rtbid;
	c->rnh_ifl_index = iff->iff_ifl->ifl_index;
	c->rnh_kflags |= NH_KF_HOST;
	if (iff->iff_af == AF_INET6_FAMILY) {
		nh->addr[0] = SIN6_LEN;
		nh->addr[1] = AF_INET6_FAMILY;
		memcpy(nh->addr + 8, host, 16);
	} else {
		nh->addr[0] = SIN_LEN;
		nh->addr[1] = AF_INET_FAMILY;
		memcpy(nh->addr + 4, host, 4);
	}
	c->rnh_addr = nh->addr;
	nh->unit = iff->iff_ifl;
	return nh;
}

void nh_release(struct rtb *rtb, struct atmnh *nh)
{
	mp_unlink(nh);
	vc_close(nh);
	in_nh_route_drop(rtb, &nh->common);
}

bool v6_rtb(const struct rtb *rtb) { return rtb->rtb_af == AF_INET6_FAMILY; }

struct rtentry *host_route(struct rtb *rtb, const uint8_t *host, uint32_t ifl_index)
{
	if (v6_rtb(rtb)) {
		struct in6_addr d;
		memcpy(&d, host, 16);
		return ip6_rtfind(&d, 0xC9, ifl_index, 0, 0, rtb);
	}
	struct in_addr d;
	memcpy(&d, host, 4);
	return ip_rtfind(d, 0xC9, ifl_index, 0, 0, rtb);
}

struct rtentry *cover_of(struct rtb *rtb, const uint8_t *host, uint32_t ifl_index)
{
	if (v6_rtb(rtb)) {
		struct in6_addr d;
		memcpy(&d, host, 16);
		return ip6_rtmatch(IP6_MATCH_IF, &d, ifl_index, rtb);
	}
	struct in_addr d;
	memcpy(&d, host, 4);
	return ip_rtmatch(3, d, ifl_index, rtb);
}

bool local_is(const struct ifa_t *e, const uint8_t *host, bool v6)
{
	if (v6)
		return e->ifa_nh[IFA_NH_LOCAL] != nullptr && memcmp(ifatoia6(e)->ia6_addr.s6_addr, host, 16) == 0;
	uint32_t l;
	return in_ifa_local(e, &l) && l == be32dec(host);
}

bool route_type_ok(const struct rt_iff_route_args *a, bool rep)
{
	if (!rep)
		return a->nh_type == RNH_UNICAST && a->type == RTT_IFDEST;
	return (a->nh_type == RNH_DISCARD || a->nh_type == RNH_UNICAST) &&
	    (a->type == RTT_IFDEST || a->type == RTT_IFDEST_DOWN);
}

int host_add(struct iff_t *iff, const struct rt_iff_route_args *a, bool rep)
{
	struct ifl_t *ifl = iff->iff_ifl;
	const bool v6 = v6_rtb(a->rtb);
	struct rtentry *cover = cover_of(a->rtb, a->prefix, a->ifl_index);
	if (cover == nullptr)
		return ENOENT;
	if (cover->rt_plen == a->plen)
		return EEXIST;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e->ifa_nh[IFA_NH_DEST] == cover->rt_nh && local_is(e, a->prefix, v6))
			return EEXIST;
	struct vc_addr v;
	if (int e = vc_addr_parse(a->gateway, rep, &v))
		return e;
	const uint32_t dev_mtu = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
	// the encapsulation's part of the rewrite (the circuit's header is the
	// port's, outside the family MTU)
	int pad = 0;
	if (aifd_rw_query(ifl->ifl_dev, ifl, nullptr, nullptr, ATM_RWQ_PAD, &pad) == ATM_RWQ_NONE || pad < 0)
		pad = 0;
	const uint32_t rwl = atm_rewrite_len(ifl, v6), vch = (uint32_t)aifd_rw_len(ifl->ifl_dev) + (uint32_t)pad;
	if (dev_mtu < iff->iff_mtu + (rwl > vch ? rwl - vch : 0)) {
		log(LOG_DEBUG, "%s: E2BIG (%s) MTU: ifd=%diff=(%d + %d - %d)\n", v6 ? "in6_atm_rtrequest" : "in_atm_rtrequest",
		    ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "", (int)dev_mtu, (int)iff->iff_mtu, (int)rwl,
		    (int)vch);
		return E2BIG;
	}
	// a port that cannot carry an inet host's packets itself discards
	// them; an inet6 host's next hop is always unicast
	const uint8_t type = v6 || aifd_has_cap(ifl->ifl_dev, 2) == 0 ? RNH_UNICAST : RNH_DISCARD;
	struct atmnh *nh = nhalloc(iff, type, a->prefix, rep ? a->index : 0);
	if (nh == nullptr)
		return ENOMEM;
	int err = store_sdl(nh, &v, rep, true);
	if (err == 0 && rnh_attach(&nh->common) != 0)
		err = ENOMEM;
	if (err != 0) {
		rnh_free(&nh->common);
		return err;
	}
	if ((err = vc_open(nh, &v, rep)) != 0) {
		rnh_detach(&nh->common);
		return err;
	}
	const bool alt = cover->rt_nh != nullptr && cover->rt_nh->rnh_rt == cover &&
	    [&] {
		    for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
			    if (e->ifa_nh[IFA_NH_DEST] == cover->rt_nh)
				    return (e->ifa_flags & IFAF_SUBNET_ALT) != 0;
		    return false;
	    }();
	struct rtentry *rt = rt_add(a->rtb, a->plen, a->prefix, 0, alt ? RTT_IFDEST_DOWN : RTT_IFDEST, a->ifl_index, 0,
	    &nh->common, nullptr);
	if (rt == nullptr) {
		vc_close(nh);
		rnh_detach(&nh->common);
		return ENOMEM;
	}
	nh->common.rnh_rt = rt;
	mp_link(iff, nh);
	repl_set(nh, &v, rep);
	if (a->out != nullptr)
		*a->out = rt;
	return 0;
}

// A new circuit or a new type of service moves the host to a circuit
// opened anew; other parameters change on the circuit it has.
int host_change(struct iff_t *iff, const struct rt_iff_route_args *a, bool rep, struct atmnh *nh)
{
	struct vc_addr v;
	if (int e = vc_addr_parse(a->gateway, rep, &v))
		return e;
	uint32_t old_vpci;
	const uint8_t *old = stored_sdl(nh);
	memcpy(&old_vpci, old + SDL_HDR + old[9], 4);
	struct vpci_node *vc = node_of(nh);
	if (vc == nullptr)
		return EINVAL;
	// the shaping type is the circuit's type of service
	const uint8_t old_tos = vc->dn_info != nullptr ? vc->dn_info->shape.tos : 0;
	const uint8_t new_tos = v.has_info ? v.info.shape.tos : old_tos;
	if (old_vpci != v.vpci || old_tos != new_tos) {
		vc_close(nh);
		if (int e = store_sdl(nh, &v, rep, false))
			return e;
		if (int e = vc_open(nh, &v, rep))
			return e;
	} else if (v.has_info) {
		if (int e = atm_vpci_info_change(nh->unit, nh->vc_key, v.vpci, &v.info))
			return e;
		uint8_t *s = stored_sdl(nh);
		const uint32_t at = SDL_HDR + s[9] + 4;
		const uint32_t n = v.alen - 4;
		if (at + n <= SDL_STORE_MAX)
			memcpy(s + at, &v.info, n);
	}
	(void)rnh_selective_change(&nh->common, ifstate_all_clients_mask);
	repl_set(nh, &v, rep);
	if (a->out != nullptr)
		*a->out = nh->common.rnh_rt;
	(void)iff;
	return 0;
}

} // namespace

struct vpci_node *in_atm_mpt_vc(const struct rnh_t *c)
{
	struct atmnh *nh = atmnh_of(const_cast<struct rnh_t *>(c));
	return nh != nullptr ? node_of(nh) : nullptr;
}

int in_atm_mpt_getrepl(struct iff_t *iff, struct iff_rewrite_args *a)
{
	struct atmnh *nh = atmnh_of(const_cast<struct rnh_t *>(a->nh));
	if (nh == nullptr || (nh->common.rnh_type != RNH_UNICAST && nh->common.rnh_type != RNH_DISCARD))
		return 0;
	uint8_t *sdl = stored_sdl(nh);
	const uint32_t len = sdl[0];
	if (a->buf == nullptr)
		return (int)len;
	if (len > a->cap)
		return 0;
	// record 0: this circuit's; a master's stored address has room for it
	uint8_t *r = repl_at(sdl);
	if (sdl[11] >= 8 && r + 8 <= sdl + len) {
		struct ifd_t *ifd = nh->unit != nullptr ? nh->unit->ifl_dev : nullptr;
		uint8_t rec[8] = {};
		const int cookie = aifd_rw_fixup(ifd, nh->unit, 0, &nh->vc_key, ATM_RWF_REPL_COOKIE, rec);
		be16enc(r, (uint16_t)cookie);
		uint16_t valid = 0;
		uint32_t value = 0;
		if (aifd_has_cap(ifd, 2) != 0) {
			valid = nh->common.rnh_type == RNH_UNICAST ? 1 : 0;
			uint8_t rw[64];
			struct iff_rewrite_args g = { a->nh, rw, sizeof rw };
			if (in_atm_getrewrite(iff, &g, 0) >= 4)
				value = be32dec(rw);
		}
		be16enc(r + 2, valid);
		be32enc(r + 4, value);
	}
	sdl[2] = 18;
	memcpy(a->buf, sdl, len);
	return (int)len;
}

int in_atm_rtrequest(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_route_args *>(args);
	if (a == nullptr || a->rtb == nullptr || a->prefix == nullptr)
		return EINVAL;
	const bool rep = if_platform()->is_rep != 0;
	const bool v6 = v6_rtb(a->rtb);
	if (a->plen != (v6 ? 128 : 32) || !route_type_ok(a, rep))
		return EINVAL;
	struct iff_t *iff = iff_get_by_index(v6 ? AF_INET6_FAMILY : AF_INET_FAMILY, a->ifl_index);
	// only an ATM family on a port's unit keeps hosts
	if (iff == nullptr || iff->iff_ifl == nullptr ||
	    iffp_slot(iff, IFFP_RTREQUEST) != (v6 ? in6_atm_rtrequest : in_atm_rtrequest))
		return ENOENT;
	if ((iff->iff_ifl->ifl_flags & ATM_IFL_P2P) || iff->iff_ifl->ifl_dev == nullptr ||
	    iff->iff_ifl->ifl_dev->ifd_atm == nullptr)
		return EOPNOTSUPP;
	switch (a->op) {
	case RT_OP_ADD:
		return host_add(iff, a, rep);
	case RT_OP_CHANGE:
	case RT_OP_DELETE: {
		struct rtentry *rt = host_route(a->rtb, a->prefix, a->ifl_index);
		if (rt == nullptr)
			return ENOENT;
		struct atmnh *nh = atmnh_of(rt->rt_nh);
		if (nh == nullptr || (a->op == RT_OP_DELETE && nh->common.rnh_type != RNH_UNICAST))
			return EINVAL;
		if (a->op == RT_OP_CHANGE)
			return host_change(iff, a, rep, nh);
		nh_release(a->rtb, nh);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

void in_atm_rtdelete(struct ifl_t *, struct rtentry *rt)
{
	struct atmnh *nh = rt != nullptr ? atmnh_of(rt->rt_nh) : nullptr;
	if (nh == nullptr || nh->common.rnh_iff == nullptr)
		return;
	nh_release(in_atm_table(nh->common.rnh_iff), nh);
}

void in_atm_mpt_flush(struct iff_t *iff)
{
	if (iff->iff_ifl == nullptr || (iff->iff_ifl->ifl_flags & ATM_IFL_P2P))
		return;
	while (struct atmnh *nh = mp_head(iff))
		in_atm_rtdelete(iff->iff_ifl, nh->common.rnh_rt);
	iff->iff_media = nullptr;
}

void in_atm_mpt_subnet_gone(struct iff_t *iff, struct rtb *rtb, const uint8_t *prefix, uint16_t plen)
{
	for (struct atmnh *nh = mp_head(iff), *next; nh != nullptr; nh = next) {
		next = nh->mp_next;
		if (in_subnet(host_bytes(nh), prefix, plen))
			nh_release(rtb, nh);
	}
}

namespace {

// ---- Addresses of a multipoint unit: the subnet's route rejects; a
// broadcast address given makes the broadcast and network routes.

struct rnh_t *special(struct rtb *rtb, struct iff_t *iff, uint8_t type, uint32_t addr, int slot, uint8_t rt_type,
    uint16_t plen)
{
	rnh_output_t out = type == IN_NH_REJECT ? in_reject_nh_output
	    : type == IN_NH_RECV		    ? in_recv_nh_output
						    : in_bmcast_output;
	uint8_t k[4];
	be32enc(k, addr);
	struct atmnh *nh = nhalloc(iff, type, k, ifa_addi_nhindex(slot));
	if (nh == nullptr)
		return nullptr;
	struct rnh_t *c = &nh->common;
	c->rnh_output = out;
	c->rnh_kflags = 0;
	c->rnh_rtb_index = rtb->rtb_id;
	if (rnh_attach(c) != 0) {
		rnh_free(c);
		return nullptr;
	}
	c->rnh_rt = rt_add(rtb, plen, k, 0, rt_type, iff->iff_ifl->ifl_index, 0, c, nullptr);
	if (c->rnh_rt == nullptr) {
		in_nh_route_drop(rtb, c);
		return nullptr;
	}
	return c;
}


void addr_undo(struct rtb *rtb, struct iff_t *iff, struct in_ifaddr *ia)
{
	struct ifa_t *ifa = &ia->ia_ifa;
	in_tun_local_undo(rtb, iff, ia);
	for (int s : { IFA_NH_NET, IFA_NH_BCAST, IFA_NH_DEST })
		in_nh_route_drop(rtb, static_cast<struct rnh_t *>(ifa->ifa_nh[s]));
	for (int s = 0; s < 4; s++)
		ifa->ifa_nh[s] = nullptr;
}

int addr_add(struct iff_t *iff, struct rtb *rtb, const struct in_ifareq *r, struct ifa_op_arg *arg)
{
	const struct in_addrs *a = &r->a;
	const uint32_t index = iff->iff_ifl->ifl_index;
	if (in_ifafind(iff, a->dst, a->dlen, a->local, a->llen) != nullptr)
		return EEXIST;
	uint8_t key[4];
	be32enc(key, a->dst);
	if (a->dlen != 0 && in_tun_dest_routed(rtb, a->dlen, key, index))
		return EADDRINUSE;
	if (a->llen != 0) {
		struct in_addr l;
		be32enc(&l, a->local);
		if (struct rtentry *rt = ip_rtfind(l, 0xA7, index, 0, 0, rtb); rt != nullptr && rt->rt_plen == 32)
			return EADDRINUSE;
	}
	uint32_t bcast = 0, net = 0;
	if (int e = in_chkaddrs(IN_IFCLASS_BCAST, nullptr, r->plen, a, &bcast, &net))
		return e;
	struct in_ifaddr *ia = in_tun_ifa_alloc(iff, r);
	if (ia == nullptr)
		return ENOMEM;
	struct ifa_t *ifa = &ia->ia_ifa;
	int err = ENOMEM;
	if (a->dlen != 0) {
		if ((ifa->ifa_nh[IFA_NH_DEST] = special(rtb, iff, IN_NH_REJECT, a->dst, IFA_NH_DEST, RTT_IF, a->dlen)) ==
		    nullptr)
			goto undo;
		if (a->blen != 0) {
			const uint8_t bt = (iff->iff_ifl->ifl_flags & NO_MCAST) ? IN_NH_RECV : IN_NH_BCAST;
			if ((ifa->ifa_nh[IFA_NH_BCAST] = special(rtb, iff, bt, bcast, IFA_NH_BCAST, RTT_IFDEST, 32)) ==
				nullptr ||
			    (ifa->ifa_nh[IFA_NH_NET] = special(rtb, iff, IN_NH_RECV, net, IFA_NH_NET, RTT_IFDEST, 32)) ==
				nullptr)
				goto undo;
		}
	}
	if (a->llen != 0) {
		struct rnh_t *local = nullptr;
		if ((err = in_nhlocal(a->local, iff, &local, ifa, 0)) != 0)
			goto undo;
		ifa->ifa_nh[IFA_NH_LOCAL] = local;
		err = ENOMEM;
	}
	if (in_tun_ifa_finish(rtb, iff, ia, a, arg) == 0)
		return 0;
undo:
	addr_undo(rtb, iff, ia);
	free(ia, M_IFADDR);
	return err;
}

// The last address of a subnet takes its hosts, with their circuits.
void addr_delete(struct iff_t *iff, struct rtb *rtb, struct ifa_t *ifa)
{
	(void)in_ifadelete(iff, ifa);
	struct in_ifaddr *ia = ifatoia(ifa);
	if (auto *d = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]); d != nullptr && d->rnh_rt != nullptr)
		in_atm_mpt_subnet_gone(iff, rtb, d->rnh_addr + 4, d->rnh_rt->rt_plen);
	addr_undo(rtb, iff, ia);
	free(ia, M_IFADDR);
}

} // namespace

int in_atm_mpt_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	struct in_ifareq r;
	if (int e = in_ifareq_decode(varg, op, &r))
		return e;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	struct rtb *rtb = in_atm_table(iff);
	if (rtb == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr)
		return EINVAL;
	struct ifa_t *ifa = op == IFR_ADD || op == IFR_CHANGE || op == IFR_DELETE
	    ? in_ifafind(iff, r.a.dst, r.a.dlen, r.a.local, r.a.llen)
	    : nullptr;
	switch (op) {
	case IFR_ADD:
		return addr_add(iff, rtb, &r, arg);
	case IFR_CHANGE:
		if (ifa == nullptr)
			return ENOENT;
		in_tun_ifa_change(iff, &r, ifa);
		arg->result = ifa;
		return 0;
	case IFR_DELETE:
		if (ifa == nullptr)
			return EINVAL;
		addr_delete(iff, rtb, ifa);
		return 0;
	case IFR_GET:
	case IFR_GETNEXT:
		return in_ifareq_lookup(iff, &r, arg);
	default:
		return EOPNOTSUPP;
	}
}
