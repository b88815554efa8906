// TNP control blocks: their list, lookup by ports and remote address,
// ephemeral ports, binding and connecting.
#include "sys/nettnp/tnp_pcb.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/nettnp/rdp.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_TCB, "tcb", "TNP control blocks");
MALLOC_DEFINE(M_RDPCONN, "rdpconn", "RDP connection records");

struct tcb *tcblist;
uint16_t tnp_port_ephemeral_lo = 1024;
uint16_t tnp_port_ephemeral_hi = 65535;
uint16_t tnp_port_ephemeral_last = 1024;
uint32_t tcb_sendspace = 65536;
uint32_t tcb_recvspace = 65536;

SYSCTL_DECL(_net_tnp);
SYSCTL_UINT(_net_tnp, OID_AUTO, sendspace, CTLFLAG_RW, &tcb_sendspace, 0, "TNP socket send buffer");
SYSCTL_UINT(_net_tnp, OID_AUTO, recvspace, CTLFLAG_RW, &tcb_recvspace, 0, "TNP socket receive buffer");

bool tnp_sockaddr_get(const struct sockaddr *nam, struct sockaddr_tnp *out)
{
	if (nam == nullptr || nam->sa_len < SOCKADDR_TNP_LEN)
		return false;
	const auto *b = reinterpret_cast<const uint8_t *>(nam);
	out->stnp_len = b[0];
	out->stnp_family = b[1];
	memcpy(&out->stnp_port, b + 2, 2);
	memcpy(&out->stnp_addr, b + 4, 4);
	return true;
}

// The block's kind for the search: a broken type stops the system.
static bool tcb_matches(const struct tcb *tp, int proto, const char *who)
{
	struct socket *so = tp->tcb_socket;
	switch (so->so_type) {
	case SOCK_SEQPACKET:
		return proto == TNP_PROTO_RDP;
	case SOCK_DGRAM:
		return proto == TNP_PROTO_UDP;
	case SOCK_RAW:
		return tp->tcb_proto == proto;
	}
	printf(" tcb %p so %p type 0x%x\n", (const void *)tp, (void *)so, (unsigned)so->so_type);
	panic("%s", who);
}

struct tcb *tnp_tcblookup(uint16_t lport, uint32_t raddr, uint16_t rport, int proto, int wildcard)
{
	for (struct tcb *tp = tcblist; tp != nullptr; tp = tp->tcb_next)
		if (tcb_matches(tp, proto, "tnp_tcblookup") && tp->tcb_remote.stnp_addr == raddr &&
		    tp->tcb_remote.stnp_port == rport && tp->tcb_local.stnp_port == lport)
			return tp;
	if (!wildcard)
		return nullptr;
	for (struct tcb *tp = tcblist; tp != nullptr; tp = tp->tcb_next)
		if (tcb_matches(tp, proto, "tnp_tcblookup") && tp->tcb_remote.stnp_addr == 0 &&
		    tp->tcb_remote.stnp_port == 0 && tp->tcb_local.stnp_port == lport)
			return tp;
	return nullptr;
}

uint16_t tnp_alloc_port(int proto)
{
	for (int pass = 0; pass < 2; pass++) {
		for (uint32_t p = tnp_port_ephemeral_last; p < tnp_port_ephemeral_hi; p++) {
			if (tnp_tcblookup(htobe16_k((uint16_t)p), 0, 0, proto, 1) == nullptr) {
				tnp_port_ephemeral_last = (uint16_t)(p + 1);
				return (uint16_t)p;
			}
		}
		tnp_port_ephemeral_last = tnp_port_ephemeral_lo;
	}
	return 0;
}

int tcb_attach(struct socket *so, int proto)
{
	if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
		int error = soreserve(so, tcb_sendspace, tcb_recvspace);
		if (error != 0)
			return error;
	}
	auto *tp = static_cast<struct tcb *>(malloc(sizeof(struct tcb), M_TCB, M_NOWAIT | M_ZERO));
	if (tp == nullptr)
		return ENOBUFS;
	tp->tcb_socket = so;
	switch (so->so_type) {
	case SOCK_SEQPACKET: {
		if (proto != TNP_PROTO_RDP)
			panic("tcb_attach() socket type/proto mismatch");
		auto *rc = static_cast<struct rdp_conn *>(malloc(sizeof(struct rdp_conn), M_RDPCONN, M_NOWAIT | M_ZERO));
		if (rc == nullptr) {
			free(tp, M_TCB);
			return ENOBUFS;
		}
		rc->rc_tcb = tp;
		tp->tcb_conn = rc;
		tp->tcb_proto = TNP_PROTO_RDP;
		break;
	}
	case SOCK_DGRAM:
		tp->tcb_proto = TNP_PROTO_UDP;
		break;
	case SOCK_RAW:
		tp->tcb_proto = (uint8_t)proto;
		break;
	default:
		free(tp, M_TCB);
		return EINVAL;
	}
	tp->tcb_next = tcblist;
	if (tcblist != nullptr)
		tcblist->tcb_prevp = &tp->tcb_next;
	tp->tcb_prevp = &tcblist;
	tcblist = tp;
	so->so_pcb = tp;
	return 0;
}

