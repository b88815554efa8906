// Class-of-service changes told to the routing sockets subscribed to the
// class-of-service topic, on build/kernel: the daemon writes with
// build/tools/rtsock, readers in another process subscribe through the
// bridge; each change reaches every subscriber once, as the message the
// topic's builder makes; a requester's own sockets hear its changes only
// when they asked for them.
#include <string>
#include <utility>
#include <vector>

#include "sys/netcos/cos_wire.h"
#include "tests/e2e/rts_bridge.h"
#include "tests/e2e/rtsock_tool.h"
#include "tools/rtsock/rtsock_cmd.h"
#include "tools/rtsock/rtsock_msg.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

// What a subscriber read of one change: type, op and length.
struct cos_heard {
	uint8_t type, op;
	size_t len;
	bool operator==(const cos_heard &o) const { return type == o.type && op == o.op && len == o.len; }
};

std::ostream &operator<<(std::ostream &os, const cos_heard &h)
{
	return os << "{" << (int)h.type << "," << (int)h.op << "," << h.len << "}";
}

class CosNotify : public RtsBridgeTest {
protected:
	CosNotify() : RtsBridgeTest(KERNEL_BIN) {}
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
	std::vector<cos_heard> drain(libsyscall::conn &on, uint32_t fd)
	{
		std::vector<cos_heard> v;
		for (;;) {
			std::vector<uint8_t> buf(4096);
			libsyscall::result r = on.call(CALL_recvfrom, { arg::value_of(fd), arg::out(buf.data(), 4096),
				arg::value_of(4096), arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0) });
			if (r.error != 0) {
				EXPECT_EQ(r.error, SYS_EAGAIN);
				return v;
			}
			buf.resize(r.rv0);
			if (buf.size() <= RTS_PLAIN_OP) {
				ADD_FAILURE() << "short message " << buf.size();
				return v;
			}
			v.push_back({ buf[RTS_PLAIN_TYPE], buf[RTS_PLAIN_OP], buf.size() });
			last = buf;
		}
	}
	std::vector<uint8_t> last;   // the last message drain read
};

} // namespace

