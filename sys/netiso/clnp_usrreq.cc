// Raw CLNP sockets: a program sends datagrams of its own (the kernel
// builds the header) and receives the echo replies, raw datagrams and, on
// request, error reports delivered to this system in the table its socket
// is bound to.
#include "sys/net/if/if.h"
#include "sys/net/raw_cb.h"
#include "sys/net/route/route.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"

uint32_t rclnp_sendspace = 524288;
uint32_t rclnp_recvspace = 524288;

namespace {

constexpr uint32_t F_RCVIF = 0x1, F_RCVIF2 = 0x8, F_OPT10 = 0x2, F_LR_ONLY = 0x2000, F_WANT_ER = 0x1000;
constexpr int CLNP_CMSG_LEVEL = ISOPROTO_CLNP;
constexpr int CM_TABLE = 3, CM_SRC = 5, CM_RCVIF = 6, CM_SNDIF = 7, CM_OTHER = 8, CM_IFINFO = 9;

struct rclnp_pcb {
	struct rawcb rcb;
	uint32_t flags;
	struct clnp_output_request req;
	struct iso_sockaddr laddr, faddr;
	uint32_t bound_ifl;
	uint8_t ttl, spare;
	uint16_t bound_tid;
};

LIST_HEAD(, rawcb) rclnp_pcb_list = LIST_HEAD_INITIALIZER(rclnp_pcb_list);

struct rclnp_pcb *pcb_of(const struct socket *so) { return static_cast<struct rclnp_pcb *>(so->so_pcb); }

} // namespace

// Whether a socket takes datagrams of a table (0xffff: of any).
bool match_clnp_rtbl_index(const struct rclnp_pcb *p, uint16_t tid, int match_type)
{
	if (p == nullptr || tid == 0xffff)
		return true;
	if (!(p->flags & F_LR_ONLY)) {
		if (p->bound_tid != 0)
			return p->bound_tid == tid;
		if (p->bound_ifl != 0) {
			struct iff_t *f = iso_iff_of(p->bound_ifl);
			return f != nullptr && f->iff_rtbid == tid;
		}
	}
	const struct socket *so = p->rcb.rcb_socket;
	if (so->so_lrid != 255)
		return match_lr_index((uint8_t)so->so_lrid, AF_ISO_FAMILY, tid, match_type, 0);
	return true;
}

// The arrival unit as a control message {20, level, 9, {8, 18, 0, 0, index}}.
struct mbuf *clnp_savecontrol(uint32_t flags, const struct mbuf *m)
{
	if (!(flags & (F_RCVIF | F_RCVIF2)))
		return nullptr;
	struct mbuf *c = m_get(M_NOWAIT, MT_CONTROL);
	if (c == nullptr)
		return nullptr;
	uint8_t *p = mtod(c, uint8_t *);
	memset(p, 0, 20);
	const struct cmsghdr h = { 20, CLNP_CMSG_LEVEL, CM_IFINFO };
	memcpy(p, &h, sizeof(h));
	p[12] = 8;
	p[13] = ISO_SDL_AF_LINK;
	const uint32_t idx = m->m_pkthdr.rcvidx;
	memcpy(p + 16, &idx, 4);
	c->m_len = 20;
	return c;
}

// The sender of a received datagram: its source address, all else zero.
void clnp_init_siso(struct iso_sockaddr *from, const struct mbuf *m, int hlen)
{
	*from = blank_siso;
	const uint8_t *h = mtod(m, const uint8_t *);
	const int dlen = h[CLNP_FIXED_LEN];
	if (CLNP_FIXED_LEN + 1 + dlen < hlen) {
		const int slen = h[CLNP_FIXED_LEN + 1 + dlen];
		if (slen <= ISO_NSAP_MAXLEN && CLNP_FIXED_LEN + 2 + dlen + slen <= hlen) {
			from->siso_addr.isoa_len = (uint8_t)slen;
			memcpy(from->siso_addr.isoa_genaddr, h + CLNP_FIXED_LEN + 2 + dlen, (size_t)slen);
		}
	}
}

