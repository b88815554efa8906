// The backup routing engine hears of the DDoS objects as the master's
// chain holds them (type 44): a violation on the master reaches it as the
// protocol's changed states, a policer's set and delete as its parameters.
#include "schema/ddos.h"
#include "sys/netddos/ddos.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "tests/ktest.h"
#include "tests/sys/netddos/kt_ddos_msg.h"
#include "tests/sys/netpfe/re_peer_fixture.h"

using namespace ret;
using namespace ddostest;

namespace {

constexpr uint16_t ICMP = 0x0900;

} // namespace

KTEST(DdosBackup, AViolationAndAPolicerReachTheBackup)
{
	KT_ASSERT_TRUE(listen());
	backup b;
	KT_ASSERT_TRUE(b.bring_up(1));
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	KT_ASSERT_TRUE(s != nullptr && s->dps_pstates_ifstate != nullptr);
	// Every protocol's states came with the state download.
	KT_EXPECT_TRUE(b.wait(RE_MSG_TYPE_DDOS, RE_MSG_DDOS_PSTATES, RTM_ADD, ICMP) >= 0);

	int from = b.ngot;
	KT_ASSERT_TRUE(violate_on_re(s));
	ddos_process_event_queue();
	// As the violation left them: the periodic recovery may end it while
	// the message travels.
	const uint32_t violated = s->dps_re_state;
	int v = b.wait(RE_MSG_TYPE_DDOS, RE_MSG_DDOS_PSTATES, RTM_CHANGE, ICMP, 400, from);
	KT_ASSERT_TRUE(v >= 0);
	KT_EXPECT_EQ(b.got[v].member_type, (uint32_t)RTS_TYPE_DDOS);
	// The routing engine's states as the master holds them: violated.
	KT_EXPECT_EQ(b.got[v].index2, violated);
	KT_EXPECT_EQ(b.got[v].index2 & DDOS_ST_VIOLATED, DDOS_ST_VIOLATED);
	KT_EXPECT_LT(b.got[v].ref, 0x10000ull);   // never a kernel address

	struct socket *so = kt_rts_socket();
	ddos_msg_rec *m = request(RTM_ADD, DDOS_REQ_PARAMS);
	ddos_protocol_params_rec *p = params(m, 1);
	p->proto_id = ICMP;
	p->param_ops = 1u << 6;   // the rate
	p->rate = 1234;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_EXPECT_TRUE(b.wait(RE_MSG_TYPE_DDOS, RE_MSG_DDOS_POLICER, RTM_ADD, ICMP, 400, from) >= 0);
	m = request(RTM_DELETE, DDOS_REQ_PARAMS);
	params(m, 1)->proto_id = ICMP;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_EXPECT_TRUE(b.wait(RE_MSG_TYPE_DDOS, RE_MSG_DDOS_POLICER, RTM_DELETE, ICMP, 400, from) >= 0);
	soclose(so);
}
