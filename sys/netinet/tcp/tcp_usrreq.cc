// The socket side of TCP: the user requests through which the socket
// layer drives TCP sockets, the active open, the close state changes and
// the TCP-level socket options.
#include "sys/netinet/in_control.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/tcp/tcp_var.h"

#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/tcp6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/jail.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

u_long tcp_sendspace = 32768;
u_long tcp_recvspace = 65536;

namespace {

// The table lock for a request: taken unless input or a timer (which
// create and free sockets under it) already holds it.
struct info_guard {
	bool mine = tcp_info_wlock();
	~info_guard()
	{
		if (mine)
			INP_INFO_WUNLOCK(&tcbinfo);
	}
};

bool gone(const struct inpcb *inp) { return (inp->inp_vflag & (INP_TIMEWAIT | INP_DROPPED)) != 0; }

bool addr_checks(struct sockaddr *nam, int *error)
{
	auto *sin = reinterpret_cast<struct sockaddr_in *>(nam);
	if (nam->sa_len != sizeof(struct sockaddr_in)) {
		*error = EINVAL;
		return false;
	}
	if (sin->sin_family == AF_INET && (be32toh_k(sin->sin_addr.s_addr) >> 28) == 0xe) {
		*error = EAFNOSUPPORT;
		return false;
	}
	return true;
}


int connect_finish(struct tcpcb *tp);

int tcp_connect(struct tcpcb *tp, struct sockaddr *nam, struct thread *td)
{
	struct inpcb *inp = tp->t_inpcb;
	struct socket *so = inp->inp_socket;
	struct ucred *cred = in_pcb_cred(so, td);
	int error;
	if (inp->inp_lport == 0) {
		if ((error = in_pcbbind(inp, nullptr, cred)) != 0)
			return error;
	}
	uint32_t laddr = inp->inp_laddr.s_addr, faddr;
	uint16_t lport = inp->inp_lport, fport;
	struct inpcb *oinp;
	error = in_pcbconnect_setup(inp, nam, &laddr, &lport, &faddr, &fport, &oinp, cred);
	if (error != 0)
		return oinp != nullptr ? EADDRINUSE : error;
	inp->inp_laddr.s_addr = laddr;
	inp->inp_faddr.s_addr = faddr;
	inp->inp_fport = fport;
	return connect_finish(tp);
}

// The active open once the block has both ends: rehashed, routed, keyed
// and in SYN_SENT with its initial sequence number.
int connect_finish(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	struct socket *so = inp->inp_socket;
	in_pcbrehash(inp);
	in_pcbgroup_update(inp);
	// Signed connections carry no SACK: the option room goes to the digest.
	if (tp->t_sa == nullptr && tcp_pcb_is6(inp))
		tcp_getkey(tp, inp->in6p_laddr, inp->in6p_faddr, inp->inp_lport, inp->inp_fport, 1);
	else if (tp->t_sa == nullptr)
		tcp_getkey(tp, &inp->inp_laddr, &inp->inp_faddr, inp->inp_lport, inp->inp_fport, 1);
	if (tp->t_flags & (TF_SIGNATURE | TF_AUTH))
		tp->sack_enable = 0;
	tp->request_r_scale = 0;
	while (tp->request_r_scale < TCP_MAX_WINSHIFT && (TCP_MAXWIN << tp->request_r_scale) < so->so_rcv.sb_hiwat)
		tp->request_r_scale++;
	soisconnecting(so);
	tcpstat.c[TCPS_CONNATTEMPT]++;
	tp->t_state = TCPS_SYN_SENT;
	tcp_timer_arm(tp, TT_KEEP, tcp_keepinit);
	tp->iss = tcp_new_isn(tp);
	tp->t_bw_rtseq = tp->snd_recover = tp->snd_up = tp->snd_max = tp->snd_nxt = tp->snd_una = tp->iss;
	tcp_set_maxseg(tp, 0);
	return 0;
}

struct tcpcb *tcp_disconnect(struct tcpcb *tp)
{
	struct socket *so = tp->t_inpcb->inp_socket;
	if (tp->t_state < TCPS_ESTABLISHED)
		return tcp_close(tp);
	if ((so->so_options & SO_LINGER) && so->so_linger == 0)
		return tcp_drop(tp, 0);
	soisdisconnecting(so);
	sbflush(&so->so_rcv);
	tp = tcp_usrclosed(tp);
	if (tp != nullptr && !(tp->t_inpcb->inp_vflag & INP_DROPPED))
		(void)tcp_output(tp);
	return tp;
}

int tcp_usr_attach(struct socket *so, int, struct thread *)
{
	if (sotoinpcb(so) != nullptr)
		return EISCONN;
	int error;
	if ((so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) &&
	    (error = soreserve(so, (uint32_t)tcp_sendspace, (uint32_t)tcp_recvspace)) != 0)
		return error;
	info_guard g;
	if ((error = in_pcballoc(so, &tcbinfo)) != 0)
		return error;
	struct inpcb *inp = sotoinpcb(so);
	if (inp->inp_vflag & INP_IPV6PROTO) {
		inp->inp_vflag |= INP_IPV6;
		inp->in6p_hops = -1;
	} else {
		inp->inp_vflag |= INP_IPV4;
	}
	inp->inp_ip_p = IPPROTO_TCP;
	struct tcpcb *tp = tcp_newtcpcb(inp);
	if (tp == nullptr) {
		in_pcbdetach(inp);
		in_pcbfree(inp);
		return ENOBUFS;
	}
	tp->t_state = TCPS_CLOSED;
	if ((so->so_options & SO_LINGER) && so->so_linger == 0)
		so->so_linger = 120;
	INP_WUNLOCK(inp);
	return 0;
}

void tcp_usr_detach(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return;
	info_guard g;
	INP_WLOCK(inp);
	if (inp->inp_vflag & INP_TIMEWAIT) {
		// The record stays for its 2 MSL and frees the block then; a
		// record already gone left the block to its socket.
		in_pcbdetach(inp);
		if (inp->inp_vflag & INP_DROPPED)
			in_pcbfree(inp);
		else
			INP_WUNLOCK(inp);
		return;
	}
	struct tcpcb *tp = intotcpcb(inp);
	if ((inp->inp_vflag & INP_DROPPED) || tp == nullptr || tp->t_state == TCPS_CLOSED ||
	    tp->t_state == TCPS_LISTEN) {
		if (tp != nullptr)
			tcp_discardcb(tp);
		in_pcbdetach(inp);
		in_pcbfree(inp);
		return;
	}
	// The connection runs on without its socket.
	in_pcbdetach(inp);
	INP_WUNLOCK(inp);
}

// A request that may change the tables: under both locks, refused with
// gone_error once the block is in TIME_WAIT or dropped. f clears *held
// when the block went with its socket (and with it the block's lock).
template <typename F> int table_request(struct socket *so, int gone_error, F f)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	info_guard g;
	INP_WLOCK(inp);
	bool held = true;
	int error = gone(inp) ? gone_error : f(inp, &held);
	if (held)
		INP_WUNLOCK(inp);
	return error;
}

