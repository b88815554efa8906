// Flow-aggregation objects written with build/tools/rtsock on a running
// build/kernel: each kind made, read back, changed and deleted, the
// refusals a daemon relies on, the ifstate stream's order and delete forms,
// and the subscribers of the topic.
#include <algorithm>
#include <sstream>

#include "sys/netrtsock/aggr/rtsock_aggr_wire.h"
#include "tests/e2e/rts_bridge.h"
#include "tests/e2e/rtsock_tool_test.h"
#include "tools/rtsock/rtsock_cmd.h"

namespace {

using namespace rtsock_tool;

class AggrRtsock : public rtsock_tool_test {
protected:
	std::vector<std::string> aggr_lines(const std::string &out)
	{
		std::vector<std::string> v;
		std::istringstream in(out);
		for (std::string l; std::getline(in, l);)
			if (l.find(" aggr-") != std::string::npos)
				v.push_back(l);
		return v;
	}
};

} // namespace

TEST_F(AggrRtsock, HistogramsAndTheFastFilterLiveInTheirSlots)
{
	run_steps({
		// An absent slot answers with its id alone.
		{ { "aggr", "histogram", "get", "id", "0", "name", "x" }, 0, "get aggr-histogram id 0 param 0 name \"\" buckets \"\" length 44" },
		{ { "aggr", "histogram", "add", "id", "1", "param", "7", "name", "h1", "buckets", "1:2,3:4" }, 0, "" },
		{ { "aggr", "histogram", "add", "id", "1", "name", "h1" }, 1, "File exists" },
		{ { "aggr", "histogram", "add", "id", "2", "name", "h2" }, 1, "Invalid argument" },
		{ { "aggr", "histogram", "add", "id", "0" }, 1, "Invalid argument" },
		{ { "aggr", "histogram", "change", "id", "0", "name", "h0" }, 1, "Invalid argument" },
		{ { "aggr", "histogram", "get-next", "id", "0", "name", "x" }, 0,
		    "get-next aggr-histogram id 1 param 7 name h1 buckets 1:2,3:4 length 64" },
		{ { "aggr", "histogram", "get-next", "id", "1", "name", "x" }, 1, "Invalid argument" },
		{ { "aggr", "histogram", "change", "id", "1", "param", "9", "name", "hh", "buckets", "5:6" }, 0, "" },
		{ { "aggr", "histogram", "get", "id", "1", "name", "x" }, 0, "get aggr-histogram id 1 param 9 name hh buckets 5:6 length 56" },
		{ { "aggr", "histogram", "delete", "id", "1", "name", "x" }, 0, "" },
		{ { "aggr", "histogram", "delete", "id", "1", "name", "x" }, 1, "Invalid argument" },
		{ { "aggr", "fast-filter", "get" }, 1, "Invalid argument" },
		{ { "aggr", "fast-filter", "add", "entries", "1:2:3:4,5:6:7:8" }, 0, "" },
		{ { "aggr", "fast-filter", "add" }, 1, "File exists" },
		{ { "aggr", "fast-filter", "get" }, 0, "get aggr-fast-filter count 2 entries 1:2:3:4,5:6:7:8 length 68" },
		{ { "aggr", "fast-filter", "get-next" }, 1, "Operation not supported" },
		{ { "aggr", "fast-filter", "change", "entries", "9:9:9:9" }, 0, "" },
		{ { "aggr", "fast-filter", "get" }, 0, "get aggr-fast-filter count 1 entries 9:9:9:9 length 52" },
		{ { "aggr", "fast-filter", "delete" }, 0, "" },
		{ { "aggr", "fast-filter", "change" }, 1, "Invalid argument" },
	});
}

