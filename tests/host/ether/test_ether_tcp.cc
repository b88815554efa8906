// The TAP's large TCP frames: a run of segments joined into one frame and
// cut again gives back the very segments (headers, identities, flags and
// checksums), frames that may not join stay apart, and nonsense handed in
// as a large frame is refused without reading past it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/ether_tcp.h"

namespace {

using namespace ether_tcp;

constexpr size_t L2 = sizeof(ether_header), FRAME_MAX = 1518;

// Behind the Ethernet header the IP and TCP headers are 2-byte aligned.
typedef iphdr iphdr_u __attribute__((aligned(1)));
typedef tcphdr tcphdr_u __attribute__((aligned(1)));

// One IPv4 TCP segment with timestamps, its checksums set.
std::vector<uint8_t> segment(uint32_t seq, uint16_t id, size_t data, uint8_t flags)
{
	constexpr size_t THL = 32;
	std::vector<uint8_t> f(L2 + sizeof(iphdr) + THL + data);
	auto *eh = reinterpret_cast<ether_header *>(f.data());
	memset(eh->ether_dhost, 0x02, 6);
	memset(eh->ether_shost, 0x04, 6);
	eh->ether_type = htons(ETHERTYPE_IP);
	auto *ip = reinterpret_cast<iphdr_u *>(f.data() + L2);
	ip->version = 4;
	ip->ihl = 5;
	ip->tot_len = htons((uint16_t)(f.size() - L2));
	ip->id = htons(id);
	ip->frag_off = htons(IP_DF);
	ip->ttl = 64;
	ip->protocol = IPPROTO_TCP;
	inet_pton(AF_INET, "192.0.2.1", &ip->saddr);
	inet_pton(AF_INET, "192.0.2.2", &ip->daddr);
	ip->check = htons((uint16_t)~csum_add(0, f.data() + L2, sizeof(iphdr)));
	auto *th = reinterpret_cast<tcphdr_u *>(f.data() + L2 + sizeof(iphdr));
	th->th_sport = htons(7000);
	th->th_dport = htons(40000);
	th->th_seq = htonl(seq);
	th->th_ack = htonl(0x10203040);
	th->th_off = THL / 4;
	th->th_flags = flags;
	th->th_win = htons(1024);
	uint8_t *opt = f.data() + L2 + sizeof(iphdr) + sizeof(tcphdr);
	const uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
	memcpy(opt, ts, sizeof(ts));
	for (size_t i = 0; i < data; i++)
		f[L2 + sizeof(iphdr) + THL + i] = (uint8_t)(seq + i);
	uint8_t pseudo[12];
	memcpy(pseudo, &ip->saddr, 8);
	pseudo[8] = 0;
	pseudo[9] = IPPROTO_TCP;
	pseudo[10] = (uint8_t)((THL + data) >> 8);
	pseudo[11] = (uint8_t)(THL + data);
	th->th_sum = htons((uint16_t)~csum_add(csum_add(0, pseudo, 12), f.data() + L2 + sizeof(iphdr), THL + data));
	return f;
}

// The large frame of batch[0..k), as the TAP writer hands it to Linux.
std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>> &batch, size_t k, virtio_net_hdr &h)
{
	uint8_t head[134];
	size_t hl = run_header(batch.data(), 0, k, h, head);
	std::vector<uint8_t> f(head, head + hl);
	for (size_t j = 0; j < k; j++)
		f.insert(f.end(), batch[j].begin() + (long)hl, batch[j].end());
	return f;
}

TEST(EtherTcp, ARunJoinedAndCutGivesBackItsSegments)
{
	constexpr size_t MSS = 1448;
	std::vector<std::vector<uint8_t>> batch;
	uint32_t seq = 0xfffff000;   // the sequence wraps inside the run
	for (int i = 0; i < 10; i++, seq += MSS)
		batch.push_back(segment(seq, (uint16_t)(0xfff8 + i), MSS, TH_ACK));
	batch.push_back(segment(seq, 2, 300, TH_ACK | TH_PUSH));
	ASSERT_EQ(tcp_run(batch.data(), 0, batch.size()), batch.size());
	virtio_net_hdr h;
	std::vector<uint8_t> big = joined(batch, batch.size(), h);
	EXPECT_EQ(h.gso_type, VIRTIO_NET_HDR_GSO_TCPV4);
	EXPECT_EQ(h.gso_size, MSS);
	// Linux's side completes the checksum the header leaves to it.
	ASSERT_TRUE(complete_csum(h, big.data(), big.size()));
	auto *th = reinterpret_cast<const tcphdr_u *>(big.data() + L2 + sizeof(iphdr));
	EXPECT_EQ(th->th_flags, TH_ACK | TH_PUSH);
	std::vector<std::vector<uint8_t>> cut;
	ASSERT_TRUE(tcp4_segment(big.data(), big.size(), h.gso_size, FRAME_MAX, cut));
	ASSERT_EQ(cut.size(), batch.size());
	for (size_t i = 0; i < cut.size(); i++)
		EXPECT_EQ(cut[i], batch[i]) << "segment " << i;
}

