// Circuit cross-connects between units of build/kernel's port me0, with
// Linux on its TAP: a frame Linux sends on one cross-connect unit leaves
// through the unit its cross-connect route names, whole; without the route
// (or with a route of another prefix length) it is dropped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/inet_netns.h"
#include "tests/e2e/l2_road.h"

using namespace inet_netns;
using bridge_lab_ns::rts_field;

namespace ccc_test {

std::string hex_of(const std::vector<uint8_t> &b)
{
	std::string s(b.size() * 2, '0');
	for (size_t i = 0; i < b.size(); i++)
		snprintf(&s[2 * i], 3, "%02x", b[i]);
	return s;
}

// The MPLS table's key of a unit's cross-connect route: its index shifted
// left by two, 16 bits; plen another length of the same key.
std::string ccc_key(long ifl, int plen = 16)
{
	char k[32];
	snprintf(k, sizeof(k), "37:%04lx/%d", (ifl << 2) & 0xffff, plen);
	return k;
}

// A frame of the local experimental type 0x88b5 under service tag `tag`,
// to a MAC that is nobody's, its payload marked with `mark`.
std::vector<uint8_t> tagged_frame(uint16_t tag, uint8_t mark)
{
	std::vector<uint8_t> f = { 0x02, 0x00, 0x5e, 0x00, 0x53, 0x99, 0, 0, 0, 0, 0, 0,
		0x88, 0xa8, (uint8_t)(tag >> 8), (uint8_t)tag, 0x88, 0xb5 };
	for (int i = 0; i < 46; i++)
		f.push_back((uint8_t)(mark + i));
	return f;
}

struct ccc_pair {
	inet_peer &p;
	long a = -1, b = -1;
	explicit ccc_pair(inet_peer &peer) : p(peer) {}
	// me0.100 (tag 100) and me0.200 (tag 200), cross-connect units with
	// the cross-connect family each.
	bool up()
	{
		for (int u : { 100, 200 }) {
			const std::string n = std::to_string(u);
			if (p.rtsock("unit add me0 " + n + " vlan " + n + " tpid 34984 encaps 27") != 0 ||
			    p.rtsock("family add me0 " + n + " 40") != 0)
				return false;
		}
		a = p.unit_index("me0", 100);
		b = p.unit_index("me0", 200);
		return p.exec("ip link set k4tap up") == 0 && a > 0 && b > 0;
	}
	// The next hop of unit u's cross-connect family; -1 when refused.
	long family_nh(long u) const
	{
		return rts_field(p.rtsock_out("nexthop add-and-get type unicast family 40 ifl " + std::to_string(u)), "index");
	}
	// Linux sends f; the first frame of type 0x88b5 carrying the payload's
	// mark the kernel sends back, as on the wire ("frame HEX"/"frame none").
	std::string exchange(const std::vector<uint8_t> &f, int secs = 3) const
	{
		FILE *cap = p.l2_capture("88b5", secs, "18:" + hex_of({ f[18], f[19] }), true);
		if (cap == nullptr)
			return "no capture";
		if (p.peer_script("l2_peer.py", "send k4tap " + hex_of(f) + " 1") != "sent 1") {
			pclose(cap);
			return "not sent";
		}
		std::string got = inet_peer::l2_captured(cap);
		while (!got.empty() && got.back() == '\n')
			got.pop_back();
		return got;
	}
};

} // namespace ccc_test

using namespace ccc_test;

