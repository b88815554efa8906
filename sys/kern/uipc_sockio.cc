// The data half of the socket layer: sending a caller's bytes or a prepared
// chain to the protocol, receiving records with their addresses and control
// messages, socket options, poll and the kernel-event filters of sockets.
#include <climits>

#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/netipsec/ipsec.h"
#include "sys/param.h"
#include "sys/poll.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/selinfo.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Read ignoring end-of-file.
static constexpr int POLLINIGNEOF = 0x2000;
// Mbuf flag asked for by SO_SNDMARK on every packet sent.
static constexpr uint32_t M_SOSNDMARK = 0x200;
// rcvidx of a packet built here: no receiving logical interface.
static constexpr uint32_t SOSEND_RCVIDX = 0;

int mbuf_chain = 1;
SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, mbuf_chain, CTLFLAG_RW, &mbuf_chain, 0,
    "Build one mbuf chain per protocol call on stream sends");

int (*rts_ifstate_ready_hook)(struct socket *so);

int rts_ifstate_ready(struct socket *so)
{
	return rts_ifstate_ready_hook != nullptr ? rts_ifstate_ready_hook(so) : 0;
}

static void count_msg(struct thread *td, bool send)
{
	if (td == nullptr || td->td_proc == nullptr || td->td_proc->p_stats == nullptr)
		return;
	if (send)
		td->td_proc->p_stats->p_ru.ru_msgsnd++;
	else
		td->td_proc->p_stats->p_ru.ru_msgrcv++;
}

// Links chain m at the end of the chain at *head, whose last mbuf is *tail.
static void mchain_append(struct mbuf **head, struct mbuf **tail, struct mbuf *m)
{
	if (*head == nullptr)
		*head = m;
	else
		(*tail)->m_next = m;
	for (*tail = m; (*tail)->m_next != nullptr; *tail = (*tail)->m_next)
		;
}

static bool sosendallatonce(const struct socket *so)
{
	return (so->so_proto->pr_flags & PR_ATOMIC) != 0;
}

