// Two routing engines on one internal Ethernet, master and backup, the
// backup mirroring: every device, unit, family, address, next hop and
// route written on the master appears on the backup with the master's
// indexes, deletes reach it, and a backup whose connection is dropped, or
// that restarts, takes the whole state again and ends equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace {

using namespace mirrore2e;

struct MirrorWire : MirrorPair {};

TEST_F(MirrorWire, ObjectsAppearOnTheBackupWithTheMastersIndexes)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/3", "lladdr", "02:00:00:00:0c:01"}).status, 0);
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
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/4", "lladdr", "02:00:00:00:0c:02"}).status, 0);
	ASSERT_TRUE(wait_same({"device", "get", "ge-0/0/4"}));
	uint32_t before = stats().resyncs;
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/5", "lladdr", "02:00:00:00:0c:03"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return stats().resyncs > before; }));
	EXPECT_TRUE(wait_same({"device", "get", "ge-0/0/5"}));
	EXPECT_TRUE(same({"device", "get", "ge-0/0/4"}));
	// And what comes after the download reaches it too.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/7", "lladdr", "02:00:00:00:0c:04"}).status, 0);
	EXPECT_TRUE(wait_same({"device", "get", "ge-0/0/7"}, 30000)) << stats().applied;
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "delete", "ge-0/0/4"}).status, 0);
	EXPECT_TRUE(wait_until(30000, [&] { return absent_on_backup({"device", "get", "ge-0/0/4"}); }));
}

TEST_F(MirrorWire, ARestartedBackupTakesTheWholeState)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/6", "lladdr", "02:00:00:00:0c:05"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/0/6", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", "ge-0/0/6", "0", "inet"}).status, 0);
	ASSERT_TRUE(wait_same({"family", "get", "ge-0/0/6", "0", "inet"}));
	ASSERT_TRUE(p.restart(1));
	configure(1);
	ASSERT_TRUE(wait_until(60000, [&] { return state(1) == 0; })) << state(1);
	ASSERT_TRUE(absent_on_backup({"device", "get", "ge-0/0/6"})) << "a fresh kernel";
	ASSERT_TRUE(start_mirror());
	EXPECT_TRUE(wait_same({"device", "get", "ge-0/0/6"}));
	EXPECT_TRUE(wait_same({"unit", "get", "ge-0/0/6", "0"}));
	EXPECT_TRUE(wait_same({"family", "get", "ge-0/0/6", "0", "inet"}));
}

TEST_F(MirrorWire, NextHopsAndRoutesAppearWithTheMastersIndexes)
{
	std::string ifl = inet_port("ge-0/0/8", "192.0.2.1/24");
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

	// Their deletes reach it: the route first, then its next hop.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"route", "delete", "203.0.113.0/24"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup({"route", "get", "203.0.113.0/24"}); }));
	EXPECT_TRUE(same({"nexthop", "get", "index", index}));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"nexthop", "delete", "index", index}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup({"nexthop", "get", "index", index}); }))
	    << read_object(p.n[1], {"nexthop", "get", "index", index});
}

// An indirect next hop reaches the backup with what it forwards through:
// the backup makes it, over the gateway's next hop, at the master's
// indexes.
TEST_F(MirrorWire, AnIndirectNextHopAppearsOverItsForwardingNextHop)
{
	std::string ifl = inet_port("ge-0/0/20", "192.0.2.1/24");
	ASSERT_FALSE(ifl.empty());
	program_run indr = mirror_rtsock(p.n[0], {"-j", "nexthop", "add-and-get", "type", "indirect", "family", "inet",
		"fwd-type", "unicast", "ifl", ifl, "gateway", "192.0.2.9"});
	ASSERT_EQ(indr.status, 0) << indr.out << indr.err;
	std::string index = field(indr.out, "index");
	EXPECT_NE(indr.out.find("\"gateway\":\"192.0.2.9\""), std::string::npos) << indr.out;
	EXPECT_NE(indr.out.find("\"ifl\":" + ifl + ","), std::string::npos) << indr.out;
	EXPECT_TRUE(wait_same({"nexthop", "get", "index", index})) << "backup: "
	    << read_object(p.n[1], {"nexthop", "get", "index", index}) << "\nbackup log, last lines:\n" << tail_of(read_text(p.n[1].console), 20);
	// the gateway's next hop it forwards through: the same one on both
	program_run uc = mirror_rtsock(p.n[0],
	    {"-j", "nexthop", "add-and-get", "type", "unicast", "family", "inet", "ifl", ifl, "gateway", "192.0.2.9"});
	ASSERT_EQ(uc.status, 0) << uc.err;
	EXPECT_TRUE(wait_same({"nexthop", "get", "index", field(uc.out, "index")})) << uc.out;
	ASSERT_EQ(mirror_rtsock(p.n[0], {"route", "add", "203.0.113.0/24", "nexthop", index, "nh-type", "indirect"}).status, 0);
	EXPECT_TRUE(wait_same({"route", "get", "203.0.113.0/24"}));
	EXPECT_EQ(stats().malformed, 0u);
}

