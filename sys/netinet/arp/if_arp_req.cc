// ARP entries on request: a daemon's route requests for neighbours, the
// next-hop layer's resolution of one neighbour of a subnet, release, the
// rewrite the forwarding engines take, and the request sent on the wire.
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/arp/if_arp_var.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/kernel.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"

namespace {

bool sdl_type_ok(uint8_t t)
{
	return (t >= 6 && t <= 9) || t == 15 || t == 37 || t == 250;
}

int sdl_mac(const uint8_t *l2addr, const uint8_t **mac) { return ether_sdl_mac(l2addr, sdl_type_ok, mac); }

int set_rewrite(struct iff_t *iff, struct arpnh *an, const uint8_t *mac, int force)
{
	iff_proc_t fn = iffp_slot(iff, IFFP_SETREWRITE);
	if (fn == nullptr)
		return 0;
	struct ifd_t *dev = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	struct in_ether_setrewrite_args a = { &an->an_rnh, mac, dev, nullptr, force };
	return fn(iff, &a, 0);
}

struct rtentry *find_of_type(struct rtb *rtb, const uint8_t *addr, uint8_t type)
{
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, 32, addr, 0, 0, 0, 0);
	for (; rt != nullptr; rt = rt->rt_next)
		if (rt->rt_type == type)
			return rt;
	return nullptr;
}

struct ifa_t *entry_ifa(const struct rnh_t *base, struct iff_t *iff)
{
	// A subnet's resolve next hop keeps the local address there, not an
	// address record.
	if (base != nullptr && base->rnh_type != RNH_RESOLVE && base->rnh_llinfo != nullptr)
		return static_cast<struct ifa_t *>(base->rnh_llinfo);
	return iff->iff_primary_ifa != nullptr ? iff->iff_primary_ifa : iff->iff_addrs;
}

void debug_line(const char *fmt, const char *who)
{
	if (zvf_arp_debug == 0)
		return;
	char line[64];
	snprintf(line, sizeof(line), fmt, who);
	arp_log(line);
}

// Cache limit: one entry that only its host route uses goes, earliest first.
void evict_one(void)
{
	if (arp_cache_size_threshold == 0 || arp_cache_size <= arp_cache_size_threshold)
		return;
	for (uint8_t q = ARPT_Q_TIMO; q <= ARPT_Q_REARP; q++)
		for (struct arpnh *an = arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr); an != nullptr;
		     an = arp_node_get_next_expiry_node(&arpnh_roots[q], an))
			if (an->an_rnh.rnh_refcnt <= 1) {
				arp_free(an, 1, 1);
				return;
			}
}

void place_perm(struct arpnh *an)
{
	arp_nh_remove_from_q(an);
	an->an_onq = ARPT_Q_PERM;
	arp_node_insert(&arpnh_roots[ARPT_Q_PERM], an);
}

void set_perm_bit(struct arpnh *an)
{
	if (an->an_rnh.rnh_flags & ARPF_PERM)
		an->an_rnh.rnh_fwd_flags |= ARP_FWDF_PERM;
	else
		an->an_rnh.rnh_fwd_flags &= ~ARP_FWDF_PERM;
}

