// IPv4 fragmentation for the per-media output slots: a packet above the
// link MTU is cut into fragments that already carry the link header, and
// the list goes to the driver one packet at a time.
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"

int fragoptlen;

namespace {

constexpr uint32_t M_FRAG_COPYFLAGS = 0x17fffe;
constexpr uint32_t M_FLOODED = 0x100;
constexpr int MAX_IPHDR = 60;

// h may sit at any byte: behind a link header of 14 bytes, for one.
void set_fields(uint8_t *h, int hlen, int total, uint16_t field)
{
	be16enc(h + __builtin_offsetof(struct ip, ip_len), (uint16_t)total);
	be16enc(h + __builtin_offsetof(struct ip, ip_off), field);
	be16enc(h + __builtin_offsetof(struct ip, ip_sum), 0);
	be16enc(h + __builtin_offsetof(struct ip, ip_sum), in_cksum_buf(h, hlen));
}

// The header of the second and later fragments; returns its length.
int later_header(const uint8_t *h, int hlen, uint8_t *out)
{
	memcpy(out, h, sizeof(struct ip));
	int n = (int)sizeof(struct ip);
	uint16_t field = be16dec(h + __builtin_offsetof(struct ip, ip_off));
	if (hlen == n || (field & IP_OFFMASK) != 0) {
		memcpy(out, h, (size_t)hlen);
		return hlen;
	}
	for (int i = n; i < hlen;) {
		uint8_t opt = h[i];
		if (opt == IPOPT_EOL)
			break;
		if (opt == IPOPT_NOP) {
			out[n++] = opt;
			i++;
			continue;
		}
		int olen = i + 1 < hlen ? h[i + 1] : 1;
		// A length past the option area takes what is left; one below 2
		// would never advance.
		if (olen < 2 || olen > hlen - i)
			olen = hlen - i;
		if (opt & IPOPT_COPIED) {
			memcpy(out + n, h + i, (size_t)olen);
			n += olen;
		}
		i += olen;
	}
	int pad_to = fragoptlen != 0 ? hlen : (n + 3) & ~3;
	while (n < pad_to)
		out[n++] = 0;
	out[0] = (uint8_t)(IPVERSION << 4 | n / 4);
	return n;
}

// A fragment's header mbuf: the link header and the IP header at the start
// of its data, so that short tails can be copied in behind them.
struct mbuf *header_mbuf(const struct mbuf *m, int hdrlen, const uint8_t *hdr, const uint8_t *ih, int nhlen)
{
	struct mbuf *f = m_gethdr(M_NOWAIT, MT_DATA);
	if (f == nullptr)
		return nullptr;
	f->m_flags |= m->m_flags & M_FRAG_COPYFLAGS;
	f->m_pkthdr.rcvidx = m->m_pkthdr.rcvidx;
	f->m_pkthdr.fwdidx = m->m_pkthdr.fwdidx;
	if (hdrlen > 0)
		memcpy(mtod(f, uint8_t *), hdr, (size_t)hdrlen);
	memcpy(mtod(f, uint8_t *) + hdrlen, ih, (size_t)nhlen);
	f->m_len = hdrlen + nhlen;
	return f;
}

// Moves the bytes of prev's chain after `at` behind f's header; 0 or
// ENOBUFS (nothing moved).
int cut(struct mbuf *prev, int at, struct mbuf *f)
{
	struct mbuf *pred = nullptr, *mc = prev;
	int o = at;
	while (mc != nullptr && o > mc->m_len) {
		o -= mc->m_len;
		pred = mc;
		mc = mc->m_next;
	}
	if (mc == nullptr)
		return ENOBUFS;
	int rest = mc->m_len - o;
	if (rest == 0) {
		f->m_next = mc->m_next;
	} else if (rest <= m_trailingspace(f)) {
		memcpy(mtod(f, uint8_t *) + f->m_len, mtod(mc, uint8_t *) + o, (size_t)rest);
		f->m_len += rest;
		f->m_next = mc->m_next;
		mc->m_len = o;
	} else if (mc->m_flags & M_EXT) {
		// shares the storage: no copy
		struct mbuf *n = m_copym(mc, o, rest, M_NOWAIT);
		if (n == nullptr)
			return ENOBUFS;
		n->m_next = mc->m_next;
		f->m_next = n;
		mc->m_len = o;
	} else if (mc == prev) {
		struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
		if (n == nullptr)
			return ENOBUFS;
		memcpy(mtod(n, uint8_t *), mtod(mc, uint8_t *) + o, (size_t)rest);
		n->m_len = rest;
		n->m_next = mc->m_next;
		f->m_next = n;
		mc->m_len = o;
	} else {
		// the bytes before the cut move instead, so mc goes on whole
		struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
		if (n == nullptr)
			return ENOBUFS;
		memcpy(mtod(n, uint8_t *), mtod(mc, uint8_t *), (size_t)o);
		n->m_len = o;
		pred->m_next = n;
		mc->m_data = mc->m_data.get() + o;
		mc->m_len = rest;
		f->m_next = mc;
		mc = n;
	}
	mc->m_next = nullptr;
	prev->m_pkthdr.len = at;
	return 0;
}

void free_list(struct mbuf *list)
{
	while (list != nullptr) {
		struct mbuf *n = list->m_nextpkt;
		list->m_nextpkt = nullptr;
		m_freem(list);
		list = n;
	}
}

int refuse(struct mbuf *m)
{
	ipstat.c[IPS_CANTFRAG]++;
	m_freem(m);
	return EMSGSIZE;
}

} // namespace