TEST_F(AggrRtsock, InstancesFiltersAndCardsTakeTheirIds)
{
	run_steps({
		{ { "aggr", "instance", "add", "id", "5", "name", "i", "flow-spec", "f", "filter", "t" }, 1, "Invalid argument" },
		{ { "aggr", "instance", "add", "name", "i", "flow-spec", "f" }, 1, "Invalid argument" },
		{ { "aggr", "instance", "add-and-get", "name", "inst-a", "flow-spec", "spec-a", "filter", "flt-a", "params",
		      "1:2:3:4", "block", "7:8:9", "bytes", "5,6", "table", "0:1:2:3,63:4:5:6" },
		    0,
		    "add-and-get aggr-instance id 1 name inst-a flow-spec spec-a filter flt-a params 1:2:3:4 block 7:8:9 bytes 5,6 "
		    "table 0:1:2:3,63:4:5:6" },
		{ { "aggr", "instance", "add", "name", "i", "flow-spec", "f", "filter", "t", "bytes", "1,2,3" }, 1,
		    "Invalid argument" },
		{ { "aggr", "instance", "add-and-get", "name", "inst-b", "flow-spec", "s", "filter", "t" }, 0,
		    "add-and-get aggr-instance id 2 name inst-b" },
		{ { "aggr", "instance", "change-and-get", "id", "1", "name", "inst-c", "flow-spec", "s", "filter", "t" }, 0,
		    "change-and-get aggr-instance id 1 name inst-c flow-spec s filter t params 0:0:0:0 block 0:0:0 bytes \"\" table \"\"" },
		{ { "aggr", "instance", "get-next", "id", "1", "name", "x", "flow-spec", "x", "filter", "x" }, 0,
		    "get-next aggr-instance id 2 name inst-b" },
		{ { "aggr", "instance", "delete", "id", "2", "name", "x", "flow-spec", "x", "filter", "x" }, 0, "" },
		{ { "aggr", "instance", "get", "id", "2", "name", "x", "flow-spec", "x", "filter", "x" }, 1, "Invalid argument" },
		{ { "aggr", "filter", "add", "id", "3", "name", "f" }, 1, "Invalid argument" },
		{ { "aggr", "filter", "add", "data", "01" }, 1, "Invalid argument" },
		{ { "aggr", "filter", "add-and-get", "name", "flt-1", "data", "0102030405" }, 0,
		    "add-and-get aggr-filter id 1 name flt-1 data-length 0" },
		{ { "aggr", "filter", "get", "id", "1" }, 0, "get aggr-filter id 1 name flt-1 data-length 0 length 52" },
		{ { "aggr", "filter", "change", "id", "1", "name", "flt-2" }, 0, "" },
		{ { "aggr", "filter", "get-next", "id", "0" }, 0, "get-next aggr-filter id 1 name flt-2" },
		{ { "aggr", "filter", "delete", "id", "1" }, 0, "" },
		{ { "aggr", "filter", "get", "id", "1" }, 1, "Invalid argument" },
		{ { "aggr", "card", "add", "id", "9", "params", "1:2", "name", "sp-0/1/0" }, 0, "" },
		{ { "aggr", "card", "add", "id", "9", "name", "sp-0/1/0" }, 1, "File exists" },
		{ { "aggr", "card", "add", "id", "4" }, 1, "Invalid argument" },
		{ { "aggr", "card", "add", "id", "4", "name", "sp-0/0/0" }, 0, "" },
		{ { "aggr", "card", "get-next", "id", "4" }, 0, "get-next aggr-card id 9 params 1:2 name sp-0/1/0 length 60" },
		{ { "aggr", "card", "change", "id", "9", "params", "3:4", "name", "sp-1/1/0" }, 0, "" },
		{ { "aggr", "card", "get", "id", "9" }, 0, "get aggr-card id 9 params 3:4 name sp-1/1/0" },
		{ { "aggr", "card", "add-and-get", "id", "5", "name", "x" }, 1, "Operation not supported" },
		{ { "aggr", "card", "delete", "id", "9" }, 0, "" },
		{ { "aggr", "card", "get-next", "id", "4" }, 1, "Invalid argument" },
		// Statistics without the instance bit ask no card.
		{ { "aggr", "stats", "get", "instance", "1", "flags", "0" }, 0, "" },
		{ { "aggr", "stats", "get", "instance", "77" }, 1, "Invalid argument" },
		{ { "aggr", "stats", "add", "instance", "1" }, 1, "Operation not supported" },
	});
}

