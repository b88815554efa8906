// TCP's connection list: each connection's PCB image, its control block's
// image and its socket's summary, for netstat-like readers.
//
// Locks: tcbinfo read-locked while the list is snapshot, each PCB locked
// while its record is made; the records leave with no lock held.
#include "sys/netinet/tcp/tcp_var.h"

#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"

namespace {

// Hands readers the TCP connections in stages: tcp_pcblist_export notes the count and generation
// under the list lock, gathers references to the connections the caller may see, then fills and
// copies out one record at a time. record builds each from the PCB, from tcp_pcb_image when there
// is a control block, and from the socket. Kernel pointers leave as their low 32 bits, so they can
// tell objects apart but can't be followed. One generation record precedes the list and another
// follows a successful run, which lets a reader notice that the list moved meanwhile.
uint32_t a32(const void *p) { return (uint32_t)(uintptr_t)p; }

// Walks to the end because the control block's own tail field holds the address of a next pointer,
// not of a hole. An empty list gives 0.
uint32_t last_hole(const struct tcpcb *tp)
{
	const struct sackhole *h = tp->snd_holes;
	while (h != nullptr && h->next != nullptr)
		h = h->next;
	return a32(h);
}

// Whether the asking thread may see the connection: a TIME_WAIT one by the
// credential its record kept (none kept: visible), any other by its socket.
bool visible(struct sysctl_req *req, struct inpcb *inp)
{
	if (req->td == nullptr || req->td->td_ucred == nullptr)
		return true;
	if (inp->inp_vflag & INP_TIMEWAIT) {
		// In TIME_WAIT inp_ppcb points at a tcptw, so reading it as a tcpcb would misinterpret
		// memory; record makes the same distinction.
		auto *tw = static_cast<struct tcptw *>(inp->inp_ppcb);
		return tw == nullptr || tw->tw_cred == nullptr || cr_cansee(req->td->td_ucred, tw->tw_cred) == 0;
	}
	return inp->inp_socket == nullptr || cr_canseesocket(req->td->td_ucred, inp->inp_socket) == 0;
}

void record(struct inpcb *inp, struct xtcpcb *xt)
{
	// The export loop reuses one buffer, so clearing it keeps the previous connection's bytes out
	// of fields this one leaves unset.
	memset(xt, 0, sizeof(*xt));
	xt->xt_len = XTCPCB_LEN;
	in_pcb_image(inp, &xt->xt_inp);
	if (inp->inp_vflag & INP_TIMEWAIT)
		xt->xt_tp.state = TCPS_TIME_WAIT;
	else if (const struct tcpcb *tp = intotcpcb(inp))
		tcp_pcb_image(tp, &xt->xt_tp);
	// Without a socket the summary stays zero apart from its protocol word.
	if (inp->inp_socket != nullptr) {
		struct xsocket xso;
		sotoxsocket(inp->inp_socket, &xso);
		memcpy(xt->xt_socket, xso.xso_bytes, sizeof(xt->xt_socket));
	} else
		le32enc(xt->xt_socket + XSO_PROTOCOL_OFF, IPPROTO_TCP);
}

} // namespace

