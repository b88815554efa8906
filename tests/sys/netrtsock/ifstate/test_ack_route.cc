// A daemon's acknowledged route add through the routing socket: the reply
// names the acknowledgement entry, and the entry turns acknowledged (its
// event fires) only after the last stand-in engine has acknowledged.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "tests/native/syscall_hosted.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_acks.h"
#include "tests/sys/netrtsock/kt_nhfamily.h"
#include "tests/sys/netrtsock/kt_nhmsg.h"
#include "tests/sys/netrtsock/kt_rtmsg.h"

namespace {

kta::standin engines[2];

uint32_t setup_unit(void)
{
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	nhfamily::reset();
	struct ifd_t *d = iftest::new_ifd("ge-0/0/0");
	ifd_attach(d);
	struct ifl_t *l = iftest::new_ifl(0);
	ifl_attach(d, l, 0, 0);
	struct iff_t *f = iftest::new_iff(2);
	nhfamily::install(f);
	iff_attach(l, f);
	return l->ifl_index;
}

// Engines take everything and acknowledge until their proposals stand
// after all of it.
void engines_ack(int n)
{
	mtx_lock(&Giant);
	for (int round = 0; round < 3; round++) {
		for (int i = 0; i < n; i++) {
			kta::proxy(&engines[i]);
			if (engines[i].peer.pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr)
				kta::ack(&engines[i]);
		}
		kta::run_ticks(hz / 5);
	}
	mtx_unlock(&Giant);
}

} // namespace

KTEST(AckRoute, AddReplyNamesTheEntryAndTheEventFollowsTheLastAck)
{
	uint32_t ifl = setup_unit();
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	uint32_t two = 2;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "vm.kuackmem", nullptr, nullptr, &two, sizeof(two), nullptr, 0), 0);
	struct knote kn;
	memset(&kn, 0, sizeof(kn));
	kn.kn_fop = &ack_filtops;
	KT_ASSERT_EQ(filt_ackattach(&kn), 0);
	mtx_lock(&Giant);
	// The stand-in engines take the peer kinds over from the peer manager.
	for (uint32_t t = 1; t < 4; t++) {
		client_methods[t] = nullptr;
		rts_ifstate_client_type_register(t, &kta::peer_client_methods);
	}
	for (int i = 0; i < 2; i++)
		KT_ASSERT_EQ(kta::peer_open(&engines[i], 10, (uint32_t)i), 0);
	mtx_unlock(&Giant);

	struct socket *so = kt_rts_socket();
	ktrt::req r;
	ktrt::req_init(&r, RTM_ADDGET, 0x0a010000, 16, ifl, ktnh::GW1);
	r.m->hdr.flags = RTS_FLAG_WANT_ACK;
	KT_ASSERT_EQ(ktrt::send(so, &r), 0);
	rt_msg_rec *m;
	struct mbuf *chain = ktrt::recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	uint32_t idx = m->ack_index;
	m_freem(chain);
	KT_ASSERT_NE(idx, 0u);
	struct proc *p = curthread->td_proc;
	KT_EXPECT_EQ(kuackmem_entry_state(p, idx), (int)KUACK_AWAIT);
	KT_EXPECT_EQ(kn.kn_data, 0);

	engines_ack(1);   // one engine still owes
	KT_EXPECT_EQ(kuackmem_entry_state(p, idx), (int)KUACK_AWAIT);
	KT_EXPECT_EQ(kn.kn_data, 0);
	engines_ack(2);
	KT_EXPECT_EQ(kuackmem_entry_state(p, idx), (int)KUACK_ACKED);
	KT_EXPECT_EQ(kn.kn_data, 1);
	KT_EXPECT_TRUE(kn.kn_status & KN_ACTIVE);

	filt_ackdetach(&kn);
	soclose(so);
	mtx_lock(&Giant);
	for (auto &e : engines)
		kta::peer_close(&e);
	mtx_unlock(&Giant);
}

// A next hop a daemon adds with an acknowledgement asked for: the reply
// names its entry, acknowledged once the engines have the next hop; a
// delete before the engines have it acknowledges the entry at once
// (nothing is left to wait for) and lets it go.
KTEST(AckRoute, ANextHopsEntryFollowsTheLastAckOrItsDelete)
{
	uint32_t ifl = setup_unit();
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	uint32_t two = 2;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "vm.kuackmem", nullptr, nullptr, &two, sizeof(two), nullptr, 0), 0);
	mtx_lock(&Giant);
	for (uint32_t t = 1; t < 4; t++) {
		client_methods[t] = nullptr;
		rts_ifstate_client_type_register(t, &kta::peer_client_methods);
	}
	for (int i = 0; i < 2; i++)
		KT_ASSERT_EQ(kta::peer_open(&engines[i], 10, (uint32_t)i), 0);
	mtx_unlock(&Giant);
	struct proc *p = curthread->td_proc;
	struct socket *so = kt_rts_socket();
	auto add = [&](const uint8_t *gw, uint32_t *index) {
		ktnh::req r;
		ktnh::req_init(&r, RTM_ADDGET, 0, ifl, gw);
		r.m->hdr.flags = RTS_FLAG_WANT_ACK;
		if (ktnh::send(so, &r) != 0)
			return 0u;
		rnh_msg_rec *m;
		struct mbuf *chain = ktnh::recv(so, &m);
		if (chain == nullptr)
			return 0u;
		uint32_t idx = m->ack_index;
		*index = m->nh_index.index;
		m_freem(chain);
		return idx;
	};
	uint32_t nh1 = 0, nh2 = 0;
	uint32_t idx = add(ktnh::GW1, &nh1);
	KT_ASSERT_NE(idx, 0u);
	KT_EXPECT_EQ(kuackmem_entry_state(p, idx), (int)KUACK_AWAIT);
	engines_ack(2);
	KT_EXPECT_EQ(kuackmem_entry_state(p, idx), (int)KUACK_ACKED);

	uint32_t idx2 = add(ktnh::GW2, &nh2);
	KT_ASSERT_NE(idx2, 0u);
	KT_EXPECT_EQ(kuackmem_entry_state(p, idx2), (int)KUACK_AWAIT);
	uint32_t dels = ku_ack_stats.del;
	ktnh::req d;
	ktnh::req_init(&d, RTM_DELETE, nh2, ifl, ktnh::GW2);
	KT_ASSERT_EQ(ktnh::send(so, &d), 0);
	KT_EXPECT_EQ(ku_ack_stats.del, dels + 1);
	KT_EXPECT_NE(kuackmem_entry_state(p, idx2), (int)KUACK_AWAIT);
	engines_ack(2);

	soclose(so);
	mtx_lock(&Giant);
	for (auto &e : engines)
		kta::peer_close(&e);
	mtx_unlock(&Giant);
}
