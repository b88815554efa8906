// MAC counters and entries, device types, route statistics, the routing
// sockets' message statistics and interface destinations through
// build/tools/rtsock on the board's kernel: what is answered, the kernel's
// errors as the system's texts, and malformed requests written as raw bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/netrtsock/rt/rtsock_rtsm_wire.h"
#include "sys/netrtsock/nh/rtsock_nhidx_wire.h"
#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/rtsock_tool_test.h"

namespace {

using namespace rtsock_tool;

class SideStatsTool : public rtsock_tool_test {
protected:
	void SetUp() override
	{
		for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
			 { "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" },
			 { "unit", "add", "ge-0/0/0", "0" },
			 { "family", "add", "ge-0/0/0", "0", "inet" },
			 { "address", "add", "ge-0/0/0", "0", "inet", "192.0.2.1/24" } })
			ASSERT_EQ(tool(cmd).status, 0) << cmd[0];
	}
};

// The board's device types answer by name (the prefix of the devices they
// make), and get-next walks them in name order from the first.
TEST_F(SideStatsTool, DeviceTypesAreReadByName)
{
	tool_run r = tool({ "stats", "devtype", "ge-" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "get device-type ge- length 28\n");
	// A device's name finds the type it is made by.
	r = tool({ "-j", "stats", "devtype", "ge-0/0/0" });
	EXPECT_EQ(r.out, "{\"op\":\"get\",\"type\":\"device-type\",\"name\":\"ge-\",\"length\":28}\n");
	std::string at;
	std::vector<std::string> names;
	for (int i = 0; i < 100; i++) {
		std::vector<std::string> cmd = { "stats", "devtype" };
		if (!at.empty())
			cmd.push_back(at);
		cmd.push_back("next");
		r = tool(cmd);
		if (r.status != 0) {
			EXPECT_EQ(r.err, "rtsock: stats devtype: ENOENT (No such file or directory)\n");
			break;
		}
		ASSERT_EQ(r.out.rfind("get-next device-type ", 0), 0u) << r.out;
		at = r.out.substr(21, r.out.find(' ', 21) - 21);
		names.push_back(at);
	}
	bool ge = false;
	for (const std::string &n : names)
		ge = ge || n == "ge-";
	EXPECT_TRUE(ge);
	r = tool({ "stats", "devtype", "zz" });
	EXPECT_EQ(r.err, "rtsock: stats devtype: ENOENT (No such file or directory)\n");
}

// MAC requests that name nothing or are malformed, and a port's database
// before any engine holds the port.
TEST_F(SideStatsTool, MacRequestsOfDevicesWithoutThem)
{
	struct {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "stats", "mac", "index", "99999" }, "rtsock: stats mac: ENOENT (No such file or directory)\n" },
		{ { "stats", "macdb", "xe-9/9/9" }, "rtsock: stats macdb: ENOENT (No such file or directory)\n" },
		{ { "stats", "macdb", "ge-0/0/0", "relay", "3", "0" }, "rtsock: stats macdb: EINVAL (Invalid argument)\n" },
		{ { "stats", "mac", "index", "1", "relay", "2", "5" }, "rtsock: stats mac: EINVAL (Invalid argument)\n" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, 1) << c.cmd[2];
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, c.err) << c.cmd[2];
	}
	// A port no engine holds yet has no entries to tell.
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{ { "stats", "macdb", "ge-0/0/0" },
		 { "stats", "macdb", "ge-0/0/0", "next" } }) {
		tool_run r = tool(cmd);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find(" entries 0"), std::string::npos) << r.out;
	}
	EXPECT_EQ(tool({ "stats", "macdb", "ge-0/0/0", "clear" }).status, 0);
	// A MAC statistics get-next does not exist; a short database request.
	std::vector<uint8_t> mac = dumped({ "stats", "mac", "index", "1" });
	ASSERT_EQ(mac.size(), RTS_MACSM_HDRLEN);
	mac[6] = 5;
	EXPECT_EQ(raw(mac).err, "rtsock: raw: EOPNOTSUPP (Operation not supported)\n");
	std::vector<uint8_t> db = dumped({ "stats", "macdb", "ge-0/0/0" });
	ASSERT_EQ(db.size(), RTS_MACDB_HDRLEN + 12);
	db.resize(60);
	le32enc(&db[8], 60);
	EXPECT_EQ(raw(db).err, "rtsock: raw: EMSGSIZE (Message too long)\n");
}

