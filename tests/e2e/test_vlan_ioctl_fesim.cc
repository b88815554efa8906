// The VLAN channels of tagged Ethernet units at two simulated forwarding
// engines, on build/kernel: each engine hears a tagged unit's VLAN tags
// and channel as an "IFD ioctl" before the unit itself, once; untagged
// units send none; an engine that connects later hears each tagged unit's
// channel as the unit stands, and none of a deleted unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"

namespace vlan_ioctl_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

const std::string MAC = "00:00:5e:00:53:31";   // documentation range

struct VlanIoctlFesim : ::testing::Test, wired_kernel {
	VlanIoctlFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }

	int rtsock(const std::string &line, std::string *out = nullptr) { return rtsock_line(line, out); }
	void start_engines() { ASSERT_EQ(engines_online(2), ""); }
	std::string index_of(const std::string &what)
	{
		std::string out;
		return rtsock(what, &out) == 0 ? tool_word(out, "index") : "";
	}
	// An engine's records, in the order received, holding every piece.
	std::vector<std::string> recs(int engine, const std::vector<std::string> &pieces)
	{
		return dump_records(engine_part(fe.state(), engine), pieces);
	}
	// Position of the first record of the engine holding every piece, or -1.
	int first_at(int engine, const std::vector<std::string> &pieces)
	{
		std::vector<std::string> all = recs(engine, {});
		for (size_t i = 0; i < all.size(); i++) {
			bool ok = true;
			for (const std::string &p : pieces)
				ok = ok && all[i].find(p) != std::string::npos;
			if (ok)
				return (int)i;
		}
		return -1;
	}
};

// Units 100 (VLAN 100), 200 (VLAN 200 with TPID 0x88a8) and an untagged
// port: each engine gets command 1 with each tagged unit's outer VLAN id
// and the channel of the port's VLAN tree, before that unit's add, once;
// the untagged unit none. A unit deleted is not heard of again by engines
// that come later; the one left is, once.
TEST_F(VlanIoctlFesim, TaggedUnitsReachEachEngineWithTheirChannelBeforeTheUnit)
{
	start_engines();
	ASSERT_EQ(rtsock("device add ge-0/0/4 lladdr " + MAC), 0);
	ASSERT_EQ(rtsock("device add ge-0/0/5 lladdr " + MAC), 0);
	ASSERT_EQ(rtsock("unit add ge-0/0/4 100 vlan 100"), 0);
	ASSERT_EQ(rtsock("unit add ge-0/0/4 200 vlan 200 tpid 0x88a8"), 0);
	ASSERT_EQ(rtsock("unit add ge-0/0/5 0"), 0);
	const std::string dev_index = index_of("device get ge-0/0/4");
	const std::string dev = " index=" + dev_index + " ";
	const std::string plain = " index=" + index_of("device get ge-0/0/5") + " ";
	const std::string u100 = " index=" + index_of("unit get ge-0/0/4 100") + " ";
	const std::string u200 = " index=" + index_of("unit get ge-0/0/4 200") + " ";
	const std::string ioctl = "\"IFD ioctl\"";
	auto vlan_cmd = [&](int vid) {
		return std::vector<std::string>{ ioctl, dev, " ioctl=1 ", " tags=" + std::to_string(vid) + ",0,0 ",
			" channel=0 " };
	};
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		ASSERT_TRUE(until_ms(15000, [&] {
			return recs(e, vlan_cmd(100)).size() == 1 && recs(e, vlan_cmd(200)).size() == 1 &&
			    first_at(e, { "\"IFL add\"", u200 }) >= 0;
		})) << fe.state();
		EXPECT_LT(first_at(e, vlan_cmd(100)), first_at(e, { "\"IFL add\"", u100 })) << fe.state();
		EXPECT_LT(first_at(e, vlan_cmd(200)), first_at(e, { "\"IFL add\"", u200 })) << fe.state();
		EXPECT_EQ(recs(e, { ioctl, dev }).size(), 2u) << fe.state();
		EXPECT_TRUE(recs(e, { ioctl, plain }).empty()) << fe.state();
		// The body: the device index, command 1, the 4, the tags in network
		// order; nothing past the channel.
		const std::string hex = record_word(recs(e, vlan_cmd(100))[0], "hex");
		char word[9];
		snprintf(word, sizeof(word), "%08x", (unsigned)std::stoul(dev_index));
		std::string want = std::string(word) + "01040000" "0064000000000000" "00000000";
		want += std::string(336 * 2 - want.size(), '0');
		EXPECT_EQ(hex, want);
	}

	// A change of the unit sends no second command; a delete none either.
	ASSERT_EQ(rtsock("unit change ge-0/0/4 100 vlan 100 tlv 345:fd"), 0);
	ASSERT_EQ(rtsock("unit delete ge-0/0/4 200"), 0);
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		ASSERT_TRUE(until_ms(15000, [&] { return first_at(e, { "\"IFL remove\"", u200 }) >= 0; })) << fe.state();
		EXPECT_EQ(recs(e, { ioctl, dev }).size(), 2u) << fe.state();
	}

	// Engines that connect again hear unit 100's channel once, 200's not.
	fe.stop();
	start_engines();
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		ASSERT_TRUE(until_ms(20000, [&] { return first_at(e, { "\"IFL add\"", u100 }) >= 0; })) << fe.state();
		EXPECT_EQ(recs(e, vlan_cmd(100)).size(), 1u) << fe.state();
		EXPECT_LT(first_at(e, vlan_cmd(100)), first_at(e, { "\"IFL add\"", u100 })) << fe.state();
		EXPECT_EQ(recs(e, { ioctl, dev }).size(), 1u) << fe.state();
	}
}

} // namespace vlan_ioctl_fesim_test
