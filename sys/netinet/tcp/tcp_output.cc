// TCP output: whether a connection has something to send (data, a
// retransmission, SYN or FIN, an ACK, a window update, a probe), one
// segment per pass with its options and checksum, handed to IPv4 output,
// and the retransmit and persist timers armed.
#include "sys/netinet/tcp/tcp_var.h"

#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/media/if_ether.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/tcp6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

const uint8_t tcp_outflags[TCP_NSTATES] = {
	TH_RST | TH_ACK, 0, TH_SYN, TH_SYN | TH_ACK, TH_ACK, TH_ACK, TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_FIN | TH_ACK,
	TH_ACK, TH_ACK,
};
int tcp_ss_fltsz = 1;
int tcp_ss_fltsz_local = 4;
int ss_bump_retrans = 1;
int always_bump_ip_prec_internet_control;
void (*tcp_platform_dependent)(struct tcpcb *tp, struct mbuf *m);

namespace {

template <typename T> T lmin(T a, T b) { return a < b ? a : b; }

// The initial window after idle: larger toward a directly attached peer.
uint32_t idle_window(struct tcpcb *tp)
{
	return tp->t_maxseg * (uint32_t)(tcp_peer_is_local(tp) ? tcp_ss_fltsz_local : tcp_ss_fltsz);
}

// Out of buffers: a timer retries; the caller is told all is well.
int out_of_buffers(struct tcpcb *tp)
{
	if (!tcp_timer_pending(tp, TT_REXMT) && !tcp_timer_pending(tp, TT_PERSIST)) {
		if (tp->snd_nxt == tp->snd_max && !tcp_timer_pending(tp, TT_DELACK)) {
			tcp_timer_arm(tp, TT_DELACK, tp->t_rxtcur);
			return 0;
		}
		tcp_timer_arm(tp, TT_REXMT, tp->t_rxtcur);
		tp->snd_cwnd = tp->t_maxseg;
	}
	return 0;
}

// Internet or network control precedence: IPv4 TOS, IPv6 traffic class.
bool control_precedence(const uint8_t *nh, bool is6)
{
	uint8_t tc = is6 ? (uint8_t)(be32dec(reinterpret_cast<const struct ip6_hdr *>(nh)->ip6_vfc) >> 20)
			 : reinterpret_cast<const struct ip *>(nh)->ip_tos;
	return tc > 191;
}

} // namespace

size_t ipsec_hdrsiz_tcp(struct tcpcb *tp)
{
	struct inpcb *inp = tp != nullptr ? tp->t_inpcb : nullptr;
	// Only a socket with bindings has its packets protected: the others
	// pay nothing here.
	if (inp == nullptr || inp->inp_socket == nullptr || !ipsec_so_has_sainfo(inp->inp_socket))
		return 0;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return 0;
	const bool is6 = tcp_pcb_is6(inp);
	m->m_len = m->m_pkthdr.len = is6 ? 60 : 40;
	m->m_pkthdr.rcvidx = tp->t_ifl_index;
	tcpip_fillheaders(inp, mtod(m, uint8_t *), mtod(m, uint8_t *) + (is6 ? 40 : 20));
	size_t n = is6 ? ipsec6_hdrsiz(m, IPSEC_SADB_DIR_OUT, inp) : ipsec4_hdrsiz(m, IPSEC_SADB_DIR_OUT, inp);
	m_freem(m);
	return n;
}

namespace {

// The last touches before the network layer: a retransmission or marked
// ACK of control precedence goes at high priority; the platform's hooks
// see the packet.
void hand_off_hooks(struct tcpcb *tp, struct mbuf *m, const uint8_t *nh, bool is6, bool pure_ack)
{
	if (((ss_bump_retrans && (pure_ack || (tp->t_flags & TF_REXMT_BUMP))) || always_bump_ip_prec_internet_control) &&
	    control_precedence(nh, is6))
		m->m_flags |= M_CONTROL;
	tp->t_flags &= ~TF_REXMT_BUMP;
	if (wpf != nullptr && wpf->tcp_output != nullptr)
		wpf->tcp_output(tp, m);
	if (tcp_platform_dependent != nullptr)
		tcp_platform_dependent(tp, m);
}

} // namespace