// A frame on me0.100 leaves through me0.200 once me0.100's cross-connect
// route names me0.200's family next hop: its payload as Linux sent it;
// the route gone, nothing comes back.
TEST(CccNetns, FramesCrossToTheUnitTheRouteNames)
{
	INET_PEER_UP(p);
	ccc_pair c(p);
	ASSERT_TRUE(c.up()) << slurp(p.console);
	const std::vector<uint8_t> f = tagged_frame(100, 0x40);
	// no cross-connect route yet: dropped
	EXPECT_EQ(c.exchange(f, 1), "frame none");

	const long nh = c.family_nh(c.b);
	ASSERT_GT(nh, 0) << p.rtsock_out("nexthop add-and-get type unicast family 40 ifl " + std::to_string(c.b));
	EXPECT_EQ(c.family_nh(c.b), nh) << "the family keeps one next hop";
	// a route of the unit's key at another length is no cross-connect
	ASSERT_EQ(p.rtsock_out("route add " + ccc_key(c.a, 14) + " nexthop " + std::to_string(nh)), "")
	    << slurp(p.console);
	EXPECT_EQ(c.exchange(f, 1), "frame none");
	ASSERT_EQ(p.rtsock_out("route add " + ccc_key(c.a) + " nexthop " + std::to_string(nh)), "") << slurp(p.console);

	std::string got = c.exchange(f);
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got << slurp(p.console);
	const std::string fr = got.substr(6);
	const std::string sent = hex_of(f);
	EXPECT_EQ(fr.substr(0, 12), sent.substr(0, 12)) << "the destination as sent";
	EXPECT_EQ(fr.substr(fr.size() - 2 * 48), sent.substr(sent.size() - 2 * 48)) << "type and payload as sent";
	// sent on me0.200, which adds its service tag in front
	EXPECT_NE(fr.find("88a800c8"), std::string::npos) << fr;

	ASSERT_EQ(p.rtsock_out("route delete " + ccc_key(c.a)), "") << slurp(p.console);
	EXPECT_EQ(c.exchange(tagged_frame(100, 0x60), 1), "frame none");
}

// The family's MTU is the device's unless asked: 60 bytes is the least.
TEST(CccNetns, FamilyMtuBounds)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.rtsock("unit add me0 100 vlan 100 tpid 34984 encaps 27"), 0);
	EXPECT_NE(p.rtsock("family add me0 100 40 mtu 59"), 0);
	EXPECT_NE(p.rtsock("family add me0 100 40 mtu 100000"), 0);
	ASSERT_EQ(p.rtsock("family add me0 100 40 mtu 60"), 0) << slurp(p.console);
	EXPECT_EQ(rts_field(p.rtsock_out("family get me0 100 40"), "mtu"), 60);
	EXPECT_NE(p.rtsock("family change me0 100 40 mtu 59"), 0);
	ASSERT_EQ(p.rtsock("family change me0 100 40 mtu 1000"), 0);
	EXPECT_EQ(rts_field(p.rtsock_out("family get me0 100 40"), "mtu"), 1000);
	ASSERT_EQ(p.rtsock("family delete me0 100 40"), 0);
	EXPECT_NE(p.rtsock_out("family get me0 100 40").find("ENOENT"), std::string::npos);
}

// The translational family over the routing socket: without a neighbour
// MAC its one next hop is held; it goes with the family.
TEST(CccNetns, TranslationalFamilyHoldsItsNextHop)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.rtsock("unit add me0 100 vlan 100 tpid 34984 encaps 27"), 0);
	ASSERT_EQ(p.rtsock("family add me0 100 47"), 0) << slurp(p.console);
	const long u = p.unit_index("me0", 100);
	ASSERT_GT(u, 0);
	const std::string ask = "nexthop add-and-get type unicast family 47 ifl " + std::to_string(u);
	const std::string out = p.rtsock_out(ask);
	const long nh = rts_field(out, "index");
	ASSERT_GT(nh, 0) << out << slurp(p.console);
	EXPECT_EQ(rts_field(p.rtsock_out(ask), "index"), nh) << "the family keeps one next hop";
	const size_t at = out.find("nh-type");
	ASSERT_NE(at, std::string::npos) << out;
	EXPECT_NE(out.substr(at, out.find('\n', at) - at).find("hold"), std::string::npos) << out;
	ASSERT_EQ(p.rtsock("family delete me0 100 47"), 0) << slurp(p.console);
	EXPECT_NE(p.rtsock_out("family get me0 100 47").find("ENOENT"), std::string::npos);
}
