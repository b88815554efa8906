// Interfaces downloaded to simulated forwarding engines: a daemon's device,
// unit, family and address adds made with build/tools/rtsock on
// build/kernel-ktestdom reach every engine as IF Management messages of
// their fixed sizes, in order (device add, configuration, media state;
// then the unit, its family and its address), and the deletes reach every
// engine as well. An address carries its prefixes both ways: the routing
// socket's address message (destination, local, broadcast and the subnet
// its table resolves) and the engines' address add and delete.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rts_resolve_route.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

const std::string TOOL = std::string(BUILD_DIR) + "/tools/rtsock";

struct IfdlFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }

	// The rtsock tool's exit status for one command; its output in *out.
	int rtsock(std::vector<std::string> args, std::string *out = nullptr)
	{
		return run_tool(TOOL, k.sock, std::move(args), wires.path + "/rtsock.out", out);
	}
	// A number after `key ` in the tool's text output, or -1.
	static long long field(const std::string &text, const std::string &key)
	{
		size_t at = text.find(" " + key + " ");
		return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 2), nullptr, 0);
	}
	void start_engines(std::vector<std::string> extra)
	{
		std::vector<std::string> a = {"--wire", fwire, "--peer", kwire, "--engines", "2", "--index", "0", "--slot", "0"};
		a.insert(a.end(), extra.begin(), extra.end());
		fe.start(a, wires.path);
		// Its state is asked for by a signal, which it must be ready for.
		ASSERT_TRUE(wait_until(5000, [&] { return slurp(fe.log).find("connecting") != std::string::npos; }))
		    << slurp(fe.log);
	}
	// Engine e's record lines holding every piece, once there are some.
	std::vector<std::string> engine_lines(int e, const std::vector<std::string> &pieces)
	{
		std::vector<std::string> got;
		until_ms(10000, [&] { return !(got = lines_with(engine_part(fe.state(), e), pieces)).empty(); });
		return got;
	}
	void both_online()
	{
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] { return online_engines(s = fe.state()) == 2; })) << s << slurp(fe.log);
	}
};

// Position of the first record line holding every piece, after `from`.
size_t record_at(const std::string &part, const std::vector<std::string> &pieces, size_t from = 0)
{
	for (size_t at = part.find('#', from); at != std::string::npos; at = part.find("\n#", at + 1)) {
		size_t start = part[at] == '#' ? at : at + 1;
		size_t end = part.find('\n', start);
		std::string line = part.substr(start, end - start);
		bool all = true;
		for (const auto &p : pieces)
			all = all && line.find(p) != std::string::npos;
		if (all)
			return start;
	}
	return std::string::npos;
}

// The first line of text that starts with head, and a space; "" when none.
std::string line_from(const std::string &text, const std::string &head)
{
	for (size_t at = 0; at < text.size();) {
		size_t eol = text.find('\n', at);
		std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
		if (line.rfind(head, 0) == 0)
			return line + " ";
		if (eol == std::string::npos)
			break;
		at = eol + 1;
	}
	return "";
}