int tcp_output(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	struct socket *so = inp->inp_socket;
	if (so == nullptr)
		return 0;
	bool idle = (tp->t_flags & TF_LASTIDLE) || tp->snd_max == tp->snd_una;
	if (idle && (int)((uint32_t)ticks - tp->t_rcvtime) >= tp->t_rxtcur)
		tp->snd_cwnd = idle_window(tp);
	tp->t_flags &= ~TF_LASTIDLE;
	if (idle && (tp->t_flags & TF_MORETOCOME)) {
		tp->t_flags |= TF_LASTIDLE;
		idle = false;
	}
again:
	if (tp->sack_enable && SEQ_LT(tp->snd_nxt, tp->snd_max))
		tcp_sack_adjust(tp);
	long off = (long)(tp->snd_nxt - tp->snd_una);
	long sendwin = (long)lmin(lmin(tp->snd_wnd, tp->snd_cwnd), tp->snd_bwnd);
	int flags = tcp_outflags[tp->t_state];
	bool sendalot = false;
	// A retransmission from the scoreboard during recovery.
	bool sack_rxmit = false;
	int sack_bytes_rxmt = 0;
	long len = 0;
	struct sackhole *p = nullptr;
	if (tp->sack_enable && (tp->t_flags & TF_FASTRECOVERY) && (p = tcp_sack_output(tp, &sack_bytes_rxmt)) != nullptr) {
		long cwin = (long)lmin(tp->snd_wnd, tp->snd_cwnd) - sack_bytes_rxmt;
		if (cwin < 0)
			cwin = 0;
		if (SEQ_GT(p->end, tp->snd_recover)) {
			if (SEQ_GEQ(p->rxmit, tp->snd_recover))
				p = nullptr;
			else
				len = lmin(cwin, (long)(tp->snd_recover - p->rxmit));
		} else {
			len = lmin(cwin, (long)(p->end - p->rxmit));
		}
		if (p != nullptr) {
			off = (long)(p->rxmit - tp->snd_una);
			if (len > 0) {
				sack_rxmit = true;
				sendalot = true;
				tcpstat.c[TCPS_SACK_REXMITS]++;
				tcpstat.c[TCPS_SACK_REXMIT_BYTES] += (uint32_t)lmin(len, (long)tp->t_maxseg);
			}
		}
	}
	if (tp->t_flags & TF_NEEDFIN)
		flags |= TH_FIN;
	if (tp->t_flags & TF_NEEDSYN)
		flags |= TH_SYN;
	SOCKBUF_LOCK(&so->so_snd);
	long sbcc = (long)so->so_snd.sb_cc;
	if (tp->t_flags & TF_FORCEDATA) {
		if (sendwin == 0) {
			if (off < sbcc)
				flags &= ~TH_FIN;
			sendwin = 1;
		} else {
			tcp_timer_stop(tp, TT_PERSIST);
			tp->t_rxtshift = 0;
		}
	}
	if (!sack_rxmit) {
		if (sack_bytes_rxmt == 0) {
			len = lmin(sbcc, sendwin) - off;
		} else {
			// New data during recovery, once the holes are resent.
			len = lmin(sbcc, (long)tp->snd_wnd) - off;
			if (len > 0) {
				long cwin = (long)tp->snd_cwnd - (long)(tp->snd_nxt - tp->sack_newdata) - sack_bytes_rxmt;
				len = lmin(len, cwin < 0 ? 0 : cwin);
			}
		}
	}
	if ((flags & TH_SYN) && SEQ_GT(tp->snd_nxt, tp->snd_una)) {
		flags &= ~TH_SYN;
		off--;
		len++;
	}
	if ((flags & TH_SYN) && (tp->t_flags & TF_NOOPT)) {
		len = 0;
		flags &= ~TH_FIN;
	}
	if (len <= 0) {
		len = 0;
		if (sendwin == 0 && TCPS_HAVEESTABLISHED(tp->t_state) && off < sbcc) {
			tcp_timer_stop(tp, TT_REXMT);
			tp->t_rxtshift = 0;
			tp->snd_nxt = tp->snd_una;
			if (!tcp_timer_pending(tp, TT_PERSIST))
				tcp_setpersist(tp);
		}
	}
	if (len > (long)tp->t_maxseg) {
		len = (long)tp->t_maxseg;
		sendalot = true;
	}
	if (SEQ_LT((sack_rxmit ? p->rxmit : tp->snd_nxt) + (tcp_seq)len, tp->snd_una + (tcp_seq)sbcc))
		flags &= ~TH_FIN;
	long recwin = tcp_rcv_space(so);

	if (len > 0) {
		if (len == (long)tp->t_maxseg)
			goto send;
		if (!(tp->t_flags & TF_MORETOCOME) && (idle || (tp->t_flags & TF_NODELAY)) && len + off >= sbcc &&
		    !(tp->t_flags & TF_NOPUSH))
			goto send;
		if (tp->t_flags & TF_FORCEDATA)
			goto send;
		if (tp->max_sndwnd > 0 && len >= (long)tp->max_sndwnd / 2)
			goto send;
		if (SEQ_LT(tp->snd_nxt, tp->snd_max))
			goto send;
		if (sack_rxmit)
			goto send;
	}
	if (recwin > 0 && !(tp->t_flags & TF_NEEDSYN)) {
		long adv = lmin(recwin, (long)TCP_MAXWIN << tp->rcv_scale) - (long)(tp->rcv_adv - tp->rcv_nxt);
		if (adv >= 2 * (long)tp->t_maxseg || 2 * adv >= (long)so->so_rcv.sb_hiwat)
			goto send;
	}
	if (tp->t_flags & TF_ACKNOW)
		goto send;
	if ((flags & TH_RST) || ((flags & TH_SYN) && !(tp->t_flags & TF_NEEDSYN)))
		goto send;
	if (SEQ_GT(tp->snd_up, tp->snd_una))
		goto send;
	if ((flags & TH_FIN) && (!(tp->t_flags & TF_SENTFIN) || tp->snd_nxt == tp->snd_una))
		goto send;
	if (tp->sack_enable && SEQ_GT(tp->snd_max, tp->snd_una) && !tcp_timer_pending(tp, TT_REXMT) &&
	    !tcp_timer_pending(tp, TT_PERSIST)) {
		tcp_timer_arm(tp, TT_REXMT, tp->t_rxtcur);
	} else if (sbcc > 0 && !tcp_timer_pending(tp, TT_REXMT) && !tcp_timer_pending(tp, TT_PERSIST)) {
		tp->t_rxtshift = 0;
		tcp_setpersist(tp);
	}
	SOCKBUF_UNLOCK(&so->so_snd);
	return 0;

send: {
	uint8_t opt[TCP_MAXOLEN];
	unsigned optlen = 0;
	if (flags & TH_SYN) {
		tp->snd_nxt = tp->iss;
		if (!(tp->t_flags & TF_NOOPT)) {
			uint16_t mss = (uint16_t)tcp_mssopt(tp);
			if (tp->t_table_mss >= 1 && tp->t_table_mss <= 0xfffe && tp->t_table_mss < mss)
				mss = tp->t_table_mss;
			opt[0] = TCPOPT_MAXSEG;
			opt[1] = TCPOLEN_MAXSEG;
			be16enc(opt + 2, mss);
			optlen = 4;
			if ((tp->t_flags & TF_REQ_SCALE) && (!(flags & TH_ACK) || (tp->t_flags & TF_RCVD_SCALE))) {
				opt[optlen++] = TCPOPT_NOP;
				opt[optlen++] = TCPOPT_WINDOW;
				opt[optlen++] = TCPOLEN_WINDOW;
				opt[optlen++] = tp->request_r_scale;
			}
		}
	}
	if ((tp->t_flags & (TF_REQ_TSTMP | TF_NOOPT)) == TF_REQ_TSTMP && !(flags & TH_RST) &&
	    (!(flags & TH_ACK) || (tp->t_flags & TF_RCVD_TSTMP))) {
		opt[optlen++] = TCPOPT_NOP;
		opt[optlen++] = TCPOPT_NOP;
		opt[optlen++] = TCPOPT_TIMESTAMP;
		opt[optlen++] = TCPOLEN_TIMESTAMP;
		be32enc(opt + optlen, (uint32_t)ticks);
		be32enc(opt + optlen + 4, tp->ts_recent);
		optlen += 8;
	}
	int sigoff = -1;
	struct keychain_elem *elem = nullptr;
	if ((tp->t_flags & (TF_SIGNATURE | TF_AUTH)) && tp->t_sa != nullptr) {
		int n = tcp_sigopt_write(tp->t_sa, opt + optlen, &sigoff, &elem);
		if (n < 0) {
			tcpstat.c[TCPS_NOKEY]++;
			SOCKBUF_UNLOCK(&so->so_snd);
			return EAUTH;
		}
		sigoff += (int)optlen;
		optlen += (unsigned)n;
	}
	if ((flags & TH_SYN) && tp->sack_enable && !(tp->t_flags & TF_NOOPT) &&
	    (!(flags & TH_ACK) || (tp->t_flags & TF_SACK_PERMIT))) {
		opt[optlen++] = TCPOPT_SACK_PERMITTED;
		opt[optlen++] = TCPOLEN_SACK_PERMITTED;
	}
	if (TCPS_HAVEESTABLISHED(tp->t_state) && (tp->t_flags & TF_SACK_PERMIT) && tp->rcv_numsacks > 0 &&
	    optlen + TCPOLEN_SACK <= TCP_MAXOLEN - 2) {
		int n = (int)lmin((TCP_MAXOLEN - 2 - (int)optlen) / TCPOLEN_SACK, tp->rcv_numsacks);
		int pad = (TCP_MAXOLEN - (int)optlen - (8 * n + 2)) % 4;
		while (pad-- > 0)
			opt[optlen++] = TCPOPT_NOP;
		opt[optlen++] = TCPOPT_SACK;
		opt[optlen++] = (uint8_t)(8 * n + 2);
		for (int i = 0; i < n; i++) {
			be32enc(opt + optlen, tp->sackblks[i].start);
			be32enc(opt + optlen + 4, tp->sackblks[i].end);
			optlen += 8;
		}
		tcpstat.c[TCPS_SACK_SEND_BLOCKS]++;
	}
	while (optlen % 4 != 0 && optlen < TCP_MAXOLEN)
		opt[optlen++] = TCPOPT_EOL;
	bool is6 = tcp_pcb_is6(inp);
	// The socket's IPv4 options go behind the IP header of every segment.
	const struct ipoption_rec *ipopts = !is6 ? in_pcb_sendopts(inp, nullptr) : nullptr;
	const int ip4optlen = ipopts != nullptr ? ipopts->ipopt_len : 0;
	int iphlen = tcp_pcb_iphlen(inp) + ip4optlen;
	long ipoptlen = !is6 ? (long)ip4optlen : (long)ip6_optlen(inp);
	ipoptlen += (long)ipsec_hdrsiz_tcp(tp);
	if (len + (long)optlen + ipoptlen > (long)tp->t_maxopd) {
		len = (long)tp->t_maxopd - (long)optlen - ipoptlen;
		if (len < 0)
			len = 0;
		flags &= ~TH_FIN;
		sendalot = true;
	}
	int hdrlen = iphlen + (int)sizeof(struct tcphdr) + (int)optlen;

	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr) {
		SOCKBUF_UNLOCK(&so->so_snd);
		return out_of_buffers(tp);
	}
	// a pure ACK of a connection on the steep back-off: a candidate for
	// the priority bump
	bool pure_ack = false;
	m->m_data += max_linkhdr;
	m->m_len = hdrlen;
	if (len > 0) {
		// From the send buffer's kept place: a walk from its first mbuf
		// a segment grew with the data in flight.
		uint32_t moff;
		struct mbuf *from = sbsndptr(&so->so_snd, (uint32_t)off, &moff);
		if (len <= MHLEN - hdrlen - max_linkhdr) {
			m_copydata(from, (int)moff, (int)len, mtod(m, uint8_t *) + hdrlen);
			m->m_len += (int)len;
		} else {
			m->m_next = m_copym(from, (int)moff, (int)len, M_NOWAIT);
			if (m->m_next == nullptr) {
				SOCKBUF_UNLOCK(&so->so_snd);
				m_freem(m);
				return out_of_buffers(tp);
			}
		}
		if ((tp->t_flags & TF_FORCEDATA) && len == 1) {
			tcpstat.c[TCPS_SNDPROBE]++;
		} else if (sack_rxmit || SEQ_LT(tp->snd_nxt, tp->snd_max)) {
			tcpstat.c[TCPS_SNDREXMITPACK]++;
			tcpstat.c[TCPS_SNDREXMITBYTE] += (uint32_t)len;
		} else {
			tcpstat.c[TCPS_SNDPACK]++;
			tcpstat.c[TCPS_SNDBYTE] += (uint32_t)len;
		}
		if (off + len == sbcc)
			flags |= TH_PUSH;
	} else if (tp->t_flags & TF_ACKNOW) {
		tcpstat.c[TCPS_SNDACKS]++;
		pure_ack = (tp->t_flags & TF_AGGR_BACKOFF) != 0;
	} else if (flags & (TH_SYN | TH_FIN | TH_RST)) {
		tcpstat.c[TCPS_SNDCTRL]++;
		if (flags & TH_RST)
			tcpstat.c[TCPS_RSTSENT]++;
	} else if (SEQ_GT(tp->snd_up, tp->snd_una)) {
		tcpstat.c[TCPS_SNDURG]++;
	} else {
		tcpstat.c[TCPS_SNDWINUP]++;
	}
	SOCKBUF_UNLOCK(&so->so_snd);
	m->m_pkthdr.len = hdrlen + (int)len;
	m->m_pkthdr.rcvidx = 0;

	uint8_t *nh = mtod(m, uint8_t *);
	auto *th = reinterpret_cast<struct tcphdr *>(nh + iphlen);
	tcpip_fillheaders(inp, nh, th);
	if ((flags & TH_FIN) && (tp->t_flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max)
		tp->snd_nxt--;
	if (sack_rxmit) {
		be32enc(&th->th_seq, p->rxmit);
		p->rxmit += (tcp_seq)len;
		tp->sackhint_bytes_rexmit += (int32_t)len;
	} else if (len > 0 || (flags & (TH_SYN | TH_FIN)) || tcp_timer_pending(tp, TT_PERSIST)) {
		be32enc(&th->th_seq, tp->snd_nxt);
	} else {
		be32enc(&th->th_seq, tp->snd_max);
	}
	be32enc(&th->th_ack, tp->rcv_nxt);
	memcpy(th + 1, opt, optlen);
	th_set_off(th, (int)(sizeof(struct tcphdr) + optlen));
	th->th_flags = (uint8_t)flags;

	if (recwin < (long)(so->so_rcv.sb_hiwat / 4) && recwin < (long)tp->t_maxseg)
		recwin = 0;
	if (recwin < (long)(tp->rcv_adv - tp->rcv_nxt))
		recwin = (long)(tp->rcv_adv - tp->rcv_nxt);
	if (recwin > (long)TCP_MAXWIN << tp->rcv_scale)
		recwin = (long)TCP_MAXWIN << tp->rcv_scale;
	if (recwin == 0 && (so->so_rcv.sb_state & SS_CANTRCVMORE) &&
	    (tp->t_state == TCPS_FIN_WAIT_1 || tp->t_state == TCPS_FIN_WAIT_2))
		be16enc(&th->th_win, 1);
	else
		be16enc(&th->th_win, (uint16_t)(recwin >> tp->rcv_scale));
	if (recwin == 0)
		tp->t_flags |= TF_RXWIN0SENT;
	else
		tp->t_flags &= ~TF_RXWIN0SENT;
	if (SEQ_GT(tp->snd_up, tp->snd_nxt)) {
		be16enc(&th->th_urp, (uint16_t)(tp->snd_up - tp->snd_nxt));
		th->th_flags |= TH_URG;
	} else {
		tp->snd_up = tp->snd_una;
	}
	// What the header says, for the debug line of a failed send: the packet
	// is gone by then.
	const tcp_seq th_seq = be32dec(&th->th_seq);
	const uint8_t th_flags = th->th_flags;
	int tcplen = (int)sizeof(struct tcphdr) + (int)optlen + (int)len;
	if (is6)
		be16enc(reinterpret_cast<struct ip6_hdr *>(nh)->ip6_plen, (uint16_t)tcplen);
	if (sigoff >= 0 && tcp_compute_digest(m, nh, th, (uint16_t)tcplen, (uint16_t)hdrlen,
			       nh + iphlen + sizeof(struct tcphdr) + sigoff, tp->t_sa, elem) != 0) {
		// No segment leaves with a wrong digest.
		m_freem(m);
		if (sack_rxmit) {
			p->rxmit -= (tcp_seq)len;
			tp->sackhint_bytes_rexmit -= (int32_t)len;
		}
		return out_of_buffers(tp);
	}
	if (!is6) {
		auto *ip4 = reinterpret_cast<struct ip *>(nh);
		be16enc(&th->th_sum, in_pseudo_cksum(m, iphlen, tcplen, ip4->ip_src, ip4->ip_dst, IPPROTO_TCP));
	}

	// Sequence space and timers.
	tcp_seq startseq = tp->snd_nxt;
	if ((tp->t_flags & TF_FORCEDATA) && tcp_timer_pending(tp, TT_PERSIST)) {
		long xlen = len;
		if (flags & TH_SYN)
			xlen++;
		if (flags & TH_FIN) {
			xlen++;
			tp->t_flags |= TF_SENTFIN;
		}
		if (SEQ_GT(tp->snd_nxt + (tcp_seq)xlen, tp->snd_max))
			tp->snd_max = tp->snd_nxt + (tcp_seq)xlen;
	} else {
		if (flags & TH_SYN)
			tp->snd_nxt++;
		if (flags & TH_FIN) {
			tp->snd_nxt++;
			tp->t_flags |= TF_SENTFIN;
		}
		if (!sack_rxmit)
			tp->snd_nxt += (tcp_seq)len;
		if (!sack_rxmit && SEQ_GT(tp->snd_nxt, tp->snd_max)) {
			tp->snd_max = tp->snd_nxt;
			if (tp->t_rtttime == 0) {
				tp->t_rtttime = ticks != 0 ? ticks : 1;
				tp->t_rtseq = startseq;
				tcpstat.c[TCPS_SEGSTIMED]++;
			}
		}
		if (!tcp_timer_pending(tp, TT_REXMT) &&
		    ((sack_rxmit && tp->snd_nxt != tp->snd_max) || tp->snd_nxt != tp->snd_una)) {
			if (tcp_timer_pending(tp, TT_PERSIST)) {
				tcp_timer_stop(tp, TT_PERSIST);
				tp->t_rxtshift = 0;
			}
			tcp_timer_arm(tp, TT_REXMT, tp->t_rxtcur);
		}
	}

	// Network header and hand-off.
	tcp_seq sent_ack = tp->rcv_nxt;
	int error;
	const uint32_t out_ifl = tp->t_ifl_pin && tp->t_ifl_index && !(tp->t_flags & TF_IFL_LEARN) ? tp->t_ifl_index
											    : inp->inp_ifl_idx;
	// The unit a pinned connection leaves by: IPv6 output's scoped look-ups
	// and the hop limit take it.
	m->m_pkthdr.rcvidx = null_ifl_idx;
	m->m_pkthdr.fwdidx = out_ifl;
	// A socket with SA bindings names itself to IP output; without the
	// name the segment would leave outside its SA.
	if (!ipsec_set_so_in_mbuf(m, so)) {
		m_freem(m);
		error = ENOMEM;
	} else if (is6) {
		hand_off_hooks(tp, m, nh, true, pure_ack);
		struct rtb *rtb = in_rtb_lookup(AF_INET6_FAMILY, inp, out_ifl, 0, 0);
		error = tcp6_send(m, inp, tcplen, rtb, (int)(so->so_options & SO_DONTROUTE));
	} else {
		struct ip *ip = reinterpret_cast<struct ip *>(nh);
		// After the sums: they cover the final destination, not a first
		// hop the options send the segment through.
		const bool first_hop = ipopts != nullptr && in_pcb_putopts(m, ipopts);
		be16enc(&ip->ip_len, (uint16_t)m->m_pkthdr.len);
		ip->ip_tos = inp->inp_ip_tos;
		// an IPv6 socket's IPv4 packets take its hop limit
		ip->ip_ttl = (inp->inp_vflag & INP_IPV6PROTO) ? (uint8_t)in6_selecthlim(inp, out_ifl) : inp->inp_ip_ttl;
		const struct rt_metrics_t *rm = rt_metrics(inp->inp_rt);
		const bool df = (tp->t_flags & TF_PMTUD) && ipopts == nullptr && inp->inp_rt != nullptr &&
		    !(rm != nullptr && (rm->rmx_locks & RTV_MTU));
		be16enc(&ip->ip_off, df ? IP_DF : 0);
		hand_off_hooks(tp, m, nh, false, pure_ack);
		struct rtb *rtb = in_rtb_lookup(AF_INET, inp, inp->inp_ifl_idx, 0, 0);
		// The connection's cached route spares IP output a look-up a segment;
		// not for a first hop or a do-not-route socket, whose route is not it.
		struct rtentry *rt = first_hop || (so->so_options & SO_DONTROUTE) ? nullptr : inp->inp_rt;
		error = ip_output(m, rtb, rt, (int)(so->so_options & SO_DONTROUTE), inp);
	}
	if (error == 0) {
		tcpstat.c[TCPS_SNDTOTAL]++;
		if (SEQ_GEQ(tp->last_ack_sent, tp->err_last_ack_sent)) {
			tp->err_last_ack_sent = 0;
			tp->is_ack_send_failed = 0;
		}
		if (recwin > 0 && SEQ_GT(tp->rcv_nxt + (tcp_seq)recwin, tp->rcv_adv))
			tp->rcv_adv = tp->rcv_nxt + (tcp_seq)recwin;
		tp->last_ack_sent = sent_ack;
		tp->t_flags &= ~(TF_ACKNOW | TF_DELACK);
		// Neither pending nor active, a stop changes nothing: a data
		// segment a pass would otherwise take the callout lock for it.
		if (callout_active(&tp->t_callouts[TT_DELACK]) || callout_pending(&tp->t_callouts[TT_DELACK]))
			tcp_timer_stop(tp, TT_DELACK);
		if (sendalot)
			goto again;
		return 0;
	}
	if (!((tp->t_flags & TF_FORCEDATA) && tcp_timer_pending(tp, TT_PERSIST)) && !(flags & TH_SYN)) {
		if (sack_rxmit) {
			p->rxmit -= (tcp_seq)len;
			tp->sackhint_bytes_rexmit -= (int32_t)len;
		} else {
			tp->snd_nxt -= (tcp_seq)len;
		}
	}
	if (tp->last_ack_sent != tp->rcv_nxt) {
		tp->is_ack_send_failed = 1;
		tp->err_last_ack_sent = tp->last_ack_sent;
	}
	if (tcp_rst_dbg) {
		char l[48], f[48];
		tcp_pcb_addr_text(inp, true, l, sizeof(l));
		tcp_pcb_addr_text(inp, false, f, sizeof(f));
		log(LOG_ERR,
		    "TCP_RST_DBG: OUTPUT: sport: %d dport: %d th_seq: %u th_ack: %u th_flags: 0x%x last_ack_sent: %u "
		    "err_last_ack_sent: %u is_ack_send_failed: %d snd_una: %u rcv_nxt: %u local: %s:%d remote: %s:%d "
		    "error: %d\n",
		    be16toh_k(inp->inp_lport), be16toh_k(inp->inp_fport), th_seq, sent_ack, th_flags, tp->last_ack_sent,
		    tp->err_last_ack_sent, tp->is_ack_send_failed, tp->snd_una, tp->rcv_nxt, l, be16toh_k(inp->inp_lport), f,
		    be16toh_k(inp->inp_fport), error);
	}
	switch (error) {
	case ENOBUFS:
		return out_of_buffers(tp);
	case EMSGSIZE:
		(void)tcp_mtudisc(inp, 0);
		return 0;
	case ENETDOWN:
	case EHOSTUNREACH:
		if (TCPS_HAVERCVDSYN(tp->t_state)) {
			tp->t_softerror = error;
			return 0;
		}
		return error;
	case ECANCELED:
		if (TCPS_HAVERCVDSYN(tp->t_state)) {
			tcpstat.c[TCPS_SNDCANCELED]++;
			return 0;
		}
		return error;
	default:
		return error;
	}
}
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, slowstart_flightsize, CTLFLAG_RW, &tcp_ss_fltsz, 0,
    "Slow start flight size");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, local_slowstart_flightsize, CTLFLAG_RW, &tcp_ss_fltsz_local, 0,
    "Slow start flight size for local networks");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, bump_retrans, CTLFLAG_RW, &ss_bump_retrans, 0,
    "Bump priority of high ToS traffic on retransmit");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, always_bump_ip_prec_internet_control, CTLFLAG_RW,
    &always_bump_ip_prec_internet_control, 0,
    "Always bump priority of traffic with IP Precedence set to internet control");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, tcp_rst_dbg, CTLFLAG_RW, &tcp_rst_dbg, 0, "Log RST decisions");
