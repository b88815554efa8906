// ESP input of IPv4 packets (protocol 50): the SA by SPI, replay and
// authentication before deciphering, the trailer, then the inner packet
// handed on in transport mode or queued again in tunnel mode.
#include "sys/net/netisr.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/if_ipsec.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/ipsec/ipsec_stat.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint8_t PROTO_ESP = 50;

// One log stamp per message kind, shared by all SAs: last_no_sa goes with a failed lookup, and
// last_tunnel is lent to ipsec4_deliver, which takes its caller's stamp.
int64_t last_no_sa, last_tunnel;

// Counts a refused input packet and releases it.
void drop(struct mbuf *m, ipsecstat_counter counter)
{
	// The packet is gone afterwards, so callers return at once. Paths where m_pullup failed raise
	// the counter themselves, since the chain is already freed and m is null.
	ipsecstat.*counter += 1;
	m_freem(m);
}

void set_ip_len(struct mbuf *m, int less)
{
	// The length is changed in wire order and ip_sum is left stale: transport delivery computes it
	// anew, and tunnel delivery cuts this header off.
	struct ip *ip = mtod(m, struct ip *);
	be16enc(&ip->ip_len, (uint16_t)(be16dec(&ip->ip_len) - less));
}

} // namespace

// The header read here is the outer one at the front of m; off is where the inner header starts
// and serves just for the length test. A 1 needs a 20-byte outer header whose destination is the
// SA's.
int ipsec4_tunnel_validate(struct mbuf *m, int off, uint8_t nxt, const struct ipsec_sadb_entry *sa)
{
	if (nxt != IPPROTO_IPV4 || m->m_pkthdr.len < off + (int)sizeof(struct ip) ||
	    sa->sadbe_mode == IPSEC_SADB_MODE_TRANSPORT)
		return 0;
	const struct ip *ip = mtod(m, const struct ip *);
	if (ip_hl_bytes(ip) != (int)sizeof(struct ip) || sa->sadbe_dst.sin_family != AF_INET)
		return 0;
	return memcmp(&sa->sadbe_dst.sin_addr, &ip->ip_dst, sizeof(ip->ip_dst)) == 0;
}

// Takes over m on every path. The caller must already have cut the trailer and lowered ip_len, and
// off + hlen bytes must lie in the first mbuf for the header move in transport mode.
void ipsec4_deliver(struct mbuf *m, int off, int hlen, uint8_t nxt, struct ipsec_sadb_entry *sa, uint32_t seq,
    const char *who, int64_t *last_tunnel_log)
{
	if (ipsec4_tunnel_validate(m, off + hlen, nxt, sa)) {
		// The inner packet carries its SA to the socket's check, unless
		// a tunnel unit's decapsulation route takes it: it then arrives
		// on that unit.
		if (!ipsec_tunnel_take(m, sa))
			ipsec_set_sa_in_mbuf(m, sa);
		m_adj(m, off + hlen);
		// The cut can leave the first mbuf with less than a whole IP header. A failed m_pullup has
		// freed the chain, so the counter is all that is left to do.
		if (m->m_len < (int)sizeof(struct ip) && (m = m_pullup(m, (int)sizeof(struct ip))) == nullptr) {
			ipsecstat.inbound_invalid++;
			return;
		}
		if (netisr_queue(NETISR_IP, m) != 0) {
			ipsecstat.inbound_invalid++;
			return;
		}
		ipsecstat.inbound_ok++;
		return;
	}
	if (sa->sadbe_mode == IPSEC_SADB_MODE_TUNNEL) {
		// The increment is part of the first operand, so the refusal is counted even when no
		// message is due.
		if (ipsec_log_due(++ipsecstat.inbound_invalid, last_tunnel_log) && ipsec_log_on(LOG_DEBUG)) {
			const struct ip *ip = mtod(m, const struct ip *);
			ipsec_log(LOG_DEBUG, "IPv4 %s input: Tunnel mode SA cannot be used for transport mode services. %s %s\n",
			    who, ipsec4_logpacketstr(ip, sa->sadbe_spi, seq), ipsec_logsastr(ip, sa));
		}
		m_freem(m);
		return;
	}
	// Transport: the IP header moves up over the IPsec header.
	uint8_t *p = mtod(m, uint8_t *);
	// With off 20 and hlen 16, bytes 0-19 go to 16-35; source and target overlap, hence memmove.
	// Advancing m_data by 16 then puts the header at the front, right before the payload.
	memmove(p + hlen, p, (size_t)off);
	m->m_data += hlen;
	m->m_len -= hlen;
	m->m_pkthdr.len -= hlen;
	set_ip_len(m, hlen);
	struct ip *ip = mtod(m, struct ip *);
	ip->ip_p = nxt;
	// Comes after the length and protocol changes, and with the field zeroed, because the sum
	// covers all off bytes of the header.
	ip->ip_sum = 0;
	be16enc(&ip->ip_sum, in_cksum_mbuf(m, 0, off));
	ipsec_set_sa_in_mbuf(m, sa);
	inetsw[ip_protox[nxt]].pr_input(m, off);
	ipsecstat.inbound_ok++;
}

