// Socket options: copying option values in and out of the caller, and the
// socket level's own options (setsockopt and getsockopt at SOL_SOCKET);
// other levels go to the protocol.
#include <climits>
#include "sys/socketcalls.h"

#include "sys/errno.h"
#include "sys/mac.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

// Option values.

int sooptcopyin(struct sockopt *sopt, void *buf, size_t len, size_t minlen)
{
	if (sopt->sopt_valsize < minlen)
		return EINVAL;
	if (sopt->sopt_valsize > len)
		sopt->sopt_valsize = len;
	size_t valsize = sopt->sopt_valsize;
	if (sopt->sopt_td != nullptr)
		return copyin((uvaddr_t)(uintptr_t)sopt->sopt_val, buf, valsize);
	if (valsize != 0 && sopt->sopt_val == nullptr)
		return EFAULT;
	bcopy(sopt->sopt_val, buf, valsize);
	return 0;
}

int sooptcopyout(struct sockopt *sopt, const void *buf, size_t len)
{
	size_t valsize = len < sopt->sopt_valsize ? len : sopt->sopt_valsize;
	sopt->sopt_valsize = valsize;
	if (sopt->sopt_val == nullptr)
		return 0;
	if (sopt->sopt_td != nullptr)
		return copyout(buf, (uvaddr_t)(uintptr_t)sopt->sopt_val, valsize);
	bcopy(buf, sopt->sopt_val, valsize);
	return 0;
}

int soopt_getm(struct sockopt *sopt, struct mbuf **mp)
{
	int how = sopt->sopt_td != nullptr ? M_WAITOK : M_NOWAIT;
	long left = (long)sopt->sopt_valsize;
	struct mbuf *m0 = nullptr, *tail = nullptr;

	do {
		struct mbuf *m = m_get(how, MT_DATA);
		if (m == nullptr)
			goto fail;
		if (left > MLEN) {
			m_clget(m, how);
			if ((m->m_flags & M_EXT) == 0) {
				m_free(m);
				goto fail;
			}
			m->m_len = (int32_t)lmin(MCLBYTES, left);
		} else
			m->m_len = (int32_t)lmin(MLEN, left);
		left -= m->m_len;
		mchain_append(&m0, &tail, m);
	} while (left > 0);
	*mp = m0;
	return 0;
fail:
	m_freem(m0);
	return ENOBUFS;
}

int soopt_mcopyin(struct sockopt *sopt, struct mbuf *m)
{
	struct mbuf *m0 = m;

	if (sopt->sopt_val == nullptr)
		return 0;
	while (m != nullptr && sopt->sopt_valsize >= (size_t)m->m_len) {
		if (sopt->sopt_td != nullptr) {
			int error = copyin((uvaddr_t)(uintptr_t)sopt->sopt_val, mtod(m, char *), m->m_len);
			if (error != 0) {
				m_freem(m0);
				return error;
			}
		} else
			bcopy(sopt->sopt_val, mtod(m, char *), m->m_len);
		sopt->sopt_valsize -= m->m_len;
		sopt->sopt_val = (char *)sopt->sopt_val + m->m_len;
		m = m->m_next;
	}
	if (m != nullptr)
		panic("ip6_sooptmcopyin");
	return 0;
}

int soopt_mcopyout(struct sockopt *sopt, struct mbuf *m)
{
	struct mbuf *m0 = m;
	size_t valsize = 0;

	if (sopt->sopt_val == nullptr)
		return 0;
	while (m != nullptr && sopt->sopt_valsize >= (size_t)m->m_len) {
		if (sopt->sopt_td != nullptr) {
			int error = copyout(mtod(m, char *), (uvaddr_t)(uintptr_t)sopt->sopt_val, m->m_len);
			if (error != 0) {
				m_freem(m0);
				return error;
			}
		} else
			bcopy(mtod(m, char *), sopt->sopt_val, m->m_len);
		sopt->sopt_valsize -= m->m_len;
		sopt->sopt_val = (char *)sopt->sopt_val + m->m_len;
		valsize += m->m_len;
		m = m->m_next;
	}
	if (m != nullptr) {
		m_freem(m0);
		return EINVAL;
	}
	sopt->sopt_valsize = valsize;
	return 0;
}

// Options that choose what a socket may reach: for the kernel and the
// superuser only.
static int sopt_priv(struct sockopt *sopt)
{
	if (sopt->sopt_td == nullptr)
		return 0;
	return suser(sopt->sopt_td) != 0 ? EPERM : 0;
}

static int sopt_set_timeo(struct sockopt *sopt, struct sockbuf *sb)
{
	int32_t tv[2];
	int error = sooptcopyin(sopt, tv, sizeof(tv), sizeof(tv));
	if (error != 0)
		return error;
	if (tv[0] < 0 || tv[0] > INT_MAX / hz || tv[1] < 0 || tv[1] > 999999)
		return EDOM;
	long val = (long)tv[0] * hz + tv[1] / tick;
	if (val < 0 || val > INT_MAX)
		return EDOM;
	if (val == 0 && tv[1] != 0)
		val = 1;
	sb->sb_timeo = (int32_t)val;
	return 0;
}

