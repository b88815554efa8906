// The eio family's bridge side: one protocol client of the management
// bridge for all eio sockets, and the queueing of the frames it is handed
// on the newest socket of the frame's priority.
#include "sys/neteio/eio.h"
#include "sys/mbuf.h"
#include "sys/netmbridge/bmeb.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

struct eio_pcb_head eio_pcb_list;
struct mtx eio_pcb_listlock;
int eio_bmeb_cid = -1;
int eio_high_prio_in, eio_high_prio_drops, eio_low_prio_in, eio_low_prio_drops;

SYSCTL_NODE(_net, OID_AUTO, eio, CTLFLAG_RW, nullptr, "EIO stats");
SYSCTL_INT(_net_eio, OID_AUTO, high_prio_in, CTLFLAG_RW, &eio_high_prio_in, 0, "EIO high_prio_socket in");
SYSCTL_INT(_net_eio, OID_AUTO, high_prio_drops, CTLFLAG_RW, &eio_high_prio_drops, 0, "EIO high_prio_socket drops");
SYSCTL_INT(_net_eio, OID_AUTO, low_prio_in, CTLFLAG_RW, &eio_low_prio_in, 0, "EIO low_prio_socket in");
SYSCTL_INT(_net_eio, OID_AUTO, low_prio_drops, CTLFLAG_RW, &eio_low_prio_drops, 0, "EIO low_prio_socket drops");

int eio_bmeb_callback(void *, struct mbuf *m, void *arg)
{
	uint8_t prio = arg != nullptr ? *static_cast<const uint8_t *>(arg) : 0;
	return eio_input(m, prio);
}

int eio_input(struct mbuf *m, uint8_t prio)
{
	mtx_lock(&eio_pcb_listlock);
	struct eio_pcb *pcb;
	LIST_FOREACH(pcb, &eio_pcb_list, link)
	{
		if (pcb->prio == prio)
			break;
	}
	if (pcb == nullptr) {
		mtx_unlock(&eio_pcb_listlock);
		m_freem(m);
		return 6;
	}
	struct socket *so = pcb->so;
	struct sockbuf *sb = &so->so_rcv;
	SOCKBUF_LOCK(sb);
	long by_bytes = (long)sb->sb_hiwat - (long)sb->sb_cc;
	long by_mbufs = (long)sb->sb_mbmax - (long)sb->sb_mbcnt;
	long room = by_bytes <= 0 || by_mbufs <= 0 ? 0 : (by_bytes < by_mbufs ? by_bytes : by_mbufs);
	int len = (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : m_length(m, nullptr);
	if (room < len) {
		SOCKBUF_UNLOCK(sb);
		if (prio != 0)
			eio_high_prio_drops++;
		else
			eio_low_prio_drops++;
		mtx_unlock(&eio_pcb_listlock);
		m_freem(m);
		return 55;
	}
	sbappendrecord_locked(sb, m);
	sorwakeup_locked(so);
	if (prio != 0)
		eio_high_prio_in++;
	else
		eio_low_prio_in++;
	mtx_unlock(&eio_pcb_listlock);
	return 0;
}

int eio_bmeb_registration(void)
{
	if (!bmeb_platform_eio_client_wanted())
		return 0;
	struct bmeb_client_info info = {};
	info.type = BMEB_CLIENT_PROTO;
	info.output = eio_bmeb_callback;
	info.mtu = EIO_BMEB_MTU;
	strlcpy(info.name, "eio", sizeof(info.name));
	info.u.proto.proto_id = 1;
	info.roles = EIO_BMEB_ROLES;
	info.u.proto.proto_num = 0;
	int cid = bmeb_register_fptr != nullptr ? bmeb_register_fptr(kernel_bmeb_h, &info) : -1;
	eio_bmeb_cid = cid;
	if (cid < 0) {
		printf("EIO (BMEB):unable to get bridge handle(attach fails)\n");
		eio_bmeb_cid = -1;
		return -1;
	}
	return 0;
}

void eio_init(void)
{
	LIST_INIT(&eio_pcb_list);
	mtx_init(&eio_pcb_listlock, "EIO pcb list lock", nullptr, MTX_DEF);
	eio_bmeb_registration();
}