// A request whose lengths reach past its end, or whose header is short, is
// refused without reading beyond it.
TEST_F(AggrRtsock, ShortAndOverlongPartsAreRefused)
{
	std::vector<uint8_t> m = dumped({ "aggr", "card", "add", "id", "1", "name", "card" });
	ASSERT_EQ(m.size(), AGGR_CFG_LEN + 8u);
	std::vector<uint8_t> big = m;
	le32enc(big.data() + AGGR_CFG_NAMELEN, 4096);
	EXPECT_NE(raw(big).err.find("Message too long"), std::string::npos);
	std::vector<uint8_t> shorthdr = m;
	le16enc(shorthdr.data() + 20, AGGR_CFG_LEN - 4);
	EXPECT_NE(raw(shorthdr).err.find("Invalid argument"), std::string::npos);
	std::vector<uint8_t> cut(m.begin(), m.begin() + AGGR_CFG_LEN - 4);
	le32enc(cut.data() + 8, (uint32_t)cut.size());
	EXPECT_NE(raw(cut).err.find("Message too long"), std::string::npos);
	std::vector<uint8_t> h = dumped({ "aggr", "fast-filter", "add" });
	le32enc(h.data() + AGGR_FLFT_COUNT, 33);
	EXPECT_NE(raw(h).err.find("Invalid argument"), std::string::npos);
	EXPECT_EQ(tool({ "aggr", "card", "get", "id", "1" }).status, 1);
}

// A daemon reading the stream hears an instance only after the objects it
// depends on, though they were made after it; deleted objects are no
// longer told.
TEST_F(AggrRtsock, TheStreamTellsDependenciesFirst)
{
	run_steps({
		{ { "aggr", "instance", "add", "name", "inst-a", "flow-spec", "s", "filter", "t" }, 0, "" },
		{ { "aggr", "card", "add", "id", "3", "name", "sp-0/0/0" }, 0, "" },
		{ { "aggr", "histogram", "add", "id", "0", "name", "h0" }, 0, "" },
		{ { "aggr", "fast-filter", "add", "entries", "1:1:1:1" }, 0, "" },
	});
	tool_run m = tool({ "monitor", "--aggr", "--dump" });
	ASSERT_EQ(m.status, 0) << m.err;
	std::vector<std::string> got = aggr_lines(m.out);
	ASSERT_EQ(got.size(), 4u) << m.out;
	EXPECT_EQ(got.back().find("add aggr-instance id 1 name inst-a"), 0u) << m.out;
	// Without --aggr the stream has none of them.
	EXPECT_TRUE(aggr_lines(tool({ "monitor", "--dump" }).out).empty());
	run_steps({
		{ { "aggr", "histogram", "delete", "id", "0", "name", "x" }, 0, "" },
		{ { "aggr", "fast-filter", "delete" }, 0, "" },
		{ { "aggr", "card", "delete", "id", "3" }, 0, "" },
	});
	// A new reader is told only what is left.
	tool_run after = tool({ "monitor", "--aggr", "--dump" });
	ASSERT_EQ(after.status, 0) << after.err;
	got = aggr_lines(after.out);
	ASSERT_EQ(got.size(), 1u) << after.out;
	EXPECT_EQ(got[0].find("add aggr-instance id 1 name inst-a"), 0u) << after.out;
}

// The collector's commit marker waits for the instances a reader has still
// to take, and an instance for the collector's slot-2 parameter set.
TEST_F(AggrRtsock, CollectorMarkerAndInstancesWaitOnEachOther)
{
	run_steps({
		{ { "collector", "params", "add", "2", "marker" }, 0, "" },
		{ { "aggr", "instance", "add", "name", "inst-a", "flow-spec", "s", "filter", "t" }, 0, "" },
		{ { "collector", "params", "add", "2", "text", "export" }, 0, "" },
	});
	tool_run m = tool({ "monitor", "--aggr", "--collector", "--dump" });
	ASSERT_EQ(m.status, 0) << m.err;
	std::vector<std::string> got;
	std::istringstream in(m.out);
	for (std::string l; std::getline(in, l);)
		if (l.find(" aggr-") != std::string::npos || l.find(" collector-params") != std::string::npos)
			got.push_back(l);
	// made in the order marker, instance, parameter set: told in the reverse
	ASSERT_EQ(got.size(), 3u) << m.out;
	EXPECT_NE(got[0].find("collector-params slot 2 marker 0 text export"), std::string::npos) << m.out;
	EXPECT_NE(got[1].find("aggr-instance id 1 name inst-a"), std::string::npos) << m.out;
	EXPECT_NE(got[2].find("collector-params"), std::string::npos) << m.out;
	EXPECT_NE(got[2].find("marker 1"), std::string::npos) << m.out;
	run_steps({
		{ { "collector", "params", "delete", "2", "marker" }, 0, "" },
		{ { "collector", "params", "delete", "2" }, 0, "" },
		{ { "aggr", "instance", "delete", "id", "1", "name", "x", "flow-spec", "x", "filter", "x" }, 0, "" },
	});
}

