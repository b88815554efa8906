// Two routing engines on the board's kernel, the backup mirroring the
// master, with a bundle of real Ethernet member ports on both (the
// aggregate next hops off): a gateway next hop over the bundle, its
// gateway resolved by a daemon's neighbour entry, has one child per member
// link on the master, and the backup gives it exactly the master's child
// indexes, through a member joining later and a member leaving, and frees
// them with the next hop.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace {

using namespace mirrore2e;

// The text value of "key" in a JSON line ("" when absent).
std::string cont_text_field(const std::string &json, const std::string &key)
{
	std::string k = "\"" + key + "\":\"";
	size_t at = json.find(k);
	if (at == std::string::npos)
		return "";
	size_t end = json.find('"', at + k.size());
	return end == std::string::npos ? "" : json.substr(at + k.size(), end - at - k.size());
}

// Entries (LINK:CHILD:MEMBER) of a children list.
size_t cont_entries(const std::string &l) { return l.empty() ? 0 : 1 + std::count(l.begin(), l.end(), ','); }

struct MirrorContainer : MirrorBoardPair {
	void SetUp() override
	{
		MirrorBoardPair::SetUp();
		if (HasFatalFailure())
			return;
		for (int i = 0; i < 2; i++)
			ASSERT_EQ(set_u32(p.n[i].c, "net.if_pfe_ae_use_agg_nh", 0), 0);
		for (int i = 0; i < 2; i++)
			start[i] = malloc_counts(p.n[i].c);
	}
	void rt(std::vector<std::string> args)
	{
		program_run r = mirror_rtsock(p.n[0], args);
		ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << " " << args[2] << ": " << r.err;
	}
	void member(const std::string &dev, const char *mac)
	{
		rt({"device", "add", dev, "lladdr", mac, "link", "up"});
		rt({"unit", "add", dev, "0"});
		rt({"family", "add", dev, "0", "45", "bundle", "ae0.0"});
	}
	// A daemon's neighbour entry for a gateway on the bundle's subnet.
	void neighbour(const std::string &op, const std::string &ifl, const std::string &host)
	{
		std::vector<std::string> w = {"route", op, host + "/32", "rt-type", "9", "ifl", ifl};
		if (op == "add")
			w.insert(w.end(), {"lladdr", "00:00:5e:00:53:0" + host.substr(host.size() - 1)});
		rt(w);
	}
	std::string children(int k, const std::string &index)
	{
		return cont_text_field(read_object(p.n[k], {"nexthop", "get", "index", index}), "children");
	}
	bool same_children(const std::string &index, size_t n)
	{
		return wait_until(60000, [&] {
			std::string m = children(0, index);
			return cont_entries(m) == n && m == children(1, index);
		});
	}
	std::map<std::string, long> start[2];
};