int tcp_usr_bind(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	int error = 0;
	if (!addr_checks(nam, &error))
		return error;
	return table_request(so, EINVAL, [&](struct inpcb *inp, bool *) { return in_pcbbind(inp, nam, in_pcb_cred(so, td)); });
}

int tcp_usr_listen(struct socket *so, int backlog, struct thread *td)
{
	return table_request(so, EINVAL, [&](struct inpcb *inp, bool *) {
		SOCK_LOCK(so);
		int error = solisten_proto_check(so);
		if (error == 0 && inp->inp_lport == 0)
			error = in_pcbbind(inp, nullptr, in_pcb_cred(so, td));
		if (error == 0) {
			intotcpcb(inp)->t_state = TCPS_LISTEN;
			solisten_proto(so, backlog);
		}
		SOCK_UNLOCK(so);
		in_pcbgroup_update(inp);
		return error;
	});
}

int tcp_usr_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	int error = 0;
	if (!addr_checks(nam, &error))
		return error;
	// A jailed caller's loopback destination is its jail's address.
	struct sockaddr_in jto;
	memcpy(&jto, nam, sizeof(jto));
	if (nam->sa_family == AF_INET && prison_remote_ip(in_pcb_cred(so, td), 0, &jto.sin_addr.s_addr))
		nam = reinterpret_cast<struct sockaddr *>(&jto);
	return table_request(so, EINVAL, [&](struct inpcb *inp, bool *) {
		struct tcpcb *tp = intotcpcb(inp);
		int e = tcp_connect(tp, nam, td);
		return e != 0 ? e : tcp_output(tp);
	});
}

