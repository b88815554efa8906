// The engine, line-card and rtg pseudo devices on build/kernel: a
// daemon's device, unit and family requests make them; the simulated
// engines hear the devices, and the line-card and rtg ones' MAC-filter
// message; refused adds and families get their errno and log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"

namespace pseudo_devices_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

struct PseudoDevicesFesim : ::testing::Test, wired_kernel {
	PseudoDevicesFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }

	int rtsock(const std::string &line, std::string *out = nullptr) { return rtsock_line(line, out); }
	std::vector<std::string> recs(int engine, const std::vector<std::string> &pieces)
	{
		return dump_records(engine_part(fe.state(), engine), pieces);
	}
	std::string index_of(const std::string &what)
	{
		std::string out;
		return rtsock(what, &out) == 0 ? tool_word(out, "index") : "";
	}
	bool heard(const std::vector<std::string> &pieces)
	{
		return until_ms(15000, [&] { return !recs(0, pieces).empty() || !recs(1, pieces).empty(); });
	}
};

// An engine's "pfe" device with inet and inet6 on its unit, and a "pfh"
// one: the engines hear both; an iso family is refused; the families and
// the device go again.
TEST_F(PseudoDevicesFesim, EnginePseudoDevicesAndTheirFamilies)
{
	ASSERT_EQ(engines_online(2), "");
	std::string out;
	ASSERT_EQ(rtsock("device add pfe-1/0/0 fpc 1 pic 0 porttype 144", &out), 0) << out;
	ASSERT_EQ(rtsock("device add pfh-1/0/0 fpc 1 pic 0 porttype 143", &out), 0) << out;
	const std::string pfe = index_of("device get pfe-1/0/0"), pfh = index_of("device get pfh-1/0/0");
	ASSERT_NE(pfe, "");
	ASSERT_NE(pfh, "");
	EXPECT_TRUE(heard({ "\"IFD add\"", " index=" + pfe + " " })) << fe.state();
	EXPECT_TRUE(heard({ "\"IFD add\"", " index=" + pfh + " " })) << fe.state();
	ASSERT_EQ(rtsock("unit add pfe-1/0/0 0", &out), 0) << out;
	ASSERT_EQ(rtsock("family add pfe-1/0/0 0 inet", &out), 0) << out;
	ASSERT_EQ(rtsock("family add pfe-1/0/0 0 inet6", &out), 0) << out;
	EXPECT_NE(rtsock("family add pfe-1/0/0 0 iso", &out), 0);
	EXPECT_NE(out.find("EPROTONOSUPPORT"), std::string::npos) << out;
	EXPECT_EQ(rtsock("family delete pfe-1/0/0 0 inet6", &out), 0) << out;
	EXPECT_EQ(rtsock("family delete pfe-1/0/0 0 inet", &out), 0) << out;
	EXPECT_EQ(rtsock("unit delete pfe-1/0/0 0", &out), 0) << out;
	EXPECT_EQ(rtsock("device delete pfe-1/0/0", &out), 0) << out;
	EXPECT_TRUE(until_ms(15000, [&] { return index_of("device get pfe-1/0/0").empty(); }));
}

