// Front-panel Ethernet ports on the board's own kernel (build/kernel),
// made, read and removed through the routing socket as a daemon does, with
// build/tools/rtsock; memory read back with build/tools/sysctl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/malloc_text.h"
#include "tools/libsyscall/libsyscall.h"

namespace {

program_run tool(const kernel_session &k, const std::string &prog, std::vector<std::string> args)
{
	args.insert(args.begin(), { "--socket", k.sock });
	return run_program(std::string(BUILD_DIR) + "/tools/" + prog, args, -1, 0, 30000);
}

program_run rtsock(const kernel_session &k, std::vector<std::string> args) { return tool(k, "rtsock", args); }

// A text sysctl read whole through c.
std::string sysctl_text(libsyscall::conn &c, const char *name)
{
	int error;
	uint32_t n = bridge_sysctl_get(c, name, nullptr, 0, &error);
	EXPECT_EQ(error, 0) << name;
	std::vector<char> b(n + 4096);
	n = bridge_sysctl_get(c, name, b.data(), (uint32_t)b.size(), &error);
	EXPECT_EQ(error, 0) << name;
	return std::string(b.data(), strnlen(b.data(), n));
}

// Every malloc type's in-use count and every zone's used count, by name.
// Read by a session of its own once it is the kernel's only one: a client
// that has just gone (a tool's, the last reading's) leaves its session to
// be freed a moment later, on a loaded host after more than one reading.
std::map<std::string, long> memory_counts(const kernel_session &k)
{
	std::map<std::string, long> m;
	libsyscall::conn c;
	std::string err;
	EXPECT_TRUE(c.connect(k.sock, err)) << err;
	EXPECT_TRUE(wait_until(20000, [&] { return sysctl_int(c, "debug.sysbridge.procs") == 1; }))
	    << sysctl_int(c, "debug.sysbridge.procs") << " session processes";
	const std::string mal = sysctl_text(c, "kern.malloc"), zone = sysctl_text(c, "vm.zone");
	// The allocator's slab hashes and off-page slab headers follow zones'
	// peaks, not what a request holds: its periodic timer moves a grown hash
	// from the "UMA Hash" zone to malloc'd buckets whenever a run lasts long
	// enough, and a zone keeps a slab it grew for a peak ("UMA Slabs": one
	// more long-lived socket, such as a listener's, moves the sockets' peak).
	for (auto &kv : malloc_rows(mal))
		if (kv.first != "UMAHash")
			m["malloc " + kv.first] = kv.second.inuse;
	// The kernel maps' entries follow their layout, not what is held: a
	// range allocated beside another joins its entry, a release from the
	// middle of one splits it, so the same memory held after other work
	// came and went may take one entry more or less ("KMAP ENTRY"). What
	// the ranges hold is counted by the malloc types and zones above.
	// The size-class zones under malloc and the zones of cache buckets count
	// what the allocator caches as well: a free may sit in a bucket made for
	// it. The malloc types above count those allocations exactly.
	auto cache_zone = [](const std::string &name) {
		bool digits = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
		return digits || (name.size() > 7 && name.compare(name.size() - 7, 7, " Bucket") == 0);
	};
	std::istringstream zin(zone);
	for (std::string line; std::getline(zin, line);) {
		size_t colon = line.find(':'), c1 = line.find(',', colon), c2 = line.find(',', c1 + 1);
		if (colon == std::string::npos || c1 == std::string::npos || c2 == std::string::npos ||
		    line.compare(0, colon, "UMA Hash") == 0 || line.compare(0, colon, "UMA Slabs") == 0 ||
		    line.compare(0, colon, "KMAP ENTRY") == 0 ||
		    cache_zone(line.substr(0, colon)))
			continue;
		m["zone " + line.substr(0, colon)] = strtol(line.c_str() + c2 + 1, nullptr, 10);
	}
	return m;
}

// Process records are type-stable: a session that finds none cached makes
// the process zone grow by a slab, whose records keep their threads. How
// many are cached after boot depends on how many kernel processes the boot
// started, so a test first lets a few sessions come and go.
void warm_process_cache(const kernel_session &k)
{
	std::vector<libsyscall::conn> conns(4);
	std::string err;
	for (libsyscall::conn &c : conns)
		if (c.connect(k.sock, err))
			c.call(sysabi::CALL_getpid, {});
	for (libsyscall::conn &c : conns)
		c.close();
}

// The counts again until they equal before (what other work holds for a
// moment is given back); the last reading.
std::map<std::string, long> settled_counts(const kernel_session &k, const std::map<std::string, long> &before)
{
	std::map<std::string, long> now;
	for (int i = 0; i < 80; i++) {   // up to 20 s on a loaded machine
		now = memory_counts(k);
		if (now == before)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
	}
	return now;
}

// The counts once two readings in a row agree (sessions that just ended
// are gone).
std::map<std::string, long> stable_counts(const kernel_session &k)
{
	std::map<std::string, long> last = memory_counts(k), now;
	wait_until(20000, [&] {
		now = memory_counts(k);
		bool same = now == last;
		last = now;
		return same;
	});
	return now;
}

// What differs between two readings, "" when nothing.
std::string counts_diff(const std::map<std::string, long> &now, const std::map<std::string, long> &before)
{
	std::string d;
	for (auto &kv : now) {
		auto it = before.find(kv.first);
		if (it == before.end() || it->second != kv.second)
			d += kv.first + " " + (it == before.end() ? "-" : std::to_string(it->second)) + " -> " +
			    std::to_string(kv.second) + "\n";
	}
	for (auto &kv : before)
		if (now.count(kv.first) == 0)
			d += kv.first + " " + std::to_string(kv.second) + " -> -\n";
	return d;
}

const std::string MAC = "00:00:5e:00:53:01";   // documentation range

long file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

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
		EXPECT_EQ(again.err, "rtsock: device add: EEXIST (File exists)\n");
	}
	for (const char *n : names) {
		SCOPED_TRACE(n);
		EXPECT_EQ(rtsock(k, { "device", "delete", n }).status, 0);
		program_run g = rtsock(k, { "device", "get", n });
		EXPECT_EQ(g.status, 1);
		EXPECT_EQ(g.err, "rtsock: device get: ENOENT (No such file or directory)\n");
	}
}

