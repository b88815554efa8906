// Two routing engines, the backup mirroring the master: the flag words of
// the master's objects reach the backup's copies as the master has them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace {

using namespace mirrore2e;

// A pair whose backup logs what its routing socket refuses; mirroring
// starts at once, or only when the test asks (late).
struct MirrorFlagsOn : MirrorPairOn {
	bool late;
	explicit MirrorFlagsOn(bool late_start) : MirrorPairOn({}), late(late_start) {}
	void SetUp() override
	{
		bring_up(true);
		if (HasFatalFailure())
			return;
		if (!late) {
			ASSERT_TRUE(start_mirror());
		}
	}
	std::string master(std::vector<std::string> args)
	{
		program_run r = mirror_rtsock(p.n[0], args);
		EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
		return r.out;
	}
};
struct MirrorFlags : MirrorFlagsOn {
	MirrorFlags() : MirrorFlagsOn(false) {}
};
struct MirrorFlagsLate : MirrorFlagsOn {
	MirrorFlagsLate() : MirrorFlagsOn(true) {}
};

// The device flags a change asks for and what the VLAN device then has:
// only the bits a VLAN device's change may set.
const struct {
	const char *ask, *reads;
} VLAN_FLAGS[] = {
	{ "4", "\"flags\":4," },
	{ "0x8005", "\"flags\":32772," },
	{ "0", "\"flags\":0," },
};
// The same for an aggregated bundle, whose down bit (1) is its own.
const struct {
	const char *ask, *reads;
} AE_FLAGS[] = {
	{ "4", "5" },
	{ "0x8004", "32773" },
	{ "0x10", "1" },   // not a bit a change sets
	{ "0", "1" },
};
const std::vector<std::string> VLAN_GET = {"device", "get", "vlan"};

