// The SA download of build/kernel: the tunnel-mode SAs a daemon adds on an
// IPsec tunnel unit of an encryption-services device reach the simulated
// engine of the device's slot as SA messages (IF Management subtype 10):
// cookies, SPIs, the far end's address with its octets reversed, the
// HMAC's two starting states in place of the authentication key, the
// cipher key and the algorithm codes; a delete carries what identifies
// the SA. Transport-mode SAs are not the engines'.
#include <cstring>

#include "sys/netpfe/ifdl/if_pfe_es_wire.h"
#include "tests/e2e/fesim_process.h"

namespace es_sa_fesim_test {

using namespace fesime2e;

const char *DEV = "es-0/1/0";
const char *AUTH_SHA1 = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
const char *KEY_3DES = "a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8c1c2c3c4c5c6c7c8";

// One SHA-1 block from the starting state: an HMAC's inner (0x36) or outer
// (0x5c) state for a key shorter than a block, big-endian words.
std::vector<uint8_t> hmac_sha1_state(const std::vector<uint8_t> &key, uint8_t pad)
{
	uint32_t h[5] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0 };
	uint8_t blk[64];
	for (size_t i = 0; i < 64; i++)
		blk[i] = (uint8_t)((i < key.size() ? key[i] : 0) ^ pad);
	uint32_t w[80];
	for (int i = 0; i < 16; i++)
		w[i] = (uint32_t)blk[4 * i] << 24 | (uint32_t)blk[4 * i + 1] << 16 | (uint32_t)blk[4 * i + 2] << 8 | blk[4 * i + 3];
	auto rol = [](uint32_t x, int n) { return x << n | x >> (32 - n); };
	for (int i = 16; i < 80; i++)
		w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
	uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
	for (int i = 0; i < 80; i++) {
		uint32_t f, k;
		if (i < 20)
			f = (b & c) | (~b & d), k = 0x5a827999;
		else if (i < 40)
			f = b ^ c ^ d, k = 0x6ed9eba1;
		else if (i < 60)
			f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
		else
			f = b ^ c ^ d, k = 0xca62c1d6;
		uint32_t t = rol(a, 5) + f + e + k + w[i];
		e = d, d = c, c = rol(b, 30), b = a, a = t;
	}
	h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
	std::vector<uint8_t> out(20);
	for (int i = 0; i < 5; i++)
		be32enc(&out[4 * i], h[i]);
	return out;
}

std::vector<uint8_t> unhex(const std::string &s)
{
	std::vector<uint8_t> v;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		v.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
	return v;
}