namespace {

class AggrNotify : public RtsBridgeTest {
protected:
	AggrNotify() : RtsBridgeTest(KERNEL_BIN) {}
	libsyscall::conn readers;
	void SetUp() override
	{
		RtsBridgeTest::SetUp();
		std::string err;
		ASSERT_TRUE(readers.connect(k.sock, err)) << err;
	}
	rtsock_tool::tool_run tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return rtsock_tool::run(args);
	}
	std::vector<std::vector<uint8_t>> drain(libsyscall::conn &on, uint32_t fd)
	{
		std::vector<std::vector<uint8_t>> v;
		for (;;) {
			std::vector<uint8_t> buf(4096);
			libsyscall::result r = on.call(CALL_recvfrom, { libsyscall::arg::value_of(fd), libsyscall::arg::out(buf.data(), 4096),
				libsyscall::arg::value_of(4096), libsyscall::arg::value_of(SYS_MSG_DONTWAIT), libsyscall::arg::value_of(0),
				libsyscall::arg::value_of(0) });
			if (r.error != 0) {
				EXPECT_EQ(r.error, SYS_EAGAIN);
				return v;
			}
			buf.resize(r.rv0);
			v.push_back(buf);
		}
	}
};

} // namespace

// Every kind's add, change and delete reach a subscriber of topic 33 as
// the kind's message; a subscriber of another topic hears
// nothing; a delete is the whole message of the object that went.
TEST_F(AggrNotify, SubscribersHearEveryKind)
{
	uint32_t sub = route_socket(readers), other = route_socket(readers);
	ASSERT_EQ(setflags(readers, sub, 1ull << RTS_TOPIC_AGGR), 0);
	ASSERT_EQ(setflags(readers, other, 1ull << RTS_TOPIC_COS), 0);
	struct step {
		std::vector<std::string> words;
		uint8_t type, op;
		size_t len;
	} steps[] = {
		{ { "aggr", "histogram", "add", "id", "1", "name", "ab", "buckets", "1:2" }, RTS_TYPE_AGGR_HIST, RTM_ADD, AGGR_HIST_LEN + 4 + 8 },
		{ { "aggr", "instance", "add", "name", "i", "flow-spec", "s", "filter", "t" }, RTS_TYPE_AGGR_INST, RTM_ADD, AGGR_INST_LEN + 12 },
		{ { "aggr", "filter", "add", "name", "fff" }, RTS_TYPE_AGGR_FLT, RTM_ADD, AGGR_FLT_LEN + 4 },
		{ { "aggr", "filter", "change", "id", "1", "name", "ffff" }, RTS_TYPE_AGGR_FLT, RTM_CHANGE, AGGR_FLT_LEN + 8 },
		{ { "aggr", "fast-filter", "add", "entries", "1:2:3:4" }, RTS_TYPE_AGGR_FLFT, RTM_ADD, AGGR_FLFT_LEN + 16 },
		{ { "aggr", "card", "add", "id", "2", "name", "c" }, RTS_TYPE_AGGR_CFG, RTM_ADD, AGGR_CFG_LEN + 4 },
		{ { "aggr", "card", "delete", "id", "2" }, RTS_TYPE_AGGR_CFG, RTM_DELETE, AGGR_CFG_LEN + 4 },
		{ { "aggr", "histogram", "delete", "id", "1", "name", "x" }, RTS_TYPE_AGGR_HIST, RTM_DELETE, AGGR_HIST_LEN + 4 + 8 },
	};
	for (const step &s : steps) {
		rtsock_tool::tool_run r = tool(s.words);
		ASSERT_EQ(r.status, 0) << s.words[1] << " " << s.words[2] << ": " << r.err;
		std::vector<std::vector<uint8_t>> got = drain(readers, sub);
		ASSERT_EQ(got.size(), 1u) << s.words[1] << " " << s.words[2];
		EXPECT_EQ(got[0][RTS_PLAIN_TYPE], s.type);
		EXPECT_EQ(got[0][RTS_PLAIN_OP], s.op);
		EXPECT_EQ(got[0].size(), s.len) << s.words[1] << " " << s.words[2];
		EXPECT_EQ(got[0][4], AGGR_VERSION);
		EXPECT_TRUE(drain(readers, other).empty());
	}
}