TEST(EtherTcp, FramesThatMayNotJoinStayApart)
{
	constexpr size_t MSS = 1000;
	struct {
		const char *what;
		std::vector<uint8_t> second;
	} cases[] = {
		{"a gap in the sequence", segment(MSS + 1, 2, MSS, TH_ACK)},
		{"a larger segment", segment(MSS, 2, MSS + 1, TH_ACK)},
		{"a FIN", segment(MSS, 2, MSS, TH_ACK | TH_FIN)},
		{"no data", segment(MSS, 2, 0, TH_ACK)},
	};
	for (auto &c : cases) {
		std::vector<std::vector<uint8_t>> batch = {segment(0, 1, MSS, TH_ACK), c.second};
		EXPECT_EQ(tcp_run(batch.data(), 0, 2), 1u) << c.what;
	}
	std::vector<std::vector<uint8_t>> pushed = {segment(0, 1, MSS, TH_ACK | TH_PUSH), segment(MSS, 2, MSS, TH_ACK)};
	EXPECT_EQ(tcp_run(pushed.data(), 0, 2), 1u) << "a PSH ends a run";
	std::vector<std::vector<uint8_t>> other = {segment(0, 1, MSS, TH_ACK), segment(MSS, 2, MSS, TH_ACK)};
	other[1][L2 + offsetof(iphdr, ttl)] = 63;
	EXPECT_EQ(tcp_run(other.data(), 0, 2), 1u) << "another TTL";
	std::vector<std::vector<uint8_t>> not_tcp = {std::vector<uint8_t>(60, 0), segment(0, 1, MSS, TH_ACK)};
	EXPECT_EQ(tcp_run(not_tcp.data(), 0, 2), 1u);
}

// Only a segment with no data and no flag but ACK is a pure
// acknowledgement, which the idle processor leaves to the transmit thread.
TEST(EtherTcp, PureAcknowledgementsAreTold)
{
	std::vector<uint8_t> ack = segment(0, 1, 0, TH_ACK);
	std::vector<uint8_t> vlan = ack;
	reinterpret_cast<ether_header *>(vlan.data())->ether_type = htons(ETHERTYPE_VLAN);
	std::vector<uint8_t> udp = ack;
	udp[L2 + offsetof(iphdr, protocol)] = IPPROTO_UDP;
	std::vector<uint8_t> padded = ack;
	padded.resize(ack.size() + 6);    // Ethernet padding behind the IP length
	struct {
		const char *what;
		std::vector<uint8_t> f;
		bool pure;
	} cases[] = {
		{"an acknowledgement", ack, true},
		{"one with padding", padded, true},
		{"data", segment(0, 1, 1, TH_ACK), false},
		{"a SYN", segment(0, 1, 0, TH_ACK | TH_SYN), false},
		{"a FIN", segment(0, 1, 0, TH_ACK | TH_FIN), false},
		{"a reset", segment(0, 1, 0, TH_RST), false},
		{"a push", segment(0, 1, 0, TH_ACK | TH_PUSH), false},
		{"a tagged frame", vlan, false},
		{"UDP", udp, false},
		{"a runt", std::vector<uint8_t>(ack.begin(), ack.begin() + L2 + 30), false},
	};
	for (auto &c : cases) {
		// A block of the frame's own size: the sanitizers see a read past it.
		std::vector<uint8_t> exact(c.f);
		EXPECT_EQ(tcp_pure_ack(exact.data(), exact.size()), c.pure) << c.what;
	}
	// The IP length beyond the frame.
	std::vector<uint8_t> cut(ack.begin(), ack.end() - 4);
	EXPECT_FALSE(tcp_pure_ack(cut.data(), cut.size()));
}

TEST(EtherTcp, NonsenseIsRefusedWithinItsBytes)
{
	std::vector<std::vector<uint8_t>> out;
	// Segments too large for the medium, a length beyond the frame.
	std::vector<uint8_t> f = segment(0, 1, 4000, TH_ACK);
	EXPECT_FALSE(tcp4_segment(f.data(), f.size(), 1500, FRAME_MAX, out));
	EXPECT_FALSE(tcp4_segment(f.data(), f.size() - 1, 1000, FRAME_MAX, out));
	EXPECT_FALSE(tcp4_segment(f.data(), f.size(), 0, FRAME_MAX, out));
	EXPECT_TRUE(out.empty());
	virtio_net_hdr h = {};
	h.csum_start = 10;
	h.csum_offset = (uint16_t)(f.size() - 11);
	EXPECT_FALSE(complete_csum(h, f.data(), f.size()));
	// Random bytes from a heap block of their own size (the sanitizers
	// see a read past them), with a valid header now and then.
	std::mt19937 rng(7);
	for (int i = 0; i < 20000; i++) {
		std::vector<uint8_t> g = i % 2 ? f : std::vector<uint8_t>(rng() % 200);
		size_t n = std::min(g.size(), (size_t)(rng() % (g.size() + 1)));
		for (size_t k = 0; k < std::min<size_t>(n, 8); k++)
			g[rng() % g.size()] = (uint8_t)rng();
		std::vector<uint8_t> exact(g.begin(), g.begin() + (long)n);
		out.clear();
		tcp4_segment(exact.data(), exact.size(), rng() % 1600, FRAME_MAX, out);
		for (auto &s : out)
			EXPECT_LE(s.size(), FRAME_MAX);
	}
}

