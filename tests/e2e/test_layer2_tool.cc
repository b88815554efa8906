// Spanning-tree indexes and VLANs through build/tools/rtsock against a
// booted kernel: add, read, change and delete with the replies and
// errors a daemon gets, and the monitor's view of the same changes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

using namespace rtsock_tool;

class Layer2Tool : public ::testing::Test {
protected:
	kernel_session k{ KERNEL_BIN };
	tool_run tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	}
	// The number after key in text, or -1.
	static long number_after(const std::string &text, const std::string &key)
	{
		size_t at = text.find(key);
		return at == std::string::npos ? -1 : strtol(text.c_str() + at + key.size(), nullptr, 10);
	}
};

TEST_F(Layer2Tool, IndexesAddReadChangeDelete)
{
	background mon({ "--socket", k.sock, "monitor" });
	// Caught up first: the two global records of start-up.
	ASSERT_TRUE(mon.saw("add stp index 1 state discarding", 60000)) << slurp(mon.out);
	EXPECT_NE(slurp(mon.out).find("add stp index 0 state forwarding"), std::string::npos);

	tool_run a = tool({ "stp", "add-and-get", "ge-0/0/1", "instance", "3", "state", "forwarding" });
	ASSERT_EQ(a.status, 0) << a.err;
	ASSERT_EQ(a.out.rfind("add-and-get stp ge-0/0/1 instance 3 index ", 0), 0u) << a.out;
	EXPECT_NE(a.out.find(" state forwarding epoch 0 latest-clear 0 hw-learning on seq 0 acked 1 "),
	    std::string::npos)
	    << a.out;
	const std::string idx = std::to_string(number_after(a.out, " index "));
	ASSERT_EQ(tool({ "stp", "add", "ge-0/0/1" }).status, 0);

	tool_run g = tool({ "stp", "get", "ge-0/0/1", "instance", "3" });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(g.out.rfind("get stp ge-0/0/1 instance 3 index " + idx + " ", 0), 0u) << g.out;
	// Key order: the instance-3 record, then the port-wide one.
	g = tool({ "stp", "get-next", "ge-0/0/1", "instance", "3" });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(g.out.rfind("get-next stp ge-0/0/1 instance 65535 index ", 0), 0u) << g.out;
	g = tool({ "stp", "get-next", "ge-0/0/1", "instance", "3", "or-equal" });
	EXPECT_EQ(g.out.rfind("get-next stp ge-0/0/1 instance 3 index " + idx + " ", 0), 0u) << g.out;

	// The monitor reads each step before the next: a reader lagging behind
	// the state stream sees a record's changes folded into its latest.
	ASSERT_TRUE(mon.saw("add stp index " + idx + " state forwarding", 60000)) << slurp(mon.out);
	// A flush opens an epoch; a topology change with a tag counts both.
	ASSERT_EQ(tool({ "stp", "change", "index", idx, "state", "no-change", "action", "flush" }).status, 0);
	ASSERT_TRUE(mon.saw("change stp index " + idx + " state forwarding epoch 1 ", 60000)) << slurp(mon.out);
	ASSERT_EQ(tool({ "stp", "change", "index", idx, "state", "learning", "action", "topology-change", "tag",
			   "0x0a000001" })
			  .status,
	    0);
	g = tool({ "-j", "stp", "get", "ge-0/0/1", "instance", "3" });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_NE(g.out.find("\"state\":\"learning\",\"epoch\":1,"), std::string::npos) << g.out;
	EXPECT_NE(g.out.find("\"tc-generation\":1,\"tagged-tc\":1,\"tag\":167772161,"), std::string::npos) << g.out;

	struct {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "stp", "add", "ge-0/0/1", "instance", "3" }, "rtsock: stp add: EINVAL (Invalid argument)\n" },
		{ { "stp", "add", "ge-0/0/2", "inst-len", "19" }, "rtsock: stp add: EINVAL (Invalid argument)\n" },
		{ { "stp", "get", "ge-0/0/2", "inst-len", "0" }, "rtsock: stp get: EINVAL (Invalid argument)\n" },
		{ { "stp", "get", "ge-0/0/2" }, "rtsock: stp get: ENOENT (No such file or directory)\n" },
		{ { "stp", "change", "index", "4000", "state", "forwarding" },
		    "rtsock: stp change: ENOENT (No such file or directory)\n" },
		{ { "stp", "delete", "index", "4000" }, "rtsock: stp delete: ENOENT (No such file or directory)\n" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, 1) << c.cmd[1];
		EXPECT_EQ(r.out, "") << c.cmd[1];
		EXPECT_EQ(r.err, c.err) << c.cmd[1];
	}
	tool_run bad = tool({ "stp", "change", "index", idx, "state", "sleeping" });
	EXPECT_EQ(bad.status, 2);
	EXPECT_EQ(bad.err.rfind("rtsock: bad state 'sleeping'\n", 0), 0u) << bad.err;

	ASSERT_TRUE(mon.saw("change stp index " + idx + " state learning epoch 1 ", 60000)) << slurp(mon.out);
	ASSERT_EQ(tool({ "stp", "delete", "index", idx }).status, 0);
	EXPECT_EQ(tool({ "stp", "get", "ge-0/0/1", "instance", "3" }).status, 1);

	// The monitor saw the record's life in order; the delete names only
	// the index.
	ASSERT_TRUE(mon.saw("delete stp index " + idx + " seq ", 60000)) << slurp(mon.out);
	std::string m = slurp(mon.out);
	size_t add = m.find("add stp index " + idx + " state forwarding");
	size_t flush = m.find("change stp index " + idx + " state forwarding epoch 1 ");
	size_t tc = m.find("change stp index " + idx + " state learning epoch 1 ");
	size_t del = m.find("delete stp index " + idx + " seq ");
	ASSERT_NE(add, std::string::npos) << m;
	ASSERT_NE(flush, std::string::npos) << m;
	ASSERT_NE(tc, std::string::npos) << m;
	EXPECT_LT(add, flush);
	EXPECT_LT(flush, tc);
	EXPECT_LT(tc, del);
}

} // namespace