TEST_F(IfdlFesim, AddsAndDeletesReachEveryEngine)
{
	start_engines({});
	both_online();

	ASSERT_EQ(rtsock({"device", "add", "ge-0/0/7"}), 0);
	ASSERT_EQ(rtsock({"unit", "add", "ge-0/0/7", "0"}), 0);
	ASSERT_EQ(rtsock({"family", "add", "ge-0/0/7", "0", "inet"}), 0);
	ASSERT_EQ(rtsock({"address", "add", "ge-0/0/7", "0", "inet", "192.0.2.1/24"}), 0);
	for (int e = 0; e < 2; e++) {
		std::string part;
		size_t add = std::string::npos, cfg = add, up = add, unit = add, fam = add, addr = add;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			add = record_at(part, {"\"IFD add\"", "len 136", "name=ge-0/0/7"});
			cfg = record_at(part, {"\"IFD config\"", "len 176"}, add);
			up = record_at(part, {"\"IFD mup\"", "len 8"}, cfg);
			unit = record_at(part, {"\"IFL add\"", "len 152", "unit=0"}, up);
			fam = record_at(part, {"\"IFL family add\"", "len 216", "code=2"}, unit);
			addr = record_at(part, {"\"IFL addr add\"", "len 56"}, fam);
			return add != std::string::npos && addr != std::string::npos;
		})) << part;
		ASSERT_NE(add, std::string::npos) << part;
		EXPECT_NE(cfg, std::string::npos) << part;
		EXPECT_NE(up, std::string::npos) << part;
		EXPECT_NE(unit, std::string::npos) << part;
		EXPECT_NE(fam, std::string::npos) << part;
		EXPECT_NE(addr, std::string::npos) << part;
	}

	ASSERT_EQ(rtsock({"address", "delete", "ge-0/0/7", "0", "inet", "192.0.2.1/24"}), 0);
	for (int e = 0; e < 2; e++) {
		std::string part;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			return record_at(part, {"\"IFL addr delete\"", "len 56"}) != std::string::npos;
		})) << part;
	}
	ASSERT_EQ(rtsock({"family", "delete", "ge-0/0/7", "0", "inet"}), 0);
	ASSERT_EQ(rtsock({"unit", "delete", "ge-0/0/7", "0"}), 0);
	ASSERT_EQ(rtsock({"device", "delete", "ge-0/0/7"}), 0);
	for (int e = 0; e < 2; e++) {
		std::string part;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			return record_at(part, {"\"IFD remove\"", "len 8"}) != std::string::npos;
		})) << part;
		size_t unit_rm = record_at(part, {"\"IFL remove\"", "len 4"});
		size_t fam_rm = record_at(part, {"\"IFL family delete\"", "len 216"});
		EXPECT_NE(unit_rm, std::string::npos) << part;
		EXPECT_NE(fam_rm, std::string::npos) << part;
		EXPECT_LT(fam_rm, unit_rm) << part;
		EXPECT_LT(unit_rm, record_at(part, {"\"IFD remove\"", "len 8"})) << part;
	}
}

TEST_F(IfdlFesim, LinkReportOfTheOwningEngineChangesTheDeviceAndIsNotEchoed)
{
	std::string out;
	ASSERT_EQ(rtsock({"device", "add", "ge-0/0/8"}), 0);
	ASSERT_EQ(rtsock({"device", "get", "ge-0/0/8"}, &out), 0);
	long long index = field(out, "index");
	ASSERT_GT(index, 0) << out;
	EXPECT_EQ(field(out, "flags") & 1, 0) << out;
	// Both engines report the link down; only engine 0 serves FPC 0.
	start_engines({"--link-down", std::to_string(index), "--report-after", "1000"});
	std::string idx = "index=" + std::to_string(index);
	std::string part0, part1;
	EXPECT_TRUE(until_ms(15000, [&] {
		std::string s = fe.state();
		part0 = engine_part(s, 0);
		part1 = engine_part(s, 1);
		return record_at(part1, {"\"IFD mdown\"", "len 8", idx}) != std::string::npos;
	})) << part1 << slurp(fe.log);
	ASSERT_EQ(rtsock({"device", "get", "ge-0/0/8"}, &out), 0);
	EXPECT_EQ(field(out, "flags") & 1, 1) << out;
	// The reporter hears its flags change but not its own report.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	part0 = engine_part(fe.state(), 0);
	EXPECT_NE(record_at(part0, {"\"IFD fconfig\"", idx}), std::string::npos) << part0;
	EXPECT_EQ(record_at(part0, {"\"IFD mdown\"", idx}), std::string::npos) << part0;
}

// A device's add tells the engines whether it is a shared uplink (option
// 0x10), whichever member owns it; a plain port's add has no options.
TEST_F(IfdlFesim, SharedUplinkAddCarriesItsOption)
{
	start_engines({});
	both_online();
	const struct {
		const char *name;
		std::vector<std::string> extra;
		const char *options;
	} cases[] = {
		{ "et-0/0/20", {}, "0x0" },
		{ "et-0/0/21", { "uplink", "1,7" }, "0x10" },
		{ "et-0/0/22", { "uplink", "0,9" }, "0x10" },
	};
	for (const auto &c : cases) {
		std::vector<std::string> a = { "device", "add", c.name, "lladdr", "00:00:5e:00:53:11" };
		a.insert(a.end(), c.extra.begin(), c.extra.end());
		ASSERT_EQ(rtsock(a), 0) << c.name;
	}
	for (const auto &c : cases)
		for (int e = 0; e < 2; e++) {
			std::vector<std::string> got = engine_lines(e, {"\"IFD add\"", std::string("name=") + c.name + " "});
			ASSERT_EQ(got.size(), 1u) << engine_part(fe.state(), e);
			EXPECT_NE((got[0] + " ").find(std::string(" options=") + c.options + " "), std::string::npos) << got[0];
		}
}

