// IPv6 fragment reassembly: one queue per datagram under ip6qlock, the
// number of datagrams and of fragments bounded, queues aged by the
// protocol switch's slow timer; a complete datagram goes back to the
// header walk with the header that followed its fragment header.
#include "sys/mbuf.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

// Collects fragments into one queue per identification, source and destination, and hands back the
// datagram once the data runs without a gap from offset 0 to a fragment without the more flag.
// frag6_input does this under ip6qlock; the slow timer and the drain discard queues through
// frag6_freef. The queue list, the fragment records and the two counters belong together, so a
// path that unlinks a queue must also subtract its fragments and the queue itself. frag6_init must
// run before the first fragment arrives.
MALLOC_DEFINE(M_FTABLE, "fragment", "IPv6 fragment reassembly");

// A negative limit means none and 0 admits nothing. frag6_change overwrites both limits when
// nmbclusters changes.
int ip6_maxfragpackets;
int ip6_maxfrags;
int frag6_nfragpackets;
int frag6_nfrags;

namespace {

constexpr int HDR = (int)sizeof(struct ip6_hdr);
constexpr int IPV6_FRAGTTL = 120;     // slow-timer ticks of 500 ms
constexpr int IPV6_MAXPACKET = 65535;

struct ip6q;

struct ip6asfrag {
	uint32_t ip6af_head;               // first word of the fragment's fixed header
	struct ip6asfrag *ip6af_next;      // by offset
	struct mbuf *ip6af_m;
	int ip6af_offset;                  // of the fragment's data in its packet
	int ip6af_frglen;
	int ip6af_off;                     // fragment offset in bytes
	bool ip6af_mff;
};

// ip6q_nxt and ip6q_unfrglen come from the fragment at offset 0; until then ip6q_unfrglen is -1.
// It counts the extension headers before the fragment header, without the fixed header.
struct ip6q {
	uint8_t ip6q_nxt;
	struct ip6asfrag *ip6q_frags;      // by offset
	uint32_t ip6q_ident;
	uint8_t ip6q_ttl;
	struct in6_addr ip6q_src, ip6q_dst;
	struct ip6q *ip6q_next, *ip6q_prev;
	int32_t ip6q_unfrglen;
	int32_t ip6q_nfrag;
};

// Head of a circular list: new queues go in at next, so prev is the oldest. next is null until
// frag6_init, which the timer and the drain test before touching the lock.
struct ip6q ip6q;
struct mtx ip6qlock;

// Unlinks a fragment record from its queue.
void frag6_deq(struct ip6q *q, struct ip6asfrag *af)
{
	for (struct ip6asfrag **pp = &q->ip6q_frags; *pp != nullptr; pp = &(*pp)->ip6af_next)
		if (*pp == af) {
			*pp = af->ip6af_next;
			return;
		}
}

void frag6_insque(struct ip6q *q)
{
	q->ip6q_prev = &ip6q;
	q->ip6q_next = ip6q.ip6q_next;
	ip6q.ip6q_next->ip6q_prev = q;
	ip6q.ip6q_next = q;
}

void frag6_remque(struct ip6q *q)
{
	q->ip6q_prev->ip6q_next = q->ip6q_next;
	q->ip6q_next->ip6q_prev = q->ip6q_prev;
}

void restore_addrs(struct mbuf *m, const struct ip6q *q)
{
	struct ip6_hdr *ip6 = mtod(m, struct ip6_hdr *);
	ip6->ip6_src = q->ip6q_src;
	ip6->ip6_dst = q->ip6q_dst;
}

// Needs ip6qlock and frees q, so a caller walking the list takes the next pointer first. Only the
// fragment at offset 0 is answered with an error, and icmp6_error then owns its packet.
void frag6_freef(struct ip6q *q)
{
	for (struct ip6asfrag *af = q->ip6q_frags; af != nullptr; af = q->ip6q_frags) {
		frag6_deq(q, af);
		struct mbuf *m = af->ip6af_m;
		if (af->ip6af_off == 0 && m->m_len >= HDR) {
			restore_addrs(m, q);
			icmp6_error(m, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_REASSEMBLY, 0);
		} else {
			m_freem(m);
		}
		free(af, M_FTABLE);
	}
	frag6_remque(q);
	frag6_nfrags -= q->ip6q_nfrag;
	free(q, M_FTABLE);
	frag6_nfragpackets--;
}

void frag6_change(void *)
{
	ip6_maxfragpackets = nmbclusters / 4;
	ip6_maxfrags = nmbclusters / 4;
}

// Call with ip6qlock held; it is released here.
int dropped(struct mbuf *m)
{
	mtx_unlock(&ip6qlock);
	ip6stat.c[IP6S_FRAGDROPPED]++;
	m_freem(m);
	return IP6_GONE;
}

} // namespace

