// Bundles made by a daemon with build/tools/rtsock on the board's kernel,
// seen by a simulated forwarding engine: an aggregated-Ethernet bundle
// device, its unit, and member links joining through their member
// families. The engine hears of every member joining and leaving, once
// each; next hops on the bundle unit reach it on that unit; a bundle takes
// no more members than it may have. A member's family gives back, in gets
// and in the ifstate stream, the link-level record it was made with.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

struct AggBundleFesim : ::testing::Test, wired_kernel {
	AggBundleFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online(), "");
	}
	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return rtsock_tool(std::move(args), out); }
	static long number_after(const std::string &out, const std::string &key)
	{
		size_t at = out.find(" " + key + " ");
		return at == std::string::npos ? -1 : strtol(out.c_str() + at + key.size() + 2, nullptr, 0);
	}
	long unit_index(const std::string &dev)
	{
		std::string out;
		return rtsock({"unit", "get", dev, "0"}, &out) == 0 ? number_after(out, "index") : -1;
	}
	void must(std::vector<std::string> cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	}
	// The bundle ae0 with unit 0 of family inet, and its member links.
	void bundle(const std::vector<std::string> &members)
	{
		must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
		must({"unit", "add", "ae0", "0"});
		must({"family", "add", "ae0", "0", "inet"});
		must({"address", "add", "ae0", "0", "inet", "192.0.2.2/24"});
		for (const std::string &d : members) {
			must({"device", "add", d, "lladdr", "00:00:5e:00:53:04", "link", "up"});
			must({"unit", "add", d, "0"});
			must({"family", "add", d, "0", "45", "bundle", "ae0.0"});
		}
	}
	// The engine holds n membership messages of this name for the member,
	// the last one with exactly these bytes.
	void expect_membership(const std::string &name, long bundle, long member, uint16_t weight, size_t n)
	{
		body want(12);
		want.u32(0, (uint32_t)bundle);
		want.u32(4, (uint32_t)member);
		want.u16(10, weight);
		std::vector<std::string> v;
		EXPECT_TRUE(until_ms(10000, [&] {
			v = lines_with(fe.state(), {"\"" + name + "\"", "index=" + std::to_string(member) + " "});
			return v.size() == n;
		})) << name << " " << member << "\n" << fe.state();
		if (!v.empty()) {
			EXPECT_EQ(hex_field(v.back()), want.hex()) << v.back();
		}
	}
	// The hex of the engine's last record of this name for this index.
	std::string last_nh(const std::string &name, uint32_t index, std::string *line = nullptr)
	{
		auto v = lines_with(fe.state(), {"\"" + name + "\"", "index=" + std::to_string(index) + " "});
		if (line != nullptr)
			*line = v.empty() ? "" : v.back();
		return v.empty() ? "" : hex_field(v.back());
	}
};

TEST_F(AggBundleFesim, MembersJoinAndLeaveTheBundleAtTheEngine)
{
	ASSERT_EQ(set_u32(c, "net.if_pfe_ae_use_agg_nh", 0), 0);
	bundle({"ge-0/0/4", "ge-0/0/5"});
	const long ae = unit_index("ae0"), m0 = unit_index("ge-0/0/4"), m1 = unit_index("ge-0/0/5");
	ASSERT_GT(ae, 0);
	ASSERT_GT(m0, 0);
	ASSERT_GT(m1, 0);

	// The engine hears of both members once it holds the bundle unit and
	// their families: the bundle, the member, no weight.
	for (long m : {m0, m1})
		expect_membership("IFL aggregate add", ae, m, 0xffff, 1);

	// A next hop on the bundle unit reaches the engine on that unit; while
	// its gateway is unresolved it is a hold next hop, which has no
	// children.
	std::string out;
	ASSERT_EQ(rtsock({"nexthop", "add-and-get", "type", "unicast", "family", "inet", "ifl", std::to_string(ae), "gateway",
		      "192.0.2.1"},
		      &out),
	    0)
	    << out;
	const long nh = number_after(out, "index");
	ASSERT_GT(nh, 0) << out;
	std::string hex, line;
	ASSERT_TRUE(until_ms(10000, [&] { return !(hex = last_nh("ADD NEXTHOP", (uint32_t)nh, &line)).empty(); }))
	    << fe.state();
	EXPECT_EQ(record_field(line, "ifl"), ae) << line;
	EXPECT_EQ(record_field(line, "nh_type"), 6) << line;
	EXPECT_EQ(record_field(line, "children"), -1) << line;

	// A member leaves: the engine hears it once; the other member is not
	// announced again.
	ASSERT_EQ(rtsock({"family", "delete", "ge-0/0/4", "0", "45"}, &out), 0) << out;
	expect_membership("IFL aggregate remove", ae, m0, 0, 1);
	EXPECT_EQ(lines_with(fe.state(), {"\"IFL aggregate add\"", "index=" + std::to_string(m1) + " "}).size(), 1u);
	// It comes back: announced again, at the link it left free.
	ASSERT_EQ(rtsock({"family", "add", "ge-0/0/4", "0", "45", "bundle", "ae0.0"}, &out), 0) << out;
	expect_membership("IFL aggregate add", ae, m0, 0xffff, 2);
	EXPECT_EQ(lines_with(fe.state(), {"\"IFL aggregate remove\""}).size(), 1u);
}

// A joining member's weights are marked for sending until every engine
// following its port has read the notice with the port's update: the
// engine is sent the bundle's weights then, and the mark goes.
TEST_F(AggBundleFesim, AJoiningMembersWeightsReachTheEngineWithItsUpdate)
{
	ASSERT_EQ(set_u32(c, "kern.configured_log_level", 7), 0);
	bundle({"ge-0/0/4"});
	std::string out;
	ASSERT_EQ(rtsock({"device", "get", "ae0"}, &out), 0) << out;
	const long ae = number_after(out, "index");
	ASSERT_EQ(rtsock({"device", "get", "ge-0/0/4"}, &out), 0) << out;
	const long m = number_after(out, "index");
	EXPECT_TRUE(until_ms(10000, [&] {
		return !lines_with(fe.state(), {"\"IFD member weights\"", "index=" + std::to_string(ae) + " ",
		    " weights=" + std::to_string(m) + ":"}).empty();
	})) << fe.state();
	EXPECT_TRUE(until_ms(10000, [&] {
		return k.console().find("weight send completed for ae0 ge-0/0/4") != std::string::npos;
	})) << tail_of(k.console(), 30);
	EXPECT_NE(k.console().find("cifd ge-0/0/4 marked for weight resend"), std::string::npos) << tail_of(k.console(), 30);
}