// Every prefix of an address as the monitor and a get read it back: the
// destination and broadcast of the request, the local address as a host
// prefix, and the subnet of the table's resolve route over the address.
TEST_F(IfdlFesim, AddressMessagesCarryEveryPrefix)
{
	struct {
		const char *dev, *family, *addr;
		std::vector<std::string> extra;
		std::vector<std::string> want, absent;
	} cases[] = {
		{ "ge-0/1/0", "inet", "192.0.2.1/24", { "broadcast", "192.0.2.255" },
		  { " local 192.0.2.1/32 ", " dest 192.0.2.0/24 ", " broadcast 192.0.2.255/32 ", " subnet 192.0.2.0/24 " },
		  {} },
		{ "ge-0/1/1", "inet", "203.0.113.9/32", { "dest", "198.51.100.64/26" },
		  { " local 203.0.113.9/32 ", " dest 198.51.100.64/26 " }, { " broadcast ", " subnet " } },
		{ "ge-0/1/2", "inet6", "2001:db8:5::1/64", {},
		  { " local 2001:db8:5::1/128 ", " dest 2001:db8:5::/64 ", " subnet 2001:db8:5::/64 " }, { " broadcast " } },
	};
	std::string mon_out = wires.path + "/monitor.out";
	pid_t mon = fork();
	if (mon == 0) {
		int fd = open(mon_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fd, 1);
		execl(TOOL.c_str(), TOOL.c_str(), "--socket", k.sock.c_str(), "monitor", "-c", "1000", (char *)nullptr);
		_exit(127);
	}
	ASSERT_GT(mon, 0);
	for (const auto &t : cases) {
		ASSERT_EQ(rtsock({"device", "add", t.dev}), 0) << t.dev;
		ASSERT_EQ(rtsock({"unit", "add", t.dev, "0"}), 0) << t.dev;
		ASSERT_EQ(rtsock({"family", "add", t.dev, "0", t.family}), 0) << t.dev;
		std::vector<std::string> add = {"address", "add", t.dev, "0", t.family, t.addr};
		add.insert(add.end(), t.extra.begin(), t.extra.end());
		std::string out;
		ASSERT_EQ(rtsock(add, &out), 0) << out;
	}
	for (const auto &t : cases) {
		std::string out, unit = std::string(t.dev) + ".0 ";
		ASSERT_EQ(rtsock({"address", "get", t.dev, "0", t.family, t.addr}, &out), 0) << out;
		std::string reported;
		EXPECT_TRUE(until_ms(10000, [&] { return !(reported = line_from(slurp(mon_out), "add address " + unit)).empty(); }))
		    << slurp(mon_out);
		for (const std::string &text : { out + " ", reported }) {
			for (const auto &w : t.want)
				EXPECT_NE(text.find(w), std::string::npos) << w << " in " << text;
			for (const auto &a : t.absent)
				EXPECT_EQ(text.find(a), std::string::npos) << a << " in " << text;
		}
	}
	// A delete tells what the address was.
	ASSERT_EQ(rtsock({"address", "delete", "ge-0/1/0", "0", "inet", "192.0.2.1/24"}), 0);
	std::string gone;
	EXPECT_TRUE(until_ms(10000, [&] { return !(gone = line_from(slurp(mon_out), "delete address ge-0/1/0.0 ")).empty(); }))
	    << slurp(mon_out);
	for (const char *w : { " local 192.0.2.1/32 ", " dest 192.0.2.0/24 ", " broadcast 192.0.2.255/32 " })
		EXPECT_NE(gone.find(w), std::string::npos) << w << " in " << gone;
	kill(mon, SIGTERM);
	waitpid(mon, nullptr, 0);
}

