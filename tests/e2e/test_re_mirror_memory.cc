// What a backup routing engine keeps a mirrored route: the route itself,
// as the master does, and what names it for the delete of everything it
// made at a new connection. Ten thousand routes, IPv6 ones that discard and
// IPv4 ones over a daemon's gateway next hop on an Ethernet port, cost the
// backup about what they cost the master, and a re-take still deletes what
// the master deleted while the connection was down.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/malloc_text.h"
#include "tests/e2e/re_mirror_pair.h"

namespace mirror_memory {

using namespace mirrore2e;

using words = std::vector<std::string>;

// Bytes of kernel memory in use on a kernel: every malloc type's and the
// items in use of every zone but malloc's own (named by their item size,
// and counted in the types already); -1 when unreadable.
long kernel_bytes(libsyscall::conn &c)
{
	std::vector<char> buf(256 * 1024);
	uint32_t len = (uint32_t)buf.size();
	if (sysctl_io(c, "kern.malloc", buf.data(), &len, nullptr, 0) != 0)
		return -1;
	long total = 0;
	for (auto &kv : malloc_rows(std::string(buf.data(), strnlen(buf.data(), len))))
		total += kv.second.kib * 1024;
	len = (uint32_t)buf.size();
	if (sysctl_io(c, "vm.zone", buf.data(), &len, nullptr, 0) != 0)
		return -1;
	std::istringstream in(std::string(buf.data(), strnlen(buf.data(), len)));
	for (std::string line; std::getline(in, line);) {
		// "NAME: size, limit, used, free, requests"
		size_t colon = line.find(':');
		long size, limit, used;
		if (colon == std::string::npos || line.find_first_not_of("0123456789") == colon)
			continue;
		if (sscanf(line.c_str() + colon + 1, "%ld,%ld,%ld", &size, &limit, &used) == 3)
			total += size * used;
	}
	return total;
}

constexpr int ROUTES = 10000;

struct MirrorMemory : MirrorBoardPair {
	// The routes' next hop ("" for routes that discard) and family.
	std::string nh;
	bool inet = false;
	std::string prefix_of(int r)
	{
		char b[64];
		if (inet)
			snprintf(b, sizeof(b), "10.%d.%d.0/24", r / 256, r % 256);
		else
			snprintf(b, sizeof(b), "2001:db8:%x:%x::/64", 0x100 + r / 256, r % 256);
		return b;
	}
	// One batch of route commands on the master; every one succeeds.
	void on_master(const char *op, int from, int to, int step = 1)
	{
		std::vector<words> cmds;
		for (int r = from; r < to; r += step) {
			words w = {"route", op, prefix_of(r)};
			if (strcmp(op, "delete") != 0 && !nh.empty())
				w.insert(w.end(), {"nexthop", nh});
			else if (strcmp(op, "delete") != 0)
				w.insert(w.end(), {"nh-type", "discard"});
			cmds.push_back(w);
		}
		std::string file = p.dir + "/routes";
		ASSERT_TRUE(rtsock_tool::write_batch(file, cmds));
		program_run r = mirror_rtsock(p.n[0], {"--batch", file}, 300000);
		auto answers = rtsock_tool::batch_answers(r.out);
		ASSERT_EQ(answers.size(), cmds.size()) << r.err;
		for (size_t i = 0; i < answers.size(); i++)
			ASSERT_EQ(answers[i].status, 0) << cmds[i][2];
	}
	// The routes as the backup reads them against the master, [from, to).
	int differing(int from, int to)
	{
		std::vector<words> whats;
		for (int r = from; r < to; r++)
			whats.push_back({"route", "get", prefix_of(r)});
		std::vector<std::string> m = read_objects(p.n[0], whats, p.dir), b = read_objects(p.n[1], whats, p.dir);
		int n = 0;
		for (size_t i = 0; i < whats.size(); i++)
			n += m[i] != b[i];
		return n;
	}
	void routes_cost_little_more_on_the_backup();
};

// The bound: the backup holds each route as the master does, plus its key
// (a small record and a share of a hash table), the master's cookie and,
// after a re-take, the allocator's caches of what the flush freed. 160
// bytes a route leaves room for that and for allocation granularity, while
// a copy of each route's whole message (a 512-byte block) does not fit in
// it. (A bound relative to the master's cost would tighten whenever the
// master's own records shrink.)
constexpr double BACKUP_EXTRA_MAX = 160;
void MirrorMemory::routes_cost_little_more_on_the_backup()
{
	long before[2];
	for (int i = 0; i < 2; i++)
		ASSERT_GT(before[i] = kernel_bytes(p.n[i].c), 0);
	on_master("add", 0, ROUTES);
	if (HasFatalFailure())
		return;
	ASSERT_TRUE(wait_same({"route", "get", prefix_of(ROUTES - 1)}, 120000)) << refused_lines();
	ASSERT_EQ(differing(0, ROUTES), 0) << refused_lines();
	auto per_route = [&](int i, int routes) { return (double)(kernel_bytes(p.n[i].c) - before[i]) / routes; };
	double master = per_route(0, ROUTES), backup = per_route(1, ROUTES);
	ASSERT_GT(master, 0);
	RecordProperty("master_bytes_a_route", std::to_string(master));
	RecordProperty("backup_bytes_a_route", std::to_string(backup));
	EXPECT_LE(backup - master, BACKUP_EXTRA_MAX) << "bytes a route: master " << master << ", backup " << backup;

	// Mirroring off, half the routes deleted on the
	// master, mirroring on again: the backup deletes all it made and takes
	// the state anew, its deletes made from what it kept of each route.
	mirror_counts s0 = stats();
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 0), 0);
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
	on_master("delete", 0, ROUTES, 2);
	if (HasFatalFailure())
		return;
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 1), 0);
	ASSERT_TRUE(wait_until(120000, [&] { return stats().resyncs > s0.resyncs; }));
	EXPECT_GE(stats().flushed - s0.flushed, (uint32_t)ROUTES);
	EXPECT_EQ(read_text(p.n[1].console).find("re_mirror_flush"), std::string::npos) << refused_lines();
	EXPECT_TRUE(wait_until(60000, [&] { return differing(0, ROUTES) == 0; })) << differing(0, ROUTES);
	for (int r : {0, 2, ROUTES - 2})
		EXPECT_TRUE(absent_on_backup({"route", "get", prefix_of(r)})) << prefix_of(r);
	double master_half = per_route(0, ROUTES / 2), backup_half = per_route(1, ROUTES / 2);
	RecordProperty("master_bytes_a_route_after_the_retake", std::to_string(master_half));
	RecordProperty("backup_bytes_a_route_after_the_retake", std::to_string(backup_half));
	EXPECT_LE(backup_half - master_half, BACKUP_EXTRA_MAX)
	    << "after the re-take: master " << master_half << ", backup " << backup_half;

	// And the master's deletes after the re-take reach it.
	on_master("delete", 1, ROUTES, 2);
	if (HasFatalFailure())
		return;
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup({"route", "get", prefix_of(ROUTES - 1)}); }));
	EXPECT_EQ(differing(0, ROUTES), 0);
}

TEST_F(MirrorMemory, ABackupsRoutesCostLittleMoreThanTheMastersAndARetakeDeletesWhatTheMasterDeleted)
{
	routes_cost_little_more_on_the_backup();
}

TEST_F(MirrorMemory, RoutesOverAGatewayNextHopCostTheBackupLittleMore)
{
	inet = true;
	std::string ifl = inet_port("ge-0/0/8", "192.0.2.1/24");
	ASSERT_NE(ifl, "");
	program_run r = mirror_rtsock(p.n[0],
	    {"-j", "nexthop", "add-and-get", "type", "unicast", "family", "inet", "ifl", ifl, "gateway", "192.0.2.10"});
	ASSERT_EQ(r.status, 0) << r.err;
	nh = field(r.out, "index");
	ASSERT_NE(nh, "") << r.out;
	ASSERT_TRUE(wait_same({"nexthop", "get", "index", nh})) << refused_lines();
	routes_cost_little_more_on_the_backup();
}

} // namespace mirror_memory