void tcp_pcb_image(const struct tcpcb *tp, struct tcpcb_image *x)
{
	memset(x, 0, sizeof(*x));
	x->reassq = a32(tp->t_reassq);
	x->reassq_bytes = tp->t_reassq_bytes;
	x->reassq_len = tp->t_reassq_len;
	x->dupacks = tp->t_dupacks;
	x->timer_rexmt = a32(tp->t_timer_rexmt);
	x->timer_persist = a32(tp->t_timer_persist);
	x->timer_keep = a32(tp->t_timer_keep);
	x->timer_2msl = a32(tp->t_timer_2msl);
	x->timer_delack = a32(tp->t_timer_delack);
	x->inpcb = a32(tp->t_inpcb);
	x->state = tp->t_state;
	x->flags = tp->t_flags;
	x->snd_una = tp->snd_una;
	x->snd_max = tp->snd_max;
	x->snd_nxt = tp->snd_nxt;
	x->snd_up = tp->snd_up;
	x->snd_wl1 = tp->snd_wl1;
	x->snd_wl2 = tp->snd_wl2;
	x->iss = tp->iss;
	x->irs = tp->irs;
	x->rcv_nxt = tp->rcv_nxt;
	x->rcv_adv = tp->rcv_adv;
	x->rcv_wnd = tp->rcv_wnd;
	x->rcv_up = tp->rcv_up;
	x->snd_wnd = tp->snd_wnd;
	x->snd_cwnd = tp->snd_cwnd;
	x->snd_bwnd = tp->snd_bwnd;
	x->snd_ssthresh = tp->snd_ssthresh;
	x->snd_bandwidth = tp->snd_bandwidth;
	x->snd_recover = tp->snd_recover;
	x->maxopd = tp->t_maxopd;
	x->maxseg_limit = tp->t_maxseg_limit;
	x->peer_mss = tp->t_peer_mss;
	x->rcvtime = tp->t_rcvtime;
	x->starttime = tp->t_starttime;
	x->rtttime = tp->t_rtttime;
	x->rtseq = tp->t_rtseq;
	x->bw_rtttime = tp->t_bw_rtttime;
	x->bw_rtseq = tp->t_bw_rtseq;
	x->rxtcur = tp->t_rxtcur;
	x->maxseg = tp->t_maxseg;
	x->srtt = tp->t_srtt;
	x->rttvar = tp->t_rttvar;
	x->rxtshift = tp->t_rxtshift;
	x->zerowinad = tp->t_zerowinad;
	x->ka_probes = tp->t_ka_probes;
	x->zwin_probes = tp->t_zwin_probes;
	x->rttmin = tp->t_rttmin;
	x->rttbest = tp->t_rttbest;
	x->rttupdated = tp->t_rttupdated;
	x->max_sndwnd = tp->max_sndwnd;
	x->softerror = tp->t_softerror;
	x->oobflags = tp->t_oobflags;
	x->iobc = tp->t_iobc;
	x->snd_scale = tp->snd_scale;
	x->rcv_scale = tp->rcv_scale;
	x->request_r_scale = tp->request_r_scale;
	x->requested_s_scale = tp->requested_s_scale;
	x->ts_recent = tp->ts_recent;
	x->ts_recent_age = tp->ts_recent_age;
	x->last_ack_sent = tp->last_ack_sent;
	x->err_last_ack_sent = tp->err_last_ack_sent;
	x->is_ack_send_failed = tp->is_ack_send_failed;
	x->snd_cwnd_prev = tp->snd_cwnd_prev;
	x->snd_ssthresh_prev = tp->snd_ssthresh_prev;
	x->snd_recover_prev = tp->snd_recover_prev;
	x->badrxtwin = tp->t_badrxtwin;
	x->snd_limited = tp->snd_limited;
	x->sack_enable = tp->sack_enable;
	x->snd_numholes = tp->snd_numholes;
	x->snd_holes[0] = a32(tp->snd_holes);
	x->snd_holes[1] = last_hole(tp);
	x->snd_fack = tp->snd_fack;
	x->rcv_numsacks = tp->rcv_numsacks;
	// Block i takes slots 2i and 2i+1, so block 2 lands in slots 4 and 5.
	for (int i = 0; i < TCP_MAX_SACK; i++) {
		x->sackblks[2 * i] = tp->sackblks[i].start;
		x->sackblks[2 * i + 1] = tp->sackblks[i].end;
	}
	x->sack_newdata = tp->sack_newdata;
	x->sackhint_nexthole = a32(tp->sackhint_nexthole);
	x->sackhint_bytes_rexmit = tp->sackhint_bytes_rexmit;
	x->rttlow = tp->t_rttlow;
	x->keepidle = tp->t_keepidle;
	x->keepintvl = tp->t_keepintvl;
	x->keepcnt = tp->t_keepcnt;
	x->maxidle = tp->t_maxidle;
	x->sa = a32(tp->t_sa);
	x->ifl_index = tp->t_ifl_index;
	x->ifl_pin = tp->t_ifl_pin;
	x->table_mss = tp->t_table_mss;
	x->synq[0] = a32(tp->t_synq);
	x->synq[1] = a32(tp->t_synq_last);
}