// The backup is a replica: the next hops an address makes (the subnet's
// resolve next hop among them) and a daemon's next hop resolved on the
// subnet take the master's indexes, not numbers of the backup's own.
TEST_F(MirrorWire, AnAddressesNextHopsTakeTheMastersIndexes)
{
	// An index the master gives and takes back first, so that the two
	// kernels' own numbering would differ.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/9", "lladdr", "02:00:00:00:0c:06"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/0/9", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", "ge-0/0/9", "0", "inet"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "add", "ge-0/0/9", "0", "inet", "198.51.100.1/24"}).status, 0);
	ASSERT_TRUE(wait_same({"address", "get", "ge-0/0/9", "0", "inet", "198.51.100.1/24"}));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "delete", "ge-0/0/9", "0", "inet", "198.51.100.1/24"}).status, 0);
	ASSERT_TRUE(wait_until(60000, [&] { return absent_on_backup({"route", "get", "198.51.100.0/24"}); }));

	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/10", "lladdr", "02:00:00:00:0c:07"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/0/10", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", "ge-0/0/10", "0", "inet"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "add", "ge-0/0/10", "0", "inet", "192.0.2.1/24"}).status, 0);
	EXPECT_TRUE(wait_same({"address", "get", "ge-0/0/10", "0", "inet", "192.0.2.1/24"}));
	std::string ifl = field(read_object(p.n[0], {"unit", "get", "ge-0/0/10", "0"}), "index");
	program_run nh = mirror_rtsock(p.n[0],
	    {"-j", "nexthop", "add-and-get", "type", "unicast", "family", "inet", "ifl", ifl, "gateway", "192.0.2.9"});
	ASSERT_EQ(nh.status, 0) << nh.out << nh.err;
	std::string index = field(nh.out, "index");
	EXPECT_TRUE(wait_same({"nexthop", "get", "index", index})) << index << "\n backup: "
	    << read_object(p.n[1], {"nexthop", "get", "index", index});
	// The address's own next hops were made before it, on its unit, at any
	// index: the earlier address's indexes are freed once every reader has
	// its delete, which may be before or after the address's were taken, so
	// the new one may sit below them. Read in one batch a kernel.
	std::vector<std::vector<std::string>> whats;
	for (int i = 1; i < atoi(index.c_str()) + 32; i++)
		whats.push_back({"nexthop", "get", "index", std::to_string(i)});
	std::vector<std::string> master = read_objects(p.n[0], whats, p.dir), backup = read_objects(p.n[1], whats, p.dir);
	int on_unit = 0;
	for (size_t i = 0; i < whats.size(); i++) {
		if (whats[i][3] == index || master[i].find("\"ifl\":" + ifl + ",") == std::string::npos)
			continue;
		EXPECT_EQ(master[i], backup[i]) << whats[i][3];
		on_unit++;
	}
	EXPECT_GE(on_unit, 2);
	EXPECT_EQ(stats().malformed, 0u);
}

