// TCP input: the checks of a received segment, the lookup of its
// connection in the segment's routing table, new connections on listening
// sockets, and the state machine with acknowledgements, round-trip
// timing, fast retransmit, data and FIN delivery; with the option parser,
// the round-trip estimator, the MSS set-up, the persist timer and the
// out-of-order queue.
#include "sys/netinet/tcp/tcp_var.h"

#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/tcp6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Takes a TCP segment from the IP layer, validates it, finds its connection and runs it through
// the state machine. tcp_input first makes the headers contiguous and turns them to host order,
// then looks up the block, which comes back write-locked. Listeners go through the SYN cache,
// plain in-order traffic takes a short path, and the rest passes window trimming, reset and SYN
// checks, ACK processing, and data and FIN delivery. The table lock comes before a block's lock,
// and a segment that has to take it late may be looked up again. The helpers share the tcpcb and
// expect its block to be locked.
int tcp_log_in_vain;
int tcp_blackhole;
int tcp_drop_synfin;
int tcp_delack_enabled = 1;
int tcp_do_rfc1323_paws = 1;
int tcp_do_rfc3042 = 1;
int tcp_do_rfc3390 = 1;
int tcp_do_newreno;
int tcp_do_sack = 1;
int tcp_insecure_rst;
int tcp_rst_fin_ack;
int tcp_rst_syn_ack = 1;
int tcp_ddos_attack_prevent = 1;
int tcp_ddos_attack_tolerance = 5;
int tcp_rst_dbg;

namespace {

// 24 days in seconds. At 1000 ticks a second that is 2,073,600,000 ticks, still below 2^31, past
// which a signed comparison of timestamps would change sign.
constexpr uint32_t PAWS_IDLE_S = 24 * 24 * 60 * 60;

// Addresses no segment is answered from or accepted for a listener.
bool bad_address(const struct mbuf *m, const void *nh)
{
	if (tcp_hdr_is6(nh))
		return tcp6_bad_address(m, static_cast<const struct ip6_hdr *>(nh));
	const auto *ip = static_cast<const struct ip *>(nh);
	return in_packet_bmcast(m, ip) || in_mcast_or_bcast(ip->ip_src.s_addr);
}

// A reset for the segment (headers in host order), reusing its packet;
// never for a reset or an unusable address.
void respond_reset(struct tcpcb *tp, struct mbuf *m, void *ip, struct tcphdr *th, int tlen)
{
	// Answering a reset with a reset could have two ends without a connection replying to each
	// other without end.
	if (th->th_flags & TH_RST) {
		m_freem(m);
		return;
	}
	if (bad_address(m, ip)) {
		tcpstat.c[TCPS_BADADDR_DROP]++;
		m_freem(m);
		return;
	}
	// The reset must look valid to the peer. If the segment had an ACK, its ack number becomes our
	// sequence number. Otherwise the reset acknowledges what arrived: a bare SYN with sequence
	// 1000 takes one number, so the reply acknowledges 1001.
	if (th->th_flags & TH_ACK) {
		(void)tcp_respond(tp, ip, th, m, 0, th->th_ack, TH_RST);
	} else {
		if (th->th_flags & TH_SYN)
			tlen++;
		(void)tcp_respond(tp, ip, th, m, th->th_seq + (tcp_seq)tlen, 0, TH_RST | TH_ACK);
	}
}

// Scaling works only when both ends sent the option, so both flags are required. The send shift is
// the peer's request and the receive shift is our own; until this runs the two scales keep their
// earlier values.
void update_window_scale(struct tcpcb *tp)
{
	if ((tp->t_flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE)) {
		tp->snd_scale = tp->requested_s_scale;
		tp->rcv_scale = tp->request_r_scale;
	}
}

// Chooses between an ACK now and one from the timer, by setting a flag; the caller sends or arms.
// A pending timer means an earlier segment is still unacknowledged, so of two segments in a row
// the first is delayed and the second is answered at once.
void delack_or_acknow(struct tcpcb *tp)
{
	if (tcp_timer_pending(tp, TT_DELACK) || (tp->t_flags & TF_RXWIN0SENT) ||
	    (!tcp_delack_enabled && !(tp->t_flags & TF_NEEDSYN)))
		tp->t_flags |= TF_ACKNOW;
	else
		tp->t_flags |= TF_DELACK;
}

// What an acknowledgement of new data teaches: a first retransmission
// found spurious is undone, a round-trip sample is taken (from the echoed
// timestamp, else the timed segment) and the bandwidth estimate updated.
void ack_timing(struct tcpcb *tp, const struct tcp_rcvd_opts *to, tcp_seq ack)
{
	// An ACK that comes back this soon after the first retransmission must be for the original
	// segment. The window, threshold and recovery point saved beforehand are put back, and snd_nxt
	// returns to snd_max so nothing more is resent. This has to precede the sample below, because
	// tcp_xmit_timer clears t_rxtshift.
	if (tp->t_rxtshift == 1 && (int32_t)((uint32_t)ticks - tp->t_badrxtwin) < 0) {
		tcpstat.c[TCPS_SNDREXMITBAD]++;
		tp->snd_cwnd = tp->snd_cwnd_prev;
		tp->snd_ssthresh = tp->snd_ssthresh_prev;
		tp->snd_recover = tp->snd_recover_prev;
		if (tp->t_flags & TF_WASFRECOVERY)
			tp->t_flags |= TF_FASTRECOVERY;
		tp->snd_nxt = tp->snd_max;
		tp->t_badrxtwin = 0;
	}
	// Minus one means no sample. An echoed timestamp is preferred because it stays unambiguous
	// after a retransmission; without one, the ACK must pass the timed sequence number.
	int rtt = -1;
	if ((to->flags & TOF_TS) && to->tsecr != 0)
		rtt = ticks - (int)to->tsecr;
	else if (tp->t_rtttime != 0 && SEQ_GT(ack, tp->t_rtseq))
		rtt = ticks - tp->t_rtttime;
	if (rtt >= 0) {
		if (tp->t_rttlow == 0 || rtt < tp->t_rttlow)
			tp->t_rttlow = rtt;
		// The echo sample goes in one tick larger because the estimator subtracts one when it
		// smooths: 100 ticks is passed as 101 and counted as 100.
		tcp_xmit_timer(tp, (to->flags & TOF_TS) && to->tsecr != 0 ? rtt + 1 : rtt);
	}
	tcp_xmit_bandwidth_limit(tp, ack);
}

// An ACK at the window's edge for a segment that is refused (an in-window
// SYN or reset off its edge): the received headers turned round.
void challenge_ack(struct tcpcb *tp, const void *ip, const struct tcphdr *th, int counter)
{
	// Works on copies, so the received headers stay as they are for the caller, which still owns
	// and frees the segment. With no packet handed over, tcp_respond gets the swapped headers as
	// its template. The ACK carries snd_nxt and rcv_nxt, so a genuine peer learns the exact number
	// to use.
	struct tcphdr rth = *th;
	rth.th_sport = th->th_dport;
	rth.th_dport = th->th_sport;
	if (tcp_hdr_is6(ip)) {
		struct ip6_hdr rip6;
		memcpy(&rip6, ip, sizeof(rip6));
		rip6.ip6_src = static_cast<const struct ip6_hdr *>(ip)->ip6_dst;
		rip6.ip6_dst = static_cast<const struct ip6_hdr *>(ip)->ip6_src;
		(void)tcp_respond(tp, &rip6, &rth, nullptr, tp->rcv_nxt, tp->snd_nxt, TH_ACK);
	} else {
		struct ip rip;
		memcpy(&rip, ip, sizeof(rip));
		rip.ip_src = static_cast<const struct ip *>(ip)->ip_dst;
		rip.ip_dst = static_cast<const struct ip *>(ip)->ip_src;
		(void)tcp_respond(tp, &rip, &rth, nullptr, tp->rcv_nxt, tp->snd_nxt, TH_ACK);
	}
	tcpstat.c[counter]++;
}

// A segment's destination or source address as text, IPv6 in brackets.
void seg_addr_text(const void *ip, bool dst, char *buf, size_t len)
{
	if (tcp_hdr_is6(ip)) {
		const auto *ip6 = static_cast<const struct ip6_hdr *>(ip);
		snprintf(buf, len, "[%s]", ip6_sprintf(dst ? &ip6->ip6_dst : &ip6->ip6_src));
	} else {
		const auto *ip4 = static_cast<const struct ip *>(ip);
		in_dotted(buf, len, dst ? ip4->ip_dst : ip4->ip_src);
	}
}

// Removes the urgent byte at offset off of the segment's data into
// t_iobc.
void pulloutofband(struct socket *so, struct tcpcb *tp, struct mbuf *m, int off)
{
	// off counts from the start of the packet, headers included. With 40 header bytes and an
	// urgent pointer of 5 it is 44, the fifth data byte.
	int cnt = off;
	for (struct mbuf *n = m; n != nullptr; n = n->m_next) {
		if (n->m_len > cnt) {
			char *cp = mtod(n, char *) + cnt;
			tp->t_iobc = (uint8_t)*cp;
			tp->t_oobflags |= TCPOOB_HAVEDATA;
			// Closes the gap inside this one buffer and shortens the packet by a byte. The
			// caller's tlen stays as it was, because the byte still takes up a sequence number.
			memmove(cp, cp + 1, (size_t)(n->m_len - cnt - 1));
			n->m_len--;
			if (m->m_flags & M_PKTHDR)
				m->m_pkthdr.len--;
			return;
		}
		cnt -= n->m_len;
	}
	(void)so;
	// Not reached while the caller keeps its promise: it calls only when the urgent byte lies
	// within the segment's data.
	panic("tcp_pulloutofband");
}

// The peer's window from a segment newer than the one that last set it
// (true when taken).
bool take_window(struct tcpcb *tp, const struct tcphdr *th, uint32_t tiwin, int tlen)
{
	// A segment may set the window if it has a newer sequence number, or the same one with a newer
	// ACK, or both the same with a larger window. With wl1 500 and wl2 900, sequence 400 is
	// refused, while 500/900 is taken only if it widens the window. Reordered old segments thus
	// cannot bring back a stale window.
	if (!(SEQ_LT(tp->snd_wl1, th->th_seq) ||
		(tp->snd_wl1 == th->th_seq &&
		    (SEQ_LT(tp->snd_wl2, th->th_ack) || (tp->snd_wl2 == th->th_ack && tiwin > tp->snd_wnd)))))
		return false;
	if (tlen == 0 && tp->snd_wl2 == th->th_ack && tiwin > tp->snd_wnd)
		tcpstat.c[TCPS_RCVWINUPD]++;
	if (tp->t_ka_probes != 0 && tiwin > tp->snd_wnd)
		tp->t_ka_probes = 0;
	// Window and both marks move together; the next comparison depends on all three coming from
	// the same segment.
	tp->snd_wnd = tiwin;
	tp->snd_wl1 = th->th_seq;
	tp->snd_wl2 = th->th_ack;
	if (tp->snd_wnd > tp->max_sndwnd)
		tp->max_sndwnd = tp->snd_wnd;
	return true;
}

// The zero-window guard on a duplicate ACK: a connection accepted with a
// zero window that keeps advertising none while closing counts it; past
// the tolerance, while the system counts as attacked, it is to be reset
// and closed (true). A window clears the marks.
bool zero_window_guard(struct tcpcb *tp, uint32_t tiwin)
{
	// Any open window ends the watch and clears the probe counters of both guards with it.
	if (tiwin != 0) {
		if (tp->t_zerowinad != 0)
			tp->t_zerowinad = 0, tp->t_ka_probes = 0, tp->t_zwin_probes = 0;
		return false;
	}
	if (!tcp_ddos_attack_prevent || (tp->t_state != TCPS_FIN_WAIT_1 && tp->t_state != TCPS_FIN_WAIT_2) ||
	    tp->t_zerowinad == 0)
		return false;
	// The count starts at 1 when the connection is accepted. With a tolerance of 5, four
	// duplicates bring it to 5 and pass; the fifth makes it 6 and goes on to the check below.
	if (++tp->t_zerowinad <= tcp_ddos_attack_tolerance)
		return false;
	log(LOG_DEBUG, "tcp_input(): zero windowadvertised tp->t_zerowinad = %d\n", tp->t_zerowinad);
	// The mark is set once the system-wide count exceeds its limit and stays set until that count
	// has been worked down to zero.
	if (system_tcp_attack_cnt > sysctl_system_tcp_attack_cnt)
		system_attacked = 1;
	if (system_attacked) {
		// Counted down by the connections it drops, the attack ends at
		// none left.
		if (--system_tcp_attack_cnt == 0)
			system_attacked = 0;
		log(LOG_DEBUG, "tcp_input(): zero windowadvertised tp->t_zerowinad = %dgoing to drop the connection\n",
		    tp->t_zerowinad);
		return true;
	}
	// Leaves one of the two probe guards in charge: whichever has counted past 1 stands the other
	// down, with the keepalive one looked at first.
	if (tp->t_ka_probes > 1)
		tp->t_zwin_probes = 0;
	else if (tp->t_zwin_probes > 1)
		tp->t_ka_probes = 0;
	return false;
}

// The SA check of what arrives for a socket, on the segment's own
// addresses; an IPv6 socket's bindings key an IPv4 peer by its mapped
// address.
bool inbound_sa_ok(struct mbuf *m, struct inpcb *inp, bool is6, const struct ip *ip, const struct ip6_hdr *ip6,
    uint16_t rtbl)
{
	struct socket *so = inp->inp_socket;
	// Without a socket there are no bindings to test. The caller drops such a segment itself a
	// little later.
	if (so == nullptr)
		return true;
	uint8_t src[16] = {}, dst[16] = {};
	if (is6) {
		memcpy(src, &ip6->ip6_src, 16);
		memcpy(dst, &ip6->ip6_dst, 16);
	} else {
		const int at = tcp_pcb_is6(inp) ? 12 : 0;
		if (at != 0)
			src[10] = src[11] = dst[10] = dst[11] = 0xff;
		memcpy(src + at, &ip->ip_src, 4);
		memcpy(dst + at, &ip->ip_dst, 4);
	}
	return ipsec_is_inbound_pkt_valid(m, so, src, dst, m->m_pkthdr.rcvidx, rtbl) != 0;
}

// The incoming-interface check a block may ask for: the source must be
// reached through the receiving unit, or by a route of a kind above the
// interface routes.
bool iif_ok(const struct inpcb *inp, const struct mbuf *m, uint16_t rtbl, const void *nh)
{
	if (tcp_hdr_is6(nh)) {
		const struct in6_addr *src = &static_cast<const struct ip6_hdr *>(nh)->ip6_src;
		if (in6_pcb_iif_ok(inp, m, rtbl, src))
			return true;
		// Second chance when the interface itself does not match. A routing table that does not
		// exist refuses the segment.
		struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, rtbl);
		return rtb != nullptr && ip6_rtmatch(IP6_MATCH_CLONES, src, null_ifl_idx, rtb) != nullptr;
	}
	struct in_addr src = static_cast<const struct ip *>(nh)->ip_src;
	if (in_pcb_iif_ok(inp, m, rtbl, src))
		return true;
	struct rtb *rtb = rt_table_get(AF_INET_FAMILY, rtbl);
	return rtb != nullptr && ip_rtmatch(IP_MATCH_CLONES, src, null_ifl_idx, rtb) != nullptr;
}

