// Shared uplinks on the board's own kernel (build/kernel): Ethernet ports
// made with their shared-uplink role through the routing socket, as a
// daemon does with build/tools/rtsock, their device messages read back,
// their units, and the debugging sysctls through build/tools/sysctl.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/malloc_text.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

program_run tool(const kernel_session &k, const std::string &prog, std::vector<std::string> args)
{
	args.insert(args.begin(), { "--socket", k.sock });
	return run_program(std::string(BUILD_DIR) + "/tools/" + prog, args, -1, 0, 30000);
}

program_run rtsock(const kernel_session &k, std::vector<std::string> args) { return tool(k, "rtsock", args); }

const std::string MAC = "00:00:5e:00:53:11";   // documentation range

// The in-use counts of the malloc types the records come from.
std::map<std::string, long> record_memory(const kernel_session &k)
{
	std::map<std::string, long> m;
	program_run mal = tool(k, "sysctl", { "-n", "kern.malloc" });
	EXPECT_EQ(mal.status, 0) << mal.err;
	for (auto &kv : malloc_rows(mal.out))
		if (kv.first == "devbuf" || kv.first == "ifstat" || kv.first == "iflogical" || kv.first == "rtnexthop")
			m[kv.first] = kv.second.inuse;
	return m;
}

// Polls until the counts equal before (other work may hold some a moment).
bool memory_back_to(const kernel_session &k, const std::map<std::string, long> &before, std::string *diff)
{
	std::map<std::string, long> now;
	for (int i = 0; i < 80; i++) {
		now = record_memory(k);
		bool same = true;
		for (auto &kv : now)
			same = same && kv.second == (before.count(kv.first) ? before.at(kv.first) : 0);
		if (same)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
	}
	for (auto &kv : now)
		if (kv.second != (before.count(kv.first) ? before.at(kv.first) : 0))
			*diff += kv.first + " " + std::to_string(before.count(kv.first) ? before.at(kv.first) : -1) + " -> " +
		    std::to_string(kv.second) + "\n";
	return false;
}

// The value of "key N" in a tool line, -1 when absent.
long field(const std::string &out, const std::string &key)
{
	size_t at = out.find(" " + key + " ");
	return at == std::string::npos ? -1 : strtol(out.c_str() + at + key.size() + 2, nullptr, 0);
}

TEST(SharedUplinkBoard, DeviceMessagesCarryTheRoleTheAddGave)
{
	kernel_session k{ KERNEL_BIN };
	rtsock_tool::background mon({ "--socket", k.sock, "monitor" });
	// The monitor listens once it sees a probe device come (read before
	// its delete, which would cancel an add not yet read).
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/9", "lladdr", MAC }).status, 0);
	ASSERT_TRUE(mon.saw("add device ge-0/0/9 ", 60000)) << rtsock_tool::slurp(mon.out);
	ASSERT_EQ(rtsock(k, { "device", "delete", "ge-0/0/9" }).status, 0);
	struct port {
		const char *name;
		std::vector<std::string> uplink;   // the item, none for a plain port
		long owner, value;
	};
	const port ports[] = {
		{ "ge-0/0/1", { "uplink", "1,7" }, 1, 7 },
		{ "ge-0/0/2", { "uplink", "0,65535" }, 0, 65535 },
		{ "ge-0/0/3", {}, -1, -1 },
	};
	for (const port &p : ports) {
		SCOPED_TRACE(p.name);
		std::vector<std::string> add = { "device", "add", p.name, "lladdr", MAC, "link", "up" };
		add.insert(add.end(), p.uplink.begin(), p.uplink.end());
		program_run a = rtsock(k, add);
		ASSERT_EQ(a.status, 0) << a.err << k.console();
		program_run g = rtsock(k, { "device", "get", p.name });
		ASSERT_EQ(g.status, 0) << g.err;
		EXPECT_EQ(field(g.out, "uplink-owner"), p.owner) << g.out;
		EXPECT_EQ(field(g.out, "uplink-value"), p.value) << g.out;
		// The item comes once, however many builders are asked.
		EXPECT_EQ(g.out.find(" uplink-owner ", g.out.find(" uplink-owner ") + 1), std::string::npos) << g.out;
	}
	// The ifstate stream tells listeners the role with each add.
	ASSERT_TRUE(mon.saw("ge-0/0/2", 60000)) << k.console();
	mon.saw("uplink-owner 0 uplink-value 65535", 60000);
	EXPECT_NE(rtsock_tool::slurp(mon.out).find("uplink-owner 0 uplink-value 65535"), std::string::npos) << rtsock_tool::slurp(mon.out);

	// A change moves the owner bit and the value of a shared port; a plain
	// port does not become one.
	ASSERT_EQ(rtsock(k, { "device", "change", "ge-0/0/2", "uplink", "1,11" }).status, 0);
	ASSERT_EQ(rtsock(k, { "device", "change", "ge-0/0/3", "uplink", "1,12" }).status, 0);
	program_run g2 = rtsock(k, { "device", "get", "ge-0/0/2" });
	EXPECT_EQ(field(g2.out, "uplink-owner"), 1) << g2.out;
	EXPECT_EQ(field(g2.out, "uplink-value"), 11) << g2.out;
	program_run g3 = rtsock(k, { "device", "get", "ge-0/0/3" });
	EXPECT_EQ(field(g3.out, "uplink-owner"), -1) << g3.out;
	for (const port &p : ports)
		EXPECT_EQ(rtsock(k, { "device", "delete", p.name }).status, 0) << p.name;
}