TEST(EtherPortsBoard, BadRequestsAttachNothingAndLeakNothing)
{
	kernel_session k{ KERNEL_BIN };
	struct bad_case {
		std::vector<std::string> words;
		std::string err;   // what the error starts with (the kernel's types follow)
	};
	auto no_type = [](const std::string &name) {
		return "rtsock: device add: EINVAL (Invalid argument): no device type takes the name '" + name +
		    "' (the kernel's: ";
	};
	const std::vector<bad_case> cases = {
		{ { "ge0/0/0", "lladdr", MAC }, no_type("ge0/0/0") },     // no prefix of a device type
		{ { "zz-0/0/0", "lladdr", MAC }, no_type("zz-0/0/0") },   // a prefix nobody registered
		{ { "ge", "lladdr", MAC }, no_type("ge") },               // a prefix's letters without its dash
		{ { "ge-0/0/0" }, "rtsock: device add: EINVAL (Invalid argument): an Ethernet port is added with its station "
				  "address (lladdr)\n" },                         // no link-level address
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
		EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
		EXPECT_EQ(r.err.back(), '\n') << r.err;
		program_run g = rtsock(k, { "device", "get", c.words[0] });
		EXPECT_NE(g.status, 0) << g.out;
	}
	EXPECT_EQ(counts_diff(settled_counts(k, before), before), "");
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
	warm_process_cache(k);
	std::map<std::string, long> before = stable_counts(k);
	program_run u = rtsock(k, { "unit", "add", "ge-0/0/0", "0" });
	ASSERT_EQ(u.status, 0) << u.err << k.console();
	program_run g = rtsock(k, { "unit", "get", "ge-0/0/0", "0" });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_EQ(g.out.rfind("get unit ge-0/0/0.0 index ", 0), 0u) << g.out;
	// An untagged port has one unit.
	program_run two = rtsock(k, { "unit", "add", "ge-0/0/0", "1" });
	EXPECT_EQ(two.status, 1);
	EXPECT_EQ(two.err, "rtsock: unit add: EEXIST (File exists)\n");
	// The device goes only after its units.
	program_run busy = rtsock(k, { "device", "delete", "ge-0/0/0" });
	EXPECT_EQ(busy.status, 1);
	EXPECT_EQ(busy.err, "rtsock: device delete: EBUSY (Device busy)\n");
	EXPECT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/0", "0" }).status, 0);
	g = rtsock(k, { "unit", "get", "ge-0/0/0", "0" });
	EXPECT_EQ(g.status, 1);
	// The unit gave back what it took.
	EXPECT_EQ(counts_diff(settled_counts(k, before), before), "");
	EXPECT_EQ(rtsock(k, { "device", "delete", "ge-0/0/0" }).status, 0);
}

