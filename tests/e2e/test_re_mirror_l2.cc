// Two routing engines, the backup mirroring the master: the layer-2
// objects a daemon writes on the master (spanning-tree states, VLANs, a
// VPLS instance's mesh groups, bridge domains and analyzers)
// reach the backup through the replication connection, under the master's
// indexes, and their changes and deletes follow.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e/re_mirror_pair.h"

namespace {

using namespace mirrore2e;

struct MirrorL2 : MirrorPair {
	// The number after key in text, as text ("" when none).
	static std::string after(const std::string &text, const std::string &key)
	{
		size_t at = text.find(key);
		return at == std::string::npos ? "" : std::to_string(strtol(text.c_str() + at + key.size(), nullptr, 10));
	}
	std::string master(std::vector<std::string> args)
	{
		program_run r = mirror_rtsock(p.n[0], args);
		EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
		return r.out;
	}
	// The end of the backup's console, for a failure's message.
	std::string backup_log()
	{
		FILE *f = fopen(p.n[1].console.c_str(), "r");
		std::string s;
		if (f != nullptr) {
			char buf[4096];
			for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
				s.append(buf, n);
			fclose(f);
		}
		return s.size() > 20000 ? s.substr(s.size() - 20000) : s;
	}
	bool gone(const std::vector<std::string> &what)
	{
		return wait_until(60000, [&] { return absent_on_backup(what); });
	}
};

// A port (an Ethernet port of this image's real driver, and a bundle)
// makes its own record on the master only; the backup's port takes
// the master's record, named in the port's message, and both go with the
// port. A daemon's record made and deleted first keeps the master's index
// off the lowest free one.
TEST_F(MirrorL2, PortsTakeTheMastersRecordOnTheBackup)
{
	std::string held = master({"stp", "add-and-get", "held", "instance", "2"});
	master({"device", "add", "et-0/0/8", "lladdr", "00:00:5e:00:53:08"});
	master({"stp", "delete", "index", after(held, " index ")});
	master({"device", "add", "ae3", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:13"});
	for (const char *port : {"et-0/0/8", "ae3"}) {
		const std::vector<std::string> rec = {"stp", "get", port};
		const std::vector<std::string> dev = {"device", "get", port};
		const std::string idx = field(read_object(p.n[0], rec), "index");
		ASSERT_NE(idx, "") << port;
		ASSERT_NE(idx, "0") << port;
		EXPECT_TRUE(wait_same(rec)) << read_object(p.n[1], rec);
		EXPECT_TRUE(wait_until(60000, [&] { return field(read_object(p.n[1], dev), "stp-index") == idx; }))
		    << port << " " << idx << ": " << read_object(p.n[1], dev) << messages(1);
		EXPECT_EQ(field(read_object(p.n[1], rec), "index"), idx);
	}
	// the bundle device has the master's device flags (the backup's also
	// mark the engine items its copy took, 0x4000)
	const std::string ae_m = read_object(p.n[0], {"device", "get", "ae3"}),
			  ae_b = read_object(p.n[1], {"device", "get", "ae3"});
	EXPECT_EQ(atoi(field(ae_b, "flags").c_str()) & ~0x4000, atoi(field(ae_m, "flags").c_str())) << ae_m << ae_b;
	master({"device", "delete", "et-0/0/8"});
	EXPECT_TRUE(gone({"device", "get", "et-0/0/8"}));
	EXPECT_TRUE(gone({"stp", "get", "et-0/0/8"}));
	EXPECT_FALSE(read_object(p.n[1], {"stp", "get", "ae3"}).empty());
}

TEST_F(MirrorL2, ObjectsReachTheBackupWithTheMastersIndexes)
{
	// Spanning tree: the first record made is deleted at once, so the
	// second does not have the lowest free index; the backup still has it
	// under the master's.
	std::string first = master({"stp", "add-and-get", "ge-0/0/1", "instance", "3", "state", "forwarding"});
	std::string second = master({"stp", "add-and-get", "ge-0/0/1", "instance", "4", "state", "forwarding"});
	master({"stp", "delete", "index", after(first, " index ")});
	const std::string stp = after(second, " index ");
	ASSERT_NE(stp, "");
	const std::vector<std::string> stp_get = {"stp", "get", "ge-0/0/1", "instance", "4"};
	EXPECT_TRUE(wait_same(stp_get)) << read_object(p.n[0], stp_get) << read_object(p.n[1], stp_get);
	EXPECT_EQ(field(read_object(p.n[1], stp_get), "index"), stp);
	EXPECT_TRUE(gone({"stp", "get", "ge-0/0/1", "instance", "3"}));
	master({"stp", "change", "index", stp, "state", "learning"});
	EXPECT_TRUE(wait_until(60000, [&] {
		return read_object(p.n[1], stp_get).find("\"state\":\"learning\"") != std::string::npos;
	})) << read_object(p.n[1], stp_get);

	// A VLAN, made after another was deleted.
	std::string v1 = master({"vlan", "add-and-get", "v99", "tag", "99", "flags", "0x10"});
	master({"vlan", "delete", "index", after(v1, " index ")});
	std::string v2 = master({"vlan", "add-and-get", "v100", "tag", "100", "flags", "0x10", "aging", "300"});
	const std::vector<std::string> vlan_get = {"vlan", "get", "v100", "exact"};
	EXPECT_TRUE(wait_same(vlan_get)) << read_object(p.n[0], vlan_get) << read_object(p.n[1], vlan_get);
	EXPECT_EQ(field(read_object(p.n[1], vlan_get), "index"), after(v2, " index "));
	master({"vlan", "change", "index", after(v2, " index "), "tag", "101", "flags", "0x10"});
	EXPECT_TRUE(wait_until(60000, [&] { return field(read_object(p.n[1], vlan_get), "tag") == "101"; }))
	    << read_object(p.n[1], vlan_get);

	// A VPLS instance with mesh groups and bridge domains (bindings need
	// Ethernet units, which this kernel's devices do not have; a kernel
	// test shows their message).
	master({"table", "add", "vs1", "af", "50", "options", "2"});
	const std::string tid = after(master({"table", "get", "vs1", "af", "50"}), " id ");
	ASSERT_NE(tid, "");
	ASSERT_TRUE(wait_same({"table", "get", "vs1", "af", "50"})) << read_object(p.n[0], {"table", "get", "vs1", "af", "50"}) << read_object(p.n[1], {"table", "get", "vs1", "af", "50"}) << backup_log();
	// The instance's default route is the backup's own, made with its
	// table at the master's next-hop index; a daemon may not add a table's
	// permanent route, so the master's copy of it is refused there (22).
	const std::vector<std::string> def_get = {"route", "get", "50:/0", "table", tid, "rt-type", "5"};
	EXPECT_TRUE(wait_same(def_get)) << read_object(p.n[0], def_get) << read_object(p.n[1], def_get);
	master({"mesh-group", "add", "west", "table", tid});
	master({"mesh-group", "add", "east", "table", tid, "config", "0x55", "flags", "1"});
	master({"mesh-group", "delete", "index", "2", "table", tid});
	const std::vector<std::string> mg_get = {"mesh-group", "get", "east", "table", tid};
	EXPECT_TRUE(wait_same(mg_get)) << read_object(p.n[0], mg_get) << read_object(p.n[1], mg_get);
	EXPECT_EQ(field(read_object(p.n[1], mg_get), "index"), "3");
	EXPECT_TRUE(same({"mesh-group", "get", "__all_ces__", "table", tid}));

	master({"device", "add", "ge-0/0/7", "lladdr", "00:00:5e:00:53:07"});
	master({"unit", "add", "ge-0/0/7", "0"});
	const std::string ifl = after(master({"unit", "get", "ge-0/0/7", "0"}), " index ");
	master({"family", "add", "ge-0/0/7", "0", "50", "table", tid});
	ASSERT_TRUE(wait_same({"family", "get", "ge-0/0/7", "0", "50"}));
	std::string b1 = master({"bridge-domain", "add-and-get", "red+5", "table", tid, "config", "vs1/red", "vlan", "5"});
	master({"bridge-domain", "delete", "index", after(b1, " index ")});
	std::string b2 = master({"bridge-domain", "add-and-get", "blue+100", "table", tid, "config", "vs1/blue", "vlan",
	    "100", "max-macs", "50"});
	const std::string bd = after(b2, " index ");
	const std::vector<std::string> bd_get = {"bridge-domain", "get", "index", bd};
	EXPECT_TRUE(wait_same(bd_get)) << read_object(p.n[0], bd_get) << read_object(p.n[1], bd_get);
	EXPECT_TRUE(gone({"bridge-domain", "get", "red+5", "table", tid}));
	// Of the items, the configuration flags reach the backup.
	master({"bridge-domain", "change", "index", bd, "items-only", "item", "cfg:2:2"});
	EXPECT_TRUE(wait_same(bd_get)) << read_object(p.n[0], bd_get) << read_object(p.n[1], bd_get);
	EXPECT_EQ(field(read_object(p.n[1], bd_get), "cfg-flags"), "2");
	// An analyzer mirroring the unit, after one made and deleted.
	std::string a1 = master({"analyzer", "add-and-get", "old"});
	master({"analyzer", "delete", "index", after(a1, " index ")});
	std::string a2 = master({"analyzer", "add-and-get", "span", "ingress", ifl, "vlans1", "10,11", "value16", "7"});
	const std::string ana = after(a2, " index ");
	const std::vector<std::string> ana_get = {"analyzer", "get", "index", ana};
	EXPECT_TRUE(wait_same(ana_get)) << read_object(p.n[0], ana_get) << read_object(p.n[1], ana_get);
	// A change names what changed; the backup changes that.
	master({"analyzer", "change", "index", ana, "mask", "0x21", "value16", "9", "vlans1", "12"});
	EXPECT_TRUE(wait_until(60000, [&] { return field(read_object(p.n[1], ana_get), "value16") == "9"; }))
	    << read_object(p.n[1], ana_get);
	EXPECT_TRUE(same(ana_get)) << read_object(p.n[0], ana_get) << read_object(p.n[1], ana_get);
	EXPECT_EQ(stats().malformed, 0u);

	// Deletes follow, what uses an object first.
	master({"analyzer", "delete", "index", ana});
	EXPECT_TRUE(gone(ana_get));
	master({"bridge-domain", "delete", "index", bd});
	EXPECT_TRUE(gone(bd_get));
	master({"mesh-group", "delete", "index", "3", "table", tid});
	EXPECT_TRUE(gone(mg_get));
	master({"vlan", "delete", "index", after(v2, " index ")});
	EXPECT_TRUE(gone(vlan_get));
	master({"stp", "delete", "index", stp});
	EXPECT_TRUE(gone(stp_get));
	EXPECT_EQ(stats().malformed, 0u);
}

} // namespace

namespace {

using namespace mirrore2e;

// The connection goes while the master deletes and changes layer-2
// objects: at the next connection the backup deletes what it had mirrored
// and the download makes again what the master still has, so nothing
// deleted stays and every change arrives.
TEST_F(MirrorL2, AReconnectedBackupLosesWhatTheMasterDeleted)
{
	std::string s = master({"stp", "add-and-get", "ge-0/0/2", "instance", "6", "state", "forwarding"});
	const std::vector<std::string> stp_get = {"stp", "get", "ge-0/0/2", "instance", "6"};
	std::string v1 = master({"vlan", "add-and-get", "v300", "tag", "300", "flags", "0x10"});
	std::string v2 = master({"vlan", "add-and-get", "v301", "tag", "301", "flags", "0x10"});
	const std::vector<std::string> v1_get = {"vlan", "get", "v300", "exact"}, v2_get = {"vlan", "get", "v301", "exact"};
	master({"table", "add", "vs3", "af", "50", "options", "2"});
	const std::string tid = after(master({"table", "get", "vs3", "af", "50"}), " id ");
	ASSERT_TRUE(wait_same({"table", "get", "vs3", "af", "50"}));
	master({"mesh-group", "add", "m1", "table", tid});
	const std::vector<std::string> mg_get = {"mesh-group", "get", "m1", "table", tid};
	std::string b = master({"bridge-domain", "add-and-get", "pink+7", "table", tid, "config", "vs3/pink", "vlan", "7"});
	const std::vector<std::string> bd_get = {"bridge-domain", "get", "index", after(b, " index ")};
	for (const auto &g : {stp_get, v1_get, v2_get, mg_get, bd_get})
		ASSERT_TRUE(wait_same(g)) << g[0] << "\n" << read_object(p.n[0], g) << read_object(p.n[1], g);

	const uint32_t flushed = stats().flushed, connects = stats().connects;
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 0), 0);
	// Time for the backup to leave the connection (what follows holds
	// whether or not it has).
	std::this_thread::sleep_for(std::chrono::seconds(3));
	master({"vlan", "delete", "index", after(v1, " index ")});
	master({"vlan", "change", "index", after(v2, " index "), "tag", "302", "flags", "0x10"});
	master({"mesh-group", "delete", "index", "2", "table", tid});
	master({"stp", "change", "index", after(s, " index "), "state", "learning"});
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().connects > connects; }));

	EXPECT_TRUE(gone(v1_get)) << read_object(p.n[1], v1_get) << backup_log();
	EXPECT_TRUE(gone(mg_get)) << read_object(p.n[1], mg_get);
	EXPECT_TRUE(wait_until(60000, [&] { return field(read_object(p.n[1], v2_get), "tag") == "302"; }))
	    << read_object(p.n[1], v2_get);
	EXPECT_TRUE(wait_until(60000, [&] {
		return read_object(p.n[1], stp_get).find("\"state\":\"learning\"") != std::string::npos;
	})) << read_object(p.n[1], stp_get);
	EXPECT_TRUE(wait_same(bd_get)) << read_object(p.n[0], bd_get) << read_object(p.n[1], bd_get);
	// the layer-2 objects were among what the new connection flushed
	EXPECT_GE(stats().flushed, flushed + 5);
	EXPECT_EQ(stats().malformed, 0u);
}

} // namespace