// The forwarding engines' word of the first marked packet a connection
// hears; IPv4 output puts it back on what the connection sends.
void learn_reflected_word(struct inpcb *inp, const struct mbuf *m)
{
	// Learnt once for a connection. A listener is left out because it hears many peers, and a word
	// taken there would belong to just one of them.
	if ((inp->inp_flags2 & INP_REFLECT_LEARNT) || !(m->m_flags & M_FLOWID) || inp->inp_socket == nullptr ||
	    (inp->inp_socket->so_options & SO_ACCEPTCONN))
		return;
	inp->inp_flowid = m->m_pkthdr.flowid;
	inp->inp_flags2 = (inp->inp_flags2 | INP_REFLECT_LEARNT) & ~INP_REFLECT_SET;
}

// The RST check's debug line.
void rst_dbg_line(const struct tcpcb *tp, const struct tcphdr *th)
{
	char l[48], f[48];
	const struct inpcb *inp = tp->t_inpcb;
	tcp_pcb_addr_text(inp, true, l, sizeof(l));
	tcp_pcb_addr_text(inp, false, f, sizeof(f));
	log(LOG_ERR,
	    "TCP_RST_DBG: INPUT: sport: %d dport: %d th_seq: %u th_ack: %u th_flags: 0x%x last_ack_sent: %u "
	    "err_last_ack_sent: %u is_ack_send_failed: %d snd_una: %u rcv_nxt: %u local: %s:%d remote: %s:%d\n",
	    be16toh_k(th->th_sport), be16toh_k(th->th_dport), th->th_seq, th->th_ack, th->th_flags, tp->last_ack_sent,
	    tp->err_last_ack_sent, tp->is_ack_send_failed, tp->snd_una, tp->rcv_nxt, l, be16toh_k(inp->inp_lport), f,
	    be16toh_k(inp->inp_fport));
}

} // namespace

// Parses cnt bytes of options at cp into to. The flags say which other fields hold something, so a
// field must not be read without its flag. A malformed length ends the parse, and what was read
// before it stays valid. is_syn admits the options that have meaning only on a SYN.
void tcp_dooptions(struct tcp_rcvd_opts *to, const uint8_t *cp, int cnt, int is_syn)
{
	to->flags = 0;
	for (; cnt > 0;) {
		uint8_t opt = cp[0];
		if (opt == TCPOPT_EOL)
			break;
		int optlen;
		if (opt == TCPOPT_NOP) {
			optlen = 1;
		} else {
			if (cnt < 2)
				break;
			optlen = cp[1];
			// A length below 2 does not even cover kind and length, and 0 would keep the loop on
			// the same byte for ever. One beyond cnt would read past the options.
			if (optlen < 2 || optlen > cnt)
				break;
		}
		switch (opt) {
		case TCPOPT_MAXSEG:
			if (optlen == TCPOLEN_MAXSEG && is_syn) {
				to->flags |= TOF_MSS;
				to->mss = be16dec(cp + 2);
			}
			break;
		case TCPOPT_WINDOW:
			if (optlen == TCPOLEN_WINDOW && is_syn) {
				to->flags |= TOF_SCALE;
				// Larger shifts are treated as 14 rather than refused, so a peer that asks for 20
				// gets 14.
				to->wscale = cp[2] < TCP_MAX_WINSHIFT ? cp[2] : TCP_MAX_WINSHIFT;
			}
			break;
		case TCPOPT_SACK_PERMITTED:
			if (optlen == TCPOLEN_SACK_PERMITTED && is_syn && tcp_do_sack)
				to->flags |= TOF_SACKPERM;
			break;
		case TCPOPT_SACK:
			// The body must be a whole number of 8-byte blocks: a length of 26 gives 24 / 8 = 3
			// blocks. sacks points into the segment, so it is good only while the segment's header
			// stays in place.
			if (optlen > 2 && (optlen - 2) % TCPOLEN_SACK == 0) {
				to->flags |= TOF_SACK;
				to->nsacks = (uint8_t)((optlen - 2) / TCPOLEN_SACK);
				to->sacks = cp + 2;
				tcpstat.c[TCPS_SACK_RCV_BLOCKS]++;
			}
			break;
		case TCPOPT_TIMESTAMP:
			if (optlen == TCPOLEN_TIMESTAMP) {
				to->flags |= TOF_TS;
				to->tsval = be32dec(cp + 2);
				to->tsecr = be32dec(cp + 6);
				// An echo from the future is no echo.
				if (to->tsecr != 0 && SEQ_GT(to->tsecr, (uint32_t)ticks))
					to->tsecr = 0;
			}
			break;
		case TCPOPT_SIGNATURE:
			if (optlen == TCPOLEN_SIGNATURE) {
				to->flags |= TOF_SIGNATURE;
				memcpy(to->digest, cp + 2, 16);
			}
			break;
		case TCPOPT_AUTH:
			// Kind, length and key id take three bytes, which leaves 1 to 28 bytes of digest. It
			// shares the digest field with the signature option, so the later of the two in a
			// segment is what remains there.
			if (optlen >= 4 && optlen <= 31) {
				to->flags |= TOF_AUTH;
				to->auth_keyid = cp[2];
				to->auth_len = (uint8_t)(optlen - 3);
				memcpy(to->digest, cp + 3, (size_t)(optlen - 3));
			}
			break;
		default:
			break;
		}
		cp += optlen;
		cnt -= optlen;
	}
}

// Feeds one round-trip sample, in ticks, into the smoothed mean and deviation and derives the
// retransmit timeout. t_srtt holds 32 times the mean and t_rttvar 16 times the deviation, so the
// gains of 1/8 and 1/4 need only shifts and adds.
void tcp_xmit_timer(struct tcpcb *tp, int rtt)
{
	tcpstat.c[TCPS_RTTUPDATED]++;
	tp->t_rttupdated++;
	if (tp->t_srtt != 0) {
		// After a first sample of 100 the state is 3200 and 800. A sample of 120 gives delta 476 -
		// 400 = 76, so t_srtt becomes 3276. The deviation then moves by 76 - 200 = -124 to 676.
		// Both are kept at 1 or more, because a zero t_srtt means no sample yet.
		int delta = ((rtt - 1) << 2) - (tp->t_srtt >> 3);
		if ((tp->t_srtt += delta) <= 0)
			tp->t_srtt = 1;
		if (delta < 0)
			delta = -delta;
		delta -= tp->t_rttvar >> 2;
		if ((tp->t_rttvar += delta) <= 0)
			tp->t_rttvar = 1;
		if ((uint32_t)(tp->t_srtt + tp->t_rttvar) < tp->t_rttbest)
			tp->t_rttbest = (uint32_t)(tp->t_srtt + tp->t_rttvar);
	} else {
		// The first sample is taken as the mean, with half of it as the deviation: 100 ticks gives
		// 3200 and 800.
		tp->t_srtt = rtt << 5;
		tp->t_rttvar = rtt << 3;
		tp->t_rttbest = (uint32_t)(tp->t_srtt + tp->t_rttvar);
	}
	// Ends the timing of the current segment and undoes the backoff, since a fresh sample shows
	// the path is answering.
	tp->t_rtttime = 0;
	tp->t_rxtshift = 0;
	// Mean plus four deviations in plain ticks: (3200 / 8 + 800) / 4 = 300 for a first sample of
	// 100. The result is at least two ticks above the sample just seen and at most 64 seconds.
	int base = ((tp->t_srtt >> 3) + tp->t_rttvar) >> 2;
	int rxt = tcp_rexmit_slop + (base > (int)tp->t_rttmin ? base : (int)tp->t_rttmin);
	int floor = rtt + 2 > (int)tp->t_rttmin ? rtt + 2 : (int)tp->t_rttmin;
	if (rxt < floor)
		rxt = floor;
	if (rxt > 64 * hz)
		rxt = 64 * hz;
	tp->t_rxtcur = rxt;
	tp->t_softerror = 0;
}

