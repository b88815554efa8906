// L2TP sessions on the switch's own units (message 56, subtypes 5 and 6):
// what the PPPoE hooks are handed, the acknowledgement index given back to
// the daemon, and the services unit's L2TP information and link.
#include "sys/net/if/if.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/netrtsock/l2tp/rtsock_l2tp.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/native/syscall_hosted.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"
#include "tests/sys/netrtsock/l2tp/kt_l2tp.h"

namespace {

struct msg {
	struct l2tpm m;
	struct l2tp_sin local, remote;
};

msg one_session(uint8_t subtype, uint8_t op, uint32_t ifl)
{
	msg x;
	memset(&x, 0, sizeof(x));
	kt_l2tp_head(&x.m, sizeof(x), subtype, op);
	x.m.l2tpm_ifl_index = ifl;
	x.m.l2tpm_tun_id = 0x1234;
	x.m.l2tpm_sess_id = 0x0056;
	x.m.l2tpm_peer_tun_id = 0x0777;
	x.m.l2tpm_peer_sess_id = 0x0888;
	kt_l2tp_sin(&x.local, 1701, 0xc0000201);
	kt_l2tp_sin(&x.remote, 1702, 0xc6336407);   // 198.51.100.7
	return x;
}

int send(struct socket *so, const msg &x)
{
	return kt_rts_send(so, kt_rts_mbuf(reinterpret_cast<const uint8_t *>(&x), x.m.l2tpm_len));
}

// The PPPoE hooks as a recorder: what each call was given, what it answers.
struct pppoe_rec {
	int tunnel_calls, route_calls;
	int tunnel_ops[4], route_ops[4];
	uint8_t info[44];
	uint8_t prefix[17];
	int plen;
	int route_error;
	uint32_t ack;
} rec;

int tunnel_hook(struct ifl_t *, int op, const void *p)
{
	if (rec.tunnel_calls < 4)
		rec.tunnel_ops[rec.tunnel_calls] = op;
	rec.tunnel_calls++;
	if (op == 1)
		memcpy(rec.info, p, sizeof(rec.info));
	return 0;
}

int route_hook(const uint8_t *prefix, int plen, struct ifl_t *, uint8_t, int op, uint32_t *ack)
{
	if (rec.route_calls < 4)
		rec.route_ops[rec.route_calls] = op;
	rec.route_calls++;
	rec.plen = plen;
	if (op == 1) {
		memcpy(rec.prefix, prefix, sizeof(rec.prefix));
		*ack = rec.ack;
	}
	return op == 1 ? rec.route_error : 0;
}

struct hooks {
	decltype(pppoe_chan_update_tunnel_func) t = pppoe_chan_update_tunnel_func;
	decltype(pppoe_update_lac_route_func) r = pppoe_update_lac_route_func;
	hooks()
	{
		memset(&rec, 0, sizeof(rec));
		pppoe_chan_update_tunnel_func = tunnel_hook;
		pppoe_update_lac_route_func = route_hook;
	}
	~hooks()
	{
		pppoe_chan_update_tunnel_func = t;
		pppoe_update_lac_route_func = r;
	}
};

uint32_t a_unit(struct socket *so, const char *dev)
{
	ifmsgtest::setup();
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADD, dev));
	return ifmsgtest::add_unit(so, dev, 0);
}

} // namespace

