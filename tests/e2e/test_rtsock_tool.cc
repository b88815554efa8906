// build/tools/rtsock driven as a user drives it: requests on a running
// kernel, the answers of gets, the system's error texts, and a monitor in
// a second process that prints the ifstate stream. The test kernel
// (build/kernel-ktestdom) has the interface handlers and test device types;
// the board's kernel runs the README's session with its own IPv4 family and
// ARP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/l2_road.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"
#include "tools/libsyscall/libsyscall.h"

namespace {

using namespace rtsock_tool;

std::vector<std::string> lines(const std::string &s)
{
	std::vector<std::string> v;
	size_t i = 0, j;
	while ((j = s.find('\n', i)) != std::string::npos) {
		v.push_back(s.substr(i, j - i));
		i = j + 1;
	}
	return v;
}

// The objects of show's JSON array, an object a line; none when out is not
// such an array.
std::vector<std::string> json_array(const std::string &out)
{
	std::vector<std::string> l = lines(out), objects;
	if (l.size() < 2 || l.front() != "[" || l.back() != "]")
		return objects;
	for (size_t i = 1; i + 1 < l.size(); i++) {
		std::string o = l[i];
		if (i + 2 < l.size()) {
			if (o.empty() || o.back() != ',')
				return {};
			o.pop_back();
		}
		objects.push_back(o);
	}
	return objects;
}

// "rtsock: what: " and one of the system's error texts.
bool is_system_error(const std::string &err, const std::string &what)
{
	for (int e = 1; e < 128; e++)
		if (err == "rtsock: " + what + ": " + libsyscall::error_text(e) + "\n")
			return true;
	return false;
}

TEST(RtsockTool, HelpListsEveryCommand)
{
	tool_run r = run({ "--help" });
	EXPECT_EQ(r.status, 0);
	for (const char *c : { "device OP NAME", "unit OP DEVICE UNIT", "family OP DEVICE UNIT FAMILY",
		 "address OP DEVICE UNIT FAMILY ADDRESS/LEN", "nexthop OP", "route OP PREFIX", "stats device NAME",
		 "stats unit DEVICE UNIT", "stats family IFL FAMILY", "monitor [-c COUNT]", "-j", "--socket PATH" })
		EXPECT_NE(r.out.find(c), std::string::npos) << c;
	EXPECT_EQ(r.err, "");
}

TEST(RtsockTool, BadWordsAreToldBeforeTheKernelIsReached)
{
	// No kernel at that socket: the words are refused first, in two lines:
	// what is wrong and where the command's help is.
	struct bad_case {
		std::vector<std::string> words;
		const char *err;
	} cases[] = {
		{ { "route", "add", "10.0.0.0/40" }, "rtsock: bad prefix '10.0.0.0/40'\ntry 'rtsock route help'\n" },
		{ { "route", "frob", "10.0.0.0/8" }, "rtsock: unknown operation 'frob'\ntry 'rtsock route help'\n" },
		{ { "route", "get", "198.51.100.7", "rt-type", "5" },
		    "rtsock: unknown word 'rt-type' for a lookup (exact reads the host's own route)\n"
		    "try 'rtsock route help'\n" },
		{ { "stats", "device" }, nullptr },
		{ { "monitor", "-c", "0" }, "rtsock: bad count '0'\ntry 'rtsock monitor help'\n" },
		{ { "monitor", "--frob" }, "rtsock: unknown word '--frob' for monitor\ntry 'rtsock monitor help'\n" },
		{ { "frobnicate", "get" }, "rtsock: unknown command 'frobnicate'\ntry 'rtsock help'\n" },
		{ { "help", "frobnicate" }, "rtsock: unknown command 'frobnicate'\ntry 'rtsock help'\n" },
		{ { "-x" }, "rtsock: unknown option -x\ntry 'rtsock help'\n" },
		{ {}, "rtsock: no command\ntry 'rtsock help'\n" },
	};
	for (const bad_case &c : cases) {
		std::vector<std::string> args = { "--socket", "/nonexistent/sock" };
		args.insert(args.end(), c.words.begin(), c.words.end());
		tool_run r = run(args);
		std::string what = c.words.empty() ? "(none)" : c.words[0] + " " + c.words.back();
		EXPECT_EQ(r.status, 2) << what;
		EXPECT_EQ(r.out, "") << what;
		EXPECT_LE(lines(r.err).size(), 3u) << what << ": " << r.err;
		if (c.err != nullptr)
			EXPECT_EQ(r.err, c.err) << what;
		else
			EXPECT_NE(r.err.find("\ntry 'rtsock stats help'\n"), std::string::npos) << what << ": " << r.err;
	}
	tool_run r = run({ "--socket", "/nonexistent/sock", "device", "get", "ge-0/0/0" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err.rfind("rtsock: cannot reach the kernel: ", 0), 0u) << r.err;
}

// help COMMAND, COMMAND help and COMMAND --help (the option anywhere) print
// that command's lines of the usage and no other command's.
TEST(RtsockTool, HelpOfACommandIsItsSynopsis)
{
	struct help_case {
		std::vector<std::string> words;
		const char *has;
	} cases[] = {
		{ { "help", "route" }, "  route OP PREFIX " },
		{ { "route", "help" }, "  route OP PREFIX " },
		{ { "route", "--help" }, "  route OP PREFIX " },
		{ { "route", "get", "198.51.100.7", "-h" }, "  route get ADDRESS [table N]\n" },
		{ { "--help", "route" }, "  route get ADDRESS [table N]\n" },
		{ { "help", "monitor" }, "  monitor [-c COUNT] " },
		{ { "stats", "help" }, "  stats route PREFIX " },
	};
	tool_run whole = run({ "help" });
	EXPECT_EQ(whole.status, 0);
	EXPECT_EQ(whole.out, run({ "--help" }).out);
	for (const help_case &c : cases) {
		tool_run r = run(c.words);
		EXPECT_EQ(r.status, 0) << c.words[0] << " " << c.words[1];
		EXPECT_EQ(r.err, "") << c.words[0] << " " << c.words[1];
		EXPECT_NE(r.out.find(c.has), std::string::npos) << c.words[0] << " " << c.words[1] << ":\n" << r.out;
		EXPECT_EQ(r.out.find("  device OP NAME"), std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("usage:"), std::string::npos) << r.out;
		// every line of it is a line of the whole usage
		for (const std::string &l : lines(r.out))
			EXPECT_NE(whole.out.find(l + "\n"), std::string::npos) << l;
	}
	EXPECT_EQ(run({ "help", "route" }).out, run({ "route", "--help" }).out);
}

class RtsockToolSession : public ::testing::Test {
protected:
	kernel_session k{ KERNEL_KTESTDOM_BIN };
	tool_run tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	}
	std::vector<std::string> with_socket(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return args;
	}
};

// The lines of a monitor that name the device dev.
std::vector<std::string> about(const std::vector<std::string> &l, const std::string &dev)
{
	std::vector<std::string> v;
	for (const std::string &x : l)
		if (x.find(dev) != std::string::npos)
			v.push_back(x);
	return v;
}

TEST_F(RtsockToolSession, InterfacesShowInGetsAndInTheMonitor)
{
	// A monitor is first caught up on what the kernel made at boot (the
	// local device and its units, the test modules' devices): count those.
	// The test module's unit nh-0/0/0.0 is the boot's last record.
	background boot(with_socket({ "monitor", "-c", "1000" }));
	ASSERT_TRUE(boot.saw("add family nh-0/0/0.0 inet ", 60000)) << slurp(boot.out);
	size_t nboot = lines(boot.finish(0).out).size();
	const std::string n3 = std::to_string(nboot + 3), n4 = std::to_string(nboot + 4);

	background mon(with_socket({ "-j", "monitor", "-c", n3 }));
	for (std::vector<std::string> add : std::vector<std::vector<std::string>>{
		 { "device", "add", "ge-0/0/0", "link", "up" }, { "unit", "add", "ge-0/0/0", "3" },
		 { "family", "add", "ge-0/0/0", "3", "inet", "table", "0" } }) {
		tool_run r = tool(add);
		EXPECT_EQ(r.status, 0) << add[0] << ": " << r.err;
		EXPECT_EQ(r.out, "") << add[0];
	}

	tool_run g = tool({ "device", "get", "ge-0/0/0" });
	ASSERT_EQ(g.status, 0) << g.err;
	std::vector<std::string> l = lines(g.out);
	ASSERT_EQ(l.size(), 1u) << g.out;
	EXPECT_EQ(l[0].rfind("get device ge-0/0/0 index ", 0), 0u) << l[0];
	EXPECT_NE(l[0].find(" link up "), std::string::npos) << l[0];
	g = tool({ "-j", "unit", "get", "ge-0/0/0", "3" });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(g.out.rfind("{\"op\":\"get\",\"type\":\"unit\",\"name\":\"ge-0/0/0.3\",\"index\":", 0), 0u) << g.out;

	// The monitor saw the three adds in order, with its own sequence.
	tool_run m = mon.finish(10000);
	EXPECT_EQ(m.status, 0) << m.err;
	l = lines(m.out);
	ASSERT_EQ(l.size(), nboot + 3) << m.out;
	l = about(l, "ge-0/0/0");
	ASSERT_EQ(l.size(), 3u) << m.out;
	EXPECT_EQ(l[0].rfind("{\"op\":\"add\",\"type\":\"device\",\"name\":\"ge-0/0/0\",", 0), 0u) << l[0];
	EXPECT_EQ(l[1].rfind("{\"op\":\"add\",\"type\":\"unit\",\"name\":\"ge-0/0/0.3\",", 0), 0u) << l[1];
	EXPECT_EQ(l[2].rfind("{\"op\":\"add\",\"type\":\"family\",\"name\":\"ge-0/0/0.3\",\"family\":\"inet\",", 0), 0u)
	    << l[2];
	for (size_t i = 0; i < l.size(); i++)
		EXPECT_NE(l[i].find("\"seq\":" + std::to_string(nboot + i + 1) + "}"), std::string::npos) << l[i];

	// A monitor that starts later is caught up on what is there, parents
	// first, and sees the delete that follows.
	background late(with_socket({ "monitor", "-c", n4 }));
	EXPECT_TRUE(late.saw("add family ge-0/0/0.3 inet ", 30000));
	EXPECT_EQ(tool({ "family", "delete", "ge-0/0/0", "3", "inet" }).status, 0);
	m = late.finish(10000);
	EXPECT_EQ(m.status, 0) << m.err;
	l = about(lines(m.out), "ge-0/0/0");
	ASSERT_EQ(l.size(), 4u) << m.out;
	EXPECT_EQ(l[0].rfind("add device ge-0/0/0 ", 0), 0u) << l[0];
	EXPECT_EQ(l[1].rfind("add unit ge-0/0/0.3 ", 0), 0u) << l[1];
	EXPECT_EQ(l[2].rfind("add family ge-0/0/0.3 inet ", 0), 0u) << l[2];
	EXPECT_EQ(l[3].rfind("delete family ge-0/0/0.3 inet ", 0), 0u) << l[3];
}

// A monitor started once next hops and routes exist is told of them, each
// next hop once and before the route over it (the test kernel's unit
// nh-0/0/0.0 makes next hops).
TEST_F(RtsockToolSession, LateMonitorIsToldOfExistingNextHopsAndRoutes)
{
	tool_run u = tool({ "-j", "unit", "get", "nh-0/0/0", "0" });
	ASSERT_EQ(u.status, 0) << u.err;
	size_t at = u.out.find("\"index\":");
	ASSERT_NE(at, std::string::npos) << u.out;
	const std::string ifl = std::to_string(strtoul(u.out.c_str() + at + 8, nullptr, 10));
	const std::string nh = "900";
	tool_run r = tool({ "nexthop", "add", "index", nh, "type", "unicast", "family", "inet", "ifl", ifl, "gateway",
		"10.0.0.9" });
	ASSERT_EQ(r.status, 0) << r.err;
	r = tool({ "route", "add", "203.0.113.0/24", "nexthop", nh });
	ASSERT_EQ(r.status, 0) << r.err;

	// The route is the last record: once it is printed, all is.
	background mon(with_socket({ "monitor", "-c", "1000" }));
	const std::string route_line = "add route 203.0.113.0/24 ";
	mon.saw(route_line, 60000);
	const std::string mon_out = mon.finish(0).out;
	std::vector<std::string> l = lines(mon_out);
	int nh_line = -1, rt_line = -1, nh_lines = 0;
	for (size_t i = 0; i < l.size(); i++) {
		if (l[i].rfind("add nexthop index " + nh + " ", 0) == 0 && nh_lines++ == 0)
			nh_line = (int)i;
		if (l[i].rfind(route_line, 0) == 0)
			rt_line = (int)i;
	}
	EXPECT_EQ(nh_lines, 1) << "next hop " << nh << " in:\n" << mon_out;
	EXPECT_GE(rt_line, 0);
	EXPECT_LT(nh_line, rt_line);
}

TEST_F(RtsockToolSession, KernelErrorsPrintTheSystemTexts)
{
	ASSERT_EQ(tool({ "device", "add", "xe-0/0/1" }).status, 0);
	ASSERT_EQ(tool({ "unit", "add", "xe-0/0/1", "0" }).status, 0);
	ASSERT_EQ(tool({ "family", "add", "xe-0/0/1", "0", "inet" }).status, 0);
	struct {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "device", "add", "xe-0/0/1" }, "rtsock: device add: EEXIST (File exists)\n" },
		{ { "device", "add", "qq-0/0/0" }, "rtsock: device add: EINVAL (Invalid argument)\n" },
		{ { "device", "get", "xe-9/9/9" }, "rtsock: device get: ENOENT (No such file or directory)\n" },
		{ { "unit", "get", "xe-0/0/1", "7" }, "rtsock: unit get: ENOENT (No such file or directory)\n" },
		{ { "family", "add", "xe-0/0/9", "0", "inet" }, "rtsock: family add: ENOENT (No such file or directory)\n" },
		{ { "family", "add", "xe-0/0/1", "0", "inet" }, "rtsock: family add: EEXIST (File exists)\n" },
		// What has children cannot go.
		{ { "unit", "delete", "xe-0/0/1", "0" }, "rtsock: unit delete: EBUSY (Device busy)\n" },
		{ { "device", "delete", "xe-0/0/1" }, "rtsock: device delete: EBUSY (Device busy)\n" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		std::string what = c.cmd[0] + " " + c.cmd[1];
		EXPECT_EQ(r.status, 1) << what;
		EXPECT_EQ(r.out, "") << what;
		EXPECT_EQ(r.err, c.err) << what;
	}
	// Whatever the kernel can do with next hops and routes, its answer is
	// a success or a system error text.
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "nexthop", "get", "index", "4000" }, { "route", "get", "192.0.2.0/24" } }) {
		tool_run r = tool(cmd);
		EXPECT_TRUE(r.status == 0 || (r.status == 1 && is_system_error(r.err, cmd[0] + " get"))) << r.err;
	}
}

