// ARP's destination-MAC filters on the device: the IPv4 multicast
// prefixes of the multicast-filter slot, the all-hosts group for as long
// as an IPv4 family is attached (through the family configuration), the
// IPv4 multicast range when the unit already has multicast users, and
// the MAC of an entry the system owns; hardware refusals undo the change.
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using namespace arptest;

struct hook_log {
	int calls[4];
	int refuse;                        // errno for adds
	uint8_t plen;
	uint8_t mac[6];
};
hook_log H;

int mfilter_hook(struct ifd_t *, struct mfilter_request *r, struct i802_filter_entry *e)
{
	if (r->op <= 3)
		H.calls[r->op]++;
	H.plen = r->plen;
	memcpy(H.mac, r->mac, 6);
	// A slot, as a port's driver takes one: an entry without one has
	// nothing to delete.
	if (r->op == MFILTER_OP_ADD && e != nullptr && H.refuse == 0)
		e->index = 1;
	return r->op == MFILTER_OP_ADD ? H.refuse : 0;
}

// The fixture's device, given a filter list and the recording hook.
void make_filtered(void)
{
	make();
	memset(&H, 0, sizeof(H));
	KT_EXPECT_EQ(i802_filter_init(&W.dev->ifd_filter, our_mac, M_WAITOK), 0);
	W.dev->ifd_mfilter = mfilter_hook;
}

bool listed(uint8_t plen, const uint8_t *mac)
{
	return i802_filter_find(&W.dev->ifd_filter, plen, mac) != nullptr;
}

KTEST(ArpIff, MulticastPrefixesOfGroupPrefixes)
{
	make_filtered();
	struct {
		uint8_t group[4];
		uint16_t plen;
		int err;
		uint8_t bits;
		uint8_t mac[6];
	} cases[] = {
		{ { 239, 1, 2, 3 }, 32, 0, 48, { 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 } },
		{ { 239, 129, 2, 3 }, 32, 0, 48, { 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 } },   // low 23 bits only
		{ { 224, 0, 0, 0 }, 4, 0, 25, { 0x01, 0x00, 0x5e, 0, 0, 0 } },
		{ { 232, 0, 0, 0 }, 8, 0, 25, { 0x01, 0x00, 0x5e, 0, 0, 0 } },
		{ { 239, 255, 16, 0 }, 20, 0, 36, { 0x01, 0x00, 0x5e, 0x7f, 0x10, 0 } },
		{ { 10, 0, 0, 0 }, 8, EINVAL, 0, {} },
		{ { 240, 0, 0, 0 }, 8, EINVAL, 0, {} },
		{ { 224, 0, 0, 0 }, 3, EINVAL, 0, {} },
		{ { 224, 0, 0, 1 }, 33, EINVAL, 0, {} },
	};
	for (const auto &c : cases) {
		memset(H.calls, 0, sizeof(H.calls));
		KT_EXPECT_EQ(arp_mfilter(W.iff, IF_OP_ADD, c.plen, c.group), c.err);
		if (c.err != 0)
			continue;
		KT_EXPECT_TRUE(listed(c.bits, c.mac));
		KT_EXPECT_EQ(H.plen, c.bits);
		KT_EXPECT_EQ(arp_mfilter(W.iff, IF_OP_DELETE, c.plen, c.group), 0);
		KT_EXPECT_FALSE(listed(c.bits, c.mac));
	}
	const uint8_t g[4] = { 239, 1, 2, 3 };
	KT_EXPECT_EQ(arp_mfilter(W.iff, 2, 32, g), EINVAL);
	// The hardware refuses: the prefix is not left on the list.
	H.refuse = ENOSPC;
	KT_EXPECT_EQ(arp_mfilter(W.iff, IF_OP_ADD, 32, g), ENOSPC);
	const uint8_t m[6] = { 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 };
	KT_EXPECT_FALSE(listed(48, m));
	// The slot is the family's: the first IPv4 multicast user brings 224/4.
	H.refuse = 0;
	uint16_t saved = W.unit->ifl_in_mcast_refs;
	W.unit->ifl_in_mcast_refs = 0;
	W.iff->iff_procs = &procs;
	procs.slot[IFFP_MFILTER] = arp_slot_mfilter;
	const uint8_t all[6] = { 0x01, 0x00, 0x5e, 0, 0, 0 };
	KT_EXPECT_EQ(ip_ifmulticast(W.rtb, W.iff, IF_OP_ADD), 0);
	KT_EXPECT_TRUE(listed(25, all));
	KT_EXPECT_EQ(ip_ifmulticast(W.rtb, W.iff, IF_OP_DELETE), 0);
	KT_EXPECT_FALSE(listed(25, all));
	W.unit->ifl_in_mcast_refs = saved;
}

