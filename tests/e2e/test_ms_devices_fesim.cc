// Monitoring devices of a services card at two simulated
// forwarding engines, on build/kernel: a daemon's device request with its
// location block and options reaches each engine as the device and its
// multiservice IFD ioctls (configuration, service settings, unit), byte
// for byte; the password goes to the engines but to no log, tool output or
// engine dump; the device reply carries the options without it; refused
// adds get their errno and log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/netpfe/ifmedia/if_pfe_ms_wire.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"

namespace ms_devices_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

const std::string SECRET = "s3cr3t-Pw";

struct MsDevicesFesim : ::testing::Test, wired_kernel {
	MsDevicesFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		// A card in FPC 0, PIC slot 1.
		ASSERT_EQ(rtsock("card add index 1 type 0 state 1"), 0);
	}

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
};

std::string hex32(uint32_t v)
{
	char b[9];
	snprintf(b, sizeof(b), "%08x", v);
	return b;
}

// The body of a command as the engines must see it: index, command, then
// the bytes at their places.
std::string body_hex(uint32_t index, uint8_t cmd, const std::vector<std::pair<size_t, std::vector<uint8_t>>> &at)
{
	std::vector<uint8_t> b(IF_MSG_MS_IOCTL_LEN, 0);
	for (int i = 0; i < 4; i++)
		b[i] = (uint8_t)(index >> (24 - 8 * i));
	b[4] = cmd;
	for (const auto &p : at)
		for (size_t i = 0; i < p.second.size(); i++)
			b[p.first + i] = p.second[i];
	return fesim::hex_of(b.data(), b.size());
}