namespace {

using namespace mirrore2e;

struct MirrorDefaultBd : MirrorL2 {
	// debug.bd.dump of one index on kernel n ("" when none).
	std::string bd_dump(int n, int index)
	{
		const std::string sel = std::to_string(index);
		if (sysctl_io(p.n[n].c, "debug.bd.dump", nullptr, nullptr, sel.c_str(), (uint32_t)sel.size()) != 0)
			return "";
		std::vector<char> b(1024, 0);
		uint32_t len = (uint32_t)b.size();
		if (sysctl_io(p.n[n].c, "debug.bd.dump", b.data(), &len, nullptr, 0) != 0)
			return "";
		return std::string(b.data(), strnlen(b.data(), len));
	}
};

// A VPLS instance's own bridge domain: made on the master with the
// instance, on the backup at the master's index (the table's attribute
// 11). (The access families' implicit bindings need Ethernet units, which
// this kernel's devices do not have; VplsLearnFesim shows them.)
TEST_F(MirrorDefaultBd, TheBackupMakesItAtTheMastersIndex)
{
	// an explicit bridge domain first, so that the instance's is not at
	// the lowest index
	master({"table", "add", "vs5", "af", "50", "options", "3"});
	const std::string t5 = after(master({"table", "get", "vs5", "af", "50"}), " id ");
	std::string x = master({"bridge-domain", "add-and-get", "x+1", "table", t5, "config", "vs5/x"});
	master({"table", "add", "vs6", "af", "50"});
	const std::string t6 = after(master({"table", "get", "vs6", "af", "50"}), " id ");
	ASSERT_TRUE(wait_same({"table", "get", "vs6", "af", "50"}));
	const std::string name = "Name: VPLS_DEFAULT_BRIDGE_DOMAIN+" + t6 + " ";
	int index = -1;
	for (int i = 1; i < 16 && index < 0; i++)
		if (bd_dump(0, i).find(name) != std::string::npos)
			index = i;
	ASSERT_GT(index, 0);
	EXPECT_NE(std::to_string(index), after(x, " index "));
	EXPECT_TRUE(wait_until(60000, [&] { return bd_dump(1, index).find(name) != std::string::npos; }))
	    << bd_dump(1, index) << backup_log();
	EXPECT_NE(bd_dump(1, index).find("Implicit: Yes"), std::string::npos) << bd_dump(1, index);

	EXPECT_EQ(stats().malformed, 0u);
}

} // namespace
