// Flow-aggregation objects relayed to a services card: fesim in its card
// mode connects from Linux in a namespace (inet_netns.h) to build/kernel's
// card listener; what the daemon writes with the rtsock tool reaches the
// card as type-28 messages whose bodies are the objects' stored bytes in
// network order, and deletes as the zeroed body with the id and the name.
#include <gtest/gtest.h>

#include "sys/netpfe/feat/aggr_pfe_wire.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/inet_netns.h"

namespace aggr_pic_test {

using namespace inet_netns;

// Runs the simulated card as a child process. start only launches it, so a test waits on online
// before writing objects. Declared after the inet_peer, it is destroyed first, while the namespace
// it runs in is still there.
struct card {
	fesime2e::fesim_proc fe;
	void start(const inet_peer &p)
	{
		fe.start({"--pic", "192.0.2.1", "--type", "5", "--index", "1", "--class", "2", "--reconnect"}, p.tmp.path,
		    {"ip", "netns", "exec", p.ns});
	}
	bool online()
	{
		return wait_until(30000, [&] { return fe.state().find("peer_state: Online") != std::string::npos; });
	}
};

} // namespace aggr_pic_test
using namespace aggr_pic_test;

TEST(AggrPicNetns, ObjectsReachTheCardByteForByte)
{
	inet_peer p;
	if (!p.ns_ok)
		GTEST_SKIP() << "no network namespace here";
	ASSERT_TRUE(p.c.connected()) << slurp(p.console);
	ASSERT_EQ(p.rtsock("family add me0 0 inet table 1"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("address add me0 0 inet 192.0.2.1/24"), 0);
	ASSERT_EQ(p.exec("ip link set k4tap up"), 0);
	ASSERT_EQ(p.exec("ip addr add 192.0.2.2/24 dev k4tap"), 0);
	card c;
	c.start(p);
	ASSERT_TRUE(c.online()) << slurp(c.fe.log) << slurp(p.console);
	struct step {
		std::string words, kind;
		std::vector<uint8_t> body;
	};
	std::vector<step> steps;
	// Writes the most significant byte first whatever the host's order: 7 becomes 00 00 00 07.
	// Nothing checks the offset, so off + 3 must lie inside the body.
	auto be32 = [](std::vector<uint8_t> &b, size_t off, uint32_t v) {
		b[off] = (uint8_t)(v >> 24), b[off + 1] = (uint8_t)(v >> 16), b[off + 2] = (uint8_t)(v >> 8), b[off + 3] = (uint8_t)v;
	};
	// Copies no terminator; the zeroed vector supplies it and the padding after it.
	auto name = [](std::vector<uint8_t> &b, size_t off, const char *n) { memcpy(b.data() + off, n, strlen(n)); };
	{
		// The body starts as all zeros and is compared whole, so every byte not set below is
		// expected to arrive as zero.
		std::vector<uint8_t> b(272);
		be32(b, 0, 1), be32(b, AGGR_PFE_CFG_ID, 3), be32(b, 8, 7), be32(b, 12, 8), name(b, AGGR_PFE_CFG_NAME, "sp-0/0/0");
		steps.push_back({ "aggr card add id 3 params 7:8 name sp-0/0/0", "28/5", b });
		std::vector<uint8_t> d(272);
		// In these bodies the first word is 1 for an add and 3 for a delete. The params 7 and 8
		// must be gone here.
		be32(d, 0, 3), be32(d, AGGR_PFE_CFG_ID, 3), name(d, AGGR_PFE_CFG_NAME, "sp-0/0/0");
		steps.push_back({ "aggr card delete id 3", "28/5", d });
	}
	{
		// Each bucket's two words converted one by one.
		std::vector<uint8_t> b(2320);
		be32(b, 0, 1), be32(b, AGGR_PFE_HIST_ID, 1), be32(b, 8, 9), be32(b, 12, 2), name(b, AGGR_PFE_HIST_NAME, "h1");
		be32(b, AGGR_PFE_HIST_BUCKETS, 1), be32(b, AGGR_PFE_HIST_BUCKETS + 4, 2), be32(b, AGGR_PFE_HIST_BUCKETS + 8, 3);
		be32(b, AGGR_PFE_HIST_BUCKETS + 12, 4);
		steps.push_back({ "aggr histogram add id 1 param 9 name h1 buckets 1:2,3:4", "28/1", b });
		std::vector<uint8_t> d(2320);
		// The command says name x but the body must carry h1: the name comes from the stored
		// object, not from the delete request.
		be32(d, 0, 3), be32(d, AGGR_PFE_HIST_ID, 1), name(d, AGGR_PFE_HIST_NAME, "h1");
		steps.push_back({ "aggr histogram delete id 1 name x", "28/1", d });
	}
	{
		std::vector<uint8_t> b(520);
		be32(b, 0, 1), be32(b, 4, 1);
		for (uint32_t k = 0; k < 4; k++)
			be32(b, 8 + 4 * k, 5 + k);
		steps.push_back({ "aggr fast-filter add entries 5:6:7:8", "28/4", b });
	}
	{
		std::vector<uint8_t> b(268);
		// The command gives no id; the first filter is expected to get 1.
		be32(b, 0, 1), be32(b, AGGR_PFE_FLT_ID, 1), name(b, AGGR_PFE_FLT_NAME, "flt");
		steps.push_back({ "aggr filter add name flt data 0102", "28/3", b });
	}
	{
		// The bytes as stored: names, the widened byte list, the 16-bit
		// and 8-bit words, the table and block.
		std::vector<uint8_t> b(1388);
		be32(b, 0, 1), be32(b, 4, 2), be32(b, AGGR_PFE_INST_ID, 1);
		// params 1:2:3:4 become two 16-bit words, 00 01 and 00 02, then the single bytes 3 and 4.
		b[16] = 0, b[17] = 1, b[18] = 0, b[19] = 2, b[20] = 3, b[21] = 4;
		be32(b, 24, 5), be32(b, 28, 6);
		name(b, AGGR_PFE_INST_NAME, "inst"), name(b, 288, "spec"), name(b, 544, "flt");
		// The values of table 1:10:11:12 start 12 bytes in, one row of three 32-bit words, so the
		// row before them stays zero.
		be32(b, AGGR_PFE_INST_TABLE + 12, 10), be32(b, AGGR_PFE_INST_TABLE + 16, 11), be32(b, AGGR_PFE_INST_TABLE + 20, 12);
		be32(b, AGGR_PFE_INST_TAIL, 7), be32(b, AGGR_PFE_INST_TAIL + 4, 8), be32(b, AGGR_PFE_INST_TAIL + 8, 9);
		steps.push_back({ "aggr instance add name inst flow-spec spec filter flt params 1:2:3:4 bytes 5,6 block 7:8:9 "
				  "table 1:10:11:12",
		    "28/2", b });
		std::vector<uint8_t> d(1388);
		be32(d, 0, 3), be32(d, AGGR_PFE_INST_ID, 1), name(d, AGGR_PFE_INST_NAME, "inst");
		steps.push_back({ "aggr instance delete id 1 name x flow-spec x filter x", "28/2", d });
	}
	auto hex = [](const std::vector<uint8_t> &b) {
		static const char *d = "0123456789abcdef";
		std::string s;
		for (uint8_t x : b)
			s += d[x >> 4], s += d[x & 15];
		return s;
	};
	size_t seen = 0;
	// Order matters: each delete follows its add, and the instance names the filter added before
	// it.
	for (const step &s : steps) {
		ASSERT_EQ(p.rtsock(s.words), 0) << s.words;
		// The leading space keeps a kind such as 28/1 from matching inside a longer number.
		const std::string want = " " + s.kind + " len " + std::to_string(s.body.size()) + " hex=" + hex(s.body);
		std::string st;
		EXPECT_TRUE(wait_until(30000, [&] {
			st = c.fe.state();
			return st.find(want) != std::string::npos;
		})) << s.words << "\n" << want << "\n" << st.substr(st.find(" 28/") == std::string::npos ? 0 : st.find(" 28/"), 3000);
		seen++;
	}
	EXPECT_EQ(seen, steps.size());
	EXPECT_EQ(c.fe.counter("frames_refused"), 0);
}
