// The device-route records as a compact schema file: the generated codecs
// give the device-route library's bytes and read its bytes, and the two
// decoders agree on what is malformed.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "schema/devrt.h"
#include "sys/netdevrt/devrt_idl.h"
#include "sys/netdevrt/devrt_records.h"
#include "sys/sys/endian.h"

namespace devrt_compact {

using bytes = std::vector<uint8_t>;

// The records share the library's layout; devrt_info has a tail of 4 bytes
// that no encoding carries.
static_assert(sizeof(devrt_sysid_rec) == sizeof(devrt_sysid) && sizeof(vc_port_rec) == sizeof(vc_port) &&
    sizeof(weighted_vc_port_rec) == sizeof(weighted_vc_port) && sizeof(iri_addr_map_rec) == sizeof(iri_addr_map) &&
    sizeof(vc_route_rec) == sizeof(vc_route) && sizeof(vc_egress_filter_rec) == sizeof(vc_egress_filter) &&
    sizeof(unicast_trunk_mp_rec) == sizeof(unicast_trunk_mp) &&
    sizeof(multicast_ports_mp_rec) == sizeof(multicast_ports_mp) &&
    sizeof(devrt_info_rec) + 4 == sizeof(devrt_info));
static_assert(offsetof(devrt_info_rec, remote_sysid) == offsetof(devrt_info, remote_sysid) &&
    offsetof(devrt_info_rec, multicast_ports) == offsetof(devrt_info, multicast_ports) &&
    offsetof(devrt_info_rec, tail_word2) == offsetof(devrt_info, tail_word2) &&
    offsetof(weighted_vc_port_rec, weight) == offsetof(weighted_vc_port, weight));

// One schema under both codecs: the library's (H) and the generated (G).
template <typename H, typename G, typename M> struct pair_codec {
	uint32_t (*henc)(const H *, void *, uint32_t);
	int32_t (*hdec)(H *, const void *, uint32_t, idl_alloc_fn, void *);
	uint32_t (*genc)(const G *, const M *, void *, uint32_t);
	int32_t (*gdec)(G *, M *, const void *, uint32_t, idl_alloc_fn, void *);
	uint32_t map_word;        // the library's presence-map size word

	bytes hand(const H &r) const
	{
		bytes b(henc(&r, nullptr, 0));
		EXPECT_EQ(henc(&r, b.data(), (uint32_t)b.size()), b.size());
		return b;
	}
	bytes gen(const G &r, const M *m = nullptr) const
	{
		bytes b(genc(&r, m, nullptr, 0));
		EXPECT_EQ(genc(&r, m, b.data(), (uint32_t)b.size()), b.size());
		return b;
	}
};

template <typename T> void fill(T &r, std::mt19937 &rng)
{
	auto *p = reinterpret_cast<uint8_t *>(&r);
	for (size_t i = 0; i < sizeof(T); i++)
		p[i] = (uint8_t)rng();
}

// The table: the zero record, random ones and one of all ones. A random
// record goes through the library's decoder first, which clears what no
// encoding carries (padding, the tail).
template <typename H, typename G, typename M> void golden(const pair_codec<H, G, M> &c)
{
	EXPECT_EQ(sizeof(M), c.map_word);
	std::mt19937 rng(106);
	std::vector<H> table(1);
	for (int i = 0; i < 6; i++) {
		H r;
		fill(r, rng);
		table.push_back(r);
	}
	H ones;
	memset(&ones, 0xff, sizeof(ones));
	table.push_back(ones);
	for (H &in : table) {
		bytes raw = c.hand(in);
		ASSERT_EQ(c.hdec(&in, raw.data(), (uint32_t)raw.size(), nullptr, nullptr), (int32_t)raw.size());
		G g {};
		memcpy(&g, &in, sizeof(G));

		bytes hb = c.hand(in), gb = c.gen(g);
		ASSERT_EQ(hb, gb);
		EXPECT_EQ(hb.size() % 4, 0u);

		// Each decodes the other's bytes back to the same record.
		G gout;
		memset(&gout, 0xa5, sizeof(gout));
		ASSERT_EQ(c.gdec(&gout, nullptr, hb.data(), (uint32_t)hb.size(), nullptr, nullptr), (int32_t)hb.size());
		EXPECT_EQ(memcmp(&gout, &g, sizeof(G)), 0);
		H hout;
		memset(&hout, 0xa5, sizeof(hout));
		ASSERT_EQ(c.hdec(&hout, gb.data(), (uint32_t)gb.size(), nullptr, nullptr), (int32_t)gb.size());
		EXPECT_EQ(memcmp(&hout, &in, sizeof(H)), 0);

		// With a presence map every field is marked, and the map gives
		// the same bytes back.
		M map;
		ASSERT_EQ(c.gdec(&gout, &map, gb.data(), (uint32_t)gb.size(), nullptr, nullptr), (int32_t)gb.size());
		EXPECT_EQ(c.gen(gout, &map), gb);
	}
}

#define PAIR(n) \
	pair_codec<n, n##_rec, n##_map> { tlv_encode_##n##_0, tlv_decode_##n##_0, tlv_encode_##n##_0, \
		tlv_decode_##n##_0, tlv_rtti_sizeof_map_##n##_0 }

TEST(DevrtCompact, GeneratedCodecsGiveTheLibrarysBytes)
{
	golden(PAIR(devrt_sysid));
	golden(PAIR(vc_port));
	golden(PAIR(weighted_vc_port));
	golden(PAIR(iri_addr_map));
	golden(PAIR(vc_route));
	golden(PAIR(vc_egress_filter));
	golden(PAIR(unicast_trunk_mp));
	golden(PAIR(multicast_ports_mp));
	golden(PAIR(devrt_info));
}

TEST(DevrtCompact, StatedSizes)
{
	vc_port_rec p {};
	EXPECT_EQ(tlv_encode_vc_port_0(&p, nullptr, nullptr, 0), 40u);
	weighted_vc_port_rec w {};
	EXPECT_EQ(tlv_encode_weighted_vc_port_0(&w, nullptr, nullptr, 0), 48u);
	devrt_sysid_rec s {};
	EXPECT_EQ(tlv_encode_devrt_sysid_0(&s, nullptr, nullptr, 0), 12u);
	vc_egress_filter_rec f {};
	EXPECT_EQ(tlv_encode_vc_egress_filter_0(&f, nullptr, nullptr, 0), 524u);
	iri_addr_map_rec m {};
	EXPECT_EQ(tlv_encode_iri_addr_map_0(&m, nullptr, nullptr, 0), 260u);
}

void put_item(bytes &b, uint16_t id, const bytes &v, bool pad = true)
{
	b.push_back(uint8_t(id >> 8)), b.push_back(uint8_t(id));
	b.push_back(uint8_t(v.size() >> 8)), b.push_back(uint8_t(v.size()));
	b.insert(b.end(), v.begin(), v.end());
	while (pad && b.size() % 4)
		b.push_back(0);
}

bytes route_value(uint32_t trunk, uint32_t nports_bytes)
{
	bytes v;
	put_item(v, 2, { uint8_t(trunk >> 24), uint8_t(trunk >> 16), uint8_t(trunk >> 8), uint8_t(trunk) });
	bytes ports(nports_bytes);
	for (size_t i = 0; i < ports.size(); i++)
		ports[i] = uint8_t(i * 7 + 1);
	put_item(v, 4, ports);
	return v;
}

bytes ifl_value(uint32_t index, size_t extra)
{
	bytes v(12 + extra, 0);
	le32enc(v.data(), 1);
	le32enc(v.data() + 4, 4);
	le32enc(v.data() + 8, index);
	return v;
}

// Inputs no encoder writes: both decoders give the same result and record.
TEST(DevrtCompact, BothDecodersAgreeOnOddInput)
{
	struct odd {
		const char *what;
		bytes in;
	};
	std::vector<odd> cases;
	{
		bytes b;
		for (int i = 0; i < 10; i++)
			put_item(b, 3, route_value(0x01020300u + i, 16));
		cases.push_back({ "ten route slots, two past the array", b });
	}
	{
		bytes b;
		put_item(b, 3, route_value(1, 8));
		put_item(b, 12, { 1, 2, 3 });
		put_item(b, 3, route_value(2, 8));
		cases.push_back({ "a second run of routes after id 12", b });
	}
	{
		bytes b;
		put_item(b, 3, route_value(1, 13));
		cases.push_back({ "a route whose port images end short", b });
	}
	{
		bytes b;
		put_item(b, 3, route_value(1, 400));
		cases.push_back({ "more port images than the route holds", b });
	}
	{
		// A route of one unpadded 1-byte item: the next slot starts at
		// its odd end.
		bytes b;
		put_item(b, 3, { 0, 1, 0, 1, 7 }, false);
		put_item(b, 3, { 0, 1, 0, 1, 9 }, false);
		put_item(b, 3, route_value(2, 8));
		cases.push_back({ "slots back to back after an odd length", b });
	}
	for (size_t n : { 0, 6, 7, 8, 9 }) {
		bytes b;
		put_item(b, 11, bytes(n, 0x5a));
		cases.push_back({ "system-id image of another length", b });
	}
	{
		bytes b, u, port;
		put_item(port, 1, { 9 });
		put_item(port, 4, ifl_value(77, 0));
		put_item(u, 3, bytes(12 * 64, 3));
		put_item(b, 13, u);
		put_item(b, 1, { 0, 0, 0 });
		cases.push_back({ "a short scalar", b });
	}
	{
		bytes b;
		put_item(b, 15, { 1, 2, 3, 4, 5, 6 });
		put_item(b, 16, { 9, 9, 9, 9 });
		b.resize(b.size() - 1);
		cases.push_back({ "a long scalar, then a cut item", b });
	}
	{
		bytes b;
		put_item(b, 6, bytes(300, 0x11));
		cases.push_back({ "a map item of another length inside", b });
	}
	for (const odd &c : cases) {
		SCOPED_TRACE(c.what);
		devrt_info h;
		devrt_info_rec g;
		memset(&h, 0xa5, sizeof(h));
		memset(&g, 0xa5, sizeof(g));
		int32_t hr = tlv_decode_devrt_info_0(&h, c.in.data(), (uint32_t)c.in.size(), nullptr, nullptr);
		int32_t gr = tlv_decode_devrt_info_0(&g, nullptr, c.in.data(), (uint32_t)c.in.size(), nullptr, nullptr);
		EXPECT_EQ(hr, gr);
		if (hr >= 0 && gr >= 0) {
			EXPECT_EQ(memcmp(&h, &g, sizeof(g)), 0);
		}
	}

	// A port's ifl index: its host-order record must take the whole value.
	for (size_t extra : { 0, 3, 4, 8 }) {
		SCOPED_TRACE(extra);
		bytes b;
		put_item(b, 4, ifl_value(0x11223344u, extra));
		vc_port h;
		vc_port_rec g;
		int32_t hr = tlv_decode_vc_port_0(&h, b.data(), (uint32_t)b.size(), nullptr, nullptr);
		int32_t gr = tlv_decode_vc_port_0(&g, nullptr, b.data(), (uint32_t)b.size(), nullptr, nullptr);
		EXPECT_EQ(hr, gr);
		if (hr >= 0) {
			EXPECT_EQ(memcmp(&h, &g, sizeof(g)), 0);
		}
	}
}

// With a presence map the first run of slots wins, as any first item does.
TEST(DevrtCompact, FirstRunOfSlotsWinsWithAMap)
{
	bytes b;
	put_item(b, 3, route_value(1, 0));
	put_item(b, 12, {});
	put_item(b, 3, route_value(2, 0));
	devrt_info_rec g;
	devrt_info_map m;
	ASSERT_EQ(tlv_decode_devrt_info_0(&g, &m, b.data(), (uint32_t)b.size(), nullptr, nullptr), (int32_t)b.size());
	EXPECT_EQ(g.vc_routes[0].trunk_id, 1u);
	EXPECT_EQ(g.vc_routes[1].trunk_id, 0u);
	EXPECT_EQ(m.flags0, 0x4u);
	EXPECT_EQ(m.vc_routes[0].flags0, 0xau);
}

} // namespace devrt_compact
