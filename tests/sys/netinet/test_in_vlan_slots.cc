// The link slots of IPv4 on VLAN units against Ethernet's: the rewrite is
// always the plain 14-byte header and is left alone for the same
// neighbour address, the replication string needs somewhere to go, a
// device MTU change is not the family's business, and ARP's header
// length is 14 on a unit outside any VLAN.
#include "sys/netinet/in_vlan.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;
using arptest::ip;

namespace {

void vs_make()
{
	make();
	procs = in_vlan_linkprocs;
}

const uint8_t mac1[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
const uint8_t mac2[6] = { 0x02, 0x66, 0x77, 0x88, 0x99, 0xaa };

} // namespace

KTEST(InVlanSlots, RewriteIsPlainAndKeptForTheSameAddress)
{
	vs_make();
	sdl l2(mac1);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, ip(192, 0, 2, 7), l2.b), 0);
	struct arpnh *an = entry(ip(192, 0, 2, 7));
	KT_ASSERT_TRUE(an != nullptr);
	KT_ASSERT_EQ(an->an_l2len, 14);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite, mac1, 6), 0);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite + 6, our_mac, 6), 0);
	KT_EXPECT_EQ(be16dec(an->an_l2rewrite + 12), ETHERTYPE_IP);

	iff_proc_t set = procs.slot[IFFP_SETREWRITE];
	struct in_ether_setrewrite_args same = { &an->an_rnh, mac1, W.dev, nullptr, 0 };
	// the source is not looked at again for the same destination
	an->an_l2rewrite[6] = 0xee;
	KT_EXPECT_EQ(set(W.iff, &same, 0), 0);
	KT_EXPECT_EQ(an->an_l2rewrite[6], 0xee);
	struct in_ether_setrewrite_args moved = { &an->an_rnh, mac2, W.dev, nullptr, 0 };
	KT_EXPECT_EQ(set(W.iff, &moved, 0), 1);
	KT_EXPECT_EQ(an->an_l2len, 14);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite, mac2, 6), 0);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite + 6, our_mac, 6), 0);
}

KTEST(InVlanSlots, ReplicationStringAndLengths)
{
	vs_make();
	sdl l2(mac1);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, ip(192, 0, 2, 8), l2.b), 0);
	struct arpnh *an = entry(ip(192, 0, 2, 8));
	KT_ASSERT_TRUE(an != nullptr);
	iff_proc_t get = procs.slot[IFFP_GETREWRITE];
	uint8_t out[ETHER_REPL_MAX];
	struct {
		const struct rnh_t *nh;
		uint8_t *buf;
		int want;
	} cases[] = {
		{ &an->an_rnh, nullptr, 0 },   // nowhere to put it
		{ &an->an_rnh, out, 18 },
		{ static_cast<const struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_LOCAL]), out, 0 },   // neither unicast nor discard
	};
	for (auto &c : cases) {
		memset(out, 0xcc, sizeof(out));
		struct iff_rewrite_args a = { c.nh, c.buf, sizeof(out) };
		KT_EXPECT_EQ(get(W.iff, &a, 3), c.want);
	}
	struct iff_rewrite_args a = { &an->an_rnh, out, sizeof(out) };
	KT_ASSERT_EQ(get(W.iff, &a, 3), 18);
	const uint8_t head[12] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0 };
	KT_EXPECT_EQ(memcmp(out, head, 12), 0);
	KT_EXPECT_EQ(memcmp(out + 12, mac1, 6), 0);
	KT_EXPECT_EQ(memcmp(sdlbuf, out, 18), 0);
	// the whole string is still ARP's
	KT_EXPECT_EQ(get(W.iff, &a, 0), 14);

	KT_EXPECT_EQ(procs.slot[IFFP_GETL2LEN](W.iff, nullptr, 0), 18);
	struct in_ether_arpoffset_args ao = { nullptr, nullptr, 5 };
	KT_EXPECT_EQ(procs.slot[IFFP_ARPOFFSET](W.iff, &ao, 0), 14);
	KT_EXPECT_EQ(procs.slot[IFFP_ARPOFFSET](nullptr, &ao, 0), 14);
}

KTEST(InVlanSlots, OnlyStationAddressChangesMatter)
{
	vs_make();
	iff_proc_t chg = procs.slot[IFFP_IFCHANGE];
	const uint32_t mtu = W.iff->iff_mtu;
	W.ed.ed_mtu = 1000;
	struct iffp_ifchange_args mtu_bits = { 0x4 };
	KT_EXPECT_EQ(chg(W.iff, &mtu_bits, 0), 0);
	KT_EXPECT_EQ(W.iff->iff_mtu, mtu);
	// a new station address rewrites the sources of resolved entries
	sdl l2(mac1);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, ip(192, 0, 2, 9), l2.b), 0);
	struct arpnh *an = entry(ip(192, 0, 2, 9));
	KT_ASSERT_TRUE(an != nullptr);
	const uint8_t fresh[6] = { 0x02, 0, 0, 0, 0, 0x42 };
	memcpy(W.ed.ed_mac, fresh, 6);
	struct iffp_ifchange_args addr_bits = { 0x8 };
	KT_EXPECT_EQ(chg(W.iff, &addr_bits, 0), 0);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite + 6, fresh, 6), 0);
}
