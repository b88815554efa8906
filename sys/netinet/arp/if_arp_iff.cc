// ARP on the IPv4 families of Ethernet-like units: the destination-MAC
// filters ARP asks of the device (the all-hosts group while a family is
// attached, the IPv4 multicast prefixes of the multicast-filter slot, the
// MACs of entries the system owns).
//
// Locks: none of its own; configuration paths under Giant change the
// copy-on-write filter lists.
#include "schema/ifopts.h"
#include "schema/info.h"
#include "schema/rnhinfo.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Ties an IPv4 family to its unit and keeps the device's MAC filter list in step with it. Attach
// installs the all-hosts filter, links the family, checks its route table and then adds the
// multicast range, undoing earlier steps on failure; detach flushes neighbours, withdraws range
// and filter, and unlinks last. The remaining functions move ARP options between configuration
// items and kernel state: the proxy and response bits in ifl_arp_opts, which the input path reads
// to decide whom to answer, and the aging time in the family's media data.
const uint8_t arp_all_hosts[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 };

namespace {

constexpr uint8_t MEDIA_NO_FILTERS_A = 9, MEDIA_NO_FILTERS_B = 24;
constexpr uint8_t ENCAPS_NO_FILTERS = 41;
constexpr uint32_t IFD_F_NO_FILTERS = 0x10;

// Devices whose list ARP leaves alone; a device without a list is one.
bool takes_no_filters(struct ifd_t *ifd, const struct ifl_t *ifl)
{
	// The null test comes first because the later tests dereference ifd. A missing device thus
	// counts as taking no filters, and arp_add_mac reports success for it.
	if (ifd == nullptr || ifd->ifd_media.ifm_type == MEDIA_NO_FILTERS_A ||
	    ifd->ifd_media.ifm_type == MEDIA_NO_FILTERS_B)
		return true;
	if (ifl != nullptr && ifl->ifl_encaps == ENCAPS_NO_FILTERS && (ifd->ifd_flags & IFD_F_NO_FILTERS))
		return true;
	return ifd_i802_filter_list(ifd, const_cast<struct ifl_t *>(ifl)) == nullptr;
}

struct ifd_t *dev_of(const struct iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr; }

// The IPv4 multicast range on the family, counted as the unit's users
// see it: as its first user on attach, its last on detach.
int whole_range(struct iff_t *iff, int op)
{
	// The call sees a faked count, and the real one is put back whatever the result. With 3 users
	// on the unit, an attach shows 0 and a detach shows 1, then 3 is restored. The family must
	// still have its unit here.
	struct rtb *rtb = arp_iff_rtb(iff);
	uint16_t &refs = iff->iff_ifl->ifl_in_mcast_refs;
	uint16_t saved = refs;
	refs = op == IF_OP_ADD ? 0 : 1;
	int err = ip_ifmulticast(rtb, iff, op);
	refs = saved;
	return err;
}

// Off its unit's list, then detached: a family left on the list after
// it is freed would be found by the next lookup.
void family_unlink(struct iff_t *iff)
{
	iff_remove(iff);
	iff_detach(iff);
}

} // namespace

int arp_mfilter(struct iff_t *iff, int op, uint16_t plen, const uint8_t *group)
{
	if (iff == nullptr || group == nullptr || plen < 4 || plen > 32 || group[0] < 224 || group[0] > 239)
		return EINVAL;
	if (op != IF_OP_ADD && op != IF_OP_DELETE)
		return EINVAL;
	// 01:00:5e and the group's low 23 bits
	uint8_t mac[6] = { 0x01, 0x00, 0x5e, (uint8_t)(group[1] & 0x7f), group[2], group[3] };
	uint8_t bits = plen <= 8 ? 25 : plen < 32 ? (uint8_t)(plen + 16) : 48;
	struct ifd_t *ifd = dev_of(iff);
	if (ifd == nullptr)
		return EINVAL;
	return op == IF_OP_ADD ? ifd_filter_add(ifd, iff->iff_ifl, bits, mac)
			       : ifd_filter_remove(ifd, iff->iff_ifl, bits, mac);
}

int arp_slot_mfilter(struct iff_t *iff, void *args, uint32_t op)
{
	auto *a = static_cast<const struct ip_mfilter_args *>(args);
	return a != nullptr ? arp_mfilter(iff, (int)op, a->plen, a->group) : EINVAL;
}