int tcp_usr_accept(struct socket *so, struct sockaddr **nam)
{
	if (so->so_state & SS_ISDISCONNECTED)
		return ECONNABORTED;
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	INP_INFO_RLOCK(&tcbinfo);
	INP_WLOCK(inp);
	int error = 0;
	uint16_t port = inp->inp_fport;
	struct in_addr addr = inp->inp_faddr;
	if (gone(inp))
		error = ECONNABORTED;
	INP_WUNLOCK(inp);
	INP_INFO_RUNLOCK(&tcbinfo);
	if (error == 0)
		*nam = in_sockaddr(port, &addr);
	return error;
}

int tcp_usr_disconnect(struct socket *so)
{
	return table_request(so, ECONNRESET, [&](struct inpcb *inp, bool *held) {
		*held = tcp_disconnect(intotcpcb(inp)) != nullptr;
		return 0;
	});
}

int tcp_usr_shutdown(struct socket *so)
{
	return table_request(so, ECONNRESET, [&](struct inpcb *inp, bool *held) {
		socantsendmore(so);
		struct tcpcb *tp = tcp_usrclosed(intotcpcb(inp));
		*held = tp != nullptr;
		return tp != nullptr && !(inp->inp_vflag & INP_DROPPED) ? tcp_output(tp) : 0;
	});
}

int tcp_usr_rcvd(struct socket *so, int)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	INP_WLOCK(inp);
	int error = 0;
	if (gone(inp))
		error = ECONNRESET;
	else
		(void)tcp_output(intotcpcb(inp));
	INP_WUNLOCK(inp);
	return error;
}

int tcp_usr_rcvoob(struct socket *so, struct mbuf *m, int flags)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	INP_WLOCK(inp);
	int error = 0;
	struct tcpcb *tp = intotcpcb(inp);
	if (gone(inp)) {
		error = ECONNRESET;
	} else if ((so->so_oobmark == 0 && !(so->so_rcv.sb_state & SS_RCVATMARK)) || (so->so_options & SO_OOBINLINE) ||
	    (tp->t_oobflags & TCPOOB_HADDATA)) {
		error = EINVAL;
	} else if (!(tp->t_oobflags & TCPOOB_HAVEDATA)) {
		error = EWOULDBLOCK;
	} else {
		m->m_len = 1;
		*mtod(m, uint8_t *) = tp->t_iobc;
		if (!(flags & MSG_PEEK))
			tp->t_oobflags ^= (TCPOOB_HAVEDATA | TCPOOB_HADDATA);
	}
	INP_WUNLOCK(inp);
	return error;
}

// ---- IPv6 sockets (IPv4 peers through IPv4-mapped addresses) ----

bool addr6_checks(struct sockaddr *nam, int *error)
{
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
	if (nam->sa_len != sizeof(struct sockaddr_in6)) {
		*error = EINVAL;
		return false;
	}
	if (in6_is_multicast(&sin6->sin6_addr)) {
		*error = EAFNOSUPPORT;
		return false;
	}
	return true;
}

// Whether the block's local address can carry IPv4: unspecified,
// IPv4-mapped, or bound as IPv4.
bool laddr_carries_v4(const struct inpcb *inp)
{
	return in6_is_unspecified(in6p_laddr6(inp)) || in6_is_v4mapped(in6p_laddr6(inp)) ||
	    (inp->inp_vflag & (INP_IPV4 | INP_IPV6)) == INP_IPV4;
}