// Settles the segment size and starting values for a connection. offer is the peer's MSS, 0 when
// it sent none, or -1 to reuse what the route or the connection remembers. Without a route only
// the default size is set, and timers, buffers and windows are left alone.
void tcp_mss(struct tcpcb *tp, int offer)
{
	struct inpcb *inp = tp->t_inpcb;
	struct socket *so = inp->inp_socket;
	if (inp->inp_rt == nullptr) {
		tp->t_maxseg = tp->t_maxopd = (uint32_t)tcp_dflt_mss(inp);
		return;
	}
	// What earlier connections to the peer left on the route.
	struct rt_metrics_t *rm = rt_metrics(inp->inp_rt);
	bool cached = offer == -1;
	if (cached)
		offer = (int)(rm != nullptr ? rm->rmx_mssopt : tp->t_peer_mss);
	// A size set for the connection counts only from 1 to 0xfffe. It raises no objection to a
	// peer's offer here, but stands in for a missing one.
	if (tp->t_table_mss >= 1 && tp->t_table_mss <= 0xfffe) {
		tp->t_maxseg_limit = tp->t_table_mss + 80u;
		if (offer == 0)
			offer = tp->t_table_mss;
	}
	if (offer != 0) {
		// Keeps a tiny offer from cutting the stream into very small segments; the floor is 64
		// even when tcp_minmss is set lower.
		int floor = tcp_minmss > 64 ? tcp_minmss : 64;
		if (offer < floor)
			offer = floor;
	} else {
		offer = tcp_dflt_mss(inp);
	}
	tp->t_peer_mss = (uint32_t)offer;
	if (rm != nullptr)
		rm->rmx_mssopt = (uint32_t)offer;
	// Comes before the buffer and window sizing, which divides by t_maxseg.
	tcp_set_maxseg(tp, cached);
	// Route figures serve only until there is a measurement of our own. They are in microseconds:
	// at 1000 ticks a second the divisor is 1000000 / 32000 = 31, so 50000 becomes 1612, about 50
	// ticks in the scaled form of t_srtt.
	if (rm != nullptr && tp->t_srtt == 0 && rm->rmx_rtt != 0) {
		const uint32_t rtt = rm->rmx_rtt;
		if (rm->rmx_locks & RTV_RTT)
			tp->t_rttmin = rtt / (1000000u / (uint32_t)hz);
		tp->t_srtt = (int)(rtt / (1000000u / ((uint32_t)hz * 32)));
		tp->t_rttbest = (uint32_t)tp->t_srtt + 32;
		tcpstat.c[TCPS_USEDRTT]++;
		if (rm->rmx_rttvar != 0) {
			tp->t_rttvar = (int)(rm->rmx_rttvar / (1000000u / ((uint32_t)hz * 16)));
			tcpstat.c[TCPS_USEDRTTVAR]++;
		} else {
			// Both fields now stand for the same number of ticks, because the deviation is scaled
			// by 16 and the mean by 32.
			tp->t_rttvar = tp->t_srtt / 2;
		}
		// Wider than the estimator's own rule: the figures are another
		// connection's, and the first sample here narrows it.
		int rxt = tcp_rexmit_slop + (tp->t_srtt / 4 + tp->t_rttvar) / 2;
		if (rxt < (int)tp->t_rttmin)
			rxt = (int)tp->t_rttmin;
		if (rxt > 64 * hz)
			rxt = 64 * hz;
		tp->t_rxtcur = rxt;
	}
	if (so == nullptr)
		return;
	SOCKBUF_LOCK(&so->so_snd);
	uint32_t bufsize = so->so_snd.sb_hiwat;
	// The route's value replaces only a size still equal to the system default, so a size the
	// application chose is kept.
	if (rm != nullptr && rm->rmx_sendpipe != 0 && bufsize == tcp_sendspace)
		bufsize = rm->rmx_sendpipe;
	// A segment larger than the whole buffer could never be filled, so the segment shrinks.
	// Otherwise the buffer is rounded up to whole segments: 32768 with 1460 becomes 23 * 1460 =
	// 33580. The buffer is never made smaller here.
	if (bufsize < tp->t_maxseg) {
		tp->t_maxseg = bufsize;
	} else {
		bufsize = (bufsize + tp->t_maxseg - 1) / tp->t_maxseg * tp->t_maxseg;
		if (bufsize > sb_max)
			bufsize = sb_max;
		if (bufsize > so->so_snd.sb_hiwat)
			(void)sbreserve_locked(&so->so_snd, bufsize, so, nullptr);
	}
	SOCKBUF_UNLOCK(&so->so_snd);
	SOCKBUF_LOCK(&so->so_rcv);
	bufsize = so->so_rcv.sb_hiwat;
	if (rm != nullptr && rm->rmx_recvpipe != 0 && bufsize == tcp_recvspace)
		bufsize = rm->rmx_recvpipe;
	if (bufsize > tp->t_maxseg) {
		bufsize = (bufsize + tp->t_maxseg - 1) / tp->t_maxseg * tp->t_maxseg;
		if (bufsize > sb_max)
			bufsize = sb_max;
		if (bufsize > so->so_rcv.sb_hiwat)
			(void)sbreserve_locked(&so->so_rcv, bufsize, so, nullptr);
	}
	SOCKBUF_UNLOCK(&so->so_rcv);
	if (tcp_do_rfc3390) {
		// The smaller of four segments and the larger of two segments and 4380 bytes. An offer of
		// 1460 gives 4380, 536 gives 2144 and 9000 gives 18000.
		uint32_t o = (uint32_t)offer, hi = 2 * o > 4380 ? 2 * o : 4380;
		tp->snd_cwnd = 4 * o < hi ? 4 * o : hi;
	} else {
		tp->snd_cwnd = tp->t_maxseg * (uint32_t)(tcp_peer_is_local(tp) ? tcp_ss_fltsz_local : tcp_ss_fltsz);
	}
	if (rm != nullptr && rm->rmx_ssthresh != 0) {
		// A remembered threshold below two segments would end slow start almost at once, so two
		// segments is the least.
		tp->snd_ssthresh = rm->rmx_ssthresh > 2 * tp->t_maxseg ? rm->rmx_ssthresh : 2 * tp->t_maxseg;
		tcpstat.c[TCPS_USEDSSTHRESH]++;
	}
}

// Works out the MSS to advertise, from the smallest MTU among the route's next hops less the
// headers: 1500 gives 1460 for IPv4 and 1440 for IPv6 without IP options. If route, next hop or
// interface is lacking, the default is returned.
int tcp_mssopt(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	const int dflt = tcp_dflt_mss(inp);
	struct rtentry *rt = inp->inp_rt;
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_iff == nullptr)
		return dflt;
	const int hdrs = tcp_pcb_is6(inp) ? 60 : 40;
	const int optlen = in_pcb_ipoptlen(inp);
	// A pinned interface decides which table the next hop is resolved in; otherwise no interface
	// is named.
	uint32_t ifl = tp->t_ifl_pin && tp->t_ifl_index ? tp->t_ifl_index : null_ifl_idx;
	struct rtb *rtb = in_rtb_lookup(tcp_pcb_af(inp), inp, ifl, 0, 0);
	struct rnh_t *nh = rt_get_minmtu_nexthop(rt, nullptr, rtb);
	if (nh == nullptr) {
		if (rt->rt_nh->rnh_type == RNH_COMPOSITE)
			tcp_log_composite_nh(inp, "tcp_mssopt");
		return dflt;
	}
	const struct iff_t *iff = nh->rnh_iff;
	if (iff == nullptr)
		return dflt;
	uint32_t mtu = iff->iff_mtu;
	// Labels ride on the unit's label family, whose MTU leaves room for them.
	if (rnh_has_valid_tag(nh) && (iff->iff_af == AF_INET || iff->iff_af == AF_INET6_FAMILY)) {
		const struct iff_t *mpls = iff->iff_ifl != nullptr ? iff_find(iff->iff_ifl, AF_MPLS_FAMILY) : nullptr;
		if (mpls != nullptr)
			mtu = mpls->iff_mtu;
	}
	// An MTU too small for the headers would wrap the 16-bit option.
	const int mss = (int)mtu - hdrs - optlen;
	return mss > 64 ? mss : 64;
}

// Arms the persist timer, which probes a peer whose window is closed, and lengthens the interval
// for the next call. It must not run beside the retransmit timer, and the ACK paths in tcp_input
// keep the same rule by not arming that one while persist is pending.
void tcp_setpersist(struct tcpcb *tp)
{
	if (tcp_timer_pending(tp, TT_REXMT))
		panic("tcp_setpersist: retransmit pending");
	// For a first sample of 100 ticks (3200 and 800) t is (800 + 800) / 2 = 800 before the backoff
	// factor. The result is held between 5 and 60 seconds.
	int t = ((tp->t_srtt >> 2) + tp->t_rttvar) >> 1;
	int v = t * tcp_backoff[tp->t_rxtshift] + tcp_rexmit_slop;
	if (v < 5 * hz)
		v = 5 * hz;
	if (v > 60 * hz)
		v = 60 * hz;
	// A peer that holds its window shut is probed on the guard's clock.
	if (tp->t_zwin_probes != 0 && sysctl_tcp_prevent_zwin_attack)
		v = tcp_attack_zwin_intvl;
	tcp_timer_arm(tp, TT_PERSIST, v);
	if (tp->t_rxtshift < TCP_MAXRXTSHIFT)
		tp->t_rxtshift++;
}

// Tags an outgoing SYN with the routing table and interface its block is set to. Segments sent in
// states whose output flags carry no SYN go untagged, and so does a SYN for which no tag can be
// allocated; the send itself is not stopped.
void tcp_parse_mtag(struct tcpcb *tp, struct mbuf *m)
{
	if (!(tcp_outflags[tp->t_state] & TH_SYN))
		return;
	const struct inpcb *inp = tp->t_inpcb;
	struct m_tag *t = nullptr;
	auto fresh = []() {
		struct m_tag *n = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_PFE_META, sizeof(struct pfe_tag), M_NOWAIT);
		if (n != nullptr)
			pfe_tag_init(static_cast<struct pfe_tag *>(m_tag_data(n)));
		return n;
	};
	// An index of 0xffff counts as no table set, so no tag is made on its account.
	if ((inp->inp_flags3 & INP_RTBL_SET) && inp->inp_rtbl_idx != 0xffff) {
		if ((t = fresh()) != nullptr)
			static_cast<struct pfe_tag *>(m_tag_data(t))->rtbl_idx = inp->inp_rtbl_idx;
	}
	if (inp->inp_ifl_idx != 0) {
		if (t == nullptr && (t = fresh()) == nullptr)
			return;
		// Stored as two 16-bit halves, low half first: index 0x00012345 goes in as 0x2345 and
		// 0x0001.
		const uint16_t halves[2] = { (uint16_t)inp->inp_ifl_idx, (uint16_t)(inp->inp_ifl_idx >> 16) };
		memcpy(&static_cast<struct pfe_tag *>(m_tag_data(t))->in_ifl, halves, sizeof(halves));
	}
	if (t == nullptr)
		return;
	auto *p = static_cast<struct pfe_tag *>(m_tag_data(t));
	const uint16_t magic[2] = { 0x0114, 0x0911 };
	memcpy(&p->tag_magic, magic, sizeof(magic));
	p->ext_len = 0;
	// Attached last, so the packet never carries a half-filled tag.
	m_tag_prepend(m, t);
}

