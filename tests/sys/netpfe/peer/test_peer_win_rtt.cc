// Window profiles: round trips of acknowledged windows, the window opened
// behind a commit proposal, the record queue and its read-out; and the
// configuration of simulated connection loss.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/peer/peer_win_rtt.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/pfe_fixture.h"

using namespace pfet;

namespace {

struct held {
	held() { mtx_lock(&Giant); }
	~held() { mtx_unlock(&Giant); }
};

// A forwarding engine's record as the profiles see it (no slave peer).
struct profiled {
	struct pfe_peer_t peer = {};
	struct rts_ifstate state = {}, cp = {};
	profiled()
	{
		peer.pfe_type = 10;
		peer.pfe_index = 3;
		peer.pfe_mgmt_addr = 0x13;
		cp.rts_ifs_ident.ifs_type = 27;
		peer.pfe_commit_proposal_ifstate = &cp;
	}
	~profiled() { pfe_peer_win_rtt_release_peer_profile(&peer); }
	struct win_rtt_profile *p() { return peer.pfe_win_rtt_profile[0]; }
	void send(int n)
	{
		for (int i = 0; i < n; i++)
			pfe_peer_win_rtt_update_peer_profile(&peer, &state);
	}
	// Acknowledges the open window as if it had opened d ticks ago; the
	// measured round trip (ticks may move on meanwhile).
	uint32_t ack_after(uint32_t d)
	{
		p()->cur_start = (uint32_t)ticks - d;
		uint32_t resync = p()->resync_time, windows = p()->windows;
		pfe_peer_win_rtt_ack_received(p());
		return p()->windows != windows ? (p()->windows == 1 ? p()->max_rtt : 0) : p()->resync_time - resync;
	}
};

int byname(const char *name, void *old, size_t *oldlen, const void *newp, size_t newlen)
{
	return kernel_sysctlbyname(&thread0, name, old, oldlen, newp, newlen, nullptr, 0);
}

} // namespace

KTEST(WindowProfile, RoundTripsOfAcknowledgedWindows)
{
	held g;
	profiled t;
	KT_ASSERT_EQ(pfe_peer_win_rtt_add_peer_profile(&t.peer), 0);
	struct win_rtt_profile *p = t.p();
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_EQ(p->flags, (uint8_t)(WIN_RTT_IDLE | WIN_RTT_RESYNC));
	KT_EXPECT_TRUE(t.peer.pfe_win_rtt_profile[1] == nullptr);   // an engine has one

	// An acknowledgement while idle only counts a zero window.
	pfe_peer_win_rtt_ack_received(p);
	KT_EXPECT_EQ(p->zero_windows, 1u);
	KT_EXPECT_EQ(p->acks, 0u);

	// The first window after a reset is the resynchronisation.
	t.send(2);
	KT_EXPECT_EQ(p->cur_states, 2u);
	t.ack_after(11);
	KT_EXPECT_GE(p->resync_time, 11u);
	KT_EXPECT_EQ(p->windows, 0u);
	KT_EXPECT_EQ(p->flags & WIN_RTT_IDLE, WIN_RTT_IDLE);

	t.send(1);
	t.ack_after(7);
	uint32_t r1 = p->max_rtt;
	KT_EXPECT_GE(r1, 7u);
	KT_EXPECT_LE(r1, 9u);
	KT_EXPECT_EQ(p->min_rtt, r1);
	KT_EXPECT_EQ(p->avg_rtt, r1);
	KT_EXPECT_EQ(p->windows, 1u);
	t.send(1);
	p->cur_start = (uint32_t)ticks - 3;
	pfe_peer_win_rtt_ack_received(p);
	uint32_t r2 = p->min_rtt;
	KT_EXPECT_GE(r2, 3u);
	KT_EXPECT_LT(r2, r1);
	KT_EXPECT_EQ(p->max_rtt, r1);
	KT_EXPECT_EQ(p->avg_rtt, (r1 + r2) / 2);
	KT_EXPECT_EQ(p->windows, 2u);
	KT_EXPECT_EQ(p->states, 4u);
	KT_EXPECT_EQ(p->acks, 3u);

	// A start after the counter: the wrap is taken into account.
	t.send(1);
	p->cur_start = (uint32_t)ticks + 100;
	pfe_peer_win_rtt_ack_received(p);
	KT_EXPECT_GE(p->max_rtt, 0x7fffffffu - 100);

	// A reset keeps the totals and makes the next window a resync again.
	pfe_peer_win_rtt_reset_peer_profile(&t.peer);
	KT_EXPECT_EQ(p->windows, 0u);
	KT_EXPECT_EQ(p->acks, 4u);
	KT_EXPECT_EQ(p->flags, (uint8_t)(WIN_RTT_IDLE | WIN_RTT_RESYNC));
}