static int sopt_set_int(struct sockopt *sopt, int *v)
{
	return sooptcopyin(sopt, v, sizeof(*v), sizeof(*v));
}

int sosetopt(struct socket *so, struct sockopt *sopt)
{
	int error = 0, optval;
	struct protosw *pr = so->so_proto;

	if (sopt->sopt_level != SOL_SOCKET) {
		if (pr->pr_ctloutput != nullptr)
			return pr->pr_ctloutput(so, sopt);
		return ENOPROTOOPT;
	}
	switch (sopt->sopt_name) {
	case SO_ACCEPTFILTER:
		error = do_setopt_accept_filter(so, sopt);
		break;
	case SO_LINGER: {
		int32_t l[2];
		error = sooptcopyin(sopt, l, sizeof(l), sizeof(l));
		if (error != 0)
			break;
		SOCK_LOCK(so);
		so->so_linger = (int16_t)l[1];
		if (l[0] != 0)
			so->so_options |= SO_LINGER;
		else
			so->so_options &= ~SO_LINGER;
		SOCK_UNLOCK(so);
		break;
	}
	case SO_DEBUG:
	case SO_KEEPALIVE:
	case SO_DONTROUTE:
	case SO_USELOOPBACK:
	case SO_BROADCAST:
	case SO_REUSEADDR:
	case SO_REUSEPORT:
	case SO_OOBINLINE:
	case SO_TIMESTAMP:
	case SO_BINTIME:
	case SO_NOSIGPIPE:
	case SO_FLAG4000:
	case SO_FLAG80000:
	case SO_FLAG100000:
	case SO_FLAG200000:
		error = sopt_set_int(sopt, &optval);
		if (error != 0)
			break;
		SOCK_LOCK(so);
		if (optval != 0)
			so->so_options |= sopt->sopt_name;
		else
			so->so_options &= ~sopt->sopt_name;
		SOCK_UNLOCK(so);
		break;
	case SO_CLOSEONDISCONNECT:
		error = sopt_set_int(sopt, &optval);
		if (error != 0)
			break;
		mtx_lock(&so_global_mtx);
		if (optval != 0 && (so->so_options & SO_CLOSEONDISCONNECT) == 0) {
			so->so_options |= SO_CLOSEONDISCONNECT;
			LIST_INSERT_HEAD(&close_on_disconnect_list, so, so_codlist);
		} else if (optval == 0 && (so->so_options & SO_CLOSEONDISCONNECT) != 0) {
			LIST_REMOVE(so, so_codlist);
			so->so_options &= ~SO_CLOSEONDISCONNECT;
		}
		mtx_unlock(&so_global_mtx);
		break;
	case SO_LRID:
		error = sopt_priv(sopt);
		if (error == 0)
			error = sopt_set_int(sopt, &optval);
		if (error != 0)
			break;
		if ((u_int)optval > 254)
			error = EINVAL;
		else if (so->so_lrid != LOGICAL_ROUTER_ID_UNSPEC)
			error = EADDRINUSE;
		else
			so->so_lrid = (uint16_t)optval;
		break;
	case SO_SNDBUF:
	case SO_RCVBUF:
	case SO_SNDLOWAT:
	case SO_RCVLOWAT: {
		error = sopt_set_int(sopt, &optval);
		if (error != 0)
			break;
		if (optval < 1) {
			error = EINVAL;
			break;
		}
		struct sockbuf *sb =
		    sopt->sopt_name == SO_SNDBUF || sopt->sopt_name == SO_SNDLOWAT ? &so->so_snd : &so->so_rcv;
		if (sopt->sopt_name == SO_SNDBUF || sopt->sopt_name == SO_RCVBUF) {
			if (sbreserve(sb, (uint32_t)optval, so, sopt->sopt_td) == 0)
				error = ENOBUFS;
		} else {
			SOCKBUF_LOCK(sb);
			sb->sb_lowat = (u_int)optval > sb->sb_hiwat ? (int32_t)sb->sb_hiwat : optval;
			SOCKBUF_UNLOCK(sb);
		}
		break;
	}
	case SO_SNDTIMEO:
		error = sopt_set_timeo(sopt, &so->so_snd);
		break;
	case SO_RCVTIMEO:
		error = sopt_set_timeo(sopt, &so->so_rcv);
		break;
	case SO_LABEL: {
		struct mac extmac;
		error = sooptcopyin(sopt, &extmac, sizeof(extmac), sizeof(extmac));
		// The record's text is a user address: a kernel caller has none.
		if (error == 0)
			error = sopt->sopt_td == nullptr ? EINVAL
			                                 : mac_setsockopt_label(sopt->sopt_td->td_ucred, so, &extmac);
		break;
	}
	case SO_PKTMARK:
		error = sopt_set_int(sopt, &optval);
		if (error != 0)
			break;
		if (optval > 3)
			error = EINVAL;
		else
			so->so_mark = optval;
		break;
	case SO_SAINFO:
		error = sopt_priv(sopt);
		if (error == 0)
			error = sock_net_hooks.sainfo_set(so, sopt);
		break;
	case SO_SNDMARK:
		error = sopt_set_int(sopt, &optval);
		if (error != 0)
			break;
		SOCKBUF_LOCK(&so->so_snd);
		if (optval != 0)
			so->so_snd.sb_flags |= SB_MARKPKT;
		else
			so->so_snd.sb_flags &= ~SB_MARKPKT;
		SOCKBUF_UNLOCK(&so->so_snd);
		break;
	default:
		error = ENOPROTOOPT;
		break;
	}
	if (error == 0 && pr->pr_ctloutput != nullptr)
		(void)pr->pr_ctloutput(so, sopt);
	return error;
}

