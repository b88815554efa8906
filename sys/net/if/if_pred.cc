// Predicates that classify devices, units and families by port type, link
// type, name and stack. They never fail: a missing argument answers false.
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_sul.h"
#include "sys/net/nexthop/rnh.h"

#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"

// Answers questions about devices and units by comparing stored port types, link types, flags,
// indexes and names with fixed values; nothing is cached, so an answer follows the fields as they
// are now. Unit tests look either at the unit's own device or, through bottom_ifd, at the device
// under the whole stack, and the two can differ for a stacked unit. The aggregate tests combine a
// device flag, port types and the aggregate entry in the unit's stack area. The container tests
// also depend on use_agg_nh. The last few functions total an mbuf chain, find a unit for a family
// and forward to a service hook.
int netsvc_enable;
int use_agg_nh = 1;   // net.if_pfe_ae_use_agg_nh: bundles use aggregate next hops

namespace {

// Reads the device without a null check, so callers test the pointer first.
uint16_t port(const struct ifd_t *ifd) { return ifd->ifd_media.ifm_porttype; }

// The set's size is deduced from the braced list at the call. A null device is in no set, which
// lets callers pass ifl_dev or bottom_ifd() unchecked.
template <unsigned N> bool port_in(const struct ifd_t *ifd, const uint16_t (&set)[N])
{
	if (ifd == nullptr)
		return false;
	for (uint16_t v : set)
		if (port(ifd) == v)
			return true;
	return false;
}

// Matches on the prefix alone, so "em" accepts "em0" and also any longer word starting with those
// letters.
bool begins(const char *name, const char *prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; }

const struct ifd_t *bottom_ifd(struct ifl_t *ifl) { return ifl_get_phy_ifd(ifl); }

} // namespace

bool netsvc_enhanced_ip(void) { return netsvc_enable == 2; }

// The flag or the port type is enough on its own, and use_agg_nh plays no part.
bool is_aggregate_ifd(const struct ifd_t *ifd)
{
	return ifd && ((ifd->ifd_kflags & IFD_KF_AGGREGATE) || port_in(ifd, { 29, 79, 104, 162, 187 }));
}

// Narrower than is_aggregate_ifd: port types count only while use_agg_nh is 0, and 79 is not among
// them. An unflagged device of port type 104 is thus an aggregate but, with the default of 1, not
// a container.
bool is_container_ifd(const struct ifd_t *ifd)
{
	return ifd && ((ifd->ifd_kflags & IFD_KF_AGGREGATE) ||
	    (port_in(ifd, { 29, 104, 162, 187 }) && use_agg_nh == 0));
}

bool ifd_is_demux(const struct ifd_t *ifd) { return ifd && port(ifd) == 107; }

bool ifd_is_cvzm_vosa_tdm(const struct ifd_t *ifd)
{
	return ifd && (ifd->ifd_media.ifm_card_id == 2635 || ifd->ifd_media.ifm_card_id == 2683);
}

bool ifd_is_ps(const struct ifd_t *ifd) { return ifd && port(ifd) == 13 && ifd->ifd_media.ifm_link == 90; }
bool ifd_is_unidirectional_parent(const struct ifd_t *ifd) { return ifd && ifd->ifd_unidir == 1; }
bool ifd_is_unidirectional_tx(const struct ifd_t *ifd) { return ifd && ifd->ifd_unidir == 2; }
bool ifd_is_unidirectional_rx(const struct ifd_t *ifd) { return ifd && ifd->ifd_unidir == 3; }

bool is_802_filter_attached_to_ifd(const struct ifd_t *ifd)
{
	return ifd && port(ifd) != 80 && !(ifd->ifd_kflags & IFD_KF_802_PER_IFL);
}

int ifd_get_scope_from_name(const char *name)
{
	if (name == nullptr)
		return IF_SCOPE_PUBLIC;
	if (begins(name, "bme") || begins(name, "fxp") || begins(name, "em") || begins(name, "vme"))
		return IF_SCOPE_PRIVATE;
	return IF_SCOPE_PUBLIC;
}

bool is_internal_link(const struct ifd_t *ifd)
{
	return ifd && (ifd->ifd_index == 2 || ifd->ifd_index == 3 || ifd->ifd_index == 7 ||
	    ifd->ifd_index == 8);
}

uint32_t ifd_canset_flags_get(const struct ifd_t *ifd)
{
	// A shared device owned by another stack member is set as on a mirror.
	bool foreign = ifd && ifd->ifd_shared && !sul_is_ifd_owner(ifd);
	// The wider mask contains the whole of the narrower one and adds 0x00030009, that is bits 0,
	// 3, 16 and 17. A null device is not foreign, so is_rep alone decides for it.
	if (if_platform()->is_rep || foreign)
		return 0xe68baf0f;
	return 0xe688af06;
}

