// IPv4's side of multicast next hops: its entry points into the table
// layer's multicast next hops, and the two output methods that copy one
// packet to every member of a multicast next hop's interface list or of a
// multicast composite's member list. A member that is a table's own local
// unit, or a local-delivery next hop, gets its copy through local input.
//
// N members cost N - 1 copies: each member found sends a copy to the one
// found before it, and the last one gets the packet itself. Copies share
// cluster storage; only the local copy's IP header is made writable, as
// forwarding lowers the TTL of the others in place.
#include "sys/netinet/ip_mnh.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/systm.h"

namespace {

constexpr int LOCAL_NH_SLOT = 6;
// Nested multicast composites are followed this deep.
constexpr int MC_COMP_DEPTH = 16;

struct member_list {
	const uint32_t *ids;
	uint32_t n;
};

// The list to replicate to: the secondary one for a packet the family
// allows it for, received on a unit whose device has a port type, unless
// the caller says never; a missing unit or a missing secondary list drops
// the packet. A locally sent packet that names no receiving unit takes
// the full list.
bool choose_list(const struct ip_mnh_family *f, struct mbuf *m, int flags, struct member_list full,
    const uint32_t *secondary, struct member_list *out)
{
	uint32_t rcv = m->m_pkthdr.rcvidx;
	struct ifl_t *ifl = ifl_get_by_index(rcv);
	if (ifl == nullptr && !(rcv == null_ifl_idx && (flags & IP_MOUT_LOCAL))) {
		f->count_drop();
		m_freem(m);
		return false;
	}
	if (ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype != 0 &&
	    f->secondary_ok(m) && !(flags & IP_MOUT_NO_SECONDARY)) {
		if (secondary == nullptr) {
			f->count_drop();
			m_freem(m);
			return false;
		}
		*out = { secondary + 1, secondary[0] };
		return true;
	}
	*out = full;
	return true;
}

struct iff_t *family_of(const struct ip_mnh_family *f, uint32_t ifl_index)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	return ifl != nullptr ? iff_find(ifl, f->af) : nullptr;
}

// The local unit of the table of a unit's own family, when the unit is
// that local unit.
struct iff_t *table_local_family(const struct ip_mnh_family *f, uint32_t ifl_index)
{
	struct iff_t *iff = family_of(f, ifl_index);
	if (iff == nullptr)
		return nullptr;
	struct ifl_t *lu = ifl_local_find(iff->iff_rtbid);
	return lu != nullptr && lu->ifl_index == ifl_index ? iff : nullptr;
}

struct rtb *rcv_table(const struct ip_mnh_family *f, const struct mbuf *m)
{
	return ip_iff_rtb(family_of(f, m->m_pkthdr.rcvidx));
}

// A copy for local input, its header its own.
struct mbuf *local_copy(const struct ip_mnh_family *f, struct mbuf *m)
{
	struct mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
	if (c != nullptr && (c->m_flags & M_EXT))
		c = m_pullup(c, f->hdr_len < c->m_pkthdr.len ? f->hdr_len : c->m_pkthdr.len);
	return c;
}

// Local input through the table's local-delivery next hop; a packet that
// names no receiving unit is taken as received on the table's local unit.
void deliver_local(const struct ip_mnh_family *f, struct mbuf *m, struct rtb *rtb)
{
	struct rnh_t *local = rtb != nullptr ? *rtb_perm_nh_slot(rtb, LOCAL_NH_SLOT) : nullptr;
	struct ifl_t *lu = rtb != nullptr ? ifl_local_find(rtb->rtb_id) : nullptr;
	if (local == nullptr || (m->m_pkthdr.rcvidx == null_ifl_idx && lu == nullptr)) {
		m_freem(m);
		return;
	}
	if (m->m_pkthdr.rcvidx == null_ifl_idx)
		m->m_pkthdr.rcvidx = lu->ifl_index;
	(void)f->local_input(m, local);
}

int send_member(struct iff_t *iff, struct mbuf *m, struct rnh_t *nh)
{
	struct iffp_moutput_args a = { m, nh };
	return iffp_slot(iff, IFFP_MOUTPUT)(iff, &a, 0);
}

bool member_sends(const struct ip_mnh_family *f, const struct iff_t *iff)
{
	return iff != nullptr && iff->iff_af == f->af && iffp_slot(iff, IFFP_MOUTPUT) != nullptr;
}

// The smallest MTU of the members that send, when it is below the
// packet's length; 0 otherwise.
uint32_t too_big_mtu(const struct ip_mnh_family *f, const struct mbuf *m, member_list list, bool comp)
{
	uint32_t mtu = f->max_mtu;
	for (uint32_t i = 0; i < list.n; i++) {
		struct iff_t *iff = nullptr;
		if (comp) {
			auto *member = static_cast<const struct rnh_t *>(nhid_lookup_idx(list.ids[i]));
			iff = member != nullptr ? member->rnh_iff : nullptr;
			// a member on no unit passes over the next one too
			if (iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_index == null_ifl_idx) {
				i++;
				continue;
			}
		} else if (list.ids[i] != 0 || i != 0) {
			iff = family_of(f, list.ids[i]);
		}
		if (member_sends(f, iff) && iff->iff_mtu != 0 && iff->iff_mtu < mtu)
			mtu = iff->iff_mtu;
	}
	return mtu < (uint32_t)m->m_pkthdr.len ? mtu : 0;
}

