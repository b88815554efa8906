// IPv6 on a tagged Ethernet unit: its frames and its neighbours' rewrite
// carry the unit's tags (one tag, or the inner of two on a device that
// rewrites only one, as IPv4's do), and the family's refusals there.
#include "sys/netinet/in_ether.h"
#include "sys/netinet6/ip6_var.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

using namespace nd6test;

struct ether_vtag tag_record(uint16_t count, uint16_t outer_tpid, uint16_t outer, uint16_t inner_tpid, uint16_t inner)
{
	struct ether_vtag v = {};
	be16enc(v.tag_count, count);
	be16enc(v.outer_tpid, outer_tpid);
	be16enc(v.outer_vid, outer);
	be16enc(v.inner_tpid, inner_tpid);
	be16enc(v.inner_vid, inner);
	return v;
}

// A bare IPv6 packet (its header alone) from the unit's address.
struct mbuf *bare_packet()
{
	const struct in6_addr src = a6("2001:db8::1"), dst = a6("2001:db8::2");
	return nd_packet(ND_NEIGHBOR_ADVERT, src, dst, src, 0, nullptr, 0);
}

} // namespace

KTEST(In6Vlan, ATaggedUnitsFramesAndRewritesCarryItsTags)
{
	KT_ASSERT_TRUE(make());
	// The peer's link-layer address learnt from its solicitation.
	struct ndnh *nn = learnt_solicitor("2001:db8::2");
	KT_ASSERT_TRUE(nn != nullptr);

	const struct {
		bool tagged;
		uint16_t count, outer_tpid, outer, inner_tpid, inner;
		int hlen;
		uint16_t tpid, vid;
	} cases[] = {
		{ false, 0, 0, 0, 0, 0, 14, 0, 0 },
		{ true, 1, 0x8100, 100, 0, 0, 18, 0x8100, 100 },
		{ true, 1, 0x88a8, 100, 0, 0, 18, 0x88a8, 100 },
		{ true, 2, 0x88a8, 200, 0x8100, 100, 18, 0x8100, 100 },
	};
	for (const auto &c : cases) {
		struct ether_vtag v = tag_record(c.count, c.outer_tpid, c.outer, c.inner_tpid, c.inner);
		W.unit->ifl_vtag = c.tagged ? reinterpret_cast<uint8_t *>(&v) : nullptr;
		W.nframes = 0;
		KT_EXPECT_EQ(in6_ether_output_to(W.iff, bare_packet(), peer_mac), 0);
		KT_ASSERT_EQ(W.nframes, 1);
		const frame &f = W.frames[0];
		KT_EXPECT_EQ(f.len, c.hlen + 40 + (int)sizeof(struct nd_neighbor_msg));
		KT_EXPECT_EQ(memcmp(f.b, peer_mac, 6), 0);
		KT_EXPECT_EQ(memcmp(f.b + 6, our_mac, 6), 0);
		if (c.tagged) {
			KT_EXPECT_EQ(be16dec(f.b + 12), c.tpid);
			KT_EXPECT_EQ(be16dec(f.b + 14), c.vid);
		}
		KT_EXPECT_EQ(be16dec(f.b + c.hlen - 2), ETHERTYPE_IPV6);
		KT_EXPECT_EQ(f.b[c.hlen] >> 4, 6);

		// The whole rewrite the engines are given is the same header.
		const uint8_t *p = nullptr;
		KT_EXPECT_EQ(nd6_getrewrite(&nn->nn_rnh, 0, &p), c.hlen);
		KT_ASSERT_TRUE(p != nullptr);
		KT_EXPECT_EQ(memcmp(p, f.b, (size_t)c.hlen), 0);
		KT_EXPECT_EQ(nd6_getrewrite(&nn->nn_rnh, 2, &p), 6);
		W.unit->ifl_vtag = nullptr;
	}
}

KTEST(In6Vlan, TheFamilysRefusalsOnATaggedUnit)
{
	KT_ASSERT_TRUE(make());
	static struct ether_vtag v = tag_record(1, 0x8100, 100, 0, 0);
	struct ifl_t *unit = iftest::new_ifl(100);
	unit->ifl_vtag = reinterpret_cast<uint8_t *>(&v);
	ifl_attach(W.dev, unit, 0, 0);
	struct in_ether_donor nowhere = {};
	nowhere.ifl = 0x7fff;
	struct in_ether_donor no_address = {};
	no_address.ifl = W.unit->ifl_index;
	no_address.plen = 128;
	memcpy(no_address.addr, a6("2001:db8::77").s6_addr, 16);

	// Adds that leave the unit without a family.
	const struct {
		uint32_t mtu;
		const struct in_ether_donor *donor;
		int err;
	} adds[] = {
		{ 1, nullptr, EINVAL },     // below IPv6's minimum link MTU
		{ 63, nullptr, EINVAL },
		{ 1279, nullptr, EINVAL },
		{ 0, &nowhere, ENXIO },     // a donor unit without IPv6
		{ 0, &no_address, ENXIO },  // the donor has no such address
	};
	for (const auto &a : adds) {
		struct iff_t *out = nullptr;
		KT_EXPECT_EQ(in6_ether_iffconfig(unit, nullptr, IFR_ADD, a.mtu, 0, 0, &out, a.donor), a.err);
		KT_EXPECT_TRUE(out == nullptr);
		KT_EXPECT_TRUE(iff_find(unit, AF_INET6_FAMILY) == nullptr);
	}
	struct iff_t *iff = nullptr;
	KT_ASSERT_EQ(in6_ether_iffconfig(unit, nullptr, IFR_ADD, 1400, 0, 0, &iff), 0);
	KT_EXPECT_EQ(iff->iff_mtu, 1400u);

	// Changes refused leave the family as it was.
	const struct {
		uint32_t mtu;
		uint64_t flags;
		int err;
	} changes[] = {
		{ 63, 0, EINVAL },
		{ 1000, 0, EINVAL },
		{ 0, IFF_F_UNNUMBERED, EOPNOTSUPP },   // numbered to unnumbered is a new family
	};
	for (const auto &c : changes) {
		KT_EXPECT_EQ(in6_ether_iffconfig(unit, iff, IFR_CHANGE, c.mtu, c.flags, 0, nullptr), c.err);
		KT_EXPECT_EQ(iff->iff_mtu, 1400u);
		KT_EXPECT_EQ(iff->iff_flags & IFF_F_UNNUMBERED, 0u);
	}
	KT_EXPECT_EQ(in6_ether_iffconfig(unit, iff, IFR_DELETE, 0, 0, 0, nullptr), 0);
	KT_EXPECT_TRUE(iff_find(unit, AF_INET6_FAMILY) == nullptr);
}
