// Two RDP endpoints of the simulated forwarding engine over a socketpair:
// the handshake, records both ways, retransmission of lost segments, the
// SYN retry limit, resets; and the segment codec.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

#include "sys/sys/endian.h"
#include "tools/fesim/fesim_rdp.h"

namespace {

using namespace fesim;

TEST(FesimRdp, SegmentCodecRoundTrip)
{
	rdp_seg s;
	s.flags = RDP_SYN | RDP_ACK;
	s.sport = 0x4000;
	s.dport = 0x03fc;
	s.seq = 0xfffffffe;
	s.ack = 7;
	s.max_out = 16;
	s.segsize = 1500;
	s.options = 3;
	std::vector<uint8_t> b = rdp_encode(s, nullptr, 0);
	ASSERT_EQ(b.size(), RDP_SYN_HDR);
	EXPECT_EQ(b[0], 0xc2);
	EXPECT_EQ(b[1], 12);
	rdp_seg d;
	ASSERT_TRUE(rdp_decode(b.data(), b.size(), d));
	EXPECT_EQ(d.flags, RDP_SYN | RDP_ACK);
	EXPECT_EQ(d.sport, 0x4000);
	EXPECT_EQ(d.dport, 0x03fc);
	EXPECT_EQ(d.seq, 0xfffffffeu);
	EXPECT_EQ(d.max_out, 16);
	EXPECT_EQ(d.segsize, 1500);
	EXPECT_EQ(d.options, 3);

	uint8_t data[5] = {1, 2, 3, 4, 5};
	rdp_seg a;
	a.flags = RDP_ACK;
	b = rdp_encode(a, data, 5);
	ASSERT_EQ(b.size(), RDP_HDR + 5);
	EXPECT_EQ(b[0], 0x42);
	EXPECT_EQ(b[1], 10);
	EXPECT_EQ(be16dec(&b[6]), 5);
	ASSERT_TRUE(rdp_decode(b.data(), b.size(), d));
	EXPECT_EQ(d.data_len, 5u);
	EXPECT_FALSE(rdp_decode(b.data(), 19, d));
	b[0] = 0x82;    // a SYN needs its 24 bytes
	EXPECT_FALSE(rdp_decode(b.data(), 22, d));
}

TEST(FesimRdp, SequenceComparisonWraps)
{
	EXPECT_TRUE(seq_lt(0xfffffff0u, 5));
	EXPECT_FALSE(seq_lt(5, 0xfffffff0u));
	EXPECT_TRUE(seq_lt(1, 2));
	EXPECT_FALSE(seq_lt(2, 2));
}

// Two endpoints whose segments cross a datagram socketpair; drop decides
// which segments the medium loses.
struct FesimRdpLink : ::testing::Test {
	int sv[2] = {-1, -1};
	rdp_conn a, b;
	std::vector<std::vector<uint8_t>> got_a, got_b;
	std::vector<std::pair<rdp_state, int>> states_a, states_b;
	std::function<bool(int from, const std::vector<uint8_t> &)> drop = [](int, const std::vector<uint8_t> &) {
		return false;
	};
	void SetUp() override
	{
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
		a.lport = 0x4000;
		a.rport = 0x03fc;
		b.lport = 0x03fc;
		a.output = [this](const std::vector<uint8_t> &s) { put(0, s); };
		b.output = [this](const std::vector<uint8_t> &s) { put(1, s); };
		a.deliver = [this](const std::vector<uint8_t> &r) { got_a.push_back(r); };
		b.deliver = [this](const std::vector<uint8_t> &r) { got_b.push_back(r); };
		a.changed = [this](rdp_state s, int e) { states_a.push_back({s, e}); };
		b.changed = [this](rdp_state s, int e) { states_b.push_back({s, e}); };
	}
	void TearDown() override
	{
		close(sv[0]);
		close(sv[1]);
	}
	void put(int from, const std::vector<uint8_t> &s)
	{
		if (drop(from, s))
			return;
		ASSERT_EQ(send(sv[from], s.data(), s.size(), 0), (ssize_t)s.size());
	}
	// Delivers everything in flight, both ways, until the link is quiet.
	void pump()
	{
		uint8_t buf[70000];
		for (bool any = true; any;) {
			any = false;
			for (int i = 0; i < 2; i++) {
				ssize_t n = recv(sv[1 - i], buf, sizeof(buf), MSG_DONTWAIT);
				if (n <= 0)
					continue;
				any = true;
				rdp_seg s;
				ASSERT_TRUE(rdp_decode(buf, (size_t)n, s));
				(i == 0 ? b : a).input(s);
			}
		}
	}
	void tick(int n = 1)
	{
		for (int i = 0; i < n; i++) {
			a.fast_timer();
			b.fast_timer();
			pump();
		}
	}
	void open()
	{
		b.listen(1000, 16);
		a.connect(0xfffffff0u, 16);    // the sequence wraps within the test
		pump();
		ASSERT_EQ(a.state(), rdp_state::open);
		ASSERT_EQ(b.state(), rdp_state::open);
	}
};

std::vector<uint8_t> rec(uint8_t tag, size_t n = 10) { return std::vector<uint8_t>(n, tag); }

TEST_F(FesimRdpLink, HandshakeOpensBothEnds)
{
	open();
	EXPECT_EQ(b.rport, 0x4000);
	EXPECT_EQ(a.snd_max(), 16);
	EXPECT_EQ(a.peer_options() & RDP_OPT_KEEPALIVE, RDP_OPT_KEEPALIVE);
}

// What the opener sends as soon as it is told it is open reaches the
// listener at once: the handshake's last ACK goes first, alone.
TEST_F(FesimRdpLink, RecordsSentOnOpenArriveAtOnce)
{
	std::vector<std::pair<uint8_t, uint16_t>> sent;     // flags and data length
	drop = [&](int from, const std::vector<uint8_t> &s) {
		if (from == 0)
			sent.push_back({(uint8_t)(s[0] & 0xfc), be16dec(&s[6])});
		return false;
	};
	a.changed = [this](rdp_state s, int) {
		if (s == rdp_state::open)
			for (uint8_t i = 0; i < 3; i++)
				a.send(rec(i, 100));
	};
	b.listen(1000, 16);
	a.connect(7, 16);
	pump();
	ASSERT_EQ(b.state(), rdp_state::open);
	ASSERT_EQ(got_b.size(), 3u);
	for (uint8_t i = 0; i < 3; i++)
		EXPECT_EQ(got_b[i], rec(i, 100));
	EXPECT_EQ(b.st.out_of_order, 0u);
	EXPECT_EQ(a.unacked(), 0u);
	ASSERT_GE(sent.size(), 2u);
	EXPECT_EQ(sent[0].first, RDP_SYN);
	EXPECT_EQ(sent[1], (std::pair<uint8_t, uint16_t>{RDP_ACK, 0}));
}

TEST_F(FesimRdpLink, RecordsArriveInOrderBothWays)
{
	open();
	for (uint8_t i = 0; i < 40; i++)
		ASSERT_TRUE(a.send(rec(i, 1 + i)));
	ASSERT_TRUE(b.send(rec(0xee, 3000)));
	pump();
	tick(3);
	ASSERT_EQ(got_b.size(), 40u);
	for (uint8_t i = 0; i < 40; i++)
		EXPECT_EQ(got_b[i], rec(i, 1 + i));
	ASSERT_EQ(got_a.size(), 1u);
	EXPECT_EQ(got_a[0].size(), 3000u);
	EXPECT_EQ(a.unacked(), 0u);
	EXPECT_EQ(b.unacked(), 0u);
}

TEST_F(FesimRdpLink, WindowLimitsWhatIsOutstanding)
{
	open();
	int data_sent = 0;
	drop = [&](int from, const std::vector<uint8_t> &s) {
		if (from == 0 && be16dec(&s[6]) != 0)
			data_sent++;
		return from == 1;     // no acknowledgement comes back
	};
	for (uint8_t i = 0; i < 30; i++)
		a.send(rec(i));
	EXPECT_EQ(data_sent, 16) << "the peer's window";
	EXPECT_EQ(a.unacked(), 30u);
}

TEST_F(FesimRdpLink, LostSegmentsAreSentAgain)
{
	open();
	// The medium loses the first copy of every third data segment.
	std::map<uint32_t, int> seen;
	drop = [&](int from, const std::vector<uint8_t> &s) {
		if (from != 0 || be16dec(&s[6]) == 0)
			return false;
		uint32_t seq = be32dec(&s[8]);
		return seen[seq]++ == 0 && seq % 3 == 0;
	};
	for (uint8_t i = 0; i < 30; i++)
		a.send(rec(i));
	pump();
	tick(100);
	ASSERT_EQ(got_b.size(), 30u);
	for (uint8_t i = 0; i < 30; i++)
		EXPECT_EQ(got_b[i], rec(i));
	EXPECT_GT(a.st.retransmits, 0u);
	EXPECT_EQ(a.unacked(), 0u);
}

// A probe from a peer that still lacks the oldest outstanding record has
// it sent again at once; each acknowledgement then brings the next one,
// so all arrive without a timer run.
TEST_F(FesimRdpLink, ProbeOfAPeerLackingTheOldestResendsIt)
{
	open();
	bool lose = true;
	int data_sent = 0;
	drop = [&](int from, const std::vector<uint8_t> &s) {
		if (from == 0 && be16dec(&s[6]) != 0)
			data_sent++;
		return lose && from == 0;
	};
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_TRUE(a.send(rec(i)));
	ASSERT_EQ(data_sent, 3);
	lose = false;
	rdp_seg probe;
	probe.flags = RDP_ACK | RDP_KEEPALIVE;
	probe.sport = b.lport;
	probe.dport = a.lport;
	probe.seq = b.snd_nxt();
	probe.ack = b.rcv_cur();
	a.input(probe);
	EXPECT_EQ(data_sent, 4);
	pump();
	ASSERT_EQ(got_b.size(), 3u);
	for (uint8_t i = 0; i < 3; i++)
		EXPECT_EQ(got_b[i], rec(i));
	EXPECT_EQ(a.unacked(), 0u);
}

TEST_F(FesimRdpLink, LostAcknowledgementsAreHarmless)
{
	open();
	int acks_dropped = 0;
	drop = [&](int from, const std::vector<uint8_t> &) { return from == 1 && acks_dropped++ < 5; };
	for (uint8_t i = 0; i < 8; i++)
		a.send(rec(i));
	pump();
	tick(20);
	EXPECT_EQ(got_b.size(), 8u) << "duplicates are not delivered twice";
	EXPECT_GT(b.st.not_acceptable, 0u);
	EXPECT_EQ(a.unacked(), 0u);
}

// The receiver reads all that waits, then answers. Acknowledged one by
// one, each ACK that leaves records outstanding makes the sender resend
// its oldest at once: every record goes twice. Held and sent once for
// the burst, one ACK covers the window and the sender refills it whole.
TEST_F(FesimRdpLink, OneAcknowledgementForWhatWasReadAtOnce)
{
	struct {
		bool hold;
		uint64_t most_acks, most_resent, least_resent;
	} cases[] = {
		{false, 96, 48, 40},    // nearly every record twice
		{true, 3, 2, 0},        // three windows: one resend at each refill
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.hold ? "held" : "one by one");
		got_b.clear();
		b.hold_acks = c.hold;
		open();
		uint64_t acks0 = b.st.acks_sent, resent0 = a.st.retransmits;
		for (uint8_t i = 0; i < 48; i++)
			ASSERT_TRUE(a.send(rec(i)));
		uint8_t buf[2048];
		auto drain = [&](int side) {
			bool any = false;
			for (ssize_t n; (n = recv(sv[side], buf, sizeof(buf), MSG_DONTWAIT)) > 0; any = true) {
				rdp_seg s;
				EXPECT_TRUE(rdp_decode(buf, (size_t)n, s));
				(side == 1 ? b : a).input(s);
			}
			return any;
		};
		for (bool any = true; any;) {
			any = drain(1);
			b.flush_ack();
			any |= drain(0);
		}
		ASSERT_EQ(got_b.size(), 48u);
		for (uint8_t i = 0; i < 48; i++)
			EXPECT_EQ(got_b[i], rec(i));
		EXPECT_EQ(a.unacked(), 0u);
		uint64_t acks = b.st.acks_sent - acks0, resent = a.st.retransmits - resent0;
		EXPECT_LE(acks, c.most_acks);
		EXPECT_LE(resent, c.most_resent);
		EXPECT_GE(resent, c.least_resent);
		a.close();
		b.close();
		drain(0);
		drain(1);
	}
}

