// Host packets of a daemon's front-panel port between the board's kernel
// and a simulated forwarding engine: what a kernel socket sends out of
// ge-0/0/3.0 reaches the engine as TTP over the internal IPv4 network
// (the ARP request first, then the datagram), byte for byte; what the
// engine sends up on that unit, with TLVs the kernel has no handler for,
// reaches a bridge client's socket; malformed host packets are dropped and
// the kernel goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/netns_util.h"
#include "tests/e2e/tnp_pair.h"

namespace ttpfesim {

using namespace tnpe2e;
using namespace fesime2e;
using namespace inet_sockets;

const std::string PORT = "ge-0/0/3";
const uint8_t PORT_MAC[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x23 };
const uint8_t PEER_MAC[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x01 };
const uint8_t PORT_IP[4] = { 192, 0, 2, 2 }, PEER_IP[4] = { 192, 0, 2, 1 };
constexpr size_t TTP_HDR = 20;

std::vector<uint8_t> unhex(const std::string &s)
{
	std::vector<uint8_t> b;
	for (size_t i = 0; i + 1 < s.size() && isxdigit((unsigned char)s[i]); i += 2)
		b.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
	return b;
}

std::string hex(const std::vector<uint8_t> &b) { return fesim::hex_of(b.data(), b.size()); }

uint16_t ip_sum(const uint8_t *p, size_t n)
{
	uint32_t sum = 0;
	for (size_t i = 0; i + 1 < n; i += 2)
		sum += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (n & 1)
		sum += (uint32_t)(p[n - 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)sum;
}

struct TtpFesim : ::testing::Test, wired_kernel {
	long ifl = -1, dev = -1;
	std::string requests = requests_file();
	std::vector<std::string> fesim_wrapper;   // fesim run through this (a namespace's exec)
	std::vector<std::string> fesim_args = { "--resolve-file", requests };
	TtpFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online(fesim_args, fesim_wrapper), "");
		ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);   // host packets flow on the master
		char mac[18];
		snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", PORT_MAC[0], PORT_MAC[1], PORT_MAC[2], PORT_MAC[3],
		    PORT_MAC[4], PORT_MAC[5]);
		// The port, as a daemon makes it; the internal network in table 1,
		// where host packets travel to the engine's internal address.
		for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
			 { "device", "add", PORT, "lladdr", mac, "link", "up" }, { "unit", "add", PORT, "0" },
			 { "family", "add", PORT, "0", "inet" }, { "address", "add", PORT, "0", "inet", "192.0.2.2/24" },
			 { "family", "add", "bme0", "0", "inet", "table", "1" },
			 { "address", "add", "bme0", "0", "inet", "128.0.0.4/24" } }) {
			std::string out;
			ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
		}
		std::string out;
		ASSERT_EQ(rtsock_tool({ "unit", "get", PORT, "0" }, &out), 0) << out;
		size_t at = out.find(" index ");
		ASSERT_NE(at, std::string::npos) << out;
		ifl = strtol(out.c_str() + at + 7, nullptr, 10);
		ASSERT_EQ(rtsock_tool({ "device", "get", PORT }, &out), 0) << out;
		at = out.find(" index ");
		ASSERT_NE(at, std::string::npos) << out;
		dev = strtol(out.c_str() + at + 7, nullptr, 10);
		// The port starts down; its engine reports the link up, which
		// clears both down bits.
		ASSERT_TRUE(engine_sends({ "mup 0 " + std::to_string(dev) }));
		EXPECT_TRUE(until_ms(10000, [&] {
			return rtsock_tool({ "device", "get", PORT }, &out) == 0 && out.find(" flags 0x0 ") != std::string::npos;
		})) << out << slurp(fe.log);
		// The engine's internal address as a daemon's permanent neighbour
		// on bme0 (the board's broadcasts from bme0 do not reach it).
		ASSERT_EQ(rtsock_tool({ "unit", "get", "bme0", "0" }, &out), 0) << out;
		at = out.find(" index ");
		ASSERT_NE(at, std::string::npos) << out;
		std::string bme = std::to_string(strtol(out.c_str() + at + 7, nullptr, 10));
		ASSERT_EQ(rtsock_tool({ "route", "add", "128.0.0.16/32", "table", "1", "rt-type", "9", "ifl", bme, "lladdr",
				  "02:fe:00:00:05:00", "nh-flags", "0x40" },
			      &out),
		    0)
		    << out;
		// The port's engine is no peer the board's routine knows (type 5),
		// so the output falls back on this address: engine 16's internal one.
		ASSERT_EQ(set_u32(c, "net.tnp.ttp.outputaddr", 0x80000010), 0);
	}
	// The engine's host-packet records (their lines), once there are n.
	std::vector<std::string> host_packets(size_t n)
	{
		std::vector<std::string> v;
		until_ms(15000, [&] { return (v = lines_with(fe.state(), { "\"TTP host packet\"" })).size() >= n; });
		return v;
	}
};

// The wrapped frame of a record: the TTP header checked (a frame of the
// port's device), then the bytes after it and the TLVs.
std::vector<uint8_t> frame_of(const std::string &line, long dev)
{
	std::vector<uint8_t> t = unhex(hex_field(line));
	EXPECT_GE(t.size(), TTP_HDR) << line;
	if (t.size() < TTP_HDR)
		return {};
	EXPECT_EQ(t[0], 2) << line;   // a layer-2 packet
	EXPECT_EQ((size_t)(t[8] << 8 | t[9]), t.size() - TTP_HDR) << line;
	EXPECT_EQ((long)be32dec(&t[4]), dev) << line;
	uint32_t hint = be32dec(&t[16]);
	EXPECT_TRUE(hint & 0x00000001) << std::hex << hint;   // the link header is the rewrite
	size_t at = TTP_HDR;
	if (hint & 0x00008000) {
		for (bool more = true; more && at + 4 <= t.size(); at += 4 + t[at + 3])
			more = (t[at + 1] & 1) != 0;
	}
	return std::vector<uint8_t>(t.begin() + (long)at, t.end());
}

// A broadcast ARP request of mac at ip for target.
std::vector<uint8_t> arp_request(const uint8_t mac[6], const uint8_t ip[4], const uint8_t target[4])
{
	std::vector<uint8_t> f(6, 0xff);
	f.insert(f.end(), mac, mac + 6);
	for (uint8_t b : std::initializer_list<uint8_t>{ 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01 })
		f.push_back(b);
	f.insert(f.end(), mac, mac + 6);
	f.insert(f.end(), ip, ip + 4);
	f.insert(f.end(), 6, 0);
	f.insert(f.end(), target, target + 4);
	return f;
}

