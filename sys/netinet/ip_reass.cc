// IPv4 reassembly: fragments addressed to this system wait on a record per
// datagram (hashed by addresses, identification and protocol, and listed
// oldest first) until they join into one datagram, the record ages out, or
// the limits on records and fragments per datagram throw it away.
#include "sys/net/netisr.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/time.h"
#include "sys/vm/uma.h"

struct ipq *ip_frag_hashtable[IPREASS_NHASH];
struct ipq_age ip_frag_timeout = { nullptr, &ip_frag_timeout.first };
int nipq;

namespace {

uint32_t word_of(const struct in_addr &a)
{
	uint32_t w;
	memcpy(&w, &a, sizeof(w));
	return w;
}

// A chain appended behind another one is no packet of its own any more.
void demote(struct mbuf *m)
{
	m_tag_delete_chain(m, nullptr);
	m->m_flags &= ~M_PKTHDR;
}

void append(struct mbuf *to, struct mbuf *m)
{
	demote(m);
	m_cat(to, m);
}

void unlink_record(struct ipq *q)
{
	*q->ipq_pprev = q->ipq_next;
	if (q->ipq_next != nullptr)
		q->ipq_next->ipq_pprev = q->ipq_pprev;
	*q->ipq_apprev = q->ipq_anext;
	if (q->ipq_anext != nullptr)
		q->ipq_anext->ipq_apprev = q->ipq_apprev;
	else
		ip_frag_timeout.last = q->ipq_apprev;
	uma_zfree(ipq_zone, q);
	nipq--;
}

// Frees the oldest record, adding its descriptors to the drop count.
void free_oldest(void)
{
	struct ipq *q = ip_frag_timeout.first;
	ipstat.c[IPS_FRAGDROPPED] += q->ipq_nfrags;
	ip_freef(q);
}

struct ipq *new_record(struct ipq **bucket, const struct ip *ip, uint32_t key)
{
	auto *q = static_cast<struct ipq *>(uma_zalloc(ipq_zone, M_NOWAIT));
	if (q == nullptr)
		return nullptr;
	if (maxnipq > 0 && nipq > maxnipq) {
		ipstat.c[IPS_FRAGMAKEROOM]++;
		ip_freef(ip_frag_timeout.first);
	}
	nipq++;
	memset(q, 0, sizeof(*q));
	q->ipq_expire = (int32_t)time_uptime + IPFRAGTTL;
	q->ipq_key = key;
	q->ipq_hdr.ip_src = ip->ip_src;
	q->ipq_hdr.ip_dst = ip->ip_dst;
	q->ipq_next = *bucket;
	if (*bucket != nullptr)
		(*bucket)->ipq_pprev = &q->ipq_next;
	*bucket = q;
	q->ipq_pprev = bucket;
	q->ipq_apprev = ip_frag_timeout.last;
	*ip_frag_timeout.last = q;
	ip_frag_timeout.last = &q->ipq_anext;
	return q;
}

// Pulls every following descriptor that the one at cur reaches into it.
void merge_forward(struct ipq *q, struct mbuf *cur)
{
	struct ipq_frag *c = ipq_frag_of(cur);
	while (c->if_next != nullptr) {
		struct mbuf *n = c->if_next;
		struct ipq_frag *d = ipq_frag_of(n);
		uint32_t end = c->if_off + c->if_len;
		if (d->if_off > end)
			break;
		c->if_next = d->if_next.get();
		q->ipq_nfrags--;
		if (d->if_off + d->if_len > end) {
			uint32_t trim = end - d->if_off;
			m_adj(n, (int)trim);
			c->if_len += d->if_len - trim;
			c->if_mf = d->if_mf;
			append(cur, n);
		} else {
			m_freem(n);
		}
	}
}

// The datagram when every byte from 0 to the last fragment's end is here.
struct mbuf *complete(struct ipq *q)
{
	struct mbuf *first = q->ipq_frags;
	struct ipq_frag *f = ipq_frag_of(first);
	if (f->if_off != 0 || f->if_mf || f->if_next != nullptr)
		return nullptr;
	uint32_t hlen = (uint32_t)ip_hl_bytes(&q->ipq_hdr);
	uint32_t total = hlen + f->if_len;
	if (total > IP_MAXPACKET || (int)total != m_length(first, nullptr)) {
		ipstat.c[IPS_BADLEN]++;
		ipstat.c[IPS_FRAGDROPPED] += q->ipq_nfrags;
		ip_freef(q);
		return nullptr;
	}
	be16enc(&q->ipq_hdr.ip_len, (uint16_t)total);
	q->ipq_hdr.ip_off = 0;
	m_copyback(first, 0, (int)sizeof(struct ip), &q->ipq_hdr);
	memset(first->m_pkthdr.proto, 0, sizeof(first->m_pkthdr.proto));
	first->m_pkthdr.len = (int32_t)total;
	unlink_record(q);
	ipstat.c[IPS_REASSEMBLED]++;
	return first;
}

// With ipqlock held: keeps m on its record, or frees it; the datagram
// when m completed it.
struct mbuf *reass_locked(struct mbuf *m, int hlen, const struct ip *ip, uint32_t plen)
{
	uint32_t key = be16dec(&ip->ip_id) | (uint32_t)ip->ip_p << 16;
	uint32_t b = (word_of(ip->ip_src) ^ word_of(ip->ip_dst) ^ key) % IPREASS_NHASH;
	struct ipq *q = ip_frag_hashtable[b];
	for (; q != nullptr; q = q->ipq_next)
		if (q->ipq_key == key && word_of(q->ipq_hdr.ip_src) == word_of(ip->ip_src) &&
		    word_of(q->ipq_hdr.ip_dst) == word_of(ip->ip_dst))
			break;
	if (q == nullptr && (q = new_record(&ip_frag_hashtable[b], ip, key)) == nullptr) {
		ipstat.c[IPS_FRAGDROPPED]++;
		m_freem(m);
		return nullptr;
	}
	uint16_t field = be16dec(&ip->ip_off);
	uint32_t off = (uint32_t)(field & IP_OFFMASK) * 8;
	uint32_t mf = (field & IP_MF) != 0;