TEST_F(MirrorContainer, TheBackupsChildrenAreTheMasters)
{
	rt({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:20"});
	rt({"unit", "add", "ae0", "0"});
	rt({"family", "add", "ae0", "0", "inet"});
	rt({"address", "add", "ae0", "0", "inet", "192.0.2.1/24"});
	member("ge-0/0/20", "02:00:00:00:0c:20");
	member("ge-0/0/21", "02:00:00:00:0c:21");
	std::string ifl = field(read_object(p.n[0], {"unit", "get", "ae0", "0"}), "index");
	ASSERT_NE(ifl, "");
	// Indexes the master takes and gives back first, so that numbering of
	// the backup's own would differ from the master's.
	for (int i = 0; i < 3; i++) {
		program_run t = mirror_rtsock(p.n[0], {"-j", "nexthop", "add-and-get", "type", "unicast", "family",
		    "inet", "ifl", ifl, "gateway", "192.0.2." + std::to_string(50 + i)});
		ASSERT_EQ(t.status, 0) << t.err;
		rt({"nexthop", "delete", "index", field(t.out, "index")});
	}
	program_run nh = mirror_rtsock(p.n[0],
	    {"-j", "nexthop", "add-and-get", "type", "unicast", "family", "inet", "ifl", ifl, "gateway", "192.0.2.9"});
	ASSERT_EQ(nh.status, 0) << nh.out << nh.err;
	std::string index = field(nh.out, "index");
	ASSERT_NE(index, "");
	// Children come with the gateway's link address.
	neighbour("add", ifl, "192.0.2.9");
	ASSERT_TRUE(wait_until(60000, [&] { return cont_entries(children(0, index)) == 2; }))
	    << read_object(p.n[0], {"nexthop", "get", "index", index}) << "\n" << messages(0);
	ASSERT_EQ(cont_entries(children(0, index)), 2u) << read_object(p.n[0], {"nexthop", "get", "index", index}) << "\n"
						 << messages(0);
	ASSERT_TRUE(same_children(index, 2)) << "master " << children(0, index) << "\nbackup " << children(1, index)
					     << "\n"
					     << messages(1);

	// A member joining later gets its child on the master first; the
	// backup takes that index, not one of its own.
	member("ge-0/0/22", "02:00:00:00:0c:22");
	EXPECT_TRUE(same_children(index, 3)) << "master " << children(0, index) << "\nbackup " << children(1, index);

	// A member leaving takes its child out on both.
	rt({"family", "delete", "ge-0/0/21", "0", "45"});
	EXPECT_TRUE(same_children(index, 2)) << "master " << children(0, index) << "\nbackup " << children(1, index);

	// A second parent on the same bundle: its map arrives in the master's
	// member order as well.
	program_run nh2 = mirror_rtsock(p.n[0],
	    {"-j", "nexthop", "add-and-get", "type", "unicast", "family", "inet", "ifl", ifl, "gateway", "192.0.2.8"});
	ASSERT_EQ(nh2.status, 0) << nh2.err;
	std::string index2 = field(nh2.out, "index");
	neighbour("add", ifl, "192.0.2.8");
	EXPECT_TRUE(same_children(index2, 2)) << "master " << children(0, index2) << "\nbackup " << children(1, index2);
	EXPECT_NE(children(0, index2), children(0, index));
	EXPECT_EQ(stats().malformed, 0u);
	EXPECT_EQ(refusals("6/"), 0) << refused_lines();

	// Everything goes; no record or child stays on either kernel.
	neighbour("delete", ifl, "192.0.2.9");
	neighbour("delete", ifl, "192.0.2.8");
	rt({"nexthop", "delete", "index", index});
	rt({"nexthop", "delete", "index", index2});
	EXPECT_TRUE(wait_until(60000, [&] {
		return absent_on_backup({"nexthop", "get", "index", index}) &&
		    absent_on_backup({"nexthop", "get", "index", index2});
	}));
	for (const char *dev : {"ge-0/0/20", "ge-0/0/22"})
		rt({"family", "delete", dev, "0", "45"});
	for (const char *dev : {"ge-0/0/20", "ge-0/0/21", "ge-0/0/22"}) {
		rt({"unit", "delete", dev, "0"});
		rt({"device", "delete", dev});
	}
	rt({"address", "delete", "ae0", "0", "inet", "192.0.2.1/24"});
	rt({"family", "delete", "ae0", "0", "inet"});
	rt({"unit", "delete", "ae0", "0"});
	rt({"device", "delete", "ae0"});
	ASSERT_TRUE(wait_until(60000, [&] { return absent_on_backup({"device", "get", "ae0"}); }));
	for (int i = 0; i < 2; i++) {
		long grown = 0;
		EXPECT_TRUE(wait_until(60000, [&] {
			std::map<std::string, long> now = malloc_counts(p.n[i].c);
			grown = now["devbuf"] - start[i]["devbuf"];
			return !now.empty() && grown <= 0;
		})) << "kernel " << i << ": devbuf grew by " << grown;
	}
}

} // namespace