TEST_F(TtpFesim, PortHostPacketsReachTheEngineByteForByte)
{
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 src = sin_of("192.0.2.2", 4000), dst = sin_of("192.0.2.1", 7777);
	ASSERT_EQ(so_bind(c, fd, &src), 0);
	const std::string data = "from a kernel socket";
	// No neighbour yet: the datagram waits and its ARP request leaves.
	EXPECT_EQ(so_sendto(c, fd, data, &dst), 0);
	std::vector<std::string> v = host_packets(1);
	ASSERT_GE(v.size(), 1u) << fe.state() << tail_of(k.console(), 20);
	std::vector<uint8_t> arp = frame_of(v[0], dev);
	std::vector<uint8_t> want = arp_request(PORT_MAC, PORT_IP, PEER_IP);
	ASSERT_GE(arp.size(), want.size());
	EXPECT_EQ(hex(std::vector<uint8_t>(arp.begin(), arp.begin() + (long)want.size())), hex(want));

	// A daemon's permanent neighbour: the next datagram leaves as a frame
	// to it, its IPv4 and UDP headers whole and the data as sent.
	char mac[18];
	snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", PEER_MAC[0], PEER_MAC[1], PEER_MAC[2], PEER_MAC[3],
	    PEER_MAC[4], PEER_MAC[5]);
	std::string out;
	ASSERT_EQ(rtsock_tool({ "route", "add", "192.0.2.1/32", "rt-type", "9", "ifl", std::to_string(ifl), "lladdr", mac,
			  "nh-flags", "0x40" },
		      &out),
	    0)
	    << out;
	size_t before = lines_with(fe.state(), { "\"TTP host packet\"" }).size();
	std::vector<uint8_t> f;
	ASSERT_TRUE(until_ms(15000, [&] {
		so_sendto(c, fd, data, &dst);
		for (const std::string &l : lines_with(fe.state(), { "\"TTP host packet\"" })) {
			std::vector<uint8_t> x = frame_of(l, dev);
			if (x.size() >= 14 && memcmp(x.data(), PEER_MAC, 6) == 0)
				f = x;
		}
		return !f.empty();
	})) << before << "\n" << fe.state();
	EXPECT_EQ(memcmp(f.data() + 6, PORT_MAC, 6), 0);
	EXPECT_EQ(f[12] << 8 | f[13], 0x0800);
	ASSERT_EQ(f.size(), 14 + 20 + 8 + data.size());
	const uint8_t *ip = f.data() + 14;
	EXPECT_EQ(ip[0], 0x45);
	EXPECT_EQ(ip[2] << 8 | ip[3], (int)(20 + 8 + data.size()));
	EXPECT_EQ(ip[9], SYS_IPPROTO_UDP);
	EXPECT_EQ(ip_sum(ip, 20), 0xffff);
	EXPECT_EQ(memcmp(ip + 12, PORT_IP, 4), 0);
	EXPECT_EQ(memcmp(ip + 16, PEER_IP, 4), 0);
	const uint8_t *udp = ip + 20;
	EXPECT_EQ(udp[0] << 8 | udp[1], 4000);
	EXPECT_EQ(udp[2] << 8 | udp[3], 7777);
	EXPECT_EQ(udp[4] << 8 | udp[5], (int)(8 + data.size()));
	EXPECT_EQ(std::string((const char *)udp + 8, data.size()), data);
	// The UDP checksum over the pseudo header holds.
	std::vector<uint8_t> ph(ip + 12, ip + 20);
	for (uint8_t b : std::initializer_list<uint8_t>{ 0, 17, udp[4], udp[5] })
		ph.push_back(b);
	ph.insert(ph.end(), udp, udp + 8 + data.size());
	EXPECT_EQ(ip_sum(ph.data(), ph.size()), 0xffff);
	so_close(c, fd);
}

// An aggregated-Ethernet bundle's layer-2 host packets reach the kernel's
// Ethernet input: an ARP request the engine sends up on ae0.0 for the
// bundle's address is answered, the answer leaving through the engine as
// a frame from the bundle's MAC.
TEST_F(TtpFesim, BundleHostPacketsReachTheKernelsEthernetInput)
{
	const uint8_t AE_MAC[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x10 }, AE_IP[4] = { 198, 51, 100, 2 },
		      ASKER_IP[4] = { 198, 51, 100, 1 };
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10" },
		 { "unit", "add", "ae0", "0" }, { "family", "add", "ae0", "0", "inet" },
		 { "address", "add", "ae0", "0", "inet", "198.51.100.2/24" },
		 { "device", "add", "ge-0/0/4", "lladdr", "00:00:5e:00:53:04", "link", "up" }, { "unit", "add", "ge-0/0/4", "0" },
		 { "family", "add", "ge-0/0/4", "0", "45", "bundle", "ae0.0" } }) {
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	}
	std::string out;
	ASSERT_EQ(rtsock_tool({ "unit", "get", "ae0", "0" }, &out), 0) << out;
	const long ae = strtol(out.c_str() + out.find(" index ") + 7, nullptr, 10);
	ASSERT_EQ(rtsock_tool({ "device", "get", "ge-0/0/4" }, &out), 0) << out;
	const long member = strtol(out.c_str() + out.find(" index ") + 7, nullptr, 10);
	ASSERT_EQ(rtsock_tool({ "device", "get", "ae0" }, &out), 0) << out;
	const long aedev = strtol(out.c_str() + out.find(" index ") + 7, nullptr, 10);
	// The member's link up brings the bundle up.
	ASSERT_TRUE(engine_sends({ "mup 0 " + std::to_string(member) }));
	EXPECT_TRUE(until_ms(10000, [&] {
		return rtsock_tool({ "device", "get", "ae0" }, &out) == 0 && out.find(" flags 0x0 ") != std::string::npos;
	})) << out << slurp(fe.log);
	// who-has 198.51.100.2 tell 198.51.100.1, on the bundle's unit.
	std::vector<uint8_t> frame = arp_request(PEER_MAC, ASKER_IP, AE_IP);
	std::vector<uint8_t> p = { 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
	be32enc(&p[4], (uint32_t)ae);
	be16enc(&p[8], (uint16_t)frame.size());
	p.insert(p.end(), frame.begin(), frame.end());
	std::vector<uint8_t> reply;
	ASSERT_TRUE(until_ms(15000, [&] {
		engine_sends({ "ttp 0 " + hex(p) });
		for (const std::string &l : lines_with(fe.state(), { "\"TTP host packet\"" })) {
			std::vector<uint8_t> t = unhex(hex_field(l));
			if (t.size() < TTP_HDR + 42)
				continue;
			const uint8_t *f = t.data() + t.size() - 42;
			if (memcmp(f, PEER_MAC, 6) == 0 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2)
				reply.assign(f, f + 42);
		}
		return !reply.empty();
	})) << fe.state() << tail_of(k.console(), 20);
	(void)aedev;
	// is-at: from the bundle's MAC, its address, to the asker.
	EXPECT_EQ(memcmp(reply.data() + 6, AE_MAC, 6), 0) << hex(reply);
	EXPECT_EQ(memcmp(reply.data() + 22, AE_MAC, 6), 0) << hex(reply);
	EXPECT_EQ(memcmp(reply.data() + 28, AE_IP, 4), 0) << hex(reply);
	EXPECT_EQ(memcmp(reply.data() + 38, ASKER_IP, 4), 0) << hex(reply);
}

