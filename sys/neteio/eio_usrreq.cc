// The eio family's socket side: attach (privileged), bind to an interface
// by name, detach, the read notification that releases bme0's flow control,
// and sends, which enter the bridge as the eio client's frames.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/neteio/eio.h"
#include "sys/netmbridge/bmeb.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/priv.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

extern struct domain eiodomain;

namespace {

struct eio_pcb *sotoeiopcb(struct socket *so) { return static_cast<struct eio_pcb *>(so->so_pcb); }

void eio_pru_abort(struct socket *) {}

int eio_pru_attach(struct socket *so, int, struct thread *td)
{
	if (sotoeiopcb(so) != nullptr)
		return EINVAL;
	if (td != nullptr) {
		int error = priv_check(td, PRIV_NET_CONTROL);
		if (error != 0)
			return error;
	}
	if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
		int error = soreserve(so, EIO_SPACE, EIO_SPACE);
		if (error != 0)
			return error;
	}
	auto *pcb = static_cast<struct eio_pcb *>(malloc(sizeof(struct eio_pcb), M_PCB, M_NOWAIT | M_ZERO));
	if (pcb == nullptr)
		return ENOBUFS;
	pcb->so = so;
	mtx_lock(&eio_pcb_listlock);
	LIST_INSERT_HEAD(&eio_pcb_list, pcb, link);
	mtx_unlock(&eio_pcb_listlock);
	so->so_pcb = pcb;
	return 0;
}

int eio_pru_bind(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct eio_pcb *pcb = sotoeiopcb(so);
	if (pcb == nullptr || nam == nullptr)
		return EINVAL;
	// The name runs from the third byte and is cut at the sixteenth, and
	// at the address's own length: a short address holds a short name.
	char name[14] = {};
	size_t n = nam->sa_len > 2 ? (size_t)nam->sa_len - 2 : 0;
	memcpy(name, nam->sa_data, n < 13 ? n : 13);
	struct ifd_t *ifd = ifd_find(name, (uint32_t)strlen(name));
	if (ifd == nullptr) {
		printf("%s:%d ifdp is null\n", "eio_pru_bind", 204);
		return EADDRNOTAVAIL;
	}
	mtx_lock(&eio_pcb_listlock);
	pcb->ifd = ifd;
	// The packet mark chooses the queue: any mark is the high one.
	pcb->prio = so->so_mark != 0 ? 1 : 0;
	mtx_unlock(&eio_pcb_listlock);
	return 0;
}

void eio_pru_detach(struct socket *so)
{
	struct eio_pcb *pcb = sotoeiopcb(so);
	if (pcb == nullptr)
		return;
	mtx_lock(&eio_pcb_listlock);
	pcb->ifd = nullptr;
	LIST_REMOVE(pcb, link);
	mtx_unlock(&eio_pcb_listlock);
	so->so_pcb = nullptr;
	free(pcb, M_PCB);
}

int eio_pru_unsupported(struct socket *) { return EOPNOTSUPP; }
int eio_pru_noaddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int eio_pru_nosense(struct socket *, struct stat *) { return EOPNOTSUPP; }

int eio_usr_rcvd(struct socket *so, int)
{
	struct eio_pcb *pcb = sotoeiopcb(so);
	if (pcb != nullptr && pcb->ifd != nullptr)
		pcb->ifd->ifd_flags &= ~EIO_IFD_FLOW_CONTROL;
	return 0;
}

int eio_pru_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *)
{
	if (control != nullptr)
		m_freem(control);
	if (eio_bmeb_cid < 0 || bmeb_rx_fptr == nullptr) {
		printf("%s:can't send data since socket is not bound to any interface\n", "eio_pru_send");
		m_freem(m);
		return EPIPE;
	}
	int rc = bmeb_rx_fptr(m, kernel_bmeb_h, (uint32_t)eio_bmeb_cid, nullptr);
	if (rc < 0) {
		log(LOG_ERR, "EIO: bmeb_rx failed err:%d!\n", rc);
		return EPIPE;
	}
	return 0;
}

// Frames carry their own destination: a send without an address is given
// the family's empty one, which the send ignores.
int eio_sosend(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top, struct mbuf *control,
    int flags, struct thread *td)
{
	static struct sockaddr none = { sizeof(struct sockaddr), AF_EIO, {} };
	return sosend(so, addr != nullptr ? addr : &none, uio, top, control, flags, td);
}

} // namespace

struct pr_usrreqs eio_usrreqs = {
	.pru_leading = {},
	.pru_abort = eio_pru_abort,
	.pru_accept = pru_accept_notsupp,
	.pru_attach = eio_pru_attach,
	.pru_bind = eio_pru_bind,
	.pru_connect = pru_connect_notsupp,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = pru_control_notsupp,
	.pru_detach = eio_pru_detach,
	.pru_disconnect = eio_pru_unsupported,
	.pru_listen = pru_listen_notsupp,
	.pru_peeraddr = eio_pru_noaddr,
	.pru_rcvd = eio_usr_rcvd,
	.pru_rcvoob = pru_rcvoob_notsupp,
	.pru_send = eio_pru_send,
	.pru_sense = eio_pru_nosense,
	.pru_shutdown = eio_pru_unsupported,
	.pru_sockaddr = eio_pru_noaddr,
	.pru_sosend = eio_sosend,
	.pru_soreceive = soreceive,
	.pru_sopoll = sopoll,
	.pru_sosetlabel = nullptr,
	.pru_close = nullptr,
};

namespace {

struct protosw eio_protosw[] = {
	{ .pr_type = SOCK_DGRAM, .pr_domain = &eiodomain, .pr_protocol = 0, .pr_flags = PR_ATOMIC | PR_WANTRCVD,
	    .pr_input = nullptr, .pr_output = nullptr, .pr_ctlinput = nullptr, .pr_ctloutput = nullptr,
	    .pr_ousrreq = nullptr, .pr_init = nullptr, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr,
	    .pr_drain = nullptr, .pr_usrreqs = &eio_usrreqs },
};

} // namespace

struct domain eiodomain = {
	.dom_family = AF_EIO,
	.dom_name = "EIO",
	.dom_init = eio_init,
	.dom_destroy = nullptr,
	.dom_externalize = nullptr,
	.dom_dispose = nullptr,
	.dom_protosw = eio_protosw,
	.dom_protoswNPROTOSW = &eio_protosw[1],
	.dom_next = nullptr,
	.dom_rtattach = nullptr,
	.dom_rtdetach = nullptr,
	.dom_rtoffset = 0,
	.dom_maxrtkey = 0,
	.dom_ifattach = nullptr,
	.dom_ifdetach = nullptr,
};
DOMAIN_SET(eio);
