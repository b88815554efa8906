// The backup routing engine on the board's kernel: its ports are real
// Ethernet ports (the Ethernet driver, its MAC filter slots), so what the
// master makes on a port must be made on the backup with the master's
// indexes and flags.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace mirror_board {

using namespace mirrore2e;

using words = std::vector<std::string>;

// The filter slots of a port on kernel i, as its debug dump prints them:
// one "MAC@SLOT" a plain or source-address entry (the broadcast and device
// entries take no slot).
std::string filter_slots(MirrorPairOn &t, int i, const std::string &devidx)
{
	size_t from = read_text(t.p.n[i].console).size();
	if (set_u32(t.p.n[i].c, "debug.dump_ether_filters", (uint32_t)std::stoul(devidx)) != 0)
		return "?";
	std::string text;
	wait_until(10000, [&] {
		text = read_text(t.p.n[i].console).substr(from);
		return text.find("plen") != std::string::npos;
	});
	std::string out;
	for (size_t at = text.find("idx = "); at != std::string::npos; at = text.find("idx = ", at + 1)) {
		int idx = atoi(text.c_str() + at + 6);
		size_t mac = text.find("mac ", at);
		if (mac == std::string::npos || idx < 0 || idx >= 0x7000)
			continue;
		out += text.substr(mac + 4, 17) + "@" + std::to_string(idx) + " ";
	}
	return out;
}

// A port with a unit on the master: the unit's index ("" when a step
// failed).
std::string board_unit(MirrorPairOn &t, const char *dev, const char *mac)
{
	if (mirror_rtsock(t.p.n[0], {"device", "add", dev, "lladdr", mac}).status != 0 ||
	    mirror_rtsock(t.p.n[0], {"unit", "add", dev, "0"}).status != 0)
		return "";
	return field(read_object(t.p.n[0], {"unit", "get", dev, "0"}), "index");
}

// A family and its address on the port's unit, made on the master and
// seen on the backup.
void board_family(MirrorPairOn &t, const char *dev, const char *family, const char *address)
{
	ASSERT_EQ(mirror_rtsock(t.p.n[0], {"family", "add", dev, "0", family}).status, 0);
	ASSERT_EQ(mirror_rtsock(t.p.n[0], {"address", "add", dev, "0", family, address}).status, 0);
	EXPECT_TRUE(t.wait_same({"address", "get", dev, "0", family, address})) << t.refused_lines();
}

// What each read shows, the same on both kernels before and after the
// backup's connection is dropped and the state taken again.
void expect_same_through_a_retake(MirrorPairOn &t, const std::vector<std::vector<std::string>> &reads)
{
	for (const auto &w : reads)
		ASSERT_TRUE(t.wait_same(w)) << t.both(w);
	uint32_t resyncs = t.stats().resyncs;
	ASSERT_EQ(set_u32(t.p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return t.stats().resyncs > resyncs; }));
	for (const auto &w : reads)
		EXPECT_TRUE(t.wait_same(w)) << t.both(w);
}

// A new backup's first take: the backup restarts, the mirror starts again
// and each read is the same on both kernels, with nothing refused.
void expect_same_on_a_new_backup(MirrorPairOn &t, const std::vector<std::vector<std::string>> &reads)
{
	ASSERT_TRUE(t.p.restart(1));
	t.configure(1);
	ASSERT_TRUE(wait_until(60000, [&] { return t.state(0) == 1 && t.state(1) == 0; }));
	ASSERT_TRUE(t.start_mirror());
	for (const auto &w : reads)
		EXPECT_TRUE(t.wait_same(w, 30000)) << "on a new backup: " << t.both(w);
}

struct family_case {
	const char *family, *address;
	const char *refused[2];   // the family's and the address's messages
};

// A port's IPv4 and IPv6 families join their all-hosts and solicited-node
// groups: on the backup each group takes the master's filter slot, and the
// families and their addresses follow.
TEST_F(MirrorBoardPair, PortFamiliesAndAddressesReachTheBackup)
{
	const family_case cases[] = {
		{"inet", "192.0.2.1/24", {"3/111 (op 1", "3/112 (op 1"}},
		{"inet6", "2001:db8::1/64", {"3/111 (op 1", "3/112 (op 1"}},
	};
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/1/1", "lladdr", "02:00:00:00:01:01"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/1/1", "0"}).status, 0);
	for (const family_case &c : cases) {
		SCOPED_TRACE(c.family);
		ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "add", "ge-0/1/1", "0", c.family}).status, 0);
		ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "add", "ge-0/1/1", "0", c.family, c.address}).status, 0);
		EXPECT_TRUE(wait_same({"family", "get", "ge-0/1/1", "0", c.family})) << refused_lines();
		EXPECT_TRUE(wait_same({"address", "get", "ge-0/1/1", "0", c.family, c.address})) << refused_lines();
		for (const char *what : c.refused)
			EXPECT_EQ(refusals(what), 0) << what << "\n" << refused_lines();
	}
	EXPECT_EQ(read_text(p.n[1].console).find("unusable"), std::string::npos) << refused_lines();
	std::string devidx = field(read_object(p.n[0], {"device", "get", "ge-0/1/1"}), "index");
	ASSERT_NE(devidx, "");
	std::string slots = filter_slots(*this, 0, devidx);
	EXPECT_NE(slots.find("01:00:5e:00:00:01@"), std::string::npos) << slots;
	EXPECT_NE(slots.find("33:33:ff:00:00:01@"), std::string::npos) << slots;
	EXPECT_EQ(filter_slots(*this, 1, devidx), slots);
	// The master's deletes free the backup's slots too.
	for (const family_case &c : cases) {
		ASSERT_EQ(mirror_rtsock(p.n[0], {"address", "delete", "ge-0/1/1", "0", c.family, c.address}).status, 0);
		ASSERT_EQ(mirror_rtsock(p.n[0], {"family", "delete", "ge-0/1/1", "0", c.family}).status, 0);
		EXPECT_TRUE(wait_until(30000, [&] { return read_object(p.n[1], {"family", "get", "ge-0/1/1", "0", c.family}).empty(); }));
	}
	slots = filter_slots(*this, 0, devidx);
	EXPECT_EQ(slots.find("01:00:5e:00:00:01@"), std::string::npos) << slots;
	EXPECT_TRUE(wait_until(30000, [&] { return filter_slots(*this, 1, devidx) == slots; }))
	    << filter_slots(*this, 1, devidx) << " against " << slots;
}

