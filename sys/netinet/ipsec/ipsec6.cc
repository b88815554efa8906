// AH and ESP of IPv6 packets: output behind the fixed header and its
// unfragmentable extension headers (transport) or behind a new outer
// header (tunnel), and input through the next-header chain, which goes on
// with the header behind AH or ESP.
#include "sys/net/netisr.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/ipsec/ipsec_stat.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint8_t PROTO_ESP = 50, PROTO_AH = 51, PROTO_IPV6 = 41;
constexpr int HDR = (int)sizeof(struct ip6_hdr);

// Rounds up to a multiple of four: 12 stays 12, 13 becomes 16. Zero and negative sizes give 0.
size_t round4(int n) { return n <= 0 ? 0 : ((size_t)n + 3) & ~(size_t)3; }

// AH and ESP each keep their own time for the no-SA message, though both count in inbound_no_sa.
int64_t ah_last_no_sa, esp_last_no_sa;

struct ip6_hdr *hdr(struct mbuf *m) { return mtod(m, struct ip6_hdr *); }

// Frees the packet, nulls the caller's pointer and returns the code that ends the next-header
// chain. counter is null where the caller has already counted the loss.
int drop(struct mbuf **mp, ipsecstat_counter counter)
{
	if (counter != nullptr)
		ipsec6stat.*counter += 1;
	m_freem(*mp);
	*mp = nullptr;
	return IP6_GONE;
}

// The buffer in front of md, or null when md is not in the chain.
struct mbuf *buffer_before(struct mbuf *m, struct mbuf *md)
{
	// A null md matches the last buffer, so a header can also be added at the end of the chain. If
	// md is m itself, nothing precedes it and the result is null.
	for (struct mbuf *p = m; p != nullptr; p = p->m_next)
		if (p->m_next == md)
			return p;
	return nullptr;
}

// Makes off + len bytes contiguous in the first buffer.
bool contiguous(struct mbuf **mp, int len)
{
	// Failure has two forms: a packet that is too short is left in *mp for the caller to drop,
	// while a failed m_pullup has freed it and leaves null. Callers therefore test *mp before
	// calling drop.
	if ((*mp)->m_pkthdr.len < len)
		return false;
	if ((*mp)->m_len >= len)
		return true;
	*mp = m_pullup(*mp, len);
	return *mp != nullptr;
}

// The payload length once a transform grew the packet; jumbograms are
// refused.
int set_plen(struct mbuf **mp)
{
	// The payload length leaves out the fixed 40-byte header: a 140-byte packet gives 100. The
	// field has 16 bits, so 65535 is the most it can hold.
	int plen = (*mp)->m_pkthdr.len - HDR;
	if (plen >= 65536) {
		ipsec_log(LOG_ERR, "Ipsec6 Output: IPsec with IPv6 jumbogram is not supported\n");
		ipsec6stat.outbound_invalid++;
		m_freem(*mp);
		*mp = nullptr;
		return EINVAL;
	}
	be16enc(hdr(*mp)->ip6_plen, (uint16_t)plen);
	return 0;
}

// Consumes the packet on any error and nulls *mp. esp6_output and ah6_output free it themselves,
// so just the unknown-protocol branch frees it here. On success the first buffer must still be the
// same one, since set_plen goes on with *mp.
int transform(struct mbuf **mp, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sadb_entry *sa)
{
	int error;
	if (sa->sadbe_proto == PROTO_ESP)
		error = esp6_output(*mp, nexthdrp, md, sa);
	else if (sa->sadbe_proto == PROTO_AH)
		error = ah6_output(*mp, nexthdrp, md, sa);
	else {
		ipsec_log(LOG_ERR, "Ipsec6 Output: unknown ipsec protocol %d\n", sa->sadbe_proto);
		ipsec6stat.outbound_invalid++;
		m_freem(*mp);
		error = EINVAL;
	}
	if (error != 0) {
		*mp = nullptr;
		return error;
	}
	return set_plen(mp);
}

// The embedded zone of a scoped address is the stack's own, not the wire's.
void clear_zone(struct in6_addr *a)
{
	// Link-local addresses (fe80::/10) and multicast of scope 1 or 2 carry the zone in bytes 2 and
	// 3: fe80:3::1 becomes fe80::1, while ff05:3::1 is left as it is.
	uint8_t *b = reinterpret_cast<uint8_t *>(a);
	if ((b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && ((b[1] & 0x0f) == 1 || (b[1] & 0x0f) == 2)))
		b[2] = b[3] = 0;
}

} // namespace