TEST(EtherPortsBoard, UnitNumbersOfAnUntaggedPort)
{
	kernel_session k{ KERNEL_BIN };
	// Ports of the front panel take unit 0 only; fte ports any number.
	ASSERT_EQ(rtsock(k, { "device", "add", "xe-0/0/1", "lladdr", MAC }).status, 0);
	program_run r = rtsock(k, { "unit", "add", "xe-0/0/1", "5" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "rtsock: unit add: EINVAL (Invalid argument)\n");
	ASSERT_EQ(rtsock(k, { "device", "add", "fte-0/0/2", "lladdr", MAC }).status, 0);
	r = rtsock(k, { "unit", "add", "fte-0/0/2", "5" });
	EXPECT_EQ(r.status, 0) << r.err;
}

// A unit's configuration TLVs the download refuses: the add or change
// fails with the reason, a refused add leaves no unit, and nothing the
// refused request took stays in memory.
TEST(EtherPortsBoard, RefusedUnitTlvsLeaveNothing)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/0", "lladdr", MAC, "link", "up" }).status, 0);
	// A first unit makes the unit tables' first blocks, which stay (and
	// the stored TLVs' memory type, which is listed once used).
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/0", "0", "tlv", "256:01020304" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/0", "0" }).status, 0);
	warm_process_cache(k);
	std::map<std::string, long> before = stable_counts(k);
	const std::string notsup = "EOPNOTSUPP (Operation not supported)\n", inval = "EINVAL (Invalid argument)\n";
	struct bad_case {
		std::vector<std::string> tlvs;
		std::string err;
	};
	const std::vector<bad_case> cases = {
		{ { "999:" }, notsup },                          // a kind nobody takes
		{ { "345:fd", "256:0102", "999:00" }, notsup },  // after some that were taken
		{ { "180:0102" }, inval },                       // service words of the wrong size
		{ { "167:00" }, inval },                         // redundancy of the wrong size
		{ { "175:01000000" }, inval },                   // switchover without redundancy
		{ { "345:" }, inval },                           // an overhead without its byte
	};
	for (const bad_case &c : cases) {
		std::vector<std::string> w = { "unit", "add", "ge-0/0/0", "0" };
		for (const std::string &t : c.tlvs)
			w.insert(w.end(), { "tlv", t });
		SCOPED_TRACE(c.tlvs.back());
		program_run r = rtsock(k, w);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "rtsock: unit add: " + c.err);
		EXPECT_EQ(rtsock(k, { "unit", "get", "ge-0/0/0", "0" }).status, 1);
	}
	EXPECT_EQ(counts_diff(settled_counts(k, before), before), "");

	// A unit that took its TLVs keeps them through a refused change.
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/0", "0", "tlv", "345:fd", "tlv", "256:01020304" }).status, 0);
	program_run c = rtsock(k, { "unit", "change", "ge-0/0/0", "0", "tlv", "256:0102" });
	EXPECT_EQ(c.status, 1);
	EXPECT_EQ(c.err, "rtsock: unit change: " + inval);
	EXPECT_EQ(rtsock(k, { "unit", "get", "ge-0/0/0", "0" }).status, 0);
	EXPECT_EQ(rtsock(k, { "unit", "change", "ge-0/0/0", "0", "tlv", "256:05060708" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/0", "0" }).status, 0);
	EXPECT_EQ(counts_diff(settled_counts(k, before), before), "");
}

// A unit's routing-socket message carries the configuration it took back
// as raw TLVs: its option slots, both account overheads (zero when none was
// given), flow control and the multicast statistics flag, then its
// accepted-source list (none: a count of 0).
TEST(EtherPortsBoard, UnitMessageReadsBackItsConfiguration)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/0", "lladdr", MAC, "link", "up" }).status, 0);
	const std::string opts = "4:" + std::string(36, '0'), EMPTY = "105:00000000";
	struct {
		std::vector<std::string> tlvs;
		std::string want;
	} cases[] = {
		{ {}, " tlvs " + opts + ",345:00,346:00," + EMPTY + " " },
		{ { "345:fd" }, " tlvs " + opts + ",345:fd,346:00," + EMPTY + " " },
		{ { "345:fd", "346:03", "371:0101020304" }, " tlvs " + opts + ",345:fd,346:03,371:0101020304," + EMPTY + " " },
		{ { "295:01", "346:7f" }, " tlvs " + opts + ",345:00,346:7f,295:01," + EMPTY + " " },
		{ { "256:01020304" }, " tlvs " + opts + ",345:00,346:00," + EMPTY + " " },   // not reported
	};
	for (const auto &c : cases) {
		std::vector<std::string> w = { "unit", "add", "ge-0/0/0", "0" };
		for (const std::string &t : c.tlvs)
			w.insert(w.end(), { "tlv", t });
		SCOPED_TRACE(c.want);
		ASSERT_EQ(rtsock(k, w).status, 0);
		program_run g = rtsock(k, { "unit", "get", "ge-0/0/0", "0" });
		ASSERT_EQ(g.status, 0) << g.err;
		std::string out = g.out + " ";
		EXPECT_NE(out.find(c.want), std::string::npos) << out;
		ASSERT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/0", "0" }).status, 0);
	}
}

// A unit's option items as a daemon sends them: the link-down reason comes
// back in every unit message, set or cleared; the board's products keep no
// ACI VLAN or advisory options, so those are taken, not reported, and
// leave nothing behind.
TEST(EtherPortsBoard, UnitOptionItemsComeBackInItsMessage)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/0", "lladdr", MAC, "link", "up" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/0", "0" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/0", "0" }).status, 0);
	warm_process_cache(k);
	std::map<std::string, long> before = stable_counts(k);
	struct {
		std::string op;
		std::vector<std::string> words;
		std::string want;
	} steps[] = {
		{ "add", {}, " down-reason 0x0 " },
		{ "change", { "down-reason", "4" }, " down-reason 0x4 " },
		{ "change", { "down-reason", "4", "aci-vlan", "voice", "advisory", "1000/2000" }, " down-reason 0x4 " },
		{ "change", { "down-reason", "0" }, " down-reason 0x0 " },
	};
	for (const auto &s : steps) {
		std::vector<std::string> w = { "unit", s.op, "ge-0/0/0", "0" };
		w.insert(w.end(), s.words.begin(), s.words.end());
		SCOPED_TRACE(s.op + " " + s.want);
		program_run r = rtsock(k, w);
		ASSERT_EQ(r.status, 0) << r.err;
		program_run g = rtsock(k, { "unit", "get", "ge-0/0/0", "0" });
		ASSERT_EQ(g.status, 0) << g.err;
		std::string out = g.out + " ";
		EXPECT_NE(out.find(s.want), std::string::npos) << out;
		EXPECT_EQ(out.find(" aci-vlan "), std::string::npos) << out;
		EXPECT_EQ(out.find(" advisory "), std::string::npos) << out;
	}
	// A profile name longer than the item holds never leaves the tool.
	program_run r = rtsock(k, { "unit", "change", "ge-0/0/0", "0", "aci-vlan", std::string(65, 'p') });
	EXPECT_EQ(r.status, 2) << r.err;
	r = rtsock(k, { "unit", "change", "ge-0/0/0", "0", "advisory", "1000" });
	EXPECT_EQ(r.status, 2) << r.err;
	ASSERT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/0", "0" }).status, 0);
	EXPECT_EQ(counts_diff(settled_counts(k, before), before), "");
}