int rtrequest_existing(struct rtb *rtb, struct iff_t *iff, struct rtentry *rt, uint8_t rt_type, uint8_t nhtype,
    uint16_t nhflags, const uint8_t *mac, int op, struct rtentry **out_rt, struct arpnh **out_an, bool *perm_changed)
{
	struct rnh_t *nh = rt->rt_nh;
	if (!arp_is_entry(nh))
		return EADDRNOTAVAIL;
	struct arpnh *an = arpnh_of(nh);
	*out_an = an;
	if (nhtype == RNH_DISCARD) {
		// The neighbour becomes a static discard entry: its route moves
		// to a new entry and the old one goes.
		if (nh->rnh_kflags & RNHKF_ARP_MACFILTER)
			return EADDRNOTAVAIL;
		struct arpnh *dn = nullptr;
		int e = arp_rtclone(nh, iff, static_cast<struct ifa_t *>(nh->rnh_llinfo), an->an_sin.sin_addr,
		    (uint16_t)(nhflags & ARPF_REQ_MASK), mac, 1, 0, nh->rnh_sec_ifl_index, rt_type, nullptr, &dn);
		if (e != 0)
			return e;
		struct rtentry *nrt = rt_change(rtb, rt, &dn->an_rnh);
		if (nrt == nullptr) {
			arp_nh_free(&dn->an_rnh);
			return EINVAL;
		}
		nrt->rt_flags |= 0x90;
		dn->an_rnh.rnh_rt = nrt;
		*perm_changed = (nh->rnh_flags & ARPF_PERM) != (dn->an_rnh.rnh_flags & ARPF_PERM);
		*out_an = nullptr;
		arp_free(an, 0, 1);
		if ((e = arp_driver_nh(iff, ARP_DRV_ADD, &dn->an_rnh)) != 0) {
			rnh_attach(&dn->an_rnh);
			arp_free(dn, 1, 0);
			return e;
		}
		rnh_attach(&dn->an_rnh);
		place_perm(dn);
		arprequest(dn, iff);
		*out_rt = nrt;
		*out_an = dn;
		return 0;
	}
	uint16_t d = (uint16_t)((nhflags ^ nh->rnh_flags) & (ARPF_PUBLISH | ARPF_PERM));
	if (mac == nullptr && (d == 0 || d == ARPF_PUBLISH)) {
		nh->rnh_flags = (uint16_t)((nh->rnh_flags & ~ARPF_PUBLISH) | (nhflags & ARPF_PUBLISH));
		if (op == RT_OP_CHANGE && rt_type == RTT_USER && d == 0) {
			struct rtentry *user = find_of_type(rtb, an->an_sin.sin_addr, RTT_USER);
			if (user == nullptr || !(user->rt_flags & 0x2))
				return EEXIST;
			arp_rt_mark_changed(user, 1);
			*out_rt = user;
			return 0;
		}
		*out_rt = rt;
		return 0;
	}
	arp_nh_remove_from_q(an);
	int changed = 0;
	bool left_hold = false;
	if (mac != nullptr) {
		changed = set_rewrite(iff, an, mac, 0) != 0;
		if (nh->rnh_type == RNH_HOLD) {
			nh->rnh_type = RNH_UNICAST;
			int e = arp_driver_nh(iff, ARP_DRV_CHANGE, nh);
			if (e != 0) {
				nh->rnh_type = RNH_HOLD;
				memset(an->an_l2rewrite, 0, an->an_l2len);
				an->an_l2len = 0;
				arp_expire(an, ARPT_Q_RETRY);
				return e;
			}
			nh->rnh_output = arp_resolved_output;
			left_hold = true;
			debug_line("%s:\tHOLD -> Unicast\n", "arp_rtrequest");
		}
		arp_flush(an, 0);
	}
	uint16_t was_perm = nh->rnh_flags & ARPF_PERM;
	nh->rnh_flags = (uint16_t)((nh->rnh_flags & ~(ARPF_PUBLISH | ARPF_PERM)) |
	    (nhflags & (ARPF_PUBLISH | ARPF_PERM)));
	if (nh->rnh_flags & ARPF_PERM) {
		place_perm(an);
		debug_line("%s:\tAdded to PERM Q\n", "arp_rtrequest");
	} else if (mac == nullptr) {
		arp_expire(an, ARPT_Q_REARP);
		arprequest(an, iff);
		debug_line("%s:\t    Added to REARP Q\n", "arp_rtrequest");
	} else {
		arp_expire(an, ARPT_Q_TIMO);
		debug_line("%s:\t    Added to TIMO Q\n", "arp_rtrequest");
		if (arp_fabric_sender_report())
			arp_rt_mark_changed(rt, 0);
	}
	if (was_perm != (nh->rnh_flags & ARPF_PERM)) {
		set_perm_bit(an);
		*perm_changed = true;
	}
	bool significant = changed || rnh_subnh_changed(nh);
	*out_rt = rt;
	if (!significant && d == 0 && !left_hold)
		return 0;
	if (!left_hold) {
		int e = arp_driver_nh(iff, ARP_DRV_CHANGE, nh);
		if (e != 0)
			return e;
	}
	arp_rt_mark_changed(rt, significant ? 3 : 2);
	rnh_selective_change(nh, ifstate_all_clients_mask);
	return 0;
}