int arp_add_mac(struct ifd_t *ifd, const uint8_t *mac, struct ifl_t *ifl)
{
	// Zero here means nothing was installed, so success does not prove that a filter exists.
	if (takes_no_filters(ifd, ifl))
		return 0;
	int err = ifd_filter_add(ifd, ifl, I802_FULL_LEN, mac);
	if (err != 0)
		log(LOG_ERR, "%s: %s ifd_mfilter failed for mac %6D error (%d)\n", "arp_add_mac", ifd->ifd_name, mac, ":",
		    err);
	return err;
}

void arp_delete_mac(struct ifd_t *ifd, const uint8_t *mac, struct ifl_t *ifl)
{
	// Same test as in arp_add_mac, so a device that was given no filter is not asked to remove
	// one.
	if (!takes_no_filters(ifd, ifl))
		(void)ifd_filter_remove(ifd, ifl, I802_FULL_LEN, mac);
}

int arp_iffattach(struct ifl_t *ifl, struct iff_t *iff)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return EINVAL;
	arp_init();
	struct ifd_t *ifd = ifl->ifl_dev;
	// Decided once, so that the rollback at the end matches what was added here.
	bool filtered = !takes_no_filters(ifd, ifl);
	if (filtered) {
		// Done before the family is linked, so a refusal leaves nothing to undo.
		if (int err = ifd_filter_add(ifd, ifl, I802_FULL_LEN, arp_all_hosts))
			return err;
	}
	int err = iff_attach(ifl, iff);
	if (err == 0 && arp_iff_rtb(iff) == nullptr) {
		family_unlink(iff);
		err = ENOENT;
	}
	// The unit had multicast users before this family came, so the range they rely on must be
	// added for it too. A failure unlinks the family and falls through to the filter rollback.
	if (err == 0 && ifl->ifl_in_mcast_refs != 0 && (err = whole_range(iff, IF_OP_ADD)) != 0)
		family_unlink(iff);
	if (err != 0 && filtered)
		(void)ifd_filter_remove(ifd, ifl, I802_FULL_LEN, arp_all_hosts);
	return err;
}

int arp_iffdetach(struct iff_t *iff)
{
	struct ifd_t *ifd = dev_of(iff);
	// No neighbour of the family may outlive it.
	arp_flush_family(iff);
	// Without a device there are no filters to withdraw; the family is unlinked if it still has a
	// unit, and detach succeeds.
	if (ifd == nullptr) {
		if (iff->iff_ifl != nullptr)
			family_unlink(iff);
		return 0;
	}
	if (arp_iff_rtb(iff) == nullptr)
		panic("arp_iffdetach: NULL route table obtained \n");
	if (iff->iff_ifl->ifl_in_mcast_refs != 0)
		(void)whole_range(iff, IF_OP_DELETE);
	if (!takes_no_filters(ifd, iff->iff_ifl))
		(void)ifd_filter_remove(ifd, iff->iff_ifl, I802_FULL_LEN, arp_all_hosts);
	// Last, because the steps above reach the unit and its device through the family.
	family_unlink(iff);
	return 0;
}

void arp_iff_tlv_config(struct iff_t *iff, int op, const struct if_info_item *items, uint32_t nitems, bool *changed)
{
	if (op == IF_OP_DELETE || iff == nullptr || !(iff->iff_state & IFF_STATE_ETHER) || iff->iff_media == nullptr)
		return;
	for (uint32_t i = 0; items != nullptr && i < nitems; i++) {
		// The low 24 bits identify the item; the top byte is ignored.
		if ((items[i].type & 0xffffff) != ARP_TLV_AGING)
			continue;
		// The first aging item decides: a short or empty one ends the search without a change.
		if (items[i].len < 4 || items[i].data == nullptr)
			return;
		// the decoded item's value, host order
		uint32_t v;
		memcpy(&v, items[i].data, sizeof(v));
		auto *media = static_cast<struct in_ether_media *>(iff->iff_media);
		if (v != media->arp_aging) {
			// *changed is set but not cleared here, so a change the caller noted earlier survives.
			media->arp_aging = v;
			*changed = true;
		}
		return;
	}
}

namespace {

const struct if_info_item *unit_item(const struct if_info_item *items, uint32_t nitems, uint32_t type)
{
	// First match wins. One byte by either length is enough, since callers read a single byte.
	for (uint32_t i = 0; items != nullptr && i < nitems; i++)
		if ((items[i].type & 0xffffff) == type && items[i].data != nullptr && (items[i].rec_len >= 1 || items[i].len >= 1))
			return &items[i];
	return nullptr;
}

} // namespace

