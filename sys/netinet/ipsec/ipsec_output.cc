// IPv4 output through an SA, the anti-replay window and the header sizes
// (see ipsec_output.h).
#include "sys/netinet/ipsec/ipsec_output.h"

#include "machine/in_cksum.h"

#include "sys/netinet/in.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netinet/ipsec/ipsec_stat.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Installed by the IPsec module's load event (ipsec_module.cc).
const struct ipsec_module_ops *ipsec_module_vector;
// Negative means no random padding; from 0 up it is the length of payload and trailer that
// esp_output may pad toward.
int ip4_esp_randpad = -1;
// 0 clears DF in a tunnel's outer header, 1 sets it, and another value copies the inner header's.
int ip4_ipsec_dfbit = 0;
int ip6_esp_randpad = -1;
int ip4_ipsec_ecn = 0;
int ip6_ipsec_ecn = 0;

namespace {

constexpr uint8_t PROTO_ESP = 50, PROTO_AH = 51;

// The window's bit for a sequence diff below the last one accepted.
bool bit_of(const struct ipsec_sadb_replay *r, uint32_t diff)
{
	// The last byte holds the newest eight numbers, its lowest bit the last one accepted. With
	// wsize 4, diff 10 is byte 4 - 1 - 1 = 2, bit 2. Callers must keep diff under wsize * 8, or
	// the index leaves the bitmap.
	return (r->bitmap[r->wsize - 1 - diff / 8] >> (diff % 8)) & 1;
}

void set_bit(struct ipsec_sadb_replay *r, uint32_t diff)
{
	r->bitmap[r->wsize - 1 - diff / 8] |= (uint8_t)(1u << (diff % 8));
}

// The window moves by diff bits: every bit toward the first byte.
void shift(struct ipsec_sadb_replay *r, uint32_t diff)
{
	while (diff > 0) {
		uint32_t s = diff < 8 ? diff : 8;
		// Going up from the first byte reads each neighbour before it is changed. A step of 8
		// moves whole bytes; a diff of 10 takes a step of 8 and one of 2.
		for (uint32_t i = 0; i < r->wsize; i++) {
			uint32_t next = i + 1 < r->wsize ? r->bitmap[i + 1] : 0;
			r->bitmap[i] = (uint8_t)((uint32_t)r->bitmap[i] << s | next >> (8 - s));
		}
		diff -= s;
	}
}

size_t round4(int n) { return n <= 0 ? 0 : ((size_t)n + 3) & ~(size_t)3; }

} // namespace

// Tests a sequence number without recording it: 1 accepts and 0 refuses, the reverse of
// ipsec_updatereplay's results. An SA with no window accepts every number, 0 included.
int ipsec_chkreplay(uint32_t seq, struct ipsec_sadb_entry *sa)
{
	if (sa == nullptr)
		panic("ipsec_chkreplay: NULL pointer was passed.\n");
	const struct ipsec_sadb_replay *r = &sa->sadbe_replay;
	if (r->wsize == 0)
		return 1;
	if (seq == 0)
		return 0;
	if (r->count == 0 || seq > r->lastseq)
		return 1;
	uint32_t diff = r->lastseq - seq;
	// With wsize 4 the window is 32 numbers: after 100, 69 (diff 31) is still looked up and 68 is
	// refused as too old.
	if ((uint64_t)diff >= (uint64_t)r->wsize * 8)
		return 0;
	return bit_of(r, diff) ? 0 : 1;
}

