// Class-of-service objects a daemon makes on the master reach a mirroring
// backup (two build/kernel processes): the backup reads each as the master
// does, through a change, a delete and a dropped and restored connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace mirror_cos {

using namespace mirrore2e;
using words = std::vector<std::string>;

// Profile 5 is changed in place and profile 6 deleted while the mirror runs, then profile 9 is
// deleted and 5 changed again during an outage. So each kind of change is checked twice, once as a
// message on a live connection and once as a result of the resync.
TEST_F(MirrorBoardPair, DropProfilesReachTheBackup)
{
	// The same get command is put to both kernels, so the profile number has to mean the same
	// object on each.
	const words five = {"cos", "red", "get", "profile", "5"}, six = {"cos", "red", "get", "profile", "6"};
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "add", "profile", "5", "entries", "10:20,30:40,50:60"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "add", "profile", "6", "entries", "1:2"}).status, 0);
	// The streamed text is built when the expectation fails, so it shows the two readings as they
	// stand after the wait has run out.
	EXPECT_TRUE(wait_same(five)) << both(five);
	EXPECT_TRUE(wait_same(six)) << both(six);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "change", "profile", "5", "entries", "7:8"}).status, 0);
	// Equality alone would also hold if the change had altered nothing on either kernel. Looking
	// for the new entries on the backup as well proves that 7:8 replaced the three earlier entries
	// there.
	EXPECT_TRUE(wait_until(60000, [&] {
		return read_object(p.n[1], five).find("\"entries\":\"7:8\"") != std::string::npos && same(five);
	})) << both(five);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "delete", "profile", "6"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(six); })) << both(six);
	// While the connection is down the master deletes one profile and
	// changes the other: the restored mirror holds what the master holds.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "add", "profile", "9", "entries", "3:3"}).status, 0);
	const words nine = {"cos", "red", "get", "profile", "9"};
	// An assertion, not an expectation: the backup must hold profile 9 before the outage, or its
	// absence at the end would prove nothing.
	ASSERT_TRUE(wait_same(nine)) << both(nine);
	// Taken before the outage, so that a higher count later can be put down to this reconnection
	// and not to the start-up download.
	uint32_t resyncs = stats().resyncs;
	// Mirroring off: the backup's connection goes (its RDP records with it).
	auto connections = [&] { return malloc_counts(p.n[1].c)["rdpconn"]; };
	// The baseline has to be read while the mirror is still connected; the wait below looks for a
	// count under it, not for zero.
	long with = connections();
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 0), 0);
	// The changes must not start until the connection has gone. Sent earlier, they could still
	// travel over it as ordinary messages, and the resync would have nothing left to repair.
	ASSERT_TRUE(wait_until(60000, [&] { return connections() < with; }));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "delete", "profile", "9"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "red", "change", "profile", "5", "entries", "4:4,5:5"}).status, 0);
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 1), 0);
	// Setting the switch back to 1 does not show that the mirror has caught up, so the test waits
	// for the resync count to pass its earlier value before it compares objects.
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	EXPECT_TRUE(wait_same(five)) << both(five);
	// The master has no profile 9 left to send, so this checks that a resync also removes what the
	// backup held from before, and does not just add and overwrite.
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(nine); })) << both(nine);
	EXPECT_EQ(refusals("15/"), 0) << refused_lines();
}

// Unit a lives through the whole test and carries both a policer and a shaper; unit b has a
// policer and exists to be deleted. The outage then swaps what unit a holds, from a policer alone
// to a shaper alone.
TEST_F(MirrorBoardPair, PolicersAndShapersReachTheBackup)
{
	const std::string a = inet_port("ge-0/1/1", "192.0.2.1/24");
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/1/2", "lladdr", "02:00:00:00:03:02"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/1/2", "0"}).status, 0);
	// The index is read from the master and then used in queries to both kernels, so the backup
	// must know the unit by the master's number.
	const std::string b = field(read_object(p.n[0], {"unit", "get", "ge-0/1/2", "0"}), "index");
	// An empty index means a unit was not made or not found; the commands below would then name no
	// unit.
	ASSERT_FALSE(a.empty() || b.empty());
	const words pa = {"cos", "policer", "get", "unit", a}, sa = {"cos", "shaper", "get", "unit", a},
		    pb = {"cos", "policer", "get", "unit", b};
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "policer", "add", "unit", a, "bandwidth", "100", "burst", "10"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "shaper", "add", "unit", a, "bandwidth", "1000000", "burst", "15000"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "policer", "add", "unit", b, "bandwidth", "200", "burst", "20"}).status, 0);
	EXPECT_TRUE(wait_same(pa)) << both(pa);
	EXPECT_TRUE(wait_same(sa)) << both(sa);
	EXPECT_TRUE(wait_same(pb)) << both(pb);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "policer", "change", "unit", a, "bandwidth", "150", "burst", "12"}).status, 0);
	// The bandwidth goes from 100 to 150, so the old reading cannot match. The number stands
	// unquoted in the output, unlike the entries of a drop profile.
	EXPECT_TRUE(wait_until(60000, [&] {
		return read_object(p.n[1], pa).find("\"bandwidth\":150") != std::string::npos && same(pa);
	})) << both(pa);
	// The shaper goes while the policer of the same unit stays, which leaves the unit with a
	// policer alone when the connection is dropped below.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "shaper", "delete", "unit", a}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(sa); })) << both(sa);
	// A unit's delete takes its policer on both kernels.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "delete", "ge-0/1/2", "0"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(pb); })) << both(pb);
	// While the connection is down the master deletes the policer and
	// makes a shaper: the restored mirror holds what the master holds.
	uint32_t resyncs = stats().resyncs;
	auto connections = [&] { return malloc_counts(p.n[1].c)["rdpconn"]; };
	long with = connections();
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 0), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return connections() < with; }));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "policer", "delete", "unit", a}).status, 0);
	// The backup has already seen a shaper on this unit made and deleted, so the one it reads
	// after the resync can only be this new one.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "shaper", "add", "unit", a, "bandwidth", "5000", "burst", "50"}).status, 0);
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	EXPECT_TRUE(wait_same(sa)) << both(sa);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(pa); })) << both(pa);
	EXPECT_EQ(refusals("15/"), 0) << refused_lines();
}