// The routing socket's stream of changes, written to a file by a
// background monitor.
struct monitor_run {
	std::string file;
	pid_t pid = -1;
	monitor_run(const kernel_session &k) : file(k.dir + "/monitor.out")
	{
		const std::string bin = std::string(BUILD_DIR) + "/tools/rtsock";
		pid = fork();
		if (pid == 0) {
			int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(fd, 1);
			execl(bin.c_str(), bin.c_str(), "--socket", k.sock.c_str(), "monitor", "-c", "1000", (char *)nullptr);
			_exit(127);
		}
	}
	~monitor_run()
	{
		if (pid > 0) {
			kill(pid, SIGTERM);
			waitpid(pid, nullptr, 0);
		}
	}
	// The lines that begin with head, once a line beginning with marker is
	// there (what came before it has been seen).
	int count_before(const std::string &head, const std::string &marker) const
	{
		std::string text;
		for (int i = 0; i < 400 && text.find("\n" + marker) == std::string::npos &&
		     text.rfind(marker, 0) != 0; i++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(25));
			text = slurp(file);
		}
		EXPECT_NE(text.find(marker), std::string::npos) << text;
		int n = 0;
		std::istringstream in(text);
		for (std::string line; std::getline(in, line);)
			if (line.rfind(head, 0) == 0)
				n++;
		return n;
	}
};

// Port ge-0/0/0 (link up) and ge-0/0/9, whose unit changes mark the
// monitor's stream.
void two_ports(const kernel_session &k)
{
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/0", "lladdr", MAC, "link", "up" }).status, 0);
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/9", "lladdr", MAC }).status, 0);
}

// The monitor is listening once it reports a change made after it.
void monitor_listening(const kernel_session &k, const monitor_run &mon)
{
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/9", "0" }).status, 0);
	ASSERT_EQ(mon.count_before("add unit ge-0/0/9.0 ", "add unit ge-0/0/9.0 "), 1);
}