KTEST(WindowProfile, AProposalOpensTheNextWindow)
{
	held g;
	profiled t;
	KT_ASSERT_EQ(pfe_peer_win_rtt_add_peer_profile(&t.peer), 0);
	struct win_rtt_profile *p = t.p();
	p->flags &= (uint8_t)~WIN_RTT_RESYNC;
	t.send(2);
	pfe_peer_win_rtt_update_peer_profile(&t.peer, &t.cp);
	KT_EXPECT_EQ(p->cps, 1u);
	KT_EXPECT_NE(p->flags & WIN_RTT_CP_SENT, 0);
	t.send(3);
	KT_EXPECT_NE(p->flags & WIN_RTT_NEXT_OPEN, 0);
	KT_EXPECT_EQ(p->cur_states, 2u);
	KT_EXPECT_EQ(p->next_states, 3u);
	uint32_t next_start = p->next_start;
	pfe_peer_win_rtt_ack_received(p);
	KT_EXPECT_EQ(p->windows, 1u);
	KT_EXPECT_EQ(p->cur_states, 3u);
	KT_EXPECT_EQ(p->cur_start, next_start);
	KT_EXPECT_EQ(p->flags & (WIN_RTT_NEXT_OPEN | WIN_RTT_CP_SENT | WIN_RTT_IDLE), 0);
	// A proposal while idle is only counted.
	pfe_peer_win_rtt_ack_received(p);
	KT_EXPECT_EQ(p->flags & WIN_RTT_IDLE, WIN_RTT_IDLE);
	pfe_peer_win_rtt_update_peer_profile(&t.peer, &t.cp);
	KT_EXPECT_EQ(p->flags & WIN_RTT_CP_SENT, 0);
	KT_EXPECT_EQ(p->cps, 2u);
}

KTEST(WindowProfile, WindowRecordsAreQueuedAndReadOnce)
{
	held g;
	int level = pfe_win_rtt_profile_level, qlen = pfe_win_rtt_profiling_qlen, throw_new = pfe_win_rtt_profiling_throw_new;
	pfe_win_rtt_profile_level = 3;
	pfe_win_rtt_profiling_qlen = 2;
	profiled t;
	KT_ASSERT_EQ(pfe_peer_win_rtt_add_peer_profile(&t.peer), 0);
	struct win_rtt_profile *p = t.p();
	struct {
		int throw_new;
		uint32_t states_of_first;   // the oldest record left after three windows
	} cases[] = {{1, 1}, {0, 2}};
	for (auto &c : cases) {
		pfe_win_rtt_profiling_throw_new = c.throw_new;
		// Read out what is queued: two reads give the records once.
		uint8_t buf[WIN_RTT_DETAIL_LEN];
		size_t len = sizeof(buf);
		KT_ASSERT_EQ(byname("net.pfe.pfe_win_rtt_profile_detail_peer", buf, &len, nullptr, 0), 0);
		for (uint32_t w = 1; w <= 3; w++) {
			t.send((int)w);
			pfe_peer_win_rtt_ack_received(p);
		}
		KT_EXPECT_EQ(p->q.count, 2u);
		KT_EXPECT_EQ(p->q.head->states, c.states_of_first);
		len = sizeof(buf);
		KT_ASSERT_EQ(byname("net.pfe.pfe_win_rtt_profile_detail_peer", buf, &len, nullptr, 0), 0);
		KT_EXPECT_EQ(len, (size_t)WIN_RTT_DETAIL_LEN);
		uint32_t n, states, index;
		memcpy(&n, buf + 1400, 4);
		memcpy(&index, buf + 4, 4);
		memcpy(&states, buf + 20, 4);
		KT_EXPECT_EQ(n, 2u);
		KT_EXPECT_EQ(index, 3u);
		KT_EXPECT_EQ(states, c.states_of_first);
		len = sizeof(buf);
		KT_ASSERT_EQ(byname("net.pfe.pfe_win_rtt_profile_detail_peer", buf, &len, nullptr, 0), 0);
		memcpy(&n, buf + 1400, 4);
		KT_EXPECT_EQ(n, 0u);
	}
	// The text lists the profile.
	static char text[8192];
	size_t len = sizeof(text);
	KT_ASSERT_EQ(byname("net.pfe.pfe_win_rtt_profile_data", text, &len, nullptr, 0), 0);
	KT_EXPECT_TRUE(strstr(text, " peer index: 3\n peer type: 10\n peer: 0x13\n") != nullptr);
	pfe_win_rtt_profile_level = level;
	pfe_win_rtt_profiling_qlen = qlen;
	pfe_win_rtt_profiling_throw_new = throw_new;
}

