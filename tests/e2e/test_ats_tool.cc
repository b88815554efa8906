// Aggregated tunnel-services bundles ("ats") on the board's kernel, driven
// with build/tools/rtsock: IPv4, IPv6 and MPLS families on unit 0 only, each
// with one discarding next hop the kernel makes with the family, and the
// families such a bundle refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_tool_test.h"

namespace ats_tool_test {

using namespace rtsock_tool;

class AtsTool : public kernel_tool_test {
protected:
	void SetUp() override
	{
		ok({ "device", "add", "ats0", "porttype", "187", "fpc", "255", "lladdr", "00:00:5e:00:53:20" });
		ok({ "unit", "add", "ats0", "0" });
		ok({ "unit", "add", "ats0", "1", "vlan", "10" });
	}
	std::string fam(int unit, const std::string &af)
	{
		return tool({ "family", "get", "ats0", std::to_string(unit), af }).out;
	}
	long fam_mtu(int unit, const std::string &af) { return strtol(word_after(fam(unit, af), "mtu").c_str(), nullptr, 10); }
	// The next hops of a unit, one show line each.
	std::vector<std::string> unit_nexthops(const std::string &ifl)
	{
		std::vector<std::string> lines;
		std::string s = tool({ "show", "nexthop" }).out;
		for (size_t at = 0; at < s.size();) {
			size_t end = s.find('\n', at);
			std::string line = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
			if (word_after(line, "ifl") == ifl)
				lines.push_back(line);
			at = end == std::string::npos ? s.size() : end + 1;
		}
		return lines;
	}
};

TEST_F(AtsTool, FamiliesLiveOnUnitZeroWithTheirOneNextHop)
{
	ok({ "family", "add", "ats0", "0", "inet" });
	ok({ "family", "add", "ats0", "0", "inet6", "mtu", "1400" });
	ok({ "family", "add", "ats0", "0", "mpls" });
	// the device's MTU when none is asked for
	EXPECT_EQ(fam_mtu(0, "inet"), 1514);
	EXPECT_EQ(fam_mtu(0, "inet6"), 1400);
	EXPECT_EQ(fam_mtu(0, "mpls"), 1514);
	const std::string ifl = word_after(tool({ "unit", "get", "ats0", "0" }).out, "index");
	ASSERT_NE(ifl, "");
	std::vector<std::string> nhs = unit_nexthops(ifl);
	ASSERT_EQ(nhs.size(), 3u) << tool({ "show", "nexthop" }).out;
	EXPECT_EQ(word_after(nhs[0], "family") + " " + word_after(nhs[1], "family") + " " + word_after(nhs[2], "family"),
	    "inet inet6 mpls");
	for (const std::string &l : nhs) {
		EXPECT_EQ(word_after(l, "nh-type"), "unicast") << l;
		EXPECT_EQ(word_after(l, "kflags"), "0x8") << l;
	}

	// a change: 0 takes the device's MTU, below 64 or above the device's
	// is refused and leaves the family as it was
	ok({ "family", "change", "ats0", "0", "inet6", "mtu", "0" });
	EXPECT_EQ(fam_mtu(0, "inet6"), 1514);
	for (const char *bad : { "63", "1515" }) {
		tool_run r = tool({ "family", "change", "ats0", "0", "inet", "mtu", bad });
		EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << bad << ": " << r.err;
	}
	EXPECT_EQ(fam_mtu(0, "inet"), 1514);

	// the families' next hops go with them
	ok({ "family", "delete", "ats0", "0", "inet" });
	ok({ "family", "delete", "ats0", "0", "inet6" });
	ok({ "family", "delete", "ats0", "0", "mpls" });
	EXPECT_TRUE(unit_nexthops(ifl).empty()) << tool({ "show", "nexthop" }).out;
	ok({ "family", "add", "ats0", "0", "inet" });
	EXPECT_EQ(unit_nexthops(ifl).size(), 1u);
}

TEST_F(AtsTool, RefusedFamilies)
{
	struct refusal {
		int unit;
		std::vector<std::string> req;
		const char *error;
	} cases[] = {
		{ 1, { "inet" }, "Operation not supported" },
		{ 1, { "inet6" }, "Operation not supported" },
		{ 1, { "mpls" }, "Operation not supported" },
		{ 0, { "mpls", "mtu", "63" }, "Invalid argument" },
		{ 0, { "inet", "mtu", "63" }, "Invalid argument" },
		{ 0, { "40" }, "Protocol family not supported" },
		{ 0, { "vpls" }, "Protocol family not supported" },
		{ 0, { "iso" }, "Protocol family not supported" },
	};
	for (const refusal &c : cases) {
		std::vector<std::string> a = { "family", "add", "ats0", std::to_string(c.unit) };
		a.insert(a.end(), c.req.begin(), c.req.end());
		tool_run r = tool(a);
		EXPECT_NE(r.status, 0) << c.unit << " " << c.req[0];
		EXPECT_NE(r.err.find(c.error), std::string::npos) << c.unit << " " << c.req[0] << ": " << r.err;
		EXPECT_EQ(fam(c.unit, c.req[0]), "") << c.unit << " " << c.req[0];
	}
	// a plain aggregated-Ethernet bundle still takes its families anywhere
	ok({ "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:21" });
	ok({ "unit", "add", "ae0", "1", "vlan", "10" });
	ok({ "family", "add", "ae0", "1", "inet" });
}

// An ats bundle takes its device items and changes nothing by them: the
// multichassis items a plain bundle keeps (and refuses when malformed)
// leave it as it was; the LACP options are still its own.
TEST_F(AtsTool, DeviceItemsAreAcceptedAndIgnored)
{
	const std::string options = std::string("280:00000000") + "0201" + "01" + "02" + std::string(24, '0');
	for (const char *dev : { "ats0", "ae0" }) {
		if (std::string(dev) == "ae0")
			ok({ "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:21" });
		tool_run r = tool({ "device", "change", dev, "tlv", options });
		EXPECT_EQ(r.status, 0) << dev << ": " << r.err;
		r = tool({ "device", "change", dev, "tlv", "283:0301" });
		EXPECT_EQ(r.status == 0, std::string(dev) == "ats0") << dev << ": " << r.err;
		const std::string out = tool({ "device", "get", dev }).out;
		EXPECT_EQ(word_after(out, "mc-ae-id"), std::string(dev) == "ats0" ? "" : "258") << out;
	}
}

} // namespace ats_tool_test