// A port and its unit read the same on both, their flags words included
// (the backup's are the master's, not its own), and a device message
// names its spanning-tree index once.
TEST_F(MirrorBoardPair, PortsAndUnitsCarryTheMastersFlags)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/1/2", "lladdr", "02:00:00:00:01:02"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/1/2", "0"}).status, 0);
	for (const words &what : {words{"device", "get", "ge-0/1/2"}, words{"unit", "get", "ge-0/1/2", "0"}})
		EXPECT_TRUE(wait_same(what, 30000))
		    << "master " << read_object(p.n[0], what) << "backup " << read_object(p.n[1], what) << refused_lines();
	for (int i = 0; i < 2; i++) {
		program_run r = mirror_rtsock(p.n[i], {"device", "get", "ge-0/1/2"});
		ASSERT_EQ(r.status, 0) << i;
		size_t first = r.out.find("stp-index");
		EXPECT_NE(first, std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("stp-index", first + 1), std::string::npos) << i << ": " << r.out;
	}
}

// Units made, deleted and made again, and a re-take of the whole state:
// every unit has the master's index on the backup, and the master's
// deletes are the backup's.
TEST_F(MirrorBoardPair, UnitsKeepTheMastersIndexesThroughDeletesAndARetake)
{
	const char *ports[] = {"ge-0/1/0", "ge-0/1/3", "ge-0/1/4"};
	for (const char *d : ports)
		ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", d, "lladdr", std::string("02:00:00:00:02:0") + d[7]}).status, 0);
	auto same_units = [&](const char *when) {
		for (const char *d : ports) {
			words what = {"unit", "get", d, "0"};
			if (read_object(p.n[0], what).empty())
				EXPECT_TRUE(wait_until(30000, [&] { return absent_on_backup(what); })) << when << " " << d;
			else
				EXPECT_TRUE(wait_same(what, 30000)) << when << " " << d << "\nmaster " << read_object(p.n[0], what)
								     << "backup " << read_object(p.n[1], what) << refused_lines();
		}
	};
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/1/3", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/1/4", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "delete", "ge-0/1/3", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/1/0", "0"}).status, 0);
	same_units("after the history");
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/1/3", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "delete", "ge-0/1/4", "0"}).status, 0);
	uint32_t resyncs = stats().resyncs;
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	same_units("after the re-take");
	for (const char *d : {"ge-0/1/0", "ge-0/1/3"})
		ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "delete", d, "0"}).status, 0);
	same_units("after the deletes");
	EXPECT_EQ(read_text(p.n[1].console).find("Mismatch"), std::string::npos) << refused_lines();
}

} // namespace mirror_board

namespace mirror_board {

// A daemon's gateway next hops on a port's IPv4 and IPv6 subnets, still
// waiting for their neighbours, reach the backup under the master's
// indexes; the backup neither panics nor refuses a next hop, the ones it
// makes itself from the families and addresses included.
TEST_F(MirrorBoardPair, PortGatewayNexthopsReachTheBackupWithoutRefusals)
{
	std::string ifl = board_unit(*this, "ge-0/1/5", "02:00:00:00:01:05");
	ASSERT_NE(ifl, "");
	struct {
		const char *family, *address, *gateway;
	} fams[] = {{"inet", "192.0.2.1/24", "192.0.2.10"}, {"inet6", "2001:db8::1/64", "2001:db8::10"}};
	for (const auto &f : fams) {
		SCOPED_TRACE(f.family);
		ASSERT_NO_FATAL_FAILURE(board_family(*this, "ge-0/1/5", f.family, f.address));
		program_run r = mirror_rtsock(p.n[0], {"-j", "nexthop", "add-and-get", "type", "unicast", "family", f.family,
			"ifl", ifl, "gateway", f.gateway});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		std::string nh = field(r.out, "index");
		ASSERT_NE(nh, "");
		const words what = {"nexthop", "get", "index", nh};
		EXPECT_TRUE(wait_same(what)) << both(what);
	}
	std::string console = read_text(p.n[1].console);
	EXPECT_EQ(console.find("panic"), std::string::npos) << tail_of(console, 40);
	EXPECT_EQ(refusals("6/32"), 0) << refused_lines();
}

// The elected pair: the master takes a daemon's writes, the backup (a
// replica) refuses them and serves reads of what the master made.
TEST_F(MirrorBoardPair, TheMasterTakesWritesAndTheBackupRefusesThem)
{
	int v = -9;
	ASSERT_EQ(get(p.n[0].c, "hw.re.mastership", v), 0);
	EXPECT_EQ(v, 1);
	ASSERT_EQ(get(p.n[1].c, "hw.re.mastership", v), 0);
	EXPECT_EQ(v, 0);
	program_run r = mirror_rtsock(p.n[1], {"device", "add", "ge-0/1/6", "lladdr", "02:00:00:00:01:06"});
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/1/6", "lladdr", "02:00:00:00:01:06"}).status, 0);
	EXPECT_TRUE(wait_same({"device", "get", "ge-0/1/6"}));
}

} // namespace mirror_board