int sosend(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top, struct mbuf *control,
    int flags, struct thread *td)
{
	struct protosw *pr = so->so_proto;
	struct mbuf *last;
	long space, resid;
	int clen = 0, error, dontroute;
	bool atomic = sosendallatonce(so) || top != nullptr;

	if (uio != nullptr)
		resid = uio->uio_resid;
	else
		resid = top->m_pkthdr.len;
	if (resid < 0 || (so->so_type == SOCK_STREAM && (flags & MSG_EOR) != 0)) {
		error = EINVAL;
		goto out;
	}
	dontroute = (flags & MSG_DONTROUTE) != 0 && (so->so_options & SO_DONTROUTE) == 0 &&
	    (pr->pr_flags & PR_ATOMIC) != 0;
	count_msg(td, true);
	if (control != nullptr)
		clen = control->m_len;

	SOCKBUF_LOCK(&so->so_snd);
restart:
	error = sblock(&so->so_snd, (flags & MSG_DONTWAIT) != 0 ? 0 : SBL_WAIT);
	if (error != 0)
		goto out_locked;
	do {
		if ((so->so_snd.sb_state & SS_CANTSENDMORE) != 0) {
			error = EPIPE;
			goto release;
		}
		if (so->so_error != 0) {
			error = so->so_error;
			so->so_error = 0;
			goto release;
		}
		if ((so->so_state & SS_ISCONNECTED) == 0) {
			// A control-only send may go before the connection is
			// made, for protocols that carry rights or options.
			if ((pr->pr_flags & PR_CONNREQUIRED) != 0 && (pr->pr_flags & PR_IMPLOPCL) == 0) {
				if ((so->so_state & SS_ISCONFIRMING) == 0 && !(resid == 0 && clen != 0)) {
					error = ENOTCONN;
					goto release;
				}
			} else if (addr == nullptr) {
				error = (pr->pr_flags & PR_CONNREQUIRED) != 0 ? ENOTCONN : EDESTADDRREQ;
				goto release;
			}
		}
		space = sbspace(&so->so_snd);
		if ((flags & MSG_OOB) != 0)
			space += 1024;
		if ((atomic && (u_long)resid > so->so_snd.sb_hiwat) || (u_int)clen > so->so_snd.sb_hiwat) {
			error = EMSGSIZE;
			goto release;
		}
		if (uio != nullptr && resid + clen > space &&
		    (atomic || space <= 0 || space < so->so_snd.sb_lowat || space < clen)) {
			if ((so->so_state & SS_NBIO) != 0 || (flags & (MSG_DONTWAIT | MSG_NBIO)) != 0) {
				error = EWOULDBLOCK;
				goto release;
			}
			sbunlock(&so->so_snd);
			error = sbwait(&so->so_snd);
			if (error != 0)
				goto out_locked;
			goto restart;
		}
		SOCKBUF_UNLOCK(&so->so_snd);
		space -= clen;
		do {
			last = nullptr;
			if (uio == nullptr) {
				resid = 0;
				if ((flags & MSG_EOR) != 0)
					top->m_flags |= M_EOR;
			} else {
				do {
					struct mbuf *m;
					long len;

					if (resid >= MINCLSIZE) {
						if (top == nullptr) {
							m = m_getcl(M_WAITOK, MT_SOSEND, M_PKTHDR);
							if (m != nullptr) {
								m->m_pkthdr.len = 0;
								m->m_pkthdr.rcvidx = SOSEND_RCVIDX;
							}
						} else
							m = m_getcl(M_WAITOK, MT_DATA, 0);
						len = lmin(lmin(resid, space), MCLBYTES);
					} else if (top != nullptr) {
						m = m_get(M_WAITOK, MT_SOSEND);
						len = lmin(lmin(resid, space), MLEN);
					} else {
						m = m_gethdr(M_WAITOK, MT_SOSEND);
						len = lmin(lmin(resid, space), MHLEN);
						if (m != nullptr) {
							m->m_pkthdr.len = 0;
							m->m_pkthdr.rcvidx = SOSEND_RCVIDX;
							// Room in front for the headers
							// of an atomic protocol.
							if (atomic && len < MHLEN)
								m->m_data += (MHLEN - len) & ~3;
						}
					}
					if (m == nullptr) {
						error = ENOBUFS;
						SOCKBUF_LOCK(&so->so_snd);
						goto release;
					}
					space -= len;
					error = uiomove(mtod(m, void *), (int)len, uio);
					resid = uio->uio_resid;
					m->m_len = (int32_t)len;
					mchain_append(&top, &last, m);
					top->m_pkthdr.len += (int32_t)len;
					if (error != 0) {
						SOCKBUF_LOCK(&so->so_snd);
						goto release;
					}
					if (resid <= 0) {
						if ((flags & MSG_EOR) != 0)
							top->m_flags |= M_EOR;
						break;
					}
				} while (space > 0 && (atomic || mbuf_chain != 0));
			}
			if (dontroute) {
				SOCK_LOCK(so);
				so->so_options |= SO_DONTROUTE;
				SOCK_UNLOCK(so);
			}
			top->m_flags |= ((uint32_t)so->so_mark << 4) & (M_PROTO1 | M_PROTO2 | M_PROTO3);
			if ((so->so_snd.sb_flags & SB_MARKPKT) != 0)
				top->m_flags |= M_SOSNDMARK;
			if ((so->so_snd.sb_state & SS_CANTSENDMORE) != 0)
				log(LOG_ERR, "sosend(): SS_CANTSENDMORE unexpectedly set\n");
			int sendflags;
			if ((flags & MSG_OOB) != 0)
				sendflags = PRUS_OOB;
			else if ((flags & MSG_EOF) != 0 && (pr->pr_flags & PR_IMPLOPCL) != 0 && resid <= 0)
				sendflags = PRUS_EOF;
			else if (resid > 0 && space > 0)
				sendflags = PRUS_MORETOCOME;
			else
				sendflags = 0;
			error = pr->pr_usrreqs->pru_send(so, sendflags, top, addr, control, td);
			if (dontroute) {
				SOCK_LOCK(so);
				so->so_options &= ~SO_DONTROUTE;
				SOCK_UNLOCK(so);
			}
			clen = 0;
			control = nullptr;
			top = nullptr;
			if (error != 0) {
				SOCKBUF_LOCK(&so->so_snd);
				goto release;
			}
		} while (resid != 0 && space > 0);
		SOCKBUF_LOCK(&so->so_snd);
	} while (resid != 0);

release:
	sbunlock(&so->so_snd);
out_locked:
	SOCKBUF_UNLOCK(&so->so_snd);
out:
	if (top != nullptr)
		m_freem(top);
	if (control != nullptr)
		m_freem(control);
	return error;
}