// What a kernel socket sends into a secure tunnel unit reaches the engine
// as a layer-3 host packet of the unit: TTP type 4, IPv4's protocol, the
// unit's index, no link header in front of the datagram. (The unit is
// point to point: a multipoint unit's subnet sends only to its tunnel
// ends.)
TEST_F(TtpFesim, SecureTunnelHostPacketsReachTheEngineAsTheUnits)
{
	std::string out;
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "card", "add", "index", "1", "type", "0", "state", "1" },
		 { "device", "add", "st0", "porttype", "13", "fpc", "0", "pic", "1" }, { "unit", "add", "st0", "0", "flags", "16" },
		 { "family", "add", "st0", "0", "inet" }, { "address", "add", "st0", "0", "inet", "198.51.100.1/24" } })
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	ASSERT_EQ(rtsock_tool({ "device", "get", "st0" }, &out), 0) << out;
	const std::string st_dev = tool_word(out, "index");
	ASSERT_EQ(rtsock_tool({ "unit", "get", "st0", "0" }, &out), 0) << out;
	const long st_ifl = strtol(tool_word(out, "index").c_str(), nullptr, 10);
	ASSERT_GT(st_ifl, 0) << out;
	// the tunnel's engine reports its link up
	ASSERT_TRUE(engine_sends({ "mup 0 " + st_dev }));
	EXPECT_TRUE(until_ms(10000, [&] {
		return rtsock_tool({ "device", "get", "st0" }, &out) == 0 && out.find(" flags 0x0 ") != std::string::npos;
	})) << out << slurp(fe.log);
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 src = sin_of("198.51.100.1", 4000), dst = sin_of("198.51.100.9", 7777);
	ASSERT_EQ(so_bind(c, fd, &src), 0);
	const std::string data = "into the tunnel";
	std::vector<uint8_t> t;
	ASSERT_TRUE(until_ms(15000, [&] {
		so_sendto(c, fd, data, &dst);
		for (const std::string &l : lines_with(fe.state(), { "\"TTP host packet\"" })) {
			std::vector<uint8_t> x = unhex(hex_field(l));
			if (x.size() >= TTP_HDR && x[0] == 4 && (long)be32dec(&x[4]) == st_ifl)
				t = x;
		}
		return !t.empty();
	})) << fe.state() << tail_of(k.console(), 20);
	EXPECT_EQ(t[2], 2) << hex(t);   // IPv4
	EXPECT_EQ((size_t)(t[8] << 8 | t[9]), t.size() - TTP_HDR) << hex(t);
	EXPECT_EQ(be32dec(&t[16]) & 0x00000001u, 0u) << hex(t);   // no rewrite
	ASSERT_EQ(t.size(), TTP_HDR + 20 + 8 + data.size()) << hex(t);
	const uint8_t *ip = t.data() + TTP_HDR;
	EXPECT_EQ(ip[0], 0x45);
	EXPECT_EQ(ip[9], SYS_IPPROTO_UDP);
	EXPECT_EQ(ip_sum(ip, 20), 0xffff);
	EXPECT_EQ(std::string((const char *)ip + 28, data.size()), data);
	so_close(c, fd);
}

