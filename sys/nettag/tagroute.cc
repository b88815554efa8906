// Label route lookup: routes of an MPLS table are keyed by the receiving
// unit and the label (52 bits); the unit's own label space is tried first,
// then the platform-wide one (unit 0). A matched packet is queued for its
// next hop, or, on a VRF-receive route, handed to the local input of its
// routing instance.
#include "sys/nettag/tag.h"
#include "sys/net/netisr.h"

#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

void drop(struct mbuf *m, int counter)
{
	tagstat[counter]++;
	if (counter != TAGS_DROPS)
		tagstat[TAGS_DROPS]++;
	m_freem(m);
}

void count_route(struct rtentry *rt, const struct mbuf *m)
{
	if (!(rt->rt_flags & RTF_STATS))
		return;
	uint32_t *s = rt_stats(rt);
	uint64_t bytes = ((uint64_t)s[1] << 32 | s[0]) + (uint32_t)m->m_pkthdr.len;
	uint64_t pkts = ((uint64_t)s[3] << 32 | s[2]) + 1;
	s[0] = (uint32_t)bytes;
	s[1] = (uint32_t)(bytes >> 32);
	s[2] = (uint32_t)pkts;
	s[3] = (uint32_t)(pkts >> 32);
}

// The receive route of a routing instance: the payload goes to the local
// input of the instance's table of its family.
void vrf_receive(struct rtentry *rt, struct mbuf *m)
{
	TAG_DEBUG("VRF-receive processing\n");
	struct rnh_t *nh = rt->rt_nh;
	if (nh->rnh_type != 9) {
		TAG_DEBUG("VRF, but non-receive NH");
		drop(m, TAGS_NO_ROUTE);
		return;
	}
	if (!shim_bos(mtod(m, const struct tag_shim *))) {
		TAG_DEBUG("Multiple labels on lo0.N bound packet");
		drop(m, TAGS_BAD_STACK);
		return;
	}
	m_adj(m, (int)sizeof(struct tag_shim));
	int proto = 0;
	if (get_l3_proto(&m, 0, 0, &proto) != 0) {
		TAG_DEBUG("Error in deriving Layer-3 protocol");
		if (m != nullptr)
			drop(m, TAGS_DROPS);
		else
			tagstat[TAGS_DROPS]++;
		return;
	}
	if (proto == 0) {
		TAG_DEBUG("Layer-3 protocol not one of IP/IPv6/CLNS");
		drop(m, TAGS_DROPS);
		return;
	}
	const int need = proto == 2 ? 20 : proto == 28 ? 40 : 9;
	if (m->m_pkthdr.len < need || (m->m_len < need && (m = m_pullup(m, need)) == nullptr)) {
		TAG_DEBUG("No mbuf after m_pullup");
		if (m != nullptr)
			m_freem(m);
		tagstat[TAGS_NOBUFS]++;
		tagstat[TAGS_DROPS]++;
		return;
	}
	if (proto != 2 && proto != 28 && proto != 7) {
		TAG_DEBUG("Unexpected address family in packet");
		drop(m, TAGS_NO_ROUTE);
		return;
	}
	struct rtb *t = rt_table_get((uint8_t)proto, nh->rnh_rtb_index);
	if (t == nullptr) {
		TAG_DEBUG("no route table");
		drop(m, TAGS_NO_ROUTE);
		return;
	}
	struct ifl_t *ifl = ifl_local_find(t->rtb_id);
	if (ifl == nullptr) {
		TAG_DEBUG("no localhost ifl for af %u\n", (unsigned)proto);
		drop(m, TAGS_NO_ROUTE);
		return;
	}
	if (iff_find(ifl, (uint8_t)proto) == nullptr) {
		TAG_DEBUG("no localhost family for af %u\n", (unsigned)proto);
		drop(m, TAGS_NO_ROUTE);
		return;
	}
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	if (proto == 2)
		ip_recv_input(m);
	else if (proto == 28)
		ip6_recv_input(m);
	else if (clnp_recv_input_hook != nullptr)
		clnp_recv_input_hook(m);
	else
		drop(m, TAGS_NO_ROUTE);
}

} // namespace

