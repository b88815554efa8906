// RDP connection records: state changes and their side effects, the fast
// keep-alive list, and the small helpers other subsystems call.
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/sys/param.h"
#include "sys/nettnp/rdp.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

uint64_t rdpstat[RDPS_COUNT];
struct rdp_conn *rdp_fastlist;
struct socket *replication_sock;

void rdp_fastlist_insert(struct rdp_conn *rc)
{
	if (rc->rc_fprevp != nullptr)
		return;
	rc->rc_fnext = rdp_fastlist;
	if (rdp_fastlist != nullptr)
		rdp_fastlist->rc_fprevp = &rc->rc_fnext;
	rc->rc_fprevp = &rdp_fastlist;
	rdp_fastlist = rc;
}

void rdp_fastlist_remove(struct rdp_conn *rc)
{
	if (rc->rc_fprevp == nullptr)
		return;
	*rc->rc_fprevp = rc->rc_fnext;
	if (rc->rc_fnext != nullptr)
		rc->rc_fnext->rc_fprevp = rc->rc_fprevp;
	rc->rc_fnext = nullptr;
	rc->rc_fprevp = nullptr;
}

void rdp_conn_init(struct rdp_conn *rc, struct tcb *tp)
{
	rc->rdp_conn_state = RDPS_CLOSED;
	rc->rc_lport = tp->tcb_local.stnp_port;
	rc->rc_rport = tp->tcb_remote.stnp_port;
}

uint32_t rdp_new_iss(void)
{
	struct timeval tv;
	getmicrotime(&tv);
	return (uint32_t)tv.tv_usec;
}

static int set_buffer(struct socket *so, int name, uint32_t size)
{
	int v = (int)size;
	return so_setsockopt(so, SOL_SOCKET, name, &v, sizeof(v));
}

void rdp_conn_set_state(struct rdp_conn *rc, uint8_t state)
{
	switch (state) {
	case RDPS_OPEN: {
		if (rc->rc_ka_interval <= 9)
			rdp_fastlist_insert(rc);
		struct socket *so = rc->rc_tcb != nullptr ? rc->rc_tcb->tcb_socket : nullptr;
		if (so != nullptr && rc->snd_max > RDP_DEFAULT_WINDOW &&
		    set_buffer(so, SO_SNDBUF, (uint32_t)(rc->snd_max / 16) * 65536) != 0)
			log(LOG_ERR, "rdp_conn_set_state():err changing sndbuf size\n");
		if (so != nullptr && rc->rcv_max > RDP_DEFAULT_WINDOW &&
		    set_buffer(so, SO_RCVBUF, (uint32_t)(rc->rcv_max / 16) * 65536) != 0)
			log(LOG_ERR, "rdp_conn_set_state():err changing rcvbuf size\n");
		break;
	}
	case RDPS_CLOSE_WAIT:
		rc->rc_rexmt_timer = RDP_CLOSE_WAIT_RUNS;
		if (rc->rc_ka_interval <= 9)
			rdp_fastlist_remove(rc);
		break;
	case RDPS_CLOSED:
		rdp_fastlist_remove(rc);
		break;
	}
	rc->rdp_conn_state = state;
}

void rdp_conn_destroy(struct rdp_conn *rc)
{
	rc->rdp_conn_state = RDPS_CLOSE_WAIT;
	rc->rc_rexmt_timer = RDP_CLOSE_WAIT_RUNS;
	if (rc->rc_tcb != nullptr)
		soisdisconnected(rc->rc_tcb->tcb_socket);
}

void rdp_conn_clear_remote(struct rdp_conn *rc)
{
	rc->rc_rport = 0;
	rc->rc_peer_opts = 0;
	if (rc->rc_tcb != nullptr) {
		rc->rc_tcb->tcb_remote.stnp_addr = 0;
		rc->rc_tcb->tcb_remote.stnp_port = 0;
	}
}

static const char *const rdp_state_names[] = { "Unknown", "Closed", "Listen", "Syn-Sent", "Syn-Rcvd", "Open",
	"Close-Wait" };

int rdp_conn_sprintf_state(const struct rdp_conn *rc, char *buf)
{
	if (rc == nullptr)
		return 0;
	uint8_t s = rc->rdp_conn_state;
	strcpy(buf, s < nitems(rdp_state_names) ? rdp_state_names[s] : "Unknown");
	return 1;
}

int rdp_sb_winfull(struct socket *so)
{
	if (so == nullptr || sotcb(so) == nullptr || sotcb(so)->tcb_conn == nullptr)
		return -1;
	uint32_t records = 0;
	for (struct mbuf *m = so->so_snd.sb_mb; m != nullptr; m = m->m_nextpkt)
		records++;
	uint16_t max = sotcb(so)->tcb_conn->snd_max;
	return records >= (max <= 1 ? 1u : max) ? 1 : 0;
}

void rdp_print(const uint8_t *h, const char *label)
{
	printf("\n%s: port %d -> port %d \n", label, (int)be16dec(h + RDP_OFF_SPORT), (int)be16dec(h + RDP_OFF_DPORT));
	printf("%s: seq %d, ack %d\n", label, (int)be32dec(h + RDP_OFF_SEQ), (int)be32dec(h + RDP_OFF_ACK));
	printf("%s: length %d, flags ", label, (int)be16dec(h + RDP_OFF_DLEN));
	uint8_t f = h[RDP_OFF_FLAGS];
	if (f & RDP_SYN)
		printf("SYN ");
	if (f & RDP_ACK)
		printf("ACK ");
	if (f & RDP_EACK)
		printf("EACK ");
	if (f & RDP_RST)
		printf("RST ");
	if (f & RDP_NUL)
		printf("NULL ");
	printf("\n");
}