int rtrequest_delete(struct rtb *rtb, struct iff_t *iff, struct rtentry *rt)
{
	if (rt == nullptr || !arp_is_entry(rt->rt_nh))
		return EADDRNOTAVAIL;
	struct rnh_t *nh = rt->rt_nh;
	struct arpnh *an = arpnh_of(nh);
	if (nh->rnh_refcnt <= 1 || rtb->rtb_id == 1 || rtb->rtb_id == 36735 || nh->rnh_type == RNH_DISCARD) {
		if (!(an->an_rnh.rnh_rt && an->an_rnh.rnh_rt->rt_type != RTT_USER))
			panic("Assertion %s (file %s, line %d) failed!",
			    "an->an_rnh.rnh_rt && an->an_rnh.rnh_rt->rt_type != RTT_USER", "sys/netinet/if_arp", __LINE__);
		arp_free(an, 1, 1);
		return 0;
	}
	// Other routes still go through the neighbour: it is verified again.
	bool tell = nh->rnh_sec_ifl_index != 0 || (nh->rnh_flags & (ARPF_PUBLISH | ARPF_PERM));
	arp_nh_remove_from_q(an);
	arp_reset_underlying_iflindex(an);
	if (!(nh->rnh_flags & ARPF_PERM))
		an->an_retries = (uint16_t)arp_maxtries;
	nh->rnh_flags &= (uint16_t)~(ARPF_PUBLISH | ARPF_PERM);
	nh->rnh_fwd_flags &= ~ARP_FWDF_PERM;
	arp_expire(an, rnh_is_replicated() ? ARPT_Q_REARP : ARPT_Q_RETRY);
	arprequest(an, iff);
	if (tell) {
		int e = arp_driver_nh(iff, ARP_DRV_CHANGE, nh);
		if (e != 0)
			return e;
		arp_rt_mark_changed(rt, 1);
		rnh_selective_change(nh, ifstate_all_clients_mask);
	}
	return 0;
}

int rtrequest_new(struct rtb *rtb, struct iff_t *iff, const uint8_t *addr, uint8_t rt_type, uint8_t nhtype,
    uint16_t nhflags, const uint8_t *mac, uint32_t ifl_index, bool rep, struct rtentry **out_rt, struct arpnh **out_an);

} // namespace

int arp_resolved_output(struct rnh_t *nh, void *m, int flags)
{
	iff_proc_t fn = iffp_slot(nh->rnh_iff, IFFP_OUTPUT);
	if (fn == nullptr) {
		m_freem(static_cast<struct mbuf *>(m));
		return ENETDOWN;
	}
	struct iffp_output_args a = { nh, static_cast<struct mbuf *>(m) };
	return fn(nh->rnh_iff, &a, (uint32_t)flags);
}

int arp_rtrequest(struct rtb *rtb, int op, uint16_t plen, const uint8_t *addr, uint8_t rt_type, uint32_t ifl_index,
    uint8_t nhtype, uint16_t nhflags, const uint8_t *l2addr, struct rtentry **out_rt)
{
	struct rtentry *dummy = nullptr;
	if (out_rt == nullptr)
		out_rt = &dummy;
	if (plen != 32 || (rt_type != RTT_USER && rt_type != RTT_IFDEST && rt_type != RTT_IFDEST_DOWN) ||
	    (nhtype != RNH_UNICAST && nhtype != RNH_DISCARD))
		return EADDRNOTAVAIL;
	struct iff_t *iff = iff_get_by_index(2, ifl_index);
	if (iff == nullptr || rtb == nullptr || rtb->rtb_ops == nullptr)
		return EINVAL;
	bool rep = rnh_is_replicated();
	if (iff->iff_flags & IFF_F_UNNUMBERED) {
		if (op < RT_OP_ADD || op > RT_OP_DELETE)
			return EOPNOTSUPP;
		if (op != RT_OP_DELETE && rt_type != RTT_USER && !rep)
			return EOPNOTSUPP;
		if (op == RT_OP_DELETE && rt_type == RTT_USER)
			return EOPNOTSUPP;
		return ENOENT;   // no donor family to reach routes through
	}
	if (nhtype == RNH_DISCARD && !(op == RT_OP_DELETE && rep) &&
	    (nhflags & (ARPF_PUBLISH | ARPF_PERM)) != (ARPF_PUBLISH | ARPF_PERM))
		return EINVAL;
	arp_init();
	uint32_t a = be32dec(addr);
	struct rtentry *rt = arp_host_route(rtb, a, ifl_index);
	if (zvf_arp_debug) {
		char line[128];
		snprintf(line, sizeof(line), "%s: op: %u, addr: %u.%u.%u.%u, sender_rtsid: %u, nhflags: %u\n",
		    "arp_rtrequest", (unsigned)op, a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff,
		    (unsigned)if_req_sender(), (unsigned)nhflags);
		arp_log(line);
	}
	if (op == RT_OP_DELETE) {
		int e = 0;
		if (arp_fabric_delete(rtb, a, rt, &e))
			return e;
		return rtrequest_delete(rtb, iff, rt);
	}
	if (op != RT_OP_ADD && op != RT_OP_CHANGE)
		return EOPNOTSUPP;
	*out_rt = nullptr;
	const uint8_t *mac = nullptr;
	if (l2addr != nullptr) {
		int e = sdl_mac(l2addr, &mac);
		if (e != 0)
			return e;
	} else if ((nhflags & ARPF_PERM) &&
	    !(rt != nullptr && rt->rt_nh != nullptr &&
	        (rt->rt_nh->rnh_type == RNH_UNICAST || rt->rt_nh->rnh_type == RNH_DISCARD))) {
		return EDESTADDRREQ;
	}
	if ((nhflags & ARPF_REQ_MASK) == ARPF_PUBLISH)
		return EINVAL;
	struct arpnh *an = nullptr;
	bool perm_changed = false;
	int e = rt != nullptr
	    ? rtrequest_existing(rtb, iff, rt, rt_type, nhtype, nhflags, mac, op, out_rt, &an, &perm_changed)
	    : rtrequest_new(rtb, iff, addr, rt_type, nhtype, nhflags, mac, ifl_index, rep, out_rt, &an);
	if (e == 0 && an != nullptr)
		arp_fabric_neighbour(rtb, an, op, perm_changed, ifl_index, out_rt);
	return e;
}

