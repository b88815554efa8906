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
#include "sys/net/if.h"
#include "sys/net/iflist.h"
#include "sys/net/mnh.h"
#include "sys/net/rnh_comp.h"
#include "sys/net/route.h"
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

// The list to replicate to: the secondary one for a plain 20-byte header
// received on a unit whose device has a port type, unless the caller says
// never; a missing unit or a missing secondary list drops the packet.
// A locally sent packet that names no receiving unit takes the full list.
bool choose_list(struct mbuf *m, int flags, struct member_list full, const uint32_t *secondary, struct member_list *out)
{
	uint32_t rcv = m->m_pkthdr.rcvidx;
	struct ifl_t *ifl = ifl_get_by_index(rcv);
	if (ifl == nullptr && !(rcv == null_ifl_idx && (flags & IP_MOUT_LOCAL))) {
		ipstat.c[IPS_MCASTDROP]++;
		m_freem(m);
		return false;
	}
	bool plain = m->m_len >= 1 && mtod(m, const uint8_t *)[0] == 0x45;
	if (ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype != 0 && plain &&
	    !(flags & IP_MOUT_NO_SECONDARY)) {
		if (secondary == nullptr) {
			ipstat.c[IPS_MCASTDROP]++;
			m_freem(m);
			return false;
		}
		*out = { secondary + 1, secondary[0] };
		return true;
	}
	*out = full;
	return true;
}

struct iff_t *inet_family(uint32_t ifl_index)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	return ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
}

// The local unit of the table of a unit's own IPv4 family, when the unit
// is that local unit.
struct iff_t *table_local_family(uint32_t ifl_index)
{
	struct iff_t *iff = inet_family(ifl_index);
	if (iff == nullptr)
		return nullptr;
	struct ifl_t *lu = ifl_local_find(iff->iff_rtbid);
	return lu != nullptr && lu->ifl_index == ifl_index ? iff : nullptr;
}

// A copy for local input, its header its own.
struct mbuf *local_copy(struct mbuf *m)
{
	struct mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
	if (c != nullptr && (c->m_flags & M_EXT))
		c = m_pullup(c, (int)sizeof(struct ip));
	return c;
}

// Local input through the table's local-delivery next hop; a packet that
// names no receiving unit is taken as received on the table's local unit.
void deliver_local(struct mbuf *m, struct rtb *rtb)
{
	struct rnh_t *local = rtb != nullptr ? *rtb_perm_nh_slot(rtb, LOCAL_NH_SLOT) : nullptr;
	struct ifl_t *lu = rtb != nullptr ? ifl_local_find(rtb->rtb_id) : nullptr;
	if (local == nullptr || (m->m_pkthdr.rcvidx == null_ifl_idx && lu == nullptr)) {
		m_freem(m);
		return;
	}
	if (m->m_pkthdr.rcvidx == null_ifl_idx)
		m->m_pkthdr.rcvidx = lu->ifl_index;
	(void)ip_local_input(m, local);
}

int send_member(struct iff_t *iff, struct mbuf *m, struct rnh_t *nh)
{
	struct iffp_moutput_args a = { m, nh };
	return iffp_slot(iff, IFFP_MOUTPUT)(iff, &a, 0);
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

int mc_comp_output(struct rnh_t *nh, struct mbuf *m, int flags, int depth);

// A composite member receives through the composite output (already past
// forwarding), any other through its family's multicast output.
void comp_send(struct rnh_t *comp, struct rnh_t *member, struct mbuf *m, int flags, int depth)
{
	if (member->rnh_type == RNH_COMPOSITE)
		(void)mc_comp_output(member, m, flags & ~IP_MOUT_FORWARDED, depth + 1);
	else
		(void)send_member(member->rnh_iff, m, comp);
}

bool comp_member_sends(const struct rnh_t *member, int depth)
{
	if (member->rnh_iff == nullptr || member->rnh_iff->iff_af != AF_INET_FAMILY)
		return false;
	if (member->rnh_type == RNH_COMPOSITE)
		return depth + 1 < MC_COMP_DEPTH;
	return iffp_slot(member->rnh_iff, IFFP_MOUTPUT) != nullptr;
}

int mc_comp_output(struct rnh_t *nh, struct mbuf *m, int flags, int depth)
{
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
	struct member_list full = { l != nullptr ? rnh_comp_ids(l) : nullptr, l != nullptr ? l->count : 0 };
	struct member_list list;
	// Composites keep no secondary list.
	if (!choose_list(m, flags, full, nullptr, &list))
		return 0;
	if ((flags & IP_MOUT_FORWARDED) && ip_forward(nh, m) == 0)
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
					ltab = rt_table_get(AF_INET_FAMILY, member->rnh_rtb_index);
				}
			}
			if ((copy = local_copy(m)) == nullptr) {
				// the packet itself is delivered; nothing more is sent
				if (ltab == nullptr)
					ltab = ip_iff_rtb(ip_rcv_family(m));
				deliver_local(m, ltab);
				return 0;
			}
			continue;
		}
		if (!comp_member_sends(member, depth))
			continue;
		if (prev != nullptr) {
			if (struct mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT))
				comp_send(nh, prev, c, flags, depth);
		}
		prev = member;
	}
	if (copy != nullptr && ltab == nullptr)
		ltab = ip_iff_rtb(ip_rcv_family(m));
	if (prev != nullptr)
		comp_send(nh, prev, m, flags, depth);
	else
		m_freem(m);
	if (copy != nullptr)
		deliver_local(copy, ltab);
	return 0;
}

