// Class-of-service objects written with build/tools/rtsock on a running
// build/kernel: a table and a unit's binding in one message, the refusals
// the daemon relies on, the answers read back, and the clear-all.
#include "tests/e2e/rtsock_tool_test.h"

namespace {

using namespace rtsock_tool;

// Drives the rtsock tool against the running kernel and checks exit statuses and printed text. The
// tests take a port's unit index from port_unit and build their later commands on it. A step table
// lists the words, the expected status and a piece of the expected output, which may start in the
// middle of a line. Steps build on the state left by those before them, so moving or dropping one
// changes what later ones should see.
class CosRtsock : public rtsock_tool_test {
protected:
	// Port ge-0/0/N (extra: more words of its add) with unit 0; the unit's
	// index, empty on a failure.
	std::string port_unit(int n, const std::vector<std::string> &extra = {})
	{
		const std::string dev = "ge-0/0/" + std::to_string(n);
		// The last address byte is a literal 0 followed by n + 1, so port 0 gets 01 and port 1
		// gets 02. n has to stay between 0 and 8 for that byte to keep two digits and for ports to
		// differ.
		std::vector<std::string> add = { "device", "add", dev, "lladdr", "00:00:5e:00:53:0" + std::to_string(n + 1),
			"link", "up" };
		add.insert(add.end(), extra.begin(), extra.end());
		// The checks here are EXPECT because gtest's ASSERT macros return without a value and
		// cannot be used in a function that returns a string. A failure therefore runs on to the
		// return, and callers must test the index for emptiness before using it.
		tool_run d = tool(add);
		EXPECT_EQ(d.status, 0) << d.err;
		EXPECT_EQ(tool({ "unit", "add", dev, "0" }).status, 0);
		tool_run g = tool({ "unit", "get", dev, "0" });
		EXPECT_EQ(g.status, 0) << g.err;
		return word_after(g.out, "index");
	}
};

TEST_F(CosRtsock, ObjectsAreMadeReadBackRefusedAndCleared)
{
	const std::string ifl = port_unit(0);
	ASSERT_FALSE(ifl.empty());

	// The first add makes two objects: table 7, read back with unit 0, value 0 and the entries,
	// and the unit's binding, read back with value 3 and no entries. Adding table 7 again fails
	// even with another type, so the type does not make a second table. Length 56 is 48 plus 4
	// bytes for each of the two entries. The clear with kind 12 takes the classifier, the fragmap
	// and the global parameters together, as the last three reads show.
	run_steps({
		{ { "cos", "classifier", "add", "unit", ifl, "table", "7", "type", "1", "value", "3", "entries", "1:2:3,4:5:6" },
		    0, "" },
		{ { "cos", "classifier", "add", "table", "7", "type", "2", "entries", "9:9:9" }, 1, "File exists" },
		{ { "cos", "classifier", "add", "unit", ifl, "type", "5", "entries", "0:0:0,1:0:0" }, 1, "Invalid argument" },
		{ { "cos", "classifier", "get", "table", "7", "tables" }, 0,
		    "get cos-classifier unit 0 table 7 class-type 1 value 0 count 2 entries 1:2:3,4:5:6 length 56" },
		{ { "cos", "classifier", "get", "unit", ifl, "type", "1" }, 0,
		    ("get cos-classifier unit " + ifl + " table 7 class-type 1 value 3 count 0") },
		{ { "cos", "fabric", "add" }, 1, "Invalid argument" },
		{ { "cos", "global", "delete" }, 1, "No such file or directory" },
		{ { "cos", "global", "add", "tri-color", "1", "entries", "100:1:2" }, 0, "" },
		{ { "cos", "global", "get" }, 0,
		    "get cos-global plp-copy 0 tri-color 1 plp-copy-all 0 count 1 entries 100:1:2 length 52" },
		{ { "cos", "fragmap", "add", "unit", ifl, "table", "4", "entries", "1:2:3:4:5" }, 0, "" },
		{ { "cos", "info", "delete", "kind", "12" }, 0, "" },
		{ { "cos", "classifier", "get", "table", "7", "tables" }, 1, "No such file or directory" },
		{ { "cos", "fragmap", "get", "unit", ifl }, 1, "No such file or directory" },
		{ { "cos", "global", "get" }, 1, "No such file or directory" },
	});
}

TEST_F(CosRtsock, DropProfilesAndRewriteTablesAreMadeReadBackAndGoWithTheirUnit)
{
	const std::string ifl = port_unit(0);
	ASSERT_FALSE(ifl.empty());

	// Profile 2000 is added before 5, so get-next answering 5 first shows that the walk goes by
	// number and not by age. It starts strictly after the given key: from 5 it gives 2000. The
	// change replaces the whole list, leaving one entry of three. Rewrite bindings are told apart
	// by protocol and can share table 4, but naming the absent table 8 without entries is refused.
	// Deleting the unit removes its bindings while table 4 stays until the clear-all.
	run_steps({
		{ { "cos", "red", "add", "profile", "2000", "entries", "1:2" }, 0, "" },
		{ { "cos", "red", "add", "profile", "5", "entries", "10:20,30:40,50:60" }, 0, "" },
		{ { "cos", "red", "add", "profile", "5", "entries", "1:1" }, 1, "File exists" },
		{ { "cos", "red", "get", "profile", "5" }, 0,
		    "get cos-red profile 5 count 3 entries 10:20,30:40,50:60 length 52" },
		{ { "cos", "red", "change", "profile", "5", "entries", "7:8" }, 0, "" },
		{ { "cos", "red", "get-next", "profile", "0" }, 0, "get-next cos-red profile 5 count 1 entries 7:8 length 48" },
		{ { "cos", "red", "get-next", "profile", "5" }, 0, "get-next cos-red profile 2000 count 1" },
		{ { "cos", "red", "get", "profile", "999" }, 1, "No such file or directory" },
		{ { "cos", "rewrite", "add", "unit", ifl, "table", "4", "type", "2", "protocol", "0", "value", "9", "entries",
		      "1:2:3,4:5:6,7:8:9" },
		    0, "" },
		{ { "cos", "rewrite", "add", "unit", ifl, "table", "4", "type", "2", "protocol", "2" }, 0, "" },
		{ { "cos", "rewrite", "add", "unit", ifl, "table", "4", "type", "2", "protocol", "3" }, 1, "Invalid argument" },
		{ { "cos", "rewrite", "add", "unit", ifl, "table", "8", "type", "2", "protocol", "1" }, 1, "Invalid argument" },
		{ { "cos", "rewrite", "get", "table", "4", "tables" }, 0,
		    "get cos-rewrite unit 0 table 4 rewrite-type 2 protocol 0 value 0 count 3 entries 1:2:3,4:5:6,7:8:9 length 84" },
		{ { "cos", "rewrite", "get-next", "unit", ifl, "type", "2", "protocol", "0" }, 0,
		    ("get-next cos-rewrite unit " + ifl + " table 4 rewrite-type 2 protocol 2 value 0 count 0") },
		{ { "cos", "rewrite", "get", "unit", ifl, "type", "2", "protocol", "0" }, 0,
		    ("get cos-rewrite unit " + ifl + " table 4 rewrite-type 2 protocol 0 value 9 count 0") },
		{ { "cos", "rewrite", "delete", "unit", ifl, "type", "2", "protocol", "1" }, 1, "No such file or directory" },
		{ { "unit", "delete", "ge-0/0/0", "0" }, 0, "" },
		{ { "cos", "rewrite", "get-next", "unit", "0", "type", "0", "protocol", "0" }, 1, "No such file or directory" },
		{ { "cos", "rewrite", "get", "table", "4", "tables" }, 0, "get cos-rewrite unit 0 table 4" },
		{ { "cos", "info", "delete" }, 0, "" },
		{ { "cos", "rewrite", "get", "table", "4", "tables" }, 1, "No such file or directory" },
		{ { "cos", "red", "get-next", "profile", "0" }, 1, "No such file or directory" },
	});
}


TEST_F(CosRtsock, PolicersAndShapersAreMadeReadBackAndGoWithTheirUnit)
{
	const std::string a = port_unit(0), b = port_unit(1);
	// This has to come before the next line, since std::stoul throws on an empty string.
	ASSERT_FALSE(a.empty() || b.empty());
	// The indexes are compared as numbers because as text "10" would sort before "9". Sorting them
	// here keeps the get-next steps independent of which port received the lower index.
	const std::string lo = std::stoul(a) < std::stoul(b) ? a : b, hi = lo == a ? b : a;

	// The higher unit is configured first, so get-next from 0 answering the lower one proves index
	// order. Unit 0 is refused in an add but serves as the start of a walk. A unit's shaper and
	// policer are separate objects: the lower unit's policer does not let its shaper be changed,
	// and deleting the higher unit's shaper leaves its policer at 200 and 20. The unit delete
	// turns the lower index back into its port name, after which the walk reaches the higher unit.
	run_steps({
		{ { "cos", "shaper", "add", "unit", hi, "bandwidth", "1000000", "burst", "15000" }, 0, "" },
		{ { "cos", "policer", "add", "unit", hi, "bandwidth", "200", "burst", "20" }, 0, "" },
		{ { "cos", "policer", "add", "unit", lo, "bandwidth", "100", "burst", "10" }, 0, "" },
		{ { "cos", "policer", "add", "unit", lo, "bandwidth", "1" }, 1, "File exists" },
		{ { "cos", "policer", "add", "unit", "0", "bandwidth", "1" }, 1, "Invalid argument" },
		{ { "cos", "shaper", "change", "unit", lo, "bandwidth", "1" }, 1, "No such file or directory" },
		{ { "cos", "policer", "get-next", "unit", "0" }, 0,
		    "get-next cos-policer unit " + lo + " bandwidth 100 burst 10 length 44" },
		{ { "cos", "policer", "change", "unit", lo, "bandwidth", "150", "burst", "12" }, 0, "" },
		{ { "cos", "policer", "get", "unit", lo }, 0, "get cos-policer unit " + lo + " bandwidth 150 burst 12" },
		{ { "cos", "shaper", "get-next", "unit", "0" }, 0,
		    "get-next cos-shaper unit " + hi + " bandwidth 1000000 burst 15000 length 44" },
		{ { "cos", "shaper", "delete", "unit", hi }, 0, "" },
		{ { "cos", "shaper", "get", "unit", hi }, 1, "No such file or directory" },
		{ { "cos", "policer", "get", "unit", hi }, 0, "get cos-policer unit " + hi + " bandwidth 200 burst 20" },
		{ { "unit", "delete", lo == a ? "ge-0/0/0" : "ge-0/0/1", "0" }, 0, "" },
		{ { "cos", "policer", "get-next", "unit", "0" }, 0, "get-next cos-policer unit " + hi },
		{ { "cos", "info", "delete" }, 0, "" },
		{ { "cos", "policer", "get-next", "unit", "0" }, 1, "No such file or directory" },
	});
}

// A scheduler policy's queue entries: n of them, each its number in the
// kind byte and a rate in the first word.
std::string policy_queues(int n)
{
	std::string s;
	// For n = 2 the entries start 0:1000 and 0:2000 and end in 1 and 2, joined by one comma. The
	// text must keep the exact form the tool prints, because a test compares it with what is read
	// back. With n = 0 the result is empty.
	for (int i = 1; i <= n; i++)
		s += (s.empty() ? "" : ",") + std::string("0:") + std::to_string(1000 * i) + ":0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:" +
		    std::to_string(i);
	return s;
}

TEST_F(CosRtsock, SchedulerPoliciesAreMadeReadBackAndGoWithTheirPortAndUnit)
{
	// The port is made with 4 queues so that a policy of five can be refused and one of four
	// accepted.
	const std::string ifl = port_unit(0, { "queues", "4" });
	ASSERT_FALSE(ifl.empty());
	tool_run d = tool({ "device", "get", "ge-0/0/0" });
	ASSERT_EQ(d.status, 0) << d.err;
	// The port has an index of its own, apart from the unit's, and port policies are addressed by
	// it.
	const std::string ifd = word_after(d.out, "index");
	ASSERT_FALSE(ifd.empty());
	const std::string four = policy_queues(4), two = policy_queues(2);

	// A port's policy is found by port and type, so policy 9 collides with policy 1 on type 1
	// despite its different id. get-next for type 3 answers policy 2 although the same port also
	// holds type 1. On a unit, vc 0 and 1024 are refused and 7 is taken; a policy for the unit
	// itself reads back vc -1. Once the unit is gone, asking for its vc 7 gives "Invalid argument"
	// rather than "No such file or directory", while the port's own policy stays until the
	// clear-all.
	run_steps({
		{ { "cos", "policy", "add", "policy", "1", "ifd", ifd, "type", "1", "rates", "1:2:3:4:5:6", "queues", two }, 0,
		    "" },
		{ { "cos", "policy", "add", "policy", "9", "ifd", ifd, "type", "1", "queues", two }, 1, "File exists" },
		{ { "cos", "policy", "add", "policy", "2", "ifd", ifd, "type", "3", "queues", policy_queues(5) }, 1,
		    "Invalid argument" },
		{ { "cos", "policy", "add", "policy", "0", "ifd", ifd, "type", "3", "queues", two }, 1, "Invalid argument" },
		{ { "cos", "policy", "add", "policy", "2", "ifd", ifd, "type", "3", "queues", four }, 0, "" },
		{ { "cos", "policy", "get", "ifd", ifd, "type", "1", "kind", "12" }, 0,
		    "get cos-policy policy 1 ifd " + ifd + " unit -1 vc -1 policy-type 1 service 0 instance 0 rates 1:2:3:4:5:6" },
		{ { "cos", "policy", "change", "ifd", ifd, "type", "1", "queues", four }, 0, "" },
		{ { "cos", "policy", "get", "ifd", ifd, "type", "1", "kind", "12" }, 0, "count 4 queues " + four + " length 376" },
		{ { "cos", "policy", "get-next", "ifd", "0", "type", "3" }, 0, "get-next cos-policy policy 2 ifd " + ifd },
		// A unit's policy is stored under its own port, whatever port was sent.
		{ { "cos", "policy", "add", "policy", "3", "ifd", "999", "unit", ifl, "queues", two }, 0, "" },
		{ { "cos", "policy", "get", "unit", ifl }, 0,
		    "get cos-policy policy 3 ifd " + ifd + " unit " + ifl + " vc -1 policy-type 0" },
		{ { "cos", "policy", "add", "policy", "4", "unit", ifl, "vc", "0", "queues", two }, 1, "Invalid argument" },
		{ { "cos", "policy", "add", "policy", "4", "unit", ifl, "vc", "1024", "queues", two }, 1, "Invalid argument" },
		{ { "cos", "policy", "add", "policy", "4", "unit", ifl, "vc", "7", "queues", two }, 0, "" },
		{ { "cos", "policy", "get-next", "unit", ifl, "vc", "1" }, 0,
		    "get-next cos-policy policy 4 ifd " + ifd + " unit " + ifl + " vc 7" },
		// The fabric's one policy keeps only its id and its queues' middle
		// fields.
		{ { "cos", "policy", "add", "policy", "5", "ifd", "5", "type", "2", "rates", "1:1:1:1:1:1", "queues",
		      "9:1:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:3" },
		    0, "" },
		{ { "cos", "policy", "get", "type", "2" }, 0,
		    "get cos-policy policy 5 ifd -1 unit -1 vc 0 policy-type 2 service 0 instance 0 rates 0:0:0:0:0:0 rshape-type "
		    "0 rdb-type 0 excess-type 0 excess-rate 0 flags 0 count 1 queues 0:1:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0" },
		{ { "cos", "policy", "get-next", "type", "2" }, 1, "Operation not supported" },
		{ { "cos", "policy", "delete", "unit", ifl }, 0, "" },
		{ { "cos", "policy", "get", "unit", ifl }, 1, "No such file or directory" },
		{ { "unit", "delete", "ge-0/0/0", "0" }, 0, "" },
		{ { "cos", "policy", "get", "unit", ifl, "vc", "7" }, 1, "Invalid argument" },
		{ { "cos", "policy", "get", "ifd", ifd, "type", "3" }, 0, "get cos-policy policy 2" },
		{ { "cos", "info", "delete" }, 0, "" },
		{ { "cos", "policy", "get", "ifd", ifd, "type", "3" }, 1, "No such file or directory" },
		{ { "cos", "policy", "get", "type", "2" }, 1, "No such file or directory" },
	});
}

} // namespace