// Records a sequence number and counts the packet: 0 when taken, 1 when refused. The window is
// tested again here, so a number recorded since ipsec_chkreplay is still refused. Without a window
// or bitmap just the count is kept.
int ipsec_updatereplay(uint32_t seq, struct ipsec_sadb_entry *sa)
{
	if (sa == nullptr)
		panic("ipsec_updatereplay: NULL pointer was passed.\n");
	struct ipsec_sadb_replay *r = &sa->sadbe_replay;
	const uint64_t bits = (uint64_t)r->wsize * 8;
	if (r->wsize != 0 && r->bitmap != nullptr) {
		if (seq == 0)
			return 1;
		if (r->count == 0) {
			r->lastseq = seq;
			memset(r->bitmap, 0, r->wsize);
			set_bit(r, 0);
		} else if (seq > r->lastseq) {
			uint32_t diff = seq - r->lastseq;
			// A jump inside the window keeps the older marks: from 100 to 103 the bit of 100 moves
			// to diff 3. A jump of the window's size or more leaves no old number inside, so the
			// bitmap is cleared.
			if (diff < bits)
				shift(r, diff);
			else
				memset(r->bitmap, 0, r->wsize);
			set_bit(r, 0);
			r->lastseq = seq;
		} else {
			uint32_t diff = r->lastseq - seq;
			if (diff >= bits || bit_of(r, diff))
				return 1;
			set_bit(r, diff);
		}
	}
	// Sequence numbers never cycle.
	if (r->count == 0xffffffffu) {
		r->overflow++;
		return 1;
	}
	r->count++;
	return 0;
}

size_t esp_hdrsiz(struct ipsec_sadb_entry *sa)
{
	constexpr size_t ESTIMATE = 8 + 8 + 9 + AH_MAXSUMSIZE;
	if (sa == nullptr || ipsec_module_vector == nullptr)
		return ESTIMATE;
	if (sa->sadbe_proto != PROTO_ESP)
		panic("unsupported mode passed to esp_hdrsiz");
	int ivlen = 0;
	if (sa->sadbe_enc_key != nullptr) {
		const struct esp_algorithm *e = esp_algorithm_lookup(sa->sadbe_enc_key->sadbk_alg);
		if (e == nullptr)
			return ESTIMATE;
		ivlen = e->ivlen != nullptr ? e->ivlen(e, sa) : 0;
	}
	// A negative IV length counts as 0, as the cast would make it huge. An 8-byte IV and a 12-byte
	// sum give 17 + 8 + 12 = 37.
	size_t n = 17 + (size_t)(ivlen > 0 ? ivlen : 0);
	if (sa->sadbe_auth_key != nullptr)
		if (const struct ah_algorithm *a = ah_algorithm_lookup(sa->sadbe_auth_key->sadbk_alg))
			n += (size_t)(a->sumsiz(sa) > 0 ? a->sumsiz(sa) : 0);
	return n;
}

size_t ah_hdrsiz(struct ipsec_sadb_entry *sa)
{
	constexpr size_t ESTIMATE = 12 + AH_MAXSUMSIZE;
	if (sa != nullptr && sa->sadbe_proto != PROTO_AH)
		panic("unsupported mode passed to ah_hdrsiz");
	if (sa == nullptr || ipsec_module_vector == nullptr || sa->sadbe_auth_key == nullptr)
		return ESTIMATE;
	const struct ah_algorithm *a = ah_algorithm_lookup(sa->sadbe_auth_key->sadbk_alg);
	// The sum is rounded up to whole 4-byte words: 10 bytes give 12 + 12 = 24.
	return a != nullptr ? round4(a->sumsiz(sa)) + 12 : ESTIMATE;
}

size_t ipsec_hdrsiz(struct ipsec_sadb_entry *sa)
{
	if (sa == nullptr)
		return 0;
	size_t n = sa->sadbe_proto == PROTO_ESP ? esp_hdrsiz(sa) : sa->sadbe_proto == PROTO_AH ? ah_hdrsiz(sa) : 0;
	// Tunnel mode adds the outer header without options, sized by the family of the SA's
	// destination. An unknown family is logged and adds nothing.
	if (sa->sadbe_mode == IPSEC_SADB_MODE_TUNNEL) {
		if (sa->sadbe_dst.sin_family == AF_INET)
			n += 20;
		else if (sa->sadbe_dst6.sin6_family == AF_INET6)
			n += 40;
		else
			ipsec_log(LOG_ERR, "ipsec_hdrsiz: unknown AF %d in IPsec tunnel SA\n", sa->sadbe_dst.sin_family);
	}
	return n;
}

