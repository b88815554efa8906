// Hardware tokens seen by a simulated forwarding engine on the board's
// kernel: a static neighbour that a daemon writes on an Ethernet unit (a
// host route of type 9 with a link-level gateway), of either family, takes
// a next-hop token from the board's token table; the engine is sent the
// next hop byte for byte with that token, ahead of the route over it that
// names it. Two neighbours never share a token, and a neighbour added
// after a delete takes none still in use.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

struct family_case {
	const char *name;     // the family as the tool names it
	const char *address;  // the unit's address
	const char *plen;     // a host route's length
	const char *nbr[3];   // three neighbours on its subnet
	int af;               // for inet_pton
	uint8_t proto;        // the next-hop message's protocol code
};

const family_case FAMILIES[] = {
	{"inet", "192.0.2.1/24", "/32", {"192.0.2.20", "192.0.2.21", "192.0.2.22"}, AF_INET, 2},
	{"inet6", "2001:db8::1/64", "/128", {"2001:db8::20", "2001:db8::21", "2001:db8::22"}, AF_INET6, 6},
};

struct HwTokenFesim : ::testing::TestWithParam<family_case>, wired_kernel {
	HwTokenFesim() : wired_kernel("", KERNEL_BIN, true) {}
	long ifl = -1;

	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online(), "");
		const family_case &f = GetParam();
		must({"device", "add", "et-0/0/7", "lladdr", "00:00:5e:00:53:31"});
		must({"unit", "add", "et-0/0/7", "0"});
		std::string out;
		ASSERT_EQ(rtsock_tool({"unit", "get", "et-0/0/7", "0"}, &out), 0) << out;
		size_t at = out.find(" index ");
		ASSERT_NE(at, std::string::npos) << out;
		ifl = strtol(out.c_str() + at + 7, nullptr, 0);
		ASSERT_GT(ifl, 0);
		must({"family", "add", "et-0/0/7", "0", f.name});
		must({"address", "add", "et-0/0/7", "0", f.name, f.address});
	}
	void must(std::vector<std::string> cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
	}
	int neighbour(const char *op, const std::string &addr, const std::string &mac)
	{
		std::vector<std::string> a = {"route", op, addr + GetParam().plen, "rt-type", "9", "ifl", std::to_string(ifl)};
		if (!mac.empty()) {
			a.push_back("lladdr");
			a.push_back(mac);
		}
		std::string out;
		int rc = rtsock_tool(a, &out);
		EXPECT_EQ(rc, 0) << out;
		return rc;
	}
	// The engine's last add or change of the next hop to addr, or "".
	std::string nh_line(const std::string &addr)
	{
		std::vector<std::string> v;
		until_ms(10000, [&] {
			v = lines_with(fe.state(), {"NEXTHOP\"", "gateway=" + shown(addr) + GetParam().plen});
			return !v.empty();
		});
		return v.empty() ? "" : v.back();
	}
	std::string route_line(const std::string &addr)
	{
		std::vector<std::string> v;
		until_ms(10000, [&] {
			v = lines_with(fe.state(), {"\"PREFIX ADD\"", "prefix=" + shown(addr) + GetParam().plen + " "});
			return !v.empty();
		});
		return v.empty() ? "" : v.back();
	}
	// An address as the engine's dump prints it (IPv6: its hex digits).
	std::string shown(const std::string &addr)
	{
		if (GetParam().af == AF_INET)
			return addr;
		uint8_t a[16];
		inet_pton(AF_INET6, addr.c_str(), a);
		body b(16);
		for (int i = 0; i < 16; i++)
			b.u8(i, a[i]);
		return b.hex();
	}
	// ADD NEXTHOP of a resolved neighbour: the gateway (its bytes and one
	// more), the index, the unit, the token, the gateway's length in bits,
	// unicast, the family's protocol code, and the engines' part of the
	// rewrite (the neighbour's MAC) as link data; every other byte 0, the
	// body padded to a multiple of 4.
	std::string want_add(const std::string &addr, uint32_t index, uint32_t token, const uint8_t mac[6])
	{
		const family_case &f = GetParam();
		uint8_t a[16] = {};
		inet_pton(f.af, addr.c_str(), a);
		unsigned alen = f.af == AF_INET ? 4 : 16;
		body b((1208 + 6 + 3) & ~3u);
		for (unsigned i = 0; i < alen; i++)
			b.u8(i, a[i]);
		b.u32(32, index);
		b.u32(40, (uint32_t)ifl);
		b.u32(84, token);
		b.u16(1188, alen * 8);
		b.u8(1190, 2);
		b.u8(1191, f.proto);
		b.u8(1192, 6);
		for (int i = 0; i < 6; i++)
			b.u8(1204 + i, mac[i]);
		return b.hex();
	}
};