namespace mirror_board {

// A port's MTU, changed after its add, reaches the backup with the change,
// with a re-take of the whole state and with a new backup's first take.
TEST_F(MirrorBoardPair, APortsChangedMtuReachesTheBackupInEveryTake)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/1/7", "lladdr", "02:00:00:00:01:07"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "change", "ge-0/1/7", "mtu", "1569"}).status, 0);
	const words what = {"device", "get", "ge-0/1/7"};
	EXPECT_TRUE(wait_same(what, 30000)) << "master " << read_object(p.n[0], what) << "backup " << read_object(p.n[1], what);
	uint32_t resyncs = stats().resyncs;
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	EXPECT_TRUE(wait_same(what, 30000)) << "after the re-take: master " << read_object(p.n[0], what) << "backup "
					    << read_object(p.n[1], what);
	ASSERT_TRUE(p.restart(1));
	configure(1);
	ASSERT_TRUE(wait_until(60000, [&] { return state(0) == 1 && state(1) == 0; }));
	ASSERT_TRUE(start_mirror());
	EXPECT_TRUE(wait_same(what, 30000)) << "on a new backup: master " << read_object(p.n[0], what) << "backup "
					    << read_object(p.n[1], what);
}

// A jumbo port's families: made after the port's MTU went to 9014 they
// take its 9000-byte payload (IPv4 by default, IPv6 as the daemon gives
// it); a smaller MTU lowers both, a larger one leaves them to the daemon.
// The backup holds what the master holds after each step, through a
// re-take and on a new backup's first take.
TEST_F(MirrorBoardPair, AJumboPortsFamiliesAreTheSameOnTheBackup)
{
	const char *dev = "ge-0/1/4";
	ASSERT_NE(board_unit(*this, dev, "02:00:00:00:01:04"), "");
	const words v4 = {"family", "get", dev, "0", "inet"}, v6 = {"family", "get", dev, "0", "inet6"};
	auto mtus = [&](int i) { return field(read_object(p.n[i], v4), "mtu") + "/" + field(read_object(p.n[i], v6), "mtu"); };
	auto step = [&](const words &cmd) {
		program_run r = mirror_rtsock(p.n[0], cmd);
		ASSERT_EQ(r.status, 0) << r.out << r.err;
	};
	ASSERT_NO_FATAL_FAILURE(step({"device", "change", dev, "mtu", "9014"}));
	ASSERT_NO_FATAL_FAILURE(step({"family", "add", dev, "0", "inet"}));
	ASSERT_NO_FATAL_FAILURE(step({"family", "add", dev, "0", "inet6", "mtu", "9000"}));
	EXPECT_EQ(mtus(0), "9000/9000");
	ASSERT_NO_FATAL_FAILURE(expect_same_through_a_retake(*this, {v4, v6}));
	ASSERT_NO_FATAL_FAILURE(step({"device", "change", dev, "mtu", "1514"}));
	EXPECT_EQ(mtus(0), "1500/1500");
	ASSERT_NO_FATAL_FAILURE(expect_same_through_a_retake(*this, {v4, v6}));
	ASSERT_NO_FATAL_FAILURE(step({"device", "change", dev, "mtu", "9014"}));
	EXPECT_EQ(mtus(0), "1500/1500");
	for (const auto &w : {v4, v6})
		EXPECT_TRUE(wait_same(w)) << both(w);
	ASSERT_NO_FATAL_FAILURE(step({"family", "change", dev, "0", "inet", "mtu", "9000"}));
	ASSERT_NO_FATAL_FAILURE(step({"family", "change", dev, "0", "inet6"}));
	EXPECT_EQ(mtus(0), "9000/9000");
	ASSERT_NO_FATAL_FAILURE(expect_same_through_a_retake(*this, {v4, v6}));
	ASSERT_NO_FATAL_FAILURE(expect_same_on_a_new_backup(*this, {v4, v6}));
	EXPECT_EQ(mtus(1), "9000/9000");
	EXPECT_EQ(refusals("7/"), 0) << refused_lines();
}

// A tagged unit's families leave room for its tag (an 18-byte link header
// at the port's 1514 bytes: 1496 each) on the backup as on the master,
// through a re-take and on a new backup's first take.
TEST_F(MirrorBoardPair, ATaggedUnitsFamiliesAreTheSameOnTheBackup)
{
	const char *dev = "ge-0/1/5";
	const words v4 = {"family", "get", dev, "100", "inet"}, v6 = {"family", "get", dev, "100", "inet6"};
	auto mtus = [&](int i) { return field(read_object(p.n[i], v4), "mtu") + "/" + field(read_object(p.n[i], v6), "mtu"); };
	for (const words &cmd : {words{"device", "add", dev, "lladdr", "02:00:00:00:01:05"},
		 words{"unit", "add", dev, "100", "vlan", "100"}, words{"family", "add", dev, "100", "inet"},
		 words{"family", "add", dev, "100", "inet6"}}) {
		program_run r = mirror_rtsock(p.n[0], cmd);
		ASSERT_EQ(r.status, 0) << r.out << r.err;
	}
	EXPECT_EQ(mtus(0), "1496/1496");
	ASSERT_NO_FATAL_FAILURE(expect_same_through_a_retake(*this, {v4, v6}));
	EXPECT_EQ(mtus(1), "1496/1496");
	ASSERT_NO_FATAL_FAILURE(expect_same_on_a_new_backup(*this, {v4, v6}));
	EXPECT_EQ(mtus(1), "1496/1496");
	EXPECT_EQ(refusals("7/"), 0) << refused_lines();
}

} // namespace mirror_board

