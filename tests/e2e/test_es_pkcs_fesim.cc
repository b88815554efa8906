// PKCS requests a key daemon writes on build/kernel's routing socket for an
// encryption-services device reach a simulated engine of the device's slot
// as IF Management messages whose subtype is the engine operation: the
// image's header in network order, the device's index in its first word,
// the operands least significant byte first. The engine's answer comes
// back to the daemon's topic-17 subscription.
#include <cstring>

#include "sys/netinet/ipsec/ipsec_pkcs.h"
#include "tests/e2e/fesim_process.h"

namespace es_pkcs_fesim_test {

using namespace fesime2e;
using libsyscall::arg;

const char *DEV = "es-0/1/0";

struct EsPkcsFesim : ::testing::Test, wired_kernel {
	EsPkcsFesim() : wired_kernel("", KERNEL_BIN, true) {}
	libsyscall::conn other;
	uint32_t fd = 0, sub = 0;
	uint32_t ifd_index = 0;

	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online(), "");
		std::string out, err;
		// The card the device's tunnel PIC sits on, then the device.
		ASSERT_EQ(rtsock_tool({"card", "add", "index", "1", "type", "0", "state", "1"}, &out), 0) << out;
		ASSERT_EQ(rtsock_tool({"device", "add", DEV, "porttype", "31", "fpc", "0", "pic", "1"}, &out), 0) << out;
		ASSERT_EQ(rtsock_tool({"device", "get", DEV}, &out), 0) << out;
		ifd_index = (uint32_t)std::stoul("0" + tool_word(out, "index"));
		ASSERT_TRUE(other.connect(k.sock, err)) << err;
		ASSERT_NE(ifd_index, 0u) << out;
		fd = route_socket(c);
		sub = route_socket(other);
		const uint64_t topics = 1ull << sysabi::RTS_TOPIC_PKCS;
		ASSERT_EQ(other.call(sysabi::CALL_setsockopt, {arg::value_of(sub), arg::value_of(sysabi::SYS_AF_ROUTE),
			arg::value_of(sysabi::ROUTE_FLAGS), arg::in(&topics, 8), arg::value_of(8)})
			  .error,
		    0);
	}
	static uint32_t route_socket(libsyscall::conn &on)
	{
		libsyscall::result r = on.call(sysabi::CALL_socket,
		    {arg::value_of(sysabi::SYS_AF_ROUTE), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(0)});
		EXPECT_EQ(r.error, 0);
		return r.rv0;
	}
	// A request naming DEV, each part's bytes counting up from 1.
	static std::vector<uint8_t> request(uint32_t crypto_op, uint32_t id, std::vector<std::pair<int, uint16_t>> parts)
	{
		parts.push_back({PKCS_IFDNAME, (uint16_t)(strlen(DEV) + 1)});
		struct ipsec_pkcs_msg h;
		memset(&h, 0, sizeof(h));
		h.version = 99;
		h.type = sysabi::RTS_TYPE_PKCS;
		h.op = 1;
		h.hdrlen = IPSEC_PKCS_HDRLEN;
		h.async_id = id;
		h.crypto_op = crypto_op;
		for (auto &p : parts)
			h.len[p.first] = p.second;
		std::vector<uint8_t> b(IPSEC_PKCS_HDRLEN);
		for (int i = 0; i < PKCS_NPARTS; i++) {
			size_t at = b.size();
			b.resize(at + ((h.len[i] + 3u) & ~3u));
			for (uint16_t k = 0; k < h.len[i]; k++)
				b[at + k] = i == PKCS_IFDNAME ? (uint8_t)DEV[k] : (uint8_t)(k + 1);
		}
		h.msglen = (uint32_t)b.size();
		memcpy(b.data(), &h, sizeof(h));
		return b;
	}
	int send(const std::vector<uint8_t> &b)
	{
		return c.call(sysabi::CALL_write,
			    {arg::value_of(fd), arg::in(b.data(), (uint32_t)b.size()), arg::value_of((uint32_t)b.size())})
		    .error;
	}
	// The subscriber's next record, waiting at most ms; empty for none.
	std::vector<uint8_t> reply(int ms)
	{
		std::vector<uint8_t> got;
		until_ms(ms, [&] {
			std::vector<uint8_t> b(2048);
			libsyscall::result r = other.call(sysabi::CALL_recvfrom,
			    {arg::value_of(sub), arg::out(b.data(), 2048), arg::value_of(2048),
				arg::value_of(sysabi::SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)});
			if (r.error != 0)
				return false;
			b.resize(r.rv0);
			got = b;
			return true;
		});
		return got;
	}
	std::vector<std::string> wait_for(int subtype, size_t n)
	{
		std::vector<std::string> v;
		const std::string tag = " 3/" + std::to_string(subtype) + " ";
		until_ms(10000, [&] { return (v = lines_with(fe.state(), {tag})).size() >= n; });
		return v;
	}
};

