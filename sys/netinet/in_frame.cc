// The inet and inet6 families of Frame Relay units: the link header of the
// unit's DLCI (the family rewrite), the one next hop every route out of a
// point-to-point unit shares, its rewrite and replication forms, the
// family MTU under the device's, the families' addresses and the peers of
// multipoint units, host routes that each take their DLCI on the device.
#include "sys/net/if/if_family.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_xt.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/in_tag6.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet/in_dfw.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include <initializer_list>
#include "sys/systm.h"

int in_bmcast_output(struct rnh_t *nh, void *m, int flags);

// A Frame Relay next hop: the common part, its address, its rewrite, the
// address record whose subnet it serves and, for a multipoint peer, the
// family's list of peers.
struct fr_nh {
	struct rnh_t common;
	uint8_t addr[28];
	struct fr_rewrite rw;
	struct ifa_t *owner;
	struct fr_nh *next_peer;
};

namespace {

// The device's multipoint hook, when it has one: the engines learn a
// peer's DLCI as a multipoint circuit.
int mpt_hook(struct ifl_t *ifl, uint32_t key, int op)
{
	struct fr_ifd *fr = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_fr : nullptr;
	return fr != nullptr && fr->mpt_hook != nullptr ? fr->mpt_hook(ifl, key, op) : 0;
}

constexpr uint8_t NLPID_IP = 0xCC, NLPID_IP6 = 0x8E, NLPID_PPP = 0xCF;
constexpr uint16_t PPP_IP = 0x0021, PPP_IP6 = 0x0057;
constexpr uint16_t ETYPE_IP = 0x0800, ETYPE_IP6 = 0x86DD;
constexpr uint8_t ENCAPS_CISCO = 70;
constexpr uint32_t NO_MCAST = 0x40;
constexpr uint16_t NH_F_REWRITE = 0x1;
constexpr uint32_t NH_KF_SINGLE = 0x8;
constexpr uint32_t REPL_BUF_LEN = 76;
constexpr uint8_t SDL_TYPE_FR = 0x20;
constexpr uint64_t IFF_F_DOWN = 0x4, IFF_F_EXPLICIT_MTU = 0x800;

uint8_t inframe_repl_buf[REPL_BUF_LEN], in6frame_repl_buf[REPL_BUF_LEN];

struct fr_ifl *unit_of(const struct iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr ? reinterpret_cast<struct fr_ifl *>(iff->iff_ifl) : nullptr;
}

struct fr_iff *media_of(const struct iff_t *iff)
{
	return iff != nullptr ? static_cast<struct fr_iff *>(iff->iff_media) : nullptr;
}

bool v6_of(const struct iff_t *iff) { return iff->iff_af == AF_INET6_FAMILY; }

uint32_t dev_mtu(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0; }

uint32_t rewrite_key(const struct fr_rewrite *rw) { return fr_dlci_key(rw->header, rw->len < 4 ? rw->len : 4); }

// ---- Output

constexpr uint32_t IFD_F_NOBUFS = 0x200;
constexpr uint32_t IF_F_DOWN_MASK = 0x3;
constexpr uint32_t M_LINK_HDR_DONE = 0x400;   // the packet carries its link header

// The checks every output starts with: 0, or the errno after m is freed.
int drop_checks(struct ifl_t *ifl, struct mbuf *m)
{
	struct ifd_t *dev = ifl != nullptr ? ifl->ifl_dev : nullptr;
	int e = 0;
	if (dev == nullptr || dev->ifd_output == nullptr) {
		e = ENETDOWN;
	} else if (dev->ifd_flags & IFD_F_NOBUFS) {
		if (dev->ifd_fr != nullptr)
			dev->ifd_fr->odrops++;
		e = ENOBUFS;
	} else if ((dev->ifd_flags & (IF_F_DOWN_MASK | 0x8)) || (ifl->ifl_flags & IF_F_DOWN_MASK)) {
		e = ENETDOWN;
	}
	if (e != 0)
		m_freem(m);
	return e;
}

int device_out(void *arg, struct mbuf *m)
{
	auto *ifl = static_cast<struct ifl_t *>(arg);
	return ifl->ifl_dev->ifd_output(ifl->ifl_dev, m);
}

// The tail of every output: fragments above the MTU, else the header in
// front; the device sends; a sent frame is counted on the unit and key.
int fr_send(struct iff_t *iff, struct mbuf *m, int feat_flags, int frag_flags, const uint8_t *hdr, int hdrlen,
    uint32_t key)
{
	struct ifl_t *ifl = iff->iff_ifl;
	struct ifd_t *dev = ifl->ifl_dev;
	const bool v6 = v6_of(iff);
	if (!v6) {
		uint8_t consumed = 0;
		if (int e = ip_output_features(iff, m, feat_flags, &consumed); e != 0 || consumed)
			return e;
	}
	uint32_t mtu = iff->iff_mtu;
	uint8_t atomic = 0;
	if (v6)
		mtu = ip6_getpmtu(iff, m, &atomic);
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	if (atomic || (mtu != 0 && (uint32_t)m->m_pkthdr.len > mtu)) {
		struct mbuf *list = nullptr;
		int e = v6 ? ip6_fragment(m, mtu, (uint8_t)hdrlen, hdr, &list)
			   : ip_fragment(m, frag_flags, mtu, hdrlen, hdr, &list);
		if (e != 0)
			return e;
		uint64_t bytes = 0;
		uint32_t count = 0;
		for (struct mbuf *f = list; f != nullptr; f = f->m_nextpkt, count++)
			bytes += (uint32_t)f->m_pkthdr.len;
		e = ip_flush(list, 0, device_out, ifl);
		if (e == 0)
			fr_incr_local_output_stats(iff, dev, key, bytes, count);
		return e;
	}
	m = ip_link_prepend(m, hdrlen, hdr);
	if (m == nullptr)
		return ENOBUFS;
	const uint32_t bytes = (uint32_t)m->m_pkthdr.len;
	int e = dev->ifd_output(dev, m);
	if (e == 0)
		fr_incr_local_output_stats(iff, dev, key, bytes, 1);
	return e;
}

// A tunnel unit's frames carry the tunnel's own header before the
// DLCI's; the header buffer holds both.
struct fr_hdr {
	uint8_t b[sizeof(struct lt_unit_hdr) + sizeof(((struct fr_rewrite *)nullptr)->header) + 4];
	const uint8_t *p;
	int len;
};

void unit_header(struct ifl_t *ifl, const struct rnh_t *nh, const struct fr_rewrite *rw, struct fr_hdr *h)
{
	h->p = rw->header;
	h->len = rw->len;
	if (lt_unit(ifl) != nullptr) {
		h->len = (int)lt_ifl_l2hdr_compute(ifl, nh, rw->header, rw->len, h->b);
		h->p = h->b;
	} else if (xt_unit(ifl) != nullptr) {
		h->len = (int)xt_ifl_l2hdr_compute(ifl, nh, rw->header, rw->len, h->b);
		h->p = h->b;
	}
}

// Unicast output through a next hop carrying its DLCI's header.
int fr_output(struct rnh_t *c, void *mp, int flags)
{
	auto *m = static_cast<struct mbuf *>(mp);
	struct iff_t *iff = c != nullptr ? c->rnh_iff : nullptr;
	if (iff == nullptr || iff->iff_ifl == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	if (int e = drop_checks(iff->iff_ifl, m))
		return e;
	const auto *nh = reinterpret_cast<const struct fr_nh *>(c);
	struct fr_hdr h = { {}, nullptr, 0 };
	if (v6_of(iff) || !(m->m_flags & M_LINK_HDR_DONE))
		unit_header(iff->iff_ifl, c, &nh->rw, &h);
	return fr_send(iff, m, flags & 0xff, flags, h.p, h.len, rewrite_key(&nh->rw));
}

// Group output with the family's header; none on a no-multicast unit.
int moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr || (ifl->ifl_flags & NO_MCAST)) {
		m_freem(a->m);
		return ifl == nullptr ? ENETDOWN : EPROTONOSUPPORT;
	}
	if (int e = drop_checks(ifl, a->m))
		return e;
	const struct fr_rewrite *rw = &media_of(iff)->rw;
	struct fr_hdr h = { {}, nullptr, 0 };
	unit_header(ifl, nullptr, rw, &h);
	return fr_send(iff, a->m, 0, 2, h.p, h.len, rewrite_key(rw));
}

int getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr || a->nh->rnh_type != RNH_UNICAST || !(a->nh->rnh_flags & NH_F_REWRITE))
		return 0;
	const auto *nh = reinterpret_cast<const struct fr_nh *>(a->nh);
	const struct fr_rewrite *rw = &nh->rw;
	// a label next hop is no fr_nh: its header is the label layer's
	struct fr_rewrite lrw = {};
	if (rnh_has_valid_tag(a->nh)) {
		const uint8_t *h = nullptr;
		const int n = fr_family_hooks.tag_nh_rewrite != nullptr ? fr_family_hooks.tag_nh_rewrite(a->nh, &h) : -1;
		if (n <= 0 || (size_t)n > sizeof(lrw.header))
			return 0;
		memcpy(lrw.header, h, (size_t)n);
		lrw.len = (uint8_t)n;
		lrw.valid = 1;
		rw = &lrw;
	}
	const uint32_t key = rewrite_key(rw), alen = fr_dlci_alen(key);
	switch (kind) {
	case 0:
		if (a->buf != nullptr)
			memcpy(a->buf, rw->header, rw->len < a->cap ? rw->len : a->cap);
		return rw->len;
	case 2:
		if (a->buf != nullptr)
			memcpy(a->buf, rw->header, rw->len < a->cap ? rw->len : a->cap);
		return (int)alen;
	case 3: {
		uint8_t *b = v6_of(iff) ? in6frame_repl_buf : inframe_repl_buf;
		bzero(b, REPL_BUF_LEN);
		b[1] = 18;
		b[8] = SDL_TYPE_FR;
		b[10] = (uint8_t)alen;
		memcpy(b + 12, rw->header, alen);
		uint16_t chan = 0xffff;
		struct fr_ifl *u = unit_of(nh->common.rnh_iff);
		struct ifd_t *ifd = u != nullptr ? u->ifl.ifl_dev : nullptr;
		int e = ENOENT;
		if (ifd != nullptr && ifd->ifd_fr != nullptr && ifd->ifd_fr->dlci_hook != nullptr) {
			struct fr_dlci_req r = { key, &chan, nullptr };
			e = ifd->ifd_fr->dlci_hook(&u->ifl, 3, 0, &r);
		}
		if (e == 0 && chan != 0xffff) {
			b[11] = 2;
			be16enc(b + 12 + alen, chan);
		} else {
			log(LOG_WARNING, "%s: Couldn't find channel for dlci %x\n",
			    v6_of(iff) ? "in6frame_getrewrite" : "inframe_getrewrite", key);
		}
		b[0] = (uint8_t)(12 + alen + b[11]);
		if (a->buf != nullptr)
			memcpy(a->buf, b, b[0] < a->cap ? b[0] : a->cap);
		return b[0];
	}
	default:
		return 0;
	}
}

// The one next hop of a point-to-point family, made by the first
// unicast request and shared by every later one.
int family_nh(struct iff_t *iff, struct rt_iff_nhreq_args *a)
{
	struct fr_ifl *u = unit_of(iff);
	if (a == nullptr || u == nullptr || a->out == nullptr)
		return EINVAL;
	if (a->type != RNH_UNICAST || a->gateway != nullptr || !(u->ifl.ifl_flags & FR_IFL_P2P))
		return EOPNOTSUPP;
	if (a->nh_flags & 0xff)
		return EINVAL;
	if (iff->iff_nh == nullptr) {
		auto *nh = reinterpret_cast<struct fr_nh *>(
		    rnh_alloc2(sizeof(struct fr_nh), a->index, in_nh_scope(iff, 0)));
		if (nh == nullptr)
			return ENOMEM;
		struct rnh_t *c = &nh->common;
		c->rnh_output = v6_of(iff) ? in6frame_output : inframe_output;
		c->rnh_iff = iff;
		c->rnh_af = iff->iff_af;
		c->rnh_rtb_index = iff->iff_rtbid;
		c->rnh_ifl_index = u->ifl.ifl_index;
		c->rnh_type = RNH_UNICAST;
		c->rnh_kflags |= NH_KF_SINGLE;
		c->rnh_flags = NH_F_REWRITE;
		nh->rw = media_of(iff)->rw;
		struct rnh_t *kept = nullptr;
		if (int e = rnh_iff_own_nh_keep(iff, c, &kept))
			return e;
	}
	*a->out = iff->iff_nh;
	return 0;
}

int nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (iff != nullptr && v6_of(iff))
		return in6frame_nhrequest(iff, args, 0);
	if (int e = family_nh(iff, a); e != 0 || a->tag == nullptr)
		return e;
	// a label request rides on the family's one next hop
	struct rnh_t *ip = *a->out;
	*a->out = nullptr;
	if (fr_family_hooks.tag_nhrequest == nullptr)
		return EOPNOTSUPP;
	return fr_family_hooks.tag_nhrequest(ip, a->tag, a->out);
}

// A labelled route whose gateway the family's routes cover: the label
// layer's resolver.
int nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return fr_family_hooks.tag_nhresolve != nullptr ? fr_family_hooks.tag_nhresolve(iff, args, v) : EOPNOTSUPP;
}

int nhfree(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh != nullptr && rnh_has_valid_tag(nh) && fr_family_hooks.tag_nhfree != nullptr) {
		fr_family_hooks.tag_nhfree(nh);
		return 0;
	}
	rnh_iff_nhfree(nh);
	return 0;
}

// A smaller device MTU (less the device's link header) lowers the
// family's; a larger one never raises it.
int ifchange(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_ifchange_args *>(args);
	struct fr_ifl *u = unit_of(iff);
	if (a == nullptr || u == nullptr || !(a->dev_bits & 0x4))
		return 0;
	const uint32_t dmtu = dev_mtu(&u->ifl);
	const uint32_t hdr = u->ifl.ifl_dev != nullptr ? u->ifl.ifl_dev->ifd_media.ifm_hdrlen : 0;
	const uint32_t room = dmtu > hdr ? dmtu - hdr : 0;
	if (room < iff->iff_mtu)
		in_iffchange(iff, room, iff->iff_flags);
	return 0;
}

// ---- Next hops of addresses and peers (IPv4)

struct fr_nh *fr_nh_of(void *p) { return static_cast<struct fr_nh *>(p); }