// A large frame from Linux goes up whole only when its virtio-net header
// and its own headers agree; each fault is refused with its reason, and
// whatever is accepted can still be cut into the medium's segments (the
// driver's choice for a frame it forwards).
TEST(EtherTcp, LargeFramesAreCheckedAgainstTheirHeader)
{
	std::vector<std::vector<uint8_t>> batch;
	for (uint32_t i = 0; i < 8; i++)
		batch.push_back(segment(1000 + i * 1448, (uint16_t)(10 + i), 1448, TH_ACK));
	virtio_net_hdr good;
	std::vector<uint8_t> big = joined(batch, batch.size(), good);
	ASSERT_GT(big.size(), FRAME_MAX);
	EXPECT_EQ(tcp4_large_fault(good, big.data(), big.size(), FRAME_MAX), nullptr);
	std::vector<std::vector<uint8_t>> out;
	EXPECT_TRUE(tcp4_segment(big.data(), big.size(), good.gso_size, FRAME_MAX, out));
	EXPECT_EQ(out.size(), batch.size());
	struct fault {
		const char *what;
		void (*spoil)(virtio_net_hdr &, std::vector<uint8_t> &);
	};
	const fault faults[] = {
		{"UDP run", [](virtio_net_hdr &h, std::vector<uint8_t> &) { h.gso_type = 3; }},
		{"no segment size", [](virtio_net_hdr &h, std::vector<uint8_t> &) { h.gso_size = 0; }},
		{"segments beyond the medium", [](virtio_net_hdr &h, std::vector<uint8_t> &) { h.gso_size = 1500; }},
		{"checksum outside TCP", [](virtio_net_hdr &h, std::vector<uint8_t> &) { h.csum_offset = 4; }},
		{"checksum start", [](virtio_net_hdr &h, std::vector<uint8_t> &) { h.csum_start = 14; }},
		{"short frame", [](virtio_net_hdr &, std::vector<uint8_t> &f) { f.resize(f.size() - 1); }},
		{"long frame", [](virtio_net_hdr &, std::vector<uint8_t> &f) { f.push_back(0); }},
		{"tagged", [](virtio_net_hdr &, std::vector<uint8_t> &f) { f[12] = 0x81; f[13] = 0x00; }},
		{"IP options", [](virtio_net_hdr &, std::vector<uint8_t> &f) { f[L2] = 0x46; }},
		{"fragment", [](virtio_net_hdr &, std::vector<uint8_t> &f) { f[L2 + 6] |= 0x20; }},
		{"UDP", [](virtio_net_hdr &, std::vector<uint8_t> &f) { f[L2 + 9] = IPPROTO_UDP; }},
		{"TCP header too short", [](virtio_net_hdr &, std::vector<uint8_t> &f) { f[L2 + 32] = 0x40; }},
	};
	for (const fault &c : faults) {
		virtio_net_hdr h = good;
		std::vector<uint8_t> f = big;
		c.spoil(h, f);
		EXPECT_NE(tcp4_large_fault(h, f.data(), f.size(), FRAME_MAX), nullptr) << c.what;
	}
}

} // namespace

namespace {

// The sum as the standard states it: big-endian 16-bit words, an odd last
// byte the high half of a word, carries folded back in.
uint32_t word_by_word_sum(uint32_t sum, const uint8_t *p, size_t len)
{
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)p[i] << 8 | p[i + 1];
	if (len & 1)
		sum += (uint32_t)p[len - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum;
}

} // namespace

// Every length and start (odd ones too), sums carried in, and all-ones
// words whose carries wrap, against the word-by-word sum.
TEST(EtherTcp, ChecksumIsTheWordByWordSum)
{
	std::mt19937 rng(7);
	std::vector<uint8_t> buf(1600);
	for (int round = 0; round < 2000; round++) {
		bool ones = round % 5 == 0;
		for (uint8_t &b : buf)
			b = ones ? 0xff : (uint8_t)rng();
		size_t start = rng() % 8, len = rng() % (buf.size() - start);
		uint32_t in = round % 3 == 0 ? 0 : rng() % 0x10000;
		ASSERT_EQ(csum_add(in, buf.data() + start, len), word_by_word_sum(in, buf.data() + start, len))
		    << "start " << start << " length " << len << " sum in " << in;
	}
}