// A layer-3 host packet of the engine (type 3, IPv4) on the port's unit,
// carrying a UDP datagram to the port's address, with TLVs in front.
std::string up_packet(long ifl, const std::vector<std::vector<uint8_t>> &tlvs, const std::string &data)
{
	std::vector<uint8_t> udp = { 0x45, 0, 0, 0, 0, 7, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2,
		0x1e, 0x61, 0x13, 0x89, 0, 0, 0, 0 };
	udp.insert(udp.end(), data.begin(), data.end());
	udp[3] = (uint8_t)udp.size();
	udp[25] = (uint8_t)(udp.size() - 20);
	uint16_t s = (uint16_t)~ip_sum(udp.data(), 20);
	udp[10] = (uint8_t)(s >> 8);
	udp[11] = (uint8_t)s;
	std::vector<uint8_t> t;
	for (size_t i = 0; i < tlvs.size(); i++)
		t.insert(t.end(), tlvs[i].begin(), tlvs[i].end());
	std::vector<uint8_t> p = { 3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
	be32enc(&p[4], (uint32_t)ifl);
	be16enc(&p[8], (uint16_t)(t.size() + udp.size()));
	if (!tlvs.empty())
		be32enc(&p[16], 0x00008000);
	p.insert(p.end(), t.begin(), t.end());
	p.insert(p.end(), udp.begin(), udp.end());
	return "ttp 0 " + hex(p);
}

// A TLV of type, the more bit and a value.
std::vector<uint8_t> tlv(unsigned type, bool more, const std::vector<uint8_t> &value)
{
	std::vector<uint8_t> t = { (uint8_t)(type >> 7), (uint8_t)((type << 1) | (more ? 1 : 0)), 0, (uint8_t)value.size() };
	t.insert(t.end(), value.begin(), value.end());
	return t;
}

TEST_F(TtpFesim, EngineHostPacketsWithTlvsReachASocketAndBadOnesAreDropped)
{
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 at = sin_of("0.0.0.0", 5001);
	ASSERT_EQ(so_bind(c, fd, &at), 0);
	std::vector<std::vector<uint8_t>> nine;
	for (int i = 0; i < 9; i++)
		nine.push_back(tlv(5, i < 8, { 0, 0, 0, (uint8_t)i }));
	// The header's length leaves no room for the TLV's value.
	std::string bad_len = up_packet(ifl, { tlv(5, false, { 1, 2, 3, 4 }) }, "past the length");
	bad_len.replace(6 + 16, 4, "0004");
	std::string shortp = "ttp 0 03000200";
	// Malformed first (nine TLVs, a TLV past the length, a cut header, a
	// unit that does not exist, an unknown type), then the good one: the
	// DDoS TLV of the host-path aggregate (policed, well within its rate)
	// and a type nobody registers (skipped).
	std::string no_unit = up_packet(99999, {}, "no such unit");
	std::string bad_type = up_packet(ifl, {}, "type 9");
	bad_type[6] = '0';
	bad_type[7] = '9';
	ASSERT_TRUE(engine_sends({ up_packet(ifl, nine, "nine TLVs"), bad_len, shortp, no_unit, bad_type,
	    up_packet(ifl, { tlv(2, true, { 0x00, 0x00, 0, 0 }), tlv(5, false, { 1, 2, 3, 4 }) }, "through the TLVs") }));
	ASSERT_TRUE(so_readable(c, fd, 15000)) << tail_of(k.console(), 20) << slurp(fe.log);
	sin4 from;
	EXPECT_EQ(so_recvfrom(c, fd, &from), "through the TLVs");
	EXPECT_EQ(addr_of(from), "192.0.2.1");
	EXPECT_EQ(port_of(from), 7777);
	// Nothing of the malformed ones came through; the kernel still answers.
	EXPECT_FALSE(so_readable(c, fd, 500));
	std::string out;
	EXPECT_EQ(rtsock_tool({ "unit", "get", PORT, "0" }, &out), 0) << out;
	so_close(c, fd);
}

// DDoS policing of the engine's host packets: ICMP's policer set through
// the routing socket to a burst of 10 at one packet a second; of twenty
// datagrams sent up back to back the first ten and one more a second the
// engine's link takes reach the socket, the rest are dropped, the first drop
// starting a first violation; the counters and states read back with the
// tool. A protocol id outside the catalogue is dropped.
TEST_F(TtpFesim, EngineHostPacketsArePolicedByTheirDdosProtocol)
{
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 at = sin_of("0.0.0.0", 5001);
	ASSERT_EQ(so_bind(c, fd, &at), 0);
	std::string out;
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "add", "0x900", "rate", "1", "burst", "10" }, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "get", "0x900" }, &out), 0) << out;
	EXPECT_NE(out.find(" proto 0x900 rate 1 burst 10 "), std::string::npos) << out;
	std::vector<std::string> burst;
	const int sent = 20;
	for (int i = 0; i < sent; i++)
		burst.push_back(up_packet(ifl, { tlv(2, false, { 0x09, 0x00, 0, 0 }) }, "echo " + std::to_string(i)));
	burst.push_back(up_packet(ifl, { tlv(2, false, { 0x61, 0x00, 0, 0 }) }, "no such protocol"));
	ASSERT_TRUE(engine_sends(burst));
	int got = 0;
	while (so_readable(c, fd, got < 10 ? 15000 : 2000)) {
		std::string d = so_recvfrom(c, fd, &at);
		EXPECT_EQ(d.compare(0, 5, "echo "), 0) << d;
		got++;
	}
	EXPECT_GE(got, 10) << tail_of(k.console(), 20);
	EXPECT_LT(got, sent) << tail_of(k.console(), 20);
	ASSERT_EQ(rtsock_tool({ "ddos", "stats", "get", "0x900", "max", "2" }, &out), 0) << out;
	// The state word: in violation (0x4), violated (0x2), beside the
	// maintenance thread's bits.
	const size_t re = out.find("stats 0x900/re state ");
	ASSERT_NE(re, std::string::npos) << out;
	EXPECT_EQ(strtoul(out.c_str() + re + 21, nullptr, 0) & 0x6, 0x6u) << out;
	EXPECT_NE(out.find(" received " + std::to_string(sent) + " arrived " + std::to_string(sent) + " dropped " +
		      std::to_string(sent - got) + " other 0 violations 1",
		      re),
	    std::string::npos)
	    << out;
	ASSERT_EQ(rtsock_tool({ "ddos", "states", "get", "0x900" }, &out), 0) << out;
	EXPECT_NE(out.find("pstate 0x900/system state 0x6 violations 1"), std::string::npos) << out;
	so_close(c, fd);
}

// The port's engine serves it on a TAP in a namespace of the test's own,
// where Linux is the host on the port (PEER_MAC, 192.0.2.1, no IPv6 so it
// stays quiet): what it sends goes up as host packets with the DDoS
// protocol fesim classifies it into, the kernel's frames for the port come
// back out on the TAP.
const std::string TAP = "ddtap";

struct DdosPunt : TtpFesim {
	netns_util::netns ns{ "ddos-punt",
		{ "ip link set lo up", "ip tuntap add dev " + TAP + " mode tap",
		    "sysctl -qw net.ipv6.conf." + TAP + ".disable_ipv6=1", "ip link set " + TAP + " address 00:00:5e:00:53:01",
		    "ip addr add 192.0.2.1/24 dev " + TAP, "ip link set " + TAP + " up",
		    "ip neigh replace 192.0.2.2 lladdr 00:00:5e:00:53:23 dev " + TAP + " nud permanent" } };
	std::string sysctl_out = wires.path + "/sysctl.out";
	DdosPunt()
	{
		fesim_wrapper = { "ip", "netns", "exec", ns.name };
		fesim_args.insert(fesim_args.end(), { "--pcap-dir", wires.path });
	}
	void SetUp() override
	{
		ASSERT_TRUE(ns.ok) << ns.name;
		TtpFesim::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_TRUE(engine_sends({ "tap 0 " + TAP + " " + std::to_string(ifl) + " " + std::to_string(dev) }));
		// Linux sees the carrier once fesim holds the TAP.
		ASSERT_TRUE(until_ms(15000, [&] { return ns.out("cat /sys/class/net/" + TAP + "/carrier") == "1"; }))
		    << slurp(fe.log);
		// Linux as the port's permanent neighbour, as a daemon would make it.
		std::string out;
		ASSERT_EQ(rtsock_tool({ "route", "add", "192.0.2.1/32", "rt-type", "9", "ifl", std::to_string(ifl), "lladdr",
				  "00:00:5e:00:53:01", "nh-flags", "0x40" },
			      &out),
		    0)
		    << out;
	}
	std::string peer(const std::string &args)
	{
		return ns.out(std::string(PYTHON3) + " " + SOURCE_DIR + "/tests/e2e/peer/ddos_peer.py " + args);
	}
	// The routing engine's statistics line of a protocol.
	std::string re_stats(const std::string &proto)
	{
		std::string out;
		if (rtsock_tool({ "ddos", "stats", "get", proto, "max", "2" }, &out) != 0)
			return "";
		size_t at = out.find("stats " + proto + "/re ");
		return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
	}
	// Waits for the engine's record of the port holding every piece.
	bool engine_heard(const std::vector<std::string> &pieces)
	{
		std::vector<std::string> want = pieces;
		want.push_back(" index=" + std::to_string(dev) + " ");
		return until_ms(15000, [&] { return !dump_records(fe.state(), want).empty(); });
	}
	// A count of that line ("arrived", "dropped", ...), -1 when absent.
	long re_count(const std::string &proto, const std::string &name)
	{
		std::string l = re_stats(proto);
		size_t at = l.find(" " + name + " ");
		return at == std::string::npos ? -1 : strtol(l.c_str() + at + name.size() + 2, nullptr, 0);
	}
};