TEST(SharedUplinkBoard, UnitsOfBothRolesAndTheirRecordsGoWithThem)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/4", "lladdr", MAC, "link", "up" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/4", "0" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/4", "0" }).status, 0);
	ASSERT_EQ(rtsock(k, { "device", "delete", "ge-0/0/4" }).status, 0);
	std::map<std::string, long> before = record_memory(k);
	ASSERT_FALSE(before.empty());

	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/5", "lladdr", MAC, "link", "up", "uplink", "1,3" }).status, 0);
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/6", "lladdr", MAC, "link", "up", "uplink", "0,3" }).status, 0);
	// A unit of a shared port needs its shared-uplink item.
	program_run bare = rtsock(k, { "unit", "add", "ge-0/0/5", "0" });
	EXPECT_EQ(bare.status, 1);
	EXPECT_EQ(bare.err, "rtsock: unit add: ENOENT (No such file or directory)\n");
	EXPECT_EQ(rtsock(k, { "unit", "get", "ge-0/0/5", "0" }).status, 1);

	// The owner's unit: its receive tunnel token is made with it, once,
	// also when it names a peer.
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/4", "lladdr", MAC, "link", "up" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/4", "0" }).status, 0);
	program_run o = rtsock(k, { "unit", "add", "ge-0/0/5", "0", "uplink-peer", "ge-0/0/4.0", "uplink-owner", "re0" });
	ASSERT_EQ(o.status, 0) << o.err << k.console();
	// The other system's unit, reached through the owner's.
	program_run n = rtsock(k, { "unit", "add", "ge-0/0/6", "0", "uplink-peer", "ge-0/0/5.0", "uplink-owner", "re0" });
	ASSERT_EQ(n.status, 0) << n.err << k.console();
	program_run go = rtsock(k, { "unit", "get", "ge-0/0/5", "0" });
	program_run gn = rtsock(k, { "unit", "get", "ge-0/0/6", "0" });
	ASSERT_EQ(go.status, 0) << go.err;
	ASSERT_EQ(gn.status, 0) << gn.err;
	// Down on the device's owner until tokens come; the other system's
	// unit waits for the owner's status.
	EXPECT_EQ(field(go.out, "flags") & 0xe, 0x2) << go.out;
	EXPECT_EQ(field(gn.out, "flags") & 0xe, 0x8) << gn.out;
	// A peer named that does not exist leaves the unit unbound, not refused.
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/7", "lladdr", MAC, "link", "up", "uplink", "0,3" }).status, 0);
	EXPECT_EQ(rtsock(k, { "unit", "add", "ge-0/0/7", "0", "uplink-peer", "ge-0/0/9.0" }).status, 0);

	for (const char *d : { "ge-0/0/7", "ge-0/0/6", "ge-0/0/5", "ge-0/0/4" }) {
		EXPECT_EQ(rtsock(k, { "unit", "delete", d, "0" }).status, 0) << d;
		EXPECT_EQ(rtsock(k, { "device", "delete", d }).status, 0) << d;
	}
	std::string diff;
	EXPECT_TRUE(memory_back_to(k, before, &diff)) << diff;
}