// A traced bundle (the trace word of its IF opcodes) logs each member
// joining and leaving with the member's unit index and link index, and
// tells of a member that cannot schedule as the bundle does (per unit,
// hierarchical); such a member joins all the same.
TEST_F(AggBundleFesim, ATracedBundleLogsItsMembersAndTheirSchedulers)
{
	ASSERT_EQ(set_u32(c, "kern.configured_log_level", 7), 0);
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
	must({"unit", "add", "ae0", "0"});
	must({"device", "change", "ae0", "if-opts", "1=1"});   // the trace word
	struct {
		const char *flags;
		bool per_unit, hier;
	} cases[] = { { "0", false, false }, { "16", true, false }, { "16384", false, true }, { "16400", true, true } };
	for (const auto &t : cases) {
		SCOPED_TRACE(t.flags);
		must({"device", "change", "ae0", "linkflags", t.flags});
		const size_t from = k.console().size();
		must({"device", "add", "ge-0/0/4", "lladdr", "00:00:5e:00:53:04", "link", "up"});
		must({"unit", "add", "ge-0/0/4", "0"});
		const std::string uifl = std::to_string(unit_index("ge-0/0/4"));
		must({"family", "add", "ge-0/0/4", "0", "45", "bundle", "ae0.0"});
		must({"family", "delete", "ge-0/0/4", "0", "45"});
		std::string log;
		EXPECT_TRUE(until_ms(10000, [&] {
			log = k.console().substr(from);
			return log.find("ae_link_op: link ge-0/0/4.0 (uifl=" + uifl + " lidx=0) detached from bundle ae0") !=
			    std::string::npos;
		})) << tail_of(log, 30);
		EXPECT_NE(log.find("ae_link_op: link ge-0/0/4.0 (uifl=" + uifl + " lidx=0) attached to bundle ae0"),
		    std::string::npos) << tail_of(log, 30);
		EXPECT_EQ(log.find("Error: Child link ge-0/0/4 of ae0 doesn't support per unit scheduler.") != std::string::npos,
		    t.per_unit) << tail_of(log, 30);
		EXPECT_EQ(log.find("Error: Child link ge-0/0/4 of ae0 doesn't support hierarchical-scheduler.") !=
		    std::string::npos, t.hier) << tail_of(log, 30);
		must({"unit", "delete", "ge-0/0/4", "0"});
		must({"device", "delete", "ge-0/0/4"});
	}
	// Untraced: joins and leaves say nothing.
	must({"device", "change", "ae0", "if-opts", "1=0"});
	const size_t from = k.console().size();
	must({"device", "add", "ge-0/0/5", "lladdr", "00:00:5e:00:53:05", "link", "up"});
	must({"unit", "add", "ge-0/0/5", "0"});
	must({"family", "add", "ge-0/0/5", "0", "45", "bundle", "ae0.0"});
	must({"family", "delete", "ge-0/0/5", "0", "45"});
	must({"device", "get", "ae0"});
	EXPECT_EQ(k.console().substr(from).find("ae_link_op: link ge-0/0/5.0"), std::string::npos);
}

// Link protection, static (the options item) or by LACP (the LACP
// options' link-protection byte), carries one link: more minimum links
// are refused unless subgroups are configured, and a refused change leaves
// the bundle's minimum as it was.
TEST_F(AggBundleFesim, LinkProtectionTakesOneMinimumLinkWithoutSubgroups)
{
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
	// mode 2, periodic 2, then the link-protection byte at 10
	const std::string lacp_lp = "113:0200020000000000000001" + std::string(2 * 37, '0');
	const std::string lacp_plain = "113:0200020000000000000000" + std::string(2 * 37, '0');
	const struct {
		std::vector<std::string> change;
		bool ok;
		long min_links;
	} cases[] = {
		{ {"min-links", "2", "tlv", lacp_lp}, false, 1 },
		{ {"min-links", "1", "tlv", lacp_lp}, true, 1 },
		{ {"min-links", "2", "tlv", lacp_plain}, true, 2 },
		{ {"min-links", "3", "lp-options", "1"}, false, 2 },
		{ {"min-links", "3", "tlv", lacp_lp, "lp-options", "1,sg-a:1"}, true, 3 },
	};
	for (const auto &c : cases) {
		std::vector<std::string> req = {"device", "change", "ae0"};
		req.insert(req.end(), c.change.begin(), c.change.end());
		std::string out;
		const int rc = rtsock(req, &out);
		EXPECT_EQ(rc == 0, c.ok) << c.change[1] << " " << c.change[3] << ": " << out;
		if (!c.ok) {
			EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
		}
		ASSERT_EQ(rtsock({"device", "get", "ae0"}, &out), 0) << out;
		EXPECT_EQ(number_after(out, "min_links"), c.min_links) << c.change[1] << " " << c.change[3] << ": " << out;
	}
}

// A member joining a bundle that runs micro-BFD starts INIT_DOWN, and the
// configuration's removal is logged (debug.mbfd_log) as it goes.
TEST_F(AggBundleFesim, AMemberJoiningAMicroBfdBundleStartsDown)
{
	ASSERT_EQ(set_u32(c, "kern.configured_log_level", 7), 0);
	ASSERT_EQ(set_u32(c, "debug.mbfd_log", 1), 0);
	bundle({});
	must({"device", "change", "ae0", "tlv", "366:01" + std::string(2 * 55, '0')});
	must({"device", "add", "ge-0/0/4", "lladdr", "00:00:5e:00:53:04", "link", "up"});
	must({"unit", "add", "ge-0/0/4", "0"});
	must({"family", "add", "ge-0/0/4", "0", "45", "bundle", "ae0.0"});
	must({"device", "change", "ae0", "tlv", "366:00" + std::string(2 * 55, '0')});
	std::string log;
	EXPECT_TRUE(until_ms(10000, [&] {
		log = k.console();
		return log.find("process_bfd_aggr_options: MBFD-CONFIG: ae0 freeing 0x") != std::string::npos;
	})) << tail_of(log, 30);
	EXPECT_NE(log.find("ae_add_cifd_to_pifd: MBFD-CONFIG: new link ge-0/0/4 is added to ae0, setting bfd state to "
			   "INIT_DOWN"),
	    std::string::npos) << tail_of(log, 30);
	ASSERT_EQ(set_u32(c, "debug.mbfd_log", 0), 0);
}