// A Frame Relay next hop of the type for the family's address (plen bits
// of it kept): reject, unicast (its output and rewrite the caller's),
// receive or broadcast.
struct fr_nh *fr_nhalloc(uint8_t type, struct iff_t *iff, const uint8_t *addr, uint16_t plen, uint32_t index)
{
	const bool v6 = v6_of(iff);
	rnh_output_t out = nullptr;
	switch (type) {
	case IN_NH_REJECT: out = v6 ? in6_reject_output : in_reject_nh_output; break;
	case RNH_UNICAST: out = v6 ? in6frame_output : inframe_output; break;
	case IN_NH_RECV: out = v6 ? in6_recv_output : in_recv_nh_output; break;
	case IN_NH_BCAST: out = v6 ? discard_output : in_bmcast_output; break;
	default: return nullptr;
	}
	auto *nh = reinterpret_cast<struct fr_nh *>(rnh_alloc2(sizeof(struct fr_nh), index, in_nh_scope(iff, 0)));
	if (nh == nullptr)
		return nullptr;
	struct rnh_t *c = &nh->common;
	c->rnh_output = out;
	c->rnh_type = type;
	c->rnh_iff = iff;
	c->rnh_af = iff->iff_af;
	c->rnh_rtb_index = iff->iff_rtbid;
	c->rnh_ifl_index = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	if (v6) {
		nh->addr[0] = sizeof(struct sockaddr_in6);
		nh->addr[1] = AF_INET6_FAMILY;
		memcpy(nh->addr + 8, addr, plen >= 128 ? 16u : (plen + 7u) / 8u);
	} else {
		nh->addr[0] = sizeof(struct sockaddr_in);
		nh->addr[1] = AF_INET_FAMILY;
		memcpy(nh->addr + 4, addr, 4);
	}
	c->rnh_addr = nh->addr;
	if (rnh_attach(c) != 0) {
		rnh_free(c);
		return nullptr;
	}
	return nh;
}

struct fr_nh *fr_nhalloc4(uint8_t type, struct iff_t *iff, uint32_t addr, uint32_t index)
{
	uint8_t k[4];
	be32enc(k, addr);
	return fr_nhalloc(type, iff, k, 32, index);
}

// A next hop and the route that holds it go.
void nh_route_drop(struct rtb *rtb, struct fr_nh *nh)
{
	in_nh_route_drop(rtb, nh != nullptr ? &nh->common : nullptr);
}

void key4(uint32_t a, uint8_t k[4]) { be32enc(k, a); }

struct rtb *table_of(struct iff_t *iff) { return rt_table_get(iff->iff_af, iff->iff_rtbid); }

void peer_unlink(struct iff_t *iff, struct fr_nh *nh)
{
	for (struct fr_nh **pp = &media_of(iff)->peers; *pp != nullptr; pp = &(*pp)->next_peer)
		if (*pp == nh) {
			*pp = nh->next_peer;
			return;
		}
}

// A peer of a multipoint family goes: its route, its next hop and, but
// on a logical tunnel unit (whose address is the tunnel's), its use of
// the DLCI.
void peer_drop(struct iff_t *iff, struct fr_nh *p)
{
	struct ifl_t *ifl = iff->iff_ifl;
	peer_unlink(iff, p);
	const uint32_t key = rewrite_key(&p->rw);
	const bool dlci = p->rw.valid && lt_unit(ifl) == nullptr;
	if (struct rtb *rtb = table_of(iff))
		nh_route_drop(rtb, p);
	if (dlci) {
		(void)mpt_hook(ifl, key, 2);
		(void)fr_dlci_delete(ifl, key);
	}
}

// A subnet's route passes to the address that now owns the subnet;
// receive next hops and those kept for another stay as they are.
void peer_move(struct fr_nh *p, struct ifa_t *owner)
{
	struct rnh_t *c = &p->common;
	if (c->rnh_type == 8 || (c->rnh_flags & 0x2) || p->owner == owner)
		return;
	p->owner = owner;
	rnh_selective_change(c, ifstate_all_clients_mask);
}

struct fr_nh *route_nh(const struct rtentry *rt)
{
	struct rnh_t *c = rt != nullptr ? rt->rt_nh : nullptr;
	return c != nullptr && c->rnh_iff != nullptr && media_of(c->rnh_iff) != nullptr ? fr_nh_of(c) : nullptr;
}

struct fr_nh *peer_of(struct iff_t *iff, const struct rtentry *rt)
{
	for (struct fr_nh *p = media_of(iff)->peers; p != nullptr; p = p->next_peer)
		if (&p->common == rt->rt_nh)
			return p;
	return nullptr;
}

// A host route at an address's new local address: a peer of the family
// gives way to the address (*peer, removed by the caller), anything else
// refuses it. A point-to-point unit's host route is its own DLCI's: the
// address is refused rather than the unit's DLCI taken away.
int local_host_route(struct iff_t *iff, struct rtb *rtb, const uint8_t *local, bool v6, struct fr_nh **peer)
{
	const uint32_t unit = iff->iff_ifl->ifl_index;
	struct rtentry *rt;
	if (v6) {
		struct in6_addr d;
		memcpy(&d, local, 16);
		rt = ip6_rtmatch(3, &d, unit, rtb);
	} else {
		struct in_addr d;
		memcpy(&d, local, 4);
		rt = ip_rtmatch(3, d, unit, rtb);
	}
	if (rt == nullptr || rt->rt_plen != (v6 ? 128 : 32))
		return 0;
	struct fr_nh *p = rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_UNICAST ? peer_of(iff, rt) : nullptr;
	if (p == nullptr)
		return EADDRINUSE;
	*peer = p;
	return 0;
}

// The peers of a multipoint family whose subnet an address record owns.
void peers_of_owner(struct iff_t *iff, struct ifa_t *owner, struct ifa_t *heir)
{
	for (struct fr_nh *p = media_of(iff)->peers, *next; p != nullptr; p = next) {
		next = p->next_peer;
		if (p->owner != owner)
			continue;
		if (heir != nullptr)
			peer_move(p, heir);   // another address takes the subnet over
		else
			peer_drop(iff, p);
	}
}

// The address of the family already on the request's subnet.
struct ifa_t *subnet_addr(struct iff_t *iff, const struct in_addrs *a)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		uint32_t net;
		uint16_t len;
		if (in_ifa_dest(e, &net, &len) && len != 0 && len == a->dlen && net == a->dst)
			return e;
	}
	return nullptr;
}

// The destination next hop of one of the family's subnets.
struct fr_nh *peer_owner_nh(struct iff_t *iff, struct rnh_t *nh)
{
	return nh->rnh_iff == iff && nh->rnh_type == IN_NH_REJECT ? fr_nh_of(nh) : nullptr;
}

struct ifa_t *owner_of(struct ifa_t *ifa)
{
	auto *d = fr_nh_of(ifa->ifa_nh[IFA_NH_DEST]);
	return d != nullptr ? d->owner : nullptr;
}

void set_owner(struct iff_t *iff, struct ifa_t *ifa, struct ifa_t *owner)
{
	auto *d = fr_nh_of(ifa->ifa_nh[IFA_NH_DEST]);
	if (d == nullptr || owner == nullptr || d->owner == owner)
		return;
	peers_of_owner(iff, d->owner, owner);
	d->owner = owner;
	for (int s : { IFA_NH_BCAST, IFA_NH_NET })
		if (auto *n = fr_nh_of(ifa->ifa_nh[s]))
			n->owner = owner;
	rnh_selective_change(&d->common, ifstate_all_clients_mask);
}