uint32_t comp_minmtu(const struct rnh_t *nh)
{
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
	uint32_t mtu = 0;
	for (uint32_t i = 0; l != nullptr && i < l->count; i++) {
		auto *m = static_cast<const struct rnh_t *>(nhid_lookup_idx(rnh_comp_ids(l)[i]));
		uint32_t v = m == nullptr ? 0 : m->rnh_type == RNH_MULTIRT ? mnh_minmtu(m)
		    : m->rnh_iff != nullptr ? m->rnh_iff->iff_mtu : 0;
		if (v != 0 && (mtu == 0 || v < mtu))
			mtu = v;
	}
	return mtu;
}

int mc_comp_output(const struct ip_mnh_family *f, struct rnh_t *nh, struct mbuf *m, int flags, int depth);

// A composite member receives through the composite output (already past
// forwarding), any other through its family's multicast output.
void comp_send(const struct ip_mnh_family *f, struct rnh_t *comp, struct rnh_t *member, struct mbuf *m, int flags,
    int depth)
{
	if (member->rnh_type == RNH_COMPOSITE)
		(void)mc_comp_output(f, member, m, flags & ~IP_MOUT_FORWARDED, depth + 1);
	else
		(void)send_member(member->rnh_iff, m, comp);
}

bool comp_member_sends(const struct ip_mnh_family *f, const struct rnh_t *member, int depth)
{
	if (member->rnh_iff == nullptr || member->rnh_iff->iff_af != f->af)
		return false;
	if (member->rnh_type == RNH_COMPOSITE)
		return depth + 1 < MC_COMP_DEPTH;
	return iffp_slot(member->rnh_iff, IFFP_MOUTPUT) != nullptr;
}

int mc_comp_output(const struct ip_mnh_family *f, struct rnh_t *nh, struct mbuf *m, int flags, int depth)
{
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
	struct member_list full = { l != nullptr ? rnh_comp_ids(l) : nullptr, l != nullptr ? l->count : 0 };
	struct member_list list;
	// Composites keep no secondary list.
	if (!choose_list(f, m, flags, full, nullptr, &list))
		return 0;
	if (f->too_big != nullptr && depth == 0) {
		if (uint32_t mtu = too_big_mtu(f, m, list, true)) {
			(void)f->too_big(m, mtu);
			m_freem(m);
			return 0;
		}
	}
	if ((flags & IP_MOUT_FORWARDED) && f->forward != nullptr && f->forward(nh, m) == 0)
		return 0;
	struct rtb *ltab = nullptr;
	struct mbuf *copy = nullptr;
	struct rnh_t *prev = nullptr;
	for (uint32_t i = 0; i < list.n; i++) {
		auto *member = static_cast<struct rnh_t *>(nhid_lookup_idx(list.ids[i]));
		if (member == nullptr)
			continue;
		if (member->rnh_type == RNH_LOCAL) {
			if (copy != nullptr)
				continue;
			if ((flags & IP_MOUT_LOCAL) && m->m_pkthdr.rcvidx == null_ifl_idx) {
				if (struct ifl_t *lu = ifl_local_find(member->rnh_rtb_index)) {
					m->m_pkthdr.rcvidx = lu->ifl_index;
					ltab = rt_table_get(f->af, member->rnh_rtb_index);
				}
			}
			if ((copy = local_copy(f, m)) == nullptr) {
				// the packet itself is delivered; nothing more is sent
				if (ltab == nullptr)
					ltab = rcv_table(f, m);
				deliver_local(f, m, ltab);
				return 0;
			}
			continue;
		}
		if (!comp_member_sends(f, member, depth))
			continue;
		if (prev != nullptr) {
			if (struct mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT))
				comp_send(f, nh, prev, c, flags, depth);
		}
		prev = member;
	}
	if (copy != nullptr && ltab == nullptr)
		ltab = rcv_table(f, m);
	if (prev != nullptr)
		comp_send(f, nh, prev, m, flags, depth);
	else
		m_freem(m);
	if (copy != nullptr)
		deliver_local(f, copy, ltab);
	return 0;
}

bool ipv4_secondary_ok(const struct mbuf *m) { return m->m_len >= 1 && mtod(m, const uint8_t *)[0] == 0x45; }

void ipv4_count_drop(void) { ipstat.c[IPS_MCASTDROP]++; }

const struct ip_mnh_family ipv4_mnh = {
	AF_INET_FAMILY, (int)sizeof(struct ip), ipv4_secondary_ok, ipv4_count_drop, ip_forward, ip_local_input, false,
	nullptr, 0,
};

} // namespace

