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
	struct ifl_t *unit;                // the circuit's unit: on a container the forwarding member's
	struct atm_mpinfo *mpinfo;         // on a container unit, M_RTNEXTHOP; else null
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

// Record n of the request's selector (0: this circuit's; 1 and 2 the
// container members' by link index); a zero record when the selector has
// no such record.
struct repl_rec repl_read(const struct vc_addr *v, uint32_t n = 0)
{
	if (v->slen < 8 * (n + 1))
		return {};
	const uint8_t *r = v->sdl + SDL_HDR + v->sdl[9] + v->alen + 8 * n;
	return { be16dec(r), be16dec(r + 2), be32dec(r + 4) };
}

// ---- Container units: the forwarding member, and on a paired unit the
// paired member, each with a circuit of the host in its slot.

bool cont_unit(const struct ifl_t *ifl) { return ifl != nullptr && atm_is_container_ifd(ifl->ifl_dev); }

bool paired_unit(const struct ifl_t *ifl)
{
	if (!cont_unit(ifl) || (ifl->ifl_flags & ATM_IFL_P2P))
		return false;
	if (ifl->ifl_subunit == ATM_F4ILMI_UNIT)
		return true;
	const uint8_t link = ifl->ifl_dev->ifd_media.ifm_link;
	return ifl->ifl_encaps != ATM_ENCAPS_ETHER_LLC && ifl->ifl_encaps != ATM_ENCAPS_VPLS && link != 46 && link != 33;
}

struct cont_members {
	struct ifd_t *fifd, *pifd;
	struct ifl_t *fifl, *pifl;   // null: none
};

struct cont_members members_of(struct ifl_t *ifl)
{
	struct cont_members m = {};
	if (!cont_unit(ifl))
		return m;
	if (atm_cont_hooks.get_up != nullptr)
		atm_cont_hooks.get_up(ifl->ifl_dev, ifl, &m.fifd, &m.fifl);
	if (m.fifd == ifl->ifl_dev)
		m.fifd = nullptr, m.fifl = nullptr;   // no member up
	if (m.fifl != nullptr && paired_unit(ifl) && atm_cont_hooks.get_paired != nullptr)
		atm_cont_hooks.get_paired(ifl->ifl_dev, ifl, m.fifd, m.fifl, &m.pifd, &m.pifl);
	if (m.pifd == nullptr || m.pifl == nullptr || m.pifd == m.fifd)
		m.pifd = nullptr, m.pifl = nullptr;
	return m;
}

uint8_t link_index(const struct ifl_t *unit, struct ifd_t *member)
{
	return atm_cont_hooks.link_index != nullptr ? atm_cont_hooks.link_index(unit->ifl_dev, member) : 0xff;
}

struct atm_mpslot *slot_of(struct atm_mpinfo *mi, const struct ifd_t *member)
{
	for (struct atm_mpslot &sl : mi->slot)
		if (sl.ifd == member)
			return &sl;
	return nullptr;
}

} // namespace

struct atm_mpslot *in_atm_get_multipoint_info(struct rnh_t *c, uint8_t **rw, uint32_t **key, struct ifd_t *member,
    struct ifl_t *member_unit, uint8_t *lidx_out)
{
	struct atmnh *nh = atmnh_of(c);
	if (nh == nullptr || member == nullptr || nh->unit == nullptr || nh->mpinfo == nullptr)
		return nullptr;
	struct ifl_t *unit = nh->common.rnh_iff != nullptr ? nh->common.rnh_iff->iff_ifl : nullptr;
	if (unit == nullptr)
		return nullptr;
	const uint8_t lidx = link_index(unit, member);
	if (lidx_out != nullptr)
		*lidx_out = lidx;
	struct atm_mpinfo *mi = nh->mpinfo;
	struct atm_mpslot *sl = slot_of(mi, member);
	if (sl == nullptr) {
		// the slot of the member's link index; without the bundle's
		// index, the first free one
		if (lidx <= 1 && mi->slot[lidx].ifd == nullptr)
			sl = &mi->slot[lidx];
		else if (lidx == 0xff)
			sl = mi->slot[0].ifd == nullptr ? &mi->slot[0] : mi->slot[1].ifd == nullptr ? &mi->slot[1] : nullptr;
		if (sl == nullptr) {
			log(LOG_ERR, "%s: Unable to find an entryifd %p ifd1 %p ifd2 %p lidx %d\n",
			    "in_atm_get_multipoint_info", (void *)member, (void *)mi->slot[0].ifd, (void *)mi->slot[1].ifd,
			    (int)lidx);
			return nullptr;
		}
		sl->ifd = member;
	}
	sl->ifl = member_unit;
	if (rw != nullptr)
		*rw = sl->rw;
	if (key != nullptr)
		*key = &sl->key;
	return sl;
}