KTEST(L2tpSession, LacAddHandsTheTunnelToPppoeAndGivesTheAckIndexBack)
{
	struct socket *so = kt_rts_socket();
	uint32_t ifl = a_unit(so, "xe-0/2/0");
	KT_ASSERT_TRUE(ifl != 0);
	hooks h;
	rec.ack = 0xabc;
	uvaddr_t at = 0;
	KT_ASSERT_EQ(hosted_user_alloc(4096, &at), 0);

	// Zero ids or addresses are refused before any hook is called.
	msg z = one_session(L2TP_SUB_LAC_SESSION, RTM_ADD, ifl);
	z.m.l2tpm_tun_id = 0;
	KT_EXPECT_EQ(send(so, z), EINVAL);
	z = one_session(L2TP_SUB_LAC_SESSION, RTM_ADD, ifl);
	z.remote.addr = 0;
	KT_EXPECT_EQ(send(so, z), EINVAL);
	z = one_session(L2TP_SUB_LAC_SESSION, RTM_ADD, 0x7ffff);
	KT_EXPECT_EQ(send(so, z), EINVAL);
	KT_EXPECT_EQ(rec.tunnel_calls + rec.route_calls, 0);
	z = one_session(L2TP_SUB_LAC_SESSION, RTM_GET, ifl);
	KT_EXPECT_EQ(send(so, z), EOPNOTSUPP);

	msg a = one_session(L2TP_SUB_LAC_SESSION, RTM_ADD, ifl);
	a.m.l2tpm_cfg_len = 4;
	a.m.l2tpm_cfg_ptr = at;
	KT_ASSERT_EQ(send(so, a), 0);
	KT_EXPECT_EQ(rec.tunnel_calls, 1);
	KT_EXPECT_EQ(rec.route_calls, 1);
	KT_EXPECT_EQ(rec.plen, 136);
	// The route recognises the session's packets: addresses, UDP, the
	// peer's port, ours, the tunnel and session ids, all network order.
	const uint8_t want[17] = { 192, 0, 2, 1, 198, 51, 100, 7, 17, 0x06, 0xa6, 0x06, 0xa5, 0x12, 0x34, 0x00, 0x56 };
	KT_EXPECT_EQ(memcmp(rec.prefix, want, sizeof(want)), 0);
	// The tunnel information in host order, as PPPoE reads it back.
	uint32_t w;
	uint16_t s;
	memcpy(&w, rec.info + 4, 4);
	KT_EXPECT_EQ(w, 0xc0000201u);
	memcpy(&s, rec.info + 2, 2);
	KT_EXPECT_EQ(s, 1701u);
	memcpy(&s, rec.info + 16, 2);
	KT_EXPECT_EQ(s, 0x1234u);
	memcpy(&w, rec.info + 24, 4);
	KT_EXPECT_EQ(w, 0xc6336407u);
	memcpy(&s, rec.info + 36, 2);
	KT_EXPECT_EQ(s, 0x0777u);
	memcpy(&s, rec.info + 38, 2);
	KT_EXPECT_EQ(s, 0x0888u);
	uint32_t ack = 0;
	copyin(at, &ack, 4);
	KT_EXPECT_EQ(ack, 0xabcu);

	// A route the hook refuses undoes the attachment.
	memset(&rec, 0, sizeof(rec));
	rec.route_error = ENOMEM;
	KT_EXPECT_EQ(send(so, a), ENOMEM);
	KT_EXPECT_EQ(rec.tunnel_calls, 2);
	KT_EXPECT_EQ(rec.tunnel_ops[1], 3);

	// A delete detaches first, then takes the route away.
	memset(&rec, 0, sizeof(rec));
	KT_EXPECT_EQ(send(so, one_session(L2TP_SUB_LAC_SESSION, RTM_DELETE, ifl)), 0);
	KT_EXPECT_EQ(rec.tunnel_ops[0], 3);
	KT_EXPECT_EQ(rec.route_ops[0], 3);
	KT_EXPECT_EQ(rec.plen, 0);

	// Without the PPPoE hooks nothing is tried.
	pppoe_update_lac_route_func = nullptr;
	KT_EXPECT_EQ(send(so, a), EOPNOTSUPP);
	soclose(so);
}

KTEST(L2tpSession, LnsSessionWritesTheUnitsL2tpInformationAndItsLink)
{
	struct socket *so = kt_rts_socket();
	uint32_t idx = a_unit(so, "xe-0/2/1");
	struct ifl_t *ifl = ifl_get_by_index(idx);
	KT_ASSERT_TRUE(ifl != nullptr);
	ifl->ifl_flags |= 0x8;
	msg a = one_session(L2TP_SUB_LNS_SESSION, RTM_ADD, idx);
	a.m.l2tpm_lns_rtb_id = 5;
	a.m.l2tpm_lns_flag = 0x40;
	KT_ASSERT_EQ(send(so, a), 0);
	const struct ifl_l2tp_info &l = ifl->ifl_l2tp;
	KT_EXPECT_EQ(l.state, 1u);
	KT_EXPECT_EQ(l.peer_tun_id, 0x0777u);
	KT_EXPECT_EQ(l.peer_sess_id, 0x0888u);
	KT_EXPECT_EQ(l.local_addr, 0xc0000201u);
	KT_EXPECT_EQ(l.remote_addr, 0xc6336407u);
	KT_EXPECT_EQ(l.local_port, 1701u);
	KT_EXPECT_EQ(l.remote_port, 1702u);
	KT_EXPECT_EQ(l.rtb_id, 5u);
	KT_EXPECT_EQ(l.flag, 1u);
	KT_EXPECT_EQ(ifl->ifl_flags & 0x8, 0u);

	msg d = one_session(L2TP_SUB_LNS_SESSION, RTM_DELETE, idx);
	KT_ASSERT_EQ(send(so, d), 0);
	KT_EXPECT_EQ(l.state, 0u);
	KT_EXPECT_EQ(l.peer_tun_id + l.peer_sess_id, 0);
	KT_EXPECT_EQ(l.local_addr | l.remote_addr, 0u);
	KT_EXPECT_EQ(l.flag, 0u);
	// The ports and the table are as they were written.
	KT_EXPECT_EQ(l.local_port, 1701u);
	KT_EXPECT_EQ(l.remote_port, 1702u);
	KT_EXPECT_EQ(l.rtb_id, 5u);
	KT_EXPECT_EQ(ifl->ifl_flags & 0x8, 0x8u);
	d.m.l2tpm_sess_id = 0;
	KT_EXPECT_EQ(send(so, d), EINVAL);
	soclose(so);
}