// Whole seconds since t0, rounded up: a bucket refilled a packet a second
// takes at most that many more in that time.
long seconds_since(std::chrono::steady_clock::time_point t0)
{
	return (long)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0 +
	    std::chrono::milliseconds(999)).count();
}

// ICMP's policer at a burst of 10, refilled at 1 a second: of twenty echoes
// sent back to back the first ten are answered, and at most one more for
// each second the burst took to arrive (a loaded host may spread it over
// more than one); the first dropped starts the first violation, which
// subscribers hear of as an event and as the protocol's state (type 51).
// The bucket's first packet since boot finds it built before the wall
// clock was set and restarts it: one echo first.
TEST_F(DdosPunt, AHostsEchoBurstIsPolicedAndStartsAViolation)
{
	rtsock_tool::background mon({ "--socket", k.sock, "monitor", "--ddos" });
	ASSERT_TRUE(mon.saw("pstate 0x900/re ", 20000)) << rtsock_tool::slurp(mon.out);
	std::string out;
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "add", "0x900", "rate", "1", "burst", "10" }, &out), 0) << out;
	const std::string echoes = "echoes " + TAP + " 00:00:5e:00:53:23 192.0.2.1 192.0.2.2 ";
	ASSERT_EQ(peer(echoes + "1 1 30"), "replies 0") << slurp(fe.log) << tail_of(k.console(), 20);
	const int sent = 20;
	const auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(peer(echoes + std::to_string(sent) + " 10 30"), "replies 0 1 2 3 4 5 6 7 8 9")
	    << slurp(fe.log) << tail_of(k.console(), 20);
	ASSERT_TRUE(until_ms(15000, [&] { return re_count("0x900", "arrived") == sent + 1; })) << re_stats("0x900");
	const long took = seconds_since(t0), dropped = re_count("0x900", "dropped");
	EXPECT_GE(dropped, 1) << took << " s";
	EXPECT_LE(sent - dropped, 10 + took) << took << " s";
	const std::string l = re_stats("0x900");
	EXPECT_NE(l.find(" received " + std::to_string(sent + 1) + " arrived " + std::to_string(sent + 1) + " dropped " +
		      std::to_string(dropped) + " other 0 violations 1"),
	    std::string::npos)
	    << l;
	EXPECT_EQ(strtoul(l.c_str() + l.find(" state ") + 7, nullptr, 0) & 0x6, 0x6u) << l;
	EXPECT_TRUE(mon.saw("change ddos states flags 0x10 scope 7 max 2 pstate 0x900/system ", 15000))
	    << rtsock_tool::slurp(mon.out);
	EXPECT_TRUE(mon.saw(" pstate 0x900/re state 0x", 15000)) << rtsock_tool::slurp(mon.out);
	EXPECT_TRUE(mon.saw("change ddos gstates scope 1 gs-flags 0x80000000 violating 1 violated 1 violations 1", 15000))
	    << rtsock_tool::slurp(mon.out);
	EXPECT_GE(fe.counter("punted"), sent + 1) << fe.state();
	EXPECT_GE(fe.counter("tap_tx"), sent + 1 - dropped) << fe.state();
	// fesim's capture of the port holds both ways: Linux's echoes in, the
	// kernel's replies to those not dropped out (the first echo's, then 0
	// to 9 and any the refill let through).
	if (netns_util::sh("command -v tshark") != 0)
		return;
	const std::string pcap = wires.path + "/" + TAP + ".pcap";
	std::string fields, replied;
	int in = 0, out_ = 0;
	auto read_capture = [&] {
		fields = netns_util::run_out("tshark -n -r " + pcap + " -Y icmp -T fields -e eth.src -e eth.dst -e icmp.type -e icmp.seq");
		in = out_ = 0;
		replied.clear();
		for (size_t at = 0; at < fields.size();) {
			size_t nl = fields.find('\n', at);
			const std::string l = fields.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
			at = nl == std::string::npos ? fields.size() : nl + 1;
			if (l.rfind("00:00:5e:00:53:01\t00:00:5e:00:53:23\t8\t", 0) == 0)
				in++;
			else if (l.rfind("00:00:5e:00:53:23\t00:00:5e:00:53:01\t0\t", 0) == 0) {
				out_++;
				replied += " " + l.substr(l.rfind('\t') + 1);
			}
		}
		return in == sent + 1 && out_ == sent + 1 - dropped;
	};
	EXPECT_TRUE(until_ms(15000, read_capture)) << "in " << in << " out " << out_ << " dropped " << dropped << "\n" << fields;
	EXPECT_EQ(replied.substr(0, 22), " 0 0 1 2 3 4 5 6 7 8 9") << fields;
}

// A discover counts as an arrival of the DHCPv4 aggregate; those its own
// policer (burst 1, refilled at 1 a second) drops raise the aggregate's
// other-level count: of ten back to back, all but the first and one for
// each second they took to arrive (one discover first restarts the
// buckets, as above).
TEST_F(DdosPunt, DiscoversCountOnTheAggregateAndItsOtherLevel)
{
	std::string out;
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "add", "0x602", "rate", "1", "burst", "1" }, &out), 0) << out;
	EXPECT_EQ(peer("discover " + TAP + " 1"), "sent 1");
	ASSERT_TRUE(until_ms(15000, [&] { return re_count("0x600", "arrived") == 1; })) << re_stats("0x600");
	const int sent = 10;
	const auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(peer("discover " + TAP + " " + std::to_string(sent)), "sent " + std::to_string(sent));
	ASSERT_TRUE(until_ms(15000, [&] { return re_count("0x600", "arrived") == sent + 1; })) << re_stats("0x600");
	const long took = seconds_since(t0), dropped = re_count("0x602", "dropped");
	EXPECT_GE(dropped, 1) << took << " s";
	EXPECT_LE(sent - dropped, 1 + took) << took << " s";
	EXPECT_NE(re_stats("0x600").find(" arrived " + std::to_string(sent + 1) + " dropped 0 other " +
		      std::to_string(dropped) + " "),
	    std::string::npos)
	    << re_stats("0x600");
	EXPECT_NE(re_stats("0x602").find(" dropped " + std::to_string(dropped) + " other 0 violations 1"), std::string::npos)
	    << re_stats("0x602");
}