namespace {

// The addresses are read where output reads them, so the answer is the SA
// the packet will leave through.
size_t hdrsiz_of(struct mbuf *m, int dir, struct inpcb *inp, int family)
{
	if (m == nullptr || inp == nullptr || inp->inp_socket == nullptr || dir != IPSEC_SADB_DIR_OUT)
		return 0;
	const size_t src_at = family == AF_INET ? offsetof(struct ip, ip_src) : offsetof(struct ip6_hdr, ip6_src);
	const size_t dst_at = family == AF_INET ? offsetof(struct ip, ip_dst) : offsetof(struct ip6_hdr, ip6_dst);
	const size_t alen = family == AF_INET ? 4 : 16;
	// The addresses are copied straight from the first buffer, so it must reach the end of the
	// destination: 16 + 4 = 20 bytes for IPv4, 24 + 16 = 40 for IPv6.
	if (m->m_len < (int)(dst_at + alen))
		return 0;
	uint8_t src[16], dst[16];
	memcpy(src, mtod(m, const uint8_t *) + src_at, alen);
	memcpy(dst, mtod(m, const uint8_t *) + dst_at, alen);
	int allowed = 1;
	struct ipsec_sadb_entry *sa = ipsec_find_sa_in_so_gen(inp->inp_socket->so_sainfo, src, dst, m->m_pkthdr.rcvidx,
	    inp->inp_rtbl_idx, family, &allowed);
	return ipsec_hdrsiz(sa);
}

} // namespace

size_t ipsec4_hdrsiz(struct mbuf *m, int dir, struct inpcb *inp) { return hdrsiz_of(m, dir, inp, AF_INET); }

size_t ipsec6_hdrsiz(struct mbuf *m, int dir, struct inpcb *inp) { return hdrsiz_of(m, dir, inp, AF_INET6); }

// The IPv4 header alone in the first buffer: the transforms insert their
// headers behind it by linking a buffer. Null with the chain released.
struct mbuf *ipsec4_splithdr(struct mbuf *m)
{
	if (m->m_len < (int)sizeof(struct ip))
		panic("ipsec4_splithdr: first mbuf too short");
	return ipsec_splithdr_len(m, ip_hl_bytes(mtod(m, struct ip *)));
}

// Leaves exactly hlen bytes in the first buffer. The head may be a new buffer, so callers must go
// on with the returned pointer; null means the chain is released.
struct mbuf *ipsec_splithdr_len(struct mbuf *m, int hlen)
{
	if (m->m_len > hlen) {
		struct mbuf *h = m_gethdr(M_NOWAIT, MT_DATA);
		if (h == nullptr) {
			m_freem(m);
			return nullptr;
		}
		m_move_pkthdr(h, m);
		// The header sits at the end of the new buffer, which leaves MHLEN - hlen bytes in front
		// for headers still to be prepended. hlen must not exceed MHLEN.
		h->m_data += MHLEN - hlen;
		memcpy(mtod(h, char *), mtod(m, char *), (size_t)hlen);
		h->m_len = hlen;
		m->m_data += hlen;
		m->m_len -= hlen;
		h->m_next = m;
		return h;
	}
	if (m->m_len < hlen)
		return m_pullup(m, hlen);
	return m;
}

namespace {

// Buffers for len bytes standing in for one buffer: a packet-header mbuf
// first when it had one, clusters where the data does not fit. Null when
// any allocation failed (nothing is left allocated).
struct mbuf *copy_buffers(int len, int type, bool pkthdr)
{
	struct mbuf *first = nullptr, *last = nullptr;
	// The test on i gives one buffer even for a length of 0, so a null return means failure alone.
	for (int left = len, i = 0; left > 0 || i == 0; i++) {
		const bool hdr = pkthdr && i == 0;
		struct mbuf *n = hdr ? m_gethdr(M_NOWAIT, type) : m_get(M_NOWAIT, type);
		if (n == nullptr) {
			m_freem(first);
			return nullptr;
		}
		if (last != nullptr)
			last->m_next = n;
		else
			first = n;
		last = n;
		int room = hdr ? MHLEN : MLEN;
		if (left > room) {
			m_clget(n, M_NOWAIT);
			// A failed m_clget shows in the missing M_EXT. n is linked already, so releasing first
			// takes it too.
			if (!(n->m_flags & M_EXT)) {
				m_freem(first);
				return nullptr;
			}
			room = MCLBYTES;
		}
		left -= left < room ? left : room;
	}
	return first;
}

} // namespace

