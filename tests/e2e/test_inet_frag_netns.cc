// Reassembly and fragmentation against Linux, build/kernel on TAP "k4tap"
// in a namespace of the test's own (192.0.2.1 the kernel, 192.0.2.2
// Linux): Linux's fragmented pings are put together and answered, the
// kernel's own answers are cut at the 1500-byte MTU as Linux and tshark
// expect, and fragment series from a raw socket (overlaps, duplicates,
// pieces missing, too many pieces, too long, floods) are kept, answered or
// dropped under their counters while the records stay within their limit.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "tests/e2e/inet_netns.h"

namespace {

using namespace inet_netns;

std::string frag_peer(const inet_peer &p, const std::string &args) { return p.peer_script("frag_peer.py", args); }

int int_sysctl(inet_peer &p, const char *name)
{
	int v = -12345;
	EXPECT_EQ(tnpe2e::get(p.c, name, v), 0) << name;
	return v;
}

// The counters and the record count are two reads: the slow timer may
// trim a record between them, so the counters are read again until the
// count is the same on both sides of them; the count in *held.
ipstat_t stats_and_records(inet_peer &p, int *held)
{
	*held = int_sysctl(p, "net.inet.ip.fragpackets");
	ipstat_t s = p.stats<ipstat_t>("net.inet.ip.stats");
	for (int i = 0; i < 20; i++) {
		int after = int_sysctl(p, "net.inet.ip.fragpackets");
		bool same = after == *held;
		*held = after;
		if (same)
			break;
		s = p.stats<ipstat_t>("net.inet.ip.stats");
	}
	return s;
}

// Waits until word w has moved by at least d from before; the words then.
ipstat_t wait_word(inet_peer &p, const ipstat_t &before, int w, uint32_t d)
{
	ipstat_t now = p.stats<ipstat_t>("net.inet.ip.stats");
	for (int i = 0; i < 300 && now.c[w] - before.c[w] < d; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		now = p.stats<ipstat_t>("net.inet.ip.stats");
	}
	return now;
}

struct ip_frame {
	unsigned id, len, off, mf;
};

// Linux's pings of 4000 and 8000 bytes arrive in pieces and are answered;
// a 3972-byte ping makes the kernel answer with a 4000-byte datagram, which
// leaves in three fragments of 1500, 1500 and 1040 bytes at offsets 0, 185
// and 370 that tshark decodes without complaint.
TEST(InetFragNetns, LinuxPingsReassembledAndAnswersFragmented)
{
	INET_PEER_UP(p);
	if (!have("ping"))
		GTEST_SKIP() << "no ping";
	auto before = p.stats<ipstat_t>("net.inet.ip.stats");
	EXPECT_EQ(p.exec("ping -c 2 -W 3 -s 4000 192.0.2.1"), 0) << slurp(p.console);
	EXPECT_EQ(p.exec("ping -c 1 -W 3 -s 8000 192.0.2.1"), 0) << slurp(p.console);
	auto after = p.stats<ipstat_t>("net.inet.ip.stats");
	EXPECT_EQ(after.c[IPS_REASSEMBLED] - before.c[IPS_REASSEMBLED], 3u);
	EXPECT_EQ(after.c[IPS_FRAGMENTS] - before.c[IPS_FRAGMENTS], 3u * 2 + 6);
	EXPECT_EQ(after.c[IPS_FRAGDROPPED], before.c[IPS_FRAGDROPPED]);
	EXPECT_EQ(after.c[IPS_FRAGMENTED] - before.c[IPS_FRAGMENTED], 3u);
	EXPECT_EQ(after.c[IPS_OFRAGMENTS] - before.c[IPS_OFRAGMENTS], 3u * 2 + 6);
	EXPECT_EQ(int_sysctl(p, "net.inet.ip.fragpackets"), 0);

	// Linux asks for the kernel's address again, so the capture holds the
	// kernel's ARP reply too.
	EXPECT_EQ(p.exec("ip neigh flush dev k4tap"), 0);
	std::string cap = p.tmp.path + "/frag.pcap";
	std::istringstream out(frag_peer(p, "pingcap k4tap " + cap + " 3972"));
	std::string word;
	std::vector<ip_frame> frames;
	int rc = -1;
	while (out >> word) {
		if (word == "ping") {
			out >> rc;
		} else if (word == "ip") {
			ip_frame f;
			out >> f.id >> f.len >> f.off >> f.mf;
			frames.push_back(f);
		}
	}
	EXPECT_EQ(rc, 0) << slurp(p.console);
	ASSERT_EQ(frames.size(), 3u);
	const ip_frame want[3] = { { 0, 1500, 0, 1 }, { 0, 1500, 185, 1 }, { 0, 1040, 370, 0 } };
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(frames[i].id, frames[0].id) << i;
		EXPECT_EQ(frames[i].len, want[i].len) << i;
		EXPECT_EQ(frames[i].off, want[i].off) << i;
		EXPECT_EQ(frames[i].mf, want[i].mf) << i;
	}
	if (!have("tshark"))
		return;
	// Every frame decodes (ARP, the request, the three pieces of the answer)
	// and no header checksum or field draws a warning.
	std::string tsh = "tshark -o ip.defragment:TRUE -o ip.check_checksum:TRUE -n -r " + cap;
	EXPECT_EQ(run_out(tsh + " -Y '_ws.malformed || _ws.expert.severity >= 6291456'"), "");
	// The kernel's frames: its ARP reply, then the pieces of the answer, put
	// together at the last one and matched to the request (tshark gives
	// offsets in bytes or in units of 8, by version).
	std::istringstream kf(run_out(tsh + " -Y 'arp.src.proto_ipv4 == 192.0.2.1 || ip.src == 192.0.2.1'" +
	    " -T fields -E separator=, -e arp.opcode -e ip.len -e ip.frag_offset -e icmp.type -e icmp.resp_to"));
	std::vector<std::string> lines;
	for (std::string l; std::getline(kf, l);)
		lines.push_back(l);
	ASSERT_EQ(lines.size(), 4u) << slurp(p.console);
	EXPECT_EQ(lines[0], "2,,,,");
	EXPECT_EQ(lines[1], ",1500,0,,");
	EXPECT_TRUE(lines[2] == ",1500,185,," || lines[2] == ",1500,1480,,") << lines[2];
	EXPECT_TRUE(lines[3].rfind(",1040,370,0,", 0) == 0 || lines[3].rfind(",1040,2960,0,", 0) == 0) << lines[3];
	EXPECT_GT(lines[3].size(), std::string(",1040,370,0,").size()) << lines[3];
}