// An address has left the family's list: with the subnet's last address
// the subnet's peers go; otherwise the subnet and its peers pass to the
// address the list chose. True while another address shares the subnet.
bool hand_subnet_over(struct iff_t *iff, struct ifa_t *ifa, struct ifa_t *was_owner, struct ifa_t *heir)
{
	if (ifa->ifa_nh[IFA_NH_DEST] == nullptr)
		return false;
	struct ifa_t *other = nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr && other == nullptr; e = e->ifa_next)
		if (e->ifa_nh[IFA_NH_DEST] == ifa->ifa_nh[IFA_NH_DEST])
			other = e;
	if (other == nullptr) {
		peers_of_owner(iff, was_owner, nullptr);
		return false;
	}
	struct ifa_t *now = heir != nullptr ? heir : other;
	if (was_owner == ifa || was_owner != now)
		set_owner(iff, other, now);
	return true;
}

// What an address made for itself alone goes again.
void addr_undo(struct rtb *rtb, struct iff_t *iff, struct in_ifaddr *ia, bool subnet_owner)
{
	struct ifa_t *ifa = &ia->ia_ifa;
	if (ia->ia_ifroute != nullptr)
		rt_delete(rtb, ia->ia_ifroute);
	ia->ia_ifroute = nullptr;
	if (auto *l = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]))
		in_nhfree(l, iff, ifa);
	if (subnet_owner) {
		nh_route_drop(rtb, fr_nh_of(ifa->ifa_nh[IFA_NH_NET]));
		nh_route_drop(rtb, fr_nh_of(ifa->ifa_nh[IFA_NH_BCAST]));
		nh_route_drop(rtb, fr_nh_of(ifa->ifa_nh[IFA_NH_DEST]));
	}
	for (int s = 0; s < 4; s++)
		ifa->ifa_nh[s] = nullptr;
}

struct fr_nh *special(struct rtb *rtb, struct iff_t *iff, struct ifa_t *ifa, uint8_t type, uint32_t addr, int slot)
{
	struct fr_nh *nh = fr_nhalloc4(type, iff, addr, ifa_addi_nhindex(slot));
	if (nh == nullptr)
		return nullptr;
	nh->owner = ifa;
	nh->common.rnh_rtb_index = rtb->rtb_id;
	uint8_t k[4];
	key4(addr, k);
	nh->common.rnh_rt = rt_add(rtb, 32, k, 0, RTT_IFDEST, iff->iff_ifl->ifl_index, 0, &nh->common, nullptr);
	if (nh->common.rnh_rt == nullptr) {
		nh_route_drop(rtb, nh);
		return nullptr;
	}
	return nh;
}

int addr_add(struct iff_t *iff, struct rtb *rtb, const struct in_ifareq *r, struct ifa_op_arg *arg)
{
	const struct in_addrs *a = &r->a;
	struct fr_ifl *u = unit_of(iff);
	const bool mp = !(u->ifl.ifl_flags & FR_IFL_P2P);
	if (a->llen != 32)
		return EINVAL;
	if (in_ifa_find_local(iff, a->local) != nullptr)
		return EADDRINUSE;
	if (a->dlen == 32) {
		struct in_addr d;
		be32enc(&d, a->dst);
		if (ip_rtfind(d, 0xA7, u->ifl.ifl_index, 0, 0, rtb) != nullptr)
			return EADDRINUSE;
	}
	struct fr_nh *replaced = nullptr;
	if (a->dlen != 0) {
		uint8_t l[4];
		key4(a->local, l);
		if (int e = local_host_route(iff, rtb, l, false, &replaced))
			return e;
	}
	struct ifa_t *sub = a->dlen != 0 && a->dlen < 32 ? subnet_addr(iff, a) : nullptr;
	uint32_t bcast = 0, net = 0;
	if (int e = in_chkaddrs(mp ? IN_IFCLASS_BCAST : IN_IFCLASS_P2P, sub != nullptr ? ifatoia(sub) : nullptr, r->plen,
		a, &bcast, &net))
		return e;
	struct in_ifaddr *ia = in_ifaddr_alloc(iff);
	if (ia == nullptr)
		return ENOMEM;
	struct ifa_t *ifa = &ia->ia_ifa;
	ia->ia_plen = r->plen;
	ifa->ifa_flags = r->flags & IFAF_CHANGE_MASK;
	const bool owner = sub == nullptr;
	int err = ENOMEM;
	struct rnh_t *local = nullptr;
	uint8_t k[4];
	if ((err = in_nhlocal(a->local, iff, &local, ifa, 0)) != 0)
		goto undo;
	ifa->ifa_nh[IFA_NH_LOCAL] = local;
	err = ENOMEM;
	if (replaced != nullptr)
		peer_drop(iff, replaced);
	key4(a->local, k);
	ia->ia_ifroute = rt_add(rtb, 32, k, 0, RTT_IFDEST, u->ifl.ifl_index, 0, local, nullptr);
	if (ia->ia_ifroute == nullptr)
		goto undo;
	if (sub != nullptr) {
		for (int s : { IFA_NH_DEST, IFA_NH_BCAST, IFA_NH_NET })
			ifa->ifa_nh[s] = sub->ifa_nh[s];
		ifa->ifa_flags |= sub->ifa_flags & IFAF_SUBNET_ALT;
	} else if (a->dlen != 0) {
		// A multipoint subnet's hosts are reached only through their
		// peers' DLCIs: the subnet itself rejects.
		struct fr_nh *d = fr_nhalloc4(mp ? IN_NH_REJECT : RNH_UNICAST, iff, a->dst, ifa_addi_nhindex(IFA_NH_DEST));
		if (d == nullptr)
			goto undo;
		if (!mp) {
			d->rw = media_of(iff)->rw;
			d->common.rnh_flags |= NH_F_REWRITE;
		}
		d->owner = ifa;
		ifa->ifa_nh[IFA_NH_DEST] = &d->common;
		key4(a->dst, k);
		d->common.rnh_rt = rt_add(rtb, a->dlen, k, 0, RTT_IF, u->ifl.ifl_index, 0, &d->common, nullptr);
		if (d->common.rnh_rt == nullptr)
			goto undo;
		const bool subnet_req = !mp && a->blen != 0 && a->dlen >= 1 && a->dlen <= 30;
		if ((mp && a->blen != 0) || subnet_req) {
			const uint8_t btype = mp && (u->ifl.ifl_flags & NO_MCAST) ? IN_NH_RECV : IN_NH_BCAST;
			struct fr_nh *b = special(rtb, iff, ifa, btype, bcast, IFA_NH_BCAST);
			ifa->ifa_nh[IFA_NH_BCAST] = b != nullptr ? &b->common : nullptr;
			struct fr_nh *n = b != nullptr ? special(rtb, iff, ifa, IN_NH_RECV, net, IFA_NH_NET) : nullptr;
			ifa->ifa_nh[IFA_NH_NET] = n != nullptr ? &n->common : nullptr;
			if (n == nullptr)
				goto undo;
		}
	}
	{
		struct ifa_t *chosen = in_ifaadd(iff, ifa);
		if (ifa->ifa_nh[IFA_NH_DEST] != nullptr && chosen != nullptr)
			set_owner(iff, ifa, chosen);
	}
	arg->result = ifa;
	return 0;
undo:
	addr_undo(rtb, iff, ia, owner);
	free(ia, M_IFADDR);
	return err;
}

int addr_delete(struct iff_t *iff, struct rtb *rtb, const struct in_ifareq *r)
{
	if (r->a.llen != 32)
		return EINVAL;
	struct ifa_t *ifa = in_ifa_find_local(iff, r->a.local);
	if (ifa == nullptr)
		return EINVAL;
	struct in_ifaddr *ia = ifatoia(ifa);
	struct ifa_t *was_owner = owner_of(ifa);
	const bool shared = hand_subnet_over(iff, ifa, was_owner, in_ifadelete(iff, ifa));
	addr_undo(rtb, iff, ia, !shared);
	free(ia, M_IFADDR);
	return 0;
}