struct mbuf *ipsec6_splithdr(struct mbuf *m)
{
	if (m->m_len < HDR)
		panic("ipsec6_splithdr: first mbuf too short");
	return ipsec_splithdr_len(m, HDR);
}

// 0 means that no AH can be built: no module, no key or an unknown algorithm. ah6_output refuses
// the packet then. A 12-byte sum gives 24 with the 12-byte fixed part.
size_t ah_hdrlen(struct ipsec_sadb_entry *sa)
{
	if (ipsec_module_vector == nullptr || sa->sadbe_auth_key == nullptr)
		return 0;
	const struct ah_algorithm *a = ah_algorithm_lookup(sa->sadbe_auth_key->sadbk_alg);
	return a != nullptr ? round4(a->sumsiz(sa)) + sizeof(struct newah) : 0;
}

int esp6_output(struct mbuf *m, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sadb_entry *sa)
{
	if (m->m_len < HDR) {
		ipsec_log(LOG_DEBUG, "IPv6 ESP Output: first mbuf too short\n");
		m_freem(m);
		return EINVAL;
	}
	return esp_output(m, nexthdrp, md, sa, AF_INET6);
}

// Puts an AH between md and the buffer in front of it, and signs the result. On every error return
// the packet has been freed, so the caller must not free it again.
int ah6_output(struct mbuf *m, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sadb_entry *sa)
{
	if (m->m_len < HDR) {
		ipsec_log(LOG_DEBUG, "IPv6 AH output: first mbuf too short\n");
		m_freem(m);
		return EINVAL;
	}
	if (sa->sadbe_auth_key == nullptr)
		panic("IPv6 AH output: No authentication key in the SA for AH \n");
	const size_t ahlen = ah_hdrlen(sa);
	// Never sent without its AH.
	if (ahlen == 0 || ahlen > sizeof(struct newah) + AH_MAXSUMSIZE) {
		ipsec6stat.outbound_invalid++;
		m_freem(m);
		return EINVAL;
	}
	struct mbuf *mprev = buffer_before(m, md);
	if (mprev == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv6 AH output: md is not in chain\n");
		m_freem(m);
		return EINVAL;
	}
	struct mbuf *a = m_get(M_NOWAIT, MT_DATA);
	if (a == nullptr) {
		m_freem(m);
		return ENOBUFS;
	}
	// The length was bounded above, before this memset. The zeros also leave the checksum field
	// blank for the calculation.
	a->m_len = (int)ahlen;
	memset(mtod(a, char *), 0, ahlen);
	a->m_next = md;
	mprev->m_next = a;
	m->m_pkthdr.len += (int)ahlen;
	if (m->m_pkthdr.len - HDR >= 65536) {
		ipsec_log(LOG_ERR, "IPv6 AH output: AH with IPv6 jumbogram is not supported\n");
		m_freem(m);
		return EINVAL;
	}
	be16enc(hdr(m)->ip6_plen, (uint16_t)(m->m_pkthdr.len - HDR));
	const struct ah_algorithm *algo = ah_algorithm_lookup(sa->sadbe_auth_key->sadbk_alg);
	struct newah *ah = mtod(a, struct newah *);
	// The new header takes over the old next-header value before that field is changed to AH,
	// which keeps the chain linked.
	ah->ah_nxt = *nexthdrp;
	*nexthdrp = PROTO_AH;
	// AH counts its length in 32-bit words minus 2: 24 bytes give 4.
	ah->ah_len = (uint8_t)(ahlen / 4 - 2);
	ah->ah_spi = sa->sadbe_spi;
	struct ipsec_sadb_replay *r = &sa->sadbe_replay;
	// With a replay window the counter may not wrap, since the receiver would see old numbers
	// again. The SA then sends nothing more through here until its count is reset or it is
	// replaced.
	if (r->wsize != 0 && r->count == 0xffffffffu) {
		if (ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv6 AH output: replay counter overflowed. %s\n", ipsec6_logsastr(hdr(m), sa));
		ipsec6stat.outbound_invalid++;
		m_freem(m);
		return EINVAL;
	}
	// Raised before use, so a count of 0 sends 1. The number is written before the checksum is
	// calculated, because the checksum covers it.
	r->count++;
	be32enc(&ah->ah_seq, r->count);
	int error = ah6_calccksum(m, reinterpret_cast<uint8_t *>(ah + 1), ahlen - sizeof(struct newah), algo, sa);
	if (error != 0) {
		ipsec6stat.outbound_invalid++;
		m_freem(m);
	} else {
		ipsec6stat.outbound_ok++;
	}
	ipsecstat_by_alg(ipsec6stat.outbound_ah_by_algorithm, sa->sadbe_auth_key->sadbk_alg);
	return error;
}

// mprev is the last buffer that stays in front of the IPsec header. If nothing follows it, md is
// null and buffer_before still finds it as the end of the chain. Transport output leaves *tun at
// 0.
int ipsec6_output_trans(struct ipsec6_out_state *state, uint8_t *nexthdrp, struct mbuf *mprev,
    struct ipsec_sadb_entry *sa, int, int *tun)
{
	if (state == nullptr)
		panic("Ipsec6 Output: state == NULL");
	if (state->m == nullptr)
		panic("Ipsec6 Output: state->m == NULL");
	if (nexthdrp == nullptr)
		panic("Ipsec6 Output: nexthdrp == NULL");
	if (mprev == nullptr)
		panic("Ipsec6 Output: mprev == NULL");
	if (sa == nullptr)
		panic("Ipsec6 Output: sa == NULL");
	if (tun == nullptr)
		panic("Ipsec6 Output: tun == NULL");
	*tun = 0;
	return transform(&state->m, nexthdrp, mprev->m_next, sa);
}

// Needs the fixed header alone in the first buffer, as ipsec6_splithdr leaves it. That buffer
// becomes the outer header and a copy behind it the inner one. On error the packet is not freed;
// that is left to the caller.
int ipsec6_encapsulate(struct mbuf *m, struct ipsec_sadb_entry *sa)
{
	if (sa->sadbe_src6.sin6_family != AF_INET6 || sa->sadbe_dst6.sin6_family != AF_INET6)
		return EINVAL;
	if (m->m_len != HDR)
		panic("ipsec6_encapsulate: assumption failed (first mbuf length)");
	struct mbuf *n = m->m_next;
	// Writable space in front of the payload is used if it holds 40 bytes; otherwise a new buffer
	// is linked in.
	if (n != nullptr && m_leadingspace(n) >= HDR && m_writable(n)) {
		n->m_data -= HDR;
		n->m_len += HDR;
	} else {
		(void)mbuf_throttle(M_NOWAIT, MT_DATA);
		n = m_get(M_NOWAIT, MT_DATA);
		if (n == nullptr)
			return ENOBUFS;
		n->m_len = HDR;
		n->m_next = m->m_next;
		m->m_next = n;
	}
	const int oldlen = m->m_pkthdr.len;
	m->m_pkthdr.len += HDR;
	struct ip6_hdr *inner = mtod(n, struct ip6_hdr *);
	// Copied before the outer header is edited. Version, traffic class and flow label stay in the
	// outer header as they were in the inner one.
	memcpy(inner, hdr(m), (size_t)HDR);
	clear_zone(&inner->ip6_src);
	clear_zone(&inner->ip6_dst);
	struct ip6_hdr *outer = hdr(m);
	// The whole old packet is the outer payload: 100 bytes give a length of 100 and a total of
	// 140. Above 65494 the copied value stays for now; the transform that follows sets the field
	// or refuses the packet.
	if (oldlen <= 65494)
		be16enc(outer->ip6_plen, (uint16_t)oldlen);
	outer->ip6_nxt = PROTO_IPV6;
	outer->ip6_src = sa->sadbe_src6.sin6_addr;
	outer->ip6_dst = sa->sadbe_dst6.sin6_addr;
	outer->ip6_hlim = 64;
	return 0;
}

int ipsec6_output_tunnel(struct ipsec6_out_state *state, struct ipsec_sadb_entry *sa, int)
{
	if (state == nullptr)
		panic("Ipsec6 Output: state == NULL");
	if (state->m == nullptr)
		panic("Ipsec6 Output: state->m == NULL");
	if (sa == nullptr)
		panic("Ipsec6 Output: sa == NULL");
	// An SA of another mode skips the encapsulation and gets just the transform behind the fixed
	// header.
	if (sa->sadbe_mode == IPSEC_SADB_MODE_TUNNEL) {
		if (sa->sadbe_src6.sin6_family != AF_INET6) {
			ipsec_log(LOG_ERR, "Ipsec6 Output: family mismatched between inner and outer, spi=%u\n",
			    be32toh_k(sa->sadbe_spi));
			ipsec6stat.outbound_invalid++;
			m_freem(state->m);
			state->m = nullptr;
			return EAFNOSUPPORT;
		}
		if ((state->m = ipsec6_splithdr(state->m)) == nullptr) {
			ipsec6stat.outbound_no_memory++;
			return ENOMEM;
		}
		// Unlike the transform functions, ipsec6_encapsulate leaves a failed packet to its caller,
		// so it is freed here.
		if (int e = ipsec6_encapsulate(state->m, sa); e != 0) {
			m_freem(state->m);
			state->m = nullptr;
			return e;
		}
		// dst points into the SA itself, so the SA must outlive the use of state->dst.
		state->dst = reinterpret_cast<struct sockaddr *>(&sa->sadbe_dst6);
	}
	// For a transport SA this is the first split. It must come before the next line, which takes
	// the next-header address and the following buffer from the chain.
	if ((state->m = ipsec6_splithdr(state->m)) == nullptr) {
		ipsec6stat.outbound_no_memory++;
		return ENOMEM;
	}
	return transform(&state->m, &hdr(state->m)->ip6_nxt, state->m->m_next, sa);
}

int ipsec6_tunnel_validate(struct mbuf *m, int off, uint8_t nxt, const struct ipsec_sadb_entry *sa)
{
	// Any mode but transport passes. The payload must be IPv6 with room for a full header, and the
	// outer destination must be the SA's own, or the packet is handled as transport.
	if (nxt != PROTO_IPV6 || m->m_pkthdr.len < off + HDR || sa->sadbe_mode == IPSEC_SADB_MODE_TRANSPORT ||
	    sa->sadbe_dst6.sin6_family != AF_INET6)
		return 0;
	return memcmp(&sa->sadbe_dst6.sin6_addr, &hdr(m)->ip6_dst, sizeof(struct in6_addr)) == 0;
}

namespace {

// What an SA let in: a tunnel's inner packet queued again with its SA, a
// transport packet, its headers moved up over the IPsec header, back to
// the next-header chain.
int ipsec6_deliver(struct mbuf **mp, int off, int hlen, uint8_t nxt, struct ipsec_sadb_entry *sa)
{
	struct mbuf *m = *mp;
	if (ipsec6_tunnel_validate(m, off + hlen, nxt, sa)) {
		ipsec_set_sa_in_mbuf(m, sa);
		m_adj(m, off + hlen);
		// After the cut the inner header may be spread over buffers. A failed m_pullup has already
		// freed the packet.
		if (m->m_len < HDR && (m = m_pullup(m, HDR)) == nullptr) {
			*mp = nullptr;
			ipsec6stat.inbound_invalid++;
			return IP6_GONE;
		}
		*mp = nullptr;
		// The queue takes the packet over, so the caller's pointer is nulled first; a refusal is
		// only counted.
		if (netisr_queue(NETISR_IPV6, m) != 0) {
			ipsec6stat.inbound_invalid++;
			return IP6_GONE;
		}
		ipsec6stat.inbound_ok++;
		return IP6_KEPT;
	}
	// The previous header is found while the old layout still holds, and gets the type of what
	// follows the IPsec header.
	uint8_t *prev = ip6_get_prevhdr(m, off);
	if (prev == nullptr)
		return drop(mp, &ipsecstat::inbound_invalid);
	*prev = nxt;
	uint8_t *p = mtod(m, uint8_t *);
	// With off 40 and hlen 24, bytes 0-39 move to 24-63 and the start advances by 24, so the next
	// header is at off again and *offp stays valid. The ranges can overlap, hence memmove. Both
	// input functions have made off + hlen bytes contiguous before this.
	memmove(p + hlen, p, (size_t)off);
	m->m_data += hlen;
	m->m_len -= hlen;
	m->m_pkthdr.len -= hlen;
	struct ip6_hdr *ip6 = hdr(m);
	be16enc(ip6->ip6_plen, (uint16_t)(be16dec(ip6->ip6_plen) - hlen));
	ipsec_set_sa_in_mbuf(m, sa);
	ipsec6stat.inbound_ok++;
	return nxt;
}

} // namespace

int ah6_input(struct mbuf **mp, int *offp, int)
{
	const int off = *offp;
	if (!contiguous(mp, off + (int)sizeof(struct newah))) {
		if (*mp != nullptr)
			drop(mp, &ipsecstat::inbound_invalid);
		return IP6_GONE;
	}
	struct mbuf *m = *mp;
	// A payload length of 0 marks a jumbogram.
	if (be16dec(hdr(m)->ip6_plen) == 0) {
		ipsec_log(LOG_ERR, "IPv6 AH input: AH with IPv6 jumbogram is not supported.\n");
		return drop(mp, &ipsecstat::inbound_invalid);
	}
	// Behind an Ethernet and an IPv6 header the AH header is only 2-byte
	// aligned: read as a copy.
	struct newah ahh;
	memcpy(&ahh, mtod(m, uint8_t *) + off, sizeof(ahh));
	const uint8_t nxt = ahh.ah_nxt;
	const uint32_t spi = ahh.ah_spi, seq = be32dec(&ahh.ah_seq);
	// The sum's bytes as the header claims them: a length field of 4 gives 12. A field of 0 gives
	// -4, which the comparison with s rejects.
	const int claimed = ahh.ah_len * 4 - 4;
	// The packet's and the SA's texts, for the messages that show them.
	auto pkt = [&] { return ipsec6_logpacketstr(hdr(*mp), spi, seq); };
	// Both texts are made from *mp when called, so a message has to be logged before drop frees
	// the packet.
	auto sat = [&](const struct ipsec_sadb_entry *x) { return ipsec6_logsastr(hdr(*mp), x); };
	struct ipsec_sadb_entry *sa = ipsec_sadb_inbound_lookup(spi, PROTO_AH);
	if (sa == nullptr) {
		// The counter is raised here whether or not a message is due, so drop gets no counter.
		if (ipsec_log_due(++ipsec6stat.inbound_no_sa, &ah_last_no_sa) && ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv6 AH input: no key association found for %s\n", pkt());
		return drop(mp, nullptr);
	}
	if (sa->sadbe_auth_key == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv6 AH input: unspecified authentication algorithm for spi %u\n", be32toh_k(spi));
		return drop(mp, &ipsecstat::inbound_bad_spi);
	}
	const struct ah_algorithm *algo = ah_algorithm_lookup(sa->sadbe_auth_key->sadbk_alg);
	if (algo == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv6 AH input: unsupported authentication algorithm for spi %u\n", be32toh_k(spi));
		return drop(mp, &ipsecstat::inbound_no_sa);
	}
	const int s1 = algo->sumsiz(sa);
	const size_t s = round4(s1);
	if (claimed != (int)s) {
		if (ipsec_log_on(LOG_NOTICE))
			ipsec_log(LOG_NOTICE, "IPv6 AH input: sum length mismatch (%d should be %lu): %s\n", claimed,
			    (unsigned long)s, pkt());
		return drop(mp, &ipsecstat::inbound_invalid);
	}
	// Keeps the copy and the calculation within the two arrays below.
	if (s > AH_MAXSUMSIZE) {
		if (ipsec_log_on(LOG_NOTICE))
			ipsec_log(LOG_NOTICE, "sum length too large: %s\n", pkt());
		return drop(mp, &ipsecstat::inbound_invalid);
	}
	const int ahlen = (int)(sizeof(struct newah) + s);
	if (!contiguous(mp, off + ahlen)) {
		if (*mp != nullptr)
			drop(mp, &ipsecstat::inbound_invalid);
		return IP6_GONE;
	}
	// m_pullup may have put a new buffer in front, so m is read again.
	m = *mp;
	// This early check just spares the checksum work. The window is moved further down, after the
	// sum has matched, so a packet that fails authentication cannot advance it.
	if (sa->sadbe_replay.wsize != 0 && !ipsec_chkreplay(seq, sa)) {
		if (ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv6 AH input: replay packet, %s %s\n", pkt(), sat(sa));
		return drop(mp, &ipsecstat::ah_replay_failures);
	}
	uint8_t got[AH_MAXSUMSIZE], icv[AH_MAXSUMSIZE] = {};
	memcpy(got, mtod(m, uint8_t *) + off + sizeof(struct newah), s);
	if (ah6_calccksum(m, icv, s, algo, sa) != 0)
		return drop(mp, &ipsecstat::inbound_invalid);
	ipsecstat_by_alg(ipsec6stat.inbound_ah_by_algorithm, sa->sadbe_auth_key->sadbk_alg);
	// Compares the s1 bytes of the real sum and leaves out the padding that rounds it up to s.
	if (memcmp(got, icv, (size_t)s1) != 0) {
		if (ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv6 AH input: checksum mismatch, authentication failed, %s %s\n", pkt(),
			    sat(sa));
		return drop(mp, &ipsecstat::ah_auth_failures);
	}
	ipsec6stat.ah_auth_ok++;
	if (sa->sadbe_replay.wsize != 0 && ipsec_updatereplay(seq, sa) != 0)
		return drop(mp, &ipsecstat::ah_replay_failures);
	return ipsec6_deliver(mp, off, ahlen, nxt, sa);
}

int esp6_input(struct mbuf **mp, int *offp, int)
{
	const int off = *offp;
	struct mbuf *m = *mp;
	// Checked before anything else is read: header offset and packet end must both lie on 4-byte
	// boundaries.
	if (off % 4 != 0 || m->m_pkthdr.len % 4 != 0) {
		ipsec_log(LOG_ERR, "IPv6 ESP input: packet alignment problem (off=%d, pktlen=%d)\n", off,
		    m->m_pkthdr.len);
		return drop(mp, &ipsecstat::inbound_invalid);
	}
	if (!contiguous(mp, off + (int)sizeof(struct newesp))) {
		if (*mp != nullptr)
			drop(mp, &ipsecstat::inbound_invalid);
		return IP6_GONE;
	}
	m = *mp;
	if (be16dec(hdr(m)->ip6_plen) == 0) {
		ipsec_log(LOG_ERR, "IPv6 ESP input: ESP with IPv6 jumbogram is not supported.\n");
		return drop(mp, &ipsecstat::inbound_invalid);
	}
	// Only 2-byte aligned behind an Ethernet and an IPv6 header.
	struct newesp esph;
	memcpy(&esph, mtod(m, uint8_t *) + off, sizeof(esph));
	const uint32_t spi = esph.esp_spi, seq = be32dec(&esph.esp_seq);
	// The packet's and the SA's texts, for the messages that show them.
	auto pkt = [&] { return ipsec6_logpacketstr(hdr(*mp), spi, seq); };
	auto sat = [&](const struct ipsec_sadb_entry *x) { return ipsec6_logsastr(hdr(*mp), x); };
	struct ipsec_sadb_entry *sa = ipsec_sadb_inbound_lookup(spi, PROTO_ESP);
	if (sa == nullptr) {
		if (ipsec_log_due(++ipsec6stat.inbound_no_sa, &esp_last_no_sa) && ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv6 ESP input: no key association found for %s\n", pkt());
		return drop(mp, nullptr);
	}
	// Without an encryption key the null algorithm is used, so an SA that just authenticates takes
	// the same path.
	const uint16_t ealg = sa->sadbe_enc_key != nullptr ? sa->sadbe_enc_key->sadbk_alg : ESP_ALG_NULL;
	const struct esp_algorithm *algo = esp_algorithm_lookup(ealg);
	if (algo == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv6 ESP input: unsupported encryption algorithm for spi %u\n", be32toh_k(spi));
		return drop(mp, &ipsecstat::inbound_bad_spi);
	}
	const int ivlen = sa->sadbe_iv != nullptr ? (int)sa->sadbe_iv->sadbiv_len : 0;
	const uint16_t aalg = sa->sadbe_auth_key != nullptr ? sa->sadbe_auth_key->sadbk_alg : 0;
	if (aalg != 0 && aalg != AH_ALG_NONE) {
		// The sequence number is checked only on SAs with authentication, as nothing vouches for
		// it otherwise.
		if (sa->sadbe_replay.wsize != 0 && !ipsec_chkreplay(seq, sa)) {
			if (ipsec_log_on(LOG_WARNING))
				ipsec_log(LOG_WARNING, "IPv6 ESP input: replay packet, %s %s\n", pkt(), sat(sa));
			return drop(mp, &ipsecstat::esp_replay_failures);
		}
		if (const struct ah_algorithm *aa = ah_algorithm_lookup(aalg)) {
			const size_t s = round4(aa->sumsiz(sa));
			// Must precede the subtraction below, or the position of the sum could fall inside or
			// before the ESP header.
			if ((size_t)m->m_pkthdr.len < (size_t)off + sizeof(struct newesp) + s)
				return drop(mp, &ipsecstat::inbound_invalid);
			if (s > AH_MAXSUMSIZE) {
				ipsec_log(LOG_DEBUG, "IPv6 ESP input: AH_MAXSUMSIZE must be larger than %lu\n", (unsigned long)s);
				return drop(mp, &ipsecstat::inbound_invalid);
			}
			uint8_t got[AH_MAXSUMSIZE], sum[AH_MAXSUMSIZE];
			// The sum is the packet's tail and covers everything from the ESP header up to it:
			// with 140 bytes, off 40 and a 12-byte sum it starts at 128 and covers 88 bytes.
			const int at = m->m_pkthdr.len - (int)s;
			m_copydata(m, at, (int)s, reinterpret_cast<char *>(got));
			if (esp_auth(m, (size_t)off, (size_t)(at - off), sa, sum) != 0 || memcmp(got, sum, s) != 0) {
				if (ipsec_log_on(LOG_WARNING))
					ipsec_log(LOG_WARNING, "IPv6 ESP input: auth fail, %s %s\n", pkt(), sat(sa));
				return drop(mp, &ipsecstat::esp_auth_failures);
			}
			// The sum is cut off before decryption, so that the last two bytes are the ESP trailer
			// when it is read.
			m_adj(m, -(int)s);
			struct ip6_hdr *ip6 = hdr(m);
			be16enc(ip6->ip6_plen, (uint16_t)(be16dec(ip6->ip6_plen) - s));
			ipsec6stat.esp_auth_ok++;
			if (sa->sadbe_replay.wsize != 0 && ipsec_updatereplay(seq, sa) != 0)
				return drop(mp, &ipsecstat::esp_replay_failures);
		}
	}
	const int esphlen = (int)sizeof(struct newesp) + ivlen;
	// The 2 stands for the pad length and next-header bytes, which must be present even with no
	// payload.
	if (m->m_pkthdr.len < off + esphlen + 2) {
		ipsec_log(LOG_WARNING, "IPv6 ESP input: packet too short\n");
		return drop(mp, &ipsecstat::inbound_invalid);
	}
	if (!contiguous(mp, off + esphlen)) {
		if (*mp != nullptr)
			drop(mp, &ipsecstat::inbound_invalid);
		return IP6_GONE;
	}
	m = *mp;
	if (algo->decrypt == nullptr)
		panic("IPv6 ESP input: no decrypt function");
	if (algo->decrypt(m, (size_t)off, sa, algo, ivlen) != 0) {
		if (ipsec_log_on(LOG_ERR))
			ipsec_log(LOG_ERR, "IPv6 ESP input: decrypt fail, %s\n", sat(sa));
		return drop(mp, &ipsecstat::inbound_invalid);
	}
	ipsecstat_by_alg(ipsec6stat.inbound_esp_by_algorithm, ealg);
	uint8_t tail[2];
	m_copydata(m, m->m_pkthdr.len - 2, 2, reinterpret_cast<char *>(tail));
	const int padlen = tail[0];
	const uint8_t nxt = tail[1];
	// The padding may not reach back into the ESP header or IV. With 100 bytes, off 40 and esphlen
	// 16, a padlen of 42 leaves 56 and passes as an empty payload; 43 is refused.
	if (m->m_pkthdr.len < padlen + 2 || m->m_pkthdr.len - padlen - 2 < off + esphlen) {
		if (ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv6 ESP input: bad pad length, %s %s\n", pkt(), sat(sa));
		return drop(mp, &ipsecstat::inbound_invalid);
	}
	m_adj(m, -(padlen + 2));
	struct ip6_hdr *ip6 = hdr(m);
	// Takes off just the trailer; ipsec6_deliver subtracts the ESP header and IV for a transport
	// packet.
	be16enc(ip6->ip6_plen, (uint16_t)(be16dec(ip6->ip6_plen) - padlen - 2));
	return ipsec6_deliver(mp, off, esphlen, nxt, sa);
}