TEST(SharedUplinkBoard, TheOtherSystemsUnitComesUpOnlyWithATokenAndTheOwnersStatus)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/5", "lladdr", MAC, "link", "up", "uplink", "1,3" }).status, 0);
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/6", "lladdr", MAC, "link", "up", "uplink", "0,3" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/5", "0", "uplink-owner", "re0" }).status, 0) << k.console();
	program_run n = rtsock(k, { "unit", "add", "ge-0/0/6", "0", "uplink-peer", "ge-0/0/5.0", "uplink-owner", "re0" });
	ASSERT_EQ(n.status, 0) << n.err << k.console();
	auto flags = [&](const char *dev) {
		program_run g = rtsock(k, { "unit", "get", dev, "0" });
		EXPECT_EQ(g.status, 0) << g.err;
		return field(g.out, "flags") & 0xe;
	};
	auto change = [&](const char *dev, std::vector<std::string> opts) {
		std::vector<std::string> a = { "unit", "change", dev, "0" };
		a.insert(a.end(), opts.begin(), opts.end());
		return rtsock(k, a);
	};
	ASSERT_EQ(flags("ge-0/0/6"), 0x8);
	// The owner's status alone: still down, without a token to send by.
	program_run s0 = change("ge-0/0/6", { "uplink-status", "0" });
	ASSERT_EQ(s0.status, 0) << s0.err << k.console();
	EXPECT_EQ(flags("ge-0/0/6"), 0x2);
	// A token, then the status: up.
	program_run t = change("ge-0/0/6", { "uplink-token", "1,100,2" });
	ASSERT_EQ(t.status, 0) << t.err << k.console();
	ASSERT_EQ(change("ge-0/0/6", { "uplink-status", "0" }).status, 0);
	EXPECT_EQ(flags("ge-0/0/6"), 0);
	// A status saying the owner's unit is down takes it down, keeping the bits.
	ASSERT_EQ(change("ge-0/0/6", { "uplink-status", "0xc" }).status, 0);
	EXPECT_EQ(flags("ge-0/0/6"), 0xe);
	ASSERT_EQ(change("ge-0/0/6", { "uplink-status", "0" }).status, 0);
	EXPECT_EQ(flags("ge-0/0/6"), 0);
	// The same token again changes nothing; its withdrawal waits for the owner again.
	ASSERT_EQ(change("ge-0/0/6", { "uplink-token", "1,100,2" }).status, 0);
	EXPECT_EQ(flags("ge-0/0/6"), 0);
	ASSERT_EQ(change("ge-0/0/6", { "uplink-token", "0,0,0" }).status, 0);
	EXPECT_EQ(flags("ge-0/0/6"), 0x8);
	ASSERT_EQ(change("ge-0/0/6", { "uplink-status", "0" }).status, 0);
	EXPECT_EQ(flags("ge-0/0/6"), 0x2);
	// The owner's own unit takes no status from anyone.
	program_run o = change("ge-0/0/5", { "uplink-status", "0" });
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "rtsock: unit change: EINVAL (Invalid argument)\n");
	// A unit of a plain port has no shared-uplink record to take it.
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/4", "lladdr", MAC, "link", "up" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/4", "0" }).status, 0);
	program_run p = change("ge-0/0/4", { "uplink-token", "1,100,2" });
	EXPECT_EQ(p.status, 1);
	EXPECT_EQ(p.err, "rtsock: unit change: EINVAL (Invalid argument)\n");
	for (const char *d : { "ge-0/0/6", "ge-0/0/5", "ge-0/0/4" }) {
		EXPECT_EQ(rtsock(k, { "unit", "delete", d, "0" }).status, 0) << d;
		EXPECT_EQ(rtsock(k, { "device", "delete", d }).status, 0) << d;
	}
}