// A monitoring device with its options: each engine hears the device and
// commands 1 (configuration, the password's length and zeros where its
// bytes went) and 3 (service settings), then the unit's command 2 with
// the unit's index; a change that moves the options sends them again. The
// device reply shows the chassis-internal addresses and no password.
TEST_F(MsDevicesFesim, AMonitoringDevicesOptionsReachEachEngine)
{
	ASSERT_EQ(engines_online(2), "");
	std::string out;
	ASSERT_EQ(rtsock("device add mo-0/1/0 fpc 0 pic 1 porttype 38 pic-id 700 ms-opcodes 1=7,2=9,11=4464,6=3,14=5 "
			 "password " + SECRET,
		      &out),
	    0)
	    << out;
	EXPECT_EQ(out.find(SECRET), std::string::npos) << out;
	const std::string dev = index_of("device get mo-0/1/0");
	ASSERT_NE(dev, "");
	ASSERT_EQ(rtsock("unit add mo-0/1/0 0", &out), 0) << out;
	const std::string unit = index_of("unit get mo-0/1/0 0");
	ASSERT_NE(unit, "");
	const uint32_t d = (uint32_t)std::stoul(dev), u = (uint32_t)std::stoul(unit);
	const std::string ioctl = "\"IFD ioctl\"", at = " index=" + dev + " ";
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		ASSERT_TRUE(until_ms(15000, [&] { return !recs(e, { ioctl, at, " ioctl=2 " }).empty(); })) << fe.state();
		const auto cfg = recs(e, { ioctl, at, " ms=1 ", " ioctl=1 " });
		const auto svc = recs(e, { ioctl, at, " ms=1 ", " ioctl=3 " });
		const auto un = recs(e, { ioctl, at, " ms=1 ", " ioctl=2 " });
		ASSERT_EQ(cfg.size(), 1u) << fe.state();
		ASSERT_EQ(svc.size(), 1u) << fe.state();
		ASSERT_EQ(un.size(), 1u) << fe.state();
		// Field 1 7, field 2 9, the MTU's low half, the password's length
		// (its bytes zeroed in the dump), the routing-engine addresses
		// still unset at the add (the device was on no card yet), field 9.
		EXPECT_EQ(record_word(cfg[0], "password_len"), std::to_string(SECRET.size()));
		EXPECT_EQ(record_word(cfg[0], "hex"),
		    body_hex(d, 1, { { 28, { 7, 9, 0xff, 0xff } }, { 36, { 0, 0, 0, (uint8_t)SECRET.size() } },
				       { 192, { 0, 0, 0x11, 0x70 } } }));
		EXPECT_EQ(record_word(svc[0], "hex"), body_hex(d, 3, { { 8, { 3 } }, { 12, { 0, 0, 0, 5 } } }));
		EXPECT_EQ(record_word(un[0], "unit"), unit);
		EXPECT_EQ(record_word(un[0], "hex"), body_hex(d, 2, { { 8, { (uint8_t)(u >> 24), (uint8_t)(u >> 16),
								       (uint8_t)(u >> 8), (uint8_t)u } } }));
		// The commands follow the device's add.
		EXPECT_FALSE(recs(e, { "\"IFD add\"", at }).empty()) << fe.state();
	}
	EXPECT_EQ(fe.state().find(fesim::hex_of(reinterpret_cast<const uint8_t *>(SECRET.data()), SECRET.size())),
	    std::string::npos);

	// A change with the device on its card works the addresses out: FPC
	// 0, PIC 1 gives 0x80000210; the engines hear them with the change.
	ASSERT_EQ(rtsock("device change mo-0/1/0 fpc 0 pic 1 porttype 38 pic-id 700 ms-opcodes 1=8", &out), 0) << out;
	ASSERT_EQ(rtsock("device get mo-0/1/0", &out), 0) << out;
	EXPECT_EQ(tool_word(out, "ms-pic-addr"), "0x80000210") << out;
	EXPECT_EQ(tool_word(out, "ms-scc-addr"), "0x80000001") << out;
	EXPECT_EQ(tool_word(out, "ms-addr19"), "0x80000006") << out;
	EXPECT_EQ(tool_word(out, "ms-unit"), unit) << out;
	EXPECT_EQ(tool_word(out, "password-len"), "0") << out;
	EXPECT_EQ(out.find(SECRET), std::string::npos) << out;
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		ASSERT_TRUE(until_ms(15000, [&] { return recs(e, { ioctl, at, " ioctl=1 ", " f1=8 " }).size() == 1; }))
		    << fe.state();
		const auto cfg = recs(e, { ioctl, at, " ioctl=1 ", " f1=8 " });
		EXPECT_EQ(record_word(cfg[0], "pic_addr"), "0x80000210");
		EXPECT_EQ(record_word(cfg[0], "password_len"), std::to_string(SECRET.size()));
	}
	const std::string console = k.console();
	EXPECT_EQ(console.find(SECRET), std::string::npos);
	// The device's statistics: answered, closed by the engines' peer mask.
	const int st = rtsock("stats device mo-0/1/0", &out);
	EXPECT_TRUE(st == 0) << out;

	// Engines that connect later hear the device as it stands: each
	// command once, the configuration with the addresses and field 1 8.
	fe.stop();
	ASSERT_EQ(engines_online(2), "");
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("late engine " + std::to_string(e));
		ASSERT_TRUE(until_ms(20000, [&] { return !recs(e, { ioctl, at, " ioctl=2 " }).empty(); })) << fe.state();
		const auto cfg = recs(e, { ioctl, at, " ioctl=1 " });
		ASSERT_EQ(cfg.size(), 1u) << fe.state();
		EXPECT_EQ(record_word(cfg[0], "f1"), "8");
		EXPECT_EQ(record_word(cfg[0], "pic_addr"), "0x80000210");
		EXPECT_EQ(recs(e, { ioctl, at, " ioctl=3 " }).size(), 1u) << fe.state();
		EXPECT_EQ(recs(e, { ioctl, at, " ioctl=2 ", " unit=" + unit + " " }).size(), 1u) << fe.state();
	}

	// Units and then the device go.
	ASSERT_EQ(rtsock("unit delete mo-0/1/0 0", &out), 0) << out;
	ASSERT_EQ(rtsock("device delete mo-0/1/0", &out), 0) << out;
	for (int e : { 0, 1 })
		ASSERT_TRUE(until_ms(15000, [&] { return !recs(e, { "\"IFD remove\"", at }).empty(); })) << fe.state();
}