namespace {

int rtrequest_new(struct rtb *rtb, struct iff_t *iff, const uint8_t *addr, uint8_t rt_type, uint8_t nhtype,
    uint16_t nhflags, const uint8_t *mac, uint32_t ifl_index, bool rep, struct rtentry **out_rt, struct arpnh **out_an)
{
	// A new neighbour.
	if (nhtype == RNH_DISCARD && find_of_type(rtb, addr, RTT_USER) != nullptr)
		return EADDRNOTAVAIL;
	struct rtentry *crt = rtb->rtb_ops->rn_match(rtb, RN_MATCH_IF, 32, addr, ifl_index);
	if (crt == nullptr || crt->rt_nh == nullptr || crt->rt_nh->rnh_type != RNH_RESOLVE)
		return EADDRNOTAVAIL;
	if (mac == nullptr && !rep)
		return EDESTADDRREQ;
	struct arpnh *an = nullptr;
	struct rtentry *hrt = nullptr;
	int e = arp_rtclone(crt->rt_nh, iff, entry_ifa(crt->rt_nh, iff), addr, (uint16_t)(nhflags & ARPF_REQ_MASK), mac,
	    nhtype == RNH_DISCARD, rt_type == RTT_USER ? 3 : 1, 0, rt_type, &hrt, &an);
	if (e != 0)
		return e;
	if (mac != nullptr) {
		if (an->an_rnh.rnh_flags & ARPF_PERM) {
			place_perm(an);
			debug_line("%s:\tNew RT, Added to PERM Q\n", "arp_rtrequest");
		} else {
			arp_expire(an, ARPT_Q_TIMO);
			debug_line("%s:\t    New RT, Added to TIMO Q\n", "arp_rtrequest");
		}
		if (an->an_rnh.rnh_type == RNH_DISCARD)
			arprequest(an, iff);
	} else {
		arp_expire(an, ARPT_Q_REARP);
	}
	*out_rt = hrt;
	*out_an = an;
	return 0;
}

} // namespace