TEST(SharedUplinkBoard, FamiliesOnTheOwnersUnitsAreTakenWithoutEffect)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/5", "lladdr", MAC, "link", "up", "uplink", "1,3" }).status, 0);
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/6", "lladdr", MAC, "link", "up", "uplink", "0,3" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/5", "0", "uplink-owner", "re0" }).status, 0) << k.console();
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/6", "0", "uplink-peer", "ge-0/0/5.0" }).status, 0) << k.console();
	// The port's owner answers the add and makes nothing: the unit is the
	// other system's.
	for (const char *af : { "inet", "inet6" }) {
		SCOPED_TRACE(af);
		program_run a = rtsock(k, { "family", "add", "ge-0/0/5", "0", af });
		EXPECT_EQ(a.status, 0) << a.err << k.console();
		program_run g = rtsock(k, { "family", "get", "ge-0/0/5", "0", af });
		EXPECT_EQ(g.status, 1) << g.out;
		EXPECT_EQ(g.err, "rtsock: family get: ENOENT (No such file or directory)\n");
		// Taken again, as often as it is given.
		EXPECT_EQ(rtsock(k, { "family", "add", "ge-0/0/5", "0", af }).status, 0);
	}
	// The unit has no family keeping it.
	EXPECT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/5", "0" }).status, 0);
	// The other system's units take their families.
	program_run n = rtsock(k, { "family", "add", "ge-0/0/6", "0", "inet" });
	ASSERT_EQ(n.status, 0) << n.err << k.console();
	EXPECT_EQ(rtsock(k, { "family", "get", "ge-0/0/6", "0", "inet" }).status, 0);
	EXPECT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/6", "0" }).status, 1);   // still has its family

	// A service number is taken on the other system's unit (this board's
	// cards declare no use for it) and refused where there is no shared port.
	program_run sv = rtsock(k, { "unit", "change", "ge-0/0/6", "0", "uplink-servno", "4660" });
	EXPECT_EQ(sv.status, 0) << sv.err << k.console();
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/4", "lladdr", MAC, "link", "up" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/4", "0" }).status, 0);
	program_run pv = rtsock(k, { "unit", "change", "ge-0/0/4", "0", "uplink-servno", "4660" });
	EXPECT_EQ(pv.status, 1);
	EXPECT_EQ(pv.err, "rtsock: unit change: EINVAL (Invalid argument)\n");

	EXPECT_EQ(rtsock(k, { "family", "delete", "ge-0/0/6", "0", "inet" }).status, 0);
	for (const char *d : { "ge-0/0/6", "ge-0/0/4" })
		EXPECT_EQ(rtsock(k, { "unit", "delete", d, "0" }).status, 0) << d;
	for (const char *d : { "ge-0/0/6", "ge-0/0/5", "ge-0/0/4" })
		EXPECT_EQ(rtsock(k, { "device", "delete", d }).status, 0) << d;
}

TEST(SharedUplinkBoard, DafSysctlNamesAnEthernetDevice)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/1", "lladdr", MAC, "link", "up", "uplink", "1,1" }).status, 0);
	program_run none = tool(k, "sysctl", { "net.link.shared_uplink.daf=ge-0/0/8" });
	EXPECT_NE(none.status, 0);
	EXPECT_NE(none.err.find("No such file or directory"), std::string::npos) << none.err;
	// The kernel's own loopback device is no Ethernet device.
	program_run lo = tool(k, "sysctl", { "net.link.shared_uplink.daf=lo0" });
	EXPECT_NE(lo.status, 0);
	EXPECT_NE(lo.err.find("Operation not permitted"), std::string::npos) << lo.err;
	// Trace level 1: the write is logged, nothing is dumped.
	ASSERT_EQ(tool(k, "sysctl", { "net.link.shared_uplink.trace_level=1" }).status, 0);
	program_run quiet = tool(k, "sysctl", { "net.link.shared_uplink.daf=ge-0/0/1" });
	EXPECT_EQ(quiet.status, 0) << quiet.err;
	EXPECT_EQ(k.console().find(" - DA: "), std::string::npos);
	ASSERT_EQ(tool(k, "sysctl", { "net.link.shared_uplink.trace_level=2" }).status, 0);
	program_run dump = tool(k, "sysctl", { "net.link.shared_uplink.daf=ge-0/0/1" });
	EXPECT_EQ(dump.status, 0) << dump.err;
	// The port's own address and broadcast are in its list.
	std::string con;
	for (int i = 0; i < 100 && (con = k.console()).find("ff:ff:ff:ff:ff:ff/48") == std::string::npos; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_NE(con.find("DA: 00:00:5e:00:53:11/48"), std::string::npos) << tail_of(con, 20);
	EXPECT_NE(con.find("DA: ff:ff:ff:ff:ff:ff/48"), std::string::npos) << tail_of(con, 20);
	EXPECT_EQ(rtsock(k, { "device", "delete", "ge-0/0/1" }).status, 0);
}

} // namespace