// The same for an IPv6 address: its local next hop and its subnet's take
// the master's indexes.
TEST_F(MirrorWire, AnIPv6AddressesNextHopsTakeTheMastersIndexes)
{
	for (const char *d : {"ge-0/0/11", "ge-0/0/12"}) {
		ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", d, "lladdr", "02:00:00:00:0c:08"}).status, 0);
		ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", d, "0"}).status, 0);
		ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", d, "0", "inet6"}).status, 0);
	}
	// An address made and taken back first, so that the two kernels' own
	// numbering would differ.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "add", "ge-0/0/11", "0", "inet6", "2001:db8:1::1/64"}).status, 0);
	ASSERT_TRUE(wait_same({"address", "get", "ge-0/0/11", "0", "inet6", "2001:db8:1::1/64"}));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "delete", "ge-0/0/11", "0", "inet6", "2001:db8:1::1/64"}).status, 0);
	ASSERT_TRUE(wait_until(60000, [&] { return absent_on_backup({"route", "get", "2001:db8:1::/64"}); }));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "add", "ge-0/0/12", "0", "inet6", "2001:db8:2::1/64"}).status, 0);
	EXPECT_TRUE(wait_same({"address", "get", "ge-0/0/12", "0", "inet6", "2001:db8:2::1/64"}));
	std::string ifl = field(read_object(p.n[0], {"unit", "get", "ge-0/0/12", "0"}), "index");
	program_run nh = mirror_rtsock(p.n[0],
	    {"-j", "nexthop", "add-and-get", "type", "unicast", "family", "inet6", "ifl", ifl, "gateway", "2001:db8:2::9"});
	ASSERT_EQ(nh.status, 0) << nh.out << nh.err;
	std::string index = field(nh.out, "index");
	EXPECT_TRUE(wait_same({"nexthop", "get", "index", index}));
	// Every next hop made since the first address reads the same on both. The
	// address's next hops may be made again after the daemon's, so the
	// indexes just after it are read too.
	int made = 0;
	for (int i = std::max(1, atoi(index.c_str()) - 10); i < atoi(index.c_str()) + 10; i++) {
		std::string at = std::to_string(i), m = read_object(p.n[0], {"nexthop", "get", "index", at});
		if (m.empty())
			EXPECT_EQ(read_object(p.n[1], {"nexthop", "get", "index", at}), "") << at;
		else
			EXPECT_TRUE(wait_same({"nexthop", "get", "index", at}, 10000)) << at;
		made += !m.empty() && m.find("\"gateway\":\"2001:db8:2::9\"") == std::string::npos;
	}
	EXPECT_GE(made, 2) << "next hop " << index;
	EXPECT_EQ(stats().malformed, 0u);
}

// A daemon on the backup names the local address a neighbour was learnt
// under (the request's interface-address item): a next-hop request makes
// the entry with the MAC its rewrite starts with (none: it rejects), a
// route request the same; each takes the index given and goes with the
// address. A local address the family lacks is refused. The port's address
// first reaches the backup whole.
TEST_F(MirrorWire, TheBackupMakesLearntNeighboursUnderTheirLocalAddress)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "et-0/0/13", "lladdr", "02:00:00:00:00:13"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "et-0/0/13", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", "et-0/0/13", "0", "inet6"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "add", "et-0/0/13", "0", "inet6", "2001:db8:3::1/64"}).status, 0);
	const node &b = p.n[1];
	// an Ethernet port's address on the backup (its subnet's anycast next
	// hop at the master's index; its group's filter is the master's to give)
	ASSERT_TRUE(wait_until(60000, [&] {
		return !read_object(b, {"address", "get", "et-0/0/13", "0", "inet6", "2001:db8:3::1/64"}).empty();
	})) << tail_of(read_text(b.console), 20);
	std::string ifl = field(read_object(b, {"unit", "get", "et-0/0/13", "0"}), "index");
	ASSERT_FALSE(ifl.empty());
	// a daemon on the backup, with the rights to write there
	auto daemon = [&](std::vector<std::string> args) { return backup_daemon(args); };
	struct {
		const char *gateway, *index, *type;
	} nbrs[] = { { "2001:db8:7::9", "60001", "unicast" }, { "2001:db8:7::a", "60002", "reject" } };
	for (const auto &n : nbrs) {
		std::vector<std::string> req = {"-j", "nexthop", "add-and-get", "type", "unicast", "family", "inet6", "ifl",
			ifl, "gateway", n.gateway, "index", n.index, "ifaddr", "2001:db8:3::1"};
		if (std::string(n.type) == "unicast")
			req.insert(req.end(), {"rewrite", "0200000a0b0c02000000001386dd"});
		program_run r = daemon(req);
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_EQ(field(r.out, "index"), n.index) << r.out;
		std::string nh = read_object(b, {"nexthop", "get", "index", n.index});
		EXPECT_NE(nh.find(std::string("\"nh-type\":\"") + n.type + "\""), std::string::npos) << nh;
		EXPECT_NE(nh.find(std::string("\"gateway\":\"") + n.gateway + "\""), std::string::npos) << nh;
		EXPECT_NE(nh.find("\"ifl\":" + ifl + ","), std::string::npos) << nh;
	}
	program_run r = daemon({"route", "add", "2001:db8:7::b/128", "rt-type", "9", "ifl", ifl, "lladdr",
		"02:00:00:0a:0b:0d", "nexthop", "60003", "ifaddr", "2001:db8:3::1"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(read_object(b, {"nexthop", "get", "index", "60003"}).find("\"nh-type\":\"unicast\""), std::string::npos);
	// a local address the family does not have
	r = daemon({"nexthop", "add", "type", "unicast", "family", "inet6", "ifl", ifl, "gateway", "2001:db8:7::c",
		"index", "60004", "ifaddr", "2001:db8:5::1", "rewrite", "0200000a0b0e02000000001386dd"});
	EXPECT_NE(r.status, 0) << r.out;
	EXPECT_EQ(read_object(b, {"nexthop", "get", "index", "60004"}), "");
	// the learnt neighbours go with their local address
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "delete", "et-0/0/13", "0", "inet6", "2001:db8:3::1/64"}).status, 0);
	// (what the daemon still holds of them no longer leads to the neighbour)
	EXPECT_TRUE(wait_until(60000, [&] {
		for (const char *index : {"60001", "60002", "60003"})
			if (read_object(b, {"nexthop", "get", "index", index}).find("\"gateway\"") != std::string::npos)
				return false;
		return true;
	}));
}

} // namespace