// A VLAN device's flag changes read back on the master, and the backup's
// device (made from the master's message, which carries its address)
// follows each.
TEST_F(MirrorFlags, AVlanDevicesFlagChangesReadBackAndReachTheBackup)
{
	master({"device", "add", "vlan", "lladdr", "00:00:5e:00:53:41"});
	EXPECT_NE(read_object(p.n[0], VLAN_GET).find("\"lladdr\":\"00:00:5e:00:53:41\""), std::string::npos)
	    << read_object(p.n[0], VLAN_GET);
	for (const auto &c : VLAN_FLAGS) {
		master({"device", "change", "vlan", "dev-flags", c.ask});
		std::string m = read_object(p.n[0], VLAN_GET);
		EXPECT_NE(m.find(c.reads), std::string::npos) << c.ask << ": " << m;
		EXPECT_TRUE(wait_until(60000, [&] { return read_object(p.n[1], VLAN_GET) == m; }))
		    << c.ask << ": master " << m << "backup " << read_object(p.n[1], VLAN_GET);
	}
	// An aggregated bundle takes the settable bits and keeps its own down
	// bit (no member carries it); the backup follows.
	master({"device", "add", "ae4", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:14"});
	const std::vector<std::string> ae_get = {"device", "get", "ae4"};
	for (const auto &c : AE_FLAGS) {
		master({"device", "change", "ae4", "dev-flags", c.ask});
		std::string m = read_object(p.n[0], ae_get);
		EXPECT_EQ(field(m, "flags"), c.reads) << c.ask << ": " << m;
		EXPECT_TRUE(wait_until(60000, [&] {
			return (atoi(field(read_object(p.n[1], ae_get), "flags").c_str()) & ~0x4000) == atoi(c.reads);
		})) << c.ask << ": master " << m << "backup " << read_object(p.n[1], ae_get);
	}
	// (none of the VLAN device's messages is refused)
	EXPECT_EQ(refusals("3/109 (op 1, 67/") + refusals("3/109 (op 2, 67/"), 0) << tail_of(read_text(p.n[1].console), 40);
	EXPECT_EQ(stats().malformed, 0u);
}

// The backup's copy of a bundle device has the master's flags, less the
// backup's own bit 0x4000, and the master's index.
bool backup_flags_follow(MirrorFlagsOn *t, const std::vector<std::string> &get, const std::string &master)
{
	return wait_until(60000, [&] {
		std::string b = read_object(t->p.n[1], get);
		return !b.empty() && field(b, "index") == field(master, "index") &&
		    (atoi(field(b, "flags").c_str()) & ~0x4000) == (atoi(field(master, "flags").c_str()) & ~0x4000);
	});
}

// A container device takes the settable flag bits and keeps its own down
// bit, as a bundle does; its flags and its mode (its container-options
// item) reach the backup with each change.
TEST_F(MirrorFlags, AContainerDevicesFlagsAndModeReachTheBackup)
{
	master({"device", "add", "ci0", "porttype", "108", "fpc", "255", "container-mode", "1"});
	const std::vector<std::string> get = {"device", "get", "ci0"};
	auto info = [](const std::string &json) {
		size_t at = json.find("\"info\":\"");
		return at == std::string::npos ? std::string() : json.substr(at + 8, json.find('"', at + 8) - at - 8);
	};
	std::string m = read_object(p.n[0], get);
	EXPECT_EQ(info(m), "4,70,218=1") << m;
	EXPECT_TRUE(backup_flags_follow(this, get, m)) << "master " << m << "backup " << read_object(p.n[1], get);
	EXPECT_TRUE(wait_until(60000, [&] { return info(read_object(p.n[1], get)) == "4,70,218=1"; }))
	    << "backup " << read_object(p.n[1], get);
	for (const auto &c : AE_FLAGS) {
		master({"device", "change", "ci0", "dev-flags", c.ask});
		m = read_object(p.n[0], get);
		// (0x4000: the device took configuration items)
		EXPECT_EQ(atoi(field(m, "flags").c_str()), atoi(c.reads) | 0x4000) << c.ask << ": " << m;
		EXPECT_TRUE(backup_flags_follow(this, get, m)) << c.ask << ": master " << m << "backup " << read_object(p.n[1], get);
	}
	master({"device", "change", "ci0", "container-mode", "2"});
	EXPECT_TRUE(wait_until(60000, [&] { return info(read_object(p.n[1], get)) == "4,70,218=2"; }))
	    << "master " << read_object(p.n[0], get) << "backup " << read_object(p.n[1], get);
	// its link-protection options (item 70) are kept whole
	master({"device", "change", "ci0", "lp-options", "1,sg0"});
	EXPECT_EQ(info(read_object(p.n[0], get)), "4,70=1:sg0,218=2") << read_object(p.n[0], get);
	EXPECT_TRUE(wait_until(60000, [&] { return info(read_object(p.n[1], get)) == "4,70=1:sg0,218=2"; }))
	    << "master " << read_object(p.n[0], get) << "backup " << read_object(p.n[1], get);
	const std::string key = ", " + field(m, "index") + "/";
	EXPECT_EQ(refusals("3/109 (op 1" + key) + refusals("3/109 (op 2" + key), 0) << tail_of(read_text(p.n[1].console), 40);
}

// A bundle's media settings as a change asks for them: accepted ones read
// back on the master, refused ones leave the bundle as it was; the backup
// follows each accepted one.
TEST_F(MirrorFlags, ABundlesMediaSettingsReadBackAndReachTheBackup)
{
	master({"device", "add", "ae5", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:15"});
	const std::vector<std::string> get = {"device", "get", "ae5"};
	const struct {
		std::vector<std::string> change;
		bool ok;
		const char *min_links, *min_bandwidth, *card_assoc;
	} cases[] = {
		// a new bundle needs one link of any bandwidth
		{ {}, true, "1", "1", "0" },
		{ {"min-links", "2", "min-bandwidth", "1000"}, true, "2", "1000", "0" },
		{ {"min-links", "9"}, false, "2", "1000", "0" },   // above net.link.agg.ae_max_links
		{ {"min-links", "8", "min-bandwidth", "128000000000000"}, true, "8", "128000000000000", "0" },
		{ {"min-links", "8", "min-bandwidth", "128000000000001"}, false, "8", "128000000000000", "0" },
		{ {"min-bandwidth", "5"}, false, "8", "128000000000000", "0" },   // a bandwidth without links
		// no thresholds given: they stay; the card byte is taken
		{ {"card-assoc", "1"}, true, "8", "128000000000000", "1" },
		// link protection without subgroups carries one link at most
		{ {"min-links", "2", "lp-options", "1"}, false, "8", "128000000000000", "1" },
		// (no bandwidth given: none needed; the item's media settings
		// clear the card byte)
		{ {"min-links", "2", "lp-options", "1,sg0"}, true, "2", "0", "0" },
		{ {"min-links", "1", "lp-options", "1"}, true, "1", "0", "0" },
	};
	for (const auto &c : cases) {
		std::string what;
		for (const auto &w : c.change)
			what += w + " ";
		if (!c.change.empty()) {
			std::vector<std::string> req = {"device", "change", "ae5"};
			req.insert(req.end(), c.change.begin(), c.change.end());
			program_run r = mirror_rtsock(p.n[0], req);
			EXPECT_EQ(r.status == 0, c.ok) << what << r.err;
		}
		// (a setting not shown is 0)
		auto setting = [](const std::string &j, const std::string &k) {
			size_t at = j.find("\"" + k + "\":");
			return at == std::string::npos ? std::string("0")
						       : j.substr(at + k.size() + 3, j.find_first_of(",}", at) - at - k.size() - 3);
		};
		auto settings = [&](const std::string &j) {
			return setting(j, "min_links") + "/" + setting(j, "min_bandwidth") + "/" + setting(j, "card_assoc");
		};
		std::string m = read_object(p.n[0], get);
		EXPECT_EQ(settings(m), std::string(c.min_links) + "/" + c.min_bandwidth + "/" + c.card_assoc) << what << m;
		// no member: the bundle stays down whatever its thresholds
		EXPECT_EQ(atoi(field(m, "flags").c_str()) & 1, 1) << what << m;
		EXPECT_TRUE(wait_until(60000, [&] { return settings(read_object(p.n[1], get)) == settings(m); }))
		    << what << ": master " << m << "backup " << read_object(p.n[1], get);
	}
	// A new address: the master reads it back, the backup takes it.
	master({"device", "change", "ae5", "lladdr", "00:00:5e:00:53:16"});
	EXPECT_NE(read_object(p.n[0], get).find("\"lladdr\":\"00:00:5e:00:53:16\""), std::string::npos)
	    << read_object(p.n[0], get);
	EXPECT_TRUE(wait_until(60000, [&] {
		return read_object(p.n[1], get).find("\"lladdr\":\"00:00:5e:00:53:16\"") != std::string::npos;
	})) << "backup " << read_object(p.n[1], get);
	const std::string key = ", " + field(read_object(p.n[0], get), "index") + "/";
	EXPECT_EQ(refusals("3/109 (op 1" + key) + refusals("3/109 (op 2" + key), 0) << tail_of(read_text(p.n[1].console), 40);
}

// An ATM container's units (bundle units of the container) reach the
// backup with the master's indexes and flags, and leave it with the
// master's deletes; its media kind stays while it has units.
TEST_F(MirrorFlags, AContainersUnitsReachTheBackup)
{
	master({"device", "add", "ci2", "porttype", "108", "fpc", "255", "encaps", "8"});
	for (const char *unit : {"0", "1"})
		master({"unit", "add", "ci2", unit});
	program_run r = mirror_rtsock(p.n[0], {"device", "change", "ci2", "encaps", "44"});
	EXPECT_NE(r.status, 0) << "a new media kind under units";
	for (const char *unit : {"0", "1"}) {
		const std::vector<std::string> get = {"unit", "get", "ci2", unit};
		std::string m = read_object(p.n[0], get);
		EXPECT_NE(field(m, "index"), "") << m;
		EXPECT_TRUE(wait_until(60000, [&] {
			std::string b = read_object(p.n[1], get);
			return !b.empty() && field(b, "index") == field(m, "index") && field(b, "flags") == field(m, "flags");
		})) << unit << ": master " << m << "backup " << read_object(p.n[1], get);
	}
	master({"unit", "delete", "ci2", "1"});
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup({"unit", "get", "ci2", "1"}); }));
	EXPECT_FALSE(absent_on_backup({"unit", "get", "ci2", "0"}));
	const std::string key = ", " + field(read_object(p.n[0], {"device", "get", "ci2"}), "index") + "/";
	EXPECT_EQ(refusals("3/109 (op 1" + key) + refusals("3/110 (op 1" + key) + refusals("3/110 (op 3" + key), 0)
	    << tail_of(read_text(p.n[1].console), 40);
}

// An IRB device's message carries its address records: the master reads
// its MAC back and the backup makes the device from the master's add.
TEST_F(MirrorFlags, AnIrbDevicesAddressReachesTheBackup)
{
	const std::vector<std::string> get = {"device", "get", "irb"};
	master({"device", "add", "irb", "lladdr", "00:00:5e:00:53:42"});
	const std::string m = read_object(p.n[0], get);
	EXPECT_NE(m.find("\"lladdr\":\"00:00:5e:00:53:42\""), std::string::npos) << m;
	EXPECT_NE(m.find("\"hwaddr\":\"00:00:5e:00:53:42\""), std::string::npos) << m;
	EXPECT_TRUE(wait_until(60000, [&] {
		return read_object(p.n[1], get).find("\"lladdr\":\"00:00:5e:00:53:42\"") != std::string::npos;
	})) << "master " << m << "backup " << read_object(p.n[1], get) << tail_of(read_text(p.n[1].console), 40);
	EXPECT_EQ(field(read_object(p.n[1], get), "index"), field(m, "index"));
}

// A backup that starts mirroring after the master changed the device's
// flags has them from the device's add.
TEST_F(MirrorFlagsLate, AVlanDevicesFlagsReachABackupThatStartsLater)
{
	master({"device", "add", "vlan", "lladdr", "00:00:5e:00:53:41"});
	master({"device", "change", "vlan", "dev-flags", "4"});
	ASSERT_TRUE(start_mirror());
	EXPECT_TRUE(wait_same(VLAN_GET)) << "master " << read_object(p.n[0], VLAN_GET) << "backup "
					 << read_object(p.n[1], VLAN_GET);
	EXPECT_NE(read_object(p.n[1], VLAN_GET).find("\"flags\":4,"), std::string::npos);
}

// A backup that starts mirroring after the master made a container device
// has it with the master's index, flags and mode.
TEST_F(MirrorFlagsLate, AContainerDeviceReachesABackupThatStartsLater)
{
	const std::vector<std::string> get = {"device", "get", "ci3"};
	master({"device", "add", "ci3", "porttype", "30", "fpc", "255", "container-mode", "1"});
	master({"device", "change", "ci3", "dev-flags", "4"});
	ASSERT_TRUE(start_mirror());
	EXPECT_TRUE(wait_same(get)) << "master " << read_object(p.n[0], get) << "backup " << read_object(p.n[1], get);
	EXPECT_NE(read_object(p.n[1], get).find("\"info\":\"4,70,218=1\""), std::string::npos) << read_object(p.n[1], get);
}

// A backup that starts mirroring late makes a bundle with the thresholds
// the master's bundle has by then (its add takes the media settings).
TEST_F(MirrorFlagsLate, ABundlesThresholdsReachABackupThatStartsLater)
{
	const std::vector<std::string> get = {"device", "get", "ae6"};
	master({"device", "add", "ae6", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:16"});
	master({"device", "change", "ae6", "min-links", "3", "min-bandwidth", "3000"});
	ASSERT_TRUE(start_mirror());
	EXPECT_TRUE(wait_until(60000, [&] {
		std::string b = read_object(p.n[1], get);
		return field(b, "min_links") == "3" && field(b, "min_bandwidth") == "3000";
	})) << "master " << read_object(p.n[0], get) << "backup " << read_object(p.n[1], get);
}

// A next hop's message carries its kernel flags: a daemon's next hop is
// held by its adder (0x200) on the master and on the backup alike. On the
// backup a change that carries that bit for an index it lacks makes the
// next hop (a replicated add); without the bit it finds none.
TEST_F(MirrorFlags, ANextHopsKernelFlagsReachTheBackup)
{
	std::string ifl = inet_port("ge-0/0/8", "192.0.2.1/24");
	ASSERT_NE(ifl, "");
	program_run nh = mirror_rtsock(p.n[0],
	    {"-j", "nexthop", "add-and-get", "type", "unicast", "family", "inet", "ifl", ifl, "gateway", "192.0.2.9"});
	ASSERT_EQ(nh.status, 0) << nh.err;
	const std::vector<std::string> get = {"nexthop", "get", "index", field(nh.out, "index")};
	EXPECT_NE(atoi(field(nh.out, "kflags").c_str()) & 0x200, 0) << nh.out;
	EXPECT_TRUE(wait_same(get)) << "master " << read_object(p.n[0], get) << "backup " << read_object(p.n[1], get);
	// (the backup has the port's address, which the next hops rest on)
	ASSERT_TRUE(wait_same({"address", "get", "ge-0/0/8", "0", "inet", "192.0.2.1/24"}));

	const struct {
		const char *index, *gateway;
		std::vector<std::string> kflags;
		bool made;
	} changes[] = {
		{ "60011", "192.0.2.10", {}, false },
		{ "60012", "192.0.2.11", {"kflags", "0x200"}, true },
	};
	for (const auto &c : changes) {
		std::vector<std::string> req = {"nexthop", "change", "index", c.index, "type", "unicast", "family", "inet",
			"ifl", ifl, "gateway", c.gateway};
		req.insert(req.end(), c.kflags.begin(), c.kflags.end());
		program_run r = backup_daemon(req);
		std::string on_backup = read_object(p.n[1], {"nexthop", "get", "index", c.index});
		if (c.made) {
			EXPECT_EQ(r.status, 0) << c.index << ": " << r.err;
			EXPECT_NE(on_backup.find(std::string("\"gateway\":\"") + c.gateway + "\""), std::string::npos)
			    << c.index << ": " << on_backup;
		} else {
			EXPECT_NE(r.status, 0) << c.index;
			EXPECT_EQ(on_backup, "") << c.index;
		}
	}
	EXPECT_EQ(stats().malformed, 0u);
}

} // namespace