namespace mirror_board {

// Neighbour entries a daemon adds on a port's IPv4 and IPv6 subnets reach
// the backup as the master's routes: the same next-hop index and rewrite,
// and the backup refuses none of the route messages.
TEST_F(MirrorBoardPair, NeighbourEntriesReachTheBackupUnderTheMastersIndex)
{
	std::string ifl = board_unit(*this, "ge-0/1/8", "02:00:00:00:01:08");
	ASSERT_NE(ifl, "");
	struct {
		const char *family, *address, *host, *mac;
	} fams[] = {{"inet", "192.0.2.1/24", "192.0.2.7/32", "00:00:5e:00:53:07"},
	    {"inet6", "2001:db8::1/64", "2001:db8::7/128", "00:00:5e:00:53:08"}};
	for (const auto &f : fams) {
		SCOPED_TRACE(f.family);
		ASSERT_NO_FATAL_FAILURE(board_family(*this, "ge-0/1/8", f.family, f.address));
		program_run r = mirror_rtsock(p.n[0], {"route", "add", f.host, "rt-type", "9", "ifl", ifl, "lladdr", f.mac});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		// A neighbour's route is keyed by its unit too.
		const words route = {"route", "get", f.host, "rt-type", "9", "owner", ifl};
		std::string nh = field(read_object(p.n[0], route), "nexthop");
		ASSERT_NE(nh, "") << mirror_rtsock(p.n[0], route).err;
		EXPECT_TRUE(wait_same(route)) << both(route);
		const words what = {"nexthop", "get", "index", nh};
		EXPECT_TRUE(wait_same(what)) << both(what);
	}
	// (the mirror's route objects are of kind 9, its next hops of kind 6)
	EXPECT_EQ(refusals("9/"), 0) << refused_lines();
	EXPECT_EQ(refusals("6/"), 0) << refused_lines();
	std::string console = read_text(p.n[1].console);
	EXPECT_EQ(console.find("panic"), std::string::npos) << tail_of(console, 40);
}

} // namespace mirror_board

namespace mirror_board {

// A held neighbour of each family on ge-0/1/9: the family's address, the
// daemon's gateway and the neighbour's host route.
struct held_case {
	const char *family, *address, *gateway, *host;
};
const held_case HELD[] = {{"inet", "192.0.2.1/24", "192.0.2.20", "192.0.2.20/32"},
    {"inet6", "2001:db8::1/64", "2001:db8::20", "2001:db8::20/128"}};

// The daemon's gateway next hop of a case on the master (with_family: its
// family made first): its index, and the neighbour's host route, which reads the
// same on both kernels.
void held_neighbour(MirrorPairOn &t, const std::string &ifl, const held_case &f, std::string &nh, words &route,
    bool with_family = false)
{
	if (with_family) {
		ASSERT_NO_FATAL_FAILURE(board_family(t, "ge-0/1/9", f.family, f.address));
	}
	program_run r = mirror_rtsock(t.p.n[0], {"-j", "nexthop", "add-and-get", "type", "unicast", "family", f.family,
		"ifl", ifl, "gateway", f.gateway});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	nh = field(r.out, "index");
	route = {"route", "get", f.host, "rt-type", "9", "owner", ifl};
	ASSERT_TRUE(t.wait_same(route)) << t.both(route);
}

// On a new port's unit, for each case: the family, the held neighbour, then
// what the test does with them.
void each_held(MirrorPairOn &t, const std::function<void(const held_case &, const std::string &, const words &)> &then)
{
	std::string ifl = board_unit(t, "ge-0/1/9", "02:00:00:00:01:09");
	ASSERT_NE(ifl, "");
	for (const held_case &f : HELD) {
		SCOPED_TRACE(f.family);
		std::string nh;
		words route;
		ASSERT_NO_FATAL_FAILURE(held_neighbour(t, ifl, f, nh, route, true));
		ASSERT_NO_FATAL_FAILURE(then(f, nh, route));
	}
}

// A daemon's gateway next hop makes its neighbour's host route while the
// neighbour is still unresolved (held): the master sends the route with no
// gateway, having no link-level address to give, and the backup makes the
// same held entry under the master's index, with the master's flags.
TEST_F(MirrorBoardPair, HeldNeighbourHostRoutesReachTheBackupWithoutRefusals)
{
	each_held(*this, [&](const held_case &, const std::string &nh, const words &route) {
		std::string held = field(read_object(p.n[0], route), "nexthop");
		ASSERT_NE(held, "");
		for (const std::string &n : {nh, held}) {
			const words what = {"nexthop", "get", "index", n};
			EXPECT_TRUE(wait_same(what)) << both(what);
		}
	});
	EXPECT_EQ(refusals("9/"), 0) << refused_lines();
	EXPECT_EQ(refusals("6/"), 0) << refused_lines();
}

// The backup's mirror memory is back at start once the held neighbours are
// gone.
void expect_mirror_memory_back(MirrorPairOn &t, long start)
{
	EXPECT_TRUE(wait_until(60000, [&] { return malloc_counts(t.p.n[1].c)["pfe_ipc"] <= start; }))
	    << start << " -> " << malloc_counts(t.p.n[1].c)["pfe_ipc"] << "\n" << t.refused_lines();
}

// A family deleted right after the daemon's next hops, its neighbours still
// held: the backup purges them with the family, as the master does (no
// delete of theirs comes), and keeps nothing of them.
TEST_F(MirrorBoardPair, HeldNeighboursGoFromTheBackupWithTheirFamily)
{
	long start = malloc_counts(p.n[1].c)["pfe_ipc"];
	each_held(*this, [&](const held_case &f, const std::string &nh, const words &route) {
		for (const words &w : {words{"nexthop", "delete", "index", nh},
			 words{"address", "delete", "ge-0/1/9", "0", f.family, f.address},
			 words{"family", "delete", "ge-0/1/9", "0", f.family}}) {
			program_run d = mirror_rtsock(p.n[0], w);
			ASSERT_EQ(d.status, 0) << w[0] << " " << d.err;
		}
		EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(route); })) << both(route);
	});
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "delete", "ge-0/1/9", "0"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "delete", "ge-0/1/9"}).status, 0);
	const words dev = {"device", "get", "ge-0/1/9"};
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(dev); })) << both(dev);
	expect_mirror_memory_back(*this, start);
}