// A route added by a daemon keeps no counters: its statistics are refused;
// what names no route, family or table is told as such.
TEST_F(SideStatsTool, RouteStatisticsRefusals)
{
	ASSERT_EQ(tool({ "route", "add", "198.51.100.0/24", "gateway", "192.0.2.9" }).status, 0);
	struct {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "stats", "route", "198.51.100.0/24" }, "EPROTONOSUPPORT (Protocol not supported)" },
		{ { "stats", "route", "203.0.113.0/24" }, "ENOENT (No such file or directory)" },
		{ { "stats", "route", "198.51.100.0/24", "table", "999" }, "ENOPROTOOPT (Protocol not available)" },
		{ { "stats", "route", "198.51.100.0/24", "kind", "2" }, "EPROTONOSUPPORT (Protocol not supported)" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, 1) << c.cmd[2];
		EXPECT_EQ(r.err, std::string("rtsock: stats route: ") + c.err + "\n") << c.cmd[2];
	}
	std::vector<uint8_t> m = dumped({ "stats", "route", "198.51.100.0/24" });
	ASSERT_EQ(m.size(), RTS_RTSM_HDRLEN + 4);
	auto edit = [&](auto fn) {
		std::vector<uint8_t> b = m;
		fn(b);
		le32enc(&b[8], (uint32_t)b.size());
		return raw(b).err;
	};
	EXPECT_EQ(edit([](std::vector<uint8_t> &b) { b.resize(44); }), "rtsock: raw: EMSGSIZE (Message too long)\n");
	EXPECT_EQ(edit([](std::vector<uint8_t> &b) { b.resize(48); }), "rtsock: raw: EMSGSIZE (Message too long)\n");
	EXPECT_EQ(edit([](std::vector<uint8_t> &b) { b[RTS_RTSM_AF] = 81; }), "rtsock: raw: ENOPROTOOPT (Protocol not available)\n");
	EXPECT_EQ(edit([](std::vector<uint8_t> &b) { b[6] = 1; }), "rtsock: raw: EOPNOTSUPP (Operation not supported)\n");
	EXPECT_EQ(edit([](std::vector<uint8_t> &b) { le16enc(&b[RTS_RTSM_FLAGS], RTS_RTSM_F_PFE_COUNT); }),
	    "rtsock: raw: EINVAL (Invalid argument)\n");
	EXPECT_EQ(edit([](std::vector<uint8_t> &b) { le16enc(&b[RTS_RTSM_PLEN], 40); b.resize(56); }),
	    "rtsock: raw: EINVAL (Invalid argument)\n");
}

// Each run of the tool is a socket of its own: statistics enabled by one
// are gone with it.
TEST_F(SideStatsTool, MessageStatisticsOfTheToolsOwnSocket)
{
	struct {
		std::vector<std::string> cmd;
		int status;
		const char *err;
	} cases[] = {
		{ { "stats", "rtsock", "enable" }, 0, "" },
		{ { "stats", "rtsock", "get", "4" }, 1, "rtsock: stats rtsock: ENOENT (No such file or directory)\n" },
		{ { "stats", "rtsock", "disable" }, 1, "rtsock: stats rtsock: ENOENT (No such file or directory)\n" },
		{ { "stats", "rtsock", "clear" }, 1, "rtsock: stats rtsock: ENOENT (No such file or directory)\n" },
		{ { "stats", "rtsock", "get", "104" }, 1, "rtsock: stats rtsock: EINVAL (Invalid argument)\n" },
		{ { "stats", "rtsock", "get", "4", "kind", "4" }, 1, "rtsock: stats rtsock: EINVAL (Invalid argument)\n" },
		{ { "stats", "rtsock", "get", "4", "pid", "999999" }, 1, "rtsock: stats rtsock: ENOENT (No such file or directory)\n" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, c.status) << c.cmd.back();
		EXPECT_EQ(r.err, c.err) << c.cmd.back();
	}
	std::vector<uint8_t> m = dumped({ "stats", "rtsock", "get", "4" });
	ASSERT_EQ(m.size(), RTS_RTSSTAT_HDRLEN);
	m[6] = 2;
	EXPECT_EQ(raw(m).err, "rtsock: raw: EOPNOTSUPP (Operation not supported)\n");
	m[6] = 4;
	le16enc(&m[RTS_RTSSTAT_DATALEN], 4);
	EXPECT_EQ(raw(m).err, "rtsock: raw: EMSGSIZE (Message too long)\n");
}