namespace {

// VLANs through the tool: an add answers the VLAN it made, a get by name
// finds it, a change and a delete show in the monitor in order.
TEST_F(Layer2Tool, VlansAddReadChangeDelete)
{
	background mon({ "--socket", k.sock, "monitor" });
	ASSERT_TRUE(mon.saw("add stp index 1 ", 60000)) << slurp(mon.out);
	tool_run a = tool({ "vlan", "add-and-get", "v100", "tag", "100", "flags", "0x10", "aging", "300" });
	ASSERT_EQ(a.status, 0) << a.err;
	ASSERT_EQ(a.out.rfind("get vlan v100 index ", 0), 0u) << a.out;
	EXPECT_NE(a.out.find(" tag 100 table 0 flags 0x10,0x0 aging 300 "), std::string::npos) << a.out;
	const std::string idx = std::to_string(number_after(a.out, " index "));
	tool_run g = tool({ "vlan", "get", "v100", "exact" });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(g.out.rfind("get vlan v100 index " + idx + " tag 100 ", 0), 0u) << g.out;
	// The stream carries each object's state when it is read: a monitor that
	// lags would see the changed VLAN as its add, so the change waits for it.
	ASSERT_TRUE(mon.saw("add vlan v100 index " + idx + " tag 100 ", 60000)) << slurp(mon.out);
	ASSERT_EQ(tool({ "vlan", "change", "index", idx, "tag", "101", "flags", "0x10" }).status, 0);
	struct {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "vlan", "add", "v100", "flags", "0x10" }, "rtsock: vlan add: EEXIST (File exists)\n" },
		{ { "vlan", "add", "flags", "0x10" }, "rtsock: vlan add: EINVAL (Invalid argument)\n" },
		{ { "vlan", "add", "v9", "flags", "0x10,0,0" }, "rtsock: vlan add: EINVAL (Invalid argument)\n" },
		{ { "vlan", "get", "v9", "exact" }, "rtsock: vlan get: ENOENT (No such file or directory)\n" },
		{ { "vlan", "delete", "index", "999" }, "rtsock: vlan delete: ENOENT (No such file or directory)\n" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, 1) << c.cmd[1];
		EXPECT_EQ(r.err, c.err) << c.cmd[1];
	}
	ASSERT_TRUE(mon.saw("change vlan v100 index " + idx + " tag 101 ", 60000)) << slurp(mon.out);
	ASSERT_EQ(tool({ "vlan", "delete", "index", idx }).status, 0);
	ASSERT_TRUE(mon.saw("delete vlan v100 index " + idx + " ", 60000)) << slurp(mon.out);
	std::string m = slurp(mon.out);
	size_t add = m.find("add vlan v100 index " + idx + " tag 100 ");
	size_t chg = m.find("change vlan v100 index " + idx + " tag 101 ");
	size_t del = m.find("delete vlan v100 index " + idx + " tag 101 ");
	ASSERT_NE(add, std::string::npos) << m;
	ASSERT_NE(chg, std::string::npos) << m;
	EXPECT_LT(add, chg);
	EXPECT_LT(chg, del);
}

} // namespace