KTEST(WindowProfile, ADeferredProfileStaysUntilItsRecordsAreRead)
{
	held g;
	int level = pfe_win_rtt_profile_level, defer = pfe_win_rtt_defer_free_profile;
	pfe_win_rtt_profile_level = 3;
	pfe_win_rtt_defer_free_profile = 1;
	uint32_t listed = pfe_peer_win_rtt_profile_list.count;
	struct win_rtt_profile *p;
	{
		profiled t;
		KT_ASSERT_EQ(pfe_peer_win_rtt_add_peer_profile(&t.peer), 0);
		p = t.p();
		t.send(1);
		pfe_peer_win_rtt_ack_received(p);
	}
	KT_EXPECT_EQ(pfe_peer_win_rtt_profile_list.count, listed + 1);
	KT_EXPECT_TRUE(p->owner == nullptr);
	pfe_peer_win_rtt_peer_profile_expire_timeout(nullptr);
	KT_EXPECT_EQ(pfe_peer_win_rtt_profile_list.count, listed + 1);   // its record is unread
	uint8_t buf[WIN_RTT_DETAIL_LEN];
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(byname("net.pfe.pfe_win_rtt_profile_detail_peer", buf, &len, nullptr, 0), 0);
	pfe_peer_win_rtt_peer_profile_expire_timeout(nullptr);
	KT_EXPECT_EQ(pfe_peer_win_rtt_profile_list.count, listed);
	pfe_win_rtt_profile_level = level;
	pfe_win_rtt_defer_free_profile = defer;
}

KTEST(SimulatedLoss, BadConfigurationsAreRefused)
{
	const char *bad[] = {
		"client_name=fpc9 state=Online min_conn_timeout=5 max_conn_timeout=4",
		"client_name=fpc9 state=Online min_conn_timeout=5 max_conn_timeout=65536",
		"client_name=fpc9 state=Opening min_conn_timeout=1 max_conn_timeout=2",
		"client_name=fpc9 state=Online min_conn_timeout=1",
		"client_name=fpc9 state=Online min_conn_timeout=x max_conn_timeout=2",
		// A name neither configured nor any peer's.
		"client_name=nosuchpeer state=Online min_conn_timeout=1 max_conn_timeout=2",
	};
	for (const char *b : bad)
		KT_EXPECT_EQ(byname("net.pfe.simulated_tcpconnloss", nullptr, nullptr, b, strlen(b)), EINVAL);
	static char text[512];
	size_t len = sizeof(text);
	KT_ASSERT_EQ(byname("net.pfe.simulated_tcpconnloss_stats", text, &len, nullptr, 0), 0);
	if (pfe_peer_simulated_tcpconnloss_list_num_entries == 0)
		KT_EXPECT_STREQ(text, "\nNo PFE peers configured for simulated TCP connection loss\n");
	// The counters cannot be written.
	KT_EXPECT_NE(byname("net.pfe.simulated_tcpconnloss_stats", nullptr, nullptr, "x", 1), 0);
}

// A forwarding engine configured by its client name loses its connection
// once the time-out runs out while it is Online; the master meets the loss
// as any other.
KTEST(SimulatedLoss, AnOnlineEngineIsDroppedAtTheTimeout)
{
	KT_ASSERT_TRUE(listen());
	fe eng;
	KT_ASSERT_TRUE(bring_up(eng, 0));
	struct pfe_peer_t *peer = peer_of(FPC, 0);
	KT_ASSERT_TRUE(peer != nullptr && peer->pfe_ifclient != nullptr);
	// Its profile was made at identification.
	KT_EXPECT_TRUE(peer->pfe_win_rtt_profile[0] != nullptr);
	char cfg[128];
	snprintf(cfg, sizeof(cfg), "client_name=%s state=Online min_conn_timeout=1 max_conn_timeout=1",
	    peer->pfe_ifclient->rts_ifcl_name);
	// Engines over the datagram transport are not dropped; the test's
	// transport stands for a stream one here.
	KT_EXPECT_EQ(byname("net.pfe.simulated_tcpconnloss", nullptr, nullptr, cfg, strlen(cfg)), EINVAL);
	peer->pfe_rdp_peer = 0;
	KT_ASSERT_EQ(byname("net.pfe.simulated_tcpconnloss", nullptr, nullptr, cfg, strlen(cfg)), 0);
	struct tcpconnloss_entry *e = pfe_peer_simulated_tcpconnloss_list_lookup_entry(peer->pfe_ifclient->rts_ifcl_name);
	KT_ASSERT_TRUE(e != nullptr);
	KT_EXPECT_EQ(e->state, TCPCONNLOSS_ONLINE);
	for (int i = 0; i < 10 * hz && e->conn_teardowns == 0; i++)
		run(1);
	KT_EXPECT_EQ(e->conn_teardowns, (uint16_t)1);
	for (int i = 0; i < 5 * hz && state_of(FPC, 0) == PFE_MGMT_ONLINE; i++)
		run(1);
	KT_EXPECT_NE(state_of(FPC, 0), (uint32_t)PFE_MGMT_ONLINE);
	static char text[512];
	size_t len = sizeof(text);
	KT_ASSERT_EQ(byname("net.pfe.simulated_tcpconnloss", text, &len, nullptr, 0), 0);
	KT_EXPECT_TRUE(strstr(text, "state=Online min_conn_timeout=1 max_conn_timeout=1\n") != nullptr);
	// Switched off: no more drops.
	snprintf(cfg, sizeof(cfg), "client_name=%s state=Init min_conn_timeout=1 max_conn_timeout=1", e->name);
	KT_EXPECT_EQ(byname("net.pfe.simulated_tcpconnloss", nullptr, nullptr, cfg, strlen(cfg)), 0);
}
