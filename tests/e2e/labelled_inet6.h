#ifndef _TESTS_E2E_LABELLED_INET6_H_
#define _TESTS_E2E_LABELLED_INET6_H_

// A daemon's labelled IPv6 routes over a point-to-point unit of
// build/kernel with one engine online: the unit's inet6 family (address
// 2001:db8::1 to the peer 2001:db8::2) takes only pops, one label next hop
// per labels and gateway over the family's next hop, which the engine
// receives (a pop's protocol code 1, the unit, the gateway when there is
// one); the family's delete takes them with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"

namespace labelled_inet6_e2e {

using namespace fesime2e;

// The ADD NEXTHOP body of next hop nh at the engine, once it has it.
inline std::string engine_nh(fesim_proc &fe, const std::string &nh)
{
	std::vector<std::string> v;
	until_ms(10000, [&] { return !(v = lines_with(fe.state(), { "\"ADD NEXTHOP\"", "index=" + nh + " " })).empty(); });
	return v.empty() ? "" : hex_field(v[0]);
}

inline void expect_pops(wired_kernel &w, long ifl, const std::string &dev, const std::string &unit)
{
	std::string out;
	auto must = [&](const std::vector<std::string> &cmd) {
		EXPECT_EQ(w.rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
	};
	const std::vector<std::string> addr = { "2001:db8::1/128", "dest", "2001:db8::2/128" };
	must({ "family", "add", dev, unit, "inet6" });
	std::vector<std::string> add = { "address", "add", dev, unit, "inet6" };
	add.insert(add.end(), addr.begin(), addr.end());
	must(add);
	const std::string i = std::to_string(ifl);
	// a push is not a provider edge's, with a gateway or without
	EXPECT_NE(w.rtsock_tool({ "route", "add", "2001:db8:5::/48", "gateway", "2001:db8::2", "ifl", i, "labels", "2:700" },
		      &out),
	    0)
	    << out;
	EXPECT_NE(w.rtsock_tool({ "route", "add", "2001:db8:5::/48", "ifl", i, "labels", "2:700" }, &out), 0) << out;
	const struct {
		std::vector<std::string> add;
		const char *prefix, *gateway;
	} routes[] = {
		{ { "route", "add", "2001:db8:5::/48", "gateway", "2001:db8::2", "ifl", i, "labels", "8" }, "2001:db8:5::/48",
		    "2001:db8::2" },
		{ { "route", "add", "2001:db8:6::/48", "ifl", i, "labels", "9" }, "2001:db8:6::/48", nullptr },
	};
	std::vector<std::string> seen;
	for (const auto &r : routes) {
		must(r.add);
		ASSERT_EQ(w.rtsock_tool({ "route", "get", r.prefix }, &out), 0) << out;
		const std::string nh = tool_word(out, "nexthop");
		ASSERT_NE(nh, "") << out;
		for (const std::string &o : seen)
			EXPECT_NE(o, nh);
		seen.push_back(nh);
		ASSERT_EQ(w.rtsock_tool({ "nexthop", "get", "index", nh }, &out), 0) << out;
		out += " ";
		EXPECT_EQ(tool_word(out, "family"), "inet6") << out;
		EXPECT_EQ(tool_word(out, "ifl"), i) << out;
		EXPECT_EQ(tool_word(out, "gateway"), r.gateway != nullptr ? r.gateway : "") << out;
		const std::string h = engine_nh(w.fe, nh);
		ASSERT_GE(h.size(), 2 * 1204u) << nh << "\n" << slurp(w.fe.log);
		EXPECT_EQ(h.substr(2 * 1190, 4), "0201") << h.substr(2 * 1188, 16);
		EXPECT_EQ(std::stol(h.substr(2 * 40, 8), nullptr, 16), ifl) << h.substr(0, 96);
		EXPECT_EQ(h.substr(2 * 1188, 4), r.gateway != nullptr ? "0080" : "0000");
		if (r.gateway != nullptr) {
			EXPECT_EQ(h.substr(0, 32), "20010db8000000000000000000000002");
		}
	}
	// the same labels to the same gateway share the next hop
	must({ "route", "add", "2001:db8:7::/48", "gateway", "2001:db8::2", "ifl", i, "labels", "8" });
	ASSERT_EQ(w.rtsock_tool({ "route", "get", "2001:db8:7::/48" }, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "nexthop"), seen[0]) << out;
	for (const char *p : { "2001:db8:5::/48", "2001:db8:6::/48", "2001:db8:7::/48" })
		must({ "route", "delete", p });
	std::vector<std::string> del = { "address", "delete", dev, unit, "inet6" };
	del.insert(del.end(), addr.begin(), addr.end());
	must(del);
	must({ "family", "delete", dev, unit, "inet6" });
	for (const std::string &nh : seen)
		EXPECT_NE(w.rtsock_tool({ "nexthop", "get", "index", nh }, &out), 0) << out;
}

} // namespace labelled_inet6_e2e

#endif
