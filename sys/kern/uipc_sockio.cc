// The data half of the socket layer: sending a caller's bytes or a prepared
// chain to the protocol, receiving records with their addresses and control
// messages, poll and the kernel-event filters of sockets. The options are in
// uipc_sockopt.cc.
#include <climits>

#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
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

// Asks for the lines of [p, p + n), at most a cluster's worth.
static inline void prefetch_range(const char *p, int32_t n)
{
	if (n > MCLBYTES)
		n = MCLBYTES;
	for (int32_t i = 0; i < n; i += 64)
		__builtin_prefetch(p + i);
}

// One receive's state across its phases.
struct sorecv {
	struct socket *so;
	struct protosw *pr;
	struct uio *uio;
	int flags;
	struct mbuf *m;            // the mbuf being read
	struct mbuf *nextrecord;   // the record after the one being read
	struct mbuf **mp;          // the caller's data chain when it takes mbufs, else null
	struct mbuf *mtail;
	struct mbuf **controlp;    // the caller's control chain, or null
	struct mbuf *ctail;
	int orig_resid;            // 0 once an address or control was returned
};

// Where a phase leaves the receive.
enum sorecv_next {
	SR_READ,                   // go on with the record at r->m
	SR_RELEASE,                // done: release the buffer's sleep lock
	SR_OUT,                    // done, the sleep lock is not held
};

// Waits, with the buffer locked, until there is something the receive can
// take: enough data, a whole record, an error or the end of the data. On
// SR_READ and SR_RELEASE the buffer's sleep lock is held.
static enum sorecv_next soreceive_wait(struct sorecv *r, int *errorp)
{
	struct socket *so = r->so;
	struct sockbuf *sb = &so->so_rcv;
	struct uio *uio = r->uio;
	int flags = r->flags;
	for (;;) {
		int error = sblock(sb, (flags & MSG_DONTWAIT) != 0 ? 0 : SBL_WAIT);
		*errorp = error;
		if (error != 0)
			return SR_OUT;
		struct mbuf *m = sb->sb_mb;
		if (!(m == nullptr ||
			((flags & MSG_DONTWAIT) == 0 && sb->sb_cc < (u_int)uio->uio_resid &&
			    ((long)sb->sb_cc < sb->sb_lowat ||
				((flags & MSG_WAITALL) != 0 && (u_int)uio->uio_resid <= sb->sb_hiwat)) &&
			    m->m_nextpkt == nullptr && (r->pr->pr_flags & PR_ATOMIC) == 0))) {
			r->m = m;
			return SR_READ;
		}
		if (so->so_error != 0) {
			if (m != nullptr) {
				r->m = m;
				return SR_READ;
			}
			*errorp = so->so_error;
			if ((flags & MSG_PEEK) == 0)
				so->so_error = 0;
			return SR_RELEASE;
		}
		if ((sb->sb_state & SS_CANTRCVMORE) != 0) {
			if (m != nullptr) {
				r->m = m;
				return SR_READ;
			}
			return SR_RELEASE;
		}
		for (; m != nullptr; m = m->m_next)
			if (m->m_type == MT_OOBDATA || (m->m_flags & M_EOR) != 0) {
				r->m = sb->sb_mb;
				return SR_READ;
			}
		if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) == 0 && (r->pr->pr_flags & PR_CONNREQUIRED) != 0) {
			*errorp = ENOTCONN;
			return SR_RELEASE;
		}
		if (uio->uio_resid == 0)
			return SR_RELEASE;
		if ((so->so_state & SS_NBIO) != 0 || (flags & (MSG_DONTWAIT | MSG_NBIO)) != 0) {
			*errorp = EWOULDBLOCK;
			return SR_RELEASE;
		}
		sbunlock(sb);
		error = sbwait(sb);
		if (error != 0) {
			*errorp = error;
			return SR_OUT;
		}
	}
}