namespace {

// A VPLS instance and its mesh groups through the tool: the instance's two
// default groups, an add that answers the group, reads by name and index,
// a change, a delete, the errors a daemon gets, and the monitor's view in
// order. Bindings name a unit's VPLS family and a bridge domain.
TEST_F(Layer2Tool, MeshGroupsOfAVplsInstance)
{
	background mon({ "--socket", k.sock, "monitor" });
	ASSERT_TRUE(mon.saw("add stp index 1 ", 60000)) << slurp(mon.out);
	ASSERT_EQ(tool({ "table", "add", "vpls-a", "af", "50" }).status, 0);
	tool_run t = tool({ "table", "get", "vpls-a", "af", "50" });
	ASSERT_EQ(t.status, 0) << t.err;
	const std::string tid = std::to_string(number_after(t.out, " id "));
	ASSERT_NE(tid, "-1") << t.out;

	tool_run a = tool({ "mesh-group", "add-and-get", "east", "table", tid, "config", "0x55", "flags", "1" });
	ASSERT_EQ(a.status, 0) << a.err;
	EXPECT_EQ(a.out, "get mesh-group east index 2 af vpls table " + tid + " config 0x55 flags 0x1 opaque64 0x0 seq 1\n");
	tool_run g = tool({ "mesh-group", "get", "__ves__", "table", tid });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(g.out.rfind("get mesh-group __ves__ index 0 ", 0), 0u) << g.out;
	g = tool({ "mesh-group", "get-next", "table", tid, "index", "1" });
	EXPECT_EQ(g.out.rfind("get mesh-group east index 2 ", 0), 0u) << g.out;
	ASSERT_TRUE(mon.saw("add mesh-group east index 2 af vpls table " + tid + " config 0x55 flags 0x1 ", 60000))
	    << slurp(mon.out);
	ASSERT_EQ(tool({ "mesh-group", "change", "index", "2", "table", tid, "flags", "0x10" }).status, 0);
	struct {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "mesh-group", "add", "east", "table", tid }, "rtsock: mesh-group add: EEXIST (File exists)\n" },
		{ { "mesh-group", "add", "table", tid }, "rtsock: mesh-group add: EINVAL (Invalid argument)\n" },
		{ { "mesh-group", "add", "x", "table", "4000" }, "rtsock: mesh-group add: ENOENT (No such file or directory)\n" },
		{ { "mesh-group", "add", std::string(33, 'a'), "table", tid }, "rtsock: mesh-group add: EINVAL (Invalid argument)\n" },
		{ { "mesh-group", "delete", "index", "0", "table", tid }, "rtsock: mesh-group delete: EINVAL (Invalid argument)\n" },
		{ { "mesh-group", "get", "west", "table", tid }, "rtsock: mesh-group get: ENOENT (No such file or directory)\n" },
		{ { "binding", "add", "ifl", "4000", "bd", "10" }, "rtsock: binding add: ENOENT (No such file or directory)\n" },
		{ { "binding", "get", "ifl", "4000", "bd", "10" }, "rtsock: binding get: ENOENT (No such file or directory)\n" },
		// the master makes its fabric multicast groups itself
		{ { "fabric-group", "add", "index", "7", "devices", "1,2" },
		    "rtsock: fabric-group add: EOPNOTSUPP (Operation not supported)\n" },
		{ { "fabric-group", "get", "index", "7" }, "rtsock: fabric-group get: ENOENT (No such file or directory)\n" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, 1) << c.cmd[1];
		EXPECT_EQ(r.out, "") << c.cmd[1];
		EXPECT_EQ(r.err, c.err) << c.cmd[1];
	}
	ASSERT_TRUE(mon.saw("change mesh-group east index 2 af vpls table " + tid + " config 0x55 flags 0x10 opaque64 0x0 seq ", 60000))
	    << slurp(mon.out);
	ASSERT_EQ(tool({ "mesh-group", "delete", "index", "2", "table", tid }).status, 0);
	ASSERT_TRUE(mon.saw("delete mesh-group east index 2 ", 60000)) << slurp(mon.out);
	std::string m = slurp(mon.out);
	size_t def = m.find("add mesh-group __all_ces__ index 1 af vpls table " + tid + " ");
	size_t add = m.find("add mesh-group east index 2 af vpls table " + tid + " config 0x55 flags 0x1 opaque64 0x0 seq ");
	size_t chg = m.find("change mesh-group east index 2 af vpls table " + tid + " config 0x55 flags 0x10 opaque64 0x0 seq ");
	size_t del = m.find("delete mesh-group east index 2 af vpls table " + tid + " config 0x55 flags 0x0 opaque64 0x0 seq ");
	ASSERT_NE(def, std::string::npos) << m;
	ASSERT_NE(add, std::string::npos) << m;
	ASSERT_NE(chg, std::string::npos) << m;
	ASSERT_NE(del, std::string::npos) << m;
	EXPECT_LT(def, add);
	EXPECT_LT(add, chg);
	EXPECT_LT(chg, del);
}

} // namespace

