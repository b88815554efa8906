// User requests of TNP raw and datagram sockets, raw input, and the
// family's protocol switch.
#include "sys/mbuf.h"
#include "sys/nettnp/rdp.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/nettnp/ttp.h"
#include "sys/proc.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/priv.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"

namespace {

constexpr int PRIV_TNP_RAW = 598;   // the privilege routing-socket attach needs too

bool is_raw(struct socket *so) { return so->so_type == SOCK_RAW; }

int tnp_usr_attach(struct socket *so, int proto, struct thread *td)
{
	if (is_raw(so) && td != nullptr) {
		int error = priv_check(td, PRIV_TNP_RAW);
		if (error != 0)
			return error;
	}
	return tcb_attach(so, proto);
}

int tnp_usr_bind(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr || is_raw(so))
		return EINVAL;
	return tcb_bind(tp, nam);
}

int tnp_usr_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr || is_raw(so))
		return EINVAL;
	return tcb_connect(tp, nam, td);
}

int tnp_usr_disconnect(struct socket *so)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr || is_raw(so))
		return EINVAL;
	int error = tcb_disconnect(tp);
	soisdisconnected(so);
	return error;
}

int tnp_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *addr, struct mbuf *control,
    struct thread *td)
{
	if (control != nullptr)
		m_freem(control);
	struct tcb *tp = sotcb(so);
	if (tp == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	if (addr != nullptr) {
		struct sockaddr_tnp dst;
		if (!tnp_sockaddr_get(addr, &dst)) {
			m_freem(m);
			return EINVAL;
		}
		if (tp->tcb_proto == TNP_PROTO_TTP && is_raw(so))
			return tnp_output_internal(m, dst.stnp_addr, 0, TNP_PROTO_TTP, nullptr, tp, 0);
		if (tp->tcb_remote.stnp_addr != 0) {
			m_freem(m);
			return EISCONN;
		}
		int error = tcb_connect(tp, addr, td);
		if (error != 0) {
			m_freem(m);
			return error;
		}
		error = tcb_output(tp, m);
		tcb_disconnect(tp);
		// Connected for this one datagram only: left marked connected, the
		// socket could never be connected later.
		SOCK_LOCK(so);
		so->so_state &= ~SS_ISCONNECTED;
		SOCK_UNLOCK(so);
		return error;
	}
	if (tp->tcb_remote.stnp_addr == 0) {
		m_freem(m);
		return ENOTCONN;
	}
	return tcb_output(tp, m);
}

int tnp_usr_shutdown(struct socket *so)
{
	if (sotcb(so) == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

void tnp_usr_detach(struct socket *so)
{
	if (sotcb(so) != nullptr)
		tcb_detach(sotcb(so));
}

void tnp_usr_abort(struct socket *so)
{
	if (sotcb(so) != nullptr) {
		tcb_detach(sotcb(so));
		soisdisconnected(so);
	}
}

int tnp_usr_accept(struct socket *so, struct sockaddr **nam)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr)
		return EINVAL;
	*nam = tcb_getaddr(&tp->tcb_remote);
	return 0;
}

int tnp_usr_peeraddr(struct socket *so, struct sockaddr **nam)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr)
		return EINVAL;
	if (tp->tcb_remote.stnp_addr == 0)
		return ENOTCONN;
	*nam = tcb_getaddr(&tp->tcb_remote);
	return 0;
}

int tnp_usr_sockaddr(struct socket *so, struct sockaddr **nam)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr || tp->tcb_local.stnp_addr == 0)
		return EINVAL;
	*nam = tcb_getaddr(&tp->tcb_local);
	return 0;
}

int tnp_usr_sense(struct socket *so, struct stat *) { return sotcb(so) == nullptr ? EINVAL : 0; }
int tnp_usr_control(struct socket *, uint32_t, caddr_t, struct ifl_t *, struct thread *) { return EOPNOTSUPP; }
int tnp_usr_listen(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
int tnp_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }
int tnp_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }

} // namespace

struct pr_usrreqs tnp_usrreqs = {
	.pru_leading = {},
	.pru_abort = tnp_usr_abort,
	.pru_accept = tnp_usr_accept,
	.pru_attach = tnp_usr_attach,
	.pru_bind = tnp_usr_bind,
	.pru_connect = tnp_usr_connect,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = tnp_usr_control,
	.pru_detach = tnp_usr_detach,
	.pru_disconnect = tnp_usr_disconnect,
	.pru_listen = tnp_usr_listen,
	.pru_peeraddr = tnp_usr_peeraddr,
	.pru_rcvd = tnp_usr_rcvd,
	.pru_rcvoob = tnp_usr_rcvoob,
	.pru_send = tnp_usr_send,
	.pru_sense = tnp_usr_sense,
	.pru_shutdown = tnp_usr_shutdown,
	.pru_sockaddr = tnp_usr_sockaddr,
	.pru_sosend = nullptr,
	.pru_soreceive = nullptr,
	.pru_sopoll = nullptr,
	.pru_sosetlabel = nullptr,
	.pru_close = nullptr,
};

namespace {

void tnp_sockets_init(void)
{
	tnp_upper.udp_input = tnp_udp_input;
	tnp_upper.rawinput = tnp_rawinput;
}

} // namespace

void tnp_rawinput(struct mbuf *m, uint32_t src, int proto)
{
	struct tcb *tp = tnp_tcblookup(0, src, 0, proto, 1);
	if (tp == nullptr) {
		m_freem(m);
		return;
	}
	struct sockaddr_tnp from = { SOCKADDR_TNP_LEN, AF_TNP, 0, src };
	struct sockaddr sa;
	tnp_sockaddr_put(&from, &sa);
	struct socket *so = tp->tcb_socket;
	SOCKBUF_LOCK(&so->so_rcv);
	if (sbappendaddr_locked(&so->so_rcv, &sa, m, nullptr) == 0) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		m_freem(m);
	} else {
		sorwakeup_locked(so);
	}
}

// The TNP protocol switch; the family's domain record points at it.
struct protosw tnpsw[TNPSW_COUNT] = {
	{ SOCK_RAW, nullptr, TNP_PROTO_CONTROL, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr,
	    tnp_sockets_init, nullptr, nullptr, nullptr, &tnp_usrreqs },
	{ SOCK_SEQPACKET, nullptr, TNP_PROTO_RDP, PR_ATOMIC | PR_CONNREQUIRED | PR_WANTRCVD | PR_IMPLOPCL, nullptr,
	    nullptr, nullptr, rdp_ctloutput, nullptr, rdp_init, rdp_fasttimo, rdp_slowtimo, nullptr, &rdp_usrreqs },
	{ SOCK_DGRAM, nullptr, TNP_PROTO_UDP, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, nullptr, nullptr, &tnp_usrreqs },
	{ SOCK_RAW, nullptr, TNP_PROTO_TTP, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr, ttp_init,
	    nullptr, nullptr, nullptr, &ttp_usrreqs },
	{ SOCK_RAW, nullptr, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, nullptr, &tnp_usrreqs },
};
