// FIB localisation at simulated forwarding engines: on build/kernel-ktestdom
// set to a product that has it and made master, with card slot 0 FIB-remote and slot 1
// FIB-local, each engine gets the four reserved tokens when it
// resynchronises, the FIB-remote engine an empty FIB-remote update too, and
// once the FIB-local engine reports its table ready the FIB-remote one is
// told its two fabric addresses; the FIB-local engine is told no list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

struct FibLocFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	int set(const char *name, const void *v, uint32_t len)
	{
		return sysctl_io(c, name, nullptr, nullptr, const_cast<void *>(v), len);
	}
	// A product with FIB localisation, master; slot 0 FIB-remote, slot 1
	// FIB-local with fabric addresses 0x21 and 0x22. "" or what failed.
	std::string configure()
	{
		uint32_t product = 21, master = 1;
		if (set("debug.rtsnh.product_type", &product, 4) != 0 || set("debug.rtsnh.global_master", &master, 4) != 0)
			return "test sysctls";
		// The configuration {options, FIB-remote slots, FIB-local slots} and a
		// slot's fabric addresses {u16 slot, u8 count, u8 0, four u16}, in the
		// kernel's byte order.
		const uint32_t cfg[3] = {1, 1u << 0, 1u << 1};
		if (set("net.fib_loc_config", cfg, sizeof(cfg)) != 0)
			return "net.fib_loc_config";
		uint8_t a[12] = {};
		const uint16_t slot = 1, addrs[2] = {0x21, 0x22};
		memcpy(a, &slot, 2);
		a[2] = 2;
		memcpy(a + 4, addrs, 4);
		return set("net.fib_loc_fpc_fe_addrs", a, sizeof(a)) == 0 ? "" : "net.fib_loc_fpc_fe_addrs";
	}
	// The engine indexes the kernel holds as FIB-remote (a bit each).
	uint32_t remote_engines()
	{
		uint32_t st[6] = {}, len = sizeof(st);
		return sysctl_io(c, "net.fib_loc_pfe_state", st, &len, nullptr, 0) == 0 ? st[2] : 0xffffffff;
	}
	static size_t count_of(const std::string &s, const std::string &what)
	{
		size_t n = 0;
		for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
			n++;
		return n;
	}
	std::vector<std::string> at_engine(int e, const std::string &name, size_t n)
	{
		std::vector<std::string> v;
		until_ms(15000, [&] {
			v = lines_with(engine_part(fe.state(), e), {"\"" + name + "\""});
			return v.size() >= n;
		});
		return v;
	}
};

TEST_F(FibLocFesim, RemoteEnginesHearOfTheReadyLocalOnes)
{
	ASSERT_EQ(configure(), "");
	// Engine 0 in slot 0, engine 1 in slot 1; both report ready.
	start_fesim({"--engines", "2", "--index", "0", "--slot", "0", "--fib-ready", "--report-after", "500"});

	std::string tokens;
	for (int e = 0; e < 2; e++) {
		auto t = at_engine(e, "reserved tokens", 1);
		ASSERT_EQ(t.size(), 1u) << engine_part(fe.state(), e) << tail_of(k.console(), 40);
		const std::string h = hex_field(t[0]);
		ASSERT_EQ(h.size(), 32u) << t[0];
		for (int i = 0; i < 4; i++)
			EXPECT_NE(h.substr(8 * i, 8), "00000000") << t[0];
		if (e == 0)
			tokens = h;
		EXPECT_EQ(h, tokens) << "both engines get the same tokens";
	}
	// The FIB-remote engine: empty first, then the two addresses.
	auto u = at_engine(0, "FIB-remote update", 2);
	ASSERT_EQ(u.size(), 2u) << engine_part(fe.state(), 0);
	body empty(36), two(36);
	empty.u8(33, 1);
	two.u16(0, 0x21);
	two.u16(2, 0x22);
	two.u8(32, 2);
	two.u8(33, 1);
	EXPECT_EQ(hex_field(u[0]), empty.hex()) << u[0];
	EXPECT_EQ(hex_field(u[1]), two.hex()) << u[1];
	EXPECT_NE(u[1].find(" local=33,34 "), std::string::npos) << u[1];
	const std::string part = engine_part(fe.state(), 0);
	EXPECT_LT(part.find(at_engine(0, "reserved tokens", 1)[0]), part.find(u[0])) << part;
	// The FIB-local engine is told nothing of the others.
	EXPECT_TRUE(lines_with(engine_part(fe.state(), 1), {"\"FIB-remote update\""}).empty())
	    << engine_part(fe.state(), 1);
}

// Engines that drop and come back with their last sequence are taken
// again: both get the tokens again, and the FIB-remote one, still a
// FIB-remote engine, is told the ready FIB-local engines again.
TEST_F(FibLocFesim, EnginesThatComeBackAreTakenAgain)
{
	ASSERT_EQ(configure(), "");
	start_fesim({"--engines", "2", "--index", "0", "--slot", "0", "--fib-ready", "--report-after", "300",
		"--reconnect", "--drop-after", "2000"});
	ASSERT_EQ(at_engine(0, "FIB-remote update", 2).size(), 2u) << engine_part(fe.state(), 0);
	EXPECT_EQ(remote_engines(), 1u);
	// Back: each engine got the tokens a second time, on its reconnect.
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(at_engine(e, "reserved tokens", 2).size(), 2u) << engine_part(fe.state(), e) << slurp(fe.log);
	std::string s;
	EXPECT_TRUE(until_ms(20000, [&] { return count_of(s = fe.state(), "peer_state: Online") == 2; })) << s;
	EXPECT_TRUE(until_ms(10000, [&] { return remote_engines() == 1u; })) << remote_engines();
	// The FIB-remote engine is told the ready FIB-local engines again.
	auto u = at_engine(0, "FIB-remote update", 3);
	ASSERT_EQ(u.size(), 3u) << engine_part(fe.state(), 0);
	EXPECT_NE(u[2].find(" count=2 options=1 local=33,34 "), std::string::npos) << u[2];
	EXPECT_EQ(k.console().find("as a FIB-remote PFE"), std::string::npos) << tail_of(k.console(), 40);
}

} // namespace