struct EsSaFesim : ::testing::Test, wired_kernel {
	EsSaFesim() : wired_kernel("", KERNEL_BIN, true) {}
	uint32_t ifd_index = 0;
	std::string unit;

	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online(), "");
		std::string out;
		for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
			 {"card", "add", "index", "1", "type", "0", "state", "1"},
			 {"device", "add", DEV, "porttype", "31", "fpc", "0", "pic", "1"},
			 {"device", "change", DEV, "dev-flags", "0"},
			 {"unit", "add", DEV, "0", "tunnel", "192.0.2.1,192.0.2.2"}, {"family", "add", DEV, "0", "inet"}})
			ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
		ASSERT_EQ(rtsock_tool({"device", "get", DEV}, &out), 0) << out;
		ifd_index = (uint32_t)std::stoul("0" + tool_word(out, "index"));
		ASSERT_NE(ifd_index, 0u) << out;
		ASSERT_EQ(rtsock_tool({"unit", "get", DEV, "0"}, &out), 0) << out;
		unit = tool_word(out, "index");
		ASSERT_FALSE(unit.empty()) << out;
	}
	std::string sa(const std::string &verb, const std::string &dir, int spi, const std::string &mode = "tu")
	{
		const bool o = dir == "out";
		std::string line = "sa " + verb + " east dir " + dir + " spi " + std::to_string(spi);
		if (verb == "add")
			line += " replay 4 proto esp mode " + mode + " src " + (o ? "192.0.2.1 dst 192.0.2.2" : "192.0.2.2 dst 192.0.2.1") +
			    " af 2 unit " + unit + " enc 3des-cbc:" + KEY_3DES + " auth hmac-sha1:" + AUTH_SHA1;
		std::string out;
		return rtsock_line(line, &out) == 0 ? "" : line + ": " + out;
	}
	std::vector<std::string> sa_msgs(size_t n)
	{
		std::vector<std::string> v;
		until_ms(10000, [&] { return (v = lines_with(fe.state(), {" 3/10 "})).size() >= n; });
		return v;
	}
	std::string add_msg(int spi, uint16_t cookie, bool encrypt) const
	{
		using M = if_msg_es_sa_add;
		body b(sizeof(M));
		b.u32(offsetof(M, ifd_index), ifd_index);
		b.u8(offsetof(M, kind), ES_SA_ADD);
		b.u32(offsetof(M, spi), (uint32_t)spi);
		b.u16(offsetof(M, cookie), cookie);
		// 192.0.2.2 either way: the destination out, the source in
		b.u32(offsetof(M, peer), 0x020200c0);
		std::vector<uint8_t> k = unhex(AUTH_SHA1), in = hmac_sha1_state(k, 0x36), out = hmac_sha1_state(k, 0x5c);
		for (size_t i = 0; i < 20; i++) {
			b.u8(offsetof(M, auth_inner) + i, in[i]);
			b.u8(offsetof(M, auth_outer) + i, out[i]);
		}
		std::vector<uint8_t> e = unhex(KEY_3DES);
		for (size_t i = 0; i < e.size(); i++)
			b.u8(offsetof(M, enc_key) + i, e[i]);
		b.u8(offsetof(M, auth_key_len), 20);
		b.u8(offsetof(M, auth_alg), 2);
		b.u8(offsetof(M, enc_key_len), 24);
		b.u8(offsetof(M, enc_alg), 1);
		b.u8(offsetof(M, encrypt), encrypt ? 1 : 0);
		b.u8(offsetof(M, has_enc), 1);
		b.u8(offsetof(M, one), 1);
		b.u8(offsetof(M, has_auth), 1);
		return b.hex();
	}
	std::string delete_msg(int spi, uint16_t cookie) const
	{
		using M = if_msg_es_sa_delete;
		body b(sizeof(M));
		b.u32(offsetof(M, ifd_index), ifd_index);
		b.u8(offsetof(M, kind), ES_SA_DELETE);
		b.u32(offsetof(M, spi), (uint32_t)spi);
		b.u16(offsetof(M, cookie), cookie);
		b.u32(offsetof(M, peer), 0x020200c0);
		return b.hex();
	}
};

TEST_F(EsSaFesim, TunnelSasGoToTheEngineAddedAndDeleted)
{
	ASSERT_EQ(sa("add", "out", 1000), "");
	ASSERT_EQ(sa("add", "in", 2000), "");
	auto v = sa_msgs(2);
	ASSERT_EQ(v.size(), 2u) << fe.state();
	// The encrypt SA takes cookie 0, the decrypt SA its mate 1.
	EXPECT_EQ(hex_field(v[0]), add_msg(1000, 0, true));
	EXPECT_EQ(hex_field(v[1]), add_msg(2000, 1, false));

	ASSERT_EQ(sa("delete", "in", 2000), "");
	ASSERT_EQ(sa("delete", "out", 1000), "");
	v = sa_msgs(4);
	ASSERT_EQ(v.size(), 4u) << fe.state();
	EXPECT_EQ(hex_field(v[2]), delete_msg(2000, 1));
	EXPECT_EQ(hex_field(v[3]), delete_msg(1000, 0));
}

// A device is the engine's only with the es port type and a PIC slot up to
// 3 (a slot without a card is refused before the driver, the routing
// engine's own slot 255 needs none); a refused add leaves no device.
TEST_F(EsSaFesim, DevicesOffTheirPortTypeCardOrPicAreRefused)
{
	struct refusal {
		std::vector<std::string> cmd;
		const char *logged;
	};
	const refusal cases[] = {
		{ {"device", "add", "es-0/1/5", "porttype", "13", "fpc", "0", "pic", "1"},
		    "if_pfe_es: Add attempted with unknown port type" },
		{ {"device", "add", "es-9/4/0", "porttype", "31", "fpc", "255", "pic", "4"},
		    "if_pfe_es: Add attempted with bad pic 4/n" },
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.cmd[2]);
		std::string out;
		EXPECT_NE(rtsock_tool(c.cmd, &out), 0) << out;
		EXPECT_TRUE(until_ms(5000, [&] { return k.console().find(c.logged) != std::string::npos; }))
		    << out << tail_of(k.console(), 10);
		EXPECT_NE(rtsock_tool({"device", "get", c.cmd[2]}, &out), 0) << out;
	}
	// The device that was made carries the es media.
	std::string out;
	ASSERT_EQ(rtsock_tool({"device", "get", DEV}, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "mtu"), "3900") << out;
	EXPECT_EQ(tool_word(out, "porttype"), "31") << out;
}

