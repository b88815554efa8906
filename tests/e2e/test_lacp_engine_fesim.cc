// Slow-protocol frames an engine hands up on a bundle member's own unit
// reach that member: with LACP in the kernel's machines a LACPDU the
// engine received on ge-0/0/1 is taken as the partner's, and the member's
// next LACPDUs, sent back through the engine on the member's port, name
// that partner; a Marker PDU comes back as a Marker Response from the
// member's address. Frames of the bundle's other protocols still belong
// to the bundle unit (an ARP request on the member's unit is answered
// from the bundle's address).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace lacp_engine_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

const uint8_t SLOW_MC[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x02 };
const uint8_t AE_MAC[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x10 };
const uint8_t PORT_MAC[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x04 };
const uint8_t PEER_MAC[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x01 };
const uint8_t PEER_SYS[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x99 };
constexpr uint16_t PEER_KEY = 0x21, PEER_PORT = 5;
constexpr size_t TTP_HDR = 20, SLOW_FRAME = 124, ETH = 14;

std::vector<uint8_t> unhex(const std::string &s)
{
	std::vector<uint8_t> b;
	for (size_t i = 0; i + 1 < s.size() && isxdigit((unsigned char)s[i]); i += 2)
		b.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
	return b;
}

std::string hex(const std::vector<uint8_t> &b) { return fesim::hex_of(b.data(), b.size()); }

std::vector<uint8_t> slow_frame(uint8_t subtype)
{
	std::vector<uint8_t> f(SLOW_FRAME, 0);
	memcpy(&f[0], SLOW_MC, 6);
	memcpy(&f[6], PEER_MAC, 6);
	f[12] = 0x88;
	f[13] = 0x09;
	f[ETH] = subtype;
	f[ETH + 1] = 1;
	return f;
}

// The partner's LACPDU: active, aggregating, in sync, long timeout; it
// knows nothing of the kernel yet.
std::vector<uint8_t> lacpdu()
{
	std::vector<uint8_t> f = slow_frame(1);
	uint8_t *p = &f[ETH];
	p[2] = 1;
	p[3] = 20;
	be16enc(p + 4, 0x8000);
	memcpy(p + 6, PEER_SYS, 6);
	be16enc(p + 12, PEER_KEY);
	be16enc(p + 14, 0x80);
	be16enc(p + 16, PEER_PORT);
	p[18] = 0x0d;
	p[22] = 2;
	p[23] = 20;
	p[42] = 3;
	p[43] = 16;
	return f;
}

std::vector<uint8_t> marker()
{
	std::vector<uint8_t> f = slow_frame(2);
	uint8_t *p = &f[ETH];
	p[2] = 1;
	p[3] = 16;
	be16enc(p + 4, PEER_PORT);
	memcpy(p + 6, PEER_SYS, 6);
	be32enc(p + 12, 0x01020304);   // transaction
	return f;
}

std::vector<uint8_t> arp_request(const uint8_t tell[4], const uint8_t who[4])
{
	std::vector<uint8_t> f(42, 0);
	memset(&f[0], 0xff, 6);
	memcpy(&f[6], PEER_MAC, 6);
	f[12] = 0x08;
	f[13] = 0x06;
	const uint8_t head[8] = { 0, 1, 8, 0, 6, 4, 0, 1 };
	memcpy(&f[14], head, 8);
	memcpy(&f[22], PEER_MAC, 6);
	memcpy(&f[28], tell, 4);
	memcpy(&f[38], who, 4);
	return f;
}

