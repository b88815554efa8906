// Port-mirroring analyzers that a daemon makes with build/tools/rtsock on
// build/kernel-ktestdom, downloaded to two simulated forwarding engines:
// the add names the engines' interface list of its ingress units and
// carries its values and VLAN lists, a change sends the analyzer again
// with the new list, and the delete names the index alone.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct AnalyzerFesim : nhfesim::NhFesim {
	// Every engine's lines of the record kind, once each has n of them.
	std::vector<std::string> at_engine(int e, const std::string &name, size_t n)
	{
		std::vector<std::string> v;
		until_ms(15000, [&] { return (v = lines_with(engine_part(fe.state(), e), {"\"" + name + "\""})).size() >= n; });
		return v;
	}
	static std::string field(const std::string &line, const std::string &key)
	{
		size_t at = line.find(" " + key + "=");
		if (at == std::string::npos)
			return "";
		size_t from = at + key.size() + 2, to = line.find(' ', from);
		return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
	}
};

TEST_F(AnalyzerFesim, AddChangeDeleteReachEveryEngine)
{
	const std::string a = std::to_string(ifl), b = std::to_string(port_ifl);
	std::string out;
	ASSERT_EQ(rtsock({"analyzer", "add-and-get", "span", "ingress", a + "," + b, "vlans1", "10,11", "vlans2", "20",
			  "value16", "7", "value8", "3", "value120", "99", "flags", "0x6"},
		      &out),
	    0)
	    << out;
	const long idx = record_field(" " + out.substr(out.find("index ")).replace(5, 1, "="), "index");
	ASSERT_GT(idx, 0) << out;
	const long list = std::stol(out.substr(out.find(" ingress-list ") + 14));
	ASSERT_GT(list, 0) << out;
	for (int e = 0; e < 2; e++) {
		auto l = at_engine(e, "analyzer add", 1);
		ASSERT_EQ(l.size(), 1u) << engine_part(fe.state(), e);
		EXPECT_EQ(record_field(l[0], "index"), idx) << l[0];
		EXPECT_EQ(record_field(l[0], "ingress"), list) << l[0];
		EXPECT_EQ(record_field(l[0], "egress"), 0) << l[0];
		EXPECT_EQ(record_field(l[0], "value16"), 7) << l[0];
		EXPECT_EQ(record_field(l[0], "value8"), 3) << l[0];
		EXPECT_EQ(record_field(l[0], "value120"), 99) << l[0];
		EXPECT_EQ(field(l[0], "flags"), "0x6") << l[0];
		EXPECT_EQ(field(l[0], "list1"), "10,11") << l[0];
		EXPECT_EQ(field(l[0], "list2"), "20") << l[0];
	}
	// A change of the ingress list: the engines hear of the new list.
	ASSERT_EQ(rtsock({"analyzer", "change-and-get", "index", std::to_string(idx), "mask", "0x4", "ingress", b}, &out),
	    0)
	    << out;
	const long list2 = std::stol(out.substr(out.find(" ingress-list ") + 14));
	EXPECT_NE(list2, list) << out;
	for (int e = 0; e < 2; e++) {
		auto l = at_engine(e, "analyzer change", 1);
		ASSERT_EQ(l.size(), 1u) << engine_part(fe.state(), e);
		EXPECT_EQ(record_field(l[0], "ingress"), list2) << l[0];
		EXPECT_EQ(field(l[0], "list1"), "10,11") << l[0];
	}
	ASSERT_EQ(rtsock({"analyzer", "delete", "index", std::to_string(idx)}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		auto l = at_engine(e, "analyzer delete", 1);
		ASSERT_EQ(l.size(), 1u) << engine_part(fe.state(), e);
		EXPECT_EQ(record_field(l[0], "index"), idx) << l[0];
	}
	EXPECT_NE(rtsock({"analyzer", "get", "index", std::to_string(idx)}, &out), 0) << out;
}

} // namespace