// The table's write lock, taken where a step needs it while the block's
// lock is held: tried first, else the block is kept by a reference while its
// lock is let go, so the table lock still comes first. Either way the table
// lock is then held. False when the block went away or was closed meanwhile:
// it is no longer locked, and the segment is looked up again.
static bool tcbinfo_wlock_late(struct inpcb *inp)
{
	// Trying cannot deadlock even though the block's lock is already held, which is the wrong
	// order for a blocking wait.
	if (rw_try_wlock(&tcbinfo.ipi_lock))
		return true;
	struct tcpcb *tp = intotcpcb(inp);
	in_pcbref(inp);
	INP_WUNLOCK(inp);
	INP_INFO_WLOCK(&tcbinfo);
	INP_WLOCK(inp);
	// True means ours was the last reference and the block is gone. It must not be touched again,
	// not even to unlock it.
	if (in_pcbrele(inp))
		return false;
	// Anything may have happened while the lock was released. A block now in time-wait, dropped,
	// closed or tied to another tcpcb is not the one this segment was matched to.
	if ((inp->inp_vflag & (INP_TIMEWAIT | INP_DROPPED)) || intotcpcb(inp) != tp ||
	    (tp != nullptr && tp->t_state == TCPS_CLOSED)) {
		INP_WUNLOCK(inp);
		return false;
	}
	return true;
}

// The table lock for a step that needs it, where it is not held yet; true
// when the block was lost meanwhile and the segment must be looked up again.
static bool tcbinfo_lost_block(bool *locked, struct inpcb *inp)
{
	if (*locked)
		return false;
	*locked = true;
	// The flag is set beforehand because the table lock ends up held in either outcome. A repeated
	// lookup then finds it set and returns early above, so a segment goes back for this reason at
	// most once.
	return !tcbinfo_wlock_late(inp);
}

// Processes one segment, whose TCP header starts off0 bytes into m, and consumes m on every path.
// Until a block is found errors return directly. After that the exits are shared labels that rely
// on inp, tp, m and info_locked being accurate: a pointer whose object is gone must be set to null
// before the jump.
void tcp_input(struct mbuf *m, int off0)
{
	tcpstat.c[TCPS_RCVTOTAL]++;
	bool is6 = m->m_len >= 1 && tcp_hdr_is6(mtod(m, uint8_t *));
	uint16_t rtbl = is6 ? in6_pcb_packet_rtbl(m) : in_pcb_packet_rtbl(m);
	int want = off0 + (int)sizeof(struct tcphdr);
	if (m->m_pkthdr.len < want) {
		tcpstat.c[TCPS_RCVSHORT]++;
		m_freem(m);
		return;
	}
	// A failed pullup frees the chain itself, so there is nothing left to free here.
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
		tcpstat.c[TCPS_RCVSHORT]++;
		return;
	}
	struct ip *ip = nullptr;
	struct ip6_hdr *ip6 = nullptr;
	int tlen;
	if (is6) {
		ip6 = mtod(m, struct ip6_hdr *);
		int plen = be16dec(ip6->ip6_plen) + (int)sizeof(struct ip6_hdr);
		// tlen is TCP header plus data for now; the header's own length comes off once it has been
		// checked.
		tlen = plen - off0;
		if (plen > m->m_pkthdr.len || tlen < (int)sizeof(struct tcphdr)) {
			tcpstat.c[TCPS_RCVSHORT]++;
			m_freem(m);
			return;
		}
		if (in6_cksum(m, IPPROTO_TCP, off0, tlen) != 0) {
			tcpstat.c[TCPS_RCVBADSUM]++;
			m_freem(m);
			return;
		}
		if (in6_is_unspecified(&ip6->ip6_src)) {
			tcpstat.c[TCPS_BADADDR_DROP]++;
			m_freem(m);
			return;
		}
	} else {
		ip = mtod(m, struct ip *);
		int iplen = be16dec(&ip->ip_len);
		tlen = iplen - off0;
		if (iplen > m->m_pkthdr.len || tlen < (int)sizeof(struct tcphdr)) {
			tcpstat.c[TCPS_RCVSHORT]++;
			m_freem(m);
			return;
		}
		if (in_pseudo_cksum(m, off0, tlen, ip->ip_src, ip->ip_dst, IPPROTO_TCP) != 0) {
			tcpstat.c[TCPS_RCVBADSUM]++;
			m_freem(m);
			return;
		}
		// IP options play no further part.
		if (off0 > (int)sizeof(struct ip)) {
			// Slides the fixed header up against the TCP header and cuts the gap off the front.
			// With off0 at 28, 8 option bytes go, ip_len drops by 8 and off0 becomes 20. The move
			// may overlap itself, hence memmove.
			int optlen = off0 - (int)sizeof(struct ip);
			memmove(mtod(m, uint8_t *) + optlen, ip, sizeof(struct ip));
			m_adj(m, optlen);
			ip = mtod(m, struct ip *);
			ip->ip_vhl = (IPVERSION << 4) | (sizeof(struct ip) >> 2);
			iplen -= optlen;
			be16enc(&ip->ip_len, (uint16_t)iplen);
			off0 = (int)sizeof(struct ip);
		}
	}
	auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + off0);
	int off = th_off_bytes(th);
	// The header must be at least 20 bytes and must not claim more than the segment holds;
	// otherwise tlen would turn negative below.
	if (off < (int)sizeof(struct tcphdr) || off > tlen) {
		tcpstat.c[TCPS_RCVBADOFF]++;
		m_freem(m);
		return;
	}
	tlen -= off;
	// TCP options must lie in the same buffer as the fixed header for the parser. Making them
	// contiguous can move the packet, so the header pointers are taken afresh.
	if (off > (int)sizeof(struct tcphdr)) {
		if (is6) {
			if (ip6_exthdr_check(&m, off0, off) != 0)
				return;
			ip6 = mtod(m, struct ip6_hdr *);
		} else {
			if (m->m_len < off0 + off && (m = m_pullup(m, off0 + off)) == nullptr) {
				tcpstat.c[TCPS_RCVSHORT]++;
				return;
			}
			ip = mtod(m, struct ip *);
		}
		th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + off0);
	}
	// The network header, IPv4 or IPv6, for what follows.
	void *nh = mtod(m, void *);
	const uint8_t *optp = reinterpret_cast<const uint8_t *>(th + 1);
	int optlen = off - (int)sizeof(struct tcphdr);
	uint8_t thflags = th->th_flags;
	// Dropped before any lock is taken, so a plain return is enough.
	if (tcp_drop_synfin && (thflags & (TH_SYN | TH_FIN)) == (TH_SYN | TH_FIN)) {
		m_freem(m);
		return;
	}
	// Converted in place, so what follows reads these fields in host order. The ports stay in
	// network order, as the lookup expects them.
	th->th_seq = be32dec(&th->th_seq);
	th->th_ack = be32dec(&th->th_ack);
	th->th_win = be16dec(&th->th_win);
	th->th_urp = be16dec(&th->th_urp);
	// Bytes in front of the data. They are not cut off yet, because th and nh point into them;
	// trimming at the front just raises this number.
	int drop_hdrlen = off0 + off;

	struct tcp_rcvd_opts to = {};
	struct inpcb *inp = nullptr;
	struct tcpcb *tp = nullptr;
	struct socket *so = nullptr;
	uint32_t tiwin;
	bool needoutput = false;
	bool sack_added = false;   // this ACK added to the scoreboard
	bool ourfinisacked = false;
	int rstreason_close = 0;
	// The table lock is taken at once only for a segment that can open or
	// close a connection; the rest take it where a step needs it (never on
	// the predicted paths).
	bool info_locked = (thflags & (TH_SYN | TH_FIN | TH_RST)) != 0;
	if (info_locked)
		INP_INFO_WLOCK(&tcbinfo);