struct mbuf *ip_link_prepend(struct mbuf *m, int hdrlen, const uint8_t *hdr)
{
	if (m_leadingspace(m) >= hdrlen) {
		m->m_data = m->m_data.get() - hdrlen;
		m->m_len += hdrlen;
	} else {
		int len = m->m_pkthdr.len;
		m = m_prepend(m, hdrlen, M_NOWAIT);
		if (m == nullptr)
			return nullptr;
		m->m_pkthdr.len = len;
	}
	m->m_pkthdr.len += hdrlen;
	memcpy(mtod(m, uint8_t *), hdr, (size_t)hdrlen);
	return m;
}

int ip_fragment(struct mbuf *m, int flags, uint32_t mtu, int hdrlen, const uint8_t *hdr, struct mbuf **list)
{
	*list = nullptr;
	alignas(struct ip) uint8_t h[MAX_IPHDR];
	if (m->m_pkthdr.len < (int)sizeof(struct ip) || m_length(m, nullptr) != m->m_pkthdr.len) {
		m_freem(m);
		return EINVAL;
	}
	m_copydata(m, 0, (int)sizeof(struct ip), h);
	const auto *ip = reinterpret_cast<const struct ip *>(h);
	int hlen = ip_hl_bytes(ip);
	int total = be16dec(&ip->ip_len);
	uint16_t field = be16dec(&ip->ip_off);
	if (hlen < (int)sizeof(struct ip) || total < hlen || total > m->m_pkthdr.len || hdrlen < 0 || hdrlen > 255) {
		m_freem(m);
		return EINVAL;
	}
	m_copydata(m, 0, hlen, h);
	if (field & IP_DF) {
		if ((flags & IP_FORWARDING) && !(m->m_flags & M_FLOODED))
			icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, mtu, 0, nullptr, 0);
		else
			m_freem(m);
		ipstat.c[IPS_CANTFRAG]++;
		return EMSGSIZE;
	}
	int len = ((int)mtu - hlen) & ~7;
	if (hlen >= (int)mtu || len < 8 || total <= (int)mtu)
		return refuse(m);
	alignas(struct ip) uint8_t nh[MAX_IPHDR];
	int nhlen = later_header(h, hlen, nh);
	int step = ((int)mtu - nhlen) & ~7;
	// Every fragment's headers sit in one header mbuf, and every offset
	// must fit the 13-bit field.
	if (hdrlen + hlen > MHLEN || (field & IP_OFFMASK) + (total - hlen) / 8 > IP_OFFMASK)
		return refuse(m);
	if (m->m_pkthdr.len > total)
		m_adj(m, total - m->m_pkthdr.len);
	uint32_t created = ipstat.c[IPS_OFRAGMENTS];
	ipstat.c[IPS_OFRAGMENTS]++;

	struct mbuf *prev = m, *tail = m;
	int prev_cut = hlen + len, off = len, remaining = total - hlen - len;
	while (remaining > 0) {
		struct mbuf *f = header_mbuf(m, hdrlen, hdr, nh, nhlen);
		if (f == nullptr || cut(prev, prev_cut, f) != 0) {
			if (f != nullptr)
				m_freem(f);
			goto fail;
		}
		tail->m_nextpkt = f;
		tail = f;
		ipstat.c[IPS_OFRAGMENTS]++;
		int chunk = remaining < step ? remaining : step;
		remaining -= chunk;
		uint16_t ff = (uint16_t)((field & (IP_RF | IP_DF)) | ((field & IP_OFFMASK) + off / 8));
		if (remaining > 0 || (field & IP_MF))
			ff |= IP_MF;
		set_fields(mtod(f, uint8_t *) + hdrlen, nhlen, nhlen + chunk, ff);
		f->m_pkthdr.len = hdrlen + nhlen + chunk;
		prev = f;
		prev_cut = hdrlen + nhlen + chunk;
		off += chunk;
	}
	set_fields(h, hlen, hlen + len, (uint16_t)(field | IP_MF));
	m_copyback(m, 0, hlen, h);
	{
		struct mbuf *rest = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		struct mbuf *first = hdrlen > 0 ? ip_link_prepend(m, hdrlen, hdr) : m;
		if (first == nullptr) {
			free_list(rest);
			goto failed;
		}
		first->m_nextpkt = rest;
		m = first;
	}
	// Compacted one by one, keeping the order.
	for (struct mbuf *before = nullptr, *f = m; f != nullptr;) {
		struct mbuf *next = f->m_nextpkt;
		f->m_nextpkt = nullptr;
		struct mbuf *d = m_defrag(f, M_NOWAIT);
		if (d == nullptr) {
			f->m_nextpkt = next;
			goto fail;
		}
		d->m_nextpkt = next;
		if (before != nullptr)
			before->m_nextpkt = d;
		else
			m = d;
		before = d;
		f = next;
	}
	*list = m;
	if (ip_fragment_platform_dependent_pfe_tag_handler != nullptr)
		ip_fragment_platform_dependent_pfe_tag_handler(m, hdrlen, AF_INET, nullptr);
	ipstat.c[IPS_FRAGMENTED]++;
	return 0;
fail:
	free_list(m);
failed:
	ipstat.c[IPS_ODROPPED]++;
	ipstat.c[IPS_OFRAGMENTS] = created;
	return ENOBUFS;
}

int ip_flush(struct mbuf *list, int adjust, int (*send)(void *arg, struct mbuf *m), void *arg)
{
	int e = 0;
	while (list != nullptr) {
		struct mbuf *m = list;
		list = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		if (adjust != 0)
			m_adj(m, adjust);
		e = send(arg, m);
		if (e != 0) {
			free_list(list);
			break;
		}
	}
	return e;
}

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, fragment_option_length, CTLFLAG_RW, &fragoptlen, 0,
    "Pad the options of later fragments to the first fragment's");