// A batch answers every line as the command alone would, each followed by
// its status; the worst status is the batch's, and neither a kernel's
// error nor a bad line stops the lines after it.
TEST_F(RtsockToolSession, BatchAnswersEachLineAsItsCommandAlone)
{
	ASSERT_EQ(tool({ "device", "add", "xe-0/0/2" }).status, 0);
	std::vector<std::vector<std::string>> lines = { { "device", "get", "xe-0/0/2" }, { "device", "get", "xe-9/9/9" },
		{ "device", "frobnicate" }, { "unit", "get", "xe-0/0/2", "3" }, { "device", "get", "xe-0/0/2" } };
	std::string file = k.dir + "/batch", text, want;
	for (auto &l : lines) {
		std::string line;
		for (auto &w : l)
			line += (line.empty() ? "" : "  ") + w;   // blanks of any width part the words
		text += line + "\n";
	}
	text += "\n";   // an empty line is skipped
	FILE *f = fopen(file.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fwrite(text.data(), 1, text.size(), f);
	fclose(f);
	tool_run b = tool({ "-j", "--batch", file });
	// What each command prints alone.
	for (auto l : lines) {
		std::vector<std::string> alone = l;
		alone.insert(alone.begin(), "-j");
		tool_run r = tool(alone);
		want += r.out + "= " + std::to_string(l[1] == "frobnicate" ? 2 : r.status) + "\n";
	}
	EXPECT_EQ(b.out, want) << b.err;
	EXPECT_EQ(b.status, 2);
	EXPECT_NE(b.err.find("rtsock: device get: ENOENT (No such file or directory)"), std::string::npos) << b.err;
	EXPECT_EQ(tool({ "--batch", k.dir + "/none" }).status, 2);
}

// On the board's kernel a route names an existing next hop by its index
// alone, as a daemon does: here the main table's discard next hop.
TEST(RtsockToolBoard, RouteOverAnExistingNextHop)
{
	kernel_session k{ KERNEL_BIN };
	auto tool = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	};
	tool_run d = tool({ "-j", "route", "get", "0.0.0.0/0", "rt-type", "5" });
	ASSERT_EQ(d.status, 0) << d.err;
	size_t at = d.out.find("\"nexthop\":");
	ASSERT_NE(at, std::string::npos) << d.out;
	const std::string index = std::to_string(strtoul(d.out.c_str() + at + 10, nullptr, 10));

	// The monitor reads a state stream, where a delete cancels an add it
	// has not read: it is caught up (the default route printed) before the
	// add, and has printed the add before the delete.
	background mon({ "--socket", k.sock, "monitor", "-c", "1000" });
	EXPECT_TRUE(mon.saw("add route 0.0.0.0/0 table 0 rt-type 5 nexthop " + index + " ", 30000));
	tool_run r = tool({ "route", "add", "198.51.100.0/24", "nexthop", index });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	tool_run g = tool({ "route", "get", "198.51.100.0/24" });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(g.out.rfind("get route 198.51.100.0/24 table 0 rt-type 1 nexthop " + index + " nh-type discard ", 0), 0u)
	    << g.out;
	EXPECT_TRUE(mon.saw("add route 198.51.100.0/24 table 0 rt-type 1 nexthop " + index + " ", 30000));
	// A second add of the prefix replaces the route; a delete removes it.
	EXPECT_EQ(tool({ "route", "add", "198.51.100.0/24", "nexthop", index }).status, 0);
	EXPECT_EQ(tool({ "route", "delete", "198.51.100.0/24" }).status, 0);
	r = tool({ "route", "get", "198.51.100.0/24" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "rtsock: route get: ENOENT (No such file or directory)\n");
	// A next hop that does not exist is refused.
	r = tool({ "route", "add", "198.51.101.0/24", "nexthop", "999999" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "rtsock: route add: ENOENT (No such file or directory)\n");

	mon.saw("delete route 198.51.100.0/24 ", 30000);
	tool_run m = mon.finish(3000);
	EXPECT_NE(m.out.find("add route 198.51.100.0/24 table 0 rt-type 1 nexthop " + index + " "), std::string::npos)
	    << m.out;
	EXPECT_NE(m.out.find("delete route 198.51.100.0/24 "), std::string::npos) << m.out;
}

// The rtsock session of README.md as it stands: every line of its block
// that runs build/tools/rtsock, in order, with the comment after '#' (but
// "terminal ...") the output it promises, where N is a number and "..."
// anything.
struct readme_step {
	std::vector<std::string> words;
	std::string expect;
};

std::vector<readme_step> readme_session()
{
	// This file's path, as the compiler (run in the build tree) was given it.
	std::string src = __FILE__;
	if (src[0] != '/')
		src = std::string(BUILD_DIR) + "/" + src;
	std::string text = ::slurp(src.substr(0, src.rfind("tests/e2e/")) + "README.md");
	size_t at = text.find("`build/tools/rtsock` speaks"), end = text.find("The monitor prints", at);
	std::vector<readme_step> steps;
	if (at == std::string::npos || end == std::string::npos)
		return steps;
	const std::string lead = "    build/tools/rtsock ";
	for (const std::string &l : lines(text.substr(at, end - at))) {
		if (l.rfind(lead, 0) != 0)
			continue;
		readme_step st;
		size_t hash = l.find('#');
		std::string cmd = l.substr(lead.size(), hash == std::string::npos ? std::string::npos : hash - lead.size());
		for (size_t i = 0, j; i < cmd.size(); i = j + 1) {
			j = cmd.find(' ', i);
			if (j == std::string::npos)
				j = cmd.size();
			if (j > i)
				st.words.push_back(cmd.substr(i, j - i));
		}
		if (hash != std::string::npos && l.compare(hash, 10, "# terminal") != 0)
			st.expect = l.substr(l.find_first_not_of(' ', hash + 1));
		steps.push_back(st);
	}
	return steps;
}

// A README output line as a pattern: N a number, "..." any words.
bool promised(const std::string &expect, const std::string &line)
{
	std::string re = "^";
	for (size_t i = 0, j; i <= expect.size(); i = j + 1) {
		j = expect.find(' ', i);
		if (j == std::string::npos)
			j = expect.size();
		std::string w = expect.substr(i, j - i);
		if (i != 0)
			re += " ";
		if (w == "N")
			re += "[0-9]+";
		else if (w == "...")
			re += ".*";
		else
			for (char c : w)
				re += std::string(strchr("\\^$.|?*+()[]{}", c) != nullptr ? "\\" : "") + c;
	}
	return std::regex_match(line, std::regex(re + "$"));
}

// Polls a background tool's output until it holds every piece.
// The monitor's output once every piece is in it at or past from.
std::string output_with(background &b, const std::vector<std::string> &pieces, int timeout_ms = 10000,
    size_t from = 0)
{
	std::string out;
	for (int waited = 0;; waited += 50) {
		out = slurp(b.out);
		bool all = true;
		for (const std::string &p : pieces)
			all = all && out.find(p, from) != std::string::npos;
		if (all || waited >= timeout_ms)
			return out;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
}

// The line of out that starts with head, with its position; npos when none.
size_t line_at(const std::string &out, const std::string &head, size_t from = 0)
{
	for (size_t at = out.find(head, from); at != std::string::npos; at = out.find(head, at + 1))
		if (at == 0 || out[at - 1] == '\n')
			return at;
	return std::string::npos;
}

// Runs the README's session on the kernel at sock. A board's kernel skips
// at the first step after the port and its unit that it cannot do yet
// (README, "Not done yet"). The index the
// kernel gave the gateway's next hop is left in nh.
void run_readme_session(const std::string &sock, bool board, std::unique_ptr<background> &mon, std::string &nh)
{
	std::vector<readme_step> steps = readme_session();
	ASSERT_GE(steps.size(), 8u) << "the README's session block is not where it was";
	ASSERT_EQ(steps[0].words, std::vector<std::string>{ "monitor" });
	auto with = [&](std::vector<std::string> w) {
		w.insert(w.begin(), { "--socket", sock });
		return w;
	};
	mon = std::make_unique<background>(with(steps[0].words));
	// Caught up on the boot's state first.
	output_with(*mon, { "add device .local. " });
	for (size_t i = 1; i < steps.size(); i++) {
		const readme_step &st = steps[i];
		std::string what = st.words[0] + " " + st.words[1];
		tool_run r = run(with(st.words));
		ASSERT_EQ(r.status, 0) << what << ": " << r.err;
		EXPECT_EQ(r.err, "") << what;
		if (st.expect.empty()) {
			EXPECT_EQ(r.out, "") << what;
		} else {
			std::vector<std::string> l = lines(r.out);
			ASSERT_EQ(l.size(), 1u) << what << ": " << r.out;
			EXPECT_TRUE(promised(st.expect, l[0])) << what << ": " << l[0] << "\nwhere the README says: " << st.expect;
		}
	}

	// The monitor saw the session in order: the interface, the address
	// with its local host route and subnet route, the gateway's next hop,
	// then the route over it. On the board the gateway's next hop is an
	// ARP entry that waits for its neighbour (a HOLD next hop).
	const std::string gwtype = board ? "hold" : "unicast";
	std::string out = output_with(*mon, { "add route 198.51.100.0/24 ", "add route 203.0.113.128/25 " });
	size_t dev = line_at(out, "add device ge-0/0/0 index ");
	size_t unit = line_at(out, "add unit ge-0/0/0.0 ", dev);
	size_t fam = line_at(out, "add family ge-0/0/0.0 inet ", unit);
	size_t local = line_at(out, "add route 192.0.2.1/32 table 0 rt-type 7 ", fam);
	size_t subnet = line_at(out, "add route 192.0.2.0/24 table 0 rt-type 7 ", fam);
	size_t addr = line_at(out, "add address ge-0/0/0.0 inet ", fam);
	size_t gw = line_at(out, "add nexthop index ", addr);
	ASSERT_NE(dev, std::string::npos) << out;
	EXPECT_NE(unit, std::string::npos) << out;
	EXPECT_NE(fam, std::string::npos) << out;
	EXPECT_NE(local, std::string::npos) << out;
	EXPECT_NE(subnet, std::string::npos) << out;
	ASSERT_NE(addr, std::string::npos) << out;
	ASSERT_NE(gw, std::string::npos) << out;
	EXPECT_NE(out.find(" gateway 192.0.2.1 ", local), std::string::npos) << out;
	std::string gwline = out.substr(gw, out.find('\n', gw) - gw);
	EXPECT_NE(gwline.find(" nh-type " + gwtype + " family inet ifl "), std::string::npos) << gwline;
	EXPECT_NE(gwline.find(" gateway 192.0.2.2 "), std::string::npos) << gwline;
	nh = std::to_string(strtoul(gwline.c_str() + strlen("add nexthop index "), nullptr, 10));
	size_t via = line_at(out, "add route 198.51.100.0/24 table 0 rt-type 1 nexthop " + nh + " nh-type " + gwtype +
	    " gateway 192.0.2.2 ", gw);
	EXPECT_NE(via, std::string::npos) << out;
	if (board) {
		EXPECT_NE(line_at(out, "add route 192.0.2.2/32 table 0 rt-type 9 nexthop " + nh + " ", gw), std::string::npos)
		    << out;
	}
	// The discard and reject routes take the table's next hops of those kinds.
	for (const char *r : { "203.0.113.0/25 table 0 rt-type 1 nexthop N nh-type discard seq N",
		 "203.0.113.128/25 table 0 rt-type 1 nexthop N nh-type reject seq N" }) {
		std::string want = std::string("add route ") + r;
		size_t at = line_at(out, want.substr(0, want.find(" table")) + " ", via);
		ASSERT_NE(at, std::string::npos) << out;
		EXPECT_TRUE(promised(want, out.substr(at, out.find('\n', at) - at))) << out;
	}
}

TEST_F(RtsockToolSession, ReadmeSessionRunsAsWritten)
{
	std::unique_ptr<background> mon;
	std::string nh;
	run_readme_session(k.sock, false, mon, nh);
	if (HasFatalFailure())
		return;

	// A next hop is deleted by its index alone: the daemon's hold goes,
	// the route keeps it until the route goes; what is gone is told.
	struct {
		std::vector<std::string> cmd;
		int status;
		const char *err;
	} cases[] = {
		{ { "nexthop", "delete", "index", nh }, 0, "" },
		{ { "nexthop", "get", "index", nh }, 0, "" },
		{ { "route", "delete", "198.51.100.0/24" }, 0, "" },
		{ { "nexthop", "get", "index", nh }, 1, "rtsock: nexthop get: ENOENT (No such file or directory)\n" },
		{ { "nexthop", "delete", "index", nh }, 1, "rtsock: nexthop delete: ENOENT (No such file or directory)\n" },
		{ { "address", "delete", "ge-0/0/0", "0", "inet", "192.0.2.1/24" }, 0, "" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, c.status) << c.cmd[0] << " " << c.cmd[1] << ": " << r.err;
		EXPECT_EQ(r.err, c.err) << c.cmd[0] << " " << c.cmd[1];
	}
	// The address takes its routes with it.
	std::string out = output_with(*mon, { "delete route 192.0.2.0/24 ", "delete route 192.0.2.1/32 " });
	size_t del = line_at(out, "delete nexthop index " + nh + " ");
	EXPECT_NE(del, std::string::npos) << out;
	EXPECT_NE(line_at(out, "delete route 192.0.2.0/24 table 0 rt-type 7 ", del), std::string::npos) << out;
	EXPECT_NE(line_at(out, "delete route 192.0.2.1/32 table 0 rt-type 7 ", del), std::string::npos) << out;
}

// The next hop a route over a gateway got, from a get of the route.
std::string route_nexthop(const tool_run &g)
{
	size_t at = g.out.find(" nexthop ");
	return g.status == 0 && at != std::string::npos ? std::to_string(strtoul(g.out.c_str() + at + 9, nullptr, 10))
							 : "none: " + g.err;
}

// Each gateway on an address's subnet is a next hop of its own, found
// again by whoever names it; a gateway off every subnet, or on a subnet
// whose address has gone, has none.
TEST_F(RtsockToolSession, GatewaysOnAnAddressSubnetAreNextHopsOfTheirOwn)
{
	struct {
		const char *dev, *family, *address, *gw1, *gw2, *off, *p1, *p2, *p3;
	} cases[] = {
		{ "xe-0/0/3", "inet", "192.0.2.1/24", "192.0.2.2", "192.0.2.3", "203.0.113.1", "198.51.100.0/26",
		    "198.51.100.64/26", "198.51.100.128/26" },
		{ "xe-0/0/4", "inet6", "2001:db8::1/64", "2001:db8::2", "2001:db8::3", "2001:db8:ffff::1",
		    "2001:db8:1::/48", "2001:db8:2::/48", "2001:db8:3::/48" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.family);
		for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{ { "device", "add", c.dev },
			 { "unit", "add", c.dev, "0" }, { "family", "add", c.dev, "0", c.family },
			 { "address", "add", c.dev, "0", c.family, c.address }, { "route", "add", c.p1, "gateway", c.gw1 },
			 { "route", "add", c.p2, "gateway", c.gw2 }, { "route", "add", c.p3, "gateway", c.gw1 } }) {
			tool_run r = tool(cmd);
			ASSERT_EQ(r.status, 0) << cmd[0] << " " << cmd[1] << ": " << r.err;
		}
		std::string n1 = route_nexthop(tool({ "route", "get", c.p1 })), n2 = route_nexthop(tool({ "route", "get", c.p2 })),
			    n3 = route_nexthop(tool({ "route", "get", c.p3 }));
		EXPECT_NE(n1, n2);
		EXPECT_EQ(n1, n3);
		tool_run r = tool({ "nexthop", "add", "type", "unicast", "gateway", c.off });
		EXPECT_EQ(r.err, "rtsock: nexthop add: ENOENT (No such file or directory)\n");
		EXPECT_EQ(tool({ "address", "delete", c.dev, "0", c.family, c.address }).status, 0);
		r = tool({ "nexthop", "add", "type", "unicast", "gateway", c.gw1 });
		EXPECT_EQ(r.err, "rtsock: nexthop add: ENOENT (No such file or directory)\n");
	}
}

// A table's built-in next hops serve routes of their own family: a route
// of the other IP family over any of them is refused with EINVAL, on both
// kernels, and leaves the next hop as it was and the kernel serving.
// One kernel each (every step is a tool run: both in one test outlast a
// loaded machine's time limit).
void other_family_refused(const char *bin)
{
	kernel_session k{ bin };
	auto tool = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	};
	// The main tables' next hops, as gets show them.
	struct builtin {
		std::string index, line;
		bool v6;
	};
	std::vector<builtin> found;
	for (int i = 1; i < 64; i++) {
		tool_run g = tool({ "nexthop", "get", "index", std::to_string(i) });
		if (g.status != 0)
			continue;
		bool v6 = g.out.find(" family inet6 ") != std::string::npos;
		if (v6 || g.out.find(" family inet ") != std::string::npos)
			found.push_back({ std::to_string(i), g.out, v6 });
	}
	ASSERT_GE(found.size(), 10u);
	size_t v6 = 0;
	for (const builtin &b : found)
		v6 += b.v6;
	ASSERT_GT(v6, 0u);
	ASSERT_GT(found.size() - v6, 0u);
	for (const builtin &b : found) {
		SCOPED_TRACE(b.line);
		tool_run r = tool({ "route", "add", b.v6 ? "198.51.100.0/24" : "2001:db8::/32", "nexthop", b.index });
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "rtsock: route add: EINVAL (Invalid argument)\n");
		tool_run g = tool({ "nexthop", "get", "index", b.index });
		ASSERT_EQ(g.status, 0) << g.err << k.console();
		EXPECT_EQ(g.out, b.line);
	}
	for (const char *prefix : { "198.51.100.0/24", "2001:db8::/32" }) {
		tool_run r = tool({ "route", "get", prefix });
		EXPECT_EQ(r.err, "rtsock: route get: ENOENT (No such file or directory)\n") << prefix;
	}
	// Each family's own discard next hop still takes its routes.
	for (const char *fam : { "0.0.0.0/0", "::/0" }) {
		tool_run d = tool({ "-j", "route", "get", fam, "rt-type", "5" });
		ASSERT_EQ(d.status, 0) << d.err;
		size_t at = d.out.find("\"nexthop\":");
		ASSERT_NE(at, std::string::npos) << d.out;
		const std::string index = std::to_string(strtoul(d.out.c_str() + at + 10, nullptr, 10));
		const std::string prefix = fam[0] == ':' ? "2001:db8::/32" : "198.51.100.0/24";
		EXPECT_EQ(tool({ "route", "add", prefix, "nexthop", index }).status, 0) << prefix;
		tool_run g = tool({ "route", "get", prefix });
		EXPECT_EQ(g.out.rfind("get route " + prefix + " table 0 rt-type 1 nexthop " + index + " nh-type discard ", 0),
		    0u)
		    << g.out << g.err;
	}
}