// Tables and the bindings of units to them are followed as separate objects: a binding can go
// while its table stays, through its own delete or through its unit's.
TEST_F(MirrorBoardPair, ClassifiersRewritesAndFragmentationMapsReachTheBackup)
{
	const std::string a = inet_port("ge-0/1/1", "192.0.2.1/24");
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/1/2", "lladdr", "02:00:00:00:03:02"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/1/2", "0"}).status, 0);
	const std::string b = field(read_object(p.n[0], {"unit", "get", "ge-0/1/2", "0"}), "index");
	ASSERT_FALSE(a.empty() || b.empty());
	// Tables made with their bindings in one message, a fixed
	// classification, and a unit binding to an existing table.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "classifier", "add", "unit", a, "table", "7", "type", "1", "value", "3",
					    "entries", "1:2:3,4:5:6"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "classifier", "add", "unit", b, "type", "5", "entries", "2:0:0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "rewrite", "add", "unit", a, "table", "4", "type", "2", "protocol", "0",
					    "value", "9", "entries", "1:2:3"}).status, 0);
	// No entries are given here, as this binds unit b to the table 4 that the command before made
	// for unit a. The order of the two matters.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "rewrite", "add", "unit", b, "table", "4", "type", "2", "protocol", "2"}).status, 0);
	// This fragmentation map has the same number, 4, as the rewrite table. The queries below read
	// both, so the two kinds must be kept apart on the backup.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "fragmap", "add", "unit", b, "table", "4", "entries", "1:2:3:4:5"}).status, 0);
	// Queries ending in "tables" read a table by its number; the others read what is bound to a
	// unit, told apart by type and, for rewrites, by protocol.
	const words ct = {"cos", "classifier", "get", "table", "7", "tables"},
		    ca = {"cos", "classifier", "get", "unit", a, "type", "1"},
		    cb = {"cos", "classifier", "get", "unit", b, "type", "5"},
		    rt = {"cos", "rewrite", "get", "table", "4", "tables"},
		    ra = {"cos", "rewrite", "get", "unit", a, "type", "2", "protocol", "0"},
		    rb = {"cos", "rewrite", "get", "unit", b, "type", "2", "protocol", "2"},
		    ft = {"cos", "fragmap", "get", "table", "4", "tables"}, fb = {"cos", "fragmap", "get", "unit", b};
	for (const words &w : {ct, ca, cb, rt, ra, rb, ft, fb})
		EXPECT_TRUE(wait_same(w)) << both(w);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "classifier", "change", "table", "7", "type", "1", "entries", "7:7:7"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] {
		return read_object(p.n[1], ct).find("7:7:7") != std::string::npos && same(ct);
	})) << both(ct);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "rewrite", "delete", "unit", a, "type", "2", "protocol", "0"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(ra); })) << both(ra);
	// Unit b is still bound to rewrite table 4 here, so losing the binding of unit a must not make
	// the table differ between the kernels.
	EXPECT_TRUE(same(rt)) << both(rt);
	// A unit's delete takes its bindings on both kernels.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "delete", "ge-0/1/2", "0"}).status, 0);
	for (const words &w : {cb, rb, fb})
		EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(w); })) << both(w);
	EXPECT_TRUE(same(ft)) << both(ft);
	// While the connection is down the master deletes a table and binds
	// the unit again: the restored mirror holds what the master holds.
	uint32_t resyncs = stats().resyncs;
	auto connections = [&] { return malloc_counts(p.n[1].c)["rdpconn"]; };
	long with = connections();
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 0), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return connections() < with; }));
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "fragmap", "delete", "table", "4"}).status, 0);
	// Both earlier bindings to rewrite table 4 are gone by now, and no entries are given, so this
	// relies on the table having outlived them. Protocol 1 keeps the new binding distinct from the
	// deleted one, which had protocol 0.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "rewrite", "add", "unit", a, "table", "4", "type", "2", "protocol", "1"}).status, 0);
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	const words ra1 = {"cos", "rewrite", "get", "unit", a, "type", "2", "protocol", "1"};
	EXPECT_TRUE(wait_same(ra1)) << both(ra1);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(ft); })) << both(ft);
	// Nothing touched the classifier during the outage, so this checks that the resync leaves
	// unchanged objects and their bindings in place.
	EXPECT_TRUE(same(ct) && same(ca)) << both(ct) << both(ca);
	EXPECT_EQ(refusals("15/"), 0) << refused_lines();
}