// Out-of-band data comes straight from the protocol, outside the buffer.
static int soreceive_rcvoob(struct socket *so, struct uio *uio, int flags)
{
	struct mbuf *m = m_get(M_WAITOK, MT_SORCVOOB);
	if (m == nullptr)
		return ENOBUFS;
	int error = so->so_proto->pr_usrreqs->pru_rcvoob(so, m, flags & MSG_PEEK);
	if (error == 0) {
		do {
			error = uiomove(mtod(m, void *), (int)min((u_int)uio->uio_resid, (u_int)m->m_len), uio);
			m = m_free(m);
		} while (uio->uio_resid != 0 && error == 0 && m != nullptr);
	}
	if (m != nullptr)
		m_freem(m);
	return error;
}

// After the first mbuf of the first record was taken away: the record's new
// head keeps the link to the next record, and the tail references follow.
static void sockbuf_pushsync(struct sockbuf *sb, struct mbuf *nextrecord)
{
	SOCKBUF_LOCK_ASSERT(sb);
	if (sb->sb_mb != nullptr)
		sb->sb_mb->m_nextpkt = nextrecord;
	else
		sb->sb_mb = nextrecord;
	if (sb->sb_mb == nullptr) {
		sb->sb_mbtail = nullptr;
		sb->sb_lastrecord = nullptr;
	} else if (sb->sb_mb->m_nextpkt == nullptr)
		sb->sb_lastrecord = sb->sb_mb;
}

int soreceive(struct socket *so, struct sockaddr **psa, struct uio *uio, struct mbuf **mp0, struct mbuf **controlp,
    int *flagsp)
{
	struct protosw *pr = so->so_proto;
	struct mbuf *m, **mp = mp0, *mtail = nullptr, *nextrecord;
	struct mbuf **controlp0 = controlp, *ctail = nullptr;
	int flags, error, offset, moff, type = 0;
	long len;
	int orig_resid = uio->uio_resid;

	if (psa != nullptr)
		*psa = nullptr;
	if (controlp != nullptr)
		*controlp = nullptr;
	if (mp != nullptr)
		*mp = nullptr;
	flags = flagsp != nullptr ? *flagsp & ~MSG_EOR : 0;
	if ((flags & MSG_OOB) != 0)
		return soreceive_rcvoob(so, uio, flags);
	if ((pr->pr_flags & PR_WANTRCVD) != 0 && (so->so_state & SS_ISCONFIRMING) != 0 && uio->uio_resid != 0)
		pr->pr_usrreqs->pru_rcvd(so, 0);

	SOCKBUF_LOCK(&so->so_rcv);
restart:
	error = sblock(&so->so_rcv, (flags & MSG_DONTWAIT) != 0 ? 0 : SBL_WAIT);
	if (error != 0)
		goto out;
	m = so->so_rcv.sb_mb;
	if (m == nullptr ||
	    ((flags & MSG_DONTWAIT) == 0 && so->so_rcv.sb_cc < (u_int)uio->uio_resid &&
		((long)so->so_rcv.sb_cc < so->so_rcv.sb_lowat ||
		    ((flags & MSG_WAITALL) != 0 && (u_int)uio->uio_resid <= so->so_rcv.sb_hiwat)) &&
		m->m_nextpkt == nullptr && (pr->pr_flags & PR_ATOMIC) == 0)) {
		if (so->so_error != 0) {
			if (m != nullptr)
				goto dontblock;
			error = so->so_error;
			if ((flags & MSG_PEEK) == 0)
				so->so_error = 0;
			goto release;
		}
		if ((so->so_rcv.sb_state & SS_CANTRCVMORE) != 0) {
			if (m != nullptr)
				goto dontblock;
			goto release;
		}
		for (; m != nullptr; m = m->m_next)
			if (m->m_type == MT_OOBDATA || (m->m_flags & M_EOR) != 0) {
				m = so->so_rcv.sb_mb;
				goto dontblock;
			}
		if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) == 0 && (pr->pr_flags & PR_CONNREQUIRED) != 0) {
			error = ENOTCONN;
			goto release;
		}
		if (uio->uio_resid == 0)
			goto release;
		if ((so->so_state & SS_NBIO) != 0 || (flags & (MSG_DONTWAIT | MSG_NBIO)) != 0) {
			error = EWOULDBLOCK;
			goto release;
		}
		sbunlock(&so->so_rcv);
		error = sbwait(&so->so_rcv);
		if (error != 0)
			goto out;
		goto restart;
	}