void frag6_init(void)
{
	frag6_change(nullptr);
	EVENTHANDLER_REGISTER(nmbclusters_change, frag6_change, nullptr, 10000);
	mtx_init(&ip6qlock, "ip6qlock", nullptr, MTX_DEF);
	ip6q.ip6q_next = ip6q.ip6q_prev = &ip6q;
}

int frag6_input(struct mbuf **mp, int *offp, int)
{
	int offset = *offp;
	if (ip6_exthdr_check(mp, offset, (int)sizeof(struct ip6_frag)) != 0)
		return IP6_GONE;
	struct mbuf *m = *mp;
	struct ip6_hdr *ip6 = mtod(m, struct ip6_hdr *);
	auto *fh = reinterpret_cast<struct ip6_frag *>(mtod(m, uint8_t *) + offset);
	int plen = be16dec(ip6->ip6_plen);
	if (plen == 0) {
		icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, (uint32_t)offset);
		*mp = nullptr;
		return IP6_GONE;
	}
	uint16_t offlg = be16dec(fh->ip6f_offlg);
	// Payload 1240 with the fragment header at 40 gives 40 + 1240 - 40 - 8 = 1232 data bytes.
	// Offsets count 8-byte units, so a fragment with more to follow must be a multiple of 8 long.
	int frgpartlen = HDR + plen - offset - (int)sizeof(struct ip6_frag);
	bool mff = (offlg & IP6F_MORE_FRAG) != 0;
	if (frgpartlen < 0 || (mff && (frgpartlen & 7) != 0)) {
		icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, 4);
		*mp = nullptr;
		return IP6_GONE;
	}
	ip6stat.c[IP6S_FRAGMENTS]++;
	*mp = nullptr;
	mtx_lock(&ip6qlock);
	if (ip6_maxfrags >= 0 && frag6_nfrags >= ip6_maxfrags)
		return dropped(m);
	uint32_t ident;
	memcpy(&ident, fh->ip6f_ident, 4);
	struct ip6q *q;
	for (q = ip6q.ip6q_next; q != &ip6q; q = q->ip6q_next)
		if (q->ip6q_ident == ident && in6_equal(&q->ip6q_src, &ip6->ip6_src) &&
		    in6_equal(&q->ip6q_dst, &ip6->ip6_dst))
			break;
	if (q == &ip6q) {
		if (ip6_maxfragpackets >= 0 && frag6_nfragpackets >= ip6_maxfragpackets)
			return dropped(m);
		q = static_cast<struct ip6q *>(malloc(sizeof(struct ip6q), M_FTABLE, M_NOWAIT | M_ZERO));
		if (q == nullptr)
			return dropped(m);
		frag6_insque(q);
		frag6_nfragpackets++;
		q->ip6q_ident = ident;
		q->ip6q_ttl = IPV6_FRAGTTL;
		q->ip6q_src = ip6->ip6_src;
		q->ip6q_dst = ip6->ip6_dst;
		q->ip6q_unfrglen = -1;
	}
	// The offset sits above three low bits, so masking gives bytes at once: 0x04d1 is offset 1232
	// with the more flag.
	int fragoff = offlg & IP6F_OFF_MASK;
	if (fragoff == 0) {
		q->ip6q_unfrglen = offset - HDR;
		q->ip6q_nxt = fh->ip6f_nxt;
	}
	if ((q->ip6q_unfrglen >= 0 ? q->ip6q_unfrglen : 0) + fragoff + frgpartlen > IPV6_MAXPACKET) {
		icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, (uint32_t)(offset + 2));
		mtx_unlock(&ip6qlock);
		return IP6_GONE;
	}
	if (fragoff == 0) {
		// Fragments that came first and now prove too long go back to
		// their senders.
		for (struct ip6asfrag *af = q->ip6q_frags; af != nullptr;) {
			struct ip6asfrag *next = af->ip6af_next;
			// Until the first fragment came, the headers before it counted as 0: 65528 + 7 passed
			// as 65535, but 8 bytes of headers make it 65543.
			if (q->ip6q_unfrglen + af->ip6af_off + af->ip6af_frglen > IPV6_MAXPACKET) {
				frag6_deq(q, af);
				q->ip6q_nfrag--;
				frag6_nfrags--;
				struct mbuf *bad = af->ip6af_m;
				int at = af->ip6af_offset - (int)sizeof(struct ip6_frag);
				free(af, M_FTABLE);
				restore_addrs(bad, q);
				icmp6_error(bad, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, (uint32_t)(at + 2));
			}
			af = next;
		}
	}
	auto *ip6af = static_cast<struct ip6asfrag *>(malloc(sizeof(struct ip6asfrag), M_FTABLE, M_NOWAIT | M_ZERO));
	if (ip6af == nullptr)
		return dropped(m);
	ip6af->ip6af_head = be32dec(ip6->ip6_vfc);
	ip6af->ip6af_mff = mff;
	ip6af->ip6af_off = fragoff;
	ip6af->ip6af_frglen = frgpartlen;
	ip6af->ip6af_offset = offset + (int)sizeof(struct ip6_frag);
	ip6af->ip6af_m = m;
	struct ip6asfrag *first = q->ip6q_frags;
	if (first != nullptr) {
		// ECN is the low two bits of the traffic class, bits 20 and 21 of the head word. A
		// fragment marked 3 is refused when the first has 0, and one with 0 when the first has a
		// mark; other pairs pass.
		int ecn = (int)(ip6af->ip6af_head >> 20) & 3;
		int ecn0 = (int)(first->ip6af_head >> 20) & 3;
		bool refuse = ecn == 3 ? ecn0 == 0 : ecn == 0 && ecn0 != 0;
		if (refuse) {
			free(ip6af, M_FTABLE);
			return dropped(m);
		}
		if (ecn == 3)
			first->ip6af_head |= 3u << 20;
	}
	struct ip6asfrag *af, *pred = nullptr;
	// A record with an equal offset ends up as pred, so a repeated fragment with data fails the
	// overlap check, as does one at 1224 behind data from 0 to 1232.
	for (af = q->ip6q_frags; af != nullptr; pred = af, af = af->ip6af_next)
		if (af->ip6af_off > ip6af->ip6af_off)
			break;
	// Overlaps are refused whole: the datagram then never completes.
	if ((pred != nullptr && pred->ip6af_off + pred->ip6af_frglen > ip6af->ip6af_off) ||
	    (af != nullptr && ip6af->ip6af_off + ip6af->ip6af_frglen > af->ip6af_off)) {
		free(ip6af, M_FTABLE);
		return dropped(m);
	}
	ip6af->ip6af_next = af;
	if (pred != nullptr)
		pred->ip6af_next = ip6af;
	else
		q->ip6q_frags = ip6af;
	frag6_nfrags++;
	q->ip6q_nfrag++;
	int next = 0;
	struct ip6asfrag *last = nullptr;
	// next is the end of the data so far, and a record starting elsewhere shows a gap. After the
	// loop it is the length of the whole fragmentable part.
	for (af = q->ip6q_frags; af != nullptr; last = af, af = af->ip6af_next) {
		if (af->ip6af_off != next) {
			mtx_unlock(&ip6qlock);
			return IP6_KEPT;
		}
		next += af->ip6af_frglen;
	}
	if (last->ip6af_mff) {
		mtx_unlock(&ip6qlock);
		return IP6_KEPT;
	}
	// Complete: the first fragment's packet becomes the datagram.
	af = q->ip6q_frags;
	struct mbuf *t = af->ip6af_m;
	// Cuts bytes behind the fragment's data, such as link padding: 1286 bytes with data at 48 and
	// length 1232 lose 6.
	m_adj(t, -(t->m_pkthdr.len - af->ip6af_offset - af->ip6af_frglen));
	uint32_t head = af->ip6af_head;
	for (struct ip6asfrag *n = af->ip6af_next; n != nullptr;) {
		struct ip6asfrag *after = n->ip6af_next;
		struct mbuf *d = n->ip6af_m;
		m_adj(d, n->ip6af_offset);
		m_adj(d, -(d->m_pkthdr.len - n->ip6af_frglen));
		// Tags hang off the packet header, so they go before the flag that marks it. m_cat does
		// not update the total length; m_fixhdr does at the end.
		m_tag_delete_chain(d, nullptr);
		d->m_flags &= ~M_PKTHDR;
		m_cat(t, d);
		free(n, M_FTABLE);
		n = after;
	}
	free(af, M_FTABLE);
	q->ip6q_frags = nullptr;
	m = t;
	offset = (int)(q->ip6q_unfrglen + HDR);
	ip6 = mtod(m, struct ip6_hdr *);
	be16enc(ip6->ip6_plen, (uint16_t)(q->ip6q_unfrglen + next));
	be32enc(ip6->ip6_vfc, head);
	restore_addrs(m, q);
	// The fragment header goes.
	if (offset + (int)sizeof(struct ip6_frag) <= m->m_len) {
		// Shifts the leading headers over the 8 bytes of the fragment header, so the payload need
		// not move.
		memmove(mtod(m, uint8_t *) + sizeof(struct ip6_frag), mtod(m, uint8_t *), (size_t)offset);
		m->m_data = m->m_data.get() + sizeof(struct ip6_frag);
		m->m_len -= (int)sizeof(struct ip6_frag);
	} else {
		struct mbuf *rest = m_split(m, offset, M_NOWAIT);
		if (rest == nullptr) {
			frag6_remque(q);
			frag6_nfrags -= q->ip6q_nfrag;
			free(q, M_FTABLE);
			frag6_nfragpackets--;
			return dropped(m);
		}
		m_adj(rest, (int)sizeof(struct ip6_frag));
		m_cat(m, rest);
	}
	// The header that named the fragment header now names what followed it.
	if (uint8_t *prev = ip6_get_prevhdr(m, offset))
		*prev = q->ip6q_nxt;
	int nxt = q->ip6q_nxt;
	frag6_remque(q);
	frag6_nfrags -= q->ip6q_nfrag;
	free(q, M_FTABLE);
	frag6_nfragpackets--;
	m_fixhdr(m);
	ip6stat.c[IP6S_REASSEMBLED]++;
	mtx_unlock(&ip6qlock);
	*mp = m;
	*offp = offset;
	return nxt;
}

