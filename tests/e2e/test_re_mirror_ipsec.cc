// IPsec tunnels on the backup routing engine: a unit made on the master
// reaches the backup with the master's decapsulation next-hop index (the
// unit message's object-index information), its tunnel SAs with the
// master's next-hop indexes and cookies, so that both engines number them
// alike; the tunnel family follows, and the deletes go.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace mirror_ipsec {

using namespace mirrore2e;

TEST_F(MirrorBoardPair, IpsecTunnelsReachTheBackupUnderTheMastersIndexes)
{
	const char *DEV = "es-0/1/0";
	const std::vector<std::string> dev = {"device", "get", DEV};
	const std::vector<std::string> unit = {"unit", "get", DEV, "0"};
	const std::vector<std::string> fam = {"family", "get", DEV, "0", "inet"};
	ASSERT_EQ(mirror_rtsock(p.n[0], {"card", "add", "index", "1", "type", "0", "state", "1"}).status, 0) << messages(0);
	program_run r = mirror_rtsock(p.n[0], {"device", "add", DEV, "porttype", "31", "fpc", "0", "pic", "1"});
	ASSERT_EQ(r.status, 0) << r.err << messages(0);
	EXPECT_TRUE(wait_same(dev)) << both(dev);
	// A next hop of the backup's own first: its free indexes are no longer
	// the master's.
	ASSERT_FALSE(inet_port("ge-0/1/1", "192.0.2.1/24").empty()) << messages(0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", DEV, "0", "tunnel", "192.0.2.1,192.0.2.2"}).status, 0)
	    << messages(0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", DEV, "0", "inet"}).status, 0) << messages(0);
	EXPECT_TRUE(wait_same(unit)) << both(unit);
	EXPECT_TRUE(wait_same(fam)) << both(fam);
	// the backup's unit reads its own decapsulation next hop's index: the
	// master's
	const std::string u = read_object(p.n[1], unit);
	EXPECT_NE(u.find("\"objs\":\"4:3:"), std::string::npos) << u;

	// The unit's tunnel SAs: their next hops and cookies under the master's
	// numbers (the SA's messages carry them, items {3, slot, value}).
	const std::string unit_index = field(read_object(p.n[0], unit), "index");
	struct sa_case {
		const char *dir, *spi, *src, *dst;
		const char *slot;   // the next hop the direction makes: encrypt 0, decrypt 1
	};
	const sa_case sas[] = { { "out", "1000", "192.0.2.1", "192.0.2.2", "3:0:" },
		{ "in", "2000", "192.0.2.2", "192.0.2.1", "3:1:" } };
	for (const sa_case &c : sas) {
		program_run r = mirror_rtsock(p.n[0], { "sa", "add", "east", "dir", c.dir, "spi", c.spi, "proto", "esp", "mode",
			"tu", "replay", "4", "src", c.src, "dst", c.dst, "af", "2", "unit", unit_index, "auth",
			"hmac-sha1:0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b" });
		ASSERT_EQ(r.status, 0) << r.err << messages(0);
	}
	for (const sa_case &c : sas) {
		const std::vector<std::string> get = { "sa", "get", "east", "dir", c.dir, "spi", c.spi };
		SCOPED_TRACE(c.dir);
		EXPECT_TRUE(wait_same(get)) << both(get);
		const std::string m = read_object(p.n[0], get);
		const size_t at = m.find(c.slot);
		ASSERT_NE(at, std::string::npos) << m;
		EXPECT_NE(m.substr(at, strlen(c.slot) + 2), std::string(c.slot) + "0,") << m;
	}
	for (const sa_case &c : sas)
		ASSERT_EQ(mirror_rtsock(p.n[0], { "sa", "delete", "east", "dir", c.dir, "spi", c.spi }).status, 0);
	EXPECT_TRUE(wait_until(30000, [&] { return absent_on_backup({ "sa", "get", "east", "dir", "out", "spi", "1000" }); }));

	ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "delete", DEV, "0", "inet"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "delete", DEV, "0"}).status, 0);
	EXPECT_TRUE(wait_until(30000, [&] { return absent_on_backup(unit); })) << refused_lines();
	EXPECT_EQ(refusals("3/"), 0) << refused_lines();
	EXPECT_EQ(stats().malformed, 0u);
}

} // namespace mirror_ipsec