int arp_rtclone(struct rnh_t *base_nh, struct iff_t *iff, struct ifa_t *ifa, const uint8_t *addr, uint16_t nhflags,
    const uint8_t *mac, int discard, int addroute, uint32_t l2ifl, uint8_t rt_type, struct rtentry **out_rt,
    struct arpnh **out_nh, uint32_t index)
{
	arp_init();
	evict_one();
	if (int e = vm_map_veto(); e != 0)
		return e;
	int scope = base_nh != nullptr ? rnh_get_scope(base_nh) : RNH_SCOPE_PUBLIC;
	uint16_t tid = iff->iff_rtbid;
	if (scope == RNH_SCOPE_PRIVATE && (tid == 36735 || tid == 36736 || tid == 1 || tid == 2))
		scope = RNH_SCOPE_PRIVATE_IRI;
	// A replica makes the entry under the master's index: a family that
	// changes sub-next hops names it first, any other second.
	if (index == 0 && rnh_is_replicated()) {
		uint32_t first = 0, second = 0;
		rnh_addi_get_nhindex(&second, &first);
		index = rnh_iff_has_subnh_change(iff) ? first : second;
	}
	uint32_t l2cap = arp_l2len(iff);
	if (l2cap > 255)
		l2cap = 255;
	struct arpnh *an = arp_nh_alloc((uint32_t)sizeof(struct arpnh) + l2cap, index, scope);
	if (an == nullptr)
		return ENOMEM;
	struct rnh_t *nh = &an->an_rnh;
	nh->rnh_iff = iff;
	nh->rnh_af = 2;
	nh->rnh_ifl_index = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	nh->rnh_rtb_index = tid;
	an->an_sin.sin_len = sizeof(struct arp_sin);
	an->an_sin.sin_family = 2;
	memcpy(an->an_sin.sin_addr, addr, 4);
	nh->rnh_addr = reinterpret_cast<const uint8_t *>(&an->an_sin);
	nh->rnh_flags = (uint16_t)(nhflags | ARPF_ENTRY);
	an->an_onq = ARPT_Q_NONE;
	set_perm_bit(an);
	nh->rnh_llinfo = ifa;
	nh->rnh_sec_ifl_index = l2ifl;
	if (mac != nullptr) {
		set_rewrite(iff, an, mac, 1);
		if (discard) {
			nh->rnh_type = RNH_DISCARD;
			nh->rnh_output = ifoutput_discard;
			// the system answers for this MAC: the device must take it
			struct ifl_t *ifl = iff->iff_ifl;
			if (int e = arp_add_mac(ifl != nullptr ? ifl->ifl_dev : nullptr, mac, ifl)) {
				arp_nh_free(nh);
				return e;
			}
			nh->rnh_kflags |= RNHKF_ARP_MACFILTER;
		} else {
			nh->rnh_type = RNH_UNICAST;
			nh->rnh_output = arp_resolved_output;
		}
	} else {
		nh->rnh_type = RNH_HOLD;
		nh->rnh_output = arp_wait_nh_output;
	}
	if (!(addroute & ARP_RTCLONE_ADD_ROUTE)) {
		*out_nh = an;
		return 0;
	}
	struct rtb *rtb = arp_iff_rtb(iff);
	if (rtb == nullptr)
		panic("%s(): rtb is NULL\n", "arp_rtclone");
	int e = arp_driver_nh(iff, ARP_DRV_ADD, nh);
	if (e != 0) {
		arp_nh_free(nh);
		return e;
	}
	rnh_attach(nh);
	uint32_t owner = nh->rnh_ifl_index;
	struct rtentry *dest = nullptr, *hrt = nullptr;
	uint32_t flags = (discard ? 0x80 : 0) | ((nh->rnh_kflags & RNHKF_ARP_MACFILTER) ? 0x10 : 0);
	if ((addroute & ARP_RTCLONE_ADD_DEST_ROUTE) && rt_type == RTT_USER) {
		dest = rt_add(rtb, 32, addr, 0, RTT_IFDEST, owner, flags, nh, nullptr);
		if (dest == nullptr)
			goto fail;
	}
	hrt = rt_add(rtb, 32, addr, 0, rt_type == RTT_USER ? RTT_USER : RTT_IFDEST, owner,
	    flags | (rt_type == RTT_USER && (iff->iff_flags & IFF_F_UNNUMBERED) ? 0x2 : 0), nh, nullptr);
	if (hrt == nullptr) {
		if (dest != nullptr)
			rt_delete(rtb, dest);
		goto fail;
	}
	// The entry belongs to its ARP host route, never to a user route.
	nh->rnh_rt = dest != nullptr ? dest : hrt;
	if (out_rt != nullptr)
		*out_rt = nh->rnh_rt;
	*out_nh = an;
	return 0;
fail:
	e = arp_driver_nh(iff, ARP_DRV_DELETE, nh);
	arp_flush(an, 1);
	rnh_detach(nh);
	return e != 0 ? e : ENOMEM;
}

int (*arp_tag_nhresolve)(struct rtb *, struct rnh_t *, uint16_t, const uint8_t *, struct rnh_t **, const uint8_t *,
    uint32_t);
void (*arp_tag_event)(int, uint32_t);