TEST(RtsockToolBoard, RouteOfTheOtherFamilyOverABuiltInNextHopIsRefused)
{
	other_family_refused(KERNEL_BIN);
}

TEST(RtsockToolBoard, RouteOfTheOtherFamilyOverABuiltInNextHopIsRefusedOnTheTestKernel)
{
	other_family_refused(KERNEL_KTESTDOM_BIN);
}

// An inet address on a port of the board owns the routes of its value and
// subnet: its local host route (rt-type 7) and its own /32 on the unit
// (rt-type 9); for a subnet of 30 bits or fewer, the broadcast and network
// addresses' /32 routes; for any subnet, the subnet's route. Deleting the
// address takes every one of them.
TEST(RtsockToolBoard, InetAddressOwnsTheRoutesOfItsValueAndSubnet)
{
	kernel_session k{ KERNEL_BIN };
	auto with = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return args;
	};
	background mon(with({ "monitor" }));
	output_with(mon, { "add device .local. " });
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" }, { "unit", "add", "ge-0/0/0", "0" },
		 { "family", "add", "ge-0/0/0", "0", "inet" } }) {
		tool_run r = run(with(cmd));
		ASSERT_EQ(r.status, 0) << cmd[0] << " " << cmd[1] << ": " << r.err << k.console();
	}
	struct {
		const char *address;
		std::vector<std::string> routes;   // "prefix table 0 rt-type N"
		std::vector<std::string> not_routes;
		const char *again;   // the error of adding the value a second time
	} cases[] = {
		{ "192.0.2.1/24",
		    { "192.0.2.1/32 table 0 rt-type 7", "192.0.2.1/32 table 0 rt-type 9", "192.0.2.255/32 table 0 rt-type 9",
			"192.0.2.0/32 table 0 rt-type 9", "192.0.2.0/24 table 0 rt-type 7" },
		    {}, "EADDRINUSE (Address already in use)" },
		{ "192.0.2.1/31",
		    { "192.0.2.1/32 table 0 rt-type 7", "192.0.2.1/32 table 0 rt-type 9", "192.0.2.0/31 table 0 rt-type 7" },
		    { "192.0.2.0/32 " }, "EADDRINUSE (Address already in use)" },
		// A host address is the family's only one.
		{ "192.0.2.1/32", { "192.0.2.1/32 table 0 rt-type 7", "192.0.2.1/32 table 0 rt-type 9" },
		    { "192.0.2.0/" }, "EADDRNOTAVAIL (Can't assign requested address)" },
	};
	size_t from = slurp(mon.out).size();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.address);
		tool_run r = run(with({ "address", "add", "ge-0/0/0", "0", "inet", c.address }));
		ASSERT_EQ(r.status, 0) << r.err << k.console();
		// The monitor reads the state stream, where a delete cancels an add
		// not yet read: it must have the address before it goes.
		output_with(mon, { "add address ge-0/0/0.0 inet local " + std::string(c.address).substr(0, 9) + "/32 " }, 60000,
		    from);
		// The same value again on the family is refused and changes nothing.
		r = run(with({ "address", "add", "ge-0/0/0", "0", "inet", c.address }));
		EXPECT_EQ(r.err, "rtsock: address add: " + std::string(c.again) + "\n");
		r = run(with({ "address", "delete", "ge-0/0/0", "0", "inet", c.address }));
		ASSERT_EQ(r.status, 0) << r.err << k.console();
		// Earlier cases printed the same route lines: only what this case
		// printed counts.
		std::vector<std::string> want{ "delete address ge-0/0/0.0 inet " };
		for (const std::string &rt : c.routes)
			want.push_back("delete route " + rt + " ");
		std::string out = output_with(mon, want, 60000, from).substr(from);
		size_t addr = line_at(out, "add address ge-0/0/0.0 inet local " + std::string(c.address).substr(0, 9) + "/32 ");
		size_t gone = line_at(out, "delete address ge-0/0/0.0 inet ", addr);
		ASSERT_NE(addr, std::string::npos) << out;
		ASSERT_NE(gone, std::string::npos) << out;
		for (const std::string &rt : c.routes) {
			size_t added = line_at(out, "add route " + rt + " ");
			EXPECT_LT(added, addr) << rt << "\n" << out;
			EXPECT_NE(line_at(out, "delete route " + rt + " ", addr), std::string::npos) << rt << "\n" << out;
		}
		for (const std::string &rt : c.not_routes)
			EXPECT_EQ(line_at(out, "add route " + rt), std::string::npos) << rt << "\n" << out;
		from += out.size();
	}
}

