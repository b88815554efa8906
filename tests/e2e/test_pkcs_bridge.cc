// PKCS requests on build/kernel through the bridge, as a key daemon writes
// them: in the relay's test mode an RSA signature is answered on topic 17
// as a type-45 message (2048 bits whose bytes count down, the engine's
// counting-up bytes turned back), a DSA verification with a 41-byte
// signature is refused EMSGSIZE, and without test mode a request naming
// no device EINVAL.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sys/netinet/ipsec/ipsec_pkcs.h"
#include "tests/e2e/rts_bridge.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using tnpe2e::set_u32;

class PkcsBridge : public RtsBridgeTest {
protected:
	PkcsBridge() : RtsBridgeTest(KERNEL_BIN) {}
	// A request of the crypto operation with the given part lengths, each
	// part's bytes counting up.
	static std::vector<uint8_t> request(uint32_t crypto_op, uint32_t id,
	    const std::vector<std::pair<int, uint16_t>> &parts)
	{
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
				b[at + k] = (uint8_t)(k + 1);
		}
		h.msglen = (uint32_t)b.size();
		memcpy(b.data(), &h, sizeof(h));
		return b;
	}
	int send(uint32_t fd, const std::vector<uint8_t> &b)
	{
		using libsyscall::arg;
		return c.call(sysabi::CALL_write, {arg::value_of(fd), arg::in(b.data(), (uint32_t)b.size()),
			arg::value_of((uint32_t)b.size())})
		    .error;
	}
};

const std::vector<std::pair<int, uint16_t>> RSA_SIGN_PARTS = {
	{PKCS_P, 128}, {PKCS_Q, 128}, {PKCS_DP, 128}, {PKCS_DQ, 128}, {PKCS_PINV, 128}, {PKCS_INPUT, 256}};

} // namespace

TEST_F(PkcsBridge, TestModeAnswersOnTopic17)
{
	ASSERT_EQ(set_u32(c, "net.inet.ipsec.pkcs_testing", 1), 0);
	// The subscriber is another session (another process) than the writer.
	libsyscall::conn other;
	std::string err;
	ASSERT_TRUE(other.connect(k.sock, err)) << err;
	uint32_t sub = route_socket(other), fd = route_socket();
	const uint64_t topics = 1ull << sysabi::RTS_TOPIC_PKCS;
	ASSERT_EQ(setopt(other, sub, sysabi::ROUTE_FLAGS, &topics, sizeof(topics)), 0);

	ASSERT_EQ(send(fd, request(PKCS_RSA_SIGN, 31337, RSA_SIGN_PARTS)), 0);
	std::vector<uint8_t> got(1024);
	using libsyscall::arg;
	libsyscall::result r = other.call(sysabi::CALL_recvfrom, {arg::value_of(sub), arg::out(got.data(), 1024),
		arg::value_of(1024), arg::value_of(0), arg::value_of(0), arg::value_of(0)});
	ASSERT_EQ(r.error, 0);
	ASSERT_GE(r.rv0, IPSEC_PKCS_HDRLEN);
	struct ipsec_pkcs_msg h;
	memcpy(&h, got.data(), sizeof(h));
	EXPECT_EQ(h.type, sysabi::RTS_TYPE_PKCSREPLY);
	EXPECT_EQ(h.async_id, 31337u);
	EXPECT_EQ(h.crypto_op, (uint32_t)PKCS_RSA_SIGN);
	EXPECT_EQ(h.status, 0u);
	EXPECT_EQ(h.len[PKCS_OUTPUT], 256u);
	ASSERT_EQ(r.rv0, IPSEC_PKCS_HDRLEN + 256);
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(got[IPSEC_PKCS_HDRLEN + i], (uint8_t)(255 - i)) << i;

	std::vector<std::pair<int, uint16_t>> dsa = {
		{PKCS_P, 128}, {PKCS_G, 128}, {PKCS_Y, 128}, {PKCS_Q, 20}, {PKCS_INPUT, 20}, {PKCS_OUTPUT, 41}};
	EXPECT_EQ(send(fd, request(PKCS_DSA_VERIFY, 1, dsa)), sysabi::SYS_EMSGSIZE);
	EXPECT_EQ(send(fd, request(PKCS_RSA_ENCRYPT, 2, RSA_SIGN_PARTS)), sysabi::SYS_EINVAL);
	EXPECT_TRUE(receive(fd).empty());

	// Without test mode the engines' driver needs a device.
	ASSERT_EQ(set_u32(c, "net.inet.ipsec.pkcs_testing", 0), 0);
	EXPECT_EQ(send(fd, request(PKCS_RSA_SIGN, 3, RSA_SIGN_PARTS)), sysabi::SYS_EINVAL);
	EXPECT_TRUE(wait_until(10000, [&] {
		return k.console().find("CRYPTO:if_pfe_es_pkcs_op: data is null.") != std::string::npos;
	})) << tail_of(k.console(), 20);
}