void in_atm_delete_multipoint_info(struct rnh_t *c, struct ifd_t *member)
{
	struct atmnh *nh = atmnh_of(c);
	if (nh == nullptr || nh->mpinfo == nullptr)
		return;
	if (struct atm_mpslot *sl = slot_of(nh->mpinfo, member))
		*sl = {};
}

namespace {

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

void own(struct atmnh *nh, struct vpci_node *vc, struct atmnh *owner)
{
	if (vc == nullptr)
		return;
	if (v6_nh(nh))
		vc->vn_nh6 = owner;
	else
		vc->vn_nh = owner;
}

// A circuit of the host on a unit goes: its owner cleared, closed in the
// port, deleted.
int vc_gone(struct atmnh *nh, struct ifl_t *ifl, uint32_t key)
{
	if (ifl == nullptr || key == 0)
		return 0;
	struct vpci_node *vc = vpci_node_from_vpci_tree(ifl, key);
	if (vc != nullptr && (vc->vn_nh == nh || vc->vn_nh6 == nh))
		own(nh, vc, nullptr);
	const int e = vc_ctl(ifl, key, ATM_VC_CTL_CLOSE);
	atm_vpci_delete(ifl, key);
	return e;
}

void vc_close(struct atmnh *nh)
{
	if (nh->mpinfo != nullptr) {
		for (struct atm_mpslot &sl : nh->mpinfo->slot) {
			(void)vc_gone(nh, sl.ifl, sl.key);
			sl.key = 0;
		}
		nh->vc_key = 0;
		return;
	}
	if (nh->unit == nullptr || nh->vc_key == 0)
		return;
	(void)vc_gone(nh, nh->unit, nh->vc_key);
	nh->vc_key = 0;
}

void mpinfo_free(struct atmnh *nh)
{
	free(nh->mpinfo, M_RTNEXTHOP);
	nh->mpinfo = nullptr;
}

// The host's circuit on a unit: opened with the cookie asked for (a
// replica's, else 0: the port's choice), told its far end and its path's
// state, and owned by the next hop; the cookie given back.
int vc_open_on(struct atmnh *nh, struct ifl_t *ifl, const struct vc_addr *v, uint32_t want, uint32_t *cookie_out)
{
	const uint32_t vpci = be32toh_k(v->vpci);
	// a second host on a circuit the unit already has would only share it
	for (struct ifvc_t *c = ifvc_findnext(ifl, nullptr); c != nullptr; c = ifvc_findnext(ifl, c))
		if (c->ifvc_vcdlci == vpci)
			return EEXIST;
	struct vpci_node *vc = nullptr;
	uint32_t cookie = want;
	if (int e = atm_vpci_add(ifl, &vc, v->vpci, &cookie, v->has_info ? &v->info : nullptr))
		return e;
	if (vc != nullptr) {
		vc->dn_vc.ifvc_dst = host_of(nh);
		ifvc_attached(&vc->dn_vc);
		atm_set_ifvc_state(ifl->ifl_dev, atm_vpi(vpci), vc, vpci);
	}
	if (int e = vc_ctl(ifl, cookie, ATM_VC_CTL_OPEN)) {
		atm_vpci_delete(ifl, cookie);
		return e;
	}
	own(nh, vc, nh);
	*cookie_out = cookie;
	return 0;
}

// The host's circuits: on the unit, or on a container unit the
// forwarding member's and the paired member's, each in its slot with its
// own cookie (a replica's from records 1 and 2 by link index).
int vc_open(struct atmnh *nh, const struct vc_addr *v, bool rep)
{
	struct ifl_t *unit = nh->common.rnh_iff->iff_ifl;
	if (nh->mpinfo == nullptr) {
		uint32_t cookie = 0;
		if (int e = vc_open_on(nh, nh->unit, v, rep ? repl_read(v).cookie : 0, &cookie))
			return e;
		nh->vc_key = cookie;
		return 0;
	}
	const struct cont_members m = members_of(unit);
	const bool v6 = v6_nh(nh);
	struct ifd_t *devs[2] = { m.fifd, m.pifd };
	struct ifl_t *units[2] = { m.fifl, m.pifl };
	for (int i = 0; i < 2; i++) {
		if (units[i] == nullptr)
			continue;
		uint8_t lidx = 0xff;
		struct atm_mpslot *sl = in_atm_get_multipoint_info(&nh->common, nullptr, nullptr, devs[i], units[i], &lidx);
		if (sl == nullptr) {
			vc_close(nh);
			return EINVAL;
		}
		const int n = atm_build_rewrite(units[i], sl->rw, v6);
		(void)n;
		const uint32_t want = rep ? repl_read(v, lidx == 0 ? 1 : 2).cookie : 0;
		// a replica without the master's cookie for a member leaves it
		// for the link change to make
		if (rep && want == 0)
			continue;
		uint32_t cookie = 0;
		if (int e = vc_open_on(nh, units[i], v, want, &cookie)) {
			vc_close(nh);
			return e;
		}
		sl->key = cookie;
		if (i == 0) {
			nh->vc_key = cookie;
			nh->unit = units[i];
		}
	}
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
	if (nh->mpinfo == nullptr) {
		const struct repl_rec r = repl_read(v);
		if (r.valid != 0)
			(void)o->aifd_mpt_repl_set(ifl, r.value, vc);
		return;
	}
	struct ifl_t *unit = nh->common.rnh_iff->iff_ifl;
	for (const struct atm_mpslot &sl : nh->mpinfo->slot) {
		struct vpci_node *svc = sl.ifl != nullptr && sl.key != 0 ? vpci_node_from_vpci_tree(sl.ifl, sl.key) : nullptr;
		const struct repl_rec r = repl_read(v, link_index(unit, sl.ifd) == 0 ? 1 : 2);
		const struct atm_drv_ops *so = sl.ifd != nullptr && sl.ifd->ifd_atm != nullptr ? sl.ifd->ifd_atm->ops : nullptr;
		if (svc != nullptr && r.valid != 0 && so != nullptr && so->aifd_mpt_repl_set != nullptr)
			(void)so->aifd_mpt_repl_set(sl.ifl, r.value, svc);
	}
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

} // namespace

struct rnh_t *in_atm_nhalloc(uint8_t type, struct iff_t *iff, const uint8_t *host, uint32_t index)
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
	return c;
}

