// The user requests and socket options of RDP sockets (sequenced packets
// of the TNP family, protocol 3).
#include "sys/mbuf.h"
#include "sys/nettnp/rdp.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/proc.h"
#include "sys/sys/errno.h"
#include "sys/sys/protosw.h"
#include "sys/sys/shutdown.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/ucred.h"
#include "sys/systm.h"

namespace {

struct rdp_conn *conn_of(struct socket *so)
{
	struct tcb *tp = sotcb(so);
	return tp != nullptr ? tp->tcb_conn : nullptr;
}

int rdp_usr_attach(struct socket *so, int, struct thread *)
{
	if (sotcb(so) != nullptr)
		return EINVAL;
	if (so->so_cred == nullptr || so->so_cred->cr_uid != 0)
		return EACCES;
	return tcb_attach(so, TNP_PROTO_RDP);
}

int rdp_usr_bind(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr)
		return EINVAL;
	int error = tcb_bind(tp, nam);
	if (error == 0 && tp->tcb_conn != nullptr)
		tp->tcb_conn->rc_lport = tp->tcb_local.stnp_port;
	return error;
}

int rdp_usr_listen(struct socket *so, int backlog, struct thread *)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr || tp->tcb_conn == nullptr)
		return EINVAL;
	if (tp->tcb_local.stnp_port == 0) {
		int error = tcb_bind(tp, nullptr);
		if (error != 0)
			return error;
	}
	struct rdp_conn *rc = tp->tcb_conn;
	rc->rc_lport = tp->tcb_local.stnp_port;
	int error = rdp_open(rc, RDP_DEFAULT_WINDOW, RDP_DEFAULT_MSS, true);
	SOCK_LOCK(so);
	solisten_proto(so, backlog);
	SOCK_UNLOCK(so);
	return error;
}

int rdp_usr_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr || tp->tcb_conn == nullptr)
		return EINVAL;
	if (tp->tcb_remote.stnp_addr != 0)
		return EISCONN;
	int error = tcb_connect(tp, nam, td);
	if (error != 0)
		return error;
	struct rdp_conn *rc = tp->tcb_conn;
	rc->rc_rport = tp->tcb_remote.stnp_port;
	rc->rc_lport = tp->tcb_local.stnp_port;
	uint16_t win = rc->rc_cfg_rcv_window != 0 ? rc->rc_cfg_rcv_window : RDP_DEFAULT_WINDOW;
	return rdp_open(rc, win, RDP_DEFAULT_MSS, false);
}

int rdp_usr_peeraddr(struct socket *so, struct sockaddr **nam)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr)
		return EINVAL;
	*nam = tcb_getaddr(&tp->tcb_remote);
	return 0;
}

int rdp_usr_sockaddr(struct socket *so, struct sockaddr **nam)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr)
		return EINVAL;
	*nam = tcb_getaddr(&tp->tcb_local);
	return 0;
}

int rdp_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *)
{
	if (control != nullptr)
		m_freem(control);
	if (m == nullptr || m->m_pkthdr.len == 0) {
		if (m != nullptr)
			m_freem(m);
		return 0;
	}
	if ((so->so_state & SS_ISCONNECTED) == 0) {
		if (!rebooting || bootverbose)
			log(LOG_ERR, "rdp_usr_send(): can't send on disconnected socket\n");
		m_freem(m);
		return ENOTCONN;
	}
	struct tcb *tp = sotcb(so);
	if (tp == nullptr || tp->tcb_conn == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	// The header's data length has 16 bits.
	if (m->m_pkthdr.len > RDP_MAX_RECORD) {
		m_freem(m);
		return EMSGSIZE;
	}
	sbappendrecord(&so->so_snd, m);
	(void)rdp_output(tp);
	return 0;
}

int rdp_usr_disconnect(struct socket *so)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr) {
		soisdisconnected(so);
		return 0;
	}
	if (tp->tcb_remote.stnp_addr == 0)
		return ENOTCONN;
	if (tp->tcb_conn != nullptr)
		rdp_close(tp->tcb_conn);
	tcb_disconnect(tp);
	memset(&tp->tcb_local, 0, sizeof(tp->tcb_local));
	soisdisconnected(so);
	return 0;
}

int rdp_usr_shutdown(struct socket *so)
{
	socantsendmore(so);
	struct rdp_conn *rc = conn_of(so);
	if (rc == nullptr)
		return EINVAL;
	rdp_close(rc);
	return 0;
}

void rdp_usr_detach(struct socket *so)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr)
		return;
	if (tp->tcb_conn != nullptr)
		rdp_close(tp->tcb_conn);
	tcb_detach(tp);
}

void rdp_usr_abort(struct socket *so) { soisdisconnected(so); }

int rdp_usr_control(struct socket *, uint32_t, caddr_t, struct ifl_t *, struct thread *) { return EOPNOTSUPP; }
int rdp_usr_sense(struct socket *, struct stat *) { return EOPNOTSUPP; }

