// ATM sockets: a daemon's raw socket sends driver requests and frames down
// a circuit of an ATM port and receives the ILMI cells of the input path
// and the OAM loopback answers meant for it. A socket is bound to a
// circuit by the last request it sent.
//
// Locks: "atmsocb_list" guards the list of control blocks against the
// software interrupt's delivery; the receive buffer's own lock is taken
// under it.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sockbuf.h"
#include "sys/systm.h"

extern struct domain atmdomain;

uint32_t atm_sendspace = ATM_SOCK_SPACE, atm_recvspace = ATM_SOCK_SPACE;
struct atmsocb *atmsocb_list;

namespace {

struct mtx atmsocb_mtx;

struct atmsocb *sotoatm(struct socket *so) { return static_cast<struct atmsocb *>(so->so_pcb); }

void link_last(struct atmsocb *cb)
{
	struct atmsocb **pp = &atmsocb_list;
	while (*pp != nullptr)
		pp = &(*pp)->next;
	cb->next = nullptr;
	cb->prevp = pp;
	*pp = cb;
}

void unlink(struct atmsocb *cb)
{
	if (cb->prevp == nullptr)
		return;
	*cb->prevp = cb->next;
	if (cb->next != nullptr)
		cb->next->prevp = cb->prevp;
	cb->next = nullptr;
	cb->prevp = nullptr;
}

void atms_init(void)
{
	mtx_init(&atmsocb_mtx, "atmsocb_list", nullptr, MTX_DEF);
	atmsocb_list = nullptr;
	atm_ilmi_deliver_hook = atm_usr_response;
	atm_usr_response_hook = atm_usr_oam_response;
}

void atm_usr_abort(struct socket *) { panic("atm_usr_abort"); }
int atm_usr_accept(struct socket *, struct sockaddr **) { panic("atm_usr_accept"); }

int atm_usr_attach(struct socket *so, int, struct thread *td)
{
	if (sotoatm(so) != nullptr)
		panic("atm_usr_attach");
	auto *cb = static_cast<struct atmsocb *>(malloc(sizeof(struct atmsocb), M_PCB, M_NOWAIT | M_ZERO));
	if (cb == nullptr)
		return ENOBUFS;
	cb->so = so;
	cb->owner = td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : 0;
	if (int e = soreserve(so, atm_sendspace, atm_recvspace)) {
		free(cb, M_PCB);
		so->so_pcb = nullptr;
		return e;
	}
	mtx_lock(&atmsocb_mtx);
	link_last(cb);
	mtx_unlock(&atmsocb_mtx);
	so->so_pcb = cb;
	soisconnected(so);
	return 0;
}

void atm_usr_detach(struct socket *so)
{
	struct atmsocb *cb = sotoatm(so);
	if (cb == nullptr)
		return;
	mtx_lock(&atmsocb_mtx);
	unlink(cb);
	mtx_unlock(&atmsocb_mtx);
	so->so_pcb = nullptr;
	free(cb, M_PCB);
}

int atm_usr_bind(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int atm_usr_connect(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int atm_usr_control(struct socket *, uint32_t, caddr_t, struct ifl_t *, struct thread *) { return EOPNOTSUPP; }
int atm_usr_listen(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
int atm_usr_peeraddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int atm_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }
int atm_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
int atm_usr_sockaddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }

int atm_usr_disconnect(struct socket *so)
{
	if (sotoatm(so) == nullptr)
		return EINVAL;
	soisdisconnected(so);
	if (so->so_state & SS_NOFDREF)
		atm_usr_detach(so);
	return 0;
}

int atm_usr_sense(struct socket *so, struct stat *) { return sotoatm(so) == nullptr ? EINVAL : 0; }

int atm_usr_shutdown(struct socket *so)
{
	if (sotoatm(so) == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

void count_out(struct ifl_t *ifl, struct vpci_node *vc, uint32_t bytes)
{
	void *blocks[2] = { ifl != nullptr ? ifl->ifl_stats[IFL_ST_CUR] : nullptr, vc->dn_vc.ifvc_stats[0] };
	for (void *block : blocks) {
		if (block == nullptr)
			continue;
		auto *c = static_cast<uint8_t *>(block);
		he64enc(c + IFC_OBYTES * sizeof(uint64_t), he64dec(c + IFC_OBYTES * sizeof(uint64_t)) + bytes);
		he64enc(c + IFC_OPACKETS * sizeof(uint64_t), he64dec(c + IFC_OPACKETS * sizeof(uint64_t)) + 1);
	}
}

// A frame down the circuit: its transmit header, then the payload.
int send_frame(struct ifd_t *ifd, struct vpci_node *vc, const struct atm_sock_req &req, struct mbuf *m)
{
	const int txhdr = vc->dn_txhdr_len;
	const int len = (int)req.payload_len + txhdr;
	if (txhdr > ATM_SOCK_TXHDR_MAX || len > MCLBYTES)
		return EINVAL;
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	if (ifd->ifd_output == nullptr || ops->aifd_key_from == nullptr)
		return ENXIO;
	struct mbuf *f = len > MHLEN ? m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR) : m_gethdr(M_NOWAIT, MT_DATA);
	if (f == nullptr)
		return ENOBUFS;
	uint8_t hdr[ATM_SOCK_TXHDR_MAX + 16] = {};
	const uint32_t key = vc->dn_vc.ifvc_vcdlci;
	if (ops->aifd_key_from(ifd, vc->dn_ifl, vc, &key, ATM_KEY_VC_TXHDR, hdr) != 0) {
		m_freem(f);
		return EINVAL;
	}
	uint8_t *p = mtod(f, uint8_t *);
	memcpy(p, hdr, (size_t)txhdr);
	m_copydata(m, (int)sizeof(struct atm_sock_req), (int)req.payload_len, reinterpret_cast<char *>(p + txhdr));
	f->m_len = f->m_pkthdr.len = len;
	f->m_pkthdr.rcvidx = 0;   // the null unit
	f->m_pkthdr.fwdidx = vc->dn_ifl != nullptr ? vc->dn_ifl->ifl_index : 0;
	const int e = ifd->ifd_output(ifd, f);
	if (e == 0)
		count_out(vc->dn_ifl, vc, (uint32_t)(len - 1));
	return e;
}

int request(struct atmsocb *cb, struct mbuf *m)
{
	if (m == nullptr || (m->m_flags & M_PKTHDR) == 0 || m->m_pkthdr.len < (int)sizeof(struct atm_sock_req))
		return ENOBUFS;
	struct atm_sock_req req;
	m_copydata(m, 0, sizeof(req), reinterpret_cast<char *>(&req));
	if (req.total_len != m->m_pkthdr.len)
		return EINVAL;
	if (req.type != ATM_SOCK_REQ_DRIVER && req.type != ATM_SOCK_REQ_SEND && req.type != ATM_SOCK_REQ_CHECK)
		return EINVAL;
	// the payload lies within the message
	if (req.payload_len > req.total_len - sizeof(struct atm_sock_req))
		return EINVAL;
	const uint32_t namelen = req.name_len < sizeof(req.name) ? req.name_len : sizeof(req.name);
	char name[sizeof(req.name) + 1] = {};
	memcpy(name, req.name, namelen);
	struct ifd_t *ifd = ifd_find(name, (uint32_t)strnlen(name, sizeof(name)));
	if (ifd == nullptr)
		return ENOENT;
	if (ifd->ifd_atm == nullptr)
		return ENODEV;
	if (ifd->ifd_flags & 0x2)
		return ENETUNREACH;
	cb->vpci = req.vpci;
	cb->selector = req.selector;
	struct ifl_t *ifl = ifl_find(ifd, req.unit);
	if (ifl == nullptr)
		return ENETUNREACH;
	struct vpci_node *vc = nullptr;
	for (struct ifvc_t *v = ifvc_findnext(ifl, nullptr); v != nullptr; v = ifvc_findnext(ifl, v))
		if (v->ifvc_vcdlci == req.vpci) {
			vc = reinterpret_cast<struct vpci_node *>(v);
			break;
		}
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	if (vc == nullptr || (vc->dn_vc.ifvc_flags & VC_OPEN_PENDING) ||
	    (ops->aifd_vc_ready != nullptr && !ops->aifd_vc_ready(ifd, 0, vc)))
		return ENETUNREACH;
	switch (req.type) {
	case ATM_SOCK_REQ_CHECK:
		return 0;
	case ATM_SOCK_REQ_DRIVER:
		return ops->aifd_user_request != nullptr ? ops->aifd_user_request(ifd, &req, vc) : EOPNOTSUPP;
	default:
		return send_frame(ifd, vc, req, m);
	}
}

int atm_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *)
{
	int e;
	if (sotoatm(so) == nullptr)
		e = EINVAL;
	else if (control != nullptr && control->m_len != 0)
		e = EINVAL;
	else
		e = request(sotoatm(so), m);
	if (control != nullptr)
		m_freem(control);
	if (m != nullptr)
		m_freem(m);
	return e;
}

struct protosw atmsw[] = {
	{ .pr_type = SOCK_RAW, .pr_domain = &atmdomain, .pr_protocol = 0, .pr_flags = PR_ATOMIC, .pr_input = nullptr,
	    .pr_output = nullptr, .pr_ctlinput = nullptr, .pr_ctloutput = nullptr, .pr_ousrreq = nullptr,
	    .pr_init = nullptr, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr,
	    .pr_usrreqs = &atm_usrreqs },
};

} // namespace

struct pr_usrreqs atm_usrreqs = {
	.pru_leading = {},
	.pru_abort = atm_usr_abort,
	.pru_accept = atm_usr_accept,
	.pru_attach = atm_usr_attach,
	.pru_bind = atm_usr_bind,
	.pru_connect = atm_usr_connect,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = atm_usr_control,
	.pru_detach = atm_usr_detach,
	.pru_disconnect = atm_usr_disconnect,
	.pru_listen = atm_usr_listen,
	.pru_peeraddr = atm_usr_peeraddr,
	.pru_rcvd = atm_usr_rcvd,
	.pru_rcvoob = atm_usr_rcvoob,
	.pru_send = atm_usr_send,
	.pru_sense = atm_usr_sense,
	.pru_shutdown = atm_usr_shutdown,
	.pru_sockaddr = atm_usr_sockaddr,
	.pru_sosend = sosend,
	.pru_soreceive = soreceive,
	.pru_sopoll = sopoll,
	.pru_sosetlabel = nullptr,
	.pru_close = nullptr,
};

void atm_usr_response(struct ifd_t *, struct mbuf *m, uint32_t vpci, uint32_t selector)
{
	if (m == nullptr)
		return;
	mtx_lock(&atmsocb_mtx);
	struct atmsocb *cb = atmsocb_list;
	if (vpci != ATM_ILMI_VPCI)
		while (cb != nullptr && !(cb->vpci == vpci && cb->selector == selector))
			cb = cb->next;
	bool taken = false;
	if (cb != nullptr) {
		struct sockbuf *sb = &cb->so->so_rcv;
		SOCKBUF_LOCK(sb);
		if (sbspace(sb) >= m->m_pkthdr.len) {
			sbappendrecord_locked(sb, m);
			taken = true;
			sorwakeup_locked(cb->so);
		} else {
			SOCKBUF_UNLOCK(sb);
		}
	}
	mtx_unlock(&atmsocb_mtx);
	if (!taken)
		m_freem(m);
}

void atm_usr_oam_response(struct ifd_t *ifd, struct mbuf *m, uint32_t key, uint8_t tag)
{
	// the socket knows its circuit by the VPCI, the input path by its key
	struct vpci_node *vc = nullptr;
	uint32_t cookie = 0;
	if (ifd == nullptr || atm_vpci_find(ifd, key, &cookie, &vc, 1) == nullptr || vc == nullptr) {
		m_freem(m);
		return;
	}
	atm_usr_response(ifd, m, vc->dn_vc.ifvc_vcdlci, tag);
}

int atm_check_rates(struct ifd_t *ifd, const void *rates)
{
	if (ifd == nullptr || ifd->ifd_atm == nullptr || ifd->ifd_atm->ops->vpci_action == nullptr)
		return ENODEV;
	// the rate block is the driver's own: passed through unread
	return ifd->ifd_atm->ops->vpci_action(nullptr, ifd, 0, nullptr, static_cast<const vpci_info *>(rates), nullptr,
	    ATM_CHECK_RATES);
}

uint32_t atm_get_hdr(struct ifl_t *ifl, const vpci_info *info, uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t clp)
{
	const uint8_t kind = ifl != nullptr ? atm_unit(ifl)->vc_kind : 0;
	if (kind == 3 || kind == 5)
		return vpi;   // the trunk's number
	if (ifl != nullptr && ifl->ifl_encaps == ATM_ENCAPS_VLAN_CCC)
		return info != nullptr ? (uint32_t)info->vci_range.last_vci << 16 | info->vci_range.first_vci : 0;
	return vpi << 20 | (vci & 0xffff) << 4 | (pti & 0x7) << 1 | (clp & 0x1);
}

struct domain atmdomain = { AF_ATM, "atm", atms_init, nullptr, nullptr, nullptr, atmsw, &atmsw[nitems(atmsw)],
	nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr };

DOMAIN_SET(atm);