namespace {

// Bridge domains and bindings through the tool: a VPLS instance, a VPLS
// family on a unit, a bridge domain whose configuration name must match,
// items alone, a binding with its reported options, a delete that waits
// for the binding, and the monitor's view in order.
TEST_F(Layer2Tool, BridgeDomainsAndBindings)
{
	background mon({ "--socket", k.sock, "monitor" });
	ASSERT_TRUE(mon.saw("add stp index 1 ", 60000)) << slurp(mon.out);
	// without a default bridge domain: the daemon binds the families
	ASSERT_EQ(tool({ "table", "add", "vs1", "af", "50", "options", "3" }).status, 0);
	tool_run t = tool({ "table", "get", "vs1", "af", "50" });
	ASSERT_EQ(t.status, 0) << t.err;
	const std::string tid = std::to_string(number_after(t.out, " id "));
	ASSERT_EQ(tool({ "device", "add", "ge-0/0/7", "lladdr", "00:00:5e:00:53:07" }).status, 0);
	ASSERT_EQ(tool({ "unit", "add", "ge-0/0/7", "0" }).status, 0);
	tool_run u = tool({ "unit", "get", "ge-0/0/7", "0" });
	const std::string ifl = std::to_string(number_after(u.out, " index "));
	tool_run f = tool({ "family", "add", "ge-0/0/7", "0", "50", "table", tid });
	ASSERT_EQ(f.status, 0) << f.err;

	tool_run a = tool({ "bridge-domain", "add-and-get", "blue+100", "table", tid, "config", "vs1/blue", "vlan", "100",
	    "max-macs", "50" });
	ASSERT_EQ(a.status, 0) << a.err;
	ASSERT_EQ(a.out.rfind("add-and-get bridge-domain blue+100 index ", 0), 0u) << a.out;
	EXPECT_NE(a.out.find(" table " + tid + " config vs1/blue generation 1 vlan 100,4095 flags 0x0 cfg-flags 0x0 "
			       "seq 0 max-macs 50 isid 0xffffff filters 0,0,0,0,0,0,0 shared-vlan 0 "),
	    std::string::npos)
	    << a.out;
	const std::string bd = std::to_string(number_after(a.out, " index "));
	// The monitor reads each step before the next: a reader lagging behind
	// the state stream sees a record's changes folded into its latest.
	ASSERT_TRUE(mon.saw("add bridge-domain blue+100 index " + bd + " ", 60000)) << slurp(mon.out);
	tool_run i = tool({ "bridge-domain", "change", "index", bd, "items-only", "item", "cfg:2:2", "item",
	    "shared-vlan:7" });
	ASSERT_EQ(i.status, 0) << i.err;
	ASSERT_TRUE(mon.saw("change bridge-domain blue+100 index " + bd + " ", 60000)) << slurp(mon.out);
	tool_run g = tool({ "bridge-domain", "get", "blue+100", "table", tid });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_NE(g.out.find(" cfg-flags 0x2 seq 1 "), std::string::npos) << g.out;
	EXPECT_NE(g.out.find(" shared-vlan 7 "), std::string::npos) << g.out;

	tool_run b = tool({ "binding", "add-and-get", "ifl", ifl, "bd", bd, "vlan", "100", "stp", "3" });
	ASSERT_EQ(b.status, 0) << b.err;
	EXPECT_EQ(b.out.rfind("get binding kind if ifl " + ifl + " bd " + bd + " generation ", 0), 0u) << b.out;
	EXPECT_NE(b.out.find(" vlan 100 flags 0x0 set 0xebd clear 0xeb9 max-learn 0 stp 3 "), std::string::npos)
	    << b.out;

	struct {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "bridge-domain", "add", "green", "table", tid, "config", "vs1/blue" },
		    "rtsock: bridge-domain add: EINVAL (Invalid argument)\n" },
		{ { "bridge-domain", "add", "green", "table", "4000", "config", "x/green" },
		    "rtsock: bridge-domain add: ENOENT (No such file or directory)\n" },
		{ { "bridge-domain", "change", "index", bd, "vlan", "5" },
		    "rtsock: bridge-domain change: EOPNOTSUPP (Operation not supported)\n" },
		{ { "bridge-domain", "change", "index", bd, "items-only", "item", "0x8000006:1" },
		    "rtsock: bridge-domain change: EINVAL (Invalid argument)\n" },
		{ { "bridge-domain", "get", "index", "32768" }, "rtsock: bridge-domain get: ENOENT (No such file or directory)\n" },
		{ { "binding", "add", "ifl", ifl, "bd", bd }, "rtsock: binding add: EEXIST (File exists)\n" },
		{ { "binding", "add", "ifl", ifl, "bd", "999" }, "rtsock: binding add: EINVAL (Invalid argument)\n" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, 1) << c.cmd[1];
		EXPECT_EQ(r.out, "") << c.cmd[1];
		EXPECT_EQ(r.err, c.err) << c.cmd[1];
	}

	// the bridge domain's delete waits for its binding
	ASSERT_TRUE(mon.saw("add binding kind if ifl " + ifl + " bd " + bd + " ", 60000)) << slurp(mon.out);
	ASSERT_EQ(tool({ "bridge-domain", "delete", "index", bd }).status, 0);
	g = tool({ "bridge-domain", "get", "index", bd });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_NE(g.out.find(" flags 0x2 "), std::string::npos) << g.out;
	ASSERT_TRUE(mon.saw(" flags 0x2 cfg-flags 0x2 ", 60000)) << slurp(mon.out);
	ASSERT_EQ(tool({ "binding", "delete", "ifl", ifl, "bd", bd }).status, 0);
	EXPECT_EQ(tool({ "bridge-domain", "get", "index", bd }).status, 1);

	ASSERT_TRUE(mon.saw("delete bridge-domain blue+100 index " + bd + " ", 60000)) << slurp(mon.out);
	std::string m = slurp(mon.out);
	size_t add = m.find("add bridge-domain blue+100 index " + bd + " ");
	size_t items = m.find("change bridge-domain blue+100 index " + bd + " ");
	size_t bind = m.find("add binding kind if ifl " + ifl + " bd " + bd + " ");
	size_t marked = m.find(" flags 0x2 cfg-flags 0x2 ", bind);
	size_t unbind = m.find("delete binding kind if ifl " + ifl + " bd " + bd + " ");
	size_t del = m.find("delete bridge-domain blue+100 index " + bd + " ");
	ASSERT_NE(add, std::string::npos) << m;
	ASSERT_NE(items, std::string::npos) << m;
	ASSERT_NE(bind, std::string::npos) << m;
	ASSERT_NE(marked, std::string::npos) << m;
	ASSERT_NE(unbind, std::string::npos) << m;
	EXPECT_LT(add, items);
	EXPECT_LT(items, bind);
	EXPECT_LT(bind, marked);
	EXPECT_LT(marked, unbind);
	EXPECT_LT(unbind, del);
}

} // namespace

