// A peer's information record and statistics copies, on records built here.
#include "sys/netpfe/peer/peer_fill.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfe_stats.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"

namespace {

// Builds zeroed peer records with a different value in each counter checked, so that a mixed-up
// field shows, and runs the information record and the statistics copies over them. The first test
// fills one record from an attached and then a detached peer; the second copies statistics before
// and after the peer gets a store. Each test owns the record it is given and frees it with M_TEMP.
struct pfe_peer_t *fake_peer(uint32_t attach)
{
	auto *p = static_cast<struct pfe_peer_t *>(malloc(sizeof(struct pfe_peer_t), M_TEMP, M_WAITOK | M_ZERO));
	p->pfe_type = 2;
	p->pfe_index = 3;
	p->pfe_vksid = 0;
	p->pfe_attach_state = attach;
	p->pfe_mgmt_state = PFE_MGMT_ONLINE;
	p->pfe_mgmt_addr = 0x10000013;
	p->pfe_detach_count = 4;
	p->pfe_event_time = 77;
	p->pfe_attach_count = 5;
	p->pfe_rcv.pfe_rcv_modes[11][2] = 1;
	p->pfe_cnt.msgs_received = 9;
	p->pfe_rx_errors = 6;
	p->pfe_cnt.fwd_failures = 8;
	return p;
}

} // namespace

// An attached peer shows its counters; a detached one only its history.
KTEST(PeerFill, InformationRecordByAttachState)
{
	// Shared by both passes: the detached peer comes second, so its expected zeros also prove that
	// the attached peer's values were cleared.
	static struct pfe_peer_info_rec rec;
	static const uint32_t attaches[] = { 1, 2 };
	for (uint32_t attach : attaches) {
		struct pfe_peer_t *p = fake_peer(attach);
		KT_ASSERT_EQ(pfe_peer_info_record(p, &rec), 0);
		KT_EXPECT_EQ(rec.index, 3u);
		KT_EXPECT_EQ(rec.type, 2u);
		KT_EXPECT_EQ(rec.attach_state, attach);
		KT_EXPECT_EQ(rec.detach_count, 4u);
		KT_EXPECT_EQ(rec.event_time, 77u);
		KT_EXPECT_EQ(rec.counts[0], 5u);
		KT_EXPECT_EQ(rec.mgmt_addr, 0x10000013u);
		bool attached = attach == 1;
		KT_EXPECT_EQ(rec.mgmt_state, attached ? (uint32_t)PFE_MGMT_ONLINE : 0u);
		KT_EXPECT_EQ(rec.rcv.pfe_rcv_modes[11][2], attached ? 1 : 0);
		KT_EXPECT_EQ(rec.conn[3], attached ? 9u : 0u);
		KT_EXPECT_EQ(rec.conn[23], attached ? 6u : 0u);
		// conn_block holds the counters from delivered[1][1] to the end of the structure, so its
		// last four bytes are fwd_failures, set to 8.
		uint32_t last;
		memcpy(&last, rec.conn_block + sizeof(struct pfe_peer_counters) -
		    offsetof(struct pfe_peer_counters, delivered[1][1]) - 4, 4);
		KT_EXPECT_EQ(last, attached ? 8u : 0u);
		free(p, M_TEMP);
	}
	KT_EXPECT_EQ(pfe_peer_info_record(nullptr, &rec), EINVAL);
}

// Copies never read past a block: a longer destination is zero-filled, a
// peer without answers or a queue out of range gives zeros.
KTEST(PeerFill, StatisticsCopiesStayInTheirBlock)
{
	struct pfe_peer_t *p = fake_peer(1);
	uint8_t out[600];
	// The 0xee pattern tells bytes written as zero from bytes left alone; the store pointer is
	// still null here.
	memset(out, 0xee, sizeof(out));
	pfe_peer_fill_traffic_stats(p, out, sizeof(out));
	for (uint8_t v : out)
		KT_ASSERT_EQ(v, 0);
	p->pfe_stats_store = static_cast<struct pfe_peer_stats_store *>(
	    malloc(sizeof(struct pfe_peer_stats_store), M_TEMP, M_WAITOK | M_ZERO));
	memset(p->pfe_stats_store->traffic, 0x11, sizeof(p->pfe_stats_store->traffic));
	memset(p->pfe_stats_store->ipopt, 0x22, sizeof(p->pfe_stats_store->ipopt));
	memset(p->pfe_stats_store->cpuq[7], 0x33, PFESTATS_QELEM);
	memset(out, 0xee, sizeof(out));
	pfe_peer_fill_traffic_stats(p, out, sizeof(out));
	// Byte 511 is the last of the traffic block; from 512 on, the 600-byte destination is padding.
	KT_EXPECT_EQ(out[511], 0x11);
	KT_EXPECT_EQ(out[512], 0);
	pfe_peer_fill_option_stats(p, out, 144);
	KT_EXPECT_EQ(out[143], 0x22);
	pfe_peer_fill_cpu_queue_stats(p, out, PFESTATS_QELEM, 7);
	KT_EXPECT_EQ(out[PFESTATS_QELEM - 1], 0x33);
	// Only the CPU queue 7 was filled, so the 0x33 left in out must turn to zero.
	pfe_peer_fill_multicast_queue_stats(p, out, PFESTATS_QELEM, 7);
	KT_EXPECT_EQ(out[0], 0);
	// out[0] is already zero, so refill it before trying the first queue number out of range.
	memset(out, 0xee, sizeof(out));
	pfe_peer_fill_cpu_queue_stats(p, out, PFESTATS_QELEM, COS_MAX_QUEUES);
	KT_EXPECT_EQ(out[0], 0);
	free(p->pfe_stats_store, M_TEMP);
	free(p, M_TEMP);
}
