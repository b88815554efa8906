// IPv6 extension headers wherever a packet is handled: the contiguity
// check before a header is read, the walk over the header chain, the
// hop-by-hop and destination options with the standard actions for
// options nobody knows, and the lookups of a header's neighbours.
#include "sys/mbuf.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/systm.h"

namespace {

// Steps over IPv6 extension headers for packet input and for code that must find or patch a header
// in the chain. Input handlers need a header contiguous in the first buffer and read it in place;
// when they fail, the packet has already been freed or given to icmp6_error. ip6_nexthdr,
// ip6_lasthdr and adjust_pkt_for_hdrs copy header prefixes out instead, so they also work on a
// packet spread over several buffers. The last three functions keep one auxiliary record per
// packet as a packet tag.
constexpr int HDR = (int)sizeof(struct ip6_hdr);

bool is_exthdr(int nxt)
{
	return nxt == IPPROTO_HOPOPTS || nxt == IPPROTO_ROUTING || nxt == IPPROTO_FRAGMENT || nxt == IPPROTO_ESP ||
	    nxt == IPPROTO_AH || nxt == IPPROTO_DSTOPTS;
}

void param_problem(struct mbuf *m, uint8_t code, int ptr, bool counted)
{
	if (counted)
		ip6stat.c[IP6S_BADOPTIONS]++;
	icmp6_error(m, ICMP6_PARAM_PROB, code, (uint32_t)ptr);
}

int too_small(struct mbuf *m)
{
	ip6stat.c[IP6S_TOOSMALL]++;
	m_freem(m);
	return -1;
}

} // namespace

// On failure the packet is freed and *mp cleared. On success *mp may be another buffer, so
// pointers taken before the call must be fetched again; only packets flagged M_LOOP6 are
// rearranged.
int ip6_exthdr_check(struct mbuf **mp, int off, int len)
{
	struct mbuf *m = *mp;
	if (m->m_len >= off + len)
		return 0;
	if (m->m_next == nullptr) {
		ip6stat.c[IP6S_TOOSHORT]++;
	} else if (m->m_flags & M_LOOP6) {
		if (off + len <= m->m_pkthdr.len && off + len <= MHLEN && (m = *mp = m_pullup(m, off + len)) != nullptr)
			return 0;
		ip6stat.c[IP6S_EXTHDRTOOLONG]++;
		// m_pullup has already freed the chain when it fails.
		if (m == nullptr) {
			*mp = nullptr;
			return -1;
		}
	} else {
		ip6stat.c[IP6S_EXTHDRTOOLONG]++;
	}
	m_freem(m);
	*mp = nullptr;
	return -1;
}

int ip6_exthdr_whole(struct mbuf **mp, int off)
{
	// The length byte must be readable before the whole header can be asked for. It counts 8-byte
	// units beyond the first, so 1 means 16 bytes.
	if (ip6_exthdr_check(mp, off, 2) != 0)
		return -1;
	int len = (mtod(*mp, uint8_t *)[off + 1] + 1) * 8;
	return ip6_exthdr_check(mp, off, len) == 0 ? len : -1;
}

// Expects *offp just behind the fixed header, where the first type is read. Without extension
// headers it returns 0 and leaves *nxtp, *lastoffp and *lasttypep untouched; after -1 the packet
// is gone.
int adjust_pkt_for_hdrs(struct mbuf **mp, int *offp, int *lastoffp, int *nxtp, int *lasttypep)
{
	struct mbuf *m = *mp;
	int off = *offp;
	if (off >= m->m_pkthdr.len) {
		m_freem(m);
		*mp = nullptr;
		return -1;
	}
	uint8_t nxt = 0;
	m_copydata(m, 6, 1, &nxt);
	int count = 0, last_off = 0, last_type = IPPROTO_IPV6;
	while (is_exthdr(nxt)) {
		if (off + 2 > m->m_pkthdr.len) {
			m_freem(m);
			*mp = nullptr;
			return -1;
		}
		struct ip6_ext e;
		m_copydata(m, off, 2, &e);
		last_off = off;
		last_type = nxt;
		// A length byte of 4 is 24 bytes for AH, which counts 4-byte units less two, and 40 for
		// the others.
		off += nxt == IPPROTO_AH ? (e.ip6e_len + 2) * 4 : (e.ip6e_len + 1) * 8;
		nxt = e.ip6e_nxt;
		count++;
	}
	*offp = off;
	if (count > 0) {
		*nxtp = nxt;
		if (lastoffp != nullptr)
			*lastoffp = last_off;
		if (lasttypep != nullptr)
			*lasttypep = last_type;
	}
	return count;
}