// Nine readers subscribe (the topic's reporter is installed once for all
// of them) and each hears every topic's add, change and delete once; a
// reader of another topic hears none; once the readers leave, a change
// reaches no one and a new reader hears only what follows.
TEST_F(CosNotify, EverySubscriberHearsEachChangeOnce)
{
	ASSERT_EQ(tool({ "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up", "queues", "4" }).status, 0);
	ASSERT_EQ(tool({ "unit", "add", "ge-0/0/0", "0" }).status, 0);
	rtsock_tool::tool_run g = tool({ "unit", "get", "ge-0/0/0", "0" });
	const std::string ifl = rtsock_tool::word_after(g.out, "index");
	rtsock_tool::tool_run d = tool({ "device", "get", "ge-0/0/0" });
	const std::string ifd = rtsock_tool::word_after(d.out, "index");
	ASSERT_FALSE(ifl.empty() || ifd.empty()) << g.out << d.out;

	std::vector<uint32_t> subs;
	for (int i = 0; i < 9; i++) {
		subs.push_back(route_socket(readers));
		ASSERT_EQ(setflags(readers, subs.back(), 1ull << RTS_TOPIC_COS), 0) << i;
	}
	uint32_t others = route_socket(readers);
	ASSERT_EQ(setflags(readers, others, 1ull << RTS_TOPIC_DDOS), 0);

	const std::string queues = "0:1000:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:1";
	struct step {
		std::vector<std::string> words;
		std::vector<cos_heard> heard;
	} steps[] = {
		{ { "cos", "global", "add", "entries", "1:2:3" }, { { RTS_TYPE_COS_GLOBAL, RTM_ADD, COS_GLOBAL_LEN + COS_GLOBAL_BLOCK_HDR + sizeof(cos_fcq_entry) } } },
		{ { "cos", "fabric", "add", "entries", "10:1,11:2" }, { { RTS_TYPE_COS_FABRIC, RTM_ADD, COS_FAB_LEN + 2 * sizeof(cos_fab_entry) } } },
		// A table and a unit's binding in one message: one report.
		{ { "cos", "classifier", "add", "unit", ifl, "table", "7", "type", "1", "value", "3", "entries", "1:2:3" },
		    { { RTS_TYPE_COS_CLASS, RTM_ADD, COS_CLASS_LEN + sizeof(cos_class_entry) } } },
		{ { "cos", "fragmap", "add", "unit", ifl, "table", "4", "entries", "1:2:3:4:5" },
		    { { RTS_TYPE_COS_FRAGMAP, RTM_ADD, COS_FRAG_LEN + sizeof(cos_fragmap_entry) } } },
		{ { "cos", "red", "add", "profile", "5", "entries", "10:20,30:40,50:60" },
		    { { RTS_TYPE_COS_RED, RTM_ADD, COS_RED_LEN + 8 } } },
		{ { "cos", "red", "change", "profile", "5", "entries", "7:8" }, { { RTS_TYPE_COS_RED, RTM_CHANGE, COS_RED_LEN + 4 } } },
		{ { "cos", "rewrite", "add", "unit", ifl, "table", "4", "type", "2", "protocol", "0", "entries", "1:2:3" },
		    { { RTS_TYPE_COS_REWRT, RTM_ADD, COS_RWR_LEN + 12 } } },
		{ { "cos", "policy", "add", "policy", "1", "ifd", ifd, "type", "1", "queues", queues },
		    { { RTS_TYPE_COS_POLICY, RTM_ADD, COS_POL_LEN + sizeof(cos_policy_qmsg) } } },
		{ { "cos", "policer", "add", "unit", ifl, "bandwidth", "100", "burst", "10" },
		    { { RTS_TYPE_COS_POLICER, RTM_ADD, COS_RATE_LEN } } },
		{ { "cos", "shaper", "add", "unit", ifl, "bandwidth", "9000", "burst", "90" },
		    { { RTS_TYPE_COS_SHAPER, RTM_ADD, COS_RATE_LEN } } },
		{ { "cos", "shaper", "delete", "unit", ifl }, { { RTS_TYPE_COS_SHAPER, RTM_DELETE, COS_RATE_LEN } } },
		{ { "cos", "global", "delete" }, { { RTS_TYPE_COS_GLOBAL, RTM_DELETE, 0 } } },
	};
	for (const step &s : steps) {
		rtsock_tool::tool_run r = tool(s.words);
		ASSERT_EQ(r.status, 0) << s.words[1] << " " << s.words[2] << ": " << r.err;
		for (uint32_t fd : subs) {
			std::vector<cos_heard> got = drain(readers, fd);
			std::vector<cos_heard> want = s.heard;
			// The global delete carries the saved key, its length the builder's.
			if (!got.empty() && !want.empty() && want[0].len == 0)
				want[0].len = got[0].len;
			EXPECT_EQ(got, want) << s.words[1] << " " << s.words[2] << " on " << fd;
		}
		EXPECT_TRUE(drain(readers, others).empty()) << s.words[1];
	}
	// The clear-all tells every delete in its order, the unit's bindings
	// first, the info message with its value last.
	ASSERT_EQ(tool({ "cos", "info", "delete", "value", "9" }).status, 0);
	const std::vector<std::pair<int, int>> cleared = { { RTS_TYPE_COS_CLASS, RTM_DELETE },
		{ RTS_TYPE_COS_REWRT, RTM_DELETE }, { RTS_TYPE_COS_POLICER, RTM_DELETE }, { RTS_TYPE_COS_FRAGMAP, RTM_DELETE },
		{ RTS_TYPE_COS_FABRIC, RTM_DELETE }, { RTS_TYPE_COS_CLASS, RTM_DELETE }, { RTS_TYPE_COS_POLICY, RTM_DELETE },
		{ RTS_TYPE_COS_RED, RTM_DELETE }, { RTS_TYPE_COS_REWRT, RTM_DELETE }, { RTS_TYPE_COS_FRAGMAP, RTM_DELETE },
		{ RTS_TYPE_COS_INFO, RTM_DELETE } };
	for (uint32_t fd : subs) {
		std::vector<std::pair<int, int>> got;
		for (const cos_heard &h : drain(readers, fd))
			got.emplace_back(h.type, h.op);
		EXPECT_EQ(got, cleared) << "on " << fd;
		ASSERT_EQ(last.size(), (size_t)COS_INFO_LEN);
		EXPECT_EQ(le32dec(last.data() + COS_INFO_VALUE), 9u);
	}
}