namespace {

// The class-of-service lines of a monitor's output, in order.
std::vector<std::string> cos_lines(const std::string &out)
{
	std::vector<std::string> v;
	std::istringstream in(out);
	// The blank before "cos-" ties the match to a word inside the line, as in "add cos-fabric".
	// Order is kept because the caller compares the whole list.
	for (std::string l; std::getline(in, l);)
		if (l.find(" cos-") != std::string::npos)
			v.push_back(l);
	return v;
}

} // namespace

// A daemon reading the ifstate stream (rtsock monitor --cos) is told each
// object as the message that made it, a table before the binding made with
// it in the same message; the global parameters never reach a daemon, and
// the stream does not stop at them; a deleted table is no longer told.
TEST_F(CosRtsock, TheMonitorReadsTheObjectsFromTheStream)
{
	const std::string ifl = port_unit(0);
	ASSERT_FALSE(ifl.empty());
	// The global parameters go in first, so the later objects can only be seen if the stream gets
	// past them.
	for (const std::vector<std::string> &w : std::vector<std::vector<std::string>>{
		 { "cos", "global", "add", "entries", "1:2:3" },
		 { "cos", "classifier", "add", "unit", ifl, "table", "7", "type", "1", "value", "3", "entries", "1:2:3" },
		 { "cos", "fabric", "add", "entries", "10:1" },
		 { "cos", "shaper", "add", "unit", ifl, "bandwidth", "9000", "burst", "90" } })
		ASSERT_EQ(tool(w).status, 0) << w[1];
	tool_run m = tool({ "monitor", "--cos", "--dump" });
	ASSERT_EQ(m.status, 0) << m.err;
	std::vector<std::string> got = cos_lines(m.out);
	// The comparison is exact, so an extra, missing or misplaced line fails, a line for the global
	// parameters included. The one classifier add gives two lines: the table at length 52 with its
	// entry, then the binding at 48 with none. The fabric entry was sent as 10:1 and is told as
	// 10:1:0, the omitted third field being zero.
	const std::vector<std::string> want = {
		"add cos-classifier unit 0 table 7 class-type 1 value 0 count 1 entries 1:2:3 length 52",
		"add cos-classifier unit " + ifl + " table 7 class-type 1 value 3 count 0 entries \"\" length 48",
		"add cos-fabric count 1 entries 10:1:0 length 40",
		"add cos-shaper unit " + ifl + " bandwidth 9000 burst 90 length 44",
	};
	EXPECT_EQ(got, want) << m.out;
	// A plain monitor follows none of them.
	EXPECT_TRUE(cos_lines(tool({ "monitor", "--dump" }).out).empty());
	// The table is deleted while the unit was bound to it, and the delete is expected to succeed.
	ASSERT_EQ(tool({ "cos", "classifier", "delete", "table", "7" }).status, 0);
	tool_run after = tool({ "monitor", "--cos", "--dump" });
	got = cos_lines(after.out);
	// Only the table's own line is counted; what the second run says of the binding is not judged
	// here.
	EXPECT_EQ(std::count(got.begin(), got.end(),
			  "add cos-classifier unit 0 table 7 class-type 1 value 0 count 1 entries 1:2:3 length 52"),
	    0) << after.out;
}