// Also re-entered when a block was lost. Jumps here come before the segment is trimmed or its
// flags altered, and with no block lock held, since the lookup returns a locked block.
findpcb:
	if (is6)
		inp = in6_pcblookup_group(&tcbinfo, &ip6->ip6_src, th->th_sport, &ip6->ip6_dst, th->th_dport, rtbl,
		    INPLOOKUP_WILDCARD | INPLOOKUP_WLOCKPCB);
	else
		inp = in_pcblookup_group(&tcbinfo, ip->ip_src, th->th_sport, ip->ip_dst, th->th_dport, rtbl,
		    INPLOOKUP_WILDCARD | INPLOOKUP_WLOCKPCB);
	if (inp == nullptr) {
		// Level 1 logs only bare connection attempts and level 2 every segment without a
		// connection. The blackhole switch below tells the same two cases apart for staying
		// silent.
		if (tcp_log_in_vain == 2 || (tcp_log_in_vain == 1 && (thflags & (TH_SYN | TH_ACK | TH_RST)) == TH_SYN)) {
			char d[48], s[48];
			seg_addr_text(nh, true, d, sizeof(d));
			seg_addr_text(nh, false, s, sizeof(s));
			log(LOG_INFO, "Connection attempt to TCP %s:%d from %s:%d flags:0x%02x\n", d, be16toh_k(th->th_dport), s,
			    be16toh_k(th->th_sport), thflags);
		}
		if (tcp_blackhole == 2 || (tcp_blackhole == 1 && (thflags & (TH_SYN | TH_ACK | TH_RST)) == TH_SYN))
			goto drop;
		goto dropwithreset;
	}
	// A connection bound to an SA hears only through it (or in clear where
	// its bindings allow); anything else goes without an answer.
	if (!inbound_sa_ok(m, inp, is6, ip, ip6, rtbl))
		goto drop;
	if (!iif_ok(inp, m, rtbl, nh)) {
		if (is6)
			ip6stat.c[IP6S_IFMISMATCH]++;
		else
			ipstat.c[IPS_IFMISMATCH]++;
		goto drop;
	}
	learn_reflected_word(inp, m);
	// A block may demand that peers be near. With a minimum of 255, a packet that any router has
	// forwarded has a lower TTL and is dropped.
	if (inp->inp_ip_minttl != 0 && (is6 ? ip6->ip6_hlim : ip->ip_ttl) < inp->inp_ip_minttl)
		goto drop;
	if (inp->inp_vflag & INP_TIMEWAIT) {
		if (tcbinfo_lost_block(&info_locked, inp)) {
			inp = nullptr;
			tp = nullptr;
			goto findpcb;
		}
		// What is left of a closed connection answers for it.
		tcp_dooptions(&to, optp, optlen, thflags & TH_SYN);
		th->th_flags = thflags;
		// Non-zero sends the segment round for a new lookup. On zero both segment and block have
		// been dealt with, and only the table lock remains to be released.
		if (tcp_twcheck(inp, &to, th, m, tlen) != 0)
			goto findpcb;
		INP_INFO_WUNLOCK(&tcbinfo);
		return;
	}
	tp = intotcpcb(inp);
	if (tp == nullptr || tp->t_state == TCPS_CLOSED) {
		// Cleared so that the reset is built from the segment alone and the closed tcpcb is not
		// used.
		tp = nullptr;
		goto dropwithreset;
	}
	so = inp->inp_socket;
	if (so == nullptr)
		goto drop;
	// The window of a SYN is never scaled. Elsewhere the shift applies: 1000 with a shift of 7
	// means 128000 bytes.
	tiwin = th->th_win;
	if (!(thflags & TH_SYN))
		tiwin <<= tp->snd_scale;

	if (so != nullptr && (so->so_options & SO_ACCEPTCONN)) {
		if (tcbinfo_lost_block(&info_locked, inp)) {
			inp = nullptr;
			tp = nullptr;
			goto findpcb;
		}
		// The key for the SYN cache. IPv4 addresses take the last four bytes of the 16-byte fields
		// and the rest stays zero.
		struct sc_conninfo inc = {};
		inc.inc_fport = th->th_sport;
		inc.inc_lport = th->th_dport;
		if (is6) {
			inc.inc_isipv6 = 1;
			memcpy(inc.inc_faddr, ip6->ip6_src.s6_addr, 16);
			memcpy(inc.inc_laddr, ip6->ip6_dst.s6_addr, 16);
			// Skips version and the two ECN bits to leave the six DSCP bits. A first word of
			// 0x6c000000 gives 48, the same as an IPv4 TOS of 0xc0 shifted right by two.
			inc.inc_dscp = (uint8_t)(be32dec(ip6->ip6_vfc) >> 22 & 0x3f);
		} else {
			memcpy(inc.inc_faddr + 12, &ip->ip_src, 4);
			memcpy(inc.inc_laddr + 12, &ip->ip_dst, 4);
			inc.inc_dscp = (uint8_t)(ip->ip_tos >> 2);
		}
		inc.inc_rtbl = rtbl;
		uint8_t f = thflags & (TH_SYN | TH_RST | TH_ACK);
		if (f == TH_ACK) {
			// The handshake's last segment: the SYN cache makes the socket.
			tcp_dooptions(&to, optp, optlen, 0);
			struct socket *nso = so;
			if (!syncache_expand(&inc, th, &nso, m)) {
				tcpstat.c[TCPS_BADSYN]++;
				// The listener's tcpcb must not shape or suffer from the reset for this one
				// segment.
				tp = nullptr;
				goto dropwithreset;
			}
			if (nso == nullptr) {
				// The segment is no longer ours to free, and the exit still has the listener to
				// unlock.
				m = nullptr;
				goto drop;
			}
			// Moves from the listener's lock to the new connection's. The table lock is held
			// across the switch.
			INP_WUNLOCK(inp);
			so = nso;
			inp = sotoinpcb(so);
			INP_WLOCK(inp);
			tp = intotcpcb(inp);
			// What the handshake acknowledged: the reset check needs the
			// last acknowledgement before anything is sent.
			tp->snd_up = tp->snd_una;
			// Our SYN used up the number iss, so the next one to send is iss + 1.
			tp->snd_max = tp->snd_nxt = tp->iss + 1;
			tp->last_ack_sent = tp->rcv_nxt;
			tp->snd_wnd = tiwin;
			// The shift applied earlier was the listener's; this uses the one agreed for the new
			// connection.
			tiwin = (uint32_t)th->th_win << tp->snd_scale;
			if (tiwin == 0) {
				// Accepted with a zero window: the guards watch it.
				if (tcp_ddos_attack_prevent)
					tp->t_zerowinad = 1;
				if (sysctl_tcp_prevent_ka_attack) {
					tp->t_ka_probes = 1;
					tcp_timer_arm(tp, TT_KEEP, tcp_attack_keepidle);
				}
				if (sysctl_tcp_prevent_zwin_attack)
					tp->t_zwin_probes = 1;
				// Raised for every connection accepted this way. zero_window_guard lowers it again
				// for those it drops.
				system_tcp_attack_cnt++;
			}
			goto established;
		}
		if ((thflags & (TH_RST | TH_SYN)) == TH_RST) {
			syncache_chkrst(&inc, th);
			goto drop;
		}
		if (thflags & TH_ACK) {
			syncache_badack(&inc);
			tcpstat.c[TCPS_BADSYN]++;
			tp = nullptr;
			if (tcp_blackhole)
				goto drop;
			goto dropwithreset;
		}
		if (f != TH_SYN)
			goto drop;
		bool same_addr = is6 ? memcmp(&ip6->ip6_src, &ip6->ip6_dst, 16) == 0 : ip->ip_src.s_addr == ip->ip_dst.s_addr;
		// A SYN whose source is the listener's own address and port would make the host answer
		// itself.
		if ((th->th_sport == th->th_dport && same_addr) || bad_address(m, nh)) {
			tcpstat.c[TCPS_BADADDR_DROP]++;
			goto drop;
		}
		if (so->so_qlen > so->so_qlimit)
			goto drop;
		tcp_dooptions(&to, optp, optlen, 1);
		struct socket *lso = so;
		if (!tcp_syncache_add(&inc, &to, th, &lso, m, drop_hdrlen, off + tlen))
			goto drop;
		if (lso == nullptr) {
			// The SYN cache owns the segment now.
			m = nullptr;
			goto drop;
		}
		// A socket handed back with the segment: the connection is made
		// and our SYN is still to go, with whatever the SYN carried.
		INP_WUNLOCK(inp);
		so = lso;
		inp = sotoinpcb(so);
		INP_WLOCK(inp);
		tp = intotcpcb(inp);
		tp->snd_wnd = tiwin;
		tp->t_starttime = (uint32_t)ticks;
		tp->t_state = TCPS_ESTABLISHED;
		// Data or a FIN on the SYN means more processing will follow, so the ACK can wait and join
		// our SYN. With neither, it is due at once.
		tp->t_flags |= (tlen != 0 || (thflags & TH_FIN)) ? TF_NEEDSYN | TF_DELACK : TF_NEEDSYN | TF_ACKNOW;
		tcpstat.c[TCPS_CONNECTS]++;
		soisconnected(so);
		goto trimthenstep6;
	}