namespace {

bool deliver(struct rclnp_pcb *p, const struct iso_sockaddr *from, struct mbuf *m)
{
	struct socket *so = p->rcb.rcb_socket;
	struct mbuf *c = clnp_savecontrol(p->flags, m);
	if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(from), m, c) == 0) {
		clnp_stat[CNS_RAW_APPENDFAIL]++;
		if (c != nullptr)
			m_freem(c);
		return false;
	}
	sorwakeup(so);
	return true;
}

int rclnp_input(struct mbuf *m, int hlen)
{
	struct iso_sockaddr from;
	if (m->m_len < hlen && (m = m_pullup(m, hlen)) == nullptr)
		return 0;
	clnp_init_siso(&from, m, hlen);
	const uint8_t *h = mtod(m, const uint8_t *);
	const bool er = (h[4] & CNF_TYPE) == CLNP_TYPE_ER;
	struct iff_t *iff = iso_iff_of(m->m_pkthdr.rcvidx);
	const uint16_t tid = iff != nullptr && rt_table_get(AF_ISO_FAMILY, iff->iff_rtbid) != nullptr ? iff->iff_rtbid
												   : 0xffff;
	const int len = m->m_pkthdr.len;
	struct rclnp_pcb *first = nullptr;
	struct rawcb *rp;
	LIST_FOREACH(rp, &rclnp_pcb_list, list) {
		auto *p = reinterpret_cast<struct rclnp_pcb *>(rp);
		if (!match_clnp_rtbl_index(p, tid, MATCH_RTB_ID) || (er && !(p->flags & F_WANT_ER)))
			continue;
		if (sbspace(&rp->rcb_socket->so_rcv) < len) {
			clnp_stat[CNS_RAW_FULL]++;
			continue;
		}
		if (first == nullptr) {
			first = p;
			continue;
		}
		struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
		if (n == nullptr) {
			clnp_stat[CNS_RAW_NOCOPY]++;
			continue;
		}
		if (!deliver(p, &from, n))
			m_freem(n);
	}
	if (first == nullptr || !deliver(first, &from, m))
		m_freem(m);
	return 0;
}

int rclnp_attach(struct socket *so, int, struct thread *)
{
	if (so->so_pcb != nullptr)
		return EISCONN;
	auto *p = static_cast<struct rclnp_pcb *>(malloc(sizeof(struct rclnp_pcb), M_PCB, M_NOWAIT | M_ZERO));
	if (p == nullptr)
		return ENOBUFS;
	p->rcb.rcb_socket = so;
	p->rcb.rcb_family = AF_ISO_FAMILY;
	p->req.pcb = p;
	p->req.so = so;
	so->so_pcb = p;
	if (int e = soreserve(so, rclnp_sendspace, rclnp_recvspace); e != 0) {
		so->so_pcb = nullptr;
		free(p, M_PCB);
		return e;
	}
	mtx_lock(&rawcb_mtx);
	LIST_INSERT_HEAD(&rclnp_pcb_list, &p->rcb, list);
	mtx_unlock(&rawcb_mtx);
	return 0;
}

void rclnp_detach(struct socket *so)
{
	if (struct rclnp_pcb *p = pcb_of(so)) {
		// the addresses live in the block itself
		p->rcb.rcb_laddr = nullptr;
		p->rcb.rcb_faddr = nullptr;
		raw_detach(&p->rcb);
	}
}

void rclnp_abort(struct socket *so)
{
	if (so->so_pcb == nullptr)
		return;
	soisdisconnected(so);
	rclnp_detach(so);
}