void tcb_detach(struct tcb *tp)
{
	struct socket *so = tp->tcb_socket;
	so->so_pcb = nullptr;
	*tp->tcb_prevp = tp->tcb_next;
	if (tp->tcb_next != nullptr)
		tp->tcb_next->tcb_prevp = tp->tcb_prevp;
	if (tp->tcb_conn != nullptr)
		rdp_conn_set_state(tp->tcb_conn, RDPS_CLOSED);
	if (tp->tcb_flags & TCB_F_REPLICATION) {
		if (replication_sock == so)
			replication_sock = nullptr;
		else
			log(LOG_DEBUG, "UNREGISTER_REPLICATION_SOCK, out of sync.");
		if (tp->tcb_destructor != nullptr)
			tp->tcb_destructor(tp->tcb_destructor_arg);
	}
	if (so->so_type == SOCK_SEQPACKET) {
		if (tp->tcb_conn == nullptr)
			printf("tcb_detach null ppcb\n");
		else
			free(tp->tcb_conn, M_RDPCONN);
	}
	free(tp, M_TCB);
}

int tcb_register_destructor(struct socket *so, void (*fn)(void *), void *arg)
{
	struct tcb *tp = sotcb(so);
	if (tp == nullptr || (tp->tcb_flags & TCB_F_REPLICATION) == 0)
		return EINVAL;
	tp->tcb_destructor = fn;
	tp->tcb_destructor_arg = arg;
	return 0;
}

bool tnp_addr_is_local(uint32_t addr)
{
	if (addr == tnp_local_addr)
		return true;
	if (addr != tnp_addr_chassis_server)
		return false;
	uint32_t pt = qzv_product_type;
	return pt == 45 || pt == 46 || pt == 111 || tnp_master_re == 0 || tnp_master_re == 1;
}

static void set_local(struct tcb *tp, uint16_t port_host, uint32_t addr)
{
	tp->tcb_local.stnp_len = SOCKADDR_TNP_LEN;
	tp->tcb_local.stnp_family = AF_TNP;
	tp->tcb_local.stnp_port = htobe16_k(port_host);
	tp->tcb_local.stnp_addr = addr;
}

int tcb_bind(struct tcb *tp, const struct sockaddr *nam)
{
	if (nam == nullptr) {
		uint16_t p = tnp_alloc_port(tp->tcb_proto);
		if (p == 0)
			return EADDRNOTAVAIL;
		set_local(tp, p, 0);
		return 0;
	}
	struct sockaddr_tnp sa;
	if (!tnp_sockaddr_get(nam, &sa))
		return EINVAL;
	tp->tcb_local = sa;
	uint32_t a = sa.stnp_addr;
	if (a != tnp_local_addr && a != tnp_addr_chassis_server && a != 0 && a != TNP_BROADCAST) {
		tp->tcb_local.stnp_addr = 0;
		return EADDRNOTAVAIL;
	}
	if (sa.stnp_port == 0) {
		uint16_t p = tnp_alloc_port(tp->tcb_proto);
		if (p == 0)
			return EADDRNOTAVAIL;
		tp->tcb_local.stnp_port = htobe16_k(p);
		return 0;
	}
	if (tp->tcb_socket->so_options & SO_REUSEPORT)
		return 0;
	for (struct tcb *o = tcblist; o != nullptr; o = o->tcb_next) {
		if (o == tp || !tcb_matches(o, tp->tcb_proto, "tnp_tcblookforport"))
			continue;
		if (o->tcb_local.stnp_port == sa.stnp_port ||
		    (tnp_addr_is_local(o->tcb_remote.stnp_addr) && o->tcb_remote.stnp_port == sa.stnp_port))
			return EADDRNOTAVAIL;
	}
	return 0;
}

int tcb_connect(struct tcb *tp, const struct sockaddr *nam, struct thread *)
{
	struct sockaddr_tnp sa;
	if (!tnp_sockaddr_get(nam, &sa))
		return EINVAL;
	if (tp->tcb_socket->so_type != SOCK_RAW && tp->tcb_local.stnp_port == 0) {
		uint16_t p = tnp_alloc_port(tp->tcb_proto);
		if (p == 0)
			return EADDRNOTAVAIL;
		set_local(tp, p, tp->tcb_local.stnp_addr);
	}
	tp->tcb_remote = sa;
	soisconnected(tp->tcb_socket);
	return 0;
}

int tcb_disconnect(struct tcb *tp)
{
	if (tp->tcb_remote.stnp_addr == 0)
		return ENOTCONN;
	tp->tcb_remote.stnp_addr = 0;
	tp->tcb_remote.stnp_port = 0;
	return 0;
}

int tcb_output(struct tcb *tp, struct mbuf *m)
{
	switch (tp->tcb_socket->so_type) {
	case SOCK_DGRAM:
		return tnp_udp_output(m, tp);
	case SOCK_RAW:
		return tnp_output_internal(m, tp->tcb_remote.stnp_addr, 0, tp->tcb_proto, nullptr, tp, 0);
	case SOCK_SEQPACKET:
		m_freem(m);
		return EINVAL;
	}
	panic("tcb_output()");
}

void tnp_sockaddr_put(const struct sockaddr_tnp *part, struct sockaddr *sa)
{
	memset(sa, 0, sizeof(*sa));
	auto *b = reinterpret_cast<uint8_t *>(sa);
	b[0] = SOCKADDR_TNP_LEN;
	b[1] = AF_TNP;
	memcpy(b + 2, &part->stnp_port, 2);
	memcpy(b + 4, &part->stnp_addr, 4);
}

struct sockaddr *tcb_getaddr(const struct sockaddr_tnp *part)
{
	// A whole sockaddr record, so that readers of the generic fields stay inside it.
	auto *sa = static_cast<struct sockaddr *>(malloc(sizeof(struct sockaddr), M_SONAME, M_WAITOK | M_ZERO));
	tnp_sockaddr_put(part, sa);
	return sa;
}
