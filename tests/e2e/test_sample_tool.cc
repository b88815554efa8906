// Sampling instances through the routing socket of a running kernel: the
// tool's words for adds, reads, walks and deletes, the kernel's refusals,
// and an add that finds its instance already active taken as a change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/rtsock_tool_test.h"

class SampleTool : public rtsock_tool_test {};

TEST_F(SampleTool, InstancesAreAddedReadWalkedAndDeleted)
{
	struct step {
		std::vector<std::string> words;
		int status;
		std::string out, err;
	} steps[] = {
		{ { "sample", "add", "1", "2", "0", "rate", "100", "name", "&global_instance", "in-unit", "70", "in-unit", "71",
		      "out-vlan", "5", "erspan", "0x0a000001", "0x0a000002" }, 0, "", "" },
		{ { "sample", "get", "1", "2", "0" }, 0,
		    "get sample instance 1 class 2 proto 0 rate 100 pps 0 nh 0 clip 0 name &global_instance in-units 2 "
		    "out-units 0 in-vlans 0 out-vlans 1 erspan-dest 0xa000001 erspan-src 0xa000002", "" },
		// An add of an active instance changes it.
		{ { "sample", "add", "1", "2", "0", "rate", "200" }, 0, "", "" },
		{ { "sample", "get", "1", "2", "0" }, 0, "get sample instance 1 class 2 proto 0 rate 200 ", "" },
		{ { "sample", "change", "3", "7", "5", "pps", "9" }, 0, "", "" },
		// A walk starts anywhere, even from a class no request may name.
		{ { "sample", "get-next", "1", "3", "0" }, 0, "get-next sample instance 3 class 7 proto 5 rate 0 pps 9 ", "" },
		{ { "sample", "get-next", "3", "7", "5" }, 1, "", "rtsock: " },
		{ { "sample", "add", "1", "3", "0" }, 1, "", "rtsock: sample add: EINVAL" },
		{ { "sample", "add", "1", "2", "6" }, 1, "", "rtsock: sample add: EINVAL" },
		{ { "sample", "delete", "1", "2", "0" }, 0, "", "" },
		{ { "sample", "get", "1", "2", "0" }, 1, "", "rtsock: sample get: ENOENT" },
		{ { "sample", "delete", "3", "7", "5" }, 0, "", "" },
		{ { "sample", "get-next", "0", "0", "0" }, 1, "", "rtsock: sample get-next: ENOENT" },
		{ { "sample", "add", "1" }, 2, "", "rtsock: sample add needs an instance, a class and a protocol" },
	};
	for (const step &s : steps) {
		rtsock_tool::tool_run r = tool(s.words);
		std::string what = s.words[1] + " " + s.words[2] + " " + (s.words.size() > 3 ? s.words[3] : "");
		EXPECT_EQ(r.status, s.status) << what << ": " << r.err;
		EXPECT_EQ(r.out.rfind(s.out, 0), 0u) << what << ": " << r.out;
		EXPECT_EQ(r.err.rfind(s.err, 0), 0u) << what << ": " << r.err;
	}
}
