// ES-IS and IS-IS frames between the links and the daemons: the input
// queue every link input fills, its handler, delivery to the sockets of
// protocols 34 and 35, and the sockets' own requests (a daemon writes a
// whole PDU with a link-level destination).
#include "machine/cpufunc.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/net/netisr.h"
#include "sys/net/raw_cb.h"
#include "sys/net/route/route.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"

struct ifqueue esisintrq;
int iso_max_intr_pkts = 50;
uint32_t iso_systype = 4;

SYSCTL_DECL(_net);
SYSCTL_NODE(_net, OID_AUTO, iso, CTLFLAG_RW, nullptr, "ISO family");
SYSCTL_INT(_net_iso, OID_AUTO, iso_max_intr_pkts, CTLFLAG_RW, &iso_max_intr_pkts, 0,
    "Packets one run of the ISO input handlers takes");

namespace {

struct rawcb_list_head esis_pcb_list, isis_pcb_list;
struct netisr_handler esis_nh;
constexpr uint32_t ESIS_QLEN = 200;
constexpr uint32_t M_ISO_SENT = 0x0200;   // marks a daemon's frame

using protox_t = int (*)(struct mbuf *, struct iso_sdl *);
protox_t clnl_protox[256];

bool nonroot(const struct socket *so) { return so->so_cred != nullptr && so->so_cred->cr_uid != 0; }

// The record of a frame whose family has no link-address routine.
void default_sdl(struct iso_sdl *sdl, const struct ifl_t *ifl)
{
	memset(sdl, 0, sizeof(*sdl));
	sdl->sdl_len = ISO_SDL_SIZE;
	sdl->sdl_family = ISO_SDL_AF_LINK;
	sdl->sdl_index = ifl->ifl_index;
	sdl->sdl_type = ifl->ifl_dev != nullptr ? (uint8_t)ifl->ifl_dev->ifd_media.ifm_type : 0;
}

bool append(struct socket *so, const struct iso_sdl *sdl, struct mbuf *m)
{
	if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(sdl), m, nullptr) == 0)
		return false;
	sorwakeup(so);
	return true;
}

} // namespace

int esis_try_enqueue(struct mbuf *m)
{
	IF_LOCK(&esisintrq);
	if (ifq_full(&esisintrq)) {
		esisintrq.ifq_drops++;
		IF_UNLOCK(&esisintrq);
		m_freem(m);
		return ENOBUFS;
	}
	ifq_enqueue_locked(&esisintrq, m);
	IF_UNLOCK(&esisintrq);
	netisr_dispatch(NETISR_ISO, m);
	return 0;
}

void esis_enqueue(struct mbuf *m) { (void)esis_try_enqueue(m); }

struct iff_t *iso_iff_of(uint32_t ifl_index)
{
	struct ifl_t *ifl = ifl_index != 0 ? ifl_get_by_index(ifl_index) : nullptr;
	return ifl != nullptr ? iff_find(ifl, AF_ISO_FAMILY) : nullptr;
}

int esis_isis_input(struct mbuf *m, const struct iso_sdl *sdl, int proto)
{
	struct rawcb_list_head *list = proto == ISOPROTO_ISIS ? &isis_pcb_list : &esis_pcb_list;
	struct iff_t *iff = iso_iff_of(sdl->sdl_index);
	const struct rtb *rtb = iff != nullptr ? rt_table_get(AF_ISO_FAMILY, iff->iff_rtbid) : nullptr;
	const int len = m->m_pkthdr.len;
	struct socket *first = nullptr;
	struct rawcb *rp;
	LIST_FOREACH(rp, list, list) {
		struct socket *so = rp->rcb_socket;
		if (rtb != nullptr && so->so_lrid != 255 && so->so_lrid != rtb->rtb_lrid)
			continue;
		if (sbspace(&so->so_rcv) < len) {
			esis_stat[ESIS_SBFULL]++;
			continue;
		}
		if (first == nullptr) {
			first = so;
			continue;
		}
		struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
		if (n == nullptr) {
			esis_stat[ESIS_NOCOPY]++;
			continue;
		}
		if (!append(so, sdl, n)) {
			esis_stat[ESIS_NOTDELIVERED]++;
			m_freem(n);
		}
	}
	if (first == nullptr || !append(first, sdl, m)) {
		esis_stat[ESIS_NOTDELIVERED]++;
		m_freem(m);
		return 1;
	}
	return 0;
}

