// Class-of-service objects written with build/tools/rtsock on a running
// build/kernel: a table and a unit's binding in one message, the refusals
// the daemon relies on, the answers read back, and the clear-all.
#include "tests/e2e/rtsock_tool_test.h"

namespace {

using namespace rtsock_tool;

class CosRtsock : public rtsock_tool_test {
protected:
	// Port ge-0/0/N with unit 0; the unit's index, empty on a failure.
	std::string port_unit(int n)
	{
		const std::string dev = "ge-0/0/" + std::to_string(n);
		tool_run d = tool({ "device", "add", dev, "lladdr", "00:00:5e:00:53:0" + std::to_string(n + 1), "link", "up" });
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
	ASSERT_FALSE(a.empty() || b.empty());
	const std::string lo = std::stoul(a) < std::stoul(b) ? a : b, hi = lo == a ? b : a;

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

} // namespace