// A multipoint subnet's broadcast address moves to its network address:
// the two next hops exchange roles, for every address of the subnet; no
// route is added or removed.
int broadcast_change(struct iff_t *iff, struct ifa_t *ifa, const struct in_ifareq *r, bool *changed)
{
	struct in_addrs a = r->a;
	if (a.dlen == 0)
		(void)in_ifa_dest(ifa, &a.dst, &a.dlen);
	uint32_t bcast = 0, net = 0;
	if (int e = in_chkaddrs(IN_IFCLASS_BCAST, ifatoia(ifa), r->plen, &a, &bcast, &net))
		return e;
	struct fr_nh *b = fr_nh_of(ifa->ifa_nh[IFA_NH_BCAST]), *n = fr_nh_of(ifa->ifa_nh[IFA_NH_NET]);
	if (b == nullptr || n == nullptr || be32dec(b->addr + 4) == bcast)
		return 0;
	const bool no_mcast = (unit_of(iff)->ifl.ifl_flags & NO_MCAST) != 0;
	n->common.rnh_type = no_mcast ? IN_NH_RECV : IN_NH_BCAST;
	n->common.rnh_output = in_bmcast_output;
	b->common.rnh_type = IN_NH_RECV;
	b->common.rnh_output = in_recv_nh_output;
	if (struct rtb *rtb = table_of(iff))
		b->common.rnh_rtb_index = rtb->rtb_id;
	void *dest = ifa->ifa_nh[IFA_NH_DEST];
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e->ifa_nh[IFA_NH_DEST] == dest) {
			void *t = e->ifa_nh[IFA_NH_BCAST];
			e->ifa_nh[IFA_NH_BCAST] = e->ifa_nh[IFA_NH_NET];
			e->ifa_nh[IFA_NH_NET] = t;
		}
	*changed = true;
	return 0;
}

int addr_change(struct iff_t *iff, const struct in_ifareq *r, struct ifa_op_arg *arg)
{
	if (r->a.llen != 32)
		return EDESTADDRREQ;
	struct ifa_t *ifa = in_ifa_find_local(iff, r->a.local);
	if (ifa == nullptr)
		return ENOENT;
	arg->result = ifa;
	const bool mp = !(unit_of(iff)->ifl.ifl_flags & FR_IFL_P2P);
	bool nhs_changed = false;
	if (mp && r->a.blen != 0) {
		if (int e = broadcast_change(iff, ifa, r, &nhs_changed))
			return e;
	}
	bool changed = false;
	if (((r->flags ^ ifa->ifa_flags) & IFAF_CHANGE_MASK) != 0) {
		ifa->ifa_flags = (uint16_t)((r->flags & IFAF_CHANGE_MASK) | (ifa->ifa_flags & IFAF_KEEP_MASK));
		if (struct ifa_t *chosen = in_ifachangef(iff, ifa); chosen != nullptr && ifa->ifa_nh[IFA_NH_DEST] != nullptr)
			set_owner(iff, ifa, chosen);
		changed = true;
	}
	if (nhs_changed)
		for (int sl : { IFA_NH_NET, IFA_NH_BCAST })
			if (auto *n = static_cast<struct rnh_t *>(ifa->ifa_nh[sl]))
				rnh_selective_change(n, ifstate_all_clients_mask);
	if (changed)
		ifa_changed(ifa);
	return 0;
}

int ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	struct in_ifareq r;
	if (int e = in_ifareq_decode(varg, op, &r))
		return e;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	struct rtb *rtb = iff != nullptr && unit_of(iff) != nullptr ? table_of(iff) : nullptr;
	if (rtb == nullptr)
		return EINVAL;
	switch (op) {
	case IFR_ADD:
		return addr_add(iff, rtb, &r, arg);
	case IFR_CHANGE:
		return addr_change(iff, &r, arg);
	case IFR_DELETE:
		return addr_delete(iff, rtb, &r);
	case IFR_GET:
	case IFR_GETNEXT:
		return in_ifareq_lookup(iff, &r, arg);
	default:
		return EOPNOTSUPP;
	}
}

// A peer's gateway: a link-level address naming the DLCI, its key as the
// DLCI word with the control bits cleared.
int gateway_dlci(const uint8_t *gw, uint32_t *key)
{
	if (gw == nullptr || gw[1] != 18 || gw[0] < 14)
		return EDESTADDRREQ;
	const uint32_t nlen = gw[9], alen = gw[10];
	if (alen < 2 || alen > 4 || nlen + alen + 12 > gw[0])
		return EINVAL;
	*key = fr_dlci_key(gw + 12 + nlen, alen);
	return fr_dlci_alen(*key) == alen ? 0 : EINVAL;
}

// The covering route of a peer's address, and the peer's own host route.
struct rtentry *cover_of(const struct rt_iff_route_args *a, bool v6)
{
	if (v6) {
		struct in6_addr d;
		memcpy(&d, a->prefix, 16);
		return ip6_rtmatch(3, &d, a->ifl_index, a->rtb);
	}
	struct in_addr d;
	memcpy(&d, a->prefix, 4);
	return ip_rtmatch(3, d, a->ifl_index, a->rtb);
}

struct rtentry *host_route_of(const struct rt_iff_route_args *a, bool v6)
{
	if (v6) {
		struct in6_addr d;
		memcpy(&d, a->prefix, 16);
		return ip6_rtfind(&d, 0xC9, a->ifl_index, 0, 0, a->rtb);
	}
	struct in_addr d;
	memcpy(&d, a->prefix, 4);
	return ip_rtfind(d, 0xC9, a->ifl_index, 0, 0, a->rtb);
}

// Whether an address record's local address is addr.
bool local_is(const struct ifa_t *e, const uint8_t *addr, bool v6)
{
	if (v6)
		return e->ifa_nh[IFA_NH_LOCAL] != nullptr && memcmp(ifatoia6(e)->ia6_addr.s6_addr, addr, 16) == 0;
	uint32_t l;
	return in_ifa_local(e, &l) && l == be32dec(addr);
}

