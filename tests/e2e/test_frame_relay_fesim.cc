// Frame Relay DLCIs seen by a simulated forwarding engine: a daemon gives a
// device a Frame Relay encapsulation and its units their DLCIs through the
// routing socket; every DLCI the device takes reaches the engine as one
// "IFD ioctl" message with its channel, byte for byte, and its removal as
// another; refused DLCIs send nothing. The units' inet and inet6 peers take
// their DLCIs the same way, and a multipoint subnet's broadcast change
// reaches the engine as next-hop changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

std::string hex16(unsigned v)
{
	char w[5];
	snprintf(w, sizeof(w), "%04x", v);
	return w;
}

struct FrameRelayFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }

	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return rtsock_tool(std::move(args), out); }
	void start_engine() { ASSERT_EQ(one_engine_online(), ""); }

	// A demux device carrying Frame Relay.
	void make_device()
	{
		ASSERT_EQ(rtsock({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", "5" }), 0);
		std::string out;
		ASSERT_EQ(rtsock({ "device", "get", "demux0" }, &out), 0);
		dev_index = (unsigned)std::stoul(tool_word(out, "index"));
		ASSERT_NE(dev_index, 0u) << out;
	}
	int unit(const std::string &op, unsigned u, std::vector<std::string> more = {})
	{
		std::vector<std::string> a = { "unit", op, "demux0", std::to_string(u) };
		a.insert(a.end(), more.begin(), more.end());
		return rtsock(a);
	}
	unsigned unit_index(unsigned u)
	{
		std::string out;
		if (rtsock({ "unit", "get", "demux0", std::to_string(u) }, &out) != 0)
			return 0;
		std::string w = tool_word(out, "index");
		return w.empty() ? 0 : (unsigned)std::stoul(w);
	}
	// The engine's DLCI messages of the device, in order.
	std::vector<std::string> dlci_msgs()
	{
		return dump_records(fe.state(), { "\"IFD ioctl\"", " index=" + std::to_string(dev_index) + " " });
	}
	std::vector<std::string> wait_msgs(size_t n)
	{
		std::vector<std::string> r;
		EXPECT_TRUE(until_ms(15000, [&] { return (r = dlci_msgs()).size() >= n; })) << fe.state();
		return r;
	}
	// The body of a DLCI message without a queue: device, command, DLCI,
	// encapsulation, channel, unit.
	std::string body(unsigned cmd, unsigned dlci, unsigned encaps, unsigned chan, unsigned ifl)
	{
		char c[3];
		snprintf(c, sizeof(c), "%02x", cmd);
		std::string h = hex32(dev_index) + c + "04" "0000" + hex16(dlci) + "00000000" + hex16(encaps) + hex32(chan) +
		    hex32(ifl);
		return h + std::string(336 * 2 - h.size(), '0');
	}
	static bool has_body(const std::string &rec, const std::string &b)
	{
		return rec.find(" len 336 ") != std::string::npos && rec.find(" hex=" + b) != std::string::npos;
	}

	unsigned dev_index = 0;
};

// Each DLCI a unit takes reaches the engine with its own channel (the
// lowest free one), the unit's encapsulation and index; a unit's delete
// sends the DLCI's removal with the same channel; a DLCI the device already
// has, DLCI 0 or 1023, and addresses whose length disagrees are refused
// and sent nowhere.
TEST_F(FrameRelayFesim, DlcisReachTheEngineByteForByte)
{
	start_engine();
	make_device();
	// DLCI 16 (04 01), DLCI 18 (04 21) on the Cisco-compatible encapsulation.
	ASSERT_EQ(unit("add", 1, { "flags", "0x10", "dlci", "0401" }), 0);
	ASSERT_EQ(unit("add", 2, { "flags", "0x10", "dlci", "0421", "encaps", "70" }), 0);
	const unsigned u1 = unit_index(1), u2 = unit_index(2);
	ASSERT_NE(u1, 0u);
	ASSERT_NE(u2, 0u);
	std::vector<std::string> r = wait_msgs(2);
	ASSERT_GE(r.size(), 2u);
	EXPECT_TRUE(has_body(r[0], body(1, 16, 10, 0, u1))) << r[0];
	EXPECT_TRUE(has_body(r[1], body(1, 18, 70, 1, u2))) << r[1];

	const std::vector<std::vector<std::string>> refused = {
		{ "flags", "0x10", "dlci", "0401" },     // another unit's DLCI
		{ "flags", "0x10", "dlci", "0403" },     // the same with DE set
		{ "flags", "0x10", "dlci", "0001" },     // DLCI 0
		{ "flags", "0x10", "dlci", "fcf1" },     // DLCI 1023
		{ "flags", "0x10", "dlci", "040100" },   // EA bits say 2 bytes, the record 3
		{ "flags", "0x10" },                     // no DLCI
		{ "flags", "0x50", "dlci", "0441" },     // point-to-point and multipoint
		{ "flags", "0x10", "dlci", "0441", "encaps", "99" },
	};
	for (size_t i = 0; i < refused.size(); i++)
		EXPECT_NE(unit("add", 9, refused[i]), 0) << i;
	EXPECT_EQ(unit_index(9), 0u);
	// A unit with a family keeps its DLCI and stays; the family's MTU
	// leaves room for the DLCI's header.
	ASSERT_EQ(rtsock({ "family", "add", "demux0", "1", "inet" }), 0);
	EXPECT_NE(rtsock({ "family", "add", "demux0", "2", "inet", "mtu", "1497" }), 0);
	EXPECT_NE(unit("delete", 1), 0);
	EXPECT_NE(unit("change", 1, { "flags", "0x10", "dlci", "0461" }), 0);
	ASSERT_EQ(rtsock({ "family", "delete", "demux0", "1", "inet" }), 0);

	// A new DLCI for unit 2: the new one first, then the old one's removal.
	ASSERT_EQ(unit("change", 2, { "flags", "0x10", "dlci", "0441" }), 0);
	r = wait_msgs(4);
	ASSERT_GE(r.size(), 4u);
	EXPECT_TRUE(has_body(r[2], body(1, 20, 70, 2, u2))) << r[2];
	EXPECT_TRUE(has_body(r[3], body(2, 18, 70, 1, u2))) << r[3];

	ASSERT_EQ(unit("delete", 1), 0);
	r = wait_msgs(5);
	ASSERT_GE(r.size(), 5u);
	EXPECT_TRUE(has_body(r[4], body(2, 16, 10, 0, u1))) << r[4];
	// The device goes only without units; then nothing more is sent.
	EXPECT_NE(rtsock({ "device", "delete", "demux0" }), 0);
	ASSERT_EQ(unit("delete", 2), 0);
	r = wait_msgs(6);
	ASSERT_GE(r.size(), 6u);
	EXPECT_TRUE(has_body(r[5], body(2, 20, 70, 2, u2))) << r[5];
	ASSERT_EQ(rtsock({ "device", "delete", "demux0" }), 0);
	EXPECT_EQ(dlci_msgs().size(), 6u);
}

// An engine that comes later hears the device's DLCIs as they are, one
// message each in key order, and nothing of those deleted before.
TEST_F(FrameRelayFesim, AnEngineThatComesLaterHearsTheDlcisAsTheyAre)
{
	make_device();
	ASSERT_EQ(unit("add", 1, { "flags", "0x10", "dlci", "0441" }), 0);   // DLCI 20
	ASSERT_EQ(unit("add", 2, { "flags", "0x10", "dlci", "0401" }), 0);   // DLCI 16
	ASSERT_EQ(unit("add", 3, { "flags", "0x10", "dlci", "0421" }), 0);   // DLCI 18
	ASSERT_EQ(unit("delete", 3), 0);
	const unsigned u1 = unit_index(1), u2 = unit_index(2);
	start_engine();
	std::vector<std::string> r = wait_msgs(2);
	ASSERT_GE(r.size(), 2u);
	EXPECT_TRUE(has_body(r[0], body(1, 16, 10, 1, u2))) << r[0];
	EXPECT_TRUE(has_body(r[1], body(1, 20, 10, 0, u1))) << r[1];
	// A later change still reaches it.
	ASSERT_EQ(unit("delete", 1), 0);
	r = wait_msgs(3);
	ASSERT_GE(r.size(), 3u);
	EXPECT_TRUE(has_body(r[2], body(2, 20, 10, 0, u1))) << r[2];
	EXPECT_EQ(r.size(), 3u) << fe.state();
}

// A multipoint unit's peers are host routes of its subnet whose gateway
// names a DLCI: each DLCI reaches the engine once, whatever the number of
// peers over it, and goes when its last peer goes; a change moves a peer
// to another DLCI (the new one told first); another address of the subnet
// takes the peers over from one that goes, and the subnet's last address
// takes its peers and their DLCIs with it. Peers outside every subnet, over the
// local address, or on a point-to-point unit are refused.
TEST_F(FrameRelayFesim, MultipointPeersTakeTheirDlcis)
{
	start_engine();
	make_device();
	ASSERT_EQ(unit("add", 1, { "flags", "0x40" }), 0);
	ASSERT_EQ(unit("add", 2, { "flags", "0x10", "dlci", "0461" }), 0);   // DLCI 22, channel 0
	const unsigned u1 = unit_index(1), u2 = unit_index(2);
	ASSERT_NE(u1, 0u);
	for (unsigned u : { 1u, 2u })
		ASSERT_EQ(rtsock({ "family", "add", "demux0", std::to_string(u), "inet" }), 0);
	ASSERT_EQ(rtsock({ "address", "add", "demux0", "1", "inet", "192.0.2.1/24" }), 0);
	std::vector<std::string> r = wait_msgs(1);
	auto peer = [&](const std::string &op, const std::string &host, const std::string &dlci, unsigned ifl) {
		std::vector<std::string> a = { "route", op, host, "ifl", std::to_string(ifl), "rt-type", "9" };
		if (!dlci.empty())
			a.insert(a.end(), { "dlci", dlci });
		return rtsock(a);
	};
	ASSERT_EQ(peer("add", "192.0.2.5/32", "0401", u1), 0);
	ASSERT_EQ(peer("add", "192.0.2.6/32", "0403", u1), 0);   // the same DLCI, DE set
	ASSERT_EQ(peer("add", "192.0.2.7/32", "0421", u1), 0);
	r = wait_msgs(3);
	ASSERT_GE(r.size(), 3u);
	EXPECT_TRUE(has_body(r[1], body(1, 16, 10, 1, u1))) << r[1];
	EXPECT_TRUE(has_body(r[2], body(1, 18, 10, 2, u1))) << r[2];

	EXPECT_NE(peer("add", "198.51.100.5/32", "0441", u1), 0);   // no subnet of the unit
	EXPECT_NE(peer("add", "192.0.2.1/32", "0441", u1), 0);      // the unit's own address
	EXPECT_NE(peer("add", "192.0.2.8/32", "", u1), 0);          // no DLCI
	EXPECT_NE(peer("add", "192.0.2.8/32", "0461", u1), 0);      // another unit's DLCI
	EXPECT_NE(peer("add", "192.0.2.9/32", "0441", u2), 0);      // a point-to-point unit
	EXPECT_NE(peer("add", "192.0.2.8/32", "0400", u1), 0);      // 2 bytes whose bits say more
	EXPECT_NE(rtsock({ "route", "add", "192.0.2.8/32", "ifl", std::to_string(u1), "rt-type", "12", "dlci", "0441" }),
	    0);                                                      // a replica's route type

	ASSERT_EQ(peer("change", "192.0.2.7/32", "0441", u1), 0);
	r = wait_msgs(5);
	ASSERT_GE(r.size(), 5u);
	EXPECT_TRUE(has_body(r[3], body(1, 20, 10, 3, u1))) << r[3];
	EXPECT_TRUE(has_body(r[4], body(2, 18, 10, 2, u1))) << r[4];

	// One of the two peers over DLCI 16 goes: the DLCI stays.
	ASSERT_EQ(peer("delete", "192.0.2.5/32", "", u1), 0);
	// A second address of the subnet takes the peers over when the first
	// goes: the next message is the removal of DLCI 16 with its last peer.
	ASSERT_EQ(rtsock({ "address", "add", "demux0", "1", "inet", "192.0.2.2/24" }), 0);
	ASSERT_EQ(rtsock({ "address", "delete", "demux0", "1", "inet", "192.0.2.1/24" }), 0);
	ASSERT_EQ(peer("delete", "192.0.2.6/32", "", u1), 0);
	r = wait_msgs(6);
	ASSERT_GE(r.size(), 6u);
	EXPECT_TRUE(has_body(r[5], body(2, 16, 10, 1, u1))) << r[5];
	// The subnet's last address goes: its peer, and DLCI 20, with it.
	ASSERT_EQ(rtsock({ "address", "delete", "demux0", "1", "inet", "192.0.2.2/24" }), 0);
	r = wait_msgs(7);
	ASSERT_GE(r.size(), 7u);
	EXPECT_TRUE(has_body(r[6], body(2, 20, 10, 3, u1))) << r[6];
	EXPECT_NE(peer("delete", "192.0.2.7/32", "", u1), 0);
	for (unsigned u : { 1u, 2u })
		ASSERT_EQ(rtsock({ "family", "delete", "demux0", std::to_string(u), "inet" }), 0);
	ASSERT_EQ(unit("delete", 1), 0);
	ASSERT_EQ(unit("delete", 2), 0);
	ASSERT_EQ(rtsock({ "device", "delete", "demux0" }), 0);
	r = wait_msgs(8);
	EXPECT_EQ(r.size(), 8u) << fe.state();
}

// The inet6 family's peers on a multipoint unit take their DLCIs as the
// inet family's do: one message for each DLCI, a change moving a peer to
// another DLCI, and the subnet's last address taking its peers with it.
// Peers outside every subnet or over the unit's own address are refused;
// an inet6 family of a point-to-point unit keeps no peers.
TEST_F(FrameRelayFesim, Inet6PeersTakeTheirDlcis)
{
	start_engine();
	make_device();
	ASSERT_EQ(unit("add", 1, { "flags", "0x40" }), 0);
	ASSERT_EQ(unit("add", 2, { "flags", "0x10", "dlci", "0461" }), 0);   // DLCI 22, channel 0
	const unsigned u1 = unit_index(1), u2 = unit_index(2);
	for (unsigned u : { 1u, 2u })
		ASSERT_EQ(rtsock({ "family", "add", "demux0", std::to_string(u), "inet6" }), 0);
	ASSERT_EQ(rtsock({ "address", "add", "demux0", "1", "inet6", "2001:db8::1/64" }), 0);
	ASSERT_EQ(rtsock({ "address", "add", "demux0", "2", "inet6", "2001:db8:2::1/64" }), 0);
	std::vector<std::string> r = wait_msgs(1);
	auto peer = [&](const std::string &op, const std::string &host, const std::string &dlci, unsigned ifl) {
		std::vector<std::string> a = { "route", op, host, "ifl", std::to_string(ifl), "rt-type", "9" };
		if (!dlci.empty())
			a.insert(a.end(), { "dlci", dlci });
		return rtsock(a);
	};
	ASSERT_EQ(peer("add", "2001:db8::5/128", "0401", u1), 0);
	ASSERT_EQ(peer("add", "2001:db8::6/128", "0401", u1), 0);
	r = wait_msgs(2);
	ASSERT_GE(r.size(), 2u);
	EXPECT_TRUE(has_body(r[1], body(1, 16, 10, 1, u1))) << r[1];

	EXPECT_NE(peer("add", "2001:db8:1::5/128", "0421", u1), 0);   // no subnet of the unit
	EXPECT_NE(peer("add", "2001:db8::1/128", "0421", u1), 0);     // the unit's own address
	EXPECT_NE(peer("add", "2001:db8::7/120", "0421", u1), 0);     // not a host
	EXPECT_NE(peer("add", "2001:db8:2::5/128", "0421", u2), 0);   // a point-to-point unit

	ASSERT_EQ(peer("change", "2001:db8::6/128", "0421", u1), 0);
	r = wait_msgs(3);
	ASSERT_GE(r.size(), 3u);
	EXPECT_TRUE(has_body(r[2], body(1, 18, 10, 2, u1))) << r[2];
	// DLCI 16 keeps its other peer; the subnet takes both peers with it.
	ASSERT_EQ(rtsock({ "address", "delete", "demux0", "1", "inet6", "2001:db8::1/64" }), 0);
	r = wait_msgs(5);
	ASSERT_GE(r.size(), 5u);
	std::string both = r[3] + r[4];
	EXPECT_NE(both.find(" hex=" + body(2, 16, 10, 1, u1)), std::string::npos) << both;
	EXPECT_NE(both.find(" hex=" + body(2, 18, 10, 2, u1)), std::string::npos) << both;
	EXPECT_NE(peer("delete", "2001:db8::5/128", "", u1), 0);
	ASSERT_EQ(rtsock({ "address", "delete", "demux0", "2", "inet6", "2001:db8:2::1/64" }), 0);
	for (unsigned u : { 1u, 2u })
		ASSERT_EQ(rtsock({ "family", "delete", "demux0", std::to_string(u), "inet6" }), 0);
	ASSERT_EQ(unit("delete", 1), 0);
	ASSERT_EQ(unit("delete", 2), 0);
	ASSERT_EQ(rtsock({ "device", "delete", "demux0" }), 0);
	r = wait_msgs(6);
	EXPECT_EQ(r.size(), 6u) << fe.state();
}

// A multipoint subnet whose broadcast address moves to its network
// address: the broadcast and network next hops exchange their roles, and
// the engine hears both changes; a broadcast address outside the subnet is
// refused and changes nothing.
TEST_F(FrameRelayFesim, ABroadcastAddressMovesToTheNetworkAddress)
{
	start_engine();
	make_device();
	ASSERT_EQ(unit("add", 1, { "flags", "0x0", "dlci", "0401" }), 0);   // multipoint, group packets taken
	ASSERT_EQ(rtsock({ "family", "add", "demux0", "1", "inet" }), 0);
	ASSERT_EQ(rtsock({ "address", "add", "demux0", "1", "inet", "192.0.2.1/24", "broadcast", "192.0.2.255" }), 0);
	auto nh_lines = [&](const std::string &kind, const std::string &gw, size_t n) {
		std::vector<std::string> v;
		until_ms(15000, [&] {
			v = lines_with(fe.state(), { "\"" + kind + " NEXTHOP\"", "gateway=" + gw + " " });
			return v.size() >= n;
		});
		return v;
	};
	// The broadcast next hop (type 11) and the network one (receive, 9).
	std::vector<std::string> b = nh_lines("ADD", "192.0.2.255/32", 1), n = nh_lines("ADD", "192.0.2.0/32", 2);
	ASSERT_EQ(b.size(), 1u) << fe.state();
	ASSERT_EQ(n.size(), 2u) << fe.state();   // the subnet's reject next hop and the network one
	EXPECT_NE(b[0].find(" nh_type=11 "), std::string::npos) << b[0];
	EXPECT_NE(n[1].find(" nh_type=9 "), std::string::npos) << n[1];

	EXPECT_NE(rtsock({ "address", "change", "demux0", "1", "inet", "192.0.2.1/24", "broadcast", "198.51.100.0" }), 0);
	ASSERT_EQ(rtsock({ "address", "change", "demux0", "1", "inet", "192.0.2.1/24", "broadcast", "192.0.2.0" }), 0);
	std::vector<std::string> cb = nh_lines("CHANGE", "192.0.2.255/32", 1), cn = nh_lines("CHANGE", "192.0.2.0/32", 1);
	ASSERT_EQ(cb.size(), 1u) << fe.state();
	ASSERT_EQ(cn.size(), 1u) << fe.state();
	EXPECT_NE(cb[0].find(" nh_type=9 "), std::string::npos) << cb[0];
	EXPECT_NE(cn[0].find(" nh_type=11 "), std::string::npos) << cn[0];
	EXPECT_EQ(record_field(cb[0], "index"), record_field(b[0], "index"));
	EXPECT_EQ(record_field(cn[0], "index"), record_field(n[1], "index"));
	ASSERT_EQ(rtsock({ "address", "delete", "demux0", "1", "inet", "192.0.2.1/24" }), 0);
	ASSERT_EQ(rtsock({ "family", "delete", "demux0", "1", "inet" }), 0);
	ASSERT_EQ(unit("delete", 1), 0);
	ASSERT_EQ(rtsock({ "device", "delete", "demux0" }), 0);
}

} // namespace
