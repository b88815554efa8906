// The master's record of its backup routing engine: set while the backup's
// ifstate client lives, counting what the chain compressed for it, and the
// backup side's unit slot that keeps a tunnel's per-peer token.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/ifmedia/if_pfe_tun.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/re_peer_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

using namespace ret;

namespace {

int send_dev(struct socket *so, uint8_t op, const char *name)
{
	return ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(op, name));
}

} // namespace

KTEST(PeerSlave, TheBackupsRecordLivesWithItsClientAndCountsWhatWasCompressedForIt)
{
	KT_ASSERT_TRUE(listen());
	int saved_reconnect = pfe_reconnect_hz;
	slave_sync_stats[0] = {};
	{
		backup b;
		b.acks = false;   // what it is sent stays pending for it
		KT_ASSERT_TRUE(b.bring_up(1));
		struct pfe_peer_t *s = get_slave_peer(0);
		KT_ASSERT_TRUE(s != nullptr);
		KT_EXPECT_EQ(s->pfe_type, PFE_PEER_TYPE_SLAVE_RE);
		KT_EXPECT_TRUE(get_slave_peer(1) == nullptr);
		KT_EXPECT_TRUE(peer_is_slave(s));

		ifmsgtest::setup();
		struct socket *so = kt_rts_socket();
		// Counted only while the knob is on.
		pfe_slave_sync_upd_stats = 0;
		KT_ASSERT_EQ(send_dev(so, RTM_ADD, "ge-0/0/31"), 0);
		KT_ASSERT_EQ(send_dev(so, RTM_CHANGE, "ge-0/0/31"), 0);
		KT_EXPECT_EQ(slave_sync_stats[0].online_changes, 0u);
		// A change of a record still queued: it was pending for the backup
		// (not yet sent, or sent and not acknowledged) and is compressed.
		pfe_slave_sync_upd_stats = 1;
		KT_ASSERT_EQ(send_dev(so, RTM_ADD, "ge-0/0/32"), 0);
		mtx_lock(&Giant);
		struct ifd_t *ifd = ifd_find("ge-0/0/32", 9);
		KT_ASSERT_TRUE(ifd != nullptr);
		ifd_change(ifd, 2);
		ifd_change(ifd, 2);
		mtx_unlock(&Giant);
		pfe_slave_sync_upd_stats = 0;
		KT_EXPECT_EQ(s->pfe_mgmt_state, PFE_MGMT_ONLINE);
		KT_EXPECT_GT(slave_sync_stats[0].online_changes, 0u);
		KT_EXPECT_EQ(slave_sync_stats[0].online_compressed, slave_sync_stats[0].online_changes);
		KT_EXPECT_EQ(slave_sync_stats[0].resync_changes, 0u);
		soclose(so);

		// The backup goes: past its reconnect time its record is closed
		// and the VKS has no backup, nor a ready one.
		pfe_reconnect_hz = 1;
		b.f.disconnect();
		for (int i = 0; i < 3000 && get_slave_peer(0) != nullptr; i++)
			run(1);
		KT_EXPECT_TRUE(get_slave_peer(0) == nullptr);
		KT_EXPECT_EQ(s->pfe_mgmt_state, PFE_MGMT_CLOSED);
		KT_EXPECT_EQ(is_slave_peer_zvlt_ready, 0);
		KT_EXPECT_EQ(qzv_kernel_caps[QZV_CAP_SLAVE_ZVLT_R0], 0u);
	}
	pfe_reconnect_hz = saved_reconnect;
}

// The backup's unit slot: a tunnel unit's delete clears the peer's token
// and bit in the record's per-peer area; an add without a tunnel and a
// delete without an area change nothing; a missing record is answered 1.
KTEST(PeerSlave, ATunnelUnitsDeleteClearsThePeersTokenAndBit)
{
	KT_ASSERT_TRUE(listen());
	backup b;
	KT_ASSERT_TRUE(b.bring_up(1));
	struct pfe_peer_t *s = get_slave_peer(0);
	KT_ASSERT_TRUE(s != nullptr);
	int n = peer_index(s);
	KT_ASSERT_TRUE(n >= 0 && n < 64);

	struct area {
		struct if_pfe_tun_ifs hdr;
		uint64_t sent[1];
		uint32_t encap[64];
	};
	static area a;
	a = {};
	a.hdr.nbits = 64;
	a.hdr.sent = a.sent;
	a.hdr.encap_ifl = a.encap;
	a.hdr.tunnel = 1;
	a.sent[0] = 1ull << n | 1ull << ((n + 1) % 64);
	a.encap[n] = 77;
	a.encap[(n + 1) % 64] = 78;
	static struct rts_ifl_ifstate r;
	r = {};
	KT_EXPECT_EQ(ifl_slave_re_update(s, 3, &r.ifs.rts_ifs_ident, nullptr), 1);
	KT_EXPECT_EQ(ifl_slave_re_update(s, 3, &r.ifs.rts_ifs_ident, &r), 1);   // no area: nothing
	KT_EXPECT_TRUE(r.tun == nullptr);
	KT_EXPECT_EQ(ifl_slave_re_update(s, 1, &r.ifs.rts_ifs_ident, &r), 1);   // no unit: nothing made
	KT_EXPECT_TRUE(r.tun == nullptr);
	r.tun = &a.hdr;
	KT_EXPECT_EQ(ifl_slave_re_update(s, 3, &r.ifs.rts_ifs_ident, &r), 1);
	KT_EXPECT_EQ(a.encap[n], 0u);
	KT_EXPECT_EQ(a.sent[0] >> n & 1, 0u);
	// Another peer's token stays.
	KT_EXPECT_EQ(a.encap[(n + 1) % 64], 78u);
	KT_EXPECT_EQ(a.sent[0] >> ((n + 1) % 64) & 1, 1u);
	r.tun = nullptr;
	KT_EXPECT_EQ(iff_slave_re_update(s, 1, nullptr, nullptr), 1);
}

// A backup routing engine in this routing engine's own slot is this one
// seen through a loop: it is closed as the master's peer.
KTEST(PeerSlave, ABackupInTheMastersOwnSlotIsClosed)
{
	KT_ASSERT_TRUE(listen());
	backup b;
	uint32_t own = (uint32_t)qzv_get_re_slotid();
	b.f.index = own;
	KT_ASSERT_EQ(b.f.connect((uint16_t)(2100 + own)), 0);
	KT_ASSERT_EQ(b.send_info(), 0);
	// Closed at identification: never Opening, its connection dropped, its
	// record gone.
	KT_EXPECT_TRUE(b.f.wait_eof());
	KT_EXPECT_EQ(state_of(PFE_PEER_TYPE_SLAVE_RE, own), PFE_MGMT_INVALID);
}
