// Interface mismatches told to the subscribers of their topic: the message
// with the key cut to its bits, a key too long for any family left as a gap
// in the subscribers' sequence, and the tap interface's hook told of every
// listener that comes and goes.
#include "sys/netrtsock/if/rtsock_ifmm.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

uint8_t reply[512];
int hook_adds, hook_removes;
void count_hook(int unregister) { (unregister ? hook_removes : hook_adds)++; }

} // namespace

KTEST(IfMismatchTopic, SubscribersHearTheKeyToItsBits)
{
	hook_adds = hook_removes = 0;
	rts_ifmmregister_callback = count_hook;
	struct socket *sub = kt_rts_socket();
	sotortcb(sub)->rtcb_pid += 1000;   // another daemon
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_IFMM), 0);
	KT_EXPECT_EQ(hook_adds, 1);

	uint8_t key[40];
	for (uint32_t i = 0; i < sizeof(key); i++)
		key[i] = (uint8_t)(0xf0 | i);
	struct {
		int16_t af;
		uint16_t bits;
		uint32_t len;
		uint8_t last;   // the last key byte sent
	} cases[] = { { 2, 104, 56, 0xfc }, { 28, 256, 72, 0xff }, { 2, 13, 44, 0xf0 }, { 2, 0, 40, 0 } };
	uint32_t seq = 0;
	for (const auto &c : cases) {
		rts_ifmmreport(c.af, 77, c.bits, key);
		KT_ASSERT_EQ(kt_rts_recv(sub, reply, sizeof(reply)), (int)c.len);
		KT_EXPECT_EQ(reply[RTS_HDR_VERSION], RTS_IFMM_VERSION);
		KT_EXPECT_EQ(reply[RTS_HDR_TYPE], RTS_TYPE_IFMM);
		KT_EXPECT_EQ(reply[RTS_HDR_OP], RTM_ADD);
		KT_EXPECT_EQ(le32dec(reply + RTS_HDR_LEN), c.len);
		KT_EXPECT_EQ(le16dec(reply + RTS_SM_HDRLEN_OFF), RTS_IFMM_HDRLEN);
		KT_EXPECT_EQ(reply[RTS_IFMM_AF], (uint8_t)c.af);
		KT_EXPECT_EQ(le32dec(reply + RTS_IFMM_IFL_INDEX), 77u);
		KT_EXPECT_EQ(le16dec(reply + RTS_IFMM_KEYBITS), c.bits);
		uint32_t whole = c.bits / 8;
		KT_EXPECT_EQ(memcmp(reply + RTS_IFMM_HDRLEN, key, whole), 0);
		if (c.bits != 0)
			KT_EXPECT_EQ(reply[RTS_IFMM_HDRLEN + (c.bits - 1) / 8], c.last);
		for (uint32_t i = RTS_IFMM_HDRLEN + (c.bits + 7) / 8; i < c.len; i++)
			KT_EXPECT_EQ(reply[i], 0);
		seq = le32dec(reply + RTS_HDR_SEQ);
	}
	// Too long a key is not cut: the subscriber sees one message missing.
	rts_ifmmreport(2, 77, RTS_IFMM_MAX_KEYBITS + 1, key);
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	rts_ifmmreport(2, 77, 104, key);
	KT_ASSERT_EQ(kt_rts_recv(sub, reply, sizeof(reply)), 56);
	KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SEQ), seq + 2);

	KT_ASSERT_EQ(kt_rts_set_topics(sub, 0), 0);
	KT_EXPECT_EQ(hook_removes, 1);
	rts_ifmmreport(2, 77, 104, key);
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	soclose(sub);
	rts_ifmmregister_callback = nullptr;
}