namespace {

// The next-hop index an interface route (type 7) of the owner names on one
// kernel, "" when there is none.
std::string unit_route_nh(const node &k, const std::string &prefix, const std::string &owner)
{
	return field(read_object(k, {"route", "get", prefix, "rt-type", "7", "owner", owner}), "nexthop");
}

} // namespace

// Loopback and discard units' addresses: the backup's subnet and local
// next hops take the master's indexes, and go when the master deletes the
// address.
TEST_F(MirrorWire, LoopbackAndDiscardAddressesNextHopsTakeTheMastersIndexes)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "lo0", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", "lo0", "0", "inet"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", "lo0", "0", "inet6"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "dsc", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", "dsc", "0", "inet"}).status, 0);
	// An address made and taken back first, so that the two kernels' own
	// numbering would differ.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "add", "lo0", "0", "inet", "192.0.2.1/24"}).status, 0);
	ASSERT_TRUE(wait_same({"address", "get", "lo0", "0", "inet", "192.0.2.1/24"}));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "delete", "lo0", "0", "inet", "192.0.2.1/24"}).status, 0);
	ASSERT_TRUE(wait_until(60000, [&] { return absent_on_backup({"address", "get", "lo0", "0", "inet", "192.0.2.1/24"}); }));

	struct address_case {
		const char *dev, *family, *address, *extra, *subnet, *host;
		// the address command of an operation, with the discard unit's peer
		std::vector<std::string> command(const char *op) const
		{
			std::vector<std::string> w = {"address", op, dev, "0", family, address};
			if (extra != nullptr)
				w.insert(w.end(), {"dest", extra});
			return w;
		}
	} cases[] = {
		{ "lo0", "inet", "198.51.100.9/24", nullptr, "198.51.100.0/24", "198.51.100.9/32" },
		{ "lo0", "inet6", "2001:db8:62::9/64", nullptr, "2001:db8:62::/64", "2001:db8:62::9/128" },
		{ "dsc", "inet", "203.0.113.9/32", "203.0.113.10/32", "203.0.113.10/32", "203.0.113.9/32" },
	};
	std::vector<std::string> made;
	for (const auto &c : cases) {
		program_run r = mirror_rtsock(p.n[0], c.command("add"));
		ASSERT_EQ(r.status, 0) << c.address << ": " << r.err;
		std::string ifl = field(read_object(p.n[0], {"unit", "get", c.dev, "0"}), "index");
		ASSERT_FALSE(ifl.empty());
		// (the local address's host route is owned by no unit)
		for (const auto &route : { std::pair{ c.subnet, ifl }, std::pair{ c.host, std::string("0") } }) {
			const std::string prefix = route.first, owner = route.second;
			std::string nh = unit_route_nh(p.n[0], prefix, owner);
			ASSERT_FALSE(nh.empty()) << prefix << " on the master";
			EXPECT_TRUE(wait_until(60000, [&] { return unit_route_nh(p.n[1], prefix, owner) == nh; }))
			    << prefix << ": master " << nh << ", backup " << unit_route_nh(p.n[1], prefix, owner) << "\n"
			    << messages(1);
			EXPECT_TRUE(wait_same({"nexthop", "get", "index", nh})) << prefix << " " << nh;
			made.push_back(nh);
		}
	}
	EXPECT_EQ(stats().malformed, 0u);

	// The master's deletes let the backup's copies go, indexes and all.
	for (const auto &c : cases) {
		program_run r = mirror_rtsock(p.n[0], c.command("delete"));
		ASSERT_EQ(r.status, 0) << c.address << ": " << r.err;
	}
	for (const std::string &nh : made) {
		EXPECT_TRUE(wait_until(60000, [&] { return read_object(p.n[0], {"nexthop", "get", "index", nh}).empty(); }))
		    << nh << " on the master";
		EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup({"nexthop", "get", "index", nh}); }))
		    << nh << " on the backup: " << read_object(p.n[1], {"nexthop", "get", "index", nh});
	}
}