// A monitoring device's statistics at two engines: a read asks both for
// their fabric and queue counters and answers with their sums (TLV 6, the
// eleven fabric counters; TLV 110, the four queues), the baselines as they
// stood at the last clear (TLVs 7 and 111, zero before any clear) and the
// engines' peer mask (TLV 5). A clear makes the counters of that moment
// the baselines.
TEST_F(MsDevicesFesim, StatisticsAreBothEnginesCountersWithTheirBaselines)
{
	ASSERT_EQ(engines_online(2), "");
	std::string out;
	ASSERT_EQ(rtsock("device add mo-0/1/0 fpc 0 pic 1 porttype 38 pic-id 700 queues 4 ms-opcodes 1=7", &out), 0)
	    << out;
	const std::string dev = index_of("device get mo-0/1/0");
	ASSERT_NE(dev, "");
	const std::string at = " index=" + dev + " ";
	for (int e : { 0, 1 })
		ASSERT_TRUE(until_ms(15000, [&] { return !recs(e, { "\"IFD add\"", at }).empty(); })) << fe.state();
	auto list = [](const std::string &t) {
		std::vector<uint64_t> v;
		for (size_t i = 0; i < t.size();) {
			size_t j = t.find_first_of(",/", i);
			v.push_back(std::stoull(t.substr(i, j == std::string::npos ? std::string::npos : j - i)));
			i = j == std::string::npos ? t.size() : j + 1;
		}
		return v;
	};
	ASSERT_TRUE(until_ms(15000, [&] {
		return rtsock("stats device mo-0/1/0", &out) == 0 && tool_word(out, "tlvs") == "6:96,7:96,110:1012,111:1012,5:12";
	})) << out << fe.state();
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		EXPECT_FALSE(recs(e, { "\"IFD bchip stats\"", at }).empty()) << fe.state();
	}
	// Twelve words: the counters, then the flags. The engines count input
	// packets and their bytes (64 a packet) at counters 0 and 9.
	std::vector<uint64_t> fab = list(tool_word(out, "fabric"));
	ASSERT_EQ(fab.size(), 12u) << out;
	EXPECT_GT(fab[0], 0u) << out;
	EXPECT_EQ(fab[9], 64 * fab[0]) << out;
	EXPECT_EQ(list(tool_word(out, "fabric-base")), std::vector<uint64_t>(12, 0)) << out;
	// Queue k counts k + 1 times the first queue's packets, 64 bytes each.
	std::vector<uint64_t> q = list(tool_word(out, "q110"));
	ASSERT_EQ(q.size(), 8u) << out;
	EXPECT_GT(q[0], 0u) << out;
	for (size_t k = 0; k < 4; k++) {
		EXPECT_EQ(q[2 * k], (k + 1) * q[0]) << out;
		EXPECT_EQ(q[2 * k + 1], 64 * q[2 * k]) << out;
	}
	EXPECT_EQ(list(tool_word(out, "q111")), std::vector<uint64_t>(8, 0)) << out;

	ASSERT_EQ(rtsock("stats device mo-0/1/0 clear", &out), 0) << out;
	ASSERT_EQ(rtsock("stats device mo-0/1/0", &out), 0) << out;
	EXPECT_EQ(tool_word(out, "tlvs"), "6:96,7:96,110:1012,111:1012,5:12") << out;
	const std::vector<uint64_t> now = list(tool_word(out, "fabric")), base = list(tool_word(out, "fabric-base"));
	const std::vector<uint64_t> qnow = list(tool_word(out, "q110")), qbase = list(tool_word(out, "q111"));
	ASSERT_EQ(base.size(), 12u) << out;
	ASSERT_EQ(qbase.size(), 8u) << out;
	EXPECT_GE(base[0], fab[0]) << out;
	EXPECT_LE(base[0], now[0]) << out;
	EXPECT_EQ(base[9], 64 * base[0]) << out;
	EXPECT_GE(qbase[0], q[0]) << out;
	for (size_t k = 0; k < 8; k++)
		EXPECT_LE(qbase[k], qnow[k]) << out;
	EXPECT_EQ(qbase[6], 4 * qbase[0]) << out;
}

// Adds the drivers refuse, each with its errno and, where the driver logs
// one, its line; no card of this board allows a PIC-peer device.
TEST_F(MsDevicesFesim, RefusedAdds)
{
	struct refusal {
		const char *line, *err, *log;
	} cases[] = {
		{ "device add mo-0/1/0 fpc 0 pic 1 porttype 37 pic-id 700", "EINVAL",
		    "if_pfe_monitor: Add attempted with unknown port type 0x25" },
		{ "device add mo-0/1/0 fpc 0 pic 1 porttype 38 pic-id 656", "ENXIO", nullptr },
		{ "device add mo-0/1/0 fpc 0 pic 1 porttype 38 pic-id 623", "EOPNOTSUPP", "no service driver for the add" },
		{ "device add mo-0/1/0 fpc 0 pic 1 porttype 38 pic-id 700 tlv 138:00", "EINVAL", nullptr },
		{ "device add pc-0/0/0 fpc 0 pic 0 porttype 38", "EINVAL", "doesn's support picpeer interface" },
		{ "device add pc-0/1/0 fpc 0 pic 1 porttype 78 pic-id 700", "EINVAL",
		    "if_pfe_picpeer: Ifd pc-0/1/0 doesn's support picpeer interface." },
	};
	// A card without the PIC-peer attribute in PIC slot 0.
	ASSERT_EQ(rtsock("card add index 0 type 0 state 1"), 0);
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.line);
		std::string out;
		EXPECT_NE(rtsock(c.line, &out), 0);
		EXPECT_NE(out.find(c.err), std::string::npos) << out;
		if (c.log != nullptr) {
			EXPECT_TRUE(until_ms(5000, [&] { return k.console().find(c.log) != std::string::npos; })) << k.console();
		}
		EXPECT_EQ(index_of("device get " + std::string(c.line).substr(11, 8)), "");
	}
}

} // namespace ms_devices_fesim_test

