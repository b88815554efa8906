// The out-of-order queue of a connection: segments held in sequence order
// until the gap before them fills, bounded per connection and for the
// whole system in buffer bytes (the room the buffers take, not the data
// they hold) and in segments, then delivered to the socket in order.
#include "sys/netinet/tcp/tcp_var.h"

#include "sys/netinet6/tcp6_var.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"

// Holds segments that arrive ahead of rcv_nxt and hands them to the socket once they become
// contiguous. tcp_reass checks the limits, trims overlap against its neighbours, links the segment
// by sequence number, then delivers from the head while the head matches rcv_nxt. These counters
// span the connections, with matching ones in each tcpcb, and account changes both together.
// Whatever links or drops an entry must therefore call account with the same size, which works
// because sizes count buffers and trimming data doesn't change them.
int tcp_reass_maxseg;
int tcp_reass_qsize;
int tcp_reass_maxqlen = 48;
int tcp_reass_localsocksize = 196608;
int tcp_reass_maxsocksize = 20480000;
int tcp_reass_cursocksize;
int tcp_reass_overflows;

namespace {

uma_zone_t tcp_reass_zone;

// Replaces the limit even when the boot tunable had set it, and moves the zone's limit along:
// 25600 clusters give 1600 segments.
void tcp_reass_zone_change(void *)
{
	tcp_reass_maxseg = nmbclusters / 16;
	uma_zone_set_max(tcp_reass_zone, tcp_reass_maxseg);
}

void account(struct tcpcb *tp, int segs, int bytes)
{
	tp->t_reassq_len += segs;
	tcp_reass_qsize += segs;
	tp->t_reassq_bytes = (uint32_t)((int)tp->t_reassq_bytes + bytes);
	tcp_reass_cursocksize += bytes;
}

// tqe_prev holds the address of the pointer that leads here, either the queue head or the previous
// entry's tqe_next, so the head needs no special case. The caller still has to account for and
// free the entry.
void unlink_entry(struct tcpcb *tp, struct tcpreass_entry *q)
{
	if (q->tqe_next != nullptr)
		q->tqe_next->tqe_prev = q->tqe_prev;
	*q->tqe_prev = q->tqe_next;
	(void)tp;
}

void link_after(struct tcpcb *tp, struct tcpreass_entry *p, struct tcpreass_entry *te)
{
	struct tcpreass_entry **pp = p != nullptr ? &p->tqe_next : &tp->t_reassq;
	te->tqe_next = *pp;
	te->tqe_prev = pp;
	if (*pp != nullptr)
		(*pp)->tqe_prev = &te->tqe_next;
	*pp = te;
}

} // namespace

void tcp_reass_init(void)
{
	tcp_reass_maxseg = nmbclusters / 16;
	TUNABLE_INT_FETCH("net.inet.tcp.reass.maxsegments", &tcp_reass_maxseg);
	tcp_reass_zone = uma_zcreate("tcpreass", sizeof(struct tcpreass_entry), nullptr, nullptr, nullptr, nullptr,
	    UMA_ALIGN_PTR, UMAZ_NOFREE);
	uma_zone_set_max(tcp_reass_zone, tcp_reass_maxseg);
	EVENTHANDLER_REGISTER(nmbclusters_change, tcp_reass_zone_change, nullptr, 10000);
}

// A 2048-byte cluster holding 100 bytes counts as 2048. M_EXT is tested first because a packet
// header mbuf can carry external storage too.
int tcp_get_packet_size(const struct mbuf *m)
{
	int size = 0;
	for (; m != nullptr; m = m->m_next) {
		if (m->m_flags & M_EXT)
			size += (int)m->m_ext.ext_size;
		else if (m->m_flags & M_PKTHDR)
			size += MHLEN;
		else
			size += MLEN;
	}
	return size;
}