int rclnp_bind(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct rclnp_pcb *p = pcb_of(so);
	if (p == nullptr)
		return EINVAL;
	if (nam->sa_family != AF_ISO_FAMILY)
		return EAFNOSUPPORT;
	if (nam->sa_len <= ISO_SOCKADDR_NSAP_OFF || nam->sa_len > ISO_SOCKADDR_SIZE)
		return EINVAL;
	struct iso_sockaddr a = blank_siso;
	memcpy(&a, nam, nam->sa_len);
	// an address of 21 bytes would not fit the 20 of an ISO address
	const int n = a.siso_addr.isoa_len;
	if (n < 8 || n > ISO_NSAP_MAXLEN || nam->sa_len < ISO_SOCKADDR_NSAP_OFF + 1 + n)
		return EINVAL;
	p->laddr = a;
	p->req.src = &p->laddr;
	p->rcb.rcb_laddr = reinterpret_cast<struct sockaddr *>(&p->laddr);
	return 0;
}

struct ctl_parse {
	int32_t tid = -1;
	uint32_t sndif = 0, rcvif = 0;
	bool has_src = false;
	struct iso_nsap src = {};
};

int clnp_parsecontrol(struct socket *so, struct mbuf *control, struct ctl_parse *c)
{
	if (control == nullptr)
		return 0;
	// the messages come in one mbuf from the socket layer
	const int total = control->m_len;
	if (total < 12)
		return 0;
	const uint8_t *base = mtod(control, const uint8_t *);
	int off = 0;
	while (total - off >= 12) {
		struct cmsghdr h;
		memcpy(&h, base + off, sizeof(h));
		if (h.cmsg_len < 12 || h.cmsg_len > total - off)
			return EMSGSIZE;
		const uint8_t *d = base + off + 12;
		const int dl = h.cmsg_len - 12;
		if (h.cmsg_level == CLNP_CMSG_LEVEL) {
			switch (h.cmsg_type) {
			case CM_TABLE: {
				if (h.cmsg_len < 16)
					return EMSGSIZE;
				int32_t t;
				memcpy(&t, d, 4);
				if (t < 0)
					return EINVAL;
				c->tid = t;
				break;
			}
			case CM_SRC: {
				if (h.cmsg_len < 16)
					return EMSGSIZE;
				struct iso_nsap a = {};
				memcpy(&a, d, dl < (int)sizeof(a) ? (size_t)dl : sizeof(a));
				if (a.isoa_len > ISO_NSAP_MAXLEN || a.isoa_len + 1 > dl)
					return EINVAL;
				if (a.isoa_len != 0) {
					if (so->so_cred != nullptr && so->so_cred->cr_uid != 0)
						return EPERM;
					struct rtb *rtb = iso_rtb_lookup(c->sndif, c->tid > 0 ? (uint16_t)c->tid : 0, 0, nullptr);
					const uint16_t plen = (uint16_t)((a.isoa_len - 1) * 8);
					struct rtentry *rt = rtb != nullptr && rtb->rtb_ops != nullptr
					    ? rtb->rtb_ops->rn_find(rtb, plen, a.isoa_genaddr, RTT_IF, RN_NO_OWNER, 0, 0)
					    : nullptr;
					if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_ISO_LOCAL)
						return EADDRNOTAVAIL;
				}
				c->src = a;
				c->has_src = true;
				break;
			}
			case CM_RCVIF:
			case CM_SNDIF: {
				if (dl < 1 || d[0] > dl)
					return EMSGSIZE;
				if (d[0] < 8 || d[1] != ISO_SDL_AF_LINK)
					return EINVAL;
				uint32_t idx;
				memcpy(&idx, d + 4, 4);
				(h.cmsg_type == CM_RCVIF ? c->rcvif : c->sndif) = idx;
				break;
			}
			case CM_OTHER:
				if (h.cmsg_len < 16)
					return EMSGSIZE;
				break;
			default:
				break;
			}
		}
		off += (h.cmsg_len + 3) & ~3;
	}
	return 0;
}

