// Pseudo-service devices on the board's kernel, driven with
// build/tools/rtsock: the transport unit (unit 0, a cross-connect family
// over cookies of its own) and the Ethernet service units beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_tool_test.h"

namespace ps_tool_test {

using namespace rtsock_tool;

class PsTool : public kernel_tool_test {
protected:
	void SetUp() override { ok({ "device", "add", "ps0", "lladdr", "00:00:5e:00:53:30", "porttype", "13", "fpc", "255", "link", "up" }); }
	std::string fam(int unit, const std::string &af)
	{
		return tool({ "family", "get", "ps0", std::to_string(unit), af }).out;
	}
	long fam_mtu(int unit, const std::string &af) { return strtol(word_after(fam(unit, af), "mtu").c_str(), nullptr, 10); }
	void TearDown() override
	{
		if (HasFailure())
			fprintf(stderr, "%s", k.console().c_str());
	}
	std::string unit(int n) { return tool({ "unit", "get", "ps0", std::to_string(n) }).out; }
};

// A transport unit asked with MTU 0 takes 1514 and its cross-connect
// family that MTU (the unit adds no header of its own); it cookies itself.
TEST_F(PsTool, TheTransportUnitCarriesTheCircuit)
{
	ok({ "unit", "add", "ps0", "0", "encaps", "39", "unit-params", "0" });
	ok({ "family", "add", "ps0", "0", "40" });
	EXPECT_EQ(fam_mtu(0, "40"), 1514);
	// its reply carries its cookie index, one for both directions (what a
	// backup takes for its own)
	const std::string objs = word_after(unit(0), "objs");
	const size_t enc = objs.find("4:0:"), dec = objs.find("4:1:");
	ASSERT_TRUE(enc == 0 && dec != std::string::npos) << objs;
	const std::string index = objs.substr(4, objs.find(',') - 4);
	EXPECT_NE(index, "0") << objs;
	EXPECT_EQ(objs.substr(dec + 4), index) << objs;
	// a service unit beside it
	ok({ "unit", "add", "ps0", "1", "encaps", "14" });
	EXPECT_NE(unit(1), "");

	struct refusal {
		std::vector<std::string> req;
		const char *error;
	} cases[] = {
		{ { "family", "add", "ps0", "0", "40" }, "File exists" },   // the interface layer's answer
		{ { "unit", "delete", "ps0", "0" }, "Device busy" },        // a family is still on it
	};
	for (const refusal &c : cases) {
		tool_run r = tool(c.req);
		EXPECT_NE(r.status, 0) << c.req[0] << " " << c.req[1];
		EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
	}
	EXPECT_NE(unit(0), "");

	// a change or delete naming the other kind's encapsulation is still
	// the unit's own kind's
	ok({ "unit", "change", "ps0", "0", "encaps", "14", "unit-params", "1600" });
	ok({ "unit", "change", "ps0", "1", "encaps", "39" });
	EXPECT_NE(unit(0), "");
	EXPECT_NE(unit(1), "");
	EXPECT_EQ(fam_mtu(0, "40"), 1514);
	ok({ "unit", "delete", "ps0", "1", "encaps", "39" });
	EXPECT_EQ(unit(1), "");

	// IPv4 on the transport unit is not for it: no family, no error
	ok({ "family", "add", "ps0", "0", "inet" });
	EXPECT_EQ(fam(0, "inet"), "");

	ok({ "family", "delete", "ps0", "0", "40" });
	ok({ "unit", "delete", "ps0", "0" });
	EXPECT_EQ(unit(0), "");
	ok({ "unit", "add", "ps0", "0", "encaps", "27", "unit-params", "1600" });
	ok({ "family", "add", "ps0", "0", "40" });
	EXPECT_EQ(fam_mtu(0, "40"), 1600);
}

// Unit 0 without link information is a transport unit and needs it.
TEST_F(PsTool, UnitZeroWithoutLinkInformationIsRefused)
{
	tool_run r = tool({ "unit", "add", "ps0", "0" });
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
	EXPECT_EQ(unit(0), "");
}

// Service units are Ethernet units beside the transport unit, untagged or
// tagged, any unit number; their IPv4 and IPv6 families are Ethernet's,
// a cross-connect family is not theirs.
TEST_F(PsTool, ServiceUnitsTakeTheirFamiliesBesideTheTransportUnit)
{
	ok({ "unit", "add", "ps0", "0", "encaps", "39" });
	ok({ "family", "add", "ps0", "0", "40" });
	ok({ "unit", "add", "ps0", "5" });                    // no encapsulation: a service unit
	ok({ "unit", "add", "ps0", "6", "vlan", "100" });
	ok({ "family", "add", "ps0", "5", "inet" });
	ok({ "family", "add", "ps0", "6", "inet6" });
	ok({ "address", "add", "ps0", "5", "inet", "192.0.2.1/24" });
	EXPECT_NE(fam(5, "inet"), "");
	EXPECT_NE(fam(6, "inet6"), "");
	ok({ "family", "add", "ps0", "6", "40" });
	EXPECT_EQ(fam(6, "40"), "");
	// a second untagged service unit is one too many
	EXPECT_NE(tool({ "unit", "add", "ps0", "7" }).status, 0);
	ok({ "address", "delete", "ps0", "5", "inet", "192.0.2.1/24" });
	ok({ "family", "delete", "ps0", "5", "inet" });
	ok({ "family", "delete", "ps0", "6", "inet6" });
	ok({ "unit", "delete", "ps0", "5" });
	ok({ "unit", "delete", "ps0", "6" });
}

} // namespace ps_tool_test