// The daemon's next hops deleted, the held neighbours and their routes go
// from both kernels, and the backup keeps nothing of them.
TEST_F(MirrorBoardPair, HeldNeighboursGoFromTheBackupWithTheDaemonsNexthops)
{
	std::string ifl = board_unit(*this, "ge-0/1/9", "02:00:00:00:01:09");
	ASSERT_NE(ifl, "");
	for (const held_case &f : HELD)
		ASSERT_NO_FATAL_FAILURE(board_family(*this, "ge-0/1/9", f.family, f.address));
	const words some = {"unit", "get", "ge-0/1/9", "0"};
	ASSERT_TRUE(wait_same(some)) << both(some);
	long start = malloc_counts(p.n[1].c)["pfe_ipc"];
	for (const held_case &f : HELD) {
		SCOPED_TRACE(f.family);
		std::string nh;
		words route;
		ASSERT_NO_FATAL_FAILURE(held_neighbour(*this, ifl, f, nh, route));
		ASSERT_EQ(mirror_rtsock(p.n[0], {"nexthop", "delete", "index", nh}).status, 0);
		EXPECT_TRUE(wait_until(60000, [&] { return read_object(p.n[0], route).empty() && absent_on_backup(route); }))
		    << both(route);
	}
	expect_mirror_memory_back(*this, start);
	EXPECT_EQ(refusals("9/"), 0) << refused_lines();
	EXPECT_EQ(refusals("6/"), 0) << refused_lines();
}

// An IPv6 neighbour that never answers (nothing is on the port) turns from
// held to reject on the master once its solicitations run out; the backup,
// whose own timer leaves the entry to the master, reads it the same, and
// both kernels let it go with the daemon's next hop.
TEST_F(MirrorBoardPair, HeldNeighbourThatNeverAnswersRejectsOnBothKernels)
{
	std::string ifl = board_unit(*this, "ge-0/1/9", "02:00:00:00:01:09");
	ASSERT_NE(ifl, "");
	const held_case &f = HELD[1];
	std::string nh;
	words route;
	ASSERT_NO_FATAL_FAILURE(held_neighbour(*this, ifl, f, nh, route, true));
	std::string held = field(read_object(p.n[0], route), "nexthop");
	ASSERT_NE(held, "");
	const words what = {"nexthop", "get", "index", held};
	ASSERT_TRUE(wait_until(60000, [&] { return read_object(p.n[0], what).find("\"nh-type\":\"reject\"") != std::string::npos; }))
	    << both(what);
	EXPECT_TRUE(wait_same(what)) << both(what);
	EXPECT_TRUE(wait_same(route)) << both(route);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"nexthop", "delete", "index", nh}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return read_object(p.n[0], route).empty() && absent_on_backup(route); }))
	    << both(route);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(what); })) << both(what);
	EXPECT_EQ(refusals("9/"), 0) << refused_lines();
	EXPECT_EQ(refusals("6/"), 0) << refused_lines();
}

} // namespace mirror_board

namespace mirror_board {

// The daemon's own neighbour entries (a link-level address given) of both
// families on a VLAN unit, their addresses changed, then the backup's
// connection dropped: each time both read the same on the backup, next hop
// and rewrite included, and nothing is refused. (An IPv6 neighbour's
// change never reached the backup.)
TEST_F(MirrorBoardPair, DaemonsNeighbourEntriesAndTheirChangesReachTheBackupAndSurviveAReTake)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/1/7", "lladdr", "02:00:00:00:01:07"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/1/7", "0", "vlan", "188"}).status, 0);
	std::string ifl = field(read_object(p.n[0], {"unit", "get", "ge-0/1/7", "0"}), "index");
	ASSERT_NE(ifl, "");
	struct {
		const char *family, *address, *host, *mac;
	} fams[] = {{"inet", "192.0.2.1/28", "192.0.2.13/32", "00:00:5e:00:53:17"},
	    {"inet6", "2001:db8:2:6::1/64", "2001:db8:2:6::20/128", "00:00:5e:00:53:47"}};
	std::vector<words> reads;
	for (const auto &f : fams) {
		ASSERT_NO_FATAL_FAILURE(board_family(*this, "ge-0/1/7", f.family, f.address));
		program_run r = mirror_rtsock(p.n[0],
		    {"route", "add", f.host, "rt-type", "9", "ifl", ifl, "lladdr", f.mac, "nh-flags", "0x40"});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		const words route = {"route", "get", f.host, "rt-type", "9", "owner", ifl};
		std::string nh = field(read_object(p.n[0], route), "nexthop");
		ASSERT_NE(nh, "");
		reads.push_back(route);
		reads.push_back({"nexthop", "get", "index", nh});
	}
	for (const words &w : reads)
		EXPECT_TRUE(wait_same(w)) << both(w);
	// A changed link-level address.
	for (const auto &f : fams) {
		program_run r = mirror_rtsock(p.n[0],
		    {"route", "change", f.host, "rt-type", "9", "ifl", ifl, "lladdr", "00:00:5e:00:53:99", "nh-flags", "0x40"});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
	}
	for (const words &w : reads)
		EXPECT_TRUE(wait_same(w)) << both(w);
	int before = refusals("");
	uint32_t resyncs = stats().resyncs;
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	for (const words &w : reads)
		EXPECT_TRUE(wait_same(w)) << both(w);
	EXPECT_EQ(refusals(""), before) << refused_lines();
}

} // namespace mirror_board