// The engines' address add and delete, byte for byte: device and unit
// index, flags, both prefix lengths, the family, then the local and the
// destination address bytes in their 20-byte fields.
TEST_F(IfdlFesim, EnginesAddressMessagesCarryThePrefixes)
{
	start_engines({});
	both_online();

	struct {
		uint32_t unit;
		const char *family, *addr;
		uint8_t af;
		uint16_t lp, dp;
		const char *local, *dest;   // text of their bytes
	} cases[] = {
		{ 0, "inet", "192.0.2.1/24", 2, 32, 24, "192.0.2.1", "192.0.2.0" },
		{ 1, "inet6", "2001:db8:5::1/64", 28, 128, 64, "2001:db8:5::1", "2001:db8:5::" },
	};
	ASSERT_EQ(rtsock({"device", "add", "ge-0/0/6"}), 0);
	std::string out;
	ASSERT_EQ(rtsock({"device", "get", "ge-0/0/6"}, &out), 0);
	long long devidx = field(out, "index");
	ASSERT_GT(devidx, 0) << out;
	for (const auto &t : cases) {
		std::string unit = std::to_string(t.unit);
		ASSERT_EQ(rtsock({"unit", "add", "ge-0/0/6", unit}), 0);
		ASSERT_EQ(rtsock({"unit", "get", "ge-0/0/6", unit}, &out), 0);
		long long ifl = field(out, "index");
		ASSERT_GT(ifl, 0) << out;
		ASSERT_EQ(rtsock({"family", "add", "ge-0/0/6", unit, t.family}), 0);
		ASSERT_EQ(rtsock({"address", "add", "ge-0/0/6", unit, t.family, t.addr}), 0);

		body want(56);
		want.u32(0, (uint32_t)devidx);
		want.u32(4, (uint32_t)ifl);
		want.u16(10, t.lp);
		want.u16(12, t.dp);
		want.u8(14, t.af);
		uint8_t bytes[16];
		int naf = t.af == 2 ? AF_INET : AF_INET6;
		ASSERT_EQ(inet_pton(naf, t.local, bytes), 1);
		memcpy(&want.b[15], bytes, (t.lp + 7u) / 8u);
		ASSERT_EQ(inet_pton(naf, t.dest, bytes), 1);
		memcpy(&want.b[35], bytes, (t.dp + 7u) / 8u);
		std::string idx = "unit=" + std::to_string(ifl) + " ";
		auto at_every_engine = [&](const char *name) {
			for (int e = 0; e < 2; e++) {
				std::vector<std::string> got = engine_lines(e, {name, idx});
				ASSERT_EQ(got.size(), 1u) << engine_part(fe.state(), e);
				EXPECT_EQ(hex_field(got[0]), want.hex()) << got[0];
			}
		};
		at_every_engine("\"IFL addr add\"");
		// The delete names no device; the prefixes are those of the add.
		ASSERT_EQ(rtsock({"address", "delete", "ge-0/0/6", unit, t.family, t.addr}), 0);
		want.u32(0, 0);
		at_every_engine("\"IFL addr delete\"");
	}
}

