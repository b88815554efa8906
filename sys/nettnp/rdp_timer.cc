// RDP timers: retransmission and SYN retries in the fast protocol timer,
// keep-alive probes and expiry in two tick timers and the slow protocol
// timer. All of them run under Giant, as the rest of the network stack.
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/nettnp/rdp.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/shutdown.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

namespace {

struct callout rdp_fast_callout;    // every 100 ticks
struct callout rdp_slow_callout;    // every 500 ticks
constexpr int RDP_HPRI_FAST_TICKS = 100;
constexpr int RDP_HPRI_TICKS = 500;

// Last retransmission-error report, seconds and microseconds.
bool rexmt_reported;
struct timeval rexmt_report_time;

bool quiet_reboot() { return rebooting && !bootverbose; }

bool takes_part(const struct rdp_conn *rc)
{
	return rc->rdp_conn_state == RDPS_OPEN && (rc->rc_peer_opts & RDP_OPT_PEER_KEEPALIVE) != 0 &&
	    (rc->rc_tcb->tcb_socket->so_options & SO_KEEPALIVE) != 0;
}

void keepalive_expired(struct rdp_conn *rc)
{
	struct tcb *tp = rc->rc_tcb;
	struct socket *so = tp->tcb_socket;
	so->so_error = EHOSTDOWN;
	rdp_conn_set_state(rc, RDPS_CLOSE_WAIT);
	soisdisconnected(so);
	log(LOG_ERR, "rdp keepalive expired, connection dropped - src 0x%08x:%d dest 0x%08x:%d\n",
	    tp->tcb_local.stnp_addr, (int)be16toh_k(tp->tcb_local.stnp_port), tp->tcb_remote.stnp_addr,
	    (int)be16toh_k(tp->tcb_remote.stnp_port));
}

void probe(struct rdp_conn *rc) { rdp_send_keepalive(rc, nullptr, rc->snd_nxt, rc->rcv_cur); }

// The texts of the errors TNP output gives.
const char *error_text(int error)
{
	switch (error) {
	case ENOBUFS:
		return "No buffer space available";
	case EHOSTUNREACH:
		return "No route to host";
	case ENETDOWN:
		return "Network is down";
	case EPROTONOSUPPORT:
		return "Protocol not supported";
	}
	return "Unknown error";
}

void report_rexmt_error(struct tcb *tp, int error)
{
	struct timeval now;
	getmicrotime(&now);
	bool due = !rexmt_reported || now.tv_sec - rexmt_report_time.tv_sec >= 2;
	if (!due)
		return;
	rexmt_reported = true;
	rexmt_report_time = now;
	if (quiet_reboot())
		return;
	log(LOG_ERR, "rdp retransmit error: %s (%d) src 0x%08x:%d dest 0x%08x:%d\n", error_text(error), error,
	    tp->tcb_local.stnp_addr, (int)be16toh_k(tp->tcb_local.stnp_port), tp->tcb_remote.stnp_addr,
	    (int)be16toh_k(tp->tcb_remote.stnp_port));
}

// Frees the control block of a dead connection; one that was spawned on a
// listener's queue and never accepted goes with its socket, else it would
// keep its place there and be handed to accept dead.
void free_dead(struct tcb *tp)
{
	struct socket *so = tp->tcb_socket;
	tcb_detach(tp);
	sodrop_unaccepted(so);
}

void syn_expired(struct tcb *tp)
{
	struct rdp_conn *rc = tp->tcb_conn;
	if (rc->rc_rexmt_count <= RDP_SYN_RETRIES) {
		rc->rc_rexmt_count++;
		if (rc->rdp_conn_state == RDPS_SYN_RCVD)
			rdp_send_syn(rc, nullptr, rc->snd_iss, rc->rcv_cur, RDP_ACK, rc->rcv_max, rc->rc_own_mss);
		else
			rdp_send_syn(rc, nullptr, rc->snd_iss, 0, 0, rc->rcv_max, rc->rc_own_mss);
		return;
	}
	struct socket *so = tp->tcb_socket;
	so->so_error = ECONNREFUSED;
	rdp_conn_set_state(rc, RDPS_CLOSED);
	soisdisconnected(so);
	free_dead(tp);
}

} // namespace

void rdp_fasttimo(void)
{
	struct tcb *next;
	for (struct tcb *tp = tcblist; tp != nullptr; tp = next) {
		next = tp->tcb_next;
		struct rdp_conn *rc = tp->tcb_conn;
		if (tp->tcb_proto != TNP_PROTO_RDP || rc == nullptr || rc->rc_rexmt_timer == 0)
			continue;
		if (rc->rc_rexmt_timer > 1) {
			rc->rc_rexmt_timer--;
			continue;
		}
		switch (rc->rdp_conn_state) {
		case RDPS_SYN_SENT:
		case RDPS_SYN_RCVD:
			syn_expired(tp);
			break;
		case RDPS_OPEN: {
			if (rc->snd_una != rc->rc_last_una) {
				rc->rc_last_una = rc->snd_una;
				rc->rc_rexmt_count = 0;
			}
			int error = rdp_retransmit(tp);
			if (error != 0)
				report_rexmt_error(tp, error);
			break;
		}
		case RDPS_CLOSE_WAIT:
			free_dead(tp);
			break;
		default:
			break;
		}
	}
}

void rdp_slowtimo(void)
{
	for (struct tcb *tp = tcblist; tp != nullptr; tp = tp->tcb_next) {
		struct rdp_conn *rc = tp->tcb_conn;
		if (tp->tcb_proto == TNP_PROTO_RDP && rc != nullptr && takes_part(rc) && rc->rc_idle > rc->rc_ka_timeout &&
		    tnp_debug_mode == 0)
			keepalive_expired(rc);
	}
}

void rdp_hpri_fast_timo(void *)
{
	struct rdp_conn *next;
	for (struct rdp_conn *rc = rdp_fastlist; rc != nullptr; rc = next) {
		next = rc->rc_fnext;
		if (!takes_part(rc))
			continue;
		rc->rc_idle++;
		if (rc->rc_idle >= rc->rc_ka_interval)
			probe(rc);
		if (rc->rc_idle > rc->rc_ka_timeout && tnp_debug_mode == 0)
			keepalive_expired(rc);
	}
	callout_reset(&rdp_fast_callout, RDP_HPRI_FAST_TICKS, rdp_hpri_fast_timo, nullptr);
}

void rdp_hpri_timo(void *)
{
	for (struct tcb *tp = tcblist; tp != nullptr; tp = tp->tcb_next) {
		struct rdp_conn *rc = tp->tcb_conn;
		if (tp->tcb_proto != TNP_PROTO_RDP || rc == nullptr || !takes_part(rc) || rc->rc_ka_interval < 10)
			continue;
		rc->rc_idle = (uint16_t)(rc->rc_idle + 5);
		if (rc->rc_idle >= rc->rc_ka_interval)
			probe(rc);
	}
	callout_reset(&rdp_slow_callout, RDP_HPRI_TICKS, rdp_hpri_timo, nullptr);
}

void rdp_init(void)
{
	callout_init(&rdp_fast_callout, 0);
	callout_init(&rdp_slow_callout, 0);
	callout_reset(&rdp_fast_callout, RDP_HPRI_FAST_TICKS, rdp_hpri_fast_timo, nullptr);
	callout_reset(&rdp_slow_callout, RDP_HPRI_TICKS, rdp_hpri_timo, nullptr);
	tnp_upper.rdp_input = tnp_rdp_input;
}