int arp_nhresolve(struct rtb *rtb, struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr, struct rnh_t **out_nh,
    const uint8_t *tag, uint32_t index)
{
	struct iff_t *iff = base_nh != nullptr ? base_nh->rnh_iff : nullptr;
	if (iff == nullptr)
		return EINVAL;
	if (iff->iff_flags & IFF_F_NO_RESOLVE)
		return EOPNOTSUPP;
	if (tag != nullptr)
		return arp_tag_nhresolve != nullptr ? arp_tag_nhresolve(rtb, base_nh, plen, addr, out_nh, tag, index)
		                                    : EOPNOTSUPP;
	if (!rnh_is_replicated() && (iff->iff_flags & IFF_F_NO_LEARN))
		return EOPNOTSUPP;
	if (plen != 32)
		return EINVAL;
	// A replica makes the gateway's entry under the master's index only.
	if (rnh_is_replicated() && index == 0 && rnh_get_scope(base_nh) != RNH_SCOPE_PRIVATE)
		return EINVAL;
	struct arpnh *an = nullptr;
	int e = arp_rtclone(base_nh, iff, entry_ifa(base_nh, iff), addr, 0, nullptr, 0, ARP_RTCLONE_ADD_ROUTE,
	    base_nh->rnh_sec_ifl_index, RTT_IFDEST, nullptr, &an, index);
	if (e != 0)
		return e;
	an->an_retries = (uint16_t)arp_maxtries;
	arp_expire(an, ARPT_Q_RETRY);
	arprequest(an, iff);
	*out_nh = &an->an_rnh;
	return 0;
}

int arp_resolve(struct rtb *, struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr, struct rtentry **out_rt)
{
	struct iff_t *iff = base_nh != nullptr ? base_nh->rnh_iff : nullptr;
	if (iff == nullptr)
		return EINVAL;
	if (iff->iff_flags & IFF_F_NO_RESOLVE)
		return EOPNOTSUPP;
	if (rnh_is_replicated() && !(iff->iff_kflags & IFF_KF_PRIVATE))
		return EOPNOTSUPP;
	if (iff->iff_flags & IFF_F_NO_LEARN)
		return EOPNOTSUPP;
	if (plen != 32)
		panic("arp_resolve prefix length");
	if (addr[0] == 127)
		return EOPNOTSUPP;
	arp_stats.c[ARPS_RESOLVES]++;
	struct arpnh *an = nullptr;
	struct rtentry *rt = nullptr;
	int e = arp_rtclone(base_nh, iff, entry_ifa(base_nh, iff), addr, 0, nullptr, 0, ARP_RTCLONE_ADD_ROUTE,
	    base_nh->rnh_sec_ifl_index, RTT_IFDEST, &rt, &an);
	if (e != 0)
		return e;
	an->an_retries = (uint16_t)arp_maxtries;
	arp_expire(an, ARPT_Q_RETRY);
	if (arp_mark(an)) {
		arp_drop(an, 1, 1);
		return ENOMEM;
	}
	arprequest(an, iff);
	*out_rt = rt;
	return 0;
}

// The family's interface next hop: kernel flag 8 and forwarding flag bit 18.
constexpr uint32_t ARP_INTF_NH_KFLAGS = 0x8;
constexpr uint64_t ARP_INTF_NH_FWD_FLAGS = 1ull << 18;

int arp_nhrequest(struct rtb *rtb, struct iff_t *iff, uint8_t nhtype, uint16_t flags, const uint8_t *gateway, uint32_t,
    struct rnh_t **out)
{
	if (iff == nullptr || iff->iff_af != 2)
		panic("arp_nhrequest");
	if (flags & 0x100) {
		if (nhtype != RNH_UNICAST) {
			log(LOG_ERR, "%s: nhtype is %d\n", "arp_nhrequest", (int)nhtype);
			return EOPNOTSUPP;
		}
		return rnh_iff_intf_nh(rtb, iff, flags, ARP_INTF_NH_KFLAGS, ARP_INTF_NH_FWD_FLAGS, true, "arp_nhrequest", out);
	}
	// Only a mirroring engine makes neighbours this way, on donor-backed families.
	if (!rnh_is_replicated() || !(iff->iff_flags & IFF_F_UNNUMBERED))
		return EOPNOTSUPP;
	if (gateway == nullptr || gateway[0] < 8)
		return EINVAL;
	return ENOENT;
}

void arp_nhfree(struct rnh_t *nh)
{
	if (struct iff_t *iff = nh->rnh_iff; iff != nullptr && iff->iff_nh == nh) {
		rnh_iff_own_nh_release(iff);
		return;
	}
	if (!arp_is_entry(nh)) {
		rnh_detach(nh);
		return;
	}
	struct arpnh *an = arpnh_of(nh);
	if (arp_tag_event != nullptr)
		arp_tag_event(ARP_TAG_FREED, nh->rnh_index);
	arp_flush(an, 1);
	arp_nh_remove_from_q(an);
	arp_reset_underlying_iflindex(an);
	arp_driver_nh(nh->rnh_iff, ARP_DRV_DELETE, nh);
	rnh_detach(nh);
}

