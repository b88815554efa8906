// The MPLS family on Ethernet and VLAN units: its configuration, its
// procedure table (label next hops ride on the unit's IPv4 ARP entries),
// and the label next hops a route with a label request makes over an ARP
// entry, told of the entry's resolution, expiry and release.
#include "sys/nettag/tag.h"

#include "schema/info.h"

#include "sys/net/if/if_family.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_xt.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t ITEM_MAX_LABELS = 293;
constexpr uint32_t DEFAULT_MAX_LABELS = 3;

uint32_t max_labels_of(const struct if_info_item *items, uint32_t n) { return tag_max_labels_of(items, n); }

// Configured MTU capped at the unit's payload, or the payload less the
// room of the labels (when that leaves more than the room).
uint32_t family_mtu(const struct ifl_t *ifl, uint32_t mtu, uint64_t flags, uint32_t labels)
{
	const uint32_t payload = in_ether_payload(ifl);
	if ((flags & 0x800) && mtu != 0)
		return mtu < payload ? mtu : payload;
	const uint32_t room = 4 * labels;
	return payload > room ? payload - room : payload;
}

int slot_nhresolve(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	return tag_arp_nhresolve(a->rtb, a->nh, a->plen, a->addr, a->out, a->tag, a->index);
}

int slot_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }

// ARP and neighbour discovery tell of their entries alike.
static_assert(ND6_TAG_RESOLVED == ARP_TAG_RESOLVED && ND6_TAG_TIMEOUT == ARP_TAG_TIMEOUT &&
    ND6_TAG_FREED == ARP_TAG_FREED);

void link_event(int ev, uint32_t index)
{
	switch (ev) {
	case ARP_TAG_RESOLVED: tag_rnh_resolve(index); break;
	case ARP_TAG_TIMEOUT: tag_rnh_resolve_timeout(index); break;
	case ARP_TAG_FREED: tag_rnh_detach(index); break;
	default: break;
	}
}

int arp_plain(struct rtb *rtb, struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr, struct rnh_t **out)
{
	return arp_nhresolve(rtb, base_nh, plen, addr, out, nullptr, 0);
}

int nd6_plain(struct rtb *rtb, struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr, struct rnh_t **out)
{
	struct rt_iff_resolve_args a = { rtb, base_nh, plen, addr, out, nullptr, 0 };
	return nd6_nhresolve(base_nh->rnh_iff, &a, 0);
}


void lt_release(struct iff_t *iff)
{
	tag_iff_nhdelete(iff);
	free(iff->iff_media, M_IFFAMILY);
	iff->iff_media = nullptr;
}