int arp_ifl_ifinfo_process(struct ifl_t *ifl, const struct if_info_item *items, uint32_t nitems, uint32_t flags,
    int op, uint32_t *changed)
{
	if (ifl == nullptr)
		return 0;
	constexpr uint16_t MODES = IFL_ARP_PROXY_ANY | IFL_ARP_PROXY_REMOTE;
	const uint16_t was = ifl->ifl_arp_opts;
	uint16_t opts = was;
	if (flags & IFL_F_PROXY_ARP) {
		if (const struct if_info_item *it = unit_item(items, nitems, IF_INFO_PROXY_ARP)) {
			// Modes 1 and 2 exclude each other: a unit in mode 1 that receives 2 loses the ANY bit
			// and gains REMOTE. Another value keeps the old mode, yet a change is still reported.
			uint8_t mode = *static_cast<const uint8_t *>(it->data);
			if (mode == 1 || mode == 2)
				opts = (uint16_t)((opts & ~MODES) | (mode == 1 ? IFL_ARP_PROXY_ANY : IFL_ARP_PROXY_REMOTE));
			*changed |= 0x10;
		}
	} else if (op == IFR_CHANGE) {
		// Without the proxy flag, a change request clears both modes; other operations leave them
		// alone.
		opts &= (uint16_t)~MODES;
	}
	const struct if_info_item *resp = unit_item(items, nitems, IF_INFO_ARP_RESPONSE);
	// A missing item reads as 0 and so turns the response option off, whatever the operation.
	// Values above 1 leave it as it was.
	uint8_t v = resp != nullptr ? *static_cast<const uint8_t *>(resp->data) : 0;
	if (v == 1)
		opts |= IFL_ARP_RESPOND;
	else if (v == 0)
		opts &= (uint16_t)~IFL_ARP_RESPOND;
	if ((opts ^ was) != 0)
		*changed |= 0x10;
	ifl->ifl_arp_opts = opts;
	return 0;
}

int arp_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	if (op == IF_OP_DELETE || b == nullptr)
		return 0;
	// A caller with no fixed kind is told TLVs and gets no items from this call; the items below
	// are added just for IFF_INFO_ITEMS.
	if (b->kind == IFF_INFO_UNSET || b->kind == IFF_INFO_ANY)
		b->kind = IFF_INFO_TLVS;
	if (b->kind == IFF_INFO_TLVS)
		return 0;
	if (b->kind != IFF_INFO_ITEMS) {
		log(LOG_ERR, "%s: unknown ifi type %d\n", "arp_iflinfo", (int)b->kind);
		return EOPNOTSUPP;
	}
	if (b->ctx == nullptr || b->add == nullptr)
		return EINVAL;
	if (ifl == nullptr)
		return 0;
	if (ifl->ifl_flags & IFL_F_PROXY_ARP) {
		rts_msg_info_rec *it = b->add(b->ctx, IF_INFO_PROXY_ARP);
		if (it == nullptr)
			return ENOMEM;
		const uint16_t o = ifl->ifl_arp_opts;
		// ANY wins over REMOTE, the same precedence proxy_mode applies on input; 0 means the flag
		// is on with no mode chosen.
		it->u.if_proxy_arp_options_msg.mode = (o & IFL_ARP_PROXY_ANY) ? 1 : (o & IFL_ARP_PROXY_REMOTE) ? 2 : 0;
	}
	if (ifl->ifl_arp_opts & IFL_ARP_RESPOND) {
		rts_msg_info_rec *it = b->add(b->ctx, IF_INFO_ARP_RESPONSE);
		// The proxy item may already have been added when this fails, so on ENOMEM the builder can
		// hold a partial set.
		if (it == nullptr)
			return ENOMEM;
		it->u.if_arp_resp_options_msg.option = 1;
	}
	return 0;
}

int arp_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (op == IF_OP_DELETE || iff == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS ||
	    !(iff->iff_state & IFF_STATE_ETHER) || iff->iff_media == nullptr)
		return 0;
	uint32_t aging = static_cast<const struct in_ether_media *>(iff->iff_media)->arp_aging;
	// An aging time of 0 is reported by leaving the item out.
	if (aging == 0)
		return 0;
	// Unlike in arp_iflinfo, a failed add is not an error: the item is left out and the call still
	// returns 0.
	if (rts_msg_info_rec *it = b->add(b->ctx, ARP_TLV_AGING_ITEM))
		it->u.rnhtlv_nhexpiry.expiry = aging;
	return 0;
}