namespace ms_devices_fesim_test {

// The inet family of a monitoring unit on build/kernel: its MTU is the
// device's, inet6 is refused; its next hop's rewrite is the 8-byte
// monitoring header (1 for a unit other than 16383, no cookie), and a
// service next hop over the unit gives its member the service's cookie,
// its top four bits dropped.
TEST_F(MsDevicesFesim, AMonitoringUnitsInetFamilyAndItsRewrites)
{
	ASSERT_EQ(engines_online(2), "");
	std::string out;
	ASSERT_EQ(rtsock("device add mo-0/1/0 fpc 0 pic 1 porttype 38 pic-id 700", &out), 0) << out;
	ASSERT_EQ(rtsock("unit add mo-0/1/0 0", &out), 0) << out;
	const std::string unit = index_of("unit get mo-0/1/0 0");
	ASSERT_NE(unit, "");
	ASSERT_EQ(rtsock("family add mo-0/1/0 0 inet mtu 1400", &out), 0) << out;
	ASSERT_EQ(rtsock("family get mo-0/1/0 0 inet", &out), 0) << out;
	EXPECT_EQ(tool_word(out, "mtu"), "4294967295") << out;
	EXPECT_NE(rtsock("family add mo-0/1/0 0 inet6", &out), 0);
	EXPECT_NE(out.find("EPFNOSUPPORT"), std::string::npos) << out;
	ASSERT_EQ(rtsock("nexthop add-and-get type unicast family inet ifl " + unit, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "rewrite"), "0100000000000000") << out;
	ASSERT_EQ(rtsock("nexthop add type service family inet name mon-a cookie 0x10000123 service-members " + unit +
			 ":0",
		      &out),
	    0)
	    << out;
	ASSERT_EQ(rtsock("nexthop get type service family inet name mon-a", &out), 0) << out;
	const std::string service = tool_word(out, "index");
	std::string members = tool_word(out, "service-members");
	ASSERT_NE(members.find(':'), std::string::npos) << out;
	const std::string member = members.substr(members.find(':') + 1);
	ASSERT_EQ(rtsock("nexthop get index " + member, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "rewrite"), "0100000000000123") << out;

	// Addresses: add, get, delete; a change is refused.
	ASSERT_EQ(rtsock("address add mo-0/1/0 0 inet 192.0.2.1/24", &out), 0) << out;
	ASSERT_EQ(rtsock("address get mo-0/1/0 0 inet 192.0.2.1/24", &out), 0) << out;
	EXPECT_NE(rtsock("address change mo-0/1/0 0 inet 192.0.2.1/24", &out), 0);
	EXPECT_NE(out.find("EOPNOTSUPP"), std::string::npos) << out;
	ASSERT_EQ(rtsock("address delete mo-0/1/0 0 inet 192.0.2.1/24", &out), 0) << out;
	EXPECT_NE(rtsock("address get mo-0/1/0 0 inet 192.0.2.1/24", &out), 0);
	// the unit goes after its family
	EXPECT_NE(rtsock("unit delete mo-0/1/0 0", &out), 0);
	ASSERT_EQ(rtsock("nexthop delete type service family inet index " + service, &out), 0) << out;
	ASSERT_EQ(rtsock("family delete mo-0/1/0 0 inet", &out), 0) << out;
	ASSERT_EQ(rtsock("unit delete mo-0/1/0 0", &out), 0) << out;
	ASSERT_EQ(rtsock("device delete mo-0/1/0", &out), 0) << out;
}

} // namespace ms_devices_fesim_test