// Takes ownership of m. With a null th nothing is queued and only delivery of what already waits
// is tried. Returns the FIN flag of the last segment delivered, otherwise 0; *tlenp becomes the
// length kept, or 0 if the segment was dropped.
int tcp_reass(struct tcpcb *tp, struct tcphdr *th, int *tlenp, struct mbuf *m)
{
	struct socket *so = tp->t_inpcb->inp_socket;
	if (th != nullptr) {
		tcp_seq seq = th->th_seq;
		int tlen = *tlenp;
		int size = tcp_get_packet_size(m);
		// The segment that fills the gap is always taken: it delivers.
		if (seq != tp->rcv_nxt &&
		    (tcp_reass_qsize + 1 >= tcp_reass_maxseg || tp->t_reassq_len >= tcp_reass_maxqlen ||
			tcp_reass_cursocksize + size > tcp_reass_maxsocksize ||
			(int)tp->t_reassq_bytes + size > tcp_reass_localsocksize)) {
			tcp_reass_overflows++;
			tcpstat.c[TCPS_RCVMEMDROP]++;
			m_freem(m);
			*tlenp = 0;
			return 0;
		}
		auto *te = static_cast<struct tcpreass_entry *>(uma_zalloc(tcp_reass_zone, M_NOWAIT));
		if (te == nullptr) {
			tcpstat.c[TCPS_RCVMEMDROP]++;
			m_freem(m);
			*tlenp = 0;
			return 0;
		}
		// Charged before the overlap checks, so the duplicate path below has to give it back.
		account(tp, 1, size);
		struct tcpreass_entry *p = nullptr, *q;
		for (q = tp->t_reassq; q != nullptr && SEQ_LEQ(q->tqe_seq, seq); q = q->tqe_next)
			p = q;
		if (p != nullptr) {
			// i is how far the earlier entry reaches into this one. With 1000 to 1499 queued, 100
			// bytes at 1300 give i = 200 and are dropped; 300 bytes there are cut to 100 at 1500.
			int i = (int)(p->tqe_seq + (tcp_seq)p->tqe_len - seq);
			if (i > 0) {
				if (i >= tlen) {
					tcpstat.c[TCPS_RCVDUPPACK]++;
					tcpstat.c[TCPS_RCVDUPBYTE] += (uint32_t)tlen;
					m_freem(m);
					uma_zfree(tcp_reass_zone, te);
					account(tp, -1, -size);
					*tlenp = 0;
					goto present;
				}
				m_adj(m, i);
				tlen -= i;
				seq += (tcp_seq)i;
			}
		}
		tcpstat.c[TCPS_RCVOOPACK]++;
		tcpstat.c[TCPS_RCVOOBYTE] += (uint32_t)tlen;
		q = p != nullptr ? p->tqe_next : tp->t_reassq;
		while (q != nullptr) {
			// Here i is the overlap with the next entry. New data ending at 1800 cuts 100 bytes
			// off the front of an entry at 1700, while an entry it covers completely is removed.
			int i = (int)(seq + (tcp_seq)tlen - q->tqe_seq);
			if (i <= 0)
				break;
			if (i < q->tqe_len) {
				q->tqe_seq += (tcp_seq)i;
				q->tqe_len -= i;
				m_adj(q->tqe_m, i);
				break;
			}
			struct tcpreass_entry *nq = q->tqe_next;
			unlink_entry(tp, q);
			account(tp, -1, -tcp_get_packet_size(q->tqe_m));
			m_freem(q->tqe_m);
			uma_zfree(tcp_reass_zone, q);
			q = nq;
		}
		te->tqe_len = tlen;
		te->tqe_seq = seq;
		te->tqe_flags = th->th_flags & TH_FIN;
		te->tqe_m = m;
		link_after(tp, p, te);
		*tlenp = tlen;
	}
present:
	// Data that comes before the connection is established stays queued for a later call.
	if (!TCPS_HAVEESTABLISHED(tp->t_state))
		return 0;
	struct tcpreass_entry *q = tp->t_reassq;
	if (q == nullptr || q->tqe_seq != tp->rcv_nxt)
		return 0;
	int fin = 0;
	SOCKBUF_LOCK(&so->so_rcv);
	// With rcv_nxt 1000 and entries 1000+500, 1500+200 and 1900+100, the first two go out and
	// rcv_nxt stops at 1700.
	while ((q = tp->t_reassq) != nullptr && q->tqe_seq == tp->rcv_nxt) {
		tp->rcv_nxt += (tcp_seq)q->tqe_len;
		fin = q->tqe_flags & TH_FIN;
		unlink_entry(tp, q);
		// Measured before the append, which gives the chain to the socket buffer. If the reader
		// has shut down, the data is freed but still counts as received.
		account(tp, -1, -tcp_get_packet_size(q->tqe_m));
		if (so->so_rcv.sb_state & SS_CANTRCVMORE)
			m_freem(q->tqe_m);
		else
			sbappendstream_locked(&so->so_rcv, q->tqe_m);
		uma_zfree(tcp_reass_zone, q);
	}
	tcp6_nud_hint(tp->t_inpcb);
	// Also releases the so_rcv lock taken above.
	sorwakeup_locked(so);
	return fin;
}

void tcp_reass_flush(struct tcpcb *tp)
{
	struct tcpreass_entry *q;
	while ((q = tp->t_reassq) != nullptr) {
		unlink_entry(tp, q);
		account(tp, -1, -tcp_get_packet_size(q->tqe_m));
		m_freem(q->tqe_m);
		uma_zfree(tcp_reass_zone, q);
	}
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, reass, CTLFLAG_RW, nullptr, "TCP Segment Reassembly Queue");
// Read-only, since a change here alone would not move the zone's limit.
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, maxsegments, CTLFLAG_RD, &tcp_reass_maxseg, 0,
    "Global maximum number of TCP Segments in Reassembly Queue");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, cursegments, CTLFLAG_RD, &tcp_reass_qsize, 0,
    "Global number of TCP Segments currently in Reassembly Queue");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, maxqlen, CTLFLAG_RW, &tcp_reass_maxqlen, 0,
    "Maximum number of TCP Segments per individual Reassembly Queue");
// Checked as segments arrive, so lowering it evicts nothing already queued.
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, localsocksize, CTLFLAG_RW, &tcp_reass_localsocksize, 0,
    "Maximum buffer bytes in one connection's Reassembly Queue");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, maxsockize, CTLFLAG_RW, &tcp_reass_maxsocksize, 0,
    "Maximum buffer bytes in all Reassembly Queues");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, cursocksize, CTLFLAG_RD, &tcp_reass_cursocksize, 0,
    "Buffer bytes in all Reassembly Queues now");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, overflows, CTLFLAG_RD, &tcp_reass_overflows, 0,
    "Global number of TCP Segment Reassembly Queue Overflows");