// Logical tunnel Ethernet units: the Ethernet table, whose MTU also
// follows the unit's (the labels' room kept).
constinit const struct iff_procs_t tag_lt_ether_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, slot_nhresolve }, { IFFP_NHREQUEST, tag_nhrequest }, { IFFP_NHFREE, slot_nhfree },
	{ IFFP_IFCHANGE, lt_iff_ifchange }, { IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

// Logical tunnel Frame Relay units: no label next hops are made over
// their circuits here, so the table holds the limit and the MTU rule.
constinit const struct iff_procs_t tag_lt_fr_procs = iff_procs_make(0, {
	{ IFFP_IFCHANGE, lt_iff_ifchange }, { IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

// xt units' Frame Relay kinds: as the logical tunnels', the MTU the xt
// unit's and the tunnel cookies in front of the rewrite.
constinit const struct iff_procs_t tag_xt_fr_procs = iff_procs_make(0, {
	{ IFFP_GETREWRITE, xt_iff_fr_getrewrite }, { IFFP_IFCHANGE, xt_iff_ifchange },
	{ IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

void tag_ether_sysinit(void *)
{
	arp_tag_nhresolve = tag_arp_nhresolve;
	arp_tag_event = link_event;
	nd6_tag_nhresolve = tag_nd6_nhresolve;
	nd6_tag_event = link_event;
	ether_tag_iffconfig = tag_ether_iffconfig;
	ether_tag_input = tag_recv_input;
	ether_tag_iffinfo = tag_common_iffinfo;
	lsi_mpls_input = tag_recv_input;
	lsi_tag_iffconfig = tag_lsi_iffconfig;
	lsi_tag_nhdelete = tag_iff_nhdelete;
	lt_tag_hooks = { &tag_lt_ether_procs, &tag_lt_fr_procs, &tag_xt_fr_procs, tag_common_media_alloc,
		tag_change_common_max_labels, lt_release, tag_frame_nhresolve_v6 };
}

} // namespace

uint32_t tag_max_labels_of(const void *items_v, uint32_t n)
{
	const auto *items = static_cast<const struct if_info_item *>(items_v);
	for (uint32_t i = 0; items != nullptr && i < n; i++)
		if (items[i].type == ITEM_MAX_LABELS && items[i].data != nullptr && items[i].len >= 1)
			return *static_cast<const uint8_t *>(items[i].data);
	return DEFAULT_MAX_LABELS;
}

int tag_change_max_labels_req(struct iff_t *iff, const struct iff_req *r, int *changed)
{
	const int c = r != nullptr ? tag_change_common_max_labels(iff, r->items, r->nitems) : 0;
	if (changed != nullptr)
		*changed = c;
	return 0;
}

uint64_t tag_iff_flag_mask(void)
{
	constexpr uint64_t IFF_MASK = 0xD17E41FE29FFF93Bull, IFF_MASK_REP = 0xD17E41FE29FFF93Full;
	return if_platform()->is_rep != 0 ? IFF_MASK_REP : IFF_MASK;
}

int tag_uppp_media_alloc(struct iff_t *f, const struct iff_req *r)
{
	return tag_common_media_alloc(f, r->items, r->nitems);
}

uint64_t tag_uppp_add_flags(uint64_t requested) { return requested & tag_iff_flag_mask(); }

void tag_media_family_free(struct iff_t *f)
{
	iff_free_filter(f);
	free(f->iff_media, M_IFFAMILY);
	free(f, M_IFFAMILY);
}

int tag_family_change_commit(struct iff_t *iff, const struct iffilter_rec *filters, uint32_t indicator,
    bool lchanged, uint32_t mtu, uint64_t flags)
{
	int fchanged = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
		return e;
	if (!lchanged && !fchanged && indicator == 0 && mtu == iff->iff_mtu && flags == iff->iff_flags)
		return 0;
	return tag_iffchange(iff, mtu, (uint32_t)flags, (uint32_t)(flags >> 32));
}

// Nothing of the label layer hangs on a new or departing family itself.
void tag_iffadd(struct iff_t *) {}
void tag_iffdelete(struct iff_t *) {}

// The family's maximum labels as an information item of its messages
// (not in a delete's).
int tag_common_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (b == nullptr || iff == nullptr || op == IF_OP_DELETE || b->kind != IFF_INFO_ITEMS)
		return 0;
	struct rts_msg_info_rec *it = b->add(b->ctx, ITEM_MAX_LABELS);
	if (it == nullptr)
		return ENOMEM;
	it->u.if_mpls_max_labels_info.max_labels = (uint8_t)tag_common_get_max_labels(iff, nullptr, 0);
	return 0;
}

// Slot 13: the family's maximum labels (3 unless configured).
int tag_common_media_alloc(struct iff_t *iff, const void *items, uint32_t nitems)
{
	auto *md = static_cast<struct tag_ether_media *>(malloc(sizeof(struct tag_ether_media), M_IFFAMILY,
	    M_NOWAIT | M_ZERO));
	if (md == nullptr)
		return ENOMEM;
	md->max_labels = max_labels_of(static_cast<const struct if_info_item *>(items), nitems);
	iff->iff_media = md;
	return 0;
}

int tag_common_get_max_labels(struct iff_t *iff, void *, uint32_t)
{
	auto *m = iff != nullptr ? static_cast<const struct tag_ether_media *>(iff->iff_media) : nullptr;
	return m != nullptr ? (int)m->max_labels : (int)DEFAULT_MAX_LABELS;
}

constinit const struct iff_procs_t tag_loop_procs = iff_procs_make(0, {
	{ IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

int tag_change_common_max_labels(struct iff_t *iff, const void *items, uint32_t nitems)
{
	auto *m = iff != nullptr ? static_cast<struct tag_ether_media *>(iff->iff_media) : nullptr;
	if (m == nullptr)
		return 0;
	const uint32_t n = max_labels_of(static_cast<const struct if_info_item *>(items), nitems);
	if (n == m->max_labels)
		return 0;
	m->max_labels = n;
	return 1;
}

constinit const struct iff_procs_t tag_etherprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, slot_nhresolve }, { IFFP_NHREQUEST, tag_nhrequest },
	{ IFFP_NHFREE, slot_nhfree }, { IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

namespace {

uint32_t ether_mtu(const struct ifl_t *ifl, uint32_t mtu, uint64_t flags, uint32_t labels, bool)
{
	return family_mtu(ifl, mtu, flags, labels);
}

const struct tag_family_rules ether_rules = { &tag_etherprocs, nullptr, ether_mtu };

} // namespace

int tag_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    const void *items_v, uint32_t nitems, struct iff_t **result)
{
	return tag_family_iffconfig(&ether_rules, ifl, iff, op, mtu, flags, rtbid, items_v, nitems, result);
}

// The common walk of the family's configuration: the medium's checks and
// MTU rule, then the record made, changed or taken away.
int tag_family_iffconfig(const struct tag_family_rules *rules, struct ifl_t *ifl, struct iff_t *iff, int op,
    uint32_t mtu, uint64_t flags, uint16_t rtbid, const void *items_v, uint32_t nitems, struct iff_t **result)
{
	const auto *items = static_cast<const struct if_info_item *>(items_v);
	const uint64_t set = iff_flags_settable(flags);
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || result == nullptr)
			return EINVAL;
		*result = nullptr;
		if (mtu >= 1 && mtu <= 63)
			return EINVAL;
		if (rules->check != nullptr)
			if (int e = rules->check(ifl); e != 0)
				return e;
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		auto *md = static_cast<struct tag_ether_media *>(malloc(sizeof(struct tag_ether_media), M_IFFAMILY,
		    M_NOWAIT | M_ZERO));
		if (f == nullptr || md == nullptr) {
			free(f, M_IFFAMILY);
			free(md, M_IFFAMILY);
			return ENOMEM;
		}
		md->max_labels = max_labels_of(items, nitems);
		f->iff_procs = rules->procs;
		f->iff_media = md;
		f->iff_mtu = rules->mtu(ifl, mtu, set, md->max_labels, true);
		f->iff_flags = set;
		f->iff_af = AF_MPLS_FAMILY;
		f->iff_rtbid = rtbid;
		if (int e = iff_attach(ifl, f); e != 0) {
			free(md, M_IFFAMILY);
			free(f, M_IFFAMILY);
			return e;
		}
		*result = f;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr)
			return EINVAL;
		if (result != nullptr)
			*result = iff;
		if (mtu >= 1 && mtu <= 63)
			return EINVAL;
		auto *md = static_cast<struct tag_ether_media *>(iff->iff_media);
		const uint32_t labels = max_labels_of(items, nitems);
		const bool lchanged = md != nullptr && md->max_labels != labels;
		if (md != nullptr)
			md->max_labels = labels;
		const uint32_t m = rules->mtu(iff->iff_ifl, mtu, set, labels, false);
		const uint64_t kept = iff_flags_kept(iff->iff_flags);
		const uint64_t nf = set | kept;
		if (!lchanged && m == iff->iff_mtu && nf == iff->iff_flags)
			return 0;
		return tag_iffchange(iff, m, (uint32_t)nf, (uint32_t)(nf >> 32));
	}
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		tag_iff_nhdelete(iff);
		iff_remove(iff);
		iff_detach(iff);
		free(iff->iff_media, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		if (result != nullptr)
			*result = nullptr;
		return 0;
	default:
		// other operations leave the record as it is
		if (result != nullptr)
			*result = iff;
		return 0;
	}
}

namespace {

// A route whose gateway is a neighbour and which carries a label request:
// the label next hop rides on the neighbour's ARP or neighbour-discovery
// entry, made (and asked for) by the plain resolver when the neighbour is
// not known yet.
int link_nhresolve(bool (*is_entry)(const struct rnh_t *),
    int (*plain)(struct rtb *, struct rnh_t *, uint16_t, const uint8_t *, struct rnh_t **), struct rtb *rtb,
    struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr, struct rnh_t **out, const uint8_t *tag)
{
	*out = nullptr;
	if (tag == nullptr || base_nh == nullptr)
		return EINVAL;
	struct rnh_t *ip = nullptr;
	if (is_entry(base_nh) && !rnh_has_valid_tag(base_nh)) {
		ip = base_nh;
	} else {
		int e = plain(rtb, base_nh, plen, addr, &ip);
		if (e != 0)
			return e;
	}
	if (ip == nullptr)
		return ENOENT;
	struct rnh_t *old_nh = nullptr, *new_nh = nullptr;
	int e = tag_nhalloc(ip, reinterpret_cast<const struct tagt *>(tag), 0, 0, TAG_NH_MIN_SIZE, &old_nh, &new_nh,
	    nullptr, 0);
	if (e != 0)
		return e;
	if (old_nh != nullptr) {
		*out = old_nh;
		return 0;
	}
	if (ip->rnh_type == RNH_UNICAST) {
		new_nh->rnh_type = RNH_UNICAST;
		new_nh->rnh_output = tag_output;
	} else {
		new_nh->rnh_type = RNH_HOLD;
		new_nh->rnh_output = discard_output;
	}
	if (int a = rnh_attach(new_nh); a != 0) {
		tag_nhfree1(new_nh);
		return a;
	}
	*out = new_nh;
	return 0;
}

} // namespace

int tag_arp_nhresolve(struct rtb *rtb, struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr,
    struct rnh_t **out, const uint8_t *tag, uint32_t)
{
	return link_nhresolve(arp_is_entry, arp_plain, rtb, base_nh, plen, addr, out, tag);
}

int tag_nd6_nhresolve(struct rtb *rtb, struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr,
    struct rnh_t **out, const uint8_t *tag, uint32_t)
{
	return link_nhresolve(nd6_is_entry, nd6_plain, rtb, base_nh, plen, addr, out, tag);
}

SYSINIT(tag_ether, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_ether_sysinit, nullptr);
