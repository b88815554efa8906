// Tunnel units on the backup routing engine: a unit add that names none of
// the master's next-hop indexes (a daemon writing on the backup) is
// refused there, logged, and the backup goes on mirroring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace mirror_tunnel {

using namespace mirrore2e;

// The GRE unit's decapsulation next hop would need an index of the
// backup's own numbering: the add is refused, not a reason to stop.
TEST_F(MirrorBoardPair, AGreUnitWithoutTheMastersIndexesIsRefusedOnTheBackup)
{
	const size_t logged = read_text(p.n[1].console).size();
	program_run r = backup_daemon({"unit", "add", "gre", "6", "tunnel", "192.0.2.1,192.0.2.10"});
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
	EXPECT_TRUE(wait_until(30000, [&] {
		return read_text(p.n[1].console).find("gre_alloc_next_hop: no master's index for a public next hop", logged) !=
		    std::string::npos;
	})) << messages(1);
	EXPECT_TRUE(absent_on_backup({"unit", "get", "gre", "6"}));

	// The backup goes on taking the master's writes.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/1/6", "lladdr", "02:00:00:00:01:06"}).status, 0);
	EXPECT_TRUE(wait_same({"device", "get", "ge-0/1/6"})) << refused_lines() << messages(1);
	EXPECT_EQ(stats().malformed, 0u);
}

// A tunnel unit made on the master reaches the backup with its tunnel
// address, its index and its next-hop indexes; its inet family follows
// (an IP-IP family with the master's decapsulation next hop), and the
// deletes go too, none refused on the backup.
TEST_F(MirrorBoardPair, TunnelUnitsReachTheBackupWithTheirTunnelAddress)
{
	ASSERT_FALSE(inet_port("ge-0/1/1", "192.0.2.1/24").empty()) << messages(0);
	struct tunnel_case {
		const char *dev, *unit, *tunnel;
		bool family;
		const char *label_family;   // with its decapsulation next hop: the master's index on the backup
	};
	const tunnel_case cases[] = {
		{ "gre", "7", "192.0.2.1,192.0.2.20", true, nullptr },
		{ "ipip", "3", "192.0.2.1,192.0.2.30,ipip", true, "mpls" },
	};
	for (const tunnel_case &c : cases) {
		SCOPED_TRACE(c.dev);
		const std::vector<std::string> unit = {"unit", "get", c.dev, c.unit};
		const std::vector<std::string> fam = {"family", "get", c.dev, c.unit, "inet"};
		program_run add = mirror_rtsock(p.n[0], {"unit", "add", c.dev, c.unit, "tunnel", c.tunnel});
		ASSERT_EQ(add.status, 0) << add.err << messages(0);
		if (c.family) {
			ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", c.dev, c.unit, "inet"}).status, 0) << messages(0);
		}
		const std::vector<std::string> lfam = {"family", "get", c.dev, c.unit, c.label_family ? c.label_family : ""};
		if (c.label_family) {
			ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", c.dev, c.unit, c.label_family}).status, 0) << messages(0);
		}
		// All but the flag the master alone sets (the unit's cookies are its).
		const auto but_flags = [](std::string j) {
			const size_t at = j.find("\"flags\":");
			return at == std::string::npos ? j : j.erase(at, j.find(',', at) + 1 - at);
		};
		EXPECT_TRUE(wait_until(60000, [&] {
			const std::string m = read_object(p.n[0], unit);
			return !m.empty() && but_flags(m) == but_flags(read_object(p.n[1], unit));
		})) << refused_lines() << read_object(p.n[0], unit) << "\n" << read_object(p.n[1], unit);
		if (c.family) {
			EXPECT_TRUE(wait_same(fam)) << refused_lines() << messages(1);
		}
		if (c.label_family) {
			EXPECT_TRUE(wait_same(lfam)) << refused_lines() << messages(1);
		}
		const std::string u = read_object(p.n[1], unit);
		EXPECT_FALSE(field(u, "tunnel-address").empty()) << u;
		EXPECT_EQ(strtoul(field(u, "flags").c_str(), nullptr, 10),
		    strtoul(field(read_object(p.n[0], unit), "flags").c_str(), nullptr, 10) & ~0x4000ul) << u;

		if (c.label_family) {
			ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "delete", c.dev, c.unit, c.label_family}).status, 0);
		}
		if (c.family) {
			ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "delete", c.dev, c.unit, "inet"}).status, 0);
		}
		ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "delete", c.dev, c.unit}).status, 0);
		EXPECT_TRUE(wait_until(30000, [&] { return absent_on_backup(unit); })) << refused_lines();
		EXPECT_TRUE(absent_on_backup(fam));
	}
	EXPECT_EQ(refusals("3/110"), 0) << refused_lines();
	EXPECT_EQ(refusals("3/111"), 0) << refused_lines();
	EXPECT_EQ(stats().malformed, 0u);
}

} // namespace mirror_tunnel