// A peer of a multipoint unit: a host route whose next hop carries the
// DLCI its gateway names, the DLCI taken on the device with it.
int rtrequest(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_route_args *>(args);
	if (a == nullptr || a->rtb == nullptr || a->prefix == nullptr)
		return EINVAL;
	const bool rep = if_platform()->is_rep != 0;
	const bool v6 = a->rtb->rtb_af == AF_INET6_FAMILY;
	const uint16_t host = v6 ? 128 : 32;
	if (a->plen != host || a->nh_type != RNH_UNICAST)
		return EINVAL;
	if (a->type != RTT_IFDEST && !(rep && a->type == RTT_IFDEST_DOWN))
		return EINVAL;
	struct iff_t *iff = iff_get_by_index(v6 ? AF_INET6_FAMILY : AF_INET_FAMILY, a->ifl_index);
	struct fr_ifl *u = unit_of(iff);
	if (u == nullptr)
		return ENOENT;
	if (u->ifl.ifl_flags & FR_IFL_P2P)
		return EOPNOTSUPP;
	uint32_t key = 0;
	switch (a->op) {
	case RT_OP_ADD: {
		struct rtentry *cover = cover_of(a, v6);
		if (cover == nullptr)
			return ENOENT;
		if (cover->rt_plen == host)
			return EEXIST;
		struct fr_nh *dnh = cover->rt_nh != nullptr ? peer_owner_nh(iff, cover->rt_nh) : nullptr;
		if (dnh == nullptr)
			return ENOENT;
		for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
			if (e->ifa_nh[IFA_NH_DEST] == &dnh->common && local_is(e, a->prefix, v6))
				return EEXIST;
		if (int e = gateway_dlci(a->gateway, &key))
			return e;
		if (dev_mtu(&u->ifl) < iff->iff_mtu + (fr_dlci_alen(key) == 2 ? 4u : 6u) + (u->ifl.ifl_encaps == FR_ENCAPS_PPP ? 2u : 0u))
			return E2BIG;
		struct dlci_node *node = nullptr;
		if (int e = fr_dlci_add(&u->ifl, &node, key))
			return e;
		if (node != nullptr) {
			node->dn_vc.ifvc_dst = v6 ? 0 : be32dec(a->prefix);
			ifvc_attached(&node->dn_vc);
		}
		struct fr_nh *nh = fr_nhalloc(RNH_UNICAST, iff, a->prefix, host, rep ? a->index : 0);
		if (nh == nullptr) {
			(void)fr_dlci_delete(&u->ifl, key);
			return ENOMEM;
		}
		nh->common.rnh_flags |= NH_F_REWRITE;
		nh->owner = dnh->owner;
		inframe_setrewrite(&u->ifl, &nh->rw, key, v6);
		if (int e = mpt_hook(&u->ifl, key, 1)) {
			rnh_detach(&nh->common);
			(void)fr_dlci_delete(&u->ifl, key);
			return e;
		}
		struct rtentry *rt = rt_add(a->rtb, host, a->prefix, 0,
		    dnh->owner != nullptr && (dnh->owner->ifa_flags & IFAF_SUBNET_ALT) ? RTT_IFDEST_DOWN : RTT_IFDEST,
		    a->ifl_index, 0, &nh->common, nullptr);
		if (rt == nullptr) {
			(void)mpt_hook(&u->ifl, key, 2);
			rnh_detach(&nh->common);
			(void)fr_dlci_delete(&u->ifl, key);
			return ENOMEM;
		}
		nh->common.rnh_rt = rt;
		nh->next_peer = media_of(iff)->peers;
		media_of(iff)->peers = nh;
		if (a->out != nullptr)
			*a->out = rt;
		return 0;
	}
	case RT_OP_CHANGE:
	case RT_OP_DELETE: {
		struct rtentry *rt = host_route_of(a, v6);
		if (rt == nullptr)
			return ENOENT;
		struct fr_nh *nh = peer_of(iff, rt);
		if (nh == nullptr || nh->common.rnh_type != RNH_UNICAST)
			return EINVAL;
		const uint32_t old = rewrite_key(&nh->rw);
		if (a->op == RT_OP_DELETE) {
			peer_drop(iff, nh);
			return 0;
		}
		if (int e = gateway_dlci(a->gateway, &key))
			return e;
		if (a->out != nullptr)
			*a->out = rt;
		if (key == old)
			return 0;
		if (int e = fr_dlci_add(&u->ifl, nullptr, key))
			return e;
		// The engines follow the peer to its new DLCI.
		if (int e = mpt_hook(&u->ifl, key, 1)) {
			(void)fr_dlci_delete(&u->ifl, key);
			return e;
		}
		inframe_setrewrite(&u->ifl, &nh->rw, key, v6);
		(void)mpt_hook(&u->ifl, old, 2);
		(void)fr_dlci_delete(&u->ifl, old);
		rnh_selective_change(&nh->common, ifstate_all_clients_mask);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

// ---- Addresses of the inet6 family: no subnet requests, no broadcast or
// network next hops, and no change.

struct ifa_t *subnet_addr6(struct iff_t *iff, const struct in6_ifareq *r)
{
	if (r->dlen == 0 || r->dlen >= 128)
		return nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		const struct in6_ifa *ia = ifatoia6(e);
		if (e->ifa_nh[IFA_NH_DEST] != nullptr && ia->ia6_dlen == r->dlen && in6_equal(&ia->ia6_dst, &r->dst))
			return e;
	}
	return nullptr;
}

void addr6_undo(struct rtb *rtb, struct iff_t *iff, struct in6_ifa *ia, bool subnet_owner)
{
	struct ifa_t *ifa = &ia->ia6_ifa;
	if (ia->ia6_ifroute != nullptr)
		rt_delete(rtb, ia->ia6_ifroute);
	ia->ia6_ifroute = nullptr;
	if (auto *l = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]))
		in6_nhfree(l, iff);
	if (subnet_owner)
		nh_route_drop(rtb, fr_nh_of(ifa->ifa_nh[IFA_NH_DEST]));
	for (int s = 0; s < 4; s++)
		ifa->ifa_nh[s] = nullptr;
}

int addr6_add(struct iff_t *iff, struct rtb *rtb, const struct in6_ifareq *r, struct ifa_op_arg *arg)
{
	struct fr_ifl *u = unit_of(iff);
	const bool mp = !(u->ifl.ifl_flags & FR_IFL_P2P);
	if (r->llen != 128)
		return EINVAL;
	if (in6_ifa_of(iff, &r->local) != nullptr)
		return EADDRINUSE;
	if (r->dlen == 128 && ip6_rtfind(&r->dst, 0xA7, u->ifl.ifl_index, 0, 0, rtb) != nullptr)
		return EADDRINUSE;
	struct fr_nh *replaced = nullptr;
	if (r->dlen != 0)
		if (int e = local_host_route(iff, rtb, r->local.s6_addr, true, &replaced))
			return e;
	struct ifa_t *sub = subnet_addr6(iff, r);
	if (int e = in6_chkaddrs(mp ? IN6_IFCLASS_BCAST : IN6_IFCLASS_P2P, sub != nullptr ? ifatoia6(sub) : nullptr,
	        r->dlen, r->dlen, &r->dst, r->llen, &r->local, 0))
		return e;
	struct in6_ifa *ia = in6_ifa_alloc();
	if (ia == nullptr)
		return ENOMEM;
	struct ifa_t *ifa = &ia->ia6_ifa;
	ia->ia6_addr = r->local;
	ia->ia6_dst = r->dst;
	ia->ia6_dlen = r->dlen;
	ia->ia6_plen = r->dlen;
	ifa->ifa_flags = r->flags & IFAF6_CHANGE_MASK;
	const bool owner = sub == nullptr;
	struct rnh_t *local = nullptr;
	int err = in6_nhlocal(&r->local, iff, &local, ifa, 0);
	if (err != 0)
		goto undo;
	ifa->ifa_nh[IFA_NH_LOCAL] = local;
	err = ENOMEM;
	if (replaced != nullptr)
		peer_drop(iff, replaced);
	ia->ia6_ifroute = rt_add(rtb, 128, r->local.s6_addr, 0, RTT_IFDEST, u->ifl.ifl_index, 0, local, nullptr);
	if (ia->ia6_ifroute == nullptr)
		goto undo;
	if (sub != nullptr) {
		ifa->ifa_nh[IFA_NH_DEST] = sub->ifa_nh[IFA_NH_DEST];
		ifa->ifa_flags |= sub->ifa_flags & IFAF_SUBNET_ALT;
	} else if (r->dlen != 0) {
		struct fr_nh *d = fr_nhalloc(mp ? IN_NH_REJECT : RNH_UNICAST, iff, r->dst.s6_addr, r->dlen,
		    ifa_addi_nhindex(IFA_NH_DEST));
		if (d == nullptr)
			goto undo;
		if (!mp) {
			d->rw = media_of(iff)->rw;
			d->common.rnh_flags |= NH_F_REWRITE;
		}
		d->common.rnh_pfe = 1;
		d->owner = ifa;
		ifa->ifa_nh[IFA_NH_DEST] = &d->common;
		d->common.rnh_rt = rt_add(rtb, r->dlen, r->dst.s6_addr, 0, RTT_IF, u->ifl.ifl_index, 0, &d->common, nullptr);
		if (d->common.rnh_rt == nullptr)
			goto undo;
	}
	{
		struct ifa_t *chosen = in6_ifaadd(iff, ifa);
		if (ifa->ifa_nh[IFA_NH_DEST] != nullptr && chosen != nullptr)
			set_owner(iff, ifa, chosen);
	}
	arg->result = ifa;
	return 0;
undo:
	addr6_undo(rtb, iff, ia, owner);
	in6_ifa_free(ia);
	return err;
}