// Through the family configuration: the all-hosts group while the family
// is attached; a unit with multicast users brings the whole range with
// the family; a hardware refusal refuses the family and leaves nothing.
KTEST(ArpIff, FamilyHoldsAllHostsWhileAttached)
{
	make_filtered();
	struct ifl_t *unit = iftest::new_ifl(1);
	ifl_attach(W.dev, unit, 0, 0);
	const uint8_t all[6] = { 0x01, 0x00, 0x5e, 0, 0, 0 };
	struct {
		uint16_t mcast_refs;
		int refuse;
	} cases[] = { { 0, 0 }, { 2, 0 }, { 0, ENOSPC } };
	for (const auto &c : cases) {
		memset(H.calls, 0, sizeof(H.calls));
		H.refuse = c.refuse;
		unit->ifl_in_mcast_refs = c.mcast_refs;
		struct iff_t *iff = nullptr;
		int err = in_ether_iffconfig(unit, nullptr, IFR_ADD, 0, 0, 0, &iff);
		KT_EXPECT_EQ(err, c.refuse);
		KT_EXPECT_EQ(listed(48, arp_all_hosts), c.refuse == 0);
		KT_EXPECT_EQ(listed(25, all), c.refuse == 0 && c.mcast_refs != 0);
		KT_EXPECT_EQ(unit->ifl_in_mcast_refs, c.mcast_refs);
		if (err != 0) {
			KT_EXPECT_TRUE(iff_find(unit, AF_INET_FAMILY) == nullptr);
			continue;
		}
		KT_ASSERT_TRUE(iff != nullptr && iff_find(unit, AF_INET_FAMILY) == iff);
		KT_EXPECT_EQ(H.calls[MFILTER_OP_ADD], c.mcast_refs != 0 ? 2 : 1);
		KT_EXPECT_EQ(in_ether_iffconfig(unit, iff, IFR_DELETE, 0, 0, 0, nullptr), 0);
		KT_EXPECT_FALSE(listed(48, arp_all_hosts));
		KT_EXPECT_FALSE(listed(25, all));
		KT_EXPECT_EQ(H.calls[MFILTER_OP_DELETE], c.mcast_refs != 0 ? 2 : 1);
		KT_EXPECT_TRUE(iff_find(unit, AF_INET_FAMILY) == nullptr);
	}
	unit->ifl_in_mcast_refs = 0;
}

// A static discard entry is an address the system answers for: its MAC
// is on the device's list while the entry exists.
KTEST(ArpIff, OwnedEntryMacFollowsTheEntry)
{
	make_filtered();
	const uint8_t owned[6] = { 0x02, 0x00, 0x00, 0x00, 0x0a, 0x0b };
	sdl l2(owned);
	const uint32_t d = arptest::ip(192, 0, 2, 130);
	struct rtentry *out = nullptr;
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, d, l2.b, ARPF_PUBLISH | ARPF_PERM, RTT_IFDEST, RNH_DISCARD, 32, &out), 0);
	KT_EXPECT_TRUE(listed(48, owned));
	KT_EXPECT_EQ(out->rt_flags & 0x10u, 0x10u);
	KT_EXPECT_EQ(arp_req(RT_OP_DELETE, d, nullptr), 0);
	KT_EXPECT_FALSE(listed(48, owned));
	// Refused by the hardware: no entry, no route.
	H.refuse = ENOSPC;
	KT_EXPECT_EQ(arp_req(RT_OP_ADD, d, l2.b, ARPF_PUBLISH | ARPF_PERM, RTT_IFDEST, RNH_DISCARD), ENOSPC);
	KT_EXPECT_TRUE(host_route(d) == nullptr);
	KT_EXPECT_FALSE(listed(48, owned));
	H.refuse = 0;
}

} // namespace

namespace {

// The family's own aging time: item type 2 (upper bits ignored) sets it,
// the same value again changes nothing, a delete reads nothing, and TIMO
// deadlines follow it; 0 goes back to max_age.
KTEST(ArpIff, FamilyAgingTimeFromItsConfiguration)
{
	make();
	struct in_ether_media media = {};
	W.iff->iff_media = &media;
	W.iff->iff_state |= IFF_STATE_ETHER;
	struct {
		int op;
		uint32_t type, value;
		bool changed;
		uint32_t stored;
	} cases[] = {
		{ IFR_ADD, 2, 40, true, 40 },
		{ IFR_CHANGE, 2, 40, false, 40 },
		{ IFR_CHANGE, 0x3000002, 70, true, 70 },
		{ IFR_CHANGE, 3, 90, false, 70 },
		{ IFR_DELETE, 2, 90, false, 70 },
	};
	for (const auto &c : cases) {
		struct if_info_item items[2] = { { 7, &c.value, 4 }, { c.type, &c.value, 4 } };
		bool changed = false;
		arp_iff_tlv_config(W.iff, c.op, items, 2, &changed);
		KT_EXPECT_EQ(changed, c.changed);
		KT_EXPECT_EQ(media.arp_aging, c.stored);
	}
	// A short item is not read.
	const uint16_t small = 5;
	struct if_info_item shorty = { 2, &small, 2 };
	bool changed = false;
	arp_iff_tlv_config(W.iff, IFR_CHANGE, &shorty, 1, &changed);
	KT_EXPECT_FALSE(changed);
	struct arpnh *an = routed_entry(arptest::ip(192, 0, 2, 140));
	KT_ASSERT_TRUE(an != nullptr);
	KT_EXPECT_EQ(arp_get_timeout(an, ARPT_Q_TIMO), 70u);
	KT_EXPECT_EQ(arp_get_timeout(an, ARPT_Q_REARP), arpt_timeouts[ARPT_Q_REARP]);
	media.arp_aging = 0;
	KT_EXPECT_EQ(arp_get_timeout(an, ARPT_Q_TIMO), arpt_timeouts[ARPT_Q_TIMO]);
	KT_EXPECT_EQ(route_delete(arptest::ip(198, 51, 100, 0), 24), 0);
	W.iff->iff_media = nullptr;
}

} // namespace
