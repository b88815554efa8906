// Generic raw sockets: attach, detach, delivery to every matching socket,
// and the user requests the families built on them share.
#include "sys/net/raw_cb.h"

#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/priv.h"
#include "sys/sys/protosw.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"

struct rawcb_list_head rawcb_list;
struct mtx rawcb_mtx;

namespace {

bool raw_inited;

// Equal over the stored address's length byte.
bool addr_differs(const struct sockaddr *stored, const struct sockaddr *other)
{
	return other == nullptr || memcmp(stored, other, stored->sa_len) != 0;
}

void deliver(struct rawcb *rp, struct mbuf *m, const struct sockaddr *src)
{
	struct socket *so = rp->rcb_socket;
	if (sbappendaddr(&so->so_rcv, src, m, nullptr) == 0)
		m_freem(m);
	else
		sorwakeup(so);
}

struct sockaddr *dup_addr(const struct sockaddr *sa)
{
	return sa != nullptr ? sodupsockaddr(sa, M_NOWAIT) : nullptr;
}

} // namespace

void raw_init(void)
{
	if (raw_inited)
		return;
	raw_inited = true;
	mtx_init(&rawcb_mtx, "rawcb", nullptr, MTX_DEF);
	LIST_INIT(&rawcb_list);
}

int raw_attach(struct socket *so, int proto)
{
	struct rawcb *rp = sotorawcb(so);
	if (rp == nullptr)
		return ENOBUFS;
	int error = soreserve(so, RAWSNDQ, RAWRCVQ);
	if (error != 0)
		return error;
	rp->rcb_socket = so;
	rp->rcb_family = (int16_t)so->so_proto->pr_domain->dom_family;
	rp->rcb_protocol = (int16_t)proto;
	raw_init();
	mtx_lock(&rawcb_mtx);
	LIST_INSERT_HEAD(&rawcb_list, rp, list);
	mtx_unlock(&rawcb_mtx);
	return 0;
}

void raw_detach(struct rawcb *rp)
{
	struct socket *so = rp->rcb_socket;
	so->so_pcb = nullptr;
	mtx_lock(&rawcb_mtx);
	LIST_REMOVE(rp, list);
	mtx_unlock(&rawcb_mtx);
	free(rp, M_PCB);
}

void raw_disconnect(struct rawcb *) {}

void raw_ctlinput(int, struct sockaddr *, void *) {}

// Every matching socket but the last gets a copy; the last the message.
void raw_input(struct mbuf *m0, const struct sockproto *proto, const struct sockaddr *src,
    const struct sockaddr *dst)
{
	struct rawcb *last = nullptr;
	raw_init();
	mtx_lock(&rawcb_mtx);
	struct rawcb *rp;
	LIST_FOREACH(rp, &rawcb_list, list) {
		if (rp->rcb_family != (int16_t)proto->sp_family)
			continue;
		if (rp->rcb_protocol != 0 && rp->rcb_protocol != (int16_t)proto->sp_protocol)
			continue;
		if (rp->rcb_laddr != nullptr && addr_differs(rp->rcb_laddr, dst))
			continue;
		if (rp->rcb_faddr != nullptr && addr_differs(rp->rcb_faddr, src))
			continue;
		if (last != nullptr) {
			struct mbuf *n = m_copym(m0, 0, M_COPYALL, M_NOWAIT);
			if (n != nullptr)
				deliver(last, n, src);
		}
		last = rp;
	}
	if (last != nullptr)
		deliver(last, m0, src);
	else
		m_freem(m0);
	mtx_unlock(&rawcb_mtx);
}