int esis_input(struct mbuf *m, struct iso_sdl *sdl)
{
	const int bad = esis_check(m);
	if (LIST_EMPTY(&esis_pcb_list)) {
		m_freem(m);
		return bad != 0 ? 1 : 0;
	}
	return esis_isis_input(m, sdl, ISOPROTO_ESIS);
}

int isis_input(struct mbuf *m, struct iso_sdl *sdl) { return esis_isis_input(m, sdl, ISOPROTO_ISIS); }

void esisintr(struct mbuf *)
{
	int n = 0;
	for (;;) {
		IF_LOCK(&esisintrq);
		struct mbuf *m = ifq_dequeue_locked(&esisintrq);
		IF_UNLOCK(&esisintrq);
		if (m == nullptr)
			return;
		esis_stat[ESIS_TAKEN]++;
		struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
		struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_ISO_FAMILY) : nullptr;
		struct iso_sdl sdl;
		if (iff == nullptr) {
			esis_stat[ESIS_NOISO]++;
			m_freem(m);
		} else {
			default_sdl(&sdl, ifl);
			int strip = 0;
			if (iff->iff_procs != nullptr && iff->iff_procs->slot[ISOFP_SDL] != nullptr) {
				struct iso_sdl_args a = { m, &sdl };
				strip = iff->iff_procs->slot[ISOFP_SDL](iff, &a, 0);
			}
			if (strip < 0 || strip > m->m_pkthdr.len) {
				esis_stat[ESIS_SDL_REFUSED]++;
				m_freem(m);
			} else {
				if (strip > 0)
					m_adj(m, strip);
				if (m->m_pkthdr.len >= 1 && esis_check_frame(&m) == 0) {
					const uint8_t id = mtod(m, const uint8_t *)[0];
					if (id == CLNP_NLPID) {
						clnp_recv_input(m);
					} else if (clnl_protox[id] != nullptr) {
						if (clnl_protox[id](m, &sdl) == 0)
							esis_stat[ESIS_ACCEPTED]++;
					} else {
						esis_stat[ESIS_NOPROTO]++;
						m_freem(m);
					}
				} else if (m != nullptr) {
					esis_stat[ESIS_TOOSHORT]++;
					m_freem(m);
				}
			}
		}
		if (++n > iso_max_intr_pkts) {
			IF_LOCK(&esisintrq);
			struct mbuf *more = esisintrq.ifq_head;
			IF_UNLOCK(&esisintrq);
			if (more != nullptr) {
				uint32_t s = disable_interrupts(I32_bit | F32_bit);
				netratelimit |= 1u << NETISR_ISO;
				restore_interrupts(s);
				netisr_dispatch(NETISR_ISO, nullptr);
			}
			return;
		}
	}
}

void esis_init(void)
{
	LIST_INIT(&esis_pcb_list);
	LIST_INIT(&isis_pcb_list);
	clnl_protox[ESIS_NLPID] = esis_input;
	clnl_protox[ISIS_NLPID] = isis_input;
	esisintrq.ifq_maxlen = 1000 * ESIS_QLEN;
	esisintrq.ifq_maxpkts = ESIS_QLEN;
	mtx_init(&esisintrq.ifq_mtx, "esisintr_inq", nullptr, MTX_DEF);
	esis_nh = netisr_legacy_handler("esis", esisintr, NETISR_ISO, ESIS_QLEN, 0);
	esis_nh.nh_flags = NETISR_FLAG_LEGACY | NETISR_FLAG_RATELIMIT;
	netisr_register(&esis_nh);
}

