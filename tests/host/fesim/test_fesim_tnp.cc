// The simulated forwarding engine's TNP: headers, checksum, fragments and
// their reassembly, hellos.
#include <gtest/gtest.h>

#include "sys/sys/endian.h"
#include "tools/fesim/fesim_tnp.h"

namespace {

using namespace fesim;

bytes packet_of(uint8_t version, uint8_t proto, size_t len, uint16_t seq = 9)
{
	bytes payload(len);
	for (size_t i = 0; i < len; i++)
		payload[i] = (uint8_t)(i * 7);
	tnp_hdr h;
	h.version = version;
	h.proto = proto;
	h.seq = seq;
	h.dst = 4;
	h.src = 0x10;
	return tnp_packet(h, payload.data(), payload.size());
}

TEST(FesimTnp, HeaderFormsByVersion)
{
	struct {
		uint8_t version;
		size_t hl;
		uint32_t dst_seen;
	} cases[] = {{1, 8, 4}, {2, 16, 4}, {3, 16, 4}};
	for (auto &c : cases) {
		bytes p = packet_of(c.version, TNP_PROTO_CONTROL, 8);
		ASSERT_EQ(p.size(), c.hl + 8);
		EXPECT_EQ(tnp_hdr_len(p[0]), c.hl);
		tnp_hdr h;
		ASSERT_TRUE(tnp_hdr_decode(p.data(), p.size(), h));
		EXPECT_EQ(h.version, c.version);
		EXPECT_EQ(h.proto, TNP_PROTO_CONTROL);
		EXPECT_EQ(h.len, 8);
		EXPECT_EQ(h.seq, 9);
		EXPECT_EQ(h.dst, c.dst_seen);
		EXPECT_EQ(h.src, 0x10u);
	}
	// A short header's 0xff is the broadcast.
	uint8_t shortb[8] = {0x11, 0, 0, 0, 0, 0, 0xff, 5};
	tnp_hdr h;
	ASSERT_TRUE(tnp_hdr_decode(shortb, 8, h));
	EXPECT_EQ(h.dst, TNP_BROADCAST);
}

TEST(FesimTnp, BadHeadersAreRefused)
{
	uint8_t v0[8] = {0x01, 0, 0, 0, 0, 0, 4, 5};
	uint8_t cut_long[10] = {0x31, 0, 0, 0, 0, 0, 0, 0, 0, 4};
	tnp_hdr h;
	std::string why;
	EXPECT_FALSE(tnp_hdr_decode(v0, 8, h, &why));
	EXPECT_NE(why.find("version 0"), std::string::npos);
	EXPECT_FALSE(tnp_hdr_decode(cut_long, sizeof(cut_long), h));
	EXPECT_FALSE(tnp_hdr_decode(v0, 7, h));
}

TEST(FesimTnp, ChecksumCoversAddressesAndPayload)
{
	bytes p = packet_of(3, TNP_PROTO_RDP, 40);
	EXPECT_NE(be16dec(&p[16 + 16]), 0);
	EXPECT_TRUE(tnp_checksum_ok(p.data(), p.size()));
	// A changed source address, or a changed payload byte, is caught.
	bytes q = p;
	q[15] ^= 1;
	EXPECT_FALSE(tnp_checksum_ok(q.data(), q.size()));
	q = p;
	q[16 + 30] ^= 0x80;
	EXPECT_FALSE(tnp_checksum_ok(q.data(), q.size()));
	// A zero field means no checksum was sent.
	q[16 + 16] = q[16 + 17] = 0;
	EXPECT_TRUE(tnp_checksum_ok(q.data(), q.size()));
	// Datagrams carry theirs at offset 6 of their header; short form too.
	bytes d = packet_of(1, TNP_PROTO_UDP, 12);
	EXPECT_TRUE(tnp_checksum_ok(d.data(), d.size()));
	d[6] ^= 2;
	EXPECT_FALSE(tnp_checksum_ok(d.data(), d.size()));
}

TEST(FesimTnp, ComputedZeroIsSentAsAllOnes)
{
	// Search a payload word that makes the sum 0: it must go out as 0xffff
	// and still verify.
	bool seen = false;
	for (uint32_t w = 0; w < 0x10000 && !seen; w++) {
		bytes payload(20, 0);
		be16enc(&payload[0], (uint16_t)w);
		tnp_hdr h;
		h.proto = TNP_PROTO_RDP;
		h.dst = 4;
		h.src = 0x10;
		bytes p = tnp_packet(h, payload.data(), payload.size());
		if (be16dec(&p[32]) == 0xffff) {
			seen = true;
			EXPECT_TRUE(tnp_checksum_ok(p.data(), p.size()));
		}
	}
	EXPECT_TRUE(seen);
}

TEST(FesimTnp, FragmentsAreCutAtTheMtu)
{
	struct {
		size_t payload, mtu;
		std::vector<size_t> sizes;
		std::vector<uint8_t> fields;
	} cases[] = {
		{1484, 1500, {1484}, {0x00}},
		{1485, 1500, {1484, 1}, {0x80, 0x01}},
		{3000, 1500, {1484, 1484, 32}, {0x80, 0x81, 0x02}},
	};
	for (auto &c : cases) {
		bytes p = packet_of(3, TNP_PROTO_UDP, c.payload);
		std::vector<bytes> f = tnp_fragment(p, c.mtu);
		ASSERT_EQ(f.size(), c.sizes.size()) << c.payload;
		for (size_t i = 0; i < f.size(); i++) {
			EXPECT_EQ(f[i][1], c.fields[i]) << c.payload << " fragment " << i;
			EXPECT_EQ(be16dec(&f[i][2]), c.sizes[i]);
			EXPECT_EQ(f[i].size(), 16 + c.sizes[i]);
			EXPECT_EQ(be16dec(&f[i][4]), 9) << "one sequence number";
			EXPECT_LE(f[i].size(), c.mtu);
		}
	}
	EXPECT_TRUE(tnp_fragment(packet_of(3, 4, 100), 16).empty()) << "no room past the header";
}

TEST(FesimTnp, ReassemblyJoinsInOrderAndRefusesGaps)
{
	bytes p = packet_of(3, TNP_PROTO_RDP, 3000);
	std::vector<bytes> f = tnp_fragment(p, 1500);
	ASSERT_EQ(f.size(), 3u);
	tnp_reassembly r;
	bytes out;
	EXPECT_EQ(r.add(f[0], out), tnp_reassembly::QUEUED);
	EXPECT_EQ(r.add(f[1], out), tnp_reassembly::QUEUED);
	ASSERT_EQ(r.add(f[2], out), tnp_reassembly::DONE);
	EXPECT_EQ(out.size(), p.size());
	EXPECT_EQ(out[1], 0);
	EXPECT_EQ(be16dec(&out[2]), 3000);
	EXPECT_TRUE(std::equal(out.begin() + 16, out.end(), p.begin() + 16));
	EXPECT_TRUE(tnp_checksum_ok(out.data(), out.size()));

	// A gap flushes the partial packet and drops the fragment.
	EXPECT_EQ(r.add(f[0], out), tnp_reassembly::QUEUED);
	EXPECT_EQ(r.add(f[2], out), tnp_reassembly::DROPPED);
	EXPECT_EQ(r.flushes, 1u);
	EXPECT_EQ(r.dropped, 1u);
	// A new first fragment after a partial one starts again.
	bytes p2 = packet_of(3, TNP_PROTO_RDP, 3000, 10);
	std::vector<bytes> g = tnp_fragment(p2, 1500);
	EXPECT_EQ(r.add(f[0], out), tnp_reassembly::QUEUED);
	EXPECT_EQ(r.add(g[0], out), tnp_reassembly::QUEUED);
	EXPECT_EQ(r.flushes, 2u);
	EXPECT_EQ(r.add(g[1], out), tnp_reassembly::QUEUED);
	EXPECT_EQ(r.add(g[2], out), tnp_reassembly::DONE);
	EXPECT_EQ(be16dec(&out[4]), 10);
	// A lone middle fragment is dropped; whole packets pass.
	EXPECT_EQ(r.add(g[1], out), tnp_reassembly::DROPPED);
	EXPECT_EQ(r.add(packet_of(3, 4, 10), out), tnp_reassembly::PASS);
}

TEST(FesimTnp, HelloEntriesFollowTheHeaderVersion)
{
	std::vector<hello_entry> in = {{1500, 0, 0x10}, {1486, 2, TNP_BROADCAST}};
	for (int v : {1, 3}) {
		bytes m = hello_build(v, in);
		EXPECT_EQ(m.size(), 4 + (v == 1 ? 4u : 8u) * 2);
		EXPECT_EQ(be16dec(&m[0]), 1000);
		EXPECT_EQ(be16dec(&m[2]), 3000);
		std::vector<hello_entry> out;
		uint16_t hold = 0;
		ASSERT_TRUE(hello_parse(v, m.data(), m.size(), out, hold));
		EXPECT_EQ(hold, 3000);
		ASSERT_EQ(out.size(), 2u);
		EXPECT_EQ(out[0].addr, 0x10u);
		EXPECT_EQ(out[0].mtu, 1500);
		EXPECT_EQ(out[1].addr, TNP_BROADCAST);
		EXPECT_EQ(out[1].hops, 2);
	}
	std::vector<hello_entry> out;
	uint16_t hold;
	bytes ten = hello_build(3, std::vector<hello_entry>(10, {1500, 0, 4}));
	EXPECT_FALSE(hello_parse(3, ten.data(), ten.size(), out, hold)) << "ten entries";
	bytes none = hello_build(3, {});
	EXPECT_FALSE(hello_parse(3, none.data(), none.size(), out, hold)) << "no entry";
}

// The sum of every length and starting place is the sum of the bytes as
// network-order words (the last odd byte the high half of one), RFC 1071's
// example among them.
TEST(FesimTnp, ChecksumOfEveryLengthAndPlace)
{
	const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
	EXPECT_EQ(inet_cksum(rfc, sizeof(rfc)), (uint16_t)~0xddf2);
	std::vector<uint8_t> b(300);
	for (size_t i = 0; i < b.size(); i++)
		b[i] = (uint8_t)(0xff - i * 7);
	for (size_t at = 0; at < 4; at++)
		for (size_t n = 0; n + at <= b.size(); n++) {
			uint32_t sum = 0;
			for (size_t i = 0; i < n; i++)
				sum += i % 2 == 0 ? (uint32_t)b[at + i] << 8 : b[at + i];
			while (sum >> 16)
				sum = (sum & 0xffff) + (sum >> 16);
			ASSERT_EQ(inet_cksum(b.data() + at, n), (uint16_t)~sum) << "at " << at << " length " << n;
		}
}

} // namespace