// The record's address, first in the record of a protocol that gives one.
static void soreceive_addr(struct sorecv *r, struct sockaddr **psa)
{
	struct sockbuf *sb = &r->so->so_rcv;
	struct mbuf *m = r->m;
	KASSERT(m->m_type == MT_SONAME, ("soreceive: record without address, type %d", m->m_type));
	r->orig_resid = 0;
	if (psa != nullptr)
		*psa = sodupsockaddr(mtod(m, struct sockaddr *), M_NOWAIT);
	if ((r->flags & MSG_PEEK) != 0)
		r->m = m->m_next;
	else {
		sbfree(sb, m);
		sb->sb_mb = m_free(m);
		r->m = sb->sb_mb;
		sockbuf_pushsync(sb, r->nextrecord);
	}
}

// The record's control messages: copied when peeking, else taken off and
// externalized (passed descriptors become the receiver's) with the buffer
// unlocked. The externalizer's error ends the receive after the data.
static int soreceive_control(struct sorecv *r)
{
	struct socket *so = r->so;
	struct sockbuf *sb = &so->so_rcv;
	struct mbuf *m = r->m, *cm = nullptr, *cmtail = nullptr, *cmn;
	int error = 0;

	do {
		if ((r->flags & MSG_PEEK) != 0) {
			if (r->controlp != nullptr) {
				// A copy that cannot be made is left out rather
				// than followed.
				struct mbuf *c = m_copym(m, 0, m->m_len, M_NOWAIT);
				if (c != nullptr)
					mchain_append(r->controlp, &r->ctail, c);
			}
			m = m->m_next;
		} else {
			sbfree(sb, m);
			sb->sb_mb = m->m_next;
			m->m_next = nullptr;
			mchain_append(&cm, &cmtail, m);
			m = sb->sb_mb;
		}
	} while (m != nullptr && m->m_type == MT_CONTROL);
	if ((r->flags & MSG_PEEK) == 0)
		sockbuf_pushsync(sb, r->nextrecord);
	while (cm != nullptr) {
		cmn = cm->m_next;
		cm->m_next = nullptr;
		if (r->pr->pr_domain->dom_externalize != nullptr) {
			struct mbuf *ext = nullptr;
			SOCKBUF_UNLOCK(sb);
			error = r->pr->pr_domain->dom_externalize(cm, r->controlp != nullptr ? &ext : nullptr);
			SOCKBUF_LOCK(sb);
			if (ext != nullptr)
				mchain_append(r->controlp, &r->ctail, ext);
		} else if (r->controlp != nullptr)
			mchain_append(r->controlp, &r->ctail, cm);
		else
			m_freem(cm);
		cm = cmn;
	}
	if ((r->flags & MSG_PEEK) == 0) {
		m = sb->sb_mb;
		r->nextrecord = m != nullptr ? (struct mbuf *)m->m_nextpkt : nullptr;
	}
	r->m = m;
	r->orig_resid = 0;
	return error;
}

// The data: moved to the caller (or handed over as mbufs), up to the
// out-of-band mark, the end of a record or the caller's room; MSG_WAITALL
// waits for more within a stream. SR_RELEASE when a move or wait failed.
static enum sorecv_next soreceive_data(struct sorecv *r, int *errorp)
{
	struct socket *so = r->so;
	struct sockbuf *sb = &so->so_rcv;
	struct uio *uio = r->uio;
	struct mbuf *m = r->m;
	int type = 0, moff = 0, offset = 0;
	long len;
	int error = *errorp;