dontblock:
	count_msg(uio->uio_td, false);
	nextrecord = m->m_nextpkt;
	if ((pr->pr_flags & PR_ADDR) != 0) {
		KASSERT(m->m_type == MT_SONAME, ("soreceive: record without address, type %d", m->m_type));
		orig_resid = 0;
		if (psa != nullptr)
			*psa = sodupsockaddr(mtod(m, struct sockaddr *), M_NOWAIT);
		if ((flags & MSG_PEEK) != 0)
			m = m->m_next;
		else {
			sbfree(&so->so_rcv, m);
			so->so_rcv.sb_mb = m_free(m);
			m = so->so_rcv.sb_mb;
			sockbuf_pushsync(&so->so_rcv, nextrecord);
		}
	}

	if (m != nullptr && m->m_type == MT_CONTROL) {
		struct mbuf *cm = nullptr, *cmtail = nullptr, *cmn;

		do {
			if ((flags & MSG_PEEK) != 0) {
				if (controlp != nullptr) {
					// A copy that cannot be made is left out
					// rather than followed.
					struct mbuf *c = m_copym(m, 0, m->m_len, M_NOWAIT);
					if (c != nullptr)
						mchain_append(controlp0, &ctail, c);
				}
				m = m->m_next;
			} else {
				sbfree(&so->so_rcv, m);
				so->so_rcv.sb_mb = m->m_next;
				m->m_next = nullptr;
				mchain_append(&cm, &cmtail, m);
				m = so->so_rcv.sb_mb;
			}
		} while (m != nullptr && m->m_type == MT_CONTROL);
		if ((flags & MSG_PEEK) == 0)
			sockbuf_pushsync(&so->so_rcv, nextrecord);
		while (cm != nullptr) {
			cmn = cm->m_next;
			cm->m_next = nullptr;
			if (pr->pr_domain->dom_externalize != nullptr) {
				struct mbuf *ext = nullptr;
				SOCKBUF_UNLOCK(&so->so_rcv);
				error = pr->pr_domain->dom_externalize(cm, controlp != nullptr ? &ext : nullptr);
				SOCKBUF_LOCK(&so->so_rcv);
				if (ext != nullptr)
					mchain_append(controlp0, &ctail, ext);
			} else if (controlp != nullptr)
				mchain_append(controlp0, &ctail, cm);
			else
				m_freem(cm);
			if (controlp != nullptr)
				orig_resid = 0;
			cm = cmn;
		}
		if ((flags & MSG_PEEK) == 0) {
			m = so->so_rcv.sb_mb;
			nextrecord = m != nullptr ? (struct mbuf *)m->m_nextpkt : nullptr;
		}
		orig_resid = 0;
	}

	if (m != nullptr) {
		type = m->m_type;
		if (type == MT_OOBDATA)
			flags |= MSG_OOB;
	}
	moff = 0;
	offset = 0;
	while (m != nullptr && uio->uio_resid > 0 && error == 0) {
		if (m->m_type == MT_OOBDATA) {
			if (type != MT_OOBDATA)
				break;
		} else if (type == MT_OOBDATA)
			break;
		so->so_rcv.sb_state &= ~SS_RCVATMARK;
		len = uio->uio_resid;
		if (so->so_oobmark != 0 && len > (long)so->so_oobmark - offset)
			len = (long)so->so_oobmark - offset;
		if (len > m->m_len - moff)
			len = m->m_len - moff;
		if (mp == nullptr) {
			SOCKBUF_UNLOCK(&so->so_rcv);
			error = uiomove(mtod(m, char *) + moff, (int)len, uio);
			SOCKBUF_LOCK(&so->so_rcv);
			if (error != 0)
				goto release;
		} else
			uio->uio_resid -= (int32_t)len;
		if (len == m->m_len - moff) {
			if ((m->m_flags & M_EOR) != 0)
				flags |= MSG_EOR;
			if ((flags & MSG_PEEK) != 0) {
				m = m->m_next;
				moff = 0;
			} else {
				nextrecord = m->m_nextpkt;
				sbfree(&so->so_rcv, m);
				if (mp != nullptr) {
					struct mbuf *n = m->m_next;
					m->m_next = nullptr;
					mchain_append(mp, &mtail, m);
					so->so_rcv.sb_mb = m = n;
				} else {
					so->so_rcv.sb_mb = m_free(m);
					m = so->so_rcv.sb_mb;
				}
				sockbuf_pushsync(&so->so_rcv, nextrecord);
			}
		} else {
			if ((flags & MSG_PEEK) != 0)
				moff += (int)len;
			else {
				if (mp != nullptr) {
					int how = (flags & MSG_DONTWAIT) != 0 ? M_NOWAIT : M_WAITOK;
					if (how == M_WAITOK)
						SOCKBUF_UNLOCK(&so->so_rcv);
					struct mbuf *c = m_copym(m, 0, (int)len, how);
					if (how == M_WAITOK)
						SOCKBUF_LOCK(&so->so_rcv);
					if (c != nullptr)
						mchain_append(mp, &mtail, c);
					else {
						uio->uio_resid += (int32_t)len;
						break;
					}
				}
				m->m_data += len;
				m->m_len -= (int32_t)len;
				so->so_rcv.sb_cc -= (uint32_t)len;
				// Keep the control count in step with what
				// sbfree will take off for the rest.
				if (m->m_type != MT_DATA && m->m_type != MT_OOBDATA)
					so->so_rcv.sb_ctl -= (uint32_t)len;
			}
		}
		if (so->so_oobmark != 0) {
			if ((flags & MSG_PEEK) == 0) {
				so->so_oobmark -= (uint32_t)len;
				if (so->so_oobmark == 0) {
					so->so_rcv.sb_state |= SS_RCVATMARK;
					break;
				}
			} else {
				offset += (int)len;
				if ((u_int)offset == so->so_oobmark)
					break;
			}
		}
		if ((flags & MSG_EOR) != 0)
			break;
		while ((flags & MSG_WAITALL) != 0 && m == nullptr && uio->uio_resid > 0 && !sosendallatonce(so) &&
		    nextrecord == nullptr) {
			if (so->so_error != 0 || (so->so_rcv.sb_state & SS_CANTRCVMORE) != 0)
				break;
			if ((pr->pr_flags & PR_WANTRCVD) != 0) {
				SOCKBUF_UNLOCK(&so->so_rcv);
				pr->pr_usrreqs->pru_rcvd(so, flags);
				SOCKBUF_LOCK(&so->so_rcv);
			}
			error = sbwait(&so->so_rcv);
			if (error != 0)
				goto release;
			m = so->so_rcv.sb_mb;
			if (m != nullptr)
				nextrecord = m->m_nextpkt;
		}
	}

	if (m != nullptr && (pr->pr_flags & PR_ATOMIC) != 0) {
		flags |= MSG_TRUNC;
		if ((flags & MSG_PEEK) == 0)
			sbdroprecord_locked(&so->so_rcv);
	}
	if ((flags & MSG_PEEK) == 0) {
		if (m == nullptr) {
			so->so_rcv.sb_mb = nextrecord;
			if (so->so_rcv.sb_mb == nullptr) {
				so->so_rcv.sb_mbtail = nullptr;
				so->so_rcv.sb_lastrecord = nullptr;
			} else if (nextrecord->m_nextpkt == nullptr)
				so->so_rcv.sb_lastrecord = nextrecord;
		}
		if ((pr->pr_flags & PR_WANTRCVD) != 0 && so->so_pcb != nullptr && (flags & MSG_NOTIFICATION) == 0) {
			SOCKBUF_UNLOCK(&so->so_rcv);
			pr->pr_usrreqs->pru_rcvd(so, flags);
			SOCKBUF_LOCK(&so->so_rcv);
		}
	}
	if (orig_resid == uio->uio_resid && orig_resid != 0 && (flags & MSG_EOR) == 0 &&
	    (so->so_rcv.sb_state & SS_CANTRCVMORE) == 0) {
		sbunlock(&so->so_rcv);
		goto restart;
	}
	if (flagsp != nullptr)
		*flagsp |= flags;