// A multichassis bundle unit's colour reaches the engine with the unit's
// update (IF Management 230: the unit's index, then type 2's colour
// shifted up by four, type 1's in the low four bits); a unit without a
// colour is sent none.
TEST_F(AggBundleFesim, AMultichassisUnitsColourReachesTheEngine)
{
	bundle({});
	must({"device", "change", "ae0", "tlv", "280:000000000201" + std::string(28, '0')});
	const long ae = unit_index("ae0");
	ASSERT_GT(ae, 0);
	const auto colour = [&](const std::string &octet) {
		body want(8);
		want.u32(0, (uint32_t)ae);
		return until_ms(10000, [&] {
			for (const std::string &l : lines_with(fe.state(), {"3/230 "}))
				if (hex_field(l) == want.hex().substr(0, 8) + octet + "000000")
					return true;
			return false;
		});
	};
	ASSERT_TRUE(until_ms(10000, [&] {
		return !lines_with(fe.state(), {"\"IFL config flags\"", "index=" + std::to_string(ae) + " "}).empty();
	})) << fe.state();
	EXPECT_TRUE(lines_with(fe.state(), {"3/230 "}).empty()) << fe.state();
	must({"unit", "change", "ae0", "0", "color", "2,3", "pointchange"});
	EXPECT_TRUE(colour("30")) << fe.state();
	must({"unit", "change", "ae0", "0", "color", "1,19", "pointchange"});
	EXPECT_TRUE(colour("03")) << fe.state();
	// the unit's own information carries its colour too
	std::string out;
	ASSERT_EQ(rtsock({"unit", "get", "ae0", "0"}, &out), 0) << out;
	EXPECT_NE(out.find("color 1,19"), std::string::npos) << out;
	// A member joining takes the unit's colour as it stands; a change of
	// type 2 reaches it too.
	must({"device", "add", "ge-0/0/4", "lladdr", "00:00:5e:00:53:04", "link", "up"});
	must({"unit", "add", "ge-0/0/4", "0"});
	ASSERT_EQ(rtsock({"unit", "get", "ge-0/0/4", "0"}, &out), 0) << out;
	EXPECT_EQ(out.find(" color "), std::string::npos) << out;
	must({"family", "add", "ge-0/0/4", "0", "45", "bundle", "ae0.0"});
	ASSERT_EQ(rtsock({"unit", "get", "ge-0/0/4", "0"}, &out), 0) << out;
	EXPECT_NE(out.find("color 1,19"), std::string::npos) << out;
	must({"unit", "change", "ae0", "0", "color", "2,5", "pointchange"});
	ASSERT_EQ(rtsock({"unit", "get", "ge-0/0/4", "0"}, &out), 0) << out;
	EXPECT_NE(out.find("color 2,5"), std::string::npos) << out;
}

// A joining member takes the bundle's address and the extra destination
// MACs the bundle accepts (the slow protocols' group and the IPv6
// all-nodes group of its inet6 unit), and its engine hears them; a member
// that leaves gives the MACs back.
TEST_F(AggBundleFesim, AMemberAcceptsWhatItsBundleAccepts)
{
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
	must({"unit", "add", "ae0", "0"});
	must({"family", "add", "ae0", "0", "inet6"});
	must({"device", "add", "ge-0/0/1", "lladdr", "00:00:5e:00:53:04", "link", "up"});
	must({"unit", "add", "ge-0/0/1", "0"});
	std::string out;
	ASSERT_EQ(rtsock({"device", "get", "ge-0/0/1"}, &out), 0);
	const std::string idx = " index=" + std::to_string(number_after(out, "index")) + " ";
	const std::string group = " mac=33:33:00:00:00:01 ";
	EXPECT_TRUE(lines_with(fe.state(), {"\"MAC filter\"", idx, group}).empty()) << fe.state();
	must({"family", "add", "ge-0/0/1", "0", "45", "bundle", "ae0.0"});
	EXPECT_TRUE(until_ms(10000, [&] {
		return !lines_with(fe.state(), {"\"IFD aconfig\"", idx, " lladdr=00:00:5e:00:53:10 "}).empty();
	})) << fe.state();
	ASSERT_EQ(rtsock({"device", "get", "ge-0/0/1"}, &out), 0);
	EXPECT_NE(out.find("00:00:5e:00:53:10"), std::string::npos) << out;
	std::vector<std::string> adds;
	EXPECT_TRUE(until_ms(10000, [&] {
		adds = lines_with(fe.state(), {"\"MAC filter\"", idx, group});
		return !adds.empty();
	})) << fe.state();
	const size_t before = adds.size();
	must({"family", "delete", "ge-0/0/1", "0", "45"});
	EXPECT_TRUE(until_ms(10000, [&] { return lines_with(fe.state(), {"\"MAC filter\"", idx, group}).size() > before; }))
	    << fe.state();
	// A group add, then the delete of the same slot; the slow protocols'
	// group, which every bundle accepts from its add, holds the first.
	auto all = lines_with(fe.state(), {"\"MAC filter\"", idx, group});
	ASSERT_FALSE(adds.empty());
	EXPECT_NE(adds.front().find(" filter=1 op=0x11 "), std::string::npos) << adds.front();
	ASSERT_FALSE(all.empty());
	EXPECT_NE(all.back().find(" filter=1 op=0x12 "), std::string::npos) << all.back();
	auto slow = lines_with(fe.state(), {"\"MAC filter\"", idx, " mac=01:80:c2:00:00:02 "});
	ASSERT_FALSE(slow.empty()) << fe.state();
	EXPECT_NE(slow.front().find(" filter=0 op=0x11 "), std::string::npos) << slow.front();
}

// What a bundle comes to accept after its members joined reaches them
// too: the all-nodes group of an inet6 family made later, and micro-BFD's
// destination MAC while the bundle's micro-BFD is on.
TEST_F(AggBundleFesim, ABundlesLaterFiltersReachItsMembers)
{
	bundle({"ge-0/0/1"});
	std::string out;
	ASSERT_EQ(rtsock({"device", "get", "ge-0/0/1"}, &out), 0);
	const std::string idx = " index=" + std::to_string(number_after(out, "index")) + " ";
	auto filters = [&](const std::string &mac, const std::string &op) {
		return lines_with(fe.state(), {"\"MAC filter\"", idx, " op=" + op + " ", " mac=" + mac + " "}).size();
	};
	const std::string group = "33:33:00:00:00:01", mbfd = "01:00:5e:90:00:01";
	must({"family", "add", "ae0", "0", "inet6"});
	EXPECT_TRUE(until_ms(10000, [&] { return filters(group, "0x11") > 0; })) << fe.state();
	EXPECT_EQ(filters(mbfd, "0x11"), 0u) << fe.state();
	must({"device", "change", "ae0", "tlv", "366:01" + std::string(2 * 55, '0')});
	EXPECT_TRUE(until_ms(10000, [&] { return filters(mbfd, "0x11") > 0; })) << fe.state();
	EXPECT_EQ(filters(mbfd, "0x12"), 0u) << fe.state();
	must({"device", "change", "ae0", "tlv", "366:00" + std::string(2 * 55, '0')});
	EXPECT_TRUE(until_ms(10000, [&] { return filters(mbfd, "0x12") > 0; })) << fe.state();
	// The group stays while the inet6 family does.
	EXPECT_EQ(filters(group, "0x12"), 0u) << fe.state();
}

