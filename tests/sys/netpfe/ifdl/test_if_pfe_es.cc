// A relay group's split hands the peer index that takes over what the
// engines had the channels the old index had: its bit and its cookie;
// an index without a channel, or one past the record's room, moves nothing.
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netpfe/ifdl/if_pfe_es.h"
#include "sys/netrtsock/rtsock_ipsec.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/kt_ipsec.h"

KTEST(IfPfeEs, ARelayGroupSplitMovesAnSasChannels)
{
	mtx_lock(&Giant);
	struct ipsec_sadb_entry *in = nullptr, *out = nullptr;
	KT_ASSERT_EQ(kt_sa_pair_add("kt-es-chan", 0x5151, 50, IPSEC_SADB_MODE_TRANSPORT, 0, nullptr, nullptr, &in, &out), 0);
	KT_ASSERT_TRUE(out != nullptr && out->sadbe_ifstate != nullptr);
	struct rts_sadb_channels *ch = rts_sadb_ifstate_channels(out->sadbe_ifstate);
	KT_ASSERT_TRUE(ch != nullptr);
	KT_EXPECT_EQ(ch->mask, 0u);
	KT_EXPECT_EQ(ch->cookie[0], -1);

	ch->mask = 1ull << 2;
	ch->cookie[2] = 6;
	sadb_fixup_post_relayg_split(out->sadbe_ifstate, 2, 40);
	KT_EXPECT_EQ(ch->mask, (1ull << 2) | (1ull << 40));
	KT_EXPECT_EQ(ch->cookie[40], 6);
	// No channel on the old index, or indexes past the room: nothing.
	sadb_fixup_post_relayg_split(out->sadbe_ifstate, 3, 7);
	sadb_fixup_post_relayg_split(out->sadbe_ifstate, 2, RTS_SADB_CHAN_PEERS);
	sadb_fixup_post_relayg_split(out->sadbe_ifstate, RTS_SADB_CHAN_PEERS + 1, 7);
	KT_EXPECT_EQ(ch->mask, (1ull << 2) | (1ull << 40));
	KT_EXPECT_EQ(ch->cookie[7], -1);
	sadb_fixup_post_relayg_split(nullptr, 2, 7);

	for (uint16_t dir = IPSEC_SADB_DIR_IN; dir <= IPSEC_SADB_DIR_OUT; dir++) {
		struct ipsec_sadb_req r;
		memset(&r, 0, sizeof(r));
		r.dir = dir;
		r.spi = 0x5151;
		struct ipsec_sadb_entry *e = nullptr;
		KT_EXPECT_EQ(ipsec_sadb_request(IPSEC_SADB_OP_DELETE, 0, 10, "kt-es-chan", &r, &e), 0);
	}
	mtx_unlock(&Giant);
}