release:
	sbunlock(&so->so_rcv);
out:
	SOCKBUF_UNLOCK(&so->so_rcv);
	return error;
}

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
		uint8_t label[8];
		error = sooptcopyin(sopt, label, sizeof(label), sizeof(label));
		if (error == 0)
			error = EOPNOTSUPP;   // no MAC labels in this kernel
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
	case SO_SAINFO: {
		uint8_t req[IPSEC_SAINFO_REQ_SIZE];
		error = sopt_priv(sopt);
		if (error == 0)
			error = sooptcopyin(sopt, req, sizeof(req), sizeof(req));
		if (error == 0)
			error = ipsec_set_sainfo_in_sock(so, req);
		break;
	}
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
		if (sopt->sopt_name == SO_PEERLABEL)
			return EOPNOTSUPP;
		uint8_t label[8];
		int error = sooptcopyin(sopt, label, sizeof(label), sizeof(label));
		return error != 0 ? error : EOPNOTSUPP;   // no MAC labels in this kernel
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

// Poll and kernel events.

static bool soreadable(const struct socket *so)
{
	return (long)so->so_rcv.sb_cc >= so->so_rcv.sb_lowat || (so->so_rcv.sb_state & SS_CANTRCVMORE) != 0 ||
	    !TAILQ_EMPTY(&so->so_comp) || so->so_error != 0;
}