bool ifl_is_demux(const struct ifl_t *ifl) { return ifl && ifd_is_demux(ifl->ifl_dev); }
bool ifl_is_ether_vlan(const struct ifl_t *ifl) { return ifl && ifl->ifl_linktype == 13; }

// Not the opposite of ifl_is_ether_vlan: a unit whose link type is in neither test answers false
// to both.
bool ifl_is_ether_vlan_untagged(const struct ifl_t *ifl)
{
	return ifl && (ifl->ifl_linktype == 3 || ifl->ifl_linktype == 23 || ifl->ifl_linktype == 28 ||
	    ifl->ifl_linktype == 32);
}

// Offset 0 means no stack area. ifl_stack_init keeps this unambiguous by refusing offsets that
// fall inside the unit record itself.
bool ifl_is_stacked(const struct ifl_t *ifl) { return ifl && ifl->ifl_stack_off != 0; }
bool ifl_is_stacked_vlan(const struct ifl_t *ifl) { return ifl_is_stacked(ifl) && ifl_is_ether_vlan(ifl); }
bool ifl_has_underlying_ifl(const struct ifl_t *ifl) { return ifl && ifl->ifl_under != 0; }

bool ifl_is_targeted(struct ifl_t *ifl)
{
	if (!ifl_is_stacked(ifl))
		return false;
	// The pointer is to the entry's data, past its header. The flag is data byte 60, so whoever
	// adds the aggregate entry must give it at least 61 bytes.
	const uint8_t *agg = static_cast<const uint8_t *>(ifl_get_stack_entry(ifl, IFL_STACK_ID_AGGREGATE));
	return agg && agg[IFL_STACK_AGG_TARGETED] != 0;
}

// Judges the unit by its own device, where is_aggregate_ifl uses the bottom one. ifl_get_aeifl
// relies on this to stop at the unit that carries the bundle.
bool ifl_has_aggregate_bundle(struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return false;
	if (ifl_is_stacked(ifl) && ifl_get_stack_entry(ifl, IFL_STACK_ID_AGGREGATE))
		return true;
	return is_aggregate_ifd(ifl->ifl_dev);
}

bool is_pseudo_ifl(const struct ifl_t *ifl) { return ifl && port_in(ifl->ifl_dev, { 67, 68 }); }
bool ifl_is_ps(const struct ifl_t *ifl) { return ifl && ifd_is_ps(ifl->ifl_dev); }

bool ifl_is_ps_transport(const struct ifl_t *ifl)
{
	return ifl_is_ps(ifl) && (ifl->ifl_encaps == 27 || ifl->ifl_encaps == 39);
}

bool ifl_is_ps_service(const struct ifl_t *ifl) { return ifl_is_ps(ifl) && ifl->ifl_encaps == 14; }
bool ifl_is_rtg(const struct ifl_t *ifl) { return ifl && port_in(ifl->ifl_dev, { 184 }); }

bool ifl_supports_storm_control(const struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return false;
	if (port(ifl->ifl_dev) == 29)
		return true;
	// A list of exclusions: a port type not named here is taken to support storm control.
	return !port_in(ifl->ifl_dev, { 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129, 132,
		141, 142, 153, 160, 162, 163, 164, 184, 187, 190, 192, 204 });
}

uint8_t get_container_ifl_af(struct ifl_t *ifl)
{
	const struct ifd_t *b = ifl ? bottom_ifd(ifl) : nullptr;
	if (b == nullptr)
		return 59;
	// The option bits count only on flagged devices, and bit 0 wins: options of 3 give 46, not 52.
	// A flagged device with neither bit falls through to the port type tests and may end at 59.
	if (b->ifd_kflags & IFD_KF_AGGREGATE) {
		if (b->ifd_agg_opts & 0x1)
			return 46;
		if (b->ifd_agg_opts & 0x2)
			return 52;
	}
	if (port_in(b, { 129, 132 }))
		return 62;
	if (port_in(b, { 153 }))
		return 72;
	return 59;
}

bool is_container_ifl(struct ifl_t *ifl)
{
	const struct ifd_t *b = ifl ? bottom_ifd(ifl) : nullptr;
	// With no unit or no bottom device the answer is not simply false; it follows use_agg_nh.
	if (b == nullptr)
		return use_agg_nh == 0;
	return port_in(b, { 129, 132, 153 }) || is_container_ifd(b);
}