namespace mirror_board {

// The daemon's gateway next hops of both families, their neighbours held
// (and the IPv6 one then rejected, its solicitations run out), with a route
// over each, then the backup's connection dropped: the download brings the
// next hops as the daemon made them, so the backup makes them and the
// routes over them again under the master's indexes.
TEST_F(MirrorBoardPair, HeldAndRejectedGatewaysAndTheirRoutesSurviveAReTake)
{
	std::string ifl = board_unit(*this, "ge-0/1/9", "02:00:00:00:01:09");
	ASSERT_NE(ifl, "");
	const char *prefixes[] = {"203.0.113.0/29", "2001:db8:ff:1::/64"};
	std::vector<words> reads;
	for (size_t i = 0; i < 2; i++) {
		const held_case &f = HELD[i];
		SCOPED_TRACE(f.family);
		std::string nh;
		words route;
		ASSERT_NO_FATAL_FAILURE(held_neighbour(*this, ifl, f, nh, route, true));
		program_run r = mirror_rtsock(p.n[0], {"route", "add", prefixes[i], "nexthop", nh});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		reads.push_back({"nexthop", "get", "index", nh});
		reads.push_back({"route", "get", prefixes[i]});
		reads.push_back(route);
	}
	// The IPv6 neighbour's entry turns reject on the master.
	std::string held = field(read_object(p.n[0], reads.back()), "nexthop");
	ASSERT_NE(held, "");
	const words reject = {"nexthop", "get", "index", held};
	ASSERT_TRUE(wait_until(60000, [&] { return read_object(p.n[0], reject).find("\"nh-type\":\"reject\"") != std::string::npos; }))
	    << both(reject);
	ASSERT_NO_FATAL_FAILURE(expect_same_through_a_retake(*this, reads));
	EXPECT_EQ(refusals("9/"), 0) << refused_lines();
	EXPECT_EQ(refusals("6/"), 0) << refused_lines();
}

} // namespace mirror_board

namespace mirror_board {

// Three ports' IPv6 families of equal standing, made in the order 1, 3, 2:
// the first is the primary of its table; when it goes the master elects
// the next by unit index (port 2), while a re-take brings the families in
// the order they were made (port 3 first). The backup takes the master's
// primary (flag 0x80), not the first family it is given.
TEST_F(MirrorBoardPair, TheMastersPrimaryFamilyStaysPrimaryOnTheBackupThroughARetake)
{
	const char *ports[] = {"ge-0/1/4", "ge-0/1/5", "ge-0/1/6"};
	const char *addresses[] = {"2001:db8:4::1/64", "2001:db8:5::1/64", "2001:db8:6::1/64"};
	for (int i = 0; i < 3; i++) {
		std::string mac = std::string("02:00:00:00:01:0") + std::to_string(4 + i);
		ASSERT_NE(board_unit(*this, ports[i], mac.c_str()), "");
	}
	std::vector<words> reads;
	for (int i : {0, 2, 1}) {
		ASSERT_NO_FATAL_FAILURE(board_family(*this, ports[i], "inet6", addresses[i]));
		reads.push_back({"family", "get", ports[i], "0", "inet6"});
	}
	ASSERT_NE(read_object(p.n[0], reads[0]).find("\"flags\":128"), std::string::npos) << both(reads[0]);
	for (const words &w : {words{"address", "delete", ports[0], "0", "inet6", addresses[0]},
		 words{"family", "delete", ports[0], "0", "inet6"}})
		ASSERT_EQ(mirror_rtsock(p.n[0], w).status, 0) << w[0];
	reads.erase(reads.begin());
	ASSERT_NE(read_object(p.n[0], reads[1]).find("\"flags\":128"), std::string::npos) << both(reads[1]);
	ASSERT_NO_FATAL_FAILURE(expect_same_through_a_retake(*this, reads));
	EXPECT_EQ(refusals(""), 0) << refused_lines();
}

} // namespace mirror_board

namespace mirror_board {

// The daemon deletes its gateway next hop while the neighbour is still
// held, then the address whose subnet covered the gateway: the neighbour's
// entry (no daemon holds it now) should go with the subnet at once, on
// both kernels, rather than wait for its retry under no subnet. A re-take
// in that window would send it and the backup refuse it (45, and 49 for
// its host route).
TEST_F(MirrorBoardPair, AnAddressDeleteTakesTheNeighboursNoDaemonHoldsUnderItsSubnet)
{
	std::vector<words> gone;
	each_held(*this, [&](const held_case &f, const std::string &nh, const words &route) {
		std::string held = field(read_object(p.n[0], route), "nexthop");
		ASSERT_NE(held, "");
		for (const words &w : {words{"nexthop", "delete", "index", nh},
			 words{"address", "delete", "ge-0/1/9", "0", f.family, f.address}}) {
			program_run d = mirror_rtsock(p.n[0], w);
			ASSERT_EQ(d.status, 0) << w[0] << " " << d.err;
		}
		const words entry = {"nexthop", "get", "index", held};
		EXPECT_EQ(read_object(p.n[0], route), "") << both(route);
		EXPECT_EQ(read_object(p.n[0], entry), "") << both(entry);
		gone.push_back(route);
		gone.push_back(entry);
	});
	const words family = {"family", "get", "ge-0/1/9", "0", "inet6"};
	ASSERT_NO_FATAL_FAILURE(expect_same_through_a_retake(*this, {family}));
	for (const words &w : gone)
		EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(w); })) << both(w);
	EXPECT_EQ(refusals("9/"), 0) << refused_lines();
	EXPECT_EQ(refusals("6/"), 0) << refused_lines();
}

} // namespace mirror_board