struct LacpEngineFesim : ::testing::Test, wired_kernel {
	long member_ifl = -1, member_dev = -1;
	LacpEngineFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	}
	long index_of(const std::vector<std::string> &cmd)
	{
		std::string out;
		if (rtsock_tool(cmd, &out) != 0)
			return -1;
		size_t at = out.find(" index ");
		return at == std::string::npos ? -1 : strtol(out.c_str() + at + 7, nullptr, 10);
	}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online({ "--resolve-file", requests_file() }), "");
		ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);   // host packets flow on the master
		ASSERT_EQ(set_u32(c, "net.link.ether.lacp.enable_userspace", 0), 0);
		ASSERT_EQ(set_u32(c, "kern.configured_log_level", 7), 0);
		// Host packets travel to the engine's internal address in table 1.
		must({ "family", "add", "bme0", "0", "inet", "table", "1" });
		must({ "address", "add", "bme0", "0", "inet", "128.0.0.4/24" });
		long bme = index_of({ "unit", "get", "bme0", "0" });
		ASSERT_GT(bme, 0);
		must({ "route", "add", "128.0.0.16/32", "table", "1", "rt-type", "9", "ifl", std::to_string(bme), "lladdr",
		    "02:fe:00:00:05:00", "nh-flags", "0x40" });
		ASSERT_EQ(set_u32(c, "net.tnp.ttp.outputaddr", 0x80000010), 0);
		// ae0 with LACP active, and ge-0/0/1 its member.
		must({ "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10", "tlv",
		    "113:02000200" + std::string(2 * 44, '0') });
		must({ "unit", "add", "ae0", "0" });
		must({ "family", "add", "ae0", "0", "inet" });
		must({ "address", "add", "ae0", "0", "inet", "198.51.100.2/24" });
		must({ "device", "change", "ae0", "min-links", "1", "min-bandwidth", "0" });
		must({ "device", "add", "ge-0/0/1", "lladdr", "00:00:5e:00:53:04", "link", "up", "speed", "1000000000" });
		must({ "unit", "add", "ge-0/0/1", "0" });
		must({ "family", "add", "ge-0/0/1", "0", "45", "bundle", "ae0.0" });
		member_ifl = index_of({ "unit", "get", "ge-0/0/1", "0" });
		member_dev = index_of({ "device", "get", "ge-0/0/1" });
		ASSERT_GT(member_ifl, 0);
		ASSERT_GT(member_dev, 0);
		// The engine reports the member's link up until the kernel has it.
		ASSERT_TRUE(until_ms(15000, [&] {
			engine_sends({ "mup 0 " + std::to_string(member_dev) });
			return k.console().find("MUP received for interface ge-0/0/1") != std::string::npos;
		})) << tail_of(k.console(), 20);
	}
	// A frame the engine received on the member's unit, as TTP layer-2 input.
	std::string up_line(const std::vector<uint8_t> &frame, long ifl)
	{
		std::vector<uint8_t> p(TTP_HDR, 0);
		p[0] = 1;
		be32enc(&p[4], (uint32_t)ifl);
		be16enc(&p[8], (uint16_t)frame.size());
		p.insert(p.end(), frame.begin(), frame.end());
		return "ttp 0 " + hex(p);
	}
	// The frames the kernel has sent out through the engine (TTP removed).
	std::vector<std::vector<uint8_t>> sent()
	{
		std::vector<std::vector<uint8_t>> v;
		for (const std::string &l : lines_with(fe.state(), { "\"TTP host packet\"" })) {
			std::vector<uint8_t> t = unhex(hex_field(l));
			if (t.size() > TTP_HDR)
				v.emplace_back(t.begin() + TTP_HDR, t.end());
		}
		return v;
	}
};

bool slow_of(const std::vector<uint8_t> &f, uint8_t subtype)
{
	return f.size() >= SLOW_FRAME && f[12] == 0x88 && f[13] == 0x09 && f[ETH] == subtype;
}

TEST_F(LacpEngineFesim, MembersMachinesAnswerTheEnginesLacpdu)
{
	std::vector<uint8_t> pdu;
	ASSERT_TRUE(until_ms(15000, [&] {
		engine_sends({ up_line(lacpdu(), member_ifl) });
		for (const auto &f : sent())
			if (slow_of(f, 1) && memcmp(&f[ETH + 26], PEER_SYS, 6) == 0)
				pdu = f;
		return !pdu.empty();
	})) << fe.state() << tail_of(k.console(), 30);
	// From the member port's own address (not the bundle's, which it took
	// when it joined) to the slow-protocols group, naming the partner as
	// it described itself.
	EXPECT_EQ(memcmp(&pdu[0], SLOW_MC, 6), 0) << hex(pdu);
	EXPECT_EQ(memcmp(&pdu[6], PORT_MAC, 6), 0) << hex(pdu);
	const uint8_t *p = &pdu[ETH];
	EXPECT_EQ(p[1], 1);
	EXPECT_EQ(p[2], 1);
	EXPECT_EQ(p[22], 2);
	EXPECT_EQ(be16dec(p + 32), PEER_KEY) << hex(pdu);
	EXPECT_EQ(be16dec(p + 36), PEER_PORT) << hex(pdu);
	EXPECT_EQ(p[38] & 0x05, 0x05) << hex(pdu);   // the partner's active and aggregation bits
	EXPECT_EQ(p[18] & 0x01, 0x01) << hex(pdu);   // the kernel's end is active
}

