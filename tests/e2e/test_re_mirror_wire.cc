// Two routing engines on one internal Ethernet, master and backup, the
// backup mirroring: every device, unit, family, address, next hop and
// route written on the master appears on the backup with the master's
// indexes, deletes reach it, and a backup whose connection is dropped, or
// that restarts, takes the whole state again and ends equal.
#include <gtest/gtest.h>


#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;

struct mirror_counts {
	uint32_t connects, connect_failures, applied, refused, ignored, malformed, acks, resyncs, flushed;
};

program_run mirror_rtsock(const node &k, std::vector<std::string> args)
{
	args.insert(args.begin(), {"--socket", k.sock});
	return run_program(std::string(BUILD_DIR) + "/tools/rtsock", args, -1, 0, 30000);
}

// What a get of an object prints on one kernel ("" when it is not there).
std::string read_object(const node &k, std::vector<std::string> what)
{
	what.insert(what.begin(), "-j");
	program_run r = mirror_rtsock(k, what);
	return r.status == 0 ? r.out : "";
}

struct MirrorWire : ::testing::Test {
	pair p{KERNEL_KTESTDOM_BIN};
	void SetUp() override
	{
		ASSERT_TRUE(p.up());
		for (int i = 0; i < 2; i++)
			configure(i);
		ASSERT_TRUE(wait_until(60000, [&] { return state(0) == 1 && state(1) == 0; }));
		ASSERT_TRUE(start_mirror());
	}
	void configure(int i)
	{
		ASSERT_EQ(set_u32(p.n[i].c, "debug.tnptest.config", 4 + (uint32_t)i), 0);
		ASSERT_EQ(set_u32(p.n[i].c, "hw.re.master_alive_interval", 3), 0);
		ASSERT_EQ(set_u32(p.n[i].c, "hw.re.mastership_elect", 1), 0);
	}
	bool start_mirror()
	{
		if (!wait_until(10000, [&] { return has(neighbors(p.n[1].c), 1); }))
			return false;
		if (set_u32(p.n[1].c, "net.pfe.re_mirror", 1) != 0)
			return false;
		return wait_until(60000, [&] { return stats().resyncs >= 1; });
	}
	int state(int i)
	{
		int v = -9;
		EXPECT_EQ(get(p.n[i].c, "hw.re.mastership", v), 0);
		return v;
	}
	mirror_counts stats()
	{
		mirror_counts s = {};
		uint32_t len = sizeof(s);
		sysctl_io(p.n[1].c, "net.pfe.re_mirror_stats", &s, &len, nullptr, 0);
		return s;
	}
	// The object reads the same on both kernels (and exists on the master).
	bool same(const std::vector<std::string> &what)
	{
		std::string m = read_object(p.n[0], what);
		return !m.empty() && m == read_object(p.n[1], what);
	}
	bool absent_on_backup(const std::vector<std::string> &what) { return read_object(p.n[1], what).empty(); }
	bool wait_same(const std::vector<std::string> &what, int ms = 60000)
	{
		return wait_until(ms, [&] { return same(what); });
	}
};

TEST_F(MirrorWire, ObjectsAppearOnTheBackupWithTheMastersIndexes)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/3"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/0/3", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", "ge-0/0/3", "0", "inet"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "add", "ge-0/0/3", "0", "inet", "192.0.2.1/24"}).status, 0);
	EXPECT_TRUE(wait_same({"device", "get", "ge-0/0/3"})) << read_object(p.n[0], {"device", "get", "ge-0/0/3"});
	EXPECT_TRUE(wait_same({"unit", "get", "ge-0/0/3", "0"}));
	EXPECT_TRUE(wait_same({"family", "get", "ge-0/0/3", "0", "inet"}));
	EXPECT_TRUE(wait_same({"address", "get", "ge-0/0/3", "0", "inet", "192.0.2.1/24"}));
	EXPECT_EQ(stats().malformed, 0u);
	EXPECT_GT(stats().acks, 0u);

	// Deletes reach it, from the address up to the device.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "delete", "ge-0/0/3", "0", "inet", "192.0.2.1/24"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup({"address", "get", "ge-0/0/3", "0", "inet", "192.0.2.1/24"}); }));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "delete", "ge-0/0/3", "0", "inet"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup({"family", "get", "ge-0/0/3", "0", "inet"}); }));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "delete", "ge-0/0/3", "0"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup({"unit", "get", "ge-0/0/3", "0"}); }));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "delete", "ge-0/0/3"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup({"device", "get", "ge-0/0/3"}); }));
}

TEST_F(MirrorWire, ADroppedBackupTakesTheStateAgain)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/4"}).status, 0);
	ASSERT_TRUE(wait_same({"device", "get", "ge-0/0/4"}));
	uint32_t before = stats().resyncs;
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/5"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return stats().resyncs > before; }));
	EXPECT_TRUE(wait_same({"device", "get", "ge-0/0/5"}));
	EXPECT_TRUE(same({"device", "get", "ge-0/0/4"}));
}

TEST_F(MirrorWire, ARestartedBackupTakesTheWholeState)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/6"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/0/6", "2"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", "ge-0/0/6", "2", "inet"}).status, 0);
	ASSERT_TRUE(wait_same({"family", "get", "ge-0/0/6", "2", "inet"}));
	ASSERT_TRUE(p.restart(1));
	configure(1);
	ASSERT_TRUE(wait_until(60000, [&] { return state(1) == 0; })) << state(1);
	ASSERT_TRUE(absent_on_backup({"device", "get", "ge-0/0/6"})) << "a fresh kernel";
	ASSERT_TRUE(start_mirror());
	EXPECT_TRUE(wait_same({"device", "get", "ge-0/0/6"}));
	EXPECT_TRUE(wait_same({"unit", "get", "ge-0/0/6", "2"}));
	EXPECT_TRUE(wait_same({"family", "get", "ge-0/0/6", "2", "inet"}));
}

// The first number after "key": in a JSON line, as text.
std::string field(const std::string &json, const std::string &key)
{
	size_t at = json.find("\"" + key + "\":");
	return at == std::string::npos ? "" : std::to_string(atoi(json.c_str() + at + key.size() + 3));
}

TEST_F(MirrorWire, NextHopsAndRoutesAppearWithTheMastersIndexes)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/8"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/0/8", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", "ge-0/0/8", "0", "inet"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "add", "ge-0/0/8", "0", "inet", "192.0.2.1/24"}).status, 0);
	std::string ifl = field(read_object(p.n[0], {"unit", "get", "ge-0/0/8", "0"}), "index");
	ASSERT_NE(ifl, "");
	program_run nh = mirror_rtsock(p.n[0],
	    {"-j", "nexthop", "add-and-get", "type", "unicast", "family", "inet", "ifl", ifl, "gateway", "192.0.2.9"});
	ASSERT_EQ(nh.status, 0) << nh.out << nh.err;
	std::string index = field(nh.out, "index");
	ASSERT_NE(index, "") << nh.out;
	EXPECT_TRUE(wait_same({"nexthop", "get", "index", index})) << read_object(p.n[0], {"nexthop", "get", "index", index});
	program_run rt = mirror_rtsock(p.n[0], {"route", "add", "203.0.113.0/24", "nexthop", index});
	ASSERT_EQ(rt.status, 0) << rt.err;
	EXPECT_TRUE(wait_same({"route", "get", "203.0.113.0/24"})) << read_object(p.n[0], {"route", "get", "203.0.113.0/24"});
}

} // namespace