int ip6_unknown_opt(const uint8_t *opt, struct mbuf *m, int off)
{
	// The top two bits of the type choose the action: 00 skips, 01 drops silently, 10 reports even
	// for a group destination, 11 reports only for a single one. Type 0x8a gives 0x80.
	switch (opt[0] & 0xc0) {
	case 0x00:
		return opt[1];
	case 0x40:
		m_freem(m);
		return -1;
	case 0x80:
		param_problem(m, ICMP6_PARAMPROB_OPTION, off, true);
		return -1;
	default:
		ip6stat.c[IP6S_BADOPTIONS]++;
		if (in6_is_multicast(&mtod(m, struct ip6_hdr *)->ip6_dst) || (m->m_flags & M_MCAST6))
			m_freem(m);
		else
			icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_OPTION, (uint32_t)off);
		return -1;
	}
}

// opts starts behind the header's two-byte prefix, so option i lies at HDR + 2 + i in the packet
// and its data two bytes further. The outputs are written only when their option occurs; after -1
// the caller must forget m.
int ip6_process_hopopts(struct mbuf *m, const uint8_t *opts, int len, int *rtalert, uint32_t *jumbo)
{
	bool have_jumbo = false;
	for (int i = 0; i < len;) {
		uint8_t type = opts[i];
		if (type == IP6OPT_PAD1) {
			i++;
			continue;
		}
		int left = len - i;
		int need = type == IP6OPT_ROUTER_ALERT ? IP6OPT_RTALERT_LEN : type == IP6OPT_JUMBO ? IP6OPT_JUMBO_LEN : 2;
		if (left < need)
			return too_small(m);
		int olen = opts[i + 1];
		if (type == IP6OPT_ROUTER_ALERT) {
			if (olen != 2) {
				param_problem(m, ICMP6_PARAMPROB_HEADER, HDR + 3 + i, false);
				return -1;
			}
			*rtalert = (int)be16dec(opts + i + 2);
			i += IP6OPT_RTALERT_LEN;
			continue;
		}
		if (type == IP6OPT_JUMBO) {
			if (olen != 4) {
				param_problem(m, ICMP6_PARAMPROB_HEADER, HDR + 3 + i, false);
				return -1;
			}
			// A jumbo length stands in for the payload length field, which must then be zero.
			// Values up to 65535 would have fitted that field and are refused.
			if (be16dec(mtod(m, struct ip6_hdr *)->ip6_plen) != 0) {
				param_problem(m, ICMP6_PARAMPROB_HEADER, HDR + 2 + i, true);
				return -1;
			}
			uint32_t v = be32dec(opts + i + 2);
			if (have_jumbo || v <= 65535) {
				param_problem(m, ICMP6_PARAMPROB_HEADER, HDR + 4 + i, true);
				return -1;
			}
			have_jumbo = true;
			*jumbo = v;
			i += IP6OPT_JUMBO_LEN;
			continue;
		}
		if (olen + 2 > left)
			break;
		if (type != IP6OPT_PADN && ip6_unknown_opt(opts + i, m, HDR + 2 + i) < 0)
			return -1;
		i += olen + 2;
	}
	return 0;
}

int dest6_input(struct mbuf **mp, int *offp, int)
{
	int off = *offp;
	int len = ip6_exthdr_whole(mp, off);
	if (len < 0)
		return IP6_GONE;
	struct mbuf *m = *mp;
	const uint8_t *h = mtod(m, uint8_t *) + off;
	for (int i = 2; i < len;) {
		if (h[i] == IP6OPT_PAD1) {
			i++;
			continue;
		}
		if (i + 2 > len || i + 2 + h[i + 1] > len) {
			too_small(m);
			*mp = nullptr;
			return IP6_GONE;
		}
		if (h[i] != IP6OPT_PADN && ip6_unknown_opt(h + i, m, off + i) < 0) {
			*mp = nullptr;
			return IP6_GONE;
		}
		i += h[i + 1] + 2;
	}
	*offp = off + len;
	return h[0];
}

