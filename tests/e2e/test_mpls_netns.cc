// MPLS between build/kernel and Linux on the TAP of its port me0: Linux
// sends labelled frames, the kernel switches them back to Linux by its
// label routes (given by build/tools/rtsock), and pushes labels on what it
// forwards by an IPv4 route with a label request. Linux here has no MPLS
// forwarding of its own, so its packet socket sends and catches the frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/inet_netns.h"

using namespace inet_netns;

namespace {

std::string hex_of(const std::vector<uint8_t> &b)
{
	std::string s(b.size() * 2, '0');
	for (size_t i = 0; i < b.size(); i++)
		snprintf(&s[2 * i], 3, "%02x", b[i]);
	return s;
}

std::vector<uint8_t> mac_bytes(const std::string &mac)
{
	std::vector<uint8_t> b;
	unsigned v[6];
	if (sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
		for (unsigned x : v)
			b.push_back((uint8_t)x);
	return b;
}

void put_be16(std::vector<uint8_t> &b, uint16_t v)
{
	b.push_back((uint8_t)(v >> 8));
	b.push_back((uint8_t)v);
}

void put_be32(std::vector<uint8_t> &b, uint32_t v)
{
	put_be16(b, (uint16_t)(v >> 16));
	put_be16(b, (uint16_t)v);
}

// An IPv4 header of an echo request of 28 bytes, then its ICMP part.
void put_ipv4_echo(std::vector<uint8_t> &b, uint8_t ttl, uint32_t src, uint32_t dst)
{
	uint8_t h[20] = { 0x45, 0, 0, 28, 0, 1, 0, 0, ttl, 1 };
	for (int i = 0; i < 4; i++) {
		h[12 + i] = (uint8_t)(src >> (24 - 8 * i));
		h[16 + i] = (uint8_t)(dst >> (24 - 8 * i));
	}
	uint32_t sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += (uint32_t)h[i] << 8 | h[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	h[10] = (uint8_t)(~sum >> 8);
	h[11] = (uint8_t)~sum;
	b.insert(b.end(), h, h + 20);
	// type 8, code 0, checksum of the rest, id 1, sequence 1
	const uint8_t icmp[8] = { 8, 0, 0xf7, 0xfd, 0, 1, 0, 1 };
	b.insert(b.end(), icmp, icmp + 8);
}

// An IPv6 header (hop limit, 2001:db8::SRC to 2001:db8:NET::7) and an
// echo request of 8 bytes.
void put_ipv6_echo(std::vector<uint8_t> &b, uint8_t hlim, uint8_t src, uint8_t net)
{
	const uint8_t h[8] = { 0x60, 0, 0, 0, 0, 8, 58, hlim };
	b.insert(b.end(), h, h + 8);
	const uint8_t s[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, src };
	const uint8_t d[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, net, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7 };
	b.insert(b.end(), s, s + 16);
	b.insert(b.end(), d, d + 16);
	const uint8_t icmp[8] = { 128, 0, 0, 0, 0, 1, 0, 1 };
	b.insert(b.end(), icmp, icmp + 8);
}

// One label stack entry: label, traffic class, bottom of stack, TTL.
void put_shim(std::vector<uint8_t> &b, uint32_t label, uint8_t exp, bool bos, uint8_t ttl)
{
	put_be32(b, label << 12 | (uint32_t)exp << 9 | (bos ? 1u << 8 : 0u) | ttl);
}

struct shim {
	uint32_t label;
	unsigned exp, bos, ttl;
};

// The label stack entry at byte `at` of a captured frame's hex.
shim shim_in(const std::string &frame_hex, size_t at)
{
	uint32_t v = (uint32_t)strtoul(frame_hex.substr(2 * at, 8).c_str(), nullptr, 16);
	return { v >> 12, (v >> 9) & 7, (v >> 8) & 1, v & 0xff };
}

// The MPLS table's key of a label on a unit (0: the platform's space), as
// rtsock's 37:HEX/52 prefix.
std::string label_key(long ifl, uint32_t label)
{
	char k[40];
	snprintf(k, sizeof(k), "37:%08lx%06x00/52", ifl, label << 4);
	return k;
}

// What tshark decodes of a captured frame (HEX): the fields asked for,
// tab-separated; empty when text2pcap or tshark is not there.
std::string tshark_fields(const std::string &dir, const std::string &frame_hex, const std::string &fields)
{
	if (sh("command -v text2pcap && command -v tshark") != 0)
		return "";
	std::string txt = dir + "/frame.txt", pcap = dir + "/frame.pcap";
	FILE *f = fopen(txt.c_str(), "w");
	if (f == nullptr)
		return "";
	fprintf(f, "000000");
	for (size_t i = 0; i + 1 < frame_hex.size(); i += 2)
		fprintf(f, " %s", frame_hex.substr(i, 2).c_str());
	fprintf(f, "\n");
	fclose(f);
	std::string args;
	size_t at = 0;
	while (at < fields.size()) {
		size_t sp = fields.find(' ', at);
		args += " -e " + fields.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
		at = sp == std::string::npos ? fields.size() : sp + 1;
	}
	return run_out("text2pcap -q " + txt + " " + pcap + " >/dev/null 2>&1 && tshark -r " + pcap +
	    " -T fields -E occurrence=a" + args);
}

struct mpls_peer {
	inet_peer &p;
	std::vector<uint8_t> kmac, lmac;
	long idx = -1;
	explicit mpls_peer(inet_peer &peer) : p(peer) {}
	// The MPLS family on me0, both MACs known, the kernel's entry for
	// Linux resolved; false when any of it failed.
	bool up()
	{
		if (p.rtsock("family add me0 0 37") != 0)
			return false;
		kmac = mac_bytes(p.resolved_kernel_mac());
		lmac = mac_bytes(run_out("ip netns exec " + p.ns + " cat /sys/class/net/k4tap/address"));
		idx = p.unit_index("me0", 0);
		return kmac.size() == 6 && lmac.size() == 6 && idx > 0;
	}
	// A frame from Linux to the kernel of an Ethernet type.
	std::vector<uint8_t> frame(uint16_t type) const
	{
		std::vector<uint8_t> b(kmac);
		b.insert(b.end(), lmac.begin(), lmac.end());
		put_be16(b, type);
		return b;
	}
	// IPv6 on me0 too: the kernel 2001:db8::1/64, Linux 2001:db8::2/64.
	bool up6()
	{
		return tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 0) == 0 && p.rtsock("family add me0 0 inet6") == 0 &&
		    p.rtsock("address add me0 0 inet6 2001:db8::1/64") == 0 &&
		    p.exec("ip -6 addr add 2001:db8::2/64 dev k4tap nodad") == 0;
	}
	// Linux sends the frame; the first one of the type (0x8847 unless
	// asked; with the bytes of match when given) the kernel sends back
	// ("frame HEX" or "frame none").
	std::string exchange(const std::vector<uint8_t> &f, const char *etype = "8847", const std::string &match = "",
	    int secs = 5, bool wire = false) const
	{
		FILE *cap = p.l2_capture(etype, secs, match, wire);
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

} // namespace

// A labelled frame from Linux comes back with its label swapped and its
// TTL one less, addressed to Linux's MAC; a label the kernel has no route
// for is dropped and counted.
TEST(MplsNetns, SwapsLinuxFramesByLabelRoutes)
{
	INET_PEER_UP(p);
	mpls_peer m(p);
	ASSERT_TRUE(m.up()) << slurp(p.console);
	ASSERT_EQ(p.rtsock_out("route add " + label_key(m.idx, 20100) + " gateway 192.0.2.2 ifl " +
	              std::to_string(m.idx) + " labels 5:20200"),
	    "")
	    << slurp(p.console);

	std::vector<uint8_t> f = m.frame(0x8847);
	put_shim(f, 20100, 3, true, 10);
	put_ipv4_echo(f, 64, 0xcb007109, 0xc6336407);
	std::string got = m.exchange(f);
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got;
	std::string fr = got.substr(6);
	ASSERT_GE(fr.size(), (size_t)2 * (14 + 4 + 28)) << fr;
	EXPECT_EQ(fr.substr(0, 12), hex_of(m.lmac)) << "to Linux";
	EXPECT_EQ(fr.substr(12, 12), hex_of(m.kmac)) << "from the kernel";
	shim s = shim_in(fr, 14);
	EXPECT_EQ(s.label, 20200u);
	EXPECT_EQ(s.ttl, 9u);
	EXPECT_EQ(s.bos, 1u);
	EXPECT_EQ(s.exp, 3u) << "a swap keeps the traffic class";
	EXPECT_EQ(fr.substr(2 * 18, 2 * 28), hex_of(std::vector<uint8_t>(f.begin() + 18, f.end())))
	    << "the packet under the label as Linux sent it";
	// and as Wireshark's dissectors read the wire bytes
	std::string dec = tshark_fields(p.tmp.path, fr, "mpls.label mpls.exp mpls.bottom mpls.ttl ip.dst");
	if (!dec.empty()) {
		EXPECT_EQ(dec, "20200\t3\t1\t9\t198.51.100.7");
	}

	// the same label on the platform's space instead, two labels deep:
	// swapped, the inner label left alone
	ASSERT_EQ(p.rtsock_out("route add " + label_key(0, 30100) + " gateway 192.0.2.2 ifl " +
	              std::to_string(m.idx) + " labels 5:30200"),
	    "");
	std::vector<uint8_t> g = m.frame(0x8847);
	put_shim(g, 30100, 0, false, 5);
	put_shim(g, 4000, 0, true, 64);
	put_ipv4_echo(g, 64, 0xcb007109, 0xc6336407);
	got = m.exchange(g);
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got;
	fr = got.substr(6);
	s = shim_in(fr, 14);
	EXPECT_EQ(s.label, 30200u);
	EXPECT_EQ(s.ttl, 4u);
	EXPECT_EQ(s.bos, 0u);
	shim inner = shim_in(fr, 18);
	EXPECT_EQ(inner.label, 4000u);
	EXPECT_EQ(inner.ttl, 64u);
	EXPECT_EQ(inner.bos, 1u);

	// no route: nothing comes back
	std::vector<uint8_t> h = m.frame(0x8847);
	put_shim(h, 77777, 0, true, 10);
	put_ipv4_echo(h, 64, 0xcb007109, 0xc6336407);
	EXPECT_EQ(m.exchange(h), "frame none");
}

// An IPv4 packet from Linux to a prefix whose route asks for two labels
// leaves with both pushed, the IPv4 TTL (one less after forwarding) copied
// into them and the precedence into their traffic class.
TEST(MplsNetns, PushesLabelsOnForwardedIpv4)
{
	INET_PEER_UP(p);
	mpls_peer m(p);
	ASSERT_TRUE(m.up()) << slurp(p.console);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.forwarding", 1), 0);
	ASSERT_EQ(p.rtsock_out("route add 198.51.100.0/24 gateway 192.0.2.2 ifl " + std::to_string(m.idx) +
	              " labels 3:700,701"),
	    "")
	    << slurp(p.console);

	std::vector<uint8_t> f = m.frame(0x0800);
	put_ipv4_echo(f, 64, 0xcb007109, 0xc6336407);
	std::string got = m.exchange(f);
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got;
	std::string fr = got.substr(6);
	ASSERT_GE(fr.size(), (size_t)2 * (14 + 8 + 28)) << fr;
	EXPECT_EQ(fr.substr(0, 12), hex_of(m.lmac));
	shim outer = shim_in(fr, 14), inner = shim_in(fr, 18);
	EXPECT_EQ(outer.label, 701u);
	EXPECT_EQ(outer.bos, 0u);
	EXPECT_EQ(inner.label, 700u);
	EXPECT_EQ(inner.bos, 1u);
	EXPECT_EQ(inner.ttl, 63u) << "the forwarded packet's TTL";
	// the IPv4 packet under the labels, its TTL one less
	EXPECT_EQ(fr.substr(2 * 22, 2), "45");
	EXPECT_EQ(fr.substr(2 * (22 + 8), 2), "3f");
	std::string dec = tshark_fields(p.tmp.path, fr, "mpls.label mpls.bottom ip.ttl ip.dst");
	if (!dec.empty()) {
		EXPECT_EQ(dec, "701,700\t0,1\t63\t198.51.100.7");
	}
}

// An IPv6 packet from Linux to a prefix whose route (gateway Linux, not yet
// a known neighbour) asks for two labels: the kernel solicits Linux, and
// once Linux answers the packet leaves with both labels, the hop limit of
// the forwarded packet in them and the frame typed MPLS.
TEST(MplsNetns, PushesLabelsOnForwardedIpv6)
{
	INET_PEER_UP(p);
	mpls_peer m(p);
	ASSERT_TRUE(m.up()) << slurp(p.console);
	ASSERT_TRUE(m.up6()) << slurp(p.console);
	ASSERT_EQ(p.rtsock_out("route add 2001:db8:99::/64 gateway 2001:db8::2 ifl " + std::to_string(m.idx) +
	              " labels 3:800,801"),
	    "")
	    << slurp(p.console);

	std::vector<uint8_t> f = m.frame(0x86dd);
	put_ipv6_echo(f, 64, 2, 0x99);
	std::string got;
	// the label next hop sends once neighbour discovery has Linux's MAC
	for (int i = 0; i < 10 && got.rfind("frame ", 0) != 0; i++) {
		got = m.exchange(f, "8847", "", 2);
		if (got == "frame none")
			got.clear();
	}
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got << slurp(p.console);
	std::string fr = got.substr(6);
	ASSERT_GE(fr.size(), (size_t)2 * (14 + 8 + 48)) << fr;
	EXPECT_EQ(fr.substr(0, 12), hex_of(m.lmac)) << "to Linux";
	EXPECT_EQ(fr.substr(24, 4), "8847");
	shim outer = shim_in(fr, 14), inner = shim_in(fr, 18);
	EXPECT_EQ(outer.label, 801u);
	EXPECT_EQ(outer.bos, 0u);
	EXPECT_EQ(inner.label, 800u);
	EXPECT_EQ(inner.bos, 1u);
	EXPECT_EQ(inner.ttl, 63u) << "the forwarded packet's hop limit";
	EXPECT_EQ(outer.ttl, 63u);
	EXPECT_EQ(fr.substr(2 * 22, 1), "6") << "IPv6 under the labels";
	EXPECT_EQ(fr.substr(2 * (22 + 7), 2), "3f") << "its hop limit one less";
	std::string dec = tshark_fields(p.tmp.path, fr, "mpls.label mpls.bottom ipv6.hlim ipv6.dst");
	if (!dec.empty()) {
		EXPECT_EQ(dec, "801,800\t0,1\t63\t2001:db8:99::7");
	}
}

// A label route that pops the bottom label towards an IPv6 neighbour sends
// the IPv6 packet under it as plain IPv6, its hop limit the label's TTL
// less one.
TEST(MplsNetns, PopsBottomLabelToIpv6Neighbour)
{
	INET_PEER_UP(p);
	mpls_peer m(p);
	ASSERT_TRUE(m.up()) << slurp(p.console);
	ASSERT_TRUE(m.up6()) << slurp(p.console);
	ASSERT_EQ(p.exec("ping -6 -c 1 -W 3 2001:db8::1"), 0) << "the kernel knows Linux as a neighbour";
	ASSERT_EQ(p.rtsock_out("route add " + label_key(m.idx, 20300) + " gateway 2001:db8::2 ifl " +
	              std::to_string(m.idx) + " labels 8:0"),
	    "")
	    << slurp(p.console);

	std::vector<uint8_t> f = m.frame(0x8847);
	put_shim(f, 20300, 0, true, 10);
	put_ipv6_echo(f, 64, 2, 0x99);
	// the echo request to 2001:db8:99::7 (ICMPv6 type 128 at byte 54)
	std::string got = m.exchange(f, "86dd", "54:80");
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got;
	std::string fr = got.substr(6);
	ASSERT_EQ(fr.size(), (size_t)2 * (14 + 48)) << fr;
	EXPECT_EQ(fr.substr(0, 12), hex_of(m.lmac));
	EXPECT_EQ(fr.substr(24, 4), "86dd") << "plain IPv6 after the pop";
	EXPECT_EQ(fr.substr(2 * (14 + 7), 2), "09") << "the label's TTL less one";
	EXPECT_EQ(fr.substr(2 * (14 + 8)), hex_of(std::vector<uint8_t>(f.begin() + 14 + 4 + 8, f.end())))
	    << "the addresses and payload as Linux sent them";
}

// An IPv6 packet whose label TTL runs out is answered with an ICMPv6 time
// exceeded to its source that quotes 128 bytes of it and then carries the
// received label stack (RFC 4884, RFC 4950).
TEST(MplsNetns, Ipv6TtlExpiryAnsweredWithTheLabelStack)
{
	INET_PEER_UP(p);
	mpls_peer m(p);
	ASSERT_TRUE(m.up()) << slurp(p.console);
	ASSERT_TRUE(m.up6()) << slurp(p.console);
	ASSERT_EQ(p.exec("ping -6 -c 1 -W 3 2001:db8::1"), 0);

	std::vector<uint8_t> f = m.frame(0x8847);
	put_shim(f, 20400, 5, false, 1);
	put_shim(f, 20401, 0, true, 7);
	put_ipv6_echo(f, 64, 2, 0x99);
	std::string got = m.exchange(f, "86dd", "54:03");
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got << slurp(p.console);
	std::string fr = got.substr(6);
	// Ethernet, IPv6, ICMPv6 header, 128 quoted bytes, 8 + 2 x 4 of extension
	ASSERT_EQ(fr.size(), (size_t)2 * (14 + 40 + 8 + 128 + 16)) << fr;
	EXPECT_EQ(fr.substr(2 * (14 + 8), 32), "20010db8000000000000000000000001") << "from the kernel's address";
	EXPECT_EQ(fr.substr(2 * (14 + 24), 32), "20010db8000000000000000000000002") << "to the packet's source";
	EXPECT_EQ(fr.substr(2 * (14 + 40), 4), "0300") << "time exceeded in transit";
	EXPECT_EQ(fr.substr(2 * (14 + 44), 2), "10") << "the quote's length, 16 words of 8 bytes";
	const size_t quote = 14 + 40 + 8;
	EXPECT_EQ(fr.substr(2 * quote, 2 * 48), hex_of(std::vector<uint8_t>(f.begin() + 22, f.end())))
	    << "the packet under the labels";
	EXPECT_EQ(fr.substr(2 * (quote + 48), 2 * 80), std::string(160, '0')) << "padded to 128 bytes";
	const size_t ext = quote + 128;
	EXPECT_EQ(fr.substr(2 * ext, 2), "20") << "extension version 2";
	EXPECT_EQ(fr.substr(2 * (ext + 4), 8), "000c0101") << "one label stack object of two entries";
	EXPECT_EQ(fr.substr(2 * (ext + 8), 16), hex_of(std::vector<uint8_t>(f.begin() + 14, f.begin() + 22)))
	    << "the stack as received";
	std::string dec = tshark_fields(p.tmp.path, fr, "icmpv6.type icmpv6.checksum.status icmp.mpls.label icmp.mpls.ttl");
	if (!dec.empty()) {
		EXPECT_EQ(dec, "3,128\t1,2\t20400,20401\t1,7") << "the error (checksum good), then the echo it quotes";
	}
}

// With net.tag.icmp_label_switch, the ICMPv6 error about a packet whose
// route swaps its label goes on along the path: the received stack in
// front of it, every entry with the error's hop limit, then swapped.
TEST(MplsNetns, Ipv6ErrorGoesOnAlongTheLabelPath)
{
	INET_PEER_UP(p);
	mpls_peer m(p);
	ASSERT_TRUE(m.up()) << slurp(p.console);
	ASSERT_TRUE(m.up6()) << slurp(p.console);
	ASSERT_EQ(p.exec("ping -6 -c 1 -W 3 2001:db8::1"), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.tag.icmp_label_switch", 1), 0);
	ASSERT_EQ(p.rtsock_out("route add " + label_key(m.idx, 20500) + " gateway 192.0.2.2 ifl " +
	              std::to_string(m.idx) + " labels 5:20600"),
	    "")
	    << slurp(p.console);

	std::vector<uint8_t> f = m.frame(0x8847);
	put_shim(f, 20500, 0, true, 1);
	put_ipv6_echo(f, 64, 2, 0x99);
	// the error under one label: ICMPv6 type 3 at byte 14 + 4 + 40
	std::string got = m.exchange(f, "8847", "58:03");
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got << slurp(p.console);
	std::string fr = got.substr(6);
	shim s = shim_in(fr, 14);
	EXPECT_EQ(s.label, 20600u) << "sent by the label route, swapped";
	EXPECT_EQ(s.bos, 1u);
	const unsigned hlim = (unsigned)strtoul(fr.substr(2 * (18 + 7), 2).c_str(), nullptr, 16);
	EXPECT_EQ(s.ttl, hlim - 1) << "the error's hop limit, less one for the swap";
	EXPECT_EQ(fr.substr(2 * (18 + 24), 32), "20010db8000000000000000000000002") << "to the packet's source";
}

// The family's label count: 3 unless item 293 of the family's request says
// otherwise; reported in the family's information and the limit a label
// request is held to.
TEST(MplsNetns, TheFamilysLabelCountIsItsItemAndItsLimit)
{
	INET_PEER_UP(p);
	mpls_peer m(p);
	ASSERT_TRUE(m.up()) << slurp(p.console);
	EXPECT_NE(p.rtsock_out("family get me0 0 37").find(" max-labels 3"), std::string::npos)
	    << p.rtsock_out("family get me0 0 37");
	const std::string push4 = "route add 198.51.100.0/24 gateway 192.0.2.2 ifl " + std::to_string(m.idx) +
	    " labels 10:700,701,702,703";
	EXPECT_NE(p.rtsock_out(push4), "") << "four labels on a family of three";
	ASSERT_EQ(p.rtsock("family change me0 0 37 item 293=5"), 0) << slurp(p.console);
	std::string got = p.rtsock_out("family get me0 0 37");
	EXPECT_NE(got.find(" max-labels 5"), std::string::npos) << got;
	EXPECT_EQ(p.rtsock_out(push4), "") << slurp(p.console);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.forwarding", 1), 0);
	std::vector<uint8_t> f = m.frame(0x0800);
	put_ipv4_echo(f, 64, 0xcb007109, 0xc6336407);
	got = m.exchange(f);
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got;
	std::string fr = got.substr(6);
	EXPECT_EQ(shim_in(fr, 14).label, 703u);
	EXPECT_EQ(shim_in(fr, 26).label, 700u);
	EXPECT_EQ(shim_in(fr, 26).bos, 1u);
}

// The MPLS family on a service-tagged unit of me0: a labelled frame from
// Linux with the unit's tag is switched by the unit's label route and
// leaves with the tag, MPLS behind it; the unit's own IPv4 answers carry
// the tag once too.
TEST(MplsNetns, SwapsOnAServiceTaggedUnit)
{
	INET_PEER_UP(p);
	mpls_peer m(p);
	ASSERT_TRUE(m.up()) << slurp(p.console);
	ASSERT_EQ(p.rtsock("unit add me0 100 vlan 100 tpid 34984"), 0);
	ASSERT_EQ(p.rtsock("family add me0 100 inet"), 0);
	ASSERT_EQ(p.rtsock("address add me0 100 inet 198.51.100.1/24"), 0);
	ASSERT_EQ(p.rtsock("family add me0 100 37"), 0) << slurp(p.console);
	const long idx = p.unit_index("me0", 100);
	ASSERT_GT(idx, 0);
	// the kernel learns Linux on the tagged unit from its request
	ASSERT_EQ(p.peer_script("qinq_peer.py", "arp k4tap 88a8 100 198.51.100.2 198.51.100.1"),
	    "is-at " + hex_of(m.kmac).insert(10, ":").insert(8, ":").insert(6, ":").insert(4, ":").insert(2, ":") +
	        " tag 88a8 100")
	    << slurp(p.console);
	ASSERT_EQ(p.rtsock_out("route add " + label_key(idx, 20700) + " gateway 198.51.100.2 ifl " +
	              std::to_string(idx) + " labels 5:20800"),
	    "")
	    << slurp(p.console);
	auto tagged = [&](uint16_t type) {
		std::vector<uint8_t> b(m.kmac);
		b.insert(b.end(), m.lmac.begin(), m.lmac.end());
		put_be16(b, 0x88a8);
		put_be16(b, 100);
		put_be16(b, type);
		return b;
	};
	std::vector<uint8_t> e = tagged(0x0800);
	put_ipv4_echo(e, 64, 0xc6336402, 0xc6336401);
	std::string got = m.exchange(e, "0800", "", 5, true);
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got;
	EXPECT_EQ(got.substr(6 + 24, 12), "88a800640800") << got;

	std::vector<uint8_t> f = tagged(0x8847);
	put_shim(f, 20700, 0, true, 10);
	put_ipv4_echo(f, 64, 0xcb007109, 0xc6336407);
	got = m.exchange(f, "8847", "", 5, true);
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got << slurp(p.console);
	std::string fr = got.substr(6);
	EXPECT_EQ(fr.substr(0, 12), hex_of(m.lmac));
	EXPECT_EQ(fr.substr(24, 12), "88a800648847") << "the unit's tag, then MPLS";
	shim s = shim_in(fr, 18);
	EXPECT_EQ(s.label, 20800u);
	EXPECT_EQ(s.ttl, 9u);
	// the same label untagged belongs to me0.0's space, which has no route
	std::vector<uint8_t> g = m.frame(0x8847);
	put_shim(g, 20700, 0, true, 10);
	put_ipv4_echo(g, 64, 0xcb007109, 0xc6336407);
	EXPECT_EQ(m.exchange(g, "8847", "", 3, true), "frame none");
}