// The inet family's MTU on a port: 1 to 63 refused, 0 and too large take
// the port's payload, anything between is taken as asked.
TEST(RtsockToolBoard, InetFamilyMtuOfAPort)
{
	kernel_session k{ KERNEL_BIN };
	auto tool = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	};
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" }, { "unit", "add", "ge-0/0/0", "0" } })
		ASSERT_EQ(tool(cmd).status, 0) << cmd[0];
	EXPECT_EQ(tool({ "family", "add", "ge-0/0/0", "0", "inet", "mtu", "63" }).err, "rtsock: family add: EINVAL (Invalid argument)\n");
	ASSERT_EQ(tool({ "family", "add", "ge-0/0/0", "0", "inet", "mtu", "64" }).status, 0);
	struct {
		const char *mtu;
		int status;
		const char *shown;
	} cases[] = { { "64", 0, " mtu 64 " }, { "1", 1, " mtu 64 " }, { "1280", 0, " mtu 1280 " }, { "9000", 0, " mtu 1500 " },
		{ "0", 0, " mtu 1500 " } };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mtu);
		EXPECT_EQ(tool({ "family", "change", "ge-0/0/0", "0", "inet", "mtu", c.mtu }).status, c.status);
		tool_run g = tool({ "family", "get", "ge-0/0/0", "0", "inet" });
		EXPECT_NE(g.out.find(c.shown), std::string::npos) << g.out << g.err;
	}
}

// A second address of a subnet shares the first's subnet, broadcast and
// network routes; the subnet goes with the last of its addresses.
TEST(RtsockToolBoard, AddressesOfOneSubnetShareItsRoutes)
{
	kernel_session k{ KERNEL_BIN };
	auto with = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return args;
	};
	background mon(with({ "monitor" }));
	output_with(mon, { "add device .local. " });
	const std::vector<std::string> addr = { "address", "add", "ge-0/0/0", "0", "inet" };
	auto addr_op = [&](const char *op, const char *a) {
		std::vector<std::string> c = addr;
		c[1] = op;
		c.push_back(a);
		return run(with(c));
	};
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" }, { "unit", "add", "ge-0/0/0", "0" },
		 { "family", "add", "ge-0/0/0", "0", "inet" } })
		ASSERT_EQ(run(with(cmd)).status, 0) << cmd[0];
	ASSERT_EQ(addr_op("add", "192.0.2.1/24").status, 0);
	ASSERT_EQ(addr_op("add", "192.0.2.2/24").status, 0);
	// A delete cancels an add the monitor has not read.
	ASSERT_TRUE(mon.saw("add address ge-0/0/0.0 inet local 192.0.2.1/32 ", 60000)) << slurp(mon.out);
	ASSERT_EQ(addr_op("delete", "192.0.2.1/24").status, 0);
	std::string out = output_with(mon, { "delete address ge-0/0/0.0 inet local 192.0.2.1/32 " });
	const char *shared[] = { "192.0.2.0/24 table 0 rt-type 7 ", "192.0.2.255/32 table 0 rt-type 9 ",
		"192.0.2.0/32 table 0 rt-type 9 " };
	for (const char *rt : shared) {
		EXPECT_NE(line_at(out, std::string("add route ") + rt), std::string::npos) << rt << "\n" << out;
		EXPECT_EQ(out.find(std::string("add route ") + rt, line_at(out, std::string("add route ") + rt) + 1),
		    std::string::npos)
		    << "made once: " << rt << "\n" << out;
		EXPECT_EQ(line_at(out, std::string("delete route ") + rt), std::string::npos) << rt << "\n" << out;
	}
	EXPECT_NE(line_at(out, "add route 192.0.2.2/32 table 0 rt-type 7 "), std::string::npos) << out;
	ASSERT_EQ(addr_op("delete", "192.0.2.2/24").status, 0);
	out = output_with(mon, { "delete route 192.0.2.0/24 ", "delete route 192.0.2.255/32 ", "delete route 192.0.2.0/32 " });
	for (const char *rt : shared)
		EXPECT_NE(line_at(out, std::string("delete route ") + rt), std::string::npos) << rt << "\n" << out;
}

// The local next hop of a port's address is the port address's: the
// table's local family cannot delete it from under the address, and what
// the local family adds itself it can delete.
TEST(RtsockToolBoard, LocalFamilyDeletesOnlyItsOwnAddresses)
{
	kernel_session k{ KERNEL_BIN };
	auto tool = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	};
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" }, { "unit", "add", "ge-0/0/0", "0" },
		 { "family", "add", "ge-0/0/0", "0", "inet" }, { "address", "add", "ge-0/0/0", "0", "inet", "192.0.2.1/24" } })
		ASSERT_EQ(tool(cmd).status, 0) << cmd[0] << k.console();
	tool_run r = tool({ "address", "delete", ".local.", "0", "inet", "192.0.2.1/32" });
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(is_system_error(r.err, "address delete")) << r.err;
	// The port's address still has its local route and goes whole.
	EXPECT_EQ(tool({ "route", "get", "192.0.2.1/32", "rt-type", "7" }).status, 0);
	EXPECT_EQ(tool({ "address", "delete", "ge-0/0/0", "0", "inet", "192.0.2.1/24" }).status, 0) << k.console();
	EXPECT_NE(tool({ "route", "get", "192.0.2.1/32", "rt-type", "7" }).status, 0);
	// The local family's own address is its to delete.
	EXPECT_EQ(tool({ "address", "add", ".local.", "0", "inet", "198.51.100.9/32" }).status, 0) << k.console();
	EXPECT_EQ(tool({ "address", "delete", ".local.", "0", "inet", "198.51.100.9/32" }).status, 0) << k.console();
	EXPECT_EQ(tool({ "device", "get", "ge-0/0/0" }).status, 0) << k.console();
}

// Addresses of the loopback and discard units: a local next hop, and for a
// subnet a route on the unit whose next hop discards; a subnet is the
// unit's once. The discard device has unit 0 only and takes no broadcast.
// A loopback unit's option word (bit 0x100) marks its address routes: a
// change of the word announces each route again as changed, a change that
// keeps the word announces none.
TEST(RtsockToolBoard, TheLoopbackOptionWordMarksTheAddressRoutes)
{
	kernel_session k{ KERNEL_BIN };
	auto with = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return args;
	};
	background mon(with({ "monitor" }));
	output_with(mon, { "add device lo0 index 6 " });
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "unit", "add", "lo0", "5", "options", "256" }, { "family", "add", "lo0", "5", "inet" },
		 { "address", "add", "lo0", "5", "inet", "10.5.5.5/32" } }) {
		tool_run r = run(with(cmd));
		ASSERT_EQ(r.err, "") << cmd[0] << " " << cmd[1];
	}
	std::string out = output_with(mon, { "add route 10.5.5.5/32 " });
	// the same word again: nothing to announce; then the word cleared
	ASSERT_EQ(run(with({ "unit", "change", "lo0", "5", "options", "256", "rate", "1000" })).err, "");
	ASSERT_EQ(run(with({ "unit", "change", "lo0", "5", "options", "0", "rate", "1000" })).err, "");
	// a marker: everything before it has been announced
	ASSERT_EQ(run(with({ "address", "add", "lo0", "5", "inet", "10.5.5.6/32" })).err, "");
	out = output_with(mon, { "add route 10.5.5.6/32 " });
	const size_t marker = line_at(out, "add route 10.5.5.6/32 ");
	ASSERT_NE(marker, std::string::npos) << out;
	const size_t first = line_at(out, "change route 10.5.5.5/32 ");
	ASSERT_NE(first, std::string::npos) << out;
	EXPECT_LT(first, marker) << out;
	const size_t second = line_at(out, "change route 10.5.5.5/32 ", first + 1);
	EXPECT_TRUE(second == std::string::npos || second > marker) << out;
	// set again: both routes announced again
	ASSERT_EQ(run(with({ "unit", "change", "lo0", "5", "options", "256", "rate", "1000" })).err, "");
	out = output_with(mon, { "change route 10.5.5.5/32 ", "change route 10.5.5.6/32 " }, 10000, marker);
	EXPECT_NE(out.find("change route 10.5.5.5/32 ", marker), std::string::npos) << out;
	EXPECT_NE(out.find("change route 10.5.5.6/32 ", marker), std::string::npos) << out;
}

// A loopback unit takes the table families (inet, inet6, MPLS and ISO,
// each in a table that exists) and reports the Ethernet segment it was
// given; its ISO addresses are the router's own, refused twice or on a
// prefix that is no whole number of bytes.
TEST(RtsockToolBoard, LoopbackUnitsTakeTheTableFamiliesAndReportTheirSegment)
{
	kernel_session k{ KERNEL_BIN };
	auto with = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return args;
	};
	const std::string SEG = "0a0b0c0d0e0f10111213";
	ASSERT_EQ(run(with({ "unit", "add", "lo0", "7", "esi", SEG + ",2" })).err, "");
	tool_run r = run(with({ "unit", "get", "lo0", "7" }));
	EXPECT_NE(r.out.find("esi " + SEG + ",2"), std::string::npos) << r.out << r.err;
	for (const char *af : { "inet", "inet6", "mpls", "iso" }) {
		ASSERT_EQ(run(with({ "family", "add", "lo0", "7", af })).err, "") << af;
		r = run(with({ "family", "get", "lo0", "7", af }));
		EXPECT_EQ(r.err, "") << af;
		EXPECT_NE(r.out.find("lo0.7"), std::string::npos) << af << ": " << r.out;
	}
	struct refusal {
		std::vector<std::string> args;
		const char *error;
	} cases[] = {
		{ { "family", "add", "lo0", "8", "mpls", "table", "77" }, "ENOENT" },
		{ { "address", "add", "lo0", "7", "iso", "7:49000119200000090001/80" }, "EADDRINUSE" },
		{ { "address", "add", "lo0", "7", "iso", "7:49000119200000090002/44" }, "EADDRNOTAVAIL" },
	};
	ASSERT_EQ(run(with({ "address", "add", "lo0", "7", "iso", "7:49000119200000090001/80" })).err, "");
	ASSERT_EQ(run(with({ "unit", "add", "lo0", "8" })).err, "");
	for (const refusal &c : cases) {
		r = run(with(c.args));
		EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args[4] << ": " << r.err;
	}
	EXPECT_NE(run(with({ "family", "get", "lo0", "8", "mpls" })).status, 0);
	// the families go before their unit, MPLS as the others
	ASSERT_EQ(run(with({ "address", "delete", "lo0", "7", "iso", "7:49000119200000090001/80" })).err, "");
	for (const char *af : { "iso", "mpls", "inet6", "inet" })
		ASSERT_EQ(run(with({ "family", "delete", "lo0", "7", af })).err, "") << af;
	EXPECT_NE(run(with({ "family", "get", "lo0", "7", "mpls" })).status, 0);
	ASSERT_EQ(run(with({ "unit", "delete", "lo0", "7" })).err, "");
}

// The static devices lo0 and dsc carry their attribute word (3) in every
// device message, in its own field: the device flags stay theirs.
TEST(RtsockToolBoard, TheLoopbackAndDiscardDevicesCarryTheirAttributeWord)
{
	kernel_session k{ KERNEL_BIN };
	auto with = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return args;
	};
	background mon(with({ "monitor" }));
	const std::string out = output_with(mon, { "add device lo0 index 6 ", "add device dsc index 5 " });
	for (const char *name : { "lo0", "dsc" }) {
		EXPECT_NE(out.find(std::string("add device ") + name + " index "), std::string::npos) << out;
		tool_run r = run(with({ "device", "get", name }));
		ASSERT_EQ(r.err, "") << name;
		EXPECT_NE(r.out.find(" attr 0x3 "), std::string::npos) << r.out;
	}
	EXPECT_NE(run(with({ "device", "get", "lo0" })).out.find(" flags 0x2 "), std::string::npos);
	EXPECT_NE(run(with({ "device", "get", "dsc" })).out.find(" flags 0x12 "), std::string::npos);
}