struct series_case {
	const char *name;
	bool answered;
	uint32_t pieces, dropped;
	int held;   // records waiting afterwards
};

// One echo request per case, cut into pieces from a raw socket; whether it
// is answered and how the counters and records move.
void run_series(inet_peer &p, const series_case *cases, size_t n, int seq)
{
	std::string mac = p.arp_kernel_mac("192.0.2.2");
	ASSERT_FALSE(mac.empty());
	for (const series_case *sc = cases; sc < cases + n; sc++) {
		auto b = p.stats<ipstat_t>("net.inet.ip.stats");
		int held0 = int_sysctl(p, "net.inet.ip.fragpackets");
		std::string r = frag_peer(p, "series k4tap " + mac + " " + sc->name + " " + std::to_string(seq++));
		EXPECT_EQ(r, sc->answered ? "reply yes" : "reply no") << sc->name << "\n" << slurp(p.console);
		auto a = wait_word(p, b, IPS_FRAGMENTS, sc->pieces);
		EXPECT_EQ(a.c[IPS_FRAGMENTS] - b.c[IPS_FRAGMENTS], sc->pieces) << sc->name;
		EXPECT_EQ(a.c[IPS_FRAGDROPPED] - b.c[IPS_FRAGDROPPED], sc->dropped) << sc->name;
		EXPECT_EQ(a.c[IPS_REASSEMBLED] - b.c[IPS_REASSEMBLED], sc->answered ? 1u : 0u) << sc->name;
		EXPECT_EQ(a.c[IPS_DELIVERED] - b.c[IPS_DELIVERED], sc->answered ? 1u : 0u) << sc->name;
		EXPECT_EQ(int_sysctl(p, "net.inet.ip.fragpackets") - held0, sc->held) << sc->name;
	}
}

// Whole series are answered whatever their order, overlapping bytes that
// came first win, and a piece already held is dropped once.
TEST(InetFragNetns, WholeSeriesAnswered)
{
	INET_PEER_UP(p);
	const series_case cases[] = {
		{ "inorder", true, 3, 0, 0 },
		{ "reverse", true, 3, 0, 0 },
		{ "duplicate", true, 4, 1, 0 },
		{ "overlap", true, 3, 0, 0 },
		{ "overlap_tail", true, 3, 0, 0 },
	};
	run_series(p, cases, sizeof(cases) / sizeof(cases[0]), 1);
}

// Series with a piece missing, or one refused for its length, wait for it
// without an answer.
TEST(InetFragNetns, IncompleteSeriesWait)
{
	INET_PEER_UP(p);
	const series_case cases[] = {
		{ "first_missing", false, 2, 0, 1 },
		{ "middle_missing", false, 2, 0, 1 },
		{ "last_missing", false, 2, 0, 1 },
		{ "odd_length", false, 2, 1, 1 },
	};
	run_series(p, cases, sizeof(cases) / sizeof(cases[0]), 10);
}