// Bad bundles and members are refused with the kernel's errors.
// A bundle's new address reaches the engine; a change the bundle refuses
// (more minimum links than a bundle may have) sends nothing, the next one
// (its card-association byte) its media alone.
TEST_F(AggBundleFesim, ABundlesChangesReachTheEngine)
{
	bundle({"ge-0/0/1"});
	std::string out;
	ASSERT_EQ(rtsock({"device", "get", "ae0"}, &out), 0);
	const std::string idx = " index=" + std::to_string(number_after(out, "index")) + " ";
	must({"device", "change", "ae0", "lladdr", "00:00:5e:00:53:11"});
	EXPECT_TRUE(until_ms(10000, [&] {
		return lines_with(fe.state(), {"\"IFD aconfig\"", idx, " lladdr=00:00:5e:00:53:11 "}).size() == 1;
	})) << fe.state();
	const size_t before = lines_with(fe.state(), {idx}).size();
	EXPECT_NE(rtsock({"device", "change", "ae0", "min-links", "9"}, &out), 0) << out;
	must({"device", "change", "ae0", "card-assoc", "1"});
	EXPECT_TRUE(until_ms(10000, [&] { return lines_with(fe.state(), {"\"IFD mconfig\"", idx}).size() >= 1; }))
	    << fe.state();
	EXPECT_TRUE(until_ms(10000, [&] { return lines_with(fe.state(), {idx}).size() == before + 1; })) << fe.state();
	ASSERT_EQ(rtsock({"device", "get", "ae0"}, &out), 0);
	EXPECT_EQ(number_after(out, "card_assoc"), 1) << out;
}

// A member's engine hears the bundle's static link protection as the
// member's own (attribute 120), the next time the member's download goes;
// a port outside the bundle keeps its own setting.
TEST_F(AggBundleFesim, AMembersDownloadCarriesTheBundlesLinkProtection)
{
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10", "min-links", "1",
	    "lp-options", "1"});
	must({"unit", "add", "ae0", "0"});
	for (const char *d : {"ge-0/0/4", "ge-0/0/5"}) {
		must({"device", "add", d, "lladdr", "00:00:5e:00:53:04", "link", "up", "opts", "101=1"});
		must({"unit", "add", d, "0"});
	}
	must({"family", "add", "ge-0/0/4", "0", "45", "bundle", "ae0.0"});
	std::string out;
	long idx[2];
	for (int i = 0; i < 2; i++) {
		const std::string d = i == 0 ? "ge-0/0/4" : "ge-0/0/5";
		ASSERT_EQ(rtsock({"device", "get", d}, &out), 0) << out;
		idx[i] = number_after(out, "index");
		ASSERT_GT(idx[i], 0) << out;
		must({"device", "change", d, "opts", "101=0"});
	}
	auto lp = [&](long index) {
		auto v = lines_with(fe.state(), {"\"Ether set boolean\"", "index=" + std::to_string(index) + " ", " attribute=120 "});
		return v.empty() ? std::string() : v.back();
	};
	// Each port's 101 went out again after its change; 120 with it.
	for (long i : idx)
		ASSERT_TRUE(until_ms(10000, [&] {
			return lines_with(fe.state(), {"\"Ether set boolean\"", "index=" + std::to_string(i) + " ", " attribute=101 ",
				   " value=0 "})
			    .size() == 1;
		})) << fe.state();
	EXPECT_NE(lp(idx[0]).find(" value=1 "), std::string::npos) << fe.state();
	EXPECT_NE(lp(idx[1]).find(" value=0 "), std::string::npos) << fe.state();
}

// A bundle without a link speed takes its first member's, which it keeps
// while it has members (this board lets members of other speeds in); the
// last member's leave takes it away again.
TEST_F(AggBundleFesim, ABundleTakesItsFirstMembersLinkSpeed)
{
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
	must({"unit", "add", "ae0", "0"});
	auto bundle_speed = [&] {
		std::string out;
		EXPECT_EQ(rtsock({"device", "get", "ae0"}, &out), 0) << out;
		const long speed = number_after(out, "parent-link-speed");
		return speed < 0 ? 0l : speed;
	};
	EXPECT_EQ(bundle_speed(), 0);
	const struct {
		const char *dev, *speed;
	} members[] = { { "ge-0/0/4", "1000000000" }, { "ge-0/0/5", "10000000000" } };
	for (const auto &m : members) {
		must({"device", "add", m.dev, "lladdr", "00:00:5e:00:53:04", "link", "up", "speed", m.speed});
		must({"unit", "add", m.dev, "0"});
		must({"family", "add", m.dev, "0", "45", "bundle", "ae0.0"});
		EXPECT_EQ(bundle_speed(), 1000000000l) << m.dev;
	}
	must({"family", "delete", "ge-0/0/4", "0", "45"});
	EXPECT_EQ(bundle_speed(), 1000000000l);
	must({"family", "delete", "ge-0/0/5", "0", "45"});
	EXPECT_EQ(bundle_speed(), 0);
	// The next first member gives its own.
	must({"family", "add", "ge-0/0/5", "0", "45", "bundle", "ae0.0"});
	EXPECT_EQ(bundle_speed(), 10000000000l);
}