TEST(EtherPortsBoard, MtuAndMacChangeIsOneDeviceChange)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_NO_FATAL_FAILURE(two_ports(k));
	monitor_run mon(k);
	ASSERT_NO_FATAL_FAILURE(monitor_listening(k, mon));

	program_run c = rtsock(k, { "device", "change", "ge-0/0/0", "mtu", "9000", "lladdr", "00:00:5e:00:53:02" });
	ASSERT_EQ(c.status, 0) << c.err << k.console();
	// The same again, and an MTU over the port's maximum (logged, not
	// taken), change nothing.
	c = rtsock(k, { "device", "change", "ge-0/0/0", "mtu", "9000", "lladdr", "00:00:5e:00:53:02" });
	EXPECT_EQ(c.status, 0) << c.err;
	c = rtsock(k, { "device", "change", "ge-0/0/0", "mtu", "9217" });
	EXPECT_EQ(c.status, 0) << c.err;
	EXPECT_TRUE(wait_until(5000, [&] {
		return k.console().find("ge-0/0/0: Illegal media change. MTU invalid: 9217. Max MTU supported on this PIC: ") !=
		    std::string::npos;
	})) << k.console();
	// A change must name its MTU.
	const std::string inval = "rtsock: device change: EINVAL (Invalid argument)\n";
	for (std::vector<std::string> w : { std::vector<std::string>{ "link", "up" },
		     std::vector<std::string>{ "lladdr", "00:00:5e:00:53:03" } }) {
		w.insert(w.begin(), { "device", "change", "ge-0/0/0" });
		program_run r = rtsock(k, w);
		EXPECT_EQ(r.status, 1) << w[3];
		EXPECT_EQ(r.err, inval) << w[3];
	}
	// The board's ports carry none of the encapsulations a PIC must offer;
	// each refusal names the one asked for.
	const std::pair<const char *, const char *> needing[] = { { "32", "Extended-VLAN-CCC" }, { "36", "VLAN-TCC" },
		{ "43", "Extended-VLAN-VPLS" }, { "52", "Flexible-Ethernet-Services" }, { "68", "VLAN-VCI-CCC" } };
	for (const auto &[e, name] : needing) {
		program_run r = rtsock(k, { "device", "change", "ge-0/0/0", "mtu", "1500", "encaps", e });
		EXPECT_EQ(r.status, 1) << e;
		EXPECT_EQ(r.err, "rtsock: device change: EOPNOTSUPP (Operation not supported)\n") << e;
		const std::string line = std::string("ge-0/0/0: Illegal media change. ") + name + " is invalid";
		EXPECT_TRUE(wait_until(5000, [&] { return k.console().find(line) != std::string::npos; })) << line;
	}
	// Nor can a port be made with one: the add is refused and leaves no
	// device.
	for (const char *e : { "32", "36", "43", "52", "68" }) {
		program_run add = rtsock(k, { "device", "add", "ge-0/0/4", "lladdr", "00:00:5e:00:53:04", "encaps", e });
		EXPECT_EQ(add.status, 1) << e;
		EXPECT_EQ(add.err, "rtsock: device add: EOPNOTSUPP (Operation not supported)\n") << e;
		EXPECT_NE(rtsock(k, { "device", "get", "ge-0/0/4" }).status, 0) << e;
	}
	// What a refused change carried was not taken: the port's MTU is still
	// 9000, and naming it changes nothing.
	EXPECT_EQ(rtsock(k, { "device", "change", "ge-0/0/0", "mtu", "9000" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/9", "0" }).status, 0);
	EXPECT_EQ(mon.count_before("change device ge-0/0/0 ", "delete unit ge-0/0/9.0 "), 1) << slurp(mon.file);
	// The change the monitor saw carries what the port took.
	std::string seen = slurp(mon.file);
	size_t at = seen.find("change device ge-0/0/0 ");
	ASSERT_NE(at, std::string::npos) << seen;
	std::string line = seen.substr(at, seen.find('\n', at) - at) + " ";
	for (const char *f : { " mtu 9000 ", " speed 1000000000 ", " lladdr 00:00:5e:00:53:02 ", " hwaddr 00:00:5e:00:53:01 " })
		EXPECT_NE(line.find(f), std::string::npos) << f << "\n" << line;
}

// A port's alternate-address block (the device message's third link-level
// address) is taken whole from 100 bytes on and read back as it was sent;
// the same block again, or a 99-byte one (refused), changes nothing; a
// change without one takes the kept block away. Each change the port
// takes is one device change for the daemons.
TEST(EtherPortsBoard, AlternateAddressBlockIsKeptAndReadBack)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_NO_FATAL_FAILURE(two_ports(k));
	monitor_run mon(k);
	ASSERT_NO_FATAL_FAILURE(monitor_listening(k, mon));
	// n bytes after the header: 0x00, 0x01, ...
	auto body = [](int n) {
		std::string h;
		char b[3];
		for (int i = 0; i < n; i++) {
			snprintf(b, sizeof(b), "%02x", i & 0xff);
			h += b;
		}
		return h;
	};
	auto altaddr = [&] { return fesime2e::tool_word(rtsock(k, { "device", "get", "ge-0/0/0" }).out, "altaddr"); };
	// length 100, link family, no unit, type 161, 88 address bytes
	const std::string whole = "6412" "0000" "ffffffff" "a1" "00" "58" "00" + body(88);
	program_run c = rtsock(k, { "device", "change", "ge-0/0/0", "mtu", "1500", "altaddr", body(88) });
	ASSERT_EQ(c.status, 0) << c.err;
	EXPECT_EQ(altaddr(), whole);
	c = rtsock(k, { "device", "change", "ge-0/0/0", "mtu", "1500", "altaddr", body(88) });
	EXPECT_EQ(c.status, 0) << c.err;
	c = rtsock(k, { "device", "change", "ge-0/0/0", "mtu", "1500", "altaddr", body(87) });
	EXPECT_EQ(c.status, 1);
	EXPECT_EQ(c.err, "rtsock: device change: EINVAL (Invalid argument)\n");
	EXPECT_EQ(altaddr(), whole);
	// A longer block replaces it.
	c = rtsock(k, { "device", "change", "ge-0/0/0", "mtu", "1500", "altaddr", body(120) });
	ASSERT_EQ(c.status, 0) << c.err;
	EXPECT_EQ(altaddr(), "8412" "0000" "ffffffff" "a1" "00" "78" "00" + body(120));
	ASSERT_EQ(rtsock(k, { "device", "change", "ge-0/0/0", "mtu", "1500" }).status, 0);
	EXPECT_EQ(altaddr(), "");
	ASSERT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/9", "0" }).status, 0);
	EXPECT_EQ(mon.count_before("change device ge-0/0/0 ", "delete unit ge-0/0/9.0 "), 3) << slurp(mon.file);
	// A port cannot be made with a short block either.
	c = rtsock(k, { "device", "add", "ge-0/0/4", "lladdr", "00:00:5e:00:53:04", "altaddr", body(87) });
	EXPECT_EQ(c.status, 1);
	EXPECT_EQ(c.err, "rtsock: device add: EINVAL (Invalid argument)\n");
	EXPECT_NE(rtsock(k, { "device", "get", "ge-0/0/4" }).status, 0);
}

// A point change carrying a port's DCBX value (item 314) marks the port
// changed, so the change goes out to the daemons and the engines; one
// without items changes nothing.
TEST(EtherPortsBoard, DcbxValueOfAPointChangeIsAPortChange)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/0", "lladdr", MAC }).status, 0);
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/9", "lladdr", MAC }).status, 0);
	monitor_run mon(k);
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/9", "0" }).status, 0);
	ASSERT_EQ(mon.count_before("add unit ge-0/0/9.0 ", "add unit ge-0/0/9.0 "), 1);

	program_run c = rtsock(k, { "device", "change", "ge-0/0/0", "pointchange" });
	ASSERT_EQ(c.status, 0) << c.err;
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/7", "lladdr", MAC }).status, 0);
	EXPECT_EQ(mon.count_before("change device ge-0/0/0 ", "add device ge-0/0/7 "), 0) << slurp(mon.file);
	c = rtsock(k, { "device", "change", "ge-0/0/0", "pointchange", "dcbx", "7" });
	ASSERT_EQ(c.status, 0) << c.err << k.console();
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/8", "lladdr", MAC }).status, 0);
	EXPECT_EQ(mon.count_before("change device ge-0/0/0 ", "add device ge-0/0/8 "), 1) << slurp(mon.file);
}