// Encrypt SAs take even cookies and decrypt SAs odd ones, the two SAs of a
// tunnel a mate pair: a tunnel's decrypt SA first takes the first odd
// cookie whose even mate is free, and its encrypt SA that mate; a new
// tunnel starts behind the pairs in use. A deleted SA's cookie is free
// again.
TEST_F(EsSaFesim, TunnelsTakeMateCookiesBehindThePairsInUse)
{
	std::string out;
	std::string units[3] = { unit };
	for (int u = 1; u < 3; u++) {
		const std::string n = std::to_string(u), far = "192.0.2." + std::to_string(2 + u);
		for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
			 {"unit", "add", DEV, n, "tunnel", "192.0.2.1," + far}, {"family", "add", DEV, n, "inet"}})
			ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
		ASSERT_EQ(rtsock_tool({"unit", "get", DEV, n}, &out), 0) << out;
		units[u] = tool_word(out, "index");
	}
	auto sa_on = [&](int u, const std::string &verb, const std::string &dir, int spi) {
		const std::string far = "192.0.2." + std::to_string(2 + u);
		std::string line = "sa " + verb + " east dir " + dir + " spi " + std::to_string(spi);
		if (verb == "add")
			line += " replay 4 proto esp mode tu src " + (dir == "out" ? "192.0.2.1 dst " + far : far + " dst 192.0.2.1") +
			    " af 2 unit " + units[u] + " enc 3des-cbc:" + KEY_3DES + " auth hmac-sha1:" + AUTH_SHA1;
		std::string o;
		return rtsock_line(line, &o) == 0 ? "" : line + ": " + o;
	};
	auto cookie_of = [](const std::string &msg) { return std::stoul(hex_field(msg).substr(2 * 20, 4), nullptr, 16); };
	ASSERT_EQ(sa_on(0, "add", "out", 1000), "");
	ASSERT_EQ(sa_on(0, "add", "in", 2000), "");
	ASSERT_EQ(sa_on(1, "add", "in", 2001), "");
	ASSERT_EQ(sa_on(1, "add", "out", 1001), "");
	ASSERT_EQ(sa_on(2, "add", "out", 1002), "");
	auto v = sa_msgs(5);
	ASSERT_EQ(v.size(), 5u) << fe.state();
	const unsigned long want[] = { 0, 1, 3, 2, 4 };
	for (size_t i = 0; i < 5; i++)
		EXPECT_EQ(cookie_of(v[i]), want[i]) << i << ": " << v[i];

	// The pair given back is the tunnel's again: its next decrypt SA takes
	// 3, whose mate 2 is free, not 5 behind the third tunnel.
	ASSERT_EQ(sa_on(1, "delete", "out", 1001), "");
	ASSERT_EQ(sa_on(1, "delete", "in", 2001), "");
	ASSERT_EQ(sa_on(1, "add", "in", 2011), "");
	v = sa_msgs(8);
	ASSERT_EQ(v.size(), 8u) << fe.state();
	EXPECT_EQ(cookie_of(v[7]), 3u) << v[7];
}

// A device with units is not deleted and keeps its cookies; once its units
// are gone the delete takes it and its cookie map, and a device made again
// starts its cookies afresh.
TEST_F(EsSaFesim, ARefusedDeleteKeepsTheCookiesAndADeletedDeviceGivesThemBack)
{
	auto cookie_of = [](const std::string &msg) { return std::stoul(hex_field(msg).substr(2 * 20, 4), nullptr, 16); };
	std::string out;
	ASSERT_EQ(sa("add", "out", 1000), "");
	EXPECT_NE(rtsock_tool({"device", "delete", DEV}, &out), 0) << out;
	ASSERT_EQ(sa("add", "in", 2000), "");
	auto v = sa_msgs(2);
	ASSERT_EQ(v.size(), 2u) << fe.state();
	EXPECT_EQ(cookie_of(v[1]), 1u) << v[1];

	// Gone with its units, made again: the tunnel's encrypt SA takes 0.
	ASSERT_EQ(sa("delete", "in", 2000), "");
	ASSERT_EQ(sa("delete", "out", 1000), "");
	for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
		 {"family", "delete", DEV, "0", "inet"}, {"unit", "delete", DEV, "0"}, {"device", "delete", DEV},
		 {"device", "add", DEV, "porttype", "31", "fpc", "0", "pic", "1"}, {"device", "change", DEV, "dev-flags", "0"},
		 {"unit", "add", DEV, "0", "tunnel", "192.0.2.1,192.0.2.2"}, {"family", "add", DEV, "0", "inet"}})
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
	ASSERT_EQ(rtsock_tool({"unit", "get", DEV, "0"}, &out), 0) << out;
	unit = tool_word(out, "index");
	ASSERT_EQ(rtsock_tool({"device", "get", DEV}, &out), 0) << out;
	ifd_index = (uint32_t)std::stoul("0" + tool_word(out, "index"));
	ASSERT_EQ(sa("add", "out", 1100), "");
	v = sa_msgs(5);
	ASSERT_EQ(v.size(), 5u) << fe.state();
	EXPECT_EQ(cookie_of(v[4]), 0u) << v[4];
}