namespace mirror_board {

// The neighbour entries under an IPv6 address (the daemon's gateway,
// held, and its own permanent neighbour) made before the address changed:
// the address lost its table's primary mark to a lower unit's new address,
// so its record now stands behind the entries in the master's chain. A
// re-take must still bring the address first, so the backup takes the
// entries and the route over the gateway.
TEST_F(MirrorBoardPair, NeighboursOfAnAddressThatChangedAfterThemSurviveARetake)
{
	ASSERT_NE(board_unit(*this, "ge-0/1/4", "02:00:00:00:01:04"), "");
	std::string ifl = board_unit(*this, "ge-0/1/5", "02:00:00:00:01:05");
	ASSERT_NE(ifl, "");
	ASSERT_NO_FATAL_FAILURE(board_family(*this, "ge-0/1/5", "inet6", "2001:db8:5::1/64"));
	program_run r = mirror_rtsock(p.n[0], {"-j", "nexthop", "add-and-get", "type", "unicast", "family", "inet6", "ifl",
		ifl, "gateway", "2001:db8:5::10"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	std::string nh = field(r.out, "index");
	for (const words &w : {words{"route", "add", "2001:db8:ff:1::/64", "nexthop", nh},
		 words{"route", "add", "2001:db8:5::20/128", "rt-type", "9", "ifl", ifl, "lladdr", "00:00:5e:00:53:20",
		     "nh-flags", "0x40"}}) {
		program_run a = mirror_rtsock(p.n[0], w);
		ASSERT_EQ(a.status, 0) << w[0] << " " << a.out << a.err;
	}
	const words address = {"address", "get", "ge-0/1/5", "0", "inet6", "2001:db8:5::1/64"};
	std::string before = read_object(p.n[0], address);
	ASSERT_NO_FATAL_FAILURE(board_family(*this, "ge-0/1/4", "inet6", "2001:db8:4::1/64"));
	ASSERT_NE(read_object(p.n[0], address), before) << "the address kept its primary mark";
	ASSERT_NO_FATAL_FAILURE(expect_same_through_a_retake(*this,
	    {{"nexthop", "get", "index", nh}, {"route", "get", "2001:db8:ff:1::/64"},
		{"route", "get", "2001:db8:5::10/128", "rt-type", "9", "owner", ifl},
		{"route", "get", "2001:db8:5::20/128", "rt-type", "9", "owner", ifl}, address}));
	EXPECT_EQ(refusals(""), 0) << refused_lines();
}

} // namespace mirror_board

namespace mirror_board {

using libsyscall::arg;

// A daemon on the backup that takes the interface stream, reads what
// there is and then nothing while the test holds it: every delete after
// that stays unconsumed for it (the stream is pulled by its reads), and
// the deleted object's index stays held on the backup until it reads.
struct held_reader {
	libsyscall::conn c;
	uint32_t fd = 0;
	bool open(const std::string &sock)
	{
		std::string err;
		if (!c.connect(sock, err))
			return false;
		libsyscall::result s = c.call(sysabi::CALL_socket,
		    {arg::value_of(sysabi::SYS_AF_ROUTE), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(0)});
		if (s.error != 0)
			return false;
		fd = s.rv0;
		uint8_t flags[8], mode[4];
		le64enc(flags, 1ull << sysabi::RTS_TOPIC_IFD | 1ull << sysabi::RTS_TOPIC_IFL | 1ull << sysabi::RTS_TOPIC_IFF |
			1ull << sysabi::RTS_TOPIC_IFA);
		le32enc(mode, sysabi::RTS_ASYNC_IFSTATE | sysabi::RTS_ASYNC_NEED_RESYNC);
		if (setopt(sysabi::SYS_AF_ROUTE, sysabi::ROUTE_FLAGS, flags, 8) != 0 ||
		    setopt(sysabi::SYS_AF_ROUTE, sysabi::ROUTE_ASYNC_MODE, mode, 4) != 0)
			return false;
		drain();
		return true;
	}
	int setopt(uint32_t level, uint32_t name, const void *v, uint32_t len)
	{
		return c.call(sysabi::CALL_setsockopt,
		    {arg::value_of(fd), arg::value_of(level), arg::value_of(name), arg::in(v, len), arg::value_of(len)})
		    .error;
	}
	// Reads until the stream has nothing more for it for a while.
	void drain()
	{
		std::vector<uint8_t> buf(65536);
		for (int idle = 0; idle < 20;) {
			libsyscall::result r = c.call(sysabi::CALL_recvfrom, {arg::value_of(fd), arg::out(buf.data(), 65536),
				arg::value_of(65536), arg::value_of(sysabi::SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)});
			if (r.error == 0)
				idle = 0;
			else {
				idle++;
				usleep(50000);
			}
		}
	}
};

enum class reuse { retake, masters_new_device };

struct held_index_case {
	const char *name;
	reuse how;
};

// A device index the backup still holds for a reader of its own that has
// not read the device's delete is not given to another device there:
// neither when the backup's re-take deletes what it mirrored and the
// master's state comes again under the same indexes, nor when the master
// deletes a device and gives its index to a new one. The add waits for the
// reader; nothing is refused, and once the reader reads, both kernels
// agree.
TEST_F(MirrorBoardPair, ADeviceIndexHeldByABackupsReaderIsNotTakenAgainBeforeItIsRead)
{
	const held_index_case cases[] = {
		{"the backup's re-take", reuse::retake},
		{"the master's new device", reuse::masters_new_device},
	};
	int n = 0;
	for (const held_index_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string a = "ge-0/1/" + std::to_string(2 * n), b = "ge-0/1/" + std::to_string(2 * n + 1);
		n++;
		ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", a, "lladdr", "02:00:00:00:0c:0" + std::to_string(n)}).status, 0);
		ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", a, "0"}).status, 0);
		ASSERT_TRUE(wait_same({"unit", "get", a, "0"})) << both({"unit", "get", a, "0"});
		std::string index = field(read_object(p.n[0], {"device", "get", a}), "index");
		held_reader r;
		ASSERT_TRUE(r.open(p.n[1].sock));
		int refused = refusals("");
		mirror_counts before = stats();
		if (c.how == reuse::retake) {
			// The re-take deletes the device here and the master's state
			// brings it again under its index: the add waits.
			ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
			ASSERT_TRUE(wait_until(60000, [&] {
				mirror_counts now = stats();
				return now.connects > before.connects && (now.held_waits > before.held_waits || refusals("") > refused);
			}));
		} else {
			ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "delete", a, "0"}).status, 0);
			ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "delete", a}).status, 0);
			ASSERT_TRUE(wait_until(30000, [&] { return absent_on_backup({"device", "get", a}); }));
			// The master may give the index again at once: the backup's add
			// under it waits for the reader.
			ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", b, "lladdr", "02:00:00:00:0d:0" + std::to_string(n)}).status, 0);
			EXPECT_TRUE(wait_until(30000, [&] {
				return stats().held_waits > before.held_waits || refusals("") > refused ||
				    !read_object(p.n[1], {"device", "get", b}).empty();
			}));
			a = b;
		}
		EXPECT_EQ(refusals(""), refused) << "device " << index << "\n" << refused_lines();
		r.drain();
		EXPECT_TRUE(wait_until(60000, [&] { return stats().resyncs >= before.resyncs + (c.how == reuse::retake); }));
		if (c.how == reuse::retake) {
			EXPECT_TRUE(wait_same({"unit", "get", a, "0"})) << both({"unit", "get", a, "0"});
		}
		EXPECT_TRUE(wait_same({"device", "get", a})) << both({"device", "get", a});
		EXPECT_EQ(refusals(""), refused) << refused_lines();
	}
}

} // namespace mirror_board