TEST_F(FesimRdpLink, UnansweredOpenGivesUpAfterTwelveSyns)
{
	int syns = 0;
	drop = [&](int from, const std::vector<uint8_t> &s) {
		if (from == 0 && (s[0] & RDP_SYN))
			syns++;
		return true;
	};
	a.connect(1, 16);
	tick(40);
	EXPECT_EQ(syns, 12);
	ASSERT_FALSE(states_a.empty());
	EXPECT_EQ(states_a.back().first, rdp_state::closed);
	EXPECT_EQ(states_a.back().second, ECONNREFUSED);
}

TEST_F(FesimRdpLink, ResetClosesThePeer)
{
	open();
	a.close();
	pump();
	EXPECT_EQ(b.state(), rdp_state::close_wait);
	EXPECT_EQ(b.st.rst_rx, 1u);
	tick(6);
	EXPECT_EQ(a.state(), rdp_state::closed);
	EXPECT_EQ(b.state(), rdp_state::closed);
	EXPECT_FALSE(a.send(rec(1))) << "nothing is sent on a closed connection";
}

TEST_F(FesimRdpLink, SynToAClosedEndIsRefused)
{
	// b never listens: its closed state answers the SYN with RST+ACK.
	a.connect(5, 16);
	pump();
	EXPECT_EQ(a.state(), rdp_state::close_wait);
	ASSERT_FALSE(states_a.empty());
	bool refused = false;
	for (auto &s : states_a)
		refused |= s.second == ECONNREFUSED;
	EXPECT_TRUE(refused);
}

TEST_F(FesimRdpLink, SegmentsFarAheadAreDropped)
{
	open();
	rdp_seg s;
	s.flags = RDP_ACK;
	s.sport = 0x4000;
	s.dport = 0x03fc;
	s.seq = b.rcv_cur() + 5;
	s.ack = b.snd_nxt() - 1;
	uint8_t d[3] = {1, 2, 3};
	std::vector<uint8_t> e = rdp_encode(s, d, 3);
	rdp_seg in;
	ASSERT_TRUE(rdp_decode(e.data(), e.size(), in));
	for (int i = 0; i < 16; i++)
		b.input(in);
	EXPECT_TRUE(got_b.empty());
	EXPECT_EQ(b.st.out_of_order, 16u);
	uint64_t acks = b.st.acks_sent;
	b.input(in);    // the 17th in a row asks for what is missing
	EXPECT_EQ(b.st.acks_sent, acks + 1);
	// Beyond twice the window: not acceptable at all.
	s.seq = b.rcv_cur() + 100;
	e = rdp_encode(s, d, 3);
	ASSERT_TRUE(rdp_decode(e.data(), e.size(), in));
	b.input(in);
	EXPECT_EQ(b.st.not_acceptable, 1u);
}

} // namespace