// Two engine pseudo devices a daemon gives the same engine: the second
// one's families must not take the kernel down.
TEST_F(PseudoDevicesFesim, TwoDevicesOfOneEngine)
{
	ASSERT_EQ(engines_online(2), "");
	std::string out;
	for (const char *d : {"pfe-1/0/0", "pfe-2/0/0"}) {
		ASSERT_EQ(rtsock(std::string("device add ") + d + " fpc " + (d[4] == '1' ? "1" : "2") + " pic 0 porttype 144", &out), 0) << out;
		ASSERT_EQ(rtsock(std::string("unit add ") + d + " 0", &out), 0) << out;
		EXPECT_EQ(rtsock(std::string("family add ") + d + " 0 inet", &out), 0) << out;
		EXPECT_EQ(rtsock(std::string("family add ") + d + " 0 inet6", &out), 0) << out;
	}
	EXPECT_NE(index_of("device get pfe-1/0/0"), "") << k.console();
	EXPECT_NE(index_of("device get pfe-2/0/0"), "");
	EXPECT_TRUE(until_ms(5000, [&] { return k.console().find("not inserted") != std::string::npos; })) << k.console();
	// the second device's families go without taking the first's entry
	EXPECT_EQ(rtsock("family delete pfe-2/0/0 0 inet", &out), 0) << out;
	EXPECT_EQ(rtsock("family delete pfe-2/0/0 0 inet6", &out), 0) << out;
	EXPECT_EQ(rtsock("family delete pfe-1/0/0 0 inet", &out), 0) << out;
	EXPECT_NE(index_of("device get pfe-1/0/0"), "") << k.console();
}

// A line card and an rtg device: each comes with its default unit (the
// line card's with its VPLS family in the default switch), and the
// engines hear the device's MAC-filter message (no filter). Without the
// default switch the line card's family, and so its add, fail.
TEST_F(PseudoDevicesFesim, LineCardAndRtgDevices)
{
	ASSERT_EQ(engines_online(2), "");
	std::string out;
	ASSERT_EQ(rtsock("card add index 1 type 0 state 1"), 0);
	EXPECT_NE(rtsock("device add lc-0/1/0 fpc 0 pic 1 porttype 87", &out), 0);
	EXPECT_NE(out.find("ENOENT"), std::string::npos) << out;
	EXPECT_EQ(index_of("device get lc-0/1/0"), "");
	ASSERT_EQ(rtsock("table add default-switch af 50 id 1", &out), 0) << out;
	ASSERT_EQ(rtsock("device add lc-0/1/0 fpc 0 pic 1 porttype 87", &out), 0) << out;
	ASSERT_EQ(rtsock("device add rtg0 fpc 255 pic 0 porttype 184", &out), 0) << out;
	const std::string lc = index_of("device get lc-0/1/0"), rtg = index_of("device get rtg0");
	ASSERT_NE(lc, "");
	ASSERT_NE(rtg, "");
	EXPECT_NE(index_of("unit get lc-0/1/0 32769"), "");
	EXPECT_NE(index_of("unit get rtg0 16383"), "");
	EXPECT_TRUE(heard({ "\"MAC filter\"", " index=" + lc + " " })) << fe.state();
	EXPECT_TRUE(heard({ "\"MAC filter\"", " index=" + rtg + " " })) << fe.state();
	// Only the VPLS family lives on these units.
	EXPECT_NE(rtsock("family add rtg0 16383 inet", &out), 0);
	EXPECT_NE(out.find("EPROTONOSUPPORT"), std::string::npos) << out;
}

// Adds the drivers refuse, each with its errno and line.
TEST_F(PseudoDevicesFesim, RefusedAdds)
{
	struct refusal {
		const char *line, *name, *log;
	} cases[] = {
		{ "device add pfe-1/9/0 fpc 1 pic 9 porttype 144", "pfe-1/9/0", "if_pfe_fpc: Add attempted with bad pic 9/n" },
		{ "device add rtg3 fpc 0 pic 0 porttype 184", "rtg3", "if_pfe_rtg_ifd_add: Bad nic 0" },
		{ "device add rtg3 fpc 255 pic 4 porttype 184", "rtg3", "if_pfe_rtg_ifd_add: Bad pic 4" },
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.line);
		std::string out;
		EXPECT_NE(rtsock(c.line, &out), 0);
		EXPECT_NE(out.find("EINVAL"), std::string::npos) << out;
		EXPECT_TRUE(until_ms(5000, [&] { return k.console().find(c.log) != std::string::npos; })) << k.console();
		EXPECT_EQ(index_of(std::string("device get ") + c.name), "");
	}
}

} // namespace pseudo_devices_fesim_test