const std::vector<std::pair<int, uint16_t>> RSA_SIGN_PARTS = {
	{PKCS_P, 128}, {PKCS_Q, 128}, {PKCS_DP, 128}, {PKCS_DQ, 128}, {PKCS_PINV, 128}, {PKCS_INPUT, 256}};

// An operand of n bytes counting up from 1 as its slot holds it: reversed.
void slot(body &b, size_t at, size_t n)
{
	for (size_t j = 0; j < n; j++)
		b.u8(at + j, (uint32_t)(n - j));
}

TEST_F(EsPkcsFesim, AnRsaSignatureGoesToTheEngineAndItsAnswerToTheDaemon)
{
	ASSERT_EQ(send(request(PKCS_RSA_SIGN, 31337, RSA_SIGN_PARTS)), 0) << tail_of(k.console(), 20);
	auto v = wait_for(PKCS_ES_RSA_SIGN, 1);
	ASSERT_EQ(v.size(), 1u) << fe.state();
	using I = pkcs_es_rsa_sign;
	body want(sizeof(I));
	want.u32(offsetof(I, ifd), ifd_index);
	want.u32(offsetof(I, id), 31337);
	want.u32(offsetof(I, input_bits), 2048);
	want.u16(offsetof(I, p_bits), 1024);
	want.u16(offsetof(I, q_bits), 1024);
	for (size_t at : {offsetof(I, p), offsetof(I, q), offsetof(I, dp), offsetof(I, dq), offsetof(I, pinv)})
		slot(want, at, 128);
	slot(want, offsetof(I, input), 256);
	EXPECT_EQ(hex_field(v[0]), want.hex());

	// The engine signs with the input it was given: the daemon reads its
	// own input back, most significant byte first again.
	std::vector<uint8_t> got = reply(10000);
	ASSERT_EQ(got.size(), IPSEC_PKCS_HDRLEN + 256u) << tail_of(k.console(), 20);
	struct ipsec_pkcs_msg h;
	memcpy(&h, got.data(), sizeof(h));
	EXPECT_EQ(h.type, sysabi::RTS_TYPE_PKCSREPLY);
	EXPECT_EQ(h.async_id, 31337u);
	EXPECT_EQ(h.crypto_op, (uint32_t)PKCS_RSA_SIGN);
	EXPECT_EQ(h.status, 0u);
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(got[IPSEC_PKCS_HDRLEN + i], (uint8_t)(i + 1)) << i;
}