// An IPv6 socket's active open: an IPv4-mapped peer as IPv4 (not on an
// IPv6-only socket), any other as IPv6. A refused open leaves the block
// of the families it had.
int v6_connect(struct inpcb *inp, struct sockaddr *nam, struct thread *td)
{
	struct tcpcb *tp = intotcpcb(inp);
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
	uint8_t vflag = inp->inp_vflag;
	int error;
	if (in6_is_v4mapped(&sin6->sin6_addr)) {
		if ((inp->inp_flags & IN6P_IPV6_V6ONLY) || !laddr_carries_v4(inp))
			return EINVAL;
		struct sockaddr_in6 copy = *sin6;
		in6_sin6_2_sin_in_sock(reinterpret_cast<struct sockaddr *>(&copy));
		inp->inp_vflag = (uint8_t)((vflag & ~INP_IPV6) | INP_IPV4);
		error = tcp_connect(tp, reinterpret_cast<struct sockaddr *>(&copy), td);
	} else {
		if (!(vflag & INP_IPV6) && inp->inp_lport != 0)
			return EINVAL;
		inp->inp_vflag = (uint8_t)((vflag & ~INP_IPV4) | INP_IPV6);
		error = tcp6_connect(tp, nam, td);
	}
	if (error != 0)
		inp->inp_vflag = vflag;
	return error;
}

int tcp6_usr_bind(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	int error = 0;
	if (!addr6_checks(nam, &error))
		return error;
	return table_request(so, EINVAL, [&](struct inpcb *inp, bool *) {
		auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
		uint8_t vflag = inp->inp_vflag;
		bool dual = !(inp->inp_flags & IN6P_IPV6_V6ONLY);
		int e;
		if (dual && nam->sa_family == AF_INET6_FAMILY && in6_is_v4mapped(&sin6->sin6_addr)) {
			struct sockaddr_in6 copy = *sin6;
			in6_sin6_2_sin_in_sock(reinterpret_cast<struct sockaddr *>(&copy));
			inp->inp_vflag = (uint8_t)((vflag & ~INP_IPV6) | INP_IPV4);
			e = in_pcbbind(inp, reinterpret_cast<struct sockaddr *>(&copy), in_pcb_cred(so, td));
		} else {
			inp->inp_vflag = (uint8_t)((vflag & ~INP_IPV4) | INP_IPV6);
			if (dual && in6_is_unspecified(&sin6->sin6_addr))
				inp->inp_vflag |= INP_IPV4;
			e = in6_pcbbind(inp, nam, in_pcb_cred(so, td));
		}
		if (e != 0)
			inp->inp_vflag = vflag;
		return e;
	});
}

int tcp6_usr_listen(struct socket *so, int backlog, struct thread *td)
{
	return table_request(so, EINVAL, [&](struct inpcb *inp, bool *) {
		SOCK_LOCK(so);
		int error = solisten_proto_check(so);
		if (error == 0 && inp->inp_lport == 0) {
			uint8_t vflag = inp->inp_vflag;
			inp->inp_vflag |= INP_IPV6;
			if (!(inp->inp_flags & IN6P_IPV6_V6ONLY))
				inp->inp_vflag |= INP_IPV4;
			if ((error = in6_pcbbind(inp, nullptr, in_pcb_cred(so, td))) != 0)
				inp->inp_vflag = vflag;
		}
		if (error == 0) {
			intotcpcb(inp)->t_state = TCPS_LISTEN;
			solisten_proto(so, backlog);
		}
		SOCK_UNLOCK(so);
		in_pcbgroup_update(inp);
		return error;
	});
}

int tcp6_usr_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	int error = 0;
	if (!addr6_checks(nam, &error))
		return error;
	if (nam->sa_family != AF_INET6_FAMILY)
		return EAFNOSUPPORT;
	return table_request(so, EINVAL, [&](struct inpcb *inp, bool *) {
		int e = v6_connect(inp, nam, td);
		return e != 0 ? e : tcp_output(intotcpcb(inp));
	});
}

int tcp6_usr_accept(struct socket *so, struct sockaddr **nam)
{
	if (so->so_state & SS_ISDISCONNECTED)
		return ECONNABORTED;
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	INP_WLOCK(inp);
	int error = gone(inp) ? ECONNABORTED : 0;
	bool v4 = !(inp->inp_vflag & INP_IPV6);
	uint16_t port = inp->inp_fport;
	struct in6_addr addr;
	memcpy(addr.s6_addr, inp->in6p_faddr, 16);
	struct in_addr addr4 = inp->inp_faddr;
	INP_WUNLOCK(inp);
	if (error == 0)
		*nam = v4 ? in6_v4mapsin6_sockaddr(port, &addr4) : in6_sockaddr(port, &addr);
	return error;
}