TEST(RtsockToolBoard, LoopbackAndDiscardAddressesDiscardTheirSubnets)
{
	kernel_session k{ KERNEL_BIN };
	auto with = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return args;
	};
	background mon(with({ "monitor" }));
	output_with(mon, { "add device lo0 index 6 ", "add device dsc index 5 " });
	struct {
		std::vector<std::string> cmd;
		const char *err;
	} steps[] = {
		{ { "unit", "add", "lo0", "0" }, "" },
		{ { "family", "add", "lo0", "0", "inet" }, "" },
		{ { "address", "add", "lo0", "0", "inet", "10.1.1.1/24" }, "" },
		{ { "address", "add", "lo0", "0", "inet", "10.1.1.2/24" }, "rtsock: address add: EADDRINUSE (Address already in use)\n" },
		{ { "address", "add", "lo0", "0", "inet", "10.2.2.2/32" }, "" },
		// the same address again is refused, and the kernel goes on
		{ { "address", "add", "lo0", "0", "inet", "10.2.2.2/32" }, "rtsock: address add: EADDRINUSE (Address already in use)\n" },
		{ { "unit", "add", "dsc", "1" }, "rtsock: unit add: EINVAL (Invalid argument)\n" },
		{ { "unit", "add", "dsc", "0" }, "" },
		{ { "family", "add", "dsc", "0", "inet" }, "" },
		{ { "family", "add", "dsc", "0", "inet6" }, "rtsock: family add: EPROTONOSUPPORT (Protocol not supported)\n" },
		{ { "address", "add", "dsc", "0", "inet", "192.0.2.9/32", "broadcast", "192.0.2.255" },
		    "rtsock: address add: EINVAL (Invalid argument)\n" },
		{ { "address", "add", "dsc", "0", "inet", "192.0.2.9/32" }, "" },
		{ { "address", "add", "dsc", "0", "inet", "192.0.2.9/32" }, "rtsock: address add: EADDRINUSE (Address already in use)\n" },
	};
	for (const auto &st : steps) {
		tool_run r = run(with(st.cmd));
		EXPECT_EQ(r.err, st.err) << st.cmd[0] << " " << st.cmd[1] << " " << st.cmd[2] << " " << st.cmd.back();
	}
	std::string out = output_with(mon, { "add address dsc.0 inet " });
	size_t subnet = line_at(out, "add route 10.1.1.0/24 table 0 rt-type 7 ");
	ASSERT_NE(subnet, std::string::npos) << out;
	EXPECT_NE(out.find(" nh-type discard ", subnet), std::string::npos) << out;
	EXPECT_NE(line_at(out, "add route 10.1.1.1/32 table 0 rt-type 7 "), std::string::npos) << out;
	EXPECT_NE(line_at(out, "add route 10.2.2.2/32 table 0 rt-type 7 "), std::string::npos) << out;
	EXPECT_EQ(line_at(out, "add route 10.1.1.2/"), std::string::npos) << out;
	EXPECT_EQ(out.find("add route 10.2.2.2/32 table 0 rt-type 7 nexthop", line_at(out, "add route 10.2.2.2/32 table 0 rt-type 7 ") + 1),
	    std::string::npos)
	    << "a host address has no subnet route\n" << out;
	EXPECT_EQ(line_at(out, "add route 192.0.2.255/"), std::string::npos) << out;
	// Deleting takes the routes with the address.
	EXPECT_EQ(run(with({ "address", "delete", "lo0", "0", "inet", "10.1.1.1/24" })).status, 0);
	out = output_with(mon, { "delete route 10.1.1.0/24 ", "delete route 10.1.1.1/32 " });
	EXPECT_NE(line_at(out, "delete route 10.1.1.0/24 table 0 rt-type 7 "), std::string::npos) << out;
	EXPECT_NE(line_at(out, "delete route 10.1.1.1/32 table 0 rt-type 7 "), std::string::npos) << out;
}

// IPv6 on the loopback unit: ::1 and host addresses are local next hops, a
// subnet is a route on the unit whose next hop discards, once per subnet.
TEST(RtsockToolBoard, Ipv6LoopbackAddressesDiscardTheirSubnets)
{
	kernel_session k{ KERNEL_BIN };
	auto with = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return args;
	};
	background mon(with({ "monitor" }));
	output_with(mon, { "add device lo0 index 6 " });
	struct {
		std::vector<std::string> cmd;
		const char *err;
	} steps[] = {
		{ { "unit", "add", "lo0", "0" }, "" },
		{ { "family", "add", "lo0", "0", "inet6" }, "" },
		{ { "address", "add", "lo0", "0", "inet6", "::1/128" }, "" },
		{ { "address", "add", "lo0", "0", "inet6", "2001:db8:1::1/64" }, "" },
		{ { "address", "add", "lo0", "0", "inet6", "2001:db8:1::2/64" }, "rtsock: address add: EADDRINUSE (Address already in use)\n" },
		{ { "address", "add", "lo0", "0", "inet6", "2001:db8:2::2/128" }, "" },
		{ { "address", "add", "lo0", "0", "inet6", "2001:db8:2::2/128" }, "rtsock: address add: EADDRINUSE (Address already in use)\n" },
		{ { "address", "add", "lo0", "0", "inet6", "ff02::5/128" }, "rtsock: address add: EADDRNOTAVAIL (Can't assign requested address)\n" },
		{ { "address", "delete", "lo0", "0", "inet6", "2001:db8:3::3/128" }, "rtsock: address delete: ENOENT (No such file or directory)\n" },
	};
	for (const auto &st : steps) {
		tool_run r = run(with(st.cmd));
		EXPECT_EQ(r.err, st.err) << st.cmd[0] << " " << st.cmd[1] << " " << st.cmd[2] << " " << st.cmd.back() << k.console();
	}
	std::string out = output_with(mon, { "add route 2001:db8:2::2/128 " });
	size_t subnet = line_at(out, "add route 2001:db8:1::/64 table 0 rt-type 7 ");
	ASSERT_NE(subnet, std::string::npos) << out;
	EXPECT_NE(out.find(" nh-type discard ", subnet), std::string::npos) << out;
	EXPECT_NE(line_at(out, "add route ::1/128 table 0 rt-type 7 "), std::string::npos) << out;
	EXPECT_NE(line_at(out, "add route 2001:db8:1::1/128 table 0 rt-type 7 "), std::string::npos) << out;
	EXPECT_EQ(line_at(out, "add route 2001:db8:1::2/"), std::string::npos) << out;
	EXPECT_EQ(run(with({ "address", "delete", "lo0", "0", "inet6", "2001:db8:1::1/64" })).status, 0);
	out = output_with(mon, { "delete route 2001:db8:1::/64 ", "delete route 2001:db8:1::1/128 " });
	EXPECT_NE(line_at(out, "delete route 2001:db8:1::/64 table 0 rt-type 7 "), std::string::npos) << out;
	// the family goes once its addresses have
	for (const char *a : { "::1/128", "2001:db8:2::2/128" })
		EXPECT_EQ(run(with({ "address", "delete", "lo0", "0", "inet6", a })).status, 0) << a;
	tool_run gone = run(with({ "family", "delete", "lo0", "0", "inet6" }));
	EXPECT_EQ(gone.status, 0) << gone.err << k.console();
}

// Two units given the same address value share its local next hop: the
// host route stays with the next hop until the last address goes.
TEST(RtsockToolBoard, UnitsWithTheSameAddressShareItsLocalNextHop)
{
	kernel_session k{ KERNEL_BIN };
	auto tool = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	};
	const char *ports[] = { "ge-0/0/0", "ge-0/0/1" };
	for (int i = 0; i < 2; i++)
		for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
			 { "device", "add", ports[i], "lladdr", i == 0 ? "00:00:5e:00:53:01" : "00:00:5e:00:53:02", "link", "up" },
			 { "unit", "add", ports[i], "0" }, { "family", "add", ports[i], "0", "inet" },
			 { "address", "add", ports[i], "0", "inet", i == 0 ? "192.0.2.1/24" : "192.0.2.1/25" } }) {
			tool_run r = tool(cmd);
			ASSERT_EQ(r.status, 0) << cmd[0] << " " << cmd[1] << ": " << r.err << k.console();
		}
	auto local_nh = [&]() { return route_nexthop(tool({ "route", "get", "192.0.2.1/32", "rt-type", "7" })); };
	std::string nh = local_nh();
	ASSERT_EQ(nh.find("none"), std::string::npos) << nh;
	EXPECT_EQ(tool({ "address", "delete", ports[0], "0", "inet", "192.0.2.1/24" }).status, 0);
	EXPECT_EQ(local_nh(), nh);
	EXPECT_EQ(tool({ "address", "delete", ports[1], "0", "inet", "192.0.2.1/25" }).status, 0);
	EXPECT_NE(local_nh(), nh);
	EXPECT_EQ(tool({ "nexthop", "get", "index", nh }).status, 1);
}

// A daemon gives the chassis transport its address as it gives any
// family one: the family, then the address, on the board's internal port.
TEST(RtsockToolBoard, DaemonGivesTheChassisTransportItsAddress)
{
	temp_dir wires{ "rtsock-tnp" };
	kernel_session k{ KERNEL_BIN, { "--ether", "bme0=wire:" + wires.path + "/k,peer=" + wires.path + "/f" } };
	auto with = [&](std::vector<std::string> w) {
		w.insert(w.begin(), { "--socket", k.sock });
		return w;
	};
	struct {
		std::vector<std::string> cmd;
		int status;
	} steps[] = {
		{ { "family", "add", "bme0", "0", "tnp" }, 0 },
		{ { "address", "add", "bme0", "0", "tnp", "4/24" }, 2 },      // not a TNP address
		{ { "address", "add", "bme0", "0", "38", "4/32" }, 0 },
		{ { "address", "add", "bme0", "0", "tnp", "5" }, 1 },         // one address a family
	};
	for (const auto &st : steps) {
		tool_run r = run(with(st.cmd));
		EXPECT_EQ(r.status, st.status) << st.cmd[0] << " " << st.cmd[1] << " " << st.cmd.back() << ": " << r.err;
	}
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	uint32_t addr = 0;
	ASSERT_EQ(tnpe2e::get(c, "net.tnp.tnp_local_addr", addr), 0);
	EXPECT_EQ(addr, 4u);
}

// The same session on the board's kernel.
TEST(RtsockToolBoard, ReadmeSession)
{
	kernel_session k{ KERNEL_BIN };
	std::unique_ptr<background> mon;
	std::string nh;
	run_readme_session(k.sock, true, mon, nh);
}


// A deleted family leaves its unit: it can be added again, and the unit
// deleted once it has none.
TEST(RtsockToolBoard, DeletedFamiliesLeaveTheirUnits)
{
	kernel_session k{ KERNEL_BIN };
	auto with = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return args;
	};
	tool_run r = run(with({ "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" }));
	ASSERT_EQ(r.status, 0) << r.err << k.console();
	const struct {
		const char *device, *unit, *family;
	} cases[] = {
		{ "ge-0/0/0", "0", "tnp" },
		{ "ge-0/0/0", "0", "inet" },
		{ "lo0", "5", "inet" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.device) + "." + c.unit + " " + c.family);
		ASSERT_EQ(run(with({ "unit", "add", c.device, c.unit })).status, 0);
		for (int round = 0; round < 2; round++) {
			r = run(with({ "family", "add", c.device, c.unit, c.family }));
			EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
			r = run(with({ "family", "delete", c.device, c.unit, c.family }));
			EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
		}
		r = run(with({ "unit", "delete", c.device, c.unit }));
		EXPECT_EQ(r.status, 0) << r.err;
	}
}
// The neighbours of a family go with it: a neighbour that a daemon's route
// still holds stays as a discard next hop that names no family, one that
// only its host route held is gone, and a new family on the unit makes new
// ones. A next hop left naming the freed family would be read by every
// reply about it.
TEST(RtsockToolBoard, NeighboursOfADeletedFamilyNameItNoMore)
{
	kernel_session k{ KERNEL_BIN };
	auto tool = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	};
	auto nexthop_of = [&](const std::string &prefix) -> std::string {
		tool_run g = tool({ "-j", "route", "get", prefix });
		size_t at = g.out.find("\"nexthop\":");
		return g.status == 0 && at != std::string::npos ? std::to_string(strtoul(g.out.c_str() + at + 10, nullptr, 10))
								 : "none";
	};
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "device", "add", "ge-0/1/0", "lladdr", "00:00:5e:00:53:10", "link", "up" },
		 { "unit", "add", "ge-0/1/0", "0" }, { "family", "add", "ge-0/1/0", "0", "inet" },
		 { "address", "add", "ge-0/1/0", "0", "inet", "192.0.2.1/24" } })
		ASSERT_EQ(tool(cmd).status, 0) << cmd[0] << k.console();

	// Two neighbours through routes of a daemon; the second route goes
	// again, so only its host route holds the second neighbour.
	ASSERT_EQ(tool({ "route", "add", "203.0.113.0/25", "gateway", "192.0.2.7" }).status, 0);
	ASSERT_EQ(tool({ "route", "add", "203.0.113.128/25", "gateway", "192.0.2.8" }).status, 0);
	const std::string held = nexthop_of("203.0.113.0/25"), unheld = nexthop_of("203.0.113.128/25");
	ASSERT_NE(held, "none");
	ASSERT_NE(unheld, "none");
	ASSERT_NE(held, unheld);
	ASSERT_EQ(tool({ "route", "add", "198.51.100.0/24", "nexthop", held }).status, 0);
	ASSERT_EQ(tool({ "route", "delete", "203.0.113.128/25" }).status, 0);
	// The held neighbour names the family (the unheld one, which nobody
	// answers, may already have given up on a slow machine).
	tool_run g = tool({ "-j", "nexthop", "get", "index", held });
	ASSERT_EQ(g.status, 0) << g.err;
	ASSERT_NE(g.out.find("\"ifl\":65"), std::string::npos) << g.out;

	ASSERT_EQ(tool({ "address", "delete", "ge-0/1/0", "0", "inet", "192.0.2.1/24" }).status, 0);
	ASSERT_EQ(tool({ "family", "delete", "ge-0/1/0", "0", "inet" }).status, 0);

	const struct {
		std::vector<std::string> get;
		int status;
		const char *starts;
	} cases[] = {
		{ { "nexthop", "get", "index", held }, 0, "{\"op\":\"get\",\"type\":\"nexthop\",\"index\":" },
		{ { "route", "get", "203.0.113.0/25" }, 0, "{\"op\":\"get\",\"type\":\"route\",\"dest\":\"203.0.113.0/25\"" },
		{ { "route", "get", "198.51.100.0/24" }, 0, "{\"op\":\"get\",\"type\":\"route\",\"dest\":\"198.51.100.0/24\"" },
		{ { "nexthop", "get", "index", unheld }, 1, "" },
	};
	for (const auto &c : cases) {
		std::vector<std::string> cmd = c.get;
		cmd.insert(cmd.begin(), "-j");
		tool_run r = tool(cmd);
		SCOPED_TRACE(c.get[0] + " " + c.get.back());
		EXPECT_EQ(r.status, c.status) << r.out << r.err;
		EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
		if (c.status != 0) {
			EXPECT_EQ(r.err, "rtsock: nexthop get: ENOENT (No such file or directory)\n");
			continue;
		}
		EXPECT_NE(r.out.find("\"nh-type\":\"discard\""), std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("\"ifl\":65"), std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("192.0.2.7"), std::string::npos) << r.out;
	}

	// A new family on the unit: the same gateway makes a live neighbour.
	ASSERT_EQ(tool({ "family", "add", "ge-0/1/0", "0", "inet" }).status, 0);
	ASSERT_EQ(tool({ "address", "add", "ge-0/1/0", "0", "inet", "192.0.2.1/24" }).status, 0);
	ASSERT_EQ(tool({ "route", "add", "203.0.113.0/25", "gateway", "192.0.2.7" }).status, 0);
	const std::string fresh = nexthop_of("203.0.113.0/25");
	EXPECT_NE(fresh, held);
	g = tool({ "-j", "nexthop", "get", "index", fresh });
	EXPECT_EQ(g.status, 0) << g.err;
	EXPECT_NE(g.out.find("\"ifl\":65,\"gateway\":\"192.0.2.7\""), std::string::npos) << g.out;
	// The discard goes with the last route over it.
	EXPECT_EQ(tool({ "route", "delete", "198.51.100.0/24" }).status, 0);
	EXPECT_EQ(tool({ "nexthop", "get", "index", held }).status, 1);
}
} // namespace