established:
	// An established connection (or one being made).
	tp->t_rcvtime = (uint32_t)ticks;
	// A connection pinned to an interface it does not know yet learns it from the first segment to
	// arrive here.
	if (tp->t_ifl_pin && (tp->t_flags & TF_IFL_LEARN)) {
		tp->t_ifl_index = m->m_pkthdr.rcvidx;
		tp->t_flags &= ~TF_IFL_LEARN;
	}
	// Traffic pushes the keepalive timer back, except while the keepalive guard runs its own
	// schedule.
	if (TCPS_HAVEESTABLISHED(tp->t_state) && tp->t_ka_probes == 0)
		tcp_timer_restart(tp, TT_KEEP, tp->t_keepidle);
	tcp_dooptions(&to, optp, optlen, thflags & TH_SYN);
	// Comes before options or numbers of the segment change the connection. A failure is dropped
	// without an answer.
	if (!tcp_auth_ok(m, nh, th, &to, (uint16_t)(off + tlen), (uint16_t)drop_hdrlen, tp->t_flags, tp->t_sa)) {
		tcpstat.c[TCPS_BADSIG]++;
		goto drop;
	}
	if (tp->t_state == TCPS_SYN_SENT && (thflags & TH_SYN)) {
		// Taken as received; the shifts and timestamps are used only
		// where this end asked for them too.
		if (to.flags & TOF_SCALE) {
			tp->t_flags |= TF_RCVD_SCALE;
			tp->requested_s_scale = to.wscale;
		}
		if (to.flags & TOF_TS) {
			tp->t_flags |= TF_RCVD_TSTMP;
			tp->ts_recent = to.tsval;
			tp->ts_recent_age = (uint32_t)ticks;
		}
		if (to.flags & TOF_MSS)
			tcp_mss(tp, to.mss);
		else if (tp->t_table_mss >= 1 && tp->t_table_mss <= 0xfffe)
			tcp_mss(tp, 0);
		if (tp->sack_enable) {
			if (to.flags & TOF_SACKPERM)
				tp->t_flags |= TF_SACK_PERMIT;
			else
				tp->sack_enable = 0;
		}
	}

	// Header prediction: the two common cases.
	if (tp->t_state == TCPS_ESTABLISHED && (thflags & (TH_SYN | TH_FIN | TH_RST | TH_URG | TH_ACK)) == TH_ACK &&
	    !(tp->t_flags & (TF_NEEDSYN | TF_NEEDFIN)) &&
	    (!(to.flags & TOF_TS) || (int32_t)(to.tsval - tp->ts_recent) >= 0) && th->th_seq == tp->rcv_nxt &&
	    tiwin != 0 && tiwin == tp->snd_wnd && tp->snd_nxt == tp->snd_max) {
		// The timestamp to echo is taken only from a segment that covers last_ack_sent. With
		// delayed ACKs that is the oldest one still unanswered, so the peer's measurement includes
		// the delay.
		if ((to.flags & TOF_TS) && SEQ_LEQ(th->th_seq, tp->last_ack_sent) &&
		    SEQ_LEQ(tp->last_ack_sent, th->th_seq + (tcp_seq)tlen)) {
			tp->ts_recent_age = (uint32_t)ticks;
			tp->ts_recent = to.tsval;
		}
		if (tlen == 0) {
			// A pure ACK qualifies if it covers new data, the congestion window is not the limit,
			// and no loss recovery is under way. The window then needs no adjusting.
			if (SEQ_GT(th->th_ack, tp->snd_una) && SEQ_LEQ(th->th_ack, tp->snd_max) && tp->snd_cwnd >= tp->snd_wnd &&
			    ((!tcp_do_newreno && !tp->sack_enable && tp->t_dupacks < 3) ||
				((tcp_do_newreno || tp->sack_enable) && !(tp->t_flags & TF_FASTRECOVERY) &&
				    !(to.flags & TOF_SACK) && tp->snd_holes == nullptr))) {
				// May be held even here, when the segment came from a listener or was looked up
				// twice. The end of this path does not release it.
				if (info_locked)
					INP_INFO_WUNLOCK(&tcbinfo);
				tcpstat.c[TCPS_PREDACK]++;
				ack_timing(tp, &to, th->th_ack);
				uint32_t acked = th->th_ack - tp->snd_una;
				tcpstat.c[TCPS_RCVACKPACK]++;
				tcpstat.c[TCPS_RCVACKBYTE] += acked;
				SOCKBUF_LOCK(&so->so_snd);
				sbdrop_locked(&so->so_snd, (int)acked);
				// Pulls the recovery point along just behind snd_una. Left far behind, it would in
				// time compare as ahead once the sequence numbers wrap.
				if (SEQ_GT(tp->snd_una, tp->snd_recover) && SEQ_LEQ(th->th_ack, tp->snd_recover))
					tp->snd_recover = th->th_ack - 1;
				tp->snd_una = th->th_ack;
				tp->snd_wl2 = th->th_ack;
				tp->t_dupacks = 0;
				m_freem(m);
				tcp6_nud_hint(inp);
				// Everything acknowledged stops the retransmit timer; otherwise it starts afresh,
				// unless persist is running, since the two exclude each other.
				if (tp->snd_una == tp->snd_max)
					tcp_timer_stop(tp, TT_REXMT);
				else if (!tcp_timer_pending(tp, TT_PERSIST))
					tcp_timer_arm(tp, TT_REXMT, tp->t_rxtcur);
				sowwakeup_locked(so);
				if (so->so_snd.sb_cc)
					(void)tcp_output(tp);
				INP_WUNLOCK(inp);
				return;
			}
		} else if (th->th_ack == tp->snd_una && tp->t_reassq == nullptr && tlen <= tcp_rcv_space(so)) {
			if (info_locked)
				INP_INFO_WUNLOCK(&tcbinfo);
			if (tp->sack_enable && tp->rcv_numsacks != 0)
				tcp_clean_sackreport(tp);
			tcpstat.c[TCPS_PREDDAT]++;
			tp->rcv_nxt += (tcp_seq)tlen;
			tp->snd_wl1 = th->th_seq;
			tp->rcv_up = tp->rcv_nxt;
			tcpstat.c[TCPS_RCVPACK]++;
			tcpstat.c[TCPS_RCVBYTE] += (uint32_t)tlen;
			tcp6_nud_hint(inp);
			SOCKBUF_LOCK(&so->so_rcv);
			// The application has shut down reading: the data is thrown away but still
			// acknowledged, as rcv_nxt has already moved.
			if (so->so_rcv.sb_state & SS_CANTRCVMORE) {
				m_freem(m);
			} else {
				m_adj(m, drop_hdrlen);
				sbappendstream_locked(&so->so_rcv, m);
			}
			sorwakeup_locked(so);
			delack_or_acknow(tp);
			if (tp->t_flags & TF_ACKNOW)
				(void)tcp_output(tp);
			goto check_delack;
		}
	}

	// The slow path.
	if (tcbinfo_lost_block(&info_locked, inp)) {
		inp = nullptr;
		tp = nullptr;
		goto findpcb;
	}
	{
		// From here on the table lock is held. The window is never less than what was already
		// promised: with 3000 bytes of room but a right edge 5000 ahead of rcv_nxt it stays 5000.
		long win = tcp_rcv_space(so);
		long adv = (long)(tp->rcv_adv - tp->rcv_nxt);
		tp->rcv_wnd = (uint32_t)(win > adv ? win : adv);
	}
	switch (tp->t_state) {
	case TCPS_SYN_RECEIVED:
		if ((thflags & TH_ACK) && (SEQ_LEQ(th->th_ack, tp->snd_una) || SEQ_GT(th->th_ack, tp->snd_max)))
			goto dropwithreset;
		break;
	case TCPS_SYN_SENT: {
		// An ACK for something never sent belongs to an older connection; the reset lets the peer
		// clear it.
		if ((thflags & TH_ACK) && (SEQ_LEQ(th->th_ack, tp->iss) || SEQ_GT(th->th_ack, tp->snd_max)))
			goto dropwithreset;
		if (thflags & TH_RST) {
			// A reset is believed here only along with an ACK, which the test above has already
			// found in range. A null return means the block is gone, so the exit must not unlock
			// it.
			if ((thflags & TH_ACK) && (tp = tcp_drop(tp, ECONNREFUSED)) == nullptr)
				inp = nullptr;
			goto drop;
		}
		if (!(thflags & TH_SYN))
			goto drop;
		tp->snd_wnd = th->th_win;
		tp->irs = th->th_seq;
		tp->rcv_nxt = tp->rcv_adv = tp->irs + 1;
		if (thflags & TH_ACK) {
			tcpstat.c[TCPS_CONNECTS]++;
			soisconnected(so);
			update_window_scale(tp);
			tp->rcv_adv += tp->rcv_wnd;
			// The SYN is acknowledged and was no byte in the send buffer, so snd_una moves past it
			// here.
			tp->snd_una++;
			if (tcp_timer_pending(tp, TT_DELACK) || (tp->t_flags & TF_RXWIN0SENT) ||
			    (!tcp_delack_enabled && !(tp->t_flags & TF_NEEDSYN)) || tlen == 0)
				tp->t_flags |= TF_ACKNOW;
			else
				tcp_timer_arm(tp, TT_DELACK, tcp_delacktime);
			tp->t_starttime = (uint32_t)ticks;
			// The application closed before the handshake ended, so the connection goes straight
			// on to sending its FIN.
			if (tp->t_flags & TF_NEEDFIN) {
				tp->t_state = TCPS_FIN_WAIT_1;
				tp->t_flags &= ~TF_NEEDFIN;
				thflags &= ~TH_SYN;
			} else {
				tp->t_state = TCPS_ESTABLISHED;
				tcp_timer_arm(tp, TT_KEEP, tp->t_keepidle);
			}
		} else {
			// A SYN without an ACK: both ends opened at once. Ours is acknowledged later, by way
			// of SYN_RECEIVED.
			tp->t_flags |= TF_ACKNOW;
			tcp_timer_stop(tp, TT_REXMT);
			tp->t_state = TCPS_SYN_RECEIVED;
		}
	trimthenstep6:
		// Steps over the SYN, so that the sequence number names the first data byte. Also entered
		// for a connection handed back by the SYN cache.
		th->th_seq++;
		if (tlen > (long)tp->rcv_wnd) {
			int excess = tlen - (int)tp->rcv_wnd;
			m_adj(m, -excess);
			tlen = (int)tp->rcv_wnd;
			thflags &= ~TH_FIN;
			tcpstat.c[TCPS_RCVPACKAFTERWIN]++;
			tcpstat.c[TCPS_RCVBYTEAFTERWIN] += (uint32_t)excess;
		}
		// One below this segment, so take_window sees it as newer and accepts its window.
		tp->snd_wl1 = th->th_seq - 1;
		tp->rcv_up = th->th_seq;
		if (thflags & TH_ACK)
			goto process_ack;
		goto step6;
	}
	case TCPS_FIN_WAIT_2:
		// Nobody is left to read and this end has finished sending. Rather than wait for a peer
		// that goes on talking, the connection is reset and closed.
		if ((so->so_rcv.sb_state & SS_CANTRCVMORE) && !(thflags & (TH_FIN | TH_RST))) {
			rstreason_close = 1;
			goto dropwithreset;
		}
		break;
	default:
		break;
	}

	// PAWS.
	if (!(thflags & TH_RST) && tcp_do_rfc1323 && tcp_do_rfc1323_paws && (to.flags & TOF_TS) && tp->ts_recent != 0 &&
	    (int32_t)(to.tsval - tp->ts_recent) < 0) {
		// An older timestamp marks an old duplicate, unless the saved one has aged past 24 days,
		// when the comparison has lost its meaning. It is then forgotten and the segment goes on.
		if ((uint32_t)ticks - tp->ts_recent_age < PAWS_IDLE_S * (uint32_t)hz) {
			tcpstat.c[TCPS_RCVDUPPACK]++;
			tcpstat.c[TCPS_RCVDUPBYTE] += (uint32_t)tlen;
			tcpstat.c[TCPS_PAWSDROP]++;
			// Data gets an ACK so that the peer learns where we stand; a bare ACK gets none, which
			// avoids ACKs answering ACKs.
			if (tlen)
				goto dropafterack;
			goto drop;
		}
		tp->ts_recent = 0;
	}
	if (tp->t_state == TCPS_SYN_RECEIVED && SEQ_LT(th->th_seq, tp->irs))
		goto dropwithreset;
	{
		// Cuts off what was already received. With rcv_nxt 1000, a segment at 900 with 150 bytes
		// loses 100 and goes on as 50 bytes at 1000.
		int todrop = (int)(tp->rcv_nxt - th->th_seq);
		if (todrop > 0) {
			// The SYN takes the first number, so it goes before any data, and the urgent pointer,
			// which is relative to the sequence number, moves with it.
			if (thflags & TH_SYN) {
				thflags &= ~TH_SYN;
				th->th_seq++;
				if (th->th_urp > 1)
					th->th_urp--;
				else
					thflags &= ~TH_URG;
				todrop--;
			}
			// Nothing new in it. It is emptied and acknowledged at once but not dropped, because
			// its ACK and window may still be of use.
			if (todrop > tlen || (todrop == tlen && !(thflags & TH_FIN))) {
				thflags &= ~TH_FIN;
				tp->t_flags |= TF_ACKNOW;
				todrop = tlen;
				tcpstat.c[TCPS_RCVDUPPACK]++;
				tcpstat.c[TCPS_RCVDUPBYTE] += (uint32_t)todrop;
			} else {
				tcpstat.c[TCPS_RCVPARTDUPPACK]++;
				tcpstat.c[TCPS_RCVPARTDUPBYTE] += (uint32_t)todrop;
			}
			drop_hdrlen += todrop;
			th->th_seq += (tcp_seq)todrop;
			tlen -= todrop;
			if (th->th_urp > todrop) {
				th->th_urp = (uint16_t)(th->th_urp - todrop);
			} else {
				thflags &= ~TH_URG;
				th->th_urp = 0;
			}
		}
	}
	// Data has arrived after the application let go of the socket, so it can never be read; a
	// reset tells the peer so.
	if ((so->so_state & SS_NOFDREF) && tp->t_state > TCPS_CLOSE_WAIT && tlen) {
		tcpstat.c[TCPS_RCVAFTERCLOSE]++;
		rstreason_close = 1;
		goto dropwithreset;
	}
	{
		// Cuts off what lies beyond the window. With rcv_nxt 1000 and a window of 500, 200 bytes
		// at 1400 end at 1600 and lose 100. A FIN sits after the last byte, so it is lost with
		// them.
		int todrop = (int)((th->th_seq + (tcp_seq)tlen) - (tp->rcv_nxt + tp->rcv_wnd));
		if (todrop > 0) {
			tcpstat.c[TCPS_RCVPACKAFTERWIN]++;
			if (todrop >= tlen) {
				tcpstat.c[TCPS_RCVBYTEAFTERWIN] += (uint32_t)tlen;
				// A reset past the window is dropped unanswered: an ACK
				// for it would tell a blind attacker where the window is.
				if (thflags & TH_RST)
					goto drop;
				// A probe of our closed window: the data is discarded, but the ACK is processed
				// and an answer is sent.
				if (tp->rcv_wnd == 0 && th->th_seq == tp->rcv_nxt) {
					tp->t_flags |= TF_ACKNOW;
					tcpstat.c[TCPS_RCVWINPROBE]++;
				} else {
					goto dropafterack;
				}
			} else {
				tcpstat.c[TCPS_RCVBYTEAFTERWIN] += (uint32_t)todrop;
			}
			m_adj(m, -todrop);
			tlen -= todrop;
			thflags &= ~(TH_PUSH | TH_FIN);
		}
	}
	// Same rule as on the fast path, with a SYN or FIN counted as one more sequence number.
	if ((to.flags & TOF_TS) && SEQ_LEQ(th->th_seq, tp->last_ack_sent) &&
	    SEQ_LEQ(tp->last_ack_sent, th->th_seq + (tcp_seq)tlen + ((thflags & (TH_SYN | TH_FIN)) != 0))) {
		tp->ts_recent_age = (uint32_t)ticks;
		tp->ts_recent = to.tsval;
	}

	if (thflags & TH_RST) {
		// Measured from last_ack_sent, the point the peer knows of, rather than from rcv_nxt. A
		// zero window still admits the one exact number.
		bool inwin = (SEQ_GEQ(th->th_seq, tp->last_ack_sent) && SEQ_LT(th->th_seq, tp->last_ack_sent + tp->rcv_wnd)) ||
		    (tp->rcv_wnd == 0 && th->th_seq == tp->last_ack_sent);
		if (!inwin)
			goto drop;
		// With this switch on, an in-window reset that misses rcv_nxt gets an ACK instead; a real
		// peer can then send the reset again with the right number.
		if (tcp_rst_fin_ack && th->th_seq != tp->rcv_nxt) {
			challenge_ack(tp, nh, th, TCPS_RST_CHALLENGE);
			goto drop;
		}
		switch (tp->t_state) {
		case TCPS_SYN_RECEIVED:
			so->so_error = ECONNREFUSED;
			goto close;
		case TCPS_ESTABLISHED:
			if (tcp_rst_dbg)
				rst_dbg_line(tp, th);
			// An established connection accepts a reset only at exactly last_ack_sent. The
			// exceptions are the looser switch and a failed ACK send, where the number kept from
			// that failure also counts.
			if (!(th->th_seq == tp->last_ack_sent || tcp_insecure_rst ||
				(tp->is_ack_send_failed == 1 && th->th_seq == tp->err_last_ack_sent))) {
				tcpstat.c[TCPS_BADRST]++;
				if (tcp_rst_dbg)
					log(LOG_ERR, "TCP_RST_DBG: INPUT: Dropping the RST\n");
				goto drop;
			}
			if (tcp_rst_dbg)
				log(LOG_ERR, "TCP_RST_DBG: INPUT: Processing the RST\n");
			[[fallthrough]];
		case TCPS_CLOSE_WAIT:
		case TCPS_FIN_WAIT_1:
		case TCPS_FIN_WAIT_2:
			so->so_error = ECONNRESET;
		close:
			tp->t_state = TCPS_CLOSED;
			tcpstat.c[TCPS_DROPS]++;
			tp = tcp_close(tp);
			break;
		case TCPS_CLOSING:
		case TCPS_LAST_ACK:
			// Both sides have already sent their FIN, so the reset ends the connection without an
			// error for the application.
			tp = tcp_close(tp);
			break;
		default:
			break;
		}
		// Closing took the block along. With inp null the exit releases only the table lock and
		// the segment.
		if (tp == nullptr)
			inp = nullptr;
		goto drop;
	}
	if (thflags & TH_SYN) {
		if (tcp_rst_syn_ack) {
			challenge_ack(tp, nh, th, TCPS_SYN_CHALLENGE);
			goto drop;
		}
		if ((tp = tcp_drop(tp, ECONNRESET)) == nullptr)
			inp = nullptr;
		goto drop;
	}
	if (!(thflags & TH_ACK)) {
		// Only a connection whose handshake is unfinished may go on without an ACK, with its data
		// held for later.
		if (tp->t_state == TCPS_SYN_RECEIVED || (tp->t_flags & TF_NEEDSYN))
			goto step6;
		goto drop;
	}

	// ACK processing.
	if (tp->t_state == TCPS_SYN_RECEIVED) {
		tcpstat.c[TCPS_CONNECTS]++;
		soisconnected(so);
		update_window_scale(tp);
		tp->t_starttime = (uint32_t)ticks;
		if (tp->t_flags & TF_NEEDFIN) {
			tp->t_state = TCPS_FIN_WAIT_1;
			tp->t_flags &= ~TF_NEEDFIN;
		} else {
			tp->t_state = TCPS_ESTABLISHED;
			if (tp->t_ka_probes == 0)
				tcp_timer_arm(tp, TT_KEEP, tp->t_keepidle);
		}
		// Delivers what was queued during the handshake. A segment with data or a FIN skips this,
		// since its own delivery below does the same work.
		if (tlen == 0 && !(thflags & TH_FIN)) {
			int none = 0;
			(void)tcp_reass(tp, nullptr, &none, nullptr);
		}
		tp->snd_wl1 = th->th_seq - 1;
	}