// Linux's ping and a refused connection reach the kernel and are answered
// through the TAP: its ICMP, TCP connection request and an ARP request are
// counted on their protocols; an id outside the catalogue is counted and
// dropped.
TEST_F(DdosPunt, ALinuxHostsTrafficIsCountedByProtocol)
{
	EXPECT_EQ(ns.exec("ping -c 1 -W 10 192.0.2.2"), 0) << slurp(fe.log) << tail_of(k.console(), 20);
	EXPECT_EQ(peer("connect 192.0.2.2 9"), "refused");
	EXPECT_EQ(peer("arp " + TAP + " 192.0.2.1 192.0.2.2"), "sent");
	EXPECT_TRUE(until_ms(15000, [&] {
		return re_count("0x3400", "arrived") >= 1 && re_count("0x900", "arrived") == 1 &&
		    re_count("0x4802", "arrived") >= 1;
	})) << re_stats("0x3400") << "\n" << re_stats("0x900") << "\n" << re_stats("0x4802");
	std::string out;
	const std::string SYSCTL = std::string(BUILD_DIR) + "/tools/sysctl";
	ASSERT_EQ(run_tool(SYSCTL, k.sock, { "ddos.debug=on" }, sysctl_out, &out), 0) << out;
	ASSERT_EQ(run_tool(SYSCTL, k.sock, { "-n", "ddos.state.err_proto_invalids" }, sysctl_out, &out), 0) << out;
	const long before = strtol(out.c_str(), nullptr, 0);
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 at = sin_of("0.0.0.0", 5001);
	ASSERT_EQ(so_bind(c, fd, &at), 0);
	ASSERT_TRUE(engine_sends({ up_packet(ifl, { tlv(2, false, { 0x61, 0x00, 0, 0 }) }, "no such protocol"),
	    up_packet(ifl, { tlv(2, false, { 0x09, 0x00, 0, 0 }) }, "after it") }));
	ASSERT_TRUE(so_readable(c, fd, 15000));
	EXPECT_EQ(so_recvfrom(c, fd, &at), "after it");
	ASSERT_EQ(run_tool(SYSCTL, k.sock, { "-n", "ddos.state.err_proto_invalids" }, sysctl_out, &out), 0) << out;
	EXPECT_EQ(strtol(out.c_str(), nullptr, 0), before + 1) << out;
	so_close(c, fd);
}

// A daemon gives the port a new MAC: the kernel announces it (a
// gratuitous request from the new MAC), and the echo replies that go out
// through its entry for Linux (whose link header was built with the old
// MAC) leave from the new one.
TEST_F(DdosPunt, ANewPortMacIsAnnouncedAndIsTheSourceOfTheKernelsFrames)
{
	const std::string mac = "00:00:5e:00:53:42";
	netns_util::tshark_capture cap(ns.name, TAP,
	    "-n -Y 'eth.src != 00:00:5e:00:53:01' -T fields -e eth.src -e arp.src.hw_mac -e icmp.type",
	    wires.path + "/newmac.txt");
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "change", PORT, "mtu", "1514", "lladdr", mac }, &out), 0) << out;
	// Frames to the new MAC are the port's once its engine has it.
	ASSERT_TRUE(engine_heard({ "\"IFD aconfig\"", " lladdr=" + mac + " " })) << fe.state();
	ASSERT_EQ(ns.exec("ip neigh replace 192.0.2.2 lladdr " + mac + " dev " + TAP + " nud permanent"), 0);
	EXPECT_EQ(ns.exec("ping -c 2 -W 10 192.0.2.2 >/dev/null"), 0) << slurp(fe.log) << tail_of(k.console(), 20);
	if (!cap.on())
		return;
	auto counted = [&](const std::vector<std::string> &lines, int *replies, int *arps) {
		*replies = *arps = 0;
		for (const std::string &l : lines) {
			*replies += l == mac + "\t\t0";
			*arps += l == mac + "\t" + mac + "\t";
		}
	};
	int replies = 0, arps = 0;
	std::vector<std::string> lines = cap.lines_when([&](const std::vector<std::string> &l) {
		counted(l, &replies, &arps);
		return replies >= 2 && arps >= 1;
	});
	counted(lines, &replies, &arps);
	EXPECT_GE(replies, 2) << cap.text();
	EXPECT_GE(arps, 1) << cap.text();
	for (const std::string &l : lines)
		EXPECT_EQ(l.compare(0, mac.size(), mac), 0) << cap.text();
}

// The same for IPv6: once the port's address is usable (its advertisement
// from the old MAC heard), a new MAC is advertised for it unsolicited.
TEST_F(DdosPunt, ANewPortMacIsAdvertisedForItsIpv6Address)
{
	const std::string mac = "00:00:5e:00:53:42";
	ASSERT_EQ(ns.exec("sysctl -qw net.ipv6.conf." + TAP + ".disable_ipv6=0"), 0);
	netns_util::tshark_capture cap(ns.name, TAP,
	    "-n -Y 'icmpv6.type == 136 && eth.src != 00:00:5e:00:53:01' -T fields -e eth.src -e icmpv6.nd.na.target_address "
	    "-e icmpv6.opt.linkaddr",
	    wires.path + "/na.txt");
	std::string out;
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "family", "add", PORT, "0", "inet6" }, { "address", "add", PORT, "0", "inet6", "2001:db8::2/64" } })
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << ": " << out;
	if (!cap.on())
		return;
	const std::string was = "00:00:5e:00:53:23\t2001:db8::2\t00:00:5e:00:53:23";
	const std::string now = mac + "\t2001:db8::2\t" + mac;
	auto has = [&](const std::string &line) {
		return [line](const std::vector<std::string> &l) { return std::find(l.begin(), l.end(), line) != l.end(); };
	};
	ASSERT_TRUE(wait_until(60000, [&] { return has(was)(cap.lines()); })) << cap.text() << tail_of(k.console(), 20);
	ASSERT_EQ(rtsock_tool({ "device", "change", PORT, "mtu", "1514", "lladdr", mac }, &out), 0) << out;
	EXPECT_TRUE(has(now)(cap.lines_when(has(now)))) << cap.text();
}

