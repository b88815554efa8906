// Where an Ethernet port's unit records come from on the board's own
// kernel (build/kernel): the platform's unit allocator, each record with
// its statistics-control block and link-fault-management word, all given
// back when the units go. Units made with build/tools/rtsock, memory read
// with build/tools/sysctl.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/malloc_text.h"

namespace ether_unit_records {

program_run tool(const kernel_session &k, const std::string &prog, std::vector<std::string> args)
{
	args.insert(args.begin(), { "--socket", k.sock });
	return run_program(std::string(BUILD_DIR) + "/tools/" + prog, args, -1, 0, 30000);
}

const char *const TYPES[] = { "iflogical", "ifl_st_ctl", "ifl_eth_lfm", "etherifl" };

std::map<std::string, long> unit_memory(const kernel_session &k)
{
	std::map<std::string, long> m;
	for (const char *t : TYPES)
		m[t] = 0;
	program_run mal = tool(k, "sysctl", { "-n", "kern.malloc" });
	EXPECT_EQ(mal.status, 0) << mal.err;
	for (auto &kv : malloc_rows(mal.out))
		if (m.count(kv.first) != 0)
			m[kv.first] = kv.second.inuse;
	return m;
}

// The counts once they equal want (a unit's delete may finish a moment
// after the request's answer); the last reading.
std::map<std::string, long> settled(const kernel_session &k, const std::map<std::string, long> &want)
{
	std::map<std::string, long> now;
	for (int i = 0; i < 80; i++) {
		if ((now = unit_memory(k)) == want)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
	}
	return now;
}

std::string show(const std::map<std::string, long> &m)
{
	std::string s;
	for (auto &kv : m)
		s += kv.first + "=" + std::to_string(kv.second) + " ";
	return s;
}

TEST(EtherUnitRecords, UnitsComeFromThePlatformAllocatorAndGoBackWhole)
{
	kernel_session k{ KERNEL_BIN };
	const std::string dev = "ge-0/0/9";
	ASSERT_EQ(tool(k, "rtsock", { "device", "add", dev, "lladdr", "00:00:5e:00:53:21" }).status, 0);
	const std::map<std::string, long> before = unit_memory(k);
	// An untagged unit and two tagged ones.
	const std::vector<std::vector<std::string>> units = { { "0" }, { "5", "vlan", "5" }, { "6", "vlan", "6" } };
	for (const auto &u : units) {
		std::vector<std::string> args = { "unit", "add", dev };
		args.insert(args.end(), u.begin(), u.end());
		program_run r = tool(k, "rtsock", args);
		ASSERT_EQ(r.status, 0) << u[0] << ": " << r.err;
	}
	std::map<std::string, long> want = before;
	const long n = (long)units.size();
	want["iflogical"] += n;
	want["ifl_st_ctl"] += n;
	want["ifl_eth_lfm"] += n;   // this board records link-fault management per unit
	std::map<std::string, long> now = settled(k, want);
	EXPECT_EQ(now, want) << "before " << show(before) << "now " << show(now);
	// A refused second untagged unit takes nothing.
	EXPECT_NE(tool(k, "rtsock", { "unit", "add", dev, "1" }).status, 0);
	now = settled(k, want);
	EXPECT_EQ(now, want) << show(now);
	for (auto it = units.rbegin(); it != units.rend(); ++it)
		ASSERT_EQ(tool(k, "rtsock", { "unit", "delete", dev, (*it)[0] }).status, 0) << (*it)[0];
	now = settled(k, before);
	EXPECT_EQ(now, before) << "before " << show(before) << "now " << show(now);
	ASSERT_EQ(tool(k, "rtsock", { "device", "delete", dev }).status, 0);
}

} // namespace ether_unit_records