// A unit read asks the engine for the unit's SA counts (106) with its
// family's encrypt and decrypt cookies.
TEST_F(EsSaFesim, UnitReadsAskTheEngineForTheSaCounts)
{
	ASSERT_EQ(sa("add", "out", 1000), "");
	ASSERT_EQ(sa("add", "in", 2000), "");
	ASSERT_EQ(sa_msgs(2).size(), 2u) << fe.state();
	std::string out;
	EXPECT_EQ(rtsock_tool({"stats", "unit", DEV, "0"}, &out), 0) << out;
	std::vector<std::string> v;
	EXPECT_TRUE(until_ms(10000, [&] { return !(v = lines_with(fe.state(), {" 3/106 "})).empty(); })) << fe.state();
	if (!v.empty()) {
		const std::string h = hex_field(v[0]);
		EXPECT_EQ(h.substr(0, 8), hex32(ifd_index)) << v[0];
		EXPECT_EQ(h.substr(8, 8), hex32((unsigned)std::stoul(unit))) << v[0];
		// encrypt cookie 0, decrypt cookie 1
		EXPECT_EQ(h.substr(20, 8), "00000001") << v[0];
	}
}

// A transport-mode SA takes no cookie: the tunnel SA behind it still
// starts at 0.
TEST_F(EsSaFesim, TransportSasAreNotTheEngines)
{
	ASSERT_EQ(sa("add", "out", 3000, "tr"), "");
	ASSERT_EQ(sa("add", "out", 1000), "");
	auto v = sa_msgs(1);
	ASSERT_EQ(v.size(), 1u) << fe.state();
	// The tunnel SA is behind the transport one in the chain: once it is
	// in, so would be the other.
	EXPECT_EQ(hex_field(v[0]), add_msg(1000, 0, true));
	ASSERT_EQ(sa("delete", "out", 3000), "");
	ASSERT_EQ(sa("delete", "out", 1000), "");
	v = sa_msgs(2);
	ASSERT_EQ(v.size(), 2u) << fe.state();
	EXPECT_EQ(hex_field(v[1]), delete_msg(1000, 0));
}