int rclnp_output(struct mbuf *m, struct socket *so, struct mbuf *control)
{
	struct rclnp_pcb *p = pcb_of(so);
	int e = 0;
	struct ctl_parse c;
	struct rtb *rtb = nullptr;
	do {
		if (!(m->m_flags & M_PKTHDR)) {
			e = EINVAL;
			break;
		}
		c.sndif = p->bound_ifl;
		if ((e = clnp_parsecontrol(so, control, &c)) != 0)
			break;
		if (c.tid >= 0)
			rtb = rt_table_get(AF_ISO_FAMILY, (uint16_t)c.tid);
		else
			rtb = iso_rtb_lookup(c.sndif, 0, p->bound_tid, so);
		if (p->laddr.siso_len != 0 && p->laddr.siso_addr.isoa_len != 0) {
			if (p->laddr.siso_family != AF_ISO_FAMILY) {
				e = EAFNOSUPPORT;
				break;
			}
		} else if (c.has_src && c.src.isoa_len != 0) {
			p->laddr = blank_siso;
			p->laddr.siso_len = 4;
			p->laddr.siso_addr = c.src;
			p->req.src = &p->laddr;
		}
		if (p->req.dst == nullptr) {
			e = EINVAL;
			break;
		}
		if (p->faddr.siso_addr.isoa_len < 8 || p->faddr.siso_addr.isoa_len > ISO_NSAP_MAXLEN) {
			clnp_stat[CNS_ODROPPED]++;
			e = ENAMETOOLONG;
			break;
		}
		m->m_pkthdr.rcvidx = c.rcvif;
		p->req.ttl = p->ttl;
		p->req.pcb_ifl = c.sndif;
		p->req.pcb_bound_tid = p->bound_tid;
		if (control != nullptr)
			m_freem(control);
		return clnp_output(m, &p->req, m->m_pkthdr.len, (int)((p->flags & CLNP_OF_MASK) | 0x400), rtb);
	} while (false);
	m_freem(m);
	if (control != nullptr)
		m_freem(control);
	return e;
}

int rclnp_send(struct socket *so, int, struct mbuf *m, struct sockaddr *addr, struct mbuf *control, struct thread *)
{
	struct rclnp_pcb *p = pcb_of(so);
	int e = 0;
	if (so->so_state & SS_ISCONNECTED) {
		if (addr != nullptr)
			e = EISCONN;
	} else if (addr == nullptr) {
		e = ENOTCONN;
	} else if (addr->sa_len > ISO_SOCKADDR_SIZE || addr->sa_len < 2) {
		e = EINVAL;
	} else if (addr->sa_family != AF_ISO_FAMILY) {
		e = EAFNOSUPPORT;
	} else if (p == nullptr) {
		e = EINVAL;
	}
	if (e == 0 && p == nullptr)
		e = EINVAL;
	if (e != 0) {
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		return e;
	}
	if (addr != nullptr) {
		p->faddr = blank_siso;
		memcpy(&p->faddr, addr, addr->sa_len);
		p->faddr.siso_len = ISO_SOCKADDR_SIZE;
		p->req.dst = &p->faddr;
		p->rcb.rcb_faddr = reinterpret_cast<struct sockaddr *>(&p->faddr);
	}
	e = rclnp_output(m, so, control);
	if (e != 0)
		clnp_stat[CNS_RAW_SENDERR]++;
	return e;
}

int rclnp_sense(struct socket *so, struct stat *) { return so->so_pcb == nullptr ? EINVAL : 0; }