// Replaces buffers whose external storage can't be written by private copies and keeps the others
// in place. The head may change; on failure the whole chain is released, copies included, and null
// comes back.
struct mbuf *ipsec_copypkt(struct mbuf *m)
{
	struct mbuf *prev = nullptr;
	for (struct mbuf *n = m; n != nullptr;) {
		if (!(n->m_flags & M_EXT) || m_writable(n)) {
			prev = n;
			n = n->m_next;
			continue;
		}
		const bool hdr = (n->m_flags & M_PKTHDR) != 0;
		struct mbuf *c = copy_buffers(n->m_len, n->m_type, hdr);
		if (c == nullptr) {
			m_freem(m);
			return nullptr;
		}
		if (hdr)
			m_move_pkthdr(c, n);
		struct mbuf *last = c;
		for (int at = 0;; last = last->m_next) {
			// The same sizes as in copy_buffers, so the bytes run out just at the last buffer
			// made.
			const int room = (last->m_flags & M_EXT) ? MCLBYTES : (last->m_flags & M_PKTHDR) ? MHLEN : MLEN;
			const int k = n->m_len - at < room ? n->m_len - at : room;
			memcpy(mtod(last, char *), mtod(n, char *) + at, (size_t)k);
			last->m_len = k;
			at += k;
			if (last->m_next == nullptr)
				break;
		}
		last->m_next = n->m_next;
		n->m_next = nullptr;
		m_free(n);
		if (prev != nullptr)
			prev->m_next = c;
		else
			m = c;
		prev = last;
		n = last->m_next;
	}
	return m;
}

int esp4_output(struct mbuf *m, struct ipsec_sadb_entry *sa)
{
	if (m->m_len < (int)sizeof(struct ip)) {
		ipsec_log(LOG_DEBUG, "IPv4 ESP Output: first mbuf too short\n");
		m_freem(m);
		return EINVAL;
	}
	return esp_output(m, &mtod(m, struct ip *)->ip_p, m->m_next, sa, AF_INET);
}