// The connect a send with an address makes.
int implied_connect(struct tcpcb *tp, struct sockaddr *nam, struct thread *td)
{
	if (nam->sa_family != AF_INET6_FAMILY)
		return tcp_connect(tp, nam, td);
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
	if (nam->sa_len != sizeof(struct sockaddr_in6) || in6_is_multicast(&sin6->sin6_addr))
		return nam->sa_len != sizeof(struct sockaddr_in6) ? EINVAL : EAFNOSUPPORT;
	return v6_connect(tp->t_inpcb, nam, td);
}

int tcp_usr_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
    struct thread *td)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr) {
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		return EINVAL;
	}
	bool info = nam != nullptr || (flags & PRUS_EOF);
	bool mine = info && tcp_info_wlock();
	INP_WLOCK(inp);
	struct tcpcb *tp = intotcpcb(inp);
	int error = 0;
	if (gone(inp)) {
		error = EINVAL;
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		goto out;
	}
	if (control != nullptr) {
		if (control->m_len != 0) {
			m_freem(control);
			m_freem(m);
			error = ECONNRESET;
			goto out;
		}
		m_freem(control);
	}
	if (!(flags & PRUS_OOB)) {
		sbappendstream(&so->so_snd, m);
		if (nam != nullptr && tp->t_state < TCPS_SYN_SENT) {
			if ((error = implied_connect(tp, nam, td)) != 0)
				goto out;
			tp->snd_wnd = 4096;
			tcp_mss(tp, -1);
		}
		if (flags & PRUS_EOF) {
			socantsendmore(so);
			tp = tcp_usrclosed(tp);
		}
		if (mine) {
			INP_INFO_WUNLOCK(&tcbinfo);
			mine = false;
		}
		if (tp == nullptr) {
			inp = nullptr;
			goto out;
		}
		if (!(inp->inp_vflag & INP_DROPPED)) {
			if (flags & PRUS_MORETOCOME)
				tp->t_flags |= TF_MORETOCOME;
			error = tcp_output(tp);
			tp->t_flags &= ~TF_MORETOCOME;
		}
	} else {
		SOCKBUF_LOCK(&so->so_snd);
		// Out-of-band data may overcommit the buffer, by 512 bytes at most.
		if ((long)so->so_snd.sb_cc - (long)so->so_snd.sb_hiwat > 512) {
			SOCKBUF_UNLOCK(&so->so_snd);
			m_freem(m);
			error = ENOBUFS;
			goto out;
		}
		sbappendstream_locked(&so->so_snd, m);
		SOCKBUF_UNLOCK(&so->so_snd);
		if (nam != nullptr && tp->t_state < TCPS_SYN_SENT) {
			if ((error = implied_connect(tp, nam, td)) != 0)
				goto out;
			tp->snd_wnd = 4096;
			tcp_mss(tp, -1);
		}
		if (mine) {
			INP_INFO_WUNLOCK(&tcbinfo);
			mine = false;
		}
		tp->snd_up = tp->snd_una + so->so_snd.sb_cc;
		tp->t_flags |= TF_FORCEDATA;
		error = tcp_output(tp);
		tp->t_flags &= ~TF_FORCEDATA;
	}
out:
	if (inp != nullptr)
		INP_WUNLOCK(inp);
	if (mine)
		INP_INFO_WUNLOCK(&tcbinfo);
	return error;
}

// Abort and close: a live connection is dropped (abort) or closed
// (close); one that lives on takes over the socket's last reference.
void abort_or_close(struct socket *so, bool close)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return;
	info_guard g;
	INP_WLOCK(inp);
	if (!gone(inp)) {
		struct tcpcb *tp = intotcpcb(inp);
		tp = close ? tcp_disconnect(tp) : tcp_drop(tp, ECONNABORTED);
		if (tp == nullptr)
			return;
	}
	if (!(inp->inp_vflag & INP_DROPPED)) {
		SOCK_LOCK(so);
		so->so_state |= SS_PROTOREF;
		SOCK_UNLOCK(so);
		inp->inp_vflag |= INP_SOCKREF;
	}
	in_pcbgroup_update(inp);
	INP_WUNLOCK(inp);
}