static bool sowriteable(const struct socket *so)
{
	long space = sbspace(&so->so_snd);
	return (space > 0 && space >= so->so_snd.sb_lowat &&
		   ((so->so_state & SS_ISCONNECTED) != 0 || (so->so_proto->pr_flags & PR_CONNREQUIRED) == 0)) ||
	    (so->so_snd.sb_state & SS_CANTSENDMORE) != 0 || so->so_error != 0;
}

int sopoll(struct socket *so, int events, struct ucred *, struct thread *td)
{
	int revents = 0;

	SOCKBUF_LOCK(&so->so_snd);
	SOCKBUF_LOCK(&so->so_rcv);
	if ((events & (POLLIN | POLLRDNORM)) != 0 && soreadable(so))
		revents |= events & (POLLIN | POLLRDNORM);
	if ((events & POLLINIGNEOF) != 0 &&
	    ((long)so->so_rcv.sb_cc >= so->so_rcv.sb_lowat || !TAILQ_EMPTY(&so->so_comp) || so->so_error != 0))
		revents |= POLLINIGNEOF;
	if ((events & (POLLOUT | POLLWRNORM)) != 0 && sowriteable(so))
		revents |= events & (POLLOUT | POLLWRNORM);
	if ((events & (POLLPRI | POLLRDBAND)) != 0 &&
	    (so->so_oobmark != 0 || (so->so_rcv.sb_state & SS_RCVATMARK) != 0))
		revents |= events & (POLLPRI | POLLRDBAND);
	if (revents == 0 && td != nullptr) {
		if ((events & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND | POLLINIGNEOF)) != 0) {
			selrecord(td, &so->so_rcv.sb_sel);
			so->so_rcv.sb_flags |= SB_SEL;
		}
		if ((events & (POLLOUT | POLLWRNORM)) != 0) {
			selrecord(td, &so->so_snd.sb_sel);
			so->so_snd.sb_flags |= SB_SEL;
		}
	}
	SOCKBUF_UNLOCK(&so->so_rcv);
	SOCKBUF_UNLOCK(&so->so_snd);
	return revents;
}

