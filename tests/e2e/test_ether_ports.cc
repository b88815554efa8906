// Front-panel Ethernet ports on the board's own kernel (build/kernel),
// made, read and removed through the routing socket as a daemon does, with
// build/tools/rtsock; memory read back with build/tools/sysctl.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_process.h"

namespace {

program_run tool(const kernel_session &k, const std::string &prog, std::vector<std::string> args)
{
	args.insert(args.begin(), { "--socket", k.sock });
	return run_program(std::string(BUILD_DIR) + "/tools/" + prog, args, -1, 0, 30000);
}

program_run rtsock(const kernel_session &k, std::vector<std::string> args) { return tool(k, "rtsock", args); }

// Every malloc type's in-use count and every zone's used count, by name.
std::map<std::string, long> memory_counts(const kernel_session &k)
{
	std::map<std::string, long> m;
	program_run mal = tool(k, "sysctl", { "-n", "kern.malloc" });
	program_run zone = tool(k, "sysctl", { "-n", "vm.zone" });
	EXPECT_EQ(mal.status, 0) << mal.err;
	EXPECT_EQ(zone.status, 0) << zone.err;
	std::istringstream in(mal.out);
	for (std::string line; std::getline(in, line);) {
		std::istringstream w(line);
		std::string name;
		long inuse;
		if (w >> name >> inuse)
			m["malloc " + name] = inuse;
	}
	std::istringstream zin(zone.out);
	for (std::string line; std::getline(zin, line);) {
		size_t colon = line.find(':'), c1 = line.find(',', colon), c2 = line.find(',', c1 + 1);
		if (colon == std::string::npos || c1 == std::string::npos || c2 == std::string::npos)
			continue;
		m["zone " + line.substr(0, colon)] = strtol(line.c_str() + c2 + 1, nullptr, 10);
	}
	return m;
}

// The counts again until they equal before (what other work holds for a
// moment is given back); the last reading.
std::map<std::string, long> settled_counts(const kernel_session &k, const std::map<std::string, long> &before)
{
	std::map<std::string, long> now;
	for (int i = 0; i < 20; i++) {
		now = memory_counts(k);
		if (now == before)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
	}
	return now;
}

const std::string MAC = "00:00:5e:00:53:01";   // documentation range

TEST(EtherPortsBoard, EachPrefixGivesAnAttachedDevice)
{
	kernel_session k{ KERNEL_BIN };
	const char *names[] = { "ge-0/0/0", "fe-0/0/1", "xe-0/0/2", "et-0/0/3", "wl-0/0/4", "fte-0/0/5", "bfte-0/0/6",
		"xle-0/0/7" };
	for (const char *n : names) {
		SCOPED_TRACE(n);
		program_run a = rtsock(k, { "device", "add", n, "lladdr", MAC, "link", "up" });
		ASSERT_EQ(a.status, 0) << a.err << k.console();
		EXPECT_EQ(a.err, "");
		program_run g = rtsock(k, { "device", "get", n });
		ASSERT_EQ(g.status, 0) << g.err;
		EXPECT_EQ(g.out.rfind(std::string("get device ") + n + " index ", 0), 0u) << g.out;
		EXPECT_NE(g.out.find(" media 3 "), std::string::npos) << g.out;
		program_run again = rtsock(k, { "device", "add", n, "lladdr", MAC });
		EXPECT_EQ(again.status, 1);
		EXPECT_EQ(again.err, "rtsock: device add: File exists\n");
	}
	for (const char *n : names) {
		SCOPED_TRACE(n);
		EXPECT_EQ(rtsock(k, { "device", "delete", n }).status, 0);
		program_run g = rtsock(k, { "device", "get", n });
		EXPECT_EQ(g.status, 1);
		EXPECT_EQ(g.err, "rtsock: device get: No such file or directory\n");
	}
}

TEST(EtherPortsBoard, BadRequestsAttachNothingAndLeakNothing)
{
	kernel_session k{ KERNEL_BIN };
	struct bad_case {
		std::vector<std::string> words;
		std::string err;
	};
	const std::string inval = "rtsock: device add: Invalid argument\n";
	const std::vector<bad_case> cases = {
		{ { "ge0/0/0", "lladdr", MAC }, inval },           // no prefix of a device type
		{ { "zz-0/0/0", "lladdr", MAC }, inval },          // a prefix nobody registered
		{ { "ge", "lladdr", MAC }, inval },                // a prefix's letters without its dash
		{ { "ge-0/0/0" }, inval },                         // no link-level address
	};
	// One refused add first: what the first request of a socket sets up stays.
	(void)rtsock(k, { "device", "add", "ge0/0/0" });
	std::map<std::string, long> before = memory_counts(k);
	ASSERT_FALSE(before.empty());
	for (const bad_case &c : cases) {
		std::vector<std::string> w = { "device", "add" };
		w.insert(w.end(), c.words.begin(), c.words.end());
		SCOPED_TRACE(c.words[0]);
		program_run r = rtsock(k, w);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, c.err);
		program_run g = rtsock(k, { "device", "get", c.words[0] });
		EXPECT_NE(g.status, 0) << g.out;
	}
	EXPECT_EQ(settled_counts(k, before), before);
	// The counts see what a port takes.
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/0", "lladdr", MAC }).status, 0);
	std::map<std::string, long> with_port = memory_counts(k);
	EXPECT_GT(with_port["malloc devbuf"], before["malloc devbuf"]);
}

TEST(EtherPortsBoard, UnitOnAPort)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/0", "lladdr", MAC, "link", "up" }).status, 0);
	// A first unit makes the unit tables' first blocks, which stay.
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/0", "0" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/0", "0" }).status, 0);
	std::map<std::string, long> before = settled_counts(k, memory_counts(k));
	program_run u = rtsock(k, { "unit", "add", "ge-0/0/0", "0" });
	ASSERT_EQ(u.status, 0) << u.err << k.console();
	program_run g = rtsock(k, { "unit", "get", "ge-0/0/0", "0" });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(g.out.rfind("get unit ge-0/0/0.0 index ", 0), 0u) << g.out;
	// An untagged port has one unit.
	program_run two = rtsock(k, { "unit", "add", "ge-0/0/0", "1" });
	EXPECT_EQ(two.status, 1);
	EXPECT_EQ(two.err, "rtsock: unit add: File exists\n");
	// The device goes only after its units.
	program_run busy = rtsock(k, { "device", "delete", "ge-0/0/0" });
	EXPECT_EQ(busy.status, 1);
	EXPECT_EQ(busy.err, "rtsock: device delete: Device busy\n");
	EXPECT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/0", "0" }).status, 0);
	g = rtsock(k, { "unit", "get", "ge-0/0/0", "0" });
	EXPECT_EQ(g.status, 1);
	// The unit gave back what it took.
	EXPECT_EQ(settled_counts(k, before), before);
	EXPECT_EQ(rtsock(k, { "device", "delete", "ge-0/0/0" }).status, 0);
}

TEST(EtherPortsBoard, UnitNumbersOfAnUntaggedPort)
{
	kernel_session k{ KERNEL_BIN };
	// Ports of the front panel take unit 0 only; fte ports any number.
	ASSERT_EQ(rtsock(k, { "device", "add", "xe-0/0/1", "lladdr", MAC }).status, 0);
	program_run r = rtsock(k, { "unit", "add", "xe-0/0/1", "5" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "rtsock: unit add: Invalid argument\n");
	ASSERT_EQ(rtsock(k, { "device", "add", "fte-0/0/2", "lladdr", MAC }).status, 0);
	r = rtsock(k, { "unit", "add", "fte-0/0/2", "5" });
	EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
