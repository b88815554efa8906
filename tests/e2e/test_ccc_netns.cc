// Circuit and translational cross-connects between units of build/kernel's port me0, with
// Linux on its TAP: a frame Linux sends on one cross-connect unit leaves
// through the unit its cross-connect route names, whole; without the route
// (or with a route of another prefix length) it is dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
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

// An ARP frame under service tag 100: op, the sender's MAC and address,
// the target's; to dst.
std::vector<uint8_t> tagged_arp(const std::vector<uint8_t> &dst, uint16_t op, const std::vector<uint8_t> &sha,
    const std::vector<uint8_t> &spa, const std::vector<uint8_t> &tpa)
{
	std::vector<uint8_t> f = dst;
	f.insert(f.end(), 6, 0);   // the sender fills its source
	for (uint8_t b : { 0x88, 0xa8, 0x00, 0x64, 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0 })
		f.push_back(b);
	f.push_back((uint8_t)op);
	f.insert(f.end(), sha.begin(), sha.end());
	f.insert(f.end(), spa.begin(), spa.end());
	f.insert(f.end(), 6, 0);
	f.insert(f.end(), tpa.begin(), tpa.end());
	f.resize(60, 0);
	return f;
}

std::vector<uint8_t> mac_bytes(const std::string &text)
{
	std::vector<uint8_t> m;
	unsigned b[6];
	if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6)
		for (unsigned x : b)
			m.push_back((uint8_t)x);
	return m;
}