void arp_rtchange(struct ifa_t *ifa, struct rtentry *rt)
{
	struct rnh_t *nh = rt->rt_nh;
	if (nh == nullptr || nh->rnh_type == 8 || (nh->rnh_flags & 0x2) || nh->rnh_llinfo == ifa)
		return;
	nh->rnh_llinfo = ifa;
	arp_driver_nh(nh->rnh_iff, ARP_DRV_CHANGE, nh);
	rnh_selective_change(nh, ifstate_all_clients_mask);
}

namespace {

struct ifa_gone_walk {
	struct iff_t *iff;
	struct ifa_t *gone;
};

// The address an entry for addr on iff takes instead of gone: the one
// whose subnet holds it, else the family's primary, else its first.
struct ifa_t *source_instead(struct iff_t *iff, const uint8_t *addr, const struct ifa_t *gone)
{
	if (struct ifa_t *e = in_ifa_subnet_of(iff, be32dec(addr), gone))
		return e;
	if (iff->iff_primary_ifa != nullptr && iff->iff_primary_ifa != gone)
		return iff->iff_primary_ifa;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e != gone)
			return e;
	return nullptr;
}

int ifa_gone_one(void *arg, struct rnh_t *nh)
{
	auto *w = static_cast<ifa_gone_walk *>(arg);
	if (nh->rnh_llinfo != w->gone)
		return 0;
	bool entry = arp_is_entry(nh);
	nh->rnh_llinfo = entry && nh->rnh_iff == w->iff ? source_instead(w->iff, arpnh_of(nh)->an_sin.sin_addr, w->gone)
						    : nullptr;
	if (entry) {
		arp_driver_nh(nh->rnh_iff, ARP_DRV_CHANGE, nh);
		rnh_selective_change(nh, ifstate_all_clients_mask);
	}
	return 0;
}

} // namespace

// An entry cloned under one subnet takes the family's primary address as
// its source, so the subnet walk alone leaves entries naming an address
// after its record is freed (a retry's request then read freed memory).
void arp_ifa_gone(struct iff_t *iff, struct ifa_t *ifa)
{
	struct ifa_gone_walk w = { iff, ifa };
	(void)rnh_walk(ifa_gone_one, NHID_RANGE_ANY, &w);
}

int arp_getrewrite(struct rnh_t *nh, int kind, const uint8_t **out, void *)
{
	if (out != nullptr)
		*out = nullptr;
	if (!arp_is_entry(nh))
		return 0;
	struct arpnh *an = arpnh_of(nh);
	if ((nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_DISCARD) || an->an_l2len == 0)
		return 0;
	const struct iff_t *iff = nh->rnh_iff;
	const struct ifd_t *dev = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	switch (kind) {
	case 0:
		if (out != nullptr)
			*out = an->an_l2rewrite;
		return an->an_l2len;
	case 2:
		if (out != nullptr)
			*out = an->an_l2rewrite;
		if (dev != nullptr && dev->ifd_media.ifm_type == 9)
			return an->an_l2len;
		return ETHER_ADDR_LEN;
	case 3:
		log(LOG_ERR, "%s IFFP_GETREPLICATION not implemented!\n", "arp_getrewrite");
		return 0;
	default:
		return 0;
	}
}

// ---- The route layer's slots ----

int arp_slot_nhresolve(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	return arp_nhresolve(a->rtb, a->nh, a->plen, a->addr, a->out, a->tag, a->index);
}

int arp_slot_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	return arp_nhrequest(a->rtb, iff, a->type, a->nh_flags, a->gateway, a->index, a->out);
}

int arp_slot_rtrequest(struct iff_t *, void *args, uint32_t) { return ether_nbr_slot_rtrequest(args, arp_rtrequest); }

int arp_slot_nhfree(struct iff_t *, void *nh, uint32_t)
{
	arp_nhfree(static_cast<struct rnh_t *>(nh));
	return 0;
}

// ---- The request on the wire ----

int arp_request_bump_priority;