int addr6_delete(struct iff_t *iff, struct rtb *rtb, const struct in6_ifareq *r)
{
	struct in6_ifa *ia = r->llen == 128 ? in6_ifa_of(iff, &r->local) : nullptr;
	if (ia == nullptr)
		return EINVAL;
	struct ifa_t *ifa = &ia->ia6_ifa;
	struct ifa_t *was_owner = owner_of(ifa);
	const bool shared = hand_subnet_over(iff, ifa, was_owner, in6_ifadelete(iff, ifa));
	addr6_undo(rtb, iff, ia, !shared);
	in6_ifa_free(ia);
	return 0;
}

int ifarequest6(struct iff_t *iff, void *varg, uint32_t op)
{
	struct in6_ifareq r;
	if (int e = in6_ifareq_decode(varg, op, &r))
		return e;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	struct rtb *rtb = iff != nullptr && unit_of(iff) != nullptr ? table_of(iff) : nullptr;
	if (rtb == nullptr)
		return EINVAL;
	switch (op) {
	case IFR_ADD:
		return addr6_add(iff, rtb, &r, arg);
	case IFR_DELETE:
		return addr6_delete(iff, rtb, &r);
	case IFR_GET:
	case IFR_GETNEXT:
		return in6_ifareq_lookup(iff, &r, arg, op);
	default:
		return EOPNOTSUPP;
	}
}

constinit const struct iff_procs_t in_frame_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, nhresolve }, { IFFP_NHREQUEST, inframe_nhrequest }, { IFFP_RTREQUEST, inframe_rtrequest },
	{ IFFP_MOUTPUT, inframe_moutput }, { IFFP_IFAREQUEST, inframe_ifarequest }, { IFFP_NHFREE, inframe_nhfree },
	{ IFFP_GETREWRITE, inframe_getrewrite }, { IFFP_IFCHANGE, in_fr_ifchange },
});
constinit const struct iff_procs_t in6_frame_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in6_frame_tag_nhresolve }, { IFFP_NHREQUEST, in6frame_nhrequest },
	{ IFFP_RTREQUEST, in6frame_rtrequest }, { IFFP_MOUTPUT, in6frame_moutput }, { IFFP_IFAREQUEST, in6frame_ifarequest },
	{ IFFP_NHFREE, in6frame_nhfree }, { IFFP_GETREWRITE, in6frame_getrewrite }, { IFFP_IFCHANGE, in6_fr_ifchange },
});

int family_add(struct ifl_t *ifl, uint8_t af, const struct iff_req *r, struct iff_t **out,
    const struct iffilter_rec *filters)
{
	auto *u = reinterpret_cast<struct fr_ifl *>(ifl);
	const uint32_t allow = fr_hdr_allowance(u), dmtu = dev_mtu(ifl);
	uint32_t mtu = r->mtu;
	if (mtu == 0)
		mtu = dmtu > allow ? dmtu - allow : 0;
	else if (mtu + allow > dmtu)
		return E2BIG;
	auto *iff = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	auto *m = static_cast<struct fr_iff *>(
	    iff != nullptr ? malloc(sizeof(struct fr_iff), M_IFFAMILY, M_NOWAIT | M_ZERO) : nullptr);
	if (m == nullptr) {
		free(iff, M_IFFAMILY);
		return ENOMEM;
	}
	iff->iff_media = m;
	iff->iff_procs = af == AF_INET6_FAMILY ? &in6_frame_procs : &in_frame_procs;
	iff->iff_mtu = mtu;
	iff->iff_flags = iff_flags_settable(r->iff_flags);
	// PPP over the DLCI: down until the PPP support opens its NCP
	if (ifl->ifl_encaps == FR_ENCAPS_PPP && !if_platform()->is_rep)
		iff->iff_flags |= IFF_F_DOWN;
	iff->iff_af = af;
	iff->iff_rtbid = r->rtbid;
	int changed = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &changed)) {
		iff_free_filter(iff);
		free(m, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		return e;
	}
	if (!(ifl->ifl_flags & NO_MCAST))
		inframe_setrewrite(ifl, &m->rw, u->fr_dlci, af == AF_INET6_FAMILY);
	if (int e = iff_attach(ifl, iff)) {
		iff_free_filter(iff);
		free(m, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		return e;
	}
	if (af == AF_INET6_FAMILY)
		in6frame_ifinit();
	else
		inframe_ifinit();
	*out = iff;
	return 0;
}

int family_change(struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters)
{
	struct fr_ifl *u = unit_of(iff);
	const bool ppp = u->ifl.ifl_encaps == FR_ENCAPS_PPP;
	if (ppp) {
		uint32_t indicator = r->flags;
		if (int e = uppp_iff_change(&u->ifl, iff, r, &indicator))
			return e;
		if (r->flags & IFFR_F_POINTCHANGE) {
			if (indicator != 0)
				iff_change(iff);
			return 0;
		}
	}
	const uint32_t allow = fr_hdr_allowance(u), dmtu = dev_mtu(&u->ifl);
	uint32_t mtu = r->mtu;
	if (mtu == 0 && ppp && !(iff->iff_flags & IFF_F_EXPLICIT_MTU))
		if (const struct uppp_ifl *p = uppp_ifl_of(&u->ifl); p != nullptr && p->ppp_mtu != 0)
			mtu = p->ppp_mtu;
	if (mtu != 0 && mtu + allow > dmtu)
		return E2BIG;
	if (mtu == 0)
		mtu = dmtu > allow ? dmtu - allow : 0;
	int changed = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &changed))
		return e;
	const uint64_t set = iff_flags_settable(r->iff_flags);
	if (!changed && mtu == iff->iff_mtu && iff->iff_flags == (set | iff_flags_kept(iff->iff_flags)))
		return 0;
	in_iffchange(iff, mtu, set | iff_flags_kept(iff->iff_flags));
	return 0;
}

} // namespace

int inframe_nhrequest(struct iff_t *iff, void *args, uint32_t kind) { return nhrequest(iff, args, kind); }

