// Multipoint circuits seen by a simulated forwarding engine: a daemon makes
// a multipoint Frame Relay unit (unit type 2) and its peers, host routes
// whose gateway names a DLCI; each DLCI reaches the engine as one "IFL
// multipoint add" with the DLCI's channel and the unit, byte for byte, and
// goes as an "IFL multipoint delete" with its last peer. An engine that
// comes later hears the circuits from the unit itself, once each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace mpt_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

struct MptFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }

	void must(std::vector<std::string> args)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(args, &out), 0) << args[0] << " " << args[1] << ": " << out;
	}
	unsigned unit_index(unsigned u)
	{
		std::string out;
		if (rtsock_tool({ "unit", "get", "demux0", std::to_string(u) }, &out) != 0)
			return 0;
		std::string w = tool_word(out, "index");
		return w.empty() ? 0 : (unsigned)std::stoul(w);
	}
	// A Frame Relay demux device; unit 1 multipoint with an inet subnet,
	// unit 2 point-to-point on DLCI 22 (which takes channel 0).
	void make_units()
	{
		must({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", "5" });
		must({ "unit", "add", "demux0", "1", "flags", "0x40", "linktype", "2" });
		must({ "unit", "add", "demux0", "2", "flags", "0x10", "dlci", "0461", "linktype", "2" });
		u1 = unit_index(1);
		u2 = unit_index(2);
		ASSERT_NE(u1, 0u);
		ASSERT_NE(u2, 0u);
		must({ "family", "add", "demux0", "1", "inet" });
		must({ "address", "add", "demux0", "1", "inet", "192.0.2.1/24" });
	}
	int peer(const std::string &op, const std::string &host, const std::string &dlci = "")
	{
		std::vector<std::string> a = { "route", op, host, "ifl", std::to_string(u1), "rt-type", "9" };
		if (!dlci.empty())
			a.insert(a.end(), { "dlci", dlci });
		return rtsock_tool(a);
	}
	// The engine's multipoint messages, adds and deletes in order.
	std::vector<std::string> mpt_msgs() { return dump_records(fe.state(), { "\"IFL multipoint " }); }
	std::vector<std::string> wait_msgs(size_t n)
	{
		std::vector<std::string> r;
		EXPECT_TRUE(until_ms(15000, [&] { return (r = mpt_msgs()).size() >= n; })) << fe.state();
		return r;
	}
	// One message: its name, its 8-byte body (circuit, unit index).
	static bool is(const std::string &rec, bool add, unsigned circuit, unsigned ifl)
	{
		const std::string name = add ? "\"IFL multipoint add\"" : "\"IFL multipoint delete\"";
		return rec.find(name) != std::string::npos && rec.find(" len 8 ") != std::string::npos &&
		    rec.find(" hex=" + hex32(circuit) + hex32(ifl)) != std::string::npos;
	}

	unsigned u1 = 0, u2 = 0;
};

// DLCI 16 carries two peers and is told once, with its first; DLCI 18 its
// own. A peer moved to DLCI 20 adds that circuit and deletes DLCI 18's.
// The first of DLCI 16's peers to go leaves the circuit; the second takes
// it. The point-to-point unit's DLCI is no multipoint circuit.
TEST_F(MptFesim, EachDlciOfAMultipointUnitIsOneCircuit)
{
	ASSERT_EQ(one_engine_online(), "");
	make_units();
	ASSERT_EQ(peer("add", "192.0.2.5/32", "0401"), 0);   // DLCI 16: channel 1
	ASSERT_EQ(peer("add", "192.0.2.6/32", "0401"), 0);
	ASSERT_EQ(peer("add", "192.0.2.7/32", "0421"), 0);   // DLCI 18: channel 2
	std::vector<std::string> r = wait_msgs(2);
	ASSERT_GE(r.size(), 2u);
	EXPECT_TRUE(is(r[0], true, 1, u1)) << r[0];
	EXPECT_TRUE(is(r[1], true, 2, u1)) << r[1];

	ASSERT_EQ(peer("change", "192.0.2.7/32", "0441"), 0);   // DLCI 20: channel 3
	r = wait_msgs(4);
	ASSERT_GE(r.size(), 4u);
	EXPECT_TRUE((is(r[2], true, 3, u1) && is(r[3], false, 2, u1)) || (is(r[3], true, 3, u1) && is(r[2], false, 2, u1)))
	    << r[2] << r[3];

	ASSERT_EQ(peer("delete", "192.0.2.5/32"), 0);
	ASSERT_EQ(peer("delete", "192.0.2.6/32"), 0);
	r = wait_msgs(5);
	ASSERT_GE(r.size(), 5u);
	EXPECT_TRUE(is(r[4], false, 1, u1)) << r[4];

	// The subnet's last address takes its last peer along, and its circuit.
	must({ "address", "delete", "demux0", "1", "inet", "192.0.2.1/24" });
	r = wait_msgs(6);
	ASSERT_GE(r.size(), 6u);
	EXPECT_TRUE(is(r[5], false, 3, u1)) << r[5];
	must({ "family", "delete", "demux0", "1", "inet" });
	must({ "unit", "delete", "demux0", "1" });
	must({ "unit", "delete", "demux0", "2" });
	must({ "device", "delete", "demux0" });
	// Nothing more, and nothing ever of the point-to-point unit.
	ASSERT_TRUE(until_ms(15000, [&] { return !dump_records(fe.state(), { "\"IFL remove\"" }).empty(); }));
	r = mpt_msgs();
	EXPECT_EQ(r.size(), 6u) << fe.state();
	for (const std::string &m : r)
		EXPECT_EQ(m.find(hex32(u2)), std::string::npos) << m;
}

// An engine that comes after the peers hears each live circuit from the
// unit, once (the circuits queued before it came are not sent again), and
// a later delete as it happens.
TEST_F(MptFesim, AnEngineThatComesLaterHearsTheCircuitsOfTheUnit)
{
	make_units();
	ASSERT_EQ(peer("add", "192.0.2.5/32", "0401"), 0);   // channel 1
	ASSERT_EQ(peer("add", "192.0.2.7/32", "0421"), 0);   // channel 2
	ASSERT_EQ(peer("add", "192.0.2.8/32", "0441"), 0);   // channel 3, gone again
	ASSERT_EQ(peer("delete", "192.0.2.8/32"), 0);
	ASSERT_EQ(one_engine_online(), "");
	std::vector<std::string> r = wait_msgs(2);
	ASSERT_GE(r.size(), 2u);
	EXPECT_TRUE(is(r[0], true, 1, u1)) << r[0];
	EXPECT_TRUE(is(r[1], true, 2, u1)) << r[1];
	ASSERT_EQ(peer("delete", "192.0.2.5/32"), 0);
	r = wait_msgs(3);
	ASSERT_GE(r.size(), 3u);
	EXPECT_TRUE(is(r[2], false, 1, u1)) << r[2];
	ASSERT_TRUE(until_ms(15000, [&] { return !dump_records(fe.state(), { "\"IFD ioctl\"", "len 336" }).empty(); }));
	EXPECT_EQ(mpt_msgs().size(), 3u) << fe.state();
}

} // namespace mpt_fesim_test
