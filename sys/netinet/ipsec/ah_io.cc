// AH input and output of IPv4 packets (protocol 51): the header inserted
// behind the IP header and its ICV computed through the IPsec module's
// vector; on input the SA by SPI, the header's ICV length against the
// SA's, the replay window around the ICV check, and the packet handed on.
#include "sys/netinet/in.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/ipsec/ipsec_stat.h"
#include "sys/netinet/raw_ip.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Builds and checks the authentication header of IPv4 packets, with the ICV itself computed by the
// loaded module's ah4_icv. Output links a zeroed header mbuf behind the IP header, fills in the
// sequence number, protocol and length, and only then has the ICV computed, since it covers those
// fields. Input runs the cheap checks first, then the ICV, and moves the replay window only for a
// packet whose ICV matched. Output leaves the packet with its caller on success and frees it on
// failure; input gives up the packet on every path.
constexpr uint8_t PROTO_AH = 51, PROTO_VRRP = 112;

// Lengths are padded to whole 32-bit words: 12 stays 12 and 13 becomes 16. A zero or negative size
// gives 0, so it can't turn into a huge size_t.
size_t round4(int n) { return n <= 0 ? 0 : ((size_t)n + 3) & ~(size_t)3; }

// Both entry points ask this before they call through the vector, which may be null or lack the
// ICV routine.
bool module_ready() { return ipsec_module_vector != nullptr && ipsec_module_vector->ah4_icv != nullptr; }

// State kept between packets and handed by address to ipsec_log_due and ipsec4_deliver; all SAs
// share it.
int64_t last_no_sa, last_tunnel;

constexpr uint8_t IPOPT_LSRR_ = 0x83, IPOPT_SSRR_ = 0x89;

// The final destination of a source-routed header: the last address of its
// loose or strict source route; false without one (or with a bad option,
// logged).
bool ip_finaldst(const uint8_t *opts, int optlen, uint8_t dst[4])
{
	// Option 0 ends the list and option 1 is a single byte without a length, so both are handled
	// before a length byte is read.
	for (int i = 0; i < optlen;) {
		const uint8_t code = opts[i];
		if (code == 0)
			return false;
		if (code == 1) {
			i++;
			continue;
		}
		// A length byte that would lie past the options counts as 0, which the next test refuses.
		// That test also keeps i advancing by at least 2, so the loop ends.
		const int len = i + 1 < optlen ? opts[i + 1] : 0;
		const bool route = code == IPOPT_LSRR_ || code == IPOPT_SSRR_;
		if (len < (route ? 6 : 2) || i + len > optlen) {
			ipsec_log(LOG_ERR, "ip_finaldst: invalid IP option (code=%02x len=%02x)\n", code, len);
			return false;
		}
		if (route) {
			// The route's last address is the option's last four bytes: for a route of length 11
			// at i = 0 they are bytes 7 to 10.
			memcpy(dst, opts + i + len - 4, 4);
			return true;
		}
		i += len;
	}
	return false;
}

bool ah4_finaldst(struct mbuf *m, uint8_t dst[4])
{
	const struct ip *ip = mtod(m, const struct ip *);
	const int optlen = ip_hl_bytes(ip) - (int)sizeof(struct ip);
	// Negative when the header length field claims less than the fixed 20-byte header.
	if (optlen < 0) {
		ipsec_log(LOG_DEBUG, "ah4_finaldst: wrong optlen %d\n", optlen);
		return false;
	}
	// The options are read through a plain pointer, so the whole IP header must lie in the first
	// mbuf.
	if (m->m_len < ip_hl_bytes(ip)) {
		ipsec_log(LOG_DEBUG, "ah4_finaldst: parameter mbuf wrong (not pulled up)\n");
		return false;
	}
	return ip_finaldst(reinterpret_cast<const uint8_t *>(ip + 1), optlen, dst);
}

// Counts a refused input packet and releases it.
void drop(struct mbuf *m, ipsecstat_counter counter)
{
	ipsecstat.*counter += 1;
	m_freem(m);
}

} // namespace

