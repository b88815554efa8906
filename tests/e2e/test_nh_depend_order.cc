// A next hop reaches a routing-socket reader only after what it needs: an
// interface-list next hop that lists a bundle unit waits for the member
// links that joined the bundle after it was made (their devices, units
// and member families), though the chain holds the next hop first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/rtsock_tool_test.h"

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
};

TEST_F(NhDependOrder, AnInterfaceListWaitsForTheMembersOfItsBundle)
{
	must({ "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10" });
	must({ "unit", "add", "ae0", "0" });
	must({ "family", "add", "ae0", "0", "inet" });
	tool_run u = tool({ "unit", "get", "ae0", "0" });
	ASSERT_EQ(u.status, 0) << u.err;
	const size_t at = u.out.find(" index ");
	ASSERT_NE(at, std::string::npos) << u.out;
	const std::string ae = std::to_string(std::stoul(u.out.substr(at + 7)));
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

} // namespace nh_depend_order