bool is_aggregate_ifl(struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return false;
	if (ifl_is_stacked(ifl) && ifl_get_stack_entry(ifl, IFL_STACK_ID_AGGREGATE))
		return true;
	return is_aggregate_ifd(bottom_ifd(ifl));
}

bool is_aggregate_ether_ifl(struct ifl_t *ifl)
{
	if (!is_aggregate_ifl(ifl))
		return false;
	// Drops aggregates known only by a port type outside this set: an unflagged device of type 79
	// passes the test above but fails here, while a flagged one is accepted through
	// is_container_ifl.
	return port_in(bottom_ifd(ifl), { 29, 104, 162, 187 }) || is_container_ifl(ifl);
}

bool is_irb_l2_intf_aggregate_ifl(const struct rnh_t *nh)
{
	const struct ifl_t *ifl = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || port(ifl->ifl_dev) != 80 ||
	    nh->rnh_sec_ifl_index == 0)
		return false;
	// If the index no longer finds a unit, the null result answers false.
	return is_aggregate_ether_ifl(ifl_get_by_index(nh->rnh_sec_ifl_index));
}

bool is_lag_enhanced_ifl(struct ifl_t *ifl)
{
	const struct ifd_t *b = ifl ? bottom_ifd(ifl) : nullptr;
	// An aggregate stack entry can make the first test true without a bottom device, hence the
	// separate check of b.
	return is_aggregate_ifl(ifl) && b && (b->ifd_agg_enh & IFD_AGG_ENHANCED);
}

bool ifl_can_span_fes(struct ifl_t *ifl)
{
	return ifl && port_in(bottom_ifd(ifl), { 29, 37, 80, 104, 162, 163, 187, 192 });
}

bool is_ifl_supports_local_cont_nhs(struct ifl_t *ifl)
{
	return ifl && port_in(bottom_ifd(ifl), { 129 });
}

bool is_ether_ifd_from_iff(struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return false;
	const struct ifd_t *b = bottom_ifd(iff->iff_ifl);
	if (b == nullptr)
		return false;
	uint8_t t = b->ifd_media.ifm_type;
	return t == 33 || t == 3 || t == 24 || b->ifd_media.ifm_kind == 255;
}

bool is_mt_interface(uint32_t index)
{
	struct ifl_t *ifl = ifl_get_by_index(index);
	return ifl && ifl->ifl_dev && ifl->ifl_dev->ifd_media.ifm_type == 18;
}

bool iff_af_is_container_link(uint8_t af)
{
	if (af == 46 || af == 52 || af == 59 || af == 62 || af == 72)
		return true;
	// Family 45 is a container link unless use_agg_nh is exactly 1.
	return af == 45 && use_agg_nh != 1;
}

bool is_pime_interface(const struct iff_t *iff)
{
	return iff && iff->iff_ifl && iff->iff_ifl->ifl_dev && begins(iff->iff_ifl->ifl_dev->ifd_name, "pime");
}

// Follows m_next only, so it covers one chain, and count is the number of mbufs in it. Mbufs of
// 100 and 40 bytes give 140 and 2. Either result pointer may be null.
void ifget_pkt_counts_from_mbuf(struct mbuf *m, uint32_t *bytes, uint32_t *count)
{
	uint32_t b = 0, c = 0;
	for (; m; m = m->m_next) {
		b += (uint32_t)m->m_len;
		c++;
	}
	if (bytes)
		*bytes = b;
	if (count)
		*count = c;
}

struct ifl_t *ifd_get_untagged_parent_ifl(uint16_t index, uint8_t af)
{
	struct ifd_t *ifd = ifd_get_by_index(index);
	if (ifd == nullptr || af == 0 || af > IF_AF_MAX)
		return nullptr;
	// The device's first unit serves unless it is a VLAN unit; then the one found under 0x7fff is
	// used instead. Whichever is chosen must have the family configured, or the result is null.
	struct ifl_t *l = ifl_findnext(ifd, nullptr);
	if (l && ifl_is_ether_vlan(l))
		l = ifl_find(ifd, 0x7fff);
	if (l == nullptr || iff_get_by_index(af, l->ifl_index) == nullptr)
		return nullptr;
	return l;
}

// Families other than 37 return 0 untouched. Until a service registers the hook, its no-op also
// returns 0.
int ifd_tag_iffinfo(void *a, struct iff_t *iff, void *info)
{
	if (iff == nullptr || iff->iff_af != 37)
		return 0;
	return if_svc_hooks.tag_common_iffinfo(a, iff, info);
}
