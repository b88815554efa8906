// Interface cards against build/kernel: fesim in its card mode connects
// over TCP from Linux in a namespace (inet_netns.h) to the listener of the
// first internal routing interface, which listens in route table 1 on port
// 6234; the card identifies itself, is resynchronised and gets its class's
// updates, commit proposals coming as PIC commit messages it acknowledges.
#include <gtest/gtest.h>

#include "sys/netcos/cos_pfe_wire.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/inet_netns.h"

namespace pic_netns_test {

using namespace inet_netns;

struct card {
	fesime2e::fesim_proc fe;
	void start(const inet_peer &p, const std::vector<std::string> &extra)
	{
		std::vector<std::string> args = {"--pic", "192.0.2.1", "--type", "5", "--index", "1", "--class", "2"};
		args.insert(args.end(), extra.begin(), extra.end());
		fe.start(args, p.tmp.path, {"ip", "netns", "exec", p.ns});
	}
	bool online()
	{
		return wait_until(30000, [&] { return fe.state().find("peer_state: Online") != std::string::npos; });
	}
};

// The records of one kind ("21/13") in a dump.
int records_of(const std::string &dump, const std::string &kind)
{
	int n = 0;
	for (size_t at = dump.find(" " + kind + " "); at != std::string::npos; at = dump.find(" " + kind + " ", at + 1))
		n++;
	return n;
}

} // namespace pic_netns_test
using namespace pic_netns_test;

#define PIC_PEER_UP(p)                                                                       \
	inet_peer p;                                                                         \
	if (!p.ns_ok)                                                                        \
		GTEST_SKIP() << "no network namespace here";                               \
	ASSERT_TRUE(p.c.connected()) << slurp(p.console);                                    \
	ASSERT_EQ(p.rtsock("family add me0 0 inet table 1"), 0) << slurp(p.console);         \
	ASSERT_EQ(p.rtsock("address add me0 0 inet 192.0.2.1/24"), 0);                       \
	ASSERT_EQ(p.exec("ip link set k4tap up"), 0);                                        \
	ASSERT_EQ(p.exec("ip addr add 192.0.2.2/24 dev k4tap"), 0)

TEST(PicNetns, CardIdentifiesResyncsAndAcknowledgesCommitMessages)
{
	PIC_PEER_UP(p);
	card c;
	c.start(p, {"--reconnect"});
	ASSERT_TRUE(c.online()) << slurp(c.fe.log) << slurp(p.console);
	EXPECT_EQ(c.fe.counter("resync_acks"), 1);
	// A change makes a commit proposal the card is asked to acknowledge.
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 192.0.2.2 table 1"), 0);
	std::string st;
	ASSERT_TRUE(wait_until(30000, [&] {
		st = c.fe.state();
		return records_of(st, "21/13") >= 1 && c.fe.counter("acks_sent") >= 1 &&
		    c.fe.counter("acks_sent") == c.fe.counter("ack_requests");
	})) << st;
	// The dump names the message and the proposal it answers, its handle
	// twice.
	const auto commits = fesime2e::lines_with(st, {"control 21/13 \"PIC commit\" len 24 handle="});
	ASSERT_FALSE(commits.empty()) << st;
	const std::string &l = commits.front();
	const size_t h = l.find("handle="), h64 = l.find("handle64=");
	ASSERT_TRUE(h != std::string::npos && h64 != std::string::npos) << l;
	EXPECT_EQ(l.substr(h + 7, l.find(' ', h) - h - 7), l.substr(h64 + 9, l.find_first_of(" \n", h64) - h64 - 9)) << l;
	EXPECT_EQ(records_of(st, "10/10"), 1) << "one resynchronisation answer";
	EXPECT_GE(records_of(st, "9/1"), 1) << st;
	// The card's peer type has no interface hook: no interface messages.
	EXPECT_EQ(st.find(" 3/"), std::string::npos) << st;
	EXPECT_EQ(c.fe.counter("frames_refused"), 0);
	// Dropped and back: a fresh connection, identified and online again.
	kill(c.fe.pid, SIGHUP);
	ASSERT_TRUE(wait_until(30000, [&] { return c.fe.counter("opens") >= 2; })) << slurp(c.fe.log);
	ASSERT_TRUE(c.online()) << slurp(c.fe.log) << slurp(p.console);
}