// The words of a unit add on ge-0/0/0.
program_run unit_add(const kernel_session &k, const std::string &unit, std::vector<std::string> more)
{
	std::vector<std::string> w = { "unit", "add", "ge-0/0/0", unit };
	w.insert(w.end(), more.begin(), more.end());
	return rtsock(k, w);
}

TEST(EtherPortsBoard, TaggedUnitsShareAPortByVlan)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/0", "lladdr", MAC, "link", "up" }).status, 0);
	program_run a = unit_add(k, "100", { "vlan", "100" });
	ASSERT_EQ(a.status, 0) << a.err << k.console();
	ASSERT_EQ(unit_add(k, "101", { "vlan", "101", "tpid", "0x88a8" }).status, 0);
	program_run g = rtsock(k, { "unit", "get", "ge-0/0/0", "100" });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_NE(g.out.find(" linktype 13"), std::string::npos) << g.out;
	// A VLAN is one unit's.
	program_run dup = unit_add(k, "102", { "vlan", "100" });
	EXPECT_EQ(dup.status, 1);
	EXPECT_EQ(dup.err, "rtsock: unit add: EADDRINUSE (Address already in use)\n");
	// A unit without a tag count keys on its outer id alone; one with a
	// count on both ids.
	dup = unit_add(k, "102", { "vlan", "100,7", "tags", "0" });
	EXPECT_EQ(dup.err, "rtsock: unit add: EADDRINUSE (Address already in use)\n");
	program_run inner = unit_add(k, "106", { "vlan", "100,7", "tags", "1" });
	EXPECT_EQ(inner.status, 0) << inner.err;
	// A port with tagged units takes no untagged one, and "no VLAN" is
	// untagged.
	for (const std::vector<std::string> &w : { std::vector<std::string>{}, std::vector<std::string>{ "vlan", "4095" } }) {
		program_run u = unit_add(k, "0", w);
		EXPECT_EQ(u.status, 1);
		EXPECT_EQ(u.err, w.empty() ? "rtsock: unit add: EEXIST (File exists)\n"
					   : "rtsock: unit add: EEXIST (File exists): VLAN id 4095 is no VLAN: it makes an "
					     "untagged unit, and the port has a unit already\n");
	}
	// A unit's new VLAN frees its old one; the new one is its own.
	program_run c = rtsock(k, { "unit", "change", "ge-0/0/0", "101", "vlan", "200" });
	ASSERT_EQ(c.status, 0) << c.err << k.console();
	EXPECT_EQ(unit_add(k, "103", { "vlan", "101" }).status, 0);
	EXPECT_EQ(unit_add(k, "104", { "vlan", "200" }).err, "rtsock: unit add: EADDRINUSE (Address already in use)\n");
	// Nor does a change take another unit's VLAN; the unit keeps its own.
	c = rtsock(k, { "unit", "change", "ge-0/0/0", "103", "vlan", "200" });
	EXPECT_EQ(c.err, "rtsock: unit change: EADDRINUSE (Address already in use)\n");
	EXPECT_EQ(unit_add(k, "104", { "vlan", "101" }).err, "rtsock: unit add: EADDRINUSE (Address already in use)\n");
	// A deleted unit gives its VLAN back.
	ASSERT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/0", "100" }).status, 0);
	program_run again = unit_add(k, "102", { "vlan", "100" });
	EXPECT_EQ(again.status, 0) << again.err;
	// Ids past 4095 only for units whose flags allow them.
	EXPECT_EQ(unit_add(k, "105", { "vlan", "4096", "flags", "0x20000" }).status, 0);
	for (const char *u : { "101", "102", "103", "105", "106" })
		EXPECT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/0", u }).status, 0) << u;
	EXPECT_EQ(rtsock(k, { "device", "delete", "ge-0/0/0" }).status, 0);
}