// Seventeen pieces with gaps throw the datagram away with all 17; pieces
// that add up past 65535 bytes are dropped as too long; neither delivers.
TEST(InetFragNetns, TooManyPiecesAndTooLongDropped)
{
	INET_PEER_UP(p);
	std::string mac = p.arp_kernel_mac("192.0.2.2");
	ASSERT_FALSE(mac.empty());
	auto b = p.stats<ipstat_t>("net.inet.ip.stats");
	ASSERT_EQ(frag_peer(p, "spread k4tap " + mac + " 17"), "sent 17");
	auto a = wait_word(p, b, IPS_FRAGMENTS, 17);
	EXPECT_EQ(a.c[IPS_FRAGDROPPED] - b.c[IPS_FRAGDROPPED], 17u);
	EXPECT_EQ(int_sysctl(p, "net.inet.ip.fragpackets"), 0);

	b = a;
	ASSERT_EQ(frag_peer(p, "oversize k4tap " + mac), "sent 65520");
	a = wait_word(p, b, IPS_FRAGMENTS, 45);
	a = wait_word(p, b, IPS_BADLEN, 1);
	EXPECT_EQ(a.c[IPS_FRAGMENTS] - b.c[IPS_FRAGMENTS], 45u);
	EXPECT_EQ(a.c[IPS_BADLEN] - b.c[IPS_BADLEN], 1u);
	EXPECT_EQ(a.c[IPS_REASSEMBLED], b.c[IPS_REASSEMBLED]);
	EXPECT_EQ(a.c[IPS_DELIVERED], b.c[IPS_DELIVERED]);
	EXPECT_EQ(int_sysctl(p, "net.inet.ip.fragpackets"), 0);
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0") << slurp(p.console);
}

// A flood of datagrams that never complete: the records never pass the
// limit (the oldest make room), the kernel keeps answering, and a limit of
// 0 turns reassembly off.
TEST(InetFragNetns, FloodOfUnfinishedDatagramsStaysBounded)
{
	INET_PEER_UP(p);
	std::string mac = p.arp_kernel_mac("192.0.2.2");
	ASSERT_FALSE(mac.empty());
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.maxfragpackets", 50), 0);
	auto b = p.stats<ipstat_t>("net.inet.ip.stats");
	int held0 = int_sysctl(p, "net.inet.ip.fragpackets");
	ASSERT_EQ(frag_peer(p, "flood k4tap " + mac + " 2000"), "sent 2000");
	// A loaded machine may lose frames on the way: what counts is what
	// arrived, once it stops arriving.
	auto a = wait_word(p, b, IPS_FRAGMENTS, 2000);
	for (int i = 0; i < 100; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		auto again = p.stats<ipstat_t>("net.inet.ip.stats");
		bool still = again.c[IPS_FRAGMENTS] == a.c[IPS_FRAGMENTS];
		a = again;
		if (still)
			break;
	}
	int held;
	a = stats_and_records(p, &held);
	uint32_t got = a.c[IPS_FRAGMENTS] - b.c[IPS_FRAGMENTS];
	EXPECT_GE(got, 500u);
	EXPECT_LE(held, 51);
	EXPECT_GE(held, 40);
	// Each piece started a record; every record beyond the limit made room
	// by freeing the oldest, or was trimmed by the slow timer (its piece
	// counted as dropped), or still waits.
	EXPECT_EQ(a.c[IPS_FRAGMAKEROOM] - b.c[IPS_FRAGMAKEROOM] + (a.c[IPS_FRAGDROPPED] - b.c[IPS_FRAGDROPPED]) + (uint32_t)(held - held0),
	    got);
	EXPECT_GE(a.c[IPS_FRAGMAKEROOM] - b.c[IPS_FRAGMAKEROOM], got / 2);
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0") << slurp(p.console);

	// Lowering the limit trims the records on the next slow tick, their
	// pieces counted as dropped.
	b = stats_and_records(p, &held);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.maxfragpackets", 0), 0);
	a = wait_word(p, b, IPS_FRAGDROPPED, (uint32_t)held);
	EXPECT_EQ(a.c[IPS_FRAGDROPPED] - b.c[IPS_FRAGDROPPED], (uint32_t)held);
	EXPECT_EQ(int_sysctl(p, "net.inet.ip.fragpackets"), 0);
	b = a;
	ASSERT_EQ(frag_peer(p, "series k4tap " + mac + " inorder 9"), "reply no");
	a = wait_word(p, b, IPS_FRAGDROPPED, 3);
	EXPECT_EQ(a.c[IPS_FRAGMENTS] - b.c[IPS_FRAGMENTS], 3u);
	EXPECT_EQ(a.c[IPS_FRAGDROPPED] - b.c[IPS_FRAGDROPPED], 3u);
	EXPECT_EQ(a.c[IPS_REASSEMBLED], b.c[IPS_REASSEMBLED]);
}

} // namespace