// A change this process writes reaches its own subscribed socket only when
// that socket asked for its own changes (all of them, or of the type);
// another process's reader hears it in any case. When every reader has
// left and a new one subscribes, the reporter is installed again, once.
TEST_F(CosNotify, OwnChangesOnlyWhenAskedAndTheReporterGoesWithTheLastReader)
{
	ASSERT_EQ(tool({ "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" }).status, 0);
	ASSERT_EQ(tool({ "unit", "add", "ge-0/0/0", "0" }).status, 0);
	const std::string ifl = rtsock_tool::word_after(tool({ "unit", "get", "ge-0/0/0", "0" }).out, "index");
	ASSERT_FALSE(ifl.empty());

	uint32_t theirs = route_socket(readers);
	ASSERT_EQ(setflags(readers, theirs, 1ull << RTS_TOPIC_COS), 0);
	uint32_t mine = route_socket(), mine_all = route_socket(), mine_type = route_socket(), writer = route_socket();
	ASSERT_EQ(setflags(mine, 1ull << RTS_TOPIC_COS), 0);
	ASSERT_EQ(setflags(mine_all, 1ull << RTS_TOPIC_COS | RTCB_FLAG_OWN_ALL), 0);
	uint8_t own[8] = {};
	le64enc(own, 1ull << RTS_TYPE_COS_SHAPER);
	ASSERT_EQ(setflags(mine_type, 1ull << RTS_TOPIC_COS), 0);
	ASSERT_EQ(setopt(mine_type, ROUTE_OWN_TYPES, own, 8), 0);

	auto write_cos = [&](const std::vector<std::string> &words) {
		std::vector<uint8_t> msg;
		std::string err;
		EXPECT_TRUE(rts_parse_cos(words, msg, err)) << err;
		return c.call(CALL_write, { arg::value_of(writer), arg::in(msg.data(), (uint32_t)msg.size()),
			arg::value_of((uint32_t)msg.size()) }).error;
	};
	const cos_heard shaper_add = { RTS_TYPE_COS_SHAPER, RTM_ADD, COS_RATE_LEN };
	const cos_heard policer_add = { RTS_TYPE_COS_POLICER, RTM_ADD, COS_RATE_LEN };
	ASSERT_EQ(write_cos({ "cos", "shaper", "add", "unit", ifl, "bandwidth", "9000", "burst", "90" }), 0);
	EXPECT_EQ(drain(readers, theirs), std::vector<cos_heard>{ shaper_add });
	EXPECT_EQ(le32dec(last.data() + COS_RATE_BANDWIDTH), 9000u);
	EXPECT_TRUE(drain(c, mine).empty());
	EXPECT_EQ(drain(c, mine_all), std::vector<cos_heard>{ shaper_add });
	EXPECT_EQ(drain(c, mine_type), std::vector<cos_heard>{ shaper_add });
	// The type bit names the shaper only.
	ASSERT_EQ(write_cos({ "cos", "policer", "add", "unit", ifl, "bandwidth", "100", "burst", "10" }), 0);
	EXPECT_EQ(drain(readers, theirs), std::vector<cos_heard>{ policer_add });
	EXPECT_TRUE(drain(c, mine).empty());
	EXPECT_EQ(drain(c, mine_all), std::vector<cos_heard>{ policer_add });
	EXPECT_TRUE(drain(c, mine_type).empty());

	// Every reader leaves: a change reaches no one.
	for (uint32_t fd : { mine, mine_all, mine_type })
		ASSERT_EQ(c.call(CALL_close, { arg::value_of(fd) }).error, 0);
	ASSERT_EQ(readers.call(CALL_close, { arg::value_of(theirs) }).error, 0);
	ASSERT_EQ(tool({ "cos", "shaper", "delete", "unit", ifl }).status, 0);
	uint32_t again = route_socket(readers);
	ASSERT_EQ(setflags(readers, again, 1ull << RTS_TOPIC_COS), 0);
	EXPECT_TRUE(drain(readers, again).empty());
	ASSERT_EQ(tool({ "cos", "policer", "delete", "unit", ifl }).status, 0);
	EXPECT_EQ(drain(readers, again), (std::vector<cos_heard>{ { RTS_TYPE_COS_POLICER, RTM_DELETE, COS_RATE_LEN } }));
}