process_ack:
	if (tp->t_state < TCPS_SYN_RECEIVED)
		goto step6;
	if (SEQ_GT(th->th_ack, tp->snd_max)) {
		tcpstat.c[TCPS_RCVACKTOOMUCH]++;
		goto dropafterack;
	}
	if (tp->sack_enable && ((to.flags & TOF_SACK) || tp->snd_holes != nullptr))
		sack_added = tcp_sack_doack(tp, &to, th->th_ack);
	if (SEQ_LEQ(th->th_ack, tp->snd_una)) {
		// A duplicate only without data, and at the window already held
		// unless it SACKs data not SACKed before: a receiver that widens
		// its window with every segment it takes would otherwise never
		// let a recovery start.
		if (tlen == 0 && (tiwin == tp->snd_wnd || sack_added)) {
			// The window it carries is taken before anything is sent.
			if (tiwin != tp->snd_wnd && take_window(tp, th, tiwin, tlen))
				needoutput = true;
			tcpstat.c[TCPS_RCVDUPACK]++;
			if (zero_window_guard(tp, tiwin)) {
				rstreason_close = 1;
				goto dropwithreset;
			}
			// Counts only while data is outstanding and the ACK repeats snd_una exactly; an older
			// one says nothing about a loss.
			if (!tcp_timer_pending(tp, TT_REXMT) || th->th_ack != tp->snd_una) {
				tp->t_dupacks = 0;
			} else if (++tp->t_dupacks > 3 ||
			    ((tcp_do_newreno || tp->sack_enable) && (tp->t_flags & TF_FASTRECOVERY))) {
				// Each further duplicate means a segment has left the network, so the window opens
				// by one segment to let another out.
				if (tp->sack_enable && (tp->t_flags & TF_FASTRECOVERY)) {
					// New data only while less than half the old window
					// is in flight.
					uint32_t awnd = (tp->snd_nxt - tp->snd_fack) + (uint32_t)tp->sackhint_bytes_rexmit;
					if (awnd < tp->snd_ssthresh) {
						tp->snd_cwnd += tp->t_maxseg;
						if (tp->snd_cwnd > tp->snd_ssthresh)
							tp->snd_cwnd = tp->snd_ssthresh;
					}
				} else {
					tp->snd_cwnd += tp->t_maxseg;
				}
				(void)tcp_output(tp);
				goto drop;
			} else if (tp->t_dupacks == 3 || (tp->sack_enable && tcp_sack_islost(tp))) {
				// With SACK the hole is also lost once three segments
				// above it are SACKed, however few duplicates said so.
				if (tp->sack_enable) {
					if (tp->t_flags & TF_FASTRECOVERY) {
						tp->t_dupacks = 0;
						goto step6;
					}
				} else if (tcp_do_newreno && SEQ_LEQ(th->th_ack, tp->snd_recover)) {
					tp->t_dupacks = 0;
					goto step6;
				}
				// Half the usable window in whole segments, but at least two: 20000 with 1460
				// gives 6 segments, 8760 bytes.
				uint32_t w = tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd;
				uint32_t segs = w / 2 / tp->t_maxseg;
				tp->snd_ssthresh = (segs < 2 ? 2 : segs) * tp->t_maxseg;
				tp->t_flags |= TF_FASTRECOVERY;
				// Recovery lasts until everything sent so far is acknowledged.
				tp->snd_recover = tp->snd_max;
				tcp_timer_stop(tp, TT_REXMT);
				tp->t_rtttime = 0;
				if (tp->sack_enable) {
					tcpstat.c[TCPS_SACK_RECOVERY_EPISODE]++;
					tp->sack_newdata = tp->snd_nxt;
					// With SACK the window restarts at one segment and the scoreboard decides what
					// is sent.
					tp->snd_cwnd = tp->t_maxseg;
					(void)tcp_output(tp);
					goto drop;
				}
				tcp_seq onxt = tp->snd_nxt;
				// Moves back to the missing segment and allows exactly one to go. Afterwards the
				// window becomes the threshold plus one segment for each duplicate, less those
				// already sent by limited transmit, and snd_nxt returns to where it was.
				tp->snd_nxt = th->th_ack;
				tp->snd_cwnd = tp->t_maxseg;
				(void)tcp_output(tp);
				tp->snd_cwnd = tp->snd_ssthresh + tp->t_maxseg * (uint32_t)(tp->t_dupacks - tp->snd_limited);
				if (SEQ_GT(onxt, tp->snd_nxt))
					tp->snd_nxt = onxt;
				goto drop;
			} else if (tcp_do_rfc3042) {
				// The first duplicates may each release one new segment, which keeps ACKs coming
				// when few segments are in flight. The window is raised for this one call and then
				// put back, so it does not grow.
				uint32_t ocwnd = tp->snd_cwnd;
				tcp_seq omax = tp->snd_max;
				if (tp->t_dupacks == 1)
					tp->snd_limited = 0;
				tp->snd_cwnd = (tp->snd_nxt - tp->snd_una) + (uint32_t)(tp->t_dupacks - tp->snd_limited) * tp->t_maxseg;
				(void)tcp_output(tp);
				// The advance of snd_max shows what really went out; a later duplicate then does
				// not pay for the same segment twice.
				uint32_t sent = tp->snd_max - omax;
				if (sent > tp->t_maxseg)
					tp->snd_limited = 2;
				else if (sent > 0)
					tp->snd_limited++;
				tp->snd_cwnd = ocwnd;
				goto drop;
			}
		} else {
			tp->t_dupacks = 0;
		}
		goto step6;
	}
	// New data acknowledged.
	if ((tcp_do_newreno || tp->sack_enable) && (tp->t_flags & TF_FASTRECOVERY)) {
		if (SEQ_LT(th->th_ack, tp->snd_recover) && tp->sack_enable) {
			// Part of the lost range is filled and more is missing, so recovery goes on.
			tcp_sack_partialack(tp, th);
		} else if (SEQ_LT(th->th_ack, tp->snd_recover)) {
			tcp_seq onxt = tp->snd_nxt;
			uint32_t ocwnd = tp->snd_cwnd;
			tcp_timer_stop(tp, TT_REXMT);
			tp->t_rtttime = 0;
			tp->snd_nxt = th->th_ack;
			// snd_una has not moved yet, so the acknowledged bytes are added to leave room for
			// exactly one segment from th_ack.
			tp->snd_cwnd = tp->t_maxseg + (th->th_ack - tp->snd_una);
			tp->t_flags |= TF_ACKNOW;
			(void)tcp_output(tp);
			tp->snd_cwnd = ocwnd;
			if (SEQ_GT(onxt, tp->snd_nxt))
				tp->snd_nxt = onxt;
			uint32_t acked = th->th_ack - tp->snd_una;
			// Takes the acknowledged data out of the inflated window and gives one segment back
			// for the retransmission.
			tp->snd_cwnd = tp->snd_cwnd > acked ? tp->snd_cwnd - acked : 0;
			tp->snd_cwnd += tp->t_maxseg;
		} else if (SEQ_GT(th->th_ack + tp->snd_ssthresh, tp->snd_max)) {
			// Less in flight than the threshold: no burst of it at once.
			tp->snd_cwnd = tp->snd_max - th->th_ack + tp->t_maxseg;
		} else {
			tp->snd_cwnd = tp->snd_ssthresh;
		}
	} else if (!tcp_do_newreno && !tp->sack_enable && tp->t_dupacks >= 3 && tp->snd_cwnd > tp->snd_ssthresh) {
		tp->snd_cwnd = tp->snd_ssthresh;
	}
	tp->t_dupacks = 0;
	// Our SYN was still waiting to be acknowledged. Counting it here leaves data bytes alone in
	// the acked figure below.
	if (tp->t_flags & TF_NEEDSYN) {
		tp->t_flags &= ~TF_NEEDSYN;
		tp->snd_una++;
		update_window_scale(tp);
	}
	{
		uint32_t acked = th->th_ack - tp->snd_una;
		tcpstat.c[TCPS_RCVACKPACK]++;
		tcpstat.c[TCPS_RCVACKBYTE] += acked;
		ack_timing(tp, &to, th->th_ack);
		// With nothing outstanding the timer stops, and output is asked for because more data may
		// be waiting.
		if (th->th_ack == tp->snd_max) {
			tcp_timer_stop(tp, TT_REXMT);
			needoutput = true;
		} else if (!tcp_timer_pending(tp, TT_PERSIST)) {
			tcp_timer_arm(tp, TT_REXMT, tp->t_rxtcur);
		}
		if (acked == 0)
			goto step6;
		if (!((tcp_do_newreno || tp->sack_enable) && (tp->t_flags & TF_FASTRECOVERY))) {
			uint32_t cw = tp->snd_cwnd, incr = tp->t_maxseg;
			// Below the threshold the window grows by a full segment per ACK; above it by segment
			// squared over window, so 1460 at 14600 adds 146. The cap is the largest window the
			// scale can express.
			if (cw > tp->snd_ssthresh)
				incr = incr * incr / cw;
			uint32_t cap = TCP_MAXWIN << tp->snd_scale;
			tp->snd_cwnd = cw + incr < cap ? cw + incr : cap;
		}
		// Our SYN, while unacknowledged (snd_una still at iss), takes one
		// sequence number that is no byte of the send buffer.
		uint32_t data_acked = tp->snd_una == tp->iss ? acked - 1 : acked;
		SOCKBUF_LOCK(&so->so_snd);
		// More was acknowledged than the buffer holds, and the extra number is our FIN. With 100
		// bytes buffered, 101 acknowledged means the FIN arrived.
		if (data_acked > so->so_snd.sb_cc) {
			// Never below nothing: a window the peer shrank would wrap.
			tp->snd_wnd = tp->snd_wnd > so->so_snd.sb_cc ? tp->snd_wnd - so->so_snd.sb_cc : 0;
			sbdrop_locked(&so->so_snd, (int)so->so_snd.sb_cc);
			ourfinisacked = true;
		} else {
			sbdrop_locked(&so->so_snd, (int)data_acked);
			if (tp->snd_wnd >= data_acked)
				tp->snd_wnd -= data_acked;
		}
		sowwakeup_locked(so);
		if (tcp_do_newreno || tp->sack_enable) {
			if (!(tp->t_flags & TF_FASTRECOVERY)) {
				if (SEQ_GT(tp->snd_una, tp->snd_recover) && SEQ_LEQ(th->th_ack, tp->snd_recover))
					tp->snd_recover = th->th_ack - 1;
			} else if (SEQ_GEQ(th->th_ack, tp->snd_recover)) {
				// Cleared only now, because the window adjustments above still had to see that
				// recovery was under way.
				tp->t_flags &= ~TF_FASTRECOVERY;
			}
		}
		tp->snd_una = th->th_ack;
		if (tp->sack_enable && SEQ_GT(tp->snd_una, tp->snd_recover))
			tp->snd_recover = tp->snd_una;
		// After a step back for retransmission the ACK can overtake snd_nxt; sending acknowledged
		// data again would be pointless.
		if (SEQ_LT(tp->snd_nxt, tp->snd_una))
			tp->snd_nxt = tp->snd_una;
		switch (tp->t_state) {
		case TCPS_FIN_WAIT_1:
			if (ourfinisacked) {
				// With reading shut as well, the wait for the peer's FIN gets a time limit.
				// Otherwise the connection may stay half open as long as the application reads.
				if (so->so_rcv.sb_state & SS_CANTRCVMORE) {
					soisdisconnected(so);
					tcp_timer_arm(tp, TT_2MSL, tp->t_maxidle);
				}
				tp->t_state = TCPS_FIN_WAIT_2;
			}
			break;
		case TCPS_CLOSING:
			if (ourfinisacked) {
				// Time-wait handling takes over here, so this path touches neither tp nor the
				// block afterwards, and releases just the table lock and the segment.
				tcp_twstart(tp);
				INP_INFO_WUNLOCK(&tcbinfo);
				m_freem(m);
				return;
			}
			break;
		case TCPS_LAST_ACK:
			if (ourfinisacked) {
				if ((tp = tcp_close(tp)) == nullptr)
					inp = nullptr;
				goto drop;
			}
			break;
		case TCPS_TIME_WAIT:
			tcp_timer_arm(tp, TT_2MSL, 2 * tcp_msl);
			goto dropafterack;
		default:
			break;
		}
	}