// The port on its TAP as Linux meets it when a daemon changes it: the
// same namespace and engine, the port's engine applying what it is told of
// the port's address and MTU.
struct PortTap : DdosPunt {
	// The kernel's device word of the port, which a change repeats.
	std::string dev_flags()
	{
		std::string out;
		return rtsock_tool({ "device", "get", PORT }, &out) == 0 ? rtsock_tool::word_after(out, "flags") : "";
	}
	std::string lowered(std::string s)
	{
		for (char &ch : s)
			ch = (char)tolower((unsigned char)ch);
		return s;
	}
	// Linux's count of datagrams it began to reassemble: "Ip: ...
	// ReasmReqds ..." names, then the values, on two lines (/proc/net/snmp);
	// "Ip6ReasmReqds N" a line (/proc/net/snmp6). -1 when absent.
	long reasm_reqds(const std::string &file, const std::string &key)
	{
		std::string t = ns.out("cat /proc/net/" + file);
		size_t at = t.find(key);
		if (at == std::string::npos)
			return -1L;
		if (file == "snmp6")
			return strtol(t.c_str() + at + key.size(), nullptr, 10);
		size_t line = t.rfind('\n', at) + 1, col = 0;
		for (size_t i = line; i < at; i++)
			col += t[i] == ' ';
		size_t vals = t.find('\n', at) + 1;
		for (size_t i = 0; i < col; i++)
			vals = t.find(' ', vals) + 1;
		return strtol(t.c_str() + vals, nullptr, 10);
	}
};

// A daemon gives the port a new MAC: the engine hears it and takes Linux's
// frames only to it (an echo Linux still sends to the old MAC is counted
// and gets no answer); Linux, asking again, hears the kernel answer from
// the new MAC and keeps that in its neighbour table.
TEST_F(PortTap, ANewMacIsTheOneLinuxResolvesAndTheOldOneIsNoLongerTaken)
{
	const std::string OLD = "00:00:5e:00:53:23", NEW = "00:00:5e:00:53:42";
	ASSERT_EQ(ns.exec("ping -c 1 -W 10 192.0.2.2 >/dev/null"), 0) << slurp(fe.log) << tail_of(k.console(), 20);
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "change", PORT, "mtu", "1514", "lladdr", NEW, "dev-flags", dev_flags() }, &out), 0)
	    << out;
	ASSERT_TRUE(engine_heard({ "\"IFD aconfig\"", " lladdr=" + NEW + " " })) << fe.state();
	ASSERT_EQ(rtsock_tool({ "device", "get", PORT }, &out), 0) << out;
	EXPECT_EQ(rtsock_tool::word_after(out, "lladdr"), NEW) << out;
	// Linux's permanent entry still names the old MAC.
	const long before = fe.counter("tap_rx_not_ours");
	EXPECT_NE(ns.exec("ping -c 1 -W 2 192.0.2.2 >/dev/null"), 0);
	EXPECT_GE(fe.counter("tap_rx_not_ours"), before + 1) << fe.state();
	ASSERT_EQ(ns.exec("ip neigh del 192.0.2.2 dev " + TAP), 0);
	const std::string a = lowered(ns.out("arping -r -C 1 -w 10 -i " + TAP + " 192.0.2.2"));
	EXPECT_NE(a.find(NEW), std::string::npos) << a << slurp(fe.log) << tail_of(k.console(), 20);
	EXPECT_EQ(a.find(OLD), std::string::npos) << a;
	EXPECT_EQ(ns.exec("ping -c 1 -W 10 192.0.2.2 >/dev/null"), 0) << slurp(fe.log) << tail_of(k.console(), 20);
	const std::string n = lowered(ns.out("ip neigh show 192.0.2.2 dev " + TAP));
	EXPECT_NE(n.find("lladdr " + NEW), std::string::npos) << n;
}

// A daemon's new MTU is what the port takes and sends. At 1414 bytes (a
// payload of 1400): Linux's echo that fills the payload with DF set is
// answered, one a byte longer is not taken (counted by the engine) and gets
// no answer; the family is lowered to the payload with the device, so a
// kernel datagram whose packet is longer than the payload reaches Linux in
// fragments, none refused by the port, and still does once the daemon
// gives the family the payload.
TEST_F(PortTap, AnMtuChangeIsWhatThePortTakesAndSends)
{
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "change", PORT, "mtu", "1414", "dev-flags", dev_flags() }, &out), 0) << out;
	ASSERT_TRUE(engine_heard({ "\"IFD mconfig\"", " mtu=1414 " })) << fe.state();
	EXPECT_EQ(ns.exec("ping -M do -s 1372 -c 1 -W 10 192.0.2.2 >/dev/null"), 0) << slurp(fe.log)
										<< tail_of(k.console(), 20);
	const long rx_before = fe.counter("tap_rx_too_long");
	EXPECT_NE(ns.exec("ping -M do -s 1373 -c 1 -W 3 192.0.2.2 >/dev/null"), 0);
	EXPECT_GE(fe.counter("tap_rx_too_long"), rx_before + 1) << fe.state();
	EXPECT_EQ(ns.exec("ping -M do -s 1372 -c 1 -W 10 192.0.2.2 >/dev/null"), 0);

	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 to = sin_of("192.0.2.1", 7000);
	// Longer than the port takes, not than the internal network carries.
	const std::string data(1380, 'm');
	auto linux_gets = [&]() {
		FILE *p = popen(("ip netns exec " + ns.name + " " PYTHON3 " " SOURCE_DIR "/tests/e2e/peer/udp_peer.py sizes 192.0.2.1 7000 1")
				    .c_str(),
		    "r");
		if (p == nullptr)
			return std::string("no peer");
		char line[256] = {};
		std::string got;
		if (fgets(line, sizeof(line), p) != nullptr && std::string(line) == "ready\n") {
			EXPECT_EQ(so_sendto(c, fd, data, &to), 0);
			if (fgets(line, sizeof(line), p) != nullptr)
				got = line;
		}
		pclose(p);
		return got;
	};
	const long tx_before = fe.counter("tap_tx_too_long");
	ASSERT_EQ(rtsock_tool({ "family", "get", PORT, "0", "inet" }, &out), 0) << out;
	EXPECT_EQ(rtsock_tool::word_after(out, "mtu"), "1400") << out;
	EXPECT_EQ(linux_gets(), "got 1380\n");
	ASSERT_EQ(rtsock_tool({ "family", "change", PORT, "0", "inet", "mtu", "1400" }, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({ "family", "get", PORT, "0", "inet" }, &out), 0) << out;
	EXPECT_EQ(rtsock_tool::word_after(out, "mtu"), "1400") << out;
	EXPECT_EQ(linux_gets(), "got 1380\n");
	EXPECT_EQ(fe.counter("tap_tx_too_long"), tx_before) << fe.state();
	so_close(c, fd);
}