int rclnp_shutdown(struct socket *so)
{
	if (so->so_pcb == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

int rclnp_sockaddr(struct socket *so, struct sockaddr **nam)
{
	struct rclnp_pcb *p = pcb_of(so);
	if (p == nullptr)
		return ECONNRESET;
	auto *a = static_cast<struct iso_sockaddr *>(malloc(sizeof(struct iso_sockaddr), M_SONAME, M_WAITOK | M_ZERO));
	*a = blank_siso;
	a->siso_addr = p->laddr.siso_addr;
	*nam = reinterpret_cast<struct sockaddr *>(a);
	return 0;
}

int rclnp_control(struct socket *so, uint32_t cmd, caddr_t data, struct ifl_t *ifl, struct thread *td)
{
	return iso_control(so, cmd, reinterpret_cast<char *>(data), ifl, td);
}

} // namespace

int rclnp_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct rclnp_pcb *p = pcb_of(so);
	if (p == nullptr)
		return EINVAL;
	if (sopt->sopt_dir != SOPT_SET && sopt->sopt_dir != SOPT_GET)
		return EINVAL;
	const bool set = sopt->sopt_dir == SOPT_SET;
	int32_t v = 0;
	int e = 0;
	switch (sopt->sopt_name) {
	case 1: {
		if (!set)
			return sooptcopyout(sopt, &v, sizeof(v));
		uint16_t f;
		if ((e = sooptcopyin(sopt, &f, sizeof(f), sizeof(f))) != 0)
			return e;
		if (f & ~CLNP_OF_MASK)
			return EINVAL;
		p->flags |= f;
		return 0;
	}
	case 3:
		if (!set) {
			v = p->bound_tid;
			return sooptcopyout(sopt, &v, sizeof(v));
		}
		if ((e = sooptcopyin(sopt, &v, sizeof(v), sizeof(v))) != 0)
			return e;
		if (v < 0)
			return EINVAL;
		p->bound_tid = (uint16_t)v;
		return 0;
	case 4:
	case 7:
	case 9:
	case 30:
		if (!set)
			return sooptcopyout(sopt, &v, sizeof(v));
		if ((e = sooptcopyin(sopt, &v, sizeof(v), sizeof(v))) != 0)
			return e;
		if (sopt->sopt_name == 4)
			p->spare = (uint8_t)v;
		else if (sopt->sopt_name == 7)
			p->bound_ifl = (uint32_t)v;
		else if (sopt->sopt_name == 9)
			p->flags = v != 0 ? p->flags | F_RCVIF | F_RCVIF2 : p->flags & ~(F_RCVIF | F_RCVIF2);
		else if (v == 0)
			return EINVAL;
		else
			p->ttl = (uint8_t)v;
		return 0;
	case 10:
		if (set)
			return ENOPROTOOPT;
		v = (p->flags & (F_OPT10 | F_RCVIF2)) ? 1 : 0;
		return sooptcopyout(sopt, &v, sizeof(v));
	default:
		return set ? ENOPROTOOPT : sooptcopyout(sopt, &v, sizeof(v));
	}
}

void rclnp_init(void) { clnp_raw_input = rclnp_input; }

struct pr_usrreqs rclnp_usrreqs = {
	.pru_leading = {},
	.pru_abort = rclnp_abort,
	.pru_accept = pru_accept_notsupp,
	.pru_attach = rclnp_attach,
	.pru_bind = rclnp_bind,
	.pru_connect = pru_connect_notsupp,
	.pru_connect2 = nullptr,
	.pru_control = rclnp_control,
	.pru_detach = rclnp_detach,
	.pru_disconnect = pru_disconnect_notsupp,
	.pru_listen = pru_listen_notsupp,
	.pru_peeraddr = pru_peeraddr_notsupp,
	.pru_rcvd = pru_rcvd_notsupp,
	.pru_rcvoob = pru_rcvoob_notsupp,
	.pru_send = rclnp_send,
	.pru_sense = rclnp_sense,
	.pru_shutdown = rclnp_shutdown,
	.pru_sockaddr = rclnp_sockaddr,
	.pru_sosend = sosend,
	.pru_soreceive = soreceive,
	.pru_sopoll = sopoll,
	.pru_sosetlabel = nullptr,
	.pru_close = nullptr,
};