// A daemon's own interface list (an interface-list next hop it adds with
// its own unit list) holds its units' indexes only while the next hop
// lives: once it is deleted, a unit that goes and comes back gets its
// index again.
TEST_F(RtsockToolSession, OwnInterfaceListLetsItsUnitIndexesGo)
{
	auto index_of = [&](const std::string &unit) {
		tool_run g = tool({ "-j", "unit", "get", "ge-0/0/0", unit });
		EXPECT_EQ(g.status, 0) << g.err;
		size_t at = g.out.find("\"index\":");
		return at == std::string::npos ? -1L : strtol(g.out.c_str() + at + 8, nullptr, 10);
	};
	ASSERT_EQ(tool({ "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" }).status, 0);
	ASSERT_EQ(tool({ "unit", "add", "ge-0/0/0", "0" }).status, 0);
	const long idx = index_of("0");
	ASSERT_GT(idx, 0);
	// Without a list the index comes back to the unit made again.
	ASSERT_EQ(tool({ "unit", "delete", "ge-0/0/0", "0" }).status, 0);
	ASSERT_EQ(tool({ "unit", "add", "ge-0/0/0", "0" }).status, 0);
	ASSERT_EQ(index_of("0"), idx);
	for (int round = 0; round < 3; round++) {
		tool_run a = tool({ "nexthop", "add-and-get", "type", "iflist", "family", "inet", "ifls",
		    std::to_string(idx), "uflags", "0x200000" });
		ASSERT_EQ(a.status, 0) << a.err;
		size_t at = a.out.find(" index ");
		ASSERT_NE(at, std::string::npos) << a.out;
		std::string nh = std::to_string(strtol(a.out.c_str() + at + 7, nullptr, 10));
		// While the list lives, the index is not another unit's.
		ASSERT_EQ(tool({ "unit", "delete", "ge-0/0/0", "0" }).status, 0);
		ASSERT_EQ(tool({ "unit", "add", "ge-0/0/0", "0" }).status, 0);
		EXPECT_NE(index_of("0"), idx) << "round " << round;
		tool_run d = tool({ "nexthop", "delete", "type", "iflist", "family", "inet", "index", nh, "uflags",
		    "0x200000" });
		ASSERT_EQ(d.status, 0) << d.err << a.out;
		ASSERT_EQ(tool({ "unit", "delete", "ge-0/0/0", "0" }).status, 0);
		ASSERT_EQ(tool({ "unit", "add", "ge-0/0/0", "0" }).status, 0);
		EXPECT_EQ(index_of("0"), idx) << "round " << round;
	}
}

// A port's inet family takes addresses of several subnets, and a get
// answers the address asked for or ENOENT, never another one.
TEST(RtsockToolBoard, AddressesOfSeveralSubnetsAndGetsOfEach)
{
	kernel_session k{ KERNEL_BIN };
	auto with = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return args;
	};
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" }, { "unit", "add", "ge-0/0/0", "0" },
		 { "family", "add", "ge-0/0/0", "0", "inet" }, { "address", "add", "ge-0/0/0", "0", "inet", "192.0.2.1/24" },
		 { "address", "add", "ge-0/0/0", "0", "inet", "198.51.100.1/24" } }) {
		tool_run r = run(with(cmd));
		ASSERT_EQ(r.status, 0) << cmd[0] << " " << cmd.back() << ": " << r.err;
	}
	struct get_case {
		const char *addr;
		const char *answer;   // null: none
	} cases[] = {
		{ "192.0.2.1/24", "local 192.0.2.1/32 dest 192.0.2.0/24 " },
		{ "198.51.100.1/24", "local 198.51.100.1/32 dest 198.51.100.0/24 " },
		{ "203.0.113.9/24", nullptr },
		{ "192.0.2.7/24", nullptr },
	};
	for (const get_case &c : cases) {
		tool_run g = run(with({ "address", "get", "ge-0/0/0", "0", "inet", c.addr }));
		if (c.answer == nullptr) {
			EXPECT_NE(g.status, 0) << c.addr << ": " << g.out;
			EXPECT_EQ(g.out, "") << c.addr;
			EXPECT_NE(g.err.find("No such file or directory"), std::string::npos) << c.addr << ": " << g.err;
		} else {
			EXPECT_EQ(g.status, 0) << c.addr << ": " << g.err;
			EXPECT_NE(g.out.find(c.answer), std::string::npos) << c.addr << ": " << g.out;
		}
	}
}

// The README session's state on the board's kernel, and a /25 inside its
// /24.
void readme_routes(const std::function<tool_run(std::vector<std::string>)> &tool)
{
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" }, { "unit", "add", "ge-0/0/0", "0" },
		 { "family", "add", "ge-0/0/0", "0", "inet" }, { "address", "add", "ge-0/0/0", "0", "inet", "192.0.2.1/24" },
		 { "nexthop", "add", "type", "unicast", "gateway", "192.0.2.2" },
		 { "route", "add", "198.51.100.0/24", "gateway", "192.0.2.2" },
		 { "route", "add", "198.51.100.128/25", "nh-type", "discard" },
		 { "route", "add", "203.0.113.0/25", "nh-type", "discard" },
		 { "route", "add", "203.0.113.128/25", "nh-type", "reject" } }) {
		tool_run r = tool(cmd);
		ASSERT_EQ(r.status, 0) << cmd[0] << " " << cmd.back() << ": " << r.err;
	}
}

// The board's kernel with the README's routes.
class RtsockToolReadme : public ::testing::Test {
protected:
	kernel_session k{ KERNEL_BIN };
	// A long run (thousands of routes) gives itself more time than the
	// default: a loaded machine of two processors takes tens of seconds.
	tool_run tool(std::vector<std::string> args, int timeout_ms = 10000)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args, timeout_ms);
	}
	void SetUp() override
	{
		readme_routes([this](std::vector<std::string> args) { return tool(args); });
	}
};

// route get ADDRESS is the kernel's longest match; exact (or a prefix with
// its length) reads that very route.
TEST_F(RtsockToolReadme, RouteGetOfAnAddressIsItsLongestMatch)
{
	struct lookup_case {
		const char *addr;
		const char *route;   // the line's beginning
		const char *has;
	} cases[] = {
		{ "198.51.100.7", "get route 198.51.100.0/24 table 0 rt-type 1 ", " gateway 192.0.2.2 " },
		{ "198.51.100.200", "get route 198.51.100.128/25 table 0 rt-type 1 ", " nh-type discard " },
		{ "203.0.113.5", "get route 203.0.113.0/25 ", " nh-type discard " },
		{ "203.0.113.130", "get route 203.0.113.128/25 ", " nh-type reject " },
		{ "192.0.2.77", "get route 192.0.2.0/24 ", " " },
		{ "100.64.0.1", "get route 0.0.0.0/0 table 0 rt-type 5 ", " " },
	};
	for (const lookup_case &c : cases) {
		tool_run g = tool({ "route", "get", c.addr });
		EXPECT_EQ(g.status, 0) << c.addr << ": " << g.err;
		EXPECT_EQ(lines(g.out).size(), 1u) << c.addr << ": " << g.out;
		EXPECT_EQ(g.out.rfind(c.route, 0), 0u) << c.addr << ": " << g.out;
		EXPECT_NE(g.out.find(c.has), std::string::npos) << c.addr << ": " << g.out;
	}
	// The host's own route: there is none.
	tool_run x = tool({ "route", "get", "198.51.100.7", "exact" });
	EXPECT_EQ(x.status, 1);
	EXPECT_EQ(x.err, "rtsock: route get: ENOENT (No such file or directory)\n");
	x = tool({ "route", "get", "198.51.100.0/24" });
	EXPECT_EQ(x.status, 0) << x.err;
	EXPECT_EQ(x.out, tool({ "route", "get", "198.51.100.7" }).out);
	// A table that does not exist.
	x = tool({ "route", "get", "198.51.100.7", "table", "4000" });
	EXPECT_EQ(x.status, 1);
	EXPECT_EQ(x.out, "");
	EXPECT_TRUE(is_system_error(x.err, "route get")) << x.err;
}

// The tool's options after the command work as before it.
TEST(RtsockToolBoard, OptionsFollowTheCommandToo)
{
	kernel_session k{ KERNEL_BIN };
	readme_routes([&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	});
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
		 { "device", "get", "ge-0/0/0" }, { "route", "get", "198.51.100.7" }, { "route", "get", "203.0.113.0/25" } }) {
		std::vector<std::string> before = { "-j", "--socket", k.sock }, after = cmd;
		before.insert(before.end(), cmd.begin(), cmd.end());
		after.insert(after.end(), { "--socket=" + k.sock, "-j" });
		tool_run b = run(before), a = run(after);
		EXPECT_EQ(b.status, 0) << cmd[0] << ": " << b.err;
		EXPECT_EQ(a.status, 0) << cmd[0] << ": " << a.err;
		EXPECT_EQ(b.out.rfind("{", 0), 0u) << b.out;
		EXPECT_EQ(a.out, b.out);
	}
	tool_run m = run({ "monitor", "-c", "2", "-j", "--socket", k.sock });
	EXPECT_EQ(m.status, 0) << m.err;
	std::vector<std::string> l = lines(m.out);
	ASSERT_EQ(l.size(), 2u) << m.out;
	for (const std::string &x : l)
		EXPECT_TRUE(x.size() > 2 && x.front() == '{' && x.back() == '}') << x;
}

// "route DEST table T rt-type N" of a route line (after its op word).
std::string route_key(const std::string &line)
{
	static const std::regex key("^[a-z-]+ (route \\S+ table \\d+ rt-type \\d+) ");
	std::smatch m;
	return std::regex_search(line, m, key) ? m[1].str() : "";
}