// How a packet reached an output method that is given no flags: received
// on a unit other than a table's local one means forwarded.
int flags_of(const struct mbuf *m)
{
	uint32_t rcv = m->m_pkthdr.rcvidx;
	if (rcv == null_ifl_idx)
		return IP_MOUT_LOCAL;
	struct ifl_t *ifl = ifl_get_by_index(rcv);
	return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev == ifd_local ? IP_MOUT_LOCAL : IP_MOUT_FORWARDED;
}

} // namespace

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
	if (m == nullptr)
		return 0;
	const struct iflist *il = mnh_iflist(nh);
	struct member_list full = { il != nullptr ? il->members : nullptr, il != nullptr ? il->count : 0u };
	struct member_list list;
	if (!choose_list(m, flags, full, il != nullptr ? il->sub : nullptr, &list))
		return 0;
	uint32_t i = 0;
	struct mbuf *copy = nullptr;
	struct rtb *ltab = nullptr;
	if (list.n > 0 && table_local_family(list.ids[0]) != nullptr) {
		i = 1;
		// sent here without a receiving unit: as if from that local unit
		if ((flags & IP_MOUT_LOCAL) && m->m_pkthdr.rcvidx == null_ifl_idx)
			m->m_pkthdr.rcvidx = list.ids[0];
		if (i < list.n && m->m_pkthdr.rcvidx == list.ids[0] && (flags & IP_MOUT_LOCAL)) {
			struct iff_t *next = inet_family(list.ids[1]);
			struct ifl_t *lu = next != nullptr ? ifl_local_find(next->iff_rtbid) : nullptr;
			if (lu != nullptr) {
				m->m_pkthdr.rcvidx = lu->ifl_index;
				ltab = rt_table_get(AF_INET_FAMILY, next->iff_rtbid);
			}
		}
		if (ltab == nullptr)
			ltab = ip_iff_rtb(ip_rcv_family(m));
		if (i >= list.n || (copy = local_copy(m)) == nullptr) {
			deliver_local(m, ltab);
			return 0;
		}
	}
	if ((flags & IP_MOUT_FORWARDED) && ip_forward(nh, m) == 0) {
		if (copy != nullptr)
			deliver_local(copy, ltab);
		return 0;
	}
	struct iff_t *prev = nullptr;
	for (; i < list.n; i++) {
		struct iff_t *iff = inet_family(list.ids[i]);
		if (iff == nullptr || iffp_slot(iff, IFFP_MOUTPUT) == nullptr)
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
		deliver_local(copy, ltab);
	return 0;
}

int ip_mc_comp_output_flags(struct rnh_t *nh, struct mbuf *m, int flags)
{
	if (m == nullptr)
		return 0;
	return mc_comp_output(nh, m, flags, 0);
}

int ip_multirt_output(struct rnh_t *nh, void *vm)
{
	auto *m = static_cast<struct mbuf *>(vm);
	return m != nullptr ? ip_multirt_output_flags(nh, m, flags_of(m)) : 0;
}

int ip_mc_comp_output(struct rnh_t *nh, void *vm)
{
	auto *m = static_cast<struct mbuf *>(vm);
	return m != nullptr ? ip_mc_comp_output_flags(nh, m, flags_of(m)) : 0;
}