// The sockets' requests.
namespace {

int esis_attach(struct socket *so, int proto, struct thread *)
{
	if (nonroot(so))
		return EACCES;
	if ((proto != ISOPROTO_ESIS && proto != ISOPROTO_ISIS) || so->so_pcb != nullptr)
		return EINVAL;
	auto *rp = static_cast<struct rawcb *>(malloc(sizeof(struct rawcb), M_PCB, M_NOWAIT | M_ZERO));
	if (rp == nullptr)
		return ENOBUFS;
	rp->rcb_socket = so;
	rp->rcb_family = AF_ISO_FAMILY;
	rp->rcb_protocol = (int16_t)proto;
	so->so_pcb = rp;
	if (int e = soreserve(so, ESIS_SOCKBUF, ESIS_SOCKBUF); e != 0) {
		so->so_pcb = nullptr;
		free(rp, M_PCB);
		return e;
	}
	mtx_lock(&rawcb_mtx);
	LIST_INSERT_HEAD(proto == ISOPROTO_ISIS ? &isis_pcb_list : &esis_pcb_list, rp, list);
	mtx_unlock(&rawcb_mtx);
	return 0;
}

void esis_detach(struct socket *so)
{
	if (auto *rp = static_cast<struct rawcb *>(so->so_pcb))
		raw_detach(rp);
}

void esis_abort(struct socket *so)
{
	soisdisconnected(so);
	esis_detach(so);
}

int esis_send(struct socket *so, int, struct mbuf *m, struct sockaddr *addr, struct mbuf *control, struct thread *)
{
	if (control != nullptr)
		m_freem(control);
	if (nonroot(so)) {
		m_freem(m);
		return EACCES;
	}
	if (so->so_pcb == nullptr || addr == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	const auto *sdl = reinterpret_cast<const struct iso_sdl *>(addr);
	struct ifl_t *ifl = nullptr;
	struct iff_t *iff = nullptr;
	int e = 0;
	// the record is read only as far as its own length says it reaches
	if (sdl->sdl_len < ISO_SDL_HDR || sdl->sdl_family != ISO_SDL_AF_SNPA)
		e = EINVAL;
	else if (sdl->sdl_index == 0)
		e = EDESTADDRREQ;
	else if ((ifl = ifl_get_by_index(sdl->sdl_index)) == nullptr || (iff = iff_find(ifl, AF_ISO_FAMILY)) == nullptr)
		e = ENOPROTOOPT;
	else if (sdl->sdl_len < ISO_SDL_HDR + sdl->sdl_nlen + sdl->sdl_alen + sdl->sdl_slen)
		e = EINVAL;
	else if ((iff->iff_flags & 0x4) || (ifl->ifl_flags & 0x3))
		e = EHOSTDOWN;
	if (e != 0) {
		esis_stat[ESIS_SENDERR]++;
		m_freem(m);
		return e;
	}
	m->m_flags |= M_ISO_SENT;
	struct iso_output_args a = { ifl, m, sdl };
	e = iff->iff_procs != nullptr && iff->iff_procs->slot[ISOFP_OUTPUT] != nullptr
	    ? iff->iff_procs->slot[ISOFP_OUTPUT](iff, &a, 0)
	    : (m_freem(m), EOPNOTSUPP);
	if (e != 0)
		esis_stat[ESIS_SENDERR]++;
	return e;
}

int esis_sense(struct socket *so, struct stat *)
{
	return nonroot(so) ? EACCES : so->so_pcb == nullptr ? EINVAL : 0;
}

int esis_shutdown(struct socket *so)
{
	if (nonroot(so))
		return EACCES;
	if (so->so_pcb == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

int esis_control(struct socket *so, uint32_t cmd, caddr_t data, struct ifl_t *ifl, struct thread *td)
{
	return iso_control(so, cmd, reinterpret_cast<char *>(data), ifl, td);
}

} // namespace

struct pr_usrreqs esis_usrreqs = {
	.pru_leading = {},
	.pru_abort = esis_abort,
	.pru_accept = pru_accept_notsupp,
	.pru_attach = esis_attach,
	.pru_bind = pru_bind_notsupp,
	.pru_connect = pru_connect_notsupp,
	.pru_connect2 = nullptr,
	.pru_control = esis_control,
	.pru_detach = esis_detach,
	.pru_disconnect = pru_disconnect_notsupp,
	.pru_listen = pru_listen_notsupp,
	.pru_peeraddr = pru_peeraddr_notsupp,
	.pru_rcvd = pru_rcvd_notsupp,
	.pru_rcvoob = pru_rcvoob_notsupp,
	.pru_send = esis_send,
	.pru_sense = esis_sense,
	.pru_shutdown = esis_shutdown,
	.pru_sockaddr = pru_sockaddr_notsupp,
	.pru_sosend = sosend,
	.pru_soreceive = soreceive,
	.pru_sopoll = sopoll,
	.pru_sosetlabel = nullptr,
	.pru_close = nullptr,
};