namespace {

void nh_release(struct rtb *rtb, struct atmnh *nh)
{
	mp_unlink(nh);
	vc_close(nh);
	mpinfo_free(nh);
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
	struct atmnh *nh = atmnh_of(in_atm_nhalloc(type, iff, a->prefix, rep ? a->index : 0));
	if (nh == nullptr)
		return ENOMEM;
	int err = 0;
	if (cont_unit(ifl) &&
	    (nh->mpinfo = static_cast<struct atm_mpinfo *>(
		 malloc(sizeof(struct atm_mpinfo), M_RTNEXTHOP, M_NOWAIT | M_ZERO))) == nullptr)
		err = ENOMEM;
	if (err == 0)
		err = store_sdl(nh, &v, rep, true);
	if (err == 0 && rnh_attach(&nh->common) != 0)
		err = ENOMEM;
	if (err != 0) {
		free(nh->mpinfo, M_RTNEXTHOP);
		rnh_free(&nh->common);
		return err;
	}
	if ((err = vc_open(nh, &v, rep)) != 0) {
		mpinfo_free(nh);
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
		mpinfo_free(nh);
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
	if (vc == nullptr && !(nh->mpinfo != nullptr && rep))
		return EINVAL;
	// the shaping type is the circuit's type of service
	const uint8_t old_tos = vc != nullptr && vc->dn_info != nullptr ? vc->dn_info->shape.tos : 0;
	const uint8_t new_tos = v.has_info ? v.info.shape.tos : old_tos;
	if (old_vpci != v.vpci || old_tos != new_tos) {
		vc_close(nh);
		if (int e = store_sdl(nh, &v, rep, false))
			return e;
		if (int e = vc_open(nh, &v, rep))
			return e;
	} else if (v.has_info) {
		if (nh->mpinfo != nullptr) {
			for (const struct atm_mpslot &sl : nh->mpinfo->slot)
				if (sl.ifl != nullptr && sl.key != 0)
					if (int e = atm_vpci_info_change(sl.ifl, sl.key, v.vpci, &v.info))
						return e;
		} else if (int e = atm_vpci_info_change(nh->unit, nh->vc_key, v.vpci, &v.info)) {
			return e;
		}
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

namespace {

// A replication record of a circuit: the port's 16-bit cookie of it, and
// on a port with capability 2 whether the host's next hop sends and the
// rewrite's first word.
void repl_write(uint8_t *r, const struct atmnh *nh, struct ifd_t *ifd, struct ifl_t *ifl, uint32_t key, uint32_t word)
{
	uint8_t rec[8] = {};
	const int cookie = aifd_rw_fixup(ifd, ifl, 0, &key, ATM_RWF_REPL_COOKIE, rec);
	be16enc(r, (uint16_t)cookie);
	const bool cap = aifd_has_cap(ifd, 2) != 0;
	be16enc(r + 2, cap && nh->common.rnh_type == RNH_UNICAST ? 1 : 0);
	be32enc(r + 4, cap ? word : 0);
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
		uint8_t rw[64];
		struct iff_rewrite_args g = { a->nh, rw, sizeof rw };
		const uint32_t word = in_atm_getrewrite(iff, &g, 0) >= 4 ? be32dec(rw) : 0;
		repl_write(r, nh, nh->unit != nullptr ? nh->unit->ifl_dev : nullptr, nh->unit, nh->vc_key, word);
	}
	// records 1 and 2: the container members' circuits by link index
	if (nh->mpinfo != nullptr) {
		const struct cont_members m = members_of(iff->iff_ifl);
		for (struct ifd_t *member : { m.fifd, m.pifd }) {
			if (member == nullptr)
				continue;
			const struct atm_mpslot *sl = slot_of(nh->mpinfo, member);
			if (sl == nullptr)
				return 0;
			uint8_t *rn = r + 8 * (link_index(iff->iff_ifl, member) == 0 ? 1 : 2);
			if (sdl[11] >= 24 && rn + 8 <= sdl + len)
				repl_write(rn, nh, sl->ifd, sl->ifl, sl->key, be32dec(sl->rw));
		}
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
	struct atmnh *nh = atmnh_of(in_atm_nhalloc(type, iff, k, ifa_addi_nhindex(slot)));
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


// An address's own objects undone; the subnet's routes and next hops only
// by their last address (owner).
void addr_undo(struct rtb *rtb, struct iff_t *iff, struct in_ifaddr *ia, bool owner)
{
	struct ifa_t *ifa = &ia->ia_ifa;
	in_tun_local_undo(rtb, iff, ia);
	if (owner)
		for (int s : { IFA_NH_NET, IFA_NH_BCAST, IFA_NH_DEST })
			in_nh_route_drop(rtb, static_cast<struct rnh_t *>(ifa->ifa_nh[s]));
	for (int s = 0; s < 4; s++)
		ifa->ifa_nh[s] = nullptr;
}

// An address of the family already on the subnet the request names.
struct ifa_t *same_subnet(struct iff_t *iff, const struct in_addrs *a)
{
	if (a->llen == 0 || a->dlen == 0 || a->dlen >= 32)
		return nullptr;
	struct ifa_t *sub = in_ifa_subnet_of(iff, a->local, nullptr);
	uint32_t net = 0;
	uint16_t len = 0;
	return sub != nullptr && in_ifa_dest(sub, &net, &len) && len == a->dlen && net == a->dst ? sub : nullptr;
}

// Whether another address of the family shares the address's subnet.
bool dest_shared(struct iff_t *iff, const struct ifa_t *ifa)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e != ifa && ifa->ifa_nh[IFA_NH_DEST] != nullptr && e->ifa_nh[IFA_NH_DEST] == ifa->ifa_nh[IFA_NH_DEST])
			return true;
	return false;
}

int addr_add(struct iff_t *iff, struct rtb *rtb, const struct in_ifareq *r, struct ifa_op_arg *arg)
{
	const struct in_addrs *a = &r->a;
	const uint32_t index = iff->iff_ifl->ifl_index;
	if (in_ifafind(iff, a->dst, a->dlen, a->local, a->llen) != nullptr)
		return EEXIST;
	// a second address of a subnet the unit has shares its routes
	struct ifa_t *sub = same_subnet(iff, a);
	uint8_t key[4];
	be32enc(key, a->dst);
	if (a->dlen != 0 && sub == nullptr && in_tun_dest_routed(rtb, a->dlen, key, index))
		return EADDRINUSE;
	if (a->llen != 0) {
		struct in_addr l;
		be32enc(&l, a->local);
		if (struct rtentry *rt = ip_rtfind(l, 0xA7, index, 0, 0, rtb); rt != nullptr && rt->rt_plen == 32)
			return EADDRINUSE;
	}
	uint32_t bcast = 0, net = 0;
	if (int e = in_chkaddrs(IN_IFCLASS_BCAST, sub != nullptr ? ifatoia(sub) : nullptr, r->plen, a, &bcast, &net))
		return e;
	struct in_ifaddr *ia = in_tun_ifa_alloc(iff, r);
	if (ia == nullptr)
		return ENOMEM;
	struct ifa_t *ifa = &ia->ia_ifa;
	int err = ENOMEM;
	if (sub != nullptr) {
		for (int s : { IFA_NH_DEST, IFA_NH_BCAST, IFA_NH_NET })
			ifa->ifa_nh[s] = sub->ifa_nh[s];
		ifa->ifa_flags |= sub->ifa_flags & IFAF_SUBNET_ALT;
	} else if (a->dlen != 0) {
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
	addr_undo(rtb, iff, ia, sub == nullptr);
	free(ia, M_IFADDR);
	return err;
}

// The last address of a subnet takes its hosts, with their circuits, and
// its routes; another address of it keeps them.
void addr_delete(struct iff_t *iff, struct rtb *rtb, struct ifa_t *ifa)
{
	(void)in_ifadelete(iff, ifa);
	struct in_ifaddr *ia = ifatoia(ifa);
	const bool owner = !dest_shared(iff, ifa);
	if (auto *d = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]); owner && d != nullptr && d->rnh_rt != nullptr)
		in_atm_mpt_subnet_gone(iff, rtb, d->rnh_addr + 4, d->rnh_rt->rt_plen);
	addr_undo(rtb, iff, ia, owner);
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

namespace {

// Only the routed families keep hosts (the others' media part is theirs).
bool hosts_family(struct iff_t *iff)
{
	const iff_proc_t rt = iffp_slot(iff, IFFP_RTREQUEST);
	return rt == in_atm_rtrequest || rt == in6_atm_rtrequest;
}

} // namespace

struct rnh_t *in_atm_get_multipoint_intf_route_nh(struct iff_t *iff, struct rnh_t *c)
{
	if (iff == nullptr || !hosts_family(iff))
		return nullptr;
	struct atmnh *nh = c != nullptr ? atmnh_of(c) : nullptr;
	struct atmnh *next = c == nullptr ? mp_head(iff) : nh != nullptr ? nh->mp_next : nullptr;
	return next != nullptr ? &next->common : nullptr;
}

struct rnh_t *in6_atm_get_multipoint_intf_route_nh(struct iff_t *iff, struct rnh_t *nh)
{
	return in_atm_get_multipoint_intf_route_nh(iff, nh);
}

int in_atm_nhchange(struct rnh_t *c, uint8_t type)
{
	struct atmnh *nh = atmnh_of(c);
	if (nh == nullptr || type != RNH_UNICAST)
		return EINVAL;
	c->rnh_type = RNH_UNICAST;
	(void)rnh_selective_change(c, ifstate_all_clients_mask);
	if (c->rnh_rt != nullptr && rt_rts_hooks.rt_ifstate_change_for_type != nullptr)
		(void)rt_rts_hooks.rt_ifstate_change_for_type(c->rnh_rt, 1);
	return 0;
}

int in6_atm_nhchange(struct rnh_t *c, uint8_t type)
{
	struct atmnh *nh = atmnh_of(c);
	if (nh == nullptr || type != RNH_UNICAST)
		return EINVAL;
	c->rnh_type = RNH_UNICAST;
	(void)rnh_selective_change(c, ifstate_all_clients_mask);
	if (c->rnh_rt != nullptr && rt_rts_hooks.rt_ifstate_change != nullptr)
		(void)rt_rts_hooks.rt_ifstate_change(c->rnh_rt, c->rnh_rt, 0);
	return 0;
}

int in_atm_cont_multipoint_vc_pre_op(struct iff_t *iff, struct ifl_t *member, int op)
{
	struct ifl_t *unit = iff != nullptr ? iff->iff_ifl : nullptr;
	if (member == nullptr || !cont_unit(unit) || !hosts_family(iff))
		return EINVAL;
	const struct cont_members m = members_of(unit);
	if (m.fifl == nullptr && m.pifl == nullptr)
		return EINVAL;
	int result = 0;
	if (op != 3)
		return 0;
	for (struct atmnh *nh = mp_head(iff); nh != nullptr; nh = nh->mp_next) {
		if (nh->mpinfo == nullptr)
			continue;
		for (struct atm_mpslot &sl : nh->mpinfo->slot) {
			if (sl.ifl != member || (sl.ifl != m.fifl && sl.ifl != m.pifl))
				continue;
			if (sl.key != 0) {
				result = vc_gone(nh, sl.ifl, sl.key);
				if (nh->vc_key == sl.key && nh->unit == sl.ifl)
					nh->vc_key = 0;
				sl.key = 0;
			}
			sl = {};
		}
	}
	return result;
}

int in_atm_cont_multipoint_vc_post_op(struct iff_t *iff, struct ifl_t *member, int op)
{
	struct ifl_t *unit = iff != nullptr ? iff->iff_ifl : nullptr;
	if (member == nullptr || !cont_unit(unit) || !hosts_family(iff))
		return EINVAL;
	const struct cont_members m = members_of(unit);
	if (m.fifl == nullptr || op != 1)
		return 0;
	const bool rep = if_platform()->is_rep != 0;
	const bool v6 = iff->iff_af == AF_INET6_FAMILY;
	for (struct atmnh *nh = mp_head(iff); nh != nullptr; nh = nh->mp_next) {
		if (nh->mpinfo == nullptr)
			continue;
		struct ifd_t *devs[2] = { m.fifd, m.pifd };
		struct ifl_t *units[2] = { m.fifl, m.pifl };
		for (int i = 0; i < 2; i++) {
			if (units[i] != member)
				continue;
			uint32_t *key = nullptr;
			struct atm_mpslot *sl = in_atm_get_multipoint_info(&nh->common, nullptr, &key, devs[i], units[i], nullptr);
			if (sl == nullptr)
				return EINVAL;
			if (rep && *key == 0)
				break;
			if (!rep)
				(void)atm_build_rewrite(units[i], sl->rw, v6);
			struct vc_addr v;
			if (vc_addr_parse(stored_sdl(nh), false, &v) != 0)
				break;
			uint32_t cookie = 0;
			const int e = vc_open_on(nh, units[i], &v, rep ? *key : 0, &cookie);
			if (e == EEXIST)
				break;
			if (e != 0)
				return e;
			*key = cookie;
			if (i == 0) {
				nh->vc_key = cookie;
				nh->unit = units[i];
			}
			if (!rep)
				(void)(v6 ? in6_atm_nhchange : in_atm_nhchange)(&nh->common, nh->common.rnh_type);
		}
	}
	return 0;
}

int in6_atm_cont_multipoint_vc_pre_op(struct iff_t *iff, struct ifl_t *member, int op)
{
	return in_atm_cont_multipoint_vc_pre_op(iff, member, op);
}

int in6_atm_cont_multipoint_vc_post_op(struct iff_t *iff, struct ifl_t *member, int op)
{
	return in_atm_cont_multipoint_vc_post_op(iff, member, op);
}

namespace {

void in_atm_mpt_sysinit(void *)
{
	atm_cont_hooks.mpt_pre_op = in_atm_cont_multipoint_vc_pre_op;
	atm_cont_hooks.mpt_post_op = in_atm_cont_multipoint_vc_post_op;
	atm_cont_hooks.mpt6_pre_op = in6_atm_cont_multipoint_vc_pre_op;
	atm_cont_hooks.mpt6_post_op = in6_atm_cont_multipoint_vc_post_op;
}

} // namespace

SYSINIT(in_atm_mpt, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, in_atm_mpt_sysinit, nullptr);