int ip_mnh_flags_of(const struct mbuf *m)
{
	uint32_t rcv = m->m_pkthdr.rcvidx;
	if (rcv == null_ifl_idx)
		return IP_MOUT_LOCAL;
	struct ifl_t *ifl = ifl_get_by_index(rcv);
	return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev == ifd_local ? IP_MOUT_LOCAL : IP_MOUT_FORWARDED;
}

int ip_mnh_replicate(const struct ip_mnh_family *f, struct rnh_t *nh, struct mbuf *m, int flags)
{
	if (m == nullptr)
		return 0;
	const struct iflist *il = mnh_iflist(nh);
	struct member_list full = { il != nullptr ? il->members : nullptr, il != nullptr ? il->count : 0u };
	struct member_list list;
	if (!choose_list(f, m, flags, full, il != nullptr ? il->sub : nullptr, &list))
		return 0;
	if (f->too_big != nullptr) {
		if (uint32_t mtu = too_big_mtu(f, m, list, false)) {
			int e = f->too_big(m, mtu);
			m_freem(m);
			return e;
		}
	}
	uint32_t i = 0;
	struct mbuf *copy = nullptr;
	struct rtb *ltab = nullptr;
	if (list.n > 0 && ((f->zero_is_local && list.ids[0] == 0) || table_local_family(f, list.ids[0]) != nullptr)) {
		i = 1;
		// sent here without a receiving unit: as if from that local unit
		if ((flags & IP_MOUT_LOCAL) && m->m_pkthdr.rcvidx == null_ifl_idx)
			m->m_pkthdr.rcvidx = list.ids[0];
		if (i < list.n && m->m_pkthdr.rcvidx == list.ids[0] && (flags & IP_MOUT_LOCAL)) {
			struct iff_t *next = family_of(f, list.ids[1]);
			struct ifl_t *lu = next != nullptr ? ifl_local_find(next->iff_rtbid) : nullptr;
			if (lu != nullptr) {
				m->m_pkthdr.rcvidx = lu->ifl_index;
				ltab = rt_table_get(f->af, next->iff_rtbid);
			}
		}
		if (ltab == nullptr)
			ltab = rcv_table(f, m);
		if (i >= list.n || (copy = local_copy(f, m)) == nullptr) {
			deliver_local(f, m, ltab);
			return 0;
		}
	}
	if ((flags & IP_MOUT_FORWARDED) && f->forward != nullptr && f->forward(nh, m) == 0) {
		if (copy != nullptr)
			deliver_local(f, copy, ltab);
		return 0;
	}
	struct iff_t *prev = nullptr;
	for (; i < list.n; i++) {
		struct iff_t *iff = family_of(f, list.ids[i]);
		if (!member_sends(f, iff))
			continue;
		if (prev != nullptr) {
			if (struct mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT))
				(void)send_member(prev, c, nh);
		}
		prev = iff;
	}
	if (prev != nullptr)
		(void)send_member(prev, m, nh);
	else
		m_freem(m);
	if (copy != nullptr)
		deliver_local(f, copy, ltab);
	return 0;
}

int ip_mnh_comp_replicate(const struct ip_mnh_family *f, struct rnh_t *nh, struct mbuf *m, int flags)
{
	if (m == nullptr)
		return 0;
	return mc_comp_output(f, nh, m, flags, 0);
}

struct rnh_t *ip_getmnh(uint32_t arg, int kind)
{
	switch (kind) {
	case 0:
		return mnh_getmnh(arg, AF_INET_FAMILY, 0);
	case 5:
		return mnh_getmnh(arg, AF_INET_FAMILY, 1);
	default:
		panic("%s: No valid iflist table %d\n", "ip_getmnh", kind);
	}
}

int ip_mnhrequest(uint32_t index, int info_kind, void *info, struct rnh_t **out, uint8_t lr)
{
	return mnh_mnhrequest(index, (uint8_t)info_kind, info, out, lr, ip_multirt_output, AF_INET_FAMILY);
}

void ip_mnhfree(struct rnh_t *nh) { mnh_mnhfree(nh); }

uint32_t ip_mnh_minmtu(const struct rnh_t *nh)
{
	if (nh == nullptr)
		return 0;
	if (nh->rnh_type == RNH_MULTIRT)
		return mnh_minmtu(nh);
	if (nh->rnh_type == RNH_COMPOSITE)
		return comp_minmtu(nh);
	return 0;
}

int ip_multirt_output_flags(struct rnh_t *nh, struct mbuf *m, int flags)
{
	return ip_mnh_replicate(&ipv4_mnh, nh, m, flags);
}

int ip_mc_comp_output_flags(struct rnh_t *nh, struct mbuf *m, int flags)
{
	return ip_mnh_comp_replicate(&ipv4_mnh, nh, m, flags);
}

int ip_multirt_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	return m != nullptr ? ip_multirt_output_flags(nh, m, ip_mnh_flags_of(m)) : 0;
}

int ip_mc_comp_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	return m != nullptr ? ip_mc_comp_output_flags(nh, m, ip_mnh_flags_of(m)) : 0;
}