int ah4_output(struct mbuf *m, struct ipsec_sadb_entry *sa)
{
	// Each failure return frees m, so a caller may go on using the packet only after a 0.
	if (!module_ready()) {
		m_freem(m);
		return EINVAL;
	}
	const struct ah_algorithm *algo =
	    sa->sadbe_auth_key != nullptr ? ah_algorithm_lookup(sa->sadbe_auth_key->sadbk_alg) : nullptr;
	if (algo == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	const size_t s = round4(algo->sumsiz(sa));
	const int ahlen = (int)(s + sizeof(struct newah));
	struct ip *ip = mtod(m, struct ip *);
	// The first mbuf must hold exactly the IP header, because the new mbuf is linked right after
	// it and AH has to follow the header directly. The size limit protects the icv array further
	// down.
	if (m->m_len != ip_hl_bytes(ip) || s > AH_MAXSUMSIZE) {
		m_freem(m);
		return EINVAL;
	}
	struct mbuf *a = m_get(M_NOWAIT, MT_DATA);
	if (a == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv4 AH output: ENOBUFS %d\n", 205);
		m_freem(m);
		return ENOBUFS;
	}
	a->m_len = ahlen;
	// Zeroing also clears the ICV field, which has to be zero while the sum is computed.
	memset(mtod(a, char *), 0, (size_t)ahlen);
	a->m_next = m->m_next;
	m->m_next = a;
	m->m_pkthdr.len += ahlen;
	struct newah *ah = mtod(a, struct newah *);
	// AH counts its length in 32-bit words minus two: a 12-byte ICV gives 12 / 4 + 1 = 4, which
	// ah4_input turns back into 4 * 4 - 4 = 12.
	ah->ah_len = (uint8_t)(s / 4 + 1);
	// Taken before ip_p is overwritten with 51 below; the receiver needs the old protocol to hand
	// the payload on.
	ah->ah_nxt = ip->ip_p;
	ah->ah_spi = sa->sadbe_spi;
	struct ipsec_sadb_replay *r = &sa->sadbe_replay;
	// With a replay window in use the counter must not wrap, since the peer would see old numbers
	// again; the SA sends nothing more once it stands at 0xffffffff.
	if (r->wsize != 0 && r->count == 0xffffffffu) {
		if (ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv4 AH output: replay counter overflowed %s \n", ipsec_logsastr(ip, sa));
		ipsecstat.outbound_invalid++;
		m_freem(m);
		return EINVAL;
	}
	// Incremented before use, so a counter at 0 sends 1 first. A packet refused further down has
	// still used up its number.
	r->count++;
	be32enc(&ah->ah_seq, r->count);
	ip->ip_p = PROTO_AH;
	// Summed in 32 bits so that an overflow of the 16-bit length field shows up: 65520 + 24 gives
	// 65544 and is refused.
	uint32_t len = (uint32_t)be16dec(&ip->ip_len) + (uint32_t)ahlen;
	if (len >= 0xffff) {
		ipsec_log(LOG_ERR, "IPv4 AH output: size exceeds limit\n");
		ipsecstat.outbound_invalid++;
		m_freem(m);
		return EMSGSIZE;
	}
	be16enc(&ip->ip_len, (uint16_t)len);
	// a source-routed packet reaches its final destination with that in
	// its destination field: the receiver's ICV covers it
	uint8_t saved[4], final_dst[4];
	memcpy(saved, &ip->ip_dst, 4);
	if (ah4_finaldst(m, final_dst))
		memcpy(&ip->ip_dst, final_dst, 4);
	uint8_t icv[AH_MAXSUMSIZE] = {};
	int error = ipsec_module_vector->ah4_icv(m, icv, s, algo, sa);
	// the sum is the header's as it leaves, destination put back
	memcpy(&ip->ip_dst, saved, 4);
	// The checksum field must be zero while its own sum is taken, and the sum comes after the last
	// change to the header.
	ip->ip_sum = 0;
	be16enc(&ip->ip_sum, in_cksum_mbuf(m, 0, ip_hl_bytes(ip)));
	if (error != 0) {
		ipsec_log(LOG_ERR, "IPv4 AH output: error after ah4_calccksum\n");
		ipsecstat.outbound_invalid++;
		m_freem(m);
		return error;
	}
	// Stored only now, as the ICV was computed over a zeroed field.
	memcpy(reinterpret_cast<uint8_t *>(ah + 1), icv, s);
	ipsecstat.outbound_ok++;
	ipsecstat_by_alg(ipsecstat.outbound_ah_by_algorithm, sa->sadbe_auth_key->sadbk_alg);
	return 0;
}

void ah4_input(struct mbuf *m, int off)
{
	// A failed m_pullup has already freed the chain, so this path counts the packet but must not
	// call drop.
	if (m->m_len < off + (int)sizeof(struct newah) && (m = m_pullup(m, off + (int)sizeof(struct newah))) == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv4 AH input: can't pullup; dropping the packet \n");
		ipsecstat.inbound_invalid++;
		return;
	}
	// This pointer goes stale if the second m_pullup moves the data, so the fields needed later
	// are copied out here. The lambdas below ask mtod afresh on each call for the same reason.
	const struct newah *ah = reinterpret_cast<const struct newah *>(mtod(m, uint8_t *) + off);
	const uint8_t nxt = ah->ah_nxt;
	const uint32_t seq = be32dec(&ah->ah_seq);
	const uint32_t spi = ah->ah_spi;
	// The packet's and the SA's texts, for the messages that show them.
	auto pkt = [&] { return ipsec4_logpacketstr(mtod(m, const struct ip *), spi, seq); };
	auto sat = [&](const struct ipsec_sadb_entry *s) { return ipsec_logsastr(mtod(m, const struct ip *), s); };
	// VRRP's own authentication header is the daemon's.
	if (nxt == PROTO_VRRP) {
		// Comes before the module test, so these packets get through without the IPsec module.
		rip_input(m, off);
		return;
	}
	if (!module_ready()) {
		m_freem(m);
		return;
	}
	struct ipsec_sadb_entry *sa = ipsec_sadb_inbound_lookup(ah->ah_spi, PROTO_AH);
	if (sa == nullptr) {
		// The counter goes up for each such packet, even when no message is due.
		if (ipsec_log_due(++ipsecstat.inbound_no_sa, &last_no_sa) && ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv4 AH input: no key association found for %s \n", pkt());
		m_freem(m);
		return;
	}
	if (sa->sadbe_auth_key == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv4 AH input: unspecified authentication algorithm for spi %u", be32toh_k(ah->ah_spi));
		drop(m, &ipsecstat::inbound_bad_spi);
		return;
	}
	const struct ah_algorithm *algo = ah_algorithm_lookup(sa->sadbe_auth_key->sadbk_alg);
	if (algo == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv4 AH input: no authentication algorithm, strange! %u", be32toh_k(ah->ah_spi));
		drop(m, &ipsecstat::inbound_no_sa);
		return;
	}
	// s1 is the algorithm's exact ICV size and s the padded size on the wire: the length check
	// uses s, the final comparison s1.
	const int s1 = algo->sumsiz(sa);
	const size_t s = round4(s1);
	// A length field of 0 gives -4, which can't equal s, so the signed comparison refuses it.
	const int claimed = ah->ah_len * 4 - 4;
	if (claimed != (int)s) {
		if (ipsec_log_on(LOG_NOTICE))
			ipsec_log(LOG_NOTICE, "IPv4 AH input: sum length mismatch (%d should be %u): %s\n", claimed, (unsigned)s,
			    pkt());
		drop(m, &ipsecstat::inbound_invalid);
		return;
	}
	// Has to precede the copy into got, which holds AH_MAXSUMSIZE bytes.
	if (s > AH_MAXSUMSIZE) {
		if (ipsec_log_on(LOG_NOTICE))
			ipsec_log(LOG_NOTICE, "sum length too large: %s\n", pkt());
		drop(m, &ipsecstat::inbound_invalid);
		return;
	}
	const int ahlen = (int)(sizeof(struct newah) + s);
	if (m->m_len < off + ahlen && (m = m_pullup(m, off + ahlen)) == nullptr) {
		ipsec_log(LOG_DEBUG, "IPv4 AH input: can't pullup;dropping the packet\n");
		ipsecstat.inbound_invalid++;
		return;
	}
	// This early look spares replayed packets the ICV computation. It doesn't record seq, as
	// nothing in the packet is authenticated yet.
	if (sa->sadbe_replay.wsize != 0 && !ipsec_chkreplay(seq, sa)) {
		if (ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv4 AH input: replay packet in IPv4 AH input: %s %s\n", pkt(), sat(sa));
		drop(m, &ipsecstat::ah_replay_failures);
		return;
	}
	uint8_t got[AH_MAXSUMSIZE], icv[AH_MAXSUMSIZE] = {};
	// The received ICV is copied out before ah4_icv gets the chain, so the comparison doesn't
	// depend on what that call does to the mbufs.
	memcpy(got, mtod(m, uint8_t *) + off + sizeof(struct newah), s);
	if (ipsec_module_vector->ah4_icv(m, icv, s, algo, sa) != 0) {
		drop(m, &ipsecstat::inbound_invalid);
		return;
	}
	ipsecstat_by_alg(ipsecstat.inbound_ah_by_algorithm, sa->sadbe_auth_key->sadbk_alg);
	if (memcmp(got, icv, (size_t)s1) != 0) {
		if (ipsec_log_on(LOG_WARNING))
			ipsec_log(LOG_WARNING, "IPv4 AH input: checksum mismatch, authentication failed, %s %s\n", pkt(),
			    sat(sa));
		drop(m, &ipsecstat::ah_auth_failures);
		return;
	}
	ipsecstat.ah_auth_ok++;
	// Recorded only after the ICV matched, or a forged sequence number could push the window past
	// genuine packets. Here nonzero means refusal, the reverse of ipsec_chkreplay.
	if (sa->sadbe_replay.wsize != 0 && ipsec_updatereplay(seq, sa) != 0) {
		drop(m, &ipsecstat::ah_replay_failures);
		return;
	}
	ipsec4_deliver(m, off, ahlen, nxt, sa, seq, "AH", &last_tunnel);
}