void esp4_input(struct mbuf *m, int off)
{
	if (ipsec_module_vector == nullptr || ipsec_module_vector->esp_auth == nullptr) {
		m_freem(m);
		return;
	}
	if (off % 4 != 0 || m->m_pkthdr.len % 4 != 0) {
		ipsec_log(LOG_ERR, "IPv4 ESP input: packet alignment problem (off=%d, pktlen=%d)\n", off, m->m_pkthdr.len);
		drop(m, &ipsecstat::inbound_invalid);
		return;
	}
	if (m->m_len < off + (int)sizeof(struct newesp) && (m = m_pullup(m, off + (int)sizeof(struct newesp))) == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv4 ESP input: can't pullup in esp4_input\n");
		ipsecstat.inbound_invalid++;
		return;
	}
	// esp points into mbuf data and goes stale at a later m_pullup, so spi and seq are copied out.
	// spi stays in wire order, seq is in host order.
	const struct newesp *esp = reinterpret_cast<const struct newesp *>(mtod(m, uint8_t *) + off);
	const uint32_t spi = esp->esp_spi;
	const uint32_t seq = be32dec(&esp->esp_seq);
	// The packet's and the SA's texts, for the messages that show them.
	auto pkt = [&] { return ipsec4_logpacketstr(mtod(m, const struct ip *), spi, seq); };
	auto sat = [&](const struct ipsec_sadb_entry *s) { return ipsec_logsastr(mtod(m, const struct ip *), s); };
	struct ipsec_sadb_entry *sa = ipsec_sadb_inbound_lookup(spi, PROTO_ESP);
	if (sa == nullptr) {
		if (ipsec_log_due(++ipsecstat.inbound_no_sa, &last_no_sa) && ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv4 ESP input: no key association found for %s \n", pkt());
		m_freem(m);
		return;
	}
	// A tunnel-mode SA is checked against what it carries once deciphered:
	// its outer header is the one tunnel output makes, without options.
	const struct esp_algorithm *algo =
	    esp_algorithm_lookup(sa->sadbe_enc_key != nullptr ? sa->sadbe_enc_key->sadbk_alg : ESP_ALG_NULL);
	if (algo == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv4 ESP input: unsupported encryption algorithm for spi %u\n",
		    be32toh_k(esp->esp_spi));
		drop(m, &ipsecstat::inbound_bad_spi);
		return;
	}
	const int ivlen = sa->sadbe_iv != nullptr ? (int)sa->sadbe_iv->sadbiv_len : 0;
	const uint16_t aalg = sa->sadbe_auth_key != nullptr ? sa->sadbe_auth_key->sadbk_alg : 0;
	if (aalg != 0 && aalg != AH_ALG_NONE) {
		// This tests the window without moving it; ipsec_updatereplay does that after
		// authentication, so a packet that fails there leaves the window as it was.
		if (sa->sadbe_replay.wsize != 0 && !ipsec_chkreplay(seq, sa)) {
			if (ipsec_log_on(LOG_WARNING))
				ipsec_log(LOG_WARNING, "IPv4 ESP input: replay packet, %s %s\n", pkt(), sat(sa));
			drop(m, &ipsecstat::esp_replay_failures);
			return;
		}
		if (const struct ah_algorithm *aa = ah_algorithm_lookup(aalg)) {
			int s1 = aa->sumsiz(sa);
			// Rounds up to a multiple of 4: a size of 10 gives 13 & ~3 = 12.
			size_t s = s1 > 0 ? ((size_t)s1 + 3) & ~(size_t)3 : 0;
			if ((size_t)m->m_pkthdr.len < (size_t)off + sizeof(struct newesp) + s) {
				drop(m, &ipsecstat::inbound_invalid);
				return;
			}
			if (s > AH_MAXSUMSIZE) {
				ipsec_log(LOG_DEBUG, "IPv4 ESP input: AH_MAXSUMSIZE must be larger than %lu\n", (unsigned long)s);
				drop(m, &ipsecstat::inbound_invalid);
				return;
			}
			uint8_t got[AH_MAXSUMSIZE], sum[AH_MAXSUMSIZE];
			// With a 120-byte packet, off 20 and s 12, at is 108 and the sum covers the 88 bytes
			// from the ESP header on, IV and trailer included. The outer IP header is not covered.
			const int at = m->m_pkthdr.len - (int)s;
			m_copydata(m, at, (int)s, reinterpret_cast<char *>(got));
			if (ipsec_module_vector->esp_auth(m, (size_t)off, (size_t)(at - off), sa, sum) != 0 ||
			    memcmp(got, sum, s) != 0) {
				if (ipsec_log_on(LOG_WARNING))
					ipsec_log(LOG_WARNING, "IPv4 ESP input: auth fail, %s %s\n", pkt(), sat(sa));
				drop(m, &ipsecstat::esp_auth_failures);
				return;
			}
			// The authentication value has to go before deciphering, since the trailer is later
			// read from the last two bytes of the packet.
			m_adj(m, -(int)s);
			set_ip_len(m, (int)s);
			ipsecstat.esp_auth_ok++;
			if (sa->sadbe_replay.wsize != 0 && ipsec_updatereplay(seq, sa) != 0) {
				drop(m, &ipsecstat::esp_replay_failures);
				return;
			}
		}
	}
	const int esphlen = (int)sizeof(struct newesp) + ivlen;
	if (m->m_pkthdr.len < off + esphlen + 2) {
		ipsec_log(LOG_WARNING, "IPv4 ESP input: packet too short\n");
		drop(m, &ipsecstat::inbound_invalid);
		return;
	}
	if (m->m_len < off + esphlen && (m = m_pullup(m, off + esphlen)) == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv4 ESP input: can't pullup\n");
		ipsecstat.inbound_invalid++;
		return;
	}
	if (algo->decrypt == nullptr)
		panic("IPv4 ESP input: no decrypt function");
	if (algo->decrypt(m, (size_t)off, sa, algo, ivlen) != 0) {
		if (ipsec_log_on(LOG_ERR))
			ipsec_log(LOG_ERR, "IPv4 ESP input: decrypt fail, %s\n", sat(sa));
		drop(m, &ipsecstat::inbound_invalid);
		return;
	}
	ipsecstat_by_alg(ipsecstat.inbound_esp_by_algorithm,
	    sa->sadbe_enc_key != nullptr ? sa->sadbe_enc_key->sadbk_alg : ESP_ALG_NULL);
	uint8_t tail[2];
	m_copydata(m, m->m_pkthdr.len - 2, 2, reinterpret_cast<char *>(tail));
	const int padlen = tail[0];
	const uint8_t nxt = tail[1];
	// With length 108, off 20 and esphlen 16, a padlen of 2 leaves 104 and passes, while 80 leaves
	// 26, less than the 36 header bytes, and is refused. An empty payload passes.
	if (m->m_pkthdr.len < padlen + 2 || m->m_pkthdr.len - padlen - 2 < off + esphlen) {
		if (ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv4 ESP input: bad pad length, %s %s\n", pkt(), sat(sa));
		drop(m, &ipsecstat::inbound_invalid);
		return;
	}
	m_adj(m, -(padlen + 2));
	set_ip_len(m, padlen + 2);
	ipsec4_deliver(m, off, esphlen, nxt, sa, seq, "ESP", &last_tunnel);
}