TEST_P(HwTokenFesim, StaticNeighboursReachTheEngineWithTheirTokens)
{
	const family_case &f = GetParam();
	const uint8_t mac[3][6] = {{0, 0, 0x5e, 0, 0x53, 0x20}, {0, 0, 0x5e, 0, 0x53, 0x21}, {0, 0, 0x5e, 0, 0x53, 0x22}};
	const char *mac_text[3] = {"00:00:5e:00:53:20", "00:00:5e:00:53:21", "00:00:5e:00:53:22"};
	ASSERT_EQ(neighbour("add", f.nbr[0], mac_text[0]), 0);
	ASSERT_EQ(neighbour("add", f.nbr[1], mac_text[1]), 0);
	std::string a = nh_line(f.nbr[0]), b = nh_line(f.nbr[1]);
	ASSERT_NE(a, "") << fe.state();
	ASSERT_NE(b, "") << fe.state();
	long long ta = record_field(a, "token"), tb = record_field(b, "token");
	EXPECT_GT(ta, 0) << a;
	EXPECT_GT(tb, 0) << b;
	EXPECT_NE(ta, tb);
	EXPECT_NE(a.find("\"ADD NEXTHOP\""), std::string::npos) << a;
	EXPECT_EQ(hex_field(a), want_add(f.nbr[0], (uint32_t)record_field(a, "index"), (uint32_t)ta, mac[0]));
	EXPECT_EQ(hex_field(b), want_add(f.nbr[1], (uint32_t)record_field(b, "index"), (uint32_t)tb, mac[1]));
	// The route over each names its next hop, which the engine holds first.
	for (const auto &[addr, line] : {std::pair{std::string(f.nbr[0]), a}, std::pair{std::string(f.nbr[1]), b}}) {
		std::string rt = route_line(addr);
		ASSERT_NE(rt, "") << fe.state();
		EXPECT_EQ(record_field(rt, "nh"), record_field(line, "index")) << rt << "\n" << line;
		std::string part = fe.state();
		EXPECT_LT(part.find(line), part.find(rt)) << part;
	}
	// a moves to another MAC: a change with the same token and the new MAC.
	const uint8_t moved[6] = {0, 0, 0x5e, 0, 0x53, 0x2a};
	ASSERT_EQ(neighbour("change", f.nbr[0], "00:00:5e:00:53:2a"), 0);
	std::vector<std::string> ch;
	ASSERT_TRUE(until_ms(10000, [&] {
		ch = lines_with(fe.state(), {"\"CHANGE NEXTHOP\"", "index=" + std::to_string(record_field(a, "index")) + " "});
		return !ch.empty() && hex_field(ch.back()) != "" &&
		    hex_field(ch.back()).substr(1204 * 2, 12) == "00005e00532a";
	})) << fe.state();
	std::string want = want_add(f.nbr[0], (uint32_t)record_field(a, "index"), (uint32_t)ta, moved);
	EXPECT_EQ(hex_field(ch.back()), want) << ch.back();
	// b goes, with its route; the next neighbour's token is not a's.
	ASSERT_EQ(neighbour("delete", f.nbr[1], ""), 0);
	ASSERT_TRUE(until_ms(10000, [&] {
		return !lines_with(fe.state(),
		    {"\"DELETE NEXTHOP\"", "hex=" + hex32((uint32_t)record_field(b, "index"))})
			    .empty();
	})) << fe.state();
	EXPECT_FALSE(lines_with(fe.state(), {"\"PREFIX DELETE\"", "prefix=" + shown(f.nbr[1]) + f.plen + " "})
			 .empty())
	    << fe.state();
	ASSERT_EQ(neighbour("add", f.nbr[2], mac_text[2]), 0);
	std::string c = nh_line(f.nbr[2]);
	ASSERT_NE(c, "") << fe.state();
	long long tc = record_field(c, "token");
	EXPECT_GT(tc, 0) << c;
	EXPECT_NE(tc, ta);
	EXPECT_EQ(hex_field(c), want_add(f.nbr[2], (uint32_t)record_field(c, "index"), (uint32_t)tc, mac[2]));
}

INSTANTIATE_TEST_SUITE_P(Families, HwTokenFesim, ::testing::ValuesIn(FAMILIES),
    [](const ::testing::TestParamInfo<family_case> &i) { return std::string(i.param.name); });

} // namespace