void tcp_usr_abort(struct socket *so) { abort_or_close(so, false); }
void tcp_usr_close(struct socket *so) { abort_or_close(so, true); }

int tcp_pcblist(SYSCTL_HANDLER_ARGS) { return tcp_pcblist_export(req); }

} // namespace

struct tcpcb *tcp_usrclosed(struct tcpcb *tp)
{
	switch (tp->t_state) {
	case TCPS_CLOSED:
	case TCPS_LISTEN:
		tp->t_state = TCPS_CLOSED;
		tp = tcp_close(tp);
		break;
	case TCPS_SYN_SENT:
	case TCPS_SYN_RECEIVED:
		tp->t_flags |= TF_NEEDFIN;
		break;
	case TCPS_ESTABLISHED:
		tp->t_state = TCPS_FIN_WAIT_1;
		break;
	case TCPS_CLOSE_WAIT:
		tp->t_state = TCPS_LAST_ACK;
		break;
	default:
		break;
	}
	if (tp != nullptr && tp->t_state >= TCPS_FIN_WAIT_2) {
		soisdisconnected(tp->t_inpcb->inp_socket);
		if (tp->t_state == TCPS_FIN_WAIT_2)
			tcp_timer_arm(tp, TT_2MSL, tp->t_maxidle);
	}
	return tp;
}

void tcp_reset_keepalive_timer(struct tcpcb *tp)
{
	tp->t_maxidle = tp->t_keepcnt * tp->t_keepintvl;
	if (tp->t_state == TCPS_ESTABLISHED || tp->t_state == TCPS_CLOSE_WAIT)
		tcp_timer_arm(tp, TT_KEEP, tp->t_keepidle);
	else if (tp->t_state == TCPS_FIN_WAIT_2)
		tcp_timer_arm(tp, TT_2MSL, tp->t_maxidle);
}

