// The flow-collector configuration written with build/tools/rtsock on a
// running build/kernel: parameter sets and the commit marker, file
// formats and the input-interface map made, read back, refused and
// deleted; the statistics requests' refusals without a collector card.
#include "tests/e2e/rtsock_tool_test.h"

namespace {

using namespace rtsock_tool;

// Adds nothing to its base, from which tool() and run_steps() come; the separate name gives the
// test below its own suite.
class CollectorRtsock : public rtsock_tool_test {};

// One test rather than several because the steps share kernel state: a get, change or delete
// relies on what earlier rows added, so rows can't be reordered freely.
TEST_F(CollectorRtsock, ConfigurationIsMadeReadBackRefusedAndDeleted)
{
	// The input-interface rows name ge-0/0/0.0 and ge-0/0/0.1, so their device has to exist first;
	// xe-9/9/9.0, whose device is not added here, is the refused case.
	tool_run d = tool({ "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" });
	ASSERT_EQ(d.status, 0) << d.err;

	// Each row holds the tool's arguments, the exit status expected and a piece of the text
	// expected, empty where none matters. A change replaces the whole parameter set: word is 7
	// after the add and 0 after a change that gives only text. File format lengths grow by 524
	// bytes an entry over a fixed 40: 40 + 3 * 524 = 1612, and 40 + 524 = 564. A get-next without
	// a name starts at the first map, and after the last one it fails.
	run_steps({
		{ { "collector", "params", "add", "1", "text", "hello", "word", "7" }, 0, "" },
		{ { "collector", "params", "add", "1" }, 1, "File exists" },
		{ { "collector", "params", "get", "1" }, 0, "get collector-params slot 1 marker 0 text hello word 7 length 1984" },
		{ { "collector", "params", "change", "1", "text", "again" }, 0, "" },
		{ { "collector", "params", "get", "1" }, 0, "text again word 0" },
		{ { "collector", "params", "get", "0" }, 1, "Invalid argument" },
		{ { "collector", "params", "add", "3" }, 1, "Invalid argument" },
		{ { "collector", "params", "add", "1", "marker" }, 1, "Operation not supported" },
		{ { "collector", "params", "add", "2", "marker" }, 0, "" },
		{ { "collector", "params", "delete", "2", "marker" }, 0, "" },
		{ { "collector", "params", "add", "2", "marker" }, 0, "" },
		{ { "collector", "params", "delete", "1" }, 0, "" },
		{ { "collector", "params", "get", "1" }, 1, "Invalid argument" },

		{ { "collector", "fspec", "add", "0", "entries", "3" }, 0, "" },
		{ { "collector", "fspec", "get", "0" }, 0, "get collector-fspec slot 0 count 3 length 1612" },
		{ { "collector", "fspec", "change", "0", "entries", "1" }, 0, "" },
		{ { "collector", "fspec", "get", "0" }, 0, "count 1 length 564" },
		{ { "collector", "fspec", "delete", "0" }, 0, "" },
		{ { "collector", "fspec", "get", "0" }, 1, "Invalid argument" },

		{ { "collector", "iif-map", "add", "xe-9/9/9.0", "entries", "1" }, 1, "No such file or directory" },
		{ { "collector", "iif-map", "add", "ge-0/0/0.0", "entries", "2", "value", "3", "name2", "second" }, 0, "" },
		{ { "collector", "iif-map", "add", "ge-0/0/0.1" }, 0, "" },
		{ { "collector", "iif-map", "get-next" }, 0,
		    "get-next collector-iif-map name ge-0/0/0.0 count 2 value 3 name2 second length 420" },
		{ { "collector", "iif-map", "get-next", "ge-0/0/0.0" }, 0, "name ge-0/0/0.1 count 0" },
		{ { "collector", "iif-map", "get-next", "ge-0/0/0.1" }, 1, "No such file or directory" },
		{ { "collector", "iif-map", "change", "ge-0/0/0.1" }, 1, "Operation not supported" },
		{ { "collector", "iif-map", "delete", "ge-0/0/0.0" }, 0, "" },
		{ { "collector", "iif-map", "get", "ge-0/0/0.0" }, 1, "No such file or directory" },

		{ { "collector", "file-map", "add", "cp-1/0/0", "ge-0/0/0.0", "spec" }, 1, "No such file or directory" },
		{ { "collector", "stats", "get" }, 1, "No such file or directory" },
		{ { "collector", "stats", "get-next", "index", "5" }, 1, "Invalid argument" },
		{ { "collector", "file-stats", "get-next" }, 1, "Operation not supported" },
	});
}

} // namespace