// Notifications as a daemon hands them: the kernel's checks of the
// payload and the next hops named.
TEST_F(SideStatsTool, NotifyRequests)
{
	std::string many;
	for (int i = 0; i < 1025; i++)
		many += (i ? "," : "") + std::to_string(70000 + i) + ":0";
	struct {
		std::vector<std::string> cmd;
		int status;
		const char *err;
	} cases[] = {
		{ { "notify", "sids", "70000:0,70001:0" }, 0, "" },
		{ { "notify", "sids", many }, 1, "rtsock: notify sids: E2BIG (Argument list too long)\n" },
		{ { "notify", "opaque", "7", "01", "count", "2" }, 1, "rtsock: notify opaque: EINVAL (Invalid argument)\n" },
		{ { "notify", "opaque", "7", "01", "count", "0" }, 1, "rtsock: notify opaque: EINVAL (Invalid argument)\n" },
		// No next hop of that index: the others go on, the answer says so.
		{ { "notify", "vids", "70002:5" }, 1, "rtsock: notify vids: EINVAL (Invalid argument)\n" },
		{ { "notify", "oam", "70003:key-one" }, 0, "" },
		{ { "notify", "opaque", "7", "0102030405" }, 0, "" },
		{ { "notify", "opaque", "7", "01", "count", "1" }, 0, "" },
		{ { "notify", "delete-all" }, 0, "" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, c.status) << c.cmd[1];
		EXPECT_EQ(r.out, "") << c.cmd[1];
		EXPECT_EQ(r.err, c.err) << c.cmd[1];
	}
}

TEST(SideStatsToolWords, BadWordsAreToldBeforeTheKernelIsReached)
{
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{ { "stats", "mac" },
		 { "stats", "mac", "index", "1", "next" }, { "stats", "macdb", "device", "1" },
		 { "stats", "devtype", "ge", "kind", "1" }, { "stats", "route", "198.51.100.0/24", "engines" },
		 { "stats", "route", "198.51.100.0/24", "clear" }, { "stats", "rtsock" }, { "stats", "rtsock", "get" },
		 { "stats", "rtsock", "get", "300" }, { "stats", "rtsock", "enable", "next" }, { "notify", "sids" },
		 { "notify", "sids", "1" }, { "notify", "oam", "1:" }, { "notify", "opaque", "1", "123" },
		 { "notify", "vids", "1:2", "next" }, { "notify", "clear" },
		 { "notify", "sids", "1:2", "count", "3" } }) {
		cmd.insert(cmd.begin(), { "--socket", "/nonexistent/sock" });
		tool_run r = run(cmd);
		EXPECT_EQ(r.status, 2) << cmd[3];
		// the reason, then where the command's help is
		EXPECT_NE(r.err.find("\ntry 'rtsock " + cmd[2] + " help'\n"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("usage: rtsock"), std::string::npos) << r.err;
	}
}