	if (m != nullptr) {
		type = m->m_type;
		if (type == MT_OOBDATA)
			r->flags |= MSG_OOB;
	}
	while (m != nullptr && uio->uio_resid > 0 && error == 0) {
		if (m->m_type == MT_OOBDATA) {
			if (type != MT_OOBDATA)
				break;
		} else if (type == MT_OOBDATA)
			break;
		sb->sb_state &= ~SS_RCVATMARK;
		len = uio->uio_resid;
		if (so->so_oobmark != 0 && len > (long)so->so_oobmark - offset)
			len = (long)so->so_oobmark - offset;
		if (len > m->m_len - moff)
			len = m->m_len - moff;
		if (r->mp == nullptr) {
			// The next mbuf's data, and the header of the one after it
			// (the next one's header was asked for a copy ago), come in
			// while this one is copied: a stream's buffer is long gone
			// from the cache, and each mbuf's first look waited on its line.
			if (struct mbuf *n = m->m_next; n != nullptr && len == m->m_len - moff) {
				prefetch_range(mtod(n, const char *), n->m_len);
				if (n->m_next != nullptr)
					__builtin_prefetch(n->m_next.get());
			}
			SOCKBUF_UNLOCK(sb);
			error = uiomove(mtod(m, char *) + moff, (int)len, uio);
			SOCKBUF_LOCK(sb);
			if (error != 0) {
				*errorp = error;
				return SR_RELEASE;
			}
		} else
			uio->uio_resid -= (int32_t)len;
		if (len == m->m_len - moff) {
			if ((m->m_flags & M_EOR) != 0)
				r->flags |= MSG_EOR;
			if ((r->flags & MSG_PEEK) != 0) {
				m = m->m_next;
				moff = 0;
			} else {
				r->nextrecord = m->m_nextpkt;
				sbfree(sb, m);
				if (r->mp != nullptr) {
					struct mbuf *n = m->m_next;
					m->m_next = nullptr;
					mchain_append(r->mp, &r->mtail, m);
					sb->sb_mb = m = n;
				} else {
					sb->sb_mb = m_free(m);
					m = sb->sb_mb;
				}
				sockbuf_pushsync(sb, r->nextrecord);
			}
		} else {
			if ((r->flags & MSG_PEEK) != 0)
				moff += (int)len;
			else {
				if (r->mp != nullptr) {
					int how = (r->flags & MSG_DONTWAIT) != 0 ? M_NOWAIT : M_WAITOK;
					if (how == M_WAITOK)
						SOCKBUF_UNLOCK(sb);
					struct mbuf *c = m_copym(m, 0, (int)len, how);
					if (how == M_WAITOK)
						SOCKBUF_LOCK(sb);
					if (c != nullptr)
						mchain_append(r->mp, &r->mtail, c);
					else {
						uio->uio_resid += (int32_t)len;
						break;
					}
				}
				m->m_data += len;
				m->m_len -= (int32_t)len;
				sb->sb_cc -= (uint32_t)len;
				// Keep the control count in step with what
				// sbfree will take off for the rest.
				if (sb_is_ctl(m))
					sb->sb_ctl -= (uint32_t)len;
			}
		}
		if (so->so_oobmark != 0) {
			if ((r->flags & MSG_PEEK) == 0) {
				so->so_oobmark -= (uint32_t)len;
				if (so->so_oobmark == 0) {
					sb->sb_state |= SS_RCVATMARK;
					break;
				}
			} else {
				offset += (int)len;
				if ((u_int)offset == so->so_oobmark)
					break;
			}
		}
		if ((r->flags & MSG_EOR) != 0)
			break;
		// Only an empty buffer waits: a peek that ran off the end of what
		// is there would start again at the buffer's front and hand the
		// caller the same bytes twice.
		while ((r->flags & MSG_WAITALL) != 0 && m == nullptr && sb->sb_mb == nullptr && uio->uio_resid > 0 &&
		    !sosendallatonce(so) && r->nextrecord == nullptr) {
			if (so->so_error != 0 || (sb->sb_state & SS_CANTRCVMORE) != 0)
				break;
			if ((r->pr->pr_flags & PR_WANTRCVD) != 0) {
				SOCKBUF_UNLOCK(sb);
				r->pr->pr_usrreqs->pru_rcvd(so, r->flags);
				SOCKBUF_LOCK(sb);
			}
			error = sbwait(sb);
			if (error != 0) {
				*errorp = error;
				return SR_RELEASE;
			}
			m = sb->sb_mb;
			if (m != nullptr)
				r->nextrecord = m->m_nextpkt;
		}
	}
	r->m = m;
	*errorp = error;
	return SR_READ;
}