namespace mirror_board {

// Name-table entries (route classes) reach the backup under the master's
// ids, with their data, through a re-take and a delete.
TEST_F(MirrorBoardPair, NameTableEntriesReachTheBackupUnderTheMastersIds)
{
	const words blue = {"nametable", "get", "2", "blue"}, cyan = {"nametable", "get", "2", "cyan"};
	ASSERT_EQ(mirror_rtsock(p.n[0], {"nametable", "add", "2", "blue", "id", "40", "data", "0102ff"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"nametable", "add", "2", "cyan"}).status, 0);
	EXPECT_TRUE(wait_same(blue)) << both(blue);
	EXPECT_TRUE(wait_same(cyan)) << both(cyan);
	uint32_t resyncs = stats().resyncs;
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	EXPECT_TRUE(wait_same(blue)) << both(blue);
	EXPECT_TRUE(wait_same(cyan)) << both(cyan);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"nametable", "delete", "2", "cyan"}).status, 0);
	EXPECT_TRUE(wait_until(30000, [&] { return absent_on_backup(cyan); })) << both(cyan);
	EXPECT_TRUE(wait_same(blue)) << both(blue);
	EXPECT_EQ(refusals(""), 0) << refused_lines();
}

} // namespace mirror_board

namespace mirror_board {

// A traffic-monitoring instance on a port's unit reaches the backup, stays
// through a re-take and goes with its delete.
TEST_F(MirrorBoardPair, MonitoringInstancesReachTheBackupAndGoWithTheirDelete)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/1/6", "lladdr", "02:00:00:00:0e:06"}).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"unit", "add", "ge-0/1/6", "0"}).status, 0);
	const words key = {"ge-0/1/6", "0", "flags", "1", "key", "9"};
	words add = {"monitoring", "add"}, get = {"monitoring", "get"}, del = {"monitoring", "delete"};
	for (words *w : {&add, &get, &del})
		w->insert(w->end(), key.begin(), key.end());
	add.insert(add.end(), {"gi", "5", "at", "6", "et", "3", "out", "32:0a000001", "mask", "20:fff00000", "text", "flows"});
	program_run r = mirror_rtsock(p.n[0], add);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(wait_same(get)) << both(get);
	uint32_t resyncs = stats().resyncs;
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	EXPECT_TRUE(wait_same(get)) << both(get);
	ASSERT_EQ(mirror_rtsock(p.n[0], del).status, 0);
	EXPECT_TRUE(wait_until(30000, [&] { return absent_on_backup(get); })) << both(get);
	EXPECT_EQ(refusals(""), 0) << refused_lines();
}

} // namespace mirror_board