// The next-hop index lists exist only on platforms that keep them, which
// this board is not: every form is refused as unsupported. The requests
// the tool writes are the daemon's: kind 1, the list, the count and the
// starting index at the offset the header names.
TEST_F(SideStatsTool, NextHopIndexesOnABoardWithout)
{
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "stats", "nhidx", "in-use" }, { "stats", "nhidx", "free", "count", "4" }, { "stats", "nhidx", "next", "7" },
		 { "stats", "nhidx", "clear" } }) {
		tool_run r = tool(cmd);
		EXPECT_EQ(r.status, 1) << cmd[2];
		EXPECT_EQ(r.err, "rtsock: stats nhidx: EOPNOTSUPP (Operation not supported)\n") << cmd[2];
	}
	std::vector<uint8_t> m = dumped({ "stats", "nhidx", "free", "count", "300" });
	ASSERT_EQ(m.size(), RTS_RESIDX_HDRLEN + 4);
	EXPECT_EQ(m[4], RTS_RESIDX_VERSION);
	EXPECT_EQ(m[5], RTS_TYPE_RESIDX);
	EXPECT_EQ(m[6], 4);
	EXPECT_EQ(m[RTS_RESIDX_KIND], RTS_RESIDX_KIND_NH);
	EXPECT_EQ(m[RTS_RESIDX_LIST], RTS_RESIDX_LIST_FREE);
	EXPECT_EQ(le16dec(&m[RTS_RESIDX_COUNT]), 300);
	m = dumped({ "stats", "nhidx", "next", "77" });
	ASSERT_EQ(m.size(), RTS_RESIDX_HDRLEN + 4);
	EXPECT_EQ(m[6], 5);
	EXPECT_EQ(le16dec(&m[RTS_RESIDX_START]), RTS_RESIDX_DATA);
	EXPECT_EQ(le32dec(&m[RTS_RESIDX_DATA]), 77u);
	// Another resource is not supported whatever the platform.
	m[RTS_RESIDX_KIND] = 2;
	EXPECT_EQ(raw(m).err, "rtsock: raw: EOPNOTSUPP (Operation not supported)\n");
	EXPECT_NE(tool({ "stats", "nhidx", "next" }).status, 0);
	EXPECT_NE(tool({ "stats", "nhidx", "in-use", "count", "x" }).status, 0);
}

} // namespace

namespace {

// The unit's interface destination (its subnet) read, marked down and up
// again by a daemon, walked to from the family's start, and the refusals.
TEST_F(SideStatsTool, InterfaceDestinationsReadAndMarked)
{
	tool_run r = tool({ "destination", "get", "ge-0/0/0", "0", "inet", "192.0.2.0/24" });
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string up = r.out;
	EXPECT_EQ(up.rfind("get destination ge-0/0/0.0 inet 192.0.2.0/24 state up ifl ", 0), 0u) << up;
	r = tool({ "destination", "get-next", "ge-0/0/0", "0", "inet" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "get-next" + up.substr(3)) << r.out;
	for (const char *state : { "down", "up" }) {
		r = tool({ "destination", "change", "ge-0/0/0", "0", "inet", "192.0.2.0/24", state });
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "");
		r = tool({ "destination", "get", "ge-0/0/0", "0", "inet", "192.0.2.0/24" });
		EXPECT_NE(r.out.find(std::string(" state ") + state + " "), std::string::npos) << r.out;
	}
	struct {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "destination", "get", "ge-0/0/0", "0", "inet", "198.51.100.0/24" },
		    "rtsock: destination get: ENOENT (No such file or directory)\n" },
		{ { "destination", "get", "xe-9/9/9", "0", "inet", "192.0.2.0/24" },
		    "rtsock: destination get: ENOENT (No such file or directory)\n" },
		{ { "destination", "get", "ge-0/0/0", "7", "inet", "192.0.2.0/24" },
		    "rtsock: destination get: EAFNOSUPPORT (Address family not supported by protocol family)\n" },
		{ { "destination", "get-next", "ge-0/0/0", "0", "inet", "192.0.2.0/24" },
		    "rtsock: destination get-next: ENOENT (No such file or directory)\n" },
	};
	for (const auto &c : cases) {
		r = tool(c.cmd);
		EXPECT_EQ(r.status, 1) << c.cmd[5];
		EXPECT_EQ(r.err, c.err) << c.cmd[1] << " " << c.cmd[2];
	}
	// The kernel refuses other operations (a kernel test shows it); the
	// tool writes none of them.
	EXPECT_NE(tool({ "destination", "delete", "ge-0/0/0", "0", "inet", "192.0.2.0/24" }).status, 0);
	EXPECT_NE(tool({ "destination", "get", "ge-0/0/0", "0", "inet" }).status, 0);
}