static struct socket *kn_socket(struct knote *kn)
{
	return (struct socket *)kn->kn_hook;
}

static int filt_solisten(struct knote *kn, long)
{
	struct socket *so = kn_socket(kn);
	kn->kn_data = so->so_qlen;
	return !TAILQ_EMPTY(&so->so_comp);
}

static int filt_soread(struct knote *kn, long)
{
	struct socket *so = kn_socket(kn);

	SOCKBUF_LOCK_ASSERT(&so->so_rcv);
	kn->kn_data = (int32_t)(so->so_rcv.sb_cc - so->so_rcv.sb_ctl);
	if ((so->so_rcv.sb_state & SS_CANTRCVMORE) != 0) {
		kn->kn_flags |= EV_EOF;
		kn->kn_fflags = so->so_error;
		return 1;
	}
	if (so->so_error != 0)
		return 1;
	if ((so->so_options & SO_IFSTATE_READ) != 0 && rts_ifstate_ready(so))
		return 1;
	if ((kn->kn_sfflags & NOTE_LOWAT) != 0)
		return kn->kn_data >= kn->kn_sdata;
	return (long)so->so_rcv.sb_cc >= so->so_rcv.sb_lowat;
}

static int filt_sowrite(struct knote *kn, long)
{
	struct socket *so = kn_socket(kn);

	SOCKBUF_LOCK_ASSERT(&so->so_snd);
	kn->kn_data = (int32_t)sbspace(&so->so_snd);
	if ((so->so_snd.sb_state & SS_CANTSENDMORE) != 0) {
		kn->kn_flags |= EV_EOF;
		kn->kn_fflags = so->so_error;
		return 1;
	}
	if (so->so_error != 0)
		return 1;
	if ((so->so_state & SS_ISCONNECTED) == 0 && (so->so_proto->pr_flags & PR_CONNREQUIRED) != 0)
		return 0;
	if (kn->kn_data == 0)
		return 0;
	if ((kn->kn_sfflags & NOTE_LOWAT) != 0)
		return kn->kn_data >= kn->kn_sdata;
	return kn->kn_data >= so->so_snd.sb_lowat;
}

static void filt_sodetach_sb(struct knote *kn, struct sockbuf *sb)
{
	SOCKBUF_LOCK(sb);
	knlist_remove(&sb->sb_sel.si_note, kn, 1);
	if (knlist_empty(&sb->sb_sel.si_note))
		sb->sb_flags &= ~SB_KNOTE;
	SOCKBUF_UNLOCK(sb);
}

static void filt_sordetach(struct knote *kn) { filt_sodetach_sb(kn, &kn_socket(kn)->so_rcv); }
static void filt_sowdetach(struct knote *kn) { filt_sodetach_sb(kn, &kn_socket(kn)->so_snd); }

static const struct filterops solisten_filtops = { 1, nullptr, filt_sordetach, filt_solisten };
static const struct filterops soread_filtops = { 1, nullptr, filt_sordetach, filt_soread };
static const struct filterops sowrite_filtops = { 1, nullptr, filt_sowdetach, filt_sowrite };

int sokqfilter(struct socket *so, struct knote *kn)
{
	struct sockbuf *sb;

	switch (kn->kn_filter) {
	case EVFILT_READ:
		kn->kn_fop = (so->so_options & SO_ACCEPTCONN) != 0 ? &solisten_filtops : &soread_filtops;
		sb = &so->so_rcv;
		break;
	case EVFILT_WRITE:
		kn->kn_fop = &sowrite_filtops;
		sb = &so->so_snd;
		break;
	default:
		return EINVAL;
	}
	kn->kn_hook = so;
	SOCKBUF_LOCK(sb);
	knlist_add(&sb->sb_sel.si_note, kn, 1);
	sb->sb_flags |= SB_KNOTE;
	SOCKBUF_UNLOCK(sb);
	return 0;
}

int soo_kqfilter(struct file *fp, struct knote *kn)
{
	return sokqfilter((struct socket *)fp->data, kn);
}