// The fabric table and the global parameters, one of each: made, changed,
// deleted on both kernels (the backup deletes the parameters with the
// message they were made with, the master's delete naming no entry).
TEST_F(MirrorBoardPair, TheFabricTableAndTheGlobalParametersReachTheBackup)
{
	// There is one of each, so the queries carry no number or unit to pick it by.
	const words fab = {"cos", "fabric", "get"}, glo = {"cos", "global", "get"};
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "global", "add", "plp-copy", "1", "tri-color", "1", "entries",
					    "1:2:3,4:5:6"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "fabric", "add", "entries", "10:1,11:2"}).status, 0);
	EXPECT_TRUE(wait_same(glo)) << both(glo);
	EXPECT_TRUE(wait_same(fab)) << both(fab);
	// The change names entries and leaves out plp-copy and tri-color. Whatever the master then
	// reports for those two, the backup must report the same.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "global", "change", "entries", "7:7:7"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "fabric", "change", "entries", "12:3"}).status, 0);
	// All four conditions must hold in the same poll, so the two objects are seen changed and
	// equal together.
	EXPECT_TRUE(wait_until(60000, [&] {
		return read_object(p.n[1], glo).find("7:7:7") != std::string::npos && same(glo) &&
		    read_object(p.n[1], fab).find("12:3") != std::string::npos && same(fab);
	})) << both(glo) << both(fab);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "global", "delete"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "fabric", "delete"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(glo) && absent_on_backup(fab); }))
	    << both(glo) << both(fab);
	EXPECT_EQ(refusals("15/"), 0) << refused_lines();
}

// Queue entries of a scheduler policy, each numbered in its kind byte.
std::string queues(int n)
{
	std::string s;
	// Counting from 1 gives each entry its own values: queues(2) yields
	// "0:1000:...:1,0:2000:...:2", so entries lost, repeated or out of order would show in a
	// comparison. With n at 0 the result is an empty string.
	for (int i = 1; i <= n; i++)
		s += (s.empty() ? "" : ",") + std::string("0:") + std::to_string(1000 * i) +
		    ":0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:" + std::to_string(i);
	return s;
}

// A port's, a unit's and the fabric's scheduler policies: made, changed,
// and gone with their delete or their unit on both kernels.
TEST_F(MirrorBoardPair, SchedulerPoliciesReachTheBackup)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/1/3", "lladdr", "02:00:00:00:03:03", "queues", "4"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/1/3", "0"}).status, 0);
	// The port and its unit have separate indexes: d goes with "ifd" and u with "unit" in the
	// commands below.
	const std::string d = field(read_object(p.n[0], {"device", "get", "ge-0/1/3"}), "index");
	const std::string u = field(read_object(p.n[0], {"unit", "get", "ge-0/1/3", "0"}), "index");
	ASSERT_FALSE(d.empty() || u.empty());
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "policy", "add", "policy", "1", "ifd", d, "type", "1", "rates",
					    "1:2:3:4:5:6", "queues", queues(2)}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "policy", "add", "policy", "3", "unit", u, "queues", queues(2)}).status, 0);
	// Neither a port nor a unit is named, which makes this the fabric's policy; its query finds it
	// by type 2 alone.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "policy", "add", "policy", "4", "type", "2", "queues", queues(1)}).status, 0);
	const words port = {"cos", "policy", "get", "ifd", d, "type", "1"}, unit = {"cos", "policy", "get", "unit", u},
		    fab = {"cos", "policy", "get", "type", "2"};
	for (const words &w : {port, unit, fab})
		EXPECT_TRUE(wait_same(w)) << both(w);
	// The policy is found by its port and type, not by its number 1. Going from two queue entries
	// to four makes the new count visible in the wait below.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "policy", "change", "ifd", d, "type", "1", "queues", queues(4)}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] {
		return read_object(p.n[1], port).find("\"count\":4") != std::string::npos && same(port);
	})) << both(port);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "policy", "delete", "ifd", d, "type", "1"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"cos", "policy", "delete", "type", "2"}).status, 0);
	// The unit's policy gets no delete of its own: it has to go with the unit, while the port's
	// and the fabric's were deleted by name.
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "delete", "ge-0/1/3", "0"}).status, 0);
	for (const words &w : {port, unit, fab})
		EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(w); })) << both(w);
	// Checked last, so that it covers the deletes as well as the adds and the change.
	EXPECT_EQ(refusals("15/"), 0) << refused_lines();
}

} // namespace mirror_cos