namespace {

void raw_uabort(struct socket *so)
{
	soisdisconnected(so);
}

int raw_uattach(struct socket *so, int proto, struct thread *td)
{
	if (sotorawcb(so) == nullptr)
		return EINVAL;
	if (td != nullptr) {
		int error = priv_check(td, PRIV_NET_RAW);
		if (error != 0)
			return error;
	}
	return raw_attach(so, proto);
}

int raw_ubind(struct socket *, struct sockaddr *, struct thread *) { return EINVAL; }

int raw_uconnect(struct socket *, struct sockaddr *, struct thread *) { return EINVAL; }

void raw_udetach(struct socket *so)
{
	if (struct rawcb *rp = sotorawcb(so))
		raw_detach(rp);
}

int raw_udisconnect(struct socket *so)
{
	struct rawcb *rp = sotorawcb(so);
	if (rp == nullptr)
		return EINVAL;
	if (rp->rcb_faddr == nullptr)
		return ENOTCONN;
	raw_disconnect(rp);
	soisdisconnected(so);
	return 0;
}

int raw_upeeraddr(struct socket *so, struct sockaddr **nam)
{
	struct rawcb *rp = sotorawcb(so);
	if (rp == nullptr)
		return EINVAL;
	if (rp->rcb_faddr == nullptr)
		return ENOTCONN;
	*nam = dup_addr(rp->rcb_faddr);
	return *nam != nullptr ? 0 : ENOMEM;
}

int raw_usockaddr(struct socket *so, struct sockaddr **nam)
{
	struct rawcb *rp = sotorawcb(so);
	if (rp == nullptr || rp->rcb_laddr == nullptr)
		return EINVAL;
	*nam = dup_addr(rp->rcb_laddr);
	return *nam != nullptr ? 0 : ENOMEM;
}

int raw_usend(struct socket *so, int, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
    struct thread *)
{
	struct rawcb *rp = sotorawcb(so);
	int error;
	if (rp == nullptr)
		error = EINVAL;
	else if (control != nullptr && control->m_len != 0)
		error = EOPNOTSUPP;
	else if (nam != nullptr && rp->rcb_faddr != nullptr)
		error = EISCONN;
	else if (nam == nullptr && rp->rcb_faddr == nullptr)
		error = ENOTCONN;
	else {
		if (control != nullptr)
			m_freem(control);
		pr_output_t *out = so->so_proto->pr_output;
		if (nam == nullptr)
			return out != nullptr ? out(m, so) : (m_freem(m), EOPNOTSUPP);
		// The destination stands as the foreign address for this one
		// output only.
		rp->rcb_faddr = nam;
		error = out != nullptr ? out(m, so) : (m_freem(m), EOPNOTSUPP);
		rp->rcb_faddr = nullptr;
		return error;
	}
	if (control != nullptr)
		m_freem(control);
	m_freem(m);
	return error;
}

int raw_ushutdown(struct socket *so)
{
	if (sotorawcb(so) == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

int raw_usense(struct socket *so, struct stat *)
{
	return sotorawcb(so) == nullptr ? EINVAL : 0;
}

void raw_usosetlabel(struct socket *) {}

// Raw sockets have no connections to accept or listen for, no interface
// requests and no receive-side protocol work.
int raw_uaccept(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int raw_ucontrol(struct socket *, uint32_t, caddr_t, struct ifl_t *, struct thread *) { return EOPNOTSUPP; }
int raw_ulisten(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
int raw_urcvd(struct socket *, int) { return EOPNOTSUPP; }
int raw_urcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }

void raw_uclose(struct socket *so)
{
	soisdisconnected(so);
}

} // namespace

struct pr_usrreqs raw_usrreqs = {
	.pru_leading = {},
	.pru_abort = raw_uabort,
	.pru_accept = raw_uaccept,
	.pru_attach = raw_uattach,
	.pru_bind = raw_ubind,
	.pru_connect = raw_uconnect,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = raw_ucontrol,
	.pru_detach = raw_udetach,
	.pru_disconnect = raw_udisconnect,
	.pru_listen = raw_ulisten,
	.pru_peeraddr = raw_upeeraddr,
	.pru_rcvd = raw_urcvd,
	.pru_rcvoob = raw_urcvoob,
	.pru_send = raw_usend,
	.pru_sense = raw_usense,
	.pru_shutdown = raw_ushutdown,
	.pru_sockaddr = raw_usockaddr,
	.pru_sosend = sosend,
	.pru_soreceive = soreceive,
	.pru_sopoll = sopoll,
	.pru_sosetlabel = raw_usosetlabel,
	.pru_close = raw_uclose,
};