// A translational unit (me0.100) whose neighbour, 192.0.2.1, is Linux on
// service tag 100: the kernel asks for the neighbour's MAC from the proxy
// address 192.0.2.2, and Linux's answer makes the family's next hop
// unicast; Linux's request for the proxy address is answered with me0's
// MAC; and a frame a cross-connect unit (me0.200) hands to that next hop
// reaches Linux addressed to it, under the translational unit's tag.
TEST(CccNetns, TranslationalUnitLearnsItsNeighbourAndCarriesFramesToIt)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip link set k4tap up"), 0);
	const std::vector<uint8_t> linux_mac = mac_bytes(run_out("ip netns exec " + p.ns + " cat /sys/class/net/k4tap/address"));
	ASSERT_EQ(linux_mac.size(), 6u);
	const std::vector<uint8_t> nbr = { 192, 0, 2, 1 }, proxy = { 192, 0, 2, 2 };
	ASSERT_EQ(p.rtsock("unit add me0 100 vlan 100 tpid 34984 encaps 46"), 0) << slurp(p.console);
	const long u = p.unit_index("me0", 100);
	ASSERT_GT(u, 0);
	const std::string ask = "nexthop add-and-get type unicast family 47 ifl " + std::to_string(u);
	auto nh_type = [&](std::string &out) {
		out = p.rtsock_out(ask);
		const size_t at = out.find("nh-type");
		return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
	};

	// the kernel's request: broadcast, from me0 and the proxy address, for the neighbour
	FILE *cap = p.l2_capture("0806", 20, "", true);
	ASSERT_NE(cap, nullptr);
	ASSERT_EQ(p.rtsock("family add me0 100 47 tcc 192.0.2.1,192.0.2.2"), 0) << slurp(p.console);
	std::string out, type = nh_type(out);
	const long nh = rts_field(out, "index");
	ASSERT_GT(nh, 0) << out << slurp(p.console);
	EXPECT_NE(type.find("hold"), std::string::npos) << out;
	std::string got = inet_peer::l2_captured(cap);
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got << slurp(p.console);
	const std::string req = got.substr(6, 2 * 46);
	EXPECT_EQ(req.substr(0, 12), "ffffffffffff") << req;
	const std::string me0_mac = req.substr(12, 12);
	EXPECT_EQ(req.substr(24, 20), "88a80064080600010800") << req;
	EXPECT_EQ(req.substr(44, 8), "06040001") << req;
	EXPECT_EQ(req.substr(52, 12), me0_mac) << "the sender is me0: " << req;
	EXPECT_EQ(req.substr(64, 8), hex_of(proxy)) << req;
	EXPECT_EQ(req.substr(84, 8), hex_of(nbr)) << req;

	// Linux answers; the next hop turns unicast, the same one
	const std::vector<uint8_t> me0 = mac_bytes(me0_mac.substr(0, 2) + ":" + me0_mac.substr(2, 2) + ":" +
	    me0_mac.substr(4, 2) + ":" + me0_mac.substr(6, 2) + ":" + me0_mac.substr(8, 2) + ":" + me0_mac.substr(10, 2));
	ASSERT_EQ(me0.size(), 6u);
	const std::vector<uint8_t> reply = tagged_arp(me0, 2, linux_mac, nbr, proxy);
	ASSERT_EQ(p.peer_script("l2_peer.py", "send k4tap " + hex_of(reply) + " 1"), "sent 1");
	for (int i = 0; i < 40 && type.find("unicast") == std::string::npos; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		type = nh_type(out);
	}
	ASSERT_NE(type.find("unicast"), std::string::npos) << out << slurp(p.console);
	EXPECT_EQ(rts_field(out, "index"), nh) << "the family keeps one next hop";

	// proxy ARP: Linux's request for the proxy address is answered from me0
	cap = p.l2_capture("0806", 3, "24:0002", true);
	ASSERT_NE(cap, nullptr);
	const std::vector<uint8_t> bcast(6, 0xff);
	ASSERT_EQ(p.peer_script("l2_peer.py", "send k4tap " + hex_of(tagged_arp(bcast, 1, linux_mac, nbr, proxy)) + " 1"),
	    "sent 1");
	got = inet_peer::l2_captured(cap);
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got << slurp(p.console);
	const std::string ans = got.substr(6, 2 * 46);
	EXPECT_EQ(ans.substr(0, 12), hex_of(linux_mac)) << ans;
	EXPECT_EQ(ans.substr(12, 12), me0_mac) << ans;
	EXPECT_EQ(ans.substr(24, 8), "88a80064") << "under the unit's tag: " << ans;
	EXPECT_EQ(ans.substr(52, 20), me0_mac + hex_of(proxy)) << ans;
	EXPECT_EQ(ans.substr(72, 20), hex_of(linux_mac) + hex_of(nbr)) << ans;

	// a cross-connect unit's route names the translational next hop
	ASSERT_EQ(p.rtsock("unit add me0 200 vlan 200 tpid 34984 encaps 27"), 0);
	ASSERT_EQ(p.rtsock("family add me0 200 40"), 0);
	const long b = p.unit_index("me0", 200);
	ASSERT_GT(b, 0);
	ASSERT_EQ(p.rtsock_out("route add " + ccc_key(b) + " nexthop " + std::to_string(nh)), "") << slurp(p.console);
	// An IPv4 packet under tag 200 with room for the translational header:
	// me0 takes the service tag off, so 4 filler bytes behind the 14 left
	// make the 18 the translational unit writes over.
	std::vector<uint8_t> f = tagged_frame(200, 0x45);
	f[16] = 0x08;
	f[17] = 0x00;
	cap = p.l2_capture("0800", 3, "18:" + hex_of({ f[22], f[23] }), true);
	ASSERT_NE(cap, nullptr);
	ASSERT_EQ(p.peer_script("l2_peer.py", "send k4tap " + hex_of(f) + " 1"), "sent 1");
	got = inet_peer::l2_captured(cap);
	while (!got.empty() && got.back() == '\n')
		got.pop_back();
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got << slurp(p.console);
	const std::string fr = got.substr(6);
	EXPECT_EQ(fr.substr(0, 24), hex_of(linux_mac) + me0_mac) << fr;
	// the unit's tag (the priority is the packet's), IPv4
	EXPECT_EQ(fr.substr(24, 4) + fr.substr(29, 3) + fr.substr(32, 4), "88a80640800") << fr;
	const std::string sent = hex_of(f);
	EXPECT_EQ(fr.substr(36, 2 * 42), sent.substr(44, 2 * 42)) << "the packet as sent";
}
