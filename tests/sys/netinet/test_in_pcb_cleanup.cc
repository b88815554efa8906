// The clean-up of TCP sockets after an internal address change: the
// connections of the table and address begin to disconnect, and the
// cached routes of public tables are let go.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/dev/qzvhost/master.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

// A TCP socket whose block is bound to laddr with a cached route to
// 192.0.2.9 in the fixture's table.
struct socket *cached(uint32_t laddr)
{
	struct socket *so = nullptr;
	if (socreate(AF_INET, &so, SOCK_STREAM, IPPROTO_TCP, thread0.td_ucred, &thread0) != 0)
		return nullptr;
	struct inpcb *inp = sotoinpcb(so);
	struct sockaddr_in dst = {};
	dst.sin_len = sizeof(dst);
	dst.sin_family = AF_INET;
	dst.sin_addr.s_addr = htobe32_k(0xc0000209);
	INP_WLOCK(inp);
	inp->inp_laddr.s_addr = htobe32_k(laddr);
	(void)in_rtlookup(inp, reinterpret_cast<struct sockaddr *>(&dst), arptest::W.rtb, nullptr);
	INP_WUNLOCK(inp);
	return so;
}

} // namespace

KTEST(InPcbCleanup, InternalAddressChange)
{
	arptest::make();
	struct socket *ours = cached(0xc0000201), *other = cached(0xc000024d);
	KT_ASSERT_NE(ours, nullptr);
	KT_ASSERT_NE(other, nullptr);
	KT_ASSERT_NE(sotoinpcb(ours)->inp_rt, nullptr);
	KT_ASSERT_NE(sotoinpcb(other)->inp_rt, nullptr);
	uint16_t rtid = arptest::W.rtb->rtb_id;

	// Another table's change touches nothing; this table's, the sockets
	// of the address only.
	rt_cleanup_iri_sockets((uint16_t)(rtid + 1), in_addr{ htobe32_k(0xc0000201) });
	KT_EXPECT_EQ(ours->so_state & SS_ISDISCONNECTING, 0);
	rt_cleanup_iri_sockets(rtid, in_addr{ htobe32_k(0xc0000201) });
	KT_EXPECT_NE(ours->so_state & SS_ISDISCONNECTING, 0);
	KT_EXPECT_EQ(other->so_state & SS_ISDISCONNECTING, 0);
	KT_EXPECT_NE(sotoinpcb(ours)->inp_rt, nullptr);   // the route stays

	// The routes of a public table go; the sockets stay.
	rt_cleanup_public_clones();
	KT_EXPECT_EQ(sotoinpcb(ours)->inp_rt, nullptr);
	KT_EXPECT_EQ(sotoinpcb(other)->inp_rt, nullptr);
	KT_EXPECT_EQ(other->so_state & SS_ISDISCONNECTING, 0);
	soclose(ours);
	soclose(other);
}

// Mastership's clean-up before an address change: on a global chassis, a
// routing engine that was not master lets its sockets' public routes go;
// elsewhere nothing changes.
KTEST(InPcbCleanup, BeforeAnAddressChangeToMaster)
{
	arptest::make();
	struct socket *so = cached(0xc0000201);
	KT_ASSERT_NE(so, nullptr);
	uint32_t saved[QZV_CAP_WORDS];
	memcpy(saved, qzv_kernel_caps, sizeof(saved));
	uint32_t snap[QZV_CAP_WORDS] = {};
	qzv_kernel_caps[QZV_CAP_GLOB_CHAS] = 0;
	mastership_pre_address_change_cleanups(snap);
	KT_EXPECT_NE(sotoinpcb(so)->inp_rt, nullptr);
	qzv_kernel_caps[QZV_CAP_GLOB_CHAS] = 1;
	snap[QZV_CAP_PMASTER] = 1;
	mastership_pre_address_change_cleanups(snap);
	KT_EXPECT_NE(sotoinpcb(so)->inp_rt, nullptr);   // already master
	snap[QZV_CAP_PMASTER] = 0;
	mastership_pre_address_change_cleanups(snap);
	KT_EXPECT_EQ(sotoinpcb(so)->inp_rt, nullptr);
	memcpy(qzv_kernel_caps, saved, sizeof(saved));
	soclose(so);
}