TEST_F(AggBundleFesim, BundleDevicesAndMemberCountsAreChecked)
{
	std::string out;
	struct {
		std::vector<std::string> args;
		const char *why;
	} bad[] = {
		{{"device", "add", "ae1", "porttype", "29", "fpc", "0", "lladdr", "00:00:5e:00:53:11"}, "not a pseudo card"},
		{{"device", "add", "ae1", "porttype", "29", "fpc", "255", "pic", "4", "lladdr", "00:00:5e:00:53:11"}, "bad pic"},
		{{"device", "add", "ae1", "porttype", "7", "fpc", "255", "lladdr", "00:00:5e:00:53:11"}, "not a bundle type"},
		{{"device", "add", "ae1", "porttype", "29", "fpc", "255"}, "no link address"},
	};
	for (const auto &b : bad) {
		EXPECT_NE(rtsock(b.args, &out), 0) << b.why;
		EXPECT_NE(out.find("Invalid argument"), std::string::npos) << b.why << ": " << out;
	}
	EXPECT_NE(rtsock({"device", "get", "ae1"}, &out), 0) << out;

	// As many members as a bundle may have join; the next is refused and
	// keeps no family.
	ASSERT_EQ(rtsock({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"}, &out), 0)
	    << out;
	ASSERT_EQ(rtsock({"unit", "add", "ae0", "0"}, &out), 0) << out;
	uint32_t max = 0, len = 4;
	ASSERT_EQ(sysctl_io(c, "net.link.agg.ae_max_links", &max, &len, nullptr, 0), 0);
	ASSERT_EQ(max, 8u);
	for (uint32_t i = 0; i <= max; i++) {
		const std::string d = "ge-0/1/" + std::to_string(i);
		ASSERT_EQ(rtsock({"device", "add", d, "lladdr", "00:00:5e:00:53:20", "link", "up"}, &out), 0) << out;
		ASSERT_EQ(rtsock({"unit", "add", d, "0"}, &out), 0) << out;
		int rc = rtsock({"family", "add", d, "0", "45", "bundle", "ae0.0"}, &out);
		if (i < max) {
			EXPECT_EQ(rc, 0) << d << ": " << out;
			continue;
		}
		EXPECT_NE(rc, 0) << d;
		EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
		EXPECT_NE(rtsock({"family", "get", d, "0", "45"}, &out), 0) << out;
	}
	// A member leaves: another may join in its place.
	ASSERT_EQ(rtsock({"family", "delete", "ge-0/1/0", "0", "45"}, &out), 0) << out;
	EXPECT_EQ(rtsock({"family", "add", "ge-0/1/8", "0", "45", "bundle", "ae0.0"}, &out), 0) << out;
	// The bundle unit goes with its members in it: they leave it and keep
	// their families.
	EXPECT_EQ(rtsock({"unit", "delete", "ae0", "0"}, &out), 0) << out;
	for (uint32_t i = 1; i <= max; i++)
		ASSERT_EQ(rtsock({"family", "delete", "ge-0/1/" + std::to_string(i), "0", "45"}, &out), 0) << out;
	EXPECT_EQ(rtsock({"device", "delete", "ae0"}, &out), 0) << out;
}

// A member family naming a bundle unit not made yet waits for it: the
// unit's add takes the member in (the engine hears the join once); the
// unit's delete sends every member out, and a new unit of that name takes
// them back. A member whose family goes while it waits is not taken.
TEST_F(AggBundleFesim, MembersWaitForTheirBundleUnit)
{
	ASSERT_EQ(set_u32(c, "net.if_pfe_ae_use_agg_nh", 0), 0);
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
	for (const std::string d : {"ge-0/0/4", "ge-0/0/5", "ge-0/0/6"}) {
		must({"device", "add", d, "lladdr", "00:00:5e:00:53:04", "link", "up"});
		must({"unit", "add", d, "0"});
		must({"family", "add", d, "0", "45", "bundle", "ae0.0"});
	}
	must({"family", "delete", "ge-0/0/6", "0", "45"});
	const long m0 = unit_index("ge-0/0/4"), m1 = unit_index("ge-0/0/5"), m2 = unit_index("ge-0/0/6");
	ASSERT_GT(m0, 0);
	ASSERT_GT(m1, 0);
	ASSERT_GT(m2, 0);
	// The bundle unit is made, its waiting members join it: the engine
	// hears each join n times in all.
	const auto unit_made = [&](size_t n) {
		must({"unit", "add", "ae0", "0"});
		must({"family", "add", "ae0", "0", "inet"});
		const long index = unit_index("ae0");
		EXPECT_GT(index, 0);
		for (long m : {m0, m1})
			expect_membership("IFL aggregate add", index, m, 0xffff, n);
		return index;
	};
	const long ae = unit_made(1);
	EXPECT_TRUE(lines_with(fe.state(), {"\"IFL aggregate add\"", "index=" + std::to_string(m2) + " "}).empty())
	    << fe.state();

	// A unit with a family is refused whole: its members stay.
	std::string out;
	EXPECT_NE(rtsock({"unit", "delete", "ae0", "0"}, &out), 0) << out;
	EXPECT_EQ(rtsock({"unit", "get", "ae0", "0"}, &out), 0) << out;
	EXPECT_TRUE(lines_with(fe.state(), {"\"IFL aggregate remove\""}).empty()) << fe.state();
	// The unit goes: both members leave it and keep their families.
	must({"family", "delete", "ae0", "0", "inet"});
	must({"unit", "delete", "ae0", "0"});
	for (long m : {m0, m1})
		expect_membership("IFL aggregate remove", ae, m, 0, 1);
	EXPECT_EQ(rtsock({"family", "get", "ge-0/0/4", "0", "45"}, &out), 0) << out;

	// It comes back: the same members join it again, each once more.
	const long ae2 = unit_made(2);
	// A member may leave and the unit keeps the other.
	must({"family", "delete", "ge-0/0/4", "0", "45"});
	expect_membership("IFL aggregate remove", ae2, m0, 0, 2);
	EXPECT_EQ(lines_with(fe.state(), {"\"IFL aggregate remove\"", "index=" + std::to_string(m1) + " "}).size(), 1u);
}

// A daemon's next hop on the bundle unit waits as a hold next hop until a
// daemon's neighbour entry gives its gateway a link address; the engine
// then gets the parent with one child per member link, each child entry
// naming the kernel's child index and its member's unit. A member leaving
// takes its child out of the parent without sending the parent again; one
// joining gets a new child and the parent goes again.
TEST_F(AggBundleFesim, ResolvedNextHopsReachTheEngineWithTheirChildren)
{
	ASSERT_EQ(set_u32(c, "net.if_pfe_ae_use_agg_nh", 0), 0);
	bundle({"ge-0/0/4", "ge-0/0/5"});
	const long ae = unit_index("ae0"), m0 = unit_index("ge-0/0/4"), m1 = unit_index("ge-0/0/5");
	ASSERT_GT(ae, 0);
	for (long m : {m0, m1})
		expect_membership("IFL aggregate add", ae, m, 0xffff, 1);
	std::string out, line;
	const std::vector<std::string> gw = {"type", "unicast", "family", "inet", "ifl", std::to_string(ae), "gateway",
		"192.0.2.1"};
	std::vector<std::string> add = {"nexthop", "add-and-get"};
	add.insert(add.end(), gw.begin(), gw.end());
	ASSERT_EQ(rtsock(add, &out), 0) << out;
	const long nh = number_after(out, "index");
	ASSERT_GT(nh, 0) << out;
	ASSERT_TRUE(until_ms(10000, [&] { return !last_nh("ADD NEXTHOP", (uint32_t)nh, &line).empty(); })) << fe.state();
	EXPECT_EQ(record_field(line, "children"), -1) << line;

	// The kernel's children of the parent: "LINK:CHILD:MEMBER-IFL,...".
	auto children = [&] {
		std::vector<std::string> get = {"-j", "nexthop", "get", "index", std::to_string(nh)};
		std::string o;
		EXPECT_EQ(rtsock(get, &o), 0) << o;
		size_t at = o.find("\"children\":\"");
		return at == std::string::npos ? std::string() : o.substr(at + 12, o.find('"', at + 12) - at - 12);
	};
	// The engine's last change of the parent holds exactly these children,
	// in link order: child index, member unit, no weight or share, its
	// position 0 and, the member ports being down, not active.
	auto engine_has = [&](const std::vector<std::pair<long, long>> &want) {
		std::string hex = last_nh("CHANGE NEXTHOP", (uint32_t)nh, &line);
		if (hex.size() < 2 * (92 + 16 * want.size()) || record_field(line, "children") != (long)want.size())
			return false;
		for (size_t i = 0; i < want.size(); i++) {
			body e(16);
			e.u32(0, (uint32_t)want[i].first);
			e.u32(4, (uint32_t)want[i].second);
			if (hex.substr(2 * (92 + 16 * i), 32) != e.hex())
				return false;
		}
		return true;
	};
	auto child_of = [&](const std::string &kids, long member) {
		std::string tail = ":" + std::to_string(member);
		for (size_t a = 0; a < kids.size();) {
			size_t b = kids.find(',', a);
			std::string one = kids.substr(a, b == std::string::npos ? std::string::npos : b - a);
			if (one.size() > tail.size() && one.compare(one.size() - tail.size(), tail.size(), tail) == 0)
				return strtol(one.c_str() + one.find(':') + 1, nullptr, 10);
			if (b == std::string::npos)
				break;
			a = b + 1;
		}
		return -1L;
	};

	ASSERT_EQ(rtsock({"route", "add", "192.0.2.1/32", "rt-type", "9", "ifl", std::to_string(ae), "lladdr",
		      "00:00:5e:00:53:01"},
		      &out),
	    0)
	    << out;
	std::string kids;
	ASSERT_TRUE(until_ms(10000, [&] { return child_of(kids = children(), m1) > 0; })) << kids;
	const long c0 = child_of(kids, m0), c1 = child_of(kids, m1);
	ASSERT_GT(c0, 0) << kids;
	EXPECT_NE(c0, c1);
	EXPECT_TRUE(until_ms(10000, [&] { return engine_has({{c0, m0}, {c1, m1}}); })) << line;
	EXPECT_EQ(record_field(line, "nh_type"), 2) << line;
	EXPECT_EQ(record_field(line, "ifl"), ae) << line;

	// A member leaves: the kernel's parent loses that child at once; the
	// engine hears of the leave only, the parent is not sent again.
	auto changes = [&] {
		return lines_with(fe.state(), {"\"CHANGE NEXTHOP\"", "index=" + std::to_string(nh) + " "}).size();
	};
	const size_t sent = changes();
	ASSERT_EQ(rtsock({"family", "delete", "ge-0/0/4", "0", "45"}, &out), 0) << out;
	expect_membership("IFL aggregate remove", ae, m0, 0, 1);
	EXPECT_EQ(child_of(children(), m0), -1);
	EXPECT_EQ(child_of(children(), m1), c1);
	EXPECT_EQ(changes(), sent);
	// It comes back with a child of its own again, at its link.
	ASSERT_EQ(rtsock({"family", "add", "ge-0/0/4", "0", "45", "bundle", "ae0.0"}, &out), 0) << out;
	long again = -1;
	ASSERT_TRUE(until_ms(10000, [&] { return (again = child_of(children(), m0)) > 0; }));
	EXPECT_TRUE(until_ms(10000, [&] { return engine_has({{again, m0}, {c1, m1}}); })) << line;
}

// A member family's messages carry the record its request gave, whether
// or not its bundle is there yet: gets and the ifstate stream name the
// bundle; other families carry none.
TEST_F(AggBundleFesim, AMembersFamilyGivesBackItsRecord)
{
	rtsock_tool::background mon({"--socket", k.sock, "monitor"});
	bundle({"ge-0/0/4"});
	must({"device", "add", "ge-0/0/5", "lladdr", "00:00:5e:00:53:05", "link", "up"});
	must({"unit", "add", "ge-0/0/5", "0"});
	must({"family", "add", "ge-0/0/5", "0", "45", "bundle", "ae7.0"});
	struct {
		std::vector<std::string> get;
		std::string has, lacks;
	} cases[] = {
		{{"family", "get", "ge-0/0/4", "0", "45"}, " bundle ae0.0 ", " lladdr "},
		{{"-j", "family", "get", "ge-0/0/4", "0", "45"}, "\"bundle\":\"ae0.0\"", "lladdr"},
		{{"family", "get", "ge-0/0/5", "0", "45"}, " bundle ae7.0 ", " lladdr "},
		{{"family", "get", "ae0", "0", "inet"}, " table ", " bundle "},
		{{"family", "get", "ae0", "0", "inet"}, " table ", " lladdr "},
	};
	for (const auto &c : cases) {
		std::string out;
		ASSERT_EQ(rtsock(c.get, &out), 0) << out;
		EXPECT_NE(out.find(c.has), std::string::npos) << out;
		EXPECT_EQ(out.find(c.lacks), std::string::npos) << out;
	}
	// The stream's adds, and a member that leaves and joins again.
	EXPECT_TRUE(mon.saw("add family ge-0/0/4.0 ", 30000));
	must({"family", "delete", "ge-0/0/4", "0", "45"});
	// Read before the add again, which a lagging reader would see folded.
	ASSERT_TRUE(mon.saw("delete family ge-0/0/4.0 45 ", 60000)) << rtsock_tool::slurp(mon.out);
	must({"family", "add", "ge-0/0/4", "0", "45", "bundle", "ae0.0"});
	EXPECT_TRUE(until_ms(30000, [&] {
		std::string s = rtsock_tool::slurp(mon.out);
		size_t del = s.find("delete family ge-0/0/4.0 ");
		return del != std::string::npos && s.find("add family ge-0/0/4.0 ", del) != std::string::npos;
	}));
	std::string s = rtsock_tool::slurp(mon.out);
	size_t adds = 0;
	for (size_t at = 0; (at = s.find("add family ge-0/0/", at)) != std::string::npos; at++, adds++) {
		std::string line = s.substr(at, s.find('\n', at) - at);
		const char *want = line.find("ge-0/0/5.0") != std::string::npos ? " bundle ae7.0 " : " bundle ae0.0 ";
		EXPECT_NE(line.find(want), std::string::npos) << line;
	}
	EXPECT_EQ(adds, 3u) << s;
}

// An address's local next hop is a container next hop of its table: the
// engine gets it as one of that kind, byte for byte, under the table and
// on no unit (the route names none), in container mode as well, and its
// delete when the address goes.
TEST_F(AggBundleFesim, LocalNextHopsOfAddressesReachTheEngineAsContainerNextHops)
{
	ASSERT_EQ(set_u32(c, "net.if_pfe_ae_use_agg_nh", 0), 0);
	bundle({"ge-0/0/4"});
	must({"address", "add", "ae0", "0", "inet", "198.51.100.7/24"});
	auto local_of = [&](const std::string &addr, std::string *line) {
		auto v = lines_with(fe.state(), {"\"ADD NEXTHOP\"", " nh_type=8 ", " gateway=" + addr + "/32"});
		if (!v.empty())
			*line = v.back();
		return v.size();
	};
	for (const char *addr : {"192.0.2.2", "198.51.100.7"}) {
		std::string line;
		ASSERT_TRUE(until_ms(10000, [&] { return local_of(addr, &line) == 1; })) << addr << "\n" << fe.state();
		const long long index = record_field(line, "index");
		ASSERT_GT(index, 0) << line;
		uint8_t a[4];
		ASSERT_EQ(inet_pton(AF_INET, addr, a), 1);
		body want(1208);
		for (int i = 0; i < 4; i++)
			want.u8((size_t)i, a[i]);
		want.u32(32, (uint32_t)index);
		want.u16(1188, 32);
		want.u8(1190, 8);   // the kind
		want.u8(1191, 2);   // IPv4, untagged
		EXPECT_EQ(hex_field(line), want.hex()) << line;
		EXPECT_EQ(record_field(line, "ifl"), 0) << line;
		EXPECT_EQ(record_field(line, "table"), 0) << line;
		if (std::string(addr) == "198.51.100.7") {
			must({"address", "delete", "ae0", "0", "inet", "198.51.100.7/24"});
			EXPECT_TRUE(until_ms(10000, [&] {
				return !lines_with(fe.state(), {"\"DELETE NEXTHOP\"", "hex=" + hex32((uint32_t)index)}).empty();
			})) << fe.state();
		}
	}
}

// Container devices ("ci") made by a daemon: only on pseudo card 255,
// PIC 0, port type 108 or 30, each refusal EINVAL with nothing made. A
// device keeps the mode its container-options item gives and reports it
// with its driver and link-protection items.
TEST_F(AggBundleFesim, ContainerDevicesKeepTheirModeAndRefuseBadAdds)
{
	struct {
		std::vector<std::string> extra;
	} bad[] = {
		{{"porttype", "108", "fpc", "3"}},
		{{"porttype", "108", "fpc", "255", "pic", "1"}},
		{{"porttype", "29", "fpc", "255"}},
		{{"porttype", "7", "fpc", "255"}},
	};
	for (const auto &b : bad) {
		std::vector<std::string> cmd = {"device", "add", "ci5"};
		cmd.insert(cmd.end(), b.extra.begin(), b.extra.end());
		std::string out;
		EXPECT_NE(rtsock(cmd, &out), 0) << b.extra[1] << ": " << out;
		EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
		EXPECT_NE(rtsock({"device", "get", "ci5"}, &out), 0) << out;
	}
	auto info = [&](const std::string &dev) {
		std::string out;
		EXPECT_EQ(rtsock({"device", "get", dev}, &out), 0) << out;
		size_t at = out.find(" info ");
		return at == std::string::npos ? std::string() : out.substr(at + 6, out.find(' ', at + 6) - at - 6);
	};
	must({"device", "add", "ci0", "porttype", "108", "fpc", "255", "container-mode", "1"});
	EXPECT_EQ(info("ci0"), "4,70,218=1");
	must({"device", "change", "ci0", "container-mode", "2"});
	EXPECT_EQ(info("ci0"), "4,70,218=2");
	must({"device", "add", "ci1", "porttype", "30", "fpc", "255"});
	EXPECT_EQ(info("ci1"), "4,70,218=0");
	must({"device", "delete", "ci1"});
	must({"device", "delete", "ci0"});
	std::string out;
	EXPECT_NE(rtsock({"device", "get", "ci0"}, &out), 0) << out;
}

// In container mode each member of a bundle is told to the engine active
// in it once every next hop of the bundle has its child on the member
// there: the member unit under the bundle unit, the member port under the
// bundle device, byte for byte; its family is no family at the engine.
// The ports here are down (no engine reported their links up), so they
// are told inactive. A member unit that goes down is told inactive; a
// member that comes back waits for its children again.
TEST_F(AggBundleFesim, ContainerMembersAreToldActiveOnceTheirChildrenAreInstalled)
{
	auto device_index = [&](const std::string &dev) {
		std::string out;
		return rtsock({"device", "get", dev}, &out) == 0 ? number_after(out, "index") : -1;
	};
	auto told = [&](const std::string &name, long member) {
		return lines_with(fe.state(), {"\"" + name + "\"", "index=" + std::to_string(member) + " "});
	};
	// The engine holds more than n records of this name for the member,
	// the last one naming the bundle and the member.
	auto expect_told = [&](const std::string &name, long bundle, long member, size_t n) {
		std::vector<std::string> v;
		EXPECT_TRUE(until_ms(10000, [&] { return (v = told(name, member)).size() > n; }))
		    << name << " " << member << "\n" << fe.state();
		body want(8);
		want.u32(0, (uint32_t)bundle);
		want.u32(4, (uint32_t)member);
		if (!v.empty()) {
			EXPECT_EQ(hex_field(v.back()), want.hex()) << v.back();
		}
		return v.size();
	};

	ASSERT_EQ(set_u32(c, "net.if_pfe_ae_use_agg_nh", 0), 0);
	bundle({"ge-0/0/4", "ge-0/0/5"});
	const long ae = unit_index("ae0"), m0 = unit_index("ge-0/0/4"), m1 = unit_index("ge-0/0/5");
	const long aed = device_index("ae0"), d0 = device_index("ge-0/0/4"), d1 = device_index("ge-0/0/5");
	ASSERT_GT(ae, 0);
	ASSERT_GT(aed, 0);
	ASSERT_GT(d0, 0);
	ASSERT_GT(d1, 0);
	for (long m : {m0, m1})
		expect_membership("IFL aggregate add", ae, m, 0xffff, 1);
	// No next hop waits for a child: both are active at once.
	expect_told("IFL container member active", ae, m1, 0);
	const size_t active = expect_told("IFL container member active", ae, m0, 0);
	expect_told("IFD container member inactive", aed, d0, 0);
	expect_told("IFD container member inactive", aed, d1, 0);
	for (long m : {m0, m1}) {
		EXPECT_TRUE(lines_with(fe.state(), {"\"IFL family add\"", "unit=" + std::to_string(m) + " "}).empty())
		    << fe.state();
		EXPECT_TRUE(told("IFL container member inactive", m).empty()) << fe.state();
	}
	EXPECT_TRUE(lines_with(fe.state(), {"\"IFD container member active\""}).empty()) << fe.state();

	// A member unit goes down and comes back up.
	must({"unit", "change", "ge-0/0/4", "0", "flags", "0x2"});
	expect_told("IFL container member inactive", ae, m0, 0);
	EXPECT_TRUE(told("IFL container member inactive", m1).empty()) << fe.state();
	must({"unit", "change", "ge-0/0/4", "0", "flags", "0"});
	expect_told("IFL container member active", ae, m0, active);

	// A resolved next hop on the bundle: a member that comes back has a
	// child to wait for, and is active again only after the engine took
	// the parent's change naming it.
	std::string out;
	ASSERT_EQ(rtsock({"nexthop", "add-and-get", "type", "unicast", "family", "inet", "ifl", std::to_string(ae),
		      "gateway", "192.0.2.1"},
		      &out),
	    0)
	    << out;
	ASSERT_GT(number_after(out, "index"), 0) << out;
	ASSERT_EQ(rtsock({"route", "add", "192.0.2.1/32", "rt-type", "9", "ifl", std::to_string(ae), "lladdr",
		      "00:00:5e:00:53:01"},
		      &out),
	    0)
	    << out;
	must({"family", "delete", "ge-0/0/4", "0", "45"});
	expect_membership("IFL aggregate remove", ae, m0, 0, 1);
	const size_t before = told("IFL container member active", m0).size();
	must({"family", "add", "ge-0/0/4", "0", "45", "bundle", "ae0.0"});
	expect_told("IFL container member active", ae, m0, before);
	const std::string s = fe.state();
	const std::string mark = "\"IFL container member active\" len 8 index=" + std::to_string(m0) + " ";
	const size_t last = s.rfind(mark);
	ASSERT_NE(last, std::string::npos) << s;
	const size_t readd = s.rfind("\"IFL aggregate add\" len 12 index=" + std::to_string(m0) + " ", last);
	const size_t change = s.rfind("\"CHANGE NEXTHOP\"", last);
	ASSERT_NE(readd, std::string::npos) << s;
	ASSERT_NE(change, std::string::npos) << s;
	EXPECT_GT(change, readd) << s;
	EXPECT_EQ(s.find(mark, readd), last) << s;
}

// Under aggregate next hops no member is told active or inactive.
TEST_F(AggBundleFesim, AggregateBundleMembersAreNotToldActive)
{
	bundle({"ge-0/0/4"});
	const long ae = unit_index("ae0"), m0 = unit_index("ge-0/0/4");
	expect_membership("IFL aggregate add", ae, m0, 0xffff, 1);
	must({"device", "change", "ge-0/0/4", "dev-flags", "0x1"});
	must({"unit", "change", "ge-0/0/4", "0", "flags", "0x1"});
	std::string out;
	ASSERT_EQ(rtsock({"unit", "get", "ge-0/0/4", "0"}, &out), 0) << out;
	const std::string s = fe.state();
	EXPECT_EQ(s.find("container member"), std::string::npos) << s;
}

// An engine that comes online after the configuration is told of it in
// dependency order: an interface-list next hop over the bundle unit
// reaches it only after the member links that joined the bundle after the
// next hop was made.
struct AggBundleLateFesim : AggBundleFesim {
	void SetUp() override { ASSERT_EQ(up(), ""); }
};

TEST_F(AggBundleLateFesim, AnInterfaceListOverTheBundleFollowsItsMembers)
{
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
	must({"unit", "add", "ae0", "0"});
	must({"family", "add", "ae0", "0", "inet"});
	const long ae = unit_index("ae0");
	ASSERT_GT(ae, 0);
	std::string out;
	ASSERT_EQ(rtsock({"nexthop", "add-and-get", "type", "iflist", "family", "inet", "ifls", std::to_string(ae),
		      "uflags", "0x200000"},
		      &out),
	    0)
	    << out;
	const long nh = number_after(out, "index");
	ASSERT_GT(nh, 0) << out;
	for (const char *d : {"ge-0/0/4", "ge-0/0/5"}) {
		must({"device", "add", d, "lladdr", "00:00:5e:00:53:04", "link", "up"});
		must({"unit", "add", d, "0"});
		must({"family", "add", d, "0", "45", "bundle", "ae0.0"});
	}
	const long m0 = unit_index("ge-0/0/4"), m1 = unit_index("ge-0/0/5");
	ASSERT_EQ(one_engine_online(), "");
	std::string st;
	ASSERT_TRUE(until_ms(15000, [&] {
		return !lines_with(st = fe.state(), {"\"ADD MCAST IFL LIST\""}).empty();
	})) << st;
	const size_t list_at = st.find("\"ADD MCAST IFL LIST\"");
	for (long m : {m0, m1}) {
		auto v = lines_with(st, {"\"IFL add\"", "index=" + std::to_string(m) + " "});
		ASSERT_EQ(v.size(), 1u) << m << "\n" << st;
		EXPECT_LT(st.find(v[0]), list_at) << m << "\n" << st;
	}
}

} // namespace