int in6frame_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	return in6_frame_tag_nhrequest(a, family_nh(iff, a));
}
int inframe_moutput(struct iff_t *iff, void *args, uint32_t kind) { return moutput(iff, args, kind); }
int in6frame_moutput(struct iff_t *iff, void *args, uint32_t kind) { return moutput(iff, args, kind); }
int inframe_output(struct rnh_t *nh, void *m, int flags) { return fr_output(nh, m, flags); }
int in6frame_output(struct rnh_t *nh, void *m, int flags) { return fr_output(nh, m, flags); }
int inframe_ifarequest(struct iff_t *iff, void *args, uint32_t op) { return ifarequest(iff, args, op); }
int in6frame_ifarequest(struct iff_t *iff, void *args, uint32_t op) { return ifarequest6(iff, args, op); }
int inframe_nhfree(struct iff_t *iff, void *nh, uint32_t kind) { return nhfree(iff, nh, kind); }
int in6frame_nhfree(struct iff_t *iff, void *nh, uint32_t kind) { return nhfree(iff, nh, kind); }
int inframe_rtrequest(struct iff_t *iff, void *args, uint32_t kind) { return rtrequest(iff, args, kind); }
int in6frame_rtrequest(struct iff_t *iff, void *args, uint32_t kind) { return rtrequest(iff, args, kind); }
int inframe_getrewrite(struct iff_t *iff, void *args, uint32_t kind) { return getrewrite(iff, args, kind); }
int in6frame_getrewrite(struct iff_t *iff, void *args, uint32_t kind) { return getrewrite(iff, args, kind); }
int in_fr_ifchange(struct iff_t *iff, void *args, uint32_t bits) { return ifchange(iff, args, bits); }
int in6_fr_ifchange(struct iff_t *iff, void *args, uint32_t bits) { return ifchange(iff, args, bits); }

// The Frame Relay families keep no state shared between families.
void inframe_ifinit(void) {}
void in6frame_ifinit(void) {}

struct rnh_t *inframe_nhalloc(uint8_t type, struct iff_t *iff, uint32_t addr, uint32_t index)
{
	struct fr_nh *nh = fr_nhalloc4(type, iff, addr, index);
	return nh != nullptr ? &nh->common : nullptr;
}

struct rnh_t *in6frame_nhalloc(uint8_t type, struct iff_t *iff, const struct in6_addr *addr, uint16_t plen,
    uint32_t index)
{
	struct fr_nh *nh = addr != nullptr ? fr_nhalloc(type, iff, addr->s6_addr, plen, index) : nullptr;
	return nh != nullptr ? &nh->common : nullptr;
}

int inframe_rtdelete(struct ifl_t *, struct rtentry *rt)
{
	struct fr_nh *p = route_nh(rt);
	if (p == nullptr)
		return EINVAL;
	if (peer_of(p->common.rnh_iff, rt) != nullptr)
		peer_drop(p->common.rnh_iff, p);
	else if (struct rtb *rtb = table_of(p->common.rnh_iff))
		nh_route_drop(rtb, p);
	return 0;
}
int in6frame_rtdelete(struct ifl_t *ifl, struct rtentry *rt) { return inframe_rtdelete(ifl, rt); }

int inframe_rtchange(struct ifa_t *owner, struct rtentry *rt)
{
	struct fr_nh *p = route_nh(rt);
	if (p == nullptr || owner == nullptr)
		return EINVAL;
	peer_move(p, owner);
	return 0;
}
int in6frame_rtchange(struct ifa_t *owner, struct rtentry *rt) { return inframe_rtchange(owner, rt); }

void in_iffchange(struct iff_t *iff, uint32_t mtu, uint64_t flags)
{
	iff->iff_mtu = mtu;
	iff->iff_flags = flags;
	iff_change(iff);
}

int inframe_family_attach(struct ifl_t *ifl, struct iff_t *iff, uint32_t key)
{
	auto *m = static_cast<struct fr_iff *>(malloc(sizeof(struct fr_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (m == nullptr)
		return ENOMEM;
	iff->iff_media = m;
	if (!(ifl->ifl_flags & NO_MCAST))
		inframe_setrewrite(ifl, &m->rw, key, iff->iff_af == AF_INET6_FAMILY);
	if (int e = iff_attach(ifl, iff)) {
		iff->iff_media = nullptr;
		free(m, M_IFFAMILY);
		return e;
	}
	if (iff->iff_af == AF_INET6_FAMILY)
		in6frame_ifinit();
	else
		inframe_ifinit();
	return 0;
}

void inframe_family_detach(struct iff_t *iff)
{
	// Peers left behind go with their DLCIs.
	while (struct fr_nh *p = media_of(iff)->peers)
		peer_drop(iff, p);
	rnh_iff_own_nh_release(iff);
	iff_remove(iff);
	iff_detach(iff);
	free(iff->iff_media, M_IFFAMILY);
	iff->iff_media = nullptr;
}

const struct fr_rewrite *inframe_nh_rewrite(const struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != RNH_UNICAST || !(nh->rnh_flags & NH_F_REWRITE) ||
	    (nh->rnh_output != inframe_output && nh->rnh_output != in6frame_output))
		return nullptr;
	return &reinterpret_cast<const struct fr_nh *>(nh)->rw;
}

uint32_t fr_hdr_allowance(const struct fr_ifl *u)
{
	uint32_t n = u == nullptr || u->fr_dlci == 0 || fr_dlci_alen(u->fr_dlci) == 2 ? 4 : 6;
	return u != nullptr && u->ifl.ifl_encaps == FR_ENCAPS_PPP ? n + 2 : n;
}

void inframe_setrewrite(const struct ifl_t *ifl, struct fr_rewrite *rw, uint32_t key, bool inet6)
{
	bzero(rw, sizeof(*rw));
	const uint32_t alen = fr_dlci_alen(key);
	uint8_t a[4];
	be32enc(a, key);
	uint32_t p = 0;
	for (; p < alen; p++)
		rw->header[p] = a[p];
	rw->header[p++] = 0x03;
	if (alen == 3)
		rw->header[p++] = 0x00;
	const uint8_t encaps = ifl != nullptr ? ifl->ifl_encaps : 0;
	if (encaps == ENCAPS_CISCO) {
		// The type takes the byte before the NLPID's place and that place.
		be16enc(rw->header + p - 1, inet6 ? ETYPE_IP6 : ETYPE_IP);
		rw->len = (uint8_t)(p + 1);
	} else if (encaps == FR_ENCAPS_PPP) {
		rw->header[p] = NLPID_PPP;
		be16enc(rw->header + p + 1, inet6 ? PPP_IP6 : PPP_IP);
		rw->len = (uint8_t)(p + 3);
	} else {
		rw->header[p] = inet6 ? NLPID_IP6 : NLPID_IP;
		rw->len = (uint8_t)(p + 1);
	}
	rw->valid = 1;
}

void in6frame_setrewrite(const struct ifl_t *ifl, struct fr_rewrite *rw, uint32_t key)
{
	inframe_setrewrite(ifl, rw, key, true);
}

int in_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r, struct iff_t **out,
    const struct iffilter_rec *filters)
{
	const uint8_t af = iff != nullptr ? iff->iff_af : r != nullptr ? r->af : 0;
	if (out != nullptr && op != IFR_CHANGE)
		*out = nullptr;
	switch (op) {
	case IFR_ADD:
		if (ifl == nullptr || r == nullptr || out == nullptr)
			return EINVAL;
		return family_add(ifl, af, r, out, filters);
	case IFR_CHANGE:
		if (iff == nullptr || r == nullptr)
			return EINVAL;
		if (out != nullptr)
			*out = iff;
		return family_change(iff, r, filters);
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		if (fr_family_hooks.tag_nhdelete != nullptr)
			fr_family_hooks.tag_nhdelete(iff);
		if (iff->iff_ifl != nullptr && iff->iff_ifl->ifl_encaps == FR_ENCAPS_PPP)
			uppp_iff_cleanup(iff);
		inframe_family_detach(iff);
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