// The encrypt SA installed on the tunnel takes a channel on the engine
// (subtype 107: the unit, no encapsulating unit while the far end has no
// route, the SA's cookie) and gives it back when it goes (108); a decrypt
// SA takes none.
TEST_F(EsSaFesim, EncryptSaTakesAChannelUntilItGoes)
{
	auto msgs = [&](const char *sub, size_t n) {
		std::vector<std::string> v;
		until_ms(10000, [&] { return (v = lines_with(fe.state(), {sub})).size() >= n; });
		return v;
	};
	auto chan = [&](uint32_t encap, uint16_t cookie, uint16_t has_encap) {
		body b(sizeof(if_msg_es_ifl_channel));
		b.u32(offsetof(if_msg_es_ifl_channel, ifl_index), (uint32_t)std::stoul(unit));
		b.u32(offsetof(if_msg_es_ifl_channel, encap_ifl_index), encap);
		b.u16(offsetof(if_msg_es_ifl_channel, channel), cookie);
		b.u16(offsetof(if_msg_es_ifl_channel, has_encap), has_encap);
		return b.hex();
	};
	ASSERT_EQ(sa("add", "in", 2000), "");
	ASSERT_EQ(sa("add", "out", 1000), "");
	auto adds = msgs(" 3/107 ", 1);
	ASSERT_FALSE(adds.empty()) << fe.state();
	// Every add is the encrypt SA's: cookie 0, the mate of the decrypt
	// SA's 1.
	for (const std::string &a : adds)
		EXPECT_EQ(hex_field(a), chan(0, 0, 0)) << fe.state();
	ASSERT_EQ(sa("delete", "out", 1000), "");
	auto dels = msgs(" 3/108 ", 1);
	ASSERT_FALSE(dels.empty()) << fe.state();
	EXPECT_EQ(hex_field(dels.back()), chan(0, 0, 0)) << fe.state();
	ASSERT_EQ(sa("delete", "in", 2000), "");
	EXPECT_EQ(sa_msgs(4).size(), 4u) << fe.state();
	EXPECT_EQ(lines_with(fe.state(), {" 3/108 "}).size(), dels.size()) << fe.state();

	// The family going lets go of its SAs: the encrypt SA's channel goes.
	ASSERT_EQ(sa("add", "out", 1100), "");
	const size_t had = msgs(" 3/107 ", adds.size() + 1).size();
	ASSERT_GT(had, adds.size()) << fe.state();
	std::string out;
	ASSERT_EQ(rtsock_tool({"family", "delete", DEV, "0", "inet"}, &out), 0) << out;
	dels = msgs(" 3/108 ", dels.size() + 1);
	EXPECT_EQ(hex_field(dels.back()), chan(0, 0, 0)) << fe.state();
	EXPECT_EQ(lines_with(fe.state(), {" 3/107 "}).size(), had) << fe.state();
	EXPECT_EQ(sa("delete", "out", 1100), "");
}