TEST_F(LacpEngineFesim, MarkerOnTheMembersUnitIsAnswered)
{
	std::vector<uint8_t> want = marker(), got;
	want[ETH + 2] = 2;
	memcpy(&want[6], PORT_MAC, 6);   // the port's own address, though it took the bundle's
	ASSERT_TRUE(until_ms(15000, [&] {
		engine_sends({ up_line(marker(), member_ifl) });
		for (const auto &f : sent())
			if (slow_of(f, 2))
				got = f;
		return !got.empty();
	})) << fe.state() << tail_of(k.console(), 30);
	ASSERT_GE(got.size(), want.size());
	EXPECT_EQ(hex(std::vector<uint8_t>(got.begin(), got.begin() + (long)want.size())), hex(want));
}

// The member's other frames still go to the bundle's unit.
TEST_F(LacpEngineFesim, OtherFramesOfTheMemberStillReachTheBundle)
{
	const uint8_t AE_IP[4] = { 198, 51, 100, 2 }, ASKER_IP[4] = { 198, 51, 100, 1 };
	// LACP off: the member carries as soon as it is up.
	must({ "device", "change", "ae0", "tlv", "113:01000200" + std::string(2 * 44, '0') });
	std::vector<uint8_t> reply;
	ASSERT_TRUE(until_ms(15000, [&] {
		engine_sends({ up_line(arp_request(ASKER_IP, AE_IP), member_ifl) });
		for (const auto &f : sent())
			if (f.size() >= 42 && memcmp(&f[0], PEER_MAC, 6) == 0 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2)
				reply.assign(f.begin(), f.begin() + 42);
		return !reply.empty();
	})) << fe.state() << tail_of(k.console(), 30);
	EXPECT_EQ(memcmp(&reply[6], AE_MAC, 6), 0) << hex(reply);
	EXPECT_EQ(memcmp(&reply[22], AE_MAC, 6), 0) << hex(reply);
}

// The daemon's LACP: a member it holds out of collecting-distributing
// carries none of the bundle's host packets, though it joined first; the
// member it reports collecting carries them (the TTP header names its
// device).
TEST_F(LacpEngineFesim, HostPacketsLeaveOnACollectingMember)
{
	const uint8_t AE_IP[4] = { 198, 51, 100, 2 }, ASKER_IP[4] = { 198, 51, 100, 1 };
	ASSERT_EQ(set_u32(c, "net.link.ether.lacp.enable_userspace", 1), 0);
	must({ "device", "add", "ge-0/0/2", "lladdr", "00:00:5e:00:53:05", "link", "up", "speed", "1000000000" });
	must({ "unit", "add", "ge-0/0/2", "0" });
	must({ "family", "add", "ge-0/0/2", "0", "45", "bundle", "ae0.0" });
	const long second_ifl = index_of({ "unit", "get", "ge-0/0/2", "0" });
	const long second_dev = index_of({ "device", "get", "ge-0/0/2" });
	ASSERT_GT(second_ifl, 0);
	ASSERT_GT(second_dev, 0);
	ASSERT_TRUE(until_ms(15000, [&] {
		engine_sends({ "mup 0 " + std::to_string(second_dev) });
		return k.console().find("MUP received for interface ge-0/0/2") != std::string::npos;
	})) << tail_of(k.console(), 20);
	// The daemon reports the second member collecting-distributing.
	uint8_t o[92] = {};
	o[0] = 2;      // administrative port
	o[10] = 2;     // active
	o[44] = 5;     // partner key
	o[56] = 1;     // partner port
	o[63] = 0x3f;  // actor state: collecting, distributing
	o[65] = 0x3f;
	o[68] = 3;     // mux: collecting-distributing
	o[70] = 5;     // receive: current
	must({ "device", "change", "ge-0/0/2", "tlv", "112:" + hex(std::vector<uint8_t>(o, o + sizeof(o))) });
	long carrier = -1;
	ASSERT_TRUE(until_ms(15000, [&] {
		engine_sends({ up_line(arp_request(ASKER_IP, AE_IP), second_ifl) });
		for (const std::string &l : lines_with(fe.state(), { "\"TTP host packet\"" })) {
			std::vector<uint8_t> t = unhex(hex_field(l));
			if (t.size() >= TTP_HDR + 42 && memcmp(&t[TTP_HDR], PEER_MAC, 6) == 0 && t[TTP_HDR + 12] == 0x08 &&
			    t[TTP_HDR + 13] == 0x06 && t[TTP_HDR + 21] == 2)
				carrier = (long)be32dec(&t[4]);
		}
		return carrier >= 0;
	})) << fe.state() << tail_of(k.console(), 30);
	EXPECT_EQ(carrier, second_dev) << "first member " << member_dev;
}

} // namespace lacp_engine_fesim_test