int ip6_nexthdr(const struct mbuf *m, int off, int proto, int *nxtp)
{
	if (m == nullptr)
		panic("ip6_nexthdr: m == NULL");
	if (!(m->m_flags & M_PKTHDR) || off < 0 || m->m_pkthdr.len < off)
		return -1;
	switch (proto) {
	case IPPROTO_IPV6:
		if (m->m_pkthdr.len < off + HDR)
			return -1;
		if (nxtp != nullptr) {
			uint8_t n;
			m_copydata(m, off + 6, 1, &n);
			*nxtp = n;
		}
		return off + HDR;
	case IPPROTO_FRAGMENT: {
		if (m->m_pkthdr.len < off + (int)sizeof(struct ip6_frag))
			return -1;
		struct ip6_frag f;
		m_copydata(m, off, (int)sizeof(f), &f);
		// Behind a fragment other than the first lies payload, not a header.
		if ((be16dec(f.ip6f_offlg) & IP6F_OFF_MASK) != 0)
			return -1;
		if (nxtp != nullptr)
			*nxtp = f.ip6f_nxt;
		return off + (int)sizeof(f);
	}
	case IPPROTO_AH:
	case IPPROTO_HOPOPTS:
	case IPPROTO_ROUTING:
	case IPPROTO_DSTOPTS: {
		if (m->m_pkthdr.len < off + 2)
			return -1;
		struct ip6_ext e;
		m_copydata(m, off, 2, &e);
		if (nxtp != nullptr)
			*nxtp = e.ip6e_nxt;
		return off + (proto == IPPROTO_AH ? (e.ip6e_len + 2) * 4 : (e.ip6e_len + 1) * 8);
	}
	default:
		return -1;
	}
}

int ip6_lasthdr(const struct mbuf *m, int off, int proto, int *nxtp)
{
	int nxt = proto;
	for (;;) {
		int n = 0;
		// Stops at the first header it cannot step over and returns that header's offset. *nxtp is
		// written only after a step, so callers set it beforehand. From 0 with an 8-byte options
		// header the walk goes 0, 40, 48.
		int next = ip6_nexthdr(m, off, nxt, &n);
		if (next < 0 || next == off)
			return off;
		if (next < off)
			return -1;
		off = next;
		nxt = n;
		if (nxtp != nullptr)
			*nxtp = nxt;
	}
}

uint8_t *ip6_get_prevhdr(struct mbuf *m, int off)
{
	if (off < HDR)
		return nullptr;
	uint8_t *base = mtod(m, uint8_t *);
	if (off == HDR)
		return base + 6;
	uint8_t *prev = base + 6;
	int at = HDR, nxt = base[6];
	// prev trails one header behind: with an 8-byte options header at 40 and off 48 it ends at
	// base + 40, the byte naming the header at 48.
	while (at < off && at + 2 <= m->m_len) {
		prev = base + at;
		int len = nxt == IPPROTO_FRAGMENT ? 8 : nxt == IPPROTO_AH ? (base[at + 1] + 2) * 4 : (base[at + 1] + 1) * 8;
		nxt = base[at];
		at += len;
	}
	return prev;
}

void *ip6_findaux(struct mbuf *m)
{
	struct m_tag *t = m != nullptr && (m->m_flags & M_PKTHDR) ? m_tag_find(m, IP6_AUX_TAG, nullptr) : nullptr;
	return t != nullptr ? m_tag_data(t) : nullptr;
}

void *ip6_addaux(struct mbuf *m)
{
	if (m == nullptr || !(m->m_flags & M_PKTHDR))
		return nullptr;
	if (void *aux = ip6_findaux(m))
		return aux;
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, IP6_AUX_TAG, IP6_AUX_LEN, M_NOWAIT);
	if (t == nullptr)
		return nullptr;
	memset(m_tag_data(t), 0, IP6_AUX_LEN);
	m_tag_prepend(m, t);
	return m_tag_data(t);
}

void ip6_delaux(struct mbuf *m)
{
	if (m == nullptr || !(m->m_flags & M_PKTHDR))
		return;
	if (struct m_tag *t = m_tag_find(m, IP6_AUX_TAG, nullptr))
		m_tag_delete(m, t);
}