// A loopback family's option values reach every engine in their slots of
// the family body (codes 13 and 141 six slots each, in order); a change that
// sets one value sends the others kept.
TEST_F(IfdlFesim, FamilyOptionsFillTheirSlots)
{
	start_engines({});
	both_online();
	ASSERT_EQ(rtsock({"unit", "add", "lo0", "0"}), 0);
	std::string out;
	ASSERT_EQ(rtsock({"unit", "get", "lo0", "0"}, &out), 0);
	const long long ifl = field(out, "index");
	ASSERT_GT(ifl, 0) << out;
	ASSERT_EQ(rtsock({"family", "add", "lo0", "0", "inet", "filter", "1=10", "filter", "129=11", "filter", "7=12",
			 "filter", "9=13", "filter", "2=14", "filter", "130=15", "filter", "6=16", "filter", "3=17", "filter",
			 "131=18", "filter", "13=19", "filter", "13=20", "filter", "12=21", "filter", "141=22", "filter", "8=23",
			 "filter", "11=24", "filter", "139=25"}, &out), 0) << out;
	body want(216);
	const struct {
		uint8_t off;
		uint32_t v;
	} slots[] = { { 56, 10 }, { 60, 11 }, { 64, 12 }, { 68, 13 }, { 76, 14 }, { 80, 15 }, { 84, 16 }, { 88, 17 },
		{ 92, 18 }, { 96, 19 }, { 100, 20 }, { 120, 21 }, { 124, 22 }, { 148, 23 }, { 156, 24 }, { 160, 25 } };
	for (const auto &s : slots)
		want.u32(s.off, s.v);
	// the option slots run from byte 56 to 163, the second half-word aside
	auto options_of = [](const std::string &hex) { return hex.size() >= 328 ? hex.substr(112, 216) : hex; };
	const std::string unit = "unit=" + std::to_string(ifl) + " ";
	auto at_every_engine = [&](const char *name, const char *options) {
		for (int e = 0; e < 2; e++) {
			std::vector<std::string> got = engine_lines(e, {name, unit});
			ASSERT_EQ(got.size(), 1u) << engine_part(fe.state(), e);
			EXPECT_EQ(options_of(hex_field(got[0])), options_of(want.hex())) << got[0];
			EXPECT_NE(got[0].find(std::string(" options=") + options + " "), std::string::npos) << got[0];
		}
	};
	at_every_engine("\"IFL family add\"",
	    "1:10,129:11,7:12,9:13,2:14,130:15,6:16,3:17,131:18,13:19,13:20,12:21,141:22,8:23,11:24,139:25");
	ASSERT_EQ(rtsock({"family", "change", "lo0", "0", "inet", "filter", "1=30", "filter", "13=0"}, &out), 0) << out;
	want.u32(56, 30);
	want.u32(96, 20);   // the first of code 13 is gone: the second moves up
	want.u32(100, 0);
	at_every_engine("\"IFL family change\"",
	    "1:30,129:11,7:12,9:13,2:14,130:15,6:16,3:17,131:18,13:20,12:21,141:22,8:23,11:24,139:25");
}

} // namespace

// The filters a daemon applies to a device and a unit reach every engine
// as firewall messages (type 11, subtype 18) with the object's item and
// the bindings in order, big-endian; an emptied list reaches them as the
// object's item alone.
TEST_F(IfdlFesim, AppliedFiltersReachEveryEngine)
{
	start_engines({});
	both_online();
	ASSERT_EQ(rtsock({"device", "add", "ge-0/0/6"}), 0);
	ASSERT_EQ(rtsock({"unit", "add", "ge-0/0/6", "0"}), 0);
	std::string out;
	ASSERT_EQ(rtsock({"unit", "get", "ge-0/0/6", "0"}, &out), 0);
	const long long ifl = field(out, "index"), dev = field(out, "device-index");
	ASSERT_GT(ifl, 0) << out;
	struct {
		std::vector<std::string> change;
		std::vector<std::string> pieces;
	} cases[] = {
		{{"device", "change", "ge-0/0/6", "pointchange", "filter-apply", "1:5,129:4000000000"},
		    {"filter 11/18", "len 32", "device=" + std::to_string(dev) + " ", "binds=1:5,129:4000000000 ",
			"hex=00020008" }},
		{{"unit", "change", "ge-0/0/6", "0", "pointchange", "filter-apply", "2:9"},
		    {"filter 11/18", "len 28", "index=" + std::to_string(ifl) + " ", "binds=2:9 "}},
		{{"unit", "change", "ge-0/0/6", "0", "pointchange", "filter-apply", "none"},
		    {"filter 11/18", "len 12", "index=" + std::to_string(ifl) + " ", "binds=none "}},
		{{"device", "change", "ge-0/0/6", "pointchange", "filter-apply", "none"},
		    {"filter 11/18", "len 8", "device=" + std::to_string(dev) + " ", "binds=none "}},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(rtsock(c.change, &out), 0) << out;
		for (int e = 0; e < 2; e++) {
			std::string part;
			EXPECT_TRUE(until_ms(10000, [&] { return record_at(part = engine_part(fe.state(), e), c.pieces) != std::string::npos; }))
			    << c.pieces[3] << "\n" << part;
		}
	}
}
