// A daemon's unicast next hop to a neighbour on a port's subnet, on the
// board's kernel: while the neighbour is unresolved the next hop waits for
// it as a held kind, and the daemon's delete by index (the kind it reads
// back) is taken as the delete of its unicast next hop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"

namespace {

program_run rtsock(const kernel_session &k, std::vector<std::string> args)
{
	args.insert(args.begin(), {"--socket", k.sock});
	return run_program(std::string(BUILD_DIR) + "/tools/rtsock", args, -1, 0, 30000);
}

std::string field(const std::string &json, const std::string &key)
{
	size_t at = json.find("\"" + key + "\":");
	return at == std::string::npos ? "" : std::to_string(atoi(json.c_str() + at + key.size() + 3));
}

struct gateway_case {
	const char *family, *address, *gateway;
};

TEST(PortGatewayNexthop, TheDaemonsDeleteByIndexIsTaken)
{
	kernel_session k;
	const gateway_case cases[] = {
		{"inet", "192.0.2.1/24", "192.0.2.10"},
		{"inet6", "2001:db8::1/64", "2001:db8::10"},
	};
	ASSERT_EQ(rtsock(k, {"device", "add", "ge-0/0/1", "lladdr", "02:00:00:00:03:01"}).status, 0);
	ASSERT_EQ(rtsock(k, {"unit", "add", "ge-0/0/1", "0"}).status, 0);
	std::string ifl = field(rtsock(k, {"-j", "unit", "get", "ge-0/0/1", "0"}).out, "index");
	ASSERT_NE(ifl, "");
	for (const gateway_case &c : cases) {
		SCOPED_TRACE(c.family);
		ASSERT_EQ(rtsock(k, {"family", "add", "ge-0/0/1", "0", c.family}).status, 0);
		ASSERT_EQ(rtsock(k, {"address", "add", "ge-0/0/1", "0", c.family, c.address}).status, 0);
		program_run r = rtsock(k, {"-j", "nexthop", "add-and-get", "type", "unicast", "family", c.family, "ifl", ifl,
					      "gateway", c.gateway});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		std::string index = field(r.out, "index");
		ASSERT_NE(index, "");
		program_run d = rtsock(k, {"nexthop", "delete", "index", index});
		EXPECT_EQ(d.status, 0) << d.err;
		// the daemon's hold is gone: a second delete finds none of its own
		EXPECT_NE(rtsock(k, {"nexthop", "delete", "index", index, "type", "unicast"}).status, 0);
	}
}

} // namespace