// Relaying is off: nothing listens on the relay port, and the listener is
// in table 1, so a family in table 0 reaches no listener.
TEST(PicNetns, OnlyThePortAndTableOfTheListener)
{
	PIC_PEER_UP(p);
	card c;
	c.start(p, {"--port", "6235", "--reconnect"});
	ASSERT_TRUE(wait_until(30000, [&] { return c.fe.counter("connects") >= 2; })) << slurp(c.fe.log);
	EXPECT_EQ(c.fe.counter("opens"), 0) << slurp(c.fe.log);
	c.fe.stop();
	ASSERT_EQ(p.rtsock("address delete me0 0 inet 192.0.2.1/24"), 0);
	ASSERT_EQ(p.rtsock("family delete me0 0 inet"), 0);
	ASSERT_EQ(p.rtsock("family add me0 0 inet"), 0);
	ASSERT_EQ(p.rtsock("address add me0 0 inet 192.0.2.1/24"), 0);
	card d;
	d.start(p, {"--reconnect"});
	ASSERT_TRUE(wait_until(30000, [&] { return d.fe.counter("connects") >= 2; })) << slurp(d.fe.log);
	EXPECT_EQ(d.fe.counter("opens"), 0) << slurp(d.fe.log);
}

// A card whose stream stops making frames (a head of another type) has its
// connection closed: nothing after it can be framed.
TEST(PicNetns, UnframableStreamClosesTheConnection)
{
	PIC_PEER_UP(p);
	std::string rec = p.tmp.path + "/card.records";
	{
		card c;
		c.start(p, {"--record", rec});
		ASSERT_TRUE(c.online()) << slurp(c.fe.log);
		c.fe.stop();
	}
	// After its identification, a frame head of another type.
	std::string out = p.peer_script("pic_peer.py", "replay 192.0.2.1 6234 " + rec + " 99990000000800000000000000000000");
	EXPECT_EQ(out, "closed") << slurp(p.console);
	// The listener still takes cards.
	card d;
	d.start(p, {});
	EXPECT_TRUE(d.online()) << slurp(d.fe.log);
}

// A card's own connection (index 1: FPC 0, PIC 1) ends when the card is
// deleted; the card made again takes the connection that comes back.
TEST(PicNetns, DeletedCardClosesTheConnectionServingIt)
{
	PIC_PEER_UP(p);
	ASSERT_EQ(p.rtsock("card add index 1 type 600"), 0) << slurp(p.console);
	card c;
	c.start(p, {"--reconnect", "--serves-card"});
	ASSERT_TRUE(c.online()) << slurp(c.fe.log) << slurp(p.console);
	EXPECT_EQ(c.fe.counter("losses"), 0);
	ASSERT_EQ(p.rtsock("card delete index 1"), 0);
	ASSERT_TRUE(wait_until(30000, [&] { return c.fe.counter("losses") >= 1; })) << slurp(c.fe.log) << slurp(p.console);
	// Back online, with no card to serve; then gone.
	ASSERT_TRUE(wait_until(30000, [&] { return c.fe.counter("opens") >= 2; })) << slurp(c.fe.log);
	ASSERT_TRUE(c.online()) << slurp(c.fe.log);
	c.fe.stop();
	// The card made again learns of the connection that next identifies
	// itself as serving it, and its delete ends that one too.
	ASSERT_EQ(p.rtsock("card add index 1 type 600"), 0);
	card d;
	d.start(p, {"--reconnect", "--serves-card"});
	ASSERT_TRUE(d.online()) << slurp(d.fe.log) << slurp(p.console);
	ASSERT_EQ(p.rtsock("card delete index 1"), 0);
	ASSERT_TRUE(wait_until(30000, [&] { return d.fe.counter("losses") >= 1; })) << slurp(d.fe.log) << slurp(p.console);
}