	struct mbuf *prev = nullptr;
	for (struct mbuf *d = q->ipq_frags; d != nullptr && ipq_frag_of(d)->if_off <= off; d = ipq_frag_of(d)->if_next)
		prev = d;
	struct mbuf *cur;
	if (prev != nullptr && ipq_frag_of(prev)->if_off + ipq_frag_of(prev)->if_len >= off) {
		struct ipq_frag *p = ipq_frag_of(prev);
		uint32_t trim = p->if_off + p->if_len - off;
		if (trim >= plen) {
			ipstat.c[IPS_FRAGDROPPED]++;
			m_freem(m);
			return nullptr;
		}
		m_adj(m, hlen + (int)trim);
		p->if_len += plen - trim;
		p->if_mf = mf;
		append(prev, m);
		cur = prev;
	} else {
		if (off != 0) {
			m_adj(m, hlen);
		} else {
			// The first fragment's header leads the datagram.
			uint32_t want = (uint32_t)hlen + 8 < (uint32_t)hlen + plen ? (uint32_t)hlen + 8 : (uint32_t)hlen + plen;
			if (m->m_len < (int)want && (m = m_pullup(m, (int)want)) == nullptr)
				return nullptr;
			m_copydata(m, 0, (int)sizeof(struct ip), &q->ipq_hdr);
		}
		struct ipq_frag *f = ipq_frag_of(m);
		f->if_off = off;
		f->if_len = plen;
		f->if_mf = mf;
		if (prev != nullptr) {
			f->if_next = ipq_frag_of(prev)->if_next.get();
			ipq_frag_of(prev)->if_next = m;
		} else {
			f->if_next = q->ipq_frags;
			q->ipq_frags = m;
		}
		q->ipq_nfrags++;
		cur = m;
	}
	merge_forward(q, cur);
	// The count is a byte: a limit set above it still ends at 255.
	if (q->ipq_nfrags > maxfragsperpacket || q->ipq_nfrags == UINT8_MAX) {
		ipstat.c[IPS_FRAGDROPPED] += q->ipq_nfrags;
		ip_freef(q);
		return nullptr;
	}
	return complete(q);
}

} // namespace