int so_setsockopt(struct socket *so, int level, int optname, void *optval, size_t optlen)
{
	struct sockopt sopt;

	sopt.sopt_dir = SOPT_SET;
	sopt.sopt_level = level;
	sopt.sopt_name = optname;
	sopt.sopt_val = optval;
	sopt.sopt_valsize = optlen;
	sopt.sopt_td = nullptr;
	return sosetopt(so, &sopt);
}

static int sopt_out_int(struct sockopt *sopt, int v)
{
	return sooptcopyout(sopt, &v, sizeof(v));
}

static int sopt_get_timeo(struct sockopt *sopt, const struct sockbuf *sb)
{
	int32_t tv[2] = { sb->sb_timeo / hz, (sb->sb_timeo % hz) * tick };
	return sooptcopyout(sopt, tv, sizeof(tv));
}

int sogetopt(struct socket *so, struct sockopt *sopt)
{
	if (sopt->sopt_level != SOL_SOCKET) {
		if (so->so_proto->pr_ctloutput != nullptr)
			return so->so_proto->pr_ctloutput(so, sopt);
		return ENOPROTOOPT;
	}
	switch (sopt->sopt_name) {
	case SO_ACCEPTFILTER:
		return do_getopt_accept_filter(so, sopt);
	case SO_LINGER: {
		SOCK_LOCK(so);
		int32_t l[2] = { (int32_t)(so->so_options & SO_LINGER), so->so_linger };
		SOCK_UNLOCK(so);
		return sooptcopyout(sopt, l, sizeof(l));
	}
	case SO_USELOOPBACK:
	case SO_DONTROUTE:
	case SO_DEBUG:
	case SO_KEEPALIVE:
	case SO_REUSEADDR:
	case SO_REUSEPORT:
	case SO_BROADCAST:
	case SO_OOBINLINE:
	case SO_ACCEPTCONN:
	case SO_TIMESTAMP:
	case SO_BINTIME:
	case SO_NOSIGPIPE:
	case SO_FLAG4000:
	case SO_FLAG80000:
	case SO_FLAG200000:
		return sopt_out_int(sopt, (int)(so->so_options & sopt->sopt_name));
	case SO_LRID:
		return sopt_out_int(sopt, so->so_lrid);
	case SO_TYPE:
		return sopt_out_int(sopt, so->so_type);
	case SO_ERROR: {
		int v = so->so_error;
		so->so_error = 0;
		return sopt_out_int(sopt, v);
	}
	case SO_SNDBUF:
		return sopt_out_int(sopt, (int)so->so_snd.sb_hiwat);
	case SO_RCVBUF:
		return sopt_out_int(sopt, (int)so->so_rcv.sb_hiwat);
	case SO_SNDLOWAT:
		return sopt_out_int(sopt, so->so_snd.sb_lowat);
	case SO_RCVLOWAT:
		return sopt_out_int(sopt, so->so_rcv.sb_lowat);
	case SO_SNDTIMEO:
		return sopt_get_timeo(sopt, &so->so_snd);
	case SO_RCVTIMEO:
		return sopt_get_timeo(sopt, &so->so_rcv);
	case SO_LABEL:
	case SO_PEERLABEL: {
		struct mac extmac;
		int error = sooptcopyin(sopt, &extmac, sizeof(extmac), sizeof(extmac));
		if (error != 0)
			return error;
		if (sopt->sopt_td == nullptr)
			return EINVAL;
		struct ucred *cred = sopt->sopt_td->td_ucred;
		error = sopt->sopt_name == SO_LABEL ? mac_getsockopt_label(cred, so, &extmac)
		                                    : mac_getsockopt_peerlabel(cred, so, &extmac);
		return error != 0 ? error : sooptcopyout(sopt, &extmac, sizeof(extmac));
	}
	case SO_LISTENQLIMIT:
		return sopt_out_int(sopt, so->so_qlimit);
	case SO_LISTENQLEN:
		return sopt_out_int(sopt, so->so_qlen);
	case SO_LISTENINCQLEN:
		return sopt_out_int(sopt, so->so_incqlen);
	case SO_PKTMARK:
		return sopt_out_int(sopt, so->so_mark);
	case SO_PCBID:
		return sopt_out_int(sopt, (int)(uint32_t)(uintptr_t)so->so_pcb);
	case SO_SNDMARK:
		return sopt_out_int(sopt, so->so_snd.sb_flags & SB_MARKPKT);
	default:
		return ENOPROTOOPT;
	}
}