namespace {

// The hexadecimal number after key in text, or -1.
long hex_after(const std::string &text, const std::string &key)
{
	size_t at = text.find(key);
	return at == std::string::npos ? -1 : strtol(text.c_str() + at + key.size(), nullptr, 16);
}

// A VXLAN bridge domain takes a flood token from the board's token table
// (a plain one none); two never share one, and a deleted domain's token
// is given again only once every reader of the stream has the delete.
TEST_F(Layer2Tool, VxlanBridgeDomainsHoldTheirTokensUntilEveryReaderHasTheDelete)
{
	background mon({ "--socket", k.sock, "monitor" });
	ASSERT_TRUE(mon.saw("add stp index 1 ", 60000)) << slurp(mon.out);
	ASSERT_EQ(tool({ "table", "add", "vs1", "af", "50", "options", "3" }).status, 0);
	tool_run t = tool({ "table", "get", "vs1", "af", "50" });
	ASSERT_EQ(t.status, 0) << t.err;
	const std::string tid = std::to_string(number_after(t.out, " id "));
	auto add = [&](const std::string &name, const char *cfg) {
		tool_run a = tool({ "bridge-domain", "add-and-get", name, "table", tid, "config", "vs1/" + name, "cfg-flags",
		    cfg });
		EXPECT_EQ(a.status, 0) << a.err;
		return a.out;
	};
	const std::string blue = add("blue", "0x1000"), red = add("red", "0x1000"), plain = add("plain", "0");
	const long t_blue = hex_after(blue, " mc-token 0x"), t_red = hex_after(red, " mc-token 0x");
	EXPECT_GT(t_blue, 0) << blue;
	EXPECT_LT(t_blue, 0xfff) << blue;
	EXPECT_GT(t_red, 0) << red;
	EXPECT_NE(t_blue, t_red);
	EXPECT_NE(plain.find(" mc-token 0x0"), std::string::npos) << plain;
	// the reply and a later read agree
	tool_run g = tool({ "bridge-domain", "get", "blue", "table", tid });
	EXPECT_EQ(hex_after(g.out, " mc-token 0x"), t_blue) << g.out;
	const std::string bi = std::to_string(number_after(blue, " index "));

	// the stopped monitor, its socket filled, holds blue's delete, and
	// with it the token
	ASSERT_TRUE(mon.saw("add bridge-domain plain ", 60000)) << slurp(mon.out);
	ASSERT_EQ(kill(mon.pid, SIGSTOP), 0);
	const std::string file = k.dir + "/fill";
	std::vector<std::vector<std::string>> adds;
	for (int i = 0; i < 3000; i++) {
		const std::string name = "f" + std::to_string(i);
		adds.push_back({ "bridge-domain", "add", name, "table", tid, "config", "vs1/" + name });
	}
	ASSERT_TRUE(write_batch(file, adds));
	tool_run fill = run({ "--socket", k.sock, "--batch", file }, 600000);
	ASSERT_EQ(fill.status, 0) << fill.err;
	ASSERT_EQ(tool({ "bridge-domain", "delete", "index", bi }).status, 0);
	EXPECT_EQ(tool({ "bridge-domain", "get", "index", bi }).status, 1);
	const long t_green = hex_after(add("green", "0x1000"), " mc-token 0x");
	EXPECT_GT(t_green, 0);
	EXPECT_NE(t_green, t_blue);
	EXPECT_NE(t_green, t_red);

	ASSERT_EQ(kill(mon.pid, SIGCONT), 0);
	ASSERT_TRUE(mon.saw("delete bridge-domain blue index " + bi + " ", 600000)) << tail_of(slurp(mon.out), 5);
	// freed when the reader's record goes, which follows the read
	long again = -1;
	for (int i = 0; i < 300 && again != t_blue; i++) {
		const std::string name = "again" + std::to_string(i);
		again = hex_after(add(name, "0x1000"), " mc-token 0x");
		if (again != t_blue)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	EXPECT_EQ(again, t_blue);
}

// Port-mirroring analyzers through the tool: an add answers the analyzer
// with its input lists as the kernel keeps them (units ascending, with
// their next hops and list indexes), a get-next walks, a change of one
// part, a delete, the errors a daemon gets, and the monitor's view.
TEST_F(Layer2Tool, AnalyzersAddReadChangeDelete)
{
	background mon({ "--socket", k.sock, "monitor" });
	ASSERT_TRUE(mon.saw("add stp index 1 ", 60000)) << slurp(mon.out);
	std::string ifl[2];
	ASSERT_EQ(tool({ "device", "add", "ge-0/0/7", "lladdr", "00:00:5e:00:53:07" }).status, 0);
	for (int i = 0; i < 2; i++) {
		const std::string unit = std::to_string(i);
		tool_run u = tool({ "unit", "add", "ge-0/0/7", unit, "vlan", std::to_string(100 + i) });
		ASSERT_EQ(u.status, 0) << u.err;
		ifl[i] = std::to_string(number_after(tool({ "unit", "get", "ge-0/0/7", unit }).out, " index "));
		ASSERT_NE(ifl[i], "-1");
	}
	tool_run a = tool({ "analyzer", "add-and-get", "span", "ingress", ifl[1] + "," + ifl[0], "egress", ifl[1],
	    "vlans1", "10,11", "value16", "7" });
	ASSERT_EQ(a.status, 0) << a.err;
	ASSERT_EQ(a.out.rfind("get analyzer span index ", 0), 0u) << a.out;
	EXPECT_NE(a.out.find(" ingress " + ifl[0] + "," + ifl[1] + " ingress-nh "), std::string::npos) << a.out;
	EXPECT_NE(a.out.find(" egress " + ifl[1] + " egress-nh "), std::string::npos) << a.out;
	EXPECT_NE(a.out.find(" vlans1 10,11 value16 7 "), std::string::npos) << a.out;
	const std::string idx = std::to_string(number_after(a.out, " index "));
	EXPECT_GT(number_after(a.out, " ingress-nh "), 0) << a.out;
	EXPECT_GT(number_after(a.out, " ingress-list "), 0) << a.out;

	ASSERT_EQ(tool({ "analyzer", "add", "copy" }).status, 0);
	tool_run g = tool({ "analyzer", "get-next", "index", idx });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(g.out.rfind("get analyzer copy index ", 0), 0u) << g.out;
	EXPECT_NE(g.out.find(" ingress-nh 0 "), std::string::npos) << g.out;

	tool_run c = tool({ "analyzer", "change-and-get", "index", idx, "mask", "0x4", "ingress", ifl[1] });
	ASSERT_EQ(c.status, 0) << c.err;
	EXPECT_NE(c.out.find(" ingress " + ifl[1] + " ingress-nh "), std::string::npos) << c.out;
	EXPECT_NE(c.out.find(" vlans1 10,11 "), std::string::npos) << c.out;   // untouched parts stay

	struct {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "analyzer", "add", "span" }, "rtsock: analyzer add: EEXIST (File exists)\n" },
		{ { "analyzer", "add" }, "rtsock: analyzer add: EINVAL (Invalid argument)\n" },
		{ { "analyzer", "add", "dup", "ingress", ifl[0] + "," + ifl[0] }, "rtsock: analyzer add: EINVAL (Invalid argument)\n" },
		{ { "analyzer", "get", "index", "999" }, "rtsock: analyzer get: ENOENT (No such file or directory)\n" },
		{ { "analyzer", "delete", "index", "999" }, "rtsock: analyzer delete: ENOENT (No such file or directory)\n" },
	};
	for (const auto &e : cases) {
		tool_run r = tool(e.cmd);
		EXPECT_EQ(r.status, 1) << e.cmd[1];
		EXPECT_EQ(r.err, e.err) << e.cmd[1];
	}
	ASSERT_EQ(tool({ "analyzer", "delete", "index", idx }).status, 0);
	EXPECT_EQ(tool({ "analyzer", "get", "index", idx }).status, 1);
	ASSERT_TRUE(mon.saw("delete analyzer span index " + idx, 60000)) << slurp(mon.out);
	std::string m = slurp(mon.out);
	size_t add = m.find("add analyzer span index " + idx + " ");
	size_t chg = m.find("change analyzer span index " + idx + " ");
	size_t del = m.find("delete analyzer span index " + idx);
	ASSERT_NE(add, std::string::npos) << m;
	ASSERT_NE(chg, std::string::npos) << m;
	EXPECT_LT(add, chg);
	EXPECT_LT(chg, del);
}

} // namespace