void tag_encodekey(uint8_t *key, uint32_t ifl_index, uint32_t label)
{
	be32enc(key, ifl_index);
	key[4] = (uint8_t)(label >> 12);
	key[5] = (uint8_t)(label >> 4);
	key[6] = (uint8_t)((label & 0xf) << 4);
	key[7] = 0;
}

void tag_encodekey_fromtag(uint8_t *key, uint32_t ifl_index, const struct tag_shim *entry)
{
	be32enc(key, ifl_index);
	memcpy(key + 4, entry, sizeof(*entry));
}

struct rtentry *tag_lookup_table(const uint8_t *key, struct rtb *rtb)
{
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return nullptr;
	// bits past the label are not part of the key
	uint8_t k[TAG_KEY_LEN];
	memcpy(k, key, TAG_KEY_LEN);
	k[6] &= 0xf0;
	k[7] = 0;
	struct rtentry *rt = rtb->rtb_ops->rn_lookup(rtb, k);
	if (rt == nullptr)
		TAG_DEBUG("tag_rtlookup not foundx");
	return rt;
}

struct rtentry *tag_lookup(uint8_t *key, uint32_t ifl_index, struct rtb *rtb)
{
	if (rtb == nullptr) {
		struct iff_t *iff = iff_get_by_index(AF_MPLS_FAMILY, ifl_index);
		if (iff == nullptr)
			return nullptr;
		rtb = rt_table_get(AF_MPLS_FAMILY, iff->iff_rtbid);
	}
	struct rtentry *rt = tag_lookup_table(key, rtb);
	if (rt != nullptr && rt->rt_plen >= TAG_KEY_BITS)
		return rt;
	memset(key, 0, 4);
	struct rtentry *platform = tag_lookup_table(key, rtb);
	if (platform != nullptr && platform->rt_plen >= TAG_KEY_BITS)
		return platform;
	return rt;
}

void tag_rtlookup(uint8_t *key, struct mbuf *m)
{
	if (m->m_len < (int)sizeof(struct tag_shim) && (m = m_pullup(m, (int)sizeof(struct tag_shim))) == nullptr) {
		tagstat[TAGS_NOBUFS]++;
		return;
	}
	uint32_t labels;
	if ((m = tagpkt_get_no_of_labels(m, &labels)) == nullptr) {
		tagstat[TAGS_NOBUFS]++;
		tagstat[TAGS_DROPS]++;
		return;
	}
	if (labels > TAG_MAX_LABELS) {
		drop(m, TAGS_DROPS);
		return;
	}
	struct rtentry *rt = tag_lookup(key, m->m_pkthdr.rcvidx, nullptr);
	if (rt == nullptr || rt->rt_nh == nullptr) {
		TAG_DEBUG("dropped\n");
		drop(m, TAGS_NO_ROUTE);
		return;
	}
	TAG_DEBUG("tag_rtlookup found %p", (void *)rt);
	count_route(rt, m);
	struct rnh_t *nh = rt->rt_nh;
	if (nh->rnh_type == RNH_TABLE) {
		struct rtb *target = rnh_table_target(nh);
		uint8_t k[TAG_KEY_LEN];
		tag_encodekey_fromtag(k, m->m_pkthdr.rcvidx, mtod(m, const struct tag_shim *));
		rt = target != nullptr ? tag_lookup(k, m->m_pkthdr.rcvidx, target) : nullptr;
		if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type == RNH_TABLE) {
			TAG_DEBUG("dropped\n");
			drop(m, TAGS_NO_ROUTE);
			return;
		}
		nh = rt->rt_nh;
	}
	if (rt->rt_flags & RTF_RECV_TAG) {
		vrf_receive(rt, m);
		return;
	}
	tag_m_set_nhidx(m, nh->rnh_index);
	TAG_DEBUG("queueing \n");
	tag_NQ(m, &tagintrQ);
}