// Keep-alive times in milliseconds, stored in tenths of a second.
int keepalive_value(struct rdp_conn *rc, int v, uint16_t *out)
{
	if (v < 100 || v % 100 != 0)
		return EINVAL;
	if (rc->rdp_conn_state == RDPS_OPEN || rc->rdp_conn_state == RDPS_CLOSE_WAIT)
		return EOPNOTSUPP;
	if (v / 100 > 0xffff)
		return EINVAL;
	*out = (uint16_t)(v / 100);
	return 0;
}

int set_option(struct socket *so, struct tcb *tp, int name, int v)
{
	struct rdp_conn *rc = tp->tcb_conn;
	switch (name) {
	case RDP_OPT_REPLICATION_SOCK:
		if (v != 0) {
			tp->tcb_flags |= TCB_F_REPLICATION;
			replication_sock = so;
		} else {
			tp->tcb_flags &= ~TCB_F_REPLICATION;
			if (replication_sock == so)
				replication_sock = nullptr;
			else
				log(LOG_DEBUG, "UNREGISTER_REPLICATION_SOCK, out of sync.");
		}
		return 0;
	case RDP_OPT_KEEPALIVE_INTERVAL: {
		uint16_t t;
		int error = keepalive_value(rc, v, &t);
		if (error != 0)
			return error;
		rc->rc_ka_interval = t;
		if (t <= 9)
			rdp_fastlist_insert(rc);
		else
			rdp_fastlist_remove(rc);
		return 0;
	}
	case RDP_OPT_KEEPALIVE_TIMEOUT:
		return keepalive_value(rc, v, &rc->rc_ka_timeout);
	case RDP_OPT_RCV_WINDOW:
		if (v < 0 || v >= 65536)
			return EINVAL;
		if (rc->rdp_conn_state != RDPS_NONE && rc->rdp_conn_state != RDPS_CLOSED &&
		    rc->rdp_conn_state != RDPS_LISTEN)
			return EOPNOTSUPP;
		rc->rc_cfg_rcv_window = (uint16_t)v;
		return 0;
	}
	return ENOPROTOOPT;
}

int get_option(struct tcb *tp, int name, int *v)
{
	struct rdp_conn *rc = tp->tcb_conn;
	switch (name) {
	case RDP_OPT_REPLICATION_SOCK:
		*v = (tp->tcb_flags & TCB_F_REPLICATION) ? 1 : 0;
		return 0;
	case RDP_OPT_KEEPALIVE_INTERVAL:
		*v = rc->rc_ka_interval * 100;
		return 0;
	case RDP_OPT_KEEPALIVE_TIMEOUT:
		*v = rc->rc_ka_timeout * 100;
		return 0;
	case RDP_OPT_RCV_WINDOW:
		*v = rc->rc_cfg_rcv_window;
		return 0;
	}
	return ENOPROTOOPT;
}

} // namespace

int rdp_ctloutput(struct socket *so, struct sockopt *sopt)
{
	if (sopt->sopt_level == SOL_SOCKET)
		return 0;
	struct tcb *tp = sotcb(so);
	if (tp == nullptr)
		return ECONNRESET;
	if (sopt->sopt_dir != SOPT_GET && sopt->sopt_dir != SOPT_SET)
		return 0;
	int name = sopt->sopt_name;
	if (name < RDP_OPT_REPLICATION_SOCK || name > RDP_OPT_RCV_WINDOW)
		return ENOPROTOOPT;
	if (name != RDP_OPT_REPLICATION_SOCK && tp->tcb_conn == nullptr)
		return EINVAL;
	int v = 0;
	if (sopt->sopt_dir == SOPT_SET) {
		int error = sooptcopyin(sopt, &v, sizeof(v), sizeof(v));
		if (error != 0)
			return error;
		return set_option(so, tp, name, v);
	}
	int error = get_option(tp, name, &v);
	if (error != 0)
		return error;
	return sooptcopyout(sopt, &v, sizeof(v));
}

struct pr_usrreqs rdp_usrreqs = {
	.pru_leading = {},
	.pru_abort = rdp_usr_abort,
	.pru_accept = rdp_usr_peeraddr,
	.pru_attach = rdp_usr_attach,
	.pru_bind = rdp_usr_bind,
	.pru_connect = rdp_usr_connect,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = rdp_usr_control,
	.pru_detach = rdp_usr_detach,
	.pru_disconnect = rdp_usr_disconnect,
	.pru_listen = rdp_usr_listen,
	.pru_peeraddr = rdp_usr_peeraddr,
	.pru_rcvd = pru_rcvd_notsupp,
	.pru_rcvoob = pru_rcvoob_notsupp,
	.pru_send = rdp_usr_send,
	.pru_sense = rdp_usr_sense,
	.pru_shutdown = rdp_usr_shutdown,
	.pru_sockaddr = rdp_usr_sockaddr,
	.pru_sosend = nullptr,
	.pru_soreceive = nullptr,
	.pru_sopoll = nullptr,
	.pru_sosetlabel = nullptr,
	.pru_close = nullptr,
};