struct mbuf *ip_reass(struct mbuf *m, int hlen)
{
	ipstat.c[IPS_FRAGMENTS]++;
	struct ip hdr;
	if (m->m_pkthdr.len < (int)sizeof(hdr) || hlen < (int)sizeof(hdr)) {
		ipstat.c[IPS_FRAGDROPPED]++;
		m_freem(m);
		return nullptr;
	}
	m_copydata(m, 0, (int)sizeof(hdr), &hdr);
	int total = be16dec(&hdr.ip_len);
	int plen = total - hlen;
	bool mf = be16dec(&hdr.ip_off) & IP_MF;
	// The payload must be in the chain: the descriptor's length is trusted
	// when the datagram is put together.
	if (plen <= 0 || (mf && (plen & 7) != 0) || m->m_pkthdr.len < total) {
		ipstat.c[IPS_FRAGDROPPED]++;
		m_freem(m);
		return nullptr;
	}
	if (m->m_pkthdr.len > total)
		m_adj(m, total - m->m_pkthdr.len);
	mtx_lock(&ipqlock);
	struct mbuf *r = reass_locked(m, hlen, &hdr, (uint32_t)plen);
	mtx_unlock(&ipqlock);
	return r;
}

void ip_freef(struct ipq *q)
{
	if (q == nullptr)
		return;
	for (struct mbuf *d = q->ipq_frags; d != nullptr;) {
		struct mbuf *n = ipq_frag_of(d)->if_next;
		m_freem(d);
		d = n;
	}
	unlink_record(q);
}

void ip_slowtimo(void)
{
	mtx_lock(&ipqlock);
	int32_t now = (int32_t)time_uptime;
	while (ip_frag_timeout.first != nullptr && ip_frag_timeout.first->ipq_expire <= now) {
		ipstat.c[IPS_FRAGTIMEOUT]++;
		ip_freef(ip_frag_timeout.first);
	}
	while (maxnipq >= 0 && nipq > maxnipq && ip_frag_timeout.first != nullptr)
		free_oldest();
	mtx_unlock(&ipqlock);
}

void ip_drain(void)
{
	mtx_lock(&ipqlock);
	while (ip_frag_timeout.first != nullptr)
		free_oldest();
	mtx_unlock(&ipqlock);
}

void maxnipq_update(void)
{
	if (ipq_zone == nullptr)
		return;
	uma_zone_set_max(ipq_zone, maxnipq < 0 ? 0 : maxnipq > 0 ? maxnipq : 1);
}

namespace {

int sysctl_maxnipq(SYSCTL_HANDLER_ARGS)
{
	int v = maxnipq;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < -1)
		return EINVAL;
	maxnipq = v;
	maxnipq_update();
	return 0;
}

} // namespace

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, fragpackets, CTLFLAG_RD, &nipq, 0,
    "Current number of IPv4 fragment reassembly queue entries");
SYSCTL_PROC(_net_inet_ip, OID_AUTO, maxfragpackets, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_maxnipq, "I",
    "Maximum number of IPv4 fragment reassembly queue entries");
SYSCTL_INT(_net_inet_ip, OID_AUTO, maxfragsperpacket, CTLFLAG_RW, &maxfragsperpacket, 0,
    "Maximum number of IPv4 fragments allowed per packet");