TEST(EtherPortsBoard, RefusedTagsLeaveNothingBehind)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/0", "lladdr", MAC, "link", "up" }).status, 0);
	// A first tagged unit makes the tables' first blocks, which stay; one
	// stays to be collided with.
	ASSERT_EQ(unit_add(k, "10", { "vlan", "10" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/0", "10" }).status, 0);
	ASSERT_EQ(unit_add(k, "11", { "vlan", "11" }).status, 0);
	warm_process_cache(k);
	std::map<std::string, long> before = stable_counts(k);
	struct refused {
		std::vector<std::string> words;
		std::string err;
	};
	const std::string nosup = "rtsock: unit add: EOPNOTSUPP (Operation not supported)\n",
			  inval = "rtsock: unit add: EINVAL (Invalid argument)\n";
	const std::vector<refused> cases = {
		{ { "vlan", "20,30" }, nosup },                   // two tags: the board's ports cannot
		{ { "vlan", "20", "native", "5" }, nosup },       // nor a native VLAN id
		{ { "vlan", "4096" }, "rtsock: unit add: EINVAL (Invalid argument): VLAN id 4096 is over 4094\n" },   // past 4095 without the flags for it
		{ { "vlan", "20,30", "tags", "3" }, inval },      // more than two tags
		{ { "vlan", "11" }, "rtsock: unit add: EADDRINUSE (Address already in use)\n" },
	};
	for (const refused &c : cases) {
		SCOPED_TRACE(c.words[1] + (c.words.size() > 2 ? " " + c.words[2] : ""));
		program_run r = unit_add(k, "20", c.words);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(rtsock(k, { "unit", "get", "ge-0/0/0", "20" }).status, 1);
	}
	// A change to tags the port cannot carry keeps the unit's VLAN.
	for (const refused &c : cases) {
		SCOPED_TRACE("change " + c.words[1]);
		std::vector<std::string> w = { "unit", "change", "ge-0/0/0", "11" };
		w.insert(w.end(), c.words.begin(), c.words.end());
		program_run r = rtsock(k, w);
		if (c.words[1] == "11") {
			EXPECT_EQ(r.status, 0) << r.err;   // its own VLAN again
			continue;
		}
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "rtsock: unit change:" + c.err.substr(c.err.find(':', 8) + 1));
	}
	EXPECT_EQ(unit_add(k, "21", { "vlan", "11" }).err, "rtsock: unit add: EADDRINUSE (Address already in use)\n");
	EXPECT_EQ(counts_diff(settled_counts(k, before), before), "");
	// What was refused left the VLAN free, and a tagged unit gives back
	// what it took.
	EXPECT_EQ(unit_add(k, "20", { "vlan", "20" }).status, 0);
	EXPECT_EQ(rtsock(k, { "unit", "delete", "ge-0/0/0", "20" }).status, 0);
	EXPECT_EQ(counts_diff(settled_counts(k, before), before), "");
}

// Bad device requests a daemon could write, each as the kernel's fuzz
// seeds hold them: refused with their error, nothing attached, nothing
// kept (every malloc type and zone back at its count).
TEST(EtherPortsBoard, BadDeviceRequestsAreRefusedWhole)
{
	kernel_session k{ KERNEL_BIN };
	const std::string name60 = "ge-0/0/0" + std::string(52, 'x');
	struct bad_case {
		const char *what;
		std::vector<std::string> words;   // the request, as rtsock builds it
		size_t cut;                       // bytes dropped off its end
		std::string err;
		std::string name;                 // what must not be there after
	};
	const std::vector<bad_case> cases = {
		{ "no known prefix", { "zz-0/0/0", "lladdr", MAC }, 0, "EINVAL (Invalid argument)", "zz-0/0/0" },
		{ "60-byte name without its zero", { name60, "lladdr", MAC, "name-unterminated" }, 0, "EINVAL (Invalid argument)",
		    "ge-0/0/0" },
		{ "source filters over the port's 64", { "ge-0/0/2", "lladdr", MAC, "safilter", "+65" }, 0,
		    "ENOSPC (No space left on device)", "ge-0/0/2" },
		{ "a group source filter", { "ge-0/0/3", "lladdr", MAC, "safilter", "01:00:5e:00:00:01" }, 0,
		    "EINVAL (Invalid argument)", "ge-0/0/3" },
		{ "lengths past the message", { "ge-0/0/4", "lladdr", MAC, "safilter", "+2" }, 12, "EINVAL (Invalid argument)",
		    "ge-0/0/4" },
	};
	// A port with filters made and removed first: the tables and types the
	// first ones set up stay.
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/9", "lladdr", MAC, "safilter", "+64" }).status, 0);
	ASSERT_EQ(rtsock(k, { "device", "delete", "ge-0/0/9" }).status, 0);
	warm_process_cache(k);
	std::map<std::string, long> before = stable_counts(k);
	// A type first used by a refused request holds nothing: not a leak.
	auto held = [](std::map<std::string, long> m) {
		std::erase_if(m, [](const auto &e) { return e.second == 0; });
		return m;
	};
	for (const bad_case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> w = { "--dump", k.dir + "/bad.bin", "device", "add" };
		w.insert(w.end(), c.words.begin(), c.words.end());
		program_run d = run_program(std::string(BUILD_DIR) + "/tools/rtsock", w, -1, 0, 30000);
		ASSERT_EQ(d.status, 0) << d.err;
		if (c.cut != 0) {
			ASSERT_EQ(truncate((k.dir + "/bad.bin").c_str(), (off_t)(file_size(k.dir + "/bad.bin") - c.cut)), 0);
		}
		program_run r = rtsock(k, { "--raw", k.dir + "/bad.bin" });
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "rtsock: raw: " + c.err + "\n") << k.console();
		program_run g = rtsock(k, { "device", "get", c.name });
		EXPECT_EQ(g.status, 1) << g.out;
	}
	EXPECT_EQ(held(settled_counts(k, before)), held(before));
	// An item of a type the port does not know is passed over: the port is
	// made without it.
	std::vector<std::string> w = { "--dump", k.dir + "/unknown.bin", "device", "add", "ge-0/0/1", "lladdr", MAC,
		"safilter", "+1", "item-type", "4000" };
	ASSERT_EQ(run_program(std::string(BUILD_DIR) + "/tools/rtsock", w, -1, 0, 30000).status, 0);
	program_run u = rtsock(k, { "--raw", k.dir + "/unknown.bin" });
	EXPECT_EQ(u.status, 0) << u.err;
	EXPECT_EQ(rtsock(k, { "device", "delete", "ge-0/0/1" }).status, 0);
	EXPECT_EQ(held(settled_counts(k, before)), held(before));
	// The same port with filters it can hold is made, and its filters go
	// with it.
	program_run ok = rtsock(k, { "device", "add", "ge-0/0/2", "lladdr", MAC, "safilter", "+64" });
	EXPECT_EQ(ok.status, 0) << ok.err << k.console();
	EXPECT_EQ(rtsock(k, { "device", "delete", "ge-0/0/2" }).status, 0);
	EXPECT_EQ(held(settled_counts(k, before)), held(before));
}

} // namespace