// Puts the ESP header and IV before md, the first payload buffer, and the trailer and sum at the
// end. nexthdrp must point into the headers in front of md, as that byte is replaced. An error
// releases the chain; on success m is still its head.
int esp_output(struct mbuf *m, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sadb_entry *sa, int af)
{
	const int v = af == AF_INET ? 4 : 6;
	struct ipsecstat *st = af == AF_INET ? &ipsecstat : &ipsec6stat;
	auto refuse = [&](int e) {
		m_freem(m);
		return e;
	};
	auto invalid = [&](int e) {
		st->outbound_invalid++;
		return refuse(e);
	};
	if (ipsec_module_vector == nullptr || ipsec_module_vector->esp_auth == nullptr)
		return refuse(EINVAL);
	const struct esp_algorithm *algo = esp_algorithm_lookup(sa->sadbe_enc_key != nullptr ? sa->sadbe_enc_key->sadbk_alg
											    : ESP_ALG_NULL);
	if (algo == nullptr) {
		ipsec_log(LOG_ERR, "IPv%d ESP Output: unsupported algorithm, SPI=%u\n", v, be32toh_k(sa->sadbe_spi));
		return refuse(EINVAL);
	}
	const int ivlen = sa->sadbe_iv != nullptr ? (int)sa->sadbe_iv->sadbiv_len : 0;
	// The headers in front of the payload, and the payload's length.
	struct mbuf *mprev = m;
	// Ends at the buffer before md, or at null when md is m itself or not in the chain. A null md
	// would match the last buffer, hence its own test.
	while (mprev != nullptr && mprev->m_next != md)
		mprev = mprev->m_next;
	if (mprev == nullptr || md == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv%d ESP Output: md is not in chain\n", v);
		return refuse(EINVAL);
	}
	size_t off = 0;
	for (struct mbuf *n = m; n != md; n = n->m_next)
		off += (size_t)n->m_len;
	const size_t plen = (size_t)m->m_pkthdr.len - off;
	// The payload is enciphered in place: no storage it shares may change.
	mprev->m_next = nullptr;
	md = ipsec_copypkt(md);
	if (md == nullptr) {
		m_freem(m);
		return ENOBUFS;
	}
	// The ESP header and IV in a buffer of their own.
	const int esplen = (int)sizeof(struct newesp) + ivlen;
	struct mbuf *e = m_get(M_NOWAIT, MT_DATA);
	if (e == nullptr) {
		// md is detached from m at this point, so refuse alone would not release it.
		m_freem(md);
		return refuse(ENOBUFS);
	}
	e->m_len = esplen;
	memset(mtod(e, char *), 0, (size_t)esplen);
	e->m_next = md;
	mprev->m_next = e;
	m->m_pkthdr.len += esplen;
	struct ip *ip = af == AF_INET ? mtod(m, struct ip *) : nullptr;
	auto grow_ip = [&](size_t by) {
		if (ip == nullptr)
			return true;
		uint32_t len = (uint32_t)be16dec(&ip->ip_len) + (uint32_t)by;
		if (len >= 0xffff) {
			ipsec_log(LOG_ERR, "IPv4 ESP output: size exceeds limit\n");
			return false;
		}
		be16enc(&ip->ip_len, (uint16_t)len);
		return true;
	};
	// Kept for the trailer's last byte, since the header's own field now says ESP.
	const uint8_t nxt = *nexthdrp;
	*nexthdrp = PROTO_ESP;
	if (!grow_ip((size_t)esplen))
		return invalid(EMSGSIZE);
	struct newesp *eh = mtod(e, struct newesp *);
	eh->esp_spi = sa->sadbe_spi;
	struct ipsec_sadb_replay *r = &sa->sadbe_replay;
	// An SA with a window stops at the last number instead of starting over with numbers already
	// used.
	if (r->wsize != 0 && r->count == 0xffffffffu) {
		if (ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv%d ESP Output: replay counter overflowed. %s\n", v,
			    ip != nullptr ? ipsec_logsastr(ip, sa) : ipsec6_logsastr(mtod(m, const struct ip6_hdr *), sa));
		return invalid(EINVAL);
	}
	// Counted before use, so the first packet carries 1; ipsec_chkreplay refuses 0 when there is a
	// window.
	r->count++;
	be32enc(&eh->esp_seq, r->count);
	// Padding: to the cipher's block, and never a trailer without its two
	// fixed bytes.
	const size_t b = algo->padbound < 4 ? 4 : (size_t)algo->padbound;
	// With b = 8, a plen of 100 gives 4. A plen of 103 gives 1, too short for the pad length and
	// next header, so it becomes 9, and 103 + 9 = 112 is still a multiple of 8.
	size_t extend = b - plen % b;
	if (extend == 1)
		extend = b + 1;
	const int randpad = af == AF_INET ? ip4_esp_randpad : ip6_esp_randpad;
	if (randpad >= 0 && plen + extend < (size_t)randpad) {
		// Adds whole blocks, so the alignment holds. For randpad 200, b 8, plen 100 and extend 4,
		// n is (200 + 4 - 100) / 8 = 13, and 0 to 12 blocks are added. n can be 0, which must not
		// reach the modulo.
		size_t n = (((size_t)randpad / b) * b + extend - plen) / b;
		n = n > 0 ? (random() % n) * b : 0;
		// Larger random padding is dropped, not cut: the pad length must fit one byte and the
		// trailer its array.
		if (extend + n <= 232)
			extend += n;
	}
	uint8_t trailer[255 + 2];
	for (size_t i = 0; i + 2 < extend; i++)
		trailer[i] = (uint8_t)(i + 1);
	trailer[extend - 2] = (uint8_t)(extend - 2);
	trailer[extend - 1] = nxt;
	if (!m_append(m, (int)extend, trailer)) {
		ipsec_log(LOG_DEBUG, "IPv%d ESP Output: can't alloc mbuf\n", v);
		return refuse(ENOBUFS);
	}
	if (!grow_ip(extend))
		return invalid(EMSGSIZE);
	if (algo->encrypt == nullptr)
		panic("IPv%d ESP Output: no encrypt function", v);
	// off is where the ESP header starts, while the length covers payload and trailer alone.
	if (algo->encrypt(m, off, plen + extend, sa, algo, ivlen) != 0) {
		ipsec_log(LOG_ERR, "IPv%d ESP Output: packet encryption failure\n", v);
		return invalid(EINVAL);
	}
	const uint16_t aalg = sa->sadbe_auth_key != nullptr ? sa->sadbe_auth_key->sadbk_alg : 0;
	const struct ah_algorithm *aa = aalg != 0 ? ah_algorithm_lookup(aalg) : nullptr;
	if (aa != nullptr && aalg != AH_ALG_NONE) {
		// Computed after enciphering, from the ESP header to the trailer's end, so the sum covers
		// the bytes as sent.
		const size_t s = round4(aa->sumsiz(sa));
		uint8_t sum[AH_MAXSUMSIZE];
		// Longer sums than the field holds are not sent.
		if (s > AH_MAXSUMSIZE ||
		    ipsec_module_vector->esp_auth(m, off, (size_t)m->m_pkthdr.len - off, sa, sum) != 0) {
			ipsec_log(LOG_ERR, "IPv%d ESP Output: ESP checksum generation failure\n", v);
			return invalid(EINVAL);
		}
		if (!m_append(m, (int)s, sum)) {
			ipsec_log(LOG_DEBUG, "IPv%d ESP Output: can't alloc mbuf\n", v);
			return refuse(ENOBUFS);
		}
		if (!grow_ip(s))
			return invalid(EMSGSIZE);
	}
	if (ip != nullptr) {
		// The checksum waits until ip_len has stopped growing, and its field must be 0 meanwhile.
		// A 120-byte packet with 8 bytes of ESP header, 8 of IV, 4 of trailer and 12 of sum ends
		// at 152.
		ip->ip_sum = 0;
		be16enc(&ip->ip_sum, in_cksum_mbuf(m, 0, ip_hl_bytes(ip)));
	}
	st->outbound_ok++;
	ipsecstat_by_alg(st->outbound_esp_by_algorithm,
	    sa->sadbe_enc_key != nullptr ? sa->sadbe_enc_key->sadbk_alg : ESP_ALG_NULL);
	return 0;
}