int tcp_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return ECONNRESET;
	INP_WLOCK(inp);
	if (sopt->sopt_level != IPPROTO_TCP) {
		bool v6 = (inp->inp_vflag & INP_IPV6PROTO) != 0;
		INP_WUNLOCK(inp);
		return v6 ? ip6_ctloutput(so, sopt) : ip_ctloutput(so, sopt);
	}
	if (gone(inp)) {
		INP_WUNLOCK(inp);
		return ECONNRESET;
	}
	struct tcpcb *tp = intotcpcb(inp);
	int error = 0, optval = 0;
	if (sopt->sopt_dir == SOPT_SET) {
		if (sopt->sopt_name == TCP_RTB_MSS) {
			INP_WUNLOCK(inp);
			size_t len = sopt->sopt_valsize;
			if (len < 24 || len > 232)
				return EMSGSIZE;
			alignas(4) uint8_t rec[232] = {};
			if ((error = sooptcopyin(sopt, rec, len, len)) != 0)
				return error;
			auto *mi = reinterpret_cast<struct tcpmss_mssinfo *>(rec);
			if (len == 24 && mi->type != 1)
				return EMSGSIZE;
			if (len > 24 && (mi->type != 2 || len != 24u + mi->name_len))
				return 0;
			INP_WLOCK(inp);
			if (gone(inp)) {
				INP_WUNLOCK(inp);
				return ECONNRESET;
			}
			error = tcpmss_set_mssinfo(intotcpcb(inp), mi, len);
			INP_WUNLOCK(inp);
			return error;
		}
		INP_WUNLOCK(inp);
		if ((error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval))) != 0)
			return error;
		INP_WLOCK(inp);
		if (gone(inp)) {
			INP_WUNLOCK(inp);
			return ECONNRESET;
		}
		tp = intotcpcb(inp);
		bool keepalive_ok = tcp_always_keepalive || (so->so_options & SO_KEEPALIVE);
		auto flag = [&](uint32_t bit) {
			if (optval)
				tp->t_flags |= bit;
			else
				tp->t_flags &= ~bit;
		};
		switch (sopt->sopt_name) {
		case TCP_NODELAY:
			flag(TF_NODELAY);
			break;
		case TCP_NOOPT:
			flag(TF_NOOPT);
			break;
		case TCP_NOPUSH:
			flag(TF_NOPUSH);
			if (!optval)
				error = tcp_output(tp);
			break;
		case TCP_AGGR_BACKOFF:
			flag(TF_AGGR_BACKOFF);
			break;
		case TCP_MAXSEG:
			if (optval < 0) {
				error = EINVAL;
				break;
			}
			tp->t_maxseg_limit = (uint32_t)optval;
			tcp_msseval(tp);
			break;
		case TCP_PMTUD: {
			uint32_t before = tp->t_flags & TF_PMTUD;
			flag(TF_PMTUD);
			if ((tp->t_flags & TF_PMTUD) != before)
				tcp_msseval(tp);
			break;
		}
		case TCP_IFL_PIN:
			if (optval < 0)
				error = EINVAL;
			else
				tp->t_ifl_pin = (uint8_t)optval;
			break;
		case TCP_KEEPIDLE:
		case TCP_KEEPINTVL:
		case TCP_KEEPCNT:
			if (!keepalive_ok || optval < 1) {
				error = EINVAL;
				break;
			}
			if (sopt->sopt_name == TCP_KEEPIDLE)
				tp->t_keepidle = (int)((int64_t)optval * hz / 1000);
			else if (sopt->sopt_name == TCP_KEEPINTVL)
				tp->t_keepintvl = (int)((int64_t)optval * hz / 1000);
			else
				tp->t_keepcnt = optval;
			tcp_reset_keepalive_timer(tp);
			break;
		case TCP_REPL_SOCK:
			if (optval) {
				inp->inp_flags3 |= INP_REPL_SOCK;
				replication_sock = so;
			} else {
				inp->inp_flags3 &= ~INP_REPL_SOCK;
				if (replication_sock == so)
					replication_sock = nullptr;
				else if (replication_sock != nullptr)
					log(LOG_DEBUG, "UNREGISTER_REPLICATION_SOCK, out of sync.");
			}
			break;
		case TCP_DSCP_SET:
			if (optval)
				inp->inp_flags3 |= INP_DSCP_SET;
			else
				inp->inp_flags3 &= ~INP_DSCP_SET;
			break;
		case TCP_INFO:
			error = EINVAL;
			break;
		default:
			error = ENOPROTOOPT;
			break;
		}
		INP_WUNLOCK(inp);
		return error;
	}
	if (sopt->sopt_dir != SOPT_GET) {
		INP_WUNLOCK(inp);
		struct thread *td = curthread;
		log(LOG_ERR, "ERROR: Unsupported TCP control op, proc %s\n",
		    td != nullptr && td->td_proc != nullptr ? td->td_proc->p_comm : "");
		return EOPNOTSUPP;
	}
	switch (sopt->sopt_name) {
	case TCP_NODELAY:
		optval = (int)(tp->t_flags & TF_NODELAY);
		break;
	case TCP_MAXSEG:
		optval = (int)tp->t_maxseg_limit;
		break;
	case TCP_NOPUSH:
		optval = (int)(tp->t_flags & TF_NOPUSH);
		break;
	case TCP_NOOPT:
		optval = (int)(tp->t_flags & TF_NOOPT);
		break;
	case TCP_PMTUD:
		optval = (int)(tp->t_flags & TF_PMTUD);
		break;
	case TCP_IFL_INDEX:
		optval = (int)tp->t_ifl_index;
		break;
	case TCP_IFL_PIN:
		optval = tp->t_ifl_pin;
		break;
	case TCP_STATE:
		optval = tp->t_state;
		break;
	case TCP_KEEPIDLE:
		optval = (int)((int64_t)tp->t_keepidle * 1000 / hz);
		break;
	case TCP_KEEPINTVL:
		optval = (int)((int64_t)tp->t_keepintvl * 1000 / hz);
		break;
	case TCP_KEEPCNT:
		optval = tp->t_keepcnt;
		break;
	case TCP_REPL_SOCK:
		optval = (int)(inp->inp_flags3 & INP_REPL_SOCK);
		break;
	case TCP_AGGR_BACKOFF:
		optval = (int)(tp->t_flags & TF_AGGR_BACKOFF);
		break;
	case TCP_INFO: {
		struct tcp_info ti = {};
		ti.tcpi_state = (uint8_t)tp->t_state;
		if ((tp->t_flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP))
			ti.tcpi_options |= TCPI_OPT_TIMESTAMPS;
		if (tp->sack_enable)
			ti.tcpi_options |= TCPI_OPT_SACK;
		if ((tp->t_flags & (TF_REQ_SCALE | TF_RCVD_SCALE)) == (TF_REQ_SCALE | TF_RCVD_SCALE)) {
			ti.tcpi_options |= TCPI_OPT_WSCALE;
			ti.tcpi_wscale = (uint8_t)((tp->snd_scale & 0xf) | (tp->rcv_scale << 4));
		}
		ti.tcpi_snd_ssthresh = tp->snd_ssthresh;
		ti.tcpi_snd_cwnd = tp->snd_cwnd;
		ti.tcpi_rcv_space = tp->rcv_wnd;
		ti.tcpi_snd_wnd = tp->snd_wnd;
		ti.tcpi_snd_bwnd = tp->snd_bwnd;
		ti.tcpi_peer_mss = tp->t_peer_mss;
		INP_WUNLOCK(inp);
		return sooptcopyout(sopt, &ti, sizeof(ti));
	}
	default:
		INP_WUNLOCK(inp);
		return ENOPROTOOPT;
	}
	INP_WUNLOCK(inp);
	return sooptcopyout(sopt, &optval, sizeof(optval));
}