void frag6_slowtimo(void)
{
	if (ip6q.ip6q_next == nullptr)
		return;
	mtx_lock(&ip6qlock);
	for (struct ip6q *q = ip6q.ip6q_next; q != &ip6q;) {
		struct ip6q *next = q->ip6q_next;
		if (--q->ip6q_ttl == 0) {
			ip6stat.c[IP6S_FRAGTIMEOUT]++;
			frag6_freef(q);
		}
		q = next;
	}
	// Compared unsigned, a negative limit is huge and trims nothing; otherwise the oldest queues
	// go first.
	while ((unsigned)frag6_nfragpackets > (unsigned)ip6_maxfragpackets && ip6q.ip6q_prev != &ip6q) {
		ip6stat.c[IP6S_FRAGOVERFLOW]++;
		frag6_freef(ip6q.ip6q_prev);
	}
	mtx_unlock(&ip6qlock);
}

// Gives up when the lock is busy instead of waiting.
void frag6_drain(void)
{
	if (ip6q.ip6q_next == nullptr || !mtx_trylock(&ip6qlock))
		return;
	while (ip6q.ip6q_next != &ip6q) {
		ip6stat.c[IP6S_FRAGDROPPED]++;
		frag6_freef(ip6q.ip6q_next);
	}
	mtx_unlock(&ip6qlock);
}

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, maxfragpackets, CTLFLAG_RW, &ip6_maxfragpackets, 0, "");