// Copies the IPv4 header behind itself and rewrites the first copy as the tunnel's outer header.
// The first buffer must hold that header and nothing else. An error leaves the chain with the
// caller, unlike esp_output.
int ipsec4_encapsulate(struct mbuf *m, struct ipsec_sadb_entry *sa)
{
	if (sa->sadbe_src.sin_family != AF_INET || sa->sadbe_dst.sin_family != AF_INET)
		return EINVAL;
	struct ip *ip = mtod(m, struct ip *);
	const int hlen = ip_hl_bytes(ip);
	if (m->m_len != hlen)
		panic("ipsec4_encapsulate: assumption failed (first mbuf length)");
	ip->ip_sum = 0;
	be16enc(&ip->ip_sum, in_checksum(m, hlen, 0, 0));
	// The inner header behind the first buffer, which becomes the outer
	// one (options are never copied out).
	struct mbuf *n = m->m_next;
	if (n != nullptr && m_leadingspace(n) >= hlen && m_writable(n)) {
		n->m_data -= hlen;
		n->m_len += hlen;
	} else {
		if ((n = m_get(M_NOWAIT, MT_DATA)) == nullptr)
			return ENOBUFS;
		n->m_len = hlen;
		n->m_next = m->m_next;
		m->m_next = n;
	}
	// Must come before the changes below, which overwrite the same header in the first buffer.
	memcpy(mtod(n, char *), ip, (size_t)hlen);
	const uint32_t inner_len = (uint32_t)m->m_pkthdr.len;
	m->m_len = (int)sizeof(struct ip);
	m->m_pkthdr.len += (int)sizeof(struct ip);
	const uint16_t inner_off = be16dec(&ip->ip_off);
	// Keeps the version and sets a length of 5 words: 0x46 becomes 0x45. Fields not rewritten
	// here, such as the type of service, stay the inner header's.
	ip->ip_vhl = (uint8_t)((ip->ip_vhl & 0xf0) | (sizeof(struct ip) >> 2));
	uint16_t off = 0;
	if (ip4_ipsec_dfbit == 1 || (ip4_ipsec_dfbit != 0 && (inner_off & IP_DF) != 0))
		off = IP_DF;
	be16enc(&ip->ip_off, off);
	ip->ip_p = IPPROTO_IPV4;
	if (inner_len + sizeof(struct ip) <= 0xfffe)
		be16enc(&ip->ip_len, (uint16_t)(inner_len + sizeof(struct ip)));
	else
		ipsec_log(LOG_ERR, "IPv4 ipsec: size exceeds limit: leave ip_len as is (invalid packet)\n");
	be16enc(&ip->ip_id, ip_next_id());
	ip->ip_src = sa->sadbe_src.sin_addr;
	ip->ip_dst = sa->sadbe_dst.sin_addr;
	ip->ip_ttl = 64;
	ip->ip_sum = 0;
	be16enc(&ip->ip_sum, in_checksum(m, (int)sizeof(struct ip), 0, 0));
	return 0;
}