namespace {

using namespace mirrore2e;

// A pair whose backup starts mirroring only once the test has changed the
// master's own objects (the start-up's devices and spanning-tree records,
// which the backup makes itself): the download then brings them as adds.
// The backup logs what its routing socket refuses.
struct MirrorOwnObjects : MirrorPairOn {
	MirrorOwnObjects() : MirrorPairOn({}) {}
	void SetUp() override
	{
		bring_up(true);
	}
};

// What the master changed on its own devices and records reaches the
// backup's copies: the loopback and discard devices' flags (and a loopback
// unit's), the global blocking spanning-tree record's state. The built-in
// tables and their next hops, which both make at the same indexes and
// whose adds the backup refuses (the table and next hops exist, a daemon
// may not add the kernel's own kinds), read the same on both.
TEST_F(MirrorOwnObjects, TheBackupsOwnObjectsTakeTheMastersState)
{
	const node &m = p.n[0];
	struct {
		std::vector<std::string> change, read;
		const char *flags;
	} own[] = {
		{ {"device", "change", "lo0", "dev-flags", "4"}, {"device", "get", "lo0"}, "\"flags\":4," },
		{ {"device", "change", "dsc", "dev-flags", "6"}, {"device", "get", "dsc"}, "\"flags\":22," },
		{ {"unit", "add", "lo0", "3", "flags", "4"}, {"unit", "get", "lo0", "3"}, "\"flags\":4," },
		{ {"stp", "change", "index", "1", "state", "2", "action", "6"}, {"stp", "get", "GLOBAL-BLOCKING", "instance", "65535"},
		    "\"tc-generation\":1," },
	};
	for (const auto &o : own) {
		program_run r = mirror_rtsock(m, o.change);
		ASSERT_EQ(r.status, 0) << o.change[0] << ": " << r.err;
		EXPECT_NE(read_object(m, o.read).find(o.flags), std::string::npos) << read_object(m, o.read);
	}
	ASSERT_TRUE(start_mirror());
	for (const auto &o : own)
		EXPECT_TRUE(wait_same(o.read)) << "master " << read_object(m, o.read) << "backup " << read_object(p.n[1], o.read);
	// (devices 5 and 6; the blocking record)
	for (const char *what : {"3/109 (op 1, 5/", "3/109 (op 1, 6/", "31/1 "})
		EXPECT_EQ(refusals(what), 0) << what << "\n" << tail_of(read_text(p.n[1].console), 40);

	// The default tables of every family that has one, and the next hops
	// of the IPv4 one: its table next hops and its permanent ones.
	std::vector<std::vector<std::string>> builtin;
	for (int af : {2, 28, 55, 56, 57, 60, 61})
		builtin.push_back({"table", "get", "default", "id", "0", "af", std::to_string(af)});
	for (int i : {1, 2, 31, 32, 33, 34, 35, 36, 37, 38})
		builtin.push_back({"nexthop", "get", "index", std::to_string(i)});
	std::vector<std::string> on_master = read_objects(m, builtin, p.dir), on_backup = read_objects(p.n[1], builtin, p.dir);
	for (size_t i = 0; i < builtin.size(); i++) {
		EXPECT_NE(on_master[i], "") << builtin[i][0] << " " << builtin[i].back();
		EXPECT_EQ(on_master[i], on_backup[i]) << builtin[i][0] << " " << builtin[i].back();
	}
	EXPECT_EQ(stats().malformed, 0u);
}

} // namespace