// A card whose connection does not serve it leaves that connection up when
// it is deleted.
TEST(PicNetns, DeletedCardLeavesOtherConnectionsUp)
{
	PIC_PEER_UP(p);
	ASSERT_EQ(p.rtsock("card add index 1 type 600"), 0) << slurp(p.console);
	card c;
	c.start(p, {"--reconnect"});
	ASSERT_TRUE(c.online()) << slurp(c.fe.log) << slurp(p.console);
	ASSERT_EQ(p.rtsock("card delete index 1"), 0);
	// A change after the delete still reaches the card over the same
	// connection.
	long acks = c.fe.counter("acks_sent");
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 192.0.2.2 table 1"), 0);
	ASSERT_TRUE(wait_until(30000, [&] { return c.fe.counter("acks_sent") > acks; })) << slurp(c.fe.log);
	EXPECT_EQ(c.fe.counter("losses"), 0) << slurp(c.fe.log);
	EXPECT_EQ(c.fe.counter("opens"), 1);
}

// A card (index 13: FPC 3, PIC 1) that takes class-of-service rates only
// for itself gets a shaper on a port of FPC 3 PIC 1 as a 20-byte rate
// binding, and nothing of one on FPC 3 PIC 0.
TEST(PicNetns, CardGetsTheShaperOfAUnitOnItsPic)
{
	PIC_PEER_UP(p);
	card c;
	c.start(p, {"--index", "13", "--cos-by-slot"});
	ASSERT_TRUE(c.online()) << slurp(c.fe.log) << slurp(p.console);
	ASSERT_EQ(p.rtsock("device add ge-3/1/0 lladdr 02:00:00:00:03:10 fpc 3 pic 1"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("device add ge-3/0/0 lladdr 02:00:00:00:03:00 fpc 3 pic 0"), 0);
	ASSERT_EQ(p.rtsock("unit add ge-3/1/0 0"), 0);
	ASSERT_EQ(p.rtsock("unit add ge-3/0/0 0"), 0);
	long mine = p.unit_index("ge-3/1/0", 0), other = p.unit_index("ge-3/0/0", 0);
	ASSERT_GT(mine, 0);
	ASSERT_GT(other, 0);
	std::string dev = p.rtsock_out("device get ge-3/1/0");
	size_t at = dev.find(" index ");
	ASSERT_NE(at, std::string::npos) << dev;
	long ifd = strtol(dev.c_str() + at + 7, nullptr, 10);
	ASSERT_EQ(p.rtsock("cos shaper add unit " + std::to_string(other) + " bandwidth 500 burst 5"), 0);
	ASSERT_EQ(p.rtsock("cos shaper add unit " + std::to_string(mine) + " bandwidth 9000 burst 90"), 0);
	fesime2e::body want(sizeof(cos_ifl_rate_msg));
	want.u32(offsetof(cos_ifl_rate_msg, ifl_index), (uint32_t)mine);
	want.u32(offsetof(cos_ifl_rate_msg, ifd_index), (uint32_t)ifd);
	want.u32(offsetof(cos_ifl_rate_msg, bandwidth), 9000);
	want.u32(offsetof(cos_ifl_rate_msg, burst), 90);
	std::vector<std::string> got;
	ASSERT_TRUE(wait_until(30000, [&] {
		return !(got = fesime2e::lines_with(c.fe.state(), {"\"SHAPER TO IFL\""})).empty();
	})) << c.fe.state();
	ASSERT_EQ(got.size(), 1u) << c.fe.state();
	EXPECT_EQ(fesime2e::hex_field(got[0]), want.hex()) << got[0];
}