int tcp_pcblist_export(struct sysctl_req *req)
{
	// A size probe: the answer allows an eighth more connections than now, so 80 connections ask
	// for room for 90 records plus the two generation records.
	if (req->oldptr == nullptr) {
		uint32_t n = tcbinfo.ipi_count;
		req->oldidx = (size_t)(n + n / 8) * XTCPCB_LEN + 2 * XINPGEN_LEN;
		return 0;
	}
	if (req->newptr != nullptr)
		return EPERM;
	INP_INFO_RLOCK(&tcbinfo);
	uint64_t gencnt = tcbinfo.ipi_gencnt;
	uint32_t n = tcbinfo.ipi_count;
	INP_INFO_RUNLOCK(&tcbinfo);
	// The list lock is released first because wiring the reader's buffer can sleep.
	if (int error = sysctl_wire_old_buffer(req, (size_t)n * XTCPCB_LEN + 2 * XINPGEN_LEN))
		return error;
	struct xinpgen xig = { XINPGEN_LEN, n, gencnt, so_gencnt };
	if (int error = SYSCTL_OUT(req, &xig, sizeof(xig)))
		return error;
	// The extra slot keeps the size above zero when there are no connections.
	auto **list = static_cast<struct inpcb **>(malloc(sizeof(struct inpcb *) * (n + 1), M_TEMP, M_NOWAIT));
	if (list == nullptr)
		return ENOMEM;
	uint32_t i = 0;
	INP_INFO_RLOCK(&tcbinfo);
	struct inpcb *inp;
	LIST_FOREACH(inp, tcbinfo.ipi_listhead, inp_list) {
		// The list may have grown since n was read, and the array was sized from n.
		if (i >= n)
			break;
		INP_RLOCK(inp);
		// A PCB with a generation past the snapshot is left out. The reference taken here keeps
		// the others in memory once both locks are dropped.
		if (inp->inp_gencnt <= gencnt && visible(req, inp)) {
			in_pcbref(inp);
			list[i++] = inp;
		}
		INP_RUNLOCK(inp);
	}
	INP_INFO_RUNLOCK(&tcbinfo);
	int error = 0;
	auto *xt = static_cast<struct xtcpcb *>(malloc(sizeof(struct xtcpcb), M_TEMP, M_WAITOK));
	for (uint32_t k = 0; k < i; k++) {
		inp = list[k];
		INP_WLOCK(inp);
		// True means that was the last reference: the PCB and its lock are gone, so it must not be
		// unlocked.
		if (in_pcbrele(inp))
			continue;
		// Checked again, as the PCB was unlocked between the two passes and its generation may
		// have moved.
		bool fresh = inp->inp_gencnt <= gencnt;
		if (fresh)
			record(inp, xt);
		INP_WUNLOCK(inp);
		// After a failed copy the loop still runs on, so that the remaining references are
		// dropped.
		if (fresh && error == 0)
			error = SYSCTL_OUT(req, xt, sizeof(*xt));
	}
	free(xt, M_TEMP);
	free(list, M_TEMP);
	if (error == 0) {
		INP_INFO_RLOCK(&tcbinfo);
		xig = { XINPGEN_LEN, tcbinfo.ipi_count, tcbinfo.ipi_gencnt, so_gencnt };
		INP_INFO_RUNLOCK(&tcbinfo);
		error = SYSCTL_OUT(req, &xig, sizeof(xig));
	}
	return error;
}