// Takes the chain out of *mp and puts it back on success alone, so after an error *mp is null and
// the caller has nothing to release.
int ipsec4_output(struct mbuf **mp, void *, struct ipsec_sadb_entry *sa, void *)
{
	if (mp == nullptr || *mp == nullptr)
		panic("null mbuf passed to ipsec4_output");
	struct mbuf *m = *mp;
	*mp = nullptr;
	if (sa == nullptr) {
		ipsecstat.outbound_no_sa++;
		m_freem(m);
		return EINVAL;
	}
	if (sa->sadbe_mode == IPSEC_SADB_MODE_TUNNEL && sa->sadbe_src.sin_family != AF_INET) {
		ipsec_log(LOG_ERR, "Ipsec4 Output: family mismatched between inner and outer spi=%u\n",
		    be32toh_k(sa->sadbe_spi));
		m_freem(m);
		return EAFNOSUPPORT;
	}
	if (sa->sadbe_mode == IPSEC_SADB_MODE_TUNNEL) {
		if ((m = ipsec4_splithdr(m)) == nullptr)
			return ENOMEM;
		if (int e = ipsec4_encapsulate(m, sa)) {
			m_freem(m);
			return e;
		}
	}
	// Transport mode is split here. After encapsulation the first buffer is just the 20-byte outer
	// header, so the call returns it unchanged.
	if ((m = ipsec4_splithdr(m)) == nullptr)
		return ENOMEM;
	int error;
	switch (sa->sadbe_proto) {
	case PROTO_ESP:
		error = esp4_output(m, sa);
		break;
	case PROTO_AH:
		error = ah4_output(m, sa);
		break;
	default:
		ipsec_log(LOG_ERR, "Ipsec4 Output: unknown ipsec protocol %d\n", sa->sadbe_proto);
		m_freem(m);
		return EINVAL;
	}
	// The transform keeps the chain's first buffer, or has released it.
	if (error == 0)
		*mp = m;
	return error;
}
