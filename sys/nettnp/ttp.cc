// The TTP socket: one raw TNP socket of protocol 5 through which a daemon
// reads and writes whole wrapped host packets. Everything but attach and
// detach is the raw TNP socket's.
#include "sys/nettnp/ttp.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/mbuf.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/proc.h"
#include "sys/sys/errno.h"
#include "sys/sys/priv.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"

struct socket *localttp_socket;
struct pr_usrreqs ttp_usrreqs;

namespace {

constexpr int PRIV_TNP_RAW = 598;
constexpr uint32_t TTP_PEER_NODE = 1;

int ttp_usr_attach(struct socket *so, int proto, struct thread *td)
{
	if (so->so_type == SOCK_RAW && td != nullptr) {
		int error = priv_check(td, PRIV_TNP_RAW);
		if (error != 0)
			return error;
	}
	if (so->so_type != SOCK_RAW)
		return EINVAL;
	if (localttp_socket != nullptr)
		return EBUSY;
	int error = tcb_attach(so, proto);
	if (error != 0)
		return error;
	struct tcb *tp = sotcb(so);
	tp->tcb_remote.stnp_len = SOCKADDR_TNP_LEN;
	tp->tcb_remote.stnp_family = AF_TNP;
	tp->tcb_remote.stnp_port = 0;
	tp->tcb_remote.stnp_addr = nmchassis_cluster_is_enabled() ? nmchassis_make_primary_tnp_addr(TTP_PEER_NODE)
								   : TTP_PEER_NODE;
	soisconnected(so);
	localttp_socket = so;
	return 0;
}

void ttp_usr_detach(struct socket *so)
{
	if (sotcb(so) == nullptr)
		return;   // aborted already
	KASSERT(so == localttp_socket, ("so == localttp_socket"));
	tnp_usrreqs.pru_detach(so);
	localttp_socket = nullptr;
}

void ttp_usr_abort(struct socket *so)
{
	if (so == localttp_socket)
		localttp_socket = nullptr;
	tnp_usrreqs.pru_abort(so);
}

} // namespace

void ttp_init(void)
{
	ttp_usrreqs = tnp_usrreqs;
	ttp_usrreqs.pru_attach = ttp_usr_attach;
	ttp_usrreqs.pru_detach = ttp_usr_detach;
	ttp_usrreqs.pru_abort = ttp_usr_abort;
	ttp_usrreqs.pru_connect2 = pru_connect2_notsupp;
	tnp_upper.ttp_input = if_pfe_ttp_input;
}

int ttp_appendrcvbuf(struct mbuf *m)
{
	struct socket *so = localttp_socket;
	if (so == nullptr) {
		ttp_stats[TTPS_NOTREADY]++;
		return EHOSTUNREACH;
	}
	SOCKBUF_LOCK(&so->so_rcv);
	if (sbspace(&so->so_rcv) < m->m_pkthdr.len) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		ttp_stats[TTPS_NOBUFS]++;
		return ENOBUFS;
	}
	sbappendrecord_locked(&so->so_rcv, m);
	sorwakeup_locked(so);
	return 0;
}