step6:
	if ((thflags & TH_ACK) && take_window(tp, th, tiwin, tlen))
		needoutput = true;
	// Urgent data.
	if ((thflags & TH_URG) && th->th_urp != 0 && !TCPS_HAVERCVDFIN(tp->t_state)) {
		SOCKBUF_LOCK(&so->so_rcv);
		// An urgent pointer reaching further than a receive buffer may ever hold is ignored, and
		// the data is treated as ordinary.
		if (th->th_urp + so->so_rcv.sb_cc > sb_max) {
			th->th_urp = 0;
			thflags &= ~TH_URG;
			SOCKBUF_UNLOCK(&so->so_rcv);
		} else {
			if (SEQ_GT(th->th_seq + th->th_urp, tp->rcv_up)) {
				tp->rcv_up = th->th_seq + th->th_urp;
				// The mark's distance from the start of the buffer. With 10 bytes queued and an
				// urgent pointer of 5 on the next segment it is 14, the fifth new byte.
				so->so_oobmark = so->so_rcv.sb_cc + (tp->rcv_up - tp->rcv_nxt) - 1;
				if (so->so_oobmark == 0)
					so->so_rcv.sb_state |= SS_RCVATMARK;
				sohasoutofband(so);
				tp->t_oobflags &= (uint8_t)~(TCPOOB_HAVEDATA | TCPOOB_HADDATA);
			}
			SOCKBUF_UNLOCK(&so->so_rcv);
			// The byte is lifted out only if this segment contains it and the socket does not want
			// it inline.
			if (th->th_urp <= (uint32_t)tlen && !(so->so_options & SO_OOBINLINE))
				pulloutofband(so, tp, m, drop_hdrlen + th->th_urp - 1);
		}
	} else if (SEQ_GT(tp->rcv_nxt, tp->rcv_up)) {
		// Keeps the urgent mark from falling far behind, where a wrap would make it look like new
		// urgent data.
		tp->rcv_up = tp->rcv_nxt;
	}
	// Data and FIN.
	if ((tlen || (thflags & TH_FIN)) && !TCPS_HAVERCVDFIN(tp->t_state)) {
		// The header may go with the data it sits in once delivered.
		tcp_seq save_start = th->th_seq;
		int save_tlen = tlen;
		m_adj(m, drop_hdrlen);
		// In order, with nothing queued ahead and the handshake complete: the data goes straight
		// to the socket. Everything else goes through the reassembly queue.
		if (th->th_seq == tp->rcv_nxt && tp->t_reassq == nullptr && TCPS_HAVEESTABLISHED(tp->t_state)) {
			delack_or_acknow(tp);
			tp->rcv_nxt += (tcp_seq)tlen;
			tcpstat.c[TCPS_RCVPACK]++;
			tcpstat.c[TCPS_RCVBYTE] += (uint32_t)tlen;
			tcp6_nud_hint(inp);
			SOCKBUF_LOCK(&so->so_rcv);
			if (so->so_rcv.sb_state & SS_CANTRCVMORE)
				m_freem(m);
			else
				sbappendstream_locked(&so->so_rcv, m);
			sorwakeup_locked(so);
		} else {
			// Reassembly must see the flags as trimmed above, not as received. It reports a FIN
			// only through its return value, once the data in front of it is complete.
			th->th_flags = thflags;
			thflags = (uint8_t)((thflags & ~TH_FIN) | tcp_reass(tp, th, &tlen, m));
			tp->t_flags |= TF_ACKNOW;
		}
		// The block as it came, before reassembly trimmed what it
		// already held.
		if (tlen > 0 && tp->sack_enable)
			tcp_update_sack_list(tp, save_start, save_start + (tcp_seq)save_tlen);
		m = nullptr;
	} else {
		m_freem(m);
		m = nullptr;
		thflags &= ~TH_FIN;
	}
	if (thflags & TH_FIN) {
		if (!TCPS_HAVERCVDFIN(tp->t_state)) {
			socantrcvmore(so);
			// While our own SYN is still to go, the ACK for the FIN can travel with it.
			if (tp->t_flags & TF_NEEDSYN)
				tp->t_flags |= TF_DELACK;
			else
				tp->t_flags |= TF_ACKNOW;
			// A FIN takes one sequence number.
			tp->rcv_nxt++;
		}
		// Our own FIN decides the next state: not yet sent leads to CLOSE_WAIT, sent but
		// unacknowledged to CLOSING, and acknowledged to time-wait.
		switch (tp->t_state) {
		case TCPS_SYN_RECEIVED:
			tp->t_starttime = (uint32_t)ticks;
			[[fallthrough]];
		case TCPS_ESTABLISHED:
			tp->t_state = TCPS_CLOSE_WAIT;
			break;
		case TCPS_FIN_WAIT_1:
			tp->t_state = TCPS_CLOSING;
			break;
		case TCPS_FIN_WAIT_2:
			tcp_twstart(tp);
			INP_INFO_WUNLOCK(&tcbinfo);
			return;
		case TCPS_TIME_WAIT:
			tcp_timer_arm(tp, TT_2MSL, 2 * tcp_msl);
			break;
		default:
			break;
		}
	}
	// Not needed for sending, so it is released before output and other connections can proceed.
	INP_INFO_WUNLOCK(&tcbinfo);
	if (needoutput || (tp->t_flags & TF_ACKNOW))
		(void)tcp_output(tp);
// Turns the request for a delayed ACK into a running timer. The fast path joins here with the
// table lock already released, since this end frees only the block.
check_delack:
	if (tp->t_flags & TF_DELACK) {
		tp->t_flags &= ~TF_DELACK;
		tcp_timer_arm(tp, TT_DELACK, tcp_delacktime);
	}
	INP_WUNLOCK(inp);
	return;

dropafterack:
	// An ACK outside the range during the handshake gets a reset; answering it with an ACK could
	// set the two ends replying to each other.
	if (tp->t_state == TCPS_SYN_RECEIVED && (thflags & TH_ACK) &&
	    (SEQ_LEQ(th->th_ack, tp->snd_una) || SEQ_GT(th->th_ack, tp->snd_max)))
		goto dropwithreset;
	// Released without a test, because the jumps to this label come from the slow path, where the
	// lock is held.
	INP_INFO_WUNLOCK(&tcbinfo);
	tp->t_flags |= TF_ACKNOW;
	(void)tcp_output(tp);
	INP_WUNLOCK(inp);
	m_freem(m);
	return;

dropwithreset:
	respond_reset(tp, m, nh, th, tlen);
	m = nullptr;
	// The cases that set rstreason_close also end the connection, after the reset has been built
	// from its state. They arise only where the table lock is held.
	if (tp != nullptr && rstreason_close && (tp = tcp_close(tp)) == nullptr)
		inp = nullptr;
	if (inp != nullptr)
		INP_WUNLOCK(inp);
	if (info_locked)
		INP_INFO_WUNLOCK(&tcbinfo);
	return;

// The common silent exit. Whatever is null has been handed on or freed already and is skipped.
drop:
	if (inp != nullptr)
		INP_WUNLOCK(inp);
	if (info_locked)
		INP_INFO_WUNLOCK(&tcbinfo);
	if (m != nullptr)
		m_freem(m);
}

// These switches are read without a lock as segments are processed, so a change such as blackhole
// takes effect with the next segment.
SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, log_in_vain, CTLFLAG_RW, &tcp_log_in_vain, 0,
    "Log all incoming TCP connections");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, blackhole, CTLFLAG_RW, &tcp_blackhole, 0,
    "Do not send RST when dropping refused connections");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, drop_synfin, CTLFLAG_RW, &tcp_drop_synfin, 0, "Drop TCP packets with SYN+FIN set");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, delayed_ack, CTLFLAG_RW, &tcp_delack_enabled, 0,
    "Delay ACK to try and piggyback it onto a data packet");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc1323_paws, CTLFLAG_RW, &tcp_do_rfc1323_paws, 0, "Enable PAWS");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc3042, CTLFLAG_RW, &tcp_do_rfc3042, 0, "Enable RFC 3042 (Limited Transmit)");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc3390, CTLFLAG_RW, &tcp_do_rfc3390, 0,
    "Enable RFC 3390 (Increasing TCP's Initial Congestion Window)");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, newreno, CTLFLAG_RW, &tcp_do_newreno, 0, "Enable NewReno Algorithms");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, insecure_rst, CTLFLAG_RW, &tcp_insecure_rst, 0,
    "Follow the old (insecure) criteria for accepting RST packets");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, tcp_rst_fin_ack, CTLFLAG_RW, &tcp_rst_fin_ack, 0,
    "Answer an in-window RST off the expected sequence number with an ACK");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, tcp_rst_syn_ack, CTLFLAG_RW, &tcp_rst_syn_ack, 0,
    "Answer an in-window SYN with an ACK");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, ddos_prevent, CTLFLAG_RW, &tcp_ddos_attack_prevent, 0,
    "Watch connections accepted with a zero window");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, ddos_tolerance, CTLFLAG_RW, &tcp_ddos_attack_tolerance, 0,
    "Zero-window duplicate ACKs tolerated from such a connection");
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, sack, CTLFLAG_RW, nullptr, "TCP SACK");
// Read here only while a SYN's options are parsed; a running connection goes by its own
// sack_enable.
SYSCTL_INT(_net_inet_tcp_sack, OID_AUTO, enable, CTLFLAG_RW, &tcp_do_sack, 0, "Enable SACK permitted options");