int tcp6_connect(struct tcpcb *tp, struct sockaddr *nam, struct thread *td)
{
	struct inpcb *inp = tp->t_inpcb;
	if (int error = in6_pcbconnect(inp, nam, in_pcb_cred(inp->inp_socket, td)))
		return error;
	return connect_finish(tp);
}

struct pr_usrreqs tcp_usrreqs = {
	.pru_leading = {},
	.pru_abort = tcp_usr_abort,
	.pru_accept = tcp_usr_accept,
	.pru_attach = tcp_usr_attach,
	.pru_bind = tcp_usr_bind,
	.pru_connect = tcp_usr_connect,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = in_control,
	.pru_detach = tcp_usr_detach,
	.pru_disconnect = tcp_usr_disconnect,
	.pru_listen = tcp_usr_listen,
	.pru_peeraddr = in_getpeeraddr,
	.pru_rcvd = tcp_usr_rcvd,
	.pru_rcvoob = tcp_usr_rcvoob,
	.pru_send = tcp_usr_send,
	.pru_sense = nullptr,
	.pru_shutdown = tcp_usr_shutdown,
	.pru_sockaddr = in_getsockaddr,
	.pru_sosend = nullptr,
	.pru_soreceive = nullptr,
	.pru_sopoll = nullptr,
	.pru_sosetlabel = in_pcbsosetlabel,
	.pru_close = tcp_usr_close,
};

struct pr_usrreqs tcp6_usrreqs = {
	.pru_leading = {},
	.pru_abort = tcp_usr_abort,
	.pru_accept = tcp6_usr_accept,
	.pru_attach = tcp_usr_attach,
	.pru_bind = tcp6_usr_bind,
	.pru_connect = tcp6_usr_connect,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = pru_control_notsupp,
	.pru_detach = tcp_usr_detach,
	.pru_disconnect = tcp_usr_disconnect,
	.pru_listen = tcp6_usr_listen,
	.pru_peeraddr = in6_mapped_peeraddr,
	.pru_rcvd = tcp_usr_rcvd,
	.pru_rcvoob = tcp_usr_rcvoob,
	.pru_send = tcp_usr_send,
	.pru_sense = nullptr,
	.pru_shutdown = tcp_usr_shutdown,
	.pru_sockaddr = in6_mapped_sockaddr,
	.pru_sosend = nullptr,
	.pru_soreceive = nullptr,
	.pru_sopoll = nullptr,
	.pru_sosetlabel = in_pcbsosetlabel,
	.pru_close = tcp_usr_close,
};

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_ULONG(_net_inet_tcp, OID_AUTO, sendspace, CTLFLAG_RW, &tcp_sendspace, 0, "Maximum outgoing TCP datagram size");
SYSCTL_ULONG(_net_inet_tcp, OID_AUTO, recvspace, CTLFLAG_RW, &tcp_recvspace, 0, "Maximum incoming TCP datagram size");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, pcblist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, tcp_pcblist, "S,xtcpcb",
    "List of active TCP connections");