// show route lists the routes the monitor was told of, each once, in
// order, as text and JSON; a prefix keeps those inside it.
TEST_F(RtsockToolReadme, ShowRouteListsWhatTheMonitorSaw)
{
	tool_run s = tool({ "show", "route" });
	ASSERT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(s.err, "");
	std::vector<std::string> shown;
	for (const std::string &l : lines(s.out)) {
		EXPECT_NE(route_key(l), "") << l;
		shown.push_back(route_key(l));
	}
	for (const char *want : { "route 198.51.100.0/24 table 0 rt-type 1", "route 198.51.100.128/25 table 0 rt-type 1",
		 "route 203.0.113.128/25 table 0 rt-type 1", "route 0.0.0.0/0 table 0 rt-type 5", "route ::/0 table 0 rt-type 5" })
		EXPECT_NE(std::find(shown.begin(), shown.end(), want), shown.end()) << want << "\n" << s.out;
	for (size_t i = 1; i < shown.size(); i++)
		EXPECT_NE(shown[i], shown[i - 1]) << s.out;

	// The monitor's catch-up holds the same routes of the main IPv4 and
	// IPv6 tables (table 0, an address with dots or colons).
	background mon({ "--socket", k.sock, "monitor", "-c", "100000" });
	for (const std::string &key : shown)
		EXPECT_TRUE(mon.saw("add " + key + " ", 60000)) << key;
	std::vector<std::string> told;
	for (const std::string &l : lines(mon.finish(3000).out))
		if (l.rfind("add route ", 0) == 0 && l.find(" table 0 ") != std::string::npos &&
		    l.find_first_of(".:") < l.find('/'))
			told.push_back(route_key(l));
	std::sort(told.begin(), told.end());
	std::vector<std::string> sorted = shown;
	std::sort(sorted.begin(), sorted.end());
	EXPECT_EQ(told, sorted);

	tool_run j = tool({ "show", "route", "198.51.100.0/24", "-j" });
	ASSERT_EQ(j.status, 0) << j.err;
	std::vector<std::string> l = json_array(j.out);
	ASSERT_EQ(l.size(), 2u) << j.out;
	EXPECT_EQ(l[0].rfind("{\"op\":\"get-next\",\"type\":\"route\",\"dest\":\"198.51.100.0/24\",", 0), 0u) << l[0];
	EXPECT_EQ(l[1].rfind("{\"op\":\"get-next\",\"type\":\"route\",\"dest\":\"198.51.100.128/25\",", 0), 0u) << l[1];
	tool_run none = tool({ "show", "route", "2001:db8::/32" });
	EXPECT_EQ(none.status, 0) << none.err;
	EXPECT_EQ(none.out, "");
	tool_run bad = tool({ "show", "vlans" });
	EXPECT_EQ(bad.status, 2);
	EXPECT_EQ(bad.err, "rtsock: cannot show 'vlans'\ntry 'rtsock show help'\n");
}

// The indexes of "OP WHAT ... index N ..." lines (WHAT nexthop or
// device), in order.
std::vector<unsigned long> indexes(const std::string &out, const std::string &op, const std::string &what)
{
	static const std::regex index(" index (\\d+) ");
	std::vector<unsigned long> v;
	std::smatch m;
	for (const std::string &l : lines(out))
		if (l.rfind(op + " " + what + " ", 0) == 0 && std::regex_search(l, m, index))
			v.push_back(std::stoul(m[1].str()));
	return v;
}

// show nexthop lists every next hop the monitor was told of, in index
// order, the routes' next hops among them.
TEST_F(RtsockToolReadme, ShowNexthopListsWhatTheMonitorSaw)
{
	tool_run s = tool({ "show", "nexthop" });
	ASSERT_EQ(s.status, 0) << s.err;
	std::vector<unsigned long> shown = indexes(s.out, "get-next", "nexthop");
	ASSERT_EQ(shown.size(), lines(s.out).size()) << s.out;
	for (size_t i = 1; i < shown.size(); i++)
		EXPECT_LT(shown[i - 1], shown[i]);
	static const std::regex uses(" nexthop (\\d+) ");
	for (const std::string &l : lines(tool({ "show", "route" }).out)) {
		std::smatch m;
		ASSERT_TRUE(std::regex_search(l, m, uses)) << l;
		EXPECT_TRUE(std::binary_search(shown.begin(), shown.end(), std::stoul(m[1].str()))) << l;
	}
	background mon({ "--socket", k.sock, "monitor", "-c", "100000" });
	for (unsigned long n : shown)
		EXPECT_TRUE(mon.saw("add nexthop index " + std::to_string(n) + " ", 60000)) << n;
	std::vector<unsigned long> told = indexes(mon.finish(3000).out, "add", "nexthop");
	std::sort(told.begin(), told.end());
	EXPECT_EQ(told, shown);
	tool_run j = tool({ "-j", "show", "nexthop" });
	ASSERT_EQ(j.status, 0) << j.err;
	EXPECT_EQ(json_array(j.out).size(), shown.size());
	for (const std::string &l : json_array(j.out))
		EXPECT_EQ(l.rfind("{\"op\":\"get-next\",\"type\":\"nexthop\",\"index\":", 0), 0u) << l;
	EXPECT_EQ(tool({ "show", "nexthop", "7" }).status, 2);
}

// Next-hop kinds and families print as names, in text and JSON; -n gives
// the numbers (JSON numbers), the same next hops in the same order.
TEST_F(RtsockToolReadme, KindsAndFamiliesAreNamedUnlessNumbersAreAsked)
{
	static const std::regex kind("( nh-type | family )(\\S+)"), json_kind("\"(nh-type|family)\":(\"[^\"]*\"|\\d+)");
	tool_run named = tool({ "show", "nexthop" }), numbers = tool({ "show", "nexthop", "-n" });
	ASSERT_EQ(named.status, 0) << named.err;
	ASSERT_EQ(numbers.status, 0) << numbers.err;
	std::vector<std::string> a = lines(named.out), b = lines(numbers.out);
	ASSERT_EQ(a.size(), b.size());
	ASSERT_FALSE(a.empty());
	for (size_t i = 0; i < a.size(); i++) {
		int seen = 0;
		for (std::sregex_iterator m(a[i].begin(), a[i].end(), kind), end; m != end; ++m, seen++)
			EXPECT_FALSE(isdigit((unsigned char)(*m)[2].str()[0])) << a[i];
		EXPECT_EQ(seen, 2) << a[i];
		for (std::sregex_iterator m(b[i].begin(), b[i].end(), kind), end; m != end; ++m)
			EXPECT_TRUE(isdigit((unsigned char)(*m)[2].str()[0])) << b[i];
		EXPECT_EQ(indexes(a[i] + "\n", "get-next", "nexthop"), indexes(b[i] + "\n", "get-next", "nexthop"));
	}
	for (const char *want : { " nh-type receive ", " nh-type local ", " nh-type resolve ", " nh-type table ",
		 " nh-type broadcast ", " family inet6 ", " family mpls " })
		EXPECT_NE(named.out.find(want), std::string::npos) << want << "\n" << named.out;
	for (bool numeric : { false, true }) {
		std::vector<std::string> args = { "-j", "show", "nexthop" };
		if (numeric)
			args.push_back("-n");
		tool_run j = tool(args);
		ASSERT_EQ(j.status, 0) << j.err;
		for (const std::string &l : lines(j.out))
			for (std::sregex_iterator m(l.begin(), l.end(), json_kind), end; m != end; ++m)
				EXPECT_EQ((*m)[2].str()[0] == '"', !numeric) << l;
	}
	// The names are words a request takes too.
	EXPECT_EQ(tool({ "family", "get", "ge-0/0/0", "0", "inet" }).out, tool({ "family", "get", "ge-0/0/0", "0", "2" }).out);
}

// A refusal prints the error's name and text, and what the request shows
// of why when it shows something.
TEST_F(RtsockToolReadme, RefusalsSayTheErrorAndWhatTheRequestShows)
{
	ASSERT_EQ(tool({ "device", "add", "ge-0/0/2", "lladdr", "00:00:5e:00:53:02" }).status, 0);
	struct refusal {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01" }, "rtsock: device add: EEXIST (File exists)\n" },
		{ { "device", "add", "ge-0/0/1" },
		    "rtsock: device add: EINVAL (Invalid argument): an Ethernet port is added with its station address "
		    "(lladdr)\n" },
		{ { "unit", "add", "ge-0/0/0", "5", "vlan", "5000" },
		    "rtsock: unit add: EINVAL (Invalid argument): VLAN id 5000 is over 4094\n" },
		{ { "unit", "add", "ge-0/0/9", "0" }, "rtsock: unit add: ENOENT (No such file or directory)\n" },
		// "No VLAN": an untagged unit, which the port has already.
		{ { "unit", "add", "ge-0/0/0", "5", "vlan", "4095" },
		    "rtsock: unit add: EEXIST (File exists): VLAN id 4095 is no VLAN: it makes an untagged unit, and the port "
		    "has a unit already\n" },
		{ { "unit", "add", "ge-0/0/2", "5", "vlan", "4095" },
		    "rtsock: unit add: EINVAL (Invalid argument): VLAN id 4095 is no VLAN: it makes an untagged unit, which is "
		    "unit 0\n" },
		{ { "route", "get", "198.51.100.7", "exact" }, "rtsock: route get: ENOENT (No such file or directory)\n" },
	};
	for (const refusal &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, 1) << c.cmd[0] << " " << c.cmd[2];
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
	}
	// A name no device type takes: the kernel's types are listed, by name,
	// those of the board's ports among them.
	tool_run r = tool({ "device", "add", "foo0" });
	EXPECT_EQ(r.status, 1);
	const std::string head = "rtsock: device add: EINVAL (Invalid argument): no device type takes the name 'foo0' "
				 "(the kernel's: ";
	ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
	std::string types = r.err.substr(head.size());
	ASSERT_GE(types.size(), 3u) << r.err;
	EXPECT_EQ(types.substr(types.size() - 2), ")\n") << r.err;
	std::vector<std::string> names;
	for (size_t at = 0, end; at < types.size() - 2; at = end + 2) {
		end = std::min(types.find(", ", at), types.size() - 2);
		names.push_back(types.substr(at, end - at));
	}
	for (const char *t : { "ge-", "xe-", "ae" })
		EXPECT_NE(std::find(names.begin(), names.end(), t), names.end()) << t << ": " << r.err;
	EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.err;
}

// show route -j is one JSON document a JSON reader takes whole, each route
// once: the README session's and 10,000 more.
TEST_F(RtsockToolReadme, ShowRouteJsonIsOneDocumentOfEveryRoute)
{
	temp_dir d;
	std::string cmds;
	for (int i = 0; i < 10000; i++)
		cmds += "route add 10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24 nh-type discard\n";
	const std::string batch = d.path + "/routes", out = d.path + "/routes.json";
	FILE *f = fopen(batch.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs(cmds.c_str(), f);
	fclose(f);
	tool_run b = tool({ "--batch", batch }, 180000);
	ASSERT_EQ(b.status, 0) << b.err;
	tool_run j = tool({ "-j", "show", "route" }, 180000);
	ASSERT_EQ(j.status, 0) << j.err;
	size_t text = lines(tool({ "show", "route" }, 180000).out).size();
	EXPECT_GE(text, 10005u);
	EXPECT_EQ(json_array(j.out).size(), text);
	f = fopen(out.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs(j.out.c_str(), f);
	fclose(f);
	program_run py = run_program("/usr/bin/python3",
	    { "-c", "import json, sys; r = json.load(open(sys.argv[1])); print(len(r), len({x['dest'] for x in r if x['dest'].startswith('10.')}))", out });
	EXPECT_EQ(py.status, 0) << py.err;
	EXPECT_EQ(py.out, std::to_string(text) + " 10000\n");
}

// show table walks every family's route tables by name: the main tables,
// a table a daemon adds, each once.
TEST_F(RtsockToolReadme, ShowTableListsEveryFamilysTables)
{
	ASSERT_EQ(tool({ "table", "add", "blue", "af", "2", "id", "7" }).status, 0);
	tool_run s = tool({ "show", "table" });
	ASSERT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(s.err, "");
	std::vector<std::string> all = lines(s.out);
	for (const char *want : { "get-next table default id 0 af inet ", "get-next table blue id 7 af inet ",
		 "get-next table default id 0 af inet6 ", "get-next table default id 0 af mpls " })
		EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const std::string &l) { return l.rfind(want, 0) == 0; }), 1)
		    << want << "\n" << s.out;
	// By name within a family: blue before default.
	EXPECT_LT(s.out.find(" blue id 7 af inet "), s.out.find(" default id 0 af inet "));
	tool_run j = tool({ "-j", "show", "table" });
	ASSERT_EQ(j.status, 0) << j.err;
	EXPECT_EQ(json_array(j.out).size(), all.size()) << j.out;
	EXPECT_EQ(tool({ "show", "table", "inet" }).status, 2);
}

// A device's link is its own state: the management port on a live backend
// is up, a port a daemon adds with no wire is down; the media record's link
// byte is its encapsulation.
TEST(RtsockToolBoard, LinkStateIsTheDevicesNotItsEncapsulation)
{
	temp_dir wires;
	kernel_session k{ KERNEL_BIN, { "--ether", "me0=wire:" + wires.path + "/me,peer=" + wires.path + "/peer" } };
	auto tool = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	};
	tool_run me = tool({ "device", "get", "me0" });
	ASSERT_EQ(me.status, 0) << me.err;
	EXPECT_NE(me.out.find(" link up "), std::string::npos) << me.out;
	ASSERT_EQ(tool({ "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" }).status, 0);
	tool_run ge = tool({ "device", "get", "ge-0/0/0" });
	EXPECT_NE(ge.out.find(" link down encaps 1 "), std::string::npos) << ge.out;
	tool_run j = tool({ "-j", "device", "get", "me0" });
	EXPECT_NE(j.out.find("\"link\":\"up\""), std::string::npos) << j.out;
}