// The unit flags a daemon asks for reach an Ethernet port's unit, on add
// and on change, through the port's mask (bit 0 is not a daemon's to set).
TEST(EtherPortsBoard, UnitFlagsOfTheRequest)
{
	kernel_session k{ KERNEL_BIN };
	ASSERT_EQ(rtsock(k, { "device", "add", "ge-0/0/0", "lladdr", MAC, "link", "up" }).status, 0);
	ASSERT_EQ(rtsock(k, { "unit", "add", "ge-0/0/0", "0", "flags", "0x17" }).status, 0);
	program_run g = rtsock(k, { "unit", "get", "ge-0/0/0", "0" });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_NE(g.out.find(" flags 0x16 "), std::string::npos) << g.out;
	ASSERT_EQ(rtsock(k, { "unit", "change", "ge-0/0/0", "0", "flags", "0x4" }).status, 0);
	g = rtsock(k, { "unit", "get", "ge-0/0/0", "0" });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_NE(g.out.find(" flags 0x4 "), std::string::npos) << g.out;
}

// A stacked unit's member list (unit item 0x12a) sent to a bundle device's
// unit: the kernel decodes it and refuses it for a unit that is not
// stacked, leaving the unit as it was; lists the tool cannot encode never
// leave it.
TEST(EtherPortsBoard, StackedMemberListOfAnUnstackedUnitIsRefused)
{
	kernel_session k{ KERNEL_BIN };
	auto must = [&](std::vector<std::string> w) {
		program_run r = rtsock(k, w);
		ASSERT_EQ(r.status, 0) << r.err;
	};
	must({ "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10" });
	must({ "device", "add", "ge-0/0/1", "lladdr", "00:00:5e:00:53:11" });
	must({ "unit", "add", "ge-0/0/1", "0" });
	must({ "unit", "add", "ae0", "0" });

	program_run r = rtsock(k, { "unit", "change", "ae0", "0", "ae-links", "ge-0/0/1.0@5" });
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_NE(r.err.find("EINVAL (Invalid argument)"), std::string::npos) << r.err;
	// The refused change leaves the unit and the member free to go.
	must({ "unit", "get", "ae0", "0" });
	must({ "unit", "delete", "ge-0/0/1", "0" });
	must({ "unit", "delete", "ae0", "0" });

	for (const char *bad : { "ge-0/0/1", "ge-0/0/1.x", ".0", "ge-0/0/1.0@70000", "ge-0/0/1.0,," })
		EXPECT_EQ(rtsock(k, { "unit", "change", "ae0", "0", "ae-links", bad }).status, 2) << bad;
}
