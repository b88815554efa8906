// Services-card configuration blobs written with build/tools/rtsock on a
// running build/kernel: the blob placed in the tool's session memory and
// read back from it, the refusals a daemon relies on, the key walk and the
// delete with its delete blob.
#include "tests/e2e/rtsock_tool_test.h"

namespace {

using namespace rtsock_tool;

class AspRtsock : public rtsock_tool_test {};

TEST_F(AspRtsock, BlobsAreMadeReadBackWalkedAndDeleted)
{
	run_steps({
		{ { "asp", "add", "1", "5", "selector", "3", "extra", "9", "config", "hello" }, 0, "" },
		{ { "asp", "add", "1", "5" }, 1, "File exists" },
		// a buffer one byte short of the blob
		{ { "asp", "get", "1", "5", "buffer", "4" }, 1, "Argument list too long" },
		{ { "asp", "get", "1", "5", "buffer", "64" }, 0,
		    "asp op 4 kind 1 id 5 selector 3 extra 9 config-length 5 config hello" },
		{ { "asp", "change", "1", "5", "selector", "4", "extra", "1", "config", "bye" }, 0, "" },
		{ { "asp", "get", "1", "5", "buffer", "64" }, 0, "selector 4 extra 9 config-length 3 config bye" },
		{ { "asp", "change", "2", "5", "config", "x" }, 1, "No such file or directory" },
		{ { "asp", "add", "1", "7" }, 0, "" },
		{ { "asp", "get-next", "0", "0", "buffer", "64" }, 0, "asp op 5 kind 1 id 5" },
		{ { "asp", "get-next", "1", "5", "buffer", "64" }, 0, "asp op 5 kind 1 id 7 selector 0 extra 0 config-length 0" },
		{ { "asp", "get-next", "1", "7", "buffer", "64" }, 1, "No such file or directory" },
		{ { "asp", "get-next", "1", "6", "buffer", "64" }, 1, "No such file or directory" },
		{ { "asp", "delete", "1", "5", "config", "gone" }, 0, "" },
		{ { "asp", "delete", "1", "7" }, 0, "" },
		{ { "asp", "get", "1", "5", "buffer", "8" }, 1, "No such file or directory" },
		{ { "asp", "remove", "1", "5" }, 2, "asp needs an operation" },
	});
}

} // namespace