// The NAME of "OP WHAT NAME ..." lines, in order.
std::vector<std::string> names(const std::string &out, const std::string &op, const std::string &what)
{
	std::vector<std::string> v;
	for (const std::string &l : lines(out))
		if (l.rfind(op + " " + what + " ", 0) == 0)
			v.push_back(l.substr(op.size() + what.size() + 2, l.find(' ', op.size() + what.size() + 2) - op.size() - what.size() - 2));
	return v;
}

// monitor --dump tells the current state and ends by itself, at the
// kernel's end-of-catch-up word; options may follow it.
TEST_F(RtsockToolReadme, MonitorDumpEndsAfterTheCurrentState)
{
	tool_run m = tool({ "monitor", "--dump" });
	ASSERT_EQ(m.status, 0) << m.err;
	EXPECT_EQ(m.err, "");
	for (const char *want : { "add device ge-0/0/0 ", "add unit ge-0/0/0.0 ", "add family ge-0/0/0.0 inet ",
		 "add address ge-0/0/0.0 inet local 192.0.2.1/32 ", "add route 198.51.100.0/24 table 0 rt-type 1 ",
		 "add route 203.0.113.128/25 table 0 rt-type 1 " })
		EXPECT_NE(m.out.find(std::string("\n") + want), std::string::npos) << want << "\n" << m.out;
	// Every route show lists was in the dump.
	for (const std::string &l : lines(tool({ "show", "route" }).out))
		EXPECT_NE(m.out.find("add " + route_key(l) + " "), std::string::npos) << l;
	tool_run j = tool({ "monitor", "--dump", "-j" });
	ASSERT_EQ(j.status, 0) << j.err;
	EXPECT_EQ(lines(j.out).size(), lines(m.out).size());
	for (const std::string &x : lines(j.out))
		EXPECT_TRUE(x.size() > 2 && x.front() == '{' && x.back() == '}') << x;
	// A later change is told to a new dump, and a count still ends it early.
	ASSERT_EQ(tool({ "route", "add", "198.51.100.64/26", "nh-type", "discard" }).status, 0);
	EXPECT_NE(tool({ "monitor", "--dump" }).out.find("\nadd route 198.51.100.64/26 "), std::string::npos);
	EXPECT_EQ(lines(tool({ "monitor", "--dump", "-c", "3" }).out).size(), 3u);
}

// show device|unit|family|address walk the interface objects with
// get-next requests: each object once, those the monitor was told of among
// them, a device or unit name keeping its own.
TEST_F(RtsockToolReadme, ShowInterfacesListWhatTheMonitorSaw)
{
	tool_run dump = tool({ "monitor", "--dump" });
	ASSERT_EQ(dump.status, 0) << dump.err;
	struct show_case {
		const char *what;
		const char *has;   // a line's beginning
	} cases[] = {
		{ "device", "get-next device ge-0/0/0 index " },
		{ "unit", "get-next unit ge-0/0/0.0 index " },
		{ "family", "get-next family ge-0/0/0.0 inet ifl " },
		{ "address", "get-next address ge-0/0/0.0 inet local 192.0.2.1/32 " },
	};
	for (const show_case &c : cases) {
		tool_run s = tool({ "show", c.what });
		ASSERT_EQ(s.status, 0) << c.what << ": " << s.err;
		EXPECT_EQ(s.err, "") << c.what;
		std::vector<std::string> all = lines(s.out);
		EXPECT_NE(std::find_if(all.begin(), all.end(), [&](const std::string &l) { return l.rfind(c.has, 0) == 0; }),
		    all.end())
		    << c.what << "\n" << s.out;
		// No object twice.
		std::vector<std::string> sorted = all;
		std::sort(sorted.begin(), sorted.end());
		EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << c.what << "\n" << s.out;
		// What the monitor was told of is shown ("add WHAT NAME ..." as
		// "get-next WHAT NAME ...").
		std::vector<std::string> shown = names(s.out, "get-next", c.what);
		for (const std::string &n : names(dump.out, "add", c.what))
			EXPECT_NE(std::find(shown.begin(), shown.end(), n), shown.end()) << c.what << " " << n << "\n" << s.out;
		// A name keeps its own objects.
		tool_run one = tool({ "show", c.what, "ge-0/0/0" });
		ASSERT_EQ(one.status, 0) << one.err;
		std::vector<std::string> mine = names(one.out, "get-next", c.what);
		ASSERT_FALSE(mine.empty()) << c.what;
		for (const std::string &n : mine)
			EXPECT_TRUE(n == "ge-0/0/0" || n == "ge-0/0/0.0") << c.what << " " << n;
		tool_run j = tool({ "-j", "show", c.what, "ge-0/0/0.0" });
		ASSERT_EQ(j.status, 0) << j.err;
		std::vector<std::string> objects = json_array(j.out);
		EXPECT_EQ(objects.size(), names(tool({ "show", c.what, "ge-0/0/0.0" }).out, "get-next", c.what).size()) << j.out;
		for (const std::string &l : objects)
			EXPECT_EQ(l.rfind(std::string("{\"op\":\"get-next\",\"type\":\"") + c.what + "\",", 0), 0u) << l;
		EXPECT_EQ(tool({ "show", c.what, "xe-9/9/9" }).out, "");
		EXPECT_EQ(tool({ "-j", "show", c.what, "xe-9/9/9" }).out, "[\n]\n");
	}
	// Devices in the kernel's name order, the whole list once.
	std::vector<std::string> devices = names(tool({ "show", "device" }).out, "get-next", "device");
	EXPECT_GE(devices.size(), 5u);
	EXPECT_EQ(std::count(devices.begin(), devices.end(), "ge-0/0/0"), 1);
	EXPECT_EQ(tool({ "show", "unit", "ge-0/0/0", "more" }).status, 2);
}

// show vlan joins each VLAN with the member routes whose data names it,
// show stp lists the state routes, each unit by its name; every walk reads
// each route once, though these routes keep data (the kernel orders them by
// its kind too).
TEST(RtsockToolBoard, ShowVlanAndStpJoinTheLayer2Tables)
{
	kernel_session k{ KERNEL_BIN };
	auto tool = [&](std::vector<std::string> args) {
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	};
	bridge_lab_ns::l2_road road(k.sock);
	for (int i = 0; i < 3; i++) {
		std::string port = road.port(i), mac = "00:00:5e:00:53:0" + std::to_string(i + 1);
		ASSERT_EQ(tool({ "device", "add", port, "lladdr", mac }).status, 0);
		ASSERT_EQ(tool({ "unit", "add", port, "0" }).status, 0);
		ASSERT_EQ(tool({ "family", "add", port, "0", "bridge" }).status, 0);
	}
	long v10 = road.vlan_add("v10", 10), v20 = road.vlan_add("v20", 20);
	ASSERT_GT(v10, 0);
	ASSERT_GT(v20, 0);
	ASSERT_TRUE(road.member(0, 0, (uint16_t)v10));
	ASSERT_TRUE(road.member(0, 100, (uint16_t)v10));
	ASSERT_TRUE(road.member(1, 20, (uint16_t)v20));
	ASSERT_TRUE(road.member(2, 30, 77));   // an index no VLAN has
	// An untagged range and a tag with a MAC, both of v20, on port 1.
	const std::string ifl1 = road.unit_key(road.unit(road.port(1))), value = "0000" + road.be16((uint16_t)v20) +
	    "0000000000000001";
	ASSERT_EQ(tool({ "route", "add", "56:" + ifl1 + "00010006ffff0004000800c800d2/144", "nh-type", "discard", "data",
		      "0x1001:" + value }).status, 0);
	ASSERT_EQ(tool({ "route", "add", "56:" + ifl1 + "000100060014" + "0002000a00005e005399/160", "nh-type", "discard",
		      "data", "0x1001:" + value }).status, 0);
	ASSERT_TRUE(road.stp(0, bridge_lab_ns::l2_road::STP_FORWARDING));
	ASSERT_TRUE(road.stp(1, bridge_lab_ns::l2_road::STP_BLOCKING));

	struct show_case {
		std::vector<std::string> cmd;
		std::vector<std::string> want;   // the lines, as promised() reads them
	} cases[] = {
		{ { "show", "vlan" },
		    { "vlan v10 index N tag 10 table 0 ... members ge-0/0/0.0:100,ge-0/0/0.0:untagged",
			"vlan v20 index N tag 20 table 0 ... members "
			"ge-0/0/1.0:20,ge-0/0/1.0:20@00:00:5e:00:53:99:qinq-access,ge-0/0/1.0:untagged:200-210:qinq-access",
			"vlan - index 77 members ge-0/0/2.0:30" } },
		{ { "show", "vlan", "v20" },
		    { "vlan v20 index N tag 20 table 0 ... members "
			"ge-0/0/1.0:20,ge-0/0/1.0:20@00:00:5e:00:53:99:qinq-access,ge-0/0/1.0:untagged:200-210:qinq-access" } },
		{ { "show", "vlan", "v99" }, {} },
		{ { "show", "stp" },
		    { "stp ge-0/0/0.0 ifl N instance 0 state forwarding table 0",
			"stp ge-0/0/1.0 ifl N instance 0 state blocking table 0" } },
		{ { "show", "stp", "ge-0/0/1" }, { "stp ge-0/0/1.0 ifl N instance 0 state blocking table 0" } },
		{ { "show", "stp", "ge-0/0/2.0" }, {} },
	};
	for (const show_case &c : cases) {
		std::string what = c.cmd[1] + (c.cmd.size() > 2 ? " " + c.cmd[2] : "");
		tool_run r = tool(c.cmd);
		ASSERT_EQ(r.status, 0) << what << ": " << r.err;
		EXPECT_EQ(r.err, "") << what;
		std::vector<std::string> got = lines(r.out);
		ASSERT_EQ(got.size(), c.want.size()) << what << "\n" << r.out;
		for (size_t i = 0; i < got.size(); i++)
			EXPECT_TRUE(promised(c.want[i], got[i])) << what << ": " << got[i] << "\nwanted: " << c.want[i];
		// The same objects as one JSON document.
		std::vector<std::string> j = c.cmd;
		j.insert(j.begin(), "-j");
		EXPECT_EQ(json_array(tool(j).out).size(), got.size()) << what;
	}
	// JSON carries each member as an object, numbers as numbers.
	temp_dir d;
	const std::string out = d.path + "/vlans.json";
	FILE *f = fopen(out.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs(tool({ "-j", "show", "vlan" }).out.c_str(), f);
	fclose(f);
	program_run py = run_program("/usr/bin/python3",
	    { "-c",
		"import json, sys\n"
		"for v in json.load(open(sys.argv[1])):\n"
		"  print(v['name'], v['index'] if v['name'] == '-' else '', ' '.join('%s/%s/%s/%s' % (m['unit'], m['vlan-id'], "
		"m.get('mac', m.get('range-low', '-')), m.get('qinq-access', 'no')) for m in v['members']))",
		out });
	EXPECT_EQ(py.status, 0) << py.err;
	EXPECT_EQ(py.out, "v10  ge-0/0/0.0/100/-/no ge-0/0/0.0/untagged/-/no\n"
			  "v20  ge-0/0/1.0/20/-/no ge-0/0/1.0/20/00:00:5e:00:53:99/yes ge-0/0/1.0/untagged/200/yes\n"
			  "- 77 ge-0/0/2.0/30/-/no\n");
	// The member routes read back one by one, each once.
	tool_run routes = tool({ "show", "route", "56:00/0" });
	ASSERT_EQ(routes.status, 0) << routes.err;
	std::vector<std::string> all = lines(routes.out);
	EXPECT_EQ(all.size(), 6u) << routes.out;
	std::sort(all.begin(), all.end());
	EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << routes.out;
}

// A request the bridge can no longer carry says what broke it, not that
// its message could not be built (the two failures had one number).
TEST(RtsockToolBoard, AKernelGoneIsToldAsSuch)
{
	kernel_session k{ KERNEL_BIN };
	temp_dir d;
	const std::string out = d.path + "/out", err = d.path + "/err";
	FILE *in = popen((TOOL + " --socket " + k.sock + " --batch - >" + out + " 2>" + err).c_str(), "w");
	ASSERT_NE(in, nullptr);
	fputs("device get .local.\n", in);
	fflush(in);
	EXPECT_TRUE(wait_until(30000, [&] { return slurp(out).find("= 0\n") != std::string::npos; })) << slurp(err);
	EXPECT_EQ(k.stop(), 0);
	fputs("device add ge-0/0/0 lladdr 00:00:5e:00:53:01\n", in);
	int st = pclose(in);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
	std::string e = slurp(err);
	EXPECT_EQ(e.rfind("rtsock: device add: ", 0), 0u) << e;
	EXPECT_EQ(e.find("cannot build"), std::string::npos) << e;
	EXPECT_NE(slurp(out).find("= 1\n"), std::string::npos) << slurp(out);
}