// A read of the device asks its engine for the crypto counts and carries
// them (TLV 89) with the counts at the last clear (90, none before one);
// a clear takes the counts as they stand.
TEST_F(EsSaFesim, DeviceReadsCarryTheEnginesCryptoCounts)
{
	std::string out;
	ASSERT_EQ(rtsock_tool({"stats", "device", DEV, "kind", "2"}, &out), 0) << out;
	// the statistics-time block closes the buffer
	EXPECT_EQ(tool_word(out, "tlvs"), "89:12,90:12,5:12") << out;
	// fesim's engine 0 reports 40 and 3
	EXPECT_EQ(tool_word(out, "crypto"), "40/3") << out;
	EXPECT_EQ(tool_word(out, "crypto-base"), "0/0") << out;
	ASSERT_EQ(rtsock_tool({"stats", "device", DEV, "clear"}, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({"stats", "device", DEV, "kind", "2"}, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "crypto"), "40/3") << out;
	EXPECT_EQ(tool_word(out, "crypto-base"), "40/3") << out;
}

// The engine discards through the address's next hop until an encrypt SA
// is installed, forwards while it is, and discards again once it goes.
TEST_F(EsSaFesim, AddressNextHopsDiscardWithoutAnEncryptSa)
{
	std::string out;
	ASSERT_EQ(rtsock_line("address add " + std::string(DEV) + " 0 inet 198.51.100.1/32 dest 198.51.100.2/32", &out), 0)
	    << out;
	// The destination's next hop: the unit's, with the far end as gateway.
	auto types = [&] {
		std::vector<std::string> t;
		for (const std::string &l : lines_with(fe.state(), {" ifl=" + unit + " ", "198.51.100.2"}))
			t.push_back(std::to_string(record_field(l, "nh_type")));
		return t;
	};
	std::vector<std::string> t;
	until_ms(10000, [&] { return !(t = types()).empty(); });
	ASSERT_EQ(t, std::vector<std::string>{"0"}) << fe.state();
	ASSERT_EQ(sa("add", "out", 1000), "");
	until_ms(10000, [&] { return (t = types()).size() >= 2; });
	ASSERT_EQ(t, (std::vector<std::string>{"0", "2"})) << fe.state();
	// An inbound SA changes nothing of it.
	ASSERT_EQ(sa("add", "in", 2000), "");
	ASSERT_EQ(sa("delete", "out", 1000), "");
	until_ms(10000, [&] { return (t = types()).size() >= 3; });
	EXPECT_EQ(t, (std::vector<std::string>{"0", "2", "0"})) << fe.state();
}


// A unit read asks the engine for the unit's SA counts (106, with the
// family's two cookies); the encrypt SA's transmit sequence it reports
// goes, when that SA is deleted, to the same unit of the backup device the
// SA's request named, and an SA added there that asks for it starts from
// it (the SA message's sequence number).
TEST_F(EsSaFesim, TheBackupUnitGoesOnFromTheEnginesTransmitSequence)
{
	const char *BKP = "es-0/1/1";
	std::string out;
	for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
		 {"device", "add", BKP, "porttype", "31", "fpc", "0", "pic", "1"},
		 {"device", "change", BKP, "dev-flags", "0"},
		 {"unit", "add", BKP, "0", "tunnel", "192.0.2.1,192.0.2.3"}, {"family", "add", BKP, "0", "inet"}})
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
	ASSERT_EQ(rtsock_tool({"unit", "get", BKP, "0"}, &out), 0) << out;
	const std::string bkp_unit = tool_word(out, "index");
	ASSERT_FALSE(bkp_unit.empty()) << out;
	auto add = [&](const std::string &name, int spi, const std::string &unit_index, const std::string &extra) {
		std::string line = "sa add " + name + " dir out spi " + std::to_string(spi) +
		    " replay 4 proto esp mode tu src 192.0.2.1 dst 192.0.2.2 af 2 unit " + unit_index + " enc 3des-cbc:" +
		    KEY_3DES + " auth hmac-sha1:" + AUTH_SHA1 + " " + extra;
		return rtsock_line(line, &out) == 0 ? "" : line + ": " + out;
	};
	ASSERT_EQ(add("east", 1000, unit, std::string("device ") + DEV + " backup " + BKP), "");
	ASSERT_EQ(sa("add", "in", 2000), "");
	ASSERT_EQ(sa_msgs(2).size(), 2u) << fe.state();

	ASSERT_EQ(rtsock_tool({"stats", "unit", DEV, "0"}, &out), 0) << out;
	// the request names the unit and its SAs' cookies: encrypt 0, decrypt 1
	const auto asked = lines_with(fe.state(), {" 3/106 "});
	ASSERT_FALSE(asked.empty()) << fe.state();
	body req(sizeof(if_msg_es_ifl_sa_info_req));
	req.u32(offsetof(if_msg_es_ifl_sa_info_req, ifd_index), ifd_index);
	req.u32(offsetof(if_msg_es_ifl_sa_info_req, ifl_index), (uint32_t)std::stoul(unit));
	req.u16(offsetof(if_msg_es_ifl_sa_info_req, encrypt_cookie), 0);
	req.u16(offsetof(if_msg_es_ifl_sa_info_req, decrypt_cookie), 1);
	std::string got = hex_field(asked.back());
	// all but the request's id
	const size_t id_at = 2 * offsetof(if_msg_es_ifl_sa_info_req, req_id);
	std::string want = req.hex();
	ASSERT_EQ(got.size(), want.size()) << got;
	got.replace(id_at, 4, "0000");
	EXPECT_EQ(got, want);

	// the tunnel's last SA going hands the sequence on
	ASSERT_EQ(sa("delete", "in", 2000), "");
	ASSERT_EQ(sa("delete", "out", 1000), "");
	ASSERT_EQ(add("west", 3000, bkp_unit, std::string("device ") + BKP + " subunit 0 snapshot yes"), "");
	ASSERT_EQ(add("north", 3001, bkp_unit, std::string("device ") + BKP + " subunit 0"), "");
	const auto v = sa_msgs(6);
	ASSERT_EQ(v.size(), 6u) << fe.state();
	auto seq_of = [](const std::string &m) {
		const std::string h = hex_field(m);
		const size_t at = 2 * offsetof(if_msg_es_sa_add, seq);
		return h.size() >= at + 8 ? std::stoul(h.substr(at, 8), nullptr, 16) : 0ul;
	};
	auto spi_of = [](const std::string &m) {
		const std::string h = hex_field(m);
		const size_t at = 2 * offsetof(if_msg_es_sa_add, spi);
		return h.size() >= at + 8 ? std::stoul(h.substr(at, 8), nullptr, 16) : 0ul;
	};
	// fesim's engine 0 counted 700
	EXPECT_EQ(spi_of(v[4]), 3000ul) << fe.state();
	EXPECT_EQ(seq_of(v[4]), 700ul) << fe.state();
	// without asking for it an SA starts from 0
	EXPECT_EQ(spi_of(v[5]), 3001ul) << fe.state();
	EXPECT_EQ(seq_of(v[5]), 0ul) << fe.state();
}

} // namespace es_sa_fesim_test