// After the data: the rest of an atomic record is dropped (MSG_TRUNC), the
// next record moves up and the protocol hears of the room. True when the
// receive found nothing to return and starts over.
static bool soreceive_finish(struct sorecv *r)
{
	struct socket *so = r->so;
	struct sockbuf *sb = &so->so_rcv;
	struct protosw *pr = r->pr;
	if (r->m != nullptr && (pr->pr_flags & PR_ATOMIC) != 0) {
		r->flags |= MSG_TRUNC;
		if ((r->flags & MSG_PEEK) == 0)
			sbdroprecord_locked(sb);
	}
	if ((r->flags & MSG_PEEK) == 0) {
		if (r->m == nullptr) {
			sb->sb_mb = r->nextrecord;
			if (sb->sb_mb == nullptr) {
				sb->sb_mbtail = nullptr;
				sb->sb_lastrecord = nullptr;
			} else if (r->nextrecord->m_nextpkt == nullptr)
				sb->sb_lastrecord = r->nextrecord;
		}
		if ((pr->pr_flags & PR_WANTRCVD) != 0 && so->so_pcb != nullptr && (r->flags & MSG_NOTIFICATION) == 0) {
			SOCKBUF_UNLOCK(sb);
			pr->pr_usrreqs->pru_rcvd(so, r->flags);
			SOCKBUF_LOCK(sb);
		}
	}
	return r->orig_resid == r->uio->uio_resid && r->orig_resid != 0 && (r->flags & MSG_EOR) == 0 &&
	    (sb->sb_state & SS_CANTRCVMORE) == 0;
}

int soreceive(struct socket *so, struct sockaddr **psa, struct uio *uio, struct mbuf **mp0, struct mbuf **controlp,
    int *flagsp)
{
	struct sorecv r = {so, so->so_proto, uio, 0, nullptr, nullptr, mp0, nullptr, controlp, nullptr,
		uio->uio_resid};
	struct protosw *pr = so->so_proto;
	int error = 0;

	if (psa != nullptr)
		*psa = nullptr;
	if (controlp != nullptr)
		*controlp = nullptr;
	if (mp0 != nullptr)
		*mp0 = nullptr;
	r.flags = flagsp != nullptr ? *flagsp & ~MSG_EOR : 0;
	if ((r.flags & MSG_OOB) != 0)
		return soreceive_rcvoob(so, uio, r.flags);
	if ((pr->pr_flags & PR_WANTRCVD) != 0 && (so->so_state & SS_ISCONFIRMING) != 0 && uio->uio_resid != 0)
		pr->pr_usrreqs->pru_rcvd(so, 0);

	SOCKBUF_LOCK(&so->so_rcv);
	for (;;) {
		enum sorecv_next next = soreceive_wait(&r, &error);
		if (next == SR_OUT)
			goto out;
		if (next == SR_RELEASE)
			goto release;
		count_msg(uio->uio_td, false);
		r.nextrecord = r.m->m_nextpkt;
		if ((pr->pr_flags & PR_ADDR) != 0)
			soreceive_addr(&r, psa);
		if (r.m != nullptr && r.m->m_type == MT_CONTROL)
			error = soreceive_control(&r);
		if (soreceive_data(&r, &error) == SR_RELEASE)
			goto release;
		if (!soreceive_finish(&r))
			break;
		sbunlock(&so->so_rcv);
	}
	if (flagsp != nullptr)
		*flagsp |= r.flags;
release:
	sbunlock(&so->so_rcv);
out:
	SOCKBUF_UNLOCK(&so->so_rcv);
	return error;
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

void sb_knote_detach(struct sockbuf *sb, struct knote *kn)
{
	SOCKBUF_LOCK(sb);
	knlist_remove(&sb->sb_sel.si_note, kn, 1);
	if (knlist_empty(&sb->sb_sel.si_note))
		sb->sb_flags &= ~SB_KNOTE;
	SOCKBUF_UNLOCK(sb);
}

static void filt_sordetach(struct knote *kn) { sb_knote_detach(&kn_socket(kn)->so_rcv, kn); }
static void filt_sowdetach(struct knote *kn) { sb_knote_detach(&kn_socket(kn)->so_snd, kn); }

void sb_knote_attach(struct socket *so, struct sockbuf *sb, struct knote *kn)
{
	kn->kn_hook = so;
	SOCKBUF_LOCK(sb);
	knlist_add(&sb->sb_sel.si_note, kn, 1);
	sb->sb_flags |= SB_KNOTE;
	SOCKBUF_UNLOCK(sb);
}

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
	sb_knote_attach(so, sb, kn);
	return 0;
}

int soo_kqfilter(struct file *fp, struct knote *kn)
{
	return sokqfilter((struct socket *)fp->data, kn);
}
