// A next hop reaches a routing-socket reader only after what it needs: an
// interface-list next hop that lists a bundle unit waits for the member
// links that joined the bundle after it was made (their devices, units
// and member families), though the chain holds the next hop first; a next
// hop on a VLAN unit waits for that unit's VLAN; a next hop that names a
// firewall filter waits for the filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/dfw_image_file.h"
#include "tests/e2e/rtsock_tool_test.h"
#include "tools/dfwasm/dfw_asm.h"

namespace nh_depend_order {

using rtsock_tool::background;
using rtsock_tool::tool_run;

class NhDependOrder : public rtsock_tool_test {
protected:
	void must(const std::vector<std::string> &words)
	{
		tool_run r = tool(words);
		ASSERT_EQ(r.status, 0) << words[0] << " " << words[1] << ": " << r.err;
	}
	std::vector<std::string> with_socket(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return args;
	}
	// A unit's index as "unit get" reports it; empty when it has none.
	std::string unit_index(const std::string &dev, const std::string &unit)
	{
		tool_run u = tool({ "unit", "get", dev, unit });
		EXPECT_EQ(u.status, 0) << u.err;
		const size_t at = u.out.find(" index ");
		EXPECT_NE(at, std::string::npos) << u.out;
		return u.status == 0 && at != std::string::npos ? std::to_string(std::stoul(u.out.substr(at + 7))) : "";
	}
};

TEST_F(NhDependOrder, AnInterfaceListWaitsForTheMembersOfItsBundle)
{
	must({ "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10" });
	must({ "unit", "add", "ae0", "0" });
	must({ "family", "add", "ae0", "0", "inet" });
	const std::string ae = unit_index("ae0", "0");
	ASSERT_FALSE(ae.empty());
	tool_run nh = tool({ "nexthop", "add-and-get", "type", "iflist", "family", "inet", "ifls", ae, "uflags", "0x200000" });
	ASSERT_EQ(nh.status, 0) << nh.err;
	const size_t ix = nh.out.find("index ");
	ASSERT_NE(ix, std::string::npos) << nh.out;
	const std::string nh_line = "add nexthop index " + std::to_string(std::stoul(nh.out.substr(ix + 6))) + " ";
	// The member links join after the next hop.
	for (const char *dev : { "ge-0/0/4", "ge-0/0/5" }) {
		must({ "device", "add", dev, "lladdr", "00:00:5e:00:53:04", "link", "up" });
		must({ "unit", "add", dev, "0" });
		must({ "family", "add", dev, "0", "45", "bundle", "ae0.0" });
	}

	background mon(with_socket({ "monitor", "-c", "1000" }));
	ASSERT_TRUE(mon.saw(nh_line, 30000)) << rtsock_tool::slurp(mon.out);
	tool_run m = mon.finish(3000);
	const std::vector<std::string> l = rtsock_tool::out_lines(m.out);
	const size_t n = rtsock_tool::first_line_at(l, nh_line);
	ASSERT_NE(n, std::string::npos) << m.out;
	for (const char *text : { "add device ge-0/0/4 ", "add unit ge-0/0/4.0 ", "add family ge-0/0/4.0 45 ",
		 "add device ge-0/0/5 ", "add unit ge-0/0/5.0 ", "add family ge-0/0/5.0 45 ", "add family ae0.0 inet " }) {
		const size_t i = rtsock_tool::first_line_at(l, text);
		ASSERT_NE(i, std::string::npos) << text << "\n" << m.out;
		EXPECT_LT(i, n) << text << "\n" << m.out;
	}
}

// The VLAN changes after the next hop on its layer-3 unit was made, so the
// chain holds the next hop first; a reader still gets the VLAN first.
TEST_F(NhDependOrder, ANextHopOnAVlanUnitWaitsForItsVlan)
{
	must({ "device", "add", "vlan", "lladdr", "00:00:5e:00:53:41" });
	must({ "unit", "add", "vlan", "100" });
	must({ "family", "add", "vlan", "100", "inet" });
	const std::string unit = unit_index("vlan", "100");
	ASSERT_FALSE(unit.empty());
	tool_run v = tool({ "vlan", "add-and-get", "v100", "tag", "100", "flags", "0x10", "l3-ifl", unit });
	ASSERT_EQ(v.status, 0) << v.err;
	const size_t vi = v.out.find(" index ");
	ASSERT_NE(vi, std::string::npos) << v.out;
	const std::string vidx = std::to_string(std::stoul(v.out.substr(vi + 7)));
	// The address gives the unit next hops of its own (the subnet's).
	must({ "address", "add", "vlan", "100", "inet", "192.0.2.2/24" });
	must({ "vlan", "change", "index", vidx, "tag", "101", "flags", "0x10", "l3-ifl", unit });

	background mon(with_socket({ "monitor", "-c", "1000" }));
	const std::string nh_line = " nh-type resolve family inet ifl " + unit + " ";
	ASSERT_TRUE(mon.saw(nh_line, 30000)) << rtsock_tool::slurp(mon.out);
	tool_run m = mon.finish(3000);
	const std::vector<std::string> l = rtsock_tool::out_lines(m.out);
	size_t n = std::string::npos;
	for (size_t i = 0; i < l.size() && n == std::string::npos; i++)
		if (l[i].rfind("add nexthop index ", 0) == 0 && l[i].find(nh_line) != std::string::npos)
			n = i;
	ASSERT_NE(n, std::string::npos) << m.out;
	const size_t i = rtsock_tool::first_line_at(l, "add vlan v100 index " + vidx + " tag 101 ");
	ASSERT_NE(i, std::string::npos) << m.out;
	EXPECT_LT(i, n) << m.out;
}

// The filter is loaded after the next hop that names it, so the chain
// holds the next hop first; a reader still gets the filter first, and the
// next hop reports the filter it names.
TEST_F(NhDependOrder, ANextHopWaitsForTheFilterItNames)
{
	must({ "device", "add", "ge-0/0/6", "lladdr", "00:00:5e:00:53:06", "link", "up" });
	must({ "unit", "add", "ge-0/0/6", "0" });
	must({ "family", "add", "ge-0/0/6", "0", "inet" });
	const std::string unit = unit_index("ge-0/0/6", "0");
	ASSERT_FALSE(unit.empty());
	tool_run nh = tool({ "nexthop", "add-and-get", "type", "iflist", "family", "inet", "ifls", unit, "uflags",
		"0x200000", "filter", "21" });
	ASSERT_EQ(nh.status, 0) << nh.err;
	EXPECT_NE(nh.out.find(" filter 21"), std::string::npos) << nh.out;
	const size_t ix = nh.out.find("index ");
	ASSERT_NE(ix, std::string::npos) << nh.out;
	const std::string index = std::to_string(std::stoul(nh.out.substr(ix + 6)));
	const std::string nh_line = "add nexthop index " + index + " ";

	dfwasm::program prog;
	dfwasm::init(&prog, DPH_PROTO_INET, 0, "ff21");
	prog.target = 1;
	ASSERT_TRUE(dfwasm::fill_to(&prog, 1200, 21));
	const std::string path = dfwfile::write_bytes(dfwfile::image_bytes(prog), dir + "/ff21.img");
	ASSERT_FALSE(path.empty());
	must({ "filter", "load", "index", "21", "image", path });

	background mon(with_socket({ "monitor", "--filters", "-c", "1000" }));
	ASSERT_TRUE(mon.saw(nh_line, 30000)) << rtsock_tool::slurp(mon.out);
	tool_run m = mon.finish(3000);
	const std::vector<std::string> l = rtsock_tool::out_lines(m.out);
	const size_t n = rtsock_tool::first_line_at(l, nh_line);
	const size_t f = rtsock_tool::first_line_at(l, "add filter index 21 ");
	ASSERT_NE(n, std::string::npos) << m.out;
	ASSERT_NE(f, std::string::npos) << m.out;
	EXPECT_LT(f, n) << m.out;
}

} // namespace nh_depend_order
