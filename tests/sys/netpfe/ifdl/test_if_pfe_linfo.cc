// A unit's kept configuration as the raw TLVs of its routing-socket
// messages: the size asked for covers what is written, a delete carries
// only the options, and nothing is written past the room given.
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

KTEST(IfPfeLinfo, SizesCoverWhatIsWrittenAndDeletesCarryOnlyOptions)
{
	struct ifl_t *ifl = iftest::new_ifl(0);
	uint8_t buf[256];
	struct {
		const char *what;
		int op;
		uint32_t size, written;
	} bare[] = { { "add", 1, 28, 16 }, { "delete", 3, 0, 0 } };
	for (const auto &c : bare) {
		KT_EXPECT_EQ(if_pfe_linfo(c.op, ifl, nullptr, 0), c.size);
		KT_EXPECT_EQ(if_pfe_linfo(c.op, ifl, buf, sizeof(buf)), c.written);
	}
	KT_ASSERT_EQ(if_pfe_ifl_add(ifl), 0);
	struct ifl_pfe *rec = ifl->ifl_pfe;
	rec->opts[0] = 0x1234;
	rec->in_overhead = -3;
	// Options (24), then the overheads (16 of the 28 kept for them).
	KT_EXPECT_EQ(if_pfe_linfo(1, ifl, nullptr, 0), 52u);
	KT_EXPECT_EQ(if_pfe_linfo(1, ifl, buf, sizeof(buf)), 40u);
	uint16_t t, l, o;
	memcpy(&t, buf, 2);
	memcpy(&l, buf + 2, 2);
	memcpy(&o, buf + 4, 2);
	KT_EXPECT_EQ(t, 4);
	KT_EXPECT_EQ(l, 22);
	KT_EXPECT_EQ(o, 0x1234);
	memcpy(&t, buf + 24, 2);
	KT_EXPECT_EQ(t, 345);
	KT_EXPECT_EQ((int8_t)buf[28], -3);
	KT_EXPECT_EQ(if_pfe_linfo(3, ifl, nullptr, 0), 24u);
	KT_EXPECT_EQ(if_pfe_linfo(3, ifl, buf, sizeof(buf)), 24u);

	// A stored multicast statistics flag and flow control fill the room.
	struct ifl_tlv_info *info = static_cast<struct ifl_tlv_info *>(malloc(sizeof(*info), M_TEMP, M_WAITOK | M_ZERO));
	rec->tlv_info = info;
	const uint8_t mcast[8] = { 0x27, 0x01, 5, 0, 1, 0, 0, 0 };
	KT_ASSERT_EQ(if_pfe_ifl_tlv_store(info, mcast), 0);
	uint8_t fc[IFD_FC_CONFIG_LEN] = { 1, 2, 3, 4, 5 };
	rec->fc_config = fc;
	KT_EXPECT_EQ(if_pfe_linfo(1, ifl, nullptr, 0), 60u);
	KT_EXPECT_EQ(if_pfe_linfo(1, ifl, buf, sizeof(buf)), 60u);
	memcpy(&t, buf + 52, 2);
	KT_EXPECT_EQ(t, 295);
	KT_EXPECT_EQ(buf[56], 1);

	// Too little room: what fits, and not a byte beyond.
	const uint32_t rooms[] = { 0, 7, 30, 59 };
	for (uint32_t room : rooms) {
		memset(buf, 0xa5, sizeof(buf));
		uint32_t n = if_pfe_linfo(1, ifl, buf, room);
		KT_EXPECT_TRUE(n <= room);
		for (uint32_t i = room; i < sizeof(buf); i++)
			KT_EXPECT_EQ(buf[i], 0xa5);
	}
	rec->fc_config = nullptr;
	KT_EXPECT_EQ(if_pfe_linfo(1, nullptr, nullptr, 0), 0u);
}