TEST_F(EsPkcsFesim, EveryOperationsHeaderGoesInNetworkOrder)
{
	// DH generation: the constants 32 and 1, then n and g bits.
	ASSERT_EQ(send(request(PKCS_DH_GENERATE, 7, {{PKCS_N, 128}, {PKCS_G, 1}})), 0);
	auto v = wait_for(PKCS_ES_DH_GEN, 1);
	ASSERT_EQ(v.size(), 1u) << fe.state();
	{
		using I = pkcs_es_dh_gen;
		body want(sizeof(I));
		want.u32(offsetof(I, ifd), ifd_index);
		want.u32(offsetof(I, id), 7);
		want.u16(offsetof(I, c32), 32);
		want.u16(offsetof(I, c1), 1);
		want.u16(offsetof(I, n_bits), 1024);
		want.u16(offsetof(I, g_bits), 8);
		slot(want, offsetof(I, g), 1);
		slot(want, offsetof(I, n), 128);
		EXPECT_EQ(hex_field(v[0]), want.hex());
	}
	// DSA verification: the 40-byte signature as r and s, each reversed.
	ASSERT_EQ(send(request(PKCS_DSA_VERIFY, 8,
		      {{PKCS_P, 64}, {PKCS_G, 64}, {PKCS_Y, 64}, {PKCS_Q, 20}, {PKCS_INPUT, 20}, {PKCS_OUTPUT, 40}})),
	    0);
	v = wait_for(PKCS_ES_DSA_VERIFY, 1);
	ASSERT_EQ(v.size(), 1u) << fe.state();
	{
		using I = pkcs_es_dsa_verify;
		body want(sizeof(I));
		want.u32(offsetof(I, ifd), ifd_index);
		want.u32(offsetof(I, id), 8);
		want.u32(offsetof(I, input_bits), 160);
		want.u16(offsetof(I, c1), 1);
		want.u16(offsetof(I, p_bits), 512);
		slot(want, offsetof(I, q), 20);
		for (size_t at : {offsetof(I, p), offsetof(I, g), offsetof(I, y)})
			slot(want, at, 64);
		slot(want, offsetof(I, input), 20);
		for (size_t j = 0; j < 20; j++) {
			want.u8(offsetof(I, r) + j, (uint32_t)(20 - j));
			want.u8(offsetof(I, s) + j, (uint32_t)(40 - j));
		}
		EXPECT_EQ(hex_field(v[0]), want.hex());
	}
	// Both answers reach the daemon, in order, with their operations.
	std::vector<uint8_t> a = reply(10000), b = reply(10000);
	ASSERT_GE(a.size(), IPSEC_PKCS_HDRLEN);
	ASSERT_GE(b.size(), IPSEC_PKCS_HDRLEN);
	struct ipsec_pkcs_msg ha, hb;
	memcpy(&ha, a.data(), sizeof(ha));
	memcpy(&hb, b.data(), sizeof(hb));
	EXPECT_EQ(ha.async_id, 7u);
	EXPECT_EQ(ha.crypto_op, (uint32_t)PKCS_DH_GENERATE);
	EXPECT_EQ(hb.async_id, 8u);
	EXPECT_EQ(hb.crypto_op, (uint32_t)PKCS_DSA_VERIFY);
	EXPECT_EQ(hb.verify, 1u);
}

TEST_F(EsPkcsFesim, AnUnknownDeviceIsRefusedAndNothingIsSent)
{
	std::vector<uint8_t> r = request(PKCS_RSA_SIGN, 9, RSA_SIGN_PARTS);
	// "es-0/1/0" becomes "es-0/1/9", which no one made.
	size_t at = r.size() - 12;
	ASSERT_EQ(r[at + 7], '0');
	r[at + 7] = '9';
	EXPECT_EQ(send(r), sysabi::SYS_EINVAL);
	EXPECT_TRUE(until_ms(10000, [&] {
		return k.console().find("CRYPTO:if_pfe_es_pkcs_op: Invalid ifd (es-0/1/9).") != std::string::npos;
	})) << tail_of(k.console(), 20);
	EXPECT_TRUE(lines_with(fe.state(), {" 3/101 "}).empty());
	EXPECT_TRUE(reply(200).empty());
}

} // namespace es_pkcs_fesim_test
