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

const gateway_case cases[] = {
	{"inet", "192.0.2.1/24", "192.0.2.10"},
	{"inet6", "2001:db8::1/64", "2001:db8::10"},
};

// A port with unit 0: the unit's index, empty when it could not be made.
std::string port_unit(const kernel_session &k)
{
	if (rtsock(k, {"device", "add", "ge-0/0/1", "lladdr", "02:00:00:00:03:01"}).status != 0 ||
	    rtsock(k, {"unit", "add", "ge-0/0/1", "0"}).status != 0)
		return "";
	return field(rtsock(k, {"-j", "unit", "get", "ge-0/0/1", "0"}).out, "index");
}

// The unit's family and address of a case, and a daemon's next hop to
// the case's gateway: its index, empty on a failure.
std::string gateway_nexthop(const kernel_session &k, const std::string &ifl, const gateway_case &c)
{
	if (rtsock(k, {"family", "add", "ge-0/0/1", "0", c.family}).status != 0 ||
	    rtsock(k, {"address", "add", "ge-0/0/1", "0", c.family, c.address}).status != 0)
		return "";
	program_run r = rtsock(k, {"-j", "nexthop", "add-and-get", "type", "unicast", "family", c.family, "ifl", ifl,
				      "gateway", c.gateway});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	return field(r.out, "index");
}

// The daemon deletes while the next hop waits for its neighbour, or
// after its address and family went while it held it (the kernel then
// left a detached discard); either way its delete by index is taken, and
// once the family is gone nothing else holds the next hop.
TEST(PortGatewayNexthop, TheDaemonsDeleteByIndexIsTaken)
{
	kernel_session k;
	std::string ifl = port_unit(k);
	ASSERT_NE(ifl, "");
	for (const gateway_case &c : cases) {
		for (bool family_first : {false, true}) {
			SCOPED_TRACE(std::string(c.family) + (family_first ? ", family gone first" : ""));
			std::string index = gateway_nexthop(k, ifl, c);
			ASSERT_NE(index, "");
			auto family_goes = [&] {
				EXPECT_EQ(rtsock(k, {"address", "delete", "ge-0/0/1", "0", c.family, c.address}).status, 0);
				EXPECT_EQ(rtsock(k, {"family", "delete", "ge-0/0/1", "0", c.family}).status, 0);
			};
			if (family_first)
				family_goes();
			program_run d = rtsock(k, {"nexthop", "delete", "index", index});
			EXPECT_EQ(d.status, 0) << d.err;
			// the daemon's hold is gone: a second delete finds none of its own
			EXPECT_NE(rtsock(k, {"nexthop", "delete", "index", index, "type", "unicast"}).status, 0);
			if (!family_first)
				family_goes();
			EXPECT_NE(rtsock(k, {"nexthop", "get", "index", index}).status, 0);
		}
	}
	EXPECT_EQ(k.console().find("outlives its family"), std::string::npos) << tail_of(k.console(), 20);
}

} // namespace