// A jumbo port: at a device MTU of 9014 a family the daemon changes
// without an MTU of its own takes the port's 9000-byte payload, and one it
// gives 9000 keeps it. Linux's echoes that fill it with DF set are
// answered whole, both ways: the kernel's 9014-byte replies cross the
// internal network in fragments, which the engine makes whole before its
// port sends them (Linux reassembles nothing). Lowering the device MTU
// lowers the families with it.
TEST_F(PortTap, AJumboFamilyIsAnsweredWholeAtItsMtu)
{
	std::string out;
	ASSERT_EQ(ns.exec("ip link set " + TAP + " mtu 9000"), 0);
	ASSERT_EQ(ns.exec("sysctl -qw net.ipv6.conf." + TAP + ".disable_ipv6=0"), 0);
	ASSERT_EQ(ns.exec("ip -6 addr add 2001:db8::1/64 dev " + TAP + " nodad"), 0);
	ASSERT_EQ(rtsock_tool({ "device", "change", PORT, "mtu", "9014", "dev-flags", dev_flags() }, &out), 0) << out;
	ASSERT_TRUE(engine_heard({ "\"IFD mconfig\"", " mtu=9014 " })) << fe.state();
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "family", "change", PORT, "0", "inet" }, { "family", "add", PORT, "0", "inet6", "mtu", "9000" },
		 { "address", "add", PORT, "0", "inet6", "2001:db8::2/64" } })
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << ": " << out;
	for (const char *f : { "inet", "inet6" }) {
		ASSERT_EQ(rtsock_tool({ "family", "get", PORT, "0", f }, &out), 0) << out;
		EXPECT_EQ(rtsock_tool::word_after(out, "mtu"), "9000") << f << ": " << out;
	}
	const long v4_before = reasm_reqds("snmp", "ReasmReqds"), v6_before = reasm_reqds("snmp6", "Ip6ReasmReqds ");
	const long whole_before = fe.counter("ip_reassembled");
	ASSERT_GE(v4_before, 0);
	EXPECT_EQ(ns.exec("ping -M do -s 8972 -c 1 -W 10 192.0.2.2 >/dev/null"), 0) << slurp(fe.log) << fe.state()
										 << tail_of(k.console(), 20);
	// Neighbour discovery may take the first echo's time.
	EXPECT_TRUE(until_ms(30000, [&] { return ns.exec("ping -6 -M do -s 8952 -c 1 -W 5 2001:db8::2 >/dev/null") == 0; }))
	    << slurp(fe.log) << tail_of(k.console(), 20);
	EXPECT_EQ(reasm_reqds("snmp", "ReasmReqds"), v4_before);
	EXPECT_EQ(reasm_reqds("snmp6", "Ip6ReasmReqds "), v6_before);
	EXPECT_GE(fe.counter("ip_reassembled"), whole_before + 2) << fe.state();
	EXPECT_EQ(fe.counter("ip_fragments_refused"), 0) << fe.state();

	ASSERT_EQ(rtsock_tool({ "device", "change", PORT, "mtu", "1514", "dev-flags", dev_flags() }, &out), 0) << out;
	for (const char *f : { "inet", "inet6" }) {
		ASSERT_EQ(rtsock_tool({ "family", "get", PORT, "0", f }, &out), 0) << out;
		EXPECT_EQ(rtsock_tool::word_after(out, "mtu"), "1500") << f << ": " << out;
	}
}

// A tagged unit's families leave room for its tag: the port's link header
// is 18 bytes once the unit is added, so at the port's 1514 bytes both its
// families take 1496. A host's tagged echo with DF set that fills the IPv4
// family is answered in one packet; one a byte longer (which the port takes:
// its tag is not its payload) is not.
TEST_F(PortTap, ATaggedUnitsFamiliesLeaveRoomForItsTag)
{
	std::string out;
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{ { "unit", "add", PORT, "100", "vlan", "100" },
		 { "family", "add", PORT, "100", "inet" }, { "address", "add", PORT, "100", "inet", "198.51.100.2/24" },
		 { "family", "add", PORT, "100", "inet6" } })
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << ": " << out;
	for (const char *f : { "inet", "inet6" }) {
		ASSERT_EQ(rtsock_tool({ "family", "get", PORT, "100", f }, &out), 0) << out;
		EXPECT_EQ(rtsock_tool::word_after(out, "mtu"), "1496") << f << ": " << out;
	}
	// The untagged unit's family, made before, keeps what it took.
	ASSERT_EQ(rtsock_tool({ "family", "get", PORT, "0", "inet" }, &out), 0) << out;
	EXPECT_EQ(rtsock_tool::word_after(out, "mtu"), "1500") << out;
	ASSERT_EQ(rtsock_tool({ "unit", "get", PORT, "100" }, &out), 0) << out;
	const std::string unit = rtsock_tool::word_after(out, "index");
	ASSERT_FALSE(unit.empty()) << out;
	ASSERT_EQ(rtsock_tool({ "route", "add", "198.51.100.1/32", "rt-type", "9", "ifl", unit, "lladdr", "00:00:5e:00:53:01",
			  "nh-flags", "0x40" },
		      &out),
	    0)
	    << out;
	auto echo = [&](int size) {
		return ns.out(std::string(PYTHON3) + " " + SOURCE_DIR + "/tests/e2e/peer/qinq_peer.py echo4 " + TAP +
		    " 8100 100 00:00:5e:00:53:23 198.51.100.1 198.51.100.2 " + std::to_string(size) + " 10");
	};
	EXPECT_EQ(echo(1468), "reply whole 1496") << slurp(fe.log) << tail_of(k.console(), 20);
	const long rx_before = fe.counter("tap_rx_too_long");
	EXPECT_NE(echo(1469).rfind("reply whole", 0), 0u) << slurp(fe.log);
	EXPECT_EQ(fe.counter("tap_rx_too_long"), rx_before) << fe.state();
	EXPECT_EQ(echo(1468), "reply whole 1496");
	EXPECT_EQ(fe.counter("tap_tx_too_long"), 0) << fe.state();
}

} // namespace ttpfesim