int arp_send_request(struct iff_t *iff, const uint8_t *sha, const uint8_t *spa, const uint8_t *tpa)
{
	if (iff == nullptr || (iff->iff_flags & IFF_F_NO_RESOLVE))
		return EINVAL;
	if (rnh_is_replicated() && !(iff->iff_kflags & IFF_KF_PRIVATE))
		return EOPNOTSUPP;
	iff_proc_t arpoutput = iffp_slot(iff, IFFP_ARPOUTPUT);
	if (arpoutput == nullptr || sha == nullptr)
		return ENXIO;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr) {
		arp_stats.c[ARPS_NOMEM]++;
		return ENOMEM;
	}
	m_align(m, (int)sizeof(struct arp_hdr));
	m->m_len = m->m_pkthdr.len = (int)sizeof(struct arp_hdr);
	if (arp_request_bump_priority)
		m->m_flags |= M_CONTROL;
	auto *ah = mtod(m, struct arp_hdr *);
	memset(ah, 0, sizeof(*ah));
	be16enc(ah->ar_hrd, 1);
	be16enc(ah->ar_pro, 0x0800);
	ah->ar_hln = ETHER_ADDR_LEN;
	ah->ar_pln = 4;
	be16enc(ah->ar_op, ARPOP_REQUEST);
	memcpy(ah->ar_sha, sha, ETHER_ADDR_LEN);
	memcpy(ah->ar_spa, spa, 4);
	memcpy(ah->ar_tpa, tpa, 4);
	const struct ifd_t *dev = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	int hdrlen = dev != nullptr && dev->ifd_media.ifm_type == 9 ? (int)arp_l2len(iff) : ETHER_HDR_LEN;
	struct iffp_arpoutput_args out = { m, hdrlen, nullptr };
	arpoutput(iff, &out, 0);
	arp_stats.c[ARPS_REQ_SENT]++;
	return 0;
}

void arprequest(struct arpnh *an, struct iff_t *iff)
{
	if (iff == nullptr)
		return;
	const uint8_t *sha = nullptr;
	if (an->an_rnh.rnh_type == RNH_DISCARD && an->an_l2len >= ETHER_ADDR_LEN)
		sha = an->an_l2rewrite;
	else
		sha = in_ether_enaddr_of(iff);
	uint8_t spa[4] = {}, tpa[4];
	struct ifa_prefix local;
	if (an->an_rnh.rnh_type == RNH_DISCARD)
		memcpy(spa, an->an_sin.sin_addr, 4);
	else if (ifa_prefix_get(static_cast<struct ifa_t *>(an->an_rnh.rnh_llinfo), IFA_NH_LOCAL, &local) &&
	    local.plen == 32)
		memcpy(spa, local.addr, 4);
	memcpy(tpa, RNH_IS_ARP(an->an_rnh.rnh_type) ? an->an_sin.sin_addr : spa, 4);
	(void)arp_send_request(iff, sha, spa, tpa);
}

// The chassis transport resolves its neighbours' internal addresses itself:
// its neighbour table gives the MAC, so these entries are permanent, off
// the ARP timers, and go only when the transport deletes them.
struct rtentry *arp_iri_rtmatch(int mode, const uint8_t *addr, uint32_t ifl_index, struct rtb *rtb)
{
	struct in_addr a;
	memcpy(&a, addr, sizeof(a));
	return ip_rtmatch(mode, a, ifl_index, rtb);
}

int arp_iri_rtrequest(struct rtb *rtb, int op, uint16_t plen, const uint8_t *addr, uint8_t rt_type, uint32_t ifl_index,
    uint8_t nh_kind, struct rtentry **out)
{
	return arp_rtrequest(rtb, op, plen, addr, rt_type, ifl_index, nh_kind, 0, nullptr, out);
}

// Off the timers; a permanent entry is on none and stays listed.
void arp_iri_q_remove(struct rnh_t *nh)
{
	if (arp_is_entry(nh) && arpnh_of(nh)->an_onq != ARPT_Q_PERM)
		arp_nh_remove_from_q(arpnh_of(nh));
}

int arp_iri_rtclone(struct rnh_t *base, struct iff_t *iff, const uint8_t *addr, const uint8_t *mac)
{
	struct arpnh *an = nullptr;
	int e = arp_rtclone(base, iff, entry_ifa(base, iff), addr, ARPF_PERM, mac, 0, ARP_RTCLONE_ADD_ROUTE, 0,
	    RTT_IFDEST, nullptr, &an);
	if (e != 0)
		return e;
	place_perm(an);
	return 0;
}

// An existing entry follows the neighbour's MAC; the engines hear of a change.
int arp_iri_nh_resolve(struct iff_t *iff, struct rnh_t *nh, const uint8_t *mac, struct ifd_t *)
{
	if (iff == nullptr || !arp_is_entry(nh))
		return EINVAL;
	if (set_rewrite(iff, arpnh_of(nh), mac, 0) == 0)
		return 0;
	int e = arp_driver_nh(iff, ARP_DRV_CHANGE, nh);
	if (e != 0)
		return e;
	rnh_selective_change(nh, ifstate_all_clients_mask);
	return 0;
}

SYSCTL_DECL(_net_link_ether_inet);
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_request_bump_priority, CTLFLAG_RW, &arp_request_bump_priority, 0, "");