// The board has no ATM device: a path request is refused by the device
// it names, or by the handler before any device sees it.
TEST_F(SideStatsTool, PathsOnABoardWithoutAtm)
{
	struct {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "path", "get", "ge-0/0/0", "5" }, "rtsock: path get: EINVAL (Invalid argument)\n" },
		{ { "path", "add", "ge-0/0/0", "5", "shaping", "1000" }, "rtsock: path add: EINVAL (Invalid argument)\n" },
		{ { "path", "get-next", "at-9/9/9", "0", "full" }, "rtsock: path get-next: ENOENT (No such file or directory)\n" },
		{ { "path", "add", "at-9/9/9", "1", "flags", "0x12", "oam", "10", "3", "3" },
		    "rtsock: path add: EINVAL (Invalid argument)\n" },
		{ { "path", "change", "at-9/9/9", "1", "flags", "4" }, "rtsock: path change: EINVAL (Invalid argument)\n" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, 1) << c.cmd[1];
		EXPECT_EQ(r.err, c.err) << c.cmd[1] << " " << c.cmd[2];
	}
	EXPECT_NE(tool({ "path", "get", "ge-0/0/0" }).status, 0);
	EXPECT_NE(tool({ "path", "get", "ge-0/0/0", "70000" }).status, 0);
	EXPECT_NE(tool({ "path", "get", "ge-0/0/0", "1", "oam", "1" }).status, 0);
}


// No device of the board keeps circuits: a read, walk or clear finds none,
// an add or change is taken as done with nothing kept, and the operations
// circuits do not have are refused before any device sees them.
TEST_F(SideStatsTool, CircuitsOnABoardWithoutCircuitMedia)
{
	struct {
		std::vector<std::string> cmd;
		int status;
		const char *err;
	} cases[] = {
		{ { "circuit", "get", "ge-0/0/0", "0", "5.32" }, 1, "rtsock: circuit get: ENOENT (No such file or directory)\n" },
		{ { "circuit", "get-next", "ge-0/0/0", "0", "full" }, 1,
		    "rtsock: circuit get-next: ENOENT (No such file or directory)\n" },
		{ { "circuit", "clear", "ge-0/0/0", "0" }, 1, "rtsock: circuit clear: ENOENT (No such file or directory)\n" },
		{ { "circuit", "get", "xe-9/9/9", "0", "5.32" }, 1, "rtsock: circuit get: ENOENT (No such file or directory)\n" },
		{ { "circuit", "get", "ge-0/0/0", "3", "5.32" }, 1, "rtsock: circuit get: ENOENT (No such file or directory)\n" },
		{ { "circuit", "delete", "ge-0/0/0", "0", "5.32" }, 1,
		    "rtsock: circuit delete: EOPNOTSUPP (Operation not supported)\n" },
		{ { "circuit", "add", "ge-0/0/0", "0", "5.32", "flags", "0x10" }, 0, "" },
		{ { "circuit", "change", "ge-0/0/0", "0", "5.32" }, 0, "" },
		{ { "circuit", "get", "ge-0/0/0", "0", "5.32" }, 1, "rtsock: circuit get: ENOENT (No such file or directory)\n" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, c.status) << c.cmd[1];
		EXPECT_EQ(r.err, c.err) << c.cmd[1] << " " << c.cmd[2];
	}
	EXPECT_NE(tool({ "circuit", "get", "ge-0/0/0" }).status, 0);
	EXPECT_NE(tool({ "circuit", "get", "ge-0/0/0", "0", "4096.1" }).status, 0);
	EXPECT_NE(tool({ "circuit", "get", "ge-0/0/0", "0", "1.70000" }).status, 0);
}

} // namespace
